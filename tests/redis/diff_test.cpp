// One script of commands replayed against our Redis-like database and against Debian's
// redis-server on loopback, on the in-memory store and on the node's own store; replies are
// normalised and compared, then every key. Where our database is meant to answer otherwise,
// the script holds our expected reply.
#include <gtest/gtest.h>

#include "tests/redis/redis_peer.h"

namespace tavmira::mimei::mmdb::redis::difftest {
namespace {

struct Step {
  V cmd;
  const char* ours = nullptr;  // our reply where it is meant to differ from Redis
  bool diverges = false;       // the key's content differs from then on
};

// The commands, with our expected reply where it must differ from redis-server's.
const std::vector<Step>& Script() {
  static const std::vector<Step> script = {
      {{"SET", "k", "v"}},
      {{"GET", "k"}},
      {{"GET", "none"}},
      {{"SET", "bin", std::string("\x00\xff", 2)}},
      {{"GET", "bin"}},
      {{"INCR", "c"}},
      {{"INCRBY", "c", "41"}},
      {{"DECRBY", "c", "50"}},
      {{"INCR", "k"}},
      {{"SET", "max", "9223372036854775807"}},
      {{"INCR", "max"}, "-9223372036854775808", true},  // counters wrap
      {{"GETSET", "g", "1"}},
      {{"GETSET", "g", "2"}},
      {{"SETNX", "g", "3"}},
      {{"SETNX", "nx", "3"}},
      {{"MSET", "m1", "a", "m2", "b"}},
      {{"MGET", "m1", "none", "m2"}},
      {{"DEL", "m1", "none", "m3"}, "3"},  // the number of keys given
      {{"EXISTS", "m1"}},
      {{"HSET", "h", "a", "2"}},  // fields in ascending order: Redis lists them as added
      {{"HSET", "h", "b", "1"}},
      {{"HSET", "h", "a", "3"}},
      {{"HSET", "he", "e", ""}, "0", true},  // an empty value cannot be stored: no field
      {{"HLEN", "he"}, "0"},
      {{"HGETALL", "h"}},
      {{"HKEYS", "h"}},
      {{"HVALS", "h"}},
      {{"HMGET", "h", "a", "x", "b"}},
      {{"HINCRBY", "h", "n", "5"}},
      {{"HINCRBY", "h", "a", "-10"}},
      {{"HDEL", "h", "a", "x", "a"}},
      {{"HGET", "h", "n"}},
      {{"HLEN", "h"}},
      {{"LPUSH", "l", "a", "b", "c"}},
      {{"RPUSH", "l", "d", "e"}},
      {{"LRANGE", "l", "0", "-1"}},
      {{"LRANGE", "l", "-100", "100"}},
      {{"LRANGE", "l", "3", "1"}},
      {{"LINDEX", "l", "-1"}},
      {{"LINDEX", "l", "9"}},
      {{"LSET", "l", "1", "B"}},
      {{"LSET", "l", "9", "B"}},
      {{"LPOP", "l"}},
      {{"RPOP", "l"}},
      {{"LLEN", "l"}},
      {{"LTRIM", "l", "1", "-1"}},
      {{"LRANGE", "l", "0", "-1"}},
      {{"LTRIM", "l", "-9", "-7"}},
      {{"LLEN", "l"}},
      {{"RPUSH", "l", "x", ""}, "ERR", true},  // empty items are refused
      {{"LPOP", "none"}},
      {{"SADD", "s", "a", "b", "a"}},
      {{"SADD", "s", "c"}},
      {{"SCARD", "s"}},
      {{"SISMEMBER", "s", "b"}},
      {{"SREM", "s", "b", "x"}},
      {{"SMEMBERS", "s"}},
      {{"SADD", "t", "c", "d"}},
      {{"SUNION", "s", "t"}},
      {{"SINTER", "s", "t"}},
      {{"SDIFF", "s", "t"}},
      {{"SUNIONSTORE", "s", "s", "t"}},
      {{"SMEMBERS", "s"}},
      {{"SDIFFSTORE", "d", "s", "t"}},
      {{"SMEMBERS", "d"}},
      {{"SINTERSTORE", "d", "s", "none"}},
      {{"SCARD", "d"}},
      {{"ZADD", "z", "5", "a", "-3", "b", "0", "c", "7", "d", "0", "bb"}},
      {{"ZADD", "z", "6", "a"}},
      {{"ZSCORE", "z", "a"}},
      {{"ZSCORE", "z", "none"}, "ERR"},  // a missing member is an error
      {{"ZCARD", "z"}},
      {{"ZCOUNT", "z", "-3", "0"}},
      {{"ZRANK", "z", "b"}},
      {{"ZREVRANK", "z", "b"}},
      {{"ZRANK", "z", "none"}, "-1"},  // -1 for a missing member
      {{"ZRANGE", "z", "0", "-1", "WITHSCORES"}},
      {{"ZREVRANGE", "z", "0", "2", "WITHSCORES"}},
      {{"ZRANGE", "z", "-2", "-1", "WITHSCORES"}},
      {{"ZRANGEBYSCORE", "z", "-10", "6", "WITHSCORES"}},
      {{"ZRANGEBYSCORE", "z", "-10", "10", "WITHSCORES", "LIMIT", "1", "2"}},
      {{"ZREVRANGEBYSCORE", "z", "10", "-10", "WITHSCORES", "LIMIT", "1", "3"}},
      {{"ZINCRBY", "z", "4", "c"}},
      {{"ZREM", "z", "d", "x"}},
      {{"ZREMRANGEBYSCORE", "z", "-3", "0"}},
      {{"ZRANGE", "z", "0", "-1", "WITHSCORES"}},
      {{"ZADD", "z", "1", "p", "2", "q", "3", "r"}},
      {{"ZREMRANGEBYRANK", "z", "0", "1"}},
      {{"ZREMRANGEBYRANK", "z", "-1", "-1"}},
      {{"ZRANGE", "z", "0", "-1", "WITHSCORES"}},
      {{"ZADD", "x", "1", "a", "2", "b"}},
      {{"ZADD", "y", "3", "b", "4", "c"}},
      {{"ZUNIONSTORE", "u", "2", "x", "y"}},
      {{"ZRANGE", "u", "0", "-1", "WITHSCORES"}},
      {{"ZUNIONSTORE", "u", "2", "x", "y", "WEIGHTS", "2", "10", "AGGREGATE", "MAX"}},
      {{"ZRANGE", "u", "0", "-1", "WITHSCORES"}},
      {{"ZINTERSTORE", "i", "2", "x", "y", "AGGREGATE", "MIN"}},
      {{"ZRANGE", "i", "0", "-1", "WITHSCORES"}},
      {{"ZUNIONSTORE", "x", "2", "x", "y"}},
      {{"ZRANGE", "x", "0", "-1", "WITHSCORES"}},
      {{"ZINTERSTORE", "i", "2", "x", "none"}},
      {{"ZCARD", "i"}},
      {{"ZADD", "lx", "0", "a", "0", "b", "0", "c", "0", "d"}},
      {{"ZRANGEBYLEX", "lx", "-", "+"}},
      {{"ZRANGEBYLEX", "lx", "(b", "+"}},
      {{"ZRANGEBYLEX", "lx", "(b", "(c"}},
      {{"ZRANGEBYLEX", "lx", "-", "+", "LIMIT", "1", "2"}},
      {{"ZLEXCOUNT", "lx", "[b", "(d"}},
      {{"ZREMRANGEBYLEX", "lx", "[b", "[c"}},
      {{"ZRANGE", "lx", "0", "-1", "WITHSCORES"}},
      // Ranges at the ends of the index types.
      {{"ZADD", "big", "1", "a", "2", "b", "3", "c"}},
      {{"ZRANGE", "big", "0", "9223372036854775807", "WITHSCORES"}},
      {{"ZREVRANGE", "big", "0", "9223372036854775807", "WITHSCORES"}},
      {{"ZRANGE", "big", "-9223372036854775808", "9223372036854775807", "WITHSCORES"}},
      {{"ZRANGE", "big", "9223372036854775807", "-9223372036854775808", "WITHSCORES"}},
      {{"ZRANGEBYSCORE", "big", "-9223372036854775806", "9223372036854775806", "WITHSCORES",
        "LIMIT", "1", "9223372036854775807"}},
      {{"ZREMRANGEBYRANK", "big", "2", "9223372036854775807"}},
      {{"ZREMRANGEBYRANK", "big", "-9223372036854775808", "0"}},
      {{"ZRANGE", "big", "0", "-1", "WITHSCORES"}},
      {{"RPUSH", "ll", "a", "b", "c"}},
      {{"LRANGE", "ll", "0", "2147483647"}},
      {{"LRANGE", "ll", "-2147483648", "2147483647"}},
      {{"LRANGE", "ll", "2147483647", "-2147483648"}},
      {{"LINDEX", "ll", "-2147483648"}},
      {{"LINDEX", "ll", "2147483647"}},
      {{"LTRIM", "ll", "-2147483648", "2147483647"}},
      {{"LRANGE", "ll", "0", "-1"}},
  };
  return script;
}

// The keys the script uses, by type.
const Pools& ScriptKeys() {
  static const Pools pools{
      {DataType::KV, {"k", "none", "bin", "c", "max", "g", "nx", "m1", "m2", "m3"}},
      {DataType::HASH, {"h", "he", "none"}},
      {DataType::LIST, {"l", "ll", "none"}},
      {DataType::SET, {"s", "t", "d", "none"}},
      {DataType::ZSET, {"z", "x", "y", "u", "i", "lx", "big", "none"}},
  };
  return pools;
}

#define SKIP_WITHOUT_REDIS_SERVER() \
  if (!HaveRedisServer())           \
  GTEST_SKIP() << "redis-server is not installed (apt-get install redis-server)"

struct Diff : ::testing::TestWithParam<Store::Kind> {};

// The script on a fresh redis-server and a fresh store; on the node's store every key is
// compared again after reopening.
TEST_P(Diff, ScriptAgainstRedisServer) {
  SKIP_WITHOUT_REDIS_SERVER();
  Store store(GetParam());
  ASSERT_TRUE(store.ok());
  Server srv;
  ASSERT_TRUE(srv.Start()) << "redis-server did not start";
  std::set<std::string> diverged;
  {
    RedisDb db(store.kv());
    for (const auto& st : Script()) {
      if (st.diverges) diverged.insert(st.cmd[1]);
      std::string theirs = Unordered(st.cmd, srv.Call(st.cmd));
      std::string ours = Ours(db, st.cmd);
      std::string want = st.ours ? std::string(st.ours) : theirs;
      EXPECT_EQ(ours, want) << Join(st.cmd) << " (redis-server: " << theirs << ")";
      if (st.ours) {
        EXPECT_NE(theirs, want) << Join(st.cmd) << " is no longer a difference";
      }
    }
    for (const auto& d : Compare(db, srv, ScriptKeys(), diverged)) ADD_FAILURE() << d;
  }
  ASSERT_TRUE(store.Reopen());
  RedisDb db(store.kv());
  for (const auto& d : Compare(db, srv, ScriptKeys(), diverged)) {
    ADD_FAILURE() << "reopened: " << d;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, Diff, ::testing::Values(Store::Mem, Store::Engine),
                         [](const auto& i) { return std::string(KindName(i.param)); });

}  // namespace
}  // namespace tavmira::mimei::mmdb::redis::difftest
