// Internal to platform/http: the I/O pool, the byte stream (TCP or TLS) with
// its deadline watchdog, and error conversion. Included only by this folder's
// .cpp files; it pulls in Asio and OpenSSL.
#pragma once

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/http/readiness.hpp"
#include "platform/http/turn.hpp"

namespace tarnisol::platform::http::detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
// Each I/O thread runs an io_context of its own, so the handlers given to one
// context's executor never run at once: that executor serialises them as a
// strand would, without a strand's lock and queue.
using Strand = asio::io_context::executor_type;

// One io_context per I/O thread. IoContext() is the calling I/O thread's own
// (other threads get each in turn); NewStrand() is its executor.
asio::io_context& IoContext();
Strand NewStrand();
// The executor of the next context in turn: how accepted connections are
// spread over the I/O threads.
Strand NextStrand();

// "i/o timeout": a deadline passed during a network operation.
using net::ErrIOTimeout;

// An Asio, system or TLS failure as an Error ("connection refused", "EOF",
// "tls: ..."); timedOut turns a cancellation into ErrIOTimeout.
Error FromAsio(const boost::system::error_code& ec, bool timedOut = false);

// "ip:port" with IPv4-mapped addresses written as IPv4.
std::string EndpointText(const tcp::endpoint& ep);

// The allocator for the handler of a wait that may last long (a connection
// idle between requests, its deadline's timer): blocks of exactly the size
// asked. Asio's default hands out again the block an earlier operation of
// the thread freed when it is large enough, and a connection that then
// waits for minutes would hold the larger block all that time.
template <class T>
struct WaitAllocator {
  using value_type = T;
  WaitAllocator() = default;
  template <class U>
  WaitAllocator(const WaitAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { ::operator delete(p, n * sizeof(T)); }
  friend bool operator==(const WaitAllocator&, const WaitAllocator&) { return true; }
};

// Starts a wait that may last long: `start` is given `h` bound to
// WaitAllocator and to `ex`, as the I/O thread's own executor type where `ex`
// is one (the waiting operation is then a third smaller than with the
// type-erased executor).
template <class Handler, class Start>
void StartLongWait(const asio::any_io_executor& ex, Handler&& h, Start&& start) {
  if (const auto* own = ex.target<asio::io_context::executor_type>()) {
    start(asio::bind_allocator(WaitAllocator<void>(), asio::bind_executor(*own, std::forward<Handler>(h))));
  } else {
    start(asio::bind_allocator(WaitAllocator<void>(), asio::bind_executor(ex, std::forward<Handler>(h))));
  }
}

// A byte stream over TCP, optionally with TLS, with one deadline that, when
// it passes, cancels the pending operations (which then fail with
// ErrIOTimeout). All operations must run on one strand.
//
// TLS runs OpenSSL directly on the socket (non-blocking, through a small BIO
// of ours that never raises SIGPIPE) and waits for the socket with Asio: no
// buffers besides OpenSSL's own, which it gives back while a connection has
// nothing pending (SSL_MODE_RELEASE_BUFFERS).
class Stream final : public Conn {
 public:
  // `sock` may be open or not; `ex` is the strand the operations run on.
  Stream(tcp::socket sock, asio::any_io_executor ex);
  // An accepted socket, made non-blocking by its accept, from `peer`.
  Stream(tcp::socket sock, asio::any_io_executor ex, const tcp::endpoint& peer);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Hands the stream to coroutines running on `ex` (a stream taken from the
  // idle pool by another connection): the deadline is cleared.
  void Bind(asio::any_io_executor ex);
  // The executor the stream's operations and watchdog run on.
  const asio::any_io_executor& Executor() const { return ex_; }

  tcp::socket& Socket() { return sock_; }
  bool IsTLS() const { return ssl_ != nullptr; }
  SSL* NativeSSL() { return ssl_; }

  // Opens the socket and connects it.
  Task<Error> Connect(const tcp::endpoint& ep);
  // Wraps the TCP connection in TLS (no handshake yet).
  Error StartTLS(SSL_CTX* ctx);
  // Client side: server name (SNI for names) and peer verification.
  Error ClientHandshake(const std::string& serverName, bool verify);
  Task<Error> Handshake(bool server);

  // Some bytes; ErrEOF at the end.
  Task<Result<std::size_t>> ReadSome(char* p, std::size_t n);
  // One TLS read that does not wait: true when bytes came (`got`) or the
  // read failed (`err`, ErrEOF at the end), false when it must wait.
  bool TLSReadNow(char* p, std::size_t n, std::size_t& got, Error& err);
  Task<Error> WriteAll(std::span<const asio::const_buffer> bufs);
  // The part of WriteAll that needs no waiting, for callers on the request
  // road (a coroutine less): writes what a plain socket takes now. True when
  // all of `bufs` went or the write failed (`err`); false when the rest must
  // wait, `sent` bytes having gone (none for TLS), for WriteRest.
  bool WriteNow(std::span<const asio::const_buffer> bufs, Error& err, std::size_t& sent);
  // With `idle`, the waits for room are bounded by it since the last bytes
  // that went (within the deadline set), failing with ErrIOTimeout; the
  // deadline set is in force again after.
  Task<Error> WriteRest(std::span<const asio::const_buffer> bufs, std::size_t sent, nanoseconds idle = {});
  // Waits until bytes can be read (or the peer ended or failed) without
  // holding a buffer: how a connection waits for its next request.
  Task<Error> WaitReadable() override;
  // Whether the peer has gone: its end or a reset is all there is to read
  // (bytes it sent before its end count as its being there). Takes nothing
  // it sent: TLS records are taken into OpenSSL, their data left for the
  // next read. For a stream no read is waiting on; one system call.
  bool PeerGone();


  // The clock the deadlines are read on: `t`, or the system's when null.
  // Set before the first deadline.
  void SetTime(TimeSource* t) { time_ = t; }
  TimeSource* Time() const { return time_; }
  Clock::time_point Now() const { return time_ != nullptr ? time_->Mono() : Clock::now(); }
  // The turn's reading (TurnNow) on that clock: for the limits set on the
  // request road.
  Clock::time_point TurnTime() const { return TurnNow(time_); }
  // Deadline for the operations that follow; nullopt clears it.
  void SetDeadline(std::optional<Clock::time_point> t);
  const std::optional<Clock::time_point>& Deadline() const { return deadline_; }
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
    sock_.cancel(ec);
  }
  std::string RemoteAddr() const override { return remote_; }
  // Asked for rarely (a hijacked connection's): looked up on first use.
  std::string LocalAddr() const override;
  bool IsOpen() const { return open_; }
  // Why no I/O may start now (closed, deadline passed); none when it may.
  Error Unusable() const;

  // The BIO's side (socket calls and the errno of the last failed one).
  int sysErr_ = 0;

 private:
  // What the watchdog's timer handler reaches the stream by. The last
  // reference to a stream may go on any thread (with the handler that held
  // it), so the destructor clears `s` under `mu` and so waits for a handler
  // that is running.
  struct Watch {
    std::mutex mu;
    Stream* s = nullptr;
  };
  void ArmWatchdog(Clock::time_point t);
  void OnWatchdog(const std::shared_ptr<Watch>& w, const boost::system::error_code& ec);
  void UpdateRemote();
  void SetNonBlocking();
  // Waits until the socket is ready for `w`.
  Task<Error> WaitFor(tcp::socket::wait_type w);
  // What a wait that ended with `ec` comes to.
  Error Waited(const boost::system::error_code& ec) const;
  // The failure of an OpenSSL call that gave `sslErr`.
  Error TLSError(int sslErr);

  asio::any_io_executor ex_;
  // The buffer of a Write in progress (a stream has one writer at a time).
  asio::const_buffer writing_;
  std::shared_ptr<Watch> watch_;
  tcp::socket sock_;
  SSL* ssl_ = nullptr;
  // The watchdog's timer runs on the socket's own io_context; its type says
  // so, which keeps the executor it carries a pointer (a third of the timer:
  // every connection has one).
  asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type> timer_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> armedAt_;
  TimeSource* time_ = nullptr;
  bool timedOut_ = false;
  bool open_ = true;
  bool counted_ = false;  // counted as an open socket (NoteSocket)
  std::string remote_;
  mutable std::string local_;  // empty until LocalAddr asks
};

// A growable read buffer: bytes [begin, end) are unread input.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { Drop(); }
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
      Drop();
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
  // Frees the storage, or keeps a block of the common size for the next
  // buffer made on this thread: a client connection drops its buffer after
  // every request and takes a new one with the next.
  void Drop();
  std::unique_ptr<char[]> d_;
  std::size_t cap_ = 0, b_ = 0, e_ = 0;
};

// Frees the read buffer blocks the calling thread keeps for reuse.
void DropCachedReadBlocks();
// Frees the header blocks the calling thread keeps for reuse (header.cpp).
void DropCachedHeaderBlocks();

// Reads more input into `buf`, with room for at least `want` bytes (bodies
// ask for more, so they move in large pieces); ErrEOF at the end.
inline constexpr std::size_t kHeadReadSize = 4096;
inline constexpr std::size_t kBodyReadSize = 16384;
Task<Error> Fill(Stream& s, ReadBuffer& buf, std::size_t max, std::size_t want = kHeadReadSize);
// The same for a plain stream that may be used now (s.Unusable() is
// empty), as an operation awaited in the caller's own frame (no coroutine
// of its own, for the request road): `co_await FillPlain(...)` gives the
// Error.
inline auto FillPlain(Stream& s, ReadBuffer& buf, std::size_t max, std::size_t want = kHeadReadSize) {
  auto [p, n] = buf.Prepare(want, max);
  return AsyncReadSome(s.Socket(), asio::buffer(p, n), asio::deferred) |
         asio::deferred([&s, &buf](boost::system::error_code ec, std::size_t got) {
           if (got > 0) buf.Commit(got);
           return asio::deferred.values(got > 0 ? Error{} : ec ? FromAsio(ec, s.TimedOut()) : ErrEOF);
         });
}
// What the stream holds now, read without waiting (for a socket known to be
// readable): true when bytes came or the read failed (`err`: ErrEOF at the
// end), false when nothing is there yet (Fill then).
bool FillNow(Stream& s, ReadBuffer& buf, std::size_t max, Error& err);

// Counts requests that ended and sockets that closed; once enough did,
// the memory they freed is given back to the operating system (memory.cpp).
void NoteReleased(std::size_t n = 1);
// The context of I/O thread `i` (i < IoThreads()).
asio::io_context& IoContextAt(std::size_t i);
// The calling I/O thread's number; IoThreads() on any other thread.
std::size_t IoIndex();
// Counts the sockets open (+1, -1), so that Asio's socket states are made
// ahead of need, together; a close counts as a release too (memory.cpp).
void NoteSocket(int delta);

// The socket states in the pool of `ctx`'s reactor: those of registered
// descriptors and those kept for reuse (asio_private/socket_states_reach.cpp;
// socket_states.cpp where the reactor is out of reach).
struct SocketStateCount {
  std::size_t live = 0, free = 0;
  bool known = false;  // false where the pool is out of reach (no private Asio, io_uring)
};
SocketStateCount CountSocketStates(asio::io_context& ctx);
// Deletes the states that `ctx`'s pool keeps for reuse, then calls `done`
// with what the pool still holds. Call it on the thread that runs `ctx`;
// the deletion and `done` run later on that thread.
void TrimSocketStates(asio::io_context& ctx, std::function<void(SocketStateCount)> done);

// Keeps the descriptor out of child processes.
void SetCloseOnExec(int fd);

// Sets TCP keep-alive with `period` as idle time and interval, and no delay.
void TuneSocket(tcp::socket& s, nanoseconds keepAlive);

}  // namespace tarnisol::platform::http::detail
