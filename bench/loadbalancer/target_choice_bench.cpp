// The cost of a new session: choosing its endpoint (from the per-endpoint
// counters; for comparison, the walk of the whole session table that the
// counters replace), drawing its id and inserting it, with tables of up to
// 1,000,000 sessions, growing or full; the bookkeeping of a request of a
// known session; and the wait of a request while expiry removes a large
// table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "loadbalancer/loadbalancer.hpp"

namespace lb = tarnisol::loadbalancer;

namespace {

struct Setup {
  std::shared_ptr<lb::endpointControl> pool;
  std::shared_ptr<lb::webserver> web;
  std::vector<lb::sessionid> ids;
};

// `alive` endpoints (no backend behind them: marked alive by hand) and
// `sessions` sessions spread over them, every seventh with a request in
// flight.
Setup make(int alive, int sessions) {
  std::map<std::string, std::shared_ptr<lb::override>> ov;
  for (int i = 0; i < alive; ++i) {
    auto o = std::make_shared<lb::override>();
    o->Webserver = "127.0.0.1:" + std::to_string(20000 + i);
    o->Insecure_Disable_HTTPS = true;
    ov["web" + std::to_string(i)] = o;
  }
  Setup s;
  s.pool = *lb::newEndpointControl(true, false, nullptr, ov, nullptr);
  for (auto& e : s.pool->snapshot()) s.pool->markEndpoint(e->cfg().id, true);
  s.web = *lb::newWebserver(true, true, {}, {}, 0, "127.0.0.1", "", "", nullptr, s.pool);
  auto eps = s.pool->snapshot();
  s.ids.reserve(static_cast<std::size_t>(sessions));
  for (int i = 0; i < sessions; ++i) {
    auto& e = eps[static_cast<std::size_t>(i) % eps.size()];
    s.ids.push_back(s.web->sessions().newSession(e->cfg().name, e->cfg().id, e->rp()));
    if (i % 7 == 0) (void)s.web->sessions().begin(s.ids.back());
  }
  return s;
}

Setup& cached(int alive, int sessions) {
  static std::map<std::pair<int, int>, std::unique_ptr<Setup>> all;
  auto& p = all[{alive, sessions}];
  if (!p) p = std::make_unique<Setup>(make(alive, sessions));
  return *p;
}

void BM_BestAvailableEndpoint(benchmark::State& st) {
  auto& s = cached(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
  for (auto _ : st) {
    auto r = s.web->bestAvailableEndpoint();
    benchmark::DoNotOptimize(r);
  }
  st.counters["sessions"] = static_cast<double>(s.web->sessions().size());
}
BENCHMARK(BM_BestAvailableEndpoint)
    ->Args({1, 10000})
    ->Args({2, 10000})
    ->Args({8, 10000})
    ->Args({2, 1000000})
    ->Args({8, 1000000});

// The walk of every session that the counters replace (for comparison).
void BM_WalkAllSessions(benchmark::State& st) {
  auto& s = cached(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
  auto probes = s.pool->activeEndpoints();
  for (auto _ : st) {
    lb::endpointLoadTracker t(probes);
    s.web->sessions().forEachSession(
        [&t](std::string_view, lb::proxyid id, const tarnisol::platform::Time& last, uint64_t inflight) {
          t.addLoad(id, last, inflight);
          return false;
        });
    benchmark::DoNotOptimize(t.best());
  }
}
BENCHMARK(BM_WalkAllSessions)->Args({2, 10000})->Args({8, 10000})->Args({2, 1000000})->Unit(benchmark::kMicrosecond);

// A whole new session: the choice, the id and the insertion. The table
// stays at its size: each iteration also removes one old session (timed
// too, so this is an upper bound of a new session's cost).
void BM_NewSession(benchmark::State& st) {
  auto& s = cached(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
  std::size_t next = 0;
  for (auto _ : st) {
    auto [id, name, rp, found] = s.web->bestAvailableEndpoint();
    auto sid = s.web->sessions().newSession(name, id, rp);
    benchmark::DoNotOptimize(sid);
    s.web->sessions().remove(s.ids[next]);
    s.ids[next] = std::move(sid);
    next = (next + 1) % s.ids.size();
  }
  st.counters["sessions"] = static_cast<double>(s.web->sessions().size());
}
BENCHMARK(BM_NewSession)->Args({2, 10000})->Args({8, 10000})->Args({2, 1000000})->Args({8, 1000000});

// New sessions only, the table growing from 1,000,000 by the iterations'
// count (200,000: to 1.2 million).
void BM_NewSessionGrowing(benchmark::State& st) {
  auto s = make(static_cast<int>(st.range(0)), 1000000);
  for (auto _ : st) {
    auto [id, name, rp, found] = s.web->bestAvailableEndpoint();
    benchmark::DoNotOptimize(s.web->sessions().newSession(name, id, rp));
  }
  st.counters["sessions"] = static_cast<double>(s.web->sessions().size());
}
BENCHMARK(BM_NewSessionGrowing)->Arg(2)->Arg(8)->Iterations(200000);

// A first visit's bookkeeping with one alive endpoint, as the request road
// does it: the choice, the new session with the request in flight, and the
// end of that request; the table growing from 1,000,000 by the iterations'
// count.
void BM_FirstVisitGrowing(benchmark::State& st) {
  auto s = make(1, 1000000);
  for (auto _ : st) {
    auto [id, name, rp, found] = s.web->bestAvailableEndpoint();
    auto [key, target] = s.web->sessions().beginNewSession(name, id, rp);
    s.web->sessions().end(key.view());
    benchmark::DoNotOptimize(target);
  }
  st.counters["sessions"] = static_cast<double>(s.web->sessions().size());
}
BENCHMARK(BM_FirstVisitGrowing)->Iterations(200000);

// The same at a full table of 1,000,000 sessions (its bound): each new
// session ends an idle one to make room.
void BM_FirstVisitAtBound(benchmark::State& st) {
  constexpr std::size_t kBound = 1000000;
  lb::sessionHandler s(nullptr, nullptr, kBound);
  for (std::size_t i = 0; i < kBound; ++i) (void)s.newSession("web1", 1, nullptr);
  for (auto _ : st) {
    auto [key, target] = s.beginNewSession("web1", 1, nullptr);
    s.end(key.view());
    benchmark::DoNotOptimize(target);
  }
  st.counters["sessions"] = static_cast<double>(s.size());
}
BENCHMARK(BM_FirstVisitAtBound)->Iterations(200000);

// A returning visit's bookkeeping, as the request road does it for a
// request with a known session: its begin and its end, on sessions taken in
// a random order from a table of the argument's count (every one a miss of
// the caches once the table is large).
void BM_StickyRequest(benchmark::State& st) {
  auto& s = cached(2, static_cast<int>(st.range(0)));
  std::vector<uint32_t> order(s.ids.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (std::size_t i = order.size() - 1; i > 0; --i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::swap(order[i], order[x % (i + 1)]);
  }
  std::size_t next = 0;
  for (auto _ : st) {
    const auto& id = s.ids[order[next]];
    benchmark::DoNotOptimize(s.web->sessions().begin(id));
    s.web->sessions().end(id);
    next = next + 1 == order.size() ? 0 : next + 1;
  }
}
BENCHMARK(BM_StickyRequest)->Arg(10000)->Arg(1000000);

// The longest single new session while the table grows from empty to the
// argument's count (first visits at some 50,000 a second for ten seconds):
// a map that grows rehashes every entry it holds at once, and the request
// that makes it grow waits for that.
void BM_NewSessionLongest(benchmark::State& st) {
  for (auto _ : st) {
    auto s = make(2, 0);
    auto [id, name, rp, found] = s.web->bestAvailableEndpoint();
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(st.range(0)));
    for (int64_t i = 0; i < st.range(0); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(s.web->sessions().newSession(name, id, rp));
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    // The longest ones (a loaded machine may stall any one of them).
    std::sort(us.begin(), us.end(), std::greater<>());
    st.counters["longest_us"] = us[0];
    st.counters["10th_longest_us"] = us[9];
    st.counters["100th_longest_us"] = us[99];
  }
}
BENCHMARK(BM_NewSessionLongest)->Arg(500000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The tick that expires a table of sessions all past their lifetime (the
// first visits of a busy while, an hour later), with another thread making
// requests through a live session meanwhile: the longest of its calls is how
// long a request waits for the table's mutex. The argument is the batch of
// sessions walked per hold of the mutex (0: the whole walk under one hold).
// Run it on one core (taskset -c N) to see what the pinned service sees.
void BM_ExpireBesideRequests(benchmark::State& st) {
  const std::size_t batch = st.range(0) == 0 ? SIZE_MAX : static_cast<std::size_t>(st.range(0));
  constexpr int kSessions = 300000;
  double worst = 0;
  for (auto _ : st) {
    st.PauseTiming();
    lb::sessionHandler s(nullptr);
    const auto old = tarnisol::platform::Time::Now().Add(-tarnisol::platform::Hour * 2);
    for (int i = 0; i < kSessions; ++i) (void)s.newSession("web1", 1 + i % 2, nullptr, old);
    const auto live = s.newSession("web1", 1, nullptr);
    std::atomic<bool> stop{false};
    double longest = 0;
    std::size_t calls = 0;
    std::thread requests([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(s.begin(live));
        s.end(live);
        longest = std::max(longest, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        ++calls;
      }
    });
    st.ResumeTiming();
    const std::size_t n = s.expireSessions(tarnisol::platform::Time::Now().Add(-tarnisol::platform::Hour), batch);
    st.PauseTiming();
    stop = true;
    requests.join();
    st.counters["expired"] = static_cast<double>(n);
    worst = std::max(worst, longest);
    st.counters["longest_request_us"] = worst;
    st.counters["requests"] = static_cast<double>(calls);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_ExpireBesideRequests)->Arg(0)->Arg(256)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_NewSessionId(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(lb::newSessionId());
}
BENCHMARK(BM_NewSessionId);

}  // namespace

BENCHMARK_MAIN();
