/*
 * Matches a small subset of regular expressions at the start of a text, without the full engine.
 * Build parses the pattern into nodes, unrolls short fixed repeats and then gives each distinct
 * byte set a bit in a 256-entry table; a pattern outside the subset yields null. MatchAtStart
 * walks the nodes with greedy backtracking and returns the end of the match, kNoMatch, or kUnsure
 * when it cannot decide. The built matcher is only read while matching, as the changing state
 * lives in a Run made for each call.
 */
#include "timegrinder/quickmatch.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>

namespace tarnisol::timegrinder::detail {

namespace {

using Node = QuickMatcher::Node;
using Seq = QuickMatcher::Seq;

// The set is 256 bits in four words: 'A' is 65, so it is bit 1 of word 1.
void Add(Node& n, unsigned char b) { n.set[b >> 6] |= uint64_t{1} << (b & 63); }
void AddRange(Node& n, unsigned char lo, unsigned char hi) {
  // The counter is wider than a byte, so the loop would still end with hi at 255.
  for (unsigned c = lo; c <= hi; c++) Add(n, static_cast<unsigned char>(c));
}

bool IsPunct(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

// "\d" and "\s" (the engine's Perl classes, ASCII only), or an escaped
// punctuation character.
bool Escape(char c, Node& n) {
  if (c == 'd') {
    AddRange(n, '0', '9');
  } else if (c == 's') {
    for (char b : {'\t', '\n', '\f', '\r', ' '}) Add(n, static_cast<unsigned char>(b));
  } else if (IsPunct(c)) {
    Add(n, static_cast<unsigned char>(c));
  } else {
    // Other letters and digits, as in "\A" or "\D", make the whole pattern unsupported.
    return false;
  }
  return true;
}

// Recursive descent with i_ as the cursor. A false from any method abandons the whole pattern, so
// half-filled nodes and an unrestored depth_ do no harm.
class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  bool Whole(Seq& out) {
    // A leading "^" adds nothing, since matching is tried only at the start of the text.
    if (!p_.empty() && p_[0] == '^') i_ = 1;
    std::vector<Seq> alts;
    // A stray ")" stops the parse early and shows up as i_ short of the end. Alternation is
    // accepted only inside a group.
    if (!Alternatives(alts) || i_ != p_.size() || alts.size() != 1) return false;
    out = std::move(alts[0]);
    return true;
  }

 private:
  bool More() const { return i_ < p_.size(); }
  char Peek() const { return p_[i_]; }

  bool Alternatives(std::vector<Seq>& alts) {
    // The top level counts as one, so groups may nest seven deep. This also bounds the recursion
    // in Unroll and AssignClasses.
    if (++depth_ > 8) return false;
    for (;;) {
      Seq s;
      if (!Sequence(s)) return false;
      alts.push_back(std::move(s));
      if (More() && Peek() == '|') {
        i_++;
        continue;
      }
      break;
    }
    depth_--;
    return true;
  }

  bool Sequence(Seq& s) {
    // Each atom takes at least one character of the pattern.
    s.reserve(std::min<std::size_t>(p_.size() - i_, 64));
    while (More() && Peek() != '|' && Peek() != ')') {
      Node n;
      if (!Atom(n) || !Repeat(n)) return false;
      s.push_back(std::move(n));
    }
    return true;
  }

  bool Atom(Node& n) {
    const char c = p_[i_++];
    switch (c) {
      case '(': {
        if (More() && Peek() == '?') {
          if (p_.substr(i_, 2) != "?:") return false;
          i_ += 2;
        }
        if (!Alternatives(n.alts) || !More() || Peek() != ')') return false;
        i_++;
        // Refuses a group with an alternative that can match nothing, so a group that is entered
        // takes at least one byte.
        for (const Seq& alt : n.alts) {
          bool nullable = true;
          for (const Node& x : alt) nullable = nullable && x.min == 0;
          if (nullable) return false;
        }
        return true;
      }
      case '[':
        return Class(n);
      case '\\':
        return More() && Escape(p_[i_++], n);
      case '.':
        // The set holds ASCII only; the flag lets Run tell a non-ASCII byte, which "." might
        // accept, from a real mismatch.
        n.dot = true;
        for (unsigned b = 0; b < 0x80; b++) {
          if (b != '\n') Add(n, static_cast<unsigned char>(b));
        }
        return true;
      case '^':
      case '$':
      case '*':
      case '+':
      case '?':
      case '{':
      case '}':
      case ']':
        return false;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
        Add(n, static_cast<unsigned char>(c));
        return true;
    }
  }

  bool Class(Node& n) {
    if (!More() || Peek() == '^' || Peek() == ']') return false;
    while (More() && Peek() != ']') {
      char c = p_[i_++];
      if (c == '\\') {
        if (!More() || !Escape(p_[i_++], n)) return false;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == '[') return false;
      // "-" forms a range only with a character after it: in "[+-]" it is followed by "]" and is
      // added as itself on the next turn.
      if (i_ + 1 < p_.size() && Peek() == '-' && p_[i_ + 1] != ']') {
        const char hi = p_[i_ + 1];
        if (hi == '\\' || static_cast<unsigned char>(hi) < 0x20 || static_cast<unsigned char>(hi) >= 0x7f || hi < c) {
          return false;
        }
        AddRange(n, static_cast<unsigned char>(c), static_cast<unsigned char>(hi));
        i_ += 2;
        continue;
      }
      Add(n, static_cast<unsigned char>(c));
    }
    if (!More()) return false;
    i_++;
    return true;
  }

  bool Number(int& v) {
    const std::size_t start = i_;
    v = 0;
    while (More() && Peek() >= '0' && Peek() <= '9' && i_ - start < 4) v = v * 10 + (p_[i_++] - '0');
    // At most four digits are read; a fifth fails the pattern, which keeps counts at 9999 or less.
    return i_ > start && !(More() && Peek() >= '0' && Peek() <= '9');
  }

  // A max of -1 means no upper limit: "{3}" gives 3 and 3, "{2,}" gives 2 and -1, "{2,4}" gives 2
  // and 4.
  bool Repeat(Node& n) {
    if (!More()) return true;
    switch (Peek()) {
      case '?':
        n.min = 0, n.max = 1;
        break;
      case '*':
        n.min = 0, n.max = -1;
        break;
      case '+':
        n.min = 1, n.max = -1;
        break;
      case '{': {
        i_++;
        if (!Number(n.min)) return false;
        n.max = n.min;
        if (More() && Peek() == ',') {
          i_++;
          n.max = -1;
          if (More() && Peek() != '}' && (!Number(n.max) || n.max < n.min)) return false;
        }
        if (!More() || Peek() != '}') return false;
        break;
      }
      default:
        return true;
    }
    i_++;
    // No lazy or possessive forms, no repeat of a repeat.
    if (More() && (Peek() == '?' || Peek() == '+' || Peek() == '*' || Peek() == '{')) return false;
    // Groups: once or optionally once.
    if (!n.alts.empty() && !(n.max == 1 && (n.min == 0 || n.min == 1))) return false;
    return true;
  }

  std::string_view p_;
  std::size_t i_ = 0;
  int depth_ = 0;
};

// What remains to match after a group's alternative.
struct Cont {
  // These form a linked list on the call stack, innermost group first. An entry is valid only
  // while the Match call that made it is running.
  const Node* next;
  const Cont* k;
};

struct Run {
  const unsigned char* t;
  std::size_t size;
  const uint64_t* classes;  // byte -> the sets that hold it
  // Shared by all the recursion of one attempt, so heavy backtracking ends as unsure instead of
  // running long.
  int budget = 4096;
  bool unsure = false;

  bool Takes(const Node& n, unsigned char b) const { return (classes[b] & n.bit) != 0; }

  // Greedy backtracking in the pattern's order of preference: the
  // leftmost-first match from pos. The last choice of each node goes on in
  // this frame (a loop, not a call), so only real choice points recurse.
  int Match(const Node* n, std::size_t pos, const Cont* k) {
    for (;;) {
      // The end of an alternative resumes after its group; several groups may end at once, hence
      // the loop. With no group left the whole pattern has matched.
      while (n->kind == Node::kEnd) {
        if (k == nullptr) return static_cast<int>(pos);
        n = k->next;
        k = k->k;
      }
      if (--budget < 0) return Unsure();
      if (n->kind == Node::kSingle) {
        // One byte, no choice.
        if (pos == size || !Takes(*n, t[pos])) {
          return n->dot && pos < size && t[pos] >= 0x80 ? Unsure() : QuickMatcher::kNoMatch;
        }
        pos++;
        n++;
        continue;
      }
      if (n->kind == Node::kGroup) {
        // Each alternative is tried together with the rest of the pattern. For "(Sep|Sept)\-" on
        // "Sept-", "Sep" matches first, "\-" fails on "t", and the loop goes on to "Sept".
        const Cont after{n + 1, k};
        for (const Seq& alt : n->alts) {
          const int r = Match(alt.data(), pos, &after);
          if (r >= 0 || unsure) return r;
        }
        if (n->min != 0) return QuickMatcher::kNoMatch;
        n++;
        continue;
      }
      // The run of bytes the node takes, counted in locals.
      const unsigned char* p = t + pos;
      const std::size_t avail = size - pos;
      const std::size_t limit = n->max < 0 ? avail : std::min(avail, static_cast<std::size_t>(n->max));
      std::size_t count = 0;
      while (count < limit && Takes(*n, p[count])) count++;
      // "." stops at a byte it does not take: a non-ASCII one is not ours to judge.
      if (n->dot && count < limit && p[count] >= 0x80) return Unsure();
      // Bytes scanned cost as much as steps. The cap keeps the conversion and the subtraction
      // within int for very long runs.
      budget -= static_cast<int>(std::min<std::size_t>(count, 1U << 20));
      if (budget < 0) return Unsure();
      const auto min = static_cast<std::size_t>(n->min);
      if (count < min) return QuickMatcher::kNoMatch;
      // Longest first: "\d+" on "123" tries 3 bytes, then 2, and goes on with 1 in this frame.
      for (std::size_t c = count; c > min; c--) {
        const int r = Match(n + 1, pos + c, k);
        if (r >= 0 || unsure) return r;
      }
      pos += min;
      n++;
    }
  }

  int Unsure() {
    unsure = true;
    return QuickMatcher::kUnsure;
  }
};

// A fixed short repeat ("\d{4}") as that many one-byte nodes, which need
// neither a count nor a choice point; each sequence closed by an end node.
Seq Unroll(const Seq& in) {
  constexpr int kMaxUnrolled = 8;
  Seq out;
  for (const Node& n : in) {
    Node c = n;
    // Alternatives need their own end node too, because Match steps from node to node without
    // checking a length.
    for (Seq& alt : c.alts) alt = Unroll(alt);
    if (!c.alts.empty()) {
      c.kind = Node::kGroup;
      // "\d{4}" becomes four kSingle nodes; "\d{9}" is over the limit and stays one kRepeat node.
      out.push_back(std::move(c));
    } else if (c.min == c.max && c.min >= 1 && c.min <= kMaxUnrolled) {
      const int times = c.min;
      c.min = c.max = 1;
      c.kind = Node::kSingle;
      for (int k = 0; k < times; k++) out.push_back(c);
    } else {
      c.kind = Node::kRepeat;
      out.push_back(std::move(c));
    }
  }
  Node end;
  end.kind = Node::kEnd;
  out.push_back(end);
  return out;
}

// Gives every distinct byte set of the nodes a bit of the class table; false
// when there are more than 64.
bool AssignClasses(Seq& seq, std::vector<std::array<uint64_t, 4>>& sets, std::array<uint64_t, 256>& classes) {
  for (Node& n : seq) {
    for (Seq& alt : n.alts) {
      if (!AssignClasses(alt, sets, classes)) return false;
    }
    // Groups and end nodes take no byte themselves, so they use up no bit.
    if (n.kind != Node::kSingle && n.kind != Node::kRepeat) continue;
    std::array<uint64_t, 4> set = {n.set[0], n.set[1], n.set[2], n.set[3]};
    std::size_t id = 0;
    while (id < sets.size() && sets[id] != set) id++;
    if (id == sets.size()) {
      if (id == 64) return false;
      sets.push_back(set);
      for (unsigned w = 0; w < 4; w++) {
        for (uint64_t bits = set[w]; bits != 0; bits &= bits - 1) {
          // For "\d\d:\d\d" digits get bit 0 and ":" bit 1, so classes['7'] is 1 and classes[':']
          // is 2. Clearing the lowest set bit visits just the members of the set.
          classes[w * 64 + static_cast<unsigned>(std::countr_zero(bits))] |= uint64_t{1} << id;
        }
      }
    }
    n.bit = uint64_t{1} << id;
  }
  return true;
}

}  // namespace

std::unique_ptr<QuickMatcher> QuickMatcher::Build(std::string_view pattern) {
  auto m = std::make_unique<QuickMatcher>();
  Parser p(pattern);
  Seq seq;
  if (!p.Whole(seq) || seq.empty()) return nullptr;
  m->seq_ = Unroll(seq);
  std::vector<std::array<uint64_t, 4>> sets;
  // Must follow Unroll, which sets the node kinds that AssignClasses tests.
  if (!AssignClasses(m->seq_, sets, m->classes_)) return nullptr;
  return m;
}

namespace {

// Adds up a size estimate: a one-range node such as "\d" costs 4 plus 2, so an unrolled "\d{4}"
// adds 24. An open repeat counts as min + 1 copies, so "\d+" adds 12.
std::size_t SeqBound(const Seq& s) {
  std::size_t total = 0;
  for (const Node& n : s) {
    std::size_t one = 2;
    if (!n.alts.empty()) {
      for (const Seq& alt : n.alts) one += SeqBound(alt) + 2;
    } else if (n.dot) {
      one = 64;
    } else {
      // The byte ranges: bytes in the set whose predecessor is not.
      uint64_t carry = 0;
      for (uint64_t w : n.set) {
        one += 2 * static_cast<std::size_t>(std::popcount(w & ~(w << 1 | carry)));
        // Carries the top bit into the next word, so a range that crosses from byte 63 to 64 is
        // counted once.
        carry = w >> 63;
      }
    }
    const auto copies = static_cast<std::size_t>(n.max < 0 ? n.min + 1 : n.max);
    total += copies * (one + 2);
  }
  return total;
}

}  // namespace

std::size_t QuickMatcher::ProgramBound() const { return SeqBound(seq_) + 64; }

int QuickMatcher::MatchAtStart(std::string_view text) const {
  // Positions are returned as int, so a longer text could not be reported.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return kUnsure;
  Run r{reinterpret_cast<const unsigned char*>(text.data()), text.size(), classes_.data()};
  const int got = r.Match(seq_.data(), 0, nullptr);
  // The flag overrides the returned value, since an attempt that was cut short proves neither a
  // match nor its absence.
  return r.unsure ? kUnsure : got;
}

}  // namespace tarnisol::timegrinder::detail
