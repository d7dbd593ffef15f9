/*
 * Checks how backend addresses are normalised, how endpoints are built and marked, and how a pool
 * of them follows a datastore's list. The first tests work on plain values. The pool tests give
 * newEndpointControl a FakeDatastore, replace its list between calls to updateRPCList and read the
 * result through snapshot. The health tests run test, testEndpoint and testStale against HTTP
 * backends on loopback. Each pool test builds its own pool, and its steps depend on their order,
 * because ids are handed out as endpoints are created.
 */
#include "loadbalancer/endpoints.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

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

using testing::Backend;
using testing::RecordingLogger;
using testing::FakeDatastore;
namespace http = platform::http;

// The port that is dropped depends on the scheme: 443 goes when HTTPS is in use, 80 when noHttps
// is set. So "web1:443" shortens to "web1" with false but stays whole with true. Text that is not
// one host and one port comes back unchanged.
TEST(NormalizeHost, Table) {
  struct Case {
    std::string in;
    bool noHttps;
    std::string want;
  } cases[] = {
      {"web1", false, "web1"},
      {"web1", true, "web1"},
      {"web1:443", false, "web1"},
      {"web1:443", true, "web1:443"},
      {"web1:80", true, "web1"},
      {"web1:80", false, "web1:80"},
      {"web1:8443", false, "web1:8443"},
      {"10.0.0.1:443", false, "10.0.0.1"},
      {"[::1]:443", false, "[::1]"},  // brackets stay: "::1" alone is no usable address
      {"[fe80::1]:80", true, "[fe80::1]"},
      {"[::1]:8080", false, "[::1]:8080"},
      {"::1", false, "::1"},  // does not split
      {":443", false, ""},
      {"a:1:2", false, "a:1:2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeHost(c.in, c.noHttps), c.want) << c.in << " noHttps=" << c.noHttps;
  }
}

TEST(Endpoint, NewEndpoint) {
  // The three flags are noHttps, skipTLS and static, in that order, as the text expected from
  // String() shows. They are easy to swap, since all are plain bools.
  auto e = newEndpoint(7, "name", "[::1]", true, false, true);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)->uri(), "http://[::1]/api/test");
  EXPECT_EQ((*e)->cfg().id, 7u);
  EXPECT_FALSE((*e)->state().alive);
  // An endpoint starts dead with a zero check time, and its text then has no LastCheck part.
  EXPECT_TRUE((*e)->state().lastcheck.IsZero());
  EXPECT_EQ((*e)->String(), "7 [::1] (name) [nohttps: true skipTLS: false static: true] DEAD");
  auto s = newEndpoint(8, "web", "web1:8443", false, true, false);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->uri(), "https://web1:8443/api/test");
  // With HTTPS, ":443" normalises to an empty host, so creation is refused instead of giving a URI
  // without a host.
  auto bad = newEndpoint(9, ":443", "", false, false, false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), ErrInvalidArgs);
  EXPECT_EQ(String(nullptr), "nil");
  (*e)->markAlive();
  EXPECT_TRUE((*e)->String().starts_with("7 [::1] (name) [nohttps: true skipTLS: false static: true] ALIVE LastCheck: "));
  // Only the start and the end of the text are compared, because the age between them depends on
  // the clock.
  EXPECT_TRUE((*e)->String().ends_with(" ago"));
}

TEST(Endpoint, Markings) {
  auto e = *newEndpoint(1, "n", "h", true, false, false);
  // The pair holds whether the alive state flipped and an error. The first mark turns dead into
  // alive; the second finds it alive already and reports no change.
  auto [c1, e1] = e->markAlive();
  EXPECT_TRUE(c1);
  EXPECT_FALSE(e1);
  auto t1 = e->state().lastcheck;
  EXPECT_FALSE(t1.IsZero());
  auto [c2, e2] = e->markAlive();
  EXPECT_FALSE(c2);
  // Written as "not after" so that two marks reading the same clock value still pass; the check
  // time just must not go backwards.
  EXPECT_FALSE(t1.After(e->state().lastcheck));
  auto [c3, e3] = e->markDead();
  EXPECT_TRUE(c3);
  EXPECT_FALSE(e->state().alive);
}

TEST(Endpoint, CheckResp) {
  EXPECT_FALSE(checkResp(200, 200));
  // The received code comes first and the wanted one second, which fixes the order in the message.
  EXPECT_EQ(checkResp(404, 200).Message(), "Incorrect response code: 404 != 200");
}

// Builds the configured backends by name. A name given twice keeps its last entry, and fields not
// set here keep their defaults.
std::map<std::string, std::shared_ptr<override>> overridesOf(std::vector<std::tuple<std::string, std::string, bool>> v) {
  std::map<std::string, std::shared_ptr<override>> m;
  for (auto& [name, web, noHttps] : v) {
    auto o = std::make_shared<override>();
    o->Webserver = web;
    o->Insecure_Disable_HTTPS = noHttps;
    m[name] = o;
  }
  return m;
}

// Hosts come in snapshot order, and callers compare them as a vector, so the order of the pool is
// tested too.
std::vector<std::string> hostsOf(endpointControl& ec) {
  std::vector<std::string> out;
  for (auto& e : ec.snapshot()) out.push_back(e->cfg().host);
  return out;
}

TEST(EndpointControl, NoEndpoints) {
  auto r = newEndpointControl(false, false, nullptr, {}, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrNoEndpoints);
  EXPECT_EQ(r.error().Message(), "no endpoints defined");
}

TEST(EndpointControl, OverridesBecomeStaticEndpoints) {
  // The pool-wide noHttps is false here, so each override's own flag picks its scheme and default
  // port: "a" loses :443, "b" loses :80, and "c" keeps :8080.
  auto r = newEndpointControl(false, false, nullptr,
                              overridesOf({{"a", "web1:443", false}, {"b", "web2:80", true}, {"c", "web3:8080", true}}),
                              nullptr);
  ASSERT_TRUE(r.has_value());
  auto eps = (*r)->snapshot();
  ASSERT_EQ(eps.size(), 3u);
  // A set, because the test does not fix which name gets which id, just that 1, 2 and 3 are each
  // used once.
  std::set<proxyid> ids;
  for (auto& e : eps) {
    ids.insert(e->cfg().id);
    EXPECT_TRUE(e->cfg().static_);
    if (e->cfg().name == "a") {
      EXPECT_EQ(e->cfg().host, "web1");
      EXPECT_EQ(e->uri(), "https://web1/api/test");
    } else if (e->cfg().name == "b") {
      EXPECT_EQ(e->cfg().host, "web2");
      EXPECT_EQ(e->uri(), "http://web2/api/test");
    } else {
      EXPECT_EQ(e->cfg().host, "web3:8080");
    }
  }
  EXPECT_EQ(ids, (std::set<proxyid>{1, 2, 3}));
  EXPECT_EQ((*r)->updateRPCList(), ErrNilRPCClient);
  EXPECT_FALSE((*r)->pushLogs({}));  // no datastore: dropped
}

TEST(EndpointControl, LearnedEndpoints) {
  auto ds = std::make_shared<FakeDatastore>();
  // A configured web1 and a listed web1:443 are one endpoint; a host listed
  // twice is one endpoint.
  ds->setList({"web1:443", "web2:443", "web2", "web3:8443"});
  auto lg = std::make_shared<RecordingLogger>();
  // Creation already polls the datastore, so the list has to be set before this call.
  auto r = newEndpointControl(false, false, ds, overridesOf({{"a", "web1", false}}), lg);
  ASSERT_TRUE(r.has_value());
  auto& ec = **r;
  // Four listed hosts and one configured give three endpoints: web1:443 falls on the configured
  // web1, and web2:443 and web2 are the same host.
  EXPECT_EQ(hostsOf(ec), (std::vector<std::string>{"web1", "web2", "web3:8443"}));
  auto eps = ec.snapshot();
  EXPECT_EQ(eps[0]->cfg().name, "a");
  EXPECT_TRUE(eps[0]->cfg().static_);
  EXPECT_EQ(eps[1]->cfg().name, "web2:443");  // the text as listed
  EXPECT_FALSE(eps[1]->cfg().static_);
  EXPECT_EQ(eps[1]->cfg().id, 2u);
  EXPECT_EQ(eps[2]->cfg().id, 3u);

  // web2 alive, web3 dead; neither listed any more: web3 goes, web2 stays.
  ASSERT_FALSE(ec.markEndpoint(2, true).second);
  ds->setList({});
  lg->Clear();
  // Being unlisted is not enough for removal: the endpoint must also be dead. web3 was not marked
  // alive, so it goes.
  ASSERT_FALSE(ec.updateRPCList());
  EXPECT_EQ(hostsOf(ec), (std::vector<std::string>{"web1", "web2"}));
  auto removed = lg->Find("info", "removing endpoint from pool");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].id, 0x200000d4u);
  EXPECT_EQ(removed[0].Get("host"), "web3:8443");
  // Found dead: gone at the next refresh; the configured one never goes.
  ec.markEndpoint(2, false);
  ASSERT_FALSE(ec.updateRPCList());
  EXPECT_EQ(hostsOf(ec), (std::vector<std::string>{"web1"}));
  // A trimmed id is unknown now.
  auto [changed, err] = ec.markEndpoint(2, true);
  EXPECT_FALSE(changed);
  EXPECT_EQ(err, ErrEndpointNotFound);
  EXPECT_FALSE(ec.lookupReverseProxy(2).second);
  EXPECT_TRUE(ec.lookupReverseProxy(1).second);
  // Ids are never reused.
  ds->setList({"web4"});
  ASSERT_FALSE(ec.updateRPCList());
  // Ids 2 and 3 are free by now, yet web4 gets 4, so an id kept from earlier cannot come to mean
  // another backend.
  EXPECT_EQ(ec.snapshot().back()->cfg().id, 4u);
}

TEST(EndpointControl, PlainHTTPToLearnedBackends) {
  auto ds = std::make_shared<FakeDatastore>();
  ds->setList({"web1:80", "web1:443"});
  auto r = newEndpointControl(true, true, ds, {}, nullptr);
  ASSERT_TRUE(r.has_value());
  auto eps = (*r)->snapshot();
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0]->cfg().host, "web1");
  EXPECT_EQ(eps[0]->uri(), "http://web1/api/test");
  // Over plain HTTP, 443 is not the default port, so it stays and the two listed texts remain
  // separate endpoints.
  EXPECT_EQ(eps[1]->cfg().host, "web1:443");
  EXPECT_EQ(eps[1]->uri(), "http://web1:443/api/test");
  EXPECT_TRUE(eps[1]->cfg().noHttps);
  EXPECT_TRUE(eps[1]->cfg().skipTLS);
}

TEST(EndpointControl, EmptyHostStopsTheRefresh) {
  auto ds = std::make_shared<FakeDatastore>();
  ds->setList({"web1"});
  auto r = newEndpointControl(false, false, ds, {}, nullptr);
  ASSERT_TRUE(r.has_value());
  auto& ec = **r;
  ASSERT_EQ(hostsOf(ec), (std::vector<std::string>{"web1"}));
  // web1 dead and no longer listed, but the refresh stops before trimming.
  ds->setList({"web2", ":443", "web3"});
  // Hosts are taken in list order: web2 is added, ":443" fails, and web3 is not reached.
  EXPECT_EQ(ec.updateRPCList(), ErrInvalidArgs);
  EXPECT_EQ(hostsOf(ec), (std::vector<std::string>{"web1", "web2"}));
  // The failed creation used up id 3.
  ds->setList({"web2", "web3"});
  ASSERT_FALSE(ec.updateRPCList());
  // A complete refresh now trims web1. web2 is dead as well but stays because it is listed.
  EXPECT_EQ(hostsOf(ec), (std::vector<std::string>{"web2", "web3"}));
  EXPECT_EQ(ec.snapshot().back()->cfg().id, 4u);
}

TEST(EndpointControl, DatastoreFailures) {
  auto ds = std::make_shared<FakeDatastore>();
  ds->setListErr(platform::NewError("Not connected to datastore server"));
  auto lg = std::make_shared<RecordingLogger>();
  auto r = newEndpointControl(false, false, ds, overridesOf({{"a", "web1", false}}), lg);
  ASSERT_TRUE(r.has_value()) << "a failed first poll is only logged";
  auto recs = lg->Find("error", "Failed to poll endpoints at startup");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].id, 0xf0000174u);
  EXPECT_EQ(recs[0].Get("error"), "Not connected to datastore server");
  // The same failure that start-up just logs is returned to a direct caller.
  EXPECT_EQ((*r)->updateRPCList().Message(), "Not connected to datastore server");
  EXPECT_EQ(hostsOf(**r), (std::vector<std::string>{"web1"}));

  // Records go to the datastore; its failure comes back.
  utils::StringTagEntry e;
  e.Tag = "tarnisol";
  e.Data = {'x'};
  std::vector<utils::StringTagEntry> ents{e};
  EXPECT_FALSE((*r)->pushLogs(ents));
  EXPECT_EQ(ds->received().size(), 1u);
  ds->setAddErr(platform::NewError("RPC Timeout"));
  EXPECT_EQ((*r)->pushLogs(ents).Message(), "RPC Timeout");
}

// Health tests against backends on loopback.
TEST(EndpointHealth, Tests) {
  Backend ok(testing::Answer("ok"));
  Backend notFound(testing::Answer("no", 404));
  Backend broken(testing::Answer("boom", 500));
  // The health-test limit scaled down; the slow backend answers ten limits
  // late.
  timings tm;
  tm.healthTest = platform::Millisecond * 300;
  Backend slow([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(3000));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_await w.Write("late");
  });
  auto lg = std::make_shared<RecordingLogger>();
  auto ds = std::make_shared<FakeDatastore>();
  // Ids follow the list order, so the good backend is id 1, which the later testEndpoint(1) relies
  // on.
  ds->setList({ok.host(), notFound.host(), broken.host(), slow.host(), "127.0.0.1:1"});
  auto r = newEndpointControl(true, false, ds, {}, lg, tm);
  ASSERT_TRUE(r.has_value());
  auto& ec = **r;
  auto [alive, dead] = ec.test();
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(dead, 4);
  {
    // The backend's recorded request is read under its mutex, held for this block alone.
    std::lock_guard l(ok.mu);
    EXPECT_EQ(ok.lastPath, "/api/test");
    EXPECT_EQ(ok.lastHeader.Get("User-Agent"), "Tarnisol-Load-Balancer");
  }
  auto online = lg->Find("info", "endpoint came online");
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0].id, 0x200500ecu);
  EXPECT_EQ(online[0].Get("name"), ok.host());
  EXPECT_EQ(online[0].Get("host"), ok.host());
  EXPECT_TRUE(lg->Find("info", "endpoint went offline").empty()) << "dead from the start is no change";
  auto probes = ec.activeEndpoints();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].name, ok.host());
  EXPECT_FALSE(probes[0].state.lastcheck.IsZero());

  // Going down is logged once.
  ok.stop();
  lg->Clear();
  // testEndpoint is a coroutine; RunSync drives it to its end from this ordinary thread.
  auto [passed, err] = http::RunSync<std::pair<bool, platform::Error>>([&ec] { return ec.testEndpoint(1); });
  EXPECT_FALSE(passed);
  // A failed probe is a result, not an error: the error is for an id the pool does not know, such
  // as 99.
  EXPECT_FALSE(err);
  auto offline = lg->Find("info", "endpoint went offline");
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(offline[0].id, 0x200500edu);
  auto unknown = http::RunSync<std::pair<bool, platform::Error>>([&ec] { return ec.testEndpoint(99); });
  EXPECT_EQ(unknown.second, ErrEndpointNotFound);
}

TEST(EndpointHealth, StaleTests) {
  Backend a(testing::Answer("a"));
  Backend b(testing::Answer("b"));
  auto ds = std::make_shared<FakeDatastore>();
  ds->setList({a.host(), b.host()});
  auto r = newEndpointControl(true, false, ds, {}, nullptr);
  ASSERT_TRUE(r.has_value());
  auto& ec = **r;
  ASSERT_EQ(ec.test(), (std::pair<int, int>{2, 0}));
  EXPECT_EQ(a.tests.load(), 1);
  EXPECT_EQ(b.tests.load(), 1);
  int listCalls = ds->listCalls();
  // Taken after the first round, so both endpoints' checks lie before it until one is marked
  // again.
  auto since = platform::Time::Now();
  // a served a request since then; b stayed idle.
  ec.markEndpoint(1, true);
  // The counts cover the whole pool, not just the endpoints probed: 2 alive, although b alone was
  // tested.
  ASSERT_EQ(ec.testStale(since), (std::pair<int, int>{2, 0}));
  EXPECT_EQ(a.tests.load(), 1) << "used since the last tick: not tested";
  EXPECT_EQ(b.tests.load(), 2) << "idle: tested";
  EXPECT_EQ(ds->listCalls(), listCalls + 1) << "the list is refreshed first";
  b.stop();
  // With the cut-off at the present moment both are due: a passes its second test and b, now
  // stopped, turns dead.
  ASSERT_EQ(ec.testStale(platform::Time::Now()), (std::pair<int, int>{1, 1}));
  EXPECT_EQ(a.tests.load(), 2);
  // A dead endpoint is tested whatever its last check; an alive one checked
  // since then is not.
  ASSERT_EQ(ec.testStale(platform::Time()), (std::pair<int, int>{1, 1}));
  // Against a zero cut-off a's check is newer, so its count stays at 2 while it still counts as
  // alive.
  EXPECT_EQ(a.tests.load(), 2);
  EXPECT_FALSE(ec.snapshot()[1]->state().alive);
}

}  // namespace
}  // namespace tarnisol::loadbalancer
