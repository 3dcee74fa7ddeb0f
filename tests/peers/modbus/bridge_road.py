#!/usr/bin/python3
"""The road of a Modbus connection through the real korvidane binary: connect to a
libmodbus server over TCP, see its values, write one and see the server receive it,
disconnect. Then server mode: the simulated server on a loopback port, written and
read by mbpoll, with the host's own write and its request log.

usage: bridge_road.py KORVIDANE_BINARY WRITE_LOGGER_BINARY
Set KV_BRIDGE_TRACE=1 to print every bridge line read.
Exits 0 when every step passed; prints the failing step otherwise. Every wait is
bounded and both programs are stopped at the end.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from bridge import TIMEOUT, Bridge, Lines, free_port, listening_port, run_script, spawn, stop_process  # noqa: E402
import peers  # noqa: E402

KORVIDANE, LOGGER = sys.argv[1], sys.argv[2]


def main():
    peers.require(shutil.which("mbpoll"), "mbpoll is not installed: run scripts/setup")
    work = tempfile.mkdtemp(prefix="kv-modbus-bridge-")
    # The logger listens on a port the system picks and names it.
    logger = spawn([LOGGER], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                   env=dict(os.environ, KV_MODBUS_PORT="0"))
    host = None
    try:
        device = Lines(logger.stdout)
        port = listening_port(device, "the libmodbus server")
        host = Bridge(KORVIDANE, os.path.join(work, "data"), os.path.join(work, "stderr.log"))
        call = host.start
        answers = host.answers
        wait = host.wait_for

        def var(name, type_name, bits, area, address):
            return {"name": name, "typeName": type_name, "sizeInBits": bits, "write": True, "comment": "",
                    "parameters": {"ModbusArea": area, "ModbusAddress": str(address), "ModbusSlaveId": "1"}}

        config = {"ioName": "Modbus", "commType": "TcpClient",
                  "connection": {"hostname": "127.0.0.1", "port": port}, "pollPeriodMs": 50,
                  "settings": {}, "variables": [var("hr2", "ushort", 16, "HoldingRegister", 2),
                                                var("hr3", "ushort", 16, "HoldingRegister", 3),
                                                var("c4", "Bool", 1, "Coil", 4)]}
        # A task command's answer and the events of the task it starts come in either order.
        def answer(ident, what):
            if ident in answers:
                return answers[ident]
            return wait(lambda m: m.get("id") == ident, what)

        ident = call("connect", {"config": config})
        wait(lambda m: (m.get("id") == ident and not m.get("ok")) or
             (m.get("event") == "connection-state" and m["payload"]["state"] == "Connected"), "Connected")
        if not answer(ident, "the connect answer").get("ok"):
            raise AssertionError("connect failed: %s" % answers[ident])

        def has(payload, name, value):
            return any(u.get("name") == name and u.get("ok") and u.get("value") == value for u in payload)

        wait(lambda m: m.get("event") == "values" and has(m["payload"], "hr2", 1002), "hr2 = 1002")

        ident = call("write", {"request": {"name": "hr2", "value": 4242}})
        deadline = time.monotonic() + TIMEOUT
        while True:
            line = device.next(deadline)
            if line is None:
                raise AssertionError("the libmodbus server saw no write of 4242 to register 2")
            if line == "WRITE fc=16 addr=2 value=4242":
                break
            if line.startswith("WRITE") and "addr=3" in line:
                raise AssertionError("a neighbour was written: " + line)
        wait(lambda m: m.get("event") == "values" and has(m["payload"], "hr2", 4242), "hr2 = 4242 read back")

        ident = call("write", {"request": {"name": "c4", "value": True}})
        deadline = time.monotonic() + TIMEOUT
        while (line := device.next(deadline)) != "WRITE fc=15 addr=4 value=1":
            if line is None:
                raise AssertionError("the libmodbus server saw no write of coil 4")

        ident = call("disconnect", {})
        msg = wait(lambda m: m.get("id") == ident, "the disconnect answer")
        result = msg.get("result")
        if isinstance(result, str):
            result = json.loads(result)
        if not msg.get("ok") or not isinstance(result, dict) or result.get("state") != "Disconnected":
            raise AssertionError("disconnect answered %s" % msg)
        deadline = time.monotonic() + TIMEOUT
        while (line := device.next(deadline)) != "CLOSED":
            if line is None:
                raise AssertionError("the link was not closed on disconnect")
        print("bridge road: connect, values, write seen by libmodbus, disconnect: ok")

        # A stored connection made by create_connection, with one good variable,
        # one whose address is out of range and one with a misspelt key: all three
        # show in the first values event, the two it cannot read as "not polled",
        # and the App Log says which and why.
        created = host.ok("create_connection", {"input": {"name": "three", "ioName": "Modbus"}})
        good = var("good", "ushort", 16, "HoldingRegister", 5)
        far = var("far", "ushort", 16, "HoldingRegister", 70000)
        typo = var("typo", "ushort", 16, "HoldingRegister", 6)
        typo["parameters"]["ModbusAdress"] = typo["parameters"].pop("ModbusAddress")
        stored = dict(created, connection={"hostname": "127.0.0.1", "port": port}, pollPeriodMs=50,
                      variables=[good, far, typo])
        if host.ok("save_connection", {"conn": stored}) is not None:
            raise AssertionError("save_connection answered a value")
        host.passed.clear()
        ident = call("connect_to_connection", {"id": created["id"]})
        first = wait(lambda m: m.get("event") == "values", "the first values event")
        shown = {u["name"]: (u["ok"], u["value"] if u["ok"] else u["error"]) for u in first["payload"]}
        if shown != {"good": (True, 1005), "far": (False, "not polled"), "typo": (False, "not polled")}:
            raise AssertionError("first values event: %s" % first["payload"])
        if not answer(ident, "the connect_to_connection answer").get("ok"):
            raise AssertionError("connect_to_connection failed: %s" % answers[ident])
        logged = host.ok("log_query", {"sourceId": 1, "query": {"textContains": "not polled"}})
        reasons = sorted(e["rawText"].split(" ", 1)[1] for e in logged)
        if reasons != ["IO: far not polled — ModbusAddress '70000' is not a number from 0 to 65535",
                       "IO: typo not polled — no ModbusAddress parameter"]:
            raise AssertionError("App Log lines: %s" % reasons)
        ident = call("disconnect", {})
        wait(lambda m: m.get("id") == ident, "the disconnect answer")
        deadline = time.monotonic() + TIMEOUT
        while (line := device.next(deadline)) != "CLOSED":
            if line is None:
                raise AssertionError("the link of the stored connection was not closed on disconnect")
        print("stored connection: every variable shown, two not polled, the App Log says why: ok")

        # Server mode: the simulated server on a loopback port, driven by mbpoll.
        server_port = free_port()
        config = {"ioName": "Modbus", "commType": "TcpServer",
                  "connection": {"hostname": "127.0.0.1", "port": server_port}, "pollPeriodMs": 50,
                  "settings": {}, "variables": [var("hr2", "ushort", 16, "HoldingRegister", 2)]}
        ident = call("connect", {"config": config})
        wait(lambda m: (m.get("id") == ident and not m.get("ok")) or
             (m.get("event") == "connection-state" and "Listening" in m["payload"]["detail"]),
             "the server listening")
        if not answer(ident, "the server-mode connect answer").get("ok"):
            raise AssertionError("server-mode connect failed: %s" % answers[ident])

        def mbpoll(*args):
            return subprocess.run(["mbpoll", "-m", "tcp", "-p", str(server_port), "-a", "1", "-0", "-1", "-o", "2",
                                   *args], capture_output=True, text=True, timeout=TIMEOUT)

        deadline = time.monotonic() + TIMEOUT
        while mbpoll("-t", "4", "-r", "2", "127.0.0.1", "777").returncode != 0:
            if time.monotonic() > deadline:
                raise AssertionError("mbpoll could not write to the simulated server")
            time.sleep(0.2)
        wait(lambda m: m.get("event") == "values" and has(m["payload"], "hr2", 777), "hr2 = 777 from mbpoll")
        ident = call("write", {"request": {"name": "hr2", "value": 555}})
        deadline = time.monotonic() + TIMEOUT
        while "[2]: \t555" not in mbpoll("-t", "4", "-r", "2", "127.0.0.1").stdout:
            if time.monotonic() > deadline:
                raise AssertionError("mbpoll did not read the host's write of 555")
            time.sleep(0.1)
        ident = call("server_request_log", {"limit": 0})
        msg = wait(lambda m: m.get("id") == ident, "the request log")
        log = msg.get("result")
        if isinstance(log, str):
            log = json.loads(log)
        if not msg.get("ok") or "Function" not in log.get("columns", []) or not log.get("rows"):
            raise AssertionError("the request log holds no rows: %s" % msg)
        ident = call("disconnect", {})
        wait(lambda m: m.get("id") == ident, "the server-mode disconnect answer")
        print("server road: mbpoll writes seen by the host, host write seen by mbpoll, request log: ok")
    finally:
        if host is not None:
            host.stop()
        stop_process(logger)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_script(main)
