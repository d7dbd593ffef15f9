// The front server: listeners, TLS serving, accepting and graceful
// shutdown. One connection's steps are in connection.cpp, the handler's
// request body and response writer in response_writer.cpp.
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

#include "platform/text/fmt.hpp"
#include "platform/http/pacer.hpp"
#include "platform/http/server_conn.hpp"
#include "platform/net/tls_context.hpp"

namespace tarnisol::platform::http {

using namespace detail;

// ---- Listeners ----

namespace detail {

class ListenerImpl final : public Listener {
 public:
  ListenerImpl(tcp::acceptor acc, Strand strand, std::string addr, int port)
      : acc_(std::move(acc)), strand_(std::move(strand)), addr_(std::move(addr)), port_(port) {}
  std::string Addr() const override { return addr_; }
  int Port() const override { return port_; }
  Error Close() override {
    if (closed_.exchange(true)) return net::NewOpError("close", "tcp", addr_, ErrClosed);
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

}  // namespace detail

Result<std::shared_ptr<Listener>> Listen(std::string_view addr) {
  const std::string a(addr);
  auto fail = [&a](Error cause) { return Fail(net::NewOpError("listen", "tcp", a, std::move(cause))); };
  auto hp = net::SplitHostPort(addr);
  if (!hp) return Fail(net::NewOpError("listen", "tcp", "", hp.error()));
  const auto& [host, port] = *hp;
  auto& ctx = IoContext();
  boost::system::error_code ec;
  tcp::endpoint ep;
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != 0 || p < 0 || p > 65535) return fail(NewError("invalid port"));
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(p));
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(ip, static_cast<uint16_t>(p));
    } else {
      tcp::resolver res(ctx);
      auto r = res.resolve(host, port, ec);
      if (ec || r.empty()) return fail(NewError(Sprintf("lookup %s: no such host", host)));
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
  if (ec) return fail(SysErr("socket", "", ec.value()));
  SetCloseOnExec(acc.native_handle());
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  // Accepted connections take it over from the listener: none needs a
  // call of its own.
  acc.set_option(tcp::no_delay(true), ec);
  if (ep.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.bind(ep, ec);
  if (ec) return fail(SysErr("bind", "", ec.value()));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(SysErr("listen", "", ec.value()));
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

Result<std::shared_ptr<SSL_CTX>> NewServerTLS(const std::string& certFile, const std::string& keyFile) {
  auto cert = ReadFile(certFile);
  if (!cert) return Fail(cert.error());
  auto key = ReadFile(keyFile);
  if (!key) return Fail(key.error());
  TLSContextOptions o;
  o.role = TLSRole::kServer;
  o.profile = TLSProfile::kFrontServer;
  o.pair = TLSKeyPair{std::move(*cert), std::move(*key), certFile, keyFile, TLSReasons::kWithLibrary};
  return NewTLSContext(o);
}

}  // namespace

Error LoadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  auto ctx = NewServerTLS(certFile, keyFile);
  return ctx ? Error{} : ctx.error();
}

// ---- Server state ----

bool Server::Impl::Track(const std::shared_ptr<ConnState>& c) {
  std::lock_guard lk(mu);
  if (shuttingDown) return false;
  conns.emplace(c.get(), c);
  return true;
}

void Server::Impl::Untrack(ConnState* c) {
  {
    std::lock_guard lk(mu);
    conns.erase(c);
    if (conns.empty()) cv.notify_all();
  }
}

// ---- Accepting ----

namespace {
// Connections taken from the backlog at one wake-up of the accept loop.
constexpr std::size_t kAcceptBatch = 64;
}  // namespace

Task<void> Server::Impl::AcceptLoop(std::shared_ptr<ListenerImpl> l, std::shared_ptr<SSL_CTX> tls,
                                    std::shared_ptr<std::promise<Error>> done) {
  auto self = shared_from_this();
  std::chrono::milliseconds delay{0};
  {
    // The batch's accepts must not wait for a connection.
    boost::system::error_code ec;
    l->Acceptor().non_blocking(true, ec);
  }
  // The connections waiting in the backlog are taken at once, up to a
  // batch. One accept per turn of the context put each of a burst of new
  // clients behind every handler that was ready at that turn: under load,
  // the last of 200 new connections waited half a second for its first
  // request to be read. Not with TLS: each new TLS connection costs its
  // handshake's millisecond or so of CPU at once, and a batch of them held
  // the requests of the connections already served up behind some hundred
  // milliseconds of handshakes (p99 of 30 ms became 175 ms at 200 new
  // connections on one core); one per turn spreads them between those
  // requests. A full batch leaves the others of the backlog for the next
  // turn, taken then without a wait: no readiness report comes for
  // connections that are already there.
  //
  // Each is accepted non-blocking and close-on-exec at once, with its
  // peer's address: no calls after the accept to set the flags or ask for
  // the address.
  const std::size_t batch = tls ? 1 : kAcceptBatch;
  bool wait = true;
  ReportPacer acceptErrors(kAcceptErrorInterval);
  for (;;) {
    boost::system::error_code ec;
    if (wait) {
      co_await l->Acceptor().async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      auto here = co_await asio::this_coro::executor;
      co_await asio::post(here, asio::use_awaitable);
    }
    std::size_t taken = 0;
    for (; !ec && taken < batch && !shuttingDown; ++taken) {
      tcp::endpoint peer;
      auto len = static_cast<socklen_t>(peer.capacity());
      const int fd = ::accept4(l->Acceptor().native_handle(), peer.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, boost::system::system_category());
        break;
      }
      peer.resize(len);
      tcp::socket sock(NextStrand());
      sock.assign(peer.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        break;
      }
      StartConn(std::move(sock), tls, peer);
    }
    wait = taken < batch;
    if (!ec) {
      delay = std::chrono::milliseconds(0);
      continue;
    }
    if (shuttingDown) {
      done->set_value(ErrServerClosed);
      co_return;
    }
    if (l->Closed() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      done->set_value(net::NewOpError("accept", "tcp", l->Addr(), ErrClosed));
      co_return;
    }
    int v = ec.value();
    if (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED || v == EINTR) {
      delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
      const Error err = FromAsio(ec);
      Log(Sprintf("http: Accept error: %v; retrying in %dms", err, static_cast<int>(delay.count())));
      uint64_t untold = 0;
      if (o.acceptErrorLog && acceptErrors.Take(o.time ? o.time->Mono() : Clock::now(), untold)) {
        o.acceptErrorLog(net::NewOpError("accept", "tcp", l->Addr(), err), untold);
      }
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(delay);
      boost::system::error_code ignored;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      // The connection that failed may still wait in the backlog.
      wait = false;
      continue;
    }
    done->set_value(net::NewOpError("accept", "tcp", l->Addr(), FromAsio(ec)));
    co_return;
  }
}

Error Server::Impl::ServeOn(std::shared_ptr<Listener> lb, std::shared_ptr<SSL_CTX> tls) {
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
  auto ctx = NewServerTLS(certFile, keyFile);
  if (!ctx) return ctx.error();
  return impl_->ServeOn(std::move(l), *ctx);
}

Error Server::Impl::StopListening(bool (*close)(const ConnState&)) {
  std::vector<std::shared_ptr<ListenerImpl>> ls;
  std::vector<std::shared_ptr<ConnState>> cs;
  {
    std::lock_guard lk(mu);
    shuttingDown = true;
    ls = listeners;
    for (auto& [k, v] : conns) cs.push_back(v);
  }
  Error first;
  for (auto& l : ls) {
    Error e = l->Close();
    if (e && !first) first = e;
  }
  // Each connection goes to its strand: no reference stays on this thread,
  // so a connection is never destroyed beside its own handlers.
  for (auto& c : cs) {
    auto ex = c->ex;
    asio::post(ex, [c = std::move(c), close] {
      if (c->stream && close(*c)) c->stream->Close();
    });
  }
  return first;
}

Error Server::Shutdown(Clock::time_point deadline) {
  // Connections that carry no request (in their TLS handshake, idle, part
  // way through a head, dropping the rest of an answered request's body)
  // are closed now; those with a request in progress end after it.
  (void)impl_->StopListening([](const ConnState& c) { return c.phase != Phase::kActive; });
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_until(lk, deadline, [&] { return impl_->conns.empty(); })) {
    return ErrDeadlineExceeded;
  }
  return {};
}

Error Server::Close() {
  return impl_->StopListening([](const ConnState&) { return true; });
}

std::size_t Server::ActiveConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

}  // namespace tarnisol::platform::http
