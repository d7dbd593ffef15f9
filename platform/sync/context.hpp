// Cancellation and deadlines for blocking work.
//
// A Context is a cheap handle (copies share one state). Background() is never
// done. WithCancel, WithTimeout and WithDeadline derive a child that is done
// when its cancel function is called, when its parent is done, or when its
// deadline (the earlier of its own and its parent's) has passed:
//
//   auto [ctx, cancel] = WithTimeout(parent, Second);
//   auto conn = net::DialTCP(ctx, "db:9405");   // ends early on cancel()
//   cancel();                                    // always release a child
//
// Err() is none while the context runs, then ErrCanceled ("context
// canceled") or ErrDeadlineExceeded ("context deadline exceeded"); the first
// reason sticks. Deadlines are read on the monotonic clock and observed by
// Err, WaitUntil and the operations that take a context; callbacks given to
// AfterFunc run on cancellation (by a cancel function, directly or through a
// parent), not when a deadline passes, so blocking operations wait on the
// deadline themselves. Done() is a signal fired when the context ends either
// way, for a select:
//
//   switch (Select(Recv(jobs, j), Recv(ctx.Done()))) { case 1: return ctx.Err(); ... }
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/sync/chan.hpp"
#include "platform/error.hpp"
#include "platform/time/time.hpp"

namespace tarnisol::platform {

namespace detail {
struct ContextState;
}

using CancelFunc = std::function<void()>;

class Context {
 public:
  // Background().
  Context();

  static Context Background();

  // None while running; ErrCanceled or ErrDeadlineExceeded once done.
  Error Err() const;
  // Fired once the context is cancelled or its deadline has passed (never
  // for Background()).
  Signal Done() const;
  // The deadline, when there is one.
  std::optional<MonoClock::time_point> Deadline() const;

  // Blocks until the context is done or `until` passes; true when done.
  bool WaitUntil(MonoClock::time_point until) const;
  bool WaitFor(Duration d) const { return WaitUntil(MonoClock::now() + d.Chrono()); }
  // Blocks until the context is done (forever for Background()).
  void Wait() const;

  // Runs f once when the context is cancelled (on the cancelling thread), at
  // once when it already is. The returned function unregisters f and tells
  // whether it did so before f ran.
  std::function<bool()> AfterFunc(std::function<void()> f) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoClock::time_point deadline);
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  std::shared_ptr<detail::ContextState> s_;
};

// A child that is cancelled by the returned function or with its parent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also done once `deadline` passes.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoClock::time_point deadline);
// WithDeadline(parent, now + d).
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);

}  // namespace tarnisol::platform
