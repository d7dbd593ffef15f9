/*
 * Opens, accepts and runs TCP and Unix stream sockets with deadlines, cancellation and an optional
 * TLS layer. Reads and writes try the system call first and, when it would block, sleep in
 * SocketConn::Wait, where poll watches the socket and an eventfd poked by Close and by deadline
 * changes. A running call holds a use of the connection, so Close can mark it closed at once and
 * leave the descriptors to the last user. TLS runs OpenSSL over the same socket and sleeps in the
 * same Wait. Dialing looks the name up, then tries the addresses in turn under one deadline.
 */
#include "platform/net/conn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/net/net.hpp"
#include "platform/net/tls_context.hpp"
#include "platform/net/tls_files.hpp"

namespace tarnisol::platform::net {

namespace {

// An unbound Unix socket reports a length that ends before sun_path, so n is 0 and the text is
// empty. A path is cut at its first NUL or at n, since sun_path need not be terminated. Other
// families give an empty text.
std::string SockaddrText(const sockaddr* sa, socklen_t len) {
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
  } else if (sa->sa_family == AF_UNIX) {
    auto* un = reinterpret_cast<const sockaddr_un*>(sa);
    std::size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    if (n == 0) return {};
    // An abstract name starts with a NUL and is measured by its length. It is shown with '@', the
    // form UnixAddr takes back.
    if (un->sun_path[0] == '\0') return "@" + std::string(un->sun_path + 1, n - 1);  // abstract
    return std::string(un->sun_path, strnlen(un->sun_path, n));
  } else {
    return {};
  }
  return JoinHostPort(host, std::to_string(port));
}

// Empty when the kernel gives no address; the text serves for display and error messages, so this
// is not treated as a failure.
std::string LocalText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

std::string PeerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

// The time left in milliseconds for poll, -1 for no limit. It is rounded up: 0.4 ms left gives 1,
// where 0 would make the waiting loops spin until the deadline. More than INT_MAX is cut to it,
// and the loops look at the clock again after waking.
int PollTimeout(Deadline dl) {
  if (dl == kNoDeadline) return -1;
  auto left = dl - MonoClock::now();
  if (left <= Deadline::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// One read sets the eventfd's counter back to zero, however many pokes it holds. The descriptor is
// non-blocking, so reading an already drained one returns at once.
void Drain(int efd) {
  uint64_t x;
  [[maybe_unused]] ssize_t n = ::read(efd, &x, sizeof x);
}

// An eventfd takes an 8-byte number and adds it to its counter, so a poke that comes before the
// poll starts is still seen by it.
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

// The dialing code tests for these two errors to give up at once instead of trying the next
// address.
Error ContextCause(const Error& err) { return Is(err, ErrDeadlineExceeded) ? ErrIOTimeout : ErrOperationCanceled; }

// A default-constructed deadline stands for none; taken literally it would be a time long past and
// would fail the next call.
Deadline Norm(Deadline d) { return d == Deadline{} ? kNoDeadline : d; }

// Without this a blocking descriptor would sleep inside recv or send, where deadlines are not
// looked at.
void SetNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

const Error ErrOperationCanceled = NewError("operation was canceled");

// Bytes win over an error: when a read gives both, the count is returned as a success. An empty
// buffer can give a success of 0.
Result<std::size_t> ReadSome(Conn& c, std::span<uint8_t> buf) {
  auto r = c.Read(buf);
  if (r.n == 0 && r.err) return Fail(r.err);
  return r.n;
}

// ---- SocketConn ----

SocketConn::SocketConn(int fd, const char* net, std::string local, std::string remote)
    : fd_(fd), net_(net), local_(std::move(local)), remote_(std::move(remote)) {
  // Index 0 wakes calls that wait on the read deadline, index 1 those on the write deadline,
  // matching `which` in Wait and Signal.
  wake_[0] = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  wake_[1] = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  SetNonBlocking(fd_);
}

// Covers a connection that was not closed. No call may still be running here, since a call returns
// its use through this object.
SocketConn::~SocketConn() {
  if (!released_) ReleaseFds();
}

// Runs under mu_ or from the destructor. released_ keeps it to one run, as a second close could
// hit a descriptor number that another open has been given meanwhile.
void SocketConn::ReleaseFds() {
  released_ = true;
  ::close(fd_);
  for (int w : wake_) {
    if (w >= 0) ::close(w);
  }
}

Error SocketConn::OpErr(const char* op, Error cause) const {
  return Error(std::make_shared<OpError>(op, net_, local_, remote_, std::move(cause)));
}

// Fails once closed_ is set, so after Close the number of users can only fall.
bool SocketConn::Acquire() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  users_++;
  return true;
}

// Finishes a Close that found calls running. With one Read waiting, users_ is 1 and Close leaves
// the descriptors open; when that Read returns, users_ drops to 0 and they are closed here.
void SocketConn::Release() {
  std::lock_guard lock(mu_);
  if (--users_ == 0 && closed_ && !released_) ReleaseFds();
}

// Requires mu_. A deadline change only needs to wake a call that waits in
// poll; with none waiting the next call reads the new deadline itself, so
// the eventfd is left alone (readers that renew their deadline per record
// would otherwise pay a system call each time).
void SocketConn::Signal(int which) {
  if (!released_ && wake_[which] >= 0 && (waiters_[which] > 0 || closed_)) Poke(wake_[which]);
}

// Requires a use (Acquire) by the caller, so the descriptors stay open.
Error SocketConn::Wait(bool read_deadline, bool readable) {
  // The deadline and the direction are chosen separately, because a TLS read may have to wait
  // until the socket is writable and still has to end at the read deadline.
  const char* op = read_deadline ? "read" : "write";
  const int which = read_deadline ? 0 : 1;
  const int wake = wake_[which];
  for (;;) {
    Deadline dl;
    {
      std::lock_guard lock(mu_);
      if (closed_) return OpErr(op, ErrClosed);
      // Read afresh in each round: a deadline moved during the poll pokes the eventfd, which is
      // drained below, and the loop comes back here for the new value.
      dl = read_deadline ? rd_ : wd_;
      // Counted before the lock is left, so a deadline set from now on pokes.
      waiters_[which]++;
    }
    // Takes the count back on every way out of this round. It locks mu_ itself; the lock held at
    // the return further down sits in an inner scope and is released first.
    struct Uncount {
      SocketConn* c;
      int which;
      ~Uncount() {
        std::lock_guard lock(c->mu_);
        c->waiters_[which]--;
      }
    };
    Uncount uncount{this, which};
    if (dl != kNoDeadline && MonoClock::now() >= dl) return OpErr(op, ErrIOTimeout);
    pollfd p[2] = {{fd_, static_cast<short>(readable ? POLLIN : POLLOUT), 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, wake >= 0 ? 2 : 1, PollTimeout(dl));
    if (r < 0) {
      if (errno == EINTR) continue;
      return OpErr(op, SysErr("poll", "", errno));
    }
    if (p[1].revents & POLLIN) Drain(wake);
    // Errors and hang-ups count as ready too, and the caller's next system call reports the real
    // cause. The shutdown in Close also ends up here, hence the second look at closed_.
    if (p[0].revents) {
      std::lock_guard lock(mu_);
      if (closed_) return OpErr(op, ErrClosed);
      return {};
    }
  }
}

namespace {
// Holds a use of a socket for one call.
struct Use {
  SocketConn* c;
  bool ok;
  // When ok is false the connection is closed and its descriptor must not be touched; the
  // destructor then has no use to give back.
  explicit Use(SocketConn* conn) : c(conn), ok(conn->Acquire()) {}
  ~Use() {
    if (ok) c->Release();
  }
};
}  // namespace

io::IOResult SocketConn::Read(std::span<uint8_t> buf) {
  Use use(this);
  if (!use.ok) return {0, OpErr("read", ErrClosed)};
  // Placed after the use is taken, so an empty read on a closed connection still reports
  // ErrClosed, and before recv, whose 0 would be taken for the end of the stream.
  if (buf.empty()) return {};
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return {0, OpErr("read", ErrClosed)};
      // Tested before recv, so a deadline in the past fails the read even when bytes are waiting.
      if (rd_ != kNoDeadline && MonoClock::now() >= rd_) return {0, OpErr("read", ErrIOTimeout)};
    }
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return {static_cast<std::size_t>(n), {}};
    // Returned bare and not wrapped by OpErr, because readers recognise the end by the identity of
    // ErrEOF.
    if (n == 0) return {0, ErrEOF};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error err = Wait(true, true)) return {0, err};
      continue;
    }
    return {0, OpErr("read", SysErr("read", "", errno))};
  }
}

// Sends until the whole buffer is taken. One deadline covers the whole call, and a failure comes
// with the count the kernel had accepted by then.
io::IOResult SocketConn::Write(std::span<const uint8_t> buf) {
  Use use(this);
  if (!use.ok) return {0, OpErr("write", ErrClosed)};
  std::size_t done = 0;
  while (done < buf.size()) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return {done, OpErr("write", ErrClosed)};
      if (wd_ != kNoDeadline && MonoClock::now() >= wd_) return {done, OpErr("write", ErrIOTimeout)};
    }
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which by default
    // ends the process; this way it is an ordinary EPIPE error.
    ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error err = Wait(false, false)) return {done, err};
      continue;
    }
    return {done, OpErr("write", SysErr("write", "", errno))};
  }
  return {done, {}};
}

// Like Write, but the deadline moves on with progress: each time another block is through, the
// rest gets `per` again. A slow peer that keeps taking data is thus not cut off, while a stalled
// one is. A block of 0 gives the whole buffer a single period.
io::IOResult SocketConn::WriteRenewing(std::span<const uint8_t> buf, std::size_t block, Duration per) {
  Use use(this);
  if (!use.ok) return {0, OpErr("write", ErrClosed)};
  if (block == 0) block = buf.size();
  // Locks mu_, so it must be called with the lock released. The signal lets a concurrent write
  // that waits in poll pick up the new deadline.
  auto setDeadline = [&](Deadline d) {
    std::lock_guard lock(mu_);
    wd_ = d;
    Signal(1);
  };
  setDeadline(After(per));
  std::size_t done = 0, boundary = block;
  io::IOResult out;
  while (done < buf.size()) {
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        out = {done, OpErr("write", ErrClosed)};
        break;
      }
      if (wd_ != kNoDeadline && MonoClock::now() >= wd_) {
        out = {done, OpErr("write", ErrIOTimeout)};
        break;
      }
    }
    ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      // With block 100 and 250 bytes, a send of 130 passes the boundary at 100: the deadline is
      // renewed and the next boundary is (130 / 100 + 1) * 100 = 200. Another 40 bytes make 170
      // and renew nothing. After the last byte no renewal is needed.
      if (done >= boundary && done < buf.size()) {
        setDeadline(After(per));
        boundary = (done / block + 1) * block;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error err = Wait(false, false)) {
        out = {done, err};
        break;
      }
      continue;
    }
    out = {done, OpErr("write", SysErr("write", "", errno))};
    break;
  }
  if (!out.err) out.n = done;
  std::lock_guard lock(mu_);
  // The renewed deadline must not hit later writes. A write deadline set before this call is not
  // restored.
  if (!closed_) wd_ = kNoDeadline;
  return out;
}

// closed_ is set first, so woken calls find it. The shutdown and the pokes end their waits. The
// descriptors are closed here only when no call uses them; otherwise a running call could reach a
// number already given to another file. A second Close reports ErrClosed.
Error SocketConn::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return OpErr("close", ErrClosed);
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  Signal(0);
  Signal(1);
  if (users_ == 0) ReleaseFds();
  return {};
}

Error SocketConn::SetDeadline(Deadline d) {
  std::lock_guard lock(mu_);
  if (closed_) return OpErr("set", ErrClosed);
  rd_ = wd_ = Norm(d);
  Signal(0);
  Signal(1);
  return {};
}

Error SocketConn::SetReadDeadline(Deadline d) {
  std::lock_guard lock(mu_);
  if (closed_) return OpErr("set", ErrClosed);
  rd_ = Norm(d);
  Signal(0);
  return {};
}

Error SocketConn::SetWriteDeadline(Deadline d) {
  std::lock_guard lock(mu_);
  if (closed_) return OpErr("set", ErrClosed);
  wd_ = Norm(d);
  Signal(1);
  return {};
}

namespace {
// Holds a use during setsockopt, so a concurrent Close cannot close the descriptor between the
// check and the call.
Error SockOpt(SocketConn& c, int level, int name, int value, const char* what) {
  Use use(&c);
  if (!use.ok) return c.OpErr("set", ErrClosed);
  if (setsockopt(c.Fd(), level, name, &value, sizeof value) != 0) return c.OpErr("set", SysErr(what, "", errno));
  return {};
}
}  // namespace

Error SocketConn::SetReadBuffer(int bytes) { return SockOpt(*this, SOL_SOCKET, SO_RCVBUF, bytes, "setsockopt"); }
Error SocketConn::SetWriteBuffer(int bytes) { return SockOpt(*this, SOL_SOCKET, SO_SNDBUF, bytes, "setsockopt"); }

// Both addresses are read once and kept as text, so errors raised after the close can still name
// them.
TCPConn::TCPConn(int fd) : SocketConn(fd, "tcp", LocalText(fd), PeerText(fd)) {}

Error TCPConn::SetKeepAlive(bool on) { return SockOpt(*this, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0, "setsockopt"); }

Error TCPConn::SetKeepAlivePeriod(Duration d) {
  // Whole seconds, rounded up; at least one.
  int64_t ns = d.Nanoseconds();
  // 1.5 s becomes 2, exactly 2 s stays 2, and zero or a negative period becomes 1.
  int64_t secs = ns <= 0 ? 1 : (ns / Second.Nanoseconds()) + (ns % Second.Nanoseconds() != 0 ? 1 : 0);
  int s = secs > INT_MAX ? INT_MAX : static_cast<int>(secs);
  // The same period is used between probes and, below, for the idle time before the first one. If
  // this call fails, the idle time stays as it was.
  if (Error err = SockOpt(*this, IPPROTO_TCP, TCP_KEEPINTVL, s, "setsockopt")) return err;
  return SockOpt(*this, IPPROTO_TCP, TCP_KEEPIDLE, s, "setsockopt");
}

Error TCPConn::SetNoDelay(bool on) { return SockOpt(*this, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "setsockopt"); }

UnixConn::UnixConn(int fd, std::string local, std::string remote)
    : SocketConn(fd, "unix", std::move(local), std::move(remote)) {}

// ---- dialing and listening ----

namespace {

Error DialErr(const char* net, std::string addr, Error cause) {
  return Error(std::make_shared<OpError>("dial", net, "", std::move(addr), std::move(cause)));
}

struct AddrInfo {
  addrinfo* p = nullptr;
  ~AddrInfo() {
    if (p) freeaddrinfo(p);
  }
};

// `sys` matters only for EAI_SYSTEM, where getaddrinfo leaves the reason in errno. Without a host
// the message names the port.
Error LookupErr(const std::string& host, const std::string& port, int rc, int sys) {
  std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host"
                    : rc == EAI_SERVICE                  ? "unknown port"
                    : rc == EAI_SYSTEM                   ? ErrnoText(sys)
                                                         : gai_strerror(rc);
  return NewError("lookup " + (host.empty() ? port : host) + ": " + why);
}

// A name lookup running on a thread of its own, so that the caller can stop
// waiting for it; whoever finishes last frees it.
struct Lookup {
  // Guards the fields below while the thread runs. Once `done` has been seen under it, the thread
  // writes no more and the caller reads rc, sys and res without the lock.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0, sys = 0;
  addrinfo* res = nullptr;
  ~Lookup() {
    if (res) freeaddrinfo(res);
  }
};

// On success `out` owns the address list and must be kept while the list is walked. A numeric host
// and port are converted on the spot; anything else fails that first attempt and goes to the
// thread, where the wait ends with the result, the cancellation or the deadline.
Error Resolve(const Context& ctx, Deadline deadline, const std::string& host, const std::string& port,
              bool passive, std::shared_ptr<Lookup>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = (passive ? AI_PASSIVE : 0) | AI_NUMERICHOST | AI_NUMERICSERV;
  const char* h = host.empty() ? nullptr : host.c_str();
  // Literals need no resolver: no thread.
  out = std::make_shared<Lookup>();
  int rc = getaddrinfo(h, port.c_str(), &hints, &out->res);
  if (rc == 0) return {};
  // getaddrinfo promises nothing about the pointer after a failure, and ~Lookup would free
  // whatever is in it.
  out->res = nullptr;
  hints.ai_flags &= ~(AI_NUMERICHOST | AI_NUMERICSERV);
  auto st = out;
  // The thread works on copies, since the caller may have given up and returned while getaddrinfo,
  // which cannot be interrupted, is still running.
  std::thread([st, host, port, hints] {
    addrinfo* res = nullptr;
    int r = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    // Taken right after the call, before anything else can change errno.
    int sys = errno;
    std::lock_guard lock(st->mu);
    st->rc = r;
    st->sys = sys;
    st->res = r == 0 ? res : nullptr;
    st->done = true;
    st->cv.notify_all();
  }).detach();
  // Taking the lock before notifying matters: otherwise a cancellation could fall between the
  // waiter's test of ctx.Err() and its wait, and the wake-up would be lost.
  auto stop = ctx.AfterFunc([st] {
    std::lock_guard lock(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mu);
  for (;;) {
    // A finished lookup is tested first, so its result counts even when the context or the
    // deadline has run out meanwhile.
    if (st->done) break;
    if (Error err = ctx.Err()) {
      // Released before stop(), as the callback may be waiting for this lock.
      lock.unlock();
      stop();
      return ContextCause(err);
    }
    if (deadline != kNoDeadline) {
      if (MonoClock::now() >= deadline) {
        lock.unlock();
        stop();
        return ErrIOTimeout;
      }
      st->cv.wait_until(lock, deadline);
    } else {
      st->cv.wait(lock);
    }
  }
  lock.unlock();
  stop();
  if (st->rc != 0) return LookupErr(host, port, st->rc, st->sys);
  return {};
}

// The earlier of the context's deadline and now plus timeout; a timeout of zero or less adds no
// limit. std::min relies on kNoDeadline comparing later than a real time.
Deadline DialDeadline(const Context& ctx, Duration timeout) {
  Deadline deadline = kNoDeadline;
  if (auto d = ctx.Deadline()) deadline = *d;
  if (timeout > Duration()) deadline = std::min(deadline, After(timeout));
  return deadline;
}

// Connects the non-blocking socket fd to sa within the deadline; wake is
// poked when ctx is cancelled. Returns the cause of a failure (the caller
// closes fd).
Error ConnectFd(int fd, const sockaddr* sa, socklen_t len, const Context& ctx, Deadline deadline, int wake) {
  // A connect can finish at once; otherwise EINPROGRESS means that it goes on in the background
  // and its outcome is fetched below.
  if (::connect(fd, sa, len) == 0) return {};
  if (errno != EINPROGRESS) return SysErr("connect", "", errno);
  for (;;) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, PollTimeout(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return SysErr("poll", "", errno);
    // Looked at before the socket, so a connect that completes together with a cancellation is
    // reported as cancelled.
    if (Error c = ctx.Err()) return ContextCause(c);
    if (p[0].revents) {
      // poll reports a refused connect as an event too. SO_ERROR tells it from a success and holds
      // the reason.
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      if (soerr != 0) return SysErr("connect", "", soerr);
      return {};
    }
    if (p[1].revents) Drain(wake);
    if (deadline != kNoDeadline && MonoClock::now() >= deadline) return ErrIOTimeout;
  }
}

// Withdraws the context callback on every return path of the dial, so none is left registered
// after it.
struct StopFn {
  std::function<bool()> f;
  ~StopFn() { f(); }
};

// sockaddr_un for a path; "@name" is an abstract socket.
bool UnixAddr(std::string_view path, sockaddr_un& sa, socklen_t& len) {
  sa = {};
  sa.sun_family = AF_UNIX;
  // One byte is kept for the terminating NUL: with Linux's sun_path of 108 bytes, 107 is the
  // longest name taken. An empty name is refused.
  if (path.empty() || path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (path[0] == '@') sa.sun_path[0] = '\0';
  // The length of a path includes its NUL, but an abstract name is exactly its bytes, where one
  // more NUL would make it a different name. "/a" counts 2 + 1 bytes after the offset, "@a" counts
  // 2.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '@' ? 0 : 1));
  return true;
}

}  // namespace

// One deadline covers the lookup and the connects together, so a slow address leaves less time for
// the next. When no address works, the first failure is the one returned.
Result<std::shared_ptr<TCPConn>> DialTCP(const Context& ctx, std::string_view address, Duration timeout) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(DialErr("tcp", "", hp.error()));
  const Deadline deadline = DialDeadline(ctx, timeout);
  if (Error err = ctx.Err()) return Fail(DialErr("tcp", std::string(address), ContextCause(err)));

  std::shared_ptr<Lookup> ai;
  if (Error err = Resolve(ctx, deadline, hp->first, hp->second, false, ai)) {
    // A lookup failure already names the host in its text, so the address is given only for a
    // time-out or a cancellation, which name nothing.
    return Fail(DialErr("tcp", IsTimeout(err) || Is(err, ErrOperationCanceled) ? std::string(address) : "", err));
  }

  // A cancelled context wakes the wait for the connect.
  auto wake = std::make_shared<WakeFd>();
  StopFn stop{ctx.AfterFunc([wake] { Poke(wake->fd); })};

  Error first;
  for (addrinfo* a = ai->res; a; a = a->ai_next) {
    std::string target = SockaddrText(a->ai_addr, a->ai_addrlen);
    if (Error err = ctx.Err()) return Fail(DialErr("tcp", target, ContextCause(err)));
    if (deadline != kNoDeadline && MonoClock::now() >= deadline) return Fail(DialErr("tcp", target, ErrIOTimeout));
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (!first) first = DialErr("tcp", target, SysErr("socket", "", errno));
      continue;
    }
    Error err = ConnectFd(fd, a->ai_addr, a->ai_addrlen, ctx, deadline, wake->fd);
    if (err) {
      ::close(fd);
      // The time-out and the cancellation end the dial; a refusal tries the
      // next address.
      if (IsTimeout(err) || Is(err, ErrOperationCanceled)) return Fail(DialErr("tcp", target, err));
      if (!first) first = DialErr("tcp", target, err);
      continue;
    }
    int one = 1;
    // Sends small writes at once instead of holding them back for an acknowledgement. The result
    // is ignored, since the connection works without the option.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_shared<TCPConn>(fd);
  }
  if (!first) first = DialErr("tcp", std::string(address), NewError("no suitable address found"));
  return Fail(first);
}

Result<std::shared_ptr<UnixConn>> DialUnix(const Context& ctx, std::string_view path, Duration timeout) {
  const std::string addr(path);
  sockaddr_un sa;
  socklen_t len;
  if (!UnixAddr(path, sa, len)) return Fail(DialErr("unix", addr, SysErr("connect", "", EINVAL)));
  const Deadline deadline = DialDeadline(ctx, timeout);
  if (Error err = ctx.Err()) return Fail(DialErr("unix", addr, ContextCause(err)));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(DialErr("unix", addr, SysErr("socket", "", errno)));
  auto wake = std::make_shared<WakeFd>();
  StopFn stop{ctx.AfterFunc([wake] { Poke(wake->fd); })};
  if (Error err = ConnectFd(fd, reinterpret_cast<sockaddr*>(&sa), len, ctx, deadline, wake->fd)) {
    ::close(fd);
    return Fail(DialErr("unix", addr, err));
  }
  // The remote address is the path as the caller wrote it. The local one is asked from the kernel
  // and is empty, as this socket was not bound.
  return std::make_shared<UnixConn>(fd, LocalText(fd), addr);
}

SocketListener::SocketListener(int fd, const char* net, std::string addr)
    : net_(net), fd_(fd), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), addr_(std::move(addr)) {}

SocketListener::~SocketListener() {
  std::lock_guard lock(mu_);
  // A closed listener has already removed its socket file. Removing it again here could delete the
  // file of a newer listener on the same path.
  if (!closed_ && std::string_view(net_) == "unix" && !addr_.empty() && addr_[0] != '@') ::unlink(addr_.c_str());
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

// Returns a non-blocking descriptor that the caller must take over. It tries accept4 first and
// polls only when no connection is waiting.
Result<int> SocketListener::AcceptFd() {
  auto opErr = [&](Error cause) { return Error(std::make_shared<OpError>("accept", net_, "", addr_, std::move(cause))); };
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(opErr(ErrClosed));
    }
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    // ECONNABORTED means that a peer left before it was accepted; the listener itself still works.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      {
        // The shutdown in Close makes accept4 fail with an error of its own, so closed_ is checked
        // again to report ErrClosed instead.
        std::lock_guard lock(mu_);
        if (closed_) return Fail(opErr(ErrClosed));
      }
      return Fail(opErr(SysErr("accept", "", errno)));
    }
    // There is no time limit: a connection or the poke from Close ends the wait. The eventfd is
    // not drained, so it stays readable and wakes every thread waiting here.
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno != EINTR) return Fail(opErr(SysErr("poll", "", errno)));
  }
}

Error SocketListener::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Error(std::make_shared<OpError>("close", net_, "", addr_, ErrClosed));
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  Poke(wake_);
  // A Unix listener takes its socket file with it.
  if (std::string_view(net_) == "unix" && !addr_.empty() && addr_[0] != '@') ::unlink(addr_.c_str());
  // The descriptors go with the listener; a waiting Accept has been woken.
  return {};
}

TCPListener::TCPListener(int fd) : SocketListener(fd, "tcp", LocalText(fd)) {}

Result<std::shared_ptr<TCPConn>> TCPListener::Accept() {
  auto fd = AcceptFd();
  if (!fd) return Fail(fd.error());
  int one = 1;
  setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_shared<TCPConn>(*fd);
}

UnixListener::UnixListener(int fd, std::string path) : SocketListener(fd, "unix", std::move(path)) {}

Result<std::shared_ptr<UnixConn>> UnixListener::Accept() {
  auto fd = AcceptFd();
  if (!fd) return Fail(fd.error());
  // The accepted socket's local address is the listener's path. A client that did not bind its
  // socket has an empty remote address.
  return std::make_shared<UnixConn>(*fd, Addr(), PeerText(*fd));
}

// Listens on the first address of the lookup that can be bound, not on all of them. An empty host
// means the wildcard address, through AI_PASSIVE. If none works, the first failure is returned.
Result<std::unique_ptr<TCPListener>> ListenTCP(std::string_view address) {
  auto listenErr = [&](Error cause) {
    return Error(std::make_shared<OpError>("listen", "tcp", "", std::string(address), std::move(cause)));
  };
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(listenErr(hp.error()));
  std::shared_ptr<Lookup> ai;
  if (Error err = Resolve(Context::Background(), kNoDeadline, hp->first, hp->second, true, ai)) {
    return Fail(listenErr(err));
  }
  Error first;
  for (addrinfo* a = ai->res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (!first) first = listenErr(SysErr("socket", "", errno));
      continue;
    }
    int one = 1;
    // Lets a restarted process bind again while old connections of the port are still in
    // TIME_WAIT.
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

Result<std::unique_ptr<UnixListener>> ListenUnix(std::string_view path) {
  auto listenErr = [&](Error cause) {
    return Error(std::make_shared<OpError>("listen", "unix", "", std::string(path), std::move(cause)));
  };
  sockaddr_un sa;
  socklen_t len;
  if (!UnixAddr(path, sa, len)) return Fail(listenErr(SysErr("bind", "", EINVAL)));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(listenErr(SysErr("socket", "", errno)));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    // Saved because close may change errno. The file at the path is left alone, since after a
    // failed bind it is not ours.
    int e = errno;
    ::close(fd);
    return Fail(listenErr(SysErr("bind", "", e)));
  }
  if (::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    // The bind above created this file; left behind, it would make the next bind to the path fail.
    if (path[0] != '@') ::unlink(std::string(path).c_str());
    return Fail(listenErr(SysErr("listen", "", e)));
  }
  return std::make_unique<UnixListener>(fd, std::string(path));
}

// ---- TLS ----

namespace {

// What the BIO below works on: the socket and the errno of its last failed
// call, read by the TLS layer after a failure of its own.
struct BioSocket {
  int fd = -1;
  int last_errno = 0;
};

// A socket BIO that never raises SIGPIPE and reports "would block" as a
// retry, so that waits happen in our code against the deadlines.
int BioWrite(BIO* b, const char* data, int len) {
  // A retry flag left from an earlier call would make OpenSSL take a real failure for a mere wait.
  BIO_clear_retry_flags(b);
  auto* s = static_cast<BioSocket*>(BIO_get_data(b));
  ssize_t n = ::send(s->fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n < 0) {
    s->last_errno = errno;
    // EINTR is reported as a retry too: the TLS loops then poll the socket and call OpenSSL again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  }
  return static_cast<int>(n);
}

int BioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  auto* s = static_cast<BioSocket*>(BIO_get_data(b));
  ssize_t n = ::recv(s->fd, data, static_cast<std::size_t>(len), 0);
  if (n < 0) {
    s->last_errno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
  } else if (n == 0) {
    // The peer's end of stream has no errno; the 0 lets the TLS layer tell it from a failed recv.
    s->last_errno = 0;
  }
  return static_cast<int>(n);
}

// OpenSSL flushes its BIO during the handshake and takes 0 for a failure. Nothing is buffered
// here, so a flush has nothing to do and succeeds.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// The descriptor belongs to the SocketConn, so freeing the session must not close it.
int BioDestroy(BIO*) { return 1; }

// Built at the first use and kept for the life of the process; a function-local static is
// initialised once even when threads race for it.
BIO_METHOD* SocketMethod() {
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

// An empty file gives an empty text and no error, which LoadX509KeyPair tests for.
Result<std::string> ReadPEMFile(std::string_view path) {
  FILE* f = std::fopen(std::string(path).c_str(), "rb");
  if (!f) return Fail(SysErr("open", std::string(path), errno));
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out.append(buf, n);
    if (out.size() > (16u << 20)) break;  // no PEM file is this large
  }
  std::fclose(f);
  return out;
}

bool IsIPLiteral(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// An IPv6 host taken from a host:port text comes in brackets, which inet_pton and the certificate
// check do not accept.
std::string StripBrackets(std::string s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

struct TLSConn::Impl {
  std::shared_ptr<SSL_CTX> ctx;
  SSL* ssl = nullptr;
  BioSocket bio;
  bool server = false;
  // An SSL object cannot be used by two threads at once. The lock is released before a wait in
  // poll, so a waiting Read does not hold up a Write or Close. Where both locks are needed, hs_mu
  // is taken first.
  std::mutex mu;     // every SSL call, and only while it runs
  std::mutex hs_mu;  // the handshake, once
  bool handshake_done = false;
  Error handshake_err;
  bool closed = false;
  Error write_err;  // sticky: a cut record cannot be finished
  ~Impl() {
    if (ssl) SSL_free(ssl);
  }
};

TLSConn::TLSConn(std::shared_ptr<SocketConn> raw, std::unique_ptr<Impl> impl)
    : raw_(std::move(raw)), impl_(std::move(impl)) {}

TLSConn::~TLSConn() = default;

// Only prepares the session; no byte is exchanged before Handshake, which the first Read or Write
// calls. On failure `raw` is left open for the caller to close.
Result<std::shared_ptr<TLSConn>> NewTLSConn(std::shared_ptr<SocketConn> raw, const TLSConfig& cfg, bool server) {
  if (!raw) return Fail(NewError("tls: no connection"));
  auto impl = std::make_unique<TLSConn::Impl>();
  impl->server = server;
  const std::string name = StripBrackets(cfg.ServerName);
  if (server && (cfg.CertFile.empty() || cfg.KeyFile.empty())) {
    return Fail(NewError("tls: neither Certificates nor GetCertificate set in Config"));
  }
  // Without a name there is nothing to compare the server's certificate with, so a client must
  // give one or turn the check off explicitly.
  if (!server && name.empty() && !cfg.InsecureSkipVerify) {
    return Fail(NewError("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"));
  }
  TLSContextOptions o;
  o.role = server ? TLSRole::kServer : TLSRole::kClient;
  o.profile = TLSProfile::kConn;
  // InsecureSkipVerify wins over a CA file; with neither, the system's roots decide.
  o.verify = cfg.InsecureSkipVerify ? TLSVerify::kNone
             : cfg.CAFile.empty()    ? TLSVerify::kSystemRoots
                                     : TLSVerify::kCAFile;
  o.caFile = cfg.CAFile;
  o.clientCAFile = cfg.ClientCAFile;
  if (!cfg.CertFile.empty() && !cfg.KeyFile.empty()) {
    auto chain = ReadPEMFile(cfg.CertFile);
    if (!chain) return Fail(chain.error());
    auto key = ReadPEMFile(cfg.KeyFile);
    if (!key) return Fail(key.error());
    o.pair = TLSKeyPair{std::move(*chain), std::move(*key), cfg.CertFile, cfg.KeyFile};
  } else if (!cfg.Cert.empty()) {
    o.pair = TLSKeyPair{cfg.Cert.ChainPEM, cfg.Cert.KeyPEM, server ? "the certificate" : "the client certificate",
                        server ? "the key" : "the client key"};
  }
  auto ctx = NewTLSContext(o);
  if (!ctx) return Fail(ctx.error());
  impl->ctx = std::move(*ctx);
  impl->ssl = SSL_new(impl->ctx.get());
  if (!impl->ssl) return Fail(NewError(SslText("cannot make a session")));
  if (!server) {
    bool ip = IsIPLiteral(name);
    // The server name extension carries host names only, so an IP literal is not sent. The check
    // below compares a literal with the certificate's IP entries and a name with its host names.
    if (!name.empty() && !ip) SSL_set_tlsext_host_name(impl->ssl, name.c_str());
    if (!cfg.InsecureSkipVerify) {
      int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(impl->ssl), name.c_str())
                  : SSL_set1_host(impl->ssl, name.c_str());
      if (ok != 1) return Fail(NewError(SslText("bad server name")));
    }
  }
  BIO* bio = BIO_new(SocketMethod());
  if (!bio) return Fail(NewError(SslText("cannot make a BIO")));
  impl->bio.fd = raw->Fd();
  // The BIO keeps a plain pointer into Impl. That stays valid because Impl lives on the heap, and
  // moving the unique_ptr does not move it.
  BIO_set_data(bio, &impl->bio);
  // The session takes over the BIO. Given the same one for both directions, it uses up a single
  // reference, the one from BIO_new.
  SSL_set_bio(impl->ssl, bio, bio);
  if (server) SSL_set_accept_state(impl->ssl);
  else SSL_set_connect_state(impl->ssl);
  return std::shared_ptr<TLSConn>(new TLSConn(std::move(raw), std::move(impl)));
}

Result<Certificate> LoadX509KeyPair(std::string_view certFile, std::string_view keyFile) {
  Certificate c;
  auto chain = ReadPEMFile(certFile);
  if (!chain) return Fail(chain.error());
  auto key = ReadPEMFile(keyFile);
  if (!key) return Fail(key.error());
  c.ChainPEM = std::move(*chain);
  c.KeyPEM = std::move(*key);
  if (c.ChainPEM.empty()) return Fail(tlsfiles::CertificateError(certFile, c.ChainPEM, ""));
  if (c.KeyPEM.empty()) return Fail(tlsfiles::KeyError(keyFile, c.KeyPEM, "", certFile));
  // This context is built only to have the pair checked and is then dropped, so a pair it rejects
  // fails at loading and not at the first connection.
  TLSContextOptions o;
  o.pair = TLSKeyPair{c.ChainPEM, c.KeyPEM, std::string(certFile), std::string(keyFile)};
  if (auto ctx = NewTLSContext(o); !ctx) return Fail(ctx.error());
  return c;
}

Result<std::shared_ptr<TLSConn>> TLSClient(std::shared_ptr<SocketConn> raw, const TLSConfig& cfg) {
  return NewTLSConn(std::move(raw), cfg, false);
}

Result<std::shared_ptr<TLSConn>> TLSServer(std::shared_ptr<SocketConn> raw, const TLSConfig& cfg) {
  return NewTLSConn(std::move(raw), cfg, true);
}

// hs_mu is held throughout, so a Read and a Write that both come first share one handshake. Its
// outcome is kept: after a failure, a time-out included, later calls get the same error and a new
// connection is needed.
Error TLSConn::Handshake() {
  std::lock_guard hs(impl_->hs_mu);
  if (impl_->handshake_done) return impl_->handshake_err;
  Use use(raw_.get());
  if (!use.ok) return raw_->OpErr("read", ErrClosed);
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
      // SSL_get_error also looks at the thread's error queue, so leftovers of an earlier call
      // would distort its answer.
      ERR_clear_error();
      impl_->bio.last_errno = 0;
      r = SSL_do_handshake(impl_->ssl);
      sys = impl_->bio.last_errno;
      e = SSL_get_error(impl_->ssl, r);
      verify = SSL_get_verify_result(impl_->ssl);
      if (r != 1 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        queued = ERR_peek_error() != 0;
        text = SslText("handshake failure");
      }
    }
    if (r == 1) return finish({});
    // Both waits of the handshake use the read deadline, even the one for writability, so a write
    // deadline alone does not limit it.
    if (e == SSL_ERROR_WANT_READ) {
      if (Error err = raw_->Wait(true, true)) return finish(err);
      continue;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      if (Error err = raw_->Wait(true, false)) return finish(err);
      continue;
    }
    // Tested before the other causes, so the certificate's own reason is reported instead of a
    // general handshake failure.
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

io::IOResult TLSConn::Read(std::span<uint8_t> buf) {
  if (Error err = Handshake()) return {0, err};
  Use use(raw_.get());
  if (!use.ok) return {0, raw_->OpErr("read", ErrClosed)};
  if (buf.empty()) return {};
  for (;;) {
    int r, e, sys;
    std::size_t n = 0;
    std::string text;
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->closed) return {0, raw_->OpErr("read", ErrClosed)};
      ERR_clear_error();
      impl_->bio.last_errno = 0;
      r = SSL_read_ex(impl_->ssl, buf.data(), buf.size(), &n);
      sys = impl_->bio.last_errno;
      e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(impl_->ssl, r);
      if (r != 1 && e == SSL_ERROR_SSL) text = SslText("bad record");
    }
    if (r == 1) return {n, {}};
    switch (e) {
      case SSL_ERROR_WANT_READ:
        if (Error err = raw_->Wait(true, true)) return {0, err};
        continue;
      // Protocol messages may have to go out before data can come in.
      case SSL_ERROR_WANT_WRITE:
        if (Error err = raw_->Wait(true, false)) return {0, err};
        continue;
      case SSL_ERROR_ZERO_RETURN:
        return {0, ErrEOF};
      case SSL_ERROR_SYSCALL:
        if (sys == 0) return {0, ErrEOF};
        return {0, raw_->OpErr("read", SysErr("read", "", sys))};
      default:
        return {0, raw_->OpErr("read", NewError(text.empty() ? "tls: read failure" : text))};
    }
  }
}

io::IOResult TLSConn::Write(std::span<const uint8_t> buf) {
  if (Error err = Handshake()) return {0, err};
  Use use(raw_.get());
  if (!use.ok) return {0, raw_->OpErr("write", ErrClosed)};
  std::size_t done = 0;
  // Locks mu, so it is called after the block below has released it. The first failure is kept,
  // and a time-out counts as one: unlike on a plain SocketConn, moving the deadline does not make
  // writing possible again.
  auto fail = [&](Error err) -> io::IOResult {
    std::lock_guard lock(impl_->mu);
    if (!impl_->write_err) impl_->write_err = err;
    return {done, err};
  };
  while (done < buf.size()) {
    int r, e, sys;
    std::size_t n = 0;
    std::string text;
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->closed) return {done, raw_->OpErr("write", ErrClosed)};
      if (impl_->write_err) return {done, impl_->write_err};
      ERR_clear_error();
      impl_->bio.last_errno = 0;
      // After a wait OpenSSL expects the same data and length again. `done` moves only on success,
      // so the repeated call has the same arguments.
      r = SSL_write_ex(impl_->ssl, buf.data() + done, buf.size() - done, &n);
      sys = impl_->bio.last_errno;
      e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(impl_->ssl, r);
      if (r != 1 && e == SSL_ERROR_SSL) text = SslText("write failure");
    }
    if (r == 1) {
      done += n;
      continue;
    }
    switch (e) {
      case SSL_ERROR_WANT_WRITE:
        if (Error err = raw_->Wait(false, false)) return fail(err);
        continue;
      case SSL_ERROR_WANT_READ:
        if (Error err = raw_->Wait(false, true)) return fail(err);
        continue;
      case SSL_ERROR_SYSCALL:
        // Without an errno from the socket the failure is reported as a broken pipe.
        return fail(raw_->OpErr("write", SysErr("write", "", sys ? sys : EPIPE)));
      default:
        return fail(raw_->OpErr("write", NewError(text.empty() ? "tls: write failure" : text)));
    }
  }
  return {done, {}};
}

Error TLSConn::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return raw_->OpErr("close", ErrClosed);
    impl_->closed = true;
    // Before the handshake is finished there is no session to end, and SSL_shutdown would only
    // fail.
    if (SSL_is_init_finished(impl_->ssl)) {
      Use use(raw_.get());
      if (use.ok) {
        ERR_clear_error();
        SSL_shutdown(impl_->ssl);  // one try: the alert goes out if the socket takes it
        ERR_clear_error();
      }
    }
  }
  // Wakes the calls that wait on the socket, which then report ErrClosed.
  return raw_->Close();
}

// Empty when there is no peer certificate, as before the handshake. The get1 call adds a
// reference, which X509_free gives back.
std::string TLSConn::PeerSubject() const {
  std::lock_guard lock(impl_->mu);
  X509* cert = SSL_get1_peer_certificate(impl_->ssl);
  if (!cert) return {};
  std::string out;
  if (BIO* b = BIO_new(BIO_s_mem())) {
    X509_NAME_print_ex(b, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    long len = BIO_get_mem_data(b, &data);
    if (len > 0) out.assign(data, static_cast<std::size_t>(len));
    BIO_free(b);
  }
  X509_free(cert);
  return out;
}

Result<std::shared_ptr<TLSConn>> DialTLS(const Context& ctx, std::string_view address, TLSConfig cfg,
                                         Duration timeout) {
  // Fixed before the TCP dial, so the handshake gets only what is left: with a timeout of 10 s and
  // 3 s spent connecting, 7 s remain.
  const Deadline deadline = DialDeadline(ctx, timeout);
  auto raw = DialTCP(ctx, address, timeout);
  if (!raw) return Fail(raw.error());
  if (cfg.ServerName.empty()) {
    // The host part: everything before the last colon.
    auto colon = address.rfind(':');
    // An IPv6 host keeps its brackets here; NewTLSConn takes them off. cfg is a copy, so the
    // caller's is unchanged.
    cfg.ServerName = std::string(address.substr(0, colon == std::string_view::npos ? address.size() : colon));
  }
  auto tls = TLSClient(*raw, cfg);
  if (!tls) {
    (*raw)->Close();
    return Fail(tls.error());
  }
  (*raw)->SetDeadline(deadline);
  // A cancelled context ends the handshake too.
  std::weak_ptr<TCPConn> weak = *raw;
  StopFn stop{ctx.AfterFunc([weak] {
    // A deadline one second in the past wakes the waiting handshake, which then ends with
    // ErrIOTimeout.
    if (auto c = weak.lock()) c->SetDeadline(After(-Second));
  })};
  Error err = (*tls)->Handshake();
  // Lifts the dial's limit, which would otherwise cut off later reads and writes on the finished
  // connection.
  if (!err) err = (*raw)->SetDeadline(kNoDeadline);
  if (err) {
    (*tls)->Close();
    return Fail(err);
  }
  return *tls;
}

}  // namespace tarnisol::platform::net
