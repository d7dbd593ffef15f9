/*
 * Gives blocking dials, accepts, reads and writes over non-blocking sockets, with deadlines and a
 * Close that may come from another thread, and runs TLS on top through OpenSSL. A TCPConn call
 * tries recv or send first and goes to Wait when the socket is not ready. Wait polls the socket
 * together with an eventfd, which Close and the deadline setters poke so that a sleeping call
 * looks at the state under mu_ again. users_ keeps the descriptors open while Read or Write is
 * inside. TLSConn moves its bytes through a BIO on the same socket and leaves waiting and closing
 * to the TCPConn.
 */
#include "platform/conn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/net.hpp"

namespace tarnisol::platform::net {

namespace {

class TimeoutError final : public ErrorValue {
 public:
  std::string Message() const override { return "i/o timeout"; }
  bool Timeout() const override { return true; }
};

// Returns an empty string for a family other than IPv4 and IPv6, and OpError then leaves the
// address out.
std::string SockaddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  } else {
    return {};
  }
  return JoinHostPort(host, std::to_string(port));
}

std::string LocalText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

std::string PeerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

// The time left as poll wants it: -1 waits without limit, 0 does not wait. It is rounded up,
// because 0.4 ms cut to 0 would make the caller spin until the deadline. A wait too long for an
// int is cut to INT_MAX, and the caller's loop polls again.
int PollTimeout(Deadline dl) {
  if (dl == kNoDeadline) return -1;
  auto left = dl - MonoClock::now();
  if (left <= Deadline::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// One read sets the counter back to 0 however many pokes it has gathered. The descriptor is
// non-blocking, so an empty one returns at once.
void Drain(int efd) {
  uint64_t x;
  [[maybe_unused]] ssize_t n = ::read(efd, &x, sizeof x);
}

// The counter stays set until it is drained, so a poke that comes just before poll is not lost.
void Poke(int efd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
}

// An eventfd shared with callbacks that may outlive the caller's use of it.
struct WakeFd {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
  }
};

// A context that ran out of time gives the same error as a passed deadline; any other cause counts
// as a cancellation.
Error ContextCause(const Error& err) { return Is(err, ErrDeadlineExceeded) ? ErrIOTimeout : ErrOperationCanceled; }

}  // namespace

const Error ErrIOTimeout = Error(std::make_shared<TimeoutError>());
const Error ErrOperationCanceled = NewError("operation was canceled");

// Empty parts are left out. With both addresses the text is "read tcp A->B: i/o timeout"; without
// a source it is "dial tcp B: i/o timeout".
std::string OpError::Message() const {
  std::string s = op_;
  if (!net_.empty()) s += " " + net_;
  if (!source_.empty()) s += " " + source_;
  if (!addr_.empty()) {
    s += source_.empty() ? " " : "->";
    s += addr_;
  }
  s += ": " + err_.Message();
  return s;
}

// ---- TCPConn ----

TCPConn::TCPConn(int fd) : fd_(fd), local_(LocalText(fd)), remote_(PeerText(fd)) {
  // One eventfd for reads and one for writes, so a new read deadline does not disturb a waiting
  // writer. Where eventfd fails the slot holds -1, and Wait polls the socket alone.
  wake_[0] = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  wake_[1] = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Read and Write need EAGAIN to get to Wait. A blocking descriptor would sleep inside recv or
  // send, where a deadline cannot reach it.
  int fl = fcntl(fd_, F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
}

// Covers a connection that was not closed. released_ prevents a second close of the same numbers,
// which the system may have given to another file by then.
TCPConn::~TCPConn() {
  if (!released_) {
    ::close(fd_);
    for (int w : wake_) {
      if (w >= 0) ::close(w);
    }
  }
}

Error TCPConn::OpErr(const char* op, Error cause) const {
  return Error(std::make_shared<OpError>(op, "tcp", local_, remote_, std::move(cause)));
}

// An Enter that returns true needs exactly one Leave. While users_ is above 0, Close does not give
// fd_ back, so a running recv or send cannot hit a number that has been reused.
bool TCPConn::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  users_++;
  return true;
}

void TCPConn::Leave() {
  std::lock_guard lock(mu_);
  // The last call to leave after Close does the release that Close had to put off.
  if (--users_ == 0 && closed_ && !released_) {
    released_ = true;
    ::close(fd_);
    for (int w : wake_) {
      if (w >= 0) ::close(w);
    }
  }
}

// Requires mu_.
void TCPConn::Signal(int which) {
  if (!released_ && wake_[which] >= 0) Poke(wake_[which]);
}

// Success means that the socket is ready or has an error or hang-up to report, which the caller's
// next recv or send brings out. The deadline is read afresh in each round, so a change counts for
// a wait already under way.
Error TCPConn::Wait(bool read) {
  const char* op = read ? "read" : "write";
  for (;;) {
    Deadline dl;
    {
      std::lock_guard lock(mu_);
      if (closed_) return OpErr(op, ErrClosed);
      dl = read ? rd_ : wd_;
    }
    if (dl != kNoDeadline && MonoClock::now() >= dl) return OpErr(op, ErrIOTimeout);
    pollfd p[2] = {{fd_, static_cast<short>(read ? POLLIN : POLLOUT), 0}, {wake_[read ? 0 : 1], POLLIN, 0}};
    int r = ::poll(p, wake_[read ? 0 : 1] >= 0 ? 2 : 1, PollTimeout(dl));
    if (r < 0) {
      if (errno == EINTR) continue;
      return OpErr(op, SysErr("poll", "", errno));
    }
    // Left undrained, the poke would make later polls return at once. After a poke alone, the loop
    // starts again and picks up the new state.
    if (p[1].revents & POLLIN) Drain(wake_[read ? 0 : 1]);
    if (p[0].revents) {
      std::lock_guard lock(mu_);
      // The shutdown in Close makes the socket ready too, and without this check that would pass
      // for data or an end of stream.
      if (closed_) return OpErr(op, ErrClosed);
      return {};
    }
  }
}

Result<std::size_t> TCPConn::Read(std::span<uint8_t> buf) {
  if (!Enter()) return Fail(OpErr("read", ErrClosed));
  struct G {
    TCPConn* c;
    ~G() { c->Leave(); }
  } g{this};
  // An empty buffer must not reach recv, whose result of 0 would be taken for the end of the
  // stream.
  if (buf.empty()) return 0;
  for (;;) {
    {
      // Looked at ahead of each recv, so a passed deadline fails the read even when bytes are
      // waiting.
      std::lock_guard lock(mu_);
      if (closed_) return Fail(OpErr("read", ErrClosed));
      if (rd_ != kNoDeadline && MonoClock::now() >= rd_) return Fail(OpErr("read", ErrIOTimeout));
    }
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    // The peer has finished sending. ErrEOF is returned bare, without the OpError that socket
    // failures are wrapped in.
    if (n == 0) return Fail(ErrEOF);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error err = Wait(true)) return Fail(err);
      continue;
    }
    return Fail(OpErr("read", SysErr("read", "", errno)));
  }
}

Error TCPConn::Write(std::span<const uint8_t> buf) {
  if (!Enter()) return OpErr("write", ErrClosed);
  struct G {
    TCPConn* c;
    ~G() { c->Leave(); }
  } g{this};
  std::size_t done = 0;
  // Goes round until all of buf is sent. An error can come after a part has already gone out, and
  // the result does not say how much.
  while (done < buf.size()) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return OpErr("write", ErrClosed);
      if (wd_ != kNoDeadline && MonoClock::now() >= wd_) return OpErr("write", ErrIOTimeout);
    }
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; the SIGPIPE it holds back
    // would end the process by default.
    ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error err = Wait(false)) return err;
      continue;
    }
    return OpErr("write", SysErr("write", "", errno));
  }
  return {};
}

// closed_ is set first, so calls that wake up find it. shutdown ends the connection at once even
// while others are inside, but the descriptors are closed here only when nobody is; otherwise the
// last Leave does it.
Error TCPConn::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return OpErr("close", ErrClosed);
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  Signal(0);
  Signal(1);
  if (users_ == 0) {
    released_ = true;
    ::close(fd_);
    for (int w : wake_) {
      if (w >= 0) ::close(w);
    }
  }
  return {};
}

Error TCPConn::SetDeadline(Deadline d) {
  std::lock_guard lock(mu_);
  if (closed_) return OpErr("set", ErrClosed);
  rd_ = wd_ = d;
  // With nobody waiting, the pokes stay in the eventfds and cost the next Wait one extra round.
  Signal(0);
  Signal(1);
  return {};
}

Error TCPConn::SetReadDeadline(Deadline d) {
  std::lock_guard lock(mu_);
  if (closed_) return OpErr("set", ErrClosed);
  rd_ = d;
  Signal(0);
  return {};
}

Error TCPConn::SetWriteDeadline(Deadline d) {
  std::lock_guard lock(mu_);
  if (closed_) return OpErr("set", ErrClosed);
  wd_ = d;
  Signal(1);
  return {};
}

// ---- dialing and listening ----

namespace {

// With an empty addr, as after a failed lookup, the text becomes "dial tcp: lookup h: no such
// host".
Error DialErr(std::string addr, Error cause) {
  return Error(std::make_shared<OpError>("dial", "tcp", "", std::move(addr), std::move(cause)));
}

// Frees the address list on the many ways out of the dial and listen loops.
struct AddrInfo {
  addrinfo* p = nullptr;
  ~AddrInfo() {
    if (p) freeaddrinfo(p);
  }
};

Error Resolve(const std::string& host, const std::string& port, bool passive, AddrInfo& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would return the same address once for each type it knows.
  hints.ai_socktype = SOCK_STREAM;
  // For an empty host AI_PASSIVE gives the wildcard address, fit for bind; without it the answer
  // is the loopback address, fit for connect.
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &out.p);
  if (rc == 0) return {};
  // errno has a meaning only for EAI_SYSTEM; the other codes carry their own text.
  std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host"
                    : rc == EAI_SERVICE                  ? "unknown port"
                    : rc == EAI_SYSTEM                   ? ErrnoText(errno)
                                                         : gai_strerror(rc);
  return NewError("lookup " + (host.empty() ? port : host) + ": " + why);
}

}  // namespace

Result<std::shared_ptr<TCPConn>> DialTCP(const Context& ctx, std::string_view address, Duration timeout) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(DialErr("", hp.error()));
  Deadline deadline = kNoDeadline;
  if (auto d = ctx.Deadline()) deadline = *d;
  // The earlier of the context's deadline and now plus timeout holds. A timeout of zero or less
  // adds no limit.
  if (timeout > Duration()) deadline = std::min(deadline, After(timeout));
  if (Error err = ctx.Err()) return Fail(DialErr(std::string(address), ContextCause(err)));

  AddrInfo ai;
  if (Error err = Resolve(hp->first, hp->second, false, ai)) return Fail(DialErr("", err));

  // A cancelled context wakes the wait for the connect.
  auto wake = std::make_shared<WakeFd>();
  auto stop = ctx.AfterFunc([wake] { Poke(wake->fd); });
  // Calls stop on each way out, several of which lie inside the loop below.
  struct Stop {
    std::function<bool()> f;
    ~Stop() { f(); }
  } stopper{stop};

  // Addresses are tried in the order getaddrinfo gave them, and if none connects, the first
  // failure is the one reported. Cancellation or a passed deadline ends the dial at once with its
  // own error.
  Error first;
  for (addrinfo* a = ai.p; a; a = a->ai_next) {
    std::string target = SockaddrText(a->ai_addr);
    if (Error err = ctx.Err()) return Fail(DialErr(target, ContextCause(err)));
    if (deadline != kNoDeadline && MonoClock::now() >= deadline) return Fail(DialErr(target, ErrIOTimeout));
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (!first) first = DialErr(target, SysErr("socket", "", errno));
      continue;
    }
    Error err;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      // EINPROGRESS is the normal answer of a non-blocking connect; the outcome shows later, when
      // the socket becomes writable.
      if (errno != EINPROGRESS) {
        err = SysErr("connect", "", errno);
      } else {
        for (;;) {
          pollfd p[2] = {{fd, POLLOUT, 0}, {wake->fd, POLLIN, 0}};
          int r = ::poll(p, 2, PollTimeout(deadline));
          if (r < 0 && errno == EINTR) continue;
          if (r < 0) {
            err = SysErr("poll", "", errno);
            break;
          }
          // Checked ahead of the socket, so a cancelled dial fails even if the connection has just
          // come up.
          if (Error c = ctx.Err()) {
            ::close(fd);
            return Fail(DialErr(target, ContextCause(c)));
          }
          if (p[0].revents) {
            // Readiness only says that the attempt is over. SO_ERROR holds its result: 0 for
            // success, or a code such as ECONNREFUSED.
            int soerr = 0;
            socklen_t len = sizeof soerr;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
            if (soerr != 0) err = SysErr("connect", "", soerr);
            break;
          }
          if (p[1].revents) Drain(wake->fd);
          if (deadline != kNoDeadline && MonoClock::now() >= deadline) {
            ::close(fd);
            return Fail(DialErr(target, ErrIOTimeout));
          }
        }
      }
    }
    if (err) {
      ::close(fd);
      if (!first) first = DialErr(target, err);
      continue;
    }
    int one = 1;
    // Turns off Nagle's algorithm, which would hold small writes back until earlier data is
    // acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // From here the TCPConn owns fd and closes it.
    return std::make_shared<TCPConn>(fd);
  }
  if (!first) first = DialErr(std::string(address), NewError("no suitable address found"));
  return Fail(first);
}

TCPListener::TCPListener(int fd) : fd_(fd), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), addr_(LocalText(fd)) {}

TCPListener::~TCPListener() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

Result<std::shared_ptr<TCPConn>> TCPListener::Accept() {
  auto closedErr = [&] { return Error(std::make_shared<OpError>("accept", "tcp", "", addr_, ErrClosed)); };
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(closedErr());
    users_++;
  }
  struct G {
    TCPListener* l;
    ~G() {
      std::lock_guard lock(l->mu_);
      l->users_--;
    }
  } g{this};
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(closedErr());
    }
    // The flags are set together with the creation of the socket, so no fork and exec in between
    // can inherit it. On Linux the new socket does not take O_NONBLOCK from the listening one.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_shared<TCPConn>(fd);
    }
    // With ECONNABORTED a client gave up while still in the queue. The listener itself is fine, so
    // the next connection is tried.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      {
        // The shutdown in Close makes accept4 fail on the listening socket, so closed_ is read
        // again to report ErrClosed and not that failure.
        std::lock_guard lock(mu_);
        if (closed_) return Fail(closedErr());
      }
      return Fail(Error(std::make_shared<OpError>("accept", "tcp", "", addr_, SysErr("accept", "", errno))));
    }
    // Sleeps without limit until a connection arrives or Close pokes wake_. The poke is not
    // drained, so wake_ stays readable for other calls that wait in Accept.
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno != EINTR) {
      return Fail(Error(std::make_shared<OpError>("accept", "tcp", "", addr_, SysErr("poll", "", errno))));
    }
  }
}

Error TCPListener::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Error(std::make_shared<OpError>("close", "tcp", "", addr_, ErrClosed));
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  Poke(wake_);
  // The descriptors go with the listener; a waiting Accept has been woken.
  return {};
}

Result<std::unique_ptr<TCPListener>> ListenTCP(std::string_view address) {
  auto listenErr = [&](Error cause) {
    return Error(std::make_shared<OpError>("listen", "tcp", "", std::string(address), std::move(cause)));
  };
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(listenErr(hp.error()));
  AddrInfo ai;
  if (Error err = Resolve(hp->first, hp->second, true, ai)) return Fail(listenErr(err));
  Error first;
  // The first address that can be bound and listened on is taken, so a name with several addresses
  // still gets one listening socket.
  for (addrinfo* a = ai.p; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (!first) first = listenErr(SysErr("socket", "", errno));
      continue;
    }
    int one = 1;
    // Has to come before bind. It lets a restarted server take its port again while old
    // connections sit in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (!first) first = listenErr(SysErr("bind", "", errno));
      ::close(fd);
      continue;
    }
    if (::listen(fd, 128) != 0) {
      if (!first) first = listenErr(SysErr("listen", "", errno));
      ::close(fd);
      continue;
    }
    return std::make_unique<TCPListener>(fd);
  }
  return Fail(first ? first : listenErr(NewError("no suitable address found")));
}

// ---- TLS ----

namespace {

// A socket BIO that never raises SIGPIPE and reports "would block" as a
// retry, so that waits happen in our code against the deadlines.
int BioWrite(BIO* b, const char* data, int len) {
  // A retry flag left from an earlier call would make OpenSSL take a real failure for "try again".
  BIO_clear_retry_flags(b);
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  ssize_t n = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  // The flag makes the -1 come out of the SSL call as SSL_ERROR_WANT_WRITE; without it the same
  // result is a hard SSL_ERROR_SYSCALL.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int BioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  ssize_t n = ::recv(fd, data, static_cast<std::size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO during the handshake and gives up on a 0. Nothing is buffered here, so a
// flush has always succeeded; other commands get 0.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

// Leaves the descriptor open, because it belongs to the TCPConn.
int BioDestroy(BIO*) { return 1; }

BIO_METHOD* SocketMethod() {
  // Built on first use and shared by the connections. C++ runs the initialiser of a local static
  // once, even when several threads arrive together.
  static BIO_METHOD* m = [] {
    BIO_METHOD* x = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarnisol socket");
    BIO_meth_set_write(x, BioWrite);
    BIO_meth_set_read(x, BioRead);
    BIO_meth_set_ctrl(x, BioCtrl);
    BIO_meth_set_create(x, BioCreate);
    BIO_meth_set_destroy(x, BioDestroy);
    return x;
  }();
  return m;
}

// The OpenSSL failure queue as text ("tls: <reason>").
std::string SslText(const char* fallback) {
  // Takes the oldest entry and drops the rest. The queue belongs to the thread, so this has to run
  // on the thread of the failed call, before its next SSL call.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string("tls: ") + fallback;
  const char* r = ERR_reason_error_string(e);
  return std::string("tls: ") + (r ? r : fallback);
}

bool IsIPLiteral(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

// mu is held for a single SSL call and not across a wait, so a reader waiting for data does not
// stop a writer. hs_mu is held for the whole handshake, waits included. Where both are needed,
// hs_mu comes first.
struct TLSConn::Impl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::mutex mu;     // every SSL call
  std::mutex hs_mu;  // the handshake, once
  bool handshake_done = false;
  Error handshake_err;
  bool closed = false;
  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

TLSConn::TLSConn(std::shared_ptr<TCPConn> raw, std::unique_ptr<Impl> impl)
    : raw_(std::move(raw)), impl_(std::move(impl)) {}

TLSConn::~TLSConn() = default;

// Only sets things up and sends nothing; the handshake runs with the first Handshake, Read or
// Write. On an early return, impl frees whatever has been made so far.
Result<std::shared_ptr<TLSConn>> TLSClient(std::shared_ptr<TCPConn> raw, const TLSConfig& cfg) {
  if (!raw) return Fail(NewError("tls: no connection"));
  if (cfg.ServerName.empty() && !cfg.InsecureSkipVerify) {
    return Fail(NewError("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"));
  }
  auto impl = std::make_unique<TLSConn::Impl>();
  ERR_clear_error();
  impl->ctx = SSL_CTX_new(TLS_client_method());
  if (!impl->ctx) return Fail(NewError(SslText("cannot make a context")));
  SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(impl->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (!cfg.InsecureSkipVerify) {
    // A CAFile takes the place of the system's certificates and is not added to them.
    int ok = cfg.CAFile.empty() ? SSL_CTX_set_default_verify_paths(impl->ctx)
                                : SSL_CTX_load_verify_locations(impl->ctx, cfg.CAFile.c_str(), nullptr);
    if (ok != 1) return Fail(NewError(SslText("cannot load the trusted certificates") + " (" + cfg.CAFile + ")"));
    SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_NONE, nullptr);
  }
  if (!cfg.CertFile.empty() && !cfg.KeyFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(impl->ctx, cfg.CertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl->ctx, cfg.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(impl->ctx) != 1) {
      return Fail(NewError(SslText("cannot load the client certificate")));
    }
  }
  // SSL_new copies settings from the context, so the verify mode and the client certificate have
  // to be in place before it.
  impl->ssl = SSL_new(impl->ctx);
  if (!impl->ssl) return Fail(NewError(SslText("cannot make a session")));
  bool ip = IsIPLiteral(cfg.ServerName);
  // The server name extension carries host names only, so an IP literal is not sent.
  if (!cfg.ServerName.empty() && !ip) SSL_set_tlsext_host_name(impl->ssl, cfg.ServerName.c_str());
  if (!cfg.InsecureSkipVerify) {
    // The chain check alone would accept a valid certificate issued for some other host. This ties
    // it to ServerName: an IP literal is compared with the certificate's IP addresses, anything
    // else with its host names.
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(impl->ssl), cfg.ServerName.c_str())
                : SSL_set1_host(impl->ssl, cfg.ServerName.c_str());
    if (ok != 1) return Fail(NewError(SslText("bad server name")));
  }
  BIO* bio = BIO_new(SocketMethod());
  if (!bio) return Fail(NewError(SslText("cannot make a BIO")));
  // The number itself travels in the pointer, so there is nothing to free. The TLSConn's share of
  // raw keeps the owner of the descriptor alive.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(raw->Fd())));
  // The session takes the BIO over. Passed for both directions, it counts as one reference, so it
  // must not be freed here.
  SSL_set_bio(impl->ssl, bio, bio);
  SSL_set_connect_state(impl->ssl);
  return std::shared_ptr<TLSConn>(new TLSConn(std::move(raw), std::move(impl)));
}

// Runs once. Callers that arrive meanwhile wait on hs_mu, and later ones get the stored result, a
// failure included. That holds for a passed deadline too: setting a later one does not start the
// handshake again.
Error TLSConn::Handshake() {
  std::lock_guard hs(impl_->hs_mu);
  if (impl_->handshake_done) return impl_->handshake_err;
  auto finish = [&](Error err) {
    impl_->handshake_done = true;
    impl_->handshake_err = err;
    return err;
  };
  for (;;) {
    int r, e;
    long verify;
    std::string text;
    bool queued = false;
    int sys = 0;
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->closed) return finish(raw_->OpErr("read", ErrClosed));
      ERR_clear_error();
      // Zeroed so that a 0 in sys after SSL_ERROR_SYSCALL means that the peer closed. It is saved
      // right after the call, since later calls may change errno.
      errno = 0;
      r = SSL_connect(impl_->ssl);
      sys = errno;
      e = SSL_get_error(impl_->ssl, r);
      verify = SSL_get_verify_result(impl_->ssl);
      if (r != 1 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        // Has to come before SslText, which empties the queue.
        queued = ERR_peek_error() != 0;
        text = SslText("handshake failure");
      }
    }
    if (r == 1) return finish({});
    if (e == SSL_ERROR_WANT_READ) {
      // Waits without mu, so Close can get in; closing raw_ then wakes this wait.
      if (Error err = raw_->WaitReadable()) return finish(err);
      continue;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      if (Error err = raw_->WaitWritable()) return finish(err);
      continue;
    }
    // Comes before the general cases because the verifier's reason, such as an expired
    // certificate, says more than a bare handshake failure.
    if (verify != X509_V_OK) {
      return finish(NewError(std::string("tls: failed to verify certificate: ") +
                             X509_verify_cert_error_string(verify)));
    }
    if (e == SSL_ERROR_SYSCALL && !queued && sys != 0) return finish(raw_->OpErr("read", SysErr("read", "", sys)));
    // The peer closed the connection in the middle of the handshake.
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && !queued)) return finish(ErrEOF);
    return finish(NewError(text));
  }
}

Result<std::size_t> TLSConn::Read(std::span<uint8_t> buf) {
  if (Error err = Handshake()) return Fail(err);
  if (buf.empty()) return 0;
  int len = buf.size() > INT_MAX ? INT_MAX : static_cast<int>(buf.size());
  for (;;) {
    int r, e;
    std::string text;
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->closed) return Fail(raw_->OpErr("read", ErrClosed));
      // SSL_get_error looks at the thread's queue as well, and an old entry there would turn a
      // plain retry into SSL_ERROR_SSL.
      ERR_clear_error();
      r = SSL_read(impl_->ssl, buf.data(), len);
      e = SSL_get_error(impl_->ssl, r);
      if (r <= 0 && e == SSL_ERROR_SSL) text = SslText("bad record");
    }
    if (r > 0) return static_cast<std::size_t>(r);
    switch (e) {
      case SSL_ERROR_WANT_READ:
        if (Error err = raw_->WaitReadable()) return Fail(err);
        continue;
      // A read may have to send first, for example to answer a key update in TLS 1.3.
      case SSL_ERROR_WANT_WRITE:
        if (Error err = raw_->WaitWritable()) return Fail(err);
        continue;
      // The peer sent its close_notify alert, which is the orderly end of the stream.
      case SSL_ERROR_ZERO_RETURN:
        return Fail(ErrEOF);
      case SSL_ERROR_SYSCALL:
        if (errno == 0) return Fail(ErrEOF);
        return Fail(raw_->OpErr("read", SysErr("read", "", errno)));
      default:
        return Fail(NewError(text.empty() ? "tls: read failure" : text));
    }
  }
}

Error TLSConn::Write(std::span<const uint8_t> buf) {
  if (Error err = Handshake()) return err;
  std::size_t done = 0;
  while (done < buf.size()) {
    std::size_t left = buf.size() - done;
    int len = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    int r, e;
    std::string text;
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->closed) return raw_->OpErr("write", ErrClosed);
      ERR_clear_error();
      // After a wait done has not moved, so the call is repeated with the same pointer and length,
      // as OpenSSL requires of a retried SSL_write.
      r = SSL_write(impl_->ssl, buf.data() + done, len);
      e = SSL_get_error(impl_->ssl, r);
      if (r <= 0 && e == SSL_ERROR_SSL) text = SslText("write failure");
    }
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    switch (e) {
      case SSL_ERROR_WANT_WRITE:
        if (Error err = raw_->WaitWritable()) return err;
        continue;
      case SSL_ERROR_WANT_READ:
        if (Error err = raw_->WaitReadable()) return err;
        continue;
      case SSL_ERROR_SYSCALL:
        return raw_->OpErr("write", SysErr("write", "", errno ? errno : EPIPE));
      default:
        return NewError(text.empty() ? "tls: write failure" : text);
    }
  }
  return {};
}

Error TLSConn::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return raw_->OpErr("close", ErrClosed);
    // Set under mu before raw_ is closed, so later calls here stop at the flag and no longer touch
    // a descriptor whose number may be in other use.
    impl_->closed = true;
    // Before the handshake is complete there is no session to end, and SSL_shutdown would only
    // report an error.
    if (SSL_is_init_finished(impl_->ssl)) {
      ERR_clear_error();
      SSL_shutdown(impl_->ssl);  // one try: the alert goes out if the socket takes it
      ERR_clear_error();
    }
  }
  // Also wakes calls that are waiting in raw_.
  return raw_->Close();
}

}  // namespace tarnisol::platform::net
