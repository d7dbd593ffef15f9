#include "tests/support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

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
  while (!enough(got)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ReadEnd::kLimit;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return ReadEnd::kLimit;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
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
    if (k == name) return v;
  }
  return "";
}

RawResponse ParseResponse(const std::string& raw) {
  RawResponse r;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return r;
  r.status = std::atoi(raw.substr(9, 3).c_str());
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    auto eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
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
      std::size_t n = std::strtoul(rest.substr(p, eol - p).c_str(), nullptr, 16);
      if (n == 0) break;
      r.body += rest.substr(eol + 2, n);
      p = eol + 2 + n + 2;
    }
  } else if (!r.Get("content-length").empty()) {
    r.body = rest.substr(0, std::strtoul(r.Get("content-length").c_str(), nullptr, 10));
  } else {
    r.body = rest;
  }
  return r;
}

int Count(const std::string& hay, std::string_view needle) {
  int n = 0;
  for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace tarnisol::testing
