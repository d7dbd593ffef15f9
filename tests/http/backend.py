"""Test backend for the HTTP layer's end-to-end tests (Debian's python3).

usage: backend.py PORT
  GET  /headers          the request's header fields as JSON
  POST /upload           reads the body (Content-Length or chunked) and
                         answers "<length> <sha256>"
  GET  /slow?s=N         answers after N seconds (default 3)
  GET  /sse              an event, then a second once /sse-release was
                          asked (at most 10 s later), chunked
  GET  /sse-release       lets /sse go on
  GET  /redirect/N       302 to /redirect/N-1; /redirect/0 answers "ok"
  GET  /count            the number of requests seen before (this excluded)
  GET  /trailer          a chunked body with an announced trailer X-Sum
"""
import hashlib
import http.server
import json
import socketserver
import sys
import threading
import time

count = 0
lock = threading.Lock()
released = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, code, body, ctype="text/plain"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                line = self.rfile.readline().strip()
                size = int(line.split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n)

    def count(self):
        global count
        if self.path != "/count":
            with lock:
                count += 1

    def do_HEAD(self):
        self.count()
        self.send_response(200)
        self.send_header("Content-Length", "1234")
        self.end_headers()

    def do_GET(self):
        self.count()
        path = self.path
        if path == "/headers":
            hdrs = {}
            for k, v in self.headers.items():
                hdrs.setdefault(k, []).append(v)
            self.send(200, json.dumps(hdrs).encode(), "application/json")
        elif path.startswith("/slow"):
            secs = 3.0
            if "?s=" in path:
                secs = float(path.split("?s=")[1])
            time.sleep(secs)
            self.send(200, b"slow done")
        elif path == "/sse":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in (1, 2):
                ev = ("data: %d\n\n" % i).encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(ev), ev))
                self.wfile.flush()
                if i == 1:
                    released.wait(10)
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/sse-release":
            released.set()
            self.send(200, b"released")
        elif path == "/trailer":
            self.send_response(200)
            self.send_header("Trailer", "X-Sum")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"5\r\nhello\r\n0\r\nX-Sum: 42\r\n\r\n")
        elif path.startswith("/redirect/"):
            n = int(path.rsplit("/", 1)[1])
            if n == 0:
                self.send(200, b"ok")
            else:
                self.send_response(302)
                self.send_header("Location", "/redirect/%d" % (n - 1))
                self.send_header("Content-Length", "0")
                self.end_headers()
        elif path == "/count":
            with lock:
                self.send(200, str(count).encode())
        else:
            self.send(200, b"python " + path.encode())

    def do_POST(self):
        self.count()
        body = self.read_body()
        self.send(200, ("%d %s" % (len(body), hashlib.sha256(body).hexdigest())).encode())

    do_PUT = do_POST


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


if __name__ == "__main__":
    srv = Server(("127.0.0.1", int(sys.argv[1])), Handler)
    srv.serve_forever()
