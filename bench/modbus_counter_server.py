#!/usr/bin/python3
"""A Modbus TCP device whose every register changes on every read: it answers
function 3 and 4 with each register set to the number of requests answered so
far (mod 65536), so a client polling it sees all its values change every cycle.
Other functions get exception 1. Pipelined requests are answered in order.

usage: modbus_counter_server.py   (prints the port it listens on, then serves until killed)
"""
import socket
import struct
import sys
import threading


def serve(conn):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    count = 0
    pending = b""
    while True:
        chunk = conn.recv(1 << 16)
        if not chunk:
            return
        pending += chunk
        out = []
        at = 0
        while len(pending) - at >= 8:
            tid, proto, length, unit, function = struct.unpack_from(">HHHBB", pending, at)
            if len(pending) - at < 6 + length:
                break
            if function in (3, 4) and length == 6:
                start, qty = struct.unpack_from(">HH", pending, at + 8)
                count = (count + 1) & 0xFFFF
                body = struct.pack(">BBB", unit, function, 2 * qty) + struct.pack(">H", count) * qty
            else:
                body = struct.pack(">BBB", unit, function | 0x80, 1)
            out.append(struct.pack(">HHH", tid, 0, len(body)) + body)
            at += 6 + length
        pending = pending[at:]
        if out:
            conn.sendall(b"".join(out))


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
