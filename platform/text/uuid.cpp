/*
 * Converts UUIDs between text and 16 raw bytes, and makes random ones. Parse chooses the expected
 * form by length alone, strips a prefix or braces, and then reads the hyphenated 36-character
 * core; the 32-digit form has no hyphens and returns early. String writes lower case with hyphens,
 * so its output parses back to an equal value.
 */
#include "platform/text/uuid.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstdio>

#include "platform/text/fmt.hpp"
#include "platform/text/strconv.hpp"

namespace tarnisol::platform {

namespace {

// Joins two hex digits into one byte, so 'f' and '4' give 15 << 4 | 4 = 0xf4. out is written only
// when both digits are valid.
bool HexByte(char hi, char lo, uint8_t& out) {
  int h = strconv::UnhexDigit(hi), l = strconv::UnhexDigit(lo);
  if (h < 0 || l < 0) return false;
  out = static_cast<uint8_t>(h << 4 | l);
  return true;
}

Error FormatError() { return NewError("invalid UUID format"); }

}  // namespace

Result<UUID> UUID::Parse(std::string_view s) {
  std::array<uint8_t, 16> b{};
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9: {  // urn:uuid:xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx
      std::string_view prefix = s.substr(0, 9);
      bool ok = true;
      for (std::size_t i = 0; i < 9; ++i) {
        char c = prefix[i];
        // Folds ASCII capitals in a copy, so "URN:UUID:" matches while the error still quotes the
        // prefix as given.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != "urn:uuid:"[i]) ok = false;
      }
      if (!ok) return Fail(Errorf("invalid urn prefix: %q", prefix));
      s.remove_prefix(9);
      break;
    }
    case 36 + 2:  // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
      if (s.front() != '{' || s.back() != '}') return Fail(FormatError());
      s = s.substr(1, 36);
      break;
    case 32:  // xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
      for (std::size_t i = 0; i < 16; ++i) {
        if (!HexByte(s[2 * i], s[2 * i + 1], b[i])) return Fail(FormatError());
      }
      return UUID(b);
    default:
      return Fail(Errorf("invalid UUID length: %d", s.size()));
  }
  // s is exactly 36 characters here whichever case ran, so these fixed indexes are in range.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return Fail(FormatError());
  // Where each byte's first digit sits once the hyphens at 8, 13, 18 and 23 are skipped: byte 4
  // starts at 9, not 8.
  static constexpr int kPos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (std::size_t i = 0; i < 16; ++i) {
    if (!HexByte(s[kPos[i]], s[kPos[i] + 1], b[i])) return Fail(FormatError());
  }
  return UUID(b);
}

UUID UUID::New() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Without a working random source no identity can be trusted to be
    // unique; the Go runtime stops the process here as well.
    std::fputs("uuid: cryptographic random source failed\n", stderr);
    std::abort();
  }
  // Only the high nibble is replaced: 0xab becomes 0x4b.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  // Forces the top two bits to 10, so 0xff becomes 0xbf and the digit printed is 8, 9, a or b.
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return UUID(b);
}

std::string UUID::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[b_[i] >> 4]);
    out.push_back(kDigits[b_[i] & 0xf]);
  }
  return out;
}

bool UUID::IsNil() const {
  for (uint8_t x : b_) {
    if (x != 0) return false;
  }
  return true;
}

}  // namespace tarnisol::platform
