#!/usr/bin/python3
"""Soak of every simulated server and of the MCP endpoint, each in a korvidane
binary of its own driven over the command bridge as a user would drive it.

usage: bench/soak/soak.py BUILD_DIR

For each server: a server-mode connection with a few variables (for MCP, a
server-mode Modbus connection with the MCP server on), eight well-behaved clients
that send requests at a steady pace (or take what the server pushes), two that
send garbage and reconnect when dropped, two that connect and stall, and writes
through the bridge, so that the servers that push have something to push. It fails (exit 1) when a well-behaved client sees an error,
when their p99 latency in the last minute is more than twice the first minute's,
when the server's RSS grows more than 10 % after the first minute (the median of
15 samples a second apart just after the first minute against the median of the
last 15), or when the binary ends or writes a sanitizer report.

Environment:
  SOAK_S          seconds each server runs (default 600); the first and the last
                  minute are compared, or the first and last third of shorter runs
  SOAK_SERVERS    comma-separated subset of: modbus,s7,clx,abx,mqtt,firmata,
                  rededide,barcode,mcp (default all)
  SOAK_PARALLEL   servers soaked at once (default 5)
  SOAK_RATE       requests a second of each well-behaved client (default 100)
  SOAK_WRITE_HZ   bridge writes a second (default 2; each adds an entry of some
                  250 bytes to the App Log, a ring that fills up at 50,000
                  entries: at 10 a second that alone grows RSS 1.5 MB in 10 min)
  SOAK_P99_FLOOR_MS  a last-minute p99 below this never counts as growth
                  (default 1 ms: loopback latencies of a few hundred microseconds
                  double with the machine's load alone)
  SOAK_KEEP       keep each server's work folder (binary's standard error, the
                  clients' logs) even when it passed
"""
import concurrent.futures
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, HERE)
from bridge import Bridge, free_port  # noqa: E402
from soakstats import bucket_us  # noqa: E402

if len(sys.argv) != 2:
    sys.exit(__doc__)
BUILD = os.path.abspath(sys.argv[1])
KORVIDANE = os.path.join(BUILD, "app", "korvidane")
PEERS = os.path.join(ROOT, "tests", "peers")
SECONDS = int(os.environ.get("SOAK_S", "600"))
PARALLEL = int(os.environ.get("SOAK_PARALLEL", "5"))
RATE = int(os.environ.get("SOAK_RATE", "100"))
WRITE_HZ = float(os.environ.get("SOAK_WRITE_HZ", "2"))
P99_FLOOR_US = float(os.environ.get("SOAK_P99_FLOOR_MS", "1")) * 1000
KEEP = bool(os.environ.get("SOAK_KEEP"))
CLIENTS = 8
WINDOW = min(60, SECONDS / 3)
RSS_SAMPLES = max(3, min(15, int(WINDOW / 4)))  # a second apart, their median is the RSS of a moment
PY = "/usr/bin/python3"


def var(name, type_name, bits, parameters, write=True):
    return {"name": name, "typeName": type_name, "sizeInBits": bits, "write": write, "comment": "",
            "parameters": parameters}


def modbus_vars():
    return [var("hr%d" % i, "ushort", 16, {"ModbusArea": "HoldingRegister", "ModbusAddress": str(i)})
            for i in range(10)]


def node(mode):
    return lambda port: ["node", os.path.join(HERE, "clients.js"), mode, str(port), str(CLIENTS), str(RATE),
                         str(SECONDS), PEERS]


def python(mode):
    return lambda port: [PY, os.path.join(HERE, "clients.py"), mode, str(port), str(CLIENTS), str(RATE),
                         str(SECONDS)]


# Per server: its driver, settings and variables, the well-behaved clients, and
# the bridge write made at each tick i.
SERVERS = {
    "modbus": dict(io="Modbus", settings={}, variables=modbus_vars(),
                   clients=lambda port: [os.path.join(BUILD, "bench", "soak_modbus_client"), str(port),
                                         str(CLIENTS), str(RATE), str(SECONDS)],
                   peer="libmodbus", write=lambda i: ("hr0", i % 65536)),
    "s7": dict(io="Siemens S7", settings={"cpuType": "S71500"},
               variables=[var("d%d" % (2 * i), "ushort", 16, {"SiemensDataType": "DataBlock", "SiemensDb": "1",
                                                              "SiemensAddress": str(2 * i)}) for i in range(10)],
               clients=node("s7"), peer="node-snap7", write=lambda i: ("d0", i % 65536)),
    "clx": dict(io="CLX", settings={},
                variables=[var("count", "int", 32, {"ClxPath": "Count"}), var("level", "float", 32,
                                                                                {"ClxPath": "Level"})],
                clients=node("clx"), peer="st-ethernet-ip", write=lambda i: ("count", i)),
    "abx": dict(io="ABx", settings={"plcFamily": "Slc500"},
                variables=[var("n%d" % i, "short", 16, {"AbxAddress": "N7:%d" % i}) for i in range(10)],
                clients=python("abx"), peer="python CSP/PCCC client (no third-party client exists)",
                write=lambda i: ("n0", i % 32768)),
    "mqtt": dict(io="MQTT", settings={}, variables=[var("push", "int", 32, {"Topic": "soak/push"})],
                 clients=node("mqtt"), peer="MQTT.js", write=lambda i: ("push", i)),
    "firmata": dict(io="Firmata", settings={},
                    variables=[var("a0", "", 16, {"PinMode": "AnalogInput", "Pin": "A0"}),
                               var("d2", "", 1, {"PinMode": "DigitalInput", "Pin": "2"})],
                    clients=node("firmata"), peer="firmata-io", write=lambda i: ("a0", i % 1024)),
    "rededide": dict(io="ReDedide", settings={},
                     variables=[var("Count", "Int32 LittleEndian", 32, {}), var("Lamp", "Bool", 1, {})],
                     clients=python("rededide"), peer="python line client (no third-party client exists)",
                     write=lambda i: ("Count", i)),
    "barcode": dict(io="Barcode", settings={}, variables=[var("code", "UTF-8", 0, {})],
                    clients=python("barcode"), peer="python line reader (no third-party client exists)",
                    # A scanner's cycle waits up to 1 s for a code, and writes made meanwhile
                    # replace each other: writing often keeps the one sent fresh, so its
                    # latency is the scanner's, not the wait for the next cycle.
                    write=lambda i: ("code", "S%d-%d" % (i, time.monotonic_ns())), write_hz=20),
    "mcp": dict(io="Modbus", settings={}, variables=modbus_vars(), mcp=True, clients=node("mcp"),
                peer="MCP SDK client", write=lambda i: ("hr0", i % 65536)),
}


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def load_average():
    """The machine's load over the last minute: p99 on a shared machine follows it."""
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def percentile(hist, q):
    total = sum(hist.values())
    if not total:
        return None
    seen = 0
    for b in sorted(hist):
        seen += hist[b]
        if seen >= q * total:
            return bucket_us(b)
    return bucket_us(max(hist))


class Run:
    """One server's soak and what it measured."""

    def __init__(self, name):
        self.name = name
        self.spec = SERVERS[name]
        self.failures = []
        self.errors = 0
        self.error_texts = []
        self.requests = 0
        self.first = {}
        self.last = {}
        self.rss_first = self.rss_end = self.rss_start = None
        self.abuse = {}
        self.bridge_writes = 0
        self.rss_trace = []
        self.rss_after_first = []
        self.rss_last = []
        self.load_first = self.load_end = None
        self.lock = threading.Lock()
        self.work = tempfile.mkdtemp(prefix="kv-soak-%s-" % name)

    def fail(self, why):
        self.failures.append(why)

    def error(self, text):
        with self.lock:
            self.errors += 1
            if len(self.error_texts) < 5 and text not in self.error_texts:
                self.error_texts.append(text)

    def read_clients(self, proc, t0_box):
        """Files each report line of the well-behaved clients by the time it came."""
        for raw in proc.stdout:
            line = raw.decode(errors="replace").strip()
            if line == "ready":
                t0_box.append(time.monotonic())
                continue
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            if not t0_box:
                continue
            t = time.monotonic() - t0_box[0]
            with self.lock:
                self.requests += rec["n"]
                if rec["e"]:
                    self.errors += rec["e"]
                    if len(self.error_texts) < 5 and rec["msg"] not in self.error_texts:
                        self.error_texts.append(rec["msg"])
                for window, inside in ((self.first, t <= WINDOW + 0.5), (self.last, t > SECONDS - WINDOW + 0.5)):
                    if inside:
                        for b, c in rec["h"].items():
                            window[int(b)] = window.get(int(b), 0) + c

    def drain_bridge(self, bridge):
        """Reads every line the binary writes, so that it never blocks on its output; a refused write is an error."""
        while True:
            line = bridge.out.next_bytes(time.monotonic() + 3600)
            if line is None:
                return
            try:
                msg = json.loads(line)
            except ValueError:
                self.error("the bridge wrote a line that is not JSON: %r" % line[:200])
                continue
            if "id" in msg and not msg.get("ok"):
                self.error("a bridge command failed: %s" % msg.get("error"))

    def run(self):
        spec = self.spec
        bridge = clients = abuse = None
        try:
            bridge = Bridge(KORVIDANE, os.path.join(self.work, "data"), os.path.join(self.work, "korvidane.stderr"),
                            timeout=30)
            port = free_port()
            bridge.ok("connect", {"config": {
                "ioName": spec["io"], "commType": "TcpServer", "connection": {"hostname": "127.0.0.1", "port": port},
                "pollPeriodMs": 50, "settings": spec["settings"], "variables": spec["variables"]}},
                "the server-mode connect")
            bridge.wait_for(lambda m: m.get("event") == "connection-state" and "Listening" in m["payload"]["detail"],
                            "the server listening")
            if spec.get("mcp"):
                bridge.ok("mcp_set_config", {"config": {"enabled": True, "port": 0, "bindAll": False}})
                port = bridge.ok("mcp_status", {})["port"]
            pid = bridge.proc.pid
            self.rss_start = rss_kib(pid)
            drainer = threading.Thread(target=self.drain_bridge, args=(bridge,), daemon=True)
            drainer.start()

            env = dict(os.environ, UV_THREADPOOL_SIZE="16")
            clients = subprocess.Popen(spec["clients"](port), stdout=subprocess.PIPE,
                                       stderr=open(os.path.join(self.work, "clients.stderr"), "wb"), env=env,
                                       cwd=HERE)
            t0_box = []
            reader = threading.Thread(target=self.read_clients, args=(clients, t0_box), daemon=True)
            reader.start()
            deadline = time.monotonic() + 60
            while not t0_box:
                if time.monotonic() > deadline or clients.poll() is not None:
                    raise RuntimeError("the well-behaved clients did not start (see %s/clients.stderr)" % self.work)
                time.sleep(0.05)
            t0 = t0_box[0]
            abuse = subprocess.Popen([PY, os.path.join(HERE, "abuse.py"), self.name, str(port), str(SECONDS)],
                                     stdout=subprocess.PIPE, stderr=open(os.path.join(self.work, "abuse.stderr"), "wb"))

            hz = spec.get("write_hz", WRITE_HZ)
            tick = 0
            next_sample = t0
            next_trace = t0 + WINDOW
            while time.monotonic() < t0 + SECONDS:
                if bridge.proc.poll() is not None:
                    raise RuntimeError("korvidane ended with code %s" % bridge.proc.returncode)
                name, value = spec["write"](tick)
                bridge.start("write", {"request": {"name": name, "value": value}})
                tick += 1
                self.bridge_writes += 1
                now = time.monotonic()
                if now >= next_sample:
                    rss = rss_kib(pid)
                    if rss is not None:
                        if now - t0 >= WINDOW and len(self.rss_after_first) < RSS_SAMPLES:
                            self.rss_after_first.append(rss)
                            if self.load_first is None:
                                self.load_first = load_average()
                        self.rss_last.append(rss)
                        del self.rss_last[:-RSS_SAMPLES]
                        if now >= next_trace:
                            self.rss_trace.append(rss)
                            next_trace += WINDOW / 6
                    next_sample += 1
                time.sleep(max(0.0, t0 + tick / hz - time.monotonic()))
            # Medians of a few samples a second apart: frames in flight (a garbage
            # sender's megabytes) come and go, a leak moves the median.
            self.rss_first = statistics.median(self.rss_after_first) if self.rss_after_first else None
            self.rss_end = statistics.median(self.rss_last) if self.rss_last else None
            self.load_end = load_average()
            try:
                clients.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.fail("the well-behaved clients did not end")
            reader.join(timeout=5)
            try:
                out, _ = abuse.communicate(timeout=30)
                self.abuse = json.loads(out.decode().strip().splitlines()[-1])
            except (subprocess.TimeoutExpired, ValueError, IndexError):
                self.fail("the garbage and stalling clients did not end")
            if bridge.proc.poll() is not None:
                raise RuntimeError("korvidane ended with code %s" % bridge.proc.returncode)
            if clients.returncode not in (0, None):
                self.fail("the well-behaved clients ended with code %s (see %s/clients.stderr)" %
                          (clients.returncode, self.work))
        except (RuntimeError, AssertionError, OSError) as e:
            self.fail(str(e))
        finally:
            for proc in (clients, abuse):
                if proc is not None and proc.poll() is None:
                    proc.kill()
                    proc.wait()
            if bridge is not None:
                bridge.stop()
        self.judge()
        if not self.failures and not KEEP:
            shutil.rmtree(self.work, ignore_errors=True)
        return self

    def judge(self):
        if self.errors:
            self.fail("well-behaved clients saw %d errors, first: %s" % (self.errors, "; ".join(self.error_texts)))
        if not self.requests:
            self.fail("no request was answered")
        p99a, p99b = percentile(self.first, 0.99), percentile(self.last, 0.99)
        if p99a and p99b and p99b > 2 * p99a and p99b > P99_FLOOR_US:
            self.fail("p99 grew from %.2f ms to %.2f ms" % (p99a / 1000, p99b / 1000))
        if self.rss_first and self.rss_end and self.rss_end > 1.10 * self.rss_first:
            self.fail("RSS grew from %d KiB to %d KiB (KiB every %.0f s after the first minute: %s)" % (
                self.rss_first, self.rss_end, WINDOW / 6, " ".join(str(k) for k in self.rss_trace)))
        try:
            with open(os.path.join(self.work, "korvidane.stderr"), errors="replace") as f:
                text = f.read()
            for mark in ("AddressSanitizer", "runtime error:", "LeakSanitizer", "terminate called"):
                if mark in text:
                    self.fail("korvidane's standard error holds %r" % mark)
        except OSError:
            pass
        if self.failures:
            self.failures.append("logs kept in " + self.work)

    def row(self):
        def ms(us):
            return "-" if us is None else "%.2f" % (us / 1000)

        def mib(kib):
            return "-" if kib is None else "%.1f" % (kib / 1024)

        def load(x):
            return "-" if x is None else "%.1f" % x

        return ("%-9s %9d %6d %8.0f %7s %7s %7s %7s %8s %8s %5s %5s  %s" % (
            self.name, self.requests, self.errors, self.requests / SECONDS, ms(percentile(self.first, 0.5)),
            ms(percentile(self.first, 0.99)), ms(percentile(self.last, 0.5)), ms(percentile(self.last, 0.99)),
            mib(self.rss_first), mib(self.rss_end), load(self.load_first), load(self.load_end),
            "ok" if not self.failures else "FAILED"))


def main():
    names = [n.strip() for n in os.environ.get("SOAK_SERVERS", ",".join(SERVERS)).split(",") if n.strip()]
    unknown = [n for n in names if n not in SERVERS]
    if unknown:
        sys.exit("unknown servers: %s (known: %s)" % (", ".join(unknown), ", ".join(SERVERS)))
    if not os.access(KORVIDANE, os.X_OK):
        sys.exit("no korvidane binary at " + KORVIDANE)
    if "modbus" in names and not os.access(os.path.join(BUILD, "bench", "soak_modbus_client"), os.X_OK):
        sys.exit("build the libmodbus client first: cmake --build %s --target soak_modbus_client" % BUILD)
    print("soak: %s, %d s each, %d at once, %d well-behaved clients at %d requests/s, windows of %.0f s" %
          (", ".join(names), SECONDS, PARALLEL, CLIENTS, RATE, WINDOW), flush=True)
    runs = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, PARALLEL)) as pool:
        for run in pool.map(lambda n: Run(n).run(), names):
            runs.append(run)
    print()
    print("%-9s %9s %6s %8s %7s %7s %7s %7s %8s %8s %5s %5s" % (
        "server", "requests", "errors", "req/s", "p50 1st", "p99 1st", "p50 end", "p99 end", "RSS 1st", "RSS end",
        "load", "load"))
    print("%-9s %9s %6s %8s %7s %7s %7s %7s %8s %8s %5s %5s" % ("", "", "", "", "ms", "ms", "ms", "ms", "MiB", "MiB",
                                                              "1st", "end"))
    for run in runs:
        print(run.row())
    print()
    for run in runs:
        a = run.abuse
        print("%-9s clients: %s; garbage: %s connections, %s dropped by the server, %.1f MB sent; stallers: %s "
              "connections, %s dropped; bridge writes: %d" % (
                  run.name, run.spec["peer"], a.get("garbage_connections", "-"), a.get("garbage_dropped", "-"),
                  a.get("garbage_bytes", 0) / 1e6, a.get("stall_connections", "-"), a.get("stall_dropped", "-"),
                  run.bridge_writes))
    failed = [run for run in runs if run.failures]
    for run in failed:
        for why in run.failures:
            print("FAILED %s: %s" % (run.name, why))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
