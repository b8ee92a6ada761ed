// Random command sequences over a few dozen shared keys, sent to our database and to
// redis-server, replies compared as they come and every key compared now and then, at the
// end, and (on the node's store) after reopening. A short run by default; more with
// TAVMIRA_REDIS_RANDOM=<commands per store>, a chosen start with TAVMIRA_REDIS_SEED=<n>. A
// failure names the seed and the commands before it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <random>

#include "tests/redis/redis_peer.h"

namespace tavmira::mimei::mmdb::redis::difftest {
namespace {

// The differences the random mode sets aside, each where it is handled:
// - DEL answers the number of keys given, a key given twice counted twice, not the number
//   that existed (Expect).
// - ZSCORE of a missing member fails and ZRANK/ZREVRANK answer -1 where Redis gives nil
//   (Expect).
// - Keys of 0 or more than 1024 bytes, and empty members or fields, are refused here; Redis
//   is not asked, and nothing may change (Expect; later comparisons see the state). A few
//   commands test no key (DEL, SISMEMBER, the lexical ones) and the sorted-set ranges take
//   an empty key as an empty set: their replies are not compared then.
// - A store with an empty result keeps a size record of 0 where Redis deletes the key, and
//   Redis lists hash fields in the order they came (Compare, Normal).
// - Not generated, since they differ by design and the script covers them: empty values and
//   list items, counters past the 64-bit range (ours wrap), non-integer and out-of-range
//   scores, numbers with a plus sign or leading zeros (ours read them), list indexes beyond
//   32 bits, and lexical ranges over members of differing scores (Redis's order is
//   undefined there; the lexical keys only ever hold score 0).

struct Cmd {
  V args;
  std::vector<size_t> keys;   // positions of key arguments
  std::vector<size_t> elems;  // positions of members and fields
};

class Gen {
 public:
  explicit Gen(uint64_t seed) : r_(seed) {}

  static const Pools& Keys() {
    static const Pools pools = [] {
      Pools p;
      auto names = [](const char* prefix, int n) {
        V v;
        for (int i = 0; i < n; i++) v.push_back(prefix + std::to_string(i));
        return v;
      };
      p[DataType::KV] = names("k", 8);
      p[DataType::HASH] = names("h", 6);
      p[DataType::LIST] = names("l", 6);
      p[DataType::SET] = names("s", 8);
      V z = names("z", 6), x = names("x", 3);  // x: the lexical ones
      z.insert(z.end(), x.begin(), x.end());
      p[DataType::ZSET] = z;
      return p;
    }();
    return pools;
  }

  Cmd Next() {
    static const std::vector<std::pair<const char*, int>> ops = {
        {"SET", 4},
        {"GET", 3},
        {"DEL", 2},
        {"EXISTS", 1},
        {"INCR", 2},
        {"INCRBY", 2},
        {"DECRBY", 1},
        {"GETSET", 1},
        {"SETNX", 1},
        {"MGET", 1},
        {"MSET", 2},
        {"HSET", 4},
        {"HMSET", 2},
        {"HGET", 2},
        {"HDEL", 3},
        {"HLEN", 1},
        {"HKEYS", 1},
        {"HVALS", 1},
        {"HGETALL", 1},
        {"HINCRBY", 2},
        {"HMGET", 1},
        {"LPUSH", 3},
        {"RPUSH", 3},
        {"LPOP", 2},
        {"RPOP", 2},
        {"LLEN", 1},
        {"LINDEX", 2},
        {"LRANGE", 2},
        {"LSET", 2},
        {"LTRIM", 2},
        {"SADD", 5},
        {"SREM", 4},
        {"SCARD", 1},
        {"SISMEMBER", 1},
        {"SMEMBERS", 1},
        {"SUNION", 1},
        {"SINTER", 1},
        {"SDIFF", 1},
        {"SUNIONSTORE", 1},
        {"SINTERSTORE", 1},
        {"SDIFFSTORE", 1},
        {"ZADD", 5},
        {"ZREM", 3},
        {"ZSCORE", 1},
        {"ZINCRBY", 2},
        {"ZCARD", 1},
        {"ZCOUNT", 1},
        {"ZRANK", 1},
        {"ZREVRANK", 1},
        {"ZRANGE", 2},
        {"ZREVRANGE", 2},
        {"ZRANGEBYSCORE", 2},
        {"ZREVRANGEBYSCORE", 1},
        {"ZREMRANGEBYSCORE", 1},
        {"ZREMRANGEBYRANK", 1},
        {"ZUNIONSTORE", 1},
        {"ZINTERSTORE", 1},
        {"ZRANGEBYLEX", 2},
        {"ZLEXCOUNT", 1},
        {"ZREMRANGEBYLEX", 1},
    };
    static const int total = [] {
      int t = 0;
      for (const auto& o : ops) t += o.second;
      return t;
    }();
    int pick = Int(0, total - 1);
    size_t i = 0;
    while (pick >= ops[i].second) pick -= ops[i++].second;
    return Make(ops[i].first);
  }

  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(r_); }
  bool Chance(int percent) { return Int(0, 99) < percent; }
  std::mt19937_64& rng() { return r_; }

 private:
  std::string Pick(const V& v) { return v[size_t(Int(0, int(v.size()) - 1))]; }
  std::string Key(DataType t) { return Pick(Keys().at(t)); }
  std::string ZKey() {
    return Pick(V(Keys().at(DataType::ZSET).begin(), Keys().at(DataType::ZSET).end() - 3));
  }
  std::string XKey() { return "x" + std::to_string(Int(0, 2)); }
  std::string Elem() {
    static const V e = {
        "a",    "b",    "c", "d", "e", "f", "ab", "ba", "9", "10", std::string("\x00", 1),
        "\xff", "a\x01"};
    return Pick(e);
  }
  std::string Value() {
    static const V v = {"v", "w", "xyz", std::string("\x00\xff", 2), "12a", "1.5"};
    return Chance(60) ? std::to_string(Int(-20, 20)) : Pick(v);
  }
  std::string Num(int lo, int hi) { return std::to_string(Int(lo, hi)); }
  std::string Index() {
    if (Chance(5)) return Pick({"2147483647", "-2147483648"});
    return Num(-8, 8);
  }
  std::string Rank() {
    if (Chance(5)) return Pick({"9223372036854775807", "-9223372036854775808"});
    return Num(-8, 8);
  }
  std::string Score() {
    if (Chance(5)) return Pick({"9223372036854775806", "-9223372036854775806"});
    return Num(-25, 25);
  }
  std::string LexMin() {
    if (Chance(20)) return "-";
    return (Chance(50) ? "[" : "(") + Elem();
  }
  std::string LexMax() {
    if (Chance(20)) return "+";
    return (Chance(50) ? "[" : "(") + Elem();
  }

  Cmd Make(const std::string& op) {
    Cmd c;
    c.args.push_back(op);
    auto key = [&](const std::string& k) {
      c.keys.push_back(c.args.size());
      c.args.push_back(k);
    };
    auto elem = [&](const std::string& e) {
      c.elems.push_back(c.args.size());
      c.args.push_back(e);
    };
    auto arg = [&](const std::string& a) { c.args.push_back(a); };
    int n = Int(1, 4);
    if (op == "SET" || op == "GETSET" || op == "SETNX") {
      key(Key(DataType::KV));
      arg(Value());
    } else if (op == "GET" || op == "EXISTS" || op == "INCR") {
      key(Key(DataType::KV));
    } else if (op == "INCRBY" || op == "DECRBY") {
      key(Key(DataType::KV));
      arg(Num(-1000, 1000));
    } else if (op == "DEL" || op == "MGET") {
      for (int i = 0; i < n; i++) key(Key(DataType::KV));
    } else if (op == "MSET") {
      for (int i = 0; i < n; i++) {
        key(Key(DataType::KV));
        arg(Value());
      }
    } else if (op == "HSET") {
      key(Key(DataType::HASH));
      elem(Elem());
      arg(Value());
    } else if (op == "HMSET") {
      key(Key(DataType::HASH));
      for (int i = 0; i < n; i++) {
        elem(Elem());
        arg(Value());
      }
    } else if (op == "HGET") {
      key(Key(DataType::HASH));
      elem(Elem());
    } else if (op == "HDEL" || op == "HMGET") {
      key(Key(DataType::HASH));
      for (int i = 0; i < n; i++) elem(Elem());
    } else if (op == "HLEN" || op == "HKEYS" || op == "HVALS" || op == "HGETALL") {
      key(Key(DataType::HASH));
    } else if (op == "HINCRBY") {
      key(Key(DataType::HASH));
      elem(Elem());
      arg(Num(-1000, 1000));
    } else if (op == "LPUSH" || op == "RPUSH") {
      key(Key(DataType::LIST));
      for (int i = 0; i < n; i++) arg(Value());
    } else if (op == "LPOP" || op == "RPOP" || op == "LLEN") {
      key(Key(DataType::LIST));
    } else if (op == "LINDEX") {
      key(Key(DataType::LIST));
      arg(Index());
    } else if (op == "LRANGE" || op == "LTRIM") {
      key(Key(DataType::LIST));
      arg(Index());
      arg(Index());
    } else if (op == "LSET") {
      key(Key(DataType::LIST));
      arg(Index());
      arg(Value());
    } else if (op == "SADD" || op == "SREM") {
      key(Key(DataType::SET));
      for (int i = 0; i < n; i++) elem(Elem());
    } else if (op == "SCARD" || op == "SMEMBERS") {
      key(Key(DataType::SET));
    } else if (op == "SISMEMBER") {
      key(Key(DataType::SET));
      arg(Elem());
    } else if (op == "SUNION" || op == "SINTER" || op == "SDIFF") {
      for (int i = 0; i < n; i++) key(Key(DataType::SET));
    } else if (op == "SUNIONSTORE" || op == "SINTERSTORE" || op == "SDIFFSTORE") {
      for (int i = 0; i <= n; i++) key(Key(DataType::SET));
    } else if (op == "ZADD") {
      bool lex = Chance(25);
      key(lex ? XKey() : ZKey());
      for (int i = 0; i < n; i++) {
        arg(lex ? "0" : Num(-20, 20));
        elem(Elem());
      }
    } else if (op == "ZREM") {
      key(Chance(25) ? XKey() : ZKey());
      for (int i = 0; i < n; i++) elem(Elem());
    } else if (op == "ZSCORE" || op == "ZRANK" || op == "ZREVRANK") {
      key(Chance(25) ? XKey() : ZKey());
      elem(Elem());
    } else if (op == "ZINCRBY") {
      key(ZKey());
      arg(Num(-5, 5));
      elem(Elem());
    } else if (op == "ZCARD") {
      key(Chance(25) ? XKey() : ZKey());
    } else if (op == "ZCOUNT" || op == "ZREMRANGEBYSCORE") {
      key(Chance(25) ? XKey() : ZKey());
      arg(Score());
      arg(Score());
    } else if (op == "ZRANGE" || op == "ZREVRANGE") {
      key(Chance(25) ? XKey() : ZKey());
      arg(Rank());
      arg(Rank());
      arg("WITHSCORES");
    } else if (op == "ZREMRANGEBYRANK") {
      key(Chance(25) ? XKey() : ZKey());
      arg(Rank());
      arg(Rank());
    } else if (op == "ZRANGEBYSCORE" || op == "ZREVRANGEBYSCORE") {
      key(Chance(25) ? XKey() : ZKey());
      arg(Score());
      arg(Score());
      arg("WITHSCORES");
      if (Chance(40)) {
        arg("LIMIT");
        arg(Num(0, 4));
        arg(Num(-1, 4));
      }
    } else if (op == "ZUNIONSTORE" || op == "ZINTERSTORE") {
      key(ZKey());
      arg(std::to_string(n));
      for (int i = 0; i < n; i++) key(Chance(25) ? XKey() : ZKey());
      if (Chance(40)) {
        arg("WEIGHTS");
        for (int i = 0; i < n; i++) arg(Num(-3, 3));
      }
      if (Chance(40)) {
        arg("AGGREGATE");
        arg(Pick({"SUM", "MIN", "MAX"}));
      }
    } else if (op == "ZRANGEBYLEX" || op == "ZLEXCOUNT" || op == "ZREMRANGEBYLEX") {
      key(XKey());
      arg(LexMin());
      arg(LexMax());
      if (op == "ZRANGEBYLEX" && Chance(40)) {
        arg("LIMIT");
        arg(Num(0, 3));
        arg(Num(-1, 3));
      }
    }
    return c;
  }

  std::mt19937_64 r_;
};

// Split back what Join made (the generated bytes hold no comma).
V Split(const std::string& s) {
  V v;
  if (s.size() < 2 || s.front() != '[') return v;
  std::string body = s.substr(1, s.size() - 2);
  if (body.empty()) return v;
  size_t p = 0;
  for (;;) {
    size_t q = body.find(',', p);
    v.push_back(body.substr(p, q == std::string::npos ? std::string::npos : q - p));
    if (q == std::string::npos) return v;
    p = q + 1;
  }
}

// Replies in a comparable form: sets sorted, hashes in field order.
std::string Normal(const V& cmd, const std::string& reply) {
  const std::string& op = cmd[0];
  if (op == "HKEYS" || op == "HVALS") return Join(Split(reply), true);
  if (op == "HGETALL") {
    V items = Split(reply);
    std::vector<std::pair<std::string, std::string>> p;
    for (size_t i = 0; i + 1 < items.size(); i += 2) p.emplace_back(items[i], items[i + 1]);
    std::sort(p.begin(), p.end());
    V flat;
    for (auto& [f, v] : p) flat.insert(flat.end(), {f, v});
    return Join(flat);
  }
  return Unordered(cmd, reply);
}

// Our expected reply for a command Redis answered with theirs, or none to take it as it is.
std::optional<std::string> Expect(const V& cmd, const std::string& theirs) {
  const std::string& op = cmd[0];
  if (op == "DEL") return std::to_string(cmd.size() - 1);
  if (op == "ZSCORE" && theirs.empty()) return "ERR";
  if ((op == "ZRANK" || op == "ZREVRANK") && theirs.empty()) return "-1";
  return std::nullopt;
}

// How a command with a key or member we refuse is checked (see the list above).
enum class Refusal { Error, AsRedis, ErrorOrAsRedis };
Refusal RefusalOf(const V& cmd, bool emptyKey) {
  static const std::set<std::string> untested{"DEL", "SISMEMBER", "ZRANGEBYLEX", "ZLEXCOUNT",
                                              "ZREMRANGEBYLEX"};
  static const std::set<std::string> emptyIsEmpty{"ZRANGE",           "ZREVRANGE",
                                                  "ZRANGEBYSCORE",    "ZREVRANGEBYSCORE",
                                                  "ZREMRANGEBYSCORE", "ZREMRANGEBYRANK"};
  if (untested.count(cmd[0])) return Refusal::AsRedis;
  if (emptyKey && emptyIsEmpty.count(cmd[0])) return Refusal::ErrorOrAsRedis;
  return Refusal::Error;
}

uint64_t EnvNumber(const char* name, uint64_t dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : dflt;
}

struct Random : ::testing::TestWithParam<Store::Kind> {};

TEST_P(Random, CommandsAgainstRedisServer) {
  if (!HaveRedisServer()) GTEST_SKIP() << "redis-server is not installed";
  uint64_t steps = EnvNumber("TAVMIRA_REDIS_RANDOM", 2000);
  uint64_t seed = EnvNumber("TAVMIRA_REDIS_SEED", std::random_device{}());
  std::string where = "seed " + std::to_string(seed) +
                      " (TAVMIRA_REDIS_SEED=" + std::to_string(seed) +
                      " TAVMIRA_REDIS_RANDOM=" + std::to_string(steps) + ")";
  SCOPED_TRACE(where);
  Store store(GetParam());
  ASSERT_TRUE(store.ok());
  Server srv;
  ASSERT_TRUE(srv.Start()) << "redis-server did not start";
  auto db = std::make_unique<RedisDb>(store.kv());
  Gen gen(seed);
  std::deque<std::string> history;  // the last commands, for the report
  auto shown = [&] {
    std::string s;
    for (const auto& h : history) s += "\n  " + h;
    return s;
  };
  auto note = [&](const V& cmd, const std::string& ours, const std::string& theirs) {
    std::string line = Join(cmd) + " -> " + ours + (ours == theirs ? "" : " / redis " + theirs);
    history.push_back(line.size() > 160 ? line.substr(0, 160) + "..." : line);
    if (history.size() > 30) history.pop_front();
  };
  auto compare = [&](const char* when) {
    auto diffs = Compare(*db, srv, Gen::Keys());
    for (size_t i = 0; i < diffs.size() && i < 10; i++) {
      ADD_FAILURE() << when << ": " << diffs[i] << "\nlast commands:" << shown();
    }
    return diffs.empty();
  };
  bool inTx = false, reopened = false;
  std::vector<std::pair<std::string, std::string>> saved;  // Redis's keys at BEGIN
  uint64_t txCount = 0, refused = 0;
  for (uint64_t i = 0; i < steps; i++) {
    SCOPED_TRACE("command " + std::to_string(i));
    // Our explicit transaction; Redis's side is dumped at the start and put back on a
    // rollback.
    if (!inTx && gen.Chance(2)) {
      ASSERT_EQ(Ours(*db, {"BEGIN"}), "OK");
      saved.clear();
      for (const auto& [t, keys] : Gen::Keys()) {
        for (const auto& k : keys) {
          if (srv.Call({"EXISTS", k}) == "1") saved.emplace_back(k, srv.Call({"DUMP", k}));
        }
      }
      inTx = true;
      txCount++;
      note({"BEGIN"}, "OK", "OK");
      continue;
    }
    if (inTx && gen.Chance(4)) {
      bool back = gen.Chance(25);
      V cmd{back ? "ROLLBACK" : "COMMIT"};
      ASSERT_EQ(Ours(*db, cmd), "OK") << shown();
      if (back) {
        srv.Call({"FLUSHALL"});
        for (const auto& [k, dump] : saved) ASSERT_EQ(srv.Call({"RESTORE", k, "0", dump}), "OK");
      }
      inTx = false;
      note(cmd, "OK", "OK");
      continue;
    }
    Cmd c = gen.Next();
    // Now and then a key or member we refuse: Redis is not asked (but for the commands that
    // test none), and nothing may change.
    Refusal refusal = Refusal::AsRedis;
    if (gen.Chance(3) && !(c.keys.empty() && c.elems.empty())) {
      bool onKey = c.elems.empty() || gen.Chance(60);
      const auto& from = onKey ? c.keys : c.elems;
      size_t pos = from[size_t(gen.Int(0, int(from.size()) - 1))];
      bool empty = !onKey || gen.Chance(50);
      c.args[pos] = empty ? "" : std::string(1025, 'k');
      refused++;
      refusal = RefusalOf(c.args, onKey && empty);
      if (refusal == Refusal::Error) {
        std::string ours = Ours(*db, c.args);
        note(c.args, ours, "(not asked)");
        ASSERT_EQ(ours, "ERR") << Join(c.args).substr(0, 100) << "\nlast commands:" << shown();
        continue;
      }
    }
    std::string theirs = Normal(c.args, srv.Call(c.args));
    std::string ours = Normal(c.args, Ours(*db, c.args));
    note(c.args, ours, theirs);
    std::string want = Expect(c.args, theirs).value_or(theirs);
    if (refusal == Refusal::ErrorOrAsRedis && ours == "ERR") want = ours;
    ASSERT_EQ(ours, want) << Join(c.args) << " (redis-server: " << theirs
                          << ")\nlast commands:" << shown();
    if (!inTx && i % 250 == 249) {
      ASSERT_TRUE(compare("compared"));
    }
    if (!inTx && store.kind() == Store::Engine && !reopened && i >= steps / 2) {
      reopened = true;
      db.reset();
      ASSERT_TRUE(store.Reopen());
      db = std::make_unique<RedisDb>(store.kv());
      ASSERT_TRUE(compare("reopened halfway"));
    }
  }
  if (inTx) {
    ASSERT_EQ(Ours(*db, {"COMMIT"}), "OK");
  }
  ASSERT_TRUE(compare("at the end"));
  db.reset();
  ASSERT_TRUE(store.Reopen());
  db = std::make_unique<RedisDb>(store.kv());
  ASSERT_TRUE(compare("reopened at the end"));
  std::printf("%s: %llu commands, %llu transactions, %llu refused, %s\n", KindName(GetParam()),
              (unsigned long long)steps, (unsigned long long)txCount, (unsigned long long)refused,
              where.c_str());
}

INSTANTIATE_TEST_SUITE_P(Stores, Random, ::testing::Values(Store::Mem, Store::Engine),
                         [](const auto& i) { return std::string(KindName(i.param)); });

}  // namespace
}  // namespace tavmira::mimei::mmdb::redis::difftest
