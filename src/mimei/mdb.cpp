// Database objects: database sessions, the data-command gate TxRun and explicit
// transactions. A session's handle is cached by session id; every command of a session runs
// under the handle's own lock, so an open transaction never sees two commands at once.

#include "api/adapters.h"
#include "mimei/internal.h"
#include "mimei/mimei.h"
#include "mimei/mmdb/backup.h"
#include "mimei/mmdb/redis/redis.h"
#include "pub/format.h"
#include "pub/stdout.h"

namespace tavmira::mimei {

// An open transaction, as the session remembers it: the handle that holds it. Once the handle
// has left the cache (its lifetime ended) the transaction is gone with it: the session's next
// command runs on a fresh handle without one, and the mark only lets Commit and Rollback say
// why they find nothing to end.
struct TxMark {
  std::weak_ptr<MiMeiCenter::DbHandle> h;
};

inline const pub::Error ErrTransactionExpired = pub::NewPlain("transaction expired");

struct MiMeiCenter::DbHandle {
  explicit DbHandle(std::shared_ptr<mmdb::dbpub::IKvDb> db) : db(std::move(db)) {}
  std::mutex mu;  // guards the commands on db, its explicit transaction above all
  mmdb::redis::RedisDb db;
};

Result<std::string> MiMeiCenter::openMDB(const std::string& uid, const std::string& mid,
                                         const std::string& ver) {
  auto open = getMMInfoAndDbID(uid, mid, ver);
  if (!open) return pub::Fail(open.error());
  std::string sid = bus_->SessionId(uid + mid);
  auto ss = bus_->GetSessionStore(sid);
  if (!ss) {
    Log().Error("MFOpen err:[%s]", ss.error().String());
    return pub::Fail(ss.error());
  }
  SessionUse use(*ss);
  Log().Debug("openByParam setSessionInfo");
  (void)(*ss)->SetHandle("mminfo", open->info);
  (void)(*ss)->Set("dbID", pv::Value(open->dbID));
  (void)(*ss)->Set("mmver", pv::Value(ver));
  (void)(*ss)->Set("userid", pv::Value(uid));
  Log().Debug("openByParam setSessionInfo ok");
  return sid;
}

Result<std::string> MiMeiCenter::curDbID(const std::string& uid, const std::string& mid,
                                         const std::string& author) {
  std::string id;
  if (auto s = api::ObjHget(id, SysDB(), "cur" + mid, uid); !s) return pub::Fail(s.error());
  if (id.empty())
    if (auto s = api::ObjHget(id, SysDB(), "cur" + mid, author); !s) return pub::Fail(s.error());
  return id.empty() ? mid : id;
}

Result<MiMeiCenter::DbOpen> MiMeiCenter::getMMInfoAndDbID(const std::string& uid,
                                                          const std::string& mid,
                                                          const std::string& ver) {
  DbOpen out;
  out.info = std::make_shared<MMInfo>();
  if (auto s = InitMMInfo(uid, mid, *out.info); !s) return pub::Fail(s.error());
  if (ver == "cur") {
    auto id = curDbID(uid, mid, out.info->Author);
    if (!id) return pub::Fail(id.error());
    out.dbID = *id;
    return out;
  }
  if (ver == "last" || ver == "release") return pub::Fail(pub::ErrToBeContinued);
  auto vi = mmpub::GetMiMeiVerInfo(SysDB(), mid, ver);
  if (!vi) return pub::Fail(vi.error());
  // A deleted or never made version has no branch: a session on it could read nothing.
  if (vi->first.empty()) return pub::Fail(pub::Errorf("no version[%s] of %s", ver, mid));
  out.dbID = vi->first + ".db";
  return out;
}

Result<std::pair<std::string, std::string>> MiMeiCenter::dbCheckRight(const std::string& sid,
                                                                      int mode) {
  auto di = getMDbInfoFromSession(sid);
  if (!di) return pub::Fail(di.error());
  pub::Stdout(di->ver + "\n");
  if (!di->info) return pub::Fail(pub::Errorf("bad sid %s", sid));
  if ((di->info->Right & mode) == 0) return pub::FailText("Forbidden operation!");
  if (di->dbID.size() < 27) return pub::Fail(pub::Errorf("bad id %s", di->dbID));
  return std::pair{di->dbID, di->ver};
}

Result<std::shared_ptr<mmdb::dbpub::IKvDb>> MiMeiCenter::getKvDbByDbID(const std::string& dbID,
                                                                       const std::string& ver) {
  if (dbID.size() == 27) {
    if (!mmpub::IsMID(dbID)) return pub::Fail(mmpub::ErrBadFileName);
    return bus_->Select(dbID, false);
  }
  if (dbID.size() == 30 && dbID.ends_with(".db")) {
    if (!IsStoreName(dbID)) return pub::Fail(mmpub::ErrBadFileName);
    auto v = mmdb::GetBackupKvDb(macFileStore_->GetPath(dbID), ver);
    if (!v) return pub::Fail(v.error());
    return std::shared_ptr<mmdb::dbpub::IKvDb>(*v);
  }
  return pub::Fail(pub::Errorf("bad id %s", dbID));
}

Result<std::shared_ptr<MiMeiCenter::DbHandle>> MiMeiCenter::GetRedisDb(const std::string& sid,
                                                                       const std::string& dbID,
                                                                       const std::string& ver) {
  pub::Error failed;
  std::any v = cache_->CacheGet(sid, [&]() -> std::pair<std::any, pub::cache::Duration> {
    if (dbID.empty()) return {std::any(), kLife30m};
    auto db = getKvDbByDbID(dbID, ver);
    if (!db) {
      failed = db.error();
      return {std::any(), kLife30m};
    }
    return {std::make_shared<DbHandle>(*db), kLife30m};
  });
  if (auto* h = std::any_cast<std::shared_ptr<DbHandle>>(&v)) return *h;
  if (failed) return pub::Fail(failed);
  return pub::FailText("redisDB == nil");
}

namespace {

std::shared_ptr<TxMark> MarkOf(mimei::Bus* bus, const std::string& sid) {
  auto ss = bus->GetSessionStore(sid);
  if (!ss) return nullptr;
  SessionUse use(*ss);
  return (*ss)->GetHandle<TxMark>("txmark");
}

void SetMark(mimei::Bus* bus, const std::string& sid, std::shared_ptr<TxMark> m) {
  auto ss = bus->GetSessionStore(sid);
  if (!ss) return;
  SessionUse use(*ss);
  if (m)
    (void)(*ss)->SetHandle("txmark", std::move(m));
  else
    (void)(*ss)->Delete("txmark");
}

}  // namespace

Status MiMeiCenter::TxRun(const std::string& sid, int mode, const TxBody& body) {
  auto ck = dbCheckRight(sid, mode);
  if (!ck) return pub::Fail(ck.error());
  auto h = GetRedisDb(sid, ck->first, ck->second);
  if (!h) return pub::Fail(h.error());
  std::lock_guard lk((*h)->mu);
  return body((*h)->db);
}

Status MiMeiCenter::Begin(const std::string& sid, int64_t timeout) {
  auto ck = dbCheckRight(sid, kModeWrite);
  if (!ck) return pub::Fail(ck.error());
  auto h = GetRedisDb(sid, ck->first, ck->second);
  if (!h) return pub::Fail(h.error());
  int64_t limit = bus_->GetSessionTimeout();
  if (timeout > limit)
    return pub::Fail(pub::Errorf("timeout(%d) > sessionTimeout(%d)", timeout, limit));
  {
    std::lock_guard lk((*h)->mu);
    if (auto s = (*h)->db.Begin(false); !s) return s;
  }
  SetMark(bus_, sid, std::make_shared<TxMark>(TxMark{*h}));
  if (timeout <= 0) return {};
  return cache_->CachePut(sid, *h, std::chrono::seconds(timeout));
}

// Without a handle there is no transaction either: a marked one's handle has expired. A handle
// made after that holds no transaction of its own.
Status MiMeiCenter::Commit(const std::string& sid) {
  auto m = MarkOf(bus_, sid);
  if (m) SetMark(bus_, sid, nullptr);  // no transaction afterwards, committed or not
  auto h = GetRedisDb(sid, "", "");
  if (!h) return pub::Fail(m ? ErrTransactionExpired : mmdb::redis::ErrNoTransaction);
  std::lock_guard lk((*h)->mu);
  auto r = (*h)->db.Commit();
  if (!r) return pub::Fail(r.error());
  return {};
}

// An expired transaction was rolled back when its handle was released.
Status MiMeiCenter::Rollback(const std::string& sid) {
  auto m = MarkOf(bus_, sid);
  if (m) SetMark(bus_, sid, nullptr);
  auto h = GetRedisDb(sid, "", "");
  if (!h) return pub::Fail(m ? ErrTransactionExpired : mmdb::redis::ErrNoTransaction);
  std::lock_guard lk((*h)->mu);
  return (*h)->db.Rollback();
}

}  // namespace tavmira::mimei
