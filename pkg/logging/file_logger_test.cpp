#include "pkg/logging/file_logger.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/time/time.hpp"
#include "tests/support/wait.hpp"

namespace tarnisol::logging {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/logging_test_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string l;
  while (std::getline(in, l)) lines.push_back(l);
  return lines;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path);
  out << content;
}

// A file of `size` bytes without writing them.
void sparseFile(const std::string& path, off_t size) {
  writeFile(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

// The fields of one line: PRI/VERSION, TIMESTAMP, HOSTNAME, APP-NAME,
// PROCID, MSGID and the rest.
struct Fields {
  std::string head, ts, host, app, procid, msgid, rest;
};
Fields split(const std::string& line) {
  Fields f;
  std::string* parts[] = {&f.head, &f.ts, &f.host, &f.app, &f.procid, &f.msgid};
  std::size_t pos = 0;
  for (auto* p : parts) {
    const std::size_t sp = line.find(' ', pos);
    *p = line.substr(pos, sp - pos);
    pos = sp == std::string::npos ? line.size() : sp + 1;
  }
  f.rest = line.substr(pos);
  return f;
}

// The MSGID this file's calls carry, by the location rule.
std::string here(int line) {
  std::string loc = "logging/file_logger_test.cpp:" + std::to_string(line);
  if (loc.size() > 32) loc = "file_logger_test.cpp:" + std::to_string(line);
  return loc;
}

// A relay that keeps every line; it may fail, or block until released.
class CaptureRelay : public LogRelay {
 public:
  explicit CaptureRelay(bool fail = false) : fail_(fail) {}
  platform::Error WriteLog(const platform::Time& ts, std::string_view line) override {
    std::unique_lock<std::mutex> lk(m_);
    lines_.emplace_back(line);
    times_.push_back(ts);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !blocked_; });
    return fail_ ? platform::NewError("relay down") : nullptr;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
  }
  std::vector<platform::Time> times() {
    std::lock_guard<std::mutex> g(m_);
    return times_;
  }
  void block() {
    std::lock_guard<std::mutex> g(m_);
    blocked_ = true;
  }
  void waitEntered() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return entered_; });
  }
  // Waits (at most 10 s) until n lines have come.
  bool waitLines(std::size_t n) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return lines_.size() >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> g(m_);
    blocked_ = false;
    cv_.notify_all();
  }

 private:
  bool fail_;
  std::mutex m_;
  std::condition_variable cv_;
  bool blocked_ = false, entered_ = false;
  std::vector<std::string> lines_;
  std::vector<platform::Time> times_;
};

std::shared_ptr<fileLogger> mustLogger(const std::string& dir, fileLoggerLimits limits = {}) {
  auto l = fileLogger::newFileLogger(dir, limits);
  EXPECT_TRUE(l) << (l ? "" : l.error().Message());
  return l ? *l : nullptr;
}

TEST(FileLogger, WritesEachKindToItsFile) {
  TempDir d;
  auto lg = mustLogger(d.path);
  ASSERT_TRUE(lg);
  ASSERT_FALSE(lg->SetHostname("web"));
  ASSERT_FALSE(lg->SetAppname("lb"));
  auto relay = std::make_shared<CaptureRelay>();
  ASSERT_FALSE(lg->AddRelay(relay));
  ASSERT_FALSE(lg->EnableAccessLog());
  Logger& l = *lg;
  const auto before = platform::Time::Now();
  const int l1 = __LINE__; EXPECT_FALSE(l.Error(0xF0000124, "boom %d", 7, KV("k", "v")));
  const int l2 = __LINE__; EXPECT_FALSE(l.Warn(0x10, "careful"));
  const int l3 = __LINE__; EXPECT_FALSE(l.Info(0x20000072, "hello", KV("a", "1"), std::vector<KV>{{"b", "2"}, {"c", "3"}}, 4));
  const int l4 = __LINE__; EXPECT_FALSE(l.ErrorF("f %s", "x"));
  const int l5 = __LINE__; EXPECT_FALSE(l.WarnF("w"));
  const int l6 = __LINE__; EXPECT_FALSE(l.InfoF(std::string("i")));
  EXPECT_FALSE(l.Access({{"host", "10.1.2.3"}, {"status", "200"}}));
  EXPECT_FALSE(l.Access({}));
  EXPECT_FALSE(l.AccessRaw("raw line"));
  ASSERT_FALSE(l.Close());
  const auto after = platform::Time::Now();

  struct Want {
    const char* file;
    std::vector<std::string> lines;  // "PRI PROCID MSGID REST"
  } wants[] = {
      {"error.log",
       {"<11>1 f0000124 " + here(l1) + " [tn@1 k=\"v\"] boom 7", "<11>1 0 " + here(l4) + " - f x"}},
      {"warn.log", {"<12>1 10 " + here(l2) + " - careful", "<12>1 0 " + here(l5) + " - w"}},
      {"info.log",
       {"<14>1 20000072 " + here(l3) + " [tn@1 a=\"1\" b=\"2\" c=\"3\" unknown=\"4\"] hello",
        "<14>1 0 " + here(l6) + " - i"}},
      {"access.log",
       {"<15>1 0 - [tn@1 host=\"10.1.2.3\" status=\"200\"]", "<15>1 0 - [tn@1]", "<15>1 0 - - raw line"}},
  };
  std::vector<std::string> all;
  for (const auto& w : wants) {
    auto lines = readLines(d.file(w.file));
    ASSERT_EQ(lines.size(), w.lines.size()) << w.file;
    for (std::size_t i = 0; i < lines.size(); i++) {
      Fields f = split(lines[i]);
      EXPECT_EQ(f.head + " " + f.procid + " " + f.msgid + " " + f.rest, w.lines[i]) << w.file;
      EXPECT_EQ(f.host, "web");
      EXPECT_EQ(f.app, "lb");
      auto t = platform::Parse(platform::RFC3339Nano, f.ts);
      ASSERT_TRUE(t) << f.ts;
      EXPECT_FALSE(t->Before(before.Truncate(platform::Microsecond))) << f.ts;
      EXPECT_FALSE(t->After(after)) << f.ts;
      all.push_back(lines[i]);
    }
    struct stat st;
    ASSERT_EQ(::stat(d.file(w.file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << w.file;
  }
  // Every line went to the relay, without its line feed, with the time the
  // line shows.
  auto got = relay->lines();
  auto times = relay->times();
  EXPECT_EQ(got.size(), all.size());
  for (std::size_t i = 0; i < got.size(); i++) {
    EXPECT_NE(std::find(all.begin(), all.end(), got[i]), all.end()) << got[i];
    EXPECT_EQ(times[i].Format("2006-01-02T15:04:05.999999Z07:00"), split(got[i]).ts);
  }
}

TEST(FileLogger, LevelGates) {
  TempDir d;
  auto lg = mustLogger(d.path);
  ASSERT_TRUE(lg);
  Logger& l = *lg;
  EXPECT_EQ(l.GetLogLevel(), INFO);
  EXPECT_EQ(l.SetLogLevel(4), ErrInvalidLevel);
  EXPECT_EQ(l.SetLogLevel(-1), ErrInvalidLevel);
  EXPECT_EQ(l.GetLogLevel(), INFO);
  EXPECT_EQ(l.SetLogLevelText("verbose"), ErrUnknownLevel);
  ASSERT_FALSE(l.SetLogLevelText("warn"));
  EXPECT_EQ(l.GetLogLevel(), WARN);

  // A filtered call formats nothing.
  struct Counted {
    int* n;
    std::string String() const {
      (*n)++;
      return "x";
    }
  };
  int formatted = 0;
  EXPECT_FALSE(l.Info(1, "dropped %v", Counted{&formatted}));
  EXPECT_FALSE(l.Warn(2, "kept %v", Counted{&formatted}));
  EXPECT_EQ(formatted, 1);

  ASSERT_FALSE(l.SetLogLevel(OFF));
  ASSERT_FALSE(l.EnableAccessLog());
  EXPECT_FALSE(l.Error(3, "dropped at OFF"));
  EXPECT_FALSE(l.Access({{"a", "b"}}));  // access records pass at OFF
  ASSERT_FALSE(l.SetLogLevel(ERROR));
  EXPECT_FALSE(l.Warn(4, "dropped"));
  EXPECT_FALSE(l.Error(5, "kept"));
  ASSERT_FALSE(l.Close());
  EXPECT_EQ(readLines(d.file("info.log")).size(), 0u);
  EXPECT_EQ(readLines(d.file("warn.log")).size(), 1u);
  EXPECT_EQ(readLines(d.file("error.log")).size(), 1u);
  EXPECT_EQ(readLines(d.file("access.log")).size(), 1u);
}

TEST(FileLogger, SettersAndErrors) {
  TempDir d;
  auto lg = mustLogger(d.path);
  ASSERT_TRUE(lg);
  Logger& l = *lg;
  EXPECT_EQ(l.AddRelay(nullptr).Message(), "invalid log relay");
  EXPECT_EQ(l.SetMaxFiles(-1).Message(), "Max files must be greater than or equal to 0");
  EXPECT_FALSE(l.SetMaxFiles(0));
  EXPECT_EQ(l.SetHostname("web1").Message(), "name character 1 is invalid");
  EXPECT_EQ(l.AvailableLevels(), (std::vector<std::string>{"OFF", "INFO", "WARN", "ERROR"}));
  ASSERT_FALSE(l.SetAppname(std::string(60, 'a')));
  EXPECT_EQ(*lg->appname(), std::string(48, 'a'));
  ASSERT_FALSE(l.SetHostname(""));
  char host[300] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(*lg->hostname(), std::string(host).substr(0, 255));
  EXPECT_TRUE(l.Running());
  ASSERT_FALSE(l.Close());
  EXPECT_FALSE(l.Running());
  EXPECT_EQ(l.Close().Message(), "Logger not running");
  EXPECT_EQ(l.Info(1, "late").Message(), "Logger is closed");
  EXPECT_EQ(l.Rotate().Message(), "Logger is closed");
}

TEST(FileLogger, MissingDirectory) {
  auto l = GetLogger("/nonexistent/logging/dir");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "open /nonexistent/logging/dir/error.log: no such file or directory");
}

TEST(FileLogger, FailingRelayStopsThePass) {
  TempDir d;
  auto lg = mustLogger(d.path);
  ASSERT_TRUE(lg);
  auto bad = std::make_shared<CaptureRelay>(true);
  auto good = std::make_shared<CaptureRelay>();
  ASSERT_FALSE(lg->AddRelay(bad));
  ASSERT_FALSE(lg->AddRelay(good));
  for (int i = 0; i < 5; i++) EXPECT_FALSE(lg->Info(1, "line %d", i));
  ASSERT_FALSE(lg->Close());
  EXPECT_EQ(bad->lines().size(), 5u);
  EXPECT_EQ(good->lines().size(), 0u);
  EXPECT_EQ(readLines(d.file("info.log")).size(), 5u);
}

TEST(FileLogger, AccessSwitch) {
  TempDir d;
  auto lg = mustLogger(d.path);
  ASSERT_TRUE(lg);
  Logger& l = *lg;
  auto relay = std::make_shared<CaptureRelay>();
  ASSERT_FALSE(l.AddRelay(relay));
  EXPECT_FALSE(l.Access({{"n", "before"}}));  // off: dropped, no error
  ASSERT_FALSE(l.EnableAccessLog());
  ASSERT_FALSE(l.EnableAccessLog());  // already on: nothing
  EXPECT_FALSE(l.Access({{"n", "1"}}));
  // The writer reads the relay switch when it writes: let it take n=1 first.
  ASSERT_TRUE(relay->waitLines(1));
  ASSERT_FALSE(l.DisableAccessLogRelays());
  EXPECT_FALSE(l.Access({{"n", "2"}}));
  EXPECT_FALSE(l.Info(1, "info still relayed"));
  // Records queued before a switch may go to either output: let the writer
  // take these first.
  ASSERT_TRUE(relay->waitLines(2));
  ASSERT_FALSE(l.DisableAccessLog());
  EXPECT_FALSE(l.Access({{"n", "after"}}));
  ASSERT_FALSE(l.Close());
  auto lines = readLines(d.file("access.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(split(lines[0]).rest, "[tn@1 n=\"1\"]");
  EXPECT_EQ(split(lines[1]).rest, "[tn@1 n=\"2\"]");
  auto relayed = relay->lines();
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(split(relayed[0]).rest, "[tn@1 n=\"1\"]");
  EXPECT_EQ(split(relayed[1]).rest, "- info still relayed");
}

TEST(FileLogger, SwitchWhileLogging) {
  // Access records from several threads while the switch flips: no record
  // is torn and every line in access.log is whole.
  TempDir d;
  auto lg = mustLogger(d.path);
  ASSERT_TRUE(lg);
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; !stop; i++) lg->Access({{"t", std::to_string(t)}, {"i", std::to_string(i)}});
    });
  }
  for (int i = 0; i < 50; i++) {
    ASSERT_FALSE(lg->EnableAccessLog());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_FALSE(lg->DisableAccessLog());
  }
  stop = true;
  for (auto& t : ts) t.join();
  ASSERT_FALSE(lg->Close());
  for (const auto& line : readLines(d.file("access.log"))) {
    ASSERT_EQ(line.rfind("<15>1 ", 0), 0u) << line;
    ASSERT_EQ(line.back(), ']') << line;
  }
}

TEST(FileLogger, NamesAreReadWhenEncoded) {
  TempDir d;
  auto lg = mustLogger(d.path);
  ASSERT_TRUE(lg);
  auto relay = std::make_shared<CaptureRelay>();
  ASSERT_FALSE(lg->AddRelay(relay));
  ASSERT_FALSE(lg->SetHostname("old"));
  relay->block();
  ASSERT_FALSE(lg->Info(1, "first"));
  relay->waitEntered();  // the writer is held inside the relay
  ASSERT_FALSE(lg->Info(2, "queued"));
  ASSERT_FALSE(lg->SetHostname("new"));
  relay->release();
  ASSERT_FALSE(lg->Close());
  auto lines = readLines(d.file("info.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(split(lines[0]).host, "old");
  EXPECT_EQ(split(lines[1]).host, "new");
}

// Holds the logger's writer in a relay's call for its first record
// ("holder"); the relay lets it go.
std::shared_ptr<CaptureRelay> holdWriter(fileLogger& lg) {
  auto relay = std::make_shared<CaptureRelay>();
  EXPECT_FALSE(lg.AddRelay(relay));
  relay->block();
  EXPECT_FALSE(lg.Info(1, "holder"));
  relay->waitEntered();
  return relay;
}

TEST(FileLogger, FullQueueMakesCallersWait) {
  TempDir d;
  fileLoggerLimits lim;
  lim.queueCapacity = 8;
  auto lg = mustLogger(d.path, lim);
  ASSERT_TRUE(lg);
  auto relay = holdWriter(*lg);
  std::atomic<int> done{0};
  std::thread producer([&] {
    for (int i = 0; i < 100; i++) {
      EXPECT_FALSE(lg->Info(2, "r %d", i));
      done++;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(done.load(), 9);  // at most the queue's room went through
  relay->release();
  producer.join();
  ASSERT_FALSE(lg->Close());
  auto lines = readLines(d.file("info.log"));
  ASSERT_EQ(lines.size(), 101u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(split(lines[static_cast<std::size_t>(i) + 1]).rest, "- r " + std::to_string(i));
}

// How long the test gives a destructor that wrongly returns at once.
constexpr auto kEarlyReturnWait = std::chrono::milliseconds(200);
// Close's limit in the tests of a writer held past it.
constexpr auto kShortStop = std::chrono::milliseconds(20);

fileLoggerLimits shortStop() {
  fileLoggerLimits lim;
  lim.stopTimeout = kShortStop;
  return lim;
}

using Bounded = testing::BoundedCall<platform::Error>;

// Drops the last reference to a logger on a thread of its own, so the test
// can see whether that waits for the logger's writer.
class Dropper : public Bounded {
 public:
  explicit Dropper(std::shared_ptr<fileLogger> l)
      : Bounded([l = std::move(l)]() mutable {
          l.reset();
          return platform::Error();
        }) {}
};

TEST(FileLogger, WriterPastTheStopLimitKeepsItsOutputs) {
  // A relay holds the writer beyond Close's limit. The logger dropped then
  // must not close the outputs (nor go away) under the writer: what was
  // queued before the stop still reaches info.log, never a descriptor that
  // was closed and handed to someone else.
  TempDir d;
  auto lg = mustLogger(d.path, shortStop());
  ASSERT_TRUE(lg);
  auto relay = std::make_shared<CaptureRelay>();
  ASSERT_FALSE(lg->AddRelay(relay));
  relay->block();
  ASSERT_FALSE(lg->Info(1, "first"));
  relay->waitEntered();
  ASSERT_FALSE(lg->Info(2, "second"));
  EXPECT_EQ(lg->Close(), ErrStopTimeout);
  EXPECT_EQ(lg->Info(3, "after the stop"), ErrLoggerClosed);

  Dropper dropper(std::move(lg));
  EXPECT_FALSE(dropper.ReturnedWithin(kEarlyReturnWait)) << "the logger went while its writer was still running";
  // A file opened now takes any descriptor number the logger gave up.
  const std::string other = d.file("bystander");
  const int fd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  relay->release();
  dropper.Join();
  ::close(fd);
  EXPECT_EQ(readAll(other), "");
  auto lines = readLines(d.file("info.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(split(lines[0]).rest, "- first");
  EXPECT_EQ(split(lines[1]).rest, "- second");
}

// How long a test waits for a writer it let go to finish.
constexpr auto kWriterEndWait = std::chrono::seconds(10);

// A relay that blocks its first call until released, may hold the logger
// that feeds it (and let it go in that call), and tells when it is itself
// destroyed, which is when the logger that holds it has gone.
struct ProbeState {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  bool entered = false, released = false, gone = false;
  // Waits (at most kWriterEndWait) for the relay to go.
  bool waitGone() {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, kWriterEndWait, [&] { return gone; });
  }
  void waitEntered() {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> g(m);
    released = true;
    cv.notify_all();
  }
};

class ProbeRelay : public LogRelay {
 public:
  ProbeRelay(std::shared_ptr<ProbeState> st, std::shared_ptr<Logger> owner)
      : st_(std::move(st)), owner_(std::move(owner)) {}
  ~ProbeRelay() override {
    std::lock_guard<std::mutex> g(st_->m);
    st_->gone = true;
    st_->cv.notify_all();
  }
  platform::Error WriteLog(const platform::Time&, std::string_view line) override {
    {
      std::unique_lock<std::mutex> lk(st_->m);
      st_->lines.emplace_back(line);
      st_->entered = true;
      st_->cv.notify_all();
      st_->cv.wait(lk, [&] { return st_->released; });
    }
    owner_.reset();
    return nullptr;
  }

 private:
  std::shared_ptr<ProbeState> st_;
  std::shared_ptr<Logger> owner_;
};

TEST(FileLogger, LastReferenceGoesInTheWritersOwnCall) {
  // A relay holds the logger and lets it go while the writer runs it, after
  // the test has dropped its own reference. The writer cannot wait for
  // itself: it writes what was queued to the files, closes them and frees
  // the logger when it ends; nothing is lost, nothing written after.
  TempDir d;
  auto lg = mustLogger(d.path, shortStop());
  ASSERT_TRUE(lg);
  auto st = std::make_shared<ProbeState>();
  ASSERT_FALSE(lg->AddRelay(std::make_shared<ProbeRelay>(st, lg)));
  constexpr int kLines = 50;
  ASSERT_FALSE(lg->Info(1, "line 0"));
  st->waitEntered();
  for (int i = 1; i < kLines; i++) ASSERT_FALSE(lg->Info(1, "line " + std::to_string(i)));
  lg.reset();
  st->release();
  ASSERT_TRUE(st->waitGone()) << "the logger was not freed";
  EXPECT_EQ(st->lines.size(), static_cast<std::size_t>(kLines));
  auto lines = readLines(d.file("info.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; i++) EXPECT_EQ(split(lines[i]).rest, "- line " + std::to_string(i));
}

TEST(FileLogger, WriterPastBothLimitsIsAbandoned) {
  // A relay holds the writer beyond Close's limit and beyond the wait of
  // the logger's last owner: dropping the logger returns, and the writer,
  // once it gets on, writes nothing more (as into /dev/null) and never
  // through a descriptor closed under it; it frees the logger when it ends.
  TempDir d;
  fileLoggerLimits lim = shortStop();
  lim.abandonTimeout = kShortStop;
  auto lg = mustLogger(d.path, lim);
  ASSERT_TRUE(lg);
  auto st = std::make_shared<ProbeState>();
  ASSERT_FALSE(lg->AddRelay(std::make_shared<ProbeRelay>(st, nullptr)));
  ASSERT_FALSE(lg->Info(1, "first"));
  st->waitEntered();
  ASSERT_FALSE(lg->Info(2, "second"));
  EXPECT_EQ(lg->Close(), ErrStopTimeout);

  Dropper dropper(std::move(lg));
  EXPECT_TRUE(dropper.ReturnedWithin(kWriterEndWait)) << "dropping the logger waited for its writer";
  // Files opened now take any descriptor number the logger gave up.
  std::vector<int> fds;
  for (int i = 0; i < 4; i++) {
    fds.push_back(::open(d.file("bystander" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }
  st->release();
  dropper.Join();
  EXPECT_TRUE(st->waitGone()) << "the abandoned writer did not free the logger";
  for (int i = 0; i < 4; i++) {
    ::close(fds[static_cast<std::size_t>(i)]);
    EXPECT_EQ(readAll(d.file("bystander" + std::to_string(i))), "");
  }
  auto lines = readLines(d.file("info.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(split(lines[0]).rest, "- first");
  EXPECT_EQ(st->lines, std::vector<std::string>{st->lines.front()});
}

TEST(FileLogger, CloseKeepsItsLimitWhenTheWriterSticksOnAFullQueue) {
  // The writer sticks (a relay that does not return) and callers fill the
  // queue: one of them waits for room holding the hand-off, the others wait
  // behind it. Close still returns at its limit, every waiting caller is let
  // go with its record refused, and what was queued before is written once
  // the writer gets on.
  TempDir d;
  fileLoggerLimits lim = shortStop();
  lim.queueCapacity = 4;
  auto lg = mustLogger(d.path, lim);
  ASSERT_TRUE(lg);
  auto relay = holdWriter(*lg);
  for (int i = 0; i < 4; i++) ASSERT_FALSE(lg->Info(2, "queued " + std::to_string(i)));
  std::vector<std::unique_ptr<Bounded>> waiters;
  for (int i = 0; i < 3; i++) waiters.push_back(std::make_unique<Bounded>([&] { return lg->Info(3, "waits"); }));
  Bounded closer([&] { return lg->Close(); });
  const bool closed = closer.ReturnedWithin(kWriterEndWait);
  bool waitersLetGo = true;
  for (auto& w : waiters) waitersLetGo = w->ReturnedWithin(kWriterEndWait) && waitersLetGo;
  // Either way everything gets on from here.
  relay->release();
  EXPECT_TRUE(closed) << "Close waited for a writer that does not move";
  EXPECT_TRUE(waitersLetGo) << "callers still wait for room in a logger that gave up";
  EXPECT_EQ(closer.Result(), ErrStopTimeout);
  for (auto& w : waiters) EXPECT_EQ(w->Result(), ErrLoggerClosed);
  EXPECT_EQ(lg->Info(4, "after the stop"), ErrLoggerClosed);
  lg.reset();
  auto lines = readLines(d.file("info.log"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(split(lines[0]).rest, "- holder");
  for (int i = 0; i < 4; i++) EXPECT_EQ(split(lines[static_cast<std::size_t>(i) + 1]).rest, "- queued " + std::to_string(i));
}

TEST(FileLogger, RotatesAboveSixteenMiB) {
  TempDir d;
  sparseFile(d.file("info.log"), 16777000);
  auto lg = mustLogger(d.path);
  ASSERT_TRUE(lg);
  const std::string big(260, 'x');
  ASSERT_FALSE(lg->Info(1, big));
  ASSERT_FALSE(lg->Info(2, "next"));
  ASSERT_FALSE(lg->Close());
  struct stat st;
  ASSERT_EQ(::stat(d.file("info.log.1").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 16777216);
  auto lines = readLines(d.file("info.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(split(lines[0]).rest, "- next");
  ASSERT_EQ(::stat(d.file("info.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileLogger, SizeBoundary) {
  // The counts start at the sizes found; exactly 16 MiB stays, one byte
  // more rotates at start.
  for (off_t size : {off_t(16777216), off_t(16777217)}) {
    TempDir d;
    sparseFile(d.file("warn.log"), size);
    auto lg = mustLogger(d.path);
    ASSERT_TRUE(lg);
    ASSERT_FALSE(lg->EnableAccessLog());  // re-reads the sizes once more
    ASSERT_FALSE(lg->Close());
    EXPECT_EQ(fs::exists(d.file("warn.log.1")), size > 16777216) << size;
  }
}

TEST(FileLogger, ForcedRotationWithAccessOff) {
  TempDir d;
  writeFile(d.file("access.log"), "old\n");
  writeFile(d.file("access.log.1"), "older\n");
  auto lg = mustLogger(d.path);
  ASSERT_TRUE(lg);
  ASSERT_FALSE(lg->Info(1, "before"));
  ASSERT_FALSE(lg->Rotate());
  ASSERT_FALSE(lg->Info(2, "after"));
  EXPECT_FALSE(lg->Access({{"x", "y"}}));  // still refused
  ASSERT_FALSE(lg->Close());
  EXPECT_EQ(readAll(d.file("access.log")), "");
  EXPECT_EQ(readAll(d.file("access.log.1")), "old\n");
  EXPECT_TRUE(fs::exists(d.file("access.log.2.gz")));
  EXPECT_FALSE(fs::exists(d.file("access.log.2")));
  EXPECT_EQ(std::system(("gzip -t " + d.file("access.log.2.gz")).c_str()), 0);
  EXPECT_EQ(std::system(("test \"$(gzip -dc " + d.file("access.log.2.gz") + ")\" = older").c_str()), 0);
  ASSERT_EQ(readLines(d.file("info.log.1")).size(), 1u);
  EXPECT_EQ(split(readLines(d.file("info.log.1"))[0]).rest, "- before");
  EXPECT_EQ(split(readLines(d.file("info.log"))[0]).rest, "- after");
  for (const char* f : {"error.log", "error.log.1", "warn.log", "warn.log.1"}) EXPECT_TRUE(fs::exists(d.file(f))) << f;
}

TEST(FileLogger, RotationErrorLine) {
  // The log directory disappears: listing it fails for every kind, and one
  // rotation-error line goes to the (still open) error output and to the
  // relays, whatever the level.
  TempDir d, keep;
  const std::string dir = d.path + "/logs";
  fs::create_directory(dir);
  auto lg = mustLogger(dir);
  ASSERT_TRUE(lg);
  auto relay = std::make_shared<CaptureRelay>();
  ASSERT_FALSE(lg->AddRelay(relay));
  ASSERT_FALSE(lg->SetLogLevel(OFF));
  ASSERT_EQ(::link((dir + "/error.log").c_str(), keep.file("error.log").c_str()), 0);
  fs::remove_all(dir);
  ASSERT_FALSE(lg->Rotate());
  ASSERT_FALSE(lg->Close());
  const std::string e = "open " + dir + ": no such file or directory";
  const std::string want = "<11>1 0001-01-01T00:00:00Z - - ffffffff - - forced file rotate error " + e + " : " + e +
                           " : " + e + " : " + e;
  auto lines = readLines(keep.file("error.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], want);
  ASSERT_EQ(relay->lines().size(), 1u);
  EXPECT_EQ(relay->lines()[0], want);
  EXPECT_TRUE(relay->times()[0].IsZero());
}

TEST(FileLogger, SizeRotationErrorResetsCount) {
  TempDir d, keep;
  const std::string dir = d.path + "/logs";
  fs::create_directory(dir);
  sparseFile(dir + "/info.log", 16777000);
  auto lg = mustLogger(dir);
  ASSERT_TRUE(lg);
  ASSERT_EQ(::link((dir + "/error.log").c_str(), keep.file("error.log").c_str()), 0);
  ASSERT_EQ(::link((dir + "/info.log").c_str(), keep.file("info.log").c_str()), 0);
  fs::remove_all(dir);
  ASSERT_FALSE(lg->Info(1, std::string(300, 'x')));
  ASSERT_FALSE(lg->Info(2, "still written"));  // the output stayed open
  ASSERT_FALSE(lg->Close());
  auto errs = readLines(keep.file("error.log"));
  ASSERT_EQ(errs.size(), 1u);  // the count restarted at 0: one failure only
  EXPECT_EQ(split(errs[0]).rest, "- failed to rotate info file: open " + dir + ": no such file or directory");
  EXPECT_EQ(split(errs[0]).procid, "ffffffff");
}

// Sets or clears a file's immutable flag; false where that cannot be done
// (it needs the superuser).
bool setImmutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST(FileLogger, FailedRenameLeavesOutputClosed) {
  // A copy that cannot be moved (an immutable warn.log.1.gz) makes the
  // rotation's rename fail; the warn output stays closed, and Close reports
  // it after the error output's clean close and before the info output's.
  TempDir d;
  writeFile(d.file("warn.log.1.gz"), "not really gzip");
  if (!setImmutable(d.file("warn.log.1.gz"), true)) GTEST_SKIP() << "no immutable files here";
  auto lg = mustLogger(d.path);
  ASSERT_TRUE(lg);
  auto relay = std::make_shared<CaptureRelay>();
  ASSERT_FALSE(lg->AddRelay(relay));
  ASSERT_FALSE(lg->Rotate());
  ASSERT_FALSE(lg->Warn(1, "lost"));
  auto err = lg->Close();
  setImmutable(d.file("warn.log.1.gz"), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "close " + d.file("warn.log") + ": file already closed : <nil>");
  EXPECT_TRUE(fs::exists(d.file("warn.log")));  // never renamed
  EXPECT_TRUE(fs::exists(d.file("warn.log.1.gz")));
  EXPECT_FALSE(fs::exists(d.file("warn.log.1")));
  ASSERT_EQ(relay->lines().size(), 1u);
  EXPECT_EQ(split(relay->lines()[0]).rest, "- forced file rotate error rename " + d.file("warn.log.1.gz") + " " +
                                               d.file("warn.log.2.gz") + ": operation not permitted");
}

TEST(FileLogger, OddEntryAtACopysNameDoesNotStopRotation) {
  // A directory where warn.log's first copy would go: the rotation goes on
  // past it, the directory and what it holds stay.
  TempDir d;
  fs::create_directory(d.file("warn.log.1"));
  writeFile(d.file("warn.log.1/x"), "x");
  writeFile(d.file("warn.log.2.gz"), "not really gzip");
  auto lg = mustLogger(d.path);
  ASSERT_TRUE(lg);
  auto relay = std::make_shared<CaptureRelay>();
  ASSERT_FALSE(lg->AddRelay(relay));
  ASSERT_FALSE(lg->Warn(1, "before"));
  ASSERT_FALSE(lg->Rotate());
  ASSERT_FALSE(lg->Warn(1, "after"));
  ASSERT_FALSE(lg->Close());
  EXPECT_EQ(readAll(d.file("warn.log.1/x")), "x");
  EXPECT_EQ(readAll(d.file("warn.log.3.gz")), "not really gzip");
  auto after = readLines(d.file("warn.log"));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(split(after[0]).rest, "- after");
  // The old warn.log is the newest copy, past the directory.
  EXPECT_TRUE(fs::exists(d.file("warn.log.2.gz")));
  // Nothing failed; the directory is named in one rotation-error line.
  auto relayed = relay->lines();
  ASSERT_EQ(relayed.size(), 3u);
  EXPECT_EQ(split(relayed[1]).procid, "ffffffff");
  EXPECT_EQ(split(relayed[1]).rest, "- rotate warn file: left alone (not a regular file): warn.log.1");
}

TEST(FileLogger, EntriesLeftAloneAreNamedInOneLinePerRotation) {
  // A FIFO, a directory and a link at the three history names of every
  // kind (each kind has them in another order). Each rotation of a kind
  // moves the live file past them and names them in one rotation-error
  // line; they stay as they were.
  TempDir d, outside;
  writeFile(outside.file("target"), "outside");
  const char* kinds[] = {"error", "warn", "info", "access"};
  const char* slots[] = {".log.1", ".log.2.gz", ".log.3.gz"};
  enum { kFifo, kDir, kLink };
  auto what = [](int kind, int slot) { return (kind + slot) % 3; };
  for (int k = 0; k < 4; k++) {
    for (int s = 0; s < 3; s++) {
      const std::string p = d.file(std::string(kinds[k]) + slots[s]);
      switch (what(k, s)) {
        case kFifo: ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); break;
        case kDir:
          fs::create_directory(p);
          writeFile(p + "/inside", "inside");
          break;
        default: fs::create_symlink(outside.file("target"), p);
      }
    }
  }
  auto lg = mustLogger(d.path);
  ASSERT_TRUE(lg);
  auto relay = std::make_shared<CaptureRelay>();
  ASSERT_FALSE(lg->AddRelay(relay));
  ASSERT_FALSE(lg->EnableAccessLog());
  for (int round = 0; round < 2; round++) {
    ASSERT_FALSE(lg->Info(1, "round " + std::to_string(round)));
    ASSERT_FALSE(lg->Rotate());
  }
  ASSERT_FALSE(lg->Close());

  std::vector<std::string> want;
  for (int round = 0; round < 2; round++) {
    want.push_back("- round " + std::to_string(round));
    for (const char* k : kinds) {
      want.push_back("- rotate " + std::string(k) + " file: left alone (not a regular file): " + k + ".log.1, " + k +
                     ".log.2.gz, " + k + ".log.3.gz");
    }
  }
  std::vector<std::string> got;
  for (const auto& l : relay->lines()) got.push_back(split(l).rest);
  EXPECT_EQ(got, want);
  for (int k = 0; k < 4; k++) {
    for (int s = 0; s < 3; s++) {
      const std::string p = d.file(std::string(kinds[k]) + slots[s]);
      SCOPED_TRACE(p);
      switch (what(k, s)) {
        case kFifo: EXPECT_TRUE(fs::is_fifo(fs::symlink_status(p))); break;
        case kDir: EXPECT_EQ(readAll(p + "/inside"), "inside"); break;
        default: EXPECT_EQ(fs::read_symlink(p), outside.file("target"));
      }
    }
    // The live file went past them: its two earlier files are copies 4 and 5.
    const std::string base = d.file(std::string(kinds[k]) + ".log");
    EXPECT_TRUE(fs::is_regular_file(base + ".4.gz")) << kinds[k];
    EXPECT_TRUE(fs::is_regular_file(base + ".5.gz")) << kinds[k];
  }
  EXPECT_EQ(readAll(outside.file("target")), "outside");
}

TEST(FileLogger, StandardOutput) {
  TempDir d;
  const std::string out = d.file("stdout");
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  {
    auto lg = GetLogger("");
    ASSERT_TRUE(lg);
    Logger& l = **lg;
    EXPECT_FALSE(l.Error(1, "e"));
    EXPECT_FALSE(l.Info(2, "i"));
    EXPECT_FALSE(l.Rotate());
    EXPECT_FALSE(l.EnableAccessLog());
    EXPECT_FALSE(l.AccessRaw("a"));
    EXPECT_FALSE(l.Warn(3, "w"));
    EXPECT_FALSE(l.Close());
  }
  // Standard output is still open after Close.
  EXPECT_EQ(::write(STDOUT_FILENO, "end\n", 4), 4);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  auto lines = readLines(out);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(split(lines[0]).rest, "- e");
  EXPECT_EQ(split(lines[1]).rest, "- i");
  EXPECT_EQ(split(lines[2]).rest, "- a");
  EXPECT_EQ(split(lines[3]).rest, "- w");
  EXPECT_EQ(lines[4], "end");
  EXPECT_FALSE(fs::exists("error.log.1"));
}

TEST(NilLogger, Behaviour) {
  auto lg = NilLogger();
  Logger& l = *lg;
  EXPECT_TRUE(l.Running());
  EXPECT_EQ(l.GetLogLevel(), OFF);
  EXPECT_FALSE(l.SetLogLevel(99));  // stored without a range check
  EXPECT_EQ(l.GetLogLevel(), 99);
  EXPECT_FALSE(l.SetLogLevelText("Info"));
  EXPECT_EQ(l.GetLogLevel(), INFO);
  EXPECT_EQ(l.SetLogLevelText("nope").Message(), "Unknown level");
  EXPECT_EQ(l.AddRelay(nullptr).Message(), "invalid log relay");
  auto relay = std::make_shared<CaptureRelay>();
  EXPECT_FALSE(l.AddRelay(relay));
  auto* nl = dynamic_cast<nilLogger*>(lg.get());
  ASSERT_NE(nl, nullptr);
  EXPECT_FALSE(l.DisableAccessLogRelays());
  EXPECT_FALSE(nl->accessFileOnly());  // only while the access flag is set
  EXPECT_FALSE(l.EnableAccessLog());
  EXPECT_TRUE(nl->accessEnabled());
  EXPECT_FALSE(l.DisableAccessLogRelays());
  EXPECT_TRUE(nl->accessFileOnly());
  EXPECT_FALSE(l.DisableAccessLog());
  EXPECT_FALSE(nl->accessEnabled());
  EXPECT_FALSE(l.Error(1, "x", KV("a", "b")));
  EXPECT_FALSE(l.WarnF("x"));
  EXPECT_FALSE(l.Info(1, "x"));
  EXPECT_FALSE(l.Access({{"a", "b"}}));
  EXPECT_FALSE(l.AccessRaw("x"));
  EXPECT_FALSE(l.Rotate());
  EXPECT_FALSE(l.SetMaxFiles(-5));
  EXPECT_EQ(nl->relayCount(), 1u);
  EXPECT_TRUE(relay->lines().empty());
  EXPECT_EQ(l.SetAppname("bad name").Message(), "name character   is invalid");
  EXPECT_FALSE(l.SetAppname("app"));
  EXPECT_FALSE(l.Close());
  EXPECT_FALSE(l.Running());
}

}  // namespace
}  // namespace tarnisol::logging
