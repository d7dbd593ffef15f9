#!/usr/bin/env python3
"""Sends requests to a TLS front one after another on one connection, each
in a TLS record that goes out in two parts a moment apart, and prints each
answer's body on a line of its own.

    tls_split.py PORT PATH...
"""
import socket
import ssl
import sys
import time

port, paths = int(sys.argv[1]), sys.argv[2:]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
sock = socket.create_connection(("127.0.0.1", port), timeout=10)


def pump():
    """Reads from the socket into TLS; False once the server closed."""
    data = sock.recv(65536)
    if not data:
        return False
    incoming.write(data)
    return True


while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        sock.sendall(outgoing.read())
        if not pump():
            sys.exit("closed during the handshake")
sock.sendall(outgoing.read())

for path in paths:
    tls.write(f"GET {path} HTTP/1.1\r\nHost: a\r\n\r\n".encode())
    record = outgoing.read()
    sock.sendall(record[:10])
    time.sleep(0.2)
    sock.sendall(record[10:])
    got = b""
    while True:
        try:
            got += tls.read(65536)
        except ssl.SSLWantReadError:
            pass
        head, sep, body = got.partition(b"\r\n\r\n")
        if sep:
            length = [int(v) for k, _, v in (l.partition(b":") for l in head.split(b"\r\n")[1:])
                      if k.strip().lower() == b"content-length"]
            if length and len(body) >= length[0]:
                print(body[:length[0]].decode(errors="replace"), flush=True)
                break
        if not pump():
            sys.exit(f"closed before the answer to {path}: {got!r}")
