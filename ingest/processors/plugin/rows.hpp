// Making the rows of a package's fixed list: one helper per declaration kind,
// each deducing the description from the C++ entity it is given.
//
//   Func("CheckTag", &ingest::CheckTag)
//   Func<Error(gcfg::Ref, std::string_view)>("LoadConfigFile", &config::LoadConfigFile)   // one overload
//   Var("ErrEmptyTag", &ingest::ErrEmptyTag)
//   TypeRow<ingest::Logger>("Logger")
//   Const("VERSION", &ingest::VERSION)
//   Number("K", "1000.0")   Text("CacheModeAlways", "always")
#pragma once

#include <algorithm>
#include <array>
#include <expected>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ingest/processors/plugin/plugin.hpp"
#include "platform/text/fmt.hpp"

namespace tarnisol::plugin::rows {

using platform::Error;

// ---- calls ----

template <class P>
decltype(auto) unpack(const gcfg::Ref& r) {
  using D = std::remove_cvref_t<P>;
  D& v = *static_cast<D*>(r.ptr);
  if constexpr (std::is_rvalue_reference_v<P>) return std::move(v);
  else if constexpr (std::is_reference_v<P>) return static_cast<P>(v);
  else if constexpr (std::is_copy_constructible_v<D>) return D(v);
  else return D(std::move(v));  // a value that cannot be copied is handed over
}

template <class T>
void put(std::vector<Value>& out, T&& v) {
  out.push_back(Value::Of(std::forward<T>(v)));
}

// A zero value of T for the value half of a failed Result.
template <class T>
Value zeroOf() {
  if constexpr (std::is_default_constructible_v<T>) return Value::Of(T{});
  else return Value(gcfg::TypeOf<T>(), nullptr);
}

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

// Pairs and tuples give one result per member; std::array is one value.
template <class T>
concept Members = requires { std::tuple_size<T>::value; } && !gcfg::describe_detail::IsStdArray<T>::value;

// The results of one call, as the function type's signature lists them.
template <class R>
void pack(std::vector<Value>& out, R&& r) {
  using U = std::remove_cvref_t<R>;
  if constexpr (IsResult<U>::value) {
    using T = typename U::value_type;
    if constexpr (std::is_void_v<T>) {
      put(out, r ? Error() : r.error());
    } else if constexpr (Members<T>) {
      // (a, b, error): the members, zero values on a failure.
      if (r) {
        std::apply([&](auto&&... m) { (put(out, std::move(m)), ...); }, std::move(*r));
      } else {
        std::apply([&](auto&&... m) { (out.push_back(zeroOf<std::remove_cvref_t<decltype(m)>>()), ...); }, T{});
      }
      put(out, r ? Error() : r.error());
    } else if (r) {
      put(out, std::move(*r));
      put(out, Error());
    } else {
      out.push_back(zeroOf<T>());
      put(out, r.error());
    }
  } else if constexpr (gcfg::describe_detail::ResultsRecord<U>) {
    boost::mp11::mp_for_each<boost::describe::describe_members<U, boost::describe::mod_public>>(
        [&](auto d) { put(out, std::move(r.*decltype(d)::pointer)); });
  } else if constexpr (Members<U>) {
    std::apply([&](auto&&... m) { (put(out, std::move(m)), ...); }, std::forward<R>(r));
  } else {
    put(out, std::forward<R>(r));
  }
}

template <class F>
struct Parts;
template <class R, class... A>
struct Parts<R(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct Parts<R(A...) noexcept> : Parts<R(A...)> {};

// The arguments against the parameter types A.
template <class... A>
Error check(std::span<const gcfg::Ref> args) {
  constexpr std::size_t n = sizeof...(A);
  if (args.size() != n) return platform::Errorf("%d arguments given, %d wanted", args.size(), n);
  const std::array<const gcfg::TypeInfo*, n> want{gcfg::TypeOf<std::remove_cvref_t<A>>()...};
  for (std::size_t i = 0; i < n; i++) {
    if (args[i].ptr == nullptr || args[i].type == nullptr) return platform::Errorf("argument %d is nil", i);
    if (args[i].type == want[i]) continue;
    if (args[i].type->name == want[i]->name) {
      return platform::Errorf("argument %d is a %s of another form than the parameter's", i, want[i]->name);
    }
    return platform::Errorf("argument %d is %s, not %s", i, args[i].type->name, want[i]->name);
  }
  return {};
}

// Calls g, a callable of the signature R(A...), with the checked arguments.
template <class R, class... A, class G>
Error apply(G&& g, std::span<const gcfg::Ref> args, std::vector<Value>& out) {
  if (Error err = check<A...>(args)) return err;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) g(unpack<A>(args[I])...);
    else pack(out, g(unpack<A>(args[I])...));
  }(std::index_sequence_for<A...>{});
  return {};
}

template <class F, class... A>
Error call(F* f, std::span<const gcfg::Ref> args, std::vector<Value>& out, std::tuple<A...>*) {
  return apply<typename Parts<F>::Ret, A...>(f, args, out);
}

// The invoker of functions of type F: the arguments checked against the
// parameter types and unpacked, the results packed.
template <class F>
Error invoke(AnyFn fn, std::span<const gcfg::Ref> args, std::vector<Value>& out) {
  return call(reinterpret_cast<F*>(fn), args, out, static_cast<typename Parts<F>::Args*>(nullptr));
}

// ---- operations ----

template <class M>
struct Member;
template <class C, class R, class... A>
struct Member<R (C::*)(A...)> {
  using Class = C;
  using Fn = R(A...);
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct Member<R (C::*)(A...) const> : Member<R (C::*)(A...)> {};
template <class C, class R, class... A>
struct Member<R (C::*)(A...) noexcept> : Member<R (C::*)(A...)> {};
template <class C, class R, class... A>
struct Member<R (C::*)(A...) const noexcept> : Member<R (C::*)(A...)> {};

// The invoker of the operation M (a member function of T or of one of its
// bases) on a T.
template <class T, auto M>
Error invokeMember(void* self, std::span<const gcfg::Ref> args, std::vector<Value>& out) {
  using P = Member<std::remove_cv_t<decltype(M)>>;
  // The class that declares M, which may be a base of T.
  auto* obj = static_cast<typename P::Class*>(static_cast<T*>(self));
  return [&]<class... A>(std::tuple<A...>*) {
    return apply<typename P::Ret, A...>([obj](auto&&... a) -> decltype(auto) {
      return (obj->*M)(std::forward<decltype(a)>(a)...);
    }, args, out);
  }(static_cast<typename P::Args*>(nullptr));
}

// One operation of T: Op<T, &T::Verify>("Verify").
template <class T, auto M>
Operation Op(std::string_view name) {
  return {name, &gcfg::TypeOf<typename Member<std::remove_cv_t<decltype(M)>>::Fn>, &invokeMember<T, M>};
}

template <class F>
struct Free;
template <class R, class S, class... A>
struct Free<R (*)(S, A...)> {
  using Fn = R(A...);
  using Ret = R;
  using Args = std::tuple<A...>;
};

// The invoker of F, a function whose first parameter is the T the operation
// is called on.
template <class T, auto F>
Error invokeFree(void* self, std::span<const gcfg::Ref> args, std::vector<Value>& out) {
  using P = Free<decltype(F)>;
  T* obj = static_cast<T*>(self);
  return [&]<class... A>(std::tuple<A...>*) {
    return apply<typename P::Ret, A...>([obj](auto&&... a) -> decltype(auto) {
      return F(*obj, std::forward<decltype(a)>(a)...);
    }, args, out);
  }(static_cast<typename P::Args*>(nullptr));
}

// An operation of T made of a function of a T, where the member function
// has other types than the language's: OpOf<p::Time, &day>("Day") with
// `long day(const p::Time& t) { return t.Day(); }`.
template <class T, auto F>
Operation OpOf(std::string_view name) {
  return {name, &gcfg::TypeOf<typename Free<decltype(F)>::Fn>, &invokeFree<T, F>};
}

// The operations a described record or interface lists (those of its public
// bases included unless the record has its own of that name), as its
// description lists them.
template <class T>
std::span<const Operation> DescribedOperations() {
  static const std::vector<Operation> ops = [] {
    namespace bd = boost::describe;
    std::vector<Operation> v;
    if constexpr (bd::has_describe_members<T>::value) {
      boost::mp11::mp_for_each<bd::describe_members<T, bd::mod_public | bd::mod_function | bd::mod_inherited>>(
          [&](auto d) {
            using D = decltype(d);
            v.push_back(Op<T, D::pointer>(D::name));
          });
    }
    std::sort(v.begin(), v.end(), [](const Operation& a, const Operation& b) { return a.name < b.name; });
    return v;
  }();
  return ops;
}

// ---- rows ----

// F is the function's exact type; give it explicitly to pick one overload.
template <class F>
Row Func(std::string_view name, F* f) {
  static_assert(std::is_function_v<F>);
  return {name, {DeclKind::Function, &gcfg::TypeOf<F>, nullptr, reinterpret_cast<AnyFn>(f), &invoke<F>, {}}};
}

// A package variable: a write through the row reaches the component.
template <class T>
Row Var(std::string_view name, T* v) {
  static_assert(!std::is_const_v<T>, "a variable row needs a variable that can be written");
  return {name, {DeclKind::Variable, &gcfg::TypeOf<T*>, v}};
}

template <class T>
Row TypeRow(std::string_view name) {
  return {name, {DeclKind::Type, &gcfg::TypeOf<T>, nullptr, nullptr, nullptr, {}, &DescribedOperations<T>}};
}
// A type whose operations are listed here (its description lists members only).
template <class T>
Row TypeRow(std::string_view name, OperationsFn ops) {
  return {name, {DeclKind::Type, &gcfg::TypeOf<T>, nullptr, nullptr, nullptr, {}, ops}};
}
// A type the component writes as an alias, under its own name.
inline Row TypeRow(std::string_view name, TypeFn t) { return {name, {DeclKind::Type, t}}; }

template <class T>
Row Const(std::string_view name, const T* c) {
  return {name, {DeclKind::TypedConstant, &gcfg::TypeOf<std::remove_cv_t<T>>, c}};
}
// A constant of a type the component writes as an alias.
template <class T>
Row Const(std::string_view name, TypeFn t, const T* c) {
  return {name, {DeclKind::TypedConstant, t, c}};
}

inline Row Number(std::string_view name, std::string_view literal) {
  return {name, {DeclKind::UntypedNumber, &UntypedNumberType, nullptr, nullptr, nullptr, literal}};
}
inline Row Text(std::string_view name, std::string_view text) {
  return {name, {DeclKind::UntypedString, &UntypedStringType, nullptr, nullptr, nullptr, text}};
}

}  // namespace tarnisol::plugin::rows
