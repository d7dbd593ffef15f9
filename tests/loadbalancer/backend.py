#!/usr/bin/python3
"""Backends and a websocket client for the load balancer's end-to-end tests.

  backend.py http NAME    plain HTTP/1.1 server: /api/test answers "ok";
                          /slow?s=SECONDS answers NAME after a pause;
                          /sse streams an event, then two more once
                          /sse-release was asked (at most 10 s later); PUT
                          /api/logout answers 200 ("?deny=1": 401); anything
                          else answers NAME.
  backend.py ws NAME      websocket server: /api/test answers "ok" over
                          plain HTTP; a websocket connection echoes each
                          message as "NAME:message".
  backend.py wsclient URL COOKIE   connects, sends "hi", prints the answer.
  backend.py wshold URL           connects (wss without verification), sends
                                  "hi", prints the answer, then holds the
                                  connection until the other side ends it
                                  and prints "closed" (at most HOLD seconds).

Servers listen on 127.0.0.1 at a free port, print "PORT <n>" and run until
their standard input closes.
"""
import asyncio
import http.server
import sys
import threading
import time
import urllib.parse


def watch_stdin(stop):
    def run():
        sys.stdin.read()
        stop()
    threading.Thread(target=run, daemon=True).start()


def http_backend(name):
    released = threading.Event()
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, code, body, ctype="text/plain"):
            data = body.encode()
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length:
                self.rfile.read(length)
            u = urllib.parse.urlsplit(self.path)
            q = urllib.parse.parse_qs(u.query)
            if u.path == "/api/test":
                return self.answer(200, "ok")
            if u.path == "/slow":
                time.sleep(float(q.get("s", ["1"])[0]))
                return self.answer(200, name)
            if u.path == "/sse-release":
                released.set()
                return self.answer(200, "released")
            if u.path == "/sse":
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for i in range(3):
                    chunk = ("data: %d\n\n" % i).encode()
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                    self.wfile.flush()
                    if i == 0:
                        released.wait(10)
                self.wfile.write(b"0\r\n\r\n")
                return
            if u.path == "/api/logout" and q.get("deny"):
                return self.answer(401, "denied")
            return self.answer(200, name)

        do_GET = do_PUT = do_POST = do_HEAD = handle_any

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    print("PORT %d" % srv.server_address[1], flush=True)
    watch_stdin(lambda: threading.Thread(target=srv.shutdown).start())
    srv.serve_forever()


def ws_backend(name):
    import websockets

    async def process_request(path, headers):
        if path == "/api/test":
            return (http.HTTPStatus.OK, [("Content-Type", "text/plain")], b"ok")
        return None

    async def echo(ws, path=None):
        async for msg in ws:
            await ws.send("%s:%s" % (name, msg))

    async def main():
        loop = asyncio.get_running_loop()
        done = loop.create_future()
        watch_stdin(lambda: loop.call_soon_threadsafe(done.set_result, None))
        async with websockets.serve(echo, "127.0.0.1", 0, process_request=process_request) as srv:
            port = srv.sockets[0].getsockname()[1]
            print("PORT %d" % port, flush=True)
            await done

    asyncio.run(main())


def ws_client(url, cookie):
    import websockets

    async def main():
        headers = {"Cookie": "tarnisol-proxy-id=" + cookie} if cookie else {}
        async with websockets.connect(url, extra_headers=headers, open_timeout=5) as ws:
            await ws.send("hi")
            print(await asyncio.wait_for(ws.recv(), 5), flush=True)

    asyncio.run(main())


HOLD = 60.0


def ws_hold(url):
    import ssl
    import websockets

    async def main():
        ctx = None
        if url.startswith("wss:"):
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
        async with websockets.connect(url, ssl=ctx, open_timeout=5, ping_interval=None) as ws:
            await ws.send("hi")
            print(await asyncio.wait_for(ws.recv(), 5), flush=True)
            try:
                await asyncio.wait_for(ws.recv(), HOLD)
            except websockets.ConnectionClosed:
                print("closed", flush=True)

    asyncio.run(main())


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "http":
        http_backend(sys.argv[2])
    elif mode == "ws":
        ws_backend(sys.argv[2])
    elif mode == "wsclient":
        ws_client(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "")
    elif mode == "wshold":
        ws_hold(sys.argv[2])
