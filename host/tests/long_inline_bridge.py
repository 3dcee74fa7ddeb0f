#!/usr/bin/python3
"""Long inline commands beside the rest, through the real binary: replay_save
of a recording of 1,000,000 items given in a 55 MiB line, the imports of a
recording given as a 40 MiB JSON string, and loader_set_file on a Mirel zip of
four large XML data sets.

- Its peak memory stays under three times the line above rest, and the
  recording is stored whole; 1,000,001 items are refused with the limit in the
  error and nothing is stored.
- While it runs, what started before it goes on: a replay_import_json_file
  waiting for its dialog, answered right after the long line, is answered
  long before the save is (its time is a small share of the save's, measured
  in the same run); the live session's "values" events keep coming; a log
  load under way answers.
- A command sent after it waits for it, task or inline: the bridge matches
  every command in arrival order.
- replay_import_json and snapshot_import_json of a 40 MiB jsonStr (its text
  escaped, non-ASCII keys and names) peak under twice the line above rest and
  store what was given.
- loader_set_file on a zip of four 24 MiB data sets of short columns peaks under
  3.5 times the XML above rest.

usage: long_inline_bridge.py KORVIDANE_BINARY [save] [imports] [loader]
"""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from bridge import Bridge, run_script, spawn, status_kb, stop_process  # noqa: E402

BINARY = sys.argv[1]
COUNTER_DEVICE = os.path.join(HERE, "..", "..", "bench", "modbus_counter_server.py")
MB = 1 << 20
LIMIT = 1000000
SAVE_ID = 900001
PLANT = "6f1c2a9e-3b7d-4e55-9a0c-1d2e3f405162"


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def items_text(count):
    """The JSON text of `count` items, as a front end's JSON writer gives them."""
    return ", ".join('{"tMs": %d, "key": "hr%03d", "value": %d}' % (1710489600000 + 100 * i, i % 1000, i * 7)
                     for i in range(count))


def save_line(items, name):
    return ('{"id": %d, "cmd": "replay_save", "args": {"connId": "%s", "name": "%s", "items": [%s]}}\n'
            % (SAVE_ID, PLANT, name, items)).encode()


def peak_rss(proc):
    return status_kb(proc.pid, "VmHWM") * 1024


def write_log(path, size):
    block = "".join("08:%02d:%02d.%03d IO-> hr2: %d -> %d\n" % (i // 60000 % 60, i // 1000 % 60, i % 1000, i, i + 1)
                    for i in range(100000))
    with open(path, "w") as f:
        written = 0
        while written < size:
            f.write(block)
            written += len(block)


def variable(name, address):
    return {"name": name, "typeName": "ushort", "sizeInBits": 16, "write": True, "comment": "",
            "parameters": {"ModbusArea": "HoldingRegister", "ModbusAddress": str(address), "ModbusSlaveId": "1"}}


def replay_save(work):
    device = spawn(["/usr/bin/python3", COUNTER_DEVICE], stdout=subprocess.PIPE, text=True)
    host = None
    try:
        port = int(device.stdout.readline())
        imported = os.path.join(work, "one.json")
        with open(imported, "w") as f:
            json.dump([{"id": "r-small", "name": "small", "createdAtMs": 1, "items": [[1, "a", 1]]}], f)
        log = os.path.join(work, "line_2024_03_15.log")
        write_log(log, 150 * MB)
        items = items_text(LIMIT)
        line = save_line(items, "Run A")
        print("the line: %.1f MiB, %d items" % (len(line) / MB, LIMIT))

        host = Bridge(BINARY, os.path.join(work, "data"), os.path.join(work, "stderr"), timeout=120.0)
        config = {"ioName": "Modbus", "commType": "TcpClient", "connection": {"hostname": "127.0.0.1", "port": port},
                  "pollPeriodMs": 20, "settings": {}, "variables": [variable("hr%d" % i, i) for i in range(4)]}
        check(host.call("connect", {"config": config})["ok"], "connect")
        host.wait_for(lambda m: m.get("event") == "values", "the first values event")

        # Alone beside the live session: the peak memory of the save.
        rest = peak_rss(host.proc)
        host.send_raw(line)
        saved = host.wait(SAVE_ID)
        grew = peak_rss(host.proc) - rest
        print("replay_save: peak memory %.0f MiB above rest, %.2f times the line" % (grew / MB, grew / len(line)))
        check(saved["ok"], "replay_save of %d items failed: %s" % (LIMIT, saved.get("error")))
        header = saved["result"]
        check(header["itemCount"] == LIMIT and header["durationMs"] == 100 * (LIMIT - 1) and header["name"] == "Run A",
              "the header of the saved recording: %r" % header)
        check(grew < 3 * len(line), "replay_save of a %.0f MiB line raised the peak memory by %.0f MiB, %.1f times"
              " the line" % (len(line) / MB, grew / MB, grew / len(line)))
        snap = host.call("replay_create_snapshot", {"connId": PLANT, "replayId": header["id"], "upToIndex": LIMIT})
        check(snap["ok"], "cutting the saved recording: %r" % snap)
        snapshot = host.call("snapshot_list", {"connId": PLANT})["result"][0]
        last = {v["key"]: v["value"] for v in host.call("snapshot_get", {"connId": PLANT, "id": snapshot["id"]})
                ["result"]["values"]}
        check(len(last) == 1000 and last["hr999"] == 7 * (LIMIT - 1),
              "the last values of the saved recording: %d keys, hr999 = %r" % (len(last), last.get("hr999")))

        # Again, with what started before it: an import waiting for its dialog, a log load.
        line = save_line(items, "Run B")
        load = host.start("log_add_file", {"path": log})
        imp = host.start("replay_import_json_file", {"connId": "c-import"})
        dialog = host.wait_dialog()
        sent = []

        def send_all():
            host.send_raw(line)
            sent.append(time.monotonic())
            host.send_line({"dialog": dialog["dialog"], "paths": [imported]})

        writer = threading.Thread(target=send_all)
        writer.start()
        answered = {}
        values = []
        after = None
        while SAVE_ID not in answered or after not in answered:
            if after is None and sent:
                writer.join()
                after = host.start("connection_status")  # sent after the long line
            msg = host.read_line()
            now = time.monotonic()
            if msg.get("event") == "values":
                values.append(now)
            elif "id" in msg and msg["id"] in (SAVE_ID, imp, load, after):
                answered[msg["id"]] = (now, host.answers.pop(msg["id"]))
        began = sent[0]  # the line is in: the host has read all but a pipe's worth
        took = answered[SAVE_ID][0] - began
        during = [t - began for t in values if began <= t <= answered[SAVE_ID][0]]
        gaps = [b - a for a, b in zip([0.0] + during, during + [took])]
        imp_at = answered[imp][0] - began
        print("replay_save answered %.2f s after its line was in" % took)
        print("the import waiting for its dialog answered after %.0f ms (%.0f%% of the save's time)"
              % (imp_at * 1000, 100 * imp_at / took))
        print("values events while it ran: %d, the longest gap %.0f ms" % (len(during), max(gaps) * 1000))
        if load in answered:
            print("the log load under way answered after %.0f ms" % ((answered[load][0] - began) * 1000))
        print("connection_status sent after it answered after %.0f ms" % ((answered[after][0] - began) * 1000))
        check(answered[SAVE_ID][1]["ok"], "the second replay_save: %r" % answered[SAVE_ID][1])
        check(answered[imp][1]["ok"] and answered[imp][1]["result"] == 1, "the import: %r" % answered[imp][1])
        # The bridge's reader only looks the long line over; the command reads
        # it. Were the whole line parsed before the next line (the dialog
        # answer) is read, that would be most of the save's time.
        check(imp_at < 0.35 * took, "the import waiting for its dialog answered after %.1f s, %.0f%% of the save's"
              " %.1f s: the dialog answer waited for the long line" % (imp_at, 100 * imp_at / took, took))
        check(max(gaps) < max(2.0, 0.25 * took), "no values event for %.1f s while replay_save ran (%.1f s)"
              % (max(gaps), took))
        check(answered[after][0] >= answered[SAVE_ID][0], "connection_status sent after the long line answered first")
        listed = host.call("replay_list", {"connId": PLANT})
        check(listed["ok"] and [r["name"] for r in listed["result"]] == ["Run B", "Run A"],
              "the recordings after two saves: %r" % listed)

        # One item more: refused, the limit named, nothing stored.
        over = save_line(items + ', {"tMs": 1, "key": "k", "value": 0}', "Run C")
        items = line = None
        rest = peak_rss(host.proc)
        host.send_raw(over)
        refused = host.wait(SAVE_ID)
        grew = peak_rss(host.proc) - rest
        print("replay_save of %d items: %s; peak memory %.0f MiB above rest" % (LIMIT + 1, refused, grew / MB))
        check(not refused["ok"] and str(LIMIT) in refused["error"] and "items" in refused["error"],
              "replay_save of %d items: %r" % (LIMIT + 1, refused))
        listed = host.call("replay_list", {"connId": PLANT})
        check(listed["ok"] and [r["name"] for r in listed["result"]] == ["Run B", "Run A"],
              "the recordings after the refusal: %r" % listed)
        if load not in answered:
            host.wait(load)
    finally:
        if host is not None:
            stop_process(host.proc)
        stop_process(device)


def imports(work):
    """A recording of 420,000 items given as a JSON string, imported by both kinds."""
    rng = random.Random(7)
    items = [{"tMs": 1710489600000 + 50 * i, "key": "P\u00e9.%d \"A\"" % (i % 300),
              "value": rng.choice([i, 2.5 * i, "l\u00e4uft\t%d \U0001f600" % i, True, None, [i, {"n": i}]])}
             for i in range(420000)]
    replays = [{"id": "rec-%d" % k, "name": "Lauf \u00fc %d" % k, "createdAtMs": 1710489600000 + k,
                "items": items[k * 210000:(k + 1) * 210000]} for k in range(2)]
    snapshots = [{"id": "snap-1", "name": "Stand \u00fc", "takenAtMs": 1710489600000,
                  "values": [{"key": it["key"] + str(i), "typeName": "", "value": it["value"]}
                             for i, it in enumerate(items[:350000])]}]
    for cmd, doc in (("replay_import_json", replays), ("snapshot_import_json", snapshots)):
        host = Bridge(BINARY, os.path.join(work, cmd), os.path.join(work, "stderr"), timeout=120.0)
        try:
            host.call("get_registry")
            text = json.dumps(doc, indent=2, ensure_ascii=False)
            line = json.dumps({"id": 7, "cmd": cmd, "args": {"connId": "c1", "jsonStr": text}}) + "\n"
            size = len(line.encode())
            rest = peak_rss(host.proc)
            began = time.monotonic()
            host.send_raw(line.encode())
            a = host.wait(7)
            grew = peak_rss(host.proc) - rest
            print("%s of a %.0f MiB line: %.1f s, peak memory %.0f MiB above rest, %.2f times the line"
                  % (cmd, size / MB, time.monotonic() - began, grew / MB, grew / size))
            check(a["ok"] and a["result"] == len(doc), "%s: %r" % (cmd, a))
            check(grew < 2 * size, "%s of a %.0f MiB line raised the peak memory by %.0f MiB, %.1f times the line"
                  % (cmd, size / MB, grew / MB, grew / size))
            if cmd == "replay_import_json":
                got = host.call("replay_create_snapshot", {"connId": "c1", "replayId": "rec-1", "upToIndex": 9})
                check(got["ok"], "cutting the imported recording: %r" % got)
            listed = host.call("snapshot_list", {"connId": "c1"})["result"]
            cut = host.call("snapshot_get", {"connId": "c1", "id": listed[0]["id"]})["result"]
            got = {v["key"]: v["value"] for v in cut["values"]}
            if cmd == "replay_import_json":
                want = {it["key"]: it["value"] for it in items[210000:210010]}
                check(listed[0]["name"] == "Lauf \u00fc 1 @ 10" and got == want,
                      "the first ten items of the imported recording: %r" % cut)
            else:
                want = {v["key"]: v["value"] for v in snapshots[0]["values"]}
                check(listed[0]["name"] == "Stand \u00fc" and got == want, "the imported snapshot differs")
        finally:
            stop_process(host.proc)


def mirel_zip(path, entries, entry_bytes):
    """A Mirel export: `entries` data sets of ModiconPoint rows, each about `entry_bytes` of XML."""
    total = 0
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for k in range(entries):
            rows = []
            size = 0
            i = 0
            while size < entry_bytes:
                r = ("<ModiconPoint><Designation>P%d.%d</Designation><PLC>PLC%d</PLC><InputType>HOLDINGREGMSW16"
                     "</InputType><InpAddr>%%MW%d</InpAddr><OutputType1>HRVALANAREAL</OutputType1><OutAddr1>%d"
                     "</OutAddr1><ParameterType>HRPARAMBLOCK</ParameterType><PrmAddr>%d</PrmAddr></ModiconPoint>\n"
                     % (k, i, i % 4, i, i % 9999, i % 7777))
                rows.append(r)
                size += len(r)
                i += 1
            plcs = "".join("<ModiconPLC><Designation>PLC%d</Designation><IPAddressA>10.0.0.%d</IPAddressA>"
                           "</ModiconPLC>\n" % (p, p + 1) for p in range(4))
            xml = ('<?xml version="1.0" encoding="utf-8"?>\n<Harth.Tessel.Modicon.Config>\n' + plcs + "".join(rows)
                   + "</Harth.Tessel.Modicon.Config>\n")
            z.writestr("config%d.xml" % k, xml)
            total += len(xml)
    return total


def loader(work):
    path = os.path.join(work, "plant_export.zip")
    xml = mirel_zip(path, 4, 24 * MB)
    host = Bridge(BINARY, os.path.join(work, "loader"), os.path.join(work, "stderr"), timeout=120.0)
    try:
        host.call("get_registry")
        rest = peak_rss(host.proc)
        began = time.monotonic()
        a = host.call("loader_set_file", {"loaderId": "mirel-xml-modbus", "path": path})
        grew = peak_rss(host.proc) - rest
        print("loader_set_file on a zip of %.0f MiB of XML: %.1f s, peak memory %.0f MiB above rest, %.2f times the"
              " XML" % (xml / MB, time.monotonic() - began, grew / MB, grew / xml))
        check(a["ok"], "loader_set_file: %r" % a)
        check(grew < 3.5 * xml, "loader_set_file on %.0f MiB of XML raised the peak memory by %.0f MiB, %.1f times"
              " the XML" % (xml / MB, grew / MB, grew / xml))
        machines = host.call("loader_get_machines", {"loaderId": "mirel-xml-modbus"})
        check(machines["ok"] and [m["name"] for m in machines["result"]] == ["PLC%d" % p for p in range(4)] * 4,
              "the machines: %r" % machines.get("result", machines)[:8])
        points = host.call("loader_get_points", {"loaderId": "mirel-xml-modbus", "machine": machines["result"][1]})
        check(points["ok"] and len(points["result"]) > 50000 and "P0.1" in points["result"],
              "the points of PLC1: %d" % len(points.get("result") or []))
    finally:
        stop_process(host.proc)


def main():
    work = tempfile.mkdtemp(prefix="kv-long-inline-")
    try:
        which = sys.argv[2:] or ["save", "imports", "loader"]
        if "save" in which:
            replay_save(work)
        if "imports" in which:
            imports(work)
        if "loader" in which:
            loader(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok")


run_script(main)
