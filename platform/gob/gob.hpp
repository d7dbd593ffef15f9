// The self-describing binary object encoding of Go's encoding/gob (gob streams).
//
// A stream is a sequence of messages, each a byte count followed by a signed
// type id: a negative id defines type -id (its payload describes the type), a
// positive id carries a value of that type. Ids are chosen by the sending
// stream; a decoder accepts whatever ids its peer picked and keeps the type
// table for the life of the stream. Structs travel as (field-number delta,
// value) pairs with zero fields left out; a top-level value that is not a
// struct travels as a one-field struct (a 0 byte before the value).
//
// Describing C++ types
// --------------------
// Scalars, texts and containers map by their C++ type:
//   bool                               bool
//   signed integers, enums on them,    int   (enums by their underlying type)
//     platform::Duration
//   unsigned integers                  uint  (uint8_t too, except in byte lists)
//   float, double                      float
//   std::complex<float|double>         complex
//   std::string                        string
//   std::vector<uint8_t>, net::IP      []byte
//   std::vector<T>                     slice of T (std::span<const T> too, for encoding)
//   std::array<T, N>                   array of N T
//   std::map / std::unordered_map      map
//   std::optional<T>                   T, left out when absent (a pointer)
//   gob::Any                           interface value (registered names)
//   platform::Time                     GobEncoder type "Time" (its MarshalBinary form)
// A record is described with Boost.Describe, its members in wire order:
//
//   struct ClientList {
//     std::vector<std::string> Clients;
//     static constexpr std::string_view kTypeName = "datastore.ClientList";
//   };
//   BOOST_DESCRIBE_STRUCT(ClientList, (), (Clients))
//
// The member names are the field names on the wire (the decoder binds fields
// by name and kind, as Go's encoding/gob does). The type's name, sent in its
// definition, is the part of kTypeName after the last '.' ("ClientList"); a
// record without kTypeName may specialise gob::TypeName instead, and is sent
// without a name otherwise (names are advisory).
//
// Types with their own binary form specialise gob::External (see below);
// values of any type can travel in a gob::Any once the type is registered
// with gob::Register<T>("name as Go's encoding/gob registers it").
//
// Encoding and decoding
// ---------------------
//   gob::Encoder enc([&](std::string_view b) { return conn.WriteAll(b); });
//   Error err = enc.Encode(value);          // one Write per value
//   std::string out; enc.EncodeTo(out, header, body);  // batched, all or nothing
//
//   gob::Decoder dec(reader);               // reads exactly what it needs
//   ClientList cl; Error err = dec.Decode(cl);
//   dec.Skip();                             // read and throw away one value
//
// Decoding merges into the given object as Go's encoding/gob does: fields absent
// from the stream keep their values; slices are replaced, maps are added to.
//
// Input from a peer is untrusted: every count, length and type id is checked
// against the bytes that remain and against Limits before anything is
// allocated; malformed input gives an error, never a crash or a hang. I/O
// failures, broken framing and bad type definitions are sticky (Err()); a value
// that does not fit its holder fails that Decode only.
#pragma once

#include <array>
#include <atomic>
#include <complex>
#include <concepts>
#include <deque>
#include <limits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "platform/error.hpp"
#include "platform/text/fmt.hpp"
#include "platform/net/net.hpp"
#include "platform/time/time.hpp"
#include "platform/traits.hpp"

namespace tarnisol::platform::gob {

using TypeId = int64_t;

// Predefined type ids of every stream.
inline constexpr TypeId kBoolId = 1;
inline constexpr TypeId kIntId = 2;
inline constexpr TypeId kUintId = 3;
inline constexpr TypeId kFloatId = 4;
inline constexpr TypeId kBytesId = 5;
inline constexpr TypeId kStringId = 6;
inline constexpr TypeId kComplexId = 7;
inline constexpr TypeId kInterfaceId = 8;
inline constexpr TypeId kFirstUserId = 65;

// Writes all the bytes or fails.
using WriteFn = std::function<Error(std::string_view)>;
// Reads at least one byte into the span and returns the count, or fails
// (ErrEOF at the end of the stream).
using ReadFn = std::function<Result<std::size_t>(std::span<uint8_t>)>;

// A reader over bytes the caller keeps alive.
ReadFn BytesReader(std::string_view data);

// Bounds on what a decoder accepts from its peer.
struct Limits {
  std::size_t max_message = std::size_t{1} << 30;  // bytes of one message
  std::size_t max_types = 10000;                   // type definitions per stream
  int max_depth = 100;                             // nesting of values
  // Memory a decoded value may take: this base plus the factor times the
  // size of the messages it came in (counted by element sizes).
  std::size_t memory_base = std::size_t{1} << 20;
  std::size_t memory_factor = 64;
};

// ---- hooks ----

enum class ExternalKind : uint8_t { GobEncoder, BinaryMarshaler };

// Specialise for a type that travels as its own binary form:
//   static constexpr ExternalKind kind;
//   static constexpr std::string_view name;      // e.g. "Time"
//   static Result<std::string> Encode(const T&);
//   static Error Decode(T&, std::string_view);
//   static bool IsZero(const T&);                 // left out of structs when true
template <class T>
struct External;

// Points in time travel as Go's time.Time GobEncoder form (its MarshalBinary
// bytes, zone offset included). The zero instant in UTC is a zero field.
template <>
struct External<Time> {
  static constexpr ExternalKind kind = ExternalKind::GobEncoder;
  static constexpr std::string_view name = "Time";
  static Result<std::string> Encode(const Time& t) { return t.MarshalBinary(); }
  static Error Decode(Time& t, std::string_view b) {
    auto r = Time::UnmarshalBinary(b);
    if (!r) return r.error();
    t = *r;
    return {};
  }
  static bool IsZero(const Time& t) { return t.IsZero() && t.Location()->GetKind() == Location::Kind::UTC; }
};

// Go's reflect name of a record type ("datastore.ClientList"); by default
// its kTypeName. Specialise for records that cannot carry one.
template <class T, class = void>
struct TypeName {
  static std::string Get() { return {}; }
};
template <class T>
struct TypeName<T, std::void_t<decltype(T::kTypeName)>> {
  static std::string Get() { return std::string(T::kTypeName); }
};

class Any;
class Encoder;
class Decoder;

namespace detail {

// ---- type identity ----
template <class T>
inline constexpr char kTag = 0;
template <class T>
constexpr const void* TagOf() {
  return &kTag<T>;
}

// ---- primitives ----
void PutUint(std::string& b, uint64_t v);
void PutInt(std::string& b, int64_t v);
void PutFloat(std::string& b, double f);
void PutBytes(std::string& b, std::string_view s);

// A wire type as received.
struct WireType {
  enum class Kind : uint8_t { Array, Slice, Struct, Map, GobEncoder, BinaryMarshaler, TextMarshaler };
  struct Field {
    std::string name;
    TypeId id = 0;
  };
  Kind kind = Kind::Struct;
  std::string name;
  TypeId elem = 0, key = 0;
  int64_t len = 0;
  std::vector<Field> fields;
};

// ---- encoding state ----
class Enc;
class Dec;

struct AnyHolder {
  virtual ~AnyHolder() = default;
  virtual const void* tag() const = 0;
  virtual const void* ptr() const = 0;
  virtual std::string TypeString() const = 0;
  virtual TypeId Define(Enc& e, std::string& b) const = 0;
  virtual void EncodeTop(Enc& e, std::string& b) const = 0;
  virtual void DecodeTop(Dec& d, TypeId id) = 0;
  virtual bool Equal(const AnyHolder& o) const = 0;
  virtual std::string Print() const = 0;
};

// A registered interface type.
struct AnyType {
  std::string name;
  const void* tag = nullptr;
  std::string (*type_string)() = nullptr;
  std::unique_ptr<AnyHolder> (*make)() = nullptr;
};
Error RegisterType(AnyType t);
const AnyType* LookupName(std::string_view name);
// The registered name of the type, or nullptr.
const std::string* NameOf(const void* tag);
// The registration of the type, or nullptr.
const AnyType* LookupTag(const void* tag);

// The registration of T, remembered once found (registrations stay for the
// life of the process).
template <class T>
const AnyType* RegisteredAs() {
  static std::atomic<const AnyType*> found{nullptr};
  const AnyType* t = found.load(std::memory_order_acquire);
  if (!t && (t = LookupTag(TagOf<T>()))) found.store(t, std::memory_order_release);
  return t;
}

}  // namespace detail

// Registers T under `name` for interface values: the name its values carry
// on the wire, as Go's encoding/gob registers it ("main.Point", "[]interface {}",
// "map[string]interface {}"). The mapping must stay one to one; registering
// the same pair again is harmless. The basic types are registered already:
// bool, int (int64_t), int8, int16, int32 (a C++ int), int64 (long long),
// uint (uint64_t), uint8, uint16, uint32, uint64 (unsigned long long),
// float32, float64, complex64, complex128, string, and the slices of these
// ("[]uint8" is std::vector<uint8_t>, "[]int" std::vector<int64_t>,
// "[]string", ...).
template <class T>
Error Register(std::string name);

// An interface value: empty (nil) or a value of a registered type.
// Immutable once made; copies share the value.
class Any {
 public:
  Any() = default;
  template <class T>
  static Any Of(T v);

  bool has_value() const { return h_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // The value when it is a T, else nullptr.
  template <class T>
  const T* Get() const {
    return h_ && h_->tag() == detail::TagOf<T>() ? static_cast<const T*>(h_->ptr()) : nullptr;
  }
  // Go's reflect name of the value's type ("int", "[]interface {}"), or
  // "<nil>".
  std::string TypeString() const { return h_ ? h_->TypeString() : "<nil>"; }
  // Equal values of the same type (types without == compare by identity).
  friend bool operator==(const Any& a, const Any& b) {
    if (!a.h_ || !b.h_) return a.h_ == b.h_;
    return a.h_->Equal(*b.h_);
  }
  // For %v: the value's default form where Go's fmt has one.
  std::string String() const { return h_ ? h_->Print() : "<nil>"; }
  static constexpr std::string_view kTypeName = "interface {}";

  const detail::AnyHolder* holder() const { return h_.get(); }
  explicit Any(std::shared_ptr<const detail::AnyHolder> h) : h_(std::move(h)) {}

 private:
  std::shared_ptr<const detail::AnyHolder> h_;
};

namespace detail {

// ---- type categories ----
enum class Cat : uint8_t {
  Bool, Int, Uint, Float, Complex, String, Bytes, IP, Duration,
  Slice, Array, Map, Struct, Interface, External, Optional, Unsupported
};

using platform::IsMap;
using platform::IsOptional;
using platform::IsSpan;
using platform::IsStdArray;
using platform::IsVector;
template <class T> struct IsComplex : std::false_type {};
template <class T> struct IsComplex<std::complex<T>> : std::true_type {};

template <class T>
concept HasExternal = requires { External<T>::kind; };

}  // namespace detail

// Set to true for a type of one's own that travels as a byte list ([]byte):
// it offers data(), size(), empty() and assign(first, last) over chars.
template <class T>
inline constexpr bool kByteList = false;

namespace detail {

template <class T>
constexpr Cat CatOf() {
  if constexpr (HasExternal<T>) return Cat::External;
  else if constexpr (std::is_same_v<T, bool>) return Cat::Bool;
  else if constexpr (std::is_enum_v<T>) return CatOf<std::underlying_type_t<T>>();
  else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
                     std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>) return Cat::Unsupported;
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return Cat::Int;
  else if constexpr (std::is_integral_v<T>) return Cat::Uint;
  else if constexpr (std::is_floating_point_v<T>) return Cat::Float;
  else if constexpr (IsComplex<T>::value) return Cat::Complex;
  else if constexpr (std::is_same_v<T, std::string>) return Cat::String;
  else if constexpr (std::is_same_v<T, std::vector<uint8_t>> || kByteList<T>) return Cat::Bytes;
  else if constexpr (std::is_same_v<T, net::IP>) return Cat::IP;
  else if constexpr (std::is_same_v<T, Duration>) return Cat::Duration;
  else if constexpr (std::is_same_v<T, Any>) return Cat::Interface;
  else if constexpr (IsOptional<T>::value) return Cat::Optional;
  else if constexpr (IsVector<T>::value || IsSpan<T>::value) return Cat::Slice;  // spans: encoding only
  else if constexpr (IsStdArray<T>::value) return Cat::Array;
  else if constexpr (IsMap<T>::value) return Cat::Map;
  else if constexpr (boost::describe::has_describe_members<T>::value) return Cat::Struct;
  else return Cat::Unsupported;
}

template <class T>
constexpr bool IsComposite() {
  constexpr Cat c = CatOf<T>();
  return c == Cat::Slice || c == Cat::Array || c == Cat::Map || c == Cat::Struct || c == Cat::External;
}

template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

template <class T, class D>
using MemberType = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;

// ---- names ----
template <class T>
std::string GoString();

template <class T>
std::string ScalarString() {
  using U = std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>;
  using V = typename U::type;
  if constexpr (std::is_same_v<V, bool>) return "bool";
  else if constexpr (std::is_same_v<V, float>) return "float32";
  else if constexpr (std::is_same_v<V, double> || std::is_same_v<V, long double>) return "float64";
  else if constexpr (std::is_integral_v<V>) {
    constexpr bool s = std::is_signed_v<V>;
    if constexpr (sizeof(V) == 1) return s ? "int8" : "uint8";
    else if constexpr (sizeof(V) == 2) return s ? "int16" : "uint16";
    else if constexpr (sizeof(V) == 4) return s ? "int32" : "uint32";
    else if constexpr (std::is_same_v<V, long long> || std::is_same_v<V, unsigned long long>) return s ? "int64" : "uint64";
    else return s ? "int" : "uint";
  } else return "?";
}

// Go's reflect String of the type ("[]string", "map[string]interface {}").
template <class T>
std::string GoString() {
  constexpr Cat c = CatOf<T>();
  if constexpr (c == Cat::External || c == Cat::Struct) {
    if constexpr (std::is_same_v<T, Time>) return "time.Time";
    else return TypeName<T>::Get();
  } else if constexpr (c == Cat::Bool || c == Cat::Int || c == Cat::Uint || c == Cat::Float) {
    return ScalarString<T>();
  } else if constexpr (c == Cat::Complex) {
    return std::is_same_v<T, std::complex<float>> ? "complex64" : "complex128";
  } else if constexpr (c == Cat::String) {
    return "string";
  } else if constexpr (c == Cat::Bytes) {
    return "[]uint8";
  } else if constexpr (c == Cat::IP) {
    return "net.IP";
  } else if constexpr (c == Cat::Duration) {
    return "time.Duration";
  } else if constexpr (c == Cat::Interface) {
    return "interface {}";
  } else if constexpr (c == Cat::Optional) {
    return "*" + GoString<typename T::value_type>();
  } else if constexpr (c == Cat::Slice) {
    return "[]" + GoString<typename T::value_type>();
  } else if constexpr (c == Cat::Array) {
    return "[" + std::to_string(std::tuple_size_v<T>) + "]" + GoString<typename T::value_type>();
  } else if constexpr (c == Cat::Map) {
    return "map[" + GoString<typename T::key_type>() + "]" + GoString<typename T::mapped_type>();
  } else {
    return "?";
  }
}

// Go's reflect Name of the type: records and external types by their short
// name, everything else unnamed.
template <class T>
std::string GoName() {
  constexpr Cat c = CatOf<T>();
  if constexpr (c == Cat::External) {
    return std::string(External<T>::name);
  } else if constexpr (c == Cat::Struct) {
    std::string s = GoString<T>();
    auto dot = s.rfind('.');
    return dot == std::string::npos ? s : s.substr(dot + 1);
  } else {
    return {};
  }
}

// ---- encoder state ----
struct EncodeFailure {
  Error err;
};
[[noreturn]] void ThrowEncode(Error err);

// The type table of one encoder and the writer stack of one Encode call.
class Enc {
 public:
  explicit Enc(Encoder& e, std::string& out);
  ~Enc();
  // The id of the type, assigned on first use.
  TypeId Assign(const void* tag);
  bool Sent(const void* tag) const;
  void MarkSent(const void* tag);
  // Appends the byte count of `b` and `b` to `to`, then empties `b`.
  static void WriteMessage(std::string& to, std::string& b);
  // Where type definitions met inside a value go.
  std::string& Writer() { return *writers_.back(); }
  void PushWriter(std::string& w) { writers_.push_back(&w); }
  void PopWriter() { writers_.pop_back(); }
  void Commit() { committed_ = true; }
  // An empty buffer of the encoder's for a message under construction,
  // kept with its room for later values; given back in reverse order.
  std::string& TakeScratch();
  void ReturnScratch();

 private:
  Encoder& e_;
  boost::container::small_vector<std::string*, 4> writers_;
  std::vector<const void*> assigned_, sent_;
  TypeId next_before_;
  bool committed_ = false;
};

// A scratch buffer for the scope.
struct Scratch {
  Enc& e;
  std::string& b;
  explicit Scratch(Enc& x) : e(x), b(x.TakeScratch()) {}
  ~Scratch() { e.ReturnScratch(); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

template <class T> TypeId IdOf(Enc& e);
template <class T> void Define(Enc& e, std::string& b, bool as_field);
template <class T> bool Omit(const T& v);
template <class T> void EncodeVal(Enc& e, std::string& b, const T& v);
template <class T> void EncodeTop(Enc& e, std::string& b, const T& v);

void EncodeInterface(Enc& e, std::string& b, const Any& a);

// The rest of an interface value after its type's registered name: the
// definitions it needs (`define` returns the type's id), the id, and the
// value with its byte count (`top` encodes it).
template <class DefineF, class TopF>
void EncodeInterfaceBody(Enc& e, std::string& b, const std::string& name, DefineF&& define, TopF&& top) {
  PutBytes(b, name);
  // Definitions the value needs go out first: the message so far ends with
  // them, as Go's encoding/gob encoder does it.
  TypeId id = define();
  PutInt(b, id);
  // The value travels with its byte count, so that a reader can tell where
  // it ends; definitions of types met inside it go into this buffer.
  e.PushWriter(b);
  Scratch data(e);
  top(data.b);
  e.PopWriter();
  Enc::WriteMessage(b, data.b);
}

template <class T>
TypeId IdOf(Enc& e) {
  constexpr Cat c = CatOf<T>();
  static_assert(c != Cat::Unsupported, "type cannot travel in a gob stream: describe it or specialise gob::External");
  if constexpr (c == Cat::Bool) return kBoolId;
  else if constexpr (c == Cat::Int || c == Cat::Duration) return kIntId;
  else if constexpr (c == Cat::Uint) return kUintId;
  else if constexpr (c == Cat::Float) return kFloatId;
  else if constexpr (c == Cat::Complex) return kComplexId;
  else if constexpr (c == Cat::String) return kStringId;
  else if constexpr (c == Cat::Bytes || c == Cat::IP) return kBytesId;
  else if constexpr (c == Cat::Interface) return kInterfaceId;
  else if constexpr (c == Cat::Optional) return IdOf<typename T::value_type>(e);
  else return e.Assign(TagOf<T>());
}

inline void PutCommonType(std::string& b, const std::string& name, TypeId id) {
  // CommonType{Name, Id}, the name left out when empty.
  if (!name.empty()) {
    PutUint(b, 1);
    PutBytes(b, name);
    PutUint(b, 1);
  } else {
    PutUint(b, 2);
  }
  PutInt(b, id);
  PutUint(b, 0);
}

template <class T>
void Define(Enc& e, std::string& b, bool as_field) {
  constexpr Cat c = CatOf<T>();
  if constexpr (c == Cat::Optional) {
    Define<typename T::value_type>(e, b, as_field);
  } else if constexpr (IsComposite<T>()) {
    const void* tag = TagOf<T>();
    if (e.Sent(tag)) return;
    TypeId id = IdOf<T>(e);
    e.MarkSent(tag);
    std::string name = GoName<T>();
    if (name.empty() && as_field && c != Cat::Struct) name = GoString<T>();
    PutInt(b, -id);
    if constexpr (c == Cat::Struct) {
      PutUint(b, 3);  // wireType.StructT
      PutUint(b, 1);
      PutCommonType(b, name, id);
      constexpr std::size_t n = boost::mp11::mp_size<Members<T>>::value;
      if (n > 0) {
        PutUint(b, 1);  // structType.Field
        PutUint(b, n);
        boost::mp11::mp_for_each<Members<T>>([&](auto D) {
          using M = MemberType<T, decltype(D)>;
          PutUint(b, 1);
          PutBytes(b, D.name);
          PutUint(b, 1);
          PutInt(b, IdOf<M>(e));
          PutUint(b, 0);
        });
      }
      PutUint(b, 0);
    } else if constexpr (c == Cat::Slice) {
      PutUint(b, 2);  // wireType.SliceT
      PutUint(b, 1);
      PutCommonType(b, name, id);
      PutUint(b, 1);
      PutInt(b, IdOf<typename T::value_type>(e));
      PutUint(b, 0);
    } else if constexpr (c == Cat::Array) {
      PutUint(b, 1);  // wireType.ArrayT
      PutUint(b, 1);
      PutCommonType(b, name, id);
      PutUint(b, 1);
      PutInt(b, IdOf<typename T::value_type>(e));
      if constexpr (std::tuple_size_v<T> > 0) {
        PutUint(b, 1);
        PutInt(b, static_cast<int64_t>(std::tuple_size_v<T>));
      }
      PutUint(b, 0);
    } else if constexpr (c == Cat::Map) {
      PutUint(b, 4);  // wireType.MapT
      PutUint(b, 1);
      PutCommonType(b, name, id);
      PutUint(b, 1);
      PutInt(b, IdOf<typename T::key_type>(e));
      PutUint(b, 1);
      PutInt(b, IdOf<typename T::mapped_type>(e));
      PutUint(b, 0);
    } else if constexpr (c == Cat::External) {
      PutUint(b, External<T>::kind == ExternalKind::GobEncoder ? 5 : 6);
      PutUint(b, 1);
      PutCommonType(b, name, id);
      PutUint(b, 0);
    }
    PutUint(b, 0);  // end of wireType
    Enc::WriteMessage(e.Writer(), b);
    // Component types follow the type that names them.
    if constexpr (c == Cat::Struct) {
      boost::mp11::mp_for_each<Members<T>>([&](auto D) { Define<MemberType<T, decltype(D)>>(e, b, true); });
    } else if constexpr (c == Cat::Slice || c == Cat::Array) {
      Define<typename T::value_type>(e, b, false);
    } else if constexpr (c == Cat::Map) {
      Define<typename T::key_type>(e, b, false);
      Define<typename T::mapped_type>(e, b, false);
    }
  }
}

// Whether a struct field holding v is left out.
template <class T>
bool Omit(const T& v) {
  constexpr Cat c = CatOf<T>();
  if constexpr (c == Cat::Bool) return !v;
  else if constexpr (c == Cat::Int || c == Cat::Uint || c == Cat::Float || c == Cat::Complex) return v == T{};
  else if constexpr (c == Cat::Duration) return v.Nanoseconds() == 0;
  else if constexpr (c == Cat::String || c == Cat::Bytes || c == Cat::IP || c == Cat::Slice || c == Cat::Map) return v.empty();
  else if constexpr (c == Cat::Interface) return !v.has_value();
  else if constexpr (c == Cat::External) return External<T>::IsZero(v);
  else if constexpr (c == Cat::Optional) return !v.has_value() || Omit(*v);
  else return false;  // arrays and structs are always sent
}

template <class T>
void EncodeStruct(Enc& e, std::string& b, const T& v) {
  int64_t last = -1, idx = 0;
  boost::mp11::mp_for_each<Members<T>>([&](auto D) {
    const auto& f = v.*D.pointer;
    if (!Omit(f)) {
      PutUint(b, static_cast<uint64_t>(idx - last));
      last = idx;
      EncodeVal(e, b, f);
    }
    idx++;
  });
  PutUint(b, 0);
}

template <class T>
void EncodeVal(Enc& e, std::string& b, const T& v) {
  constexpr Cat c = CatOf<T>();
  if constexpr (c == Cat::Bool) {
    PutUint(b, v ? 1 : 0);
  } else if constexpr (c == Cat::Int) {
    PutInt(b, static_cast<int64_t>(v));
  } else if constexpr (c == Cat::Duration) {
    PutInt(b, v.Nanoseconds());
  } else if constexpr (c == Cat::Uint) {
    PutUint(b, static_cast<uint64_t>(v));
  } else if constexpr (c == Cat::Float) {
    PutFloat(b, static_cast<double>(v));
  } else if constexpr (c == Cat::Complex) {
    PutFloat(b, static_cast<double>(v.real()));
    PutFloat(b, static_cast<double>(v.imag()));
  } else if constexpr (c == Cat::String) {
    PutBytes(b, v);
  } else if constexpr (c == Cat::Bytes) {
    PutBytes(b, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  } else if constexpr (c == Cat::IP) {
    PutBytes(b, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  } else if constexpr (c == Cat::Interface) {
    EncodeInterface(e, b, v);
  } else if constexpr (c == Cat::Optional) {
    if (!v) ThrowEncode(NewError("gob: cannot encode nil pointer of type " + GoString<T>()));
    EncodeVal(e, b, *v);
  } else if constexpr (c == Cat::Slice || c == Cat::Array) {
    PutUint(b, v.size());
    for (const auto& x : v) EncodeVal(e, b, static_cast<const typename T::value_type&>(x));
  } else if constexpr (c == Cat::Map) {
    PutUint(b, v.size());
    for (const auto& [k, x] : v) {
      EncodeVal(e, b, k);
      EncodeVal(e, b, x);
    }
  } else if constexpr (c == Cat::Struct) {
    EncodeStruct(e, b, v);
  } else if constexpr (c == Cat::External) {
    auto r = External<T>::Encode(v);
    if (!r) ThrowEncode(r.error());
    PutBytes(b, *r);
  } else {
    static_assert(c != Cat::Unsupported, "type cannot travel in a gob stream");
  }
}

// A value as the payload of a message: a struct as itself, anything else as
// a one-field struct.
template <class T>
void EncodeTop(Enc& e, std::string& b, const T& v) {
  constexpr Cat c = CatOf<T>();
  if constexpr (c == Cat::Optional) {
    if (!v) ThrowEncode(NewError("gob: cannot encode nil pointer of type " + GoString<T>()));
    EncodeTop(e, b, *v);
  } else if constexpr (c == Cat::Struct) {
    EncodeStruct(e, b, v);
  } else {
    PutUint(b, 0);
    EncodeVal(e, b, v);
  }
}

// ---- decoder state ----
struct DecodeFailure {
  Error err;
  bool fatal;
};

struct DecoderState {
  ReadFn read;
  Limits limits;
  std::string buf;  // the current message
  std::size_t pos = 0;
  std::unordered_map<TypeId, WireType> types;
  // (local record, wire id) -> local field index per wire field, -1 for none
  std::map<std::pair<const void*, TypeId>, std::vector<int>> field_maps;
  Error fatal;
};

// One local record field as the decoder sees it.
struct FieldOps {
  std::string_view name;
  std::string (*type_string)();
  bool (*compatible)(Dec&, TypeId);
  void (*decode)(Dec&, TypeId, void*);
};

class Dec {
 public:
  explicit Dec(DecoderState& s) : s_(s) {}

  [[noreturn]] void Fail(std::string text, bool fatal = false);
  [[noreturn]] void Fail(Error err, bool fatal);

  uint64_t ReadUint();
  int64_t ReadInt();
  double ReadFloat();
  // A length-prefixed byte run.
  std::string_view ReadBytes();
  // A count of items each taking at least `min_bytes` bytes.
  std::size_t ReadCount(std::size_t min_bytes);
  std::size_t Remaining() const { return s_.buf.size() - s_.pos; }

  // Reads type definitions up to the id of the next value.
  TypeId TypeSequence(bool in_interface);
  const WireType* Wire(TypeId id) const;
  // The definition of a type already found compatible; fails when missing.
  const WireType& WireOf(TypeId id);
  std::string TypeString(TypeId id) const;
  // Throws away one value of the type.
  void Skip(TypeId id);
  void SkipTop(TypeId id);

  // Accounts for memory a decoded value takes.
  void Charge(std::size_t bytes);
  void Enter();
  void Leave() { depth_--; }

  const WireType& StructWire(TypeId id, const std::string& local);
  const std::vector<int>& FieldMap(const void* tag, TypeId id, const WireType& w, std::span<const FieldOps> local,
                                   const std::string& local_name);
  void NewMessage(std::size_t size);
  void ResetBudget();

  DecoderState& state() { return s_; }

 private:
  void RecvMessage(bool first);
  void RecvType(TypeId id);
  void SkipInterface();
  DecoderState& s_;
  int depth_ = 0;
  std::size_t budget_ = 0;
};

struct DepthGuard {
  Dec& d;
  explicit DepthGuard(Dec& x) : d(x) { d.Enter(); }
  ~DepthGuard() { d.Leave(); }
};

template <class T> bool Compatible(Dec& d, TypeId id);
template <class T> void DecodeVal(Dec& d, TypeId id, T& v);
template <class T> void DecodeTop(Dec& d, TypeId id, T& v);
void DecodeInterface(Dec& d, Any& a);

template <class T>
bool Compatible(Dec& d, TypeId id) {
  constexpr Cat c = CatOf<T>();
  const WireType* w = id >= kFirstUserId ? d.Wire(id) : nullptr;
  bool wire_external = w && (w->kind == WireType::Kind::GobEncoder || w->kind == WireType::Kind::BinaryMarshaler ||
                             w->kind == WireType::Kind::TextMarshaler);
  if constexpr (c == Cat::External) {
    auto want = External<T>::kind == ExternalKind::GobEncoder ? WireType::Kind::GobEncoder
                                                               : WireType::Kind::BinaryMarshaler;
    return w && w->kind == want;
  } else {
    if (wire_external) return false;
    if constexpr (c == Cat::Bool) return id == kBoolId;
    else if constexpr (c == Cat::Int || c == Cat::Duration) return id == kIntId;
    else if constexpr (c == Cat::Uint) return id == kUintId;
    else if constexpr (c == Cat::Float) return id == kFloatId;
    else if constexpr (c == Cat::Complex) return id == kComplexId;
    else if constexpr (c == Cat::String) return id == kStringId;
    else if constexpr (c == Cat::Bytes || c == Cat::IP) return id == kBytesId;
    else if constexpr (c == Cat::Interface) return id == kInterfaceId;
    else if constexpr (c == Cat::Optional) return Compatible<typename T::value_type>(d, id);
    else if constexpr (c == Cat::Slice) {
      return w && w->kind == WireType::Kind::Slice && Compatible<typename T::value_type>(d, w->elem);
    } else if constexpr (c == Cat::Array) {
      return w && w->kind == WireType::Kind::Array && w->len == static_cast<int64_t>(std::tuple_size_v<T>) &&
             Compatible<typename T::value_type>(d, w->elem);
    } else if constexpr (c == Cat::Map) {
      return w && w->kind == WireType::Kind::Map && Compatible<typename T::key_type>(d, w->key) &&
             Compatible<typename T::mapped_type>(d, w->elem);
    } else if constexpr (c == Cat::Struct) {
      return true;  // checked field by field when decoded
    } else {
      return false;
    }
  }
}

template <class T>
std::span<const FieldOps> FieldTable() {
  static const auto table = [] {
    std::array<FieldOps, boost::mp11::mp_size<Members<T>>::value> a{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<Members<T>>([&](auto D) {
      using M = MemberType<T, decltype(D)>;
      a[i++] = FieldOps{D.name, &GoString<M>, &Compatible<M>, [](Dec& d, TypeId id, void* o) {
                          DecodeVal(d, id, static_cast<T*>(o)->*decltype(D)::pointer);
                        }};
    });
    return a;
  }();
  return table;
}

template <class T>
void DecodeStruct(Dec& d, TypeId id, T& v, bool top) {
  DepthGuard g(d);
  const std::string local_name = GoString<T>();
  const WireType& w = d.StructWire(id, local_name);
  auto table = FieldTable<T>();
  const std::vector<int>& map = d.FieldMap(TagOf<T>(), id, w, table, local_name);
  if (top && !table.empty() && !w.fields.empty()) {
    bool any = false;
    for (int li : map) any = any || li >= 0;
    if (!any) d.Fail("gob: type mismatch: no fields matched compiling decoder for " + GoName<T>());
  }
  std::size_t field = 0;  // one past the last field read
  for (;;) {
    uint64_t delta = d.ReadUint();
    if (delta == 0) break;
    if (delta > w.fields.size() - field) d.Fail("gob: bad data: field numbers out of bounds");
    field += delta;
    const auto& wf = w.fields[field - 1];
    int li = map[field - 1];
    if (li < 0) d.Skip(wf.id);
    else table[li].decode(d, wf.id, &v);
  }
}

template <class T>
void DecodeInt(Dec& d, T& v) {
  int64_t x = d.ReadInt();
  if constexpr (sizeof(T) < sizeof(int64_t)) {
    if (x < static_cast<int64_t>(std::numeric_limits<T>::min()) || x > static_cast<int64_t>(std::numeric_limits<T>::max()))
      d.Fail("gob: value out of range for " + GoString<T>());
  }
  v = static_cast<T>(x);
}

template <class T>
void DecodeUintTo(Dec& d, T& v) {
  uint64_t x = d.ReadUint();
  if constexpr (sizeof(T) < sizeof(uint64_t)) {
    if (x > static_cast<uint64_t>(std::numeric_limits<T>::max())) d.Fail("gob: value out of range for " + GoString<T>());
  }
  v = static_cast<T>(x);
}

template <class T>
T DecodeFloatTo(Dec& d) {
  double f = d.ReadFloat();
  if constexpr (std::is_same_v<T, float>) {
    double a = f < 0 ? -f : f;
    if (a > std::numeric_limits<float>::max() && a != std::numeric_limits<double>::infinity())
      d.Fail("gob: value out of range for float32");
  }
  return static_cast<T>(f);
}

template <class T>
void DecodeVal(Dec& d, TypeId id, T& v) {
  constexpr Cat c = CatOf<T>();
  if constexpr (c == Cat::Bool) {
    v = d.ReadUint() != 0;
  } else if constexpr (c == Cat::Int) {
    if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> u{};
      DecodeInt(d, u);
      v = static_cast<T>(u);
    } else {
      DecodeInt(d, v);
    }
  } else if constexpr (c == Cat::Duration) {
    v = Duration(d.ReadInt());
  } else if constexpr (c == Cat::Uint) {
    if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> u{};
      DecodeUintTo(d, u);
      v = static_cast<T>(u);
    } else {
      DecodeUintTo(d, v);
    }
  } else if constexpr (c == Cat::Float) {
    v = DecodeFloatTo<T>(d);
  } else if constexpr (c == Cat::Complex) {
    using F = typename T::value_type;
    F re = DecodeFloatTo<F>(d);
    F im = DecodeFloatTo<F>(d);
    v = T(re, im);
  } else if constexpr (c == Cat::String) {
    v = std::string(d.ReadBytes());
  } else if constexpr (c == Cat::Bytes) {
    auto s = d.ReadBytes();
    v.assign(s.begin(), s.end());
  } else if constexpr (c == Cat::IP) {
    auto s = d.ReadBytes();
    v = net::IP(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  } else if constexpr (c == Cat::Interface) {
    DepthGuard g(d);
    DecodeInterface(d, v);
  } else if constexpr (c == Cat::Optional) {
    if (!v) v.emplace();
    DecodeVal(d, id, *v);
  } else if constexpr (c == Cat::Slice) {
    DepthGuard g(d);
    using E = typename T::value_type;
    const WireType* w = &d.WireOf(id);
    std::size_t n = d.ReadCount(1);
    v.clear();
    std::size_t fits = n;
    if (sizeof(E) * n > (std::size_t{1} << 20)) fits = (std::size_t{1} << 20) / sizeof(E);
    v.reserve(fits);
    for (std::size_t i = 0; i < n; i++) {
      d.Charge(sizeof(E));
      E x{};
      DecodeVal(d, w->elem, x);
      v.push_back(std::move(x));
    }
  } else if constexpr (c == Cat::Array) {
    DepthGuard g(d);
    const WireType* w = &d.WireOf(id);
    std::size_t n = d.ReadCount(1);
    if (n != v.size()) d.Fail("gob: length mismatch in decodeArray");
    for (auto& x : v) DecodeVal(d, w->elem, x);
  } else if constexpr (c == Cat::Map) {
    DepthGuard g(d);
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    const WireType* w = &d.WireOf(id);
    std::size_t n = d.ReadCount(2);
    for (std::size_t i = 0; i < n; i++) {
      d.Charge(sizeof(K) + sizeof(V) + 32);
      K k{};
      DecodeVal(d, w->key, k);
      V x{};
      DecodeVal(d, w->elem, x);
      v.insert_or_assign(std::move(k), std::move(x));
    }
  } else if constexpr (c == Cat::Struct) {
    DecodeStruct(d, id, v, false);
  } else if constexpr (c == Cat::External) {
    auto s = d.ReadBytes();
    if (Error err = External<T>::Decode(v, s)) d.Fail(err, false);
  } else {
    static_assert(c != Cat::Unsupported, "type cannot travel in a gob stream");
  }
}

// The start of a top-level value that is not a struct: one field, number 0.
template <class T>
void BeginSingleton(Dec& d, TypeId id) {
  if (!Compatible<T>(d, id))
    d.Fail("gob: decoding into local type " + GoString<T>() + ", received remote type " + d.TypeString(id));
  if (d.ReadUint() != 0) d.Fail("gob: decode: corrupted data: non-zero delta for singleton");
}

template <class T>
void DecodeTop(Dec& d, TypeId id, T& v) {
  constexpr Cat c = CatOf<T>();
  if constexpr (c == Cat::Optional) {
    if (!v) v.emplace();
    DecodeTop(d, id, *v);
  } else if constexpr (c == Cat::Struct) {
    DecodeStruct(d, id, v, true);
  } else {
    BeginSingleton<T>(d, id);
    DecodeVal(d, id, v);
  }
}

// Reads an interface value's registered name, the definitions before its
// value and the value's byte count: the registered type and its id on the
// wire, or nullptr for nil. A name that is `expect`'s needs no look-up.
const AnyType* ReadInterfaceHead(Dec& d, TypeId& id, const AnyType* expect = nullptr);

// A top-level interface value into v when its type is the registered R, as
// DecodeTop of a gob::Any would read it (see Decoder::DecodeInterfaceAs).
template <class R, class T>
bool DecodeTopInterfaceAs(Dec& d, TypeId id, T& v) {
  BeginSingleton<Any>(d, id);
  DepthGuard g(d);
  TypeId vid = 0;
  const AnyType* t = ReadInterfaceHead(d, vid, RegisteredAs<R>());
  if (!t) return false;
  if (t->tag == TagOf<R>()) {
    // A pointer's pointee decodes as the pointer would (see DecodeTop).
    DecodeTop(d, vid, v);
    return true;
  }
  std::unique_ptr<AnyHolder> h = t->make();
  h->DecodeTop(d, vid);
  return false;
}

// ---- interface holders ----
template <class T>
constexpr bool Printable() {
  if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, Any>) return true;
  else if constexpr (fmt_detail::Stringer<T>) return true;
  else if constexpr (IsVector<T>::value) return Printable<typename T::value_type>();
  else if constexpr (IsMap<T>::value) return Printable<typename T::key_type>() && Printable<typename T::mapped_type>();
  else return false;
}

template <class T>
struct AnyHolderT final : AnyHolder {
  T v{};
  AnyHolderT() = default;
  explicit AnyHolderT(T x) : v(std::move(x)) {}
  const void* tag() const override { return TagOf<T>(); }
  const void* ptr() const override { return &v; }
  std::string TypeString() const override { return GoString<T>(); }
  TypeId Define(Enc& e, std::string& b) const override {
    detail::Define<T>(e, b, false);
    return IdOf<T>(e);
  }
  void EncodeTop(Enc& e, std::string& b) const override { detail::EncodeTop(e, b, v); }
  void DecodeTop(Dec& d, TypeId id) override { detail::DecodeTop(d, id, v); }
  bool Equal(const AnyHolder& o) const override {
    if (o.tag() != tag()) return false;
    if constexpr (std::equality_comparable<T>) return v == *static_cast<const T*>(o.ptr());
    else return this == &o;
  }
  std::string Print() const override {
    if constexpr (Printable<T>()) return Sprintf("%v", v);
    else return "{" + GoString<T>() + "}";
  }
};

template <class T>
std::unique_ptr<AnyHolder> MakeHolder() {
  return std::make_unique<AnyHolderT<T>>();
}

}  // namespace detail

template <class T>
Any Any::Of(T v) {
  return Any(std::make_shared<const detail::AnyHolderT<T>>(std::move(v)));
}

template <class T>
Error Register(std::string name) {
  return detail::RegisterType(
      detail::AnyType{std::move(name), detail::TagOf<T>(), &detail::GoString<T>, &detail::MakeHolder<T>});
}

// Writes values to one stream; remembers which types it has described.
// Not safe for concurrent use.
class Encoder {
 public:
  explicit Encoder(WriteFn write = nullptr) : write_(std::move(write)) {}

  // Encodes the value (with any type definitions it needs first) and writes
  // it with one call of the writer.
  template <class T>
  Error Encode(const T& v) {
    std::string out;
    if (Error err = EncodeTo(out, v)) return err;
    if (!write_) return NewError("gob: encoder has no writer");
    return write_(out);
  }

  // Appends the encodings of the values, in order, to `out` instead of
  // writing them. All or nothing: on failure nothing is appended and the
  // type table is as before.
  template <class... T>
  Error EncodeTo(std::string& out, const T&... v) {
    return Append(out, [&](detail::Enc& e) { (EncodeOne(e, out, v), ...); });
  }

  // Forgets the type definitions that the last successful encoding
  // appended, for a caller whose write of those bytes failed: the next
  // value that needs them defines them again. The values encoded before it
  // keep theirs. Once only; nothing when it defined none.
  void ForgetLast();

  // Appends v as an interface value of the registered type R: the bytes
  // EncodeTo(out, Any::Of(R(v))) appends, without making the Any. R is T,
  // or std::optional<T> (Go's pointer to a T). All or nothing, as EncodeTo.
  template <class R, class T>
  Error EncodeInterfaceTo(std::string& out, const T& v) {
    static_assert(std::is_same_v<R, T> || std::is_same_v<R, std::optional<T>>);
    return Append(out, [&](detail::Enc& e) {
      const detail::AnyType* reg = detail::RegisteredAs<R>();
      if (!reg) detail::ThrowEncode(NewError("gob: type not registered for interface: " + detail::GoString<R>()));
      detail::Scratch b(e);
      // As EncodeOne of a gob::Any: the interface type's id, a singleton.
      detail::PutInt(b.b, kInterfaceId);
      detail::PutUint(b.b, 0);
      detail::EncodeInterfaceBody(
          e, b.b, reg->name,
          [&] {
            detail::Define<T>(e, b.b, false);
            return detail::IdOf<T>(e);
          },
          [&](std::string& data) { detail::EncodeTop(e, data, v); });
      detail::Enc::WriteMessage(out, b.b);
    });
  }

 private:
  template <class F>
  Error Append(std::string& out, F&& encode) {
    const std::size_t mark = out.size();
    detail::Enc e(*this, out);
    try {
      encode(e);
    } catch (const detail::EncodeFailure& f) {
      out.resize(mark);
      return f.err;
    }
    e.Commit();
    return {};
  }

  template <class T>
  static void EncodeOne(detail::Enc& e, std::string& msgs, const T& v) {
    detail::Scratch b(e);
    detail::Define<T>(e, b.b, false);
    detail::PutInt(b.b, detail::IdOf<T>(e));
    detail::EncodeTop(e, b.b, v);
    detail::Enc::WriteMessage(msgs, b.b);
  }

  friend class detail::Enc;
  // Message buffers of the Encode calls, kept for their room.
  std::deque<std::string> scratch_;
  std::size_t scratchUsed_ = 0;
  WriteFn write_;
  std::unordered_map<const void*, TypeId> ids_;
  std::unordered_set<const void*> sent_;
  TypeId next_ = kFirstUserId;
  // What the last successful encoding added to the table, for ForgetLast.
  std::vector<const void*> lastAssigned_, lastSent_;
  TypeId lastNext_ = kFirstUserId;
};

// Reads values from one stream. Not safe for concurrent use.
class Decoder {
 public:
  explicit Decoder(ReadFn read, Limits limits = {});
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();

  // Reads the next value (and the type definitions before it) into v.
  template <class T>
  Error Decode(T& v) {
    detail::Dec d(*s_);
    return Run(d, [&](TypeId id) { detail::DecodeTop(d, id, v); });
  }
  // Reads the next value, an interface value, into v when its type is the
  // registered R (R is T, or std::optional<T>: Go's pointer to a T), as
  // Decode of a gob::Any holding an R would, without making the Any: true
  // then. A nil, or a value of another registered type, is read and thrown
  // away: false. Fails where that Decode fails. Decoding merges: v should be
  // a fresh T. T may also be a record that reads as R's (pointee) record
  // does: the same field names, of the same kinds, and the same name.
  template <class R, class T>
  Result<bool> DecodeInterfaceAs(T& v) {
    detail::Dec d(*s_);
    bool got = false;
    if (Error err = Run(d, [&](TypeId id) { got = detail::DecodeTopInterfaceAs<R>(d, id, v); })) return Fail(err);
    return got;
  }
  // Reads the next value and throws it away.
  Error Skip();

  // The sticky failure (I/O, framing, type definitions), or none.
  const Error& Err() const;

 private:
  Error Run(detail::Dec& d, const std::function<void(TypeId)>& body);
  std::unique_ptr<detail::DecoderState> s_;
};

// Encodes one value into a fresh stream (its definitions, then the value).
template <class T>
Result<std::string> Marshal(const T& v) {
  Encoder enc;
  std::string out;
  if (Error err = enc.EncodeTo(out, v)) return Fail(err);
  return out;
}

// Decodes the first value of a stream held in memory.
template <class T>
Error Unmarshal(std::string_view data, T& v, Limits limits = {}) {
  Decoder dec(BytesReader(data), limits);
  return dec.Decode(v);
}

}  // namespace tarnisol::platform::gob
