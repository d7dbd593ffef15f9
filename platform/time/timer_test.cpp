#include "platform/time/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/sync/waitgroup.hpp"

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
  // Made latest first; each delivers its time of firing. A loaded machine
  // may delay the making, so each deadline is known only within the window
  // its construction took: a timer fires no earlier than its window, and
  // before any timer whose window lies wholly after its own.
  struct Made {
    std::unique_ptr<Timer> t;
    MonoClock::time_point lo, hi;
  };
  std::vector<Made> ts;
  for (int i = 5; i >= 1; i--) {
    const Duration d = Millisecond * (3 * i);
    Made m;
    m.lo = MonoClock::now() + std::chrono::nanoseconds(d.Nanoseconds());
    m.t = std::make_unique<Timer>(d);
    m.hi = MonoClock::now() + std::chrono::nanoseconds(d.Nanoseconds());
    ts.push_back(std::move(m));
  }
  std::vector<MonoClock::time_point> at;
  for (auto& m : ts) {
    auto v = m.t->C.ReceiveFor(kHang);
    ASSERT_TRUE(v);
    EXPECT_GE(*v, m.lo);
    at.push_back(*v);
  }
  for (std::size_t i = 0; i < ts.size(); i++) {
    for (std::size_t j = 0; j < ts.size(); j++) {
      if (ts[i].hi < ts[j].lo) {
        EXPECT_LE(at[i], at[j]) << i << " before " << j;
      }
    }
  }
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
  // The threads finish only once the test has seen the group unfinished.
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  wg.Add(4);
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&, started] {
      started.wait();
      finished++;
      wg.Done();
    });
  }
  EXPECT_FALSE(wg.WaitUntil(MonoClock::now()));
  go.set_value();
  wg.Wait();
  EXPECT_EQ(finished.load(), 4);
  EXPECT_TRUE(wg.WaitUntil(MonoClock::now()));
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace tarnisol::platform
