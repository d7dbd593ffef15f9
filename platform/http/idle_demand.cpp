#include "platform/http/idle_demand.hpp"

#include <algorithm>

namespace tarnisol::platform::http {

IdleDemand::InUse IdleDemand::Use(const std::shared_ptr<IdleDemand>& d, Clock::time_point now) {
  {
    std::lock_guard lk(d->mu_);
    d->Roll(now);
    ++d->inUse_;
    d->peak_ = std::max(d->peak_, d->inUse_);
  }
  return InUse(d);
}

void IdleDemand::Release() {
  std::lock_guard lk(mu_);
  if (inUse_ > 0) --inUse_;
}

std::size_t IdleDemand::Keep(Clock::time_point now) {
  std::lock_guard lk(mu_);
  Roll(now);
  return std::max({floor_, peak_, lastPeak_});
}

std::size_t IdleDemand::InUseNow() const {
  std::lock_guard lk(mu_);
  return inUse_;
}

// Every change of the count rolls first, so a window's peak only holds what
// happened within it (and the count it started with).
void IdleDemand::Roll(Clock::time_point now) {
  if (now - start_ < window_) return;
  lastPeak_ = now - start_ < 2 * window_ ? peak_ : inUse_;
  peak_ = inUse_;
  start_ = now;
}

}  // namespace tarnisol::platform::http
