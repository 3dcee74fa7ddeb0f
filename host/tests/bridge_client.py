#!/usr/bin/python3
"""Drives the real korvidane binary over its stdin/stdout bridge.

usage: bridge_client.py KORVIDANE_BINARY DATA_DIR
Exits 0 when every check passed; prints the first failure otherwise.
"""
import json
import os
import select
import socket
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import Bridge, run_script  # noqa: E402

BINARY, DATA = sys.argv[1], sys.argv[2]
TIMEOUT = 20.0

# A port held by this script for the whole run: the stored MCP settings name it,
# so the autostart of the second run fails to bind it.
HELD = socket.socket()
HELD.bind(("127.0.0.1", 0))
HELD.listen(1)
MCP_PORT = HELD.getsockname()[1]


class Host(Bridge):
    def __init__(self):
        super().__init__(BINARY, DATA, os.path.join(DATA, "..", "stderr.log"),
                         env={"HOSTNAME": "bridge-test-host", "COMPUTERNAME": None}, timeout=TIMEOUT)

    def ok(self, cmd, args=None):
        a = self.call(cmd, args)
        check(a["ok"], "%s failed: %s" % (cmd, a.get("error")))
        return a["result"]

    def err(self, cmd, args=None):
        a = self.call(cmd, args)
        check(not a["ok"], "%s should fail, answered %r" % (cmd, a.get("result")))
        return a["error"]

    def close(self):
        self.proc.stdin.close()
        rest = self.out.buffer + self.proc.stdout.read()
        code = self.proc.wait(timeout=TIMEOUT)
        check(code == 0, "the host ended with %d at the end of input" % code)
        check(rest.strip() == b"", "output after the end of input: %r" % rest)


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def eq(actual, expected, what):
    check(actual == expected, "%s: expected %r, got %r" % (what, expected, actual))


SECRET = "hunter2-not-in-clear"


def first_run():
    h = Host()

    # Registry: every transport of the build in order, the 15 drivers sorted by name.
    reg = h.ok("get_registry", {"unknown": 1})
    comms = [c["comm_type"] for c in reg["comm_types"]]
    order = ["TcpClient", "TcpServer", "Udp", "WebSocket", "WsServer", "Serial", "Ssh", "RawEther"]
    eq(comms, [c for c in order if c in comms], "transport order")
    check("TcpClient" in comms and "TcpServer" in comms, "the TCP transports are registered")
    eq(reg["comm_types"][1], {"comm_type": "TcpServer", "view_id": "comm.tcp.server", "is_server": True}, "TcpServer info")
    eq([s["name"] for s in reg["io_systems"]],
       ["ABx", "ADS", "Barcode", "Capture", "CLX", "Firmata", "History", "Modbus", "MQTT", "OPC DA", "OPC UA",
        "ReDedide", "Siemens S7", "Siemens S7 Plus", "TESSEL"], "driver order")
    modbus = next(s for s in reg["io_systems"] if s["name"] == "Modbus")
    eq(list(modbus.keys()), ["name", "ioType", "settingsViewId", "variableFields", "settingsFields",
                             "supportedCommTypes", "isPolling", "supportsMemoryWrite"], "IoSystemInfo keys")
    eq(modbus["supportedCommTypes"], ["TcpClient", "TcpServer", "Udp", "Serial", "WebSerial"], "Modbus transports")

    # Network information: the host name from the environment, loopback first.
    net = h.ok("get_network_info")
    eq(net["hostname"], "bridge-test-host", "host name")
    check(net["interfaces"] and net["interfaces"][0]["isLoopback"], "loopback adapter listed first")
    lo = [e for e in net["interfaces"][0]["entries"] if e["address"] == "127.0.0.1"]
    eq(lo[0]["cidr"], "127.0.0.1/8", "loopback cidr")
    eq(lo[0]["network"], "127.0.0.0", "loopback network")

    # The dispatcher's own texts.
    eq(h.err("Write"), "Command Write not found", "unknown command")
    eq(h.err("write "), "Command write  not found", "name with a blank")
    eq(h.err("get_connection", {"id": 5}),
       "invalid args `id` for command `get_connection`: invalid type: integer `5`, expected a string", "ill-typed arg")
    eq(h.err("get_connection"),
       "invalid args `id` for command `get_connection`: command get_connection missing required key id", "missing arg")
    eq(h.err("connection_memory_decode", {"bytes": [1, 256]}),
       "invalid args `bytes` for command `connection_memory_decode`: invalid value: integer `256`, expected u8",
       "byte out of range")

    # Lines that are not one JSON object get an error line that says where the
    # line broke and what was expected there; the bridge goes on.
    refused = "bridge: a line must be one JSON object: "
    for bad, where in [
            (b"not json\n", "at byte 1: invalid literal, expected a JSON value"),
            (b"[1, 2]\n", "at byte 0: found an array, expected an object"),
            (b"  42\n", "at byte 2: found a number, expected an object"),
            (b"[" * 100000 + b"]" * 100000 + b"\n", "at byte 127: recursion limit exceeded (more than 127 nested levels)"),
            (b'{"cmd": "x\xff"}\n', "at byte 10: invalid string: ill-formed UTF-8 byte, expected a JSON value"),
            (b'{"id": 1, "cmd" 2}\n', "at byte 16: unexpected number literal, expected ':'"),
            (b'{"id": 1} x\n', "at byte 10: invalid literal, expected end of input")]:
        h.send_raw(bad)
        msg = h.read_line()
        h.answers.pop(None, None)
        eq((msg["ok"], msg["error"]), (False, refused + where), "error line for %r" % bad[:12])
    eq(h.err("get_connection", {"id": "nope"}), "connection nope not found", "bridge still serving")

    # A key given twice inside an argument is refused, not read as its last value.
    h.send_raw(b'{"id":"dup","cmd":"mcp_set_config","args":{"config":{"enabled":false,"port":1,"port":2}}}\n')
    while "dup" not in h.answers:
        h.read_line()
    dup = h.answers.pop("dup")
    eq((dup["ok"], dup.get("error")), (False, "invalid args `config` for command `mcp_set_config`: duplicate field `port`"),
       "repeated key refused")
    eq(h.ok("mcp_get_config")["port"], 3900, "the refused config was not stored")

    # Connections: create, save with a password, list, rename, export, import.
    created = h.ok("create_connection", {"input": {"name": "Press line", "ioName": "Modbus"}})
    eq(created["commType"], "TcpClient", "default transport")
    eq(created["pollPeriodMs"], 500, "default poll period")
    eq(created["settings"], {"concurrentRequests": 8, "ignoreSlaveId": False, "optimizeGaps": True},
       "the driver's own defaults")
    eq(h.err("create_connection", {"input": {"name": "x", "ioName": "modbus"}}), "unknown I/O system: modbus",
       "driver names match exactly")
    cid = created["id"]
    conn = dict(created)
    conn["connection"] = {"hostname": "plc1", "port": 502, "password": SECRET}
    conn["variables"] = [{"name": "speed", "typeName": "UInt16", "sizeInBits": 16, "write": True, "comment": "",
                          "parameters": {"ModbusArea": "HoldingRegister", "ModbusAddress": "10"}}]
    eq(h.ok("save_connection", {"conn": conn}), None, "save answers null")
    changed = dict(conn, ioName="ADS")
    eq(h.err("save_connection", {"conn": changed}),
       "cannot change I/O type after creation (was Modbus, attempted ADS)", "io type is fixed")
    eq(h.err("save_connection", {"conn": dict(conn, id="no-such-id")}), "connection no-such-id not found",
       "save never creates")
    summary = h.ok("rename_connection", {"id": cid, "name": "Line 3: Press/Oven?"})
    eq(summary["name"], "Line 3: Press/Oven?", "renamed")
    eq(summary["target"], "plc1:502", "summary target")
    eq((summary["address"], summary["variableCount"], summary["writeCount"]), ("plc1", 1, 1), "summary counts")
    listed = h.ok("list_connections")
    eq([c["id"] for c in listed], [cid], "list after create")

    package = h.ok("export_package", {"id": cid})
    check(package.startswith('{\n  "name"'), "package is pretty JSON starting with name: %r" % package[:20])
    doc = json.loads(package)
    check("id" not in doc and "createdAt" not in doc, "a package has no identity")
    eq(doc["connection"]["password"], "", "exported password is blank")
    imported = h.ok("import_connection_from_json", {"json": package})
    check(imported["id"] != cid, "import gives a new id")
    eq(imported["variables"], conn["variables"], "imported variables")
    eq(h.err("import_connection_from_json", {"json": "{}"}),
       "File is not a valid Korvidane connection or package", "import of something else")

    # Runtime store.
    eq(h.ok("runtime_get", {"connId": cid, "key": "view"}), None, "absent runtime value")
    eq(h.ok("runtime_set", {"connId": cid, "key": "view", "value": {"tab": 2, "zoom": 1.5}}), None, "runtime_set")
    eq(h.ok("runtime_get", {"connId": cid, "key": "view"}), {"tab": 2, "zoom": 1.5}, "runtime value")
    eq(h.ok("mcp_get_config"), {"enabled": False, "port": 3900, "bindAll": False}, "default MCP settings")
    eq(h.ok("runtime_set", {"connId": "__app__", "key": "mcp", "value": {"enabled": True, "port": MCP_PORT}}), None,
       "MCP settings through the runtime store")
    eq(h.ok("mcp_get_config"), {"enabled": True, "port": MCP_PORT, "bindAll": False}, "stored MCP settings")

    # Memory decode: two bytes give 8- and 16-bit rows only.
    rows = h.ok("connection_memory_decode", {"bytes": [0x12, 0x34]})
    names = [r["name"] for r in rows]
    check("UInt16 BigEndian" in names and "Int8" in names, "16- and 8-bit decoders answer")
    check(not any(n.startswith(("Int32", "UInt32", "Int64", "UInt64")) for n in names),
          "no 32/64-bit decoder for two bytes: %r" % names)
    eq(next(r["value"] for r in rows if r["name"] == "UInt16 BigEndian"), "4660", "big-endian value")

    # Dialogs: a save answered, an open cancelled, an open answered.
    target = os.path.join(DATA, "..", "user-copy.korvidane.json")
    pending = h.start("save_connection_to_file", {"id": cid})
    q = h.wait_dialog()
    eq((q["kind"], q["title"], q["defaultName"], q["multiple"]),
       ("save", "Save connection", "Line 3_ Press_Oven_.korvidane.json", False), "save dialog question")
    eq(q["filters"], [{"name": "Korvidane Connection", "extensions": ["json"]}], "dialog filters")
    # An inline command is answered while the dialog waits.
    eq(h.ok("runtime_get", {"connId": cid, "key": "view"})["tab"], 2, "inline command during a dialog")
    h.send_line({"dialog": q["dialog"], "paths": [target]})
    a = h.wait(pending)
    eq(a, {"id": pending, "ok": True, "result": True}, "save answered true")
    with open(target) as f:
        user_doc = json.load(f)
    eq(user_doc["connection"]["password"], "", "user file has a blank password")
    eq(user_doc["id"], cid, "user file keeps the id")

    pending = h.start("open_connection_from_file")
    q = h.wait_dialog()
    eq((q["kind"], q["title"], q["defaultName"]), ("open", "Open connection", None), "open dialog question")
    h.send_line({"dialog": q["dialog"], "paths": None})
    eq(h.wait(pending)["result"], None, "cancelled open answers null")

    pending = h.start("save_connection_to_file", {"id": cid})
    q = h.wait_dialog()
    h.send_line({"dialog": q["dialog"], "paths": None})
    eq(h.wait(pending)["result"], False, "cancelled save answers false")

    pending = h.start("open_connection_from_file")
    q = h.wait_dialog()
    h.send_line({"dialog": q["dialog"], "paths": [target]})
    opened = h.ok_answer = h.wait(pending)
    check(opened["ok"], "open answered: %r" % opened)
    check(opened["result"]["id"] not in (cid, imported["id"]), "opened file gets a new id")

    eq(len(h.ok("list_connections")), 3, "three connections")
    eq(h.ok("delete_connection", {"id": imported["id"]}), None, "delete")
    eq(h.ok("delete_connection", {"id": "never-there"}), None, "delete of an unknown id")
    h.close()
    return cid, opened["result"]["id"]


def second_run(cid, opened_id):
    # The store file keeps the password only in protected form; the key file is private.
    with open(os.path.join(DATA, cid + ".json")) as f:
        text = f.read()
    check(SECRET not in text, "the password is in clear text in the store file")
    check("korvidaneProtected" in text, "the password is stored protected")
    mode = stat.S_IMODE(os.stat(os.path.join(DATA, "secret.key")).st_mode)
    eq(mode, 0o600, "key file mode")
    check(os.path.exists(os.path.join(DATA, "runtime", cid + ".json")), "runtime namespace file")

    h = Host()
    eq(h.ok("mcp_get_config")["port"], MCP_PORT, "MCP settings survived")
    ids = sorted(c["id"] for c in h.ok("list_connections"))
    eq(ids, sorted([cid, opened_id]), "connections after a restart")
    conn = h.ok("get_connection", {"id": cid})
    eq(conn["connection"]["password"], SECRET, "password restored after a restart")
    eq(conn["name"], "Line 3: Press/Oven?", "rename survived")
    eq(h.ok("runtime_get", {"connId": cid, "key": "view"}), {"tab": 2, "zoom": 1.5}, "runtime value survived")
    # A dialog left open at the end of input counts as cancelled.
    pending = h.start("open_connection_from_file")
    h.wait_dialog()
    h.proc.stdin.close()
    while pending not in h.answers:
        h.read_line()
    eq(h.answers[pending]["result"], None, "open dialog cancelled by the end of input")
    eq(h.proc.wait(timeout=TIMEOUT), 0, "exit code")
    with open(os.path.join(DATA, "..", "stderr.log")) as f:
        log = f.read()
    check("[korvidane] connection store at %s\n" % DATA in log, "start-up line for the connection store")
    check("[korvidane] runtime store at %s\n" % os.path.join(DATA, "runtime") in log, "start-up line for the runtime store")
    check("[korvidane] MCP server autostart failed: could not bind MCP server on 127.0.0.1:%d: " % MCP_PORT in log,
          "MCP autostart failure line")


def store_that_cannot_open():
    blocker = os.path.join(DATA, "..", "not-a-folder")
    with open(blocker, "w") as f:
        f.write("x")
    env = dict(os.environ, KORVIDANE_DATA_DIR=blocker)
    p = subprocess.run([BINARY], stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=TIMEOUT)
    check(p.returncode != 0, "a store that cannot be opened stops the start")
    check(b"could not open connection store: io: " in p.stderr, "start failure text: %r" % p.stderr)
    eq(p.stdout, b"", "nothing on the bridge")


def main():
    os.makedirs(DATA, exist_ok=True)
    cid, opened_id = first_run()
    second_run(cid, opened_id)
    store_that_cannot_open()
    print("bridge checks passed")


if __name__ == "__main__":
    run_script(main)
