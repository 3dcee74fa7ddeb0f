#!/usr/bin/python3
"""The road of an ADS connection through the real korvidane binary, against the
ADS test device: both ADS loaders through the loader commands (the symbol
upload of the live device and a .tpy file), then a connection with the imported
variables and one symbolic variable, its values, a write by symbol handle and a
raw memory write seen by the device, and a disconnect that gives the symbol
handle back on the same link.

usage: bridge_road.py KORVIDANE_BINARY
Exits 0 when every step passed; prints the failing step otherwise.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from bridge import TIMEOUT, Bridge, Lines, free_port, run_script, spawn, stop_process  # noqa: E402
import peers  # noqa: E402

KORVIDANE = sys.argv[1]
NET_ID = "5.24.77.10.1.1"

TPY = """<?xml version="1.0" encoding="ISO-8859-1"?>
<PlcProjectInfo><Symbols>
<Symbol><Name>.bStart</Name><Type>BOOL</Type><IGroup>61472</IGroup><IOffset>0</IOffset><BitSize>1</BitSize></Symbol>
<Symbol><Name>MAIN.wStatus</Name><Type>WORD</Type><IGroup>16416</IGroup><IOffset>4</IOffset></Symbol>
<Symbol><Name>MAIN.sName</Name><Type>STRING(80)</Type><IGroup>16416</IGroup><IOffset>16</IOffset></Symbol>
</Symbols></PlcProjectInfo>
"""


def main():
    work = tempfile.mkdtemp(prefix="kv-ads-bridge-")
    port = free_port()
    log = os.path.join(work, "requests.jsonl")
    device = spawn(["/usr/bin/python3", os.path.join(HERE, "ads_device.py"), "--port", str(port),
                   "--log", log], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    host = None
    try:
        if not (Lines(device.stdout).next(time.monotonic() + TIMEOUT) or "").startswith("PORT"):
            raise AssertionError("the ADS device did not start")
        host = Bridge(KORVIDANE, os.path.join(work, "data"), os.path.join(work, "stderr.log"))
        call, wait = host.start, host.wait_for

        def result(cmd, args):
            ident = call(cmd, args)
            msg = wait(lambda m: m.get("id") == ident, "the answer to " + cmd)
            if not msg.get("ok"):
                raise AssertionError("%s failed: %s" % (cmd, msg))
            r = msg.get("result")
            return json.loads(r) if isinstance(r, str) and r[:1] in "[{n" else r

        def requests():
            with open(log) as f:
                return [json.loads(line) for line in f if line.strip()]

        # The loaders.
        ids = [l["id"] for l in result("list_loaders", {"ioSystem": "ADS"})]
        if ids != ["ads-tpy", "ads-online"]:
            raise AssertionError("loaders: %s" % ids)
        settings = {"sourceAmsNetId": "10.1.1.1.1.1", "targetAmsNetId": NET_ID, "twincatVersion": "TwinCAT 3",
                    "amsPortTarget": 0, "amsPortSource": 32905}
        result("loader_set_settings", {"loaderId": "ads-online",
                                       "settings": dict(settings, hostname="127.0.0.1", port=port)})
        machines = result("loader_get_machines", {"loaderId": "ads-online"})
        if [m["name"] for m in machines] != ["127.0.0.1"]:
            raise AssertionError("machines: %s" % machines)
        points = result("loader_get_points", {"loaderId": "ads-online", "machine": machines[0]})
        if points != ["Inputs", "Outputs", "Other"]:
            raise AssertionError("points: %s" % points)
        online = result("loader_get_variables", {"loaderId": "ads-online", "machine": machines[0],
                                                 "points": points})["variables"]
        names = [v["name"] for v in online]
        if names != ["bStart", "bLamp", "MAIN.nCount", "MAIN.wStatus", "MAIN.rTemp", "MAIN.lrSet", "gCounter"]:
            raise AssertionError("online variables: %s" % names)

        tpy = os.path.join(work, "plc.tpy")
        with open(tpy, "w", encoding="latin-1") as f:
            f.write(TPY)
        result("loader_set_file", {"loaderId": "ads-tpy", "path": tpy})
        machine = result("loader_get_machines", {"loaderId": "ads-tpy"})[0]
        from_file = result("loader_get_variables", {"loaderId": "ads-tpy", "machine": machine,
                                                    "points": ["Inputs", "Other"]})["variables"]
        if [v["name"] for v in from_file] != ["bStart", "MAIN.wStatus"] or \
                from_file[1]["parameters"] != online[3]["parameters"]:
            raise AssertionError("tpy variables: %s" % from_file)
        print("ADS loaders through the bridge: online upload and .tpy file: ok")

        # A connection: the imported variables with MAIN.nCount by symbol handle.
        variables = [v for v in online if v["name"] != "MAIN.nCount"]
        variables.append({"name": "MAIN.nCount", "typeName": "Int32 LittleEndian", "sizeInBits": 32,
                          "write": True, "comment": "", "parameters": {}})
        config = {"ioName": "ADS", "commType": "TcpClient", "connection": {"hostname": "127.0.0.1", "port": port},
                  "pollPeriodMs": 50, "settings": settings, "variables": variables}
        ident = call("connect", {"config": config})
        wait(lambda m: (m.get("id") == ident and not m.get("ok")) or
             (m.get("event") == "connection-state" and m["payload"]["state"] == "Connected"), "Connected")
        host.wait_value("MAIN.nCount", struct.unpack("<i", bytes([0x20, 0x27, 0x2E, 0x35]))[0])
        host.wait_value("MAIN.rTemp", 21.5)
        host.wait_value("bLamp", False)

        result("write", {"request": {"name": "MAIN.nCount", "value": 777}})
        host.wait_value("MAIN.nCount", 777, "MAIN.nCount = 777 read back")
        handle_writes = [r for r in requests() if r["cmd"] == 3 and r.get("group") == 0xF005]
        if not handle_writes or handle_writes[-1]["data"] != struct.pack("<i", 777).hex():
            raise AssertionError("no write by handle of 777: %s" % handle_writes)

        # A raw byte into the 0xF030 area (bLamp's bit 0 at offset 0).
        areas = result("connection_memory", {})
        keys = [a["key"] for a in (areas if isinstance(areas, list) else areas.get("areas", []))]
        if "0xF030" not in keys:
            raise AssertionError("memory areas: %s" % keys)
        result("connection_memory_write", {"areaIndex": keys.index("0xF030"), "offset": 0, "bytes": [0x31]})
        host.wait_value("bLamp", True, "bLamp set by the raw write")

        conn = [r for r in requests() if r["cmd"] == 9 and r.get("group") == 0xF003][-1]["conn"]
        ident = call("disconnect", {})
        wait(lambda m: m.get("id") == ident, "the disconnect answer")
        deadline = time.monotonic() + TIMEOUT
        while not [r for r in requests() if r["conn"] == conn and r["cmd"] == 3 and r.get("group") == 0xF006]:
            if time.monotonic() > deadline:
                raise AssertionError("the symbol handle was not released on its link")
            time.sleep(0.05)
        print("ADS connection through the bridge: values, write by handle, raw write, handle released: ok")
    finally:
        if host is not None:
            host.stop()
        stop_process(device)
        shutil.rmtree(work, ignore_errors=True)


run_script(main)
