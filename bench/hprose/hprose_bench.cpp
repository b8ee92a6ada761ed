// Calls per second of a trivial echo over WebSocket, with 1 and with 32 concurrent clients,
// for our service and for the npm hprose service (started here under Node.js), both called
// by our client. One line per case: CASE OURS_CALLS_PER_S PEER_CALLS_PER_S RATIO.
//
//   hprose_bench [--seconds S] [--rounds R] [--max-calls N]
//
// Every case runs for S seconds (default 2) or N calls (default 5,000,000), whichever ends
// first; with R rounds (default 1) the best round of each side is kept.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/hprose/hprose.h"
#include "platform/value/record.h"
#include "tests/common/hprose_echo.h"

namespace hp = tavmira::platform::hprose;
namespace v = tavmira::platform::value;
using tavmira::pub::Result;
using v::Value;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using tavmira::tests::MeasureEcho;

std::shared_ptr<hp::Service> EchoService() {
  auto svc = std::make_shared<hp::Service>();
  using F1 = std::function<Result<Value>(Value)>;
  svc->Add(v::MakeCallable("echo", F1([](Value x) -> Result<Value> { return x; })));
  return svc;
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = tavmira::tests::ParseEchoOptions(argc, argv, "hprose_bench");
  if (!opts) return 2;
  auto [length, rounds, max_calls] = *opts;

  auto svc = EchoService();
  auto srv = hp::Server::Start(svc);
  if (!srv) {
    fmt::print(stderr, "hprose_bench: our service: {}\n", srv.error().String());
    return 1;
  }
  const std::string ours = fmt::format("ws://127.0.0.1:{}/ws/", (*srv)->Port());

  auto npm = tavmira::tests::StartNpmEcho();
  std::string peer;
  if (npm.port == 0)
    fmt::print(stderr, "hprose_bench: {}\n", npm.why);
  else
    peer = fmt::format("ws://127.0.0.1:{}/", npm.port);

  int rc = 0;
  fmt::print("CASE OURS_CALLS_PER_S PEER_CALLS_PER_S RATIO\n");
  for (int clients : {1, 32}) {
    double best_ours = 0, best_peer = 0;
    for (int round = 0; round < rounds; round++) {
      auto o = MeasureEcho(ours, clients, length, max_calls);
      if (!o.error.empty()) {
        fmt::print(stderr, "hprose_bench: ours, {} clients: {}\n", clients, o.error);
        rc = 1;
      }
      best_ours = std::max(best_ours, o.per_s);
      if (peer.empty()) continue;
      auto p = MeasureEcho(peer, clients, length, max_calls);
      if (!p.error.empty()) {
        fmt::print(stderr, "hprose_bench: npm hprose, {} clients: {}\n", clients, p.error);
        rc = 1;
      }
      best_peer = std::max(best_peer, p.per_s);
    }
    std::string name = fmt::format("echo_ws_{}", clients);
    if (best_peer > 0)
      fmt::print("{} {:.0f} {:.0f} {:.2f}\n", name, best_ours, best_peer, best_ours / best_peer);
    else
      fmt::print("{} {:.0f} - -\n", name, best_ours);
    std::fflush(stdout);
  }

  npm.Stop();
  (*srv)->Stop();
  return rc;
}
