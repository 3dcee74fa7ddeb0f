"""The lines of docs/commands.md's "What a command answers, and what it leaves to
the App Log" that say what a user meets beyond a command's answer, and its
refusal of a key given twice, each against the korvidane binary: the page must
hold the line (found by its words) and the program must do what it says. A Modbus device in this script, which cuts its
write replies to the function code and the address, plays the controller; a
second host runs the simulated MQTT broker."""
import json
import os
import re
import socket
import struct
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import Bridge, free_port, run_script, wait_port  # noqa: E402

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def section():
    text = open(os.path.join(SOURCE, "docs", "commands.md"), encoding="utf-8").read()
    return text.split("\n## What a command answers, and what it leaves to the App Log\n", 1)[1]


class CutRepliesDevice:
    """Modbus TCP: reads answer zeros, writes get only the function code and the
    address back (shorter than the echo of address and count). Every request is kept."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.requests = []  # (unit, pdu)
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                link, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(link,), daemon=True).start()

    def serve(self, link):
        buf = b""
        with link:
            while True:
                try:
                    data = link.recv(4096)
                except OSError:
                    return
                if not data:
                    return
                buf += data
                while len(buf) >= 7:
                    tid, _, length, unit = struct.unpack(">HHHB", buf[:7])
                    if len(buf) < 6 + length:
                        break
                    pdu, buf = buf[7:6 + length], buf[6 + length:]
                    self.requests.append((unit, pdu))
                    if pdu[0] in (3, 4):
                        count = struct.unpack(">H", pdu[3:5])[0]
                        reply = bytes([pdu[0], 2 * count]) + bytes(2 * count)
                    else:
                        reply = pdu[:3]
                    link.sendall(struct.pack(">HHHB", tid, 0, len(reply) + 1, unit) + reply)

    def writes(self):
        return [(unit, pdu) for unit, pdu in self.requests if pdu[0] in (5, 6, 15, 16)]

    def close(self):
        self.listener.close()


def register(name, address, write, extra=None):
    return {"name": name, "typeName": "ushort", "sizeInBits": 16, "write": write, "comment": "",
            "parameters": dict({"ModbusArea": "HoldingRegister", "ModbusAddress": str(address)}, **(extra or {}))}


def app_log(host):
    return [e["rawText"] for e in host.ok("log_query", {"sourceId": 1, "query": {}})]


def mcp_call(port, tool, arguments):
    def post(msg):
        request = urllib.request.Request("http://127.0.0.1:%d/mcp" % port, json.dumps(msg).encode(),
                                         {"Content-Type": "application/json",
                                          "Accept": "application/json, text/event-stream"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            body = answer.read()
        return json.loads(body) if body else None
    post({"jsonrpc": "2.0", "id": 1, "method": "initialize",
          "params": {"protocolVersion": "2025-03-26", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})
    return post({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                 "params": {"name": tool, "arguments": arguments}})["result"]


def main():
    binary = sys.argv[1]
    page = section()
    faults = []

    def says(words):
        if not re.search(words, page):
            faults.append("the page does not say: %s" % words.replace("\\", ""))

    with tempfile.TemporaryDirectory() as data:
        host = Bridge(binary, os.path.join(data, "a"), os.path.join(data, "stderr.log"))
        device = CutRepliesDevice()
        broker = None
        try:
            says(r"`connection_stats` shows `quality` 0 until the first session's first cycle, then good / "
                 r"\(good \+ bad\), 1\.0 while both are 0")
            stats = host.ok("connection_stats")
            if (stats["readQuality"]["quality"], stats["writeQuality"]["quality"]) != (0, 0):
                faults.append("before any session: qualities %s" % [stats["readQuality"], stats["writeQuality"]])
            config = {"ioName": "Modbus", "commType": "TcpClient",
                      "connection": {"hostname": "127.0.0.1", "port": device.port}, "pollPeriodMs": 100,
                      "settings": {}, "variables": [register("hr", 0, True), register("ro", 5, False),
                                                    register("unit", 9, False, {"ModbusSlaveId": "abc"})]}
            host.ok("connect", {"config": config})
            host.wait_for(lambda m: m.get("event") == "values", "the first values")
            stats = host.wait_stats(lambda s: s["readQuality"]["good"] + s["readQuality"]["bad"] > 0,
                                    "the first cycle's statistics")
            if (stats["readQuality"]["quality"], stats["writeQuality"]["quality"]) != (1.0, 1.0):
                faults.append("after the first cycle: qualities %s" % [stats["readQuality"], stats["writeQuality"]])

            says(r'A `ModbusSlaveId` that does not read as a number \("abc"\) addresses unit 1')
            units = sorted({unit for unit, _ in device.requests})
            if units != [1]:
                faults.append("ModbusSlaveId \"abc\": the device was asked as units %s" % units)

            says(r"A `write` to a name no variable has is queued and logged as an `IO<-` line; the driver drops "
                 r"it without a message")
            says(r'A `write` to a variable with `"write": false` is queued, logged and sent to the controller')
            says(r"A Modbus write reply shorter than the echo of address and count is taken as success")
            writes = (("nosuch", 7), ("ro", 9), ("hr", 42))
            for name, value in writes:
                answer = host.call("write", {"request": {"name": name, "value": value}})
                if answer != {"id": answer["id"], "ok": True, "result": None}:
                    faults.append("write to %s answered %s" % (name, answer))
            # Queued writes go out in the next cycle, or in two when a cycle starts
            # between them: the checks wait for every IO<- line, then for two more
            # cycles, so that the write counters hold every batch.
            deadline = time.monotonic() + 10
            while True:
                log = app_log(host)
                logged = all(any(line.endswith("IO<- %s: %d" % w) for line in log) for w in writes)
                if (logged and len(device.writes()) >= 2) or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            cycles = host.ok("connection_stats")["readTime"]["count"]
            quality = host.wait_stats(lambda s: s["readTime"]["count"] >= cycles + 2, "two cycles after the writes")[
                "writeQuality"]
            sent = sorted(struct.unpack(">H", pdu[1:3])[0] for _, pdu in device.writes())
            if sent != [0, 5]:
                faults.append("the device got writes to the addresses %s, not to hr's 0 and ro's 5 alone" % sent)
            if quality["bad"] != 0 or quality["good"] == 0:
                faults.append("the cut write replies counted as %s" % quality)
            log = app_log(host)
            for name, value in writes:
                if not any(line.endswith("IO<- %s: %d" % (name, value)) for line in log):
                    faults.append("no App Log line IO<- %s: %d" % (name, value))
            noted = [line for line in log if "nosuch" in line and "IO<-" not in line]
            failed = [line for line in log if re.search(r"(?i)fail|error|mismatch", line)]
            if noted or failed:
                faults.append("the App Log says more: %s" % (noted + failed))

            says(r'The MCP `write_variable` tool refuses both \("unknown variable: …", "variable is not writable: …"\)')
            mcp = free_port()
            host.ok("mcp_set_config", {"config": {"enabled": True, "port": mcp, "bindAll": False}})
            for name, text in (("nosuch", "unknown variable: nosuch"), ("ro", "variable is not writable: ro")):
                result = mcp_call(mcp, "write_variable", {"name": name, "value": 3})
                if not result["isError"] or result["content"][0]["text"] != text:
                    faults.append("MCP write_variable %s: %s" % (name, result))
            host.ok("mcp_set_config", {"config": {"enabled": False, "port": mcp, "bindAll": False}})
            host.ok("disconnect")

            says(r'A server-mode connection whose "port" is out of range \(70000\) listens on a port the system '
                 r'picks; the status still says ":0"')
            host.passed.clear()
            host.ok("connect", {"config": {"ioName": "Modbus", "commType": "TcpServer",
                                           "connection": {"hostname": "127.0.0.1", "port": 70000},
                                           "pollPeriodMs": 100, "settings": {}, "variables": []}})
            state = host.wait_for(lambda m: m.get("event") == "connection-state" and
                                  m["payload"]["state"] in ("Idle", "Error"), "the server to listen")["payload"]
            if state != {"state": "Idle", "detail": "Listening on :0 (0 clients)"}:
                faults.append("port 70000: %s" % state)
            host.ok("disconnect")

            says(r'A variable of MQTT, Firmata or ReDedide that has had no message reads null with `"ok": true`')
            broker = Bridge(binary, os.path.join(data, "b"), os.path.join(data, "stderr.log"))
            port = free_port()
            broker.ok("connect", {"config": {"ioName": "MQTT", "commType": "TcpServer",
                                             "connection": {"hostname": "127.0.0.1", "port": port},
                                             "pollPeriodMs": 100, "settings": {}, "variables": []}})
            wait_port(port)
            host.passed.clear()
            topic = {"name": "t", "typeName": "double", "sizeInBits": 64, "write": True, "comment": "",
                     "parameters": {"Topic": "never/published"}}
            host.ok("connect", {"config": {"ioName": "MQTT", "commType": "TcpClient",
                                           "connection": {"hostname": "127.0.0.1", "port": port},
                                           "pollPeriodMs": 100, "settings": {}, "variables": [topic]}})
            values = host.wait_for(lambda m: m.get("event") == "values", "MQTT values")["payload"]
            if values != [{"name": "t", "value": None, "ok": True, "error": ""}]:
                faults.append("an MQTT variable without a message: %s" % values)
            host.ok("disconnect")
            says(r'\(a Barcode variable reads "" before the first scan, false with a match code\)')
            scanner = socket.socket()
            scanner.bind(("127.0.0.1", 0))
            scanner.listen(1)
            with scanner:
                host.passed.clear()
                host.ok("connect", {"config": {
                    "ioName": "Barcode", "commType": "TcpClient",
                    "connection": {"hostname": "127.0.0.1", "port": scanner.getsockname()[1]},
                    "pollPeriodMs": 100, "settings": {},
                    "variables": [dict(topic, name="code", parameters={}),
                                  dict(topic, name="match", parameters={"BarcodeMatch": "123"})]}})
                values = host.wait_for(lambda m: m.get("event") == "values", "Barcode values")["payload"]
                host.ok("disconnect")
            if [(v["name"], v["value"], v["ok"]) for v in values] != [("code", "", True), ("match", False, True)]:
                faults.append("Barcode variables before a scan: %s" % values)

            says(r"A snapshot import holding one id twice, an id not yet stored, stores both records in the list, "
                 r"which is kept newest first; `snapshot_get` answers the one first in that list \(`snapshot_rename`, "
                 r"`snapshot_apply` and `snapshot_diff` take it too\), `snapshot_export_json` exports both and "
                 r"`snapshot_delete` removes both")
            # The document's first record is the older one: the list's first is the document's second.
            record = {"id": "0b5c3e1e-5d7a-4a43-9a0e-3f1d2c4b5a69", "name": "older", "takenAtMs": 5,
                      "values": [{"key": "x", "typeName": "int", "value": 1}]}
            newer = dict(record, name="newer", takenAtMs=6, values=[{"key": "x", "typeName": "int", "value": 2}])
            other = {"id": "5d0c9a4e-0f1e-4d6b-8c3a-2b7e9f1a0c55", "name": "other", "takenAtMs": 1,
                     "values": [{"key": "x", "typeName": "int", "value": 3}]}
            added = host.ok("snapshot_import_json", {"connId": "c", "jsonStr": json.dumps([record, newer, other])})
            names = lambda: [s["name"] for s in host.ok("snapshot_list", {"connId": "c"})]  # noqa: E731
            listed = names()
            got = host.ok("snapshot_get", {"connId": "c", "id": record["id"]})["name"]
            diff = host.ok("snapshot_diff", {"connId": "c", "idA": record["id"], "idB": other["id"]})
            exported = [r["name"] for r in host.ok("snapshot_export_json", {"connId": "c", "id": record["id"]})]
            host.ok("snapshot_rename", {"connId": "c", "id": record["id"], "name": "renamed"})
            renamed = names()
            host.ok("snapshot_delete", {"connId": "c", "id": record["id"]})
            if (added, listed, got, [r["valA"] for r in diff], exported, renamed, names()) != (
                    3, ["newer", "older", "other"], "newer", [2], ["newer", "older"], ["renamed", "older", "other"],
                    ["other"]):
                faults.append("one id twice: added %s, listed %s, get %s, diff %s, export %s, renamed %s, left %s"
                              % (added, listed, got, diff, exported, renamed, names()))

            says(r'A log file with one line that is not UTF-8 is refused whole \("cannot read …: stream did not '
                 r'contain valid UTF-8"\)')
            lines = open(os.path.join(SOURCE, "samples", "logs", "plant_2026_12_01.log"), "rb").read().split(b"\n")
            lines[1] += b" \xff"
            path = os.path.join(data, "plant_cut.log")
            open(path, "wb").write(b"\n".join(lines))
            files = lambda: [s for s in host.ok("log_get_sources") if s["kind"] != "app"]  # noqa: E731
            before = files()
            answer = host.call("log_add_file", {"path": path})
            if answer.get("ok") or answer["error"] != "cannot read %s: stream did not contain valid UTF-8" % path:
                faults.append("a log with one line not UTF-8: %s" % answer)
            if files() != before:
                faults.append("a refused log file left a source")

            whole = open(os.path.join(SOURCE, "docs", "commands.md"), encoding="utf-8").read()
            if "A key given twice inside an argument is refused" not in whole:
                faults.append("the page does not say that a key given twice inside an argument is refused")
            host.send_raw(b'{"id":"twice","cmd":"create_connection","args":{"input":'
                          b'{"name":"a","name":"b","ioName":"Modbus"}}}\n')
            answer = host.wait("twice")
            refusal = "invalid args `input` for command `create_connection`: duplicate field `name`"
            if answer.get("ok") or answer["error"] != refusal or refusal not in whole:
                faults.append("a key given twice: %s" % answer)
        finally:
            device.close()
            if broker:
                broker.stop()
            host.stop()
    for f in faults:
        print(f)
    assert not faults, "%d of the page's lines do not hold" % len(faults)


if __name__ == "__main__":
    run_script(main)
