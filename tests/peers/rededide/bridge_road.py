#!/usr/bin/python3
"""The road of ReDedide connections through the real korvidane binary.

Client mode: korvidane discovers the values of a device script over TCP, shows a
change the device reports and writes an output. Server mode: korvidane plays the
device; a plain socat client lists its values, writes one that the host shows, and
reads the value the host sets.

usage: bridge_road.py KORVIDANE_BINARY
Exits 0 when every step passed; prints the failing step otherwise. Every wait is
bounded and every program started here is stopped at the end.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from bridge import TIMEOUT, Bridge, Lines, free_port, run_script, spawn, stop_process  # noqa: E402
import peers  # noqa: E402

KORVIDANE = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))


def expect_line(lines, pattern, what):
    deadline = time.monotonic() + TIMEOUT
    while True:
        line = lines.next(deadline)
        if line is None:
            raise AssertionError("timed out waiting for " + what)
        if re.fullmatch(pattern, line.rstrip("\r")):
            return line


def main():
    peers.require_programs("/usr/bin/socat")
    work = tempfile.mkdtemp(prefix="kv-rededide-bridge-")
    device = client = host = None
    try:
        host = Bridge(KORVIDANE, os.path.join(work, "data"), os.path.join(work, "stderr.log"))

        device = spawn(["/usr/bin/python3", os.path.join(HERE, "device.py"), "tcp"], stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE)
        device_out = Lines(device.stdout)
        port = int(expect_line(device_out, r"port \d+", "the device's port").split()[1])
        config = {"ioName": "ReDedide", "commType": "TcpClient",
                  "connection": {"hostname": "127.0.0.1", "port": port}, "pollPeriodMs": 50, "settings": {},
                  "variables": []}
        host.ok("connect", {"config": config}, "the connect")
        found = host.wait_for(lambda m: m.get("event") == "variables-discovered", "variables-discovered")
        names = sorted(v["name"] for v in found["payload"]["variables"])
        if names != ["Count", "Lamp", "Temp"]:
            raise AssertionError("discovered %s" % (names,))
        host.wait_value("Count", 5)
        device.stdin.write(b"count 17\n")
        device.stdin.flush()
        host.wait_value("Count", 17)
        host.ok("write", {"request": {"name": "Lamp", "value": True}}, "the write")
        expect_line(device_out, r"got Lamp=1", "the device getting Lamp=1")
        host.ok("disconnect", {}, "the disconnect")
        print("client road: LIST discovery, a reported change shown, an output written: ok")

        server_port = free_port()
        config = {"ioName": "ReDedide", "commType": "TcpServer",
                  "connection": {"hostname": "127.0.0.1", "port": server_port}, "pollPeriodMs": 50, "settings": {},
                  "variables": [{"name": "Count", "typeName": "Int32 LittleEndian", "sizeInBits": 32, "write": True,
                                 "comment": "", "parameters": {}},
                                {"name": "Lamp", "typeName": "Bool", "sizeInBits": 1, "write": True, "comment": "",
                                 "parameters": {}}]}
        host.ok("connect", {"config": config}, "the server-mode connect")
        host.wait_for(lambda m: m.get("event") == "connection-state" and "Listening" in m["payload"]["detail"],
                      "the device listening")
        client = spawn(["/usr/bin/socat", "-", "TCP:127.0.0.1:%d" % server_port], stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE)
        client_out = Lines(client.stdout)
        client.stdin.write(b"LIST\n")
        client.stdin.flush()
        expect_line(client_out, r"IO::END", "the LIST reply")
        client.stdin.write(b"Lamp=1\n")
        client.stdin.flush()
        host.wait_value("Lamp", True, "Lamp set by the socat client")
        host.ok("write", {"request": {"name": "Count", "value": 12}}, "the server-mode write")
        expect_line(client_out, r"IO::OUT::Count=12", "the host's value at the socat client")
        host.ok("disconnect", {}, "the server-mode disconnect")
        print("server road: a socat client lists, writes and reads the host's value: ok")
    finally:
        if host is not None:
            host.stop()
        stop_process(client)
        stop_process(device)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_script(main)
