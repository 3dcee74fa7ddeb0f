#!/usr/bin/python3
"""The simulated MQTT broker through the korvidane binary beside mosquitto, with C clients.

    bench/mqtt_c_clients.py build/app/korvidane [messages] [runs]

Eight mosquitto_sub subscribers and one `mosquitto_pub -l` publisher on one topic at
QoS 0 (MQTT 3.1.1), first against mosquitto, then against a server-mode MQTT
connection of the korvidane binary, each run on the same cores (KV_BENCH_CPUS,
default "2,3"; every process of the run is pinned there). Prints, per broker, the
deliveries per second of each run (min / median / max) and what every run lost, and
the ratio of the medians ours / mosquitto (higher is better).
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
CPUS = os.environ.get("KV_BENCH_CPUS", "2,3")


def pinned(argv):
    return ["taskset", "-c", CPUS, *argv]


def one_run(port, lines_path, messages):
    """Deliveries per second and deliveries lost, for one burst."""
    work = os.path.dirname(lines_path)
    outputs = [os.path.join(work, f"sub{i}.out") for i in range(SUBSCRIBERS)]
    subs = []
    for path in outputs:
        with open(path, "wb") as out:
            # A subscriber stops after all the messages, or 30 s after the last one it got.
            subs.append(subprocess.Popen(pinned(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", "bench/c",
                                                 "-q", "0", "-C", str(messages), "-W", "30"]),
                                         stdout=out, stderr=subprocess.DEVNULL))
    time.sleep(1)  # every subscriber has subscribed
    start = time.monotonic()
    with open(lines_path, "rb") as lines:
        subprocess.run(pinned(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", "bench/c", "-q", "0",
                               "-l"]), stdin=lines, check=True, timeout=120)
    for sub in subs:
        sub.wait(timeout=120)
    elapsed = time.monotonic() - start
    delivered = 0
    for path in outputs:
        with open(path, "rb") as f:
            delivered += f.read().count(b"\n")
    # A run that lost messages waited out the subscribers' 30 s: its rate counts up to
    # the last delivery only roughly, so the loss is what to read there.
    return delivered / elapsed, SUBSCRIBERS * messages - delivered


def runs_against(port, lines_path, messages, runs):
    return [one_run(port, lines_path, messages) for _ in range(runs)]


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
    results = {}
    mosquitto = host = None
    try:
        port = free_port()
        conf = os.path.join(work, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 0\n")
        mosquitto = subprocess.Popen(pinned(["mosquitto", "-c", conf]), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_port(port)
        results["mosquitto"] = runs_against(port, lines_path, messages, runs)
        mosquitto.terminate()
        mosquitto.wait(timeout=10)
        mosquitto = None

        port = free_port()
        host = Bridge(binary, os.path.join(work, "data"), os.path.join(work, "stderr.log"))
        subprocess.run(["taskset", "-a", "-p", "-c", CPUS, str(host.proc.pid)], check=True,
                       stdout=subprocess.DEVNULL)
        config = {"ioName": "MQTT", "commType": "TcpServer", "connection": {"hostname": "127.0.0.1", "port": port},
                  "pollPeriodMs": 100, "settings": {}, "variables": []}
        host.ok("connect", {"config": config})
        wait_port(port)
        results["ours"] = runs_against(port, lines_path, messages, runs)
    finally:
        if mosquitto is not None:
            mosquitto.terminate()
            mosquitto.wait(timeout=10)
        if host is not None:
            host.stop()
        shutil.rmtree(work, ignore_errors=True)

    print(f"{messages} messages of 64 bytes at QoS 0, {SUBSCRIBERS} mosquitto_sub, one mosquitto_pub -l, "
          f"{runs} runs on cores {CPUS}")
    medians = {}
    for name in ("mosquitto", "ours"):
        rates = sorted(rate for rate, _ in results[name])
        lost = [lost for _, lost in results[name]]
        medians[name] = statistics.median(rates)
        print(f"{name:9}: {rates[0]:9.0f} / {medians[name]:9.0f} / {rates[-1]:9.0f} deliveries/s "
              f"(min / median / max), lost per run {lost}")
    print(f"ratio ours/mosquitto (medians): {medians['ours'] / medians['mosquitto']:.2f}")


if __name__ == "__main__":
    main()
