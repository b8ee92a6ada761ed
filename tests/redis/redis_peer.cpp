// The redis-server peer, our database in the shape of its replies, and the two stores.
#include "tests/redis/redis_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "mimei/mmdb/dbpub/iterator.h"
#include "mimei/mmdb/mmdb.h"
#include "tests/common/memkv.h"

namespace tavmira::mimei::mmdb::redis::difftest {

using dbpub::memtest::MemKv;

// The list is taken by value, so sorting leaves the caller's copy in its order. Items go in as
// they are, with no quoting, and an empty list gives "[]".
std::string Join(V v, bool sort) {
  if (sort) std::sort(v.begin(), v.end());
  std::string s = "[";
  for (size_t i = 0; i < v.size(); i++) s += (i ? "," : "") + v[i];
  return s + "]";
}

// ---- the server ----

bool Server::Start() {
  // Binding with port 0 makes the kernel pick a free port, and getsockname reads back which one.
  // The socket is closed before the fork so that redis-server can bind that port itself. The
  // address in a is kept for the connect loop below.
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
  // In the child, execl returns just when it fails. _exit then leaves without running the exit
  // handlers or flushing the stdio buffers copied from the test process. The parent notices
  // through its connect attempts, which all fail until Start gives false.
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that dies takes its server along
    std::string port = std::to_string(port_);
    // The empty save rule and appendonly no switch off both kinds of persistence, so the server
    // starts without writing data files. With daemonize no it stays our direct child, so pid_ is
    // the process that the destructor signals and reaps.
    execl("/usr/bin/redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1",
          "--save", "", "--appendonly", "no", "--daemonize", "no", "--loglevel", "warning",
          (char*)nullptr);
    _exit(127);
  }
  // The server needs a moment before it listens, so 100 attempts are made with 50 ms between them.
  // Each attempt uses a new socket, because one whose connect failed cannot portably be used
  // again.
  for (int i = 0; i < 100; i++) {  // up to 5 s
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    a.sin_port = htons(port_);
    if (connect(fd_, (sockaddr*)&a, sizeof a) == 0) {
      // A read that waits 5 seconds without data fails instead of hanging the test. Fill then
      // gives false, and the reply becomes "!eof".
      timeval tv{5, 0};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      return true;
    }
    close(fd_);
    // Back to -1, so that the destructor does not close a descriptor that is already closed.
    fd_ = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Copes with a Start that failed or was not called: both members begin at -1. The test on pid_
// matters, since kill with -1 would signal every process we may signal. waitpid reaps the child,
// so no zombie stays behind.
Server::~Server() {
  if (fd_ >= 0) close(fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

// Writes the command as an array of bulk strings: {"GET", "k"} becomes
// "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". The lengths go ahead of the bytes, so an argument may hold
// spaces, line ends or zero bytes. One reply is read per command, which keeps the two in step.
std::string Server::Call(const V& cmd, V* items) {
  std::string out = "*" + std::to_string(cmd.size()) + "\r\n";
  for (const auto& a : cmd) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  if (write(fd_, out.data(), out.size()) != ssize_t(out.size())) return "!write";
  return Reply(items);
}

// Here n is the total size buf_ must reach, not the number of bytes to add. A read may bring more
// than was asked for; the surplus stays in buf_ for the next Line or Reply. End of stream, an
// error and the receive timeout all give false.
bool Server::Fill(size_t n) {
  while (buf_.size() < n) {
    char tmp[4096];
    ssize_t r = read(fd_, tmp, sizeof tmp);
    if (r <= 0) return false;
    buf_.append(tmp, size_t(r));
  }
  return true;
}

std::string Server::Line() {
  size_t p;
  while ((p = buf_.find("\r\n")) == std::string::npos) {
    // Asks for at least one more byte, whatever its number. The search then starts again from the
    // front, so a "\r\n" split between two reads is still found.
    if (!Fill(buf_.size() + 1)) return "!eof";
  }
  std::string l = buf_.substr(0, p);
  buf_.erase(0, p + 2);
  return l;
}

// Takes one whole reply off buf_, calling itself for the elements of a list. Failures of the
// connection or the format begin with "!", which keeps them apart from the "ERR" that stands for
// any error the server sends, whatever its text.
std::string Server::Reply(V* out) {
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
      // The two extra bytes are the "\r\n" after the data. For "$5\r\nhello\r\n" seven bytes are
      // awaited, five are returned and seven erased. Leaving the line end in place would make the
      // next Line return an empty string.
      if (!Fill(size_t(n) + 2)) return "!eof";
      std::string s = buf_.substr(0, size_t(n));
      buf_.erase(0, size_t(n) + 2);
      return s;
    }
    case '*': {
      long n = std::stol(l.substr(1));
      V items;
      // An element that is itself a list comes back as its joined text and counts as one item. A
      // nil list has length -1, so the loop does not run and the result is "[]".
      for (long i = 0; i < n; i++) items.push_back(Reply());
      if (out) *out = items;
      return Join(items);
    }
  }
  return "!bad";
}

bool HaveRedisServer() { return access("/usr/bin/redis-server", X_OK) == 0; }

// ---- our side ----

namespace {

// Turns a result into the text Reply would give for the same answer. A value that is neither a
// string nor one of the three integer types goes to Join, so it must be a list of strings; another
// type does not compile.
template <class T>
std::string N(const Result<T>& r) {
  if (!r) return "ERR";
  if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int32_t> ||
                std::is_same_v<T, uint64_t>) {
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
  // The two open ends both become an empty bound that is not excluded, and their position as
  // minimum or maximum tells them apart. Otherwise the first character is a marker and is cut off:
  // "(abc" gives ("abc", true), "[abc" gives ("abc", false).
  if (b == "-" || b == "+") return {"", false};
  return {b.substr(1), b[0] == '('};
}

// A Redis score bound: "-inf", "+inf", "x" or "(x" (excluded) -> our inclusive bound. Our
// scores are integers: the next one in from an excluded bound.
int64_t ScoreBound(const std::string& b, bool isMin) {
  if (b == "-inf") return INT64_MIN;
  if (b == "+inf") return INT64_MAX;
  if (b[0] != '(') return std::stoll(b);
  // With the bounds "(1" and "(5", the minimum becomes 2 and the maximum 4, so the scores 2, 3 and
  // 4 remain.
  return std::stoll(b.substr(1)) + (isMin ? 1 : -1);
}

Result<DataType> TypeNamed(const std::string& t) {
  for (DataType d : {DataType::KV, DataType::LIST, DataType::HASH, DataType::SET, DataType::ZSET}) {
    if (dbpub::String(d) == t) return d;
  }
  return pub::Fail(dbpub::ErrDataType);
}

// Every name of a type, paging through the key scan.
Result<V> ScanAll(RedisDb& db, DataType t) {
  V all;
  std::string cursor;
  for (;;) {
    auto page = db.Scan(t, cursor, 100, false, "");
    if (!page) return pub::Fail(page.error());
    all.insert(all.end(), page->begin(), page->end());
    // A page shorter than the limit is the last. With exactly 100 names a second, empty page is
    // fetched, and returning here keeps back() from being called on it. The next page has to start
    // after cursor, or the last name of a page would be listed twice.
    if (page->size() < 100) return all;
    cursor = page->back();
  }
}

}  // namespace

// The command name must be in upper case, and its arguments are read by position, so callers pass
// complete commands. A transaction opened with BEGIN belongs to db and spans later calls until
// COMMIT or ROLLBACK.
std::string Ours(RedisDb& db, const V& c) {
  const std::string& op = c[0];
  V rest(c.begin() + 1, c.end());
  // Throws when the argument is not a number instead of giving "ERR", so numeric arguments must be
  // well formed.
  auto I = [&](size_t i) { return std::stoll(c[i]); };
  if (op == "BEGIN") return N(db.Begin(false));
  if (op == "COMMIT") return db.Commit() ? "OK" : "ERR";
  if (op == "ROLLBACK") return N(db.Rollback());
  if (op == "SCAN") {
    auto t = TypeNamed(c[1]);
    if (!t) return "ERR";
    return N(ScanAll(db, *t));
  }
  if (op == "SET") return N(db.Set(c[1], c[2]));
  if (op == "GET") return N(db.Get(c[1]));
  if (op == "DEL") return N(db.Del(rest));
  if (op == "EXISTS") return N(db.Exists(c[1]));
  if (op == "INCR") return N(db.Incr(c[1]));
  if (op == "INCRBY") return N(db.IncrBy(c[1], I(2)));
  if (op == "DECR") return N(db.Decr(c[1]));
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
  if (op == "HMSET") {
    std::vector<FVPair> p;
    for (size_t i = 2; i + 1 < c.size(); i += 2) p.push_back({c[i], c[i + 1]});
    return N(db.HMset(c[1], p));
  }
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
  if (op == "HMCLEAR") return N(db.HMclear(rest));
  if (op == "LMCLEAR") return N(db.LMclear(rest));
  if (op == "SMCLEAR") return N(db.SMclear(rest));
  if (op == "ZMCLEAR") return N(db.ZMclear(rest));
  if (op == "HKEYEXISTS") return N(db.HKeyExists(c[1]));
  if (op == "LKEYEXISTS") return N(db.LKeyExists(c[1]));
  if (op == "SKEYEXISTS") return N(db.SKeyExists(c[1]));
  if (op == "ZKEYEXISTS") return N(db.ZKeyExists(c[1]));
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
  // Sorts in the same byte order as Unordered does for the server's reply; the two texts can match
  // just because both sides do so.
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
  if (op == "ZCOUNT") return N(db.ZCount(c[1], ScoreBound(c[2], true), ScoreBound(c[3], false)));
  if (op == "ZRANK") return N(db.ZRank(c[1], c[2]));
  if (op == "ZREVRANK") return N(db.ZRevRank(c[1], c[2]));
  if (op == "ZREM") return N(db.ZRem(c[1], V(c.begin() + 2, c.end())));
  if (op == "ZINCRBY") return N(db.ZIncrBy(c[1], I(2), c[3]));
  if (op == "ZRANGE") return Pairs(db.ZRange(c[1], I(2), I(3)));
  if (op == "ZREVRANGE") return Pairs(db.ZRevRange(c[1], I(2), I(3)));
  if (op == "ZRANGEBYSCORE" || op == "ZREVRANGEBYSCORE") {
    bool rev = op == "ZREVRANGEBYSCORE";
    // The reverse form names the maximum first, so the positions swap: "ZREVRANGEBYSCORE k 9 (2"
    // gives lo 3 and hi 9. The lower bound is still read as a minimum, which moves an excluded 2
    // up and not down.
    int64_t lo = ScoreBound(c[rev ? 3 : 2], true), hi = ScoreBound(c[rev ? 2 : 3], false);
    int64_t off = 0, cnt = -1;
    for (size_t i = 4; i < c.size(); i++) {
      if (c[i] == "LIMIT") off = I(i + 1), cnt = I(i + 2);
    }
    return Pairs(db.ZRangeByScoreGeneric(c[1], lo, hi, off, cnt, rev));
  }
  if (op == "ZREMRANGEBYSCORE") {
    return N(db.ZRemRangeByScore(c[1], ScoreBound(c[2], true), ScoreBound(c[3], false)));
  }
  if (op == "ZREMRANGEBYRANK") return N(db.ZRemRangeByRank(c[1], I(2), I(3)));
  if (op == "ZUNIONSTORE" || op == "ZINTERSTORE") {
    size_t n = size_t(I(2));
    V keys(c.begin() + 3, c.begin() + 3 + long(n));
    std::vector<int64_t> w;
    uint8_t agg = 0;
    // Options begin after the keys. In "ZUNIONSTORE d 2 a b WEIGHTS 3 5 AGGREGATE MAX" n is 2, the
    // keys are at 3 and 4, and the scan starts at 5. The weights at 6 and 7 are taken, i moves on
    // to 7, and the loop's own step lands on AGGREGATE at 8, giving agg 2.
    for (size_t i = 3 + n; i < c.size(); i++) {
      if (c[i] == "WEIGHTS") {
        for (size_t j = 0; j < n; j++) w.push_back(I(i + 1 + j));
        i += n;
      } else if (c[i] == "AGGREGATE") {
        // Anything but MIN or MAX gives 0, the same value as when AGGREGATE is absent, where Redis
        // sums.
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
    // The two ends have separate bits, so they combine: "(a" with "[c" gives 0x01, "[a" with "(c"
    // gives 0x10, and "(a" with "(c" gives 0x11.
    uint8_t t = (exMin ? 0x01 : 0) | (exMax ? 0x10 : 0);
    if (op == "ZLEXCOUNT") return N(db.ZLexCount(c[1], mn, mx, t));
    if (op == "ZREMRANGEBYLEX") return N(db.ZRemRangeByLex(c[1], mn, mx, t));
    int64_t off = 0, cnt = -1;
    // LIMIT itself is at 4, with the offset at 5 and the count at 6, hence the need for seven
    // words.
    if (c.size() > 6) off = I(5), cnt = I(6);
    return N(db.ZRangeByLex(c[1], mn, mx, t, off, cnt));
  }
  return "!unknown " + op;
}

// Undoes Join by splitting at the commas, so the members must not contain one. "[b,a]" becomes
// "[a,b]". Replies to other commands, and replies that are not lists, such as "ERR", pass through
// untouched.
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

// ---- comparison ----

namespace {

// Shortens a key for messages only; lookups and comparisons use the full key.
std::string Show(const std::string& key) {
  return key.size() > 40 ? key.substr(0, 20) + "...(" + std::to_string(key.size()) + " bytes)"
                         : key;
}

// Sorting removes the order of hash fields from the comparison, because the server may list them
// in another order than we do.
std::string ShowPairs(std::vector<std::pair<std::string, std::string>> p) {
  std::sort(p.begin(), p.end());
  V v;
  for (auto& [a, b] : p) v.push_back(a + "=" + b);
  return Join(v);
}

std::vector<std::pair<std::string, std::string>> PairUp(const V& flat) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i + 1 < flat.size(); i += 2) out.emplace_back(flat[i], flat[i + 1]);
  return out;
}

}  // namespace

namespace {

// Our raw records under one key of a type: its per-key record and its element records.
int64_t CountRecords(RedisDb& db, DataType type, const std::string& k) {
  // Walks the stored records themselves instead of trusting a size record, so elements left behind
  // by a deletion are counted too.
  auto count = [&](const std::string& prefix) {
    int64_t n = 0;
    auto it = db.NewIterator(prefix, dbpub::AfterBytes(prefix));
    for (bool ok = it->First(); ok; ok = it->Next()) n++;
    return n;
  };
  auto has = [&](const std::string& key) {
    // The key with a zero byte added is its direct successor in byte order. As an excluded upper
    // end it leaves room for the key alone, not for longer keys that begin with it.
    auto it = db.NewIterator(key, key + std::string(1, '\0'));
    return it->First() ? 1 : 0;
  };
  // Drops the fixed-width tail of an encoded key, 4 bytes for a list position and 8 for a score,
  // which leaves the prefix shared by all elements of that key.
  auto cut = [](std::string s, size_t n) { return s.substr(0, s.size() - n); };
  switch (type) {
    case DataType::KV:
      return has(EncodeKVKey(k));
    case DataType::HASH:
      return has(EncodeHSizeKey(k)) + count(EncodeHashKey(k, ""));
    case DataType::LIST:
      return has(EncodeLMetaKey(k)) + count(cut(EncodeListKey(k, 0), 4));
    case DataType::SET:
      return has(EncodeSSizeKey(k)) + count(EncodeSetKey(k, ""));
    case DataType::ZSET:
      return has(EncodeZSizeKey(k)) + count(EncodeZSetKey(k, "")) +
             count(cut(EncodeZScoreKey(k, 0, ""), 8));
  }
  return 0;
}

}  // namespace

std::vector<std::string> Compare(RedisDb& db, Server& srv, const Pools& pools,
                                 const std::set<std::string>& diverged) {
  std::vector<std::string> diffs;
  auto differ = [&](const std::string& what, const std::string& ours, const std::string& theirs) {
    if (ours != theirs) diffs.push_back(what + ": ours " + ours + ", redis-server " + theirs);
  };
  int64_t pooled = 0;  // our raw records under the keys of the pools
  for (const auto& [type, keys] : pools) {
    std::string tname(dbpub::String(type));
    auto scan = ScanAll(db, type);
    if (!scan) {
      diffs.push_back(tname + " scan: " + scan.error().String());
      // The keys of this type are then not added to pooled, so records they have also show up in
      // the last check below.
      continue;
    }
    std::set<std::string> listed(scan->begin(), scan->end());
    for (const auto& k : keys) {
      std::string what = tname + " " + Show(k);
      int64_t mine = CountRecords(db, type, k);
      // Counting and erasing come before the test for diverged. Otherwise the records of a
      // diverged key would be reported as lying outside the pools, and its name as well.
      pooled += mine;
      listed.erase(k);
      if (diverged.count(k)) continue;
      bool there = srv.Call({"EXISTS", k}) == "1";
      bool inScan = std::find(scan->begin(), scan->end(), k) != scan->end();
      int64_t records = 0;  // the raw records the server's content stands for
      switch (type) {
        case DataType::KV:
          differ(what, Ours(db, {"GET", k}), srv.Call({"GET", k}));
          records = there ? 1 : 0;
          break;
        case DataType::HASH: {
          V flat;
          srv.Call({"HGETALL", k}, &flat);
          auto ours = db.HGetAll(k);
          std::vector<std::pair<std::string, std::string>> got;
          if (ours) {
            for (const auto& p : *ours) got.emplace_back(p.Field, p.Value);
          }
          differ(what, ours ? ShowPairs(got) : "ERR", ShowPairs(PairUp(flat)));
          std::string n = srv.Call({"HLEN", k});
          differ(what + " HLEN", Ours(db, {"HLEN", k}), n);
          // One record per field plus the size record: 3 fields make 4. A key the server lacks
          // stands for none. Lists and sets follow the same rule.
          records = there ? std::stoll(n) + 1 : 0;
          break;
        }
        case DataType::LIST: {
          differ(what, Ours(db, {"LRANGE", k, "0", "-1"}), srv.Call({"LRANGE", k, "0", "-1"}));
          std::string n = srv.Call({"LLEN", k});
          differ(what + " LLEN", Ours(db, {"LLEN", k}), n);
          records = there ? std::stoll(n) + 1 : 0;
          break;
        }
        case DataType::SET: {
          differ(what, Ours(db, {"SMEMBERS", k}),
                 Unordered({"SMEMBERS"}, srv.Call({"SMEMBERS", k})));
          std::string n = srv.Call({"SCARD", k});
          differ(what + " SCARD", Ours(db, {"SCARD", k}), n);
          records = there ? std::stoll(n) + 1 : 0;
          break;
        }
        case DataType::ZSET: {
          // Our side adds the scores whether or not WITHSCORES is given, but the server needs the
          // word to send them.
          V all{"ZRANGE", k, "0", "-1", "WITHSCORES"};
          V flat;
          std::string theirs = srv.Call(all, &flat);
          differ(what, Ours(db, all), theirs);
          std::string n = srv.Call({"ZCARD", k});
          differ(what + " ZCARD", Ours(db, {"ZCARD", k}), n);
          // The member records, walked apart from the score records.
          auto zs = db.ZScan(k, "", 1 << 20, false, "");
          std::vector<std::pair<std::string, std::string>> got;
          if (zs) {
            for (const auto& p : *zs) got.emplace_back(p.Member, std::to_string(p.Score));
          }
          differ(what + " members", zs ? ShowPairs(got) : "ERR", ShowPairs(PairUp(flat)));
          // A member has two records, one by member and one by score, plus the size record for the
          // key: 3 members make 7.
          records = there ? 2 * std::stoll(n) + 1 : 0;
          break;
        }
      }
      // A set or sorted set that a store left empty keeps its size record of 0.
      bool emptyStore = !there && mine == 1 && inScan &&
                        (type == DataType::SET || type == DataType::ZSET) &&
                        Ours(db, {type == DataType::SET ? "SCARD" : "ZCARD", k}) == "0";
      // Accepted only if that size record is the sole one and reads 0. With a leftover element
      // mine is above 1, records stays 0, and the checks below report the key.
      if (emptyStore) records = 1;
      if (inScan != (records > 0)) {
        diffs.push_back(what + (inScan ? " is in our key scan" : " is missing from our key scan"));
      }
      differ(what + " raw records", std::to_string(mine), std::to_string(records));
    }
    // What is left in listed are names our scan found that no pool of this type holds.
    for (const auto& k : listed) diffs.push_back(tname + " " + Show(k) + " is outside the pool");
  }
  int64_t raw = 0;
  auto it = db.NewIterator("", "");
  for (bool ok = it->First(); ok; ok = it->Next()) raw++;
  // Catches records that belong to no pooled key, even if no scan lists them: 12 records in all
  // with 10 under the pools is reported as 2 against 0.
  differ("raw records outside the pools", std::to_string(raw - pooled), "0");
  return diffs;
}

// ---- the stores ----

const char* KindName(Store::Kind k) { return k == Store::Mem ? "MemKv" : "Engine"; }

Store::Store(Kind k) : kind_(k) {
  // The in-memory store leaves root_ empty and m_ null, which the destructor and Close check for.
  if (k == Mem) {
    kv_ = MemKv::New();
    return;
  }
  static std::atomic<int> n{0};
  // The process id separates test processes running side by side, and the counter separates stores
  // within one process. Clearing the directory first removes what an earlier process with the same
  // id may have left.
  root_ = (std::filesystem::temp_directory_path() /
           ("redis_diff_" + std::to_string(getpid()) + "_" + std::to_string(n++)))
              .string();
  std::filesystem::remove_all(root_);
  (void)Open();
}

Store::~Store() {
  // The store must be closed before its directory is removed from under it.
  Close();
  if (!root_.empty()) std::filesystem::remove_all(root_);
}

// On failure kv_ stays null, and ok() reports that; the constructor relies on this, as it drops
// the result.
bool Store::Open() {
  m_ = std::make_unique<MMDbMangaer>();
  if (!m_->init(root_, "level")) return false;
  auto kv = m_->Select("redisdiff", false);
  if (!kv) return false;
  kv_ = *kv;
  return true;
}

// Our handle goes first, since it came from the manager that is closed next. Calling this again,
// or without a manager, does nothing.
void Store::Close() {
  kv_.reset();
  if (m_) (void)m_->Close();
  m_.reset();
}

bool Store::Reopen() {
  if (kind_ == Mem) return true;
  Close();
  return Open();
}

}  // namespace tavmira::mimei::mmdb::redis::difftest
