#!/usr/bin/python3
"""Log commands on a large log beside a live session, through the real binary.

- A Modbus session polls a device every 100 ms, its values changing on every
  poll, while replay_from_log, log_table and a log_query that scans the whole
  log and selects four entries run on a driver-traffic log of 400 MB: the
  "values" events never stop for more than 500 ms, and each command answers
  what the log holds (the entries, the rows, the recording's first 1,000,000
  items) with a mark set beforehand.
- replay_from_log keeps at most 1,000,000 items, so its memory is that of the
  recording: its peak on a 200 MB log is at most 100 MB above its peak on a
  50 MB log.

usage: log_views_bridge.py KORVIDANE_BINARY
"""
import calendar
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from bridge import Bridge, run_script, spawn, status_kb, stop_process  # noqa: E402

BINARY = sys.argv[1]
COUNTER_DEVICE = os.path.join(HERE, "..", "..", "bench", "modbus_counter_server.py")
MB = 1 << 20
LIMIT = 1000000
BLOCK = 60000  # lines of BULK a block: one minute, a line a millisecond
START = calendar.timegm((2024, 3, 15, 8, 0, 0)) * 1000
PLANT = "6f1c2a9e-3b7d-4e55-9a0c-1d2e3f405162"
# Names as a plant's German log has them: a text search ignoring case maps every
# entry's text that is not ASCII in full.
BULK = "Z\u00e4hler"
RARE = "L\u00fcfter"


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def write_log(path, size):
    """A driver-traffic log of at least `size` bytes (its date in its name): blocks of BLOCK reads of
    BULK ("j -> j+1" at millisecond j of the block's minute), block k at minute
    k after 08:00; after blocks 0, 1, the middle one and the last a write of
    RARE ("k -> k+1") at the block's last millisecond. Gives the number of
    blocks and the rare lines as (block, line number, text)."""
    text_of = "QQ:WW:%02d.%03d IO-> " + BULK + ": %d -> %d\n"
    template = "".join(text_of % (j // 1000, j % 1000, j, j + 1)
                       for j in range(BLOCK)).encode()
    blocks = -(-size // len(template))
    rare_blocks = sorted({0, 1, blocks // 2, blocks - 1})
    rare = []
    line = 0
    with open(path, "wb") as f:
        for k in range(blocks):
            hm = "%02d:%02d" % (8 + k // 60, k % 60)
            f.write(template.replace(b"QQ:WW", hm.encode()))
            line += BLOCK
            if k in rare_blocks:
                text = "%s:59.999 IO<- %s: %d -> %d" % (hm, RARE, k, k + 1)
                f.write((text + "\n").encode())
                line += 1
                rare.append((k, line, text))
    return blocks, rare


def rare_entry(source, k, line, text, mark=None):
    return {"timestampMs": START + k * 60000 + 59999, "rawText": text, "entryType": "ioWrite", "variable": RARE,
            "beforeValue": str(k), "afterValue": str(k + 1), "mark": mark, "sourceId": source, "sourceLine": line}


def expected_recording(rare):
    """The first LIMIT items of the log, oldest first: (the last item's time, the
    last value of each key)."""
    rare_after = {k for k, _, _ in rare}
    count = 0
    k = 0
    while True:
        if count + BLOCK >= LIMIT:
            j = LIMIT - count - 1  # the last item is BULK's line j of block k
            return START + k * 60000 + j, {BULK: j + 1, RARE: max(r + 1 for r in rare_after if r < k)}
        count += BLOCK
        if k in rare_after:
            count += 1
            if count == LIMIT:
                return START + k * 60000 + 59999, {BULK: BLOCK, RARE: k + 1}
        k += 1


def variable(name, address):
    return {"name": name, "typeName": "ushort", "sizeInBits": 16, "write": True, "comment": "",
            "parameters": {"ModbusArea": "HoldingRegister", "ModbusAddress": str(address), "ModbusSlaveId": "1"}}


def beside_the_session(host, cmd, args):
    """Runs one command while the live session polls: its answer and the longest
    time without a "values" event from its start to its answer."""
    host.wait_for(lambda m: m.get("event") == "values", "a values event before " + cmd)
    began = time.monotonic()
    i = host.start(cmd, args)
    seen = [began]
    while True:
        msg = host.read_line()
        now = time.monotonic()
        if msg.get("event") == "values":
            seen.append(now)
        elif msg.get("id") == i:
            answer = host.answers.pop(i)
            break
    seen.append(now)
    gap, at = max((b - a, a - began) for a, b in zip(seen, seen[1:]))
    print("%s beside the live session: %.2f s, %d values events, the longest gap %.0f ms (from %.2f s)"
          % (cmd, now - began, len(seen) - 2, gap * 1000, at))
    return answer, gap


def large_log(work):
    device = spawn(["/usr/bin/python3", COUNTER_DEVICE], stdout=subprocess.PIPE, text=True)
    host = None
    path = os.path.join(work, "line_2024_03_15.log")
    try:
        port = int(device.stdout.readline())
        began = time.monotonic()
        blocks, rare = write_log(path, 400 * MB)
        print("the log: %.0f MiB, %d lines, written in %.1f s"
              % (os.path.getsize(path) / MB, blocks * BLOCK + len(rare), time.monotonic() - began))
        host = Bridge(BINARY, os.path.join(work, "data"), os.path.join(work, "stderr"), timeout=120.0)
        loaded = host.call("log_add_file", {"path": path})
        check(loaded["ok"], "loading the log: %r" % loaded)
        os.unlink(path)  # the source holds its text
        source = int(loaded["result"])
        wanted = [rare_entry(source, k, line, text) for k, line, text in reversed(rare)]
        page = host.ok("log_query", {"sourceId": source, "query": {"variable": RARE, "limit": 2}})
        check([{k: v for k, v in e.items() if k != "id"} for e in page] == wanted[:2],
              "the two latest rare entries: %r" % page)
        host.ok("log_set_mark", {"sourceId": source, "entryId": page[1]["id"], "mark": "warning"})
        wanted[1]["mark"] = "warning"

        config = {"ioName": "Modbus", "commType": "TcpClient", "connection": {"hostname": "127.0.0.1", "port": port},
                  "pollPeriodMs": 100, "settings": {}, "variables": [variable("hr%d" % i, i) for i in range(4)]}
        check(host.call("connect", {"config": config})["ok"], "connect")
        gaps = {}

        a, gaps["replay_from_log"] = beside_the_session(
            host, "replay_from_log", {"connId": PLANT, "sourceId": source, "name": "from the log"})
        check(a["ok"], "replay_from_log: %r" % a)
        last_time, last_values = expected_recording(rare)
        header = dict(a["result"])
        header.pop("id", None)
        check(header == {"name": "from the log", "createdAtMs": START, "itemCount": LIMIT,
                         "durationMs": last_time - START, "limitReached": True},
              "the recording made from the log: %r" % a["result"])
        check(host.call("replay_create_snapshot", {"connId": PLANT, "replayId": a["result"]["id"],
                                                   "upToIndex": LIMIT})["ok"], "cutting the recording")
        snapshot = host.ok("snapshot_list", {"connId": PLANT})[0]
        got = host.ok("snapshot_get", {"connId": PLANT, "id": snapshot["id"]})["values"]
        check({v["key"]: v["value"] for v in got} == last_values,
              "the last values of the recording: %r, not %r" % (got, last_values))

        # Eight columns, each a pass over the whole log; one of them has rows.
        columns = [RARE, "Drehzahl", "Druck", "Temperatur", "Z\u00e4hler2", "Ventil", "F\u00fcllstand", "hr9"]
        a, gaps["log_table"] = beside_the_session(host, "log_table", {"requests": [
            {"sourceId": source, "variable": v, "header": v} for v in columns]})
        check(a["ok"], "log_table: %r" % a)
        rows = [{"timestampMs": e["timestampMs"], "cells": [
            {"before": e["beforeValue"], "after": e["afterValue"], "entryType": "ioWrite"}] + [None] * 7}
            for e in reversed(wanted)]
        check(a["result"] == {"headers": columns, "rows": rows}, "the table: %r" % a["result"])

        a, gaps["log_query"] = beside_the_session(
            host, "log_query", {"sourceId": source, "query": {"textContains": "L\u00dcFTER"}})
        check(a["ok"], "log_query: %r" % a)
        ids = [e["id"] for e in a["result"]]
        check([{k: v for k, v in e.items() if k != "id"} for e in a["result"]] == wanted
              and ids == sorted(ids, reverse=True), "the rare entries: %r" % a["result"])

        late = ["%s %.1f s" % (cmd, gap) for cmd, gap in gaps.items() if gap > 0.5]
        check(not late, "no values event for a while as a command ran on a 400 MB log: " + ", ".join(late))
    finally:
        if host is not None:
            stop_process(host.proc)
        stop_process(device)
        if os.path.exists(path):
            os.unlink(path)


def recording_memory(work):
    host = Bridge(BINARY, os.path.join(work, "memory"), os.path.join(work, "stderr"), timeout=120.0)
    grew = {}
    try:
        for size in (50, 200):
            path = os.path.join(work, "cell_2024_03_15.log")
            write_log(path, size * MB)
            loaded = host.call("log_add_file", {"path": path})
            os.unlink(path)
            check(loaded["ok"], "loading the %d MB log: %r" % (size, loaded))
            with open("/proc/%d/clear_refs" % host.proc.pid, "w") as f:
                f.write("5")  # the peak from here on
            rest = status_kb(host.proc.pid, "VmRSS") * 1024
            made = host.call("replay_from_log", {"connId": PLANT, "sourceId": int(loaded["result"]), "name": "m"})
            grew[size] = status_kb(host.proc.pid, "VmHWM") * 1024 - rest
            check(made["ok"] and made["result"]["itemCount"] == LIMIT, "replay_from_log on %d MB: %r" % (size, made))
            host.ok("log_remove_file", {"id": int(loaded["result"])})
            print("replay_from_log on a %d MB log: peak memory %.0f MiB above rest" % (size, grew[size] / MB))
    finally:
        stop_process(host.proc)
    check(grew[200] - grew[50] <= 100 * MB, "replay_from_log peaked %.0f MiB higher on a 200 MB log than on a 50 MB"
          " log" % ((grew[200] - grew[50]) / MB))


def main():
    work = tempfile.mkdtemp(prefix="kv-log-views-")
    failed = []
    try:
        for part in (large_log, recording_memory):
            try:
                part(work)
            except AssertionError as e:
                print("FAILED:", e)
                failed.append(str(e))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    check(not failed, "%d of 2 parts" % len(failed))
    print("log_views_bridge: passed")


if __name__ == "__main__":
    run_script(main)
