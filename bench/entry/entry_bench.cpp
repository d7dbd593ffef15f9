// Encoding and decoding of entries beside a plain copy of the same encoded
// bytes: 1,000 entries of 512 data bytes with two values of short names.
//   Entry::Encode into a caller's buffer    target <= 2x the copy's time, no allocation
//   Entry::DecodeAlt                         target <= 4x, at most one allocation per entry
//   EntryBlock::Decode                       target >= 5 M entries/s on one core
// Each benchmark reports allocations per entry ("allocs/entry").
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "ingest/entry/entry.hpp"

// The counting allocator below pairs malloc with free itself; the compiler's
// check for mismatched pairs does not see that through the replacement.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<uint64_t> gAllocs{0};
}  // namespace

void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace entry = tarnisol::entry;
constexpr int kEntries = 1000;
constexpr std::size_t kData = 512;

struct Fixture {
  std::vector<entry::Entry> entries;
  std::vector<std::size_t> offsets;
  std::vector<uint8_t> encoded;  // the entries one after another
  std::vector<uint8_t> block;    // an encoded EntryBlock of them

  Fixture() {
    for (int i = 0; i < kEntries; i++) {
      entry::Entry e;
      e.TS = entry::UnixTime(1700000000 + i, i);
      e.SRC = tarnisol::platform::net::ParseIP("10.0.0.1").To4();
      e.Tag = 3;
      std::vector<uint8_t> d(kData);
      for (std::size_t k = 0; k < kData; k++) d[k] = static_cast<uint8_t>(k * 31 + i);
      e.Data = entry::Bytes(std::move(d));
      e.EVB.Add({"host", entry::StringEnumData("web-1")});
      e.EVB.Add({"seq", entry::Int64EnumData(i)});
      entries.push_back(std::move(e));
    }
    std::size_t total = 0;
    for (const auto& e : entries) {
      offsets.push_back(total);
      total += e.Size();
    }
    encoded.resize(total);
    for (int i = 0; i < kEntries; i++) entries[i].Encode(std::span(encoded).subspan(offsets[i]));
    std::vector<std::shared_ptr<entry::Entry>> refs;
    for (auto& e : entries) refs.push_back(std::make_shared<entry::Entry>(e));
    block = *entry::NewEntryBlock(refs, 0).Encode();
  }
};

const Fixture& F() {
  static const Fixture f;
  return f;
}

void Report(benchmark::State& state, uint64_t allocs) {
  state.SetItemsProcessed(state.iterations() * kEntries);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(F().encoded.size()));
  state.counters["allocs/entry"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations() * kEntries);
}

// One pass of plain copies, one per entry as an encoder places them.
void CopyPass(const Fixture& f, std::vector<uint8_t>& out) {
  for (int i = 0; i < kEntries; i++) {
    std::size_t n = (i + 1 < kEntries ? f.offsets[i + 1] : f.encoded.size()) - f.offsets[i];
    std::memcpy(out.data() + f.offsets[i], f.encoded.data() + f.offsets[i], n);
  }
  benchmark::DoNotOptimize(out.data());
  benchmark::ClobberMemory();
}

using Clock = std::chrono::steady_clock;

// Times `op` and, in the same iteration, a copy pass over the same bytes;
// reports the op's time and its ratio to the copy's ("x_memcpy"), so that a
// busy machine moves both alike.
template <class Setup, class Op>
void BesideCopy(benchmark::State& state, Setup setup, Op op) {
  const auto& f = F();
  std::vector<uint8_t> out(f.encoded.size());
  double copy = 0, mine = 0;
  uint64_t allocs = 0;
  for (auto _ : state) {
    setup();
    auto t0 = Clock::now();
    CopyPass(f, out);
    auto t1 = Clock::now();
    uint64_t a0 = gAllocs.load();
    op(out);
    allocs += gAllocs.load() - a0;
    auto t2 = Clock::now();
    copy += std::chrono::duration<double>(t1 - t0).count();
    double d = std::chrono::duration<double>(t2 - t1).count();
    mine += d;
    state.SetIterationTime(d);
  }
  Report(state, allocs);
  state.counters["x_memcpy"] = mine / copy;
}

void BM_Memcpy(benchmark::State& state) {
  const auto& f = F();
  std::vector<uint8_t> out(f.encoded.size());
  for (auto _ : state) CopyPass(f, out);
  Report(state, 0);
}
BENCHMARK(BM_Memcpy);

void BM_Encode(benchmark::State& state) {
  const auto& f = F();
  BesideCopy(state, [] {}, [&](std::vector<uint8_t>& out) {
    for (int i = 0; i < kEntries; i++) {
      auto r = f.entries[i].Encode(std::span(out).subspan(f.offsets[i]));
      benchmark::DoNotOptimize(r.n);
    }
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_Encode)->UseManualTime();

void BM_DecodeAlt(benchmark::State& state) {
  const auto& f = F();
  auto buf = entry::Bytes::Borrow(f.encoded);
  std::vector<entry::Entry> out(kEntries);
  BesideCopy(
      state, [&] { for (auto& e : out) e = entry::Entry(); },  // fresh records, as a reader makes them
      [&](std::vector<uint8_t>&) {
        for (int i = 0; i < kEntries; i++) {
          auto r = out[i].DecodeAlt(buf.Sub(f.offsets[i], buf.size() - f.offsets[i]));
          benchmark::DoNotOptimize(r.n);
        }
      });
}
BENCHMARK(BM_DecodeAlt)->UseManualTime();

void BM_EntryBlockDecode(benchmark::State& state) {
  const auto& f = F();
  auto buf = entry::Bytes::Borrow(f.block);
  uint64_t before = gAllocs.load();
  for (auto _ : state) {
    entry::EntryBlock b;
    auto err = b.Decode(buf);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(b.Count());
  }
  Report(state, gAllocs.load() - before);
}
BENCHMARK(BM_EntryBlockDecode);

}  // namespace

BENCHMARK_MAIN();
