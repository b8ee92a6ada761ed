// User groups, their cache, the users' role tables and join codes.
#include "user/group.h"

#include <sodium.h>

#include <algorithm>

#include "api/adapters.h"
#include "pub/format.h"
#include "pub/id.h"
#include "user/logger.h"
#include "user/owners.h"

namespace tavmira::user {

namespace {

bool Contains(const Texts& l, const std::string& v) {
  return std::find(l.begin(), l.end(), v) != l.end();
}
void Drop(Texts& l, const std::string& v) { l.erase(std::remove(l.begin(), l.end(), v), l.end()); }
// Strict comparison, seconds first and nanoseconds only on a tie: 101s 0ns is after 100s 999ns,
// but 100s 5ns is not after itself. A join code is therefore still accepted at the exact instant
// of its Tm.
bool After(const Time& now, const Time& t) {
  return now.Unix > t.Unix || (now.Unix == t.Unix && now.Nsec > t.Nsec);
}
pub::Error NotFound(const std::string& id) { return pub::Errorf("UserGroup[%s] not found", id); }

}  // namespace

// ---- join codes ----

Status VerfyCodeInfo::CheckCode(const std::string& code) const {
  // The code is compared before the time, so a wrong code gets the same answer whether or not the
  // stored one has expired.
  if (code != Code) return pub::FailText("verify code error！");
  if (After(Time::Now(), Tm)) return pub::FailText("verify code timeout!");
  return {};
}

// An expired code counts as empty too, which makes RefreshJoinCode issue a new one instead of
// prolonging it.
bool VerfyCodeInfo::IsEmpty() const { return Code.empty() || After(Time::Now(), Tm); }

std::string CreateUserGroupId(const std::string& creator, const std::string& name) {
  const Time now = Time::Now();
  // Whole time in nanoseconds, for example 2s and 5ns give 2000000005, so the same creator and
  // name hash a different text at another moment.
  const int64_t ns = now.Unix * 1000000000 + now.Nsec;
  return pub::CreateID(pub::Sprintf("%s%s%d", creator, name, ns), 0);
}

std::string CreateJoinCode(const std::string& groupId) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) pub::Fatal("CreateJoinCode: libsodium not ready");
  std::string data = groupId + "VerifyCode";
  std::string rnd(32, '\0');
  // The 32 random bytes keep the code from being derived from the group id, the only other varying
  // part of the hashed text.
  randombytes_buf(rnd.data(), rnd.size());
  data += rnd;
  auto id = pub::CreateID(data, 0);
  // sodium_memzero is not optimised away as a plain overwrite before destruction could be; both
  // buffers hold the random bytes.
  sodium_memzero(data.data(), data.size());
  sodium_memzero(rnd.data(), rnd.size());
  return id;
}

// Asks the store directly, unlike UserGroup::IsManger, which searches the loaded list.
// createUserGroup needs this form because it has only an id at that point and no loaded group.
Result<bool> IsUserGroupManger(const std::string& uid, const std::string& groupId,
                               api::RedisDataer& db) {
  return api::GoSismember(db, kUgManager + groupId, uid);
}

// ---- one group ----

Status UserGroup::readMangers(api::RedisDataer& db) {
  // The list is replaced only after a successful read; on failure the previous content stays.
  auto l = api::GoSmembers(db, kUgManager + Id);
  if (!l) return pub::Fail(l.error());
  Manangers = std::move(*l);
  return {};
}

Status UserGroup::readMembers(api::RedisDataer& db) {
  auto l = api::GoSmembers(db, kUgMember + Id);
  if (!l) return pub::Fail(l.error());
  Members = std::move(*l);
  return {};
}

Status UserGroup::InitInfos(api::RedisDataer& db) {
  if (auto st = readMangers(db); !st) return st;
  return readMembers(db);
}

Status UserGroup::saveUserGroupName(api::RedisDataer& db) {
  if (auto st = api::ObjHset(nullptr, db, kUgName2Id, Name, Id); !st) return st;
  return api::ObjHset(nullptr, db, kUgId2Name, Id, Name);
}

// Stops at the first failed removal, leaving the later keys in place. The loaded lists are not
// touched and UserGroups::Destory keeps its cache entry on failure, so the same manager still
// passes the permission check and can call again.
Status UserGroup::Destory(api::RedisDataer& db) {
  if (auto r = db.HDel(kUgName2Id, {Name}); !r) return pub::Fail(r.error());
  if (auto r = db.HDel(kUgId2Name, {Id}); !r) return pub::Fail(r.error());
  if (auto r = db.SClear(kUgMember + Id); !r) return pub::Fail(r.error());
  if (auto r = db.SClear(kUgManager + Id); !r) return pub::Fail(r.error());
  if (auto r = db.HDel(kUgVCode, {Id}); !r) return pub::Fail(r.error());
  if (auto r = db.HClear(kUgInfo + Id); !r) return pub::Fail(r.error());
  return {};
}

Status UserGroup::AddManager(const std::string& uid, api::RedisDataer& db) {
  if (Contains(Manangers, uid)) return {};
  // The store is written before the list, here and in the three methods below, so a failed write
  // leaves the list as it was.
  if (auto st = api::ObjSadd(nullptr, db, kUgManager + Id, {uid}); !st) return st;
  Manangers.push_back(uid);
  // The manager entry is made before the member entry goes. If this last step fails the user is in
  // both sets, and InitUserRights then resolves that to the manager role.
  return DelMember(uid, db);
}

Status UserGroup::DelMananger(const std::string& uid, api::RedisDataer& db) {
  if (!Contains(Manangers, uid)) return {};
  if (auto r = db.SRem(kUgManager + Id, {uid}); !r) return pub::Fail(r.error());
  // Must come before AddMember, which returns early for anyone still in Manangers; in the other
  // order the demoted user would not become a member.
  Drop(Manangers, uid);
  return AddMember(uid, db);
}

Status UserGroup::AddMember(const std::string& uid, api::RedisDataer& db) {
  // A manager is not added as a plain member as well, and adding someone twice succeeds without a
  // write.
  if (Contains(Members, uid) || Contains(Manangers, uid)) return {};
  if (auto st = api::ObjSadd(nullptr, db, kUgMember + Id, {uid}); !st) return st;
  Members.push_back(uid);
  return {};
}

Status UserGroup::DelMember(const std::string& uid, api::RedisDataer& db) {
  if (!Contains(Members, uid)) return {};
  if (auto r = db.SRem(kUgMember + Id, {uid}); !r) return pub::Fail(r.error());
  Drop(Members, uid);
  return {};
}

Status UserGroup::SetUGInfo(const std::string& field, const std::string& value,
                            api::RedisDataer& db) {
  return api::ObjHset(nullptr, db, kUgInfo + Id, field, value);
}

Result<std::string> UserGroup::GetUGInfo(const std::string& field, api::RedisDataer& db) {
  std::string v;
  if (auto st = api::ObjHget(v, db, kUgInfo + Id, field); !st) return pub::Fail(st.error());
  return v;
}

bool UserGroup::IsManger(const std::string& uid) const { return Contains(Manangers, uid); }

// Id and Name come first because InitInfos builds its set keys from Id. A group whose lists can't
// be read is dropped, so callers don't receive a half-loaded one.
Result<UserGroupPtr> readUserGroupById(const std::string& groupId, api::RedisDataer& db) {
  auto g = std::make_shared<UserGroup>();
  g->Id = groupId;
  if (auto st = api::ObjHget(g->Name, db, kUgId2Name, groupId); !st) return pub::Fail(st.error());
  if (auto st = g->InitInfos(db); !st) return pub::Fail(st.error());
  return g;
}

// Creating a name that exists succeeds for a manager of that group, who gets the existing group
// back; others get an error. The name check and the write are separate steps, and
// UserGroups::Create holds ugLock across both.
Result<UserGroupPtr> User::createUserGroup(const std::string& name, api::RedisDataer& db) {
  const std::string uid = GetID();
  std::string existing;
  // A read error is no proof that the name is free: it is returned.
  if (auto st = api::ObjHget(existing, db, kUgName2Id, name); !st) return pub::Fail(st.error());
  if (!existing.empty()) {
    auto mgr = IsUserGroupManger(uid, existing, db);
    if (!mgr) return pub::Fail(mgr.error());
    if (!*mgr) return pub::FailText("UserGroup already exists");
    auto g = std::make_shared<UserGroup>();
    g->Id = existing;
    g->Name = name;
    if (auto st = g->InitInfos(db); !st) return pub::Fail(st.error());
    return g;
  }
  auto g = std::make_shared<UserGroup>();
  g->Id = CreateUserGroupId(uid, name);
  g->Name = name;
  if (auto st = g->saveUserGroupName(db); !st) return pub::Fail(st.error());
  if (auto st = g->AddManager(uid, db); !st) return pub::Fail(st.error());
  // Role 1 is manager and 0 is member, the same values InitUserRights sets.
  GroupID.Set(g->Id, 1);
  return g;
}

// ---- role tables ----

void GroupIDofUser::Init() {
  std::lock_guard lk(lock);
  mapGroupID.clear();
}

void GroupIDofUser::Set(const std::string& groupId, uint32_t role) {
  std::lock_guard lk(lock);
  mapGroupID[groupId] = role;
}

void GroupIDofUser::Del(const std::string& groupId) {
  std::lock_guard lk(lock);
  mapGroupID.erase(groupId);
}

std::map<std::string, uint32_t> GroupIDofUser::Roles() const {
  // Returns a copy, so the caller can walk the roles without holding the lock.
  std::lock_guard lk(lock);
  return mapGroupID;
}

// ---- the cache ----

Status UserGroups::InitUserGroups(api::RedisDataer& db) {
  std::lock_guard lk(ugLock);
  mapUserGroup.clear();
  auto all = db.HGetAll(kUgName2Id);
  if (!all) return pub::Fail(all.error());
  for (const auto& fv : *all) {
    std::string id;
    if (pub::Json2JsObj2(std::string_view(fv.Value), id) && !id.empty()) {
      mapUserGroup.emplace(id, nullptr);
    }
  }
  return {};
}

// The caller must hold ugLock. There are three outcomes: an id not in the map gives success with a
// null pointer, a failed read gives an error, otherwise the loaded group. After a failed read the
// entry stays null, so the next call reads again.
Result<UserGroupPtr> UserGroups::lookupLocked(const std::string& groupId, api::RedisDataer& db) {
  auto it = mapUserGroup.find(groupId);
  if (it == mapUserGroup.end()) return UserGroupPtr();
  if (it->second) return it->second;
  auto g = readUserGroupById(groupId, db);
  if (!g) return pub::Fail(g.error());
  it->second = *g;
  return *g;
}

Result<UserGroupPtr> UserGroups::managedLocked(const std::string& caller,
                                               const std::string& groupId, api::RedisDataer& db) {
  auto g = lookupLocked(groupId, db);
  if (!g) return pub::Fail(g.error());
  // An unknown group and a caller who is no manager give the same error, while a failed read keeps
  // its own.
  if (!*g || !(*g)->IsManger(caller)) return pub::Fail(ErrInsufficientPermissions);
  return *g;
}

Result<UserGroupPtr> UserGroups::GetUserGroup(const std::string& groupId, api::RedisDataer& db) {
  std::lock_guard lk(ugLock);
  return lookupLocked(groupId, db);
}

Status UserGroups::SetUserGroup(const std::string& groupId, UserGroupPtr g) {
  std::lock_guard lk(ugLock);
  // A null g is allowed: the id is then known and the group is read from the store at its next
  // lookup.
  mapUserGroup[groupId] = std::move(g);
  return {};
}

// Drops the cache entry only; the stored group stays, unlike with Destory. Lookups treat the id as
// unknown until it is put in the map again.
Status UserGroups::Remove(const std::string& groupId) {
  std::lock_guard lk(ugLock);
  mapUserGroup.erase(groupId);
  return {};
}

Texts UserGroups::GetIdS() {
  std::lock_guard lk(ugLock);
  Texts ids;
  for (const auto& [id, g] : mapUserGroup) ids.push_back(id);
  return ids;
}

Result<api::UserGroup> UserGroups::Create(const std::string& name, User& user,
                                          api::RedisDataer& db) {
  std::lock_guard lk(ugLock);
  auto g = user.createUserGroup(name, db);
  if (!g) return pub::Fail(g.error());
  mapUserGroup[(*g)->Id] = *g;
  return (*g)->ToApi();
}

Status UserGroups::Destory(const std::string& caller, const std::string& groupId,
                           api::RedisDataer& db) {
  std::lock_guard lk(ugLock);
  auto g = managedLocked(caller, groupId, db);
  if (!g) return pub::Fail(g.error());
  if (auto st = (*g)->Destory(db); !st) return st;
  // Erased only once the store is cleared, otherwise a failed removal could not be repeated
  // through managedLocked.
  mapUserGroup.erase(groupId);
  return {};
}

Status UserGroups::AddMember(const std::string& caller, const std::string& groupId,
                             const std::string& target, api::RedisDataer& db) {
  std::lock_guard lk(ugLock);
  auto g = managedLocked(caller, groupId, db);
  if (!g) return pub::Fail(g.error());
  return (*g)->AddMember(target, db);
}

Status UserGroups::AddManager(const std::string& caller, const std::string& groupId,
                              const std::string& target, api::RedisDataer& db) {
  std::lock_guard lk(ugLock);
  auto g = managedLocked(caller, groupId, db);
  if (!g) return pub::Fail(g.error());
  return (*g)->AddManager(target, db);
}

Status UserGroups::DelMananger(const std::string& caller, const std::string& groupId,
                               const std::string& target, api::RedisDataer& db) {
  // The caller must be a manager and can't be the target, so a removal leaves at least the caller
  // as manager.
  if (caller == target) return pub::FailText("can not del self!");
  std::lock_guard lk(ugLock);
  auto g = managedLocked(caller, groupId, db);
  if (!g) return pub::Fail(g.error());
  return (*g)->DelMananger(target, db);
}

Status UserGroups::DelMember(const std::string& caller, const std::string& groupId,
                             const std::string& target, api::RedisDataer& db) {
  std::lock_guard lk(ugLock);
  auto g = managedLocked(caller, groupId, db);
  if (!g) return pub::Fail(g.error());
  return (*g)->DelMember(target, db);
}

Status UserGroups::SetUGInfo(const std::string& caller, const std::string& groupId,
                             const std::string& field, const std::string& value,
                             api::RedisDataer& db) {
  std::lock_guard lk(ugLock);
  auto g = managedLocked(caller, groupId, db);
  if (!g) return pub::Fail(g.error());
  return (*g)->SetUGInfo(field, value, db);
}

bool UserGroups::IsManger(const std::string& groupId, const std::string& uid,
                          api::RedisDataer& db) {
  std::lock_guard lk(ugLock);
  auto g = lookupLocked(groupId, db);
  // A failed read and an unknown group both answer false, so false does not prove that the user
  // lacks the role.
  return g && *g && (*g)->IsManger(uid);
}

Result<std::string> UserGroups::GetUGInfo(const std::string&, const std::string& groupId,
                                          const std::string& field, api::RedisDataer& db) {
  std::lock_guard lk(ugLock);
  auto g = lookupLocked(groupId, db);
  if (!g) return pub::Fail(g.error());
  if (!*g) return pub::Fail(NotFound(groupId));
  return (*g)->GetUGInfo(field, db);
}

// Expects ugLock to be held and makes no permission check; AddUser2Group does both the locking and
// the code check first.
Status UserGroups::addMember(const std::string& groupId, const std::string& uid,
                             api::RedisDataer& db) {
  auto g = lookupLocked(groupId, db);
  if (!g) return pub::Fail(g.error());
  if (!*g) return pub::Fail(NotFound(groupId));
  return (*g)->AddMember(uid, db);
}

Status UserGroups::AddUser2Group(const std::string& uid, const std::string& groupId,
                                 const std::string& code, api::RedisDataer& db) {
  std::lock_guard lk(ugLock);
  VerfyCodeInfo vc;
  if (auto st = api::ObjHget(vc, db, kUgVCode, groupId); !st) return st;
  // The code takes the place of a manager's permission. It is not used up by joining, so it admits
  // further users until its Tm.
  if (auto st = vc.CheckCode(code); !st) return st;
  return addMember(groupId, uid, db);
}

Result<std::string> UserGroups::RefreshJoinCode(const std::string& groupId, int64_t seconds,
                                                api::RedisDataer& db) {
  Time until = Time::Now();
  // The sum is checked because a huge seconds value would wrap around to a wrong expiry. A
  // negative value passes and gives a time already past.
  if (__builtin_add_overflow(until.Unix, seconds, &until.Unix))
    return pub::Fail(pub::Errorf("seconds(%d) out of range", seconds));
  std::lock_guard lk(ugLock);
  VerfyCodeInfo vc;
  if (auto st = api::ObjHget(vc, db, kUgVCode, groupId); !st) return pub::Fail(st.error());
  // An unexpired code is kept and only its expiry moves. With seconds 60, a code whose Tm is 100
  // refreshed at 90 stays the same and lasts until 150; refreshed at 101 it is replaced and the
  // new one lasts until 161.
  if (vc.IsEmpty()) vc.Code = CreateJoinCode(groupId);
  vc.Tm = until;
  if (auto st = api::ObjHset(nullptr, db, kUgVCode, groupId, vc); !st) {
    return pub::Fail(st.error());
  }
  return vc.Code;
}

void UserGroups::InitUserRights(Owners& owners, api::RedisDataer& db) {
  std::lock_guard lk(ugLock);
  for (auto& [id, entry] : mapUserGroup) {
    // Fills null entries in place and inserts nothing, so calling it inside the loop over the same
    // map is fine. A group that can't be read is passed over and the rest still get their roles.
    auto g = lookupLocked(id, db);
    if (!g || !*g) continue;
    const auto put = [&](const Texts& uids, uint32_t role) {
      for (const auto& uid : uids) {
        auto u = owners.GetOwner(uid, &db);
        if (!u || !*u) {
          Log().Error("initUserRights GetOwner user is nil");
          continue;
        }
        (*u)->GroupID.Set(id, role);
      }
    };
    // Members go first, because Set overwrites: a user found in both sets ends with role 1.
    put((*g)->Members, 0);
    put((*g)->Manangers, 1);
  }
}

}  // namespace tavmira::user
