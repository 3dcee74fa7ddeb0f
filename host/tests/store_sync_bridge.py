#!/usr/bin/python3
"""Every file the host replaces by a rename (or links into place) is flushed
before it is moved and its folder is flushed after, traced in the system calls
of the real binary (strace): the runtime store (the MCP settings, a snapshot,
a recording), the connection store (a new connection, a saved one) and the
secret key (made by the first saved password). A power cut after the host has
answered then loses none of them.

usage: store_sync_bridge.py KORVIDANE_BINARY
Every wait is bounded; the binary ends at the end of its input.
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import Bridge  # noqa: E402
import peers  # noqa: E402

KORVIDANE = sys.argv[1]
CALLS = "openat,open,close,fsync,fdatasync,rename,renameat,renameat2,link,linkat"
SYSCALL = re.compile(r'^(\d+)\s+(?:<\.\.\. )?(\w+)\((.*)')
RESULT = re.compile(r'= (-?\d+)')


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def quoted(args):
    return re.findall(r'"((?:[^"\\]|\\.)*)"', args)


def moves(trace_path, data):
    """(call, source, target, flushed before, folder flushed after) for each
    rename or link into `data` that succeeded, in order."""
    with open(trace_path, errors="replace") as f:
        lines = f.read().splitlines()
    # A call split by another thread ("<unfinished ...>" then "<... x resumed>")
    # is taken as one at its start, with the result of its end.
    pending = {}
    calls = []
    for line in lines:
        m = SYSCALL.match(line)
        if not m:
            continue
        pid, name, rest = m.groups()
        if line.split(None, 1)[1].startswith("<..."):
            started = pending.pop((pid, name), None)
            if started is None:
                continue
            r = RESULT.search(rest)
            calls.append((started[0], started[1], int(r.group(1)) if r else -1))
            continue
        if rest.endswith("<unfinished ...>"):
            pending[(pid, name)] = (name, rest)
            continue
        r = RESULT.search(rest)
        calls.append((name, rest, int(r.group(1)) if r else -1))

    open_fds = {}  # fd -> path
    flushed = set()  # paths flushed since they were last opened
    out = []
    awaiting = []  # moves whose folder is not flushed yet
    for name, args, result in calls:
        if name in ("openat", "open") and result >= 0:
            names = quoted(args)
            if names:
                path = names[0]
                open_fds[result] = path
                flushed.discard(path)
        elif name == "close":
            open_fds.pop(int(args.split(")")[0]), None)
        elif name in ("fsync", "fdatasync") and result == 0:
            path = open_fds.get(int(args.split(")")[0].split(",")[0]))
            if path is None:
                continue
            flushed.add(path)
            for move in list(awaiting):
                if os.path.dirname(move[2]) == path.rstrip("/"):
                    move[4] = True
                    awaiting.remove(move)
        elif name in ("rename", "renameat", "renameat2", "link", "linkat") and result == 0:
            names = quoted(args)
            if len(names) < 2 or not names[1].startswith(data):
                continue
            move = [name, names[0], names[1], names[0] in flushed, False]
            out.append(move)
            awaiting.append(move)
    return out


def main():
    peers.require_programs("strace")
    work = tempfile.mkdtemp(prefix="kv-store-sync-")
    data = os.path.join(work, "data")
    trace = os.path.join(work, "trace.txt")
    wrapper = os.path.join(work, "traced-korvidane")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec strace -f -qq -o "%s" -e trace=%s "%s" "$@"\n' % (trace, CALLS, KORVIDANE))
    os.chmod(wrapper, stat.S_IRWXU)
    host = Bridge(wrapper, data, os.path.join(work, "stderr.log"))
    try:
        host.ok("mcp_set_config", {"config": {"enabled": False, "port": 3999, "bindAll": False}})
        created = host.ok("create_connection", {"input": {"name": "Line", "ioName": "Modbus"}})
        conn = dict(created, connection={"hostname": "plc1", "port": 502, "password": "s3cret"})
        host.ok("save_connection", {"conn": conn})
        host.ok("snapshot_take", {"connId": created["id"], "values": [{"key": "A", "typeName": "ushort", "value": 1}],
                                  "name": "first"})
        host.ok("replay_save", {"connId": created["id"], "name": "rec", "items": [[0, "A", 1], [5, "A", 2]]})
        host.proc.stdin.close()
        check(host.proc.wait(timeout=host.timeout) == 0, "the host ended well at the end of its input")
    finally:
        if host.proc.poll() is None:
            host.proc.kill()
            host.proc.wait()

    found = moves(trace, data)
    targets = [m[2] for m in found]
    runtime = [t for t in targets if os.path.dirname(t) == os.path.join(data, "runtime")]
    connections = [t for t in targets if os.path.dirname(t) == data and t.endswith(".json")]
    keys = [m for m in found if m[0].startswith("link")]
    check(len(runtime) >= 3, "the runtime store replaced its files at least 3 times: %r" % targets)
    check(len(connections) >= 2, "the connection store replaced its file at least twice: %r" % targets)
    check(len(keys) == 1, "the secret key was linked into place once: %r" % found)
    for call, source, target, before, after in found:
        check(before, "%s of %s to %s: the file was not flushed before" % (call, source, target))
        check(after, "%s of %s to %s: the folder was not flushed after" % (call, source, target))
    print("%d replaces, each flushed before and its folder after" % len(found))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
