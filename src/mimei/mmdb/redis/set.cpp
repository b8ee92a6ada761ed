// Sets: one record per member (value 0x00) and a size record.
#include <unordered_set>

#include "mimei/mmdb/redis/internal.h"

namespace tavmira::mimei::mmdb::redis {

using pub::Fail;
using namespace detail;

namespace {

// The value must not be empty, because an empty value commits as a deletion and the member would
// vanish. The count constructor is needed, since a literal "\0" would convert to an empty string.
const std::string kSetValue(1, '\0');

Status CheckMember(std::string_view m) {
  if (m.empty() || m.size() > MaxSetMemberSize) return Fail(ErrSetMemberSize);
  return {};
}

// Loads the whole set into memory. A key without records gives an empty list, so the combinations
// treat a missing set as an empty one.
Result<std::vector<std::string>> sMembers(IKvDbApi& v, std::string_view key) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  std::vector<std::string> out;
  auto s = WalkPrefix(v, ElemPrefix(SetType, key),
                      [&](std::string_view k, std::string_view) -> Result<bool> {
                        auto d = DecodeSetKey(k);
                        if (!d) return Fail(d.error());
                        out.push_back(std::move(d->elem));
                        return true;
                      });
  if (!s) return Fail(s.error());
  return out;
}

// Removes the member records and the size record together. The key is not checked here;
// sStoreGeneric does that before it calls.
Result<int64_t> sDelete(IKvDbApi& v, std::string_view key) {
  std::string prefix = ElemPrefix(SetType, key);
  return DeleteItems(v, prefix, dbpub::AfterBytes(prefix), EncodeSSizeKey(key));
}

using MemberSet = std::unordered_set<std::string>;

// The combinations test every key before they read, so that stopping early at an empty
// result never hides a bad key.
Result<MemberSet> sDiffGeneric(IKvDbApi& v, const std::vector<std::string>& keys) {
  MemberSet acc;
  if (auto c = CheckKeys(keys); !c) return Fail(c.error());
  // No keys give an empty result, and the return also protects the access to keys[0] below.
  if (keys.empty()) return acc;
  auto first = sMembers(v, keys[0]);
  if (!first) return Fail(first.error());
  acc.insert(first->begin(), first->end());
  // Once nothing is left, further sets cannot change the result and are not read. For example, {a,
  // b, c} minus {b} minus {c, d} leaves {a}.
  for (size_t i = 1; i < keys.size() && !acc.empty(); i++) {
    auto ms = sMembers(v, keys[i]);
    if (!ms) return Fail(ms.error());
    for (const auto& m : *ms) acc.erase(m);
  }
  return acc;
}

// Narrows the first set by each following one, holding just the running result and the set being
// read.
Result<MemberSet> sInterGeneric(IKvDbApi& v, const std::vector<std::string>& keys) {
  MemberSet acc;
  if (auto c = CheckKeys(keys); !c) return Fail(c.error());
  if (keys.empty()) return acc;
  auto first = sMembers(v, keys[0]);
  if (!first) return Fail(first.error());
  acc.insert(first->begin(), first->end());
  for (size_t i = 1; i < keys.size(); i++) {
    if (acc.empty()) return MemberSet{};
    auto ms = sMembers(v, keys[i]);
    if (!ms) return Fail(ms.error());
    // One empty or missing set makes the whole intersection empty, so the remaining sets are not
    // read.
    if (ms->empty()) return MemberSet{};
    // A member survives if it is in both sets: {a, b, c} with {b, c, d} gives {b, c}. Filling a
    // new set avoids erasing from acc while it is being searched.
    MemberSet next;
    for (auto& m : *ms) {
      if (acc.count(m)) next.insert(std::move(m));
    }
    acc = std::move(next);
  }
  return acc;
}

// No check up front is needed here: every set is read, so sMembers meets each bad key and the call
// fails all the same.
Result<MemberSet> sUnionGeneric(IKvDbApi& v, const std::vector<std::string>& keys) {
  MemberSet acc;
  for (const auto& k : keys) {
    auto ms = sMembers(v, k);
    if (!ms) return Fail(ms.error());
    for (auto& m : *ms) acc.insert(std::move(m));
  }
  return acc;
}

// The numbers only tell the three cases apart inside this code and are never stored.
constexpr int kUnion = 51, kDiff = 52, kInter = 53;

Result<MemberSet> sCombine(IKvDbApi& v, const std::vector<std::string>& keys, int kind) {
  switch (kind) {
    case kUnion:
      return sUnionGeneric(v, keys);
    case kDiff:
      return sDiffGeneric(v, keys);
    // Intersection is the fallback, so a new kind needs its own case or it will quietly intersect.
    default:
      return sInterGeneric(v, keys);
  }
}

// The order of the result is unspecified, because it comes from a hash set.
std::vector<std::string> ToList(MemberSet s) {
  std::vector<std::string> out;
  out.reserve(s.size());
  for (auto it = s.begin(); it != s.end();) {
    // Elements of a set are const, so taking the node out is what allows the string to be moved
    // instead of copied. The iterator has to step on first, since it would otherwise point into
    // the removed node.
    auto node = s.extract(it++);
    out.push_back(std::move(node.value()));
  }
  return out;
}

}  // namespace

// Key and members are tested before the first write, so a refused call changes nothing. A
// member given twice counts once: each read sees the writes before it.
Result<int64_t> RedisDb::SAdd(std::string_view key, const std::vector<std::string>& members) {
  for (const auto& m : members) {
    if (auto c = CheckKey(key); !c) return Fail(c.error());
    if (auto c = CheckMember(m); !c) return Fail(c.error());
  }
  int64_t n = 0;
  auto s = doWriteWork([&](IKvDbApi& v) -> Status {
    // The body runs again after a commit conflict; without the reset the count of the abandoned
    // attempt would be added to the new one.
    n = 0;
    for (const auto& m : members) {
      std::string mk = EncodeSetKey(key, m);
      auto r = v.Get(mk);
      if (!r) return Fail(r.error());
      // Only new members count. Adding a, b, b to a set that holds a gives 1: a is found, the
      // first b is new, and the second b sees the first one's write.
      if (!*r) n++;
      if (auto p = v.Put(mk, kSetValue); !p) return p;
    }
    // The size changes in the same transaction as the members, so the two cannot drift apart if
    // the commit fails.
    if (auto c = IncrSize(v, EncodeSSizeKey(key), n); !c) return Fail(c.error());
    return {};
  });
  if (!s) return Fail(s.error());
  return n;
}

// The lookups go through one iterator opened before the deletions, which reads as of its
// opening: a member given twice is looked up and counted once.
Result<int64_t> RedisDb::SRem(std::string_view key, const std::vector<std::string>& members) {
  for (const auto& m : members) {
    if (auto c = CheckKey(key); !c) return Fail(c.error());
    if (auto c = CheckMember(m); !c) return Fail(c.error());
  }
  // The iterator below does not see the deletions, so a repeated member would be found and counted
  // a second time.
  auto once = Distinct(members);
  int64_t n = 0;
  auto s = doWriteWork([&](IKvDbApi& v) -> Status {
    n = 0;
    auto it = v.NewIterator("", "");
    for (const auto& m : once) {
      std::string mk = EncodeSetKey(key, m);
      if (!Find(*it, mk)) continue;
      if (auto d = v.Delete(mk); !d) return d;
      n++;
    }
    // A failed lookup can look like an absent member, so the iterator's error is tested before the
    // count is used.
    if (auto e = it->Error()) return Fail(e);
    it.reset();
    // Subtracts what was really removed: removing a, x, a from {a, b} takes 1 off the size.
    if (auto c = IncrSize(v, EncodeSSizeKey(key), -n); !c) return Fail(c.error());
    return {};
  });
  if (!s) return Fail(s.error());
  return n;
}

// Answers from the size record without walking the members, so it is as right as the writers keep
// that record. A missing record reads as 0.
Result<int64_t> RedisDb::SCard(std::string_view key) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  return readResult<int64_t>([&](IKvDbApi& v) { return Int64(v.Get(EncodeSSizeKey(key))); });
}

// Existence is judged by the size record as well, not by looking for a member.
Result<int64_t> RedisDb::SKeyExists(std::string_view key) {
  return KeyExists([this](const Body& b) { return doReadWork(b); }, key, EncodeSSizeKey(key));
}

// One direct lookup of the member's record; the size record plays no part.
Result<int64_t> RedisDb::SIsMember(std::string_view key, std::string_view member) {
  int64_t n = 0;
  std::string mk = EncodeSetKey(key, member);
  auto s = doReadWork([&](IKvDbApi& v) -> Status {
    auto r = v.Get(mk);
    if (!r) return Fail(r.error());
    n = *r ? 1 : 0;
    return {};
  });
  if (!s) return Fail(s.error());
  return n;
}

// The key is checked inside sMembers, so a bad one is refused after the read work has begun.
Result<std::vector<std::string>> RedisDb::SMembers(std::string_view key) {
  return readResult<std::vector<std::string>>([&](IKvDbApi& v) { return sMembers(v, key); });
}

namespace {
// Shared by the three read-only combinations. The result is assigned and not appended, so a
// repeated run of the body replaces the earlier list.
template <class W>
Result<std::vector<std::string>> sRead(W&& work, const std::vector<std::string>& keys, int kind) {
  std::vector<std::string> out;
  auto s = work([&](IKvDbApi& v) -> Status {
    auto r = sCombine(v, keys, kind);
    if (!r) return Fail(r.error());
    out = ToList(std::move(*r));
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}
}  // namespace

// The order of the keys matters: the result is the first set without the members of all the
// others.
Result<std::vector<std::string>> RedisDb::SDiff(const std::vector<std::string>& keys) {
  return sRead([this](const Body& b) { return doReadWork(b); }, keys, kDiff);
}
Result<std::vector<std::string>> RedisDb::SInter(const std::vector<std::string>& keys) {
  return sRead([this](const Body& b) { return doReadWork(b); }, keys, kInter);
}
Result<std::vector<std::string>> RedisDb::SUnion(const std::vector<std::string>& keys) {
  return sRead([this](const Body& b) { return doReadWork(b); }, keys, kUnion);
}

// Computes the combination before it replaces the destination, so the destination may be one
// of the sources.
Result<int64_t> RedisDb::sStoreGeneric(std::string_view dest, const std::vector<std::string>& keys,
                                       int kind) {
  // Checks only the destination; the source keys are checked during the combination.
  if (auto s = CheckKey(dest); !s) return Fail(s.error());
  int64_t n = 0;
  auto s = doWriteWork([&](IKvDbApi& v) -> Status {
    n = 0;
    auto r = sCombine(v, keys, kind);
    if (!r) return Fail(r.error());
    for (const auto& m : *r) {
      // Every member is tested before the destination is touched, so a refusal comes ahead of the
      // first write.
      if (auto c = CheckMember(m); !c) return c;
    }
    // Clearing first removes old members that are not in the new result. With destination {x} and
    // sources {a, b} and {b, c}, an intersection leaves {b} and returns 1.
    if (auto d = sDelete(v, dest); !d) return Fail(d.error());
    for (const auto& m : *r) {
      if (auto p = v.Put(EncodeSetKey(dest, m), kSetValue); !p) return p;
    }
    n = int64_t(r->size());
    // The size is written outright instead of adjusted, since the old size record has just been
    // deleted.
    return v.Put(EncodeSSizeKey(dest), PutInt64(n));
  });
  if (!s) return Fail(s.error());
  return n;
}

Result<int64_t> RedisDb::SDiffStore(std::string_view dest, const std::vector<std::string>& keys) {
  return sStoreGeneric(dest, keys, kDiff);
}
Result<int64_t> RedisDb::SInterStore(std::string_view dest, const std::vector<std::string>& keys) {
  return sStoreGeneric(dest, keys, kInter);
}
Result<int64_t> RedisDb::SUnionStore(std::string_view dest, const std::vector<std::string>& keys) {
  return sStoreGeneric(dest, keys, kUnion);
}

// sDelete is handed over as the step that knows how a set is laid out; the helper supplies the
// rest.
Result<int64_t> RedisDb::SClear(std::string_view key) {
  return ClearKey([this](const Body& b) { return doWriteWork(b); }, key, sDelete);
}

// Uses the same delete step as SClear, so both remove the same records for a key.
Result<int64_t> RedisDb::SMclear(const std::vector<std::string>& keys) {
  return ClearKeys([this](const Body& b) { return doWriteWork(b); }, keys, sDelete);
}

}  // namespace tavmira::mimei::mmdb::redis
