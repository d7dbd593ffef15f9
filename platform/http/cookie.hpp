// The byte rule of cookie values, shared by the cookie reader and writer and
// the load balancer's session lookup (which runs it on every request, hence
// inline and a table).
#pragma once

#include <array>
#include <string_view>

namespace tarnisol::platform::http {

// Printable ASCII less '"', ';' and '\\'.
inline constexpr std::array<bool, 256> kCookieValueByte = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x7f; ++b) t[b] = b != '"' && b != ';' && b != '\\';
  return t;
}();

inline bool ValidCookieValue(std::string_view v) {
  for (unsigned char c : v) {
    if (!kCookieValueByte[c]) return false;
  }
  return true;
}

}  // namespace tarnisol::platform::http
