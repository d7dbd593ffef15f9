#include "loadbalancer/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/http_fakes.hpp"
#include "tests/support/lb_fakes.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/wait.hpp"

namespace tarnisol::loadbalancer {
namespace {

namespace http = platform::http;
using testing::RecordingLogger;
using testing::FakeWriter;

const std::string k32 = "abcdefghijABCDEFGHIJ0123456789xy";
const std::string k31 = k32.substr(0, 31);
const std::string k33 = k32 + "z";

TEST(SessionCookie, Reading) {
  struct Case {
    std::vector<std::string> lines;  // Cookie fields
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{"tarnisol-proxy-id=" + k32}, k32},
      {{"tarnisol-proxy-id=" + k31}, std::nullopt},
      {{"tarnisol-proxy-id=" + k33}, std::nullopt},
      {{"tarnisol-proxy-id=\"" + k32 + "\""}, k32},  // one pair of quotes is removed first
      {{"tarnisol-proxy-id=\"" + k31 + "\""}, std::nullopt},
      {{"other=1; tarnisol-proxy-id=" + k32 + "; more=2"}, k32},
      {{"a=b", "tarnisol-proxy-id=" + k32}, k32},
      // The first cookie of that name counts, even when it is no session id.
      {{"tarnisol-proxy-id=" + k31 + "; tarnisol-proxy-id=" + k32}, std::nullopt},
      {{"tarnisol-proxy-id=" + k32, "tarnisol-proxy-id=" + k31}, k32},
      {{"Tarnisol-Proxy-Id=" + k32}, std::nullopt},  // names are compared exactly
      {{"tarnisol-proxy-id"}, std::nullopt},
      // A value with a byte no cookie may hold is no cookie; the next counts.
      {{"tarnisol-proxy-id=a\\b; tarnisol-proxy-id=" + k32}, k32},
      {{"\ttarnisol-proxy-id=" + k32 + "\t;x=1"}, k32},
      {{"tarnisol-proxy-id=\"" + k32}, std::nullopt},
      // Characters are not checked beyond what a cookie value may hold.
      {{"tarnisol-proxy-id=" + std::string(32, '-')}, std::string(32, '-')},
      {{"tarnisol-proxy-id=" + std::string(16, '.') + std::string(16, '!')}, std::string(16, '.') + std::string(16, '!')},
      // Empty pairs are skipped; the cookies after them count.
      {{"a=b;;tarnisol-proxy-id=" + k32}, k32},
      {{";tarnisol-proxy-id=" + k32}, k32},
      {{"; ;tarnisol-proxy-id=" + k32 + ";"}, k32},
      {{";;", "tarnisol-proxy-id=" + k32}, k32},
  };
  for (const auto& c : cases) {
    http::Request r;
    for (const auto& l : c.lines) r.header.Add("Cookie", l);
    auto got = getSessionId(r);
    EXPECT_EQ(got, c.want) << (c.lines.empty() ? "" : c.lines.front());
  }
}

TEST(SessionCookie, Setting) {
  FakeWriter w;
  setSessionId(w, k32);
  EXPECT_EQ(w.header.Values("Set-Cookie").size(), 1u);
  EXPECT_EQ(w.header.Get("Set-Cookie"), "tarnisol-proxy-id=" + k32 + "; Path=/; SameSite=Strict");
}

TEST(SessionId, Alphabet) {
  std::set<std::string> ids;
  std::map<char, int> seen;
  for (int i = 0; i < 2000; ++i) {
    auto id = newSessionId();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) {
      ASSERT_NE(kSessionAlphabet.find(c), std::string_view::npos) << c;
      ++seen[c];
    }
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 2000u);
  // 64,000 draws over 62 characters: about 1032 each.
  EXPECT_EQ(seen.size(), 62u);
  for (auto [c, n] : seen) {
    EXPECT_GT(n, 800) << c;
    EXPECT_LT(n, 1300) << c;
  }
}

TEST(Logout, Rule) {
  struct Case {
    std::string method, target;
    bool want;
  } cases[] = {
      {"PUT", "/api/logout", true},
      {"PUT", "/api/logout?next=/", true},
      {"GET", "/api/logout", false},
      {"POST", "/api/logout", false},
      {"PUT", "/api/logout/", false},
      {"PUT", "/api/Logout", false},
      {"PUT", "/api/%6cogout", true},
      {"PUT", "/api/logouts", false},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = c.method;
    auto u = http::ParseRequestTarget(c.target, c.method);
    ASSERT_TRUE(u.has_value());
    r.url = *u;
    EXPECT_EQ(isLogout(r), c.want) << c.method << " " << c.target;
  }
}

TEST(SessionTable, DeleteAndExpire) {
  auto lg = std::make_shared<RecordingLogger>();
  sessionHandler s(lg);
  auto t0 = platform::Time::Now();
  auto a = s.newSession("A", 1, nullptr);
  auto b = s.newSession("B", 2, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(s.size(), 2u);
  int visited = 0;
  std::set<proxyid> ids;
  s.forEachSession([&](std::string_view id, proxyid ep, const platform::Time& last, uint64_t inflight) {
    ++visited;
    ids.insert(ep);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_FALSE(last.Before(t0));
    EXPECT_EQ(inflight, 0u);
    return false;
  });
  EXPECT_EQ(visited, 2);
  EXPECT_EQ(ids, (std::set<proxyid>{1, 2}));
  visited = 0;
  s.forEachSession([&](std::string_view, proxyid, const platform::Time&, uint64_t) { return ++visited == 1; });
  EXPECT_EQ(visited, 1) << "stops when the function says so";
  s.forEachSession(nullptr);

  // A session without proxy fails and its count is released.
  FakeWriter w;
  http::Request r;
  auto res = http::RunSync<handleResult>([&] { return s.handleRequest(a, w, r, "1.2.3.4"); });
  EXPECT_EQ(res.err, ErrNilProxy);
  EXPECT_EQ(res.id, 1u);
  EXPECT_EQ(s.inflight(a), 0u);
  auto none = http::RunSync<handleResult>([&] { return s.handleRequest(k32, w, r, "1.2.3.4"); });
  EXPECT_EQ(none.err, ErrSessionNotFound);
  EXPECT_EQ(none.err.Message(), "Session ID not found");
  EXPECT_EQ(none.id, 0u);

  // A session made for a request is in flight from the start, and the
  // forwarding with its target releases it.
  auto [cKey, cTarget] = s.beginNewSession("C", 3, nullptr);
  const std::string c(cKey.view());
  ASSERT_TRUE(cTarget);
  EXPECT_EQ(cTarget->tgt, "C");
  EXPECT_EQ(cTarget->id, 3u);
  EXPECT_EQ(s.inflight(c), 1u);
  EXPECT_FALSE(s.deleteSession(c));
  std::vector<endpointProbe> probes(1);
  probes[0].state.alive = true;
  probes[0].id = 3;
  probes[0].name = "C";
  EXPECT_EQ(s.endpointLoads(std::move(probes)).entries().front().sessions, 1u);
  auto begun = http::RunSync<handleResult>(
      [&] { return s.handleRequest(c, w, r, "1.2.3.4", cTarget); });
  EXPECT_EQ(begun.err, ErrNilProxy);
  EXPECT_EQ(begun.id, 3u);
  EXPECT_EQ(s.inflight(c), 0u);
  EXPECT_TRUE(s.deleteSession(c));

  EXPECT_TRUE(s.deleteSession(a));
  EXPECT_FALSE(s.deleteSession(a));
  EXPECT_EQ(s.size(), 1u);
  // Expiry goes by creation time.
  EXPECT_EQ(s.expireSessions(t0), 0u);
  EXPECT_EQ(s.expireSessions(platform::Time::Now().Add(platform::Second)), 1u);
  EXPECT_EQ(s.size(), 0u);
}

// A full table ends idle sessions for new ones: the sweep passes over those
// with requests in flight and, once, those a request came back to; never
// one in flight, even when that takes the table over its bound for a while.
TEST(SessionTable, FullTableEndsIdleSessions) {
  sessionHandler s(nullptr, nullptr, 4);
  EXPECT_EQ(s.limit(), 4u);
  const auto inflight = s.newSession("A", 1, nullptr);
  const auto returned = s.newSession("A", 1, nullptr);
  const auto once = s.newSession("A", 1, nullptr);
  const auto idle = s.newSession("B", 2, nullptr);
  ASSERT_TRUE(s.begin(inflight));
  ASSERT_TRUE(s.begin(returned));
  s.end(returned);
  auto live = [&](std::initializer_list<std::string_view> ids) {
    std::vector<bool> out;
    for (auto id : ids) out.push_back(s.inflight(id).has_value());
    return out;
  };

  // The first new session ends the first idle one that no request came
  // back to; the next ends the next such one.
  const auto fifth = s.newSession("B", 2, nullptr);
  EXPECT_EQ(live({inflight, returned, once, idle, fifth}), (std::vector<bool>{true, true, false, true, true}));
  const auto sixth = s.newSession("A", 1, nullptr);
  EXPECT_EQ(live({inflight, returned, idle, fifth, sixth}), (std::vector<bool>{true, true, false, true, true}));
  EXPECT_EQ(s.size(), 4u);
  EXPECT_EQ(s.takeEnded(), 2u);
  EXPECT_EQ(s.takeEnded(), 0u);
  // The session that came back was passed over once, not for good.
  const auto seventh = s.newSession("A", 1, nullptr);
  EXPECT_FALSE(s.inflight(returned).has_value());
  EXPECT_TRUE(s.inflight(inflight).has_value());
  EXPECT_EQ(s.takeEnded(), 1u);

  // Everything in flight: the new session goes over the bound, and once the
  // requests end, the next new sessions bring the table back to it.
  for (const auto& id : {fifth, sixth, seventh}) ASSERT_TRUE(s.begin(id));
  const auto over = s.newSession("B", 2, nullptr);
  EXPECT_EQ(s.size(), 5u);
  EXPECT_EQ(s.takeEnded(), 0u);
  for (const auto& id : {inflight, fifth, sixth, seventh}) s.end(id);
  // (Their begins marked them as come back to: the sweep passes over each
  // once, and ends the one that never had a request first.)
  (void)s.newSession("B", 2, nullptr);
  EXPECT_EQ(s.size(), 4u);
  EXPECT_EQ(s.takeEnded(), 2u);
  EXPECT_FALSE(s.inflight(over).has_value());
  (void)s.newSession("B", 2, nullptr);
  EXPECT_EQ(s.size(), 4u);
  EXPECT_EQ(s.takeEnded(), 1u);

  // The counters of the choice of a target agree with what is left.
  std::map<proxyid, uint64_t> sessions;
  s.forEachSession([&](std::string_view, proxyid ep, const platform::Time&, uint64_t n) {
    sessions[ep] += n;
    return false;
  });
  std::vector<endpointProbe> probes(2);
  for (int i = 0; i < 2; ++i) {
    probes[i].state.alive = true;
    probes[i].id = static_cast<proxyid>(i + 1);
  }
  const auto loads = s.endpointLoads(std::move(probes));
  for (const auto& e : loads.entries()) EXPECT_EQ(e.sessions, sessions[e.probe.id]);
}

// A session with a request in flight survives deletion and expiry.
std::atomic<bool> gRelease{false};

TEST(SessionTable, InFlightSessionsStay) {
  gRelease = false;
  testing::Backend slow([](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    if (r.url.path == "/slow") {
      for (int i = 0; i < 500 && !gRelease; ++i) {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(10));
        co_await t.async_wait(boost::asio::use_awaitable);
      }
    }
    co_await w.Write("ok");
  });
  auto ep = *newEndpoint(1, "A", slow.host(), true, false, true);
  auto lg = std::make_shared<RecordingLogger>();
  sessionHandler s(lg);
  auto id = s.newSession("A", 1, ep->rp());
  FakeWriter w;
  http::Request r;
  r.url = *http::ParseRequestTarget("/slow", "GET");
  r.remoteAddr = "127.0.0.1:5555";
  std::promise<handleResult> done;
  auto fut = done.get_future();
  http::Spawn([&]() -> http::Task<void> {
    done.set_value(co_await s.handleRequest(id, w, r, "127.0.0.1"));
  });
  ASSERT_TRUE(testing::WaitFor([&] { return s.inflight(id) == 1u; }));
  EXPECT_FALSE(s.deleteSession(id));
  EXPECT_EQ(s.expireSessions(platform::Time::Now().Add(platform::Hour)), 0u);
  gRelease = true;
  auto res = fut.get();
  EXPECT_FALSE(res.err);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "ok");
  EXPECT_EQ(s.inflight(id), 0u);
  EXPECT_EQ(s.expireSessions(platform::Time::Now().Add(platform::Hour)), 1u);
  auto acc = lg->Find("access", "");
  ASSERT_EQ(acc.size(), 1u);
  std::vector<std::string> keys;
  for (auto& kv : acc[0].kvs) keys.push_back(kv.Name);
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "method", "url", "status", "useragent"}));
  EXPECT_EQ(acc[0].Get("host"), "127.0.0.1");
  EXPECT_EQ(acc[0].Get("method"), "GET");
  EXPECT_EQ(acc[0].Get("url"), "A");
  EXPECT_EQ(acc[0].Get("status"), "200");
  EXPECT_EQ(acc[0].Get("useragent"), "");
}

// Expiry lets go of the table's mutex between its batches: requests,
// removals and new sessions of other threads come in between. When it
// returns, every idle session older than the cut-off that no one touched is
// gone, those still in flight and the new ones stay, and the counters agree
// with the table.
TEST(SessionTable, ExpiryBesideOtherThreads) {
  sessionHandler s(nullptr);
  const auto old = platform::Time::Unix(1700000000, 0);
  const auto cutoff = old.Add(platform::Hour);
  std::vector<sessionid> ids;
  for (int i = 0; i < 6000; ++i) ids.push_back(s.newSession("e", 1 + i % 3, nullptr, old.Add(platform::Second * (i / 7))));
  // The other thread works on the sessions of every fifth index only.
  std::set<std::size_t> inFlight;
  std::vector<sessionid> fresh;
  std::atomic<bool> stop{false};
  std::thread other([&] {
    std::mt19937 rnd(7);
    for (int step = 0; !stop || step < 2000; ++step) {
      const std::size_t i = rnd() % (ids.size() / 5) * 5;
      switch (rnd() % 4) {
        case 0:
          if (s.begin(ids[i])) inFlight.insert(i);
          break;
        case 1:
          s.end(ids[i]);
          inFlight.erase(i);
          break;
        case 2:
          s.remove(ids[i]);
          inFlight.erase(i);
          break;
        default:
          fresh.push_back(s.newSession("e", 1 + rnd() % 3, nullptr, cutoff.Add(platform::Second)));
      }
    }
  });
  std::size_t expired = 0;
  for (std::size_t batch : {std::size_t{1}, std::size_t{5}, kExpireBatch}) expired += s.expireSessions(cutoff, batch);
  stop = true;
  other.join();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const bool there = s.inflight(ids[i]).has_value();
    if (i % 5 != 0) {
      EXPECT_FALSE(there) << i;
    } else if (inFlight.count(i)) {
      EXPECT_TRUE(there) << i;
    }
    kept += there;
  }
  for (const auto& id : fresh) EXPECT_TRUE(s.inflight(id).has_value());
  EXPECT_GE(expired, ids.size() / 5 * 4);
  EXPECT_LE(expired + kept, ids.size());
  EXPECT_EQ(s.size(), kept + fresh.size());
  std::vector<endpointProbe> probes;
  for (proxyid ep = 1; ep <= 3; ++ep) {
    endpointProbe p;
    p.state.alive = true;
    p.state.lastcheck = old;
    p.id = ep;
    p.name = "e";
    probes.push_back(std::move(p));
  }
  endpointLoadTracker walk(probes);
  s.forEachSession([&](std::string_view, proxyid ep, const platform::Time& last, uint64_t n) {
    walk.addLoad(ep, last, n);
    return false;
  });
  const auto counted = s.endpointLoads(probes);
  for (std::size_t i = 0; i < probes.size(); ++i) {
    EXPECT_EQ(counted.entries()[i].sessions, walk.entries()[i].sessions);
    EXPECT_EQ(counted.entries()[i].probe.state.lastcheck.Unix(), walk.entries()[i].probe.state.lastcheck.Unix());
  }
}

// The index against a plain map, through growth to tens of thousands of
// entries and back to nothing: insertions, removals, lookups of present
// and absent numbers, and hashes that collide (few distinct hashes, so
// buckets overflow and chains form).
TEST(SessionTable, IndexAgainstAMap) {
  for (const uint32_t hashes : {UINT32_MAX, 64u}) {
    std::mt19937 rnd(hashes);
    idIndex ix;
    std::multimap<uint32_t, uint32_t> model;  // hash -> number
    std::vector<std::pair<uint32_t, uint32_t>> live;
    uint32_t next = 0;
    auto check = [&](uint32_t h, uint32_t n, bool want) {
      const uint32_t got = ix.find(h, [&](uint32_t m) { return m == n; });
      ASSERT_EQ(got, want ? n : idIndex::kNone) << "hash " << h << " number " << n;
    };
    // Up to 40,000, down to 5,000, up to 20,000, down to nothing.
    for (const std::size_t target : {40000u, 5000u, 20000u, 0u}) {
      while (live.size() != target) {
        if (live.size() < target) {
          const uint32_t h = static_cast<uint32_t>(rnd()) % hashes;
          ix.insert(h, next);
          model.emplace(h, next);
          live.emplace_back(h, next++);
        } else {
          const std::size_t i = rnd() % live.size();
          auto [h, n] = live[i];
          ASSERT_TRUE(ix.erase(h, n));
          EXPECT_FALSE(ix.erase(h, n));
          live[i] = live.back();
          live.pop_back();
          check(h, n, false);
        }
        if (rnd() % 64 == 0 && !live.empty()) {
          auto [h, n] = live[rnd() % live.size()];
          check(h, n, true);
        }
      }
      ASSERT_EQ(ix.size(), live.size());
      for (const auto& [h, n] : live) check(h, n, true);
      // Load between 7/8 and 3.5 a bucket, past the first size.
      if (target > 0) {
        EXPECT_LE(ix.size() * 2, ix.buckets() * 7);
        EXPECT_GE(ix.size() * 8 + 8, ix.buckets() * 7);
      }
    }
    EXPECT_EQ(ix.buckets(), 16u) << "shrunk back to its first size";
  }
}

TEST(LoadTracker, Best) {
  auto t = [](int64_t s) { return platform::Time::Unix(1700000000 + s, 0); };
  auto probe = [&](proxyid id, std::string name, int64_t s) { return endpointProbe{{true, t(s)}, id, std::move(name)}; };
  EXPECT_EQ(endpointLoadTracker({}).best(), (std::pair<proxyid, std::string>{0, ""}));
  {
    // A: one session with 3 in flight; B: ten idle sessions.
    endpointLoadTracker lt({probe(1, "A", 0), probe(2, "B", 0)});
    lt.addLoad(1, t(1), 3);
    for (int i = 0; i < 10; ++i) lt.addLoad(2, t(2), 0);
    EXPECT_EQ(lt.best(), (std::pair<proxyid, std::string>{2, "B"}));
  }
  {
    // Equal loads: the older activity wins; a newer session makes an
    // endpoint's activity newer.
    endpointLoadTracker lt({probe(1, "A", 10), probe(2, "B", 5)});
    EXPECT_EQ(lt.best().first, 2u);
    lt.addLoad(2, t(20), 0);
    EXPECT_EQ(lt.best().first, 1u);
    lt.addLoad(1, t(15), 0);  // later than A's check, earlier than B's session
    EXPECT_EQ(lt.best().first, 1u);
    lt.addLoad(1, t(3), 0);  // earlier: no change of time
    EXPECT_EQ(lt.entries()[0].probe.state.lastcheck.Unix(), t(15).Unix());
    lt.addLoad(9, t(30), 7);  // unknown endpoint: ignored
    EXPECT_EQ(lt.entries()[0].sessions + lt.entries()[1].sessions, 0u);
  }
  {
    // Equal in both: pool order.
    endpointLoadTracker lt({probe(3, "C", 1), probe(1, "A", 1), probe(2, "B", 1)});
    EXPECT_EQ(lt.best(), (std::pair<proxyid, std::string>{3, "C"}));
    lt.addLoad(3, t(0), 1);
    EXPECT_EQ(lt.best(), (std::pair<proxyid, std::string>{1, "A"}));
  }
}

// One forwarding through a session, for each way a backend (or the client)
// can end it: what reaches the client's writer, what the road is told, and
// what becomes of the session. The backends answer without sockets.
TEST(Forwarding, OutcomeOfEachAnswer) {
  using Failure = http::ProxyOutcome::Failure;
  const platform::Error refused = platform::NewError("dial tcp 10.0.0.1:80: connect: connection refused");
  const platform::Error hangUp = platform::NewError("client went away");
  struct Case {
    std::string name;
    testing::FakeTransport::Fn backend;
    std::shared_ptr<http::Body> body;  // of the request
    bool upgrade = false;
    // What the client's writer got.
    int status;
    std::string written;
    int flushes, hijacks;
    // What the road is told.
    Failure failure;
    std::string err;
    bool bodyRead, retryable;
    // Whether the session is still there.
    bool kept;
  };
  auto answer = [](testing::FakeAnswer a) {
    return [a](http::Request&) -> http::Task<platform::Result<testing::FakeAnswer>> { co_return a; };
  };
  auto failing = [](platform::Error e, std::size_t readFirst) {
    return [e, readFirst](http::Request& r) -> http::Task<platform::Result<testing::FakeAnswer>> {
      char buf[64];
      for (std::size_t got = 0; got < readFirst && r.body;) {
        auto n = co_await r.body->Read(std::span<char>(buf, sizeof buf));
        if (!n) co_return platform::Fail(platform::Errorf("write body: %w", n.error()));
        if (*n == 0) break;
        got += *n;
      }
      co_return platform::Fail(e);
    };
  };
  const Case cases[] = {
      {"an answer goes out once, with its status", answer({404, {}, "nope"}), nullptr, false, 404, "nope", 0, 0,
       Failure::kNone, "", false, false, true},
      {"a stream reaches the client as it arrives", answer({200, {}, "abc", true}), nullptr, false, 200, "abc", 1, 0,
       Failure::kNone, "", false, false, true},
      {"a backend's own 502 is held back", answer({502, {{"X-From", "A"}}, "A is unhappy"}), nullptr, false, 0, "",
       0, 0, Failure::kBackend, "reverse proxy got bad gateway", false, true, false},
      {"an unreachable backend", failing(refused, 0), std::make_shared<testing::StringBody>("hello"), false, 0, "",
       0, 0, Failure::kBackend, refused.Message(), false, true, false},
      {"a backend that took the body and hung up", failing(refused, 5),
       std::make_shared<testing::StringBody>("hello"), false, 0, "", 0, 0, Failure::kBackend, refused.Message(),
       true, false, false},
      {"a client that hangs up mid-body", failing(refused, 100), std::make_shared<testing::StringBody>("hel", hangUp),
       false, 0, "", 0, 0, Failure::kClient, hangUp.Message(), true, false, true},
      {"a protocol switch the client's connection cannot take",
       answer({101, {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, ""}), nullptr, true, 0, "", 0, 1,
       Failure::kBackend, "Hijack failed on protocol switch: feature not supported", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakePool pool;
    auto id = pool.add("A", c.backend);
    auto lg = std::make_shared<RecordingLogger>();
    sessionHandler s(lg);
    auto sid = s.newSession("A", id, pool.lookupReverseProxy(id).first);
    FakeWriter w;
    http::Request r;
    r.method = c.body ? "POST" : "GET";
    r.url = *http::ParseRequestTarget("/x", r.method);
    r.remoteAddr = "127.0.0.1:5555";
    r.body = c.body;
    r.contentLength = c.body ? -1 : 0;
    if (c.upgrade) {
      r.header.Set("Connection", "Upgrade");
      r.header.Set("Upgrade", "websocket");
    }
    auto res = http::RunSync<handleResult>([&] { return s.handleRequest(sid, w, r, "127.0.0.1"); });
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.writeHeaderCalls, c.status ? 1 : 0) << "one status, passed on once";
    EXPECT_EQ(w.body, c.written);
    EXPECT_FALSE(w.header.Has("X-From")) << "nothing of a failed answer reaches the client";
    EXPECT_EQ(w.flushes, c.flushes);
    EXPECT_EQ(w.hijacks, c.hijacks);
    EXPECT_EQ(res.id, id);
    EXPECT_EQ(res.outcome.failure, c.failure);
    EXPECT_EQ(res.err ? res.err.Message() : "", c.err);
    EXPECT_EQ(res.outcome.written, c.status != 0);
    EXPECT_EQ(res.outcome.bodyRead, c.bodyRead);
    EXPECT_EQ(res.retryable(), c.retryable);
    EXPECT_EQ(s.inflight(sid).has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ(s.inflight(sid), 0u);
    }
    EXPECT_EQ(lg->Find("warn", "destroying session").size(), c.failure == Failure::kBackend ? 1u : 0u);
    EXPECT_EQ(lg->Find("access").size(), c.failure == Failure::kNone ? 1u : 0u);
  }
}

// The choice of a target from the per-endpoint counters against the walk of
// every session (addLoad over forEachSession), over random tables: sessions
// made, requests started and ended, sessions removed, deleted and expired,
// with random probe lists (subsets of the endpoints, random check times).
TEST(LoadTracker, CountersGiveTheSameWinnerAsTheWalk) {
  std::mt19937_64 rnd(20240611);
  auto at = [](int64_t s) { return platform::Time::Unix(1700000000 + s, 0); };
  for (int table = 0; table < 40; ++table) {
    sessionHandler s(nullptr);
    const int endpoints = 1 + static_cast<int>(rnd() % 6);
    // Few distinct times, so that ties in both keys are common.
    const int64_t span = 1 + static_cast<int64_t>(rnd() % 20);
    std::vector<sessionid> ids;
    for (int step = 0; step < 400; ++step) {
      const auto op = rnd() % 100;
      if (op < 35 || ids.empty()) {
        proxyid ep = 1 + rnd() % static_cast<uint64_t>(endpoints);
        ids.push_back(s.newSession("e" + std::to_string(ep), ep, nullptr, at(static_cast<int64_t>(rnd() % span))));
      } else {
        const sessionid& id = ids[rnd() % ids.size()];
        if (op < 60) {
          (void)s.begin(id);
        } else if (op < 80) {
          s.end(id);
        } else if (op < 87) {
          s.remove(id);
        } else if (op < 94) {
          (void)s.deleteSession(id);
        } else {
          const auto cutoff = at(static_cast<int64_t>(rnd() % (span + 1)));
          std::size_t want = 0;
          s.forEachSession([&](std::string_view, proxyid, const platform::Time& last, uint64_t inflight) {
            if (inflight == 0 && last.Before(cutoff)) ++want;
            return false;
          });
          // Also walked a few sessions per hold of the mutex, so that the
          // walk goes on from where it stopped, past sessions in flight.
          EXPECT_EQ(s.expireSessions(cutoff, table % 3 == 0 ? kExpireBatch : 1 + table % 3), want);
        }
      }
      std::vector<endpointProbe> probes;
      for (proxyid ep = 1; ep <= static_cast<proxyid>(endpoints); ++ep) {
        if (rnd() % 4 == 0) continue;
        endpointProbe& p = probes.emplace_back();
        p.state.alive = true;
        p.state.lastcheck = at(static_cast<int64_t>(rnd() % span));
        p.id = ep;
        p.name = "e" + std::to_string(ep);
      }
      std::shuffle(probes.begin(), probes.end(), rnd);
      endpointLoadTracker walk(probes);
      s.forEachSession([&](std::string_view, proxyid ep, const platform::Time& last, uint64_t inflight) {
        walk.addLoad(ep, last, inflight);
        return false;
      });
      const endpointLoadTracker counted = s.endpointLoads(probes);
      ASSERT_EQ(counted.best(), walk.best()) << "table " << table << " step " << step;
      for (std::size_t i = 0; i < probes.size(); ++i) {
        ASSERT_EQ(counted.entries()[i].sessions, walk.entries()[i].sessions);
        ASSERT_EQ(counted.entries()[i].probe.state.lastcheck.Unix(), walk.entries()[i].probe.state.lastcheck.Unix());
      }
    }
  }
}

}  // namespace
}  // namespace tarnisol::loadbalancer
