// Commands per second of the Redis-like database in-process, over the in-memory store.
// Prints one line per case: CASE THREADS OPS_PER_S.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mimei/mmdb/redis/memkv.h"
#include "mimei/mmdb/redis/redis.h"

using namespace tavmira::mimei::mmdb::redis;

namespace {

constexpr int kOpsPerThread = 20000;

// Runs op(thread, i) kOpsPerThread times on each of n threads; each thread uses its own keys
// so that the figures measure the layer, not conflict retries.
double Run(int threads, const std::function<void(int, int)>& op) {
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kOpsPerThread; i++) op(t, i);
    });
  }
  for (auto& t : ts) t.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return double(threads) * kOpsPerThread / s;
}

std::string K(int t, int i) { return "key" + std::to_string(t) + ":" + std::to_string(i); }

}  // namespace

int main() {
  for (int threads : {1, 8}) {
    RedisDb db(MemKv::New());
    std::atomic<int> errors{0};
    auto check = [&](bool ok) {
      if (!ok) errors++;
    };
    std::printf("Set %d %.0f\n", threads,
                Run(threads, [&](int t, int i) { check(bool(db.Set(K(t, i), "value"))); }));
    std::printf("Get %d %.0f\n", threads,
                Run(threads, [&](int t, int i) { check(bool(db.Get(K(t, i)))); }));
    std::printf("HSet %d %.0f\n", threads, Run(threads, [&](int t, int i) {
                  check(bool(db.HSet("h" + std::to_string(t), std::to_string(i), "value")));
                }));
    std::printf("HGet %d %.0f\n", threads, Run(threads, [&](int t, int i) {
                  check(bool(db.HGet("h" + std::to_string(t), std::to_string(i))));
                }));
    std::printf("LPush %d %.0f\n", threads, Run(threads, [&](int t, int) {
                  check(bool(db.LPush("l" + std::to_string(t), {"value"})));
                }));
    std::printf("SAdd %d %.0f\n", threads, Run(threads, [&](int t, int i) {
                  check(bool(db.SAdd("s" + std::to_string(t), {std::to_string(i)})));
                }));
    if (errors) std::printf("errors %d\n", errors.load());
  }
  return 0;
}
