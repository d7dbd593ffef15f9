// Blocking stream connections with deadlines: TCP and Unix-domain stream
// sockets (dial with a time-out, listen, accept) and TLS over them (client and
// server ends).
//
//   auto c = net::DialTCP(ctx, "db.example:9405", Second);   // lookup + connect
//   (*c)->SetDeadline(net::After(2 * Second));              // absolute, both ways
//   io::WriteAll(**c, "hello");                             // a Conn is an io::Reader/Writer
//   auto [n, err] = (*c)->Read(buf);                        // ErrEOF at the end
//   (*c)->SetDeadline(net::kNoDeadline);
//
//   auto t = net::DialTLS(ctx, "db.example:9405", {}, 5 * Second);  // connect + handshake
//
// Deadlines are points on the monotonic clock; kNoDeadline (or a zero
// Deadline{}) clears one. A deadline that has passed fails the operation with
// ErrIOTimeout (IsTimeout), also one that is already blocked when the deadline
// is moved. One reader and one writer may run at once on different threads,
// on TLS connections too. Close may come from any thread: it wakes both, and
// later calls fail with "use of closed network connection". No write raises
// SIGPIPE. Failures are OpError values (net.hpp): "dial tcp
// 127.0.0.1:9405: connect: connection refused", "read tcp
// 127.0.0.1:5555->127.0.0.1:9405: i/o timeout"; an operating-system failure
// keeps its errno (IsErrno(err, EPIPE)).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/sync/context.hpp"
#include "platform/error.hpp"
#include "platform/io/io.hpp"
#include "platform/net/net.hpp"
#include "platform/time/time.hpp"

namespace tarnisol::platform::net {

using Deadline = MonoClock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();
// The deadline d from now.
inline Deadline After(Duration d) { return MonoClock::now() + d.Chrono(); }

// "operation was canceled": the context of a dial was cancelled.
extern const Error ErrOperationCanceled;

// A stream connection. Read follows the io::Reader contract (at least one
// byte, or an error; ErrEOF at the end); Write writes all the bytes or fails,
// returning the count the connection took before the failure.
class Conn : public io::Reader, public io::Writer {
 public:
  ~Conn() override = default;
  io::IOResult Read(std::span<uint8_t> buf) override = 0;
  io::IOResult Write(std::span<const uint8_t> buf) override = 0;
  Error WriteAll(std::string_view s) { return Write(io::AsBytes(s)).err; }
  // Closes the connection; blocked calls on other threads return at once.
  virtual Error Close() = 0;
  // Deadlines for reads and writes; kNoDeadline or Deadline{} clears.
  virtual Error SetDeadline(Deadline d) = 0;
  virtual Error SetReadDeadline(Deadline d) = 0;
  virtual Error SetWriteDeadline(Deadline d) = 0;
  // "127.0.0.1:40123", "[::1]:4023", a socket path for Unix sockets.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

// One Read as a Result: the count, or the error when nothing was read.
Result<std::size_t> ReadSome(Conn& c, std::span<uint8_t> buf);

// A connection over a socket descriptor of its own (TCP or Unix stream).
class SocketConn : public Conn {
 public:
  ~SocketConn() override;
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  io::IOResult Read(std::span<uint8_t> buf) override;
  io::IOResult Write(std::span<const uint8_t> buf) override;
  Error Close() override;
  Error SetDeadline(Deadline d) override;
  Error SetReadDeadline(Deadline d) override;
  Error SetWriteDeadline(Deadline d) override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  // Writes buf as Write does, giving every `block` bytes a time of its own:
  // the write deadline is now + per at the start and again each time the
  // socket has taken another block, and it is cleared at the end. The
  // socket takes as much per call as it has room for, so a large buffer
  // costs few system calls whatever the block.
  io::IOResult WriteRenewing(std::span<const uint8_t> buf, std::size_t block, Duration per);

  // The socket's receive and send buffer sizes (SO_RCVBUF, SO_SNDBUF).
  Error SetReadBuffer(int bytes);
  Error SetWriteBuffer(int bytes);

  // "tcp" or "unix".
  const char* Network() const { return net_; }
  // For layers over the socket (TLS). Fd stays valid between Acquire and
  // Release even when Close comes meanwhile; Acquire fails once closed.
  int Fd() const { return fd_; }
  bool Acquire();
  void Release();
  // Waits until the socket is readable (read) or writable within the
  // deadline of that direction, or until Close. `events` may ask for the
  // other readiness (a TLS read that must write first).
  Error WaitReadable() { return Wait(true, true); }
  Error WaitWritable() { return Wait(false, false); }
  Error Wait(bool read_deadline, bool readable);
  // An OpError for `op` on this connection.
  Error OpErr(const char* op, Error cause) const;

 protected:
  SocketConn(int fd, const char* net, std::string local, std::string remote);

 private:
  void Signal(int which);
  void ReleaseFds();

  int fd_;
  const char* net_;
  int wake_[2];  // eventfds that wake a blocked reader / writer
  std::string local_, remote_;
  mutable std::mutex mu_;
  Deadline rd_ = kNoDeadline, wd_ = kNoDeadline;
  bool closed_ = false, released_ = false;
  int users_ = 0;
  int waiters_[2] = {0, 0};  // calls waiting in poll per direction
};

class TCPConn final : public SocketConn {
 public:
  // Takes a connected socket (made non-blocking here).
  explicit TCPConn(int fd);

  // TCP keep-alive on or off; the period sets both the idle time before the
  // first probe and the interval between probes, rounded up to seconds.
  Error SetKeepAlive(bool on);
  Error SetKeepAlivePeriod(Duration d);
  Error SetNoDelay(bool on);
};

class UnixConn final : public SocketConn {
 public:
  // Takes a connected Unix stream socket; the addresses are its paths.
  UnixConn(int fd, std::string local, std::string remote);
};

// Connects to "host:port". A name is resolved (bounded by the same time-out:
// the system resolver has none of its own) and its addresses tried in order.
// The dial ends early when ctx is done; `timeout` > 0 bounds it as well.
// TCP_NODELAY is set, as Go's net package does.
Result<std::shared_ptr<TCPConn>> DialTCP(const Context& ctx, std::string_view address, Duration timeout = Duration());

// Connects to the Unix stream socket at `path`, with the same bounds.
Result<std::shared_ptr<UnixConn>> DialUnix(const Context& ctx, std::string_view path, Duration timeout = Duration());

// A listening socket. Close wakes a waiting Accept ("use of closed network
// connection").
class SocketListener {
 public:
  ~SocketListener();
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;
  Error Close();
  // "127.0.0.1:40123", or the socket path.
  std::string Addr() const { return addr_; }

 protected:
  SocketListener(int fd, const char* net, std::string addr);
  // Waits for a connection: its descriptor (non-blocking), or a failure.
  Result<int> AcceptFd();
  const char* net_;

 private:
  int fd_;
  int wake_;
  std::string addr_;
  std::mutex mu_;
  bool closed_ = false;
};

class TCPListener final : public SocketListener {
 public:
  explicit TCPListener(int fd);
  Result<std::shared_ptr<TCPConn>> Accept();
};

class UnixListener final : public SocketListener {
 public:
  UnixListener(int fd, std::string path);
  Result<std::shared_ptr<UnixConn>> Accept();
};

// Listens on "host:port" ("127.0.0.1:0" picks a free port).
Result<std::unique_ptr<TCPListener>> ListenTCP(std::string_view address);
// Listens on a Unix stream socket at `path` (which must not exist).
Result<std::unique_ptr<UnixListener>> ListenUnix(std::string_view path);

// A certificate chain and its private key in PEM, loaded ahead of a dial.
struct Certificate {
  std::string ChainPEM, KeyPEM;
  bool empty() const { return ChainPEM.empty() || KeyPEM.empty(); }
};

// Reads the chain and the key from two PEM files and checks that the key
// belongs to the first certificate.
Result<Certificate> LoadX509KeyPair(std::string_view certFile, std::string_view keyFile);

struct TLSConfig {
  // The name sent as SNI (not for an IP literal) and checked against the
  // peer's certificate (an IP literal, brackets removed, against its IP
  // addresses).
  std::string ServerName;
  // No verification of the peer's certificate at all.
  bool InsecureSkipVerify = false;
  // Trust these CAs (PEM) instead of the system's store.
  std::string CAFile;
  // A certificate chain and its key (PEM): the client's, offered when both
  // are set; the server's, required for TLSServer.
  std::string CertFile, KeyFile;
  // The same, already loaded; used when the files are not set.
  Certificate Cert;
  // Server end: ask for a client certificate and verify it against these CAs.
  std::string ClientCAFile;
};

// TLS over a socket connection, which it owns. Its deadlines are those of
// the socket. A reading and a writing thread may use it at once: each TLS
// call holds the connection's lock only while it runs, never across a wait.
// A write that failed (a time-out included) fails every later write, since
// the record it cut off cannot be completed.
class TLSConn final : public Conn {
 public:
  ~TLSConn() override;
  // The handshake, bounded by the socket's deadlines; Read and Write run it
  // first when it has not been run.
  Error Handshake();

  io::IOResult Read(std::span<uint8_t> buf) override;
  io::IOResult Write(std::span<const uint8_t> buf) override;
  // Sends the closing alert when it can without waiting, then closes.
  Error Close() override;
  Error SetDeadline(Deadline d) override { return raw_->SetDeadline(d); }
  Error SetReadDeadline(Deadline d) override { return raw_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return raw_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }
  const std::shared_ptr<SocketConn>& Raw() const { return raw_; }
  // The subject of the peer's certificate ("CN=client,O=Test"), "" without one.
  std::string PeerSubject() const;

  struct Impl;

 private:
  friend Result<std::shared_ptr<TLSConn>> NewTLSConn(std::shared_ptr<SocketConn> raw, const TLSConfig& cfg,
                                                     bool server);
  TLSConn(std::shared_ptr<SocketConn> raw, std::unique_ptr<Impl> impl);
  std::shared_ptr<SocketConn> raw_;
  std::unique_ptr<Impl> impl_;
};

// Prepares a TLS client over raw (nothing is sent yet). Fails for a bad
// configuration: no ServerName without InsecureSkipVerify, unreadable CA or
// key files.
Result<std::shared_ptr<TLSConn>> TLSClient(std::shared_ptr<SocketConn> raw, const TLSConfig& cfg);
// Prepares the server end over an accepted connection; CertFile and KeyFile
// are required.
Result<std::shared_ptr<TLSConn>> TLSServer(std::shared_ptr<SocketConn> raw, const TLSConfig& cfg);

// Connects to "host:port" and runs the client handshake, both within one
// time-out (none when ≤ 0). An empty ServerName becomes the host part of the
// address. The connection is closed on any failure.
Result<std::shared_ptr<TLSConn>> DialTLS(const Context& ctx, std::string_view address, TLSConfig cfg,
                                         Duration timeout);

}  // namespace tarnisol::platform::net
