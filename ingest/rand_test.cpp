#include "ingest/rand.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <vector>

namespace tarnisol::ingest {
namespace {

// A cryptographic source that plays back a script of reads.
struct Step {
  std::vector<uint8_t> bytes;  // delivered bytes (may be short)
  platform::Error err;         // or a failure
};

CryptoReader scripted(std::vector<Step> steps, int* calls) {
  auto shared = std::make_shared<std::vector<Step>>(std::move(steps));
  return [shared, calls](std::span<uint8_t> buf) -> platform::Result<std::size_t> {
    const Step& s = (*shared)[static_cast<std::size_t>(*calls)];
    (*calls)++;
    if (s.err) return platform::Fail(s.err);
    std::memcpy(buf.data(), s.bytes.data(), std::min(buf.size(), s.bytes.size()));
    return s.bytes.size();
  };
}

TEST(SecureSeed, Scripts) {
  const auto e1 = platform::NewError("e1"), e2 = platform::NewError("e2"), e3 = platform::NewError("e3");
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t want;
    platform::Error err;
    int calls;
  } cases[] = {
      {"one", {{{1, 0, 0, 0, 0, 0, 0, 0}, nullptr}}, 1, nullptr, 1},
      {"all ff", {{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, nullptr}}, -1, nullptr, 1},
      {"little endian", {{{0, 1, 0, 0, 0, 0, 0, 0x80}, nullptr}}, static_cast<int64_t>(0x8000000000000100ULL), nullptr, 1},
      {"short twice then full",
       {{{9, 9, 9}, nullptr}, {{9, 9, 9, 9, 9, 9, 9}, nullptr}, {{2, 0, 0, 0, 0, 0, 0, 0}, nullptr}},
       2, nullptr, 3},
      {"fails three times", {{{}, e1}, {{}, e2}, {{}, e3}}, 0, e3, 3},
      {"short three times", {{{1}, nullptr}, {{1}, nullptr}, {{1, 2}, nullptr}}, 0, ErrUnderFill, 3},
      {"error then short then error", {{{}, e1}, {{1}, nullptr}, {{}, e2}}, 0, e2, 3},
  };
  for (auto& c : cases) {
    int calls = 0;
    auto got = SecureSeedWith(scripted(c.steps, &calls));
    EXPECT_EQ(calls, c.calls) << c.name;
    if (c.err) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.err) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(SecureSeed, RetriesOverwriteOneBuffer) {
  // The short second read leaves the first read's tail in place, but only
  // the successful third read counts: all eight of its bytes are used.
  int calls = 0;
  auto got = SecureSeedWith(scripted({{{}, platform::NewError("x")},
                                      {{7, 7, 7, 7}, nullptr},
                                      {{1, 2, 3, 4, 5, 6, 7, 8}, nullptr}},
                                     &calls));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0x0807060504030201LL);
}

TEST(NewRNG, FailureUnchanged) {
  const auto e = platform::NewError("no entropy");
  int calls = 0;
  auto got = NewRNGWith(scripted({{{}, e}, {{}, e}, {{}, e}}, &calls));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), e);
}

TEST(NewRNG, SystemSource) {
  auto a = NewRNG();
  auto b = NewRNG();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // Two generators seeded independently: 4 draws agreeing by chance is
  // vanishingly unlikely.
  bool same = true;
  for (int i = 0; i < 4; i++) same = same && (*a)->Int63() == (*b)->Int63();
  EXPECT_FALSE(same);
  EXPECT_TRUE(ErrUnderFill.Message() == "short cryptographic buffer read");
}

TEST(Rand, SeedRestartsSequence) {
  Rand r(NewLockedSource(NewSource(42)));
  std::vector<int64_t> first;
  for (int i = 0; i < 5; i++) first.push_back(r.Int63());
  r.Seed(42);
  for (int i = 0; i < 5; i++) EXPECT_EQ(r.Int63(), first[i]);
  for (int64_t v : first) EXPECT_GE(v, 0);
}

TEST(Rand, BoundedDraws) {
  auto r = NewInsecureRNG();
  std::vector<int> seen(7);
  for (int i = 0; i < 7000; i++) {
    const int64_t v = r->Intn(7);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 7);
    seen[static_cast<std::size_t>(v)]++;
    const int32_t w = r->Int31n(1000);
    ASSERT_GE(w, 0);
    ASSERT_LT(w, 1000);
    const double f = r->Float64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }
  for (int n : seen) EXPECT_GT(n, 700);  // each bucket near 1000
  EXPECT_EQ(r->Int63n(0), 0);
  EXPECT_EQ(r->Int63n(1), 0);
}

TEST(LockedSource, SeedNeverInterleavesWithDraws) {
  // One thread reseeds with a fixed seed while three others draw 60000
  // values in all. Every draw must be one of the first 60000 values of that
  // seed's sequence, never a value of a half-seeded state.
  auto probe = NewSource(7);
  std::unordered_set<int64_t> seq;
  for (int i = 0; i < 60000; i++) seq.insert(probe->Int63());
  auto src = NewLockedSource(NewSource(7));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread seeder([&] {
    while (!stop) src->Seed(7);
  });
  std::vector<std::thread> drawers;
  for (int t = 0; t < 3; t++) {
    drawers.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        if (!seq.count(src->Int63())) bad++;
      }
    });
  }
  for (auto& d : drawers) d.join();
  stop = true;
  seeder.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(MustNewRNG, ExitsWithCodeTwo) {
  const auto e = platform::NewError("entropy source broken");
  EXPECT_EXIT(
      {
        int calls = 0;
        MustNewRNGWith(scripted({{{}, e}, {{}, e}, {{}, e}}, &calls));
      },
      testing::ExitedWithCode(2), "entropy source broken");
}

}  // namespace
}  // namespace tarnisol::ingest
