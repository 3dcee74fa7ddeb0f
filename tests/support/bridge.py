"""Drives the korvidane binary over its command bridge (one JSON object a line on
standard input and output) from a test script, with every wait bounded.

    import sys; sys.path.insert(0, "<source>/tests/support")
    from bridge import Bridge, Lines, free_port

Peers and tools a script starts for a while go through spawn() and end through
stop_process(): each runs in a process group of its own, and ends with all it
started (a shell's pipeline, a server's workers), however the script ends.
"""
import atexit
import itertools
import json
import os
import random
import select
import signal
import socket
import subprocess
import sys
import time

TIMEOUT = 20.0


_held_ports = []


def free_port():
    """A TCP port on 127.0.0.1 that stays free for a server this script starts
    later: a socket bound to it with SO_REUSEADDR (never listening) is held until
    the script ends. The system then gives the port to no other bind or outgoing
    connection, while a listener that sets SO_REUSEADDR (the korvidane binary,
    node, asyncio, libmodbus, socat's reuseaddr, mosquitto, sshd) may bind it. A
    peer that can listen on port 0 and name its port is better still."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    _held_ports.append(s)
    return s.getsockname()[1]


def free_loopback_address(port):
    """An address of 127.0.0.0/8 on which `port` is free, held as free_port()
    holds its port: for a peer that knows one fixed port only (EtherNet/IP's
    44818), so that tests running at the same time meet on different addresses."""
    pick = random.Random()
    for _ in range(100):
        address = "127.%d.%d.%d" % (pick.randint(1, 254), pick.randint(0, 255), pick.randint(1, 254))
        probe = socket.socket()
        try:
            probe.bind((address, port))  # without SO_REUSEADDR: fails if anything holds it
        except OSError:
            continue
        finally:
            probe.close()
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, port))
        _held_ports.append(s)
        return address
    raise AssertionError("no loopback address with port %d free" % port)


def wait_port(port):
    """Waits (bounded) until something accepts TCP connections on 127.0.0.1:port."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("nothing listens on %d" % port)


def listening_port(out, what):
    """The port a peer started on port 0 names on its first line, "LISTENING
    <port>"; `out` is a Lines over its output."""
    line = out.next(time.monotonic() + TIMEOUT)
    if not line or not line.startswith("LISTENING "):
        raise AssertionError("%s did not start: %r" % (what, line))
    return int(line.split()[1])


class Lines:
    """Line reader over a pipe with a deadline."""

    def __init__(self, pipe):
        self.pipe = pipe
        self.buffer = b""

    def next_bytes(self, deadline):
        """The next line without its newline, or None when the deadline passed or the pipe ended."""
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.pipe], [], [], left)
            if ready:
                chunk = os.read(self.pipe.fileno(), 65536)
                if not chunk:
                    return None
                self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line

    def next(self, deadline):
        line = self.next_bytes(deadline)
        return None if line is None else line.decode()


class Bridge:
    """The binary started with KORVIDANE_DATA_DIR=data_dir (and `env` on top), its
    standard error appended to `stderr_path`. Answers, events and dialogs are kept
    apart as they arrive. Set KV_BRIDGE_TRACE=1 to print every line read."""

    def __init__(self, binary, data_dir, stderr_path, env=None, timeout=TIMEOUT):
        full_env = dict(os.environ, KORVIDANE_DATA_DIR=data_dir)
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)  # None removes a variable
            else:
                full_env[key] = value
        self.timeout = timeout
        self.stderr = open(stderr_path, "ab")
        self.proc = spawn([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, env=full_env)
        self.out = Lines(self.proc.stdout)
        self.next_id = 1
        self.events = []
        self.dialogs = []
        self.answers = {}
        self.passed = []
        self.values = {}  # the latest good value of each variable the host showed

    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send_line(self, obj):
        self.send_raw((json.dumps(obj) + "\n").encode())

    def read_line(self):
        """Reads one message and files it; fails when none comes in time."""
        line = self.out.next_bytes(time.monotonic() + self.timeout)
        if line is None:
            if self.proc.poll() is not None:
                raise AssertionError("the host closed its output")
            raise AssertionError("no line from the host within %.0f s" % self.timeout)
        if os.environ.get("KV_BRIDGE_TRACE"):
            print(line[:300].decode(errors="replace"))
        msg = json.loads(line)
        if "event" in msg:
            self.events.append(msg)
            if msg["event"] == "values":
                for update in msg["payload"]:
                    if update.get("ok"):
                        self.values[update["name"]] = update["value"]
        elif "dialog" in msg:
            self.dialogs.append(msg)
        else:
            self.answers[msg["id"]] = msg
        return msg

    def start(self, cmd, args=None):
        """Sends a command and returns its id without waiting."""
        i = self.next_id
        self.next_id += 1
        line = {"id": i, "cmd": cmd}
        if args is not None:
            line["args"] = args
        self.send_line(line)
        return i

    def wait(self, i):
        """The answer to command `i`. What comes before it stays for the next wait_for."""
        while i not in self.answers:
            msg = self.read_line()
            if msg is not self.answers.get(i):
                self.passed.append(msg)
        return self.answers.pop(i)

    def call(self, cmd, args=None):
        return self.wait(self.start(cmd, args))

    def call_cancelling_dialogs(self, cmd, args=None):
        """The answer to a command; every open or save dialog it asks is cancelled."""
        i = self.start(cmd, args)
        while i not in self.answers:
            msg = self.read_line()
            if "dialog" in msg:
                self.dialogs.remove(msg)
                self.send_line({"dialog": msg["dialog"], "paths": None})
            elif msg is not self.answers.get(i):
                self.passed.append(msg)
        return self.answers.pop(i)

    def ok(self, cmd, args=None, what=None):
        """The result of a command that must succeed; a JSON text result is decoded."""
        msg = self.call(cmd, args)
        if not msg.get("ok"):
            raise AssertionError("%s failed: %s" % (what or cmd, msg.get("error")))
        result = msg.get("result")
        if isinstance(result, str) and result[:1] in ("{", "["):
            result = json.loads(result)
        return result

    def wait_value(self, name, value, what=None):
        """Returns once the host shows `name` = `value` (now or in a values event to come)."""
        if self.values.get(name) != value:
            self.wait_for(lambda _: self.values.get(name) == value, what or "%s = %r" % (name, value))

    def wait_for(self, pred, what):
        """The next message for which pred(message) holds. Events and answers may
        come in either order (a status can change before the command that caused it
        has its answer): messages one wait passed over are still there for the next."""
        for i, msg in enumerate(self.passed):
            if pred(msg):
                del self.passed[: i + 1]
                return msg
        self.passed.clear()
        deadline = time.monotonic() + self.timeout
        while True:
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for " + what)
            try:
                msg = self.read_line()
            except AssertionError as e:
                raise AssertionError("%s, waiting for %s" % (e, what)) from None
            if pred(msg):
                return msg
            self.passed.append(msg)

    def start_server(self, config, what):
        """Connects a server-mode session and returns once it listens; a connect
        that fails first is raised with its error."""
        ident = self.start("connect", {"config": config})
        msg = self.wait_for(lambda m: (m.get("id") == ident and not m.get("ok")) or
                            (m.get("event") == "connection-state" and "Listening" in m["payload"]["detail"]),
                            what + " listening")
        if msg.get("id") == ident:
            raise AssertionError("the connect of %s failed: %s" % (what, msg.get("error")))

    def wait_stats(self, pred, what, cmd="connection_stats"):
        """connection_stats (or `cmd`'s answer: server_stats) once pred(stats)
        holds. A cycle's statistics are published after its values event, so a
        figure of a cycle is waited for rather than read when the event comes."""
        deadline = time.monotonic() + self.timeout
        while True:
            stats = self.ok(cmd)
            if pred(stats):
                return stats
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %s: %s" % (what, stats))
            time.sleep(0.02)

    def wait_dialog(self):
        while not self.dialogs:
            msg = self.read_line()
            if "dialog" not in msg:
                self.passed.append(msg)
        return self.dialogs.pop(0)

    def stop(self):
        """Ends the input and waits for the binary; kills it when it does not end."""
        stop_process(self.proc)


_spawned = []
_marks = itertools.count(1)


def spawn(argv, **popen_args):
    """subprocess.Popen(argv, **popen_args) in a session, and so a process group,
    of its own; ended with its group by stop_process(), or when the script ends.
    Its environment carries a mark of its own (KV_SPAWNED), by which what it left
    in its group is still known once its process id may belong to another."""
    proc_mark = "%d.%d" % (os.getpid(), next(_marks))
    env = dict(popen_args.pop("env", None) or os.environ, KV_SPAWNED=proc_mark)
    proc = subprocess.Popen(argv, start_new_session=True, env=env, **popen_args)
    proc.kv_mark = proc_mark.encode()
    _spawned.append(proc)
    return proc


def _ended(proc, limit):
    """Whether the process has ended within `limit` seconds. It is not reaped: a
    zombie's process id, which is also its group's, goes to no other process, so
    that signalling the group reaches nothing but what it started."""
    deadline = time.monotonic() + limit
    while True:
        if proc.returncode is not None:
            return True
        try:
            if os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
                return True
        except ChildProcessError:
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)


def status_kb(pid, field):
    """A field of /proc/PID/status in kB: VmRSS, VmHWM (the peak), …"""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in /proc/%d/status" % (field, pid))


def cpu_seconds(pid):
    """User and system CPU time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def group_members(pgid, mark=None):
    """The running processes of process group `pgid` (zombies do not count); with
    `mark`, only those whose environment holds KV_SPAWNED=mark."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            if len(fields) < 3 or int(fields[2]) != pgid or fields[0] in (b"Z", b"X"):
                continue
            if mark is not None:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if b"KV_SPAWNED=" + mark not in f.read().split(b"\0"):
                        continue
        except (OSError, IndexError, ValueError):
            continue
        members.append(int(entry))
    return members


def _running(proc):
    """What still runs of a spawned process' group, the process itself included."""
    # Once reaped, its id may have gone to a stranger: only marked processes count.
    return group_members(proc.pid, None if proc.returncode is None else proc.kv_mark)


def _signal_group(proc, sig):
    if proc.returncode is None:
        targets = [-proc.pid]  # the whole group, its id held by the unreaped process
    else:
        targets = _running(proc)
    for target in targets:
        try:
            os.kill(target, sig)
        except (ProcessLookupError, PermissionError):
            pass


def stop_process(proc, grace=5.0):
    """Ends a process with all that it started: when its input is a pipe, closes
    it and gives the process `grace` seconds to end by itself; then SIGTERM to
    whatever still runs, and SIGKILL `grace` seconds later. A process from spawn()
    is ended with its whole group. None is allowed and does nothing."""
    if proc is None:
        return
    if proc.stdin:
        try:
            proc.stdin.close()
        except OSError:
            pass  # the pipe is closed all the same
        _ended(proc, grace)
    own_group = proc in _spawned
    if own_group:
        _signal_group(proc, signal.SIGTERM)
    elif proc.poll() is None:
        proc.terminate()
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline and not (_ended(proc, 0) and not (own_group and _running(proc))):
        time.sleep(0.02)
    if own_group:
        _signal_group(proc, signal.SIGKILL)
        _spawned.remove(proc)
    elif proc.poll() is None:
        proc.kill()
    proc.wait()


@atexit.register
def _stop_spawned():
    for proc in list(_spawned):
        stop_process(proc, grace=2.0)


def run_script(main):
    """Runs main(); a failed check prints "FAILED: <what>" and exits with 1."""
    try:
        main()
    except AssertionError as e:
        print("FAILED:", e)
        sys.exit(1)
