"""The rules by which a session sends queued writes, through the korvidane binary
against real peers.

Each write is sent once the one before has answered: `write` is a task, and
tasks sent together may run, and so queue, in either order.

A polling session (Modbus against libmodbus' write logger, polling every 1.5 s):
two writes of one variable queued within one poll period reach the device as one
request with the later value; a value equal to the last one written is not sent
again; a new value is.

A session that delivers events (MQTT against mosquitto, the written topic read
by mosquitto_sub): two writes queued back to back are published once, with the
later value; writes every 20 ms for 2 s, never a quiet moment between them,
are published a few times only (about once a second, each time the latest
value), in the order written, ending with the last one.

    write_rules_bridge.py <korvidane> <libmodbus-write-logger>"""
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import (TIMEOUT, Bridge, Lines, free_port, listening_port, run_script, spawn, stop_process,  # noqa: E402
                    wait_port)
import peers  # noqa: E402

KORVIDANE, WRITE_LOGGER = sys.argv[1], sys.argv[2]


def answered(host, ident, what):
    msg = host.wait_for(lambda m: m.get("id") == ident, what)
    if not msg.get("ok"):
        raise AssertionError("%s failed: %s" % (what, msg))


def lines_within(lines, seconds):
    """Every line the peer prints within `seconds`."""
    seen = []
    deadline = time.monotonic() + seconds
    while True:
        line = lines.next(deadline)
        if line is None:
            return seen
        seen.append(line.strip())


def polling_session(work):
    logger = spawn([WRITE_LOGGER], stdout=subprocess.PIPE, env=dict(os.environ, KV_MODBUS_PORT="0"))
    host = None
    try:
        out = Lines(logger.stdout)
        port = listening_port(out, "the write logger")
        host = Bridge(KORVIDANE, os.path.join(work, "modbus"), os.path.join(work, "modbus.log"))
        variable = {"name": "hr0", "typeName": "ushort", "sizeInBits": 16, "write": True, "comment": "",
                    "parameters": {"ModbusArea": "HoldingRegister", "ModbusAddress": "0"}}
        config = {"ioName": "Modbus", "commType": "TcpClient", "connection": {"hostname": "127.0.0.1", "port": port},
                  "pollPeriodMs": 1500, "settings": {}, "variables": [variable]}
        answered(host, host.start("connect", {"config": config}), "the connect")
        host.wait_value("hr0", 1000, "the register's first value")

        def written(line, value):
            return re.fullmatch(r"WRITE fc=(6|16) addr=0 value=%d" % value, line or "")

        # A values event ends a cycle; the next one takes the queue 1.5 s later,
        # so both writes wait for the same cycle. Each is sent once the one
        # before has answered: writes are tasks, queued in the order they run.
        host.ok("write", {"request": {"name": "hr0", "value": 7}})
        host.ok("write", {"request": {"name": "hr0", "value": 8}})
        line = out.next(time.monotonic() + TIMEOUT)
        if not written(line, 8):
            raise AssertionError("two writes in one poll period: the device first got %r, not the later value 8" % line)
        host.wait_value("hr0", 8, "the written 8 read back")
        later = lines_within(out, 3.5)
        if later:
            raise AssertionError("after the write of 8 the device got %s: 7 went out as well" % later)

        # The same value again is not sent; another one is.
        cycles = host.ok("connection_stats")["readTime"]["count"]
        host.ok("write", {"request": {"name": "hr0", "value": 8}})
        host.wait_stats(lambda s: s["readTime"]["count"] >= cycles + 2, "two cycles after the repeated write")
        # The device prints a write before the cycle that sent it ends.
        repeated = lines_within(out, 0.5)
        if repeated:
            raise AssertionError("a write of the value last written reached the device: %s" % repeated)
        host.ok("write", {"request": {"name": "hr0", "value": 9}})
        line = out.next(time.monotonic() + TIMEOUT)
        if not written(line, 9):
            raise AssertionError("a new value after the repeat: the device got %r, not 9" % line)
        print("polling: two writes in a period sent once with the later value; a repeat not sent; a new value sent: ok")
    finally:
        if host:
            host.stop()
        stop_process(logger)


def event_session(work):
    peers.require_programs("mosquitto", "mosquitto_sub", "mosquitto_pub")
    port = free_port()
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("per_listener_settings false\npersistence false\nallow_anonymous true\n"
                "listener %d 127.0.0.1\n" % port)
    mosquitto = spawn(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sub = host = None
    try:
        wait_port(port)
        sub = spawn(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", "kv/w"], stdout=subprocess.PIPE)
        received = Lines(sub.stdout)
        host = Bridge(KORVIDANE, os.path.join(work, "mqtt"), os.path.join(work, "mqtt.log"))
        variable = {"name": "w", "typeName": "int", "sizeInBits": 32, "write": True, "comment": "",
                    "parameters": {"Topic": "kv/w"}}
        config = {"ioName": "MQTT", "commType": "TcpClient", "connection": {"hostname": "127.0.0.1", "port": port},
                  "pollPeriodMs": 100, "settings": {}, "variables": [variable]}
        answered(host, host.start("connect", {"config": config}), "the connect")
        # Both ends are subscribed once a published 0 reaches them both.
        deadline = time.monotonic() + TIMEOUT
        host.timeout = 1.0
        while True:
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", "kv/w", "-m", "0"],
                           check=True, timeout=TIMEOUT)
            got = received.next(time.monotonic() + 1.0)
            try:
                host.wait_value("w", 0)
                if got is not None and got.strip() == "0":
                    break
            except AssertionError:
                pass
            if time.monotonic() > deadline:
                raise AssertionError("mosquitto_sub and the host never both saw a published 0")
        host.timeout = TIMEOUT
        lines_within(received, 0.5)  # the zeros of the rounds above

        host.ok("write", {"request": {"name": "w", "value": 1}})
        host.ok("write", {"request": {"name": "w", "value": 2}})
        published = lines_within(received, 4.0)
        if published != ["2"]:
            raise AssertionError("two writes back to back were published as %s, not once as 2" % published)

        values = list(range(10, 110))
        for value in values:
            host.ok("write", {"request": {"name": "w", "value": value}})
            time.sleep(0.02)
        published = []
        deadline = time.monotonic() + TIMEOUT
        while "109" not in published:
            line = received.next(deadline)
            if line is None:
                raise AssertionError("the last of 100 writes was never published; got %s" % published)
            published.append(line.strip())
        published += lines_within(received, 3.0)
        numbers = [int(p) for p in published]
        if numbers != sorted(set(numbers)) or not set(numbers) <= set(values) or numbers[-1] != 109:
            raise AssertionError("100 writes 20 ms apart were published as %s" % published)
        if len(numbers) > 8:
            raise AssertionError("100 writes 20 ms apart, never a quiet moment, were published %d times: %s"
                                 % (len(numbers), published))
        print("event session: two writes published once as the later; 100 writes 20 ms apart published %d times "
              "(%s), ending with the last: ok" % (len(numbers), ", ".join(published)))
    finally:
        if host:
            host.stop()
        stop_process(sub)
        stop_process(mosquitto)


def main():
    with tempfile.TemporaryDirectory(prefix="kv-write-rules-") as work:
        os.chmod(work, 0o755)  # mosquitto reads its configuration as its own user
        polling_session(work)
        event_session(work)


if __name__ == "__main__":
    run_script(main)
