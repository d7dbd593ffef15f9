// Pattern compilation and the pattern search shared by the processors.
#pragma once

#include <re2/re2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "timegrinder/quickmatch.hpp"
#include "timegrinder/timegrinder.hpp"

namespace tarnisol::timegrinder {

struct Pattern {
  Pattern(std::string_view text, const re2::RE2::Options& opt);
  re2::RE2 re;
  // Every match starts at the start of the text (set for patterns known to
  // begin with "^" outside any alternation).
  bool anchored = false;
  // For the built-in patterns: matches at the start of a text without the
  // engine (null when the pattern is beyond it).
  std::unique_ptr<const detail::QuickMatcher> quick;

  struct Bytes {
    unsigned char lo, hi;
  };
  // The bytes a match can start with (lo > hi when not known). Worked out
  // at the first search, not when compiling: that takes a DFA of its own,
  // which start-up with many patterns from configuration need not pay for.
  Bytes FirstBytes() const {
    const uint32_t r = range_.load(std::memory_order_acquire);
    if ((r & kKnown) != 0) return {static_cast<unsigned char>(r >> 8), static_cast<unsigned char>(r)};
    return firstBytesSlow();
  }

 private:
  static constexpr uint32_t kKnown = 1U << 16;
  Bytes firstBytesSlow() const;
  // kKnown | lo << 8 | hi once worked out (the same value from any thread).
  mutable std::atomic<uint32_t> range_{0};
};

namespace detail {

// Patterns from configuration may be large: compiling one may take this much
// memory at most (RE2's own default), so a huge pattern fails to compile.
inline constexpr int64_t kMaxRegexMemory = 8 << 20;

// Plain patterns whose program QuickMatcher::ProgramBound bounds by this
// many instructions are far below what the engine compiles within
// kMaxRegexMemory (programs of hundreds of thousands of instructions), so
// once they parse they cannot fail to compile.
inline constexpr std::size_t kParsedOnlyProgram = 4096;

// Patterns compiled in this process so far, by any of the functions below.
uint64_t CompiledPatterns();

// A compile error carries RE2's own text.
std::pair<RegexPtr, Error> Compile(std::string_view pattern);
// The parse alone, with the options and the failure texts of Compile: a
// pattern it takes fails to compile only when its program is too large.
Error CheckSyntax(std::string_view pattern);
// For a pattern known to compile; a failure still gives a pattern, one that
// matches nothing.
RegexPtr CompileChecked(std::string_view pattern);
// For the built-in patterns, which all compile; `anchored` as in Pattern.
RegexPtr MustCompile(std::string_view pattern, bool anchored = false);

// The leftmost match of p in `subject`, searched as a text of its own (so
// "^" and "\A" match at its start only). A match at the very start is the
// leftmost one: when the first byte can start a match, an anchored search,
// which needs one forward pass, is tried first.
inline bool Find(const Pattern& p, std::string_view subject, std::string_view& m) {
  re2::StringPiece text(subject.data(), subject.size());
  re2::StringPiece sm;
  if (!subject.empty()) {
    const auto first = static_cast<unsigned char>(subject[0]);
    const Pattern::Bytes b = p.FirstBytes();
    if (first >= b.lo && first <= b.hi) {
      const int q = p.quick ? p.quick->MatchAtStart(subject) : detail::QuickMatcher::kUnsure;
      if (q >= 0) {
        m = subject.substr(0, static_cast<std::size_t>(q));
        return true;
      }
      if (q == detail::QuickMatcher::kUnsure && p.re.Match(text, 0, text.size(), re2::RE2::ANCHOR_START, &sm, 1)) {
        m = std::string_view(sm.data(), sm.size());
        return true;
      }
    }
  }
  if (p.anchored) return false;
  if (!p.re.Match(text, 0, text.size(), re2::RE2::UNANCHORED, &sm, 1)) return false;
  m = std::string_view(sm.data(), sm.size());
  return true;
}

enum class Verdict { Accept, Refuse, Stop };

// The search loop: each match of re, unless the exclusion pattern is found in
// the text right after it, is handed to judge(text, time&). Accept gives the
// time and the match's position in the data; Stop ends the search; Refuse
// goes on after the match (one byte past an empty match, so a pattern that
// matches the empty text cannot hold the loop).
template <class Judge>
ExtractResult Search(const Pattern& re, const Pattern* excl, std::string_view data, Judge&& judge) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::string_view rest = data.substr(pos), m;
    if (!Find(re, rest, m)) break;
    const std::size_t start = static_cast<std::size_t>(m.data() - rest.data());
    const std::size_t end = start + m.size();
    if (excl != nullptr && end < rest.size()) {
      std::string_view ignored;
      if (Find(*excl, rest.substr(end), ignored)) break;
    }
    ExtractResult r;
    Verdict v = judge(m, r.time);
    if (v == Verdict::Stop) break;
    if (v == Verdict::Accept) {
      r.ok = true;
      r.offset = static_cast<int64_t>(pos + start);
      return r;
    }
    pos += m.empty() ? end + 1 : end;
  }
  return {};
}

// The leftmost match, refused when the exclusion pattern is found after it.
MatchResult MatchPattern(const Pattern& re, const Pattern* excl, std::string_view data);

// The processor search's acceptance: not the zero instant, and valid as read
// or, for a year-0 time, with its year completed.
bool Acceptable(const TimestampWindow& w, const Time& t, platform::TimeSource* time);

}  // namespace detail
}  // namespace tarnisol::timegrinder
