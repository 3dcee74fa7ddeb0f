#!/usr/bin/python3
"""The host under load, measured as users meet it: through the real korvidane
binary and its bridge, the peer beside it in the same run, both pinned to the
same cores. With --baseline, every figure of the binary is also measured with
another korvidane binary (the build before a change) in the same run and printed
beside it as "today".

usage: host_load.py BUILD_DIR [--baseline BINARY] [--cores 2,3] [--runs N] [--quick]
                              [--only publish,modbus,idle,requests]

  publish   A client-mode Modbus session of 10,000 and of 100,000 variables
            polled every 100 ms from a device whose every register changes on
            every read (bench/modbus_counter_server.py): CPU of the binary per
            cycle, the cycles missed (connection_stats' missedCount: a read
            that took longer than the period) and the cycles run in the window
            (a cycle waits the period after the one before).
  modbus    One poll cycle of 50 blocks of 4 registers against libmodbus'
            random-test-server: our mean read time (connection_stats, over a
            window with no tracer attached) beside libmodbus' client's mean
            cycle, and the system calls per cycle of each (strace -f -c over a
            window; ours also counted by perf in the kernel, which does not
            stop the binary at each call).
  idle      A client-mode session of 10 variables polling a simulated server
            (libmodbus' bandwidth-server-many-up) every 100 ms: share of one
            core.
  requests  libmodbus' client reads 10 holding registers one request at a time,
            1 client and 8 at once, from a server-mode Modbus connection of
            korvidane and from libmodbus' own many-clients server, beside a
            minimal blocking C ping-pong (the limit of two ends that sleep
            between messages).
Figures are min / median / max over the runs.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bridge_host as bh  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
args = argparse.ArgumentParser()
args.add_argument("build")
args.add_argument("--baseline", help="another korvidane binary, measured beside as today's figures")
args.add_argument("--cores", default="2,3", help="cores the binary and its peers are pinned to")
args.add_argument("--runs", type=int, default=3)
args.add_argument("--quick", action="store_true")
args.add_argument("--only", default="publish,modbus,idle,requests")
ARGS = args.parse_args()
CORES = ARGS.cores or None
KORVIDANE = os.path.join(ARGS.build, "app", "korvidane")
PEERS = os.path.join(ARGS.build, "peers", "modbus")
CLIENT = os.path.join(PEERS, "libmodbus-bench-client")
PINGPONG = os.path.join(ARGS.build, "bench", "pingpong")
WINDOW = 3 if ARGS.quick else 5
N1 = 5000 if ARGS.quick else 20000
N8 = 2000 if ARGS.quick else 10000
WORK = tempfile.mkdtemp(prefix="kv-host-load-")
BINARIES = [("ours", KORVIDANE)] + ([("today", ARGS.baseline)] if ARGS.baseline else [])


def start_host(binary):
    return bh.Host(binary, os.path.join(WORK, "host"), CORES)


def peer(cmd, env=None):
    return subprocess.Popen(bh.pinned(cmd, CORES), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            env=dict(os.environ, **(env or {})))


def libmodbus_server(name):
    port = bh.free_port()
    proc = peer([os.path.join(PEERS, name)], {"KV_MODBUS_PORT": str(port)})
    bh.wait_port(port, proc)
    return proc, port


def var(name, address, slave=1):
    return {"name": name, "typeName": "ushort", "sizeInBits": 16, "write": True, "comment": "",
            "parameters": {"ModbusArea": "HoldingRegister", "ModbusAddress": str(address),
                           "ModbusSlaveId": str(slave)}}


def client_config(port, variables, period, settings=None):
    return {"ioName": "Modbus", "commType": "TcpClient", "connection": {"hostname": "127.0.0.1", "port": port},
            "pollPeriodMs": period, "settings": settings or {}, "variables": variables}


def server_config(port, variables, period=100):
    return {"ioName": "Modbus", "commType": "TcpServer", "connection": {"hostname": "127.0.0.1", "port": port},
            "pollPeriodMs": period, "settings": {}, "variables": variables}


def report(label, unit, results, fmt=bh.spread):
    """One line: our figure beside today's, each min / median / max over the runs."""
    line = "  %-44s %s %s" % (label, fmt(results["ours"]), unit)
    if "today" in results:
        line += "   (today: %s %s)" % (fmt(results["today"]), unit)
    print(line, flush=True)


def each_binary(measure):
    """{"ours": [run...], "today": [run...]}: the binaries take turns, run by run."""
    out = {name: [] for name, _ in BINARIES}
    for _ in range(ARGS.runs):
        for name, binary in BINARIES:
            out[name].append(measure(binary))
    return out


def publish(count):
    """CPU ms per cycle and missed cycles of a session of `count` values that all change every cycle."""
    def measure(binary):
        server = peer(["/usr/bin/python3", os.path.join(HERE, "modbus_counter_server.py")])
        port = int(server.stdout.readline())
        host = start_host(binary)
        try:
            variables = [var("v%d" % i, i % 50000, 1 + i // 50000) for i in range(count)]
            host.call("connect", {"config": client_config(port, variables, 100)})
            host.wait_state("Connected")
            host.pump(1.5)
            first = host.call("connection_stats")
            before = host.cpu_seconds()
            host.pump(WINDOW)
            used = host.cpu_seconds() - before
            last = host.call("connection_stats")
            host.call("disconnect")
            cycles = last["readTime"]["count"] - first["readTime"]["count"]
            missed = last["missedCount"] - first["missedCount"]
            return used / max(cycles, 1) * 1000, missed, cycles
        finally:
            host.close()
            bh.stop(server)

    results = each_binary(measure)
    cpu = {k: [r[0] for r in v] for k, v in results.items()}
    missed = {k: [r[1] for r in v] for k, v in results.items()}
    report("%s changing values, CPU a cycle" % format(count, ","), "ms", cpu)
    ran = {k: [r[2] for r in v] for k, v in results.items()}
    report("  cycles missed (read time over 100 ms)", "", missed)
    report("  cycles run in %d s" % WINDOW, "", ran)


def window_mean(first, last):
    """The mean read time of the cycles between two connection_stats replies."""
    a, b = first["readTime"], last["readTime"]
    cycles = b["count"] - a["count"]
    return (b["avg"] * b["count"] - a["avg"] * a["count"]) / max(cycles, 1)


def modbus_poll():
    blocks = 50
    variables = [var("b%d_%d" % (b, r), 9 * b + r) for b in range(blocks) for r in range(4)]
    perf = bh.PerfSyscalls.available()

    def count(host, tracer):
        """System calls a cycle over a window counted by `tracer`, and the counts by name."""
        trace = tracer(host.pid)
        before = host.call("connection_stats")["readTime"]["count"]
        host.pump(WINDOW)
        calls = trace.finish()
        cycles = max(host.call("connection_stats")["readTime"]["count"] - before, 1)
        if calls is None:
            return None, {}
        total = calls.pop("total", None)
        return (total if total is not None else sum(calls.values())) / cycles, {k: v / cycles for k, v in calls.items()}

    def measure(binary):
        server, port = libmodbus_server("random-test-server")
        host = start_host(binary)
        try:
            host.call("connect", {"config": client_config(port, variables, 20, {"optimizeGaps": False})})
            host.wait_state("Connected")
            host.pump(1.5)
            # the read time over a window of its own, apart from the tracers' weight
            first = host.call("connection_stats")
            host.pump(WINDOW)
            mean = window_mean(first, host.call("connection_stats"))
            stopped, by_name = count(host, bh.Strace)
            counted, counted_by_name = count(host, bh.PerfSyscalls) if perf else (None, {})
            host.call("disconnect")
            return mean, stopped, by_name, counted, counted_by_name
        finally:
            host.close()
            bh.stop(server)

    results = each_binary(measure)
    # libmodbus' own client, one request at a time, against the same server program
    theirs = []
    their_calls = []
    for _ in range(ARGS.runs):
        server, port = libmodbus_server("random-test-server")
        cycles = 100 if ARGS.quick else 500
        out = subprocess.run(bh.pinned([CLIENT, "cycle", str(port), str(cycles), str(blocks)], CORES),
                             capture_output=True, text=True, check=True).stdout.split()
        # the mean cycle, as ours is a mean
        theirs.append(float(out[0]) * 1000 / cycles)
        bh.stop(server)
        server, port = libmodbus_server("random-test-server")
        counted = os.path.join(WORK, "libmodbus.strace")
        subprocess.run(["strace", "-f", "-c", "-o", counted] + bh.pinned([CLIENT, "cycle", str(port), "100",
                                                                          str(blocks)], CORES),
                       capture_output=True, check=True)
        with open(counted) as f:
            total = [row.split() for row in f if row.split()[-1:] == ["total"]][0]
        their_calls.append(int(total[3]) / 100)
        bh.stop(server)
    times = {k: [r[0] for r in v] for k, v in results.items()}
    ratios = {k: [t / o for t, o in zip(theirs, v)] for k, v in times.items()}
    report("50-block poll cycle, korvidane (mean)", "ms", times)
    print("  %-44s %s ms" % ("50-block poll cycle, libmodbus' client (mean)", bh.spread(theirs)))
    report("  ratio (libmodbus' time / ours)", "x", ratios)
    report("  system calls a cycle, korvidane (strace)", "", {k: [r[1] for r in v] for k, v in results.items()})
    if perf:
        report("  system calls a cycle, korvidane (perf)", "", {k: [r[3] for r in v] for k, v in results.items()})
    print("  %-44s %s" % ("  system calls a cycle, libmodbus' client", bh.spread(their_calls)))
    for name, runs in results.items():
        for label, column in (("strace", 2), ("perf", 4)):
            top = sorted(runs[-1][column].items(), key=lambda kv: -kv[1])[:8]
            if top:
                print("    %s, last run, %s: %s" % (name, label, ", ".join("%s %.1f" % kv for kv in top)))
    print("    (strace stops the binary at every call, so more replies wait for each read than"
          " when it runs freely: perf counts the calls as they are)")


def idle():
    def measure(binary):
        server, port = libmodbus_server("bandwidth-server-many-up")
        host = start_host(binary)
        try:
            host.call("connect", {"config": client_config(port, [var("i%d" % i, i) for i in range(10)], 100)})
            host.wait_state("Connected")
            host.pump(1)
            before = host.cpu_seconds()
            t0 = time.monotonic()
            host.pump(WINDOW * 2)
            used = host.cpu_seconds() - before
            share = 100 * used / (time.monotonic() - t0)
            host.call("disconnect")
            return share
        finally:
            host.close()
            bh.stop(server)

    report("idle client session, 10 variables every 100 ms", "% of a core", each_binary(measure))


def run_clients(mode, port, n, clients):
    """Runs `clients` libmodbus clients at once; total requests per second and median p50."""
    procs = [peer([CLIENT, mode, str(port), str(n)]) for _ in range(clients)]
    results = []
    for p in procs:
        out, _ = p.communicate(timeout=300)
        if p.returncode != 0:
            raise RuntimeError("libmodbus client failed")
        elapsed, p50 = out.split()
        results.append((float(elapsed), float(p50)))
    slowest = max(r[0] for r in results)
    p50s = sorted(r[1] for r in results)
    return n * clients / slowest, p50s[len(p50s) // 2]


def requests():
    print("Requests of 10 registers, one at a time per client (requests/s, median µs)")
    limit = {c: [float(x) for x in subprocess.run(bh.pinned([PINGPONG, str(N1 if c == 1 else N8), str(c)], CORES),
                                                 capture_output=True, text=True, check=True).stdout.split()]
             for c in (1, 8)}
    theirs_server, theirs_port = libmodbus_server("bandwidth-server-many-up")
    try:
        for name, binary in BINARIES:
            host = start_host(binary)
            try:
                port = bh.free_port()
                host.call("connect", {"config": server_config(port, [var("hr%d" % i, i) for i in range(10)])})
                host.wait_state("Listening")
                for clients in (1, 8):
                    n = N1 if clients == 1 else N8
                    ours = run_clients("requests", port, n, clients)
                    theirs = run_clients("requests", theirs_port, n, clients)
                    print("  %-5s %d client(s): korvidane %8.0f/s p50 %6.1f | libmodbus %8.0f/s p50 %6.1f | "
                          "ratio %.2fx | ping-pong limit %8.0f/s p50 %6.1f"
                          % (name, clients, ours[0], ours[1], theirs[0], theirs[1], ours[0] / theirs[0],
                             limit[clients][0], limit[clients][1]), flush=True)
                host.call("disconnect")
            finally:
                host.close()
    finally:
        bh.stop(theirs_server)


def main():
    only = ARGS.only.split(",")
    print("korvidane %s%s, pinned to cores %s, %d run(s)" % (
        KORVIDANE, " beside today's %s" % ARGS.baseline if ARGS.baseline else "", CORES, ARGS.runs), flush=True)
    try:
        if "publish" in only:
            print("Publishing values that all change every cycle (client-mode Modbus session, 100 ms)")
            publish(10000)
            publish(100000)
        if "modbus" in only:
            print("One poll cycle of 50 blocks of 4 registers against libmodbus' random-test-server (20 ms)")
            modbus_poll()
        if "idle" in only:
            print("CPU of an idle session")
            idle()
        if "requests" in only:
            requests()
    finally:
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
