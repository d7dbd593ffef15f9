// Waiting in tests for something that another thread or process brings
// about. The limits are bounds against a hung test, never windows that a
// result must fall into.
#pragma once

#include <chrono>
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

}  // namespace tarnisol::testing
