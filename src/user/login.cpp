// Password records and checks, login-name rows, the change of a user's information, and the
// binding table.
#include "user/login.h"

#include <sodium.h>

#include <algorithm>
#include <semaphore>
#include <thread>

#include "api/adapters.h"
#include "pub/format.h"
#include "user/logger.h"
#include "user/user.h"

namespace tavmira::user {

namespace {

// Each hash takes 19 MiB and a core for a while: a login flood queues here instead of taking
// memory without bound.
std::counting_semaphore<>& HashSlots() {
  static std::counting_semaphore<> slots(
      std::max<ptrdiff_t>(1, std::thread::hardware_concurrency()));
  return slots;
}
struct HashSlot {
  HashSlot() { HashSlots().acquire(); }
  ~HashSlot() { HashSlots().release(); }
  HashSlot(const HashSlot&) = delete;
  HashSlot& operator=(const HashSlot&) = delete;
};

bool SodiumReady() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Equal texts, in a time that does not depend on where they differ or on their lengths.
bool SameText(std::string_view a, std::string_view b) {
  unsigned char ha[crypto_generichash_BYTES], hb[crypto_generichash_BYTES];
  crypto_generichash(ha, sizeof ha, reinterpret_cast<const unsigned char*>(a.data()), a.size(),
                     nullptr, 0);
  crypto_generichash(hb, sizeof hb, reinterpret_cast<const unsigned char*>(b.data()), b.size(),
                     nullptr, 0);
  return sodium_memcmp(ha, hb, sizeof ha) == 0;
}

Result<std::string> HgetText(api::RedisDataer& db, std::string_view key, std::string_view field) {
  std::string v;
  if (auto st = api::ObjHget(v, db, key, field); !st) return pub::Fail(st.error());
  return v;
}

}  // namespace

std::mutex& NameRowsLock() {
  static std::mutex m;  // guards check-and-write of "name2id" and "name2Auth"
  return m;
}

// ---- passwords ----

Result<std::string> HashPassword(std::string_view password) {
  if (!SodiumReady()) return pub::FailText("HashPassword: libsodium not ready");
  char out[crypto_pwhash_STRBYTES];
  HashSlot slot;
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kPwOpsLimit, kPwMemLimit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return pub::FailText("HashPassword: out of memory");
  }
  return std::string(out);
}

bool IsPasswordRecord(std::string_view stored) { return stored.starts_with("$argon2id$"); }

bool CheckPassword(std::string_view stored, std::string_view password) {
  if (stored.empty()) return false;
  if (!IsPasswordRecord(stored)) return SameText(stored, password);
  if (!SodiumReady() || stored.size() >= crypto_pwhash_STRBYTES) return false;
  char rec[crypto_pwhash_STRBYTES] = {};
  std::copy(stored.begin(), stored.end(), rec);
  HashSlot slot;
  return crypto_pwhash_str_verify(rec, password.data(), password.size()) == 0;
}

Result<std::string> CheckNameAndPass(const std::string& name, std::string_view password,
                                     api::RedisDataer& db) {
  auto stored = HgetText(db, kName2Auth, name);
  if (!stored) return pub::Fail(stored.error());
  if (!CheckPassword(*stored, password)) return pub::Fail(ErrLoginInfo);
  auto id = HgetText(db, kName2Id, name);
  if (!id) return pub::Fail(id.error());
  if (id->size() != 27) return pub::Fail(ErrLoginInfo);
  if (!IsPasswordRecord(*stored)) {
    // A legacy plain row becomes a record, unless it changed meanwhile.
    auto rec = HashPassword(password);
    if (rec) {
      std::lock_guard lk(NameRowsLock());
      auto again = HgetText(db, kName2Auth, name);
      if (again && *again == *stored) {
        if (auto st = api::ObjHset(nullptr, db, kName2Auth, name, *rec); !st) {
          Log().Warn("CheckNameAndPass: the password row of [%s] stays plain: %s", name,
                     st.error().Error_());
        }
      }
    }
  }
  return *id;
}

Result<std::string> LoginRows(const std::string& name, api::RedisDataer& db) {
  auto stored = HgetText(db, kName2Auth, name);
  if (!stored) return pub::Fail(stored.error());
  auto id = HgetText(db, kName2Id, name);
  if (!id) return pub::Fail(id.error());
  return *stored + '\n' + *id;
}

Status SetNameAndPassword(const std::string& name, const std::string& uid,
                          std::string_view password, api::RedisDataer& db) {
  if (name.empty()) return pub::FailText("new name is null!");
  auto rec = HashPassword(password);
  if (!rec) return pub::Fail(rec.error());
  std::lock_guard lk(NameRowsLock());
  auto holder = HgetText(db, kName2Id, name);
  if (!holder) return pub::Fail(holder.error());
  if (!holder->empty() && *holder != uid) return pub::Fail(ErrNameExists->Format(name));
  if (auto st = api::ObjHset(nullptr, db, kName2Auth, name, *rec); !st) return st;
  return api::ObjHset(nullptr, db, kName2Id, name, uid);
}

// ---- the change of a user's information ----

Status User::SetUserinfoByMap(const std::map<std::string, std::string>& info, api::RedisDataer& db,
                              const cryp::CertGeter* pool) {
  const auto has = [&](const char* k) { return info.find(k) != info.end(); };
  const auto val = [&](const char* k) { return info.at(k); };
  // The slow hash runs before any lock is taken.
  std::optional<std::string> newRecord;
  if (has("newpass")) {
    auto rec = HashPassword(val("newpass"));
    if (!rec) return pub::Fail(rec.error());
    newRecord = std::move(*rec);
  }
  std::lock_guard lk(NameRowsLock());  // serialises changes of records and name rows
  const std::string uid = GetID();
  for (const auto& [k, v] : info) {
    if (k == "ppt" || k == "name" || k == "pass" || k == "email" || k == "father" ||
        k == "newppt" || k == "delppt" || k == "newname" || k == "newpass") {
      continue;
    }
    // The value may be a secret: its length only.
    Log().Error("setUserinfoByMap k=[%s] v=[%d bytes]", k, v.size());
  }
  // The rename is checked before anything changes: a refused name changes nothing.
  const bool rename = has("newname") || has("newpass");
  const std::string nu = has("newname") ? val("newname") : Info->Name;
  std::string holder;
  if (rename) {
    if (nu.empty()) return pub::FailText("new name is null!");
    if (nu == "guest") return pub::FailText("new name [guest] is invalid!");
    auto h = HgetText(db, kName2Id, nu);
    if (!h) return pub::Fail(h.error());
    if (!h->empty() && *h != uid) return pub::Fail(ErrNameExists->Format(nu));
    holder = std::move(*h);
  }
  // Tokens next: nothing else has changed when one is refused.
  if (has("newppt")) {
    if (auto st = processRegisterByPPTString(val("newppt"), uid, db, pool); !st) return st;
  }
  if (has("delppt")) {
    auto ppt = ReadPPTAndCheck(val("delppt"), pool);
    if (!ppt) return pub::Fail(ppt.error());
    if (auto st = removePPT2User(*ppt, db); !st) return st;
  }
  if (has("email")) (void)Info->SetContacts(val("email"), 0);
  if (has("father")) Info->Father = val("father");

  Status renamed;
  if (rename) {
    const std::string old = Info->Name;
    std::string raw;  // the row as stored, carried over unchanged
    if (newRecord) {
      auto enc = pub::Obj2Json(*newRecord);
      if (!enc) return pub::Fail(enc.error());
      raw.assign(enc->begin(), enc->end());
    } else {
      auto r = db.HGet(kName2Auth, old);
      if (!r) {
        Log().Error("checkAuthInfo %s", r.error().Error_());
        return pub::FailText("CheckAuth_ReadFail");
      }
      raw = std::move(*r);
    }
    auto w = raw.empty() ? pub::ErrOf(db.HDel(kName2Auth, {nu}))
                         : pub::ErrOf(db.HSet(kName2Auth, nu, raw));
    if (!w) w = pub::ErrOf(api::ObjHset(nullptr, db, kName2Id, nu, uid));
    if (w) {
      // The old name still holds; a new name row that now points here is taken back.
      if (nu != old) {
        (void)db.HDel(kName2Auth, {nu});
        if (holder.empty()) (void)db.HDel(kName2Id, {nu});
      }
      renamed = pub::Fail(w);
    } else {
      Info->Name = nu;
      // The old name's rows go only when they are this user's: a new user's record name
      // ("guest") may be another user's login.
      if (!old.empty() && old != nu) {
        auto h = HgetText(db, kName2Id, old);
        if (h && *h == uid) {
          (void)db.HDel(kName2Auth, {old});
          (void)db.HDel(kName2Id, {old});
        }
      }
    }
  }
  // The record is stored whatever the rename did, so rows and record agree.
  if (auto st = Info->SaveUserInfo(db); !st) return st;
  if (!renamed) return renamed;
  const std::string name = Info->Name;
  if (!name.empty()) {
    auto h = HgetText(db, kName2Id, name);
    if (!h) return pub::Fail(h.error());
    if (!h->empty() && *h != uid) {
      // Another user holds this name: its rows stay as they are.
      Log().Warn("setUserinfoByMap name [%s] is held by another user", name);
      return {};
    }
  }
  return api::ObjHset(nullptr, db, kName2Id, name, uid);
}

// ---- bindings ----

std::string BindInfo::Key() const {
  std::string k = SignerID + BindType;
  if (!SubType.empty()) k += ";" + SubType;
  return k + BindID;
}

cryp::InfoMap BindInfo::ToInfoMap() const {
  return {{"BindType", BindType}, {"SubType", SubType}, {"BindID", BindID}};
}

Status BindInfo::isValid() const {
  if (SignerID.size() == 27 && BindID.size() == 27) return {};
  return pub::Fail(pub::Errorf("invalid id [%s] or [%s]", SignerID, BindID));
}

Result<std::string> BindInfo::GetUserID(api::RedisDataer& db) const {
  return HgetText(db, kPpt2UserId, Key());
}

Status BindInfo::SetUserIDbyPPTInfo(const std::string& uid, api::RedisDataer& db) const {
  if (auto st = isValid(); !st) return st;
  return api::ObjHset(nullptr, db, kPpt2UserId, Key(), uid);
}

Status BindInfo::Add2User(const std::string& uid, api::RedisDataer& db) const {
  return api::ObjSadd(nullptr, db, kUserId2Ppt + uid, {Key()});
}

Status BindInfo::DelFromUser(const std::string& uid, api::RedisDataer& db) const {
  if (auto r = db.SRem(kUserId2Ppt + uid, {Key()}); !r) return pub::Fail(r.error());
  if (auto r = db.HDel(kPpt2UserId, {Key()}); !r) return pub::Fail(r.error());
  return {};
}

BindInfo BindInfoOf(const cryp::PPT& ppt) {
  return BindInfo{ppt.GetSignerID(), ppt.Get("BindID"), ppt.Get("BindType"), ppt.Get("SubType")};
}

BindInfoPtr key2BindInfo(std::string_view key) {
  if (key.size() < 54) return nullptr;
  auto b = std::make_shared<BindInfo>();
  b->SignerID = std::string(key.substr(0, 27));
  b->BindID = std::string(key.substr(key.size() - 27));
  std::string_view mid = key.substr(27, key.size() - 54);
  auto semi = mid.find(';');
  b->BindType = std::string(mid.substr(0, semi));
  if (semi != std::string_view::npos) b->SubType = std::string(mid.substr(semi + 1));
  return b;
}

Result<cryp::PPT> ReadPPTAndCheck(std::string_view text, const cryp::CertGeter* pool) {
  auto [ppt, err] = cryp::ReadPPT(text);
  if (err) return pub::Fail(err);
  if (auto st = ppt.CheckCA(pool); !st) return pub::Fail(st.error());
  if (ppt.IsExpired()) return pub::FailText("ppt is expired!");
  return std::move(ppt);
}

Status processRegisterByPPTString(std::string_view text, const std::string& uid,
                                  api::RedisDataer& db, const cryp::CertGeter* pool) {
  // Expired tokens are refused too: an old leaked token must not move a binding.
  auto ppt = ReadPPTAndCheck(text, pool);
  if (!ppt) return pub::Fail(ppt.error());
  return processRegisterByPPT(*ppt, uid, db);
}

Status processRegisterByPPT(const cryp::PPT& ppt, const std::string& uid, api::RedisDataer& db) {
  const BindInfo b = BindInfoOf(ppt);
  auto prev = b.GetUserID(db);
  if (!prev) return pub::Fail(prev.error());
  (void)b.DelFromUser(*prev, db);
  if (auto st = b.Add2User(uid, db); !st) return st;
  return b.SetUserIDbyPPTInfo(uid, db);
}

Status removePPT2User(const cryp::PPT& ppt, api::RedisDataer& db) {
  const BindInfo b = BindInfoOf(ppt);
  auto holder = b.GetUserID(db);
  if (!holder) return pub::Fail(holder.error());
  return b.DelFromUser(*holder, db);
}

Result<std::vector<BindInfoPtr>> GetPPTInfoByUserID(const std::string& uid, api::RedisDataer& db) {
  auto keys = api::GoSmembers(db, kUserId2Ppt + uid);
  if (!keys) return pub::Fail(keys.error());
  std::vector<BindInfoPtr> out;
  out.reserve(keys->size());
  for (const auto& k : *keys) out.push_back(key2BindInfo(k));
  return out;
}

Result<std::string> GetUserIDByPPT(const cryp::PPT* ppt, api::RedisDataer& db) {
  if (!ppt) return std::string();
  const std::string certFor = ppt->Get("CertFor");
  const std::string& signer = ppt->GetSignerID();
  if (certFor == "Bind" || certFor.empty()) {
    auto bound = BindInfoOf(*ppt).GetUserID(db);
    if (!bound) return pub::Fail(bound.error());
    if (!bound->empty()) return *bound;
    if (ppt->Get("Userid") == signer) return signer;
    return std::string();
  }
  // A gift is signed by a node's owner for the node it names: replayed to any other node it
  // would be a login as that owner there, so it is held to the same rule as "Self".
  if (certFor == "Self" || certFor == "gift") {
    const std::string node = ppt->Get("NodeId");
    if (!node.empty() && node != signer) {
      std::string own;
      if (auto st = api::ObjGet(own, db, "ownerid"); !st) return pub::Fail(st.error());
      if (node != own) return std::string();  // made for another node
    }
    return signer;
  }
  return pub::Fail(pub::Errorf("Login type[%s] invalid", certFor));
}

}  // namespace tavmira::user
