// A writer-preferring reader/writer lock: once a writer waits, new readers
// wait behind it, so a stream of readers cannot starve writers. When a writer
// unlocks, the readers that were waiting for it go first, ahead of the next
// writer, so a stream of writers cannot starve readers either. As with
// Go's sync.RWMutex, a reader must not take the read lock again while holding
// it (a writer waiting in between would deadlock both). Works with
// std::shared_lock and std::unique_lock.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tarnisol::platform {

class RWMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  std::mutex m_;
  std::condition_variable readers_cv_, writers_cv_;
  int readers_ = 0;          // holding the read lock
  int writers_waiting_ = 0;  // waiting for the write lock
  int readers_waiting_ = 0;  // waiting for the read lock
  int pass_ = 0;             // waiting readers let in ahead of waiting writers
  bool writer_ = false;      // holding the write lock
};

}  // namespace tarnisol::platform
