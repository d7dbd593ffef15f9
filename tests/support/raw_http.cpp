/*
 * Speaks to loopback servers over bare sockets, optionally with TLS, parses raw HTTP answers, and
 * runs a small backend that can stall or stream. The free functions take a descriptor from Dial
 * and share one timed read loop, ReadFor. FrontClient keeps its own descriptor, where -1 means not
 * connected and makes sending and reading fail. RawBackend serves its connections from one thread
 * with poll on non-blocking sockets; tests see its progress through the atomic counters stalled_
 * and held_.
 */
#include "tests/support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace tarnisol::testing {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would by
    // default end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

enum class ReadEnd { kEnough, kClosed, kLimit };

// Reads, appending to `got`, until `enough(got)`, the peer closes or
// `limit` passes.
template <class Enough>
ReadEnd ReadFor(int fd, std::chrono::milliseconds limit, std::string& got, Enough enough) {
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  // The condition is tested before the first read, so a needle already in `got` succeeds without
  // touching the socket.
  while (!enough(got)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ReadEnd::kLimit;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return ReadEnd::kLimit;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A reset or other receive error counts as closed, just like an orderly end.
    if (n <= 0) return ReadEnd::kClosed;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return ReadEnd::kEnough;
}

}  // namespace

bool ClosedWithin(int fd, std::chrono::milliseconds limit, std::string* got) {
  std::string dropped;
  std::string& into = got ? *got : dropped;
  // What is not kept is dropped as it comes.
  return ReadFor(fd, limit, into, [got](std::string& g) {
           // The condition never holds, so the read ends by close or by limit. Without `got`, the
           // buffer is emptied before the next read and stays at one chunk at most.
           if (!got) g.clear();
           return false;
         }) == ReadEnd::kClosed;
}

bool ReadUntil(int fd, std::string_view needle, std::chrono::milliseconds limit, std::string& got) {
  return ReadFor(fd, limit, got, [needle](std::string& g) { return g.find(needle) != std::string::npos; }) ==
         ReadEnd::kEnough;
}

std::string RawExchange(int port, const std::string& data, bool closeAfterSend, std::chrono::milliseconds timeout) {
  int fd = Dial(port);
  if (fd < 0) return "";
  (void)SendAll(fd, data);
  std::string out;
  // Reads even if sending failed, since the server may have answered before it closed.
  if (!closeAfterSend) (void)ClosedWithin(fd, timeout, &out);
  ::close(fd);
  return out;
}

bool PortOpen(int port) {
  int fd = Dial(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Binds to port 0 so that the system picks a port, then asks which one it was. The port is
// released on return, so another process can take it before the caller does; 0 means failure.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::string RawResponse::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The first match wins, and `name` must be lower case, as ParseResponse stores the names that
    // way.
    if (k == name) return v;
  }
  return "";
}

RawResponse ParseResponse(const std::string& raw) {
  RawResponse r;
  auto end = raw.find("\r\n\r\n");
  // Twelve bytes are the least that hold a status: in "HTTP/1.1 200" the code starts at offset 9
  // and is 3 long. Without a full head the status stays 0.
  if (end == std::string::npos || raw.size() < 12) return r;
  r.status = std::atoi(raw.substr(9, 3).c_str());
  std::size_t pos = raw.find("\r\n") + 2;
  // The last header's line end is the first half of the blank-line mark, so it is found at `end`
  // and pos becomes end + 2, which stops the loop. With no headers pos starts there already.
  while (pos < end) {
    auto eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    // A line without a colon becomes a name with an empty value, since substr takes npos as the
    // whole line.
    std::string k = line.substr(0, colon);
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string v = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.headers.emplace_back(k, v);
    pos = eol + 2;
  }
  std::string rest = raw.substr(end + 4);
  if (r.Get("transfer-encoding") == "chunked") {
    std::size_t p = 0;
    while (p < rest.size()) {
      auto eol = rest.find("\r\n", p);
      if (eol == std::string::npos) break;
      // The size is hexadecimal, and strtoul stops at a chunk extension. For
      // "5\r\nhello\r\n0\r\n\r\n" eol is 1, the data starts at 3, and p moves to 1 + 2 + 5 + 2 =
      // 10, the closing "0".
      std::size_t n = std::strtoul(rest.substr(p, eol - p).c_str(), nullptr, 16);
      if (n == 0) break;
      r.body += rest.substr(eol + 2, n);
      p = eol + 2 + n + 2;
    }
  } else if (!r.Get("content-length").empty()) {
    // Cuts off what follows the announced length, such as a second answer on the same connection.
    r.body = rest.substr(0, std::strtoul(r.Get("content-length").c_str(), nullptr, 10));
  } else {
    r.body = rest;
  }
  return r;
}

int Count(const std::string& hay, std::string_view needle) {
  int n = 0;
  // Moves on by one byte, so overlapping matches count: "aa" occurs twice in "aaa".
  for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  // The iterator's own descriptor on the directory is counted too, so compare two results of this
  // function instead of relying on the absolute number.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// ---- FrontClient ----

FrontClient::FrontClient(int port, bool tls, int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Must come before connect, as the TCP window scale is agreed in the handshake.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return;
  }
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // Stored before the handshake so that the destructor frees both even when it fails; fd_ is set
    // last, so ok() stays false until all steps are done.
    ctx_ = ctx;
    ssl_ = ssl;
    if (SSL_connect(ssl) != 1) {
      ::close(fd);
      return;
    }
  }
  fd_ = fd;
}

FrontClient::~FrontClient() {
  // SSL_free does not close a descriptor given by SSL_set_fd, so it is closed here, unless Leave
  // did so already.
  if (fd_ >= 0) ::close(fd_);
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

bool FrontClient::Send(std::string_view data) {
  if (fd_ < 0) return false;
  if (!ssl_) return SendAll(fd_, data);
  std::size_t wrote = 0;
  return SSL_write_ex(static_cast<SSL*>(ssl_), data.data(), data.size(), &wrote) == 1 && wrote == data.size();
}

bool FrontClient::Read(std::string& got, std::chrono::milliseconds limit, std::size_t most) {
  if (fd_ < 0) return false;
  SSL* ssl = static_cast<SSL*>(ssl_);
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string buf(most, '\0');
  std::size_t took = 0;
  while (took < most) {
    // Bytes that OpenSSL has already decrypted do not show on the socket, so poll could wait in
    // vain while they are there to take.
    if (!ssl || SSL_pending(ssl) == 0) {
      // Once something came, only what is there already.
      auto left = took > 0 ? std::chrono::milliseconds(0)
                           : std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if ((took == 0 && left.count() <= 0) || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    }
    std::size_t n = 0;
    if (!ssl) {
      // Each pass fills `buf` from its start, as its bytes are appended to `got` at once; only the
      // room left shrinks.
      const ssize_t r = ::recv(fd_, buf.data(), most - took, 0);
      if (r <= 0) break;
      n = static_cast<std::size_t>(r);
    } else if (SSL_read_ex(ssl, buf.data(), most - took, &n) != 1) {
      // Part of a record came: wait for the rest.
      if (SSL_get_error(ssl, 0) == SSL_ERROR_WANT_READ) continue;
      break;
    }
    got.append(buf.data(), n);
    took += n;
  }
  return took > 0;
}

bool FrontClient::ReadUntil(std::string& got, std::size_t n, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // `got` may end up longer than `n`, because Read takes whatever is there up to its own
    // maximum.
    if (left.count() <= 0 || !Read(got, left)) return false;
  }
  return true;
}

bool FrontClient::ReadToEnd(std::string& got, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // (Read fails on the peer's end, or when nothing came in time.)
    if (!Read(got, left)) return std::chrono::steady_clock::now() < end;
  }
}

bool FrontClient::EndSending() { return fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0; }

void FrontClient::Leave(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    // Lingering for zero seconds makes close discard unsent data and send a reset.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd_);
  // Makes later calls fail and keeps the destructor from closing a number that may by then belong
  // to another socket.
  fd_ = -1;
}

// ---- RawBackend ----

namespace {

constexpr std::size_t kStalledBodyBytes = 100;
// Also bounds how long the idle thread takes to notice stop_, and so how long the destructor
// waits.
constexpr std::chrono::milliseconds kBackendPoll{10};

struct BackendConn {
  // Bytes received that do not yet make up a whole request head.
  std::string in;
  std::string out;         // bytes to send before the stream goes on
  std::size_t stream = 0;  // bytes of a /stream answer still to send
  bool held = false;       // an answer stalled or not all sent
};

}  // namespace

RawBackend::RawBackend() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener_, 128);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  // Started last, when the listener and `port` are set. Clients may connect before the thread
  // runs, as the socket already listens and queues them.
  thread_ = std::thread([this] { Run(); });
}

RawBackend::~RawBackend() {
  stop_ = true;
  // The thread still polls the listener, so it must have ended before that is closed.
  thread_.join();
  ::close(listener_);
}

void RawBackend::Run() {
  std::map<int, BackendConn> conns;
  auto drop = [&](int fd) {
    ::close(fd);
    // Must look at `held` before the entry is erased, or held_ would go on counting a connection
    // that is gone.
    if (conns[fd].held) --held_;
    conns.erase(fd);
  };
  std::string chunk(64 << 10, 'z');
  while (!stop_) {
    std::vector<pollfd> ps{{listener_, POLLIN, 0}};
    for (auto& [fd, c] : conns) {
      // POLLOUT is asked for only with bytes to send; an idle socket is nearly always writable and
      // would make poll return at once, over and over.
      ps.push_back({fd, static_cast<short>(POLLIN | (c.out.empty() && c.stream == 0 ? 0 : POLLOUT)), 0});
    }
    if (::poll(ps.data(), ps.size(), static_cast<int>(kBackendPoll.count())) <= 0) continue;
    if (ps[0].revents & POLLIN) {
      // Non-blocking, so that one peer that does not read cannot stop the thread for the others.
      // The new connection is polled from the next round on.
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) conns[fd];
    }
    for (std::size_t i = 1; i < ps.size(); ++i) {
      const int fd = ps[i].fd;
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      BackendConn& c = it->second;
      if (ps[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // EAGAIN only means that nothing is there now. A peer that merely half-closes is dropped
        // as well, since its end reads as 0.
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          drop(fd);
          continue;
        }
        if (n > 0) c.in.append(buf, static_cast<std::size_t>(n));
        // One read may bring several heads, or part of one, which stays in `in` until the rest
        // comes.
        for (auto end = c.in.find("\r\n\r\n"); end != std::string::npos; end = c.in.find("\r\n\r\n")) {
          const std::string line = c.in.substr(0, c.in.find("\r\n"));
          c.in.erase(0, end + 4);
          const auto sp = line.find(' ');
          // For "GET /stall-body HTTP/1.1" the spaces are at 3 and 15, so 15 - 3 - 1 = 11
          // characters are taken from 4.
          const std::string target = line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
          const bool stall = target == "/stall-head" || target == "/stall-body";
          if (stall || target.starts_with("/stream?bytes=")) {
            // held_ counts connections, so a second such request on the same one does not add to
            // it, while stalled_ counts requests.
            if (!c.held) ++held_;
            c.held = true;
          }
          if (stall) ++stalled_;
          if (target == "/stall-body") {
            c.out += "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(kStalledBodyBytes, 's');
          } else if (target.starts_with("/stream?bytes=")) {
            // 14 is the length of "/stream?bytes=", so the number starts right there.
            c.stream = std::strtoull(target.c_str() + 14, nullptr, 10);
            c.out += "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.stream) + "\r\n\r\n";
          } else if (!stall) {
            c.out += "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          }
        }
      }
      // Sends until the socket is full, heads before stream bytes, without waiting for a POLLOUT;
      // what is left goes out when poll reports room.
      while (!c.out.empty() || c.stream > 0) {
        const bool head = !c.out.empty();
        const std::size_t want = head ? c.out.size() : std::min(c.stream, chunk.size());
        const ssize_t n = ::send(fd, head ? c.out.data() : chunk.data(), want, MSG_NOSIGNAL);
        if (n < 0) {
          // After a drop `c` refers to an erased entry, so the loop must be left at once.
          if (errno != EAGAIN) drop(fd);
          break;
        }
        if (head) {
          c.out.erase(0, static_cast<std::size_t>(n));
        } else {
          c.stream -= static_cast<std::size_t>(n);
          if (c.stream == 0 && c.held) {
            c.held = false;
            --held_;
          }
        }
      }
    }
  }
  for (auto& [fd, c] : conns) ::close(fd);
}

}  // namespace tarnisol::testing
