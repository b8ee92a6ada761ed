// TavmiraServer: the one record of the server core. It holds the configuration, the cache of
// the pass and every service behind its interface, runs the main loop (one pass per start of
// the services, with stop and restart codes) and handles the process's signals.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/stub.h"
#include "cryp/cert.h"
#include "frame/ops/server.h"
#include "frame/ops/vars.h"
#include "frame/services.h"
#include "pub/cache/cache.h"

namespace tavmira::mimei::mmdb {
class MMDbMangaer;
namespace redis {
class RedisDb;
}
}  // namespace tavmira::mimei::mmdb
namespace tavmira::dorvet {
class MacPerDay;
}
namespace tavmira::pub::logs {
class BeeLogger;
}
namespace tavmira::app {
class Bus;
class Apps;
class LService;
class TaskSchedule;
}  // namespace tavmira::app

namespace tavmira::frame {

// Stop codes.
enum : int { CodeExit = 0, CodeStop = 1, CodeRestart = 2 };

// A queue of stop codes without buffer: a sender waits until the main loop takes its code.
// It exists from the server's construction; once closed (the loop has ended) sends fail.
class CodeQueue {
 public:
  // False when the queue was closed before the code was taken.
  bool Send(int code);
  std::optional<int> Take();
  void Close();

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  bool closed_ = false;
  bool full_ = false;  // a code waits in slot_
  int slot_ = 0;
  uint64_t taken_ = 0;  // codes taken so far; a sender waits for its own to be counted
  uint64_t sent_ = 0;
};

// The server cache of a pass: one key space shared by all its users.
class TCache {
 public:
  Status Init();
  // Marks the name as taken; a second registration in the same cache is fatal.
  std::shared_ptr<pub::cache::Cache> RegisterSubCache(const std::string& name);
  const std::shared_ptr<pub::cache::Cache>& Cache() const { return cache_; }
  void Reset() { cache_.reset(); }

 private:
  std::shared_ptr<pub::cache::Cache> cache_;
};

// The server as the operations and routes see it (Server, whose base is the configuration
// record), with the cache of the pass and the certificate pool's saver.
class TavmiraServer final : public Server, public TCache, public cryp::CertSeter {
 public:
  // The record with its defaults and the local stub; services come from the makers.
  static std::unique_ptr<TavmiraServer> InitServer(Services makers);
  ~TavmiraServer() override;
  TavmiraServer(const TavmiraServer&) = delete;
  TavmiraServer& operator=(const TavmiraServer&) = delete;

  // The program's start path (argv[0]); the configuration is looked for beside it.
  void SetStartPath(std::string path) { startPath_ = std::move(path); }

  Status Run(const std::string& cfgName, std::string_view mode);
  Status runByConfigFile(const std::string& name);
  // The main loop over the configuration text read once.
  Status RunByCfg(const std::string& cfg);

  Status Exit();
  Status StopServer() override;
  Status Restart() override;

  // The session check: the user id of a login session, or code 2 "sid is not safe!".
  Result<std::string> GetUidFromSession(const std::string& sid) override;
  Result<std::shared_ptr<OwnerUser>> getOwnerFromSession(const std::string& sid) override;
  bool isYourSession(const std::string& sid, const std::string& uid);
  bool isSysSession(const std::string& sid) override;
  std::string GetSystemID() override;
  // A new login session for a user (empty for an empty user id).
  Result<std::string> CreateSession(const std::string& uid) override;
  Status RemoveSession(const std::string& sid) override;
  int64_t GetSessionTimeout() const { return sessionTimeout; }
  void OnSessionDestory(const std::string& sid, SessionStore& store);

  const api::WebApiStub& GetLocalStub() const override { return *LocalWebApiStub; }
  // The system database (valid while a pass runs).
  api::RedisDataer& GetSysDataer() override;
  pub::ServerState& GetServerState() override { return state_; }
  const std::string& WorkPath() const override { return workPath_; }

  // The saver of the certificate pool: keeps "hTrustedCert" in step with it.
  void SetCert(const std::string& id, cryp::CertPtr cert) override;
  cryp::CertPool* CertPool() override { return certPool_.get(); }

  // Figures of the machine: 0 memory, 1 disk of the work path, 2 processor.
  Result<Value> GetSystemInfo(int kind) override;

  // Services of the current pass (null outside a pass).
  SessionManager* Sessions() override { return sessions_.get(); }
  Owners* GetOwners() override { return owners_.get(); }
  Net* GetNet() override { return net_.get(); }
  // The database layer's sequence setters, for the object center's restores.
  Status SetRestoreSeq(std::string_view name, uint64_t seq);
  Status SetLastSeq(std::string_view name, uint64_t seq);
  // The database manager of the pass (null outside a pass), lent to the object center.
  mimei::mmdb::MMDbMangaer* DBManager() { return dbm_.get(); }
  // The object center of the pass as the facade sees it (null outside a pass).
  mimei::MiMeiCenter* ObjectCenter() const override;
  // The service applications and the task scheduler of the pass (null outside a pass).
  app::LService* LService() override { return lservice_.get(); }
  app::TaskSchedule* Tasks() override { return tasks_.get(); }
  app::Apps* InstalledApps() override { return apps_.get(); }
  // Whether the user was granted the service (false outside a pass).
  bool HasServices(std::string_view uid, std::string_view service);

 private:
  TavmiraServer() = default;
  void initWebApi();
  Status initVars(const std::string& cfg);
  Status initLogger();
  Status initSystemDb();
  Status initCerts();
  Status initNet();
  Status initLServiceAndApps();
  void dropApps();
  void closeTavmira(bool failed);
  void releasePass();
  // The facade of the pass, linked to the pass's object center.
  std::shared_ptr<WebApi> passApi();
  void dropObjectCenter();
  int waitResetOrExit();
  bool waitRestart();
  void initSignal();
  void closeSignal();
  void signalLoop(std::stop_token st);
  void RoutineSessionGC(std::stop_token stop);
  void showError(const Error& e);

  Services makers_;
  State state_;
  std::string startPath_;
  std::string workPath_;
  std::shared_ptr<api::WebApiStub> LocalWebApiStub;
  std::shared_ptr<WebApi> localApi_;
  std::shared_ptr<WebApi> passApi_;  // the facade the node network publishes in this pass
  CodeQueue chResetOrExit_;

  // Of one pass, made by initVars and released by the next pass or the end of the loop.
  std::stop_source chStop_;
  bool stopClosed_ = false;
  WaitGroup mwg_;
  std::vector<std::jthread> passTasks_;
  std::shared_ptr<pub::logs::BeeLogger> logger_;
  std::shared_ptr<SessionManager> sessions_;
  std::shared_ptr<mimei::mmdb::MMDbMangaer> dbm_;
  std::shared_ptr<mimei::mmdb::redis::RedisDb> sysdb_;
  std::shared_ptr<Owners> owners_;
  std::unique_ptr<cryp::CertPool> certPool_;
  std::shared_ptr<Net> net_;
  std::shared_ptr<MiMeiCenter> center_;
  std::unique_ptr<dorvet::MacPerDay> macPerDay_;  // today's device records
  std::unique_ptr<app::Bus> appBus_;              // lent to the scheduler and the services
  std::shared_ptr<app::TaskSchedule> tasks_;
  std::shared_ptr<app::LService> lservice_;
  std::shared_ptr<app::Apps> apps_;  // the users' installed applications

  // The signal task: runs from initSignal to closeSignal.
  std::jthread sigTask_;
  std::atomic<bool> sigClosing_{false};

  // Armed when an exit is asked: the stop of the program takes at most this long, whatever
  // still runs; past it the program ends as a finished stop would.
  static constexpr std::chrono::seconds kExitBudget{8};
  void armExitGuard();
  void disarmExitGuard();
  std::mutex guardMu_;  // guards guardDone_; held by the guard while it ends the program
  std::condition_variable guardCv_;
  bool guardDone_ = false;
  std::thread exitGuard_;
};

}  // namespace tavmira::frame
