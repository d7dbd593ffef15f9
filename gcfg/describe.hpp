// Run-time descriptions of option records and of the values in them.
//
// The configuration reader, the environment fallbacks, deep copies of default
// records, the JSON form of options and the plugin registry all walk option
// records without knowing their C++ types. They do it through one TypeInfo
// per type, obtained with TypeOf<T>(), and through Ref, a (TypeInfo, pointer)
// pair naming one value.
//
// Describing a record takes one line, Boost.Describe's, at namespace scope
// beside the record; embedded records are public bases:
//
//   struct logconfig { std::string Log_Dir; std::string Log_Level; };
//   BOOST_DESCRIBE_STRUCT(logconfig, (), (Log_Dir, Log_Level))
//
//   struct global : logconfig { uint16_t Web_Port = 0; std::vector<std::string> Peer; };
//   BOOST_DESCRIBE_STRUCT(global, (logconfig), (Web_Port, Peer))
//
// and, only where members need options, a side table of member tags (the
// member's name and its option text, the same text the reader parses):
//
//   TARNISOL_GCFG_TAGS(global, (Web_Port, ",int=d"), (Peer, "peer-address"))
//
// A tag is a comma-separated list. Its first element is the name that
// replaces the member's own name for matching (empty: the member's name); the
// others are recognised by prefix: "int=" plus letters d/h/o (accepted
// integer notations), "section=raw" (a map member holding a raw section),
// "ident=regex" or "ident=default" (the identifier mode of the section's
// variable names). So the options alone are written with a leading comma.
// An embedded record's tag is keyed by its short type name ("logconfig").
//
// Only described members exist for the reader. A member is exported (may be
// set) when its name begins with an upper-case letter; an embedded record's
// name is its type's short name, so an embedded record of a lower-case type
// is not itself a candidate, while its exported members are.
//
// Types and their kinds:
//   bool                                  Bool
//   int8_t int16_t int32_t                Int8 Int16 Int32
//   long (int64_t on this platform)       Int      (the word-sized integer)
//   char32_t                              Int32    (a character, Go's rune)
//   long long                             Int64
//   uint8_t uint16_t uint32_t             Uint8 Uint16 Uint32
//   unsigned long (uint64_t)              Uint     (the word-sized unsigned)
//   unsigned long long                    Uint64
//   float double                          Float32 Float64
//   boost::multiprecision::cpp_int        BigInt   ("big.Int": an integer of unbounded size,
//                                           as is any class integer type without bounds;
//                                           its users include the library's header)
//   std::string                           String
//   std::string_view                      String (read only: no set_string)
//   enumerations                          the kind of the underlying type, named
//   Named<Tag, T>                         the kind of T, named (a distinct type)
//   a class around one number with        the kind of that member, named
//     `static constexpr auto kNamedScalar = &T::member`
//   described records                     Struct, named
//   std::vector<uint8_t>, std::span of    Bytes ("[]uint8"; the list operations
//     (const) uint8_t, a class with         of a Slice, none that grow a view)
//     `static constexpr bool kByteList`
//   std::vector<E>, std::span<E>          Slice (an anonymous list; a span has no append)
//   a record deriving from std::vector<E> Slice, named
//   std::array<E, N>                      Array
//   std::map / std::unordered_map<K, V>   Map
//   a record deriving from one, with      Map, named
//     `using map_type = std::map<K, V>;`
//   std::shared_ptr/unique_ptr/optional   Pointer (a plain reference; may be absent)
//   E* (E an object type)                 Pointer (never allocated through here)
//   abstract classes                      Interface, named
//   platform::Error                       Interface "error" (one operation, Error)
//   Ref, CRef, std::variant               Interface "interface {}" (a value of any type)
//   R(A...), R(*)(A...), and W<R(A...)>   Func (W any one-parameter template over a
//                                           function type: std::function, FunctionRef)
//   anything else                         Opaque (only its UnmarshalText, if any)
// Records and interfaces described with BOOST_DESCRIBE_STRUCT list their
// public operations beside their members (an overload by its signature:
// `(std::string(int) const) Name`); those become Methods(), bases' included.
// A function type's parameters are the decayed parameter types; its results
// follow Signature, and a described record with `static constexpr bool
// kResults = true` stands for its members as results.
// A type offering `platform::Error UnmarshalText(std::string_view)` decodes
// configuration values itself; one offering `std::string String() const` has
// a text form.
//
// Type names follow Go's reflect names: "uint8", "string",
// "[]string", "map[string]*main.override", "*config.IngestConfig". A type's
// name is its `static constexpr std::string_view kTypeName` when it has one,
// else a platform::GoTypeName specialisation, else "<namespace>.<name>" from
// its C++ name ("tarnisol::loadbalancer::global" gives "loadbalancer.global").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <concepts>

#include <boost/describe/bases.hpp>
#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/preprocessor/punctuation/comma_if.hpp>
#include <boost/preprocessor/seq/for_each_i.hpp>
#include <boost/preprocessor/stringize.hpp>
#include <boost/preprocessor/tuple/elem.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>

#include "platform/error.hpp"
#include "platform/text/fmt.hpp"
#include "platform/traits.hpp"

namespace tarnisol::gcfg {

enum class Kind : uint8_t {
  Opaque,
  Bool,
  Int,  // word-sized signed
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,  // word-sized unsigned
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  String,
  Struct,
  Slice,
  Map,
  Pointer,
  Bytes,      // a list of bytes ([]byte)
  Array,      // a list of fixed length
  Interface,  // a set of operations (an abstract class; the error type)
  Func,       // a function: parameters and results
  BigInt,     // an integer of unbounded size
};

// "bool", "int", ..., "string", "struct", "slice", "map", "ptr", "bytes",
// "array", "interface", "func", "bigint", "opaque".
std::string_view KindName(Kind k);
bool IsSignedKind(Kind k);
bool IsUnsignedKind(Kind k);
inline bool IsIntKind(Kind k) { return IsSignedKind(k) || IsUnsignedKind(k); }

struct TypeInfo;

// The parameters and results of a function type. Results follow
// Go's conventions: a Result<T> gives (T, error), a pair or tuple its
// members, an Error (error), void nothing.
struct Signature {
  std::vector<const TypeInfo*> in;
  std::vector<const TypeInfo*> out;
};

// One operation of a type: its name and its function type (without the
// receiver).
struct Method {
  std::string name;
  const TypeInfo* type = nullptr;
};

// A reference to one value of a described type.
struct Ref {
  const TypeInfo* type = nullptr;
  void* ptr = nullptr;
  explicit operator bool() const { return type != nullptr && ptr != nullptr; }
};
struct CRef {
  const TypeInfo* type = nullptr;
  const void* ptr = nullptr;
  CRef() = default;
  CRef(const TypeInfo* t, const void* p) : type(t), ptr(p) {}
  CRef(Ref r) : type(r.type), ptr(r.ptr) {}  // NOLINT: implicit
  explicit operator bool() const { return type != nullptr && ptr != nullptr; }
};

// The members of a tag text.
struct Tag {
  std::string ident;        // first element
  std::string intMode;      // after "int="
  std::string sectionMode;  // after "section="
  std::string identMode;    // after "ident="
};
Tag ParseTag(std::string_view text);

// One member of a record.
struct Field {
  std::string name;               // "Log_Dir"; an embedded record's short type name
  const TypeInfo* type = nullptr;
  std::string tag;                // the member's option text ("" when none)
  Tag parsed;                     // the same, parsed
  bool embedded = false;          // a public base
  bool exported = false;          // name begins with an upper-case letter
  bool asciiName = true;          // the name is ASCII alone (matching folds it bytewise)
  void* (*addr)(void* record) = nullptr;

  Ref In(void* record) const { return {type, addr(record)}; }
  CRef In(const void* record) const { return {type, addr(const_cast<void*>(record))}; }
};

// The description of one type. Operations that do not apply to its kind are
// null.
struct TypeInfo {
  Kind kind = Kind::Opaque;
  std::string name;   // the type's name for messages ("uint8", "config.IngestConfig")
  bool named = false; // a distinct named type (enumeration, Named<>, record)
  int bits = 0;       // width of numbers

  // Every type.
  void (*reset)(void*) = nullptr;                         // set to the zero value
  bool (*is_zero)(const void*) = nullptr;                 // equals the zero value
  void (*assign)(void* dst, const void* src) = nullptr;   // copy assignment (null when not copyable)
  std::shared_ptr<void> (*make)() = nullptr;              // a new zero value

  // Bool, integers, floats, String.
  bool (*get_bool)(const void*) = nullptr;
  void (*set_bool)(void*, bool) = nullptr;
  int64_t (*get_int)(const void*) = nullptr;
  void (*set_int)(void*, int64_t) = nullptr;
  uint64_t (*get_uint)(const void*) = nullptr;
  void (*set_uint)(void*, uint64_t) = nullptr;
  double (*get_float)(const void*) = nullptr;
  void (*set_float)(void*, double) = nullptr;
  std::string_view (*get_string)(const void*) = nullptr;
  void (*set_string)(void*, std::string_view) = nullptr;

  // BigInt: stores the number written by `digits` (at least one, each a
  // digit of `base`: 2, 8, 10 or 16, letters in either case), negated when
  // `neg`. Its decimal text is to_string's.
  void (*set_digits)(void*, bool neg, std::string_view digits, int base) = nullptr;

  // Struct: the members, bases first, then in declaration order.
  const std::vector<Field>& (*fields)() = nullptr;

  // Slice (elem), Map (key, elem), Pointer (elem).
  const TypeInfo* elem = nullptr;
  const TypeInfo* key = nullptr;
  std::size_t (*len)(const void*) = nullptr;   // Slice, Map
  void (*clear)(void*) = nullptr;              // Slice, Map: remove every element
  void* (*index)(void*, std::size_t) = nullptr;    // Slice
  void* (*append)(void*) = nullptr;               // Slice: a new zero element at the end
  void (*pop_back)(void*) = nullptr;              // Slice
  void* (*find)(void* map, const void* key) = nullptr;    // Map: the value or nullptr
  void* (*insert)(void* map, const void* key) = nullptr;  // Map: the value, made zero when new
  // Map: calls fn(key, value) for each entry until it returns false.
  void (*each)(void* map, const std::function<bool(const void* key, void* value)>& fn) = nullptr;
  void* (*deref)(void*) = nullptr;     // Pointer: the value referred to, or nullptr
  void* (*alloc)(void*) = nullptr;     // Pointer: refer to a new zero value and return it
  void (*release)(void*) = nullptr;    // Pointer: refer to nothing

  // Optional abilities.
  platform::Error (*unmarshal_text)(void*, std::string_view) = nullptr;
  std::string (*to_string)(const void*) = nullptr;

  // Named types other than records and interfaces: the same type without its
  // name ("uint8" under "desctest.Color").
  const TypeInfo* underlying = nullptr;
  // Array: the number of elements.
  std::size_t length = 0;
  // Func: parameters and results.
  const Signature* signature = nullptr;
  // Records and interfaces: the operations, in name order, those of public
  // bases included (Go's promoted methods).
  const std::vector<Method>& (*methods)() = nullptr;

  // The members of a Struct (empty for other kinds).
  std::span<const Field> Fields() const {
    if (fields == nullptr) return {};
    return fields();
  }
  // The short name of a named type: the part after the last '.'.
  std::string_view ShortName() const;
  std::span<const Method> Methods() const {
    if (methods == nullptr) return {};
    return methods();
  }
  // The operation of that name, or nullptr.
  const Method* MethodByName(std::string_view n) const;
  // The type itself when it has no separate underlying description.
  const TypeInfo* Underlying() const { return underlying != nullptr ? underlying : this; }
};

// A named description of T under another name: a type Go source writes
// as `type EntryTag uint16` while C++ has only an alias. It has T's kind and
// operations, is named, and has T's description as its underlying type.
//   struct EntryTagName { static constexpr std::string_view kTypeName = "entry.EntryTag"; };
//   const TypeInfo* t = NamedAs<EntryTagName, uint16_t>();
template <class Tag, class T>
const TypeInfo* NamedAs();

// A distinct named type over T (Go's `type Word string`): it has
// T's kind but counts as a type of its own. Tag gives the name:
//   struct WordTag { static constexpr std::string_view kTypeName = "main.Word"; };
//   using Word = gcfg::Named<WordTag, std::string>;
template <class Tag, class T>
struct Named {
  T value{};
  Named() = default;
  Named(T v) : value(std::move(v)) {}  // NOLINT: implicit
  auto operator<=>(const Named&) const = default;
  bool operator==(const Named&) const = default;
  static constexpr std::string_view kTypeName = Tag::kTypeName;
};

// One entry of a tag table.
struct MemberTag {
  std::string_view member;
  std::string_view tag;
};

// The description of T (built once, on first use; safe from any thread).
template <class T>
const TypeInfo* TypeOf();

template <class T>
Ref RefOf(T& v) {
  return {TypeOf<T>(), &v};
}
template <class T>
CRef CRefOf(const T& v) {
  return {TypeOf<T>(), &v};
}

// The name T has in messages (see above); for any type, described or not.
template <class T>
std::string TypeNameOf();

// Copies src into dst (of the same type) member by member: exported members
// and embedded records of records, every element of lists and maps, and a
// new value for every present reference, so that nothing is shared. Types of
// kind Opaque are copy-assigned. Fails only when the types differ or a value
// cannot be copied.
platform::Error DeepCopy(Ref dst, CRef src);


// Whether a member name is exported (its first character is upper case).
bool IsExported(std::string_view name);

// ---- implementation ----

namespace describe_detail {

std::string GoNameFromCpp(std::string_view demangled);
std::string Demangle(const char* mangled);
[[noreturn]] void BadTag(std::string_view type, std::string_view member);

template <class T>
concept HasUnmarshalText = requires(T& t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::same_as<platform::Error>;
};
template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasTags = requires(const T* p) { tarnisol_gcfg_tags(p); };
using platform::HasTypeName;
using platform::IsMap;
using platform::IsSpan;
using platform::IsStdArray;
// A list of values; std::vector<bool> packs bits and has no element to point at.
template <class T>
concept IsListVector = platform::IsVector<T>::value && !std::is_same_v<typename T::value_type, bool>;
// A distinct named map type: a record deriving publicly from a std::map
// that says so with `using map_type = std::map<...>;` (Go's
// `type Formats map[string]*Format`, which may carry operations).
template <class T>
concept NamedMapType = requires { typename T::map_type; } && IsMap<typename T::map_type>::value &&
                       std::is_base_of_v<typename T::map_type, T>;
template <class T>
struct IsPointer : std::false_type {};
template <class E>
struct IsPointer<std::shared_ptr<E>> : std::true_type {
  using elem = E;
};
template <class E>
struct IsPointer<std::unique_ptr<E>> : std::true_type {
  using elem = E;
};
template <class E>
struct IsPointer<std::optional<E>> : std::true_type {
  using elem = E;
};
template <class T>
struct IsNamed : std::false_type {};
template <class Tag, class U>
struct IsNamed<Named<Tag, U>> : std::true_type {
  using base = U;
};
// A class of our own around one number that names that member with `static
// constexpr auto kNamedScalar = &T::member`: a named number like Named.
template <class T>
concept NamedScalarClass = std::is_class_v<T> && requires { T::kNamedScalar; } &&
                           std::is_member_object_pointer_v<std::remove_cv_t<decltype(T::kNamedScalar)>>;
template <class T>
  requires NamedScalarClass<T>
struct IsNamed<T> : std::true_type {
  using base = std::remove_cvref_t<decltype(std::declval<T&>().*T::kNamedScalar)>;
};

// Lists of bytes: Go's []byte. A class of our own says so with
// `static constexpr bool kByteList = true` and offers data() and size().
template <class T>
concept ByteView = requires(const T& v) {
  requires T::kByteList;
  { v.data() } -> std::convertible_to<const uint8_t*>;
  { v.size() } -> std::convertible_to<std::size_t>;
};
template <class T>
concept ByteList = std::is_same_v<T, std::vector<uint8_t>> || std::is_same_v<T, std::span<uint8_t>> ||
                   std::is_same_v<T, std::span<const uint8_t>> || ByteView<T>;
template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};
// A record deriving publicly from a std::vector: Go's `type X []E`.
template <class T>
concept DerivedVector = requires {
  typename T::value_type;
  typename T::allocator_type;
} && !IsListVector<T> && std::is_class_v<T> &&
                        std::is_base_of_v<std::vector<typename T::value_type, typename T::allocator_type>, T>;
template <class T>
concept RawObjectPointer = std::is_pointer_v<T> && std::is_object_v<std::remove_pointer_t<T>>;

// Function types: plain, through a pointer, or held by a one-parameter
// template over a function type (std::function, FunctionRef).
template <class T>
struct FnType : std::false_type {};
template <class R, class... A>
struct FnType<R(A...)> : std::true_type {
  using type = R(A...);
};
template <class R, class... A>
struct FnType<R(A...) noexcept> : std::true_type {
  using type = R(A...);
};
template <class R, class... A>
struct FnType<R (*)(A...)> : std::true_type {
  using type = R(A...);
};
template <class R, class... A>
struct FnType<R (*)(A...) noexcept> : std::true_type {
  using type = R(A...);
};
template <template <class> class W, class R, class... A>
struct FnType<W<R(A...)>> : std::true_type {
  using type = R(A...);
};

// The function type of a member function, without the receiver.
template <class P>
struct MemFn;
#define TARNISOL_GCFG_MEMFN_(q)                        \
  template <class R, class C, class... A>             \
  struct MemFn<R (C::*)(A...) q> {                    \
    using type = R(A...);                             \
  };
TARNISOL_GCFG_MEMFN_()
TARNISOL_GCFG_MEMFN_(const)
TARNISOL_GCFG_MEMFN_(noexcept)
TARNISOL_GCFG_MEMFN_(const noexcept)
TARNISOL_GCFG_MEMFN_(&)
TARNISOL_GCFG_MEMFN_(const&)
#undef TARNISOL_GCFG_MEMFN_

template <class T>
concept Described = boost::describe::has_describe_members<T>::value && boost::describe::has_describe_bases<T>::value;
// A record that stands for several results of one call, described with
// `static constexpr bool kResults = true;`: its members are the results.
template <class T>
concept ResultsRecord = Described<T> && requires { T::kResults; } && T::kResults;

// An integer class of unbounded size (Boost.Multiprecision's cpp_int and
// its kin), known by its numeric limits so that this header need not include
// the library's.
template <class T>
concept BigInteger = std::is_class_v<T> && std::numeric_limits<T>::is_specialized &&
                     std::numeric_limits<T>::is_integer && !std::numeric_limits<T>::is_bounded &&
                     requires(T& v, const T& c, uint64_t w) {
                       T(w);
                       v *= c;
                       v += c;
                       v = c * c;
                       v = -c;
                       { c.str() } -> std::convertible_to<std::string>;
                     };

// The value of digits (each valid for base), taken `per` digits to a 64-bit
// word and joined in halves: v = high * base^len(low) + low, with the powers
// kept from one join to the next, so that a long number costs a few large
// multiplications rather than one multiplication by a word per 19 digits.
template <class T>
T DigitsValue(std::string_view d, uint64_t base, std::size_t per, std::vector<T>& powers) {
  if (d.size() <= per) {
    uint64_t word = 0;
    for (char c : d) word = word * base + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    return T(word);
  }
  std::size_t len = per, k = 0;
  for (; len * 2 < d.size(); len *= 2) k++;
  while (powers.size() <= k) {
    if (powers.empty()) {
      uint64_t p = 1;
      for (std::size_t i = 0; i < per; i++) p *= base;
      powers.emplace_back(p);
    } else {
      powers.push_back(powers.back() * powers.back());
    }
  }
  T v = DigitsValue(d.substr(0, d.size() - len), base, per, powers);
  v *= powers[k];
  v += DigitsValue(d.substr(d.size() - len), base, per, powers);
  return v;
}

// set_digits of a BigInteger.
template <class T>
void SetDigits(void* p, bool neg, std::string_view digits, int base) {
  // As many digits as a 64-bit word holds.
  const std::size_t per = base == 10 ? 19 : base == 16 ? 15 : base == 8 ? 21 : 63;
  std::vector<T> powers;
  T v = DigitsValue<T>(digits, static_cast<uint64_t>(base), per, powers);
  if (neg) v = -v;
  *static_cast<T*>(p) = std::move(v);
}

// The results of a function returning R, one call of add.operator()<X>() each.
template <class R>
struct Results {
  template <class Add>
  static void Each(Add&& add) {
    if constexpr (ResultsRecord<R>) {
      boost::mp11::mp_for_each<boost::describe::describe_members<R, boost::describe::mod_public>>([&](auto d) {
        using D = decltype(d);
        add.template operator()<std::remove_cvref_t<decltype(std::declval<R&>().*D::pointer)>>();
      });
    } else {
      add.template operator()<R>();
    }
  }
};
template <>
struct Results<void> {
  template <class Add>
  static void Each(Add&&) {}
};
template <class T>
struct Results<std::expected<T, platform::Error>> {
  template <class Add>
  static void Each(Add&& add) {
    // A Result of a pair or tuple gives its members, then the error.
    if constexpr (requires { std::tuple_size<T>::value; } && !IsStdArray<T>::value) Results<T>::Each(add);
    else if constexpr (!std::is_void_v<T>) add.template operator()<T>();
    add.template operator()<platform::Error>();
  }
};
template <class A, class B>
struct Results<std::pair<A, B>> {
  template <class Add>
  static void Each(Add&& add) {
    add.template operator()<A>();
    add.template operator()<B>();
  }
};
template <class... A>
struct Results<std::tuple<A...>> {
  template <class Add>
  static void Each(Add&& add) {
    (add.template operator()<A>(), ...);
  }
};

template <class T>
std::string NameOf();

// "func(uint8, []uint8) (entry.EnumeratedData, error)".
std::string FuncName(const std::vector<std::string>& in, const std::vector<std::string>& out);

template <class F>
struct FuncNames;
template <class R, class... A>
struct FuncNames<R(A...)> {
  static std::string Get() {
    std::vector<std::string> in{NameOf<std::remove_cvref_t<A>>()...};
    std::vector<std::string> out;
    Results<std::remove_cv_t<R>>::Each([&]<class X>() { out.push_back(NameOf<std::remove_cvref_t<X>>()); });
    return FuncName(in, out);
  }
};

template <class F>
struct SignatureBuilder;
template <class R, class... A>
struct SignatureBuilder<R(A...)> {
  static const Signature* Get() {
    static const Signature sig = [] {
      Signature s;
      s.in = {TypeOf<std::remove_cvref_t<A>>()...};
      Results<std::remove_cv_t<R>>::Each([&]<class X>() { s.out.push_back(TypeOf<std::remove_cvref_t<X>>()); });
      return s;
    }();
    return &sig;
  }
};

// The operations of Go's error type.
const std::vector<Method>& ErrorMethods();

template <class T>
constexpr Kind ScalarKind() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) return Kind::Bool;
  else if constexpr (std::is_same_v<U, long>) return Kind::Int;
  else if constexpr (std::is_same_v<U, long long>) return Kind::Int64;
  else if constexpr (std::is_same_v<U, unsigned long>) return Kind::Uint;
  else if constexpr (std::is_same_v<U, unsigned long long>) return Kind::Uint64;
  else if constexpr (std::is_same_v<U, signed char>) return Kind::Int8;
  else if constexpr (std::is_same_v<U, short>) return Kind::Int16;
  else if constexpr (std::is_same_v<U, int>) return Kind::Int32;
  else if constexpr (std::is_same_v<U, unsigned char>) return Kind::Uint8;
  else if constexpr (std::is_same_v<U, unsigned short>) return Kind::Uint16;
  else if constexpr (std::is_same_v<U, unsigned int>) return Kind::Uint32;
  else if constexpr (std::is_same_v<U, char32_t>) return Kind::Int32;  // a character (rune)
  else if constexpr (std::is_same_v<U, float>) return Kind::Float32;
  else if constexpr (std::is_same_v<U, double>) return Kind::Float64;
  else if constexpr (std::is_same_v<U, std::string>) return Kind::String;
  else return Kind::Opaque;
}

// The scalar a value of T is stored as (T itself, an enumeration's
// underlying type, a Named's value type).
template <class T>
auto& Raw(T& v) {
  if constexpr (NamedScalarClass<std::remove_cv_t<T>>) return Raw(v.*std::remove_cv_t<T>::kNamedScalar);
  else if constexpr (IsNamed<std::remove_cv_t<T>>::value) return Raw(v.value);
  else return v;
}

template <class T>
std::string NameOf() {
  constexpr Kind k = ScalarKind<T>();
  if constexpr (k != Kind::Opaque) {
    return std::string(KindName(k));
  } else if constexpr (BigInteger<T>) {
    return "big.Int";
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return "string";
  } else if constexpr (std::is_same_v<T, platform::Error>) {
    return "error";
  } else if constexpr (std::is_same_v<T, Ref> || std::is_same_v<T, CRef> || IsVariant<T>::value) {
    return "interface {}";
  } else if constexpr (FnType<T>::value) {
    return FuncNames<typename FnType<T>::type>::Get();
  } else if constexpr (ByteList<T>) {
    return "[]uint8";
  } else if constexpr (IsListVector<T>) {
    return "[]" + NameOf<typename T::value_type>();
  } else if constexpr (IsSpan<T>::value) {
    return "[]" + NameOf<typename IsSpan<T>::elem>();
  } else if constexpr (IsStdArray<T>::value) {
    return "[" + std::to_string(IsStdArray<T>::size) + "]" + NameOf<typename IsStdArray<T>::elem>();
  } else if constexpr (NamedMapType<T>) {
    static_assert(HasTypeName<T>, "a named map type gives its name in kTypeName");
    return std::string(T::kTypeName);
  } else if constexpr (IsMap<T>::value) {
    return "map[" + NameOf<typename T::key_type>() + "]" + NameOf<typename T::mapped_type>();
  } else if constexpr (IsPointer<T>::value) {
    return "*" + NameOf<typename IsPointer<T>::elem>();
  } else if constexpr (RawObjectPointer<T>) {
    return "*" + NameOf<std::remove_cv_t<std::remove_pointer_t<T>>>();
  } else if constexpr (HasTypeName<T>) {
    return std::string(T::kTypeName);
  } else {
    std::string g = platform::GoTypeName<T>::Get();
    if (g != "?") return g;
    return GoNameFromCpp(Demangle(typeid(T).name()));
  }
}

template <class T>
void FillCommon(TypeInfo& t) {
  if constexpr (std::is_default_constructible_v<T> && std::is_move_assignable_v<T>) {
    t.reset = [](void* p) { *static_cast<T*>(p) = T{}; };
    t.make = []() -> std::shared_ptr<void> { return std::make_shared<T>(); };
  }
  if constexpr (std::is_copy_assignable_v<T>) {
    t.assign = [](void* d, const void* s) { *static_cast<T*>(d) = *static_cast<const T*>(s); };
  }
  if constexpr (HasUnmarshalText<T>) {
    t.unmarshal_text = [](void* p, std::string_view s) { return static_cast<T*>(p)->UnmarshalText(s); };
  }
  if constexpr (HasString<T>) {
    t.to_string = [](const void* p) { return std::string(static_cast<const T*>(p)->String()); };
  }
}

template <class S, bool = std::is_enum_v<S>>
struct Underlying {
  using type = S;
};
template <class S>
struct Underlying<S, true> {
  using type = std::underlying_type_t<S>;
};

template <class T>
void FillScalar(TypeInfo& t) {
  using S = std::remove_reference_t<decltype(Raw(std::declval<T&>()))>;
  using R = typename Underlying<S>::type;
  constexpr Kind k = ScalarKind<R>();
  static_assert(k != Kind::Opaque);
  t.kind = k;
  t.bits = k == Kind::String ? 0 : static_cast<int>(sizeof(R) * 8);
  t.is_zero = [](const void* p) { return Raw(*static_cast<T*>(const_cast<void*>(p))) == S{}; };
  if constexpr (k == Kind::Bool) {
    t.get_bool = [](const void* p) { return static_cast<bool>(Raw(*static_cast<T*>(const_cast<void*>(p)))); };
    t.set_bool = [](void* p, bool v) { Raw(*static_cast<T*>(p)) = static_cast<S>(v); };
  } else if constexpr (k == Kind::String) {
    t.get_string = [](const void* p) -> std::string_view { return Raw(*static_cast<T*>(const_cast<void*>(p))); };
    t.set_string = [](void* p, std::string_view v) { Raw(*static_cast<T*>(p)) = std::string(v); };
  } else if constexpr (std::is_floating_point_v<R>) {
    t.get_float = [](const void* p) { return static_cast<double>(Raw(*static_cast<T*>(const_cast<void*>(p)))); };
    t.set_float = [](void* p, double v) { Raw(*static_cast<T*>(p)) = static_cast<S>(v); };
  } else if constexpr (std::is_signed_v<R> || std::is_same_v<R, char32_t>) {
    // Characters are numbers of the signed 32-bit kind.
    using W = std::conditional_t<std::is_same_v<R, char32_t>, int32_t, R>;
    t.get_int = [](const void* p) {
      return static_cast<int64_t>(static_cast<W>(Raw(*static_cast<T*>(const_cast<void*>(p)))));
    };
    t.set_int = [](void* p, int64_t v) { Raw(*static_cast<T*>(p)) = static_cast<S>(static_cast<W>(v)); };
  } else {
    t.get_uint = [](const void* p) { return static_cast<uint64_t>(Raw(*static_cast<T*>(const_cast<void*>(p)))); };
    t.set_uint = [](void* p, uint64_t v) { Raw(*static_cast<T*>(p)) = static_cast<S>(static_cast<R>(v)); };
  }
}

template <class T>
const std::vector<Field>& StructFields();
template <class T>
const std::vector<Method>& StructMethods();

// The list operations of a vector (a Slice's or Bytes').
template <class T>
void FillVector(TypeInfo& t) {
  using E = typename T::value_type;
  t.elem = TypeOf<E>();
  t.is_zero = [](const void* p) { return static_cast<const T*>(p)->empty(); };
  t.len = [](const void* p) { return static_cast<const T*>(p)->size(); };
  t.clear = [](void* p) { static_cast<T*>(p)->clear(); };
  t.index = [](void* p, std::size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
  if constexpr (std::is_default_constructible_v<E>) {
    t.append = [](void* p) -> void* { return &static_cast<T*>(p)->emplace_back(); };
  }
  t.pop_back = [](void* p) { static_cast<T*>(p)->pop_back(); };
}

// The read operations of a span (a view: it cannot grow).
template <class T>
void FillSpan(TypeInfo& t) {
  t.elem = TypeOf<typename IsSpan<T>::elem>();
  t.is_zero = [](const void* p) { return static_cast<const T*>(p)->empty(); };
  t.len = [](const void* p) { return static_cast<const T*>(p)->size(); };
  t.index = [](void* p, std::size_t i) -> void* {
    return const_cast<void*>(static_cast<const void*>(&(*static_cast<T*>(p))[i]));
  };
}

template <class T>
TypeInfo Build() {
  TypeInfo t;
  t.name = NameOf<T>();
  FillCommon<T>(t);
  using Inner = std::remove_reference_t<decltype(Raw(std::declval<T&>()))>;
  if constexpr (ScalarKind<T>() != Kind::Opaque || std::is_enum_v<T> ||
                (IsNamed<T>::value && (std::is_enum_v<Inner> || ScalarKind<Inner>() != Kind::Opaque))) {
    FillScalar<T>(t);
    t.named = std::is_enum_v<T> || IsNamed<T>::value;
    if constexpr (std::is_enum_v<T> || IsNamed<T>::value) t.underlying = TypeOf<typename Underlying<Inner>::type>();
  } else if constexpr (BigInteger<T>) {
    t.kind = Kind::BigInt;
    t.is_zero = [](const void* p) { return *static_cast<const T*>(p) == 0; };
    t.set_digits = &SetDigits<T>;
    t.to_string = [](const void* p) { return std::string(static_cast<const T*>(p)->str()); };
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    t.kind = Kind::String;
    t.is_zero = [](const void* p) { return static_cast<const std::string_view*>(p)->empty(); };
    t.get_string = [](const void* p) { return *static_cast<const std::string_view*>(p); };
  } else if constexpr (std::is_same_v<T, platform::Error>) {
    t.kind = Kind::Interface;
    t.named = true;
    t.is_zero = [](const void* p) { return !*static_cast<const platform::Error*>(p); };
    t.methods = &ErrorMethods;
  } else if constexpr (std::is_same_v<T, Ref> || std::is_same_v<T, CRef>) {
    // A value of any type with its description: Go's interface {}.
    t.kind = Kind::Interface;
    t.is_zero = [](const void* p) { return !*static_cast<const T*>(p); };
  } else if constexpr (IsVariant<T>::value) {
    // A value of one of several types: an interface {} of a closed set.
    t.kind = Kind::Interface;
    t.is_zero = [](const void* p) { return static_cast<const T*>(p)->index() == 0; };
  } else if constexpr (FnType<T>::value) {
    t.kind = Kind::Func;
    t.signature = SignatureBuilder<typename FnType<T>::type>::Get();
    if constexpr (std::is_object_v<T> && std::is_constructible_v<bool, const T&>) {
      t.is_zero = [](const void* p) { return !static_cast<bool>(*static_cast<const T*>(p)); };
    }
  } else if constexpr (ByteList<T>) {
    t.kind = Kind::Bytes;
    if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
      FillVector<T>(t);
    } else if constexpr (IsSpan<T>::value) {
      FillSpan<T>(t);
    } else {
      t.elem = TypeOf<uint8_t>();
      t.is_zero = [](const void* p) { return static_cast<const T*>(p)->size() == 0; };
      t.len = [](const void* p) -> std::size_t { return static_cast<const T*>(p)->size(); };
      t.index = [](void* p, std::size_t i) -> void* {
        return const_cast<uint8_t*>(static_cast<const T*>(p)->data() + i);
      };
    }
  } else if constexpr (IsListVector<T>) {
    t.kind = Kind::Slice;
    FillVector<T>(t);
  } else if constexpr (IsSpan<T>::value) {
    t.kind = Kind::Slice;
    FillSpan<T>(t);
  } else if constexpr (IsStdArray<T>::value) {
    t.kind = Kind::Array;
    t.elem = TypeOf<typename IsStdArray<T>::elem>();
    t.length = IsStdArray<T>::size;
    t.len = [](const void*) { return IsStdArray<T>::size; };
    t.index = [](void* p, std::size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
  } else if constexpr (DerivedVector<T>) {
    using V = std::vector<typename T::value_type, typename T::allocator_type>;
    t.kind = Kind::Slice;
    t.named = true;
    t.underlying = TypeOf<V>();
    FillVector<V>(t);
  } else if constexpr (IsMap<T>::value || NamedMapType<T>) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    t.kind = Kind::Map;
    t.named = NamedMapType<T>;
    if constexpr (NamedMapType<T>) t.underlying = TypeOf<typename T::map_type>();
    t.key = TypeOf<K>();
    t.elem = TypeOf<V>();
    t.is_zero = [](const void* p) { return static_cast<const T*>(p)->empty(); };
    t.len = [](const void* p) { return static_cast<const T*>(p)->size(); };
    t.clear = [](void* p) { static_cast<T*>(p)->clear(); };
    t.find = [](void* m, const void* k) -> void* {
      auto& map = *static_cast<T*>(m);
      auto it = map.find(*static_cast<const K*>(k));
      return it == map.end() ? nullptr : &it->second;
    };
    if constexpr (std::is_default_constructible_v<V>) {
      t.insert = [](void* m, const void* k) -> void* { return &(*static_cast<T*>(m))[*static_cast<const K*>(k)]; };
    }
    t.each = [](void* m, const std::function<bool(const void*, void*)>& fn) {
      for (auto& kv : *static_cast<T*>(m)) {
        if (!fn(&kv.first, &kv.second)) return;
      }
    };
  } else if constexpr (IsPointer<T>::value) {
    using E = typename IsPointer<T>::elem;
    t.kind = Kind::Pointer;
    t.elem = TypeOf<E>();
    t.is_zero = [](const void* p) { return !static_cast<bool>(*static_cast<const T*>(p)); };
    // A reference to a read-only value (shared_ptr<const E>) still names it.
    t.deref = [](void* p) -> void* {
      auto& ptr = *static_cast<T*>(p);
      return ptr ? const_cast<void*>(static_cast<const void*>(&*ptr)) : nullptr;
    };
    if constexpr (std::is_default_constructible_v<E>) {
      t.alloc = [](void* p) -> void* {
        auto& ptr = *static_cast<T*>(p);
        if constexpr (std::is_same_v<T, std::shared_ptr<E>>) ptr = std::make_shared<E>();
        else if constexpr (std::is_same_v<T, std::unique_ptr<E>>) ptr = std::make_unique<E>();
        else ptr.emplace();
        return const_cast<void*>(static_cast<const void*>(&*ptr));
      };
    }
    t.release = [](void* p) { static_cast<T*>(p)->reset(); };
  } else if constexpr (RawObjectPointer<T>) {
    t.kind = Kind::Pointer;
    t.elem = TypeOf<std::remove_cv_t<std::remove_pointer_t<T>>>();
    t.is_zero = [](const void* p) { return *static_cast<const T*>(p) == nullptr; };
    t.deref = [](void* p) -> void* { return const_cast<void*>(static_cast<const void*>(*static_cast<T*>(p))); };
    t.release = [](void* p) { *static_cast<T*>(p) = nullptr; };
  } else if constexpr (std::is_abstract_v<T>) {
    t.kind = Kind::Interface;
    t.named = true;
    t.assign = nullptr;
    if constexpr (Described<T>) t.methods = &StructMethods<T>;
  } else if constexpr (Described<T>) {
    t.kind = Kind::Struct;
    t.named = true;
    t.fields = &StructFields<T>;
    t.methods = &StructMethods<T>;
  } else {
    t.kind = Kind::Opaque;
    t.named = true;
    if constexpr (std::is_default_constructible_v<T> && std::equality_comparable<T>) {
      t.is_zero = [](const void* p) { return *static_cast<const T*>(p) == T{}; };
    }
  }
  return t;
}

void AddMethod(std::vector<Method>& methods, std::string_view name, const TypeInfo* type);
void SortMethods(std::vector<Method>& methods);

template <class T>
const std::vector<Method>& StructMethods() {
  static const std::vector<Method> methods = [] {
    namespace bd = boost::describe;
    std::vector<Method> v;
    boost::mp11::mp_for_each<bd::describe_members<T, bd::mod_public | bd::mod_function>>([&](auto d) {
      using D = decltype(d);
      using Sig = typename MemFn<std::remove_cv_t<decltype(D::pointer)>>::type;
      AddMethod(v, D::name, TypeOf<Sig>());
    });
    // Operations of public bases are the record's own unless it has one of
    // the same name.
    boost::mp11::mp_for_each<bd::describe_bases<T, bd::mod_public>>([&](auto d) {
      using B = typename decltype(d)::type;
      for (const Method& m : TypeOf<B>()->Methods()) AddMethod(v, m.name, m.type);
    });
    SortMethods(v);
    return v;
  }();
  return methods;
}

template <class T>
std::string_view TagFor(std::string_view member) {
  if constexpr (HasTags<T>) {
    for (const MemberTag& mt : tarnisol_gcfg_tags(static_cast<const T*>(nullptr))) {
      if (mt.member == member) return mt.tag;
    }
  }
  (void)member;
  return {};
}

template <class T>
const std::vector<Field>& StructFields() {
  static const std::vector<Field> fields = [] {
    namespace bd = boost::describe;
    std::vector<Field> v;
    boost::mp11::mp_for_each<bd::describe_bases<T, bd::mod_public>>([&](auto d) {
      using B = typename decltype(d)::type;
      Field f;
      f.type = TypeOf<B>();
      f.name = std::string(f.type->ShortName());
      f.embedded = true;
      f.exported = IsExported(f.name);
      f.addr = [](void* p) -> void* { return static_cast<B*>(static_cast<T*>(p)); };
      v.push_back(std::move(f));
    });
    boost::mp11::mp_for_each<bd::describe_members<T, bd::mod_public>>([&](auto d) {
      using D = decltype(d);
      using M = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
      Field f;
      f.type = TypeOf<M>();
      f.name = D::name;
      f.exported = IsExported(f.name);
      f.addr = [](void* p) -> void* { return &(static_cast<T*>(p)->*D::pointer); };
      v.push_back(std::move(f));
    });
    for (Field& f : v) {
      f.tag = std::string(TagFor<T>(f.name));
      f.parsed = ParseTag(f.tag);
      for (char c : f.name) f.asciiName = f.asciiName && static_cast<unsigned char>(c) < 0x80;
    }
    if constexpr (HasTags<T>) {
      // A tag for a member that does not exist is a mistake in the table.
      for (const MemberTag& mt : tarnisol_gcfg_tags(static_cast<const T*>(nullptr))) {
        bool found = false;
        for (const Field& f : v) found = found || f.name == mt.member;
        if (!found) BadTag(NameOf<T>(), mt.member);
      }
    }
    return v;
  }();
  return fields;
}

}  // namespace describe_detail

// A record described with BOOST_DESCRIBE_STRUCT.
template <class T>
concept DescribedRecord = describe_detail::Described<T>;

template <class T>
const TypeInfo* TypeOf() {
  using U = std::remove_cv_t<T>;
  if constexpr (!std::is_same_v<U, T>) {
    return TypeOf<U>();
  } else {
    static const TypeInfo info = describe_detail::Build<T>();
    return &info;
  }
}

template <class T>
std::string TypeNameOf() {
  return describe_detail::NameOf<std::remove_cv_t<T>>();
}

template <class Tag, class T>
const TypeInfo* NamedAs() {
  static const TypeInfo info = [] {
    TypeInfo t = *TypeOf<T>();
    t.name = std::string(Tag::kTypeName);
    t.named = true;
    t.underlying = TypeOf<T>();
    return t;
  }();
  return &info;
}

}  // namespace tarnisol::gcfg

// The side table of member tags of one described record T, at namespace scope
// in T's namespace: TARNISOL_GCFG_TAGS(T, (Member, "tag"), ...).
#define TARNISOL_GCFG_TAGS(T, ...)                                                                     \
  [[maybe_unused]] inline std::span<const ::tarnisol::gcfg::MemberTag> tarnisol_gcfg_tags(const T*) { \
    static constexpr ::tarnisol::gcfg::MemberTag tags[] = {                                            \
        BOOST_PP_SEQ_FOR_EACH_I(TARNISOL_GCFG_TAG_ENTRY_, ~, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))};  \
    return tags;                                                                                        \
  }
#define TARNISOL_GCFG_TAG_ENTRY_(r, data, i, pair)                                 \
  BOOST_PP_COMMA_IF(i)::tarnisol::gcfg::MemberTag {                                 \
    BOOST_PP_STRINGIZE(BOOST_PP_TUPLE_ELEM(2, 0, pair)), BOOST_PP_TUPLE_ELEM(2, 1, pair) \
  }
