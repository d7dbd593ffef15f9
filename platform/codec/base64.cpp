/*
 * Turns bytes into padded Base64 text and back. Encoding appends four characters for each three
 * bytes and pads the remainder; EncodeBase64 is the same work on a fresh, presized string.
 * Decoding gathers four characters at a time through a reverse table built from the same alphabet,
 * and stops at the end, at padding or at the first illegal character.
 */
#include "platform/codec/base64.hpp"

#include <array>

namespace tarnisol::platform {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void AppendBase64(std::string& out, std::span<const uint8_t> b) {
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "foo" is 0x666F6F, giving 25, 38, 61,
    // 47 and so "Zm9v".
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  std::size_t rest = b.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{b[i]} << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
}

std::string EncodeBase64(std::span<const uint8_t> b) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((b.size() + 2) / 3 * 4);
  AppendBase64(out, b);
  return out;
}

Result<std::vector<uint8_t>> DecodeBase64(std::string_view s) {
  // Built once, on first use. Characters outside the alphabet, '=' among them, map to -1.
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(kB64[i])] = static_cast<int8_t>(i);
    return t;
  }();
  auto illegal = [](std::size_t at) { return Fail(NewError("illegal base64 data at input byte " + std::to_string(at))); };
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  std::size_t i = 0;
  // The next significant character, skipping line breaks; s.size() at the end.
  auto next = [&]() -> std::size_t {
    while (i < s.size() && (s[i] == '\n' || s[i] == '\r')) i++;
    return i;
  };
  for (;;) {
    uint32_t quantum[4];
    int have = 0;
    std::size_t pos = 0;
    for (; have < 4; have++) {
      pos = next();
      if (pos == s.size()) break;
      char c = s[pos];
      if (c == '=') break;
      int8_t v = table[static_cast<unsigned char>(c)];
      if (v < 0) return illegal(pos);
      quantum[have] = static_cast<uint32_t>(v);
      i++;
    }
    if (have == 4) {
      uint32_t v = (quantum[0] << 18) | (quantum[1] << 12) | (quantum[2] << 6) | quantum[3];
      out.push_back(static_cast<uint8_t>(v >> 16));
      out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v));
      continue;
    }
    if (pos == s.size()) {
      if (have == 0) return out;
      // Missing padding: the position of the quantum's first character.
      return illegal(s.size() - static_cast<std::size_t>(have));
    }
    // Padding at quantum position `have`.
    if (have < 2) return illegal(pos);
    i++;  // past the first '='
    if (have == 2) {
      std::size_t p2 = next();
      if (p2 == s.size()) return illegal(s.size());
      if (s[p2] != '=') return illegal(p2 - 1);
      i++;
    }
    // Just line breaks may follow the padding: "Zg==Zg==" fails at byte 4.
    if (next() != s.size()) return illegal(i);
    // Two characters hold 12 bits and yield one byte; three hold 18 and yield two. The bits left
    // over are dropped.
    uint32_t v = (quantum[0] << 18) | (quantum[1] << 12) | (have == 3 ? quantum[2] << 6 : 0);
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (have == 3) out.push_back(static_cast<uint8_t>(v >> 8));
    return out;
  }
}

}  // namespace tarnisol::platform
