// A small backtracking matcher for the plain patterns of the built-in
// processors, asked only whether a pattern matches at the very start of a
// text. It gives the same leftmost-first match as the regexp engine, at a
// fraction of the cost for the short matches of timestamps; anything it is
// not sure of (syntax it does not take, a non-ASCII byte under ".", a match
// that takes too many steps) it leaves to the engine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace tarnisol::timegrinder::detail {

class QuickMatcher {
 public:
  // Null when the pattern uses anything but literals, classes without
  // negation, \d, \s, ".", greedy ?, *, +, {n}, {n,}, {n,m}, groups (plain
  // or "(?:") with alternatives that cannot match the empty text, taken at
  // most once, and "^" at its very start; or with more than 64 different
  // byte sets.
  static std::unique_ptr<QuickMatcher> Build(std::string_view pattern);

  // More instructions than the regexp engine compiles the pattern into:
  // two per byte range of an atom and two more, 64 for ".", two per group
  // and per alternative, each for every copy a repeat may make, and 64 for
  // the program's own.
  std::size_t ProgramBound() const;

  static constexpr int kNoMatch = -1;
  static constexpr int kUnsure = -2;
  // The length of the match that starts at text[0], kNoMatch, or kUnsure.
  int MatchAtStart(std::string_view text) const;

  struct Node;
  using Seq = std::vector<Node>;
  struct Node {
    // kSingle: exactly one byte; kEnd closes a sequence.
    enum Kind : uint8_t { kSingle, kRepeat, kGroup, kEnd };
    Kind kind = kRepeat;
    bool dot = false;                // "." (non-ASCII bytes: unsure)
    int min = 1, max = 1;            // max < 0: unbounded
    uint64_t bit = 0;                // the node's set in the class table
    uint64_t set[4] = {0, 0, 0, 0};  // bytes of a one-byte atom
    std::vector<Seq> alts;           // a group, when not empty
  };

 private:
  Seq seq_;  // closed by an end node, as every alternative
  std::array<uint64_t, 256> classes_{};  // byte -> bits of the sets holding it
};

}  // namespace tarnisol::timegrinder::detail
