// The server record, the main loop with its stop codes, one pass's initialisation and closing
// steps, and the session operations that the facade and the other packages share.
//
// Invariants of a pass: chStop_ is asked to stop exactly once (by waitResetOrExit, or by the
// closing steps of a pass that failed); the closing steps wait for every task counted in mwg_
// and join the pass's own tasks before the database manager closes; the services of a pass
// are dropped before the next pass makes its own.
#include "frame/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "app/apps.h"
#include "app/lservice.h"
#include "app/task.h"
#include "dorvet/dorvet.h"
#include "frame/ops/apps.h"
#include "frame/ops/webapi.h"
#include "luaApi/base/state.h"
#include "luaApi/luaApi.h"
#include "mimei/mimei.h"
#include "mimei/mmdb/mmdb.h"
#include "mimei/mmdb/redis/redis.h"
#include "pub/format.h"
#include "pub/logs/logs.h"

namespace tavmira::frame {

namespace fs = std::filesystem;

// ---- stop codes ----

bool CodeQueue::Send(int code) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !full_; });
  if (closed_) return false;
  full_ = true;
  slot_ = code;
  uint64_t mine = ++sent_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return taken_ >= mine || closed_; });
  return taken_ >= mine;
}

std::optional<int> CodeQueue::Take() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || full_; });
  if (!full_) return std::nullopt;
  full_ = false;
  taken_++;
  cv_.notify_all();
  return slot_;
}

void CodeQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  full_ = false;  // a code not taken is dropped with its sender
  cv_.notify_all();
}

// ---- cache ----

Status TCache::Init() {
  auto c = pub::cache::NewCache("memory", R"({"interval":300})");
  if (!c) return pub::Fail(c.error());
  cache_ = std::move(*c);
  return {};
}

std::shared_ptr<pub::cache::Cache> TCache::RegisterSubCache(const std::string& name) {
  if (cache_->IsExist(name)) pub::Fatal(pub::Sprintf("RegisterSubCache. [%s]repeat", name));
  (void)cache_->CachePut(name, true, std::chrono::seconds(3600000000LL));
  return cache_;
}

// ---- the record ----

std::unique_ptr<TavmiraServer> TavmiraServer::InitServer(Services makers) {
  std::unique_ptr<TavmiraServer> s(new TavmiraServer());
  (void)Log();  // registers the error base
  // The script runners of the registry, once per process.
  luaApi::RegisterLuaRunner();
  app::RegisterTemplateRunner();
  s->makers_ = std::move(makers);
  s->initWebApi();
  return s;
}

TavmiraServer::~TavmiraServer() {
  chResetOrExit_.Close();
  closeSignal();
  disarmExitGuard();
  if (!stopClosed_) chStop_.request_stop();
  mwg_.Wait();
  passTasks_.clear();
  releasePass();
  if (logger_) {
    log::DefaultLog().SetBase(nullptr);
    logger_->Close();
  }
}

void TavmiraServer::initWebApi() {
  localApi_ = std::make_shared<WebApi>(*this);
  LocalWebApiStub = std::make_shared<api::WebApiStub>();
  FillLocalStub(*LocalWebApiStub, localApi_);
}

api::RedisDataer& TavmiraServer::GetSysDataer() { return *sysdb_; }

// ---- entry ----

Status TavmiraServer::Run(const std::string& cfgName, std::string_view mode) {
  Println("startWindowsNotify mod= " + std::string(mode));
  if (mode == "hasIcon") return pub::FailText("startWindowsNotify: no notification area here");
  Println("skip startWindowsNotify");
  Println("runByConfigFile: " + cfgName);
  return runByConfigFile(cfgName);
}

namespace {

std::string DirOf(const std::string& path) {
  std::string d = fs::path(path).parent_path().string();
  return d.empty() ? "." : d;
}

}  // namespace

Status TavmiraServer::runByConfigFile(const std::string& name) {
  std::string path = (fs::path(DirOf(startPath_)) / name).string();
  auto f = pub::OsFile::Open(path, O_RDONLY);
  if (!f) {
    if (pub::IsNotExist(f.error())) return {};
    return pub::Fail(f.error());
  }
  std::string text;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = (*f)->Read(buf);
    if (r.n > 0) text.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err || r.n == 0) {
      if (r.err && !r.err.Is(pub::ErrEOF)) return pub::Fail(r.err);
      break;
    }
  }
  if (text.empty()) return {};
  return RunByCfg(text);
}

Status TavmiraServer::RunByCfg(const std::string& cfg) {
  Println("RunByCfg  " + MaskConfig(cfg));
  // The seed serves non-secret randomness only (ids of sessions come from the secure source).
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() %
               1000000000LL;
  std::srand(unsigned((cfg.size() + 1) * uint64_t(nanos)));
  workPath_ = DirOf(startPath_);
  if (::chdir(workPath_.c_str()) != 0) {
    // Ignored: the server then works in the directory it was started in.
  }
  initSignal();
  Error result;
  try {
    for (;;) {
      if (!state_.Wait(StateIdle, 10)) {
        result = Error::New(pub::Sprintf("server is not idle: %s", state_.String()));
        Log().Error("%s", result.String());
        break;
      }
      if (auto st = initVars(cfg); !st) {
        result = st.error();
        Println("initVars err= " + result.String());
        Log().Error("%s", result.String());
        closeTavmira(true);
        releasePass();
        break;
      }
      state_.SetState(StateStarting);
      log::DefaultLog().WriteMsg(log::LevelUntagged, "starting");
      Log().Info("Tavmila Init ok!!");
      if (auto st = net_->StartService(passApi(), mwg_, chStop_.get_token()); !st) {
        // The pass is closed in order before the loop ends, so no task of it is left.
        result = st.error();
        net_->Close();
        closeTavmira(true);
        releasePass();
        state_.SetState(StateIdle);
        break;
      }
      (void)center_->StartService(mwg_, chStop_.get_token());
      dorvet::RunCheckMac(NoStart, Log());
      Log().Info("RoutineSessionGC start");
      mwg_.Add(1);  // counted before the task starts, so the closing steps always see it
      passTasks_.emplace_back([this, stop = chStop_.get_token()] { RoutineSessionGC(stop); });
      Log().Info("Tavmira running ...");
      log::DefaultLog().WriteMsg(log::LevelUntagged, "running");
      state_.SetState(StateRunning);

      int code = waitResetOrExit();
      Log().Info("closeTavmira bRestart=%v", code);
      closeTavmira(false);
      Log().Info("closeTavmira ok");
      state_.SetState(StateIdle);
      Log().Info("closeTavmira ok setstate idle bRestart=%v", code);
      if (code == CodeExit || (code != CodeRestart && !waitRestart())) {
        releasePass();
        Log().Info("Tavmira exit\xE3\x80\x82");
        break;
      }
      releasePass();
      Log().Info("Tavmira restart");
    }
  } catch (const std::exception& e) {
    result = Error::New(e.what());
  }
  chResetOrExit_.Close();
  closeSignal();
  showError(result);
  disarmExitGuard();
  if (result) return pub::Fail(result);
  return {};
}

void TavmiraServer::armExitGuard() {
  if (exitGuard_.joinable()) return;
  guardDone_ = false;
  exitGuard_ = std::thread([this] {
    std::unique_lock lk(guardMu_);
    if (guardCv_.wait_for(lk, kExitBudget, [this] { return guardDone_; })) return;
    // Something still runs (a handler that does not return, a task that does not stop): the
    // stop ends here, with the same last line, the lock held so that nothing else prints it.
    Log().Error("the stop took longer than %v s: ending now", kExitBudget.count());
    log::DefaultLog().Flush();
    Println("Tavmira Server Stopped");
    std::_Exit(0);
  });
}

void TavmiraServer::disarmExitGuard() {
  if (!exitGuard_.joinable()) return;
  {
    std::lock_guard lk(guardMu_);
    guardDone_ = true;
  }
  guardCv_.notify_all();
  exitGuard_.join();
}

int TavmiraServer::waitResetOrExit() {
  auto c = chResetOrExit_.Take();
  int code = c ? *c : CodeExit;
  Log().Info("waitResetOrExit bReset=%v", code);
  if (code == CodeExit) armExitGuard();
  // Scripts and renders under way end now: the handlers running them are waited for below.
  luaApi::base::CancelRuns();
  net_->Close();
  Println("s.listener Close ...");
  chStop_.request_stop();
  stopClosed_ = true;
  Log().Info("user exit %v", code);
  log::DefaultLog().Flush();
  return code;
}

bool TavmiraServer::waitRestart() {
  for (;;) {
    auto c = chResetOrExit_.Take();
    if (!c) return false;
    Log().Info("waitRestart bReset=%v", *c);
    if (*c == CodeExit) return false;
    if (*c == CodeRestart) return true;
  }
}

Status TavmiraServer::Exit() {
  Log().Info("TavmiraServer.Exit");
  if (!chResetOrExit_.Send(CodeExit)) {
    Log().Error("exit chan is nil");
    return pub::FailText("exit chan is nil");
  }
  return {};
}

Status TavmiraServer::StopServer() {
  Log().Info("StopServer");
  if (state_.GetState() != StateRunning) return pub::FailText("Tavnir OS is not running");
  if (!chResetOrExit_.Send(CodeStop)) {
    Log().Error("exit chan is nil");
    return pub::FailText("exit chan is nil");
  }
  return {};
}

Status TavmiraServer::Restart() {
  Log().Info("Restart");
  if (!chResetOrExit_.Send(CodeRestart)) {
    Error e = Error::New("qorvan node have been shut down!");
    Log().Error("%s", e.String());
    return pub::Fail(e);
  }
  return {};
}

void TavmiraServer::RoutineSessionGC(std::stop_token stop) {
  sessions_->GCService(stop);
  mwg_.Done();
}

void TavmiraServer::showError(const Error& e) {
  if (e) Log().Error("Tavmira Error:%s", e.String());
  if (logger_) {
    log::DefaultLog().SetBase(nullptr);
    logger_->Close();
    logger_.reset();
  }
}

// ---- one pass ----

Status TavmiraServer::initVars(const std::string& cfg) {
  chStop_ = std::stop_source();
  stopClosed_ = false;
  if (auto st = Decode(cfg); !st) return st;
  app::SetRenderLimits({size_t(std::max<int64_t>(RenderOutputLimit, 0))});
  Println("initLogger");
  if (auto st = initLogger(); !st) return st;
  Println("TCache.Init");
  if (auto st = TCache::Init(); !st) return st;

  Log().Info("session Init");
  sessionTimeout = 3600;
  std::string scfg = pub::Sprintf(
      R"({"gclifetime":%d, "maxLifetime": %d, "sessionIDHashFunc": "sha1", "sessionIDHashKey": ""})",
      sessionTimeout / 3, sessionTimeout);
  Println("session Init cfg= " + scfg);
  auto sm = makers_.sessions(scfg);
  if (!sm) {
    Println("session Init err= " + sm.error().String());
    return pub::Fail(sm.error());
  }
  sessions_ = std::move(*sm);
  Println("SetOnDestoryFunc");
  sessions_->SetOnDestoryFunc(
      [this](const std::string& sid, SessionStore& store) { OnSessionDestory(sid, store); });

  Println("InitMMDbMangaer");
  Log().Info("InitMMDbMangaer");
  auto dbm = std::make_shared<mimei::mmdb::MMDbMangaer>();
  if (auto st = dbm->init("db", "level"); !st) return st;
  dbm_ = std::move(dbm);
  if (auto st = initSystemDb(); !st) return st;
  // Today's day records of the LAN's devices, in the per-MAC form the queries read.
  macPerDay_ = std::make_unique<dorvet::MacPerDay>();
  macPerDay_->InitMacPerDay(sysdb_.get());
  if (auto st = dorvet::UpdateTodayNetMacDb(*sysdb_, *macPerDay_); !st) return st;

  Log().Info("InitOwners");
  owners_ = makers_.owners(*this);
  if (auto st = owners_->initOwners(*sysdb_); !st) {
    Log().Error("InitOwners err=%s", st.error().String());
    return st;
  }
  Log().Info("InitUserGroups");
  if (auto st = owners_->InitUserGroups(*sysdb_); !st) return st;
  Log().Info("initUserRights");
  owners_->initUserRights(*sysdb_);
  Log().Info("InitDataRights");
  if (auto st = owners_->InitDataRights(*sysdb_); !st) return st;
  Log().Info("initCerts");
  if (auto st = initCerts(); !st) return st;
  Log().Info("InitMasterOwner");
  if (auto st = owners_->InitMasterOwner(*sysdb_, *certPool_); !st) {
    Log().Error("initmasterowner:%s", st.error().String());
    return st;
  }
  Log().Info("InitCreditManger");
  owners_->InitCreditManger(*sysdb_);
  if (auto st = initNet(); !st) return st;
  Log().Info("InitMiMeiCenter");
  auto mmCache = RegisterSubCache("mm");
  center_ = makers_.center(*this);
  if (auto st = center_->init(mmCache); !st) return st;
  localApi_->objects.center = center_->Objects();
  Log().Info("initWebDav");
  if (WebDavRoot.empty()) WebDavRoot = "webdav";
  Log().Info("initWebDav WebDavRoot=%s", WebDavRoot);
  // A root that cannot be made leaves the step successful: lookups of the home fail instead.
  if (auto* c = center_->Objects()) (void)c->InitDav(WebDavRoot);
  Log().Info("initWebService");
  Log().Info("initLServiceAndApps");
  return initLServiceAndApps();
}

Status TavmiraServer::initLogger() {
  auto l = pub::logs::NewLogger(10000);
  if (auto st = l->SetLogger(LogAdapter, LogConfig); !st) {
    // An output kind nobody offers fails the pass; a configuration it cannot use does not.
    if (!pub::logs::NewOutput(LogAdapter)) return st;
  }
  auto old = std::move(logger_);
  logger_ = std::move(l);
  log::DefaultLog().SetBase(logger_);
  if (old) old->Close();
  return {};
}

Status TavmiraServer::initSystemDb() {
  auto db = dbm_->Select("mmdb", false);
  if (!db) return pub::Fail(db.error());
  sysdb_ = std::make_shared<mimei::mmdb::redis::RedisDb>(std::move(*db));
  return {};
}

Status TavmiraServer::initNet() {
  auto cache = RegisterSubCache("ne");
  net_ = makers_.net(*this);
  NetSettings ns;
  ns.gateways = Gateway;
  ns.lan = LAN;
  ns.fixedAddr = FixedAddr;
  ns.port = ServicePort;
  return net_->init(ns, cache);
}

void TavmiraServer::closeTavmira(bool failed) {
  if (failed && !stopClosed_) {
    chStop_.request_stop();
    stopClosed_ = true;
  }
  Println("s.closeTavmira wait ....");
  Log().Info("s.closeTavmira");
  mwg_.Wait();
  passTasks_.clear();  // joins them
  // No call of a connection still open may outlive the services below.
  if (net_) net_->CloseSessions();
  dropApps();
  Log().Info("close Tavmira gHorvel gdb");
  dropObjectCenter();
  certPool_.reset();
  macPerDay_.reset();  // holds the system database
  sysdb_.reset();
  if (dbm_) {
    (void)dbm_->Close();
    dbm_.reset();
  }
}

// Drops the services of the closed pass (the logger stays until the next one is installed).
void TavmiraServer::releasePass() {
  dropApps();
  dropObjectCenter();
  net_.reset();
  owners_.reset();
  certPool_.reset();
  macPerDay_.reset();  // holds the system database
  sysdb_.reset();
  sessions_.reset();
  TCache::Reset();
}

// ---- the object center of a pass ----

std::shared_ptr<WebApi> TavmiraServer::passApi() {
  passApi_ = std::make_shared<WebApi>(*this);
  passApi_->objects.center = center_ ? center_->Objects() : nullptr;
  return passApi_;
}

// The facade forgets the center, then the center and the database handles it cached go,
// before the database manager closes.
void TavmiraServer::dropObjectCenter() {
  localApi_->objects.center = nullptr;
  if (passApi_) passApi_->objects.center = nullptr;
  passApi_.reset();
  center_.reset();
  if (Cache()) (void)Cache()->ClearAll("");
}

// ---- services of the pass ----

mimei::MiMeiCenter* TavmiraServer::ObjectCenter() const {
  return localApi_ ? localApi_->objects.center.load() : nullptr;
}

Status TavmiraServer::SetRestoreSeq(std::string_view name, uint64_t seq) {
  if (!dbm_) return pub::FailText("the database layer is not open");
  return dbm_->SetRestoreSeq(name, seq);
}

Status TavmiraServer::SetLastSeq(std::string_view name, uint64_t seq) {
  if (!dbm_) return pub::FailText("the database layer is not open");
  return dbm_->SetLastSeq(name, seq);
}

Status TavmiraServer::initLServiceAndApps() {
  Log().Info("initLServiceAndApps");
  appBus_ = NewAppBus(*this);
  tasks_ = app::StartTaskService(appBus_.get(), chStop_.get_token(),
                                 {[this](int n) { mwg_.Add(n); }, [this] { mwg_.Done(); }});
  auto ls = app::InitLService("service", GetSystemID(), &GetSysDataer(), appBus_.get(),
                              RegisterSubCache("ls"));
  if (!ls) return pub::Fail(ls.error());
  lservice_ = std::move(*ls);
  apps_ = std::make_shared<app::Apps>(appBus_.get(), RegisterSubCache("ap"));
  Log().Info("initLServiceAndApps ok");
  return {};
}

// The scheduler's tasks have ended (the pass's stop came and the wait group is done).
void TavmiraServer::dropApps() {
  apps_.reset();
  tasks_.reset();
  lservice_.reset();
}

bool TavmiraServer::HasServices(std::string_view uid, std::string_view service) {
  return lservice_ && lservice_->HasServices(std::string(uid), std::string(service));
}

// ---- sessions ----

Result<std::string> TavmiraServer::GetUidFromSession(const std::string& sid) {
  if (!sessions_ || sid.empty()) return pub::Fail(pub::ErrSidNotSafe);
  // A lookup only: an unknown id leaves no empty session behind.
  auto st = sessions_->GetSessionStore(sid);
  if (!st) {
    Log().Error("ReadInfoFromSession err:[%s]", st.error().String());
    return pub::Fail(st.error());
  }
  std::string uid;
  Value v = (*st)->Get("userid");
  if (v.kind() == platform::value::Kind::Text) uid = v.AsText();
  (*st)->SessionRelease();
  if (uid.empty()) return pub::Fail(pub::ErrSidNotSafe);
  return uid;
}

Result<std::shared_ptr<OwnerUser>> TavmiraServer::getOwnerFromSession(const std::string& sid) {
  auto uid = GetUidFromSession(sid);
  if (!uid) return pub::Fail(uid.error());
  if (!owners_ || !sysdb_) return pub::Fail(pub::ErrSidNotSafe);
  return owners_->GetOwner(*uid, *sysdb_);
}

bool TavmiraServer::isYourSession(const std::string& sid, const std::string& uid) {
  auto u = getOwnerFromSession(sid);
  return u && *u && (*u)->ID() == uid;
}

bool TavmiraServer::isSysSession(const std::string& sid) {
  std::string sys = GetSystemID();
  return !sys.empty() && isYourSession(sid, sys);
}

std::string TavmiraServer::GetSystemID() { return owners_ ? owners_->GetSystemID() : ""; }

Result<std::string> TavmiraServer::CreateSession(const std::string& uid) {
  if (uid.empty() || !sessions_) return std::string();
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  auto now = std::chrono::system_clock::now();
  std::string seed =
      uid + std::to_string(now.time_since_epoch().count()) + std::to_string(rng() >> 1);
  std::string sid = sessions_->SessionId(seed);
  // The user learns of the session before it exists: a sweep may end it as soon as its first
  // Set registers it, and that end must find the session at the user.
  if (owners_ && sysdb_) {
    if (auto u = owners_->GetOwner(uid, *sysdb_); u && *u) (*u)->AppendSession(sid);
  }
  auto st = sessions_->GetSessionStore(sid);
  if (!st) return pub::Fail(st.error());
  (void)(*st)->Set("userid", Value(uid));
  (void)(*st)->Set(uid, Value(int64_t(0x67)));  // the user's rights byte in its own session
  Log().Debug("CreateSession  end");
  (*st)->SessionRelease();
  return sid;
}

Status TavmiraServer::RemoveSession(const std::string& sid) {
  if (!sessions_) return {};
  return sessions_->RemoveSession(sid);
}

void TavmiraServer::OnSessionDestory(const std::string& sid, SessionStore& store) {
  Value v = store.Get("userid");
  if (v.kind() != platform::value::Kind::Text || v.AsText().empty()) return;
  if (!owners_ || !sysdb_) return;
  auto u = owners_->GetOwner(v.AsText(), *sysdb_);
  if (u && *u) (*u)->OnSessionDestory(sid);
}

}  // namespace tavmira::frame
