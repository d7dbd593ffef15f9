// Where the load balancer reads the time and waits for its ticks. The web
// server, the session table and the endpoints take one (the system clock by
// default), so that tests run ticks, expiries and health times on a clock of
// their own instead of sleeping.
#pragma once

#include <memory>

#include "platform/chan.hpp"
#include "platform/time.hpp"

namespace tarnisol::loadbalancer {

class clock {
 public:
  virtual ~clock() = default;
  // The wall time: session creation, endpoint checks, expiry cut-offs.
  virtual platform::Time now() = 0;
  // The monotonic time that the periodic routine schedules its ticks by.
  virtual platform::MonoClock::time_point mono() = 0;
  // Waits until mono() reaches `t`, or until `stop` fires; true when `t`
  // came first.
  virtual bool sleepUntil(platform::MonoClock::time_point t, const platform::Signal& stop) = 0;
};

// The operating system's clocks and real waits.
std::shared_ptr<clock> systemClock();

}  // namespace tarnisol::loadbalancer
