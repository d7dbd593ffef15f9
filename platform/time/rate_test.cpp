#include "platform/time/rate.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/simulated_time.hpp"

namespace tarnisol::platform::rate {
namespace {

using testing::SimulatedTime;

// Simulated time on which each sleep ends at once at its time.
std::shared_ptr<SimulatedTime> Paced() {
  auto t = std::make_shared<SimulatedTime>();
  t->SetAutoAdvance(true);
  return t;
}

TEST(Rate, StartsFullThenRunsIntoDebt) {
  auto clock = std::make_shared<SimulatedTime>();
  Limiter lm(1000, 1000, clock);
  const TimePoint t0 = clock->Mono();
  // The whole burst at once, then each further 500 a half second later
  // than the one before: the debt grows.
  EXPECT_EQ(lm.ReserveN(t0, 1000).DelayFrom(t0), Duration());
  EXPECT_EQ(lm.ReserveN(t0, 500).DelayFrom(t0), Millisecond * 500);
  EXPECT_EQ(lm.ReserveN(t0, 500).DelayFrom(t0), Second);
  // Above the burst: refused, nothing taken.
  Reservation big = lm.ReserveN(t0, 1001);
  EXPECT_FALSE(big.OK());
  EXPECT_EQ(big.DelayFrom(t0), InfDuration);
  EXPECT_GT(lm.ReserveN(t0, 1).DelayFrom(t0), Second);
}

TEST(Rate, WaitNSleepsOnTheClockAndRefusesAtOnce) {
  auto clock = Paced();
  Limiter lm(1000, 1000, clock);
  const Context bg = Context::Background();
  for (int i = 0; i < 5; i++) ASSERT_FALSE(lm.WaitN(bg, 1000));
  EXPECT_EQ(clock->Elapsed(), Second * 4);  // full at the start

  Error err = lm.WaitN(bg, 1001);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "rate: Wait(n=1001) exceeds limiter's burst 1000");
  // A wait longer than allowed fails at once and takes nothing: the next
  // taker waits no longer than it would have without it.
  err = lm.WaitNFor(bg, 1000, Millisecond * 999);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "rate: Wait(n=1000) would exceed context deadline");
  EXPECT_EQ(clock->Elapsed(), Second * 4);
  ASSERT_FALSE(lm.WaitNFor(bg, 1000, Second));
  EXPECT_EQ(clock->Elapsed(), Second * 5);

  // An ended context: its error, at once.
  auto [ctx, cancel] = WithCancel(bg);
  cancel();
  EXPECT_EQ(lm.WaitN(ctx, 1), ErrCanceled);
}

TEST(Rate, AContextEndingDuringTheSleepGivesTheTokensBack) {
  // A slow bucket: the sleep would be long, the cancel ends it.
  auto clock = std::make_shared<SimulatedTime>();
  Limiter lm(0.01, 1, clock);
  const TimePoint t0 = clock->Mono();
  ASSERT_TRUE(lm.ReserveN(t0, 1).OK());  // empty now
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, c = cancel] {
    EXPECT_TRUE(clock->AwaitSleeps(1));  // the wait of 100 s began
    c();
  });
  Error err = lm.WaitN(ctx, 1);
  t.join();
  EXPECT_EQ(err, ErrCanceled);
  // The token came back: the next one is due 100 s from now, not 200.
  EXPECT_EQ(clock->Mono(), t0);
  EXPECT_EQ(lm.ReserveN(t0, 1).DelayFrom(t0), Second * 100);
}

TEST(Rate, UnlimitedAndZeroRates) {
  Limiter inf(Inf, 0);
  EXPECT_FALSE(inf.WaitN(Context::Background(), 1 << 30));
  auto clock = Paced();
  Limiter zero(0, 3, clock);
  EXPECT_FALSE(zero.WaitN(Context::Background(), 2));
  Error err = zero.WaitNFor(Context::Background(), 2, Second);
  ASSERT_TRUE(err);  // the burst is used up and never refills
}

}  // namespace
}  // namespace tarnisol::platform::rate
