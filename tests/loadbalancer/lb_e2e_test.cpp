// The load balancer's web server, started in-process, in front of real
// backends on loopback (nginx, Python servers), driven with curl and a cookie
// jar; the fake datastore supplies the list of web servers and receives the
// self-ingest records.
#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>

#include "loadbalancer/loadbalancer.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/simulated_time.hpp"
#include "tests/support/wait.hpp"

namespace tarnisol::loadbalancer {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using testing::Process;
using testing::ProcessOptions;
using testing::RecordingLogger;
using testing::WaitFor;
using namespace std::chrono_literals;

const std::string kPython = "/usr/bin/python3";
const std::string kBackendScript = std::string(TARNISOL_SOURCE_DIR) + "/tests/loadbalancer/backend.py";
const std::string kFakeDatastore = std::string(TARNISOL_BINARY_DIR) + "/go/fake_datastore";

// The process id keeps parallel test runs apart and the counter keeps calls within one run apart,
// as in /tmp/lbe2e-4242-lb-1. The caller removes the directory.
std::string tempDir(const std::string& what) {
  static int n = 0;
  std::string d = "/tmp/lbe2e-" + std::to_string(::getpid()) + "-" + what + "-" + std::to_string(++n);
  fs::create_directories(d);
  return d;
}

void makeCert(const std::string& dir) {
  // With -nodes the key is stored without a passphrase, so a server can load it unattended. The
  // certificate is self-signed, which is why clients of it have to skip verification.
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
                    "subjectAltName=IP:127.0.0.1 -keyout " +
                    dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// An nginx backend answering its name, "ok" at /api/test and the logout.
// With `keepalive`, its keep-alive time-out, and each request is logged
// (requests()).
class Nginx {
 public:
  explicit Nginx(const std::string& name, bool tls = false, const std::string& keepalive = "")
      : name_(name), dir_(tempDir("nginx-" + name)) {
    port = testing::FreePort();
    fs::create_directories(dir_ + "/tmp");
    std::string listen = "listen 127.0.0.1:" + std::to_string(port);
    std::string ssl;
    if (tls) {
      makeCert(dir_);
      listen += " ssl";
      ssl = "ssl_certificate " + dir_ + "/cert.pem; ssl_certificate_key " + dir_ + "/key.pem;";
    }
    // Despite its name, `ssl` carries these directives too, since it is pasted into the server
    // block. There access_log overrides the "off" of the http block. Without a keepalive no log is
    // written and requests() returns nothing.
    if (!keepalive.empty()) ssl += " keepalive_timeout " + keepalive + "; access_log " + dir_ + "/access.log;";
    // The temporary stream closes at the end of this statement, so the configuration is on disk
    // before nginx starts. Running in the foreground without a master process makes the child we
    // start the server itself, so killing it leaves no worker behind.
    std::ofstream(dir_ + "/nginx.conf")
        << "daemon off; master_process off; worker_processes 1;\n"
        << "error_log " << dir_ << "/error.log warn; pid " << dir_ << "/nginx.pid;\n"
        << "events { worker_connections 256; }\n"
        << "http {\n access_log off;\n"
        << " client_body_temp_path " << dir_ << "/tmp/body; proxy_temp_path " << dir_ << "/tmp/proxy;\n"
        << " fastcgi_temp_path " << dir_ << "/tmp/fcgi; uwsgi_temp_path " << dir_ << "/tmp/uwsgi;\n"
        << " scgi_temp_path " << dir_ << "/tmp/scgi;\n"
        << " server {\n  " << listen << ";\n  " << ssl << "\n"
        << "  location = /api/test { return 200 \"ok\"; }\n"
        << "  location = /api/logout { if ($arg_deny) { return 401 \"denied\"; } return 200 \"bye\"; }\n"
        << "  location / { return 200 \"" << name << "\"; }\n"
        << " }\n}\n";
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"});
    // The process exists before it listens; tests connect right after the constructor, so it waits
    // for the port to open.
    EXPECT_TRUE(WaitFor([&] { return testing::PortOpen(port); })) << "nginx " << name << " did not start";
  }
  ~Nginx() {
    // The process goes before its directory, as it still writes logs there. A test may already
    // have called kill(), so Process::Kill has to accept a second call.
    proc_->Kill();
    fs::remove_all(dir_);
  }
  void kill() { proc_->Kill(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  // The request lines it logged with their status ("POST /form HTTP/1.1" 200).
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/access.log");
    // Group 1 is the quoted request line and group 2 the status after it. The space that follows
    // keeps the match to a three-digit number. The referer and agent fields later in the line are
    // not reached, because the first match is taken.
    static const std::regex line("\"([^\"]*)\" ([0-9]{3}) ");
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_search(l, m, line)) out.push_back("\"" + m[1].str() + "\" " + m[2].str());
    }
    return out;
  }
  int port = 0;

 private:
  std::string name_, dir_;
  std::unique_ptr<Process> proc_;
};

// The Python backends end when their standard input closes.
ProcessOptions pipedInput() {
  ProcessOptions o;
  o.inputPipe = true;
  return o;
}

// A Python backend (mode "http" or "ws").
class PyBackend {
 public:
  PyBackend(const std::string& mode, const std::string& name) : proc_({kPython, kBackendScript, mode, name}, pipedInput()) {
    // The backend chooses its own port and prints it, as in "PORT 41234". Reading that line also
    // waits for the backend to start; on other output the port stays 0 and the test fails.
    std::string line = proc_.ReadLine();
    EXPECT_TRUE(line.starts_with("PORT ")) << line;
    if (line.starts_with("PORT ")) port = std::stoi(line.substr(5));
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  void stop() { proc_.Kill(); }
  int port = 0;

 private:
  Process proc_;
};

struct CurlResult {
  int status = 0;
  std::string headers, body;
  int statusLines = 0;
};

// curl with a cookie jar; -i gives the head, so the number of status lines
// shows how many answers came.
CurlResult curl(const std::string& url, const std::string& jar, const std::string& extra = "") {
  // `extra` reaches the shell as it is, so callers quote inside it. The URL is put in single
  // quotes, or the & of a query would split the command.
  std::string cmd = "curl -s -i --max-time 10 " + extra;
  // The jar is both read and written, so successive calls with one jar act as one client, while a
  // fresh file name is a new client.
  if (!jar.empty()) cmd += " -c " + jar + " -b " + jar;
  cmd += " '" + url + "'";
  std::string out = testing::Run(cmd).out;
  CurlResult r;
  // Counts over the whole output, so a second answer that slipped in after the first one's body is
  // seen as well.
  r.statusLines = testing::Count(out, "HTTP/1.1 ");
  auto end = out.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.headers = out.substr(0, end);
  r.body = out.substr(end + 4);
  // In "HTTP/1.1 200 OK" the code starts at offset 9. With no complete head the function has
  // returned above, and the status stays 0.
  if (out.size() > 12) r.status = std::atoi(out.substr(9, 3).c_str());
  return r;
}

// The session id a cookie jar holds, empty when none.
std::string jarSession(const std::string& jar) {
  std::ifstream in(jar);
  std::string line;
  while (std::getline(in, line)) {
    // In curl's jar format the value is the last field after the name, so the rest of the line is
    // the id.
    auto p = line.find("\ttarnisol-proxy-id\t");
    if (p != std::string::npos) return line.substr(p + std::string("\ttarnisol-proxy-id\t").size());
  }
  return "";
}

// The fixture owns the server and its pool. Most tests get them from start(); those that need
// other settings build their own and assign them to `web` and `pool`, so TearDown closes them too.
class LB : public ::testing::Test {
 protected:
  struct Opts {
    platform::Duration interval = platform::Second * 30;
    platform::Duration lifetime = platform::Minute * 60;
    bool tls = false;
    std::shared_ptr<DatastoreRPC> datastore;
    std::shared_ptr<platform::TimeSource> time;  // the system's when null
  };
  void SetUp() override { dir = tempDir("lb"); }
  void TearDown() override {
    // Backends are locals of the test body and are gone by now, so the server has to cope with
    // closing after them. It is closed before its directory is removed.
    if (web) (void)web->Close();
    web.reset();
    fs::remove_all(dir);
  }
  void start(const std::vector<std::string>& hosts, Opts o) {
    std::map<std::string, std::shared_ptr<override>> ov;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      auto x = std::make_shared<override>();
      // The backends are named web1, web2 and so on in the order of `hosts`. They are reached over
      // plain HTTP even when o.tls is set, as that option concerns the client's side.
      x->Webserver = hosts[i];
      x->Insecure_Disable_HTTPS = true;
      ov["web" + std::to_string(i + 1)] = x;
    }
    auto ec = newEndpointControl(true, false, o.datastore, ov, lg, {}, o.time);
    ASSERT_TRUE(ec.has_value()) << ec.error().Message();
    pool = *ec;
    // Runs the health test at once instead of leaving it to a tick, so the backends have to be
    // listening before start() is called.
    pool->test();
    std::string cert, key;
    if (o.tls) {
      makeCert(dir);
      cert = dir + "/cert.pem";
      key = dir + "/key.pem";
    }
    auto ws = newWebserver(true, !o.tls, o.interval, o.lifetime, 0, "127.0.0.1", cert, key, lg, pool, {}, o.time);
    ASSERT_TRUE(ws.has_value()) << ws.error().Message();
    web = *ws;
    web->Start(platform::Chan<platform::Error>(1));
    // The server was given port 0, so the system picked a free one and the number can be read from
    // the listener alone.
    port = web->listener()->Port();
    base = std::string(o.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
  }
  std::string jar(const std::string& name) { return dir + "/" + name + ".jar"; }

  std::string dir, base;
  std::shared_ptr<RecordingLogger> lg = std::make_shared<RecordingLogger>();
  std::shared_ptr<endpointControl> pool;
  std::shared_ptr<webserver> web;
  int port = 0;
};

TEST_F(LB, StickinessWithACookieJar) {
  Nginx a("alpha"), b("beta");
  start({a.host(), b.host()}, {});
  auto first = curl(base + "/", jar("c1"));
  ASSERT_EQ(first.status, 200);
  ASSERT_TRUE(first.body == "alpha" || first.body == "beta") << first.body;
  std::string id = jarSession(jar("c1"));
  ASSERT_EQ(id.size(), 32u);
  EXPECT_NE(first.headers.find("Set-Cookie: tarnisol-proxy-id=" + id + "; Path=/; SameSite=Strict"), std::string::npos)
      << first.headers;
  // Thirty requests make luck unlikely: a balancer that chose at random between two backends would
  // pass with a chance of 1 in 2^30, about one in a billion.
  for (int i = 0; i < 30; ++i) {
    auto r = curl(base + "/page" + std::to_string(i), jar("c1"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, first.body);
    // A known session gets no new cookie; the jar's id staying the same is checked after the loop.
    EXPECT_EQ(r.headers.find("Set-Cookie"), std::string::npos);
  }
  EXPECT_EQ(jarSession(jar("c1")), id);
  // A second client: the first one's backend was used last, so the other
  // one's activity is older.
  auto other = curl(base + "/", jar("c2"));
  EXPECT_NE(other.body, first.body);
}

TEST_F(LB, StickinessOverTLS) {
  Nginx a("alpha"), b("beta");
  start({a.host(), b.host()}, {.tls = true});
  // -k accepts the self-signed certificate that start() made. The connections on to the backends
  // are still plain HTTP.
  auto first = curl(base + "/", jar("t1"), "-k");
  ASSERT_EQ(first.status, 200) << first.headers;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(curl(base + "/x", jar("t1"), "-k").body, first.body);
}

TEST_F(LB, TLSBackendsWithoutVerification) {
  Nginx a("secure", true);
  std::map<std::string, std::shared_ptr<override>> ov;
  auto x = std::make_shared<override>();
  x->Webserver = a.host();
  x->Insecure_Skip_TLS_Verify = true;
  ov["s"] = x;
  auto y = std::make_shared<override>();
  y->Webserver = a.host();  // the same backend, verified: its test fails
  ov["v"] = y;
  auto ec = newEndpointControl(false, false, nullptr, ov, lg);
  ASSERT_TRUE(ec.has_value());
  // The pair counts passed tests first and failed ones second: "s" skips verification and passes,
  // while "v" refuses the self-signed certificate. The request below must therefore go through
  // "s".
  EXPECT_EQ((*ec)->test(), (std::pair<int, int>{1, 1}));
  pool = *ec;
  auto ws = newWebserver(true, true, {}, {}, 0, "127.0.0.1", "", "", lg, pool);
  ASSERT_TRUE(ws.has_value());
  web = *ws;
  web->Start({});
  auto r = curl("http://127.0.0.1:" + std::to_string(web->listener()->Port()) + "/", jar("s"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "secure");
}

TEST_F(LB, ANewClientGoesToTheLeastLoaded) {
  PyBackend a("http", "alpha"), b("http", "beta");
  start({a.host(), b.host()}, {});
  auto first = curl(base + "/", jar("busy"));
  std::string id = jarSession(jar("busy"));
  ASSERT_FALSE(id.empty());
  // Three slow requests on one session load one backend. The futures come from std::async, whose
  // destructors wait, so the captured locals stay valid even when an assertion leaves the test
  // early.
  std::vector<std::future<CurlResult>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return curl(base + "/slow?s=1.5", jar("busy")); }));
  }
  // The new clients must not start until all three requests are counted, or both backends could
  // still look idle. The slow answers take 1.5 s, which leaves time for the four quick requests.
  ASSERT_TRUE(WaitFor([&] {
    auto n = web->sessions().inflight(id);
    return n && *n == 3u;
  }));
  for (int i = 0; i < 4; ++i) {
    // A jar of its own per request means no cookie is sent, so each one is placed afresh.
    auto r = curl(base + "/", jar("new" + std::to_string(i)));
    EXPECT_NE(r.body, first.body) << i;
  }
  // The busy session kept its backend throughout, even while the other one was less loaded.
  for (auto& f : slow) EXPECT_EQ(f.get().body, first.body);
}

TEST_F(LB, FailoverWhenABackendDies) {
  auto a = std::make_unique<Nginx>("alpha");
  auto b = std::make_unique<Nginx>("beta");
  start({a->host(), b->host()}, {});
  auto first = curl(base + "/", jar("c"));
  std::string id = jarSession(jar("c"));
  ASSERT_FALSE(id.empty());
  // Which backend the first client got is not fixed, so the test kills whichever answered and
  // expects the other.
  std::string other = first.body == "alpha" ? "beta" : "alpha";
  (first.body == "alpha" ? a : b)->kill();
  // Forgets the messages from startup, so the counts below cover the failover alone.
  lg->Clear();
  auto r = curl(base + "/next", jar("c"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, other);
  // The failed attempt must leave no trace in the answer: one status line, from the backend that
  // took over.
  EXPECT_EQ(r.statusLines, 1) << "answered once";
  std::string id2 = jarSession(jar("c"));
  EXPECT_EQ(id2.size(), 32u);
  EXPECT_NE(id2, id);
  EXPECT_EQ(lg->Find("info", "endpoint went offline").size(), 1u);
  EXPECT_EQ(lg->Find("warn", "destroying session").size(), 1u);
  // The replacement session has to stick as well, and the dead backend must not be tried again.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(curl(base + "/", jar("c")).body, other);
}

// A backend that closes idle connections after 1 s (nginx's
// keepalive_timeout; Apache httpd, Node.js and uvicorn close them after
// 5 s): a form sent a while after the page, its body included, reaches it
// and is answered, and the client keeps its session.
TEST_F(LB, APostAfterTheBackendClosedItsIdleConnection) {
  constexpr auto kPastBackendKeepAlive = 2s;  // the backend's 1 s and then some
  Nginx a("alpha", false, "1s");
  start({a.host()}, {});
  auto page = curl(base + "/page", jar("c"));
  ASSERT_EQ(page.status, 200);
  const std::string id = jarSession(jar("c"));
  ASSERT_EQ(id.size(), 32u);
  // The second round shows that the connection opened for the first POST can also go stale and be
  // replaced.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::this_thread::sleep_for(kPastBackendKeepAlive);
    // -d turns the request into a POST with a 20-byte body. Each curl is a new process with its
    // own connection, so the one that ages is the one between the balancer and nginx.
    auto post = curl(base + "/form", jar("c"), "-d " + std::string(20, 'f'));
    EXPECT_EQ(post.status, 200) << post.headers;
    EXPECT_EQ(post.body, "alpha");
    EXPECT_EQ(post.headers.find("Set-Cookie"), std::string::npos) << "a new session";
  }
  EXPECT_EQ(jarSession(jar("c")), id);
  EXPECT_TRUE(lg->Find("warn", "destroying session").empty());
  // The exact list proves that each form reached the backend once: a lost POST would make it
  // shorter and one sent twice would make it longer.
  const std::vector<std::string> seen = {"\"GET /page HTTP/1.1\" 200", "\"POST /form HTTP/1.1\" 200",
                                         "\"POST /form HTTP/1.1\" 200"};
  // Health tests land in the same log, and their number depends on timing, so they are taken out
  // before comparing.
  auto served = [&] {
    auto got = a.requests();
    got.erase(std::remove(got.begin(), got.end(), "\"GET /api/test HTTP/1.1\" 200"), got.end());
    return got;
  };
  // nginx can write its log line after the client has its answer, so the test waits for the count
  // first. The full comparison follows, so that extra requests still fail.
  EXPECT_TRUE(WaitFor([&] { return served().size() >= seen.size(); }));
  EXPECT_EQ(served(), seen);
}

TEST_F(LB, Logout) {
  Nginx a("alpha");
  start({a.host()}, {});
  curl(base + "/", jar("c"));
  std::string id = jarSession(jar("c"));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(curl(base + "/api/logout", jar("c")).status, 200);
  EXPECT_TRUE(web->sessions().inflight(id).has_value()) << "GET does not end the session";
  // The deny argument makes this backend answer 401, standing in for a logout it refused. The
  // session has to outlive that.
  EXPECT_EQ(curl(base + "/api/logout?deny=1", jar("c"), "-X PUT").status, 401);
  EXPECT_TRUE(web->sessions().inflight(id).has_value()) << "a 401 does not end the session";
  auto out = curl(base + "/api/logout", jar("c"), "-X PUT");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "bye");
  // inflight() without a value means there is no such session, whereas an idle session gives 0.
  EXPECT_FALSE(web->sessions().inflight(id).has_value());
  EXPECT_EQ(lg->Find("info", "destroying session due to logout").size(), 1u);
  curl(base + "/", jar("c"));
  EXPECT_NE(jarSession(jar("c")), id) << "the next request gets a new session";
}

TEST_F(LB, ExpiryAtATickSparesSessionsInFlight) {
  constexpr platform::Duration kTick = platform::Millisecond * 100;
  // With 100 ms ticks the lifetime is 300 ms, and the loop below runs to the fourth tick at 400
  // ms.
  constexpr int kLifetimeTicks = 3;
  constexpr platform::Duration kLifetime = kTick * kLifetimeTicks;
  // At this tick the session is a full tick past its lifetime.
  constexpr int kTicksPastLifetime = kLifetimeTicks + 1;
  PyBackend a("http", "alpha");
  // Time moves when the test advances it, so no tick can come in between the checks, however slow
  // the machine is.
  auto time = std::make_shared<testing::SimulatedTime>();
  start({a.host()}, {.interval = kTick, .lifetime = kLifetime, .time = time});
  // The routine has to be asleep before time is advanced, or the first tick could be missed.
  ASSERT_TRUE(time->AwaitSleeps(1)) << "the routine waits for its first tick";
  curl(base + "/", jar("c"));
  std::string id = jarSession(jar("c"));
  ASSERT_FALSE(id.empty());
  // /sse holds its answer until /sse-release is asked.
  auto busy = std::async(std::launch::async, [&] { return curl(base + "/sse", jar("c")); });
  ASSERT_TRUE(WaitFor([&] { return web->sessions().inflight(id) == std::optional<uint64_t>(1); }));
  // The routine sleeps again once a tick's work is done, so waiting for the next sleep shows that
  // the tick has finished. After four ticks the count is 5.
  int sleeps = 1;
  for (int i = 0; i < kTicksPastLifetime; ++i) {
    time->Advance(kTick);
    ASSERT_TRUE(time->AwaitSleeps(++sleeps)) << "tick " << i + 1 << " ran";
  }
  EXPECT_TRUE(web->sessions().inflight(id).has_value()) << "older than its lifetime but busy";
  // The release goes straight to the backend, past the balancer, so it neither uses the session
  // nor creates another one.
  EXPECT_EQ(testing::Run("curl -s -m 10 http://" + a.host() + "/sse-release").out, "released");
  EXPECT_EQ(busy.get().status, 200);
  // The count can drop a little after the client has its answer, hence the wait. A value of 0
  // means the session is idle but still there.
  ASSERT_TRUE(WaitFor([&] { return web->sessions().inflight(id) == std::optional<uint64_t>(0); }));
  EXPECT_TRUE(web->sessions().inflight(id).has_value()) << "no tick since it went idle";
  time->Advance(kTick);
  ASSERT_TRUE(time->AwaitSleeps(++sleeps));
  EXPECT_FALSE(web->sessions().inflight(id).has_value()) << "the next tick ends it";
}

TEST_F(LB, NoBackendAlive) {
  auto a = std::make_unique<Nginx>("alpha");
  start({a->host()}, {});
  a->kill();
  // Marks the backend as down now, so the request finds no endpoint at all instead of failing over
  // from one believed to be alive.
  pool->test();
  auto r = curl(base + "/", jar("c"));
  // The client gets a bare 502 with an empty body; the reason goes to the log, which is checked
  // next.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.statusLines, 1);
  auto errs = lg->Find("error", "failed to handle request");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Get("error"), "All endpoints are down");
}

TEST_F(LB, WebsocketThroughASession) {
  PyBackend a("ws", "alpha");
  start({a.host()}, {});
  std::string out = testing::Run(kPython + " " + kBackendScript + " wsclient ws://127.0.0.1:" + std::to_string(port) + "/ws 2>&1").out;
  EXPECT_EQ(out, "alpha:hi\n");
  // The access record may be written after the client has gone, so the test waits for it before
  // reading its fields.
  ASSERT_TRUE(WaitFor([&] { return !lg->Find("access", "").empty(); }));
  auto acc = lg->Find("access", "");
  ASSERT_EQ(acc.size(), 1u);
  EXPECT_EQ(acc[0].Get("status"), "0") << "switched protocols: nothing written through the trap";
  EXPECT_EQ(acc[0].Get("url"), "web1");
  EXPECT_EQ(acc[0].Get("method"), "GET");
  // The same session again, by its cookie.
  std::string id;
  // The websocket client keeps no cookie jar, so the id is taken from the server. It is copied
  // into a string because the view need not outlive the callback, and returning true goes on to
  // the next session.
  web->sessions().forEachSession([&](std::string_view s, proxyid, const platform::Time&, uint64_t) {
    id = s;
    return true;
  });
  ASSERT_FALSE(id.empty());
  out = testing::Run(kPython + " " + kBackendScript + " wsclient ws://127.0.0.1:" + std::to_string(port) + "/ws " + id).out;
  EXPECT_EQ(out, "alpha:hi\n");
  // Still one session, so the second connection joined the first one's by its cookie and did not
  // open another.
  EXPECT_EQ(web->sessions().size(), 1u);
}

// The first event reaches the client while the backend still holds the
// others back (until the test releases them): nothing waits for the end of
// the answer.
TEST_F(LB, StreamsArriveAsTheyAreSent) {
  PyBackend a("http", "alpha");
  start({a.host()}, {});
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // A raw socket shows the bytes as they arrive, before the answer is complete, which the curl
  // helper can't do because it returns once curl has ended.
  std::string req = "GET /sse HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  // Until the peer closes or `done` holds (false when 5 s pass first).
  auto readUntil = [&](const std::function<bool()>& done) {
    // The condition is tested before reading, so text that came along with an earlier read is
    // enough. The 5 s apply to each wait for data, not to the whole call.
    while (!done()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // When the peer closes, what has arrived so far decides the result.
      if (n <= 0) return done();
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(readUntil([&] { return got.find("data: 0") != std::string::npos; })) << got;
  // The backend holds the later events until it is released, so finding one here would mean they
  // did not wait. The check for the first event alone would also pass if the answer had come in
  // one piece.
  EXPECT_EQ(got.find("data: 1"), std::string::npos) << got;
  EXPECT_NE(got.find("text/event-stream"), std::string::npos);
  EXPECT_EQ(testing::Run("curl -s -m 10 http://" + a.host() + "/sse-release").out, "released");
  EXPECT_TRUE(readUntil([&] { return got.find("data: 2") != std::string::npos; })) << got;
  ::close(fd);
}

TEST_F(LB, RedirectorLocations) {
  // 443 is the default for https and is left out of the Location, while 8443 has to appear in it.
  for (uint16_t redir : {uint16_t(443), uint16_t(8443)}) {
    int p = testing::FreePort();
    auto rd = newRedirector("127.0.0.1", static_cast<uint16_t>(p), redir);
    ASSERT_TRUE(rd.has_value());
    // Run() blocks while the redirector serves, so it gets a thread. Shutdown has to come before
    // the join, or the join would wait forever.
    std::thread t([&] { (void)(*rd)->Run(); });
    auto r = curl("http://127.0.0.1:" + std::to_string(p) + "/a/b?b=1&c=2", "", "-H 'Host: example.com'");
    EXPECT_EQ(r.status, 301);
    std::string want = redir == 443 ? "https://example.com/a/b?b=1&c=2" : "https://example.com:8443/a/b?b=1&c=2";
    EXPECT_NE(r.headers.find("Location: " + want + "\r\n"), std::string::npos) << r.headers;
    // The header carries the address as it is, but in the HTML body each & becomes &amp;. The
    // query has two parameters so that this shows.
    EXPECT_EQ(r.body, "<a href=\"" + std::regex_replace(want, std::regex("&"), "&amp;") + "\">Moved Permanently</a>.\n\n");
    (void)(*rd)->Shutdown(http::Clock::now() + 1s);
    t.join();
  }
}

// The web servers come from the fake datastore's list; the self-ingest
// records go to it and are put back while it is away.
class FakeDS {
 public:
  FakeDS(const std::string& listen, const std::string& list)
      : proc_({kFakeDatastore, "-listen", listen, "-secret", "lbsecret", "-list", list}, pipedInput()) {
    // The first line announces the address. Parsing without exceptions turns other output into a
    // discarded value, which leaves `addr` empty for the test to notice.
    auto ev = nlohmann::json::parse(proc_.ReadLine(), nullptr, false);
    if (ev.is_object() && ev.value("event", "") == "listening") addr = ev.value("addr", "");
  }
  // The next event of the kind, waiting at most `limit`.
  nlohmann::json next(const std::string& kind, std::chrono::milliseconds limit = 10s) {
    // One deadline covers the whole call, so events of other kinds use up the time as well. They
    // are read and dropped, and a later call can't get them back.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto line = proc_.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (line.empty()) break;
      auto ev = nlohmann::json::parse(line, nullptr, false);
      if (ev.is_object() && ev.value("event", "") == kind) return ev;
    }
    // This becomes a JSON null, so callers check is_object() to tell a time-out from an event.
    return nullptr;
  }
  void stop() { proc_.Kill(); }
  std::string addr;

 private:
  Process proc_;
};

std::string unhex(const std::string& h) {
  std::string out;
  // Two digits make one byte: "6f6b" gives "ok". An odd digit at the end is ignored.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

TEST_F(LB, DatastoreListAndSelfIngest) {
  ASSERT_TRUE(fs::exists(kFakeDatastore)) << kFakeDatastore;
  auto a = std::make_unique<Nginx>("alpha");
  auto b = std::make_unique<Nginx>("beta");
  // The port is chosen here and not by the datastore, because its replacement later has to listen
  // at the same address for the client to find it again.
  int dsPort = testing::FreePort();
  std::string dsAddr = "127.0.0.1:" + std::to_string(dsPort);
  auto ds = std::make_unique<FakeDS>(dsAddr, a->host() + "," + a->host() + "," + b->host());
  ASSERT_EQ(ds->addr, dsAddr);
  datastore::Timings tm;
  // A short redial interval lets the client reconnect well within the 10 s the test later allows
  // for the records.
  tm.Redial = platform::Millisecond * 200;
  auto client = datastore::NewRPCDatastoreClient(
      {.Logger = nullptr, .RPCDialString = dsAddr, .Secret = "lbsecret", .DisableTLS = true}, tm);
  ASSERT_TRUE(client.has_value());
  // Start and WaitForConnection return an error that is false on success, hence the negated form.
  ASSERT_FALSE((*client)->Start());
  ASSERT_FALSE((*client)->WaitForConnection(platform::Second * 5));
  auto buf = utils::NewInternalLogBuffer("tarnisol", platform::net::IP::V4(127, 0, 0, 1), 256);
  ASSERT_TRUE(buf.has_value());
  SetLogBuffer(*buf);

  std::fflush(stderr);
  // Failed pushes are reported on standard error, so the descriptor itself is pointed at a file.
  // The copy made here restores it at the end, and the flush before it sends older output to its
  // proper place.
  int savedErr = ::dup(2);
  std::string errPath = dir + "/stderr";
  int errFd = ::open(errPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ::dup2(errFd, 2);

  // No overrides: every endpoint is learned; the listed twice one is one.
  auto ec = newEndpointControl(true, false, wrapDatastoreClient(*client), {}, lg);
  ASSERT_TRUE(ec.has_value());
  pool = *ec;
  auto eps = pool->snapshot();
  // The list names alpha twice, so three entries make two endpoints, in the order of the list.
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0]->cfg().host, a->host());
  EXPECT_EQ(eps[1]->cfg().host, b->host());
  EXPECT_EQ(pool->test(), (std::pair<int, int>{2, 0}));
  // At 150 ms a tick, pushes, health tests and list updates come round quickly enough for the
  // waits below.
  auto ws = newWebserver(true, true, platform::Millisecond * 150, {}, 0, "127.0.0.1", "", "", lg, pool);
  ASSERT_TRUE(ws.has_value());
  web = *ws;
  web->Start({});
  base = "http://127.0.0.1:" + std::to_string(web->listener()->Port());
  std::set<std::string> seen;
  // New clients alternate between the two; a health test that misses its
  // 500 ms on a loaded machine can take one out for a tick, so allow a few
  // more clients before giving up.
  for (int i = 0; i < 20 && seen.size() < 2; ++i) seen.insert(curl(base + "/", jar("c" + std::to_string(i))).body);
  EXPECT_EQ(seen, (std::set<std::string>{"alpha", "beta"}));

  // Records reach the datastore at a tick.
  (*buf)->WriteLog(platform::Time::Now(), "record one");
  // Waiting for this event before stopping the datastore makes sure "record one" was received
  // there at least once.
  auto logs = ds->next("logs");
  ASSERT_TRUE(logs.is_object());
  ASSERT_EQ(logs["entries"].size(), 1u);
  EXPECT_EQ(unhex(logs["entries"][0]["Data"]), "record one");
  EXPECT_EQ(logs["entries"][0]["Tag"], "tarnisol");

  // The datastore goes away: the records wait in the buffer.
  ds->stop();
  (*buf)->WriteLog(platform::Time::Now(), "record two");
  (*buf)->WriteLog(platform::Time::Now(), "record three");
  // A tick's push fails (reported on standard error), and the records are
  // put back; a tick in progress holds them meanwhile.
  auto errText = [&] {
    // Text still held in the stdio buffer would be missing from the file, so it is flushed before
    // each look.
    std::fflush(stderr);
    std::ifstream in(errPath);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_TRUE(WaitFor([&] { return errText().find("Unable to send logs to datastore: ") != std::string::npos; }));
  // The datastore may have gone between taking "record one" and answering:
  // then its push failed too and the record is back beside the other two,
  // to be sent again (at least once, never lost).
  EXPECT_TRUE(WaitFor([&] { return (*buf)->Count() >= 2u; })) << (*buf)->Count();
  // Back, with web2 no longer listed; beta dies, so it is trimmed.
  b->kill();
  // An endpoint is dropped here when it is both unlisted and dead, so beta is killed before the
  // new list leaves it out.
  ds = std::make_unique<FakeDS>(dsAddr, a->host());
  ASSERT_EQ(ds->addr, dsAddr);
  std::vector<std::string> got;
  auto end = std::chrono::steady_clock::now() + 10s;
  auto hasThree = [&] { return std::find(got.begin(), got.end(), "record three") != got.end(); };
  while (!hasThree() && std::chrono::steady_clock::now() < end) {
    auto ev = ds->next("logs", 1s);
    // A quiet second gives null; the loop then tries again until the 10 s are over, since
    // reconnecting takes a while.
    if (!ev.is_object()) continue;
    for (auto& e : ev["entries"]) got.push_back(unhex(e["Data"]));
  }
  // A repeat of "record one" (see above) is allowed once; the others come
  // once each, in order.
  std::vector<std::string> rest;
  int ones = 0;
  for (const auto& g : got) {
    if (g == "record one") {
      ones++;
    } else {
      rest.push_back(g);
    }
  }
  EXPECT_LE(ones, 1);
  EXPECT_EQ(rest, (std::vector<std::string>{"record two", "record three"}));
  EXPECT_TRUE(WaitFor([&] { return pool->snapshot().size() == 1u; }, 5000ms));
  EXPECT_EQ(pool->snapshot()[0]->cfg().host, a->host());
  EXPECT_FALSE(lg->Find("info", "removing endpoint from pool").empty());

  (void)web->Close();
  // The order matters: the server stops first so that no tick uses the client or the buffer, then
  // the buffer is detached, and then the client is closed.
  web.reset();
  SetLogBuffer(nullptr);
  (void)(*client)->Close();
  // Flushed while descriptor 2 still points at the file, so late messages are counted there and
  // don't spill into the test's own output.
  std::fflush(stderr);
  ::dup2(savedErr, 2);
  ::close(savedErr);
  ::close(errFd);
  std::ifstream in(errPath);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One message for the whole outage: the pushes that failed at later ticks must not repeat it.
  EXPECT_EQ(testing::Count(all, "Unable to send logs to datastore: "), 1) << all;
}

}  // namespace
}  // namespace tarnisol::loadbalancer
