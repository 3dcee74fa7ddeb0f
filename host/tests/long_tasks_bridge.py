#!/usr/bin/python3
"""Long task commands beside the others, through the real binary: the other
commands are answered at once while a large log loads, a folder walk over
/proc ends, a JSON import beyond its bound is refused before it is read, and
the program's own export of the largest recording imports again within three
times its size in memory.

usage: long_tasks_bridge.py KORVIDANE_BINARY
"""
import os
import select
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import Bridge, Lines, run_script, stop_process  # noqa: E402

BINARY = sys.argv[1]
MB = 1 << 20


def check(cond, what):
    if not cond:
        raise AssertionError(what)


class LongLines(Lines):
    """Lines of 100 MB and more: each chunk read is searched alone for the line's end."""

    def next_bytes(self, deadline):
        parts = [self.buffer]
        while b"\n" not in parts[-1]:
            left = deadline - time.monotonic()
            if left <= 0:
                self.buffer = b"".join(parts)
                return None
            ready, _, _ = select.select([self.pipe], [], [], left)
            if ready:
                chunk = os.read(self.pipe.fileno(), 1 << 20)
                if not chunk:
                    self.buffer = b"".join(parts)
                    return None
                parts.append(chunk)
        last, rest = parts[-1].split(b"\n", 1)
        self.buffer = rest
        return b"".join(parts[:-1] + [last])


class Host(Bridge):
    def __init__(self, work, name):
        data = os.path.join(work, name)
        os.makedirs(data, exist_ok=True)
        super().__init__(BINARY, data, os.path.join(work, name + ".stderr"), timeout=60.0)
        self.out = LongLines(self.proc.stdout)

    def ok(self, cmd, args=None, what=None):
        a = self.call(cmd, args or {})
        check(a["ok"], "%s failed: %s" % (what or cmd, a.get("error")))
        return a["result"]

    def peak_rss(self):
        """The process' peak resident memory so far, in bytes."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no VmHWM for the host")

    def answer_dialog(self, path):
        d = self.wait_dialog()
        self.send_line({"dialog": d["dialog"], "paths": [path]})


def write_log(path, size):
    """A log of IO reads of one variable, at least `size` bytes."""
    block = "".join("%02d:%02d:%02d.%03d IO-> hr2: %d -> %d\n" % (8 + i // 3600000, i // 60000 % 60, i // 1000 % 60,
                                                                  i % 1000, i, i + 1) for i in range(100000))
    with open(path, "w") as f:
        written = 0
        while written < size:
            f.write(block)
            written += len(block)


def others_while_loading(work):
    """connection_status, list_connections, get_registry and log_get_sources
    answer within 50 ms (median of 20 each) while a 400 MB log loads."""
    path = os.path.join(work, "plant_2024_03_15.log")
    write_log(path, 400 * MB)
    host = Host(work, "load")
    try:
        host.ok("get_registry")  # the host is up
        load = host.start("log_add_file", {"path": path})
        time.sleep(0.2)  # the load is under way
        others = ["connection_status", "list_connections", "get_registry", "log_get_sources"]
        waits = {cmd: [] for cmd in others}
        for _ in range(20):
            for cmd in others:
                began = time.monotonic()
                a = host.call(cmd)
                waits[cmd].append(time.monotonic() - began)
                check(a["ok"], "%s failed while a log loads: %s" % (cmd, a.get("error")))
        check(load not in host.answers,
              "the load was answered before the 80 other commands were: they waited for it (the first answer came "
              "after %.0f ms)" % (waits["connection_status"][0] * 1000))
        for cmd, w in waits.items():
            median = statistics.median(w)
            print("%s while a 400 MB log loads: median %.1f ms, max %.1f ms" % (cmd, median * 1000, max(w) * 1000))
            check(median < 0.050, "%s answered in %.0f ms (median of 20) while a log loads; max %.0f ms"
                  % (cmd, median * 1000, max(w) * 1000))
        a = host.wait(load)
        check(a["ok"], "the load failed: %s" % a.get("error"))
        sources = host.ok("log_get_sources")
        check(any(s["entryCount"] >= 10000000 for s in sources), "the large log's entries: %r" % sources)
    finally:
        stop_process(host.proc)
        os.unlink(path)


def scan_of_proc(work):
    """log_scan_paths over /proc (links into the whole file system) answers
    within 10 s, the next command within 1 s; a walk under way when the input
    ends does not keep the program alive."""
    host = Host(work, "scan")
    try:
        began = time.monotonic()
        a = host.call("log_scan_paths", {"paths": ["/proc"]})
        took = time.monotonic() - began
        print("log_scan_paths on /proc: %.1f s, %s" % (took, "ok" if a["ok"] else a["error"]))
        check(took < 10.0, "log_scan_paths on /proc answered after %.1f s" % took)
        check(a["ok"] or a["error"].startswith("cannot scan"), "the scan's answer: %r" % a)
        began = time.monotonic()
        host.ok("list_connections")
        took = time.monotonic() - began
        check(took < 1.0, "the command after the scan answered after %.1f s" % took)

        host.start("log_scan_paths", {"paths": ["/proc", "/"]})
        time.sleep(0.2)
        host.proc.stdin.close()
        try:
            host.proc.wait(timeout=10)
        except Exception:
            raise AssertionError("the host did not end within 10 s of the end of input during a scan") from None
    finally:
        stop_process(host.proc)


def imports(work):
    """A JSON import above its bound is refused before it is read (peak memory
    under 50 MB above rest; the time it took is printed); the program's own export of a recording
    of 1,000,000 items imports again, its peak memory within three times the
    file above rest."""
    conn = "eb40a07b-7e62-4136-901d-aaf60d8b84d5"
    large = os.path.join(work, "large.json")
    with open(large, "wb") as f:
        f.truncate(300 * MB)  # its size is what is refused
    host = Host(work, "import")
    try:
        host.ok("get_registry")
        for cmd in ("snapshot_import_json_file", "replay_import_json_file"):
            rest = host.peak_rss()
            i = host.start(cmd, {"connId": conn})
            d = host.wait_dialog()
            began = time.monotonic()
            host.send_line({"dialog": d["dialog"], "paths": [large]})
            a = host.wait(i)
            took = time.monotonic() - began
            check(not a["ok"] and "larger than" in a["error"], "%s of a 300 MB file: %r" % (cmd, a))
            print("%s refused a 300 MB file after %.0f ms" % (cmd, took * 1000))
            grew = host.peak_rss() - rest
            check(grew < 50 * MB, "%s of a 300 MB file raised the peak memory by %d MB" % (cmd, grew // MB))

        # The largest recording: 1,000,000 items made from a log, exported.
        log = os.path.join(work, "items_2024_03_15.log")
        write_log(log, 1)
        with open(log) as f:
            block = f.read()
        with open(log, "w") as f:
            for _ in range(10):
                f.write(block)
        source = host.ok("log_add_file", {"path": log})
        header = host.ok("replay_from_log", {"connId": conn, "sourceId": source, "name": "large"})
        check(isinstance(header, dict) and header.get("itemCount") == 1000000, "the recording made from the log: %r"
              % header)
        exported = host.ok("replay_export_json", {"connId": conn, "id": header["id"]})
        check(isinstance(exported, str), "the export is a text")
        export = os.path.join(work, "export.json")
        with open(export, "w") as f:
            f.write(exported)
        size = os.path.getsize(export)
        print("export of 1,000,000 items: %d bytes" % size)
        exported = None
    finally:
        stop_process(host.proc)

    host = Host(work, "reimport")
    try:
        host.ok("get_registry")
        rest = host.peak_rss()
        i = host.start("replay_import_json_file", {"connId": conn})
        host.answer_dialog(export)
        a = host.wait(i)
        check(a["ok"] and a["result"] == 1, "the import of the program's own export: %r" % a)
        grew = host.peak_rss() - rest
        print("import of %d MB: peak memory %d MB above rest" % (size // MB, grew // MB))
        check(grew <= 3 * size, "the import of a %d MB export raised the peak memory by %d MB, more than three times"
              " the file" % (size // MB, grew // MB))
    finally:
        stop_process(host.proc)
        os.unlink(large)
        os.unlink(export)


def main():
    work = tempfile.mkdtemp(prefix="kv-long-tasks-")
    try:
        which = sys.argv[2:] or ["load", "scan", "import"]
        if "load" in which:
            others_while_loading(work)
        if "scan" in which:
            scan_of_proc(work)
        if "import" in which:
            imports(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok")


run_script(main)
