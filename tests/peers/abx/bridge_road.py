#!/usr/bin/python3
"""The road of an ABx connection through the real korvidane binary.

Server mode: one korvidane plays an SLC 500 on a loopback port; this script, as a
CSP client speaking PCCC bytes written out here from the controllers' published
command formats, connects, writes N7:0 and sees the host show it, reads back the
host's own write, and finds its requests in the request log.
Client mode: a second korvidane connects to the first over CSP, sees its values
and writes one that the first one shows.

usage: bridge_road.py KORVIDANE_BINARY
Set KV_BRIDGE_TRACE=1 to print every bridge line read.
Exits 0 when every step passed; prints the failing step otherwise. Every wait is
bounded and every program started here is stopped at the end.
"""
import os
import shutil
import socket
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from bridge import TIMEOUT, Bridge, free_port, run_script  # noqa: E402
import peers  # noqa: E402

KORVIDANE = sys.argv[1]


def Host(work, name):
    """One korvidane process, its data folder and standard error under `work`."""
    return Bridge(KORVIDANE, os.path.join(work, name), os.path.join(work, name + ".stderr.log"))


def var(name, type_name, bits, address):
    return {"name": name, "typeName": type_name, "sizeInBits": bits, "write": True, "comment": "",
            "parameters": {"AbxAddress": address}}


VARIABLES = [var("speed", "short", 16, "N7:0"), var("lamp", "Bool", 1, "B3/4")]


class CspClient:
    """A CSP client with PCCC commands built byte by byte."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.tns = 0
        self.handle = 0

    def message(self):
        head = self.recv(28)
        return head, self.recv(struct.unpack(">H", head[2:4])[0])

    def recv(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise AssertionError("the simulated PLC closed the link")
            data += chunk
        return data

    def connect(self):
        # mode 1 (request), function 1 (connect), no payload, context 00 04 00 05.
        self.sock.sendall(bytes([1, 1, 0, 0]) + bytes(8) + bytes([0, 4, 0, 5]) + bytes(12))
        head, _ = self.message()
        if head[0:2] != b"\x02\x01":
            raise AssertionError("the CSP connect was answered with %s" % head.hex())
        self.handle = struct.unpack(">I", head[4:8])[0]

    def pccc(self, fnc_and_fields):
        self.tns += 1
        cmd = bytes([0x0F, 0x00]) + struct.pack("<H", self.tns) + fnc_and_fields
        payload = bytes([0, 5, 0, 0]) + cmd
        self.sock.sendall(bytes([1, 7]) + struct.pack(">HII", len(payload), self.handle, 0) +
                          bytes([0xEE, 0xDD]) + struct.pack(">H", self.tns) + bytes(12) + payload)
        _, reply_payload = self.message()
        reply = reply_payload[4:]
        if reply[0] != 0x4F or struct.unpack("<H", reply[2:4])[0] != self.tns or reply[1] != 0:
            raise AssertionError("PCCC reply %s to %s" % (reply.hex(), cmd.hex()))
        return reply[4:]

    def write_n7_0(self, value):
        # Protected typed logical write (AA), 2 bytes, file 7, type N (89), element 0, sub-element 0.
        self.pccc(bytes([0xAA, 0x02, 0x07, 0x89, 0x00, 0x00]) + struct.pack("<h", value))

    def read_n7_0(self):
        # Protected typed logical read (A2), 2 bytes, file 7, type N (89), element 0, sub-element 0.
        return struct.unpack("<h", self.pccc(bytes([0xA2, 0x02, 0x07, 0x89, 0x00, 0x00])))[0]


def main():
    work = tempfile.mkdtemp(prefix="kv-abx-bridge-")
    hosts = []
    client = None
    try:
        plc = Host(work, "plc")
        hosts.append(plc)
        port = free_port()
        plc.ok("connect", {"config": {
            "ioName": "ABx", "commType": "TcpServer", "connection": {"hostname": "127.0.0.1", "port": port},
            "pollPeriodMs": 50, "settings": {"plcFamily": "Slc500"}, "variables": VARIABLES}}, "the server connect")
        plc.wait_for(lambda m: m.get("event") == "connection-state" and "Listening" in m["payload"]["detail"],
                 "the server listening")

        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                client = CspClient(port)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError("could not reach the simulated PLC")
                time.sleep(0.1)
        client.connect()
        if client.handle != 0x08010100:
            raise AssertionError("session handle %#x" % client.handle)
        client.write_n7_0(777)
        plc.wait_value("speed", 777)
        plc.ok("write", {"request": {"name": "speed", "value": -555}}, "the host's write")
        deadline = time.monotonic() + TIMEOUT
        while client.read_n7_0() != -555:
            if time.monotonic() > deadline:
                raise AssertionError("the CSP client did not read the host's write of -555")
            time.sleep(0.05)
        log = plc.ok("server_request_log", {"limit": 0}, "the request log")
        if "Function" not in log.get("columns", []) or not log.get("rows"):
            raise AssertionError("the request log holds no rows: %s" % log)
        print("server road: CSP client writes seen by the host, host write read by the client, request log: ok")

        reader = Host(work, "reader")
        hosts.append(reader)
        reader.ok("connect", {"config": {
            "ioName": "ABx", "commType": "TcpClient", "connection": {"hostname": "127.0.0.1", "port": port},
            "pollPeriodMs": 50, "settings": {"plcFamily": "Slc500"}, "variables": VARIABLES}}, "the client connect")
        reader.wait_for(lambda m: m.get("event") == "connection-state" and m["payload"]["state"] == "Connected",
                        "Connected")
        reader.wait_value("speed", -555)
        reader.ok("write", {"request": {"name": "lamp", "value": True}}, "the client's write")
        plc.wait_value("lamp", True)
        reader.wait_value("lamp", True)
        if client.read_n7_0() != -555:
            raise AssertionError("a bit write changed its neighbour N7:0")
        result = reader.ok("disconnect", {}, "the client disconnect")
        if result.get("state") != "Disconnected":
            raise AssertionError("disconnect answered %s" % result)
        plc.ok("disconnect", {}, "the server disconnect")
        print("client road: a second korvidane reads and writes the simulated PLC over CSP: ok")
    finally:
        if client is not None:
            client.sock.close()
        for h in hosts:
            h.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_script(main)
