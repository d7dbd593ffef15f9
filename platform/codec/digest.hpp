// Digests of a byte string in one call (over OpenSSL), and comparisons of
// secrets that take the same time whatever the bytes.
//
//   auto sum = digest::SHA256(bytes);           // 32 bytes
//   if (digest::Equal(mac, expected)) ...       // constant time
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tarnisol::platform::digest {

inline constexpr int MD5Size = 16;
inline constexpr int SHA1Size = 20;
inline constexpr int SHA224Size = 28;
inline constexpr int SHA256Size = 32;
inline constexpr int SHA384Size = 48;
inline constexpr int SHA512Size = 64;
// The block sizes of the digests' compression functions.
inline constexpr int MD5BlockSize = 64;
inline constexpr int SHA1BlockSize = 64;
inline constexpr int SHA256BlockSize = 64;
inline constexpr int SHA512BlockSize = 128;

std::array<uint8_t, MD5Size> MD5(std::span<const uint8_t> data);
std::array<uint8_t, SHA1Size> SHA1(std::span<const uint8_t> data);
std::array<uint8_t, SHA224Size> SHA224(std::span<const uint8_t> data);
std::array<uint8_t, SHA256Size> SHA256(std::span<const uint8_t> data);
std::array<uint8_t, SHA384Size> SHA384(std::span<const uint8_t> data);
std::array<uint8_t, SHA512Size> SHA512(std::span<const uint8_t> data);

// 1 when the two are equal, else 0; lists of different lengths give 0 at
// once, equal lengths take the same time whatever their bytes.
int ConstantTimeCompare(std::span<const uint8_t> a, std::span<const uint8_t> b);
// Whether two message authentication codes are equal, in constant time.
bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace tarnisol::platform::digest
