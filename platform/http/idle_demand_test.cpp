// The idle pool of the backend transport: how many returning connections it
// keeps, by itself and under concurrent requests to a loopback server.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http/http.hpp"
#include "platform/http/idle_demand.hpp"

namespace tarnisol::platform::http {
namespace {

using namespace std::chrono_literals;

// `n` requests to `url` at once, each from a thread of its own, whose
// answers are held (bodies unread, so each keeps its connection unless the
// body came whole with the head).
std::vector<std::unique_ptr<Response>> RequestsAtOnce(const std::shared_ptr<Transport>& t, const URL& url, int n) {
  std::vector<std::unique_ptr<Response>> answers(static_cast<std::size_t>(n));
  std::vector<std::thread> clients;
  for (int i = 0; i < n; ++i) {
    clients.emplace_back([&, i] {
      auto r = RunSync<Result<std::unique_ptr<Response>>>([&]() -> Task<Result<std::unique_ptr<Response>>> {
        Request req;
        req.url = url;
        co_return co_await t->RoundTrip(req, Clock::now() + 10s);
      });
      if (r) answers[static_cast<std::size_t>(i)] = std::move(*r);
    });
  }
  for (auto& c : clients) c.join();
  return answers;
}

// Reads the body to its end, which gives the connection back to the pool.
std::string ReadBody(Response& a) {
  return RunSync<std::string>([&]() -> Task<std::string> {
    std::string out;
    char buf[64];
    for (;;) {
      auto n = co_await a.body->Read(std::span<char>(buf, sizeof(buf)));
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    co_return out;
  });
}

TEST(IdleDemand, KeepsTheFloorWhenQuietAndTheRecentPeakWhenBusy) {
  const auto t0 = IdleDemand::Clock::time_point{} + 1h;
  auto d = std::make_shared<IdleDemand>(8, 10s, t0);
  EXPECT_EQ(d->Keep(t0), 8u);

  std::vector<IdleDemand::InUse> used;
  for (int i = 0; i < 50; ++i) used.push_back(IdleDemand::Use(*d, t0 + 1s));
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
    for (int i = 0; i < 20; ++i) used.push_back(IdleDemand::Use(*d, t0 + w * 10s + 1s));
    used.clear();
    EXPECT_EQ(d->Keep(t0 + w * 10s + 2s), 20u) << w;
  }
  // A long silence forgets everything at once.
  EXPECT_EQ(d->Keep(t0 + 10min), 8u);

  // A mark moved keeps counting once; one reset releases it once.
  auto a = IdleDemand::Use(*d, t0 + 10min);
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
    auto answers = RequestsAtOnce(t, *url, kConcurrent);
    for (auto& a : answers) {
      ASSERT_TRUE(a) << "wave " << wave;
      EXPECT_EQ(ReadBody(*a), "ok");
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

// Connections idle past the time-out are closed wherever they last ran: the
// requests come from several threads (so their connections belong to
// several I/O threads), and the backend, a bare socket server, sees every
// one of them end.
TEST(TransportPool, IdleTimeOutClosesTheConnectionsOfEveryThread) {
  constexpr int kConns = 8;
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 64), 0);
  socklen_t al = sizeof a;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &al), 0);
  const int port = ntohs(a.sin_port);

  // Answers each request head with "ok" and counts the connections that
  // reached their end of stream; it stops once all of them did after the
  // pool was looked at, or after 10 s.
  std::atomic<int> accepted{0}, ended{0};
  std::atomic<bool> looked{false};
  std::thread backend([&] {
    std::vector<pollfd> fds{{lfd, POLLIN, 0}};
    std::vector<std::string> pending(1);
    const auto stop = std::chrono::steady_clock::now() + 10s;
    while (!(looked.load() && ended.load() == accepted.load()) && std::chrono::steady_clock::now() < stop) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (i == 0) {
          const int c = ::accept(lfd, nullptr, nullptr);
          if (c < 0) continue;
          fds.push_back({c, POLLIN, 0});
          pending.emplace_back();
          ++accepted;
          continue;
        }
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          ++ended;
          continue;
        }
        pending[i].append(buf, static_cast<std::size_t>(n));
        for (auto e = pending[i].find("\r\n\r\n"); e != std::string::npos; e = pending[i].find("\r\n\r\n")) {
          pending[i].erase(0, e + 4);
          static constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          ASSERT_EQ(::write(fds[i].fd, kAnswer, sizeof kAnswer - 1), static_cast<ssize_t>(sizeof kAnswer - 1));
        }
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].fd >= 0) ::close(fds[i].fd);
    }
  });

  TransportOptions o;
  o.idleConnTimeout = 300ms;
  auto t = Transport::New(o);
  // (No ASSERT from here until the join: the backend's thread runs.)
  auto url = ParseURL("http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_TRUE(url);
  if (url) {
    for (auto& a : RequestsAtOnce(t, *url, kConns)) {
      EXPECT_TRUE(a);
      if (a) EXPECT_EQ(ReadBody(*a), "ok");
    }
  }
  // (An answer read whole with its head frees its connection at once, so
  // another request may have taken it again.)
  const int opened = accepted.load();
  EXPECT_GE(opened, 2);
  EXPECT_EQ(t->IdleConnections(), static_cast<std::size_t>(opened));
  looked = true;
  backend.join();
  EXPECT_EQ(ended.load(), opened);
  EXPECT_EQ(t->IdleConnections(), 0u);
  ::close(lfd);
}

}  // namespace
}  // namespace tarnisol::platform::http
