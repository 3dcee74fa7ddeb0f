#!/usr/bin/python3
"""Log loading as users meet it: `log_add_file` of a driver-traffic log through the
korvidane binary's bridge, beside `grep -c` over the same file in the same run,
both pinned to the same core, the file in the page cache for both.

usage: log_binary.py BUILD_DIR [--megabytes N] [--runs N] [--core N] [--file PATH]

Generates a driver-traffic log of N MB (default 1024: reads and writes of 200
variables, a few plain lines) unless --file names one, then for each run starts
a fresh binary, times log_add_file on the bridge and reads the binary's peak
resident memory (VmHWM) before and after, then times grep the same way. The
reading is chosen by the file's name, so a load is checked: a run whose source
holds no entry (a file named as no format it is in) is refused, and the
generated log must give one entry a line. Prints each run and min / median /
max of MB/s, of grep's MB/s and of the peak memory added by the load over the
file's size (the goal: at least 200 MB/s, peak under 3x the file).
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from bridge import Bridge  # noqa: E402


def write_traffic(path, megabytes):
    """The shape of bench/log_compare's driver traffic: 'hh:mm:ss.mmm IO-> Motor007.Speed: 12 -> 34'."""
    rng = random.Random(7)
    t = 8 * 3600000
    size = megabytes << 20
    total = 0
    count = 0
    with open(path, "w") as out:
        while total < size:
            lines = []
            for _ in range(20000):
                t += rng.randrange(7)
                x = rng.getrandbits(32)
                ms = t % 86400000
                tod = "%02d:%02d:%02d.%03d" % (ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, ms % 1000)
                if x % 50 == 0:
                    lines.append("%s Poll cycle %d took %d ms\n" % (tod, x % 100000, x % 40))
                else:
                    lines.append("%s %s Motor%03d.Speed: %d -> %d\n" % (
                        tod, "IO<-" if x % 9 == 0 else "IO->", x % 200, (x >> 8) % 3000, (x >> 12) % 3000))
            text = "".join(lines)
            out.write(text)
            total += len(text)
            count += len(lines)
    return count


def peak_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM for %d" % pid)


def summary(values, fmt="%.0f"):
    return " / ".join(fmt % v for v in (min(values), statistics.median(values), max(values)))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--megabytes", type=int, default=1024)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--core", type=int, default=0)
    p.add_argument("--file")
    args = p.parse_args()
    korvidane = os.path.join(args.build, "app", "korvidane")
    work = tempfile.mkdtemp(prefix="kv-log-bench-")
    # The binary and grep run on this core, one after the other.
    os.sched_setaffinity(0, {args.core})
    try:
        path = args.file
        expected = None
        if path is None:
            path = os.path.join(work, "MirelDrv_Press_20240315.log")
            expected = write_traffic(path, args.megabytes)
        size = os.path.getsize(path)
        mb = size / (1 << 20)
        subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)  # into the page cache
        print("log_add_file of a %.0f MB driver-traffic log through the binary beside grep -c, core %d, %d runs"
              % (mb, args.core, args.runs))
        rates, greps, peaks = [], [], []
        for run in range(args.runs):
            host = Bridge(korvidane, os.path.join(work, "data"), os.path.join(work, "stderr.log"),
                          env={"XDG_DATA_HOME": os.path.join(work, "xdg")}, timeout=600)
            try:
                host.ok("log_get_sources", {})
                before = peak_kb(host.proc.pid)
                t0 = time.monotonic()
                source = host.ok("log_add_file", {"path": path})
                seconds = time.monotonic() - t0
                added = (peak_kb(host.proc.pid) - before) * 1024 / size
                info = next(s for s in host.ok("log_get_sources", {}) if s["id"] == source)
            finally:
                host.stop()
            t0 = time.monotonic()
            # Its output is read: grep stops at the first match when it writes to /dev/null.
            subprocess.run(["grep", "-c", "-e", "Speed", path], stdout=subprocess.PIPE, check=True)
            grep_seconds = time.monotonic() - t0
            if info["entryCount"] == 0 or (expected is not None and info["entryCount"] != expected):
                print("run %d: the load read %d entries (%s) from %s%s; no figures"
                      % (run + 1, info["entryCount"], info["kind"], os.path.basename(path),
                         "" if expected is None else ", where it holds %d lines" % expected), file=sys.stderr)
                return 1
            rates.append(mb / seconds)
            greps.append(mb / grep_seconds)
            peaks.append(added)
            print("  run %d: korvidane %.0f MB/s (%.2f s, %d entries, %s), peak memory +%.2fx the file; grep -c %.0f MB/s"
                  % (run + 1, mb / seconds, seconds, info["entryCount"], info["kind"], added, mb / grep_seconds),
                  flush=True)
        print("min / median / max: korvidane %s MB/s, peak +%sx the file; grep -c %s MB/s"
              % (summary(rates), summary(peaks, "%.2f"), summary(greps)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
