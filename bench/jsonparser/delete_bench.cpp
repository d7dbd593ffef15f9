// Delete on records that never close their strings or brackets, at 64 KB,
// 256 KB and 1 MB: a caller that deletes a field from untrusted records must
// not be stalled by one of them. The time per call should grow with the size,
// not with its square (Get on the same records takes a few milliseconds at
// 1 MB).
//
//   build/release/bench/jsonparser/jsonparser_delete_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "jsonparser/jsonparser.hpp"

namespace {

using namespace tarnisol::jsonparser;

// An opening bracket repeated.
std::string Brackets(std::size_t n) { return std::string(n, '['); }

// An object whose strings never end: "{" and then quote, backslash pairs.
std::string EscapedQuotes(std::size_t n) {
  std::string s = "{";
  while (s.size() < n) s += "\"\\";
  return s;
}

// A closed object under "a" holding brackets that never close.
std::string NestedBrackets(std::size_t n) {
  std::string s = "{\"a\":{";
  s += std::string(n > 9 ? n - 9 : 0, '[');
  return s + "}}";
}

void BM_DeleteUnterminated(benchmark::State& state, std::string (*make)(std::size_t), bool nested) {
  const std::string doc = make(static_cast<std::size_t>(state.range(0)));
  const Bytes data = StringToBytes(doc);
  static constexpr std::string_view kKeys[] = {"a", "test"};
  const KeyPath path = nested ? KeyPath(kKeys) : KeyPath(kKeys).subpath(1);
  // Nothing is removed: the document comes back as it was.
  if (Delete(data, path) != std::vector<std::uint8_t>(data.begin(), data.end())) std::abort();
  for (auto _ : state) {
    std::vector<std::uint8_t> out = Delete(data, path);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_DeleteUnterminated, brackets, Brackets, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_DeleteUnterminated, escaped_quotes, EscapedQuotes, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_DeleteUnterminated, nested_brackets, NestedBrackets, true)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
