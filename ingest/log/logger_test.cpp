// The structured logger: level gate, open state, outputs and their order,
// names, clones (closed while others write), the UDP writer and the fatal
// operations.
#include "ingest/log/logger.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "ingest/log/kv_logger.hpp"
#include "tests/support/simulated_time.hpp"

namespace tarnisol::log {
namespace {

using platform::Error;

// Keeps every write; fails writes or Close when told to.
class Recorder final : public WriteCloser {
 public:
  platform::io::IOResult Write(std::span<const uint8_t> p) override {
    writes.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
    if (failWrite) return {0, failWrite};
    return {p.size(), {}};
  }
  Error Close() override {
    closed++;
    return failClose;
  }
  std::vector<std::string> writes;
  Error failWrite, failClose;
  int closed = 0;
};

class RecRelay final : public Relay {
 public:
  Error WriteLog(const platform::Time&, std::vector<uint8_t> line) override {
    lines.emplace_back(line.begin(), line.end());
    return fail;
  }
  std::vector<std::string> lines;
  Error fail;
};

class RecLevelRelay final : public LevelRelay {
 public:
  Error Close() override {
    closed++;
    return {};
  }
  Error WriteLog(Level l, const platform::Time&, std::string_view line, std::string_view msg) override {
    levels.push_back(l);
    lines.emplace_back(line);
    msgs.emplace_back(msg);
    return {};
  }
  std::vector<Level> levels;
  std::vector<std::string> lines, msgs;
  int closed = 0;
};

const platform::Time kT = platform::Time::Date(2026, platform::Month::December, 14, 13, 5, 9, 0, platform::UTC());

struct Fixture {
  std::shared_ptr<Recorder> w = std::make_shared<Recorder>();
  std::shared_ptr<Logger> lg = New(w);
  Fixture() {
    lg->SetTimeSource(std::make_shared<testing::SimulatedTime>(kT));
    EXPECT_FALSE(lg->SetHostname("web1"));
    EXPECT_FALSE(lg->SetAppname("app"));
  }
};

TEST(Logger, LevelGate) {
  Fixture f;
  EXPECT_EQ(f.lg->GetLevel(), INFO);
  EXPECT_FALSE(f.lg->Debug("dropped"));
  EXPECT_FALSE(f.lg->Info("kept"));
  ASSERT_EQ(f.w->writes.size(), 1u);
  EXPECT_EQ(f.w->writes[0].substr(0, 58), "<14>1 2026-12-14T13:05:09Z web1 app - log/logger_test.cpp:");
  EXPECT_EQ(f.w->writes[0].substr(f.w->writes[0].size() - 8), " - kept\n");

  // At WARN: Info and Debug dropped, the rest written.
  ASSERT_FALSE(f.lg->SetLevel(WARN));
  f.w->writes.clear();
  EXPECT_FALSE(f.lg->Info("x"));
  EXPECT_FALSE(f.lg->Debugf("%d", 1));
  EXPECT_FALSE(f.lg->Warn("w"));
  EXPECT_FALSE(f.lg->Errorf("e %d", 2));
  EXPECT_FALSE(f.lg->Critical("c"));
  ASSERT_EQ(f.w->writes.size(), 3u);
  EXPECT_EQ(f.w->writes[0].substr(0, 4), "<12>");
  EXPECT_EQ(f.w->writes[1].substr(0, 4), "<11>");
  EXPECT_EQ(f.w->writes[2].substr(0, 4), "<10>");

  // At OFF nothing passes.
  ASSERT_FALSE(f.lg->SetLevel(OFF));
  f.w->writes.clear();
  EXPECT_FALSE(f.lg->Critical("c"));
  EXPECT_TRUE(f.w->writes.empty());

  // Levels outside 0..6 are refused and keep the level.
  ASSERT_FALSE(f.lg->SetLevel(DEBUG));
  EXPECT_TRUE(f.lg->SetLevel(Level{7}) == ErrInvalidLevel);
  EXPECT_TRUE(f.lg->SetLevel(Level{-1}) == ErrInvalidLevel);
  EXPECT_TRUE(f.lg->SetLevelString("Warning") == ErrInvalidLevel);
  EXPECT_EQ(f.lg->GetLevel(), DEBUG);
  EXPECT_FALSE(f.lg->SetLevelString("error"));
  EXPECT_EQ(f.lg->GetLevel(), ERROR);
}

TEST(Logger, LineLocationAndForms) {
  Fixture f;
  const int line = __LINE__ + 1;
  ASSERT_FALSE(f.lg->Info("connected", {KV("indexer", "127.0.0.1"), KV("n", 4023)}));
  const std::string loc = "log/logger_test.cpp:" + std::to_string(line);
  EXPECT_EQ(f.w->writes.at(0),
            "<14>1 2026-12-14T13:05:09Z web1 app - " + loc + " [tn@1 indexer=\"127.0.0.1\" n=\"4023\"] connected\n");

  // Formatted: expanded, trimmed (Unicode white space too), no pairs.
  const int fline = __LINE__ + 1;
  ASSERT_FALSE(f.lg->Warnf("\u2003 cache %s is %d%% full \n", "c1", 90));
  EXPECT_EQ(f.w->writes.at(1), "<12>1 2026-12-14T13:05:09Z web1 app - log/logger_test.cpp:" + std::to_string(fline) +
                                   " - cache c1 is 90% full\n");

  // Raw mode for good.
  f.lg->EnableRawMode();
  EXPECT_TRUE(f.lg->RawMode());
  const int rline = __LINE__ + 1;
  ASSERT_FALSE(f.lg->Error("boom", {KV("err", platform::NewError("disk full"))}));
  EXPECT_EQ(f.w->writes.at(2), "2026-12-14T13:05:09Z log/logger_test.cpp:" + std::to_string(rline) +
                                   " ERROR boom err=\"disk full\"\n");
}

// A wrapper that logs for its caller, as the ingest multiplexer does.
struct Wrapper {
  ingest::Logger& lg;
  Error Warnf(Message f, int v) { return lg.WarnfWithDepth(4, f, v); }
  Error Info(Message m, Params p = {}) { return lg.InfoWithDepth(4, m, p); }
};

TEST(Logger, DepthNamesTheWrappersCaller) {
  Fixture f;
  f.lg->EnableRawMode();
  Wrapper w{*f.lg};
  const int line = __LINE__ + 1;
  ASSERT_FALSE(w.Warnf("v=%d", 3));
  ASSERT_FALSE(w.Info("i"));
  const std::string loc = "log/logger_test.cpp:" + std::to_string(line);
  EXPECT_EQ(f.w->writes.at(0), "2026-12-14T13:05:09Z " + loc + " WARN v=3\n");
  EXPECT_EQ(f.w->writes.at(1), "2026-12-14T13:05:09Z log/logger_test.cpp:" + std::to_string(line + 1) + " INFO i\n");
  // Depths below the caller name code inside the logger: no location.
  ASSERT_FALSE(f.lg->InfoWithDepth(1, "d"));
  EXPECT_EQ(f.w->writes.at(2), "2026-12-14T13:05:09Z  INFO d\n");
}

TEST(Logger, OutputsGetTheLineInOrder) {
  Fixture f;
  auto w2 = std::make_shared<Recorder>();
  auto relay = std::make_shared<RecRelay>();
  auto lrelay = std::make_shared<RecLevelRelay>();
  ASSERT_FALSE(f.lg->AddWriter(w2));
  ASSERT_FALSE(f.lg->AddRelay(relay));
  ASSERT_FALSE(f.lg->AddLevelRelay(lrelay));
  // Every output is tried; the last failure wins.
  const Error e1 = platform::NewError("w1"), e2 = platform::NewError("relay");
  f.w->failWrite = e1;
  relay->fail = e2;
  EXPECT_TRUE(f.lg->Info("", {KV("a", "x\"y")}) == e2);
  ASSERT_EQ(w2->writes.size(), 1u);
  const std::string line = w2->writes[0].substr(0, w2->writes[0].size() - 1);
  EXPECT_EQ(w2->writes[0].back(), '\n');
  EXPECT_EQ(f.w->writes.at(0), w2->writes[0]);
  EXPECT_EQ(relay->lines.at(0), line);
  EXPECT_EQ(lrelay->lines.at(0), line);
  EXPECT_EQ(lrelay->msgs.at(0), "a=\"x\\\"y\"");
  EXPECT_EQ(lrelay->levels.at(0), INFO);
  relay->fail = {};
  EXPECT_TRUE(f.lg->Info("m") == e1);

  // Write: the bytes to the writers only; the full length and the failure.
  auto r = f.lg->Write(platform::io::AsBytes("raw bytes"));
  EXPECT_EQ(r.n, 9u);
  EXPECT_TRUE(r.err == e1);
  EXPECT_EQ(w2->writes.back(), "raw bytes");
  EXPECT_EQ(relay->lines.size(), 2u);

  // A logger is a writer of another logger.
  auto outer = New(std::make_shared<Recorder>());
  ASSERT_FALSE(outer->AddWriter(f.lg));
  relay->fail = {};
  f.w->failWrite = {};
  auto ow = outer->Write(platform::io::AsBytes("via outer"));
  EXPECT_FALSE(ow.err);
  EXPECT_EQ(w2->writes.back(), "via outer");

  // Absent outputs.
  EXPECT_TRUE(f.lg->AddWriter(nullptr) == ErrInvalidWriter);
  EXPECT_TRUE(f.lg->DeleteWriter(static_cast<const platform::io::Writer*>(nullptr)) == ErrInvalidWriter);
  EXPECT_TRUE(f.lg->AddRelay(nullptr) == ErrNilRelay);
  EXPECT_TRUE(f.lg->AddLevelRelay(nullptr) == ErrNilRelay);
  EXPECT_TRUE(f.lg->DeleteRelay(static_cast<const Relay*>(nullptr)) == ErrNilRelay);

  // Close: writers, then level relays, never relays; the last failure.
  const Error ec = platform::NewError("close");
  f.w->failClose = ec;
  EXPECT_TRUE(f.lg->Close() == ec);
  EXPECT_EQ(f.w->closed, 1);
  EXPECT_EQ(w2->closed, 1);
  EXPECT_EQ(lrelay->closed, 1);
  EXPECT_TRUE(f.lg->Close() == ErrNotOpen);
}

TEST(Logger, ClosedLogger) {
  Fixture f;
  ASSERT_FALSE(f.lg->Close());
  EXPECT_TRUE(f.lg->Info("x") == ErrNotOpen);
  EXPECT_FALSE(f.lg->Debug("below the level"));
  EXPECT_EQ(f.lg->GetLevel(), OFF);
  EXPECT_TRUE(f.lg->SetLevel(DEBUG) == ErrNotOpen);
  EXPECT_TRUE(f.lg->AddWriter(std::make_shared<Recorder>()) == ErrNotOpen);
  EXPECT_EQ(f.lg->Write(platform::io::AsBytes("x")).n, 0u);
  EXPECT_TRUE(f.lg->Write(platform::io::AsBytes("x")).err == ErrNotOpen);
  // A clone copies the closed state.
  auto c = f.lg->Clone("", "");
  EXPECT_TRUE(c->Info("x") == ErrNotOpen);
  EXPECT_TRUE(f.w->writes.empty());
}

TEST(Logger, DeleteWriter) {
  Fixture f;
  ASSERT_FALSE(f.lg->AddWriter(f.w));
  ASSERT_FALSE(f.lg->Info("twice"));
  EXPECT_EQ(f.w->writes.size(), 2u);
  // One call removes both entries; the logger without outputs is closed.
  ASSERT_FALSE(f.lg->DeleteWriter(f.w));
  EXPECT_EQ(f.w->closed, 0);
  EXPECT_TRUE(f.lg->AddWriter(f.w) == ErrNotOpen);
  EXPECT_EQ(f.lg->GetLevel(), OFF);

  // With a relay left the logger stays open; deleting an unknown writer is
  // no failure.
  Fixture g;
  auto relay = std::make_shared<RecRelay>();
  ASSERT_FALSE(g.lg->AddRelay(relay));
  Recorder other;
  EXPECT_FALSE(g.lg->DeleteWriter(&other));
  ASSERT_FALSE(g.lg->DeleteWriter(g.w));
  ASSERT_FALSE(g.lg->Info("to the relay"));
  EXPECT_EQ(relay->lines.size(), 1u);
  ASSERT_FALSE(g.lg->DeleteRelay(relay));
  EXPECT_TRUE(g.lg->Info("x") == ErrNotOpen);
}

TEST(Logger, Names) {
  Fixture f;
  const struct {
    std::string_view name;
    std::string_view err;
  } bad[] = {
      {"web 1", "name character   is invalid"},
      {"h\xc3\xa9", "name character \xc3\xa9 is invalid"},
      {"a/b", "name character / is invalid"},
      {"x\xff", "name character \xef\xbf\xbd is invalid"},
  };
  for (const auto& c : bad) {
    auto err = f.lg->SetHostname(c.name);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(f.lg->Hostname(), "web1");
    EXPECT_EQ(f.lg->SetAppname(c.name).Message(), c.err);
    EXPECT_EQ(f.lg->Appname(), "app");
  }
  EXPECT_FALSE(checkName("Az09._-:"));

  // Host names are stored as given; application names cut to 48 bytes.
  const std::string long60(60, 'n');
  ASSERT_FALSE(f.lg->SetHostname(long60 + long60 + long60 + long60 + long60));
  EXPECT_EQ(f.lg->Hostname().size(), 300u);
  ASSERT_FALSE(f.lg->SetAppname(long60));
  EXPECT_EQ(f.lg->Appname(), std::string(48, 'n'));
  ASSERT_FALSE(f.lg->SetAppname(""));
  EXPECT_EQ(f.lg->Appname(), "");

  // An empty host name is the system's.
  char sys[512] = {};
  ASSERT_EQ(::gethostname(sys, sizeof sys - 1), 0);
  ASSERT_FALSE(f.lg->SetHostname(""));
  EXPECT_EQ(f.lg->Hostname(), std::string(sys).substr(0, 255));
}

TEST(Logger, GuessedApplicationName) {
  // The test program's own name, less its last extension.
  std::string base = program_invocation_name;
  base = base.substr(base.rfind('/') + 1);
  if (auto dot = base.rfind('.'); dot != std::string::npos && dot > 0) base.resize(dot);
  EXPECT_EQ(NewDiscardLogger()->Appname(), base);
}

TEST(Logger, CloneSharesOutputs) {
  Fixture f;
  ASSERT_FALSE(f.lg->SetLevel(WARN));
  auto c = f.lg->Clone("", "other");
  EXPECT_EQ(c->Hostname(), "web1");
  EXPECT_EQ(c->Appname(), "other");
  EXPECT_EQ(c->GetLevel(), WARN);
  // Names given to a clone bypass the rule and the cuts.
  auto odd = f.lg->Clone("bad host", std::string(60, 'a'));
  EXPECT_EQ(odd->Hostname(), "bad host");
  EXPECT_EQ(odd->Appname().size(), 60u);
  ASSERT_FALSE(odd->Warn("w"));
  EXPECT_EQ(f.w->writes.at(0).substr(0, 35), "<12>1 2026-12-14T13:05:09Z bad_host");
  // Closing the clone closes the shared writer.
  ASSERT_FALSE(c->Close());
  EXPECT_EQ(f.w->closed, 1);
}

TEST(Logger, FileWriter) {
  char tmpl[] = "/tmp/logtestXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/a.log";
  {
    std::ofstream(path) << "old\n";
  }
  auto lg = NewFile(path);
  ASSERT_TRUE(lg.has_value());
  (*lg)->EnableRawMode();
  ASSERT_FALSE((*lg)->Info("one"));
  ASSERT_FALSE((*lg)->Close());
  std::stringstream ss;
  ss << std::ifstream(path).rdbuf();
  EXPECT_EQ(ss.str().substr(0, 4), "old\n");
  EXPECT_NE(ss.str().find(" INFO one\n"), std::string::npos);

  // A fresh file is created 0660 (less the umask).
  const std::string fresh = std::string(tmpl) + "/b.log";
  const mode_t old = ::umask(0);
  auto lg2 = NewFile(fresh);
  ::umask(old);
  ASSERT_TRUE(lg2.has_value());
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_FALSE(NewFile(std::string(tmpl) + "/no/such/c.log").has_value());
  std::system(("rm -rf " + std::string(tmpl)).c_str());
}

// A UDP socket on an ephemeral loopback port (-1 on failure); its address
// in `addr`.
int loopbackUDP(std::string& addr, int flags = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | flags, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  return fd;
}

TEST(Logger, UDPWriter) {
  std::string addr;
  const int rx = loopbackUDP(addr);
  ASSERT_GE(rx, 0);

  auto lg = NewUDPLogger(addr);
  ASSERT_TRUE(lg.has_value()) << lg.error().Message();
  (*lg)->EnableRawMode();
  ASSERT_FALSE((*lg)->Info("one"));
  // A lone line feed is not sent; a line too long for a datagram fails at
  // the UDP writer while the other writers still get it.
  auto rec = std::make_shared<Recorder>();
  ASSERT_FALSE((*lg)->AddWriter(rec));
  auto w = (*lg)->Write(platform::io::AsBytes("\n"));
  EXPECT_EQ(w.n, 1u);
  EXPECT_FALSE(w.err);
  EXPECT_TRUE((*lg)->Info(std::string(70000, 'x')));
  EXPECT_EQ(rec->writes.size(), 2u);
  ASSERT_FALSE((*lg)->Info("two"));

  char buf[2048];
  std::vector<std::string> got;
  for (int i = 0; i < 2; i++) {
    const ssize_t n = ::recv(rx, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.emplace_back(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(got[0].find(" INFO one\n"), std::string::npos);
  EXPECT_NE(got[1].find(" INFO two\n"), std::string::npos);
  ::close(rx);

  auto relay = NewUdpRelay(addr);
  ASSERT_TRUE(relay.has_value());
  EXPECT_FALSE((*relay)->Close());
  EXPECT_EQ((*relay)->Close().Message(), "not open");
  EXPECT_FALSE(NewUdpRelay("127.0.0.1").has_value());
}

// Clones share their writers: one clone's Close while the others write.
// Rounds of kRaceWriters threads, each logging through a clone of its own,
// while the main thread closes one more clone and at once opens sockets and
// files that may take the number the shared writer gave up. Nothing may
// reach them: a write either finishes before the close, or fails.
constexpr int kRaceRounds = 100;
constexpr int kRaceWriters = 8;
constexpr int kRaceBystanders = 4;
// Writes every writer tries after the close before a round ends.
constexpr int kWritesAfterClose = 20;

struct RaceRound {
  std::shared_ptr<Logger> lg;
  // Called after the close, then once all writers have stopped.
  std::function<void()> opened, check;
};

void closeWhileWriting(const std::function<RaceRound()>& makeRound) {
  for (int round = 0; round < kRaceRounds && !::testing::Test::HasFailure(); round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    RaceRound r = makeRound();
    ASSERT_TRUE(r.lg);
    r.lg->EnableRawMode();
    std::atomic<int> started{0}, afterClose{0};
    std::atomic<bool> closed{false}, stop{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < kRaceWriters; t++) {
      auto clone = r.lg->Clone("", "");
      ts.emplace_back([&, clone] {
        bool counted = false;
        while (!stop.load()) {
          (void)clone->Info("a line from a clone");
          if (!counted) {
            counted = true;
            started++;
          }
          if (closed.load()) afterClose++;
        }
      });
    }
    while (started.load() < kRaceWriters) std::this_thread::yield();
    ASSERT_FALSE(r.lg->Close());
    closed = true;
    r.opened();
    while (afterClose.load() < kRaceWriters * kWritesAfterClose) std::this_thread::yield();
    stop = true;
    for (auto& t : ts) t.join();
    r.check();
  }
}

TEST(Logger, CloseWhileClonesWriteToAFile) {
  char tmpl[] = "/tmp/lograceXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  int n = 0;
  closeWhileWriting([&] {
    const std::string path = dir + "/" + std::to_string(n++) + ".log";
    auto lg = NewFile(path);
    auto fds = std::make_shared<std::vector<int>>();
    auto names = std::make_shared<std::vector<std::string>>();
    RaceRound r{lg ? *lg : nullptr, nullptr, nullptr};
    r.opened = [=] {
      for (int i = 0; i < kRaceBystanders; i++) {
        names->push_back(path + ".bystander" + std::to_string(i));
        fds->push_back(::open(names->back().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      }
    };
    r.check = [=] {
      for (std::size_t i = 0; i < fds->size(); i++) {
        ::close((*fds)[i]);
        struct stat st {};
        ASSERT_EQ(::stat((*names)[i].c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0) << "log lines went into " << (*names)[i];
      }
    };
    return r;
  });
  std::system(("rm -rf " + dir).c_str());
}

TEST(Logger, CloseWhileClonesWriteToUDP) {
  std::string addr;
  const int rx = loopbackUDP(addr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  ASSERT_GE(rx, 0);
  // Every datagram of a round comes from the one port of its UDP writer,
  // never from a socket that took the writer's number after the close.
  auto drainPorts = [rx] {
    std::set<uint16_t> ports;
    char buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      if (::recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl) < 0) break;
      ports.insert(ntohs(from.sin_port));
    }
    return ports;
  };
  closeWhileWriting([&] {
    drainPorts();
    auto lg = NewUDPLogger(addr);
    auto fds = std::make_shared<std::vector<int>>();
    RaceRound r{lg ? *lg : nullptr, nullptr, nullptr};
    r.opened = [=] {
      for (int i = 0; i < kRaceBystanders; i++) fds->push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    };
    r.check = [=] {
      for (int fd : *fds) ::close(fd);
      EXPECT_LE(drainPorts().size(), 1u) << "datagrams came from a socket that is not the writer's";
    };
    return r;
  });
  ::close(rx);
}

TEST(Logger, KVValues) {
  struct Named {
    std::string String() const { return "named"; }
  };
  const struct {
    StructuredParam got;
    std::string_view want;
  } cases[] = {
      {KV("n", 4023), "4023"},
      {KV("neg", -7LL), "-7"},
      {KV("u", 18446744073709551615ULL), "18446744073709551615"},
      {KV("t", "a b  c"), "a b  c"},
      {KV("s", std::string("x\ny")), "x\ny"},
      {KV("nil", nullptr), "<nil>"},
      // An absent C string, as getenv gives for a variable that is not set.
      {KV("absent", static_cast<const char*>(nullptr)), "<nil>"},
      {KV("unset", std::getenv("TARNISOL_LOG_TEST_NEVER_SET")), "<nil>"},
      {KV("empty", static_cast<const char*>("")), ""},
      {KV("noerr", Error()), "<nil>"},
      {KV("err", platform::NewError("boom")), "boom"},
      {KV("f", 0.1), "0.1"},
      {KV("big", 1e21), "1e+21"},
      {KV("b", true), "true"},
      {KV("named", Named{}), "named"},
      {KV("d", platform::Second * 90), "1m30s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.Value, c.want) << c.got.Name;
}

// Runs f in a child and returns its exit status.
template <class F>
int inChild(F f) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    f();
    ::_exit(100);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Logger, Fatal) {
  char tmpl[] = "/tmp/logfatalXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/f.log";
  const struct {
    std::function<void(Logger&)> op;
    Level level;
    int status;
    std::string_view line;  // the FATAL line's tail, or "" for none
  } cases[] = {
      {[](Logger& l) { l.Fatal("gone", {KV("k", "v")}); }, INFO, 255, "FATAL gone k=\"v\""},
      {[](Logger& l) { l.FatalCode(3, "three"); }, INFO, 3, "FATAL three"},
      {[](Logger& l) { l.Fatalf("code %d", 4); }, INFO, 255, "FATAL code 4"},
      {[](Logger& l) { l.FatalfCode(260, "%s", "wrapped"); }, INFO, 4, "FATAL wrapped"},
      {[](Logger& l) { l.Fatal("silent"); }, OFF, 255, ""},
  };
  for (const auto& c : cases) {
    ::unlink(path.c_str());
    const int status = inChild([&] {
      auto lg = NewFile(path);
      if (!lg) ::_exit(101);
      (*lg)->EnableRawMode();
      if ((*lg)->SetLevel(c.level)) ::_exit(102);
      c.op(**lg);
    });
    EXPECT_EQ(status, c.status) << c.line;
    std::stringstream ss;
    ss << std::ifstream(path).rdbuf();
    if (c.line.empty()) {
      EXPECT_EQ(ss.str(), "");
    } else {
      EXPECT_NE(ss.str().find(std::string(c.line) + "\n"), std::string::npos) << ss.str();
      EXPECT_NE(ss.str().find("log/logger_test.cpp:"), std::string::npos) << ss.str();
    }
  }
  std::system(("rm -rf " + std::string(tmpl)).c_str());
}

TEST(Logger, ThroughTheIngestInterface) {
  // The structured logger through the interface.
  Fixture f;
  ingest::Logger& il = *f.lg;
  EXPECT_EQ(il.Hostname(), "web1");
  EXPECT_FALSE(il.Errorf("e %d", 1));
  EXPECT_FALSE(il.WarnWithDepth(3, "w"));
  EXPECT_EQ(f.w->writes.size(), 2u);
}

}  // namespace
}  // namespace tarnisol::log
