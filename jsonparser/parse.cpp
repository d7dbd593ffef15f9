// Typed reads and the value parsers.
#include <charconv>
#include <cstring>
#include <system_error>

#include "jsonparser/jsonparser.hpp"
#include "jsonparser/scan.hpp"

namespace tarnisol::jsonparser {

namespace {

Error typeError(std::string_view prefix, Bytes raw) {
  std::string text(prefix);
  text.append(asText(raw));
  return platform::NewError(std::move(text));
}

// For a decimal text that the conversion found out of range: whether its
// magnitude is below 1, that is, whether it underflowed rather than
// overflowed. Out-of-range values are far from 1 either way, so the place of
// the first significant digit and the exponent decide.
bool underflows(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') i++;
  // The decimal exponent of the first significant digit, as if the digits
  // stood right after the point: 0.0012 counts -2, 12.5 counts 2.
  std::int64_t place = 0;
  bool seenPoint = false, significant = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '.') {
      seenPoint = true;
    } else if (c >= '0' && c <= '9') {
      if (c != '0') significant = true;
      if (!significant && seenPoint) place--;
      if (significant && !seenPoint && place < (std::int64_t{1} << 40)) place++;
    } else {
      break;
    }
  }
  std::int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      if (exp < (std::int64_t{1} << 40)) exp = exp * 10 + (s[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return place + exp <= 0;
}

}  // namespace

ParsedInt parseInt(Bytes b) {
  if (b.empty()) return {};
  bool neg = false;
  if (b[0] == '-') {
    neg = true;
    b = b.subspan(1);
    if (b.empty()) return {};
  }
  constexpr std::uint64_t kCutoff = 1844674407370955161u;  // max uint64 / 10
  std::uint64_t n = 0;
  for (std::uint8_t c : b) {
    if (c < '0' || c > '9') return {};
    if (n > kCutoff) return {0, false, true};
    std::uint64_t m = n * 10;
    std::uint64_t s = m + (c - '0');
    if (s < m) return {0, false, true};
    n = s;
  }
  constexpr std::uint64_t kMaxInt = 9223372036854775807u;
  if (n > kMaxInt) {
    if (neg && n == kMaxInt + 1) return {INT64_MIN, true, false};
    return {0, false, true};
  }
  auto v = static_cast<std::int64_t>(n);
  return {neg ? -v : v, true, false};
}

Parsed<std::int64_t> ParseInt(Bytes b) {
  ParsedInt p = parseInt(b);
  if (p.ok) return {p.value, nullptr};
  if (p.overflow) return {0, OverflowIntegerError};
  return {0, MalformedValueError};
}

Parsed<double> ParseFloat(Bytes b) {
  std::string_view s = asText(b);
  // Decimal forms only: a digit or a point must follow the optional sign, so
  // the words for infinity and not-a-number are refused.
  std::size_t lead = !s.empty() && s[0] == '-' ? 1 : 0;
  if (lead >= s.size() || !((s[lead] >= '0' && s[lead] <= '9') || s[lead] == '.')) {
    return {0, MalformedValueError};
  }
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (r.ptr != s.data() + s.size()) return {0, MalformedValueError};
  if (r.ec == std::errc::result_out_of_range) {
    // The conversion reports both directions alike; only an overflow fails.
    // What underflowed rounds to zero (subnormal results do convert).
    if (!underflows(s)) return {0, MalformedValueError};
    return {lead ? -0.0 : 0.0, nullptr};
  }
  if (r.ec != std::errc()) return {0, MalformedValueError};
  return {v, nullptr};
}

Parsed<bool> ParseBoolean(Bytes b) {
  std::string_view s = asText(b);
  if (s == "true") return {true, nullptr};
  if (s == "false") return {false, nullptr};
  return {false, MalformedValueError};
}

Parsed<std::string> ParseString(Bytes b) {
  KeyScratch scratch;
  UnescapeResult u = scratch.unescape(b);
  if (u.err) return {std::string(), MalformedValueError};
  return {std::string(asText(u.value)), nullptr};
}

Parsed<std::string> GetString(Bytes data, KeyPath keys) {
  InternalGet g = internalGet(data, keys);
  if (g.err) return {std::string(), g.err};
  if (g.type == ValueType::Null) return {std::string(), NullValueError};
  if (g.type != ValueType::String) return {std::string(), typeError("Value is not a string: ", g.value)};
  if (std::memchr(g.value.data(), '\\', g.value.size()) == nullptr) return {std::string(asText(g.value)), nullptr};
  return ParseString(g.value);
}

Parsed<std::int64_t> GetInt(Bytes data, KeyPath keys) {
  InternalGet g = internalGet(data, keys);
  if (g.err) return {0, g.err};
  if (g.type == ValueType::Null) return {0, NullValueError};
  if (g.type != ValueType::Number) return {0, typeError("Value is not a number: ", g.value)};
  return ParseInt(g.value);
}

Parsed<double> GetFloat(Bytes data, KeyPath keys) {
  InternalGet g = internalGet(data, keys);
  if (g.err) return {0, g.err};
  if (g.type == ValueType::Null) return {0, NullValueError};
  if (g.type != ValueType::Number) return {0, typeError("Value is not a number: ", g.value)};
  return ParseFloat(g.value);
}

Parsed<bool> GetBoolean(Bytes data, KeyPath keys) {
  InternalGet g = internalGet(data, keys);
  if (g.err) return {false, g.err};
  if (g.type == ValueType::Null) return {false, NullValueError};
  if (g.type != ValueType::Boolean) return {false, typeError("Value is not a boolean: ", g.value)};
  return ParseBoolean(g.value);
}

Parsed<std::string_view> GetUnsafeString(Bytes data, KeyPath keys) {
  InternalGet g = internalGet(data, keys);
  if (g.err) return {std::string_view(), g.err};
  return {asText(g.value), nullptr};
}

}  // namespace tarnisol::jsonparser
