#!/usr/bin/env bash
# Framed Snappy compression and decompression of one 64 MiB corpus: ours and
# raw libsnappy blocks (Google Benchmark), then python3-snappy's stream
# compressor and decompressor on the same bytes. Throughputs in MB/s.
#   bench/snappy/run.sh [build dir, default build/release]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/release}
bin=$build/bench/snappy/snappy_bench
corpus=$(mktemp /dev/shm/snappy_corpus.XXXXXX)
trap 'rm -f "$corpus"' EXIT
"$bin" --corpus-out="$corpus"
"$bin" --benchmark_min_time=1
/usr/bin/python3 - "$corpus" <<'PY'
import sys, time
import crcmod.predefined
import snappy, snappy.snappy
# Debian's python3-snappy CRC extension fails on Python 3.11; crcmod's C one
# stands in.
snappy.snappy._crc32c = crcmod.predefined.mkCrcFun("crc-32c")
data = open(sys.argv[1], "rb").read()
def best(f, n=3):
    t = min(timeit(f) for _ in range(n))
    return len(data) / t / 1e6
def timeit(f):
    s = time.perf_counter(); f(); return time.perf_counter() - s
z = snappy.StreamCompressor().add_chunk(data)
print("python3-snappy StreamCompressor     %8.1f MB/s" % best(lambda: snappy.StreamCompressor().add_chunk(data)))
print("python3-snappy StreamDecompressor   %8.1f MB/s" % best(lambda: snappy.StreamDecompressor().decompress(z)))
PY
