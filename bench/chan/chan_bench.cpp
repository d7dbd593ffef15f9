// Our side of the queue benchmark, the same hand-offs as go_chan/main.go:
//
//   chan_bench buffered N   4 producers send N values in all to one consumer
//                           over a Chan of capacity 128
//   chan_bench pingpong N   N round trips between two threads over two
//                           rendezvous Chans
//
// Prints "<name> <hand-offs> <seconds> <hand-offs per second>"; a round trip
// counts as two hand-offs. bench/chan/run-bench runs both programs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/chan.hpp"
#include "platform/waitgroup.hpp"

namespace {

using namespace tarnisol::platform;
using Clock = std::chrono::steady_clock;

constexpr int kProducers = 4;
constexpr std::size_t kCapacity = 128;

std::pair<long, double> buffered(long n) {
  Chan<long> ch(kCapacity);
  WaitGroup wg;
  auto start = Clock::now();
  std::vector<std::thread> producers;
  wg.Add(kProducers);
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, k = n / kProducers] {
      for (long i = 0; i < k; i++) (void)ch.Send(i);
      wg.Done();
    });
  }
  std::thread closer([&] {
    wg.Wait();
    ch.Close();
  });
  long got = 0;
  while (ch.Receive()) got++;
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& t : producers) t.join();
  closer.join();
  return {got, secs};
}

std::pair<long, double> pingpong(long n) {
  Chan<long> ping(0), pong(0);
  std::thread echo([&] {
    while (auto v = ping.Receive()) (void)pong.Send(*v);
    pong.Close();
  });
  auto start = Clock::now();
  for (long i = 0; i < n; i++) {
    (void)ping.Send(i);
    (void)pong.Receive();
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ping.Close();
  echo.join();
  return {2 * n, secs};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: chan_bench buffered|pingpong N\n");
    return 2;
  }
  long n = std::atol(argv[2]);
  if (n <= 0) {
    std::fprintf(stderr, "bad count\n");
    return 2;
  }
  std::pair<long, double> r;
  if (std::strcmp(argv[1], "buffered") == 0) r = buffered(n);
  else if (std::strcmp(argv[1], "pingpong") == 0) r = pingpong(n);
  else {
    std::fprintf(stderr, "unknown case\n");
    return 2;
  }
  std::printf("%s %ld %.3f %.0f\n", argv[1], r.first, r.second, r.first / r.second);
  return 0;
}
