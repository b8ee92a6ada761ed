// Rights of users on objects: the rights byte from the object's rights word and the user's
// entry in "mm2user" + object id, its cache, the checks, and changing rights.
#include "api/adapters.h"
#include "mimei/internal.h"
#include "mimei/mimei.h"
#include "mimei/mmdb/redis/redis.h"
#include "pub/format.h"

namespace tavmira::mimei {

namespace {
// Takes the place of a uid that is not 27 characters long; it has 27 itself, so keys keep one
// shape.
constexpr std::string_view kGuest = "guestuidguestguestguestuser";
constexpr uint8_t kAuthorRights = 0x67;
// A test against kManage passes when either 0x20 or 0x40 is set. With 0x20 alone SetRight changes
// ordinary members; touching a manager or the object's own word takes 0x40.
constexpr uint8_t kManage = 0x60, kManageAll = 0x40;

// Readers and clearRightCache must both build keys here, or a changed right would stay cached.
// Uids of any other length share one guest entry per object.
std::string RightKey(const std::string& uid, const std::string& mid) {
  return mid + (uid.size() == 27 ? uid : std::string(kGuest));
}

// Compares the error texts, so a missing member can be told from a failed query.
bool IsScoreMiss(const pub::Error& e) { return e.String() == mmdb::redis::ErrScoreMiss.String(); }
}  // namespace

// The rights byte of uid on the object described by info.
Result<uint8_t> readMMRightFromDb(const std::string& uid, const std::string& mid,
                                  const MiMeiInfo& info, api::RedisDataer& db) {
  // The author is answered before the lookup, so no stored entry can reduce the author's own
  // rights.
  if (uid == info.Author) return kAuthorRights;
  int64_t value = 0;
  // Other uid lengths skip the lookup and keep value 0, which matches the shared guest key in
  // RightKey.
  if (uid.size() == 27) {
    auto score = db.ZScore(mmpub::MM2UserKey(mid), uid);
    if (score) {
      value = *score;
    } else if (!IsScoreMiss(score.error())) {
      // A miss leaves value at 0 and is normal; any other error must fail, or a database fault
      // would pass for a user without an entry.
      Log().Error("readMMRightFromDb %s", score.error().String());
      return pub::Fail(score.error());
    }
  }
  return mmpub::GetRights(uint64_t(value), info.Right);
}

// The info pointer is null when the id or the record fails, but set when only the right fails, so
// callers test the second member first.
std::pair<std::shared_ptr<const MiMeiInfo>, Result<uint8_t>> MiMeiCenter::readMiMeiInfoAndRight(
    const std::string& uid, const std::string& mid) {
  if (mid.size() != 27) return {nullptr, pub::Fail(pub::Errorf("len(%s) != pub.LenShortKey", mid))};
  auto info = ReadMiMeiInfo(mid);
  if (!info) return {nullptr, pub::Fail(info.error())};
  Log().Debug("ReadMiMeiInfo %s %x", mid, (*info)->Right);
  // The loader can hand back only an empty value on failure, so it passes the reason out through
  // this captured variable.
  pub::Error failed;
  std::any v =
      cache_->CacheGet(RightKey(uid, mid), [&]() -> std::pair<std::any, pub::cache::Duration> {
        auto r = readMMRightFromDb(uid, mid, **info, SysDB());
        if (!r) {
          failed = r.error();
          return {std::any(), kLife30m};
        }
        return {*r, kLife30m};
      });
  // The pointer form of any_cast gives null for an empty value instead of throwing, which leads to
  // the error return below.
  if (auto* p = std::any_cast<uint8_t>(&v)) return {*info, *p};
  return {*info, pub::Fail(failed ? failed : pub::Error::New("rights not readable"))};
}

Result<uint8_t> MiMeiCenter::ReadMiMeiRight(const std::string& uid, const std::string& mid) {
  return readMiMeiInfoAndRight(uid, mid).second;
}

void MiMeiCenter::clearRightCache(const std::string& uid, const std::string& mid) {
  (void)cache_->Delete(RightKey(uid, mid));
}

// Unlike readMiMeiInfoAndRight, this asks the database for the user's entry on each call and does
// not use the cached rights byte.
Result<uint8_t> MiMeiCenter::getUserRight(const std::string& uid, const std::string& mid) {
  auto info = ReadMiMeiInfo(mid);
  if (!info) return pub::Fail(info.error());
  if (uid == (*info)->Author) return kAuthorRights;
  int64_t value = 0;
  if (!uid.empty()) {
    auto score = SysDB().ZScore(mmpub::MM2UserKey(mid), uid);
    if (score) {
      value = *score;
    } else {
      Log().Error("getUserRight %s", score.error().String());
      if (!IsScoreMiss(score.error())) return pub::Fail(score.error());
    }
  }
  return mmpub::GetRights(uint64_t(value), (*info)->Right);
}

// One shared bit is enough: with bits 0x60, a user holding only 0x20 passes. Bits of 0 are refused
// for everyone.
Status MiMeiCenter::checkUserMMRight(const std::string& uid, const std::string& mid, uint8_t bits) {
  auto r = getUserRight(uid, mid);
  if (!r) return pub::Fail(r.error());
  if ((*r & bits) == 0) return pub::Fail(pub::ErrPermissionDenied);
  return {};
}

bool MiMeiCenter::CheckRWRight(const std::string& sid, bool write) {
  auto info = getMMInfoFromSession(sid);
  // A failed lookup and a null info both count as no right.
  return info && *info && (*info)->CheckRWRight(write);
}

bool MiMeiCenter::CheckRight(const std::string& sid, uint8_t bits) {
  auto info = getMMInfoFromSession(sid);
  return info && *info && ((*info)->Right & bits) != 0;
}

Result<std::shared_ptr<const MiMeiInfo>> MiMeiCenter::ReadMiMeiInfoWithCheckRight(
    const std::string& uid, const std::string& mid) {
  auto [info, r] = readMiMeiInfoAndRight(uid, mid);
  if (!r) return pub::Fail(r.error());
  // Any nonzero byte admits the reader; no particular bit is asked for.
  if (*r == 0) return pub::Fail(pub::ErrPermissionDenied);
  return info;
}

// With an object id the rights come from that object; with an empty one there is no object yet, so
// the "mimei" service decides. UId and MId are already filled in when an error is returned.
Status MiMeiCenter::InitMMInfo(const std::string& uid, const std::string& mid, MMInfo& info) {
  info.UId = uid;
  info.MId = mid;
  if (!mid.empty()) {
    auto [rec, r] = readMiMeiInfoAndRight(uid, mid);
    if (!r) {
      Log().Error("initSessionInfo err=%s", r.error().String());
      return pub::Fail(r.error());
    }
    info.Right = *r;
    info.Author = rec->Author;
    return {};
  }
  if (!bus_->HasServices(uid, "mimei")) {
    Log().Debug("HasServices mimei false");
    // The same code and text, and what is missing: a user who uploads before the service is
    // granted learns which one to ask for.
    static const pub::ErrPtr needsMimei =
        pub::NewErr(pub::ErrPermissionDenied->Code,
                    pub::ErrPermissionDenied->Msg + "; needs the service mimei");
    return pub::Fail(needsMimei);
  }
  // The low three bits without a manage bit: 7 & 0x60 is 0.
  info.Right = 7;
  return {};
}

Status MiMeiCenter::SetRight(const std::string& operId, const std::string& midIn,
                             const std::string& member, int64_t value) {
  auto m = mmpub::PreProcessMid(*bus_, midIn);
  if (!m) return pub::Fail(m.error());
  const std::string& mid = *m;
  Log().Debug("SetRight operid=%s mid=%s m=%s, r=%x", operId, mid, member, value);
  auto [info, r] = readMiMeiInfoAndRight(operId, mid);
  Log().Debug("SetRight mm=%v right=%x err=%v", info ? info->Mark : std::string(),
              r ? int64_t(*r) : 0, r ? pub::Error() : r.error());
  if (!r) return pub::Fail(r.error());
  uint8_t oper = *r;
  // First gate for both branches: an operator with neither manage bit changes nothing.
  if ((oper & kManage) == 0) return pub::Fail(pub::ErrPermissionDenied);
  const std::string key = mmpub::MM2UserKey(mid);
  // A named member other than the object itself gets an entry in the user set; an empty member or
  // the object's own id selects the object's rights word further down.
  if (!member.empty() && member != mid) {
    Status s;
    if (value != 0) {
      // Tests the byte that would result together with the object's word, not the raw value, so an
      // operator with only 0x20 cannot create a manager.
      if ((mmpub::GetRights(uint64_t(value), info->Right) & kManage) && !(oper & kManageAll))
        return pub::Fail(pub::ErrPermissionDenied);
      clearRightCache(member, mid);
      s = api::ObjZadd(nullptr, SysDB(), key, {{value, member}});
    } else {
      clearRightCache(member, mid);
      int64_t score = 0;
      // Removal looks at the entry being removed, so that an operator with only 0x20 cannot remove
      // a manager. A miss keeps score 0 and the removal goes on.
      auto sc = SysDB().ZScore(key, member);
      if (sc) {
        score = *sc;
      } else {
        Log().Error("%s", sc.error().String());
        if (!IsScoreMiss(sc.error())) return pub::Fail(sc.error());
      }
      if ((mmpub::GetRights(uint64_t(score), info->Right) & kManage) && !(oper & kManageAll))
        return pub::Fail(pub::ErrPermissionDenied);
      s = api::ObjZrem(nullptr, SysDB(), key, {member});
    }
    // A read running beside the write may have cached the old byte again.
    clearRightCache(member, mid);
    // Returned after the cache is cleared, so a failed write also leaves no cached byte behind.
    return s;
  }
  if (!(oper & kManageAll)) {
    Log().Error("%s", pub::Sprintf("SetRight %s needs 0x40 on %s", operId, mid));
    return pub::Fail(pub::ErrPermissionDenied);
  }
  // The record is shared and const, so the change is made on a copy. Here a value of 0 is stored
  // as the word and removes nothing.
  auto changed = std::make_shared<MiMeiInfo>(*info);
  changed->Right = uint64_t(value);
  (void)cache_->ClearAll(mid);
  Log().Debug("SetRight ObjHset mmid=%s %x", mid, changed->Right);
  // The cache is cleared on both sides of this write, since a reader in between could load the old
  // record again.
  auto s = api::ObjHset(nullptr, SysDB(), mmpub::kMMInfoKey, mid, *changed);
  (void)cache_->ClearAll(mid);
  return s;
}

}  // namespace tavmira::mimei
