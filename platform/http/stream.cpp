// The TCP/TLS byte stream with its deadline, and the socket BIO under TLS.
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "platform/text/fmt.hpp"
#include "platform/http/internal.hpp"
#include "platform/http/turn.hpp"

namespace tarnisol::platform::http::detail {

// ---- The socket BIO ----

namespace {

// OpenSSL reads and writes the socket through these: send with
// MSG_NOSIGNAL, and the failure's errno kept on the stream.
int BioWrite(BIO* b, const char* data, int len) {
  auto* s = static_cast<Stream*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::send(s->Socket().native_handle(), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(b);
    } else {
      s->sysErr_ = errno;
    }
    return -1;
  }
}

int BioRead(BIO* b, char* data, int len) {
  auto* s = static_cast<Stream*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::recv(s->Socket().native_handle(), data, static_cast<std::size_t>(len), 0);
    if (n > 0) NoteRead(s->Socket(), static_cast<std::size_t>(n), static_cast<std::size_t>(len));
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      NoteRead(s->Socket(), 0, static_cast<std::size_t>(len));
      BIO_set_retry_read(b);
    } else {
      s->sysErr_ = errno;
    }
    return -1;
  }
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarnisol socket");
    BIO_meth_set_write(bm, BioWrite);
    BIO_meth_set_read(bm, BioRead);
    BIO_meth_set_ctrl(bm, BioCtrl);
    BIO_meth_set_create(bm, BioCreate);
    return bm;
  }();
  return m;
}

bool IsWant(int e) { return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE; }

// SSL_get_error judges a failed call by the thread's error queue, which must
// be empty before the call. Failures reported here take their entries off
// (TLSError), so it nearly always is: a look costs a fraction of clearing
// all its slots.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// Where a TLS write joins its pieces (WriteNow).
thread_local std::string tJoin;
// Pieces of a TLS write joined into one record's worth up to this size.
constexpr std::size_t kJoinLimit = 64 << 10;

}  // namespace

// ---- Stream ----

Stream::Stream(tcp::socket sock, asio::any_io_executor ex)
    : ex_(std::move(ex)), watch_(std::make_shared<Watch>()), sock_(std::move(sock)),
      timer_(static_cast<asio::io_context&>(asio::query(sock_.get_executor(), asio::execution::context))) {
  watch_->s = this;
  if (sock_.is_open()) {
    counted_ = true;
    NoteSocket(+1);
    SetNonBlocking();
  }
  UpdateRemote();
}

Stream::Stream(tcp::socket sock, asio::any_io_executor ex, const tcp::endpoint& peer)
    : ex_(std::move(ex)), watch_(std::make_shared<Watch>()), sock_(std::move(sock)),
      timer_(static_cast<asio::io_context&>(asio::query(sock_.get_executor(), asio::execution::context))) {
  watch_->s = this;
  counted_ = true;
  NoteSocket(+1);
  AdoptNonBlocking(sock_);
  remote_ = EndpointText(peer);
}

void Stream::SetNonBlocking() {
  // Reads and writes are tried at once (WriteAll, FillNow) and only wait
  // for the reactor when the socket is not ready. Asio makes its sockets
  // non-blocking with their first asynchronous operation anyway, so this
  // costs no system call of its own.
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
}

Stream::~Stream() {
  {
    std::lock_guard lk(watch_->mu);
    watch_->s = nullptr;
  }
  if (ssl_) SSL_free(ssl_);
  if (counted_) NoteSocket(-1);
}

void Stream::UpdateRemote() {
  boost::system::error_code ec;
  if (!sock_.is_open()) return;
  auto r = sock_.remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(r);
}

std::string Stream::LocalAddr() const {
  if (local_.empty() && sock_.is_open()) {
    boost::system::error_code ec;
    auto l = sock_.local_endpoint(ec);
    if (!ec) local_ = EndpointText(l);
  }
  return local_;
}

void Stream::Bind(asio::any_io_executor ex) {
  if (ex == ex_) {
    // The same I/O thread (a connection put idle and taken again where it
    // ran): a pending watchdog wait runs here too, so it may stay armed and
    // find no deadline when it fires. Nothing is cancelled nor allocated.
    deadline_.reset();
    timedOut_ = false;
    return;
  }
  {
    std::lock_guard lk(watch_->mu);
    watch_->s = nullptr;
  }
  if (armedAt_) timer_.cancel();
  armedAt_.reset();
  deadline_.reset();
  timedOut_ = false;
  // A watchdog handler may still hold the old watch (its wait ended but the
  // handler has not run): it must find that one detached, so the stream
  // takes a fresh one.
  watch_ = std::make_shared<Watch>();
  watch_->s = this;
  ex_ = std::move(ex);
}

Task<Error> Stream::Connect(const tcp::endpoint& ep) {
  boost::system::error_code ec;
  if (sock_.is_open()) sock_.close(ec);
  ec = {};
  local_.clear();
  // Non-blocking and close-on-exec as it is made, and the connect's end
  // awaited as a writable socket whose error is then read: what a connect
  // of Asio's does, less the calls that set the flags one by one and the
  // poll it makes before reading the error.
  const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) co_return SysErr("socket", "", errno);
  sock_.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return SysErr("socket", "", ec.value());
  }
  if (!counted_) {
    counted_ = true;
    NoteSocket(+1);
  }
  AdoptNonBlocking(sock_);
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    if (errno != EINPROGRESS) co_return SysErr("connect", "", errno);
    co_await sock_.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return timedOut_ ? ErrIOTimeout : SysErr("connect", "", ec.value());
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) co_return SysErr("connect", "", err);
  }
  WatchPeerClose(sock_);
  open_ = true;
  remote_ = EndpointText(ep);
  co_return Error{};
}

Error Stream::StartTLS(SSL_CTX* ctx) {
  if (ssl_) return NewError("tls: already a TLS stream");
  ssl_ = SSL_new(ctx);
  BIO* bio = ssl_ ? BIO_new(SocketBioMethod()) : nullptr;
  if (!bio) {
    ERR_clear_error();
    return NewError("tls: out of memory");
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // A record is read with one system call, not its 5-byte header first and
  // then the rest; what comes beyond it waits in OpenSSL's buffer, which
  // TLSPending sees.
  SSL_set_read_ahead(ssl_, 1);
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
  if (ec) return FromAsio(ec);
  return {};
}

Error Stream::ClientHandshake(const std::string& serverName, bool verify) {
  if (!ssl_) return NewError("tls: not a TLS stream");
  boost::system::error_code ec;
  asio::ip::make_address(serverName, ec);
  const bool isIP = !ec;
  if (!isIP && !serverName.empty()) SSL_set_tlsext_host_name(ssl_, serverName.c_str());
  if (verify) {
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
    if (isIP) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), serverName.c_str());
    } else {
      SSL_set1_host(ssl_, serverName.c_str());
    }
  } else {
    SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
  }
  SSL_set_connect_state(ssl_);
  return {};
}

Task<Error> Stream::WaitFor(tcp::socket::wait_type w) {
  boost::system::error_code ec;
  if (w == tcp::socket::wait_read) {
    co_await AsyncWaitReadable(sock_, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await sock_.async_wait(w, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return Waited(ec);
}

Error Stream::Waited(const boost::system::error_code& ec) const {
  if (ec) return FromAsio(ec, timedOut_);
  // Closed meanwhile (the descriptor may already name another socket).
  if (!open_) return timedOut_ ? ErrIOTimeout : ErrClosed;
  return {};
}

Error Stream::TLSError(int sslErr) {
  unsigned long e = ERR_peek_last_error();
  Error out;
  if (sslErr == SSL_ERROR_ZERO_RETURN) {
    out = ErrEOF;
  } else if (sslErr == SSL_ERROR_SYSCALL) {
    out = sysErr_ ? SysErr("", "", sysErr_) : ErrEOF;
  } else if (e != 0 && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    out = ErrEOF;
  } else if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    if (reason) {
      out = NewError(std::string("tls: ") + reason);
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof(buf));
      out = NewError(std::string("tls: ") + buf);
    }
  } else {
    out = NewError("tls: internal error");
  }
  ERR_clear_error();
  return out;
}

Task<Error> Stream::Handshake(bool server) {
  if (!ssl_) co_return NewError("tls: not a TLS stream");
  if (server) SSL_set_accept_state(ssl_);
  for (;;) {
    if (!open_) co_return ErrClosed;
    if (deadline_ && (timedOut_ || Now() >= *deadline_)) co_return ErrIOTimeout;
    ClearErrors();
    sysErr_ = 0;
    int r = SSL_do_handshake(ssl_);
    if (r == 1) co_return Error{};
    int e = SSL_get_error(ssl_, r);
    if (IsWant(e)) {
      if (Error w = co_await WaitFor(e == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write)) {
        co_return w;
      }
      continue;
    }
    long vr = SSL_get_verify_result(ssl_);
    if (!server && vr != X509_V_OK) {
      ERR_clear_error();
      co_return NewError(Sprintf("tls: failed to verify certificate: %s", std::string(X509_verify_cert_error_string(vr))));
    }
    unsigned long le = ERR_peek_last_error();
    if (e == SSL_ERROR_SSL && le != 0 && ERR_GET_REASON(le) != SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      char buf[256];
      ERR_error_string_n(le, buf, sizeof(buf));
      ERR_clear_error();
      co_return NewError(std::string("tls: handshake failure: ") + buf);
    }
    co_return TLSError(e);
  }
}

bool Stream::TLSPending() { return ssl_ && SSL_has_pending(ssl_) == 1; }

Error Stream::Unusable() const {
  if (!open_) return ErrClosed;
  if (deadline_ && (timedOut_ || TurnTime() >= *deadline_)) return ErrIOTimeout;
  return {};
}

Task<Result<std::size_t>> Stream::ReadSome(char* p, std::size_t n) {
  if (Error e = Unusable()) co_return Fail(e);
  if (!ssl_) {
    boost::system::error_code ec;
    std::size_t got = co_await AsyncReadSome(sock_, asio::buffer(p, n), asio::redirect_error(asio::use_awaitable, ec));
    if (got > 0) co_return got;
    if (ec) co_return Fail(FromAsio(ec, timedOut_));
    co_return Fail(ErrEOF);
  }
  if (n == 0) co_return std::size_t{0};
  for (;;) {
    ClearErrors();
    sysErr_ = 0;
    std::size_t got = 0;
    int r = SSL_read_ex(ssl_, p, n, &got);
    if (r == 1) co_return got;
    int e = SSL_get_error(ssl_, r);
    if (!IsWant(e)) co_return Fail(TLSError(e));
    if (Error w = co_await WaitFor(e == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write)) {
      co_return Fail(w);
    }
  }
}

bool Stream::TLSReadNow(char* p, std::size_t n, std::size_t& got, Error& err) {
  ClearErrors();
  sysErr_ = 0;
  got = 0;
  const int r = SSL_read_ex(ssl_, p, n, &got);
  if (r == 1) return true;
  const int e = SSL_get_error(ssl_, r);
  if (IsWant(e)) return false;
  err = TLSError(e);
  return true;
}

Task<Error> Stream::WaitReadable() {
  if (Error e = Unusable()) co_return e;
  if (TLSPending()) co_return Error{};
  // The wait in this frame, not in one of WaitFor's: an idle tunnel waits
  // here on each of its two connections.
  boost::system::error_code ec;
  co_await AsyncWaitReadable(sock_, asio::redirect_error(asio::use_awaitable, ec));
  co_return Waited(ec);
}

bool Stream::PeerGone() {
  if (!open_) return true;
  char b;
  if (!ssl_) {
    for (;;) {
      const ssize_t n = ::recv(sock_.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return false;
      if (n == 0) return true;
      if (errno == EINTR) continue;
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }
  // A close_notify, or the end of the socket where a record should be.
  if (SSL_pending(ssl_) > 0) return false;
  ClearErrors();
  sysErr_ = 0;
  std::size_t got = 0;
  const int r = SSL_peek_ex(ssl_, &b, 1, &got);
  if (r == 1) return false;
  const int e = SSL_get_error(ssl_, r);
  if (IsWant(e)) return false;
  (void)TLSError(e);  // takes its entries off the thread's error queue
  return true;
}

bool Stream::WriteNow(std::span<const asio::const_buffer> bufs, Error& err, std::size_t& sent) {
  sent = 0;
  if ((err = Unusable())) return true;
  if (ssl_) {
    // One buffer per record: small pieces are joined in the thread's
    // buffer, which only this call uses (WriteRest has its own).
    const std::size_t total = asio::buffer_size(bufs);
    if (total == 0) return true;
    std::string_view data;
    if (bufs.size() == 1) {
      data = std::string_view(static_cast<const char*>(bufs[0].data()), total);
    } else if (total <= kJoinLimit) {
      tJoin.clear();
      for (const auto& b : bufs) tJoin.append(static_cast<const char*>(b.data()), b.size());
      data = tJoin;
    } else {
      return false;
    }
    while (sent < data.size()) {
      ClearErrors();
      sysErr_ = 0;
      std::size_t wrote = 0;
      const int r = SSL_write_ex(ssl_, data.data() + sent, data.size() - sent, &wrote);
      if (r == 1) {
        sent += wrote;
        continue;
      }
      const int e = SSL_get_error(ssl_, r);
      if (IsWant(e)) return false;
      Error te = TLSError(e);
      err = Is(te, ErrEOF) ? SysErr("", "", EPIPE) : te;
      return true;
    }
    return true;
  }
  // Out at once when the socket takes it (nearly always), without an
  // operation of the reactor, whose completion would come only on a later
  // turn of the event loop. A backend's answer is then waited for without a
  // read that fails first (readiness.hpp).
  const std::size_t total = asio::buffer_size(bufs);
  if (total == 0) return true;
  boost::system::error_code ec;
  // One buffer goes by send, several by sendmsg (which copies in the
  // message and its vector first).
  sent = bufs.size() == 1 ? sock_.write_some(bufs[0], ec) : sock_.write_some(bufs, ec);
  if (ec && ec != asio::error::would_block) {
    err = FromAsio(ec, timedOut_);
    return true;
  }
  return sent == total;
}

Task<Error> Stream::WriteAll(std::span<const asio::const_buffer> bufs) {
  Error e;
  std::size_t sent = 0;
  if (WriteNow(bufs, e, sent)) co_return e;
  co_return co_await WriteRest(bufs, sent);
}

Task<Error> Stream::WriteRest(std::span<const asio::const_buffer> bufs, std::size_t sent, nanoseconds idle) {
  if (Error e = Unusable()) co_return e;
  // With an idle bound: the deadline is `idle` from the last bytes that
  // went, never past the one set, which holds again after.
  const bool bounded = idle.count() > 0;
  const std::optional<Clock::time_point> limit = deadline_;
  auto moved = [this, &limit, idle] {
    const auto by = TurnTime() + idle;
    SetDeadline(limit && *limit < by ? *limit : by);
  };
  if (bounded) moved();
  if (!ssl_) {
    // What the socket did not take waits for room.
    std::vector<asio::const_buffer> rest;
    for (const auto& b : bufs) {
      if (sent >= b.size()) {
        sent -= b.size();
        continue;
      }
      rest.push_back(b + sent);
      sent = 0;
    }
    boost::system::error_code ec;
    if (!bounded) {
      co_await asio::async_write(sock_, rest, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      // Asks before each write how much may go (all, in Asio's own
      // pieces), after the bytes of the one before.
      std::size_t went = 0;
      co_await asio::async_write(
          sock_, rest,
          [&went, &moved](const boost::system::error_code& e, std::size_t n) -> std::size_t {
            if (e) return 0;
            if (n != went) {
              went = n;
              moved();
            }
            return asio::detail::default_max_transfer_size;
          },
          asio::redirect_error(asio::use_awaitable, ec));
    }
    Error e = ec ? FromAsio(ec, timedOut_) : Error{};
    if (bounded) SetDeadline(limit);
    co_return e;
  }
  // TLS writes one buffer per record: small pieces are joined, in this
  // coroutine's own string (it may wait, and another stream of the thread
  // join its pieces meanwhile). A retry after WriteNow's starts with the
  // same bytes, as OpenSSL wants.
  std::size_t total = 0;
  for (const auto& b : bufs) total += b.size();
  std::string joined;
  std::array<asio::const_buffer, 1> one;
  if (bufs.size() > 1 && total <= kJoinLimit) {
    joined.reserve(total);
    for (const auto& b : bufs) joined.append(static_cast<const char*>(b.data()), b.size());
    one[0] = asio::buffer(joined) + sent;
    bufs = std::span<const asio::const_buffer>(one);
  } else if (sent > 0) {
    // WriteNow sends a single buffer only.
    one[0] = bufs[0] + sent;
    bufs = std::span<const asio::const_buffer>(one);
  }
  Error failed;
  for (const auto& b : bufs) {
    const char* p = static_cast<const char*>(b.data());
    std::size_t left = b.size();
    while (left > 0 && !failed) {
      if (!open_) {
        failed = ErrClosed;
        break;
      }
      ClearErrors();
      sysErr_ = 0;
      std::size_t wrote = 0;
      int r = SSL_write_ex(ssl_, p, left, &wrote);
      if (r == 1) {
        p += wrote;
        left -= wrote;
        if (bounded) moved();
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (!IsWant(e)) {
        Error te = TLSError(e);
        failed = Is(te, ErrEOF) ? SysErr("", "", EPIPE) : te;
        break;
      }
      failed = co_await WaitFor(e == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write);
    }
    if (failed) break;
  }
  if (bounded) SetDeadline(limit);
  co_return failed;
}

// Not a coroutine of its own: the buffer waits in the stream while
// WriteAll runs.
Task<Error> Stream::Write(std::string_view data) {
  writing_ = asio::const_buffer(data.data(), data.size());
  return WriteAll(std::span<const asio::const_buffer>(&writing_, 1));
}

Task<Error> Stream::CloseWrite() {
  if (!open_) co_return ErrClosed;
  if (!ssl_) {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return FromAsio(ec, timedOut_);
    co_return Error{};
  }
  if (!deadline_) SetDeadline(Now() + kTLSHandshakeTimeout);
  // Our close_notify; the peer's is not waited for.
  for (;;) {
    if (!open_) co_return ErrClosed;
    ClearErrors();
    sysErr_ = 0;
    int r = SSL_shutdown(ssl_);
    if (r >= 0) co_return Error{};
    int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_WRITE) {
      Error te = TLSError(e);
      co_return Is(te, ErrEOF) ? Error{} : te;
    }
    if (Error w = co_await WaitFor(tcp::socket::wait_write)) co_return w;
  }
}

void Stream::Close() {
  if (!open_) return;
  open_ = false;
  boost::system::error_code ec;
  sock_.close(ec);
  if (armedAt_) timer_.cancel();
  armedAt_.reset();
}

void Stream::SetDeadline(std::optional<Clock::time_point> t) {
  deadline_ = t;
  timedOut_ = false;
  if (!t) return;
  if (!armedAt_ || *t < *armedAt_) ArmWatchdog(*t);
}

void Stream::ArmWatchdog(Clock::time_point t) {
  armedAt_ = t;
  // The timer waits on real time; on a clock of its own the stream waits
  // out what is left by that clock, and looks again when it has passed.
  if (time_ != nullptr) timer_.expires_after(t - time_->Mono());
  else timer_.expires_at(t);
  auto fire = [w = watch_](const boost::system::error_code& ec) {
    std::lock_guard lk(w->mu);
    if (w->s) w->s->OnWatchdog(w, ec);
  };
  StartLongWait(ex_, std::move(fire), [this](auto&& h) { timer_.async_wait(std::forward<decltype(h)>(h)); });
}

void Stream::OnWatchdog(const std::shared_ptr<Watch>& w, const boost::system::error_code& ec) {
  if (w != watch_) return;
  if (ec == asio::error::operation_aborted) {
    // Re-armed earlier, or cancelled: the newer wait (if any) is in charge.
    return;
  }
  armedAt_.reset();
  if (!deadline_ || !open_) return;
  if (Now() >= *deadline_) {
    timedOut_ = true;
    boost::system::error_code ignored;
    sock_.cancel(ignored);
    return;
  }
  ArmWatchdog(*deadline_);
}

}  // namespace tarnisol::platform::http::detail
