#!/usr/bin/python3
"""The road of an S7 connection through the real korvidane binary: connect to
snap7's server over TCP, see its values, write one and see the server hold it,
disconnect. Then server mode: the simulated controller on a loopback port,
written by snap7's client and seen in the host's values.

usage: bridge_road.py KORVIDANE_BINARY
The npm peers come from KV_NODE_MODULES or tests/peers/node_modules; without
node-snap7 the script fails (exits 77 under PEERS=optional). Exits 0 when every step passed and
prints the failing step otherwise. Every wait is bounded and every program
started is stopped at the end.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from bridge import TIMEOUT, Bridge, free_port, Lines, spawn, stop_process as stop  # noqa: E402
import peers  # noqa: E402

KORVIDANE = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))


def main(modules):
    work = tempfile.mkdtemp(prefix="kv-s7-bridge-")
    node_env = dict(os.environ, NODE_PATH=modules)
    port = free_port()
    plc = spawn(["node", os.path.join(HERE, "snap7_server.js"), str(port)], stdin=subprocess.PIPE,
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=node_env)
    host = None
    try:
        device = Lines(plc.stdout)
        if device.next(time.monotonic() + TIMEOUT) != "ready":
            raise AssertionError("snap7's server did not start")
        host = Bridge(KORVIDANE, os.path.join(work, "data"), os.path.join(work, "stderr.log"))
        call, wait = host.start, host.wait_for

        def var(name, type_name, bits, area, address, db="1", bit="0"):
            return {"name": name, "typeName": type_name, "sizeInBits": bits, "write": True, "comment": "",
                    "parameters": {"SiemensDataType": area, "SiemensDb": db, "SiemensAddress": str(address),
                                   "SiemensBit": bit}}

        def has(payload, name, value):
            return any(u.get("name") == name and u.get("ok") and u.get("value") == value for u in payload)

        config = {"ioName": "Siemens S7", "commType": "TcpClient",
                  "connection": {"hostname": "127.0.0.1", "port": port}, "pollPeriodMs": 50,
                  "settings": {"cpuType": "S71500", "rack": 0, "slot": 1},
                  "variables": [var("speed", "float", 32, "DataBlock", 0), var("level", "short", 16, "DataBlock", 4),
                                var("b61", "Bool", 1, "DataBlock", 6, bit="1")]}
        ident = call("connect", {"config": config})
        msg = wait(lambda m: m.get("id") == ident, "the connect answer")
        if not msg.get("ok"):
            raise AssertionError("connect failed: %s" % msg)
        wait(lambda m: m.get("event") == "connection-state" and m["payload"]["state"] == "Connected", "Connected")
        wait(lambda m: m.get("event") == "values" and has(m["payload"], "speed", 12.5)
             and has(m["payload"], "level", -1234), "speed = 12.5, level = -1234")

        call("write", {"request": {"name": "level", "value": 4321}})
        call("write", {"request": {"name": "b61", "value": True}})
        wait(lambda m: m.get("event") == "values" and has(m["payload"], "level", 4321)
             and has(m["payload"], "b61", True), "the writes read back")
        plc.stdin.write(b"dump\n")
        plc.stdin.flush()
        deadline = time.monotonic() + TIMEOUT
        while True:
            line = device.next(deadline)
            if line is None:
                raise AssertionError("snap7's server gave no dump")
            if line.startswith("dump "):
                break
        if "DB1=41480000" "10e183" not in line:
            raise AssertionError("snap7's server does not hold the writes: " + line[:80])

        ident = call("disconnect", {})
        msg = wait(lambda m: m.get("id") == ident, "the disconnect answer")
        result = msg.get("result")
        if isinstance(result, str):
            result = json.loads(result)
        if not msg.get("ok") or not isinstance(result, dict) or result.get("state") != "Disconnected":
            raise AssertionError("disconnect answered %s" % msg)
        print("bridge road: connect, values, writes seen by snap7's server, disconnect: ok")

        server_port = free_port()
        config = {"ioName": "Siemens S7", "commType": "TcpServer",
                  "connection": {"hostname": "127.0.0.1", "port": server_port}, "pollPeriodMs": 50,
                  "settings": {"cpuType": "S71500"}, "variables": [var("d0", "ushort", 16, "DataBlock", 0)]}
        ident = call("connect", {"config": config})
        wait(lambda m: m.get("id") == ident, "the server-mode connect answer")
        wait(lambda m: m.get("event") == "connection-state" and "Listening" in m["payload"]["detail"],
             "the server listening")
        poke = ("const s=require('node-snap7');const c=new s.S7Client();c.SetParam(c.RemotePort,%d);"
                "if(!c.ConnectTo('127.0.0.1',0,1)||!c.DBWrite(1,0,2,Buffer.from([3,9])))process.exit(1);"
                "c.Disconnect();" % server_port)
        deadline = time.monotonic() + TIMEOUT
        while subprocess.run(["node", "-e", poke], env=node_env, timeout=TIMEOUT).returncode != 0:
            if time.monotonic() > deadline:
                raise AssertionError("snap7's client could not write to the simulated controller")
            time.sleep(0.2)
        wait(lambda m: m.get("event") == "values" and has(m["payload"], "d0", 0x0309), "d0 = 0x0309 from snap7")
        ident = call("disconnect", {})
        wait(lambda m: m.get("id") == ident, "the server-mode disconnect answer")
        print("server road: snap7's write seen by the host: ok")
    finally:
        if host is not None:
            host.stop()
        stop(plc)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        main(peers.node_modules("node-snap7"))
    except AssertionError as e:
        print("FAILED:", e)
        sys.exit(1)
