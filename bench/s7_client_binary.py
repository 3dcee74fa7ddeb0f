#!/usr/bin/python3
"""The S7 client as users meet it: a client-mode Siemens connection of the korvidane
binary, driven over its bridge, polling 50 DB blocks of 16 bytes from snap7's server,
beside snap7's own client reading the same blocks from the same server in the same
run, everything pinned to the same cores.

usage: s7_client_binary.py BUILD_DIR [--runs N] [--cores LIST] [--seconds S] [--cycles N]

snap7's server and client are the library npm node-snap7 builds, run by
build/bench/siemens_compare --snap7-server. For each run the binary polls every 20 ms
for a few seconds and its mean read time a cycle comes from connection_stats; then
snap7's client reads the 50 blocks one job at a time for --cycles cycles. Prints each
run and min / median / max of both cycle times and of the ratio (snap7's client's time
/ ours, higher is better).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bridge_host as bh  # noqa: E402

BLOCKS = 50
BLOCK_BYTES = 16


def variables():
    return [{"name": "db%d" % b, "typeName": "UInt128 BigEndian", "sizeInBits": 8 * BLOCK_BYTES, "write": False,
             "comment": "", "parameters": {"SiemensDataType": "DataBlock", "SiemensDb": str(b), "SiemensAddress": "0",
                                           "SiemensBit": "0"}}
            for b in range(1, BLOCKS + 1)]


def ours(host, port, seconds):
    """Our mean read time a cycle (ms) over `seconds`, and the cycles it counts."""
    config = {"ioName": "Siemens S7", "commType": "TcpClient", "connection": {"hostname": "127.0.0.1", "port": port},
              "pollPeriodMs": 20, "settings": {"cpuType": "S71500", "rack": 0, "slot": 1}, "variables": variables()}
    host.call("connect", {"config": config})
    host.wait_state("Connected")
    host.pump(1.0)
    first = host.call("connection_stats")
    host.pump(seconds)
    last = host.call("connection_stats")
    host.call("disconnect")
    if last["readQuality"]["bad"] != first["readQuality"]["bad"]:
        raise RuntimeError("some of our polls failed")
    c1, a1 = first["readTime"]["count"], first["readTime"]["avg"]
    c2, a2 = last["readTime"]["count"], last["readTime"]["avg"]
    if c2 <= c1:
        raise RuntimeError("the binary ran no poll in %.1f s" % seconds)
    return (a2 * c2 - a1 * c1) / (c2 - c1), c2 - c1


def theirs(server, cycles):
    server.stdin.write(("cycle %d\n" % cycles).encode())
    server.stdin.flush()
    line = server.stdout.readline()
    if not line:
        raise RuntimeError("snap7's client ended")
    return float(line)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--cores", default="2,3")
    p.add_argument("--seconds", type=float, default=3.0)
    p.add_argument("--cycles", type=int, default=40)
    args = p.parse_args()
    korvidane = os.path.join(args.build, "app", "korvidane")
    compare = os.path.join(args.build, "bench", "siemens_compare")
    if not os.path.exists(compare):
        raise SystemExit("%s is not built (node-snap7 is missing: run scripts/setup)" % compare)
    work = tempfile.mkdtemp(prefix="kv-s7-client-bench-")
    server = host = None
    try:
        server = subprocess.Popen(bh.pinned([compare, "--snap7-server"], args.cores), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        first = server.stdout.readline().split()
        if first[:1] != [b"port"]:
            raise RuntimeError("snap7's server did not start")
        port = int(first[1])
        host = bh.Host(korvidane, work, cores=args.cores)
        print("S7 poll of %d DB blocks of %d bytes from snap7's server: the binary beside snap7's client, "
              "pinned to cores %s, %d runs" % (BLOCKS, BLOCK_BYTES, args.cores, args.runs), flush=True)
        mine_ms, their_ms, ratios = [], [], []
        for run in range(args.runs):
            mine, cycles = ours(host, port, args.seconds)
            other = theirs(server, args.cycles)
            mine_ms.append(mine)
            their_ms.append(other)
            ratios.append(other / mine)
            print("  run %d: korvidane %.3f ms (%d cycles), snap7's client %.3f ms, ratio %.2fx"
                  % (run + 1, mine, cycles, other, other / mine), flush=True)
        print("min / median / max: korvidane %s ms, snap7's client %s ms, ratio %sx"
              % (bh.spread(mine_ms), bh.spread(their_ms), bh.spread(ratios)), flush=True)
    finally:
        if host is not None:
            host.close()
        if server is not None:
            server.stdin.close()
            bh.stop(server)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
