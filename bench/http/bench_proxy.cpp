// A small load-balancing proxy on the HTTP layer, for the benchmark script:
// plain HTTP (or TLS) in front, keep-alive connections to the backends, the
// backend with the fewest requests in flight chosen for each request.
//
//   http_bench_proxy LISTEN_ADDR BACKEND_URL... [--tls CERT KEY] [--max-idle N]
// --max-idle raises the transport's idle connection limit (default 8).
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/http/http.hpp"

namespace http = tarnisol::platform::http;

namespace {

// Parses the command line into a list of backends, each with its own proxy and transport, then
// serves requests until the listener stops. Each request goes through one handler, which scans the
// in-flight counters, raises the chosen one, awaits that backend's proxy and lowers it again. The
// counters are the only state that requests change here, so they are atomic.
struct Backend {
  http::URL url;
  std::shared_ptr<http::ReverseProxy> proxy;
  std::atomic<int> inflight{0};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LISTEN_ADDR BACKEND_URL... [--tls CERT KEY]\n", argv[0]);
    return 2;
  }
  std::string listen = argv[1];
  std::string cert, key;
  std::vector<std::unique_ptr<Backend>> backends;
  auto pool = http::NewBufferPool();
  int maxIdle = http::kMaxIdleConns;
  // A pass of its own, so that the limit reaches every backend's transport wherever the option
  // stands among the URLs.
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--max-idle") == 0 && i + 1 < argc) {
      maxIdle = std::atoi(argv[++i]);
      continue;
    }
  }
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--max-idle") == 0) {
      ++i;
      continue;
    }
    if (std::strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
      cert = argv[i + 1];
      key = argv[i + 2];
      i += 2;
      continue;
    }
    auto u = http::ParseURL(argv[i]);
    if (!u) {
      std::fprintf(stderr, "%s\n", u.error().Message().c_str());
      return 2;
    }
    auto b = std::make_unique<Backend>();
    b->url = *u;
    http::ReverseProxyOptions o;
    http::TransportOptions to;
    to.maxIdleConns = maxIdle;
    // One transport per backend, so the idle limit applies to each separately; the buffer pool is
    // shared by all.
    o.transport = http::Transport::New(to);
    o.bufferPool = pool;
    http::URL target = *u;
    // Holds its own copy of the target, since it outlives this loop pass. Only scheme and host are
    // replaced; a path in BACKEND_URL is not applied.
    o.director = [target](http::Request& out, const http::Request&) {
      out.url.scheme = target.scheme;
      out.url.host = target.host;
    };
    b->proxy = http::NewReverseProxy(std::move(o));
    backends.push_back(std::move(b));
  }
  http::ServerOptions so;
  so.handler = [&backends](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    Backend* best = backends[0].get();
    for (auto& b : backends) {
      // Strictly less, so a tie keeps the earlier backend: counts 2, 1, 1 pick the second. Relaxed
      // order is enough, as the counts guide the choice and publish no other data.
      if (b->inflight.load(std::memory_order_relaxed) < best->inflight.load(std::memory_order_relaxed)) {
        best = b.get();
      }
    }
    best->inflight.fetch_add(1, std::memory_order_relaxed);
    co_await best->proxy->ServeHTTP(w, r);
    best->inflight.fetch_sub(1, std::memory_order_relaxed);
  };
  http::Server srv(std::move(so));
  auto l = http::Listen(listen);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "listening on %s with %zu I/O threads\n", (*l)->Addr().c_str(), http::IoThreads());
  tarnisol::platform::Error e = cert.empty() ? srv.Serve(*l) : srv.ServeTLS(*l, cert, key);
  std::fprintf(stderr, "%s\n", e.Message().c_str());
  return 1;
}
