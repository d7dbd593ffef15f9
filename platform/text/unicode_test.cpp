#include "platform/text/unicode.hpp"

#include <gtest/gtest.h>

#include "platform/text/fmt.hpp"

namespace tarnisol::platform {
namespace {

// Characters assigned after Unicode 13.0 are left out of the comparison
// with Go's unicode tables; these are checked against Unicode 15.0 here.
TEST(Unicode, CharactersNewerThan13) {
  struct Case {
    char32_t r;
    bool letter, mark, symbol, upper, lower;
    char32_t toLower, toUpper;
  };
  const Case cases[] = {
      {0x1FAE8, false, false, true, false, false, 0x1FAE8, 0x1FAE8},  // SHAKING FACE (15.0, So)
      {0x1F7F0, false, false, true, false, false, 0x1F7F0, 0x1F7F0},  // HEAVY EQUALS SIGN (14.0, So)
      {0x0CF3, false, true, false, false, false, 0x0CF3, 0x0CF3},     // KANNADA SIGN ... ABOVE RIGHT (15.0, Mc)
      {0x11F00, false, true, false, false, false, 0x11F00, 0x11F00},  // KAWI SIGN CANDRABINDU (15.0, Mn)
      {0x1E030, true, false, false, false, false, 0x1E030, 0x1E030},  // MODIFIER LETTER CYRILLIC SMALL A (15.0, Lm)
      {0x31350, true, false, false, false, false, 0x31350, 0x31350},  // CJK Extension H (15.0, Lo)
      {0x2C2F, true, false, false, true, false, 0x2C5F, 0x2C2F},      // GLAGOLITIC CAPITAL CAUDATE CHRIVI (14.0)
      {0x2C5F, true, false, false, false, true, 0x2C5F, 0x2C2F},
      {0xA7C0, true, false, false, true, false, 0xA7C1, 0xA7C0},  // LATIN CAPITAL LETTER OLD POLISH O (14.0)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("%U", c.r));
    EXPECT_EQ(unicode::IsLetter(c.r), c.letter);
    EXPECT_EQ(unicode::IsMark(c.r), c.mark);
    EXPECT_EQ(unicode::IsSymbol(c.r), c.symbol);
    EXPECT_EQ(unicode::IsUpper(c.r), c.upper);
    EXPECT_EQ(unicode::IsLower(c.r), c.lower);
    EXPECT_TRUE(unicode::IsPrint(c.r));
    EXPECT_EQ(unicode::ToLower(c.r), c.toLower);
    EXPECT_EQ(unicode::ToUpper(c.r), c.toUpper);
    // Printable, so quoting keeps it as it is.
    std::string s = utf8::EncodeRune(c.r);
    EXPECT_EQ(Quote(s), "\"" + s + "\"");
  }
  EXPECT_TRUE(strings::EqualFold("\u2C2F\uA7C0", "\u2C5F\uA7C1"));
  EXPECT_EQ(unicode::SimpleFold(0x2C2F), 0x2C5Fu);
  EXPECT_EQ(unicode::SimpleFold(0x2C5F), 0x2C2Fu);
}

TEST(Unicode, OutOfRangeRunes) {
  for (char32_t r : {char32_t(0x110000), char32_t(0xFFFFFFFF)}) {
    EXPECT_FALSE(unicode::IsPrint(r));
    EXPECT_FALSE(unicode::IsSpace(r));
    EXPECT_EQ(unicode::ToUpper(r), r);
    EXPECT_EQ(unicode::SimpleFold(r), r);
    EXPECT_EQ(utf8::EncodeRune(r), "\uFFFD");
    EXPECT_EQ(utf8::RuneLen(r), -1);
  }
}

TEST(Strings, FoldOrbitsOfThree) {
  // k, K and the Kelvin sign are one orbit; SimpleFold walks it upwards.
  EXPECT_EQ(unicode::SimpleFold(U'K'), U'k');
  EXPECT_EQ(unicode::SimpleFold(U'k'), char32_t(0x212A));
  EXPECT_EQ(unicode::SimpleFold(0x212A), U'K');
  EXPECT_TRUE(strings::EqualFold("\u212Aelvin", "kELVIN"));
  EXPECT_FALSE(strings::EqualFold("\u212A", "k\u0301"));
}

}  // namespace
}  // namespace tarnisol::platform
