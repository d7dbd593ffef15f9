// Our side of the queue benchmark, the same hand-offs as go_chan/main.go:
//
//   chan_bench buffered N   4 producers send N values in all to one consumer
//                           over a Chan of capacity 128
//   chan_bench pingpong N   N round trips between two threads over two
//                           rendezvous Chans
//   chan_bench textbook N   the buffered case over the textbook queue of a
//                           mutex, two condition variables and a deque, as
//                           a second anchor for what OS threads reach here
//
// Prints "<name> <hand-offs> <seconds> <hand-offs per second>"; a round trip
// counts as two hand-offs. bench/chan/run-bench runs both programs.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync/chan.hpp"
#include "platform/sync/waitgroup.hpp"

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
    // The channel by value, as Go's closures hold it: a reference would
    // read the handle off the consumer's stack, whose line it writes with
    // every value.
    producers.emplace_back([&wg, ch, k = n / kProducers] {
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

class TextbookQueue {
 public:
  void Send(long v) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return q_.size() < kCapacity; });
    q_.push_back(v);
    not_empty_.notify_one();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
  }
  std::optional<long> Receive() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    long v = q_.front();
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<long> q_;
  bool closed_ = false;
};

std::pair<long, double> textbook(long n) {
  TextbookQueue q;
  auto start = Clock::now();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, k = n / kProducers] {
      for (long i = 0; i < k; i++) q.Send(i);
    });
  }
  std::thread closer([&] {
    for (auto& t : producers) t.join();
    q.Close();
  });
  long got = 0;
  while (q.Receive()) got++;
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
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
    std::fprintf(stderr, "usage: chan_bench buffered|pingpong|textbook N\n");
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
  else if (std::strcmp(argv[1], "textbook") == 0) r = textbook(n);
  else {
    std::fprintf(stderr, "unknown case\n");
    return 2;
  }
  std::printf("%s %ld %.3f %.0f\n", argv[1], r.first, r.second, r.first / r.second);
  return 0;
}
