#!/usr/bin/python3
"""A simulated server leaves the host's other users their descriptors, through
the real korvidane binary.

The host may hold 1,024 file descriptors (its soft limit lowered before the
connection starts) and runs its MCP server beside a Modbus connection in server
mode. 1,000 Modbus clients each send one valid request and keep their link, so
the server fills up and makes room among them. Then each MCP newcomer is
answered within 3 s and snapshot_take, which writes a file, succeeds: the
Modbus server's clients stop at the descriptor limit less the reserve.

usage: server_descriptor_share_bridge.py KORVIDANE_BINARY
Exits 0 when every check passed; prints the first failure otherwise.
"""
import os
import resource
import shutil
import socket
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import Bridge, free_port, run_script  # noqa: E402
from mcp_ping import ask  # noqa: E402
from modbus_master import modbus_read  # noqa: E402

BINARY = sys.argv[1]
LIMIT = 1024
RESERVE = 128  # the descriptors no server's clients take (core/descriptor_room.hpp)
CLIENTS = 1000
NEWCOMERS = 5


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def mcp_answered(port, within):
    """Whether a new MCP client's ping is answered, each read within `within` seconds."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=within)
    try:
        return ask(sock, within)
    finally:
        sock.close()


def main():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    check(hard == resource.RLIM_INFINITY or hard >= CLIENTS + 200,
          "this test needs %d descriptors of its own; the hard limit is %d" % (CLIENTS + 200, hard))
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="kv-fd-share-")
    host = Bridge(BINARY, os.path.join(work, "data"), os.path.join(work, "stderr.log"))
    clients = []
    try:
        _, host_hard = resource.prlimit(host.proc.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(host.proc.pid, resource.RLIMIT_NOFILE, (LIMIT, host_hard))
        check(host.ok("mcp_set_config", {"config": {"enabled": True, "port": 0}}) is None, "mcp_set_config")
        mcp_port = host.ok("mcp_status")["port"]
        plc_port = free_port()
        config = {"ioName": "Modbus", "commType": "TcpServer",
                  "connection": {"hostname": "127.0.0.1", "port": plc_port}, "pollPeriodMs": 100, "settings": {},
                  "variables": [{"name": "hr0", "typeName": "ushort", "sizeInBits": 16, "write": True,
                                 "comment": "", "parameters": {"ModbusArea": "HoldingRegister",
                                                               "ModbusAddress": "0", "ModbusSlaveId": "1"}}]}
        host.start_server(config, "the Modbus server")

        for i in range(CLIENTS):
            sock = socket.create_connection(("127.0.0.1", plc_port), timeout=5)
            clients.append(sock)
            modbus_read(sock, i, "Modbus client %d of %d" % (i + 1, CLIENTS))
        held = host.ok("server_stats")["connectedClients"]
        check(held >= LIMIT - RESERVE, "the Modbus server holds %d clients after %d came: it is not full" %
              (held, CLIENTS))

        for i in range(NEWCOMERS):
            check(mcp_answered(mcp_port, 3.0), "MCP newcomer %d of %d got no answer within 3 s beside %d Modbus clients"
                  % (i + 1, NEWCOMERS, held))
        answer = host.call("snapshot_take", {"connId": "press", "name": "at the limit",
                                             "values": [{"key": "hr0", "typeName": "ushort", "value": 1}]})
        check(answer.get("ok"), "snapshot_take beside %d Modbus clients: %s" % (held, answer.get("error")))
    finally:
        for sock in clients:
            sock.close()
        host.stop()
        shutil.rmtree(work, ignore_errors=True)


run_script(main)
