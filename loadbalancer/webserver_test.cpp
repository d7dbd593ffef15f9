#include "loadbalancer/webserver.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "tests/support/http_fakes.hpp"
#include "tests/support/lb_fakes.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/simulated_time.hpp"
#include "tests/support/wait.hpp"

namespace tarnisol::loadbalancer {
namespace {

namespace http = platform::http;
using testing::Backend;
using testing::RecordingLogger;
using testing::Count;
using testing::FakeWriter;
using testing::ParseResponse;
using testing::RawExchange;
using testing::WaitFor;
using namespace std::chrono_literals;

std::string get(const std::string& path, const std::string& cookie = "", const std::string& method = "GET",
                const std::string& extra = "") {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: lb.test\r\nConnection: close\r\n";
  if (!cookie.empty()) req += "Cookie: tarnisol-proxy-id=" + cookie + "\r\n";
  req += extra + "\r\n";
  return req;
}

// The session id of a Set-Cookie answer, empty when none was set.
std::string cookieOf(const testing::RawResponse& r) {
  std::string v = r.Get("set-cookie");
  const std::string pre = "tarnisol-proxy-id=";
  if (!v.starts_with(pre)) return "";
  return v.substr(pre.size(), 32);
}

// A certificate and key for a TLS front (cert.pem, key.pem in the folder),
// made once.
const std::string& frontCertDir() {
  static const std::string dir = [] {
    std::string d = "/tmp/lbws-cert-" + std::to_string(::getpid());
    std::filesystem::create_directories(d);
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                      "-subj /CN=localhost -keyout " + d + "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return d;
  }();
  return dir;
}

constexpr auto kCloseWait = std::chrono::seconds(10);  // bound of every wait for a close

// A load balancer in front of in-process backends, plain HTTP on loopback
// (TLS with `tlsFront`).
class Road : public ::testing::Test {
 protected:
  void start(std::vector<Backend*> backends, platform::Duration interval = platform::Second * 30,
             platform::Duration lifetime = platform::Minute * 60, timings t = {},
             std::shared_ptr<platform::TimeSource> clk = nullptr) {
    std::vector<std::string> hosts;
    for (auto* b : backends) hosts.push_back(b->host());
    startHosts(hosts, interval, lifetime, t, clk);
  }
  void startHosts(const std::vector<std::string>& hosts, platform::Duration interval = platform::Second * 30,
                  platform::Duration lifetime = platform::Minute * 60, timings t = {},
                  std::shared_ptr<platform::TimeSource> clk = nullptr) {
    std::map<std::string, std::shared_ptr<override>> ov;
    char name = 'A';
    for (const auto& h : hosts) {
      auto o = std::make_shared<override>();
      o->Webserver = h;
      o->Insecure_Disable_HTTPS = true;
      ov[std::string(1, name++)] = o;
    }
    auto ec = newEndpointControl(true, false, nullptr, ov, lg, t, clk);
    ASSERT_TRUE(ec.has_value());
    pool = *ec;
    pool->test();
    const std::string cert = tlsFront ? frontCertDir() + "/cert.pem" : "";
    const std::string key = tlsFront ? frontCertDir() + "/key.pem" : "";
    auto ws = newWebserver(true, !tlsFront, interval, lifetime, 0, "127.0.0.1", cert, key, lg, pool, t, clk);
    ASSERT_TRUE(ws.has_value()) << ws.error().Message();
    web = *ws;
    queue = platform::Chan<platform::Error>(1);
    web->Start(queue);
    port = web->listener()->Port();
  }
  void TearDown() override {
    if (web) (void)web->Close();
  }
  testing::RawResponse ask(const std::string& req, std::string* raw = nullptr) {
    std::string r = RawExchange(port, req);
    if (raw) *raw = r;
    return ParseResponse(r);
  }
  // The session a first request to the front (TLS with `tlsFront`) is
  // given; empty when no answer came.
  std::string newSession() {
    std::string first;
    testing::FrontClient f(port, tlsFront);
    if (!f.Send(get("/")) || !f.ReadToEnd(first, kCloseWait)) return {};
    return cookieOf(ParseResponse(first));
  }
  proxyid idOf(const std::string& name) {
    for (auto& e : pool->snapshot()) {
      if (e->cfg().name == name) return e->cfg().id;
    }
    return 0;
  }

  std::shared_ptr<RecordingLogger> lg = std::make_shared<RecordingLogger>();
  std::shared_ptr<endpointControl> pool;
  std::shared_ptr<webserver> web;
  platform::Chan<platform::Error> queue;
  int port = 0;
  bool tlsFront = false;
};

TEST_F(Road, StickyAcrossRequests) {
  Backend a(testing::Answer("A")), b(testing::Answer("B"));
  start({&a, &b});
  auto first = ask(get("/x"));
  ASSERT_EQ(first.status, 200);
  std::string id = cookieOf(first);
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(first.Get("set-cookie"), "tarnisol-proxy-id=" + id + "; Path=/; SameSite=Strict");
  for (int i = 0; i < 20; ++i) {
    auto r = ask(get("/x?i=" + std::to_string(i), id));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, first.body);
    EXPECT_EQ(r.Get("set-cookie"), "") << "a known session gets no new cookie";
  }
  EXPECT_EQ(web->sessions().size(), 1u);
  auto news = lg->Find("info", "new session assignment");
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].id, 0x200000d6u);
  EXPECT_EQ(news[0].Get("target"), first.body);
  EXPECT_EQ(news[0].Get("client"), "127.0.0.1");
  // The backend sees the client's own Host and the forwarded-for chain.
  Backend& served = first.body == "A" ? a : b;
  std::lock_guard l(served.mu);
  EXPECT_EQ(served.lastHeader.Get("X-Forwarded-For"), "127.0.0.1, 127.0.0.1");
  EXPECT_FALSE(served.lastHeader.Has("User-Agent"));
}

TEST_F(Road, UnknownOrMalformedSessionGetsANewOne) {
  Backend a(testing::Answer("A"));
  start({&a});
  for (std::string bad : {std::string(32, 'z'), std::string(31, 'z'), std::string(33, 'z')}) {
    auto r = ask(get("/", bad));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(cookieOf(r).size(), 32u) << bad.size();
    EXPECT_NE(cookieOf(r), bad);
  }
  EXPECT_TRUE(lg->Find("warn", "destroying session").empty()) << "nothing is recorded for an unknown id";
}

std::atomic<bool> gRelease{false};

// A backend's answer: `name`, for /slow only once gRelease is set (or after
// `waits` times 10 ms, so that a test ends whatever happens).
auto slowUntilReleased(std::string name, int waits = 500) {
  return [name, waits](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    if (r.url.path == "/slow") {
      for (int i = 0; i < waits && !gRelease; ++i) co_await testing::Sleep(10ms);
    }
    co_await w.Write(name);
  };
}

TEST_F(Road, NewClientGoesToTheLeastLoaded) {
  gRelease = false;
  Backend a(slowUntilReleased("A")), b(slowUntilReleased("B"));
  start({&a, &b});
  auto first = ask(get("/"));
  std::string id = cookieOf(first);
  ASSERT_FALSE(id.empty());
  // Three slow requests in flight through the first session.
  std::vector<std::future<std::string>> slow;
  for (int i = 0; i < 3; ++i) slow.push_back(std::async(std::launch::async, [&] { return RawExchange(port, get("/slow", id)); }));
  ASSERT_TRUE(WaitFor([&] {
    auto n = web->sessions().inflight(id);
    return n && *n == 3u;
  }));
  // Many new clients while those run: all go to the other backend.
  for (int i = 0; i < 5; ++i) {
    auto r = ask(get("/"));
    EXPECT_NE(r.body, first.body) << i;
  }
  gRelease = true;
  for (auto& f : slow) EXPECT_EQ(ParseResponse(f.get()).body, first.body);
}

// Clients that never send their cookie back fill the session table only up
// to its bound: from there each new session ends an idle one, sticky
// sessions with requests in flight stay, and the tick after such ends writes
// one warning with their count.
TEST_F(Road, CookielessLoadStopsAtTheSessionBound) {
  gRelease = false;
  Backend a(slowUntilReleased("A"));
  auto clk = std::make_shared<testing::SimulatedTime>();
  timings t;
  t.maxSessions = 16;
  start({&a}, platform::Second * 30, platform::Minute * 60, t, clk);
  ASSERT_TRUE(clk->AwaitSleeps(1));

  // Three sticky clients, each with a slow request in flight.
  std::vector<std::string> sticky;
  std::vector<std::future<std::string>> slow;
  for (int i = 0; i < 3; ++i) {
    sticky.push_back(cookieOf(ask(get("/"))));
    ASSERT_EQ(sticky.back().size(), 32u);
    slow.push_back(std::async(std::launch::async, [&, id = sticky.back()] { return RawExchange(port, get("/slow", id)); }));
  }
  ASSERT_TRUE(WaitFor([&] {
    return std::all_of(sticky.begin(), sticky.end(), [&](auto& id) { return web->sessions().inflight(id) == 1u; });
  }));

  constexpr int kCookieless = 200;
  std::size_t most = 0;
  for (int i = 0; i < kCookieless; ++i) {
    auto r = ask(get("/"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(cookieOf(r).size(), 32u);
    most = std::max(most, web->sessions().size());
  }
  EXPECT_EQ(most, 16u);
  for (const auto& id : sticky) EXPECT_EQ(web->sessions().inflight(id), 1u);
  gRelease = true;
  for (auto& f : slow) EXPECT_EQ(ParseResponse(f.get()).body, "A");
  for (const auto& id : sticky) {
    auto r = ask(get("/", id));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(cookieOf(r), "") << "still its session";
  }

  clk->Advance(platform::Second * 30);
  ASSERT_TRUE(clk->AwaitSleeps(2));
  auto warns = lg->Find("warn", "session table full, idle sessions ended early");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].id, 0x40000180u);
  EXPECT_EQ(warns[0].Get("ended"), std::to_string(3 + kCookieless - 16));
  EXPECT_EQ(warns[0].Get("sessions"), "16");
  EXPECT_EQ(warns[0].Get("limit"), "16");
  // A tick without sessions ended early writes none.
  clk->Advance(platform::Second * 30);
  ASSERT_TRUE(clk->AwaitSleeps(3));
  EXPECT_EQ(lg->Find("warn", "session table full, idle sessions ended early").size(), 1u);
}

TEST_F(Road, FailoverToAnAliveBackend) {
  Backend a(testing::Answer("A")), b(testing::Answer("B"));
  start({&a, &b});
  auto first = ask(get("/"));
  std::string id = cookieOf(first);
  Backend& gone = first.body == "A" ? a : b;
  std::string other = first.body == "A" ? "B" : "A";
  gone.stop();
  lg->Clear();
  std::string raw;
  auto r = ask(get("/again", id), &raw);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, other);
  EXPECT_EQ(Count(raw, "HTTP/1.1 "), 1) << raw;
  std::string id2 = cookieOf(r);
  EXPECT_EQ(id2.size(), 32u);
  EXPECT_NE(id2, id);
  auto destroyed = lg->Find("warn", "destroying session");
  ASSERT_EQ(destroyed.size(), 1u);
  EXPECT_EQ(destroyed[0].id, 0x4000007fu);
  EXPECT_EQ(destroyed[0].Get("client"), "127.0.0.1");
  EXPECT_EQ(destroyed[0].Get("target"), first.body);
  EXPECT_FALSE(destroyed[0].Get("error").empty());
  auto offline = lg->Find("info", "endpoint went offline");
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(offline[0].Get("name"), first.body);
  EXPECT_FALSE(web->sessions().inflight(id).has_value());
  // The old cookie now names nothing: a new session again, on the alive one.
  auto r3 = ask(get("/", id));
  EXPECT_EQ(r3.body, other);
}

TEST_F(Road, ABackendsOwn502IsRetriedCleanly) {
  Backend a([](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    if (r.url.path == "/api/test") {
      co_await w.Write("ok");
      co_return;
    }
    w.Header().Set("X-From", "A");
    w.WriteHeader(502);
    co_await w.Write("A is unhappy");
  });
  Backend b(testing::Answer("B"));
  start({&a, &b});
  // Put a session on A.
  auto sid = web->sessions().newSession("A", idOf("A"), pool->lookupReverseProxy(idOf("A")).first);
  std::string raw;
  auto r = ask(get("/page", sid), &raw);
  EXPECT_EQ(r.status, 200) << raw;
  EXPECT_EQ(r.body, "B");
  EXPECT_EQ(r.Get("x-from"), "") << "nothing of the failed answer reaches the client";
  EXPECT_EQ(Count(raw, "HTTP/1.1 "), 1);
  EXPECT_EQ(Count(raw, "Set-Cookie:"), 1);
  auto destroyed = lg->Find("warn", "destroying session");
  ASSERT_EQ(destroyed.size(), 1u);
  EXPECT_EQ(destroyed[0].Get("error"), "reverse proxy got bad gateway");
}

TEST_F(Road, AConsumedBodyIsNotSentTwice) {
  // A reads the body and hangs up without an answer.
  Backend a([](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    if (r.url.path == "/api/test") {
      co_await w.Write("ok");
      co_return;
    }
    (void)co_await testing::ReadBody(r);
    auto h = co_await w.Hijack();
    if (h) h->conn->Close();
  });
  Backend b(testing::Answer("B"));
  start({&a, &b});
  auto sid = web->sessions().newSession("A", idOf("A"), pool->lookupReverseProxy(idOf("A")).first);
  std::string body(1000, 'x');
  std::string raw;
  auto r = ask(get("/post", sid, "POST", "Content-Length: 1000\r\n") + body, &raw);
  EXPECT_EQ(r.status, 502) << raw;
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Count(raw, "HTTP/1.1 "), 1);
  EXPECT_EQ(b.hits.load() - b.tests.load(), 0) << "the body went to A once and nowhere else";
  EXPECT_FALSE(web->sessions().inflight(sid).has_value());
}

TEST_F(Road, AnUntouchedBodyIsRetried) {
  std::string got;
  std::mutex mu;
  Backend b([&](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    std::string body = co_await testing::ReadBody(r);
    {
      std::lock_guard l(mu);
      if (r.url.path != "/api/test") got = body;
    }
    co_await w.Write("B");
  });
  start({&b});
  // A session toward a port where nothing listens: the connection is refused
  // before anything of the body is read.
  auto dead = *newEndpoint(99, "dead", "127.0.0.1:1", true, false, false);
  auto sid = web->sessions().newSession("dead", 99, dead->rp());
  std::string raw;
  auto r = ask(get("/post", sid, "POST", "Content-Length: 5\r\n") + "hello", &raw);
  EXPECT_EQ(r.status, 200) << raw;
  EXPECT_EQ(r.body, "B");
  std::lock_guard l(mu);
  EXPECT_EQ(got, "hello");
}

TEST_F(Road, AClientThatHangsUpIsNoBackendFailure) {
  Backend a([](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    (void)co_await testing::ReadBody(r);
    co_await w.Write("A");
  });
  start({&a});
  auto first = ask(get("/"));
  std::string id = cookieOf(first);
  ASSERT_FALSE(id.empty());
  int tests = a.tests.load();
  lg->Clear();
  // Announce a large body, send a little and go away.
  RawExchange(port, get("/upload", id, "POST", "Content-Length: 100000\r\n") + std::string(100, 'y'), true);
  ASSERT_TRUE(WaitFor([&] {
    auto n = web->sessions().inflight(id);
    return n && *n == 0u && a.hits.load() >= 2;
  }));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(web->sessions().inflight(id).has_value()) << "the session stays";
  EXPECT_TRUE(lg->Find("warn", "destroying session").empty());
  EXPECT_EQ(a.tests.load(), tests) << "the backend is not re-tested";
  auto r = ask(get("/", id));
  EXPECT_EQ(r.body, "A");
  EXPECT_EQ(cookieOf(r), "") << "still the same session";
}

TEST_F(Road, NoBackendAlive) {
  Backend a(testing::Answer("A"));
  start({&a});
  a.stop();
  pool->test();
  std::string raw;
  auto r = ask(get("/"), &raw);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Get("set-cookie"), "");
  auto errs = lg->Find("error", "failed to handle request");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].id, 0xf0000043u);
  EXPECT_EQ(errs[0].Get("error"), "All endpoints are down");
  EXPECT_EQ(errs[0].Get("client"), "127.0.0.1");
}

// With no backend alive, every request is answered 502 but the error
// record is written at most once a second, with the number of requests it
// stands for; the tick writes what the last second left.
TEST_F(Road, NoBackendAliveIsRecordedOnceASecond) {
  Backend a(testing::Answer("A"));
  auto clk = std::make_shared<testing::SimulatedTime>();
  start({&a}, platform::Second * 30, platform::Minute * 60, {}, clk);
  ASSERT_TRUE(clk->AwaitSleeps(1));
  a.stop();
  pool->test();
  auto records = [&] { return lg->Find("error", "failed to handle request"); };
  // `n` requests, all answered 502.
  auto requests = [&](int n) {
    for (int i = 0; i < n; ++i) EXPECT_EQ(ask(get("/")).status, 502);
  };
  requests(20);
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].id, 0xf0000043u);
  EXPECT_EQ(records()[0].Get("error"), "All endpoints are down");
  EXPECT_EQ(records()[0].Get("client"), "127.0.0.1");
  EXPECT_EQ(records()[0].Get("requests"), "1");
  clk->Advance(kConditionRecordInterval);
  requests(6);
  ASSERT_EQ(records().size(), 2u);
  EXPECT_EQ(records()[1].Get("requests"), "20") << "the 19 held back and this one";
  // The tick writes the last five, without a client of its own.
  clk->Advance(platform::Second * 30);
  ASSERT_TRUE(clk->AwaitSleeps(2));
  ASSERT_EQ(records().size(), 3u);
  EXPECT_EQ(records()[2].Get("requests"), "5");
  EXPECT_EQ(records()[2].Get("error"), "All endpoints are down");
  std::vector<std::string> keys;
  const auto third = records()[2];
  for (const auto& kv : third.kvs) keys.push_back(kv.Name);
  EXPECT_EQ(keys, (std::vector<std::string>{"error", "requests"}));
  // Nothing left: the next tick writes none.
  clk->Advance(platform::Second * 30);
  ASSERT_TRUE(clk->AwaitSleeps(3));
  EXPECT_EQ(records().size(), 3u);
  // The end of serving writes what is left, however soon after the last.
  requests(1);
  requests(3);
  EXPECT_EQ(records().size(), 4u);
  EXPECT_FALSE(web->Close());
  ASSERT_TRUE(WaitFor([&] { return records().size() == 5u; }));
  EXPECT_EQ(records()[4].Get("requests"), "3");
}

TEST_F(Road, NewSessionFailure) {
  // Alive by its test, but every other request fails.
  Backend a([](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    if (r.url.path != "/api/test") w.WriteHeader(502);
    co_await w.Write("x");
  });
  start({&a});
  std::string raw;
  auto r = ask(get("/"), &raw);
  EXPECT_EQ(r.status, 502) << raw;
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Count(raw, "HTTP/1.1 "), 1);
  auto errs = lg->Find("error", "failed to handle request, multiple gateway failures");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].id, 0xf0000044u);
  EXPECT_EQ(errs[0].Get("error"), "reverse proxy got bad gateway");
  EXPECT_EQ(web->sessions().size(), 0u);
}

TEST_F(Road, Logout) {
  Backend a([](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    if (r.url.RequestURI() == "/api/logout?deny=1") w.WriteHeader(401);
    co_await w.Write("A");
  });
  start({&a});
  std::string id = cookieOf(ask(get("/")));
  ASSERT_FALSE(id.empty());
  lg->Clear();
  EXPECT_EQ(ask(get("/api/logout", id)).status, 200);
  EXPECT_TRUE(web->sessions().inflight(id).has_value()) << "GET does not end the session";
  EXPECT_EQ(ask(get("/api/logout?deny=1", id, "PUT")).status, 401);
  EXPECT_TRUE(web->sessions().inflight(id).has_value()) << "a refused logout does not end the session";
  EXPECT_EQ(lg->Find("access", "").size(), 2u);
  EXPECT_EQ(ask(get("/api/logout", id, "PUT")).status, 200);
  EXPECT_FALSE(web->sessions().inflight(id).has_value());
  auto out = lg->Find("info", "destroying session due to logout");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 0x200000d3u);
  EXPECT_EQ(out[0].Get("client"), "127.0.0.1");
  EXPECT_EQ(lg->Find("access", "").size(), 2u) << "no access record for the logout";
  auto next = ask(get("/", id));
  EXPECT_EQ(cookieOf(next).size(), 32u);
}

TEST_F(Road, ExpiryAtATick) {
  Backend a(testing::Answer("A"));
  auto clk = std::make_shared<testing::SimulatedTime>();
  start({&a}, platform::Second * 30, platform::Minute * 60, {}, clk);
  EXPECT_EQ(web->updateInterval(), platform::Second * 30);
  ASSERT_TRUE(clk->AwaitSleeps(1)) << "the routine waits for its first tick";
  std::string id = cookieOf(ask(get("/")));
  ASSERT_FALSE(id.empty());
  // A tick before the session's lifetime is over keeps it.
  clk->Advance(platform::Second * 30);
  ASSERT_TRUE(clk->AwaitSleeps(2));
  EXPECT_TRUE(web->sessions().inflight(id).has_value());
  // The first tick after it ends it.
  clk->Advance(platform::Minute * 60);
  ASSERT_TRUE(clk->AwaitSleeps(3));
  EXPECT_FALSE(web->sessions().inflight(id).has_value());
}

TEST_F(Road, StartAndClose) {
  Backend a(testing::Answer("A"));
  start({&a});
  platform::Chan<platform::Error> q2(1);
  web->Start(q2);
  auto v = q2.Receive();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, ErrAlreadyRunning);
  web->Start({});  // no channel: nothing to say
  EXPECT_FALSE(web->Close());
  EXPECT_EQ(web->Close(), ErrNotRunning);
  EXPECT_EQ(web->Close().Message(), "not running");
  auto end = queue.Receive();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, http::ErrServerClosed);
  EXPECT_FALSE(queue.Receive().has_value()) << "the channel is closed";
  EXPECT_EQ(RawExchange(port, get("/")), "") << "no longer listening";
  web.reset();
}

// Close waits for a request in progress only until the shutdown limit
// (scaled down here): it returns the deadline error while the request still
// runs, and the request still ends with its answer.
TEST_F(Road, CloseWaitsOnlyUntilTheShutdownLimit) {
  gRelease = false;
  Backend a(slowUntilReleased("A", 3000));
  timings t;
  t.shutdown = platform::Millisecond * 100;
  start({&a}, platform::Second * 30, platform::Minute * 60, t);
  auto slow = std::async(std::launch::async, [&] { return RawExchange(port, get("/slow"), false, 60s); });
  ASSERT_TRUE(WaitFor([&] { return a.hits.load() > a.tests.load(); }));
  platform::Error err = web->Close();
  EXPECT_EQ(err, platform::ErrDeadlineExceeded);
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the request was still running";
  gRelease = true;
  EXPECT_EQ(ParseResponse(slow.get()).body, "A");
}

// The client-side limits of the timings record, scaled down.
timings shortClientLimits() {
  timings t;
  t.tlsHandshake = t.requestHead = t.idle = platform::Millisecond * 300;
  return t;
}
// The backend's answer-head limit, scaled down.
timings shortBackendLimit() {
  timings t;
  t.backendResponseHead = platform::Millisecond * 300;
  return t;
}

// A backend that switches /ws to a plain echo: its 101 and the first bytes
// of the new protocol go out in one write, then whatever it reads comes
// back.
testing::Backend::Fn switchingEcho() {
  return [](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    if (r.url.path != "/ws") {
      co_await w.Write("A");
      co_return;
    }
    auto h = co_await w.Hijack();
    if (!h) co_return;
    if (!co_await h->conn->Write("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nhello")) {
      char buf[256];
      for (;;) {
        auto n = co_await h->conn->Read(buf);
        if (!n || co_await h->conn->Write(std::string_view(buf, *n))) break;
      }
    }
    h->conn->Close();
  };
}

// A switched connection (a websocket) outlives its request: the graceful
// shutdown neither waits for it nor closes it, the bytes that came with the
// backend's 101 reach the client, and only when it ends does its session's
// request in flight end and its access record (status 0) get written.
TEST_F(Road, ASwitchedConnectionOutlivesTheShutdown) {
  Backend a(switchingEcho());
  start({&a});
  int fd = testing::Dial(port);
  ASSERT_TRUE(testing::SendAll(fd, "GET /ws HTTP/1.1\r\nHost: lb.test\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(testing::ReadUntil(fd, "\r\n\r\nhello", kCloseWait, got)) << got;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << got;
  std::string sid;
  web->sessions().forEachSession([&](std::string_view s, proxyid, const platform::Time&, uint64_t) {
    sid = s;
    return true;
  });
  ASSERT_EQ(sid.size(), 32u);
  EXPECT_EQ(web->sessions().inflight(sid), std::optional<uint64_t>(1));
  EXPECT_TRUE(lg->Find("access", "").empty()) << "nothing is logged while the connection lasts";

  EXPECT_FALSE(web->Close()) << "the shutdown waits for nothing";
  got.clear();
  ASSERT_TRUE(testing::SendAll(fd, "ping"));
  EXPECT_TRUE(testing::ReadUntil(fd, "ping", kCloseWait, got)) << "the tunnel runs on: " << got;
  ::close(fd);

  ASSERT_TRUE(WaitFor([&] { return !lg->Find("access", "").empty(); }));
  auto acc = lg->Find("access", "");
  ASSERT_EQ(acc.size(), 1u);
  EXPECT_EQ(acc[0].Get("status"), "0");
  EXPECT_EQ(acc[0].Get("url"), "A");
  EXPECT_EQ(acc[0].Get("method"), "GET");
  EXPECT_EQ(web->sessions().inflight(sid), std::optional<uint64_t>(0));
}

TEST_F(Road, ClientLimitsOnlyWhereNoRequestIsInProgress) {
  Backend a([](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    // Longer than every client limit: an answer in progress is not cut.
    if (r.url.path == "/slow") co_await testing::Sleep(1500ms);
    co_await w.Write("A");
  });
  start({&a}, platform::Second * 30, platform::Minute * 60, shortClientLimits());
  // A connection that sends nothing.
  int silent = testing::Dial(port);
  EXPECT_TRUE(testing::ClosedWithin(silent, kCloseWait));
  ::close(silent);
  // A head dripped a byte at a time.
  int drip = testing::Dial(port);
  const std::string head = "GET / HTTP/1.1\r\nHost: lb.test\r\nX-Slow: " + std::string(200, 'a');
  bool cut = false;
  for (char c : head) {
    if (::send(drip, &c, 1, MSG_NOSIGNAL) != 1 || testing::ClosedWithin(drip, 50ms)) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut);
  ::close(drip);
  // A kept-alive connection idle after its answer.
  int idle = testing::Dial(port);
  const std::string req = "GET / HTTP/1.1\r\nHost: lb.test\r\n\r\n";
  ::send(idle, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  EXPECT_TRUE(testing::ClosedWithin(idle, kCloseWait, &got));
  EXPECT_EQ(ParseResponse(got).body, "A");
  ::close(idle);
  // The slow answer arrives whole.
  auto r = ask(get("/slow"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "A");
}

TEST_F(Road, ABackendThatNeverAnswersGives502) {
  gRelease = false;
  std::atomic<int> hangs{0};
  Backend a([&](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    if (r.url.path == "/hang") {
      ++hangs;
      // Far past the answer-head limit (bounded, so that the test ends).
      for (int i = 0; i < 500 && !gRelease; ++i) co_await testing::Sleep(10ms);
    }
    co_await w.Write("A");
  });
  start({&a}, platform::Second * 30, platform::Minute * 60, shortBackendLimit());
  auto first = ask(get("/"));
  const std::string sid = cookieOf(first);
  ASSERT_EQ(sid.size(), 32u);
  std::string raw;
  auto r = ask(get("/hang", sid), &raw);
  gRelease = true;
  EXPECT_EQ(r.status, 502) << raw;
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Count(raw, "HTTP/1.1 "), 1);
  EXPECT_EQ(hangs.load(), 1) << "a request the backend may still act on is not sent again";
  // The failed forwarding ended the session: nothing stays in flight.
  EXPECT_FALSE(web->sessions().inflight(sid).has_value());
  auto destroyed = lg->Find("warn", "destroying session");
  ASSERT_EQ(destroyed.size(), 1u);
  EXPECT_EQ(destroyed[0].Get("error"), "net/http: timeout awaiting response headers");
  // The endpoint answers its test: it is not marked dead for this alone.
  EXPECT_TRUE(pool->snapshot().front()->state().alive);
  EXPECT_TRUE(lg->Find("info", "endpoint went offline").empty());
  EXPECT_EQ(ask(get("/")).body, "A");
}

TEST_F(Road, BrokenChunkFramingIsAnswered400) {
  std::atomic<int> started{0};
  std::mutex mu;
  std::vector<std::string> bodyErrors;
  Backend a([&](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    if (r.url.path == "/api/test") {
      co_await w.Write("ok");
      co_return;
    }
    ++started;
    // Reads the forwarded body to its end or its failure.
    char buf[4096];
    for (;;) {
      auto n = co_await r.body->Read(std::span<char>(buf, sizeof buf));
      if (!n) {
        std::lock_guard l(mu);
        bodyErrors.push_back(n.error().Message());
        break;
      }
      if (*n == 0) break;
    }
    co_await w.Write("A");
  });
  start({&a});
  const std::string head = "POST /up HTTP/1.1\r\nHost: lb.test\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each sent after the head went to the backend.
  const std::string bad[] = {
      "ffffffffffffffff\r\nabc",            // beyond 2^63-1
      "8000000000000000\r\nabc",            // 2^63
      "5\nhello\n0\n\n",                   // bare LF
      "5\r\nhello\r\n0\n\r\n",             // bare LF on the last chunk
  };
  for (const auto& tail : bad) {
    SCOPED_TRACE(tail);
    const int before = started.load();
    int fd = testing::Dial(port);
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(WaitFor([&] { return started.load() > before; }));
    ::send(fd, tail.data(), tail.size(), MSG_NOSIGNAL);
    std::string got;
    EXPECT_TRUE(testing::ClosedWithin(fd, kCloseWait, &got));
    ::close(fd);
    EXPECT_EQ(ParseResponse(got).status, 400) << got;
    EXPECT_EQ(Count(got, "HTTP/1.1 "), 1) << got;
  }
  // Each time the backend's side of the body ended broken: its connection
  // was closed, nothing waits on it.
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard l(mu);
    return bodyErrors.size() == std::size(bad);
  }));
  // A good chunked body still goes through.
  auto ok = ask("POST /up HTTP/1.1\r\nHost: lb.test\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                "5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(ok.status, 200);
}

// A request body that stops coming, with the body limit of the timings
// record scaled down: the request ends (408, the client's connection
// closed), the backend's side of the body ends broken (its connection
// closed), and the session's count is released. A body that keeps coming
// for many times the limit, and a long answer after a body, are not cut.
TEST_F(Road, ABodyThatStopsComingEndsTheRequest) {
  constexpr auto kBodyLimit = platform::Millisecond * 300;
  constexpr auto kDrip = 50ms;        // well within kBodyLimit
  constexpr auto kLongAnswer = 1500ms;  // well past kBodyLimit
  std::mutex mu;
  std::vector<std::string> read;  // what the backend made of each body
  Backend a([&](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    if (r.url.path == "/api/test" || !r.body) {
      co_await w.Write("ok");
      co_return;
    }
    std::string got, err;
    char buf[4096];
    for (;;) {
      auto n = co_await r.body->Read(std::span<char>(buf, sizeof buf));
      if (!n) {
        err = n.error().Message();
        break;
      }
      if (*n == 0) break;
      got.append(buf, *n);
    }
    {
      std::lock_guard l(mu);
      read.push_back(err.empty() ? std::to_string(got.size()) + " bytes" : err);
    }
    if (r.url.path == "/slow") co_await testing::Sleep(kLongAnswer);
    co_await w.Write("A");
  });
  timings t;
  t.requestBody = kBodyLimit;
  start({&a}, platform::Second * 30, platform::Minute * 60, t);
  const std::string sid = cookieOf(ask(get("/")));
  ASSERT_EQ(sid.size(), 32u);
  auto backendRead = [&](std::size_t n) {
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard l(mu);
      return read.size() >= n;
    }));
    std::lock_guard l(mu);
    return read.size() >= n ? read[n - 1] : std::string("nothing");
  };

  // 10 of 100 bytes, then nothing.
  int fd = testing::Dial(port);
  const std::string stalled = get("/up", sid, "POST", "Content-Length: 100\r\n") + std::string(10, 'b');
  ASSERT_TRUE(testing::SendAll(fd, stalled));
  std::string got;
  EXPECT_TRUE(testing::ClosedWithin(fd, kCloseWait, &got)) << "the client's connection stays";
  EXPECT_EQ(ParseResponse(got).status, 408) << got;
  EXPECT_EQ(ParseResponse(got).Get("connection"), "close") << got;
  EXPECT_EQ(backendRead(1), "unexpected EOF") << "the backend's connection stays";
  EXPECT_EQ(web->sessions().inflight(sid), std::optional<uint64_t>(0));
  EXPECT_TRUE(lg->Find("warn", "destroying session").empty()) << "not the backend's failure";
  ::close(fd);

  // 30 bytes, one every kDrip: five times the limit in all.
  fd = testing::Dial(port);
  ASSERT_TRUE(testing::SendAll(fd, get("/up", sid, "POST", "Content-Length: 30\r\n")));
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(kDrip);
    ASSERT_TRUE(testing::SendAll(fd, "d")) << i;
  }
  got.clear();
  EXPECT_TRUE(testing::ClosedWithin(fd, kCloseWait, &got));
  ::close(fd);
  EXPECT_EQ(ParseResponse(got).status, 200) << got;
  EXPECT_EQ(backendRead(2), "30 bytes");

  // A long answer once the body is in.
  auto slow = ask(get("/slow", sid, "POST", "Content-Length: 5\r\n") + "hello");
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "A");
  EXPECT_EQ(backendRead(3), "5 bytes");
  EXPECT_EQ(web->sessions().inflight(sid), std::optional<uint64_t>(0));
}

// The answer that /stall-body of a RawBackend begins with: the head and
// its first bytes.
bool stalledAnswerCame(const std::string& got) {
  const auto end = got.find("\r\n\r\n");
  return end != std::string::npos && got.size() >= end + 4 + 100;
}

// Clients that leave while their requests are forwarded to a backend that
// stalls its answer's head or its body, by closing their connections or by
// a reset, over plain HTTP and TLS: within a second the backend connections
// are closed and the process holds no more descriptors than before the
// clients came; the session stays, with nothing in flight; nothing is
// recorded beyond what a cut answer writes (its access record).
TEST_F(Road, ClientsThatLeaveEndTheirForwardings) {
  constexpr int kClients = 20;
  constexpr auto kGoneWithin = 1000ms;
  struct Case {
    const char* what;
    bool tls;
    const char* path;
    bool reset;
  };
  const Case cases[] = {
      {"plain, head stalled, closed", false, "/stall-head", false},
      {"plain, body stalled, closed", false, "/stall-body", false},
      {"plain, head stalled, reset", false, "/stall-head", true},
      {"TLS, head stalled, closed", true, "/stall-head", false},
      {"TLS, body stalled, closed", true, "/stall-body", false},
      {"TLS, body stalled, reset", true, "/stall-body", true},
  };
  testing::RawBackend b;
  for (bool tls : {false, true}) {
    if (web) (void)web->Close();
    tlsFront = tls;
    startHosts({b.host()});
    for (const Case& c : cases) {
      if (c.tls != tls) continue;
      SCOPED_TRACE(c.what);
      const std::string sid = newSession();
      ASSERT_EQ(sid.size(), 32u);
      lg->Clear();
      const std::size_t fds = testing::OpenDescriptors();
      const int stalled = b.Stalled();

      std::vector<std::unique_ptr<testing::FrontClient>> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<testing::FrontClient>(port, tls));
        ASSERT_TRUE(clients.back()->ok());
        ASSERT_TRUE(clients.back()->Send(get(c.path, sid)));
      }
      ASSERT_TRUE(WaitFor([&] { return b.Stalled() - stalled == kClients; }));
      if (std::string_view(c.path) == "/stall-body") {
        // What came is read, so that a close is an orderly end.
        for (auto& cl : clients) {
          std::string got;
          while (!stalledAnswerCame(got)) ASSERT_TRUE(cl->Read(got, kCloseWait)) << got;
        }
      }
      EXPECT_EQ(web->sessions().inflight(sid), std::optional<uint64_t>(kClients));

      for (auto& cl : clients) cl->Leave(c.reset);
      clients.clear();
      EXPECT_TRUE(WaitFor([&] { return b.Held() == 0 && testing::OpenDescriptors() <= fds; }, kGoneWithin))
          << "backend connections held " << b.Held() << ", descriptors " << testing::OpenDescriptors()
          << " (before the clients: " << fds << ")";
      // The requests end right after their backend connections close.
      EXPECT_TRUE(WaitFor([&] { return web->sessions().inflight(sid) == std::optional<uint64_t>(0); }, kGoneWithin))
          << "the session stays, nothing in flight";
      if (std::string_view(c.path) == "/stall-body") {
        EXPECT_TRUE(WaitFor([&] { return lg->Find("access").size() >= static_cast<std::size_t>(kClients); }, kGoneWithin));
      }
      EXPECT_TRUE(lg->Find("warn", "destroying session").empty()) << "not the backend's failure";
      EXPECT_TRUE(lg->Find("error").empty());
      const auto access = lg->Find("access");
      if (std::string_view(c.path) == "/stall-body") {
        EXPECT_EQ(access.size(), static_cast<std::size_t>(kClients));
        for (const auto& a : access) EXPECT_EQ(a.Get("status"), "200");
      } else {
        EXPECT_TRUE(access.empty());
      }
    }
  }
}

// A client that stops reading its answer, with the write limit of the
// timings record scaled down, over plain HTTP and TLS: the request ends (the
// backend's connection and the client's closed, the session's count
// released). An answer that the client reads a little at a time, so that
// it waits for room in the client's socket again and again, is not cut.
// (Waits longer than the limit in all within one write: the front server's
// Phases.AnAnswerThatStopsGoingIsCut.)
TEST_F(Road, AClientThatStopsReadingIsCut) {
  constexpr auto kWriteLimit = platform::Millisecond * 500;
  // Far more than the sockets between the backend and the client hold.
  constexpr uint64_t kEndless = uint64_t{1} << 40;
  // Twice what the load balancer's sending buffer (4 MiB at most here) and
  // the client's receiving one hold.
  constexpr std::size_t kLong = 8 << 20;
  constexpr int kClientBuffer = 64 << 10;
  constexpr auto kReadEvery = 5ms;  // well within kWriteLimit
  testing::RawBackend b;
  timings t;
  t.responseWrite = kWriteLimit;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain HTTP");
    if (web) (void)web->Close();
    tlsFront = tls;
    startHosts({b.host()}, platform::Second * 30, platform::Minute * 60, t);
    const std::string sid = newSession();
    ASSERT_EQ(sid.size(), 32u);

    testing::FrontClient stopped(port, tls, kClientBuffer);
    ASSERT_TRUE(stopped.Send(get("/stream?bytes=" + std::to_string(kEndless), sid)));
    ASSERT_TRUE(WaitFor([&] { return b.Held() == 1; }));
    EXPECT_TRUE(WaitFor([&] { return b.Held() == 0 && web->sessions().inflight(sid) == 0u; }))
        << "the backend's connection stays";
    std::string got;
    EXPECT_TRUE(stopped.ReadToEnd(got, kCloseWait)) << "the client's connection stays";
    EXPECT_EQ(ParseResponse(got).status, 200);

    testing::FrontClient slow(port, tls, kClientBuffer);
    ASSERT_TRUE(slow.Send(get("/stream?bytes=" + std::to_string(kLong), sid)));
    got.clear();
    std::size_t bodyAt = std::string::npos;
    while (bodyAt == std::string::npos || got.size() < bodyAt + kLong) {
      std::this_thread::sleep_for(kReadEvery);
      if (!slow.Read(got, kCloseWait)) break;
      if (bodyAt == std::string::npos && got.find("\r\n\r\n") != std::string::npos) bodyAt = got.find("\r\n\r\n") + 4;
    }
    ASSERT_NE(bodyAt, std::string::npos) << got.substr(0, 200);
    EXPECT_EQ(got.size() - bodyAt, kLong) << "cut";
    EXPECT_TRUE(WaitFor([&] { return web->sessions().inflight(sid) == 0u; }));
  }
}

TEST(Webserver, ListenAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "127.0.0.1:443"}, {"0.0.0.0", "0.0.0.0:443"}, {"", ":443"},
      {"::1", "[::1]:443"},           {"[::1]", "[::1]:443"},     {"fe80::1%eth0", "[fe80::1%eth0]:443"},
      {"::", "[::]:443"},             {"lb.example", "lb.example:443"},
  };
  for (const auto& [bind, want] : cases) EXPECT_EQ(listenAddress(bind, 443), want) << bind;
}

TEST(Webserver, Creation) {
  auto ec = *newEndpointControl(true, false, nullptr,
                                {{"a", std::make_shared<override>(override{"127.0.0.1:1", true, false})}}, nullptr);
  auto r = newWebserver(false, false, {}, {}, 0, "127.0.0.1", "", "", nullptr, ec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid TLS Certificate key pair");
  auto r2 = newWebserver(false, false, {}, {}, 0, "127.0.0.1", "/nonexistent/cert.pem", "/nonexistent/key.pem", nullptr,
                         ec);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().Message(), "open /nonexistent/cert.pem: no such file or directory");
  // Key pair files are read as regular files of a bounded size: a device,
  // a FIFO nobody writes to, a directory or a huge file is refused at once.
  const std::string dir = "/tmp/lbws-files-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir + "/fifo.pem").c_str(), 0600), 0);
  std::ofstream(dir + "/big.pem") << std::string((1 << 20) + 1, 'x');
  const std::pair<std::string, std::string> files[] = {
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {dir + "/fifo.pem", "read " + dir + "/fifo.pem: not a regular file"},
      {dir, "read " + dir + ": is a directory"},
      {dir + "/big.pem", "read " + dir + "/big.pem: file larger than 1048576 bytes"},
  };
  for (const auto& [file, msg] : files) {
    auto c = newWebserver(true, false, {}, {}, 0, "127.0.0.1", file, file, nullptr, ec);
    ASSERT_FALSE(c.has_value()) << file;
    EXPECT_EQ(c.error().Message(), msg);
  }
  std::filesystem::remove_all(dir);
  // Defaults for zero and negative durations; no redirector with HTTPS off.
  auto ws = newWebserver(false, true, platform::Duration{}, -platform::Second, 0, "127.0.0.1", "", "", nullptr, ec);
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ((*ws)->updateInterval(), platform::Second * 30);
  EXPECT_EQ((*ws)->sessionTimeout(), platform::Minute * 60);
  EXPECT_EQ((*ws)->redir(), nullptr);
  // The port is taken: listening fails.
  auto taken = newWebserver(true, true, {}, {}, static_cast<uint16_t>((*ws)->listener()->Port()), "127.0.0.1", "", "",
                            nullptr, ec);
  ASSERT_FALSE(taken.has_value());
  EXPECT_NE(taken.error().Message().find("address already in use"), std::string::npos) << taken.error().Message();
}

class WebserverTLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string("/tmp/lbws-" + std::to_string(::getpid()));
    std::filesystem::create_directories(*dir_);
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + *dir_ +
                      "/key.pem -out " + *dir_ + "/cert.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  static std::string* dir_;
};
std::string* WebserverTLS::dir_ = nullptr;

TEST_F(WebserverTLS, RedirectorPortInUseClosesTheFrontListener) {
  auto busy = http::Listen("127.0.0.1:0");
  ASSERT_TRUE(busy.has_value());
  setRedirectorListenPort(static_cast<uint16_t>((*busy)->Port()));
  auto probe = http::Listen("127.0.0.1:0");
  int front = (*probe)->Port();
  (void)(*probe)->Close();
  auto ec = *newEndpointControl(true, false, nullptr,
                                {{"a", std::make_shared<override>(override{"127.0.0.1:1", true, false})}}, nullptr);
  auto r = newWebserver(false, false, {}, {}, static_cast<uint16_t>(front), "127.0.0.1", *dir_ + "/cert.pem",
                        *dir_ + "/key.pem", nullptr, ec);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("address already in use"), std::string::npos) << r.error().Message();
  auto again = http::Listen("127.0.0.1:" + std::to_string(front));
  ASSERT_TRUE(again.has_value()) << "the front listener was not closed: " << again.error().Message();
  (void)(*again)->Close();
  // With the redirector's port free: two listeners.
  (void)(*busy)->Close();
  auto ok = newWebserver(false, false, {}, {}, static_cast<uint16_t>(front), "127.0.0.1", *dir_ + "/cert.pem",
                         *dir_ + "/key.pem", nullptr, ec);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  ASSERT_NE((*ok)->redir(), nullptr);
  EXPECT_EQ((*ok)->redir()->redirPort(), front);
  EXPECT_EQ((*ok)->redir()->listener()->Port(), (*busy)->Port());
  setRedirectorListenPort(kRedirectorPort);
}

TEST(Redirector, LocationRules) {
  struct Case {
    uint16_t redirPort;
    std::string method, target, host;
    std::string location;
    std::string body;  // for GET
  } cases[] = {
      {8443, "GET", "/a?b=1", "example.com", "https://example.com:8443/a?b=1",
       "<a href=\"https://example.com:8443/a?b=1\">Moved Permanently</a>.\n\n"},
      {443, "GET", "/a?b=1", "example.com", "https://example.com/a?b=1",
       "<a href=\"https://example.com/a?b=1\">Moved Permanently</a>.\n\n"},
      {443, "GET", "/", "example.com", "https://example.com/", "<a href=\"https://example.com/\">Moved Permanently</a>.\n\n"},
      {443, "GET", "/q?x=1&y=<2>", "h", "https://h/q?x=1&y=<2>",
       "<a href=\"https://h/q?x=1&amp;y=&lt;2&gt;\">Moved Permanently</a>.\n\n"},
      {8443, "GET", "/a", "example.com:80", "https://example.com:8443/a",
       "<a href=\"https://example.com:8443/a\">Moved Permanently</a>.\n\n"},
      {443, "GET", "/a", "[::1]:80", "https://[::1]/a", "<a href=\"https://[::1]/a\">Moved Permanently</a>.\n\n"},
      {8443, "GET", "/a", "[::1]", "https://[::1]:8443/a", "<a href=\"https://[::1]:8443/a\">Moved Permanently</a>.\n\n"},
      {443, "HEAD", "/a", "h", "https://h/a", ""},
      {443, "POST", "/a", "h", "https://h/a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.host + c.target);
    auto l = http::Listen("127.0.0.1:0");
    redirector rd(*l, "127.0.0.1:0", c.redirPort);
    http::Request r;
    r.method = c.method;
    r.url = *http::ParseRequestTarget(c.target, c.method);
    r.requestURI = c.target;
    r.host = c.host;
    FakeWriter w;
    http::RunSync<int>([&]() -> http::Task<int> {
      co_await rd.ServeHTTP(w, r);
      co_return 0;
    });
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(w.header.Get("Location"), c.location);
    EXPECT_EQ(w.body, c.body);
    if (c.method == "POST") {
      EXPECT_FALSE(w.header.Has("Content-Type"));
    } else {
      EXPECT_EQ(w.header.Get("Content-Type"), "text/html; charset=utf-8");
    }
    (void)(*l)->Close();
  }
}

TEST(Redirector, Serving) {
  auto probe = http::Listen("127.0.0.1:0");
  int p = (*probe)->Port();
  (void)(*probe)->Close();
  auto rd = newRedirector("127.0.0.1", static_cast<uint16_t>(p), 8443);
  ASSERT_TRUE(rd.has_value()) << rd.error().Message();
  EXPECT_EQ((*rd)->bindAddr(), "127.0.0.1:" + std::to_string(p));
  std::thread t([&] { (void)(*rd)->Run(); });
  auto r = ParseResponse(RawExchange(p, "GET /a?b=1 HTTP/1.1\r\nHost: example.com\r\n\r\n"));
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Get("location"), "https://example.com:8443/a?b=1");
  // An idle connection is cut by the redirector's own limits.
  int idle = testing::Dial(p);
  std::string got;
  EXPECT_TRUE(testing::ClosedWithin(idle, testing::kWaitBound, &got));
  EXPECT_EQ(got, "");
  ::close(idle);
  (void)(*rd)->Shutdown(http::Clock::now() + 1s);
  t.join();
  // Defaults.
  auto d = newRedirector("127.0.0.1", static_cast<uint16_t>(p), 0);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)->redirPort(), 443);
}

// Records reach the datastore at a tick; when it is down they are put back
// and the failure is reported once on standard error.
TEST_F(Road, SelfIngestPushWithPutBack) {
  auto buf = utils::NewInternalLogBuffer("tarnisol", platform::net::IP::V4(127, 0, 0, 1), 64);
  ASSERT_TRUE(buf.has_value());
  SetLogBuffer(*buf);
  auto ds = std::make_shared<testing::FakeDatastore>();
  ds->setAddErr(platform::NewError("Not connected to datastore server"));
  Backend a(testing::Answer("A"));
  // Standard error into a file for the duration.
  std::string errPath = "/tmp/lbws-stderr-" + std::to_string(::getpid());
  std::fflush(stderr);
  int saved = ::dup(2);
  FILE* f = std::fopen(errPath.c_str(), "w+");
  ::dup2(::fileno(f), 2);
  auto clk = std::make_shared<testing::SimulatedTime>();
  start({&a}, platform::Second * 30, platform::Minute * 60, {}, clk);
  pool->setClient(ds);
  (*buf)->WriteLog(platform::Time::Now(), "first line");
  (*buf)->WriteLog(platform::Time::Now(), "second line");
  ASSERT_TRUE(clk->AwaitSleeps(1)) << "the routine waits for its first tick";
  // Three ticks while the datastore is down.
  for (int tick = 1; tick <= 3; ++tick) {
    clk->Advance(platform::Second * 30);
    ASSERT_TRUE(clk->AwaitSleeps(tick + 1));
  }
  EXPECT_EQ(ds->addCalls(), 3);
  EXPECT_EQ((*buf)->Count(), 2u) << "put back";
  ds->setAddErr({});
  clk->Advance(platform::Second * 30);
  ASSERT_TRUE(clk->AwaitSleeps(5));
  ASSERT_EQ(ds->received().size(), 2u);
  EXPECT_EQ(ds->received()[0].String(), "first line");
  EXPECT_EQ(ds->received()[1].String(), "second line");
  EXPECT_EQ((*buf)->Count(), 0u);
  (void)web->Close();
  web.reset();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(f);
  std::ifstream in(errPath);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(errPath.c_str());
  EXPECT_EQ(Count(all, "Unable to send logs to datastore: Not connected to datastore server\n"), 1) << all;
  SetLogBuffer(nullptr);
}

}  // namespace
}  // namespace tarnisol::loadbalancer
