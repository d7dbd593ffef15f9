// Path search and value reads: the scanners, escape decoding, value
// classification, the key-path search, Get and ArrayEach.
#include "jsonparser/jsonparser.hpp"

#include <cstring>

#include "jsonparser/scan.hpp"
#include "jsonparser/structure.hpp"

namespace tarnisol::jsonparser {

// Finds a value in raw JSON bytes by key path and tells its type and extent. Get runs internalGet,
// where searchKeys turns the path into an offset and valueAt skips white space and lets getType
// find the value's end. searchKeys repeats searchLevel, which follows object keys by counting
// depth and starts over on a single element whenever an array index is due. ArrayEach shares that
// search and then passes the elements on from walkArray. Values stay views of the input; only
// Unescape writes bytes, into buffers its caller supplies.
const Error KeyPathNotFoundError = platform::NewError("Key path not found");
const Error UnknownValueTypeError = platform::NewError("Unknown value type");
const Error MalformedJsonError = platform::NewError("Malformed JSON error");
const Error MalformedStringError = platform::NewError("Value is string, but can't find closing '\"' symbol");
const Error MalformedArrayError = platform::NewError("Value is array, but can't find closing ']' symbol");
const Error MalformedObjectError =
    platform::NewError("Value looks like object, but can't find closing '}' symbol");
const Error MalformedValueError =
    platform::NewError("Value looks like Number/Boolean/None, but can't find its end: ',' or '}' symbol");
const Error OverflowIntegerError = platform::NewError("Value is number, but overflowed while parsing");
const Error MalformedStringEscapeError =
    platform::NewError("Encountered an invalid escape sequence in a string");
const Error NullValueError = platform::NewError("Value is null");

std::string_view String(ValueType t) {
  switch (t) {
    case ValueType::NotExist: return "non-existent";
    case ValueType::String: return "string";
    case ValueType::Number: return "number";
    case ValueType::Object: return "object";
    case ValueType::Array: return "array";
    case ValueType::Boolean: return "boolean";
    case ValueType::Null: return "null";
    case ValueType::Unknown: return "unknown";
  }
  return "unknown";
}

namespace {

using std::size_t;

// A miss gives n and not a special value, so the result can serve directly as the end of a copy.
// The test on i comes first because n - i would wrap around for a larger i.
inline size_t findByte(const std::uint8_t* p, size_t n, size_t i, std::uint8_t a) {
  if (i >= n) return n;
  const void* q = std::memchr(p + i, a, n - i);
  return q ? static_cast<size_t>(static_cast<const std::uint8_t*>(q) - p) : n;
}

inline int hexValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hexadecimal digits at in[i], or -1.
inline std::int32_t hex4(Bytes in, size_t i) {
  // Checked before any digit is read, so callers may pass an index near or past the end.
  if (i + 4 > in.size()) return -1;
  std::int32_t v = 0;
  for (size_t k = 0; k < 4; k++) {
    int d = hexValue(in[i + k]);
    if (d < 0) return -1;
    // For 0062 the value runs 0, 0, 6, 98, which is the letter b.
    v = v * 16 + d;
  }
  return v;
}

// Needs up to four bytes of room at out and does not check for them. For 0xE9 the second case
// applies: 0xC0 | 3 gives 0xC3 and 0x80 | 0x29 gives 0xA9.
inline size_t writeUTF8(std::uint8_t* out, std::uint32_t r) {
  if (r <= 0x7F) {
    out[0] = static_cast<std::uint8_t>(r);
    return 1;
  }
  if (r <= 0x7FF) {
    out[0] = static_cast<std::uint8_t>(0xC0 | (r >> 6));
    out[1] = static_cast<std::uint8_t>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r <= 0xFFFF) {
    out[0] = static_cast<std::uint8_t>(0xE0 | (r >> 12));
    out[1] = static_cast<std::uint8_t>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = static_cast<std::uint8_t>(0xF0 | (r >> 18));
  out[1] = static_cast<std::uint8_t>(0x80 | ((r >> 12) & 0x3F));
  out[2] = static_cast<std::uint8_t>(0x80 | ((r >> 6) & 0x3F));
  out[3] = static_cast<std::uint8_t>(0x80 | (r & 0x3F));
  return 4;
}

// Decodes the escape at in[i] (a backslash) into out; returns the input bytes
// taken and sets `written`, or 0 for a bad escape.
size_t decodeEscape(Bytes in, size_t i, std::uint8_t* out, size_t& written) {
  // A backslash as the last byte has nothing to escape.
  if (i + 1 >= in.size()) return 0;
  std::uint8_t b;
  switch (in[i + 1]) {
    case '"': b = '"'; break;
    case '/': b = '/'; break;
    case '\\': b = '\\'; break;
    case 'b': b = 0x08; break;
    case 'f': b = 0x0C; break;
    case 'n': b = 0x0A; break;
    case 'r': b = 0x0D; break;
    case 't': b = 0x09; break;
    case 'u': {
      std::int32_t first = hex4(in, i + 2);
      if (first < 0) return 0;
      if (first < 0xD800 || first > 0xDFFF) {
        written = writeUTF8(out, static_cast<std::uint32_t>(first));
        return 6;
      }
      // A surrogate must be followed at once by a low surrogate.
      if (i + 7 >= in.size() || in[i + 6] != '\\' || in[i + 7] != 'u') return 0;
      // The digits may still be cut short. hex4 then gives -1, which the range test below refuses
      // too.
      std::int32_t second = hex4(in, i + 8);
      if (second < 0xDC00 || second > 0xDFFF) return 0;
      std::uint32_t r = 0x10000 + static_cast<std::uint32_t>(first - 0xD800) * 0x400 +
                        static_cast<std::uint32_t>(second - 0xDC00);
      // The first unit may itself be a low surrogate, as the test above admits the whole range.
      // From 0xDC00 on the sum reaches 0x110000, beyond the last code point, and U+FFFD is written
      // instead.
      if (r > 0x10FFFF) r = 0xFFFD;
      written = writeUTF8(out, r);
      return 12;
    }
    default: return 0;
  }
  out[0] = b;
  written = 1;
  return 2;
}

}  // namespace

// The index is relative to the view passed in, so callers working on a subspan add their own
// offset. Empty or blank input gives -1.
std::ptrdiff_t nextToken(Bytes data) {
  for (size_t i = 0; i < data.size(); i++) {
    if (!isSpace(data[i])) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

std::ptrdiff_t lastToken(Bytes data) {
  // Here i is one past the byte tested, which lets the unsigned counter stop at 0 without
  // wrapping.
  for (size_t i = data.size(); i > 0; i--) {
    if (!isSpace(data[i - 1])) return static_cast<std::ptrdiff_t>(i - 1);
  }
  return -1;
}

std::ptrdiff_t tokenEnd(Bytes data) {
  for (size_t i = 0; i < data.size(); i++) {
    std::uint8_t c = data[i];
    if (isSpace(c) || c == ',' || c == ']' || c == '}') return static_cast<std::ptrdiff_t>(i);
  }
  // Unlike the scans above, running out of bytes is no failure: a document that is just 12 is a
  // token ending at 2.
  return static_cast<std::ptrdiff_t>(data.size());
}

std::ptrdiff_t blockEnd(Bytes data, std::uint8_t open, std::uint8_t close) {
  (void)close;  // braces or square brackets
  Structure scan(data);
  // Callers use the result as the offset just after the closing bracket, with -1 for a block that
  // never closes.
  return scan.skipBlock(open == '{', 0);
}

UnescapeResult Unescape(Bytes in, std::span<std::uint8_t> scratch, std::vector<std::uint8_t>& spill) {
  const std::uint8_t* p = in.data();
  size_t i = findByte(p, in.size(), 0, '\\');
  // Nothing is copied here, so the result lives as long as the input, not the buffers.
  if (i == in.size()) return {in, nullptr};
  std::uint8_t* out;
  // The buffer must hold the whole input, since the writes below are not checked one by one.
  if (scratch.size() >= in.size()) {
    out = scratch.data();
  } else {
    spill.resize(in.size());
    out = spill.data();
  }
  // Every escape is at least as long as what it decodes to, so the output
  // never outgrows the input.
  std::memcpy(out, p, i);
  size_t w = i;
  while (i < in.size()) {
    size_t written = 0;
    size_t taken = decodeEscape(in, i, out + w, written);
    if (taken == 0) return {Bytes(), MalformedStringEscapeError};
    w += written;
    i += taken;
    // Without a further backslash j is the input's size, so the tail is copied and the loop ends.
    size_t j = findByte(p, in.size(), i, '\\');
    std::memcpy(out + w, p + i, j - i);
    w += j - i;
    i = j;
  }
  return {Bytes(out, w), nullptr};
}

// The offset must be that of an existing byte, the first of the value, because it is read
// unchecked. On failure the same offset comes back with the type its first byte suggested. A
// string's value still has its quotes here; valueAt takes them off.
GetResult getType(Bytes data, std::ptrdiff_t offset) {
  const auto o = static_cast<size_t>(offset);
  const std::uint8_t c = data[o];
  const auto rest = data.subspan(o);
  std::ptrdiff_t end;
  ValueType type;
  switch (c) {
    case '"': {
      StringEnd se = stringEnd(data.subspan(o + 1));
      if (se.end == -1) return {Bytes(), ValueType::String, offset, MalformedStringError};
      // The string scan began after the opening quote, hence the extra 1: for "ab" at offset 0,
      // se.end is 3 and end is 4.
      end = offset + 1 + se.end;
      type = ValueType::String;
      break;
    }
    case '[': {
      std::ptrdiff_t e = blockEnd(rest, '[', ']');
      if (e == -1) return {Bytes(), ValueType::Array, offset, MalformedArrayError};
      end = offset + e;
      type = ValueType::Array;
      break;
    }
    case '{': {
      std::ptrdiff_t e = blockEnd(rest, '{', '}');
      if (e == -1) return {Bytes(), ValueType::Object, offset, MalformedObjectError};
      end = offset + e;
      type = ValueType::Object;
      break;
    }
    default: {
      end = offset + tokenEnd(rest);
      auto token = asText(data.subspan(o, static_cast<size_t>(end - offset)));
      // The first byte alone decides, so 12ab is a Number too and the type does not promise that
      // its digits parse.
      if (c == '-' || (c >= '0' && c <= '9')) {
        type = ValueType::Number;
      } else if ((c == 't' && token == "true") || (c == 'f' && token == "false")) {
        type = ValueType::Boolean;
      } else if (c == 'n' && token == "null") {
        type = ValueType::Null;
      } else {
        // A missing value lands here as well: at the brace in {"a":} the token is empty and
        // matches no word.
        return {Bytes(), ValueType::Unknown, offset, UnknownValueTypeError};
      }
    }
  }
  return {data.subspan(o, static_cast<size_t>(end - offset)), type, end, nullptr};
}

bool parseArrayIndex(std::string_view key, std::int64_t& index) {
  // Three bytes are the minimum, which rules out [] and makes reading s.front() below valid.
  if (key.size() < 3 || key.front() != '[' || key.back() != ']') return false;
  std::string_view s = key.substr(1, key.size() - 2);
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // A sign without digits, as in [-].
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    // Tested before multiplying: v is at most 922337203685477580 here, so v * 10 + 9 stays well
    // below 2^64 and cannot wrap.
    if (v > (std::uint64_t{1} << 63) / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  // The negative side reaches one further, to -2^63.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (v > limit) return false;
  // Negation is done unsigned, where wrapping is defined, so that -2^63 works as well. The index
  // is written only on success.
  index = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

namespace {

// One level of the key-path search: the scan of `data` for `keys`. An index
// element due at an array narrows the search to that element: `data` and
// `keys` are then replaced by the element's bytes and the rest of the path,
// `*skip` by the element's offset in the old `data`, and kDescend returned.
constexpr std::ptrdiff_t kDescend = -2;

std::ptrdiff_t searchLevel(Bytes& data, KeyPath& keys, std::ptrdiff_t* skip, KeyScratch& scratch) {
  const std::uint8_t* p = data.data();
  const size_t n = data.size();
  const auto nkeys = static_cast<std::ptrdiff_t>(keys.size());
  std::ptrdiff_t depth = 0;    // objects the scan is inside
  std::ptrdiff_t matched = 0;  // leading path elements found
  bool lastMatched = true;     // whether the last key seen matched
  // Only quotes, brackets and colons act; every other byte is passed over.
  Structure scan(data);
  for (;;) {
    const size_t i = scan.next();
    if (i >= n) return -1;
    const std::uint8_t c = p[i];
    if (c == '"') {
        const size_t close = scan.next();  // nothing acts inside a string
        if (close >= n) return -1;
        size_t token = close + 1;
        if (token < n && isSpace(p[token])) {
          std::ptrdiff_t t = nextToken(data.subspan(token));
          if (t == -1) return -1;
          token += static_cast<size_t>(t);
        } else if (token >= n) {
          return -1;
        }
        // Strings in value position need no further handling, as only one followed by a colon is a
        // key.
        if (p[token] != ':') continue;  // a string value: the token after it is scanned next
        // Taking the colon here means that the last branch of the loop sees only colons that
        // follow no string.
        scan.next();  // the colon, the next acting byte
        if (depth < 1) return -1;
        Bytes key = data.subspan(i + 1, close - i - 1);
        if (scan.anyBackslash(i + 1, close)) {
          UnescapeResult u = scratch.unescape(key);
          if (u.err) return -1;
          key = u.value;
        }
        // Keeps the index into keys in range, for example when braces open directly inside one
        // another.
        if (depth > nkeys) return -1;
        // A key at depth d is compared with path element d - 1. For a, b in {"a":{"b":1}}, a
        // matches at depth 1 and b at depth 2, and the result is 10, just after the second colon.
        if (equalBytes(key, keys[static_cast<size_t>(depth - 1)])) {
          lastMatched = true;
          // A repeated key is not counted twice. For a, b in {"a":1,"a":{"b":2}} the second a
          // leaves matched at 1 but sets lastMatched, so its object is still entered.
          if (depth == matched + 1) {
            matched++;
            if (matched == nkeys) return static_cast<std::ptrdiff_t>(token) + 1;
          }
        } else {
          lastMatched = false;
        }
      } else if (c == '{') {
        // True at the start as well, so the outermost object is entered. An object under a key
        // that did not match is skipped whole, and its keys are never compared.
        if (lastMatched) {
          depth++;
        } else if (scan.skipBlock(true) == -1) {
          return -1;
        }
      } else if (c == '}') {
        depth--;
        // Leaving the object of the last matched key gives that match up. For a, b in
        // {"a":{"x":1},"a":{"b":2}} the first closing brace takes depth to 1 and matched to 0, so
        // the second a counts again.
        if (depth == matched) matched--;
      } else if (c == '[') {
        // An array is entered only as the value of the key just matched (or
        // as the top of the document or element), and only for an index
        // element.
        if (lastMatched && matched == depth && matched >= 0 && matched < nkeys) {
          // Closing the outermost object can leave matched at -1, which is why the condition above
          // tests it before this read.
          std::string_view want = keys[static_cast<size_t>(matched)];
          if (!want.empty() && want.front() == '[') {
            std::int64_t index = 0;
            // A negative index is well formed but selects nothing, so it ends the search like a
            // malformed one.
            if (!parseArrayIndex(want, index) || index < 0) return -1;
            Bytes arr = data.subspan(i);
            Bytes found;
            std::ptrdiff_t start = -1;
            std::int64_t count = 0;
            walkArray(arr, 1, [&](Bytes value, ValueType type, std::ptrdiff_t at) {
              if (count++ != index) return true;
              if (type == ValueType::String) {
                // For strings the walk reports the opening quote + 2 and a value without quotes.
                // In ["x"] it gives 3, so start is 1 and the three bytes "x" are taken with their
                // quotes, as the next level or getType expects.
                start = at - 2;  // the opening quote
                found = arr.subspan(static_cast<size_t>(start), value.size() + 2);
              } else {
                start = at;
                found = value;
              }
              return false;
            });
            // Either the array has too few elements or the walk failed before reaching the index.
            if (start == -1) return -1;
            *skip = static_cast<std::ptrdiff_t>(i) + start;
            data = found;
            // Drops the matched keys and the index itself: for a, [1], b with one key matched,
            // only b remains.
            keys = keys.subpath(static_cast<size_t>(matched) + 1);
            return kDescend;
          }
        }
        // An array the path does not enter is passed over whole, so keys of objects inside it
        // cannot match.
        if (scan.skipBlock(false) == -1) return -1;
      } else {  // ':' outside a key position
        return -1;
      }
  }
}

}  // namespace

// The offset returned is just after a key's colon, or at the first byte of an element if the path
// ends in an index. For a, [1] in {"a":[1,2]} the bracket is at 5 and the element 3 further,
// giving 8. An empty path gives 0.
std::ptrdiff_t searchKeys(Bytes data, KeyPath keys) {
  KeyScratch scratch;
  std::ptrdiff_t base = 0;  // where `data` starts in the caller's document
  while (!keys.empty()) {
    std::ptrdiff_t skip = 0;
    std::ptrdiff_t r = searchLevel(data, keys, &skip, scratch);
    // Offsets count from the narrowed data, so base brings them back to the caller's document.
    if (r != kDescend) return r == -1 ? -1 : base + r;
    base += skip;
  }
  return base;
}

InternalGet internalGet(Bytes data, KeyPath keys) {
  std::ptrdiff_t offset = 0;
  if (!keys.empty()) {
    offset = searchKeys(data, keys);
    if (offset == -1) return {Bytes(), ValueType::NotExist, -1, -1, KeyPathNotFoundError};
  }
  return valueAt(data, offset);
}

// The offset may equal data.size(), as after the colon of a document cut off there. Nothing is
// left to read then, and MalformedJsonError results.
InternalGet valueAt(Bytes data, std::ptrdiff_t offset) {
  std::ptrdiff_t t = nextToken(data.subspan(static_cast<size_t>(offset)));
  if (t == -1) return {Bytes(), ValueType::NotExist, offset, -1, MalformedJsonError};
  offset += t;
  GetResult v = getType(data, offset);
  if (v.err) return {Bytes(), v.type, offset, offset, v.err};
  // Only the view shrinks; the end offset stays after the closing quote, so a caller can go on
  // scanning from there.
  if (v.type == ValueType::String) v.value = v.value.subspan(1, v.value.size() - 2);
  return {v.value, v.type, offset, v.offset, nullptr};
}

GetResult Get(Bytes data, KeyPath keys) {
  InternalGet g = internalGet(data, keys);
  return {g.value, g.type, g.end, g.err};
}

OffsetResult ArrayEach(Bytes data, ArrayCallback cb, KeyPath keys) {
  if (data.empty()) return {-1, MalformedJsonError};
  std::ptrdiff_t offset = 0;
  if (keys.empty()) {
    std::ptrdiff_t t = nextToken(data);
    if (t == -1) return {-1, MalformedJsonError};
    offset = t + 1;  // taken as the opening bracket
  } else {
    offset = searchKeys(data, keys);
    if (offset == -1) return {-1, KeyPathNotFoundError};
    std::ptrdiff_t t = nextToken(data.subspan(static_cast<size_t>(offset)));
    // The key exists but only white space follows, so the offset after its colon is reported and
    // not -1.
    if (t == -1) return {offset, MalformedJsonError};
    offset += t;
    if (data[static_cast<size_t>(offset)] != '[') return {offset, MalformedArrayError};
    offset++;
  }
  // One empty error is shared by all calls of the callback and outlives the walk.
  const Error none;
  return walkArray(data, offset, [&](Bytes value, ValueType type, std::ptrdiff_t at) {
    cb(value, type, at, none);
    // The callback returns nothing, so a caller cannot stop the walk early.
    return true;
  });
}

std::size_t WriteToBuffer(std::span<std::uint8_t> buffer, std::string_view text) {
  std::size_t n = std::min(buffer.size(), text.size());
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (n > 0) std::memcpy(buffer.data(), text.data(), n);
  return text.size();
}

}  // namespace tarnisol::jsonparser
