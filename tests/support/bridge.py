"""Drives the korvidane binary over its command bridge (one JSON object a line on
standard input and output) from a test script, with every wait bounded.

    import sys; sys.path.insert(0, "<source>/tests/support")
    from bridge import Bridge, Lines, free_port
"""
import json
import os
import random
import select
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
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, env=full_env)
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

    def wait_dialog(self):
        while not self.dialogs:
            msg = self.read_line()
            if "dialog" not in msg:
                self.passed.append(msg)
        return self.dialogs.pop(0)

    def stop(self):
        """Ends the input and waits for the binary; kills it when it does not end."""
        stop_process(self.proc)


def stop_process(proc):
    """Closes the process' input (if it has a pipe), waits 5 s for it to end, then
    terminates it and at last kills it. None is allowed and does nothing."""
    if proc is None:
        return
    try:
        if proc.stdin:
            proc.stdin.close()
    except OSError:
        pass
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def run_script(main):
    """Runs main(); a failed check prints "FAILED: <what>" and exits with 1."""
    try:
        main()
    except AssertionError as e:
        print("FAILED:", e)
        sys.exit(1)
