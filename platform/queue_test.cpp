/*
 * Checks the queue's bound, order, close and timed waits, first on one thread, then with a second
 * one that blocks or closes. Checks build on what earlier calls left queued, so their order within
 * a test matters.
 */
#include "platform/queue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tarnisol::platform {
namespace {

TEST(Queue, BoundedWithCloseAndTimedWaits) {
  Queue<int> q(2);
  EXPECT_EQ(q.Cap(), 2u);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.Send(2));
  EXPECT_FALSE(q.TrySend(3));
  // Two items fill the capacity of 2, so this waits out its 10 ms and queues nothing.
  EXPECT_EQ(q.SendUntil(3, MonoClock::now() + std::chrono::milliseconds(10)), QueueStatus::Timeout);
  EXPECT_EQ(q.Len(), 2u);
  int v = 0;
  EXPECT_EQ(q.ReceiveFor(Millisecond, v), QueueStatus::Ok);
  EXPECT_EQ(v, 1);
  q.Close();
  q.Close();
  EXPECT_FALSE(q.Send(4));
  // What was queued before the close is still delivered.
  EXPECT_EQ(q.Receive(), std::optional<int>(2));
  EXPECT_EQ(q.Receive(), std::nullopt);
  EXPECT_EQ(q.ReceiveFor(Second, v), QueueStatus::Closed);

  Queue<int> empty(1);
  auto start = MonoClock::now();
  EXPECT_EQ(empty.ReceiveFor(Millisecond * 20, v), QueueStatus::Timeout);
  EXPECT_GE(MonoClock::now() - start, std::chrono::milliseconds(20));
}

TEST(Queue, BlockedSenderAndReceiverWake) {
  Queue<int> q(1);
  ASSERT_TRUE(q.Send(1));
  std::thread sender([&] { EXPECT_TRUE(q.Send(2)); });
  // Holds whether or not the sender already blocks: 1 was queued first, and taking it frees the
  // only place for 2.
  EXPECT_EQ(q.Receive(), std::optional<int>(1));
  EXPECT_EQ(q.Receive(), std::optional<int>(2));
  sender.join();
  std::thread receiver([&] { EXPECT_EQ(q.Receive(), std::nullopt); });
  // Gives the receiver time to block, so that Close has a waiter to wake.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  q.Close();
  receiver.join();
}

TEST(Queue, WaitAnyTellsWhichQueueIsReady) {
  Queue<bool> die(1);
  Queue<int> work(4);
  EXPECT_EQ(WaitAny(MonoClock::now() + std::chrono::milliseconds(10), die, work), -1);
  work.Send(5);
  EXPECT_EQ(WaitAny(MonoClock::time_point::max(), die, work), 1);
  EXPECT_EQ(work.TryReceive(), std::optional<int>(5));
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    die.Close();
  });
  // The work queue is empty by now, so only the close can make this 0; the 10 seconds bound a
  // failing run.
  EXPECT_EQ(WaitAny(MonoClock::now() + std::chrono::seconds(10), die, work), 0);
  closer.join();
  // Both ready: the first in argument order.
  work.Send(6);
  // A closed queue stays ready, so die wins although work holds 6.
  EXPECT_EQ(WaitAny(MonoClock::time_point::max(), die, work), 0);
}

}  // namespace
}  // namespace tarnisol::platform
