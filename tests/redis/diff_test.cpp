// One script of commands replayed against our Redis-like database and against Debian's
// redis-server on loopback, on the in-memory store and on the node's own store; replies are
// normalised and compared, then every key. Where our database is meant to answer otherwise,
// the script holds our expected reply.
#include <gtest/gtest.h>

#include "tests/redis/redis_peer.h"

namespace tavmira::mimei::mmdb::redis::difftest {
namespace {

// Replays tables of commands against redis-server and against our database, and fails where the
// two replies differ without the table saying so. Script() is one long scenario and Edges() a list
// of small independent ones; both are made of Steps, and each comes with the keys to compare at
// the end. The two tests send a step to the server, then to our database, pick the expected reply,
// and move on. When the steps are done Compare checks the listed keys, and checks them again after
// the store is reopened while the same server keeps running. Steps build on the data left by
// earlier ones, so their order matters.
struct Step {
  V cmd;
  // Null means that the server's reply is the expected one. The test is for null, not for
  // emptiness, so "" would demand an empty reply. It is turned into a std::string as a C string,
  // so a reply holding a zero byte would be cut there and cannot be written here.
  const char* ours = nullptr;  // our reply where it is meant to differ from Redis
  // Puts cmd[1] into the set of names handed to Compare, so it can mark only the first key of a
  // command. It has no effect on the replies of later steps: after HSET he e "" is flagged, HLEN
  // he still needs its own "0", because redis-server did store the field and answers 1.
  bool diverges = false;       // the key's content differs from then on
};

// The commands, with our expected reply where it must differ from redis-server's.
const std::vector<Step>& Script() {
  // The steps share keys, so inserting or moving one changes what later ones see. List l, for
  // instance, is c b a after LPUSH a b c, then c b a d e after RPUSH. LSET 1 makes it c B a d e,
  // the two pops leave B a d, LTRIM 1 -1 leaves a d, and LTRIM -9 -7 lies wholly before the start
  // and empties it, so LLEN gives 0. The RPUSH with an empty item then stores x and "" in
  // redis-server alone, which is why that step carries the diverges flag.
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
      {{"SET", "k5", "v"}},
      {{"DEL", "k5", "k5"}, "2"},  // a key given twice counts twice
      {{"GET", "k5"}},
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
  // The final steps on big and ll check that extreme indexes are clamped to the length and do not
  // overflow. With big holding a, b, c, ZREMRANGEBYRANK from 2 to the largest index removes c, and
  // from the smallest index to 0 removes a, so b with score 2 is left.
  return script;
}

// The keys the script uses, by type.
const Pools& ScriptKeys() {
  // The script never writes to "none", so it can stand under all five types to check that an
  // absent key looks absent on both sides. Other names must stay with one type: redis-server
  // answers with a wrong-type error when a command of another type meets an existing key. Keys
  // that the script leaves empty, such as d and i, belong here too, since a leftover element would
  // show up in the comparison.
  static const Pools pools{
      {DataType::KV, {"k", "none", "bin", "c", "max", "g", "nx", "m1", "m2", "m3"}},
      {DataType::HASH, {"h", "he", "none"}},
      {DataType::LIST, {"l", "ll", "none"}},
      {DataType::SET, {"s", "t", "d", "none"}},
      {DataType::ZSET, {"z", "x", "y", "u", "i", "lx", "big", "none"}},
  };
  return pools;
}

// Short scripts at the edges of indexes, bounds and key bytes, each on fresh stores.
struct Edge {
  // Goes into the failure trace, which is how a failing step is tied to its script, as names like
  // z, l and h are used again in several of them.
  const char* name;
  // Starts from an empty server and a new store, so a script must create all the data it needs and
  // may use key names that other scripts use.
  std::vector<Step> steps;
  Pools keys;
};

// The lengths are given because a literal passed without one ends at its first zero byte: "a\0"
// would become just "a". In unsigned byte order the values fall as nul, a, aNul, ab, aFF, b, ff,
// with 0xff last. Code that compared signed chars would put ff first, and the lexical ranges would
// show it.
const std::string aNul("a\0", 2), aFF("a\xff", 2), nul("\0", 1), ff("\xff", 1);
// Keys of 255 and 256 bytes on both sides of the length's low byte, one per type (Redis's
// types share one name space).
std::string Long(char type, size_t n) { return std::string(n, type); }
// 1,048,576 bytes, stored below as a plain value, as a hash field's value and as a list item, and
// read back each time. Replies of this size are the reason the edge test cuts its messages.
const std::string big(1 << 20, 'v');

// In the lexical script the seven members stand as nul, a, aNul, ab, aFF, b, ff. From "(a" to "(b"
// there are three, aNul, ab and aFF, so ZLEXCOUNT gives 3 and ZREMRANGEBYLEX removes those. The
// range from "[" + ff then removes ff, the one above "(b" finds nothing, and nul and a remain.
// LIMIT 7 5 skips all seven members and so returns an empty list.
const std::vector<Edge>& Edges() {
  // In the score script equal scores are ordered by member: a, aa, m, b, p, c, cc. The three
  // removals take p, c, cc, then nothing, then m. After the increments a is 5, b is -20 and aa
  // stays -5, so b has rank 0 and reverse rank 2. In the weights script the last ZINTERSTORE has x
  // as both target and source, so x must be read before it is replaced: b becomes -4 + 10 * -2 =
  // -24 and c becomes 5 + 10 * 3 = 35.
  static const std::vector<Edge> edges = {
      {"list indexes at both ends",
       {{{"RPUSH", "l", "a", "b", "c", "d", "e"}},
        {{"LINDEX", "l", "-5"}},
        {{"LINDEX", "l", "-6"}},
        {{"LINDEX", "l", "4"}},
        {{"LINDEX", "l", "5"}},
        {{"LSET", "l", "-1", "E"}},
        {{"LSET", "l", "-5", "A"}},
        {{"LSET", "l", "-6", "X"}},
        {{"LSET", "l", "5", "X"}},
        {{"LRANGE", "l", "-3", "-2"}},
        {{"LRANGE", "l", "-1", "-1"}},
        {{"LRANGE", "l", "-6", "-5"}},
        {{"LRANGE", "l", "4", "4"}},
        {{"LRANGE", "l", "5", "-1"}},
        {{"LRANGE", "l", "-1", "-3"}},
        {{"LRANGE", "l", "-7", "-6"}},
        {{"LTRIM", "l", "-4", "-2"}},
        {{"LRANGE", "l", "0", "-1"}},
        {{"LPUSH", "l", "x", "y"}},
        {{"RPOP", "l"}},
        {{"LTRIM", "l", "0", "0"}},
        {{"LRANGE", "l", "0", "-1"}},
        {{"LTRIM", "l", "0", "-100"}},
        {{"LLEN", "l"}},
        {{"LPUSH", "m", "a", "b"}},
        {{"LTRIM", "m", "1", "0"}},
        {{"RPUSH", "m", "c"}},
        {{"LPUSH", "m", "d"}},
        {{"LSET", "m", "0", "D"}},
        {{"LTRIM", "m", "-1", "100"}},
        {{"LRANGE", "m", "0", "-1"}},
        {{"RPUSH", "n", "a", "b", "c"}},
        {{"LPOP", "n"}},
        {{"LPOP", "n"}},
        {{"LPUSH", "n", "z"}},
        {{"LINDEX", "n", "0"}},
        {{"LINDEX", "n", "-2"}},
        {{"LRANGE", "n", "0", "-1"}}},
       {{DataType::LIST, {"l", "m", "n"}}}},
      {"score bounds excluded and infinite",
       {{{"ZADD", "z", "-5", "a", "0", "b", "5", "c", "5", "cc", "-5", "aa", "-1", "m", "1", "p"}},
        {{"ZRANGEBYSCORE", "z", "(-5", "5", "WITHSCORES"}},
        {{"ZRANGEBYSCORE", "z", "-5", "(5", "WITHSCORES"}},
        {{"ZRANGEBYSCORE", "z", "(-1", "(1", "WITHSCORES"}},
        {{"ZRANGEBYSCORE", "z", "-inf", "+inf", "WITHSCORES"}},
        {{"ZRANGEBYSCORE", "z", "(5", "+inf"}},
        {{"ZRANGEBYSCORE", "z", "-inf", "(-5"}},
        {{"ZRANGEBYSCORE", "z", "-inf", "-1", "WITHSCORES", "LIMIT", "1", "2"}},
        {{"ZRANGEBYSCORE", "z", "-inf", "+inf", "WITHSCORES", "LIMIT", "2", "3"}},
        {{"ZRANGEBYSCORE", "z", "-inf", "+inf", "WITHSCORES", "LIMIT", "3", "-1"}},
        {{"ZRANGEBYSCORE", "z", "-inf", "+inf", "WITHSCORES", "LIMIT", "0", "0"}},
        {{"ZRANGEBYSCORE", "z", "-inf", "+inf", "WITHSCORES", "LIMIT", "9", "1"}},
        {{"ZREVRANGEBYSCORE", "z", "+inf", "-inf", "WITHSCORES"}},
        {{"ZREVRANGEBYSCORE", "z", "+inf", "-inf", "WITHSCORES", "LIMIT", "1", "3"}},
        {{"ZREVRANGEBYSCORE", "z", "+inf", "-inf", "WITHSCORES", "LIMIT", "3", "3"}},
        {{"ZREVRANGEBYSCORE", "z", "(5", "(-5", "WITHSCORES"}},
        {{"ZREVRANGEBYSCORE", "z", "0", "-inf", "WITHSCORES", "LIMIT", "0", "1"}},
        {{"ZREVRANGEBYSCORE", "z", "-1", "-5", "WITHSCORES", "LIMIT", "1", "-1"}},
        {{"ZREVRANGEBYSCORE", "z", "-5", "5"}},
        {{"ZCOUNT", "z", "-inf", "+inf"}},
        {{"ZCOUNT", "z", "(-5", "(5"}},
        {{"ZCOUNT", "z", "5", "-5"}},
        {{"ZCOUNT", "z", "-1", "-1"}},
        {{"ZCOUNT", "z", "(0", "(1"}},
        {{"ZRANK", "z", "aa"}},
        {{"ZRANK", "z", "m"}},
        {{"ZRANK", "z", "b"}},
        {{"ZRANK", "z", "cc"}},
        {{"ZREVRANK", "z", "a"}},
        {{"ZREVRANK", "z", "m"}},
        {{"ZREVRANK", "z", "p"}},
        {{"ZREVRANK", "z", "cc"}},
        {{"ZREMRANGEBYSCORE", "z", "(0", "+inf"}},
        {{"ZREMRANGEBYSCORE", "z", "-inf", "(-5"}},
        {{"ZREMRANGEBYSCORE", "z", "(-5", "-1"}},
        {{"ZRANGE", "z", "0", "-1", "WITHSCORES"}},
        {{"ZINCRBY", "z", "10", "a"}},
        {{"ZINCRBY", "z", "-20", "b"}},
        {{"ZINCRBY", "z", "0", "aa"}},
        {{"ZRANGE", "z", "0", "-1", "WITHSCORES"}},
        {{"ZRANK", "z", "b"}},
        {{"ZREVRANK", "z", "b"}}},
       {{DataType::ZSET, {"z"}}}},
      {"ranks at both ends",
       {{{"ZADD", "z", "0", "a", "0", "b", "-1", "c", "1", "d", "-1", "e", "2", "f"}},
        {{"ZRANGE", "z", "-100", "-5", "WITHSCORES"}},
        {{"ZRANGE", "z", "-6", "-6", "WITHSCORES"}},
        {{"ZRANGE", "z", "-7", "-7", "WITHSCORES"}},
        {{"ZRANGE", "z", "5", "100", "WITHSCORES"}},
        {{"ZRANGE", "z", "6", "-1", "WITHSCORES"}},
        {{"ZRANGE", "z", "2", "-3", "WITHSCORES"}},
        {{"ZREVRANGE", "z", "-2", "-1", "WITHSCORES"}},
        {{"ZREVRANGE", "z", "1", "3", "WITHSCORES"}},
        {{"ZREVRANGE", "z", "-100", "0", "WITHSCORES"}},
        {{"ZREVRANGE", "z", "3", "-3", "WITHSCORES"}},
        {{"ZREMRANGEBYRANK", "z", "-2", "-1"}},
        {{"ZREMRANGEBYRANK", "z", "1", "1"}},
        {{"ZREMRANGEBYRANK", "z", "-100", "-4"}},
        {{"ZREMRANGEBYRANK", "z", "5", "9"}},
        {{"ZRANGE", "z", "0", "-1", "WITHSCORES"}},
        {{"ZREMRANGEBYRANK", "z", "0", "-1"}},
        {{"ZCARD", "z"}}},
       {{DataType::ZSET, {"z"}}}},
      {"weights and aggregates",
       {{{"ZADD", "x", "1", "a", "-2", "b", "3", "c"}},
        {{"ZADD", "y", "-4", "b", "5", "c", "6", "d"}},
        {{"ZADD", "w", "7", "c", "8", "b"}},
        {{"ZUNIONSTORE", "u", "2", "x", "y", "WEIGHTS", "-1", "0"}},
        {{"ZRANGE", "u", "0", "-1", "WITHSCORES"}},
        {{"ZUNIONSTORE", "u", "3", "x", "y", "w", "AGGREGATE", "MIN"}},
        {{"ZRANGE", "u", "0", "-1", "WITHSCORES"}},
        {{"ZUNIONSTORE", "u", "3", "x", "y", "w", "WEIGHTS", "2", "-3", "1", "AGGREGATE", "MAX"}},
        {{"ZRANGE", "u", "0", "-1", "WITHSCORES"}},
        {{"ZINTERSTORE", "i", "3", "x", "y", "w"}},
        {{"ZRANGE", "i", "0", "-1", "WITHSCORES"}},
        {{"ZINTERSTORE", "i", "3", "x", "y", "w", "WEIGHTS", "-1", "2", "0", "AGGREGATE", "MIN"}},
        {{"ZRANGE", "i", "0", "-1", "WITHSCORES"}},
        {{"ZINTERSTORE", "i", "2", "w", "x", "AGGREGATE", "MAX"}},
        {{"ZRANGE", "i", "0", "-1", "WITHSCORES"}},
        {{"ZINTERSTORE", "j", "3", "x", "none", "y"}},
        {{"ZUNIONSTORE", "u", "2", "u", "none", "WEIGHTS", "3", "5"}},
        {{"ZRANGE", "u", "0", "-1", "WITHSCORES"}},
        {{"ZINTERSTORE", "x", "2", "y", "x", "WEIGHTS", "1", "10"}},
        {{"ZRANGE", "x", "0", "-1", "WITHSCORES"}},
        {{"ZRANK", "x", "b"}},
        {{"ZREVRANK", "x", "b"}}},
       {{DataType::ZSET, {"x", "y", "w", "u", "i", "j", "none"}}}},
      {"lexical ranges over prefixes and edge bytes",
       {{{"ZADD", "lx", "0", "a", "0", "ab", "0", aNul, "0", aFF, "0", "b", "0", ff, "0", nul}},
        {{"ZRANGEBYLEX", "lx", "-", "+"}},
        {{"ZRANGEBYLEX", "lx", "[a", "(b"}},
        {{"ZRANGEBYLEX", "lx", "(a", "[ab"}},
        {{"ZRANGEBYLEX", "lx", "[" + aNul, "+"}},
        {{"ZRANGEBYLEX", "lx", "-", "(" + aFF}},
        {{"ZRANGEBYLEX", "lx", "-", "[" + nul}},
        {{"ZRANGEBYLEX", "lx", "(" + nul, "(" + ff}},
        {{"ZRANGEBYLEX", "lx", "[" + ff, "+"}},
        {{"ZRANGEBYLEX", "lx", "(" + ff, "+"}},
        {{"ZRANGEBYLEX", "lx", "(b", "+"}},
        {{"ZRANGEBYLEX", "lx", "[b", "[a"}},
        {{"ZRANGEBYLEX", "lx", "[a", "[a"}},
        {{"ZRANGEBYLEX", "lx", "(a", "(a"}},
        {{"ZRANGEBYLEX", "lx", "-", "+", "LIMIT", "2", "-1"}},
        {{"ZRANGEBYLEX", "lx", "-", "+", "LIMIT", "0", "0"}},
        {{"ZRANGEBYLEX", "lx", "[ab", "+", "LIMIT", "1", "2"}},
        {{"ZRANGEBYLEX", "lx", "-", "+", "LIMIT", "7", "5"}},
        {{"ZLEXCOUNT", "lx", "-", "+"}},
        {{"ZLEXCOUNT", "lx", "(a", "(b"}},
        {{"ZLEXCOUNT", "lx", "[" + aFF, "[" + aFF}},
        {{"ZREMRANGEBYLEX", "lx", "(a", "(b"}},
        {{"ZRANGE", "lx", "0", "-1", "WITHSCORES"}},
        {{"ZREMRANGEBYLEX", "lx", "[" + ff, "+"}},
        {{"ZREMRANGEBYLEX", "lx", "(b", "+"}},
        {{"ZRANGE", "lx", "0", "-1", "WITHSCORES"}}},
       {{DataType::ZSET, {"lx"}}}},
      {"keys and elements holding 0x00 and 0xff",
       {{{"SET", "a", "1"}},
        {{"SET", aNul, "2"}},
        {{"SET", aFF, "3"}},
        {{"SET", ff, std::string("\xff\0\xff", 3)}},
        {{"SET", nul, "5"}},
        {{"GET", aNul}},
        {{"GET", ff}},
        {{"MGET", nul, "a", aFF, "none"}},
        {{"DEL", aNul}},
        {{"HSET", "h", nul, "2"}},  // fields in ascending order: Redis lists them as added
        {{"HSET", "h", "h", "5"}},
        {{"HSET", "h", ff, "1"}},
        {{"HSET", "h" + ff, "f", "3"}},
        {{"HSET", "h" + nul, "f", "4"}},
        {{"HGETALL", "h"}},
        {{"HGETALL", "h" + ff}},
        {{"HKEYS", "h" + nul}},
        {{"HDEL", "h", ff, nul}},
        {{"HLEN", "h"}},
        {{"RPUSH", "l" + ff, ff, nul}},
        {{"LPUSH", "l" + nul, "x"}},
        {{"LRANGE", "l" + ff, "0", "-1"}},
        {{"SADD", "s", ff, nul, "s"}},
        {{"SADD", "s" + ff, ff}},
        {{"SADD", "s" + nul, nul}},
        {{"SREM", "s", nul}},
        {{"SMEMBERS", "s"}},
        {{"SUNION", "s", "s" + ff, "s" + nul}},
        {{"SINTER", "s", "s" + ff}},
        {{"SDIFF", "s" + ff, "s"}},
        {{"ZADD", "z" + ff, "1", ff, "-1", nul, "0", aFF}},
        {{"ZADD", "z" + ff + ff, "3", "x"}},
        {{"ZADD", "z" + nul, "2", ff}},
        {{"ZRANGE", "z" + ff, "0", "-1", "WITHSCORES"}},
        {{"ZRANK", "z" + ff, ff}},
        {{"ZREVRANK", "z" + ff, nul}},
        {{"ZUNIONSTORE", "z" + ff + nul, "3", "z" + ff, "z" + ff + ff, "z" + nul}},
        {{"ZRANGE", "z" + ff + nul, "0", "-1", "WITHSCORES"}},
        {{"ZREMRANGEBYSCORE", "z" + ff, "-inf", "0"}},
        {{"ZRANGE", "z" + ff, "0", "-1", "WITHSCORES"}}},
       {{DataType::KV, {"a", aNul, aFF, ff, nul, "none"}},
        {DataType::HASH, {"h", "h" + ff, "h" + nul}},
        {DataType::LIST, {"l" + ff, "l" + nul}},
        {DataType::SET, {"s", "s" + ff, "s" + nul}},
        {DataType::ZSET, {"z" + ff, "z" + ff + ff, "z" + nul, "z" + ff + nul}}}},
      {"keys across the length byte and at the size limit",
       {{{"HSET", Long('h', 255), "f", "1"}},
        {{"HSET", Long('h', 256), "f", "2"}},
        {{"HSET", Long('h', 1024), "g", "3"}},
        {{"HGETALL", Long('h', 255)}},
        {{"HGETALL", Long('h', 256)}},
        {{"HGETALL", Long('h', 1024)}},
        {{"SADD", Long('s', 255), Long('s', 255)}},
        {{"SADD", Long('s', 256), Long('s', 256)}},
        {{"SMEMBERS", Long('s', 255)}},
        {{"ZADD", Long('z', 255), "1", Long('z', 256)}},
        {{"ZADD", Long('z', 256), "2", Long('z', 255)}},
        {{"ZRANGE", Long('z', 256), "0", "-1", "WITHSCORES"}},
        {{"RPUSH", Long('l', 1024), "x"}},
        {{"RPUSH", Long('l', 256), "y"}},
        {{"LRANGE", Long('l', 256), "0", "-1"}},
        {{"SET", Long('k', 1024), big}},
        {{"GET", Long('k', 1024)}},
        {{"HSET", "hb", "f", big}},
        {{"HGET", "hb", "f"}},
        {{"RPUSH", "lb", big, "s"}},
        {{"LINDEX", "lb", "0"}}},
       {{DataType::KV, {Long('k', 1024)}},
        {DataType::HASH, {Long('h', 255), Long('h', 256), Long('h', 1024), "hb"}},
        {DataType::LIST, {Long('l', 1024), Long('l', 256), "lb"}},
        {DataType::SET, {Long('s', 255), Long('s', 256)}},
        {DataType::ZSET, {Long('z', 255), Long('z', 256)}}}},
      {"counters and set stores",
       {{{"INCRBY", "c", "-9223372036854775807"}},
        {{"DECR", "c"}},
        {{"INCRBY", "c", "9223372036854775807"}},
        {{"DECRBY", "c", "-5"}},
        {{"SET", "t", "-0"}},
        {{"INCR", "t"}, "1", true},  // a sign and digits make a number
        {{"SET", "u", "12a"}},
        {{"INCR", "u"}},
        {{"GET", "u"}},
        {{"HINCRBY", "h", "n", "-9223372036854775808"}},
        {{"HINCRBY", "h", "n", "9223372036854775807"}},
        {{"HSET", "h", "x", "1.5"}},
        {{"HINCRBY", "h", "x", "1"}},
        {{"HGETALL", "h"}},
        {{"SADD", "sa", "1", "2", "3", "4"}},
        {{"SADD", "sb", "2", "4", "6"}},
        {{"SADD", "sc", "4", "5"}},
        {{"SINTERSTORE", "sa", "sa", "sb", "sc"}},
        {{"SMEMBERS", "sa"}},
        {{"SDIFFSTORE", "sd", "sb", "sa", "sc"}},
        {{"SMEMBERS", "sd"}},
        {{"SUNIONSTORE", "sb", "none", "sb"}},
        {{"SMEMBERS", "sb"}},
        {{"SDIFFSTORE", "sb", "sb", "sb"}},
        {{"SCARD", "sb"}},
        {{"SADD", "sb", "9"}},
        {{"SCARD", "sb"}},
        {{"SREM", "sb", "9"}},
        {{"SCARD", "sb"}}},
       {{DataType::KV, {"c", "t", "u"}},
        {DataType::HASH, {"h"}},
        {DataType::SET, {"sa", "sb", "sc", "sd", "none"}}}},
  };
  // The counter script reaches the smallest 64-bit value without passing it: -9223372036854775807,
  // then DECR, then adding the largest value gives -1, and DECRBY -5 gives 4. Among the sets, sa
  // shrinks to its intersection 4, so sd is 2 and 6. Subtracting sb from itself empties it, and
  // the following SADD must bring it back with a count of 1.
  return edges;
}

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper function it
// would leave only the helper and the test would run on. It ends in an open statement, so the
// caller supplies the semicolon.
#define SKIP_WITHOUT_REDIS_SERVER() \
  if (!HaveRedisServer())           \
  GTEST_SKIP() << "redis-server is not installed (apt-get install redis-server)"

// Holds no state of its own; the parameter only selects the kind of store, and each test body
// creates its own store and server. Two tests over two kinds make four runs.
struct Diff : ::testing::TestWithParam<Store::Kind> {};

// The script on a fresh redis-server and a fresh store; on the node's store every key is
// compared again after reopening.
TEST_P(Diff, ScriptAgainstRedisServer) {
  SKIP_WITHOUT_REDIS_SERVER();
  Store store(GetParam());
  ASSERT_TRUE(store.ok());
  Server srv;
  ASSERT_TRUE(srv.Start()) << "redis-server did not start";
  // Declared outside the block below because the comparison after reopening needs the same names.
  std::set<std::string> diverged;
  {
    // The block ends this db before Reopen is called, and the second db is built from a kv()
    // fetched afterwards. Keeping one db across the reopening would leave it working on what it
    // was given before.
    RedisDb db(store.kv());
    for (const auto& st : Script()) {
      if (st.diverges) diverged.insert(st.cmd[1]);
      std::string theirs = Unordered(st.cmd, srv.Call(st.cmd));
      std::string ours = Ours(db, st.cmd);
      // For ZRANK of a missing member redis-server gives a nil reply, while the step holds "-1",
      // so "-1" is what our reply must equal. The server's reply is still kept for the message and
      // for the check below.
      std::string want = st.ours ? std::string(st.ours) : theirs;
      // EXPECT lets the script go on after a mismatch. Since both sides keep their data, one wrong
      // write can make later steps on the same key fail as well, so look at the first failure
      // first.
      EXPECT_EQ(ours, want) << Join(st.cmd) << " (redis-server: " << theirs << ")";
      if (st.ours) {
        // Keeps the table's exceptions honest. DEL m1 none m3 expects 3 where redis-server counts
        // the one existing key and answers 1; should the two ever agree, the step fails until its
        // special reply is dropped.
        EXPECT_NE(theirs, want) << Join(st.cmd) << " is no longer a difference";
      }
    }
    for (const auto& d : Compare(db, srv, ScriptKeys(), diverged)) ADD_FAILURE() << d;
  }
  // Called for both kinds of store, so it has to succeed for the in-memory one too. The server is
  // not restarted and still holds the final data, which makes it the reference for what the store
  // must have kept.
  ASSERT_TRUE(store.Reopen());
  RedisDb db(store.kv());
  for (const auto& d : Compare(db, srv, ScriptKeys(), diverged)) {
    ADD_FAILURE() << "reopened: " << d;
  }
}

// Each edge script on fresh stores and an emptied server; its keys compared after it ends
// and again after reopening.
TEST_P(Diff, EdgesAgainstRedisServer) {
  SKIP_WITHOUT_REDIS_SERVER();
  // One server process serves all the edge scripts and is emptied between them, whereas the store
  // is created anew in each round.
  Server srv;
  ASSERT_TRUE(srv.Start()) << "redis-server did not start";
  for (const auto& e : Edges()) {
    SCOPED_TRACE(e.name);
    // Must come before the first step: keys left by the previous script would change replies, for
    // example the length returned by an RPUSH to l. A failed ASSERT leaves the whole test, so the
    // remaining scripts do not run either.
    ASSERT_EQ(srv.Call({"FLUSHALL"}), "OK");
    Store store(GetParam());
    ASSERT_TRUE(store.ok());
    // Made anew for each script, so that flagging t in the counter script cannot affect a key of
    // that name elsewhere.
    std::set<std::string> diverged;
    {
      RedisDb db(store.kv());
      for (const auto& st : e.steps) {
        if (st.diverges) diverged.insert(st.cmd[1]);
        std::string theirs = Unordered(st.cmd, srv.Call(st.cmd));
        std::string ours = Ours(db, st.cmd);
        std::string want = st.ours ? std::string(st.ours) : theirs;
        // Compared whole, shown cut: some replies are a megabyte long.
        EXPECT_TRUE(ours == want) << Join(st.cmd).substr(0, 80) << ": ours " << ours.substr(0, 200)
                                  << ", want " << want.substr(0, 200);
        // The same check as in the long script. Here it covers INCR on "-0", where we answer 1 and
        // redis-server refuses the value as not an integer.
        if (st.ours) {
          EXPECT_NE(theirs, want) << Join(st.cmd).substr(0, 80) << " is no longer a difference";
        }
      }
      for (const auto& d : Compare(db, srv, e.keys, diverged)) ADD_FAILURE() << d.substr(0, 300);
    }
    // Happens inside the loop, before the next FLUSHALL, because the server must still hold this
    // script's data when the reopened store is compared with it.
    ASSERT_TRUE(store.Reopen());
    RedisDb db(store.kv());
    for (const auto& d : Compare(db, srv, e.keys, diverged)) {
      ADD_FAILURE() << "reopened: " << d.substr(0, 300);
    }
  }
}

// A new kind of store has to be added to this list to be tested. The lambda's result becomes the
// last part of the test name, so it must differ between kinds and hold only characters that
// GoogleTest accepts in names.
INSTANTIATE_TEST_SUITE_P(Stores, Diff, ::testing::Values(Store::Mem, Store::Engine),
                         [](const auto& i) { return std::string(KindName(i.param)); });

}  // namespace
}  // namespace tavmira::mimei::mmdb::redis::difftest
