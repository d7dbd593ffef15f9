#!/usr/bin/env python3
"""Sends bytes to a front (plain or TLS), ends its own sending side at once
(a TCP half-close, no TLS close_notify) unless told to hold it open, then
prints what comes back until the server closes, or "TIMEOUT" when it has not
closed within 5 s.

    half_close.py PORT plain|tls TEXT [hold]   (TEXT with Python escapes: \\r\\n)
"""
import socket
import ssl
import sys

port, mode, text = int(sys.argv[1]), sys.argv[2], sys.argv[3]
hold = sys.argv[4:] == ["hold"]
data = text.encode().decode("unicode_escape").encode("latin-1")
sock = socket.create_connection(("127.0.0.1", port), timeout=5)
tls = None
if mode == "tls":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            sock.sendall(outgoing.read())
            got = sock.recv(65536)
            if not got:
                sys.exit("closed during the handshake")
            incoming.write(got)
    sock.sendall(outgoing.read())
    tls.write(data)
    data = outgoing.read()
# The bytes and the end of the sending side leave together.
sock.sendall(data)
if not hold:
    sock.shutdown(socket.SHUT_WR)

out = b""
try:
    while True:
        got = sock.recv(65536)
        if not got:
            break
        if tls is None:
            out += got
            continue
        incoming.write(got)
        try:
            while True:
                out += tls.read(65536)
        except (ssl.SSLWantReadError, ssl.SSLZeroReturnError):
            pass
except socket.timeout:
    out += b"TIMEOUT"
except OSError as e:
    out += f"ERROR {e}".encode()
sys.stdout.write(out.decode(errors="replace"))
