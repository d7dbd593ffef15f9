/*
 * Checks Timestamp at its edges: conversion to and from platform time, comparison, clamped
 * arithmetic, the 12-byte form, and text and JSON in both directions. Most expected values are
 * exact integers or strings, and 62135596800 recurs as the Sec of 1970-01-01. The tests share no
 * state. Where an Error is tested as a boolean, true means failure, so EXPECT_FALSE around an
 * Unmarshal call expects success.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "ingest/entry/entry.hpp"

namespace {

using tarnisol::entry::FromStandard;
using tarnisol::entry::Timestamp;
using tarnisol::entry::UnixTime;
using tarnisol::platform::Duration;
using tarnisol::platform::Time;
namespace entry = tarnisol::entry;

TEST(Timestamp, StandardTimeEdges) {
  Timestamp epoch = UnixTime(0, 0);
  EXPECT_EQ(epoch, (Timestamp{62135596800, 0}));
  EXPECT_EQ(epoch.StandardTime().Unix(), 0);
  EXPECT_EQ(epoch.String(), "1970-01-01T00:00:00Z");

  // The zero value must map to the zero time and back, or IsZero would change its answer after a
  // conversion.
  EXPECT_TRUE(FromStandard(Time()).IsZero());
  Time z = Timestamp{}.StandardTime();
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.Location()->String(), "UTC");
  EXPECT_EQ(Timestamp{}.String(), "0001-01-01T00:00:00Z");

  // Nanoseconds outside a second carry by floor division.
  EXPECT_EQ((Timestamp{62135596800, -1}).String(), "1969-12-31T23:59:59.999999999Z");
  // 2,500,000,000 ns is two whole seconds, carried into Sec, and half a second, printed without
  // trailing zeros.
  EXPECT_EQ((Timestamp{62135596800, 2500000000}).String(), "1970-01-01T00:00:02.5Z");
  EXPECT_EQ((Timestamp{62135596800, 500000000}).String(), "1970-01-01T00:00:00.5Z");

  // A single clock reading feeds both sides, so a tick between calls cannot break the comparison.
  Time now = Time::Now();
  Timestamp n = FromStandard(now);
  EXPECT_EQ(n.Sec - 62135596800, now.Unix());
  EXPECT_EQ(n.Nsec, now.Nanosecond());
}

TEST(Timestamp, NowAndSinceReadTheWallClock) {
  // The reading under test is taken between two others and must lie within them, both ends
  // included. This holds as long as the wall clock is not set back meanwhile.
  const Timestamp before = FromStandard(Time::Now());
  const Timestamp now = entry::Now();
  const Timestamp after = FromStandard(Time::Now());
  EXPECT_FALSE(now.Before(before));
  EXPECT_FALSE(now.After(after));
  // Moving the start back one second gives a firm lower bound without sleeping.
  EXPECT_GE(entry::Since(before.Add(-tarnisol::platform::Second)), tarnisol::platform::Second);
}

TEST(Timestamp, Comparisons) {
  // Both name the same instant, since 1,000,000,000 ns is a full second, yet a sorts before b
  // because its Sec is smaller.
  Timestamp a{1, 1000000000}, b{2, 0};
  EXPECT_FALSE(a.Equal(b));  // members, not instants
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_TRUE((Timestamp{5, 1}).After(Timestamp{5, 0}));
  EXPECT_FALSE((Timestamp{5, 1}).Before(Timestamp{5, 1}));
}

TEST(Timestamp, AddAndSub) {
  // Each row adds d nanoseconds to from. In the first, -1 on {5, 0} borrows a second and gives {4,
  // 999999999}; the second row carries the other way.
  struct Case {
    Timestamp from;
    int64_t d;
    Timestamp want;
  } cases[] = {
      {{5, 0}, -1, {4, 999999999}},
      {{5, 999999999}, 1, {6, 0}},
      {{10, 0}, -2500000000, {7, 500000000}},
      {{10, 0}, 2500000000, {12, 500000000}},
      {{10, 0}, 0, {10, 0}},
      // The seconds stop at the ends of their range.
      {{std::numeric_limits<int64_t>::max(), 999999999}, 1, {std::numeric_limits<int64_t>::max(), 999999999}},
      {{std::numeric_limits<int64_t>::min(), 0}, -1, {std::numeric_limits<int64_t>::min(), 0}},
      {{std::numeric_limits<int64_t>::min(), 0}, std::numeric_limits<int64_t>::min(),
       {std::numeric_limits<int64_t>::min(), 0}},
  };
  for (const auto& c : cases) {
    // Rows have no names, so the message prints the inputs.
    EXPECT_EQ(c.from.Add(Duration(c.d)), c.want) << c.from.Sec << "/" << c.from.Nsec << " + " << c.d;
  }

  // y is one second and one nanosecond after x, and swapping the operands flips only the sign.
  Timestamp x{100, 5}, y{101, 6};
  EXPECT_EQ(y.Sub(x).Nanoseconds(), 1000000001);
  EXPECT_EQ(x.Sub(y).Nanoseconds(), -1000000001);
  // The gap of 2^63 - 1 seconds is far too large for 64-bit nanoseconds, so Sub has to stop at the
  // limit in both directions.
  Timestamp far{std::numeric_limits<int64_t>::max(), 0}, near{0, 0};
  EXPECT_EQ(far.Sub(near), tarnisol::platform::MaxDuration);
  EXPECT_EQ(near.Sub(far), tarnisol::platform::MinDuration);
}

TEST(Timestamp, BinaryForm) {
  std::array<uint8_t, 12> b{};
  Timestamp{1, 2}.Encode(b);
  EXPECT_EQ(b, (std::array<uint8_t, 12>{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}));

  // Nsec is 2^32 + 5, of which 5 remains, while a Sec of -1 fills eight bytes with 0xff.
  Timestamp{-1, (int64_t{1} << 32) + 5}.Encode(b);  // the low 32 bits of Nsec
  EXPECT_EQ(b, (std::array<uint8_t, 12>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 5, 0, 0, 0}));

  std::array<uint8_t, 12> ff{};
  ff.fill(0xff);
  Timestamp t;
  t.Decode(ff);
  EXPECT_EQ(t, (Timestamp{-1, 4294967295}));  // read unsigned

  std::vector<uint8_t> m = Timestamp{7, 8}.MarshalBinary();
  ASSERT_EQ(m.size(), 12u);
  Timestamp u{3, 3};
  // Eleven bytes is one too few; u starts as {3, 3} to show that nothing was written.
  EXPECT_EQ(u.UnmarshalBinary(std::span(m).first(11)), entry::ErrTSDataSizeInvalid);
  EXPECT_EQ(u.UnmarshalBinary(std::span(m).first(11)).Message(), "byte slice size invalid");
  EXPECT_EQ(u, (Timestamp{3, 3}));
  // A thirteenth byte is accepted and ignored.
  m.push_back(0xAA);
  EXPECT_FALSE(u.UnmarshalBinary(m));
  EXPECT_EQ(u, (Timestamp{7, 8}));
}

TEST(Timestamp, TextAndJsonRoundTrips) {
  // All nine fraction digits matter here, so any lost precision would show. The text may carry a
  // local offset, but parsing returns to the same Sec.
  Timestamp t = UnixTime(1600000000, 123456789);
  auto text = t.MarshalText();
  ASSERT_TRUE(text);
  Timestamp back;
  ASSERT_FALSE(back.UnmarshalText(*text));
  EXPECT_EQ(back, t);

  auto js = t.MarshalJSON();
  ASSERT_TRUE(js);
  EXPECT_EQ(*js, "\"" + *text + "\"");
  Timestamp back2;
  ASSERT_FALSE(back2.UnmarshalJSON(*js));
  EXPECT_EQ(back2, t);

  EXPECT_EQ(*Timestamp{}.MarshalJSON(), "\"0001-01-01T00:00:00Z\"");
  // Starts from a nonzero value so that the reset by null is visible.
  Timestamp n = t;
  ASSERT_FALSE(n.UnmarshalJSON("null"));
  EXPECT_TRUE(n.IsZero());
}

TEST(Timestamp, FailuresLeaveTheValue) {
  const Timestamp keep{42, 7};
  // The second string has the quotes that only the JSON reader wants; the others are empty, lack a
  // zone, name month 13 or are no time at all.
  const char* bad_text[] = {"", "\"2020-01-01T00:00:00Z\"", "2020-01-01T00:00:00", "2020-13-01T00:00:00Z", "x"};
  for (const char* s : bad_text) {
    Timestamp t = keep;
    EXPECT_TRUE(t.UnmarshalText(s)) << s;
    EXPECT_EQ(t, keep) << s;
  }
  // Here the unquoted time is the mirror case: valid as text, invalid as JSON.
  const char* bad_json[] = {"", "2020-01-01T00:00:00Z", "\"2020-01-01\"", "5", "\"x\""};
  for (const char* s : bad_json) {
    Timestamp t = keep;
    EXPECT_TRUE(t.UnmarshalJSON(s)) << s;
    EXPECT_EQ(t, keep) << s;
  }
  // Year 10000 cannot be written in RFC 3339.
  Timestamp big = FromStandard(Time::Date(10000, tarnisol::platform::Month::January, 2, 0, 0, 0, 0, nullptr));
  // The date is 2 January, so a local zone twelve hours behind UTC still sees year 10000 and the
  // check fails everywhere.
  auto j = big.MarshalJSON();
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Message(), "Time.MarshalJSON: year outside of range [0,9999]");
  EXPECT_FALSE(big.MarshalText());
  // String has no year limit and still prints all five digits.
  EXPECT_EQ(big.String(), "10000-01-02T00:00:00Z");
}

}  // namespace
