// The load balancer's web server for bench/loadbalancer/run-bench:
//   lb_bench_server PORT BACKEND... [--tls CERT KEY]
// Plain-HTTP backends given as host:port; runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <map>
#include <string>

#include "loadbalancer/loadbalancer.hpp"

namespace lb = tarnisol::loadbalancer;

// Builds a table of backends from the arguments, makes the endpoint pool from it, then hands that
// pool to the web server and sleeps until a signal closes it. Bad usage exits with 2, a failed
// pool or server with 1.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT BACKEND... [--tls CERT KEY]\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::map<std::string, std::shared_ptr<lb::override>> ov;
  std::string cert, key;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tls" && i + 2 < argc) {
      cert = argv[i + 1];
      key = argv[i + 2];
      i += 2;
      continue;
    }
    auto o = std::make_shared<lb::override>();
    o->Webserver = a;
    o->Insecure_Disable_HTTPS = true;
    // The size is read before the insertion, so the first backend becomes "web1" and the second
    // "web2"; a backend given twice gets two entries.
    ov["web" + std::to_string(ov.size() + 1)] = o;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must precede any thread creation: new threads inherit this mask, so neither signal can kill
  // the process by its default action.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto pool = lb::newEndpointControl(true, false, nullptr, ov, nullptr);
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().Message().c_str());
    return 1;
  }
  auto [alive, dead] = (*pool)->test();
  std::fprintf(stderr, "backends: %d alive, %d dead\n", alive, dead);
  auto web = lb::newWebserver(true, cert.empty(), {}, {}, static_cast<uint16_t>(port), "127.0.0.1", cert, key,
                              nullptr, *pool);
  if (!web) {
    std::fprintf(stderr, "%s\n", web.error().Message().c_str());
    return 1;
  }
  (*web)->Start({});
  int sig = 0;
  // A signal that came during startup is still pending and ends this wait at once.
  sigwait(&set, &sig);
  (void)(*web)->Close();
  return 0;
}
