// The idle pool of the backend transport: how many returning connections it
// keeps, by itself and under concurrent requests to a loopback server.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "platform/http/http.hpp"
#include "platform/http/idle_demand.hpp"

namespace tarnisol::platform::http {
namespace {

using namespace std::chrono_literals;

TEST(IdleDemand, KeepsTheFloorWhenQuietAndTheRecentPeakWhenBusy) {
  const auto t0 = IdleDemand::Clock::time_point{} + 1h;
  auto d = std::make_shared<IdleDemand>(8, 10s, t0);
  EXPECT_EQ(d->Keep(t0), 8u);

  std::vector<IdleDemand::InUse> used;
  for (int i = 0; i < 50; ++i) used.push_back(IdleDemand::Use(d, t0 + 1s));
  EXPECT_EQ(d->InUseNow(), 50u);
  used.clear();  // all 50 come back
  EXPECT_EQ(d->InUseNow(), 0u);
  EXPECT_EQ(d->Keep(t0 + 2s), 50u);
  // Into the next window the last one's peak still counts...
  EXPECT_EQ(d->Keep(t0 + 12s), 50u);
  // ...but not past it: a quiet spell falls back to the floor.
  EXPECT_EQ(d->Keep(t0 + 23s), 8u);

  // Steady use of 20 at once keeps 20 window after window.
  for (int w = 3; w < 6; ++w) {
    for (int i = 0; i < 20; ++i) used.push_back(IdleDemand::Use(d, t0 + w * 10s + 1s));
    used.clear();
    EXPECT_EQ(d->Keep(t0 + w * 10s + 2s), 20u) << w;
  }
  // A long silence forgets everything at once.
  EXPECT_EQ(d->Keep(t0 + 10min), 8u);

  // A mark moved keeps counting once; one reset releases it once.
  auto a = IdleDemand::Use(d, t0 + 10min);
  IdleDemand::InUse b = std::move(a);
  a.Reset();
  EXPECT_EQ(d->InUseNow(), 1u);
  b.Reset();
  b.Reset();
  EXPECT_EQ(d->InUseNow(), 0u);
}

// 50 requests at once, in waves: every wave holds all 50 answers (so 50
// connections are in use at once), then reads their bodies, which returns the
// connections to the pool. Connections opened are counted by the server as
// distinct peer addresses.
TEST(TransportPool, NoNewConnectionsAtASteadyFiftyConcurrentRequests) {
  constexpr int kConcurrent = 50;
  constexpr int kWaves = 5;
  std::mutex mu;
  std::set<std::string> peers;
  ServerOptions so;
  so.handler = [&](ResponseWriter& w, Request& r) -> Task<void> {
    {
      std::lock_guard lk(mu);
      peers.insert(r.remoteAddr);
    }
    co_await w.Write("ok");
  };
  Server srv(std::move(so));
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  const int port = (*l)->Port();
  std::thread serving([&] { srv.Serve(*l); });

  auto t = Transport::New();
  auto url = ParseURL("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(url);
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<std::unique_ptr<Response>> answers(kConcurrent);
    std::vector<std::thread> clients;
    for (int i = 0; i < kConcurrent; ++i) {
      clients.emplace_back([&, i] {
        auto r = RunSync<Result<std::unique_ptr<Response>>>([&]() -> Task<Result<std::unique_ptr<Response>>> {
          Request req;
          req.url = *url;
          co_return co_await t->RoundTrip(req, Clock::now() + 10s);
        });
        if (r) answers[i] = std::move(*r);
      });
    }
    for (auto& c : clients) c.join();
    for (auto& a : answers) {
      ASSERT_TRUE(a) << "wave " << wave;
      auto body = RunSync<std::string>([&]() -> Task<std::string> {
        std::string out;
        char buf[64];
        for (;;) {
          auto n = co_await a->body->Read(std::span<char>(buf, sizeof(buf)));
          if (!n || *n == 0) break;
          out.append(buf, *n);
        }
        co_return out;
      });
      EXPECT_EQ(body, "ok");
    }
    EXPECT_EQ(t->IdleConnections(), static_cast<std::size_t>(kConcurrent)) << "wave " << wave;
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(peers.size(), static_cast<std::size_t>(kConcurrent));
  }
  srv.Close();
  serving.join();
}

}  // namespace
}  // namespace tarnisol::platform::http
