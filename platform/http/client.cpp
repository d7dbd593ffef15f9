// The backend transport (pooled keep-alive connections, dialing, TLS, forward
// proxies, request writing, response reading) and the health client.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "platform/codec/base64.hpp"
#include "platform/text/fmt.hpp"
#include "platform/http/idle_demand.hpp"
#include "platform/http/internal.hpp"
#include "platform/http/parser.hpp"
#include "platform/http/send.hpp"
#include "platform/http/turn.hpp"
#include "platform/http/url.hpp"
#include "platform/net/tls_context.hpp"

namespace tarnisol::platform::http {

using namespace detail;
using namespace std::string_view_literals;

namespace {

constexpr std::size_t kBodyCopySize = 32 << 10;

std::string Base64(std::string_view in) {
  std::string out;
  AppendBase64(out, std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
  return out;
}

std::string ProxyAuth(const URL& proxy) {
  if (proxy.userinfo.empty()) return {};
  std::string ui = proxy.userinfo;
  auto colon = ui.find(':');
  std::string user = UnescapeLenient(ui.substr(0, colon));
  std::string pass = colon == std::string::npos ? "" : UnescapeLenient(ui.substr(colon + 1));
  return "Basic " + Base64(user + ":" + pass);
}

bool IdempotentMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
}

// One keep-alive connection to a backend (or through a proxy to it).
struct PConn {
  explicit PConn(std::size_t headerLimit) : parser(false, headerLimit, static_cast<std::size_t>(-1)) {}
  std::unique_ptr<Stream> s;
  ReadBuffer buf;
  Parser parser;
  std::string key;
  bool reused = false;
  bool absoluteForm = false;  // plain HTTP through a proxy
  std::string proxyAuth;
  std::string head;  // the request head being written
  Clock::time_point idleSince;
  // Its transport's demand, which its mark counts in (the connection may
  // outlive the transport), and the mark, held while it carries a request.
  std::shared_ptr<IdleDemand> demand;
  IdleDemand::InUse inUse;
  // The I/O thread whose reactor its socket waits on, where it was dialed
  // (a Bind to another thread moves its handlers, not its socket): its
  // idle list. IoThreads() for a connection dialed off them.
  std::size_t home = 0;
  // The context of the request it carries, which its stream is tied to.
  RequestContext* ctx = nullptr;

  ~PConn() { Untie(); }
  void Untie() {
    if (ctx) ctx->Untie(s.get());
    ctx = nullptr;
  }
};

// A 101 connection: bytes read past the answer come first.
class UpgradedConn final : public Conn {
 public:
  UpgradedConn(std::unique_ptr<Stream> s, std::string pre) : s_(std::move(s)), pre_(std::move(pre)) {}
  Task<Result<std::size_t>> Read(std::span<char> buf) override {
    if (off_ < pre_.size()) {
      std::size_t n = std::min(buf.size(), pre_.size() - off_);
      std::memcpy(buf.data(), pre_.data() + off_, n);
      off_ += n;
      if (off_ == pre_.size()) {
        // All handed on: the storage goes now, not with the connection.
        std::string().swap(pre_);
        off_ = 0;
      }
      co_return n;
    }
    co_return co_await s_->ReadSome(buf.data(), buf.size());
  }
  // No frame of its own while the tunnel waits: the stream's wait itself.
  Task<Error> WaitReadable() override { return off_ < pre_.size() ? Ready() : s_->WaitReadable(); }
  Task<Error> Write(std::string_view d) override { return s_->Write(d); }
  Task<Error> CloseWrite() override { return s_->CloseWrite(); }
  void Close() override { s_->Close(); }
  void Cancel() override { s_->Cancel(); }
  std::string RemoteAddr() const override { return s_->RemoteAddr(); }
  std::string LocalAddr() const override { return s_->LocalAddr(); }

 private:
  static Task<Error> Ready() { co_return Error{}; }

  std::unique_ptr<Stream> s_;
  std::string pre_;
  std::size_t off_ = 0;
};

// Where a verifying TLS client finds the certificates it trusts: a file and
// a list of directories, as the environment names them (SSL_CERT_FILE,
// SSL_CERT_DIR) when a transport is made, else the system's.
struct TrustStore {
  std::string file, dirs;
  auto operator<=>(const TrustStore&) const = default;
};

TrustStore TrustedCertificates() {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  const char* dirs = std::getenv(X509_get_default_cert_dir_env());
  return {file ? file : X509_get_default_cert_file(), dirs ? dirs : X509_get_default_cert_dir()};
}

// The TLS client context of one setting (no verification, or verification
// against one trust store), shared by every transport, made when a
// connection first needs it: the system's CA certificates (some 0.8 MiB,
// tens of milliseconds to read) are loaded once in all, and only for
// verifying. A backend spoken to in plain HTTP costs none of it. Never
// destroyed: connections made with it may live until the process ends.
SSL_CTX* ClientTLS(bool verify, const TrustStore& trusted) {
  static std::mutex mu;
  static auto* unverified = new std::shared_ptr<SSL_CTX>();
  static auto* verifying = new std::map<TrustStore, std::shared_ptr<SSL_CTX>>();
  std::lock_guard lk(mu);
  std::shared_ptr<SSL_CTX>& c = verify ? (*verifying)[trusted] : *unverified;
  if (!c) {
    // Each connection chooses its verification; as the default verify
    // paths, but those named when the transport was made.
    TLSContextOptions o;
    if (verify) {
      o.verify = TLSVerify::kSystemRoots;
      o.rootsFile = trusted.file;
      o.rootsDir = trusted.dirs;
    }
    if (auto fresh = NewTLSContext(o)) c = std::move(*fresh);
  }
  return c.get();
}

class TransportImpl;

class ClientBody final : public Body {
 public:
  ClientBody(std::weak_ptr<TransportImpl> t, std::unique_ptr<PConn> pc, Response* resp, bool reusable)
      : t_(std::move(t)), pc_(std::move(pc)), resp_(resp), reusable_(reusable) {}
  ~ClientBody() override;
  Task<Result<std::size_t>> Read(std::span<char> out) override;
  std::optional<Result<std::size_t>> ReadNow(std::span<char> out) override;

 private:
  void Release();
  std::weak_ptr<TransportImpl> t_;
  std::unique_ptr<PConn> pc_;
  Response* resp_;
  bool reusable_;
  bool done_ = false;
  Error err_;
};

class EmptyBody final : public Body {
 public:
  Task<Result<std::size_t>> Read(std::span<char>) override { co_return std::size_t{0}; }
};

// What the steps of an exchange (TransportImpl::Exchange) learn and pass on.
struct ExchangeState {
  bool hasBody = false;
  bool chunked = false;
  bool expectContinue = false;
  bool isHead = false;
  // The answer's head came while waiting for "100 Continue".
  bool headRead = false;
  bool closeAfter = false;
  // The failure of the body's copy when the backend stopped taking it (it
  // may have answered early).
  Error first;
};

class TransportImpl final : public Transport, public std::enable_shared_from_this<TransportImpl> {
 public:
  explicit TransportImpl(TransportOptions o)
      : o_(std::move(o)),
        demand_(std::make_shared<IdleDemand>(static_cast<std::size_t>(std::max(o_.maxIdleConns, 0)),
                                             o_.idleConnTimeout, Now())),
        idle_(IoThreads() + 1),
        janitor_(IoContext()),
        jstrand_(NewStrand()),
        trusted_(o_.insecureSkipVerify ? TrustStore{} : TrustedCertificates()) {}
  ~TransportImpl() override { CloseIdleConnections(); }

  Task<Result<std::unique_ptr<Response>>> RoundTrip(Request& req, std::optional<Clock::time_point> deadline) override;
  void CloseIdleConnections() override {
    std::vector<std::unique_ptr<PConn>> drop;
    for (auto& l : idle_) {
      std::lock_guard lk(l.mu);
      idleCount_.fetch_sub(l.conns.size());
      for (auto& c : l.conns) drop.push_back(std::move(c));
      l.conns.clear();
    }
    CloseWhereBound(std::move(drop));
  }
  TimeSource* Time() const override { return o_.time.get(); }
  std::size_t IdleConnections() const override {
    std::size_t n = 0;
    for (const auto& l : idle_) {
      std::lock_guard lk(l.mu);
      n += l.conns.size();
    }
    return n;
  }

  void PutIdle(std::unique_ptr<PConn> pc);

 private:
  // Closes idle connections each on the I/O thread it stays bound to while
  // idle (the one it last ran on), where its deadline's watchdog may still
  // run: a caller on any other thread would race with it.
  static void CloseWhereBound(std::vector<std::unique_ptr<PConn>> conns) {
    for (auto& c : conns) {
      auto ex = c->s->Executor();
      asio::post(ex, [pc = std::move(c)]() mutable {
        pc->s->Close();
        pc.reset();
      });
    }
  }
  // The idle connections of one I/O thread (the last list: those of no I/O
  // thread), oldest first, under a lock of their own: each thread takes and
  // gives back its own, so neither the lock nor the list moves between
  // cores with every request.
  struct alignas(64) IdleList {
    mutable std::mutex mu;
    std::vector<std::unique_ptr<PConn>> conns;
  };
  std::unique_ptr<PConn> GetIdle(std::string_view key);
  // Takes the newest connection to `key` of the list, with its lock held.
  std::unique_ptr<PConn> TakeNewest(IdleList& l, std::string_view key);
  // With the list's lock held: moves its connections idle since before
  // `now` less the idle time-out to `drop`.
  void Prune(IdleList& l, Clock::time_point now, std::vector<std::unique_ptr<PConn>>& drop);
  // Drops the oldest idle connection of the lists but `skip`'s; false when
  // they have none.
  bool DropOldest(std::size_t skip, std::vector<std::unique_ptr<PConn>>& drop);
  void ArmJanitor();
  Task<Result<std::unique_ptr<PConn>>> Dial(const URL& target, const std::optional<URL>& proxy, std::string_view key,
                                            std::optional<Clock::time_point> deadline);
  Task<Result<std::unique_ptr<Response>>> Exchange(std::unique_ptr<PConn>& pc, Request& req, bool& retryable,
                                                   std::optional<Clock::time_point> deadline);
  // The steps of Exchange (its step map is at its definition).
  Error BuildHead(PConn& pc, const Request& req, ExchangeState& st);
  Task<Error> AwaitContinue(PConn& pc, ExchangeState& st, std::optional<Clock::time_point> deadline);
  Task<Error> CopyBody(PConn& pc, Request& req, ExchangeState& st);
  std::optional<Clock::time_point> AnswerHeadBy(std::optional<Clock::time_point> deadline) const;
  Result<std::unique_ptr<Response>> MakeResponse(std::unique_ptr<PConn>& pcp, const Request& req,
                                                 const ExchangeState& st);
  Task<Error> ReadHead(PConn& pc, bool head, bool stopAt100 = false);
  // The now of the transport's clock.
  Clock::time_point Now() const { return o_.time ? o_.time->Mono() : Clock::now(); }

  TransportOptions o_;
  std::shared_ptr<IdleDemand> demand_;
  std::vector<IdleList> idle_;  // by I/O thread
  std::atomic<std::size_t> idleCount_{0};  // in all the lists
  asio::steady_timer janitor_;
  Strand jstrand_;
  std::atomic<bool> janitorArmed_{false};
  // The certificates that verifying connections trust (ClientTLS).
  const TrustStore trusted_;
};

ClientBody::~ClientBody() {
  if (pc_) pc_->s->Close();
}

void ClientBody::Release() {
  if (!pc_) return;
  if (reusable_) {
    if (auto t = t_.lock()) {
      t->PutIdle(std::move(pc_));
      return;
    }
  }
  pc_->s->Close();
  pc_.reset();
}

std::optional<Result<std::size_t>> ClientBody::ReadNow(std::span<char> out) {
  if (err_) return Fail(err_);
  if (done_ || out.empty()) return std::size_t{0};
  PConn& pc = *pc_;
  if (pc.buf.Size() == 0) return std::nullopt;
  Parser::Status st;
  std::size_t produced = 0;
  std::size_t used = pc.parser.PutBody(pc.buf.Data(), out.data(), out.size(), produced, st);
  pc.buf.Consume(used);
  if (st == Parser::Status::kError) {
    err_ = NewError("net/http: invalid response body: " + pc.parser.ErrorText());
    pc.s->Close();
    return Fail(err_);
  }
  if (st == Parser::Status::kDone) {
    done_ = true;
    if (resp_) resp_->trailer = pc.parser.trailer;
    if (pc.buf.Size() > 0) reusable_ = false;
    Release();
    return produced;
  }
  if (produced > 0 || st == Parser::Status::kBufferFull) return produced;
  return std::nullopt;
}

Task<Result<std::size_t>> ClientBody::Read(std::span<char> out) {
  for (;;) {
    if (auto r = ReadNow(out)) co_return std::move(*r);
    PConn& pc = *pc_;
    Error e = pc.s->Unusable();
    if (!e) {
      // (Not a conditional expression: g++ 12 mishandles co_await in one.)
      if (pc.s->IsTLS()) {
        e = co_await Fill(*pc.s, pc.buf, 1 << 20, kBodyReadSize);
      } else {
        e = co_await FillPlain(*pc.s, pc.buf, 1 << 20, kBodyReadSize);
      }
    }
    if (e) {
      if (Is(e, ErrEOF) && pc.parser.NeedEOF()) {
        pc.parser.PutEOF();
        done_ = true;
        reusable_ = false;
        Release();
        co_return std::size_t{0};
      }
      err_ = Is(e, ErrEOF) ? ErrUnexpectedEOF : e;
      pc.s->Close();
      co_return Fail(err_);
    }
  }
}

std::unique_ptr<PConn> TransportImpl::TakeNewest(IdleList& l, std::string_view key) {
  for (auto it = l.conns.rbegin(); it != l.conns.rend(); ++it) {
    if ((*it)->key != key) continue;
    std::unique_ptr<PConn> out = std::move(*it);
    l.conns.erase(std::next(it).base());
    idleCount_.fetch_sub(1);
    return out;
  }
  return nullptr;
}

std::unique_ptr<PConn> TransportImpl::GetIdle(std::string_view key) {
  std::vector<std::unique_ptr<PConn>> drop;
  std::unique_ptr<PConn> out;
  // The newest connection to `key` on the caller's own I/O thread, else
  // the newest of the first other list that has one.
  const std::size_t here = std::min(IoIndex(), idle_.size() - 1);
  for (;;) {
    const Clock::time_point now = TurnNow(o_.time.get());
    {
      IdleList& own = idle_[here];
      std::lock_guard lk(own.mu);
      Prune(own, now, drop);
      out = TakeNewest(own, key);
    }
    for (std::size_t i = 1; !out && i < idle_.size() && idleCount_.load(std::memory_order_relaxed) > 0; ++i) {
      IdleList& other = idle_[(here + i) % idle_.size()];
      std::lock_guard lk(other.mu);
      Prune(other, now, drop);
      out = TakeNewest(other, key);
    }
    if (!out) break;
    // A connection its backend closed (or sent on, or that failed) is not
    // handed on: the reactor's flag says whether a report came since the
    // last read emptied it, and only then is the socket looked at; so is
    // one idle long enough that a backend's keep-alive time-out may have
    // ended it, whose close may not have reached its reactor yet. Bytes
    // OpenSSL holds count too.
    auto& sock = out->s->Socket();
    const bool stirred =
        out->s->TLSPending() || ((MayHoldInput(sock) || now - out->idleSince >= o_.idleRecheck) && PeerStirred(sock));
    if (!stirred) break;
    drop.push_back(std::move(out));
  }
  CloseWhereBound(std::move(drop));
  return out;
}

void TransportImpl::Prune(IdleList& l, Clock::time_point now, std::vector<std::unique_ptr<PConn>>& drop) {
  std::size_t n = 0;
  while (n < l.conns.size() && now - l.conns[n]->idleSince >= o_.idleConnTimeout) ++n;
  if (n == 0) return;
  for (std::size_t i = 0; i < n; ++i) drop.push_back(std::move(l.conns[i]));
  l.conns.erase(l.conns.begin(), l.conns.begin() + static_cast<std::ptrdiff_t>(n));
  idleCount_.fetch_sub(n);
}

bool TransportImpl::DropOldest(std::size_t skip, std::vector<std::unique_ptr<PConn>>& drop) {
  std::size_t pick = idle_.size();
  Clock::time_point oldest = Clock::time_point::max();
  for (std::size_t i = 0; i < idle_.size(); ++i) {
    if (i == skip) continue;
    std::lock_guard lk(idle_[i].mu);
    if (!idle_[i].conns.empty() && idle_[i].conns.front()->idleSince < oldest) {
      oldest = idle_[i].conns.front()->idleSince;
      pick = i;
    }
  }
  if (pick == idle_.size()) return false;
  IdleList& l = idle_[pick];
  std::lock_guard lk(l.mu);
  if (l.conns.empty()) return true;  // taken meanwhile: the count went down anyway
  drop.push_back(std::move(l.conns.front()));
  l.conns.erase(l.conns.begin());
  idleCount_.fetch_sub(1);
  return true;
}

void TransportImpl::PutIdle(std::unique_ptr<PConn> pc) {
  // It stays bound to the thread it ran on, which most often takes it
  // again (a rebinding costs a fresh watch and a cancelled timer). The
  // deadline of its last request, which no longer holds, is cleared by the
  // Bind of the request that takes it: here it could be another thread
  // than the stream's own (a body read elsewhere), where its watchdog
  // reads the deadline.
  pc->Untie();
  pc->idleSince = TurnNow(o_.time.get());
  pc->reused = true;
  pc->inUse.Reset();
  // An idle connection holds no read buffer: the next answer takes one.
  pc->buf.Release();
  std::vector<std::unique_ptr<PConn>> drop;
  if (o_.maxIdleConns <= 0) {
    pc->s->Close();
    return;
  }
  const std::size_t home = std::min(pc->home, idle_.size() - 1);
  const Clock::time_point now = pc->idleSince;
  const std::size_t keep = demand_->Keep(now);
  {
    IdleList& l = idle_[home];
    std::lock_guard lk(l.mu);
    Prune(l, now, drop);
    // The bound holds for all the lists together: the oldest go first,
    // this thread's own while it has some.
    while (!l.conns.empty() && idleCount_.load() >= keep) {
      drop.push_back(std::move(l.conns.front()));
      l.conns.erase(l.conns.begin());
      idleCount_.fetch_sub(1);
    }
    l.conns.push_back(std::move(pc));
    idleCount_.fetch_add(1);
  }
  while (idleCount_.load() > keep && DropOldest(home, drop)) {
  }
  CloseWhereBound(std::move(drop));
  if (!janitorArmed_.load() && !janitorArmed_.exchange(true)) ArmJanitor();
}

void TransportImpl::ArmJanitor() {
  std::weak_ptr<TransportImpl> weak = weak_from_this();
  asio::dispatch(jstrand_, [weak] {
    auto self = weak.lock();
    if (!self) return;
    Clock::time_point when = Clock::time_point::max();
    for (auto& l : self->idle_) {
      std::lock_guard lk(l.mu);
      if (!l.conns.empty()) when = std::min(when, l.conns.front()->idleSince + self->o_.idleConnTimeout);
    }
    if (when == Clock::time_point::max()) {
      self->janitorArmed_.store(false);
      // A connection put idle since the lists were read saw the janitor
      // armed and left it: it is armed again for that one.
      if (self->idleCount_.load() == 0 || self->janitorArmed_.exchange(true)) return;
      self->ArmJanitor();
      return;
    }
    // The timer waits on real time; on a clock of its own the transport
    // waits out what is left by that clock, and looks again after.
    if (self->o_.time) self->janitor_.expires_after(when - self->o_.time->Mono());
    else self->janitor_.expires_at(when);
    self->janitor_.async_wait(asio::bind_executor(self->jstrand_, [weak](const boost::system::error_code&) {
      auto s = weak.lock();
      if (!s) return;
      std::vector<std::unique_ptr<PConn>> drop;
      const Clock::time_point now = s->Now();
      for (auto& l : s->idle_) {
        std::lock_guard lk(l.mu);
        s->Prune(l, now, drop);
      }
      CloseWhereBound(std::move(drop));
      s->ArmJanitor();
    }));
  });
}

Error DialError(const std::string& addr, Error cause) {
  return net::NewOpError("dial", "tcp", addr, std::move(cause));
}

Task<Result<std::unique_ptr<PConn>>> TransportImpl::Dial(const URL& target, const std::optional<URL>& proxy,
                                                         std::string_view key,
                                                         std::optional<Clock::time_point> deadline) {
  auto ex = co_await asio::this_coro::executor;
  const URL& peer = proxy ? *proxy : target;
  if (proxy && proxy->scheme != "http") {
    co_return Fail(NewError(Sprintf("proxy scheme %q not supported", proxy->scheme)));
  }
  std::string addr = CanonicalAddr(peer);
  std::string host = peer.Hostname();
  std::string port = addr.substr(addr.rfind(':') + 1);

  auto dialDeadline = Now() + o_.dialTimeout;
  if (deadline && *deadline < dialDeadline) dialDeadline = *deadline;

  std::vector<tcp::endpoint> eps;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    eps.emplace_back(ip, static_cast<uint16_t>(std::stoi(port)));
  } else {
    tcp::resolver res(ex);
    asio::steady_timer guard(ex);
    auto results = co_await res.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return Fail(DialError(addr, NewError(Sprintf("lookup %s: no such host", host))));
    }
    // Addresses of the first family first, then the others.
    std::vector<tcp::endpoint> first, other;
    for (const auto& r : results) {
      auto e = r.endpoint();
      if (first.empty() || first.front().protocol() == e.protocol()) {
        first.push_back(e);
      } else {
        other.push_back(e);
      }
    }
    eps = first;
    eps.insert(eps.end(), other.begin(), other.end());
  }
  if (eps.empty()) co_return Fail(DialError(addr, NewError("no suitable address found")));

  auto pc = std::make_unique<PConn>(o_.maxResponseHeaderBytes);
  pc->key = std::string(key);
  pc->demand = demand_;
  pc->home = IoIndex();
  Error last;
  bool connected = false;
  for (std::size_t i = 0; i < eps.size(); ++i) {
    if (Now() >= dialDeadline) {
      last = ErrIOTimeout;
      break;
    }
    auto s = std::make_unique<Stream>(tcp::socket(ex), ex);
    s->SetTime(o_.time.get());
    s->SetDeadline(dialDeadline);
    Error e = co_await s->Connect(eps[i]);
    if (!e) {
      pc->s = std::move(s);
      connected = true;
      break;
    }
    last = e;
  }
  if (!connected) {
    std::string a = eps.size() == 1 ? EndpointText(eps[0]) : addr;
    co_return Fail(DialError(a, last));
  }
  TuneSocket(pc->s->Socket(), o_.keepAlive);
  pc->s->SetDeadline(deadline);

  if (proxy) {
    std::string auth = ProxyAuth(*proxy);
    if (target.scheme == "https") {
      std::string ta = CanonicalAddr(target);
      std::string connect = "CONNECT " + ta + " HTTP/1.1\r\nHost: " + ta + "\r\n";
      if (!auth.empty()) connect += "Proxy-Authorization: " + auth + "\r\n";
      connect += "\r\n";
      pc->s->SetDeadline(dialDeadline + o_.tlsHandshakeTimeout);
      if (Error e = co_await pc->s->Write(connect)) co_return Fail(Errorf("proxyconnect tcp: %w", e));
      pc->parser.Reset(true);
      if (Error e = co_await ReadHead(*pc, true)) co_return Fail(Errorf("proxyconnect tcp: %w", e));
      if (pc->parser.status != 200) {
        pc->s->Close();
        co_return Fail(NewError(std::to_string(pc->parser.status) + " " + pc->parser.reason));
      }
      pc->s->SetDeadline(deadline);
    } else {
      pc->absoluteForm = true;
      pc->proxyAuth = auth;
    }
  }

  if (target.scheme == "https") {
    if (Error e = pc->s->StartTLS(ClientTLS(!o_.insecureSkipVerify, trusted_))) co_return Fail(e);
    if (Error e = pc->s->ClientHandshake(target.Hostname(), !o_.insecureSkipVerify)) co_return Fail(e);
    auto hs = Now() + o_.tlsHandshakeTimeout;
    if (deadline && *deadline < hs) hs = *deadline;
    pc->s->SetDeadline(hs);
    Error e = co_await pc->s->Handshake(false);
    if (e) {
      pc->s->Close();
      if (Is(e, ErrIOTimeout)) co_return Fail(NewError("net/http: TLS handshake timeout"));
      co_return Fail(e);
    }
    pc->s->SetDeadline(deadline);
  }
  co_return pc;
}

// Reads a response head into pc.parser, skipping 1xx answers other than 101.
Task<Error> TransportImpl::ReadHead(PConn& pc, bool head, bool stopAt100) {
  int informational = 0;
  for (;;) {
    if (pc.buf.Size() > 0) {
      Parser::Status st;
      std::size_t used = pc.parser.PutHead(pc.buf.Data(), st);
      pc.buf.Consume(used);
      if (st == Parser::Status::kError) {
        if (pc.parser.FailKind() == Parser::Fail::kHeaderTooLarge) {
          co_return NewError("net/http: server response headers exceeded limit");
        }
        co_return NewError("malformed HTTP response: " + pc.parser.ErrorText());
      }
      if (pc.parser.HeaderDone()) {
        int code = pc.parser.status;
        if (code >= 100 && code <= 199 && code != 101 && !(code == 100 && stopAt100)) {
          if (++informational > kMax1xxResponses) co_return NewError("net/http: too many 1xx informational responses");
          pc.parser.Reset(head);
          continue;
        }
        co_return Error{};
      }
    }
    const std::size_t max = o_.maxResponseHeaderBytes + 4096;
    Error e = pc.s->Unusable();
    if (!e && pc.s->IsTLS()) {
      e = co_await Fill(*pc.s, pc.buf, max);
    } else if (!e) {
      e = co_await FillPlain(*pc.s, pc.buf, max);
    }
    if (e) co_return e;
  }
}

bool AllowsBodyByMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// URL::RequestURI appended to out.
void AppendRequestURI(std::string& out, const URL& u) {
  if (u.path.empty()) {
    out += '/';
  } else {
    out += u.path;
  }
  if (u.forceQuery || !u.rawQuery.empty()) {
    out += '?';
    out += u.rawQuery;
  }
}

// The fields of a request that the transport writes itself (or never).
bool SetByTransport(std::string_view k) {
  return k == "Host"sv || k == "Content-Length"sv || k == "Transfer-Encoding"sv || k == "Trailer"sv;
}

// ---- Exchange: one request and the head of its answer on a connection ----
//
// Its steps, in the order they run. Those marked (waits) are awaited; the
// coroutines among them are entered only when the request needs them, so a
// request without a body has no frame but Exchange's and ReadHead's.
//
//   BuildHead        the request head into the connection's buffer:
//                    method, target, Host, fields, Connection,
//                    Proxy-Authorization, framing
//   AsyncSend        the head, with the turn's other writes (send.hpp); a
//     (waits)        head that did not go out whole may be retried on a
//                    fresh connection
//   AwaitContinue    with "Expect: 100-continue" and a body: the interim
//     (waits)        answer (expectContinueTimeout, within the deadline);
//                    an early final answer is the one, and no body goes
//   CopyBody         with a body: copied and re-framed (chunked, or its
//     (waits)        Content-Length checked), trailers
//   AnswerHeadBy,    the answer's head unless AwaitContinue read it
//   ReadHead (waits) (responseHeaderTimeout, within the deadline); on a
//   AnswerHeadFailed failure, what it is and whether it may be retried
//   MakeResponse     the Response: status, header, close, length, a 101
//                    upgrade; a body already done gives the connection
//                    back to the idle pool, else ClientBody reads it

Error TransportImpl::BuildHead(PConn& pc, const Request& req, ExchangeState& st) {
  // The head, in the connection's own buffer (kept for its next request).
  std::string& head = pc.head;
  head.clear();
  head.reserve(512);
  head += req.method;
  head += ' ';
  if (pc.absoluteForm) {
    head += req.url.scheme + "://" + req.url.host + req.url.RequestURI();
  } else if (std::string_view(req.method) == "CONNECT"sv && req.url.path.empty()) {
    head += req.url.host;
  } else {
    AppendRequestURI(head, req.url);
  }
  head += " HTTP/1.1\r\nHost: "sv;
  head += req.host.empty() ? req.url.host : req.host;
  head += "\r\n"sv;
  // What the header map already knows of all its fields is not checked
  // again field by field (parsed fields always pass).
  const bool tokens = req.header.NamesAreTokens(), safe = req.header.ValuesAreSafe();
  for (const auto& [key, v] : req.header.Fields()) {
    const std::string_view k = key;
    if (SetByTransport(k)) continue;
    if (k == "User-Agent"sv && v.empty()) continue;
    if (!tokens && !ValidHeaderFieldName(k)) continue;
    if (!safe && !SafeFieldValue(v)) return NewError(Sprintf("net/http: invalid header field value for %q", key));
    if (k == "Expect"sv && HasToken(v, "100-continue")) st.expectContinue = st.hasBody;
    head += k;
    head += ": "sv;
    head += v;
    head += "\r\n"sv;
  }
  if (req.close && !HasToken(req.header.Get("Connection"), "close")) head += "Connection: close\r\n"sv;
  if (!pc.proxyAuth.empty() && !req.header.Has("Proxy-Authorization")) {
    head += "Proxy-Authorization: " + pc.proxyAuth + "\r\n";
  }
  if (st.chunked) {
    if (!req.trailer.Empty()) {
      std::string names;
      for (const auto& k : req.trailer.Keys()) {
        if (!names.empty()) names += ",";
        names += k;
      }
      head += "Trailer: " + names + "\r\n";
    }
    head += "Transfer-Encoding: chunked\r\n"sv;
  } else if (st.hasBody) {
    head += "Content-Length: " + std::to_string(req.contentLength) + "\r\n";
  } else if (AllowsBodyByMethod(req.method)) {
    head += "Content-Length: 0\r\n"sv;
  }
  head += "\r\n"sv;
  return {};
}

Task<Error> TransportImpl::AwaitContinue(PConn& pc, ExchangeState& st, std::optional<Clock::time_point> deadline) {
  auto wait = Now() + o_.expectContinueTimeout;
  if (deadline && *deadline < wait) wait = *deadline;
  pc.s->SetDeadline(wait);
  Error e = co_await ReadHead(pc, st.isHead, true);
  pc.s->SetDeadline(deadline);
  if (!e) {
    if (pc.parser.status == 100) {
      pc.parser.Reset(st.isHead);
    } else {
      st.headRead = true;
      st.hasBody = false;  // answered without asking for the body
      st.closeAfter = true;
    }
  } else if (!Is(e, ErrIOTimeout) || (deadline && Now() >= *deadline)) {
    co_return e;
  }
  // No interim answer in time: the body goes anyway.
  co_return Error{};
}

Task<Error> TransportImpl::CopyBody(PConn& pc, Request& req, ExchangeState& st) {
  std::unique_ptr<char[]> copy(new char[kBodyCopySize]);
  int64_t sent = 0;
  for (;;) {
    auto r = co_await req.body->Read(std::span<char>(copy.get(), kBodyCopySize));
    if (!r) {
      pc.s->Close();
      co_return r.error();
    }
    if (*r == 0) break;
    sent += static_cast<int64_t>(*r);
    if (!st.chunked && sent > req.contentLength) {
      pc.s->Close();
      co_return NewError(Sprintf("http: ContentLength=%d with Body length %d", req.contentLength, sent));
    }
    char ch[24];
    std::array<asio::const_buffer, 3> bufs;
    std::size_t nb = 0;
    if (st.chunked) {
      int len = std::snprintf(ch, sizeof(ch), "%zx\r\n", *r);
      bufs[nb++] = asio::buffer(ch, static_cast<std::size_t>(len));
    }
    bufs[nb++] = asio::buffer(copy.get(), *r);
    if (st.chunked) bufs[nb++] = asio::buffer("\r\n", 2);
    if (Error e = co_await pc.s->WriteAll(std::span<const asio::const_buffer>(bufs.data(), nb))) {
      // The backend may have answered early and closed.
      st.first = e;
      st.closeAfter = true;
      break;
    }
  }
  if (!st.first && !st.chunked && sent < req.contentLength) {
    pc.s->Close();
    co_return NewError(Sprintf("http: ContentLength=%d with Body length %d", req.contentLength, sent));
  }
  if (!st.first && st.chunked) {
    std::string tail = "0\r\n";
    for (const auto& [k, v] : req.trailer.Fields()) tail.append(k).append(": ").append(v).append("\r\n");
    tail += "\r\n";
    if (Error e = co_await pc.s->Write(tail)) {
      st.first = e;
      st.closeAfter = true;
    }
  }
  co_return Error{};
}

std::optional<Clock::time_point> TransportImpl::AnswerHeadBy(std::optional<Clock::time_point> deadline) const {
  // The head's own limit, within the round trip's.
  if (o_.responseHeaderTimeout.count() <= 0) return std::nullopt;
  const auto by = Now() + o_.responseHeaderTimeout;
  if (deadline && *deadline < by) return std::nullopt;
  return by;
}

Error AnswerHeadFailed(PConn& pc, const Request& req, const ExchangeState& st, bool ownLimit, Error e,
                       bool& retryable) {
  if (st.first) e = st.first;
  pc.s->Close();
  if (ownLimit && Is(e, ErrIOTimeout)) {
    // Never retried: the backend may still act on the request.
    return ErrResponseHeaderTimeout;
  }
  retryable = pc.reused && !pc.parser.GotSome() && req.body == nullptr &&
              (IdempotentMethod(req.method) || Is(e, ErrEOF));
  if (Is(e, ErrEOF)) return NewError("EOF");
  return e;
}

Result<std::unique_ptr<Response>> TransportImpl::MakeResponse(std::unique_ptr<PConn>& pcp, const Request& req,
                                                              const ExchangeState& st) {
  PConn& pc = *pcp;
  auto resp = std::make_unique<Response>();
  resp->statusCode = pc.parser.status;
  resp->status = std::to_string(pc.parser.status) + " " + pc.parser.reason;
  resp->protoMajor = pc.parser.version / 10;
  resp->protoMinor = pc.parser.version % 10;
  resp->header = std::move(pc.parser.header);
  resp->close = st.closeAfter || !pc.parser.KeepAlive() || req.close;
  // The parser's checked length; for a HEAD answer, the one announced for
  // the GET answer.
  if (auto cl = pc.parser.ContentLength()) {
    if (*cl > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      pc.s->Close();
      return Fail(NewError("http: bad Content-Length"));
    }
    resp->contentLength = static_cast<int64_t>(*cl);
  } else if (st.isHead) {
    resp->contentLength = -1;
  } else if (!pc.parser.Chunked() && !pc.parser.NeedEOF()) {
    resp->contentLength = 0;
  }

  if (resp->statusCode == 101) {
    resp->body = std::make_unique<EmptyBody>();
    pc.Untie();
    std::string pre = pc.buf.TakeAll();
    pc.s->SetDeadline(std::nullopt);
    resp->upgraded = std::make_unique<UpgradedConn>(std::move(pc.s), std::move(pre));
    pcp.reset();
    return resp;
  }
  bool reusable = !resp->close;
  if (pc.parser.Done()) {
    resp->body = std::make_unique<EmptyBody>();
    if (pc.buf.Size() > 0) reusable = false;
    if (reusable) {
      PutIdle(std::move(pcp));
    } else {
      pc.s->Close();
      pcp.reset();
    }
    return resp;
  }
  resp->body = std::make_unique<ClientBody>(weak_from_this(), std::move(pcp), resp.get(), reusable);
  return resp;
}

Task<Result<std::unique_ptr<Response>>> TransportImpl::Exchange(std::unique_ptr<PConn>& pcp, Request& req,
                                                                 bool& retryable,
                                                                 std::optional<Clock::time_point> deadline) {
  PConn& pc = *pcp;
  retryable = false;
  ExchangeState st;
  st.hasBody = req.body != nullptr && req.contentLength != 0;
  st.chunked = st.hasBody && req.contentLength < 0;
  if (Error e = BuildHead(pc, req, st)) co_return Fail(e);
  {
    // With the turn's other writes (send.hpp).
    const asio::const_buffer hb = asio::buffer(pc.head);
    auto [e, sent] = co_await AsyncSend(*pc.s, {&hb, 1}, TurnLane::kBackend, asio::use_awaitable);
    if (e) {
      // The head did not go out whole, so the backend cannot have acted on
      // the request, and nothing of its body has been read yet: a reused
      // connection that the backend had closed is tried again on a fresh
      // one, with or without a body.
      retryable = pc.reused;
      co_return Fail(e);
    }
  }
  st.isHead = std::string_view(req.method) == "HEAD"sv;
  pc.parser.Reset(st.isHead);
  if (st.expectContinue) {
    if (Error e = co_await AwaitContinue(pc, st, deadline)) co_return Fail(e);
  }
  if (st.hasBody) {
    if (Error e = co_await CopyBody(pc, req, st)) co_return Fail(e);
  }
  if (!st.headRead) {
    const std::optional<Clock::time_point> headBy = AnswerHeadBy(deadline);
    if (headBy) pc.s->SetDeadline(headBy);
    if (Error e = co_await ReadHead(pc, st.isHead)) {
      co_return Fail(AnswerHeadFailed(pc, req, st, headBy.has_value(), std::move(e), retryable));
    }
    if (headBy) pc.s->SetDeadline(deadline);
  }
  co_return MakeResponse(pcp, req, st);
}

Task<Result<std::unique_ptr<Response>>> TransportImpl::RoundTrip(Request& req,
                                                                 std::optional<Clock::time_point> deadline) {
  try {
    const std::string_view scheme = req.url.scheme;
    if (scheme != "http"sv && scheme != "https"sv) {
      co_return Fail(NewError(Sprintf("unsupported protocol scheme %q", req.url.scheme)));
    }
    if (req.url.host.empty()) co_return Fail(NewError("http: no Host in request URL"));
    std::optional<URL> proxy;
    if (o_.proxy) {
      auto p = o_.proxy(req.url);
      if (!p) co_return Fail(p.error());
      proxy = *p;
    }
    // The key of the idle connections that fit, made in the thread's
    // scratch and kept in this frame (in a buffer of its own unless long).
    thread_local std::string tKey;
    tKey.clear();
    tKey += req.url.scheme;
    tKey += '|';
    AppendCanonicalAddr(tKey, req.url);
    tKey += '|';
    if (proxy) tKey += proxy->String();
    char shortKey[96];
    std::string longKey;
    std::string_view key;
    if (tKey.size() <= sizeof shortKey) {
      std::memcpy(shortKey, tKey.data(), tKey.size());
      key = std::string_view(shortKey, tKey.size());
    } else {
      longKey = tKey;
      key = longKey;
    }
    auto ex = co_await asio::this_coro::executor;
    for (int attempt = 0;; ++attempt) {
      // A request whose client has gone takes no connection (again).
      if (req.ctx && req.ctx->Err()) co_return Fail(req.ctx->Err());
      std::unique_ptr<PConn> pc = attempt == 0 ? GetIdle(key) : nullptr;
      if (pc) {
        pc->s->Bind(ex);
        pc->s->SetDeadline(deadline);
      } else {
        auto d = co_await Dial(req.url, proxy, key, deadline);
        if (!d) co_return Fail(d.error());
        pc = std::move(*d);
        if (req.ctx && req.ctx->Err()) co_return Fail(req.ctx->Err());
      }
      if (req.ctx) {
        pc->ctx = req.ctx;
        req.ctx->Tie(pc->s.get());
      }
      pc->inUse = IdleDemand::Use(*pc->demand, TurnNow(o_.time.get()));
      bool retryable = false;
      auto r = co_await Exchange(pc, req, retryable, deadline);
      if (r || !retryable || attempt > 0) co_return r;
    }
  } catch (const std::exception& e) {
    co_return Fail(NewError(std::string("net/http: ") + e.what()));
  }
}

std::string UrlErrorOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string m(method.substr(0, 1));
  for (char c : method.substr(1)) m += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return m;
}

Error UrlError(std::string_view method, const std::string& url, const Error& cause) {
  return WrapError(Sprintf("%s %q: %s", UrlErrorOp(method), url, cause.Message()), {cause});
}

}  // namespace

std::shared_ptr<Transport> Transport::New(TransportOptions opts) {
  return std::make_shared<TransportImpl>(std::move(opts));
}

Task<Error> DrainBody(Body& body, std::size_t keep, std::string* kept) {
  char scratch[16 << 10];
  for (;;) {
    auto n = co_await body.Read(std::span<char>(scratch, sizeof(scratch)));
    if (!n) co_return n.error();
    if (*n == 0) co_return Error{};
    if (kept && kept->size() < keep) kept->append(scratch, std::min(*n, keep - kept->size()));
  }
}

Task<Result<FetchResult>> Get(Transport& t, std::string url, http::Header header, nanoseconds timeout,
                              std::size_t keepBody) {
  std::string kept;
  auto r = co_await Get(t, std::move(url), std::move(header), timeout,
                        [&kept, keepBody](Body& b) { return DrainBody(b, keepBody, &kept); });
  if (r) r->body = std::move(kept);
  co_return r;
}

Task<Result<FetchResult>> Get(Transport& t, std::string url, http::Header header, nanoseconds timeout,
                              BodyReader read) {
  auto deadline = (t.Time() != nullptr ? t.Time()->Mono() : Clock::now()) + timeout;
  auto u = ParseURL(url);
  if (!u) co_return Fail(u.error());
  std::string method = "GET";
  std::string cur = url;
  for (int redirects = 0;; ++redirects) {
    Request req;
    req.method = method;
    req.url = *u;
    req.header = header;
    auto r = co_await t.RoundTrip(req, deadline);
    if (!r) {
      Error cause = r.error();
      if (IsTimeout(cause)) {
        cause = WrapError("context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                          {ErrDeadlineExceeded});
      }
      co_return Fail(UrlError(method, cur, cause));
    }
    auto& resp = **r;
    int code = resp.statusCode;
    auto loc = resp.header.Get("Location");
    bool redirect = (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) && !loc.empty();
    if (redirect) {
      auto ref = ParseURL(loc);
      if (!ref) co_return Fail(UrlError(method, cur, Errorf("failed to parse Location header %q: %v",
                                                               std::string(loc), ref.error())));
      URL next = ResolveReference(*u, *ref);
      next.fragment.clear();
      std::string nextText = next.String();
      if (redirects + 1 > kMaxRedirects) {
        co_return Fail(UrlError(method, nextText, NewError(Sprintf("stopped after %d redirects", kMaxRedirects))));
      }
      // Drop a small body so the connection can be reused.
      char scratch[2048];
      std::size_t total = 0;
      while (total < sizeof(scratch)) {
        auto n = co_await resp.body->Read(std::span<char>(scratch, sizeof(scratch)));
        if (!n || *n == 0) break;
        total += *n;
      }
      if ((code == 301 || code == 302 || code == 303) && method != "GET" && method != "HEAD") method = "GET";
      *u = next;
      cur = nextText;
      continue;
    }
    FetchResult out;
    out.statusCode = code;
    out.header = std::move(resp.header);
    out.url = *u;
    if (Error e = co_await read(*resp.body)) {
      if (IsTimeout(e)) {
        e = WrapError("context deadline exceeded (Client.Timeout or context cancellation while reading body)",
                      {ErrDeadlineExceeded});
      }
      co_return Fail(e);
    }
    co_return out;
  }
}

Result<FetchResult> GetSync(std::shared_ptr<Transport> t, std::string url, http::Header header, nanoseconds timeout,
                            std::size_t keepBody) {
  return RunSync<Result<FetchResult>>([t, url = std::move(url), header = std::move(header), timeout, keepBody]() {
    return Get(*t, url, header, timeout, keepBody);
  });
}

}  // namespace tarnisol::platform::http
