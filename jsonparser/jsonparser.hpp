// Byte-level access to JSON values by key path, without building a tree.
//
// A document is a byte string handed in by the caller; it need not be valid
// JSON and is not terminated by a zero byte. One forward scan finds the value
// at a key path and hands back a view of its bytes together with its type.
// Results are views into the caller's bytes unless stated otherwise: they stay
// valid as long as those bytes do.
//
// A key path is a list of texts. An element names an object key and is
// compared byte for byte with the key's unescaped text. Where the scan meets
// an array and an element beginning with "[" is due, that element selects an
// array element and must read "[<decimal integer>]"; at an object such an
// element is compared as a key like any other.
//
// Nothing here throws; failures are the error values below or, for the typed
// reads, errors made per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace tarnisol::jsonparser {

using Error = platform::Error;

// A view of bytes: documents, values and keys.
using Bytes = std::span<const std::uint8_t>;

enum class ValueType : std::int64_t {
  NotExist = 0,
  String = 1,
  Number = 2,
  Object = 3,
  Array = 4,
  Boolean = 5,
  Null = 6,
  Unknown = 7,
};

// "non-existent", "string", ..., "unknown"; any other number gives "unknown".
std::string_view String(ValueType t);

// The fixed failures, compared by identity.
extern const Error KeyPathNotFoundError;        // "Key path not found"
extern const Error UnknownValueTypeError;       // "Unknown value type"
extern const Error MalformedJsonError;          // "Malformed JSON error"
extern const Error MalformedStringError;        // "Value is string, but can't find closing '"' symbol"
extern const Error MalformedArrayError;         // "Value is array, but can't find closing ']' symbol"
extern const Error MalformedObjectError;        // "Value looks like object, but can't find closing '}' symbol"
extern const Error MalformedValueError;         // "Value looks like Number/Boolean/None, but can't find its end: ',' or '}' symbol"
extern const Error OverflowIntegerError;        // "Value is number, but overflowed while parsing"
extern const Error MalformedStringEscapeError;  // "Encountered an invalid escape sequence in a string"
extern const Error NullValueError;              // "Value is null"

// A key path as a parameter: a view of texts, built from a braced list
// ({"a", "[0]", "b"}), a span or a vector. It refers to the caller's texts and,
// built from a braced list, lives only until the end of the full expression:
// keep one in a variable only when it views storage that outlives it.
class KeyPath {
 public:
  constexpr KeyPath() noexcept = default;
  constexpr KeyPath(std::initializer_list<std::string_view> keys) noexcept  // NOLINT: implicit
      : keys_(keys.begin(), keys.size()) {}
  constexpr KeyPath(std::span<const std::string_view> keys) noexcept : keys_(keys) {}  // NOLINT
  KeyPath(const std::vector<std::string_view>& keys) noexcept : keys_(keys) {}         // NOLINT
  template <std::size_t N>
  constexpr KeyPath(const std::string_view (&keys)[N]) noexcept : keys_(keys) {}  // NOLINT

  constexpr std::size_t size() const noexcept { return keys_.size(); }
  constexpr bool empty() const noexcept { return keys_.empty(); }
  constexpr std::string_view operator[](std::size_t i) const noexcept { return keys_[i]; }
  constexpr const std::string_view* begin() const noexcept { return keys_.data(); }
  constexpr const std::string_view* end() const noexcept { return keys_.data() + keys_.size(); }
  constexpr KeyPath first(std::size_t n) const noexcept { return KeyPath(keys_.first(n)); }
  constexpr KeyPath subpath(std::size_t from) const noexcept { return KeyPath(keys_.subspan(from)); }

 private:
  std::span<const std::string_view> keys_;
};

// A non-owning reference to a callable, for callbacks: no allocation, one
// indirect call. The callable must outlive the call it is passed to.
template <class Sig>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f) noexcept  // NOLINT: implicit, like a function pointer
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj, Args... args) -> R {
          return (*static_cast<std::add_pointer_t<F>>(obj))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

// ---- reads ----

struct GetResult {
  Bytes value;                              // a string without its quotes
  ValueType type = ValueType::NotExist;
  std::ptrdiff_t offset = -1;               // just after the value; -1 when the path is missing
  Error err;
};

// The value at the key path (the whole document's first value for an empty
// path). On a missing path the offset is -1; on a malformed value it is the
// value's start.
GetResult Get(Bytes data, KeyPath keys = {});

struct OffsetResult {
  std::ptrdiff_t offset = -1;
  Error err;
};

// Called once per array element, in order, with (value, type, offset, error);
// the error is always none. The offset of a String element is its opening
// quote + 2, of any other element its first byte.
using ArrayCallback = FunctionRef<void(Bytes, ValueType, std::ptrdiff_t, const Error&)>;

// Walks the array at the key path (the document itself without a path).
// The offset is where the walk stopped: the closing "]" or the failure.
// An empty document gives (-1, MalformedJsonError).
OffsetResult ArrayEach(Bytes data, ArrayCallback cb, KeyPath keys = {});

struct UnescapeResult {
  Bytes value;
  Error err;
};

// Decodes the escapes of a JSON string's content. Without a backslash the
// result is `in` itself. Otherwise it is written into `scratch` when that holds
// at least in.size() bytes, else into `spill` (resized to in.size()), and the
// result views the bytes written. A bad escape fails the whole call with
// MalformedStringEscapeError and an empty value.
UnescapeResult Unescape(Bytes in, std::span<std::uint8_t> scratch, std::vector<std::uint8_t>& spill);

// Called with (path index, value, type, error of reading the value); the path
// index is -1 (with MalformedJsonError) when the document is found malformed.
using EachKeyCallback = FunctionRef<void(int, Bytes, ValueType, const Error&)>;

// Reads many paths in one pass, reporting each at its first occurrence.
// Returns the index where the scan stopped after the last path was reported,
// or -1 when the document ended first or a failure stopped the scan.
std::ptrdiff_t EachKey(Bytes data, EachKeyCallback cb, std::span<const KeyPath> paths);

// Called with (key, value, type, offset just after the value); a returned
// error stops the walk and becomes its result. The key stays valid for the
// call.
using ObjectCallback = FunctionRef<Error(Bytes, Bytes, ValueType, std::ptrdiff_t)>;

// Hands every member of the object at the key path to the callback.
Error ObjectEach(Bytes data, ObjectCallback cb, KeyPath keys = {});

// ---- typed reads and value parsers ----

// A typed result; on any error the value is the zero value.
template <class T>
struct Parsed {
  T value{};
  Error err;
};

Parsed<std::string> GetString(Bytes data, KeyPath keys = {});
Parsed<std::int64_t> GetInt(Bytes data, KeyPath keys = {});
Parsed<double> GetFloat(Bytes data, KeyPath keys = {});
Parsed<bool> GetBoolean(Bytes data, KeyPath keys = {});
// The raw bytes of any value, sharing the document's storage.
Parsed<std::string_view> GetUnsafeString(Bytes data, KeyPath keys = {});

// On the raw bytes of one value, as the reads above hand them out.
Parsed<bool> ParseBoolean(Bytes b);
Parsed<std::string> ParseString(Bytes b);
// A decimal number: an optional "-", digits with an optional fraction, an
// optional exponent (".5" and "5." included), correctly rounded. Anything else
// (a "+" sign, hexadecimal, words for infinity or not-a-number) and values
// beyond the largest double give MalformedValueError; values too small for a
// double give 0 or the nearest subnormal.
Parsed<double> ParseFloat(Bytes b);
Parsed<std::int64_t> ParseInt(Bytes b);

// ---- edits ----

struct SetResult {
  std::vector<std::uint8_t> value;
  Error err;
};

// Writes the raw JSON `value` at the key path, replacing what is there or
// inserting the keys, objects and arrays that are missing. The value is
// written as given (a text carries its own quotes); new keys are written
// JSON-escaped. This form never changes `data`: the result is new storage.
SetResult Set(Bytes data, Bytes value, KeyPath keys);

// The same edit on a buffer the caller owns: on success `doc` holds the result.
// An insertion that fits doc's capacity is made in doc's own storage. On an
// error `doc` is unchanged.
Error Set(std::vector<std::uint8_t>& doc, Bytes value, KeyPath keys);

// Removes the value at the key path with its key and one separating comma. A
// missing path gives the document unchanged, an empty path an empty result.
// This form returns new storage, never longer than `data`.
std::vector<std::uint8_t> Delete(Bytes data, KeyPath keys);

// The same edit on a buffer the caller owns: left as it is when nothing is
// removed, cleared for an empty path.
void Delete(std::vector<std::uint8_t>& doc, KeyPath keys);

// ---- small byte helpers ----

// Copies as much of `text` as fits to the start of `buffer`; returns text's
// full length.
std::size_t WriteToBuffer(std::span<std::uint8_t> buffer, std::string_view text);

// A view of the text's bytes, no copy.
inline Bytes StringToBytes(std::string_view text) noexcept {
  return Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// ---- fuzz entry points: each drives one operation with one input ----

int FuzzParseString(Bytes data);
int FuzzEachKey(Bytes data);
int FuzzDelete(Bytes data);
int FuzzSet(Bytes data);
int FuzzObjectEach(Bytes data);
int FuzzParseFloat(Bytes data);
int FuzzParseInt(Bytes data);
int FuzzParseBool(Bytes data);
int FuzzTokenStart(Bytes data);
int FuzzGetString(Bytes data);
int FuzzGetFloat(Bytes data);
int FuzzGetInt(Bytes data);
int FuzzGetBoolean(Bytes data);
int FuzzGetUnsafeString(Bytes data);

}  // namespace tarnisol::jsonparser
