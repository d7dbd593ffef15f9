// Byte helpers of the entry model (internal): little-endian integers in
// buffers, fixed-width data read back, hexadecimal text.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "ingest/entry/bytes.hpp"

namespace tarnisol::entry::le {

static_assert(std::endian::native == std::endian::little, "the entry codecs assume a little-endian host");

inline void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint16_t Get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t Get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The number in the data when it has the type's length, else zero.
template <class T>
T ReadAs(const Bytes& d) {
  T v{};
  if (d.size() == sizeof(T)) std::memcpy(&v, d.data(), sizeof(T));
  return v;
}

// Lower-case hexadecimal digits, two per byte.
inline std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

}  // namespace tarnisol::entry::le
