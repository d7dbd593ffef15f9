#include "platform/text/syslog.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tarnisol::platform::syslog;

constexpr std::string_view kFFFD = "\xEF\xBF\xBD";

// The two rule sets in use: names that lose '/', one '_' per character, cut
// at 32 bytes and "_" for empty; names that keep '/', one '_' per byte,
// uncut and empty.
constexpr SDNameRule kPerChar{ByteSet::Printable("=/]\""), Unkept::kUnderscorePerChar, 32, "_"};
constexpr SDNameRule kPerByte{ByteSet::Printable("\"=]"), Unkept::kUnderscorePerByte, 0, ""};

TEST(Syslog, HeaderFields) {
  struct Case {
    std::string_view in;
    std::size_t max;
    std::string perByte, perChar;
  };
  const Case cases[] = {
      {"", 8, "-", "-"},
      {"host-1.example", 255, "host-1.example", "host-1.example"},
      {"a b\tc\x7f", 255, "a_b_c_", "a_b_c_"},
      {"h\xC3\xA9llo", 255, "h__llo", "h_llo"},  // é: two bytes, one character
      {"\xE2\x82\xAC!", 255, "___!", "_!"},
      {"a\xFF\xFE", 255, "a__", "a__"},  // bad bytes are characters of their own
      {"abcdef", 3, "abc", "abc"},
      {"a\xC3\xA9", 2, "a_", "a_"},  // the cut leaves half a character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    std::string byByte = "<", byChar = "<";
    AppendHeaderField(byByte, c.in, c.max, Unkept::kUnderscorePerByte);
    AppendHeaderField(byChar, c.in, c.max, Unkept::kUnderscorePerChar);
    EXPECT_EQ(byByte, "<" + c.perByte);
    EXPECT_EQ(byChar, "<" + c.perChar);
  }
}

TEST(Syslog, SDNames) {
  struct Case {
    std::string in;
    std::string perChar, perByte;
  };
  const Case cases[] = {
      {"", "_", ""},
      {"tn@1", "tn@1", "tn@1"},
      {"a=b/c]d\"e f", "a_b_c_d_e_f", "a_b/c_d_e_f"},
      {"\xC3\xBC", "_", "__"},
      {std::string(40, 'n'), std::string(32, 'n'), std::string(40, 'n')},
      {std::string(31, 'n') + "\xC3\xBCx", std::string(31, 'n') + "_", std::string(31, 'n') + "__x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string a = "[", b = "[";
    AppendSDName(a, c.in, kPerChar);
    AppendSDName(b, c.in, kPerByte);
    EXPECT_EQ(a, "[" + c.perChar);
    EXPECT_EQ(b, "[" + c.perByte);
  }
}

TEST(Syslog, SDValues) {
  struct Case {
    std::string in;
    std::string underscoreRun, replacementPerByte;
  };
  const std::string f(kFFFD);
  const Case cases[] = {
      {"", "", ""},
      {"a\"b\\c]d", "a\\\"b\\\\c\\]d", "a\\\"b\\\\c\\]d"},
      {"tab\there\x01", "tab\there\x01", "tab\there\x01"},  // control bytes stand
      {"\xC3\xBC\xE2\x82\xAC", "\xC3\xBC\xE2\x82\xAC", "\xC3\xBC\xE2\x82\xAC"},
      {f, f, f},  // an encoded U+FFFD is valid
      {"\xFF\xFE x", "_ x", f + f + " x"},
      {"\xFF\xC3\xBC\xFE", "_\xC3\xBC_", f + "\xC3\xBC" + f},  // a valid character ends the run
      {"a\xC3", "a_", "a" + f},                                  // cut short
      {"\xE2\x82", "_", f + f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string a, b;
    AppendSDValue(a, c.in, BadUTF8::kUnderscoreRun);
    AppendSDValue(b, c.in, BadUTF8::kReplacementPerByte);
    EXPECT_EQ(a, c.underscoreRun);
    EXPECT_EQ(b, c.replacementPerByte);
  }
}

}  // namespace
