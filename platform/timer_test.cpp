#include "platform/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/waitgroup.hpp"

namespace tarnisol::platform {
namespace {

// The bound on waits that must end: only a hung test reaches it.
constexpr Duration kHang = Second * 20;

TEST(Timer, FiresOnceAfterItsDuration) {
  auto start = MonoClock::now();
  Timer t(Millisecond * 5);
  auto at = t.C.ReceiveFor(kHang);
  ASSERT_TRUE(at);
  EXPECT_GE(*at - start, std::chrono::milliseconds(5));
  EXPECT_EQ(t.C.ReceiveFor(Millisecond * 20), std::nullopt);  // once
  EXPECT_FALSE(t.Stop());  // already delivered
}

TEST(Timer, StopAndResetLeaveNoStaleFiring) {
  Timer idle;  // not running
  EXPECT_FALSE(idle.Stop());
  Timer t(Hour);
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  EXPECT_EQ(t.C.TryReceive(), std::nullopt);

  // Fired but not received: Reset takes the firing back.
  EXPECT_FALSE(t.Reset(Duration()));  // d <= 0 fires at once
  EXPECT_EQ(t.C.Len(), 1u);
  EXPECT_TRUE(t.Reset(Hour));
  EXPECT_EQ(t.C.TryReceive(), std::nullopt);
  // A running timer moved earlier fires at its new time, once.
  EXPECT_TRUE(t.Reset(Millisecond));
  EXPECT_TRUE(t.C.ReceiveFor(kHang));
  EXPECT_EQ(Select(Recv(t.C), Timeout(Millisecond * 20)), 1);
}

TEST(Timer, ManyTimersFireInTheirOrder) {
  // Made latest first; each delivers its time of firing.
  std::vector<std::unique_ptr<Timer>> ts;
  for (int i = 5; i >= 1; i--) ts.push_back(std::make_unique<Timer>(Millisecond * (3 * i)));
  std::vector<MonoClock::time_point> at;
  for (auto& t : ts) {
    auto v = t->C.ReceiveFor(kHang);
    ASSERT_TRUE(v);
    at.push_back(*v);
  }
  for (std::size_t i = 1; i < at.size(); i++) EXPECT_LE(at[i], at[i - 1]);
}

TEST(Ticker, TicksUntilStoppedAndDropsTicksNobodyTakes) {
  Ticker tick(Millisecond * 2);
  MonoClock::time_point last{};
  for (int i = 0; i < 3; i++) {
    auto at = tick.C.ReceiveFor(kHang);
    ASSERT_TRUE(at);
    EXPECT_GT(*at, last);
    last = *at;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(tick.C.Len(), 1u);  // room for one tick only
  tick.Stop();
  EXPECT_EQ(tick.C.TryReceive(), std::nullopt);
  EXPECT_EQ(tick.C.ReceiveFor(Millisecond * 20), std::nullopt);
  tick.Reset(Millisecond);
  EXPECT_TRUE(tick.C.ReceiveFor(kHang));
  Ticker never{Duration()};
  EXPECT_EQ(never.C.ReceiveFor(Millisecond * 10), std::nullopt);
}

TEST(WaitGroup, WaitReturnsOnceEveryThreadIsDone) {
  WaitGroup wg;
  wg.Wait();  // zero: at once
  std::atomic<int> finished{0};
  std::vector<std::thread> ts;
  wg.Add(4);
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      finished++;
      wg.Done();
    });
  }
  EXPECT_FALSE(wg.WaitUntil(MonoClock::now()));
  wg.Wait();
  EXPECT_EQ(finished.load(), 4);
  EXPECT_TRUE(wg.WaitUntil(MonoClock::now()));
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace tarnisol::platform
