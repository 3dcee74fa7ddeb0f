#!/usr/bin/python3
"""The host under load, measured through the real korvidane binary and its bridge,
beside libmodbus in the same run, on loopback.

usage: host_load.py BUILD_DIR [--quick]

  1. Requests per second and the median time of one request: libmodbus' client
     reads 10 holding registers one request at a time, 1 client and 8 at once,
     from a server-mode Modbus connection of korvidane and from libmodbus' own
     many-clients server. Beside them a minimal blocking C ping-pong of the same
     sizes: the limit of two ends that sleep between messages.
  2. One poll cycle of 50 register blocks: korvidane's client (a client-mode
     connection, its read time from connection_stats) and libmodbus' client,
     each against libmodbus' random-test-server.
  3. CPU: a 10,000-variable server-mode session (CPU per 100 ms cycle) and an
     idle session of 10 variables polled every 100 ms (share of one core).
Ratios are ours / libmodbus' (higher is better for rates, lower for times).
"""
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1]
QUICK = "--quick" in sys.argv
KORVIDANE = os.path.join(BUILD, "app", "korvidane")
PEERS = os.path.join(BUILD, "peers", "modbus")
CLIENT = os.path.join(PEERS, "libmodbus-bench-client")
PINGPONG = os.path.join(BUILD, "bench", "pingpong")
TIMEOUT = 30.0
N1 = 5000 if QUICK else 20000
N8 = 2000 if QUICK else 10000


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port):
    """Waits for a listener without connecting (libmodbus' one-client servers end with their first client)."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        with open("/proc/net/tcp") as f:
            for row in f.readlines()[1:]:
                fields = row.split()
                if int(fields[1].split(":")[1], 16) == port and fields[3] == "0A":
                    return
        time.sleep(0.05)
    raise RuntimeError("nothing listens on %d" % port)


def stop(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_clients(mode, port, n, clients, blocks=None):
    """Runs `clients` libmodbus clients at once; total requests per second and median p50."""
    args = [CLIENT, mode, str(port), str(n)] + ([str(blocks)] if blocks else [])
    procs = [subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(clients)]
    results = []
    for p in procs:
        out, err = p.communicate(timeout=300)
        if p.returncode != 0:
            raise RuntimeError("libmodbus client failed: " + err.strip())
        elapsed, p50 = out.split()
        results.append((float(elapsed), float(p50)))
    slowest = max(r[0] for r in results)
    p50s = sorted(r[1] for r in results)
    return n * clients / slowest, p50s[len(p50s) // 2]


class Host:
    """The korvidane binary, driven over its bridge."""

    def __init__(self, work):
        env = dict(os.environ, KORVIDANE_DATA_DIR=os.path.join(work, "data"))
        self.proc = subprocess.Popen([KORVIDANE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(work, "stderr.log"), "wb"), env=env)
        self.buffer = b""
        self.next_id = 1
        self.seen = []

    def line(self, deadline):
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 1 << 20)
                if not chunk:
                    return None
                self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def call(self, cmd, args):
        ident = self.next_id
        self.next_id += 1
        self.proc.stdin.write((json.dumps({"id": ident, "cmd": cmd, "args": args}) + "\n").encode())
        self.proc.stdin.flush()
        msg = self.wait(lambda m: m.get("id") == ident, cmd)
        if not msg.get("ok"):
            raise RuntimeError("%s failed: %s" % (cmd, msg))
        result = msg.get("result")
        return json.loads(result) if isinstance(result, str) else result

    def wait(self, pred, what):
        """The first line, seen before (and passed over) or still to come, that satisfies `pred`."""
        for i, msg in enumerate(self.seen):
            if pred(msg):
                del self.seen[: i + 1]
                return msg
        self.seen.clear()
        deadline = time.monotonic() + TIMEOUT
        while True:
            msg = self.line(deadline)
            if msg is None:
                raise RuntimeError("timed out waiting for " + what)
            if pred(msg):
                return msg
            if "event" in msg:
                self.seen.append(msg)
                del self.seen[:-1000]

    def drain(self, seconds):
        deadline = time.monotonic() + seconds
        while self.line(deadline) is not None:
            pass
        self.seen.clear()

    def wait_state(self, word):
        return self.wait(lambda m: m.get("event") == "connection-state" and word in m["payload"]["detail"], word)

    def cpu_seconds(self):
        total = 0
        for task in os.listdir("/proc/%d/task" % self.proc.pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (self.proc.pid, task)) as f:
                    total += int(f.read().split()[0])
            except OSError:
                pass
        return total / 1e9

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            stop(self.proc)


def var(name, address, type_name="ushort", bits=16):
    return {"name": name, "typeName": type_name, "sizeInBits": bits, "write": True, "comment": "",
            "parameters": {"ModbusArea": "HoldingRegister", "ModbusAddress": str(address), "ModbusSlaveId": "1"}}


def server_config(port, variables, period=100):
    return {"ioName": "Modbus", "commType": "TcpServer", "connection": {"hostname": "127.0.0.1", "port": port},
            "pollPeriodMs": period, "settings": {}, "variables": variables}


def libmodbus_server(name, port):
    proc = subprocess.Popen([os.path.join(PEERS, name)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=dict(os.environ, KV_MODBUS_PORT=str(port)))
    wait_port(port)
    return proc


def ratio(a, b):
    return a / b if b else float("nan")


def main():
    work = tempfile.mkdtemp(prefix="kv-host-load-")
    host = None
    peers = []
    try:
        print("Requests of 10 registers, one at a time per client (requests/s, median µs)")
        limit = {c: [float(x) for x in subprocess.run([PINGPONG, str(N1 if c == 1 else N8), str(c)],
                                                     capture_output=True, text=True, check=True).stdout.split()]
                 for c in (1, 8)}

        host = Host(work)
        port = free_port()
        host.call("connect", {"config": server_config(port, [var("hr%d" % i, i) for i in range(10)])})
        host.wait_state("Listening")
        theirs_port = free_port()
        peers.append(libmodbus_server("bandwidth-server-many-up", theirs_port))
        for clients in (1, 8):
            n = N1 if clients == 1 else N8
            ours = run_clients("requests", port, n, clients)
            theirs = run_clients("requests", theirs_port, n, clients)
            print("  %d client(s): korvidane %8.0f/s p50 %6.1f | libmodbus %8.0f/s p50 %6.1f | ratio %.2fx"
                  " | ping-pong limit %8.0f/s p50 %6.1f" % (clients, ours[0], ours[1], theirs[0], theirs[1],
                                                            ratio(ours[0], theirs[0]), limit[clients][0],
                                                            limit[clients][1]))
        host.call("disconnect", {})

        print("One poll cycle of 50 blocks of 4 registers against libmodbus' random-test-server")
        cycles = 100 if QUICK else 500
        lib_port = free_port()
        peers.append(libmodbus_server("random-test-server", lib_port))
        theirs = run_clients("cycle", lib_port, cycles, 1, blocks=50)
        lib_port = free_port()
        peers.append(libmodbus_server("random-test-server", lib_port))
        variables = [var("b%d_%d" % (b, r), 9 * b + r) for b in range(50) for r in range(4)]
        host.call("connect", {"config": {"ioName": "Modbus", "commType": "TcpClient",
                                         "connection": {"hostname": "127.0.0.1", "port": lib_port},
                                         "pollPeriodMs": 20, "settings": {"optimizeGaps": False},
                                         "variables": variables}})
        host.wait_state("Connected")
        host.drain(3 if QUICK else 8)
        stats = host.call("connection_stats", {})
        ours_ms = stats["readTime"]["avg"]
        print("  korvidane %.3f ms (avg of %d cycles, 8 in flight) | libmodbus %.3f ms (median) | ratio %.2fx faster"
              % (ours_ms, stats["readTime"]["count"], theirs[1] / 1000, ratio(theirs[1] / 1000, ours_ms)))
        host.call("disconnect", {})

        print("CPU of the host")
        port = free_port()
        host.call("connect", {"config": server_config(port, [var("v%d" % i, i) for i in range(10000)])})
        host.wait_state("Listening")
        host.drain(2)
        seconds = 3 if QUICK else 10
        before = host.cpu_seconds()
        host.drain(seconds)
        used = host.cpu_seconds() - before
        print("  10,000 variables, 100 ms cycle: %.3f ms CPU per cycle" % (used / (seconds * 10) * 1000))
        host.call("disconnect", {})
        port = free_port()
        host.call("connect", {"config": server_config(port, [var("i%d" % i, i) for i in range(10)])})
        host.wait_state("Listening")
        host.drain(1)
        before = host.cpu_seconds()
        host.drain(seconds)
        used = host.cpu_seconds() - before
        print("  idle session of 10 variables, 100 ms cycle: %.3f%% of a core" % (100 * used / seconds))
        host.call("disconnect", {})
    finally:
        if host is not None:
            host.close()
        for p in peers:
            stop(p)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
