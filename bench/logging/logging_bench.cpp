// The file logger with the access log on and one self-ingest relay:
//   BM_AccessCall / BM_InfoCall: the caller's cost per record (the queue
//     never fills within a run, so no call waits for the writer);
//   BM_WriterThroughput: records per second written to files, from the
//     first record handed over until Close has drained the queue (rotations
//     and compression included).
// Run: build/<dir>/bench/logging/logging_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "pkg/logging/logging.hpp"
#include "pkg/utils/log_buffer.hpp"

namespace {

using namespace tarnisol;

struct Fixture {
  std::string dir;
  std::shared_ptr<logging::Logger> lg;
  Fixture() {
    char tmpl[] = "/tmp/logging_bench_XXXXXX";
    dir = ::mkdtemp(tmpl);
    lg = *logging::GetLogger(dir);
    (void)lg->SetHostname("bench-host");
    (void)lg->SetAppname("loadbalancer");
    (void)lg->EnableAccessLog();
    auto ring = utils::NewInternalLogBuffer("selfingest", platform::net::IP::V4(10, 0, 0, 1), 10000);
    (void)lg->AddRelay(*ring);
  }
  ~Fixture() {
    (void)lg->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void access(logging::Logger& lg, int i) {
  (void)lg.Access({{"host", "10.1.2.3"},
                   {"method", "GET"},
                   {"url", "/api/search/launch?id=" + std::to_string(i)},
                   {"status", "200"},
                   {"useragent", "Mozilla/5.0 (X11; Linux x86_64) bench"}});
}

// Brings the queue to its working size once, as in a service that has run
// for a while, and waits until the writer has drained it.
void warm(Fixture& f) {
  for (int i = 0; i < 250000; i++) access(*f.lg, i);
  (void)f.lg->Rotate();
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

void BM_AccessCall(benchmark::State& state) {
  Fixture f;
  warm(f);
  int i = 0;
  for (auto _ : state) access(*f.lg, i++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AccessCall)->Iterations(200000)->Unit(benchmark::kNanosecond);

void BM_InfoCall(benchmark::State& state) {
  Fixture f;
  warm(f);
  int i = 0;
  for (auto _ : state) {
    (void)f.lg->Info(0x20000072, "Datastore connectionManager redialing", logging::KV("address", "10.0.0.5:9405"),
                     logging::NewKV("attempt", i++));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoCall)->Iterations(200000)->Unit(benchmark::kNanosecond);

void BM_WriterThroughput(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int perThread = 1000000 / threads;
  for (auto _ : state) {
    Fixture f;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
      ts.emplace_back([&] {
        for (int i = 0; i < perThread; i++) {
          if (i % 2 == 0) {
            access(*f.lg, i);
          } else {
            (void)f.lg->Info(0x20000001, "request served", logging::NewKV("n", i));
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    (void)f.lg->Close();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    state.counters["records_per_s"] = static_cast<double>(perThread) * threads / secs;
  }
}
BENCHMARK(BM_WriterThroughput)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
