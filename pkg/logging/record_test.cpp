/*
 * Pins down the exact text of a log line and of the smaller steps that feed it. For whole lines, a
 * stamp goes into a logEntry, which encodeLine renders through a StampFormatter, and the result is
 * compared byte for byte with a literal. The later tests call the pieces on their own: time forms,
 * caller locations, splitting of logging arguments, key-value conversion, level lookup and name
 * checking. A StampFormatter keeps a cached second between calls, so the table tests make a new
 * one per case and one test reuses a formatter on purpose.
 */
#include "pkg/logging/record.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tarnisol::logging {
namespace {

using platform::FixedZone;
using platform::Month;
using platform::Time;

// The offset is in seconds east of UTC, so 3600 prints as "+01:00".
const auto kPlusOne = FixedZone("", 3600);

// The fields are wall-clock time in `loc`. A test that formats the stamp must give the formatter
// the same zone to read the same digits back.
Stamp at(int y, int mo, int d, int h, int mi, int s, int ns, const platform::LocationPtr& loc = kPlusOne) {
  return Stamp::From(Time::Date(y, static_cast<Month>(mo), d, h, mi, s, ns, loc));
}

// The formatter lives for one call, so no cached second can leak from one expectation into the
// next.
std::string encode(const logEntry& e, std::string_view host = "web1", std::string_view app = "loadbalancer",
                   const platform::LocationPtr& loc = kPlusOne) {
  StampFormatter f(loc);
  std::string out;
  encodeLine(out, e, LineNames{host, app}, f);
  return out;
}

// Empty `params` leave Structured unset, which prints as "-"; an element without pairs, printed as
// "[tn@1]", has to be set by hand. A null `file` leaves hasCaller unset, and the location then
// prints as "-" unless Loc is filled in.
logEntry entry(int cls, uint32_t id, std::string msg, std::vector<KV> params, const char* file, uint32_t line,
               Stamp ts) {
  logEntry e;
  e.Class = cls;
  e.ID = id;
  e.Entry = std::move(msg);
  if (!params.empty()) e.Structured = SDElement{"tn@1", std::move(params)};
  if (file != nullptr) {
    e.hasCaller = true;
    e.callerFile = file;
    e.callerLine = line;
  }
  e.TS = ts;
  return e;
}

TEST(EncodeLine, DocumentedExamples) {
  // Info with one pair, called from datastore/client.src:120.
  EXPECT_EQ(encode(entry(kClassInfo, 0x20000072, "Datastore connectionManager redialing",
                         {{"address", "10.0.0.5:9405"}}, "/src/pkg/datastore/client.src", 120,
                         at(2026, 12, 14, 13, 5, 9, 123400000))),
            "<14>1 2026-12-14T13:05:09.1234+01:00 web1 loadbalancer 20000072 datastore/client.src:120 "
            "[tn@1 address=\"10.0.0.5:9405\"] Datastore connectionManager redialing");

  // Access with five pairs at a whole second.
  logEntry acc;
  // ID, caller and message keep their defaults: the line shows "0" and "-" for the first two and
  // ends right after the closing bracket, with no trailing blank.
  acc.Class = kClassAccess;
  acc.TS = at(2026, 12, 14, 13, 5, 9, 0);
  acc.Structured = SDElement{"tn@1",
                                     {{"host", "10.1.2.3"},
                                      {"method", "GET"},
                                      {"url", "/api/test"},
                                      {"status", "200"},
                                      {"useragent", "curl/8"}}};
  // The number in angle brackets is the syslog priority, 8 plus the severity: 3 gives 11 for
  // errors, 4 gives 12 for warnings, 6 gives 14 for info and 7 gives 15 for access.
  EXPECT_EQ(encode(acc), "<15>1 2026-12-14T13:05:09+01:00 web1 loadbalancer 0 - [tn@1 host=\"10.1.2.3\" "
                         "method=\"GET\" url=\"/api/test\" status=\"200\" useragent=\"curl/8\"]");

  // WarnF without pairs.
  EXPECT_EQ(encode(entry(kClassWarn, 0, "cache full", {}, "main/start.src", 88, at(2026, 12, 14, 13, 5, 9, 0))),
            "<12>1 2026-12-14T13:05:09+01:00 web1 loadbalancer 0 main/start.src:88 - cache full");
}

TEST(EncodeLine, Fields) {
  const Stamp ts = at(2026, 1, 2, 3, 4, 5, 0);
  // An element that is present but holds no pairs must stay distinct from an absent one: "[tn@1]"
  // here, "-" for the raw entry below.
  logEntry emptyAccess;
  emptyAccess.Class = kClassAccess;
  emptyAccess.TS = ts;
  emptyAccess.Structured = SDElement{"tn@1", {}};

  // Neither location nor element is set, so two dashes stand before the message.
  logEntry raw;
  raw.Class = kClassAccess;
  raw.TS = ts;
  raw.Entry = "GET / HTTP/1.1";

  // TS stays unset on purpose. The line then carries "0001-01-01T00:00:00Z", in UTC even though
  // the formatter was given a +01:00 zone.
  logEntry rotateErr;
  rotateErr.Class = kClassError;
  rotateErr.ID = kRotateErrorID;
  rotateErr.Entry = "failed to rotate info file: boom";

  // An explicit Loc is cut from the end, keeping its first 32 bytes, whereas findLocation shortens
  // a long file:line from the front.
  logEntry explicitLoc = entry(kClassInfo, 1, "m", {}, nullptr, 0, ts);
  explicitLoc.Loc = "this/explicit/location/is/longer/than/32";

  // In values only the quote, the backslash and "]" are escaped; "[" and "=" pass through.
  // Replacement in parameter names goes byte by byte, so the two bytes of "\xC3\xA9" become "__".
  // In values an invalid byte becomes U+FFFD: "\xFF\xC3(" gives two of them and keeps the "(". The
  // host is cut to 255 bytes: 8 for "my_host_" plus 247 of the 300 letters.
  struct Case {
    const char* name;
    logEntry e;
    std::string host, app;
    std::string want;
  } cases[] = {
      {"error pri and hex id", entry(kClassError, 0xF0000124, "boom", {}, "a/b.cpp", 7, ts), "h", "a",
       "<11>1 2026-01-02T03:04:05+01:00 h a f0000124 a/b.cpp:7 - boom"},
      {"empty names and no message", entry(kClassInfo, 0, "", {}, nullptr, 0, ts), "", "",
       "<14>1 2026-01-02T03:04:05+01:00 - - 0 - -"},
      {"access without pairs", emptyAccess, "h", "a", "<15>1 2026-01-02T03:04:05+01:00 h a 0 - [tn@1]"},
      {"access raw", raw, "h", "a", "<15>1 2026-01-02T03:04:05+01:00 h a 0 - - GET / HTTP/1.1"},
      {"rotation error", rotateErr, "h", "a", "<11>1 0001-01-01T00:00:00Z h a ffffffff - - failed to rotate info file: boom"},
      {"escaped values",
       entry(kClassInfo, 2, "m", {{"q", "a\"b\\c]d"}, {"plain", "[x=y]"}}, "d/f.cpp", 1, ts), "h", "a",
       "<14>1 2026-01-02T03:04:05+01:00 h a 2 d/f.cpp:1 [tn@1 q=\"a\\\"b\\\\c\\]d\" plain=\"[x=y\\]\"] m"},
      {"message kept raw", entry(kClassInfo, 3, "two\nlines \"q\" ]", {}, "d/f.cpp", 1, ts), "h", "a",
       "<14>1 2026-01-02T03:04:05+01:00 h a 3 d/f.cpp:1 - two\nlines \"q\" ]"},
      {"non-utf8 value replaced",
       entry(kClassAccess, 0, "", {{"useragent", "bad\xFF\xC3(ok\xC3\xA9"}}, nullptr, 0, ts), "h", "a",
       "<15>1 2026-01-02T03:04:05+01:00 h a 0 - [tn@1 useragent=\"bad\xEF\xBF\xBD\xEF\xBF\xBD(ok\xC3\xA9\"]"},
      {"bad parameter name replaced",
       entry(kClassInfo, 4, "", {{"a b=\"c]", "v"}, {"\xC3\xA9", "w"}}, "d/f.cpp", 1, ts), "h", "a",
       "<14>1 2026-01-02T03:04:05+01:00 h a 4 d/f.cpp:1 [tn@1 a_b__c_=\"v\" __=\"w\"]"},
      {"unprintable host name replaced and cut", entry(kClassInfo, 5, "", {}, nullptr, 0, ts),
       "my host\t" + std::string(300, 'x'), "a",
       "<14>1 2026-01-02T03:04:05+01:00 my_host_" + std::string(247, 'x') + " a 5 - -"},
      {"location with blanks replaced", entry(kClassInfo, 6, "", {}, "/src/my dir/f g.cpp", 9, ts), "h", "a",
       "<14>1 2026-01-02T03:04:05+01:00 h a 6 my_dir/f_g.cpp:9 -"},
      {"explicit location cut to 32", explicitLoc, "h", "a",
       "<14>1 2026-01-02T03:04:05+01:00 h a 1 this/explicit/location/is/longer - m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.e, c.host, c.app), c.want) << c.name;
  }
}

// Fractions are cut to microseconds and then lose their trailing zeros: 120000 ns is 120
// microseconds, ".000120", printed as ".00012". When nothing is left, as with 999 ns, the dot goes
// too. A zero offset prints as "Z".
TEST(Timestamp, Forms) {
  const auto utc = platform::UTC();
  const auto minus5 = FixedZone("EST", -5 * 3600);
  const auto india = FixedZone("IST", 5 * 3600 + 1800);
  // The sign covers hours and minutes together: -12600 seconds must print as "-03:30". Rounding
  // the hours down instead of towards zero would give "-04:30".
  const auto newfoundland = FixedZone("NST", -(3 * 3600 + 1800));
  struct Case {
    Stamp ts;
    platform::LocationPtr loc;
    const char* want;
  } cases[] = {
      {at(2026, 12, 14, 13, 5, 9, 123456789), kPlusOne, "2026-12-14T13:05:09.123456+01:00"},  // truncated
      {at(2026, 12, 14, 13, 5, 9, 999999999), kPlusOne, "2026-12-14T13:05:09.999999+01:00"},  // never rounded up
      {at(2026, 12, 14, 13, 5, 9, 100000000), kPlusOne, "2026-12-14T13:05:09.1+01:00"},
      {at(2026, 12, 14, 13, 5, 9, 120000), kPlusOne, "2026-12-14T13:05:09.00012+01:00"},
      {at(2026, 12, 14, 13, 5, 9, 999), kPlusOne, "2026-12-14T13:05:09+01:00"},  // below a microsecond
      {at(2024, 2, 29, 23, 59, 59, 0, utc), utc, "2024-02-29T23:59:59Z"},
      {at(1999, 12, 31, 19, 0, 0, 0, minus5), minus5, "1999-12-31T19:00:00-05:00"},
      {at(2030, 6, 1, 0, 0, 0, 500000, india), india, "2030-06-01T00:00:00.0005+05:30"},
      {at(2030, 6, 1, 0, 0, 0, 0, newfoundland), newfoundland, "2030-06-01T00:00:00-03:30"},
      {at(1969, 12, 31, 23, 59, 59, 0, utc), utc, "1969-12-31T23:59:59Z"},
      {at(812, 3, 4, 5, 6, 7, 0, utc), utc, "0812-03-04T05:06:07Z"},
      {Stamp{}, kPlusOne, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    StampFormatter f(c.loc);
    std::string out;
    // Append adds to the end of `out`, which is why the string is emptied before the second call.
    f.Append(out, c.ts);
    EXPECT_EQ(out, c.want);
    // A second call within the same second reuses the cached date.
    out.clear();
    f.Append(out, c.ts);
    EXPECT_EQ(out, c.want);
  }
}

// One formatter sees two neighbouring seconds. If the cached text were not renewed when the second
// changes, `b` would still end in ":09".
TEST(Timestamp, CacheFollowsTheSecond) {
  StampFormatter f(kPlusOne);
  std::string a, b;
  f.Append(a, at(2026, 12, 14, 13, 5, 9, 0));
  f.Append(b, at(2026, 12, 14, 13, 5, 10, 0));
  EXPECT_EQ(a, "2026-12-14T13:05:09+01:00");
  EXPECT_EQ(b, "2026-12-14T13:05:10+01:00");
}

// The first choice is the last directory, the file and the line, with "." for a missing directory.
// Above 32 bytes the directory is dropped, and if that is still too long the front is cut. A null
// or empty file gives an empty string.
TEST(FindLocation, Rules) {
  struct Case {
    const char* file;
    uint32_t line;
    const char* want;
  } cases[] = {
      {"/src/pkg/endpoints/probe.src", 42, "endpoints/probe.src:42"},
      {"probe.src", 42, "./probe.src:42"},
      // 16 + 1 + 18 + 1 + 4 = 40 bytes: file:line instead.
      {"/x/abcdefghijklmnop/file_name_long.cpp", 1234, "file_name_long.cpp:1234"},
      // file:line of 40 bytes: its last 32.
      {"/x/d/abcdefghijklmnopqrstuvwxyz_123456789.c", 1234, "lmnopqrstuvwxyz_123456789.c:1234"},
      // exactly 32 bytes stays whole; 33 do not.
      {"/x/dir/abcdefghijklmnopqrstu.cpp", 12, "dir/abcdefghijklmnopqrstu.cpp:12"},
      {"/x/dir/abcdefghijklmnopqrstu.cpp", 123, "abcdefghijklmnopqrstu.cpp:123"},
      {"", 1, ""},
      {nullptr, 1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findLocation(c.file, c.line), c.want) << (c.file ? c.file : "null");
  }
  // Checks the table's own boundary input: 4 + 21 + 4 + 3 bytes make exactly 32.
  EXPECT_EQ(std::string("dir/abcdefghijklmnopqrstu.cpp:12").size(), 32u);
}

TEST(FindLocation, LastThirtyTwoBytes) {
  // A 40-byte file:line keeps its last 32 bytes.
  const std::string file = std::string(35, 'f');  // 35 + ":1234" = 40
  // 40 - 32 = 8 letters go from the front, leaving 27 plus the 5 bytes of ":1234". Cutting there
  // keeps the line number.
  const std::string want = std::string(27, 'f') + ":1234";
  EXPECT_EQ(findLocation(("/a/b/" + file).c_str(), 1234), want);
}

// Arguments before the first KV or list of KVs are operands for the format; from there on
// everything becomes a parameter, and a loose value gets the name "unknown".
TEST(PopStructured, Splitting) {
  const KV ab{"a", "b"};
  const std::vector<KV> list{{"x", "1"}, {"y", "2"}};
  const platform::Error err = platform::NewError("disk full");
  {
    // The 2 comes after the pair, so it never reaches the format even though it is a plain number
    // like the 1.
    const LogArg args[] = {1, ab, 2};
    auto s = popStructured(args);
    ASSERT_EQ(s.operands.size(), 1u);
    EXPECT_EQ(formatMessage("n=%d", s.operands), "n=1");
    EXPECT_EQ(s.params, (std::vector<KV>{{"a", "b"}, {"unknown", "2"}}));
  }
  {
    // A leading list leaves no operands and is flattened in order. Both nullptr and an empty Error
    // turn into "<nil>" rather than being dropped.
    const LogArg args[] = {list, "tail", nullptr, err, platform::Error()};
    auto s = popStructured(args);
    EXPECT_TRUE(s.operands.empty());
    EXPECT_EQ(s.params, (std::vector<KV>{{"x", "1"}, {"y", "2"}, {"unknown", "tail"}, {"unknown", "<nil>"},
                                         {"unknown", "disk full"}, {"unknown", "<nil>"}}));
  }
  {
    // With no pair among the arguments, all of them stay operands.
    const LogArg args[] = {"op", 3.5};
    auto s = popStructured(args);
    EXPECT_EQ(s.operands.size(), 2u);
    EXPECT_TRUE(s.params.empty());
    EXPECT_EQ(formatMessage("%s %v", s.operands), "op 3.5");
    // An empty message drops its operands.
    EXPECT_EQ(formatMessage("", s.operands), "");
  }
  {
    // Both halves at once, as a logging call makes its record.
    const LogArg args[] = {"disk", 7, ab, 9};
    auto c = formatStructured("%s %d full", args);
    EXPECT_EQ(c.message, "disk 7 full");
    EXPECT_EQ(c.params, (std::vector<KV>{{"a", "b"}, {"unknown", "9"}}));
  }
  // Without operands the message is still a format.
  EXPECT_EQ(formatMessage("100%% sure", {}), "100% sure");
  EXPECT_EQ(formatMessage("plain", {}), "plain");
}

TEST(NewKV, DefaultForms) {
  EXPECT_EQ(NewKV("n", 42), (KV{"n", "42"}));
  // The language prefers turning a pointer into bool over building a std::string, so a literal
  // needs its own handling or it could come out as "true".
  EXPECT_EQ(NewKV("s", "text"), (KV{"s", "text"}));
  EXPECT_EQ(NewKV("s", std::string("t")), (KV{"s", "t"}));
  EXPECT_EQ(NewKV("b", true), (KV{"b", "true"}));
  EXPECT_EQ(NewKV("nil", nullptr), (KV{"nil", "<nil>"}));
  // An absent C string, as getenv gives for a variable that is not set.
  EXPECT_EQ(NewKV("absent", static_cast<const char*>(nullptr)), (KV{"absent", "<nil>"}));
  // getenv returns char*, not const char*, so this covers a different argument type from the cast
  // above.
  EXPECT_EQ(NewKV("unset", std::getenv("TARNISOL_LOGGING_TEST_NEVER_SET")), (KV{"unset", "<nil>"}));
  EXPECT_EQ(KVErr(platform::NewError("boom")), (KV{"error", "boom"}));
  // An empty Error still yields a pair, so the key does not vanish from the line.
  EXPECT_EQ(KVErr(platform::Error()), (KV{"error", "<nil>"}));
  EXPECT_EQ(NewKV("lvl", WARN), (KV{"lvl", "WARN"}));
}

TEST(Levels, NamesAndLookup) {
  EXPECT_EQ(OFF.String(), "OFF");
  EXPECT_EQ(ERROR.String(), "ERROR");
  EXPECT_EQ(WARN.String(), "WARN");
  EXPECT_EQ(INFO.String(), "INFO");
  // Values outside 0 to 3 are tolerated on both sides and get a fixed name.
  EXPECT_EQ(LogLevelId(7).String(), "Unknown");
  EXPECT_EQ(LogLevelId(-1).String(), "Unknown");
  // This order is not the numeric one, which runs OFF 0, ERROR 1, WARN 2, INFO 3.
  EXPECT_EQ(availableLevels(), (std::vector<std::string>{"OFF", "INFO", "WARN", "ERROR"}));
  struct Case {
    const char* text;
    int want;  // -1: unknown
  } cases[] = {{"warn", 2}, {"WARN", 2}, {"Info", 3}, {"off", 0}, {"error", 1}, {"debug", -1}, {"", -1}};
  for (const auto& c : cases) {
    // Lookup ignores case: "warn" and "WARN" both give 2. Empty text is an error, not a default
    // level.
    auto l = levelText(c.text);
    if (c.want < 0) {
      // ASSERT rather than EXPECT, because error() is read next and needs a failed result; the
      // other branch likewise dereferences `l` only after a success.
      ASSERT_FALSE(l) << c.text;
      EXPECT_EQ(l.error().Message(), "Unknown level");
    } else {
      ASSERT_TRUE(l) << c.text;
      EXPECT_EQ(l->v, c.want) << c.text;
    }
  }
}

// Letters and the marks "-", ".", ":" and "_" pass, while a digit is refused. encodeLine does not
// apply this rule: it prints the host "web1" unchanged in the tests above.
TEST(CheckName, Characters) {
  struct Case {
    std::string name;
    // The message quotes a whole character, not a byte: both bytes of "\xC3\xA9" appear, and an
    // invalid byte such as "\xFF" is shown as U+FFFD, which keeps the message valid UTF-8.
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"loadbalancer", nullptr},
      {"web-host.example:x_y", nullptr},
      {"web1", "name character 1 is invalid"},
      {"a b", "name character   is invalid"},
      {"caf\xC3\xA9", "name character \xC3\xA9 is invalid"},
      {"x\xFF", "name character \xEF\xBF\xBD is invalid"},
  };
  for (const auto& c : cases) {
    // An Error that tests false means the name was accepted.
    auto err = checkName(c.name);
    if (c.err == nullptr) {
      EXPECT_FALSE(err) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace tarnisol::logging
