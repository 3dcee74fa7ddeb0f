#!/usr/bin/python3
"""A pymodbus device on a UDP port or a serial line, for the Modbus peer tests.

pymodbus' own request decoder, framers and data store answer every request; this
script only moves the bytes, so one loop with a time limit serves UDP and serial
lines alike.

    pymodbus_peer.py udp PORT_FILE        binds 127.0.0.1:0 and writes the port to PORT_FILE
    pymodbus_peer.py rtu|ascii DEVICE     serves a serial device (one end of a socat pty pair)

Holding register r and input register r hold 100 + r; coil c is c % 2; discrete
input d is (d + 1) % 2. Stops after 60 seconds, or when stdin closes.
"""
import select
import socket
import sys
import time

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.factory import ServerDecoder
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer, ModbusSocketFramer


def context():
    store = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [(d + 1) % 2 for d in range(200)]),
        co=ModbusSequentialDataBlock(0, [c % 2 for c in range(200)]),
        hr=ModbusSequentialDataBlock(0, [100 + r for r in range(200)]),
        ir=ModbusSequentialDataBlock(0, [100 + r for r in range(200)]),
        zero_mode=True,
    )
    return ModbusServerContext(slaves=store, single=True)


def main():
    mode, where = sys.argv[1], sys.argv[2]
    ctx = context()
    framer = {"udp": ModbusSocketFramer, "rtu": ModbusRtuFramer, "ascii": ModbusAsciiFramer}[mode](ServerDecoder())
    deadline = time.monotonic() + 60

    if mode == "udp":
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        with open(where + ".tmp", "w") as f:
            f.write(str(sock.getsockname()[1]))
        import os
        os.replace(where + ".tmp", where)
        fd_in = sock
    else:
        import serial
        port = serial.Serial(where, 19200, timeout=0)
        fd_in = port

    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd_in, sys.stdin], [], [], 0.5)
        if sys.stdin in ready and not sys.stdin.readline():
            return
        if fd_in not in ready:
            continue
        if mode == "udp":
            data, peer = sock.recvfrom(2048)
        else:
            data, peer = port.read(4096), None
        replies = []

        def handle(request):
            response = request.execute(ctx[request.unit_id])
            response.transaction_id = request.transaction_id
            response.unit_id = request.unit_id
            replies.append(framer.buildPacket(response))

        framer.processIncomingPacket(data, handle, unit=[0], single=True)
        for r in replies:
            if mode == "udp":
                sock.sendto(r, peer)
            else:
                port.write(r)


if __name__ == "__main__":
    main()
