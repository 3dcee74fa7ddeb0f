#!/usr/bin/python3
"""WebSocket peer for the transport tests, built on python3-websockets.

server: listens on 127.0.0.1 (a port of the system's choice), prints the port, and
        answers each binary or text message that the client sends with the behaviour
        the message names (see ACTIONS). Echoes anything else.
client URL: connects, sends a binary "hello", prints the reply, sends a text message,
        a ping, and a binary message, then closes with a Close frame; prints "closed".
Both stop after LIFETIME seconds at the latest.
"""
import asyncio
import os
import sys

import websockets

LIFETIME = 30


async def act(ws, command):
    if command == b"split300":
        await ws.send(bytes(range(256)) + bytes(range(44)))
    elif command == b"two":
        await ws.send(b"A" * 10)
        await ws.send(b"B" * 10)
    elif command == b"text":
        await ws.send("abc")
    elif command == b"empty-then-data":
        await ws.send(b"")
        await asyncio.sleep(0.05)
        await ws.send(b"data")
    elif command == b"ping-then-data":
        await ws.ping(b"are you there")
        await ws.send(b"after-ping")
    elif command == b"close":
        await ws.close()
    elif command == b"drop":
        ws.transport.abort()
    else:
        await ws.send(command)


async def handler(ws, path=None):
    try:
        async for message in ws:
            if isinstance(message, str):
                message = message.encode()
            await act(ws, message)
    except websockets.ConnectionClosed:
        pass


async def serve():
    async with websockets.serve(handler, "127.0.0.1", 0) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        print(port, flush=True)
        await asyncio.sleep(LIFETIME)


async def client(url):
    async with websockets.connect(url) as ws:
        await ws.send(b"hello")
        print(await ws.recv(), flush=True)
        await ws.send("text-msg")
        await ws.ping()
        await ws.send(b"last")
        print(await ws.recv(), flush=True)
        await ws.close()
        print("closed", flush=True)


def main():
    if sys.argv[1] == "server":
        asyncio.run(asyncio.wait_for(serve(), LIFETIME + 5))
    else:
        asyncio.run(asyncio.wait_for(client(sys.argv[2]), LIFETIME))


if __name__ == "__main__":
    try:
        main()
    except asyncio.TimeoutError:
        pass
    sys.stdout.flush()
    os._exit(0)
