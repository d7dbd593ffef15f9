// A token bucket as in Go's x/time/rate: a rate (tokens per second) and a
// capacity (the burst); the bucket starts full. A taker may run into debt: a
// reservation takes its tokens at once and says how long to wait until they
// would have been there, so later takers wait behind it.
//
//   rate::Limiter lm(1000, 1000);          // 1000 bytes/s, bursts of 1000
//   if (Error err = lm.WaitN(ctx, 600))     // sleeps as long as needed
//
// WaitN fails at once for n above the burst, and at once, without taking
// tokens, when the wait would end after the context's deadline; a context
// that ends during the sleep gives the tokens back and returns the context's
// error. Safe for concurrent use. It reads the monotonic time from and
// sleeps on a TimeSource (the system's by default), so tests run it on
// simulated time.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "platform/sync/context.hpp"
#include "platform/error.hpp"
#include "platform/time/time.hpp"
#include "platform/time/time_source.hpp"

namespace tarnisol::platform::rate {

using TimePoint = MonoClock::time_point;

// Tokens per second.
using Limit = double;
inline constexpr Limit Inf = std::numeric_limits<double>::infinity();
// The longest wait: "forever".
inline constexpr Duration InfDuration = MaxDuration;

class Limiter;

// Tokens taken ahead of time.
class Reservation {
 public:
  bool OK() const { return ok_; }
  // How long from `now` until the tokens are there; InfDuration when the
  // reservation failed.
  Duration DelayFrom(TimePoint now) const;
  // Gives the tokens back as far as later reservations did not rely on them.
  void CancelAt(TimePoint now);

 private:
  friend class Limiter;
  Limiter* lim_ = nullptr;
  bool ok_ = false;
  int tokens_ = 0;
  TimePoint time_to_act_{};
  Limit limit_ = 0;
};

class Limiter {
 public:
  Limiter(Limit r, int burst, std::shared_ptr<TimeSource> time = SystemTime());

  Limit GetLimit() const;
  int Burst() const;

  // Takes n tokens at `now`, in debt if need be; fails (OK() false, nothing
  // taken) for n above the burst.
  Reservation ReserveN(TimePoint now, int n);
  // Waits until n tokens can be taken, bounded by the context.
  Error WaitN(const Context& ctx, int n);
  // As WaitN, the wait also bounded by max_wait from the source's now.
  Error WaitNFor(const Context& ctx, int n, Duration max_wait);

 private:
  friend class Reservation;
  Reservation reserveN(TimePoint now, int n, Duration max_future);
  // Requires mu_: the time and the tokens there would be at `now`.
  void advance(TimePoint now, TimePoint& new_now, TimePoint& new_last, double& tokens) const;

  mutable std::mutex mu_;
  Limit limit_;
  int burst_;
  double tokens_;
  TimePoint last_;
  TimePoint last_event_;
  std::shared_ptr<TimeSource> time_;
};

}  // namespace tarnisol::platform::rate
