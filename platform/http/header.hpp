// Header maps, addresses and the message rules of HTTP/1.1 that need no I/O:
// canonical field names, hop-by-hop fields, request framing checks, status
// texts and URL parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace tarnisol::platform::http {

// The canonical form of a field name: the first letter and every letter after
// a hyphen upper case, the rest lower case ("x-forwarded-for" becomes
// "X-Forwarded-For"). A name holding a space or another byte that is not a
// token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// Whether the name is a valid header field name (a non-empty token).
bool ValidHeaderFieldName(std::string_view name);

// Whether a field value holds no CR, LF or NUL, the bytes that would end or
// split the field on the wire.
bool SafeFieldValue(std::string_view v);

namespace detail {
bool EqualFoldSameSize(const char* a, const char* b, std::size_t n);
// Reads the token at the start of [p, end) and writes its first `cap` bytes
// to dst in canonical case; returns where the token ends.
const char* CanonicalToken(const char* p, const char* end, char* dst, std::size_t cap);
}

// ASCII case-insensitive comparison. Inline: header lookups call it for
// every field, and most fields differ in length from the name looked for.
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && detail::EqualFoldSameSize(a.data(), b.data(), a.size());
}

// Trims blanks and tabs at both ends.
std::string_view TrimOWS(std::string_view s);

// Whether the comma-separated list `v` holds `token` (case-insensitive).
bool HasToken(std::string_view v, std::string_view token);

// A multi-valued header map. Names are stored in canonical form and compared
// without regard to case; fields keep the order in which they were added.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, empty when absent.
  std::string_view Get(std::string_view key) const;
  // Whether the field is present (possibly with an empty value).
  bool Has(std::string_view key) const;
  // Every value of the field, in order.
  std::vector<std::string_view> Values(std::string_view key) const;
  // Calls fn(value) for the values of the field in order until it returns
  // true; whether it did. Collects nothing (for the request road).
  template <class F>
  bool AnyValue(std::string_view key, F&& fn) const {
    for (const auto& f : fields_) {
      if (EqualFoldASCII(f.first, key) && fn(std::string_view(f.second))) return true;
    }
    return false;
  }
  // How many values the field has; the first one goes to *first.
  std::size_t Count(std::string_view key, std::string_view* first = nullptr) const;
  // Replaces all values of the field with `value`.
  void Set(std::string_view key, std::string_view value);
  // Appends a value.
  void Add(std::string_view key, std::string_view value);
  // Appends a field whose name is already canonical (used by parsers).
  void AddCanonical(std::string key, std::string value);
  // Removes every value of the field.
  void Del(std::string_view key);
  void Clear() { fields_.clear(); }

  bool Empty() const { return fields_.empty(); }
  std::size_t Size() const { return fields_.size(); }
  const std::vector<Field>& Fields() const { return fields_; }
  std::vector<Field>& Fields() { return fields_; }

  // The distinct field names in order of first appearance.
  std::vector<std::string> Keys() const;

 private:
  static constexpr std::size_t kTypicalFields = 12;
  void Reserve();
  std::vector<Field> fields_;
};

// The fields that describe one hop and are never forwarded by a proxy, in
// canonical form: Connection, Proxy-Connection, Keep-Alive,
// Proxy-Authenticate, Proxy-Authorization, Te, Trailer, Transfer-Encoding,
// Upgrade.
const std::vector<std::string_view>& HopByHopHeaders();

// Removes the fields named in the values of Connection, then every
// hop-by-hop field.
void RemoveHopByHopHeaders(Header& h);

// The outcome of checking how a request's body is delimited.
struct Framing {
  enum Kind { kNone, kLength, kChunked } kind = kNone;
  uint64_t length = 0;
};

// Checks the fields that delimit a request body and rejects every ambiguous
// form: Content-Length together with Transfer-Encoding, Content-Length values
// that are not all the same decimal number, a Transfer-Encoding other than
// exactly "chunked" (one coding, given once). The error text is the reason
// sent with the 400 answer.
Result<Framing> CheckRequestFraming(const Header& h);

// The reason phrase of a status code ("Not Found"), empty when unknown.
std::string_view StatusText(int code);

// Whether a response with this status may carry a body (not 1xx, 204, 304).
bool BodyAllowedForStatus(int code);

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

// The field names the Trailer fields of `h` announce, in canonical form.
std::vector<std::string> AnnouncedTrailers(const Header& h);

}  // namespace tarnisol::platform::http
