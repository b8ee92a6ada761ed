// Test fixtures of the node network: captured log lines, the server as a fake bus, a web API
// of named callables standing in for the server's facade, and one node on its own port.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "api/redis_forward.h"
#include "log/log.h"
#include "platform/hprose/hprose.h"
#include "platform/value/record.h"
#include "pub/format.h"
#include "tests/common/fake_redis.h"
#include "tests/common/helpers.h"
#include "tests/common/log_capture.h"
#include "tnet/tnet.h"

namespace tavmira::tnet {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::value::Value;

using Capture = tests::LogCapture;
inline std::shared_ptr<Capture> Logs() { return tests::CapturedLogs(); }

// The server as the node network sees it: a key of its own as system owner, its sessions,
// its state and the system database as a fake.
class FakeBus : public api::RedisForward<Bus> {
 public:
  FakeBus() {
    SetDb(&db);
    auto key = cryp::NewSignKey("sodium");
    auto [c, err] = cryp::CreateSignCert(*key, cryp::InfoMap{{"Name", "node"}}, nullptr);
    EXPECT_FALSE(err) << err.Error_();
    cert = c;
    session::ManagerConfig mc;
    mc.SessionIDHashFunc = "sha1";
    mc.Maxlifetime = 3600;
    sessions = std::make_shared<session::Manager>(session::NewMemProvider(), mc);
  }

  std::string GetID() override { return cert.GetCertID(); }
  Result<std::string> SignPPT(const cryp::InfoMap& info, std::chrono::nanoseconds d) override {
    cryp::InfoMap m = info;
    auto [p, err] = cert.SignPPT(m, d);
    if (err) return pub::Fail(err);
    return p.String();
  }
  Result<std::string> SignTavmiraLoginPPT(const std::string& nodeId, int64_t seconds) override {
    return SignPPT({{"CertFor", "Self"}, {"NodeId", nodeId}}, std::chrono::seconds(seconds));
  }
  Status SignSignInfo(cryp::SignInfo& r) override { return cert.Sign(r, true); }
  Result<std::string> AddCreditLimit(const std::string&, const std::string&, const std::string&,
                                     int64_t) override {
    return pub::FailText("no credit in the fake");
  }
  Status SaveCreditLimitPPT(const std::string&, const std::string&, const std::string&,
                            const std::string&) override {
    return pub::FailText("no credit in the fake");
  }
  Result<session::SessionStorePtr> GetSessionStore(const std::string& sid) override {
    return sessions->GetSessionStore(sid);
  }
  Result<std::string> GetUidFromSession(const std::string& sid) override {
    auto s = sessions->GetSessionStore(sid);
    if (!s) return pub::Fail(s.error());
    Value v = (*s)->Get("userid");
    if (v.kind() != platform::value::Kind::Text || v.AsText().empty())
      return pub::Fail(pub::ErrSidNotSafe);
    return v.AsText();
  }
  std::string SessionId(std::string_view text) override { return sessions->SessionId(text); }
  Status RemoveSession(const std::string& sid) override { return sessions->RemoveSession(sid); }
  // As the user package does for the node's own purposes; bindings are not in the fake.
  Result<std::string> GetUserIDByPPT(const cryp::PPT& ppt) override {
    std::string f = ppt.Get("CertFor");
    if (f == "Self" || f == "gift") return ppt.GetSignerID();
    if (f == "Bind") return std::string();  // a binding that names no user
    return pub::Fail(pub::Errorf("Login type[%s] invalid", f));
  }
  uint8_t GetState() override { return state.GetState(); }
  void SetState(uint8_t s) override { state.SetState(s); }
  std::string String() override { return state.String(); }
  bool Wait(uint8_t s, int n) override { return state.Wait(s, n); }

  // The updater, connection tasks and calls use the database from tasks of their own.
  pub::Result<int64_t> ZAdd(std::string_view key,
                            const std::vector<api::dbpub::ScorePair>& pairs) override {
    std::lock_guard g(dbMu);
    return db.ZAdd(key, pairs);
  }
#define LOCKED(R, Name, P, A) \
  R Name P override {         \
    std::lock_guard g(dbMu);  \
    return db.Name A;         \
  }
  using R64 = pub::Result<int64_t>;
  using RS = pub::Result<std::vector<api::dbpub::ScorePair>>;
  LOCKED(pub::Result<std::string>, HGet, (std::string_view k, std::string_view f), (k, f))
  LOCKED(R64, HSet, (std::string_view k, std::string_view f, std::string_view v), (k, f, v))
  LOCKED(R64, HDel, (std::string_view k, const api::ByteList& f), (k, f))
  LOCKED(R64, SAdd, (std::string_view k, const api::ByteList& m), (k, m))
  LOCKED(pub::Result<api::ByteList>, SMembers, (std::string_view k), (k))
  LOCKED(R64, ZRem, (std::string_view k, const api::ByteList& m), (k, m))
  LOCKED(R64, ZCard, (std::string_view k), (k))
  LOCKED(R64, ZScore, (std::string_view k, std::string_view m), (k, m))
  LOCKED(RS, ZRange, (std::string_view k, int64_t a, int64_t b), (k, a, b))
  LOCKED(RS, ZRangeByScore, (std::string_view k, int64_t a, int64_t b, int64_t o, int64_t c),
         (k, a, b, o, c))
#undef LOCKED
  // Commands run on the database but the online-time updater's ZAdd (a task of its own,
  // whose writes may land at any time).
  size_t Calls() {
    std::lock_guard g(dbMu);
    return size_t(std::count_if(db.calls.begin(), db.calls.end(),
                                [](const std::string& c) { return c != "ZAdd"; }));
  }
  std::optional<int64_t> Score(const std::string& member) {
    std::lock_guard g(dbMu);
    auto& z = db.zsets["\006nodeupdate"];
    auto it = z.find(member);
    if (it == z.end()) return std::nullopt;
    return it->second;
  }

  api::testing::FakeRedis db;
  std::mutex dbMu;  // guards db against the updater
  cryp::Cert cert;
  session::ManagerPtr sessions;
  ServerState state;
};

template <class R, class... A>
std::shared_ptr<platform::value::Callable> Fn(std::string name, std::function<R(A...)> f) {
  return platform::value::MakeCallable(std::move(name), std::move(f));
}

// The web API as a table of named callables, standing in for the server's facade.
WebApi FakeFacade(Net* net) {
  WebApi api;
  api.push_back(
      Fn("Echo", std::function<Result<Value>(Value)>([](Value v) -> Result<Value> { return v; })));
  api.push_back(
      Fn("Hset", std::function<Result<int64_t>(std::string, std::string, std::string, std::string)>(
                     [](std::string, std::string, std::string, std::string) -> Result<int64_t> {
                       return 1;
                     })));
  api.push_back(
      Fn("Fail", std::function<Status()>([]() -> Status { return pub::FailText("it failed"); })));
  api.push_back(
      Fn("RunScript",
         std::function<Result<std::string>(std::string)>([](std::string s) -> Result<std::string> {
           auto r = RequestOfCall();
           if (!r) return std::string("no request");
           return r->Method + " " + r->Path + " " + r->RemoteAddr + " " + s;
         })));
  api.push_back(
      Fn("NLogin", std::function<Result<std::shared_ptr<api::NodeLoginReply>>(std::string)>(
                       [net](std::string t) -> Result<std::shared_ptr<api::NodeLoginReply>> {
                         auto r = net->NLogin(t);
                         if (!r) return pub::Fail(r.error());
                         return std::make_shared<api::NodeLoginReply>(std::move(*r));
                       })));
  return api;
}

Settings TestSettings() {
  Settings s;
  s.ListenHost = "127.0.0.1";
  s.ListenRetryWait = 1s;
  s.SelfCheckTimeout = 2s;
  return s;
}

// One node: its bus, its Net on a port of its own, its wait group and stop signal.
struct TestNode {
  FakeBus bus;
  std::unique_ptr<Net> net;
  WaitGroup wg;
  std::stop_source stop;
  uint16_t port = 0;
  std::atomic<int> cycles{0};

  explicit TestNode(Settings s = TestSettings(), uint16_t p = 0) {
    Logs();
    port = p ? p : tests::FreePort();
    net = std::make_unique<Net>(s);
    EXPECT_TRUE(net->init(&bus, {}, "127.0.0.1", "", port, "temp.html"));
    net->SetNetWork([this] { cycles++; });
  }
  Status Start() {
    bus.SetState(StateStarting);
    return net->StartService(FakeFacade(net.get()), &wg, stop.get_token());
  }
  // As the server ends a pass: Close, then the stop signal, then the wait for the tasks.
  bool End() {
    net->Close();
    stop.request_stop();
    return wg.WaitFor(15s);
  }
  ~TestNode() {
    End();
    net.reset();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

}  // namespace
}  // namespace tavmira::tnet
