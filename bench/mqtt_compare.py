#!/usr/bin/python3
"""Messages per second through our simulated MQTT broker beside mosquitto, in one run.

    bench/mqtt_compare.py build/bench/mqtt_broker [messages]

The same MQTT.js clients (bench/mqtt_load.js: one publisher, eight subscribers on one
topic) drive mosquitto and then our broker, at QoS 0 and at QoS 1. Prints each rate,
what every subscriber received, and the ratio ours / mosquitto (higher is better).
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUBSCRIBERS = 8


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port):
    for _ in range(250):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on {port}")


def load(port, qos, messages):
    out = subprocess.run(["node", os.path.join(HERE, "mqtt_load.js"), f"mqtt://127.0.0.1:{port}", str(qos),
                          str(messages), str(SUBSCRIBERS)], capture_output=True, text=True, timeout=300)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    broker_bin = sys.argv[1]
    messages = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)
        peers = {}
        port = free_port()
        conf = os.path.join(tmp, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "max_queued_messages 0\nmax_inflight_messages 0\n")
        peers["mosquitto"] = (subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL), port)
        port = free_port()
        peers["ours"] = (subprocess.Popen([broker_bin, str(port)], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL), port)
        try:
            for _, port in peers.values():
                wait_port(port)
            for qos in (0, 1):
                for name, (_, port) in peers.items():
                    results[(name, qos)] = load(port, qos, messages)
        finally:
            for proc, _ in peers.values():
                proc.terminate()
                proc.wait(timeout=10)
    print(f"{messages} messages of 64 bytes, {SUBSCRIBERS} subscribers, one publisher (MQTT.js 5, MQTT 3.1.1)")
    for qos in (0, 1):
        for name in ("mosquitto", "ours"):
            r = results[(name, qos)]
            print(f"QoS {qos} {name:9}: {r['rate']:10.0f} msg/s delivered {r['delivered']}/{r['expected']} "
                  f"per subscriber {r['counts']}")
        ratio = results[("ours", qos)]["rate"] / results[("mosquitto", qos)]["rate"]
        print(f"QoS {qos} ratio ours/mosquitto: {ratio:.2f}")


if __name__ == "__main__":
    main()
