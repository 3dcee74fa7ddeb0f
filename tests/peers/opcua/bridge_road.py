#!/usr/bin/python3
"""The road of an OPC UA connection through the real korvidane binary, against
node-opcua's server: connect, see the values arrive, write one and see it come
back, browse the server's folder through the bridge, disconnect.

usage: bridge_road.py KORVIDANE_BINARY SOURCE_DIR
Set KV_BRIDGE_TRACE=1 to print every bridge line read. Exits 0 when every step
passed, 1 with the failing step otherwise (77 for a missing peer under PEERS=optional).
Every wait is bounded; both programs are stopped at the end.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from bridge import Bridge, Lines, spawn, stop_process  # noqa: E402
import peers  # noqa: E402

KORVIDANE, SOURCE = sys.argv[1], sys.argv[2]
TIMEOUT = 30.0


def main():
    peers.node_modules("node-opcua")
    work = tempfile.mkdtemp(prefix="kv-opcua-bridge-")
    server = spawn(["node", os.path.join(SOURCE, "tests/peers/opcua/server.js"), "--pki", os.path.join(work, "pki")],
                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    host = None
    try:
        lines = Lines(server.stdout)
        deadline = time.monotonic() + 60
        port = None
        while port is None:
            line = lines.next(deadline)
            if line is None:
                raise AssertionError("node-opcua's server did not start")
            if line.startswith("PORT "):
                port = int(line.split()[1])
        host = Bridge(KORVIDANE, os.path.join(work, "data"), os.path.join(work, "stderr.log"),
                      env={"XDG_DATA_HOME": os.path.join(work, "xdg")})
        call, wait = host.start, host.wait_for

        def answer(ident, what):
            return wait(lambda m: m.get("id") == ident, what)

        def var(name):
            return {"name": name, "typeName": "", "sizeInBits": 0, "write": True, "comment": "",
                    "parameters": {"NodeId": "ns=1;s=" + name}}

        def has(payload, name, value):
            return any(u.get("name") == name and u.get("ok") and u.get("value") == value for u in payload)

        # A new connection given only the server's host name and port reads it
        # with no other edit.
        created = host.ok("create_connection", {"input": {"name": "new", "ioName": "OPC UA"}})
        stored = dict(created, connection={"hostname": "127.0.0.1", "port": port}, variables=[var("String")])
        if host.ok("save_connection", {"conn": stored}) is not None:
            raise AssertionError("save_connection answered a value")
        ident = call("connect_to_connection", {"id": created["id"]})
        wait(lambda m: m.get("event") == "values" and has(m["payload"], "String", "hello"),
             "String = hello on the new connection")
        msg = host.answers.pop(ident, None) or answer(ident, "the connect_to_connection answer")
        if not msg.get("ok"):
            raise AssertionError("connect_to_connection failed: %s" % msg)
        answer(call("disconnect", {}), "the disconnect of the new connection")

        connection = {"hostname": "127.0.0.1", "port": port}
        config = {"ioName": "OPC UA", "commType": "TcpClient", "connection": connection,
                  "pollPeriodMs": 50, "settings": {"securityPolicy": "None"},
                  "variables": [var("Int16"), var("String")]}
        msg = answer(call("connect", {"config": config}), "the connect answer")
        if not msg.get("ok"):
            raise AssertionError("connect failed: %s" % msg)
        wait(lambda m: m.get("event") == "connection-state" and m["payload"]["state"] == "Connected", "Connected")

        wait(lambda m: m.get("event") == "values" and has(m["payload"], "String", "hello"), "String = hello")
        msg = answer(call("write", {"request": {"name": "Int16", "value": 77}}), "the write answer")
        if not msg.get("ok"):
            raise AssertionError("write failed: %s" % msg)
        wait(lambda m: m.get("event") == "values" and has(m["payload"], "Int16", 77), "Int16 = 77 read back")

        browse = {"connection": connection, "settings": {}, "commType": "TcpClient", "nodeId": "ns=1;s=Plant"}
        msg = answer(call("opc_ua_browse", browse), "the browse answer")
        if not msg.get("ok"):
            raise AssertionError("browse failed: %s" % msg)
        entry = [e for e in msg["result"] if e["nodeId"] == "ns=1;s=Int16"]
        if entry != [{"nodeId": "ns=1;s=Int16", "displayName": "Int16", "browseName": "Int16",
                      "nodeClass": 2, "isVariable": True}]:
            raise AssertionError("browse result: %s" % msg["result"])
        browse["nodeId"] = "x=1"
        msg = answer(call("opc_ua_browse", browse), "the bad browse answer")
        if msg.get("ok") or msg.get("error") != 'invalid NodeId: NodeId "x=1": unknown id kind "x"':
            raise AssertionError("bad browse: %s" % msg)
        del browse["commType"]
        msg = answer(call("opc_ua_browse", browse), "the browse without commType")
        if msg.get("ok") or not msg.get("error", "").endswith("command opc_ua_browse missing required key commType"):
            raise AssertionError("browse without commType: %s" % msg)

        answer(call("disconnect", {}), "the disconnect answer")
        print("OPC UA bridge road: connect, values, write, browse, disconnect passed")
        return 0
    except AssertionError as e:
        print("FAILED:", e)
        return 1
    finally:
        if host is not None:
            host.stop()
        stop_process(server)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
