// Small text parsers shared by the options.
#include <limits>

#include "ingest/config/config.hpp"
#include "platform/text/fmt.hpp"
#include "platform/net/net.hpp"
#include "platform/text/unicode.hpp"

namespace tarnisol::config {

namespace strconv = platform::strconv;

// Nothing is trimmed, so a word with a space around it fails, as does empty text.
platform::Result<bool> ParseBool(std::string_view text) {
  const std::string s = platform::strings::ToLower(text);
  if (s == "t" || s == "y" || s == "1" || s == "yes" || s == "true") return true;
  if (s == "f" || s == "n" || s == "0" || s == "no" || s == "false") return false;
  return platform::Fail(platform::NewError("Unknown boolean value"));
}

strconv::Parsed<int64_t> ParseRate(std::string_view text) {
  struct Suffix {
    std::string_view text;
    int64_t factor;
  };
  // Case matters: a capital B counts bytes, with a factor eight times larger, so "2Kbps" is 2048
  // and "2KBps" is 16384. All suffixes have four characters and differ, so at most one matches and
  // their order is free.
  static constexpr Suffix kSuffixes[] = {
      {"kbit", 1024},        {"kbps", 1024},        {"Kbit", 1024},        {"Kbps", 1024},
      {"KBps", 8192},        {"mbit", 1048576},     {"mbps", 1048576},     {"Mbit", 1048576},
      {"Mbps", 1048576},     {"MBps", 8388608},     {"gbit", 1073741824},  {"gbps", 1073741824},
      {"Gbit", 1073741824},  {"Gbps", 1073741824},  {"GBps", 8589934592LL},
  };
  if (text.empty()) return {0, {}};
  for (const Suffix& s : kSuffixes) {
    if (!text.ends_with(s.text)) continue;
    auto p = strconv::ParseIntValue(text.substr(0, text.size() - s.text.size()), 10, 64);
    if (p.err) return {0, p.err};
    int64_t r = 0;
    // A product beyond 64 bits is reported as a range error on the whole text: "1073741824GBps" is
    // 2^30 times 2^33, one past the largest int64_t.
    if (__builtin_mul_overflow(p.value, s.factor, &r)) {
      return {0, platform::Error(std::make_shared<strconv::NumError>("ParseInt", std::string(text), strconv::ErrRange))};
    }
    return {r, {}};
  }
  return strconv::ParseIntValue(text, 10, 64);
}

// The forms are tried in a fixed order, address, number, then hex digits, so "1234" is the number
// and ends in the bytes 04 d2, while "abcd" falls through to hex and ends in ab cd.
platform::Result<std::array<uint8_t, 16>> ParseSource(std::string_view text) {
  std::array<uint8_t, 16> out{};
  if (auto ip = platform::net::ParseIP(text); !ip.empty()) {
    const platform::net::IP v6 = ip.To16();
    std::copy(v6.bytes().begin(), v6.bytes().end(), out.begin());
    return out;
  }
  if (auto v = ParseUint64(text)) {
    // Big-endian in the last eight bytes: the lowest byte goes to out[15], and the first eight
    // stay zero.
    for (int i = 0; i < 8; i++) out[15 - i] = static_cast<uint8_t>(*v >> (8 * i));
    return out;
  }
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // At most 32 digits make 16 bytes, which keeps 16 - n from wrapping below; shorter values are
  // aligned right.
  bool ok = text.size() % 2 == 0 && text.size() <= 32;
  for (char c : text) ok = ok && hex(c) >= 0;
  if (ok) {
    std::size_t n = text.size() / 2;
    for (std::size_t i = 0; i < n; i++) {
      out[16 - n + i] = static_cast<uint8_t>(hex(text[2 * i]) << 4 | hex(text[2 * i + 1]));
    }
    return out;
  }
  return platform::Fail(platform::Errorf("Failed to decode %s as a source value", text));
}

std::string AppendDefaultPort(std::string_view address, uint16_t port) {
  const std::string p = std::to_string(port);
  // Addresses come first because the colons of a bare IPv6 address would confuse the host and port
  // split: "::1" with port 443 becomes "[::1]:443".
  if (!platform::net::ParseIP(address).empty()) {
    if (address.find(':') != std::string_view::npos) return "[" + std::string(address) + "]:" + p;
    return std::string(address) + ":" + p;
  }
  auto split = platform::net::SplitHostPort(address);
  if (!split) {
    // Only a missing port is filled in; an address that fails to split for another reason is
    // returned unchanged. The test compares the error's text, so it must match the net library's
    // wording.
    const auto* ae = platform::As<platform::net::AddrError>(split.error());
    if (ae != nullptr && ae->Err() == "missing port in address") return std::string(address) + ":" + p;
  }
  return std::string(address);
}

}  // namespace tarnisol::config
