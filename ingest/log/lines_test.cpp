// The text forms of a record, byte for byte, against the forms the line
// rules fix (the worked examples and edge cases of the logger's line forms).
#include "ingest/log/lines.hpp"

#include <gtest/gtest.h>

namespace tarnisol::log {
namespace {

using platform::Time;

// The offset is in seconds, so 3600 appears as +01:00 in the expected lines.
const platform::LocationPtr kPlusOne = platform::FixedZone("CET", 3600);

// The clock reading is fixed and just the fraction and the zone vary, so the UTC case also reads
// 13:05:09, with "Z" behind it.
Time at(int64_t nsec, platform::LocationPtr loc = kPlusOne) {
  return Time::Date(2026, platform::Month::December, 14, 13, 5, 9, nsec, loc);
}

const LineNames kNames{"web1", "ingest"};
// At 21 bytes this is under the 32-byte MSGID limit, so the RFC lines show it whole.
constexpr std::string_view kLoc = "ingest/muxer.src:1539";

TEST(LogLines, WorkedExamples) {
  const std::vector<StructuredParam> pairs{{"indexer", "127.0.0.1"}};
  EXPECT_EQ(genRawOutput(at(0), kLoc, INFO, "connected", pairs),
            "2026-12-14T13:05:09+01:00 ingest/muxer.src:1539 INFO connected indexer=\"127.0.0.1\"");
  EXPECT_EQ(GenRFCMessage(at(123400000), INFO, kNames, kLoc, "connected", pairs),
            "<14>1 2026-12-14T13:05:09.1234+01:00 web1 ingest - ingest/muxer.src:1539 [tn@1 indexer=\"127.0.0.1\"] "
            "connected");
  // Without pairs the structured data is a single "-", and midnight-style zero fractions leave no
  // point after the seconds.
  EXPECT_EQ(GenRFCMessage(at(0), WARN, kNames, kLoc, "cache full", {}),
            "<12>1 2026-12-14T13:05:09+01:00 web1 ingest - ingest/muxer.src:1539 - cache full");
  // Nanoseconds are cut to microseconds, never rounded; UTC is "Z".
  EXPECT_EQ(GenRFCMessage(at(999999999, platform::UTC()), DEBUG, kNames, "", "m", {}),
            "<15>1 2026-12-14T13:05:09.999999Z web1 ingest - - - m");
  // Whole seconds in the raw line.
  EXPECT_EQ(genRawOutput(at(999999999), "", ERROR, "m", {}), "2026-12-14T13:05:09+01:00  ERROR m");
}

// OFF and the out-of-range 7 share the default PRI of 15 but differ in name: OFF is a valid level,
// while 7 fails Valid and reads "UNKNOWN".
TEST(LogLines, PriorityAndLevelNames) {
  const struct {
    Level lvl;
    int pri;
    std::string_view name;
  } cases[] = {{DEBUG, 15, "DEBUG"}, {INFO, 14, "INFO"},         {WARN, 12, "WARN"}, {ERROR, 11, "ERROR"},
               {CRITICAL, 10, "CRITICAL"}, {FATAL, 8, "FATAL"}, {OFF, 15, "OFF"},  {Level{7}, 15, "UNKNOWN"}};
  for (const auto& c : cases) {
    EXPECT_EQ(levelPRI(c.lvl), c.pri) << c.name;
    EXPECT_EQ(c.lvl.String(), c.name);
    EXPECT_EQ(c.lvl.Valid(), c.lvl.v >= 0 && c.lvl.v <= 6);
  }
}

// The failing rows show that the match is exact: "Warning" is not the name WARN, and a blank on
// either side is enough to fail.
TEST(LogLines, LevelFromString) {
  const struct {
    std::string_view text;
    bool ok;
    Level want;
  } cases[] = {
      {"critical", true, CRITICAL}, {"Info", true, INFO},   {"off", true, OFF},     {"fatal", true, FATAL},
      {"\xc4\xb1nfo", true, INFO},  // dotless i upper-cases to I
      {"Warning", false, OFF},      {" INFO", false, OFF},  {"INFO ", false, OFF},  {"", false, OFF},
  };
  for (const auto& c : cases) {
    auto got = LevelFromString(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    // A failed result holds no level, so the OFF in the failing rows is never compared.
    if (got) {
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      EXPECT_TRUE(got.error() == ErrInvalidLevel);
    }
  }
}

// "/x" keeps its slash because no directory precedes it, and an empty file gives an empty text
// even though its line is 1.
TEST(LogLines, CallerLocation) {
  const struct {
    std::string_view file;
    uint32_t line;
    std::string_view want;
  } cases[] = {
      {"a/b/c.x", 12, "b/c.x:12"}, {"b/c.x", 3, "b/c.x:3"}, {"x", 7, "x:7"}, {"/x", 7, "/x:7"},
      {"/usr/src/ingest/muxer.src", 1539, "ingest/muxer.src:1539"}, {"", 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CallLoc(c.file, c.line), c.want) << c.file;

  // Recorded paths are relative to the source root.
  const std::source_location here = std::source_location::current();
  // The line is read from the same object on both sides, so adding code above does not break the
  // check.
  EXPECT_EQ(CallLoc(kCallerDepth, here), "log/lines_test.cpp:" + std::to_string(here.line()));
  EXPECT_EQ(CallLoc(4, here), CallLoc(kCallerDepth, here));
  EXPECT_EQ(CallLoc(2, here), "");
  // This form keeps the whole recorded path, so it passes just when the build records paths
  // relative to the source root. The CallLoc check above needs no more than the last directory.
  EXPECT_EQ(CallLocFromPointer(here), "ingest/log/lines_test.cpp:" + std::to_string(here.line()));
  EXPECT_EQ(CallLocFromPointer(std::source_location{}), "");
}

// The first row has 40 bytes, and the 16 after its slash fit. The third has 47, still 43 after the
// slash, so 11 more go from the front. The fourth has 34 and no slash, so it loses its first two
// digits.
TEST(LogLines, MsgIDCut) {
  const struct {
    std::string_view loc, want;
  } cases[] = {
      {"kafka_consumer_ingester/consumer.src:123", "consumer.src:123"},
      {"ingest/muxer.src:1539", "ingest/muxer.src:1539"},
      {"dir/a_very_long_source_file_name_here.src:12345", "_source_file_name_here.src:12345"},
      {"0123456789012345678901234567890123", "23456789012345678901234567890123"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimPathLength(c.loc), c.want) << c.loc;
}

// Quoting escapes rather than replaces: bad bytes appear as \xff and a line feed in a value as \n,
// while ']' needs no escape here. The message and the names pass through unchanged, including the
// message's own line feed.
TEST(LogLines, RenderedMessage) {
  const struct {
    std::string_view msg;
    std::vector<StructuredParam> pairs;
    std::string_view want;
  } cases[] = {
      {"plain", {}, "plain"},
      {"", {{"a", "1"}, {"b", "x y"}}, "a=\"1\" b=\"x y\""},
      {"m", {{"q", "say \"hi\"\\"}}, "m q=\"say \\\"hi\\\"\\\\\""},
      {"m", {{"s", "a]b"}}, "m s=\"a]b\""},
      {"m", {{"bad", "\xff\xfe"}}, "m bad=\"\\xff\\xfe\""},
      {"m", {{"dest ip", "x"}}, "m dest ip=\"x\""},
      {"m\n", {{"nl", "a\nb\t"}}, "m\n nl=\"a\\nb\\t\""},
  };
  for (const auto& c : cases) EXPECT_EQ(renderMsgRaw(c.msg, c.pairs), c.want) << c.want;
}

// Values and names treat bad bytes differently. In a value the run ff fe becomes one '_' and the
// unfinished e2 82 another, giving "x_y_", while in a name ff and fe become one '_' each. The
// bytes ef bf bd are valid UTF-8 and stay.
TEST(LogLines, StructuredDataAndSanitising) {
  const std::string head = "<14>1 2026-12-14T13:05:09+01:00 web1 ingest - ingest/muxer.src:1539 ";
  const struct {
    std::string_view msg;
    std::vector<StructuredParam> pairs;
    std::string_view tail;
  } cases[] = {
      {"", {}, "-"},
      {"m", {}, "- m"},
      {"", {{"a", "1"}}, "[tn@1 a=\"1\"]"},
      {"m", {{"dest ip", "x"}}, "[tn@1 dest_ip=\"x\"] m"},
      {"m", {{"a=b/c]d\"e", "v"}}, "[tn@1 a_b_c_d_e=\"v\"] m"},
      {"m", {{"q", "a\"b\\c]d"}}, "[tn@1 q=\"a\\\"b\\\\c\\]d\"] m"},
      {"m", {{"bad", "x\xff\xfey\xe2\x82"}}, "[tn@1 bad=\"x_y_\"] m"},
      {"m", {{"ok", "\xc3\xa9t\xc3\xa9 \xef\xbf\xbd"}}, "[tn@1 ok=\"\xc3\xa9t\xc3\xa9 \xef\xbf\xbd\"] m"},
      // Names outside '!'..'~' keep the record: each character becomes '_'.
      {"m", {{"n\xc3\xa9", "v"}}, "[tn@1 n_=\"v\"] m"},
      {"m", {{"n\xff\xfe", "v"}}, "[tn@1 n__=\"v\"] m"},
      {"m", {{"", "v"}}, "[tn@1 _=\"v\"] m"},
      {"m", {{std::string(40, 'k'), "v"}}, "[tn@1 kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk=\"v\"] m"},
      // Only the ends lose line feeds, carriage returns and tabs.
      {"a\nb\r\n\t", {}, "- a\nb"},
      {"\n", {}, "- "},
  };
  for (const auto& c : cases) {
    // Comparing the whole line, not just its tail, also shows that pairs and message leave the
    // header untouched.
    EXPECT_EQ(GenRFCMessage(at(0), INFO, kNames, kLoc, c.msg, c.pairs), head + std::string(c.tail)) << c.tail;
  }
}

TEST(LogLines, HeaderFields) {
  // Each long name is three bytes over its limit, so the expected 255 and 48 bytes pin the exact
  // place of the cut.
  const std::string host255(255, 'h'), hostLong = host255 + "xyz";
  const std::string app48(48, 'a'), appLong = app48 + "xyz";
  const struct {
    LineNames names;
    std::string_view loc;
    std::string want;  // HOSTNAME APP-NAME - MSGID
  } cases[] = {
      {{"", ""}, "", "- - - -"},
      {{hostLong, appLong}, "f.x:1", host255 + " " + app48 + " - f.x:1"},
      {{"web 1", "\xc3\xa9pp"}, "d/f\xff.x:1", "web_1 _pp - d/f_.x:1"},
      {{"w\x7f", "a\tb"}, "sp ace:1", "w_ a_b - sp_ace:1"},
  };
  for (const auto& c : cases) {
    // Empty names and an empty location still give "-" fields, so the number of header fields
    // stays the same. The two-byte character in the third row counts as one and becomes a single
    // '_'.
    EXPECT_EQ(GenRFCMessage(at(0), INFO, c.names, c.loc, "m", {}),
              "<14>1 2026-12-14T13:05:09+01:00 " + c.want + " - m");
  }
  // The raw form keeps the caller's texts.
  EXPECT_EQ(genRawOutput(at(0), "sp ace:1", INFO, "m", {{"n\xc3\xa9", "v"}}),
            "2026-12-14T13:05:09+01:00 sp ace:1 INFO m n\xc3\xa9=\"v\"");
}

}  // namespace
}  // namespace tarnisol::log
