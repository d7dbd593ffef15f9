#!/usr/bin/python3
"""An ingest peer written from the protocol's tables: the handshake records
(challenge, plain or tenant answer, state records, tag request and response),
the command words with their payloads, the acknowledgement records and the
stream configuration block, with python3-snappy's framing for compressed
links and hashlib for the digests.

  peer.py indexer SCENARIO VERSION SECRET
      listens on 127.0.0.1, prints the port, serves one link
  peer.py ingester SCENARIO HOST:PORT SECRET
      connects and plays the ingester

Each run prints one JSON line with what it saw and exits; every wait is
bounded, and the peer ends by itself when its standard input closes.
"""
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time

import crcmod.predefined
import snappy
import snappy.snappy

# Debian's python3-snappy ships a CRC-32C extension that fails under Python
# 3.11; its framing code runs on crcmod's CRC-32C.
snappy.snappy._crc32c = crcmod.predefined.mkCrcFun("crc-32c")

W = {
    "TAG": 0x18675300, "TAG_CONFIRM": 0x18675301, "TAG_ERROR": 0x18675302,
    "FORCE ACK": 0x1ADF7350, "API_VER": 0x22334400, "API_VER_CONFIRM": 0x22334401,
    "ID": 0x22793400, "ID_CONFIRM": 0x22793401, "INGEST_OK": 0x33445500,
    "INGEST_OK_CONFIRM": 0x33445501, "INGESTER_STATE": 0x44556600,
    "INGESTER_STATE_CONFIRM": 0x44556601, "DITTO_BLOCK_CONFIRM": 0x55667788,
    "PING": 0x88770001, "PONG": 0x88770008, "THROTTLE": 0xBDEACC1E,
    "NEW": 0xC7C95ACB, "DITTO_BLOCK": 0xDDCCBBAA, "CONFIRM ENTRY": 0xF6E0307E,
}
NAMES = {v: k for k, v in W.items()}
# Records of the indexer that carry a 64-bit value.
VALUED = {W["TAG_CONFIRM"], W["INGEST_OK_CONFIRM"], W["DITTO_BLOCK_CONFIRM"], W["THROTTLE"], W["CONFIRM ENTRY"]}

STATE_AUTHENTICATED = 0x41555448
STATE_NOT_AUTHENTICATED = 0x4E4F4155
STATE_HOT = 0x484F5421
TENANT_MARKER = b"tarnisol" + bytes(16) + b"tenant01"
HASH_ITERATIONS = 1024
LIMIT = 60  # seconds any one run may take


def auth_hash(secret):
    x = hashlib.sha512(secret.encode()).digest()
    for _ in range(HASH_ITERATIONS):
        x = hashlib.sha256(hashlib.md5(x).digest()).digest()
    return x[:16]


def response(auth, rnd, iterate):
    x = hashlib.sha512(rnd + auth).digest()
    for _ in range(iterate):
        x = hashlib.sha256(hashlib.md5(x).digest()).digest()
    return x[:32]


def python_entry_data(i):
    return ("python entry %d " % i).encode() + bytes([97 + i % 26]) * (i % 50)


class Link:
    """One side of a connection: exact reads, optional Snappy framing each
    way, writes whole or one byte at a time."""

    def __init__(self, sock, split=False):
        self.s = sock
        self.buf = bytearray()
        self.pos = 0
        self.dec = None
        self.enc = None
        self.split = split
        self.lock = threading.Lock()
        self.raw_in = bytearray()  # what arrived while compressed

    def recv(self, n):
        while len(self.buf) - self.pos < n:
            if self.pos:
                del self.buf[:self.pos]
                self.pos = 0
            chunk = self.s.recv(1 << 16)
            if not chunk:
                raise EOFError()
            if self.dec:
                self.raw_in += chunk
                chunk = self.dec.decompress(chunk)
            self.buf += chunk
        out = bytes(self.buf[self.pos:self.pos + n])
        self.pos += n
        return out

    def u16(self):
        return struct.unpack("<H", self.recv(2))[0]

    def u32(self):
        return struct.unpack("<I", self.recv(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.recv(8))[0]

    def send(self, data):
        with self.lock:
            if self.enc:
                framed = b""
                for i in range(0, len(data), 65536):
                    framed += self.enc.add_chunk(data[i:i + 65536])
                data = framed
            if self.split:
                for i in range(len(data)):
                    self.s.sendall(data[i:i + 1])
            else:
                self.s.sendall(data)

    def compress(self):
        # Bytes already buffered were sent before the switch.
        self.dec = snappy.StreamDecompressor()
        self.enc = snappy.StreamCompressor()


def word(name):
    return struct.pack("<I", W[name])


def ack(name, v=None):
    return word(name) + (struct.pack("<Q", v) if v is not None else b"")


def state_record(ident, info=""):
    js = json.dumps({"ID": ident, "Info": info}).encode()
    return struct.pack("<H", len(js)) + js


def framed32(obj):
    js = json.dumps(obj).encode()
    return struct.pack("<I", len(js)) + js


def text(s):
    b = s if isinstance(s, bytes) else s.encode()
    return struct.pack("<I", len(b)) + b


def new_frame(ident, data, tag=1):
    # The 34-byte header: length (bit 31: IPv4 source), seconds,
    # nanoseconds, tag, the source in 16 bytes.
    head = struct.pack("<IqIH", len(data) | 0x80000000, 63800000000 + ident, ident % 1000000000, tag)
    return word("NEW") + head + bytes([127, 0, 0, 9]) + bytes(12) + struct.pack("<Q", ident) + data


# ---- the indexer ----


def read_frame_after_word(link):
    head = link.recv(42)
    first, sec, nsec, tag = struct.unpack("<IqIH", head[:18])
    ident = struct.unpack("<Q", head[34:42])[0]
    data = link.recv(first & 0x3FFFFFFF)
    evs = (first >> 30) & 1
    if evs:
        size = struct.unpack("<I", link.recv(4))[0]
        link.recv(size - 4)
    return ident, data, tag, bool(evs)


def indexer(scenario, version, secret):
    auth = auth_hash(secret)
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)
    ls.settimeout(LIMIT)
    print(ls.getsockname()[1], flush=True)
    conn, _ = ls.accept()
    conn.settimeout(LIMIT)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    link = Link(conn, split=scenario == "split")
    report = {"seen": [], "entries": 0, "digest": "", "tenant": None, "auth": False}
    digest = hashlib.sha256()

    rnd = os.urandom(32)
    iterate = 1500
    link.send(struct.pack("<H", iterate) + rnd + struct.pack("<H", version))
    first = link.recv(32)
    if first == TENANT_MARKER:
        resp = link.recv(32)
        ver, n = struct.unpack("<HH", link.recv(4))
        report["tenant"] = link.recv(n).decode()
        report["tenant_version"] = ver
    else:
        resp = first
    report["auth"] = resp == response(auth, rnd, iterate)
    if scenario == "unknown_state":
        link.send(state_record(0x1234, "go away"))
        return report
    link.send(state_record(STATE_AUTHENTICATED if report["auth"] else STATE_NOT_AUTHENTICATED))
    if not report["auth"]:
        return report
    n = link.u32()
    req = json.loads(link.recv(n))
    tags = {name: i + 1 for i, name in enumerate(req["Tags"] or [])}
    next_tag = len(tags) + 1
    link.send(framed32({"Count": 0 if scenario == "count0" else max(1, len(tags)), "Tags": tags}))
    if scenario == "count0":
        return report
    n = link.u16()
    hot = json.loads(link.recv(n))
    report["hot"] = hot["ID"] == STATE_HOT

    stop = threading.Event()
    if scenario == "pong_flood":
        def flood():
            while not stop.is_set():
                link.send(word("PONG"))
                time.sleep(0.005)
        threading.Thread(target=flood, daemon=True).start()

    pending = []

    def confirm_all():
        if pending:
            link.send(b"".join(ack("CONFIRM ENTRY", i) for i in pending))
            pending.clear()

    try:
        while True:
            w = link.u32()
            name = NAMES.get(w, "UNKNOWN")
            if w == W["FORCE ACK"]:
                report["seen"].append(name)
                confirm_all()
            elif w == W["API_VER"]:
                report["api_version"] = link.u16()
                report["seen"].append(name)
                link.send(word("API_VER_CONFIRM"))
            elif w == W["ID"]:
                report["id"] = [link.recv(link.u32()).decode() for _ in range(3)]
                report["seen"].append(name)
                link.send(word("ID_CONFIRM"))
            elif w == W["INGEST_OK"]:
                report["seen"].append(name)
                link.send(ack("INGEST_OK_CONFIRM", 1))
                if version >= 5:
                    body = link.recv(link.u32())
                    report["seen"].append("CONFIG %d" % body[0])
                    link.send(struct.pack("<I", 1) + body[:1])
                    if body[0] == 0x10:
                        link.compress()
            elif w == W["TAG"]:
                name_ = link.recv(link.u32()).decode()
                report["seen"].append(name)
                if scenario == "tag_error":
                    link.send(word("TAG_ERROR"))
                else:
                    tags[name_] = next_tag
                    link.send(ack("TAG_CONFIRM", next_tag))
                    next_tag += 1
            elif w == W["INGESTER_STATE"]:
                report["state"] = json.loads(link.recv(link.u32()))
                report["seen"].append(name)
                link.send(word("INGESTER_STATE_CONFIRM"))
            elif w == W["NEW"]:
                ident, data, _, evs = read_frame_after_word(link)
                report["seen"].append("NEW+EV" if evs else "NEW")
                report["entries"] += 1
                digest.update(data)
                if scenario == "unknown_word" and report["entries"] == 1:
                    link.send(word("PONG") + struct.pack("<I", 0xDEADBEEF))
                pending.append(ident)
                if len(pending) >= 32 or scenario == "split":
                    confirm_all()
            elif w == W["DITTO_BLOCK"]:
                count = link.u64()
                for _ in range(count):
                    assert link.u32() == W["NEW"]
                    read_frame_after_word(link)
                report["seen"].append("%s %d" % (name, count))
                link.send(ack("DITTO_BLOCK_CONFIRM", 0))
            elif w == W["PING"]:
                report["seen"].append(name)
                link.send(word("PONG"))
            else:
                report["seen"].append(name)
    except (EOFError, ConnectionError, socket.timeout):
        pass
    stop.set()
    report["digest"] = digest.hexdigest()
    report["compressed_in"] = len(link.raw_in)
    return report


# ---- the ingester ----


def read_ack(link):
    w = link.u32()
    return w, link.u64() if w in VALUED else None


def ingester(scenario, addr, secret):
    host, port = addr.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=LIMIT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    link = Link(s)
    report = {"confirmed": [], "pongs": 0, "answers": [], "end": None}
    auth = auth_hash(secret)
    ch = link.recv(36)
    iterate = struct.unpack("<H", ch[:2])[0]
    link.send(response(auth, ch[2:34], iterate))
    n = link.u16()
    verdict = json.loads(link.recv(n))
    if verdict["ID"] != STATE_AUTHENTICATED:
        report["end"] = "refused"
        return report
    link.send(framed32({"Count": 2, "Tags": ["alpha", "beta"]}))
    resp = json.loads(link.recv(link.u32()))
    report["tags"] = resp["Tags"]
    link.send(state_record(STATE_HOT))

    def expect(want):
        while True:
            w, v = read_ack(link)
            if w == W["PONG"]:
                report["pongs"] += 1
                continue
            if w != W[want]:
                raise ValueError("wanted %s, got %s" % (want, NAMES.get(w, hex(w))))
            return v

    link.send(word("FORCE ACK") + word("API_VER") + struct.pack("<H", 9))
    expect("API_VER_CONFIRM")
    link.send(word("FORCE ACK") + word("ID") + text("pyingest") + text("0.1") + text("uuid-py"))
    expect("ID_CONFIRM")
    link.send(word("INGEST_OK"))
    report["ingest_ok"] = expect("INGEST_OK_CONFIRM")
    comp = 0x10 if scenario.startswith("compress") else 0
    link.send(struct.pack("<IB", 1, comp))
    echo = link.recv(5)
    report["echo"] = echo[4]
    if echo[4] == 0x10:
        link.compress()
    link.split = scenario == "split"

    if scenario == "oversized_tag":
        link.send(word("TAG") + text(b"t" * 4097))
        try:
            while True:
                read_ack(link)
        except (EOFError, ConnectionError, socket.timeout):
            report["end"] = "closed"
        return report

    count = 2000 if scenario != "split" else 40
    if scenario == "batching":
        count = 30000
    # The answers come on their own thread; each record in its own order.
    done = threading.Event()

    def reader():
        try:
            while not done.is_set():
                w, v = read_ack(link)
                if w == W["CONFIRM ENTRY"]:
                    report["confirmed"].append(v)
                elif w == W["PONG"]:
                    report["pongs"] += 1
                    report.setdefault("pong_times", []).append(time.monotonic())
                else:
                    report["answers"].append([NAMES.get(w, hex(w)), v])
        except (EOFError, ConnectionError, socket.timeout, OSError):
            pass

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    stream = []
    for i in range(1, count + 1):
        stream.append(new_frame(i, python_entry_data(i)))
        if i == 3:
            stream.append(word("PING") + struct.pack("<I", 0x01020304))  # skipped, unanswered
        if i == 5:
            stream.append(word("TAG") + text("gamma"))
        if i == 7:
            stream.append(word("INGESTER_STATE") + text(json.dumps({"Name": "pyingest", "UUID": "uuid-py"})))
        if i == 9 and scenario != "split":
            stream.append(word("INGESTER_STATE") + text(b" " * (2 << 20)))  # confirmed, dropped
        if i == 11:
            stream.append(word("DITTO_BLOCK") + struct.pack("<Q", 0))
        if i == 13:
            stream.append(word("DITTO_BLOCK") + struct.pack("<Q", 2))
            stream.append(new_frame(1000001, b"ditto one") + new_frame(1000002, b"ditto two"))
    link.send(b"".join(stream) + word("FORCE ACK"))
    deadline = time.monotonic() + LIMIT / 2
    while len(report["confirmed"]) < count and time.monotonic() < deadline:
        time.sleep(0.01)
    if scenario == "batching":
        time.sleep(3.6)  # idle: PONGs
    done.set()
    s.shutdown(socket.SHUT_RDWR)
    t.join(5)
    if scenario != "batching":
        report.pop("pong_times", None)
    return report


def main():
    role, scenario = sys.argv[1], sys.argv[2]
    # Ends when the test that started it goes away.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(3)), daemon=True).start()
    threading.Timer(LIMIT, lambda: os._exit(4)).start()
    if role == "indexer":
        report = indexer(scenario, int(sys.argv[3]), sys.argv[4])
    else:
        report = ingester(scenario, sys.argv[3], sys.argv[4])
    print(json.dumps(report), flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
