#!/usr/bin/python3
"""A large recording stored beside snapshots survives the host being killed
(SIGKILL) in the middle of snapshot changes, again and again: after each
restart the connection's file still reads, every snapshot that was stored is
there and reads whole, and the recording's bytes in the file and its items as
the host answers them are those stored at the start.

Snapshot changes beside a large recording are written over the file's end in
place through the journal beside it (runtime/<connId>.json.journal), so the
kills land in the middle of those writes: right after a kill the file may
be cut short with a complete record in the journal, which the next start
writes again. The file keeps its inode throughout, which shows that no
change went the other way (a new file moved over the old one).

usage: store_kill_bridge.py KORVIDANE_BINARY
Every wait is bounded; the binary is killed or stopped at the end.
"""
import json
import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import Bridge  # noqa: E402

KORVIDANE = sys.argv[1]
CONN = "line-7"
ITEMS = 200_000
ROUNDS = 16
TAKES = 10


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def recording_bytes(path):
    """The file up to its snapshots: the recording as it stands in the file."""
    text = file_bytes(path)
    return text[:text.index(b'"snapshots": [')]


def pending_record(journal):
    return os.path.exists(journal) and os.path.getsize(journal) > 0


def main():
    work = tempfile.mkdtemp(prefix="kv-store-kill-")
    data = os.path.join(work, "data")
    stderr = os.path.join(work, "stderr.log")
    rng = random.Random(7)
    host = Bridge(KORVIDANE, data, stderr)
    try:
        items = [{"tMs": 1000 + i, "key": "Var%d" % (i % 50), "value": (i * 7) % 1000 if i % 3 else "t%d" % i}
                 for i in range(ITEMS)]
        header = host.ok("replay_save", {"connId": CONN, "name": "large", "items": items})
        check(header["itemCount"] == ITEMS, "the recording's header: %r" % header)
        for n in range(3):
            host.ok("snapshot_take", {"connId": CONN, "name": "s%d" % n,
                                      "values": [{"key": "A", "typeName": "Int", "value": n}]})
        stored_items = host.call("replay_get", {"connId": CONN, "id": header["id"]})["result"]["items"]
        host.proc.stdin.close()
        host.proc.wait(timeout=30)
        path = os.path.join(data, "runtime", CONN + ".json")
        journal = path + ".journal"
        before = recording_bytes(path)
        inode = os.stat(path).st_ino
        pending_at_kill = 0

        for r in range(ROUNDS):
            host = Bridge(KORVIDANE, data, stderr)
            listed = host.ok("snapshot_list", {"connId": CONN})
            known = {s["id"]: s for s in listed}
            # Changes sent one after another without waiting, then a kill at
            # some point among their writes.
            for n in range(TAKES):
                host.start("snapshot_take", {"connId": CONN, "name": "r%d-%d" % (r, n),
                                             "values": [{"key": "B", "typeName": "Int", "value": n}]})
            if listed:
                victim = listed[rng.randrange(len(listed))]["id"]
                host.start("snapshot_rename", {"connId": CONN, "id": victim, "name": "renamed %d" % r})
                if len(listed) > 4:
                    host.start("snapshot_delete", {"connId": CONN, "id": listed[-1]["id"]})
            if r % 2 == 0:
                # At the first moment the journal holds a record: between
                # its flush and the file's.
                deadline = time.monotonic() + 2.0
                while not pending_record(journal) and time.monotonic() < deadline:
                    pass
            else:
                time.sleep(rng.uniform(0.0, 0.15))
            host.proc.kill()
            host.proc.wait(timeout=30)

            # The file may be cut short here; the recording's bytes before
            # the snapshots are never written.
            check(file_bytes(path).startswith(before), "round %d: the recording's bytes changed" % r)
            check(os.stat(path).st_ino == inode, "round %d: the file was replaced" % r)
            pending_at_kill += pending_record(journal)
            host = Bridge(KORVIDANE, data, stderr)
            replays = host.ok("replay_list", {"connId": CONN})
            json.loads(file_bytes(path))  # whole again once the host has read it
            check(not pending_record(journal), "round %d: the journal's record was left" % r)
            check(recording_bytes(path) == before, "round %d: the recording's bytes changed" % r)
            check(len(replays) == 1 and replays[0]["itemCount"] == ITEMS, "round %d: recordings %r" % (r, replays))
            snapshots = host.ok("snapshot_list", {"connId": CONN})
            for s in snapshots:
                got = host.ok("snapshot_get", {"connId": CONN, "id": s["id"]})
                check(got is not None and len(got["values"]) == s["valueCount"], "round %d: snapshot %r" % (r, s))
            # What was there before the round is still there, or was the one deleted.
            ids = {s["id"] for s in snapshots}
            missing = [i for i in known if i not in ids]
            check(len(missing) <= 1, "round %d: snapshots lost: %r" % (r, missing))
            host.proc.stdin.close()
            host.proc.wait(timeout=30)

        host = Bridge(KORVIDANE, data, stderr)
        got = host.call("replay_get", {"connId": CONN, "id": header["id"]})["result"]["items"]
        check(got == stored_items, "the recording's items after the kills")
        host.proc.stdin.close()
        host.proc.wait(timeout=30)
        leftovers = [n for n in os.listdir(os.path.join(data, "runtime")) if not n.endswith(".json")]
        check(os.stat(path).st_ino == inode, "the file was replaced")
        check(pending_at_kill > 0, "no kill landed while the journal held a record")
        print("%d kills during snapshot changes written in place (%d with a journal record pending): every "
              "record intact, the recording unchanged (%d other files left by the kills)" % (
                  ROUNDS, pending_at_kill, len([n for n in leftovers if not n.endswith(".journal")])))
    finally:
        if host.proc.poll() is None:
            host.proc.kill()
            host.proc.wait()
        shutil.rmtree(work, ignore_errors=True)


main()
