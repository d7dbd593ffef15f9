#include "timegrinder/quickmatch.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>

namespace tarnisol::timegrinder::detail {

namespace {

using Node = QuickMatcher::Node;
using Seq = QuickMatcher::Seq;

void Add(Node& n, unsigned char b) { n.set[b >> 6] |= uint64_t{1} << (b & 63); }
void AddRange(Node& n, unsigned char lo, unsigned char hi) {
  for (unsigned c = lo; c <= hi; c++) Add(n, static_cast<unsigned char>(c));
}
bool Has(const Node& n, unsigned char b) { return (n.set[b >> 6] >> (b & 63) & 1) != 0; }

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
    return false;
  }
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  bool Whole(Seq& out) {
    if (!p_.empty() && p_[0] == '^') i_ = 1;
    std::vector<Seq> alts;
    if (!Alternatives(alts) || i_ != p_.size() || alts.size() != 1) return false;
    out = std::move(alts[0]);
    return true;
  }

 private:
  bool More() const { return i_ < p_.size(); }
  char Peek() const { return p_[i_]; }

  bool Alternatives(std::vector<Seq>& alts) {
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
    return i_ > start && !(More() && Peek() >= '0' && Peek() <= '9');
  }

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
  const Seq* seq;
  std::size_t i;
  const Cont* next;
};

struct Run {
  std::string_view t;
  int budget = 4096;
  bool unsure = false;

  // Greedy backtracking in the pattern's order of preference: the
  // leftmost-first match from pos.
  int Match(const Seq* seq, std::size_t i, std::size_t pos, const Cont* k) {
    while (i == seq->size()) {
      if (k == nullptr) return static_cast<int>(pos);
      seq = k->seq;
      i = k->i;
      k = k->next;
    }
    if (--budget < 0) return Unsure();
    const Node& n = (*seq)[i];
    if (!n.alts.empty()) {
      const Cont after{seq, i + 1, k};
      for (const Seq& alt : n.alts) {
        const int r = Match(&alt, 0, pos, &after);
        if (r >= 0 || unsure) return r;
      }
      return n.min == 0 ? Match(seq, i + 1, pos, k) : QuickMatcher::kNoMatch;
    }
    std::size_t count = 0;
    const std::size_t limit = n.max < 0 ? t.size() : static_cast<std::size_t>(n.max);
    while (count < limit && pos + count < t.size()) {
      const auto b = static_cast<unsigned char>(t[pos + count]);
      if (n.dot && b >= 0x80) return Unsure();
      if (!Has(n, b)) break;
      if (--budget < 0) return Unsure();
      count++;
    }
    const auto min = static_cast<std::size_t>(n.min);
    if (count < min) return QuickMatcher::kNoMatch;
    for (std::size_t c = count;; c--) {
      const int r = Match(seq, i + 1, pos + c, k);
      if (r >= 0 || unsure) return r;
      if (c == min) break;
    }
    return QuickMatcher::kNoMatch;
  }

  int Unsure() {
    unsure = true;
    return QuickMatcher::kUnsure;
  }
};

}  // namespace

std::unique_ptr<QuickMatcher> QuickMatcher::Build(std::string_view pattern) {
  auto m = std::make_unique<QuickMatcher>();
  Parser p(pattern);
  if (!p.Whole(m->seq_) || m->seq_.empty()) return nullptr;
  return m;
}

namespace {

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
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return kUnsure;
  Run r{text};
  const int got = r.Match(&seq_, 0, 0, nullptr);
  return r.unsure ? kUnsure : got;
}

}  // namespace tarnisol::timegrinder::detail
