#!/usr/bin/python3
"""A churn of connections that send nothing against each simulated server of
the real korvidane binary, whose soft descriptor limit is 128 (lowered before
the connection starts), so that the server keeps making room.

For Modbus, S7, CLX, ABx, MQTT, Firmata and ReDedide: a master asks the server
every 100 ms over one connection while 1,100 connections that send nothing come
and go; it must never be the one closed (a connection that has not sent a whole
request goes first), so it fails 0 times. For Modbus the run lasts 15 s at a
100 ms poll period with a signal program on the polled register, whose value
gives the time of each cycle: the live session's largest gap between "values"
events stays under 250 ms, with at most 8 gaps over 150 ms.

Barcode clients never send: there the one connected longest goes, so a reader
connected before the churn is closed, and a reader that comes after it gets the
next code.

usage: server_churn_bridge.py KORVIDANE_BINARY [SERVER...]   (Modbus, S7, …, Barcode; all by default)
       server_churn_bridge.py --churn PORT SECONDS   (the churn itself, run by the test)
Exits 0 when every check passed; prints the first failure otherwise.
"""
import collections
import itertools
import json
import os
import re
import resource
import shutil
import socket
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from bridge import Bridge, free_port, run_script, spawn, stop_process  # noqa: E402
from modbus_master import PollingMaster, read_exactly  # noqa: E402

LIMIT = 128
CHURN = 1100  # connections held at once by the churn
CHURN_RATE = 2000  # new connections a second
SECONDS = 4  # of churn per server
MODBUS_SECONDS = 15
PERIOD = 0.1


def churn(port, seconds):
    """Opens connections that send nothing, CHURN_RATE a second, and closes the
    oldest once CHURN are open, for `seconds`."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held = collections.deque()
    start = time.monotonic()
    opened = 0
    while True:
        now = time.monotonic()
        if now - start >= seconds:
            break
        due = int((now - start) * CHURN_RATE)
        if opened >= due:
            time.sleep(0.001)
            continue
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        held.append(s)
        opened += 1
        while len(held) > CHURN:
            held.popleft().close()
    for s in held:
        s.close()


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def var(name, type_name, bits, parameters):
    return {"name": name, "typeName": type_name, "sizeInBits": bits, "write": True, "comment": "",
            "parameters": parameters}


# What each master sends every 100 ms, and how it reads the whole answer.
def tpkt_exchange(request, check_reply):
    def exchange(sock, n, what):
        sock.sendall(request)
        head = read_exactly(sock, 4, what)
        body = read_exactly(sock, struct.unpack(">H", head[2:4])[0] - 4, what)
        check(check_reply(body), "%s: the reply is %s" % (what, (head + body).hex()))
    return exchange


def clx_exchange(sock, n, what):
    # EtherNet/IP RegisterSession (protocol version 1).
    sock.sendall(bytes.fromhex("65000400" + "00" * 20 + "01000000"))
    head = read_exactly(sock, 24, what)
    read_exactly(sock, struct.unpack("<H", head[2:4])[0], what)
    check(head[:2] == b"\x65\x00" and head[8:12] == bytes(4), "%s: the reply is %s" % (what, head.hex()))


def abx_exchange(sock, n, what):
    # CSP connect: mode 1, function 1, context 00 04 00 05.
    sock.sendall(bytes([1, 1, 0, 0]) + bytes(8) + bytes([0, 4, 0, 5]) + bytes(12))
    head = read_exactly(sock, 28, what)
    read_exactly(sock, struct.unpack(">H", head[2:4])[0], what)
    check(head[:2] == b"\x02\x01", "%s: the reply is %s" % (what, head.hex()))


def mqtt_exchange(sock, n, what):
    if n == 0:  # CONNECT (3.1.1, clean session, keep-alive 60 s, client id "master")
        sock.sendall(bytes.fromhex("101200044d5154540402003c00066d6173746572"))
        check(read_exactly(sock, 4, what) == bytes.fromhex("20020000"), "%s: no CONNACK" % what)
    sock.sendall(b"\xc0\x00")  # PINGREQ
    check(read_exactly(sock, 2, what) == b"\xd0\x00", "%s: no PINGRESP" % what)


def firmata_exchange(sock, n, what):
    sock.sendall(b"\xf0\x79\xf7")  # firmware query
    got = b""
    while b"\xf0\x79" not in got or not got.endswith(b"\xf7"):  # reports of the board may come first
        got += read_exactly(sock, 1, what)


def rededide_exchange(sock, n, what):
    sock.sendall(b"LIST\n")
    got = b""
    while not got.endswith(b"IO::END\n") and not got.endswith(b"IO::END\r\n"):
        got += read_exactly(sock, 1, what)


# (label, ioName, settings, variables, the master's exchange)
SERVERS = [
    ("S7", "Siemens S7", {"cpuType": "S71500"},
     [var("d0", "ushort", 16, {"SiemensDataType": "DataBlock", "SiemensDb": "1", "SiemensAddress": "0"})],
     tpkt_exchange(bytes.fromhex("0300001611e00000000100c0010ac1020100c2020102"), lambda body: body[1] == 0xD0)),
    ("CLX", "CLX", {}, [var("count", "int", 32, {"ClxPath": "Count"})], clx_exchange),
    ("ABx", "ABx", {"plcFamily": "Slc500"}, [var("n0", "short", 16, {"AbxAddress": "N7:0"})], abx_exchange),
    ("MQTT", "MQTT", {}, [var("push", "int", 32, {"Topic": "churn/push"})], mqtt_exchange),
    ("Firmata", "Firmata", {}, [var("a0", "", 16, {"PinMode": "AnalogInput", "Pin": "A0"})], firmata_exchange),
    ("ReDedide", "ReDedide", {}, [var("Count", "Int32 LittleEndian", 32, {})], rededide_exchange),
]


def errors_shown(host):
    """The Error statuses among the lines the host has written so far: a run of
    the server that ended (and took its clients with it) says why there."""
    errors = []
    end = time.monotonic() + 3  # the live session's values never stop coming
    while True:
        line = host.out.next_bytes(min(end, time.monotonic() + 0.5))
        if line is None:
            return errors
        if b'"state":"Error"' in line:
            errors.append(json.loads(line)["payload"]["detail"])


def read_for(host, seconds):
    """Reads (and drops) what the host writes for `seconds`: one "connection-state"
    event for each client that comes or goes, which a host whose output is not
    read would wait to write."""
    end = time.monotonic() + seconds
    while host.out.next_bytes(end) is not None:
        pass


def master_kept(server, master, what):
    if master.fault is not None:
        raise AssertionError("the %s master %s, after %d answers: %s (the server's errors meanwhile: %s)" %
                             (server.label, what, master.polls, master.fault, errors_shown(server.host) or "none"))


class Server:
    """One korvidane at LIMIT descriptors playing a server for the test."""

    def __init__(self, work, label, io_name, settings, variables, signal=None):
        self.label = label
        self.host = Bridge(sys.argv[1], os.path.join(work, label), os.path.join(work, label + ".stderr.log"))
        _, hard = resource.prlimit(self.host.proc.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(self.host.proc.pid, resource.RLIMIT_NOFILE, (LIMIT, hard))
        self.port = free_port()
        config = {"ioName": io_name, "commType": "TcpServer",
                  "connection": {"hostname": "127.0.0.1", "port": self.port}, "pollPeriodMs": int(PERIOD * 1000),
                  "settings": settings, "variables": variables, "signalGen": signal}
        self.host.start_server(config, "the %s server" % label)

    def churn(self, seconds):
        return spawn([sys.executable, os.path.abspath(__file__), "--churn", str(self.port), str(seconds)])

    def stop(self):
        self.host.stop()


def master_is_kept(work, label, io_name, settings, variables, exchange):
    server = Server(work, label, io_name, settings, variables)
    master = churner = None
    try:
        master = PollingMaster(server.port, PERIOD, exchange)
        master.start()
        churner = server.churn(SECONDS)
        read_for(server.host, SECONDS)
        churner.wait(30)
        master_kept(server, master, "beside 1,100 connections that send nothing")
        check(master.polls >= SECONDS / PERIOD / 2, "the %s master got %d answers in %d s" %
              (label, master.polls, SECONDS))
    finally:
        if master is not None:
            master.stop()
        stop_process(churner)
        server.stop()


def modbus_session_keeps_its_period(work):
    # A sawtooth of 60,000 a minute: each cycle's value is the time of its start, in ms.
    signal = {"enabled": True, "startDelay": 0, "length": 1000, "loop": False, "channels": [
        {"variable": "hr0", "output": {"type": "integer"}, "enabled": True,
         "segments": [{"start": 0, "length": 1000, "wave": "sawtooth", "period": 60, "amplitude": 30000,
                       "offset": 30000}]}]}
    server = Server(work, "Modbus", "Modbus", {}, [var("hr0", "ushort", 16, {
        "ModbusArea": "HoldingRegister", "ModbusAddress": "0", "ModbusSlaveId": "1"})], signal)
    host = server.host
    master = churner = None
    try:
        master = PollingMaster(server.port, PERIOD)
        master.start()
        churner = server.churn(MODBUS_SECONDS)
        cycles = []
        end = time.monotonic() + MODBUS_SECONDS
        while time.monotonic() < end:
            msg = host.read_line()
            if msg.get("event") == "values":
                cycles += [v["value"] for v in msg["payload"] if v["name"] == "hr0" and v.get("ok")]
            host.events.clear()
        churner.wait(30)
        master_kept(server, master, "beside 1,100 connections that send nothing")
        gaps = [b - a for a, b in zip(cycles, cycles[1:]) if b > a]
        check(len(gaps) >= MODBUS_SECONDS / PERIOD / 2, "only %d values events in %d s" % (len(gaps), MODBUS_SECONDS))
        late = [g for g in gaps if g > 150]
        print("the Modbus live session beside the churn: %d cycles, the largest gap %d ms, %d over 150 ms" %
              (len(gaps), max(gaps), len(late)))
        check(max(gaps) < 250 and len(late) <= 8, "the Modbus live session's gaps beside the churn: the largest "
              "%d ms, %d over 150 ms (%s)" % (max(gaps), len(late), late))
    finally:
        if master is not None:
            master.stop()
        stop_process(churner)
        server.stop()


def read_line(sock, what):
    got = b""
    while not got.endswith(b"\n"):
        got += read_exactly(sock, 1, what)
    return got


def barcode_oldest_goes(work):
    server = Server(work, "Barcode", "Barcode", {}, [var("code", "UTF-8", 0, {})])
    churner = first = late = None
    try:
        first = socket.create_connection(("127.0.0.1", server.port), timeout=5)
        churner = server.churn(SECONDS)
        read_for(server.host, SECONDS)
        churner.wait(30)
        first.settimeout(5)
        try:
            closed = first.recv(100) == b""
        except ConnectionResetError:
            closed = True
        check(closed, "the Barcode reader connected before 1,100 others is still open: the one connected longest "
                      "was not the one closed")
        # A code goes to the readers served when it is scanned; the newcomer is
        # served once the server has taken it, behind what is left of the churn.
        # Codes are scanned until one reaches it (each new: an unchanged value is
        # not written again).
        late = socket.create_connection(("127.0.0.1", server.port), timeout=1)
        deadline = time.monotonic() + 20
        for attempt in itertools.count():
            server.host.ok("write", {"request": {"name": "code", "value": "after-the-churn-%d" % attempt}})
            try:
                line = read_line(late, "the Barcode reader after the churn")
                break
            except AssertionError as e:
                if "no reply" not in str(e):  # closed, not merely quiet
                    raise
                check(time.monotonic() < deadline, "the Barcode reader after the churn got no code in 20 s")
        check(re.fullmatch(rb"after-the-churn-\d+\r\n", line), "the Barcode reader after the churn got %r" % line)
    finally:
        for s in (first, late):
            if s is not None:
                s.close()
        stop_process(churner)
        server.stop()


def main():
    picked = {name.lower() for name in sys.argv[2:]}
    wanted = lambda label: not picked or label.lower() in picked  # noqa: E731
    work = tempfile.mkdtemp(prefix="kv-server-churn-")
    try:
        if wanted("Modbus"):
            modbus_session_keeps_its_period(work)
        for entry in SERVERS:
            if wanted(entry[0]):
                master_is_kept(work, *entry)
        if wanted("Barcode"):
            barcode_oldest_goes(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if sys.argv[1:2] == ["--churn"]:
    churn(int(sys.argv[2]), float(sys.argv[3]))
else:
    run_script(main)
