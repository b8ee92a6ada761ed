// Server: the server as the operations and routes see it. The facade, its operation groups and
// the routes reach the server's sessions, stub, system database and services of the pass only
// through this contract, which the server core implements; the services themselves sit behind
// interfaces of their own here, so that tests put stand-ins in place of any of them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/redis.h"
#include "api/stub.h"
#include "frame/ops/vars.h"
#include "platform/value/value.h"
#include "pub/cache/cache.h"
#include "pub/err.h"
#include "pub/iface.h"
#include "session/session.h"
#include "tnet/state.h"
#include "tnet/tnet.h"

namespace tavmira::cryp {
class CertPool;
}
namespace tavmira::mimei {
class MiMeiCenter;
}
namespace tavmira::app {
class Apps;
class LService;
class TaskSchedule;
}  // namespace tavmira::app

namespace tavmira::frame {

using platform::value::Value;
using pub::Error;
using pub::Result;
using pub::Status;

class WebApi;
struct Identity;

// Counts the long-lived tasks of a pass; the closing steps wait until it is zero.
using WaitGroup = tnet::WaitGroup;

// The server state is the node network's: it implements it, the main loop drives it.
using State = tnet::ServerState;
using tnet::StateIdle;
using tnet::StateRunning;
using tnet::StateStarting;
using tnet::StateStopping;

// ---- sessions ----

// The session manager of the session package; a pass makes its own over the process-wide
// "memory" provider, so sessions outlive a restart of the services.
using SessionStore = session::SessionStore;
using SessionManager = session::Manager;
using OnDestoryFunc = session::OnDestoryFunc;

// ---- users ----

class OwnerUser {
 public:
  virtual ~OwnerUser() = default;
  virtual std::string ID() const = 0;
  virtual void AppendSession(const std::string& sid) = 0;
  virtual void OnSessionDestory(const std::string& sid) = 0;
};

class Owners {
 public:
  virtual ~Owners() = default;
  virtual Status initOwners(api::RedisDataer& db) = 0;
  // Sets up the system owner and the node's key (hostkey.cfg in the working directory).
  virtual Status InitMasterOwner(api::RedisDataer& db, cryp::CertPool& pool) = 0;
  // The user, or error 1010 "user[%s] not found!".
  virtual Result<std::shared_ptr<OwnerUser>> GetOwner(const std::string& uid,
                                                      api::RedisDataer& db) = 0;
  // The identifier of the system owner (empty before InitMasterOwner).
  virtual std::string GetSystemID() = 0;
  // The later steps of the pass's start, in this order; stand-ins have nothing to load.
  virtual Status InitUserGroups(api::RedisDataer&) { return {}; }
  virtual void initUserRights(api::RedisDataer&) {}
  virtual Status InitDataRights(api::RedisDataer&) { return {}; }
  virtual void InitCreditManger(api::RedisDataer&) {}
  // The users package behind the registry; null for a stand-in, whose callers answer code 5.
  virtual Identity* Ident() { return nullptr; }
};

// ---- node network ----

struct NetSettings {
  std::vector<std::string> gateways;
  std::string lan;
  std::string fixedAddr;
  int64_t port = 9000;
  std::string pageName = "temp.html";
};

class Net {
 public:
  virtual ~Net() = default;
  virtual Status init(const NetSettings& s, std::shared_ptr<pub::cache::Cache> cache) = 0;
  // Publishes the facade's operations, starts the web server (counted in wg, ending when the
  // listener closes) and checks that the node answers; "Tavmira not start" when it does not.
  virtual Status StartService(std::shared_ptr<WebApi> api, WaitGroup& wg, std::stop_token stop) = 0;
  // Sets the state Stopping and closes the listener.
  virtual void Close() = 0;
  // Closes every connection of the pass still served and waits for the calls they run: the
  // pass's services may go once it returns.
  virtual void CloseSessions() {}
  // The node network itself, for the variables that read it; null for a stand-in.
  virtual tnet::Net* Node() { return nullptr; }
};

// ---- object center ----

class MiMeiCenter {
 public:
  virtual ~MiMeiCenter() = default;
  // Sets the center up over the cache of the pass (name "mm"); an error fails the pass.
  virtual Status init(std::shared_ptr<pub::cache::Cache> cache) {
    (void)cache;
    return {};
  }
  // Starts the center's tasks, counted in wg and ending at stop.
  virtual Status StartService(WaitGroup& wg, std::stop_token stop) = 0;
  // The center the facade's object operations reach; none: they answer code 5.
  virtual mimei::MiMeiCenter* Objects() { return nullptr; }
};

// The root of trust: the built-in certificate's JSON text (identity.cpp).
std::string_view RootCertText();

// ---- the server ----

// What the operations and routes call on the server. The configuration record is its base:
// the operations read the settings as fields.
class Server : public SystemVars {
 public:
  virtual ~Server() = default;

  // The session check: the user id of a login session, or code 2 "sid is not safe!".
  virtual Result<std::string> GetUidFromSession(const std::string& sid) = 0;
  virtual Result<std::shared_ptr<OwnerUser>> getOwnerFromSession(const std::string& sid) = 0;
  virtual bool isSysSession(const std::string& sid) = 0;
  virtual std::string GetSystemID() = 0;
  // A new login session for a user (empty for an empty user id).
  virtual Result<std::string> CreateSession(const std::string& uid) = 0;
  virtual Status RemoveSession(const std::string& sid) = 0;

  virtual const api::WebApiStub& GetLocalStub() const = 0;
  // The system database (valid while a pass runs).
  virtual api::RedisDataer& GetSysDataer() = 0;
  virtual pub::ServerState& GetServerState() = 0;
  virtual const std::string& WorkPath() const = 0;
  virtual cryp::CertPool* CertPool() = 0;
  // Figures of the machine: 0 memory, 1 disk of the work path, 2 processor.
  virtual Result<Value> GetSystemInfo(int kind) = 0;

  virtual Status StopServer() = 0;
  virtual Status Restart() = 0;

  // Services of the current pass (null outside a pass).
  virtual SessionManager* Sessions() = 0;
  virtual Owners* GetOwners() = 0;
  virtual Net* GetNet() = 0;
  // The object center of the pass as the facade sees it (null outside a pass).
  virtual mimei::MiMeiCenter* ObjectCenter() const = 0;
  // The service applications and the task scheduler of the pass (null outside a pass).
  virtual app::LService* LService() = 0;
  virtual app::TaskSchedule* Tasks() = 0;
  virtual app::Apps* InstalledApps() = 0;
};

}  // namespace tavmira::frame
