// The engine's lock for short sections that every reader or writer passes (the write queue,
// snapshots, the current version, the pool of private tables).
#pragma once

#include <pthread.h>

namespace tavmira::leveldb {

// glibc's adaptive mutex: a waiter spins a moment before it sleeps. The sections it guards
// last far less than a sleep and a wake, which made up most of the time of contended writers.
class adaptiveMutex {
 public:
  adaptiveMutex() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &a);
    pthread_mutexattr_destroy(&a);
  }
  ~adaptiveMutex() { pthread_mutex_destroy(&m_); }
  adaptiveMutex(const adaptiveMutex&) = delete;
  adaptiveMutex& operator=(const adaptiveMutex&) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

}  // namespace tavmira::leveldb
