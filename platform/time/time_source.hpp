// Where a component reads the time and waits for it. A component that
// takes a source (the system's by default) instead of reading the clocks
// itself can be run on simulated time (tests/support/simulated_time.hpp), so
// its deadlines, ticks and expiries are tested without sleeping.
//
//   TimeSource& ts = *source;
//   const auto due = ts.Mono() + tick.Chrono();
//   if (!ts.SleepUntil(due, ctx)) return ctx.Err();      // stopped early
//   auto alarm = ts.Schedule(due, [ex] { post(ex, ...); });  // cancelled with `alarm`
//
// Code that reads the time on every request keeps a TimeSource* that is null
// for the system source and reads the clocks itself then: one predictable
// branch instead of a virtual call.
#pragma once

#include <functional>
#include <memory>

#include "platform/sync/context.hpp"
#include "platform/time/time.hpp"

namespace tarnisol::platform {

// A call that a source runs once its time has come; destroying the alarm
// cancels it.
class Alarm {
 public:
  virtual ~Alarm() = default;
  // Keeps the call from running; true when it had not run. Once Cancel has
  // returned the call is not running either (it may be cancelled from
  // within the call itself only on simulated time).
  virtual bool Cancel() = 0;
};

class TimeSource {
 public:
  virtual ~TimeSource() = default;

  // The wall time in the local zone, with a monotonic reading (Time::Now).
  virtual Time Now() = 0;
  // The monotonic time, for ages, deadlines and ticks.
  virtual MonoClock::time_point Mono() = 0;
  // Waits until Mono() reaches t or `stop` is done; true when t came while
  // `stop` still ran (at once when it already had).
  virtual bool SleepUntil(MonoClock::time_point t, const Context& stop) = 0;
  // Runs fn once, when Mono() reaches t, on a thread of the source (for the
  // system source the timer thread of platform/timer, which runs it with its
  // schedule locked). fn must be short and must not block, schedule or
  // cancel: it hands the work on, such as posting it to an executor.
  [[nodiscard]] virtual std::unique_ptr<Alarm> Schedule(MonoClock::time_point t, std::function<void()> fn) = 0;
};

// The operating system's clocks, real waits and platform/timer's thread.
// Never destroyed, so it serves until the process ends.
const std::shared_ptr<TimeSource>& SystemTime();

}  // namespace tarnisol::platform
