#include "loadbalancer/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tarnisol::loadbalancer {
namespace {

// Far enough that a wait which missed its stop fails the test instead of
// passing by the deadline.
constexpr auto kFar = std::chrono::seconds(30);
// A select picks at random among ready cases: enough rounds that a stop
// losing to a past deadline even now and then is seen.
constexpr int kRounds = 64;

TEST(SystemClock, SleepUntilEndsAtTheDeadlineOrTheStop) {
  auto clk = systemClock();
  const auto past = clk->mono() - std::chrono::seconds(1);
  const auto far = clk->mono() + kFar;
  struct Case {
    const char* name;
    bool fired;
    platform::MonoClock::time_point t;
    bool deadlineFirst;
  };
  const Case cases[] = {
      {"deadline past, no stop", false, past, true},
      {"stop fired, deadline far", true, far, false},
      {"stop fired, deadline past: the stop wins", true, past, false},
  };
  for (const auto& c : cases) {
    platform::Signal stop;
    if (c.fired) stop.Fire();
    for (int i = 0; i < kRounds; i++) ASSERT_EQ(clk->sleepUntil(c.t, stop), c.deadlineFirst) << c.name;
  }
}

TEST(SystemClock, SleepUntilWakesWhenTheStopFires) {
  platform::Signal stop;
  std::thread firer([stop] { stop.Fire(); });
  EXPECT_FALSE(systemClock()->sleepUntil(platform::MonoClock::now() + kFar, stop));
  firer.join();
}

}  // namespace
}  // namespace tarnisol::loadbalancer
