"""The repository's samples through the korvidane binary, as a newcomer tries them
from the source folder: each loader sample under samples/loaders imported with
its loader (machines, points, variables), every command line of docs/logs.md in
the page's order in a host just started, each answer against the one the page
shows under it (an entry's id aside; each log example must load entries, and
its text must be the example shown above it), every entry type the page names
spelled as log_query takes it, the same logs from samples/logs through log_add_file,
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


def logs_page():
    """The page's text, and (command, the answer shown under it, the block above it)
    of each command line of docs/logs.md, in page order."""
    text = open(os.path.join(SOURCE, "docs", "logs.md"), encoding="utf-8").read()
    blocks = re.findall(r"^```\n(.*?)```$", text, flags=re.M | re.S)
    out = []
    for i, block in enumerate(blocks):
        if block.startswith('{"id"') and '"cmd"' in block:
            shown = json.loads(blocks[i + 1]) if i + 1 < len(blocks) and '"ok"' in blocks[i + 1] else None
            out.append((json.loads(block), shown, blocks[i - 1] if i else ""))
    return text, out


def without_entry_ids(value):
    """An answer with the ids of the log entries in it left out: they are unique
    across sources, and the App Log takes them too."""
    if isinstance(value, list):
        return [without_entry_ids(v) for v in value]
    if isinstance(value, dict):
        return {k: without_entry_ids(v) for k, v in value.items() if not (k == "id" and "entryType" in value)}
    return value


def entry_type_faults(host, text):
    """Every entry type the page names (quoted or in backticks) must be spelled as
    log_query's `types` takes it."""
    error = host.call("log_query", {"sourceId": 1, "query": {"types": ["?"]}})["error"]
    names = re.findall(r"`(\w+)`", error.split("expected", 1)[1])
    by_lower = {n.lower(): n for n in names}
    faults = []
    for word in sorted(set(re.findall(r'["`](\w+)["`]', text))):
        if word.lower() in by_lower and word != by_lower[word.lower()]:
            faults.append("docs/logs.md names the entry type %s; log_query takes %s" % (word, by_lower[word.lower()]))
    return faults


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

            text, examples = logs_page()
            loaded = []
            for command, shown, above in examples:
                answer = host.call(command["cmd"], command.get("args", {}))
                answer["id"] = command["id"]
                if shown is None:
                    faults.append("docs/logs.md shows no answer under %s" % json.dumps(command))
                elif without_entry_ids(answer) != without_entry_ids(shown):
                    faults.append("docs/logs.md: %s answers %s" % (json.dumps(command), json.dumps(answer)))
                if command["cmd"] == "log_add_file_content":
                    if command["args"]["content"] != above:
                        faults.append("the command line for %s does not paste the example above it"
                                      % command["args"]["name"])
                    if answer["ok"]:
                        loaded.append((command["args"]["name"], answer["result"]))
            if len(loaded) != 3:
                faults.append("docs/logs.md pastes %d examples, not one a format" % len(loaded))
            faults += entry_type_faults(host, text)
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
