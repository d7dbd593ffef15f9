// URLs: the parsed form, parsing and resolving references, the Host field
// rule, canonical addresses and percent-decoding of URL parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/text/strconv.hpp"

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

// A parsed URL. `path` and `rawQuery` keep the escaped form as written.
struct URL {
  std::string scheme;    // lower case, "" for a request target in origin form
  std::string userinfo;  // escaped "user:password", "" when absent
  std::string host;      // "host", "host:port", "[v6]:port"
  std::string path;      // "/a%20b" (escaped form)
  std::string rawQuery;  // "b=1" (without "?")
  bool forceQuery = false;  // a "?" with nothing after it
  std::string fragment;

  // The escaped path and query, "/" when the path is empty.
  std::string RequestURI() const;
  // "scheme://[userinfo@]host/path?query".
  std::string String() const;
  // The host without port and brackets.
  std::string Hostname() const;
  // The port, empty when absent.
  std::string Port() const;
};

// Parses an absolute URL or a reference ("/path?q", "//host/path", "a/b").
// Fails with `parse "<s>": <reason>` on malformed input.
Result<URL> ParseURL(std::string_view s);

// Parses a request target: origin form ("/p?q"), absolute form, "*", or the
// authority form used by CONNECT.
Result<URL> ParseRequestTarget(std::string_view target, std::string_view method);

// Resolves `ref` against `base` (RFC 3986 section 5.2).
URL ResolveReference(const URL& base, const URL& ref);

// Whether the value is a valid host (and optional port) for a Host field.
bool ValidHostHeader(std::string_view h);

// A host:port text with the scheme's default port added when there is none.
std::string CanonicalAddr(const URL& u);
// The same, appended to out.
void AppendCanonicalAddr(std::string& out, const URL& u);

}  // namespace tarnisol::platform::http
