// The endpoint pool: the backend web servers clients may be sent to, from the
// configured overrides and the datastore's list, each with its own transport,
// reverse proxy and health state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "loadbalancer/config.hpp"
#include "loadbalancer/timings.hpp"
#include "pkg/logging/logging.hpp"
#include "pkg/utils/log_buffer.hpp"
#include "platform/error.hpp"
#include "platform/http/http.hpp"
#include "platform/sync/short_locks.hpp"
#include "platform/time/time.hpp"
#include "platform/time/time_source.hpp"

namespace tarnisol::loadbalancer {

using proxyid = uint64_t;

// What the pool needs of the datastore client. Calls block the calling
// (ordinary) thread for at most `timeout`.
class DatastoreRPC {
 public:
  virtual ~DatastoreRPC() = default;
  // "Datastore.GetWebserverList" with the integer 0 as argument: the host
  // texts of the reply's ClientList, in its order.
  virtual platform::Result<std::vector<std::string>> GetWebserverList(platform::Duration timeout) = 0;
  // "Datastore.AddLogs" with the records as argument and no reply.
  virtual platform::Error AddLogs(std::span<const utils::StringTagEntry> entries, platform::Duration timeout) = 0;
};

extern const platform::Error ErrNoEndpoints;      // "no endpoints defined"
extern const platform::Error ErrNilRPCClient;     // "nil RPC Client"
extern const platform::Error ErrInvalidArgs;      // "invalid arguments"
extern const platform::Error ErrInvalidEndpoint;  // "endpoint is invalid"
extern const platform::Error ErrEndpointNotFound; // "endpoint id not found"
extern const platform::Error ErrNilResponse;      // "response structure is nil"

// The copy buffers shared by every reverse proxy of the process.
std::shared_ptr<platform::http::BufferPool> bufferPool();

// The address with the scheme's default port dropped (80 with noHttps, else
// 443); an IPv6 host keeps its brackets. Anything else comes back unchanged.
std::string normalizeHost(std::string_view address, bool noHttps);

// The outcome of checking a health answer: the status must be `expected`.
platform::Error checkResp(int status, int expected);
// Reads a body to its end and drops it; reaching the end is no failure, a
// read failure is returned. The health test reads its answers with it.
platform::http::Task<platform::Error> drainBody(platform::http::Body& body);

struct endpointState {
  bool alive = false;
  platform::Time lastcheck;
};

struct endpointCfg {
  proxyid id = 0;
  std::string name;
  std::string host;
  bool noHttps = false;
  bool skipTLS = false;
  bool static_ = false;
};

// A snapshot of one alive endpoint.
struct endpointProbe {
  endpointState state;
  proxyid id = 0;
  std::string name;
};

class endpoint {
 public:
  endpoint(endpointCfg cfg, std::string uri, std::shared_ptr<platform::http::Transport> rt,
           std::shared_ptr<platform::http::ReverseProxy> rp, platform::Duration testLimit = kTestTimeout,
           std::shared_ptr<platform::TimeSource> clk = nullptr)
      : cfg_(std::move(cfg)),
        uri_(std::move(uri)),
        rt_(std::move(rt)),
        rp_(std::move(rp)),
        testLimit_(testLimit),
        clk_(clk ? std::move(clk) : platform::SystemTime()) {}

  const endpointCfg& cfg() const { return cfg_; }
  const std::string& uri() const { return uri_; }
  const std::shared_ptr<platform::http::Transport>& rt() const { return rt_; }
  const std::shared_ptr<platform::http::ReverseProxy>& rp() const { return rp_; }

  // One health test: GET of the test address within the health-test limit,
  // passed by a 200 answer; marks the endpoint. Gives (passed, changed,
  // marking error).
  platform::http::Task<std::tuple<bool, bool, platform::Error>> test();
  // The same for ordinary threads.
  std::tuple<bool, bool, platform::Error> testSync();

  std::pair<bool, platform::Error> markAlive() { return mark(true); }
  std::pair<bool, platform::Error> markDead() { return mark(false); }

  endpointState state() const;
  std::string String() const;

 private:
  std::pair<bool, platform::Error> mark(bool alive);

  // Guards state_ only; never held during a test. Every request marks its
  // endpoint alive through it, from every I/O thread.
  mutable platform::AdaptiveMutex mtx_;
  endpointState state_;
  endpointCfg cfg_;
  std::string uri_;
  std::shared_ptr<platform::http::Transport> rt_;
  std::shared_ptr<platform::http::ReverseProxy> rp_;
  platform::Duration testLimit_;
  std::shared_ptr<platform::TimeSource> clk_;
};

// "%d %s (%s) [...] ALIVE ..." of a possibly missing endpoint.
std::string String(const endpoint* e);

// The HTTP transport toward one backend: the environment's proxy settings,
// the backend limits of platform/http (500 ms connect and TLS handshake, 1 s
// keep-alive, 8 idle connections kept for 10 s), certificate verification
// unless skipTLS; a forwarded request whose answer head does not come within
// `responseHead` fails.
std::shared_ptr<platform::http::Transport> newRoundTripper(bool skipTLS, platform::Duration responseHead);
// The director of an endpoint's reverse proxy: scheme and host of the
// backend, the client's Host kept, no User-Agent added, X-Forwarded-For set
// to the derived client address (the proxy then appends the peer's).
std::function<void(platform::http::Request&, const platform::http::Request&)> newDirector(std::string scheme,
                                                                                        std::string host);
// The reverse proxy toward `host` ("invalid arguments" for an empty host):
// bodies copied with the process-wide buffers; a backend's own 502 counts as
// a failed forwarding, so that the request road decides what the client
// sees.
platform::Result<std::shared_ptr<platform::http::ReverseProxy>> newProxy(
    const std::string& host, std::function<void(platform::http::Request&, const platform::http::Request&)> director,
    std::shared_ptr<platform::http::Transport> rt);

// Makes an endpoint: its transport and its reverse proxy toward `host`, with
// the backend and health-test limits of `t`.
platform::Result<std::shared_ptr<endpoint>> newEndpoint(proxyid id, std::string name, std::string host, bool noHttps,
                                                        bool skipTLS, bool static_, const timings& t = {},
                                                        std::shared_ptr<platform::TimeSource> clk = nullptr);

// What the web server needs of the endpoint pool: the request road (the
// alive endpoints, their proxies, markings and re-tests) and the periodic
// routine (stale tests, the self-ingest push). endpointControl is the pool;
// tests of the road give one without backends behind it.
class endpointPool {
 public:
  // The one alive endpoint, with its proxy.
  struct soleEndpoint {
    proxyid id = 0;
    std::string name;
    std::shared_ptr<platform::http::ReverseProxy> rp;
  };

  virtual ~endpointPool() = default;
  virtual std::vector<endpointProbe> activeEndpoints() = 0;
  virtual std::pair<std::shared_ptr<platform::http::ReverseProxy>, bool> lookupReverseProxy(proxyid id) = 0;
  // The alive endpoint when exactly one is alive (the choice of a target
  // then needs no list of them nor their loads); nullopt otherwise, and
  // always for a pool without a quicker way than activeEndpoints.
  virtual std::optional<soleEndpoint> soleActiveEndpoint();
  // From the request road; the pool's lock is not held while the test runs.
  virtual platform::http::Task<std::pair<bool, platform::Error>> testEndpoint(proxyid id) = 0;
  virtual std::pair<bool, platform::Error> markEndpoint(proxyid id, bool alive) = 0;
  // Refresh, then test the dead endpoints and those not checked since
  // `since` (ordinary threads): (alive, dead).
  virtual std::pair<int, int> testStale(const platform::Time& since) = 0;
  // Hands the records to the datastore; without one they are dropped.
  virtual platform::Error pushLogs(std::span<const utils::StringTagEntry> entries) = 0;
};

class endpointControl final : public endpointPool {
 public:
  endpointControl(bool noHttps, bool skipTls, std::shared_ptr<logging::Logger> lgr, timings t = {},
                  std::shared_ptr<platform::TimeSource> clk = nullptr)
      : noHttps_(noHttps), skipTls_(skipTls), lgr_(std::move(lgr)), timings_(t), clk_(std::move(clk)) {}

  // Refreshes the learned endpoints from the datastore's list.
  platform::Error updateRPCList();
  // With the write lock held.
  platform::Error addEndpointNoLock(const std::string& text, bool static_);
  void trimEndpointsNoLock(const std::vector<std::string>& hosts);

  // Refresh, then test every endpoint (ordinary threads): (alive, dead).
  std::pair<int, int> test();
  std::pair<int, int> testStale(const platform::Time& since) override;
  platform::http::Task<std::pair<bool, platform::Error>> testEndpoint(proxyid id) override;
  std::pair<bool, platform::Error> markEndpoint(proxyid id, bool alive) override;
  std::vector<endpointProbe> activeEndpoints() override;
  std::pair<std::shared_ptr<platform::http::ReverseProxy>, bool> lookupReverseProxy(proxyid id) override;
  std::optional<soleEndpoint> soleActiveEndpoint() override;
  platform::Error pushLogs(std::span<const utils::StringTagEntry> entries) override;
  void logStateChangeNolock(const std::string& name, const std::string& host, bool alive);

  // For tests and diagnostics: the endpoints in pool order.
  std::vector<std::shared_ptr<endpoint>> snapshot();
  // Replaces the datastore client (tests).
  void setClient(std::shared_ptr<DatastoreRPC> c);

 private:
  friend platform::Result<std::shared_ptr<endpointControl>> newEndpointControl(
      bool, bool, std::shared_ptr<DatastoreRPC>, const std::map<std::string, std::shared_ptr<override>>&,
      std::shared_ptr<logging::Logger>, const timings&, std::shared_ptr<platform::TimeSource>);

  std::pair<int, int> testWhere(const platform::Time* since);
  // The list's element for the id; null when there is none.
  const std::shared_ptr<endpoint>* findNoLock(proxyid id) const;

  // Read by every request (markEndpoint) on every I/O thread: a lock whose
  // readers share no mutex.
  platform::WriterFirstRWMutex mtx_;
  // The last answer of soleActiveEndpoint and the generation of the alive
  // states it was worked out at (0: none yet).
  std::mutex soleMtx_;
  uint64_t soleGen_ = 0;
  std::optional<soleEndpoint> sole_;
  bool noHttps_;
  bool skipTls_;
  proxyid idcnt_ = 0;
  std::vector<std::shared_ptr<endpoint>> endpoints_;
  std::shared_ptr<DatastoreRPC> rpcDS_;
  std::shared_ptr<logging::Logger> lgr_;
  timings timings_;
  std::shared_ptr<platform::TimeSource> clk_;
};

// Builds the pool from the overrides (already validated) and, with a client,
// the datastore's list.
platform::Result<std::shared_ptr<endpointControl>> newEndpointControl(
    bool noHttps, bool skipTls, std::shared_ptr<DatastoreRPC> client,
    const std::map<std::string, std::shared_ptr<override>>& overrides, std::shared_ptr<logging::Logger> lgr,
    const timings& t = {}, std::shared_ptr<platform::TimeSource> clk = nullptr);

}  // namespace tarnisol::loadbalancer
