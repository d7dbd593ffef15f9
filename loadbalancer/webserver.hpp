// The front web server: the client-facing listener and the request road, the
// session table, the periodic routine (refresh and re-test endpoints, expire
// sessions, send the self-ingest records) and, with HTTPS, the redirector
// from plain HTTP.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "loadbalancer/endpoints.hpp"
#include "loadbalancer/session.hpp"
#include "loadbalancer/timings.hpp"
#include "pkg/logging/logging.hpp"
#include "pkg/utils/log_buffer.hpp"
#include "platform/sync/chan.hpp"
#include "platform/error.hpp"
#include "platform/http/http.hpp"
#include "platform/sync/rwlock.hpp"
#include "platform/time/time.hpp"
#include "platform/time/time_source.hpp"

namespace tarnisol::loadbalancer {

extern const platform::Error ErrAllEndpointsDown;  // "All endpoints are down"
extern const platform::Error ErrWebserverExited;   // "Webserver exited"
extern const platform::Error ErrAlreadyRunning;    // "Already running"
extern const platform::Error ErrNotRunning;        // "not running"
extern const platform::Error ErrInvalidKeyPair;    // "invalid TLS Certificate key pair"

// The process-wide self-ingest buffer that the periodic routine drains; set
// once at start-up (none: nothing is sent).
void SetLogBuffer(std::shared_ptr<utils::InternalLogBuffer> buf);
std::shared_ptr<utils::InternalLogBuffer> LogBuffer();

// The port the redirector listens on (80); tests may move it.
inline constexpr uint16_t kRedirectorPort = 80;
void setRedirectorListenPort(uint16_t port);

// Answers every plain-HTTP request with a permanent redirect to HTTPS.
class redirector {
 public:
  redirector(std::shared_ptr<platform::http::Listener> lst, std::string bindAddr, uint16_t redirPort);
  platform::http::Task<void> ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r);
  // Serves until Shutdown (blocks).
  platform::Error Run();
  platform::Error Shutdown(platform::http::Clock::time_point deadline);

  const std::string& bindAddr() const { return bindAddr_; }
  uint16_t redirPort() const { return redirPort_; }
  const std::shared_ptr<platform::http::Listener>& listener() const { return lst_; }

 private:
  std::shared_ptr<platform::http::Listener> lst_;
  std::unique_ptr<platform::http::Server> srv_;
  std::string bindAddr_;
  uint16_t redirPort_;
};

// Listens at the bind address ("0.0.0.0" when empty) and port (80 when 0);
// redirects name redirPort (443 when 0).
platform::Result<std::unique_ptr<redirector>> newRedirector(std::string bindAddr, uint16_t port, uint16_t redirPort);

// A condition that any number of requests may meet, written to the log at
// most once a second (kConditionRecordInterval): each record stands for the
// requests that met it since the one before. Requests on every I/O thread
// count without a lock.
class onceASecond {
 public:
  // Counts one request; what the record due now stands for (this request
  // and those counted since the last record), 0 while a second has not
  // passed since it.
  uint64_t note(platform::MonoClock::time_point now);
  // The requests counted and not yet written, once a second has passed
  // since the last record (which this then is); else 0.
  uint64_t flush(platform::MonoClock::time_point now);
  // The requests counted and not yet written, whatever the time (at the
  // end of serving).
  uint64_t take() { return pending_.exchange(0, std::memory_order_relaxed); }

 private:
  bool due(platform::MonoClock::time_point now);

  static constexpr int64_t kNever = INT64_MIN;
  std::atomic<uint64_t> pending_{0};
  std::atomic<int64_t> last_{kNever};  // the clock's nanoseconds
};

// The front web server. It meets the endpoints only through endpointPool and
// the time only through its time source; without a listener (tests of the request
// road) it serves nothing, and ServeHTTP runs on its own.
class webserver {
 public:
  webserver(platform::Duration interval, platform::Duration lifetime, bool disableHttps, std::string cert,
            std::string key, std::shared_ptr<platform::http::Listener> lst, std::unique_ptr<redirector> redir,
            std::shared_ptr<logging::Logger> lgr, std::shared_ptr<endpointPool> pool, timings t = {},
            std::shared_ptr<platform::TimeSource> clk = nullptr);
  ~webserver();
  webserver(const webserver&) = delete;
  webserver& operator=(const webserver&) = delete;

  // Starts the periodic routine (which serves the front listener) and the
  // redirector; the routine's end is reported on the channel, which it
  // closes (a nil channel: not reported).
  void Start(platform::Chan<platform::Error> queue);
  // Graceful shutdown of the front server (and the redirector) within the
  // shutdown limit (1 s): connections that carry no request are closed at
  // once, requests in progress are waited for.
  platform::Error Close();
  // The request road: through the request's session when it has a usable
  // one, else (or once that forwarding failed before anything reached the
  // client) through a new session on the best endpoint; 502 when none is
  // alive or the new session's forwarding fails too.
  platform::http::Task<void> ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r);
  void expireSessions();

  // (endpoint id, name, reverse proxy, found)
  std::tuple<proxyid, std::string, std::shared_ptr<platform::http::ReverseProxy>, bool> bestAvailableEndpoint();
  platform::http::Task<void> retestEndpoint(std::string_view sid, proxyid id);

  sessionHandler& sessions() { return *sess_; }
  endpointPool& pool() { return *pool_; }
  const std::shared_ptr<platform::http::Listener>& listener() const { return lst_; }
  redirector* redir() const { return redir_.get(); }
  platform::Duration updateInterval() const { return updateInterval_; }
  platform::Duration sessionTimeout() const { return sessionTimeout_; }
  const timings& limits() const { return timings_; }
  bool running();

 private:
  void routine(platform::Chan<platform::Error> queue);
  void tick(const platform::Time& since, bool& lastPushFailed);
  // The record of the requests that met no backend alive, `n` of them.
  void logAllDown(uint64_t n);

  platform::RWMutex mtx_;
  platform::Duration updateInterval_;
  platform::Duration sessionTimeout_;
  bool disableHttps_;
  std::string cert_, key_;
  std::shared_ptr<platform::http::Listener> lst_;
  std::unique_ptr<redirector> redir_;
  std::unique_ptr<platform::http::Server> srv_;
  std::shared_ptr<logging::Logger> lgr_;
  bool running_ = false;
  std::shared_ptr<endpointPool> pool_;
  std::shared_ptr<platform::TimeSource> clk_;
  std::shared_ptr<sessionHandler> sess_;
  timings timings_;
  // "All endpoints are down": with no backend alive every request meets it.
  onceASecond allDown_;
  std::thread routineThread_, redirThread_;
};

platform::Result<std::shared_ptr<webserver>> newWebserver(bool disableRedirector, bool disableHttps,
                                                          platform::Duration interval, platform::Duration lifetime,
                                                          uint16_t port, std::string bindAddr, std::string cert,
                                                          std::string key, std::shared_ptr<logging::Logger> lgr,
                                                          std::shared_ptr<endpointPool> pool, timings t = {},
                                                          std::shared_ptr<platform::TimeSource> clk = nullptr);

// The listening address of a bind address and a port: an IPv6 address,
// with or without its brackets, is put in brackets.
std::string listenAddress(std::string_view bindAddr, uint16_t port);

}  // namespace tarnisol::loadbalancer
