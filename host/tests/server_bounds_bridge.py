#!/usr/bin/python3
"""Clients that hold a simulated server's connections for nothing, through the
real korvidane binary in server mode.

1. Modbus, S7, CLX and ABx servers (one korvidane each, side by side): 50 silent
   connections to each, and an S7 connection that sent a TPKT header whose length
   it never completes, are closed within 15 s of connecting; a master that sent
   one valid request and then kept quiet all that time is still served.
2. A Modbus server whose process may hold 128 file descriptors, with 150 idle
   clients that each sent one valid request: the server holds 16 of them (what
   the limit leaves after the reserve for the rest of the host), and mbpoll, as
   a new client, is answered within its time-out (3 s, room for a loaded
   machine); then a master polling every 100 ms stays connected while new
   clients keep coming, each served in the place of an idle one.

usage: server_bounds_bridge.py KORVIDANE_BINARY
Exits 0 when every check passed; prints the first failure otherwise.
"""
import os
import resource
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import Bridge, free_port, run_script  # noqa: E402
from modbus_master import PollingMaster, modbus_read  # noqa: E402
import peers  # noqa: E402

BINARY = sys.argv[1]
SILENT = 50
CLOSED_WITHIN = 15.0

MODBUS_READ = bytes.fromhex("000100000006010300000001")  # read holding register 0 of unit 1
# COTP connection request (TPDU size 1024, TSAPs 01 00 / 01 02).
S7_CONNECT = bytes.fromhex("0300001611e00000000100c0010ac1020100c2020102")
# EtherNet/IP RegisterSession (protocol version 1).
CLX_REGISTER = bytes.fromhex("65000400" + "00" * 20 + "01000000")
# CSP connect: mode 1, function 1, context 00 04 00 05.
ABX_CONNECT = bytes([1, 1, 0, 0]) + bytes(8) + bytes([0, 4, 0, 5]) + bytes(12)


def var(name, parameters, type_name="ushort", bits=16):
    return {"name": name, "typeName": type_name, "sizeInBits": bits, "write": True, "comment": "",
            "parameters": parameters}


# (label, ioName, settings, variable, a valid first request, the reply's first bytes)
SERVERS = [
    ("Modbus", "Modbus", {}, var("hr0", {"ModbusArea": "HoldingRegister", "ModbusAddress": "0", "ModbusSlaveId": "1"}),
     MODBUS_READ, MODBUS_READ[:4]),
    ("S7", "Siemens S7", {"cpuType": "S71500"},
     var("d0", {"SiemensDataType": "DataBlock", "SiemensDb": "1", "SiemensAddress": "0", "SiemensBit": "0"}), S7_CONNECT, bytes([3, 0, 0, 0x16])),
    ("CLX", "CLX", {}, var("count", {"ClxPath": "Count"}, "int", 32), CLX_REGISTER, CLX_REGISTER[:2]),
    ("ABx", "ABx", {"plcFamily": "Slc500"}, var("speed", {"AbxAddress": "N7:0"}, "short"), ABX_CONNECT,
     bytes([2, 1])),
]


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def start_server(work, label, io_name, settings, variable):
    host = Bridge(BINARY, os.path.join(work, label), os.path.join(work, label + ".stderr.log"))
    port = free_port()
    config = {"ioName": io_name, "commType": "TcpServer", "connection": {"hostname": "127.0.0.1", "port": port},
              "pollPeriodMs": 50, "settings": settings, "variables": [variable]}
    host.start_server(config, "the %s server" % label)
    return host, port


def exchange(sock, request, reply_start, what):
    """Sends `request` and reads until the reply's first bytes are there."""
    sock.sendall(request)
    got = b""
    deadline = time.monotonic() + 5
    while len(got) < len(reply_start):
        left = deadline - time.monotonic()
        check(left > 0, "no reply to %s within 5 s" % what)
        sock.settimeout(left)
        chunk = sock.recv(256)
        check(chunk, "%s: the server closed the connection" % what)
        got += chunk
    check(got.startswith(reply_start), "%s: the reply begins %s" % (what, got[:8].hex()))


def wait_closed(sockets, deadline, what):
    """Waits until the server has closed every socket of `sockets` (end of stream or
    a reset), at the latest by `deadline`."""
    open_ = {s.fileno(): s for s in sockets}
    while open_:
        left = deadline - time.monotonic()
        check(left > 0, "%d of %d %s still open %.0f s after connecting" % (len(open_), len(sockets), what,
                                                                            CLOSED_WITHIN))
        ready, _, _ = select.select(list(open_), [], [], left)
        for fd in ready:
            try:
                data = open_[fd].recv(4096)
            except ConnectionResetError:
                data = b""
            if not data:
                del open_[fd]


def closed_count(sockets):
    """How many of `sockets` the server has closed: each is read, without
    waiting, up to its end of stream or reset."""
    closed = 0
    for s in sockets:
        s.setblocking(False)
        try:
            while True:
                data = s.recv(4096)
                if not data:
                    closed += 1
                    break
        except BlockingIOError:
            pass
        except ConnectionResetError:
            closed += 1
    return closed


def silent_connections_are_closed(work):
    hosts = []
    sockets = []
    try:
        started = [(entry, start_server(work, *entry[:4])) for entry in SERVERS]
        hosts = [host for _, (host, _) in started]
        checks = []
        for (label, _, _, _, request, reply_start), (_, port) in started:
            master = socket.create_connection(("127.0.0.1", port), timeout=5)
            sockets.append(master)
            exchange(master, request, reply_start, "the %s master's first request" % label)
            silent = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(SILENT)]
            sockets += silent
            if label == "S7":
                # A TPKT header that announces 65,535 bytes; the rest never comes.
                half = socket.create_connection(("127.0.0.1", port), timeout=5)
                half.sendall(bytes([3, 0, 0xFF, 0xFF, 0x02, 0xF0]))
                silent.append(half)
                sockets.append(half)
            checks.append((label, master, silent, request, reply_start, time.monotonic() + CLOSED_WITHIN))
        for label, master, silent, request, reply_start, deadline in checks:
            wait_closed(silent, deadline, "silent %s connections" % label)
        # Quiet since its first request, for longer than any silent one lasted.
        for label, master, silent, request, reply_start, deadline in checks:
            exchange(master, request, reply_start, "the quiet %s master's second request" % label)
    finally:
        for s in sockets:
            s.close()
        for host in hosts:
            host.stop()


def new_client_is_served_at_the_descriptor_limit(work):
    peers.require(shutil.which("mbpoll"), "mbpoll is not installed: run scripts/setup")
    label, io_name, settings, variable, request, reply_start = SERVERS[0]
    host, port = start_server(work, "modbus-fd", io_name, settings, variable)
    idle = []
    try:
        _, hard = resource.prlimit(host.proc.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(host.proc.pid, resource.RLIMIT_NOFILE, (128, hard))
        for i in range(150):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(request)
            idle.append(s)
        # The server stops at what the limit leaves after the descriptors kept for the
        # rest of the host (16 at 128). Every newcomer beyond that closes an idle
        # client, so the count moves by one around 16 until the last of the 150 has
        # been taken: the check waits for that (134 closed) and a count that holds.
        held = None
        deadline = time.monotonic() + 15
        while True:
            closed = closed_count(idle)
            now = host.ok("server_stats")["connectedClients"]
            if closed >= 150 - 16 and now == held:
                break
            check(time.monotonic() < deadline, "at 128 descriptors, after 15 s the server holds %d of 150 clients "
                  "and has closed %d" % (now, closed))
            held = now
            time.sleep(0.2)
        check(held == 16 and closed == 150 - 16, "at 128 descriptors the server holds %d clients and closed %d, "
              "not the 16 it leaves room for and the other 134" % (held, closed))
        done = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(port), "-a", "1", "-0", "-1", "-o", "3", "-t", "4",
                               "-r", "0", "127.0.0.1"], capture_output=True, text=True, timeout=10)
        check(done.returncode == 0 and "[0]:" in done.stdout,
              "mbpoll, a new client beside 150 idle ones, got no answer within 3 s: %s %s" %
              (done.stdout.strip()[-200:], done.stderr.strip()[-200:]))

        # Room is made by closing the client that has gone longest without a
        # request: never a master that keeps polling, however recently it came.
        poller = PollingMaster(port, 0.1)
        try:
            poller.start()
            deadline = time.monotonic() + 10
            while poller.polls < 3 and poller.fault is None:
                check(time.monotonic() < deadline, "the polling master got %d answers in 10 s" % poller.polls)
                time.sleep(0.05)
            closed_before = closed_count(idle)
            # Each newcomer is quiet once answered: at the next one's arrival the
            # poller has asked more recently than anyone else.
            newcomers = 10
            for i in range(newcomers):
                check(poller.fault is None, "the polling master, after %d of %d new clients: %s" %
                      (i, newcomers, poller.fault))
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                idle.append(s)
                modbus_read(s, i, "new client %d beside the polling master" % (i + 1))
                time.sleep(0.4)
        finally:
            poller.stop()
        check(poller.fault is None, "the polling master was closed while idle clients were kept: %s" % poller.fault)
        closed = closed_count(idle[:150]) - closed_before
        check(closed >= newcomers // 2, "%d idle clients were closed while %d new ones came: the server was not full" %
              (closed, newcomers))
    finally:
        for s in idle:
            s.close()
        host.stop()


def main():
    work = tempfile.mkdtemp(prefix="kv-server-bounds-")
    try:
        silent_connections_are_closed(work)
        new_client_is_served_at_the_descriptor_limit(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


run_script(main)
