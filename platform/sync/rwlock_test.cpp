#include "platform/sync/rwlock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnisol::platform {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until a writer is queued: from then on try_lock_shared fails
// although only readers hold the lock.
bool WaitForQueuedWriter(RWMutex& mu) {
  for (int i = 0; i < 5000; ++i) {
    if (!mu.try_lock_shared()) return true;
    mu.unlock_shared();
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(RWMutex, WaitingWriterBlocksNewReaders) {
  RWMutex mu;
  std::mutex logMu;
  std::string order;
  auto note = [&](char c) {
    std::lock_guard l(logMu);
    order.push_back(c);
  };

  mu.lock_shared();  // the first reader holds the lock
  std::thread writer([&] {
    std::unique_lock l(mu);
    note('W');
  });
  ASSERT_TRUE(WaitForQueuedWriter(mu));
  std::thread reader([&] {
    std::shared_lock l(mu);
    note('R');
  });
  // Give the new reader time to arrive. With a reader-preferring lock it
  // would join the first reader now and note 'R' before the writer.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard l(logMu);
    EXPECT_EQ(order, "");
  }
  mu.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(order, "WR");
}

TEST(RWMutex, TryLockRespectsHolders) {
  RWMutex mu;
  ASSERT_TRUE(mu.try_lock_shared());
  ASSERT_TRUE(mu.try_lock_shared());  // readers share
  EXPECT_FALSE(mu.try_lock());
  mu.unlock_shared();
  mu.unlock_shared();
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_shared());
  mu.unlock();
  EXPECT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
}

TEST(RWMutex, ReadersShareWritersExclude) {
  RWMutex mu;
  std::atomic<int> readersIn{0}, writersIn{0};
  std::atomic<bool> fault{false};
  std::atomic<int> maxReaders{0};
  long counter = 0;  // written only under the write lock
  constexpr int kThreads = 8, kRounds = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 4 == 0) {
          std::unique_lock l(mu);
          if (writersIn.fetch_add(1) != 0 || readersIn.load() != 0) fault = true;
          ++counter;
          writersIn.fetch_sub(1);
        } else {
          std::shared_lock l(mu);
          int n = readersIn.fetch_add(1) + 1;
          int m = maxReaders.load();
          while (n > m && !maxReaders.compare_exchange_weak(m, n)) {
          }
          if (writersIn.load() != 0) fault = true;
          volatile long seen = counter;
          (void)seen;
          readersIn.fetch_sub(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(fault.load());
  EXPECT_EQ(counter, long(kThreads) * kRounds / 4);
}

TEST(RWMutex, ManyReadersAtOnce) {
  // Several readers hold the lock together: each waits inside until all are in.
  RWMutex mu;
  constexpr int kReaders = 4;
  std::atomic<int> inside{0};
  std::atomic<bool> allMet{true};
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&] {
      std::shared_lock l(mu);
      inside.fetch_add(1);
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (inside.load() < kReaders) {
        if (std::chrono::steady_clock::now() > deadline) {
          allMet = false;
          break;
        }
        std::this_thread::yield();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(allMet.load());
}

}  // namespace
}  // namespace tarnisol::platform
