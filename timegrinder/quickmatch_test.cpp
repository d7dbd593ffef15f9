/*
 * Checks the small matcher against RE2 itself, which serves as the reference. The first test gives
 * every pattern and text to both and compares the match lengths, passing over answers the matcher
 * declines to give. The second compares RE2's program size with the matcher's bound, and the third
 * holds patterns that must be refused and texts that must stay undecided. The random generators
 * have constant seeds, so a failing case comes back on the next run.
 */
#include "timegrinder/quickmatch.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "timegrinder/search.hpp"
#include "timegrinder/timegrinder.hpp"

namespace tarnisol::timegrinder::detail {
namespace {

// The engine's own anchored answer: the oracle.
int EngineAtStart(const re2::RE2& re, std::string_view text) {
  re2::StringPiece sm;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::ANCHOR_START, &sm, 1)) {
    return QuickMatcher::kNoMatch;
  }
  // An empty match gives 0, which stays distinct from kNoMatch (-1).
  return static_cast<int>(sm.size());
}

// Texts near what the patterns look for: written timestamps, cut at every
// length, with single bytes changed, and noise.
std::vector<std::string> Texts() {
  // Month, day and hour have one digit and the fraction starts with a zero (.060504030), so padded
  // and unpadded layouts write different texts.
  const Time t = Time::Date(2024, platform::Month::May, 1, 9, 8, 7, 60504030, platform::UTC());
  std::vector<std::string> base = {
      "", " ", "Sept 1 2024", "01-Sept-2024 09:08:07.6", "1-2-2024 9:08:07.123456789", "2024-05-01T09:08:07.+0000",
      "2024-05-01T09:08:07.\xff+0000", "2024-05-01T09:08:07.\xc3\xa9+0000", "May  1 09:08:07 2024x",
      "2024-05-01T09:08:07123-07:00", "05/01/2024 9:08:07 AM", "01/05/2024 09:08:07,1234567",
      " +0000 rest", "+0000", "-07:00", "Z", "ZZ", std::string(5000, '7'),
      "2024-05-01T09:08:" + std::string(3000, '0') + "x"};
  for (const auto& spec : Builtins()) {
    if (spec.format.empty()) continue;
    base.push_back(t.Format(spec.format) + " tail");
    base.push_back(t.Format(spec.format));
  }
  std::vector<std::string> out;
  std::mt19937 rng(12);
  const char subst[] = {'0', '9', ' ', '\t', '\n', '.', ',', ':', '-', '+', 'Z', 'J', 'a', 'P', 'M', '\xff', '\x80'};
  for (const auto& b : base) {
    out.push_back(b);
    // Proper prefixes of at most 39 bytes; the whole text went in just above.
    for (std::size_t n = 0; n < b.size() && n < 40; n++) out.push_back(b.substr(0, n));
    for (int k = 0; k < 40 && !b.empty(); k++) {
      std::string m = b;
      // Only the first 40 bytes are changed, where a match from the start is decided. The loop's
      // test for an empty text keeps this remainder from dividing by zero.
      m[rng() % std::min<std::size_t>(m.size(), 40)] = subst[rng() % sizeof subst];
      out.push_back(m);
    }
  }
  return out;
}

TEST(QuickMatcher, AgreesWithTheEngineOnTheBuiltInPatterns) {
  std::vector<std::string> patterns;
  for (const auto& spec : Builtins()) {
    if (spec.format.empty()) continue;  // the epoch kinds have matchers of their own
    patterns.emplace_back(spec.pattern);
    if (!spec.exclusion.empty()) patterns.emplace_back(spec.exclusion);
  }
  // Forms beyond the table: nested groups, open repeats, ranges, fixed
  // repeats inside groups and of ".".
  for (const char* p : {"(a|ab)(c|bcd)(d+)?d*", "[a-c-]+x?", "(?:x|y){1}z{2,}", "^a{2,3}", "(\\d+|\\d+\\.)\\.5",
                        "[\\d\\s]*;", "(a(b|c)?)?d", "(\\d{4}-|\\d{2})\\d{2}", ".{3}\\d"}) {
    patterns.emplace_back(p);
  }
  const auto texts = Texts();
  for (const auto& p : patterns) {
    SCOPED_TRACE(p);
    auto q = QuickMatcher::Build(p);
    ASSERT_NE(q, nullptr);
    re2::RE2::Options opt;
    opt.set_log_errors(false);
    re2::RE2 re(p, opt);
    ASSERT_TRUE(re.ok());
    int sure = 0;
    for (const auto& t : texts) {
      const int got = q->MatchAtStart(t);
      if (got == QuickMatcher::kUnsure) continue;
      sure++;
      ASSERT_EQ(got, EngineAtStart(re, t)) << "text " << testing::PrintToString(t);
    }
    // Skipped answers prove nothing, so more than half must be definite; a matcher that is always
    // unsure would otherwise pass.
    EXPECT_GT(sure, static_cast<int>(texts.size()) / 2);
  }
}

// The bound is above the engine's own program size for every pattern the
// matcher takes: the built-in ones, the forms of custom formats, and random
// ones from the syntax it takes.
TEST(QuickMatcher, ProgramBoundHoldsTheEnginesProgram) {
  std::vector<std::string> patterns;
  for (const auto& spec : Builtins()) {
    // Rows without a layout stay in here, because a pattern that Build refuses is skipped in the
    // loop below.
    patterns.emplace_back(spec.pattern);
    if (!spec.exclusion.empty()) patterns.emplace_back(spec.exclusion);
  }
  for (const char* p : {"\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(?:Z|[+-]\\d{2}:\\d{2})", "[A-Z][a-z]{2} [ \\d]\\d",
                        ".{60}", "(a|ab)(c|bcd)(d+)?d*", "[a-c-]+x?", "^a{2,3}", "[\\d\\s]*;", "(a(b|c)?)?d",
                        "[acegikmoqsuwy]{0,1000}", "\\d{1000}", "(?:x|y){1}z{999,}"}) {
    patterns.emplace_back(p);
  }
  std::mt19937 rng(7);
  const char* atoms[] = {"\\d", "[a-c]", "x", ".", "\\s", "[+-]", "[0-9a-fA-F]", "[acegikmoqsuwy]", "(?:a|bc)", "(x|y.)",
                         "(?:\\d[a-z]+|[xz]{2})"};
  // The empty entry stands twice, so two atoms in ten carry no repeat. A group followed by "*" or
  // "{3}" makes Build refuse the whole pattern.
  const char* repeats[] = {"", "", "?", "*", "+", "{3}", "{2,5}", "{4,}", "{120}", "{0,40}"};
  for (int i = 0; i < 3000; i++) {
    std::string p;
    for (int n = 1 + static_cast<int>(rng() % 8); n > 0; n--) {
      p += atoms[rng() % std::size(atoms)];
      p += repeats[rng() % std::size(repeats)];
    }
    patterns.push_back(p);
  }
  re2::RE2::Options opt;
  opt.set_log_errors(false);
  // With the memory limit of configured patterns, the check of re.ok() also shows that each
  // pattern taken compiles within it.
  opt.set_max_mem(kMaxRegexMemory);
  int taken = 0;
  for (const auto& p : patterns) {
    auto q = QuickMatcher::Build(p);
    if (q == nullptr) continue;
    taken++;
    re2::RE2 re(p, opt);
    ASSERT_TRUE(re.ok()) << p;
    ASSERT_LE(static_cast<std::size_t>(re.ProgramSize()), q->ProgramBound()) << p;
  }
  // Guards against a Build that refuses nearly everything and leaves the loop with nothing to
  // compare.
  EXPECT_GT(taken, 1000);
}

TEST(QuickMatcher, LeavesToTheEngineWhatItDoesNotTake) {
  for (const char* p : {"[^a]", "a*?", "a+?", "a{2}{3}", "(?i)jan", "(?P<n>a)", "a$", "a^", "\\D", "\\w", "(a|)",
                        "(a*)?", "(ab)+", "é", "x{1", "a|b)", "(a", "[a", "\\", "[z-a]", "\\bx", ""}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(QuickMatcher::Build(p), nullptr);
  }
  // Non-ASCII bytes under "." and long backtracking are not answered.
  auto dot = QuickMatcher::Build("a.b");
  ASSERT_NE(dot, nullptr);
  // The literal is split because "\xa9b" would be read as one longer hex escape. The engine would
  // take the two bytes as one character and match all four.
  EXPECT_EQ(dot->MatchAtStart("a\xc3\xa9" "b"), QuickMatcher::kUnsure);
  EXPECT_EQ(dot->MatchAtStart("axb"), 3);
  auto slow = QuickMatcher::Build("\\d+\\.?\\d*x");
  ASSERT_NE(slow, nullptr);
  // Without an "x" every split of the digits between the two runs fails, about five billion for
  // 100000 digits, so the step limit has to end the attempt.
  EXPECT_EQ(slow->MatchAtStart(std::string(100000, '1')), QuickMatcher::kUnsure);
}

}  // namespace
}  // namespace tarnisol::timegrinder::detail
