#!/usr/bin/python3
"""What the App Log says of a write batch that partly failed, through the real
korvidane binary against node-opcua's server: writes to the read-only variable
`Locked` and to `Int16` go out in one request; the server refuses the first and
takes the second, and the log names only `Locked` as failed, with the server's
status, while `Int16` gets its IO<- line.

usage: write_outcomes_bridge.py KORVIDANE_BINARY SOURCE_DIR
Exits 0 when every check passed, 1 with the failing check otherwise (77 for a
missing peer under PEERS=optional). Both programs are stopped at the end.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from bridge import TIMEOUT, Bridge, Lines, run_script, spawn, stop_process  # noqa: E402
import peers  # noqa: E402

KORVIDANE, SOURCE = sys.argv[1], sys.argv[2]


def var(name):
    return {"name": name, "typeName": "", "sizeInBits": 0, "write": True, "comment": "",
            "parameters": {"NodeId": "ns=1;s=" + name}}


def main():
    peers.node_modules("node-opcua")
    work = tempfile.mkdtemp(prefix="kv-opcua-outcomes-")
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
        # A long period, so that both writes are taken by the same cycle.
        config = {"ioName": "OPC UA", "commType": "TcpClient", "connection": {"hostname": "127.0.0.1", "port": port},
                  "pollPeriodMs": 1000, "settings": {"securityPolicy": "None"},
                  "variables": [var("Int16"), var("Locked")]}
        ident = host.start("connect", {"config": config})
        host.wait_value("Locked", 7, "Locked = 7 from the server")
        if not (host.answers.pop(ident, None) or host.wait(ident)).get("ok"):
            raise AssertionError("connect failed")

        writes = [{"id": 900, "cmd": "write", "args": {"request": {"name": "Locked", "value": 9}}},
                  {"id": 901, "cmd": "write", "args": {"request": {"name": "Int16", "value": 55}}}]
        host.send_raw("".join(json.dumps(w) + "\n" for w in writes).encode())
        for ident in (900, 901):
            if not host.wait(ident).get("ok"):
                raise AssertionError("write %d was not queued" % ident)
        host.wait_value("Int16", 55, "Int16 = 55 read back")

        deadline = time.monotonic() + TIMEOUT
        while True:
            logged = host.ok("log_query", {"sourceId": 1, "query": {"textContains": "IO"}})
            texts = [e["rawText"].split(" ", 1)[1] for e in logged]
            if any("write failed" in t for t in texts):
                break
            if time.monotonic() > deadline:
                raise AssertionError("no failed write in the App Log: %s" % texts)
            time.sleep(0.1)
        # The statistics are published at the end of the cycle that logged the line.
        while True:
            stats = host.ok("connection_stats", {})
            if stats["writeQuality"]["good"] + stats["writeQuality"]["bad"] > 0 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        if (stats["writeQuality"]["good"], stats["writeQuality"]["bad"]) != (0, 1):
            raise AssertionError("the two writes did not go out as one batch: %s" % stats["writeQuality"])

        failed = [t for t in texts if "write failed" in t]
        if len(failed) != 1 or not failed[0].startswith('IO: write failed — Locked: 9 (write "Locked" failed: Bad'):
            raise AssertionError("failed-write lines: %s" % failed)
        if "IO<- Int16: 55" not in texts or any("IO<- Locked" in t for t in texts):
            raise AssertionError("written lines: %s" % [t for t in texts if "IO<-" in t])
        print("OPC UA: the refused write named with the server's status, the other logged as written: ok")
    finally:
        if host is not None:
            host.stop()
        stop_process(server)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_script(main)
