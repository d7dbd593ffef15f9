/*
 * Turns a printf-style format and a list of tagged operands into text, in the manner of Go's fmt
 * and strconv. Walk parses the format and hands each verb, with its flags and operand index, to a
 * callback; Format's callback passes it to FormatOne, which picks a formatter by the operand's
 * kind. The formatters build the bare text and mostly finish through FmtState::Pad, which applies
 * the width. Mistakes in a format are not reported to the caller but appear in the output as %!
 * marks.
 */
#include "platform/text/fmt.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/text/unicode.hpp"

namespace tarnisol::platform {

namespace {

// Index 16 holds the letter of the 0x prefix, so the choice of table settles the case of digits
// and prefix together.
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";

void WritePadding(std::string& out, int n, bool zero) {
  // Callers pass width less length, which is zero or negative when the text already fills the
  // field.
  if (n <= 0) return;
  out.append(static_cast<std::size_t>(n), zero ? '0' : ' ');
}

void AppendEscapedRune(std::string& buf, char32_t r, char quote, bool asciiOnly) {
  // Tested before printability: both characters are printable and would otherwise go out bare,
  // ending the literal early or starting a false escape.
  if (r == static_cast<char32_t>(quote) || r == U'\\') {
    buf += '\\';
    buf += static_cast<char>(r);
    return;
  }
  if (asciiOnly) {
    if (r < 0x80 && unicode::IsPrint(r)) {
      buf += static_cast<char>(r);
      return;
    }
  } else if (unicode::IsPrint(r)) {
    utf8::AppendRune(buf, r);
    return;
  }
  switch (r) {
    case U'\a': buf += "\\a"; return;
    case U'\b': buf += "\\b"; return;
    case U'\f': buf += "\\f"; return;
    case U'\n': buf += "\\n"; return;
    case U'\r': buf += "\\r"; return;
    case U'\t': buf += "\\t"; return;
    case U'\v': buf += "\\v"; return;
    default: break;
  }
  // Control characters without a short escape take two hex digits, so 0x1B gives \x1b.
  if (r < U' ' || r == 0x7F) {
    buf += "\\x";
    buf += kLowerHex[(r >> 4) & 0xF];
    buf += kLowerHex[r & 0xF];
    return;
  }
  if (!utf8::ValidRune(r)) r = 0xFFFD;
  if (r < 0x10000) {
    buf += "\\u";
    for (int s = 12; s >= 0; s -= 4) buf += kLowerHex[(r >> s) & 0xF];
  } else {
    buf += "\\U";
    for (int s = 28; s >= 0; s -= 4) buf += kLowerHex[(r >> s) & 0xF];
  }
}

std::string QuoteWith(std::string_view s, char quote, bool asciiOnly) {
  std::string buf;
  buf.reserve(s.size() + 2);
  buf += quote;
  while (!s.empty()) {
    auto c0 = static_cast<unsigned char>(s[0]);
    char32_t r = c0;
    int width = 1;
    if (c0 >= 0x80) {
      auto d = utf8::DecodeRune(s);
      r = d.rune;
      width = d.size;
    }
    // Size 1 marks a byte that is not valid UTF-8, while a real U+FFFD takes three bytes and goes
    // on as a rune. The byte's value is kept: 0xFF becomes \xff.
    if (width == 1 && r == utf8::RuneError) {
      buf += "\\x";
      buf += kLowerHex[c0 >> 4];
      buf += kLowerHex[c0 & 0xF];
    } else {
      AppendEscapedRune(buf, r, quote, asciiOnly);
    }
    s.remove_prefix(static_cast<std::size_t>(width));
  }
  buf += quote;
  return buf;
}

// Decimal digits of a float: value = 0.d1d2d3... * 10^dp.
struct Digits {
  std::string d;  // no leading or trailing zeros; empty for zero
  int dp = 0;
  bool neg = false;
};

// From a scientific text "d.ddde±xx" (sign already removed).
Digits FromScientific(std::string_view t, bool neg) {
  Digits out;
  out.neg = neg;
  auto e = t.find('e');
  std::string_view mant = t.substr(0, e);
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(t.data() + e + 1 + (t[e + 1] == '+' ? 1 : 0), t.data() + t.size(), exp);
  for (char c : mant) {
    if (c != '.') out.d += c;
  }
  // The text has one digit before the point and Digits has none, hence the extra one: 1.5e+03
  // gives d = 15 and dp = 4, that is 0.15 * 10^4.
  out.dp = exp + 1;
  std::size_t lead = out.d.find_first_not_of('0');
  if (lead == std::string::npos) {
    out.d.clear();
    out.dp = 0;
    return out;
  }
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  return out;
}

// Shortest digits that read back as the same value (bits 32 or 64), or the
// value rounded to `ndigits` significant digits.
Digits MakeDigits(double v, int bits, int ndigits) {
  bool neg = std::signbit(v);
  double a = std::fabs(v);
  char buf[64];
  std::to_chars_result r;
  if (ndigits < 0) {
    // The cast decides the digits: 0.1f taken as a double would need 0.10000000149011612, while as
    // a float 0.1 is enough.
    if (bits == 32) {
      r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(a), std::chars_format::scientific);
    } else {
      r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    }
  } else {
    // Scientific precision counts the digits after the point, one fewer than the significant
    // digits.
    int prec = ndigits > 0 ? ndigits - 1 : 0;
    if (bits == 32) {
      r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(a), std::chars_format::scientific, prec);
    } else {
      r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, prec);
    }
  }
  return FromScientific(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), neg);
}

void FmtE(std::string& out, const Digits& d, int prec, char fmt) {
  if (d.neg) out += '-';
  out += d.d.empty() ? '0' : d.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    // Stored digits are used as far as they go and zeros fill the rest: digits 15 with prec 3 give
    // 1.5 and then 00.
    int m = std::min(static_cast<int>(d.d.size()), prec + 1);
    if (i < m) {
      out.append(d.d, 1, static_cast<std::size_t>(m - 1));
      i = m;
    }
    for (; i <= prec; i++) out += '0';
  }
  out += fmt;
  int exp = d.dp - 1;
  if (d.d.empty()) exp = 0;
  char sign = '+';
  if (exp < 0) {
    sign = '-';
    exp = -exp;
  }
  out += sign;
  // The exponent has at least two digits: e+05, but e+100.
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else {
    out += std::to_string(exp);
  }
}

void FmtF(std::string& out, const Digits& d, int prec) {
  if (d.neg) out += '-';
  int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    // Digits 15 with dp 4 are copied whole and followed by two zeros for 1500; with dp 1 only the
    // 1 belongs before the point.
    int m = std::min(nd, d.dp);
    out.append(d.d, 0, static_cast<std::size_t>(m));
    for (; m < d.dp; m++) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; i++) {
      // j is the digit for decimal place i. For 0.00123 the digits are 123 and dp is -2, so places
      // 1 and 2 give j = -2 and -1 and print zeros, and place 3 gives j = 0 and prints 1.
      int j = d.dp + i - 1;
      out += (j >= 0 && j < nd) ? d.d[static_cast<std::size_t>(j)] : '0';
    }
  }
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, '"', true); }

std::string QuoteRune(char32_t r) {
  if (!utf8::ValidRune(r)) r = utf8::RuneError;
  std::string buf = "'";
  AppendEscapedRune(buf, r, '\'', false);
  buf += '\'';
  return buf;
}

namespace {
std::string QuoteRuneToASCII(char32_t r) {
  if (!utf8::ValidRune(r)) r = utf8::RuneError;
  std::string buf = "'";
  AppendEscapedRune(buf, r, '\'', true);
  buf += '\'';
  return buf;
}
}  // namespace

// True when s can stand between backquotes as it is. Such a literal has no escapes, so a
// backquote, a control character other than tab, a byte order mark or invalid UTF-8 rules it out.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    auto d = utf8::DecodeRune(s);
    s.remove_prefix(static_cast<std::size_t>(d.size));
    if (d.size > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == utf8::RuneError) return false;
    if ((d.rune < U' ' && d.rune != U'\t') || d.rune == U'`' || d.rune == 0x7F) return false;
  }
  return true;
}

std::string FormatFloat(double f, char fmt, int prec, int bits) {
  // NaN and infinities leave before the digit code, which relies on finding an exponent in the
  // text.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  std::string out;
  bool shortest = prec < 0;
  switch (fmt) {
    case 'e':
    case 'E': {
      Digits d = MakeDigits(f, bits, shortest ? -1 : prec + 1);
      if (shortest) prec = std::max(static_cast<int>(d.d.size()) - 1, 0);
      FmtE(out, d, prec, fmt);
      return out;
    }
    case 'f':
    case 'F': {
      if (shortest) {
        Digits d = MakeDigits(f, bits, -1);
        // Just enough places to show each digit: 0.00123 has 3 digits and dp -2, so 5 places; 1500
        // has 2 digits and dp 4, so none.
        FmtF(out, d, std::max(static_cast<int>(d.d.size()) - d.dp, 0));
        return out;
      }
      char buf[400];
      std::to_chars_result r;
      if (bits == 32) {
        r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), std::chars_format::fixed, prec);
      } else {
        r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, prec);
      }
      if (r.ec == std::errc()) return std::string(buf, r.ptr);
      // Very long results: build them from the digits.
      Digits d = MakeDigits(f, bits, 17);
      FmtF(out, d, prec);
      return out;
    }
    case 'g':
    case 'G': {
      if (!shortest && prec == 0) prec = 1;
      Digits d = MakeDigits(f, bits, shortest ? -1 : prec);
      int nd = static_cast<int>(d.d.size());
      if (shortest) prec = nd;
      int eprec = prec;
      // Stripped zeros must not force an exponent: %.3g of 100 has the single digit 1 and dp 3, so
      // nd >= dp fails, eprec stays 3 and the result is 100, not 1e+02.
      if (eprec > nd && nd >= d.dp) eprec = nd;
      if (shortest) eprec = 6;
      int exp = d.dp - 1;
      if (d.d.empty()) exp = -1;  // zero prints as "0"
      // In the shortest form 123456 has exp 5 and stays plain, while 1234567 has exp 6 and becomes
      // 1.234567e+06.
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        FmtE(out, d, prec - 1, fmt == 'g' ? 'e' : 'E');
        return out;
      }
      // Unlike f, g shows no trailing zeros: %.5g of 1.5 drops from prec 5 to nd 2 and, with dp 1,
      // prints one decimal place.
      if (prec > d.dp) prec = nd;
      FmtF(out, d, std::max(prec - d.dp, 0));
      return out;
    }
    default:
      return "%" + std::string(1, fmt);
  }
}

void FmtState::Pad(std::string_view body) {
  if (spec.width <= 0) {
    out += body;
    return;
  }
  // Width counts code points, not bytes, so a two-byte letter takes one column.
  int n = spec.width - static_cast<int>(utf8::RuneCount(body));
  if (!spec.minus) {
    WritePadding(out, n, spec.zero);
    out += body;
  } else {
    out += body;
    // Blanks whatever the zero flag says, since zeros on the right would change how a number
    // reads.
    WritePadding(out, n, false);
  }
}

namespace fmt_detail {

namespace {

void BadVerb(FmtState& st, const Arg& a, char verb);

void FmtBool(FmtState& st, bool b) { st.Pad(b ? "true" : "false"); }

void FmtInteger(FmtState& st, uint64_t u, int base, bool isSigned, char verb, const char* digits) {
  const FmtSpec& f = st.spec;
  bool negative = isSigned && static_cast<int64_t>(u) < 0;
  // Negating the unsigned value is defined even for the lowest int64_t, giving 2^63, where signed
  // negation would overflow.
  if (negative) u = -u;
  int prec = 0;
  if (f.prec >= 0) {
    prec = f.prec;
    // An explicit precision of 0 prints the value 0 as no digits at all, only the blanks of the
    // width.
    if (prec == 0 && u == 0) {
      WritePadding(st.out, f.width, false);
      return;
    }
  } else if (f.zero && f.width >= 0) {
    // Zero padding is turned into precision so that the zeros land between sign and digits: %05d
    // of -42 gives prec 4 and then -0042.
    prec = f.width;
    if (negative || f.plus || f.space) prec--;
  }
  std::string buf;
  if (u == 0) {
    buf = "0";
  } else {
    // Digits come out lowest first, so everything up to the reverse is appended back to front,
    // prefixes included: 255 with %#x collects ffx0 and turns into 0xff.
    while (u > 0) {
      buf += digits[u % static_cast<uint64_t>(base)];
      u /= static_cast<uint64_t>(base);
    }
  }
  while (static_cast<int>(buf.size()) < prec) buf += '0';
  if (f.sharp) {
    switch (base) {
      case 2:
        buf += "b0";
        break;
      case 8:
        // Zeros added for the precision may already supply the leading 0.
        if (buf.back() != '0') buf += '0';
        break;
      case 16:
        buf += digits[16];
        buf += '0';
        break;
      default:
        break;
    }
  }
  if (verb == 'O') buf += "o0";
  if (negative) {
    buf += '-';
  } else if (f.plus) {
    buf += '+';
  } else if (f.space) {
    buf += ' ';
  }
  std::reverse(buf.begin(), buf.end());
  FmtState padded{st.out, f};
  // The zeros are already in buf; Pad would put more of them in front of the sign. The flag is
  // cleared on a copy, so the caller's spec stays as it was.
  padded.spec.zero = false;
  padded.Pad(buf);
}

void FmtC(FmtState& st, uint64_t c) {
  // Negative operands arrive here as huge unsigned values, so they become U+FFFD too.
  char32_t r = c > utf8::MaxRune ? utf8::RuneError : static_cast<char32_t>(c);
  FmtState p{st.out, st.spec};
  p.spec.zero = false;
  p.Pad(utf8::EncodeRune(r));
}

void FmtQc(FmtState& st, uint64_t c) {
  char32_t r = c > utf8::MaxRune ? utf8::RuneError : static_cast<char32_t>(c);
  if (st.spec.plus) {
    st.Pad(QuoteRuneToASCII(r));
  } else {
    st.Pad(QuoteRune(r));
  }
}

void FmtUnicode(FmtState& st, uint64_t u) {
  std::string hex;
  uint64_t v = u;
  // Runs at least once, so that 0 has a digit. 0x41 collects 14, is padded to 1400 and reverses to
  // 0041.
  do {
    hex += kUpperHex[v & 0xF];
    v >>= 4;
  } while (v);
  int prec = st.spec.prec >= 0 ? st.spec.prec : 4;
  while (static_cast<int>(hex.size()) < prec) hex += '0';
  std::reverse(hex.begin(), hex.end());
  std::string body = "U+" + hex;
  // The range is tested before the cast, which would cut a 64-bit value down to some unrelated
  // rune.
  if (st.spec.sharp && u <= utf8::MaxRune && unicode::IsPrint(static_cast<char32_t>(u))) {
    body += " '";
    utf8::AppendRune(body, static_cast<char32_t>(u));
    body += "'";
  }
  FmtState p{st.out, st.spec};
  p.spec.zero = false;
  p.Pad(body);
}

void FmtIntVerb(FmtState& st, const Arg& a, char verb) {
  bool isSigned = a.kind == Kind::Int || a.kind == Kind::Rune;
  uint64_t u = isSigned ? static_cast<uint64_t>(a.i) : a.u;
  switch (verb) {
    case 'v':
      if (st.spec.sharpV && !isSigned) {
        // %#v shows unsigned values in hex. Walk has moved # into sharpV by now, so sharp is set
        // again on a copy to get the 0x prefix.
        FmtState hex{st.out, st.spec};
        hex.spec.sharp = true;
        FmtInteger(hex, u, 16, false, 'v', kLowerHex);
        return;
      }
      FmtInteger(st, u, 10, isSigned, verb, kLowerHex);
      return;
    case 'd':
      FmtInteger(st, u, 10, isSigned, verb, kLowerHex);
      return;
    case 'b':
      FmtInteger(st, u, 2, isSigned, verb, kLowerHex);
      return;
    case 'o':
    case 'O':
      FmtInteger(st, u, 8, isSigned, verb, kLowerHex);
      return;
    case 'x':
      FmtInteger(st, u, 16, isSigned, verb, kLowerHex);
      return;
    case 'X':
      FmtInteger(st, u, 16, isSigned, verb, kUpperHex);
      return;
    case 'c':
      FmtC(st, u);
      return;
    case 'q':
      FmtQc(st, u);
      return;
    case 'U':
      FmtUnicode(st, u);
      return;
    default:
      BadVerb(st, a, verb);
  }
}

void FmtFloatVerb(FmtState& st, const Arg& a, char verb) {
  int bits = a.kind == Kind::Float32 ? 32 : 64;
  int prec;
  char fmt = verb;
  switch (verb) {
    case 'v':
      fmt = 'g';
      prec = -1;
      break;
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      prec = -1;
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
      prec = 6;
      break;
    default:
      BadVerb(st, a, verb);
      return;
  }
  if (fmt == 'x' || fmt == 'X') {
    BadVerb(st, a, verb);
    return;
  }
  if (st.spec.prec >= 0) prec = st.spec.prec;
  std::string num = FormatFloat(a.f, fmt == 'F' ? 'f' : fmt, prec, bits);
  if (num[0] == '-' || num[0] == '+') {
    // sign already present
  } else {
    // From here on num[0] is a sign whatever the value, so the tests below can find the first
    // character at num[1]. A plus that was not asked for is dropped at the end.
    num.insert(num.begin(), '+');
  }
  if (st.spec.space && num[0] == '+' && !st.spec.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    if (num[1] == 'N' && !st.spec.space && !st.spec.plus) num.erase(0, 1);
    FmtState p{st.out, st.spec};
    // Infinity and NaN are padded with blanks, as leading zeros would make no sense there.
    p.spec.zero = false;
    p.Pad(num);
    return;
  }
  if (st.spec.sharp) {
    // '#' forces a decimal point and keeps the trailing zeros of %g.
    int digits = 0;
    // Counts the significant digits still owed, from the first nonzero one. %#g of 1000000 arrives
    // as 1e+06, so 6 less 1 leaves 5 zeros to add before the exponent: 1.00000e+06.
    if (fmt == 'g' || fmt == 'G') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool hasPoint = false, sawNonzero = false;
    for (std::size_t i = 1; i < num.size(); i++) {
      char ch = num[i];
      if (ch == '.') {
        hasPoint = true;
      } else if (ch == 'e' || ch == 'E') {
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (ch != '0') sawNonzero = true;
        if (sawNonzero) digits--;
      }
    }
    if (!hasPoint) {
      // No nonzero digit was seen, yet the single 0 counts as one, so zero becomes 0.00000 with
      // five added.
      if (num.size() == 2 && num[1] == '0') digits--;
      num += '.';
    }
    for (; digits > 0; digits--) num += '0';
    num += tail;
  }
  if (st.spec.plus || num[0] != '+') {
    // The sign has to come before the zeros: %06.1f of -1.5 gives -001.5.
    if (st.spec.zero && st.spec.width > static_cast<int>(num.size())) {
      st.out += num[0];
      WritePadding(st.out, st.spec.width - static_cast<int>(num.size()), true);
      st.out.append(num, 1);
      return;
    }
    st.Pad(num);
    return;
  }
  st.Pad(std::string_view(num).substr(1));
}

std::string_view Truncate(std::string_view s, int prec) {
  if (prec < 0) return s;
  std::size_t i = 0;
  int n = 0;
  while (i < s.size()) {
    // Precision counts code points and the cut falls where one starts, so no UTF-8 sequence is
    // split.
    if (n == prec) return s.substr(0, i);
    i += static_cast<std::size_t>(utf8::DecodeRune(s.substr(i)).size);
    n++;
  }
  return s;
}

void FmtSbx(FmtState& st, std::string_view b, const char* digits) {
  const FmtSpec& f = st.spec;
  int length = static_cast<int>(b.size());
  if (f.prec >= 0 && f.prec < length) length = f.prec;
  // The full length is needed first, because left padding goes out before the bytes. Three bytes
  // take 8 columns with a space flag (01 02 03) and 14 when # adds 0x to each.
  int width = 2 * length;
  if (width > 0) {
    if (f.space) {
      if (f.sharp) width *= 2;
      width += length - 1;
    } else if (f.sharp) {
      width += 2;
    }
  } else {
    if (f.width >= 0) WritePadding(st.out, f.width, f.zero);
    return;
  }
  if (f.width > width && !f.minus) WritePadding(st.out, f.width - width, f.zero);
  if (f.sharp) {
    st.out += '0';
    st.out += digits[16];
  }
  for (int i = 0; i < length; i++) {
    if (f.space && i > 0) {
      st.out += ' ';
      if (f.sharp) {
        st.out += '0';
        st.out += digits[16];
      }
    }
    auto c = static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
    st.out += digits[c >> 4];
    st.out += digits[c & 0xF];
  }
  if (f.width > width && f.minus) WritePadding(st.out, f.width - width, false);
}

void FmtQ(FmtState& st, std::string_view s) {
  s = Truncate(s, st.spec.prec);
  if (st.spec.sharp && CanBackquote(s)) {
    st.Pad("`" + std::string(s) + "`");
  } else if (st.spec.plus) {
    st.Pad(QuoteToASCII(s));
  } else {
    st.Pad(Quote(s));
  }
}

void FmtStringVerb(FmtState& st, const Arg& a, std::string_view s, char verb) {
  switch (verb) {
    case 'v':
      if (st.spec.sharpV) {
        FmtQ(st, s);
        return;
      }
      [[fallthrough]];
    case 's':
    case 'w':
      st.Pad(Truncate(s, st.spec.prec));
      return;
    case 'x':
      FmtSbx(st, s, kLowerHex);
      return;
    case 'X':
      FmtSbx(st, s, kUpperHex);
      return;
    case 'q':
      FmtQ(st, s);
      return;
    default:
      BadVerb(st, a, verb);
  }
}

// Writes the mark for a verb that does not suit the operand's kind: %d given the string hi yields
// %!d(T=hi), where T stands for the type's name.
void BadVerb(FmtState& st, const Arg& a, char verb) {
  st.out += "%!";
  st.out += verb;
  st.out += '(';
  if (a.kind == Kind::Nil) {
    st.out += "<nil>";
  } else {
    st.out += a.type_name ? a.type_name() : "?";
    st.out += '=';
    // Starts from default flags, so the width or precision of the bad verb does not distort the
    // value. The kinds formatted here all accept v, so they do not lead back into BadVerb.
    FmtState inner{st.out, {}};
    FormatOne(inner, a, 'v');
  }
  st.out += ')';
}

}  // namespace

void FormatOne(FmtState& st, const Arg& a, char verb) {
  if (verb == 'T') {
    FmtState p{st.out, st.spec};
    p.Pad(a.type_name ? a.type_name() : "?");
    return;
  }
  switch (a.kind) {
    case Kind::Nil:
      if (verb == 'v') {
        st.Pad("<nil>");
      } else {
        BadVerb(st, a, verb);
      }
      return;
    case Kind::Bool:
      if (verb == 'v' || verb == 't') {
        FmtBool(st, a.b);
      } else {
        BadVerb(st, a, verb);
      }
      return;
    case Kind::Int:
    case Kind::Uint:
    case Kind::Rune:
      FmtIntVerb(st, a, verb);
      return;
    case Kind::Float32:
    case Kind::Float64:
      FmtFloatVerb(st, a, verb);
      return;
    case Kind::String:
      FmtStringVerb(st, a, a.s, verb);
      return;
    case Kind::Bytes:
      if (verb == 'v' || verb == 'd') {
        st.out += '[';
        for (std::size_t i = 0; i < a.s.size(); i++) {
          if (i) st.out += ' ';
          // Width and flags apply to each byte, not to the list: %3d of the bytes 1 and 2 gives [
          // 1   2].
          FmtState inner{st.out, st.spec};
          FmtInteger(inner, static_cast<unsigned char>(a.s[i]), 10, false, 'd', kLowerHex);
        }
        st.out += ']';
      } else {
        FmtStringVerb(st, a, a.s, verb);
      }
      return;
    case Kind::Error: {
      if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q' || verb == 'w') {
        std::string msg = a.err->Message();
        Arg sa;
        sa.kind = Kind::String;
        sa.s = msg;
        sa.type_name = a.type_name;
        FmtStringVerb(st, sa, msg, verb);
      } else {
        BadVerb(st, a, verb);
      }
      return;
    }
    case Kind::Custom:
      // A custom formatter is handed v in place of w, so it needs no case for wrapping.
      a.custom(st, a.obj, verb == 'w' ? 'v' : verb);
      return;
  }
}

namespace {

// Parses a decimal number at format[i]; returns -1 when there is none.
int ParseNum(std::string_view format, std::size_t& i) {
  if (i >= format.size() || format[i] < '0' || format[i] > '9') return -1;
  int n = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // Tested before the multiplication, which keeps n near ten million at most and far from
    // overflow. Moving i to the end makes Walk finish with the NOVERB mark.
    if (n > 1000000) {
      // An absurd number: the rest of the format is taken as consumed.
      i = format.size();
      return -2;
    }
    n = n * 10 + (format[i] - '0');
    i++;
  }
  return n;
}

// Reads the operand of a *. The limits are tested before the narrowing cast. Negative values pass:
// Walk reads them as a left-justified width but refuses them as a precision.
bool IntArg(const Arg& a, int& n) {
  if (a.kind == Kind::Int || a.kind == Kind::Rune) {
    if (a.i > 1000000 || a.i < -1000000) return false;
    n = static_cast<int>(a.i);
    return true;
  }
  if (a.kind == Kind::Uint) {
    if (a.u > 1000000) return false;
    n = static_cast<int>(a.u);
    return true;
  }
  return false;
}

// Walks the format; `emit` gets each verb with its spec and operand index
// (or -1 when missing), plain text goes to `out`.
template <class F>
void Walk(std::string_view format, std::span<const Arg> args, std::string& out, F emit) {
  std::size_t argNum = 0;
  std::size_t i = 0;
  const std::size_t end = format.size();
  while (i < end) {
    std::size_t lasti = i;
    while (i < end && format[i] != '%') i++;
    if (i > lasti) out.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    i++;  // skip %
    FmtSpec spec;
    for (; i < end; i++) {
      char c = format[i];
      if (c == '#') {
        spec.sharp = true;
      } else if (c == '0') {
        // Minus wins over zero in either order: %-05d and %0-5d both pad with blanks on the right.
        spec.zero = !spec.minus;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    // width
    if (i < end && format[i] == '*') {
      i++;
      int n = 0;
      if (argNum < args.size() && IntArg(args[argNum], n)) {
        spec.width = n;
        if (n < 0) {
          spec.minus = true;
          spec.width = -n;
          spec.zero = false;
        }
      } else {
        out += "%!(BADWIDTH)";
      }
      // Moves on even after a bad operand, so that the verb does not take the one meant for the
      // width.
      argNum++;
    } else {
      int n = ParseNum(format, i);
      if (n >= 0) spec.width = n;
    }
    // precision
    if (i < end && format[i] == '.') {
      i++;
      if (i < end && format[i] == '*') {
        i++;
        int n = 0;
        if (argNum < args.size() && IntArg(args[argNum], n) && n >= 0) {
          spec.prec = n;
        } else {
          out += "%!(BADPREC)";
        }
        argNum++;
      } else {
        int n = ParseNum(format, i);
        // A point without a number means precision 0, so %.f of 2.7 prints 3.
        spec.prec = n >= 0 ? n : 0;
      }
    }
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i];
    if (static_cast<unsigned char>(verb) >= 0x80) {
      // A non-ASCII verb is always bad; print it whole.
      auto d = utf8::DecodeRune(format.substr(i));
      std::string v(format.substr(i, static_cast<std::size_t>(d.size)));
      i += static_cast<std::size_t>(d.size);
      if (argNum >= args.size()) {
        out += "%!" + v + "(MISSING)";
      } else {
        out += "%!" + v + "(";
        const Arg& a = args[argNum++];
        if (a.kind == Kind::Nil) {
          out += "<nil>";
        } else {
          out += a.type_name ? a.type_name() : "?";
          out += '=';
          FmtState inner{out, {}};
          FormatOne(inner, a, 'v');
        }
        out += ')';
      }
      continue;
    }
    i++;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argNum >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    if (verb == 'v') {
      // For v, # and + choose a style of output, so they move to flags of their own; left in
      // place, + would make FmtInteger print a sign for %+v.
      spec.sharpV = spec.sharp;
      spec.sharp = false;
      spec.plusV = spec.plus;
      spec.plus = false;
    }
    emit(spec, verb, argNum);
    argNum++;
  }
  // Operands that no verb or * has used are listed with type and value after the text.
  if (argNum < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argNum; k < args.size(); k++) {
      if (k > argNum) out += ", ";
      const Arg& a = args[k];
      if (a.kind == Kind::Nil) {
        out += "<nil>";
      } else {
        out += a.type_name ? a.type_name() : "?";
        out += '=';
        FmtState inner{out, {}};
        FormatOne(inner, a, 'v');
      }
    }
    out += ')';
  }
}

}  // namespace

std::string Format(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  Walk(format, args, out, [&](const FmtSpec& spec, char verb, std::size_t k) {
    FmtState st{out, spec};
    const Arg& a = args[k];
    // FmtStringVerb accepts w because error messages pass through it, so a plain string has to be
    // turned away here.
    if (verb == 'w' && a.kind != Kind::Error && a.kind != Kind::Custom) {
      BadVerb(st, a, verb);
      return;
    }
    FormatOne(st, a, verb);
  });
  return out;
}

std::vector<std::size_t> WrapPositions(std::string_view format, std::span<const Arg> args) {
  std::vector<std::size_t> pos;
  std::string scratch;
  // Runs the same walk as Format, with the text going to scratch, so the indexes agree even when a
  // * takes an operand: in "%*d %w" the error is at index 2. Positions come out ascending and
  // without repeats, because the operand index only moves forward.
  Walk(format, args, scratch, [&](const FmtSpec&, char verb, std::size_t k) {
    if (verb == 'w' && args[k].kind == Kind::Error) pos.push_back(k);
  });
  return pos;
}

}  // namespace fmt_detail

}  // namespace tarnisol::platform
