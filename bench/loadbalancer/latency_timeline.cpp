// Latency of every request over time: a closed-loop HTTP/1.1 load of keep-
// alive connections (as wrk makes) that prints, for each slice of the run,
// the requests answered and their p50, p99 and longest time, then the same
// for the whole run. Where wrk gives one distribution, this shows when the
// slow requests came: a stall of the proxy (a lock held, a burst of page
// faults, a thread that took the core) is a slice whose longest request
// stands out.
//
//   lb_latency_timeline HOST PORT CONNS SECONDS [SLICE_MS] [sticky]
//
// The line "first" is the first request of each connection alone (its
// time includes the wait for the accept).
//
// sticky: each connection sends back the session cookie of its first
// answer; otherwise no cookie (every request is a first visit). Plain HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct conn {
  int fd = -1;
  std::string req;
  std::string in;
  Clock::time_point sent;
  bool haveCookie = false;
  bool answered = false;  // its first answer came
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct slice {
  std::vector<float> lat;  // ms
};

void report(const char* label, std::vector<float>& v) {
  if (v.empty()) {
    std::printf("%-10s %7d\n", label, 0);
    return;
  }
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
  std::printf("%-10s %7zu %8.2f %8.2f %8.2f %8.2f\n", label, v.size(), at(0.5), at(0.99), at(0.999), v.back());
}

int connectTo(const sockaddr_in& a) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) < 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The length of a whole answer at the start of s, 0 when it is not all there.
std::size_t answerLength(const std::string& s, std::string* cookie) {
  auto end = s.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::size_t body = 0;
  std::size_t pos = 0;
  while (pos < end) {
    auto nl = s.find("\r\n", pos);
    std::string_view line(s.data() + pos, nl - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view val = line.substr(colon + 1);
      while (!val.empty() && val.front() == ' ') val.remove_prefix(1);
      if (name == "content-length") body = std::strtoul(std::string(val).c_str(), nullptr, 10);
      if (name == "set-cookie" && cookie && cookie->empty()) cookie->assign(val.substr(0, val.find(';')));
    }
    pos = nl + 2;
  }
  if (s.size() < end + 4 + body) return 0;
  return end + 4 + body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s HOST PORT CONNS SECONDS [SLICE_MS] [sticky]\n", argv[0]);
    return 2;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (::inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", argv[1]);
    return 2;
  }
  const int nconn = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  const int sliceMs = argc > 5 ? std::atoi(argv[5]) : 250;
  const bool sticky = argc > 6 && std::string(argv[6]) == "sticky";
  const std::string plain = std::string("GET / HTTP/1.1\r\nHost: ") + argv[1] + "\r\n\r\n";

  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<conn> conns(nconn);
  const auto start = Clock::now();
  const auto stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<slice> slices(static_cast<std::size_t>(seconds * 1000 / sliceMs) + 2);
  std::vector<float> all, first;
  long errors = 0;

  auto sendReq = [&](conn& c) {
    c.sent = Clock::now();
    std::size_t off = 0;
    while (off < c.req.size()) {
      ssize_t n = ::send(c.fd, c.req.data() + off, c.req.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN) continue;  // a request fits in any socket buffer: only before connect ends
        return false;
      }
      off += static_cast<std::size_t>(n);
    }
    return true;
  };

  for (int i = 0; i < nconn; ++i) {
    conn& c = conns[i];
    c.req = plain;
    c.fd = connectTo(addr);
    if (c.fd < 0) {
      std::perror("connect");
      return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  }

  std::vector<epoll_event> evs(1024);
  std::vector<bool> connected(nconn, false);
  char buf[65536];
  int open = nconn;
  while (open > 0) {
    int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
    const bool ending = Clock::now() >= stop;
    for (int k = 0; k < n; ++k) {
      const uint32_t i = evs[k].data.u32;
      conn& c = conns[i];
      if (c.fd < 0) continue;
      if (!connected[i]) {
        if (evs[k].events & (EPOLLERR | EPOLLHUP)) {
          std::fprintf(stderr, "connection %u failed\n", i);
          return 1;
        }
        if (!(evs[k].events & EPOLLOUT)) continue;
        connected[i] = true;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = i;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        if (!sendReq(c)) return 1;
        continue;
      }
      for (;;) {
        ssize_t r = ::recv(c.fd, buf, sizeof(buf), 0);
        if (r > 0) {
          c.in.append(buf, static_cast<std::size_t>(r));
          continue;
        }
        if (r == 0 || errno != EAGAIN) {
          ++errors;
          ::close(c.fd);
          c.fd = -1;
          --open;
        }
        break;
      }
      if (c.fd < 0) continue;
      std::string cookie;
      std::size_t len = answerLength(c.in, sticky && !c.haveCookie ? &cookie : nullptr);
      if (len == 0) continue;
      const auto now = Clock::now();
      if (c.in.compare(0, 12, "HTTP/1.1 200") != 0) ++errors;
      c.in.erase(0, len);
      const float l = static_cast<float>(ms(now - c.sent));
      const auto si = static_cast<std::size_t>(ms(now - start) / sliceMs);
      if (si < slices.size()) slices[si].lat.push_back(l);
      all.push_back(l);
      if (!c.answered) first.push_back(l);
      c.answered = true;
      if (!cookie.empty()) {
        c.haveCookie = true;
        c.req = plain.substr(0, plain.size() - 2) + "Cookie: " + cookie + "\r\n\r\n";
      }
      if (ending) {
        ::close(c.fd);
        c.fd = -1;
        --open;
        continue;
      }
      if (!sendReq(c)) return 1;
    }
  }
  const double wall = ms(Clock::now() - start) / 1000;
  std::printf("%-10s %7s %8s %8s %8s %8s   (ms; slices of %d ms)\n", "from_s", "reqs", "p50", "p99", "p99.9",
              "max", sliceMs);
  for (std::size_t i = 0; i < slices.size(); ++i) {
    if (slices[i].lat.empty()) continue;
    char label[32];
    std::snprintf(label, sizeof(label), "%.2f", i * sliceMs / 1000.0);
    report(label, slices[i].lat);
  }
  report("all", all);
  // The first request of each connection waited for its accept too.
  report("first", first);
  std::printf("%.0f requests/s, %ld errors\n", all.size() / wall, errors);
  return 0;
}
