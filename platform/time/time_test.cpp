#include "platform/time/time.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/text/fmt.hpp"

namespace tarnisol::platform {
namespace {

// Texts and calendar arithmetic are compared with Go's time package in
// tests/oracles/text; here: the clock, the build date and our own choices.

TEST(Time, BuildDateReadsAndPrintsBack) {
  auto t = Parse("2006-Jan-02", "2026-Sep-30");
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(t->Year(), 2026);
  EXPECT_EQ(t->Month(), Month::September);
  EXPECT_EQ(t->Day(), 30);
  EXPECT_EQ(t->Hour() + t->Minute() + t->Second() + t->Nanosecond(), 0);
  EXPECT_EQ(t->Location()->String(), "UTC");
  EXPECT_TRUE(t->Equal(Time::Date(2026, Month::September, 30, 0, 0, 0, 0, UTC())));
  EXPECT_EQ(t->Format("2006-Jan-02"), "2026-Sep-30");
  auto bad = Parse("2006-Jan-02", "2026-Sept-30");
  ASSERT_FALSE(bad.has_value());
  const ParseError* pe = As<ParseError>(bad.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Value(), "2026-Sept-30");
}

TEST(Time, MonotonicReadingGivesAges) {
  Time a = Time::Now();
  ASSERT_TRUE(a.HasMonotonic());
  Time b = Time::Now();
  EXPECT_GE(b.Sub(a), Duration());
  EXPECT_GE(Since(a), Duration());
  EXPECT_LE(Until(a), Duration());
  // Adding keeps both readings in step; the monotonic one decides.
  Time c = a.Add(Second);
  EXPECT_EQ(c.Sub(a), Second);
  EXPECT_TRUE(c.After(a));
  // Another zone is the same instant.
  EXPECT_TRUE(a.Equal(a.UTC()));
  EXPECT_TRUE(a.Equal(a.In(FixedZone("X", 3600))));
  Time wall = a.Round0();
  EXPECT_FALSE(wall.HasMonotonic());
  EXPECT_TRUE(wall.Equal(a));
  EXPECT_EQ(a.String().find(" m=+"), a.String().rfind(" m=+"));
  EXPECT_NE(a.String().find(" m=+"), std::string::npos);
  EXPECT_EQ(wall.String().find(" m="), std::string::npos);
}

TEST(Time, SubSaturates) {
  Time zero;
  Time unix0 = Time::Unix(0, 0, UTC());
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(unix0.Sub(zero), MaxDuration);
  EXPECT_EQ(zero.Sub(unix0), MinDuration);
  EXPECT_EQ(unix0.Add(Second).Sub(unix0), Second);
}

TEST(Time, BinaryForm) {
  auto zero = Time().MarshalBinary();
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, std::string("\x01\0\0\0\0\0\0\0\0\0\0\0\0\xff\xff", 15));
  // A negative offset with seconds comes back whole (Go's time decoder
  // reads the seconds byte unsigned and gets another offset).
  Time t = Time::Unix(1234567890, 5, FixedZone("", -3661));
  auto b = t.MarshalBinary();
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->size(), 16u);
  auto back = Time::UnmarshalBinary(*b);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ZoneAt().offset, -3661);
  EXPECT_TRUE(back->Equal(t));
  // An offset of -1 minute cannot be told from UTC in this form.
  auto bad = Time::Unix(0, 0, FixedZone("", -60)).MarshalBinary();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Time.MarshalBinary: unexpected zone offset");
  // Any seconds count decodes; its Unix forms wrap as Go's do (values from
  // Go 1.19's time.Time.UnmarshalBinary, Unix and UnixNano).
  auto far = Time::UnmarshalBinary(std::string("\x01\x80\0\0\0\0\0\0\0\0\0\0\0\xff\xff", 15));
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(far->Unix(), 9223371974719179008);
  EXPECT_EQ(far->UnixNano(), -6795364578871345152);
}

TEST(Time, YearOneAndYear9999) {
  Time first = Time::Date(1, Month::January, 1, 0, 0, 0, 0, UTC());
  EXPECT_TRUE(first.IsZero());
  EXPECT_EQ(first.AbsSeconds(), 0);
  Time last = Time::Date(9999, Month::December, 31, 23, 59, 59, 999999999, UTC());
  EXPECT_EQ(last.Format(RFC3339Nano), "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(last.AbsSeconds(), 315537897599);
  EXPECT_EQ(last.Weekday(), Weekday::Friday);
  EXPECT_EQ(last.YearDay(), 365);
}

TEST(Time, FormatFromManyThreads) {
  // The local zone's per-thread cache: every thread gets the same text.
  Time t = Time::Unix(1700000000, 123456789);
  const std::string want = t.Format("2006-01-02T15:04:05.999999Z07:00 MST");
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 2000; k++) {
        Time now = Time::Now();
        (void)now.Format(RFC3339);
        if (t.Format("2006-01-02T15:04:05.999999Z07:00 MST") != want) bad[i]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int n : bad) EXPECT_EQ(n, 0);
}

// Where our reader departs from Go 1.19's time package on purpose.
TEST(Time, ReadingBeyondThePlatform) {
  struct Case {
    std::string_view layout, value, want;
  };
  const Case cases[] = {
      // "Z" stands for UTC in the ISO forms with seconds too, as it is written.
      {"2006-01-02T15:04:05Z070000", "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2006-01-02T15:04:05Z07:00:00", "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2006-01-02T15:04:05Z07:00:00", "2024-05-01T10:00:00+01:00:30", "2024-05-01T08:59:30Z"},
      // A fraction under ".999" takes any number of digits; nine count.
      {"15:04:05.999", "10:00:00.1234567891234", "0000-01-01T10:00:00.123456789Z"},
      {"15:04:05,999999999", "10:00:00.0000000019", "0000-01-01T10:00:00.000000001Z"},
  };
  for (const auto& c : cases) {
    // By the layout's text, and by the layout cut into its elements.
    for (bool parsed : {false, true}) {
      auto t = parsed ? ParseInLocation(ParsedLayout(c.layout), c.value, UTC())
                      : ParseInLocation(c.layout, c.value, UTC());
      ASSERT_TRUE(t.has_value()) << c.value << ": " << t.error().Message();
      EXPECT_EQ(t->UTC().Format(RFC3339Nano), c.want) << c.value << (parsed ? " (parsed layout)" : "");
    }
  }
}

TEST(Duration, ArithmeticAndChrono) {
  EXPECT_EQ(Duration(std::chrono::milliseconds(1500)).String(), "1.5s");
  EXPECT_EQ((Minute + Second * 30).String(), "1m30s");
  EXPECT_EQ(MinDuration.Abs(), MaxDuration);
  EXPECT_EQ(Duration(-5).Abs(), Duration(5));
  EXPECT_EQ(MaxDuration.Round(Hour), MaxDuration);
  EXPECT_EQ(MinDuration.Round(Hour), MinDuration);
  EXPECT_EQ(Duration(1500).Round(Microsecond), Duration(2000));
  EXPECT_EQ(Duration(-1500).Round(Microsecond), Duration(-2000));
  EXPECT_EQ(Duration(-1999).Truncate(Microsecond), Duration(-1000));
  EXPECT_EQ(Duration(90 * 1000000000LL).Minutes(), 1.5);
  EXPECT_EQ(Sprintf("%v %d %T", Second * 2, Millisecond, Second), "2s 1000000 time.Duration");
  auto d = ParseDuration("1h2m3.5s");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Chrono(), std::chrono::milliseconds(3723500));
}

}  // namespace
}  // namespace tarnisol::platform
