#!/usr/bin/python3
"""The MCP server of the korvidane binary at its process' descriptor limit.

Rounds: the host may hold 60 file descriptors, serves a Modbus connection in
server mode (a master polls it throughout) and has its MCP server enabled. Each
round opens keep-alive MCP clients that each get one answer, until the host's
descriptors are all in use and accepting fails for want of one; then newcomers
keep coming, each of which must be answered (the server closes an idle one to
make room), while clients of the round close by themselves and others keep
asking. The host must live through every round and the Modbus master stay served.

A polling client among silent newcomers: the host may hold 128 descriptors from
before its MCP server starts; a client pings every 100 ms on its keep-alive
connection while 1,000 connections open and send nothing. Every ping must be
answered: room is made among the connections that have sent no request.

usage: mcp_descriptor_limit_bridge.py KORVIDANE_BINARY [ROUNDS]  (0: the polling client alone)
Exits 0 when every check passed; prints the first failure otherwise.
"""
import os
import random
import resource
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import Bridge, free_port, run_script  # noqa: E402
from mcp_ping import ask  # noqa: E402
from modbus_master import PollingMaster  # noqa: E402

BINARY = sys.argv[1]
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 6
LIMIT = 60
NEWCOMERS = 40  # per round, once the descriptors are all in use
POLLER_LIMIT = 128
SILENT = 1000


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def client(port):
    """A new keep-alive client that got its one answer; None when it got none."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    if ask(sock):
        return sock
    sock.close()
    return None


class Churn(threading.Thread):
    """Meanwhile, clients of the round close by themselves, ask again or come anew."""

    def __init__(self, port, held, lock):
        super().__init__(daemon=True)
        self.port, self.held, self.lock = port, held, lock
        self.stopping = threading.Event()
        self.pick = random.Random(7)

    def run(self):
        while not self.stopping.is_set():
            with self.lock:
                sock = self.held.pop(self.pick.randrange(len(self.held))) if self.held else None
            if sock is None:
                self.stopping.wait(0.01)
                continue
            what = self.pick.random()
            if what < 0.4:
                sock.close()
            elif what < 0.7 and ask(sock):
                with self.lock:
                    self.held.append(sock)
            else:
                sock.close()
                try:
                    fresh = client(self.port)
                except OSError:
                    fresh = None
                if fresh is not None:
                    with self.lock:
                        self.held.append(fresh)

    def stop(self):
        self.stopping.set()
        self.join(10)


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def alive(host, what):
    check(host.proc.poll() is None, "the host died (exit %s) %s" % (host.proc.returncode, what))
    status = host.ok("mcp_status")
    check(status["running"], "the MCP server stopped %s: %r" % (what, status))


def rounds():
    work = tempfile.mkdtemp(prefix="kv-mcp-fd-")
    host = Bridge(BINARY, os.path.join(work, "data"), os.path.join(work, "stderr.log"))
    master = None
    try:
        plc_port = free_port()
        config = {"ioName": "Modbus", "commType": "TcpServer",
                  "connection": {"hostname": "127.0.0.1", "port": plc_port}, "pollPeriodMs": 50, "settings": {},
                  "variables": [{"name": "hr0", "typeName": "ushort", "sizeInBits": 16, "write": True,
                                 "comment": "", "parameters": {"ModbusArea": "HoldingRegister",
                                                               "ModbusAddress": "0", "ModbusSlaveId": "1"}}]}
        host.start_server(config, "the Modbus server")
        check(host.ok("mcp_set_config", {"config": {"enabled": True, "port": 0}}) is None, "mcp_set_config")
        port = host.ok("mcp_status")["port"]
        master = PollingMaster(plc_port, 0.05)
        master.start()
        _, hard = resource.prlimit(host.proc.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(host.proc.pid, resource.RLIMIT_NOFILE, (LIMIT, hard))

        for round_ in range(1, ROUNDS + 1):
            where = "in round %d of %d" % (round_, ROUNDS)
            held, lock = [], threading.Lock()
            try:
                # Keep-alive clients until the host's descriptors are all in use; the
                # last ones wait in the listener's backlog, or take an idle one's place.
                for _ in range(LIMIT + 10):
                    sock = client(port)
                    check(sock is not None, "a client got no answer while descriptors were left %s" % where)
                    held.append(sock)
                check(descriptors(host.proc.pid) >= LIMIT - 1,
                      "the host holds only %d descriptors after %d clients %s" %
                      (descriptors(host.proc.pid), LIMIT + 10, where))
                churn = Churn(port, held, lock)
                churn.start()
                try:
                    for i in range(NEWCOMERS):
                        sock = client(port)
                        check(sock is not None, "newcomer %d of %d got no answer at the descriptor limit %s" %
                              (i + 1, NEWCOMERS, where))
                        with lock:
                            held.append(sock)
                finally:
                    churn.stop()
                check(master.fault is None, "the Modbus master %s: %s" % (where, master.fault))
                alive(host, where)
            finally:
                for sock in held:
                    sock.close()
        # Once the round's clients have gone, a new one is answered as ever.
        sock = client(port)
        check(sock is not None, "a client after the last round got no answer")
        sock.close()
        check(master.polls > 0, "the Modbus master was never answered")
    finally:
        if master is not None:
            master.stop()
        host.stop()
        with open(os.path.join(work, "stderr.log"), "rb") as f:
            err = f.read().decode(errors="replace")
        shutil.rmtree(work, ignore_errors=True)
        crash = [line for line in err.splitlines() if "Sanitizer" in line or "runtime error" in line or "corrupted" in line or "free()" in line]
        if crash:
            print("the host's standard error:\n" + err[-4000:])
    check(not crash, "the host's standard error shows: %s" % (crash[:1],))


class Poller(threading.Thread):
    """Pings every 100 ms on one keep-alive connection until stopped, opening a new
    one after a failure; `failures` counts the pings not answered."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.stopping = threading.Event()
        self.polls = 0
        self.failures = 0

    def run(self):
        sock = None
        while not self.stopping.is_set():
            try:
                if sock is None:
                    sock = socket.create_connection(("127.0.0.1", self.port), timeout=5)
                answered = ask(sock)
            except OSError:
                answered = False
            if answered:
                self.polls += 1
            else:
                self.failures += 1
                if sock is not None:
                    sock.close()
                sock = None
            self.stopping.wait(0.1)
        if sock is not None:
            sock.close()

    def stop(self):
        self.stopping.set()
        self.join(10)


def poller_amid_silent_newcomers():
    work = tempfile.mkdtemp(prefix="kv-mcp-fd-")
    host = Bridge(BINARY, os.path.join(work, "data"), os.path.join(work, "stderr.log"))
    silent, poller = [], None
    try:
        _, hard = resource.prlimit(host.proc.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(host.proc.pid, resource.RLIMIT_NOFILE, (POLLER_LIMIT, hard))
        check(host.ok("mcp_set_config", {"config": {"enabled": True, "port": 0}}) is None, "mcp_set_config")
        port = host.ok("mcp_status")["port"]
        poller = Poller(port)
        poller.start()
        time.sleep(0.5)
        lock = threading.Lock()

        def open_silent(count):
            for _ in range(count):
                try:
                    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                except OSError:
                    continue  # the backlog was full: that newcomer is not the test
                with lock:
                    silent.append(sock)

        openers = [threading.Thread(target=open_silent, args=(SILENT // 4,), daemon=True) for _ in range(4)]
        for opener in openers:
            opener.start()
        for opener in openers:
            opener.join(60)
        deadline = time.monotonic() + 20
        while poller.polls < 10 and poller.failures == 0 and time.monotonic() < deadline:
            time.sleep(0.1)
        poller.stop()
        print("a client pinging every 100 ms while %d silent connections opened at %d descriptors: "
              "%d pings answered, %d failed" % (len(silent), POLLER_LIMIT, poller.polls, poller.failures))
        check(poller.polls >= 10, "the polling client was answered %d times" % poller.polls)
        check(poller.failures == 0, "the polling client failed %d times of %d while silent connections opened" %
              (poller.failures, poller.polls + poller.failures))
        alive(host, "after the silent connections")
    finally:
        if poller is not None:
            poller.stop()
        for sock in silent:
            sock.close()
        host.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    if ROUNDS > 0:
        rounds()
    poller_amid_silent_newcomers()


run_script(main)
