#!/usr/bin/python3
"""The road of the Capture, Barcode and History drivers through the real korvidane
binary.

Capture: korvidane reads key,value lines that socat sends over TCP and shows the
grabbed value. Barcode: korvidane plays the scanner on a TCP listener; a host write
reaches a socat client as a code line and the host shows the scanned code. History:
korvidane opens a log file, shows the last values, and a write of __time__ moves the
cursor back.

usage: bridge_road.py KORVIDANE_BINARY
Exits 0 when every step passed; prints the failing step otherwise. Every wait is
bounded and every program started here is stopped at the end.
"""
import itertools
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from bridge import TIMEOUT, Bridge, free_port, spawn, stop_process as stop, wait_port  # noqa: E402
import peers  # noqa: E402

KORVIDANE = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    peers.require_programs("socat")
    work = tempfile.mkdtemp(prefix="kv-capture-bridge-")
    host = None
    procs = []
    try:
        host = Bridge(KORVIDANE, os.path.join(work, "data"), os.path.join(work, "stderr.log"))
        call, wait = host.start, host.wait_for

        def answered(ident, what):
            msg = wait(lambda m: m.get("id") == ident, what)
            if not msg.get("ok"):
                raise AssertionError("%s failed: %s" % (what, msg))
            return msg

        def has(payload, name, value):
            return any(u.get("name") == name and u.get("ok") and u.get("value") == value for u in payload)

        def shows(name, value, what):
            wait(lambda m: m.get("event") == "values" and has(m["payload"], name, value), what)

        def var(name, params, type_name="UTF-8", write=False):
            return {"name": name, "typeName": type_name, "sizeInBits": 0, "write": write, "comment": "",
                    "parameters": params}

        # Capture from socat over TCP; socat's input stays open until the end.
        port = free_port()
        socat = spawn(["socat", "-u", "STDIN", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port],
                      stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(socat)
        time.sleep(0.3)
        grid = {"items": [{"grabber": "GrabMultipleKeyValues",
                           "selections": [{"isEnabled": True, "part": "Key"},
                                          {"isEnabled": True, "part": "Value", "left": 1, "right": 1}]}]}
        config = {"ioName": "Capture", "commType": "TcpClient",
                  "connection": {"hostname": "127.0.0.1", "port": port}, "pollPeriodMs": 50,
                  "settings": {"format": "Csv", "gridData": grid},
                  "variables": [var("Temp", {"CaptureKey": "temp"})]}
        answered(call("connect", {"config": config}), "the Capture connect")
        wait(lambda m: m.get("event") == "connection-state" and m["payload"]["state"] == "Connected", "Connected")
        socat.stdin.write("temp,21.5\r\nhum,40\r\n".encode())
        socat.stdin.flush()
        shows("Temp", "21.5", "Temp = 21.5 from socat")
        answered(call("disconnect", {}), "the Capture disconnect")
        print("capture road: key,value lines from socat over TCP shown as values: ok")

        # A peer that stays silent: the read waits for its data, so no values come.
        # A write is accepted and dropped: its IO<- line comes, no failure is logged,
        # nothing reaches the peer and the variable keeps the captured value.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(TIMEOUT)
        config = dict(config, connection={"hostname": "127.0.0.1", "port": listener.getsockname()[1]},
                      variables=[var("Temp", {"CaptureKey": "temp"}, write=True)])
        host.events.clear()
        answered(call("connect", {"config": config}), "the Capture connect to a silent peer")
        peer, _ = listener.accept()
        listener.close()
        peer.settimeout(TIMEOUT)
        wait(lambda m: m.get("event") == "connection-state" and m["payload"]["state"] == "Connected", "Connected")
        time.sleep(1.0)
        answered(call("write", {"request": {"name": "Temp", "value": "99"}}), "the write to a Capture variable")
        time.sleep(0.5)
        host.call("connection_status")  # every line before its answer is read
        early = [e for e in host.events if e["event"] == "values"]
        if early:
            raise AssertionError("values before the peer sent anything: %s" % early)
        for line in ("temp,21.5\r\n", "temp,22\r\n"):
            peer.sendall(line.encode())
            shows("Temp", line.split(",")[1].strip(), "Temp from the peer")
        log = [e["rawText"] for e in host.ok("log_query", {"sourceId": 1, "query": {}})]
        written = [line for line in log if "IO<- Temp" in line]
        failed = [line for line in log if "write" in line and "IO<-" not in line]
        if len(written) != 1 or failed:
            raise AssertionError("the App Log on a Capture write: %s" % log)
        peer.setblocking(False)
        try:
            sent = peer.recv(4096)
        except BlockingIOError:
            sent = None
        if sent is not None:
            raise AssertionError("the host sent %r to the Capture peer" % sent)
        if host.values.get("Temp") != "22":
            raise AssertionError("Temp shows %r after the write" % host.values.get("Temp"))
        answered(call("disconnect", {}), "the Capture disconnect")
        peer.close()
        print("capture road: a silent peer gives no values; a write is accepted and dropped: ok")

        # Barcode: the simulated scanner on a TCP listener, a socat client reading codes.
        port = free_port()
        config = {"ioName": "Barcode", "commType": "TcpServer",
                  "connection": {"hostname": "127.0.0.1", "port": port}, "pollPeriodMs": 50, "settings": {},
                  "variables": [var("Item", {"BarcodeMatch": "4001"}, "bool", True), var("Last", {}, "UTF-8", True)]}
        answered(call("connect", {"config": config}), "the Barcode connect")
        wait(lambda m: m.get("event") == "connection-state" and "Listening" in m["payload"]["detail"],
             "the scanner listening")
        wait_port(port)
        client = spawn(["socat", "-u", "TCP:127.0.0.1:%d" % port, "-"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
        procs.append(client)
        got = bytearray()

        def read_client():
            while True:
                chunk = client.stdout.read1(256)
                if not chunk:
                    return
                got.extend(chunk)

        threading.Thread(target=read_client, daemon=True).start()
        # A code reaches the clients served when it is scanned, and nothing shows
        # when socat's has been: codes are scanned, each new (an unchanged value is
        # not written again), until one reaches it.
        deadline = time.monotonic() + TIMEOUT
        for attempt in itertools.count():
            code = "XYZ%d" % attempt
            answered(call("write", {"request": {"name": "Last", "value": code}}), "the scanner write")
            turn = time.monotonic() + 1
            while not got and time.monotonic() < min(turn, deadline):
                time.sleep(0.05)
            if got or time.monotonic() > deadline:
                break
        while not got.endswith(b"\r\n") and time.monotonic() < deadline:
            time.sleep(0.05)
        if not re.fullmatch(rb"XYZ\d+\r\n", bytes(got)):
            raise AssertionError("the socat client did not receive one code: %r" % bytes(got))
        code = bytes(got[:-2]).decode()
        shows("Last", code, "the host shows the scanned code")
        answered(call("disconnect", {}), "the Barcode disconnect")
        print("barcode road: a host write reaches a socat client as a code, and the host shows it: ok")

        # History over a log file.
        log = os.path.join(work, "plant_2024_03_05.log")
        with open(log, "w") as f:
            f.write("09:00:00.000 IO-> Level: 0 -> 1\n09:00:05.000 IO-> Level: 1 -> 2.5\n")
        config = {"ioName": "History", "commType": "TcpClient", "connection": {}, "pollPeriodMs": 50,
                  "settings": {"files": [log, 7]}, "variables": []}
        answered(call("connect", {"config": config}), "the History connect")
        shows("Level", 2.5, "the last logged Level")
        answered(call("write", {"request": {"name": "__time__", "value": "2024-03-05 09:00:01"}}), "the cursor write")
        shows("Level", 1, "Level at the moved cursor")
        answered(call("disconnect", {}), "the History disconnect")
        print("history road: a log file's values shown, and the cursor moved by a write of __time__: ok")
    finally:
        if host is not None:
            host.stop()
        for p in procs:
            stop(p)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print("FAILED:", e)
        sys.exit(1)
