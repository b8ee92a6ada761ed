// Faults found by replaying random commands beside redis-server, each kept as a short script
// with our expected replies, run on the in-memory store and on the node's own store (which
// is reopened where the script says so).
#include <gtest/gtest.h>

#include "tests/common/memkv.h"
#include "tests/redis/redis_peer.h"

namespace tavmira::mimei::mmdb::redis::difftest {
namespace {

// Checks the command layer and the store beneath it against fixed expected text, once per kind of
// store. One test drives a transaction's iterators directly through the store's own interface. The
// other takes the scripts from a shared table, sends each command through a RedisDb built on the
// store, and compares the reply as a string. The steps of a script share one store, so each reply
// depends on the steps before it.
struct Stores : ::testing::TestWithParam<Store::Kind> {};

// Reads the whole range in both directions, so a caller checks Next and Prev with one call. A
// store holding a=1 and x=0 gives "[a=1,x=0]".
std::string Walk(dbpub::IIterator& it) {
  V v;
  for (bool ok = it.First(); ok; ok = it.Next())
    v.push_back(std::string(it.Key()) + "=" + std::string(it.Value()));
  V back;
  // Each entry goes in at the front, so a correct backward walk ends up in the same order as the
  // forward one.
  for (bool ok = it.Last(); ok; ok = it.Prev())
    back.insert(back.begin(), std::string(it.Key()) + "=" + std::string(it.Value()));
  // This must be an EXPECT: the ASSERT macros return without a value and can't be used in a
  // function that returns a string.
  EXPECT_EQ(v, back) << "walked backward";
  return Join(v);
}

// A transaction's iterator reads as of its creation: the writes the transaction makes later
// are seen by Get and by newer iterators only. The in-memory store must do as the engine.
TEST_P(Stores, TransactionIteratorsReadAsOfTheirCreation) {
  Store store(GetParam());
  ASSERT_TRUE(store.ok());
  auto& kv = store.kv();
  ASSERT_TRUE(kv->Put("x", "0"));
  auto tx = kv->OpenTransaction(false);
  ASSERT_TRUE(tx);
  // The first star opens the checked result, the second follows the pointer it holds. t is only a
  // reference, so tx has to stay in scope for the calls made after the commit.
  auto& t = **tx;
  ASSERT_TRUE(t.Put("a", "1"));
  auto first = t.NewIterator("", "");
  // Three kinds of later change that the first iterator must not show: a new key, the removal of a
  // key written in this transaction, and the removal of one that was in the store before it.
  ASSERT_TRUE(t.Put("b", "2"));
  ASSERT_TRUE(t.Delete("a"));
  ASSERT_TRUE(t.Delete("x"));
  EXPECT_EQ(Walk(*first), "[a=1,x=0]");
  EXPECT_TRUE(first->Seek("a") && first->Key() == "a");
  // Seek may still succeed here by landing on the next key, x, so the check is that it does not
  // stop on b.
  EXPECT_FALSE(first->Seek("b") && first->Key() == "b");
  // The star opens the call's result; the value inside is itself optional, so a missing key
  // (nullopt) differs from one holding an empty string.
  EXPECT_EQ(*t.Get("a"), std::nullopt);
  EXPECT_EQ(*t.Get("b"), "2");
  // Made after b was put and a and x were deleted, so it holds b=2 alone, and c, e and f come too
  // late for it.
  auto second = t.NewIterator("", "");
  ASSERT_TRUE(t.Put("c", "3"));
  // A batch's empty value deletes at once; a put of one is kept until the commit.
  dbpub::Batch b;
  b.Put("e", "");
  ASSERT_TRUE(t.Write(b));
  ASSERT_TRUE(t.Put("f", ""));
  EXPECT_EQ(*t.Get("e"), std::nullopt);
  EXPECT_EQ(*t.Get("f"), "");
  EXPECT_EQ(Walk(*second), "[b=2]");
  // Opened on the store before the commit, so it must go on showing x=0 and none of the
  // transaction's writes.
  auto outside = kv->NewIterator("", "");
  ASSERT_TRUE(t.Commit());
  // Both stay usable after the transaction ended, with what they saw.
  EXPECT_EQ(Walk(*first), "[a=1,x=0]");
  EXPECT_EQ(Walk(*second), "[b=2]");
  EXPECT_EQ(Walk(*outside), "[x=0]");
  // A new iterator sees the committed state: a and x are gone, and f, which the transaction still
  // read as an empty string, has no entry.
  EXPECT_EQ(Walk(*kv->NewIterator("", "")), "[b=2,c=3]");
  // An ended transaction still hands back an iterator object; the failure shows in First and
  // Error, not in a null pointer.
  auto late = t.NewIterator("", "");
  EXPECT_FALSE(late->First());
  EXPECT_TRUE(late->Error());
  first->Release();
  second->Release();
  outside->Release();
  late->Release();
}

// In the expected text, "ERR" stands for a refused command, an empty string for a missing value,
// and a bracketed list for several items.
struct Case {
  const char* name;
  std::vector<std::pair<V, std::string>> steps;  // command, our expected reply
};

// One byte over the 1024-byte limit, used as a key and also as a hash field and a set member.
const std::string k1025(1025, 'k');
const std::string k2000(2000, 'k');

// Counts are traced by hand. In the set transaction, s goes from 2 to 1, to 2 with c, to 0 when c
// and b leave, then back to 1, and must still be listed by SCAN. In the store script, u holds a=2;
// the union of u, x and u gives 2+1+2=5, and intersecting u with itself gives 10.
const std::vector<Case>& Cases() {
  // Built on the first call, after the long strings above are initialized, and then shared by both
  // store kinds.
  static const std::vector<Case> cases = {
      {"a member named twice is removed once",
       {{{"SADD", "ca", "9", "d", "f25"}, "3"},
        {{"SREM", "ca", "9", "9"}, "1"},
        {{"SCARD", "ca"}, "2"},
        {{"SMEMBERS", "ca"}, "[d,f25]"},
        {{"REOPEN"}, ""},
        {{"SCARD", "ca"}, "2"}}},
      {"a member named twice inside a transaction",
       {{{"SADD", "s", "a", "b"}, "2"},
        {{"BEGIN"}, "OK"},
        {{"SREM", "s", "a", "a"}, "1"},
        {{"SCARD", "s"}, "1"},
        {{"SADD", "s", "c", "c"}, "1"},
        {{"SREM", "s", "c", "b", "c"}, "2"},
        {{"SADD", "s", "b"}, "1"},
        {{"COMMIT"}, "OK"},
        {{"SCARD", "s"}, "1"},
        {{"SMEMBERS", "s"}, "[b]"},
        {{"SCAN", "SET"}, "[s]"},
        {{"REOPEN"}, ""},
        {{"SCARD", "s"}, "1"},
        {{"SCAN", "SET"}, "[s]"}}},
      {"hash fields named twice",
       {{{"HMSET", "h", "a", "1", "a", "2", "b", "3"}, "OK"},
        {{"HLEN", "h"}, "2"},
        {{"HGET", "h", "a"}, "2"},
        {{"BEGIN"}, "OK"},
        {{"HDEL", "h", "a", "a", "b"}, "2"},
        {{"HMSET", "h", "c", "1", "c", "2"}, "OK"},
        {{"HDEL", "h", "c", "c"}, "1"},
        {{"HMSET", "h", "d", "1", "d", "2"}, "OK"},
        {{"COMMIT"}, "OK"},
        {{"HLEN", "h"}, "1"},
        {{"HGETALL", "h"}, "[d,2]"},
        {{"SCAN", "HASH"}, "[h]"}}},
      {"sorted-set members named twice",
       {{{"ZADD", "z", "1", "m", "2", "m", "3", "n"}, "2"},
        {{"ZCARD", "z"}, "2"},
        {{"ZRANGE", "z", "0", "-1"}, "[m,2,n,3]"},
        {{"BEGIN"}, "OK"},
        {{"ZREM", "z", "m", "m"}, "1"},
        {{"ZADD", "z", "5", "p", "6", "p"}, "1"},
        {{"ZREM", "z", "p", "n", "p"}, "2"},
        {{"ZADD", "z", "7", "q", "8", "q"}, "1"},
        {{"COMMIT"}, "OK"},
        {{"ZCARD", "z"}, "1"},
        {{"ZRANGE", "z", "0", "-1"}, "[q,8]"},
        {{"ZRANGEBYSCORE", "z", "-100", "100"}, "[q,8]"}}},
      {"removals by range inside a transaction",
       {{{"ZADD", "z", "1", "a", "2", "b", "3", "c", "4", "d"}, "4"},
        {{"ZADD", "lx", "0", "a", "0", "b", "0", "c"}, "3"},
        {{"BEGIN"}, "OK"},
        {{"ZREMRANGEBYSCORE", "z", "1", "2"}, "2"},
        {{"ZREMRANGEBYSCORE", "z", "1", "2"}, "0"},
        {{"ZREMRANGEBYRANK", "z", "0", "0"}, "1"},
        {{"ZREMRANGEBYLEX", "lx", "[a", "[b"}, "2"},
        {{"ZREMRANGEBYLEX", "lx", "-", "+"}, "1"},
        {{"COMMIT"}, "OK"},
        {{"ZCARD", "z"}, "1"},
        {{"ZCARD", "lx"}, "0"},
        {{"SCAN", "ZSET"}, "[z]"}}},
      {"keys named twice count twice and are cleared once",
       {{{"SET", "k", "v"}, "OK"},
        {{"DEL", "k", "k"}, "2"},  // the number of keys given
        {{"GET", "k"}, ""},
        {{"MSET", "a", "1", "a", "2"}, "OK"},
        {{"GET", "a"}, "2"},
        {{"DEL", "a", "b", "a"}, "3"},
        {{"SADD", "s", "x", "y"}, "2"},
        {{"SMCLEAR", "s", "s"}, "2"},
        {{"SCARD", "s"}, "0"},
        {{"SCAN", "SET"}, "[]"},
        {{"HMSET", "h", "f", "1"}, "OK"},
        {{"HMCLEAR", "h", "h", "none"}, "3"},
        {{"HLEN", "h"}, "0"},
        {{"RPUSH", "l", "a", "b"}, "2"},
        {{"LMCLEAR", "l", "l"}, "2"},
        {{"LLEN", "l"}, "0"},
        {{"ZADD", "z", "1", "m"}, "1"},
        {{"ZMCLEAR", "z", "z"}, "2"},
        {{"ZCARD", "z"}, "0"},
        {{"BEGIN"}, "OK"},
        {{"SET", "k", "v"}, "OK"},
        {{"DEL", "k", "none", "k"}, "3"},
        {{"SADD", "s", "x"}, "1"},
        {{"SMCLEAR", "s", "s", "s"}, "3"},
        {{"COMMIT"}, "OK"},
        {{"GET", "k"}, ""},
        {{"SCARD", "s"}, "0"},
        {{"SADD", "s", "z"}, "1"},
        {{"SCARD", "s"}, "1"},
        {{"REOPEN"}, ""},
        {{"SCAN", "KV"}, "[]"},
        {{"SCAN", "SET"}, "[s]"},
        {{"SCARD", "s"}, "1"}}},
      {"stores from a source named twice",
       {{{"SADD", "s", "a", "b"}, "2"},
        {{"SUNIONSTORE", "d", "s", "s"}, "2"},
        {{"SINTERSTORE", "d", "s", "s"}, "2"},
        {{"SCARD", "d"}, "2"},
        {{"SDIFFSTORE", "d", "s", "s"}, "0"},
        {{"SCARD", "d"}, "0"},
        {{"ZADD", "x", "1", "a"}, "1"},
        {{"ZUNIONSTORE", "u", "2", "x", "x"}, "1"},
        {{"ZRANGE", "u", "0", "-1"}, "[a,2]"},
        {{"BEGIN"}, "OK"},
        {{"ZUNIONSTORE", "u", "3", "u", "x", "u"}, "1"},
        {{"ZINTERSTORE", "u", "2", "u", "u"}, "1"},
        {{"COMMIT"}, "OK"},
        {{"ZRANGE", "u", "0", "-1"}, "[a,10]"},
        {{"ZCARD", "u"}, "1"}}},
      {"every key is tested before an early end",
       {{{"SINTER", "a", ""}, "ERR"},
        {{"SINTER", "a", k1025}, "ERR"},
        {{"SADD", "b", "x"}, "1"},
        {{"SINTERSTORE", "b", "a", ""}, "ERR"},
        {{"SMEMBERS", "b"}, "[x]"},
        {{"SDIFF", "b", "b", k2000}, "ERR"},
        {{"SDIFFSTORE", "b", "b", "b", ""}, "ERR"},
        {{"SUNIONSTORE", "b", "a", ""}, "ERR"},
        {{"SMEMBERS", "b"}, "[x]"},
        {{"ZREMRANGEBYRANK", k1025, "6", "3"}, "ERR"},
        {{"ZREMRANGEBYRANK", k1025, "0", "-1"}, "ERR"},
        {{"ZRANGE", k1025, "6", "3"}, "ERR"},
        {{"ZREVRANGE", k1025, "6", "3"}, "ERR"}}},
      {"a failed command inside a transaction changes nothing",
       {{{"SADD", "b", "x"}, "1"},
        {{"HSET", "h", "f", "1"}, "1"},
        {{"ZADD", "z", "1", "m"}, "1"},
        {{"BEGIN"}, "OK"},
        {{"SINTERSTORE", "b", "a", ""}, "ERR"},
        {{"SMEMBERS", "b"}, "[x]"},
        {{"MSET", "m1", "1", "", "2"}, "ERR"},
        {{"GET", "m1"}, ""},
        {{"HMSET", "h", "g", "1", k1025, "2"}, "ERR"},
        {{"HDEL", "h", "f", k1025}, "ERR"},
        {{"HLEN", "h"}, "1"},
        {{"SADD", "s", "a", k1025}, "ERR"},
        {{"SCARD", "s"}, "0"},
        {{"SREM", "b", "x", ""}, "ERR"},
        {{"SCARD", "b"}, "1"},
        {{"SMCLEAR", "b", ""}, "ERR"},
        {{"HMCLEAR", "h", ""}, "ERR"},
        {{"ZMCLEAR", "z", k1025}, "ERR"},
        {{"ZUNIONSTORE", "z", "2", "z", ""}, "ERR"},
        {{"ZUNIONSTORE", "", "1", "z"}, "ERR"},
        {{"COMMIT"}, "OK"},
        {{"SMEMBERS", "b"}, "[x]"},
        {{"HGETALL", "h"}, "[f,1]"},
        {{"ZRANGE", "z", "0", "-1"}, "[m,1]"},
        {{"SCAN", "KV"}, "[]"},
        {{"SCAN", "SET"}, "[b]"}}},
  };
  return cases;
}

TEST_P(Stores, Cases) {
  // A fresh store for each script lets them reuse names such as s and z without seeing each
  // other's data.
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    Store store(GetParam());
    ASSERT_TRUE(store.ok());
    auto db = std::make_unique<RedisDb>(store.kv());
    for (const auto& [cmd, want] : c.steps) {
      // Handled here and never sent as a command, so its expected reply is not compared.
      if (cmd[0] == "REOPEN") {
        // The database object is dropped before the store reopens, and a new one is built from the
        // handle the store gives afterwards.
        db.reset();
        ASSERT_TRUE(store.Reopen());
        db = std::make_unique<RedisDb>(store.kv());
        continue;
      }
      // A mismatch doesn't stop the script, so later steps may fail as a result of it. The command
      // is cut to 80 characters because some keys run to 2000.
      EXPECT_EQ(Ours(*db, cmd), want) << Join(cmd).substr(0, 80);
    }
  }
}

// Runs both tests on both stores. The kind's name becomes the test's suffix, so it must be unique
// and use only characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Both, Stores, ::testing::Values(Store::Mem, Store::Engine),
                         [](const auto& i) { return std::string(KindName(i.param)); });

}  // namespace
}  // namespace tavmira::mimei::mmdb::redis::difftest
