// Internal to the front server: its shared state (server.cpp), one client
// connection (connection.cpp) and the request body and response writer that
// a handler is given (response_writer.cpp).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http/internal.hpp"
#include "platform/http/parser.hpp"

namespace tarnisol::platform::http {

namespace detail {
class ListenerImpl;
struct ConnState;
}  // namespace detail

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions o;
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> shuttingDown{false};
  std::vector<std::shared_ptr<detail::ListenerImpl>> listeners;
  std::unordered_map<detail::ConnState*, std::shared_ptr<detail::ConnState>> conns;

  void Log(std::string_view line) {
    if (o.errorLog) o.errorLog(line);
  }
  // False once shutting down: the connection is not served.
  bool Track(const std::shared_ptr<detail::ConnState>& c);
  void Untrack(detail::ConnState* c);
  // Refuses new connections and closes the listeners (the first failure
  // is returned); each connection open at that moment is closed on its
  // strand when `close` holds for it.
  Error StopListening(bool (*close)(const detail::ConnState&));

  Task<void> AcceptLoop(std::shared_ptr<detail::ListenerImpl> l, std::shared_ptr<SSL_CTX> tls,
                        std::shared_ptr<std::promise<Error>> done);
  Error ServeOn(std::shared_ptr<Listener> l, std::shared_ptr<SSL_CTX> tls);

  // One connection (connection.cpp), from its acceptance to its close.
  void StartConn(detail::tcp::socket sock, std::shared_ptr<SSL_CTX> tls, const detail::tcp::endpoint& peer);
};

namespace detail {

// What a connection is doing. Only a connection in kActive carries a
// request that shutdown waits for; the others are closed at once.
enum class Phase { kHandshake, kIdle, kHead, kActive, kDrain };

// The reading state of requests: the input buffer and the parser. Made when
// the bytes of a request arrive and dropped whenever the connection has
// nothing buffered, so a connection waiting for its next request holds no
// buffer.
struct Reading {
  Reading(std::size_t headerLimit, std::size_t maxFields)
      : parser(true, headerLimit, maxFields), headerLimit(headerLimit), maxFields(maxFields) {}
  ReadBuffer buf;
  Parser parser;
  const std::size_t headerLimit, maxFields;

  // A reading state for the calling thread's connection, made anew or
  // taken from those its connections gave back.
  static std::unique_ptr<Reading> Take(std::size_t headerLimit, std::size_t maxFields);
  // Gives one back for reuse (its buffer freed or kept for reuse first).
  static void GiveBack(std::unique_ptr<Reading> r);
};

// Frees the reading states the calling thread keeps for reuse.
void DropCachedReadings();
// Frees the strings of answers the calling thread keeps for reuse.
void DropCachedAnswerStrings();

// One client connection. Its members are touched only on its strand `ex`.
struct ConnState {
  ConnState(std::shared_ptr<Server::Impl> s, std::unique_ptr<Stream> st, asio::any_io_executor e)
      : srv(std::move(s)), stream(std::move(st)), ex(std::move(e)) {}
  std::shared_ptr<Server::Impl> srv;
  std::unique_ptr<Stream> stream;  // none once hijacked
  std::unique_ptr<Reading> rd;     // none while waiting for a request
  asio::any_io_executor ex;
  Phase phase = Phase::kHandshake;
  bool tls = false;
  bool broken = false;  // a read or write failed: the connection is not kept
  // The handler's read of the body, or a write of its answer, waits on the
  // stream (and will see the client's end or reset itself).
  bool reading = false, writing = false;

  // The client's address (the stream keeps it; none once hijacked).
  std::string Remote() const { return stream ? stream->RemoteAddr() : std::string(); }
};

// The request body as the handler reads it: first the bytes decoded with the
// head, then from the connection. Detached (reads fail) once the handler
// returned.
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

// The response writer of one request on a connection: buffers small writes,
// frames the body (Content-Length when the whole answer is known, chunked
// otherwise on HTTP/1.1), sends trailers, hands the connection over.
class ServerWriter final : public ResponseWriter {
 public:
  ServerWriter(ConnState* c, Request* r, bool keepAlive);
  ~ServerWriter() override;

  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override;
  Task<Result<std::size_t>> Write(std::string_view data) override;
  std::optional<Result<std::size_t>> WriteNow(std::string_view data) override;
  Task<Error> Flush() override;
  Task<Result<http::Hijacked>> Hijack() override;

  // Completes the answer after the handler returned, the caller sending
  // what FinishPieces lays out: FinishPieces is false when nothing is left
  // to send (the answer is complete, or failed: `err`); else Finished takes
  // how the send of `pieces` went.
  bool FinishPieces(std::span<const asio::const_buffer>& pieces, Error& err);
  void Finished(Error e);

  bool IsHijacked() const { return hijacked_; }
  bool CloseAfter() const { return closeAfter_ || !keepAlive_; }
  void SetCloseAfter() { closeAfter_ = true; }

 private:
  static constexpr std::size_t kBufferLimit = 16 << 10;
  // Up to this size a body that is all buffered goes with the head.
  static constexpr std::size_t kJoinedBody = 4 << 10;

  void DecideDeclaredLength();
  void BuildHead();
  // The checks and the count of body bytes written; the failure, if any.
  Error Admit(std::string_view data);
  // Lays out in out_ what goes next: the head (once), the pending bytes and
  // `extra`, with `last` also the end of a chunked body. The count of
  // buffers.
  std::size_t Layout(std::string_view extra, bool last);
  // After a send: the pending bytes went, or the connection is broken.
  void Sent(const Error& e);
  // After the last send: a body shorter than declared ends the connection.
  void Ended();
  // Sends what Layout lays out.
  Task<Error> Send(std::string_view extra, bool last);

  ConnState* c_;
  Request* r_;
  bool keepAlive_;
  bool isHead_ = false;
  http::Header header_;
  int status_ = 0;
  bool headSent_ = false, decided_ = false, chunked_ = false, chunkedForced_ = false;
  bool hijacked_ = false, closeAfter_ = false;
  int64_t declared_ = -1, written_ = 0;
  std::string head_, pending_, tail_;
  std::vector<std::string> trailers_;
  Error failed_;
  std::array<asio::const_buffer, 6> out_;
  char chunkHead_[24];
};

// Reads and drops the rest of a request body, up to kMaxPostHandlerReadBytes
// in all; whether it ended within that. (A frame of its own, so that idle
// connections do not carry its scratch buffer.)
Task<bool> DrainBody(ConnState& c, std::size_t already);

}  // namespace detail
}  // namespace tarnisol::platform::http
