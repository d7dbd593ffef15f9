// UTF-8 decoding and Unicode character classes.
//
// Decoding follows Go's utf8 rule the formats rely on: an invalid sequence
// yields U+FFFD and advances exactly one byte. Classes come from ICU (Unicode
// 15.0).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

namespace tarnisol::platform::utf8 {

inline constexpr char32_t RuneError = 0xFFFD;
inline constexpr char32_t MaxRune = 0x10FFFF;
inline constexpr int UTFMax = 4;

struct Decoded {
  char32_t rune;
  int size;  // bytes consumed: 0 only for empty input
  static constexpr bool kResults = true;  // the two results of one call
};
BOOST_DESCRIBE_STRUCT(Decoded, (), (rune, size))

// The first character of `s`: (RuneError, 1) for an invalid or short sequence,
// (RuneError, 0) for empty input.
Decoded DecodeRune(std::string_view s) noexcept;
// The last character of `s`, by the same rules.
Decoded DecodeLastRune(std::string_view s) noexcept;
// Appends the UTF-8 form of r (RuneError for an invalid rune).
void AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);
int RuneLen(char32_t r) noexcept;  // -1 when not encodable
bool ValidRune(char32_t r) noexcept;
bool ValidString(std::string_view s) noexcept;
std::size_t RuneCount(std::string_view s) noexcept;

}  // namespace tarnisol::platform::utf8

namespace tarnisol::platform::unicode {

bool IsLetter(char32_t r);   // category L
bool IsDigit(char32_t r);    // category Nd
bool IsNumber(char32_t r);   // category N
bool IsMark(char32_t r);     // category M
bool IsPunct(char32_t r);    // category P
bool IsSymbol(char32_t r);   // category S
bool IsControl(char32_t r);  // category Cc
bool IsUpper(char32_t r);    // category Lu
bool IsLower(char32_t r);    // category Ll
bool IsTitle(char32_t r);    // category Lt
// L, M, N, P, S or U+0020.
bool IsPrint(char32_t r);
// L, M, N, P, S or Zs.
bool IsGraphic(char32_t r);
// The White_Space property.
bool IsSpace(char32_t r);

// Simple (one-to-one) case mappings.
char32_t ToUpper(char32_t r);
char32_t ToLower(char32_t r);
char32_t ToTitle(char32_t r);
// The next character in the simple case-folding orbit of r (r itself when
// the orbit has one member).
char32_t SimpleFold(char32_t r);

}  // namespace tarnisol::platform::unicode

namespace tarnisol::platform::strings {

// Whether a and b are equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
// Removes leading and trailing white space (the White_Space property).
std::string_view TrimSpace(std::string_view s);

}  // namespace tarnisol::platform::strings
