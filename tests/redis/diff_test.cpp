// One script of commands replayed against our Redis-like database (over the in-memory store)
// and against Debian's redis-server on loopback; replies are normalised and compared. Where
// our database is meant to answer otherwise, the script holds our expected reply.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "mimei/mmdb/level/level.h"
#include "mimei/mmdb/mmdb.h"
#include "mimei/mmdb/redis/memkv.h"
#include "mimei/mmdb/redis/redis.h"

namespace tavmira::mimei::mmdb::redis {
namespace {

using V = std::vector<std::string>;

std::string Join(V v, bool sort = false) {
  if (sort) std::sort(v.begin(), v.end());
  std::string s = "[";
  for (size_t i = 0; i < v.size(); i++) s += (i ? "," : "") + v[i];
  return s + "]";
}

// A redis-server of our own on a free loopback port, stopped when this goes away.
class Server {
 public:
  bool Start() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, (sockaddr*)&a, sizeof a) != 0 || getsockname(s, (sockaddr*)&a, &len) != 0) {
      close(s);
      return false;
    }
    port_ = ntohs(a.sin_port);
    close(s);
    pid_ = fork();
    if (pid_ == 0) {
      std::string port = std::to_string(port_);
      execl("/usr/bin/redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1",
            "--save", "", "--appendonly", "no", "--daemonize", "no", "--loglevel", "warning",
            (char*)nullptr);
      _exit(127);
    }
    for (int i = 0; i < 100; i++) {  // up to 5 s
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      a.sin_port = htons(port_);
      if (connect(fd_, (sockaddr*)&a, sizeof a) == 0) {
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return true;
      }
      close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~Server() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Sends one command, gives the normalised reply.
  std::string Call(const V& cmd) {
    std::string out = "*" + std::to_string(cmd.size()) + "\r\n";
    for (const auto& a : cmd) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    if (write(fd_, out.data(), out.size()) != ssize_t(out.size())) return "!write";
    return Reply();
  }

 private:
  bool Fill(size_t n) {
    while (buf_.size() < n) {
      char tmp[4096];
      ssize_t r = read(fd_, tmp, sizeof tmp);
      if (r <= 0) return false;
      buf_.append(tmp, size_t(r));
    }
    return true;
  }
  std::string Line() {
    size_t p;
    while ((p = buf_.find("\r\n")) == std::string::npos) {
      if (!Fill(buf_.size() + 1)) return "!eof";
    }
    std::string l = buf_.substr(0, p);
    buf_.erase(0, p + 2);
    return l;
  }
  std::string Reply() {
    std::string l = Line();
    if (l.empty()) return "!empty";
    switch (l[0]) {
      case '+':
      case ':':
        return l.substr(1);
      case '-':
        return "ERR";
      case '$': {
        long n = std::stol(l.substr(1));
        if (n < 0) return "";  // nil reads as empty: our byte-string results cannot tell
        if (!Fill(size_t(n) + 2)) return "!eof";
        std::string s = buf_.substr(0, size_t(n));
        buf_.erase(0, size_t(n) + 2);
        return s;
      }
      case '*': {
        long n = std::stol(l.substr(1));
        V items;
        for (long i = 0; i < n; i++) items.push_back(Reply());
        return Join(items);
      }
    }
    return "!bad";
  }

  int port_ = 0;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

template <class T>
std::string N(const Result<T>& r) {
  if (!r) return "ERR";
  if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int32_t>) {
    return std::to_string(*r);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else {
    return Join(*r);
  }
}
std::string N(const Status& s) { return s ? "OK" : "ERR"; }
std::string Pairs(const Result<std::vector<ScorePair>>& r) {
  if (!r) return "ERR";
  V v;
  for (const auto& p : *r) {
    v.push_back(p.Member);
    v.push_back(std::to_string(p.Score));
  }
  return Join(v);
}
// A Redis lexical bound: "-", "+", "[x", "(x" -> (bound, excluded).
std::pair<std::string, bool> Lex(const std::string& b) {
  if (b == "-" || b == "+") return {"", false};
  return {b.substr(1), b[0] == '('};
}

// Runs one command on our database, in the shape of the server's reply.
std::string Ours(RedisDb& db, const V& c) {
  const std::string& op = c[0];
  V rest(c.begin() + 1, c.end());
  auto I = [&](size_t i) { return std::stoll(c[i]); };
  if (op == "SET") return N(db.Set(c[1], c[2]));
  if (op == "GET") return N(db.Get(c[1]));
  if (op == "DEL") return N(db.Del(rest));
  if (op == "EXISTS") return N(db.Exists(c[1]));
  if (op == "INCR") return N(db.Incr(c[1]));
  if (op == "INCRBY") return N(db.IncrBy(c[1], I(2)));
  if (op == "DECRBY") return N(db.DecrBy(c[1], I(2)));
  if (op == "GETSET") return N(db.GetSet(c[1], c[2]));
  if (op == "SETNX") return N(db.SetNX(c[1], c[2]));
  if (op == "MGET") return N(db.MGet(rest));
  if (op == "MSET") {
    std::vector<KVPair> p;
    for (size_t i = 1; i + 1 < c.size(); i += 2) p.push_back({c[i], c[i + 1]});
    return N(db.MSet(p));
  }
  if (op == "HSET") return N(db.HSet(c[1], c[2], c[3]));
  if (op == "HGET") return N(db.HGet(c[1], c[2]));
  if (op == "HDEL") return N(db.HDel(c[1], V(c.begin() + 2, c.end())));
  if (op == "HLEN") return N(db.HLen(c[1]));
  if (op == "HKEYS") return N(db.HKeys(c[1]));
  if (op == "HVALS") return N(db.HValues(c[1]));
  if (op == "HINCRBY") return N(db.HIncrBy(c[1], c[2], I(3)));
  if (op == "HMGET") return N(db.HMget(c[1], V(c.begin() + 2, c.end())));
  if (op == "HGETALL") {
    auto r = db.HGetAll(c[1]);
    if (!r) return "ERR";
    V v;
    for (const auto& p : *r) v.insert(v.end(), {p.Field, p.Value});
    return Join(v);
  }
  if (op == "LPUSH") return N(db.LPush(c[1], V(c.begin() + 2, c.end())));
  if (op == "RPUSH") return N(db.RPush(c[1], V(c.begin() + 2, c.end())));
  if (op == "LPOP") return N(db.LPop(c[1]));
  if (op == "RPOP") return N(db.RPop(c[1]));
  if (op == "LLEN") return N(db.LLen(c[1]));
  if (op == "LINDEX") return N(db.LIndex(c[1], int32_t(I(2))));
  if (op == "LRANGE") return N(db.LRange(c[1], int32_t(I(2)), int32_t(I(3))));
  if (op == "LSET") return N(db.LSet(c[1], int32_t(I(2)), c[3]));
  if (op == "LTRIM") return N(db.LTrim(c[1], I(2), I(3)));
  if (op == "SADD") return N(db.SAdd(c[1], V(c.begin() + 2, c.end())));
  if (op == "SREM") return N(db.SRem(c[1], V(c.begin() + 2, c.end())));
  if (op == "SCARD") return N(db.SCard(c[1]));
  if (op == "SISMEMBER") return N(db.SIsMember(c[1], c[2]));
  auto sorted = [](Result<V> r) { return r ? Join(*r, true) : "ERR"; };
  if (op == "SMEMBERS") return sorted(db.SMembers(c[1]));
  if (op == "SUNION") return sorted(db.SUnion(rest));
  if (op == "SINTER") return sorted(db.SInter(rest));
  if (op == "SDIFF") return sorted(db.SDiff(rest));
  V srcs(c.begin() + 2, c.end());
  if (op == "SUNIONSTORE") return N(db.SUnionStore(c[1], srcs));
  if (op == "SINTERSTORE") return N(db.SInterStore(c[1], srcs));
  if (op == "SDIFFSTORE") return N(db.SDiffStore(c[1], srcs));
  if (op == "ZADD") {
    std::vector<ScorePair> p;
    for (size_t i = 2; i + 1 < c.size(); i += 2) p.push_back({std::stoll(c[i]), c[i + 1]});
    return N(db.ZAdd(c[1], p));
  }
  if (op == "ZSCORE") return N(db.ZScore(c[1], c[2]));
  if (op == "ZCARD") return N(db.ZCard(c[1]));
  if (op == "ZCOUNT") return N(db.ZCount(c[1], I(2), I(3)));
  if (op == "ZRANK") return N(db.ZRank(c[1], c[2]));
  if (op == "ZREVRANK") return N(db.ZRevRank(c[1], c[2]));
  if (op == "ZREM") return N(db.ZRem(c[1], V(c.begin() + 2, c.end())));
  if (op == "ZINCRBY") return N(db.ZIncrBy(c[1], I(2), c[3]));
  if (op == "ZRANGE") return Pairs(db.ZRange(c[1], I(2), I(3)));
  if (op == "ZREVRANGE") return Pairs(db.ZRevRange(c[1], I(2), I(3)));
  if (op == "ZRANGEBYSCORE" || op == "ZREVRANGEBYSCORE") {
    bool rev = op == "ZREVRANGEBYSCORE";
    int64_t lo = I(rev ? 3 : 2), hi = I(rev ? 2 : 3), off = 0, cnt = -1;
    for (size_t i = 4; i < c.size(); i++) {
      if (c[i] == "LIMIT") off = I(i + 1), cnt = I(i + 2);
    }
    return Pairs(db.ZRangeByScoreGeneric(c[1], lo, hi, off, cnt, rev));
  }
  if (op == "ZREMRANGEBYSCORE") return N(db.ZRemRangeByScore(c[1], I(2), I(3)));
  if (op == "ZREMRANGEBYRANK") return N(db.ZRemRangeByRank(c[1], I(2), I(3)));
  if (op == "ZUNIONSTORE" || op == "ZINTERSTORE") {
    size_t n = size_t(I(2));
    V keys(c.begin() + 3, c.begin() + 3 + long(n));
    std::vector<int64_t> w;
    uint8_t agg = 0;
    for (size_t i = 3 + n; i < c.size(); i++) {
      if (c[i] == "WEIGHTS") {
        for (size_t j = 0; j < n; j++) w.push_back(I(i + 1 + j));
        i += n;
      } else if (c[i] == "AGGREGATE") {
        agg = c[i + 1] == "MIN" ? 1 : c[i + 1] == "MAX" ? 2 : 0;
        i++;
      }
    }
    return N(op[1] == 'U' ? db.ZUnionStore(c[1], keys, w, agg)
                          : db.ZInterStore(c[1], keys, w, agg));
  }
  if (op == "ZRANGEBYLEX" || op == "ZLEXCOUNT" || op == "ZREMRANGEBYLEX") {
    auto [mn, exMin] = Lex(c[2]);
    auto [mx, exMax] = Lex(c[3]);
    uint8_t t = (exMin ? 0x01 : 0) | (exMax ? 0x10 : 0);
    if (op == "ZLEXCOUNT") return N(db.ZLexCount(c[1], mn, mx, t));
    if (op == "ZREMRANGEBYLEX") return N(db.ZRemRangeByLex(c[1], mn, mx, t));
    int64_t off = 0, cnt = -1;
    if (c.size() > 6) off = I(5), cnt = I(6);
    return N(db.ZRangeByLex(c[1], mn, mx, t, off, cnt));
  }
  return "!unknown " + op;
}

struct Step {
  V cmd;
  const char* ours = nullptr;  // our reply where it is meant to differ from Redis
};

// Set replies come in no fixed order: compare them sorted.
std::string Unordered(const V& cmd, std::string reply) {
  static const std::set<std::string> sets{"SMEMBERS", "SUNION", "SINTER", "SDIFF"};
  if (!sets.count(cmd[0]) || reply.size() < 2 || reply[0] != '[') return reply;
  V items;
  std::string body = reply.substr(1, reply.size() - 2);
  for (size_t p = 0; !body.empty();) {
    size_t q = body.find(',', p);
    items.push_back(body.substr(p, q == std::string::npos ? std::string::npos : q - p));
    if (q == std::string::npos) break;
    p = q + 1;
  }
  return Join(items, true);
}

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
      {{"INCR", "max"}, "-9223372036854775808"},  // counters wrap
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
      {{"HSET", "he", "e", ""}, "0"},  // an empty value cannot be stored: no field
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
      {{"RPUSH", "l", "x", ""}, "ERR"},  // empty items are refused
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
  };
  return script;
}

// Replays the script to db and to a fresh redis-server.
void Replay(RedisDb& db) {
  Server srv;
  ASSERT_TRUE(srv.Start()) << "redis-server did not start";
  for (const auto& st : Script()) {
    std::string theirs = Unordered(st.cmd, srv.Call(st.cmd));
    std::string ours = Ours(db, st.cmd);
    std::string want = st.ours ? std::string(st.ours) : theirs;
    EXPECT_EQ(ours, want) << Join(st.cmd) << " (redis-server: " << theirs << ")";
    if (st.ours) {
      EXPECT_NE(theirs, want) << Join(st.cmd) << " is no longer a difference";
    }
  }
}

bool HaveRedisServer() { return access("/usr/bin/redis-server", X_OK) == 0; }
#define SKIP_WITHOUT_REDIS_SERVER() \
  if (!HaveRedisServer())           \
  GTEST_SKIP() << "redis-server is not installed (apt-get install redis-server)"

TEST(RedisDiff, ScriptAgainstRedisServer) {
  SKIP_WITHOUT_REDIS_SERVER();
  RedisDb db(MemKv::New());
  Replay(db);
}

// The same script over the node's own store: the engine and the database layer in a temporary
// directory, reopened afterwards to read back what the script left.
TEST(RedisDiff, ScriptAgainstRedisServerOnTheEngine) {
  SKIP_WITHOUT_REDIS_SERVER();
  namespace fs = std::filesystem;
  fs::path root = fs::path(testing::TempDir()) / ("redis_diff_" + std::to_string(getpid()));
  fs::remove_all(root);
  level::Register();
  std::string before;
  {
    MMDbMangaer m;
    ASSERT_TRUE(m.init(root.string(), "level"));
    auto kv = m.Select("redisdiff", false);
    ASSERT_TRUE(kv) << kv.error().String();
    {
      RedisDb db(*kv);
      Replay(db);
      before = Ours(db, {"ZRANGE", "x", "0", "-1", "WITHSCORES"}) +
               Ours(db, {"LRANGE", "l", "0", "-1"}) + Ours(db, {"HGETALL", "h"}) +
               Ours(db, {"GET", "k"});
    }
    ASSERT_TRUE(m.Close());
  }
  {
    MMDbMangaer m;
    ASSERT_TRUE(m.init(root.string(), "level"));
    auto kv = m.Select("redisdiff", true);
    ASSERT_TRUE(kv) << kv.error().String();
    {
      RedisDb db(*kv);
      EXPECT_EQ(Ours(db, {"ZRANGE", "x", "0", "-1", "WITHSCORES"}) +
                    Ours(db, {"LRANGE", "l", "0", "-1"}) + Ours(db, {"HGETALL", "h"}) +
                    Ours(db, {"GET", "k"}),
                before);
    }
    ASSERT_TRUE(m.Close());
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace tavmira::mimei::mmdb::redis
