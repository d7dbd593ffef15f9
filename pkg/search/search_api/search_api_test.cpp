/*
 * Tests the version rule, the digest functions and the shared generator. The digest tests run the
 * chain a login uses, from secret to digest to challenge response, and compare each step with
 * SHA-512 computed directly by a small helper. Failure cases check which error wins when several
 * inputs are empty.
 */
#include "pkg/search/search_api/search_api.hpp"

#include <openssl/sha.h>

#include <gtest/gtest.h>

namespace tarnisol::search_api {
namespace {

TEST(SearchAPI, VersionRule) {
  struct Case {
    std::vector<uint32_t> v;
    std::string want;  // "" for success
  };
  // The rows cover a list too long, too short and empty, the magic with its bytes reversed
  // (0x4E524154), and versions below and far above 12. The largest 32-bit value must print as
  // 4294967295, not as -1.
  const Case cases[] = {
      {{0x5441524E, 12}, ""},
      {{0x5441524E, 12, 0}, "Unknown client API version"},
      {{0x5441524E}, "Unknown client API version"},
      {{}, "Unknown client API version"},
      {{0x4E524154, 12}, "Unknown client API version"},
      {{0x5441524E, 11}, "Wrong client API version: 11 (remote) != 12 (local)"},
      {{0x5441524E, 4294967295u}, "Wrong client API version: 4294967295 (remote) != 12 (local)"},
  };
  for (const auto& c : cases) {
    platform::Error err = AssertVersion(c.v);
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
  // A malformed list returns the error value itself, so plain equality works; a version mismatch
  // is wrapped and needs platform::Is.
  EXPECT_EQ(AssertVersion(std::vector<uint32_t>{0x5441524E, 12, 1}), ErrUnknownClientAPIVersion);
  EXPECT_TRUE(platform::Is(AssertVersion(std::vector<uint32_t>{0x5441524E, 11}), ErrWrongClientAPIVersion));
}

std::vector<uint8_t> Sha512(const std::vector<uint8_t>& b) {
  std::vector<uint8_t> d(64);
  SHA512(b.data(), b.size(), d.data());
  return d;
}

TEST(SearchAPI, Digests) {
  auto d = GenerateAuthHash("s3cr3t ");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, Sha512({'s', '3', 'c', 'r', '3', 't', ' '}));  // exact bytes, no trimming
  EXPECT_EQ(GenerateAuthHash("").error(), ErrEmptyAuth);

  std::vector<uint8_t> challenge = {1, 2, 3, 4, 5};
  auto r = GenChallengeHash(challenge, *d);
  ASSERT_TRUE(r);
  std::vector<uint8_t> joined = challenge;
  joined.insert(joined.end(), d->begin(), d->end());
  EXPECT_EQ(*r, Sha512(joined));
  EXPECT_EQ(r->size(), 64u);
  EXPECT_TRUE(CheckChallengeHash(challenge, *d, *r));
  auto other = challenge;
  // Turns the first byte from 1 to 0; one changed bit must give another hash and make the old
  // response fail.
  other[0] ^= 1;
  EXPECT_NE(*GenChallengeHash(other, *d), *r);
  EXPECT_FALSE(CheckChallengeHash(other, *d, *r));
  // The first 63 bytes of the right answer must still be refused, on length alone.
  EXPECT_FALSE(CheckChallengeHash(challenge, *d, std::vector<uint8_t>(r->begin(), r->end() - 1)));

  // The digest is tested before the challenge.
  EXPECT_EQ(GenChallengeHash({}, {}).error(), ErrEmptyAuthHash);
  EXPECT_EQ(GenChallengeHash(challenge, {}).error(), ErrEmptyAuthHash);
  EXPECT_EQ(GenChallengeHash({}, *d).error(), ErrEmptySalt);
}

TEST(SearchAPI, SeederIsOneSharedGenerator) {
  Seeder& a = seeder();
  EXPECT_EQ(&a, &seeder());
  EXPECT_GE(a.Int63(), 0);
  // Equal seeds must give equal sequences.
  Seeder x(42), y(42);
  EXPECT_EQ(x.Int63(), y.Int63());
}

}  // namespace
}  // namespace tarnisol::search_api
