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
  m.sessions = [](std::string_view cfg) { return session::NewManager("memory", cfg); };
  m.owners = [](TavmiraServer&) { return std::make_shared<NoOwners>(); };
  m.net = [](TavmiraServer& s) { return std::make_shared<RpcNet>(s); };
  m.center = [](TavmiraServer&) { return std::make_shared<IdleCenter>(); };
  return m;
}

}  // namespace tavmira::frame
