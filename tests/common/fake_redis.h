// An in-memory RedisDataer for tests: keeps the raw bytes it is given, counts the commands
// it runs, and answers the commands the adapters use.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "api/redis.h"

namespace tavmira::api::testing {

// Answers redis commands from five ordinary maps, one for each kind of value, so the same key can
// hold a string and a hash at once. An implemented command goes through FAKE_CALL first, which
// logs its name in calls and hands out failNext if a test has set it; only then does it touch the
// maps. The other commands are stubs from FAKE_NO that return an error text. Sorted sets are kept
// by member and put into score order on a ranged read. There is no locking, so calls must not
// overlap.
class FakeRedis : public RedisDataer {
 public:
  // Tests may read or fill these maps directly. Many lookups use operator[], so a mere read can
  // leave an empty container behind: check the contents, not whether the key is present.
  std::map<std::string, std::string> strings;
  std::map<std::string, std::map<std::string, std::string>> hashes;
  std::map<std::string, std::deque<std::string>> lists;
  std::map<std::string, std::set<std::string>> sets;
  std::map<std::string, std::map<std::string, int64_t>> zsets;
  std::vector<std::string> calls;  // command names in the order run
  std::vector<std::string> scans;  // "start/inclusive/count" of each Scan
  pub::Error failNext;             // returned (once) by the next command when set

  using R64 = pub::Result<int64_t>;
  using RB = pub::Result<std::string>;
  using RL = pub::Result<ByteList>;
  using RF = pub::Result<std::vector<dbpub::FVPair>>;
  using RS = pub::Result<std::vector<dbpub::ScorePair>>;

// Must stand first in a command, since it returns from the enclosing method. The name is logged
// before failNext is looked at, so a command made to fail still shows in calls. The error is
// cleared before the return, which limits it to one command.
#define FAKE_CALL(name)      \
  calls.push_back(name);     \
  if (failNext) {            \
    auto e = failNext;       \
    failNext = pub::Error(); \
    return pub::Fail(e);     \
  }
// A stub neither logs its name nor uses up failNext: a call to Decr returns its own text, and the
// error waits for the next implemented command.
#define FAKE_NO(R, Name, ...) \
  R Name(__VA_ARGS__) override { return pub::FailText(#Name " is not in the fake"); }

  FAKE_NO(R64, Decr, std::string_view)
  FAKE_NO(R64, DecrBy, std::string_view, int64_t)
  R64 Del(const ByteList& keys) override {
    // Looks in strings alone; the other maps keep a key of that name. A key listed twice counts
    // once.
    FAKE_CALL("Del");
    int64_t n = 0;
    for (const auto& k : keys) n += int64_t(strings.erase(k));
    return n;
  }
  FAKE_NO(R64, Exists, std::string_view)
  RB Get(std::string_view key) override {
    FAKE_CALL("Get");
    // Uses find, so asking for a missing key does not create one that Scan would list. A miss
    // reads the same as a stored empty value.
    auto it = strings.find(std::string(key));
    return it == strings.end() ? std::string() : it->second;
  }
  FAKE_NO(RB, GetSet, std::string_view, std::string_view)
  FAKE_NO(R64, HClear, std::string_view)
  R64 HDel(std::string_view key, const ByteList& fields) override {
    FAKE_CALL("HDel");
    int64_t n = 0;
    for (const auto& f : fields) n += int64_t(hashes[std::string(key)].erase(f));
    return n;
  }
  RB HGet(std::string_view key, std::string_view field) override {
    FAKE_CALL("HGet");
    auto& h = hashes[std::string(key)];
    auto it = h.find(std::string(field));
    return it == h.end() ? std::string() : it->second;
  }
  RF HGetAll(std::string_view key) override {
    FAKE_CALL("HGetAll");
    std::vector<dbpub::FVPair> out;
    for (const auto& [f, v] : hashes[std::string(key)]) out.push_back({f, v});
    return out;
  }
  FAKE_NO(R64, HIncrBy, std::string_view, std::string_view, int64_t)
  FAKE_NO(R64, HKeyExists, std::string_view)
  RL HKeys(std::string_view key) override {
    FAKE_CALL("HKeys");
    ByteList out;
    for (const auto& [f, v] : hashes[std::string(key)]) out.push_back(f);
    return out;
  }
  R64 HLen(std::string_view key) override {
    FAKE_CALL("HLen");
    return int64_t(hashes[std::string(key)].size());
  }
  FAKE_NO(R64, HMclear, const ByteList&)
  RL HMget(std::string_view key, const ByteList& fields) override {
    FAKE_CALL("HMget");
    ByteList out;
    auto& h = hashes[std::string(key)];
    // One answer for each field asked, in the order asked, so callers can pair the lists by index.
    // count comes first because h[f] alone would add a missing field.
    for (const auto& f : fields) out.push_back(h.count(f) ? h[f] : std::string());
    return out;
  }
  pub::Status HMset(std::string_view key, const std::vector<dbpub::FVPair>& pairs) override {
    FAKE_CALL("HMset");
    for (const auto& p : pairs) hashes[std::string(key)][p.Field] = p.Value;
    return {};
  }
  FAKE_NO(RF, HRevScan, std::string_view, std::string_view, int64_t, bool, std::string_view)
  RF HScan(std::string_view key, std::string_view start, int64_t count, bool inclusive,
           std::string_view) override {
    FAKE_CALL("HScan");
    std::vector<dbpub::FVPair> out;
    // Pages in field order. With fields a, b, c, a start of a and a count of 2 give a, b when
    // inclusive and b, c when not. A count of zero or less gives nothing, unlike in Scan; the
    // unnamed last argument has no effect.
    for (const auto& [f, v] : hashes[std::string(key)])
      if ((inclusive ? f >= start : f > start) && int64_t(out.size()) < count)
        out.push_back({f, v});
    return out;
  }
  R64 HSet(std::string_view key, std::string_view field, std::string_view value) override {
    FAKE_CALL("HSet");
    auto& h = hashes[std::string(key)];
    // Asked before the write, which would make the field exist: 1 for a new field, 0 for an
    // overwrite.
    bool fresh = !h.count(std::string(field));
    h[std::string(field)] = std::string(value);
    return fresh ? 1 : 0;
  }
  FAKE_NO(RL, HValues, std::string_view)
  FAKE_NO(R64, Incr, std::string_view)
  R64 IncrBy(std::string_view key, int64_t delta) override {
    FAKE_CALL("IncrBy");
    auto& s = strings[std::string(key)];
    // A missing key counts as 0. The sum is stored back as decimal text for Get to read: a stored
    // 5 and a delta of -7 leave the string -2.
    int64_t v = (s.empty() ? 0 : std::stoll(s)) + delta;
    s = std::to_string(v);
    return v;
  }
  FAKE_NO(R64, LClear, std::string_view)
  RB LIndex(std::string_view key, int32_t index) override {
    FAKE_CALL("LIndex");
    auto& l = lists[std::string(key)];
    // Negative indexes count from the end: in a list of 3, -1 becomes 2, while -4 becomes -1 and
    // gives an empty string.
    if (index < 0) index += int32_t(l.size());
    return index < 0 || size_t(index) >= l.size() ? std::string() : l[size_t(index)];
  }
  FAKE_NO(R64, LKeyExists, std::string_view)
  R64 LLen(std::string_view key) override {
    FAKE_CALL("LLen");
    return int64_t(lists[std::string(key)].size());
  }
  FAKE_NO(R64, LMclear, const ByteList&)
  RB LPop(std::string_view key) override {
    FAKE_CALL("LPop");
    auto& l = lists[std::string(key)];
    if (l.empty()) return std::string();
    std::string v = l.front();
    l.pop_front();
    return v;
  }
  R64 LPush(std::string_view key, const ByteList& values) override {
    FAKE_CALL("LPush");
    auto& l = lists[std::string(key)];
    // Each value goes in front of the one before: pushing a, b onto a list holding c leaves b, a,
    // c.
    for (const auto& v : values) l.push_front(v);
    return int64_t(l.size());
  }
  RL LRange(std::string_view key, int32_t start, int32_t stop) override {
    FAKE_CALL("LRange");
    auto& l = lists[std::string(key)];
    int64_t n = int64_t(l.size());
    // Both ends are inclusive and negatives count from the end: with 3 entries, 0 to -1 becomes 0
    // to 2. The loop bounds cut off what lies outside, so -100 to 100 gives the whole list.
    int64_t a = start < 0 ? start + n : start, b = stop < 0 ? stop + n : stop;
    ByteList out;
    for (int64_t i = std::max<int64_t>(a, 0); i <= b && i < n; i++) out.push_back(l[size_t(i)]);
    return out;
  }
  pub::Status LSet(std::string_view key, int32_t index, std::string_view value) override {
    FAKE_CALL("LSet");
    auto& l = lists[std::string(key)];
    // Negative indexes are refused here, where LIndex would resolve them. A missing list has size
    // 0, so any index fails.
    if (index < 0 || size_t(index) >= l.size()) return pub::FailText("index out of range");
    l[size_t(index)] = std::string(value);
    return {};
  }
  FAKE_NO(pub::Status, LTrim, std::string_view, int64_t, int64_t)
  FAKE_NO(pub::Result<int32_t>, LTrimBack, std::string_view, int32_t)
  FAKE_NO(pub::Result<int32_t>, LTrimFront, std::string_view, int32_t)
  FAKE_NO(RL, MGet, const ByteList&)
  FAKE_NO(pub::Status, MSet, const std::vector<dbpub::KVPair>&)
  RB RPop(std::string_view key) override {
    FAKE_CALL("RPop");
    auto& l = lists[std::string(key)];
    if (l.empty()) return std::string();
    std::string v = l.back();
    l.pop_back();
    return v;
  }
  R64 RPush(std::string_view key, const ByteList& values) override {
    FAKE_CALL("RPush");
    auto& l = lists[std::string(key)];
    for (const auto& v : values) l.push_back(v);
    return int64_t(l.size());
  }
  FAKE_NO(RL, RevScan, dbpub::DataType, std::string_view, int64_t, bool, std::string_view)
  R64 SAdd(std::string_view key, const ByteList& members) override {
    FAKE_CALL("SAdd");
    int64_t n = 0;
    // insert tells whether the member was new, so repeats are not counted, even within one call.
    for (const auto& m : members) n += sets[std::string(key)].insert(m).second ? 1 : 0;
    return n;
  }
  R64 SCard(std::string_view key) override {
    FAKE_CALL("SCard");
    return int64_t(sets[std::string(key)].size());
  }
  FAKE_NO(R64, SClear, std::string_view)
  FAKE_NO(RL, SDiff, const ByteList&)
  FAKE_NO(R64, SDiffStore, std::string_view, const ByteList&)
  FAKE_NO(RL, SInter, const ByteList&)
  FAKE_NO(R64, SInterStore, std::string_view, const ByteList&)
  R64 SIsMember(std::string_view key, std::string_view member) override {
    FAKE_CALL("SIsMember");
    // A member answers 7 and not 1, so a caller that compares with 1 instead of testing for
    // non-zero takes it for absent.
    return int64_t(sets[std::string(key)].count(std::string(member)) ? 7 : 0);
  }
  FAKE_NO(R64, SKeyExists, std::string_view)
  FAKE_NO(R64, SMclear, const ByteList&)
  RL SMembers(std::string_view key) override {
    FAKE_CALL("SMembers");
    auto& s = sets[std::string(key)];
    return ByteList(s.begin(), s.end());
  }
  R64 SRem(std::string_view key, const ByteList& members) override {
    FAKE_CALL("SRem");
    int64_t n = 0;
    for (const auto& m : members) n += int64_t(sets[std::string(key)].erase(m));
    return n;
  }
  FAKE_NO(RL, SRevScan, std::string_view, std::string_view, int64_t, bool, std::string_view)
  FAKE_NO(RL, SScan, std::string_view, std::string_view, int64_t, bool, std::string_view)
  FAKE_NO(RL, SUnion, const ByteList&)
  FAKE_NO(R64, SUnionStore, std::string_view, const ByteList&)
  // Keys of the string space only.
  RL Scan(dbpub::DataType, std::string_view start, int64_t count, bool inclusive,
          std::string_view) override {
    FAKE_CALL("Scan");
    // Logged before count is adjusted, so the test sees what the caller passed: an exclusive scan
    // from k1 with count 0 is logged as k1/0/0.
    scans.push_back(std::string(start) + "/" + (inclusive ? "1" : "0") + "/" +
                    std::to_string(count));
    if (count < 1) count = 10;
    ByteList out;
    // Keys come in byte order, so a caller can go on from the last key of a page with inclusive
    // false.
    for (const auto& [k, v] : strings)
      if ((inclusive ? k >= start : k > start) && int64_t(out.size()) < count) out.push_back(k);
    return out;
  }
  pub::Status Set(std::string_view key, std::string_view value) override {
    FAKE_CALL("Set");
    strings[std::string(key)] = std::string(value);
    return {};
  }
  FAKE_NO(R64, SetNX, std::string_view, std::string_view)
  R64 ZAdd(std::string_view key, const std::vector<dbpub::ScorePair>& pairs) override {
    FAKE_CALL("ZAdd");
    int64_t n = 0;
    for (const auto& p : pairs) {
      auto& z = zsets[std::string(key)];
      // Only members new to the set count, so this must come before the assignment below. Adding a
      // member again replaces its score and adds 0.
      n += z.count(p.Member) ? 0 : 1;
      z[p.Member] = p.Score;
    }
    return n;
  }
  R64 ZCard(std::string_view key) override {
    FAKE_CALL("ZCard");
    auto it = zsets.find(std::string(key));
    return it == zsets.end() ? 0 : int64_t(it->second.size());
  }
  FAKE_NO(R64, ZClear, std::string_view)
  FAKE_NO(R64, ZCount, std::string_view, int64_t, int64_t)
  FAKE_NO(R64, ZIncrBy, std::string_view, int64_t, std::string_view)
  FAKE_NO(R64, ZInterStore, std::string_view, const ByteList&, const std::vector<int64_t>&, uint8_t)
  FAKE_NO(R64, ZKeyExists, std::string_view)
  FAKE_NO(R64, ZLexCount, std::string_view, std::string_view, std::string_view, uint8_t)
  FAKE_NO(R64, ZMclear, const ByteList&)
  RS ZRange(std::string_view key, int64_t start, int64_t stop) override {
    FAKE_CALL("ZRange");
    return Ranked(key, start, stop, false);
  }
  FAKE_NO(RL, ZRangeByLex, std::string_view, std::string_view, std::string_view, uint8_t, int64_t,
          int64_t)
  RS ZRangeByScore(std::string_view key, int64_t min, int64_t max, int64_t, int64_t) override {
    FAKE_CALL("ZRangeByScore");
    return ByScore(key, min, max, false);
  }
  FAKE_NO(RS, ZRangeByScoreGeneric, std::string_view, int64_t, int64_t, int64_t, int64_t, bool)
  FAKE_NO(RS, ZRangeGeneric, std::string_view, int64_t, int64_t, bool)
  FAKE_NO(R64, ZRank, std::string_view, std::string_view)
  R64 ZRem(std::string_view key, const ByteList& members) override {
    FAKE_CALL("ZRem");
    int64_t n = 0;
    for (const auto& m : members) n += int64_t(zsets[std::string(key)].erase(m));
    return n;
  }
  FAKE_NO(R64, ZRemRangeByLex, std::string_view, std::string_view, std::string_view, uint8_t)
  FAKE_NO(R64, ZRemRangeByRank, std::string_view, int64_t, int64_t)
  FAKE_NO(R64, ZRemRangeByScore, std::string_view, int64_t, int64_t)
  RS ZRevRange(std::string_view key, int64_t start, int64_t stop) override {
    FAKE_CALL("ZRevRange");
    return Ranked(key, start, stop, true);
  }
  RS ZRevRangeByScore(std::string_view key, int64_t min, int64_t max, int64_t, int64_t) override {
    FAKE_CALL("ZRevRangeByScore");
    // min stays the lower bound and max the upper one here too; only the order of the result is
    // turned.
    return ByScore(key, min, max, true);
  }
  FAKE_NO(R64, ZRevRank, std::string_view, std::string_view)
  FAKE_NO(RS, ZRevScan, std::string_view, std::string_view, int64_t, bool, std::string_view)
  FAKE_NO(RS, ZScan, std::string_view, std::string_view, int64_t, bool, std::string_view)
  R64 ZScore(std::string_view key, std::string_view member) override {
    FAKE_CALL("ZScore");
    auto& z = zsets[std::string(key)];
    auto it = z.find(std::string(member));
    // A missing member is an error, since 0 is a valid score.
    if (it == z.end()) return pub::FailText("zset score miss");
    return it->second;
  }
  FAKE_NO(R64, ZUnionStore, std::string_view, const ByteList&, const std::vector<int64_t>&, uint8_t)
#undef FAKE_NO
#undef FAKE_CALL

 private:
  // The map yields members in byte order and stable_sort keeps that order among equal scores; rev
  // then turns both. For a=2, b=1, c=2 the result is b, a, c, and with rev it is c, a, b.
  std::vector<dbpub::ScorePair> Sorted(std::string_view key, bool rev) {
    std::vector<dbpub::ScorePair> all;
    for (const auto& [m, s] : zsets[std::string(key)]) all.push_back({s, m});
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.Score < b.Score; });
    if (rev) std::reverse(all.begin(), all.end());
    return all;
  }
  // Ranks refer to the order after rev, so 0 is the highest score for ZRevRange. Both ends are
  // inclusive and negatives count from the end: with 3 members, -2 to -1 becomes 1 to 2. Ranks
  // outside the set are cut off.
  std::vector<dbpub::ScorePair> Ranked(std::string_view key, int64_t start, int64_t stop,
                                       bool rev) {
    auto all = Sorted(key, rev);
    int64_t n = int64_t(all.size());
    if (start < 0) start += n;
    if (stop < 0) stop += n;
    std::vector<dbpub::ScorePair> out;
    for (int64_t i = std::max<int64_t>(start, 0); i <= stop && i < n; i++)
      out.push_back(all[size_t(i)]);
    return out;
  }
  // Both bounds are inclusive and the order from Sorted is kept; a min above max matches nothing.
  std::vector<dbpub::ScorePair> ByScore(std::string_view key, int64_t min, int64_t max, bool rev) {
    std::vector<dbpub::ScorePair> out;
    for (const auto& sp : Sorted(key, rev))
      if (sp.Score >= min && sp.Score <= max) out.push_back(sp);
    return out;
  }
};

}  // namespace tavmira::api::testing
