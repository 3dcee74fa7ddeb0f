#!/usr/bin/python3
"""The road of a TESSEL connection through the real korvidane binary, against the
Mono WCF Tessel service: connect, see the block parameters as values, disconnect;
then the tessel-online loader's commands import the variables of two points.

usage: bridge_road.py KORVIDANE_BINARY TESSEL_SERVICE_EXE
Exits 0 when every step passed; prints the failing step otherwise. Every wait is
bounded and both programs are stopped at the end.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from bridge import TIMEOUT, Bridge, Lines, free_port, run_script, spawn, stop_process  # noqa: E402
import peers  # noqa: E402

KORVIDANE, SERVICE = sys.argv[1], sys.argv[2]
ENTITY = "0b7e6a4c-1d2e-4f00-8a9b-aabbccddeeff"


def main():
    peers.require(shutil.which("mono"), "mono is not installed: run scripts/setup")
    peers.require(os.path.exists(SERVICE), "%s was not built: Mono's C# compiler (mcs) is missing, "
                  "run scripts/setup and build again" % SERVICE)
    work = tempfile.mkdtemp(prefix="kv-tessel-bridge-")
    port = free_port()
    service = spawn(["mono", SERVICE, str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT)
    host = None
    try:
        out = Lines(service.stdout)
        deadline = time.monotonic() + 60
        seen = []
        while (line := out.next(deadline)) != "ready %d" % port:
            if line is None:
                raise AssertionError("the Mono Tessel service did not become ready:\n" + "\n".join(seen[-30:]))
            seen.append(line)
        host = Bridge(KORVIDANE, os.path.join(work, "data"), os.path.join(work, "stderr.log"))

        def var(name, key, bits=0):
            return {"name": name, "typeName": "double", "sizeInBits": bits, "write": False, "comment": "",
                    "parameters": {"TesselEntityId": ENTITY, "TesselKey": key}}

        config = {"ioName": "TESSEL", "commType": "TcpClient",
                  "connection": {"hostname": "127.0.0.1", "port": port}, "pollPeriodMs": 100, "settings": {},
                  "variables": [var("sp", "Setpoint"), var("run", "Running", 1), var("label", "Label")]}
        ident = host.start("connect", {"config": config})
        host.wait_for(lambda m: (m.get("id") == ident and not m.get("ok")) or
                      (m.get("event") == "connection-state" and m["payload"]["state"] == "Connected"), "Connected")
        host.wait_value("sp", 12.5)
        host.wait_value("run", True)
        host.wait_value("label", "Pump 0b7e")
        host.ok("disconnect", {})
        print("bridge road: TESSEL connect, block parameters as values, disconnect: ok")

        loader = "tessel-online"
        host.ok("loader_set_settings", {"loaderId": loader, "settings": {"hostname": "127.0.0.1", "port": port}})
        machines = host.ok("loader_get_machines", {"loaderId": loader})
        if [m["name"] for m in machines] != ["Boiler house", "7"]:
            raise AssertionError("machines: %s" % machines)
        points = host.ok("loader_get_points", {"loaderId": loader, "machine": machines[0]})
        if points != ["Bad", "P1", "P2", "P3"]:
            raise AssertionError("points: %s" % points)
        loaded = host.ok("loader_get_variables", {"loaderId": loader, "machine": machines[0], "points": ["P1"]})
        names = [v["name"] for v in loaded["variables"]]
        if names != ["P1.Count", "P1.Label", "P1.Running", "P1.Setpoint"]:
            raise AssertionError("variables: %s" % names)
        print("bridge road: tessel-online machines, points and variables: ok")
    finally:
        if host is not None:
            host.stop()
        stop_process(service)


run_script(main)
