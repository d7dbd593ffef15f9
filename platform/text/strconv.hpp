// Number and boolean texts with the exact error texts of Go's strconv, such as
//   strconv.ParseUint: parsing "70000": value out of range
//   strconv.ParseInt: parsing "x": invalid syntax
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "platform/error.hpp"

namespace tarnisol::platform::strconv {

extern Error ErrRange;   // "value out of range"
extern Error ErrSyntax;  // "invalid syntax"

// A failed conversion: "strconv.<Func>: parsing <quoted Num>: <Err>".
// Is(err, ErrRange) / Is(err, ErrSyntax) tell the reason.
class NumError final : public ErrorValue {
 public:
  NumError(std::string func, std::string num, Error err);
  std::string Message() const override;
  std::span<const Error> Causes() const override { return {&err_, 1}; }
  const std::string& Func() const { return func_; }
  const std::string& Num() const { return num_; }

 private:
  std::string func_, num_;
  Error err_;
};

// The value and the failure, as Go's strconv returns them: on a range failure
// the value is the clamped limit of the bit size, otherwise 0.
template <class T>
struct Parsed {
  T value{};
  Error err;
  // The two results of one call, in this order (for run-time descriptions).
  static constexpr bool kResults = true;
  BOOST_DESCRIBE_CLASS(Parsed, (), (value, err), (), ())
};

// base 0 takes the prefix (0b, 0o, 0, 0x) and underscores; bitSize 0 is 64.
Parsed<int64_t> ParseIntValue(std::string_view s, int base, int bitSize);
Parsed<uint64_t> ParseUintValue(std::string_view s, int base, int bitSize);
Parsed<double> ParseFloatValue(std::string_view s, int bitSize);

Result<int64_t> ParseInt(std::string_view s, int base, int bitSize);
Result<uint64_t> ParseUint(std::string_view s, int base, int bitSize);
Result<double> ParseFloat(std::string_view s, int bitSize);
// "1", "t", "T", "TRUE", "true", "True" and the matching false words.
Result<bool> ParseBool(std::string_view s);
// ParseInt(s, 10, 0) with Func "Atoi".
Result<int64_t> Atoi(std::string_view s);
Parsed<int64_t> AtoiValue(std::string_view s);

std::string FormatInt(int64_t v, int base);
std::string FormatUint(uint64_t v, int base);
std::string Itoa(int64_t v);
std::string FormatBool(bool b);

// The value of one hexadecimal digit of either case; -1 for any other byte.
constexpr int UnhexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tarnisol::platform::strconv
