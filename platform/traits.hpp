#pragma once

// Container kinds, for the reflective encoders (json, gob, fmt, gcfg). Kept
// free of <complex>: fmt.hpp, included nearly everywhere, includes this.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace tarnisol::platform {

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <class T>
struct IsSpan : std::false_type {};
template <class E, std::size_t N>
struct IsSpan<std::span<E, N>> : std::true_type {
  using elem = std::remove_const_t<E>;
};

template <class T>
struct IsStdArray : std::false_type {};
template <class E, std::size_t N>
struct IsStdArray<std::array<E, N>> : std::true_type {
  using elem = E;
  static constexpr std::size_t size = N;
};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A type that gives its name in `static constexpr ... kTypeName`.
template <class T>
concept HasTypeName = requires { T::kTypeName; };

}  // namespace tarnisol::platform
