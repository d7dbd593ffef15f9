// Locks for holds of some tens of nanoseconds that every request takes, on
// every I/O thread at once. Both work with std::lock_guard,
// std::unique_lock and (the reader/writer lock) std::shared_lock.
#pragma once

#include <pthread.h>

namespace tarnisol::platform {

// A thread that finds it held spins a while (the C library's adaptive
// mutex) before it sleeps: a short hold costs the waiter no sleep and the
// holder no wake-up system call.
class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &a);
    pthread_mutexattr_destroy(&a);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&m_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() { pthread_mutex_lock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

// A reader/writer lock whose readers take and leave it with one atomic
// operation each, no mutex of its own: once a writer waits, new readers
// wait behind it (so readers cannot starve writers), and a reader must not
// take it again while holding it (a writer waiting in between would
// deadlock both).
class WriterFirstRWMutex {
 public:
  WriterFirstRWMutex() {
    pthread_rwlockattr_t a;
    pthread_rwlockattr_init(&a);
    pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&l_, &a);
    pthread_rwlockattr_destroy(&a);
  }
  ~WriterFirstRWMutex() { pthread_rwlock_destroy(&l_); }
  WriterFirstRWMutex(const WriterFirstRWMutex&) = delete;
  WriterFirstRWMutex& operator=(const WriterFirstRWMutex&) = delete;

  void lock() { pthread_rwlock_wrlock(&l_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&l_) == 0; }
  void unlock() { pthread_rwlock_unlock(&l_); }
  void lock_shared() { pthread_rwlock_rdlock(&l_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&l_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&l_); }

 private:
  pthread_rwlock_t l_;
};

}  // namespace tarnisol::platform
