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
#include <utility>
#include <vector>

#include "gcfg/describe.hpp"
#include "platform/error.hpp"

namespace re2 {
class RE2;
}

namespace tarnisol::plugin::stdlib {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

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
}  // namespace bytes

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
}  // namespace math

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
