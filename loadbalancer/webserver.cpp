#include "loadbalancer/webserver.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "loadbalancer/timings.hpp"
#include "pkg/utils/utils.hpp"
#include "platform/sync/context.hpp"
#include "platform/text/fmt.hpp"
#include "platform/net/net.hpp"

namespace tarnisol::loadbalancer {

namespace http = platform::http;
using platform::Error;
using platform::MonoClock;

const Error ErrAllEndpointsDown = platform::NewError("All endpoints are down");
const Error ErrWebserverExited = platform::NewError("Webserver exited");
const Error ErrAlreadyRunning = platform::NewError("Already running");
const Error ErrNotRunning = platform::NewError("not running");
const Error ErrInvalidKeyPair = platform::NewError("invalid TLS Certificate key pair");

namespace {

std::mutex gLogBufferMu;
std::shared_ptr<utils::InternalLogBuffer> gLogBuffer;
std::atomic<uint16_t> gRedirectorListenPort{kRedirectorPort};

// The redirector's error log: standard error, each line prefixed with the
// local date and time (as a plain line logger writes them by default).
void stderrLine(std::string_view line) {
  std::string s = platform::Time::Now().Format("2006/01/02 15:04:05 ");
  s.append(line);
  if (s.empty() || s.back() != '\n') s += '\n';
  std::fwrite(s.data(), 1, s.size(), stderr);
}


// now + d without overflowing the clock.
MonoClock::time_point after(MonoClock::time_point t, platform::Duration d) {
  const auto room = MonoClock::time_point::max() - t;
  if (d.Chrono() >= room) return MonoClock::time_point::max();
  return t + std::chrono::duration_cast<MonoClock::duration>(d.Chrono());
}

bool isCloseOpError(const Error& e) {
  auto* op = platform::As<platform::net::OpError>(e);
  return op && op->Op() == "close";
}

}  // namespace

void SetLogBuffer(std::shared_ptr<utils::InternalLogBuffer> buf) {
  std::lock_guard l(gLogBufferMu);
  gLogBuffer = std::move(buf);
}

std::shared_ptr<utils::InternalLogBuffer> LogBuffer() {
  std::lock_guard l(gLogBufferMu);
  return gLogBuffer;
}

void setRedirectorListenPort(uint16_t port) { gRedirectorListenPort = port; }

std::string listenAddress(std::string_view bindAddr, uint16_t port) {
  std::string_view host = bindAddr;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return platform::net::JoinHostPort(host, std::to_string(port));
}

// ---- redirector ----

redirector::redirector(std::shared_ptr<http::Listener> lst, std::string bindAddr, uint16_t redirPort)
    : lst_(std::move(lst)), bindAddr_(std::move(bindAddr)), redirPort_(redirPort) {
  http::ServerOptions o;
  o.handler = [this](http::ResponseWriter& w, http::Request& r) { return ServeHTTP(w, r); };
  o.readTimeout = kRedirectorTimeout.Chrono();
  o.readHeaderTimeout = kRedirectorTimeout.Chrono();
  o.writeTimeout = kRedirectorTimeout.Chrono();
  o.idleTimeout = kRedirectorTimeout.Chrono();
  o.errorLog = stderrLine;
  srv_ = std::make_unique<http::Server>(std::move(o));
}

platform::Result<std::unique_ptr<redirector>> newRedirector(std::string bindAddr, uint16_t port, uint16_t redirPort) {
  if (bindAddr.empty()) bindAddr = std::string(kDefaultBindAddr);
  if (port == 0) port = kRedirectorPort;
  if (redirPort == 0) redirPort = kDefaultHTTPSPort;
  std::string addr = listenAddress(bindAddr, port);
  auto l = http::Listen(addr);
  if (!l) return platform::Fail(l.error());
  return std::make_unique<redirector>(std::move(*l), std::move(addr), redirPort);
}

http::Task<void> redirector::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // The Host value names the plain-HTTP side; a port in it belongs to that
  // side and is replaced by the HTTPS port.
  std::string host = r.host;
  if (auto hp = platform::net::SplitHostPort(host); hp && !hp->first.empty()) {
    host = hp->first.find(':') != std::string::npos ? "[" + hp->first + "]" : hp->first;
  }
  if (redirPort_ != kDefaultHTTPSPort) host += ":" + std::to_string(redirPort_);
  http::URL u = r.url;
  u.scheme = "https";
  u.host = std::move(host);
  u.userinfo.clear();
  u.fragment.clear();
  co_await http::Redirect(w, r, u.String(), 301);
}

Error redirector::Run() { return srv_->Serve(lst_); }

Error redirector::Shutdown(http::Clock::time_point deadline) {
  if (Error e = srv_->Shutdown(deadline)) {
    (void)lst_->Close();
    return e;
  }
  return lst_->Close();
}

// ---- onceASecond ----

bool onceASecond::due(MonoClock::time_point now) {
  const int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t last = last_.load(std::memory_order_relaxed);
  if (last != kNever && t - last < kConditionRecordInterval.Nanoseconds()) return false;
  // One of those that find it due at the same moment writes the record.
  return last_.compare_exchange_strong(last, t, std::memory_order_relaxed);
}

uint64_t onceASecond::note(MonoClock::time_point now) {
  pending_.fetch_add(1, std::memory_order_relaxed);
  return due(now) ? pending_.exchange(0, std::memory_order_relaxed) : 0;
}

uint64_t onceASecond::flush(MonoClock::time_point now) {
  if (pending_.load(std::memory_order_relaxed) == 0 || !due(now)) return 0;
  return pending_.exchange(0, std::memory_order_relaxed);
}

// ---- webserver ----

webserver::webserver(platform::Duration interval, platform::Duration lifetime, bool disableHttps, std::string cert,
                     std::string key, std::shared_ptr<http::Listener> lst, std::unique_ptr<redirector> redir,
                     std::shared_ptr<logging::Logger> lgr, std::shared_ptr<endpointPool> pool, timings t,
                     std::shared_ptr<platform::TimeSource> clk)
    : updateInterval_(interval > platform::Duration{} ? interval : t.tick),
      sessionTimeout_(lifetime > platform::Duration{} ? lifetime : t.sessionLifetime),
      disableHttps_(disableHttps),
      cert_(std::move(cert)),
      key_(std::move(key)),
      lst_(std::move(lst)),
      redir_(std::move(redir)),
      lgr_(lgr ? std::move(lgr) : logging::NilLogger()),
      pool_(std::move(pool)),
      clk_(clk ? std::move(clk) : platform::SystemTime()),
      sess_(newSessionHandler(lgr_, clk_, t.maxSessions)),
      timings_(t) {
  http::ServerOptions o;
  o.handler = [this](http::ResponseWriter& w, http::Request& r) { return ServeHTTP(w, r); };
  // Limits only where no request is in progress: the TLS handshake, the
  // request head, the wait between requests; and a request body that stops
  // coming or an answer that stops going. A body or an answer that keeps
  // moving and a hijacked connection (websockets, streams) are not cut.
  o.readTimeout = std::chrono::nanoseconds(0);
  o.writeTimeout = std::chrono::nanoseconds(0);
  o.tlsHandshakeTimeout = timings_.tlsHandshake.Chrono();
  o.readHeaderTimeout = timings_.requestHead.Chrono();
  o.idleTimeout = timings_.idle.Chrono();
  o.bodyIdleTimeout = timings_.requestBody.Chrono();
  o.writeIdleTimeout = timings_.responseWrite.Chrono();
  // Running out of descriptors (or memory) stops new clients: said at once,
  // then once a second while it lasts.
  o.acceptErrorLog = [lgr = lgr_](const Error& err, uint64_t untold) {
    lgr->Error(0xf00000c0, "failed to accept connection", logging::KVErr(err),
               logging::NewKV("suppressed", untold));
  };
  srv_ = std::make_unique<http::Server>(std::move(o));
}

webserver::~webserver() {
  if (running()) (void)Close();
  // Whatever is still connected goes now, so that serving returns.
  (void)srv_->Close();
  if (routineThread_.joinable()) routineThread_.join();
  if (redir_) (void)redir_->Shutdown(http::Clock::now());
  if (redirThread_.joinable()) redirThread_.join();
}

platform::Result<std::shared_ptr<webserver>> newWebserver(bool disableRedirector, bool disableHttps,
                                                          platform::Duration interval, platform::Duration lifetime,
                                                          uint16_t port, std::string bindAddr, std::string cert,
                                                          std::string key, std::shared_ptr<logging::Logger> lgr,
                                                          std::shared_ptr<endpointPool> pool, timings t,
                                                          std::shared_ptr<platform::TimeSource> clk) {
  if (!lgr) lgr = logging::NilLogger();
  if (!disableHttps) {
    if (cert.empty() || key.empty()) return platform::Fail(ErrInvalidKeyPair);
    if (Error e = http::LoadX509KeyPair(cert, key)) return platform::Fail(e);
  }
  auto l = http::Listen(listenAddress(bindAddr, port));
  if (!l) return platform::Fail(l.error());
  std::unique_ptr<redirector> redir;
  if (!disableHttps && !disableRedirector) {
    auto r = newRedirector(bindAddr, gRedirectorListenPort.load(), port);
    if (!r) {
      (void)(*l)->Close();
      return platform::Fail(r.error());
    }
    redir = std::move(*r);
  }
  return std::make_shared<webserver>(interval, lifetime, disableHttps, std::move(cert), std::move(key), std::move(*l),
                                     std::move(redir), std::move(lgr), std::move(pool), t, std::move(clk));
}

bool webserver::running() {
  std::shared_lock l(mtx_);
  return running_;
}

void webserver::Start(platform::Chan<Error> queue) {
  std::unique_lock l(mtx_);
  if (running_) {
    if (queue) (void)queue.TrySend(ErrAlreadyRunning);
    return;
  }
  // A routine of an earlier run has ended (or ends now that serving stopped).
  if (routineThread_.joinable()) routineThread_.join();
  routineThread_ = std::thread([this, queue] { routine(queue); });
  if (redir_ && !redirThread_.joinable()) redirThread_ = std::thread([r = redir_.get()] { (void)r->Run(); });
  running_ = true;
}

Error webserver::Close() {
  {
    std::unique_lock l(mtx_);
    if (!running_) return ErrNotRunning;
    running_ = false;
  }
  const auto deadline = http::Clock::now() + timings_.shutdown.Chrono();
  Error err = srv_->Shutdown(deadline);
  // The redirector goes with the front server, under the same deadline.
  if (redir_) (void)redir_->Shutdown(deadline);
  if (err) {
    (void)lst_->Close();
    return err;
  }
  if (Error e = lst_->Close(); e && !isCloseOpError(e)) return e;
  return {};
}

void webserver::expireSessions() { sess_->expireSessions(clk_->Now().Add(-sessionTimeout_)); }

void webserver::tick(const platform::Time& since, bool& lastPushFailed) {
  std::shared_ptr<endpointPool> pool;
  {
    std::shared_lock l(mtx_);
    pool = pool_;
  }
  (void)pool->testStale(since);
  expireSessions();
  // The requests that met no backend alive since the last such record.
  logAllDown(allDown_.flush(clk_->Mono()));
  if (const uint64_t ended = sess_->takeEnded()) {
    lgr_->Warn(0x40000180, "session table full, idle sessions ended early", logging::NewKV("ended", ended),
               logging::NewKV("sessions", sess_->size()), logging::NewKV("limit", sess_->limit()));
  }
  auto buf = LogBuffer();
  if (!buf) return;
  auto ents = buf->Drain();
  if (ents.empty()) return;
  Error e = pool->pushLogs(ents);
  if (e) {
    if (!lastPushFailed) {
      std::string line = platform::Sprintf("Unable to send logs to datastore: %v\n", e);
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    buf->AddBlock(ents);
  }
  lastPushFailed = static_cast<bool>(e);
}

void webserver::logAllDown(uint64_t n) {
  if (n == 0) return;
  lgr_->Error(0xf0000043, "failed to handle request", logging::KVErr(ErrAllEndpointsDown),
              logging::NewKV("requests", n));
}

void webserver::routine(platform::Chan<Error> queue) {
  // Serving's error is read once the thread is joined.
  Error servedErr;
  // Done once serving has ended: it stops the wait for the next tick.
  auto [served, endServed] = platform::WithCancel(platform::Context::Background());
  std::thread serving([this, &servedErr, end = endServed] {
    servedErr = disableHttps_ ? srv_->Serve(lst_) : srv_->ServeTLS(lst_, cert_, key_);
    end();
  });

  // Ticks fall due every interval from the start; one that falls due while
  // the previous tick's work runs fires right after it, the others are
  // dropped.
  auto next = after(clk_->Mono(), updateInterval_);
  bool pending = false;
  platform::Time since = clk_->Now();
  bool lastPushFailed = false;
  for (;;) {
    const bool ended = pending ? bool(served.Err()) : !clk_->SleepUntil(next, served);
    if (ended) break;
    pending = false;
    tick(since, lastPushFailed);
    since = clk_->Now();
    const auto now = clk_->Mono();
    if (after(next, updateInterval_) <= now) pending = true;
    while (next <= now) next = after(next, updateInterval_);
  }
  serving.join();
  const Error result = servedErr ? servedErr : ErrWebserverExited;
  logAllDown(allDown_.take());
  if (queue) {
    (void)queue.TrySend(result);
    queue.Close();
  }
}

// ---- the request road ----

std::tuple<proxyid, std::string, std::shared_ptr<http::ReverseProxy>, bool> webserver::bestAvailableEndpoint() {
  if (auto one = pool_->soleActiveEndpoint()) return {one->id, std::move(one->name), std::move(one->rp), true};
  auto probes = pool_->activeEndpoints();
  if (probes.empty()) return {0, "", nullptr, false};
  if (probes.size() == 1) {
    auto [rp, ok] = pool_->lookupReverseProxy(probes.front().id);
    return {probes.front().id, probes.front().name, std::move(rp), ok};
  }
  auto [id, name] = sess_->endpointLoads(std::move(probes)).best();
  auto [rp, ok] = pool_->lookupReverseProxy(id);
  return {id, std::move(name), std::move(rp), ok};
}

http::Task<void> webserver::retestEndpoint(std::string_view sid, proxyid id) {
  auto [alive, err] = co_await pool_->testEndpoint(id);
  if (err || !alive) sess_->deleteSession(sid);
}

http::Task<void> webserver::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // The client's address goes into log records only: worked out when one
  // is written.
  std::string client;
  auto clientAddr = [&]() -> const std::string& {
    if (client.empty()) client = clientOf(r);
    return client;
  };

  // At most two forwardings: through the request's own session, then
  // through a new one. A new session's failure is final. The id is a view
  // of the request's cookie, or of `made` once a new session is made.
  std::optional<std::string_view> sid = sessionIdOf(r);
  sessionKey made;
  std::shared_ptr<const sessionTarget> begun;
  for (;;) {
    const bool fresh = !sid;
    if (fresh) {
      auto [eid, name, rp, found] = bestAvailableEndpoint();
      if (!found) {
        w.WriteHeader(502);
        // At most one record a second, with the requests it stands for.
        if (const uint64_t n = allDown_.note(clk_->Mono())) {
          lgr_->Error(0xf0000043, "failed to handle request", logging::NewKV("client", clientAddr()),
                      logging::KVErr(ErrAllEndpointsDown), logging::NewKV("requests", n));
        }
        co_return;
      }
      // The session is made with this request in flight: it needs no
      // begin of its own.
      std::tie(made, begun) = sess_->beginNewSession(name, eid, rp);
      sid = made.view();
      setSessionId(w, *sid);
      if (lgr_->GetLogLevel() >= logging::INFO) {
        lgr_->Info(0x200000d6, "new session assignment", logging::NewKV("target", begun->tgt),
                   logging::NewKV("client", clientAddr()));
      }
    }

    handleResult res = co_await sess_->handleRequest(*sid, w, r, {}, std::move(begun));
    begun.reset();
    if (!res.err) {
      pool_->markEndpoint(res.id, true);
      co_return;
    }
    if (res.clientGone()) {
      if (!res.outcome.written) {
        if (platform::Is(res.err, http::ErrBodyTimeout)) {
          w.Header().Set("Connection", "close");
          w.WriteHeader(408);
        } else {
          w.WriteHeader(platform::Is(res.err, http::ErrInvalidBody) ? 400 : 502);
        }
      }
      co_return;
    }
    if (fresh) {
      lgr_->Error(0xf0000044, "failed to handle request, multiple gateway failures",
                  logging::NewKV("client", clientAddr()), logging::KVErr(res.err));
    }
    if (res.id != 0) {
      co_await retestEndpoint(*sid, res.id);
    } else if (fresh) {
      sess_->deleteSession(*sid);
    }
    // A retry must not follow an answer that has begun, nor send a request
    // whose body the failed forwarding has already taken.
    if (fresh || !res.retryable()) {
      if (!res.outcome.written) w.WriteHeader(502);
      co_return;
    }
    sid.reset();
  }
}

}  // namespace tarnisol::loadbalancer
