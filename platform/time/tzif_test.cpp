#include "platform/time/tzif.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/time/time.hpp"

namespace tarnisol::platform::tz {
namespace {

// Offsets and names come from the Go and Python oracles in tests/oracles/time;
// here: hostile bytes, and the rules of the footer text.

std::string Big4(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A version 1 file: counts (utc, std, leap, time, zone, char) and the data.
std::string V1(std::array<uint32_t, 6> n, const std::string& body) {
  std::string s = "TZif";
  s += std::string(16, '\0');
  for (uint32_t c : n) s += Big4(c);
  return s + body;
}

TEST(TZif, MalformedDataIsRefused) {
  // One zone type "ABC" at +3600, no transitions: a good file.
  const std::string zone = Big4(3600) + std::string("\0\0", 2);
  const std::string good = V1({0, 0, 0, 0, 1, 4}, zone + std::string("ABC\0", 4));
  auto ok = ParseTZif(good, 0);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Lookup(0).name, "ABC");
  EXPECT_EQ(ok->Lookup(0).offset, 3600);

  const std::string cases[] = {
      "",
      "TZif",
      "TZjf" + good.substr(4),
      good.substr(0, 30),
      good.substr(0, good.size() - 1),
      // version '4' is not one we know
      "TZif4" + good.substr(5),
      // counts far beyond the bytes that follow: refused before allocating
      V1({0, 0, 0, 0xFFFFFFFF, 1, 4}, zone + std::string("ABC\0", 4)),
      V1({0, 0, 0xFFFFFFFF, 0, 1, 4}, zone),
      V1({0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, ""),
      // no zone types
      V1({0, 0, 0, 0, 0, 0}, ""),
      // an abbreviation index past the abbreviations
      V1({0, 0, 0, 0, 1, 4}, Big4(0) + std::string("\0\x09", 2) + std::string("ABC\0", 4)),
      // a transition to a zone type that does not exist
      V1({0, 0, 0, 1, 1, 4}, Big4(0) + std::string("\x01", 1) + zone + std::string("ABC\0", 4)),
      // a version 2 file cut in its second part
      "TZif2" + good.substr(5) + "TZif2",
      // too large
      good + std::string(kMaxZoneFileSize, '\0'),
  };
  for (const auto& c : cases) {
    auto r = ParseTZif(c, 0);
    ASSERT_FALSE(r.has_value()) << c.size();
    EXPECT_EQ(r.error(), ErrBadData());
    EXPECT_EQ(r.error().Message(), "malformed time zone information");
  }
}

TEST(TZif, FooterRules) {
  struct Case {
    std::string_view text;
    bool ok;
    int stdOffset, dstOffset;
  };
  const Case cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", true, -18000, -14400},
      {"CET-1CEST,M3.5.0,M10.5.0/3", true, 3600, 7200},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", true, 37800, 39600},
      {"IST-5:30", true, 19800, 0},
      {"<-03>3", true, -10800, 0},
      {"EST5EDT", true, -18000, -14400},  // the default rules
      {"AB5", false, 0, 0},
      {"EST", false, 0, 0},
      {"EST5EDT,M13.1.0,M11.1.0", false, 0, 0},
      {"EST5EDT,M3.2.0", false, 0, 0},
      {"EST5EDT,M3.2.0,M11.1.0x", false, 0, 0},
      {"<EST5", false, 0, 0},
      {"EST169", false, 0, 0},
  };
  for (const auto& c : cases) {
    TZString r;
    EXPECT_EQ(ParseTZString(c.text, r), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(r.stdOffset, c.stdOffset) << c.text;
    if (r.hasDST) {
      EXPECT_EQ(r.dstOffset, c.dstOffset) << c.text;
    }
  }
  // New York in 2040, beyond the file's transitions: EDT from the second
  // Sunday of March 02:00 local (07:00 UTC) to the first Sunday of November.
  TZString ny;
  ASSERT_TRUE(ParseTZString("EST5EDT,M3.2.0,M11.1.0", ny));
  ZoneSpan z;
  ASSERT_TRUE(TZStringLookup(ny, 0, 2215062000 - 1, z));  // 2040-03-11 06:59:59 UTC
  EXPECT_EQ(z.name, "EST");
  ASSERT_TRUE(TZStringLookup(ny, 0, 2215062000, z));
  EXPECT_EQ(z.name, "EDT");
  EXPECT_EQ(z.start, 2215062000);
}

TEST(TZif, ZoneFileOfTheDatabase) {
  std::ifstream in(std::string(ZoneDirectory()) + "/Australia/Lord_Howe", std::ios::binary);
  ASSERT_TRUE(in);
  std::stringstream buf;
  buf << in.rdbuf();
  auto z = ParseTZif(buf.str(), 1700000000);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->extend, "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0");
  EXPECT_TRUE(z->haveRule);
  // Before the first transition: local mean time, +10:36:20.
  EXPECT_EQ(z->Lookup(-5000000000).name, "LMT");
  EXPECT_EQ(z->Lookup(-5000000000).offset, 38180);
  // An abbreviation's offset, preferring the zone in effect then.
  int off = 0;
  EXPECT_TRUE(z->LookupName("+11", 1700000000, off));
  EXPECT_EQ(off, 39600);
  EXPECT_FALSE(z->LookupName("EST", 1700000000, off));
}

}  // namespace
}  // namespace tarnisol::platform::tz
