#!/usr/bin/python3
"""A disk that fills under the runtime store, through the binary: what the host
answered ok is there whole after a restart; what it refused is there whole or
not at all, and every record stored before is there.

  A full disk: a file-size limit (RLIMIT_FSIZE) set on the running host, with
  SIGXFSZ ignored, so that a write reaching past it is cut short and the next
  one fails (EFBIG), as on a disk that fills. A replay_save of 300,000 items
  meets it first in the unnamed file the items' bytes wait in, then in the
  save itself, which is refused; so is a later snapshot_take (the refused
  recording is kept in memory and goes with every save of the connection).
  The file the saves would replace is untouched, and they leave at most one
  temporary file between them. Then the limit is lifted: a runtime_set of
  the connection succeeds and leaves no temporary file, and after a restart
  every earlier recording and snapshot is there, and each refused record is
  there with all it held as sent, or not at all.

  A short write, then room again: a preloaded shim (scratch_write_fault.cpp)
  cuts a write to that unnamed file short and fails the next one, once; the
  save itself succeeds and is answered ok; after a restart the recording is
  there with all its items.

usage: store_full_disk_bridge.py KORVIDANE_BINARY SCRATCH_WRITE_FAULT_LIBRARY
Every wait is bounded; the binary ends at the end of its input.
"""
import os
import resource
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import Bridge, run_script  # noqa: E402

KORVIDANE = sys.argv[1]
FAULT_LIBRARY = sys.argv[2]
CONN = "press-4"
ITEMS = 300_000
# Past the first spill of the items' bytes (4 MiB) and inside the second one;
# the connection's earlier records take far less.
LIMIT = 6 << 20
TIMEOUT = 120.0


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def big_items():
    return [{"tMs": 1000 + i, "key": "Var%d" % (i % 50), "value": (i * 7) % 1000 if i % 3 else "t%d" % i}
            for i in range(ITEMS)]


def store_earlier(host):
    """Two snapshots and a small recording; what a restart must find again."""
    sent = {"snapshots": {}, "replays": {}}
    for n in range(2):
        values = [{"key": "A%d" % n, "typeName": "Int", "value": n}]
        header = host.ok("snapshot_take", {"connId": CONN, "name": "s%d" % n, "values": values})
        sent["snapshots"][header["id"]] = values
    items = [{"tMs": i * 10, "key": "B", "value": i} for i in range(500)]
    header = host.ok("replay_save", {"connId": CONN, "name": "small", "items": items})
    sent["replays"][header["id"]] = items
    return sent


# (kind, its list and get commands, the field that holds what was sent)
KINDS = [("snapshots", "snapshot_list", "snapshot_get", "values"), ("replays", "replay_list", "replay_get", "items")]


def check_restored(host, sent, refused=None):
    """Every record sent is there with its values or items; a refused one
    (by its name in `refused`) is there whole or not at all. Gives the names
    of the refused records that are there."""
    refused = refused or {"snapshots": {}, "replays": {}}
    found = []
    for kind, list_cmd, get_cmd, field in KINDS:
        listed = host.ok(list_cmd, {"connId": CONN})
        for r in listed:
            content = sent[kind].get(r["id"])
            if content is None:
                check(r["name"] in refused[kind], "a record nobody stored: %r" % r)
                content = refused[kind][r["name"]]
                found.append(r["name"])
            if field == "items":
                check(r["itemCount"] == len(content), "recording %r: itemCount %d, %d items were sent" % (
                    r["name"], r["itemCount"], len(content)))
            got = host.ok(get_cmd, {"connId": CONN, "id": r["id"]})
            check(got is not None and got[field] == content, "%s %r after the restart: its %s differ from those "
                  "sent" % (kind, r["name"], field))
        ids = {r["id"] for r in listed}
        for record_id in sent[kind]:
            check(record_id in ids, "record %s lost" % record_id)
    return found


def leftovers(runtime):
    return sorted(n for n in os.listdir(runtime) if n.endswith(".tmp"))


def full_disk(work):
    data = os.path.join(work, "full")
    runtime = os.path.join(data, "runtime")
    stderr = os.path.join(work, "full.log")
    # The host started by a shell that ignores SIGXFSZ, which the exec keeps:
    # a write past the limit then fails instead of ending the process.
    wrapper = os.path.join(work, "korvidane-ignoring-sigxfsz")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\ntrap '' XFSZ\nexec \"$0.real\"\n")
    os.chmod(wrapper, 0o755)
    os.symlink(os.path.abspath(KORVIDANE), wrapper + ".real")

    host = Bridge(wrapper, data, stderr, timeout=TIMEOUT)
    sent = store_earlier(host)
    path = os.path.join(runtime, CONN + ".json")
    before = open(path, "rb").read()
    check(len(before) < LIMIT // 2, "the earlier records take %d bytes" % len(before))

    resource.prlimit(host.proc.pid, resource.RLIMIT_FSIZE, (LIMIT, resource.RLIM_INFINITY))
    refused = {"replays": {"large": big_items()}, "snapshots": {"late": [{"key": "C", "typeName": "Int", "value": 1}]}}
    saved = host.call("replay_save", {"connId": CONN, "name": "large", "items": refused["replays"]["large"]})
    check(not saved["ok"] and "File too large" in saved["error"], "replay_save on a full disk: %r" % saved)
    taken = host.call("snapshot_take", {"connId": CONN, "name": "late", "values": refused["snapshots"]["late"]})
    check(not taken["ok"], "snapshot_take on a full disk: %r" % taken)
    check(open(path, "rb").read() == before, "a refused save changed the file it would replace")
    check(len(leftovers(runtime)) <= 1, "the refused saves left %r" % leftovers(runtime))

    resource.prlimit(host.proc.pid, resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    host.ok("runtime_set", {"connId": CONN, "key": "note", "value": "room again"})
    check(leftovers(runtime) == [], "left after a save that succeeded: %r" % leftovers(runtime))
    host.stop()

    host = Bridge(KORVIDANE, data, stderr, timeout=TIMEOUT)
    kept = check_restored(host, sent, refused)
    check(host.ok("runtime_get", {"connId": CONN, "key": "note"}) == "room again", "the runtime value")
    host.stop()
    return "the refused records there whole: %s" % (", ".join(sorted(kept)) or "none")


def short_write(work):
    data = os.path.join(work, "short")
    stderr = os.path.join(work, "short.log")
    env = {"LD_PRELOAD": os.path.abspath(FAULT_LIBRARY), "KV_FAULT_SHORT_AT": str(LIMIT),
           # A sanitized build checks that its runtime is loaded first.
           "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))}
    host = Bridge(KORVIDANE, data, stderr, env=env, timeout=TIMEOUT)
    sent = store_earlier(host)
    items = big_items()
    header = host.ok("replay_save", {"connId": CONN, "name": "large", "items": items})
    check(header["itemCount"] == ITEMS, "the answer to replay_save: %r" % header)
    check("[scratch_write_fault] a write cut short" in open(stderr, errors="replace").read(),
          "the scratch file met no fault")
    sent["replays"][header["id"]] = items
    host.stop()

    host = Bridge(KORVIDANE, data, stderr, timeout=TIMEOUT)
    check_restored(host, sent)
    host.stop()


def main():
    work = tempfile.mkdtemp(prefix="kv-full-disk-")
    try:
        outcome = full_disk(work)
        short_write(work)
        print("a replay_save of %d items refused on a full disk, then a runtime_set once there was room: every "
              "record whole after the restart, %s; a save answered ok after a short write and a failed one in "
              "its scratch file: whole after the restart" % (ITEMS, outcome))
    finally:
        shutil.rmtree(work, ignore_errors=True)


run_script(main)
