#!/usr/bin/python3
"""The CLX client as users meet it: a poll of 200 DINT tags by the korvidane binary,
driven over its bridge, beside st-ethernet-ip's tag group in the same run, both
against the simulated controller of a second korvidane binary (server mode, on
127.0.0.1:44818, the port st-ethernet-ip knows), everything pinned to the same cores.

usage: clx_binary.py BUILD_DIR [--runs N] [--cores LIST] [--seconds S] [--cycles N]

Both clients are timed the same way, from the wire: dumpcap records the loopback
traffic of each client's connection, and a poll lasts from its first request to its
last reply (polls are told apart by the pause between them). For connected and
unconnected messaging, the runs take turns: the client binary polls for a few
seconds, each poll starting 20 ms after the one before it ended (its shortest
period), then st-ethernet-ip reads its tag group as many times paced the same way,
then back to back (no pause). A run whose polls failed (connection_stats counts a bad
read, or st-ethernet-ip reads a wrong value) or whose capture holds too few polls is
refused. Prints each run and min / median / max of the mean poll times and of the
ratios of st-ethernet-ip's time over ours (higher is better), paced and back to back.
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
    """st-ethernet-ip's reads; their times come from the capture."""
    out = subprocess.run(["node", ST_BENCH, str(TAGS), str(cycles), "connected" if connected else "unconnected",
                          str(pause_ms)],
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError("st-ethernet-ip failed: %s" % out.stderr[-500:])


class Capture:
    """dumpcap on loopback for the controller's port, started before a client and
    read after it: each TCP connection's payload packets with their times."""

    def __init__(self, path):
        self.path = path
        self.proc = subprocess.Popen(["dumpcap", "-q", "-i", "lo", "-f", "tcp port %d" % PORT, "-w", path],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        # dumpcap says "Capturing on" once it captures.
        line = self.proc.stderr.readline()
        if b"Capturing" not in line:
            raise RuntimeError("dumpcap did not start: %r" % line)

    def stop(self):
        time.sleep(0.2)  # the last replies are written out
        self.proc.terminate()
        self.proc.wait(timeout=10)
        out = subprocess.run(["tshark", "-r", self.path, "-Y", "tcp.len > 0", "-T", "fields", "-e",
                              "frame.time_epoch", "-e", "tcp.srcport", "-e", "tcp.dstport"],
                             capture_output=True, text=True, check=True, timeout=300)
        by_client = {}
        for row in out.stdout.splitlines():
            t, src, dst = row.split("\t")
            client = int(dst) if int(src) == PORT else int(src)
            by_client.setdefault(client, []).append(float(t))
        return by_client


def polls(times, gap_s):
    """(duration, packets) of each stretch of packets with no pause of gap_s or more."""
    out = []
    first = last = times[0]
    count = 1
    for t in times[1:]:
        if t - last >= gap_s:
            out.append((last - first, count))
            first, count = t, 0
        last = t
        count += 1
    out.append((last - first, count))
    return out


def paced_ms(times, expected):
    """Mean poll time (ms) of a paced client's connection and the packets of one poll:
    the stretches of the most common size are its polls (set-up and tear-down differ;
    a poll with a pause of its own of 15 ms or more falls apart and is left out)."""
    stretches = polls(times, PERIOD_MS * 0.75 / 1000)
    size = statistics.mode(count for _, count in stretches)
    durations = [d for d, count in stretches if count == size]
    if len(durations) < expected * 0.9:
        raise RuntimeError("the capture holds %d polls where %d ran" % (len(durations), expected))
    return statistics.mean(durations) * 1000, size


def back_to_back_ms(times, cycles, size):
    """Mean poll time (ms) of reads back to back: the longest stretch without a pause
    of half a second (st_bench.js is quiet for a second before and after its timed
    reads; a pause of node's own within them counts, as it would for a user)."""
    duration, count = max(polls(times, 0.5), key=lambda stretch: stretch[1])
    if count < cycles * size * 0.9:
        raise RuntimeError("the capture holds %d packets where %d polls of %d ran" % (count, cycles, size))
    return duration * 1000 / cycles


def busiest(by_client):
    """The packet times of the connection that carried the most."""
    if not by_client:
        raise RuntimeError("the capture holds no traffic")
    return max(by_client.values(), key=len)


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
            mine_ms, their_ms, hot_ms = [], [], []
            for run in range(args.runs):
                capture = Capture(os.path.join(work, "ours.pcapng"))
                try:
                    stats_ms, cycles = ours(client, connected, args.seconds)
                finally:
                    packets = capture.stop()
                mine, _ = paced_ms(busiest(packets), cycles)
                capture = Capture(os.path.join(work, "theirs.pcapng"))
                try:
                    theirs(connected, cycles, PERIOD_MS)
                finally:
                    packets = capture.stop()
                other, their_size = paced_ms(busiest(packets), cycles)
                capture = Capture(os.path.join(work, "hot.pcapng"))
                try:
                    theirs(connected, args.cycles, 0)
                finally:
                    packets = capture.stop()
                hot = back_to_back_ms(busiest(packets), args.cycles, their_size)
                mine_ms.append(mine)
                their_ms.append(other)
                hot_ms.append(hot)
                print("  %s run %d: korvidane %.3f ms (%d polls; connection_stats %.3f ms), st-ethernet-ip paced "
                      "%.3f ms (%.2fx), back to back %.3f ms (%.2fx)"
                      % (mode, run + 1, mine, cycles, stats_ms, other, other / mine, hot, hot / mine), flush=True)
            print("%s (min / median / max): korvidane %s ms; st-ethernet-ip paced %s ms, ratio %sx; back to back "
                  "%s ms, ratio %sx" % (mode, summary(mine_ms), summary(their_ms),
                                        summary([o / m for o, m in zip(their_ms, mine_ms)]), summary(hot_ms),
                                        summary([h / m for h, m in zip(hot_ms, mine_ms)])), flush=True)
    finally:
        for h in hosts:
            h.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
