// Text formatting with the verbs of Go's fmt package.
//
// Sprintf("%q: %v", name, err) formats its operands by the verbs the message
// and record texts of the system are written with:
//   %v  default form        %s  text          %d  decimal      %q  quoted
//   %x  hex (lower)  %X  hex (upper)  %o %b  octal, binary     %c  character
//   %U  U+hhhh (%#U adds the quoted character when printable)
//   %f %e %g  floats (%.2f and friends)       %t  boolean
//   %T  the operand's type name               %w  an error (Errorf wraps it)
//   %%  a percent sign
// Flags '#', '+', '-', ' ', '0', width and precision (also '*') work as in
// Go's fmt. Wrong or missing operands print "%!d(string=x)", "%!d(MISSING)".
//
// Operands: bool, integers, floats, texts, char32_t (a character: %v prints
// its number, as Go's rune), Error, nullptr, std::optional, spans and
// vectors ("[a b]", with %#v "[]int{1, 2}"), maps ("map[k:v]"), and user types
// that offer either
//   std::string String() const            (a "Stringer": %v %s %q %x use it)
// or a free function found by lookup
//   void FormatValue(FmtState&, const T&, char verb)
// or, for records, their members by name
//   void Fields(FieldSink& f) const { f("A", a); f("B", b); }
// which print as Go's fmt prints a struct: %v "{1 x}", %+v "{A:1 B:x}",
// %#v "main.T{A:1, B:"x"}" (the name from kTypeName).
// A type's name for %T comes from `static constexpr std::string_view
// kTypeName` in the type, or from a GoTypeName specialisation.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/error.hpp"
#include "platform/traits.hpp"

namespace tarnisol::platform {

// Flags and sizes of one verb.
struct FmtSpec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool plusV = false, sharpV = false;  // %+v, %#v
  int width = -1, prec = -1;           // -1: not given
};

// The output under construction and the spec of the verb being formatted.
struct FmtState {
  std::string& out;
  FmtSpec spec;
  // Pads `body` to the width by the flags, then appends it.
  void Pad(std::string_view body);
};

// The name a type prints with %T ("int", "string", "[]uint8").
template <class T, class = void>
struct GoTypeName {
  static std::string Get() { return "?"; }
};

namespace fmt_detail {

enum class Kind : uint8_t { Nil, Bool, Int, Uint, Float32, Float64, String, Bytes, Rune, Error, Custom };

struct Arg {
  Kind kind = Kind::Nil;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
  };
  std::string_view s;
  const Error* err = nullptr;
  const void* obj = nullptr;
  void (*custom)(FmtState&, const void*, char) = nullptr;
  std::string (*type_name)() = nullptr;
  int bits = 64;  // integer size, for %x of negative numbers and %T
  Arg() : u(0) {}
};

template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept HasFormatValue = requires(FmtState& st, const T& t) { FormatValue(st, t, 'v'); };

using platform::HasTypeName;

template <class T>
concept Range = requires(const T& t) {
  std::begin(t);
  std::end(t);
} && !std::is_convertible_v<T, std::string_view>;

using platform::IsMap;
using platform::IsOptional;

void FormatOne(FmtState& st, const Arg& a, char verb);

template <class T>
Arg MakeArg(const T& v);

// Receives the members of a record, one call per member in order.
struct FieldSink {
  FmtState& st;
  char verb;
  bool first = true;
  template <class V>
  void operator()(std::string_view name, const V& value);
};

template <class T>
concept HasFields = requires(const T& t, FieldSink& sink) { t.Fields(sink); };

template <class R>
void FormatRange(FmtState& st, const void* p, char verb);
template <class M>
void FormatMap(FmtState& st, const void* p, char verb);

}  // namespace fmt_detail

using fmt_detail::FieldSink;

// Type names of the built-in kinds.
#define TARNISOL_GO_TYPE_NAME(T, name) \
  template <>                          \
  struct GoTypeName<T> {               \
    static std::string Get() { return name; } \
  };
TARNISOL_GO_TYPE_NAME(bool, "bool")
TARNISOL_GO_TYPE_NAME(int, "int")
TARNISOL_GO_TYPE_NAME(long, "int")
TARNISOL_GO_TYPE_NAME(long long, "int64")
TARNISOL_GO_TYPE_NAME(signed char, "int8")
TARNISOL_GO_TYPE_NAME(short, "int16")
TARNISOL_GO_TYPE_NAME(unsigned int, "uint32")
TARNISOL_GO_TYPE_NAME(unsigned long, "uint")
TARNISOL_GO_TYPE_NAME(unsigned long long, "uint64")
TARNISOL_GO_TYPE_NAME(unsigned char, "uint8")
TARNISOL_GO_TYPE_NAME(unsigned short, "uint16")
TARNISOL_GO_TYPE_NAME(char32_t, "int32")
TARNISOL_GO_TYPE_NAME(float, "float32")
TARNISOL_GO_TYPE_NAME(double, "float64")
TARNISOL_GO_TYPE_NAME(std::string, "string")
TARNISOL_GO_TYPE_NAME(std::string_view, "string")
TARNISOL_GO_TYPE_NAME(const char*, "string")
TARNISOL_GO_TYPE_NAME(char*, "string")
TARNISOL_GO_TYPE_NAME(std::nullptr_t, "<nil>")
TARNISOL_GO_TYPE_NAME(Error, "*errors.errorString")
#undef TARNISOL_GO_TYPE_NAME

template <class T>
struct GoTypeName<T, std::enable_if_t<fmt_detail::HasTypeName<T>>> {
  static std::string Get() { return std::string(T::kTypeName); }
};
template <class T, class A>
struct GoTypeName<std::vector<T, A>> {
  static std::string Get() { return "[]" + GoTypeName<T>::Get(); }
};
template <class T, std::size_t N>
struct GoTypeName<std::span<T, N>> {
  static std::string Get() { return "[]" + GoTypeName<std::remove_const_t<T>>::Get(); }
};
template <class K, class V, class C, class A>
struct GoTypeName<std::map<K, V, C, A>> {
  static std::string Get() { return "map[" + GoTypeName<K>::Get() + "]" + GoTypeName<V>::Get(); }
};
template <class K, class V, class H, class E, class A>
struct GoTypeName<std::unordered_map<K, V, H, E, A>> {
  static std::string Get() { return "map[" + GoTypeName<K>::Get() + "]" + GoTypeName<V>::Get(); }
};
template <std::size_t N>
struct GoTypeName<char[N]> {
  static std::string Get() { return "string"; }
};
template <class T>
struct GoTypeName<T*, std::enable_if_t<!std::is_same_v<std::remove_const_t<T>, char>>> {
  static std::string Get() { return "*" + GoTypeName<std::remove_const_t<T>>::Get(); }
};

// The %T name of a value.
template <class T>
std::string TypeName(const T&) {
  return GoTypeName<std::remove_cvref_t<T>>::Get();
}

namespace fmt_detail {

template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  Arg a;
  a.type_name = &GoTypeName<U>::Get;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    a.kind = Kind::Nil;
  } else if constexpr (std::is_same_v<U, bool>) {
    a.kind = Kind::Bool;
    a.b = v;
  } else if constexpr (std::is_same_v<U, char32_t>) {
    a.kind = Kind::Rune;
    a.i = static_cast<int64_t>(static_cast<int32_t>(v));
    a.bits = 32;
  } else if constexpr (std::is_same_v<U, char>) {
    a.kind = Kind::Rune;
    a.i = static_cast<unsigned char>(v);
    a.bits = 32;
  } else if constexpr (std::is_enum_v<U> && !HasFormatValue<U>) {
    // Enumerations print their number unless they offer FormatValue.
    using B = std::underlying_type_t<U>;
    return MakeArg(static_cast<B>(v));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = Kind::Int;
    a.i = v;
    a.bits = sizeof(U) * 8;
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = Kind::Uint;
    a.u = v;
    a.bits = sizeof(U) * 8;
  } else if constexpr (std::is_same_v<U, float>) {
    a.kind = Kind::Float32;
    a.f = v;
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = Kind::Float64;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_same_v<U, Error>) {
    a.kind = v ? Kind::Error : Kind::Nil;
    a.err = &v;
    if (!v) a.type_name = &GoTypeName<std::nullptr_t>::Get;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    a.kind = Kind::String;
    a.s = std::string_view(v);
  } else if constexpr (HasFormatValue<U>) {
    a.kind = Kind::Custom;
    a.obj = &v;
    a.custom = [](FmtState& st, const void* p, char verb) { FormatValue(st, *static_cast<const U*>(p), verb); };
  } else if constexpr (Stringer<U>) {
    a.kind = Kind::Custom;
    a.obj = &v;
    a.custom = [](FmtState& st, const void* p, char verb) {
      const U& x = *static_cast<const U*>(p);
      std::string s = x.String();
      Arg sa;
      sa.kind = Kind::String;
      sa.s = s;
      FormatOne(st, sa, verb);
    };
  } else if constexpr (HasFields<U>) {
    a.kind = Kind::Custom;
    a.obj = &v;
    a.custom = [](FmtState& st, const void* p, char verb) {
      // %v "{1 x}", %+v "{A:1 B:x}", %#v "main.T{A:1, B:\"x\"}".
      if (st.spec.sharpV) st.out += GoTypeName<U>::Get();
      st.out += '{';
      FieldSink sink{st, verb};
      static_cast<const U*>(p)->Fields(sink);
      st.out += '}';
    };
  } else if constexpr (IsOptional<U>::value) {
    if (!v) {
      a.kind = Kind::Nil;
      a.type_name = &GoTypeName<std::nullptr_t>::Get;
    } else {
      return MakeArg(*v);
    }
  } else if constexpr (std::is_same_v<U, std::vector<uint8_t>> || std::is_same_v<U, std::span<const uint8_t>>) {
    a.kind = Kind::Bytes;
    a.s = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
  } else if constexpr (IsMap<U>::value) {
    a.kind = Kind::Custom;
    a.obj = &v;
    a.custom = &FormatMap<U>;
  } else if constexpr (Range<U>) {
    a.kind = Kind::Custom;
    a.obj = &v;
    a.custom = &FormatRange<U>;
  } else {
    static_assert(sizeof(U) == 0, "type cannot be formatted: give it String() or FormatValue");
  }
  return a;
}

template <class V>
void FieldSink::operator()(std::string_view name, const V& value) {
  if (!first) st.out += st.spec.sharpV ? ", " : " ";
  first = false;
  if (st.spec.plusV || st.spec.sharpV) {
    st.out += name;
    st.out += ':';
  }
  FmtState inner{st.out, st.spec};
  FormatOne(inner, MakeArg(value), verb);
}

template <class R>
void FormatRange(FmtState& st, const void* p, char verb) {
  const R& r = *static_cast<const R*>(p);
  // %#v: Go syntax, "[]int{1, 2}".
  const bool goSyntax = verb == 'v' && st.spec.sharpV;
  if (goSyntax) {
    st.out += GoTypeName<R>::Get();
    st.out += '{';
  } else {
    st.out += '[';
  }
  bool first = true;
  FmtSpec spec = st.spec;
  for (const auto& e : r) {
    if (!first) st.out += goSyntax ? ", " : " ";
    first = false;
    FmtState inner{st.out, spec};
    FormatOne(inner, MakeArg(e), verb);
  }
  st.out += goSyntax ? '}' : ']';
}

template <class M>
void FormatMap(FmtState& st, const void* p, char verb) {
  const M& m = *static_cast<const M*>(p);
  // Keys print in sorted order.
  std::vector<const typename M::value_type*> items;
  for (const auto& kv : m) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
  const bool goSyntax = verb == 'v' && st.spec.sharpV;
  if (goSyntax) {
    st.out += GoTypeName<M>::Get();
    st.out += '{';
  } else {
    st.out += "map[";
  }
  FmtSpec spec = st.spec;
  bool first = true;
  for (auto* kv : items) {
    if (!first) st.out += goSyntax ? ", " : " ";
    first = false;
    FmtState k{st.out, spec};
    FormatOne(k, MakeArg(kv->first), verb);
    st.out += ':';
    FmtState v{st.out, spec};
    FormatOne(v, MakeArg(kv->second), verb);
  }
  st.out += goSyntax ? '}' : ']';
}

std::string Format(std::string_view format, std::span<const Arg> args);
// The operands of %w in `format`, as positions into args.
std::vector<std::size_t> WrapPositions(std::string_view format, std::span<const Arg> args);

}  // namespace fmt_detail

// Go-style formatted text.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const fmt_detail::Arg list[sizeof...(A) + 1] = {fmt_detail::MakeArg(args)...};
  return fmt_detail::Format(format, std::span<const fmt_detail::Arg>(list, sizeof...(A)));
}

// The default forms of the operands, separated by blanks where neither
// neighbour is a text (Go's fmt.Sprint).
template <class... A>
std::string Sprint(const A&... args) {
  const fmt_detail::Arg list[sizeof...(A) + 1] = {fmt_detail::MakeArg(args)...};
  std::string out;
  for (std::size_t i = 0; i < sizeof...(A); i++) {
    if (i > 0 && list[i].kind != fmt_detail::Kind::String && list[i - 1].kind != fmt_detail::Kind::String) out += ' ';
    FmtState st{out, {}};
    fmt_detail::FormatOne(st, list[i], 'v');
  }
  return out;
}

// An error whose text is the formatted text and which wraps the errors given
// to %w.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const fmt_detail::Arg list[sizeof...(A) + 1] = {fmt_detail::MakeArg(args)...};
  std::span<const fmt_detail::Arg> span(list, sizeof...(A));
  std::string text = fmt_detail::Format(format, span);
  std::vector<Error> causes;
  for (std::size_t pos : fmt_detail::WrapPositions(format, span)) causes.push_back(*list[pos].err);
  return WrapError(std::move(text), std::move(causes));
}

// The text in double quotes with the backslash escapes of Go's strconv.Quote.
std::string Quote(std::string_view s);
// Like Quote, escaping every non-ASCII character too.
std::string QuoteToASCII(std::string_view s);
// The character in single quotes.
std::string QuoteRune(char32_t r);
// Whether the text can stand between backquotes unchanged.
bool CanBackquote(std::string_view s);

// The shortest text that reads back as the same number, in Go's fmt %v
// form ("1e+06", "0.0001", "1.5e-05", "+Inf", "NaN"); bits is 32 or 64.
std::string FormatFloat(double f, char fmt, int prec, int bits);

}  // namespace tarnisol::platform
