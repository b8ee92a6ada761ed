// The lock for short sections that every reader or writer passes (the cache's, the engine's
// write queue, snapshots, current version and pool of private tables).
#pragma once

#include <pthread.h>

namespace tavmira::platform::table {

// glibc's adaptive mutex: a waiter spins a moment before it sleeps. The sections it guards
// last far less than a sleep and a wake, which made up most of the time of contended callers.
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

}  // namespace tavmira::platform::table
