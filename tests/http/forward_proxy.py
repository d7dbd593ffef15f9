"""A forward proxy for the HTTP layer's end-to-end tests (Debian's python3).

usage: forward_proxy.py PORT LOG
Plain requests in absolute form are forwarded (one per connection); CONNECT
opens a tunnel. Each request line is appended to LOG.
"""
import socket
import sys
import threading

port, log = int(sys.argv[1]), sys.argv[2]
lock = threading.Lock()


def pipe(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def handle(c):
    data = b""
    while b"\r\n\r\n" not in data:
        d = c.recv(65536)
        if not d:
            c.close()
            return
        data += d
    head, rest = data.split(b"\r\n\r\n", 1)
    line = head.split(b"\r\n")[0].decode()
    with lock:
        with open(log, "a") as f:
            f.write(line + "\n")
    method, target, _ = line.split(" ", 2)
    if method == "CONNECT":
        host, p = target.rsplit(":", 1)
        up = socket.create_connection((host, int(p)))
        c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    else:
        hostport = target.split("//", 1)[1].split("/", 1)[0]
        host, p = hostport.rsplit(":", 1) if ":" in hostport else (hostport, "80")
        path = "/" + target.split("//", 1)[1].split("/", 1)[1]
        lines = head.split(b"\r\n")[1:]
        lines = [l for l in lines if not l.lower().startswith(b"proxy-")]
        up = socket.create_connection((host, int(p)))
        up.sendall(("%s %s HTTP/1.1\r\n" % (method, path)).encode() + b"\r\n".join(lines) +
                   b"\r\nConnection: close\r\n\r\n" + rest)
    threading.Thread(target=pipe, args=(up, c), daemon=True).start()
    pipe(c, up)


srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(64)
while True:
    conn, _ = srv.accept()
    threading.Thread(target=handle, args=(conn,), daemon=True).start()
