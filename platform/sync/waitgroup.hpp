// Waiting for a group of threads to finish.
//
//   WaitGroup wg;
//   wg.Add(n);                          // before starting the n threads
//   ... each thread ends with wg.Done();
//   wg.Wait();                          // until all n have called Done
//
// A counter below zero is a fault in the caller (more Done than Add) and ends
// the process with a message, since waiters can no longer be told apart from
// threads still running.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/time/time.hpp"

namespace tarnisol::platform {

class WaitGroup {
 public:
  void Add(int64_t n = 1) {
    std::lock_guard lock(mu_);
    n_ += n;
    if (n_ < 0) {
      std::fputs("WaitGroup: negative counter\n", stderr);
      std::abort();
    }
    if (n_ == 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ == 0; });
  }
  // True when the counter reached zero before the deadline.
  bool WaitUntil(MonoClock::time_point deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return n_ == 0; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int64_t n_ = 0;
};

}  // namespace tarnisol::platform
