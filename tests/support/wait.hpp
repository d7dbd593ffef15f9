// Waiting in tests for something that another thread or process brings
// about. The limits are bounds against a hung test, never windows that a
// result must fall into.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace tarnisol::testing {

// The bound of a wait for something that is sure to come.
inline constexpr std::chrono::milliseconds kWaitBound{10000};

// Checks `cond` every 10 ms until it holds or `limit` passes; whether it held.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = kWaitBound) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// A call run on a thread of its own, so that a test can tell whether it
// returns within a bound and still end once it does come back (the
// destructor waits for it).
template <class R>
class BoundedCall {
 public:
  explicit BoundedCall(std::function<R()> call)
      : t_([this, call = std::move(call)] {
          R r = call();
          std::lock_guard<std::mutex> g(m_);
          result_ = std::move(r);
          cv_.notify_all();
        }) {}
  ~BoundedCall() { Join(); }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  bool ReturnedWithin(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, limit, [&] { return result_.has_value(); });
  }
  // Waits for the call as long as it takes.
  R Result() {
    Join();
    return *result_;
  }
  void Join() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<R> result_;
  std::thread t_;  // last: it runs once the members above exist
};

}  // namespace tarnisol::testing
