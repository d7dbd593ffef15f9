// An ingest link at full speed over loopback TCP: an entry writer feeding an
// entry reader (its acknowledgement task running, every entry confirmed),
// plain and Snappy-compressed, with 100-byte and 4 KiB entries:
//   BM_Link/<compressed>/<size>     entries/s and bytes/s of NEW frames
// beside the anchor on the same machine in the same run:
//   BM_Anchor/<size>                the same frames, encoded in advance, sent
//                                   by a plain write loop to a reader that
//                                   discards them
// Targets: with 4 KiB entries at least 60% of the anchor's bytes/s; with
// 100-byte entries at least 1,000,000 entries/s, plain.
#include <benchmark/benchmark.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ingest/link/entry_reader.hpp"
#include "ingest/link/entry_writer.hpp"
#include "platform/net/conn.hpp"

namespace {

namespace ingest = tarnisol::ingest;
namespace net = tarnisol::platform::net;
namespace entry = tarnisol::entry;
using tarnisol::platform::Context;
using tarnisol::platform::Second;

struct Pair {
  std::shared_ptr<net::TCPConn> client, server;
};

Pair Connect() {
  Pair p;
  auto l = net::ListenTCP("127.0.0.1:0");
  auto c = net::DialTCP(Context::Background(), (*l)->Addr(), Second * 5);
  auto s = (*l)->Accept();
  p.client = *c;
  p.server = *s;
  return p;
}

// Log-like text that compresses the way log lines do.
std::string Payload(std::size_t n, uint64_t seed) {
  static const char* words[] = {"GET", "/api/v1/items", "200", "alice", "bob", "carol", "POST", "/login", "404",
                                "Mozilla/5.0", "10.0.0.7", "192.168.1.20", "ms=", "bytes=", "ok", "cache-miss"};
  std::mt19937_64 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += words[rng() % 16];
    s += ' ';
    s += std::to_string(rng() % 100000);
    s += ' ';
  }
  s.resize(n);
  return s;
}

std::vector<std::shared_ptr<entry::Entry>> Entries(std::size_t size) {
  std::vector<std::shared_ptr<entry::Entry>> v;
  for (int i = 0; i < 1024; i++) {
    auto e = std::make_shared<entry::Entry>();
    e->TS = entry::Timestamp{63800000000 + i, i};
    e->Tag = 1;
    e->SRC = net::ParseIP("10.0.0.7");
    e->Data = entry::Bytes(std::string_view(Payload(size, i)));
    v.push_back(e);
  }
  return v;
}

void BM_Link(benchmark::State& state) {
  const bool snappy = state.range(0) != 0;
  const auto size = static_cast<std::size_t>(state.range(1));
  auto ents = Entries(size);
  Pair p = Connect();
  auto er = *ingest::NewEntryReader(p.server);
  auto ew = *ingest::NewEntryWriter(p.client);
  ew->setServerVersion(ingest::VERSION);
  std::atomic<int64_t> read{0};
  std::thread indexer([&] {
    er->Start();
    er->SetupConnection();
    er->IngestOK(true);
    er->ConfigureStream();
    while (er->Read()) read.fetch_add(1, std::memory_order_relaxed);
  });
  ew->SendIngesterAPIVersion();
  ew->IngestOK();
  if (auto err = ew->ConfigureStream({snappy ? ingest::CompressSnappy : ingest::CompressNone})) {
    state.SkipWithError(err.Message().c_str());
  }
  std::size_t i = 0;
  for (auto _ : state) {
    if (ew->Write(ents[i++ & 1023])) {
      state.SkipWithError("write failed");
      break;
    }
  }
  if (auto err = ew->ForceAck()) state.SkipWithError(err.Message().c_str());
  ew->Close();
  indexer.join();
  er->Close();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ingest::READ_ENTRY_HEADER_SIZE + size));
  state.counters["read"] = static_cast<double>(read.load());
}

void BM_Anchor(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto ents = Entries(size);
  // The frames the writer would send, encoded once.
  std::string frames;
  uint64_t id = 1;
  for (const auto& e : ents) {
    uint8_t head[ingest::READ_ENTRY_HEADER_SIZE];
    const auto w = ingest::NEW_ENTRY_MAGIC.Buff();
    std::copy(w.begin(), w.end(), head);
    e->EncodeHeader(std::span(head + 4, entry::ENTRY_HEADER_SIZE));
    for (int k = 0; k < 8; k++) head[38 + k] = static_cast<uint8_t>(id >> (8 * k));
    id++;
    frames.append(reinterpret_cast<const char*>(head), sizeof head);
    frames.append(reinterpret_cast<const char*>(e->Data.data()), e->Data.size());
  }
  Pair p = Connect();
  std::thread sink([&] {
    std::vector<uint8_t> buf(4 << 20);
    while (!p.server->Read(buf).err) {
    }
  });
  const std::span<const uint8_t> all(reinterpret_cast<const uint8_t*>(frames.data()), frames.size());
  for (auto _ : state) {
    if (p.client->Write(all).err) {
      state.SkipWithError("write failed");
      break;
    }
  }
  p.client->Close();
  sink.join();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ents.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frames.size()));
}

BENCHMARK(BM_Link)->ArgNames({"snappy", "size"})->ArgsProduct({{0, 1}, {100, 4096}})->UseRealTime()->MinTime(2);
BENCHMARK(BM_Anchor)->ArgNames({"size"})->Arg(100)->Arg(4096)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
