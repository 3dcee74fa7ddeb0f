#!/usr/bin/python3
"""The road of an S7 Plus connection through the real korvidane binary: connect
to the test controller (server.py, TLS 1.3), see its values, write one and see
it read back, find the controller's certificate pinned in the data folder;
then connect again with another fingerprint pinned and see the connection
refused with a text that names the new fingerprint and the pin file.

usage: bridge_road.py KORVIDANE_BINARY
Exits 0 when every step passed and prints the failing step otherwise. Every
wait is bounded and every program started is stopped at the end.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from bridge import TIMEOUT, Bridge, Lines, run_script, spawn, stop_process  # noqa: E402
import peers  # noqa: E402

KORVIDANE = sys.argv[1]
PIN_FILE = "s7plus_pinned_certs"


def main():
    peers.require_programs("openssl")
    work = tempfile.mkdtemp(prefix="kv-s7plus-road-")
    controller = host = None
    try:
        cert, key = os.path.join(work, "plc.crt"), os.path.join(work, "plc.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=plc", "-keyout", key, "-out", cert],
                       check=True, capture_output=True, timeout=TIMEOUT)
        fingerprint = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"],
                                     check=True, capture_output=True, text=True,
                                     timeout=TIMEOUT).stdout.strip().split("=", 1)[1]

        controller = spawn(["/usr/bin/python3", os.path.join(HERE, "server.py"), "--cert", cert, "--key", key],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = Lines(controller.stdout).next(time.monotonic() + TIMEOUT)
        if not line or not line.startswith("PORT "):
            raise AssertionError("the test controller did not start")
        port = int(line[5:])

        data = os.path.join(work, "data")
        host = Bridge(KORVIDANE, data, os.path.join(work, "stderr.log"))
        call, wait = host.start, host.wait_for

        def var(name, type_name, access):
            return {"name": name, "typeName": type_name, "sizeInBits": 0, "write": True, "comment": "",
                    "parameters": {"SimPlusAccessString": access, "SimPlusName": name}}

        config = {"ioName": "Siemens S7 Plus", "commType": "TcpClient",
                  "connection": {"hostname": "127.0.0.1", "port": port}, "pollPeriodMs": 50,
                  "settings": {"password": ""},
                  "variables": [var("speed", "int", "8A0E0001.A"), var("level", "float", "8A0E0001.B"),
                                var("mode", "byte", "52.1F.3")]}
        ident = call("connect", {"config": config})
        msg = wait(lambda m: m.get("id") == ident, "the connect answer")
        if not msg.get("ok"):
            raise AssertionError("connect failed: %s" % msg)
        wait(lambda m: m.get("event") == "connection-state" and m["payload"]["state"] == "Connected", "Connected")
        host.wait_value("speed", 640)
        host.wait_value("level", 1.5)
        host.wait_value("mode", 7)

        call("write", {"request": {"name": "speed", "value": -1234}})
        host.wait_value("speed", -1234, "the write read back")

        ident = call("disconnect", {})
        wait(lambda m: m.get("id") == ident, "the disconnect answer")
        entry = "[127.0.0.1]:%d" % port
        with open(os.path.join(data, PIN_FILE)) as f:
            pinned = f.read()
        if pinned != "%s %s\n" % (entry, fingerprint):
            raise AssertionError("the pin file holds %r" % pinned)
        print("bridge road: connect, values, a write read back, the certificate pinned: ok")

        # Another certificate pinned for this controller: the connection is refused.
        other = fingerprint.replace(fingerprint[:2], "00" if fingerprint[:2] != "00" else "11", 1)
        with open(os.path.join(data, PIN_FILE), "w") as f:
            f.write("%s %s\n" % (entry, other))
        ident = call("connect", {"config": config})
        wait(lambda m: m.get("id") == ident, "the second connect answer")
        msg = wait(lambda m: m.get("event") == "connection-state" and m["payload"]["state"] == "Error",
                   "the refused certificate")
        detail = msg["payload"]["detail"]
        if fingerprint not in detail or PIN_FILE not in detail:
            raise AssertionError("the refusal does not name the fingerprint and the pin file: " + detail)
        ident = call("disconnect", {})
        wait(lambda m: m.get("id") == ident, "the last disconnect answer")
        with open(os.path.join(data, PIN_FILE)) as f:
            if f.read() != "%s %s\n" % (entry, other):
                raise AssertionError("the refused certificate changed the pin file")
        print("bridge road: a changed certificate refused: ok")
    finally:
        if host is not None:
            host.stop()
        stop_process(controller)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_script(main)
