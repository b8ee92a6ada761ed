// Sorted sets: a member key holding the score, a score key (big-endian score, then member)
// for ordered walks, and a size key.
#include <algorithm>
#include <unordered_map>

#include "mimei/mmdb/redis/internal.h"

namespace tavmira::mimei::mmdb::redis {

using pub::Fail;
using namespace detail;

namespace {

// The value stored under each score key. The walks below take score and member from the key itself
// and ignore this value.
const std::string kScoreValue(1, char(0x14));
// Limits for a walk over a whole set. They are not scores to be stored: ZAdd refuses both ends.
constexpr int64_t kWalkMin = INT64_MIN + 1;
constexpr int64_t kWalkMax = INT64_MAX;

// Refuses an empty member as well as an oversized one. zLexWalk relies on this when it treats an
// empty upper bound as lying below every member.
Status CheckZMember(std::string_view key, std::string_view m) {
  if (auto s = CheckKey(key); !s) return s;
  if (m.empty() || m.size() > MaxZSetMemberSize) return Fail(ErrZSetMemberSize);
  return {};
}

bool ScoreInRange(int64_t s) { return s >= MinScore && s <= MaxScore; }

// Applies a change in member count to the size key. zSetItem and zDelItem leave that key alone, so
// their callers must add up the changes and record the size in the same write body.
Result<int64_t> zIncrSize(IKvDbApi& v, std::string_view key, int64_t delta) {
  return IncrSize(v, EncodeZSizeKey(key), delta);
}

// Writes one member; 1 when it existed.
Result<int> zSetItem(IKvDbApi& v, std::string_view key, int64_t score, std::string_view member) {
  if (!ScoreInRange(score)) return Fail(ErrScoreOverflow);
  std::string mk = EncodeZSetKey(key, member);
  auto r = v.Get(mk);
  if (!r) return Fail(r.error());
  int existed = 0;
  if (*r) {
    auto old = Int64(*r);
    if (!old || (*r)->size() != 8) return Fail(ErrInteger);
    // The score is part of the score key, so without this delete a member moved from 1 to 4 would
    // turn up twice in score walks. It has to come before the Puts: with an unchanged score both
    // keys are the same, and a later delete would lose the entry.
    if (auto d = v.Delete(EncodeZScoreKey(key, *old, member)); !d) return Fail(d.error());
    existed = 1;
  }
  if (auto p = v.Put(mk, PutInt64(score)); !p) return Fail(p.error());
  if (auto p = v.Put(EncodeZScoreKey(key, score, member), kScoreValue); !p) return Fail(p.error());
  return existed;
}

// Removes one member; 1 when it was there.
Result<int> zDelItem(IKvDbApi& v, std::string_view key, std::string_view member, bool keepScore) {
  std::string mk = EncodeZSetKey(key, member);
  auto r = v.Get(mk);
  if (!r) return Fail(r.error());
  if (!*r) return 0;
  // With keepScore the caller already holds the score key and deletes it itself, so the stored
  // score need not be decoded.
  if (!keepScore) {
    if ((*r)->size() != 8) return Fail(ErrInteger);
    auto old = Int64(*r);
    if (auto d = v.Delete(EncodeZScoreKey(key, *old, member)); !d) return Fail(d.error());
  }
  if (auto d = v.Delete(mk); !d) return Fail(d.error());
  return 1;
}

Result<int64_t> zCard(IKvDbApi& v, std::string_view key) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  // The count comes from the size key alone, with no walk, so it is right only while every writer
  // keeps that key in step.
  return Int64(v.Get(EncodeZSizeKey(key)));
}

// The score-range walk: score keys with min <= score <= max in numeric order (member order
// within a score), reversed on request. Negative scores sort after the others in the stored
// order, so the range is walked in two parts split at zero.
template <class F>
Status zIterator(IKvDbApi& v, std::string_view key, int64_t min, int64_t max, int64_t offset,
                 int64_t count, bool reverse, F&& fn) {
  // An inverted range, a negative offset or a zero count succeeds without a call to fn. A negative
  // count means no limit.
  if (min > max || offset < 0 || count == 0) return {};
  std::pair<int64_t, int64_t> parts[2];
  int np = 0;
  // For example, -10..10 becomes {-10, -1} and {0, 10}, while 5..8 gives only the second part and
  // -5..-2 only the first.
  if (min < 0) parts[np++] = {min, std::min<int64_t>(max, -1)};
  if (max >= 0) parts[np++] = {std::max<int64_t>(min, 0), max};
  if (reverse && np == 2) std::swap(parts[0], parts[1]);
  // Both counters run across the two parts, so offset and count apply to the range as a whole.
  // With scores -5, 0 and 7, a reverse walk of -10..10 with offset 1 and count 1 skips 7, yields 0
  // and returns.
  int64_t skipped = 0, yielded = 0;
  for (int p = 0; p < np; p++) {
    // An empty member sorts before the real ones, so lo starts at the first member of the lowest
    // score. AfterBytes moves the end past the members of the highest score, which makes max
    // inclusive.
    std::string lo = EncodeZScoreKey(key, parts[p].first, "");
    std::string hi = dbpub::AfterBytes(EncodeZScoreKey(key, parts[p].second, ""));
    auto it = v.NewIterator(lo, hi);
    for (bool ok = reverse ? it->Last() : it->First(); ok; ok = reverse ? it->Prev() : it->Next()) {
      if (skipped < offset) {
        skipped++;
        continue;
      }
      Result<bool> r = fn(it->Key(), it->Value());
      if (!r) return Fail(r.error());
      yielded++;
      // A false from fn ends the whole walk with success, including a part not yet begun.
      if (!*r || (count >= 0 && yielded >= count)) return {};
    }
    // The loop ends the same way when the keys run out and when a read fails. Without this test a
    // failed read would pass for a short result.
    if (auto e = it->Error()) return Fail(e);
  }
  return {};
}

// Deletes the members with their scores and counts them off the size; how many there were.
Result<int64_t> zDelMembers(IKvDbApi& v, std::string_view key,
                            const std::vector<std::string>& members) {
  int64_t n = 0;
  for (const auto& m : members) {
    // An absent member adds 0. So does a repeat of one already removed, which relies on reads
    // through v seeing the earlier deletes of the same body.
    auto r = zDelItem(v, key, m, false);
    if (!r) return Fail(r.error());
    n += *r;
  }
  if (auto c = zIncrSize(v, key, -n); !c) return Fail(c.error());
  return n;
}

Result<std::vector<ScorePair>> zRange(IKvDbApi& v, std::string_view key, int64_t min, int64_t max,
                                      int64_t offset, int64_t count, bool reverse) {
  // Only the upper limit is tested, so an empty key gives an empty result here, where CheckKey
  // would refuse it.
  if (key.size() > MaxKeySize) return Fail(ErrKeySize);
  std::vector<ScorePair> out;
  if (offset < 0) return out;
  // Only a limit of 1 to 1024 is used as a size hint. A larger count is no promise that so many
  // members exist, so the vector starts at 64 and grows.
  out.reserve(count >= 1 && count <= 1024 ? size_t(count) : 64);
  // An unlimited reverse range from offset 0 holds the same pairs whichever way it is walked, so
  // it is read forwards and turned round in memory. With an offset or a limit the direction
  // decides which pairs are picked, so those walk backwards.
  bool whole = reverse && offset == 0 && count < 0;
  auto s = zIterator(v, key, min, max, offset, count, reverse && !whole,
                     [&](std::string_view k, std::string_view) -> Result<bool> {
                       auto d = DecodeZScoreKey(k);
                       if (d) out.push_back(ScorePair{d->score, std::move(d->member)});
                       return true;
                     });
  if (!s) return Fail(s.error());
  if (whole) std::reverse(out.begin(), out.end());
  return out;
}

// A rank range as zIterator takes it: entries to skip, then entries to yield. The default offset
// of -1 marks an empty range, for which zIterator yields nothing.
struct OffCount {
  int64_t offset = -1, count = 0;
};

// Turns inclusive ranks into an offset and a count. Negative ranks count from the end, and only
// they cost a read of the size. With six members, -2..-1 becomes 4..5, which is offset 4 and count
// 2.
Result<OffCount> zParseLimit(IKvDbApi& v, std::string_view key, int64_t start, int64_t stop) {
  if (start < 0 || stop < 0) {
    auto n = zCard(v, key);
    if (!n) return Fail(n.error());
    if (start < 0) start += *n;
    // A start before the first member is clamped: -100 in a set of three gives -97, then 0. A stop
    // that is still negative after the addition is not clamped; it falls below start and makes the
    // range empty.
    if (start < 0) start = 0;
    if (start >= *n) return OffCount{};
    if (stop < 0) stop += *n;
  }
  if (stop < start) return OffCount{};
  // 0 .. 2^63-1 holds 2^63 ranks, one more than a count can: no limit is the same then.
  uint64_t n = uint64_t(stop) - uint64_t(start) + 1;
  return OffCount{start, n > uint64_t(INT64_MAX) ? -1 : int64_t(n)};
}

// A rank has no index of its own, so this walks all scores in order and steps over the entries
// before the offset.
Result<std::vector<ScorePair>> zRangeGeneric(IKvDbApi& v, std::string_view key, int64_t start,
                                             int64_t stop, bool reverse) {
  auto l = zParseLimit(v, key, start, stop);
  if (!l) return Fail(l.error());
  return zRange(v, key, kWalkMin, kWalkMax, l->offset, l->count, reverse);
}

Result<int64_t> zRemRange(IKvDbApi& v, std::string_view key, int64_t min, int64_t max,
                          int64_t offset, int64_t count) {
  if (key.size() > MaxKeySize) return Fail(ErrKeySize);
  // The keys are gathered first and deleted once the walk is over, so nothing is removed under an
  // open iterator.
  std::vector<std::string> keys;
  auto s = zIterator(v, key, min, max, offset, count, false,
                     [&](std::string_view k, std::string_view) -> Result<bool> {
                       keys.emplace_back(k);
                       return true;
                     });
  if (!s) return Fail(s.error());
  int64_t n = 0;
  for (const auto& k : keys) {
    auto d = DecodeZScoreKey(k);
    if (!d) continue;
    // keepScore is true because k is the score key itself, deleted just below.
    auto r = zDelItem(v, key, d->member, true);
    if (!r) return Fail(r.error());
    if (auto x = v.Delete(k); !x) return Fail(x.error());
    n += *r;
  }
  if (auto c = zIncrSize(v, key, -n); !c) return Fail(c.error());
  return n;
}

}  // namespace

Result<int64_t> RedisDb::ZAdd(std::string_view key, const std::vector<ScorePair>& pairs) {
  if (pairs.empty()) return 0;
  // All pairs are tested before the write begins, so one bad pair leaves the set as it was.
  for (const auto& p : pairs) {
    if (auto s = CheckZMember(key, p.Member); !s) return Fail(s.error());
    if (!ScoreInRange(p.Score)) return Fail(ErrScoreOverflow);
  }
  int64_t n = 0;
  auto s = doWriteWork([&](IKvDbApi& v) -> Status {
    // Reset inside the body, so that a repeated run would start its count afresh.
    n = 0;
    for (const auto& p : pairs) {
      auto r = zSetItem(v, key, p.Score, p.Member);
      if (!r) return Fail(r.error());
      // Updates are not counted. Given {1, "n"} and {2, "n"} on a new set, the first pair adds the
      // member and the second only moves its score, so the result and the growth in size are both
      // 1.
      if (*r == 0) n++;
    }
    if (auto c = zIncrSize(v, key, n); !c) return Fail(c.error());
    return {};
  });
  if (!s) return Fail(s.error());
  return n;
}

Result<int64_t> RedisDb::ZRem(std::string_view key, const std::vector<std::string>& members) {
  // An empty list succeeds before the key is looked at, even if the key is oversized.
  if (members.empty()) return 0;
  for (const auto& m : members) {
    if (auto s = CheckZMember(key, m); !s) return Fail(s.error());
  }
  return writeResult<int64_t>([&](IKvDbApi& v) { return zDelMembers(v, key, members); });
}

Result<int64_t> RedisDb::ZScore(std::string_view key, std::string_view member) {
  if (auto s = CheckZMember(key, member); !s) return Fail(s.error());
  int64_t score = INT64_MIN;
  auto s = doReadWork([&](IKvDbApi& v) -> Status {
    auto r = v.Get(EncodeZSetKey(key, member));
    if (!r) return Fail(r.error());
    // A missing member is an error here, whereas zrank reports it as -1.
    if (!*r) return Fail(ErrScoreMiss);
    if ((*r)->size() != 8) return Fail(ErrInteger);
    score = *Int64(*r);
    return {};
  });
  if (!s) return Fail(s.error());
  return score;
}

// Changes a score by delta and returns the new one. A missing member starts from 0 and is created.
Result<int64_t> RedisDb::ZIncrBy(std::string_view key, int64_t delta, std::string_view member) {
  if (auto s = CheckZMember(key, member); !s) return Fail(s.error());
  int64_t score = 0;
  auto s = doWriteWork([&](IKvDbApi& v) -> Status {
    std::string mk = EncodeZSetKey(key, member);
    auto r = v.Get(mk);
    if (!r) return Fail(r.error());
    int64_t old = 0;
    if (*r) {
      if ((*r)->size() != 8) return Fail(ErrInteger);
      old = *Int64(*r);
    }
    score = int64_t(uint64_t(old) + uint64_t(delta));
    if (!ScoreInRange(score)) return Fail(ErrScoreOverflow);
    // A new member raises the size, while an existing one must lose the score key built from its
    // old score. That delete precedes the Puts because a delta of 0 gives the same key again.
    if (!*r) {
      if (auto c = zIncrSize(v, key, 1); !c) return Fail(c.error());
    } else if (auto d = v.Delete(EncodeZScoreKey(key, old, member)); !d) {
      return d;
    }
    if (auto p = v.Put(mk, PutInt64(score)); !p) return p;
    return v.Put(EncodeZScoreKey(key, score, member), kScoreValue);
  });
  if (!s) return Fail(s.error());
  return score;
}

Result<int64_t> RedisDb::ZCard(std::string_view key) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  return readResult<int64_t>([&](IKvDbApi& v) { return zCard(v, key); });
}

// Existence is judged by the size key, not by members. A store with an empty result writes a size
// of 0, so its destination still exists.
Result<int64_t> RedisDb::ZKeyExists(std::string_view key) {
  return KeyExists([this](const Body& b) { return doReadWork(b); }, key, EncodeZSizeKey(key));
}

// Counts by walking the range, both ends included, so the cost grows with the number of matches.
Result<int64_t> RedisDb::ZCount(std::string_view key, int64_t min, int64_t max) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  int64_t n = 0;
  auto s = doReadWork([&](IKvDbApi& v) -> Status {
    n = 0;
    return zIterator(v, key, min, max, 0, -1, false,
                     [&](std::string_view, std::string_view) -> Result<bool> {
                       n++;
                       return true;
                     });
  });
  if (!s) return Fail(s.error());
  return n;
}

// Finds the rank by counting entries from the lowest score, or from the highest when reversed,
// until the member is met. Its score is read first and bounds the walk. With scores -5, 0 and 7,
// the reverse rank of -5 is found at the third entry and is 2. An absent member gives -1.
Result<int64_t> RedisDb::zrank(std::string_view key, std::string_view member, bool reverse) {
  if (auto s = CheckZMember(key, member); !s) return Fail(s.error());
  int64_t rank = -1;
  auto s = doReadWork([&](IKvDbApi& v) -> Status {
    rank = -1;
    auto r = v.Get(EncodeZSetKey(key, member));
    if (!r) return Fail(r.error());
    if (!*r) return {};
    if ((*r)->size() != 8) return Fail(ErrInteger);
    int64_t score = *Int64(*r);
    int64_t n = 0;
    auto w = zIterator(v, key, reverse ? score : kWalkMin, reverse ? kWalkMax : score, 0, -1,
                       reverse, [&](std::string_view k, std::string_view) -> Result<bool> {
                         n++;
                         auto d = DecodeZScoreKey(k);
                         // Other members may share the score, so the member has to match too.
                         if (d && d->score == score && d->member == member) {
                           rank = n - 1;
                           return false;
                         }
                         return true;
                       });
    return w;
  });
  if (!s) return Fail(s.error());
  return rank;
}

Result<int64_t> RedisDb::ZRank(std::string_view key, std::string_view member) {
  return zrank(key, member, false);
}
Result<int64_t> RedisDb::ZRevRank(std::string_view key, std::string_view member) {
  return zrank(key, member, true);
}

Result<std::vector<ScorePair>> RedisDb::ZRangeGeneric(std::string_view key, int64_t start,
                                                      int64_t stop, bool reverse) {
  return readResult<std::vector<ScorePair>>(
      [&](IKvDbApi& v) { return zRangeGeneric(v, key, start, stop, reverse); });
}
Result<std::vector<ScorePair>> RedisDb::ZRange(std::string_view key, int64_t start, int64_t stop) {
  return ZRangeGeneric(key, start, stop, false);
}
Result<std::vector<ScorePair>> RedisDb::ZRevRange(std::string_view key, int64_t start,
                                                  int64_t stop) {
  return ZRangeGeneric(key, start, stop, true);
}

Result<std::vector<ScorePair>> RedisDb::zRangeByScoreGeneric(std::string_view key, int64_t min,
                                                             int64_t max, int64_t offset,
                                                             int64_t count, bool reverse) {
  return readResult<std::vector<ScorePair>>(
      [&](IKvDbApi& v) { return zRange(v, key, min, max, offset, count, reverse); });
}
Result<std::vector<ScorePair>> RedisDb::ZRangeByScore(std::string_view key, int64_t min,
                                                      int64_t max, int64_t offset, int64_t count) {
  return zRangeByScoreGeneric(key, min, max, offset, count, false);
}
// min and max keep their low-to-high order here; swapping them gives an empty range. The offset
// counts from the high end.
Result<std::vector<ScorePair>> RedisDb::ZRevRangeByScore(std::string_view key, int64_t min,
                                                         int64_t max, int64_t offset,
                                                         int64_t count) {
  return zRangeByScoreGeneric(key, min, max, offset, count, true);
}
Result<std::vector<ScorePair>> RedisDb::ZRangeByScoreGeneric(std::string_view key, int64_t min,
                                                             int64_t max, int64_t offset,
                                                             int64_t count, bool reverse) {
  return zRangeByScoreGeneric(key, min, max, offset, count, reverse);
}

// ---- removals by range ----

Result<int64_t> RedisDb::ZRemRangeByScore(std::string_view key, int64_t min, int64_t max) {
  return writeResult<int64_t>([&](IKvDbApi& v) { return zRemRange(v, key, min, max, 0, -1); });
}

Result<int64_t> RedisDb::ZRemRangeByRank(std::string_view key, int64_t start, int64_t stop) {
  // Tested before an empty range can end the command.
  if (key.size() > MaxKeySize) return Fail(ErrKeySize);
  int64_t n = 0;
  auto s = doWriteWork([&](IKvDbApi& v) -> Status {
    n = 0;
    auto l = zParseLimit(v, key, start, stop);
    if (!l) return Fail(l.error());
    // An empty rank range ends here, without touching the size key.
    if (l->offset < 0) return {};
    auto r = zRemRange(v, key, kWalkMin, kWalkMax, l->offset, l->count);
    if (!r) return Fail(r.error());
    n = *r;
    return {};
  });
  if (!s) return Fail(s.error());
  return n;
}

// Returns the number of members removed, unlike ZMclear, which returns a number of keys.
Result<int64_t> RedisDb::ZClear(std::string_view key) {
  return ZRemRangeByScore(key, kWalkMin, kWalkMax);
}

// Every key is tested before the first removal; the number of keys given, a key given twice
// counted twice.
Result<int64_t> RedisDb::ZMclear(const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    if (k.size() > MaxKeySize) return Fail(ErrKeySize);
  }
  // Repeats are dropped so that each set is walked once.
  auto once = Distinct(keys);
  auto s = doWriteWork([&](IKvDbApi& v) -> Status {
    for (const auto& k : once) {
      if (auto r = zRemRange(v, k, kWalkMin, kWalkMax, 0, -1); !r) return Fail(r.error());
    }
    return {};
  });
  if (!s) return Fail(s.error());
  return int64_t(keys.size());
}

// ---- stores ----

Result<int64_t> RedisDb::zStoreGeneric(std::string_view dest, const std::vector<std::string>& keys,
                                       const std::vector<int64_t>& weights, uint8_t aggregate,
                                       bool inter) {
  if (aggregate > AggregateMax) return Fail(ErrAggregate);
  if (keys.empty()) return Fail(ErrSrcKeyNumber);
  // An empty weight list stands for a weight of 1 on every source.
  if (!weights.empty() && weights.size() != keys.size()) return Fail(ErrWeightNumber);
  auto agg = [aggregate](int64_t a, int64_t b) -> int64_t {
    switch (aggregate) {
      case AggregateMin:
        return std::min(a, b);
      case AggregateMax:
        return std::max(a, b);
      default:
        return int64_t(uint64_t(a) + uint64_t(b));
    }
  };
  auto weight = [&](size_t i) -> int64_t { return weights.empty() ? 1 : weights[i]; };
  auto mul = [](int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); };
  int64_t n = 0;
  auto s = doWriteWork([&](IKvDbApi& v) -> Status {
    n = 0;
    if (auto c = CheckKey(dest); !c) return c;
    std::unordered_map<std::string, int64_t> acc;
    for (size_t i = 0; i < keys.size(); i++) {
      if (auto c = CheckKey(keys[i]); !c) return c;
      // Each source is read in full into memory before the destination is touched, so dest may
      // itself be one of the sources.
      auto ms = zRangeGeneric(v, keys[i], 0, -1, false);
      if (!ms) return Fail(ms.error());
      // A union folds every source into acc; an intersection does so with the first only, to have
      // a set to narrow down. With weights 2 and 10 and AggregateMax, a member scored 2 and 3 ends
      // as max(4, 30) = 30.
      if (!inter || i == 0) {
        for (auto& p : *ms) {
          int64_t w = mul(p.Score, weight(i));
          auto [it, fresh] = acc.try_emplace(std::move(p.Member), w);
          if (!fresh) it->second = agg(it->second, w);
        }
      } else {
        // Only members already in acc are carried over, so after the last source it holds those
        // found in all of them. An absent source empties it.
        std::unordered_map<std::string, int64_t> next;
        for (auto& p : *ms) {
          auto it = acc.find(p.Member);
          if (it == acc.end()) continue;
          next.emplace(std::move(p.Member), agg(it->second, mul(p.Score, weight(i))));
        }
        acc = std::move(next);
      }
    }
    // The results are tested before the old content of dest is removed, so a score out of range is
    // reported before any write.
    for (const auto& [m, sc] : acc) {
      if (!ScoreInRange(sc)) return Fail(ErrScoreOverflow);
    }
    if (auto r = zRemRange(v, dest, kWalkMin, kWalkMax, 0, -1); !r) return Fail(r.error());
    for (const auto& [m, sc] : acc) {
      if (auto r = zSetItem(v, dest, sc, m); !r) return Fail(r.error());
    }
    n = int64_t(acc.size());
    // The size is set outright, since zSetItem does not count its additions. It is written even
    // when n is 0.
    return v.Put(EncodeZSizeKey(dest), PutInt64(n));
  });
  if (!s) return Fail(s.error());
  return n;
}

Result<int64_t> RedisDb::ZUnionStore(std::string_view dest, const std::vector<std::string>& keys,
                                     const std::vector<int64_t>& weights, uint8_t aggregate) {
  return zStoreGeneric(dest, keys, weights, aggregate, false);
}
Result<int64_t> RedisDb::ZInterStore(std::string_view dest, const std::vector<std::string>& keys,
                                     const std::vector<int64_t>& weights, uint8_t aggregate) {
  return zStoreGeneric(dest, keys, weights, aggregate, true);
}

// ---- lexical ranges ----

namespace {

// Walks member keys in byte order, with scores playing no part. An unset or empty min starts at
// the first member, and an unset max runs to the last.
template <class F>
Status zLexWalk(IKvDbApi& v, std::string_view key, const Bytes& min, const Bytes& max, uint8_t type,
                F&& fn) {
  std::string prefix = ElemPrefix(ZSetType, key);
  bool hasMin = min && !min->empty();
  std::string lo = hasMin ? EncodeZSetKey(key, *min) : prefix;
  // The walk includes its lower end, so an excluded min is dropped in the callback by comparing
  // keys.
  bool exMin = hasMin && (type & dbpub::Range::kMinExcluded);
  std::string hi;
  if (!max) {
    hi = dbpub::AfterBytes(prefix);
  } else {
    hi = EncodeZSetKey(key, *max);
    if (max->empty()) return {};  // below every member
    // The upper end is exclusive. A zero byte appended to the key gives the smallest key after
    // max, which brings max itself in.
    if (!(type & dbpub::Range::kMaxExcluded)) hi.push_back('\0');
  }
  // Covers a min above max, and equal bounds when max is excluded.
  if (hi <= lo) return {};
  return WalkRange(v, lo, hi, [&](std::string_view k, std::string_view val) -> Result<bool> {
    if (exMin && k == lo) return true;
    return fn(k, val);
  });
}

}  // namespace

Result<std::vector<std::string>> RedisDb::ZRangeByLexOpt(std::string_view key, const Bytes& min,
                                                         const Bytes& max, uint8_t rangeType,
                                                         int64_t offset, int64_t count) {
  std::vector<std::string> out;
  auto s = doReadWork([&](IKvDbApi& v) -> Status {
    out.clear();
    if (offset < 0 || count == 0) return {};
    out.reserve(16);
    int64_t skipped = 0;
    return zLexWalk(v, key, min, max, rangeType,
                    [&](std::string_view k, std::string_view) -> Result<bool> {
                      if (skipped < offset) {
                        skipped++;
                        return true;
                      }
                      auto d = DecodeZSetKey(k);
                      if (d) out.push_back(std::move(d->elem));
                      // Returning false ends the walk once count members are held; a negative
                      // count never does.
                      return count < 0 || int64_t(out.size()) < count;
                    });
  });
  if (!s) return Fail(s.error());
  return out;
}

Result<int64_t> RedisDb::ZLexCountOpt(std::string_view key, const Bytes& min, const Bytes& max,
                                      uint8_t rangeType) {
  int64_t n = 0;
  auto s = doReadWork([&](IKvDbApi& v) -> Status {
    n = 0;
    return zLexWalk(v, key, min, max, rangeType,
                    [&](std::string_view, std::string_view) -> Result<bool> {
                      n++;
                      return true;
                    });
  });
  if (!s) return Fail(s.error());
  return n;
}

Result<int64_t> RedisDb::ZRemRangeByLexOpt(std::string_view key, const Bytes& min, const Bytes& max,
                                           uint8_t rangeType) {
  int64_t n = 0;
  auto s = doWriteWork([&](IKvDbApi& v) -> Status {
    n = 0;
    // The names are gathered before anything is deleted. zDelMembers then looks up each member's
    // score, which the member key does not hold, so that the score key goes too and the size is
    // adjusted.
    std::vector<std::string> members;
    auto w = zLexWalk(v, key, min, max, rangeType,
                      [&](std::string_view k, std::string_view) -> Result<bool> {
                        auto d = DecodeZSetKey(k);
                        if (d) members.push_back(std::move(d->elem));
                        return true;
                      });
    if (!w) return w;
    auto r = zDelMembers(v, key, members);
    if (!r) return Fail(r.error());
    n = *r;
    return {};
  });
  if (!s) return Fail(s.error());
  return n;
}

}  // namespace tavmira::mimei::mmdb::redis
