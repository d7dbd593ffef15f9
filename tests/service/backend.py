#!/usr/bin/python3
"""A small backend web server for the service's end-to-end tests.

  backend.py NAME    answers 200 "ok" on GET /api/test and NAME on every
                     other path (any method).

It listens on 127.0.0.1 at a free port, prints "PORT <n>" and runs until its
standard input closes (or it is killed).
"""
import http.server
import sys
import threading


def main(name):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # The head and the body go out in two writes: without this the body
        # waits for the peer's delayed acknowledgement of the head (40 ms).
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length:
                self.rfile.read(length)
            body = b"ok" if self.path.split("?")[0] == "/api/test" else name.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        do_GET = do_PUT = do_POST = do_HEAD = do_DELETE = handle_any

    class Server(http.server.ThreadingHTTPServer):
        # Room in the listen backlog for the load tests' connections.
        request_queue_size = 128

    srv = Server(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    print("PORT %d" % srv.server_address[1], flush=True)

    def watch():
        sys.stdin.read()
        threading.Thread(target=srv.shutdown).start()

    threading.Thread(target=watch, daemon=True).start()
    srv.serve_forever()


if __name__ == "__main__":
    main(sys.argv[1])
