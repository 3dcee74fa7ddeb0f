#!/usr/bin/python3
"""The road of an OPC DA connection through the real korvidane binary, against
the scripted OPC DA server: connect by ProgID, see the values arrive, write
one, browse the item ids through the bridge, disconnect and see the group and
references given back.

usage: bridge_road.py KORVIDANE_BINARY SOURCE_DIR
Exits 0 when every step passed, 1 with the failing step otherwise. Every wait
is bounded; both programs are stopped at the end.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from bridge import Bridge, Lines, spawn, stop_process  # noqa: E402
import peers  # noqa: E402

KORVIDANE, SOURCE = sys.argv[1], sys.argv[2]

SCENARIO = {
    "items": {
        "Plant.Level": {"handle": 11, "vt": 5, "value": 42.5},
        "Plant.Count": {"handle": 12, "vt": 3, "value": 7},
    },
    "enum_batches": [{"count": 3, "hr": 1, "prefix": "Plant.Tag"}],
}


def main():
    peers.require_python("impacket", "Cryptodome")
    work = tempfile.mkdtemp(prefix="kv-opcda-bridge-")
    server = spawn(["/usr/bin/python3", os.path.join(SOURCE, "tests/peers/opcda/sim_server.py"), json.dumps(SCENARIO)],
                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    host = None
    events = []
    try:
        lines = Lines(server.stdout)
        line = lines.next(time.monotonic() + 20)
        if line is None:
            raise AssertionError("the scripted server did not start")
        port = json.loads(line)["port"]

        def collect():  # the server's events, read as they come so its pipe never fills
            while True:
                text = lines.next(time.monotonic() + 3600)
                if text is None:
                    return
                events.append(json.loads(text))
        threading.Thread(target=collect, daemon=True).start()
        host = Bridge(KORVIDANE, os.path.join(work, "data"), os.path.join(work, "stderr.log"),
                      env={"XDG_DATA_HOME": os.path.join(work, "xdg"), **({"OPCDA_DEBUG": ""} if os.environ.get("KV_OPCDA_TRACE") else {})})
        call, wait = host.start, host.wait_for

        def answer(ident, what):
            return wait(lambda m: m.get("id") == ident, what)

        def var(name, item):
            return {"name": name, "typeName": "", "sizeInBits": 0, "write": True, "comment": "",
                    "parameters": {"OpcItemId": item}}

        connection = {"hostname": "127.0.0.1", "port": port}
        settings = {"progId": "Korvidane.OpcDaSimServer.DA", "username": "opc", "password": "secret",
                    "domain": "KVSIM", "updateRateMs": 500}
        config = {"ioName": "OPC DA", "commType": "TcpClient", "connection": connection, "pollPeriodMs": 50,
                  "settings": settings, "variables": [var("Level", "Plant.Level"), var("Count", "Plant.Count")]}
        msg = answer(call("connect", {"config": config}), "the connect answer")
        if not msg.get("ok"):
            raise AssertionError("connect failed: %s" % msg)
        wait(lambda m: m.get("event") == "connection-state" and m["payload"]["state"] == "Connected", "Connected")

        def has(payload, name, value):
            return any(u.get("name") == name and u.get("ok") and u.get("value") == value for u in payload)

        wait(lambda m: m.get("event") == "values" and has(m["payload"], "Level", 42.5), "Level = 42.5")
        msg = answer(call("write", {"request": {"name": "Count", "value": 9}}), "the write answer")
        if not msg.get("ok"):
            raise AssertionError("write failed: %s" % msg)

        def server_saw(pred, what, limit=10.0):
            end = time.monotonic() + limit
            while time.monotonic() < end:
                if any(pred(e) for e in list(events)):
                    return
                time.sleep(0.05)
            raise AssertionError("the server never saw " + what)

        msg = answer(call("opc_da_browse", {"connection": connection, "settings": settings, "filter": "Plant.*"}),
                     "the browse answer")
        if msg.get("result") != ["Plant.Tag0", "Plant.Tag1", "Plant.Tag2"]:
            raise AssertionError("browse: %s" % msg)
        msg = answer(call("opc_da_browse", {"connection": connection, "settings": {}}), "the unconfigured browse")
        if msg.get("ok") or msg.get("error") != "OPC DA config: set either a CLSID or a ProgID in the connection settings":
            raise AssertionError("unconfigured browse: %s" % msg)

        # The browse ran beside the live session: the write went out and reading goes on.
        server_saw(lambda e: e.get("event") == "write" and e["handles"] == [12], "the write of Count")
        reads = sum(1 for e in list(events) if e.get("event") == "read")
        server_saw(lambda e: sum(1 for x in list(events) if x.get("event") == "read") > reads + 2,
                   "the session reading on after the browse")
        answer(call("disconnect", {}), "the disconnect answer")
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and not (
                any(e.get("event") == "remove-group" for e in events) and
                any(e.get("event") == "release" and not e.get("outstanding") for e in events[-1:])):
            time.sleep(0.05)
        if not any(e.get("event") == "remove-group" for e in events):
            raise AssertionError("the group was not removed after disconnect")
        if any(e.get("event") in ("bad-signature", "error") for e in events):
            raise AssertionError("server complaints: %s" % events)
        print("OPC DA bridge road: connect, values, write, browse, disconnect and clean-up passed")
        return 0
    except AssertionError as e:
        print("FAILED:", e)
        log = os.path.join(work, "stderr.log")
        if os.path.exists(log):
            for text in open(log, errors="replace").read().splitlines()[-200:]:
                print(text[:200])
        return 1
    finally:
        if host is not None:
            host.stop()
        stop_process(server)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
