// The lock for short sections that every reader or writer passes (the cache's, the engine's
// write queue, snapshots, current version and pool of private tables).
#pragma once

#include <atomic>

namespace tavmira::platform::table {

// A waiter spins a while before it sleeps: the sections it guards last far less than a sleep
// and a wake, which made up most of the time of contended callers. The spin outlasts several
// holders in turn (glibc's adaptive mutex gave up after about one, and its waiters slept).
class AdaptiveMutex {
 public:
  AdaptiveMutex() = default;
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  void lock() {
    int c = 0;
    if (!s_.compare_exchange_strong(c, 1, std::memory_order_acquire)) lockSlow();
  }
  bool try_lock() {
    int c = 0;
    return s_.compare_exchange_strong(c, 1, std::memory_order_acquire);
  }
  void unlock() {
    if (s_.exchange(0, std::memory_order_release) == 2) s_.notify_one();
  }

 private:
  static constexpr int kSpin = 256;
  void lockSlow() {
    for (int i = 0; i < kSpin; i++) {
      int c = s_.load(std::memory_order_relaxed);
      if (c == 0 && s_.compare_exchange_weak(c, 1, std::memory_order_acquire)) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    // A sleeper marks the lock (2), so that the holder's unlock wakes one.
    while (s_.exchange(2, std::memory_order_acquire) != 0) s_.wait(2, std::memory_order_relaxed);
  }
  // 0 free, 1 held, 2 held and perhaps waited for.
  std::atomic<int> s_{0};
};

}  // namespace tavmira::platform::table
