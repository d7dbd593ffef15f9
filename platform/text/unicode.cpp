/*
 * Decodes and encodes UTF-8, classifies and maps single characters with ICU, and builds string
 * operations such as trimming and case-blind comparison on both. Text is walked by the size
 * DecodeRune returns; a bad byte comes back as RuneError with size 1, so a scan moves on past it.
 * That size tells it from a correctly encoded U+FFFD, which takes three bytes. The table behind
 * SimpleFold is built on first use and shared afterwards.
 */
#include "platform/text/unicode.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tarnisol::platform::utf8 {

namespace {
constexpr unsigned char kLocb = 0x80, kHicb = 0xBF;
}

Decoded DecodeRune(std::string_view s) noexcept {
  if (s.empty()) return {RuneError, 0};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // Lead bytes and the range of the byte that follows each.
  unsigned char lo = kLocb, hi = kHicb;
  int n;
  char32_t r;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; they end in
  // the last branch.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    r = c0 & 0x0F;
    // A lower second byte would give a value under 0x800, which fits in two bytes. The limits for
    // 0xF0 and 0xF4 likewise keep out values below 0x10000 and above 0x10FFFF.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {RuneError, 1};
  }
  if (s.size() < static_cast<std::size_t>(n)) return {RuneError, 1};
  unsigned char c1 = b(1);
  if (c1 < lo || c1 > hi) return {RuneError, 1};
  // Each following byte adds six bits: for E2 82 AC, r goes from 2 to 0x82 and then to 0x20AC.
  r = (r << 6) | (c1 & 0x3F);
  for (int i = 2; i < n; i++) {
    unsigned char c = b(i);
    if (c < kLocb || c > kHicb) return {RuneError, 1};
    r = (r << 6) | (c & 0x3F);
  }
  return {r, n};
}

Decoded DecodeLastRune(std::string_view s) noexcept {
  if (s.empty()) return {RuneError, 0};
  std::size_t end = s.size();
  unsigned char last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  std::size_t lim = end >= static_cast<std::size_t>(UTFMax) ? end - UTFMax : 0;
  std::size_t start = end - 1;
  while (start > lim) {
    unsigned char c = static_cast<unsigned char>(s[start]);
    if ((c & 0xC0) != 0x80) break;  // a lead byte or ASCII
    start--;
  }
  Decoded d = DecodeRune(s.substr(start));
  // The character found must reach the end. In "a\x80" the search stops at 'a', one byte long, so
  // the stray last byte is reported alone.
  if (start + static_cast<std::size_t>(d.size) != end) return {RuneError, 1};
  return d;
}

bool ValidRune(char32_t r) noexcept { return r <= MaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

int RuneLen(char32_t r) noexcept {
  if (!ValidRune(r)) return -1;
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r < 0x10000) return 3;
  return 4;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values above MaxRune have no valid encoding, so RuneError is written for them.
  if (!ValidRune(r)) r = RuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string EncodeRune(char32_t r) {
  std::string s;
  AppendRune(s, r);
  return s;
}

bool ValidString(std::string_view s) noexcept {
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    if (d.rune == RuneError && d.size == 1) return false;
    s.remove_prefix(static_cast<std::size_t>(d.size));
  }
  return true;
}

std::size_t RuneCount(std::string_view s) noexcept {
  std::size_t n = 0;
  while (!s.empty()) {
    // A bad byte counts as one character.
    s.remove_prefix(static_cast<std::size_t>(DecodeRune(s).size));
    n++;
  }
  return n;
}

}  // namespace tarnisol::platform::utf8

namespace tarnisol::platform::unicode {

namespace {

// Unlike utf8::ValidRune this lets surrogates through; it only keeps values beyond the code point
// range away from ICU.
bool Valid(char32_t r) { return r <= utf8::MaxRune; }

// One bit for the general category, so a class is tested by an AND with a group of bits. The 0 for
// a value out of range makes such a test false.
uint32_t Mask(char32_t r) { return Valid(r) ? U_MASK(u_charType(static_cast<UChar32>(r))) : 0; }

}  // namespace

bool IsLetter(char32_t r) { return Mask(r) & U_GC_L_MASK; }
bool IsDigit(char32_t r) { return Mask(r) & U_GC_ND_MASK; }
bool IsNumber(char32_t r) { return Mask(r) & U_GC_N_MASK; }
bool IsMark(char32_t r) { return Mask(r) & U_GC_M_MASK; }
bool IsPunct(char32_t r) { return Mask(r) & U_GC_P_MASK; }
bool IsSymbol(char32_t r) { return Mask(r) & U_GC_S_MASK; }
bool IsControl(char32_t r) { return Mask(r) & U_GC_CC_MASK; }
bool IsUpper(char32_t r) { return Mask(r) & U_GC_LU_MASK; }
bool IsLower(char32_t r) { return Mask(r) & U_GC_LL_MASK; }
bool IsTitle(char32_t r) { return Mask(r) & U_GC_LT_MASK; }

// Of the separators only the ASCII space counts, so U+00A0 is graphic but not printable.
bool IsPrint(char32_t r) {
  if (r == U' ') return true;
  return Mask(r) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK);
}

bool IsGraphic(char32_t r) {
  return Mask(r) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK | U_GC_ZS_MASK);
}

bool IsSpace(char32_t r) { return Valid(r) && u_isUWhiteSpace(static_cast<UChar32>(r)); }

char32_t ToUpper(char32_t r) { return Valid(r) ? static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))) : r; }
char32_t ToLower(char32_t r) { return Valid(r) ? static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))) : r; }
char32_t ToTitle(char32_t r) { return Valid(r) ? static_cast<char32_t>(u_totitle(static_cast<UChar32>(r))) : r; }

namespace {

char32_t Fold(char32_t r) {
  return Valid(r) ? static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT)) : r;
}

// Orbits of the characters whose simple case folding is shared with others,
// each sorted ascending.
const std::unordered_map<char32_t, std::vector<char32_t>>& Orbits() {
  // The first call walks all code points, later ones reuse the map. It is never freed, so
  // references to it stay valid until the process ends. 'K', 'k' and U+212A all fold to 'k' and
  // form one orbit.
  static const auto* orbits = [] {
    std::unordered_map<char32_t, std::vector<char32_t>> byFold;
    for (char32_t c = 0; c <= utf8::MaxRune; c++) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      char32_t f = Fold(c);
      if (f != c) {
        auto& v = byFold[f];
        // The fold target folds to itself and never passes f != c, so it has to be added here.
        if (v.empty()) v.push_back(f);
        v.push_back(c);
      }
    }
    auto* out = new std::unordered_map<char32_t, std::vector<char32_t>>();
    for (auto& [f, v] : byFold) {
      std::sort(v.begin(), v.end());
      v.erase(std::unique(v.begin(), v.end()), v.end());
      for (char32_t c : v) (*out)[c] = v;
    }
    return out;
  }();
  return *orbits;
}

}  // namespace

char32_t SimpleFold(char32_t r) {
  if (!Valid(r)) return r;
  const auto& orbits = Orbits();
  auto it = orbits.find(r);
  if (it == orbits.end()) return r;
  const auto& v = it->second;
  auto next = std::upper_bound(v.begin(), v.end(), r);
  // The orbit is a ring: 'K' gives 'k', 'k' gives U+212A, and that wraps round to 'K'.
  return next == v.end() ? v.front() : *next;
}

}  // namespace tarnisol::platform::unicode

namespace tarnisol::platform::strings {

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto da = utf8::DecodeRune(a);
    auto db = utf8::DecodeRune(b);
    a.remove_prefix(static_cast<std::size_t>(da.size));
    b.remove_prefix(static_cast<std::size_t>(db.size));
    if (da.rune == db.rune) continue;
    // Folding maps one character to one, so "ß" does not equal "ss".
    if (unicode::Fold(da.rune) != unicode::Fold(db.rune)) return false;
  }
  return a.empty() && b.empty();
}

namespace {
template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto d = utf8::DecodeRune(s);
    if (d.rune == utf8::RuneError && d.size == 1) {
      // One bad byte becomes three, so the result can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
    } else {
      utf8::AppendRune(out, f(d.rune));
    }
    s.remove_prefix(static_cast<std::size_t>(d.size));
  }
  return out;
}
}  // namespace

std::string ToUpper(std::string_view s) { return MapRunes(s, unicode::ToUpper); }
std::string ToLower(std::string_view s) { return MapRunes(s, unicode::ToLower); }

// The result points into the caller's text and must not outlive it. A bad byte decodes to
// RuneError, which is no white space, so trimming stops there.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto d = utf8::DecodeRune(s);
    if (!unicode::IsSpace(d.rune)) break;
    s.remove_prefix(static_cast<std::size_t>(d.size));
  }
  while (!s.empty()) {
    auto d = utf8::DecodeLastRune(s);
    if (!unicode::IsSpace(d.rune)) break;
    s.remove_suffix(static_cast<std::size_t>(d.size));
  }
  return s;
}

}  // namespace tarnisol::platform::strings
