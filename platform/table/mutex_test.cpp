// The short-section lock: exclusion among spinning and sleeping waiters, and try_lock.
#include "platform/table/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tavmira::platform::table {
namespace {

// Holders that keep the lock past the waiters' spin send them to sleep; every increment
// still happens alone, and each sleeper is woken (the test ends).
TEST(AdaptiveMutex, ExcludesAndWakesSleepers) {
  for (auto hold : {std::chrono::microseconds(0), std::chrono::microseconds(200)}) {
    SCOPED_TRACE(hold.count());
    AdaptiveMutex mu;
    long n = 0;  // guarded by mu
    int inside = 0;
    const int threads = 8, each = hold.count() ? 50 : 20000;
    std::vector<std::jthread> ts;
    for (int t = 0; t < threads; t++) {
      ts.emplace_back([&] {
        for (int i = 0; i < each; i++) {
          std::lock_guard g(mu);
          EXPECT_EQ(++inside, 1);
          n++;
          if (hold.count()) std::this_thread::sleep_for(hold);
          inside--;
        }
      });
    }
    ts.clear();
    EXPECT_EQ(n, long(threads) * each);
  }
}

TEST(AdaptiveMutex, TryLockFailsWhileHeld) {
  AdaptiveMutex mu;
  ASSERT_TRUE(mu.try_lock());
  bool other = true;
  std::thread([&] { other = mu.try_lock(); }).join();
  EXPECT_FALSE(other);
  mu.unlock();
  std::thread([&] {
    other = mu.try_lock();
    if (other) mu.unlock();
  }).join();
  EXPECT_TRUE(other);
}

}  // namespace
}  // namespace tavmira::platform::table
