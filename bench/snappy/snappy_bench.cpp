// Snappy framing over a 64 MiB corpus (a third log lines, a third JSON, a
// third random bytes), beside libsnappy's raw block calls on the same 64 KiB
// blocks:
//   BM_FramedCompress / BM_FramedDecompress   our stream writer and reader
//   BM_RawCompress / BM_RawUncompress         snappy::RawCompress and
//                                             RawUncompress per block, no CRC
// Run bench/snappy/run.sh for these beside python3-snappy's stream
// compressor and decompressor on the same corpus.
// `snappy_bench --corpus-out=FILE` writes the corpus and exits.
#include <benchmark/benchmark.h>
#include <snappy.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/codec/snappy.hpp"

namespace {

namespace io = tarnisol::platform::io;
namespace framing = tarnisol::platform::snappy;

// Built on the first call and kept for the life of the process, so each benchmark calls it before
// its timed loop and the generation is not measured. The fixed seed makes repeated runs of one
// binary work on the same bytes.
const std::string& Corpus() {
  static const std::string c = [] {
    // Integer division gives 22369621 bytes a third, so the corpus is 67108863 bytes, one short of
    // 64 MiB: 1023 full blocks of 65536 and a last one of 65535.
    constexpr std::size_t kThird = (64u << 20) / 3;
    std::mt19937_64 rng(11);
    std::string logs, json, random;
    const char* users[] = {"alice", "bob", "carol", "dave"};
    const char* paths[] = {"/index.html", "/api/v1/items", "/static/app.js", "/login"};
    char line[256];
    while (logs.size() < kThird) {
      std::snprintf(line, sizeof line, "<13>Nov 14 22:%02d:%02d web%d nginx[%u]: %s GET %s %d %u\n",
                    int(rng() % 60), int(rng() % 60), int(rng() % 9), unsigned(rng() % 65536),
                    users[rng() % 4], paths[rng() % 4], rng() % 5 ? 200 : 404, unsigned(rng() % 100000));
      logs += line;
    }
    while (json.size() < kThird) {
      std::snprintf(line, sizeof line,
                    "{\"ts\":\"2023-11-14T22:13:%02d.%03dZ\",\"user\":\"%s\",\"bytes\":%u,\"ok\":%s}\n",
                    int(rng() % 60), int(rng() % 1000), users[rng() % 4], unsigned(rng() % 1000000),
                    rng() % 2 ? "true" : "false");
      json += line;
    }
    random.resize(kThird);
    for (auto& ch : random) ch = static_cast<char>(rng());
    // Both text loops overshoot by up to one line; the cut makes the thirds exactly equal and may
    // end a text third in mid-line.
    return logs.substr(0, kThird) + json.substr(0, kThird) + random;
  }();
  return c;
}

std::string Framed() {
  io::VectorWriter out;
  framing::Writer w(&out);
  w.Write(io::AsBytes(Corpus()));
  w.Close();
  return std::string(out.view());
}

// Takes the chunks and keeps only their count, as the raw calls keep theirs.
struct Sink final : io::Writer {
  std::size_t n = 0;
  io::IOResult Write(std::span<const uint8_t> p) override {
    n += p.size();
    // Reports the whole chunk as taken and no error, so the stream writer carries on without any
    // I/O cost in the figure.
    return {p.size(), {}};
  }
};

void BM_FramedCompress(benchmark::State& state) {
  const std::string& in = Corpus();
  Sink out;
  for (auto _ : state) {
    // A stream ends with Close, so every pass needs a new writer; its set-up and closing are part
    // of the measured time.
    framing::Writer w(&out);
    w.Write(io::AsBytes(in));
    w.Close();
    benchmark::DoNotOptimize(out.n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_FramedDecompress(benchmark::State& state) {
  // Compressed once, outside the timed loop; each pass then reads the same stream from its start
  // through a new source and reader.
  const std::string z = Framed();
  std::vector<uint8_t> buf(65536);
  for (auto _ : state) {
    io::SpanReader src(z);
    framing::Reader r(&src);
    std::size_t total = 0;
    for (;;) {
      auto [n, err] = r.Read(buf);
      // Added before the error is tested, so bytes that arrive together with the end of the stream
      // still count.
      total += n;
      if (err) break;
    }
    benchmark::DoNotOptimize(total);
  }
  // The rate is over the uncompressed size, not that of z, which keeps it comparable with the
  // other three benchmarks.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Corpus().size()));
}

void BM_RawCompress(benchmark::State& state) {
  const std::string& in = Corpus();
  // RawCompress does not check the room it is given, so the buffer has the worst-case size for a
  // full block; each block overwrites the one before.
  std::vector<char> out(::snappy::MaxCompressedLength(65536));
  for (auto _ : state) {
    for (std::size_t off = 0; off < in.size(); off += 65536) {
      std::size_t n = 0;
      ::snappy::RawCompress(in.data() + off, std::min<std::size_t>(65536, in.size() - off), out.data(), &n);
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_RawUncompress(benchmark::State& state) {
  const std::string& in = Corpus();
  // Each block is compressed on its own ahead of the timing, so the loop below measures
  // decompression alone.
  std::vector<std::string> blocks;
  for (std::size_t off = 0; off < in.size(); off += 65536) {
    std::string z;
    ::snappy::Compress(in.data() + off, std::min<std::size_t>(65536, in.size() - off), &z);
    blocks.push_back(std::move(z));
  }
  // Enough for any block, as none held more than 65536 bytes before compression.
  std::vector<char> out(65536);
  for (auto _ : state) {
    for (const auto& b : blocks) {
      ::snappy::RawUncompress(b.data(), b.size(), out.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

BENCHMARK(BM_FramedCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FramedDecompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawUncompress)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    // 13 is the length of the prefix, so argv[i] + 13 is the file name. This is handled before the
    // library parses the arguments, and no benchmark runs.
    if (std::strncmp(argv[i], "--corpus-out=", 13) == 0) {
      // The temporary stream is flushed and closed at the end of this statement, before main
      // returns.
      std::ofstream(argv[i] + 13, std::ios::binary) << Corpus();
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
