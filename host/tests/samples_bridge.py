"""The repository's samples through the korvidane binary, as a newcomer tries them
from the source folder: each loader sample under samples/loaders imported with
its loader (machines, points, variables), each log example of docs/logs.md
pasted with log_add_file_content (each must load entries, and its text must be
the example shown above it), the same logs from samples/logs through log_add_file,
and a History session over the sample driver-traffic log, whose status names
the driver."""
import json
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import Bridge  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def var(name, type_name, size, write, **parameters):
    return {"name": name, "typeName": type_name, "sizeInBits": size, "write": write, "comment": "",
            "parameters": parameters}


def modbus(name, type_name, size, address):
    return var(name, type_name, size, False, ModbusArea="HoldingRegister", ModbusAddress=str(address), ModbusBit="0")


def s7(name, type_name, size, write, db, address, bit, **more):
    return var(name, type_name, size, write, **{"SiemensDataType": "DataBlock", "SiemensDb": str(db),
                                                "SiemensAddress": str(address), "SiemensBit": str(bit)}, **more)


def ads(name, type_name, size, write, group, offset):
    return var(name, type_name, size, write, AdsIndexGroup=str(group), AdsIndexOffset=str(offset))


# loader, sample, machine asked for, its points, the points imported, the variables and metadata expected.
LOADERS = [
    ("mirel-xml-modbus", "samples/loaders/modbus-project.xml",
     [{"name": "PLC1", "hostname": "127.0.0.1", "parameters": {}},
      {"name": "PLC2", "hostname": "10.0.0.6", "parameters": {}}],
     ["PUMP1_FLOW", "TANK1_LEVEL"], ["TANK1_LEVEL", "PUMP1_FLOW"],
     [modbus("TANK1_LEVEL", "UInt16 LittleEndian", 16, 100),
      modbus("TANK1_LEVEL_OUT1", "UInt16 LittleEndian", 16, 101),
      modbus("TANK1_LEVEL_PRM", "UInt32 LittleEndian", 32, 110),
      modbus("PUMP1_FLOW", "Single LittleEndian", 32, 200)],
     {"commNetHostname": "127.0.0.1"}),
    ("mirel-xml-siemens", "samples/loaders/s7-project.zip",
     [{"name": "OVEN_PLC", "hostname": "127.0.0.1", "parameters": {}}],
     ["OVEN1_CTRL", "OVEN1_TEMP"], ["OVEN1_TEMP", "OVEN1_CTRL"],
     [s7("OVEN1_TEMP_INP", "UInt16 BigEndian", 16, False, 20, 4, 0),
      s7("OVEN1_TEMP_OUT1", "UInt16 BigEndian", 16, False, 20, 6, 0),
      s7("OVEN1_CTRL.ENABLE", "Bool", 1, True, 30, 100, 1, Gt="", Sort="2", Unit="", Decimals="0"),
      s7("OVEN1_CTRL.GAIN", "UInt16 BigEndian", 16, True, 30, 102, 0, Gt="", Sort="1", Unit="%", Decimals="1")],
     {"commNetHostname": "127.0.0.1"}),
    ("ads-tpy", "samples/loaders/plc.tpy",
     [{"name": "Machine", "hostname": "", "parameters": {}}],
     ["Inputs", "Outputs", "Other"], ["Inputs", "Outputs", "Other"],
     [ads("bStart", "Bool", 1, False, 61472, 0),
      ads("nLevel", "Int16 LittleEndian", 16, False, 61472, 2),
      ads("bPump", "Bool", 1, True, 61488, 0),
      ads("fSetpoint", "Double LittleEndian", 64, True, 61488, 8),
      ads("MAIN.nCycles", "UInt32 LittleEndian", 32, False, 16448, 100)],
     {}),
]


def log_examples():
    """(example text, log_add_file_content arguments) of each format on docs/logs.md."""
    text = open(os.path.join(SOURCE, "docs", "logs.md"), encoding="utf-8").read()
    blocks = re.findall(r"^```\n(.*?)```$", text, flags=re.M | re.S)
    out = []
    for before, block in zip(blocks, blocks[1:]):
        if block.startswith('{"id"') and "log_add_file_content" in block:
            out.append((before, json.loads(block)["args"]))
    return out


def main():
    binary = os.path.abspath(sys.argv[1])
    faults = []
    os.chdir(SOURCE)
    with tempfile.TemporaryDirectory() as data:
        host = Bridge(binary, data, os.path.join(data, "stderr.log"))
        try:
            for loader, path, machines, points, chosen, variables, metadata in LOADERS:
                host.ok("loader_set_file", {"loaderId": loader, "path": path}, "%s reading %s" % (loader, path))
                got = host.ok("loader_get_machines", {"loaderId": loader})
                if got != machines:
                    faults.append("%s machines: %s" % (path, json.dumps(got)))
                got = host.ok("loader_get_points", {"loaderId": loader, "machine": machines[0]})
                if got != points:
                    faults.append("%s points: %s" % (path, json.dumps(got)))
                got = host.ok("loader_get_variables", {"loaderId": loader, "machine": machines[0], "points": chosen})
                if got != {"variables": variables, "metadata": metadata}:
                    faults.append("%s variables: %s" % (path, json.dumps(got)))

            examples = log_examples()
            if len(examples) != 3:
                faults.append("docs/logs.md shows %d pasted examples, not one a format" % len(examples))
            loaded = []
            for shown, args in examples:
                if args["content"] != shown:
                    faults.append("the command line for %s does not paste the example above it" % args["name"])
                loaded.append((args["name"], host.ok("log_add_file_content", args)))
            for name in sorted(os.listdir("samples/logs")):
                loaded.append((name, host.ok("log_add_file", {"path": "samples/logs/" + name})))
            counts = {s["id"]: s["entryCount"] for s in host.ok("log_get_sources")}
            for name, source in loaded:
                if counts.get(source, 0) == 0:
                    faults.append("%s (source %s) loaded no entry" % (name, source))

            config = {"ioName": "History", "commType": "TcpClient", "connection": {}, "pollPeriodMs": 100,
                      "settings": {"files": ["samples/logs/plant_2026_12_01.log"]}, "variables": []}
            host.ok("connect", {"config": config})
            state = host.wait_for(lambda m: m.get("event") == "connection-state" and
                                  m["payload"]["state"] in ("Connected", "Error"), "the History session's state")
            if state["payload"] != {"state": "Connected", "detail": "Connected to History"}:
                faults.append("the History session says %s" % json.dumps(state["payload"]))
            host.ok("disconnect")
        finally:
            host.stop()
    for f in faults:
        print(f)
    print("%d loader samples and %d log examples checked, %d faults" % (len(LOADERS), len(examples), len(faults)))
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
