// The search API's version rule and authentication digests, shared by the
// datastore client's handshake, and the package's salt generator.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/rand.hpp"

namespace tarnisol::search_api {

// The first entry of a version list: the letters TARN, 'T' in the most
// significant byte.
inline constexpr uint32_t kAPIMagic = 0x5441524E;
// The API version of the datastore RPC interface this side speaks.
inline constexpr uint32_t kAPIVersion = 12;

extern const platform::Error ErrUnknownClientAPIVersion;  // "Unknown client API version"
extern const platform::Error ErrWrongClientAPIVersion;    // "Wrong client API version"
extern const platform::Error ErrEmptyAuth;                // "empty auth disallowed"
extern const platform::Error ErrZeroLengthHash;           // "zero length hash"
extern const platform::Error ErrEmptyAuthHash;            // "empty auth is disallowed"
extern const platform::Error ErrEmptySalt;                // "empty salt is disallowed"

// Exactly two entries, the magic first, else ErrUnknownClientAPIVersion;
// a second entry other than kAPIVersion gives ErrWrongClientAPIVersion
// wrapped as "Wrong client API version: 11 (remote) != 12 (local)".
platform::Error AssertVersion(std::span<const uint32_t> versions);

// SHA-512 of exactly the secret's bytes; an empty secret: ErrEmptyAuth.
platform::Result<std::vector<uint8_t>> GenerateAuthHash(std::string_view secret);

// SHA-512 of the challenge followed by the secret's digest. An empty digest
// fails first (ErrEmptyAuthHash), then an empty challenge (ErrEmptySalt).
platform::Result<std::vector<uint8_t>> GenChallengeHash(std::span<const uint8_t> challenge,
                                                        std::span<const uint8_t> digest);

// Whether `response` answers the challenge for the secret's digest; the
// comparison takes the same time wherever the bytes differ.
bool CheckChallengeHash(std::span<const uint8_t> challenge, std::span<const uint8_t> digest,
                        std::span<const uint8_t> response);

// The package's salt generator: a pseudo-random generator seeded once from
// the cryptographic random source (8 bytes, a little-endian signed number),
// guarded by its own lock.
class Seeder {
 public:
  explicit Seeder(int64_t seed) : rng_(seed) {}
  int64_t Int63() {
    std::lock_guard lock(mu_);
    return rng_.Int63();
  }
  void Seed(int64_t seed) {
    std::lock_guard lock(mu_);
    rng_.Seed(seed);
  }

 private:
  std::mutex mu_;
  platform::Xoshiro256 rng_;
};

// A generator seeded from the cryptographic random source.
Seeder newSeeder();
// The one generator of the process, made by newSeeder on first use.
Seeder& seeder();

}  // namespace tarnisol::search_api
