/*
 * Checks the values Startup makes, both patterns against sample lines, the mask rule, the slot
 * allocator and the exit on a bad pattern. loadCases turns each line of a text file into a Case
 * whose groups have the same form that PatternCases builds from the match, so the two compare as
 * strings. Startup's values belong to the whole process, so StartupValues, which first expects
 * them unset, has to run before PatternCases.
 */
#include "ingest/processors/processors.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tarnisol::processors {
namespace {

constexpr char kCases[] = TARNISOL_SOURCE_DIR "/ingest/processors/testdata/ise_cases.txt";

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'v': out += '\v'; break;
      case 'x':
        // Two hex digits follow the x, so \x41 gives A; std::stoi throws when there is no digit.
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      default: out += c;
    }
  }
  return out;
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> f;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    // At the last field tab is npos, and substr cuts the huge count at the end of the line. Empty
    // fields are kept.
    f.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return f;
    start = tab + 1;
  }
}

struct Case {
  std::string pattern, input;
  bool match = false;
  std::vector<std::string> groups;  // "-" or "=text"
};

std::vector<Case> loadCases() {
  std::vector<Case> out;
  std::ifstream in(kCases);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Splitting comes before unescaping, so a \t written inside a field becomes part of its text
    // and does not divide it.
    auto f = split(line);
    Case c{f.at(0), unescape(f.at(1))};
    c.match = f.at(2) != "!";
    if (c.match) {
      // A lone "=" expects a group that matched empty text, which differs from "-", a group that
      // took no part.
      for (std::size_t i = 2; i < f.size(); i++) c.groups.push_back(f[i][0] == '=' ? "=" + unescape(f[i].substr(1)) : "-");
    }
    out.push_back(std::move(c));
  }
  return out;
}

TEST(Processors, StartupValues) {
  EXPECT_EQ(iseHeaderPattern, nullptr);
  EXPECT_TRUE(fullIPv4Mask.empty());
  EXPECT_EQ(sharedSetAllocator, nullptr);
  Startup();
  Startup();  // once per process

  ASSERT_NE(iseHeaderPattern, nullptr);
  ASSERT_NE(iseMessagePattern, nullptr);
  EXPECT_EQ(kIseHeaderPattern.size(), 144u);
  EXPECT_EQ(kIseMessagePattern.size(), 140u);
  EXPECT_EQ(iseHeaderPattern->pattern(), kIseHeaderPattern);
  EXPECT_EQ(iseMessagePattern->pattern(), kIseMessagePattern);
  EXPECT_EQ(iseHeaderPattern->NumberOfCapturingGroups(), 8);
  EXPECT_EQ(iseMessagePattern->NumberOfCapturingGroups(), 8);
  // Unnamed groups take numbers too: the header's offset is group 2, so host is 3. In a message,
  // fraction and offset are 2 and 3, so seq is 4.
  const std::map<std::string, int> headerNames{{"ts", 1}, {"host", 3}, {"cat", 4}, {"msgid", 5},
                                               {"total", 6}, {"seq", 7}, {"body", 8}};
  const std::map<std::string, int> messageNames{{"ts", 1}, {"seq", 4}, {"ode", 5},
                                                {"sev", 6}, {"class", 7}, {"body", 8}};
  EXPECT_EQ(iseHeaderPattern->NamedCapturingGroups(), headerNames);
  EXPECT_EQ(iseMessagePattern->NamedCapturingGroups(), messageNames);

  // Exactly 4 and 16 bytes, no IPv4-in-IPv6 form.
  EXPECT_EQ(fullIPv4Mask, std::vector<uint8_t>(4, 0xFF));
  EXPECT_EQ(fullIPv4Mask.capacity(), 4u);
  EXPECT_EQ(fullIPv6Mask, std::vector<uint8_t>(16, 0xFF));
  EXPECT_EQ(fullIPv6Mask.capacity(), 16u);

  ASSERT_NE(sharedSetAllocator, nullptr);
  EXPECT_EQ(sharedSetAllocator->set().size(), 1024u);
  for (entry::Entry* slot : sharedSetAllocator->set()) EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(sharedSetAllocator->allocSize(), 1024);
  EXPECT_EQ(sharedSetAllocator->reallocSize(), 16);
  EXPECT_TRUE(sharedSetAllocator->TryLock());
  sharedSetAllocator->Unlock();
}

TEST(Processors, PatternCases) {
  Startup();
  auto cases = loadCases();
  // An unopened case file gives an empty list; this count keeps the test from passing with nothing
  // checked.
  ASSERT_GE(cases.size(), 25u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + ": " + c.input);
    const re2::RE2* re = c.pattern == "header" ? iseHeaderPattern : iseMessagePattern;
    re2::StringPiece groups[9];
    bool ok = re->Match(c.input, 0, c.input.size(), re2::RE2::UNANCHORED, groups, 9);
    ASSERT_EQ(ok, c.match);
    if (!ok) continue;
    ASSERT_EQ(c.groups.size(), 8u);
    for (int i = 1; i <= 8; i++) {
      // Null data marks a group that took no part, such as the offset of a header without one; an
      // empty match has a non-null pointer.
      std::string got = groups[i].data() == nullptr ? "-" : "=" + std::string(groups[i]);
      EXPECT_EQ(got, c.groups[i - 1]) << "group " << i;
    }
  }
}

// The cases sit around byte edges: 20 ones are 8 + 8 + 4, giving FF FF F0 00, and 121 are fifteen
// full bytes and one bit, giving 80 last.
TEST(Processors, PrefixMaskRule) {
  struct Case {
    int ones;
    std::size_t width;
    std::vector<uint8_t> want;
  } cases[] = {
      {0, 4, {0, 0, 0, 0}},
      {1, 4, {0x80, 0, 0, 0}},
      {7, 4, {0xFE, 0, 0, 0}},
      {8, 4, {0xFF, 0, 0, 0}},
      {20, 4, {0xFF, 0xFF, 0xF0, 0}},
      {32, 4, {0xFF, 0xFF, 0xFF, 0xFF}},
      {64, 16, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
      {121, 16, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}},
  };
  for (const auto& c : cases) {
    auto m = prefixMask(c.ones, c.width);
    EXPECT_EQ(m, c.want) << c.ones << "/" << c.width;
    EXPECT_EQ(m.capacity(), c.width);
  }
}

TEST(Processors, SetAllocatorRuns) {
  SetAllocator a(kSetAllocSize, kSetReallocSize);
  a.Lock();
  EXPECT_FALSE(a.TryLock());
  auto run = a.Get(10);
  ASSERT_EQ(run.size(), 10u);
  entry::Entry* marker = reinterpret_cast<entry::Entry*>(&a);
  run[3] = marker;
  // A later run is empty again and the set keeps its length while it is
  // long enough.
  EXPECT_EQ(a.Get(10)[3], nullptr);
  EXPECT_EQ(a.set().size(), 1024u);
  // 2000 exceeds the 1024 slots, so the set grows to 2000 + 16 = 2016. The earlier runs must not
  // be used after this call.
  auto big = a.Get(2000);
  EXPECT_EQ(big.size(), 2000u);
  EXPECT_EQ(a.set().size(), 2016u);
  a.Unlock();
  EXPECT_TRUE(a.TryLock());
  a.Unlock();
}

TEST(ProcessorsDeathTest, RejectedPatternStops) {
  // The unclosed group makes the engine refuse the pattern. The exit happens in a child process,
  // whose standard error is matched against the text.
  EXPECT_EXIT(mustCompile("(?P<ts>\\d+"), ::testing::ExitedWithCode(2), "missing \\)");
}

}  // namespace
}  // namespace tarnisol::processors
