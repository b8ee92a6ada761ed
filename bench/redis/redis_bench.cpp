// Commands per second of the Redis-like database in-process,
// over the node's own store (the engine and the database layer in a temporary directory, the
// default) or over the in-memory store (--store mem). Prints one line per case:
// CASE THREADS OPS_PER_S.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mimei/mmdb/level/level.h"
#include "mimei/mmdb/mmdb.h"
#include "mimei/mmdb/redis/redis.h"
#include "tests/common/helpers.h"
#include "tests/common/memkv.h"

using namespace tavmira::mimei::mmdb::redis;
using tavmira::mimei::mmdb::dbpub::memtest::MemKv;

namespace {

constexpr int kOpsPerThread = 20000;

// Runs op(thread, i) kOpsPerThread times on each of n threads; each thread uses its own keys
// so that the figures measure the layer, not conflict retries.
double Run(int threads, const std::function<void(int, int)>& op) {
  return tavmira::tests::OpsPerSecond(threads, kOpsPerThread, op);
}

std::string K(int t, int i) { return "key" + std::to_string(t) + ":" + std::to_string(i); }

void Cases(RedisDb& db, int threads) {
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

}  // namespace

// --store engine|mem (default engine); --dir for the engine's directory.
int main(int argc, char** argv) {
  std::string store = "engine";
  std::string dir = (std::filesystem::temp_directory_path() / "redis_bench").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--store")) store = argv[i + 1];
    if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
  }
  for (int threads : {1, 8}) {
    if (store == "mem") {
      RedisDb db(MemKv::New());
      Cases(db, threads);
    }
    if (store != "mem") {
      std::filesystem::remove_all(dir);
      tavmira::mimei::mmdb::level::Register();
      tavmira::mimei::mmdb::MMDbMangaer m;
      if (auto st = m.init(dir, "level"); !st) {
        std::fprintf(stderr, "open %s: %s\n", dir.c_str(), st.error().String().c_str());
        return 1;
      }
      auto kv = m.Select("bench", false);
      if (!kv) {
        std::fprintf(stderr, "select: %s\n", kv.error().String().c_str());
        return 1;
      }
      {
        RedisDb db(*kv);
        Cases(db, threads);
      }
      kv->reset();
      (void)m.Close();
      std::filesystem::remove_all(dir);
    }
  }
  return 0;
}
