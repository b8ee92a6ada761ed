// The user object: its key, its stored rows, its sessions and the small queries on it.
#include "user/user.h"

#include <sodium.h>

#include "api/adapters.h"
#include "pub/format.h"
#include "user/logger.h"

namespace tavmira::user {

void Init() {
  static std::once_flag once;
  // Concurrent first callers wait here until the registration is done; later calls do nothing.
  std::call_once(once, [] { pub::RegisterBaseErrorID("user", kErrBase); });
}

std::string User::GetID() const {
  // sLock is not recursive, so code already holding it must read Info->Id directly, as Logout
  // does.
  std::lock_guard lk(sLock);
  return Info->Id;
}

// Decided by the missing public key, not by the name. It takes no lock, which lets Logout call it
// while holding sLock.
bool User::IsTempUser() const { return !Info->publicKey; }

void User::WithLock(const std::function<void()>& f) {
  // f must not call GetID, HasSessionWithLock or other methods that take sLock, or the thread
  // locks a mutex it already holds.
  std::lock_guard lk(sLock);
  f();
}

// Ownership alone counts here; group grants are consulted only by CheckRights.
bool User::CanWrite(const std::string& owner, const std::string&) const { return owner == GetID(); }

std::shared_ptr<api::WebUser> User::GetWebUser(
    const std::function<UserPtr(const std::string&)>&) const {
  auto w = std::make_shared<api::WebUser>();
  w->Id = Info->Id;
  w->Name = Info->Name;
  w->Father = Info->Father;
  if (Info->Contacts) w->Contacts = *Info->Contacts;
  return w;
}

Status User::Save(api::RedisDataer& db) {
  // The key row first: a crash in between leaves a key without record, which a new Save
  // mends, never a record whose key is lost.
  if (auto st = savePrivateKey(db); !st) return st;
  if (auto st = Info->SaveUserInfo(db); !st) {
    Log().Error("user.save error:%s", st.error().Error_());
    return st;
  }
  return {};
}

Status User::savePrivateKey(api::RedisDataer& db) const {
  auto buf = cryp::KeyPair2Buf(PrivateKey.get());
  if (!buf) return pub::Fail(buf.error());
  platform::value::Bytes raw(buf->begin(), buf->end());
  // The serialized private key is wiped as soon as it is copied. sodium_memzero is used because a
  // plain memset before the buffer is freed may be optimized away.
  sodium_memzero(buf->data(), buf->size());
  auto st = api::ObjSet(db, PrivateKeyRow(Info->Id), raw);
  // The status is kept in st so that the copy is wiped whether or not the write succeeded.
  sodium_memzero(raw.data(), raw.size());
  return st;
}

Status User::readPrivateKey(const std::string& id, api::RedisDataer& db) {
  platform::value::Bytes raw;
  if (auto st = api::ObjGet(raw, db, PrivateKeyRow(id)); !st) return st;
  // text is only a view into raw, so raw may be wiped only after Buf2KeyPair has parsed it.
  std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  auto [kp, err] = cryp::Buf2KeyPair(text);
  sodium_memzero(raw.data(), raw.size());
  PrivateKey = kp;
  if (err) return pub::Fail(err);
  return {};
}

Status User::initKey(cryp::KeyPairPtr pair) {
  if (!pair) pair = cryp::GetKeyPair("sodium", false);
  // Reached with null only when generation failed; the user is then left unchanged.
  if (!pair) return pub::FailText("create keypair fail");
  PrivateKey = pair->PrivateKey();
  Info->publicKey = pair->PublicKey();
  // The id is derived from the public key, which is what lets readUser check a stored record and
  // key row against the requested id.
  Info->Id = pair->Pk2id();
  return {};
}

void User::AppendSession(const std::string& sid) {
  if (sessions.contains(sid)) {
    Log().Error("AppendSession sid is existed");  // the id itself is never logged
    return;
  }
  // The null value marks a session that is registered but has no message queue yet; clearSession
  // has to allow for it.
  sessions.emplace(sid, nullptr);
}

bool User::HasSessionWithLock(const std::string& sid) {
  std::lock_guard lk(sLock);
  return sessions.contains(sid);
}

void User::clearSession(const std::string& sid, const std::string& text) {
  auto it = sessions.find(sid);
  // An unknown id is no error: in Logout the destroy callback may already have removed the
  // session.
  if (it == sessions.end()) return;
  if (auto& q = it->second) {
    auto m = std::make_shared<api::Message>();
    m->Tm = Time::Now();
    m->Msg = text;
    (void)q->TrySend(std::move(m));  // a full queue gets no last message
    q->Close();
  }
  // q refers into this map entry, so the erase has to come last.
  sessions.erase(it);
}

void User::OnSessionDestory(const std::string& sid) {
  std::lock_guard lk(sLock);
  clearSession(sid, "OnSessionDestory");
}

void User::Logout(const std::string& sid, const std::function<Status(const std::string&)>& remover,
                  const std::string& text) {
  {
    // The inner block ends the lock before remover runs. A temporary user returns here with its
    // sessions untouched.
    std::lock_guard lk(sLock);
    if (IsTempUser()) {
      Log().Info("u.Logout u.isTempUser");
      return;
    }
    // Id and name only: the record's key never goes to the log.
    Log().Info("u.Logout [%v][%v]", Info->Id, Info->Name);
  }
  if (sid.empty()) return;
  (void)remover(sid);  // its destroy callback takes sLock
  // Runs whatever remover returned, so the entry goes even if the session's removal failed.
  std::lock_guard lk(sLock);
  clearSession(sid, text);
}

Result<std::string> User::GetPPT() const { return pub::Fail(pub::ErrToBeContinued); }

namespace {
UserPtr NewEmptyUser() {
  Init();
  return std::make_shared<User>();
}
}  // namespace

Result<UserPtr> CreateUserByKeyPair(cryp::KeyPairPtr pair) {
  auto u = NewEmptyUser();
  u->Info->Name = "guest";
  if (auto st = u->initKey(std::move(pair)); !st) return pub::Fail(st.error());
  return u;
}

Result<UserPtr> createUserByKeyFile(const std::string& path) {
  auto [kp, err] = cryp::ReadKeyPairFromFile(path);
  if (err) return pub::Fail(err);
  // A null pair must stop here: initKey would take it as a request for a new key and return a
  // different user than the file's.
  if (!kp) return pub::FailText("key file holds no key");
  return CreateUserByKeyPair(std::move(kp));
}

Result<UserPtr> readUser(const std::string& id, api::RedisDataer& db) {
  auto u = NewEmptyUser();
  Log().Debug("readUserInfo");
  if (auto st = u->Info->readUserInfo(id, db); !st) return pub::Fail(st.error());
  // A record filed under another id, or holding another key, is not this user.
  if (u->Info->Id != id || (u->Info->publicKey && u->Info->publicKey->Pk2id() != id)) {
    return pub::Fail(pub::Errorf("readUser: the record of [%s] is of another user", id));
  }
  Log().Debug("readPrivateKey");
  if (auto st = u->readPrivateKey(id, db); !st) {
    Log().Error("readUser readPrivateKey err=%s", st.error().Error_());
    return pub::Fail(st.error());
  }
  // A null PrivateKey passes, as for a user known by its public key alone. A pair whose id differs
  // is dropped before the error is returned.
  if (u->PrivateKey && u->PrivateKey->Pk2id() != id) {
    u->PrivateKey.reset();
    return pub::Fail(pub::Errorf("readUser: the key row of [%s] is of another user", id));
  }
  return u;
}

}  // namespace tavmira::user
