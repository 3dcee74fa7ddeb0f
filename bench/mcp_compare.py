#!/usr/bin/python3
"""The MCP server of the korvidane binary beside the MCP SDK's own Streamable HTTP
server (tests/peers/mcp/sdk_server.mjs, one equivalent read_variable tool), in one
run on loopback: tools/call read_variable requests per second with 1 and 8 clients
on keep-alive connections, driven by the same C client (build/bench/mcp_load).
Our server answers from a live server-mode Modbus connection.

usage: mcp_compare.py BUILD_DIR [SECONDS]
Ratios are ours / the SDK's (higher is better).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from bridge import TIMEOUT, Bridge, Lines, free_port  # noqa: E402

BUILD = sys.argv[1]
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
KORVIDANE = os.path.join(BUILD, "app", "korvidane")
LOAD = os.path.join(BUILD, "bench", "mcp_load")
PEER_DIR = os.path.join(HERE, "..", "tests", "peers", "mcp")


def ok(host, cmd, args=None):
    answer = host.call(cmd, args)
    if not answer.get("ok"):
        raise SystemExit("%s failed: %s" % (cmd, answer.get("error")))
    return answer["result"]


def load(port, clients, seconds):
    p = subprocess.run([LOAD, str(port), str(clients), str(seconds), "hr5"], capture_output=True, text=True,
                       timeout=seconds + 60)
    if p.returncode != 0:
        raise SystemExit("load against port %d failed: %s %s" % (port, p.stdout, p.stderr))
    return float(p.stdout.split()[0])


def main():
    work = tempfile.mkdtemp(prefix="kv-mcp-bench-")
    host = Bridge(KORVIDANE, os.path.join(work, "data"), os.path.join(work, "stderr.log"))
    sdk = None
    try:
        var = {"name": "hr5", "typeName": "ushort", "sizeInBits": 16, "write": True, "comment": "",
               "parameters": {"ModbusArea": "HoldingRegister", "ModbusAddress": "5", "ModbusSlaveId": "1"}}
        ok(host, "connect", {"config": {"ioName": "Modbus", "commType": "TcpServer",
                                        "connection": {"hostname": "127.0.0.1", "port": free_port()},
                                        "pollPeriodMs": 100, "settings": {}, "variables": [var]}})
        ok(host, "mcp_set_config", {"config": {"enabled": True, "port": 0}})
        ours = ok(host, "mcp_status")["port"]
        host.wait_for(lambda m: m.get("event") == "values", "the first polled value")

        sdk = subprocess.Popen(["node", "sdk_server.mjs", "0"], cwd=PEER_DIR, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = Lines(sdk.stdout).next(time.monotonic() + TIMEOUT)
        if not line or not line.startswith("LISTENING "):
            raise SystemExit("the SDK server did not start: %r" % line)
        theirs = int(line.split()[1])

        # Warm both up (the SDK's JIT, our loops) before measuring.
        load(ours, 8, 1)
        load(theirs, 8, 1)
        print("tools/call read_variable, requests/s over %.0f s (keep-alive, one request at a time a client)"
              % SECONDS)
        print("%-8s %12s %12s %8s" % ("clients", "korvidane", "MCP SDK", "ratio"))
        for clients in (1, 8):
            a = load(ours, clients, SECONDS)
            b = load(theirs, clients, SECONDS)
            print("%-8d %12.0f %12.0f %7.1fx" % (clients, a, b, a / b))
    finally:
        if sdk is not None:
            sdk.stdin.close()
            try:
                sdk.wait(timeout=5)
            except subprocess.TimeoutExpired:
                sdk.kill()
                sdk.wait()
        host.stop()
        shutil.rmtree(work, ignore_errors=True)


main()
