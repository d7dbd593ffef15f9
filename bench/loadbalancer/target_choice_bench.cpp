// The cost of choosing the endpoint of a new session: the walk of the whole
// session table (10,000 sessions) under its mutex when more than one endpoint
// is alive, and of drawing and inserting a new session id.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "loadbalancer/loadbalancer.hpp"

namespace lb = tarnisol::loadbalancer;

namespace {

struct Setup {
  std::shared_ptr<lb::endpointControl> pool;
  std::shared_ptr<lb::webserver> web;
};

// `alive` endpoints (no backend behind them: marked alive by hand) and
// `sessions` sessions spread over them, some with requests in flight.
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
  for (int i = 0; i < sessions; ++i) {
    auto& e = eps[static_cast<std::size_t>(i) % eps.size()];
    s.web->sessions().newSession(e->cfg().name, e->cfg().id, e->rp());
  }
  return s;
}

void BM_BestAvailableEndpoint(benchmark::State& st) {
  auto s = make(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
  for (auto _ : st) {
    auto r = s.web->bestAvailableEndpoint();
    benchmark::DoNotOptimize(r);
  }
  st.counters["sessions"] = static_cast<double>(s.web->sessions().size());
}
BENCHMARK(BM_BestAvailableEndpoint)->Args({1, 10000})->Args({2, 10000})->Args({8, 10000});

// A whole new session: the choice, the id and the insertion (the table
// stays at its size: each new session replaces one).
void BM_NewSession(benchmark::State& st) {
  auto s = make(static_cast<int>(st.range(0)), 10000);
  for (auto _ : st) {
    auto [id, name, rp, found] = s.web->bestAvailableEndpoint();
    auto sid = s.web->sessions().newSession(name, id, rp);
    benchmark::DoNotOptimize(sid);
    st.PauseTiming();
    s.web->sessions().deleteSession(sid);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_NewSession)->Arg(2)->Arg(8);

void BM_NewSessionId(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(lb::newSessionId());
}
BENCHMARK(BM_NewSessionId);

}  // namespace

BENCHMARK_MAIN();
