#include "platform/codec/crc32c.hpp"

#include <nmmintrin.h>

#include <array>
#include <cstring>
#include <vector>

namespace tarnisol::platform::crc32c {

namespace {

constexpr uint32_t kPoly = 0x82F63B78u;  // reflected Castagnoli

// Slicing-by-8 tables: kTables[0] is the classic byte table; kTables[k][b] is
// the register after byte b followed by k zero bytes.
struct Tables {
  uint32_t t[8][256];
  Tables() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
      t[0][i] = c;
    }
    for (int k = 1; k < 8; k++) {
      for (uint32_t i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    }
  }
};
const Tables& Tab() {
  static const Tables tabs;
  return tabs;
}

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The raw register (no inversions) over p, by table.
uint32_t RawTable(uint32_t reg, const uint8_t* p, std::size_t n) {
  const auto& t = Tab().t;
  while (n >= 8) {
    uint64_t v = Load64(p) ^ reg;
    reg = t[7][v & 0xff] ^ t[6][(v >> 8) & 0xff] ^ t[5][(v >> 16) & 0xff] ^ t[4][(v >> 24) & 0xff] ^
          t[3][(v >> 32) & 0xff] ^ t[2][(v >> 40) & 0xff] ^ t[1][(v >> 48) & 0xff] ^ t[0][v >> 56];
    p += 8;
    n -= 8;
  }
  while (n--) reg = t[0][(reg ^ *p++) & 0xff] ^ (reg >> 8);
  return reg;
}

__attribute__((target("sse4.2"))) uint32_t RawHw(uint32_t reg, const uint8_t* p, std::size_t n) {
  uint64_t r = reg;
  while (n >= 8) {
    r = _mm_crc32_u64(r, Load64(p));
    p += 8;
    n -= 8;
  }
  uint32_t r32 = static_cast<uint32_t>(r);
  while (n--) r32 = _mm_crc32_u8(r32, *p++);
  return r32;
}

// Moving a register over L zero bytes is linear in the register: four byte
// tables do it at once. It joins checksums of lanes computed side by side.
struct Shift {
  uint32_t t[4][256];
  explicit Shift(std::size_t len) {
    std::vector<uint8_t> zeros(len, 0);
    uint32_t basis[32];
    for (int i = 0; i < 32; i++) basis[i] = RawHw(1u << i, zeros.data(), len);
    for (int k = 0; k < 4; k++) {
      for (uint32_t b = 0; b < 256; b++) {
        uint32_t v = 0;
        for (int i = 0; i < 8; i++) {
          if (b & (1u << i)) v ^= basis[8 * k + i];
        }
        t[k][b] = v;
      }
    }
  }
  uint32_t operator()(uint32_t r) const {
    return t[0][r & 0xff] ^ t[1][(r >> 8) & 0xff] ^ t[2][(r >> 16) & 0xff] ^ t[3][r >> 24];
  }
};

constexpr std::size_t kLongLane = 8192;
constexpr std::size_t kShortLane = 256;

// Three lanes of len bytes each, from p; the register carries on from reg.
template <std::size_t L>
__attribute__((target("sse4.2"))) uint32_t ThreeLanes(uint32_t reg, const uint8_t* p, const Shift& shift) {
  uint64_t c0 = reg, c1 = 0, c2 = 0;
  for (std::size_t i = 0; i < L; i += 8) {
    c0 = _mm_crc32_u64(c0, Load64(p + i));
    c1 = _mm_crc32_u64(c1, Load64(p + L + i));
    c2 = _mm_crc32_u64(c2, Load64(p + 2 * L + i));
  }
  uint32_t r = shift(static_cast<uint32_t>(c0)) ^ static_cast<uint32_t>(c1);
  return shift(r) ^ static_cast<uint32_t>(c2);
}

uint32_t UpdateHw(uint32_t crc, const uint8_t* p, std::size_t n) {
  uint32_t reg = ~crc;
  if (n >= 3 * kShortLane) {
    static const Shift long_shift(kLongLane);
    static const Shift short_shift(kShortLane);
    while (n >= 3 * kLongLane) {
      reg = ThreeLanes<kLongLane>(reg, p, long_shift);
      p += 3 * kLongLane;
      n -= 3 * kLongLane;
    }
    while (n >= 3 * kShortLane) {
      reg = ThreeLanes<kShortLane>(reg, p, short_shift);
      p += 3 * kShortLane;
      n -= 3 * kShortLane;
    }
  }
  return ~RawHw(reg, p, n);
}

bool HasSse42() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}

}  // namespace

uint32_t UpdateTable(uint32_t crc, std::span<const uint8_t> p) { return ~RawTable(~crc, p.data(), p.size()); }

uint32_t Update(uint32_t crc, std::span<const uint8_t> p) {
  if (HasSse42()) return UpdateHw(crc, p.data(), p.size());
  return UpdateTable(crc, p);
}

bool HardwareAccelerated() { return HasSse42(); }

}  // namespace tarnisol::platform::crc32c
