// Plain sockets (and TLS on them) toward a server on loopback, and a
// backend on raw sockets: what a peer sends and reads byte for byte, with no
// HTTP library of ours in between.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarnisol::testing {

// A TCP connection to 127.0.0.1:port; -1 on failure.
int Dial(int port);
// Sends all of `data`; false when the connection failed.
bool SendAll(int fd, std::string_view data);
// Reads until the peer closes (true) or `limit` passes (false); what came is
// appended to `got`.
bool ClosedWithin(int fd, std::chrono::milliseconds limit, std::string* got = nullptr);
// Reads until what came (appended to `got`) holds `needle` (true), or the
// peer closes or `limit` passes (false).
bool ReadUntil(int fd, std::string_view needle, std::chrono::milliseconds limit, std::string& got);
// A plain TCP client: sends `data` in one write, optionally closes at once
// without reading, else reads until the peer closes or `timeout` passes.
std::string RawExchange(int port, const std::string& data, bool closeAfterSend = false,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Whether something accepts connections on 127.0.0.1:port.
bool PortOpen(int port);
// A port that was free a moment ago.
int FreePort();

// One answer read off the wire.
struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case
  std::string body;
  std::string Get(std::string_view name) const;
};
// Parses the first answer of `raw` (Content-Length, chunked, or to the end).
RawResponse ParseResponse(const std::string& raw);

// Counts the occurrences of `needle`.
int Count(const std::string& hay, std::string_view needle);

// The descriptors the process has open.
std::size_t OpenDescriptors();

// A client connection, plain or TLS (no certificate check), on a blocking
// socket; with `rcvbuf`, its receive buffer has that size (and does not
// grow). Closed when it goes out of scope.
class FrontClient {
 public:
  FrontClient(int port, bool tls, int rcvbuf = 0);
  ~FrontClient();
  FrontClient(const FrontClient&) = delete;
  FrontClient& operator=(const FrontClient&) = delete;
  // Connected (and through the TLS handshake).
  bool ok() const { return fd_ >= 0; }
  bool Send(std::string_view data);
  // Appends what comes within `limit` and what follows it without a wait,
  // at most `most` bytes: false when the peer ended or failed, or nothing
  // came.
  bool Read(std::string& got, std::chrono::milliseconds limit, std::size_t most = 64 << 10);
  // Reads until `got` holds at least `n` bytes (false when the peer ended
  // first or `limit` passed).
  bool ReadUntil(std::string& got, std::size_t n, std::chrono::milliseconds limit);
  // Reads until the peer ends (true) or `limit` passes.
  bool ReadToEnd(std::string& got, std::chrono::milliseconds limit);
  // Ends the sending side (a TCP half-close; no TLS close_notify).
  bool EndSending();
  // Closes the connection without a TLS close_notify; with `reset`, so that
  // the peer gets a reset instead of an orderly end.
  void Leave(bool reset);

 private:
  int fd_ = -1;
  void* ctx_ = nullptr;  // SSL_CTX
  void* ssl_ = nullptr;  // SSL
};

// A backend on raw sockets at 127.0.0.1 that answers every request at once
// with "ok", except:
//   /stall-head           no answer at all
//   /stall-body           a head announcing 1,000,000 bytes and 100 of them
//   /stream?bytes=N       a head announcing N bytes and all of them, as fast
//                         as the socket takes them
// Request bodies are not expected. It closes each connection its peer ends
// or resets.
class RawBackend {
 public:
  RawBackend();
  ~RawBackend();
  RawBackend(const RawBackend&) = delete;
  RawBackend& operator=(const RawBackend&) = delete;
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  // Requests to /stall-head and /stall-body so far.
  int Stalled() const { return stalled_.load(); }
  // Connections open whose answer is stalled or not all sent.
  int Held() const { return held_.load(); }
  int port = 0;

 private:
  void Run();
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> stalled_{0}, held_{0};
  std::thread thread_;
};

}  // namespace tarnisol::testing
