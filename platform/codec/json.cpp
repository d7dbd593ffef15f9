/*
 * Writes and reads JSON in the form of Go's encoding/json. The Append functions produce single
 * values, and Writer strings them together, tracking commas per open container and keeping the
 * first error. Reading goes the other way: Parse repairs bad Unicode with Sanitize, runs
 * nlohmann's event parser, and Builder assembles the events into a Value tree that keeps numbers
 * as text. AppendCompact joins the two sides, validating raw text with the parser before copying
 * it in escaped form.
 */
#include "platform/codec/json.hpp"

#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/text/fmt.hpp"
#include "platform/text/strconv.hpp"
#include "platform/text/unicode.hpp"

namespace tarnisol::platform::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that stand for themselves inside a string.
constexpr std::array<bool, 128> MakeSafe() {
  std::array<bool, 128> a{};
  for (int c = 0x20; c < 0x80; c++) a[c] = true;
  // The quote and backslash must be escaped by JSON's own rules; the other three are escaped so
  // that the text can stand inside HTML.
  a['"'] = a['\\'] = a['<'] = a['>'] = a['&'] = false;
  return a;
}
constexpr std::array<bool, 128> kSafe = MakeSafe();

Error Unsupported(std::string_view what) { return NewError("json: unsupported value: " + std::string(what)); }

Error AppendFloat(std::string& out, double v, int bits) {
  if (std::isnan(v) || std::isinf(v)) return Unsupported(FormatFloat(v, 'g', -1, bits));
  double a = std::fabs(v);
  char fmt = 'f';
  if (a != 0) {
    // Very small and very large values take an exponent: 1e20 is written out, 1e21 is not. For 32
    // bits the comparison is made in float, because 1e-6f widened to double is slightly below 1e-6
    // and would otherwise change form.
    if ((bits == 64 && (a < 1e-6 || a >= 1e21)) ||
        (bits == 32 && (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f)))
      fmt = 'e';
  }
  std::string s = FormatFloat(v, fmt, -1, bits);
  if (fmt == 'e') {
    // e-07 is written e-7.
    std::size_t n = s.size();
    // Only a single-digit negative exponent is shortened; in e-10 the character after the sign is
    // '1', so it stays.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  out += s;
  return {};
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  // start is the first byte not yet copied and i the scan position. Plain runs are appended in one
  // piece when an escape or the end is reached, so each escape must flush first and then move
  // start past itself.
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kSafe[b]) {
        i++;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      i++;
      start = i;
      continue;
    }
    auto d = utf8::DecodeRune(s.substr(i));
    // The size tells a broken byte from a genuine U+FFFD in the input, which takes three bytes and
    // is copied as it is.
    if (d.rune == utf8::RuneError && d.size == 1) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      i++;
      start = i;
      continue;
    }
    // These two separators are legal in JSON strings but have counted as line ends in JavaScript.
    // The low four bits give the last digit, 8 or 9.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.data() + start, i - start);
      out += "\\u202";
      out += kHex[d.rune & 0xF];
      i += static_cast<std::size_t>(d.size);
      start = i;
      continue;
    }
    i += static_cast<std::size_t>(d.size);
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void AppendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

void AppendInt(std::string& out, int64_t v) {
  // The longest int64_t, the minimum, takes 20 characters with its sign, so the conversion cannot
  // run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

Error AppendFloat64(std::string& out, double v) { return AppendFloat(out, v, 64); }
Error AppendFloat32(std::string& out, float v) { return AppendFloat(out, static_cast<double>(v), 32); }

void AppendBase64(std::string& out, std::span<const uint8_t> b) {
  out += '"';
  // The qualified name matters: without it the call would find this quoting function again and
  // recurse. The Base64 alphabet needs no escapes.
  platform::AppendBase64(out, b);
  out += '"';
}

Error MarshalerError(std::string_view type, std::string_view method, const Error& cause) {
  return WrapError("json: error calling " + std::string(method) + " for type " + std::string(type) + ": " +
                       cause.Message(),
                   {cause});
}

// ---- Writer ----

void Writer::Sep() {
  // Runs before every key, value and opening bracket. A value directly after its key takes no
  // comma; otherwise the innermost entry of first_ says whether something came before. In
  // {"a":1,"b":2} the comma comes from the second Key, not from the values.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::Fail(Error err) {
  // The first error wins. Once it is set, the other writing calls return without adding to the
  // output, so a chain needs just one check at its end.
  if (!err_) err_ = std::move(err);
  return *this;
}

Writer& Writer::BeginObject() {
  if (err_) return *this;
  Sep();
  out_ += '{';
  // Pushed after Sep, which has to update the entry of the enclosing container, not that of the
  // new one.
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  if (err_) return *this;
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  if (err_) return *this;
  Sep();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  if (err_) return *this;
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view k) {
  if (err_) return *this;
  Sep();
  AppendString(out_, k);
  out_ += ':';
  // Set after Sep, which would otherwise take the key itself for a value and leave out the comma.
  after_key_ = true;
  return *this;
}

Writer& Writer::Null() {
  if (err_) return *this;
  Sep();
  out_ += "null";
  return *this;
}

Writer& Writer::Bool(bool v) {
  if (err_) return *this;
  Sep();
  AppendBool(out_, v);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  if (err_) return *this;
  Sep();
  AppendInt(out_, v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  if (err_) return *this;
  Sep();
  AppendUint(out_, v);
  return *this;
}

Writer& Writer::Float64(double v) {
  if (err_) return *this;
  // Checked before Sep so that a refused number leaves no comma behind. With NaN and infinity gone
  // AppendFloat64 cannot fail, and its result is dropped.
  if (std::isnan(v) || std::isinf(v)) return Fail(Unsupported(FormatFloat(v, 'g', -1, 64)));
  Sep();
  (void)AppendFloat64(out_, v);
  return *this;
}

Writer& Writer::Float32(float v) {
  if (err_) return *this;
  if (std::isnan(v) || std::isinf(v)) return Fail(Unsupported(FormatFloat(v, 'g', -1, 32)));
  Sep();
  (void)AppendFloat32(out_, v);
  return *this;
}

Writer& Writer::String(std::string_view s) {
  if (err_) return *this;
  Sep();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Bytes(std::span<const uint8_t> b) {
  if (err_) return *this;
  Sep();
  AppendBase64(out_, b);
  return *this;
}

Writer& Writer::Raw(std::string_view raw) {
  if (err_) return *this;
  // Compacted into a temporary first, so invalid text adds neither a separator nor a partial value
  // to the output.
  std::string tmp;
  if (Error e = AppendCompact(tmp, raw)) return Fail(std::move(e));
  Sep();
  out_ += tmp;
  return *this;
}

Writer& Writer::Time(const platform::Time& t) {
  if (err_) return *this;
  int y = t.Year();
  if (y < 0 || y >= 10000)
    return Fail(MarshalerError("time.Time", "MarshalJSON",
                               NewError("Time.MarshalJSON: year outside of range [0,9999]")));
  Sep();
  out_ += '"';
  t.AppendFormat(out_, RFC3339Nano);
  out_ += '"';
  return *this;
}

// ---- reading ----

namespace {

// Limits the containers open at once: 10000 may nest, and opening one more fails the parse.
constexpr std::size_t kMaxDepth = 10000;

// Rewrites what Go's encoding/json decoder reads as U+FFFD into that character,
// so the strict parser underneath accepts it: invalid UTF-8 bytes (one
// replacement per byte) and \u escapes of unpaired surrogates. Returns false
// when nothing needs rewriting.
bool Sanitize(std::string_view in, std::string& out) {
  // False when fewer than four characters remain or one is not a hex digit. Such an escape is left
  // as it stands for the parser to reject.
  auto hex4 = [&](std::size_t at, uint32_t& v) {
    if (at + 4 > in.size()) return false;
    v = 0;
    for (std::size_t k = 0; k < 4; k++) {
      char c = in[at + k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return true;
  };
  bool changed = false;
  bool in_string = false;
  std::size_t copied = 0;  // in[0:copied] is in out (when changed)
  // Copies the untouched stretch up to from, adds the replacement and moves copied on to to. The
  // output is not allocated until the first call, so clean input costs a scan and no copy.
  auto replace = [&](std::size_t from, std::size_t to, std::string_view with) {
    if (!changed) {
      out.clear();
      out.reserve(in.size() + 16);
      changed = true;
    }
    out.append(in.data() + copied, from - copied);
    out += with;
    copied = to;
  };
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b >= 0x80) {
      auto d = utf8::DecodeRune(in.substr(i));
      if (d.rune == utf8::RuneError && d.size == 1) {
        replace(i, i + 1, "\xEF\xBF\xBD");
        i++;
      } else {
        i += static_cast<std::size_t>(d.size);
      }
      continue;
    }
    if (!in_string) {
      if (b == '"') in_string = true;
      i++;
      continue;
    }
    if (b == '"') {
      in_string = false;
      i++;
      continue;
    }
    if (b != '\\') {
      i++;
      continue;
    }
    if (i + 1 >= in.size()) break;
    if (in[i + 1] != 'u') {
      i += 2;
      continue;
    }
    uint32_t v;
    if (!hex4(i + 2, v)) {
      i += 2;
      continue;
    }
    if (v >= 0xD800 && v < 0xDC00) {
      uint32_t w;
      if (i + 7 < in.size() && in[i + 6] == '\\' && in[i + 7] == 'u' && hex4(i + 8, w) && w >= 0xDC00 && w < 0xE000) {
        i += 12;
        continue;
      }
      replace(i, i + 6, "\\ufffd");
      i += 6;
      continue;
    }
    // A low half reached here had no high half before it, since pairs are skipped whole above.
    if (v >= 0xDC00 && v < 0xE000) {
      replace(i, i + 6, "\\ufffd");
      i += 6;
      continue;
    }
    i += 6;
  }
  if (changed) out.append(in.data() + copied, in.size() - copied);
  return changed;
}

// Builds a Value tree from the parser's events.
class Builder {
 public:
  using json = nlohmann::json;

  // The parser stops as soon as a handler returns false, so the results of Put, Open and Close are
  // passed straight on.
  bool null() { return Put(Value::MakeNull()); }
  bool boolean(bool v) { return Put(Value::MakeBool(v)); }
  // Only literals with a minus sign come here, so a zero was "-0".
  bool number_integer(json::number_integer_t v) {
    return Put(Value::MakeNumber(v == 0 ? std::string("-0") : std::to_string(v), true));
  }
  bool number_unsigned(json::number_unsigned_t v) { return Put(Value::MakeNumber(std::to_string(v), true)); }
  bool number_float(json::number_float_t, const json::string_t& text) {
    // The literal is kept and the parsed double ignored, so 1.50 stays 1.50. Integers too large
    // for 64 bits arrive here too, with all their digits.
    return Put(Value::MakeNumber(text, false));
  }
  bool string(json::string_t& s) { return Put(Value::MakeString(std::move(s))); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(true); }
  bool key(json::string_t& k) {
    // A key waits here until its value is complete, and inner objects stack theirs on top. In
    // {"a":{"b":1}} the 1 takes "b", and closing the inner object then takes "a".
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // The kind of error is recognised by the wording of the library's message, so a change of that
    // wording would send these cases to the last branch.
    if (what.find("end of input") != std::string::npos) {
      err_ = NewError("unexpected end of JSON input");
    } else if (what.find("number overflow") != std::string::npos) {
      err_ = NewError("json: number " + token + " out of range");
    } else {
      // The token is the text read up to the error, so its last character is the one reported.
      std::string shown = token.empty() ? std::string("?") : token.substr(token.size() - 1);
      err_ = NewError("invalid character " + QuoteRune(static_cast<unsigned char>(shown[0])) +
                      " at offset " + std::to_string(pos));
    }
    return false;
  }

  Error err_;
  Value root_;
  bool depth_exceeded_ = false;
  std::size_t maxMembers_ = SIZE_MAX;
  Error tooMany_;

 private:
  struct Frame {
    bool object;
    std::vector<Value> items;
    std::vector<Value::Member> members;
  };

  bool Put(Value v) {
    // With no container open the value is the whole document. Otherwise it joins the innermost
    // frame, and members keep their order and any duplicate keys.
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.object) {
      // Counts per object, not over the document: with a limit of 2 the third member of one object
      // fails, while a nested object starts from zero.
      if (f.members.size() >= maxMembers_) {
        err_ = tooMany_;
        return false;
      }
      f.members.emplace_back(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    } else {
      f.items.push_back(std::move(v));
    }
    return true;
  }
  bool Open(bool object) {
    if (stack_.size() >= kMaxDepth) {
      depth_exceeded_ = true;
      err_ = NewError("exceeded max depth");
      return false;
    }
    stack_.push_back(Frame{object, {}, {}});
    return true;
  }
  bool Close() {
    // The frame is taken off before Put, so that the finished container lands in its parent rather
    // than in itself.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return Put(f.object ? Value::MakeObject(std::move(f.members)) : Value::MakeArray(std::move(f.items)));
  }

  std::vector<Frame> stack_;
  std::vector<std::string> keys_;
};

}  // namespace

Value Value::MakeBool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}

// Numbers stay text until a caller asks for a type, so the range check happens at that point and
// no digits are lost before it.
Value Value::MakeNumber(std::string text, bool integer) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(text);
  v.intlit_ = integer;
  return v;
}

Value Value::MakeString(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::MakeArray(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::MakeObject(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

Result<double> Value::Float64() const {
  auto r = strconv::ParseFloat(text_, 64);
  if (!r) return Fail(NewError("number " + text_));
  return *r;
}

Result<int64_t> Value::Int(int64_t min, int64_t max) const {
  auto r = strconv::ParseInt(text_, 10, 64);
  // The caller's bounds are applied after the 64-bit parse: "200" with bounds -128 and 127 fails
  // although it parses.
  if (!r || *r < min || *r > max) return Fail(NewError("number " + text_));
  return *r;
}

Result<uint64_t> Value::Uint(uint64_t max) const {
  auto r = strconv::ParseUint(text_, 10, 64);
  if (!r || *r > max) return Fail(NewError("number " + text_));
  return *r;
}

std::string_view Value::KindName() const {
  switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

// Rebuilds the text from the tree without white space. Numbers come out as their stored text,
// while strings and keys go through AppendString and are escaped anew.
std::string Value::Compact() const {
  std::string out;
  switch (kind_) {
    case Kind::Null: out = "null"; break;
    case Kind::Bool: out = b_ ? "true" : "false"; break;
    case Kind::Number: out = text_; break;
    case Kind::String: AppendString(out, text_); break;
    case Kind::Array: {
      out += '[';
      for (std::size_t i = 0; i < items_.size(); i++) {
        if (i) out += ',';
        out += items_[i].Compact();
      }
      out += ']';
      break;
    }
    case Kind::Object: {
      out += '{';
      for (std::size_t i = 0; i < members_.size(); i++) {
        if (i) out += ',';
        AppendString(out, members_[i].first);
        out += ':';
        out += members_[i].second.Compact();
      }
      out += '}';
      break;
    }
  }
  return out;
}

Result<Value> Parse(std::string_view text) { return Parse(text, SIZE_MAX, {}); }

Result<Value> Parse(std::string_view text, std::size_t maxMembers, const Error& tooMany) {
  // in may view this buffer, so it has to live until the parse ends.
  std::string fixed;
  std::string_view in = Sanitize(text, fixed) ? std::string_view(fixed) : text;
  Builder b;
  b.maxMembers_ = maxMembers;
  b.tooMany_ = tooMany;
  bool ok = false;
  try {
    // The two flags demand that the whole input be one value and refuse comments, so {} followed
    // by another token is an error.
    ok = nlohmann::json::sax_parse(in, &b, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return Fail(NewError(std::string("json: ") + e.what()));
  }
  // The builder's own error is preferred, as it covers the depth and member limits as well as
  // syntax.
  if (!ok) return Fail(b.err_ ? b.err_ : NewError("invalid JSON input"));
  return std::move(b.root_);
}

bool Valid(std::string_view text) { return Parse(text).has_value(); }

// The exact comparison comes first as the cheap case; folding then lets "ID" match "id".
bool FieldMatch(std::string_view field, std::string_view key) {
  return field == key || strings::EqualFold(field, key);
}

Error UnmarshalTypeError(std::string_view what, std::string_view type, std::string_view record,
                         std::string_view field) {
  std::string s = "json: cannot unmarshal " + std::string(what);
  // A record or a field name is enough to choose the longer wording, which names the place as well
  // as the type.
  if (!record.empty() || !field.empty()) {
    s += " into Go struct field " + std::string(record) + "." + std::string(field) + " of type " + std::string(type);
  } else {
    s += " into Go value of type " + std::string(type);
  }
  return NewError(std::move(s));
}

Error AppendCompact(std::string& out, std::string_view raw) {
  // Validate first, then drop the white space outside strings and escape
  // what the HTML-safe form escapes inside them.
  if (!Valid(raw)) {
    // Valid gives no reason, so failing input is parsed a second time for its error. Nothing has
    // been appended to out at this point.
    auto r = Parse(raw);
    return r ? NewError("invalid JSON") : r.error();
  }
  std::size_t start = out.size();
  out.reserve(start + raw.size());
  bool in_string = false;
  for (std::size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '\\') {
      out += c;
      if (i + 1 < raw.size()) out += raw[++i];
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      continue;
    }
    if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 0xF];
      continue;
    }
    // The three UTF-8 bytes of U+2028 and U+2029. Adding 2 here, with the loop's own step, passes
    // all three.
    if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += "\\u202";
      out += raw[i + 2] == '\xA8' ? '8' : '9';
      i += 2;
      continue;
    }
    out += c;
  }
  (void)start;
  return {};
}

}  // namespace tarnisol::platform::json
