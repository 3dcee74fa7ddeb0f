"""Drives the korvidane binary over its bridge for the benches that measure it as
users meet it: the binary and its peer pinned to the same cores, every wait
bounded, the binary's CPU read from /proc and its system calls counted with
strace and, where perf may read the kernel's system call tracepoints, counted
without stopping the process (PerfSyscalls).

    sys.path.insert(0, os.path.dirname(__file__)); import bridge_host as bh
    host = bh.Host(binary, work_dir, cores="2,3")
    host.call("connect", {"config": ...}); host.wait_state("Connected")
    events = host.pump(5)            # counts of events by name, values left unparsed
    host.cpu_seconds(); host.close()

Large "values" events are counted, not decoded: a 100,000-variable session
writes megabytes a cycle and the bench must not take the cores it measures.
"""
import json
import os
import select
import signal
import socket
import statistics
import subprocess
import tempfile
import time

TIMEOUT = 30.0
VALUES_PREFIX = b'{"event":"values"'


def pinned(cmd, cores):
    """The command run on `cores` ("2,3"), or as it is when cores is None."""
    return (["taskset", "-c", cores] if cores else []) + list(cmd)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def listening(port):
    """True when something listens on 127.0.0.1:port (read from /proc, no connection made:
    libmodbus' one-client servers end with their first client)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.readlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == "0A":
                return True
    return False


def wait_port(port, proc=None):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        if listening(port):
            return
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("the peer ended before it listened on %d" % port)
        time.sleep(0.02)
    raise RuntimeError("nothing listens on %d" % port)


def stop(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def cpu_seconds(pid):
    """CPU time of every thread of `pid` so far (run time from schedstat)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def spread(samples):
    """min / median / max of the samples, as a short text."""
    s = sorted(samples)
    return "%s / %s / %s" % tuple(_num(x) for x in (s[0], statistics.median(s), s[-1]))


def _num(x):
    return "%.3g" % x if abs(x) < 100 else "%.0f" % x


class Strace:
    """Counts the system calls of every thread of a running process from start() to
    finish(): {name: calls}."""

    def __init__(self, pid):
        self.out = tempfile.NamedTemporaryFile(prefix="kv-strace-", suffix=".txt", delete=False).name
        self.proc = subprocess.Popen(["strace", "-f", "-c", "-o", self.out, "-p", str(pid)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # strace reports each attached thread on its standard error; a short wait lets it
        # attach before the window counts
        time.sleep(0.3)

    def finish(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=10)
        counts = {}
        with open(self.out) as f:
            for row in f:
                fields = row.split()
                # % time, seconds, usecs/call, calls, [errors], syscall
                if len(fields) >= 5 and fields[0][0].isdigit() and not row.startswith("100"):
                    name = fields[-1]
                    if name != "total":
                        counts[name] = int(fields[3])
        os.unlink(self.out)
        return counts


class PerfSyscalls:
    """Counts the system calls of every thread of a running process from start() to
    finish() in the kernel (perf stat on the system call tracepoints): unlike strace,
    which stops a thread at every call, it leaves the timing between the process and
    its peer as it is, and so how many replies one read finds. finish() gives
    {"total": calls, name: calls} for the calls in NAMES; None where perf cannot
    count them here."""

    NAMES = ("recvfrom", "sendto", "epoll_wait", "epoll_ctl", "timerfd_settime", "setsockopt", "futex",
             "read", "write")

    @staticmethod
    def available():
        try:
            return subprocess.run(["perf", "stat", "-e", "raw_syscalls:sys_enter", "true"],
                                  capture_output=True).returncode == 0
        except OSError:
            return False

    def __init__(self, pid):
        self.out = tempfile.NamedTemporaryFile(prefix="kv-perf-", suffix=".txt", delete=False).name
        events = ",".join(["raw_syscalls:sys_enter"] + ["syscalls:sys_enter_" + n for n in self.NAMES])
        self.proc = subprocess.Popen(["perf", "stat", "-x,", "-o", self.out, "-e", events, "-p", str(pid)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)

    def finish(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=10)
        counts = {}
        with open(self.out) as f:
            for row in f:
                fields = row.strip().split(",")
                if len(fields) > 2 and fields[0].isdigit():
                    event = fields[2]
                    name = "total" if event == "raw_syscalls:sys_enter" else event.split("sys_enter_")[-1]
                    counts[name] = int(fields[0])
        os.unlink(self.out)
        return counts if "total" in counts else None


class Host:
    """The korvidane binary with its bridge on pipes, pinned to `cores`."""

    def __init__(self, binary, work, cores=None, env=None):
        os.makedirs(work, exist_ok=True)
        full_env = dict(os.environ, KORVIDANE_DATA_DIR=os.path.join(work, "data"))
        full_env.update(env or {})
        self.proc = subprocess.Popen(pinned([binary], cores), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(work, "stderr.log"), "ab"), env=full_env)
        self.pid = self.proc.pid
        self.buffer = bytearray()
        self.next_id = 1
        self.seen = []

    def _raw_line(self, deadline):
        """The next line's bytes, or None at the deadline or the end of the output."""
        while True:
            at = self.buffer.find(b"\n")
            if at >= 0:
                line = bytes(self.buffer[:at])
                del self.buffer[: at + 1]
                return line
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 1 << 22)
                if not chunk:
                    return None
                self.buffer += chunk

    def line(self, deadline):
        """The next message; a values event comes as {"event": "values"} without its payload."""
        raw = self._raw_line(deadline)
        if raw is None:
            return None
        if raw.startswith(VALUES_PREFIX):
            return {"event": "values"}
        return json.loads(raw)

    def call(self, cmd, args=None):
        ident = self.next_id
        self.next_id += 1
        self.proc.stdin.write((json.dumps({"id": ident, "cmd": cmd, "args": args or {}}) + "\n").encode())
        self.proc.stdin.flush()
        msg = self.wait(lambda m: m.get("id") == ident, cmd)
        if not msg.get("ok"):
            raise RuntimeError("%s failed: %s" % (cmd, msg.get("error")))
        result = msg.get("result")
        return json.loads(result) if isinstance(result, str) and result[:1] in "{[" else result

    def wait(self, pred, what, timeout=TIMEOUT):
        """The first message, passed over before or still to come, that satisfies `pred`."""
        for i, msg in enumerate(self.seen):
            if pred(msg):
                del self.seen[: i + 1]
                return msg
        self.seen.clear()
        deadline = time.monotonic() + timeout
        while True:
            msg = self.line(deadline)
            if msg is None:
                raise RuntimeError("timed out waiting for " + what)
            if pred(msg):
                return msg
            if "event" in msg:
                self.seen.append(msg)
                del self.seen[:-1000]

    def wait_state(self, word):
        return self.wait(lambda m: m.get("event") == "connection-state" and word in m["payload"]["detail"],
                         "a connection state with " + word)

    def pump(self, seconds):
        """Reads (and drops) everything for `seconds`; the count of events by name."""
        counts = {}
        deadline = time.monotonic() + seconds
        while True:
            msg = self.line(deadline)
            if msg is None:
                break
            name = msg.get("event")
            if name:
                counts[name] = counts.get(name, 0) + 1
        self.seen.clear()
        return counts

    def cpu_seconds(self):
        return cpu_seconds(self.pid)

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            stop(self.proc)
