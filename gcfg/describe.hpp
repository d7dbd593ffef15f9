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
//   long long                             Int64
//   uint8_t uint16_t uint32_t             Uint8 Uint16 Uint32
//   unsigned long (uint64_t)              Uint     (the word-sized unsigned)
//   unsigned long long                    Uint64
//   float double                          Float32 Float64
//   std::string                           String
//   enumerations                          the kind of the underlying type, named
//   Named<Tag, T>                         the kind of T, named (a distinct type)
//   described records                     Struct, named
//   std::vector<E>                        Slice (an anonymous list)
//   std::map / std::unordered_map<K, V>   Map
//   a record deriving from one, with      Map, named
//     `using map_type = std::map<K, V>;`
//   std::shared_ptr/unique_ptr/optional   Pointer (a plain reference; may be absent)
//   anything else                         Opaque (only its UnmarshalText, if any)
// A type offering `platform::Error UnmarshalText(std::string_view)` decodes
// configuration values itself; one offering `std::string String() const` has
// a text form.
//
// Type names follow the platform's reflection names: "uint8", "string",
// "[]string", "map[string]*main.override", "*config.IngestConfig". A type's
// name is its `static constexpr std::string_view kTypeName` when it has one,
// else a platform::GoTypeName specialisation, else "<namespace>.<name>" from
// its C++ name ("tarnisol::loadbalancer::global" gives "loadbalancer.global").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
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
#include "platform/fmt.hpp"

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
};

// "bool", "int", ..., "string", "struct", "slice", "map", "ptr", "opaque".
std::string_view KindName(Kind k);
bool IsSignedKind(Kind k);
bool IsUnsignedKind(Kind k);
inline bool IsIntKind(Kind k) { return IsSignedKind(k) || IsUnsignedKind(k); }

struct TypeInfo;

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

  // The members of a Struct (empty for other kinds).
  std::span<const Field> Fields() const {
    if (fields == nullptr) return {};
    return fields();
  }
  // The short name of a named type: the part after the last '.'.
  std::string_view ShortName() const;
};

// A distinct named type over T (the platform's `type Word string`): it has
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
concept HasKTypeName = requires { T::kTypeName; };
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
template <class T>
concept Described = boost::describe::has_describe_members<T>::value && boost::describe::has_describe_bases<T>::value;

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::bool_constant<!std::is_same_v<E, bool>> {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
// A distinct named map type: a record deriving publicly from a std::map
// that says so with `using map_type = std::map<...>;` (the platform's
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
  else if constexpr (std::is_same_v<U, float>) return Kind::Float32;
  else if constexpr (std::is_same_v<U, double>) return Kind::Float64;
  else if constexpr (std::is_same_v<U, std::string>) return Kind::String;
  else return Kind::Opaque;
}

// The scalar a value of T is stored as (T itself, an enumeration's
// underlying type, a Named's value type).
template <class T>
auto& Raw(T& v) {
  if constexpr (IsNamed<std::remove_cv_t<T>>::value) return Raw(v.value);
  else return v;
}

template <class T>
std::string NameOf() {
  constexpr Kind k = ScalarKind<T>();
  if constexpr (k != Kind::Opaque) {
    return std::string(KindName(k));
  } else if constexpr (IsVector<T>::value) {
    return "[]" + NameOf<typename T::value_type>();
  } else if constexpr (NamedMapType<T>) {
    static_assert(HasKTypeName<T>, "a named map type gives its name in kTypeName");
    return std::string(T::kTypeName);
  } else if constexpr (IsMap<T>::value) {
    return "map[" + NameOf<typename T::key_type>() + "]" + NameOf<typename T::mapped_type>();
  } else if constexpr (IsPointer<T>::value) {
    return "*" + NameOf<typename IsPointer<T>::elem>();
  } else if constexpr (HasKTypeName<T>) {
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
  } else if constexpr (std::is_signed_v<R>) {
    t.get_int = [](const void* p) { return static_cast<int64_t>(Raw(*static_cast<T*>(const_cast<void*>(p)))); };
    t.set_int = [](void* p, int64_t v) { Raw(*static_cast<T*>(p)) = static_cast<S>(static_cast<R>(v)); };
  } else {
    t.get_uint = [](const void* p) { return static_cast<uint64_t>(Raw(*static_cast<T*>(const_cast<void*>(p)))); };
    t.set_uint = [](void* p, uint64_t v) { Raw(*static_cast<T*>(p)) = static_cast<S>(static_cast<R>(v)); };
  }
}

template <class T>
const std::vector<Field>& StructFields();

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
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    t.kind = Kind::Slice;
    t.elem = TypeOf<E>();
    t.is_zero = [](const void* p) { return static_cast<const T*>(p)->empty(); };
    t.len = [](const void* p) { return static_cast<const T*>(p)->size(); };
    t.clear = [](void* p) { static_cast<T*>(p)->clear(); };
    t.index = [](void* p, std::size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
    if constexpr (std::is_default_constructible_v<E>) {
      t.append = [](void* p) -> void* { return &static_cast<T*>(p)->emplace_back(); };
    }
    t.pop_back = [](void* p) { static_cast<T*>(p)->pop_back(); };
  } else if constexpr (IsMap<T>::value || NamedMapType<T>) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    t.kind = Kind::Map;
    t.named = NamedMapType<T>;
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
    t.deref = [](void* p) -> void* {
      auto& ptr = *static_cast<T*>(p);
      return ptr ? &*ptr : nullptr;
    };
    if constexpr (std::is_default_constructible_v<E>) {
      t.alloc = [](void* p) -> void* {
        auto& ptr = *static_cast<T*>(p);
        if constexpr (std::is_same_v<T, std::shared_ptr<E>>) ptr = std::make_shared<E>();
        else if constexpr (std::is_same_v<T, std::unique_ptr<E>>) ptr = std::make_unique<E>();
        else ptr.emplace();
        return &*ptr;
      };
    }
    t.release = [](void* p) { static_cast<T*>(p)->reset(); };
  } else if constexpr (Described<T>) {
    t.kind = Kind::Struct;
    t.named = true;
    t.fields = &StructFields<T>;
  } else {
    t.kind = Kind::Opaque;
    t.named = true;
    if constexpr (std::is_default_constructible_v<T> && std::equality_comparable<T>) {
      t.is_zero = [](const void* p) { return *static_cast<const T*>(p) == T{}; };
    }
  }
  return t;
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
