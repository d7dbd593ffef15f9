/*
 * Builds seeded generators and turns 63-bit draws into other widths, ranges and bytes. A seed
 * comes either from the system's random source, through SystemCryptoRead, cfill and
 * SecureSeedWith, or from one process-wide generator; it then starts a new source, which is
 * wrapped in a LockedSource and handed to a Rand. XoshiroSource has no lock, so whoever shares one
 * must hold a mutex: LockedSource does, and so does NewInsecureRNG for the global source.
 */
#include "ingest/rand.hpp"

#include "platform/rand.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tarnisol::ingest {

platform::Error ErrUnderFill = platform::NewError("short cryptographic buffer read");

namespace {

class XoshiroSource final : public Source {
 public:
  explicit XoshiroSource(int64_t seed) : g_(seed) {}
  int64_t Int63() override { return g_.Int63(); }
  void Seed(int64_t seed) override { g_.Seed(seed); }

 private:
  platform::Xoshiro256 g_;
};

// The process-wide general-purpose generator.
struct Global {
  std::mutex lk;
  std::unique_ptr<Source> src;
};

// Seeds the generator on the first call, while concurrent callers wait in call_once. A failed or
// short read falls back to an address mixed with the time, so this path reports no error. Callers
// take lk before using src.
Global& global() {
  static Global g;
  static std::once_flag once;
  std::call_once(once, [] {
    uint8_t b[8] = {};
    int64_t seed = 0;
    if (auto n = SystemCryptoRead(b); n && *n == sizeof b) {
      std::memcpy(&seed, b, sizeof seed);
    } else {
      seed = static_cast<int64_t>(reinterpret_cast<uintptr_t>(&g)) ^ static_cast<int64_t>(std::time(nullptr));
    }
    g.src = NewSource(seed);
  });
  return g;
}

}  // namespace

std::unique_ptr<Source> NewSource(int64_t seed) { return std::make_unique<XoshiroSource>(seed); }

int64_t LockedSource::Int63() {
  std::lock_guard<std::mutex> g(lk_);
  return src_->Int63();
}

void LockedSource::Seed(int64_t seed) {
  std::lock_guard<std::mutex> g(lk_);
  src_->Seed(seed);
}

std::shared_ptr<LockedSource> NewLockedSource(std::unique_ptr<Source> src) {
  return std::make_shared<LockedSource>(std::move(src));
}

// The top 32 bits of the first draw become the low half and the low 32 bits of the second the high
// half. Other threads sharing the source may draw in between.
uint64_t Rand::Uint64() {
  const auto a = static_cast<uint64_t>(Int63());
  const auto b = static_cast<uint64_t>(Int63());
  return (a >> 31) | (b << 32);
}

int64_t Rand::Int63n(int64_t n) {
  if (n <= 0) return 0;
  if ((n & (n - 1)) == 0) return Int63() & (n - 1);
  // Reject the top values that would make the modulo uneven.
  const int64_t max = static_cast<int64_t>((1ULL << 63) - 1 - (1ULL << 63) % static_cast<uint64_t>(n));
  int64_t v = Int63();
  while (v > max) v = Int63();
  return v % n;
}

int32_t Rand::Int31n(int32_t n) {
  if (n <= 0) return 0;
  if ((n & (n - 1)) == 0) return Int31() & (n - 1);
  const int32_t max = static_cast<int32_t>((1U << 31) - 1 - (1U << 31) % static_cast<uint32_t>(n));
  int32_t v = Int31();
  while (v > max) v = Int31();
  return v % n;
}

double Rand::Float64() {
  // 53 random bits make every representable value in [0, 1) reachable on an
  // even grid, and never 1.
  return static_cast<double>(Int63() >> 10) * (1.0 / 9007199254740992.0);
}

// Each draw gives seven whole bytes, lowest first, and its other bits are dropped. Ten bytes take
// two draws, 7 + 3, and the unused rest of the second is not kept for the next call.
void Rand::Read(std::span<uint8_t> out) {
  std::size_t i = 0;
  while (i < out.size()) {
    uint64_t v = static_cast<uint64_t>(Int63());
    for (int k = 0; k < 7 && i < out.size(); k++, i++) {
      out[i] = static_cast<uint8_t>(v);
      v >>= 8;
    }
  }
}

platform::Result<std::size_t> SystemCryptoRead(std::span<uint8_t> buf) {
  for (;;) {
    const ssize_t n = getrandom(buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return platform::Fail(platform::SysErr("getrandom", "", errno));
  }
}

platform::Error cfill(std::span<uint8_t> buf, const CryptoReader& read) {
  auto n = read(buf);
  if (!n) return n.error();
  if (*n < buf.size()) return ErrUnderFill;
  return nullptr;
}

platform::Result<int64_t> SecureSeed() { return SecureSeedWith(&SystemCryptoRead); }

platform::Result<int64_t> SecureSeedWith(const CryptoReader& read) {
  uint8_t b[8] = {};
  platform::Error err;
  // A short read is retried like a failure, and err keeps just the latest result.
  for (int attempt = 0; attempt < 3; attempt++) {
    err = cfill(b, read);
    if (!err) break;
  }
  if (err) return platform::Fail(err);
  uint64_t v = 0;
  // Starting at b[7] makes b[0] the lowest byte on every host: 0, 1, 0, 0, 0, 0, 0, 0x80 gives
  // 0x8000000000000100.
  for (int i = 7; i >= 0; i--) v = (v << 8) | b[i];
  return static_cast<int64_t>(v);
}

platform::Result<std::shared_ptr<Rand>> NewRNG() { return NewRNGWith(&SystemCryptoRead); }

platform::Result<std::shared_ptr<Rand>> NewRNGWith(const CryptoReader& read) {
  auto seed = SecureSeedWith(read);
  if (!seed) return platform::Fail(seed.error());
  return std::make_shared<Rand>(NewLockedSource(NewSource(*seed)));
}

std::shared_ptr<Rand> NewInsecureRNG() {
  int64_t seed;
  {
    Global& g = global();
    std::lock_guard<std::mutex> l(g.lk);
    seed = g.src->Int63();
  }
  return std::make_shared<Rand>(NewLockedSource(NewSource(seed)));
}

std::shared_ptr<Rand> MustNewRNG() { return MustNewRNGWith(&SystemCryptoRead); }

std::shared_ptr<Rand> MustNewRNGWith(const CryptoReader& read) {
  auto r = NewRNGWith(read);
  if (!r) {
    std::fprintf(stderr, "cannot seed the random generator: %s\n", r.error().Message().c_str());
    std::fflush(stderr);
    std::exit(2);
  }
  return *r;
}

}  // namespace tarnisol::ingest
