// Typed reads and the value parsers.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "jsonparser/jsonparser.hpp"
#include "jsonparser/scan.hpp"

namespace tarnisol::jsonparser {
namespace {

// Checks the typed reads from document to C++ value, then the parsers alone on bare text. A typed
// read finds the value by key path, turns away null and wrong types, and passes the raw text to
// its parser, so its table has failures from each of those stages. GetUnsafeString stops after the
// search. Fixed errors are compared by identity and errors made for a call by their text, and a
// failed read is expected to leave the value zero, false or empty.
Bytes B(std::string_view s) { return StringToBytes(s); }

TEST(GetStringTest, Table) {
  // A row sets err or text, not both; with neither, the read must succeed. The checks below try
  // them in that order.
  struct Case {
    std::string_view doc;
    std::string_view want;
    const Error* err;    // a fixed error, or
    std::string_view text;  // the text of an error made for the call
  };
  // A bad escape such as \q still classifies as a string and fails only on decoding, where
  // ParseString replaces Unescape's own error with MalformedValueError. The pair D83D and DE00
  // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  const Case cases[] = {
      {R"({"a":"x\ny"})", "x\ny", nullptr, ""},
      {R"({"a":"plain"})", "plain", nullptr, ""},
      {R"({"a":"\u00e9\ud83d\ude00"})", "\xc3\xa9\xf0\x9f\x98\x80", nullptr, ""},
      {R"({"a":null})", "", &NullValueError, ""},
      {R"({"a":5})", "", nullptr, "Value is not a string: 5"},
      {R"({"a":{"b":[1]}})", "", nullptr, R"(Value is not a string: {"b":[1]})"},
      {R"({"a":"x\qy"})", "", &MalformedValueError, ""},
      {R"({"a":"x\ud800"})", "", &MalformedValueError, ""},
      {R"({"b":"x"})", "", &KeyPathNotFoundError, ""},
      {R"({"a":tru})", "", &UnknownValueTypeError, ""},
  };
  for (const Case& c : cases) {
    Parsed<std::string> r = GetString(B(c.doc), {"a"});
    EXPECT_EQ(r.value, c.want) << c.doc;
    if (c.err) {
      EXPECT_EQ(r.err, *c.err) << c.doc;
    } else if (!c.text.empty()) {
      EXPECT_EQ(r.err.Message(), c.text) << c.doc;
    } else {
      EXPECT_FALSE(r.err) << c.doc << ": " << r.err.Message();
    }
  }
}

TEST(GetStringTest, TypeErrorsAreNewPerCall) {
  Error a = GetString(B(R"({"a":5})"), {"a"}).err;
  Error b = GetString(B(R"({"a":5})"), {"a"}).err;
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a.Message(), b.Message());
  // typeError builds a new error for each call, and equal text does not make two errors equal.
  // Such errors have to be tested through Message().
  EXPECT_FALSE(a == b);
}

// There is no type check and no decoding here: an object, null and a string with its escape all
// come back as written.
TEST(GetUnsafeStringTest, RawBytesSharedWithTheDocument) {
  std::string_view doc = R"({"a":{"b":1},"n":null,"s":"x\ny"})";
  Parsed<std::string_view> r = GetUnsafeString(B(doc), {"a"});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value, R"({"b":1})");
  // The view starts at byte 5 of the document itself, so it must not outlive that text.
  EXPECT_EQ(r.value.data(), doc.data() + 5);
  EXPECT_EQ(GetUnsafeString(B(doc), {"n"}).value, "null");
  EXPECT_EQ(GetUnsafeString(B(doc), {"s"}).value, R"(x\ny)");
  EXPECT_EQ(GetUnsafeString(B(doc), {"x"}).err, KeyPathNotFoundError);
}

TEST(GetIntTest, Table) {
  struct Case {
    std::string_view value;
    std::int64_t want;
    const Error* err;
  };
  // 18446744073709551615 still fits the unsigned accumulator and fails only against the signed
  // limit. One more wraps: 18446744073709551610 + 6 becomes 0, which is below the value before the
  // addition. The minimum has its own branch because its magnitude is one above the largest
  // positive value.
  const Case cases[] = {
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), nullptr},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), nullptr},
      {"9223372036854775808", 0, &OverflowIntegerError},
      {"-9223372036854775809", 0, &OverflowIntegerError},
      {"18446744073709551615", 0, &OverflowIntegerError},
      {"18446744073709551616", 0, &OverflowIntegerError},
      {"1.5", 0, &MalformedValueError},
      {"1e3", 0, &MalformedValueError},
      {"-", 0, &MalformedValueError},
      {"007", 7, nullptr},
      {"-0", 0, nullptr},
      {"+1", 0, &UnknownValueTypeError},  // not a Number to the classification
      {"null", 0, &NullValueError},
  };
  for (const Case& c : cases) {
    // The value is put in without quotes, and the closing brace ends the token.
    std::string doc = R"({"a":)" + std::string(c.value) + "}";
    Parsed<std::int64_t> r = GetInt(B(doc), {"a"});
    EXPECT_EQ(r.value, c.want) << doc;
    if (c.err) {
      EXPECT_EQ(r.err, *c.err) << doc << ": " << r.err.Message();
    } else {
      EXPECT_FALSE(r.err) << doc << ": " << r.err.Message();
    }
  }
  EXPECT_EQ(GetInt(B(R"({"a":true})"), {"a"}).err.Message(), "Value is not a number: true");
}

TEST(ParseIntTest, Table) {
  struct Case {
    std::string_view in;
    std::int64_t want;
    const Error* err;
  };
  // Digits are judged from left to right. In the row of nines the first nineteen already exceed
  // the cutoff, so the twentieth reports overflow before x is read. 1844674407370955161 equals the
  // cutoff and passes, so there the x is what fails.
  const Case cases[] = {
      {"0", 0, nullptr},
      {"123", 123, nullptr},
      {"-42", -42, nullptr},
      {"+1", 0, &MalformedValueError},
      {"", 0, &MalformedValueError},
      {"-", 0, &MalformedValueError},
      {"1x", 0, &MalformedValueError},
      {" 1", 0, &MalformedValueError},
      {"--1", 0, &MalformedValueError},
      // The overflow is met before the letter.
      {"99999999999999999999x", 0, &OverflowIntegerError},
      {"1844674407370955161x", 0, &MalformedValueError},
      {"18446744073709551619", 0, &OverflowIntegerError},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), nullptr},
  };
  for (const Case& c : cases) {
    Parsed<std::int64_t> r = ParseInt(B(c.in));
    EXPECT_EQ(r.value, c.want) << c.in;
    if (c.err) {
      EXPECT_EQ(r.err, *c.err) << c.in;
    } else {
      EXPECT_FALSE(r.err) << c.in;
    }
  }
}

TEST(GetFloatTest, Table) {
  struct Case {
    std::string_view doc;
    double want;
    const Error* err;
  };
  // -inf and -nan count as numbers by their minus sign and are refused by ParseFloat, while inf is
  // stopped earlier by the classification. A float that overflows gives MalformedValueError, not
  // the integer overflow error.
  const Case cases[] = {
      {R"({"a":1e3})", 1000, nullptr},
      {R"({"a":-2.5E-1})", -0.25, nullptr},
      {R"({"a":1e400})", 0, &MalformedValueError},
      {R"({"a":-1e400})", 0, &MalformedValueError},
      {R"({"a":null})", 0, &NullValueError},
      {R"({"a":-inf})", 0, &MalformedValueError},
      {R"({"a":-nan})", 0, &MalformedValueError},
      {R"({"a":inf})", 0, &UnknownValueTypeError},
  };
  for (const Case& c : cases) {
    Parsed<double> r = GetFloat(B(c.doc), {"a"});
    EXPECT_EQ(r.value, c.want) << c.doc;
    if (c.err) {
      EXPECT_EQ(r.err, *c.err) << c.doc;
    } else {
      EXPECT_FALSE(r.err) << c.doc;
    }
  }
  // The message quotes the raw view, which leaves out the string's quotes.
  EXPECT_EQ(GetFloat(B(R"({"a":"1"})"), {"a"}).err.Message(), "Value is not a number: 1");
}

TEST(ParseFloatTest, Table) {
  struct Case {
    std::string_view in;
    double want;
    // A flag is enough, since ParseFloat reports the same error for all its refusals.
    bool ok;
  };
  const double minSub = std::numeric_limits<double>::denorm_min();
  // An out-of-range result is split by underflows(): for 1e-400 it adds place 1 and exponent -400,
  // gets -399 and yields zero, while 1e400 gives 401 and fails. The exponent stops growing once
  // past 2^40, so twenty digits of it can't overflow. The two 2.47e-324 rows lie on either side of
  // half the smallest subnormal and round apart.
  const Case cases[] = {
      {"0", 0, true},
      {"-0", -0.0, true},
      {".5", 0.5, true},
      {"5.", 5, true},
      {"-.5", -0.5, true},
      {"1E5", 1e5, true},
      {"1e+2", 100, true},
      {"1.7976931348623157e308", std::numeric_limits<double>::max(), true},
      {"4.9e-324", minSub, true},
      // Underflow: zero, or the subnormal nearest.
      {"1e-400", 0, true},
      {"-1e-400", -0.0, true},
      {"2.4703282292062327e-324", 0, true},
      {"2.4703282292062328e-324", minSub, true},
      {"0.000000000000000000000000000000000000000000000000001e-300", 0, true},
      {"1e-99999999999999999999", 0, true},
      // Overflow fails.
      {"1e400", 0, false},
      {"1.8e308", 0, false},
      {"1e99999999999999999999", 0, false},
      {"-1.7976931348623159e308", 0, false},
      // Only decimal forms.
      {"+1", 0, false},
      {"0x10", 0, false},
      {"inf", 0, false},
      {"-infinity", 0, false},
      {"nan", 0, false},
      {"1e", 0, false},
      {"1.2.3", 0, false},
      {"", 0, false},
      {"-", 0, false},
      {".", 0, false},
      {" 1", 0, false},
      {"1 ", 0, false},
  };
  for (const Case& c : cases) {
    Parsed<double> r = ParseFloat(B(c.in));
    if (c.ok) {
      EXPECT_FALSE(r.err) << c.in;
      // Comparing bits tells -0.0 from 0.0, which == would treat as equal, and leaves no room for
      // a rounding difference.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(r.value), std::bit_cast<std::uint64_t>(c.want)) << c.in;
    } else {
      EXPECT_EQ(r.err, MalformedValueError) << c.in;
      EXPECT_EQ(r.value, 0) << c.in;
    }
  }
}

TEST(GetBooleanTest, Table) {
  EXPECT_EQ(GetBoolean(B(R"({"a":true})"), {"a"}).value, true);
  Parsed<bool> f = GetBoolean(B(R"({"a":false})"), {"a"});
  // The error must be checked too, because false is also the value of a failed read.
  EXPECT_FALSE(f.err);
  EXPECT_FALSE(f.value);
  EXPECT_EQ(GetBoolean(B(R"({"a":"true"})"), {"a"}).err.Message(), "Value is not a boolean: true");
  EXPECT_EQ(GetBoolean(B(R"({"a":null})"), {"a"}).err, NullValueError);
  EXPECT_EQ(GetBoolean(B(R"({"a":True})"), {"a"}).err, UnknownValueTypeError);
}

TEST(ParseBooleanTest, ExactLiteralsOnly) {
  EXPECT_TRUE(ParseBoolean(B("true")).value);
  Parsed<bool> f = ParseBoolean(B("false"));
  EXPECT_FALSE(f.err);
  EXPECT_FALSE(f.value);
  // Case and surrounding blanks matter: the parser compares the whole text and trims nothing.
  for (std::string_view in : {"TRUE", "True", "true ", " false", "", "1", "t"}) {
    EXPECT_EQ(ParseBoolean(B(in)).err, MalformedValueError) << in;
  }
}

TEST(ParseStringTest, Escapes) {
  EXPECT_EQ(ParseString(B(R"(a\x)")).err, MalformedValueError);
  EXPECT_EQ(ParseString(B("plain bytes")).value, "plain bytes");
  EXPECT_EQ(ParseString(B(R"(tab\there)")).value, "tab\there");
  std::string longer(80, 'y');
  // The input is 86 bytes, more than the 64-byte scratch, and ends in an escape. The result is an
  // owned string, so it doesn't depend on where the decoding was done.
  EXPECT_EQ(ParseString(B(longer + R"(\u0041)")).value, longer + "A");
}

}  // namespace
}  // namespace tarnisol::jsonparser
