// The small answers a handler gives: an error text, a redirect.
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace tarnisol::platform::http {

namespace {

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Works on bytes, so a UTF-8 "é" (C3 A9) becomes "%C3%A9". Percent signs pass unchanged, which
// keeps text that is already escaped from being escaped twice.
std::string HexEscapeNonASCII(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

Task<void> ReplyError(ResponseWriter& w, std::string_view msg, int code) {
  auto& h = w.Header();
  // A length set earlier for another body would not fit this message. The header edits must come
  // before WriteHeader.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(msg);
  body += '\n';
  co_await w.Write(body);
}

Task<void> Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  std::string target(url);
  auto u = ParseURL(target);
  // Only a path relative to the request is resolved, such as "next?x=1". Absolute URLs, texts
  // starting with a slash, empty ones and unparsable ones go out as given.
  if (u && u->scheme.empty() && u->host.empty() && !target.empty() && target[0] != '/') {
    URL resolved = ResolveReference(r.url, *u);
    target = resolved.RequestURI();
  }
  auto& h = w.Header();
  // Noted before the headers change: a handler that chose its own content type gets no HTML body
  // from here. HEAD receives the type but no body.
  bool hadCT = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonASCII(target));
  if (!hadCT && (r.method == "GET" || r.method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!hadCT && r.method == "GET") {
    std::string body = "<a href=\"" + HTMLEscape(target) + "\">" + std::string(StatusText(code)) + "</a>.\n\n";
    co_await w.Write(body);
  }
}

}  // namespace tarnisol::platform::http
