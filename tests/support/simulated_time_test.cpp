#include "tests/support/simulated_time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tarnisol::testing {
namespace {

using platform::Context;
using platform::Duration;
using platform::Millisecond;
using platform::Second;
using platform::Time;

// A start that no real clock shows.
const Time kStart = Time::Unix(1700000000, 0, platform::UTC());
// Long enough for a wait that wrongly does not wait to have ended.
constexpr auto kGrace = std::chrono::milliseconds(50);
// A deadline on the real clock, for a stop that ends by itself.
constexpr Duration kRealDeadline = Millisecond * 20;

TEST(SimulatedTime, StandsStillUntilAdvanced) {
  SimulatedTime sim(kStart);
  const auto m0 = sim.Mono();
  const auto before = platform::MonoClock::now();
  EXPECT_TRUE(sim.Now().Equal(kStart));
  EXPECT_EQ(sim.Mono(), m0);
  EXPECT_LE(m0, before);  // the monotonic clock starts at the real now

  sim.Advance(Second * 90);
  EXPECT_TRUE(sim.Now().Equal(kStart.Add(Second * 90)));
  EXPECT_EQ(sim.Mono(), m0 + std::chrono::seconds(90));
  sim.Advance(-Second);  // never back
  EXPECT_EQ(sim.Elapsed(), Second * 90);

  // The wall clock may be set, either way; the monotonic one stays.
  sim.SetWall(kStart.Add(-platform::Hour));
  EXPECT_TRUE(sim.Now().Equal(kStart.Add(-platform::Hour)));
  EXPECT_EQ(sim.Elapsed(), Second * 90);
  sim.Advance(Second);
  EXPECT_TRUE(sim.Now().Equal(kStart.Add(-platform::Hour + Second)));

  // By default it starts at the real times, monotonic reading and all.
  const Time real = Time::Now();
  SimulatedTime now;
  EXPECT_TRUE(now.Now().HasMonotonic());
  EXPECT_FALSE(now.Now().Before(real));
}

TEST(SimulatedTime, AdvanceRunsDueAlarmsInOrderAtTheirTimes) {
  SimulatedTime sim(kStart);
  const auto m0 = sim.Mono();
  std::vector<std::string> ran;
  auto at = [&](int s, std::string name) {
    return sim.Schedule(m0 + std::chrono::seconds(s), [&sim, &ran, name, m0] {
      ran.push_back(name + "@" + std::to_string((sim.Mono() - m0) / std::chrono::seconds(1)) + "/" +
                    std::to_string(sim.Now().Unix() - 1700000000));
    });
  };
  // Scheduled out of order; two at one time run in the order scheduled.
  auto c = at(3, "c");
  auto a = at(1, "a");
  auto b1 = at(2, "b1");
  auto b2 = at(2, "b2");
  auto d = at(10, "d");
  auto gone = at(2, "gone");
  EXPECT_TRUE(gone->Cancel());
  EXPECT_TRUE(sim.AwaitAlarms(6));

  sim.Advance(Millisecond * 999);
  EXPECT_TRUE(ran.empty());
  sim.Advance(Second * 3);  // to 3.999 s
  EXPECT_EQ(ran, (std::vector<std::string>{"a@1/1", "b1@2/2", "b2@2/2", "c@3/3"}));
  EXPECT_EQ(sim.Elapsed(), Millisecond * 3999);
  EXPECT_FALSE(a->Cancel());  // it ran
  EXPECT_TRUE(d->Cancel());
  sim.Advance(Second * 60);
  EXPECT_EQ(ran.size(), 4u);

  // An alarm already due runs at the next advance, even of zero, and an
  // alarm may schedule another from its call.
  std::unique_ptr<platform::Alarm> next;
  int runs = 0;
  auto first = sim.Schedule(sim.Mono(), [&] {
    runs++;
    next = sim.Schedule(sim.Mono() + std::chrono::seconds(1), [&] { runs++; });
  });
  EXPECT_EQ(runs, 0);
  sim.Advance(Duration());
  EXPECT_EQ(runs, 1);
  sim.Advance(Second);
  EXPECT_EQ(runs, 2);
}

TEST(SimulatedTime, SleepersWakeWhenTheirTimeComesOrTheyAreStopped) {
  SimulatedTime sim(kStart);
  const Context bg = Context::Background();
  EXPECT_TRUE(sim.SleepUntil(sim.Mono(), bg));  // due: at once
  EXPECT_TRUE(sim.AwaitSleeps(1));

  const auto due = sim.Mono() + std::chrono::seconds(5);
  auto sleeper = std::async(std::launch::async, [&] {
    const bool came = sim.SleepUntil(due, bg);
    return std::make_pair(came, sim.Mono());
  });
  ASSERT_TRUE(sim.AwaitSleeps(2));
  sim.Advance(Second * 4);
  EXPECT_EQ(sleeper.wait_for(kGrace), std::future_status::timeout);
  sim.Advance(Second);
  auto [came, woke] = sleeper.get();
  EXPECT_TRUE(came);
  EXPECT_EQ(woke, due);

  // Stopped: by a cancel, or by the real deadline of the stop.
  auto [ctx, cancel] = platform::WithCancel(bg);
  auto stopped = std::async(std::launch::async, [&, c = ctx] { return sim.SleepUntil(due + std::chrono::hours(1), c); });
  ASSERT_TRUE(sim.AwaitSleeps(3));
  cancel();
  EXPECT_FALSE(stopped.get());
  auto [timed, cancelTimed] = platform::WithTimeout(bg, kRealDeadline);
  EXPECT_FALSE(sim.SleepUntil(due + std::chrono::hours(1), timed));
  cancelTimed();
  EXPECT_FALSE(sim.SleepUntil(sim.Mono(), ctx));  // a stop that has ended comes first
  EXPECT_EQ(sim.Mono(), due);
}

TEST(SimulatedTime, AutoAdvanceEndsEachSleepAtOnceAtItsTime) {
  SimulatedTime sim(kStart);
  sim.SetAutoAdvance(true);
  const auto m0 = sim.Mono();
  std::vector<int> ran;
  auto a = sim.Schedule(m0 + std::chrono::seconds(2), [&] { ran.push_back(2); });
  auto b = sim.Schedule(m0 + std::chrono::seconds(7), [&] { ran.push_back(7); });
  EXPECT_TRUE(sim.SleepUntil(m0 + std::chrono::seconds(3), Context::Background()));
  EXPECT_EQ(sim.Elapsed(), Second * 3);
  EXPECT_EQ(ran, std::vector<int>{2});
  // Sleepers on two threads: the time moves to the later end.
  std::thread other([&] { EXPECT_TRUE(sim.SleepUntil(m0 + std::chrono::seconds(8), Context::Background())); });
  EXPECT_TRUE(sim.SleepUntil(m0 + std::chrono::seconds(5), Context::Background()));
  other.join();
  EXPECT_EQ(sim.Elapsed(), Second * 8);
  EXPECT_EQ(ran, (std::vector<int>{2, 7}));
  // A stopped sleep moves nothing.
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(sim.SleepUntil(m0 + std::chrono::seconds(60), ctx));
  EXPECT_EQ(sim.Elapsed(), Second * 8);
  EXPECT_TRUE(sim.AwaitSleeps(4));
}

TEST(SimulatedTime, CancelWaitsForACallRunningOnTheAdvancingThread) {
  auto sim = std::make_shared<SimulatedTime>(kStart);
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  auto a = sim->Schedule(sim->Mono(), [&] {
    entered.set_value();
    released.wait();
    finished = true;
  });
  std::thread advancer([&] { sim->Advance(Duration()); });
  entered.get_future().wait();
  auto cancelled = std::async(std::launch::async, [&] { return a->Cancel(); });
  EXPECT_EQ(cancelled.wait_for(kGrace), std::future_status::timeout);
  release.set_value();
  EXPECT_FALSE(cancelled.get());  // it had run
  EXPECT_TRUE(finished.load());
  advancer.join();

  // An alarm may outlive its source, and cancel itself from its own call.
  std::unique_ptr<platform::Alarm> self;
  bool selfCancel = true;
  self = sim->Schedule(sim->Mono(), [&] { selfCancel = self->Cancel(); });
  sim->Advance(Duration());
  EXPECT_FALSE(selfCancel);
  auto late = sim->Schedule(sim->Mono() + std::chrono::seconds(1), [] {});
  sim.reset();
  EXPECT_TRUE(late->Cancel());
}

}  // namespace
}  // namespace tarnisol::testing
