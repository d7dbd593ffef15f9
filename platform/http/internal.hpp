// Internal to platform/http: the I/O pool, the byte stream (TCP or TLS) with
// its deadline watchdog, and error conversion. Included only by this folder's
// .cpp files; it pulls in Asio and OpenSSL.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "platform/http/http.hpp"

namespace tarnisol::platform::http::detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

asio::io_context& IoContext();
Strand NewStrand();

// "i/o timeout": a deadline passed during a network operation.
extern const Error ErrIOTimeout;

// An Asio, system or TLS failure as an Error ("connection refused", "EOF",
// "tls: ..."); timedOut turns a cancellation into ErrIOTimeout.
Error FromAsio(const boost::system::error_code& ec, bool timedOut = false);

// "ip:port" with IPv4-mapped addresses written as IPv4.
std::string EndpointText(const tcp::endpoint& ep);

// A byte stream over TCP, optionally with TLS, with one deadline that, when
// it passes, cancels the pending operations (which then fail with
// ErrIOTimeout). All operations must run on one strand.
class Stream final : public Conn {
 public:
  // `sock` may be open or not; `ex` is the strand the operations run on.
  Stream(tcp::socket sock, asio::any_io_executor ex);
  ~Stream() override;

  // Hands the stream to coroutines running on `ex` (a stream taken from the
  // idle pool by another connection): the deadline is cleared.
  void Bind(asio::any_io_executor ex);

  tcp::socket& Socket() { return tls_ ? tls_->next_layer() : sock_; }
  bool IsTLS() const { return tls_.has_value(); }
  SSL* NativeSSL() { return tls_ ? tls_->native_handle() : nullptr; }

  // Opens the socket and connects it.
  Task<Error> Connect(const tcp::endpoint& ep);
  // Wraps the TCP connection in TLS (no handshake yet).
  void StartTLS(ssl::context& ctx);
  Error ClientHandshake(const std::string& serverName, bool verify);
  Task<Error> Handshake(bool server);

  // Some bytes; ErrEOF at the end.
  Task<Result<std::size_t>> ReadSome(char* p, std::size_t n);
  Task<Error> WriteAll(std::span<const asio::const_buffer> bufs);

  // Deadline for the operations that follow; nullopt clears it.
  void SetDeadline(std::optional<Clock::time_point> t);
  bool TimedOut() const { return timedOut_; }
  void ClearTimedOut() { timedOut_ = false; }
  // Whether bytes are buffered inside TLS.
  bool TLSPending();

  // Conn
  Task<Result<std::size_t>> Read(std::span<char> buf) override { return ReadSome(buf.data(), buf.size()); }
  Task<Error> Write(std::string_view data) override;
  Task<Error> CloseWrite() override;
  void Close() override;
  void Cancel() override {
    boost::system::error_code ec;
    Socket().cancel(ec);
  }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }
  bool IsOpen() const { return open_; }

 private:
  struct Watch {
    Stream* s = nullptr;
  };
  void ArmWatchdog(Clock::time_point t);
  void OnWatchdog(const std::shared_ptr<Watch>& w, const boost::system::error_code& ec);
  void UpdateAddrs();

  asio::any_io_executor ex_;
  std::shared_ptr<Watch> watch_;
  tcp::socket sock_;
  std::optional<ssl::stream<tcp::socket>> tls_;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> armedAt_;
  bool timedOut_ = false;
  bool open_ = true;
  std::string remote_, local_;
};

// A growable read buffer: bytes [begin, end) are unread input.
class ReadBuffer {
 public:
  std::string_view Data() const { return {d_.get() + b_, e_ - b_}; }
  std::size_t Size() const { return e_ - b_; }
  void Consume(std::size_t n) {
    b_ += n;
    if (b_ >= e_) b_ = e_ = 0;
  }
  // Room for at least `want` more bytes (up to `max` in total).
  std::pair<char*, std::size_t> Prepare(std::size_t want, std::size_t max);
  void Commit(std::size_t n) { e_ += n; }
  std::size_t Capacity() const { return cap_; }
  // Frees the storage when nothing is buffered.
  void Release() {
    if (b_ == e_) {
      d_.reset();
      cap_ = b_ = e_ = 0;
    }
  }
  // Takes every unread byte out.
  std::string TakeAll() {
    std::string s(Data());
    b_ = e_ = 0;
    return s;
  }

 private:
  std::unique_ptr<char[]> d_;
  std::size_t cap_ = 0, b_ = 0, e_ = 0;
};

// Reads more input into `buf`, with room for at least `want` bytes (bodies
// ask for more, so they move in large pieces); ErrEOF at the end.
inline constexpr std::size_t kHeadReadSize = 4096;
inline constexpr std::size_t kBodyReadSize = 16384;
Task<Error> Fill(Stream& s, ReadBuffer& buf, std::size_t max, std::size_t want = kHeadReadSize);

// Keeps the descriptor out of child processes.
void SetCloseOnExec(int fd);

// Sets TCP keep-alive with `period` as idle time and interval, and no delay.
void TuneSocket(tcp::socket& s, nanoseconds keepAlive);

}  // namespace tarnisol::platform::http::detail
