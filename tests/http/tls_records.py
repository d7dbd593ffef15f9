#!/usr/bin/env python3
"""Sends requests to a TLS front, each in a TLS record of its own, all in
one write, and prints what comes back until the server closes.

    tls_records.py PORT PATH...   (the last request asks to close)
"""
import socket
import ssl
import sys

port, paths = int(sys.argv[1]), sys.argv[2:]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
sock = socket.create_connection(("127.0.0.1", port), timeout=10)

while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        sock.sendall(outgoing.read())
        data = sock.recv(65536)
        if not data:
            sys.exit("closed during the handshake")
        incoming.write(data)
sock.sendall(outgoing.read())

for i, path in enumerate(paths):
    close = "Connection: close\r\n" if i == len(paths) - 1 else ""
    tls.write(f"GET {path} HTTP/1.1\r\nHost: a\r\n{close}\r\n".encode())
sock.sendall(outgoing.read())

got = b""
while True:
    data = sock.recv(65536)
    if not data:
        break
    incoming.write(data)
    try:
        while True:
            got += tls.read(65536)
    except ssl.SSLWantReadError:
        pass
    except ssl.SSLZeroReturnError:
        break
sys.stdout.write(got.decode(errors="replace"))
