// Locks for holds of some tens of nanoseconds that every request takes, on
// every I/O thread at once. They work with std::lock_guard and
// std::unique_lock.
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

}  // namespace tarnisol::platform
