"""A barcode source on WebSocket: serves on a free loopback port (printed as
"port N"), sends each argument as one text message without a line end to the first
client, then keeps the link open until the client leaves or 5 s pass."""
import asyncio
import sys

import websockets


async def main(codes):
    done = asyncio.get_running_loop().create_future()

    async def serve(ws):
        for code in codes:
            await ws.send(code)
            await asyncio.sleep(0.05)
        try:
            await asyncio.wait_for(ws.wait_closed(), 5)
        finally:
            if not done.done():
                done.set_result(None)

    async with websockets.serve(serve, "127.0.0.1", 0) as server:
        print("port", server.sockets[0].getsockname()[1], flush=True)
        await asyncio.wait_for(done, 60)


asyncio.run(main(sys.argv[1:]))
