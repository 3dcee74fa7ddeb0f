#!/usr/bin/python3
"""The road of a CLX connection through the real korvidane binary.

Server mode: one korvidane plays the Logix controller on port 44818 (the
port the npm clients know) of a loopback address of its own; st-ethernet-ip writes a tag and the host sees it,
the host writes a tag and st-ethernet-ip reads it. Client mode: a second
korvidane connects to that controller (Large Forward Open over route 1,0,
batched reads), sees its values, writes one that the controller and
st-ethernet-ip then see, and disconnects.

usage: bridge_road.py KORVIDANE_BINARY
Set KV_BRIDGE_TRACE=1 to print every bridge line read.
Exits 0 when every step passed; prints the failing step otherwise. Every wait is
bounded and every program is stopped at the end.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from bridge import TIMEOUT, Bridge, free_loopback_address, run_script  # noqa: E402
import peers  # noqa: E402

KORVIDANE = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))
PORT = 44818  # the npm clients know no other: each run takes an address of its own
ADDRESS = None


def Host(work, label):
    """One korvidane process, its data folder and standard error under `work`."""
    return Bridge(KORVIDANE, os.path.join(work, label), os.path.join(work, label + ".log"))


def st(*args):
    """One st-ethernet-ip read or write; the value it read."""
    r = subprocess.run(["node", os.path.join(HERE, "st_cli.js"), *args], capture_output=True, text=True,
                       timeout=TIMEOUT, env=dict(os.environ, KV_ENIP_HOST=ADDRESS))
    if r.returncode != 0:
        raise AssertionError("st-ethernet-ip %s failed: %s" % (" ".join(args), r.stderr[-500:]))
    return json.loads(r.stdout.strip().splitlines()[-1])["value"]


def var(name, type_name, bits, tag):
    return {"name": name, "typeName": type_name, "sizeInBits": bits, "write": True, "comment": "",
            "parameters": {"ClxPath": tag}}


VARIABLES = [var("count", "int", 32, "Count"), var("level", "float", 32, "Level"),
             var("bit3", "Bool", 1, "Flags.3")]


def main():
    global ADDRESS
    peers.node_modules("st-ethernet-ip")
    ADDRESS = free_loopback_address(PORT)
    work = tempfile.mkdtemp(prefix="kv-clx-bridge-")
    hosts = []
    try:
        controller = Host(work, "controller")
        hosts.append(controller)
        config = {"ioName": "CLX", "commType": "TcpServer",
                  "connection": {"hostname": ADDRESS, "port": PORT}, "pollPeriodMs": 50,
                  "settings": {}, "variables": VARIABLES}
        controller.ok("connect", {"config": config}, "the server-mode connect")
        controller.wait_for(lambda m: m.get("event") == "connection-state" and "Listening" in m["payload"]["detail"],
                        "the controller listening")

        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                st("write", "Count", "321")
                break
            except AssertionError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        controller.wait_value("count", 321, "count = 321 from st-ethernet-ip")
        controller.ok("write", {"request": {"name": "level", "value": 4.5}}, "the host write")
        deadline = time.monotonic() + TIMEOUT
        while st("read", "Level") != 4.5:
            if time.monotonic() > deadline:
                raise AssertionError("st-ethernet-ip did not read the host's write of 4.5")
            time.sleep(0.1)
        print("server road: st-ethernet-ip write seen by the host, host write read by st-ethernet-ip: ok")

        client = Host(work, "client")
        hosts.append(client)
        config = {"ioName": "CLX", "commType": "TcpClient",
                  "connection": {"hostname": ADDRESS, "port": PORT}, "pollPeriodMs": 50,
                  "settings": {"routePath": "1,0", "connected": True, "batch": True}, "variables": VARIABLES}
        client.ok("connect", {"config": config}, "the client connect")
        client.wait_for(lambda m: m.get("event") == "connection-state" and m["payload"]["state"] == "Connected",
                        "Connected")
        client.wait_value("count", 321, "count = 321 read by the client")
        client.wait_value("level", 4.5, "level = 4.5 read by the client")

        client.ok("write", {"request": {"name": "count", "value": 9000}}, "the client write")
        client.ok("write", {"request": {"name": "bit3", "value": True}}, "the client bit write")
        controller.wait_value("count", 9000, "the controller seeing count = 9000")
        controller.wait_value("bit3", True, "the controller seeing bit3 set")
        if st("read", "Count") != 9000:
            raise AssertionError("st-ethernet-ip does not read the client's write of 9000")

        result = client.ok("disconnect", {}, "the client disconnect")
        if not isinstance(result, dict) or result.get("state") != "Disconnected":
            raise AssertionError("disconnect answered %s" % result)
        controller.ok("disconnect", {}, "the server-mode disconnect")
        print("client road: connect, values, write seen by the controller and st-ethernet-ip, disconnect: ok")
    finally:
        for h in hosts:
            h.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_script(main)
