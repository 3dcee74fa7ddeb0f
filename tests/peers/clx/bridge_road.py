#!/usr/bin/python3
"""The road of a CLX connection through the real korvidane binary.

Server mode: one korvidane plays the Logix controller on 127.0.0.1:44818 (the
port the npm clients know); st-ethernet-ip writes a tag and the host sees it,
the host writes a tag and st-ethernet-ip reads it. Client mode: a second
korvidane connects to that controller (Large Forward Open over route 1,0,
batched reads), sees its values, writes one that the controller and
st-ethernet-ip then see, and disconnects.

usage: bridge_road.py KORVIDANE_BINARY
Set KV_BRIDGE_TRACE=1 to print every bridge line read.
Exits 0 when every step passed; prints the failing step otherwise. Every wait is
bounded and every program is stopped at the end.
"""
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

KORVIDANE = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))
PORT = 44818
TIMEOUT = 20.0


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


class Host:
    """One korvidane process driven over its command bridge."""

    def __init__(self, work, label):
        env = dict(os.environ, KORVIDANE_DATA_DIR=os.path.join(work, label))
        self.label = label
        self.proc = subprocess.Popen([KORVIDANE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(work, label + ".log"), "wb"), env=env)
        self.out = Lines(self.proc.stdout)
        self.answers = {}
        self.next_id = 1
        self.values = {}

    def call(self, cmd, args):
        ident = self.next_id
        self.next_id += 1
        self.proc.stdin.write((json.dumps({"id": ident, "cmd": cmd, "args": args}) + "\n").encode())
        self.proc.stdin.flush()
        return ident

    def wait(self, pred, what):
        deadline = time.monotonic() + TIMEOUT
        while True:
            line = self.out.next(deadline)
            if line is None:
                raise AssertionError("%s: timed out waiting for %s" % (self.label, what))
            if os.environ.get("KV_BRIDGE_TRACE"):
                print(self.label, line[:300])
            msg = json.loads(line)
            if "id" in msg:
                self.answers[msg["id"]] = msg
            if msg.get("event") == "values":
                for u in msg["payload"]:
                    if u.get("ok"):
                        self.values[u["name"]] = u["value"]
            if pred(msg):
                return msg

    def answer(self, ident, what):
        msg = self.wait(lambda m: m.get("id") == ident, what)
        if not msg.get("ok"):
            raise AssertionError("%s: %s failed: %s" % (self.label, what, msg))
        return msg

    def value_is(self, name, value, what):
        if self.values.get(name) == value:
            return
        self.wait(lambda m: self.values.get(name) == value, what)

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def st(*args):
    """One st-ethernet-ip read or write; the value it read."""
    r = subprocess.run(["node", os.path.join(HERE, "st_cli.js"), *args], capture_output=True, text=True,
                       timeout=TIMEOUT)
    if r.returncode != 0:
        raise AssertionError("st-ethernet-ip %s failed: %s" % (" ".join(args), r.stderr[-500:]))
    return json.loads(r.stdout.strip().splitlines()[-1])["value"]


def var(name, type_name, bits, tag):
    return {"name": name, "typeName": type_name, "sizeInBits": bits, "write": True, "comment": "",
            "parameters": {"ClxPath": tag}}


VARIABLES = [var("count", "int", 32, "Count"), var("level", "float", 32, "Level"),
             var("bit3", "Bool", 1, "Flags.3")]


def main():
    work = tempfile.mkdtemp(prefix="kv-clx-bridge-")
    hosts = []
    try:
        controller = Host(work, "controller")
        hosts.append(controller)
        config = {"ioName": "CLX", "commType": "TcpServer",
                  "connection": {"hostname": "127.0.0.1", "port": PORT}, "pollPeriodMs": 50,
                  "settings": {}, "variables": VARIABLES}
        controller.answer(controller.call("connect", {"config": config}), "the server-mode connect")
        controller.wait(lambda m: m.get("event") == "connection-state" and "Listening" in m["payload"]["detail"],
                        "the controller listening")

        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                st("write", "Count", "321")
                break
            except AssertionError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        controller.value_is("count", 321, "count = 321 from st-ethernet-ip")
        controller.answer(controller.call("write", {"request": {"name": "level", "value": 4.5}}), "the host write")
        deadline = time.monotonic() + TIMEOUT
        while st("read", "Level") != 4.5:
            if time.monotonic() > deadline:
                raise AssertionError("st-ethernet-ip did not read the host's write of 4.5")
            time.sleep(0.1)
        print("server road: st-ethernet-ip write seen by the host, host write read by st-ethernet-ip: ok")

        client = Host(work, "client")
        hosts.append(client)
        config = {"ioName": "CLX", "commType": "TcpClient",
                  "connection": {"hostname": "127.0.0.1", "port": PORT}, "pollPeriodMs": 50,
                  "settings": {"routePath": "1,0", "connected": True, "batch": True}, "variables": VARIABLES}
        client.answer(client.call("connect", {"config": config}), "the client connect")
        client.wait(lambda m: m.get("event") == "connection-state" and m["payload"]["state"] == "Connected",
                    "Connected")
        client.value_is("count", 321, "count = 321 read by the client")
        client.value_is("level", 4.5, "level = 4.5 read by the client")

        client.answer(client.call("write", {"request": {"name": "count", "value": 9000}}), "the client write")
        client.answer(client.call("write", {"request": {"name": "bit3", "value": True}}), "the client bit write")
        controller.value_is("count", 9000, "the controller seeing count = 9000")
        controller.value_is("bit3", True, "the controller seeing bit3 set")
        if st("read", "Count") != 9000:
            raise AssertionError("st-ethernet-ip does not read the client's write of 9000")

        msg = client.answer(client.call("disconnect", {}), "the client disconnect")
        result = msg.get("result")
        if isinstance(result, str):
            result = json.loads(result)
        if not isinstance(result, dict) or result.get("state") != "Disconnected":
            raise AssertionError("disconnect answered %s" % msg)
        controller.answer(controller.call("disconnect", {}), "the server-mode disconnect")
        print("client road: connect, values, write seen by the controller and st-ethernet-ip, disconnect: ok")
    finally:
        for h in hosts:
            h.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print("FAILED:", e)
        sys.exit(1)
