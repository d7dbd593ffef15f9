// The key/value logger and the logger as the logging facade's handler.
#include "ingest/log/kv_logger.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/simulated_time.hpp"

namespace tarnisol::log {
namespace {

namespace slog = platform::slog;
using platform::Error;

// Keeps every Write as its own string, which lets the tests count log lines as well as compare
// them.
class Recorder final : public WriteCloser {
 public:
  platform::io::IOResult Write(std::span<const uint8_t> p) override {
    writes.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), {}};
  }
  Error Close() override {
    closed++;
    return {};
  }
  std::vector<std::string> writes;
  int closed = 0;
};

const platform::Time kHandled =
    platform::Time::Date(2026, platform::Month::December, 14, 13, 5, 9, 0, platform::UTC());

// The writer is declared before the logger because members are initialised in that order and New
// takes the writer. The fixed clock makes every line start with the same time.
struct Fixture {
  std::shared_ptr<Recorder> w = std::make_shared<Recorder>();
  std::shared_ptr<Logger> lg = New(w);
  Fixture() {
    lg->SetTimeSource(std::make_shared<testing::SimulatedTime>(kHandled));
    (void)lg->SetHostname("h");
    (void)lg->SetAppname("a");
    lg->EnableRawMode();
  }
  // The line without its time and the trailing line feed.
  std::string line(std::size_t i) const {
    const std::string& s = w->writes.at(i);
    // The time takes 20 characters and the space after it one, so the text starts at 21. The
    // length is 22 less than the whole to leave out the line feed too: a line of 50 characters
    // yields 28.
    return s.substr(21, s.size() - 22);
  }
};

// The logger's own calls name only the last directory and the file; records that come through the
// facade carry a longer path, as the Bridge tests show.
std::string here(int line) { return "log/kv_logger_test.cpp:" + std::to_string(line); }

TEST(KVLogger, FixedPairsFirst) {
  Fixture f;
  KVLogger kv(f.lg);
  kv.AddKV({KV("conn", 1)});
  // The expected locations count from here, so the three calls must stay on the lines directly
  // below, one line each with nothing in between.
  const int l1 = __LINE__ + 1;
  ASSERT_FALSE(kv.Info("ready", {KV("tag", "x")}));
  ASSERT_FALSE(kv.Infof("n=%d", 2));
  ASSERT_FALSE(kv.WarnWithDepth(3, "", {KV("k", "v")}));
  EXPECT_EQ(f.line(0), here(l1) + " INFO ready conn=\"1\" tag=\"x\"");
  EXPECT_EQ(f.line(1), here(l1 + 1) + " INFO n=2");
  // An empty message leaves no gap: the first pair follows the level after a single space. The
  // depth of 3 names the calling line, like the default of the plain methods.
  EXPECT_EQ(f.line(2), here(l1 + 2) + " WARN conn=\"1\" k=\"v\"");

  kv.AddKV({KV("a", 1), KV("a", 2)});
  // The list keeps conn and both entries for a, while the map holds only the last value of a.
  EXPECT_EQ(kv.GetKV().size(), 3u);
  EXPECT_EQ(kv.GetKVMap().at("a"), "2");

  // Clone gives a plain logger without the fixed pairs; Close closes the base.
  auto c = kv.Clone("", "");
  ASSERT_FALSE(c->Info("plain"));
  EXPECT_EQ(f.line(3).substr(f.line(3).find(" INFO")), " INFO plain");
  ASSERT_FALSE(kv.Close());
  EXPECT_EQ(f.w->closed, 1);
  EXPECT_TRUE(f.lg->Info("x") == ErrNotOpen);
}

TEST(KVLogger, FatalCarriesOnlyItsOwnPairs) {
  char tmpl[] = "/tmp/kvfatalXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/f.log";
  // Fatal ends the process, so it runs in a child, and the parent judges it by the exit status and
  // the file it leaves.
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto lg = NewFile(path);
    // A status of its own tells a failed set-up from the 255 expected of Fatal. _exit leaves
    // without running the exit handlers inherited from the test program.
    if (!lg) ::_exit(101);
    (*lg)->EnableRawMode();
    KVLogger kv(*lg);
    kv.AddKV({KV("conn", 1)});
    kv.Fatal("gone", {KV("why", "x")});
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 255);
  std::stringstream ss;
  ss << std::ifstream(path).rdbuf();
  EXPECT_NE(ss.str().find(" FATAL gone why=\"x\"\n"), std::string::npos) << ss.str();
  // Searches the whole file, so the fixed pair must not show up anywhere in it.
  EXPECT_EQ(ss.str().find("conn"), std::string::npos);
  std::system(("rm -rf " + std::string(tmpl)).c_str());
}

TEST(Bridge, EnabledByLevel) {
  const platform::Context ctx;
  // Only the facade levels -4, 0, 4 and 8 have a counterpart here. Values between or beyond them,
  // such as 2, 9 or 12, are refused even when the logger's level is lower, and at CRITICAL even 8
  // is not enough.
  const struct {
    Level logger;
    std::vector<std::pair<slog::Level, bool>> want;
  } cases[] = {
      {INFO, {{-4, false}, {0, true}, {4, true}, {8, true}, {2, false}, {9, false}, {12, false}}},
      {DEBUG, {{-4, true}, {0, true}, {4, true}, {8, true}, {-3, false}}},
      {ERROR, {{-4, false}, {0, false}, {4, false}, {8, true}}},
      {CRITICAL, {{-4, false}, {0, false}, {4, false}, {8, false}}},
      {OFF, {{-4, false}, {8, false}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_FALSE(f.lg->SetLevel(c.logger));
    KVLogger kv(f.lg);
    for (const auto& [lvl, want] : c.want) {
      EXPECT_EQ(f.lg->Enabled(ctx, lvl), want) << c.logger.String() << " " << lvl;
      EXPECT_EQ(kv.Enabled(ctx, lvl), want);
    }
  }
}

TEST(Bridge, Records) {
  Fixture f;
  // Lowered so that the Debug row below is written as well.
  ASSERT_FALSE(f.lg->SetLevel(DEBUG));
  slog::Logger front(f.lg);
  // Attributes added by With come before those of the call, in the order they were added.
  // WithGroup leaves no trace in the keys, while a group given as a value is written as one
  // bracketed text.
  const struct {
    std::function<Error(const slog::Logger&)> log;
    std::string want;  // after the location
  } cases[] = {
      {[](const slog::Logger& l) { return l.Info("started", {slog::Int("id", 7)}); }, " INFO started id=\"7\""},
      {[](const slog::Logger& l) { return l.With({slog::String("svc", "api")}).Info("x", {slog::Int("id", 7)}); },
       " INFO x svc=\"api\" id=\"7\""},
      {[](const slog::Logger& l) {
         return l.With({slog::String("a", "1")}).With({slog::String("b", "2")}).Warn("y", {slog::Bool("c", true)});
       },
       " WARN y a=\"1\" b=\"2\" c=\"true\""},
      {[](const slog::Logger& l) { return l.WithGroup("req").Error("z", {slog::Uint64("u", 3)}); }, " ERROR z u=\"3\""},
      {[](const slog::Logger& l) { return l.With({slog::Int("k", -1)}).WithGroup("g").Debug("d", {slog::Int("q", 1)}); },
       " DEBUG d k=\"-1\" q=\"1\""},
      {[](const slog::Logger& l) {
         return l.Info("kinds", {slog::DurationAttr("d", platform::Second * 90), slog::Float64("f", 0.5),
                                 slog::TimeAttr("t", platform::Time::Unix(0, 5, platform::UTC())),
                                 slog::Group("g", {slog::Int("a", 1), slog::String("b", "x")}),
                                 slog::Any("e", platform::NewError("bad"))});
       },
       " INFO kinds d=\"1m30s\" f=\"0.5\" t=\"1970-01-01T00:00:00.000000005Z\" g=\"[a=1 b=x]\" e=\"bad\""},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    ASSERT_FALSE(c.log(front));
    // The count goes up by one per row, so a record that is dropped or written twice fails here,
    // before its text is looked at.
    ASSERT_EQ(f.w->writes.size(), ++n) << c.want;
    // Facade records name the whole recorded path of the code that made them.
    const std::string got = f.line(n - 1);
    // The location ends at the first space. Searching backwards from position 0 can only match at
    // the start, which makes this a prefix test that leaves the line number open.
    EXPECT_EQ(got.substr(0, got.find(' ')).rfind("ingest/log/kv_logger_test.cpp:", 0), 0u) << got;
    EXPECT_EQ(got.substr(got.find(' ')), c.want);
  }
}

TEST(Bridge, HandleDropsAndUsesTheHandlingTime) {
  Fixture f;
  const platform::Context ctx;
  slog::Record r;
  // One minute before the logger's clock, so a line showing 13:05:09 cannot have taken its time
  // from the record.
  r.Time = kHandled.Add(-platform::Minute);
  r.Message = "m";
  // 2 lies between the facade's info (0) and warn (4) and matches no level. Such a record is
  // dropped without an error.
  r.Level = 2;
  EXPECT_FALSE(f.lg->Handle(ctx, r));
  r.Level = slog::LevelDebug;  // below INFO
  EXPECT_FALSE(f.lg->Handle(ctx, r));
  EXPECT_TRUE(f.w->writes.empty());
  r.Level = slog::LevelWarn;
  ASSERT_FALSE(f.lg->Handle(ctx, r));
  // The handling time, not the record's; no code address: no location.
  EXPECT_EQ(f.w->writes.at(0), "2026-12-14T13:05:09Z  WARN m\n");
  // Through a key/value logger: fixed pairs first, then the attributes.
  auto kvh = f.lg->WithAttrs({slog::String("svc", "api")});
  r.Attrs = {slog::Int("id", 7)};
  ASSERT_FALSE(kvh->Handle(ctx, r));
  EXPECT_EQ(f.w->writes.at(1), "2026-12-14T13:05:09Z  WARN m svc=\"api\" id=\"7\"\n");
  // With no attributes to add, the same handler comes back. The cast is needed because the logger
  // has to be compared through its handler base.
  EXPECT_EQ(f.lg->WithAttrs({}).get(), static_cast<slog::Handler*>(f.lg.get()));
  EXPECT_EQ(kvh->WithGroup("g").get(), kvh.get());
}

TEST(Bridge, StandardLogger) {
  // A line logger made at a level from DEBUG to ERROR writes its lines at that level. Made at OFF,
  // CRITICAL or FATAL it writes nothing and still reports success.
  const struct {
    Level at;
    bool writes;
    std::string_view level;
  } cases[] = {
      {OFF, false, ""},      {DEBUG, true, "DEBUG"}, {INFO, true, "INFO"},   {WARN, true, "WARN"},
      {ERROR, true, "ERROR"}, {CRITICAL, false, ""}, {FATAL, false, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_FALSE(f.lg->SetLevel(c.at));
    auto std = f.lg->StandardLogger();
    // The expected location is the very next line, so the Printf call must directly follow this
    // one.
    const int line = __LINE__ + 1;
    ASSERT_FALSE(std->Printf("disk %s\n", "full"));
    if (!c.writes) {
      EXPECT_TRUE(f.w->writes.empty()) << c.at.String();
      continue;
    }
    ASSERT_EQ(f.w->writes.size(), 1u) << c.at.String();
    EXPECT_EQ(f.line(0), "ingest/log/kv_logger_test.cpp:" + std::to_string(line) + " " + std::string(c.level) +
                             " disk full");
  }

  // The level is fixed when the line logger is made; the gate is the
  // logger's level at the time of each line.
  Fixture f;
  ASSERT_FALSE(f.lg->SetLevel(WARN));
  auto std = f.lg->StandardLogger();
  // Lowering the level afterwards opens the gate wider, but the lines still carry WARN from the
  // moment the line logger was made.
  ASSERT_FALSE(f.lg->SetLevel(DEBUG));
  ASSERT_FALSE(std->Print("a", 1, 2, "b\n\n"));
  ASSERT_FALSE(std->Println("c", 3));
  // Print puts a space only between two operands that are both not strings, which gives a1 2b. Of
  // the two line feeds one is removed and the other stays in the text; the one that ends the log
  // line is already cut off by line().
  EXPECT_EQ(f.line(0).substr(f.line(0).find(' ')), " WARN a1 2b\n");
  // Println separates all its operands, so here the string and the number do get a space.
  EXPECT_EQ(f.line(1).substr(f.line(1).find(' ')), " WARN c 3");
  ASSERT_FALSE(f.lg->SetLevel(ERROR));
  // WARN is now below the logger's ERROR level, so the line is dropped, the call returns no error
  // and the count stays at two.
  ASSERT_FALSE(std->Print("dropped"));
  EXPECT_EQ(f.w->writes.size(), 2u);
}

}  // namespace
}  // namespace tarnisol::log
