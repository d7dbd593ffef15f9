#include "timegrinder/timegrinder.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "platform/error.hpp"
#include "tests/support/simulated_time.hpp"
#include "timegrinder/search.hpp"

namespace tarnisol::timegrinder {
namespace {

using platform::Hour;
using platform::Minute;
using platform::Month;
using platform::Second;
using platform::UTC;

class Grinder : public ::testing::Test {
 protected:
  // The clock every rule reads, set by each test; its extractors take it
  // through Cfg.
  platform::TimeSource* T() { return clock_.get(); }
  void SetNow(int y, int mo, int d, int h, int mi, int s) {
    clock_->SetWall(Time::Date(y, static_cast<Month>(mo), d, h, mi, s, 0, UTC()));
  }
  Config Cfg(bool seed = false, std::string override = "", TimestampWindow w = {}) {
    return Config{seed, std::move(override), w, clock_};
  }
  std::shared_ptr<tarnisol::testing::SimulatedTime> clock_ =
      std::make_shared<tarnisol::testing::SimulatedTime>(Time::Date(2023, Month::January, 1, 10, 0, 0, 0, UTC()));

  static ProcessorPtr Builtin(std::string_view name) {
    auto [p, ok] = DefaultExtractor().GetProcessor(name);
    EXPECT_TRUE(ok) << name;
    return p;
  }
  static Time UTCDate(int y, int mo, int d, int h, int mi, int s, int ns = 0) {
    return Time::Date(y, static_cast<Month>(mo), d, h, mi, s, ns, UTC());
  }
  static std::string Str(const Time& t) { return t.Format("2006-01-02T15:04:05.999999999Z07:00"); }
};

TEST_F(Grinder, BuiltinTableOrderAndKinds) {
  const std::vector<std::string> want = {
      "AnsiC",       "Unix",          "Ruby",        "RFC822",         "RFC822Z",          "RFC850",
      "RFC1123",     "RFC1123Z",      "RFC3339",     "RFC3339Nano",    "Apache",           "ApacheNoTz",
      "Syslog",      "SyslogFile",    "SyslogFileTZ", "DPKG",          "NGINX",            "UnixMilli",
      "ZonelessRFC3339", "SyslogVariant", "UnpaddedDateTime", "UnpaddedMilliDateTime", "UK", "Tarnisol",
      "Bind",        "LDAP",          "UnixSeconds", "UnixMs",         "UnixNano",         "DirectAdmin",
      "TarnisolTimePicker"};
  auto [g, err] = New(Cfg());
  ASSERT_FALSE(err);
  ASSERT_EQ(g.Count(), want.size());
  for (std::size_t i = 0; i < want.size(); i++) {
    auto [p, ok] = g.GetProcessor(want[i]);
    ASSERT_TRUE(ok) << want[i];
    EXPECT_EQ(p->Name(), want[i]);
  }
  // Numeric kinds describe themselves with fixed texts and no layout.
  EXPECT_EQ(Builtin("UnixMilli")->ExtractionRegex(), "\\s*(\\d{9,10}\\.\\d+)\\s");
  EXPECT_EQ(Builtin("UnixSeconds")->ExtractionRegex(), "\\d{9,10}");
  EXPECT_EQ(Builtin("UnixMs")->ExtractionRegex(), "\\d{12,13}");
  EXPECT_EQ(Builtin("UnixNano")->ExtractionRegex(), "\\d{18,19}");
  EXPECT_EQ(Builtin("LDAP")->ExtractionRegex(), "\\d{18}");
  EXPECT_EQ(Builtin("LDAP")->Format(), "");
  EXPECT_EQ(Builtin("DPKG")->Format(), "2006-01-02 15:04:05");
  auto apache = std::dynamic_pointer_cast<processor>(NewApacheNoTZProcessor());
  ASSERT_NE(apache, nullptr);
  EXPECT_EQ(apache->Regex(), R"(\d{1,2}/[JFMASOND][anebriyunlgpctov]+/\d{4}:\d\d:\d\d:\d\d)");
  EXPECT_EQ(NewZonelessRFC3339()->Name(), "ZonelessRFC3339");
}

// Sample texts for single processors, read in UTC with the
// zero window.
TEST_F(Grinder, ProcessorSamples) {
  struct Case {
    std::string_view proc, data;
    bool ok;
    std::string want;  // RFC 3339 in UTC
    int64_t offset;
  };
  const Case cases[] = {
      {"ApacheNoTz", "10/Oct/2000:13:55:36 -0700", false, "", -1},
      {"ApacheNoTz", "10/Oct/2000:13:55:36 GET", true, "2000-10-10T13:55:36Z", 0},
      {"Apache", "10/Oct/2000:13:55:36 -0700", true, "2000-10-10T20:55:36Z", 0},
      {"ZonelessRFC3339", "2024-05-01T10:00:00.5 next", true, "2024-05-01T10:00:00.5Z", 0},
      {"ZonelessRFC3339", "2024-05-01T10:00:00Z", false, "", -1},
      {"UnixSeconds", "1500000000 rest", true, "2017-07-14T02:40:00Z", 0},
      {"UnixSeconds", "  1500000000 rest", true, "2017-07-14T02:40:00Z", 2},
      {"UnixSeconds", "\t1500000000\xff", true, "2017-07-14T02:40:00Z", 1},
      {"UnixSeconds", "x1500000000", false, "", -1},
      {"UnixSeconds", "15000000000", false, "", -1},
      {"UnixMilli", "1500000000.25 ", true, "2017-07-14T02:40:00.25Z", 0},
      {"UnixMilli", "1500000000", false, "", -1},
      {"UnixMilli", "1500000000.", false, "", -1},
      {"LDAP", "131000000000000000", true, "2016-02-15T08:53:20Z", 0},
      {"UnixNano", "9223372036854775807", true, "2262-04-11T23:47:16.854775807Z", 0},
      {"UnixNano", "9223372036854775808", false, "", -1},
      {"UnixMs", "1500000000123", true, "2017-07-14T02:40:00.123Z", 0},
      // Past the nanosecond range of 64 bits.
      {"UnixMs", "9223372036855", false, "", -1},
      {"UK", "01/02/2020 10:00:00,5", true, "2020-02-01T10:00:00.5Z", 0},
      {"TarnisolTimePicker", "01/02/2020 3:04:05 PM", true, "2020-01-02T15:04:05Z", 0},
      // The pattern decides: RFC3339 stops at the offset's sign and cannot
      // read it; SyslogFile can.
      {"RFC3339", "2024-05-01T10:00:00+02:00", false, "", -1},
      {"RFC3339", "x 2024-05-01T10:00:00Z", true, "2024-05-01T10:00:00Z", 2},
      {"SyslogFile", "2024-05-01T10:00:00.5+02:00", true, "2024-05-01T08:00:00.5Z", 0},
      // A first match the layout cannot read ends the search.
      {"DPKG", "2024-13-01 10:00:00 2024-05-01 10:00:00", false, "", -1},
      // Bind's "Sept" is never read: "Jan" takes three letters.
      {"Bind", "01-Sept-2024 10:00:00", false, "", -1},
      {"Bind", "01-Sep-2024 10:00:00.25", true, "2024-09-01T10:00:00.25Z", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.proc) + " '" + std::string(c.data) + "'");
    ExtractResult r = Builtin(c.proc)->Extract(c.data, UTC(), T());
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.offset, c.offset);
    if (c.ok && r.ok) {
      EXPECT_EQ(Str(r.time.UTC()), c.want);
    }
  }
}

TEST_F(Grinder, ReadInTheGivenLocation) {
  auto ny = platform::LoadLocation("America/New_York");
  ASSERT_TRUE(ny.has_value());
  ExtractResult r = Builtin("ApacheNoTz")->Extract("10/Oct/2000:13:55:36 GET", *ny, T());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.time.Format("2006-01-02 15:04:05 MST"), "2000-10-10 13:55:36 EDT");
  EXPECT_EQ(r.time.Location()->String(), "America/New_York");
  r = Builtin("UnixSeconds")->Extract("1500000000", *ny, T());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.time.Format("15:04 MST"), "22:40 EDT");
}

TEST_F(Grinder, ShortDataRefusedBeforeThePattern) {
  for (const auto& spec : Builtins()) {
    // Text that every pattern would otherwise look at, cut below the minimum.
    std::string data(spec.min - 1, '1');
    ProcessorPtr p = Builtin(spec.name);
    ExtractResult r = p->Extract(data, UTC(), T());
    EXPECT_FALSE(r.ok) << spec.name;
    EXPECT_EQ(r.offset, -1) << spec.name;
    EXPECT_FALSE(p->Match(data).ok) << spec.name;
  }
  // Syslog's minimum is 15 while "Jan 2 15:04:05" has 14 bytes.
  EXPECT_FALSE(Builtin("Syslog")->Extract("Jan 2 15:04:05", UTC(), T()).ok);
  EXPECT_TRUE(Builtin("Syslog")->Extract("Jan  2 15:04:05", UTC(), T()).ok);
}

TEST_F(Grinder, WindowSkipsToALaterMatch) {
  ProcessorPtr p = NewBuiltin(Builtins()[15]);  // DPKG
  p->SetWindow({Hour * 24, Hour});
  const std::string data = "old 2020-01-01 00:00:00 new 2022-12-31 12:00:00";
  ExtractResult r = p->Extract(data, UTC(), T());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.offset, 28);
  EXPECT_EQ(Str(r.time), "2022-12-31T12:00:00Z");
  EXPECT_FALSE(p->Extract("2020-01-01 00:00:00", UTC(), T()).ok);
  // The default extractor's copy is not touched.
  EXPECT_TRUE(Builtin("DPKG")->Extract("2020-01-01 00:00:00", UTC(), T()).ok);
}

TEST_F(Grinder, WindowBoundsAndOverride) {
  const TimestampWindow w{Hour, Minute};
  const Time now = clock_->Now();
  struct Case {
    Time t;
    bool valid;
  };
  const Case cases[] = {
      {now.Add(-Hour), true},  // exactly on the bound
      {now.Add(-Hour - platform::Nanosecond), false},
      {now.Add(Minute), true},
      {now.Add(Minute + platform::Nanosecond), false},
      {now.In(platform::FixedZone("X", 5 * 3600)), true},  // instants compare, not zones
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Str(c.t));
    EXPECT_EQ(w.Valid(c.t, T()), c.valid);
    EXPECT_TRUE(w.Override(c.t, T()).Equal(c.valid ? c.t : now));
  }
  EXPECT_TRUE(w.Enabled());
  const TimestampWindow zero;
  EXPECT_FALSE(zero.Enabled());
  EXPECT_TRUE(zero.Valid(Time(), T()));
  EXPECT_TRUE(zero.Override(Time(), T()).IsZero());
  // One side only.
  EXPECT_TRUE((TimestampWindow{Duration(), Minute}).Valid(Time(), T()));
  EXPECT_FALSE((TimestampWindow{Duration(), Minute}).Valid(now.Add(Hour), T()));
  // The largest bounds do not overflow.
  EXPECT_TRUE((TimestampWindow{platform::MaxDuration, platform::MaxDuration}).Valid(now, T()));
}

TEST_F(Grinder, YearCompletion) {
  // Now: 2023-01-01 10:00 UTC.
  struct Case {
    std::string_view data;
    std::string want;
  };
  const Case cases[] = {
      {"Jan  2 10:00:00", "2023-01-02T10:00:00Z"},  // 24 hours ahead
      {"Jan  2 11:00:00", "2023-01-02T11:00:00Z"},  // exactly 25 hours
      {"Jan  2 11:00:01", "2022-01-02T11:00:01Z"},
      {"Dec 31 23:59:59", "2022-12-31T23:59:59Z"},
      {"Jan  1 09:00:00", "2023-01-01T09:00:00Z"},
      // 29 February moved into 2023 is 1 March, too far ahead: 2022's.
      {"Feb 29 12:00:00", "2022-03-01T12:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.data));
    ExtractResult r = Builtin("Syslog")->Extract(c.data, UTC(), T());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Str(r.time), c.want);
  }
  // In a zone: the candidate keeps its wall clock in that zone.
  auto ny = platform::LoadLocation("America/New_York");
  ASSERT_TRUE(ny.has_value());
  ExtractResult r = Builtin("Syslog")->Extract("Jul  4 12:00:00", *ny, T());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.time.Format("2006-01-02 15:04:05 MST"), "2022-07-04 12:00:00 EDT");
  // The clock stepped back and forth across the local New Year: each line
  // takes the year of the clock at that moment.
  struct Step {
    int y, mo, d, h, mi, s;  // now, in the local zone
    std::string want;
  };
  const Step steps[] = {
      {2023, 12, 31, 23, 59, 59, "2023-01-01 12:00:00"}, {2024, 1, 1, 0, 0, 0, "2024-01-01 12:00:00"},
      {2023, 12, 31, 23, 59, 59, "2023-01-01 12:00:00"}, {2030, 6, 1, 0, 0, 0, "2030-01-01 12:00:00"},
      {2024, 1, 1, 0, 0, 0, "2024-01-01 12:00:00"},     {2023, 12, 31, 23, 59, 59, "2023-01-01 12:00:00"},
  };
  for (const auto& st : steps) {
    clock_->SetWall(Time::Date(st.y, static_cast<Month>(st.mo), st.d, st.h, st.mi, st.s, 0, platform::Local()));
    SCOPED_TRACE(clock_->Now().Format("now 2006-01-02 15:04:05"));
    ExtractResult r = Builtin("Syslog")->Extract("Jan  1 12:00:00", platform::Local(), T());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.time.Format("2006-01-02 15:04:05"), st.want);
  }
  SetNow(2023, 1, 1, 10, 0, 0);
  // Only a time in year 0 on its own zone's calendar is completed.
  const LocationPtr east = platform::FixedZone("E", 3600), west = platform::FixedZone("W", -3600);
  struct Edge {
    Time t;
    bool completed;
  };
  const Edge edges[] = {
      {Time::Date(0, Month::January, 1, 0, 0, 0, 0, UTC()), true},
      {Time::Date(0, Month::December, 31, 23, 59, 59, 999999999, UTC()), true},
      {Time::Date(1, Month::January, 1, 0, 0, 0, 0, UTC()), false},
      {Time::Date(-1, Month::December, 31, 23, 59, 59, 0, UTC()), false},
      {Time::Date(1, Month::January, 1, 0, 30, 0, 0, east), false},    // year 0 in UTC
      {Time::Date(0, Month::December, 31, 23, 30, 0, 0, west), true},  // year 1 in UTC
      {Time::Date(0, Month::January, 1, 0, 30, 0, 0, east), true},     // year -1 in UTC
  };
  for (const auto& e : edges) {
    SCOPED_TRACE(e.t.String());
    EXPECT_EQ(tweakYear(e.t, T()).Equal(e.t), !e.completed);
  }
  // A year-0 time judged by the window through its completed year.
  ProcessorPtr p = NewBuiltin(Builtins()[12]);
  p->SetWindow({Hour * 48, Hour});
  EXPECT_TRUE(p->Extract("Dec 31 12:00:00", UTC(), T()).ok);
  EXPECT_FALSE(p->Extract("Dec 25 12:00:00", UTC(), T()).ok);
}

TEST_F(Grinder, ToStringForms) {
  const Time t = Time::Unix(1500000000, 50000000, UTC());
  EXPECT_EQ(Builtin("UnixMilli")->ToString(t), "1500000000.050000000");
  EXPECT_EQ(Builtin("UnixSeconds")->ToString(t), "1500000000");
  EXPECT_EQ(Builtin("UnixMs")->ToString(t), "1500000000050");
  EXPECT_EQ(Builtin("UnixNano")->ToString(t), "1500000000050000000");
  EXPECT_EQ(Builtin("LDAP")->ToString(t), "131444736000000000");
  EXPECT_EQ(Builtin("UK")->ToString(UTCDate(2020, 2, 1, 10, 0, 0, 5000000)), "01/02/2020 10:00:00,005");
  EXPECT_EQ(Builtin("DPKG")->ToString(t), "2017-07-14 02:40:00");
  // Milliseconds before the epoch are truncated toward zero, not floored.
  EXPECT_EQ(Builtin("UnixMs")->ToString(Time::Unix(0, -1500000, UTC())), "-1");
  // Nanoseconds of instants beyond 64 bits are written whole.
  EXPECT_EQ(Builtin("UnixNano")->ToString(UTCDate(3000, 1, 1, 0, 0, 0)), "32503680000000000000");
}

TEST_F(Grinder, ExtractorStartsWithTheLastSuccess) {
  auto [g, err] = New(Cfg());
  ASSERT_FALSE(err);
  GrindResult r = g.Extract("2006-01-02 15:04:05");
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(Str(r.time), "2006-01-02T15:04:05Z");
  EXPECT_EQ(g.Current(), 15u);  // DPKG
  auto d = g.DebugExtract("at 2006-01-02 15:04:05");
  EXPECT_EQ(d.name, "DPKG");
  EXPECT_EQ(d.offset, 3);
  EXPECT_FALSE(g.Extract("no timestamp here").ok);
  EXPECT_EQ(g.Current(), 0u);
  g.Extract("2006-01-02 15:04:05");
  g.Reset();
  EXPECT_EQ(g.Current(), 0u);
}

// The clock is the extractor's own: two extractors sharing one processor in
// one process each complete years and judge windows on theirs; the default
// is the system's.
TEST_F(Grinder, EachExtractorReadsItsOwnClock) {
  EXPECT_EQ(Config{}.Clock, platform::SystemTime());
  auto later = std::make_shared<tarnisol::testing::SimulatedTime>(UTCDate(2030, 6, 15, 10, 0, 0));
  SetNow(2023, 6, 15, 10, 0, 0);
  Config early = Cfg(), late = Cfg();
  late.Clock = later;
  auto [stamp, serr] = NewCustomProcessor({"stamp", "[A-Z][a-z]{2} +\\d+ [\\d:]+", "Jan _2 15:04:05", ""}, T());
  auto [clock, cerr] = NewCustomProcessor({"clock", "\\d\\d:\\d\\d:\\d\\d", "15:04:05", ""}, T());
  ASSERT_FALSE(serr);
  ASSERT_FALSE(cerr);
  auto [g1, e1] = New(early);
  auto [g2, e2] = New(late);
  for (TimeGrinder* g : {&g1, &g2}) {
    const ProcessorPtr both[] = {clock, stamp};  // stamp asked first
    ASSERT_FALSE(g->AddProcessors(both));
  }
  struct Case {
    std::string_view record;
    std::string in2023, in2030;
  };
  const Case cases[] = {
      {"Jun 16 09:00:00 up", "2023-06-16T09:00:00Z", "2030-06-16T09:00:00Z"},  // year completed
      {"Jun 17 12:00:00", "2022-06-17T12:00:00Z", "2029-06-17T12:00:00Z"},     // more than 25 hours ahead
      {"at 08:15:00", "2023-06-15T08:15:00Z", "2030-06-15T08:15:00Z"},         // date completed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.record));
    const GrindResult r1 = g1.Extract(c.record), r2 = g2.Extract(c.record);
    ASSERT_TRUE(r1.ok && r2.ok);
    EXPECT_EQ(Str(r1.time), c.in2023);
    EXPECT_EQ(Str(r2.time), c.in2030);
    EXPECT_EQ(Str(g2.DebugExtract(c.record).time), c.in2030);
    EXPECT_EQ(Str(g2.DebugMatch(c.record).time), c.in2030);
  }
  // A window around each extractor's now.
  auto [w1, we1] = New(Cfg(false, "", {Hour, Hour}));
  Config wl = Cfg(false, "", {Hour, Hour});
  wl.Clock = later;
  auto [w2, we2] = New(wl);
  EXPECT_TRUE(w1.Extract("2023-06-15 10:30:00").ok);
  EXPECT_FALSE(w2.Extract("2023-06-15 10:30:00").ok);
  EXPECT_TRUE(w2.Extract("2030-06-15 09:30:00").ok);
  // On the system's clock a completed year is this year or the last.
  auto [sys, syserr] = New(Config{});
  const GrindResult r = sys.Extract("Jan  1 00:00:00");
  ASSERT_TRUE(r.ok);
  const int year = Time::Now().Year();
  EXPECT_TRUE(r.time.Year() == year || r.time.Year() == year - 1) << Str(r.time);
}

// A processor that records the order in which it is asked.
class Recorder : public Processor {
 public:
  Recorder(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  ExtractResult Extract(std::string_view data, const LocationPtr&, platform::TimeSource*) const override {
    log_->push_back(name_);
    if (data == name_) return {Time::Unix(1, 0, UTC()), true, 0};
    return {};
  }
  std::string_view ExtractionRegex() const override { return ""; }
  std::string_view Format() const override { return ""; }
  MatchResult Match(std::string_view data) const override {
    log_->push_back(name_);
    return {0, 1, data == name_};
  }
  std::string_view Name() const override { return name_; }
  void SetWindow(TimestampWindow w) override { window = w; }
  std::string ToString(const Time&) const override { return ""; }
  TimestampWindow window;

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

TEST_F(Grinder, RotationWrapsAndAddingPutsFirst) {
  std::vector<std::string> log;
  auto [g, err] = New(Cfg(false, "", {Hour, Minute}));
  ASSERT_FALSE(err);
  auto a = std::make_shared<Recorder>("A", &log), b = std::make_shared<Recorder>("B", &log),
       c = std::make_shared<Recorder>("C", &log);
  for (const auto& p : {c, b, a}) {
    auto [idx, aerr] = g.AddProcessor(p);
    EXPECT_EQ(idx, 0);
    EXPECT_FALSE(aerr);
  }
  EXPECT_EQ(a->window.MaxPastDelta, Hour);
  EXPECT_EQ(g.Count(), 34u);
  ASSERT_TRUE(g.Extract("B").ok);
  EXPECT_EQ(g.Current(), 1u);
  log.clear();
  EXPECT_FALSE(g.Extract("none").ok);
  EXPECT_EQ(log, (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(g.Current(), 0u);
  // Adding does not move the current index.
  ASSERT_TRUE(g.Extract("C").ok);
  EXPECT_EQ(g.Current(), 2u);
  g.AddProcessor(std::make_shared<Recorder>("D", &log));
  EXPECT_EQ(g.Current(), 2u);
  // A name already present.
  auto [idx, cerr] = g.AddProcessor(std::make_shared<Recorder>("UK", &log));
  EXPECT_EQ(idx, 0);
  EXPECT_EQ(cerr.Message(), "Name collision, processor name UK already present");
  EXPECT_EQ(g.Count(), 35u);
  // Match follows the same rotation; index 2 now names B.
  log.clear();
  MatchResult m = g.Match("A");
  EXPECT_TRUE(m.ok);
  EXPECT_EQ(log, (std::vector<std::string>{"B", "C", "D", "A"}));
}

// Adding several at once is adding each in turn: the last ends up first,
// and at the first name already present the ones before it stay.
TEST_F(Grinder, AddingSeveralAtOnce) {
  struct Case {
    std::vector<std::string> names;
    std::string err;                    // "" when all are added
    std::vector<std::string> order;     // the recorders, first to last
  };
  const Case cases[] = {
      {{}, "", {}},
      {{"A", "B", "C"}, "", {"C", "B", "A"}},
      {{"A", "UK", "B"}, "Name collision, processor name UK already present", {"A"}},
      {{"A", "B", "A"}, "Name collision, processor name A already present", {"B", "A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.size() > 1 ? c.names[1] : "none");
    std::vector<std::string> log;
    auto [g, err] = New(Cfg(false, "", {Hour, Minute}));
    ASSERT_FALSE(err);
    std::vector<ProcessorPtr> ps;
    std::vector<std::shared_ptr<Recorder>> recs;
    for (const auto& n : c.names) {
      recs.push_back(std::make_shared<Recorder>(n, &log));
      ps.push_back(recs.back());
    }
    Error aerr = g.AddProcessors(ps);
    EXPECT_EQ(aerr ? aerr.Message() : "", c.err);
    EXPECT_EQ(g.Count(), 31 + c.order.size());
    EXPECT_FALSE(g.Extract("none").ok);
    EXPECT_EQ(log, c.order);
    // Only the ones added get the extractor's window.
    for (std::size_t i = 0; i < recs.size(); i++) {
      EXPECT_EQ(recs[i]->window.MaxPastDelta, i < c.order.size() ? Hour : Duration{0}) << i;
    }
  }
}

TEST_F(Grinder, LeftmostSeeding) {
  const std::string two = "1500000000 Jan 02 2006 15:04:05";
  {
    auto [g, err] = New(Cfg());
    ASSERT_TRUE(g.Extract(two).ok);
    EXPECT_EQ(g.DebugExtract(two).name, "SyslogVariant");
  }
  {
    auto [g, err] = New(Cfg(true, "", {}));
    // Without a timestamp seeding stays on for the next call.
    EXPECT_FALSE(g.Extract("nothing").ok);
    GrindResult r = g.Extract(two);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Str(r.time), "2017-07-14T02:40:00Z");
    EXPECT_EQ(g.Current(), 26u);  // UnixSeconds
    // Seeding is done: the sticky processor answers from now on.
    EXPECT_EQ(g.DebugExtract("Jan 02 2006 15:04:05 1500000000").name, "SyslogVariant");
  }
  {
    // Equal offsets keep the earlier processor.
    auto [g, err] = New(Cfg(true, "", {}));
    EXPECT_EQ(g.DebugExtract("2006-01-02 15:04:05").name, "DPKG");
  }
}

TEST_F(Grinder, OverrideAndItsErrors) {
  auto [g, err] = New(Cfg(false, "NoSuch", {}));
  EXPECT_EQ(err.Message(), "override \"NoSuch\" not found");
  EXPECT_EQ(g.FormatOverride, "NoSuch");
  auto [none, oerr] = g.OverrideProcessor();
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(oerr.Message(), "No override processor set");

  ASSERT_FALSE(g.SetFormatOverride("UnixSeconds"));
  EXPECT_FALSE(g.SetFormatOverride(""));  // keeps the override
  EXPECT_EQ(g.SetFormatOverride("Nope\n").Message(), "override \"Nope\\n\" not found");
  auto [ov, ok] = g.OverrideProcessor();
  ASSERT_FALSE(ok);
  EXPECT_EQ(ov->Name(), "UnixSeconds");

  // Answers from the override leave the current index alone.
  ASSERT_TRUE(g.Extract("2006-01-02 15:04:05").ok);
  EXPECT_EQ(g.Current(), 15u);
  ASSERT_TRUE(g.Extract("1500000000").ok);
  EXPECT_EQ(g.Current(), 15u);
  // A refusal by the override: Extract and Match go on with the list, the
  // debug calls do not.
  EXPECT_TRUE(g.Extract("x 2006-01-02 15:04:05").ok);
  EXPECT_TRUE(g.Match("x 2006-01-02 15:04:05").ok);
  auto d = g.DebugExtract("x 2006-01-02 15:04:05");
  EXPECT_EQ(d.offset, -1);
  EXPECT_EQ(d.name, "");
  auto dm = g.DebugMatch("x 2006-01-02 15:04:05");
  EXPECT_FALSE(dm.ok);
  EXPECT_EQ(dm.name, "");
  auto dm2 = g.DebugMatch(" 1500000000 x");
  ASSERT_TRUE(dm2.ok);
  EXPECT_EQ(dm2.name, "UnixSeconds");
  EXPECT_EQ(dm2.start, 1);
  EXPECT_EQ(dm2.end, 11);
}

TEST_F(Grinder, DebugMatchReadsOnlyTheMatchedBytes) {
  auto [g, err] = New(Cfg());
  // "Jan 2 15:04:05" matches Syslog's pattern but is shorter than its
  // minimum, so the extraction of the matched bytes alone refuses it.
  auto dm = g.DebugMatch("<13> Jan 2 15:04:05 host");
  EXPECT_FALSE(dm.ok);
  EXPECT_EQ(g.Current(), 0u);
  dm = g.DebugMatch("<13> 2024-05-01 10:00:00 host");
  ASSERT_TRUE(dm.ok);
  EXPECT_EQ(dm.name, "DPKG");
  EXPECT_EQ(dm.start, 5);
  EXPECT_EQ(dm.end, 24);
  EXPECT_EQ(Str(dm.time), "2024-05-01T10:00:00Z");
}

TEST_F(Grinder, Zones) {
  auto [g, err] = New(Cfg());
  EXPECT_EQ(g.Location()->String(), "UTC");
  ASSERT_FALSE(g.SetTimezone("Asia/Kolkata"));
  GrindResult r = g.Extract("2024-05-01 10:00:00");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Str(r.time.UTC()), "2024-05-01T04:30:00Z");
  struct Case {
    std::string_view name, err;
  };
  const Case bad[] = {
      {"../../etc/passwd", "time: invalid location name"},
      {"/etc/passwd", "time: invalid location name"},
      {"\\x", "time: invalid location name"},
      {"Nowhere/City", "unknown time zone Nowhere/City"},
      {"utc", "unknown time zone utc"},
      {"zone.tab", "malformed time zone information"},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(g.SetTimezone(c.name).Message(), c.err) << c.name;
    EXPECT_EQ(g.Location()->String(), "Asia/Kolkata");
  }
  g.SetUTC();
  EXPECT_EQ(g.Location()->String(), "UTC");
  g.SetLocalTime();
  EXPECT_EQ(g.Location(), platform::Local());
  ASSERT_FALSE(g.SetTimezone(""));
  EXPECT_EQ(g.Location()->String(), "UTC");
}

// ---- custom formats ----

TEST_F(Grinder, CustomFormatErrors) {
  struct Case {
    CustomFormat f;
    std::string err;
  };
  const std::string hour12 = "Invalid time format: parsing time \"15\": hour out of range";
  std::vector<Case> cases = {
      {{"", "x", "15:04", ""}, "Missing time extraction name"},
      {{"n", "x", "", ""}, "Missing extraction time format"},
      {{"n", "\\d", "RFC3339", ""}, "Cannot specify a format name (RFC3339) and a regex"},
      {{"n", "abc", "abc", ""}, "Invalid time format, could not format and extract current time"},
      {{"n", "Mon", "Mon", ""}, "Invalid time format, could not format and extract current time"},
      {{"n", "x", "15:04:05", ""}, "Could not match regex against provided format"},
      {{"n", "", "RFC3339", ""}, "Extraction-Regex is required when using a named format"},
      {{"n", "", "NoSuch", "(?P<t>.*)"}, "Timegrinder format \"NoSuch\" does not exist"},
      {{"n", "", "RFC3339", "(?P<a>x)(?P<b>y)"}, "Extraction-Regex is invalid Multiple named capture groups defined"},
      {{"n", "", "RFC3339", "(?P<a>x)(?P<a>y)"}, "Extraction-Regex is invalid Multiple named capture groups defined"},
      {{"n", "", "RFC3339", "(x)"}, "Extraction-Regex is invalid missing named capture group for pre-extractor"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.f.Format + " / " + c.f.Regex + " / " + c.f.Extraction_Regex);
    EXPECT_EQ(c.f.Validate(T()).Message(), c.err);
    auto [p, err] = NewCustomProcessor(c.f, T());
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(err.Message(), c.err);
  }
  // The pattern may match the written time ("2023-01-01 10:00") anywhere.
  const std::pair<std::string, std::string> placed[] = {
      {"\\d\\d:\\d\\d", ""},
      {"01 10", ""},
      {"0+$", ""},
      {"^\\d\\d:\\d\\d", "Could not match regex against provided format"},
      {"10:00:", "Could not match regex against provided format"},
  };
  for (const auto& [rx, want] : placed) {
    SCOPED_TRACE(rx);
    const Error e = CustomFormat{"n", rx, "2006-01-02 15:04", ""}.Validate(T());
    EXPECT_EQ(e ? e.Message() : "", want);
  }
  // Compile errors come back as the compiler gives them.
  CustomFormat badRx{"n", "(", "15:04", ""};
  EXPECT_TRUE(badRx.Validate(T()));
  CustomFormat badEx{"n", "", "RFC3339", "("};
  Error e = badEx.Validate(T());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("Extraction-Regex is invalid ", 0), 0u);
  EXPECT_TRUE(platform::Unwrap(e));
  // Failures of the pattern are the engine's own texts, for patterns only
  // parsed at validation (plain and small) and for those compiled at once,
  // among them a plain one too large to compile.
  std::string huge;
  for (int i = 0; i < 500; i++) huge += "b{1000}c{1000}";
  re2::RE2::Options opt;
  opt.set_log_errors(false);
  opt.set_max_mem(detail::kMaxRegexMemory);
  for (const std::string& rx : {std::string("("), std::string("\\d{1001}"), std::string("[z-a]"), std::string("x**"),
                                std::string("\\8"), std::string("(?P<n>a"), std::string("a\xff"), huge}) {
    SCOPED_TRACE(rx.substr(0, 20));
    const re2::RE2 engine(rx, opt);
    ASSERT_FALSE(engine.ok());
    EXPECT_EQ((CustomFormat{"n", rx, "15:04", ""}).Validate(T()).Message(), engine.error());
    EXPECT_EQ(detail::CheckSyntax(rx) ? detail::CheckSyntax(rx).Message() : "", rx == huge ? "" : engine.error());
  }
  EXPECT_FALSE(detail::CheckSyntax("\\d{2}:\\d{2}"));
  // A pattern only parsed at validation is compiled when its processor is
  // made, once for every extractor that shares it.
  auto [lazy, lerr] = NewCustomProcessor({"lazy", "\\d{2}h\\d{2}", "15h04", ""}, T());
  ASSERT_FALSE(lerr);
  auto [g1, e1] = New(Cfg());
  auto [g2, e2] = New(Cfg());
  ASSERT_FALSE(g1.AddProcessor(lazy).second);
  ASSERT_FALSE(g2.AddProcessor(lazy).second);
  EXPECT_TRUE(g1.Match("at 10h30").ok);
  const GrindResult got = g2.Extract("at 10h30");
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.time.Hour(), 10);
  EXPECT_EQ(got.time.Minute(), 30);
  // (?<name>...) is no group syntax here.
  EXPECT_TRUE((CustomFormat{"n", "", "RFC3339", "(?<t>x)"}).Validate(T()));
  // A huge pattern fails to compile instead of taking memory.
  EXPECT_TRUE((CustomFormat{"n", "((((a{100}){100}){100}){100})", "15:04", ""}).Validate(T()));
  // A layout whose current time does not read back: at 01:05 "34" writes
  // "15", which a 12-hour clock refuses.
  SetNow(2023, 5, 1, 1, 5, 0);
  EXPECT_EQ((CustomFormat{"n", "\\d+", "34", ""}).Validate(T()).Message(), hour12);
}

TEST_F(Grinder, CustomFormatFlagsDoNotDependOnTheDay) {
  struct Case {
    std::string layout, regex;
    bool dateMissing, yearMissing;
  };
  const Case cases[] = {
      {"15:04:05", "\\d\\d:\\d\\d:\\d\\d", true, true},
      {"Jan _2 15:04:05", "\\w+ +\\d+ [\\d:]+", false, true},
      {"2006-01-02 15:04", "[\\d-]+ [\\d:]+", false, false},
      {"_2 15:04", "\\d+ [\\d:]+", false, true},
      {"15:04 .000", "[\\d:]+ \\.\\d+", true, true},
      {"Mon 15:04 MST", "\\w+ [\\d:]+ \\w+", true, true},
      // A zone element is one of its fixed forms; a digit element may follow.
      {"15:04 Z07:2006", "[\\d:]+ \\S+", false, false},
      {"15:04 -07:002", "[\\d:]+ \\S+", false, true},
      {"15:04 -0700:06", "[\\d:]+ \\S+", false, false},
      {"15:04 Z07:00:00", "[\\d:]+ \\S+", true, true},
  };
  // On 1 January at midnight the current time reads back as the zero
  // reference or as 1 January of year 0 for several of these layouts.
  for (int day : {1, 15}) {
    SetNow(2023, 1, day, 0, 0, 0);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.layout + " on day " + std::to_string(day));
      CustomFormat f{"n", c.regex, c.layout, ""};
      ASSERT_FALSE(f.Validate(T()));
      EXPECT_EQ(f.dateMissing, c.dateMissing);
      EXPECT_EQ(f.yearMissing, c.yearMissing);
    }
  }
  // Flags derived before a failing check stay set.
  CustomFormat f{"n", "nomatch", "15:04:05", ""};
  EXPECT_TRUE(f.Validate(T()));
  EXPECT_TRUE(f.dateMissing);
  EXPECT_TRUE(f.yearMissing);
}

TEST_F(Grinder, CustomProcessorCompletesDateAndYear) {
  SetNow(2023, 6, 15, 10, 0, 0);
  auto [p, err] = NewCustomProcessor({"clock", "\\d\\d:\\d\\d:\\d\\d", "15:04:05", ""}, T());
  ASSERT_FALSE(err);
  EXPECT_EQ(p->Name(), "clock");
  EXPECT_EQ(p->Format(), "15:04:05");
  EXPECT_EQ(p->ExtractionRegex(), "\\d\\d:\\d\\d:\\d\\d");
  ExtractResult r = p->Extract("at 12:30:00 done", UTC(), T());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.offset, 3);
  EXPECT_EQ(Str(r.time), "2023-06-15T12:30:00Z");
  EXPECT_EQ(p->ToString(r.time), "12:30:00");
  MatchResult m = p->Match("at 12:30:00 done");
  EXPECT_TRUE(m.ok);
  EXPECT_EQ(m.start, 3);
  EXPECT_EQ(m.end, 11);
  // In a zone: today's date there with the clock read.
  auto kolkata = platform::LoadLocation("Asia/Kolkata");
  ASSERT_TRUE(kolkata.has_value());
  SetNow(2023, 6, 15, 20, 0, 0);  // 16 June 01:30 in Kolkata
  r = p->Extract("12:30:00", *kolkata, T());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.time.Format("2006-01-02 15:04:05 -0700"), "2023-06-16 12:30:00 +0530");
  // Date-less times are judged on today's date: within the hour past.
  SetNow(2023, 6, 15, 10, 0, 0);
  p->SetWindow({Hour, Minute});
  EXPECT_TRUE(p->Extract("09:30:00", UTC(), T()).ok);
  r = p->Extract("08:00:00 then 09:59:00", UTC(), T());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.offset, 14);
  EXPECT_FALSE(p->Extract("11:00:00", UTC(), T()).ok);

  // Year only missing: the year rule of the processors.
  auto [s, serr] = NewCustomProcessor({"stamp", "[A-Z][a-z]{2} +\\d+ [\\d:]+", "Jan _2 15:04:05", ""}, T());
  ASSERT_FALSE(serr);
  r = s->Extract("<1> Dec 31 23:00:00 x", UTC(), T());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Str(r.time), "2022-12-31T23:00:00Z");
  r = s->Extract("Jun 15 12:00:00", UTC(), T());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Str(r.time), "2023-06-15T12:00:00Z");
}

// Patterns are compiled when a format is loaded into an extractor, never
// while extracting: the first Extract compiles nothing.
TEST_F(Grinder, LoadedCustomFormatsExtractWithoutCompiling) {
  struct Case {
    CustomFormat f;
    std::string record;
  };
  const Case cases[] = {
      {{"plain", "\\d{2}h\\d{2}", "15h04", ""}, "at t=10h30"},
      {{"engine", "(?i)\\d{2}H\\d{2}", "15h04", ""}, "at t=10h30"},
      {{"cut", "\\d{2}h\\d{2}", "15h04", "t=(?P<t>\\S+)"}, "at t=10h30"},
      {{"named", "", "DPKG", "t=(?P<t>.+)"}, "at t=2024-05-01 10:30:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.f.Name);
    auto [p, err] = NewCustomProcessor(c.f, T());
    ASSERT_FALSE(err);
    auto [g, gerr] = New(Cfg());
    ASSERT_FALSE(g.AddProcessor(p).second);
    const uint64_t before = detail::CompiledPatterns();
    const GrindResult got = g.Extract(c.record);
    EXPECT_EQ(detail::CompiledPatterns(), before);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.time.Minute(), 30);
  }
}

TEST_F(Grinder, EmptyMatchesDoNotHoldTheSearch) {
  // The pattern matches the empty text everywhere and the layout reads it;
  // the window refuses every result.
  auto [p, err] = NewCustomProcessor({"frac", "x*", " .999", ""}, T());
  ASSERT_FALSE(err);
  p->SetWindow({Minute, Minute});
  ExtractResult r = p->Extract(std::string(1000, 'a'), UTC(), T());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.offset, -1);
}

TEST_F(Grinder, NamedFormatsCutTheRecord) {
  CustomFormat f{"ts", "", "RFC3339", "ts=(?P<ts>\\S+)"};
  auto [p, err] = NewCustomProcessor(f, T());
  ASSERT_FALSE(err);
  EXPECT_EQ(p->Name(), "ts");
  EXPECT_EQ(p->Format(), "2006-01-02T15:04:05Z07:00");
  ExtractResult r = p->Extract("a ts=2024-05-01T10:00:00Z b", UTC(), T());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.offset, 5);
  EXPECT_EQ(Str(r.time), "2024-05-01T10:00:00Z");
  // The caller's record is left as it was.
  EXPECT_EQ(f.pre.rx, nullptr);
  // No cut: the group is missing or empty.
  EXPECT_FALSE(p->Extract("a 2024-05-01T10:00:00Z b", UTC(), T()).ok);
  auto [q, qerr] = NewCustomProcessor({"q", "", "RFC3339", "a|(?P<ts>b)"}, T());
  ASSERT_FALSE(qerr);
  r = q->Extract("a 2024-05-01T10:00:00Z", UTC(), T());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.offset, -1);
  auto [e, eerr] = NewCustomProcessor({"e", "", "RFC3339", "ts=(?P<ts>\\S*)"}, T());
  ASSERT_FALSE(eerr);
  EXPECT_FALSE(e->Extract("ts= 2024-05-01T10:00:00Z", UTC(), T()).ok);
  // Match searches the whole record.
  MatchResult m = p->Match("2024-05-01T10:00:00Z without ts");
  EXPECT_TRUE(m.ok);
  EXPECT_EQ(m.start, 0);
  // A group of a high number.
  auto [h, herr] = NewCustomProcessor(
      {"h", "", "UnixSeconds", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)(m)(n)(o)(p)(q)(r) (?P<n>\\d+)"}, T());
  ASSERT_FALSE(herr);
  r = h->Extract("xx abcdefghijklmnopqr 1500000000", UTC(), T());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.offset, 22);
}

TEST_F(Grinder, NamedFormatsKeepTheirOwnWindows) {
  auto [p1, e1] = NewCustomProcessor({"one", "", "DPKG", "a=(?P<t>.+)"}, T());
  auto [p2, e2] = NewCustomProcessor({"two", "", "DPKG", "a=(?P<t>.+)"}, T());
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  auto [g1, ge1] = New(Cfg(false, "", {Hour, Hour}));
  auto [g2, ge2] = New(Cfg(false, "", {Hour * 24 * 365 * 10, Hour}));
  ASSERT_FALSE(g1.AddProcessor(p1).second);
  ASSERT_FALSE(g2.AddProcessor(p2).second);
  const std::string old = "a=2020-01-01 00:00:00";
  EXPECT_FALSE(p1->Extract(old, UTC(), T()).ok);
  EXPECT_TRUE(p2->Extract(old, UTC(), T()).ok);
  // The default extractor's processor keeps the zero window.
  EXPECT_TRUE(Builtin("DPKG")->Extract("2000-01-01 00:00:00", UTC(), T()).ok);
  // A format named like a built-in collides in an extractor that has it.
  auto [uk, ukerr] = NewCustomProcessor({"UK", "", "DPKG", "(?P<t>.+)"}, T());
  ASSERT_FALSE(ukerr);
  EXPECT_EQ(g1.AddProcessor(uk).second.Message(), "Name collision, processor name UK already present");
}

}  // namespace
}  // namespace tarnisol::timegrinder
