/*
 * Tests and repairs tag names under one character rule, badSlow, which is cached in a table for
 * ASCII. CheckTag and RemapTag both trim the name, test its size and then walk it, looking up
 * ASCII bytes directly and decoding the rest as UTF-8. Where CheckTag stops at the first refused
 * character, RemapTag writes the replacement and goes on.
 */
#include "ingest/tags.hpp"

#include <array>

#include "platform/text/unicode.hpp"

namespace tarnisol::ingest {

namespace pu = platform::unicode;
namespace utf8 = platform::utf8;

platform::Error ErrEmptyTag = platform::NewError("Tag name is empty");
platform::Error ErrOversizedTag = platform::NewError("Tag name is too long");
platform::Error ErrForbiddenTag = platform::NewError("Forbidden character in tag");
platform::Error ErrBadTagCharacter = platform::NewError("Bad tag remap character");

const std::string_view FORBIDDEN_TAG_SET = "!@#$%^&*()=+<>,.:;`\"'{[}]|\\ \t";

namespace {

// The characters refused on top of the class tests.
constexpr char32_t kRefused[] = {
    0x21, 0x22, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2C, 0x2E,
    0x2F, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x5B, 0x5C, 0x5D, 0x5E, 0x60,
    0x7B, 0x7C, 0x7D, 0x7E, 0xB4, 0x2018, 0x2019, 0x201C, 0x201D,
};

bool badSlow(int32_t r) {
  // The range test comes before the cast, which would turn a negative number into a huge code
  // point.
  if (r < 0 || r > static_cast<int32_t>(utf8::MaxRune)) return true;
  const auto c = static_cast<char32_t>(r);
  if (!pu::IsPrint(c)) return true;
  if (c <= 0xFF && pu::IsControl(c)) return true;
  // U+0020 counts as printable, so this is the test that refuses it.
  if (pu::IsSpace(c)) return true;
  for (char32_t x : kRefused) {
    if (x == c) return true;
  }
  return false;
}

// The rule for the ASCII range, computed once.
const std::array<bool, 128>& asciiTable() {
  static const std::array<bool, 128> table = [] {
    std::array<bool, 128> t{};
    for (int i = 0; i < 128; i++) t[i] = badSlow(i);
    return t;
  }();
  return table;
}

// The trimmed name, or the error of its emptiness or size.
platform::Error checkSize(std::string_view trimmed) {
  if (trimmed.empty()) return ErrEmptyTag;
  // The size is in bytes, not characters: 4096 bytes pass and 4097 do not.
  if (trimmed.size() > static_cast<std::size_t>(MAX_TAG_LENGTH)) return ErrOversizedTag;
  return nullptr;
}

}  // namespace

bool isBadTagChar(int32_t r) {
  if (r >= 0 && r < 128) return asciiTable()[r];
  return badSlow(r);
}

platform::Error CheckTag(std::string_view name) {
  std::string_view s = platform::strings::TrimSpace(name);
  if (auto err = checkSize(s)) return err;
  const auto& ascii = asciiTable();
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (ascii[b]) return ErrForbiddenTag;
      i++;
      continue;
    }
    // Bytes below 0x80 never occur inside a multi-byte UTF-8 sequence, so i is at the start of a
    // character or at an invalid byte.
    const auto d = utf8::DecodeRune(s.substr(i));
    if (badSlow(static_cast<int32_t>(d.rune))) return ErrForbiddenTag;
    i += static_cast<std::size_t>(d.size);
  }
  return nullptr;
}

platform::Result<std::string> RemapTag(std::string_view name, int32_t replacement) {
  // The replacement is tested first, so a bad one is reported even when the name is empty. It also
  // means that no replacement brings a refused character into the result.
  if (isBadTagChar(replacement)) return platform::Fail(ErrBadTagCharacter);
  std::string_view s = platform::strings::TrimSpace(name);
  if (auto err = checkSize(s)) return platform::Fail(err);
  std::string out;
  // A first size, not a limit: "a.b" with the three-byte U+2013 as replacement grows from 3 to 5
  // bytes.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (isBadTagChar(b)) {
        utf8::AppendRune(out, static_cast<char32_t>(replacement));
      } else {
        out += static_cast<char>(b);
      }
      i++;
      continue;
    }
    const auto d = utf8::DecodeRune(s.substr(i));
    utf8::AppendRune(out, badSlow(static_cast<int32_t>(d.rune)) ? static_cast<char32_t>(replacement) : d.rune);
    i += static_cast<std::size_t>(d.size);
  }
  return out;
}

}  // namespace tarnisol::ingest
