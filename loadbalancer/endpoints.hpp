// The endpoint pool: the backend web servers clients may be sent to, from the
// configured overrides and the datastore's list, each with its own transport,
// reverse proxy and health state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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
#include "platform/rwlock.hpp"
#include "platform/time.hpp"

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
           std::shared_ptr<platform::http::ReverseProxy> rp)
      : cfg_(std::move(cfg)), uri_(std::move(uri)), rt_(std::move(rt)), rp_(std::move(rp)) {}

  const endpointCfg& cfg() const { return cfg_; }
  const std::string& uri() const { return uri_; }
  const std::shared_ptr<platform::http::Transport>& rt() const { return rt_; }
  const std::shared_ptr<platform::http::ReverseProxy>& rp() const { return rp_; }

  // One health test: GET of the test address within kTestTimeout, passed by
  // a 200 answer; marks the endpoint. Gives (passed, changed, marking error).
  platform::http::Task<std::tuple<bool, bool, platform::Error>> test();
  // The same for ordinary threads.
  std::tuple<bool, bool, platform::Error> testSync();

  std::pair<bool, platform::Error> markAlive() { return mark(true); }
  std::pair<bool, platform::Error> markDead() { return mark(false); }

  endpointState state() const;
  std::string String() const;

 private:
  std::pair<bool, platform::Error> mark(bool alive);

  mutable std::mutex mtx_;  // guards state_ only; never held during a test
  endpointState state_;
  endpointCfg cfg_;
  std::string uri_;
  std::shared_ptr<platform::http::Transport> rt_;
  std::shared_ptr<platform::http::ReverseProxy> rp_;
};

// "%d %s (%s) [...] ALIVE ..." of a possibly missing endpoint.
std::string String(const endpoint* e);

// Makes an endpoint: its transport and its reverse proxy toward `host`. A
// backend that sends no answer head within `responseHead` of a forwarded
// request fails that forwarding.
platform::Result<std::shared_ptr<endpoint>> newEndpoint(proxyid id, std::string name, std::string host, bool noHttps,
                                                        bool skipTLS, bool static_,
                                                        platform::Duration responseHead = kBackendResponseHeadTimeout);

class endpointControl {
 public:
  endpointControl(bool noHttps, bool skipTls, std::shared_ptr<logging::Logger> lgr, timings t = {})
      : noHttps_(noHttps), skipTls_(skipTls), lgr_(std::move(lgr)), timings_(t) {}

  // Refreshes the learned endpoints from the datastore's list.
  platform::Error updateRPCList();
  // With the write lock held.
  platform::Error addEndpointNoLock(const std::string& text, bool static_);
  void trimEndpointsNoLock(const std::vector<std::string>& hosts);

  // Refresh, then test every endpoint (ordinary threads): (alive, dead).
  std::pair<int, int> test();
  // Refresh, then test the dead endpoints and those not checked since
  // `since` (ordinary threads): (alive, dead).
  std::pair<int, int> testStale(const platform::Time& since);
  // Tests one endpoint from the request road; the pool's lock is not held
  // while the test runs.
  platform::http::Task<std::pair<bool, platform::Error>> testEndpoint(proxyid id);
  std::pair<bool, platform::Error> markEndpoint(proxyid id, bool alive);
  std::vector<endpointProbe> activeEndpoints();
  std::pair<std::shared_ptr<platform::http::ReverseProxy>, bool> lookupReverseProxy(proxyid id);
  // Hands the records to the datastore; without one they are dropped.
  platform::Error pushLogs(std::span<const utils::StringTagEntry> entries);
  void logStateChangeNolock(const std::string& name, const std::string& host, bool alive);

  // For tests and diagnostics: the endpoints in pool order.
  std::vector<std::shared_ptr<endpoint>> snapshot();
  // Replaces the datastore client (tests).
  void setClient(std::shared_ptr<DatastoreRPC> c);

 private:
  friend platform::Result<std::shared_ptr<endpointControl>> newEndpointControl(
      bool, bool, std::shared_ptr<DatastoreRPC>, const std::map<std::string, std::shared_ptr<override>>&,
      std::shared_ptr<logging::Logger>, const timings&);

  std::pair<int, int> testWhere(const platform::Time* since);
  std::shared_ptr<endpoint> findNoLock(proxyid id) const;

  platform::RWMutex mtx_;
  bool noHttps_;
  bool skipTls_;
  proxyid idcnt_ = 0;
  std::vector<std::shared_ptr<endpoint>> endpoints_;
  std::shared_ptr<DatastoreRPC> rpcDS_;
  std::shared_ptr<logging::Logger> lgr_;
  timings timings_;
};

// Builds the pool from the overrides (already validated) and, with a client,
// the datastore's list.
platform::Result<std::shared_ptr<endpointControl>> newEndpointControl(
    bool noHttps, bool skipTls, std::shared_ptr<DatastoreRPC> client,
    const std::map<std::string, std::shared_ptr<override>>& overrides, std::shared_ptr<logging::Logger> lgr,
    const timings& t = {});

}  // namespace tarnisol::loadbalancer
