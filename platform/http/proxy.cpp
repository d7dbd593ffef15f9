// The reverse proxy. Works only through the interfaces of http.hpp (writer,
// transport, connections).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

#include "platform/text/fmt.hpp"
#include "platform/http/http.hpp"

namespace tarnisol::platform::http {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kOwnCopySize = 32 << 10;
constexpr std::size_t kTunnelCopySize = 32 << 10;

bool PrintableASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// The IP of an "ip:port" peer address; empty when it is not one.
std::string PeerIP(const std::string& remoteAddr) {
  auto hp = net::SplitHostPortView(remoteAddr);
  return hp ? std::string(hp->first) : std::string();
}

// X-Forwarded-For with the peer's IP appended (or set to it).
void AppendForwardedFor(Header& h, const std::string& remoteAddr) {
  std::string ip = PeerIP(remoteAddr);
  if (ip.empty()) return;
  const std::size_t prior = h.Count("X-Forwarded-For");
  if (prior == 1) {
    // The usual case (the director set one): the address goes on in place.
    const auto fields = h.Fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (EqualFoldASCII(fields[i].first, "X-Forwarded-For")) {
        h.AppendValue(i, ", ");
        h.AppendValue(i, ip);
        break;
      }
    }
  } else if (prior > 1) {
    auto all = h.Values("X-Forwarded-For");
    std::string joined;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i) joined += ", ";
      joined += all[i];
    }
    h.Set("X-Forwarded-For", joined + ", " + ip);
  } else {
    h.Set("X-Forwarded-For", ip);
  }
}

// Copies src to dst until either fails or src ends. The copy buffer is
// held only while bytes are on their way: an idle tunnel (a websocket that
// carries nothing for minutes) waits for its next bytes without one.
Task<Error> Pump(Conn& src, Conn& dst) {
  for (;;) {
    if (Error e = co_await src.WaitReadable()) co_return e;
    std::unique_ptr<char[]> buf(new char[kTunnelCopySize]);
    auto n = co_await src.Read(std::span<char>(buf.get(), kTunnelCopySize));
    if (!n) co_return n.error();
    if (Error e = co_await dst.Write(std::string_view(buf.get(), *n))) co_return e;
  }
}

struct TunnelJoin {
  explicit TunnelJoin(const asio::any_io_executor& ex) : timer(ex) { timer.expires_at(Clock::time_point::max()); }
  asio::steady_timer timer;
  bool done = false;
  Error err;
};

// The request body as the forwarding reads it: whether anything was taken
// from the client, and the client's read failure.
class TrackedBody final : public Body {
 public:
  explicit TrackedBody(std::shared_ptr<Body> b) : inner_(std::move(b)) {}
  Task<Result<std::size_t>> Read(std::span<char> buf) override {
    auto n = co_await inner_->Read(buf);
    if (!n) {
      read = true;
      err = n.error();
    } else if (*n > 0) {
      read = true;
    }
    co_return n;
  }
  bool read = false;
  Error err;

 private:
  std::shared_ptr<Body> inner_;
};

// Both directions of an upgraded connection until either side ends.
Task<void> Tunnel(std::unique_ptr<Conn> client, std::unique_ptr<Conn> backend, std::string head,
                  std::string buffered) {
  if (Error e = co_await client->Write(head)) {
    client->Close();
    backend->Close();
    co_return;
  }
  if (!buffered.empty()) {
    if (Error e = co_await backend->Write(buffered)) {
      client->Close();
      backend->Close();
      co_return;
    }
  }
  // Sent: their storage goes now, not when the tunnel ends.
  std::string().swap(head);
  std::string().swap(buffered);
  auto ex = co_await asio::this_coro::executor;
  auto join = std::make_shared<TunnelJoin>(ex);
  Conn* c = client.get();
  Conn* b = backend.get();
  // Client to backend in a coroutine of its own on this strand; backend to
  // client here. Whichever ends first stops the other.
  asio::co_spawn(ex, Pump(*c, *b), [c, b, join](std::exception_ptr, Error e) {
    if (!join->done) {
      join->err = std::move(e);
      b->Cancel();
      c->Cancel();
    }
    join->done = true;
    join->timer.cancel();
  });
  (void)co_await Pump(*b, *c);
  bool backendEnded = !join->done;
  c->Cancel();
  b->Cancel();
  while (!join->done) {
    boost::system::error_code ec;
    co_await join->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Say goodbye properly on the side that did not end (close_notify on TLS).
  if (backendEnded) {
    co_await client->CloseWrite();
  } else {
    co_await backend->CloseWrite();
  }
  client->Close();
  backend->Close();
}

// A tunnel handed to the caller of Forward: it runs as a coroutine of its
// own, so that nothing of the request road waits for it.
class TunnelToStart final : public PendingTunnel {
 public:
  TunnelToStart(asio::any_io_executor ex, std::unique_ptr<Conn> client, std::unique_ptr<Conn> backend,
                std::string head, std::string buffered)
      : ex_(std::move(ex)),
        client_(std::move(client)),
        backend_(std::move(backend)),
        head_(std::move(head)),
        buffered_(std::move(buffered)) {}
  ~TunnelToStart() override {
    if (client_) client_->Close();
    if (backend_) backend_->Close();
  }
  void Start(std::function<void()> ended) override {
    asio::co_spawn(ex_, Tunnel(std::move(client_), std::move(backend_), std::move(head_), std::move(buffered_)),
                   [ended = std::move(ended)](std::exception_ptr) {
                     if (ended) ended();
                   });
  }

 private:
  asio::any_io_executor ex_;
  std::unique_ptr<Conn> client_, backend_;
  std::string head_, buffered_;
};

// A 101 answer: the client's connection joined to the backend's when the
// backend switched to the protocol asked for. A coroutine of its own, so
// that its locals stay out of every other forwarding's frame.
Task<ProxyOutcome> SwitchProtocols(ResponseWriter& w, Response& resp, const std::string& upType, ProxyOutcome res,
                                   bool handOver) {
  auto backendFailed = [&res](Error e) {
    res.failure = ProxyOutcome::Failure::kBackend;
    res.err = std::move(e);
    return res;
  };
  std::string resType;
  if (HasToken(resp.header.Get("Connection"), "upgrade")) resType = std::string(resp.header.Get("Upgrade"));
  if (!EqualFoldASCII(upType, resType)) {
    if (resp.upgraded) resp.upgraded->Close();
    co_return backendFailed(
        NewError(Sprintf("backend tried to switch protocol %q when %q was requested", resType, upType)));
  }
  auto hj = co_await w.Hijack();
  if (!hj) {
    if (resp.upgraded) resp.upgraded->Close();
    co_return backendFailed(Errorf("Hijack failed on protocol switch: %v", hj.error()));
  }
  res.written = true;
  std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& [k, v] : resp.header.Fields()) head.append(k).append(": ").append(v).append("\r\n");
  head += "\r\n";
  if (handOver) {
    auto ex = co_await asio::this_coro::executor;
    res.tunnel = std::make_shared<TunnelToStart>(std::move(ex), std::move(hj->conn), std::move(resp.upgraded),
                                                 std::move(head), std::move(hj->buffered));
    co_return res;
  }
  co_await Tunnel(std::move(hj->conn), std::move(resp.upgraded), std::move(head), std::move(hj->buffered));
  co_return res;
}

}  // namespace

ReverseProxy::ReverseProxy(ReverseProxyOptions opts) : o_(std::move(opts)) {}

std::shared_ptr<ReverseProxy> NewReverseProxy(ReverseProxyOptions opts) {
  return std::make_shared<ReverseProxy>(std::move(opts));
}

Task<void> ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) {
  ProxyOutcome out = co_await Forward(w, r);
  if (out.Ok() || out.written) co_return;
  if (o_.errorLog && out.err) o_.errorLog(Sprintf("http: proxy error: %v", out.err));
  w.WriteHeader(502);
}

Task<ProxyOutcome> ReverseProxy::Forward(ResponseWriter& w, Request& r, bool handOverTunnel) {
  ProxyOutcome res;
  auto backendFailed = [&res](Error e) {
    res.failure = ProxyOutcome::Failure::kBackend;
    res.err = std::move(e);
    return res;
  };
  if (!o_.transport) co_return backendFailed(NewError("http: reverse proxy without transport"));

  // The outgoing request lives on the heap: in the frame it would make the
  // frame too large for the I/O thread's frame recycling.
  auto outgoing = std::make_unique<Request>();
  Request& out = *outgoing;
  out.method = r.method;
  out.url = r.url;
  out.protoMajor = 1;
  out.protoMinor = 1;
  // One block with the live bytes and room for what the forwarding adds
  // (X-Forwarded-For, Te).
  out.header = r.header;
  out.host = r.host;
  out.contentLength = r.contentLength;
  std::shared_ptr<TrackedBody> body;
  if (r.contentLength != 0 && r.body) {
    body = std::make_shared<TrackedBody>(r.body);
    out.body = body;
  }
  out.remoteAddr = r.remoteAddr;
  out.tls = r.tls;
  out.close = false;
  // The client's leaving closes the backend connection.
  out.ctx = r.ctx;

  std::string upType;
  if (r.IsUpgrade()) upType = std::string(r.header.Get("Upgrade"));
  if (!upType.empty() && !PrintableASCII(upType)) {
    co_return backendFailed(NewError(Sprintf("client tried to switch to invalid protocol %q", upType)));
  }
  // Hop-by-hop fields go first, so nothing the director sets can be struck
  // by a client's Connection list.
  RemoveHopByHopHeaders(out.header);
  if (r.header.AnyValue("Te", [](std::string_view v) { return HasToken(v, "trailers"); })) {
    out.header.Set("Te", "trailers");
  }
  if (!upType.empty()) {
    out.header.Set("Connection", "Upgrade");
    out.header.Set("Upgrade", upType);
  }
  if (o_.director) o_.director(out, r);

  AppendForwardedFor(out.header, r.remoteAddr);

  auto rr = co_await o_.transport->RoundTrip(out);
  if (body) res.bodyRead = body->read;
  if (!rr) {
    if (body && body->err) {
      res.failure = ProxyOutcome::Failure::kClient;
      res.err = body->err;
      co_return res;
    }
    if (r.ctx && r.ctx->Err()) {
      res.failure = ProxyOutcome::Failure::kClient;
      res.err = r.ctx->Err();
      co_return res;
    }
    co_return backendFailed(rr.error());
  }
  Response& resp = **rr;
  res.status = resp.statusCode;
  // An answer the caller treats as a failure: nothing of it reaches the
  // client. Its body is dropped with the response (and the connection).
  if (o_.failStatus != 0 && resp.statusCode == o_.failStatus) co_return backendFailed(Error{});

  if (resp.statusCode == 101) co_return co_await SwitchProtocols(w, resp, upType, std::move(res), handOverTunnel);

  std::vector<std::string> announced = AnnouncedTrailers(resp.header);
  RemoveHopByHopHeaders(resp.header);
  auto& wh = w.Header();
  if (wh.Empty()) {
    // Nothing set by the handler: the answer's fields as they are.
    wh = std::move(resp.header);
  } else {
    wh.Append(resp.header);
  }
  if (!announced.empty()) {
    std::string names;
    for (const auto& a : announced) {
      if (!names.empty()) names += ", ";
      names += a;
    }
    wh.Add("Trailer", names);
  }
  w.WriteHeader(resp.statusCode);
  res.written = true;

  Buffer buf;
  if (o_.bufferPool) buf = o_.bufferPool->Get();
  if (!buf.data || buf.size == 0) buf = Buffer{std::unique_ptr<char[]>(new char[kOwnCopySize]), kOwnCopySize};
  int64_t copied = 0;
  bool aborted = false;
  for (;;) {
    const std::span<char> room(buf.data.get(), buf.size);
    Result<std::size_t> n;
    if (auto now = resp.body->ReadNow(room)) {
      n = std::move(*now);
    } else {
      n = co_await resp.body->Read(room);
    }
    if (!n) {
      // (Not the backend's failure when the client has gone.)
      if (o_.errorLog && !(r.ctx && r.ctx->Err())) o_.errorLog(Sprintf("http: proxy error: %v", n.error()));
      aborted = true;
      break;
    }
    if (*n == 0) break;
    const std::string_view piece(buf.data.get(), *n);
    Result<std::size_t> wr;
    if (auto now = w.WriteNow(piece)) {
      wr = std::move(*now);
    } else {
      wr = co_await w.Write(piece);
    }
    if (!wr) {
      aborted = true;
      break;
    }
    copied += static_cast<int64_t>(*n);
    bool complete = resp.contentLength >= 0 && copied >= resp.contentLength;
    if (!complete) {
      if (Error fe = co_await w.Flush()) {
        aborted = true;
        break;
      }
    }
  }
  if (o_.bufferPool) o_.bufferPool->Put(std::move(buf));
  if (body) res.bodyRead = body->read;
  if (aborted) {
    // The status went out: the only honest signal left is to cut the
    // connection, so the client sees a truncated answer.
    auto hj = co_await w.Hijack();
    if (hj) hj->conn->Close();
    co_return res;
  }
  for (const auto& name : announced) {
    for (auto v : resp.trailer.Values(name)) wh.Add(name, v);
  }
  co_return res;
}

}  // namespace tarnisol::platform::http
