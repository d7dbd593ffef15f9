// Timers that deliver on a channel, for use in a select.
//
//   Timer t(Second);                       // fires once, one second from now
//   switch (Select(Recv(t.C), Recv(jobs, j))) { ... }
//   t.Reset(Second);                       // once more, from now
//   t.Stop();
//
//   Ticker tick(50 * Millisecond);         // every 50 ms until stopped
//
// C has room for one value, the time of firing. A receiver that falls behind
// a ticker misses ticks rather than collecting them. Once Stop or Reset has
// returned, C holds nothing from the earlier setting, so a receive after a
// Reset never sees a stale firing.
//
// One thread of the process serves every timer: it sleeps until the earliest
// one is due.
#pragma once

#include <functional>
#include <memory>

#include "platform/sync/chan.hpp"
#include "platform/time/time.hpp"

namespace tarnisol::platform {

namespace detail {
struct TimerEntry;
}

class Timer {
 public:
  // Not running until Reset.
  Timer();
  // Fires once after d; at once when d <= 0.
  explicit Timer(Duration d);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  const Chan<MonoClock::time_point> C;

  // Cancels the timer. True when that kept it from delivering: it was
  // running, or its value was still waiting in C (which is now empty).
  bool Stop();
  // Stop, then fires once after d (at once when d <= 0); Stop's result.
  bool Reset(Duration d);

 private:
  std::shared_ptr<detail::TimerEntry> e_;
};

class Ticker {
 public:
  // Ticks every `period` from now; a period <= 0 never ticks.
  explicit Ticker(Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  const Chan<MonoClock::time_point> C;

  void Stop();
  // Ticks every `period` from now (never when <= 0).
  void Reset(Duration period);

 private:
  std::shared_ptr<detail::TimerEntry> e_;
};

namespace detail {

// Runs `fire` on the timer thread once `when` has come (and every `period`
// after it when that is positive), until Unschedule. `fire` runs with the
// timer queue locked, so it must only do non-blocking work (a TrySend, a
// Signal's Fire). The result identifies the schedule.
std::shared_ptr<TimerEntry> ScheduleAt(MonoClock::time_point when, Duration period,
                                       std::function<void(MonoClock::time_point)> fire);
// True when it was still scheduled.
bool Unschedule(const std::shared_ptr<TimerEntry>& e);

}  // namespace detail

}  // namespace tarnisol::platform
