// The pieces every structured logging call is made of: key/value pairs
// (structured-data parameters), the message or format together with the
// source location of the call that gave it, and the operands of a format.
//
//   lg->Info("connected", {log::KV("indexer", addr), log::KV("tries", n)});
//   lg->Warnf("cache %s is full", name);
//
// The location is captured where the message text becomes a `Message`, i.e.
// at the call of the logging operation. A wrapper that logs on behalf of its
// own caller takes a `Message` itself and forwards it (with depth 4), so the
// line names the wrapper's caller.
#pragma once

#include <charconv>
#include <initializer_list>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/text/fmt.hpp"
#include "platform/located.hpp"

namespace tarnisol::log {

// One RFC 5424 structured-data parameter.
struct StructuredParam {
  std::string Name;
  std::string Value;
  bool operator==(const StructuredParam&) const = default;
};

// The pairs of one call, in the caller's order (duplicates stay). A view,
// meant as an argument only: a braced list lives until the end of the call
// it is written in, so keep a list that is named in a std::vector.
class Params {
 public:
  Params() = default;
  Params(std::initializer_list<StructuredParam> il) : s_(il.begin(), il.size()) {}  // NOLINT: implicit
  Params(const std::vector<StructuredParam>& v) : s_(v) {}                          // NOLINT: implicit
  Params(std::span<const StructuredParam> s) : s_(s) {}                             // NOLINT: implicit

  std::span<const StructuredParam> span() const { return s_; }
  auto begin() const { return s_.begin(); }
  auto end() const { return s_.end(); }
  std::size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }

 private:
  std::span<const StructuredParam> s_;
};

// A message or format text with the source location of the call that gave it.
using Message = platform::LocatedText;

// The operands of a format, type-erased; valid for the duration of the call.
struct FmtArgs {
  std::span<const platform::fmt_detail::Arg> args;
};

// The default printed form of a value, as %v prints it: texts unchanged,
// integers in decimal, floats in Go's fmt shortest form, an error by
// its message, an absent value (nullptr, a null C string, an empty optional,
// no error) as "<nil>". Types with a text form of their own take part by offering
// `std::string String() const` or a `FormatValue(FmtState&, const T&, char)`.
template <class T>
std::string ValueText(const T& value) {
  if constexpr (std::is_pointer_v<T> && std::is_convertible_v<const T&, std::string_view>) {
    // A C string may be absent (getenv of a variable that is not set).
    if (value == nullptr) return "<nil>";
    return std::string(std::string_view(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                       !std::is_same_v<T, char32_t>) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
  } else {
    return platform::Sprintf("%v", value);
  }
}

// One pair: the name as given and the value's default printed form.
template <class T>
StructuredParam KV(std::string name, const T& value) {
  return StructuredParam{std::move(name), ValueText(value)};
}

}  // namespace tarnisol::log
