// Blocking stream connections with deadlines: TCP (dial with a context and a
// connect time-out, listen, accept) and a TLS client over a TCP connection.
//
//   auto [ctx, cancel] = WithCancel(Context::Background());
//   auto c = net::DialTCP(ctx, "db.example:9405", Second);   // bounded connect
//   (*c)->SetDeadline(net::After(2 * Second));              // absolute, both ways
//   (*c)->WriteAll("hello");
//   auto n = (*c)->Read(buf);                               // ErrEOF at the end
//   (*c)->SetDeadline(net::kNoDeadline);
//
//   auto t = net::TLSClient(*c, {.ServerName = "db.example"});
//   (*t)->Handshake();                  // bounded by the TCP connection's deadlines
//
// Deadlines are points on the monotonic clock; kNoDeadline clears one. A
// deadline that has passed fails the operation with a time-out (IsTimeout),
// also one that is already blocked when the deadline is moved. Read and Write
// may run at once on different threads (one reader, one writer). Close wakes
// both; later calls fail with "use of closed network connection". Failures
// are OpError values in the platform's form: "dial tcp 127.0.0.1:9405:
// connect: connection refused", "read tcp 127.0.0.1:5555->127.0.0.1:9405:
// i/o timeout".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"

namespace tarnisol::platform::net {

using Deadline = MonoClock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();
// The deadline d from now.
inline Deadline After(Duration d) { return MonoClock::now() + d.Chrono(); }

// "i/o timeout": an expired deadline (IsTimeout is true).
extern const Error ErrIOTimeout;
// "operation was canceled": the context of a dial was cancelled.
extern const Error ErrOperationCanceled;

// A failed network operation: "<op> <net> [<source>->]<addr>: <cause>".
class OpError final : public ErrorValue {
 public:
  OpError(std::string op, std::string net, std::string source, std::string addr, Error err)
      : op_(std::move(op)), net_(std::move(net)), source_(std::move(source)), addr_(std::move(addr)),
        err_(std::move(err)) {}
  std::string Message() const override;
  std::span<const Error> Causes() const override { return {&err_, 1}; }
  bool Timeout() const override { return IsTimeout(err_); }
  const std::string& Op() const { return op_; }
  const Error& Err() const { return err_; }

 private:
  std::string op_, net_, source_, addr_;
  Error err_;
};

// A stream connection.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte (unless buf is empty); ErrEOF at the end.
  virtual Result<std::size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all the bytes, or fails with the count written so far lost.
  virtual Error Write(std::span<const uint8_t> buf) = 0;
  Error WriteAll(std::string_view s) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  virtual Error Close() = 0;
  // Deadlines for reads and writes; kNoDeadline clears.
  virtual Error SetDeadline(Deadline d) = 0;
  virtual Error SetReadDeadline(Deadline d) = 0;
  virtual Error SetWriteDeadline(Deadline d) = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

class TCPConn final : public Conn {
 public:
  // Takes a connected, non-blocking socket.
  explicit TCPConn(int fd);
  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  Result<std::size_t> Read(std::span<uint8_t> buf) override;
  Error Write(std::span<const uint8_t> buf) override;
  Error Close() override;
  Error SetDeadline(Deadline d) override;
  Error SetReadDeadline(Deadline d) override;
  Error SetWriteDeadline(Deadline d) override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  // For layers over the socket (TLS): the descriptor, and waits until it is
  // readable or writable within the deadline of that direction.
  int Fd() const { return fd_; }
  Error WaitReadable() { return Wait(true); }
  Error WaitWritable() { return Wait(false); }
  // An OpError for `op` on this connection.
  Error OpErr(const char* op, Error cause) const;

 private:
  Error Wait(bool read);
  bool Enter();
  void Leave();
  void Signal(int which);

  int fd_;
  int wake_[2];  // eventfds that wake a blocked reader / writer
  std::string local_, remote_;
  mutable std::mutex mu_;
  Deadline rd_ = kNoDeadline, wd_ = kNoDeadline;
  bool closed_ = false, released_ = false;
  int users_ = 0;
};

// Connects to "host:port" (a name is resolved and its addresses tried in
// order). The connect ends early when ctx is done; `timeout` > 0 bounds it as
// well. TCP_NODELAY is set, as on the platform.
Result<std::shared_ptr<TCPConn>> DialTCP(const Context& ctx, std::string_view address, Duration timeout = Duration());

class TCPListener {
 public:
  explicit TCPListener(int fd);
  ~TCPListener();
  // Waits for a connection; Close wakes it ("use of closed network connection").
  Result<std::shared_ptr<TCPConn>> Accept();
  Error Close();
  // "127.0.0.1:40123".
  std::string Addr() const { return addr_; }

 private:
  int fd_;
  int wake_;
  std::string addr_;
  std::mutex mu_;
  bool closed_ = false;
  int users_ = 0;
};

// Listens on "host:port" ("127.0.0.1:0" picks a free port).
Result<std::unique_ptr<TCPListener>> ListenTCP(std::string_view address);

struct TLSConfig {
  // The name sent as SNI (not for an IP literal) and checked against the
  // certificate (an IP literal against its IP addresses).
  std::string ServerName;
  // No verification of the peer's certificate at all.
  bool InsecureSkipVerify = false;
  // Trust these CAs (PEM) instead of the system store.
  std::string CAFile;
  // A client certificate and its key (PEM), offered when both are set.
  std::string CertFile, KeyFile;
};

// A TLS client (TLS 1.2 or later) over a TCP connection, which it owns. Its
// deadlines are those of the TCP connection.
class TLSConn final : public Conn {
 public:
  ~TLSConn() override;
  // The handshake, bounded by the TCP connection's deadlines; Read and Write
  // run it first when it has not been run.
  Error Handshake();

  Result<std::size_t> Read(std::span<uint8_t> buf) override;
  Error Write(std::span<const uint8_t> buf) override;
  // Sends the closing alert when it can without waiting, then closes.
  Error Close() override;
  Error SetDeadline(Deadline d) override { return raw_->SetDeadline(d); }
  Error SetReadDeadline(Deadline d) override { return raw_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return raw_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }
  const std::shared_ptr<TCPConn>& Raw() const { return raw_; }

  struct Impl;

 private:
  friend Result<std::shared_ptr<TLSConn>> TLSClient(std::shared_ptr<TCPConn> raw, const TLSConfig& cfg);
  TLSConn(std::shared_ptr<TCPConn> raw, std::unique_ptr<Impl> impl);
  std::shared_ptr<TCPConn> raw_;
  std::unique_ptr<Impl> impl_;
};

// Prepares a TLS client over raw (nothing is sent yet). Fails for a bad
// configuration: no ServerName without InsecureSkipVerify, unreadable CA or
// key files.
Result<std::shared_ptr<TLSConn>> TLSClient(std::shared_ptr<TCPConn> raw, const TLSConfig& cfg);

}  // namespace tarnisol::platform::net
