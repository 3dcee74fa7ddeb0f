#!/usr/bin/python3
"""pymodbus' own asynchronous Modbus server as the device of the Modbus peer tests.

    pymodbus_peer.py udp PORT_FILE        serves UDP on 127.0.0.1 and writes its port to PORT_FILE
    pymodbus_peer.py rtu|ascii DEVICE     serves a serial device (one end of a socat pty pair);
                                          prints "serving" once it has the device open

Holding register r and input register r hold 100 + r; coil c is c % 2; discrete
input d is (d + 1) % 2. Stops after 60 seconds at the latest.
"""
import asyncio
import os
import socket
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncSerialServer, StartAsyncUdpServer
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer


def context():
    store = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [(d + 1) % 2 for d in range(200)]),
        co=ModbusSequentialDataBlock(0, [c % 2 for c in range(200)]),
        hr=ModbusSequentialDataBlock(0, [100 + r for r in range(200)]),
        ir=ModbusSequentialDataBlock(0, [100 + r for r in range(200)]),
        zero_mode=True,
    )
    return ModbusServerContext(slaves=store, single=True)


async def main():
    mode, where = sys.argv[1], sys.argv[2]
    if mode == "udp":
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        server = await StartAsyncUdpServer(context=context(), address=("127.0.0.1", port), defer_start=True)
        task = asyncio.create_task(server.serve_forever())
        await asyncio.sleep(0.3)
        with open(where + ".tmp", "w") as f:
            f.write(str(port))
        os.replace(where + ".tmp", where)
    else:
        framer = ModbusRtuFramer if mode == "rtu" else ModbusAsciiFramer
        server = await StartAsyncSerialServer(context=context(), framer=framer, port=where, baudrate=19200,
                                              defer_start=True)
        await server.start()
        print("serving", flush=True)  # the device end is open: requests are heard from now on
    await asyncio.sleep(60)


if __name__ == "__main__":
    asyncio.run(main())
