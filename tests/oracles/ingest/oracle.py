"""Oracle for the ingest links, by Debian's python3 packages: python3-snappy's
framing stream, python3-crcmod's CRC-32C and hashlib's digests.

  oracle.py snappy-compress | snappy-decompress | crc32c      stdin to stdout
  oracle.py chain HEXBYTES ROUNDS     SHA-512, then ROUNDS x SHA-256(MD5(x))
"""
import hashlib
import sys

import crcmod.predefined
import snappy
import snappy.snappy

# Debian's python3-snappy ships a CRC-32C extension that fails under Python
# 3.11 (PY_SSIZE_T_CLEAN); its framing code runs on crcmod's CRC-32C.
_crc32c = crcmod.predefined.mkCrcFun("crc-32c")
snappy.snappy._crc32c = _crc32c


def main():
    cmd = sys.argv[1]
    data = sys.stdin.buffer.read() if cmd != "chain" else b""
    out = sys.stdout.buffer
    if cmd == "snappy-compress":
        c = snappy.StreamCompressor()
        out.write(c.add_chunk(data) if data else b"")
    elif cmd == "snappy-decompress":
        d = snappy.StreamDecompressor()
        out.write(d.decompress(data))
        d.flush()  # refuses a stream cut inside a chunk
    elif cmd == "crc32c":
        out.write(b"%08x\n" % _crc32c(data))
    elif cmd == "chain":
        x = hashlib.sha512(bytes.fromhex(sys.argv[2])).digest()
        for _ in range(int(sys.argv[3])):
            x = hashlib.sha256(hashlib.md5(x).digest()).digest()
        out.write(x.hex().encode() + b"\n")


if __name__ == "__main__":
    main()
