#!/usr/bin/python3
"""The CLX client as users meet it: a poll of 200 DINT tags by the korvidane binary,
driven over its bridge, beside st-ethernet-ip's tag group in the same run, both
against the simulated controller of a second korvidane binary (server mode, on
127.0.0.1:44818, the port st-ethernet-ip knows), everything pinned to the same cores.

usage: clx_binary.py BUILD_DIR [--runs N] [--cores LIST] [--seconds S] [--cycles N]

For connected and unconnected messaging and each run: the client binary polls for a
few seconds, each poll starting 20 ms after the one before it ended (its shortest
period), and its mean read time comes from connection_stats; then st-ethernet-ip
reads its tag group the same way, 20 ms between the end of one read and the start of
the next, and the mean of its reads is taken. Both figures are the time of one poll
of 200 tags from its first request to its last reply, paced alike, so the processes
wake from the same idle between polls. st-ethernet-ip read back to back (no pause, so
everything stays hot) is printed beside them for reference; the ratio is of the paced
figures. Prints each run and min / median / max of the times and of the ratio
(st-ethernet-ip's time / ours, higher is better).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
sys.path.insert(0, os.path.join(SOURCE, "bench"))
from bridge import Bridge  # noqa: E402
from opcua_binary import drain  # noqa: E402

TAGS = 200
PORT = 44818
PERIOD_MS = 20  # the binary's shortest poll period
ST_BENCH = os.path.join(SOURCE, "tests", "peers", "clx", "st_bench.js")


def variables():
    return [{"name": "T%d" % i, "typeName": "int", "sizeInBits": 32, "write": True, "comment": "",
             "parameters": {"ClxPath": "T%d" % i}} for i in range(TAGS)]


def ours(host, connected, seconds):
    config = {"ioName": "CLX", "commType": "TcpClient", "connection": {"hostname": "127.0.0.1", "port": PORT},
              "pollPeriodMs": PERIOD_MS, "settings": {"routePath": "1,0", "connected": connected, "batch": True},
              "variables": variables()}
    host.ok("connect", {"config": config})
    host.wait_value("T%d" % (TAGS - 1), TAGS - 1, "the last tag read")
    drain(host, 1.0)
    s1 = host.ok("connection_stats", {})
    drain(host, seconds)
    s2 = host.ok("connection_stats", {})
    host.ok("disconnect", {})
    if s2["readQuality"]["bad"] != s1["readQuality"]["bad"]:
        raise RuntimeError("some of our polls failed")
    c1, a1 = s1["readTime"]["count"], s1["readTime"]["avg"]
    c2, a2 = s2["readTime"]["count"], s2["readTime"]["avg"]
    return (a2 * c2 - a1 * c1) / (c2 - c1), c2 - c1


def theirs(connected, cycles, pause_ms):
    out = subprocess.run(["node", ST_BENCH, str(TAGS), str(cycles), "connected" if connected else "unconnected",
                          str(pause_ms)],
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError("st-ethernet-ip failed: %s" % out.stderr[-500:])
    return float(out.stdout.strip().splitlines()[-1]) * 1000 / cycles


def summary(values):
    return "%.3f / %.3f / %.3f" % (min(values), statistics.median(values), max(values))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--cores", default="0,1")
    p.add_argument("--seconds", type=float, default=3.0)
    p.add_argument("--cycles", type=int, default=300)
    args = p.parse_args()
    korvidane = os.path.join(args.build, "app", "korvidane")
    work = tempfile.mkdtemp(prefix="kv-clx-bench-")
    os.sched_setaffinity(0, {int(c) for c in args.cores.split(",")})
    hosts = []
    try:
        controller = Bridge(korvidane, os.path.join(work, "controller"), os.path.join(work, "controller.log"))
        hosts.append(controller)
        config = {"ioName": "CLX", "commType": "TcpServer", "connection": {"hostname": "127.0.0.1", "port": PORT},
                  "pollPeriodMs": 100, "settings": {}, "variables": variables()}
        controller.ok("connect", {"config": config})
        controller.wait_for(lambda m: m.get("event") == "connection-state" and "Listening" in m["payload"]["detail"],
                            "the controller listening")
        for i in range(TAGS):
            controller.ok("write", {"request": {"name": "T%d" % i, "value": i}})
        client = Bridge(korvidane, os.path.join(work, "client"), os.path.join(work, "client.log"), timeout=60)
        hosts.append(client)
        print("CLX poll of %d DINT tags through the binary beside st-ethernet-ip, pinned to cores %s, %d runs"
              % (TAGS, args.cores, args.runs))
        for connected in (True, False):
            mode = "connected" if connected else "unconnected"
            mine_ms, their_ms, hot_ms, ratios = [], [], [], []
            for run in range(args.runs):
                mine, cycles = ours(client, connected, args.seconds)
                other = theirs(connected, cycles, PERIOD_MS)
                hot = theirs(connected, args.cycles, 0)
                mine_ms.append(mine)
                their_ms.append(other)
                hot_ms.append(hot)
                ratios.append(other / mine)
                print("  %s run %d: korvidane %.3f ms (%d cycles), st-ethernet-ip %.3f ms (back to back %.3f ms), "
                      "ratio %.2fx" % (mode, run + 1, mine, cycles, other, hot, other / mine), flush=True)
            print("%s (min / median / max): korvidane %s ms, st-ethernet-ip %s ms (back to back %s ms), ratio %sx"
                  % (mode, summary(mine_ms), summary(their_ms), summary(hot_ms), summary(ratios)), flush=True)
    finally:
        for h in hosts:
            h.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
