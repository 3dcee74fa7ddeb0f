"""A WebSocket client of the simulated scanner: prints every message it receives as
its kind and the bytes in hex, one line each, until it has `count` messages."""
import asyncio
import sys

import websockets


async def main(url: str, count: int) -> None:
    async with websockets.connect(url, open_timeout=10) as ws:
        print("connected", flush=True)
        for _ in range(count):
            message = await asyncio.wait_for(ws.recv(), 20)
            kind = "binary" if isinstance(message, bytes) else "text"
            data = message if isinstance(message, bytes) else message.encode()
            print(kind, data.hex(), flush=True)


asyncio.run(main(sys.argv[1], int(sys.argv[2])))
