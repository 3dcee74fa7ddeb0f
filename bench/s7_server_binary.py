#!/usr/bin/python3
"""The simulated S7 controller as users meet it: a server-mode Siemens connection of
the korvidane binary, under snap7's own client (10-byte DB reads for 2 s, 1 and 4
clients at once), beside snap7's server under the same clients in the same run,
everything pinned to the same cores.

usage: s7_server_binary.py BUILD_DIR [--runs N] [--cores LIST]

build/bench/siemens_compare --against PORT runs snap7's clients and snap7's server;
this script starts the binary's controller for it and prints each run and min /
median / max of both rates and of the ratio (ours / snap7's, higher is better).
snap7's client sleeps 1 ms when a reply is not there yet, so the time to the first
reply byte sets the pace: each line also gives the share of requests whose reply
was there at the client's first look (no sleep) and the client's sleeps per request,
for both servers.
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from bridge import Bridge  # noqa: E402


def unused_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def summary(values, fmt):
    return " / ".join(fmt % v for v in (min(values), statistics.median(values), max(values)))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--cores", default="0,1")
    args = p.parse_args()
    korvidane = os.path.join(args.build, "app", "korvidane")
    compare = os.path.join(args.build, "bench", "siemens_compare")
    work = tempfile.mkdtemp(prefix="kv-s7-bench-")
    os.sched_setaffinity(0, {int(c) for c in args.cores.split(",")})
    host = None
    try:
        host = Bridge(korvidane, os.path.join(work, "data"), os.path.join(work, "stderr.log"))
        port = unused_port()
        variable = {"name": "d0", "typeName": "ushort", "sizeInBits": 16, "write": True, "comment": "",
                    "parameters": {"SiemensDataType": "DataBlock", "SiemensDb": "1", "SiemensAddress": "0",
                                   "SiemensBit": "0"}}
        config = {"ioName": "Siemens S7", "commType": "TcpServer",
                  "connection": {"hostname": "127.0.0.1", "port": port}, "pollPeriodMs": 100,
                  "settings": {"cpuType": "S71500"}, "variables": [variable]}
        host.ok("connect", {"config": config})
        host.wait_for(lambda m: m.get("event") == "connection-state" and "Listening" in m["payload"]["detail"],
                      "the server listening")
        out = subprocess.run([compare, "--against", str(port), str(args.runs)], capture_output=True, text=True,
                             timeout=600)
        if out.returncode != 0:
            raise RuntimeError("siemens_compare failed: %s" % out.stderr[-500:])
        print("The S7 controller of the binary beside snap7's server under snap7's client, 10-byte DB reads "
              "for 2 s, cores %s" % args.cores)
        rates = {}
        for line in out.stdout.splitlines():
            head, rest = line.split(":", 1)
            clients = int(head.split()[1])
            mine, other = (part.split() for part in rest.split(","))
            run = (float(mine[1]), float(other[1]), float(mine[2]), float(other[2]), float(mine[3]), float(other[3]))
            rates.setdefault(clients, []).append(run)
            print("  %d client(s): ours %.0f/s, snap7's server %.0f/s, ratio %.2fx; replies there at the client's "
                  "first look: ours %.0f%%, snap7's %.0f%%; sleeps a request: ours %.3f, snap7's %.3f"
                  % (clients, run[0], run[1], run[0] / run[1], 100 * run[2], 100 * run[3], run[4], run[5]))
        for clients, runs in sorted(rates.items()):
            print("%d client(s) (min / median / max): ours %s/s, snap7's server %s/s, ratio %sx; "
                  "first look ours %s%%, snap7's %s%%; sleeps a request ours %s, snap7's %s"
                  % (clients, summary([r[0] for r in runs], "%.0f"), summary([r[1] for r in runs], "%.0f"),
                     summary([r[0] / r[1] for r in runs], "%.2f"), summary([100 * r[2] for r in runs], "%.0f"),
                     summary([100 * r[3] for r in runs], "%.0f"), summary([r[4] for r in runs], "%.3f"),
                     summary([r[5] for r in runs], "%.3f")))
    finally:
        if host is not None:
            host.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
