// Random sources: a thread-safe wrapper around a pseudo-random source, a
// generator seeded from the operating system's cryptographic random source,
// one seeded from the process-wide generator, and the seed reader itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include <boost/describe/class.hpp>

#include "platform/error.hpp"

namespace tarnisol::ingest {

// "short cryptographic buffer read"
extern platform::Error ErrUnderFill;

// A source of pseudo-random numbers.
class Source {
 public:
  virtual ~Source() = default;
  // A non-negative number below 2^63.
  virtual int64_t Int63() = 0;
  // Restarts the sequence from `seed`.
  virtual void Seed(int64_t seed) = 0;
};

// The general-purpose source (xoshiro256** seeded through splitmix64): fast,
// not for secrets, and not safe for concurrent use by itself.
std::unique_ptr<Source> NewSource(int64_t seed);

// A source whose every draw and reseed holds a mutex, so one source can be
// shared by many threads and a reseed never interleaves with a draw.
class LockedSource final : public Source {
 public:
  explicit LockedSource(std::unique_ptr<Source> src) : src_(std::move(src)) {}
  int64_t Int63() override;
  void Seed(int64_t seed) override;

 private:
  std::mutex lk_;
  std::unique_ptr<Source> src_;
};
BOOST_DESCRIBE_STRUCT(Source, (), (Int63, Seed))
BOOST_DESCRIBE_STRUCT(LockedSource, (Source), (Int63, Seed))

std::shared_ptr<LockedSource> NewLockedSource(std::unique_ptr<Source> src);

// A generator over one source: bounded draws and reseeding. It takes no lock
// of its own; its draws reach the source through Int63, so over a
// LockedSource each draw is safe on its own. Callers that need several draws
// to belong together hold their own lock around them.
class Rand {
 public:
  explicit Rand(std::shared_ptr<Source> src) : src_(std::move(src)) {}

  int64_t Int63() { return src_->Int63(); }
  uint32_t Uint32() { return static_cast<uint32_t>(Int63() >> 31); }
  uint64_t Uint64();
  int32_t Int31() { return static_cast<int32_t>(Int63() >> 32); }
  int64_t Int() { return Int63(); }
  // Uniform in [0, n); n <= 0 gives 0.
  int64_t Int63n(int64_t n);
  int32_t Int31n(int32_t n);
  int64_t Intn(int64_t n) { return Int63n(n); }
  // Uniform in [0, 1).
  double Float64();
  // Fills `out` with random bytes.
  void Read(std::span<uint8_t> out);
  void Seed(int64_t seed) { src_->Seed(seed); }

  const std::shared_ptr<Source>& source() const { return src_; }

 private:
  std::shared_ptr<Source> src_;
};

// Reads random bytes into the buffer: the count delivered, or a failure.
using CryptoReader = std::function<platform::Result<std::size_t>(std::span<uint8_t>)>;

// The operating system's cryptographic random source (getrandom).
platform::Result<std::size_t> SystemCryptoRead(std::span<uint8_t> buf);

// Fills the buffer from the reader: its failure as it is, ErrUnderFill when
// it delivers fewer bytes than asked.
platform::Error cfill(std::span<uint8_t> buf, const CryptoReader& read);

// Eight bytes of the cryptographic source as a little-endian signed number
// (it may be negative). Up to three tries, each overwriting the same buffer;
// after three failures the failure of the last try.
platform::Result<int64_t> SecureSeed();
platform::Result<int64_t> SecureSeedWith(const CryptoReader& read);

// A fresh source seeded once with SecureSeed, wrapped in a LockedSource; the
// seed's failure is returned unchanged.
platform::Result<std::shared_ptr<Rand>> NewRNG();
platform::Result<std::shared_ptr<Rand>> NewRNGWith(const CryptoReader& read);

// As NewRNG, seeded from the process-wide generator (seeded at random when
// first used). It cannot fail.
std::shared_ptr<Rand> NewInsecureRNG();

// For start-up work that cannot go on without a seeded generator: NewRNG, and
// on failure the failure on standard error and the end of the process with
// exit code 2.
std::shared_ptr<Rand> MustNewRNG();
std::shared_ptr<Rand> MustNewRNGWith(const CryptoReader& read);

}  // namespace tarnisol::ingest
