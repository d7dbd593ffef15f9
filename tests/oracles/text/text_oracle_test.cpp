// Compares the platform layer's texts with Go's own, byte for byte:
// the Go program oracle.go prints its results for the inputs in cases.txt,
// and this test computes ours for the same inputs in the same order.
//
// Unicode: Go 1.19's tables are Unicode 13.0 while ICU has 15.0, so code
// points assigned after 13.0 are left out of the comparison (they are checked
// by hand in platform/text/unicode_test.cpp).
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/text/fmt.hpp"
#include "platform/text/strconv.hpp"
#include "platform/time/time.hpp"
#include "platform/text/unicode.hpp"
#include "tests/support/process.hpp"
#include "tests/support/split.hpp"

namespace tarnisol::platform {
namespace {

using Fields = std::vector<std::string>;
using Cases = std::map<std::string, std::vector<Fields>>;

constexpr char kCasesFile[] = TARNISOL_SOURCE_DIR "/tests/oracles/text/cases.txt";
constexpr char kOracle[] = TARNISOL_BINARY_DIR "/go/oracle_text";

// Puts a value on one line of plain fields: bytes below 0x20, DEL and the backslash become \x and
// two lower-case hex digits, so a tab turns into \x09 and a backslash into \x5c. A tab or newline
// inside a value can then not be taken for a separator. Bytes from 0x80 up pass unchanged, so
// UTF-8 stays readable.
std::string Escape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    // Where char is signed, a byte such as 0xc3 would be negative, compare below 0x20 and be
    // escaped; the unsigned copy keeps it above the range.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      if (s[i + 1] == '\\') {
        out += '\\';
        i++;
        continue;
      }
      // Both digits have to be there: a \x4 at the very end fails this test and is copied as text.
      if (s[i + 1] == 'x' && i + 3 < s.size()) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16));
        // Three here and one from the loop step over the four characters of the escape.
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

using testing::Split;

// Parses the case file on the first call and hands the same map to each test after that. A line in
// brackets opens a section, a line starting with a bar is a case of the current section, and other
// lines are ignored. If the file can't be opened the map stays empty, and the tests fail at their
// first at(), which throws for a missing section.
const Cases& ReadCases() {
  static const Cases cases = [] {
    Cases c;
    std::ifstream in(kCasesFile);
    std::string line, cur;
    while (std::getline(in, line)) {
      if (!line.empty() && line[0] == '[') {
        // Drops the first and last characters, so [times] gives times. Nothing may follow the
        // closing bracket on that line.
        cur = line.substr(1, line.size() - 2);
      } else if (!line.empty() && line[0] == '|') {
        Fields f;
        // The line is split before the parts are unescaped; the other way round, a tab written as
        // \x09 inside a field would cut the field in two.
        for (const auto& part : Split(line.substr(1), '\t')) f.push_back(Unescape(part));
        c[cur].push_back(f);
      }
    }
    return c;
  }();
  return cases;
}

// Result lines by section, in order: (key, result), both escaped.
using Lines = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

// Takes a line apart at its first space and at the first tab after that: section, key, result.
// Keys may therefore contain spaces and results may contain tabs, but a section name may contain
// neither. A line lacking one of the two separators is dropped.
void AddLine(Lines& lines, const std::string& raw) {
  std::size_t sp = raw.find(' ');
  std::size_t tab = raw.find('\t', sp);
  if (sp == std::string::npos || tab == std::string::npos) return;
  lines[raw.substr(0, sp)].emplace_back(raw.substr(sp + 1, tab - sp - 1), raw.substr(tab + 1));
}

// Runs the oracle once per process and keeps its lines for the tests that follow. A non-zero exit
// throws away whatever was printed and gives an empty map, which CompareSection turns into a
// failure rather than a comparison with half a result.
const Lines& OracleLines() {
  static const Lines lines = [] {
    Lines l;
    std::string cmd = std::string(kOracle) + " " + kCasesFile;
    const auto r = tarnisol::testing::Run(cmd);
    if (r.status != 0) return Lines();
    const std::string& all = r.out;
    std::istringstream in(all);
    std::string line;
    while (std::getline(in, line)) AddLine(l, line);
    return l;
  }();
  return lines;
}

// Collects our results in the oracle's line form.
struct Ours {
  Lines lines;
  void Emit(const std::string& section, const std::string& key, const std::string& result) {
    // Escaping happens here, so callers pass raw text. The order of the calls is kept and matters,
    // because CompareSection walks both lists in step. Keys put into a skip set have to be in this
    // escaped form as well.
    lines[section].emplace_back(Escape(key), Escape(result));
  }
};

// An empty Error prints as Go prints a nil error, so success and failure share one result format.
std::string ErrText(const Error& e) { return e ? e.Message() : "<nil>"; }

// Compares one section; reports at most a screenful of differences.
void CompareSection(const Lines& ours, const std::string& section,
                    const std::set<std::string>* skipKeys = nullptr) {
  const auto& want = OracleLines();
  // A fatal assertion returns from this function only; the calling test goes on with its next
  // section.
  ASSERT_FALSE(want.empty()) << "the oracle program printed nothing: " << kOracle;
  auto w = want.find(section);
  auto g = ours.find(section);
  ASSERT_NE(w, want.end()) << "oracle has no section " << section;
  ASSERT_NE(g, ours.end()) << "we have no section " << section;
  // The skipped keys are taken out of both lists before the walk, so that an exception known on
  // one side can't put the rest out of step.
  std::vector<std::pair<std::string, std::string>> wl, gl;
  for (const auto& kv : w->second) {
    if (!skipKeys || !skipKeys->count(kv.first)) wl.push_back(kv);
  }
  for (const auto& kv : g->second) {
    if (!skipKeys || !skipKeys->count(kv.first)) gl.push_back(kv);
  }
  // Without this check a skip set that covers the whole section would pass with zero differences.
  EXPECT_FALSE(wl.empty()) << "nothing to compare in " << section;
  int shown = 0, bad = 0;
  std::size_t i = 0, j = 0;
  std::ostringstream report;
  // Walks the two lists like a merge. Equal keys are compared and both sides advance; repeated
  // keys, as in the errors section, are thus paired by position. The loop runs until both lists
  // are used up, so leftovers on either side count as differences.
  while (i < wl.size() || j < gl.size()) {
    if (i < wl.size() && j < gl.size() && wl[i].first == gl[j].first) {
      if (wl[i].second != gl[j].second) {
        bad++;
        // The limit of 40 is shared by the three kinds of report and cuts only the printed text;
        // bad goes on counting.
        if (shown++ < 40) {
          report << "  " << section << " " << wl[i].first << "\n    want: " << wl[i].second
                 << "\n    got:  " << gl[j].second << "\n";
        }
      }
      i++;
      j++;
      continue;
    }
    // Keys out of step: report and move on by the smaller one.
    bad++;
    // With keys A, B, C wanted and A, C computed, the walk stands at B against C, reports B as
    // only in the oracle and meets again at C. The lists are in order of emission, not sorted, so
    // one case emitted in the wrong place can show up as several differences.
    if (i < wl.size() && (j >= gl.size() || wl[i].first < gl[j].first)) {
      if (shown++ < 40) report << "  " << section << " " << wl[i].first << ": only in the oracle\n";
      i++;
    } else {
      if (shown++ < 40) report << "  " << section << " " << gl[j].first << ": only in ours\n";
      j++;
    }
  }
  EXPECT_EQ(bad, 0) << bad << " differences in " << section << " (of " << wl.size() << ")\n" << report.str();
}

// Besides the two names, a spec has three parts divided by colons, of which the first is not
// looked at: x:CET:3600 becomes a fixed zone CET with offset 3600. The parts are indexed without a
// check, so a spec in the case file needs them all, and a zone name can't contain a colon.
LocationPtr LocationOf(const std::string& spec) {
  if (spec == "UTC") return UTC();
  if (spec == "Local") return Local();
  auto parts = Split(spec, ':');
  return FixedZone(parts[1], std::stoi(parts[2]));
}

// Spells out the instant, the zone and the calendar fields together. Two times may be the same
// instant and still differ in location or offset, and a comparison of seconds alone would not show
// it.
std::string Describe(const Time& t) {
  ZoneInfo z = t.ZoneAt();
  return Sprintf("%s loc=%s zone=%s/%d unix=%d ns=%d ymd=%d-%d-%d yday=%d wd=%d", t.Format(RFC3339Nano),
                 t.Location()->String(), z.name, z.offset, t.Unix(), t.Nanosecond(), t.Year(),
                 static_cast<int>(t.Month()), t.Day(), t.YearDay(), static_cast<int>(t.Weekday()));
}

std::string Hex(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : b) {
    // The shift and the index need a value from 0 to 255; a negative char would reach outside the
    // digit table.
    auto c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// Takes the digits in pairs and ignores an odd one at the end: 0f1 gives the single byte 0x0f.
std::string Unhex(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(TextOracle, QuoteAndStrings) {
  const auto& c = ReadCases();
  Ours o;
  for (const auto& s : c.at("strings")) {
    o.Emit("quote", s[0], Quote(s[0]));
    o.Emit("quoteascii", s[0], QuoteToASCII(s[0]));
    o.Emit("canbackquote", s[0], CanBackquote(s[0]) ? "true" : "false");
    // A case that crosses two lists has the format and the input in its key, joined by a space,
    // since neither alone would tell the results apart.
    for (const auto& f : c.at("string_formats")) o.Emit("sfmt", f[0] + " " + s[0], Sprintf(f[0], s[0]));
    o.Emit("upper", s[0], strings::ToUpper(s[0]));
    o.Emit("lower", s[0], strings::ToLower(s[0]));
    o.Emit("trimspace", s[0], std::string(strings::TrimSpace(s[0])));
    // The same bytes go through Sprintf once as a string and once as a vector of bytes, because Go
    // prints a byte slice as numbers under %v but as text under %s and %q.
    std::vector<uint8_t> bytes(s[0].begin(), s[0].end());
    o.Emit("bytesfmt", s[0], Sprintf("%v|%x|%s|%q", bytes, bytes, bytes, bytes));
  }
  // A section takes part only if it is named here; results emitted under another name would go
  // unchecked.
  for (const char* sec : {"quote", "quoteascii", "canbackquote", "sfmt", "upper", "lower", "trimspace", "bytesfmt"}) {
    CompareSection(o.lines, sec);
  }
}

TEST(TextOracle, IntegerVerbs) {
  const auto& c = ReadCases();
  Ours o;
  for (const auto& v : c.at("int_values")) {
    long n = std::stol(v[0]);
    for (const auto& f : c.at("int_formats")) o.Emit("ifmt", f[0] + " " + v[0], Sprintf(f[0], n));
    o.Emit("formatint", v[0],
           strconv::FormatInt(n, 2) + " " + strconv::FormatInt(n, 16) + " " + strconv::FormatInt(n, 36) + " " +
               strconv::Itoa(n));
  }
  for (const auto& v : c.at("uint_values")) {
    // The same formats run over unsigned values, which reach beyond the largest long. Both
    // std::stol and std::stoul throw on a number that doesn't fit, so the lists have to keep to
    // their type's range.
    unsigned long n = std::stoul(v[0]);
    for (const auto& f : c.at("int_formats")) o.Emit("ufmt", f[0] + " " + v[0], Sprintf(f[0], n));
    o.Emit("formatuint", v[0],
           strconv::FormatUint(n, 2) + " " + strconv::FormatUint(n, 8) + " " + strconv::FormatUint(n, 36));
  }
  for (const auto& v : c.at("runes")) {
    // Runes are listed in hexadecimal: 41 is read as 65, the letter A. The type char32_t keeps
    // them apart from the plain integers above.
    auto r = static_cast<char32_t>(std::stol(v[0], nullptr, 16));
    for (const auto& f : c.at("rune_formats")) o.Emit("rfmt", f[0] + " " + v[0], Sprintf(f[0], r));
    o.Emit("quoterune", v[0], QuoteRune(r));
  }
  for (const char* sec : {"ifmt", "formatint", "ufmt", "formatuint", "rfmt", "quoterune"}) CompareSection(o.lines, sec);
}

TEST(TextOracle, FloatVerbs) {
  const auto& c = ReadCases();
  Ours o;
  for (const auto& v : c.at("float64_values")) {
    // strtod returns infinity for a number that is too large, where std::stod would throw and end
    // the test.
    double x = std::strtod(v[0].c_str(), nullptr);
    for (const auto& f : c.at("float_formats")) o.Emit("ffmt", f[0] + " " + v[0], Sprintf(f[0], x));
    // As in Go, precision -1 asks for the fewest digits that read back as the same value, while 3
    // forces rounding.
    o.Emit("formatfloat", v[0],
           FormatFloat(x, 'g', -1, 64) + " " + FormatFloat(x, 'e', -1, 64) + " " + FormatFloat(x, 'f', -1, 64) + " " +
               FormatFloat(x, 'f', 3, 64));
  }
  for (const auto& v : c.at("float32_values")) {
    // Reading straight into a float rounds once. Going through double could round twice and end on
    // a neighbouring value.
    float x = std::strtof(v[0].c_str(), nullptr);
    for (const auto& f : c.at("float_formats")) o.Emit("f32fmt", f[0] + " " + v[0], Sprintf(f[0], x));
    // The bit size decides how many digits are needed: the float nearest 0.1 is 0.1 at 32 bits but
    // 0.10000000149011612 when taken as a double.
    o.Emit("formatfloat32", v[0],
           FormatFloat(x, 'g', -1, 32) + " " + FormatFloat(x, 'e', -1, 32) + " " + FormatFloat(x, 'f', -1, 32));
  }
  for (const char* sec : {"ffmt", "formatfloat", "f32fmt", "formatfloat32"}) CompareSection(o.lines, sec);
}

TEST(TextOracle, NumberParsing) {
  const auto& c = ReadCases();
  Ours o;
  for (const auto& v : c.at("parse_int_inputs")) {
    const std::string& s = v[0];
    for (const auto& b : c.at("int_bases")) {
      for (const auto& z : c.at("int_bitsizes")) {
        // Value and error are compared together because Go returns both: parsing 300 in base 10
        // with 8 bits yields 127 along with a range error.
        auto i = strconv::ParseIntValue(s, std::stoi(b[0]), std::stoi(z[0]));
        o.Emit("parseint", s + " " + b[0] + " " + z[0], Sprintf("%d %s", i.value, ErrText(i.err)));
        auto u = strconv::ParseUintValue(s, std::stoi(b[0]), std::stoi(z[0]));
        o.Emit("parseuint", s + " " + b[0] + " " + z[0], Sprintf("%d %s", u.value, ErrText(u.err)));
      }
    }
    auto a = strconv::AtoiValue(s);
    o.Emit("atoi", s, Sprintf("%d %s", a.value, ErrText(a.err)));
  }
  for (const auto& v : c.at("parse_float_inputs")) {
    for (int bits : {32, 64}) {
      auto f = strconv::ParseFloatValue(v[0], bits);
      uint64_t raw;
      // The bits are compared instead of a decimal text, so that a last-bit rounding error or the
      // sign of zero shows: 1 is 3ff0000000000000 and -0 is 8000000000000000.
      std::memcpy(&raw, &f.value, sizeof raw);
      o.Emit("parsefloat", v[0] + " " + std::to_string(bits), Sprintf("%016x %s", raw, ErrText(f.err)));
    }
  }
  for (const auto& v : c.at("parse_bool_inputs")) {
    auto b = strconv::ParseBool(v[0]);
    // On failure the value printed is false, which is what Go returns beside the error.
    o.Emit("parsebool", v[0], Sprintf("%t %s", b.value_or(false), b ? std::string("<nil>") : b.error().Message()));
  }
  for (const char* sec : {"parseint", "parseuint", "atoi", "parsefloat", "parsebool"}) CompareSection(o.lines, sec);
}

TEST(TextOracle, Durations) {
  const auto& c = ReadCases();
  Ours o;
  for (const auto& v : c.at("duration_values")) {
    Duration d(std::stoll(v[0]));
    o.Emit("durstring", v[0], d.String() + Sprintf(" %v %d %s", d, d, d.Round(Millisecond)));
    o.Emit("durfloat", v[0],
           FormatFloat(d.Seconds(), 'g', -1, 64) + " " + FormatFloat(d.Minutes(), 'g', -1, 64) + " " +
               FormatFloat(d.Hours(), 'g', -1, 64));
  }
  for (const auto& v : c.at("duration_inputs")) {
    auto d = ParseDuration(v[0]);
    // A failed parse prints 0 in front of its message, the value Go returns with an error.
    o.Emit("parsedur", v[0],
           Sprintf("%d %s", d ? d->Nanoseconds() : int64_t{0}, d ? std::string("<nil>") : d.error().Message()));
  }
  for (const char* sec : {"durstring", "durfloat", "parsedur"}) CompareSection(o.lines, sec);
}

TEST(TextOracle, TimeFormatAndBinary) {
  const auto& c = ReadCases();
  Ours o;
  std::set<std::string> negativeSeconds;
  for (const auto& v : c.at("times")) {
    Time t = Time::Unix(std::stoll(v[0]), std::stoll(v[1])).In(LocationOf(v[2]));
    std::string key = v[0] + " " + v[1] + " " + v[2];
    // The remainder keeps the sign of the offset: -5001 leaves -21 and is noted, -18000 leaves 0
    // and is not. The key is escaped by hand because CompareSection looks it up in that form.
    if (t.ZoneAt().offset < 0 && t.ZoneAt().offset % 60 != 0) negativeSeconds.insert(Escape(key));
    for (const auto& l : c.at("layouts")) o.Emit("format", l[0] + " @ " + key, t.Format(l[0]));
    o.Emit("string", key, t.String());
    o.Emit("describe", key, Describe(t));
    auto b = t.MarshalBinary();
    o.Emit("marshal", key, (b ? Hex(*b) : std::string()) + " " + (b ? std::string("<nil>") : b.error().Message()));
    // Only an encoding that succeeded can be read back. If the oracle encodes a time that fails
    // here, the missing roundtrip key is reported too.
    if (b) {
      auto u = Time::UnmarshalBinary(*b);
      o.Emit("roundtrip", key, (u ? Describe(*u) : std::string()) + " " + (u ? "<nil>" : u.error().Message()));
    }
    // Seven seconds don't divide a minute, so this result depends on the point from which Truncate
    // counts, which Go puts at the zero time.
    o.Emit("truncate", key, Describe(t.Truncate(Hour)) + " " + Describe(t.Truncate(Second * 7)));
    // Both calls leave the normal range of months and days. One year and thirteen months back are
    // 25 months: 2024-03-15 goes to 2022-02-15.
    o.Emit("adddate", key, Describe(t.AddDate(0, 1, 31)) + " " + Describe(t.AddDate(-1, -13, 0)));
    o.Emit("add", key, Describe(t.Add(Millisecond * -1500)) + " " + t.Sub(Time::Unix(0, 0)).String());
  }
  for (const auto& v : c.at("unmarshal_cases")) {
    auto t = Time::UnmarshalBinary(Unhex(v[0]));
    o.Emit("unmarshal", v[0], t ? Describe(*t) : "error " + t.error().Message());
  }
  const std::vector<std::vector<long>> dates = {{2026, 13, 1}, {2026, 0, 0},  {2026, 2, 29},
                                                {2024, 2, 29}, {1, 1, 1},     {0, 1, 1},
                                                {-1, 12, 31},  {9999, 12, 32}, {2026, 1, -400}};
  for (const auto& d : dates) {
    // The fields carry into one another. The nanoseconds give one second and 5 ns, which cancels
    // the second of -1; 61 minutes and 25 hours make 26:01. For the row 2024-02-29 the result is
    // 2024-03-01 02:01:00.000000005.
    Time t = Time::Date(d[0], static_cast<Month>(d[1]), d[2], 25, 61, -1, 1000000005, UTC());
    o.Emit("date", Sprint(d), Describe(t));
    // The two programs can agree here only when they run with the same local time zone.
    t = Time::Date(d[0], static_cast<Month>(d[1]), d[2], 1, 30, 0, 0, Local());
    o.Emit("datelocal", Sprint(d), Describe(t));
  }
  for (const char* sec : {"format", "string", "describe", "marshal", "truncate", "adddate", "add", "date", "datelocal"}) {
    CompareSection(o.lines, sec);
  }
  // Offsets with negative seconds do not survive Go's time round trip
  // (it reads the seconds byte unsigned); ours do.
  CompareSection(o.lines, "roundtrip", &negativeSeconds);
  // Version 2 with a negative offset: Go's time package reads the seconds byte
  // unsigned and so gets another offset back; ours reads it signed.
  std::set<std::string> signedSeconds = {"020000000e7791f7075bcd15fe5cff"};
  CompareSection(o.lines, "unmarshal", &signedSeconds);
}

TEST(TextOracle, TimeParse) {
  const auto& c = ReadCases();
  Ours o;
  for (const auto& v : c.at("parse_cases")) {
    std::string key = v[0] + " @ " + v[1];
    Result<Time> t;
    // The third field is optional and picks the function; it also goes into the key, so one layout
    // and text can be listed with and without a location.
    if (v.size() > 2) {
      t = ParseInLocation(v[0], v[1], LocationOf(v[2]));
      key += " in " + v[2];
    } else {
      t = Parse(v[0], v[1]);
    }
    // A parsed time is written back with its own layout, which shows a field that was read but
    // can't be reproduced.
    o.Emit("parse", key, t ? Describe(*t) + " back=" + t->Format(v[0]) : "error " + t.error().Message());
  }
  CompareSection(o.lines, "parse");
}

// Code points assigned after Unicode 13.0, as ICU knows them.
bool NewerThan13(char32_t r) {
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(r), age);
  // Only the major version counts: 13.0 stays in, 14 and 15 are left out. ICU gives an unassigned
  // code point the age 0, so those are compared as well.
  return age[0] > 13;
}

TEST(TextOracle, UnicodeClassesAndCase) {
  const auto& c = ReadCases();
  Ours o;
  std::set<std::string> newer;
  for (char32_t r = 0; r <= utf8::MaxRune; r++) {
    if (NewerThan13(r)) {
      // Has to be the same spelling as the key emitted below, upper-case hex without padding, or
      // the skip set would not match.
      newer.insert(Sprintf("%X", static_cast<uint32_t>(r)));
      continue;
    }
    std::string b;
    // Appends names in the fixed order of the calls. For the letter A the finished line is L Lu
    // print graphic sprint up=41 lo=61 ti=41 fold=61.
    auto flag = [&](bool ok, const char* name) {
      if (ok) {
        b += name;
        b += ' ';
      }
    };
    flag(unicode::IsLetter(r), "L");
    flag(unicode::IsMark(r), "M");
    flag(unicode::IsNumber(r), "N");
    flag(unicode::IsDigit(r), "Nd");
    flag(unicode::IsPunct(r), "P");
    flag(unicode::IsSymbol(r), "S");
    flag(unicode::IsControl(r), "Cc");
    flag(unicode::IsUpper(r), "Lu");
    flag(unicode::IsLower(r), "Ll");
    flag(unicode::IsTitle(r), "Lt");
    flag(unicode::IsPrint(r), "print");
    flag(unicode::IsGraphic(r), "graphic");
    flag(unicode::IsSpace(r), "space");
    flag(unicode::IsPrint(r), "sprint");  // Quote's notion of printable
    char32_t up = unicode::ToUpper(r), lo = unicode::ToLower(r), ti = unicode::ToTitle(r),
             fold = unicode::SimpleFold(r);
    // A code point without a flag and without a case mapping, such as the unassigned U+0378, gets
    // no line. The oracle has to leave out the same ones, since a key on one side alone is a
    // difference.
    if (b.empty() && up == r && lo == r && ti == r && fold == r) continue;
    b += Sprintf("up=%X lo=%X ti=%X fold=%X", static_cast<uint32_t>(up), static_cast<uint32_t>(lo),
                 static_cast<uint32_t>(ti), static_cast<uint32_t>(fold));
    o.Emit("rune", Sprintf("%X", static_cast<uint32_t>(r)), b);
  }
  CompareSection(o.lines, "rune", &newer);

  for (const auto& p : c.at("fold_pairs")) {
    o.Emit("equalfold", p[0] + " " + p[1], strings::EqualFold(p[0], p[1]) ? "true" : "false");
  }
  CompareSection(o.lines, "equalfold");

  for (const auto& v : c.at("utf8_inputs")) {
    const std::string& s = v[0];
    std::string parts;
    // Steps through the text by the size each decoding returns, so that size must not be 0 while
    // text remains. In Go an invalid byte counts as U+FFFD with size 1: the bytes 61 ff give
    // 61/1,FFFD/1.
    for (std::string_view rest = s; !rest.empty();) {
      auto d = utf8::DecodeRune(rest);
      if (!parts.empty()) parts += ',';
      parts += Sprintf("%X/%d", static_cast<uint32_t>(d.rune), d.size);
      rest.remove_prefix(static_cast<std::size_t>(d.size));
    }
    // These are asked on empty input as well, where the loop above does not run; Go answers U+FFFD
    // with size 0.
    auto last = utf8::DecodeLastRune(s);
    auto first = utf8::DecodeRune(s);
    o.Emit("utf8", s,
           Sprintf("%s first=%X/%d last=%X/%d count=%d valid=%t", parts, static_cast<uint32_t>(first.rune),
                   first.size, static_cast<uint32_t>(last.rune), last.size, utf8::RuneCount(s),
                   utf8::ValidString(s)));
  }
  CompareSection(o.lines, "utf8");
}

struct Inner {
  std::vector<long> N;
  // The name is that of the Go type, not of the C++ one, because %#v prints it.
  static constexpr std::string_view kTypeName = "main.Inner";
  void Fields(FieldSink& f) const { f("N", N); }
};
struct Record {
  long A;
  std::string B;
  Inner C;
  double D;
  static constexpr std::string_view kTypeName = "main.T";
  // Hands the members over by name in the order in which they are to be printed; swapping two
  // calls would change the text.
  void Fields(FieldSink& f) const {
    f("A", A);
    f("B", B);
    f("C", C);
    f("D", D);
  }
};

TEST(TextOracle, ErrorsAndMiscVerbs) {
  Ours o;
  const Error base = NewError("Config file is too large");
  // The message becomes: failed to load "/x" Config file is too large. The lines below check that
  // the wrapped error can still be found, not just that its text is there.
  Error wrapped = Errorf("failed to load %q %w", "/x", base);
  o.Emit("errors", "wrap",
         wrapped.Message() + " " + (Is(wrapped, base) ? "true" : "false") + " " +
             (Unwrap(wrapped) == base ? "true" : "false"));
  o.Emit("errors", "wrapv", Errorf("ctx: %v", base).Message());
  o.Emit("errors", "nil", Sprintf("%v|%s|%d", Error(), Error(), Error()));
  o.Emit("errors", "errverbs",
         Sprintf("%v|%s|%q|%x|%10v|%-6v|", base, base, NewError("a\"b"), NewError("hi"), NewError("boom"),
                 NewError("x")));
  // In Go %w accepts errors only; a string gives x %!w(string=notanerror).
  o.Emit("errors", "badw", Errorf("x %w", "notanerror").Message());
  o.Emit("errors", "nilw", Errorf("x %w", Error()).Message());
  CompareSection(o.lines, "errors");

  // Wrong calls are part of the format's contract: Go doesn't fail but writes the complaint into
  // the result, here 1 %!d(MISSING) %!s(MISSING).
  o.Emit("misc", "missing", Sprintf("%d %d %s", 1L));
  o.Emit("misc", "extra", Sprintf("a", 1L, "x"));
  o.Emit("misc", "noverb", Sprintf("%"));
  o.Emit("misc", "noverb2", Sprintf("%-"));
  o.Emit("misc", "percent", Sprintf("100%% %5%|%-5%|"));
  // A star takes its number from the arguments, ahead of the value. A negative width means
  // left-justified, so -4 with x gives x and three spaces.
  o.Emit("misc", "star", Sprintf("%*d|%-*d|%.*f|%*s|", 5L, 1L, 5L, 2L, 2L, 3.14159, -4L, "x"));
  o.Emit("misc", "badwidth", Sprintf("%*d", "x", 1L));
  o.Emit("misc", "badprec", Sprintf("%.*d", "x", 1L));
  o.Emit("misc", "badverb", Sprintf("%z %!", 5L, "s"));
  // The two bytes are one UTF-8 letter; the verb has to be read as a rune, or the message would
  // contain half a character.
  o.Emit("misc", "unicodeverb", Sprintf("%\xc3\xa9", 5L));
  o.Emit("misc", "bool", Sprintf("%v|%t|%5t|%-6t|%d|%s", true, false, true, false, true, true));
  o.Emit("misc", "nil", Sprintf("%v|%d|%s", nullptr, nullptr, nullptr));
  o.Emit("misc", "slice",
         Sprintf("%v|%d|%x|%q|%s|%5v", std::vector<long>{1, 2, 3}, std::vector<long>{-1, 2},
                 std::vector<long>{10, 255}, std::vector<std::string>{"a", "b"}, std::vector<std::string>{"x"},
                 std::vector<long>{7}));
  o.Emit("misc", "emptyslice", Sprintf("%v|%v", std::vector<long>{}, std::vector<std::string>{}));
  // Go prints maps in key order, so the first one reads map[a:1 b:2] whatever the order of
  // insertion.
  o.Emit("misc", "map",
         Sprintf("%v|%d", std::map<std::string, long>{{"b", 2}, {"a", 1}}, std::map<long, long>{{3, 1}, {1, 2}}));
  o.Emit("misc", "types",
         Sprintf("%T|%T|%T|%T|%T|%T|%T|%T|%T|%T|%T", 1L, "s", 2.5, 1.0f, true, uint8_t{1}, int8_t{1},
                 std::vector<long>{}, std::vector<std::string>{}, 1UL, int16_t{1}));
  o.Emit("misc", "sharpv",
         Sprintf("%#v|%#v|%#v|%#v|%#v|%#v|%#v|%#v", "a\"b", 42L, 42UL, 1.0, 1e6, true, std::vector<long>{1, 2},
                 std::vector<std::string>{"a"}));
  o.Emit("misc", "plusv", Sprintf("%+v|%+v|%+v|%+v", "s", 42L, 1.5, std::vector<long>{-1}));
  o.Emit("misc", "duration",
         Sprintf("%v|%s|%d|%q|%T|%10v|", Millisecond * 1500, Minute, Second, Hour, Second, Millisecond));
  // Values outside the names are legal input; Go writes %!Month(13) and %!Weekday(9).
  o.Emit("misc", "month",
         Sprintf("%v|%d|%s|%v|%v", Month::September, Month::September, static_cast<Month>(13), Weekday::Sunday,
                 static_cast<Weekday>(9)));
  // Sprint puts a space between two operands only when neither is a string, which makes this a1
  // 2bc3.5 true false.
  o.Emit("misc", "sprint", Sprint("a", 1L, 2L, "b", "c", 3.5, true, false));
  o.Emit("misc", "sprint2", Sprint(1L, 2L) + "|" + Sprint("a", "b") + "|" + Sprint(nullptr, nullptr));
  std::vector<uint8_t> hi = {'h', 'i'}, ab = {0xab}, onetwo = {1, 2}, an = {'a', '\n'};
  o.Emit("misc", "bytes", Sprintf("%v|%s|%x|%X|% x|%q|%d", hi, hi, hi, ab, onetwo, an, onetwo));
  o.Emit("misc", "widthprec",
         Sprintf("%6.2f|%-8.3s|%08.3f|%+.1e|%x|%X|% X", 3.14159, "abcdef", -3.14159, 12345.678, -255L, -255L, "hi"));
  o.Emit("misc", "hugewidth", Sprintf("%10000000000d", 1L));
  // Nested on purpose: the struct inside and its slice have to follow the outer verb. Under %v the
  // record reads {1 x y {[2 3]} 0.5}.
  Record v{1, "x y", Inner{{2, 3}}, 0.5};
  o.Emit("misc", "record", Sprintf("%v|%+v|%#v|%d|%5v", v, v, v, Inner{{4}}, Inner{{4}}));
  CompareSection(o.lines, "misc");
}

}  // namespace
}  // namespace tarnisol::platform
