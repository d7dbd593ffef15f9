/*
 * Checks how cancellation and deadlines spread between contexts, how waits end and how often
 * callbacks run. Contexts are derived from Background and ended through their cancel functions,
 * with real time passing where a deadline or a second thread is involved. The waits are bounded,
 * so a missed wake-up shows as a failed expectation and not as a hang.
 */
#include "platform/sync/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>


namespace tarnisol::platform {
namespace {

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrand] = WithTimeout(child, Hour);
  EXPECT_FALSE(parent.Err());
  cancelChild();
  EXPECT_EQ(child.Err(), ErrCanceled);
  // Its own hour has not passed, so the reason is the cancel handed down by child.
  EXPECT_EQ(grandchild.Err(), ErrCanceled);
  EXPECT_FALSE(parent.Err());
  cancelParent();
  EXPECT_EQ(parent.Err(), ErrCanceled);
  EXPECT_EQ(parent.Err().Message(), "context canceled");
  cancelGrand();
  EXPECT_FALSE(Context::Background().Err());
}

TEST(Context, DeadlinesAreTheEarlierOfParentAndChild) {
  auto [parent, c1] = WithTimeout(Context::Background(), Millisecond * 50);
  auto [child, c2] = WithTimeout(parent, Hour);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_FALSE(child.Err());
  // The bound of 5 s is far beyond the inherited 50 ms, so true means that the deadline ended the
  // wait.
  EXPECT_TRUE(child.WaitFor(Second * 5));
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(child.Err().Message(), "context deadline exceeded");
  EXPECT_TRUE(IsTimeout(child.Err()));
  // A later cancel does not change the reason.
  c2();
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
  c1();
}

TEST(Context, WaitEndsOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(Millisecond * 10));
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  auto start = MonoClock::now();
  EXPECT_TRUE(ctx.WaitFor(Second * 10));
  EXPECT_LT(MonoClock::now() - start, std::chrono::seconds(5));
  t.join();
}

TEST(Context, AfterFuncRunsOnceAndCanBeStopped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ran{0}, stopped{0};
  ctx.AfterFunc([&] { ran++; });
  auto stop = ctx.AfterFunc([&] { stopped++; });
  EXPECT_TRUE(stop());
  // The first call removed the entry, so there is nothing left to unregister.
  EXPECT_FALSE(stop());
  cancel();
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(stopped.load(), 0);
  // Registered after the cancellation: runs at once.
  ctx.AfterFunc([&] { ran++; });
  EXPECT_EQ(ran.load(), 2);
  // Background never runs callbacks.
  bool never = false;
  Context::Background().AfterFunc([&] { never = true; });
  EXPECT_FALSE(never);
}

}  // namespace
}  // namespace tarnisol::platform
