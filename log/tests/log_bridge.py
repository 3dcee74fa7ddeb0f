#!/usr/bin/python3
"""The log analysis through the real korvidane binary: a generated driver log is
loaded, queried by time, variable and text; a live Modbus session against the
libmodbus write logger fills the App Log; a table lines the file up with the App
Log; entries are marked, a variable ignored, and the source exported. Every command's
argument errors come back as texts.

usage: log_bridge.py KORVIDANE_BINARY WRITE_LOGGER_BINARY
Exits 0 when every check passed; prints the failing check otherwise. Every wait is
bounded and both programs are stopped at the end.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import TIMEOUT, Bridge, Lines, listening_port, run_script, spawn, stop_process  # noqa: E402

KORVIDANE, LOGGER = sys.argv[1], sys.argv[2]
DAY = 1710460800000  # 2024-03-15 00:00:00 as log time


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def eq(actual, expected, what):
    check(actual == expected, "%s: expected %r, got %r" % (what, expected, actual))


class Host(Bridge):
    def __init__(self, work):
        super().__init__(KORVIDANE, os.path.join(work, "data"), os.path.join(work, "stderr.log"))

    def ok(self, cmd, args=None):
        a = self.call(cmd, args or {})
        check(a["ok"], "%s failed: %s" % (cmd, a.get("error")))
        return a["result"]

    def err(self, cmd, args):
        a = self.call(cmd, args)
        check(not a["ok"], "%s should fail, answered %r" % (cmd, a.get("result")))
        return a["error"]


def generate(path):
    """One read of A or B a second from 08:00:00, every tenth line a plain message."""
    lines = []
    for i in range(600):
        t = "%02d:%02d:%02d.000" % (8 + i // 3600, i // 60 % 60, i % 60)
        if i % 10 == 9:
            lines.append("%s Pump restarted after check %d" % (t, i))
        else:
            var = "hr2" if i % 2 == 0 else "Level"
            lines.append("%s IO-> %s: %d -> %d" % (t, var, i - 1, i))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return lines


def main():
    work = tempfile.mkdtemp(prefix="kv-log-bridge-")
    # The logger listens on a port the system picks and names it.
    logger = spawn([LOGGER], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=dict(os.environ, KV_MODBUS_PORT="0"))
    host = None
    try:
        port = listening_port(Lines(logger.stdout), "the libmodbus server")
        host = Host(work)
        eq(host.ok("log_get_sources"), [{"id": 1, "label": "App Log", "kind": "app", "entryCount": 0}],
           "sources at start")

        path = os.path.join(work, "plant_2024_03_15.log")
        lines = generate(path)
        src = host.ok("log_add_file", {"path": path})
        eq(src, 2, "first source id")
        missing = os.path.join(work, "missing.log")
        eq(host.err("log_add_file", {"path": missing}), "cannot read %s: No such file or directory" % missing,
           "missing file")
        os.mkfifo(os.path.join(work, "pipe.log"))
        eq(host.err("log_add_file", {"path": os.path.join(work, "pipe.log")}),
           "cannot read %s: not a regular file" % os.path.join(work, "pipe.log"), "a FIFO is refused at once")
        pasted = host.ok("log_add_file_content", {"name": "Trend.XML", "content":
                         "<r><TagData><Designation>T</Designation><valueEntries><ValueEntry>"
                         "<Time>2024-03-15 08:00:00</Time><Value>1</Value></ValueEntry></valueEntries>"
                         "</TagData></r>"})
        eq(pasted, 5, "ids of failed loads are used up")
        sources = host.ok("log_get_sources")
        eq([(s["id"], s["label"], s["kind"], s["entryCount"]) for s in sources],
           [(1, "App Log", "app", 0), (2, "plant_2024_03_15.log", "file", 600), (5, "Trend.XML", "file", 1)],
           "sources after loading")

        # Queries by time, variable and text; newest first.
        q = host.ok("log_query", {"sourceId": src, "query": {"fromMs": DAY + 8 * 3600000 + 10000,
                                                              "toMs": DAY + 8 * 3600000 + 12000}})
        eq([e["rawText"] for e in q], [lines[12], lines[11], lines[10]], "query by time")
        eq(list(q[0].keys()), ["id", "timestampMs", "rawText", "entryType", "variable", "beforeValue", "afterValue",
                               "mark", "sourceId", "sourceLine"], "entry keys")
        eq((q[0]["entryType"], q[0]["variable"], q[0]["beforeValue"], q[0]["afterValue"], q[0]["mark"],
            q[0]["sourceId"], q[0]["sourceLine"]), ("ioRead", "hr2", "11", "12", None, 2, 13), "entry fields")
        q = host.ok("log_query", {"sourceId": src, "query": {"variable": "Level", "limit": 3, "offset": 1}})
        eq([e["afterValue"] for e in q], ["595", "593", "591"], "query by variable")
        q = host.ok("log_query", {"sourceId": src, "query": {"textContains": "PUMP RESTARTED", "types": ["event"]}})
        eq(len(q), 60, "query by text")
        eq(host.ok("log_value_at_time", {"sourceId": src, "variable": "hr2", "timestampMs": DAY + 8 * 3600000 + 5500}),
           "4", "value at a time")
        eq(host.ok("log_variable_names", {"sourceId": src}), ["Level", "hr2"], "variable names")

        # A live session fills the App Log with the values it reads and writes.
        var = {"name": "hr2", "typeName": "ushort", "sizeInBits": 16, "write": True, "comment": "",
               "parameters": {"ModbusArea": "HoldingRegister", "ModbusAddress": "2", "ModbusSlaveId": "1"}}
        config = {"ioName": "Modbus", "commType": "TcpClient", "connection": {"hostname": "127.0.0.1", "port": port},
                  "pollPeriodMs": 50, "settings": {}, "variables": [var]}
        host.ok("connect", {"config": config})

        def has(msg, value):
            return msg.get("event") == "values" and any(
                u.get("name") == "hr2" and u.get("value") == value for u in msg["payload"])
        if not any(has(m, 1002) for m in host.events):
            host.wait_for(lambda m: has(m, 1002), "hr2 = 1002")
        host.ok("write", {"request": {"name": "hr2", "value": 1500}})
        if not any(has(m, 1500) for m in host.events):
            host.wait_for(lambda m: has(m, 1500), "hr2 = 1500")
        host.ok("disconnect", {})
        app = host.ok("log_query", {"sourceId": 1, "query": {"variable": "hr2"}})
        eq([(e["entryType"], e["afterValue"]) for e in app], [("ioWrite", "1500")], "App Log write entry")
        check(any(e["rawText"].endswith("IO: Connecting to 127.0.0.1:%d" % port)
                  for e in host.ok("log_query", {"sourceId": 1, "query": {"types": ["system"]}})),
              "App Log connection message")
        check(all(e["sourceId"] == 1 and e["sourceLine"] is None for e in app), "App Log entries are source 1")
        check(min(e["id"] for e in app) > max(e["id"] for e in
                                              host.ok("log_query", {"sourceId": src, "query": {"limit": 1}})),
              "App Log ids come from the counter the parser uses")

        # The file's hr2 beside the live hr2 on one time axis.
        table = host.ok("log_table", {"requests": [{"sourceId": src, "variable": "hr2", "header": "file"},
                                                   {"sourceId": 1, "variable": "hr2", "header": "live"}],
                                      "limit": None})
        eq(table["headers"], ["file", "live"], "table headers")
        eq(table["rows"][0], {"timestampMs": DAY + 8 * 3600000,
                              "cells": [{"before": "-1", "after": "0", "entryType": "ioRead"}, None]}, "first row")
        live_rows = [r for r in table["rows"] if r["cells"][1] is not None]
        eq([r["cells"] for r in live_rows], [[None, {"before": None, "after": "1500", "entryType": "ioWrite"}]],
           "the live write beside the file's reads")
        eq(len(table["rows"]), 300 + len(live_rows), "one row per moment")
        last = host.ok("log_table", {"requests": [{"sourceId": src, "variable": None, "header": "all"}], "limit": 1})
        eq(last["rows"], [{"timestampMs": DAY + 8 * 3600000 + 598000,
                           "cells": [{"before": "597", "after": "598", "entryType": "ioRead"}]}], "table limit")

        # Marks, ignored variables and the export.
        first_two = host.ok("log_query", {"sourceId": src, "query": {"toMs": DAY + 8 * 3600000 + 1000}})
        host.ok("log_set_mark", {"sourceId": src, "entryId": first_two[1]["id"], "mark": "warning"})
        host.ok("log_set_mark", {"sourceId": src, "entryId": first_two[0]["id"], "mark": "error"})
        marked = host.ok("log_query", {"sourceId": src, "query": {"marksOnly": True}})
        eq([e["mark"] for e in marked], ["error", "warning"], "marks")
        host.ok("log_set_mark", {"sourceId": src, "entryId": first_two[0]["id"], "mark": None})
        eq(len(host.ok("log_query", {"sourceId": src, "query": {"marksOnly": True}})), 1, "a null mark clears it")
        host.ok("log_set_variable_ignored", {"sourceId": src, "variable": "Level", "ignored": True})
        eq(host.ok("log_get_ignored_variables", {"sourceId": src}), ["Level"], "ignored variables")
        text = host.ok("log_export", {"sourceId": src})
        out = text.split("\n")
        eq(out[0], lines[0] + " [WARN]", "export: marked first line")
        check(not any("Level" in l for l in out), "export leaves out the ignored variable")
        eq(len(out), 600 - 240, "export line count")
        eq(len(host.ok("log_query", {"sourceId": src, "query": {"showIgnored": True}})), 600, "showIgnored")

        # The answer lines, byte for byte, for texts that need escapes: the export's
        # string and the query's entries written as they are made.
        odd_lines = ['08:00:00.000 say "hi"\tto \\ Zürich \x01', "08:00:01.000 IO-> Tank \"A\": 1 -> 2"]
        odd = host.ok("log_add_file_content", {"name": "odd_2024_03_15.log", "content": "\n".join(odd_lines) + "\n"})
        entries = host.ok("log_query", {"sourceId": int(odd), "query": {}})

        def answer_line(cmd, args):
            i = host.start(cmd, args)
            prefix = ('{"id":%d,' % i).encode()
            deadline = time.monotonic() + TIMEOUT
            while True:
                line = host.out.next_bytes(deadline)
                check(line is not None, "the answer of %s" % cmd)
                if line.startswith(prefix):
                    return line[len(prefix):]

        def compact(value):
            return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()
        eq(answer_line("log_export", {"sourceId": int(odd)}), b'"ok":true,"result":' + compact("\n".join(odd_lines)) + b"}",
           "the export's answer line")
        eq(answer_line("log_query", {"sourceId": int(odd), "query": {}}),
           b'"ok":true,"result":' + compact(entries) + b"}", "the query's answer line")
        table_args = {"requests": [{"sourceId": int(odd), "variable": None, "header": 'h "x"'}], "limit": None}
        eq(answer_line("log_table", table_args),
           b'"ok":true,"result":' + compact(host.ok("log_table", table_args)) + b"}", "the table's answer line")
        host.ok("log_remove_file", {"id": int(odd)})

        nodes = host.ok("log_scan_paths", {"paths": [work, os.path.join(work, "nothing")]})
        eq([(n["kind"], [c["name"] for c in n["children"]]) for n in nodes],
           [("dir", ["pipe.log", "plant_2024_03_15.log", "stderr.log"])], "scan")

        host.ok("log_remove_file", {"id": src})
        host.ok("log_remove_file", {"id": 1})
        eq([s["id"] for s in host.ok("log_get_sources")], [1, 5], "remove")
        eq(host.ok("log_query", {"sourceId": src, "query": {}}), [], "query of a removed source")

        # Argument errors, in the dispatcher's words.
        errors = [
            ("log_query", {"query": {}}, "invalid args `sourceId` for command `log_query`: "
                                         "command log_query missing required key sourceId"),
            ("log_query", {"sourceId": 2, "query": {"types": ["read"]}},
             "invalid args `query` for command `log_query`: unknown variant `read`, expected one of `ioRead`, "
             "`ioWrite`, `stateChange`, `event`, `system`"),
            ("log_add_file", {"path": 3}, "invalid args `path` for command `log_add_file`: "
                                          "invalid type: integer `3`, expected a string"),
            ("log_add_file_content", {"name": "x.log"}, "invalid args `content` for command "
                                                        "`log_add_file_content`: command log_add_file_content "
                                                        "missing required key content"),
            ("log_scan_paths", {"paths": "x"}, "invalid args `paths` for command `log_scan_paths`: "
                                               "invalid type: string \"x\", expected a sequence"),
            ("log_remove_file", {"id": -1}, "invalid args `id` for command `log_remove_file`: "
                                            "invalid value: integer `-1`, expected u32"),
            ("log_table", {"requests": [{"sourceId": 1}]}, "invalid args `requests` for command `log_table`: "
                                                           "missing field `header`"),
            ("log_value_at_time", {"sourceId": 1, "variable": "x", "timestampMs": "now"},
             "invalid args `timestampMs` for command `log_value_at_time`: "
             "invalid type: string \"now\", expected i64"),
            ("log_set_mark", {"sourceId": 1, "entryId": 1, "mark": "bad"},
             "invalid args `mark` for command `log_set_mark`: unknown variant `bad`, expected one of `info`, "
             "`warning`, `error`"),
            ("log_variable_names", {}, "invalid args `sourceId` for command `log_variable_names`: "
                                       "command log_variable_names missing required key sourceId"),
            ("log_set_variable_ignored", {"sourceId": 1, "variable": "x", "ignored": "yes"},
             "invalid args `ignored` for command `log_set_variable_ignored`: "
             "invalid type: string \"yes\", expected a boolean"),
            ("log_get_ignored_variables", {"sourceId": 4294967296},
             "invalid args `sourceId` for command `log_get_ignored_variables`: "
             "invalid value: integer `4294967296`, expected u32"),
            ("log_export", {"sourceId": None}, "invalid args `sourceId` for command `log_export`: "
                                               "invalid type: null, expected u32"),
        ]
        for cmd, args, text in errors:
            eq(host.err(cmd, args), text, cmd + " error")
        print("log bridge: load, query, App Log table, marks, ignore, export, scan and errors: ok")
    finally:
        if host is not None:
            host.stop()
        stop_process(logger)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_script(main)
