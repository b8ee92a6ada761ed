// Calls per second of a trivial echo through the node's own server: over "/ws/" and over
// "/webapi/", with 1 and with 32 concurrent clients, beside the npm hprose echo service
// (started here under Node.js) over the same transports, both called by our client.
// One line per case: CASE OURS_CALLS_PER_S PEER_CALLS_PER_S RATIO.
//
//   net_bench [--seconds S] [--rounds R] [--max-calls N]
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/fake_redis_test_helper.h"
#include "platform/hprose/hprose.h"
#include "platform/value/record.h"
#include "tests/common/helpers.h"
#include "api/redis_forward.h"
#include "tnet/tnet.h"

namespace hp = tavmira::platform::hprose;
namespace v = tavmira::platform::value;
namespace tnet = tavmira::tnet;
namespace fs = std::filesystem;
using tavmira::pub::Result;
using tavmira::pub::Status;
using v::Value;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using tavmira::tests::FindTool;
using tavmira::tests::SourceDir;

// The server as far as the service needs it: its state and a system database.
class BenchBus : public tavmira::api::RedisForward<tnet::Bus> {
 public:
  BenchBus() { SetDb(&db); }
  std::string GetID() override { return "BenchNodeBenchNodeBenchNode"; }
  Result<std::string> SignPPT(const tavmira::cryp::InfoMap&, std::chrono::nanoseconds) override {
    return tavmira::pub::FailText("no signing here");
  }
  Result<std::string> SignTavmiraLoginPPT(const std::string&, int64_t) override {
    return tavmira::pub::FailText("no signing here");
  }
  Status SignSignInfo(tavmira::cryp::SignInfo&) override {
    return tavmira::pub::FailText("no signing here");
  }
  Result<std::string> AddCreditLimit(const std::string&, const std::string&, const std::string&,
                                     int64_t) override {
    return tavmira::pub::FailText("no credit here");
  }
  Status SaveCreditLimitPPT(const std::string&, const std::string&, const std::string&,
                            const std::string&) override {
    return tavmira::pub::FailText("no credit here");
  }
  Result<tavmira::session::SessionStorePtr> GetSessionStore(const std::string&) override {
    return tavmira::pub::FailText("no sessions here");
  }
  Result<std::string> GetUidFromSession(const std::string&) override {
    return tavmira::pub::Fail(tavmira::pub::ErrSidNotSafe);
  }
  std::string SessionId(std::string_view t) override { return std::string(t); }
  Status RemoveSession(const std::string&) override { return {}; }
  Result<std::string> GetUserIDByPPT(const tavmira::cryp::PPT&) override {
    return tavmira::pub::FailText("no users here");
  }
  uint8_t GetState() override { return state.GetState(); }
  void SetState(uint8_t s) override { state.SetState(s); }
  std::string String() override { return state.String(); }
  bool Wait(uint8_t s, int n) override { return state.Wait(s, n); }

  tavmira::api::testing::FakeRedis db;
  tnet::ServerState state;
};

struct Rate {
  double per_s = 0;
  uint64_t calls = 0;
  std::string error;  // the first failed call, when one failed
};

// clients connections to url, each calling echo in a loop from its own thread, until the
// time is up or max_calls calls have been made between them.
Rate Measure(const std::string& url, int clients, Clock::duration length, uint64_t max_calls) {
  Rate r;
  const Value arg("hello");
  const std::vector<Value> args{arg};
  hp::CallOptions co;
  co.timeout = 5s;
  std::vector<std::shared_ptr<hp::Client>> cs;
  for (int i = 0; i < clients; i++) {
    hp::TransportOptions to;
    to.connect_timeout = 5s;
    auto c = hp::Client::New(url, to);
    if (!c) {
      r.error = c.error().String();
      return r;
    }
    // The first call opens the connection: keep it out of the measure.
    for (int k = 0; k < 20; k++) {
      auto res = (*c)->Invoke("echo", args, co);
      if (!res) {
        r.error = res.error().String();
        return r;
      }
    }
    cs.push_back(*c);
  }

  std::atomic<uint64_t> issued{0};
  std::atomic<bool> stop{false};
  std::mutex err_mu;  // guards r.error
  std::latch go(clients + 1);
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; i++) {
    ts.emplace_back([&, c = cs[size_t(i)]] {
      go.arrive_and_wait();
      while (!stop.load(std::memory_order_relaxed)) {
        if (issued.fetch_add(1, std::memory_order_relaxed) >= max_calls) break;
        auto res = c->Invoke("echo", args, co);
        bool ok = res && res->kind() == v::Kind::Text && res->AsText() == "hello";
        if (!ok) {
          std::lock_guard lk(err_mu);
          if (r.error.empty()) r.error = res ? "echo returned another value" : res.error().String();
          stop = true;
        }
      }
    });
  }
  go.arrive_and_wait();
  auto start = Clock::now();
  auto until = start + length;
  while (Clock::now() < until && issued.load() < max_calls && !stop.load())
    std::this_thread::sleep_for(5ms);
  stop = true;
  for (auto& t : ts) t.join();
  auto took = std::chrono::duration<double>(Clock::now() - start).count();
  r.calls = std::min<uint64_t>(issued.load(), max_calls);
  r.per_s = took > 0 ? double(r.calls) / took : 0;
  for (auto& c : cs) c->Close();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  int rounds = 1;
  uint64_t max_calls = 5'000'000;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    bool more = i + 1 < argc;
    if (a == "--seconds" && more)
      seconds = std::clamp(std::atof(argv[++i]), 0.1, 60.0);
    else if (a == "--rounds" && more)
      rounds = std::clamp(std::atoi(argv[++i]), 1, 10);
    else if (a == "--max-calls" && more)
      max_calls = std::max<uint64_t>(1, std::strtoull(argv[++i], nullptr, 10));
    else {
      fmt::print(stderr, "usage: net_bench [--seconds S] [--rounds R] [--max-calls N]\n");
      return 2;
    }
  }
  auto length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

  BenchBus bus;
  uint16_t port = tavmira::tests::FreePort();
  tnet::Settings settings;
  settings.ListenHost = "127.0.0.1";
  auto net = std::make_unique<tnet::Net>(settings);
  if (auto s = net->init(&bus, {}, "127.0.0.1", "", port, "temp.html"); !s) {
    fmt::print(stderr, "net_bench: init: {}\n", s.error().String());
    return 1;
  }
  using F1 = std::function<Result<Value>(Value)>;
  tnet::WebApi api{v::MakeCallable("echo", F1([](Value x) -> Result<Value> { return x; }))};
  tnet::WaitGroup wg;
  std::stop_source stop;
  bus.SetState(tnet::StateStarting);
  if (auto s = net->StartService(api, &wg, stop.get_token()); !s) {
    fmt::print(stderr, "net_bench: StartService: {}\n", s.error().String());
    return 1;
  }
  const std::string oursWs = fmt::format("ws://127.0.0.1:{}/ws/", port);
  const std::string oursHttp = fmt::format("http://127.0.0.1:{}/webapi/", port);

  std::string node = FindTool("node");
  std::string modules = SourceDir() + "/tests/peers/node_modules";
  std::string script = SourceDir() + "/bench/hprose/echo_service.js";
  std::unique_ptr<tavmira::tests::Process> peer_proc;
  std::string peerWs, peerHttp;
  if (node.empty()) {
    fmt::print(stderr, "net_bench: node is not installed; the peer column is empty\n");
  } else if (!fs::exists(modules + "/hprose/package.json")) {
    fmt::print(stderr, "net_bench: no npm hprose in {} (run scripts/setup)\n", modules);
  } else {
    peer_proc = std::make_unique<tavmira::tests::Process>(
        node, std::vector<std::string>{script}, std::vector<std::string>{"NODE_PATH=" + modules});
    auto ready = peer_proc->WaitLine("ready ", 10s);
    uint16_t p = ready ? uint16_t(std::atoi(ready->c_str())) : 0;
    if (p == 0) {
      fmt::print(stderr, "net_bench: the npm service did not start: {}\n", peer_proc->Output());
    } else {
      peerWs = fmt::format("ws://127.0.0.1:{}/", p);
      peerHttp = fmt::format("http://127.0.0.1:{}/", p);
    }
  }

  int rc = 0;
  fmt::print("CASE OURS_CALLS_PER_S PEER_CALLS_PER_S RATIO\n");
  struct Case {
    std::string name, ours, peer;
    int clients;
  } cases[] = {{"echo_ws_1", oursWs, peerWs, 1},
               {"echo_ws_32", oursWs, peerWs, 32},
               {"echo_http_1", oursHttp, peerHttp, 1},
               {"echo_http_32", oursHttp, peerHttp, 32}};
  for (const auto& c : cases) {
    double best_ours = 0, best_peer = 0;
    for (int round = 0; round < rounds; round++) {
      auto o = Measure(c.ours, c.clients, length, max_calls);
      if (!o.error.empty()) {
        fmt::print(stderr, "net_bench: ours, {}: {}\n", c.name, o.error);
        rc = 1;
      }
      best_ours = std::max(best_ours, o.per_s);
      if (c.peer.empty()) continue;
      auto p = Measure(c.peer, c.clients, length, max_calls);
      if (!p.error.empty()) {
        fmt::print(stderr, "net_bench: npm hprose, {}: {}\n", c.name, p.error);
        rc = 1;
      }
      best_peer = std::max(best_peer, p.per_s);
    }
    if (best_peer > 0)
      fmt::print("{} {:.0f} {:.0f} {:.2f}\n", c.name, best_ours, best_peer, best_ours / best_peer);
    else
      fmt::print("{} {:.0f} - -\n", c.name, best_ours);
    std::fflush(stdout);
  }

  if (peer_proc) peer_proc->Stop(2s);
  net->Close();
  stop.request_stop();
  wg.WaitFor(15s);
  net.reset();
  return rc;
}
