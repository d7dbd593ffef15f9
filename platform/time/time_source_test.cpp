#include "platform/time/time_source.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace tarnisol::platform {
namespace {

// Far enough ahead that a wait ending early cannot be its time coming.
constexpr Duration kFarAhead = Second * 100;
// A short real wait that the tests let run to its end.
constexpr Duration kShort = Millisecond * 20;
// The bound of a wait for something that is sure to come.
constexpr auto kBound = std::chrono::seconds(10);

TEST(SystemTime, ReadsTheOperatingSystemsClocks) {
  TimeSource& ts = *SystemTime();
  EXPECT_EQ(&ts, SystemTime().get());  // one source for the process
  const Time wallBefore = Time::Now();
  const auto monoBefore = MonoClock::now();
  const Time wall = ts.Now();
  const auto mono = ts.Mono();
  const Time wallAfter = Time::Now();
  const auto monoAfter = MonoClock::now();
  EXPECT_TRUE(wall.HasMonotonic());
  EXPECT_FALSE(wall.Before(wallBefore));
  EXPECT_FALSE(wall.After(wallAfter));
  EXPECT_EQ(wall.Location(), wallBefore.Location());
  EXPECT_GE(mono, monoBefore);
  EXPECT_LE(mono, monoAfter);
}

TEST(SystemTime, SleepUntilEndsAtItsTimeOrWhenStopped) {
  TimeSource& ts = *SystemTime();
  const Context bg = Context::Background();
  // Past: at once.
  EXPECT_TRUE(ts.SleepUntil(ts.Mono() - kFarAhead.Chrono(), bg));
  // Ahead: not before its time.
  const auto due = ts.Mono() + kShort.Chrono();
  EXPECT_TRUE(ts.SleepUntil(due, bg));
  EXPECT_GE(MonoClock::now(), due);

  // A stop that has ended: false, also for a time that has come.
  auto [done, cancelDone] = WithCancel(bg);
  cancelDone();
  EXPECT_FALSE(ts.SleepUntil(ts.Mono() + kFarAhead.Chrono(), done));
  EXPECT_FALSE(ts.SleepUntil(ts.Mono() - kFarAhead.Chrono(), done));
  // Stopped during the sleep, by a cancel or by the stop's deadline.
  auto [ctx, cancel] = WithCancel(bg);
  std::thread canceller([c = cancel] { c(); });
  EXPECT_FALSE(ts.SleepUntil(ts.Mono() + kFarAhead.Chrono(), ctx));
  canceller.join();
  auto [timed, cancelTimed] = WithTimeout(bg, kShort);
  EXPECT_FALSE(ts.SleepUntil(ts.Mono() + kFarAhead.Chrono(), timed));
  cancelTimed();
}

TEST(SystemTime, ScheduleRunsOnceAtItsTimeUnlessCancelled) {
  TimeSource& ts = *SystemTime();
  std::promise<MonoClock::time_point> ran;
  std::atomic<int> runs{0};
  const auto due = ts.Mono() + kShort.Chrono();
  auto a = ts.Schedule(due, [&] {
    runs++;
    ran.set_value(MonoClock::now());
  });
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
  EXPECT_GE(f.get(), due);
  EXPECT_FALSE(a->Cancel());  // it ran
  EXPECT_EQ(runs.load(), 1);

  // Cancelled, or dropped, before its time: never runs. The timer thread
  // runs alarms in the order of their times, so once a later one has run
  // the earlier ones would have.
  std::atomic<int> early{0};
  auto cancelled = ts.Schedule(ts.Mono() + kShort.Chrono(), [&] { early++; });
  auto dropped = ts.Schedule(ts.Mono() + kShort.Chrono(), [&] { early++; });
  EXPECT_TRUE(cancelled->Cancel());
  EXPECT_FALSE(cancelled->Cancel());
  dropped.reset();
  std::promise<void> later;
  auto last = ts.Schedule(ts.Mono() + kShort.Chrono() * 2, [&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(early.load(), 0);
}

}  // namespace
}  // namespace tarnisol::platform
