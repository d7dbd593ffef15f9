// Our side of the spill benchmark, the same work as go_gob/main.go:
//
//   chancacher_bench N DIR   spills N entries of 100 data bytes through a
//                            ChanCacher on DIR with no consumer: Out takes
//                            the first 128 (the multiplexer's default
//                            depth), the rest go to disk; then replays them:
//                            a consumer takes all N from Out
//
// Prints "spill <N> <seconds> <entries per second>" and the same for
// "replay". bench/chancacher/run-bench runs both programs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <memory>
#include <string>
#include <thread>

#include "chancacher/chancacher.hpp"
#include "ingest/muxer/spill_codec.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kDepth = 128;
namespace entry = tarnisol::entry;

std::shared_ptr<entry::Entry> Make(long i) {
  auto e = std::make_shared<entry::Entry>();
  e->TS.Sec = 63850000000 + i;
  e->TS.Nsec = i % 1000000000;
  const uint8_t src[4] = {10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
  e->SRC = tarnisol::platform::net::IP(std::span<const uint8_t>(src, 4));
  e->Tag = static_cast<entry::EntryTag>(i % 16);
  std::string data(100, 'x');
  std::snprintf(data.data(), data.size(), "entry %ld ", i);
  data[std::strlen(data.c_str())] = 'x';
  e->Data = entry::Bytes(std::string_view(data));
  return e;
}

void Print(const char* name, long n, Clock::duration d) {
  double s = std::chrono::duration<double>(d).count();
  std::printf("%s %ld %.6f %ld\n", name, n, s, static_cast<long>(n / s));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: chancacher_bench N DIR\n");
    return 2;
  }
  const long n = std::atol(argv[1]);
  // The entry forms of the object encoding: without them nothing encodes.
  tarnisol::entry::Startup();
  std::vector<std::shared_ptr<entry::Entry>> entries;
  entries.reserve(n);
  for (long i = 0; i < n; i++) entries.push_back(Make(i));

  auto c = tarnisol::chancacher::NewChanCacher<std::shared_ptr<entry::Entry>>(kDepth, argv[2], 0);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().Message().c_str());
    return 1;
  }
  auto& cacher = **c;
  auto start = Clock::now();
  for (auto& e : entries) (void)cacher.In.Send(std::move(e));
  // The last one is on disk once the pump takes another (In has no places).
  (void)cacher.In.Send(nullptr);
  Print("spill", n, Clock::now() - start);

  start = Clock::now();
  long got = 0;
  while (got < n && cacher.Out.Receive()) got++;
  Print("replay", got, Clock::now() - start);
  cacher.In.Close();
  return got == n ? 0 : 1;
}
