#!/usr/bin/python3
"""Many connections held open against one server, driven over stdin.

  soak_client.py idle HOST PORT N [COOKIE]   N keep-alive connections, each
                                             after one answered request (sent
                                             in waves of WAVE)
  soak_client.py half HOST PORT N            N TLS connections that sent a
                                             ClientHello and stop there
  soak_client.py tls-idle HOST PORT N [COOKIE]
                                             N TLS keep-alive connections,
                                             each after one answered request
                                             (one after another)
  soak_client.py ws-tls HOST PORT N [COOKIE] N websockets over TLS, each
                                             after one message echoed (one
                                             after another)

Prints "ready <held>" once the connections stand, then waits for a line on
standard input and closes them all ("closed"). Loopback only; every wait is
bounded.
"""
import select
import socket
import ssl
import sys
import time

LIMIT = 60.0  # seconds for any one phase
WAVE = 200    # requests in flight at once (idle mode)


def client_hello():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inc, out, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()


def connect_all(host, port, n):
    socks = []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        s.connect((host, port))
        s.setblocking(False)
        socks.append(s)
    return socks


def send_all(socks, data):
    """Sends data on each; the sockets a server refused (beyond its
    connection limit) are dropped from the list."""
    for s in list(socks):
        s.setblocking(True)
        try:
            s.sendall(data)
        except OSError:
            socks.remove(s)
        s.setblocking(False)


def wait_answers(socks, done):
    """Reads from every socket until done(received bytes) holds for it."""
    got = {s.fileno(): b"" for s in socks}
    pending = {s.fileno(): s for s in socks}
    poller = select.epoll()
    for s in socks:
        poller.register(s.fileno(), select.EPOLLIN)
    end = time.monotonic() + LIMIT
    while pending and time.monotonic() < end:
        for fd, _ in poller.poll(1.0):
            if fd not in pending:
                continue
            try:
                chunk = pending[fd].recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                poller.unregister(fd)
                del pending[fd]
                continue
            got[fd] += chunk
            if done(got[fd]):
                poller.unregister(fd)
                del pending[fd]
    poller.close()
    return len(socks) - len(pending)


def answered(buf):
    head, sep, body = buf.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            return len(body) >= int(v)
    return True


def switched(buf):
    head, sep, _ = buf.partition(b"\r\n\r\n")
    if sep and not head.startswith(b"HTTP/1.1 101"):
        raise OSError("not switched")
    return bool(sep)


def ws_frame(text):
    """A client's (masked) text frame of a short message."""
    data = text.encode()
    mask = b"\x11\x22\x33\x44"
    return bytes([0x81, 0x80 | len(data)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def framed(buf):
    """Whether buf holds one whole short frame."""
    return len(buf) >= 2 and len(buf) >= 2 + (buf[1] & 0x7F)


def tls_idle(host, port, n, steps):
    """TLS connections, one after another: each sends what every step of
    `steps` says ((bytes, done) pairs) and reads until done(received bytes)
    holds. The ones the server refused are left out."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    held = []
    end = time.monotonic() + 10 * LIMIT
    for _ in range(n):
        if time.monotonic() > end:
            break
        try:
            s = socket.create_connection((host, port), timeout=10)
            t = ctx.wrap_socket(s, server_hostname="localhost")
            for data, done in steps:
                t.sendall(data)
                got = b""
                while not done(got):
                    chunk = t.recv(65536)
                    if not chunk:
                        raise OSError("closed")
                    got += chunk
        except OSError:
            continue
        held.append(t)
    return held


def main():
    mode, host, port, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    if mode in ("tls-idle", "ws-tls"):
        cookie = sys.argv[5] if len(sys.argv) > 5 else ""
        fields = "Host: soak\r\n" + ("Cookie: " + cookie + "\r\n" if cookie else "")
        if mode == "tls-idle":
            steps = [(("GET / HTTP/1.1\r\n" + fields + "\r\n").encode(), answered)]
        else:
            upgrade = ("GET /ws HTTP/1.1\r\n" + fields + "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
            steps = [(upgrade.encode(), switched), (ws_frame("hi"), framed)]
        socks = tls_idle(host, port, n, steps)
        print("ready", len(socks), flush=True)
        sys.stdin.readline()
        for s in socks:
            s.close()
        print("closed", flush=True)
        return
    socks = connect_all(host, port, n)
    if mode == "idle":
        cookie = sys.argv[5] if len(sys.argv) > 5 else ""
        req = "GET / HTTP/1.1\r\nHost: soak\r\n"
        if cookie:
            req += "Cookie: " + cookie + "\r\n"
        # In waves, as clients arriving over a moment would: the backends
        # behind the server see at most WAVE requests at once.
        held = 0
        for i in range(0, len(socks), WAVE):
            wave = socks[i:i + WAVE]
            send_all(wave, (req + "\r\n").encode())
            held += wait_answers(wave, answered)
    else:
        send_all(socks, client_hello())
        # The server's first flight shows that it took the ClientHello.
        held = wait_answers(socks, lambda b: len(b) > 0)
    print("ready", held, flush=True)
    sys.stdin.readline()
    for s in socks:
        s.close()
    print("closed", flush=True)


if __name__ == "__main__":
    main()
