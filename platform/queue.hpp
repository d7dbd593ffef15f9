// A bounded queue between threads, with close and timed waits.
//
// The older form of platform/chan.hpp, kept for the service's own code until
// it moves to Chan and Select; new code uses those.
//
//   Queue<Error> q(16);
//   q.Send(err);                       // waits while full; false once closed
//   q.TrySend(err);                    // false when full or closed
//   auto v = q.Receive();              // waits; nullopt once closed and empty
//   Error e;
//   switch (q.ReceiveUntil(deadline, e)) { case QueueStatus::Ok: ...; }
//   q.Close();                         // wakes every waiter; items already
//                                      // queued can still be received
//
// WaitAny(deadline, a, b, ...) waits until one of several queues has an item
// or is closed and tells which; with one receiving thread per queue the item
// is then taken with TryReceive.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/time.hpp"

namespace tarnisol::platform {

enum class QueueStatus { Ok, Timeout, Closed };

namespace detail {
// A thread waiting on several queues at once.
struct QueueWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  void Fire() {
    {
      std::lock_guard lock(mu);
      fired = true;
    }
    cv.notify_all();
  }
};
}  // namespace detail

template <class T>
class Queue {
 public:
  // A capacity below 1 is taken as 1.
  explicit Queue(std::size_t capacity) : cap_(capacity < 1 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits while the queue is full; false (and nothing queued) once closed.
  bool Send(T v) { return SendUntil(std::move(v), MonoClock::time_point::max()) == QueueStatus::Ok; }
  bool TrySend(T v) {
    std::unique_lock lock(mu_);
    if (closed_ || items_.size() >= cap_) return false;
    Push(lock, std::move(v));
    return true;
  }
  QueueStatus SendUntil(T v, MonoClock::time_point deadline) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return QueueStatus::Closed;
      if (items_.size() < cap_) break;
      if (deadline == MonoClock::time_point::max()) not_full_.wait(lock);
      else if (not_full_.wait_until(lock, deadline) == std::cv_status::timeout && items_.size() >= cap_ && !closed_)
        return QueueStatus::Timeout;
    }
    Push(lock, std::move(v));
    return QueueStatus::Ok;
  }

  // Waits for an item; nullopt once the queue is closed and empty.
  std::optional<T> Receive() {
    T v;
    if (ReceiveUntil(MonoClock::time_point::max(), v) != QueueStatus::Ok) return std::nullopt;
    return v;
  }
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return Pop();
  }
  // Items queued before Close are still delivered; then Closed.
  QueueStatus ReceiveUntil(MonoClock::time_point deadline, T& out) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!items_.empty()) {
        out = Pop();
        return QueueStatus::Ok;
      }
      if (closed_) return QueueStatus::Closed;
      if (deadline == MonoClock::time_point::max()) not_empty_.wait(lock);
      else if (not_empty_.wait_until(lock, deadline) == std::cv_status::timeout && items_.empty() && !closed_)
        return QueueStatus::Timeout;
    }
  }
  QueueStatus ReceiveFor(Duration d, T& out) { return ReceiveUntil(MonoClock::now() + d.Chrono(), out); }

  // Idempotent. Senders fail from now on; receivers get what is queued, then
  // Closed.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      // Under the lock: a waiter leaves (RemoveWaiter) only after this.
      for (auto* x : waiters_) x->Fire();
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Cap() const { return cap_; }

  // For WaitAny: whether a receive would not block.
  bool Ready() const {
    std::lock_guard lock(mu_);
    return closed_ || !items_.empty();
  }
  void AddWaiter(detail::QueueWaiter* w) {
    std::lock_guard lock(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(detail::QueueWaiter* w) {
    std::lock_guard lock(mu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }

 private:
  void Push(std::unique_lock<std::mutex>& lock, T v) {
    items_.push_back(std::move(v));
    for (auto* x : waiters_) x->Fire();
    lock.unlock();
    not_empty_.notify_one();
  }
  T Pop() {
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  std::vector<detail::QueueWaiter*> waiters_;
};

// Waits until one of the queues has an item or is closed, or until the
// deadline; returns the index of the first such queue (in argument order), or
// -1 on time-out.
template <class... Q>
int WaitAny(MonoClock::time_point deadline, Q&... queues) {
  detail::QueueWaiter w;
  (queues.AddWaiter(&w), ...);
  int found = -1;
  for (;;) {
    int i = 0;
    found = -1;
    ((found < 0 && queues.Ready() ? (found = i) : 0, i++), ...);
    if (found >= 0) break;
    std::unique_lock lock(w.mu);
    if (!w.fired) {
      if (deadline == MonoClock::time_point::max()) w.cv.wait(lock, [&] { return w.fired; });
      else if (!w.cv.wait_until(lock, deadline, [&] { return w.fired; })) break;
    }
    w.fired = false;
  }
  (queues.RemoveWaiter(&w), ...);
  return found;
}

}  // namespace tarnisol::platform
