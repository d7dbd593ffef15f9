// Expected texts come from the message forms of the value parsers and from Go's own
// formatted input (Go 1.19 fmt.Sscanf run on the same inputs).
#include "gcfg/types/types.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <boost/multiprecision/cpp_int.hpp>

namespace tarnisol::gcfg::types {
namespace {

// Names a text type for the messages: failures must print main.myString, not the name of the
// underlying string.
struct WordTag {
  static constexpr std::string_view kTypeName = "main.myString";
};
using MyString = Named<WordTag, std::string>;
// A scoped enum over long, to show that ParseInt also reads into a type that is an integer only
// underneath.
enum class MyInt : long {};

// A plain aggregate that no verb can fill, used for the "can't scan type" failure.
struct St {
  int A = 0;
  static constexpr std::string_view kTypeName = "main.st";
};
// Has to stand in St's own namespace, because Boost.Describe finds a description by
// argument-dependent lookup.
BOOST_DESCRIBE_STRUCT(St, (), (A))

TEST(ParseBool, Words) {
  // An empty err marks a row that must succeed. The failing rows show the text as looked up:
  // "Maybe" comes back as maybe because the key is lower-cased, and " yes" keeps its blank because
  // nothing is trimmed. The %#q form quotes with backquotes unless the text holds one itself, so
  // a`b appears in double quotes.
  struct Case {
    std::string in;
    bool want;
    std::string err;
  } cases[] = {
      {"Yes", true, ""}, {"ON", true, ""}, {"True", true, ""}, {"1", true, ""}, {"Off", false, ""}, {"0", false, ""},
      {"no", false, ""}, {"FALSE", false, ""},
      {"y", false, "failed to parse bool `y`"},
      {"Maybe", false, "failed to parse bool `maybe`"},
      {" yes", false, "failed to parse bool ` yes`"},
      {"", false, "failed to parse bool ``"},
      {"a`b", false, "failed to parse bool \"a`b\""},
  };
  for (const auto& c : cases) {
    auto r = ParseBool(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(EnumParser, TypeCaseAndReplacement) {
  EnumParser<int> p;
  // With CaseMatch off, "One" and "ONE" both become the key one, so the third pair replaces 1 with
  // 11 instead of adding an entry.
  p.AddVals({{"One", 1}, {"two", 2}, {"ONE", 11}});
  // Type was empty at the first add, so it took the name of the value type, and a C++ int is
  // reported as int32.
  EXPECT_EQ(p.Type, "int32");
  EXPECT_EQ(*p.Parse("one"), 11);
  EXPECT_EQ(p.Parse("three").error().Message(), "failed to parse int32 `three`");

  EnumParser<std::string> cased;
  cased.Type = "level";
  // Must be set before AddVals, since keys are folded while they are added. Set afterwards, the
  // table would hold info and the lookup of Info would miss.
  cased.CaseMatch = true;
  cased.AddVals({{"Info", "i"}});
  EXPECT_EQ(*cased.Parse("Info"), "i");
  EXPECT_EQ(cased.Parse("INFO").error().Message(), "failed to parse level `INFO`");
  // Nothing was added, so there is neither a table nor a type name. The empty Type leaves two
  // blanks in a row in the message.
  EnumParser<int> empty;
  EXPECT_EQ(empty.Parse("x").error().Message(), "failed to parse  `x`");
}

TEST(ParseInt, Modes) {
  // The same text changes meaning with the mode: "010" is 10 for decimal+hexadecimal but 8 once
  // octal is allowed. "0X10" is 16 only where verb v sees it; for decimal+hexadecimal the
  // case-sensitive prefix test picks d, which reads 0 and stops at X. Underscores likewise pass
  // only under v, so "1_000" in plain decimal leaves "_000" over.
  struct Case {
    std::string in;
    IntMode mode;
    int64_t want;
    std::string err;
  } cases[] = {
      {"010", Dec | Hex, 10, ""},
      {"0x10", Dec | Hex, 16, ""},
      {"-0x10", Dec | Hex, -16, ""},
      {"0X10", Dec | Hex, 0, "failed to parse \"0X10\" as int32: extra characters \"X10\""},
      {"010", Dec | Hex | Oct, 8, ""},
      {"0X10", Dec | Hex | Oct, 16, ""},
      {"0b101", Dec | Hex | Oct, 5, ""},
      {"1_000", Dec | Hex | Oct, 1000, ""},
      {"1_000", Dec, 0, "failed to parse \"1_000\" as int32: extra characters \"_000\""},
      {"10", Hex | Oct, 0, "ambiguous integer value; must include '0' prefix"},
      {"010", Hex | Oct, 8, ""},
      {"0x10", Hex | Oct, 16, ""},
      {"ff", Hex, 255, ""},
      {"-ff", Hex, -255, ""},
      {"0x1f", Hex, 31, ""},
      {"010", Dec | Oct, 8, ""},
      {"10", Dec | Oct, 10, ""},
      {"0x10", Dec | Oct, 0, "failed to parse \"0x10\" as int32: extra characters \"x10\""},
      {"17", Oct, 15, ""},
      {"8", Oct, 0, "failed to parse \"8\" as int32: expected integer"},
      {"12abc", Dec | Hex, 0, "failed to parse \"12abc\" as int32: extra characters \"abc\""},
      {"  42 \t", Dec | Hex, 42, ""},
      {"", Dec | Hex, 0, "failed to parse \"\" as int32: EOF"},
      {"1", 0, 0, "unsupported mode"},
      {"99999999999", Dec, 0, "failed to parse \"99999999999\" as int32: integer overflow on token 99999999999"},
  };
  for (const auto& c : cases) {
    // Compared only when the row succeeds; for failing rows the message alone counts here.
    int v = 0;
    auto err = ParseInt(v, c.in, c.mode);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.in << ": " << err.Message();
      EXPECT_EQ(v, c.want) << c.in;
    } else {
      EXPECT_EQ(err.Message(), c.err) << c.in;
    }
  }
  int v = 0;
  // "x" is no number in any notation, yet the answer is the ambiguity error, because the missing 0
  // prefix is noticed before the text is scanned. The result is compared with the exported
  // constant rather than with its wording.
  EXPECT_EQ(ParseInt(v, "x", Hex | Oct), ErrAmbiguousInt);
}

TEST(ParseInt, WidthsAndSigns) {
  // 255 is the largest value that fits, so 300 fails on range and 255 is stored.
  uint8_t u8 = 0;
  EXPECT_EQ(ParseInt(u8, "300", Dec | Hex).Message(),
            "failed to parse \"300\" as uint8: unsigned integer overflow on token 300");
  EXPECT_FALSE(ParseInt(u8, "255", Dec));
  EXPECT_EQ(u8, 255);
  // Starts at 7 so that the check below can tell an untouched target from one set to zero. An
  // unsigned target takes no minus sign, so "-1" fails as "expected integer" and not as an
  // overflow.
  uint32_t u32 = 7;
  EXPECT_EQ(ParseInt(u32, "-1", Dec | Hex).Message(), "failed to parse \"-1\" as uint32: expected integer");
  EXPECT_EQ(u32, 7u);
  int8_t i8 = 0;
  EXPECT_FALSE(ParseInt(i8, "-128", Dec));
  EXPECT_EQ(i8, -128);
  // The text is one more than the largest int64. Here the 64-bit conversion itself fails, hence
  // the strconv reason; narrower targets convert first and then report "integer overflow on
  // token".
  long long i64 = 0;
  EXPECT_EQ(ParseInt(i64, "9223372036854775808", Dec).Message(),
            "failed to parse \"9223372036854775808\" as int64: strconv.ParseInt: parsing \"9223372036854775808\": "
            "value out of range");
  // Sixteen f digits are 2^64 - 1, the top of the unsigned range, so all bits must survive the
  // read.
  unsigned long long u64 = 0;
  EXPECT_FALSE(ParseInt(u64, "0xffffffffffffffff", Dec | Hex));
  EXPECT_EQ(u64, ~0ULL);
  MyInt named{};
  EXPECT_FALSE(ParseInt(named, "010", Dec | Hex | Oct));
  EXPECT_EQ(static_cast<long>(named), 8);
}

// An integer of unbounded size: expected values from python3 int(digits, base), failure texts from
// Go's formatted input reading a big.Int (Go 1.19 fmt.Sscanf on the same inputs).
TEST(ParseInt, UnboundedSize) {
  using boost::multiprecision::cpp_int;
  // Values are kept as decimal text because they exceed every built-in integer, and fails tells
  // whether want is such a value or a message. Several rows are easy to check by powers of two: 40
  // digits f give 2^160 - 1, 0x1 with 30 zeros gives 2^120, 25 octal sevens give 2^75 - 1, and 0b1
  // with 99 zeros gives 2^99. Failure reasons differ from the fixed widths: empty text is
  // "unexpected EOF" instead of "EOF", and "8" in octal is "number has no digits" instead of
  // "expected integer".
  struct Case {
    std::string in;
    IntMode mode;
    std::string want;  // decimal, or the failure
    bool fails = false;
  } cases[] = {
      {"123456789012345678901234567890123456789", Dec, "123456789012345678901234567890123456789"},
      {"-98765432109876543210987654321098765432109876543210", Dec | Hex,
       "-98765432109876543210987654321098765432109876543210"},
      {"  +18446744073709551616\t", Dec | Hex, "18446744073709551616"},
      {"-9223372036854775809", Dec | Hex, "-9223372036854775809"},
      {"0xDEADBEEFcafebabe0123456789abcdef", Dec | Hex, "295990755076957304698161171062762229231"},
      {"-0x" + std::string(40, 'f'), Dec | Hex, "-1461501637330902918203684832716283019655932542975"},
      {std::string(32, 'f'), Hex, "340282366920938463463374607431768211455"},
      {"0x1" + std::string(30, '0'), Hex | Oct, "1329227995784915872903807060280344576"},
      {std::string(25, '7'), Oct, "37778931862957161709567"},
      {"0777777777777777777777777", Dec | Hex | Oct, "4722366482869645213695"},
      {"-0123456701234567012345670", Dec | Oct, "-770996035962450594744"},
      {"0123456701234567012345670", Dec | Hex, "123456701234567012345670"},
      {"0b1" + std::string(99, '0'), Dec | Hex | Oct, "633825300114114700748351602688"},
      {"1_000_000_000_000_000_000_000", Dec | Hex | Oct, "1000000000000000000000"},
      {"-0", Dec, "0"},
      {"", Dec | Hex, "failed to parse \"\" as big.Int: unexpected EOF", true},
      {"-", Dec, "failed to parse \"-\" as big.Int: number has no digits", true},
      {"abc", Dec, "failed to parse \"abc\" as big.Int: number has no digits", true},
      {"8", Oct, "failed to parse \"8\" as big.Int: number has no digits", true},
      {"0x", Dec | Hex | Oct, "failed to parse \"0x\" as big.Int: number has no digits", true},
      {"1__0", Dec | Hex | Oct, "failed to parse \"1__0\" as big.Int: '_' must separate successive digits", true},
      {"1_000", Dec, "failed to parse \"1_000\" as big.Int: extra characters \"_000\"", true},
      {"12abc", Dec | Hex, "failed to parse \"12abc\" as big.Int: extra characters \"abc\"", true},
      {"0X10", Dec | Hex, "failed to parse \"0X10\" as big.Int: extra characters \"X10\"", true},
      {"0x1g", Dec | Hex, "failed to parse \"0x1g\" as big.Int: extra characters \"g\"", true},
      {"1e5", Dec | Hex, "failed to parse \"1e5\" as big.Int: extra characters \"e5\"", true},
      {"12\u00e9", Dec, "failed to parse \"12\u00e9\" as big.Int: invalid rune U+00E9 '\u00e9'", true},
      {"10", Hex | Oct, "ambiguous integer value; must include '0' prefix", true},
      {"1", 0, "unsupported mode", true},
  };
  for (const auto& c : cases) {
    // A start value other than zero, so that the "-0" row proves that a zero was really written.
    cpp_int v = 7;
    auto err = ParseInt(v, c.in, c.mode);
    if (c.fails) {
      EXPECT_EQ(err.Message(), c.want) << c.in;
    } else {
      EXPECT_FALSE(err) << c.in << ": " << err.Message();
      // str() gives decimal digits whatever notation was read, so one form of want serves all the
      // modes.
      EXPECT_EQ(v.str(), c.want) << c.in;
    }
  }
}

// Go's formatted input (fmt.Sscanf) over "%<verb>%s".
TEST(ScanFully, MatchesFormattedInput) {
  // The int8 target makes overflow cheap to reach: "ff" under x is 255 and "1_000" under v is
  // 1000, both above 127. In "08" the leading 0 selects octal, where 8 is no digit, so 0 is read
  // and "8" is left over. A trailing tab is accepted but a trailing newline is not, even after a
  // blank or a carriage return. The stray byte 0xff is reported as the replacement character
  // U+FFFD.
  struct Case {
    std::string in;
    char verb;
    std::string err;  // "" for success
    int64_t want;
  } cases[] = {
      {"", 'd', "failed to parse \"\" as int8: EOF", 0},
      {"12abc", 'd', "failed to parse \"12abc\" as int8: extra characters \"abc\"", 12},
      {"0X10", 'd', "failed to parse \"0X10\" as int8: extra characters \"X10\"", 0},
      {"1_000", 'd', "failed to parse \"1_000\" as int8: extra characters \"_000\"", 1},
      {"1_000", 'v', "failed to parse \"1_000\" as int8: integer overflow on token 1_000", 0},
      {"0x", 'v', "failed to parse \"0x\" as int8: strconv.ParseInt: parsing \"0x\": invalid syntax", 0},
      {"-0x10", 'v', "", -16},
      {"300", 'd', "failed to parse \"300\" as int8: integer overflow on token 300", 0},
      {"99999999999999999999", 'd',
       "failed to parse \"99999999999999999999\" as int8: strconv.ParseInt: parsing \"99999999999999999999\": value out "
       "of range",
       0},
      {"1\n", 'd', "failed to parse \"1\\n\" as int8: unexpected newline", 1},
      {"1 \n", 'd', "failed to parse \"1 \\n\" as int8: unexpected newline", 1},
      {"1\r\n", 'd', "failed to parse \"1\\r\\n\" as int8: unexpected newline", 1},
      {"\n1", 'd', "failed to parse \"\\n1\" as int8: unexpected newline", 0},
      {"+5", 'd', "", 5},
      {"-", 'd', "failed to parse \"-\" as int8: EOF", 0},
      {"5\xff", 'd', "failed to parse \"5\\xff\" as int8: extra characters \"\xEF\xBF\xBD\"", 5},
      {"010", 'v', "", 8},
      {"0b101", 'v', "", 5},
      {"0o17", 'v', "", 15},
      {"08", 'v', "failed to parse \"08\" as int8: extra characters \"8\"", 0},
      {"0_1", 'v', "", 1},
      {"ff", 'x', "failed to parse \"ff\" as int8: integer overflow on token ff", 0},
      {"0x10", 'x', "failed to parse \"0x10\" as int8: extra characters \"x10\"", 0},
      {"1 2", 'd', "failed to parse \"1 2\" as int8: extra characters \"2\"", 1},
      {"1\t", 'd', "", 1},
      {"5", 'q', "failed to parse \"5\" as int8: bad verb '%q' for integer", 0},
  };
  for (const auto& c : cases) {
    int8_t v = 0;
    auto err = ScanFully(v, c.in, c.verb);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.in << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.err) << c.in;
    }
    // Checked after failures too. A leftover is found after the number was stored, so "12abc"
    // leaves 12 in the target, while an overflow such as "300" is found before the store and
    // leaves 0.
    EXPECT_EQ(v, c.want) << c.in;
  }
}

TEST(ScanFully, FloatsTextsAndOtherTypes) {
  // Both exponent forms are read: 1p3 is 1 * 2^3 = 8 and 0x1p-2 is 2^-2 = 0.25. For "abc" no
  // character fits a number, so the conversion gets an empty token and the message quotes "". In
  // "1e" the e is taken as part of the token, which makes it a syntax error instead of a leftover.
  struct Case {
    std::string in;
    std::string err;
    double want;
  } floats[] = {
      {"1.5", "", 1.5},
      {"abc", "failed to parse \"abc\" as float64: strconv.ParseFloat: parsing \"\": invalid syntax", 0},
      {"", "failed to parse \"\" as float64: EOF", 0},
      {"1e3", "", 1000},
      {"1p3", "", 8},
      {"1.5x", "failed to parse \"1.5x\" as float64: extra characters \"x\"", 1.5},
      {"0x1p-2", "", 0.25},
      {"1e", "failed to parse \"1e\" as float64: strconv.ParseFloat: parsing \"1e\": invalid syntax", 0},
      {"-", "failed to parse \"-\" as float64: strconv.ParseFloat: parsing \"-\": invalid syntax", 0},
  };
  for (const auto& c : floats) {
    double v = 0;
    auto err = ScanFully(v, c.in, 'v');
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.in << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.err) << c.in;
    }
    // As with integers, "1.5x" fails on the leftover but has already stored 1.5.
    EXPECT_EQ(v, c.want) << c.in;
  }
  double inf = 0;
  EXPECT_FALSE(ScanFully(inf, "inf", 'v'));
  EXPECT_TRUE(std::isinf(inf));
  // 1e40 fits a double but exceeds the float maximum of about 3.4e38, so the range is judged by
  // the target's own width.
  float f32 = 0;
  EXPECT_EQ(ScanFully(f32, "1e40", 'v').Message(),
            "failed to parse \"1e40\" as float32: strconv.ParseFloat: parsing \"1e40\": value out of range");

  MyString w;
  EXPECT_EQ(ScanFully(w, "a b", 'v').Message(), "failed to parse \"a b\" as main.myString: extra characters \"b\"");
  // The verb reads one word up to the blank and stores it before the second word makes the call
  // fail.
  EXPECT_EQ(w.value, "a");
  // Blanks on either side are skipped and do not become part of the word.
  EXPECT_FALSE(ScanFully(w, " word ", 'v'));
  EXPECT_EQ(w.value, "word");
  EXPECT_EQ(ScanFully(w, "", 'v').Message(), "failed to parse \"\" as main.myString: EOF");
  // A newline does not count as a blank between words: it gets its own reason, where "a b"
  // reported extra characters.
  EXPECT_EQ(ScanFully(w, "a\nb", 'v').Message(), "failed to parse \"a\\nb\" as main.myString: unexpected newline");

  St st;
  // The reason names the pointer type, hence the asterisk, while the front of the message names
  // the type itself.
  EXPECT_EQ(ScanFully(st, "x", 'v').Message(), "failed to parse \"x\" as main.st: can't scan type: *main.st");
  bool b = false;
  EXPECT_FALSE(ScanFully(b, "true", 'v'));
  EXPECT_TRUE(b);
  // After "tr" the whole word is required, so a shortened form is a syntax error and not a
  // leftover.
  EXPECT_EQ(ScanFully(b, "tru", 'v').Message(), "failed to parse \"tru\" as bool: syntax error scanning boolean");
}

}  // namespace
}  // namespace tarnisol::gcfg::types
