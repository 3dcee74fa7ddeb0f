#!/usr/bin/python3
"""The soak's ill-behaved clients of one server: two that send garbage (random
bytes, frames cut short, frames that claim or grow past any sane size) and
reconnect whenever they are dropped, and two that connect and stall: one sends
requests and never reads an answer (or subscribes and never reads what is
pushed), the other sends half a frame and waits. A staller the server drops
connects again.

usage: abuse.py MODE PORT SECONDS
At the end prints one JSON line: connections, drops and what was sent.
"""
import json
import os
import random
import select
import socket
import struct
import sys
import threading
import time

MODE, PORT, SECONDS = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
END = time.monotonic() + SECONDS
counts = {"garbage_connections": 0, "garbage_dropped": 0, "garbage_bytes": 0, "stall_connections": 0,
          "stall_dropped": 0, "connect_failures": 0}
lock = threading.Lock()


def count(key, n=1):
    with lock:
        counts[key] += n


def mbap(pdu, length=None):
    return struct.pack(">HHHB", 1, 0, len(pdu) + 1 if length is None else length, 1) + pdu


def tpkt(body, length=None):
    return struct.pack(">BBH", 3, 0, len(body) + 4 if length is None else length) + body


def enip(command, data=b"", length=None, session=0):
    return struct.pack("<HHII8sI", command, len(data) if length is None else length, session, 0, b"", 0) + data


def csp(payload, length=None):
    return bytes([1, 7]) + struct.pack(">HII", len(payload) if length is None else length, 0, 0) + \
        bytes([0xEE, 0xDD, 0, 1]) + bytes(12) + payload


def mqtt_length(n):
    out = b""
    while True:
        n, digit = n >> 7, n & 0x7F
        out += bytes([digit | (0x80 if n else 0)])
        if not n:
            return out


def mqtt_packet(kind, body, length=None):
    return bytes([kind]) + mqtt_length(len(body) if length is None else length) + body


def mqtt_str(s):
    return struct.pack(">H", len(s)) + s


def http_post(body, length=None):
    return (b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Accept: application/json, text/event-stream\r\nContent-Length: %d\r\n\r\n" %
            (len(body) if length is None else length)) + body


S7_OPENING = (tpkt(bytes.fromhex("11e00000000100c0010ac1020100c2020101")) +
              tpkt(bytes.fromhex("02f080" "32010000000000080000" "f0000001000101e0")))
S7_READ = tpkt(bytes.fromhex("02f080" "320100000001000e0000" "0401120a10020014000184000000"))
PCCC_READ = bytes([0, 5, 0, 0, 0x0F, 0x00, 1, 0, 0xA2, 20, 0x07, 0x89, 0x00, 0x00])

# Per server: the opening a client sends first, one valid request, a frame's
# header that promises `n` bytes, and the body bytes that follow.
PROTOCOLS = {
    "modbus": dict(opening=b"", request=mbap(bytes.fromhex("030000000a")),
                   header=lambda n: mbap(b"", min(n, 0xFFFF))),
    "s7": dict(opening=S7_OPENING, request=S7_READ, header=lambda n: tpkt(bytes.fromhex("02f080"), min(n, 0xFFFF))),
    "clx": dict(opening=enip(0x65, bytes([1, 0, 0, 0])), request=enip(0x63),
                header=lambda n: enip(0x6F, b"", min(n, 0xFFFF))),
    "abx": dict(opening=bytes([1, 1, 0, 0]) + bytes(8) + bytes([0, 4, 0, 5]) + bytes(12), request=csp(PCCC_READ),
                header=lambda n: csp(b"", min(n, 0xFFFF))),
    "mqtt": dict(opening=mqtt_packet(0x10, mqtt_str(b"MQTT") + bytes([4, 2, 0, 60]) + mqtt_str(b"abuse")) +
                 mqtt_packet(0x82, struct.pack(">H", 1) + mqtt_str(b"soak/#") + b"\x00"),
                 request=mqtt_packet(0xC0, b""),
                 header=lambda n: mqtt_packet(0x30, b"", min(n, 268435455)) + mqtt_str(b"soak/garbage")),
    "firmata": dict(opening=b"", request=bytes([0xF0, 0x79, 0xF7]), header=lambda n: bytes([0xF0, 0x71])),
    "rededide": dict(opening=b"", request=b"LIST\n", header=lambda n: b"Count="),
    "barcode": dict(opening=b"", request=b"4001\r\n", header=lambda n: b"40"),
    "mcp": dict(opening=b"", request=http_post(b'{"jsonrpc":"2.0","id":1,"method":"ping"}'),
                header=lambda n: http_post(b"", n)),
}
P = PROTOCOLS[MODE]
SEVEN_BIT = MODE == "firmata"  # inside a sysex every byte keeps its high bit clear


def body(rng, n):
    data = rng.randbytes(n)
    if SEVEN_BIT:
        data = bytes(b & 0x7F for b in data)
    elif MODE in ("rededide", "barcode"):
        data = data.replace(b"\n", b"x").replace(b"\r", b"x")
    return data


def connect():
    try:
        s = socket.create_connection(("127.0.0.1", PORT), timeout=2)
    except OSError:
        count("connect_failures")
        time.sleep(0.5)
        return None
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def closed(s):
    """Whether the server ended the link; reads nothing that is waiting."""
    try:
        ready, _, _ = select.select([s], [], [], 0)
        if not ready:
            return False
        return s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except (BlockingIOError, InterruptedError):
        return False
    except OSError:
        return True


def send_until_dropped(s, chunks, deadline):
    """Sends the chunks while the server takes them; True when it dropped the link."""
    for chunk in chunks:
        if time.monotonic() > deadline:
            return False
        try:
            s.sendall(chunk)
            count("garbage_bytes", len(chunk))
        except socket.timeout:
            return False
        except OSError:
            return True
    # Whatever the server answers is read and thrown away, until it drops us or goes quiet.
    end = min(deadline, time.monotonic() + 0.5)
    while time.monotonic() < end:
        ready, _, _ = select.select([s], [], [], max(0.0, end - time.monotonic()))
        if ready:
            try:
                if not s.recv(65536):
                    return True
            except OSError:
                return True
    return False


def garbage(seed):
    rng = random.Random(seed)
    kinds = ["random", "truncated", "oversized"]
    i = 0
    while time.monotonic() < END:
        kind = kinds[i % len(kinds)]
        i += 1
        s = connect()
        if s is None:
            continue
        count("garbage_connections")
        chunks = []
        if rng.random() < 0.5:
            chunks.append(P["opening"])  # past the opening, the frame parser itself sees the garbage
        if kind == "random":
            chunks += [rng.randbytes(rng.randint(1, 4096)) for _ in range(rng.randint(1, 8))]
        elif kind == "truncated":
            want = rng.randint(16, 4000)
            chunks.append(P["header"](want) + body(rng, rng.randint(0, want // 2)))
        else:
            chunks.append(P["header"](rng.choice([0xFFFF, 1 << 20, 1 << 30, 268435455])))
            chunks += [body(rng, 65536) for _ in range(rng.randint(1, 32))]
        if send_until_dropped(s, [c for c in chunks if c], END):
            count("garbage_dropped")
        s.close()
        time.sleep(0.02)


def stall(never_read):
    while time.monotonic() < END:
        s = connect()
        if s is None:
            continue
        count("stall_connections")
        try:
            if P["opening"]:
                s.sendall(P["opening"])
            if never_read:
                s.setblocking(False)
                sent = 0
                while sent < (16 << 20) and time.monotonic() < END:
                    try:
                        sent += s.send(P["request"])
                    except BlockingIOError:
                        break
            else:
                s.sendall(P["request"][: max(1, len(P["request"]) // 2)])
        except OSError:
            count("stall_dropped")
            s.close()
            time.sleep(1)
            continue
        while time.monotonic() < END and not closed(s):
            time.sleep(0.5)
        if time.monotonic() < END:
            count("stall_dropped")
            time.sleep(1)
        s.close()


def main():
    seed = int.from_bytes(os.urandom(4), "little")
    threads = [threading.Thread(target=garbage, args=(seed + i,), daemon=True) for i in range(2)]
    threads += [threading.Thread(target=stall, args=(never_read,), daemon=True) for never_read in (True, False)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=max(0.0, END - time.monotonic()) + 5)
    print(json.dumps(dict(counts, seed=seed)))


if __name__ == "__main__":
    main()
