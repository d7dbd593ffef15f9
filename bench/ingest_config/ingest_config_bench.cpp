// An ingester's start-up on a 310-line configuration ([global] with its
// options, then 100 custom time formats of three lines each), beside two
// anchors measured in the same run:
//   BM_Startup: LoadConfigBytes, Verify and LoadFormats into a fresh
//     extractor (the teardown of the previous iteration's objects is not
//     timed); go_ns is the Go anchor compiling the same 100 patterns and
//     round-tripping the current time through the 100 layouts.
//   BM_LoadConfigBytes: binding alone; py_ns is python3's
//     configparser.read_string of the same text.
//   BM_Verify, BM_LoadFormats, BM_NewExtractor: the other steps alone.
// Targets: BM_Startup under 10 ms and at most 2 x go_ns; BM_LoadConfigBytes
// at most py_ns / 5.
// Run: build/release/bench/ingest_config/ingest_config_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ingest/config/config.hpp"
#include "platform/text/fmt.hpp"

namespace {

using namespace tarnisol;

struct cfgType {
  config::IngestConfig Global;
  config::CustomTimeFormat TimeFormat;
};
BOOST_DESCRIBE_STRUCT(cfgType, (), (Global, TimeFormat))

struct Format {
  std::string layout, pattern;
};

// The pattern that finds what a layout writes.
std::string PatternOf(std::string_view layout) {
  static const std::vector<std::pair<std::string_view, std::string_view>> kTokens = {
      {"20060102", "\\d{8}"}, {"Z07:00", "(?:Z|[+-]\\d{2}:\\d{2})"}, {"-0700", "[+-]\\d{4}"},
      {"2006", "\\d{4}"},     {".000", "\\.\\d{3}"},                 {"Jan", "[A-Z][a-z]{2}"},
      {"_2", "[ \\d]\\d"},    {"01", "\\d{2}"},                      {"02", "\\d{2}"},
      {"15", "\\d{2}"},       {"04", "\\d{2}"},                      {"05", "\\d{2}"},
      {"PM", "[AP]M"},        {"3", "\\d{1,2}"},
  };
  std::string out;
  while (!layout.empty()) {
    bool matched = false;
    for (const auto& [tok, re] : kTokens) {
      if (layout.starts_with(tok)) {
        out += re;
        layout.remove_prefix(tok.size());
        matched = true;
        break;
      }
    }
    if (matched) continue;
    const char c = layout.front();
    if (std::string_view(".+*?()[]{}|^$\\/").find(c) != std::string_view::npos) out += '\\';
    out += c;
    layout.remove_prefix(1);
  }
  return out;
}

// 10 date forms times 10 clock forms.
std::vector<Format> Formats() {
  const char* dates[] = {"2006-01-02", "2006/01/02", "02.01.2006", "01-02-2006",  "2006.01.02",
                         "Jan 02 2006", "02 Jan 2006", "20060102",  "2006-Jan-02", "_2/Jan/2006"};
  const char* clocks[] = {" 15:04:05",        " 15:04:05.000", " 15h04m05", " 15.04.05",       " 3:04:05 PM",
                          " 15:04",           " 15:04:05 -0700", "T15:04:05Z07:00", " at 15:04:05", " 15-04-05"};
  std::vector<Format> out;
  for (const char* d : dates) {
    for (const char* c : clocks) {
      std::string layout = std::string(d) + c;
      out.push_back({layout, PatternOf(layout)});
    }
  }
  return out;
}

// The value as a quoted configuration text.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string ConfigText(const std::vector<Format>& formats) {
  std::string text =
      "[global]\n"
      "Ingest-Secret = \"s3cret\"\n"
      "Connection-Timeout = 10s\n"
      "Cleartext-Backend-Target = 10.0.0.1\n"
      "Cleartext-Backend-Target = 10.0.0.2:4023\n"
      "Encrypted-Backend-Target = idx.example.internal\n"
      "Log-Level = INFO\n"
      "Rate-Limit = 10mbit\n"
      "Ingester-UUID = f47ac10b-58cc-4372-a567-0e02b2c3d479\n"
      "Timestamp-Max-Past-Delta = 48h\n";
  int i = 0;
  for (const auto& f : formats) {
    text += "[TimeFormat \"custom-" + std::to_string(i++) + "\"]\n";
    text += "Format = " + Quoted(f.layout) + "\n";
    text += "Regex = " + Quoted(f.pattern) + "\n";
  }
  return text;
}

std::string Hex(std::string_view s) { return platform::Sprintf("%x", s); }

// Runs the command with `in` as its standard input; the "NAME NS" lines it
// prints.
std::map<std::string, double> RunAnchor(const std::string& cmd, const std::string& in) {
  char path[] = "/tmp/ingest-config-bench-XXXXXX";
  std::map<std::string, double> out;
  const int fd = mkstemp(path);
  if (fd < 0) return out;
  FILE* f = fdopen(fd, "w");
  std::fwrite(in.data(), 1, in.size(), f);
  std::fclose(f);
  FILE* p = popen((cmd + " < " + path).c_str(), "r");
  char name[128];
  double ns;
  while (p != nullptr && std::fscanf(p, "%127s %lf", name, &ns) == 2) out[name] = ns;
  if (p != nullptr) pclose(p);
  std::remove(path);
  return out;
}

constexpr const char* kPythonAnchor =
    "import configparser,sys,timeit\n"
    "text=sys.stdin.read()\n"
    "def run(): configparser.ConfigParser(strict=False).read_string(text)\n"
    "run()\n"
    "n=1\n"
    "while True:\n"
    "  t=timeit.timeit(run,number=n)\n"
    "  if t>0.3: break\n"
    "  n*=2\n"
    "print('configparser', t/n*1e9)\n";

void Loaded(benchmark::State& state, const std::string& text, cfgType& c) {
  c = cfgType{};
  if (auto err = config::LoadConfigBytes(&c, text)) state.SkipWithError(err.Message().c_str());
}

// Start-up alone: what the previous iteration built (the record, the
// extractor and its 100 compiled patterns) is torn down with the clock
// stopped, since an ingester starts once and does not pay for that.
void Startup(benchmark::State& state, std::string text, double goNs) {
  std::optional<cfgType> c;
  std::optional<timegrinder::TimeGrinder> g;
  for (auto _ : state) {
    state.PauseTiming();
    c.reset();
    g.reset();
    state.ResumeTiming();
    c.emplace();
    if (auto err = config::LoadConfigBytes(&*c, text)) state.SkipWithError(err.Message().c_str());
    if (auto err = c->Global.Verify()) state.SkipWithError(err.Message().c_str());
    auto [fresh, gerr] = timegrinder::New(timegrinder::Config{});
    g.emplace(std::move(fresh));
    if (auto err = c->TimeFormat.LoadFormats(*g)) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(*g);
  }
  state.counters["go_ns"] = goNs;
}

void LoadOnly(benchmark::State& state, std::string text, double pyNs) {
  for (auto _ : state) {
    cfgType c;
    if (auto err = config::LoadConfigBytes(&c, text)) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(c);
  }
  state.counters["py_ns"] = pyNs;
}

void VerifyOnly(benchmark::State& state, std::string text) {
  cfgType loaded;
  Loaded(state, text, loaded);
  for (auto _ : state) {
    state.PauseTiming();
    config::IngestConfig g = loaded.Global;
    state.ResumeTiming();
    if (auto err = g.Verify()) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(g);
  }
}

void LoadFormatsOnly(benchmark::State& state, std::string text) {
  cfgType loaded;
  Loaded(state, text, loaded);
  std::optional<timegrinder::TimeGrinder> g;
  for (auto _ : state) {
    state.PauseTiming();
    g.reset();
    auto [fresh, gerr] = timegrinder::New(timegrinder::Config{});
    g.emplace(std::move(fresh));
    state.ResumeTiming();
    if (auto err = loaded.TimeFormat.LoadFormats(*g)) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(*g);
  }
}

void NewExtractor(benchmark::State& state) {
  for (auto _ : state) {
    auto [g, gerr] = timegrinder::New(timegrinder::Config{});
    benchmark::DoNotOptimize(g);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto formats = Formats();
  const std::string text = ConfigText(formats);
  std::string goIn;
  for (const auto& f : formats) goIn += Hex(f.pattern) + "\t" + Hex(f.layout) + "\n";
  const auto go = RunAnchor(TARNISOL_ANCHOR, goIn);
  const auto py = RunAnchor(std::string("/usr/bin/python3 -c \"") + kPythonAnchor + "\"", text);
  const double goNs = go.contains("startup") ? go.at("startup") : 0.0;
  const double pyNs = py.contains("configparser") ? py.at("configparser") : 0.0;
  benchmark::RegisterBenchmark("BM_Startup", Startup, text, goNs)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_LoadConfigBytes", LoadOnly, text, pyNs)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_Verify", VerifyOnly, text)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_LoadFormats", LoadFormatsOnly, text)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_NewExtractor", NewExtractor)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
