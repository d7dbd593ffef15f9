// The multiplexer's write path at full speed:
//   BM_Muxer/threads:4   4 threads calling WriteEntry on a multiplexer with
//                        one destination, an in-process reader confirming
//                        every entry over loopback TCP
// beside the anchor in the same run:
//   BM_Bare/threads:4    the same entries from 4 threads through a bare
//                        entry writer on one link to the same kind of reader
// Entries: 100 data bytes, a fresh record per write (the data shared), as a
// caller hands them over. Target: BM_Muxer at least 80% of BM_Bare's
// entries/s.
// Both cases end their timed part the same way (the writers' last entry
// handed over), and both then wait until the reader confirmed every entry.
// cpu_ns_per_entry: the whole process's CPU time (writers, relay, reader)
// from set-up to the last confirmation, over the entries written; a figure
// that a machine shared with other work disturbs less than entries/s.
// MUXER_BENCH_PIN=1: each writer thread runs on a CPU of its own (the n-th
// of those the process may use), set once the set-up is done, so that the
// threads the set-up starts (relay, reader) keep the whole set. Unset, the
// scheduler places every thread, as a program using the library runs.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ingest/link/entry_reader.hpp"
#include "ingest/link/entry_writer.hpp"
#include "ingest/muxer/muxer.hpp"
#include "platform/net/conn.hpp"
#include "tests/support/test_indexer.hpp"

namespace {

namespace ingest = tarnisol::ingest;
namespace net = tarnisol::platform::net;
namespace entry = tarnisol::entry;
namespace p = tarnisol::platform;

const std::string kPayload = [] {
  std::string s;
  for (int i = 0; s.size() < 100; i++) s += "GET /api/v1/items " + std::to_string(i * 7919 % 100000) + " ";
  s.resize(100);
  return s;
}();

std::shared_ptr<entry::Entry> Fresh(entry::EntryTag tag, int64_t i) {
  auto e = std::make_shared<entry::Entry>();
  e->TS = entry::Timestamp{63800000000 + i, 0};
  e->Tag = tag;
  e->SRC = net::ParseIP("10.0.0.7");
  e->Data = entry::Bytes::Borrow(std::span(reinterpret_cast<const uint8_t*>(kPayload.data()), kPayload.size()));
  return e;
}

// An indexer that reads and confirms everything and keeps nothing.
class Sink {
 public:
  explicit Sink(bool handshake) : handshake_(handshake) {
    l_ = std::move(*net::ListenTCP("127.0.0.1:0"));
    auth_ = *ingest::GenAuthHash("secret");
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        sessions_.emplace_back([this, conn = std::shared_ptr<net::Conn>(*c)] { Serve(conn); });
      }
    });
  }
  ~Sink() {
    l_->Close();
    acceptor_.join();
    for (auto& t : sessions_) t.join();
  }
  std::string Addr() const { return l_->Addr(); }
  int64_t Read() const { return read_.load(); }

 private:
  void Serve(std::shared_ptr<net::Conn> c) {
    tarnisol::testing::MapTagManager tm;
    if (handshake_ && tarnisol::testing::ServeHandshake(*c, auth_, ingest::VERSION, tm)) return;
    auto er = *ingest::NewEntryReader(c);
    er->Start();
    er->SetupConnection();
    er->IngestOK(true);
    er->ConfigureStream();
    while (er->Read()) read_.fetch_add(1, std::memory_order_relaxed);
    er->Close();
    c->Close();
  }
  bool handshake_;
  ingest::AuthHash auth_{};
  std::unique_ptr<net::TCPListener> l_;
  std::thread acceptor_;
  std::vector<std::thread> sessions_;
  std::atomic<int64_t> read_{0};
};

std::unique_ptr<Sink> sink;
std::shared_ptr<ingest::IngestMuxer> mux;
std::shared_ptr<ingest::EntryWriter> bare;
std::shared_ptr<net::TCPConn> bareConn;
entry::EntryTag tagA = 0;
int64_t cpuStart = 0;

int64_t processCPUNanos() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ns = [](const timeval& t) { return int64_t{t.tv_sec} * 1000000000 + int64_t{t.tv_usec} * 1000; };
  return ns(ru.ru_utime) + ns(ru.ru_stime);
}

// The CPUs the process may use, taken before any writer is pinned.
const cpu_set_t processCPUs = [] {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof(set), &set);
  return set;
}();

// With MUXER_BENCH_PIN set: the calling writer onto the CPU of its index
// among the process's CPUs. Called once the set-up is done, so that the
// threads it started keep the whole set.
void pinWriter(const benchmark::State& state) {
  static const bool pin = [] {
    const char* v = std::getenv("MUXER_BENCH_PIN");
    return v && *v && std::string(v) != "0";
  }();
  if (!pin) return;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (CPU_ISSET(c, &processCPUs)) cpus.push_back(c);
  }
  if (cpus.empty()) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpus[static_cast<std::size_t>(state.thread_index()) % cpus.size()], &one);
  sched_setaffinity(0, sizeof(one), &one);
}

// Undoes pinWriter (thread 0 sets up the next case).
void unpinWriter() { sched_setaffinity(0, sizeof(processCPUs), &processCPUs); }

// Thread 0, once the last entry is confirmed: the CPU time per entry of all
// threads.
void reportCPU(benchmark::State& state) {
  const int64_t entries = state.iterations() * state.threads();
  if (entries > 0) {
    state.counters["cpu_ns_per_entry"] =
        static_cast<double>(processCPUNanos() - cpuStart) / static_cast<double>(entries);
  }
}

void BM_Muxer(benchmark::State& state) {
  if (state.thread_index() == 0) {
    sink = std::make_unique<Sink>(true);
    ingest::MuxerConfig c;
    c.Tags = {"a"};
    c.Destinations = {{"tcp://" + sink->Addr(), "", "secret"}};
    mux = *ingest::NewMuxer(c);
    mux->Start();
    if (mux->WaitForHot(p::Second * 10)) state.SkipWithError("no hot link");
    tagA = mux->GetTag("a").first;
    cpuStart = processCPUNanos();
  }
  pinWriter(state);
  int64_t i = 0;
  for (auto _ : state) {
    if (mux->WriteEntry(Fresh(tagA, i++))) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  unpinWriter();
  if (state.thread_index() == 0) {
    (void)mux->Sync(p::Second * 30);
    reportCPU(state);
    mux->Close();
    mux.reset();
    sink.reset();
  }
}

void BM_Bare(benchmark::State& state) {
  if (state.thread_index() == 0) {
    sink = std::make_unique<Sink>(false);
    bareConn = *net::DialTCP(p::Context::Background(), sink->Addr(), p::Second * 5);
    bare = *ingest::NewEntryWriter(bareConn);
    bare->setServerVersion(ingest::VERSION);
    bare->SendIngesterAPIVersion();
    bare->IngestOK();
    if (auto err = bare->ConfigureStream({ingest::CompressNone})) state.SkipWithError(err.Message().c_str());
    cpuStart = processCPUNanos();
  }
  pinWriter(state);
  int64_t i = 0;
  for (auto _ : state) {
    if (bare->Write(Fresh(1, i++))) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  unpinWriter();
  if (state.thread_index() == 0) {
    (void)bare->ForceAck();
    reportCPU(state);
    bare->Close();
    bare.reset();
    sink.reset();
  }
}

BENCHMARK(BM_Bare)->Threads(4)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Muxer)->Threads(4)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
