// Single-key reads with Get against simdjson's On-Demand API (a parser reused
// over a pre-padded input, then find_field or at_pointer) on the committed
// fixtures, and EachKey against as many Get calls. Each benchmark reports
// bytes/s over the whole document and the allocations per read (operator new
// is counted).
//
//   build/release/bench/jsonparser/jsonparser_bench --benchmark_format=json > out.json
//   bench/jsonparser/compare.py out.json
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "jsonparser/jsonparser.hpp"

namespace {

// Finish reads it before and after a batch of reads; the difference is what the batch allocated.
std::atomic<std::uint64_t> gAllocations{0};

}  // namespace

// Replacing the global allocation functions counts every allocation; gcc
// takes free() in a replaced operator delete for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null without being out of memory, so at least one byte is requested.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace tarnisol::jsonparser;

// Reads in binary mode to keep the bytes as committed. A missing file reads as empty and aborts,
// so a wrong path can't pass for a very fast benchmark.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(TARNISOL_SOURCE_DIR "/bench/jsonparser/fixtures/") + name, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (s.empty()) std::abort();
  return s;
}

struct Read {
  const char* fixture;
  const char* key;  // top-level key, or "" for the index path
};

// Register turns each entry into a pair of benchmarks, one per library, so an added row is
// measured on both sides.
const Read kReads[] = {
    {"record_0.5k.json", "first"}, {"record_0.5k.json", "middle"}, {"record_0.5k.json", "last"},
    {"record_2.5k.json", "first"}, {"record_2.5k.json", "middle"}, {"record_2.5k.json", "last"},
    {"record_25k.json", "first"},  {"record_25k.json", "middle"},  {"record_25k.json", "last"},
    {"array_1000.json", ""},
};

// Bytes per second over the whole document, and the allocations that 1,000
// more reads make, per read.
template <class F>
void Finish(benchmark::State& state, std::size_t bytes, F&& read) {
  // The whole document is credited even when a read stops early, so a key near the front shows a
  // higher rate than one near the end.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  // The batch runs after the timing loop, so counting doesn't affect the measured time.
  const std::uint64_t before = gAllocations.load();
  for (int i = 0; i < 1000; i++) read();
  state.counters["allocs/op"] = static_cast<double>(gAllocations.load() - before) / 1000;
}

void BM_Get(benchmark::State& state, Read r) {
  const std::string doc = Fixture(r.fixture);
  const Bytes data = StringToBytes(doc);
  const std::string_view key = r.key;
  const std::string_view index[] = {"items", "[500]"};
  const KeyPath path = key.empty() ? KeyPath(index) : KeyPath(std::span<const std::string_view>(&key, 1));
  // One checked read before timing, so that a failed lookup isn't measured as a quick one.
  if (Get(data, path).err) std::abort();
  auto read = [&] {
    GetResult g = Get(data, path);
    benchmark::DoNotOptimize(g.value.data());
    benchmark::DoNotOptimize(g.type);
  };
  for (auto _ : state) read();
  Finish(state, doc.size(), read);
}

void BM_Simdjson(benchmark::State& state, Read r) {
  const std::string doc = Fixture(r.fixture);
  // A copy of the document with the padding simdjson needs past the end; made once, outside the
  // timing.
  const simdjson::padded_string json(doc);
  simdjson::ondemand::parser parser;
  const std::string key = r.key;
  auto once = [&]() -> std::string_view {
    // On-Demand reads move forward through the input, so each read starts a new document, while
    // the parser keeps its buffers.
    simdjson::ondemand::document d = parser.iterate(json);
    simdjson::ondemand::value v = key.empty() ? d.at_pointer("/items/500").value() : d.find_field(key).value();
    // Asks for the type as well, since Get delivers type and value together.
    benchmark::DoNotOptimize(v.type().value());
    // The token points into json, not into the local document, so it stays valid after the lambda
    // returns.
    return v.raw_json_token();
  };
  if (once().empty()) std::abort();
  auto read = [&] { benchmark::DoNotOptimize(once().data()); };
  for (auto _ : state) read();
  Finish(state, doc.size(), read);
}

// Paths spread over the 25 KB record: top-level keys and keys one level down.
std::vector<std::vector<std::string>> SpreadPaths(const std::string& doc, std::size_t n) {
  std::vector<std::vector<std::string>> all;
  ObjectEach(StringToBytes(doc), [&](Bytes k, Bytes v, ValueType t, std::ptrdiff_t) {
    std::string key(reinterpret_cast<const char*>(k.data()), k.size());
    // An object is replaced by its members' paths, one level down; an object inside it counts as a
    // single key.
    if (t == ValueType::Object) {
      ObjectEach(v, [&](Bytes k2, Bytes, ValueType, std::ptrdiff_t) {
        all.push_back({key, std::string(reinterpret_cast<const char*>(k2.data()), k2.size())});
        return Error();
      });
    } else {
      all.push_back({key});
    }
    return Error();
  });
  std::vector<std::vector<std::string>> out;
  // Takes the middle of n equal stretches. With 40 paths and n = 5 the picks are 4, 12, 20, 28 and
  // 36. The list must not be empty, and n larger than its size repeats paths.
  for (std::size_t i = 0; i < n; i++) out.push_back(all[(i * all.size()) / n + all.size() / (2 * n)]);
  return out;
}

void BM_EachKey(benchmark::State& state) {
  const std::string doc = Fixture("record_25k.json");
  const auto raw = SpreadPaths(doc, static_cast<std::size_t>(state.range(0)));
  std::vector<std::vector<std::string_view>> views;
  // The views point into the strings owned by raw, so raw must outlive them and stay unchanged.
  for (const auto& p : raw) views.emplace_back(p.begin(), p.end());
  const std::vector<KeyPath> paths(views.begin(), views.end());
  const Bytes data = StringToBytes(doc);
  int found = 0;
  EachKey(data, [&](int, Bytes, ValueType, const Error&) { found++; }, paths);
  // One callback per path is expected; a miss would make EachKey look faster than it is.
  if (found != static_cast<int>(paths.size())) std::abort();
  auto read = [&] {
    EachKey(data, [&](int i, Bytes v, ValueType, const Error&) { benchmark::DoNotOptimize(i + v.size()); }, paths);
  };
  for (auto _ : state) read();
  Finish(state, doc.size(), read);
}

// The counterpart of EachKey: the same n paths, one Get apiece. One read covers the n lookups, so
// bytes/s and allocs/op compare directly with BM_EachKey at the same argument.
void BM_ManyGets(benchmark::State& state) {
  const std::string doc = Fixture("record_25k.json");
  const auto raw = SpreadPaths(doc, static_cast<std::size_t>(state.range(0)));
  std::vector<std::vector<std::string_view>> views;
  for (const auto& p : raw) views.emplace_back(p.begin(), p.end());
  const Bytes data = StringToBytes(doc);
  auto read = [&] {
    for (const auto& p : views) benchmark::DoNotOptimize(Get(data, p).value.data());
  };
  for (auto _ : state) read();
  Finish(state, doc.size(), read);
}

int Register() {
  for (const Read& r : kReads) {
    // The shared suffix lets results be paired, as in Get/array_1000.json/items[500] and
    // Simdjson/array_1000.json/items[500].
    std::string name = std::string(r.fixture) + "/" + (r.key[0] ? r.key : "items[500]");
    benchmark::RegisterBenchmark(("Get/" + name).c_str(), BM_Get, r);
    benchmark::RegisterBenchmark(("Simdjson/" + name).c_str(), BM_Simdjson, r);
  }
  benchmark::RegisterBenchmark("EachKey", BM_EachKey)->Arg(5)->Arg(20);
  benchmark::RegisterBenchmark("ManyGets", BM_ManyGets)->Arg(5)->Arg(20);
  return 0;
}

// Initializing this constant runs Register before main, so the benchmarks exist when the library
// looks for them.
const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();
