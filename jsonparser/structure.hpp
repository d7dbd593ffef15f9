// The structure of a document as the key search sees it: the quotes that
// open and close strings, and the brackets and colons outside strings, in
// order. Internal.
//
// Strings follow the rule of stringEnd: a quote outside a string opens one;
// inside, a backslash takes the byte after it along and a quote that is not
// taken closes it. The bytes are classified 64 at a time: the escapes, then
// the quotes that are not escaped, then (by a running parity of those quotes)
// which bytes lie inside strings. A backslash outside a string escapes
// nothing, so a block that holds one is classified one byte at a time, with
// the same result. The last bytes are classified from a zero-padded copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "jsonparser/scan.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarnisol::jsonparser {

// Bit i set when an odd number of bits 0..i are set in x.
inline std::uint64_t prefixXor64(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

class Structure {
 public:
  // Tests set this to run the baseline (SSE2) classification on machines
  // that have AVX2.
  static bool& baselineOnly() {
    static bool only = false;
    return only;
  }

  // With closeBrackets, a "]" outside a string is an event too.
  explicit Structure(Bytes data, bool closeBrackets = false)
      : p_(data.data()), n_(data.size()), closeBrackets_(closeBrackets) {
    fill();
  }

  // Classifies afresh from `pos`, as if it stood outside every string.
  void restart(std::size_t pos) {
    base_ = pos;
    inString_ = escaped_ = false;
    keep_ = ~std::uint64_t{0};
    if (base_ < n_) {
      fill();
    } else {
      events_ = 0;
    }
  }

  // The index of the next event from the current position on, or the length
  // of the bytes when there is none; the position moves past it.
  [[gnu::always_inline]] std::size_t next() {
    for (;;) {
      const std::uint64_t e = events_ & keep_;
      if (e != 0) {
        const std::uint64_t lowest = e & (0 - e);
        keep_ = 0 - (lowest << 1);  // the bits above it
        return base_ + static_cast<std::size_t>(__builtin_ctzll(e));
      }
      if (!advance()) return n_;
    }
  }

  // Whether a backslash stands in bytes [from, to), which end in the block
  // classified last.
  bool anyBackslash(std::size_t from, std::size_t to) const {
    if (from >= to) return false;
    if (from < base_) return findFirstOf<'\\'>(p_, to, from) != to;
    const std::uint64_t span = (to - from >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (to - from)) - 1)
                               << (from - base_);
    return (backslashes_ & span) != 0;
  }

  // Counts the brackets of one kind (braces or square brackets) from the
  // current position on, starting at `depth`, as blockEnd does: moves past
  // the closing bracket that brings the depth to zero and returns the index
  // after it, or -1 when the bytes end first.
  std::ptrdiff_t skipBlock(bool braces, std::ptrdiff_t depth = 1) {
    for (;;) {
      // Brackets are sparse: each is counted in order.
      const std::uint64_t opens = (braces ? lbrace_ : lbracket_) & keep_;
      const std::uint64_t closes = (braces ? rbrace_ : rbracket_) & keep_;
      for (std::uint64_t bits = opens | closes; bits != 0; bits &= bits - 1) {
        const std::uint64_t bit = bits & (0 - bits);
        if (opens & bit) {
          depth++;
        } else if (--depth == 0) {
          keep_ = 0 - (bit << 1);
          return static_cast<std::ptrdiff_t>(base_ + static_cast<std::size_t>(__builtin_ctzll(bit)) + 1);
        }
      }
      if (!advance()) return -1;
    }
  }

 private:
  [[gnu::noinline]] bool advance() {
    base_ += 64;
    if (base_ >= n_) return false;
    fill();
    keep_ = ~std::uint64_t{0};
    return true;
  }

  [[gnu::always_inline]] void fill() {
    const std::uint8_t* block = p_ + base_;
    std::uint8_t last[64];
    if (base_ + 64 > n_) {
      // The last bytes, padded with zero bytes, which classify as nothing.
      std::memset(last, 0, sizeof last);
      if (n_ > base_) std::memcpy(last, p_ + base_, n_ - base_);
      block = last;
    }
#if defined(__x86_64__)
    if (haveAvx2() ? fillWideAvx2(block) : fillWide(block)) return;
#else
    if (fillWide(block)) return;
#endif
    fillBytes();
  }

  // One byte at a time, for the last bytes and for blocks with a backslash
  // outside a string.
  void fillBytes() {
    quotes_ = lbrace_ = rbrace_ = lbracket_ = rbracket_ = colons_ = backslashes_ = 0;
    const std::size_t len = n_ - base_ < 64 ? n_ - base_ : 64;
    for (std::size_t k = 0; k < len; k++) {
      const std::uint8_t c = p_[base_ + k];
      const std::uint64_t bit = std::uint64_t{1} << k;
      if (c == '\\') backslashes_ |= bit;
      if (inString_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          inString_ = false;
          quotes_ |= bit;
        }
        continue;
      }
      switch (c) {
        case '"': inString_ = true, quotes_ |= bit; break;
        case '{': lbrace_ |= bit; break;
        case '}': rbrace_ |= bit; break;
        case '[': lbracket_ |= bit; break;
        case ']': rbracket_ |= bit; break;
        case ':': colons_ |= bit; break;
        default: break;
      }
    }
    events_ = quotes_ | lbrace_ | rbrace_ | lbracket_ | colons_ | (closeBrackets_ ? rbracket_ : 0);
  }

  bool fillWide(const std::uint8_t* block) {
#if defined(__SSE2__)
    const auto* at = reinterpret_cast<const __m128i*>(block);
    const __m128i x0 = _mm_loadu_si128(at), x1 = _mm_loadu_si128(at + 1);
    const __m128i x2 = _mm_loadu_si128(at + 2), x3 = _mm_loadu_si128(at + 3);
    auto mask = [&](char ch) -> std::uint64_t {
      const __m128i v = _mm_set1_epi8(ch);
      const auto m0 = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x0, v)));
      const auto m1 = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x1, v)));
      const auto m2 = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x2, v)));
      const auto m3 = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x3, v)));
      return std::uint64_t{m0} | std::uint64_t{m1} << 16 | std::uint64_t{m2} << 32 | std::uint64_t{m3} << 48;
    };
    const std::uint64_t backslashes = mask('\\');
    bool after;
    const std::uint64_t quotes = mask('"') & ~escapes(backslashes, after);
    if (!classify(backslashes, quotes, prefixXor64(quotes), after)) return false;
    setStructural(mask('{'), mask('}'), mask('['), mask(']'), mask(':'));
    return true;
#else
    return false;
#endif
  }

#if defined(__x86_64__)
  static bool haveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
    return have && !baselineOnly();
  }

  template <char C>
  __attribute__((target("avx2,pclmul"))) static std::uint64_t mask256(__m256i lo, __m256i hi) {
    const __m256i v = _mm256_set1_epi8(C);
    const auto a = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, v)));
    const auto b = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, v)));
    return std::uint64_t{a} | std::uint64_t{b} << 32;
  }

  __attribute__((target("avx2,pclmul"))) bool fillWideAvx2(const std::uint8_t* block) {
    const auto* at = reinterpret_cast<const __m256i*>(block);
    const __m256i lo = _mm256_loadu_si256(at), hi = _mm256_loadu_si256(at + 1);
    const std::uint64_t backslashes = mask256<'\\'>(lo, hi);
    bool after;
    const std::uint64_t quotes = mask256<'"'>(lo, hi) & ~escapes(backslashes, after);
    // A carry-less multiply by all ones is the prefix parity in one step.
    const auto parity = static_cast<std::uint64_t>(_mm_cvtsi128_si64(
        _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(quotes)), _mm_set1_epi8(-1), 0)));
    if (!classify(backslashes, quotes, parity, after)) return false;
    setStructural(mask256<'{'>(lo, hi), mask256<'}'>(lo, hi), mask256<'['>(lo, hi), mask256<']'>(lo, hi),
                  mask256<':'>(lo, hi));
    return true;
  }
#endif

  // The bytes other than backslashes that a backslash escapes (each
  // backslash that is not itself escaped takes the byte after it). `after`
  // tells whether the next block's first byte is taken.
  std::uint64_t escapes(std::uint64_t backslashes, bool& after) const {
    if ((backslashes | static_cast<std::uint64_t>(escaped_)) == 0) {  // most blocks
      after = false;
      return 0;
    }
    return escapedBytes(backslashes, escaped_, after);
  }

 public:
  // Without branches: within each run of backslashes, every other one
  // escapes, starting with the first; the byte after a run of odd length is
  // escaped. Adding a run's first bit to the run carries to the byte after
  // it, and that byte is escaped when it lies at the other parity from the
  // run's start. `in` tells that the first byte is escaped.
  static std::uint64_t escapedBytes(std::uint64_t backslashes, bool in, bool& after) {
    constexpr std::uint64_t kEven = 0x5555555555555555ull;
    const std::uint64_t first = in ? 1 : 0;
    const std::uint64_t b = backslashes & ~first;  // an escaped backslash starts nothing
    const std::uint64_t starts = b & ~(b << 1);
    const std::uint64_t evenStarts = starts & kEven, oddStarts = starts & ~kEven;
    const std::uint64_t evenSum = b + evenStarts;
    std::uint64_t oddSum;
    after = __builtin_add_overflow(b, oddStarts, &oddSum);  // an odd run reaches the end
    const std::uint64_t evenEnds = evenSum & ~b, oddEnds = oddSum & ~b;
    return first | (evenEnds & ~kEven) | (oddEnds & kEven);
  }

 private:
  // From the quotes that are not escaped and their prefix parity: which bytes
  // lie inside strings. False, with nothing changed, when a backslash stands
  // outside a string.
  bool classify(std::uint64_t backslashes, std::uint64_t quotes, std::uint64_t parity, bool escapedAfter) {
    const std::uint64_t inside = parity ^ (0 - static_cast<std::uint64_t>(inString_));
    if ((backslashes & ~inside) != 0) return false;
    inString_ = (inside >> 63) != 0;
    escaped_ = escapedAfter;
    quotes_ = quotes;
    backslashes_ = backslashes;
    outside_ = ~inside;
    return true;
  }

  void setStructural(std::uint64_t lbrace, std::uint64_t rbrace, std::uint64_t lbracket, std::uint64_t rbracket,
                     std::uint64_t colons) {
    lbrace_ = lbrace & outside_;
    rbrace_ = rbrace & outside_;
    lbracket_ = lbracket & outside_;
    rbracket_ = rbracket & outside_;
    colons_ = colons & outside_;
    events_ = quotes_ | lbrace_ | rbrace_ | lbracket_ | colons_ | (closeBrackets_ ? rbracket_ : 0);
  }

  const std::uint8_t* p_;
  std::size_t n_;
  bool closeBrackets_;
  std::size_t base_ = 0;  // the block classified: bytes base_ to base_ + 63
  std::uint64_t keep_ = ~std::uint64_t{0};  // the block's bits not yet passed
  bool inString_ = false;
  bool escaped_ = false;  // the block's first byte is taken by a backslash
  std::uint64_t events_ = 0;
  std::uint64_t quotes_ = 0, lbrace_ = 0, rbrace_ = 0, lbracket_ = 0, rbracket_ = 0, colons_ = 0;
  std::uint64_t outside_ = 0, backslashes_ = 0;
};

}  // namespace tarnisol::jsonparser
