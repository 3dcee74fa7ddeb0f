#!/usr/bin/python3
"""AI agents against the real korvidane binary's MCP server.

A server-mode Modbus connection plays the controller; pymodbus writes one of its
registers and reads another. The official MCP SDK's client (Client over
StreamableHTTPClientTransport) lists the tools, reads what pymodbus wrote and
writes a value that pymodbus then reads; the MCP Inspector's CLI lists and calls
the tools too. Then the stored configuration starts the server at the next
program start, and disabling it refuses new connections.

usage: mcp_road.py KORVIDANE_BINARY
Every wait is bounded; every process started here is stopped at the end.
"""
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from bridge import TIMEOUT, Bridge, free_port, run_script  # noqa: E402
import peers  # noqa: E402

peers.require_python("pymodbus")
from pymodbus.client import ModbusTcpClient  # noqa: E402

KORVIDANE = sys.argv[1]
NODE_MODULES = os.path.join(HERE, "..", "node_modules")
INSPECTOR = os.path.join(NODE_MODULES, "@modelcontextprotocol", "inspector", "cli", "build", "cli.js")


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def ok(host, cmd, args=None):
    answer = host.call(cmd, args)
    check(answer.get("ok"), "%s failed: %s" % (cmd, answer.get("error")))
    return answer["result"]


def until(what, probe):
    deadline = time.monotonic() + TIMEOUT
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


def node(*args):
    p = subprocess.run(["node", *args], capture_output=True, text=True, timeout=60, cwd=HERE)
    check(p.returncode == 0, "node %s failed: %s %s" % (args[0], p.stdout, p.stderr))
    return p.stdout


def inspector(url, *args):
    return json.loads(node(INSPECTOR, "--cli", url, "--transport", "http", *args))


def ping(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    conn.request("POST", "/mcp", body='{"jsonrpc":"2.0","id":1,"method":"ping"}',
                  headers={"Content-Type": "application/json"})
    reply = conn.getresponse()
    body = reply.read()
    conn.close()
    return reply.status, json.loads(body)


def main():
    peers.node_modules("@modelcontextprotocol/sdk", "@modelcontextprotocol/inspector")
    work = tempfile.mkdtemp(prefix="kv-mcp-road-")
    data = os.path.join(work, "data")
    host = Bridge(KORVIDANE, data, os.path.join(work, "stderr.log"))
    modbus = None
    try:
        plc_port = free_port()

        def var(name, address, write=True):
            return {"name": name, "typeName": "ushort", "sizeInBits": 16, "write": write, "comment": "line speed",
                    "parameters": {"ModbusArea": "HoldingRegister", "ModbusAddress": str(address),
                                   "ModbusSlaveId": "1"}}

        config = {"ioName": "Modbus", "commType": "TcpServer",
                  "connection": {"hostname": "127.0.0.1", "port": plc_port}, "pollPeriodMs": 50,
                  "settings": {}, "variables": [var("hr5", 5), var("hr6", 6)]}
        ok(host, "connect", {"config": config})
        modbus = ModbusTcpClient("127.0.0.1", port=plc_port, timeout=2)
        until("pymodbus to connect", modbus.connect)
        until("pymodbus to write hr5", lambda: not modbus.write_register(5, 1234, slave=1).isError())

        check(ok(host, "mcp_set_config", {"config": {"enabled": True, "port": 0}}) is None, "mcp_set_config")
        status = ok(host, "mcp_status")
        port = status["port"]
        check(status["running"] and port != 0, "running on the bound port: %r" % status)
        url = "http://127.0.0.1:%d/mcp" % port
        check(status["address"] == url, "status address %r" % status["address"])

        # The SDK's client.
        seen = json.loads(node("sdk_client.mjs", url, "hr5", "1234", "hr6", "4321").strip().splitlines()[-1])
        check(seen["server"] == {"name": "Korvidane", "version": "0.2.0"}, "server info %r" % seen["server"])
        check(seen["tools"] == ["list_variables", "read_variable", "write_variable"], "tools %r" % seen["tools"])
        check(seen["read"] == {"error": "", "name": "hr5", "ok": True, "value": 1234}, "read %r" % seen["read"])
        check(seen["written"] == {"name": "hr6", "note": "applied on the next poll cycle", "queued": 4321},
              "written %r" % seen["written"])
        check(seen["refused"]["isError"] and "value refused for hr6" in seen["refused"]["text"],
              "a value ushort cannot hold is refused: %r" % seen["refused"])
        names = [v["name"] for v in seen["listed"]["variables"]]
        check(names == ["hr5", "hr6"], "listed %r" % names)

        def register(address, value):
            r = modbus.read_holding_registers(address, 1, slave=1)
            return not r.isError() and r.registers[0] == value

        until("pymodbus to read 4321 in hr6", lambda: register(6, 4321))

        # Every connection slot held by a client that pings: a new agent still gets one
        # at once (the server closes the connection that went longest without a request).
        pingers = []
        for _ in range(64):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            conn.request("POST", "/mcp", body='{"jsonrpc":"2.0","id":1,"method":"ping"}',
                         headers={"Content-Type": "application/json"})
            check(json.loads(conn.getresponse().read()) == {"id": 1, "jsonrpc": "2.0", "result": {}}, "a pinger's ping")
            pingers.append(conn)

        # The Inspector's CLI: its arguments arrive as text, which the decoder reads.
        listed = inspector(url, "--method", "tools/list")
        check([t["name"] for t in listed["tools"]] == ["list_variables", "read_variable", "write_variable"],
              "inspector tools/list %r" % listed)
        called = inspector(url, "--method", "tools/call", "--tool-name", "write_variable",
                           "--tool-arg", "name=hr6", "--tool-arg", "value=777")
        check(not called.get("isError"), "inspector write %r" % called)
        until("pymodbus to read 777 in hr6", lambda: register(6, 777))
        read = inspector(url, "--method", "tools/call", "--tool-name", "read_variable", "--tool-arg", "name=hr6")
        check(json.loads(read["content"][0]["text"])["name"] == "hr6", "inspector read %r" % read)
        for conn in pingers:
            conn.close()
        modbus.close()
        modbus = None
        host.stop()

        # The stored configuration starts the server at the next program start.
        host = Bridge(KORVIDANE, data, os.path.join(work, "stderr.log"))
        status = until("the autostarted server", lambda: (lambda s: s if s["running"] else None)(
            ok(host, "mcp_status")))
        code, answer = ping(status["port"])
        check(code == 200 and answer == {"id": 1, "jsonrpc": "2.0", "result": {}}, "ping %r %r" % (code, answer))
        # Without a session the tools say so.
        conn = http.client.HTTPConnection("127.0.0.1", status["port"], timeout=5)
        conn.request("POST", "/mcp", body=json.dumps({"id": 2, "method": "tools/call",
                                                      "params": {"name": "list_variables"}}))
        text = json.loads(conn.getresponse().read())["result"]["content"][0]["text"]
        check(text == "No session is running. Connect a session first.", "no session: %r" % text)

        # Disabled: the open connection is closed and new ones are refused.
        check(ok(host, "mcp_set_config", {"config": {"enabled": False, "port": 0}}) is None, "disable")
        check(not ok(host, "mcp_status")["running"], "stopped")
        try:
            conn.request("POST", "/mcp", body='{"id":3,"method":"ping"}')
            conn.getresponse().read()
            raise AssertionError("a disabled server answered on an open connection")
        except (ConnectionError, http.client.HTTPException, OSError) as e:
            if isinstance(e, AssertionError):
                raise
        try:
            ping(status["port"])
            raise AssertionError("a disabled server took a new connection")
        except ConnectionRefusedError:
            pass
    finally:
        if modbus is not None:
            modbus.close()
        host.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("mcp road: ok")


run_script(main)
