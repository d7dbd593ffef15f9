// A clock for the token bucket that runs on virtual time: it starts at the
// real monotonic now, and a sleep moves it forward at once (unless the
// context has ended). Safe for concurrent sleepers: the time only grows.
#pragma once

#include <mutex>

#include "platform/rate.hpp"

namespace tarnisol::testing {

class VirtualClock final : public platform::rate::Clock {
 public:
  VirtualClock() : start_(platform::MonoClock::now()), now_(start_) {}

  platform::rate::TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool SleepUntil(const platform::Context& ctx, platform::rate::TimePoint t) override {
    if (ctx.Err()) return false;
    std::lock_guard lock(mu_);
    if (t > now_) now_ = t;
    return true;
  }
  // Moves the time forward by d.
  void Advance(platform::Duration d) {
    std::lock_guard lock(mu_);
    now_ += d.Chrono();
  }
  // How far the time has moved since the start.
  platform::Duration Elapsed() {
    std::lock_guard lock(mu_);
    return platform::Duration(now_ - start_);
  }
  platform::rate::TimePoint Start() const { return start_; }

 private:
  std::mutex mu_;
  const platform::rate::TimePoint start_;
  platform::rate::TimePoint now_;
};

}  // namespace tarnisol::testing
