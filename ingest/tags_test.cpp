/*
 * Runs CheckTag and RemapTag over tables of names and pins the exact content of FORBIDDEN_TAG_SET
 * and of the four error texts. A null platform::Error stands for a name that passes. The tables
 * fix the order of the checks as well as their outcome: ends are trimmed before the length is
 * taken, and RemapTag judges the replacement character before the name.
 */
#include "ingest/tags.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnisol::ingest {
namespace {

TEST(CheckTag, Cases) {
  // The longest name that passes. With a space on both ends it has 4098 bytes and still passes, so
  // the limit applies after trimming; one more letter gives ErrOversizedTag.
  const std::string letters4096(4096, 'a');
  struct Case {
    std::string name;
    platform::Error want;
  } cases[] = {
      {"default", nullptr},
      {"Abc-123_xyz", nullptr},
      {"a#b", nullptr},
      {"a+b", nullptr},
      {"a?b", nullptr},
      {"a@b", nullptr},
      {"caf\xC3\xA9", nullptr},      // U+00E9
      {"  padded\t", nullptr},       // ends are trimmed for the test
      {"\xC2\xA0nbsp\xC2\x85", nullptr},  // U+00A0 and U+0085 are white space
      {"a\xFF" "b", nullptr},        // an invalid byte counts as U+FFFD
      {"a\xE2\x82", nullptr},        // a cut sequence: two U+FFFD
      {"\xEF\xBF\xBD", nullptr},     // U+FFFD itself
      {letters4096, nullptr},
      {" " + letters4096 + " ", nullptr},
      {"", ErrEmptyTag},
      {" \t\n ", ErrEmptyTag},
      {"\xC2\xA0", ErrEmptyTag},
      {letters4096 + "a", ErrOversizedTag},
      {"a.b", ErrForbiddenTag},
      {"a/b", ErrForbiddenTag},
      {"a:b", ErrForbiddenTag},
      {"a~b", ErrForbiddenTag},
      {"a b", ErrForbiddenTag},
      {"a\tb", ErrForbiddenTag},
      {"a\nb", ErrForbiddenTag},
      {"a\xC2\xA0" "b", ErrForbiddenTag},  // U+00A0 inside
      {"a\xC2\xAD" "b", ErrForbiddenTag},  // U+00AD soft hyphen (Cf)
      {"a\xC2\xB4" "b", ErrForbiddenTag},  // U+00B4
      {"a\xE2\x80\x9C" "b", ErrForbiddenTag},  // U+201C
      {"a\xE2\x80\x98" "b", ErrForbiddenTag},  // U+2018
      {"a\xC2\x85" "b", ErrForbiddenTag},  // U+0085 inside
      {"a\x7F", ErrForbiddenTag},
      {"a\xCD\xB8", ErrForbiddenTag},      // U+0378 unassigned
      {"a\xEE\x80\x80", ErrForbiddenTag},  // U+E000 private use
  };
  for (const auto& c : cases) {
    // The name is cut to 40 bytes so that a failing 4096-letter case stays readable.
    EXPECT_EQ(CheckTag(c.name), c.want) << "name " << c.name.substr(0, 40);
  }
}

TEST(CheckTag, EveryAsciiCharacter) {
  // Within ASCII only letters, digits and - _ # + ? @ pass.
  const std::string allowed = "-_#+?@";
  for (int c = 0; c < 128; c++) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    allowed.find(static_cast<char>(c)) != std::string::npos;
    // The character stands between two letters because the ends are trimmed: a trailing space or
    // tab would vanish and the name would pass.
    std::string name = "x";
    name += static_cast<char>(c);
    name += "y";
    EXPECT_EQ(!CheckTag(name), ok) << "character " << c;
    EXPECT_EQ(isBadTagChar(c), !ok) << "character " << c;
  }
}

TEST(IsBadTagChar, OutOfRange) {
  EXPECT_TRUE(isBadTagChar(-1));
  // One past U+10FFFF, the last code point. U+FFFD passes below, which is why names with invalid
  // bytes pass CheckTag.
  EXPECT_TRUE(isBadTagChar(0x110000));
  EXPECT_FALSE(isBadTagChar(0xFFFD));
}

TEST(ForbiddenTagSet, Contents) {
  // Compared by index, so a change of order fails too. The set is not the rule CheckTag applies:
  // it holds @, # and +, which CheckTag accepts, and lacks / and ~, which it refuses.
  const char32_t want[] = {0x21, 0x40, 0x23, 0x24, 0x25, 0x5E, 0x26, 0x2A, 0x28, 0x29,
                           0x3D, 0x2B, 0x3C, 0x3E, 0x2C, 0x2E, 0x3A, 0x3B, 0x60, 0x22,
                           0x27, 0x7B, 0x5B, 0x7D, 0x5D, 0x7C, 0x5C, 0x20, 0x09};
  // Must stop the test on a mismatch, since the loop indexes the set by the length of this list.
  ASSERT_EQ(FORBIDDEN_TAG_SET.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); i++) {
    EXPECT_EQ(static_cast<char32_t>(FORBIDDEN_TAG_SET[i]), want[i]) << i;
  }
}

TEST(RemapTag, Cases) {
  struct Case {
    std::string name;
    // Signed, so that a negative value such as -5 can be tried.
    int32_t repl;
    std::string want;
    platform::Error err;
  } cases[] = {
      {"  my tag.name  ", '_', "my_tag_name", nullptr},
      {"default", '_', "default", nullptr},
      {"a\xFF" "b", '_', "a\xEF\xBF\xBD" "b", nullptr},
      {"a\xE2\x82" "b", '_', "a\xEF\xBF\xBD\xEF\xBF\xBD" "b", nullptr},
      {"x\xE2\x80\x9Cy", 0xE9, "x\xC3\xA9y", nullptr},
      {"", '.', "", ErrBadTagCharacter},
      {"", '_', "", ErrEmptyTag},
      {"   ", '_', "", ErrEmptyTag},
      {"ok", ' ', "", ErrBadTagCharacter},
      {"ok", -5, "", ErrBadTagCharacter},
      {std::string(4097, 'a'), '_', "", ErrOversizedTag},
  };
  for (const auto& c : cases) {
    auto got = RemapTag(c.name, c.repl);
    if (c.err) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.err) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(RemapTag, LengthNotTestedAgain) {
  // Each dot becomes the two bytes of U+00E9, so 4096 bytes grow to 8192. RemapTag limits only its
  // input, and its result can therefore fail CheckTag, which counts bytes and not characters.
  auto got = RemapTag(std::string(4096, '.'), 0xE9);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 8192u);
  EXPECT_EQ(CheckTag(*got), ErrOversizedTag);
}

TEST(TagErrors, Texts) {
  EXPECT_EQ(ErrEmptyTag.Message(), "Tag name is empty");
  EXPECT_EQ(ErrOversizedTag.Message(), "Tag name is too long");
  EXPECT_EQ(ErrForbiddenTag.Message(), "Forbidden character in tag");
  EXPECT_EQ(ErrBadTagCharacter.Message(), "Bad tag remap character");
}

}  // namespace
}  // namespace tarnisol::ingest
