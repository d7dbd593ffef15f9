// The scanning rules shared by every operation of the parser. Internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "jsonparser/jsonparser.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnisol::jsonparser {

inline bool isSpace(std::uint8_t c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline std::string_view asText(Bytes b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

inline bool equalBytes(Bytes a, std::string_view b) { return asText(a) == b; }

// Index of the first byte that is not white space, or -1.
std::ptrdiff_t nextToken(Bytes data);
// Index of the last byte that is not white space, or -1.
std::ptrdiff_t lastToken(Bytes data);
// Index of the first white space, ",", "]" or "}", or data.size().
std::ptrdiff_t tokenEnd(Bytes data);

// The first index from i on whose byte is one of Cs, or n. Sixteen bytes
// at a time where that many are left.
template <std::uint8_t... Cs>
inline std::size_t findFirstOf(const std::uint8_t* p, std::size_t n, std::size_t i) {
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i eq = _mm_setzero_si128();
    ((eq = _mm_or_si128(eq, _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(Cs))))), ...);
    const int m = _mm_movemask_epi8(eq);
    if (m != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
  }
#endif
  for (; i < n; i++) {
    if (((p[i] == Cs) || ...)) return i;
  }
  return n;
}

struct StringEnd {
  std::ptrdiff_t end;  // just after the closing quote, or -1
  bool escaped;        // a backslash was seen
};

// Given the bytes right after an opening quote. A quote ends the string when
// an even number of backslashes stands right before it: scanning forward, a
// backslash takes the byte after it along.
inline StringEnd stringEnd(Bytes data) {
  const std::uint8_t* p = data.data();
  const std::size_t n = data.size();
  bool escaped = false;
  for (std::size_t i = 0;;) {
    i = findFirstOf<'"', '\\'>(p, n, i);
    if (i >= n) return {-1, escaped};
    if (p[i] == '"') return {static_cast<std::ptrdiff_t>(i + 1), escaped};
    escaped = true;
    i += 2;
  }
}

// Given bytes starting at an opening bracket: the index just after the
// matching close byte, or -1.
std::ptrdiff_t blockEnd(Bytes data, std::uint8_t open, std::uint8_t close);

// The value whose first byte is at `offset`: its bytes (a string with its
// quotes), its type and the index just after it; on error the offset itself
// as end.
GetResult getType(Bytes data, std::ptrdiff_t offset);

// Index where the value of the path begins (possibly after white space), or -1.
std::ptrdiff_t searchKeys(Bytes data, KeyPath keys);

struct InternalGet {
  Bytes value;
  ValueType type = ValueType::NotExist;
  std::ptrdiff_t start = -1;
  std::ptrdiff_t end = -1;
  Error err;
};
InternalGet internalGet(Bytes data, KeyPath keys);
// internalGet's reading of the value at `offset` (possibly after white space).
InternalGet valueAt(Bytes data, std::ptrdiff_t offset);

// The element number of an index element "[n]", or false when `key` is not one.
bool parseArrayIndex(std::string_view key, std::int64_t& index);

// Walks the elements of the array whose "[" is the first non-blank byte of
// `data` (not examined), calling f(value, type, offset) until f returns false.
// Same results as ArrayEach.
template <class F>
OffsetResult walkArray(Bytes data, std::ptrdiff_t offset, F&& f);

// For Delete: the opening quote of the first top-level member of the object
// with this key, or (-1, KeyPathNotFoundError). A string or nested block that
// never closes ends the search.
OffsetResult findKeyStart(Bytes data, std::string_view key);
// Backwards from the last byte: the first byte equal to `token`; a "[" or "{"
// met first, or reaching the start, gives 0.
std::ptrdiff_t findTokenStart(Bytes data, std::uint8_t token);
// Backwards from the last byte: the last tab, line feed, carriage return, ",",
// "[" or "{"; 0 when there is none.
std::ptrdiff_t tokenStart(Bytes data);

// The insertion text of Set for the missing elements, and its length.
std::size_t calcAllocateSpace(KeyPath keys, Bytes value, bool comma, bool object);
std::vector<std::uint8_t> createInsertComponent(KeyPath keys, Bytes value, bool comma, bool object);
// Appends the insertion text to `out`; returns the bytes written.
std::size_t appendInsertComponent(std::vector<std::uint8_t>& out, KeyPath keys, Bytes value, bool comma,
                                  bool object);

struct ParsedInt {
  std::int64_t value = 0;
  bool ok = false;
  bool overflow = false;
};
ParsedInt parseInt(Bytes b);

// A buffer of n T on the stack up to N, else allocated at exactly n.
template <class T, std::size_t N>
class SmallBuffer {
 public:
  explicit SmallBuffer(std::size_t n) : n_(n) {
    if (n > N) {
      heap_ = std::make_unique<T[]>(n);
      p_ = heap_.get();
    } else {
      p_ = inline_;
      for (std::size_t i = 0; i < n; i++) inline_[i] = T{};
    }
  }
  SmallBuffer(const SmallBuffer&) = delete;
  SmallBuffer& operator=(const SmallBuffer&) = delete;
  T& operator[](std::size_t i) { return p_[i]; }
  std::size_t size() const { return n_; }

 private:
  T inline_[N];
  std::unique_ptr<T[]> heap_;
  T* p_;
  std::size_t n_;
};

// A key's unescaped bytes: in a 64-byte scratch, or allocated when longer.
class KeyScratch {
 public:
  UnescapeResult unescape(Bytes in) { return Unescape(in, buf_, spill_); }

 private:
  std::uint8_t buf_[64];
  std::vector<std::uint8_t> spill_;
};

// ---- implementation of templates ----

template <class F>
OffsetResult walkArray(Bytes data, std::ptrdiff_t offset, F&& f) {
  std::ptrdiff_t t = nextToken(data.subspan(static_cast<std::size_t>(offset)));
  if (t == -1) return {offset, MalformedJsonError};
  offset += t;
  if (data[static_cast<std::size_t>(offset)] == ']') return {offset, nullptr};
  for (;;) {
    auto rest = data.subspan(static_cast<std::size_t>(offset));
    std::ptrdiff_t nb = nextToken(rest);
    if (nb == -1) return {offset, MalformedJsonError};
    GetResult v = getType(rest, nb);
    if (v.err) return {offset, v.err};
    std::ptrdiff_t at = offset + nb;
    if (v.type == ValueType::String) {
      v.value = v.value.subspan(1, v.value.size() - 2);
      at += 2;
    }
    if (!f(v.value, v.type, at)) return {offset + v.offset, nullptr};
    offset += v.offset;
    t = nextToken(data.subspan(static_cast<std::size_t>(offset)));
    if (t == -1) return {offset, MalformedArrayError};
    offset += t;
    std::uint8_t c = data[static_cast<std::size_t>(offset)];
    if (c == ']') return {offset, nullptr};
    if (c != ',') return {offset, MalformedArrayError};
    offset++;
  }
}

}  // namespace tarnisol::jsonparser
