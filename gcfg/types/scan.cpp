// ScanFully: Go's fmt formatted input ("%<verb>%s" over a text with
// newlines not counting as blanks), for one typed target and one more word.
#include <cmath>
#include <string>

#include "gcfg/types/types.hpp"
#include "platform/text/strconv.hpp"
#include "platform/text/unicode.hpp"

namespace tarnisol::gcfg::types {

namespace {

namespace strconv = platform::strconv;

// Negative, so it equals no character; isSpace and in both reject it.
constexpr int32_t kEOF = -1;

constexpr std::string_view kBinaryDigits = "01";
constexpr std::string_view kOctalDigits = "01234567";
constexpr std::string_view kDecimalDigits = "0123456789";
constexpr std::string_view kHexDigits = "0123456789aAbBcCdDeEfF";
constexpr std::string_view kSign = "+-";
constexpr std::string_view kFloatVerbs = "beEfFgGv";

// A failure while scanning; caught in ScanFully.
struct ScanFailure {
  platform::Error err;
};

// The white space of the formatted input (the White_Space ranges below
// U+10000).
bool isSpace(int32_t r) {
  // Must stay in ascending order: the loop gives up at the first range that starts above r.
  static constexpr std::pair<int32_t, int32_t> ranges[] = {
      {0x0009, 0x000d}, {0x0020, 0x0020}, {0x0085, 0x0085}, {0x00a0, 0x00a0}, {0x1680, 0x1680},
      {0x2000, 0x200a}, {0x2028, 0x2029}, {0x202f, 0x202f}, {0x205f, 0x205f}, {0x3000, 0x3000},
  };
  if (r < 0 || r >= 0x10000) return false;
  for (auto [lo, hi] : ranges) {
    if (r < lo) return false;
    if (r <= hi) return true;
  }
  return false;
}

// The ASCII test comes before the cast to char, which would otherwise let a larger character match
// by its low byte.
bool in(std::string_view set, int32_t r) { return r >= 0 && r < 0x80 && set.find(static_cast<char>(r)) != std::string_view::npos; }

// A cursor over the text with one character of give-back and one token buffer that the scanning
// methods append to. Failures leave as ScanFailure exceptions, so the methods return only values.
// The text is viewed, not copied, and must outlive the object.
class State {
 public:
  explicit State(std::string_view s) : s_(s) {}

  int32_t getRune() {
    reread_ = unread_;
    unread_ = false;
    // At the end prev_ still points to the last character read, so unreadRune after kEOF would
    // bring that character back. Callers therefore test for kEOF before giving anything back.
    if (pos_ >= s_.size()) return kEOF;
    auto d = platform::utf8::DecodeRune(s_.substr(pos_));
    prev_ = pos_;
    pos_ += static_cast<std::size_t>(d.size);
    return static_cast<int32_t>(d.rune);
  }
  void unreadRune() {
    pos_ = prev_;
    unread_ = true;
  }
  // The size the formatted input gives the character just read: a
  // character given back and read again has the size of its encoding, so an
  // invalid byte (read as U+FFFD) then counts as three.
  std::size_t runeSize(int32_t r) const {
    // A byte 0xFF read for the first time has size 1 by the cursor, but 3 once it was given back,
    // which makes readByte refuse it.
    if (reread_) return static_cast<std::size_t>(platform::utf8::RuneLen(static_cast<char32_t>(r)));
    return pos_ - prev_;
  }

  [[noreturn]] void fail(platform::Error err) { throw ScanFailure{std::move(err)}; }
  [[noreturn]] void failText(std::string text) { fail(platform::NewError(std::move(text))); }

  int32_t mustReadRune() {
    int32_t r = getRune();
    if (r == kEOF) fail(platform::ErrUnexpectedEOF);
    return r;
  }

  void skipSpace() {
    for (;;) {
      int32_t r = getRune();
      if (r == kEOF) return;
      // A carriage return before a newline is passed over so that the newline itself is reported
      // on the next turn; a lone one is skipped as an ordinary blank.
      if (r == '\r' && peek("\n")) continue;
      if (r == '\n') failText("unexpected newline");
      if (!isSpace(r)) {
        unreadRune();
        return;
      }
    }
  }

  // The flag decides two things: whether a match is appended to buf_, and whether a mismatch is
  // given back. With false a mismatch stays consumed, so that form suits only callers that fail on
  // it, or that have already peeked.
  bool consume(std::string_view ok, bool accept) {
    int32_t r = getRune();
    if (r == kEOF) return false;
    if (in(ok, r)) {
      if (accept) platform::utf8::AppendRune(buf_, static_cast<char32_t>(r));
      return true;
    }
    if (accept) unreadRune();
    return false;
  }
  bool accept(std::string_view ok) { return consume(ok, true); }
  bool peek(std::string_view ok) {
    int32_t r = getRune();
    if (r != kEOF) unreadRune();
    return in(ok, r);
  }
  void notEOF() {
    // This ErrEOF is also how ScanFully learns that no second word follows, so it must stay
    // distinct from the ErrUnexpectedEOF of a value cut short.
    if (getRune() == kEOF) fail(platform::ErrEOF);
    unreadRune();
  }

  void okVerb(char verb, std::string_view okVerbs, std::string_view typ) {
    if (okVerbs.find(verb) == std::string_view::npos) {
      failText("bad verb '%" + std::string(1, verb) + "' for " + std::string(typ));
    }
  }

  // ---- booleans ----
  bool scanBool(char verb) {
    skipSpace();
    notEOF();
    okVerb(verb, "tv", "boolean");
    switch (getRune()) {
      case '0': return false;
      case '1': return true;
      case 't':
      case 'T':
        // A single letter is enough, but once the r is there the rest must follow: "t" and "true"
        // pass, "tru" fails. In "tx" the x stays unread and ScanFully reports it as extra.
        if (accept("rR") && (!accept("uU") || !accept("eE"))) failText("syntax error scanning boolean");
        return true;
      case 'f':
      case 'F':
        if (accept("aA") && (!accept("lL") || !accept("sS") || !accept("eE"))) failText("syntax error scanning boolean");
        return false;
      default: return false;
    }
  }

  // ---- integers ----
  std::pair<int, std::string_view> getBase(char verb) {
    okVerb(verb, "bdoUxXv", "integer");
    switch (verb) {
      case 'b': return {2, kBinaryDigits};
      case 'o': return {8, kOctalDigits};
      case 'x': case 'X': case 'U': return {16, kHexDigits};
      // For v this is only a placeholder: the integer scanners replace base and digits with those
      // from scanBasePrefix.
      default: return {10, kDecimalDigits};
    }
  }

  std::string scanNumber(std::string_view digits, bool haveDigits) {
    // When the prefix scan has already put a zero into buf_, a plain "0" is complete and no
    // further digit is demanded.
    if (!haveDigits) {
      notEOF();
      if (!accept(digits)) failText("expected integer");
    }
    while (accept(digits)) {
    }
    return buf_;
  }

  // Base 0 and the digits allowed after the prefix; whether a zero was read.
  struct Prefix {
    int base;
    std::string digits;
    bool zero;
  };
  Prefix scanBasePrefix() {
    // Base 0 leaves the choice to the number parser, which reads it from the token. Sign and
    // prefix must therefore remain in buf_.
    if (!peek("0")) return {0, std::string(kDecimalDigits) + "_", false};
    accept("0");
    if (peek("bB")) {
      consume("bB", true);
      return {0, std::string(kBinaryDigits) + "_", true};
    }
    if (peek("oO")) {
      consume("oO", true);
      return {0, std::string(kOctalDigits) + "_", true};
    }
    if (peek("xX")) {
      consume("xX", true);
      return {0, std::string(kHexDigits) + "_", true};
    }
    // A bare leading zero means octal: "010" gives 8. In "08" the number ends after the zero, and
    // the 8 is left over as extra characters.
    return {0, std::string(kOctalDigits) + "_", true};
  }

  int64_t scanInt(char verb, int bits) {
    skipSpace();
    notEOF();
    auto [base, digits0] = getBase(verb);
    std::string digits(digits0);
    bool haveDigits = false;
    if (verb == 'U') {
      // The "U+" is dropped rather than buffered, since the token is parsed with the explicit base
      // 16.
      if (!consume("U", false) || !consume("+", false)) failText("bad unicode format ");
    } else {
      accept(kSign);
      if (verb == 'v') {
        auto p = scanBasePrefix();
        base = p.base;
        digits = p.digits;
        haveDigits = p.zero;
      }
    }
    std::string tok = scanNumber(digits, haveDigits);
    auto v = strconv::ParseInt(tok, base, 64);
    if (!v) fail(v.error());
    // Parsing is done at 64 bits and narrowed here. For 8 bits lim is 128, so -128 to 127 pass. At
    // 64 bits the parser has done the range check, and the shift would not fit.
    if (bits < 64) {
      const int64_t lim = int64_t{1} << (bits - 1);
      if (*v < -lim || *v >= lim) failText("integer overflow on token " + tok);
    }
    return *v;
  }

  uint64_t scanUint(char verb, int bits) {
    skipSpace();
    notEOF();
    auto [base, digits0] = getBase(verb);
    std::string digits(digits0);
    bool haveDigits = false;
    if (verb == 'U') {
      if (!consume("U", false) || !consume("+", false)) failText("bad unicode format ");
    } else if (verb == 'v') {
      auto p = scanBasePrefix();
      base = p.base;
      digits = p.digits;
      haveDigits = p.zero;
    }
    std::string tok = scanNumber(digits, haveDigits);
    auto v = strconv::ParseUint(tok, base, 64);
    if (!v) fail(v.error());
    // For 8 bits, 255 >> 8 is 0 and passes, while 256 >> 8 is 1 and fails. The width test comes
    // first because shifting a 64-bit value by 64 is undefined.
    if (bits < 64 && (*v >> bits) != 0) failText("unsigned integer overflow on token " + tok);
    return *v;
  }

  // ---- integers of unbounded size ----
  // The reading of Go's math/big arbitrary-precision integer. It reads
  // bytes: a character of several bytes where a sign or a digit may stand
  // ends the reading with a failure (kept in err) instead of ending the
  // number.
  static constexpr int kNoByte = -1;
  // Both the end of the text and a refused character return kNoByte; only the latter sets err, so
  // callers must look at err to tell them apart.
  int readByte(platform::Error& err) {
    int32_t r = getRune();
    if (r == kEOF) return kNoByte;
    if (runeSize(r) != 1) {
      err = platform::Errorf("invalid rune %#U", static_cast<char32_t>(r));
      return kNoByte;
    }
    return r & 0xff;  // an invalid byte reads as the low byte of U+FFFD
  }

  struct BigDigits {
    bool neg = false;
    std::string digits;  // without separators
    int base = 10;
  };

  // A sign, then digits of the verb's base; for v and s a prefix (0b, 0o, 0x
  // in either case, or a bare 0 for octal) chooses the base, and single
  // underscores may stand between digits and after a prefix.
  BigDigits scanBigInt(char verb) {
    skipSpace();
    int base = 0;
    switch (verb) {
      case 'b': base = 2; break;
      case 'o': base = 8; break;
      case 'd': base = 10; break;
      case 'x': case 'X': base = 16; break;
      case 's': case 'v': base = 0; break;
      default: failText("Int.Scan: invalid verb");
    }
    BigDigits out;
    platform::Error err;
    int c = readByte(err);
    if (c == kNoByte) fail(err ? err : platform::ErrUnexpectedEOF);
    if (c == '-') out.neg = true;
    else if (c != '+') unreadRune();

    char prev = '.';  // '0' after a digit or a prefix's zero, '_' after a separator
    bool badSep = false;
    char prefix = 0;
    int count = 0;
    int b = base == 0 ? 10 : base;
    c = readByte(err);
    // The zero counts as a digit until something follows it. "0x1F" switches to base 16 and keeps
    // "1F"; "017" switches to base 8 and keeps "17", which is 15; a lone "0" leaves the digits
    // empty.
    if (base == 0 && c == '0') {
      prev = '0';
      count = 1;
      c = readByte(err);
      if (c != kNoByte) {
        switch (c) {
          case 'b': case 'B': b = 2; prefix = 'b'; break;
          case 'o': case 'O': b = 8; prefix = 'o'; break;
          case 'x': case 'X': b = 16; prefix = 'x'; break;
          default: b = 8; prefix = '0'; break;
        }
        // The zero now belongs to the prefix, so "0x" with nothing after it is reported as having
        // no digits. For bare octal, c already holds the next character and must not be read past.
        count = 0;
        if (prefix != '0') c = readByte(err);
      }
    }
    for (; c != kNoByte; c = readByte(err)) {
      if (c == '_' && base == 0) {
        // An underscore is good only right after a digit or a prefix: "1_2" and "0x_1" pass, "_1"
        // and "1__2" do not. The flag is reported after the loop, once the whole number is read.
        badSep = badSep || prev != '0';
        prev = '_';
        continue;
      }
      int d = b;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
      // Characters that are no digit at all arrive here with d equal to b, so they end the number
      // just as a digit too large for the base does.
      if (d >= b) {
        unreadRune();
        break;
      }
      prev = '0';
      count++;
      out.digits += static_cast<char>(c);
    }
    if (!err && (badSep || prev == '_')) err = platform::NewError("'_' must separate successive digits");
    // Replaces an error found earlier, so a number without digits is reported as such even if a
    // separator was also misplaced.
    if (count == 0 && prefix != '0') err = platform::NewError("number has no digits");
    if (err) fail(err);
    // Zero: a lone 0, or the octal prefix followed by nothing octal.
    if (out.digits.empty()) out.digits = "0";
    // The digits carry no prefix, so the base has to travel with them.
    out.base = b;
    return out;
  }

  // ---- floats ----
  std::string floatToken() {
    buf_.clear();
    // A partial match is not undone: the letters stay in buf_ and the number parser later rejects
    // the token.
    if (accept("nN") && accept("aA") && accept("nN")) return buf_;
    accept(kSign);
    if (accept("iI") && accept("nN") && accept("fF")) return buf_;
    std::string digits = std::string(kDecimalDigits) + "_";
    std::string_view exp = "eEpP";
    if (accept("0") && accept("xX")) {
      digits = std::string(kHexDigits) + "_";
      // In hexadecimal e is a digit, so only p can start the exponent.
      exp = "pP";
    }
    while (accept(digits)) {
    }
    if (accept(".")) {
      while (accept(digits)) {
      }
    }
    if (accept(exp)) {
      accept(kSign);
      while (accept("0123456789_")) {
      }
    }
    return buf_;
  }

  // A failure of the number parser, naming the whole token.
  platform::Error withNum(const platform::Error& err, const std::string& num) {
    // The parser saw just the mantissa or the exponent, so its error is rebuilt around the full
    // token, keeping function and cause.
    if (const auto* ne = platform::As<strconv::NumError>(err)) {
      return platform::Error(std::make_shared<strconv::NumError>(ne->Func(), num, ne->Causes()[0]));
    }
    return err;
  }

  double convertFloat(const std::string& str, int bits) {
    auto p = str.find('p');
    // A decimal mantissa with a binary exponent is split by hand: "3p2" becomes 3 times 2 to the
    // 2nd, or 12. Hexadecimal tokens go to the parser whole.
    if (p != std::string::npos && str.find_first_of("xX") == std::string::npos) {
      auto f = strconv::ParseFloat(std::string_view(str).substr(0, p), bits);
      if (!f) fail(withNum(f.error(), str));
      auto m = strconv::Atoi(std::string_view(str).substr(p + 1));
      if (!m) fail(withNum(m.error(), str));
      // The clamp makes the exponent fit an int without changing the result: at either limit a
      // nonzero double has already become infinite or zero.
      return std::ldexp(*f, static_cast<int>(std::clamp<int64_t>(*m, -100000, 100000)));
    }
    auto f = strconv::ParseFloat(str, bits);
    if (!f) fail(f.error());
    return *f;
  }

  // ---- texts ----
  std::string token() {
    skipSpace();
    for (;;) {
      int32_t r = getRune();
      if (r == kEOF) break;
      // A newline ends the word too, but the next skipSpace then fails on it. An invalid byte is
      // stored as the encoding of U+FFFD, not as itself.
      if (isSpace(r)) {
        unreadRune();
        break;
      }
      platform::utf8::AppendRune(buf_, static_cast<char32_t>(r));
    }
    return buf_;
  }

  static int hexDigit(int32_t d) {
    if (d >= '0' && d <= '9') return d - '0';
    if (d >= 'a' && d <= 'f') return 10 + d - 'a';
    if (d >= 'A' && d <= 'F') return 10 + d - 'A';
    return -1;
  }

  std::string hexString() {
    notEOF();
    for (;;) {
      int32_t r1 = getRune();
      if (r1 == kEOF) break;
      int v1 = hexDigit(r1);
      if (v1 < 0) {
        unreadRune();
        break;
      }
      // Digits are taken in pairs, "4a4B" giving the bytes 0x4A and 0x4B. An odd count fails with
      // ErrUnexpectedEOF if the text ends there, otherwise as an illegal digit.
      int v2 = hexDigit(mustReadRune());
      if (v2 < 0) failText("illegal hex digit");
      buf_ += static_cast<char>(v1 << 4 | v2);
    }
    if (buf_.empty()) failText("no hex data for %x string");
    return buf_;
  }

  std::string convertString(char verb) {
    okVerb(verb, "svxX", "string");
    skipSpace();
    notEOF();
    if (verb == 'x' || verb == 'X') return hexString();
    return token();
  }

  // Scans one value of the target's type and stores it.
  void scanOne(char verb, Ref target) {
    // Each branch finishes scanning before it calls a setter, so a value that fails to scan leaves
    // the target as it was.
    buf_.clear();
    const TypeInfo* t = target.type;
    const Kind k = t->kind;
    if (k == Kind::Bool) {
      t->set_bool(target.ptr, scanBool(verb));
    } else if (IsSignedKind(k)) {
      t->set_int(target.ptr, scanInt(verb, t->bits));
    } else if (IsUnsignedKind(k)) {
      t->set_uint(target.ptr, scanUint(verb, t->bits));
    } else if (k == Kind::BigInt && t->set_digits != nullptr) {
      BigDigits n = scanBigInt(verb);
      t->set_digits(target.ptr, n.neg, n.digits, n.base);
    } else if (k == Kind::Float32 || k == Kind::Float64) {
      if (!t->named) okVerb(verb, kFloatVerbs, t->name);
      skipSpace();
      notEOF();
      t->set_float(target.ptr, convertFloat(floatToken(), t->bits));
    } else if (k == Kind::String) {
      std::string s = convertString(verb);
      t->set_string(target.ptr, s);
    } else if (k == Kind::Slice && t->elem->kind == Kind::Uint8 && t->append != nullptr) {
      std::string s = convertString(verb);
      // Clearing waits until the text is read, and then the bytes replace the old elements. The
      // word is taken as text: "12" gives the two elements 49 and 50.
      t->clear(target.ptr);
      for (char c : s) t->elem->set_uint(t->append(target.ptr), static_cast<unsigned char>(c));
    } else {
      failText("can't scan type: *" + t->name);
    }
  }

  std::string& buf() { return buf_; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t prev_ = 0;
  bool unread_ = false;  // the next character was given back
  bool reread_ = false;  // the last character read had been given back
  std::string buf_;
};

}  // namespace

// Scans the value, then tries to scan one more word; success means that second attempt finds only
// the end. The target is already stored by then, so it may have changed even when an error is
// returned.
platform::Error ScanFully(Ref target, std::string_view text, char verb) {
  if (!target) return platform::NewError("ScanFully: no target");
  State s(text);
  int n = 0;
  platform::Error err;
  std::string extra;
  try {
    s.skipSpace();
    s.scanOne(verb, target);
    n = 1;
    s.skipSpace();
    // token appends to buf_, so without this the value's own characters would appear in front of
    // the extra ones.
    s.buf().clear();
    extra = s.convertString('s');
    n = 2;
  } catch (const ScanFailure& f) {
    err = f.err;
  }
  // n is 0 if the value failed, 1 if only the value was read, and 2 if a word followed. "12" ends
  // with n at 1 and ErrEOF and passes; an empty text has ErrEOF with n at 0 and fails; a trailing
  // newline fails with n at 1.
  if (n < 1 || (n == 1 && !(err == platform::ErrEOF))) {
    return platform::Errorf("failed to parse %q as %v: %v", text, target.type->name, err);
  }
  if (n > 1) return platform::Errorf("failed to parse %q as %v: extra characters %q", text, target.type->name, extra);
  return {};
}

}  // namespace tarnisol::gcfg::types
