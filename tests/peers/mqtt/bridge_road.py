#!/usr/bin/python3
"""The road of MQTT connections through the real korvidane binary.

Client mode: korvidane follows a topic on mosquitto over WebSocket (the "mqtt"
subprotocol), shows what mosquitto_pub publishes, and publishes a written value that
mosquitto_sub reads. Server mode: korvidane plays the broker on a WebSocket listener;
MQTT.js publishes to it, the host shows the value, and a host write reaches MQTT.js.

usage: bridge_road.py KORVIDANE_BINARY
Set KV_BRIDGE_TRACE=1 to print every bridge line read. Exits 0 when every step
passed; prints the failing step otherwise. Every wait is bounded and every program
started here is stopped at the end.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from bridge import TIMEOUT, Bridge, free_port, Lines, spawn, stop_process as stop, wait_port  # noqa: E402
import peers  # noqa: E402

KORVIDANE = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    peers.require_programs("mosquitto", "mosquitto_pub", "mosquitto_sub")
    peers.node_modules("mqtt")
    work = tempfile.mkdtemp(prefix="kv-mqtt-bridge-")
    os.chmod(work, 0o755)  # mosquitto reads its configuration as its own user
    port, ws_port = free_port(), free_port()
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("per_listener_settings false\npersistence false\nallow_anonymous true\nlog_dest stderr\n"
                f"listener {port} 127.0.0.1\nlistener {ws_port} 127.0.0.1\nprotocol websockets\n")
    # Verbose: the broker's log shows each client's connect flags and its pings.
    mosquitto = spawn(["mosquitto", "-v", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    broker_log = Lines(mosquitto.stderr)
    host = None
    try:
        wait_port(port)
        wait_port(ws_port)
        host = Bridge(KORVIDANE, os.path.join(work, "data"), os.path.join(work, "stderr.log"))
        call, wait = host.start, host.wait_for

        def broker_line(pred, what):
            deadline = time.monotonic() + TIMEOUT
            while True:
                line = broker_log.next(deadline)
                if line is None:
                    raise AssertionError("mosquitto logged no line for " + what)
                if pred(line):
                    return line

        # A new connection keeps its link alive as made: clean session and a
        # keep-alive of 30 s; with only the keep-alive shortened to 2 s,
        # mosquitto sees the client connect with those flags and then ping.
        created = host.ok("create_connection", {"input": {"name": "pinger", "ioName": "MQTT"}})
        if (created["settings"]["cleanSession"], created["settings"]["keepAliveSecs"]) != (True, 30):
            raise AssertionError("new MQTT settings: %s" % created["settings"])
        settings = dict(created["settings"], keepAliveSecs=2)
        stored = dict(created, settings=settings, connection={"hostname": "127.0.0.1", "port": port})
        if host.ok("save_connection", {"conn": stored}) is not None:
            raise AssertionError("save_connection answered a value")
        ident = call("connect_to_connection", {"id": created["id"]})
        connected = broker_line(lambda l: "New client connected" in l and " as korvidane " in l, "the client's connect")
        if "c1, k2)" not in connected:
            raise AssertionError("the client connected without clean session and a 2 s keep-alive: %r" % connected)
        seen = broker_line(lambda l: " as korvidane " in l or "PINGREQ from korvidane" in l, "a PINGREQ")
        if "PINGREQ" not in seen:
            raise AssertionError("mosquitto logged %r before any PINGREQ" % seen)
        msg = host.answers.get(ident) or wait(lambda m: m.get("id") == ident, "the connect_to_connection answer")
        if not msg.get("ok"):
            raise AssertionError("connect_to_connection failed: %s" % msg)
        answered_disconnect = call("disconnect", {})
        wait(lambda m: m.get("id") == answered_disconnect, "the disconnect answer")
        # The broker's log is not read any further; it is drained so the broker never blocks on it.
        threading.Thread(target=lambda: shutil.copyfileobj(mosquitto.stderr, open(os.devnull, "wb")),
                         daemon=True).start()
        print("keep-alive: a new connection with a 2 s keep-alive pings mosquitto: ok")

        def answered(ident, what):
            msg = wait(lambda m: m.get("id") == ident, what)
            if not msg.get("ok"):
                raise AssertionError("%s failed: %s" % (what, msg))
            return msg

        def has(payload, name, value):
            return any(u.get("name") == name and u.get("ok") and u.get("value") == value for u in payload)

        def var(name, topic):
            return {"name": name, "typeName": "int", "sizeInBits": 32, "write": True, "comment": "",
                    "parameters": {"Topic": topic}}

        # Client mode over WebSocket.
        config = {"ioName": "MQTT", "commType": "WebSocket",
                  "connection": {"endpoint": "ws://127.0.0.1:%d/mqtt" % ws_port}, "pollPeriodMs": 50,
                  "settings": {"protocolVersion": "5.0", "qos": 1, "retain": True},
                  "variables": [var("t", "kv/t")]}
        answered(call("connect", {"config": config}), "the connect")
        wait(lambda m: m.get("event") == "connection-state" and m["payload"]["state"] == "Connected", "Connected")
        deadline = time.monotonic() + TIMEOUT
        while True:
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", "kv/t", "-m", "5"],
                           check=True, timeout=TIMEOUT)
            try:
                wait(lambda m: m.get("event") == "values" and has(m["payload"], "t", 5), "t = 5")
                break
            except AssertionError:
                if time.monotonic() > deadline:
                    raise
        answered(call("write", {"request": {"name": "t", "value": 9}}), "the write")
        seen = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", "kv/t", "-C", "1",
                               "-W", "10"], capture_output=True, text=True, timeout=TIMEOUT).stdout
        if seen != "9\n":
            raise AssertionError("mosquitto_sub read %r instead of the written 9" % seen)
        answered(call("disconnect", {}), "the disconnect")
        print("client road: WebSocket to mosquitto, a published value shown, a write read by mosquitto_sub: ok")

        # Server mode on a WebSocket listener, with MQTT.js as the outside client.
        # The host's write goes out through its own client session, retained as
        # its settings say: MQTT.js subscribes after the write, whenever that is.
        server_port = free_port()
        url = "ws://127.0.0.1:%d" % server_port
        config = {"ioName": "MQTT", "commType": "WsServer",
                  "connection": {"hostname": "127.0.0.1", "port": server_port}, "pollPeriodMs": 50,
                  "settings": {"retain": True}, "variables": [var("s", "kv/s")]}
        answered(call("connect", {"config": config}), "the server-mode connect")
        wait(lambda m: m.get("event") == "connection-state" and "Listening" in m["payload"]["detail"],
             "the broker listening")
        script = os.path.join(HERE, "mqttjs_peer.js")
        subprocess.run(["node", script, url, "4", "publish", "kv/s", "11"], check=True, timeout=TIMEOUT,
                       capture_output=True)
        wait(lambda m: m.get("event") == "values" and has(m["payload"], "s", 11), "s = 11 from MQTT.js")
        answered(call("write", {"request": {"name": "s", "value": 12}}), "the server-mode write")
        got = subprocess.run(["node", script, url, "5", "receive", "kv/s"], capture_output=True, text=True,
                             timeout=TIMEOUT)
        if got.returncode != 0 or json.loads(got.stdout.strip()).get("payload") != "12":
            raise AssertionError("MQTT.js did not receive the host's write: %s" % got.stdout)
        log = answered(call("server_request_log", {"limit": 0}), "the request log").get("result")
        if isinstance(log, str):
            log = json.loads(log)
        if "Topic" not in log.get("columns", []) or not log.get("rows"):
            raise AssertionError("the request log holds no rows: %s" % log)
        answered(call("disconnect", {}), "the server-mode disconnect")
        print("server road: MQTT.js over WebSocket publishes to the host's broker and reads its write: ok")
    finally:
        if host is not None:
            host.stop()
        stop(mosquitto)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print("FAILED:", e)
        sys.exit(1)
