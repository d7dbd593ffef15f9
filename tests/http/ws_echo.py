"""Websocket peers for the HTTP layer's end-to-end tests (Debian's python3
with python3-websockets).

  ws_echo.py server PORT        an echo server on 127.0.0.1:PORT
  ws_echo.py client URL TEXT    connects (TLS without verification for wss),
                                sends TEXT, prints the echo, closes cleanly
"""
import asyncio
import ssl
import sys

import websockets


async def echo(ws, path=None):
    async for msg in ws:
        await ws.send(msg)


async def serve(port):
    async with websockets.serve(echo, "127.0.0.1", port):
        await asyncio.Future()


async def client(url, text):
    ctx = None
    if url.startswith("wss:"):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    async with websockets.connect(url, ssl=ctx, open_timeout=5, close_timeout=5) as ws:
        await ws.send(text)
        got = await asyncio.wait_for(ws.recv(), 5)
        print(got)
        await ws.close()
        print("closed", ws.close_code)


if __name__ == "__main__":
    if sys.argv[1] == "server":
        asyncio.run(serve(int(sys.argv[2])))
    else:
        asyncio.run(client(sys.argv[2], sys.argv[3]))
