/*
 * Supplies text, byte, number, digest, compression, sorting and regular expression functions for
 * plugin scripts, keeping the script language's results where the C++ or zlib behaviour differs.
 * Many of the byte-list functions view their input as text, run the matching function in strings
 * or the platform library, and copy the answer into a new list; strings::Count goes the other way,
 * into bytes::Count. Failures come back as error values next to the result. The digests and the
 * compressing streams keep state between calls: a stream remembers its first failure, and a
 * compressing writer needs Close to complete its output.
 */
#include "ingest/processors/plugin/stdlib.hpp"

#include <openssl/evp.h>
#include <re2/re2.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/codec/digest.hpp"
#include "platform/io/bufio.hpp"
#include "platform/os/path.hpp"
#include "platform/text/fmt.hpp"
#include "platform/codec/json.hpp"
#include "platform/text/strconv.hpp"
#include "platform/text/unicode.hpp"

namespace tarnisol::plugin::stdlib {

namespace p = platform;

namespace {
// Only a view: nothing is copied, so the result must not outlive the bytes behind b. bytesOf makes
// the owned copy that a returned list needs.
std::string_view chars(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
// An offset found, or -1.
long position(std::size_t at) { return at == std::string_view::npos ? -1 : static_cast<long>(at); }
}  // namespace

// ---- reading whole buffers ----
namespace io {
p::Error ErrShortBuffer = p::NewError("short buffer");

// Asks for at least min bytes but may fill more of buf. A min larger than buf fails before the
// reader is touched, so no input is lost. A min of zero or less returns at once without reading,
// which also keeps the cast to an unsigned size below from turning a negative into a huge request.
Count ReadAtLeast(p::io::Reader& r, std::span<uint8_t> buf, long min) {
  if (min > 0 && buf.size() < static_cast<std::size_t>(min)) return {0, ErrShortBuffer};
  if (min <= 0) return {0, {}};
  const p::io::IOResult res = p::io::ReadAtLeast(r, buf, static_cast<std::size_t>(min));
  return {static_cast<long>(res.n), res.err};
}
// The minimum is the whole buffer, so an empty one gives 0 and no error without a read.
Count ReadFull(p::io::Reader& r, std::span<uint8_t> buf) { return ReadAtLeast(r, buf, static_cast<long>(buf.size())); }
}  // namespace io

// ---- hexadecimal ----
namespace hex {
p::Error ErrLength = p::NewError("encoding/hex: odd length hex string");

namespace {
// Takes both letter cases. The -1 has to be tested before the value is shifted into a byte, as
// DecodeString does.
int digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// "encoding/hex: invalid byte: U+0067 'g'"; the quoted character only when
// printable.
p::Error invalidByte(uint8_t c) {
  // "U+" and four digits plus the ending zero take 7 bytes, and a uint8_t never needs more than
  // four digits.
  char code[8];
  std::snprintf(code, sizeof code, "U+%04X", c);
  std::string msg = "encoding/hex: invalid byte: " + std::string(code);
  // The byte is taken as a code point of its own, so 0xE9 would be quoted as the character U+00E9
  // and not as a raw byte that breaks the message's UTF-8.
  if (p::unicode::IsPrint(c)) msg += " '" + p::utf8::EncodeRune(c) + "'";
  return p::NewError(msg);
}
}  // namespace

// Decodes pair by pair and stops at the first bad character. Data then still holds the bytes
// decoded before it, so a caller must look at Err before trusting the length: "41f" gives the
// single byte 0x41 together with ErrLength, and "4g" gives no bytes and an error naming 'g'.
Decoded DecodeString(std::string_view s) {
  Decoded out;
  out.Data.reserve(s.size() / 2);
  // j marks the second digit of a pair. Starting at 1 keeps the bound test free of a size() - 1,
  // which would wrap round for an empty text.
  std::size_t j = 1;
  for (; j < s.size(); j += 2) {
    const auto a = static_cast<uint8_t>(s[j - 1]), b = static_cast<uint8_t>(s[j]);
    if (digit(a) < 0) return out.Err = invalidByte(a), out;
    if (digit(b) < 0) return out.Err = invalidByte(b), out;
    out.Data.push_back(static_cast<uint8_t>(digit(a) << 4 | digit(b)));
  }
  // With an odd length the loop leaves j equal to s.size(), so s[j - 1] below is the one unpaired
  // character.
  if (s.size() % 2 == 1) {
    // A bad last digit is reported before the odd length.
    const auto last = static_cast<uint8_t>(s[j - 1]);
    out.Err = digit(last) < 0 ? invalidByte(last) : ErrLength;
  }
  return out;
}
long DecodedLen(long x) { return x / 2; }
long EncodedLen(long n) { return n * 2; }
}  // namespace hex

// ---- base64 ----
namespace base64 {
std::string Encoding::EncodeToString(ByteView src) const { return p::json::EncodeBase64(src); }
p::Result<Bytes> Encoding::DecodeString(std::string_view s) const { return p::json::DecodeBase64(s); }
// Rounds up to whole groups of three before multiplying, so the order of operations matters: 3
// bytes give 5 / 3 * 4 = 4 characters, and 4 bytes give 6 / 3 * 4 = 8.
long Encoding::EncodedLen(long n) const { return (n + 2) / 3 * 4; }
// An upper bound for padded text: "QQ==" has 4 characters and counts as 3 bytes, though it holds
// only one. Use it to size a buffer, not to learn the decoded length.
long Encoding::DecodedLen(long n) const { return n / 4 * 3; }

namespace {
Encoding standard;
}
// Points at an object with static lifetime, so holders of the pointer must not delete it.
Encoding* StdEncoding = &standard;
}  // namespace base64

// ---- byte lists ----
namespace bytes {
// The characters are compared as unsigned bytes even where char is signed, so 0xFF sorts after
// 0x01. The library promises only the sign of its answer, hence the reduction to -1, 0 or 1.
long Compare(ByteView a, ByteView b) {
  const int c = chars(a).compare(chars(b));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}
bool Contains(ByteView b, ByteView sub) { return Index(b, sub) >= 0; }
long Count(ByteView s, ByteView sep) {
  // An empty separator counts the gaps between characters.
  if (sep.empty()) return static_cast<long>(p::utf8::RuneCount(chars(s))) + 1;
  long n = 0;
  // Moving on by the whole separator counts matches that do not overlap: "aa" is found twice in
  // "aaaa", not three times. An empty separator has to be gone by now, since adding 0 to the
  // offset would never end the loop.
  for (std::size_t at = 0; (at = chars(s).find(chars(sep), at)) != std::string_view::npos; at += sep.size()) n++;
  return n;
}
bool Equal(ByteView a, ByteView b) { return chars(a) == chars(b); }
bool EqualFold(ByteView s, ByteView t) { return p::strings::EqualFold(chars(s), chars(t)); }
bool HasPrefix(ByteView s, ByteView prefix) { return chars(s).starts_with(chars(prefix)); }
bool HasSuffix(ByteView s, ByteView suffix) { return chars(s).ends_with(chars(suffix)); }
// An empty sep is found at offset 0, while LastIndex finds it at the end, at s.size().
long Index(ByteView s, ByteView sep) { return position(chars(s).find(chars(sep))); }
long IndexByte(ByteView b, uint8_t c) { return position(chars(b).find(static_cast<char>(c))); }
long LastIndex(ByteView s, ByteView sep) { return position(chars(s).rfind(chars(sep))); }
long LastIndexByte(ByteView s, uint8_t c) { return position(chars(s).rfind(static_cast<char>(c))); }
Bytes ToLower(ByteView s) { return bytesOf(p::strings::ToLower(chars(s))); }
Bytes ToUpper(ByteView s) { return bytesOf(p::strings::ToUpper(chars(s))); }
Bytes TrimSpace(ByteView s) { return bytesOf(p::strings::TrimSpace(chars(s))); }
}  // namespace bytes

// ---- strings ----
namespace strings {
namespace {
constexpr unsigned char kRuneSelf = 0x80;

// The character at the front of s and its length (an invalid byte: U+FFFD, 1).
p::utf8::Decoded front(std::string_view s) {
  // s must not be empty, since its first byte is read unchecked. An ASCII byte is a whole
  // character, so the decoder is called only for the others.
  if (static_cast<unsigned char>(s[0]) < kRuneSelf) return {static_cast<char32_t>(s[0]), 1};
  return p::utf8::DecodeRune(s);
}

// Splits after each sep (keeping `keep` bytes of it) into at most n texts.
std::vector<std::string> split(std::string_view s, std::string_view sep, std::size_t keep, long n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    // One text per character, the last one holding the rest.
    const long chars = static_cast<long>(p::utf8::RuneCount(s));
    // A negative n asks for everything. Capping n at the number of characters also keeps front
    // from meeting an empty text; an empty s makes n 0 and gives no texts at all. For "abc" and n
    // = 2 the loop cuts off "a" and the rest, "bc", is added after it.
    if (n < 0 || n > chars) n = chars;
    for (long i = 0; i + 1 < n; i++) {
      const std::size_t size = static_cast<std::size_t>(front(s).size);
      out.emplace_back(s.substr(0, size));
      s.remove_prefix(size);
    }
    if (n > 0) out.emplace_back(s);
    return out;
  }
  // Two separators in "a,b,c" make three texts. The loop makes at most n - 1 cuts and what remains
  // is added whole, so n = 2 gives "a" and "b,c". An empty s with a non-empty separator still
  // gives one empty text.
  if (n < 0) n = Count(s, sep) + 1;
  for (long i = 0; i + 1 < n; i++) {
    const std::size_t m = s.find(sep);
    if (m == std::string_view::npos) break;
    // keep is 0 for the Split forms and the separator's length for the SplitAfter forms, which
    // therefore give "a," where Split gives "a". The separator is skipped in s either way.
    out.emplace_back(s.substr(0, m + keep));
    s.remove_prefix(m + sep.size());
  }
  out.emplace_back(s);
  return out;
}
}  // namespace

long Compare(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}
bool Contains(std::string_view s, std::string_view substr) { return s.find(substr) != std::string_view::npos; }
bool ContainsAny(std::string_view s, std::string_view chars) { return IndexAny(s, chars) >= 0; }
bool ContainsRune(std::string_view s, char32_t r) { return IndexRune(s, r) >= 0; }
long Count(std::string_view s, std::string_view substr) { return bytes::Count(p::io::AsBytes(s), p::io::AsBytes(substr)); }
// Splits at the first separator only: "a=b=c" at "=" gives "a" and "b=c". Without a match the
// whole text comes first and the flag is false, which tells it apart from a separator at the very
// end.
std::tuple<std::string, std::string, bool> Cut(std::string_view s, std::string_view sep) {
  const std::size_t at = s.find(sep);
  if (at == std::string_view::npos) return {std::string(s), "", false};
  return {std::string(s.substr(0, at)), std::string(s.substr(at + sep.size())), true};
}
// Walks the text once, with start holding the offset of the word being read, or npos between
// words. In "  ab c" start becomes 2, the space at 4 closes "ab", and "c" is open when the text
// ends. Runs of spaces give no empty words, and a text of nothing but spaces gives an empty list.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const p::utf8::Decoded d = front(s.substr(i));
    // A byte that does not decode counts as part of a word, whatever IsSpace says of its
    // replacement character.
    const bool space = p::unicode::IsSpace(d.rune) && !(d.rune == p::utf8::RuneError && d.size == 1);
    if (space && start != std::string_view::npos) {
      out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += static_cast<std::size_t>(d.size);
  }
  // The last word has no space after it to close it inside the loop.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
long Index(std::string_view s, std::string_view substr) { return position(s.find(substr)); }
// Gives a byte offset, not a count of characters. It steps by whole characters so that a lone byte
// of a longer character cannot match. An undecodable byte in s counts as U+FFFD, so it is found
// when chars holds U+FFFD or a bad byte of its own.
long IndexAny(std::string_view s, std::string_view chars) {
  if (chars.empty()) return -1;
  for (std::size_t i = 0; i < s.size();) {
    const p::utf8::Decoded d = front(s.substr(i));
    if (IndexRune(chars, d.rune) >= 0) return static_cast<long>(i);
    i += static_cast<std::size_t>(d.size);
  }
  return -1;
}
long IndexByte(std::string_view s, uint8_t c) { return position(s.find(static_cast<char>(c))); }
long IndexRune(std::string_view s, char32_t r) {
  // A plain byte search is enough here: in UTF-8 no byte of a longer character is below 0x80.
  if (r < kRuneSelf) return position(s.find(static_cast<char>(r)));
  // U+FFFD also stands for each undecodable byte, which a search for its own encoding would miss,
  // so the text has to be decoded step by step.
  if (r == p::utf8::RuneError) {
    for (std::size_t i = 0; i < s.size();) {
      const p::utf8::Decoded d = front(s.substr(i));
      if (d.rune == p::utf8::RuneError) return static_cast<long>(i);
      i += static_cast<std::size_t>(d.size);
    }
    return -1;
  }
  // A surrogate or a value past the Unicode range has no valid encoding to look for.
  if (!p::utf8::ValidRune(r)) return -1;
  return position(s.find(p::utf8::EncodeRune(r)));
}
std::string Join(const std::vector<std::string>& elems, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < elems.size(); i++) {
    if (i > 0) out += sep;
    out += elems[i];
  }
  return out;
}
long LastIndex(std::string_view s, std::string_view substr) { return position(s.rfind(substr)); }
long LastIndexByte(std::string_view s, uint8_t c) { return position(s.rfind(static_cast<char>(c))); }
// Replaces the first n matches from the left, or all of them when n is negative; "aaa" with "a" to
// "b" and n = 2 gives "bba". Counting the matches first sets an exact bound for the loop, so the
// find inside it cannot come back empty.
std::string Replace(std::string_view s, std::string_view old, std::string_view repl, long n) {
  if (old == repl || n == 0) return std::string(s);
  const long m = Count(s, old);
  if (m == 0) return std::string(s);
  // From here n is the number of replacements that will really be made, between 1 and m.
  if (n < 0 || m < n) n = m;
  std::string out;
  std::size_t start = 0;
  for (long i = 0; i < n; i++) {
    std::size_t j = start;
    if (old.empty()) {
      // An empty old matches before each character and once at the end. The first round inserts at
      // offset 0, and each later one first steps over one character, so "ab" with "-" becomes
      // "-a-b-". The bound from Count keeps front away from the end of the text.
      if (i > 0) j += static_cast<std::size_t>(front(s.substr(start)).size);
    } else {
      j = s.find(old, start);
    }
    out.append(s.substr(start, j - start));
    out.append(repl);
    // The search goes on behind the match in s and never looks at the inserted text, so a repl
    // that contains old is not replaced again.
    start = j + old.size();
  }
  out.append(s.substr(start));
  return out;
}
std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view repl) { return Replace(s, old, repl, -1); }
std::vector<std::string> Split(std::string_view s, std::string_view sep) { return split(s, sep, 0, -1); }
std::vector<std::string> SplitAfter(std::string_view s, std::string_view sep) { return split(s, sep, sep.size(), -1); }
std::vector<std::string> SplitAfterN(std::string_view s, std::string_view sep, long n) {
  return split(s, sep, sep.size(), n);
}
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, long n) { return split(s, sep, 0, n); }
// Maps every character, not just the first of each word. The text is rebuilt from decoded
// characters, so an undecodable byte comes through as U+FFFD and the result can be longer than s.
std::string ToTitle(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const p::utf8::Decoded d = front(s.substr(i));
    p::utf8::AppendRune(out, p::unicode::ToTitle(d.rune));
    i += static_cast<std::size_t>(d.size);
  }
  return out;
}
// cutset is a set of characters, not a prefix: "aabc" with "ba" leaves "c". Use TrimPrefix to take
// off one exact text.
std::string TrimLeft(std::string_view s, std::string_view cutset) {
  if (cutset.empty()) return std::string(s);
  while (!s.empty()) {
    const p::utf8::Decoded d = front(s);
    if (IndexRune(cutset, d.rune) < 0) break;
    s.remove_prefix(static_cast<std::size_t>(d.size));
  }
  return std::string(s);
}
std::string TrimRight(std::string_view s, std::string_view cutset) {
  if (cutset.empty()) return std::string(s);
  while (!s.empty()) {
    // Works from the end, where an ASCII byte is again a whole character. Any other last byte
    // needs DecodeLastRune to find how many bytes belong to it, so that a character is never cut
    // in half.
    p::utf8::Decoded d{static_cast<char32_t>(static_cast<unsigned char>(s.back())), 1};
    if (static_cast<unsigned char>(s.back()) >= kRuneSelf) d = p::utf8::DecodeLastRune(s);
    if (IndexRune(cutset, d.rune) < 0) break;
    s.remove_suffix(static_cast<std::size_t>(d.size));
  }
  return std::string(s);
}
std::string Trim(std::string_view s, std::string_view cutset) { return TrimRight(TrimLeft(s, cutset), cutset); }
// Takes the prefix off at most once: "aab" without "a" is "ab", where TrimLeft would give "b".
std::string TrimPrefix(std::string_view s, std::string_view prefix) {
  return std::string(s.starts_with(prefix) ? s.substr(prefix.size()) : s);
}
std::string TrimSuffix(std::string_view s, std::string_view suffix) {
  return std::string(s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s);
}
}  // namespace strings

// ---- byte lists, as texts ----
namespace bytes {
namespace {
// Copies each text into a list of its own, so the results do not depend on the texts passed in.
std::vector<Bytes> asBytes(const std::vector<std::string>& texts) {
  std::vector<Bytes> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(bytesOf(t));
  return out;
}
}  // namespace
// The parameter ends in an underscore because a plain chars would hide the helper that is called
// in the same line.
bool ContainsAny(ByteView b, std::string_view chars_) { return strings::ContainsAny(chars(b), chars_); }
bool ContainsRune(ByteView b, char32_t r) { return strings::ContainsRune(chars(b), r); }
std::tuple<Bytes, Bytes, bool> Cut(ByteView s, ByteView sep) {
  auto [before, after, found] = strings::Cut(chars(s), chars(sep));
  return {bytesOf(before), bytesOf(after), found};
}
std::vector<Bytes> Fields(ByteView s) { return asBytes(strings::Fields(chars(s))); }
long IndexAny(ByteView s, std::string_view chars_) { return strings::IndexAny(chars(s), chars_); }
long IndexRune(ByteView s, char32_t r) { return strings::IndexRune(chars(s), r); }
Bytes Replace(ByteView s, ByteView old, ByteView repl, long n) {
  return bytesOf(strings::Replace(chars(s), chars(old), chars(repl), n));
}
Bytes ReplaceAll(ByteView s, ByteView old, ByteView repl) { return Replace(s, old, repl, -1); }
// Bytes that do not decode still give an element each. The loop ends because every step removes
// the decoded size, which is at least 1 while bytes remain.
std::vector<char32_t> Runes(ByteView s) {
  std::vector<char32_t> out;
  for (std::string_view rest = chars(s); !rest.empty();) {
    const p::utf8::Decoded d = p::utf8::DecodeRune(rest);
    out.push_back(d.rune);
    rest.remove_prefix(static_cast<std::size_t>(d.size));
  }
  return out;
}
std::vector<Bytes> Split(ByteView s, ByteView sep) { return asBytes(strings::Split(chars(s), chars(sep))); }
std::vector<Bytes> SplitN(ByteView s, ByteView sep, long n) { return asBytes(strings::SplitN(chars(s), chars(sep), n)); }
Bytes ToTitle(ByteView s) { return bytesOf(strings::ToTitle(chars(s))); }
Bytes Trim(ByteView s, std::string_view cutset) { return bytesOf(strings::Trim(chars(s), cutset)); }
Bytes TrimLeft(ByteView s, std::string_view cutset) { return bytesOf(strings::TrimLeft(chars(s), cutset)); }
Bytes TrimPrefix(ByteView s, ByteView prefix) { return bytesOf(strings::TrimPrefix(chars(s), chars(prefix))); }
Bytes TrimRight(ByteView s, std::string_view cutset) { return bytesOf(strings::TrimRight(chars(s), cutset)); }
Bytes TrimSuffix(ByteView s, ByteView suffix) { return bytesOf(strings::TrimSuffix(chars(s), chars(suffix))); }
}  // namespace bytes

// ---- paths ----
namespace path {
// Empty elements add no separator: {"a", "", "b"} joins to "a/b" before cleaning. When nothing is
// left the result is the empty text, and Clean is not asked what an empty path means.
std::string Join(const std::vector<std::string>& elems) {
  std::string joined;
  for (const std::string& e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? std::string() : p::filepath::Clean(joined);
}
}  // namespace path

// ---- the language's integer types ----
namespace {
// Limits the value instead of cutting off its high bits. Where long has 64 bits, a plain cast
// would turn a base of 4294967306 into 10 and accept it; limited, it stays far out of range.
int narrow(long v) {
  return static_cast<int>(std::clamp<long>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}
}  // namespace

namespace time {
p::Time Unix(long long sec, long long nsec) { return p::Time::Unix(sec, nsec); }
// Splits into seconds and nanoseconds, so that the full count is never multiplied by 1000 and
// cannot overflow there. 1500000 gives 1 second and 500000000 nanoseconds. The remainder has the
// sign of usec: -1 gives 0 seconds and -1000 nanoseconds.
p::Time UnixMicro(long long usec) { return p::Time::Unix(usec / 1000000, usec % 1000000 * 1000); }
p::Time UnixMilli(long long msec) { return p::Time::UnixMilli(msec); }
p::LocationPtr FixedZone(std::string name, long offset) { return p::FixedZone(std::move(name), narrow(offset)); }
}  // namespace time

namespace strconv {
// The result is unpacked and wrapped again so that the number converts to long long, while an
// error passes through unchanged. ParseUint does the same for its type.
p::Result<long long> ParseInt(std::string_view s, long base, long bitSize) {
  auto r = p::strconv::ParseInt(s, narrow(base), narrow(bitSize));
  if (!r) return std::unexpected(r.error());
  return *r;
}
p::Result<unsigned long long> ParseUint(std::string_view s, long base, long bitSize) {
  auto r = p::strconv::ParseUint(s, narrow(base), narrow(bitSize));
  if (!r) return std::unexpected(r.error());
  return *r;
}
p::Result<double> ParseFloat(std::string_view s, long bitSize) { return p::strconv::ParseFloat(s, narrow(bitSize)); }
std::string FormatInt(long long v, long base) { return p::strconv::FormatInt(v, narrow(base)); }
std::string FormatUint(unsigned long long v, long base) { return p::strconv::FormatUint(v, narrow(base)); }
std::string FormatFloat(double f, uint8_t fmt, long prec, long bitSize) {
  return p::FormatFloat(f, static_cast<char>(fmt), narrow(prec), narrow(bitSize));
}
}  // namespace strconv

namespace utf8 {
Rune DecodeRuneInString(std::string_view s) {
  const p::utf8::Decoded d = p::utf8::DecodeRune(s);
  return {d.rune, d.size};
}
Rune DecodeLastRuneInString(std::string_view s) {
  const p::utf8::Decoded d = p::utf8::DecodeLastRune(s);
  return {d.rune, d.size};
}
long RuneCountInString(std::string_view s) { return static_cast<long>(p::utf8::RuneCount(s)); }
long RuneLen(char32_t r) { return p::utf8::RuneLen(r); }
Rune DecodeRune(ByteView p) { return DecodeRuneInString(chars(p)); }
Rune DecodeLastRune(ByteView p) { return DecodeLastRuneInString(chars(p)); }
long RuneCount(ByteView p) { return RuneCountInString(chars(p)); }
bool Valid(ByteView p) { return p::utf8::ValidString(chars(p)); }
// Tells whether s starts with enough bytes to decode one character, so that a reader knows if it
// should wait for more. Bytes that can never become valid count as full, since they decode to an
// error of one byte: waiting would not help.
bool FullRuneInString(std::string_view s) {
  if (s.empty()) return false;
  const auto lead = static_cast<unsigned char>(s[0]);
  // The length the lead byte announces; other bytes stand alone.
  const std::size_t want = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 1;
  if (s.size() >= want) return true;
  // Short: whole only when a byte already there cannot continue it.
  unsigned char lo = 0x80, hi = 0xBF;
  // The second byte has a narrower range after four lead bytes: 0xE0 and 0xF0 would otherwise
  // allow overlong forms, 0xED surrogates, and 0xF4 values above U+10FFFF.
  if (lead == 0xE0) lo = 0xA0;
  else if (lead == 0xED) hi = 0x9F;
  else if (lead == 0xF0) lo = 0x90;
  else if (lead == 0xF4) hi = 0x8F;
  // E2 82 is a good start of three bytes and falls through to false, so more input is wanted. E0
  // 80 is below the limit of 0xA0 and is full at once, as an error. A third byte has the ordinary
  // range, and a fourth need not be tested, because with four bytes the length test has already
  // answered.
  if (s.size() > 1 && (static_cast<unsigned char>(s[1]) < lo || static_cast<unsigned char>(s[1]) > hi)) return true;
  if (s.size() > 2 && (static_cast<unsigned char>(s[2]) < 0x80 || static_cast<unsigned char>(s[2]) > 0xBF)) return true;
  return false;
}
bool FullRune(ByteView p) { return FullRuneInString(chars(p)); }
// Bytes of the form 10xxxxxx continue a character; all others start one or are invalid alone.
bool RuneStart(uint8_t b) { return (b & 0xC0) != 0x80; }
// Returns a new list and leaves p as it was, so the caller has to keep the result.
Bytes AppendRune(ByteView p, char32_t r) {
  std::string enc;
  p::utf8::AppendRune(enc, r);
  Bytes out(p.begin(), p.end());
  out.insert(out.end(), enc.begin(), enc.end());
  return out;
}
}  // namespace utf8

namespace subtle {
long ConstantTimeCompare(ByteView x, ByteView y) { return p::digest::ConstantTimeCompare(x, y); }
}  // namespace subtle

namespace unicode {
// Only 0, 1 and 2 name a mapping: upper, lower and title case. Any other value gives U+FFFD
// instead of r.
char32_t To(long _case, char32_t r) {
  switch (_case) {
    case 0: return p::unicode::ToUpper(r);
    case 1: return p::unicode::ToLower(r);
    case 2: return p::unicode::ToTitle(r);
    default: return p::utf8::RuneError;
  }
}
}  // namespace unicode

// ---- streaming digests ----
namespace hash {
namespace {
// Runs any OpenSSL digest as a stream: Write feeds one context, Sum reads it through a copy, and
// Reset starts it again with the same algorithm. The object owns the context, so copying is
// forbidden; two owners would free it twice.
class Digest final : public Hash {
 public:
  // Reset runs in the body, after md_ and ctx_ have been set, and leaves the object ready for its
  // first Write.
  Digest(const EVP_MD* md, long block) : md_(md), block_(block), ctx_(EVP_MD_CTX_new()) { Reset(); }
  ~Digest() override { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  p::io::IOResult Write(std::span<const uint8_t> b) override {
    EVP_DigestUpdate(ctx_, b.data(), b.size());
    return {b.size(), {}};
  }
  // The sum so far, from a copy of the state: the stream goes on.
  Bytes Sum(ByteView b) override {
    // The digest is added behind a copy of b, so an empty b gives just the digest.
    Bytes out(b.begin(), b.end());
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(copy, ctx_);
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Finishing ends a context for further input, so this must only ever be done to the copy. n
    // comes back as the digest's real length, at most EVP_MAX_MD_SIZE.
    EVP_DigestFinal_ex(copy, sum, &n);
    EVP_MD_CTX_free(copy);
    out.insert(out.end(), sum, sum + n);
    return out;
  }
  void Reset() override { EVP_DigestInit_ex(ctx_, md_, nullptr); }
  long Size() const override { return EVP_MD_get_size(md_); }
  long BlockSize() const override { return block_; }

 private:
  const EVP_MD* md_;
  long block_;
  EVP_MD_CTX* ctx_;
};
}  // namespace

std::shared_ptr<Hash> NewMD5() { return std::make_shared<Digest>(EVP_md5(), p::digest::MD5BlockSize); }
std::shared_ptr<Hash> NewSHA1() { return std::make_shared<Digest>(EVP_sha1(), p::digest::SHA1BlockSize); }
// The block size belongs to the underlying compression function, so SHA-224 shares that of
// SHA-256, and SHA-384 that of SHA-512; only the digest lengths differ.
std::shared_ptr<Hash> NewSHA224() { return std::make_shared<Digest>(EVP_sha224(), p::digest::SHA256BlockSize); }
std::shared_ptr<Hash> NewSHA256() { return std::make_shared<Digest>(EVP_sha256(), p::digest::SHA256BlockSize); }
std::shared_ptr<Hash> NewSHA384() { return std::make_shared<Digest>(EVP_sha384(), p::digest::SHA512BlockSize); }
std::shared_ptr<Hash> NewSHA512() { return std::make_shared<Digest>(EVP_sha512(), p::digest::SHA512BlockSize); }
}  // namespace hash

// ---- floating point ----
namespace math {
double Abs(double x) { return std::fabs(x); }
double Ceil(double x) { return std::ceil(x); }
double Copysign(double f, double sign) { return std::copysign(f, sign); }
double Exp(double x) { return std::exp(x); }
double Exp2(double x) { return std::exp2(x); }
double Floor(double x) { return std::floor(x); }
uint32_t Float32bits(float f) { return std::bit_cast<uint32_t>(f); }
float Float32frombits(uint32_t b) { return std::bit_cast<float>(b); }
unsigned long long Float64bits(double f) { return std::bit_cast<unsigned long long>(f); }
double Float64frombits(unsigned long long b) { return std::bit_cast<double>(b); }
// A sign of 0 counts as positive.
double Inf(long sign) {
  return sign >= 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
}
// A sign of 0 accepts either infinity, a positive one only +Inf and a negative one only -Inf. Max
// and Min rely on the strict forms.
bool IsInf(double f, long sign) {
  return (sign >= 0 && f == std::numeric_limits<double>::infinity()) ||
         (sign <= 0 && f == -std::numeric_limits<double>::infinity());
}
bool IsNaN(double f) { return std::isnan(f); }
double Log(double x) { return std::log(x); }
double Log10(double x) { return std::log10(x); }
double Log2(double x) { return std::log2(x); }
// An infinity wins over a NaN; +0 is the larger zero.
double Max(double x, double y) {
  // The order of the tests is the rule: the infinity has to be looked for before the NaN, or
  // Max(+Inf, NaN) would give NaN. The two zeros compare equal, so without the sign test the last
  // line would return y and make Max(+0, -0) negative.
  if (IsInf(x, 1) || IsInf(y, 1)) return Inf(1);
  if (std::isnan(x) || std::isnan(y)) return NaN();
  if (x == 0 && x == y) return std::signbit(x) ? y : x;
  return x > y ? x : y;
}
// Mirrors Max: -Inf wins even over a NaN, and -0 is the smaller zero.
double Min(double x, double y) {
  if (IsInf(x, -1) || IsInf(y, -1)) return Inf(-1);
  if (std::isnan(x) || std::isnan(y)) return NaN();
  if (x == 0 && x == y) return std::signbit(x) ? x : y;
  return x < y ? x : y;
}
// The result takes the sign of x: Mod(-7, 3) is -1. Remainder instead uses the nearest whole
// quotient, so Remainder(5, 3) is 5 - 2 * 3 = -1.
double Mod(double x, double y) { return std::fmod(x, y); }
// The script language's own NaN bit pattern.
double NaN() { return std::bit_cast<double>(0x7FF8000000000001ULL); }
double Pow(double x, double y) { return std::pow(x, y); }
// Halves go away from zero, so 2.5 gives 3, where RoundToEven gives 2.
double Round(double x) { return std::round(x); }
// Follows the current floating-point rounding mode. Ties go to even only while that mode is the
// default, to nearest.
double RoundToEven(double x) { return std::nearbyint(x); }
bool Signbit(double x) { return std::signbit(x); }
double Sqrt(double x) { return std::sqrt(x); }
double Trunc(double x) { return std::trunc(x); }
double Acos(double x) { return std::acos(x); }
double Acosh(double x) { return std::acosh(x); }
double Asin(double x) { return std::asin(x); }
double Asinh(double x) { return std::asinh(x); }
double Atan(double x) { return std::atan(x); }
double Atan2(double y, double x) { return std::atan2(y, x); }
double Atanh(double x) { return std::atanh(x); }
// The C library's cube root is up to an ulp off (27 gives 3.0000000000000004):
// one Newton step in extended precision rounds it as the language does.
double Cbrt(double x) {
  // Zero would make the step below divide by zero, and an infinity would turn it into NaN; both
  // are their own cube root.
  if (x == 0 || std::isinf(x) || std::isnan(x)) return x;
  long double y = std::cbrt(x);
  // Newton's step for y * y * y = x: the error of the cube divided by its slope, 3 * y * y. The
  // gain comes from working in long double and rounding once, on return.
  y -= (y * y * y - x) / (3 * y * y);
  return static_cast<double>(y);
}
double Cos(double x) { return std::cos(x); }
double Cosh(double x) { return std::cosh(x); }
// Not fdim: Dim(+Inf, +Inf) is NaN.
double Dim(double x, double y) {
  const double v = x - y;
  // A NaN compares false with 0 and is therefore passed on. Writing the test as v > 0 ? v : 0
  // would turn it into 0.
  return v <= 0 ? 0 : v;
}
double Erf(double x) { return std::erf(x); }
double Erfc(double x) { return std::erfc(x); }
double Expm1(double x) { return std::expm1(x); }
std::pair<double, long> Frexp(double f) {
  if (f == 0 || std::isinf(f) || std::isnan(f)) return {f, 0};
  int e = 0;
  const double frac = std::frexp(f, &e);
  return {frac, e};
}
double Hypot(double p, double q) { return std::hypot(p, q); }
double Ldexp(double frac, long exp) {
  // Beyond these every finite fraction has over- or underflowed.
  return std::ldexp(frac, static_cast<int>(std::clamp(exp, -100000L, 100000L)));
}
double Log1p(double x) { return std::log1p(x); }
double Logb(double x) { return std::logb(x); }
std::pair<double, double> Modf(double f) {
  // The C library would give a zero fraction for an infinity; here it is NaN. For other values
  // both parts carry the sign of f: -3.5 gives -3 and -0.5.
  if (std::isinf(f)) return {f, NaN()};
  double whole = 0;
  const double frac = std::modf(f, &whole);
  return {whole, frac};
}
// Equal arguments give x (the C library gives y: -0 for (0, -0)).
double Nextafter(double x, double y) { return x == y ? x : std::nextafter(x, y); }
double Remainder(double x, double y) { return std::remainder(x, y); }
double Sin(double x) { return std::sin(x); }
double Sinh(double x) { return std::sinh(x); }
double Tan(double x) { return std::tan(x); }
double Tanh(double x) { return std::tanh(x); }
}  // namespace math

// ---- gzip and zlib streams ----
namespace compress {
namespace {
constexpr std::size_t kChunk = 32 * 1024;
constexpr uInt kMaxStep = 1u << 30;  // the most handed to one zlib call
// For zlib, 15 is the largest window, and adding 16 selects the gzip wrapper in place of the zlib
// one. The same value serves the compressor and the decompressor.
constexpr int windowBits(Format f) { return f == Format::Gzip ? 15 + 16 : 15; }
constexpr std::string_view prefix(Format f) { return f == Format::Gzip ? "gzip" : "zlib"; }
p::Error errClosedWriter = p::NewError("flate: closed writer");

// Hands out the public error object itself and not a new error with the same words. checksumError
// does the same.
p::Error& headerError(Format f) { return f == Format::Gzip ? gzip::ErrHeader : zlib::ErrHeader; }
p::Error& checksumError(Format f) { return f == Format::Gzip ? gzip::ErrChecksum : zlib::ErrChecksum; }
}  // namespace

template <Format F>
struct Writer<F>::State {
  // zlib holds on to stream state between calls, so this record lives on the heap at a fixed
  // address for as long as the writer does.
  z_stream z{};
  p::io::Writer* w = nullptr;
  std::vector<uint8_t> out = std::vector<uint8_t>(kChunk);
  bool started = false;
  bool closed = false;
  // The first failure. Once set, Write, Flush and Close return it and the compressor is not run
  // again.
  p::Error err;
};

template <Format F>
Writer<F>::Writer(p::io::Writer* w, int level) : s_(std::make_unique<State>()) {
  // w is only borrowed and has to live until the last Write, Flush or Close.
  s_->w = w;
  // Level -2 is no zlib level: it is turned into the Huffman-only strategy at the default level.
  // Passed on as it is, deflateInit2 would refuse it.
  const int strategy = level == -2 ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
  if (level == -2) level = Z_DEFAULT_COMPRESSION;
  // A constructor has no result to return, so a failed start is kept in err and shows at the first
  // Write, Flush or Close. started also tells the destructor whether there is anything to free.
  s_->started = deflateInit2(&s_->z, level, Z_DEFLATED, windowBits(F), 8, strategy) == Z_OK;
  if (!s_->started) s_->err = p::NewError(std::string(prefix(F)) + ": cannot start the compressor");
}
template <Format F>
Writer<F>::~Writer() {
  // Frees the compressor without writing anything. Data it still holds and the closing checksum
  // reach w only if Close ran before.
  if (s_->started) deflateEnd(&s_->z);
}

// Runs the compressor over the pending input with `flush` and writes what it
// gives, until the input is taken (and, to finish, the stream has ended).
template <Format F>
p::Error Writer<F>::drain(int flush) {
  z_stream& z = s_->z;
  for (;;) {
    z.next_out = s_->out.data();
    z.avail_out = static_cast<uInt>(s_->out.size());
    // Other codes, Z_BUF_ERROR among them, are no failure here: that one only says that this call
    // could make no progress, as happens when the previous round filled the buffer exactly.
    const int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) return s_->err = p::NewError(std::string(prefix(F)) + ": compression failed");
    // What was made is written before the end is tested, because the last call can both give
    // output and finish the stream.
    if (const std::size_t made = s_->out.size() - z.avail_out; made > 0) {
      if (auto r = p::io::WriteAll(*s_->w, std::span<const uint8_t>(s_->out.data(), made)); r.err) return s_->err = r.err;
    }
    // Room left in the buffer shows that the compressor had nothing more to give, so all input was
    // taken. A full buffer may hide more output and needs another round. When finishing, only
    // Z_STREAM_END counts, since the trailer may still be to come.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) return {};
  }
}

template <Format F>
p::io::IOResult Writer<F>::Write(std::span<const uint8_t> p) {
  if (s_->err) return {0, s_->err};
  if (s_->closed) return {0, errClosedWriter};
  std::size_t taken = 0;
  while (taken < p.size()) {
    // zlib counts its input in a uInt, so a longer span is fed in pieces: 2.5 GiB goes in as 1, 1
    // and 0.5 GiB.
    const uInt step = static_cast<uInt>(std::min<std::size_t>(p.size() - taken, kMaxStep));
    s_->z.next_in = const_cast<Bytef*>(p.data() + taken);
    s_->z.avail_in = step;
    const p::Error err = drain(Z_NO_FLUSH);
    // Counted before the error is looked at, so a failed Write still reports the bytes the
    // compressor took. Taken does not mean written: zlib may hold them until a later Write, Flush
    // or Close.
    taken += step - s_->z.avail_in;
    if (err) return {taken, err};
  }
  return {taken, {}};
}

template <Format F>
p::Error Writer<F>::Flush() {
  if (s_->err || s_->closed) return s_->err;
  // Brings out all pending data and ends on a byte boundary, so a reader can decode everything
  // written so far. The stream stays open, but frequent flushing compresses worse.
  return drain(Z_SYNC_FLUSH);
}

template <Format F>
p::Error Writer<F>::Close() {
  if (s_->closed || s_->err) {
    s_->closed = true;
    return s_->err;
  }
  // Set before the draining, so that a second Close never finishes the stream twice; it returns
  // the stored error, or none. Closing a writer that was never written to still produces a
  // complete, empty stream.
  s_->closed = true;
  return drain(Z_FINISH);
}

template <Format F>
struct Reader<F>::State {
  z_stream z{};
  // zlib keeps the address of this record and fills it during inflate, so it must stay in place as
  // long as the stream.
  gz_header head{};
  p::io::Reader* r = nullptr;
  std::vector<uint8_t> in = std::vector<uint8_t>(kChunk);
  bool started = false;  // the decompressor was made
  bool headerRead = false;
  bool end = false;
  p::Error pending;  // the reader's error that came with its last bytes
  p::Error err;      // sticky
};

template <Format F>
Reader<F>::Reader(p::io::Reader* r) : s_(std::make_unique<State>()) {
  s_->r = r;
  s_->started = inflateInit2(&s_->z, windowBits(F)) == Z_OK;
  if (!s_->started) {
    s_->err = p::NewError(std::string(prefix(F)) + ": cannot start the decompressor");
  } else if constexpr (F == Format::Gzip) {
    // Has to come after inflateInit2 and before the first inflate. It makes zlib set head.done
    // once the gzip header is complete, which is what Start waits for.
    inflateGetHeader(&s_->z, &s_->head);
  }
}
template <Format F>
Reader<F>::~Reader() {
  if (s_->started) inflateEnd(&s_->z);
}

// More input from the reader, or the reason there is none.
template <Format F>
p::Error Reader<F>::fill() {
  // An error that came together with bytes was put aside until those bytes were used up. It is
  // handed out once and then cleared.
  if (s_->pending) return std::exchange(s_->pending, {});
  // A reader may return nothing and no error. A bounded number of tries keeps such a reader from
  // holding the caller for ever.
  for (int tries = 0; tries < 100; tries++) {
    auto res = s_->r->Read(s_->in);
    if (res.n > 0) {
      // Overwrites the buffer from its start, so fill may only be called when avail_in is 0;
      // otherwise unread input would be lost.
      s_->z.next_in = s_->in.data();
      s_->z.avail_in = static_cast<uInt>(res.n);
      s_->pending = res.err;
      return {};
    }
    if (res.err) return res.err;
  }
  return p::bufio::ErrNoProgress;
}

template <Format F>
p::Error Reader<F>::fault(int rc) {
  if (rc == Z_NEED_DICT) return F == Format::Zlib ? zlib::ErrDictionary : headerError(F);
  // zlib leaves msg null for some failures, and a string_view must not be built from a null
  // pointer.
  const std::string_view msg = s_->z.msg != nullptr ? s_->z.msg : "";
  // zlib reports every kind of damaged input with this one code, so only the message tells a bad
  // checksum from a bad header. The texts compared have to match zlib's own exactly; one that does
  // not match falls through to the general error.
  if (rc == Z_DATA_ERROR) {
    if (msg == "incorrect data check" || msg == "incorrect length check") return checksumError(F);
    if (msg == "incorrect header check" || msg == "unknown compression method" || msg == "invalid window size" ||
        msg == "unknown header flags set" || msg == "header crc mismatch") {
      return headerError(F);
    }
  }
  return p::NewError(std::string(prefix(F)) + ": " + (msg.empty() ? "decompression failed" : std::string(msg)));
}

template <Format F>
p::Error Reader<F>::Start() {
  // Makes a second call harmless, so Read can call this each time without tracking whether
  // NewReader already did.
  if (s_->err || s_->headerRead) return s_->err;
  z_stream& z = s_->z;
  // inflate refuses a null next_out even when avail_out is 0, so it needs some address. This one
  // is gone when Start returns; Read sets next_out again before it calls inflate.
  uint8_t none = 0;
  // With no room for output the decompressor reads only the header.
  while (F == Format::Gzip ? s_->head.done == 0 : z.total_in < 2) {
    if (z.avail_in == 0) {
      if (p::Error e = fill()) {
        // Only a gzip input without a single byte gives a plain end of input, so a caller can tell
        // "nothing there" from "cut short". An input that stops within its header, and an empty
        // zlib input, give ErrUnexpectedEOF.
        const bool empty = z.total_in == 0 && F == Format::Gzip;
        return s_->err = p::Is(e, p::ErrEOF) && !empty ? p::ErrUnexpectedEOF : e;
      }
    }
    z.next_out = &none;
    z.avail_out = 0;
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_DATA_ERROR) return s_->err = headerError(F);
    if (rc == Z_STREAM_END) {
      s_->end = true;
      break;
    }
    // Z_BUF_ERROR is expected here, as there is no room for output; the loop then looks for more
    // input if it still needs any.
    if (rc != Z_OK && rc != Z_BUF_ERROR) return s_->err = fault(rc);
  }
  s_->headerRead = true;
  return {};
}

template <Format F>
p::io::IOResult Reader<F>::Read(std::span<uint8_t> p) {
  if (p::Error e = Start()) return {0, e};
  if (s_->end) return {0, p::ErrEOF};
  // Tested after the header and the end, so an empty span still reports those, and before the
  // loop, which could not finish without room for output.
  if (p.empty()) return {0, {}};
  z_stream& z = s_->z;
  // avail_out is a uInt, so one call fills at most kMaxStep bytes of a longer span. room is kept
  // to work out how many bytes were made.
  const uInt room = static_cast<uInt>(std::min<std::size_t>(p.size(), kMaxStep));
  z.next_out = p.data();
  z.avail_out = room;
  // Goes on until there is at least one byte, so a Read of 0 bytes without an error happens only
  // for an empty p. As nothing has been made when fill fails, 0 is the right count there. Input
  // that ends inside a stream is an ErrUnexpectedEOF.
  while (z.avail_out == room) {
    if (z.avail_in == 0) {
      if (p::Error e = fill()) return {0, s_->err = p::Is(e, p::ErrEOF) ? p::ErrUnexpectedEOF : e};
    }
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // Another gzip member may follow; the input's end ends the stream.
      p::Error more;
      // Input already in the buffer is itself the next member, and fill would overwrite it, so it
      // is called only when the buffer is empty.
      if (F == Format::Gzip && z.avail_in == 0) more = fill();
      if (F == Format::Gzip && !more) {
        // Keeps the position in the input and expects a new gzip header. The loop condition then
        // decides: with bytes already made, they are returned now and the next member waits for
        // the next Read; with none, as after an empty member, reading goes on.
        inflateReset(&z);
        continue;
      }
      // A real read error is kept for later calls, but the bytes made before it are still counted.
      if (more && !p::Is(more, p::ErrEOF)) return {room - z.avail_out, s_->err = more};
      // For zlib the first stream is the last, and whatever follows it is ignored. Since fill
      // reads in chunks, the source may already stand beyond the end of the stream.
      s_->end = true;
      return {room - z.avail_out, p::ErrEOF};
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return {room - z.avail_out, s_->err = fault(rc)};
  }
  return {room - z.avail_out, {}};
}

template <Format F>
p::Error Reader<F>::Close() {
  return {};
}

// The member functions are defined here and not in a header, so other sources can link only
// against the formats named in these lines. A new Format needs its own set, here and below for the
// makers.
template class Writer<Format::Gzip>;
template class Writer<Format::Zlib>;
template class Reader<Format::Gzip>;
template class Reader<Format::Zlib>;

template <Format F>
p::Result<std::shared_ptr<Reader<F>>> NewReader(p::io::Reader& r) {
  // Keeps the address of r, which therefore has to outlive the returned reader. The header is read
  // before returning, so this call can block on r, and input in the wrong format fails here and
  // not at the first Read.
  auto rd = std::make_shared<Reader<F>>(&r);
  if (p::Error e = rd->Start()) return p::Fail(e);
  return rd;
}
template <Format F>
std::shared_ptr<Writer<F>> NewWriter(p::io::Writer& w) {
  // Nothing is checked or written yet: a compressor that could not start shows at the first Write.
  // w must outlive the writer.
  return std::make_shared<Writer<F>>(&w, Z_DEFAULT_COMPRESSION);
}
template <Format F>
p::Result<std::shared_ptr<Writer<F>>> NewWriterLevel(p::io::Writer& w, long level) {
  // Accepts Huffman only (-2), zlib's default (-1), no compression (0) and the levels from fastest
  // (1) to smallest (9). The test comes first so that the cast to int cannot change the value.
  if (level < -2 || level > 9) return p::Fail(p::Errorf("%s: invalid compression level: %d", prefix(F), level));
  return std::make_shared<Writer<F>>(&w, static_cast<int>(level));
}

template p::Result<std::shared_ptr<GzipReader>> NewReader<Format::Gzip>(p::io::Reader&);
template p::Result<std::shared_ptr<ZlibReader>> NewReader<Format::Zlib>(p::io::Reader&);
template std::shared_ptr<GzipWriter> NewWriter<Format::Gzip>(p::io::Writer&);
template std::shared_ptr<ZlibWriter> NewWriter<Format::Zlib>(p::io::Writer&);
template p::Result<std::shared_ptr<GzipWriter>> NewWriterLevel<Format::Gzip>(p::io::Writer&, long);
template p::Result<std::shared_ptr<ZlibWriter>> NewWriterLevel<Format::Zlib>(p::io::Writer&, long);
}  // namespace compress

namespace gzip {
p::Error ErrChecksum = p::NewError("gzip: invalid checksum");
p::Error ErrHeader = p::NewError("gzip: invalid header");
}  // namespace gzip
namespace zlib {
p::Error ErrChecksum = p::NewError("zlib: invalid checksum");
p::Error ErrDictionary = p::NewError("zlib: invalid dictionary");
p::Error ErrHeader = p::NewError("zlib: invalid header");
}  // namespace zlib

// ---- checksums ----
namespace crc32 {
uint32_t ChecksumIEEE(ByteView data) {
  // The inner call with a null pointer gives the starting value, which is 0 for this sum and 1 for
  // Adler-32, and is also the answer for empty data. The _z forms take a size_t, so long data
  // needs no splitting.
  return static_cast<uint32_t>(::crc32_z(::crc32_z(0, nullptr, 0), data.data(), data.size()));
}
}  // namespace crc32
namespace adler32 {
uint32_t Checksum(ByteView data) {
  return static_cast<uint32_t>(::adler32_z(::adler32_z(0, nullptr, 0), data.data(), data.size()));
}
}  // namespace adler32

// ---- sorting ----
namespace sort {
namespace {
// NaNs first, then ascending.
bool floatLess(double a, double b) { return a < b || (std::isnan(a) && !std::isnan(b)); }
}  // namespace
// The special order is needed, not just a matter of taste: with a plain < a NaN would seem equal
// to every number, which breaks the ordering std::sort depends on.
void Float64s(std::vector<double>& x) { std::sort(x.begin(), x.end(), floatLess); }
bool Float64sAreSorted(const std::vector<double>& x) { return std::is_sorted(x.begin(), x.end(), floatLess); }
void Ints(std::vector<long>& x) { std::sort(x.begin(), x.end()); }
bool IntsAreSorted(const std::vector<long>& x) { return std::is_sorted(x.begin(), x.end()); }
// Gives the first index whose value is at least x, or a.size() if there is none. a must be in the
// order Float64s makes. The test is written as a negation so that leading NaNs count as below x:
// for {NaN, 1, 3} and x = 2 the answer is 2, while v < x would be false at the NaN and mislead the
// search.
long SearchFloat64s(const std::vector<double>& a, double x) {
  return std::partition_point(a.begin(), a.end(), [&](double v) { return !(v >= x); }) - a.begin();
}
// Also gives the insertion point: for {1, 3, 3} and 3 it is 1, and for 4 it is 3, the size. A
// caller has to compare the element found to learn whether x is present.
long SearchInts(const std::vector<long>& a, long x) { return std::lower_bound(a.begin(), a.end(), x) - a.begin(); }
long SearchStrings(const std::vector<std::string>& a, std::string_view x) {
  return std::lower_bound(a.begin(), a.end(), x, [](const std::string& v, std::string_view k) { return v < k; }) -
         a.begin();
}
void Strings(std::vector<std::string>& x) { std::sort(x.begin(), x.end()); }
bool StringsAreSorted(const std::vector<std::string>& x) { return std::is_sorted(x.begin(), x.end()); }
}  // namespace sort

// ---- regular expressions ----
namespace regexp {
namespace {
// The script language's wording of the engine's parse failures.
std::string_view what(re2::RE2::ErrorCode code) {
  // An empty answer means that there is no wording for the code, and Compile then uses the
  // engine's own message.
  switch (code) {
    case re2::RE2::ErrorBadEscape: return "invalid escape sequence";
    case re2::RE2::ErrorBadCharClass: return "invalid character class";
    case re2::RE2::ErrorBadCharRange: return "invalid character class range";
    case re2::RE2::ErrorMissingBracket: return "missing closing ]";
    case re2::RE2::ErrorMissingParen: return "missing closing )";
    case re2::RE2::ErrorUnexpectedParen: return "unexpected )";
    case re2::RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case re2::RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case re2::RE2::ErrorRepeatSize: return "invalid repeat count";
    case re2::RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case re2::RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case re2::RE2::ErrorBadUTF8: return "invalid UTF-8";
    case re2::RE2::ErrorBadNamedCapture: return "invalid named capture";
    case re2::RE2::ErrorPatternTooLarge: return "expression too large";
    default: return {};
  }
}
}  // namespace

// The compiled pattern is shared and never changed, so several owners can hold it.
Regexp::Regexp(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
// Looks for a match anywhere in s; a pattern that should cover the whole text needs its own ^ and
// $.
bool Regexp::MatchString(std::string_view s) const { return re2::RE2::PartialMatch(s, *re_); }
// An empty result can mean no match or a match of no characters; MatchString tells them apart.
std::string Regexp::FindString(std::string_view s) const {
  re2::StringPiece m;
  if (!re_->Match(s, 0, s.size(), re2::RE2::UNANCHORED, &m, 1)) return {};
  return std::string(m.data(), m.size());
}
std::vector<std::string> Regexp::FindStringSubmatch(std::string_view s) const {
  // Slot 0 is the whole match, hence one more than the number of groups. "(a)(b)?" on "a" gives
  // "a", "a" and "": a group that took no part looks like an empty one. No match at all gives an
  // empty list.
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(re_->NumberOfCapturingGroups()) + 1);
  if (!re_->Match(s, 0, s.size(), re2::RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) return {};
  std::vector<std::string> out;
  out.reserve(groups.size());
  for (const re2::StringPiece& g : groups) out.emplace_back(g.empty() ? std::string() : std::string(g.data(), g.size()));
  return out;
}
long Regexp::NumSubexp() const { return re_->NumberOfCapturingGroups(); }
std::string Regexp::String() const { return re_->pattern(); }

p::Result<std::shared_ptr<Regexp>> Compile(std::string_view expr) {
  re2::RE2::Options opts;
  // Without this RE2 would also write each bad pattern to the log, though the error is already
  // returned to the caller.
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(expr, opts);
  if (!re->ok()) {
    const std::string_view w = what(re->error_code());
    if (w.empty()) return p::Fail(p::NewError("error parsing regexp: " + re->error()));
    // error_arg is the part of the pattern at fault, quoted so that the writer of the pattern can
    // find it.
    return p::Fail(p::NewError("error parsing regexp: " + std::string(w) + ": `" + re->error_arg() + "`"));
  }
  return std::make_shared<Regexp>(std::move(re));
}
p::Result<bool> Match(std::string_view pattern, ByteView b) { return MatchString(pattern, chars(b)); }
// Compiles the pattern anew on each call; code that uses one pattern often should keep the result
// of Compile.
p::Result<bool> MatchString(std::string_view pattern, std::string_view s) {
  auto re = Compile(pattern);
  if (!re) return p::Fail(re.error());
  return (*re)->MatchString(s);
}
}  // namespace regexp

}  // namespace tarnisol::plugin::stdlib
