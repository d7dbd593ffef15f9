// HTTP/1.1 server, client transport and reverse proxy.
//
// Everything runs on one process-wide pool of I/O threads (one per CPU the
// process may run on) as C++20 coroutines: handlers, forwardings and health
// requests are `Task`s that suspend on the network and never block their
// thread. Ordinary threads start work on the pool with Spawn and wait for a
// result with RunSync.
//
// Failures are platform::Error values; no exception leaves this layer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/net/net.hpp"
#include "platform/time/time_source.hpp"
#include "platform/http/buffer_pool.hpp"
#include "platform/http/header.hpp"
#include "platform/http/proxy_env.hpp"

namespace tarnisol::platform::http {

template <class T>
using Task = boost::asio::awaitable<T>;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// ---- Timings and limits ----

// Backend transport.
inline constexpr std::chrono::milliseconds kDialTimeout{500};
inline constexpr std::chrono::milliseconds kKeepAlivePeriod{1000};
inline constexpr int kMaxIdleConns = 8;
inline constexpr std::chrono::seconds kIdleConnTimeout{10};
// An idle connection at least this old is looked at once more before it
// carries a request: below the shortest keep-alive time-out of backends.
inline constexpr std::chrono::milliseconds kIdleRecheckAfter{500};
inline constexpr std::chrono::milliseconds kTLSHandshakeTimeout{500};
inline constexpr std::chrono::milliseconds kExpectContinueTimeout{500};
inline constexpr std::size_t kMaxResponseHeaderBytes = 10 << 20;
// 1xx answers (other than 101) skipped before a final answer.
inline constexpr int kMax1xxResponses = 5;
// Health client.
inline constexpr int kMaxRedirects = 10;
// Front server.
inline constexpr std::size_t kMaxHeaderBytes = 64 << 10;
inline constexpr std::size_t kMaxHeaderFields = 100;
inline constexpr std::chrono::seconds kReadHeaderTimeout{60};
// The least time between two accept failures passed on (acceptErrorLog).
inline constexpr std::chrono::seconds kAcceptErrorInterval{1};
// Unread request body the server discards to keep a connection open.
inline constexpr std::size_t kMaxPostHandlerReadBytes = 256 << 10;
// How often the server looks whether the clients of the requests in
// progress are still there (well within a second).
inline constexpr std::chrono::milliseconds kDepartureCheck{250};

// ---- Errors ----

extern const Error ErrServerClosed;    // "http: Server closed"
extern const Error ErrHijacked;        // "http: connection has been hijacked"
extern const Error ErrBodyNotAllowed;  // "http: request method or response status code does not allow body"
extern const Error ErrContentLength;   // "http: wrote more than the declared Content-Length"
extern const Error ErrNotSupported;    // "feature not supported"
extern const Error ErrMissingBody;     // "http: request body is incomplete" (client vanished mid-body)
// The framing of a request body is broken (a bad chunk line, a chunk size
// beyond 2^63-1): "http: invalid request body", the cause of the detailed
// failure a body read returns.
extern const Error ErrInvalidBody;
// The backend sent no answer head within the transport's
// responseHeaderTimeout: "net/http: timeout awaiting response headers".
extern const Error ErrResponseHeaderTimeout;
// No byte of a request body came within the server's bodyIdleTimeout:
// "http: request body timeout".
extern const Error ErrBodyTimeout;
// No byte of an answer went to the client within the server's
// writeIdleTimeout: "http: response write timeout".
extern const Error ErrWriteTimeout;
// The client of a request in progress has gone (its connection ended or
// was reset): "http: client went away", why its context is cancelled.
extern const Error ErrClientGone;

// Network failures are those of platform/net: net::OpError ("dial tcp
// 10.0.0.1:80: connect: connection refused", "close tcp 127.0.0.1:443: use of
// closed network connection") and net::ErrIOTimeout.

// ---- The I/O pool ----

// The number of I/O threads (CPUs in the process's affinity mask).
std::size_t IoThreads();
// Whether the calling thread is one of the I/O threads.
bool OnIoThread();
// Runs `fn` on the pool, on a strand of its own.
void Spawn(std::function<Task<void>()> fn);

// Runs `fn` on the pool and waits for its result. For ordinary threads (the
// periodic routine, start-up); calling it on an I/O thread could deadlock.
template <class T>
T RunSync(std::function<Task<T>()> fn) {
  auto p = std::make_shared<std::promise<T>>();
  auto fut = p->get_future();
  Spawn([p, fn = std::move(fn)]() -> Task<void> { p->set_value(co_await fn()); });
  return fut.get();
}

// ---- Memory ----

// The program's allocator, as the release of freed memory after a burst of
// connections uses it (memory.cpp). A program with an allocator of its own
// sets them at start-up; null ones are skipped, and malloc_trim gives back
// the C library allocator's free pages either way.
struct AllocatorHooks {
  // Takes the blocks that the calling thread's cache of the C library's
  // allocator holds out of it (into `out`), so they can be freed elsewhere.
  void (*takeThreadCache)(std::vector<void*>& out) = nullptr;
  // Frees such blocks so that they go back to the allocator, not to the
  // calling thread's cache.
  void (*freeBlocks)(const std::vector<void*>& blocks) = nullptr;
  // Empties the calling thread's cache of the program's allocator.
  void (*flushThreadCache)() = nullptr;
  // Gives the free pages of all the allocator's arenas back to the system.
  void (*purge)() = nullptr;
};
// Sets the hooks (the default: none). Any thread, any time.
void SetAllocatorHooks(const AllocatorHooks& hooks);

// ---- Streams ----

// A stream of body bytes. Read returns the number of bytes put into `buf`,
// 0 at the end of the body, or the failure.
class Body {
 public:
  virtual ~Body() = default;
  virtual Task<Result<std::size_t>> Read(std::span<char> buf) = 0;
  // Read's result when it is there without waiting (bytes already
  // received, the end, a failure); none when only Read can tell. For copy
  // loops: no coroutine for a read that does not wait.
  virtual std::optional<Result<std::size_t>> ReadNow(std::span<char>) { return std::nullopt; }
};

// A connection handed over by the server (Hijack) or by the transport (a 101
// answer). Its operations run on the strand of the coroutine that uses it; one
// Read and one Write may be outstanding at once on that strand.
class Conn {
 public:
  virtual ~Conn() = default;
  // Some bytes, or ErrEOF at the end of the stream.
  virtual Task<Result<std::size_t>> Read(std::span<char> buf) = 0;
  // Waits until Read has something to say (bytes, the end, a failure)
  // without holding a buffer; counts as the outstanding Read.
  virtual Task<Error> WaitReadable() { co_return Error{}; }
  // All of `data`.
  virtual Task<Error> Write(std::string_view data) = 0;
  // Ends the sending direction: TLS close_notify, or a TCP half-close.
  virtual Task<Error> CloseWrite() = 0;
  // Makes the outstanding operations fail without closing the connection.
  virtual void Cancel() = 0;
  // Closes the connection; outstanding operations fail.
  virtual void Close() = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
};

// A hijacked client connection with the bytes the server had already read
// past the request head.
struct Hijacked {
  std::unique_ptr<Conn> conn;
  std::string buffered;
};

// ---- Requests and responses ----

// Ends the work done for a request from outside it, on the request's
// strand (Go's request context, as far as forwarding needs one). The server
// cancels the context of a request whose client has gone; a transport ties
// to it the backend connection that a round trip made with it uses, from
// the round trip until the answer's body is read to its end or dropped, and
// cancelling closes that connection, so that what waits on it fails at once
// and it never goes back to the pool.
class RequestContext {
 public:
  RequestContext() = default;
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;
  // Why it was cancelled; none while it was not.
  const Error& Err() const { return err_; }
  // Keeps `why` (the first cause only) and closes the tied connection.
  void Cancel(Error why) {
    if (err_) return;
    err_ = std::move(why);
    if (Conn* c = std::exchange(tied_, nullptr)) c->Close();
  }
  // Ties `c`, which must stay until it is untied; Untie forgets it when it
  // is the one tied.
  void Tie(Conn* c) { tied_ = c; }
  void Untie(const Conn* c) {
    if (tied_ == c) tied_ = nullptr;
  }

 private:
  Error err_;
  Conn* tied_ = nullptr;
};

// A request: received by the server, or to be sent by the transport.
struct Request {
  std::string method = "GET";
  URL url;                 // server: parsed target; client: scheme and host name the peer
  std::string requestURI;  // server: the target exactly as received
  int protoMajor = 1, protoMinor = 1;
  http::Header header;
  std::string host;              // the Host value (client: empty means url.host)
  int64_t contentLength = 0;     // -1 unknown (chunked)
  bool close = false;            // "Connection: close" was asked for, or HTTP/1.0 without keep-alive
  std::string remoteAddr;        // server: "ip:port" of the peer, IPv4 as a.b.c.d
  bool tls = false;              // server: received over TLS
  http::Header trailer;          // server: complete once the body was read to its end
  std::shared_ptr<Body> body;    // none: no body
  // Server: cancelled when the client goes while the handler runs. Client:
  // what the round trip ties its backend connection to; it must outlive the
  // round trip and the answer's body. None: neither.
  RequestContext* ctx = nullptr;

  std::string Proto() const;
  // Whether the request asks to switch protocols (Connection: upgrade).
  bool IsUpgrade() const;
};

// The answer to a client request, streamed from the backend connection.
struct Response {
  int statusCode = 0;
  std::string status;  // "200 OK"
  int protoMajor = 1, protoMinor = 1;
  http::Header header;
  int64_t contentLength = -1;  // -1 unknown
  bool close = false;          // the backend will close the connection after it
  http::Header trailer;        // filled when the body was read to its end
  // The body; never null (an empty body reads 0 at once). Reading it to its
  // end returns the connection to the pool; dropping it early closes it.
  std::unique_ptr<Body> body;
  // For 101 Switching Protocols: the backend connection, positioned after
  // the answer's head.
  std::unique_ptr<Conn> upgraded;
};

// The server's side of one answer.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header map of the answer; changes after the head went out have no
  // effect, except for the values of trailers announced in "Trailer".
  virtual http::Header& Header() = 0;
  // Sets the status; only the first call counts. The head is sent with the
  // first flush or at the end of the handler.
  virtual void WriteHeader(int code) = 0;
  // Writes body bytes (200 is set first when no status was set).
  virtual Task<Result<std::size_t>> Write(std::string_view data) = 0;
  // Write's result when it is there without waiting (the bytes were taken
  // into the answer's buffer, or refused); none when only Write can do it.
  virtual std::optional<Result<std::size_t>> WriteNow(std::string_view) { return std::nullopt; }
  // Sends everything buffered so far.
  virtual Task<Error> Flush() = 0;
  // Hands the connection over; the server forgets it (Shutdown neither waits
  // for nor closes it). ErrNotSupported where that is impossible.
  virtual Task<Result<Hijacked>> Hijack() = 0;
};

using Handler = std::function<Task<void>(ResponseWriter&, Request&)>;

// Answers with status `code`, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and the body msg + "\n".
Task<void> ReplyError(ResponseWriter& w, std::string_view msg, int code);
// Go's net/http redirect answer: Location, and for GET and HEAD a short
// hypertext body naming the target.
Task<void> Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

// ---- Cookies ----

struct Cookie {
  enum class SameSite { kDefault, kLax, kStrict, kNone };
  std::string name, value, path, domain;
  int maxAge = 0;  // 0: none; < 0: "Max-Age=0"
  bool secure = false, httpOnly = false;
  SameSite sameSite = SameSite::kDefault;
  // The Set-Cookie value ("name=value; Path=/; SameSite=Strict"); empty for
  // an invalid name.
  std::string String() const;
};
// The cookies of the request's Cookie fields, in order; with a non-empty
// `name` only those of that name.
std::vector<Cookie> ReadCookies(const http::Header& h, std::string_view name = {});
// Adds a Set-Cookie field.
void SetCookie(http::Header& h, const Cookie& c);

// ---- Listeners and the server ----

class Listener {
 public:
  virtual ~Listener() = default;
  // "ip:port" of the listening socket.
  virtual std::string Addr() const = 0;
  virtual int Port() const = 0;
  // Closes the socket; a second close fails with a net::OpError whose op is
  // "close" and whose cause is ErrClosed.
  virtual Error Close() = 0;
};

// Listens on TCP at "host:port"; an empty host listens on every address.
// Fails as "listen tcp <addr>: bind: address already in use" and the like.
Result<std::shared_ptr<Listener>> Listen(std::string_view addr);

// Checks that the PEM certificate chain and key files can be read, parsed
// and belong together.
Error LoadX509KeyPair(const std::string& certFile, const std::string& keyFile);

struct ServerOptions {
  Handler handler;
  // 0 means no limit. readTimeout covers the head and body of a request from
  // its first byte; readHeaderTimeout the head from its first byte (a head
  // that misses it is closed without an answer); writeTimeout the answer,
  // from the end of the request head; idleTimeout the wait for a request on
  // a connection that carries none (the first one too) and for the rest of
  // an answered request's body; tlsHandshakeTimeout the TLS handshake from
  // the connection's start (0: the smallest of the read, read-header and
  // write limits). A request in progress is bounded only by readTimeout and
  // writeTimeout, its body by bodyIdleTimeout and its answer by
  // writeIdleTimeout, a hijacked connection by nothing. A request whose
  // client goes while its handler runs (the client's end, or a reset, is
  // all that is left to read; looked at every kDepartureCheck) has its
  // context cancelled, and its connection closes after the handler.
  nanoseconds readTimeout{0};
  nanoseconds readHeaderTimeout{kReadHeaderTimeout};
  nanoseconds writeTimeout{0};
  nanoseconds idleTimeout{0};
  nanoseconds tlsHandshakeTimeout{0};
  // The longest wait for the next bytes of a request body the handler
  // reads; past it the read fails with ErrBodyTimeout and the connection
  // closes after the answer. A body that keeps coming, however slowly, is
  // never cut. 0: no limit.
  nanoseconds bodyIdleTimeout{0};
  // The longest wait for room to send more of an answer (its head or body)
  // to the client; past it the write fails with ErrWriteTimeout and the
  // connection closes. An answer that keeps moving, however slowly, is
  // never cut, nor is a hijacked connection. 0: no limit.
  nanoseconds writeIdleTimeout{0};
  std::size_t maxHeaderBytes = kMaxHeaderBytes;    // answered 431 beyond
  std::size_t maxHeaderFields = kMaxHeaderFields;  // answered 431 beyond
  // Receives the server's own error reports, one line each; none: dropped.
  std::function<void(std::string_view)> errorLog;
  // Receives the failures of accepting a connection that serving retries
  // after (out of descriptors or memory): the first at once, then at most
  // one every kAcceptErrorInterval while they last, each with the number
  // since the one before that were not passed on. None: dropped.
  std::function<void(const Error& err, uint64_t untold)> acceptErrorLog;
  // The clock of the connections' limits, the accept failures' pacing and
  // the Date field; none: the system's, read without a virtual call. The
  // watchdog that cuts a wait past a limit sleeps on real time either way.
  std::shared_ptr<TimeSource> time;
};

class Server {
 public:
  explicit Server(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves plain HTTP on the listener until Shutdown or Close; blocks the
  // calling (ordinary) thread. Returns ErrServerClosed after those.
  Error Serve(std::shared_ptr<Listener> l);
  // Serves TLS with the key pair read now from the PEM files: TLS 1.2 and
  // later, ECDHE with AES-GCM or ChaCha20-Poly1305, ALPN "http/1.1". A key
  // pair that cannot be loaded ends serving at once with the loading error.
  Error ServeTLS(std::shared_ptr<Listener> l, const std::string& certFile, const std::string& keyFile);
  // Graceful shutdown: closes the listeners, closes the connections that
  // carry no request at once (idle, in their TLS handshake, part way through
  // a head), lets active requests finish and closes their connections after
  // them. Returns
  // no error when all are done, else ErrDeadlineExceeded at the deadline
  // (connections still active are left running). Hijacked connections are
  // neither waited for nor closed. Blocks; not for I/O threads.
  Error Shutdown(Clock::time_point deadline);
  // Closes the listeners and every connection at once.
  Error Close();
  // The number of connections not hijacked and not yet closed.
  std::size_t ActiveConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// ---- Backend transport ----

struct TransportOptions {
  // Shared by all addresses of a name, tried one after another: those of the
  // first family the resolver lists, then the others (IPv4 and IPv6).
  nanoseconds dialTimeout = kDialTimeout;
  nanoseconds keepAlive = kKeepAlivePeriod;
  int maxIdleConns = kMaxIdleConns;  // in total
  nanoseconds idleConnTimeout = kIdleConnTimeout;
  // An idle connection that the backend closed (or sent anything on) is
  // dropped when a request would take it, once its I/O thread has seen
  // that. One idle at least this long is also looked at (a peek at its
  // socket) before it is used again, for a close not seen yet.
  nanoseconds idleRecheck = kIdleRecheckAfter;
  nanoseconds tlsHandshakeTimeout = kTLSHandshakeTimeout;
  nanoseconds expectContinueTimeout = kExpectContinueTimeout;
  bool insecureSkipVerify = false;
  // The forward proxy of each request; none: connect directly.
  ProxyFunc proxy = ProxyFromEnvironment();
  std::size_t maxResponseHeaderBytes = kMaxResponseHeaderBytes;
  // The wait for the answer's head once the request (and its body) went
  // out; 0: no limit of its own. Past it the round trip fails with
  // ErrResponseHeaderTimeout and the connection is closed.
  nanoseconds responseHeaderTimeout{0};
  // The clock of the limits above and of the idle connections' ages; none:
  // the system's, read without a virtual call.
  std::shared_ptr<TimeSource> time;
};

// Sends requests to backends over pooled keep-alive connections.
class Transport {
 public:
  static std::shared_ptr<Transport> New(TransportOptions opts = {});
  virtual ~Transport() = default;

  // Sends the request (url.scheme "http" or "https", url.host the peer; the
  // Host field is req.host, else url.host) and returns the answer once its
  // head arrived. The deadline, when given, also bounds reading the body.
  // A request without User-Agent (or with an empty one) is sent without.
  virtual Task<Result<std::unique_ptr<Response>>> RoundTrip(
      Request& req, std::optional<Clock::time_point> deadline = std::nullopt) = 0;
  // Closes the idle connections.
  virtual void CloseIdleConnections() = 0;
  virtual std::size_t IdleConnections() const = 0;
  // The clock its limits are read on (TransportOptions::time); none: the
  // system's.
  virtual TimeSource* Time() const { return nullptr; }
};

// ---- Health client ----

struct FetchResult {
  int statusCode = 0;
  http::Header header;
  std::string body;  // at most `keepBody` bytes of it
  URL url;           // the address that answered (after redirects)
};

// Reads a body to its end, keeping its first `keep` bytes in `kept` (when
// given). Reaching the end is no failure; a read failure is returned.
Task<Error> DrainBody(Body& body, std::size_t keep = 0, std::string* kept = nullptr);

// Reads the body of the answer that Get ends with.
using BodyReader = std::function<Task<Error>(Body&)>;

// GET `url` with the given header fields, following at most kMaxRedirects
// redirects (301, 302, 303 continue as GET; 307 and 308 keep the method),
// and read the body to its end; `timeout` covers all of it. Failures read
// `Get "<url>": <cause>` ("stopped after 10 redirects", time-outs, ...).
Task<Result<FetchResult>> Get(Transport& t, std::string url, http::Header header, nanoseconds timeout,
                              std::size_t keepBody = 0);
// The same with the final body read by `read` (FetchResult::body stays
// empty); its failure fails the GET.
Task<Result<FetchResult>> Get(Transport& t, std::string url, http::Header header, nanoseconds timeout,
                              BodyReader read);
// The same for ordinary threads.
Result<FetchResult> GetSync(std::shared_ptr<Transport> t, std::string url, http::Header header,
                            nanoseconds timeout, std::size_t keepBody = 0);

// ---- Reverse proxy ----

struct ReverseProxyOptions {
  // Adjusts the outgoing copy `out` of the request `in` (url.scheme and
  // url.host at least). Runs after the hop-by-hop fields were removed from
  // `out`, so what it sets reaches the backend.
  std::function<void(Request& out, const Request& in)> director;
  std::shared_ptr<Transport> transport;
  // Copy buffers; none: a private 32 KiB buffer per forwarding.
  std::shared_ptr<ProxyBufferPool> bufferPool;
  // An answer with this status (0: none) counts as the backend's failure:
  // neither its head nor its body reaches the client, so that the caller
  // decides what the client sees.
  int failStatus = 0;
  // The error log, one line each; none: dropped.
  std::function<void(std::string_view)> errorLog;
};

// A client's upgraded connection joined to its backend's, handed to the
// caller of Forward before it runs (ProxyOutcome::tunnel).
class PendingTunnel {
 public:
  virtual ~PendingTunnel() = default;
  // Runs the tunnel on the connection's strand, both ways, until either
  // side ends; then calls `ended` there. Dropped unstarted, it closes both
  // connections.
  virtual void Start(std::function<void()> ended) = 0;
};

// What one forwarding came to.
struct ProxyOutcome {
  enum class Failure {
    kNone,     // the backend answered and its answer went to the client (or the tunnel ran)
    kBackend,  // not reached, failed before its answer's head, or answered failStatus
    kClient,   // the client went away (its body's read failed, or its context was cancelled), or
               // its body's framing is broken
  };
  Failure failure = Failure::kNone;
  // With a failure: why (none for an answer with failStatus). For kClient
  // the body's read error (ErrInvalidBody for broken framing), or why the
  // request's context was cancelled.
  Error err;
  // The status the backend answered; 0 when no answer came.
  int status = 0;
  // Whether anything reached the client's writer: a status, body bytes or
  // the connection itself. Once it has, a failure can only cut the answer.
  bool written = false;
  // Whether bytes of the request body were taken from the client (a second
  // forwarding could not send them again).
  bool bodyRead = false;
  // With handOverTunnel, after a 101 answer whose head went to the client:
  // the tunnel, for the caller to start.
  std::shared_ptr<PendingTunnel> tunnel;

  bool Ok() const { return failure == Failure::kNone; }
};

// Forwards requests to one backend. X-Forwarded-For gets ", <peer IP>"
// appended (or is set to it); hop-by-hop fields are removed both ways;
// bodies are re-framed and streamed; 101 answers are tunnelled both ways
// until either side ends. A failure after the answer's status went out cuts
// the client's connection (a truncated answer); it is not a failure of the
// forwarding.
class ReverseProxy {
 public:
  explicit ReverseProxy(ReverseProxyOptions opts);
  // Forwards the request and says what happened; on a failure before
  // anything was written the answer is left to the caller. A 101 answer is
  // tunnelled before Forward returns, or with handOverTunnel handed back
  // unstarted (ProxyOutcome::tunnel): a caller whose request road should
  // not stay waiting, with all it holds, for as long as a websocket lasts.
  Task<ProxyOutcome> Forward(ResponseWriter& w, Request& r, bool handOverTunnel = false);
  // Forward, answering 502 with no body (and logging "http: proxy error:
  // <err>") for a failure before anything was written.
  Task<void> ServeHTTP(ResponseWriter& w, Request& r);

 private:
  ReverseProxyOptions o_;
};

std::shared_ptr<ReverseProxy> NewReverseProxy(ReverseProxyOptions opts);

}  // namespace tarnisol::platform::http
