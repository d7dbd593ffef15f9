/*
 * Keeps the cancellation, deadline and waiters of a context in one ContextState, shared by the
 * handle's copies and guarded by its mutex. Cancel records the first reason and empties the shared
 * fields under the lock, then wakes waiters, fires the signal and runs callbacks outside it. A
 * child is tied to its parent only by a callback with weak pointers, so neither keeps the other
 * alive. A passed deadline is worked out by ErrLocked on each query and is not stored until a
 * cancel arrives.
 */
#include "platform/sync/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "platform/time/timer.hpp"

namespace tarnisol::platform {

namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // the cancellation, once cancelled
  std::optional<MonoClock::time_point> deadline;
  bool cancellable = false;  // Background() is not
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Made by the first Done(); fired by Cancel or, at the deadline, by a timer.
  std::optional<Signal> done;
  std::shared_ptr<TimerEntry> deadline_timer;

  void Cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> run;
    std::optional<Signal> fire;
    std::shared_ptr<TimerEntry> timer;
    {
      std::lock_guard lock(mu);
      // A repeated cancel stops here, so the first reason stands and the callbacks run once.
      if (err) return;
      // A deadline that has passed was the first reason.
      err = deadline && MonoClock::now() >= *deadline ? ErrDeadlineExceeded : why;
      // Taken out under the lock but used after it: a child's callback locks this same mu to read
      // err, and would deadlock if it were still held.
      run.swap(callbacks);
      fire = done;
      timer.swap(deadline_timer);
    }
    cv.notify_all();
    if (fire) fire->Fire();
    Unschedule(timer);
    for (auto& [id, f] : run) f();
  }

  // Requires mu.
  Error ErrLocked() const {
    if (err) return err;
    if (deadline && MonoClock::now() >= *deadline) return ErrDeadlineExceeded;
    return {};
  }
};

}  // namespace detail

namespace {
std::shared_ptr<detail::ContextState> BackgroundState() {
  static auto s = std::make_shared<detail::ContextState>();
  return s;
}
}  // namespace

Context::Context() : s_(BackgroundState()) {}

Context Context::Background() { return Context(); }

Error Context::Err() const {
  std::lock_guard lock(s_->mu);
  return s_->ErrLocked();
}

Signal Context::Done() const {
  std::lock_guard lock(s_->mu);
  if (s_->done) return *s_->done;
  Signal sig;
  // Stored even when it fires at once, so later calls hand back this signal.
  s_->done = sig;
  if (s_->ErrLocked()) {
    sig.Fire();
  } else if (s_->deadline) {
    // The timer holds the signal only, not the context; cancelling
    // unschedules it.
    s_->deadline_timer = detail::ScheduleAt(*s_->deadline, Duration(), [sig](MonoClock::time_point) { sig.Fire(); });
  }
  return sig;
}

std::optional<MonoClock::time_point> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

bool Context::WaitUntil(MonoClock::time_point until) const {
  std::unique_lock lock(s_->mu);
  for (;;) {
    if (s_->ErrLocked()) return true;
    auto limit = until;
    // Nothing notifies cv when a deadline passes, so the sleep must end there by itself. With
    // until 5 s away and the deadline 2 s away, it wakes at 2 s and the next turn returns true.
    if (s_->deadline && *s_->deadline < limit) limit = *s_->deadline;
    if (MonoClock::now() >= until) return false;
    s_->cv.wait_until(lock, limit);
  }
}

void Context::Wait() const {
  std::unique_lock lock(s_->mu);
  while (!s_->ErrLocked()) {
    if (s_->deadline) s_->cv.wait_until(lock, *s_->deadline);
    else s_->cv.wait(lock);
  }
}

std::function<bool()> Context::AfterFunc(std::function<void()> f) const {
  std::unique_lock lock(s_->mu);
  if (s_->err) {
    lock.unlock();
    f();
    return [] { return false; };
  }
  if (!s_->cancellable) return [] { return false; };  // never runs
  uint64_t id = s_->next_id++;
  s_->callbacks.emplace(id, std::move(f));
  std::weak_ptr<detail::ContextState> w = s_;
  return [w, id] {
    auto s = w.lock();
    if (!s) return false;
    std::lock_guard l(s->mu);
    // Cancel empties the map before it runs anything, so this is false from then on, even if f has
    // not started yet.
    return s->callbacks.erase(id) > 0;
  };
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<detail::ContextState>();
  s->cancellable = true;
  s->deadline = parent.Deadline();
  std::weak_ptr<detail::ContextState> w = s;
  std::weak_ptr<detail::ContextState> pw = parent.s_;
  // The parent's cancellation reaches the child; the child's cancel function
  // unregisters it again so that long-lived parents do not collect children.
  auto stop = parent.AfterFunc([w, pw] {
    auto c = w.lock();
    auto p = pw.lock();
    if (!c) return;
    Error why = ErrCanceled;
    if (p) {
      std::lock_guard lock(p->mu);
      if (p->err) why = p->err;
    }
    c->Cancel(why);
  });
  CancelFunc cancel = [w, stop] {
    stop();
    if (auto c = w.lock()) c->Cancel(ErrCanceled);
  };
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoClock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lock(ctx.s_->mu);
    // The child already carries its parent's deadline, so this can only move it earlier: with 1 s
    // inherited, asking for 5 s changes nothing.
    if (!ctx.s_->deadline || deadline < *ctx.s_->deadline) ctx.s_->deadline = deadline;
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, MonoClock::now() + d.Chrono());
}

}  // namespace tarnisol::platform
