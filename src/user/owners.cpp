// The table of users and the system owner with its key file and certificate.
#include "user/owners.h"

#include <sys/stat.h>

#include "api/adapters.h"
#include "pub/format.h"
#include "pub/id.h"
#include "pub/stdout.h"
#include "user/logger.h"
#include "user/login.h"

namespace tavmira::user {

// ---- CertUser ----

Status CertUser::InitSelfCert() {
  // A self-signed certificate needs the user's own private key. Without one the call fails before
  // cert_ is touched, so an earlier certificate stays in use.
  if (!user_->PrivateKey) return pub::FailText("privatekey is nil");
  auto [c, err] =
      cryp::CreateSignCert(cryp::SignKey(user_->PrivateKey), user_->Info->Info2Map(), nullptr);
  if (err) return pub::Fail(err);
  // Replaced only after the signing succeeded. Whoever called GetCert before holds a shared
  // pointer to the old const certificate and keeps a valid object.
  cert_ = std::make_shared<const cryp::Cert>(std::move(c));
  return {};
}

// Fails with "cert is nil" until InitSelfCert or SetCertificate has set a certificate.
// SignTavmiraLoginPPT goes through here and has the same precondition.
Result<std::string> CertUser::SignPPT(cryp::InfoMap info, std::chrono::nanoseconds d) const {
  if (!cert_) return pub::FailText("cert is nil");
  auto [ppt, err] = cert_->SignPPT(info, d);
  if (err) return pub::Fail(err);
  return ppt.String();
}

Result<std::string> CertUser::SignTavmiraLoginPPT(const std::string& nodeId,
                                                  int64_t seconds) const {
  return SignPPT({{"CertFor", "Self"}, {"NodeId", nodeId}}, std::chrono::seconds(seconds));
}

Status CertUser::SignSignInfo(cryp::SignInfo& record, bool withSigner) const {
  if (!cert_) return pub::FailText("cert is nil");
  return cert_->Sign(record, withSigner);
}

Result<CertUserPtr> SignCertUser(const CertUser* issuer, const UserPtr& u) {
  if (!u || !u->PrivateKey) return pub::FailText("privatekey is nil");
  auto cu = std::make_shared<CertUser>(u);
  // A null parent makes the certificate self-signed, as in InitSelfCert. The raw pointer borrows
  // the issuer's certificate, which must not be replaced before CreateSignCert returns.
  const cryp::Cert* parent = issuer ? issuer->GetCert().get() : nullptr;
  auto [c, err] = cryp::CreateSignCert(cryp::SignKey(u->PrivateKey), u->Info->Info2Map(), parent);
  auto cert = std::make_shared<const cryp::Cert>(std::move(c));
  cu->SetCertificate(cert);
  // The key id only: the private key itself is never written out.
  pub::StdoutNow("cert pri id= " + cert->CertKey.GetKeyID() + "\n");
  if (err) return pub::Fail(err);
  return cu;
}

Result<cryp::CertPtr> GetUserCert(const std::string& keyFile) {
  auto u = createUserByKeyFile(keyFile);
  if (!u) return pub::Fail(u.error());
  CertUser cu(*u);
  (void)cu.InitSelfCert();
  return cu.GetCert();
}

Result<std::string> GetUserTavmiraPPT(const std::string& keyFile) {
  auto u = createUserByKeyFile(keyFile);
  if (!u) return pub::Fail(u.error());
  CertUser cu(*u);
  (void)cu.InitSelfCert();
  // If InitSelfCert failed, the signing reports it as "cert is nil". NodeId is the user's own id
  // here.
  return cu.SignTavmiraLoginPPT((*u)->GetID(), 60);
}

Result<std::string> Owners::SignPPTBySystemUser(const UserPtr& u, const std::string& pairs,
                                                int64_t minutes, api::RedisDataer& db,
                                                const cryp::CertGeter*) {
  if (!Owner) return pub::FailText("system owner is not set");
  // Past this the period does not fit the nanoseconds a signing counts in.
  constexpr int64_t kMaxMinutes = INT64_MAX / (60LL * 1000000000LL);
  // The limit is INT64_MAX / 60,000,000,000 = 153,722,867 minutes. Beyond it the conversion to
  // nanoseconds would overflow a signed integer, so the check comes before anything is signed.
  if (minutes > kMaxMinutes || minutes < -kMaxMinutes)
    return pub::Fail(pub::Errorf("minutes(%d) out of range", minutes));
  // u receives a certificate whose parent is the system owner's, and the PPT below is signed
  // through it. The signer of the PPT is therefore u, vouched for by the owner.
  auto cu = SignCertUser(Owner.get(), u);
  if (!cu) return pub::Fail(cu.error());
  cryp::InfoMap info{
      {"BindType", "signppt"}, {"SubType", ""}, {"BindID", pub::CreateRandomID("getppt")}};
  size_t start = 0;
  // For "a=1,b" the first pass takes "a=1" and moves start to 4, the second takes "b" and skips it
  // for lack of "=". start then becomes 6, past the size of 5, which ends the loop. An empty
  // string costs one pass and adds nothing.
  while (start <= pairs.size()) {
    size_t end = pairs.find(',', start);
    if (end == std::string::npos) end = pairs.size();
    const std::string item = pairs.substr(start, end - start);
    start = end + 1;
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = item.substr(0, eq);
    // The value ends at a second "=": "a=b=c" gives the key "a" and the value "b". Of two pairs
    // with the same key the later one wins.
    const size_t eq2 = item.find('=', eq + 1);
    const std::string value = item.substr(eq + 1, eq2 == std::string::npos ? eq2 : eq2 - eq - 1);
    // The key only: values may be secrets.
    pub::Stdout(key + "\n");
    info[key] = value;
  }
  pub::FlushStdout();
  // Set after the loop, so that a "CertFor" or "Userid" among the pairs is overwritten. The three
  // entries made before the loop can be replaced by a pair.
  info["CertFor"] = "Bind";
  info["Userid"] = u->GetID();
  auto [ppt, err] = (*cu)->GetCert()->SignPPT(info, std::chrono::minutes(minutes));
  if (err) return pub::Fail(err);
  // The PPT is handed out only once its binding is recorded; a failed registration returns the
  // error instead.
  if (auto st = processRegisterByPPT(ppt, u->GetID(), db); !st) return pub::Fail(st.error());
  return ppt.String();
}

// ---- Owners ----

Result<std::shared_ptr<Owners>> Owners::NewOwners(api::RedisDataer& db) {
  Init();
  auto o = std::make_shared<Owners>();
  if (auto st = o->initOwners(db); !st) return pub::Fail(st.error());
  return o;
}

Status Owners::initOwners(api::RedisDataer& db) {
  std::lock_guard lk(lock_);
  // Read before the table is cleared: on an error the old entries remain.
  auto ids = api::GoHkeys(db, kOwnersHash);
  if (!ids) return pub::Fail(ids.error());
  Log().Info("InitOwners count=%d %v", ids->size(), *ids);
  MapOwner.clear();
  // A null entry means known but not loaded; GetOwner fills it on first use.
  for (auto& id : *ids) MapOwner.emplace(id, nullptr);
  return {};
}

// Counts every known id, loaded or not.
size_t Owners::Count() {
  std::lock_guard lk(lock_);
  return MapOwner.size();
}

// Calls for other ids also wait while a record is read. readUser must not call back into this
// table, because lock_ is not recursive.
Result<UserPtr> Owners::GetOwner(const std::string& id, api::RedisDataer* db) {
  std::lock_guard lk(lock_);  // for the whole run: one load per id
  auto it = MapOwner.find(id);
  if (it == MapOwner.end()) {
    // The root certificate's id only avoids the log line; it still gets the error.
    if (id != rootCertId_) Log().Error("getowner nil nouser [%s]", id);
    return pub::Fail(ErrUserNotFound->Format(id));
  }
  if (it->second) return it->second;
  if (!db) return UserPtr();
  Log().Debug("readuser");
  auto u = readUser(id, *db);
  if (!u) {
    Log().Error("GetOwner id=%s err=%s", id, u.error().Error_());
    return pub::Fail(u.error());
  }
  // Reached only after a good read. A failed one leaves the entry null, so the next call tries
  // again.
  it->second = *u;
  return *u;
}

UserPtr Owners::CreateTempUser(const std::string& id) {
  Init();
  auto u = std::make_shared<User>();
  u->Info->Id = id;
  u->Info->Name = "tempuser";
  std::lock_guard lk(lock_);
  // This also replaces a user already loaded: holders of the old pointer keep a separate object.
  // No database row is written.
  MapOwner[id] = u;
  return u;
}

Result<UserPtr> Owners::createNewUser(cryp::KeyPairPtr pair, api::RedisDataer& db) {
  auto u = CreateUserByKeyPair(std::move(pair));
  if (!u) return pub::Fail(u.error());
  Log().Debug("CreateNewUser user.id=%s", (*u)->GetID());
  // Saved before NewOwnerByKeyPair enters the user, so a failed save leaves no entry in the table.
  if (auto st = (*u)->Save(db); !st) return pub::Fail(st.error());
  return u;
}

Result<UserPtr> Owners::NewOwnerByKeyPair(cryp::KeyPairPtr pair, api::RedisDataer& db) {
  Log().Info("Create a new user");
  auto u = createNewUser(std::move(pair), db);
  if (!u) return u;
  std::lock_guard lk(lock_);
  MapOwner[(*u)->GetID()] = *u;
  return u;
}

Status Owners::RemoveOwner(const std::string& id, api::RedisDataer& db) {
  Log().Debug("RemoveOwner  from db %s", id);
  if (Owner && id == Owner->GetID()) return pub::FailText("system user can not be deleted");
  auto u = GetOwner(id, &db);  // takes lock_ itself
  if (!u) return pub::Fail(u.error());
  if (auto r = db.HDel(kOwnersHash, {id}); !r) return pub::Fail(r.error());
  // The name rows are found through the record, which is why a user not yet loaded is read before
  // its row is deleted.
  const std::string name = *u ? (*u)->Info->Name : "";
  if (!name.empty()) {
    if (auto r = db.HDel("name2Auth", {name}); !r) return pub::Fail(r.error());
    if (auto r = db.HDel("name2id", {name}); !r) return pub::Fail(r.error());
  }
  std::lock_guard lk(lock_);
  // Comes last: an error in the deletions above returns earlier and leaves the id in the table.
  MapOwner.erase(id);
  return {};
}

// ---- the system owner ----

Result<std::string> Owners::readOwnerInfo(api::RedisDataer& db) {
  std::string id;
  if (auto st = api::ObjGet(id, db, "ownerid"); !st) {
    Log().Error("readOwnerInfo %s", st.error().Error_());
    return pub::Fail(st.error());
  }
  Log().Debug("readOwnerInfo id=%s", id);
  return id;
}

// Owner must be set before this call; InitMasterOwner sees to that.
Status Owners::saveOwnerInfo(api::RedisDataer& db) {
  const std::string id = Owner->GetID();
  Log().Debug("saveOwnerInfo %s", id);
  return api::ObjSet(db, "ownerid", id);
}

Status Owners::readSystemCert(cryp::CertGetSeter& pool) {
  const std::string id = Owner->GetID();
  cryp::CertPtr stored = pool.GetCert(id);
  cryp::Cert own;
  if (stored) {
    // A copy, because the pool's certificate is shared and const, and the private key is added to
    // this one below.
    own = *stored;
  } else {
    if (auto st = Owner->InitSelfCert(); !st) return st;
    // The pool (and its saver) get the public form; the private key stays with the owner.
    pool.SetCert(id, std::make_shared<const cryp::Cert>(Owner->GetCert()->PublicForm()));
    own = *Owner->GetCert();
  }
  // The owner's copy carries the private key; the pool's stays public.
  (void)own.SetPrivateKey(cryp::SignKey((*Owner)->PrivateKey));
  Owner->SetCertificate(std::make_shared<const cryp::Cert>(std::move(own)));
  return {};
}

Result<std::string> Owners::InitMasterOwner(api::RedisDataer& db, cryp::CertGetSeter& pool,
                                            const std::string& dir) {
  Log().Debug("InitMasterOwner");
  const std::string path = dir + "/" + kHostKeyFile;
  cryp::KeyPairPtr pair;
  struct stat sb;
  // lstat does not follow links, so even a link to nowhere counts as a file that is there. Reading
  // it then fails and the start is refused, instead of a new key taking its place.
  const bool fileThere = ::lstat(path.c_str(), &sb) == 0;
  if (fileThere) {
    auto [kp, err] = cryp::ReadKeyPairFromFile(path);
    // A file with only a public key reads without error but cannot sign, so it is treated like an
    // unreadable one.
    if (!err && !(kp && kp->PrivateKey())) err = pub::Errorf("%s holds no private key", path);
    if (err) {
      // A key file that does not read is never replaced: the node's identity is in it.
      Log().Error("InitMasterOwner err=%s", err.Error_());
      return pub::Fail(pub::Errorf("InitMasterOwner err=%s", err.Error_()));
    }
    pair = std::move(kp);
  }
  // Read before the first write, so that a failure here leaves the database and the directory
  // unchanged.
  auto stored = readOwnerInfo(db);
  if (!stored) {
    return pub::Fail(pub::Errorf("InitMasterOwner err=%s", stored.error().Error_()));
  }
  const std::string ownerId = *stored;
  Log().Debug("InitMasterOwner pk2id curid myNodeId=%s", ownerId);

  std::string result = ownerId;
  // The key file decides. If its id equals "ownerid", the stored user is taken up again. If it
  // differs, or "ownerid" is empty, the file's key becomes the new owner. Without a file a new key
  // is made, whatever "ownerid" says.
  if (pair && pair->Pk2id() == ownerId) {
    Log().Debug("owners.GetOwner");
    auto u = GetOwner(ownerId, &db);
    if (!u) return pub::Fail(u.error());
    if (!*u) return pub::Fail(ErrUserNotFound->Format(ownerId));
    Owner = std::make_shared<CertUser>(*u);
    (void)Owner->InitSelfCert();
  } else {
    if (pair) Log().Debug("InitMasterowner pair id=%v", pair->Pk2id());
    const bool madeKey = !pair;
    auto u = NewOwnerByKeyPair(pair, db);
    if (!u) return pub::Fail(u.error());
    (*u)->Info->Name = "RootNode";  // in memory only; the stored record says "guest"
    Owner = std::make_shared<CertUser>(*u);
    (void)Owner->InitSelfCert();
    if (madeKey) {
      // Only ever written where no file was: KeyPair2File writes a temporary file (0600),
      // syncs it and renames it into place.
      if (::lstat(path.c_str(), &sb) == 0) {
        // Taken back, so that GetSystemOwner returns null after the failure.
        Owner.reset();
        return pub::Fail(pub::Errorf("InitMasterOwner err=%s appeared meanwhile", path));
      }
      if (auto st = cryp::KeyPair2File(path, (*u)->PrivateKey.get()); !st) {
        Owner.reset();
        return pub::Fail(st.error());
      }
    }
    // Written after the key file, so "ownerid" does not name a new key that was never stored. If
    // the program stops between the two, the next start finds the file's id different from
    // "ownerid" and adopts that key.
    if (auto st = saveOwnerInfo(db); !st) return pub::Fail(st.error());
    result = (*u)->GetID();
  }
  if (auto st = readSystemCert(pool); !st) return pub::Fail(st.error());
  return result;
}

}  // namespace tavmira::user
