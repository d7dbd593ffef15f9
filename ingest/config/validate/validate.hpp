// The switch -validate: load the configuration the way the program would,
// verify it, print the verdict on standard output and end the process
// (status 0 for a valid configuration, 255 for every refusal).
//
// The switch is registered on the process-wide command line
// (platform::flag::CommandLine) before main runs. After parsing its command
// line the program hands over its own loader:
//
//   platform::flag::Parse(argc, argv);
//   validate::ValidateConfig(GetConfig, path, "");   // returns without -validate
//
// The loader is any callable taking (path) or (path, overlay path) as texts
// and giving the loaded object and a failure: a Result<P> (std::expected), or
// a pair/tuple (P, platform::Error). P is the object itself or a pointer-like
// to it (shared_ptr, unique_ptr, raw pointer, optional); an absent pointer is
// "a nil object". The object is verified through its member
// `platform::Error Verify()` when it has one; with the ingest base required it
// must also offer `IngestBaseConfig()` (never called here).
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "gcfg/describe.hpp"
#include "platform/error.hpp"
#include "platform/text/fmt.hpp"

namespace tarnisol::validate {

// Whether -validate was given (read after the command line is parsed).
bool Requested();

// What validateConfig prints and the status it exits with.
struct Verdict {
  int code = 0;
  std::string out;
};

// Writes the verdict to standard output and ends the process.
[[noreturn]] void Exit(const Verdict& v);

// "config object does not implement Verify interface", or what Verify gives.
template <class O>
platform::Error callVerifyFunc(O& object);

// The verdict for a loader, path and overlay path (the checks of
// validateConfig without the switch test and without ending the process).
template <class Loader>
Verdict Check(Loader&& loader, std::string_view path, std::string_view overlay, bool requireIngestBase);

// Without -validate: returns at once. With it: prints the verdict and ends
// the process.
template <class Loader>
void validateConfig(Loader&& loader, std::string_view path, std::string_view overlay, bool requireIngestBase) {
  if (!Requested()) return;
  Exit(Check(std::forward<Loader>(loader), path, overlay, requireIngestBase));
}

// validateConfig with the ingest base not required.
template <class Loader>
void ValidateConfig(Loader&& loader, std::string_view path, std::string_view overlay) {
  validateConfig(std::forward<Loader>(loader), path, overlay, false);
}

// ---- implementation ----

namespace detail {

template <class T>
struct Fn {
  static constexpr bool known = false;
};
template <class R, class... A>
struct Fn<R(A...)> {
  static constexpr bool known = true;
  static constexpr std::size_t arity = sizeof...(A);
  using result = R;
};
template <class R, class... A>
struct Fn<R (*)(A...)> : Fn<R(A...)> {};
template <class R, class... A>
struct Fn<R (&)(A...)> : Fn<R(A...)> {};
template <class C, class R, class... A>
struct Fn<R (C::*)(A...)> : Fn<R(A...)> {};
template <class C, class R, class... A>
struct Fn<R (C::*)(A...) const> : Fn<R(A...)> {};
template <class C, class R, class... A>
struct Fn<R (C::*)(A...) noexcept> : Fn<R(A...)> {};
template <class C, class R, class... A>
struct Fn<R (C::*)(A...) const noexcept> : Fn<R(A...)> {};
template <class R, class... A>
struct Fn<R (*)(A...) noexcept> : Fn<R(A...)> {};

template <class L>
constexpr auto signatureOf() {
  using D = std::remove_cvref_t<L>;
  if constexpr (Fn<D>::known) {
    return Fn<D>{};
  } else if constexpr (requires { &D::operator(); }) {
    return Fn<decltype(&D::operator())>{};
  } else {
    return Fn<void>{};
  }
}

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};
template <class T>
struct TupleLike : std::false_type {};
template <class A, class B>
struct TupleLike<std::pair<A, B>> : std::true_type {};
template <class... A>
struct TupleLike<std::tuple<A...>> : std::true_type {};

template <class R>
constexpr std::size_t outputs() {
  if constexpr (std::is_void_v<R>) return 0;
  else if constexpr (IsExpected<R>::value) return 2;
  else if constexpr (TupleLike<R>::value) return std::tuple_size_v<R>;
  else return 1;
}

template <class P>
struct PointerLike : std::false_type {};
template <class T>
struct PointerLike<T*> : std::true_type {
  using elem = T;
};
template <class T>
struct PointerLike<std::shared_ptr<T>> : std::true_type {
  using elem = T;
};
template <class T, class D>
struct PointerLike<std::unique_ptr<T, D>> : std::true_type {
  using elem = T;
};
template <class T>
struct PointerLike<std::optional<T>> : std::true_type {
  using elem = T;
};

// The %T name of the loaded object.
template <class P>
std::string objectTypeName() {
  if constexpr (PointerLike<P>::value) return "*" + gcfg::TypeNameOf<typename PointerLike<P>::elem>();
  else return gcfg::TypeNameOf<P>();
}

template <class L>
bool absent(const L& loader) {
  using D = std::remove_cvref_t<L>;
  if constexpr (std::is_null_pointer_v<D>) return true;
  else if constexpr (std::is_function_v<D>) return false;
  else if constexpr (requires { loader == nullptr; }) return loader == nullptr;  // pointers, std::function
  else return false;
}

inline Verdict refuse(std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  return {255, std::move(text)};
}

template <class P>
Verdict checkObject(P& first, std::string_view path, std::string_view overlay, bool requireIngestBase) {
  auto verify = [&](auto& obj) -> std::optional<Verdict> {
    if (auto err = callVerifyFunc(obj)) {
      // %T of the object: its type's name.
      return refuse(platform::Sprintf("Config Verify function returned error (%s): %v\n", objectTypeName<P>(), err));
    }
    if (requireIngestBase) {
      if constexpr (!requires { obj.IngestBaseConfig(); }) {
        return refuse("config object does not implement IngestBaseConfig interface\n");
      }
    }
    return std::nullopt;
  };
  std::optional<Verdict> bad;
  if constexpr (PointerLike<P>::value) {
    if (!first) return refuse(platform::Sprintf("Config file %q returned a nil object\n", path));
    bad = verify(*first);
  } else {
    bad = verify(first);
  }
  if (bad) return *bad;
  std::string line(path);
  if (!overlay.empty()) line += " with overlay " + std::string(overlay);
  return {0, line + " is valid\n"};
}

}  // namespace detail

template <class O>
platform::Error callVerifyFunc(O& object) {
  if constexpr (requires { { object.Verify() } -> std::convertible_to<platform::Error>; }) {
    return object.Verify();
  } else {
    return platform::NewError("config object does not implement Verify interface");
  }
}

template <class Loader>
Verdict Check(Loader&& loader, std::string_view path, std::string_view overlay, bool requireIngestBase) {
  using detail::refuse;
  if (path.empty()) return refuse("No config filepath provided");
  if (detail::absent(loader)) return refuse("Configuration function is invalid");

  using L = std::remove_cvref_t<Loader>;
  constexpr bool one = std::is_invocable_v<L&, std::string>;
  constexpr bool two = std::is_invocable_v<L&, std::string, std::string>;
  using Sig = decltype(detail::signatureOf<L>());
  if constexpr (!one && !two) {
    if constexpr (!Sig::known) {
      return refuse("Given configuration function is not a function");
    } else if constexpr (detail::outputs<typename Sig::result>() != 2) {
      return refuse(platform::Sprintf("Given configuration function produces %d output values instead of 2\n",
                                      detail::outputs<typename Sig::result>()));
    } else {
      static_assert(Sig::arity != 1 && Sig::arity != 2, "a configuration loader takes its paths as texts");
      return refuse(platform::Sprintf("Given configuration function expects %d parameters instead of 1 or 2\n",
                                      Sig::arity));
    }
  } else {
    using R = std::conditional_t<one, std::invoke_result<L&, std::string>,
                                 std::invoke_result<L&, std::string, std::string>>::type;
    if constexpr (detail::outputs<R>() != 2) {
      return refuse(platform::Sprintf("Given configuration function produces %d output values instead of 2\n",
                                      detail::outputs<R>()));
    } else {
      auto call = [&]() -> R {
        if constexpr (one) return std::invoke(loader, std::string(path));
        else return std::invoke(loader, std::string(path), std::string(overlay));
      };
      R r = call();
      if constexpr (detail::IsExpected<R>::value) {
        using E = typename R::error_type;
        if (!r.has_value()) {
          if constexpr (std::is_same_v<E, platform::Error>) {
            if (r.error()) return refuse(platform::Sprintf("Config file %q returned error %v\n", path, r.error()));
            return refuse(platform::Sprintf("Config file %q returned a nil object\n", path));
          } else {
            return refuse(platform::Sprintf(
                "Given configuration function did not return an error type in second value, got %s\n",
                gcfg::TypeNameOf<E>()));
          }
        }
        return detail::checkObject(*r, path, overlay, requireIngestBase);
      } else {
        auto& obj = std::get<0>(r);
        auto& second = std::get<1>(r);
        using E = std::remove_cvref_t<decltype(second)>;
        if constexpr (std::is_same_v<E, platform::Error>) {
          if (second) return refuse(platform::Sprintf("Config file %q returned error %v\n", path, second));
        } else {
          bool present = true;
          if constexpr (detail::PointerLike<E>::value) present = static_cast<bool>(second);
          if (present) {
            return refuse(platform::Sprintf(
                "Given configuration function did not return an error type in second value, got %s\n",
                detail::objectTypeName<E>()));
          }
        }
        return detail::checkObject(obj, path, overlay, requireIngestBase);
      }
    }
  }
}

}  // namespace tarnisol::validate
