#!/usr/bin/python3
"""scripts/left_running.py against real processes.

1. A command that starts a process detached from it (a new session, then a
   double fork, so that its parent is gone) and ends: the process is listed in
   the report with its command line, and it no longer runs once left_running.py
   has ended. left_running.py exits with the command's status.
2. A command that leaves nothing running: the report is empty and its status,
   3, is left_running.py's.

usage: left_running_test.py
Exits 0 when every check passed; prints the first failure otherwise.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from bridge import run_script  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "left_running.py")
MARK = "kv-left-running-test-sleeper"

# Starts `sleep` in a new session through a double fork, its standard streams
# on /dev/null, writes its pid to the file named by argv[1] once it runs, and ends.
DETACH = """
import os, sys
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        with open(sys.argv[1] + ".tmp", "w") as f:
            f.write(str(os.getpid()))
        os.rename(sys.argv[1] + ".tmp", sys.argv[1])
        os.execvp("sleep", ["%s", "600"])
    os._exit(0)
os.wait()
""" % MARK


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def running(pid):
    """Whether `pid` is a running process (a zombie does not count)."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] not in (b"Z", b"X")
    except (OSError, IndexError):
        return False


def left_running(report, *command):
    return subprocess.run([sys.executable, SCRIPT, report] + list(command), capture_output=True, text=True,
                          timeout=60)


def main():
    work = tempfile.mkdtemp(prefix="kv-left-running-")
    pid_file = os.path.join(work, "sleeper.pid")
    sleeper = None
    try:
        report = os.path.join(work, "detached.txt")
        done = left_running(report, sys.executable, "-c", DETACH, pid_file)
        check(os.path.exists(pid_file), "the detached process never started: %s" % done.stderr)
        with open(pid_file) as f:
            sleeper = int(f.read())
        check(done.returncode == 0, "left_running.py exited %d after a command that exited 0: %s" %
              (done.returncode, done.stderr))
        with open(report) as f:
            lines = f.read().splitlines()
        listed = [line for line in lines if line.split()[0] == str(sleeper)]
        check(listed and MARK in listed[0], "the detached process %d is not in the report: %r" % (sleeper, lines))
        check(str(sleeper) in done.stderr, "left_running.py did not name the detached process: %r" % done.stderr)
        check(not running(sleeper), "the detached process %d still runs after left_running.py ended" % sleeper)

        report = os.path.join(work, "nothing.txt")
        done = left_running(report, sys.executable, "-c", "import sys; sys.exit(3)")
        check(done.returncode == 3, "left_running.py exited %d after a command that exited 3" % done.returncode)
        with open(report) as f:
            check(f.read() == "", "a command that left nothing running has a report")
    finally:
        if sleeper is None and os.path.exists(pid_file):
            with open(pid_file) as f:
                sleeper = int(f.read())
        if sleeper is not None and running(sleeper):
            os.kill(sleeper, signal.SIGKILL)
            deadline = time.monotonic() + 5
            while running(sleeper) and time.monotonic() < deadline:
                time.sleep(0.05)
        shutil.rmtree(work, ignore_errors=True)


run_script(main)
