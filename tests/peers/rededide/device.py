#!/usr/bin/python3
"""A ReDedide device as a microcontroller sketch or a script would be one.

    device.py tcp            listens on a free loopback port, prints "port N"
    device.py serial PATH    speaks on the serial device PATH

It declares Count (INT, in), Lamp (BOOL, out) and Temp (REAL, in), answers LIST,
prints "got NAME=VALUE" for every value line it receives (setting Lamp), and on
stdin takes "count N", which sets Count and reports it. The end of stdin ends it.
"""
import os
import select
import socket
import sys
import termios
import tty

values = {"Count": ("IN", "INT", "5"), "Lamp": ("OUT", "BOOL", "0"), "Temp": ("IN", "REAL", "21.5")}


def main():
    if sys.argv[1] == "tcp":
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        print(f"port {listener.getsockname()[1]}", flush=True)
        conn, _ = listener.accept()
        fd = conn.fileno()
        send = conn.sendall
    else:
        fd = os.open(sys.argv[2], os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        termios.tcflush(fd, termios.TCIOFLUSH)
        print("open", flush=True)

        def send(data):
            os.write(fd, data)

    buffer = b""
    stdin = sys.stdin.fileno()
    while True:
        ready, _, _ = select.select([fd, stdin], [], [])
        if stdin in ready:
            line = os.read(stdin, 4096).decode()
            if not line:
                return
            for cmd in line.splitlines():
                parts = cmd.split()
                if len(parts) == 2 and parts[0] == "count":
                    values["Count"] = ("IN", "INT", parts[1])
                    send(f"IO::IN::Count={parts[1]}\r\n".encode())
        if fd in ready:
            data = os.read(fd, 4096)
            if not data:
                return
            buffer += data
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                line = line.rstrip(b"\r").decode()
                if line == "LIST":
                    reply = "".join(f"IO::{d}:{t}:{n}={v}\r\n" for n, (d, t, v) in values.items())
                    send((reply + "IO::END\r\n").encode())
                elif "=" in line:
                    name, value = line.split("=", 1)
                    print(f"got {name}={value}", flush=True)
                    if name in values:
                        d, t, _ = values[name]
                        values[name] = (d, t, value)


if __name__ == "__main__":
    main()
