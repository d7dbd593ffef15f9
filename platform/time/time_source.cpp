#include "platform/time/time_source.hpp"

#include "platform/time/timer.hpp"

namespace tarnisol::platform {

namespace {

class systemAlarm final : public Alarm {
 public:
  systemAlarm(MonoClock::time_point t, std::function<void()> fn)
      : e_(detail::ScheduleAt(t, Duration(), [fn = std::move(fn)](MonoClock::time_point) { fn(); })) {}
  ~systemAlarm() override { Cancel(); }
  // The timer thread runs the call with the schedule locked, and Unschedule
  // takes the same lock: a call that began has ended when this returns.
  bool Cancel() override { return detail::Unschedule(e_); }

 private:
  std::shared_ptr<detail::TimerEntry> e_;
};

class systemTime final : public TimeSource {
 public:
  Time Now() override { return Time::Now(); }
  MonoClock::time_point Mono() override { return MonoClock::now(); }
  bool SleepUntil(MonoClock::time_point t, const Context& stop) override { return !stop.WaitUntil(t); }
  std::unique_ptr<Alarm> Schedule(MonoClock::time_point t, std::function<void()> fn) override {
    return std::make_unique<systemAlarm>(t, std::move(fn));
  }
};

}  // namespace

const std::shared_ptr<TimeSource>& SystemTime() {
  static const auto* s = new std::shared_ptr<TimeSource>(std::make_shared<systemTime>());
  return *s;
}

}  // namespace tarnisol::platform
