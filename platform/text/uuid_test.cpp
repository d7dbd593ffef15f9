/*
 * Checks UUID parsing, formatting and generation through the public interface. Accepted spellings
 * are compared by their String output, rejected ones by exact error text, so rewording a message
 * in Parse breaks these tests.
 */
#include "platform/text/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tarnisol::platform {
namespace {

// Each spelling must come out in the one lower-case hyphenated form, which covers case folding and
// wrapper removal together.
TEST(UUID, ParseAcceptedForms) {
  const std::string_view want = "f47ac10b-58cc-4372-a567-0e02b2c3d479";
  const std::string_view forms[] = {
      "f47ac10b-58cc-4372-a567-0e02b2c3d479",
      "F47AC10B-58CC-4372-A567-0E02B2C3D479",
      "urn:uuid:f47ac10b-58cc-4372-a567-0e02b2c3d479",
      "URN:UUID:f47ac10b-58cc-4372-a567-0e02b2c3d479",
      "{f47ac10b-58cc-4372-a567-0e02b2c3d479}",
      "f47ac10b58cc4372a5670e02b2c3d479",
  };
  for (std::string_view f : forms) {
    auto u = UUID::Parse(f);
    ASSERT_TRUE(u.has_value()) << f << ": " << u.error().Message();
    EXPECT_EQ(u->String(), want) << f;
  }
  auto u = UUID::Parse(want);
  ASSERT_TRUE(u.has_value());
  // The first and last bytes are read directly, so a mistake in byte order that Parse and String
  // shared would still show.
  EXPECT_EQ(u->bytes()[0], 0xf4);
  EXPECT_EQ(u->bytes()[15], 0x79);
}

TEST(UUID, ParseErrors) {
  struct Case {
    std::string_view in, err;
  };
  // Length is judged first: a trailing newline makes 37 characters and is reported as a length
  // error, not trimmed. Entries of an accepted length get past that and fail on a hyphen, a digit,
  // the prefix or a brace.
  const Case cases[] = {
      {"", "invalid UUID length: 0"},
      {"f47ac10b-58cc-4372-a567-0e02b2c3d47", "invalid UUID length: 35"},
      {"f47ac10b-58cc-4372-a567-0e02b2c3d4799", "invalid UUID length: 37"},
      {"f47ac10b-58cc-4372-a567-0e02b2c3d479\n", "invalid UUID length: 37"},
      {"f47ac10b+58cc-4372-a567-0e02b2c3d479", "invalid UUID format"},
      {"f47ac10b-58cc-4372-a567-0e02b2c3d47g", "invalid UUID format"},
      {"f47ac10b-58cc-4372-a567-0e02b2c3d4-9", "invalid UUID format"},
      {"f47ac10b58cc4372a5670e02b2c3d47x", "invalid UUID format"},
      {"urn:uuie:f47ac10b-58cc-4372-a567-0e02b2c3d479", "invalid urn prefix: \"urn:uuie:\""},
      {"(f47ac10b-58cc-4372-a567-0e02b2c3d479)", "invalid UUID format"},
      {"{f47ac10b-58cc-4372-a567-0e02b2c3d479{", "invalid UUID format"},
      {"{f47ac10b 58cc 4372 a567 0e02b2c3d479}", "invalid UUID format"},
  };
  for (const auto& c : cases) {
    auto u = UUID::Parse(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().Message(), c.err) << c.in;
  }
}

TEST(UUID, FormatNilAndRoundTrip) {
  EXPECT_EQ(UUID().String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(UUID().IsNil());
  std::array<uint8_t, 16> b{};
  // Bytes 0xf0 to 0xff have the top bit set and differ from each other, so a sign slip or a
  // swapped position would change the text.
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(0xf0 + i);
  UUID u(b);
  EXPECT_EQ(u.String(), "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff");
  EXPECT_FALSE(u.IsNil());
  EXPECT_EQ(UUID::Parse(u.String()).value(), u);
}

TEST(UUID, NewIsRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    UUID u = UUID::New();
    std::string s = u.String();
    ASSERT_EQ(s.size(), 36u);
    // Index 14 is the high digit of byte 6, which holds the version; index 19 below is the high
    // digit of byte 8, which holds the variant.
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_NE(std::string_view("89ab").find(s[19]), std::string_view::npos) << s;
    // insert reports false for a value already in the set, so a repeat among the 200 fails here.
    EXPECT_TRUE(seen.insert(s).second) << "repeated " << s;
  }
}

}  // namespace
}  // namespace tarnisol::platform
