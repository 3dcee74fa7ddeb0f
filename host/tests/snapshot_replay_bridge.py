#!/usr/bin/python3
"""Snapshots and recordings through the real korvidane binary, on a server-mode
Modbus connection whose registers mbpoll writes and reads: take, write, diff,
apply (the values come back, read by mbpoll), export and import through the file
dialog; record the live values, play them back and follow the "replay-state"
events; a recording from the App Log; everything is still there after a restart.

usage: snapshot_replay_bridge.py KORVIDANE_BINARY
Set KV_BRIDGE_TRACE=1 to print every bridge line read. Every wait is bounded and
the binary is stopped at the end.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import TIMEOUT, Bridge, free_port, run_script  # noqa: E402
import peers  # noqa: E402

KORVIDANE = sys.argv[1]
CONN = "press-1"


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def eq(actual, expected, what):
    check(actual == expected, "%s: expected %r, got %r" % (what, expected, actual))


def main():
    peers.require_programs("mbpoll")
    work = tempfile.mkdtemp(prefix="kv-snap-bridge-")
    data = os.path.join(work, "data")
    port = free_port()
    host = Bridge(KORVIDANE, data, os.path.join(work, "stderr.log"))
    try:
        def var(name, address):
            return {"name": name, "typeName": "ushort", "sizeInBits": 16, "write": True, "comment": "",
                    "parameters": {"ModbusArea": "HoldingRegister", "ModbusAddress": str(address),
                                   "ModbusSlaveId": "1"}}

        config = {"ioName": "Modbus", "commType": "TcpServer",
                  "connection": {"hostname": "127.0.0.1", "port": port}, "pollPeriodMs": 50,
                  "settings": {}, "variables": [var("hr2", 2), var("hr3", 3)]}
        host.start_server(config, "the server")

        def mbpoll(*args):
            return subprocess.run(["mbpoll", "-m", "tcp", "-p", str(port), "-a", "1", "-0", "-1", "-o", "2", *args],
                                  capture_output=True, text=True, timeout=TIMEOUT)

        def write(address, value):
            deadline = time.monotonic() + TIMEOUT
            while mbpoll("-t", "4", "-r", str(address), "127.0.0.1", str(value)).returncode != 0:
                check(time.monotonic() < deadline, "mbpoll could not write %s to register %s" % (value, address))
                time.sleep(0.2)

        def read_until(address, value):
            deadline = time.monotonic() + TIMEOUT
            while "[%d]: \t%d" % (address, value) not in mbpoll("-t", "4", "-r", str(address), "127.0.0.1").stdout:
                check(time.monotonic() < deadline, "mbpoll did not read %s from register %s" % (value, address))
                time.sleep(0.1)

        def take(name):
            values = [{"key": k, "typeName": "ushort", "value": host.values[k]} for k in ("hr2", "hr3")]
            return host.ok("snapshot_take", {"connId": CONN, "values": values, "name": name})

        # Take, write, take again, diff.
        write(2, 100)
        write(3, 200)
        host.wait_value("hr2", 100)
        host.wait_value("hr3", 200)
        a = take("before")
        eq(a["valueCount"], 2, "the first snapshot's value count")
        write(2, 111)
        host.wait_value("hr2", 111)
        b = take("after")
        rows = host.ok("snapshot_diff", {"connId": CONN, "idA": a["id"], "idB": b["id"]})
        eq(rows, [{"key": "hr2", "typeName": "ushort", "valA": 100, "valB": 111}], "the diff")
        eq([h["id"] for h in host.ok("snapshot_list", {"connId": CONN})], [b["id"], a["id"]], "the list order")

        # Apply: the values return to the simulated server, as mbpoll reads them.
        write(3, 999)
        eq(host.ok("snapshot_apply", {"connId": CONN, "id": a["id"]}), None, "the apply answer")
        read_until(2, 100)
        read_until(3, 200)
        host.wait_value("hr2", 100)
        print("take, diff, apply: ok")

        # Export, then import through the dialog (cancelled once) into another connection.
        document = host.call("snapshot_export_json", {"connId": CONN, "id": a["id"]})["result"]
        check(document.startswith("[\n  {\n    \"id\": "), "the export document: %r" % document[:40])
        path = os.path.join(work, "before.json")
        with open(path, "w") as f:
            f.write(document)
        for paths, expected in ((None, None), ([path], 1)):
            ident = host.start("snapshot_import_json_file", {"connId": "other"})
            dialog = host.wait_dialog()
            eq(dialog["title"], "Import snapshots", "the dialog title")
            host.send_line({"dialog": dialog["dialog"], "paths": paths})
            msg = host.wait(ident)
            check(msg.get("ok"), "the file import failed: %s" % msg)
            eq(msg["result"], expected, "the file import's count")
        eq(host.ok("snapshot_get", {"connId": "other", "id": a["id"]})["values"],
           host.ok("snapshot_get", {"connId": CONN, "id": a["id"]})["values"], "the imported values")
        print("export, import from a file: ok")

        # Record a few changes, then play them back at double speed.
        host.events.clear()
        host.ok("replay_record_start")
        eq([e["payload"]["mode"] for e in host.events if e["event"] == "replay-state"], ["recording"],
           "the state events of the start")
        for v in (1, 2, 3):
            write(2, v)
            host.wait_value("hr2", v)
            time.sleep(0.3)
        header = host.ok("replay_record_stop", {"connId": CONN, "name": "three steps"})
        check(header is not None and header["itemCount"] >= 3, "the recording holds %s" % header)
        check(header["durationMs"] >= 500, "the recording lasts %s ms" % header["durationMs"])
        recording = host.ok("replay_get", {"connId": CONN, "id": header["id"]})
        eq([i["value"] for i in recording["items"] if i["key"] == "hr2"][-3:], [1, 2, 3], "the recorded values")

        write(2, 500)
        host.wait_value("hr2", 500)
        host.events.clear()
        started = time.monotonic()
        eq(host.ok("replay_play", {"connId": CONN, "id": header["id"], "speed": 2.0, "cycle": False,
                                   "startIndex": 0}), None, "the play answer")

        def stopped_event():
            return next((e for e in host.events if e["event"] == "replay-state" and e["payload"]["mode"] == "stopped"),
                        None)

        if stopped_event() is None:
            host.wait_for(lambda m: m.get("event") == "replay-state" and m["payload"]["mode"] == "stopped",
                          "the end of the playback")
        elapsed = time.monotonic() - started
        eq(stopped_event()["payload"]["totalItems"], header["itemCount"], "the last event's item count")
        modes = [e["payload"]["mode"] for e in host.events if e["event"] == "replay-state"]
        eq(modes[0], "playing", "the first replay state")
        check(elapsed >= header["durationMs"] / 2000.0 * 0.8, "played in %.2f s" % elapsed)
        read_until(2, 3)
        host.wait_value("hr2", 3)
        seen = [u["value"] for e in host.events if e["event"] == "values" for u in e["payload"]
                if u["name"] == "hr2" and u.get("ok")]
        eq([v for v in seen if v in (1, 2, 3)][-3:], [1, 2, 3], "the values seen during playback")
        eq(host.ok("replay_state")["mode"], "stopped", "the state after the playback")
        print("record, play back at speed 2 in %.2f s of %d ms: ok" % (elapsed, header["durationMs"]))

        # A recording from the App Log's value changes.
        from_log = host.ok("replay_from_log", {"connId": CONN, "sourceId": 1, "name": "from the log"})
        check(from_log is not None and from_log["itemCount"] >= 3, "the App Log recording holds %s" % from_log)
        eq(host.ok("replay_list", {"connId": CONN})[0]["id"], from_log["id"], "the newest recording")
        host.ok("disconnect", {})
    finally:
        host.stop()

    # After a restart everything is there.
    host = Bridge(KORVIDANE, data, os.path.join(work, "stderr.log"))
    try:
        eq([h["name"] for h in host.ok("snapshot_list", {"connId": CONN})], ["after", "before"], "snapshots kept")
        eq(len(host.ok("snapshot_list", {"connId": "other"})), 1, "imported snapshots kept")
        eq([h["name"] for h in host.ok("replay_list", {"connId": CONN})], ["from the log", "three steps"],
           "recordings kept")
        print("after a restart: ok")
    finally:
        host.stop()
    shutil.rmtree(work, ignore_errors=True)


run_script(main)
