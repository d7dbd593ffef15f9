#include "platform/text/strconv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/text/fmt.hpp"

namespace tarnisol::platform::strconv {
namespace {

// The texts themselves are compared with Go's strconv in
// tests/oracles/text; here: the error values behind them and the results.
TEST(NumError, CarriesReasonFuncAndInput) {
  struct Case {
    Error err;
    const Error& reason;
    const char* func;
    const char* num;
    const char* text;
  };
  const Case cases[] = {
      {ParseUintValue("70000", 10, 16).err, ErrRange, "ParseUint", "70000",
       "strconv.ParseUint: parsing \"70000\": value out of range"},
      {ParseIntValue("-x", 10, 64).err, ErrSyntax, "ParseInt", "-x", "strconv.ParseInt: parsing \"-x\": invalid syntax"},
      {AtoiValue("99999999999999999999").err, ErrRange, "Atoi", "99999999999999999999",
       "strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {ParseFloatValue("1e400", 64).err, ErrRange, "ParseFloat", "1e400",
       "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {ParseBool("maybe").error(), ErrSyntax, "ParseBool", "maybe", "strconv.ParseBool: parsing \"maybe\": invalid syntax"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.text;
    EXPECT_EQ(c.err.Message(), c.text);
    EXPECT_TRUE(Is(c.err, c.reason)) << c.text;
    EXPECT_FALSE(Is(c.err, &c.reason == &ErrRange ? ErrSyntax : ErrRange)) << c.text;
    const NumError* ne = As<NumError>(c.err);
    ASSERT_NE(ne, nullptr);
    EXPECT_EQ(ne->Func(), c.func);
    EXPECT_EQ(ne->Num(), c.num);
    // Wrapped further, the reason is still found.
    EXPECT_TRUE(Is(Errorf("reading x: %w", c.err), c.reason));
  }
  // A bad base is neither a syntax nor a range failure.
  Error base = ParseIntValue("1", 1, 64).err;
  EXPECT_EQ(base.Message(), "strconv.ParseInt: parsing \"1\": invalid base 1");
  EXPECT_FALSE(Is(base, ErrSyntax));
}

TEST(ParseInt, ClampsOnRangeFailure) {
  struct Case {
    const char* s;
    int bits;
    int64_t want;
  };
  const Case signedCases[] = {{"128", 8, 127},     {"-129", 8, -128}, {"99999999999999999999", 64, INT64_MAX},
                              {"-99999999999999999999", 64, INT64_MIN}, {"0x8000", 16, 32767}};
  for (const auto& c : signedCases) {
    auto p = ParseIntValue(c.s, 0, c.bits);
    EXPECT_EQ(p.value, c.want) << c.s;
    EXPECT_TRUE(Is(p.err, ErrRange)) << c.s;
    EXPECT_FALSE(ParseInt(c.s, 0, c.bits).has_value());
  }
  EXPECT_EQ(ParseUintValue("256", 10, 8).value, 255u);
  EXPECT_EQ(ParseUintValue("18446744073709551616", 10, 64).value, UINT64_MAX);
  // A syntax failure gives 0.
  EXPECT_EQ(ParseUintValue("25x", 10, 8).value, 0u);
  EXPECT_EQ(ParseInt("-0x_1F", 0, 64).value(), -31);
  EXPECT_EQ(ParseUint("0b1_0", 0, 8).value(), 2u);
  EXPECT_EQ(Atoi("-42").value(), -42);
}

TEST(ParseFloat, SpecialValuesAndRounding) {
  EXPECT_TRUE(std::isnan(ParseFloat("NaN", 64).value()));
  EXPECT_EQ(ParseFloat("-Infinity", 64).value(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(ParseFloat("1e-400", 64).value(), 0.0);  // underflow is no failure
  auto big = ParseFloatValue("-1e400", 64);
  EXPECT_EQ(big.value, -std::numeric_limits<double>::infinity());
  // 32 bits: rounded once, straight to float. Through double this value
  // becomes the tie 1+2^-24 first and would round to 1.
  EXPECT_EQ(ParseFloat("1.000000059604644776", 32).value(), 1.00000011920928955078125);
  EXPECT_TRUE(Is(ParseFloatValue("3.5e38", 32).err, ErrRange));
  EXPECT_EQ(ParseFloat("0x1.8p1", 64).value(), 3.0);
  EXPECT_FALSE(ParseFloat("0x1.8", 64).has_value());  // a hexadecimal mantissa needs p
}

TEST(Format, Integers) {
  EXPECT_EQ(FormatInt(INT64_MIN, 10), "-9223372036854775808");
  EXPECT_EQ(FormatInt(-255, 16), "-ff");
  EXPECT_EQ(FormatUint(UINT64_MAX, 36), "3w5e11264sgsf");
  EXPECT_EQ(Itoa(0), "0");
  EXPECT_EQ(FormatBool(false), "false");
}

}  // namespace
}  // namespace tarnisol::platform::strconv
