// A component benchmark: commands per second of the Redis-like database called in this
// process, over the node's own store (the engine and the database layer, the default) or over
// the in-memory store (--store mem), beside redis-server with an append-only file synced every
// second on 127.0.0.1, driven at the same concurrency with one connection per thread. Ours
// pays no network, no protocol and no server thread hand-over; redis-server pays all three,
// so the figures lean to ours, the more the cheaper the command. A second peer column gives
// redis-server pipelined, 16 commands a round trip, which takes most of that cost off it. Each
// thread uses its own keys, so that the figures measure the store, not conflict retries. Each
// run works in a temporary folder of its own, removed at the end. Prints one line per case:
//   CASE THREADS OURS REDIS RATIO REDIS_PIPE16 RATIO
// (the peer columns are "-" without redis-server).

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/redis/resp.h"
#include "mimei/mmdb/level/level.h"
#include "mimei/mmdb/mmdb.h"
#include "mimei/mmdb/redis/redis.h"
#include "tests/common/helpers.h"
#include "tests/common/memkv.h"

using namespace tavmira::mimei::mmdb::redis;
using tavmira::bench::RedisServer;
using tavmira::bench::RespConn;
using tavmira::mimei::mmdb::dbpub::memtest::MemKv;

namespace {

int gOps = 20000;  // per thread and case

const std::vector<std::string> kCases = {"Set", "Get", "HSet", "HGet", "LPush", "SAdd", "ZAdd"};

double Run(int threads, const std::function<void(int, int)>& op) {
  return tavmira::tests::OpsPerSecond(threads, gOps, op);
}

std::string K(int t, int i) { return "key" + std::to_string(t) + ":" + std::to_string(i); }
std::string N(const char* p, int t) { return p + std::to_string(t); }

// One case on our database: the operations per second; failures counted in errors.
double Ours(RedisDb& db, const std::string& c, int threads, std::atomic<int>& errors) {
  auto check = [&](bool ok) {
    if (!ok) errors++;
  };
  if (c == "Set") return Run(threads, [&](int t, int i) { check(bool(db.Set(K(t, i), "value"))); });
  if (c == "Get") return Run(threads, [&](int t, int i) { check(bool(db.Get(K(t, i)))); });
  if (c == "HSet")
    return Run(threads,
               [&](int t, int i) { check(bool(db.HSet(N("h", t), std::to_string(i), "value"))); });
  if (c == "HGet")
    return Run(threads, [&](int t, int i) { check(bool(db.HGet(N("h", t), std::to_string(i)))); });
  if (c == "LPush")
    return Run(threads, [&](int t, int) { check(bool(db.LPush(N("l", t), {"value"}))); });
  if (c == "SAdd")
    return Run(threads,
               [&](int t, int i) { check(bool(db.SAdd(N("s", t), {std::to_string(i)}))); });
  if (c == "ZAdd")
    return Run(threads, [&](int t, int i) {
      check(bool(db.ZAdd(N("z", t), {ScorePair{i, std::to_string(i)}})));
    });
  return 0;
}

// The same case on redis-server, one connection per thread.
double Theirs(std::vector<std::unique_ptr<RespConn>>& conns, const std::string& c, int threads,
              std::atomic<int>& errors) {
  auto check = [&](bool ok) {
    if (!ok) errors++;
  };
  auto op = [&](int t, int i) {
    RespConn& r = *conns[size_t(t)];
    std::string is = std::to_string(i);
    if (c == "Set") check(r.Call({"SET", K(t, i), "value"}));
    if (c == "Get") check(r.Call({"GET", K(t, i)}));
    if (c == "HSet") check(r.Call({"HSET", N("h", t), is, "value"}));
    if (c == "HGet") check(r.Call({"HGET", N("h", t), is}));
    if (c == "LPush") check(r.Call({"LPUSH", N("l", t), "value"}));
    if (c == "SAdd") check(r.Call({"SADD", N("s", t), is}));
    if (c == "ZAdd") check(r.Call({"ZADD", N("z", t), is, is}));
  };
  return Run(threads, op);
}

constexpr int kPipeline = 16;

// The same case on redis-server with kPipeline commands in each round trip.
double TheirsPipelined(std::vector<std::unique_ptr<RespConn>>& conns, const std::string& c,
                       int threads, std::atomic<int>& errors) {
  auto round = [&](int t, int n) {
    RespConn& r = *conns[size_t(t)];
    for (int j = 0; j < kPipeline; j++) {
      int i = n * kPipeline + j;
      std::string is = std::to_string(i), k = K(t, i), h = N("h", t);
      if (c == "Set") r.Queue({"SET", k, "value"});
      if (c == "Get") r.Queue({"GET", k});
      if (c == "HSet") r.Queue({"HSET", h, is, "value"});
      if (c == "HGet") r.Queue({"HGET", h, is});
      if (c == "LPush") r.Queue({"LPUSH", N("l", t), "value"});
      if (c == "SAdd") r.Queue({"SADD", N("s", t), is});
      if (c == "ZAdd") r.Queue({"ZADD", N("z", t), is, is});
    }
    if (!r.Flush()) errors++;
  };
  return tavmira::tests::OpsPerSecond(threads, std::max(1, gOps / kPipeline), round) * kPipeline;
}

// A folder made for this run alone, removed with everything in it when this goes.
class RunDir {
 public:
  explicit RunDir(const std::string& parent) {
    std::string pattern = parent + "/redis_bench.XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~RunDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// --store engine|mem (default engine); --dir for the folder the run's own folder is made in
// (the system's temporary folder by default); --threads 1,8;
// --cases Set,Get,...; --ops per thread and case; --redis no leaves redis-server out.
int main(int argc, char** argv) {
  std::string store = "engine";
  std::string parent = std::filesystem::temp_directory_path().string();
  std::vector<int> threadList = {1, 8};
  std::vector<std::string> cases = kCases;
  bool withRedis = access("/usr/bin/redis-server", X_OK) == 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--store") store = v;
    if (a == "--dir") parent = v;
    if (a == "--ops") gOps = std::max(1, std::atoi(v.c_str()));
    if (a == "--redis") withRedis = withRedis && v != "no";
    if (a == "--cases") cases = tavmira::tests::SplitList(v);
    if (a == "--threads") {
      threadList.clear();
      for (auto& t : tavmira::tests::SplitList(v))
        threadList.push_back(std::max(1, std::atoi(t.c_str())));
    }
  }
  RunDir run(parent);
  if (run.path().empty()) {
    std::fprintf(stderr, "redis_bench: cannot make a folder in %s\n", parent.c_str());
    return 1;
  }
  const std::string dir = run.path() + "/db";
  if (store != "mem") tavmira::mimei::mmdb::level::Register();
  std::printf("%-6s %7s %10s %10s %6s %12s %6s\n", "CASE", "THREADS", "OURS", "REDIS", "RATIO",
              "REDIS_PIPE16", "RATIO");
  std::fflush(stdout);
  std::atomic<int> errors{0}, redisErrors{0};
  for (int threads : threadList) {
    std::map<std::string, double> ours, theirs, piped;
    {
      tavmira::tests::QuietStdout quiet;
      if (store == "mem") {
        RedisDb db(MemKv::New());
        for (auto& c : cases) ours[c] = Ours(db, c, threads, errors);
      } else {
        std::filesystem::remove_all(dir);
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
          for (auto& c : cases) ours[c] = Ours(db, c, threads, errors);
        }
        kv->reset();
        (void)m.Close();
        std::filesystem::remove_all(dir);
      }
    }
    if (withRedis) {
      RedisServer srv;
      if (!srv.Start()) {
        std::fprintf(stderr, "redis-server did not start\n");
        withRedis = false;
      } else {
        std::vector<std::unique_ptr<RespConn>> conns;
        for (int t = 0; t < threads; t++) {
          conns.push_back(std::make_unique<RespConn>());
          if (!conns.back()->Connect(srv.Port())) redisErrors++;
        }
        for (auto& c : cases) {
          theirs[c] = Theirs(conns, c, threads, redisErrors);
          piped[c] = TheirsPipelined(conns, c, threads, redisErrors);
        }
      }
    }
    for (auto& c : cases) {
      if (theirs.count(c) && theirs[c] > 0 && piped[c] > 0) {
        std::printf("%-6s %7d %10.0f %10.0f %6.2f %12.0f %6.2f\n", c.c_str(), threads, ours[c],
                    theirs[c], ours[c] / theirs[c], piped[c], ours[c] / piped[c]);
      } else {
        std::printf("%-6s %7d %10.0f %10s %6s %12s %6s\n", c.c_str(), threads, ours[c], "-", "-",
                    "-", "-");
      }
    }
    std::fflush(stdout);
  }
  if (errors) std::printf("errors %d\n", errors.load());
  if (redisErrors) std::printf("redis-server errors %d\n", redisErrors.load());
  return 0;
}
