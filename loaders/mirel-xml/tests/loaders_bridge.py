#!/usr/bin/python3
"""The loader commands through the real korvidane binary: the import-file dialog
answered with a Mirel export, the loader listed for Modbus, its machines, points
and variables; then the imported variables served by the simulated Modbus server
while a libmodbus client writes known values into their registers, low word
first, and the host reads back exactly those values.

usage: loaders_bridge.py KORVIDANE_BINARY LIBMODBUS_WRITE_REGISTERS_BINARY
Set KV_BRIDGE_TRACE=1 to print every bridge line read.
Every wait is bounded and the binary is stopped at the end.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
from bridge import TIMEOUT, Bridge, free_port, Lines, run_script  # noqa: E402
import peers  # noqa: E402

KORVIDANE, WRITER = sys.argv[1], sys.argv[2]


def row(element, columns, children=""):
    return "<%s>%s%s</%s>" % (element, "".join("<%s>%s</%s>" % (k, v, k) for k, v in columns), children, element)


def export(path):
    modicon = "<Harth.Tessel.Modicon.Config>%s%s</Harth.Tessel.Modicon.Config>" % (
        row("ModiconPLC", [("Designation", "PLC1"), ("IPAddressA", "127.0.0.1")]),
        row("ModiconPoint", [("Designation", "FLOW"), ("PLC", "PLC1"),
                             ("InputType", "HOLDINGREGMSW16"), ("InpAddr", "%MW11"),
                             ("OutputType1", "HOLDINGREGMSW32"), ("OutAddr1", "%MW13"),
                             ("OutputType2", "HRVALANAREAL"), ("OutAddr2", "%MW16"),
                             ("ParameterType", "HRPARAMBLOCK"), ("PrmAddr", "%MW21")]))
    address = row("BlockAlgoAddress", [("IoSystem", "Modicon"), ("ReadOffset", "2"), ("ReadBitNo", "0")])
    pnt = "<Harth.Tessel.Pnt.Config>%s%s%s</Harth.Tessel.Pnt.Config>" % (
        row("Entity", [("Designation", "FLOW"), ("PointTypeId", "PT")]),
        row("PointType", [("Designation", "PT"), ("BlockAlgId", "FLOW1")]),
        row("BlockAlgo", [("Name", "FLOW"), ("Version", "1")],
            row("BlockAlgoParameter", [("ParameterKey", "K"), ("Type", "1"), ("Size", "32"), ("WriteAccess", "1")],
                address)))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("modicon.xml", modicon)
        z.writestr("pnt.xml", pnt)


def words_low_first(fmt, value):
    data = struct.pack("<" + fmt, value)
    return [data[i] | data[i + 1] << 8 for i in range(0, len(data), 2)]


def main():
    work = tempfile.mkdtemp(prefix="kv-loaders-bridge-")
    path = os.path.join(work, "plant.HarthSln")
    export(path)
    host = Bridge(KORVIDANE, os.path.join(work, "data"), os.path.join(work, "stderr.log"))
    try:
        call, wait, send = host.start, host.wait_for, host.send_line

        def result(cmd, args):
            ident = call(cmd, args)
            msg = wait(lambda m: m.get("id") == ident, "the answer to " + cmd)
            if not msg.get("ok"):
                raise AssertionError("%s failed: %s" % (cmd, msg))
            r = msg.get("result")
            return json.loads(r) if isinstance(r, str) and r[:1] in "[{n" else r

        # The import dialog, answered with the export's path.
        ident = call("pick_import_file", {})
        dialog = wait(lambda m: "dialog" in m, "the import dialog")
        if dialog.get("title") != "Select import file" or dialog["filters"][0]["extensions"] != \
                ["xml", "zip", "HarthSln", "HarthStd", "tpy"]:
            raise AssertionError("unexpected dialog: %s" % dialog)
        send({"dialog": dialog["dialog"], "paths": [path]})
        msg = wait(lambda m: m.get("id") == ident, "the picked path")
        picked = msg.get("result")
        if isinstance(picked, str) and picked.startswith('"'):
            picked = json.loads(picked)
        if picked != path:
            raise AssertionError("pick_import_file answered %s" % msg)

        loaders = result("list_loaders", {"ioSystem": "Modbus"})
        if not loaders or loaders[0] != {"id": "mirel-xml-modbus", "group": "MIREL", "name": "XML Modbus",
                                         "needsFile": True}:
            raise AssertionError("list_loaders answered %s" % loaders)
        ident = call("loader_get_machines", {"loaderId": "mirel-xml-modbus"})
        msg = wait(lambda m: m.get("id") == ident, "machines before a file")
        if msg.get("ok") or msg.get("error") != "no file loaded":
            raise AssertionError("machines before a file: %s" % msg)
        if result("loader_set_file", {"loaderId": "mirel-xml-modbus", "path": picked}) is not None:
            raise AssertionError("loader_set_file answered a value")
        machines = result("loader_get_machines", {"loaderId": "mirel-xml-modbus"})
        if machines != [{"name": "PLC1", "hostname": "127.0.0.1", "parameters": {}}]:
            raise AssertionError("machines: %s" % machines)
        points = result("loader_get_points", {"loaderId": "mirel-xml-modbus", "machine": machines[0]})
        if points != ["FLOW"]:
            raise AssertionError("points: %s" % points)
        loaded = result("loader_get_variables", {"loaderId": "mirel-xml-modbus", "machine": machines[0],
                                                 "points": points})
        names = [v["name"] for v in loaded["variables"]]
        if names != ["FLOW", "FLOW_OUT1", "FLOW_OUT2", "FLOW.K"] or \
                loaded["metadata"] != {"commNetHostname": "127.0.0.1"}:
            raise AssertionError("variables: %s" % loaded)
        print("loader commands through the bridge: dialog, list, file, machines, points, variables: ok")

        # The imported variables on the simulated server; a libmodbus client writes them.
        port = free_port()
        config = {"ioName": "Modbus", "commType": "TcpServer",
                  "connection": {"hostname": "127.0.0.1", "port": port}, "pollPeriodMs": 50,
                  "settings": {}, "variables": loaded["variables"]}
        ident = call("connect", {"config": config})
        wait(lambda m: m.get("id") == ident, "the server-mode connect answer")
        wait(lambda m: m.get("event") == "connection-state" and "Listening" in m["payload"]["detail"],
             "the server listening")
        by_name = {v["name"]: int(v["parameters"]["ModbusAddress"]) for v in loaded["variables"]}
        writes = {"FLOW": [1], "FLOW_OUT1": words_low_first("I", 74565), "FLOW_OUT2": words_low_first("f", 1.5),
                  "FLOW.K": words_low_first("i", -2)}
        expected = {"FLOW": 1, "FLOW_OUT1": 74565, "FLOW_OUT2": 1.5, "FLOW.K": -2}
        for name, words in writes.items():
            deadline = time.monotonic() + TIMEOUT
            while True:
                run = subprocess.run([WRITER, str(port), str(by_name[name])] + [str(w) for w in words],
                                     capture_output=True, text=True, timeout=TIMEOUT)
                if run.returncode == 0:
                    break
                if time.monotonic() > deadline:
                    raise AssertionError("libmodbus could not write %s: %s" % (name, run.stderr))
                time.sleep(0.2)

        for name, value in expected.items():
            host.wait_value(name, value, "%s = %r read back" % (name, value))
        ident = call("disconnect", {})
        wait(lambda m: m.get("id") == ident, "the disconnect answer")
        print("imported Modbus variables read what libmodbus wrote (1, 74565, 1.5, -2): ok")
    finally:
        host.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_script(main)
