/*
 * Keeps all pending timers in one map ordered by due time, which a single detached thread serves:
 * it takes the earliest entry, files it again if it is periodic, and runs its callback. A Timer or
 * Ticker owns one entry whose callback tries to send the firing time on C. Stop and Reset hold the
 * same mutex as the thread does while firing, so a firing falls wholly before or wholly after
 * them.
 */
#include "platform/time/timer.hpp"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tarnisol::platform {

namespace detail {

struct TimerEntry {
  // Guarded by the queue's mutex.
  bool scheduled = false;
  // Due time, then a sequence number, so entries due at the same instant keep distinct keys and
  // fire in the order they were scheduled.
  std::pair<MonoClock::time_point, uint64_t> key;
  // Zero or less means a single firing.
  Duration period;
  std::function<void(MonoClock::time_point)> fire;
};

namespace {

// The schedule of every timer and the thread that serves it. Made at first
// use and kept for the life of the process.
class TimerQueue {
 public:
  static TimerQueue& Get() {
    static TimerQueue* q = new TimerQueue;
    return *q;
  }

  std::mutex mu;

  // Require mu.
  void Schedule(const std::shared_ptr<TimerEntry>& e, MonoClock::time_point when) {
    // Must come before the key changes, since the old key is what finds the entry in the map.
    Unschedule(*e);
    e->key = {when, seq_++};
    q_.emplace(e->key, e);
    e->scheduled = true;
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    // wake_at_ is the minimum while the thread is awake, so nothing is notified then, and the
    // maximum while it sleeps on an empty queue, so an earlier deadline wakes it.
    if (when < wake_at_) cv_.notify_one();
  }
  bool Unschedule(TimerEntry& e) {
    if (!e.scheduled) return false;
    // This drops the map's reference, so the caller must hold its own: e is still written below.
    q_.erase(e.key);
    e.scheduled = false;
    return true;
  }

 private:
  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      auto now = MonoClock::now();
      if (q_.empty() || q_.begin()->first.first > now) {
        wake_at_ = q_.empty() ? MonoClock::time_point::max() : q_.begin()->first.first;
        if (q_.empty()) cv_.wait(lock);
        else cv_.wait_until(lock, wake_at_);
        wake_at_ = MonoClock::time_point::min();  // awake: looks again before it sleeps
        continue;
      }
      auto e = q_.begin()->second;
      auto when = q_.begin()->first.first;
      Unschedule(*e);
      if (e->period > Duration()) {
        auto p = e->period.Chrono();
        auto next = when + p;
        // Due at 100 ms with period 50 and now 230: next is 150, then 150 + (1 + 1) * 50 = 250,
        // still on the original grid.
        if (next <= now) next += ((now - next) / p + 1) * p;  // missed ticks are skipped
        Schedule(e, next);
      }
      e->fire(now);
    }
  }

  std::condition_variable cv_;
  std::map<std::pair<MonoClock::time_point, uint64_t>, std::shared_ptr<TimerEntry>> q_;
  uint64_t seq_ = 0;
  bool started_ = false;
  MonoClock::time_point wake_at_ = MonoClock::time_point::min();
};

std::shared_ptr<TimerEntry> NewEntry(const Chan<MonoClock::time_point>& c) {
  auto e = std::make_shared<TimerEntry>();
  e->fire = [c](MonoClock::time_point now) { c.TrySend(now); };
  return e;
}

// Cancels e and takes back a firing that nobody has received yet; true when
// either was there. Requires the queue's mutex.
bool Disarm(TimerQueue& q, TimerEntry& e, const Chan<MonoClock::time_point>& c) {
  bool was = q.Unschedule(e);
  // Runs even when e was scheduled, as a ticker can have both a waiting tick and a next one.
  if (c.TryReceive()) was = true;
  return was;
}

}  // namespace

std::shared_ptr<TimerEntry> ScheduleAt(MonoClock::time_point when, Duration period,
                                       std::function<void(MonoClock::time_point)> fire) {
  auto e = std::make_shared<TimerEntry>();
  e->period = period;
  e->fire = std::move(fire);
  auto& q = TimerQueue::Get();
  std::lock_guard lock(q.mu);
  q.Schedule(e, when);
  return e;
}

bool Unschedule(const std::shared_ptr<TimerEntry>& e) {
  if (!e) return false;
  auto& q = TimerQueue::Get();
  std::lock_guard lock(q.mu);
  return q.Unschedule(*e);
}

}  // namespace detail

using detail::TimerQueue;

Timer::Timer() : C(1), e_(detail::NewEntry(C)) {}

Timer::Timer(Duration d) : Timer() { Reset(d); }

Timer::~Timer() { detail::Unschedule(e_); }

bool Timer::Stop() {
  auto& q = TimerQueue::Get();
  std::lock_guard lock(q.mu);
  return detail::Disarm(q, *e_, C);
}

bool Timer::Reset(Duration d) {
  auto& q = TimerQueue::Get();
  std::lock_guard lock(q.mu);
  bool was = detail::Disarm(q, *e_, C);
  auto now = MonoClock::now();
  // Disarm has just emptied C and the mutex keeps other firings out, so there is room for this
  // value.
  if (d <= Duration()) C.TrySend(now);
  else q.Schedule(e_, now + d.Chrono());
  return was;
}

Ticker::Ticker(Duration period) : C(1), e_(detail::NewEntry(C)) { Reset(period); }

Ticker::~Ticker() { detail::Unschedule(e_); }

void Ticker::Stop() {
  auto& q = TimerQueue::Get();
  std::lock_guard lock(q.mu);
  detail::Disarm(q, *e_, C);
}

void Ticker::Reset(Duration period) {
  auto& q = TimerQueue::Get();
  std::lock_guard lock(q.mu);
  detail::Disarm(q, *e_, C);
  // Run reads the period under the mutex, so it is changed only while that is held.
  e_->period = period;
  if (period > Duration()) q.Schedule(e_, MonoClock::now() + period.Chrono());
}

}  // namespace tarnisol::platform
