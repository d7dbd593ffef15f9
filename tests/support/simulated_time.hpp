// Simulated time: a TimeSource whose clocks stand still until the test moves
// them. Advance runs the alarms that came due, in the order of their times,
// on the advancing thread (each sees the time of its own due point), and
// wakes the sleepers whose time came. AwaitSleeps and AwaitAlarms let a test
// wait until the code under test has begun a wait (and so finished what
// came before it) instead of sleeping itself.
//
//   auto time = std::make_shared<testing::SimulatedTime>();
//   Component c(time);                   // ticks on simulated time
//   ASSERT_TRUE(time->AwaitSleeps(1));   // the wait for the first tick began
//   time->Advance(kTick);                // ... and ends now
//
// With SetAutoAdvance(true) a sleep moves the time to its own end at once, as
// a test advancing for every sleep would: for code that paces itself on its
// own thread (a rate limiter) where the test looks only at how long it
// waited.
//
// An alarm or sleep already due runs or ends at the next Advance (Advance of
// zero included). A call run by Advance must not advance this source.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/time/time_source.hpp"
#include "tests/support/wait.hpp"

namespace tarnisol::testing {

class SimulatedTime final : public platform::TimeSource {
 public:
  using TimePoint = platform::MonoClock::time_point;

  // Starts at the real wall and monotonic times of the moment.
  SimulatedTime() : SimulatedTime(platform::Time::Now()) {}
  // Starts with the wall clock at `wall` and the monotonic one at the real
  // now (so deadlines made from it compare sensibly with real ones).
  explicit SimulatedTime(platform::Time wall) : s_(std::make_shared<State>()) {
    s_->wall = std::move(wall);
    s_->start = s_->mono = platform::MonoClock::now();
  }

  platform::Time Now() override {
    std::lock_guard l(s_->mu);
    return s_->wall;
  }
  TimePoint Mono() override {
    std::lock_guard l(s_->mu);
    return s_->mono;
  }

  bool SleepUntil(TimePoint t, const platform::Context& stop) override {
    // A cancellation wakes the sleeper; the callback holds the state, not
    // this object, as it may run after the sleep has ended.
    auto unregister = stop.AfterFunc([s = s_] {
      { std::lock_guard l(s->mu); }
      s->cv.notify_all();
    });
    bool came = false;
    {
      std::unique_lock l(s_->mu);
      s_->sleeps++;
      s_->cv.notify_all();
      for (;;) {
        if (stop.Err()) break;
        if (s_->mono >= t) {
          came = true;
          break;
        }
        if (s_->autoAdvance) {
          l.unlock();
          AdvanceTo(t);
          l.lock();
          continue;
        }
        // A deadline of the context passes on the real clock.
        if (auto dl = stop.Deadline()) s_->cv.wait_until(l, *dl);
        else s_->cv.wait(l);
      }
    }
    unregister();
    return came;
  }

  std::unique_ptr<platform::Alarm> Schedule(TimePoint t, std::function<void()> fn) override {
    std::lock_guard l(s_->mu);
    const Key key{t, ++s_->seq};
    s_->queue.emplace(key, std::move(fn));
    s_->alarms++;
    s_->cv.notify_all();
    return std::make_unique<alarm>(s_, key);
  }

  // Moves both clocks forward by d (d <= 0 moves nothing), running the
  // alarms that come due on the way.
  void Advance(platform::Duration d) {
    TimePoint target;
    {
      std::lock_guard l(s_->mu);
      target = s_->mono + (d > platform::Duration() ? d.Chrono() : std::chrono::nanoseconds(0));
    }
    AdvanceTo(target);
  }
  // Sets the wall clock, forward or back, as an operator may; the monotonic
  // clock, the sleepers and the alarms stay as they are.
  void SetWall(platform::Time wall) {
    std::lock_guard l(s_->mu);
    s_->wall = std::move(wall);
  }
  void SetAutoAdvance(bool on) {
    {
      std::lock_guard l(s_->mu);
      s_->autoAdvance = on;
    }
    s_->cv.notify_all();
  }

  // Waits (bounded) until n sleeps have begun since the start; whether they
  // had.
  bool AwaitSleeps(int n) { return Await([&] { return s_->sleeps >= n; }); }
  // Waits (bounded) until n alarms have been scheduled since the start.
  bool AwaitAlarms(int n) { return Await([&] { return s_->alarms >= n; }); }
  // How far the monotonic clock has moved since the start.
  platform::Duration Elapsed() {
    std::lock_guard l(s_->mu);
    return platform::Duration(s_->mono - s_->start);
  }

 private:
  using Key = std::pair<TimePoint, uint64_t>;  // due, then order of scheduling

  struct State {
    std::mutex mu;
    std::condition_variable cv;
    platform::Time wall;
    TimePoint start, mono;
    bool autoAdvance = false;
    int sleeps = 0, alarms = 0;
    uint64_t seq = 0;
    std::map<Key, std::function<void()>> queue;
    // The alarm whose call runs now (0: none) and the thread running it.
    uint64_t firing = 0;
    std::thread::id firingOn;
    // One advance at a time, so that the calls run in the order of their
    // times.
    std::mutex advancing;
  };

  class alarm final : public platform::Alarm {
   public:
    alarm(std::shared_ptr<State> s, Key key) : s_(std::move(s)), key_(key) {}
    ~alarm() override { Cancel(); }
    bool Cancel() override {
      std::unique_lock l(s_->mu);
      if (s_->queue.erase(key_) > 0) return true;
      // Running on another thread: it ends before Cancel does.
      s_->cv.wait(l, [&] { return s_->firing != key_.second || s_->firingOn == std::this_thread::get_id(); });
      return false;
    }

   private:
    std::shared_ptr<State> s_;
    Key key_;
  };

  // Requires s_->mu: moves both clocks to t when it lies ahead.
  void MoveTo(TimePoint t) {
    if (t <= s_->mono) return;
    s_->wall = s_->wall.Add(platform::Duration(t - s_->mono));
    s_->mono = t;
  }

  void AdvanceTo(TimePoint target) {
    std::lock_guard one(s_->advancing);
    std::unique_lock l(s_->mu);
    for (auto it = s_->queue.begin(); it != s_->queue.end() && it->first.first <= target; it = s_->queue.begin()) {
      MoveTo(it->first.first);
      std::function<void()> fn = std::move(it->second);
      s_->firing = it->first.second;
      s_->firingOn = std::this_thread::get_id();
      s_->queue.erase(it);
      s_->cv.notify_all();  // the sleepers whose time came
      l.unlock();
      fn();
      l.lock();
      s_->firing = 0;
      s_->cv.notify_all();  // a Cancel waiting for the call to end
    }
    MoveTo(target);
    s_->cv.notify_all();
  }

  template <class P>
  bool Await(P done) {
    std::unique_lock l(s_->mu);
    return s_->cv.wait_for(l, kWaitBound, done);
  }

  std::shared_ptr<State> s_;
};

}  // namespace tarnisol::testing
