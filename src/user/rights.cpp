// Data rights: the table, its rows, and the checks through a user's groups.
#include "user/rights.h"

#include <optional>

#include "api/adapters.h"
#include "pub/format.h"
#include "user/logger.h"
#include "user/user.h"

namespace tavmira::user {

namespace {

// Owner and resource are joined with no separator; 0x84 appears only before a non-empty
// sub-resource. Resource "doc" with sub "p1" gives owner + "doc" + 0x84 + "p1", and an empty
// resource and sub leave the bare owner, the row GetRights falls back to last.
std::string KeyOf(const std::string& owner, const std::string& resource, const std::string& sub) {
  std::string k = owner + resource;
  if (!sub.empty()) k += kSubResSep + sub;
  return k;
}

// Without this check, resource "a" + 0x84 + "b" with no sub would build the same key as resource
// "a" with sub "b".
bool Aliases(const std::string& resource, const std::string& sub) {
  return resource.find(kSubResSep) != std::string::npos ||
         sub.find(kSubResSep) != std::string::npos;
}

}  // namespace

Status DataRights::InitDataRights(api::RedisDataer& db) {
  std::lock_guard lk(lock);
  // Cleared before the read, so when HGetAll fails the table stays empty and GetRights answers 0
  // for every group.
  mapDataRights.clear();
  auto all = db.HGetAll(kDataRight);
  if (!all) return pub::Fail(all.error());
  for (const auto& fv : *all) {
    // substr(27) below throws on a shorter field. A field of exactly 27 bytes passes and gets an
    // empty key.
    if (fv.Field.size() < 27) {
      Log().Warn("InitDataRights: field of %d bytes skipped", fv.Field.size());
      continue;
    }
    uint64_t word = 0;
    if (!pub::Json2JsObj2(std::string_view(fv.Value), word) || word == 0) continue;
    mapDataRights[fv.Field.substr(0, 27)][fv.Field.substr(27)] = word;
  }
  return {};
}

Status DataRights::SetRights(const std::string& groupId, const std::string& owner,
                             const std::string& resource, const std::string& sub, uint64_t word,
                             api::RedisDataer& db) {
  if (Aliases(resource, sub)) {
    return pub::FailText("SetRights: a resource name may not hold the byte 0x84");
  }
  std::lock_guard lk(lock);
  const std::string key = KeyOf(owner, resource, sub);
  const std::string field = groupId + key;
  // operator[] creates an empty entry for a new group, so the error paths below erase it again
  // when nothing else is in it.
  auto& table = mapDataRights[groupId];
  auto it = table.find(key);
  // An unchanged word costs no database write.
  if (it != table.end() && it->second == word) return {};
  if (word != 0) {
    if (auto st = api::ObjHset(nullptr, db, kDataRight, field, word); !st) {
      if (table.empty()) mapDataRights.erase(groupId);
      return st;
    }
    table[key] = word;
  } else {
    if (auto r = db.HDel(kDataRight, {field}); !r) {
      if (table.empty()) mapDataRights.erase(groupId);
      return pub::Fail(r.error());
    }
    table.erase(key);
    if (table.empty()) mapDataRights.erase(groupId);
  }
  return {};
}

Status DataRights::ClearRights(const std::string& groupId, api::RedisDataer& db) {
  std::lock_guard lk(lock);
  auto it = mapDataRights.find(groupId);
  if (it == mapDataRights.end()) return {};
  for (const auto& [key, word] : it->second) {
    // Memory is dropped only after the last row is deleted. After a failure part way, a second
    // call therefore goes through all keys again, from the first.
    if (auto r = db.HDel(kDataRight, {groupId + key}); !r) return pub::Fail(r.error());
  }
  mapDataRights.erase(it);
  return {};
}

uint64_t DataRights::GetRights(const std::string& groupId, const std::string& owner,
                               const std::string& resource, const std::string& sub) const {
  if (owner.empty() || Aliases(resource, sub)) return 0;
  std::lock_guard lk(lock);
  auto g = mapDataRights.find(groupId);
  if (g == mapDataRights.end()) return 0;
  // nullopt means no row at this level, which sends the search on to the next, wider one.
  const auto look = [&](const std::string& k) -> std::optional<uint64_t> {
    auto it = g->second.find(k);
    if (it == g->second.end()) return std::nullopt;
    return it->second;
  };
  // The first row found decides; levels are not merged. With owner at 0xFF and owner + "doc" at
  // 0x01, a query for "doc" gives 0x01.
  if (!resource.empty() && !sub.empty()) {
    if (auto w = look(KeyOf(owner, resource, sub))) return *w;
  }
  if (!resource.empty()) {
    if (auto w = look(owner + resource)) return *w;
  }
  if (auto w = look(owner)) return *w;
  return 0;
}

bool GroupIDofUser::CheckRights(const std::string& owner, const std::string& resource,
                                const std::string& sub, uint64_t requested,
                                const DataRights& rights) const {
  std::lock_guard lk(lock);  // then DataRights' lock, never the other way round
  // Each group is judged alone: a request of 0x03 fails when one group grants 0x01 and another
  // 0x02.
  for (const auto& [groupId, role] : mapGroupID) {
    // A shift of 64 bits or more is undefined for a 64-bit word, so roles stop at 7.
    if (role >= 8) continue;
    const unsigned shift = 8 * role;
    const uint64_t word = rights.GetRights(groupId, owner, resource, sub);
    const uint64_t mask = uint64_t(0xFF) << shift;
    // With role 1, word 0x0300 and request 0x01, mask is 0xFF00 and asked 0x0100, so the request
    // is granted. Role 0 reads byte 0 of the same word, finds 0 and gets nothing.
    const uint64_t asked = (requested << shift) & mask;
    // Bits above the role's byte are never granted through a group.
    if ((requested & ~uint64_t(0xFF)) != 0) continue;
    // A role byte of 0 grants nothing, not even a request of no bits.
    if ((word & mask) != 0 && (word & asked) == asked) return true;
  }
  return false;
}

bool User::CheckRights(const std::string& owner, const std::string& resource,
                       const std::string& sub, uint64_t requested, const DataRights& rights) const {
  // GetID releases sLock before the group table is locked, so the two locks are not held together
  // here.
  if (owner == GetID()) return true;
  return GroupID.CheckRights(owner, resource, sub, requested, rights);
}

Status User::Grant(const std::string& resource, const std::string& sub, const std::string& groupId,
                   uint64_t word, DataRights& rights, api::RedisDataer& db) {
  // The owner is taken from this object and not from the caller, so a user can grant rights only
  // on its own resources.
  return rights.SetRights(groupId, GetID(), resource, sub, word, db);
}

}  // namespace tavmira::user
