#!/usr/bin/python3
"""What the App Log says of a write batch that partly failed, or that the link
was lost with, through the real korvidane binary. Each batch goes out in one
cycle (its writes are queued right after a cycle, a whole poll period before
the next one takes them):

- server mode: the input register `ir` (a read-only table) and the holding
  register `hr`: `ir` failed with its own reason, `hr` logged as written;
- a libmodbus device with five coils: coils 0 and 5 go out as two requests,
  the device takes coil 0 and refuses coil 5: `IO<- c0` and a failed line for
  c5 alone, and the device saw coil 0 written;
- a device that takes coil 0 and never answers the write of coil 5: c0 written,
  c5 failed as the link was lost, `hr` (a later request) never sent;
- another korvidane's simulated controller with its replies switched off: the
  batch's writes are named, the link lost.

The two batches lost with the link wait for the reply time-out side by side.

usage: write_outcomes_bridge.py KORVIDANE_BINARY LIBMODBUS_WRITE_LOGGER
Exits 0 when every check passed; prints the failing check otherwise.
"""
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from bridge import TIMEOUT, Bridge, Lines, free_port, listening_port, run_script, spawn, stop_process  # noqa: E402

KORVIDANE, LOGGER = sys.argv[1], sys.argv[2]
# How long the Modbus client waits for a reply over TCP before it gives the link up.
REPLY_TIMEOUT = 10.0
LINK_LOST = "the link was lost: no reply within 10 s; the link is closed to reconnect"


def var(name, area, address, type_name="ushort", bits=16):
    return {"name": name, "typeName": type_name, "sizeInBits": bits, "write": True, "comment": "",
            "parameters": {"ModbusArea": area, "ModbusAddress": str(address), "ModbusSlaveId": "1"}}


def coil(name, address):
    return var(name, "Coil", address, "Bool", 1)


def connect(host, config, what):
    """Connects and waits for the first values event."""
    ident = host.start("connect", {"config": config})
    host.wait_for(lambda m: m.get("event") == "values", "the first values of " + what)
    if not host.wait(ident).get("ok"):
        raise AssertionError("the connect to %s failed" % what)


def after_a_cycle(host):
    """Returns as soon as a cycle's statistics are out: the session then waits a
    whole poll period before its next cycle takes the queued writes."""
    count = host.ok("connection_stats")["readTime"]["count"]
    host.wait_stats(lambda s: s["readTime"]["count"] > count, "the statistics of the next cycle")


def queue_batch(host, writes, first_id):
    """Queues the writes together and waits for every answer (each `write` is a
    task, and tasks run in any order); sent right after a cycle, they are all
    queued well before the next one takes them."""
    lines = [{"id": first_id + i, "cmd": "write", "args": {"request": {"name": n, "value": v}}}
             for i, (n, v) in enumerate(writes)]
    host.send_raw("".join(json.dumps(line) + "\n" for line in lines).encode())
    for i in range(len(writes)):
        if not host.wait(first_id + i).get("ok"):
            raise AssertionError("write %s was not queued" % writes[i][0])


def write_lines(host, until, what, limit=TIMEOUT):
    """The App Log's write lines (IO<-, failed, not sent, CommunicationDown) once
    one of them holds `until`."""
    deadline = time.monotonic() + limit
    while True:
        logged = host.ok("log_query", {"sourceId": 1, "query": {"textContains": "IO"}})
        texts = [e["rawText"].split(" ", 1)[1] for e in logged]
        lines = [t for t in texts if t.startswith(("IO<-", "IO: write", "IO: CommunicationDown"))]
        if any(until in t for t in lines):
            return lines
        if time.monotonic() > deadline:
            raise AssertionError("%s: no %r in the App Log: %s" % (what, until, texts))
        time.sleep(0.1)


def expect_lines(got, expected, what):
    if sorted(got) != sorted(expected):
        raise AssertionError("App Log lines of %s: %s, expected %s" % (what, got, expected))


class SilentOnCoil5:
    """A Modbus TCP device on 127.0.0.1: reads answer zeros and writes are taken,
    except a write of coil 5, which it never answers while it keeps the link.
    Remembers the (function, address) of every write it sees."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.writes = []
        self.stopped = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conns = []
        try:
            while not self.stopped:
                try:
                    conn, _ = self.listener.accept()
                except OSError:
                    return
                conns.append(conn)
                threading.Thread(target=self.answer, args=(conn,), daemon=True).start()
        finally:
            for conn in conns:
                conn.close()

    def answer(self, conn):
        pending = b""
        while True:
            try:
                chunk = conn.recv(4096)
            except OSError:
                return
            if not chunk:
                return
            pending += chunk
            while len(pending) >= 6 and len(pending) >= 6 + struct.unpack(">H", pending[4:6])[0]:
                size = 6 + struct.unpack(">H", pending[4:6])[0]
                frame, pending = pending[:size], pending[size:]
                tid, _, _, unit, function, start, count = struct.unpack(">HHHBBHH", frame[:12])
                if function in (1, 2):
                    data = bytes([(count + 7) // 8]) + bytes((count + 7) // 8)
                elif function in (3, 4):
                    data = bytes([2 * count]) + bytes(2 * count)
                else:
                    self.writes.append((function, start))
                    if function == 15 and start == 5:
                        continue
                    data = struct.pack(">HH", start, count)
                pdu = bytes([unit, function]) + data
                conn.sendall(struct.pack(">HHH", tid, 0, len(pdu)) + pdu)

    def stop(self):
        self.stopped = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        self.listener.close()
        self.thread.join(5)


def server_mode_refusal(work):
    host = Bridge(KORVIDANE, os.path.join(work, "server-data"), os.path.join(work, "server-stderr.log"))
    try:
        # A long period, so that both writes are taken by the same cycle.
        config = {"ioName": "Modbus", "commType": "TcpServer",
                  "connection": {"hostname": "127.0.0.1", "port": free_port()}, "pollPeriodMs": 1000,
                  "settings": {}, "variables": [var("hr", "HoldingRegister", 2), var("ir", "InputRegister", 3)]}
        connect(host, config, "the simulated server")
        after_a_cycle(host)
        queue_batch(host, [("ir", 7), ("hr", 42)], 900)
        host.wait_value("hr", 42, "hr = 42 read back")
        lines = write_lines(host, "write failed", "server mode")
        # The statistics are published at the end of the cycle that logged the line.
        stats = host.wait_stats(lambda s: s["writeQuality"]["good"] + s["writeQuality"]["bad"] > 0,
                                "the statistics of the batch")
        if (stats["writeQuality"]["good"], stats["writeQuality"]["bad"]) != (0, 1):
            raise AssertionError("the two writes did not go out as one batch: %s" % stats["writeQuality"])
        expect_lines(lines, ["IO<- hr: 42",
                             "IO: write failed — ir: 7 (cannot write 'ir': InputRegister is a read-only table)"],
                     "server mode")
        texts = [e["rawText"] for e in host.ok("log_query", {"sourceId": 1, "query": {"textContains": "IO-> hr"}})]
        if texts:
            raise AssertionError("the read of the value written shows as news: %s" % texts)
        print("server mode: ir failed with its own reason, hr logged as written: ok")
    finally:
        host.stop()


def device_refuses_coil_5(work):
    device = spawn([LOGGER], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                   env=dict(os.environ, KV_MODBUS_PORT="0", KV_MODBUS_COILS="5"))
    host = None
    try:
        out = Lines(device.stdout)
        port = listening_port(out, "the libmodbus device")
        host = Bridge(KORVIDANE, os.path.join(work, "device-data"), os.path.join(work, "device-stderr.log"))
        config = {"ioName": "Modbus", "commType": "TcpClient",
                  "connection": {"hostname": "127.0.0.1", "port": port}, "pollPeriodMs": 1000,
                  "settings": {}, "variables": [coil("c0", 0), coil("c5", 5), var("hr", "HoldingRegister", 2)]}
        connect(host, config, "the libmodbus device")
        after_a_cycle(host)
        queue_batch(host, [("c0", True), ("c5", True)], 900)
        lines = write_lines(host, "write failed", "the libmodbus device")
        expect_lines(lines, ["IO<- c0: True", "IO: write failed — c5: True (modbus exception 0x02: ILLEGAL DATA ADDRESS)"],
                     "coil 0 taken, coil 5 refused")
        seen = []
        deadline = time.monotonic() + 1.0  # what it printed has arrived by now; wait a little for more
        while (line := out.next(deadline)) is not None:
            if line.startswith("WRITE"):
                seen.append(line)
        if seen != ["WRITE fc=15 addr=0 value=1"]:
            raise AssertionError("the device saw the writes %s, expected coil 0 alone" % seen)
        print("libmodbus device: coil 0 written and logged IO<-, coil 5 refused and blamed alone: ok")
    finally:
        if host is not None:
            host.stop()
        stop_process(device)


def lost_with_the_link(work):
    silent = SilentOnCoil5()
    hosts = {}
    try:
        for name in ("client", "controller", "observer"):
            hosts[name] = Bridge(KORVIDANE, os.path.join(work, name + "-data"), os.path.join(work, name + "-stderr.log"),
                                 timeout=TIMEOUT + REPLY_TIMEOUT)
        client, controller, observer = hosts["client"], hosts["controller"], hosts["observer"]
        variables = [coil("c0", 0), coil("c5", 5), var("hr", "HoldingRegister", 2)]
        connect(client, {"ioName": "Modbus", "commType": "TcpClient",
                         "connection": {"hostname": "127.0.0.1", "port": silent.port}, "pollPeriodMs": 1000,
                         "settings": {}, "variables": variables}, "the device that falls silent")

        port = free_port()
        connect(controller, {"ioName": "Modbus", "commType": "TcpServer",
                             "connection": {"hostname": "127.0.0.1", "port": port}, "pollPeriodMs": 1000,
                             "settings": {}, "variables": variables}, "the simulated controller")
        # The observer's cycle is long: between one of its cycles and the next
        # there is time to switch the controller's replies off and queue the
        # batch, so that its next cycle meets the silence with its writes.
        connect(observer, {"ioName": "Modbus", "commType": "TcpClient",
                           "connection": {"hostname": "127.0.0.1", "port": port}, "pollPeriodMs": 2000,
                           "settings": {}, "variables": variables}, "the observer of the simulated controller")
        after_a_cycle(observer)
        if controller.ok("server_set_replies_enabled", {"enabled": False}) is not None:
            raise AssertionError("server_set_replies_enabled answered a value")
        queue_batch(observer, [("c0", True), ("hr", 42)], 900)
        after_a_cycle(client)
        queue_batch(client, [("c0", True), ("c5", True), ("hr", 42)], 900)

        lines = write_lines(client, "CommunicationDown", "the device that falls silent", TIMEOUT + REPLY_TIMEOUT)
        expect_lines(lines, ["IO<- c0: True", "IO: write failed — c5: True (%s)" % LINK_LOST,
                             "IO: write not sent — hr: 42 (the batch stopped at 'c5')",
                             "IO: CommunicationDown — write failed"], "a batch lost with a silent device")
        if silent.writes != [(15, 0), (15, 5)]:
            raise AssertionError("the device saw the writes %s, expected coils 0 and 5" % silent.writes)
        print("a device silent on coil 5: c0 written, c5 lost with the link, hr never sent: ok")

        lines = write_lines(observer, "CommunicationDown", "the simulated controller", TIMEOUT + REPLY_TIMEOUT)
        expect_lines(lines, ["IO: write failed — c0: True (%s)" % LINK_LOST,
                             "IO: write not sent — hr: 42 (the batch stopped at 'c0')",
                             "IO: CommunicationDown — write failed"], "a batch lost with the simulated controller")
        print("the simulated controller with its replies off: the batch named, lost with the link: ok")
    finally:
        for host in hosts.values():
            host.stop()
        silent.stop()


def main():
    work = tempfile.mkdtemp(prefix="kv-modbus-outcomes-")
    try:
        server_mode_refusal(work)
        device_refuses_coil_5(work)
        lost_with_the_link(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_script(main)
