/*
 * Checks a peer's version list, computes the SHA-512 values of a challenge-response login and
 * holds the process's random generator. GenerateAuthHash turns a secret into a digest,
 * GenChallengeHash hashes a challenge joined to that digest, and CheckChallengeHash recomputes the
 * result to judge a response. Failures come back as the shared error values, which callers can
 * compare by identity.
 */
#include "pkg/search/search_api/search_api.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>

#include "platform/text/fmt.hpp"

namespace tarnisol::search_api {

using platform::Error;
using platform::NewError;

const Error ErrUnknownClientAPIVersion = NewError("Unknown client API version");
const Error ErrWrongClientAPIVersion = NewError("Wrong client API version");
const Error ErrEmptyAuth = NewError("empty auth disallowed");
const Error ErrZeroLengthHash = NewError("zero length hash");
const Error ErrEmptyAuthHash = NewError("empty auth is disallowed");
const Error ErrEmptySalt = NewError("empty salt is disallowed");

Error AssertVersion(std::span<const uint32_t> v) {
  // The size test comes first, so v[0] is not read from an empty list.
  if (v.size() != 2 || v[0] != kAPIMagic) return ErrUnknownClientAPIVersion;
  if (v[1] != kAPIVersion) {
    // %w keeps ErrWrongClientAPIVersion inside the new error, so platform::Is still finds it.
    return platform::Errorf("%w: %d (remote) != %d (local)", ErrWrongClientAPIVersion, v[1], kAPIVersion);
  }
  return {};
}

platform::Result<std::vector<uint8_t>> GenerateAuthHash(std::string_view secret) {
  if (secret.empty()) return platform::Fail(ErrEmptyAuth);
  std::vector<uint8_t> d(SHA512_DIGEST_LENGTH);
  SHA512(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), d.data());
  if (d.empty()) return platform::Fail(ErrZeroLengthHash);
  return d;
}

platform::Result<std::vector<uint8_t>> GenChallengeHash(std::span<const uint8_t> challenge,
                                                        std::span<const uint8_t> digest) {
  if (digest.empty()) return platform::Fail(ErrEmptyAuthHash);
  if (challenge.empty()) return platform::Fail(ErrEmptySalt);
  std::vector<uint8_t> buf(challenge.begin(), challenge.end());
  buf.insert(buf.end(), digest.begin(), digest.end());
  std::vector<uint8_t> out(SHA512_DIGEST_LENGTH);
  SHA512(buf.data(), buf.size(), out.data());
  return out;
}

bool CheckChallengeHash(std::span<const uint8_t> challenge, std::span<const uint8_t> digest,
                        std::span<const uint8_t> response) {
  auto want = GenChallengeHash(challenge, digest);
  // CRYPTO_memcmp reads want->size() bytes from both sides, so a response of another length must
  // be refused before it. An empty digest or challenge makes want an error and the answer false.
  if (!want || response.size() != want->size()) return false;
  return CRYPTO_memcmp(want->data(), response.data(), want->size()) == 0;
}

Seeder newSeeder() {
  // The seed: 8 bytes of the cryptographic source, read as a signed 64-bit
  // little-endian number.
  unsigned char b[8];
  int64_t seed;
  if (RAND_bytes(b, sizeof b) == 1) {
    uint64_t u = 0;
    // Runs from b[7] down so that b[0] ends up lowest: bytes 1, 0, 0, 0, 0, 0, 0, 0 give 1.
    for (int i = 7; i >= 0; i--) u = (u << 8) | b[i];
    seed = static_cast<int64_t>(u);
  } else {
    // The cryptographic source failed; the salts stay usable.
    std::random_device rd;
    seed = (static_cast<int64_t>(rd()) << 32) ^ rd();
  }
  // Seeder holds a mutex and cannot be moved; returning the temporary builds it in place.
  return Seeder(seed);
}

Seeder& seeder() {
  // Made once, kept for the life of the process.
  static Seeder s = newSeeder();
  return s;
}

}  // namespace tarnisol::search_api
