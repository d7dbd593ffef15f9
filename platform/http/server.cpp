// The front server: listeners, the per-connection request loop, the response
// writer, TLS serving and graceful shutdown.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "platform/fmt.hpp"
#include "platform/http/internal.hpp"
#include "platform/http/parser.hpp"

namespace tarnisol::platform::http {

using namespace detail;

// ---- Listeners ----

namespace {

class ListenerImpl final : public Listener {
 public:
  ListenerImpl(tcp::acceptor acc, Strand strand, std::string addr, int port)
      : acc_(std::move(acc)), strand_(std::move(strand)), addr_(std::move(addr)), port_(port) {}
  std::string Addr() const override { return addr_; }
  int Port() const override { return port_; }
  Error Close() override {
    if (closed_.exchange(true)) return Error(std::make_shared<OpError>("close", "tcp", addr_, ErrClosed));
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    asio::dispatch(strand_, [this, done] {
      boost::system::error_code ec;
      acc_.close(ec);
      done->set_value();
    });
    if (!strand_.running_in_this_thread() && !OnIoThread()) fut.wait();
    return {};
  }
  bool Closed() const { return closed_; }
  tcp::acceptor& Acceptor() { return acc_; }
  Strand& GetStrand() { return strand_; }

 private:
  tcp::acceptor acc_;
  Strand strand_;
  std::string addr_;
  int port_;
  std::atomic<bool> closed_{false};
};

bool SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos || end + 1 >= hp.size() || hp[end + 1] != ':') return false;
    host = std::string(hp.substr(1, end - 1));
    port = std::string(hp.substr(end + 2));
    return true;
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos || hp.find(':') != colon) return false;
  host = std::string(hp.substr(0, colon));
  port = std::string(hp.substr(colon + 1));
  return true;
}

}  // namespace

Result<std::shared_ptr<Listener>> Listen(std::string_view addr) {
  std::string a(addr);
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) {
    return Fail(Error(std::make_shared<OpError>("listen", "tcp", a, NewError("missing port in address"))));
  }
  auto& ctx = IoContext();
  boost::system::error_code ec;
  tcp::endpoint ep;
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != 0 || p < 0 || p > 65535) {
    return Fail(Error(std::make_shared<OpError>("listen", "tcp", a, NewError("invalid port"))));
  }
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(p));
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(ip, static_cast<uint16_t>(p));
    } else {
      tcp::resolver res(ctx);
      auto r = res.resolve(host, port, ec);
      if (ec || r.empty()) {
        return Fail(Error(std::make_shared<OpError>(
            "listen", "tcp", a, NewError(Sprintf("lookup %s: no such host", host)))));
      }
      ep = r.begin()->endpoint();
    }
  }
  auto strand = NewStrand();
  tcp::acceptor acc(strand);
  acc.open(ep.protocol(), ec);
  if (ec && host.empty()) {
    ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(p));
    ec = {};
    acc.open(ep.protocol(), ec);
  }
  if (ec) return Fail(Error(std::make_shared<OpError>("listen", "tcp", a, SysErr("socket", "", ec.value()))));
  SetCloseOnExec(acc.native_handle());
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (ep.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.bind(ep, ec);
  if (ec) return Fail(Error(std::make_shared<OpError>("listen", "tcp", a, SysErr("bind", "", ec.value()))));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Error(std::make_shared<OpError>("listen", "tcp", a, SysErr("listen", "", ec.value()))));
  auto local = acc.local_endpoint(ec);
  std::string text = EndpointText(local);
  return std::shared_ptr<Listener>(
      std::make_shared<ListenerImpl>(std::move(acc), std::move(strand), text, local.port()));
}

// ---- TLS ----

namespace {

// Certificate and key files are small: anything larger is refused.
constexpr std::size_t kMaxPEMFileSize = 1 << 20;

// Reads a PEM file: a regular file of at most kMaxPEMFileSize bytes. Opened
// without blocking, so that a FIFO or a device is refused at once.
Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(SysErr("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysErr("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(SysErr("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(NewError(Sprintf("read %s: not a regular file", path)));
  if (static_cast<uint64_t>(st.st_size) > kMaxPEMFileSize) {
    return Fail(NewError(Sprintf("read %s: file larger than %d bytes", path, kMaxPEMFileSize)));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysErr("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read is held to the same bound.
    if (out.size() > kMaxPEMFileSize) {
      return Fail(NewError(Sprintf("read %s: file larger than %d bytes", path, kMaxPEMFileSize)));
    }
  }
  return out;
}

int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static const unsigned char kProto[] = "http/1.1";
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == 8 && std::memcmp(in + i + 1, kProto, 8) == 0) {
      *out = in + i + 1;
      *outlen = 8;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Loads the PEM chain and key into ctx.
Error LoadPair(ssl::context& ctx, const std::string& certFile, const std::string& keyFile) {
  auto cert = ReadFile(certFile);
  if (!cert) return cert.error();
  auto key = ReadFile(keyFile);
  if (!key) return key.error();
  boost::system::error_code ec;
  if (cert->find("-----BEGIN") == std::string::npos) {
    return NewError("tls: failed to find any PEM data in certificate input");
  }
  if (key->find("-----BEGIN") == std::string::npos) {
    return NewError("tls: failed to find any PEM data in key input");
  }
  // An encrypted key fails to load instead of asking for a passphrase on
  // the terminal.
  SSL_CTX_set_default_passwd_cb(ctx.native_handle(), [](char*, int, int, void*) { return 0; });
  ctx.use_certificate_chain(asio::buffer(*cert), ec);
  if (ec) return NewError("tls: failed to parse certificate: " + ec.message());
  ctx.use_private_key(asio::buffer(*key), ssl::context::pem, ec);
  if (ec) return NewError("tls: failed to parse private key: " + ec.message());
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    ERR_clear_error();
    return NewError("tls: private key does not match public key");
  }
  return {};
}

Result<std::shared_ptr<ssl::context>> NewServerTLS(const std::string& certFile, const std::string& keyFile) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* h = ctx->native_handle();
  SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION);
  SSL_CTX_set_options(h, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_cipher_list(h,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  SSL_CTX_set_ciphersuites(h, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  SSL_CTX_set_mode(h, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(h, SelectALPN, nullptr);
  if (Error e = LoadPair(*ctx, certFile, keyFile)) return Fail(e);
  return ctx;
}

}  // namespace

Error LoadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  try {
    ssl::context ctx(ssl::context::tls_server);
    return LoadPair(ctx, certFile, keyFile);
  } catch (const std::exception& e) {
    return NewError(std::string("tls: ") + e.what());
  }
}

// ---- Server state ----

namespace {

// What a connection is doing. Only a connection in kActive carries a
// request that shutdown waits for; the others are closed at once.
enum class Phase { kHandshake, kIdle, kHead, kActive, kDrain };

std::string DateText() {
  thread_local time_t cachedSec = 0;
  thread_local char cached[40];
  time_t now = std::time(nullptr);
  if (now != cachedSec) {
    struct tm tm;
    gmtime_r(&now, &tm);
    std::strftime(cached, sizeof(cached), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSec = now;
  }
  return cached;
}

bool ValidFieldValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

}  // namespace

struct ConnState;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions o;
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> shuttingDown{false};
  std::vector<std::shared_ptr<ListenerImpl>> listeners;
  std::unordered_map<ConnState*, std::shared_ptr<ConnState>> conns;

  void Log(std::string_view line) {
    if (o.errorLog) o.errorLog(line);
  }
  // False once shutting down: the connection is not served.
  bool Track(const std::shared_ptr<ConnState>& c);
  void Untrack(ConnState* c) {
    {
      std::lock_guard lk(mu);
      conns.erase(c);
      if (conns.empty()) cv.notify_all();
    }
    NoteReleased();
  }
  // The TLS handshake's limit.
  nanoseconds HandshakeTimeout() const {
    if (o.tlsHandshakeTimeout.count() > 0) return o.tlsHandshakeTimeout;
    nanoseconds hs{0};
    for (auto d : {o.readTimeout, o.readHeaderTimeout, o.writeTimeout}) {
      if (d.count() > 0 && (hs.count() == 0 || d < hs)) hs = d;
    }
    return hs;
  }

  Task<void> AcceptLoop(std::shared_ptr<ListenerImpl> l, std::shared_ptr<ssl::context> tls,
                        std::shared_ptr<std::promise<Error>> done);
  // The life of a connection. Between requests it waits for its socket with
  // a plain completion handler (Park) and holds no coroutine, buffer or
  // parser; a coroutine serves the requests whose bytes have come (Serve).
  void StartConn(tcp::socket sock, std::shared_ptr<ssl::context> tls);
  Task<void> Handshake(std::shared_ptr<ConnState> c, std::shared_ptr<ssl::context> tls);
  void Park(const std::shared_ptr<ConnState>& c);
  void Spawn(const std::shared_ptr<ConnState>& c);
  Task<void> Serve(std::shared_ptr<ConnState> c);
  void Finish(const std::shared_ptr<ConnState>& c);
  enum class Next { kContinue, kClose, kHijacked };
  Task<Next> ServeRequest(ConnState& c);
  Error ServeOn(std::shared_ptr<Listener> l, std::shared_ptr<ssl::context> tls);
};

// ---- One connection ----

namespace {

class ServerBody final : public Body {
 public:
  explicit ServerBody(ConnState* c) : c_(c) {}
  Task<Result<std::size_t>> Read(std::span<char> buf) override;
  void Detach() { c_ = nullptr; }

  std::string pending;  // body bytes decoded before the handler ran
  std::size_t pendingOff = 0;
  bool done = false;
  bool failed = false;
  bool expectContinue = false;
  bool sentContinue = false;
  Request* req = nullptr;

 private:
  ConnState* c_;
};

}  // namespace

// The reading state of requests: the input buffer and the parser. Made when
// the bytes of a request arrive and dropped whenever the connection has
// nothing buffered, so a connection waiting for its next request holds no
// buffer.
struct Reading {
  Reading(std::size_t headerLimit, std::size_t maxFields) : parser(true, headerLimit, maxFields) {}
  ReadBuffer buf;
  Parser parser;
};

// One client connection. Its members are touched only on its strand `ex`.
struct ConnState {
  ConnState(std::shared_ptr<Server::Impl> s, std::unique_ptr<Stream> st, asio::any_io_executor e)
      : srv(std::move(s)), stream(std::move(st)), ex(std::move(e)) {}
  std::shared_ptr<Server::Impl> srv;
  std::unique_ptr<Stream> stream;  // none once hijacked
  std::unique_ptr<Reading> rd;     // none while waiting for a request
  asio::any_io_executor ex;
  std::string remote;
  Phase phase = Phase::kHandshake;
  bool tls = false;
  bool broken = false;
};

bool Server::Impl::Track(const std::shared_ptr<ConnState>& c) {
  std::lock_guard lk(mu);
  if (shuttingDown) return false;
  conns.emplace(c.get(), c);
  return true;
}

namespace {

Task<Result<std::size_t>> ServerBody::Read(std::span<char> out) {
  if (!c_) co_return Fail(ErrClosed);
  if (failed) co_return Fail(ErrMissingBody);
  if (pendingOff < pending.size()) {
    std::size_t n = std::min(out.size(), pending.size() - pendingOff);
    std::memcpy(out.data(), pending.data() + pendingOff, n);
    pendingOff += n;
    co_return n;
  }
  if (done) co_return std::size_t{0};
  if (out.empty()) co_return std::size_t{0};
  ConnState& c = *c_;
  if (expectContinue && !sentContinue) {
    sentContinue = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (Error e = co_await c.stream->Write(kContinue)) {
      failed = true;
      c.broken = true;
      co_return Fail(e);
    }
  }
  for (;;) {
    if (c.rd->buf.Size() > 0) {
      Parser::Status st;
      std::size_t produced = 0;
      std::size_t used = c.rd->parser.PutBody(c.rd->buf.Data(), out.data(), out.size(), produced, st);
      c.rd->buf.Consume(used);
      if (st == Parser::Status::kError) {
        failed = true;
        c.broken = true;
        co_return Fail(WrapError("http: invalid request body: " + c.rd->parser.ErrorText(), {ErrInvalidBody}));
      }
      if (st == Parser::Status::kDone) {
        done = true;
        if (req) req->trailer = c.rd->parser.trailer;
        co_return produced;
      }
      if (produced > 0) co_return produced;
      if (st == Parser::Status::kBufferFull) co_return produced;
    }
    if (Error e = co_await Fill(*c.stream, c.rd->buf, 64 << 10, kBodyReadSize)) {
      failed = true;
      c.broken = true;
      co_return Fail(Is(e, ErrEOF) ? ErrUnexpectedEOF : e);
    }
  }
}

class ServerWriter final : public ResponseWriter {
 public:
  ServerWriter(ConnState* c, Request* r, bool keepAlive) : c_(c), r_(r), keepAlive_(keepAlive) {
    isHead_ = r->method == "HEAD";
  }

  http::Header& Header() override { return header_; }

  void WriteHeader(int code) override {
    if (hijacked_ || status_ != 0) return;
    if (code < 100 || code > 999) code = 500;
    if (code >= 100 && code <= 199 && code != 101) return;
    status_ = code;
  }

  Task<Result<std::size_t>> Write(std::string_view data) override {
    if (hijacked_) co_return Fail(ErrHijacked);
    if (status_ == 0) status_ = 200;
    if (!BodyAllowedForStatus(status_)) co_return Fail(ErrBodyNotAllowed);
    if (!headSent_) DecideDeclaredLength();
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      co_return Fail(ErrContentLength);
    }
    written_ += static_cast<int64_t>(data.size());
    if (isHead_) co_return data.size();
    if (failed_) co_return Fail(failed_);
    if (pending_.size() + data.size() < kBufferLimit) {
      pending_.append(data);
      co_return data.size();
    }
    if (Error e = co_await Send(data, false)) co_return Fail(e);
    co_return data.size();
  }

  Task<Error> Flush() override {
    if (hijacked_) co_return ErrHijacked;
    if (failed_) co_return failed_;
    if (status_ == 0) status_ = 200;
    co_return co_await Send({}, false);
  }

  Task<Result<http::Hijacked>> Hijack() override {
    if (hijacked_) co_return Fail(ErrHijacked);
    if (status_ != 0 || !pending_.empty()) {
      if (Error e = co_await Send({}, false)) co_return Fail(e);
    }
    hijacked_ = true;
    http::Hijacked h;
    h.buffered = c_->rd->buf.TakeAll();
    c_->stream->SetDeadline(std::nullopt);
    h.conn = std::move(c_->stream);
    co_return h;
  }

  // Completes the answer after the handler returned.
  Task<Error> Finish() {
    if (hijacked_) co_return Error{};
    if (failed_) co_return failed_;
    if (status_ == 0) status_ = 200;
    if (!headSent_) {
      DecideDeclaredLength();
      if (declared_ < 0 && !chunkedForced_ && BodyAllowedForStatus(status_) && !header_.Has("Trailer") &&
          !(isHead_ && written_ == 0)) {
        declared_ = written_;
        header_.Set("Content-Length", std::to_string(written_));
      }
    }
    if (Error e = co_await Send({}, true)) co_return e;
    if (declared_ >= 0 && written_ < declared_ && !isHead_ && BodyAllowedForStatus(status_)) closeAfter_ = true;
    co_return Error{};
  }

  bool IsHijacked() const { return hijacked_; }
  bool CloseAfter() const { return closeAfter_ || !keepAlive_; }
  void SetCloseAfter() { closeAfter_ = true; }
  bool HeadSent() const { return headSent_; }
  int Status() const { return status_; }

 private:
  static constexpr std::size_t kBufferLimit = 16 << 10;

  void DecideDeclaredLength() {
    if (decided_) return;
    decided_ = true;
    header_.Del("Transfer-Encoding");
    if (status_ == 204 || (status_ >= 100 && status_ <= 199)) {
      header_.Del("Content-Length");
      return;
    }
    auto cl = header_.Get("Content-Length");
    if (!cl.empty()) {
      int64_t v = 0;
      bool ok = true;
      for (char ch : cl) {
        if (ch < '0' || ch > '9') {
          ok = false;
          break;
        }
        v = v * 10 + (ch - '0');
      }
      if (ok) {
        declared_ = v;
      } else {
        header_.Del("Content-Length");
      }
    }
  }

  void BuildHead() {
    head_.clear();
    head_.reserve(256);
    head_ += "HTTP/1.1 ";
    head_ += std::to_string(status_);
    head_ += ' ';
    auto text = StatusText(status_);
    if (text.empty()) {
      head_ += "status code " + std::to_string(status_);
    } else {
      head_ += text;
    }
    head_ += "\r\n";
    bool bodyAllowed = BodyAllowedForStatus(status_);
    chunked_ = false;
    if (bodyAllowed && declared_ < 0 && !isHead_) {
      if (r_->protoMajor == 1 && r_->protoMinor >= 1) {
        chunked_ = true;
      } else {
        closeAfter_ = true;
      }
    }
    if (HasToken(header_.Get("Connection"), "close")) closeAfter_ = true;
    if (c_->srv->shuttingDown) closeAfter_ = true;
    bool close = closeAfter_ || !keepAlive_;
    bool hasDate = false, hasConnClose = false;
    for (const auto& [k, v] : header_.Fields()) {
      if (!ValidHeaderFieldName(k)) continue;
      if (k == "Date") hasDate = true;
      if (k == "Connection") {
        if (close && !HasToken(v, "close")) continue;
        hasConnClose = HasToken(v, "close");
      }
      head_ += k;
      head_ += ": ";
      if (ValidFieldValue(v)) {
        head_ += v;
      } else {
        for (char ch : v) head_ += (ch == '\r' || ch == '\n' || ch == 0) ? ' ' : ch;
      }
      head_ += "\r\n";
    }
    if (!hasDate) {
      head_ += "Date: ";
      head_ += DateText();
      head_ += "\r\n";
    }
    if (chunked_) head_ += "Transfer-Encoding: chunked\r\n";
    if (close && !hasConnClose) {
      head_ += "Connection: close\r\n";
    } else if (!close && r_->protoMajor == 1 && r_->protoMinor == 0) {
      head_ += "Connection: keep-alive\r\n";
    }
    head_ += "\r\n";
    // Values of announced trailers are taken at the end.
    if (chunked_) {
      for (auto v : header_.Values("Trailer")) {
        std::string_view rest = v;
        while (!rest.empty()) {
          auto comma = rest.find(',');
          auto name = TrimOWS(rest.substr(0, comma));
          if (!name.empty()) trailers_.push_back(CanonicalHeaderKey(name));
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
      }
    }
  }

  // Sends the head (once), the pending bytes and `extra`; with `last` also
  // the end of a chunked body.
  Task<Error> Send(std::string_view extra, bool last) {
    std::array<asio::const_buffer, 6> bufs;
    std::size_t nb = 0;
    if (!headSent_) {
      DecideDeclaredLength();
      BuildHead();
      bufs[nb++] = asio::buffer(head_);
    }
    std::size_t body = isHead_ ? 0 : pending_.size() + extra.size();
    char chunkHead[24];
    if (body > 0) {
      if (chunked_) {
        int len = std::snprintf(chunkHead, sizeof(chunkHead), "%zx\r\n", body);
        bufs[nb++] = asio::buffer(chunkHead, static_cast<std::size_t>(len));
      }
      if (!pending_.empty()) bufs[nb++] = asio::buffer(pending_);
      if (!extra.empty()) bufs[nb++] = asio::buffer(extra.data(), extra.size());
      if (chunked_) bufs[nb++] = asio::buffer("\r\n", 2);
    }
    std::string tail;
    if (last && chunked_) {
      tail = "0\r\n";
      for (const auto& name : trailers_) {
        for (auto v : header_.Values(name)) {
          if (!ValidFieldValue(v)) continue;
          tail += name;
          tail += ": ";
          tail += v;
          tail += "\r\n";
        }
      }
      tail += "\r\n";
      bufs[nb++] = asio::buffer(tail);
    }
    headSent_ = true;
    if (nb == 0) co_return Error{};
    Error e = co_await c_->stream->WriteAll(std::span<const asio::const_buffer>(bufs.data(), nb));
    pending_.clear();
    if (e) {
      failed_ = e;
      closeAfter_ = true;
      c_->broken = true;
    }
    co_return e;
  }

  ConnState* c_;
  Request* r_;
  bool keepAlive_;
  bool isHead_ = false;
  http::Header header_;
  int status_ = 0;
  bool headSent_ = false, decided_ = false, chunked_ = false, chunkedForced_ = false;
  bool hijacked_ = false, closeAfter_ = false;
  int64_t declared_ = -1, written_ = 0;
  std::string head_, pending_;
  std::vector<std::string> trailers_;
  Error failed_;
};

// Reads and drops the rest of a request body, up to a bound; whether it
// ended within it. (Its own frame, so idle connections do not carry the
// scratch buffer.)
Task<bool> DrainBody(ConnState& c, std::size_t already) {
  ServerBody drain(&c);
  drain.sentContinue = true;
  std::unique_ptr<char[]> scratch(new char[8192]);
  std::size_t total = already;
  while (total <= kMaxPostHandlerReadBytes) {
    auto r = co_await drain.Read(std::span<char>(scratch.get(), 8192));
    if (!r) co_return false;
    if (*r == 0) co_return true;
    total += *r;
  }
  co_return false;
}

std::string_view ErrorHeaders() { return "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"; }

}  // namespace

void Server::Impl::StartConn(tcp::socket sock, std::shared_ptr<ssl::context> tls) {
  auto ex = sock.get_executor();
  auto c = std::make_shared<ConnState>(shared_from_this(), std::make_unique<Stream>(std::move(sock), ex), ex);
  c->tls = static_cast<bool>(tls);
  if (!Track(c)) {
    c->stream->Close();
    return;
  }
  asio::dispatch(ex, [this, c, tls = std::move(tls)]() mutable {
    boost::system::error_code ec;
    c->stream->Socket().set_option(tcp::no_delay(true), ec);
    c->remote = c->stream->RemoteAddr();
    if (!tls) {
      Park(c);
      return;
    }
    asio::co_spawn(c->ex, Handshake(c, std::move(tls)), [this, c](std::exception_ptr e) {
      if (!e) return;
      Log("http: TLS handshake failed");
      Finish(c);
    });
  });
}

Task<void> Server::Impl::Handshake(std::shared_ptr<ConnState> c, std::shared_ptr<ssl::context> tls) {
  c->phase = Phase::kHandshake;
  Error e = c->stream->IsOpen() ? c->stream->StartTLS(*tls) : ErrClosed;
  if (!e) {
    nanoseconds hs = HandshakeTimeout();
    if (hs.count() > 0) c->stream->SetDeadline(Clock::now() + hs);
    e = co_await c->stream->Handshake(true);
  }
  if (e) {
    if (!Is(e, ErrEOF) && !(shuttingDown && Is(e, ErrClosed))) {
      Log(Sprintf("http: TLS handshake error from %s: %v", c->remote, e));
    }
    Finish(c);
    co_return;
  }
  c->stream->SetDeadline(std::nullopt);
  Park(c);
}

void Server::Impl::Park(const std::shared_ptr<ConnState>& c) {
  // Waiting for a request (the first one too): the connection holds no
  // buffer, and is closed when the idle limit passes.
  c->rd.reset();
  c->phase = Phase::kIdle;
  if (shuttingDown || !c->stream->IsOpen()) {
    Finish(c);
    return;
  }
  c->stream->SetDeadline(o.idleTimeout.count() > 0 ? std::optional(Clock::now() + o.idleTimeout) : std::nullopt);
  // A TLS stream may hold received bytes that the socket no longer shows.
  if (c->stream->TLSPending()) {
    Spawn(c);
    return;
  }
  c->stream->Socket().async_wait(tcp::socket::wait_read, [c](const boost::system::error_code& ec) {
    if (ec || !c->stream->IsOpen()) {
      c->srv->Finish(c);
      return;
    }
    c->srv->Spawn(c);
  });
}

void Server::Impl::Spawn(const std::shared_ptr<ConnState>& c) {
  asio::co_spawn(c->ex, Serve(c), [c](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      c->srv->Log(Sprintf("http: connection failed: %s", std::string(x.what())));
    } catch (...) {
    }
    c->srv->Finish(c);
  });
}

Task<void> Server::Impl::Serve(std::shared_ptr<ConnState> c) {
  if (!c->rd) {
    c->rd = std::make_unique<Reading>(o.maxHeaderBytes, o.maxHeaderFields);
    if (Error e = co_await Fill(*c->stream, c->rd->buf, o.maxHeaderBytes + 4096); e || !c->stream->IsOpen()) {
      Finish(c);
      co_return;
    }
  }
  // The requests whose bytes are here (pipelined ones one after another).
  for (;;) {
    c->phase = Phase::kHead;
    Next next = co_await ServeRequest(*c);
    if (next == Next::kHijacked) {
      // The connection belongs to the handler now.
      Untrack(c.get());
      co_return;
    }
    if (next == Next::kClose) {
      Finish(c);
      co_return;
    }
    c->stream->SetDeadline(std::nullopt);
    NoteReleased();
    if (c->rd->buf.Size() == 0) break;
  }
  Park(c);
}

void Server::Impl::Finish(const std::shared_ptr<ConnState>& c) {
  if (c->stream) c->stream->Close();
  Untrack(c.get());
}

// One request: its head within the head limit from its first byte, the
// handler (no limit of the server's own unless read or write limits are
// set), then the rest of its body dropped within a bound.
Task<Server::Impl::Next> Server::Impl::ServeRequest(ConnState& c) {
  // The head.
  auto start = Clock::now();
  std::optional<Clock::time_point> hdrDeadline;
  for (auto d : {o.readHeaderTimeout, o.readTimeout}) {
    if (d.count() > 0 && (!hdrDeadline || start + d < *hdrDeadline)) hdrDeadline = start + d;
  }
  c.stream->SetDeadline(hdrDeadline);
  c.rd->parser.Reset();
  bool gotHead = false, quit = false;
  int failCode = 0;
  std::string failText;
  for (;;) {
    if (c.rd->buf.Size() > 0) {
      Parser::Status st;
      std::size_t used = c.rd->parser.PutHead(c.rd->buf.Data(), st);
      c.rd->buf.Consume(used);
      if (st == Parser::Status::kError) {
        if (c.rd->parser.FailKind() == Parser::Fail::kHeaderTooLarge ||
            c.rd->parser.FailKind() == Parser::Fail::kTooManyFields) {
          failCode = 431;
        } else {
          failCode = 400;
          failText = c.rd->parser.ErrorText();
        }
        break;
      }
      if (c.rd->parser.HeaderDone()) {
        gotHead = true;
        break;
      }
    }
    if (Error e = co_await Fill(*c.stream, c.rd->buf, o.maxHeaderBytes + 4096)) {
      quit = true;
      break;
    }
  }
  // A head that ends early or stops coming in time: the connection is
  // closed without an answer.
  if (quit) co_return Next::kClose;

  Request req;
  req.remoteAddr = c.remote;
  req.tls = c.tls;
  auto body = std::make_shared<ServerBody>(&c);
  bool keepAlive = false;
  if (gotHead) {
    req.method = std::move(c.rd->parser.method);
    req.requestURI = std::move(c.rd->parser.target);
    req.protoMajor = c.rd->parser.version / 10;
    req.protoMinor = c.rd->parser.version % 10;
    req.header = std::move(c.rd->parser.header);
    keepAlive = c.rd->parser.KeepAlive();
    req.close = !keepAlive;
    auto target = ParseRequestTarget(req.requestURI, req.method);
    auto hosts = req.header.Values("Host");
    auto framing = CheckRequestFraming(req.header);
    if (!target) {
      failCode = 400;
      failText = "malformed request target";
    } else if (req.protoMinor >= 1 && hosts.empty() && req.method != "CONNECT") {
      failCode = 400;
      failText = "missing required Host header";
    } else if (hosts.size() > 1) {
      failCode = 400;
      failText = "too many Host headers";
    } else if (!hosts.empty() && !ValidHostHeader(hosts[0])) {
      failCode = 400;
      failText = "malformed Host header";
    } else if (!framing) {
      failCode = 400;
      failText = framing.error().Message();
    } else {
      req.url = std::move(*target);
      req.host = req.url.host.empty() ? std::string(hosts.empty() ? "" : hosts[0]) : req.url.host;
      if (framing->kind == Framing::kLength) {
        req.contentLength = static_cast<int64_t>(framing->length);
      } else if (framing->kind == Framing::kChunked) {
        req.contentLength = -1;
      }
      auto expect = req.header.Get("Expect");
      if (HasToken(expect, "100-continue")) {
        if (req.protoMinor >= 1 && req.contentLength != 0) body->expectContinue = true;
      } else if (!expect.empty()) {
        failCode = 417;
      }
      if (c.rd->parser.Done()) {
        body->done = true;
      } else if (framing->kind == Framing::kChunked && c.rd->buf.Size() > 0) {
        // Check the chunk framing already received before anything is
        // forwarded.
        body->pending.resize(c.rd->buf.Size());
        Parser::Status st;
        std::size_t produced = 0;
        std::size_t used = c.rd->parser.PutBody(c.rd->buf.Data(), body->pending.data(), body->pending.size(), produced, st);
        c.rd->buf.Consume(used);
        body->pending.resize(produced);
        if (st == Parser::Status::kError) {
          failCode = 400;
          failText = "invalid chunked body: " + c.rd->parser.ErrorText();
        } else if (st == Parser::Status::kDone) {
          body->done = true;
          req.trailer = c.rd->parser.trailer;
        }
      }
    }
  }
  if (failCode) {
    std::string msg = std::to_string(failCode) + " " + std::string(StatusText(failCode));
    std::string full = msg;
    if (!failText.empty() && failCode == 400) full += ": " + failText;
    std::string out = "HTTP/1.1 " + msg + std::string(ErrorHeaders()) + full;
    c.stream->SetDeadline(Clock::now() + std::chrono::seconds(1));
    co_await c.stream->Write(out);
    co_return Next::kClose;
  }

  req.body = body->done && body->pending.empty() && req.contentLength == 0 ? nullptr : body;
  body->req = &req;
  if (!req.body) body->done = true;

  // The handler.
  std::optional<Clock::time_point> handlerDeadline;
  if (o.readTimeout.count() > 0) handlerDeadline = start + o.readTimeout;
  if (o.writeTimeout.count() > 0) {
    auto w = Clock::now() + o.writeTimeout;
    if (!handlerDeadline || w < *handlerDeadline) handlerDeadline = w;
  }
  c.stream->SetDeadline(handlerDeadline);
  c.phase = Phase::kActive;
  ServerWriter w(&c, &req, keepAlive);
  if (shuttingDown) w.SetCloseAfter();
  try {
    co_await o.handler(w, req);
  } catch (const std::exception& ex) {
    Log(Sprintf("http: panic serving %s: %s", c.remote, std::string(ex.what())));
    body->Detach();
    if (!w.IsHijacked() && c.stream) c.stream->Close();
    co_return Next::kClose;
  }
  body->Detach();
  body->req = nullptr;
  if (w.IsHijacked()) co_return Next::kHijacked;
  Error fe = co_await w.Finish();
  if (fe || c.broken || w.CloseAfter() || shuttingDown) co_return Next::kClose;
  // Drop what is left of the request body, within a bound (and, with an
  // idle limit, within that limit).
  if (!body->done) {
    if (body->expectContinue && !body->sentContinue) co_return Next::kClose;
    c.phase = Phase::kDrain;
    c.stream->SetDeadline(o.idleTimeout.count() > 0 ? std::optional(Clock::now() + o.idleTimeout) : std::nullopt);
    if (!co_await DrainBody(c, body->pending.size() - body->pendingOff)) co_return Next::kClose;
  }
  co_return Next::kContinue;
}

Task<void> Server::Impl::AcceptLoop(std::shared_ptr<ListenerImpl> l, std::shared_ptr<ssl::context> tls,
                                    std::shared_ptr<std::promise<Error>> done) {
  auto self = shared_from_this();
  std::chrono::milliseconds delay{0};
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock = co_await l->Acceptor().async_accept(NewStrand(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (shuttingDown) {
        done->set_value(ErrServerClosed);
        co_return;
      }
      if (l->Closed() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        done->set_value(Error(std::make_shared<OpError>("accept", "tcp", l->Addr(), ErrClosed)));
        co_return;
      }
      int v = ec.value();
      if (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED || v == EINTR) {
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
        Log(Sprintf("http: Accept error: %v; retrying in %dms", FromAsio(ec), static_cast<int>(delay.count())));
        asio::steady_timer t(co_await asio::this_coro::executor);
        t.expires_after(delay);
        boost::system::error_code ignored;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        continue;
      }
      done->set_value(Error(std::make_shared<OpError>("accept", "tcp", l->Addr(), FromAsio(ec))));
      co_return;
    }
    delay = std::chrono::milliseconds(0);
    SetCloseOnExec(sock.native_handle());
    StartConn(std::move(sock), tls);
  }
}

Error Server::Impl::ServeOn(std::shared_ptr<Listener> lb, std::shared_ptr<ssl::context> tls) {
  auto l = std::dynamic_pointer_cast<ListenerImpl>(lb);
  if (!l) return NewError("http: listener not made by Listen");
  {
    std::lock_guard lk(mu);
    if (shuttingDown) return ErrServerClosed;
    listeners.push_back(l);
  }
  auto done = std::make_shared<std::promise<Error>>();
  auto fut = done->get_future();
  asio::co_spawn(l->GetStrand(), AcceptLoop(l, tls, done), [done](std::exception_ptr e) {
    if (e) {
      try {
        done->set_value(NewError("http: accept loop failed"));
      } catch (...) {
      }
    }
  });
  Error e = fut.get();
  if (shuttingDown) return ErrServerClosed;
  return e;
}

Server::Server(ServerOptions opts) : impl_(std::make_shared<Impl>()) { impl_->o = std::move(opts); }

Server::~Server() = default;

Error Server::Serve(std::shared_ptr<Listener> l) { return impl_->ServeOn(std::move(l), nullptr); }

Error Server::ServeTLS(std::shared_ptr<Listener> l, const std::string& certFile, const std::string& keyFile) {
  Result<std::shared_ptr<ssl::context>> ctx;
  try {
    ctx = NewServerTLS(certFile, keyFile);
  } catch (const std::exception& e) {
    return NewError(std::string("tls: ") + e.what());
  }
  if (!ctx) return ctx.error();
  return impl_->ServeOn(std::move(l), *ctx);
}

Error Server::Shutdown(Clock::time_point deadline) {
  std::vector<std::shared_ptr<ListenerImpl>> ls;
  std::vector<std::shared_ptr<ConnState>> cs;
  {
    std::lock_guard lk(impl_->mu);
    impl_->shuttingDown = true;
    ls = impl_->listeners;
    for (auto& [k, v] : impl_->conns) cs.push_back(v);
  }
  Error lerr;
  for (auto& l : ls) {
    Error e = l->Close();
    if (e && !lerr) lerr = e;
  }
  // Connections that carry no request (in their TLS handshake, idle, part
  // way through a head, dropping the rest of an answered request's body)
  // are closed now; those with a request in progress end after it.
  for (auto& c : cs) {
    asio::post(c->ex, [c] {
      if (c->phase != Phase::kActive && c->stream) c->stream->Close();
    });
  }
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_until(lk, deadline, [&] { return impl_->conns.empty(); })) {
    return ErrDeadlineExceeded;
  }
  (void)lerr;
  return {};
}

Error Server::Close() {
  std::vector<std::shared_ptr<ListenerImpl>> ls;
  std::vector<std::shared_ptr<ConnState>> cs;
  {
    std::lock_guard lk(impl_->mu);
    impl_->shuttingDown = true;
    ls = impl_->listeners;
    for (auto& [k, v] : impl_->conns) cs.push_back(v);
  }
  Error first;
  for (auto& l : ls) {
    Error e = l->Close();
    if (e && !first) first = e;
  }
  for (auto& c : cs) {
    asio::post(c->ex, [c] {
      if (c->stream) c->stream->Close();
    });
  }
  return first;
}

std::size_t Server::ActiveConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

}  // namespace tarnisol::platform::http
