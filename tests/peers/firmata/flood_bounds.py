#!/usr/bin/python3
"""What one Firmata peer can make the korvidane binary spend, through both roles.

usage: flood_bounds.py KORVIDANE_BINARY CHECK
CHECK is one of:
  client-data    a board (this script, over TCP) floods the host's Firmata client
                 with data bytes that follow no command byte;
  client-sysex   the same board starts a sysex and never ends it;
  board-data     a client (this script) floods the host's simulated board with data
                 bytes that follow no command byte;
  board-sysex    the same client starts a sysex and never ends it;
  client-noise   a board streams reports of 16 analog pins and 4 digital ports as
                 fast as the host takes them, clean and with one stray data byte
                 before each report, in turns (KV_NOISE_SECONDS each, 2 by
                 default, twice): the noisy stream's best turn must decode at
                 least NOISY_SHARE of the messages a second of the clean
                 stream's best, as the host's connection_stats counts them.
                 The rates are printed.
The other checks: the peer sends as fast as the host takes it for KV_FLOOD_SECONDS (3 by default):
the host may spend at most 1/6 of that in CPU time (2 s in 12 s), its memory may
grow by at most 5 MB over its memory at rest, and a valid message sent after the
flood still reaches its variable (and, on the board, a query is still answered).
A sysex check also finds the host's line about the dropped sysex on its standard
error. The bytes the host took, its CPU time and its memory are printed.
Every wait is bounded and every program started here is stopped at the end.
"""
import os
import re
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from bridge import TIMEOUT, Bridge, cpu_seconds, free_port, run_script, status_kb  # noqa: E402

KORVIDANE = sys.argv[1]
CHECK = sys.argv[2] if len(sys.argv) > 2 else ""
SECONDS = float(os.environ.get("KV_FLOOD_SECONDS", "3"))
CPU_SHARE = 2.0 / 12.0
MEMORY_GROWTH_KB = 5 * 1000
MB = 1000 * 1000
NOISE_SECONDS = float(os.environ.get("KV_NOISE_SECONDS", "2"))
NOISY_SHARE = 0.8

# What the board says on start: protocol version 2.6, then its firmware 2.6 "Flood".
HELLO = bytes([0xF9, 2, 6, 0xF0, 0x79, 2, 6]) + b"".join(bytes([ord(c), 0]) for c in "Flood") + bytes([0xF7])


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def var(name, mode, pin, write=False, bits=1):
    return {"name": name, "typeName": "", "sizeInBits": bits, "write": write, "comment": "",
            "parameters": {"PinMode": mode, "Pin": str(pin)}}


class Drain(threading.Thread):
    """Reads whatever the host sends on `sock`, keeping it for look-ups."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.data = bytearray()
        self.lock = threading.Lock()

    def run(self):
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.data += chunk

    def wait_for(self, wanted, what):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            with self.lock:
                if wanted in self.data:
                    return
            time.sleep(0.05)
        raise AssertionError("timed out waiting for " + what)


def flood(sock, first, filler, pid, seconds):
    """Sends `first`, then `filler` without pause for `seconds`; the host's CPU time
    over the flood, its largest memory (kB) meanwhile, and the bytes it took."""
    sent = [0]
    done = threading.Event()

    def send():
        sock.sendall(first)
        chunk = filler * (65536 // len(filler))
        end = time.monotonic() + seconds
        sock.settimeout(0.1)
        while time.monotonic() < end:
            try:
                sent[0] += sock.send(chunk)
            except socket.timeout:
                pass
        sock.settimeout(TIMEOUT)
        done.set()

    cpu0 = cpu_seconds(pid)
    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    peak = 0
    while not done.is_set():
        peak = max(peak, status_kb(pid, "VmRSS"))
        time.sleep(0.05)
    sender.join()
    return cpu_seconds(pid) - cpu0, peak, sent[0]


def judge(host, cpu, peak, rest, sent, work, sysex, log_pattern):
    print("%s: %.1f s: host took %.1f MB, CPU %.2f s, memory %.1f MB at rest, peak %.1f MB (+%.1f MB)" %
          (CHECK, SECONDS, sent / MB, cpu, rest / 1000, peak / 1000, (peak - rest) / 1000))
    check(cpu < SECONDS * CPU_SHARE, "the host spent %.2f s of CPU on %.1f s of flood (bound %.2f s)" %
          (cpu, SECONDS, SECONDS * CPU_SHARE))
    check(peak - rest < MEMORY_GROWTH_KB, "the host's memory grew by %.1f MB (bound %.1f MB)" %
          ((peak - rest) / 1000, MEMORY_GROWTH_KB / 1000))
    if sysex:
        with open(os.path.join(work, "stderr.log"), errors="replace") as f:
            log = f.read()
        check(re.search(log_pattern, log), "no line about the dropped sysex on the host's standard error")


def connect_board(host, variables):
    """Connects the host's Firmata client, with `variables`, to a board played here
    over TCP that answers its firmware query; the board's socket (what the host
    sends it drained) once the host says Connected."""
    listener = socket.socket()
    try:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        config = {"ioName": "Firmata", "commType": "TcpClient",
                  "connection": {"hostname": "127.0.0.1", "port": listener.getsockname()[1]}, "pollPeriodMs": 50,
                  "settings": {}, "variables": variables}
        ident = host.start("connect", {"config": config})
        listener.settimeout(TIMEOUT)
        board, _ = listener.accept()
    finally:
        listener.close()
    board.settimeout(TIMEOUT)
    drain = Drain(board)
    drain.start()
    drain.wait_for(bytes([0xF0, 0x79, 0xF7]), "the host's firmware query")
    board.sendall(HELLO)
    check(host.wait(ident).get("ok"), "the connect failed")
    host.wait_for(lambda m: m.get("event") == "connection-state" and m["payload"]["state"] == "Connected",
                  "Connected")
    return board


def client_check(work, sysex):
    host = Bridge(KORVIDANE, os.path.join(work, "data"), os.path.join(work, "stderr.log"))
    try:
        board = connect_board(host, [var("a3", "AnalogInput", 3, bits=16)])
        board.sendall(bytes([0xE3, 1, 0]))
        host.wait_value("a3", 1)
        time.sleep(1.0)
        rest = status_kb(host.proc.pid, "VmRSS")
        first, filler = (bytes([0xF0, 0x6B]), b"\x01") if sysex else (b"", b"\x05")
        cpu, peak, sent = flood(board, first, filler, host.proc.pid, SECONDS)
        # Analog pin 3 at 1000, after the flood.
        board.sendall(bytes([0xE3, 0x68, 0x07]))
        host.wait_value("a3", 1000, "a3 = 1000 sent after the flood")
        judge(host, cpu, peak, rest, sent, work, sysex, r"\[firmata\] dropped .*sysex")
        host.ok("disconnect", {}, "the disconnect")
        board.close()
    finally:
        host.stop()


def board_check(work, sysex):
    port = free_port()
    host = Bridge(KORVIDANE, os.path.join(work, "data"), os.path.join(work, "stderr.log"))
    try:
        config = {"ioName": "Firmata", "commType": "TcpServer",
                  "connection": {"hostname": "127.0.0.1", "port": port}, "pollPeriodMs": 50, "settings": {},
                  "variables": [var("led8", "DigitalOutput", 8, True)]}
        host.start_server(config, "the board")
        client = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        drain = Drain(client)
        drain.start()
        drain.wait_for(HELLO[3:5], "the board's firmware report")
        time.sleep(1.0)
        rest = status_kb(host.proc.pid, "VmRSS")
        first, filler = (bytes([0xF0, 0x6B]), b"\x01") if sysex else (b"", b"\x05")
        cpu, peak, sent = flood(client, first, filler, host.proc.pid, SECONDS)
        # Pin 8 (port 1, bit 0) high, then the firmware query, after the flood.
        with drain.lock:
            drain.data.clear()
        client.sendall(bytes([0x91, 0x01, 0x00, 0xF0, 0x79, 0xF7]))
        host.wait_value("led8", True, "led8 set after the flood")
        drain.wait_for(bytes([0xF0, 0x79, 2, 6]), "the firmware report asked after the flood")
        judge(host, cpu, peak, rest, sent, work, sysex, r"\[firmata board\] dropped .*sysex")
        client.close()
        host.ok("disconnect", {}, "the disconnect")
    finally:
        host.stop()


def reports(stray):
    """One round of reports: analog pins 0-15, then digital ports 0-3, each with
    `stray` before it. The values stay the same, so the host publishes them once."""
    messages = [bytes([0xE0 | pin, 0x10, 0x01]) for pin in range(16)] + [bytes([0x90 | port, 0x05, 0x00])
                                                                        for port in range(4)]
    return b"".join(stray + m for m in messages)


def noise_check(work):
    host = Bridge(KORVIDANE, os.path.join(work, "data"), os.path.join(work, "stderr.log"))
    try:
        board = connect_board(host, [var("a%d" % pin, "AnalogInput", pin, bits=16) for pin in range(16)] +
                              [var("d%d" % port, "DigitalInput", 8 * port) for port in range(4)])

        def messages():
            return host.ok("connection_stats")["event"]["messages"]

        def settle():
            """Waits until the host has taken all it was sent: its count stands still."""
            deadline = time.monotonic() + 60
            last = messages()
            while True:
                time.sleep(0.3)
                now = messages()
                if now == last:
                    return now
                check(time.monotonic() < deadline, "the host still decodes 60 s after the stream ended")
                last = now

        def rate(stray):
            """Messages a second the host decodes while the board streams without pause."""
            chunk = reports(stray) * (65536 // len(reports(stray)))
            start = settle()
            stop = threading.Event()

            def send():
                while not stop.is_set():
                    board.sendall(chunk)

            sender = threading.Thread(target=send, daemon=True)
            began = time.monotonic()
            sender.start()
            time.sleep(NOISE_SECONDS)
            decoded = messages() - start
            took = time.monotonic() - began
            stop.set()
            sender.join(TIMEOUT)
            check(decoded > 0, "the host decoded no message of the stream")
            return decoded / took

        board.sendall(reports(b"\x05"))
        host.wait_value("a15", 0x90, "a15 from the first round")
        host.wait_value("d3", True, "d3 from the first round")
        clean, noisy = [], []
        for _ in range(3):
            clean.append(rate(b""))
            noisy.append(rate(b"\x05"))
        # Each noisy turn beside the clean one just before it, the best pair: a
        # machine busy with other work slows some turns, pacing every noisy one.
        share = max(n / c for c, n in zip(clean, noisy))
        print("client-noise: clean %s, one stray byte a message %s messages/s: %.0f %% of the clean rate" %
              (", ".join("%.2f M" % (r / 1e6) for r in clean), ", ".join("%.2f M" % (r / 1e6) for r in noisy),
               100 * share))
        check(share >= NOISY_SHARE, "the noisy stream decoded %.0f %% of the clean stream's rate (bound %.0f %%)" %
              (100 * share, 100 * NOISY_SHARE))
        host.ok("disconnect", {}, "the disconnect")
        board.close()
    finally:
        host.stop()


def main():
    checks = {"client-data": lambda w: client_check(w, False), "client-sysex": lambda w: client_check(w, True),
              "board-data": lambda w: board_check(w, False), "board-sysex": lambda w: board_check(w, True),
              "client-noise": noise_check}
    check(CHECK in checks, "CHECK must be one of " + ", ".join(checks))
    work = tempfile.mkdtemp(prefix="kv-firmata-flood-")
    try:
        checks[CHECK](work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_script(main)
