// End-to-end tests of the HTTP layer with real peers on loopback: curl,
// openssl and Python clients -> our front server (TLS or plain) -> our
// reverse proxy -> nginx, a Python backend and a Python websocket server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/http/http.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/simulated_time.hpp"
#include "tests/support/wait.hpp"

namespace tarnisol::platform::http {
namespace {

using namespace std::chrono_literals;

const std::string kSrc = TARNISOL_SOURCE_DIR "/tests/http";
const std::string kPython = "/usr/bin/python3";

// A shell command's exit code and standard output.
std::pair<int, std::string> Sh(const std::string& cmd) {
  auto r = testing::Run(cmd);
  return {r.status, std::move(r.out)};
}

// The Python backend's answers to /py/one, /py/two and /py/three, all of
// them and in that order.
void ExpectAnsweredInOrder(const std::string& out) {
  auto p1 = out.find("python /one"), p2 = out.find("python /two"), p3 = out.find("python /three");
  ASSERT_NE(p1, std::string::npos) << out;
  ASSERT_NE(p2, std::string::npos) << out;
  ASSERT_NE(p3, std::string::npos) << out;
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p3);
}

// A peer with its standard output and error in `log`; it and all it starts
// (nginx workers) end when the object goes.
std::unique_ptr<testing::Process> Start(const std::vector<std::string>& argv, const std::string& log) {
  testing::ProcessOptions o;
  o.outPath = log;
  return std::make_unique<testing::Process>(argv, o);
}

using testing::FreePort;

// A connection to the port whose reads give up after 5 s.
int Connect(int port) {
  int s = testing::Dial(port);
  if (s < 0) return -1;
  timeval tv{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return s;
}

bool WaitPort(int port) {
  return testing::WaitFor([port] { return testing::PortOpen(port); }, 5s);
}

// Sends raw bytes and reads until the peer closes (or 5 s pass).
std::string RawExchange(int port, const std::string& data) {
  if (!testing::PortOpen(port)) return "connect failed";
  return testing::RawExchange(port, data);
}

std::string ReadFileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One of our servers in front of reverse proxies, served on its own thread.
struct Front {
  std::unique_ptr<Server> srv;
  std::shared_ptr<Listener> lst;
  std::thread thr;
  Error served;
  bool done = false;
  int port = 0;

  void Start(Handler h, const std::string& cert = "", const std::string& key = "") {
    ServerOptions o;
    o.handler = std::move(h);
    srv = std::make_unique<Server>(std::move(o));
    auto l = Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    lst = *l;
    port = lst->Port();
    thr = std::thread([this, cert, key] {
      served = cert.empty() ? srv->Serve(lst) : srv->ServeTLS(lst, cert, key);
      done = true;
    });
  }
  void Stop() {
    if (!srv) return;
    srv->Close();
    if (thr.joinable()) thr.join();
  }
};

std::shared_ptr<ReverseProxy> ProxyTo(int port, std::shared_ptr<BufferPool> pool) {
  ReverseProxyOptions o;
  o.transport = Transport::New();
  o.bufferPool = std::move(pool);
  std::string host = "127.0.0.1:" + std::to_string(port);
  o.director = [host](Request& out, const Request&) {
    out.url.scheme = "http";
    out.url.host = host;
    // As the load balancer does: the derived client address replaces what
    // the client sent; the proxy then appends the peer.
    out.header.Set("X-Forwarded-For", "203.0.113.7");
    if (!out.header.Has("User-Agent")) out.header.Set("User-Agent", "");
  };
  return NewReverseProxy(std::move(o));
}

class HttpE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/http-e2e.XXXXXX";
    dir = mkdtemp(tmpl);
    chmod(dir.c_str(), 0755);  // nginx workers run as another user
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    auto [rc, out] = Sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
                         "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>&1");
    ASSERT_EQ(rc, 0) << out;

    nginxPort = FreePort();
    std::string ng = dir + "/nginx";
    Sh("mkdir -p " + ng + "/logs " + ng + "/tmp && head -c 5242880 /dev/urandom > " + dir + "/big.bin");
    std::ofstream(ng + "/nginx.conf") << "daemon off; worker_processes 1; error_log " << ng
                                      << "/logs/error.log; pid " << ng << "/nginx.pid;\n"
                                      << "events { worker_connections 256; }\nhttp { access_log off;\n"
                                      << "client_body_temp_path " << ng << "/tmp/b; proxy_temp_path " << ng
                                      << "/tmp/p; fastcgi_temp_path " << ng << "/tmp/f; uwsgi_temp_path " << ng
                                      << "/tmp/u; scgi_temp_path " << ng << "/tmp/s;\n"
                                      << "server { listen 127.0.0.1:" << nginxPort << ";\n"
                                      << "  location = /hello { default_type text/plain; return 200 'hello from nginx\\n'; }\n"
                                      << "  location = /big.bin { root " << dir << "; }\n"
                                      << "  location = /host { default_type text/plain; return 200 'host=$http_host xff=$http_x_forwarded_for'; }\n"
                                      << "} }\n";
    nginx = Start({"nginx", "-p", ng, "-c", ng + "/nginx.conf"}, ng + "/out.log");
    pyPort = FreePort();
    py = Start({kPython, kSrc + "/backend.py", std::to_string(pyPort)}, dir + "/py.log");
    wsPort = FreePort();
    ws = Start({kPython, kSrc + "/ws_echo.py", "server", std::to_string(wsPort)},
                                              dir + "/ws.log");
    ASSERT_TRUE(WaitPort(nginxPort)) << ReadFileText(ng + "/out.log");
    ASSERT_TRUE(WaitPort(pyPort)) << ReadFileText(dir + "/py.log");
    ASSERT_TRUE(WaitPort(wsPort)) << ReadFileText(dir + "/ws.log");

    pool = NewBufferPool();
    toNginx = ProxyTo(nginxPort, pool);
    toPython = ProxyTo(pyPort, pool);
    toWs = ProxyTo(wsPort, pool);
    Handler h = [](ResponseWriter& w, Request& r) -> Task<void> {
      if (r.url.path.rfind("/py/", 0) == 0) {
        r.url.path = r.url.path.substr(3);
        co_await toPython->ServeHTTP(w, r);
      } else if (r.url.path.rfind("/ws", 0) == 0) {
        co_await toWs->ServeHTTP(w, r);
      } else {
        co_await toNginx->ServeHTTP(w, r);
      }
    };
    tlsFront = new Front;
    tlsFront->Start(h, cert, key);
    plainFront = new Front;
    plainFront->Start(h);
    ASSERT_TRUE(WaitPort(tlsFront->port));
    ASSERT_TRUE(WaitPort(plainFront->port));
  }

  static void TearDownTestSuite() {
    if (tlsFront) tlsFront->Stop();
    if (plainFront) plainFront->Stop();
    delete tlsFront;
    delete plainFront;
    nginx.reset();
    py.reset();
    ws.reset();
    Sh("rm -rf " + dir);
  }

  static std::string Url(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(tlsFront->port) + path;
  }
  static int PythonCount() {
    auto [rc, out] = Sh("curl -s http://127.0.0.1:" + std::to_string(pyPort) + "/count");
    return rc == 0 ? std::atoi(out.c_str()) : -1;
  }

  static inline std::string dir, cert, key;
  static inline int nginxPort = 0, pyPort = 0, wsPort = 0;
  static inline std::unique_ptr<testing::Process> nginx, py, ws;
  static inline std::shared_ptr<BufferPool> pool;
  static inline std::shared_ptr<ReverseProxy> toNginx, toPython, toWs;
  static inline Front* tlsFront = nullptr;
  static inline Front* plainFront = nullptr;
};

const std::string kCurl = "curl -sS -k --http1.1 --max-time 60 ";

TEST_F(HttpE2E, CurlThroughTLSFront) {
  // Two requests on one connection: keep-alive.
  auto [rc, out] = Sh(kCurl + "-v " + Url("/hello") + " " + Url("/hello") + " 2>&1");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("hello from nginx"), std::string::npos) << out;
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  EXPECT_NE(out.find("ALPN: server accepted http/1.1"), std::string::npos) << out;

  // HEAD: the backend's length, no body.
  std::tie(rc, out) = Sh(kCurl + "-I " + Url("/py/anything"));
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Length: 1234"), std::string::npos) << out;

  // A large download arrives whole.
  std::tie(rc, out) = Sh(kCurl + Url("/big.bin") + " | sha256sum");
  auto [rc2, want] = Sh("sha256sum < " + dir + "/big.bin");
  EXPECT_EQ(out.substr(0, 64), want.substr(0, 64));

  // A chunked upload (and a large one that curl sends after 100 Continue) is
  // re-framed and reaches the backend whole.
  for (const std::string& extra : {std::string("-H 'Transfer-Encoding: chunked' "), std::string("")}) {
    std::tie(rc, out) = Sh(kCurl + extra + "--data-binary @" + dir + "/big.bin " + Url("/py/upload"));
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "5242880 " + want.substr(0, 64)) << extra;
  }
}

TEST_F(HttpE2E, LargeDownloadToSlowReaderThroughPlainFront) {
  // A client with a small receive window, reading in small pieces, fills
  // the front's send buffer: answers go out in part, the rest waits for
  // room, and the bytes still arrive whole and in order.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  int small = 4096;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(plainFront->port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  std::string req = "GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(s, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[1024];
  for (;;) {
    ssize_t n = recv(s, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(s);
  std::ifstream f(dir + "/big.bin", std::ios::binary);
  std::string want((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << got.substr(0, 200);
  EXPECT_EQ(got.compare(0, 15, "HTTP/1.1 200 OK"), 0) << got.substr(0, 200);
  EXPECT_TRUE(got.compare(body + 4, std::string::npos, want) == 0)
      << "body of " << got.size() - body - 4 << " bytes, want " << want.size();
}

TEST_F(HttpE2E, HostAndForwardedFor) {
  auto [rc, out] = Sh(kCurl + "-H 'Host: front.example' -H 'X-Forwarded-For: 10.9.9.9' " + Url("/host"));
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "host=front.example xff=203.0.113.7, 127.0.0.1");
  // A client that names the header in Connection cannot strip it.
  std::tie(rc, out) = Sh(kCurl + "-H 'Connection: X-Forwarded-For' -H 'X-Forwarded-For: 10.9.9.9' " + Url("/host"));
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "host=127.0.0.1:" + std::to_string(tlsFront->port) + " xff=203.0.113.7, 127.0.0.1");
  // Hop-by-hop fields do not reach the backend; no default User-Agent appears.
  std::tie(rc, out) = Sh(kCurl + "-A '' -H 'Connection: X-Drop' -H 'X-Drop: 1' -H 'Keep-Alive: 5' -H 'X-Keep: 2' " +
                          Url("/py/headers"));
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out.find("X-Drop"), std::string::npos) << out;
  EXPECT_EQ(out.find("Keep-Alive"), std::string::npos) << out;
  EXPECT_EQ(out.find("User-Agent"), std::string::npos) << out;
  EXPECT_NE(out.find("\"X-Keep\": [\"2\"]"), std::string::npos) << out;
}

TEST_F(HttpE2E, StreamingAndTrailers) {
  // Server-sent events pass on as they arrive: the first event comes while
  // the backend holds the second back (until the test releases it).
  int s = Connect(plainFront->port);
  ASSERT_GE(s, 0);
  std::string req = "GET /py/sse HTTP/1.1\r\nHost: x\r\n\r\n";
  send(s, req.data(), req.size(), 0);
  std::string got;
  char buf[4096];
  auto readUntil = [&](const char* what) {
    while (got.find(what) == std::string::npos) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = recv(s, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  };
  EXPECT_TRUE(readUntil("data: 1")) << got;
  EXPECT_EQ(got.find("data: 2"), std::string::npos) << got;
  EXPECT_NE(RawExchange(plainFront->port, "GET /py/sse-release HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                .find("released"),
            std::string::npos);
  EXPECT_TRUE(readUntil("data: 2")) << got;
  close(s);

  // Announced trailers are passed on.
  std::string out = RawExchange(plainFront->port, "GET /py/trailer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("Trailer: X-Sum"), std::string::npos) << out;
  EXPECT_NE(out.find("0\r\nX-Sum: 42\r\n\r\n"), std::string::npos) << out;
}

TEST_F(HttpE2E, WebsocketEchoThroughTLS) {
  std::string url = "wss://127.0.0.1:" + std::to_string(tlsFront->port) + "/ws";
  auto [rc, out] = Sh(kPython + " " + kSrc + "/ws_echo.py client " + url + " 'ping through the tunnel' 2>&1");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "ping through the tunnel\nclosed 1000\n");
}

// TLS records that arrive together are read from the socket at once; the
// ones after the first wait in OpenSSL, not in the socket, and are answered
// all the same.
TEST_F(HttpE2E, TLSRecordsThatArriveTogetherAreEachAnswered) {
  auto [rc, out] = Sh(kPython + " " + kSrc + "/tls_records.py " + std::to_string(tlsFront->port) +
                      " /py/one /py/two /py/three 2>&1");
  ASSERT_EQ(rc, 0) << out;
  ExpectAnsweredInOrder(out);
}

// An OpenSSL error that other code left on the I/O thread's queue does not
// make the connection's next TLS read look failed when it has to wait for
// the rest of a record: every answer here leaves one behind, and every
// request comes in a record split in two.
TEST_F(HttpE2E, TLSErrorsLeftOnTheThreadDoNotFailTheNextRead) {
  Front f;
  f.Start(
      [](ResponseWriter& w, Request& r) -> Task<void> {
        ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
        std::string body = "answer " + r.url.path;
        w.Header().Set("Content-Length", std::to_string(body.size()));
        co_await w.Write(body);
      },
      cert, key);
  ASSERT_TRUE(WaitPort(f.port));
  auto [rc, out] = Sh(kPython + " " + kSrc + "/tls_split.py " + std::to_string(f.port) + " /one /two /three 2>&1");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "answer /one\nanswer /two\nanswer /three\n");
  f.Stop();
}

TEST_F(HttpE2E, BackendKilledMidRequestGives502) {
  int port = FreePort();
  auto backend = Start({kPython, kSrc + "/backend.py", std::to_string(port)}, dir + "/kill.log");
  ASSERT_TRUE(WaitPort(port));
  auto proxy = ProxyTo(port, pool);
  Front f;
  f.Start([proxy](ResponseWriter& w, Request& r) -> Task<void> { co_await proxy->ServeHTTP(w, r); });
  ASSERT_TRUE(WaitPort(f.port));
  std::thread killer([&backend] {
    std::this_thread::sleep_for(500ms);
    backend->Kill();
  });
  auto [rc, out] = Sh("curl -s -o /dev/null -w '%{http_code} %{size_download}' --max-time 10 http://127.0.0.1:" +
                       std::to_string(f.port) + "/slow?s=5");
  killer.join();
  EXPECT_EQ(out, "502 0");
  // Unreachable now: 502 as well.
  std::tie(rc, out) = Sh("curl -s -o /dev/null -w '%{http_code}' --max-time 10 http://127.0.0.1:" +
                          std::to_string(f.port) + "/");
  EXPECT_EQ(out, "502");
  f.Stop();
}

// The shutdown's deadline is what the next test checks, so it runs on real
// time. The slow request outlasts the deadline by seconds: a shutdown that
// waited for it shows, and one that came back at the deadline passes on a
// loaded machine too.
constexpr auto kShutdownDeadline = 1s;
constexpr int kSlowRequestSeconds = 3;

TEST_F(HttpE2E, ShutdownDeadlineWithSlowRequest) {
  Front f;
  std::atomic<bool> slowIn{false};
  f.Start([&slowIn](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.url.path == "/slow") slowIn = true;
    co_await toPython->ServeHTTP(w, r);
  });
  ASSERT_TRUE(WaitPort(f.port));
  // An idle keep-alive connection is closed by the shutdown, a slow request
  // keeps it waiting until the deadline.
  int idle = Connect(f.port);
  std::string req = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  send(idle, req.data(), req.size(), 0);
  char buf[4096];
  ASSERT_GT(recv(idle, buf, sizeof(buf), 0), 0);
  std::thread slow([&] {
    Sh("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(f.port) +
       "/slow?s=" + std::to_string(kSlowRequestSeconds));
  });
  // The shutdown begins once the slow request is in the handler.
  ASSERT_TRUE(testing::WaitFor([&] { return slowIn.load(); }, 10s));
  auto t0 = std::chrono::steady_clock::now();
  Error e = f.srv->Shutdown(Clock::now() + kShutdownDeadline);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded)) << e.Message();
  EXPECT_EQ(e.Message(), "context deadline exceeded");
  EXPECT_GE(took, kShutdownDeadline);
  EXPECT_LT(took, std::chrono::seconds(kSlowRequestSeconds));
  EXPECT_EQ(recv(idle, buf, sizeof(buf), 0), 0);  // closed by the shutdown
  close(idle);
  f.thr.join();
  EXPECT_TRUE(Is(f.served, ErrServerClosed));
  EXPECT_EQ(f.served.Message(), "http: Server closed");
  // The listener is closed already: a second close fails as "close".
  Error ce = f.lst->Close();
  ASSERT_TRUE(ce);
  auto* op = As<net::OpError>(ce);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->Op(), "close");
  EXPECT_TRUE(Is(ce, ErrClosed));
  slow.join();

  // With nothing in flight the shutdown returns at once without error.
  Front g;
  g.Start([](ResponseWriter& w, Request& r) -> Task<void> { co_await toNginx->ServeHTTP(w, r); });
  ASSERT_TRUE(WaitPort(g.port));
  EXPECT_FALSE(g.srv->Shutdown(Clock::now() + 1s));
  g.thr.join();
  EXPECT_TRUE(Is(g.served, ErrServerClosed));
}

TEST_F(HttpE2E, ShutdownLeavesHijackedConnectionsToTheirHandler) {
  // The handler takes the connection over, then answers on it only after
  // the client's next byte: long after the shutdown, which neither waits
  // for the connection nor closes it.
  constexpr auto kDeadline = 3s;
  std::promise<void> taken;
  Front f;
  f.Start([&taken](ResponseWriter& w, Request&) -> Task<void> {
    auto h = co_await w.Hijack();
    if (!h) co_return;
    taken.set_value();
    char c;
    auto n = co_await h->conn->Read(std::span<char>(&c, 1));
    if (n) co_await h->conn->Write("bye " + std::string(1, c));
    h->conn->Close();
  });
  ASSERT_TRUE(WaitPort(f.port));
  int s = Connect(f.port);
  std::string req = "GET /take HTTP/1.1\r\nHost: x\r\n\r\n";
  send(s, req.data(), req.size(), 0);
  ASSERT_EQ(taken.get_future().wait_for(5s), std::future_status::ready);
  // WaitPort's probe may still be counted for a moment; the hijacked
  // connection never is.
  EXPECT_TRUE(testing::WaitFor([&f] { return f.srv->ActiveConnections() == 0; }, 5s))
      << f.srv->ActiveConnections() << " connections still counted";

  Error e = f.srv->Shutdown(Clock::now() + kDeadline);
  EXPECT_FALSE(e) << e.Message();
  f.thr.join();
  EXPECT_TRUE(Is(f.served, ErrServerClosed));
  // Still the handler's, and open.
  send(s, "x", 1, 0);
  std::string got;
  char buf[64];
  for (ssize_t n; (n = recv(s, buf, sizeof(buf), 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got, "bye x");
  close(s);
}

TEST_F(HttpE2E, SmugglingAndLimitsNeverReachTheBackend) {
  std::string big(70 << 10, 'a');
  std::string many;
  for (int i = 0; i < 101; ++i) many += "X-F" + std::to_string(i) + ": v\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"POST /py/x HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /py/smuggled HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST /py/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 6\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST /py/x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\nabc", "HTTP/1.1 400 Bad Request"},
      {"POST /py/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\nGET /py/smuggled HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST /py/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nGET /py/smuggled HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST /py/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nnothex\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST /py/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nabcde\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"GET /py/x HTTP/1.1\r\nHost: a\r\nX-Big: " + big + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /py/x HTTP/1.1\r\nHost: a\r\n" + many + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /py/x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /py/x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  int before = PythonCount();
  ASSERT_GE(before, 0);
  for (const auto& [raw, want] : cases) {
    std::string out = RawExchange(plainFront->port, raw);
    EXPECT_EQ(out.substr(0, want.size()), want) << raw.substr(0, 100) << "\n-> " << out.substr(0, 200);
    EXPECT_NE(out.find("Connection: close"), std::string::npos);
  }
  EXPECT_EQ(PythonCount(), before);

  // Pipelined requests are answered in order on one connection.
  std::string out = RawExchange(plainFront->port,
                                "GET /py/one HTTP/1.1\r\nHost: a\r\n\r\nGET /py/two HTTP/1.1\r\nHost: a\r\n\r\n"
                                "GET /py/three HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  ExpectAnsweredInOrder(out);
}

TEST_F(HttpE2E, TLSVersionsAndCiphers) {
  std::string target = " -connect 127.0.0.1:" + std::to_string(tlsFront->port) + " </dev/null 2>&1";
  auto [rc, out] = Sh("openssl s_client -tls1_1" + target);
  EXPECT_NE(rc, 0) << out;
  EXPECT_EQ(out.find("Cipher is ECDHE"), std::string::npos) << out;
  std::tie(rc, out) = Sh("openssl s_client -tls1 -cipher DEFAULT@SECLEVEL=0" + target);
  EXPECT_NE(rc, 0) << out;
  std::tie(rc, out) = Sh("openssl s_client -tls1_2 -alpn h2,http/1.1" + target);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("Protocol  : TLSv1.2"), std::string::npos) << out;
  EXPECT_NE(out.find("ALPN protocol: http/1.1"), std::string::npos) << out;
  // Neither RSA key exchange nor CBC suites.
  for (const char* c : {"AES128-GCM-SHA256", "ECDHE-RSA-AES128-SHA", "AES256-SHA256"}) {
    std::tie(rc, out) = Sh(std::string("openssl s_client -tls1_2 -cipher ") + c + target);
    EXPECT_NE(rc, 0) << c << "\n" << out;
  }
  std::tie(rc, out) = Sh("openssl s_client -tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305" + target);
  EXPECT_EQ(rc, 0) << out;
}

TEST_F(HttpE2E, HealthClientRedirectsAndLimits) {
  auto t = Transport::New();
  std::string base = "http://127.0.0.1:" + std::to_string(pyPort);
  Header h;
  h.Set("User-Agent", "Tarnisol-Load-Balancer");
  auto ok = GetSync(t, base + "/redirect/10", h, 500ms, 100);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->statusCode, 200);
  EXPECT_EQ(ok->body, "ok");

  auto tooMany = GetSync(t, base + "/redirect/11", h, 500ms);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().Message(), "Get \"" + base + "/redirect/0\": stopped after 10 redirects");

  // The time-out cuts an answer that comes seconds later: real time, as
  // the limit is what is checked; a cut at the limit passes on a loaded
  // machine too.
  constexpr auto kTimeout = 500ms;
  constexpr int kSlowAnswerSeconds = 3;
  auto t0 = std::chrono::steady_clock::now();
  auto slow = GetSync(t, base + "/slow?s=" + std::to_string(kSlowAnswerSeconds), h, kTimeout);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(slow);
  EXPECT_TRUE(IsTimeout(slow.error())) << slow.error().Message();
  EXPECT_GE(took, kTimeout);
  EXPECT_LT(took, std::chrono::seconds(kSlowAnswerSeconds));

  auto hdrs = GetSync(t, base + "/headers", h, 500ms, 4096);
  ASSERT_TRUE(hdrs);
  EXPECT_NE(hdrs->body.find("\"User-Agent\": [\"Tarnisol-Load-Balancer\"]"), std::string::npos) << hdrs->body;

  // Connection refused, and TLS verification against a self-signed peer.
  int dead = FreePort();
  auto refused = GetSync(t, "http://127.0.0.1:" + std::to_string(dead) + "/", h, 500ms);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("connection refused"), std::string::npos) << refused.error().Message();
  std::string front = "https://127.0.0.1:" + std::to_string(tlsFront->port) + "/hello";
  auto verified = GetSync(Transport::New(), front, h, 500ms);
  EXPECT_FALSE(verified);
  TransportOptions skip;
  skip.insecureSkipVerify = true;
  auto skipped = GetSync(Transport::New(skip), front, h, 500ms, 100);
  ASSERT_TRUE(skipped) << skipped.error().Message();
  EXPECT_EQ(skipped->body, "hello from nginx\n");
}

// Verification on: a peer whose certificate the trust store holds passes,
// by its IP address and by its name (the certificate names both).
TEST_F(HttpE2E, VerifiedTLSByAddressAndName) {
  const char* prior = getenv("SSL_CERT_FILE");
  const std::string saved = prior ? prior : "";
  setenv("SSL_CERT_FILE", cert.c_str(), 1);
  auto t = Transport::New();
  if (prior) {
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  Header h;
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto r = GetSync(t, "https://" + host + ":" + std::to_string(tlsFront->port) + "/hello", h, 2s, 100);
    ASSERT_TRUE(r) << host << ": " << r.error().Message();
    EXPECT_EQ(r->body, "hello from nginx\n");
  }
}

TEST_F(HttpE2E, ThroughForwardProxy) {
  int port = FreePort();
  std::string log = dir + "/proxy.log";
  auto fwd = Start({kPython, kSrc + "/forward_proxy.py", std::to_string(port), log}, dir + "/fwd.log");
  ASSERT_TRUE(WaitPort(port));
  TransportOptions o;
  o.insecureSkipVerify = true;
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(port);
  o.proxy = [proxyURL](const URL&) -> Result<std::optional<URL>> { return std::optional<URL>(*ParseURL(proxyURL)); };
  auto t = Transport::New(o);
  Header h;
  std::string plain = "http://127.0.0.1:" + std::to_string(pyPort) + "/redirect/0";
  auto a = GetSync(t, plain, h, 2s, 100);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->body, "ok");
  std::string tls = "127.0.0.1:" + std::to_string(tlsFront->port);
  auto b = GetSync(t, "https://" + tls + "/hello", h, 2s, 100);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->body, "hello from nginx\n");
  fwd.reset();
  EXPECT_EQ(ReadFileText(log), "GET " + plain + " HTTP/1.1\nCONNECT " + tls + " HTTP/1.1\n");
}

}  // namespace
}  // namespace tarnisol::platform::http

namespace tarnisol::platform::http {
namespace {

// A small server with 50 ms limits, as the plain-HTTP redirector uses, and
// Go's net/http redirect answer. The limits are what is checked, on real
// time: a cut comes at least about the limit after the test sent (the limit
// runs from the server's read, a little before the test's clock starts),
// and within kCutBound, which a loaded machine's lateness stays under.
constexpr auto kShortLimit = 50ms;
constexpr auto kLeastCut = 40ms;
constexpr auto kCutBound = 5s;

TEST(ServerLimits, ShortTimeoutsAndRedirect) {
  ServerOptions o;
  o.readTimeout = o.readHeaderTimeout = o.writeTimeout = o.idleTimeout = kShortLimit;
  o.handler = [](ResponseWriter& w, Request& r) -> Task<void> {
    std::string target = "https://" + r.host + ":8443" + r.url.RequestURI();
    co_await Redirect(w, r, target, 301);
  };
  Server srv(std::move(o));
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  int port = (*l)->Port();
  std::thread t([&] { srv.Serve(*l); });

  // An unfinished head is cut off.
  int s = Connect(port);
  ASSERT_GE(s, 0);
  std::string part = "GET /a HTTP/1.1\r\nHost:";
  send(s, part.data(), part.size(), 0);
  auto t0 = std::chrono::steady_clock::now();
  char buf[4096];
  EXPECT_EQ(recv(s, buf, sizeof(buf), 0), 0);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, kLeastCut);
  EXPECT_LT(took, kCutBound);
  close(s);

  // A whole request is answered; the idle connection is closed afterwards.
  s = Connect(port);
  std::string req = "GET /a?b=1 HTTP/1.1\r\nHost: web.example\r\n\r\n";
  send(s, req.data(), req.size(), 0);
  std::string got;
  ssize_t n;
  t0 = std::chrono::steady_clock::now();
  while ((n = recv(s, buf, sizeof(buf), 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kCutBound);
  close(s);
  EXPECT_EQ(got.substr(0, 32), "HTTP/1.1 301 Moved Permanently\r\n") << got;
  EXPECT_NE(got.find("\r\nLocation: https://web.example:8443/a?b=1\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos) << got;
  std::string body = "<a href=\"https://web.example:8443/a?b=1\">Moved Permanently</a>.\n\n";
  EXPECT_EQ(got.substr(got.size() - body.size()), body) << got;

  EXPECT_FALSE(srv.Shutdown(Clock::now() + 1s));
  t.join();
}

// Connections that wait in the listener's backlog (more than the accept
// loop takes at one wake-up, there before it runs, each with its request
// sent) are all served, and so are those that come once the backlog is
// empty again.
TEST(ServerAccept, BacklogBurstsAreAllServed) {
  ServerOptions o;
  o.handler = [](ResponseWriter& w, Request& r) -> Task<void> { co_await w.Write(r.url.path); };
  Server srv(std::move(o));
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  const int port = (*l)->Port();
  auto wave = [port](int n, int from) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      int s = Connect(port);
      EXPECT_GE(s, 0);
      std::string req = "GET /c" + std::to_string(from + i) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      EXPECT_TRUE(testing::SendAll(s, req));
      fds.push_back(s);
    }
    return fds;
  };
  auto answered = [](const std::vector<int>& fds, int from) {
    int ok = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      std::string got;
      testing::ClosedWithin(fds[i], 5s, &got);
      close(fds[i]);
      const std::string body = "/c" + std::to_string(from + static_cast<int>(i));
      ok += got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && got.size() >= body.size() &&
            got.compare(got.size() - body.size(), body.size(), body) == 0;
    }
    return ok;
  };
  auto first = wave(300, 0);  // in the backlog before the server accepts
  std::thread t([&] { srv.Serve(*l); });
  EXPECT_EQ(answered(first, 0), 300);
  for (int n : {1, 70, 5}) EXPECT_EQ(answered(wave(n, 1000), 1000), n) << n;
  EXPECT_FALSE(srv.Shutdown(Clock::now() + 1s));
  t.join();
}

// The fields of an answer as they go out: a value's line breaks and NULs
// masked, a name that is no token dropped, the handler's Date kept, the
// connection's fate said where needed.
TEST(ServerHead, FieldsAsWritten) {
  ServerOptions o;
  o.idleTimeout = 100ms;
  o.handler = [](ResponseWriter& w, Request& r) -> Task<void> {
    w.Header().Set("X-Split", std::string("a\r\nInjected: 1\nb\0c", 18));
    w.Header().Set("Bad Name", "x");
    w.Header().Set("X-Plain", "v");
    if (r.url.path == "/dated") w.Header().Set("Date", "Mon, 01 Jan 2024 00:00:00 GMT");
    (void)co_await w.Write("ok");
  };
  Server srv(std::move(o));
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  const int port = (*l)->Port();
  std::thread t([&] { srv.Serve(*l); });
  struct Case {
    std::string request;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "\r\nX-Split: a  Injected: 1 b c\r\n", "\r\nX-Plain: v\r\n", "\r\nDate: ",
        "\r\nContent-Length: 2\r\n", "\r\nConnection: close\r\n"},
       {"Bad Name", "\r\nInjected"}},
      {"GET /dated HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\n"},
       {"GMT\r\nDate: ", "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n" "Date: "}},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "\r\nConnection: keep-alive\r\n"},
       {"Connection: close"}},
  };
  for (const auto& c : cases) {
    const std::string out = RawExchange(port, c.request);
    const std::string head = out.substr(0, out.find("\r\n\r\n") + 2);
    for (const auto& p : c.present) EXPECT_NE(head.find(p), std::string::npos) << p << " in " << head;
    for (const auto& a : c.absent) EXPECT_EQ(head.find(a), std::string::npos) << a << " in " << head;
    EXPECT_EQ(out.substr(out.size() - 2), "ok") << out;
  }
  EXPECT_FALSE(srv.Shutdown(Clock::now() + 1s));
  t.join();
}

// The Date field is the server's clock's second, in the IMF-fixdate form
// (RFC 9110's own example instant).
TEST(ServerHead, DateIsTheServersClock) {
  auto time = std::make_shared<testing::SimulatedTime>(platform::Time::Unix(784111777, 0));
  ServerOptions o;
  o.time = time;
  o.handler = [](ResponseWriter& w, Request&) -> Task<void> { (void)co_await w.Write("ok"); };
  Server srv(std::move(o));
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  const int port = (*l)->Port();
  std::thread t([&] { srv.Serve(*l); });
  struct Step {
    std::chrono::milliseconds advance;
    const char* date;
  } steps[] = {
      {0ms, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {999ms, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {1ms, "Sun, 06 Nov 1994 08:49:38 GMT"},
      {24h, "Mon, 07 Nov 1994 08:49:38 GMT"},
  };
  for (const auto& s : steps) {
    time->Advance(s.advance);
    const std::string out = RawExchange(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(out.find(std::string("\r\nDate: ") + s.date + "\r\n"), std::string::npos) << out;
  }
  EXPECT_FALSE(srv.Shutdown(Clock::now() + 1s));
  t.join();
}


// ---- The phases of a connection without a request in progress ----

Task<void> SleepFor(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

using testing::ClosedWithin;

// A server with the given limits and a certificate, plain or TLS.
class Phases : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/http-phases.XXXXXX";
    dir = mkdtemp(tmpl);
    auto [rc, out] = Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                        "-subj /CN=localhost -keyout " + dir + "/key.pem -out " + dir + "/cert.pem 2>&1");
    ASSERT_EQ(rc, 0) << out;
  }
  static void TearDownTestSuite() { Sh("rm -rf " + dir); }

  // "/slow" answers after longer than every limit; "/hijack" takes the
  // connection over, waits as long, then answers on it; "/wait?ID" waits as
  // long unless its context is cancelled first, and "/big?N" writes N bytes
  // in one piece, both keeping what came of it (Outcome).
  static Handler Handlers() {
    return [](ResponseWriter& w, Request& r) -> Task<void> {
      if (r.url.path == "/wait") {
        Keep(r.url.rawQuery + " began", "yes");
        const auto until = Clock::now() + kLong;
        auto gone = [&r] { return r.ctx && r.ctx->Err(); };
        while (!gone() && Clock::now() < until) co_await SleepFor(10ms);
        const std::string said = gone() ? r.ctx->Err().Message() : "waited";
        Keep(r.url.rawQuery, said);
        co_await w.Write(said);
      } else if (r.url.path == "/big") {
        auto n = co_await w.Write(std::string(std::stoull(r.url.rawQuery), 'b'));
        Keep("big", n ? "written" : n.error().Message());
      } else if (r.url.path == "/slow") {
        w.WriteHeader(200);
        co_await w.Flush();
        co_await SleepFor(kLong);
        co_await w.Write("done");
      } else if (r.url.path == "/hijack") {
        auto h = co_await w.Hijack();
        if (!h) co_return;
        co_await SleepFor(kLong);
        co_await h->conn->Write("HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nhijacked");
        h->conn->Close();
      } else if (r.url.path == "/up") {
        char buf[4096];
        Result<std::size_t> n;
        while ((n = co_await r.body->Read(std::span<char>(buf, sizeof buf))) && *n > 0) {
        }
        // (No co_await in a conditional expression: g++ 12 mishandles it.)
        std::string said = "ok";
        if (!n) said = n.error().Message();
        if (!n && Is(n.error(), ErrBodyTimeout)) {
          w.WriteHeader(408);
        } else {
          co_await w.Write(said);
        }
      } else {
        co_await w.Write("ok");
      }
    };
  }
  void Start(Front& f, bool tls, nanoseconds limit) {
    ServerOptions o;
    o.handler = Handlers();
    o.tlsHandshakeTimeout = o.readHeaderTimeout = o.idleTimeout = o.bodyIdleTimeout = o.writeIdleTimeout = limit;
    f.srv = std::make_unique<Server>(std::move(o));
    auto l = Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    f.lst = *l;
    f.port = f.lst->Port();
    f.thr = std::thread([&f, tls] {
      f.served = tls ? f.srv->ServeTLS(f.lst, dir + "/cert.pem", dir + "/key.pem") : f.srv->Serve(f.lst);
    });
    ASSERT_TRUE(WaitPort(f.port));
  }
  static std::string TLSGet(int port, const std::string& path) {
    return Sh("curl -sk --http1.1 --max-time 20 https://127.0.0.1:" + std::to_string(port) + path).second;
  }

  // What a handler kept under `key`, once it did (empty when it did not
  // within `limit`).
  static void Keep(const std::string& key, const std::string& what) {
    std::lock_guard l(keptMu);
    kept[key] = what;
  }
  static std::string Kept(const std::string& key, std::chrono::milliseconds limit = kWait) {
    std::string out;
    testing::WaitFor([&] {
      std::lock_guard l(keptMu);
      auto it = kept.find(key);
      if (it != kept.end()) out = it->second;
      return it != kept.end();
    }, limit);
    return out;
  }
  static void Forget(const std::string& key) {
    std::lock_guard l(keptMu);
    kept.erase(key);
  }

  static constexpr auto kLimit = 300ms;
  static constexpr auto kLong = 1500ms;  // well past kLimit
  static constexpr auto kWait = 10s;     // bound of every wait for a close
  static inline std::string dir;
  static inline std::mutex keptMu;
  static inline std::map<std::string, std::string> kept;
};

TEST_F(Phases, LimitsCutOnlyConnectionsWithoutARequestInProgress) {
  Front plain, tls;
  Start(plain, false, kLimit);
  Start(tls, true, kLimit);
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

  // Silent, before any request (plain; TLS before its handshake).
  for (int port : {plain.port, tls.port}) {
    int s = Connect(port);
    EXPECT_TRUE(ClosedWithin(s, kWait)) << port;
    close(s);
  }
  // Half a TLS handshake: the start of a ClientHello record.
  {
    int s = Connect(tls.port);
    const char hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
    send(s, hello, sizeof(hello), MSG_NOSIGNAL);
    EXPECT_TRUE(ClosedWithin(s, kWait));
    close(s);
  }
  // A head dripped a byte at a time, never complete.
  {
    int s = Connect(plain.port);
    std::string drip = "GET / HTTP/1.1\r\nX-Slow: " + std::string(200, 'a');
    bool closed = false;
    for (char c : drip) {
      if (send(s, &c, 1, MSG_NOSIGNAL) != 1 || ClosedWithin(s, 50ms)) {
        closed = true;
        break;
      }
    }
    EXPECT_TRUE(closed) << "a head dripped for longer than its limit is cut";
    close(s);
  }
  // Idle after an answered request.
  {
    int s = Connect(plain.port);
    send(s, head.data(), head.size(), MSG_NOSIGNAL);
    char buf[4096];
    ASSERT_GT(recv(s, buf, sizeof(buf), 0), 0);
    EXPECT_TRUE(ClosedWithin(s, kWait));
    close(s);
  }
  // Requests in progress are not cut: a slow answer, over plain HTTP and
  // TLS, and a hijacked connection.
  std::string out = RawExchange(plain.port, "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("done"), std::string::npos) << out;
  EXPECT_EQ(TLSGet(tls.port, "/slow"), "done");
  out = RawExchange(plain.port, "GET /hijack HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(out.find("hijacked"), std::string::npos) << out;
  plain.Stop();
  tls.Stop();
}

// A request body that stops coming ends at its limit, over plain HTTP and
// TLS: the handler's read fails, its answer goes out and the connection
// closes. (A body that keeps coming: Road.ABodyThatStopsComingEndsTheRequest
// of the load balancer.)
TEST_F(Phases, ABodyThatStopsComingIsCut) {
  Front plain, tls;
  Start(plain, false, kLimit);
  Start(tls, true, kLimit);
  for (bool useTLS : {false, true}) {
    SCOPED_TRACE(useTLS ? "TLS" : "plain HTTP");
    auto [rc, out] = Sh(kPython + " " + kSrc + "/half_close.py " + std::to_string(useTLS ? tls.port : plain.port) +
                        (useTLS ? " tls" : " plain") +
                        " 'POST /up HTTP/1.1\\r\\nHost: x\\r\\nContent-Length: 100\\r\\n\\r\\nabc' hold 2>&1");
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(out.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << out;
    EXPECT_EQ(out.find("TIMEOUT"), std::string::npos) << "the connection stays: " << out;
  }
  plain.Stop();
  tls.Stop();
}

// A client that ends its sending side right after its bytes: the end comes
// with them, in the same readiness report or just after. The server has no
// limits of its own here, so only seeing the end closes the connection.
TEST_F(Phases, AnEndThatComesWithTheBytesIsSeen) {
  Front plain, tls;
  Start(plain, false, 0s);
  Start(tls, true, 0s);
  struct Case {
    const char* what;
    std::string text;
    std::string answer;  // empty: none, only the close
  } cases[] = {
      {"a request", "GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n", "ok"},
      {"two requests", "GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\nGET /b HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n", "okok"},
      {"part of a head", "GET / HTTP/1.1\\r\\nHo", ""},
  };
  for (const auto& c : cases) {
    for (bool useTLS : {false, true}) {
      const int port = useTLS ? tls.port : plain.port;
      auto [rc, out] = Sh(kPython + " " + kSrc + "/half_close.py " + std::to_string(port) + (useTLS ? " tls" : " plain") +
                          " '" + c.text + "' 2>&1");
      SCOPED_TRACE(std::string(c.what) + (useTLS ? " over TLS" : " over plain HTTP"));
      ASSERT_EQ(rc, 0) << out;
      EXPECT_EQ(out.find("TIMEOUT"), std::string::npos) << out;
      EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
      std::string bodies;
      for (auto p = out.find("\r\n\r\n"); p != std::string::npos; p = out.find("\r\n\r\n", p + 4)) {
        bodies += out.substr(p + 4, 2);
      }
      EXPECT_EQ(bodies, c.answer) << out;
    }
  }
  plain.Stop();
  tls.Stop();
}

// A client that leaves while its request's handler runs (and waits on
// something else): its connection's end or reset is seen within a second,
// the request's context is cancelled and the connection closes after the
// handler, over plain HTTP and TLS. One that only ends its sending side has
// left as well (nothing more can come from it); one that has sent a further
// request before its end is still there.
TEST_F(Phases, AClientThatLeavesCancelsItsRequest) {
  constexpr auto kSeenWithin = 1000ms;
  Front plain, tls;
  Start(plain, false, 0s);
  Start(tls, true, 0s);
  enum class Leave { kClose, kReset, kEndSending };
  struct Case {
    const char* id;
    bool tls;
    Leave leave;
    bool second;  // a further request before leaving
    const char* outcome;
  };
  const std::string gone = ErrClientGone.Message();
  const Case cases[] = {
      {"plain-close", false, Leave::kClose, false, gone.c_str()},
      {"plain-reset", false, Leave::kReset, false, gone.c_str()},
      {"plain-end-sending", false, Leave::kEndSending, false, gone.c_str()},
      {"plain-end-sending-after-two", false, Leave::kEndSending, true, "waited"},
      {"tls-close", true, Leave::kClose, false, gone.c_str()},
      {"tls-reset", true, Leave::kReset, false, gone.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Front& f = c.tls ? tls : plain;
    testing::FrontClient client(f.port, c.tls);
    ASSERT_TRUE(client.ok());
    std::string req = "GET /wait?" + std::string(c.id) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (c.second) req += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(client.Send(req));
    ASSERT_EQ(Kept(std::string(c.id) + " began"), "yes");
    if (c.leave == Leave::kEndSending) {
      ASSERT_TRUE(client.EndSending());
    } else {
      client.Leave(c.leave == Leave::kReset);
    }
    EXPECT_EQ(Kept(c.id, c.outcome == gone ? kSeenWithin : kWait), c.outcome);
    if (c.second) {
      std::string got;
      EXPECT_TRUE(client.ReadToEnd(got, kWait));
      EXPECT_EQ(testing::Count(got, "HTTP/1.1 200"), 2) << got;
    }
    EXPECT_TRUE(testing::WaitFor([&] { return f.srv->ActiveConnections() == 0; }, kWait));
  }
  plain.Stop();
  tls.Stop();
}

// An answer that the client stops reading is cut at the limit: the
// handler's write fails with ErrWriteTimeout and the connection closes.
// One that the client keeps reading, a little at a time, is never cut,
// though the handler's one write waits for room for several times the
// limit in all. Over plain HTTP and TLS.
TEST_F(Phases, AnAnswerThatStopsGoingIsCut) {
  // More than the sockets between hold: the server's sending buffer (4 MiB
  // at most here) and the client's receiving one, made small.
  constexpr std::size_t kStopped = 64 << 20;
  // Some 10 MiB beyond them, read at 64 KiB every 10 ms: the write waits
  // for the client about two seconds in all.
  constexpr std::size_t kMoving = 14 << 20;
  constexpr int kClientBuffer = 64 << 10;
  constexpr auto kReadEvery = 10ms;
  // The socket takes more of an answer only once a third of its buffer has
  // gone, some 0.2 s here, longer in a slow (sanitized) build: the bound is
  // well past that and well within the whole write.
  constexpr auto kWriteLimit = 1s;
  Front plain, tls;
  Start(plain, false, kWriteLimit);
  Start(tls, true, kWriteLimit);
  for (bool useTLS : {false, true}) {
    SCOPED_TRACE(useTLS ? "TLS" : "plain HTTP");
    Front& f = useTLS ? tls : plain;
    Forget("big");
    testing::FrontClient stopped(f.port, useTLS, kClientBuffer);
    ASSERT_TRUE(stopped.Send("GET /big?" + std::to_string(kStopped) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(Kept("big"), ErrWriteTimeout.Message());
    std::string got;
    EXPECT_TRUE(stopped.ReadToEnd(got, kWait)) << "the connection stays";
    EXPECT_LT(got.size(), kStopped);

    Forget("big");
    testing::FrontClient moving(f.port, useTLS, kClientBuffer);
    ASSERT_TRUE(moving.Send("GET /big?" + std::to_string(kMoving) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    got.clear();
    for (;;) {
      std::this_thread::sleep_for(kReadEvery);
      if (!moving.Read(got, kWait)) break;
    }
    EXPECT_EQ(Kept("big"), "written");
    // The chunked body: its data, and its frame's few dozen bytes.
    EXPECT_GT(got.size(), kMoving);
    EXPECT_LT(got.size(), kMoving + 1024);
    EXPECT_NE(got.find("\r\n0\r\n\r\n"), std::string::npos) << "cut";
  }
  plain.Stop();
  tls.Stop();
}

TEST_F(Phases, ShutdownClosesConnectionsWithoutARequestAtOnce) {
  // No limits of the connections' own: only the shutdown can end them.
  Front plain, tls;
  Start(plain, false, 0s);
  Start(tls, true, 0s);
  int idle = Connect(plain.port);
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  send(idle, head.data(), head.size(), MSG_NOSIGNAL);
  char buf[4096];
  ASSERT_GT(recv(idle, buf, sizeof(buf), 0), 0);
  int partial = Connect(plain.port);
  send(partial, "GET / HTTP/1.1\r\nHo", 18, MSG_NOSIGNAL);
  int fresh = Connect(plain.port);
  int silentTLS = Connect(tls.port);
  std::this_thread::sleep_for(200ms);  // all four accepted
  // Nothing is in progress: both shutdowns finish well within their
  // deadline, and every connection is closed.
  EXPECT_FALSE(plain.srv->Shutdown(Clock::now() + kWait));
  EXPECT_FALSE(tls.srv->Shutdown(Clock::now() + kWait));
  for (int s : {idle, partial, fresh, silentTLS}) {
    EXPECT_TRUE(ClosedWithin(s, kWait));
    close(s);
  }
  plain.thr.join();
  tls.thr.join();
  EXPECT_TRUE(Is(plain.served, ErrServerClosed));
}

}  // namespace
}  // namespace tarnisol::platform::http
