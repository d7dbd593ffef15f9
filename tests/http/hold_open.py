#!/usr/bin/env python3
"""Sends bytes to a front (plain or TLS) and keeps its own side open, then
prints what comes back until the server closes, or "TIMEOUT" when it has not
closed within 5 s.

    hold_open.py PORT plain|tls TEXT   (TEXT with Python escapes: \\r\\n)
"""
import socket
import ssl
import sys

port, mode, text = int(sys.argv[1]), sys.argv[2], sys.argv[3]
data = text.encode().decode("unicode_escape").encode("latin-1")
sock = socket.create_connection(("127.0.0.1", port), timeout=5)
if mode == "tls":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    sock = ctx.wrap_socket(sock, server_hostname="localhost")
sock.sendall(data)

out = b""
try:
    while True:
        got = sock.recv(65536)
        if not got:
            break
        out += got
except socket.timeout:
    out += b"TIMEOUT"
except (ssl.SSLError, OSError) as e:
    if out == b"":
        out += f"ERROR {e}".encode()
sys.stdout.write(out.decode(errors="replace"))
