// Compares time layouts, zones and the built-in patterns with independent
// oracles: the Go program beside this file (Go's time and regexp
// packages), Python's zoneinfo and GNU date. The hand-picked questions are in
// cases.txt; the test adds generated ones (instants, zones, layouts, Date in
// daylight-saving gaps and overlaps, the built-in patterns over a corpus).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text/fmt.hpp"
#include "platform/time/time.hpp"
#include "timegrinder/search.hpp"
#include "timegrinder/timegrinder.hpp"
#include "tests/support/process.hpp"
#include "tests/support/simulated_time.hpp"
#include "tests/support/split.hpp"

namespace tarnisol {
namespace {

using platform::LocationPtr;
using platform::Month;
using platform::Time;

constexpr char kCases[] = TARNISOL_SOURCE_DIR "/tests/oracles/time/cases.txt";
constexpr char kZonesScript[] = TARNISOL_SOURCE_DIR "/tests/oracles/time/zones.py";
constexpr char kOracle[] = TARNISOL_BINARY_DIR "/go/oracle_time";

// Leaves only printable ASCII: a byte outside 0x20 to 0x7e, or a backslash, becomes \xNN, so the
// two bytes of é are written \xc3\xa9. Questions and answers can then carry tabs, newlines and
// invalid UTF-8 without breaking the line format.
std::string Escape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

// Undoes Escape and also reads a doubled backslash, which Escape itself doesn't write but a
// hand-written case may use. A backslash that starts neither form is kept.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
      out += '\\';
      i++;
    } else {
      out += s[i];
    }
  }
  return out;
}

using testing::Split;

// Runs a command with `input` on its standard input; its output lines.
std::vector<std::string> RunCommand(const std::string& cmd, const std::string& input) {
  std::vector<std::string> lines;
  // The exit status is not looked at. A command that fails shows up as missing lines, so callers
  // check the number of lines they get.
  std::istringstream in(tarnisol::testing::RunWithInput(cmd, input).out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Zones already loaded, by name. Zone fills it and the tests share it; there is no lock, so it is
// for one thread only.
std::map<std::string, LocationPtr> gZones;
// A name that can't be loaded fails the test but does not stop it: UTC stands in and is stored
// under that name, so the failure is reported once and not for each question that uses the zone.
LocationPtr Zone(const std::string& name) {
  if (name == "UTC") return platform::UTC();
  if (name == "Local") return platform::Local();
  auto it = gZones.find(name);
  if (it != gZones.end()) return it->second;
  auto l = platform::LoadLocation(name);
  EXPECT_TRUE(l.has_value()) << name;
  LocationPtr loc = l ? *l : platform::UTC();
  gZones[name] = loc;
  return loc;
}

int64_t Num(const std::string& s) { return std::stoll(s); }

std::string Describe(const Time& t) {
  auto [name, off] = t.Zone();
  return platform::Sprintf("%d %d %s %d", t.Unix(), t.Nanosecond(), name, off);
}

// Answers one question in the text form of the oracle. The first field names the kind and the
// others are its arguments, already unescaped; they are indexed without a check, so a line has to
// be complete.
std::string Answer(const std::vector<std::string>& f) {
  const std::string& q = f[0];
  if (q == "parse") {
    auto show = [](const platform::Result<Time>& t) {
      if (!t) return "err " + t.error().Message();
      return "ok " + Describe(*t) + " " + t->Location()->String();
    };
    const std::string plain = show(platform::ParseInLocation(f[1], f[2], Zone(f[3])));
    // The layout cut into its elements beforehand reads alike, errors too.
    const std::string parsed = show(platform::ParseInLocation(platform::ParsedLayout(f[1]), f[2], Zone(f[3])));
    // The returned text names both readings, so the caller's comparison with the oracle shows
    // which of the two went wrong.
    if (parsed != plain) return "parsed layout: " + parsed + " / plain: " + plain;
    return plain;
  }
  if (q == "format") return Time::Unix(Num(f[1]), Num(f[2]), Zone(f[3])).Format(f[4]);
  if (q == "date") {
    // The month is cast without a check so that values such as 0 and 13 reach Date, which has to
    // normalise them.
    return Describe(Time::Date(Num(f[1]), static_cast<Month>(Num(f[2])), Num(f[3]), Num(f[4]), Num(f[5]),
                               Num(f[6]), Num(f[7]), Zone(f[8])));
  }
  if (q == "adddate") {
    Time t = Time::Unix(Num(f[1]), Num(f[2]), Zone(f[3]));
    return Describe(t.AddDate(static_cast<int>(Num(f[4])), static_cast<int>(Num(f[5])), static_cast<int>(Num(f[6]))));
  }
  // Here the zone comes before the seconds, unlike in the format and adddate questions.
  if (q == "lookup") return Describe(Time::Unix(Num(f[2]), 0, Zone(f[1])));
  if (q == "load") {
    auto l = platform::LoadLocation(f[1]);
    if (!l) return "err " + l.error().Message();
    return "ok " + (*l)->String();
  }
  if (q == "regex") {
    auto [re, err] = timegrinder::detail::Compile(f[1]);
    if (err) return "err " + err.Message();
    std::string_view m;
    if (!timegrinder::detail::Find(*re, f[2], m)) return "none";
    // The match is a view into the subject, so the distance of the pointers is its byte offset. A
    // match of 12 in the subject x 12 gives 2 4: the end is one past the last byte.
    auto start = m.data() - f[2].data();
    return platform::Sprintf("%d %d", start, start + static_cast<int64_t>(m.size()));
  }
  return "?";
}

// Instants (Unix seconds, nanoseconds) that break naive code.
const std::vector<std::pair<int64_t, int64_t>> kInstants = {
    {-62167219200, 0},          // 0000-01-01
    {-62162035200, 0},          // 0000-02-29 (year 0 is leap)
    {-62135596800, 0},          // 0001-01-01, the zero time
    {-62198755200, 5},          // year -1
    {-5364662400, 123456789},   // 1800: before the first transition of most zones
    {-2208988800, 0},           // 1900
    {0, 0},
    {951782400, 1},             // 2000-02-29
    {1704067200, 0},            // 2024-01-01 00:00 (midnight: hour 12 AM)
    {1704110400, 500000000},    // 2024-01-01 12:00 (noon: 12 PM)
    {1710052200, 0},            // 2024-03-10 06:30 UTC, New York's spring gap
    {1711846800, 0},            // 2024-03-31 01:00 UTC, Europe's spring change
    {1730611800, 0},            // 2024-11-03 05:30 UTC, New York's overlap
    {1712415600, 10},           // 2024-04-06 15:00 UTC, Lord Howe's autumn change
    {1721001600, 999999999},    // 2024-07-15
    {2147483647, 0},            // the last 32-bit second
    {2524608000, 0},            // 2050-01-01: after the files' transitions
    {2540160000, 120000000},    // 2050-06-30
    {253402300799, 999999999},  // 9999-12-31 23:59:59
};
// Lord Howe shifts by half an hour for daylight saving and Kolkata stands at +05:30 without any,
// so code that assumes whole hours fails on them.
const std::vector<std::string> kZoneNames = {"UTC", "Local", "America/New_York", "Europe/Berlin",
                                             "Australia/Lord_Howe", "Asia/Kolkata"};
// Several of these hold near misses. In Go, Janx is plain text because a lower-case letter follows
// Jan, and _2006 is an underscore and a year, not the padded day _2 followed by 006.
const std::vector<std::string> kLayouts = {
    "2006-01-02T15:04:05.999999999Z07:00",
    "Mon Jan _2 15:04:05 MST 2006",
    "Monday, January 2, 2006 3:04:05.000 PM -07:00:00",
    "06 1 2 3 4 5 pm Z0700 Z07 Z070000 -07 -070000",
    "__2 002 _2 2 15 03",
    ".9 .99 ,999 .000000 ,0 .0000000000",
    "15:04:05,999999999 -0700 MST",
    "_2006 __2006 2006_2 Janx Mondays MSTx",
    "Jan _2 15:04:05",
    "02/01/2006 15:04:05,99999",
    "no elements here",
};

// Builds the whole batch, one question a line. The lines of the case file are already escaped and
// are copied as they are; the generated ones are escaped field by field in add.
std::string Questions() {
  std::string in;
  std::ifstream cases(kCases);
  for (std::string line; std::getline(cases, line);) {
    // Comments and blank lines have to go, because questions and answers are paired by line
    // number.
    if (!line.empty() && line[0] != '#') in += line + "\n";
  }
  auto add = [&](std::initializer_list<std::string> fields) {
    std::string line;
    // An empty line so far means that no tab is due yet. This works because the first field, the
    // kind of question, is not empty.
    for (const auto& f : fields) line += (line.empty() ? "" : "\t") + Escape(f);
    in += line + "\n";
  };
  for (const auto& [sec, nsec] : kInstants) {
    for (const auto& zone : kZoneNames) {
      const std::string s = std::to_string(sec), n = std::to_string(nsec);
      for (const auto& layout : kLayouts) add({"format", s, n, zone, layout});
      add({"lookup", zone, s});
      add({"adddate", s, n, zone, "1", "0", "0"});
      // Thirteen months back and 45 days on: 2024-07-15 goes to 2023-06-15 and from there to
      // 2023-07-30.
      add({"adddate", s, n, zone, "0", "-13", "45"});
      // A full layout written and read back in the same zone.
      const Time t = Time::Unix(sec, nsec, Zone(zone));
      add({"parse", "2006-01-02T15:04:05.999999999Z07:00 MST", t.Format("2006-01-02T15:04:05.999999999Z07:00 MST"),
           zone});
      // This text has an abbreviation but no numeric offset, so the reader has to find the offset
      // in the zone it is given.
      add({"parse", "Jan _2 2006 15:04:05.000000000 MST", t.Format("Jan _2 2006 15:04:05.000000000 MST"), zone});
    }
  }
  // Date with wall times in gaps and overlaps, and with fields to normalise.
  const std::vector<std::vector<int>> dates = {
      {2024, 3, 10, 2, 30}, {2024, 11, 3, 1, 30},  {2024, 3, 31, 2, 30}, {2024, 10, 27, 2, 30},
      {2024, 10, 6, 2, 15}, {2024, 4, 7, 1, 45},   {2040, 3, 11, 2, 30}, {2040, 11, 4, 1, 30},
      {2050, 3, 27, 2, 30}, {2050, 10, 30, 2, 30}, {1850, 1, 1, 0, 0},   {0, 2, 29, 12, 0},
      {2024, 13, 1, 25, 61}, {2024, 0, 0, -1, -1}, {2023, 2, 29, 0, 0},  {-1, 12, 31, 23, 59},
  };
  // Seconds and nanoseconds stay 0. The row 2024, 13, 1, 25, 61 normalises to 2025-01-02 02:01
  // before the zone is applied.
  for (const auto& d : dates) {
    for (const auto& zone : kZoneNames) {
      add({"date", std::to_string(d[0]), std::to_string(d[1]), std::to_string(d[2]), std::to_string(d[3]),
           std::to_string(d[4]), "0", "0", zone});
    }
  }
  return in;
}

TEST(TimeOracle, LayoutsZonesAndDates) {
  const std::string in = Questions();
  // One run of the oracle answers the whole batch, so its answer to question i is line i.
  const std::vector<std::string> want = RunCommand(kOracle, in);
  std::istringstream questions(in);
  std::size_t i = 0, bad = 0;
  for (std::string line; std::getline(questions, line); i++) {
    // Split first and unescape afterwards, or an escaped tab inside a field would act as a
    // separator.
    std::vector<std::string> f = Split(line, '\t');
    for (auto& x : f) x = Unescape(x);
    ASSERT_LT(i, want.size()) << "the oracle stopped at: " << line;
    const std::string got = Escape(Answer(f));
    // The counter moves only on a mismatch, and after 40 the details stop while the count goes on
    // to the check below.
    if (got != want[i] && ++bad <= 40) {
      ADD_FAILURE() << line << "\n  ours: " << got << "\n  Go:   " << want[i];
    }
  }
  // The loop has made sure that no answer is missing; this finds surplus ones.
  EXPECT_EQ(i, want.size());
  EXPECT_EQ(bad, 0u);
  // The generated questions number 19 instants × 6 zones × 16, plus 16 dates × 6 zones, which is
  // 1920. At least 81 must therefore come from the case file, and a file that can't be read fails
  // here.
  EXPECT_GT(i, 2000u);
}

// Subjects for the built-in patterns: one of each form, neighbours that
// almost match, and bytes that are no valid UTF-8.
const std::vector<std::string> kCorpus = {
    "Mon Jan  2 15:04:05 2006",
    "Jan  2 15:04:05 MST 2006 x",
    "Thu Feb  5 01:02:03 -0700 2026",
    "02 Jan 06 15:04 MST", "02 Jan 06 15:04 -0700", "02-Jan-06 15:04:05 MST",
    "Mon, 02 Jan 2006 15:04:05 MST", "Mon, 02 Jan 2006 15:04:05 -0700",
    "2006-01-02T15:04:05Z", "2006-01-02T15:04:05-07:00", "2006-01-02T15:04:05.999999999Z",
    "2006-01-02T15:04:05\xff" "5Z", "2006-01-02T15:04:05\xc3\xa9" "5Z",
    "127.0.0.1 - - [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.0\"", "[10/Oct/2000:13:55:36] GET",
    "<13>Jan  2 15:04:05 host app[1]: x", "Jan 2 15:04:05", "Sept 12 01:02:03 x",
    "2006-01-02T15:04:05.5-07:00 x", "2006-01-02T15:04:05-0700", "2006-01-02 15:04:05 status installed",
    "2006/01/02 15:04:05 [error] 1#0", "1500000000.25 rest", " 1500000000.25", "1500000000\xff",
    "\xc3(1500000000", "2006-01-02T15:04:05.123 next", "2006-01-02T15:04:05..", "Jan 02 2006 15:04:05",
    "2006-1-2 15:04:05", "2006-1-2 15:04:05.123456789012", "01/02/2020 10:00:00,5", "1-2-2006 15:04:05.1234567",
    "02-Sept-2006 15:04:05.123", "02-Jan-2006 15:04:05", "131000000000000000", "1500000000123 x",
    "1500000000123456789", "9223372036854775808", "2006:01:02-15:04:05", "01/02/2020 3:04:05 PM",
    "\xff\xfe\xfd 2024-05-01 10:00:00 \x80", "Jan\xff 2 15:04:05", "Mar\t\t7\t01:02:03", "",
    "x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x",
    "999999999.1\n", "\t\n\f\r 1500000000", "\v1500000000", "12345678901234567890",
};

TEST(TimeOracle, BuiltinPatternsOverACorpus) {
  std::string in;
  const auto& builtins = timegrinder::Builtins();
  // The patterns form the outer loop and the subjects the inner one; the loops that read the
  // answers have to run in the same order.
  for (const auto& spec : builtins) {
    for (const auto& s : kCorpus) in += "regex\t" + Escape(spec.pattern) + "\t" + Escape(s) + "\n";
  }
  const std::vector<std::string> want = RunCommand(kOracle, in);
  // Must be fatal, since want is indexed below without a check.
  ASSERT_EQ(want.size(), builtins.size() * kCorpus.size());
  std::size_t k = 0, differences = 0;
  for (const auto& spec : builtins) {
    auto p = timegrinder::DefaultExtractor().GetProcessor(spec.name).first;
    // A built-in with an empty format has no layout to read a time with; it is matched by code and
    // checked through Match.
    const bool numeric = spec.format.empty();
    for (const auto& s : kCorpus) {
      SCOPED_TRACE(std::string(spec.name) + " '" + Escape(s) + "'");
      // The index advances before any continue, so a subject that is skipped still uses up its
      // answer.
      const std::string& go = want[k++];
      if (numeric) {
        // Our matcher in place of the pattern: the whole match agrees with
        // Go's; Match gives the number's range, which ends where a
        // non-digit stands or the match ends.
        timegrinder::MatchResult m = p->Match(s);
        // Match refuses a text shorter than the minimum whatever the pattern says, so Go's answer
        // is not consulted here.
        if (s.size() < spec.min) {
          EXPECT_FALSE(m.ok);
          continue;
        }
        EXPECT_EQ(m.ok, go != "none");
        if (m.ok && go != "none") {
          std::vector<std::string> pos = Split(go, ' ');
          EXPECT_EQ(Num(pos[0]), 0);
          const int64_t end = Num(pos[1]);
          // Go's match may take in one character after the number. For 1500000000123 followed by a
          // space, the number ends at 13 and a match including the space at 14.
          EXPECT_TRUE(m.end == end || m.end + 1 == end);
        }
        continue;
      }
      std::string ours = Escape(Answer({"regex", std::string(spec.pattern), s}));
      // The one known difference: Go's "." takes an invalid byte as U+FFFD,
      // RE2's does not; the layout cannot read such a text either way.
      if (ours != go && spec.name == "RFC3339Nano" && s.find('\xff') != std::string::npos) {
        // The exception is narrow: our side has to find nothing, and the processor as a whole has
        // to refuse the text too.
        EXPECT_EQ(ours, "none");
        EXPECT_FALSE(p->Extract(s, platform::UTC()).ok);
        differences++;
        continue;
      }
      EXPECT_EQ(ours, go);
    }
  }
  // Exactly one subject may take the exception above. A second one, or none, means that the
  // matching has changed.
  EXPECT_EQ(differences, 1u);
}

// Custom formats whose layout has a zone element right before a digit element
// (and neighbours that have none): the flags Validate derives and the time
// Extract reads, beside the Go model of a custom format, as of one instant.
constexpr int64_t kCustomNow = 1718445600;  // 2024-06-15 10:00:00 UTC

TEST(TimeOracle, CustomLayoutsWithZoneElements) {
  struct Case {
    std::string layout, regex, value, zone;
  };
  // The zone element has to end at the right digit. With -07:002 the text -03:005 is offset -03:00
  // and day 5; with -0700001 the text +0530006 is +053000 and month 6. The regex only cuts the
  // text out, so the word in front of 10:30 does no harm.
  const Case cases[] = {
      {"15:04 Z07:2006", R"(\d\d:\d\d (?:Z|[+-]\d\d):\d{4})", "at 10:30 +01:2023", "UTC"},
      {"15:04 Z07:2006", R"(\d\d:\d\d (?:Z|[+-]\d\d):\d{4})", "10:30 Z:2023", "Asia/Kolkata"},
      {"Z070006", R"((?:Z|[+-]\d{4})\d\d)", "+010023", "UTC"},
      {"-07:002", R"([+-]\d\d:\d\d\d{1,2})", "t=-03:005", "UTC"},
      {"-0700:06", R"([+-]\d{4}:\d\d)", "-0500:23", "UTC"},
      {"-07:00:002006", R"([+-]\d\d:\d\d:\d{6})", "+01:30:002023", "UTC"},
      {"-0700001", R"([+-]\d{6}\d{1,2})", "+0530006", "UTC"},
      {"Z07 2006", R"((?:Z|[+-]\d\d) \d{4})", "+02 2021", "UTC"},
      {"15:04 -0700", R"(\d\d:\d\d [+-]\d{4})", "10:30 +0100", "UTC"},
      {"Jan _2 15:04 Z07:00", R"([A-Z][a-z]{2} +\d+ \d\d:\d\d (?:Z|[+-]\d\d:\d\d))", "Mar  3 08:00 -02:00", "UTC"},
      {"2006-01-02T15:04:05Z07:00", R"(\d{4}-\d\d-\d\dT[\d:]+(?:Z|[+-][\d:]+))", "2023-11-05T01:02:03Z", "Local"},
  };
  // A layout without a year or a date is completed from the current time, so our clock is fixed at
  // the same instant that is sent to the oracle with each question.
  tarnisol::testing::SimulatedTime now(Time::Unix(kCustomNow, 0, platform::UTC()));
  std::string in;
  for (const Case& c : cases) {
    in += "custom\t" + Escape(c.layout) + "\t" + Escape(c.regex) + "\t" + Escape(c.value) + "\t" +
          std::to_string(kCustomNow) + "\t" + c.zone + "\n";
  }
  const std::vector<std::string> want = RunCommand(kOracle, in);
  ASSERT_EQ(want.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.layout + " on '" + c.value + "'");
    timegrinder::CustomFormat f{"custom", c.regex, c.layout, ""};
    // Has to come before the flags are read: dateMissing and yearMissing are printed below as this
    // call leaves them in f.
    if (platform::Error err = f.Validate(&now)) {
      ADD_FAILURE() << err.Message();
      continue;
    }
    auto [p, err] = timegrinder::NewCustomProcessor(f, &now);
    ASSERT_FALSE(err);
    // The zone passed here is for texts that name no offset of their own.
    const timegrinder::ExtractResult r = p->Extract(c.value, Zone(c.zone), &now);
    const std::string got = r.ok ? platform::Sprintf("ok %v %v %d %d %d", f.dateMissing, f.yearMissing, r.time.Unix(),
                                                     r.time.Nanosecond(), r.offset)
                                 : "none";
    EXPECT_EQ(got, want[i]);
  }
}

TEST(TimeOracle, ZoneLookupsAgreeWithPythonZoneinfo) {
  // Every zone of the database at instants from 1900 to 2100 (the step moves
  // the sample through the seasons and the hours).
  const std::vector<std::string> lines =
      RunCommand("/usr/bin/python3 " + std::string(kZonesScript) + " 31003607 -2208988800 4102444800", "");
  // A script that fails prints little or nothing and is caught here. Its step of 31003607 seconds
  // is 358 days 20:06:47, so successive samples move back by about six days in the year and change
  // the hour.
  ASSERT_GT(lines.size(), 50000u);
  std::string zone;
  LocationPtr loc;
  std::size_t bad = 0, zones = 0;
  for (const auto& line : lines) {
    std::vector<std::string> f = Split(line, ' ');
    ASSERT_EQ(f.size(), 4u) << line;
    // Loads a zone only when the name changes, which relies on the lines of a zone standing
    // together. The count is of such changes.
    if (f[0] != zone) {
      zone = f[0];
      auto l = platform::LoadLocation(zone);
      ASSERT_TRUE(l.has_value()) << zone << ": " << l.error().Message();
      loc = *l;
      zones++;
    }
    platform::ZoneInfo z = loc->Lookup(Num(f[1]));
    const std::string got = std::string(z.name) + " " + std::to_string(z.offset);
    // The abbreviation and the offset are compared as one text, so a right offset under a wrong
    // name counts as an error.
    if (got != f[2] + " " + f[3] && ++bad <= 20) ADD_FAILURE() << line << ": ours " << got;
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_GT(zones, 300u);
}

TEST(TimeOracle, EpochKindsAgreeWithGNUDate) {
  struct Case {
    std::string_view proc, data;
    int64_t unix;
  };
  // The third column is the whole second expected; fractions are dropped. LDAP counts 100 ns steps
  // from 1601, so 131000000000000000 is 13100000000 seconds, and less the 11644473600 up to 1970
  // that is 1455526400.
  const Case cases[] = {
      {"UnixSeconds", "1500000000", 1500000000},
      {"UnixSeconds", "999999999", 999999999},
      {"UnixMs", "1700000000123", 1700000000},
      {"UnixNano", "1234567890123456789", 1234567890},
      {"UnixMilli", "2000000000.5", 2000000000},
      {"LDAP", "131000000000000000", 1455526400},
      {"LDAP", "116444736000000000", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.proc) + " " + std::string(c.data));
    auto p = timegrinder::DefaultExtractor().GetProcessor(c.proc).first;
    timegrinder::ExtractResult r = p->Extract(c.data, platform::UTC());
    ASSERT_TRUE(r.ok);
    const std::vector<std::string> date =
        RunCommand("date -u -d @" + std::to_string(c.unix) + " +%Y-%m-%dT%H:%M:%SZ", "");
    ASSERT_EQ(date.size(), 1u);
    // The layout has no fraction, so the 123 ms of the UnixMs case don't show. In UTC its zone
    // element prints Z, the letter that the date command writes literally.
    EXPECT_EQ(r.time.Format("2006-01-02T15:04:05Z07:00"), date[0]);
  }
}

}  // namespace
}  // namespace tarnisol
