// Percent-decoding of URL parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/strconv.hpp"

namespace tarnisol::platform::http {

namespace detail {

// Decodes every %XX; a '%' without two hex digits after it fails the whole
// text, or with `keepBad` stays as it is.
inline std::optional<std::string> Unescape(std::string_view s, bool keepBad) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      int hi = i + 2 < s.size() ? strconv::UnhexDigit(s[i + 1]) : -1;
      int lo = hi >= 0 ? strconv::UnhexDigit(s[i + 2]) : -1;
      if (lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
      if (!keepBad) return std::nullopt;
    }
    out += s[i];
  }
  return out;
}

}  // namespace detail

// The text with its %XX escapes decoded ('+' stays); nullopt when a '%' is
// not followed by two hex digits.
inline std::optional<std::string> Unescape(std::string_view s) { return detail::Unescape(s, false); }

// As Unescape, but a bad escape is kept byte for byte and the rest decoded.
inline std::string UnescapeLenient(std::string_view s) { return *detail::Unescape(s, true); }

}  // namespace tarnisol::platform::http
