#!/usr/bin/python3
"""Runs a command and finds what it left running: every process it started,
however deep and however detached (a new session, a double fork), is reparented
to this one once its parent ends, for this process is their subreaper. When the
command has ended, what is still running under it is listed in REPORT (one
"pid pgid elapsed command" line each, none when nothing is), printed, and ended
(SIGTERM, then SIGKILL). Exits with the command's status.

    scripts/left_running.py REPORT COMMAND [ARG...]
"""
import ctypes
import os
import signal
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
SETTLE = 5.0  # how long a process the command was just ending may take to go


def processes():
    """pid -> (state, ppid) of every process."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if len(fields) > 1:
            table[int(entry)] = (fields[0].decode(), int(fields[1]))
    return table


def running_descendants(root):
    """The processes under `root` that still run (zombies left out), parents first."""
    table = processes()
    children = {}
    for pid, (_, ppid) in table.items():
        children.setdefault(ppid, []).append(pid)
    found = []
    todo = list(children.get(root, []))
    while todo:
        pid = todo.pop(0)
        if table[pid][0] not in ("Z", "X"):
            found.append(pid)
        todo += children.get(pid, [])
    return found


def reap():
    """Reaps every child that has ended, without waiting."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def describe(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        with open("/proc/%d/stat" % pid, "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
        started = int(fields[19]) / os.sysconf("SC_CLK_TCK")
        with open("/proc/uptime") as f:
            elapsed = float(f.read().split()[0]) - started
    except (OSError, IndexError, ValueError):
        return None
    return "%d %s %ds %s" % (pid, fields[2].decode(), elapsed, command[:300])


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    report, command = sys.argv[1], sys.argv[2:]
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("left_running: prctl(PR_SET_CHILD_SUBREAPER) failed: %s" % os.strerror(ctypes.get_errno()))
    main_pid = os.posix_spawnp(command[0], command, os.environ)

    def forward(sig, _):
        try:
            os.kill(main_pid, sig)
        except ProcessLookupError:
            pass

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, forward)
    while True:  # orphans that end meanwhile are reaped as they go
        pid, status = os.waitpid(-1, 0)
        if pid == main_pid:
            break
    deadline = time.monotonic() + SETTLE
    left = running_descendants(os.getpid())
    while left and time.monotonic() < deadline:
        time.sleep(0.1)
        reap()
        left = running_descendants(os.getpid())
    lines = [line for line in map(describe, left) if line]
    os.makedirs(os.path.dirname(os.path.abspath(report)), exist_ok=True)
    with open(report, "w") as f:
        f.write("".join(line + "\n" for line in lines))
    if lines:
        print("Left running by the tests (pid pgid elapsed command), ended now:", file=sys.stderr)
        for line in lines:
            print("  " + line, file=sys.stderr)
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in running_descendants(os.getpid()):
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + 3
            while running_descendants(os.getpid()) and time.monotonic() < deadline:
                time.sleep(0.1)
                reap()
        reap()
    sys.exit(os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))


if __name__ == "__main__":
    main()
