/*
 * Turns text into integers, floating-point numbers and booleans, and integers and booleans back
 * into text. The integer parsers meet in ParseUnsigned, which ParseSigned calls after taking off
 * the sign. Floats are tried as special words, then checked and stripped of underscores by
 * CleanFloat before the C library converts them. The functions ending in Value return a value
 * together with an error, and the Result functions wrap them to give one or the other. Parsing
 * failures carry the public function's name and the full input.
 */
#include "platform/text/strconv.hpp"

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "platform/text/fmt.hpp"

namespace tarnisol::platform::strconv {

// Is matches these objects themselves, not their texts, so the parsers must pass on these very
// values. ParseSigned relies on that to tell a range failure from others.
Error ErrRange = NewError("value out of range");
Error ErrSyntax = NewError("invalid syntax");

NumError::NumError(std::string func, std::string num, Error err)
    : func_(std::move(func)), num_(std::move(num)), err_(std::move(err)) {}

std::string NumError::Message() const {
  return "strconv." + func_ + ": parsing " + Quote(num_) + ": " + err_.Message();
}

namespace {

Error MakeNumError(std::string_view func, std::string_view num, Error err) {
  return Error(std::make_shared<NumError>(std::string(func), std::string(num), std::move(err)));
}

// Sets bit 0x20, so 'X' becomes 'x' and 'x' stays. Other bytes can change too, but only ASCII
// letters land in 'a'..'z', so the result is fit for comparing with letters, not for output.
constexpr char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may stand only between digits, or between a base prefix and a
// digit.
bool UnderscoreOK(std::string_view s) {
  // The kind of the last byte: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for the rest. "0x_1" passes because the prefix counts as a digit; "1__0" fails
  // at the second '_' and "1_" at the end.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The unsigned conversion; `func` names the caller in errors, `whole` is the
// text the caller was given (with its sign).
Parsed<uint64_t> ParseUnsigned(std::string_view s, int base, int bitSize, std::string_view func,
                               std::string_view whole) {
  if (s.empty()) return {0, MakeNumError(func, whole, ErrSyntax)};
  const bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    // A lone "0" takes the octal branch, leaves no digits and gives 0. "0x" is too short for the
    // prefix branches and fails later, as 'x' is no octal digit.
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return {0, MakeNumError(func, whole, NewError("invalid base " + std::to_string(base)))};
  }
  if (bitSize == 0) {
    bitSize = 64;
  } else if (bitSize < 0 || bitSize > 64) {
    return {0, MakeNumError(func, whole, NewError("invalid bit size " + std::to_string(bitSize)))};
  }
  // The smallest n whose product with base no longer fits in 64 bits. For base 16 it is 2^60, as
  // 2^60 * 16 is 2^64.
  const uint64_t cutoff = UINT64_MAX / static_cast<uint64_t>(base) + 1;
  const uint64_t maxVal = bitSize == 64 ? UINT64_MAX : (uint64_t{1} << bitSize) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return {0, MakeNumError(func, whole, ErrSyntax)};
    }
    if (d >= static_cast<unsigned>(base)) return {0, MakeNumError(func, whole, ErrSyntax)};
    if (n >= cutoff) return {maxVal, MakeNumError(func, whole, ErrRange)};
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + d;
    // n1 < n catches a sum that wraps: for 18446744073709551616, n is 18446744073709551610 and
    // adding 6 gives 0. The scan ends here, so "256x" with 8 bits is a range failure but "25x" a
    // syntax failure.
    if (n1 < n || n1 > maxVal) return {maxVal, MakeNumError(func, whole, ErrRange)};
    n = n1;
  }
  // Tests whole because s has lost the prefix that may stand before an underscore: of "0x_1" only
  // "_1" is left.
  if (underscores && !UnderscoreOK(whole)) return {0, MakeNumError(func, whole, ErrSyntax)};
  return {n, nullptr};
}

Parsed<int64_t> ParseSigned(std::string_view s0, int base, int bitSize, std::string_view func) {
  if (s0.empty()) return {0, MakeNumError(func, s0, ErrSyntax)};
  std::string_view s = s0;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto un = ParseUnsigned(s, base, bitSize, func, s0);
  // A range failure goes on with its clamped value, since the signed limits are applied below:
  // "999" with 8 bits arrives as 255 and becomes 127.
  if (un.err && !Is(un.err, ErrRange)) return {0, un.err};
  if (bitSize == 0) bitSize = 64;
  // bitSize is 1 to 64 here, as ParseUnsigned refused other sizes, so the shift is defined. For 8
  // bits cutoff is 128: 128 is too large but -128 fits, hence >= in one test and > in the other.
  const uint64_t cutoff = uint64_t{1} << (bitSize - 1);
  if (!neg && un.value >= cutoff) return {static_cast<int64_t>(cutoff - 1), MakeNumError(func, s0, ErrRange)};
  if (neg && un.value > cutoff) return {static_cast<int64_t>(-cutoff), MakeNumError(func, s0, ErrRange)};
  auto n = static_cast<int64_t>(un.value);
  // Negates as unsigned, since int64_t has no positive 2^63; that magnitude must come out as
  // INT64_MIN.
  return {neg ? static_cast<int64_t>(0 - un.value) : n, nullptr};
}

int PrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  std::size_t n = std::min(s.size(), prefix.size());
  for (std::size_t i = 0; i < n; i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != prefix[i]) return static_cast<int>(i);
  }
  return static_cast<int>(n);
}

// "inf", "infinity" (signed) and "nan", any case; the length taken.
bool Special(std::string_view s, double& f, std::size_t& n) {
  if (s.empty()) return false;
  int sign = 1;
  std::size_t nsign = 0;
  char c = s[0];
  if (c == '+' || c == '-') {
    if (c == '-') sign = -1;
    nsign = 1;
    s.remove_prefix(1);
    // After a sign only infinity is allowed. Forcing 'i' keeps "+nan" out, as "nan" shares no
    // start with "infinity".
    c = 'i';
  }
  if (c == 'i' || c == 'I') {
    int k = PrefixLenIgnoreCase(s, "infinity");
    // A partly written "infinity" counts as "inf": "infin" gives 3, less than its length, so
    // ParseFloatValue refuses it.
    if (k > 3 && k < 8) k = 3;
    if (k == 3 || k == 8) {
      f = sign * HUGE_VAL;
      n = nsign + static_cast<std::size_t>(k);
      return true;
    }
  } else if (c == 'n' || c == 'N') {
    if (PrefixLenIgnoreCase(s, "nan") == 3) {
      f = std::nan("");
      n = 3;
      return true;
    }
  }
  return false;
}

// Checks the syntax of a decimal or hexadecimal floating-point literal and
// returns its text without underscores, or false when it is not one.
bool CleanFloat(std::string_view s, std::string& clean) {
  std::size_t i = 0;
  clean.clear();
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    clean += "0x";
    i += 2;
  }
  bool sawdot = false, sawdigits = false, underscores = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    // Accepted at any place here; UnderscoreOK judges the places at the end, on the original text.
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawdot) break;
      sawdot = true;
      clean += c;
    } else if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      sawdigits = true;
      clean += c;
    } else {
      break;
    }
  }
  if (!sawdigits) return false;
  // In hexadecimal 'e' is a digit, already taken by the loop above, so 'p' marks the exponent.
  const char expChar = hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == expChar) {
    clean += expChar;
    i++;
    if (i >= s.size()) return false;
    if (s[i] == '+' || s[i] == '-') clean += s[i++];
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); i++) {
      if (s[i] == '_') {
        underscores = true;
      } else {
        clean += s[i];
      }
    }
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs an exponent
  }
  if (i != s.size()) return false;
  if (underscores && !UnderscoreOK(s)) return false;
  return true;
}

// The C library expects the decimal point of the locale in use, so one with a comma would stop at
// the '.' of "1.5". This locale is created once and kept for later calls.
locale_t CLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

}  // namespace

Parsed<int64_t> ParseIntValue(std::string_view s, int base, int bitSize) {
  return ParseSigned(s, base, bitSize, "ParseInt");
}

Parsed<uint64_t> ParseUintValue(std::string_view s, int base, int bitSize) {
  return ParseUnsigned(s, base, bitSize, "ParseUint", s);
}

Parsed<double> ParseFloatValue(std::string_view s, int bitSize) {
  double special = 0;
  std::size_t n = 0;
  if (Special(s, special, n)) {
    if (n == s.size()) {
      // Go's NaN (math.NaN) has the lowest mantissa bit set.
      if (std::isnan(special)) special = bitSize == 32 ? static_cast<double>(std::nanf("")) : std::bit_cast<double>(uint64_t{0x7FF8000000000001});
      return {special, nullptr};
    }
    return {0, MakeNumError("ParseFloat", s, ErrSyntax)};
  }
  std::string clean;
  if (!CleanFloat(s, clean)) return {0, MakeNumError("ParseFloat", s, ErrSyntax)};
  // glibc's conversions are correctly rounded, also straight to float.
  double v;
  if (bitSize == 32) {
    v = static_cast<double>(strtof_l(clean.c_str(), nullptr, CLocale()));
  } else {
    v = strtod_l(clean.c_str(), nullptr, CLocale());
  }
  // The word "inf" was handled above, so an infinity here means overflow. Underflow is no failure:
  // "1e-400" gives 0.
  if (std::isinf(v)) return {v, MakeNumError("ParseFloat", s, ErrRange)};
  return {v, nullptr};
}

Result<int64_t> ParseInt(std::string_view s, int base, int bitSize) {
  auto p = ParseIntValue(s, base, bitSize);
  // The clamped value of a range failure is dropped here; ParseIntValue keeps it.
  if (p.err) return Fail(p.err);
  return p.value;
}

Result<uint64_t> ParseUint(std::string_view s, int base, int bitSize) {
  auto p = ParseUintValue(s, base, bitSize);
  if (p.err) return Fail(p.err);
  return p.value;
}

Result<double> ParseFloat(std::string_view s, int bitSize) {
  auto p = ParseFloatValue(s, bitSize);
  if (p.err) return Fail(p.err);
  return p.value;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return Fail(MakeNumError("ParseBool", s, ErrSyntax));
}

Parsed<int64_t> AtoiValue(std::string_view s) { return ParseSigned(s, 10, 0, "Atoi"); }

Result<int64_t> Atoi(std::string_view s) {
  auto p = AtoiValue(s);
  if (p.err) return Fail(p.err);
  return p.value;
}

std::string FormatUint(uint64_t v, int base) {
  if (base < 2 || base > 36) base = 10;
  // Filled from the end, as the lowest digit comes first. Base 2 needs up to 64 digits, and the do
  // loop writes one even for 0.
  char buf[65];
  int i = sizeof buf;
  do {
    buf[--i] = "0123456789abcdefghijklmnopqrstuvwxyz"[v % static_cast<uint64_t>(base)];
    v /= static_cast<uint64_t>(base);
  } while (v > 0);
  return std::string(buf + i, sizeof buf - static_cast<std::size_t>(i));
}

std::string FormatInt(int64_t v, int base) {
  if (v < 0) return "-" + FormatUint(0 - static_cast<uint64_t>(v), base);
  return FormatUint(static_cast<uint64_t>(v), base);
}

std::string Itoa(int64_t v) { return FormatInt(v, 10); }
std::string FormatBool(bool b) { return b ? "true" : "false"; }

}  // namespace tarnisol::platform::strconv
