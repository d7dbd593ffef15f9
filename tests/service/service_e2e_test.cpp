// The built `loadbalancer` program as its users run it: the command line, a
// configuration that fails, serving two backends through curl with a cookie
// jar, the termination signals, the -stderr file, debug dumps on SIGUSR1, an
// unreachable datastore and the missing-capability warning.
//
// Every child runs in a process group of its own and is killed by that group
// when a test ends; all traffic stays on 127.0.0.1.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "tests/support/http_fakes.hpp"
#include "tests/support/openssl_peer.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBinary = std::string(TARNISOL_BINARY_DIR) + "/loadbalancer/loadbalancer";
const std::string kBackend = std::string(TARNISOL_SOURCE_DIR) + "/tests/service/backend.py";
const std::string kPython = "/usr/bin/python3";

// The version block: the version and API version are fixed, the build date is
// year-Mon-day and the build id 8 hexadecimal digits.
const std::string kVersionBlock =
    "Version\t\t5\\.10\\.2\nAPI Version\t0\\.2\n"
    "Build Date\t[0-9]{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-9]{2}\n"
    "Build ID\t[0-9a-f]{8}\n";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Runs a shell command (bounded by `timeout`) and returns its standard output
// and exit code.
std::pair<std::string, int> shell(const std::string& cmd) {
  auto r = tarnisol::testing::Run("timeout 60 " + cmd);
  return {std::move(r.out), r.status};
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool portOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(path, ec)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The environment every child gets: nothing of the caller's TARNISOL_*
// settings, a temporary directory of the test's choice.
std::vector<std::string> baseEnv(const std::string& tmpdir) {
  return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + tmpdir, "TMPDIR=" + tmpdir, "LANG=C"};
}

// A child process in its own process group, standard output and error in
// files; killed (by its group) when it goes out of scope.
class Child : public tarnisol::testing::Process {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env, std::string outPath, std::string errPath,
        bool stdinPipe = false)
      : Process(std::move(argv), Options(std::move(env), outPath, errPath, stdinPipe)),
        out_(std::move(outPath)),
        err_(std::move(errPath)) {}

  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

  // Waits until `needle` shows in standard output (or error); false on
  // time-out or when the process ended first.
  bool waitFor(const std::string& needle, std::chrono::milliseconds limit, bool inErr = false) {
    auto end = Clock::now() + limit;
    for (;;) {
      if ((inErr ? err() : out()).find(needle) != std::string::npos) return true;
      if (Wait(0ms) || Clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  static tarnisol::testing::ProcessOptions Options(std::vector<std::string> env, const std::string& outPath,
                                                   const std::string& errPath, bool stdinPipe) {
    tarnisol::testing::ProcessOptions o;
    o.env = std::move(env);
    o.outPath = outPath;
    o.errPath = errPath;
    o.inputPipe = stdinPipe;
    return o;
  }
  std::string out_, err_;
};

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs the program to its end (at most 30 s), with `env` ("A=b") added to
// the base environment.
Outcome runToEnd(const std::vector<std::string>& args, const std::string& dir,
                 const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{kBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> environment = baseEnv(dir);
  environment.insert(environment.end(), env.begin(), env.end());
  Child c(argv, environment, dir + "/run.out", dir + "/run.err");
  Outcome r;
  r.code = c.Wait(30s).value_or(-1);
  r.out = c.out();
  r.err = c.err();
  return r;
}

std::string makeTempDir(const std::string& what) {
  std::string tmpl = "/tmp/svce2e-" + what + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  ::chmod(tmpl.c_str(), 0755);
  return tmpl;
}

std::string usageText() {
  return "Usage of " + kBinary +
         ":\n"
         "  -config-override string\n"
         "    \tOverride the default configuration file for tarnisol\n"
         "  -stderr string\n"
         "    \tRedirect stderr to a shared memory file\n"
         "  -validate\n"
         "    \tLoad configuration file and exit\n"
         "  -version\n"
         "    \tPrint version and exit\n";
}

TEST(ServiceCommandLine, VersionHelpAndBadSwitches) {
  const std::string dir = makeTempDir("cli");
  ASSERT_FALSE(dir.empty());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string outRegex;  // whole standard output
    std::string err;       // whole standard error
  };
  const std::string usage = usageText();
  const std::vector<Case> cases = {
      {{"-version"}, 0, kVersionBlock, ""},
      // Before the configuration is read: a file that does not exist is fine.
      {{"-config-override", dir + "/missing.conf", "-version"}, 0, kVersionBlock, ""},
      {{"-version=true"}, 0, kVersionBlock, ""},
      {{"-h"}, 0, "", usage},
      {{"-help"}, 0, "", usage},
      {{"-no-such-switch"}, 2, "", "flag provided but not defined: -no-such-switch\n" + usage},
      {{"-config-override"}, 2, "", "flag needs an argument: -config-override\n" + usage},
      {{"-version=maybe"}, 2, "", "invalid boolean value \"maybe\" for -version: parse error\n" + usage},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    Outcome r = runToEnd(c.args, dir);
    EXPECT_EQ(r.code, c.code);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.outRegex))) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
  fs::remove_all(dir);
}

// Two backends, a temporary folder and a configuration writer.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("svc");
    ASSERT_FALSE(dir_.empty());
    for (const char* name : {"alpha", "beta"}) {
      auto b = std::make_unique<Child>(std::vector<std::string>{kPython, kBackend, name}, baseEnv(dir_),
                                       dir_ + "/" + name + ".out", dir_ + "/" + name + ".err", true);
      ASSERT_TRUE(b->waitFor("PORT ", 10s)) << b->err();
      std::string line = b->out();
      backendPorts_.push_back(std::stoi(line.substr(line.find("PORT ") + 5)));
      backends_.push_back(std::move(b));
    }
  }
  void TearDown() override {
    backends_.clear();
    fs::remove_all(dir_);
  }

  struct Settings {
    bool https = false;
    int port = 0;
    std::string logDir;
    std::string logLevel = "info";
    std::string datastore;  // empty: disabled
    std::string extra;      // more lines for section Global
    std::string bindAddr = "127.0.0.1";
    std::vector<std::pair<std::string, int>> overrides;  // name and port; none: alpha and beta
  };

  std::string certificate() {
    const std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
    if (!fs::exists(cert)) {
      auto [out, rc] = shell(
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
          "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
          key + " -out " + cert + " 2>&1");
      EXPECT_EQ(rc, 0) << out;
    }
    return cert;
  }

  // A configuration with both backends as Overrides.
  std::string config(const Settings& s) {
    std::string text = "[Global]\n";
    text += "Log-Dir = " + s.logDir + "\n";
    text += "Log-Level = " + s.logLevel + "\n";
    text += "Enable-Access-Log = true\n";
    text += "Bind-Addr = " + s.bindAddr + "\n";
    text += "Web-Port = " + std::to_string(s.port) + "\n";
    if (s.https) {
      certificate();
      text += "Certificate-File = " + dir_ + "/cert.pem\nKey-File = " + dir_ + "/key.pem\n";
      text += "Disable-HTTP-Redirector = true\n";
    } else {
      text += "Insecure-Disable-HTTPS = true\n";
    }
    if (s.datastore.empty()) {
      text += "Disable-Datastore = true\n";
    } else {
      text += "Datastore = " + s.datastore + "\nDatastore-Insecure-Disable-TLS = true\n";
    }
    text += s.extra;
    auto overrides = s.overrides;
    if (overrides.empty()) overrides = {{"alpha", backendPorts_[0]}, {"beta", backendPorts_[1]}};
    for (const auto& [name, port] : overrides) {
      text += "\n[Overrides \"" + name + "\"]\n";
      text += "Webserver = 127.0.0.1:" + std::to_string(port) + "\n";
      text += "Insecure-Disable-HTTPS = true\n";
    }
    return text;
  }

  std::string writeConfig(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    spit(p, text);
    return p;
  }

  std::unique_ptr<Child> start(const std::vector<std::string>& args, const std::string& tag,
                               std::vector<std::string> env = {}) {
    std::vector<std::string> argv{kBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    if (env.empty()) env = baseEnv(dir_);
    return std::make_unique<Child>(argv, env, dir_ + "/" + tag + ".out", dir_ + "/" + tag + ".err");
  }

  // The service with its debug dumps going to a new folder `tmp` (its
  // TMPDIR), serving on a free port; `s` gets the port and a log folder.
  std::unique_ptr<Child> startWithDumpsIn(const std::string& tmp, const std::string& tag, Settings& s) {
    fs::create_directories(tmp);
    auto env = baseEnv(dir_);
    env[2] = "TMPDIR=" + tmp;
    s.port = tarnisol::testing::FreeLoopbackPort();
    s.logDir = dir_ + "/" + tag + "-logs";
    return start({"-config-override", writeConfig(tag + ".conf", config(s))}, tag, env);
  }

  // Waits for the start-up line, the listener, and the subscription to the
  // termination signals (until then they would still end the process by
  // their default action).
  static bool serving(Child& lb, int port) {
    if (!lb.waitFor("starting loadbalancer\n", 30s)) return false;
    auto end = Clock::now() + 10s;
    while (!portOpen(port) || !catchesQuitSignals(lb.Pid())) {
      if (Clock::now() > end || lb.Wait(0ms)) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Whether the process has handlers for SIGINT, SIGQUIT and SIGTERM (the
  // SigCgt mask of /proc/PID/status).
  static bool catchesQuitSignals(pid_t pid) {
    std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find("\nSigCgt:\t");
    if (at == std::string::npos) return false;
    unsigned long long mask = std::strtoull(status.c_str() + at + 9, nullptr, 16);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM}) {
      if (!(mask & (1ULL << (sig - 1)))) return false;
    }
    return true;
  }

  // The body of GET path through the load balancer, with a cookie jar.
  std::string get(int port, bool https, const std::string& jar, const std::string& path = "/page") {
    std::string url = std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
    std::string cmd = "curl -sS -m 10 " + std::string(https ? "-k " : "") + "-c " + jar + " -b " + jar + " " + url;
    return shell(cmd + " 2>&1").first;
  }

  std::string dir_;
  std::vector<int> backendPorts_;
  std::vector<std::unique_ptr<Child>> backends_;
};

TEST_F(Service, FailedValidationExits255BeforeAnyLogFile) {
  struct Case {
    std::string name;
    std::string text;  // %LOG% is replaced by the log folder
    std::string message;
  };
  Settings base;
  base.port = tarnisol::testing::FreeLoopbackPort();
  base.logDir = "%LOG%";
  std::string good = config(base);
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  Settings https = base;
  https.https = true;
  std::string goodHttps = config(https);
  auto replaceIn = [](std::string t, const std::string& from, const std::string& to) {
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string webPort = "Web-Port = " + std::to_string(base.port);
  // A key of another certificate.
  const std::string otherKey = dir_ + "/other.key";
  auto [keyOut, keyRc] =
      shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out " + otherKey + " 2>&1");
  ASSERT_EQ(keyRc, 0) << keyOut;
  const std::string certLine = "Certificate-File = " + dir_ + "/cert.pem", keyLine = "Key-File = " + dir_ + "/key.pem";
  const std::vector<Case> cases = {
      {"level", with("Log-Level = info", "Log-Level = verbose"), "Unknown logging level verbose"},
      {"no overrides", good.substr(0, good.find("\n[Overrides")), "At least one Override must be specified if not using the datastore"},
      {"override host", with("Webserver = 127.0.0.1:", "Webserver = :8443\n#"),
       "Override \"alpha\" error: Invalid webserver specification, missing host\""},
      {"port 80 with HTTPS and redirector",
       replaceIn(replaceIn(goodHttps, "Disable-HTTP-Redirector = true\n", ""), webPort, "Web-Port = 80"),
       "Web-Port cannot be 80 without disabling HTTPS and/or HTTP Redirector"},
      {"HTTPS without key pair", with("Insecure-Disable-HTTPS = true\nDisable-Datastore", "Disable-Datastore"),
       "Certificate-File is empty: HTTPS needs Certificate-File and Key-File (or Insecure-Disable-HTTPS)"},
      {"backend port 0", with("Webserver = 127.0.0.1:" + std::to_string(backendPorts_[1]), "Webserver = 127.0.0.1:0"),
       "Override \"beta\" error: Invalid webserver port, 0 is not between 1 and 65535\""},
      {"datastore address", with("Disable-Datastore = true\n", "Disable-Datastore = true\nDatastore = host:1:2\n"),
       "address host:1:2: too many colons in address"},
      {"key of another certificate", replaceIn(goodHttps, keyLine, "Key-File = " + otherKey),
       "tls: the private key in " + otherKey + " does not belong to the certificate in " + dir_ + "/cert.pem"},
      {"key given as the certificate", replaceIn(goodHttps, certLine, "Certificate-File = " + dir_ + "/key.pem"),
       "tls: " + dir_ + "/key.pem holds a private key, not a certificate"},
  };
  for (std::size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string logDir = dir_ + "/logs" + std::to_string(i);
    std::string text = c.text;
    for (std::size_t at; (at = text.find("%LOG%")) != std::string::npos;) text.replace(at, 5, logDir);
    std::string path = writeConfig("bad" + std::to_string(i) + ".conf", text);
    Outcome r = runToEnd({"-config-override", path}, dir_);
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.err, "Failed to get config: " + c.message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(listDir(logDir).empty()) << "log files were created";
  }

  // The path is cleaned before use; an empty value means the default path.
  Outcome missing = runToEnd({"-config-override", dir_ + "//no-such-dir/./x.conf"}, dir_);
  EXPECT_EQ(missing.code, 255);
  EXPECT_EQ(missing.err, "Failed to get config: open " + dir_ + "/no-such-dir/x.conf: no such file or directory\n");
  if (!fs::exists("/opt/tarnisol/etc/loadbalancer.conf")) {
    Outcome def = runToEnd({"-config-override", ""}, dir_);
    EXPECT_EQ(def.code, 255);
    EXPECT_EQ(def.err, "Failed to get config: open /opt/tarnisol/etc/loadbalancer.conf: no such file or directory\n");
  }
}

TEST_F(Service, ValidateReportsTheVerdict) {
  Settings s;
  s.port = tarnisol::testing::FreeLoopbackPort();
  s.logDir = dir_ + "/logs";
  std::string good = config(s);
  const std::string goodPath = writeConfig("good.conf", good);
  std::string bad = good;
  bad.replace(bad.find("Log-Level = info"), 16, "Log-Level = verbose");
  const std::string badPath = writeConfig("bad.conf", bad);
  const std::string missingPath = dir_ + "/missing.conf";
  std::string badPort = good;
  const std::string alphaLine = "Webserver = 127.0.0.1:" + std::to_string(backendPorts_[0]);
  badPort.replace(badPort.find(alphaLine), alphaLine.size(), "Webserver = 127.0.0.1:99999");
  const std::string badPortPath = writeConfig("bad-port.conf", badPort);
  // The shipped sample, with a certificate and folders of this test.
  certificate();
  std::string sample = slurp(std::string(TARNISOL_SOURCE_DIR) + "/etc/loadbalancer.conf.sample");
  ASSERT_FALSE(sample.empty());
  sample = std::regex_replace(sample, std::regex("\nLog-Dir = [^\n]*"), "\nLog-Dir = " + dir_ + "/sample-logs");
  sample = std::regex_replace(sample, std::regex("\nKey-File = [^\n]*"), "\nKey-File = " + dir_ + "/key.pem");
  sample = std::regex_replace(sample, std::regex("\nCertificate-File = [^\n]*"),
                              "\nCertificate-File = " + dir_ + "/cert.pem");
  const std::string samplePath = writeConfig("sample.conf", sample);
  // A FIFO as the control secret's file is refused, not waited on.
  const std::string fifo = dir_ + "/secret.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    int code;
    std::string out;
    std::vector<std::string> env = {};
  };
  const std::vector<Case> cases = {
      {goodPath, 0, goodPath + " is valid\n"},
      {samplePath, 0, samplePath + " is valid\n"},
      {badPath, 255, "Config file \"" + badPath + "\" returned error Unknown logging level verbose\n"},
      {badPortPath, 255,
       "Config file \"" + badPortPath +
           "\" returned error Override \"alpha\" error: Invalid webserver port, 99999 is not between 1 "
           "and 65535\"\n"},
      {missingPath, 255,
       "Config file \"" + missingPath + "\" returned error open " + missingPath + ": no such file or directory\n"},
      {goodPath, 255,
       "Config file \"" + goodPath +
           "\" returned error environment variable TARNISOL_CONTROL_SECRET_FILE names \"" + fifo +
           "\", which gives no valid value: TARNISOL_CONTROL_SECRET_FILE: \"" + fifo + "\" is not a regular file\n",
       {"TARNISOL_CONTROL_SECRET_FILE=" + fifo}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // -stderr is handled after the validator: nothing is redirected.
    Outcome r =
        runToEnd({"-validate", "-config-override", c.path, "-stderr", "never-created-by-validate"}, dir_, c.env);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_FALSE(portOpen(s.port));
  }
  EXPECT_FALSE(fs::exists("/dev/shm/never-created-by-validate"));
  // Loading through the configuration creates the missing log folder (but no
  // log file).
  EXPECT_TRUE(fs::is_directory(s.logDir));
  EXPECT_TRUE(listDir(s.logDir).empty());
}

TEST_F(Service, ServesStickySessionsAndStopsCleanlyOnEachSignal) {
  struct Case {
    const char* name;
    int sig;
    bool https;
  };
  const Case cases[] = {
      {"SIGTERM, plain HTTP", SIGTERM, false},
      {"SIGTERM, HTTPS", SIGTERM, true},
      {"SIGINT", SIGINT, false},
      {"SIGQUIT", SIGQUIT, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = "serve" + std::to_string(++n);
    Settings s;
    s.https = c.https;
    s.port = tarnisol::testing::FreeLoopbackPort();
    s.logDir = dir_ + "/" + tag + "-logs";
    const std::string path = writeConfig(tag + ".conf", config(s));
    auto lb = start({"-config-override", path}, tag);
    ASSERT_TRUE(serving(*lb, s.port)) << lb->err();

    // One client stays with its backend; a second client is given the
    // other one (equally loaded, less recently active).
    const std::string jar1 = dir_ + "/" + tag + ".jar1", jar2 = dir_ + "/" + tag + ".jar2";
    std::string first = get(s.port, c.https, jar1);
    EXPECT_TRUE(first == "alpha" || first == "beta") << first;
    for (int i = 0; i < 3; i++) EXPECT_EQ(get(s.port, c.https, jar1), first);
    std::string second = get(s.port, c.https, jar2);
    EXPECT_TRUE((second == "alpha" || second == "beta") && second != first) << second;
    EXPECT_EQ(get(s.port, c.https, jar2, "/other?q=1"), second);
    EXPECT_TRUE(std::regex_search(slurp(jar1), std::regex("\ttarnisol-proxy-id\t[0-9A-Za-z]{32}\n"))) << slurp(jar1);
    // The health-test address answers through the proxy too.
    EXPECT_EQ(get(s.port, c.https, jar1, "/api/test"), "ok");

    lb->Signal(c.sig);
    EXPECT_EQ(lb->Wait(10s), std::optional<int>(0)) << lb->err();
    EXPECT_FALSE(portOpen(s.port));
    EXPECT_EQ(lb->out(), "starting loadbalancer\n");
    if (::geteuid() == 0) {
      EXPECT_EQ(lb->err(), "");
    }

    // The start-up records: the configuration's digest as sha256sum gives it.
    auto [sum, rc] = shell("sha256sum " + path);
    ASSERT_EQ(rc, 0);
    const std::string digest = sum.substr(0, 64);
    std::string info = slurp(s.logDir + "/info.log");
    EXPECT_NE(info.find(" 200500f5 "), std::string::npos) << info;
    EXPECT_NE(info.find("[tn@1 path=\"" + path + "\" hash=\"" + digest + "\"] config file hash\n"), std::string::npos)
        << info;
    EXPECT_NE(info.find("endpoint came online"), std::string::npos) << info;
    // Once the front listener is bound: where, and the backends alive.
    EXPECT_NE(info.find(" 20050181 "), std::string::npos) << info;
    EXPECT_NE(info.find("[tn@1 address=\"127.0.0.1:" + std::to_string(s.port) + "\" https=\"" +
                        (c.https ? "true" : "false") + "\" alive=\"2\" dead=\"0\"] listening\n"),
              std::string::npos)
        << info;
    EXPECT_EQ(slurp(s.logDir + "/error.log"), "");
    std::string access = slurp(s.logDir + "/access.log");
    EXPECT_EQ(std::count(access.begin(), access.end(), '\n'), 7) << access;
    EXPECT_NE(access.find("method=\"GET\" url=\"" + second + "\" status=\"200\" useragent=\"curl/"), std::string::npos)
        << access;
  }
}

TEST_F(Service, UnreachableDatastoreContinuesAfterTenSeconds) {
  Settings s;
  s.port = tarnisol::testing::FreeLoopbackPort();
  s.logDir = dir_ + "/logs";
  s.datastore = "127.0.0.1:" + std::to_string(tarnisol::testing::FreeLoopbackPort());  // nobody listens there
  auto lb = start({"-config-override", writeConfig("ds.conf", config(s))}, "ds");
  ASSERT_TRUE(lb->waitFor("Continuing...\n", 40s, true)) << lb->err();
  const double waited = std::chrono::duration<double>(Clock::now() - lb->StartedAt()).count();
  EXPECT_GE(waited, 9.9);
  EXPECT_LE(waited, 16.0);
  EXPECT_TRUE(std::regex_match(lb->err(), std::regex("Failed to connect to the datastore: [^\n]+\nContinuing...\n")))
      << lb->err();
  ASSERT_TRUE(serving(*lb, s.port)) << lb->err();
  const std::string jar = dir_ + "/ds.jar";
  std::string body = get(s.port, false, jar);
  EXPECT_TRUE(body == "alpha" || body == "beta") << body;
  EXPECT_EQ(get(s.port, false, jar), body);
  lb->Signal(SIGTERM);
  EXPECT_EQ(lb->Wait(10s), std::optional<int>(0)) << lb->err();
  std::string errors = slurp(s.logDir + "/error.log");
  EXPECT_NE(errors.find(" f00000b8 "), std::string::npos) << errors;
  EXPECT_NE(errors.find("] failed to connect to the datastore\n"), std::string::npos) << errors;
}

TEST_F(Service, StderrFileHoldsTheVersionBlockThenTheHostReport) {
  std::mt19937_64 rng(std::random_device{}());
  const std::string name = "svce2e-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000);
  const std::string shm = "/dev/shm/" + name;
  Settings s;
  s.port = tarnisol::testing::FreeLoopbackPort();
  s.logDir = dir_ + "/logs";
  const std::string path = writeConfig("stderr.conf", config(s));
  auto lb = start({"-config-override", path, "-stderr", name}, "stderr");
  bool ok = serving(*lb, s.port);
  std::string report = slurp(shm);
  lb->Signal(SIGTERM);
  auto code = lb->Wait(10s);
  std::string after = slurp(shm);
  fs::remove(shm);
  ASSERT_TRUE(ok) << lb->err();
  EXPECT_EQ(code, std::optional<int>(0));
  EXPECT_EQ(lb->err(), "") << "standard error went to the file";

  EXPECT_TRUE(std::regex_search(report, std::regex("^" + kVersionBlock + "Version\t\t5\\.10\\.2\nRuntime:\t[^\n]+\n" +
                                                   kVersionBlock.substr(kVersionBlock.find("API")))))
      << report;
  utsname u{};
  ::uname(&u);
  EXPECT_NE(report.find("\nOS:\t\tlinux amd64 [" + trim(u.release) + "] ("), std::string::npos) << report;
  EXPECT_NE(report.find("\nCmdline\t\t" + kBinary + " -config-override " + path + " -stderr " + name + "\n"),
            std::string::npos)
      << report;
  if (passwd* pw = ::getpwuid(::getuid())) {
    EXPECT_NE(report.find("\nExecuting user\t" + std::string(pw->pw_name) + "\n"), std::string::npos) << report;
  }
  EXPECT_NE(report.find("\nParent PID\t" + std::to_string(::getpid()) + "\n"), std::string::npos) << report;
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_NE(report.find("\nCPU count\t" + std::to_string(CPU_COUNT(&set)) + "\n"), std::string::npos) << report;
  EXPECT_TRUE(std::regex_search(report, std::regex("\nTotal memory\t[0-9]+\nMemory used\t[0-9.e+-]+%\n"))) << report;
  EXPECT_TRUE(after.starts_with(report));
  EXPECT_FALSE(fs::exists(shm));

  // A file that cannot be created: the failure and the report go to the
  // unredirected standard error, and the service starts all the same.
  const std::string bad = "no-such-dir-" + name + "/x";
  auto lb2 = start({"-config-override", path, "-stderr", bad}, "stderr2");
  bool ok2 = serving(*lb2, s.port);
  lb2->Signal(SIGTERM);
  EXPECT_EQ(lb2->Wait(10s), std::optional<int>(0));
  ASSERT_TRUE(ok2) << lb2->err();
  const std::string target = "/dev/shm/" + bad;
  EXPECT_TRUE(lb2->err().starts_with("Failed to create " + target + ": open " + target +
                                     ": no such file or directory\nVersion\t\t5.10.2\nRuntime:\t"))
      << lb2->err();
  EXPECT_FALSE(fs::exists(target));
}

std::set<std::string> threadNames(pid_t pid) {
  std::set<std::string> names;
  for (const auto& t : listDir("/proc/" + std::to_string(pid) + "/task")) names.insert(trim(slurp(t + "/comm")));
  return names;
}

TEST_F(Service, TwoSignalsGiveTwoDebugDumps) {
  const std::string tmp = dir_ + "/dumps";
  Settings s;
  auto lb = startWithDumpsIn(tmp, "dump", s);
  ASSERT_TRUE(serving(*lb, s.port)) << lb->err();
  const std::set<std::string> names = threadNames(lb->Pid());
  ASSERT_GE(names.size(), 2u);

  lb->Signal(SIGUSR1);
  std::this_thread::sleep_for(500ms);
  lb->Signal(SIGUSR1);  // during the first dump: waits for it
  // Two dumps of about 10 s each, one after the other; the service goes on
  // serving meanwhile.
  std::string body = get(s.port, false, dir_ + "/dump.jar");
  EXPECT_TRUE(body == "alpha" || body == "beta") << body;
  auto deadline = Clock::now() + 60s;
  std::vector<std::string> dirs;
  for (;;) {
    dirs = listDir(tmp);
    int done = 0;
    for (const auto& d : dirs) done += !slurp(d + "/cpu.prof").empty();
    if (done >= 2 || Clock::now() > deadline) break;
    std::this_thread::sleep_for(200ms);
  }
  lb->Signal(SIGTERM);
  EXPECT_EQ(lb->Wait(10s), std::optional<int>(0)) << lb->err();

  ASSERT_EQ(dirs.size(), 2u);
  for (const auto& d : dirs) {
    SCOPED_TRACE(d);
    EXPECT_TRUE(std::regex_match(d.substr(tmp.size() + 1), std::regex("loadbalancer[0-9]+")));
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(listDir(d), (std::vector<std::string>{d + "/cpu.prof", d + "/mem.prof", d + "/stack"}));
    std::string stack = slurp(d + "/stack");
    for (const auto& n : names) EXPECT_NE(stack.find("\"" + n + "\""), std::string::npos) << n << "\n" << stack;
    EXPECT_FALSE(slurp(d + "/mem.prof").empty());
  }
  // One decode of each profile kind by Go's own profile reader (go tool pprof).
  for (const auto& f : {dirs[0] + "/cpu.prof", dirs[1] + "/mem.prof"}) {
    auto [pp, rc] = shell("env HOME=" + dir_ + " GOCACHE=" + dir_ + "/gocache go tool pprof -symbolize=none -raw " +
                          f + " 2>&1");
    EXPECT_EQ(rc, 0) << f << "\n" << pp;
    EXPECT_NE(pp.find("PeriodType: "), std::string::npos) << pp;
  }
}

// Sends `n` requests without a cookie over one kept-alive connection and
// reads each answer; the number answered 200.
int cookielessRequests(int port, int n) {
  int fd = tarnisol::testing::Dial(port);
  if (fd < 0) return 0;
  const std::string req = "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string buf;
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    if (!tarnisol::testing::SendAll(fd, req)) break;
    // One answer: its head, then Content-Length bytes.
    std::size_t end;
    std::size_t want = std::string::npos;
    for (;;) {
      if ((end = buf.find("\r\n\r\n")) != std::string::npos) {
        std::smatch m;
        std::string head = buf.substr(0, end);
        if (std::regex_search(head, m, std::regex("\r\nContent-Length: ([0-9]+)", std::regex::icase))) {
          want = end + 4 + std::stoul(m[1]);
        }
        if (want != std::string::npos && buf.size() >= want) break;
      }
      char chunk[4096];
      ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) {
        ::close(fd);
        return ok;
      }
      buf.append(chunk, static_cast<std::size_t>(got));
    }
    ok += buf.starts_with("HTTP/1.1 200 ");
    buf.erase(0, want);
  }
  ::close(fd);
  return ok;
}

// The heap profile tells what the program holds: the bytes of its samples
// (as Go's profile reader sums them) grow with the sessions that clients
// without cookies leave, each holding at least its 32-character id.
TEST_F(Service, HeapProfileFollowsTheLoad) {
  constexpr auto kAfterBurst = 2s;
  const std::string tmp = dir_ + "/heap-dumps";
  Settings s;
  s.logLevel = "warn";
  auto lb = startWithDumpsIn(tmp, "heap", s);
  ASSERT_TRUE(serving(*lb, s.port)) << lb->err();
  // The sum of the samples of the next dump's heap profile.
  std::set<std::string> seen;
  auto heapOfNextDump = [&]() -> int64_t {
    std::string prof;
    auto deadline = Clock::now() + 40s;
    while (prof.empty()) {
      // The CPU profile is started once the heap profile is written.
      for (const auto& d : listDir(tmp)) {
        if (prof.empty() && !seen.count(d) && fs::exists(d + "/cpu.prof")) {
          prof = d + "/mem.prof";
          seen.insert(d);
        }
      }
      if (Clock::now() > deadline) return -1;
      std::this_thread::sleep_for(50ms);
    }
    auto [raw, rc] = shell("env HOME=" + dir_ + " GOCACHE=" + dir_ + "/gocache go tool pprof -symbolize=none -raw " +
                           prof + " 2>&1");
    EXPECT_EQ(rc, 0) << raw;
    int64_t sum = 0;
    std::istringstream in(raw.substr(raw.find("\nSamples:\n") + 1));
    std::string line;
    std::getline(in, line);  // Samples:
    std::getline(in, line);  // the sample type
    while (std::getline(in, line) && std::regex_match(line, std::regex(" *[0-9]+: .*"))) sum += std::stoll(line);
    return sum;
  };
  // 80,000 sessions: their growth (about 90 bytes each, 7 MB) stands well
  // above what two dumps of a loaded machine can differ by without it (the
  // first dump's allocator figure was up to 4.5 MB high with eight services
  // side by side on six cores).
  constexpr int kClients = 4, kEach = 20000;
  auto load = [&](int each) {
    std::vector<std::future<int>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::async(std::launch::async, [&] { return cookielessRequests(s.port, each); }));
    }
    for (auto& c : clients) EXPECT_EQ(c.get(), each);
    // The service gives the memory its threads keep for reuse back half a
    // second after a burst: both dumps are taken after that.
    std::this_thread::sleep_for(kAfterBurst);
  };
  load(kEach / 10);
  lb->Signal(SIGUSR1);
  const int64_t before = heapOfNextDump();
  ASSERT_GT(before, 0);
  load(kEach);
  lb->Signal(SIGUSR1);  // taken after the first dump's CPU profile
  const int64_t after = heapOfNextDump();
  EXPECT_GE(after - before, int64_t{kClients} * kEach * 32) << before << " -> " << after;
  lb->Signal(SIGTERM);
  EXPECT_EQ(lb->Wait(10s), std::optional<int>(0)) << lb->err();
}

TEST_F(Service, MissingCapabilityIsWarnedAndStartUpGoesOn) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root to drop to another user";
  const std::string logDir = dir_ + "/nobody-logs";
  fs::create_directories(logDir);
  ::chmod(logDir.c_str(), 0777);
  Settings s;
  s.port = tarnisol::testing::FreeLoopbackPort();
  s.logDir = logDir;
  s.logLevel = "warn";
  const std::string path = writeConfig("caps.conf", config(s));
  ::chmod(path.c_str(), 0644);
  std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kBinary,
                                "-config-override", path};
  Child lb(argv, baseEnv(dir_), dir_ + "/caps.out", dir_ + "/caps.err");
  ASSERT_TRUE(serving(lb, s.port)) << lb.err();
  EXPECT_EQ(get(s.port, false, dir_ + "/caps.jar").size(), 5u);  // "alpha" or "beta"
  lb.Signal(SIGTERM);
  EXPECT_EQ(lb.Wait(10s), std::optional<int>(0)) << lb.err();
  // No line end follows the warning.
  EXPECT_EQ(lb.err(), "missing capability NET_BIND_SERVICE, may not be able to bind to service ports");
  std::string warn = slurp(logDir + "/warn.log");
  EXPECT_NE(warn.find(" 400000c6 "), std::string::npos) << warn;
  EXPECT_NE(warn.find("[tn@1 capability=\"NET_BIND_SERVICE\" warning=\"may not be able to bind to service ports\"] "
                      "missing capability\n"),
            std::string::npos)
      << warn;
}

TEST_F(Service, PortInUseEndsWith255) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  Settings s;
  s.port = ntohs(a.sin_port);
  s.logDir = dir_ + "/logs";
  Outcome r = runToEnd({"-config-override", writeConfig("busy.conf", config(s))}, dir_);
  ::close(fd);
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.out, "starting loadbalancer\n");
  EXPECT_TRUE(r.err.starts_with("Failed to create webserver: ")) << r.err;
  EXPECT_NE(r.err.find("address already in use"), std::string::npos) << r.err;
  std::string errors = slurp(s.logDir + "/error.log");
  EXPECT_NE(errors.find(" f00000bb "), std::string::npos) << errors;
}

// A TCP connection to 127.0.0.1:port, -1 on failure.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// SIGTERM while the only connections carry no request (idle after an
// answer, part of a head, nothing at all, half a TLS handshake): they are
// closed at once and the service ends cleanly.
TEST_F(Service, StopsCleanlyWithOnlyConnectionsWithoutARequest) {
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "HTTPS" : "plain HTTP");
    const std::string tag = https ? "quiet-tls" : "quiet";
    Settings s;
    s.https = https;
    s.port = tarnisol::testing::FreeLoopbackPort();
    s.logDir = dir_ + "/" + tag + "-logs";
    auto lb = start({"-config-override", writeConfig(tag + ".conf", config(s))}, tag);
    ASSERT_TRUE(serving(*lb, s.port)) << lb->err();
    std::vector<int> fds;
    fds.push_back(dial(s.port));  // sends nothing
    if (https) {
      // The start of a ClientHello record.
      int half = dial(s.port);
      const char hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
      ::send(half, hello, sizeof hello, MSG_NOSIGNAL);
      fds.push_back(half);
    } else {
      int partial = dial(s.port);
      const std::string part = "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Part";
      ::send(partial, part.data(), part.size(), MSG_NOSIGNAL);
      fds.push_back(partial);
      int idle = dial(s.port);
      const std::string req = "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      ::send(idle, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[4096];
      ASSERT_GT(::recv(idle, buf, sizeof buf, 0), 0);
      fds.push_back(idle);
    }
    std::this_thread::sleep_for(200ms);  // all accepted
    lb->Signal(SIGTERM);
    EXPECT_EQ(lb->Wait(10s), std::optional<int>(0)) << lb->err();
    EXPECT_EQ(lb->err().find("Failed to close webserver"), std::string::npos) << lb->err();
    for (int fd : fds) ::close(fd);
  }
}

// SIGTERM with a websocket open: the graceful shutdown does not wait for a
// connection handed over to its tunnel, the service ends at once with 0
// and the end of the process closes the websocket. A request still running
// when the shutdown's second is over still ends it with 255.
TEST_F(Service, WebsocketOpenAtSignalStopsCleanlyAtOnce) {
  const std::string script = std::string(TARNISOL_SOURCE_DIR) + "/tests/loadbalancer/backend.py";
  std::vector<std::unique_ptr<Child>> peers;
  auto backend = [&](const std::string& mode, const std::string& name) {
    peers.push_back(std::make_unique<Child>(std::vector<std::string>{kPython, script, mode, name}, baseEnv(dir_),
                                            dir_ + "/" + name + ".out", dir_ + "/" + name + ".err", true));
    EXPECT_TRUE(peers.back()->waitFor("PORT ", 10s)) << peers.back()->err();
    const std::string line = peers.back()->out();
    return std::stoi(line.substr(line.find("PORT ") + 5));
  };
  const int wsPort = backend("ws", "echo");
  const int slowPort = backend("http", "slow");
  struct Case {
    std::string name;
    bool https;
    bool websocket;  // else a slow request
    int code;
    std::string err;  // in standard error; empty: nothing about the web server
  };
  const std::vector<Case> cases = {
      {"websocket, plain HTTP", false, true, 0, ""},
      {"websocket, HTTPS", true, true, 0, ""},
      {"slow request", false, false, 255, "Failed to close webserver: context deadline exceeded\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = "wsstop" + std::to_string(++n);
    Settings s;
    s.https = c.https;
    s.port = tarnisol::testing::FreeLoopbackPort();
    s.logDir = dir_ + "/" + tag + "-logs";
    s.overrides = {{c.websocket ? "echo" : "slow", c.websocket ? wsPort : slowPort}};
    auto lb = start({"-config-override", writeConfig(tag + ".conf", config(s))}, tag);
    ASSERT_TRUE(serving(*lb, s.port)) << lb->err();
    const std::string where = "127.0.0.1:" + std::to_string(s.port);
    std::unique_ptr<Child> client;
    if (c.websocket) {
      client = std::make_unique<Child>(
          std::vector<std::string>{kPython, script, "wshold", (c.https ? "wss://" : "ws://") + where + "/ws"},
          baseEnv(dir_), dir_ + "/" + tag + "-client.out", dir_ + "/" + tag + "-client.err");
      ASSERT_TRUE(client->waitFor("echo:hi\n", 10s)) << client->err();
    } else {
      client = std::make_unique<Child>(
          std::vector<std::string>{"/usr/bin/curl", "-sS", "-m", "20", "http://" + where + "/slow?s=5"},
          baseEnv(dir_), dir_ + "/" + tag + "-client.out", dir_ + "/" + tag + "-client.err");
      // The request is in flight once its session is made.
      ASSERT_TRUE(tarnisol::testing::WaitFor(
          [&] { return slurp(s.logDir + "/info.log").find("new session assignment") != std::string::npos; }));
    }
    lb->Signal(SIGTERM);
    EXPECT_EQ(lb->Wait(10s), std::optional<int>(c.code)) << lb->err();
    if (c.err.empty()) {
      EXPECT_EQ(lb->err().find("webserver"), std::string::npos) << lb->err();
    } else {
      EXPECT_NE(lb->err().find(c.err), std::string::npos) << lb->err();
    }
    // The connection ends with the process.
    if (c.websocket) EXPECT_TRUE(client->waitFor("closed\n", 10s)) << client->out() << client->err();
    EXPECT_TRUE(client->Wait(20s).has_value());
  }
}

// Bind-Addr takes an IPv6 address with or without its brackets.
TEST_F(Service, IPv6BindAddressWithOrWithoutBrackets) {
  int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  const bool haveV6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
  if (probe >= 0) ::close(probe);
  if (!haveV6) GTEST_SKIP() << "no IPv6 loopback here";
  int n = 0;
  for (const char* bind : {"::1", "[::1]"}) {
    SCOPED_TRACE(bind);
    const std::string tag = "v6-" + std::to_string(++n);
    Settings s;
    s.bindAddr = bind;
    s.port = tarnisol::testing::FreeLoopbackPort();
    s.logDir = dir_ + "/" + tag + "-logs";
    auto lb = start({"-config-override", writeConfig(tag + ".conf", config(s))}, tag);
    ASSERT_TRUE(lb->waitFor("starting loadbalancer\n", 30s)) << lb->err();
    const std::string cmd = "curl -sS -g -m 5 --retry 20 --retry-connrefused --retry-delay 0 'http://[::1]:" +
                            std::to_string(s.port) + "/page' 2>&1";
    std::string body = shell(cmd).first;
    EXPECT_TRUE(body == "alpha" || body == "beta") << body << lb->err();
    // The service answers before its main thread takes the quit signals
    // over from their default effect; until then SIGTERM would kill it.
    const auto end = Clock::now() + 10s;
    while (!catchesQuitSignals(lb->Pid()) && Clock::now() < end) std::this_thread::sleep_for(20ms);
    lb->Signal(SIGTERM);
    EXPECT_EQ(lb->Wait(10s), std::optional<int>(0)) << lb->err();
  }
}

// Files that are not regular files are refused at once, by name: the
// configuration file (a FIFO would block its reading for ever) and the key
// pair (an endless device would be read until memory runs out).
TEST_F(Service, PathsThatAreNotRegularFilesAreRefused) {
  const std::string fifo = dir_ + "/fifo.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Outcome r = runToEnd({"-config-override", fifo}, dir_);
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.err, "Failed to get config: read " + fifo + ": not a regular file\n");

  Settings s;
  s.https = true;
  s.port = tarnisol::testing::FreeLoopbackPort();
  s.logDir = dir_ + "/zero-logs";
  std::string text = config(s);
  const std::string certLine = "Certificate-File = " + dir_ + "/cert.pem";
  text.replace(text.find(certLine), certLine.size(), "Certificate-File = /dev/zero");
  r = runToEnd({"-config-override", writeConfig("zero.conf", text)}, dir_);
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.err, "Failed to get config: read /dev/zero: not a regular file\n");
}

// The soft limit on open files goes up to the hard limit at start: systemd
// gives a service 1024 unless its unit sets LimitNOFILE=, far fewer than the
// connections a load balancer holds.
TEST_F(Service, OpenFileLimitRaisedAtStart) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  constexpr rlim_t kLowSoft = 256;
  if (own.rlim_max <= kLowSoft) GTEST_SKIP() << "hard limit " << own.rlim_max;
  Settings s;
  s.port = tarnisol::testing::FreeLoopbackPort();
  s.logDir = dir_ + "/nofile-logs";
  Child lb({"/usr/bin/prlimit", "--nofile=" + std::to_string(kLowSoft) + ":" + std::to_string(own.rlim_max), kBinary,
            "-config-override", writeConfig("nofile.conf", config(s))},
           baseEnv(dir_), dir_ + "/nofile.out", dir_ + "/nofile.err");
  ASSERT_TRUE(serving(lb, s.port)) << lb.err();
  std::smatch m;
  const std::string limits = slurp("/proc/" + std::to_string(lb.Pid()) + "/limits");
  ASSERT_TRUE(std::regex_search(limits, m, std::regex("Max open files +([0-9]+) +([0-9]+)"))) << limits;
  EXPECT_EQ(m[1].str(), std::to_string(own.rlim_max)) << "soft";
  EXPECT_EQ(m[2].str(), std::to_string(own.rlim_max)) << "hard";
  lb.Signal(SIGTERM);
  EXPECT_EQ(lb.Wait(10s), std::optional<int>(0)) << lb.err();
}

// Out of descriptors (a hard limit the start cannot raise, on one core so
// that the I/O threads' own descriptors are few), new clients wait in the
// listener's backlog: the error log says so at once, then at most once a
// second with the count of failures it did not record. Once held
// connections close, the service serves again.
TEST_F(Service, RunningOutOfDescriptorsIsLogged) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The program of this tree has them too: their checks probe memory
  // through a pipe, fail without descriptors, and stop it.
  GTEST_SKIP() << "sanitizers need descriptors of their own";
#endif
  constexpr int kLimit = 64;
  constexpr int kHeld = kLimit + 16;  // more than the service can take
  cpu_set_t cpus;
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &cpus)) ++cpu;
  Settings s;
  s.port = tarnisol::testing::FreeLoopbackPort();
  s.logDir = dir_ + "/emfile-logs";
  Child lb({"/usr/bin/taskset", "-c", std::to_string(cpu), "/usr/bin/prlimit",
            "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit), kBinary, "-config-override",
            writeConfig("emfile.conf", config(s))},
           baseEnv(dir_), dir_ + "/emfile.out", dir_ + "/emfile.err");
  ASSERT_TRUE(serving(lb, s.port)) << lb.err();
  std::vector<int> held;
  for (int i = 0; i < kHeld; ++i) held.push_back(tarnisol::testing::Dial(s.port));
  const std::regex record("error=\"accept tcp 127\\.0\\.0\\.1:" + std::to_string(s.port) +
                          ": too many open files\" suppressed=\"([0-9]+)\"\\] failed to accept connection\n");
  auto records = [&] {
    std::vector<uint64_t> untold;
    const std::string errors = slurp(s.logDir + "/error.log");
    for (std::sregex_iterator it(errors.begin(), errors.end(), record), end; it != end; ++it) {
      untold.push_back(std::stoull((*it)[1].str()));
    }
    return untold;
  };
  ASSERT_TRUE(tarnisol::testing::WaitFor([&] { return records().size() >= 2; })) << slurp(s.logDir + "/error.log");
  const auto untold = records();
  EXPECT_EQ(untold[0], 0u) << "the first at once";
  EXPECT_GE(untold[1], 1u) << "the retries within the second are counted, not recorded";
  for (int fd : held) ::close(fd);
  const std::string body = shell("curl -sS -m 10 http://127.0.0.1:" + std::to_string(s.port) + "/page").first;
  EXPECT_TRUE(body == "alpha" || body == "beta") << body;
  lb.Signal(SIGTERM);
  EXPECT_EQ(lb.Wait(10s), std::optional<int>(0)) << lb.err();
}

// A session cookie after empty pairs is found: the client stays with its
// backend and gets no new cookie.
TEST_F(Service, SessionCookieAfterEmptyPairs) {
  Settings s;
  s.port = tarnisol::testing::FreeLoopbackPort();
  s.logDir = dir_ + "/cookie-logs";
  auto lb = start({"-config-override", writeConfig("cookie.conf", config(s))}, "cookie");
  ASSERT_TRUE(serving(*lb, s.port)) << lb->err();
  const std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/page";
  std::string head = shell("curl -sS -m 10 -D - -o /dev/null " + url).first;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(head, m, std::regex("tarnisol-proxy-id=([0-9A-Za-z]{32})"))) << head;
  const std::string id = m[1];
  const std::string backend = shell("curl -sS -m 10 -H 'Cookie: tarnisol-proxy-id=" + id + "' " + url).first;
  for (const std::string& cookie : {"a=b;;tarnisol-proxy-id=" + id, ";tarnisol-proxy-id=" + id}) {
    SCOPED_TRACE(cookie);
    const std::string cmd = "curl -sS -m 10 -D " + dir_ + "/h.txt -H 'Cookie: " + cookie + "' " + url;
    // Both backends are equally idle: a new session would alternate.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(shell(cmd).first, backend);
    EXPECT_EQ(slurp(dir_ + "/h.txt").find("Set-Cookie"), std::string::npos) << slurp(dir_ + "/h.txt");
  }
  lb->Signal(SIGTERM);
  EXPECT_EQ(lb->Wait(10s), std::optional<int>(0));
}

// A keep-alive client on a connection of its own: sends requests and reads
// their answers (heads, and bodies by Content-Length).
class KeepAlive {
 public:
  explicit KeepAlive(int port) : fd_(tarnisol::testing::Dial(port)) {}
  ~KeepAlive() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  struct Answer {
    int status = 0;
    std::string body;
  };
  // Sends `request` n times in one write and reads the n answers; fewer
  // when the next one does not come within `wait`.
  std::vector<Answer> Exchange(const std::string& request, int n, std::chrono::milliseconds wait) {
    std::vector<Answer> got;
    std::string all;
    for (int i = 0; i < n; i++) all += request;
    if (fd_ < 0 || !tarnisol::testing::SendAll(fd_, all)) return got;
    while (static_cast<int>(got.size()) < n) {
      const auto end = buf_.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (!fill(wait)) break;
        continue;
      }
      std::string head = buf_.substr(0, end + 4);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      std::size_t length = 0;
      if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
      }
      if (buf_.size() < end + 4 + length) {
        if (!fill(wait)) break;
        continue;
      }
      got.push_back(Answer{std::atoi(head.c_str() + 9), buf_.substr(end + 4, length)});
      buf_.erase(0, end + 4 + length);
    }
    return got;
  }

 private:
  bool fill(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char b[65536];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
};

// A request without a session cookie (each one makes a session) whose
// User-Agent is `agent` letters long.
std::string freshRequest(std::size_t agent = 10) {
  return "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + std::string(agent, 'u') + "\r\n\r\n";
}

// What lies in the log folder at a history name where a copy would go.
enum class Odd { Fifo, Dir, Link };

// The size above which a log kind rotates.
constexpr off_t kRotateAbove = 16 << 20;
// The copies kept beside each live file (Log-Dir keeps 10 files a kind).
constexpr int kHistoryNames = 9;

// Entries that are not regular files at every history name of every log
// kind (a FIFO, a directory, a link to a file outside, in turn): under load
// the service goes on answering and loses no access record, the entries
// stay as they were, and each kind's live file still rotates, past them,
// with one rotation-error line naming them for each rotation.
TEST_F(Service, EntriesAtEveryHistoryNameAreLeftAloneUnderLoad) {
  Settings s;
  s.port = tarnisol::testing::FreeLoopbackPort();
  s.logDir = dir_ + "/odd-logs";
  fs::create_directories(s.logDir);
  const std::string outside = dir_ + "/outside.txt";
  spit(outside, "outside\n");
  const std::vector<std::string> kinds = {"error", "warn", "info", "access"};
  auto history = [&](int kind, int n) {
    return s.logDir + "/" + kinds[kind] + ".log." + std::to_string(n) + (n > 1 ? ".gz" : "");
  };
  auto odd = [](int kind, int n) { return static_cast<Odd>((kind + n) % 3); };
  for (int k = 0; k < 4; k++) {
    for (int n = 1; n <= kHistoryNames; n++) {
      const std::string p = history(k, n);
      switch (odd(k, n)) {
        case Odd::Fifo: ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); break;
        case Odd::Dir:
          fs::create_directory(p);
          spit(p + "/inside", "inside\n");
          break;
        case Odd::Link: fs::create_symlink(outside, p); break;
      }
    }
  }
  // error.log and warn.log are past the rotation size, so they rotate at
  // start-up; info.log gets there under the load, access.log several times.
  for (const auto& [name, size] : std::vector<std::pair<std::string, off_t>>{
           {"error.log", kRotateAbove + 1}, {"warn.log", kRotateAbove + 1}, {"info.log", kRotateAbove - (64 << 10)}}) {
    spit(s.logDir + "/" + name, "");
    ASSERT_EQ(::truncate((s.logDir + "/" + name).c_str(), size), 0);
  }
  auto lb = start({"-config-override", writeConfig("odd.conf", config(s))}, "odd");
  ASSERT_TRUE(serving(*lb, s.port)) << lb->err();

  // Access records of about 60 KB: some 280 fill an access log.
  constexpr int kClients = 20, kRequests = 50;
  const std::string request = freshRequest(60000);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back([&] {
      KeepAlive conn(s.port);
      for (int i = 0; i < kRequests; i++) {
        auto a = conn.Exchange(request, 1, tarnisol::testing::kWaitBound);
        if (a.size() != 1 || a[0].status != 200 || (a[0].body != "alpha" && a[0].body != "beta")) return;
        answered++;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kRequests);
  lb->Signal(SIGTERM);
  EXPECT_EQ(lb->Wait(10s), std::optional<int>(0)) << lb->err();

  for (int k = 0; k < 4; k++) {
    for (int n = 1; n <= kHistoryNames; n++) {
      const std::string p = history(k, n);
      SCOPED_TRACE(p);
      switch (odd(k, n)) {
        case Odd::Fifo: EXPECT_TRUE(fs::is_fifo(fs::symlink_status(p))); break;
        case Odd::Dir:
          EXPECT_TRUE(fs::is_directory(fs::symlink_status(p)));
          EXPECT_EQ(slurp(p + "/inside"), "inside\n");
          break;
        case Odd::Link: EXPECT_EQ(fs::read_symlink(p), outside); break;
      }
    }
  }
  EXPECT_EQ(slurp(outside), "outside\n");

  // The copies made went past the history names: numbers 10 and up, each a
  // whole gzip file (gzip -t), at most the nine a kind keeps.
  const std::string errors = slurp(s.logDir + "/error.log");
  std::map<std::string, int> copies;
  std::vector<std::string> accessCopies;
  for (const auto& p : listDir(s.logDir)) {
    if (!fs::is_regular_file(fs::symlink_status(p))) continue;
    std::smatch m;
    const std::string name = fs::path(p).filename().string();
    if (!std::regex_match(name, m, std::regex("(error|warn|info|access)\\.log\\.([0-9]+)\\.gz"))) continue;
    EXPECT_GT(std::stoi(m[2]), kHistoryNames) << name;
    EXPECT_EQ(shell("gzip -t " + p + " 2>&1").second, 0) << name;
    copies[m[1]]++;
    if (m[1] == "access") accessCopies.push_back(p);
  }
  EXPECT_EQ(copies["error"], 1);
  EXPECT_EQ(copies["warn"], 1);
  EXPECT_EQ(copies["info"], 1);
  EXPECT_GE(copies["access"], 2);
  EXPECT_LE(copies["access"], kHistoryNames);
  for (int k = 0; k < 4; k++) {
    SCOPED_TRACE(kinds[k]);
    std::string names;
    for (int n = 1; n <= kHistoryNames; n++) {
      names += (n > 1 ? ", " : "") + fs::path(history(k, n)).filename().string();
    }
    const std::string line = " ffffffff - - rotate " + kinds[k] + " file: left alone (not a regular file): " + names +
                             "\n";
    EXPECT_EQ(tarnisol::testing::Count(errors, line), copies[kinds[k]]) << errors;
    struct stat st {};
    ASSERT_EQ(::stat((s.logDir + "/" + kinds[k] + ".log").c_str(), &st), 0);
    EXPECT_LE(st.st_size, kRotateAbove + (64 << 10));
  }
  // No access record lost: one line for each answer, in the live file and
  // the copies.
  int records = 0;
  for (const auto& p : accessCopies) records += std::stoi(shell("gzip -dc " + p + " | wc -l").first);
  const std::string live = slurp(s.logDir + "/access.log");
  records += static_cast<int>(std::count(live.begin(), live.end(), '\n'));
  EXPECT_EQ(records, kClients * kRequests);
}

// The log writer stuck on purpose: access.log is a FIFO whose reader reads
// nothing, so a write that fills the pipe waits for ever. SIGTERM still ends
// the process within the service unit's TimeoutStopSec, with code 255,
// whether the logger's queue still has room or is full (then every request
// thread waits for room, and a new request gets no answer).
TEST_F(Service, StopsWithinTheUnitsLimitWhenTheLogWriterSticks) {
  // TimeoutStopSec of the README's unit.
  constexpr auto kUnitStopLimit = 10s;
  // An answer that does not come within this counts as none.
  constexpr auto kNoAnswer = 2s;
  // Filling the logger's queue takes at most this.
  constexpr auto kFillBound = 60s;
  struct Case {
    const char* name;
    bool full;
    std::string err;  // in standard error
  };
  const Case cases[] = {
      {"room in the queue", false, "Failed to close logger: Logger timed out while waiting to stop\n"},
      {"full queue", true, "Failed to shut down within 9s\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = "stuck" + std::to_string(++n);
    Settings s;
    s.port = tarnisol::testing::FreeLoopbackPort();
    s.logDir = dir_ + "/" + tag + "-logs";
    fs::create_directories(s.logDir);
    const std::string fifo = s.logDir + "/access.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader the logger's open waits for; its pipe holds one page.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GE(::fcntl(reader, F_SETPIPE_SZ, 4096), 0);
    // To fill the queue, backends in this process that answer at once.
    std::vector<std::unique_ptr<tarnisol::testing::Backend>> fast;
    if (c.full) {
      backendPorts_.clear();
      for (const char* name : {"alpha", "beta"}) {
        fast.push_back(std::make_unique<tarnisol::testing::Backend>(tarnisol::testing::Answer(name)));
        backendPorts_.push_back(fast.back()->port);
      }
    }
    auto lb = start({"-config-override", writeConfig(tag + ".conf", config(s))}, tag);
    ASSERT_TRUE(serving(*lb, s.port)) << lb->err();

    if (!c.full) {
      // One access record longer than the pipe: the writer waits in its
      // write; the service still answers while the queue has room.
      KeepAlive conn(s.port);
      for (int i = 0; i < 3; i++) {
        auto a = conn.Exchange(freshRequest(8192), 1, tarnisol::testing::kWaitBound);
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].status, 200);
      }
      EXPECT_TRUE(tarnisol::testing::WaitFor([&] {
        int queued = 0;
        return ::ioctl(reader, FIONREAD, &queued) == 0 && queued == 4096;
      }));
    } else {
      // Keep-alive clients send requests kPipelined at a time until answers
      // stop coming: the queue is full and the request threads wait for room.
      constexpr int kClients = 8, kPipelined = 64;
      // Each request (with a new session) is an info and an access record;
      // the queue holds 250,000. An answer may still be on its way on each
      // connection when its thread stops.
      constexpr long kRequestsQueued = 250000 / 2;
      const auto until = Clock::now() + kFillBound;
      std::atomic<long> answers{0};
      std::vector<std::thread> clients;
      for (int i = 0; i < kClients; i++) {
        clients.emplace_back([&] {
          KeepAlive conn(s.port);
          while (Clock::now() < until) {
            auto a = conn.Exchange(freshRequest(), kPipelined, kNoAnswer);
            answers += static_cast<long>(a.size());
            if (a.size() < kPipelined) return;
          }
        });
      }
      for (auto& t : clients) t.join();
      EXPECT_GE(answers.load(), kRequestsQueued - kClients);
      KeepAlive probe(s.port);
      EXPECT_TRUE(probe.Exchange(freshRequest(), 1, kNoAnswer).empty()) << "the service is not held up";
    }

    const auto signalled = Clock::now();
    lb->Signal(SIGTERM);
    EXPECT_EQ(lb->Wait(kUnitStopLimit), std::optional<int>(255)) << lb->err();
    const double took = std::chrono::duration<double>(Clock::now() - signalled).count();
    EXPECT_NE(lb->err().find(c.err), std::string::npos) << lb->err() << "\nended after " << took << " s";
    ::close(reader);
  }
}

}  // namespace
