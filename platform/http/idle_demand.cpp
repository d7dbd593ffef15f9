/*
 * Use raises the count and the current window's peak; the mark it returns lowers the count through
 * Release. Keep answers from the floor and two remembered peaks. Use and Keep both roll an expired
 * window first.
 */
#include "platform/http/idle_demand.hpp"

#include <algorithm>

namespace tarnisol::platform::http {

IdleDemand::InUse IdleDemand::Use(IdleDemand& d, Clock::time_point now) {
  d.Roll(now);
  const std::size_t n = d.inUse_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::size_t peak = d.peak_.load(std::memory_order_relaxed);
  // A failed exchange reloads `peak`, so the loop ends once another thread has stored at least
  // `n`.
  while (n > peak && !d.peak_.compare_exchange_weak(peak, n, std::memory_order_relaxed)) {
  }
  return InUse(&d);
}

void IdleDemand::Release() {
  std::size_t n = inUse_.load(std::memory_order_relaxed);
  // Stops at zero, where the unsigned count would wrap.
  while (n > 0 && !inUse_.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
}

std::size_t IdleDemand::Keep(Clock::time_point now) {
  Roll(now);
  return std::max({floor_, peak_.load(std::memory_order_relaxed), lastPeak_.load(std::memory_order_relaxed)});
}

std::size_t IdleDemand::InUseNow() const { return inUse_.load(std::memory_order_relaxed); }

// Every change of the count rolls first, so a window's peak only holds what
// happened within it (and the count it started with).
void IdleDemand::Roll(Clock::time_point now) {
  const Clock::rep t = now.time_since_epoch().count();
  if (t - start_.load(std::memory_order_relaxed) < window_.count()) return;
  std::lock_guard lk(mu_);
  const Clock::rep start = start_.load(std::memory_order_relaxed);
  // Another thread may have rolled while this one waited for the lock.
  if (t - start < window_.count()) return;
  const std::size_t inUse = inUse_.load(std::memory_order_relaxed);
  // With a 10 s window, rolling 12 s after its start keeps its peak; at 23 s a whole window went
  // by unrolled, so the present count stands in.
  lastPeak_.store(t - start < 2 * window_.count() ? peak_.load(std::memory_order_relaxed) : inUse,
                  std::memory_order_relaxed);
  peak_.store(inUse, std::memory_order_relaxed);
  start_.store(t, std::memory_order_relaxed);
}

}  // namespace tarnisol::platform::http
