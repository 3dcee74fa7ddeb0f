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
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

KORVIDANE, LOGGER = sys.argv[1], sys.argv[2]
TIMEOUT = 20.0


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Lines:
    """Line reader over a pipe with a deadline."""

    def __init__(self, pipe):
        self.pipe = pipe
        self.buffer = b""

    def next(self, deadline):
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.pipe], [], [], left)
            if ready:
                chunk = os.read(self.pipe.fileno(), 65536)
                if not chunk:
                    return None
                self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()


def main():
    work = tempfile.mkdtemp(prefix="kv-modbus-bridge-")
    port = free_port()
    logger = subprocess.Popen([LOGGER], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              env=dict(os.environ, KV_MODBUS_PORT=str(port)))
    host = None
    try:
        device = Lines(logger.stdout)
        if device.next(time.monotonic() + TIMEOUT) != "LISTENING":
            raise AssertionError("the libmodbus server did not start")
        env = dict(os.environ, KORVIDANE_DATA_DIR=os.path.join(work, "data"))
        host = subprocess.Popen([KORVIDANE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=open(os.path.join(work, "stderr.log"), "wb"), env=env)
        out = Lines(host.stdout)
        answers = {}
        next_id = [1]

        def call(cmd, args):
            ident = next_id[0]
            next_id[0] += 1
            host.stdin.write((json.dumps({"id": ident, "cmd": cmd, "args": args}) + "\n").encode())
            host.stdin.flush()
            return ident

        # Events and answers may come in either order (a status can change before
        # the command that caused it has its answer): lines passed over by one
        # wait are still there for the next.
        passed = []

        def wait(pred, what):
            for i, msg in enumerate(passed):
                if pred(msg):
                    del passed[: i + 1]
                    return msg
            passed.clear()
            deadline = time.monotonic() + TIMEOUT
            while True:
                line = out.next(deadline)
                if line is None:
                    raise AssertionError("timed out waiting for " + what)
                msg = json.loads(line)
                if "id" in msg:
                    answers[msg["id"]] = msg
                if os.environ.get("KV_BRIDGE_TRACE"):
                    print(line[:300])
                if pred(msg):
                    return msg
                passed.append(msg)

        def var(name, type_name, bits, area, address):
            return {"name": name, "typeName": type_name, "sizeInBits": bits, "write": True, "comment": "",
                    "parameters": {"ModbusArea": area, "ModbusAddress": str(address), "ModbusSlaveId": "1"}}

        config = {"ioName": "Modbus", "commType": "TcpClient",
                  "connection": {"hostname": "127.0.0.1", "port": port}, "pollPeriodMs": 50,
                  "settings": {}, "variables": [var("hr2", "ushort", 16, "HoldingRegister", 2),
                                                var("hr3", "ushort", 16, "HoldingRegister", 3),
                                                var("c4", "Bool", 1, "Coil", 4)]}
        ident = call("connect", {"config": config})
        wait(lambda m: m.get("id") == ident, "the connect answer")
        if not answers[ident].get("ok"):
            raise AssertionError("connect failed: %s" % answers[ident])
        wait(lambda m: m.get("event") == "connection-state" and m["payload"]["state"] == "Connected",
             "Connected")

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

        # Server mode: the simulated server on a loopback port, driven by mbpoll.
        if shutil.which("mbpoll") is None:
            print("server road skipped: mbpoll is not installed")
            return
        server_port = free_port()
        config = {"ioName": "Modbus", "commType": "TcpServer",
                  "connection": {"hostname": "127.0.0.1", "port": server_port}, "pollPeriodMs": 50,
                  "settings": {}, "variables": [var("hr2", "ushort", 16, "HoldingRegister", 2)]}
        ident = call("connect", {"config": config})
        wait(lambda m: m.get("id") == ident, "the server-mode connect answer")
        wait(lambda m: m.get("event") == "connection-state" and "Listening" in m["payload"]["detail"],
             "the server listening")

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
        for proc in (host, logger):
            if proc is None:
                continue
            if proc is host and proc.stdin:
                try:
                    proc.stdin.close()
                except OSError:
                    pass
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print("FAILED:", e)
        sys.exit(1)
