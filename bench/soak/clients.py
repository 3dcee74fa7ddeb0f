#!/usr/bin/python3
"""Well-behaved clients of the soak, for the servers without a third-party client
here: ABx (CSP with PCCC reads built byte by byte), ReDedide (LIST and its answer,
pushed values in between) and Barcode (codes the host's writes make the scanner
send, each carrying its sequence number and the time it was written).

usage: clients.py MODE PORT CLIENTS RATE SECONDS
Reports through soakstats: "ready", then one line a second.
"""
import socket
import struct
import sys
import threading
import time

from soakstats import Pacer, Reporter, ready

MODE, PORT, CLIENTS, RATE, SECONDS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(
    sys.argv[5])
TIMEOUT = 5.0
END = time.monotonic() + SECONDS
stats = Reporter()
connected = threading.Semaphore(0)


class Link:
    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=TIMEOUT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""

    def recv(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the server closed the link")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def line(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the server closed the link")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.rstrip(b"\r").decode("latin-1")

    def close(self):
        self.sock.close()


def abx_open():
    link = Link()
    # CSP connect: mode 1, function 1, context 00 04 00 05.
    link.sock.sendall(bytes([1, 1, 0, 0]) + bytes(8) + bytes([0, 4, 0, 5]) + bytes(12))
    head = link.recv(28)
    link.recv(struct.unpack(">H", head[2:4])[0])
    if head[0:2] != b"\x02\x01":
        raise ConnectionError("CSP connect answered %s" % head.hex())
    link.handle = struct.unpack(">I", head[4:8])[0]
    link.tns = 0
    return link


def abx_request(link):
    link.tns = (link.tns + 1) & 0xFFFF
    # Protected typed logical read (A2) of 20 bytes: N7:0 to N7:9.
    cmd = bytes([0x0F, 0x00]) + struct.pack("<H", link.tns) + bytes([0xA2, 20, 0x07, 0x89, 0x00, 0x00])
    payload = bytes([0, 5, 0, 0]) + cmd
    link.sock.sendall(bytes([1, 7]) + struct.pack(">HII", len(payload), link.handle, 0) + bytes([0xEE, 0xDD]) +
                      struct.pack(">H", link.tns) + bytes(12) + payload)
    head = link.recv(28)
    reply = link.recv(struct.unpack(">H", head[2:4])[0])[4:]
    if len(reply) != 24 or reply[0] != 0x4F or reply[1] != 0 or struct.unpack("<H", reply[2:4])[0] != link.tns:
        raise ValueError("PCCC reply %s" % reply.hex())


def rededide_request(link):
    link.sock.sendall(b"LIST\n")
    declared = 0
    while True:
        line = link.line()
        if line == "IO::END":
            break
        if line.startswith(("IO::IN::", "IO::OUT::")):
            continue  # a value pushed meanwhile
        if line.startswith(("IO::IN:", "IO::OUT:")):
            declared += 1
        else:
            raise ValueError("unexpected line %r" % line)
    if declared != 2:
        raise ValueError("LIST declared %d values, not 2" % declared)


def request_loop(open_link, request):
    link = None
    pacer = Pacer(RATE)
    try:
        link = open_link()
    except Exception as e:  # noqa: BLE001 - every failure is a finding
        stats.error("connect: %s" % e)
    connected.release()
    while time.monotonic() < END:
        if link is None:
            time.sleep(0.2)
            try:
                link = open_link()
            except Exception as e:  # noqa: BLE001
                stats.error("reconnect: %s" % e)
                continue
        t0 = time.monotonic()
        try:
            request(link)
        except Exception as e:  # noqa: BLE001
            stats.error(e)
            link.close()
            link = None
            continue
        stats.ok(time.monotonic() - t0)
        pacer.wait()
    if link:
        link.close()


def barcode_loop():
    """Codes are "S<seq>-<ns>"; the latency runs from the host's write to the arrival here."""
    link = None
    try:
        link = Link()
    except Exception as e:  # noqa: BLE001
        stats.error("connect: %s" % e)
    connected.release()
    last = None
    while time.monotonic() < END:
        if link is None:
            time.sleep(0.2)
            try:
                link, last = Link(), None
            except Exception as e:  # noqa: BLE001
                stats.error("reconnect: %s" % e)
            continue
        try:
            line = link.line()
        except socket.timeout:
            if time.monotonic() < END - 1:
                stats.error("no code for %.0f s" % TIMEOUT)
            continue
        except Exception as e:  # noqa: BLE001
            stats.error(e)
            link.close()
            link = None
            continue
        try:
            seq, ns = line[1:].split("-")
            seq, ns = int(seq), int(ns)
        except ValueError:
            stats.error("unexpected code %r" % line)
            continue
        # The host's writes to one variable replace each other until its session's next cycle, so
        # codes may be skipped; one that comes again or out of order is a fault.
        if last is not None and seq <= last:
            stats.error("code %d after code %d" % (seq, last))
        last = seq
        stats.ok((time.monotonic_ns() - ns) / 1e9)
    if link:
        link.close()


def main():
    if MODE == "abx":
        target = lambda: request_loop(abx_open, abx_request)  # noqa: E731
    elif MODE == "rededide":
        target = lambda: request_loop(Link, rededide_request)  # noqa: E731
    elif MODE == "barcode":
        target = barcode_loop
    else:
        sys.exit("unknown mode " + MODE)
    threads = [threading.Thread(target=target, daemon=True) for _ in range(CLIENTS)]
    for t in threads:
        t.start()
    for _ in threads:
        connected.acquire()
    ready()
    stats.run(max(0.0, END - time.monotonic()))
    for t in threads:
        t.join(timeout=TIMEOUT + 1)


if __name__ == "__main__":
    main()
