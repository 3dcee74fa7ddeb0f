#!/usr/bin/python3
"""The MCP server's answers to large batches, through the korvidane binary.

A Modbus server-mode connection of 500 variables runs. A batch of 1,000
tools/call list_variables is a request of about 110 KB whose answers, all run,
would fill about 48 MB. The answers of one batch are bounded together:
- the batch costs the host under 1 s of CPU and under 64 MB above rest, and its
  answer names the bound for the requests it did not run;
- four such batches whose clients never read hold under 100 MB, and once those
  clients close the host is back within 20 MB of rest;
- a single list_variables is answered whole, over 100,000 variables too.

usage: mcp_batch_bound_bridge.py KORVIDANE_BINARY
Exits 0 when every check passed; prints the first failure otherwise.
"""
import http.client
import json
import os
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import Bridge, cpu_seconds, free_port, run_script, status_kb  # noqa: E402

BINARY = sys.argv[1]
MB = 1024 * 1024
VARIABLES = 500
BATCH = 1000


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def variables(count, area="HoldingRegister"):
    return [{"name": "hr%d" % i, "typeName": "ushort", "sizeInBits": 16, "write": True, "comment": "",
             "parameters": {"ModbusArea": area, "ModbusAddress": str(i % 65536), "ModbusSlaveId": "1"}}
            for i in range(count)]


def list_request(ident):
    return {"jsonrpc": "2.0", "id": ident, "method": "tools/call", "params": {"name": "list_variables"}}


BATCH_BODY = json.dumps([list_request(i) for i in range(1, BATCH + 1)]).encode()


def post(port, body, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", "/mcp", body=body, headers={"Content-Type": "application/json"})
        answer = conn.getresponse()
        return answer.status, json.loads(answer.read())
    finally:
        conn.close()


def listed(answer):
    """The variables of one list_variables answer."""
    check("result" in answer and not answer["result"]["isError"], "list_variables failed: %.300r" % (answer,))
    return json.loads(answer["result"]["content"][0]["text"])["variables"]


def rss(host):
    return status_kb(host.proc.pid, "VmRSS") * 1024


def peak_from_here(host):
    """Starts the peak (VmHWM) over from the present footprint."""
    with open("/proc/%d/clear_refs" % host.proc.pid, "w") as f:
        f.write("5")


def peak(host):
    return status_kb(host.proc.pid, "VmHWM") * 1024


def settle(host, limit=15.0):
    """Waits until the host has stopped using CPU (the answers are made)."""
    deadline = time.monotonic() + limit
    last = cpu_seconds(host.proc.pid)
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = cpu_seconds(host.proc.pid)
        if now - last < 0.05:
            return
        last = now


def connect(host, config, what):
    ident = host.start("connect", {"config": config})
    host.wait_for(lambda m: m.get("id") == ident, what)


def main():
    work = tempfile.mkdtemp(prefix="kv-mcp-batch-")
    host = Bridge(BINARY, os.path.join(work, "data"), os.path.join(work, "stderr.log"))
    raw = []
    try:
        connect(host, {"ioName": "Modbus", "commType": "TcpServer",
                       "connection": {"hostname": "127.0.0.1", "port": free_port()}, "pollPeriodMs": 1000,
                       "settings": {}, "variables": variables(VARIABLES)}, "the Modbus server connected")
        host.wait_for(lambda m: m.get("event") == "values" and any(u["name"] == "hr499" for u in m["payload"]),
                      "the first values of the 500 variables")
        check(host.ok("mcp_set_config", {"config": {"enabled": True, "port": 0}}) is None, "mcp_set_config")
        port = host.ok("mcp_status")["port"]
        status, answer = post(port, json.dumps(list_request(1)).encode())
        check(status == 200 and len(listed(answer)) == VARIABLES, "a single list_variables: %d" % status)

        # One batch, read as it comes.
        rest = rss(host)
        peak_from_here(host)
        cpu = cpu_seconds(host.proc.pid)
        status, answers = post(port, BATCH_BODY)
        cpu = cpu_seconds(host.proc.pid) - cpu
        rose = peak(host) - rest
        check(status == 200 and isinstance(answers, list) and len(answers) == BATCH,
              "the batch's answer: status %d, %s" % (status, type(answers).__name__))
        run = [a for a in answers if "result" in a]
        not_run = answers[len(run):]
        print("one batch: %d of %d run, %.2f s of CPU, peak %.1f MB above rest (%.1f MB)" %
              (len(run), BATCH, cpu, rose / MB, rest / MB))
        check(0 < len(run) < BATCH and all(len(listed(a)) == VARIABLES for a in run),
              "the answers run are not a whole first part of the batch")
        check([a["id"] for a in answers] == list(range(1, BATCH + 1)), "the answers are not in the batch's order")
        check(all(a.get("error", {}).get("code") == -32000 and "4 MiB" in a["error"]["message"] for a in not_run),
              "a request not run is not told the bound: %.300r" % (not_run[:1],))
        check(cpu < 1.0, "the batch cost %.2f s of CPU (bound 1 s)" % cpu)
        check(rose < 64 * MB, "the batch took the host %.1f MB above rest (bound 64 MB)" % (rose / MB))

        # Four batches whose clients never read their answers.
        peak_from_here(host)
        for _ in range(4):
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            raw.append(sock)
            sock.sendall(b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(BATCH_BODY) + BATCH_BODY)
        settle(host)
        held, held_peak = rss(host) - rest, peak(host) - rest
        for sock in raw:
            sock.close()
        raw.clear()
        time.sleep(1)
        deadline = time.monotonic() + 5
        while rss(host) - rest >= 20 * MB and time.monotonic() < deadline:
            time.sleep(0.1)
        after = rss(host) - rest
        print("four batches not read: %.1f MB held, peak %.1f MB; %.1f MB above rest once closed" %
              (held / MB, held_peak / MB, after / MB))
        check(max(held, held_peak) < 100 * MB,
              "four batches not read took the host %.1f MB above rest (bound 100 MB)" % (max(held, held_peak) / MB))
        check(after < 20 * MB, "once they closed the host still held %.1f MB above rest (bound 20 MB)" % (after / MB))

        # A single request is answered whole, however long.
        many = 100000
        connect(host, {"ioName": "Modbus", "commType": "TcpClient",
                       "connection": {"hostname": "127.0.0.1", "port": free_port()}, "pollPeriodMs": 1000,
                       "settings": {}, "variables": variables(many // 2) + [
                           dict(v, name="ir%d" % i) for i, v in enumerate(variables(many // 2, "InputRegister"))]},
                "a Modbus connection of 100,000 variables")
        status, answer = post(port, json.dumps(list_request(2)).encode(), timeout=60)
        names = [v["name"] for v in listed(answer)]
        check(status == 200 and len(names) == many and names[-1] == "ir%d" % (many // 2 - 1),
              "list_variables over %d variables listed %d" % (many, len(names)))
    finally:
        for sock in raw:
            sock.close()
        host.stop()
        shutil.rmtree(work, ignore_errors=True)


run_script(main)
