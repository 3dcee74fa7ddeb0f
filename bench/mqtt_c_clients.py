#!/usr/bin/python3
"""The simulated MQTT broker through the korvidane binary beside mosquitto, with C clients.

    bench/mqtt_c_clients.py build/app/korvidane [messages] [runs]

Eight mosquitto_sub subscribers and one `mosquitto_pub -l` publisher on one topic at
QoS 0 (MQTT 3.1.1), against mosquitto and against a server-mode MQTT connection of
the korvidane binary, both brokers up for the whole run and their runs taking turns
(mosquitto first in odd runs, ours first in even ones), every process on the same
cores (KV_BENCH_CPUS, default "2,3"). A run ends when every subscriber has all the
messages, or when no subscriber has received anything for IDLE_S seconds after the
publisher finished; its rate counts up to the last delivery. Prints, per broker, the
deliveries per second of each run (min / median / max) and what every run lost, and
the ratio of the medians ours / mosquitto (higher is better). A run in which a
broker delivered nothing is refused: the bench then prints no figures and fails.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from bridge import Bridge, free_port, wait_port  # noqa: E402

SUBSCRIBERS = 8
IDLE_S = 10.0
CPUS = os.environ.get("KV_BENCH_CPUS", "2,3")


def pinned(argv):
    return ["taskset", "-c", CPUS, *argv]


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait(timeout=10)


def one_run(port, lines_path, messages, work):
    """Deliveries per second up to the last delivery, and deliveries lost, for one burst."""
    outputs = [os.path.join(work, f"sub{i}.out") for i in range(SUBSCRIBERS)]
    subs = []
    try:
        for path in outputs:
            with open(path, "wb") as out:
                subs.append(subprocess.Popen(pinned(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port),
                                                     "-t", "bench/c", "-q", "0", "-C", str(messages)]),
                                             stdout=out, stderr=subprocess.DEVNULL, start_new_session=True))
        time.sleep(1)  # every subscriber has subscribed
        start = time.monotonic()
        with open(lines_path, "rb") as lines:
            subprocess.run(pinned(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", "bench/c", "-q", "0",
                                   "-l"]), stdin=lines, check=True, timeout=300)
        # The subscribers' own time limit (-W) counts from their start, not from their
        # last message, so the run watches what they write instead.
        sizes = [0] * SUBSCRIBERS
        last_delivery = start
        while True:
            now = time.monotonic()
            grown = [os.path.getsize(p) for p in outputs]
            if grown != sizes:
                sizes, last_delivery = grown, now
            if all(s.poll() is not None for s in subs):
                break
            if now - last_delivery > IDLE_S:
                break
            time.sleep(0.02)
    finally:
        for sub in subs:
            stop(sub)
    delivered = 0
    for path in outputs:
        with open(path, "rb") as f:
            delivered += f.read().count(b"\n")
    return delivered / max(last_delivery - start, 1e-6), SUBSCRIBERS * messages - delivered, delivered


def main():
    binary = sys.argv[1]
    messages = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    work = tempfile.mkdtemp(prefix="kv-mqtt-c-")
    os.chmod(work, 0o755)
    lines_path = os.path.join(work, "lines.txt")
    with open(lines_path, "w") as f:
        for i in range(messages):
            f.write(f"message {i:08d} of the burst, padded to about sixty-four bytes.....\n")
    results = {"mosquitto": [], "ours": []}
    mosquitto = host = None
    try:
        ports = {"mosquitto": free_port(), "ours": free_port()}
        conf = os.path.join(work, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {ports['mosquitto']} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "max_queued_messages 0\n")
        mosquitto = subprocess.Popen(pinned(["mosquitto", "-c", conf]), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        wait_port(ports["mosquitto"])
        host = Bridge(binary, os.path.join(work, "data"), os.path.join(work, "stderr.log"))
        subprocess.run(["taskset", "-a", "-p", "-c", CPUS, str(host.proc.pid)], check=True,
                       stdout=subprocess.DEVNULL)
        config = {"ioName": "MQTT", "commType": "TcpServer",
                  "connection": {"hostname": "127.0.0.1", "port": ports["ours"]},
                  "pollPeriodMs": 100, "settings": {}, "variables": []}
        host.ok("connect", {"config": config})
        wait_port(ports["ours"])
        for run in range(runs):
            order = ("mosquitto", "ours") if run % 2 == 0 else ("ours", "mosquitto")
            for name in order:
                rate, lost, delivered = one_run(ports[name], lines_path, messages, work)
                if delivered == 0:
                    print(f"run {run + 1}: {name} delivered nothing; no figures", file=sys.stderr)
                    return 1
                results[name].append((rate, lost))
    finally:
        if mosquitto is not None:
            stop(mosquitto)
        if host is not None:
            host.stop()
        shutil.rmtree(work, ignore_errors=True)

    print(f"{messages} messages of 64 bytes at QoS 0, {SUBSCRIBERS} mosquitto_sub, one mosquitto_pub -l, "
          f"{runs} runs each, taking turns, on cores {CPUS}")
    medians = {}
    for name in ("mosquitto", "ours"):
        rates = sorted(rate for rate, _ in results[name])
        lost = [lost for _, lost in results[name]]
        medians[name] = statistics.median(rates)
        print(f"{name:9}: {rates[0]:9.0f} / {medians[name]:9.0f} / {rates[-1]:9.0f} deliveries/s "
              f"(min / median / max), lost per run {lost}")
    print(f"ratio ours/mosquitto (medians): {medians['ours'] / medians['mosquitto']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
