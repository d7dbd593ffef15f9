#!/usr/bin/python3
"""The stalling backend and the leaving clients of departed-clients.

  departed_clients.py backend
      A backend on 127.0.0.1 at a free port (printed as "PORT <n>"):
      /stall-head is never answered, /stall-body gets a head announcing
      1,000,000 bytes and 100 of them, anything else "ok". A connection
      whose peer ends is closed. Runs until its standard input closes.

  departed_clients.py clients PORT plain|tls N PATH LB_PID BACKEND_PORT
      Takes a session (GET /), then N clients send GET PATH with its cookie
      and, once the load balancer holds a backend connection for each,
      close their connections. Prints the load balancer's descriptors and
      its connections to the backend before the clients came, while they
      were there, and at points after they left.
"""
import os
import socket
import ssl
import sys
import threading
import time

AFTER = [0.25, 0.5, 1, 2, 5]  # seconds after the clients left
WAIT = 10  # bound of every wait for the load balancer or the backend


def backend():
    lst = socket.socket()
    lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lst.bind(("127.0.0.1", 0))
    lst.listen(512)
    print("PORT %d" % lst.getsockname()[1], flush=True)

    def serve(conn):
        buf = b""
        with conn:
            while True:
                got = conn.recv(65536)
                if not got:
                    return
                buf += got
                while b"\r\n\r\n" in buf:
                    head, buf = buf.split(b"\r\n\r\n", 1)
                    path = head.split(b" ", 2)[1]
                    if path == b"/stall-head":
                        continue
                    if path == b"/stall-body":
                        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + b"s" * 100)
                        continue
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

    def accept():
        while True:
            conn, _ = lst.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def backend_connections(port):
    """Established connections whose far end is 127.0.0.1:port."""
    n = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[2].endswith(":%04X" % port) and fields[3] == "01":
                n += 1
    return n


def connect(port, tls):
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(s, server_hostname="localhost")
    return s


def request(path, cookie=""):
    extra = "Cookie: tarnisol-proxy-id=%s\r\n" % cookie if cookie else ""
    return ("GET %s HTTP/1.1\r\nHost: lb.test\r\n%s\r\n" % (path, extra)).encode()


def clients(port, mode, n, path, pid, backend_port):
    tls = mode == "tls"
    s = connect(port, tls)
    s.sendall(request("/"))
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(65536)
    cookie = head.split(b"tarnisol-proxy-id=", 1)[1][:32].decode()
    s.close()
    time.sleep(0.2)
    before = (descriptors(pid), backend_connections(backend_port))

    conns = [connect(port, tls) for _ in range(n)]
    for c in conns:
        c.sendall(request(path, cookie))
    end = time.time() + WAIT
    while backend_connections(backend_port) < n and time.time() < end:
        time.sleep(0.02)
    if path == "/stall-body":
        # What came is read, so that the close is an orderly end.
        for c in conns:
            got = b""
            while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < 100:
                got += c.recv(65536)
    held = (descriptors(pid), backend_connections(backend_port))
    for c in conns:
        c.close()
    left = time.time()
    after = []
    for t in AFTER:
        time.sleep(max(0, left + t - time.time()))
        after.append((t, descriptors(pid), backend_connections(backend_port)))
    print("  %-5s %-12s %d clients: descriptors %d before, %d while held, after leaving %s" %
          (mode, path, n, before[0], held[0], ", ".join("%g s %d" % (t, d) for t, d, _ in after)))
    print("  %-5s %-12s %d clients: backend connections %d before, %d while held, after leaving %s" %
          (mode, path, n, before[1], held[1], ", ".join("%g s %d" % (t, b) for t, _, b in after)))


if __name__ == "__main__":
    if sys.argv[1] == "backend":
        backend()
    else:
        clients(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5], int(sys.argv[6]), int(sys.argv[7]))
