#!/usr/bin/python3
"""Writes the seed corpus of the codec's fuzz targets into corpus/: every
datagram of the softflowd recordings in tests/ipfix/fixtures, the recorded TCP
stream, and three hand-made IPFIX inputs (variable-length fields and padding,
the same cut short, two messages in a row)."""
import os
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "..", "tests", "ipfix", "fixtures")
OUT = os.path.join(HERE, "corpus")
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "ipfix"))
from oracle import udp_payloads  # noqa: E402


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in ("softflowd_ipfix", "softflowd_nfv9"):
        for i, p in enumerate(udp_payloads(os.path.join(FIXTURES, name + ".pcap"))):
            open(os.path.join(OUT, "%s_%d.bin" % (name, i + 1)), "wb").write(p)
    shutil.copy(os.path.join(FIXTURES, "softflowd_ipfix_tcp.bin"), OUT)
    t = struct.pack("!HHHHHHHH", 256, 3, 8, 4, 82, 0xFFFF, 0x8001, 8) + struct.pack("!I", 29305)
    ts = struct.pack("!HH", 2, 4 + len(t) + 2) + t + b"\0\0"
    rec = bytes([10, 0, 0, 1]) + bytes([3]) + b"eth" + bytes(8)
    rec2 = bytes([10, 0, 0, 2]) + bytes([255, 1, 0]) + bytes(256) + bytes(8)
    ds = struct.pack("!HH", 256, 4 + len(rec) + len(rec2) + 3) + rec + rec2 + b"\0\0\0"
    body = ts + ds
    m = struct.pack("!HHIII", 10, 16 + len(body), 1700000000, 1, 7) + body
    open(os.path.join(OUT, "handmade_varlen.bin"), "wb").write(m)
    open(os.path.join(OUT, "handmade_cut.bin"), "wb").write(m[:len(m) - 40])
    open(os.path.join(OUT, "handmade_two.bin"), "wb").write(m + m)


if __name__ == "__main__":
    main()
