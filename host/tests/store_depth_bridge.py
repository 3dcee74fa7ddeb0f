#!/usr/bin/python3
"""What the runtime store writes it reads back, through the binary: values
nested as deep as the store reads them where they stand in its file are
stored and read back after a restart; one level deeper is refused with an
error naming the limit, and the connection's other records survive.

A snapshot's values and a recording's items stand five levels deep in the
connection's file (its object, the list, the record, the record's array, the
item), so their values may nest 122 levels: one more fits a command line but
not the file. A runtime_set value stands one level deep and nests at most as
deep as a command line allows (125 levels).

usage: store_depth_bridge.py KORVIDANE_BINARY
Every wait is bounded; the binary ends at the end of its input.
"""
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import Bridge, run_script  # noqa: E402

KORVIDANE = sys.argv[1]
CONN = "depth-1"
IN_RECORD = 122  # the deepest value of a snapshot or a recording item
IN_LINE = 125    # the deepest runtime_set value a command line holds
LIMIT_TEXT = "more than the 127 the store reads back"


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def nested(levels):
    value = 1
    for _ in range(levels):
        value = [value]
    return value


def snapshot(levels):
    return ("snapshot_take", {"connId": CONN, "name": "s%d" % levels,
                              "values": [{"key": "A", "typeName": "Int", "value": nested(levels)}]})


def recording(levels):
    return ("replay_save", {"connId": CONN, "name": "r%d" % levels,
                            "items": [{"tMs": 0, "key": "A", "value": nested(levels)}]})


def snapshot_import(levels):
    record = {"id": "imported-%d" % levels, "name": "i%d" % levels, "takenAtMs": 1,
              "values": [{"key": "A", "typeName": "Int", "value": nested(levels)}]}
    return ("snapshot_import_json", {"connId": CONN, "jsonStr": json.dumps([record])})


def main():
    work = tempfile.mkdtemp(prefix="kv-store-depth-")
    data = os.path.join(work, "data")
    stderr = os.path.join(work, "stderr.log")
    try:
        host = Bridge(KORVIDANE, data, stderr)
        # Each kind of record at the limit is stored; one level past it is refused.
        for make in (snapshot, recording, snapshot_import):
            cmd, args = make(IN_RECORD)
            host.ok(cmd, args, "%s at %d levels" % (cmd, IN_RECORD))
            cmd, args = make(IN_RECORD + 1)
            answer = host.call(cmd, args)
            check(not answer["ok"] and LIMIT_TEXT in answer["error"],
                  "%s at %d levels: %r" % (cmd, IN_RECORD + 1, answer))
        host.ok("runtime_set", {"connId": CONN, "key": "deep", "value": nested(IN_LINE)})
        host.stop()

        host = Bridge(KORVIDANE, data, stderr)
        snapshots = host.ok("snapshot_list", {"connId": CONN})
        check(sorted(s["name"] for s in snapshots) == ["i%d" % IN_RECORD, "s%d" % IN_RECORD],
              "snapshots after the restart: %r" % snapshots)
        for s in snapshots:
            got = host.ok("snapshot_get", {"connId": CONN, "id": s["id"]})
            check(got["values"][0]["value"] == nested(IN_RECORD), "snapshot %s read back" % s["name"])
        replays = host.ok("replay_list", {"connId": CONN})
        check([r["name"] for r in replays] == ["r%d" % IN_RECORD], "recordings after the restart: %r" % replays)
        got = host.ok("replay_get", {"connId": CONN, "id": replays[0]["id"]})
        check(got["items"][0]["value"] == nested(IN_RECORD), "the recording read back")
        check(host.ok("runtime_get", {"connId": CONN, "key": "deep"}) == nested(IN_LINE), "the runtime value")
        # The connection's file still takes changes.
        host.ok("snapshot_take", {"connId": CONN, "name": "later", "values": []})
        host.stop()
        print("values nested %d levels in snapshots, recordings and imports stored and read back after a restart, "
              "%d refused (\"%s\"); a runtime_set value of %d levels read back" % (
                  IN_RECORD, IN_RECORD + 1, LIMIT_TEXT, IN_LINE))
    finally:
        shutil.rmtree(work, ignore_errors=True)


run_script(main)
