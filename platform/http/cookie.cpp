// Cookies: the Set-Cookie value, reading a request's Cookie fields.
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/cookie.hpp"
#include "platform/http/http.hpp"

namespace tarnisol::platform::http {

namespace {

// Turns a Cookie into Set-Cookie text and parses Cookie request fields back into Cookie objects.
// Both directions use the kCookieValueByte table, but writing drops bytes outside it while reading
// skips the whole cookie. A value holding a space or comma is written in quotes, which ReadCookies
// strips again.
std::string SanitizeCookieValue(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (kCookieValueByte[c]) out += static_cast<char>(c);
  }
  if (out.empty()) return out;
  if (out.find_first_of(" ,") != std::string::npos) return "\"" + out + "\"";
  return out;
}

std::string SanitizeCookiePath(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (0x20 <= c && c < 0x7f && c != ';') out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

// Returns an empty string when the name is no valid token; SetCookie relies on that to add no
// field.
std::string Cookie::String() const {
  if (!ValidHeaderFieldName(name)) return {};
  std::string b = name + "=" + SanitizeCookieValue(value);
  if (!path.empty()) b += "; Path=" + SanitizeCookiePath(path);
  if (!domain.empty()) {
    std::string d = domain;
    if (d[0] == '.') d.erase(0, 1);
    b += "; Domain=" + d;
  }
  // Zero writes no Max-Age at all; a negative age, say -1, becomes Max-Age=0, which tells the
  // client to drop the cookie at once.
  if (maxAge > 0) {
    b += "; Max-Age=" + std::to_string(maxAge);
  } else if (maxAge < 0) {
    b += "; Max-Age=0";
  }
  if (httpOnly) b += "; HttpOnly";
  if (secure) b += "; Secure";
  switch (sameSite) {
    case SameSite::kDefault: break;
    case SameSite::kNone: b += "; SameSite=None"; break;
    case SameSite::kLax: b += "; SameSite=Lax"; break;
    case SameSite::kStrict: b += "; SameSite=Strict"; break;
  }
  return b;
}

// An empty name selects every cookie; otherwise the match is case-sensitive. Duplicates are kept
// in field order.
std::vector<Cookie> ReadCookies(const http::Header& h, std::string_view name) {
  std::vector<Cookie> out;
  for (std::string_view line : h.Values("Cookie")) {
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view part = line.substr(0, semi);
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      if (part.empty()) continue;
      auto eq = part.find('=');
      std::string_view n = part.substr(0, eq);
      // Splits at the first '=' only: "a=b=c" gives the value "b=c", and a part without '=' gives
      // an empty value.
      std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      if (!ValidHeaderFieldName(n)) continue;
      if (!name.empty() && n != name) continue;
      // The size test keeps a lone quote from counting as a pair; ValidCookieValue then rejects
      // it.
      if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (!ValidCookieValue(v)) continue;
      Cookie c;
      c.name = std::string(n);
      c.value = std::string(v);
      out.push_back(std::move(c));
    }
  }
  return out;
}

void SetCookie(http::Header& h, const Cookie& c) {
  std::string v = c.String();
  // Add rather than Set, so cookies already in the header stay, each in its own field.
  if (!v.empty()) h.Add("Set-Cookie", v);
}

}  // namespace tarnisol::platform::http
