// One client connection of the front server, its steps in the order they
// run. Each step that waits on the client sets its own deadline first:
//
//   StartConn         accepted: on TLS the handshake (tlsHandshakeTimeout
//                     from the connection's start), then Wait
//   Wait              between requests, the first one too: no buffer, no
//                     coroutine, only a completion handler on the socket
//                     (idleTimeout)
//   Serve             the requests whose bytes came, one after another:
//     ReadHead          the head (readHeaderTimeout, from its first byte)
//     CheckHead         the verdict on the parsed head (request_head.hpp)
//     Refuse            a refused head: its error answer (kRefusalTimeout),
//                       then close
//     Handle            the handler (readTimeout, writeTimeout only: a
//                       request in progress is not cut by the others);
//                       its client watched for leaving (InProgress)
//     FinishBody        what the handler left of the body, dropped
//                       (idleTimeout)
//     KeepAliveOrClose  back to Wait, or the end
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>

#include <array>
#include <optional>

#include "platform/text/fmt.hpp"
#include "platform/http/request_head.hpp"
#include "platform/http/send.hpp"
#include "platform/http/server_conn.hpp"
#include "platform/http/turn.hpp"

namespace tarnisol::platform::http {

using namespace detail;

namespace {

// The limit for sending the answer that refuses a head.
constexpr std::chrono::seconds kRefusalTimeout{1};

// The earliest of the limits that are set (0: none), counted from `from`.
std::optional<Clock::time_point> Earliest(Clock::time_point from, std::initializer_list<nanoseconds> limits) {
  std::optional<Clock::time_point> t;
  for (auto d : limits) {
    if (d.count() > 0 && (!t || from + d < *t)) t = from + d;
  }
  return t;
}

std::optional<Clock::time_point> FromNow(const Stream& s, nanoseconds d) {
  return d.count() > 0 ? std::optional(s.TurnTime() + d) : std::nullopt;
}

// What comes after one request.
enum class Next { kKeepAlive, kClose, kHijacked };

// ---- Clients that leave ----
//
// A handler that waits on something other than its client (a backend's
// answer) would not see the client go, and would hold what it waits on
// until that ended by itself. Each I/O thread keeps the requests whose
// handlers run on it in a list and, while there are any, looks at them
// every kDepartureCheck: a request whose client has gone (its end or a
// reset is all there is to read) has its context cancelled, which ends what
// the handler waits on, and its connection is not kept. A look costs no
// system call unless the reactor has reported the client's end
// (readiness.hpp). Passed over: requests whose handler waits on the client
// itself (a read of the body, a write of the answer), which sees the end or
// the reset there, and those with a further request already read; one whose
// connection was hijacked leaves the list.

class InProgress {
 public:
  explicit InProgress(ConnState& c);
  ~InProgress() { Done(); }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;
  // The handler has returned.
  void Done();

  RequestContext ctx;

 private:
  friend class Departures;
  ConnState* c_;
  InProgress* prev_ = nullptr;
  InProgress* next_ = nullptr;
  bool linked_ = true;
};

// The requests in progress on the calling I/O thread and their timer.
class Departures {
 public:
  void Add(InProgress* r) {
    r->next_ = head_;
    if (head_) head_->prev_ = r;
    head_ = r;
    if (!armed_) Arm();
  }
  void Remove(InProgress* r) {
    if (r->prev_) {
      r->prev_->next_ = r->next_;
    } else {
      head_ = r->next_;
    }
    if (r->next_) r->next_->prev_ = r->prev_;
  }

 private:
  using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

  void Arm() {
    if (!timer_) timer_.emplace(IoContext());
    armed_ = true;
    timer_->expires_after(kDepartureCheck);
    timer_->async_wait([this](const boost::system::error_code&) {
      armed_ = false;
      Look();
      if (head_) Arm();
    });
  }

  void Look() {
    for (InProgress* r = head_, *next = nullptr; r != nullptr; r = next) {
      next = r->next_;
      ConnState& c = *r->c_;
      if (!c.stream) {
        // Hijacked: the handler's to watch (a tunnel ends with either side).
        r->Done();
        continue;
      }
      if (r->ctx.Err() || !c.stream->IsOpen() || c.reading || c.writing) continue;
      if (c.rd && c.rd->buf.Size() > 0) continue;
      if (!PeerEndReported(c.stream->Socket()) || !c.stream->PeerGone()) continue;
      c.broken = true;
      // Closes what the handler waits on; the completions come later.
      r->ctx.Cancel(ErrClientGone);
    }
  }

  InProgress* head_ = nullptr;
  std::optional<Timer> timer_;  // on the thread's own context, made on first use
  bool armed_ = false;
};

thread_local Departures tDepartures;

InProgress::InProgress(ConnState& c) : c_(&c) { tDepartures.Add(this); }

void InProgress::Done() {
  if (!linked_) return;
  linked_ = false;
  tDepartures.Remove(this);
}

class Connection {
 public:
  static void Start(const std::shared_ptr<ConnState>& c, std::shared_ptr<SSL_CTX> tls);

 private:
  static Task<void> Handshake(std::shared_ptr<ConnState> c, std::shared_ptr<SSL_CTX> tls);
  static void Wait(const std::shared_ptr<ConnState>& c);
  static void Spawn(const std::shared_ptr<ConnState>& c);
  static Task<void> Serve(std::shared_ptr<ConnState> c);
  static void Finish(const std::shared_ptr<ConnState>& c);

  // One request.
  static Task<Next> ServeRequest(ConnState& c);
  static bool StartHead(ConnState& c, Clock::time_point start);
  static bool HeadFromBuffer(ConnState& c);
  static Task<bool> ReadHead(ConnState& c);
  static HeadVerdict CheckHead(ConnState& c, Request& req, ServerBody& body);
  static Task<void> Refuse(ConnState& c, const HeadVerdict& v);
  static Task<Next> Handle(ConnState& c, Request& req, const std::shared_ptr<ServerBody>& body,
                           Clock::time_point start);
  static Task<bool> FinishBody(ConnState& c, ServerBody& body);
};

// ---- StartConn ----

void Connection::Start(const std::shared_ptr<ConnState>& c, std::shared_ptr<SSL_CTX> tls) {
  asio::dispatch(c->ex, [c, tls = std::move(tls)]() mutable {
    // No Nagle: set on the listener (Listen), whose accepted sockets have it.
    WatchPeerClose(c->stream->Socket());
    if (!tls) {
      Wait(c);
      return;
    }
    asio::co_spawn(c->ex, Handshake(c, std::move(tls)), [c](std::exception_ptr e) {
      if (!e) return;
      c->srv->Log("http: TLS handshake failed");
      Finish(c);
    });
  });
}

// The TLS handshake's limit: its own, else the smallest of the read,
// read-header and write limits.
nanoseconds HandshakeTimeout(const ServerOptions& o) {
  if (o.tlsHandshakeTimeout.count() > 0) return o.tlsHandshakeTimeout;
  nanoseconds hs{0};
  for (auto d : {o.readTimeout, o.readHeaderTimeout, o.writeTimeout}) {
    if (d.count() > 0 && (hs.count() == 0 || d < hs)) hs = d;
  }
  return hs;
}

Task<void> Connection::Handshake(std::shared_ptr<ConnState> c, std::shared_ptr<SSL_CTX> tls) {
  Server::Impl& srv = *c->srv;
  c->phase = Phase::kHandshake;
  Error e = c->stream->IsOpen() ? c->stream->StartTLS(tls.get()) : ErrClosed;
  if (!e) {
    c->stream->SetDeadline(FromNow(*c->stream, HandshakeTimeout(srv.o)));
    e = co_await c->stream->Handshake(true);
  }
  if (e) {
    if (!Is(e, ErrEOF) && !(srv.shuttingDown && Is(e, ErrClosed))) {
      srv.Log(Sprintf("http: TLS handshake error from %s: %v", c->Remote(), e));
    }
    Finish(c);
    co_return;
  }
  c->stream->SetDeadline(std::nullopt);
  Wait(c);
}

// ---- Wait ----

void Connection::Wait(const std::shared_ptr<ConnState>& c) {
  Server::Impl& srv = *c->srv;
  if (c->rd) Reading::GiveBack(std::move(c->rd));
  c->phase = Phase::kIdle;
  if (srv.shuttingDown || !c->stream->IsOpen()) {
    Finish(c);
    return;
  }
  c->stream->SetDeadline(FromNow(*c->stream, srv.o.idleTimeout));
  // A TLS stream may hold received bytes that the socket no longer shows.
  if (c->stream->TLSPending()) {
    Spawn(c);
    return;
  }
  auto ready = [c](const boost::system::error_code& ec) {
    if (ec || !c->stream->IsOpen()) {
      Finish(c);
      return;
    }
    Spawn(c);
  };
  auto& sock = c->stream->Socket();
  StartLongWait(c->ex, std::move(ready),
                [&sock](auto&& h) { AsyncWaitReadable(sock, std::forward<decltype(h)>(h)); });
}

void Connection::Spawn(const std::shared_ptr<ConnState>& c) {
  asio::co_spawn(c->ex, Serve(c), [c](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      c->srv->Log(Sprintf("http: connection failed: %s", std::string(x.what())));
    } catch (...) {
    }
    Finish(c);
  });
}

// ---- Serve ----

Task<void> Connection::Serve(std::shared_ptr<ConnState> c) {
  const ServerOptions& o = c->srv->o;
  if (!c->rd) {
    c->rd = Reading::Take(o.maxHeaderBytes, o.maxHeaderFields);
    // Woken because the socket is readable: its bytes are read at once.
    Error e;
    if (!FillNow(*c->stream, c->rd->buf, o.maxHeaderBytes + 4096, e)) {
      e = co_await Fill(*c->stream, c->rd->buf, o.maxHeaderBytes + 4096);
    }
    if (e || !c->stream->IsOpen()) {
      Finish(c);
      co_return;
    }
  }
  // The requests whose bytes are here (pipelined ones one after another).
  for (;;) {
    switch (co_await ServeRequest(*c)) {
      case Next::kHijacked:
        // The connection belongs to the handler now.
        c->srv->Untrack(c.get());
        co_return;
      case Next::kClose:
        Finish(c);
        co_return;
      case Next::kKeepAlive:
        break;
    }
    c->stream->SetDeadline(std::nullopt);
    NoteReleased();
    if (c->rd->buf.Size() == 0) break;
  }
  Wait(c);
}

void Connection::Finish(const std::shared_ptr<ConnState>& c) {
  if (c->stream) c->stream->Close();
  c->srv->Untrack(c.get());
}

Task<Next> Connection::ServeRequest(ConnState& c) {
  const auto start = c.stream->TurnTime();
  // Nearly always the whole head came with the first read.
  if (!StartHead(c, start) && !co_await ReadHead(c)) co_return Next::kClose;

  Request req;
  auto body = std::make_shared<ServerBody>(&c);
  HeadVerdict v = CheckHead(c, req, *body);
  if (!v.Accepted()) {
    co_await Refuse(c, v);
    co_return Next::kClose;
  }

  Next next = co_await Handle(c, req, body, start);
  if (next != Next::kKeepAlive) co_return next;
  if (!body->done && !co_await FinishBody(c, *body)) co_return Next::kClose;
  co_return Next::kKeepAlive;
}

// ---- ReadHead ----

// The head's deadline and what of it is buffered: whether that was all of
// it (or enough to refuse it).
bool Connection::StartHead(ConnState& c, Clock::time_point start) {
  const ServerOptions& o = c.srv->o;
  c.phase = Phase::kHead;
  c.stream->SetDeadline(Earliest(start, {o.readHeaderTimeout, o.readTimeout}));
  c.rd->parser.Reset();
  return HeadFromBuffer(c);
}

bool Connection::HeadFromBuffer(ConnState& c) {
  ReadBuffer& buf = c.rd->buf;
  if (buf.Size() == 0) return false;
  Parser& p = c.rd->parser;
  Parser::Status st;
  buf.Consume(p.PutHead(buf.Data(), st));
  return st == Parser::Status::kError || p.HeaderDone();
}

// The rest of a head. One that ends early or stops coming in time closes
// the connection without an answer (false).
Task<bool> Connection::ReadHead(ConnState& c) {
  const ServerOptions& o = c.srv->o;
  for (;;) {
    if (Error e = co_await Fill(*c.stream, c.rd->buf, o.maxHeaderBytes + 4096)) co_return false;
    if (HeadFromBuffer(c)) co_return true;
  }
}

// ---- CheckHead ----

// The verdict on the head just read; an accepted head fills the request, and
// the chunks that came with it are checked before anything is forwarded.
HeadVerdict Connection::CheckHead(ConnState& c, Request& req, ServerBody& body) {
  Parser& p = c.rd->parser;
  ReadBuffer& buf = c.rd->buf;
  if (p.FailKind() != Parser::Fail::kNone || !p.HeaderDone()) return RefusedHead(p);
  HeadVerdict v = CheckRequestHead(p.method, p.target, p.version / 10, p.version % 10, p.header);
  if (!v.FramingKnown()) return v;
  if (p.Done()) {
    body.done = true;
  } else if (v.framing.kind == Framing::kChunked && buf.Size() > 0) {
    BufferedBody b = CheckBufferedBody(p, buf.Data(), body.pending);
    buf.Consume(b.used);
    if (!b.error.empty()) {
      v.status = 400;
      v.reason = std::move(b.error);
      return v;
    }
    if (b.done) {
      body.done = true;
      req.trailer = p.trailer;
    }
  }
  if (!v.Accepted()) return v;

  req.remoteAddr = c.Remote();
  req.tls = c.tls;
  req.method = std::move(p.method);
  req.requestURI = std::move(p.target);
  req.protoMajor = p.version / 10;
  req.protoMinor = p.version % 10;
  req.header = std::move(p.header);
  req.close = !p.KeepAlive();
  req.url = std::move(v.url);
  req.host = std::move(v.host);
  req.contentLength = v.framing.kind == Framing::kLength    ? static_cast<int64_t>(v.framing.length)
                      : v.framing.kind == Framing::kChunked ? -1
                                                            : 0;
  body.expectContinue = v.expectContinue;
  return v;
}

// ---- Refuse ----

Task<void> Connection::Refuse(ConnState& c, const HeadVerdict& v) {
  std::string status = std::to_string(v.status) + " " + std::string(StatusText(v.status));
  std::string text = status;
  if (v.status == 400 && !v.reason.empty()) text += ": " + v.reason;
  std::string out = "HTTP/1.1 " + status +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
  c.stream->SetDeadline(c.stream->Now() + kRefusalTimeout);
  co_await c.stream->Write(out);
}

// ---- Handle ----

Task<Next> Connection::Handle(ConnState& c, Request& req, const std::shared_ptr<ServerBody>& body,
                              Clock::time_point start) {
  Server::Impl& srv = *c.srv;
  const ServerOptions& o = srv.o;
  req.body = body->done && body->pending.empty() && req.contentLength == 0 ? nullptr : body;
  body->req = &req;
  if (!req.body) body->done = true;

  // readTimeout runs from the head's first byte, writeTimeout from now.
  auto limit = Earliest(start, {o.readTimeout});
  if (auto w = FromNow(*c.stream, o.writeTimeout); w && (!limit || *w < *limit)) limit = w;
  c.stream->SetDeadline(limit);
  c.phase = Phase::kActive;
  ServerWriter w(&c, &req, !req.close);
  if (srv.shuttingDown) w.SetCloseAfter();
  InProgress inProgress(c);
  req.ctx = &inProgress.ctx;
  try {
    co_await o.handler(w, req);
  } catch (const std::exception& ex) {
    srv.Log(Sprintf("http: panic serving %s: %s", req.remoteAddr, std::string(ex.what())));
    body->Detach();
    if (!w.IsHijacked() && c.stream) c.stream->Close();
    co_return Next::kClose;
  }
  inProgress.Done();
  req.ctx = nullptr;
  body->Detach();
  body->req = nullptr;
  if (w.IsHijacked()) co_return Next::kHijacked;
  // The end of the answer goes with the turn's other writes (send.hpp).
  Error fe;
  std::span<const asio::const_buffer> pieces;
  if (w.FinishPieces(pieces, fe)) {
    auto [e, sent] =
        co_await AsyncSend(*c.stream, pieces, TurnLane::kClient, o.writeIdleTimeout, asio::use_awaitable);
    w.Finished(fe = std::move(e));
  }
  if (fe || c.broken || w.CloseAfter() || srv.shuttingDown) co_return Next::kClose;
  co_return Next::kKeepAlive;
}

// ---- FinishBody ----

// Drops what is left of the request body, within a bound and the idle
// limit; whether the connection can be kept.
Task<bool> Connection::FinishBody(ConnState& c, ServerBody& body) {
  if (body.done) co_return true;
  // The client still waits for "100 Continue": its body never comes.
  if (body.expectContinue && !body.sentContinue) co_return false;
  c.phase = Phase::kDrain;
  c.stream->SetDeadline(FromNow(*c.stream, c.srv->o.idleTimeout));
  co_return co_await DrainBody(c, body.pending.size() - body.pendingOff);
}

}  // namespace

// ---- Reading states kept for reuse ----

namespace {

// A connection holds its reading state only while bytes of a request are
// there; the states given back on this thread wait here for the next one.
constexpr std::size_t kCachedReadings = 64;

struct ReadingCache {
  std::array<std::unique_ptr<Reading>, kCachedReadings> kept;
  std::size_t n = 0;
  void Clear() {
    for (std::size_t i = 0; i < n; ++i) kept[i].reset();
    n = 0;
  }
};

thread_local ReadingCache tReadings;

}  // namespace

std::unique_ptr<Reading> Reading::Take(std::size_t headerLimit, std::size_t maxFields) {
  if (tReadings.n > 0) {
    std::unique_ptr<Reading>& r = tReadings.kept[tReadings.n - 1];
    if (r->headerLimit == headerLimit && r->maxFields == maxFields) {
      --tReadings.n;
      return std::move(r);
    }
  }
  return std::make_unique<Reading>(headerLimit, maxFields);
}

void Reading::GiveBack(std::unique_ptr<Reading> r) {
  r->buf.Release();
  if (r->buf.Capacity() > 0 || tReadings.n == kCachedReadings) return;
  tReadings.kept[tReadings.n++] = std::move(r);
}

void detail::DropCachedReadings() { tReadings.Clear(); }

void Server::Impl::StartConn(tcp::socket sock, std::shared_ptr<SSL_CTX> tls, const tcp::endpoint& peer) {
  auto ex = sock.get_executor();
  auto c = std::make_shared<ConnState>(shared_from_this(), std::make_unique<Stream>(std::move(sock), ex, peer), ex);
  c->stream->SetTime(o.time.get());
  c->tls = static_cast<bool>(tls);
  if (!Track(c)) {
    c->stream->Close();
    return;
  }
  Connection::Start(c, std::move(tls));
}

}  // namespace tarnisol::platform::http
