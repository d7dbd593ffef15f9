// JSON texts in the forms of Go's encoding/json.
//
// Writing gives exactly the bytes Go's encoding/json encoder gives:
//   - strings escape '"' and '\' by a backslash, \n \r \t by letter, other
//     bytes below 0x20 as \u00xx (lower-case hex), '<' '>' '&' as \u003c
//     \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, and each byte of
//     invalid UTF-8 as \ufffd;
//   - a float64 in the shortest digits that read back as the same number,
//     plain unless |x| < 1e-6 or |x| >= 1e21, then in exponent form with at
//     least one exponent digit ("1e-7", "1e+21"); a float32 shortest at 32
//     bits; NaN and the infinities are refused ("json: unsupported value: NaN");
//   - byte lists as standard Base64 with padding, in a string;
//   - records as objects of their members in member order, maps as objects
//     with their keys sorted by bytes;
//   - a value with its own JSON form (MarshalJSON) inserted compacted.
//
// Two ways to write. Piece by piece, with the commas kept by a Writer:
//   std::string out;
//   json::Writer w(out);
//   w.BeginObject().Key("Name").String("x").Key("N").Int(5).EndObject();
//   if (w.Err()) ...                           // the first failure, sticky
// Or a whole value by its type, with Marshal:
//   struct Opts { std::string Name; std::vector<std::string> Targets; };
//   BOOST_DESCRIBE_STRUCT(Opts, (), (Name, Targets))
//   auto text = json::Marshal(opts);           // {"Name":"x","Targets":null}
// Marshal knows:
//   bool, integers, float, double             true, 12, 1.5
//   std::string, std::string_view, char*      strings
//   std::vector<uint8_t>                      Base64 string
//   std::vector<T>, std::span<T>, std::array  arrays
//   std::map / std::unordered_map             objects, keys sorted by bytes;
//                                             keys are texts or integers
//   std::optional<T>                          null when absent (a pointer)
//   platform::Duration                        integer nanoseconds
//   platform::Time                            RFC 3339 string, nanoseconds
//   net::IP, UUID                             their text in a string
//   a type with                               its output, validated and
//     Result<std::string> MarshalJSON() const   compacted
//   a type with                               its text in a string
//     Result<std::string> MarshalText() const
//   a Boost.Describe record                   object; members of its bases
//                                             first, then its own
// An empty list or map is written as null, as Go's encoding/json writes an unset
// one; a record may rename, drop or omit-when-empty members with
//   static json::Tag JsonTag(std::string_view member);
//
// Reading parses a text into a Value tree (nlohmann-json underneath) with
// Go's encoding/json leniencies: each byte of invalid UTF-8 in a string reads as
// U+FFFD, and so does an unpaired \ud800-\udfff escape. Objects keep their
// members in text order, duplicates included, so a reader can apply them
// the way Go's encoding/json decoder does (in order, later ones winning).
// Numbers keep their text and are converted from it when asked, correctly
// rounded. Nesting deeper than 10000 is refused ("exceeded max depth").
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/describe/bases.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "platform/codec/base64.hpp"
#include "platform/error.hpp"
#include "platform/net/net.hpp"
#include "platform/time/time.hpp"
#include "platform/traits.hpp"
#include "platform/text/uuid.hpp"

namespace tarnisol::platform::json {

// ---- writing pieces ----

// A quoted, escaped string.
void AppendString(std::string& out, std::string_view s);
void AppendBool(std::string& out, bool v);
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
// Refuse NaN and the infinities, writing nothing.
Error AppendFloat64(std::string& out, double v);
Error AppendFloat32(std::string& out, float v);
// A quoted Base64 string (standard alphabet, padded).
void AppendBase64(std::string& out, std::span<const uint8_t> b);
// `raw` as JSON with the white space between tokens removed and '<' '>' '&'
// U+2028 U+2029 inside strings escaped; refuses text that is not one JSON
// value, writing nothing.
Error AppendCompact(std::string& out, std::string_view raw);

// Standard Base64 with padding (platform/codec/base64.hpp).
using platform::DecodeBase64;
using platform::EncodeBase64;

// Writes one JSON value piece by piece, placing commas and colons. The first
// failure (a refused float, a bad raw text) sticks and the rest is ignored.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The next member's name (inside an object).
  Writer& Key(std::string_view k);
  Writer& Null();
  Writer& Bool(bool v);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Float64(double v);
  Writer& Float32(float v);
  Writer& String(std::string_view s);
  // Base64 string.
  Writer& Bytes(std::span<const uint8_t> b);
  // A JSON text of its own, compacted.
  Writer& Raw(std::string_view raw);
  // A point in time as an RFC 3339 string with up to nine fraction digits;
  // a year outside 0..9999 fails.
  Writer& Time(const platform::Time& t);
  // Any value Marshal knows.
  template <class T>
  Writer& Value(const T& v);
  // Records a failure of the caller's own (the first one sticks).
  Writer& Fail(Error err);

  const Error& Err() const { return err_; }
  std::string& out() { return out_; }

 private:
  void Sep();
  std::string& out_;
  Error err_;
  // Per open container: whether a value was written in it yet.
  std::vector<bool> first_;
  bool after_key_ = false;
};

// Member options of a record (see JsonTag above).
struct Tag {
  std::string_view name;  // empty: the member's own name
  bool omitempty = false;
  bool skip = false;
};

template <class T>
Result<std::string> Marshal(const T& v);
template <class T>
Error MarshalTo(std::string& out, const T& v);

// "json: error calling MarshalJSON for type T: <cause>", wrapping the cause.
Error MarshalerError(std::string_view type, std::string_view method, const Error& cause);

// ---- reading ----

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }

  bool Bool() const { return b_; }
  // A string's decoded text, or a number's literal text.
  const std::string& Text() const { return text_; }
  // Numbers: whether the literal has neither fraction nor exponent.
  bool IsIntegerLiteral() const { return intlit_; }
  // The number as the nearest float64 ("number 1e400" when out of range).
  Result<double> Float64() const;
  // The number as an integer in [min, max]: fails for fractions, exponents
  // and values out of range.
  Result<int64_t> Int(int64_t min, int64_t max) const;
  Result<uint64_t> Uint(uint64_t max) const;
  std::span<const Value> Items() const { return items_; }
  std::span<const Member> Members() const { return members_; }

  // The kind as Go's encoding/json names it in type errors ("number", "string").
  std::string_view KindName() const;
  // The value as compact JSON again.
  std::string Compact() const;

  // Builders (the parser uses them).
  static Value MakeNull() { return Value(); }
  static Value MakeBool(bool b);
  static Value MakeNumber(std::string text, bool integer);
  static Value MakeString(std::string s);
  static Value MakeArray(std::vector<Value> items);
  static Value MakeObject(std::vector<Member> members);

 private:
  Kind kind_ = Kind::Null;
  bool b_ = false;
  bool intlit_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// Parses one JSON value (surrounding white space allowed).
Result<Value> Parse(std::string_view text);
// The same with a cap on the members of any one object: past it the parse
// stops with `tooMany` before more is built, so text from a peer cannot
// grow a table beyond its bound.
Result<Value> Parse(std::string_view text, std::size_t maxMembers, const Error& tooMany);
// Whether the text is one valid JSON value.
bool Valid(std::string_view text);

// Whether a member name matches a record field the way Go's encoding/json
// decoder matches them (exactly, else ignoring case).
bool FieldMatch(std::string_view field, std::string_view key);

// "json: cannot unmarshal <what> into Go value of type <type>" and, with a
// record and field, "... into Go struct field <record>.<field> of type <type>".
Error UnmarshalTypeError(std::string_view what, std::string_view type, std::string_view record = {},
                         std::string_view field = {});

// ---- implementation of templates ----

namespace detail {

using platform::HasTypeName;
using platform::IsMap;
using platform::IsOptional;
using platform::IsSpan;
using platform::IsStdArray;
using platform::IsVector;

template <class T>
concept HasMarshalJSON = requires(const T& v) {
  { v.MarshalJSON() } -> std::convertible_to<Result<std::string>>;
};
template <class T>
concept HasMarshalText = requires(const T& v) {
  { v.MarshalText() } -> std::convertible_to<Result<std::string>>;
};
template <class T>
concept HasJsonTag = requires(std::string_view m) {
  { T::JsonTag(m) } -> std::convertible_to<Tag>;
};
template <class T>
std::string TypeNameOf() {
  if constexpr (HasTypeName<T>) return std::string(T::kTypeName);
  else return "value";
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) return v.empty();
  else if constexpr (IsVector<T>::value || IsSpan<T>::value || IsMap<T>::value) return v.empty();
  else if constexpr (IsStdArray<T>::value) return std::tuple_size_v<T> == 0;
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (std::is_same_v<T, Duration>) return v.Nanoseconds() == 0;
  else return false;
}

template <class T>
void Put(Writer& w, const T& v);

template <class K>
std::string KeyText(const K& k) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) return std::string(std::string_view(k));
  else if constexpr (std::is_integral_v<K> && std::is_signed_v<K>) return std::to_string(static_cast<int64_t>(k));
  else if constexpr (std::is_integral_v<K>) return std::to_string(static_cast<uint64_t>(k));
  else {
    static_assert(HasMarshalText<K>, "map keys are texts, integers or have MarshalText");
    auto r = k.MarshalText();
    return r ? *r : std::string();
  }
}

template <class T>
void PutMembers(Writer& w, const T& v) {
  using Bases = boost::describe::describe_bases<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Bases>([&](auto B) {
    using BT = typename decltype(B)::type;
    if constexpr (boost::describe::has_describe_members<BT>::value) PutMembers<BT>(w, static_cast<const BT&>(v));
  });
  using Own = boost::describe::describe_members<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Own>([&](auto D) {
    Tag tag;
    if constexpr (HasJsonTag<T>) tag = T::JsonTag(D.name);
    if (tag.skip) return;
    const auto& m = v.*D.pointer;
    if (tag.omitempty && IsEmpty(m)) return;
    w.Key(tag.name.empty() ? std::string_view(D.name) : tag.name);
    Put(w, m);
  });
}

template <class T>
void Put(Writer& w, const T& v) {
  if (w.Err()) return;
  if constexpr (HasMarshalJSON<T>) {
    auto r = v.MarshalJSON();
    if (!r) {
      w.Fail(MarshalerError(TypeNameOf<T>(), "MarshalJSON", r.error()));
      return;
    }
    std::string tmp;
    if (Error e = AppendCompact(tmp, *r)) {
      w.Fail(MarshalerError(TypeNameOf<T>(), "MarshalJSON", e));
      return;
    }
    w.Raw(tmp);
  } else if constexpr (HasMarshalText<T>) {
    auto r = v.MarshalText();
    if (!r) w.Fail(MarshalerError(TypeNameOf<T>(), "MarshalText", r.error()));
    else w.String(*r);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_enum_v<T>) {
    Put(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float32(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Float64(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(std::string_view(v));
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    if (v.empty()) w.Null();
    else w.Bytes(v);
  } else if constexpr (std::is_same_v<T, Duration>) {
    w.Int(v.Nanoseconds());
  } else if constexpr (std::is_same_v<T, Time>) {
    w.Time(v);
  } else if constexpr (std::is_same_v<T, net::IP>) {
    w.String(v.empty() ? std::string() : v.String());
  } else if constexpr (std::is_same_v<T, UUID>) {
    w.String(v.String());
  } else if constexpr (IsOptional<T>::value) {
    if (!v) w.Null();
    else Put(w, *v);
  } else if constexpr (IsVector<T>::value || IsSpan<T>::value) {
    if (v.empty()) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& x : v) Put(w, x);
    w.EndArray();
  } else if constexpr (IsStdArray<T>::value) {
    w.BeginArray();
    for (const auto& x : v) Put(w, x);
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    if (v.empty()) {
      w.Null();
      return;
    }
    std::vector<std::pair<std::string, const typename T::mapped_type*>> items;
    items.reserve(v.size());
    for (const auto& [k, x] : v) items.emplace_back(KeyText(k), &x);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    w.BeginObject();
    for (const auto& [k, x] : items) {
      w.Key(k);
      Put(w, *x);
    }
    w.EndObject();
  } else if constexpr (boost::describe::has_describe_members<T>::value) {
    w.BeginObject();
    PutMembers(w, v);
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "this type has no JSON form: describe it or give it MarshalJSON");
  }
}

}  // namespace detail

template <class T>
Writer& Writer::Value(const T& v) {
  detail::Put(*this, v);
  return *this;
}

template <class T>
Error MarshalTo(std::string& out, const T& v) {
  std::string buf;
  Writer w(buf);
  w.Value(v);
  if (w.Err()) return w.Err();
  out += buf;
  return {};
}

template <class T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  if (Error err = MarshalTo(out, v)) return Fail(err);
  return out;
}

}  // namespace tarnisol::platform::json
