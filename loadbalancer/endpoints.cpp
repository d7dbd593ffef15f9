/*
 * Keeps the list of backends, tests their health and hands out the reverse proxy of a chosen one.
 * The list is filled from the overrides and then from the datastore, whose part is refreshed
 * before each test round over the pool. Health tests and request markings both end in
 * endpoint::mark, which moves a process-wide generation on a change; the cached sole-endpoint
 * answer is valid only for the generation it was stored under. The pool's lock guards the list and
 * each endpoint's lock its state; where both are held, the pool's is taken first.
 */
#include "loadbalancer/endpoints.hpp"

#include <algorithm>
#include <atomic>
#include <shared_mutex>

#include "loadbalancer/timings.hpp"
#include "pkg/utils/utils.hpp"
#include "platform/text/fmt.hpp"
#include "platform/net/net.hpp"

namespace tarnisol::loadbalancer {

namespace http = platform::http;
using platform::Error;
using platform::Errorf;
using platform::Sprintf;

const Error ErrNoEndpoints = platform::NewError("no endpoints defined");
const Error ErrNilRPCClient = platform::NewError("nil RPC Client");
const Error ErrInvalidArgs = platform::NewError("invalid arguments");
const Error ErrInvalidEndpoint = platform::NewError("endpoint is invalid");
const Error ErrEndpointNotFound = platform::NewError("endpoint id not found");
const Error ErrNilResponse = platform::NewError("response structure is nil");

namespace {

constexpr std::string_view kTestUserAgent = "Tarnisol-Load-Balancer";
constexpr std::string_view kTestPath = "/api/test";

bool inStringSet(const std::string& v, const std::vector<std::string>& set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Moves on whenever an endpoint of any pool turns alive or dead, and when a
// pool's list changes: what a pool worked out from the alive states holds
// while it stands still.
std::atomic<uint64_t> gAliveGeneration{1};

// The release pairs with the acquire load in soleActiveEndpoint: who sees the new number also sees
// the change made before it.
void aliveStatesChanged() { gAliveGeneration.fetch_add(1, std::memory_order_release); }

}  // namespace

std::shared_ptr<http::BufferPool> bufferPool() {
  static const std::shared_ptr<http::BufferPool> pool = http::NewBufferPool();
  return pool;
}

std::string normalizeHost(std::string_view address, bool noHttps) {
  auto hp = platform::net::SplitHostPort(address);
  // An address without a port does not split and is returned as it is.
  if (!hp) return std::string(address);
  const auto& [host, port] = *hp;
  if ((noHttps && port == "80") || (!noHttps && port == "443")) {
    // An IPv6 literal stays usable in an address only with its brackets.
    if (host.find(':') != std::string::npos) return "[" + host + "]";
    return host;
  }
  return std::string(address);
}

Error checkResp(int status, int expected) {
  if (status != expected) return Errorf("Incorrect response code: %d != %d", status, expected);
  return {};
}

http::Task<Error> drainBody(http::Body& body) { co_return co_await http::DrainBody(body); }

// ---- endpoint ----

std::pair<bool, Error> endpoint::mark(bool alive) {
  if (cfg_.host.empty()) return {false, ErrInvalidEndpoint};
  auto now = clk_->Now();
  std::lock_guard l(mtx_);
  state_.lastcheck = std::move(now);
  // Compared and set under one lock, so of several threads reporting the same turn just one gets
  // changed = true, and the turn is logged once.
  bool changed = state_.alive != alive;
  state_.alive = alive;
  if (changed) aliveStatesChanged();
  return {changed, {}};
}

endpointState endpoint::state() const {
  std::lock_guard l(mtx_);
  return state_;
}

http::Task<std::tuple<bool, bool, Error>> endpoint::test() {
  if (cfg_.host.empty() || !rt_) co_return std::tuple<bool, bool, Error>{false, false, ErrInvalidEndpoint};
  http::Header h;
  h.Set("User-Agent", kTestUserAgent);
  {
    // Stamped at the start too, so that a stale round counts an alive endpoint with a test under
    // way as checked; mark() stamps it again at the end. The block ends the lock before the
    // coroutine suspends.
    auto now = clk_->Now();
    std::lock_guard l(mtx_);
    state_.lastcheck = std::move(now);
  }
  // The answer's body is read to its end (drainBody); a failure to read it
  // fails the test.
  auto r = co_await http::Get(*rt_, uri_, std::move(h), testLimit_.Chrono(), drainBody);
  // A transport failure, a timeout and any status but 200 all fail the test; even a 204 does.
  bool passed = r.has_value() && !checkResp(r->statusCode, 200);
  // err tells only whether the marking worked. A backend that fails its test gives passed = false
  // with an empty err.
  auto [changed, err] = passed ? markAlive() : markDead();
  co_return std::tuple<bool, bool, Error>{passed, changed, err};
}

std::tuple<bool, bool, Error> endpoint::testSync() {
  return http::RunSync<std::tuple<bool, bool, Error>>([this] { return test(); });
}

std::string endpoint::String() const {
  auto st = state();
  std::string s = Sprintf("%d %s (%s) [nohttps: %v skipTLS: %v static: %v]", cfg_.id, cfg_.host, cfg_.name,
                          cfg_.noHttps, cfg_.skipTLS, cfg_.static_);
  s += st.alive ? " ALIVE" : " DEAD";
  // An endpoint never checked has a zero time and gets no LastCheck part.
  if (!st.lastcheck.IsZero()) s += Sprintf(" LastCheck: %v ago", clk_->Now().Sub(st.lastcheck));
  return s;
}

std::string String(const endpoint* e) { return e ? e->String() : "nil"; }

std::shared_ptr<http::Transport> newRoundTripper(bool skipTLS, platform::Duration responseHead) {
  http::TransportOptions to;  // the defaults are the backend limits
  to.insecureSkipVerify = skipTLS;
  to.responseHeaderTimeout = responseHead.Chrono();
  return http::Transport::New(std::move(to));
}

std::function<void(http::Request&, const http::Request&)> newDirector(std::string scheme, std::string host) {
  return [scheme = std::move(scheme), host = std::move(host)](http::Request& out, const http::Request& in) {
    out.url.scheme = scheme;
    out.url.host = host;
    // No User-Agent of the transport's own: an absent one stays absent.
    if (!in.header.Has("User-Agent")) out.header.Set("User-Agent", "");
    // Derived from the incoming request, since out is the one being rewritten.
    utils::RemoteHostRequest rh{in.header.Get("X-Forwarded-For"), in.remoteAddr};
    out.header.Set("X-Forwarded-For", utils::GetRemoteHost(&rh));
  };
}

platform::Result<std::shared_ptr<http::ReverseProxy>> newProxy(
    const std::string& host, std::function<void(http::Request&, const http::Request&)> director,
    std::shared_ptr<http::Transport> rt) {
  // newEndpoint passes this failure on, so no endpoint it makes has the empty host that mark() and
  // test() refuse.
  if (host.empty()) return platform::Fail(ErrInvalidArgs);
  http::ReverseProxyOptions po;
  po.director = std::move(director);
  po.transport = std::move(rt);
  po.bufferPool = bufferPool();
  po.failStatus = 502;
  return http::NewReverseProxy(std::move(po));
}

platform::Result<std::shared_ptr<endpoint>> newEndpoint(proxyid id, std::string name, std::string host, bool noHttps,
                                                        bool skipTLS, bool static_, const timings& t,
                                                        std::shared_ptr<platform::TimeSource> clk) {
  const std::string scheme = noHttps ? "http" : "https";
  auto rt = newRoundTripper(skipTLS, t.backendResponseHead);
  // The proxy and the health test share one transport, so a test reaches the backend with the same
  // TLS settings as forwarded requests.
  auto rp = newProxy(host, newDirector(scheme, host), rt);
  if (!rp) return platform::Fail(rp.error());
  endpointCfg cfg{id, std::move(name), host, noHttps, skipTLS, static_};
  std::string uri = scheme + "://" + host + std::string(kTestPath);
  return std::make_shared<endpoint>(std::move(cfg), std::move(uri), std::move(rt), std::move(*rp), t.healthTest,
                                    std::move(clk));
}

// ---- endpointControl ----

platform::Result<std::shared_ptr<endpointControl>> newEndpointControl(
    bool noHttps, bool skipTls, std::shared_ptr<DatastoreRPC> client,
    const std::map<std::string, std::shared_ptr<override>>& overrides, std::shared_ptr<logging::Logger> lgr,
    const timings& t, std::shared_ptr<platform::TimeSource> clk) {
  if (!client && overrides.empty()) return platform::Fail(ErrNoEndpoints);
  // The defaults must be filled in here: the endpointControl constructor stores both pointers as
  // given.
  if (!lgr) lgr = logging::NilLogger();
  if (!clk) clk = platform::SystemTime();
  auto ec = std::make_shared<endpointControl>(noHttps, skipTls, lgr, t, clk);
  for (const auto& [name, ov] : overrides) {
    if (!ov) continue;
    // Counting up first makes the first id 1, so 0 is never handed out. The pool is not shared
    // yet, hence no lock.
    proxyid id = ++ec->idcnt_;
    std::string host = normalizeHost(ov->Webserver, ov->Insecure_Disable_HTTPS);
    // An override follows its own HTTPS and TLS settings, not the pool's, and being static it is
    // never trimmed.
    auto ep = newEndpoint(id, name, std::move(host), ov->Insecure_Disable_HTTPS, ov->Insecure_Skip_TLS_Verify, true,
                          t, clk);
    if (!ep) return platform::Fail(ep.error());
    ec->endpoints_.push_back(std::move(*ep));
  }
  if (client) {
    ec->rpcDS_ = std::move(client);
    // Unlike a bad override, a failed first poll does not stop construction: the pool starts with
    // its overrides, and the next test round polls again.
    if (Error e = ec->updateRPCList()) {
      lgr->Error(0xf0000174, "Failed to poll endpoints at startup", logging::KVErr(e));
    }
  }
  return ec;
}

Error endpointControl::updateRPCList() {
  std::shared_ptr<DatastoreRPC> c;
  {
    std::shared_lock l(mtx_);
    // Copied out so that the call, which may block for the whole timeout, runs without the pool's
    // lock and requests go on meanwhile. The write lock is taken only for merging the reply.
    c = rpcDS_;
  }
  if (!c) return ErrNilRPCClient;
  auto list = c->GetWebserverList(kRPCTimeout);
  if (!list) return list.error();
  std::vector<std::string> hosts = std::move(*list);
  std::unique_lock l(mtx_);
  for (auto& h : hosts) {
    // An error returns before the trimming: endpoints added so far stay and none is removed.
    if (Error e = addEndpointNoLock(h, false)) return e;
    h = normalizeHost(h, noHttps_);
  }
  trimEndpointsNoLock(hosts);
  return {};
}

Error endpointControl::addEndpointNoLock(const std::string& text, bool static_) {
  std::string host = normalizeHost(text, noHttps_);
  for (const auto& e : endpoints_) {
    // A known host keeps its endpoint, with its id, health state and connections; this also covers
    // hosts given by an override.
    if (e->cfg().host == host) return {};
  }
  // Ids only grow and are not reused, so an id remembered from a removed endpoint never leads to
  // another backend.
  proxyid id = ++idcnt_;
  auto ep = newEndpoint(id, text, std::move(host), noHttps_, skipTls_, static_, timings_, clk_);
  if (!ep) return ep.error();
  endpoints_.push_back(std::move(*ep));
  aliveStatesChanged();
  return {};
}

void endpointControl::trimEndpointsNoLock(const std::vector<std::string>& hosts) {
  std::vector<std::shared_ptr<endpoint>> keep;
  keep.reserve(endpoints_.size());
  for (auto& e : endpoints_) {
    // Only an endpoint that is dead, learned and off the list goes. An alive one missing from the
    // list stays until a refresh finds it dead.
    if (e->state().alive || e->cfg().static_ || inStringSet(e->cfg().host, hosts)) {
      keep.push_back(std::move(e));
    } else {
      lgr_->Info(0x200000d4, "removing endpoint from pool", logging::NewKV("host", e->cfg().host));
    }
  }
  endpoints_ = std::move(keep);
  aliveStatesChanged();
}

// A null since tests everything. The refresh comes before the read lock because it takes the write
// lock itself, and its error is ignored so that known endpoints are tested even without a
// datastore.
std::pair<int, int> endpointControl::testWhere(const platform::Time* since) {
  (void)updateRPCList();
  int alive = 0, dead = 0;
  // The read lock stays held across the tests, one after the other; this
  // runs on an ordinary thread (start-up, the periodic routine), which waits
  // for each test on the I/O pool.
  std::shared_lock l(mtx_);
  for (const auto& e : endpoints_) {
    if (since) {
      auto st = e->state();
      // With since at 12:00, an alive endpoint checked at 12:00 is counted untested and one
      // checked at 11:59 is tested; a dead one is tested whatever its time.
      if (st.alive && !st.lastcheck.Before(*since)) {
        ++alive;
        continue;
      }
    }
    auto [passed, changed, err] = e->testSync();
    (void)err;
    if (changed) logStateChangeNolock(e->cfg().name, e->cfg().host, passed);
    if (passed) {
      ++alive;
    } else {
      ++dead;
    }
  }
  return {alive, dead};
}

std::pair<int, int> endpointControl::test() { return testWhere(nullptr); }

std::pair<int, int> endpointControl::testStale(const platform::Time& since) { return testWhere(&since); }

// The pointer leads into endpoints_ and holds only while the caller keeps the pool's lock.
const std::shared_ptr<endpoint>* endpointControl::findNoLock(proxyid id) const {
  for (const auto& e : endpoints_) {
    if (e->cfg().id == id) return &e;
  }
  return nullptr;
}

http::Task<std::pair<bool, Error>> endpointControl::testEndpoint(proxyid id) {
  std::shared_ptr<endpoint> e;
  {
    std::shared_lock l(mtx_);
    // The copied pointer keeps the endpoint in existence if a refresh removes it from the list
    // during the test.
    if (auto* found = findNoLock(id)) e = *found;
  }
  if (!e) co_return std::pair<bool, Error>{false, ErrEndpointNotFound};
  auto [passed, changed, err] = co_await e->test();
  if (changed) logStateChangeNolock(e->cfg().name, e->cfg().host, passed);
  co_return std::pair<bool, Error>{passed, err};
}

std::pair<bool, Error> endpointControl::markEndpoint(proxyid id, bool alive) {
  // The read lock is enough, as marking changes only the endpoint's state under its own lock; held
  // to the end, it keeps the raw pointer below valid.
  std::shared_lock l(mtx_);
  auto* found = findNoLock(id);
  if (!found) return {false, ErrEndpointNotFound};
  endpoint* e = found->get();
  auto [changed, err] = alive ? e->markAlive() : e->markDead();
  if (err) {
    lgr_->Error(0xf0000042, "failed to mark endpoint status", logging::NewKV("status", alive ? "true" : "false"),
                logging::NewKV("name", e->cfg().name), logging::NewKV("host", e->cfg().host), logging::KVErr(err));
  } else if (changed) {
    logStateChangeNolock(e->cfg().name, e->cfg().host, alive);
  }
  return {changed, err};
}

std::vector<endpointProbe> endpointControl::activeEndpoints() {
  std::vector<endpointProbe> out;
  std::shared_lock l(mtx_);
  out.reserve(endpoints_.size());
  for (const auto& e : endpoints_) {
    auto st = e->state();
    if (st.alive) out.push_back(endpointProbe{std::move(st), e->cfg().id, e->cfg().name});
  }
  return out;
}

std::optional<endpointPool::soleEndpoint> endpointPool::soleActiveEndpoint() { return std::nullopt; }

std::optional<endpointPool::soleEndpoint> endpointControl::soleActiveEndpoint() {
  // Every first visit asks: the answer is worked out again only after an
  // endpoint turned alive or dead (or the list changed).
  const uint64_t gen = gAliveGeneration.load(std::memory_order_acquire);
  {
    std::lock_guard l(soleMtx_);
    // The generation starts at 1, so the initial 0 never matches. A change in another pool merely
    // costs a new scan.
    if (soleGen_ == gen) return sole_;
  }
  std::optional<soleEndpoint> sole;
  {
    std::shared_lock l(mtx_);
    const endpoint* one = nullptr;
    for (const auto& e : endpoints_) {
      if (!e->state().alive) continue;
      // A second alive endpoint settles it: alive, dead, alive ends with null, the same answer as
      // for none alive.
      if (one) {
        one = nullptr;
        break;
      }
      one = e.get();
    }
    if (one) sole = soleEndpoint{one->cfg().id, one->cfg().name, one->rp()};
  }
  std::lock_guard l(soleMtx_);
  // Stored under the number read before the scan. If an endpoint dies meanwhile and 7 becomes 8,
  // the answer is filed under 7 and the next call scans again; filed under 8, it could stay wrong.
  soleGen_ = gen;
  sole_ = sole;
  return sole;
}

std::pair<std::shared_ptr<http::ReverseProxy>, bool> endpointControl::lookupReverseProxy(proxyid id) {
  std::shared_lock l(mtx_);
  auto* e = findNoLock(id);
  if (!e) return {nullptr, false};
  // Dead endpoints are found too. The shared pointer lets a forwarding finish after the endpoint
  // has left the list.
  return {(*e)->rp(), true};
}

Error endpointControl::pushLogs(std::span<const utils::StringTagEntry> entries) {
  std::shared_ptr<DatastoreRPC> c;
  {
    std::shared_lock l(mtx_);
    c = rpcDS_;
  }
  // Having no datastore is success here, while updateRPCList reports it as an error.
  if (!c) return {};
  return c->AddLogs(entries, kRPCTimeout);
}

// Takes no lock and needs none: it uses its arguments and the logger, which is set at
// construction. testEndpoint calls it without the pool's lock, the others under it.
void endpointControl::logStateChangeNolock(const std::string& name, const std::string& host, bool alive) {
  if (alive) {
    lgr_->Info(0x200500ec, "endpoint came online", logging::NewKV("name", name), logging::NewKV("host", host));
  } else {
    lgr_->Info(0x200500ed, "endpoint went offline", logging::NewKV("name", name), logging::NewKV("host", host));
  }
}

std::vector<std::shared_ptr<endpoint>> endpointControl::snapshot() {
  std::shared_lock l(mtx_);
  // Copies the list but shares the endpoints, so their states go on changing under the caller.
  return endpoints_;
}

void endpointControl::setClient(std::shared_ptr<DatastoreRPC> c) {
  std::unique_lock l(mtx_);
  // Calls already under way finish on the old client through their own copy of the pointer.
  rpcDS_ = std::move(c);
}

}  // namespace tarnisol::loadbalancer
