#!/usr/bin/python3
"""What the App Log says of a write batch that partly failed, through the real
korvidane binary in Modbus server mode: the host's writes to the input register
`ir` (a read-only table) and the holding register `hr` go out in one cycle; the
log names `ir` failed with its own reason and `hr` as written, never as failed.

usage: write_outcomes_bridge.py KORVIDANE_BINARY
Exits 0 when every check passed; prints the failing check otherwise.
"""
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from bridge import TIMEOUT, Bridge, free_port, run_script  # noqa: E402

KORVIDANE = sys.argv[1]


def var(name, area, address):
    return {"name": name, "typeName": "ushort", "sizeInBits": 16, "write": True, "comment": "",
            "parameters": {"ModbusArea": area, "ModbusAddress": str(address), "ModbusSlaveId": "1"}}


def main():
    work = tempfile.mkdtemp(prefix="kv-modbus-outcomes-")
    host = None
    try:
        host = Bridge(KORVIDANE, os.path.join(work, "data"), os.path.join(work, "stderr.log"))
        # A long period, so that both writes are taken by the same cycle.
        config = {"ioName": "Modbus", "commType": "TcpServer",
                  "connection": {"hostname": "127.0.0.1", "port": free_port()}, "pollPeriodMs": 1000,
                  "settings": {}, "variables": [var("hr", "HoldingRegister", 2), var("ir", "InputRegister", 3)]}
        ident = host.start("connect", {"config": config})
        host.wait_for(lambda m: m.get("event") == "values" and any(u["name"] == "hr" for u in m["payload"]),
                      "the first values of the simulated server")
        if not (host.answers.pop(ident, None) or host.wait(ident)).get("ok"):
            raise AssertionError("the server-mode connect failed")

        # Both writes in one read of the bridge's input: queued well inside one period.
        lines = [{"id": 900, "cmd": "write", "args": {"request": {"name": "ir", "value": 7}}},
                 {"id": 901, "cmd": "write", "args": {"request": {"name": "hr", "value": 42}}}]
        host.send_raw("".join(json.dumps(line) + "\n" for line in lines).encode())
        for ident in (900, 901):
            if not host.wait(ident).get("ok"):
                raise AssertionError("write %d was not queued" % ident)
        host.wait_value("hr", 42, "hr = 42 read back")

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

        writes = [t for t in texts if "write failed" in t or "IO<-" in t]
        expected = ["IO<- hr: 42", "IO: write failed — ir: 7 (cannot write 'ir': InputRegister is a read-only table)"]
        if sorted(writes) != sorted(expected):
            raise AssertionError("App Log lines of the batch: %s, expected %s" % (writes, expected))
        if any(t.startswith("IO-> hr") for t in texts):
            raise AssertionError("the read of the value written shows as news: %s" % texts)
        print("Modbus server mode: ir failed with its own reason, hr logged as written: ok")
    finally:
        if host is not None:
            host.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_script(main)
