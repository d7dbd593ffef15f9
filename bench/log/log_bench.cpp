// The structured logger's cost per line and the rotating writer's roll-over:
//   BM_InfoToFile       Info with three pairs to one file writer in /dev/shm
//   BM_SpdlogToFile     spdlog's basic_file_sink_mt, flushed on every line
//                       (one write per line, as ours), a line of the same
//                       length (built when spdlog is installed)
//   BM_BuildLine        the RFC 5424 line alone
//   BM_RotateCompress   a roll-over with compression of a 4 MiB live file;
//                       counter gzip9_ratio = its time / `gzip -9 -c` of the
//                       same file, measured in the same run
//   BM_SlowestLineNearlyFullDisk
//                       eight threads writing through a rotator whose
//                       roll-overs fail for want of space (see below)
// Run: build/release/bench/log/log_bench
//      (one: --benchmark_filter=BM_SlowestLineNearlyFullDisk)
#include <benchmark/benchmark.h>
#if TARNISOL_BENCH_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "ingest/log/log.hpp"
#include "ingest/log/rotate/rotate.hpp"
#include "tests/support/small_disk.hpp"

namespace {

using namespace tarnisol;

// Files in /dev/shm are emptied now and then so they stay small.
constexpr int64_t kTruncateEvery = 1 << 16;

std::string shmDir() {
  char tmpl[] = "/dev/shm/log_bench_XXXXXX";
  return ::mkdtemp(tmpl);
}

void BM_InfoToFile(benchmark::State& state) {
  const std::string dir = shmDir();
  const std::string path = dir + "/ingest.log";
  auto lg = *log::NewFile(path);
  (void)lg->SetHostname("bench-host");
  (void)lg->SetAppname("log_bench");
  int64_t n = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lg->Info(
        "connected", {log::KV("indexer", "10.0.0.1:4023"), log::KV("tries", n), log::KV("state", "hot")}));
    if (++n % kTruncateEvery == 0) {
      bytes = std::filesystem::file_size(path) / kTruncateEvery;
      (void)::truncate(path.c_str(), 0);
    }
  }
  state.counters["line_bytes"] = static_cast<double>(bytes);
  (void)lg->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_InfoToFile);

#if TARNISOL_BENCH_SPDLOG
void BM_SpdlogToFile(benchmark::State& state) {
  const std::string dir = shmDir();
  const std::string path = dir + "/spd.log";
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
  auto lg = std::make_shared<spdlog::logger>("bench", sink);
  // The same fields and length as our line.
  lg->set_pattern("<14>1 %Y-%m-%dT%H:%M:%S.%f%z bench-host log_bench - log/log_bench.cpp:48 %v");
  lg->flush_on(spdlog::level::trace);
  int64_t n = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    lg->info("[tn@1 indexer=\"{}\" tries=\"{}\" state=\"{}\"] connected", "10.0.0.1:4023", n, "hot");
    if (++n % kTruncateEvery == 0) {
      bytes = std::filesystem::file_size(path) / kTruncateEvery;
      (void)::truncate(path.c_str(), 0);
    }
  }
  state.counters["line_bytes"] = static_cast<double>(bytes);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SpdlogToFile);
#endif

void BM_BuildLine(benchmark::State& state) {
  const auto ts = platform::Time::Now();
  std::string out;
  const std::vector<log::StructuredParam> pairs{log::KV("indexer", "10.0.0.1:4023"), log::KV("tries", 12345),
                                                log::KV("state", "hot")};
  for (auto _ : state) {
    out.clear();
    log::genRfcOutput(out, ts, log::INFO, {"bench-host", "log_bench"}, "log/log_bench.cpp:48", "connected", pairs);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BuildLine);

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A log line with varying fields.
std::string logLine(int64_t i) {
  return "<14>1 2026-12-14T13:05:09." + std::to_string(100000 + i % 900000) +
         "Z bench-host ingest - ingest/muxer.src:" + std::to_string(1000 + i % 977) + " [tn@1 seq=\"" +
         std::to_string(i) + "\" indexer=\"10.0.0." + std::to_string(i % 251) + "\"] entry written\n";
}

// Log lines up to `size` bytes, less at most one line.
std::string logText(std::size_t size) {
  std::string text;
  for (int64_t i = 0;; i++) {
    std::string line = logLine(i);
    if (text.size() + line.size() > size) return text;
    text += line;
  }
}

void BM_RotateCompress(benchmark::State& state) {
  const std::string dir = shmDir();
  const std::string live = dir + "/app.log";
  // 4 MiB of log lines.
  const std::string text = logText((4u << 20) - 200);
  double ratio = 0;
  for (auto _ : state) {
    std::ofstream(live, std::ios::binary | std::ios::trunc) << text;
    const auto g0 = std::chrono::steady_clock::now();
    if (std::system(("gzip -9 -c " + live + " > " + dir + "/ref.gz").c_str()) != 0) state.SkipWithError("gzip");
    const double gz = seconds(std::chrono::steady_clock::now() - g0);
    auto r = *rotate::OpenEx(live, 0640, 4 << 20, 1, true);
    const auto t0 = std::chrono::steady_clock::now();
    // The line that reaches the limit rolls the file.
    const std::string last(static_cast<std::size_t>((4 << 20) - static_cast<int64_t>(text.size()) - 1), 'x');
    auto w = r->Write(platform::io::AsBytes(last + "\n"));
    const double rot = seconds(std::chrono::steady_clock::now() - t0);
    if (w.err) state.SkipWithError(w.err.Message().c_str());
    state.SetIterationTime(rot);
    ratio = rot / gz;
    (void)r->Close();
  }
  state.counters["gzip9_ratio"] = ratio;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RotateCompress)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The slowest line on a nearly full disk. The local logging settings (4 MiB,
// three compressed history files) over a live file just below its limit, on
// a tmpfs with kFreeOnDisk bytes left: no compressed copy fits, so every
// roll-over fails. kWriters threads write kLinesEach lines.
//   slowest_line_ms    the longest single Write
//   failed_rollovers   writes whose roll-over failed
//   history_intact     1 when app.1.log.gz to app.3.log.gz are still there
// Needs a tmpfs of its own (root): skipped otherwise.
constexpr std::size_t kFreeOnDisk = 16 << 10;
constexpr int kWriters = 8;
constexpr int kLinesEach = 100;

void BM_SlowestLineNearlyFullDisk(benchmark::State& state) {
  constexpr int64_t kLimit = 4 << 20;
  testing::SmallDisk disk(kLimit + (1 << 20));
  if (!disk.ok()) return state.SkipWithError(disk.why().c_str());
  const std::string live = disk / "app.log";
  for (int i = 1; i <= 3; i++) {
    const std::string h = disk / ("app." + std::to_string(i) + ".log");
    std::ofstream(h) << "history " << i << "\n";
    if (std::system(("gzip -9 " + h).c_str()) != 0) return state.SkipWithError("gzip");
  }
  std::ofstream(live, std::ios::binary) << logText(kLimit - 2048);
  if (!disk.FillUntil(kFreeOnDisk)) return state.SkipWithError("cannot fill the disk");
  auto opened = rotate::OpenEx(live, 0640, kLimit, 3, true);
  if (!opened) return state.SkipWithError(opened.error().Message().c_str());
  auto r = *opened;

  double slowest = 0;
  std::atomic<int64_t> failed{0};
  for (auto _ : state) {
    std::vector<std::thread> ts;
    std::vector<double> worst(kWriters, 0);
    for (int t = 0; t < kWriters; t++) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kLinesEach; i++) {
          const std::string line = logLine(t * kLinesEach + i);
          const auto t0 = std::chrono::steady_clock::now();
          auto w = r->Write(platform::io::AsBytes(line));
          worst[t] = std::max(worst[t], seconds(std::chrono::steady_clock::now() - t0));
          if (w.err && w.n == line.size()) failed++;
        }
      });
    }
    for (auto& t : ts) t.join();
    for (double w : worst) slowest = std::max(slowest, w);
  }
  bool intact = true;
  for (int i = 1; i <= 3; i++) intact = intact && std::filesystem::exists(disk / ("app." + std::to_string(i) + ".log.gz"));
  state.counters["slowest_line_ms"] = slowest * 1000;
  state.counters["failed_rollovers"] = static_cast<double>(failed.load());
  state.counters["history_intact"] = intact ? 1 : 0;
  (void)r->Close();
}
BENCHMARK(BM_SlowestLineNearlyFullDisk)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
