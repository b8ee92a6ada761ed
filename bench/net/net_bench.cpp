// Calls per second of a trivial echo through the node's own server: over "/ws/" and over
// "/webapi/", with 1 and with 32 concurrent clients, beside the npm hprose echo service
// (started here under Node.js) over the same transports, both called by our client.
// One line per case: CASE OURS_CALLS_PER_S PEER_CALLS_PER_S RATIO.
//
//   net_bench [--seconds S] [--rounds R] [--max-calls N]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/redis_forward.h"
#include "platform/hprose/hprose.h"
#include "platform/value/record.h"
#include "tests/common/fake_redis.h"
#include "tests/common/helpers.h"
#include "tests/common/hprose_echo.h"
#include "tnet/tnet.h"

namespace hp = tavmira::platform::hprose;
namespace v = tavmira::platform::value;
namespace tnet = tavmira::tnet;
using tavmira::pub::Result;
using tavmira::pub::Status;
using v::Value;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using tavmira::tests::MeasureEcho;

// The server as far as the service needs it: its state and a system database.
class BenchBus : public tavmira::api::RedisForward<tnet::Bus> {
 public:
  // The constructor body runs after the members are built, so db already exists when the base is
  // given its address.
  BenchBus() { SetDb(&db); }
  std::string GetID() override { return "BenchNodeBenchNodeBenchNode"; }
  // Signing, credit, session store and user lookups answer with an error instead of a made-up
  // value, so a call that strays into them shows up as a failure. The echo itself needs none of
  // them.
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
  // An empty Status counts as success: with no sessions kept here, removing one has nothing to do
  // and cannot fail.
  Status RemoveSession(const std::string&) override { return {}; }
  Result<std::string> GetUserIDByPPT(const tavmira::cryp::PPT&) override {
    return tavmira::pub::FailText("no users here");
  }
  // These four calls forward to the one ServerState member, so a state set by main through the bus
  // is the same one that a reader or a waiter on the bus sees.
  uint8_t GetState() override { return state.GetState(); }
  void SetState(uint8_t s) override { state.SetState(s); }
  std::string String() override { return state.String(); }
  bool Wait(uint8_t s, int n) override { return state.Wait(s, n); }

  tavmira::api::testing::FakeRedis db;
  tnet::ServerState state;
};

}  // namespace

int main(int argc, char** argv) {
  auto opts = tavmira::tests::ParseEchoOptions(argc, argv, "net_bench");
  if (!opts) return 2;
  auto [length, rounds, max_calls] = *opts;

  BenchBus bus;
  // The port is picked before the server exists because init and both URLs below need the same
  // number.
  uint16_t port = tavmira::tests::FreePort();
  tnet::Settings settings;
  settings.ListenHost = "127.0.0.1";
  auto net = std::make_unique<tnet::Net>(settings);
  if (auto s = net->init(&bus, {}, "127.0.0.1", "", port, "temp.html"); !s) {
    fmt::print(stderr, "net_bench: init: {}\n", s.error().String());
    return 1;
  }
  using F1 = std::function<Result<Value>(Value)>;
  // The echo returns its argument untouched, so the figures reflect the cost of carrying a call
  // rather than work done in the service.
  tnet::WebApi api{v::MakeCallable("echo", F1([](Value x) -> Result<Value> { return x; }))};
  tnet::WaitGroup wg;
  std::stop_source stop;
  // The state is set before StartService, so code started there does not find the bus in its
  // initial state.
  bus.SetState(tnet::StateStarting);
  if (auto s = net->StartService(api, &wg, stop.get_token()); !s) {
    fmt::print(stderr, "net_bench: StartService: {}\n", s.error().String());
    return 1;
  }
  const std::string oursWs = fmt::format("ws://127.0.0.1:{}/ws/", port);
  const std::string oursHttp = fmt::format("http://127.0.0.1:{}/webapi/", port);

  auto npm = tavmira::tests::StartNpmEcho();
  std::string peerWs, peerHttp;
  // A missing peer is not fatal: port 0 leaves both peer URLs empty, the loop below skips the
  // peer's measurement, and its columns print as "-".
  if (npm.port == 0) {
    fmt::print(stderr, "net_bench: {}\n", npm.why);
  } else {
    peerWs = fmt::format("ws://127.0.0.1:{}/", npm.port);
    peerHttp = fmt::format("http://127.0.0.1:{}/", npm.port);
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
    // Each side keeps its best round, so one disturbed round does not lower the figure: rounds of
    // 900, 1000 and 950 calls per second report 1000.
    double best_ours = 0, best_peer = 0;
    for (int round = 0; round < rounds; round++) {
      auto o = MeasureEcho(c.ours, c.clients, length, max_calls);
      // An error makes the exit code 1 but does not end the run; later rounds and cases are still
      // measured and printed.
      if (!o.error.empty()) {
        fmt::print(stderr, "net_bench: ours, {}: {}\n", c.name, o.error);
        rc = 1;
      }
      best_ours = std::max(best_ours, o.per_s);
      if (c.peer.empty()) continue;
      auto p = MeasureEcho(c.peer, c.clients, length, max_calls);
      if (!p.error.empty()) {
        fmt::print(stderr, "net_bench: npm hprose, {}: {}\n", c.name, p.error);
        rc = 1;
      }
      best_peer = std::max(best_peer, p.per_s);
    }
    // The test keeps the ratio from dividing by zero when the peer is absent or gave no rate. With
    // 50000 for ours and 20000 for the peer the ratio printed is 2.50.
    if (best_peer > 0)
      fmt::print("{} {:.0f} {:.0f} {:.2f}\n", c.name, best_ours, best_peer, best_ours / best_peer);
    else
      fmt::print("{} {:.0f} - -\n", c.name, best_ours);
    std::fflush(stdout);
  }

  npm.Stop();
  // The server is closed and the stop requested before the wait, which gives the service's work up
  // to 15 seconds to finish. The net is then destroyed by hand: it was declared before api, wg and
  // stop, so leaving it to the end of the scope would destroy it after them.
  net->Close();
  stop.request_stop();
  wg.WaitFor(15s);
  net.reset();
  return rc;
}
