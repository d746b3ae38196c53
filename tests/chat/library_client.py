"""Drives the chat relay with an independent WebSocket client library.

Usage: library_client.py PORT. Prints "ok" and exits 0 when every check passed; otherwise an
assertion error ends it with a non-zero status.
"""
import asyncio
import sys

import websockets

JOIN = "New User joined the chat"


async def main(port):
    uri = f"ws://127.0.0.1:{port}/api/web/ws"
    # The client offers permessage-deflate by default; the relay must ignore the offer.
    async with websockets.connect(uri) as a:
        assert a.extensions == [], a.extensions
        assert await a.recv() == JOIN
        async with websockets.connect(uri, origin="http://elsewhere.example") as b:
            assert await b.recv() == JOIN
            assert await a.recv() == JOIN

            await b.send("hello from b")
            assert await a.recv() == "hello from b"
            assert await b.recv() == "hello from b"

            big = "\u00e9" * 40000  # 80000 bytes: the 64-bit length form
            await a.send(big)
            assert await a.recv() == big
            assert await b.recv() == big

            pong = await a.ping(b"x")
            await asyncio.wait_for(pong, 5)

            await a.send(b"binary is not relayed")
            await a.send(["frag", "mented"])  # one message in two fragments
            assert await b.recv() == "fragmented"
            assert await a.recv() == "fragmented"
        assert b.close_code == 1000, b.close_code
        await a.close(code=4000, reason="bye")
        assert a.close_code == 4000, a.close_code
    print("ok")


if __name__ == "__main__":
    asyncio.run(asyncio.wait_for(main(int(sys.argv[1])), 30))
