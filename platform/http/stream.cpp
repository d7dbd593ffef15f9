// The I/O pool, the TCP/TLS byte stream with its deadline, error conversion.
#include <sched.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <netinet/tcp.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/fmt.hpp"
#include "platform/http/internal.hpp"

namespace tarnisol::platform::http {

const Error ErrServerClosed = NewError("http: Server closed");
const Error ErrHijacked = NewError("http: connection has been hijacked");
const Error ErrBodyNotAllowed = NewError("http: request method or response status code does not allow body");
const Error ErrContentLength = NewError("http: wrote more than the declared Content-Length");
const Error ErrNotSupported = NewError("feature not supported");
const Error ErrMissingBody = NewError("http: request body is incomplete");

std::string OpError::Message() const {
  std::string out = op_;
  if (!net_.empty()) {
    out += ' ';
    out += net_;
  }
  if (!addr_.empty()) {
    out += ' ';
    out += addr_;
  }
  out += ": ";
  out += err_.Message();
  return out;
}

bool OpError::Timeout() const { return IsTimeout(err_); }

namespace detail {

namespace {

class TimeoutError final : public ErrorValue {
 public:
  std::string Message() const override { return "i/o timeout"; }
  bool Timeout() const override { return true; }
  bool Is(const ErrorValue* target) const override { return target == ErrDeadlineExceeded.get(); }
};

thread_local bool tOnIo = false;

struct Pool {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;
  std::size_t n = 1;

  Pool() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      int c = CPU_COUNT(&set);
      if (c > 0) n = static_cast<std::size_t>(c);
    } else {
      unsigned h = std::thread::hardware_concurrency();
      if (h > 0) n = h;
    }
    for (std::size_t i = 0; i < n; ++i) {
      threads.emplace_back([this] {
        tOnIo = true;
        for (;;) {
          try {
            ctx.run();
            break;
          } catch (const std::exception& e) {
            std::fprintf(stderr, "http: I/O thread: unexpected exception: %s\n", e.what());
          }
        }
      });
      threads.back().detach();
    }
  }
};

Pool& ThePool() {
  // Never destroyed: I/O threads run until the process ends.
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

const Error ErrIOTimeout = Error(std::make_shared<TimeoutError>());

asio::io_context& IoContext() { return ThePool().ctx; }
Strand NewStrand() { return asio::make_strand(ThePool().ctx); }

Error FromAsio(const boost::system::error_code& ec, bool timedOut) {
  if (!ec) return {};
  if (timedOut && (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)) {
    return ErrIOTimeout;
  }
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return ErrEOF;
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return ErrClosed;
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return SysErr("", "", ec.value());
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    std::string msg = ec.message();
    return NewError("tls: " + msg);
  }
  return NewError(ec.message());
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

void SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void TuneSocket(tcp::socket& s, nanoseconds keepAlive) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  if (keepAlive.count() > 0) {
    s.set_option(asio::socket_base::keep_alive(true), ec);
    int secs = static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(keepAlive).count()));
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
  }
}

Stream::Stream(tcp::socket sock, asio::any_io_executor ex)
    : ex_(std::move(ex)), watch_(std::make_shared<Watch>()), sock_(std::move(sock)), timer_(IoContext()) {
  watch_->s = this;
  UpdateAddrs();
}

Stream::~Stream() {
  watch_->s = nullptr;
}

void Stream::UpdateAddrs() {
  boost::system::error_code ec;
  auto& s = Socket();
  if (!s.is_open()) return;
  auto r = s.remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(r);
  auto l = s.local_endpoint(ec);
  if (!ec) local_ = EndpointText(l);
}

void Stream::Bind(asio::any_io_executor ex) {
  watch_->s = nullptr;
  if (armedAt_) timer_.cancel();
  armedAt_.reset();
  deadline_.reset();
  timedOut_ = false;
  watch_ = std::make_shared<Watch>();
  watch_->s = this;
  ex_ = std::move(ex);
}

Task<Error> Stream::Connect(const tcp::endpoint& ep) {
  boost::system::error_code ec;
  if (sock_.is_open()) sock_.close(ec);
  ec = {};
  sock_.open(ep.protocol(), ec);
  if (ec) co_return SysErr("socket", "", ec.value());
  SetCloseOnExec(sock_.native_handle());
  co_await sock_.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return timedOut_ ? ErrIOTimeout : SysErr("connect", "", ec.value());
  open_ = true;
  UpdateAddrs();
  co_return Error{};
}

void Stream::StartTLS(ssl::context& ctx) {
  tls_.emplace(std::move(sock_), ctx);
}

Error Stream::ClientHandshake(const std::string& serverName, bool verify) {
  SSL* s = tls_->native_handle();
  boost::system::error_code ec;
  bool isIP = false;
  asio::ip::make_address(serverName, ec);
  isIP = !ec;
  if (!isIP && !serverName.empty()) SSL_set_tlsext_host_name(s, serverName.c_str());
  if (verify) {
    tls_->set_verify_mode(ssl::verify_peer);
    tls_->set_verify_callback(ssl::host_name_verification(serverName));
  } else {
    tls_->set_verify_mode(ssl::verify_none);
  }
  return {};
}

Task<Error> Stream::Handshake(bool server) {
  if (!tls_) co_return NewError("tls: not a TLS stream");
  if (deadline_ && Clock::now() >= *deadline_) co_return ErrIOTimeout;
  boost::system::error_code ec;
  co_await tls_->async_handshake(server ? ssl::stream_base::server : ssl::stream_base::client,
                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (timedOut_) co_return ErrIOTimeout;
    if (ec.category() == asio::error::get_ssl_category()) {
      char buf[256];
      unsigned long e = ERR_peek_last_error();
      long vr = SSL_get_verify_result(tls_->native_handle());
      if (vr != X509_V_OK) {
        co_return NewError(Sprintf("tls: failed to verify certificate: %s",
                                   std::string(X509_verify_cert_error_string(vr))));
      }
      if (e) {
        ERR_error_string_n(e, buf, sizeof(buf));
        co_return NewError(std::string("tls: handshake failure: ") + buf);
      }
    }
    co_return FromAsio(ec, timedOut_);
  }
  co_return Error{};
}

bool Stream::TLSPending() { return tls_ && SSL_pending(tls_->native_handle()) > 0; }

Task<Result<std::size_t>> Stream::ReadSome(char* p, std::size_t n) {
  if (!open_) co_return Fail(ErrClosed);
  if (deadline_ && (timedOut_ || Clock::now() >= *deadline_)) co_return Fail(ErrIOTimeout);
  boost::system::error_code ec;
  std::size_t got;
  if (tls_) {
    got = co_await tls_->async_read_some(asio::buffer(p, n), asio::redirect_error(asio::use_awaitable, ec));
  } else {
    got = co_await sock_.async_read_some(asio::buffer(p, n), asio::redirect_error(asio::use_awaitable, ec));
  }
  if (got > 0) co_return got;
  if (ec) co_return Fail(FromAsio(ec, timedOut_));
  co_return Fail(ErrEOF);
}

Task<Error> Stream::WriteAll(std::span<const asio::const_buffer> bufs) {
  if (!open_) co_return ErrClosed;
  if (deadline_ && (timedOut_ || Clock::now() >= *deadline_)) co_return ErrIOTimeout;
  boost::system::error_code ec;
  if (tls_) {
    // TLS writes one buffer per record: join small pieces first.
    std::size_t total = 0;
    for (const auto& b : bufs) total += b.size();
    if (bufs.size() > 1 && total <= (64 << 10)) {
      std::string joined;
      joined.reserve(total);
      for (const auto& b : bufs) joined.append(static_cast<const char*>(b.data()), b.size());
      co_await asio::async_write(*tls_, asio::buffer(joined), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      for (const auto& b : bufs) {
        if (b.size() == 0) continue;
        co_await asio::async_write(*tls_, b, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
    }
  } else {
    co_await asio::async_write(sock_, bufs, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return FromAsio(ec, timedOut_);
  co_return Error{};
}

Task<Error> Stream::Write(std::string_view data) {
  asio::const_buffer b(data.data(), data.size());
  co_return co_await WriteAll(std::span<const asio::const_buffer>(&b, 1));
}

Task<Error> Stream::CloseWrite() {
  if (!open_) co_return ErrClosed;
  boost::system::error_code ec;
  if (tls_) {
    if (!deadline_) SetDeadline(Clock::now() + kTLSHandshakeTimeout);
    co_await tls_->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) ec = {};
  } else {
    sock_.shutdown(tcp::socket::shutdown_send, ec);
  }
  if (ec) co_return FromAsio(ec, timedOut_);
  co_return Error{};
}

void Stream::Close() {
  if (!open_) return;
  open_ = false;
  boost::system::error_code ec;
  Socket().close(ec);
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
  timer_.expires_at(t);
  timer_.async_wait(asio::bind_executor(ex_, [w = watch_](const boost::system::error_code& ec) {
    if (w->s) w->s->OnWatchdog(w, ec);
  }));
}

void Stream::OnWatchdog(const std::shared_ptr<Watch>& w, const boost::system::error_code& ec) {
  if (w != watch_) return;
  if (ec == asio::error::operation_aborted) {
    // Re-armed earlier, or cancelled: the newer wait (if any) is in charge.
    return;
  }
  armedAt_.reset();
  if (!deadline_ || !open_) return;
  auto now = Clock::now();
  if (now >= *deadline_) {
    timedOut_ = true;
    boost::system::error_code ignored;
    Socket().cancel(ignored);
    return;
  }
  ArmWatchdog(*deadline_);
}

}  // namespace detail

std::size_t IoThreads() { return detail::ThePool().n; }
bool OnIoThread() { return detail::tOnIo; }

void Spawn(std::function<Task<void>()> fn) {
  namespace asio = boost::asio;
  asio::co_spawn(
      detail::NewStrand(),
      [fn = std::move(fn)]() -> Task<void> { co_await fn(); },
      [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          std::fprintf(stderr, "http: task failed: %s\n", ex.what());
        } catch (...) {
          std::fprintf(stderr, "http: task failed\n");
        }
      });
}

}  // namespace tarnisol::platform::http

namespace tarnisol::platform::http::detail {

std::pair<char*, std::size_t> ReadBuffer::Prepare(std::size_t want, std::size_t max) {
  if (cap_ - e_ >= want) return {d_.get() + e_, cap_ - e_};
  std::size_t used = e_ - b_;
  if (b_ > 0 && cap_ - used >= want) {
    std::memmove(d_.get(), d_.get() + b_, used);
    b_ = 0;
    e_ = used;
    return {d_.get() + e_, cap_ - e_};
  }
  std::size_t ncap = std::max<std::size_t>(cap_ * 2, used + want);
  if (ncap < 4096) ncap = 4096;
  if (ncap > max) ncap = std::max(max, used + 1);
  std::unique_ptr<char[]> nd(new char[ncap]);
  if (used) std::memcpy(nd.get(), d_.get() + b_, used);
  d_ = std::move(nd);
  cap_ = ncap;
  b_ = 0;
  e_ = used;
  return {d_.get() + e_, cap_ - e_};
}

Task<Error> Fill(Stream& s, ReadBuffer& buf, std::size_t max, std::size_t want) {
  auto [p, n] = buf.Prepare(want, max);
  auto r = co_await s.ReadSome(p, n);
  if (!r) co_return r.error();
  buf.Commit(*r);
  co_return Error{};
}

}  // namespace tarnisol::platform::http::detail
