// The stand-in services of frame/fakes.h.
#include "frame/fakes.h"

#include <chrono>
#include <condition_variable>
#include <random>
#include <thread>

#include "frame/server.h"
#include "frame/webapi.h"
#include "platform/hprose/hprose.h"
#include "pub/format.h"

namespace tavmira::frame {

namespace {

class MemStore final : public SessionStore {
 public:
  Value Get(std::string_view key) override {
    std::lock_guard lk(mu_);
    auto it = m_.find(std::string(key));
    return it == m_.end() ? Value() : it->second;
  }
  void Set(const std::string& key, Value v) override {
    std::lock_guard lk(mu_);
    m_[key] = std::move(v);
  }
  void SessionRelease() override {}

 private:
  std::mutex mu_;  // guards m_
  std::map<std::string, Value> m_;
};

class FakeUser final : public OwnerUser {
 public:
  explicit FakeUser(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  void AppendSession(const std::string&) override {}
  void OnSessionDestory(const std::string&) override {}

 private:
  std::string id_;
};

}  // namespace

// ---- sessions ----

Result<std::shared_ptr<SessionStore>> MemSessions::GetSessionStore(const std::string& sid) {
  std::lock_guard lk(mu_);
  auto& s = stores_[sid];
  if (!s) s = std::make_shared<MemStore>();
  return s;
}

Result<std::shared_ptr<SessionStore>> MemSessions::LookupSessionStore(const std::string& sid) {
  std::lock_guard lk(mu_);
  auto it = stores_.find(sid);
  return it == stores_.end() ? nullptr : it->second;
}

std::string MemSessions::SessionId(std::string_view seed) {
  (void)seed;
  std::random_device rd;  // the system's secure source
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 20; i++) {
    unsigned b = rd() & 0xff;
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

Status MemSessions::RemoveSession(const std::string& sid) {
  std::lock_guard lk(mu_);
  auto it = stores_.find(sid);
  if (it == stores_.end()) return {};
  if (hook_) hook_(sid, *it->second);
  stores_.erase(it);
  return {};
}

void MemSessions::GCService(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait(lk, stop, [] { return false; });
}

void MemSessions::SetOnDestoryFunc(OnDestoryFunc f) {
  std::lock_guard lk(mu_);
  hook_ = std::move(f);
}

size_t MemSessions::Count() {
  std::lock_guard lk(mu_);
  return stores_.size();
}

// ---- users ----

Result<std::shared_ptr<OwnerUser>> NoOwners::GetOwner(const std::string& uid, api::RedisDataer&) {
  if (!uid.empty() && (uid == sys_ || std::find(users_.begin(), users_.end(), uid) != users_.end()))
    return std::shared_ptr<OwnerUser>(std::make_shared<FakeUser>(uid));
  return pub::Fail(pub::NewErr(1010, "user[%s] not found!")->Format(uid));
}

// ---- node network ----

struct RpcNet::Impl {
  std::shared_ptr<WebApi> api;
  std::unique_ptr<platform::hprose::Server> server;
};

RpcNet::RpcNet(TavmiraServer& s) : s_(s) {}
RpcNet::~RpcNet() { StopServing(); }

Status RpcNet::init(const NetSettings& ns, std::shared_ptr<pub::cache::Cache>) {
  ns_ = ns;
  return {};
}

Status RpcNet::StartService(std::shared_ptr<WebApi> api, WaitGroup& wg, std::stop_token) {
  namespace hp = platform::hprose;
  auto svc = std::make_shared<hp::Service>();
  for (auto& f : api->Functions()) svc->Add(f);
  hp::Server::Options o;
  o.host = "127.0.0.1";
  o.port = uint16_t(ns_.port);
  Error last;
  for (int i = 0; i < 10; i++) {
    auto srv = hp::Server::Start(svc, o);
    if (srv) {
      std::lock_guard lk(mu_);
      impl_ = std::make_unique<Impl>();
      impl_->api = std::move(api);
      impl_->server = std::move(*srv);
      wg.Add(1);  // the web server counts until its listener closes
      wg_ = &wg;
      return {};
    }
    last = srv.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Log().Error("StartService listen :%d err=%s", ns_.port, last.String());
  return pub::FailText("Tavmira not start");
}

void RpcNet::Close() {
  s_.GetServerState().SetState(StateStopping);
  StopServing();
}

void RpcNet::StopServing() {
  std::unique_ptr<Impl> impl;
  WaitGroup* wg = nullptr;
  {
    std::lock_guard lk(mu_);
    impl = std::move(impl_);
    wg = wg_;
    wg_ = nullptr;
  }
  if (!impl) return;
  impl->server->Stop();
  if (wg) wg->Done();
}

Services DefaultServices() {
  Services m;
  m.sessions = [](std::string_view) -> Result<std::shared_ptr<SessionManager>> {
    return std::shared_ptr<SessionManager>(std::make_shared<MemSessions>());
  };
  m.owners = [](TavmiraServer&) { return std::make_shared<NoOwners>(); };
  m.net = [](TavmiraServer& s) { return std::make_shared<RpcNet>(s); };
  m.center = [](TavmiraServer&) { return std::make_shared<IdleCenter>(); };
  return m;
}

}  // namespace tavmira::frame
