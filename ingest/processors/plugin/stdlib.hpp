// Functions of general-purpose packages that the program's own code or the
// C++ standard library already computes, in the form scripts call them:
// Go-sized integers (`long` is int, `unsigned long` uint, `unsigned long long`
// uint64), byte lists as spans and vectors, (value, error) results.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "gcfg/describe.hpp"
#include "platform/error.hpp"
#include "platform/io/io.hpp"
#include "platform/time/time.hpp"

namespace re2 {
class RE2;
}

namespace tarnisol::plugin::stdlib {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// ---- reading whole buffers, with the script language's int counts ----
namespace io {
extern platform::Error ErrShortBuffer;  // "short buffer"

struct Count {
  static constexpr bool kResults = true;
  long N = 0;
  platform::Error Err;
};
BOOST_DESCRIBE_STRUCT(Count, (), (N, Err))

// ErrShortBuffer when the buffer is smaller than min; else the platform
// layer's rule (ErrEOF when nothing was read, ErrUnexpectedEOF when less).
Count ReadAtLeast(platform::io::Reader& r, std::span<uint8_t> buf, long min);
Count ReadFull(platform::io::Reader& r, std::span<uint8_t> buf);
}  // namespace io

// ---- hexadecimal ----
namespace hex {
extern platform::Error ErrLength;  // "encoding/hex: odd length hex string"

// The bytes decoded before the first fault, and the fault.
struct Decoded {
  static constexpr bool kResults = true;
  Bytes Data;
  platform::Error Err;
};
BOOST_DESCRIBE_STRUCT(Decoded, (), (Data, Err))

Decoded DecodeString(std::string_view s);
long DecodedLen(long x);
long EncodedLen(long n);
}  // namespace hex

// ---- base64: the standard alphabet with padding ----
namespace base64 {
struct Encoding {
  std::string EncodeToString(ByteView src) const;
  // Line feeds and carriage returns are skipped.
  platform::Result<Bytes> DecodeString(std::string_view s) const;
  long EncodedLen(long n) const;
  long DecodedLen(long n) const;
  static constexpr std::string_view kTypeName = "base64.Encoding";
};
BOOST_DESCRIBE_STRUCT(Encoding, (), (EncodeToString, DecodeString, EncodedLen, DecodedLen))

extern Encoding* StdEncoding;
}  // namespace base64

// ---- byte lists ----
namespace bytes {
long Compare(ByteView a, ByteView b);
bool Contains(ByteView b, ByteView sub);
long Count(ByteView s, ByteView sep);
bool Equal(ByteView a, ByteView b);
bool EqualFold(ByteView s, ByteView t);
bool HasPrefix(ByteView s, ByteView prefix);
bool HasSuffix(ByteView s, ByteView suffix);
long Index(ByteView s, ByteView sep);
long IndexByte(ByteView b, uint8_t c);
long LastIndex(ByteView s, ByteView sep);
long LastIndexByte(ByteView s, uint8_t c);
Bytes ToLower(ByteView s);
Bytes ToUpper(ByteView s);
Bytes TrimSpace(ByteView s);
// As strings' functions of the same names, on bytes.
bool ContainsAny(ByteView b, std::string_view chars);
bool ContainsRune(ByteView b, char32_t r);
std::tuple<Bytes, Bytes, bool> Cut(ByteView s, ByteView sep);
std::vector<Bytes> Fields(ByteView s);
long IndexAny(ByteView s, std::string_view chars);
long IndexRune(ByteView s, char32_t r);
Bytes Replace(ByteView s, ByteView old, ByteView repl, long n);
Bytes ReplaceAll(ByteView s, ByteView old, ByteView repl);
// The characters of s (U+FFFD for each invalid byte).
std::vector<char32_t> Runes(ByteView s);
std::vector<Bytes> Split(ByteView s, ByteView sep);
std::vector<Bytes> SplitN(ByteView s, ByteView sep, long n);
Bytes ToTitle(ByteView s);
Bytes Trim(ByteView s, std::string_view cutset);
Bytes TrimLeft(ByteView s, std::string_view cutset);
Bytes TrimPrefix(ByteView s, ByteView prefix);
Bytes TrimRight(ByteView s, std::string_view cutset);
Bytes TrimSuffix(ByteView s, ByteView suffix);
}  // namespace bytes

// ---- strings: the same searches as bytes, on texts, and splitting,
// joining, replacing and trimming ----
namespace strings {
long Compare(std::string_view a, std::string_view b);
bool Contains(std::string_view s, std::string_view substr);
bool ContainsAny(std::string_view s, std::string_view chars);
bool ContainsRune(std::string_view s, char32_t r);
long Count(std::string_view s, std::string_view substr);
// (before, after, found): s cut around the first sep.
std::tuple<std::string, std::string, bool> Cut(std::string_view s, std::string_view sep);
// The runs of characters between white space (the White_Space property).
std::vector<std::string> Fields(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
long Index(std::string_view s, std::string_view substr);
// The first character of s that is one of chars; an invalid byte counts as
// U+FFFD.
long IndexAny(std::string_view s, std::string_view chars);
long IndexByte(std::string_view s, uint8_t c);
// U+FFFD also finds the first invalid byte; a rune that is no character
// finds nothing.
long IndexRune(std::string_view s, char32_t r);
std::string Join(const std::vector<std::string>& elems, std::string_view sep);
long LastIndex(std::string_view s, std::string_view substr);
long LastIndexByte(std::string_view s, uint8_t c);
// The first n (all when n < 0) non-overlapping copies of old replaced; an
// empty old matches before every character and at the end.
std::string Replace(std::string_view s, std::string_view old, std::string_view repl, long n);
std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view repl);
// An empty sep splits into characters; n < 0 means no limit, 0 no result.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::vector<std::string> SplitAfter(std::string_view s, std::string_view sep);
std::vector<std::string> SplitAfterN(std::string_view s, std::string_view sep, long n);
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, long n);
// Every character through the simple title-case mapping; invalid bytes
// become U+FFFD.
std::string ToTitle(std::string_view s);
// The characters of cutset (as characters, not bytes) removed from the
// ends.
std::string Trim(std::string_view s, std::string_view cutset);
std::string TrimLeft(std::string_view s, std::string_view cutset);
std::string TrimPrefix(std::string_view s, std::string_view prefix);
std::string TrimRight(std::string_view s, std::string_view cutset);
std::string TrimSuffix(std::string_view s, std::string_view suffix);
}  // namespace strings

// ---- slash-separated paths ----
namespace path {
// The non-empty elements joined with '/' and cleaned; "" when there are none.
std::string Join(const std::vector<std::string>& elems);
}  // namespace path

// ---- the platform layer's functions with the language's integer types
// (int64 is `long long`, int `long`) ----
namespace time {
// In the local zone.
platform::Time Unix(long long sec, long long nsec);
platform::Time UnixMicro(long long usec);
platform::Time UnixMilli(long long msec);
// Offsets beyond the platform's int are clamped to it.
platform::LocationPtr FixedZone(std::string name, long offset);
}  // namespace time

namespace strconv {
// Bases and bit sizes beyond the platform's int are clamped to it (and so
// stay invalid).
platform::Result<long long> ParseInt(std::string_view s, long base, long bitSize);
platform::Result<unsigned long long> ParseUint(std::string_view s, long base, long bitSize);
platform::Result<double> ParseFloat(std::string_view s, long bitSize);
std::string FormatInt(long long v, long base);
std::string FormatUint(unsigned long long v, long base);
// fmt: 'b', 'e', 'E', 'f', 'g', 'G', 'x' or 'X'; prec -1 is the shortest.
std::string FormatFloat(double f, uint8_t fmt, long prec, long bitSize);
}  // namespace strconv

namespace utf8 {
struct Rune {
  static constexpr bool kResults = true;
  char32_t R = 0;
  long Size = 0;
};
BOOST_DESCRIBE_STRUCT(Rune, (), (R, Size))
Rune DecodeRuneInString(std::string_view s);
Rune DecodeLastRuneInString(std::string_view s);
long RuneCountInString(std::string_view s);
long RuneLen(char32_t r);
// The same over bytes.
Rune DecodeRune(ByteView p);
Rune DecodeLastRune(ByteView p);
long RuneCount(ByteView p);
bool Valid(ByteView p);
// Whether p begins with a whole encoding (an invalid one counts: it
// decodes as U+FFFD of one byte) rather than the start of a longer one.
bool FullRune(ByteView p);
bool FullRuneInString(std::string_view s);
bool RuneStart(uint8_t b);
// p with the encoding of r after it (U+FFFD's for a rune that is none).
Bytes AppendRune(ByteView p, char32_t r);
}  // namespace utf8

namespace subtle {
long ConstantTimeCompare(ByteView x, ByteView y);
}  // namespace subtle

// ---- case mappings by number ----
namespace unicode {
// _case: 0 upper, 1 lower, 2 title; any other gives U+FFFD.
char32_t To(long _case, char32_t r);
}  // namespace unicode

// ---- streaming digests over the cryptographic library ----
namespace hash {
// The common interface of digests: written bytes go into the sum, which
// Sum appends to b without ending the stream.
class Hash : public platform::io::Writer {
 public:
  virtual Bytes Sum(ByteView b) = 0;
  virtual void Reset() = 0;
  virtual long Size() const = 0;
  virtual long BlockSize() const = 0;
  static constexpr std::string_view kTypeName = "hash.Hash";
};
BOOST_DESCRIBE_STRUCT(Hash, (platform::io::Writer), (Sum, Reset, Size, BlockSize))

std::shared_ptr<Hash> NewMD5();
std::shared_ptr<Hash> NewSHA1();
std::shared_ptr<Hash> NewSHA224();
std::shared_ptr<Hash> NewSHA256();
std::shared_ptr<Hash> NewSHA384();
std::shared_ptr<Hash> NewSHA512();
}  // namespace hash

// ---- bit counts, rotations and carries of unsigned words ----
namespace bits {
template <class T>
long LeadingZeros(T x) { return std::countl_zero(x); }
template <class T>
long Len(T x) { return std::bit_width(x); }
template <class T>
long OnesCount(T x) { return std::popcount(x); }
template <class T>
long TrailingZeros(T x) { return std::countr_zero(x); }
// A negative k rotates right.
template <class T>
T RotateLeft(T x, long k) { return std::rotl(x, static_cast<int>(k % std::numeric_limits<T>::digits)); }
template <class T>
T ReverseBytes(T x) { return std::byteswap(x); }
// (sum, carry out); the carry in must be 0 or 1.
template <class T>
std::pair<T, T> Add(T x, T y, T carry) {
  T sum;
  const bool c1 = __builtin_add_overflow(x, y, &sum);
  const bool c2 = __builtin_add_overflow(sum, carry, &sum);
  return {sum, static_cast<T>(c1 || c2)};
}
// (difference, borrow out); the borrow in must be 0 or 1.
template <class T>
std::pair<T, T> Sub(T x, T y, T borrow) {
  T diff;
  const bool b1 = __builtin_sub_overflow(x, y, &diff);
  const bool b2 = __builtin_sub_overflow(diff, borrow, &diff);
  return {diff, static_cast<T>(b1 || b2)};
}
// The full product as (high word, low word).
template <class T>
std::pair<T, T> Mul(T x, T y) {
  using Wide = std::conditional_t<sizeof(T) == 4, uint64_t, unsigned __int128>;
  const Wide p = static_cast<Wide>(x) * y;
  return {static_cast<T>(p >> std::numeric_limits<T>::digits), static_cast<T>(p)};
}
}  // namespace bits

// ---- floating-point functions of the C++ library, with the script
// language's special cases where the two differ ----
namespace math {
double Abs(double x);
double Ceil(double x);
double Copysign(double f, double sign);
double Exp(double x);
double Exp2(double x);
double Floor(double x);
uint32_t Float32bits(float f);
float Float32frombits(uint32_t b);
unsigned long long Float64bits(double f);
double Float64frombits(unsigned long long b);
double Inf(long sign);
bool IsInf(double f, long sign);
bool IsNaN(double f);
double Log(double x);
double Log10(double x);
double Log2(double x);
double Max(double x, double y);
double Min(double x, double y);
double Mod(double x, double y);
double NaN();
double Pow(double x, double y);
double Round(double x);
double RoundToEven(double x);
bool Signbit(double x);
double Sqrt(double x);
double Trunc(double x);
double Acos(double x);
double Acosh(double x);
double Asin(double x);
double Asinh(double x);
double Atan(double x);
double Atan2(double y, double x);
double Atanh(double x);
double Cbrt(double x);
double Cos(double x);
double Cosh(double x);
double Dim(double x, double y);
double Erf(double x);
double Erfc(double x);
double Expm1(double x);
// (fraction in [½, 1), exponent); ±0, ±Inf and NaN come back with 0.
std::pair<double, long> Frexp(double f);
double Hypot(double p, double q);
double Ldexp(double frac, long exp);
double Log1p(double x);
double Logb(double x);
// (integer part, fraction), both with the sign of f; ±Inf gives (±Inf, NaN).
std::pair<double, double> Modf(double f);
double Nextafter(double x, double y);
double Remainder(double x, double y);
double Sin(double x);
double Sinh(double x);
double Tan(double x);
double Tanh(double x);
}  // namespace math

// ---- gzip and zlib streams over the compression library ----
namespace compress {
enum class Format { Gzip, Zlib };

// Compresses what is written into one stream on w; Close ends the stream
// (and leaves w open). Only the writer's owner may use it, one call at a time.
template <Format F>
class Writer final : public platform::io::Writer {
 public:
  // level: -2 (Huffman coding only), -1 (the default), 0 (stored) to 9.
  Writer(platform::io::Writer* w, int level);
  ~Writer() override;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  platform::io::IOResult Write(std::span<const uint8_t> p) override;
  // Everything written so far leaves as complete compressed blocks.
  platform::Error Flush();
  platform::Error Close();
  static constexpr std::string_view kTypeName = F == Format::Gzip ? "gzip.Writer" : "zlib.Writer";

 private:
  platform::Error drain(int flush);
  struct State;
  std::unique_ptr<State> s_;
};

// Decompresses the stream read from r; gzip members that follow one another
// read as one stream. The end gives ErrEOF; input that stops inside the
// stream ErrUnexpectedEOF.
template <Format F>
class Reader final : public platform::io::Reader {
 public:
  explicit Reader(platform::io::Reader* r);
  ~Reader() override;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  platform::io::IOResult Read(std::span<uint8_t> p) override;
  platform::Error Close();
  static constexpr std::string_view kTypeName = F == Format::Gzip ? "gzip.Reader" : "zlib.reader";

  // Reads up to the end of the stream's header; its failure.
  platform::Error Start();

 private:
  platform::Error fill();
  platform::Error fault(int rc);
  struct State;
  std::unique_ptr<State> s_;
};

using GzipWriter = Writer<Format::Gzip>;
using GzipReader = Reader<Format::Gzip>;
using ZlibWriter = Writer<Format::Zlib>;
using ZlibReader = Reader<Format::Zlib>;
BOOST_DESCRIBE_STRUCT(GzipWriter, (), (Write, Flush, Close))
BOOST_DESCRIBE_STRUCT(GzipReader, (), (Read, Close))
BOOST_DESCRIBE_STRUCT(ZlibWriter, (), (Write, Flush, Close))
BOOST_DESCRIBE_STRUCT(ZlibReader, (), (Read, Close))

// A reader whose header has been read: for gzip ErrEOF when the input is
// empty, the package's ErrHeader when it is not a stream of the format.
template <Format F>
platform::Result<std::shared_ptr<Reader<F>>> NewReader(platform::io::Reader& r);
template <Format F>
std::shared_ptr<Writer<F>> NewWriter(platform::io::Writer& w);
// Fails with "gzip: invalid compression level: 10" outside -2 to 9.
template <Format F>
platform::Result<std::shared_ptr<Writer<F>>> NewWriterLevel(platform::io::Writer& w, long level);
}  // namespace compress

namespace gzip {
extern platform::Error ErrChecksum;  // "gzip: invalid checksum"
extern platform::Error ErrHeader;    // "gzip: invalid header"
}  // namespace gzip
namespace zlib {
extern platform::Error ErrChecksum;    // "zlib: invalid checksum"
extern platform::Error ErrDictionary;  // "zlib: invalid dictionary"
extern platform::Error ErrHeader;      // "zlib: invalid header"
}  // namespace zlib

// ---- checksums over the compression library ----
namespace crc32 {
uint32_t ChecksumIEEE(ByteView data);
}
namespace adler32 {
uint32_t Checksum(ByteView data);
}

// ---- sorting in place and searching sorted lists ----
namespace sort {
void Float64s(std::vector<double>& x);
bool Float64sAreSorted(const std::vector<double>& x);
void Ints(std::vector<long>& x);
bool IntsAreSorted(const std::vector<long>& x);
long SearchFloat64s(const std::vector<double>& a, double x);
long SearchInts(const std::vector<long>& a, long x);
long SearchStrings(const std::vector<std::string>& a, std::string_view x);
void Strings(std::vector<std::string>& x);
bool StringsAreSorted(const std::vector<std::string>& x);
}  // namespace sort

// ---- regular expressions over the RE2 engine ----
namespace regexp {
// A compiled expression: leftmost-first matching on UTF-8 text, unanchored.
class Regexp {
 public:
  explicit Regexp(std::shared_ptr<const re2::RE2> re);
  bool MatchString(std::string_view s) const;
  // The leftmost match; empty when there is none.
  std::string FindString(std::string_view s) const;
  // The leftmost match and its groups' texts; empty when there is no match.
  std::vector<std::string> FindStringSubmatch(std::string_view s) const;
  long NumSubexp() const;
  std::string String() const;
  static constexpr std::string_view kTypeName = "regexp.Regexp";

 private:
  std::shared_ptr<const re2::RE2> re_;
};
BOOST_DESCRIBE_STRUCT(Regexp, (), (MatchString, FindString, FindStringSubmatch, NumSubexp, String))

// Fails with "error parsing regexp: <what>: `<part>`".
platform::Result<std::shared_ptr<Regexp>> Compile(std::string_view expr);
platform::Result<bool> Match(std::string_view pattern, ByteView b);
platform::Result<bool> MatchString(std::string_view pattern, std::string_view s);
}  // namespace regexp

}  // namespace tarnisol::plugin::stdlib
