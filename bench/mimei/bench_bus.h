// The object center's bus for the benchmarks that run it in process: the system database and
// databases of one manager, sessions in memory, no node network and no services.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mimei/mimei.h"
#include "mimei/mmdb/mmdb.h"
#include "mimei/mmdb/redis/redis.h"
#include "pub/id.h"
#include "session/memory.h"
#include "session/session.h"

namespace tavmira::bench {

using namespace tavmira::mimei;

// Forwards database calls to the manager and session calls to its own in-memory session manager,
// and answers the rest with fixed values.
class BenchBus : public Bus {
 public:
  // The manager must be initialised already, since its "mmdb" database is selected here and the
  // result is dereferenced without a check. It must also outlive the bus, which keeps the plain
  // pointer.
  explicit BenchBus(mmdb::MMDbMangaer* m) : mgr(m), sys(*m->Select("mmdb", false)) {}
  api::RedisDataer& SysDB() override { return sys; }
  std::string GetSystemID() override { return pub::CreateID("owner", 0); }
  Result<SessionStorePtr> GetSessionStore(const std::string& sid) override {
    return sessions.GetSessionStore(sid);
  }
  std::string SessionId(std::string_view seed) override { return sessions.SessionId(seed); }
  // Fails for every session id, so no user can be found through a session on this bus.
  Result<std::string> GetUidFromSession(const std::string&) override {
    return pub::Fail(pub::ErrSidNotSafe);
  }
  Status RemoveSession(const std::string& sid) override { return sessions.RemoveSession(sid); }
  int64_t GetSessionTimeout() override { return 3600; }
  // False for every pair of arguments, so a caller that asks first finds no service to use.
  bool HasServices(std::string_view, std::string_view) override { return false; }
  Result<std::shared_ptr<mmdb::dbpub::IKvDb>> Select(std::string_view n, bool must) override {
    return mgr->Select(n, must);
  }
  Result<uint64_t> RangeDB(std::string_view n, const mmdb::dbpub::RangeDBFunc& f) override {
    return mgr->RangeDB(n, f);
  }
  Result<uint64_t> RangeUpdateInfo(std::string_view n, uint64_t a, uint64_t b,
                                   const mmdb::dbpub::RangeUpdateFunc& f) override {
    return mgr->RangeUpdateInfo(n, a, b, f);
  }
  Status SetLastSeq(std::string_view n, uint64_t s) override { return mgr->SetLastSeq(n, s); }
  Status SetRestoreSeq(std::string_view n, uint64_t s) override { return mgr->SetRestoreSeq(n, s); }
  // Not owned: the benchmark destroys the bus first and then closes the manager.
  mmdb::MMDbMangaer* mgr;
  mmdb::redis::RedisDb sys;
  // Belongs to this bus, so its in-memory sessions end with it.
  session::Manager sessions{session::NewMemProvider(), session::ManagerConfig{}};
};

}  // namespace tavmira::bench
