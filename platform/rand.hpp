// The fast general-purpose pseudo-random generator behind the process's
// generators: xoshiro256**, seeded from one signed 64-bit number through
// splitmix64. Not thread-safe; callers that share one hold their own lock.
// Not for secrets: those come from the cryptographic source.
#pragma once

#include <cstdint>

namespace tarnisol::platform {

class Xoshiro256 {
 public:
  explicit Xoshiro256(int64_t seed = 0) { Seed(seed); }

  void Seed(int64_t seed) {
    uint64_t x = static_cast<uint64_t>(seed);
    for (uint64_t& w : s_) w = SplitMix64(x);
  }

  uint64_t Next() {
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }

  // A non-negative number below 2^63.
  int64_t Int63() { return static_cast<int64_t>(Next() >> 1); }

 private:
  static uint64_t SplitMix64(uint64_t& x) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  uint64_t s_[4];
};

}  // namespace tarnisol::platform
