/*
 * Keeps the lock's state in counters guarded by m_, which is held only while they are read or
 * changed, not while a caller owns the lock. Waiters sleep on two condition variables and test the
 * counters again on waking.
 */
#include "platform/sync/rwlock.hpp"

namespace tarnisol::platform {

void RWMutex::lock() {
  std::unique_lock l(m_);
  ++writers_waiting_;
  writers_cv_.wait(l, [this] { return !writer_ && readers_ == 0 && pass_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

bool RWMutex::try_lock() {
  std::lock_guard l(m_);
  if (writer_ || readers_ > 0 || pass_ > 0) return false;
  writer_ = true;
  return true;
}

void RWMutex::unlock() {
  std::lock_guard l(m_);
  writer_ = false;
  // The readers that queued up behind this writer enter before the next one.
  pass_ = readers_waiting_;
  if (readers_waiting_ > 0) readers_cv_.notify_all();
  if (writers_waiting_ > 0) writers_cv_.notify_one();
}

void RWMutex::lock_shared() {
  std::unique_lock l(m_);
  if (!writer_ && writers_waiting_ == 0) {
    ++readers_;
    return;
  }
  ++readers_waiting_;
  readers_cv_.wait(l, [this] { return !writer_ && (writers_waiting_ == 0 || pass_ > 0); });
  --readers_waiting_;
  // With 3 readers queued at an unlock, pass_ falls from 3 to 0 as readers enter, and a writer
  // stays out until then.
  if (pass_ > 0) --pass_;
  ++readers_;
}

bool RWMutex::try_lock_shared() {
  std::lock_guard l(m_);
  if (writer_ || writers_waiting_ > 0) return false;
  ++readers_;
  return true;
}

void RWMutex::unlock_shared() {
  std::lock_guard l(m_);
  --readers_;
  if (readers_ == 0 && writers_waiting_ > 0) writers_cv_.notify_one();
}

}  // namespace tarnisol::platform
