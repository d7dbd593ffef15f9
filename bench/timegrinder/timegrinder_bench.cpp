// Timestamp extraction on 182-byte lines, beside the Go anchor on the same
// lines in the same run:
//   BM_Sticky/<form>: Extract when the line's processor is current (one
//     processor call per line); counters: go_ns (the anchor's find and read),
//     allocs (heap allocations per line, 0 is the target);
//   BM_FullMiss: a line without timestamp asked of all 31 built-ins;
//     go_ns is the anchor's search of the same 31 patterns.
// Targets: sticky at most 250 ns and never slower than go_ns; the full miss
// at most a quarter of go_ns.
// Run: build/release/bench/timegrinder/timegrinder_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "timegrinder/timegrinder.hpp"

namespace {

std::atomic<long> gAllocs{0};

}  // namespace

// Counting replacements of the global allocation functions, on malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tarnisol;
using namespace tarnisol::timegrinder;

constexpr std::size_t kLineSize = 182;
constexpr char kFiller[] =
    " host-17 app[2231]: request served path=/api/v1/items?id=42&page=7 method=GET status=ok user=alice "
    "agent=\"curl/8.1\" upstream=backend-three rt=fast bytes=small note=nothing to see here at all ok";
constexpr char kMissLine[] =
    "GET /api/v1/items?id=12345&page=7 HTTP/1.1 200 5123 \"-\" \"Mozilla/5.0 (X11; Linux x86_64)\" "
    "upstream=10.0.0.12:8080 rt=0.012 uct=0.001 uht=0.011 urt=0.011 cache=MISS host=example.internal";

std::string Pad(std::string s) {
  s += kFiller;
  s.resize(kLineSize, '.');
  return s;
}

// One line per built-in form: its timestamp first, then text.
std::map<std::string, std::string> Lines() {
  const Time t = Time::Date(2024, platform::Month::May, 11, 10, 11, 12, 345678901, platform::UTC());
  std::map<std::string, std::string> lines;
  for (const auto& spec : Builtins()) {
    std::string ts;
    if (!spec.format.empty()) {
      ts = t.Format(spec.format);
    } else {
      auto p = NewBuiltin(spec);
      ts = p->ToString(t);
      if (spec.name == "UnixMilli") ts = "1715422272.345678";
    }
    lines[std::string(spec.name)] = Pad(ts);
  }
  return lines;
}

std::string Escape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

// The anchor's nanoseconds per operation, by name.
std::map<std::string, double> RunAnchor(const std::map<std::string, std::string>& lines) {
  std::string in;
  for (const auto& spec : Builtins()) {
    in += "sticky\t" + std::string(spec.name) + "\t" + Escape(spec.pattern) + "\t" + Escape(spec.format) + "\t" +
          Escape(lines.at(std::string(spec.name))) + "\n";
  }
  in += "miss\tFullMiss\t" + Escape(kMissLine);
  for (const auto& spec : Builtins()) in += "\t" + Escape(spec.pattern);
  in += "\n";
  char path[] = "/tmp/timegrinder-bench-XXXXXX";
  int fd = mkstemp(path);
  std::map<std::string, double> out;
  if (fd < 0) return out;
  FILE* f = fdopen(fd, "w");
  std::fwrite(in.data(), 1, in.size(), f);
  std::fclose(f);
  FILE* p = popen((std::string(TARNISOL_ANCHOR) + " < " + path).c_str(), "r");
  char name[128];
  double ns;
  while (p != nullptr && std::fscanf(p, "%127s %lf", name, &ns) == 2) out[name] = ns;
  if (p != nullptr) pclose(p);
  std::remove(path);
  return out;
}

// Extract of one line, again and again, with the allocations it makes.
void Loop(benchmark::State& state, TimeGrinder& g, const std::string& line, double goNs) {
  long before = gAllocs.load();
  for (auto _ : state) {
    GrindResult r = g.Extract(line);
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(gAllocs.load() - before), benchmark::Counter::kAvgIterations);
  state.counters["go_ns"] = goNs;
}

void Sticky(benchmark::State& state, std::string line, double goNs) {
  auto [g, err] = New(Config{});
  if (!g.Extract(line).ok) {
    state.SkipWithError("the line has no timestamp");
    return;
  }
  state.SetLabel("read by " + g.DebugExtract(line).name);
  Loop(state, g, line, goNs);
}

void FullMiss(benchmark::State& state, double goNs) {
  auto [g, err] = New(Config{});
  Loop(state, g, kMissLine, goNs);
}

}  // namespace

int main(int argc, char** argv) {
  const auto lines = Lines();
  const auto anchor = RunAnchor(lines);
  for (const auto& spec : Builtins()) {
    const std::string name(spec.name);
    auto it = anchor.find(name);
    benchmark::RegisterBenchmark(("BM_Sticky/" + name).c_str(), Sticky, lines.at(name),
                                 it == anchor.end() ? 0.0 : it->second);
  }
  auto miss = anchor.find("FullMiss");
  benchmark::RegisterBenchmark("BM_FullMiss", FullMiss, miss == anchor.end() ? 0.0 : miss->second);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
