#!/usr/bin/python3
"""A request/reply peer that answers only whole requests, as a controller does.

Listens on 127.0.0.1 (port 0: the system picks one), prints the port on the first line
of its output, then for every connection reads requests of exactly FRAME bytes and sends
each one back as its reply. Stops after LIFETIME seconds at the latest.
"""
import os
import socket
import sys
import threading

FRAME = int(sys.argv[1]) if len(sys.argv) > 1 else 12
LIFETIME = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0


def serve(conn):
    with conn:
        while True:
            data = b""
            while len(data) < FRAME:
                chunk = conn.recv(FRAME - len(data))
                if not chunk:
                    return
                data += chunk
            conn.sendall(data)


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    stopper = threading.Timer(LIFETIME, lambda: os._exit(0))
    stopper.daemon = True
    stopper.start()
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
