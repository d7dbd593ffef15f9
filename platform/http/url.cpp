// URLs: parsing, references, the Host field rule and canonical addresses.
#include "platform/http/url.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/fmt.hpp"
#include "platform/http/header.hpp"

namespace tarnisol::platform::http {

using detail::Lower;

namespace {

// URL::Hostname and URL::Port as views into the host.
std::string_view HostnameOf(std::string_view h) {
  // A bracketed host gives what stands between the brackets, so "[::1]:80" becomes "::1". Without
  // a closing bracket it falls through to the colon rule below.
  if (!h.empty() && h[0] == '[') {
    auto end = h.find(']');
    if (end != std::string_view::npos) return h.substr(1, end - 1);
  }
  auto colon = h.rfind(':');
  // A colon separates a port only when it is the sole one: "h:80" gives "h", while a bare "::1"
  // comes back whole.
  if (colon != std::string_view::npos && h.find(':') == colon) return h.substr(0, colon);
  return h;
}

// "h" and "h:" both give an empty port, as does a bare address with several colons. The view
// points into the text behind `h` and must not outlive it.
std::string_view PortOf(std::string_view h) {
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos) return {};
  if (!h.empty() && h[0] == '[') {
    auto end = h.find(']');
    // In "[::1]" the last colon lies inside the brackets. The port's colon has to stand right
    // after "]", or part of the address would be taken for a port.
    if (end == std::string_view::npos || end + 1 != colon) return {};
  } else if (h.find(':') != colon) {
    return {};
  }
  return h.substr(colon + 1);
}

}  // namespace

std::string URL::RequestURI() const {
  std::string out;
  if (path.empty()) {
    out = "/";
  } else {
    out = path;
  }
  // forceQuery keeps the bare "?" of "/p?", which an empty rawQuery cannot tell from "/p".
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!scheme.empty() || !host.empty() || !userinfo.empty()) {
    out += "//";
    if (!userinfo.empty()) {
      out += userinfo;
      out += '@';
    }
    out += host;
  }
  // Without this slash, host "h" and path "a" would run together as "ha" and parse back as another
  // host.
  if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
  out += path;
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out += '#';
    out += fragment;
  }
  return out;
}

std::string URL::Hostname() const { return std::string(HostnameOf(host)); }

std::string URL::Port() const { return std::string(PortOf(host)); }

namespace {

Error URLError(std::string_view s, std::string_view reason) {
  return NewError(Sprintf("parse %q: %s", std::string(s), std::string(reason)));
}

// Digits, '+', '-' and '.' are accepted from the second character on; the first has to be a
// letter.
bool ValidScheme(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && (i == 0 || !other)) return false;
  }
  return true;
}

bool ValidURLText(std::string_view s) {
  // Unsigned, so that bytes from 0x80 up pass; as negative chars they would compare below 0x20 and
  // be refused.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  }
  return true;
}

// Keeps the segments between slashes on a stack: "." adds nothing and ".." pops the last one, or
// does nothing when the stack is empty. "/a/b/../c" becomes "/a/c". Empty segments are kept, so a
// final slash survives.
std::string RemoveDotSegments(std::string_view path) {
  if (path.empty()) return {};
  std::vector<std::string_view> out;
  bool absolute = path[0] == '/';
  std::string_view rest = absolute ? path.substr(1) : path;
  bool trailing = false;
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string res = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) res += '/';
    res += out[i];
  }
  // A final "." or ".." names a directory, so "/a/b/.." becomes "/a/" and not "/a".
  if (trailing && (res.empty() || res.back() != '/')) res += '/';
  return res;
}

}  // namespace

// Cuts off the fragment, the scheme, the query and the authority in that order; what is left is
// the path. The order matters: a "?" after "#" belongs to the fragment, and a "/" or "@" in the
// query must not be seen by the search for the authority.
Result<URL> ParseURL(std::string_view s) {
  if (!ValidURLText(s)) return Fail(URLError(s, "invalid character in URL"));
  URL u;
  std::string_view rest = s;
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  auto colon = rest.find(':');
  auto firstSlash = rest.find('/');
  // A colon after the first slash is part of the path, as in "/a:b". A prefix that is no valid
  // scheme, as in "1a:b", is not an error either: the text stays in the path.
  if (colon != std::string_view::npos && (firstSlash == std::string_view::npos || colon < firstSlash)) {
    std::string_view scheme = rest.substr(0, colon);
    if (colon == 0) return Fail(URLError(s, "missing protocol scheme"));
    if (ValidScheme(scheme)) {
      u.scheme.reserve(scheme.size());
      for (char c : scheme) u.scheme += Lower(c);
      rest.remove_prefix(colon + 1);
    }
  }
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    u.forceQuery = u.rawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // The last '@' ends the userinfo, so "a@b@h" gives userinfo "a@b" and host "h".
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    if (!authority.empty() && authority[0] == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return Fail(URLError(s, "missing ']' in host"));
      std::string_view after = authority.substr(close + 1);
      if (!after.empty() && after[0] != ':') {
        return Fail(URLError(s, Sprintf("invalid port %q after host", std::string(after))));
      }
    } else {
      auto pc = authority.rfind(':');
      if (pc != std::string_view::npos) {
        std::string_view port = authority.substr(pc + 1);
        // An empty port passes, since the loop has nothing to check: "h:" stays in `host` as
        // written, and AppendCanonicalAddr fills in the default port.
        for (char c : port) {
          if (c < '0' || c > '9') {
            return Fail(URLError(s, Sprintf("invalid port %q after host", ":" + std::string(port))));
          }
        }
      }
    }
    u.host = std::string(authority);
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] != '/') {
    // "mailto:x" style opaque URL: keep as path.
  }
  u.path = std::string(rest);
  return u;
}

Result<URL> ParseRequestTarget(std::string_view target, std::string_view method) {
  if (target.empty()) return Fail(NewError("empty request target"));
  // The authority form has to be caught before ParseURL, which would read "h:443" as scheme "h"
  // with path "443".
  if (method == "CONNECT" && target[0] != '/') {
    URL u;
    u.host = std::string(target);
    return u;
  }
  if (target == "*") {
    URL u;
    u.path = "*";
    return u;
  }
  if (target[0] == '/') {
    if (target.size() > 1 && target[1] == '/') {
      // "//x" is a path here, not an authority.
      URL u;
      if (!ValidURLText(target)) return Fail(URLError(target, "invalid character in URL"));
      auto q = target.find('?');
      u.path = std::string(target.substr(0, q));
      if (q != std::string_view::npos) {
        u.rawQuery = std::string(target.substr(q + 1));
        u.forceQuery = u.rawQuery.empty();
      }
      return u;
    }
    // After a single leading slash ParseURL finds neither scheme nor authority, so a target like
    // "/a:b" stays a path.
    return ParseURL(target);
  }
  auto u = ParseURL(target);
  if (!u) return u;
  // Without a leading slash a target has to be absolute; a relative reference such as "a/b" parses
  // but is refused here.
  if (u->scheme.empty()) return Fail(URLError(target, "invalid URI for request"));
  return u;
}

// Starts from a copy of `ref` and fills in from `base` what the reference leaves out. The fragment
// therefore comes from `ref`, even when it is empty there.
URL ResolveReference(const URL& base, const URL& ref) {
  URL u = ref;
  if (!ref.scheme.empty()) {
    u.path = RemoveDotSegments(ref.path);
    return u;
  }
  u.scheme = base.scheme;
  if (!ref.host.empty() || !ref.userinfo.empty()) {
    u.path = RemoveDotSegments(ref.path);
    return u;
  }
  u.host = base.host;
  u.userinfo = base.userinfo;
  if (ref.path.empty()) {
    u.path = base.path;
    // The base's query is inherited only when the reference has none at all; a bare "?" sets
    // forceQuery and so drops it.
    if (ref.rawQuery.empty() && !ref.forceQuery) {
      u.rawQuery = base.rawQuery;
      u.forceQuery = base.forceQuery;
    }
    return u;
  }
  if (ref.path[0] == '/') {
    u.path = RemoveDotSegments(ref.path);
  } else {
    std::string merged;
    auto slash = base.path.rfind('/');
    if (slash != std::string::npos) {
      // The reference replaces what follows the base's last slash: base "/a/b" with "../c" merges
      // to "/a/../c" and resolves to "/c".
      merged = base.path.substr(0, slash + 1);
    } else if (!base.host.empty()) {
      merged = "/";
    }
    merged += ref.path;
    u.path = RemoveDotSegments(merged);
    if (u.path.empty() || u.path[0] != '/') u.path.insert(0, "/");
  }
  return u;
}

namespace {

// The bytes a Host field may not hold.
constexpr std::array<bool, 256> MakeHostRefusedTable() {
  std::array<bool, 256> t{};
  // Covers the control characters and, as the last one, the space.
  for (int c = 0; c <= ' '; ++c) t[c] = true;
  t[0x7f] = true;
  for (char c : std::string_view("/?#@\\\"<>{}|^`")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kHostRefused = MakeHostRefusedTable();

}  // namespace

// Checks single bytes, not the structure: an empty value passes, and so do brackets, colons and
// bytes from 0x80 up.
bool ValidHostHeader(std::string_view h) {
  for (unsigned char c : h) {
    if (kHostRefused[c]) return false;
  }
  return true;
}

// `out` must not be `u.host` itself: `host` and `port` are views into that string, and growing it
// could leave them dangling.
void AppendCanonicalAddr(std::string& out, const URL& u) {
  std::string_view port = PortOf(u.host);
  if (port.empty()) {
    if (u.scheme == "https") {
      port = "443";
    } else if (u.scheme == "socks5") {
      port = "1080";
    } else {
      port = "80";
    }
  }
  std::string_view host = HostnameOf(u.host);
  // HostnameOf has dropped the brackets, so a colon left in the host marks an address that needs
  // them back: "[::1]" with scheme "https" gives "[::1]:443".
  const bool v6 = host.find(':') != std::string_view::npos;
  out.reserve(out.size() + host.size() + port.size() + 3);
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += port;
}

std::string CanonicalAddr(const URL& u) {
  std::string out;
  AppendCanonicalAddr(out, u);
  return out;
}

}  // namespace tarnisol::platform::http
