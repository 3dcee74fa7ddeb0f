#!/usr/bin/python3
"""The OPC UA client as users meet it: a Read session of the korvidane binary,
driven over its bridge, beside node-opcua's client in the same run, both against
node-opcua's server on loopback, all three pinned to the same cores.

usage: opcua_binary.py BUILD_DIR [--runs N] [--cores LIST] [--nodes N,N,...] [--period MS]

For each node count (default 100, 1,000 and 10,000) and each of the runs, both
clients read on a warm session and wait --period ms after each Read before the
next. The default is 20 ms, the shortest poll period a session has (a period
below 20 ms is taken as 20): both clients then meet a server that was idle for
the same time before each Read.
- the binary connects a session of that many Double variables with that poll
  period; after a second's warm-up its mean Read time over the cycles of a few
  seconds is taken from connection_stats: from the first request sent to the
  last value decoded (what a cycle adds after that, values made into JSON and
  written to the bridge, is not in it; the mean cycle is printed beside it);
- node-opcua's client then times as many of the same Read (readVariableValue:
  values without time stamps) from its request to its decoded values, after
  a second of warm-up (five Reads at the least).
Prints each run and min / median / max of both times and of the ratio
(node-opcua's time / ours, higher is better), and the CPU time node-opcua's
server spends on each Read of either client: a Read takes no less. Each run
also shows each client's own CPU time: the binary's over a whole cycle (values
made into JSON and written to the bridge included), node-opcua's per Read. A Read that
fails is an error. The server, the binary and node-opcua's client run on
--cores; this script moves to the other cores once they are started, so that
reading the binary's values events takes nothing from them.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from bridge import Bridge, Lines, stop_process  # noqa: E402

SERVER = os.path.join(SOURCE, "tests", "peers", "opcua", "server.js")
CLIENT = os.path.join(SOURCE, "tests", "peers", "opcua", "bench_client.js")


def start_server(bulk):
    server = subprocess.Popen(["node", SERVER, "--bulk", str(bulk), "--pki", "/tmp/kv-opcua-peer-pki"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines = Lines(server.stdout)
    deadline = time.monotonic() + 120
    while True:
        line = lines.next(deadline)
        if line is None:
            stop_process(server)
            raise RuntimeError("node-opcua's server did not start")
        if line.startswith("PORT "):
            return server, int(line.split()[1])


def stats_window(host):
    s = host.ok("connection_stats", {})
    read = s["readTime"]
    return read["count"], read["avg"], s["readQuality"]["bad"]


def cpu_ms(pid):
    """User and system CPU time of a process so far, in ms."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")


def ours(host, server_pid, port, nodes, seconds, period):
    """Mean ms per Read over `seconds` of cycles, after a warm-up, the number of cycles,
    the server's CPU time per Read meanwhile, the mean time of a whole cycle and the
    binary's CPU time per cycle."""
    variables = [{"name": "Bulk%d" % i, "typeName": "double", "sizeInBits": 0, "write": False, "comment": "",
                  "parameters": {"NodeId": "ns=1;s=Bulk%d" % i}} for i in range(nodes)]
    config = {"ioName": "OPC UA", "commType": "TcpClient", "connection": {"hostname": "127.0.0.1", "port": port},
              "pollPeriodMs": period, "settings": {"securityPolicy": "None"}, "variables": variables}
    host.ok("connect", {"config": config})
    host.wait_for(lambda m: m.get("event") == "connection-state" and m["payload"]["state"] == "Connected",
                  "Connected")
    last = "Bulk%d" % (nodes - 1)
    host.wait_for(lambda m: m.get("event") == "values" and any(u.get("name") == last for u in m["payload"]),
                  "the first values")
    drain(host, 1.0)
    c1, a1, bad1 = stats_window(host)
    server0 = cpu_ms(server_pid)
    client0 = cpu_ms(host.proc.pid)
    t0 = time.monotonic()
    drain(host, seconds)
    c2, a2, bad2 = stats_window(host)
    server_ms = cpu_ms(server_pid) - server0
    client_ms = cpu_ms(host.proc.pid) - client0
    elapsed_ms = (time.monotonic() - t0) * 1000.0
    host.ok("disconnect", {})
    if bad2 != bad1:
        raise RuntimeError("%d of our Reads of %d nodes failed" % (bad2 - bad1, nodes))
    if c2 <= c1:
        raise RuntimeError("no Read of %d nodes in %.0f s" % (nodes, seconds))
    cycles = c2 - c1
    return (a2 * c2 - a1 * c1) / cycles, cycles, server_ms / cycles, elapsed_ms / cycles, client_ms / cycles


def drain(host, seconds):
    """Reads the bridge for `seconds`, dropping what comes (the values events)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        line = host.out.next_bytes(min(end, time.monotonic() + 0.2))
        if line is not None and b'"event"' not in line[:12]:
            msg = json.loads(line)
            if "id" in msg:
                host.answers[msg["id"]] = msg
    host.passed.clear()


def theirs(port, nodes, rounds, period, server_pid, cores):
    """node-opcua's ms per Read, the server's CPU time per Read and the client's."""
    out = subprocess.run(["node", CLIENT, str(port), str(nodes), str(rounds), "--period", str(period),
                          "--server-pid", str(server_pid)],
                         capture_output=True, text=True, timeout=600,
                         preexec_fn=lambda: os.sched_setaffinity(0, cores))
    for line in reversed(out.stdout.splitlines()):
        if line.startswith('{"readMs"'):
            figures = json.loads(line)
            return figures["readMs"], figures["serverCpuMs"], figures["readCpuMs"]
    raise RuntimeError("node-opcua's client failed: %s %s" % (out.stdout[-500:], out.stderr[-500:]))


def summary(values):
    return "%.2f / %.2f / %.2f" % (min(values), statistics.median(values), max(values))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--cores", default="0,1")
    p.add_argument("--nodes", default="100,1000,10000")
    p.add_argument("--seconds", type=float, default=3.0)
    p.add_argument("--period", type=int, default=20, help="ms each client waits after a Read (default 20)")
    args = p.parse_args()
    counts = [int(n) for n in args.nodes.split(",")]
    korvidane = os.path.join(args.build, "app", "korvidane")
    work = tempfile.mkdtemp(prefix="kv-opcua-bench-")
    # Every program started from here (the server, the binary, node-opcua's client) runs on these cores.
    cores = {int(c) for c in args.cores.split(",")}
    everything = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cores)
    server, port = start_server(max(counts))
    host = None
    failed = False
    try:
        host = Bridge(korvidane, os.path.join(work, "data"), os.path.join(work, "stderr.log"),
                      env={"XDG_DATA_HOME": os.path.join(work, "xdg")}, timeout=120)
        if everything - cores:
            os.sched_setaffinity(0, everything - cores)
        print("OPC UA Read through the binary beside node-opcua's client, pinned to cores %s, %d runs, "
              "%d ms after each Read" % (args.cores, args.runs, args.period))
        for nodes in counts:
            ours_ms, theirs_ms, ratios, our_server, their_server = [], [], [], [], []
            for run in range(args.runs):
                mine, cycles, served, cycle_ms, own_cpu = ours(host, server.pid, port, nodes, args.seconds, args.period)
                # As many Reads as ours made: both windows are about as long.
                other, other_served, other_cpu = theirs(port, nodes, max(5, cycles), args.period, server.pid, cores)
                ours_ms.append(mine)
                theirs_ms.append(other)
                ratios.append(other / mine)
                our_server.append(served)
                their_server.append(other_served)
                print("  %6d nodes run %d: korvidane %.3f ms (%d cycles of %.3f ms), node-opcua %.3f ms, "
                      "ratio %.2fx; the server's CPU a Read: ours %.3f ms, node-opcua's %.3f ms; the client's CPU: "
                      "ours %.3f ms a cycle, node-opcua's %.3f ms a Read"
                      % (nodes, run + 1, mine, cycles, cycle_ms, other, other / mine, served, other_served, own_cpu,
                         other_cpu),
                      flush=True)
            print("%6d nodes (min / median / max): korvidane %s ms, node-opcua %s ms, ratio %sx; "
                  "node-opcua's server spends %s ms of CPU on each of our Reads, %s ms on each of its client's"
                  % (nodes, summary(ours_ms), summary(theirs_ms), summary(ratios), summary(our_server),
                     summary(their_server)), flush=True)
    except (RuntimeError, AssertionError) as e:
        print("FAILED:", e)
        failed = True
    finally:
        if host is not None:
            host.stop()
        stop_process(server)
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
