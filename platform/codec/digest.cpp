/*
 * Computes message digests through one shared template over OpenSSL's EVP interface and compares
 * byte strings without an early exit on the first difference. Each public digest function pairs an
 * algorithm with its output size, and the template checks that the two agree.
 */
#include "platform/codec/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace tarnisol::platform::digest {

namespace {

// A one-shot digest cannot fail for these algorithms short of the library
// being unusable, which ends the process.
template <std::size_t N>
std::array<uint8_t, N> sum(const EVP_MD* md, std::span<const uint8_t> data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  // The written length must equal N, so an algorithm paired with the wrong size constant aborts
  // rather than returning a digest with stray zero bytes.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    std::fputs("digest: the cryptographic library failed\n", stderr);
    std::abort();
  }
  return out;
}

}  // namespace

std::array<uint8_t, MD5Size> MD5(std::span<const uint8_t> data) { return sum<MD5Size>(EVP_md5(), data); }
std::array<uint8_t, SHA1Size> SHA1(std::span<const uint8_t> data) { return sum<SHA1Size>(EVP_sha1(), data); }
std::array<uint8_t, SHA224Size> SHA224(std::span<const uint8_t> data) { return sum<SHA224Size>(EVP_sha224(), data); }
std::array<uint8_t, SHA256Size> SHA256(std::span<const uint8_t> data) { return sum<SHA256Size>(EVP_sha256(), data); }
std::array<uint8_t, SHA384Size> SHA384(std::span<const uint8_t> data) { return sum<SHA384Size>(EVP_sha384(), data); }
std::array<uint8_t, SHA512Size> SHA512(std::span<const uint8_t> data) { return sum<SHA512Size>(EVP_sha512(), data); }

int ConstantTimeCompare(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return 0;
  // An empty span may carry a null pointer, so it is answered before the library call.
  if (a.empty()) return 1;
  // CRYPTO_memcmp tells only equal from different, not which is greater; its zero for equal is
  // turned into 1 here.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0 ? 1 : 0;
}

bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b) { return ConstantTimeCompare(a, b) == 1; }

}  // namespace tarnisol::platform::digest
