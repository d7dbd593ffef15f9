#!/usr/bin/python3
"""Records what a real flow exporter (softflowd) sends for a generated capture.

  record_exports.py OUTDIR [SEED]

make_flows_pcap.py writes the capture; softflowd reads it and exports its
flows to sockets of this script on 127.0.0.1:
  OUTDIR/softflowd_ipfix.pcap      IPFIX over UDP (-v 10 -b -6 -A milli)
  OUTDIR/softflowd_nfv9.pcap       NetFlow v9 over UDP (-v 9 -6 -A milli)
  OUTDIR/softflowd_ipfix_tcp.bin   the IPFIX byte stream over TCP (-P tcp)
  OUTDIR/softflowd_ipfix_UNIT.pcap IPFIX over UDP with -A sec, micro and nano
The two .pcap files wrap each received datagram, unchanged, in Ethernet, IPv4
and UDP headers toward port 2055 (DATAGRAM_PORT), so that packet decoders
read them as they came. Every step is bounded in time.
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DATAGRAM_PORT = 2055
QUIET_AFTER = 1.5  # seconds without a datagram that end a recording
DEADLINE = 20.0  # seconds for one exporter run
READ_TIME = 1.0  # seconds the exporter gets to read the capture


def softflowd(capture, port, version, tmp, extra):
    ctl = os.path.join(tmp, "ctl")
    pid = os.path.join(tmp, "pid")
    args = ["softflowd", "-r", capture, "-n", "127.0.0.1:%d" % port, "-v", str(version), "-d", "-6",
            "-c", ctl, "-p", pid] + extra
    if "-A" not in extra:
        args += ["-A", "milli"]
    return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL), ctl


def drive(proc, ctl):
    # Give the exporter time to read the capture, then expire every flow and
    # shut it down: it does not exit by itself.
    time.sleep(READ_TIME)
    for cmd in ("expire-all", "shutdown"):
        for _ in range(50):
            if proc.poll() is not None:
                break
            r = subprocess.run(["softflowctl", "-c", ctl, cmd], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=5)
            if r.returncode == 0:
                break
            time.sleep(0.1)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def record_udp(capture, version, extra, tmp):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    proc, ctl = softflowd(capture, port, version, tmp, extra)
    driver = threading.Thread(target=drive, args=(proc, ctl))
    driver.start()
    got = []
    end = time.monotonic() + DEADLINE
    sock.settimeout(QUIET_AFTER)
    while time.monotonic() < end:
        try:
            data, _ = sock.recvfrom(70000)
            got.append(data)
        except socket.timeout:
            if not driver.is_alive():
                break
    driver.join()
    sock.close()
    return got


def record_tcp(capture, version, extra, tmp):
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    lsock.settimeout(DEADLINE)
    port = lsock.getsockname()[1]
    proc, ctl = softflowd(capture, port, version, tmp, extra + ["-P", "tcp"])
    driver = threading.Thread(target=drive, args=(proc, ctl))
    driver.start()
    out = b""
    conn, _ = lsock.accept()
    conn.settimeout(QUIET_AFTER)
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        try:
            data = conn.recv(65536)
        except socket.timeout:
            if not driver.is_alive():
                break
            continue
        if not data:
            break
        out += data
    driver.join()
    conn.close()
    lsock.close()
    return out


def checksum(data):
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def write_pcap(path, datagrams):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        ts = 1_700_000_100
        for i, d in enumerate(datagrams):
            udp = struct.pack("!HHHH", 40000, DATAGRAM_PORT, 8 + len(d), 0) + d
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), i + 1, 0x4000, 64, 17, 0,
                             bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
            ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
            frame = bytes(6) + bytes(6) + b"\x08\x00" + ip + udp
            f.write(struct.pack("<IIII", ts, i, len(frame), len(frame)))
            f.write(frame)


def main():
    outdir = sys.argv[1]
    seed = sys.argv[2] if len(sys.argv) > 2 else "7011"
    os.makedirs(outdir, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        capture = os.path.join(tmp, "flows.pcap")
        subprocess.run([sys.executable, os.path.join(HERE, "make_flows_pcap.py"), capture, seed], check=True)
        ipfix = record_udp(capture, 10, ["-b"], tmp)
        nfv9 = record_udp(capture, 9, [], tmp)
        stream = record_tcp(capture, 10, ["-b"], tmp)
        units = {u: record_udp(capture, 10, ["-b", "-A", u], tmp) for u in ("sec", "micro", "nano")}
    if not ipfix or not nfv9 or not stream or not all(units.values()):
        sys.exit("record_exports: the exporter sent nothing (ipfix %d, nfv9 %d, tcp %d bytes)" %
                 (len(ipfix), len(nfv9), len(stream)))
    write_pcap(os.path.join(outdir, "softflowd_ipfix.pcap"), ipfix)
    write_pcap(os.path.join(outdir, "softflowd_nfv9.pcap"), nfv9)
    with open(os.path.join(outdir, "softflowd_ipfix_tcp.bin"), "wb") as f:
        f.write(stream)
    for unit, datagrams in units.items():
        write_pcap(os.path.join(outdir, "softflowd_ipfix_%s.pcap" % unit), datagrams)


if __name__ == "__main__":
    main()
