#!/usr/bin/python3
"""Writes a small, reproducible packet capture for the flow exporter to read.

  make_flows_pcap.py OUT.pcap [SEED]

The capture holds IPv4 TCP conversations with packets in both directions
(handshake, data both ways, FIN exchange) and IPv6 UDP exchanges, on
Ethernet, with increasing timestamps. The same seed gives the same bytes.
Only the standard library is used.
"""
import random
import struct
import sys


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ether(src, dst, ethertype, payload):
    return dst + src + struct.pack("!H", ethertype) + payload


def ipv4(src, dst, proto, payload, ident, ttl=64, tos=0):
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, tos, 20 + len(payload), ident, 0x4000, ttl, proto, 0, src, dst)
    hdr = hdr[:10] + struct.pack("!H", checksum(hdr)) + hdr[12:]
    return hdr + payload


def ipv6(src, dst, nxt, payload, hlim=64, flow=0):
    return struct.pack("!IHBB16s16s", (6 << 28) | flow, len(payload), nxt, hlim, src, dst) + payload


def tcp(src4, dst4, sport, dport, seq, ack, flags, payload):
    hdr = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 65535, 0, 0)
    pseudo = src4 + dst4 + struct.pack("!BBH", 0, 6, len(hdr) + len(payload))
    csum = checksum(pseudo + hdr + payload)
    return hdr[:16] + struct.pack("!H", csum) + hdr[18:] + payload


def udp6(src6, dst6, sport, dport, payload):
    length = 8 + len(payload)
    hdr = struct.pack("!HHHH", sport, dport, length, 0)
    pseudo = src6 + dst6 + struct.pack("!IxxxB", length, 17)
    csum = checksum(pseudo + hdr + payload) or 0xFFFF
    return hdr[:6] + struct.pack("!H", csum) + payload


FIN, SYN, RST, PSH, ACK = 0x01, 0x02, 0x04, 0x08, 0x10


def main():
    out = sys.argv[1]
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 7011)
    mac_a = bytes.fromhex("020000000001")
    mac_b = bytes.fromhex("020000000002")
    packets = []  # (time in microseconds, frame)
    t = 1_700_000_000_000_000
    ident = 1

    # IPv4 TCP conversations: client -> server and back.
    for i in range(24):
        cli = bytes([10, 1, rng.randrange(256), rng.randrange(1, 255)])
        srv = bytes([192, 0, 2, 10 + i])
        sport = rng.randrange(1024, 65536)
        dport = rng.choice([80, 443, 22, 8080, 25, 993])
        cseq, sseq = rng.getrandbits(32), rng.getrandbits(32)
        steps = [(True, SYN, b""), (False, SYN | ACK, b""), (True, ACK, b"")]
        for _ in range(rng.randrange(1, 5)):
            steps.append((True, PSH | ACK, bytes(rng.randrange(256) for _ in range(rng.randrange(10, 120)))))
            steps.append((False, PSH | ACK, bytes(rng.randrange(256) for _ in range(rng.randrange(10, 400)))))
        steps += [(True, FIN | ACK, b""), (False, FIN | ACK, b""), (True, ACK, b"")]
        for fwd, flags, data in steps:
            t += rng.randrange(200, 40_000)
            if fwd:
                seg = tcp(cli, srv, sport, dport, cseq, sseq, flags, data)
                frame = ether(mac_a, mac_b, 0x0800, ipv4(cli, srv, 6, seg, ident))
                cseq = (cseq + len(data) + (1 if flags & (SYN | FIN) else 0)) & 0xFFFFFFFF
            else:
                seg = tcp(srv, cli, dport, sport, sseq, cseq, flags, data)
                frame = ether(mac_b, mac_a, 0x0800, ipv4(srv, cli, 6, seg, ident, ttl=57))
                sseq = (sseq + len(data) + (1 if flags & (SYN | FIN) else 0)) & 0xFFFFFFFF
            ident += 1
            packets.append((t, frame))

    # IPv6 UDP exchanges (queries and answers).
    for i in range(12):
        cli = bytes.fromhex("20010db8000000010000000000000000")[:14] + bytes([rng.randrange(256), 1 + i])
        srv = bytes.fromhex("20010db8ffff00000000000000000053")
        sport = rng.randrange(1024, 65536)
        dport = rng.choice([53, 123, 514])
        for _ in range(rng.randrange(1, 4)):
            t += rng.randrange(200, 40_000)
            q = bytes(rng.randrange(256) for _ in range(rng.randrange(20, 60)))
            packets.append((t, ether(mac_a, mac_b, 0x86DD, ipv6(cli, srv, 17, udp6(cli, srv, sport, dport, q)))))
            t += rng.randrange(200, 40_000)
            a = bytes(rng.randrange(256) for _ in range(rng.randrange(40, 200)))
            packets.append((t, ether(mac_b, mac_a, 0x86DD, ipv6(srv, cli, 17, udp6(srv, cli, dport, sport, a), hlim=55))))

    with open(out, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for ts, frame in packets:
            f.write(struct.pack("<IIII", ts // 1_000_000, ts % 1_000_000, len(frame), len(frame)))
            f.write(frame)


if __name__ == "__main__":
    main()
