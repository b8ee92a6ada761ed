// Calls per second of a trivial echo through our Hprose service, beside the npm hprose service
// (started here under Node.js) and redis-server answering PING (started here without
// persistence), each driven by the same small blocking clients of this benchmark at the same
// concurrency: one connection per client thread, one call in flight on each. Cases: WebSocket
// and HTTP keep-alive, with 1 and 32 connections. One line per case:
//   CASE OURS NPM REDIS RATIO_NPM RATIO_REDIS
//
//   hprose_bench [--seconds S] [--rounds R] [--max-calls N]
//
// Every side of a case runs for S seconds (default 2) or N calls (default 5,000,000), whichever
// ends first; with R rounds (default 1) the best round of each side is kept.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/hprose/wire.h"
#include "platform/hprose/hprose.h"
#include "platform/value/record.h"
#include "tests/common/helpers.h"
#include "tests/common/hprose_echo.h"

namespace hp = tavmira::platform::hprose;
namespace v = tavmira::platform::value;
namespace tb = tavmira::bench;
namespace tt = tavmira::tests;
using tavmira::pub::Result;
using v::Value;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<hp::Service> EchoService() {
  auto svc = std::make_shared<hp::Service>();
  using F1 = std::function<Result<Value>(Value)>;
  // An echo never waits: it runs on the connection's I/O thread.
  svc->Add(v::MakeCallable("echo", F1([](Value x) -> Result<Value> { return x; })),
           hp::Service::Runs::Inline);
  return svc;
}

using Dial = std::function<std::unique_ptr<tb::WireClient>()>;

struct Rate {
  double per_s = 0;
  std::string error;
};

// clients connections, each calling in a loop from its own thread; the first calls of each
// (opening its connection) are not measured, the first failed call ends the run.
Rate Measure(const Dial& dial, int clients, Clock::duration length, uint64_t max_calls) {
  Rate r;
  std::vector<std::unique_ptr<tb::WireClient>> cs;
  for (int i = 0; i < clients; i++) {
    auto c = dial();
    for (int k = 0; k < 20 && c->Error().empty(); k++) c->Call();
    if (!c->Error().empty()) {
      r.error = c->Error();
      return r;
    }
    cs.push_back(std::move(c));
  }
  std::atomic<uint64_t> issued{0};
  std::atomic<bool> stop{false};
  std::mutex err_mu;  // guards r.error
  std::latch go(clients + 1);
  std::vector<std::thread> ts;
  for (auto& c : cs) {
    ts.emplace_back([&, c = c.get()] {
      go.arrive_and_wait();
      while (!stop.load(std::memory_order_relaxed)) {
        if (issued.fetch_add(1, std::memory_order_relaxed) >= max_calls) break;
        if (!c->Call()) {
          std::lock_guard lk(err_mu);
          if (r.error.empty()) r.error = c->Error();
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
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  uint64_t calls = std::min<uint64_t>(issued.load(), max_calls);
  r.per_s = took > 0 ? double(calls) / took : 0;
  return r;
}

// redis-server on a free port of 127.0.0.1, without persistence; stopped by its own id.
struct Redis {
  std::unique_ptr<tt::Process> proc;
  uint16_t port = 0;  // 0: not running
  std::string why;
  ~Redis() {
    if (proc) {
      proc->Kill(SIGTERM);
      proc->Wait(2s);
    }
  }
};

std::unique_ptr<Redis> StartRedis() {
  auto r = std::make_unique<Redis>();
  std::string exe = tt::FindTool("redis-server");
  if (exe.empty()) {
    r->why = "redis-server is not installed; its column is empty";
    return r;
  }
  uint16_t port = tt::FreePort();
  r->proc = std::make_unique<tt::Process>(
      exe, std::vector<std::string>{"--port", std::to_string(port), "--bind", "127.0.0.1", "--save",
                                    "", "--appendonly", "no", "--daemonize", "no"});
  if (tt::WaitListening(port, 10s))
    r->port = port;
  else
    r->why = "redis-server did not start: " + r->proc->Output();
  return r;
}

std::string Figure(double x) { return x > 0 ? fmt::format("{:.0f}", x) : "-"; }
std::string Ratio(double a, double b) {
  return a > 0 && b > 0 ? fmt::format("{:.2f}", a / b) : "-";
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = tt::ParseEchoOptions(argc, argv, "hprose_bench");
  if (!opts) return 2;
  auto [length, rounds, max_calls] = *opts;

  auto svc = EchoService();
  auto srv = hp::Server::Start(svc);
  if (!srv) {
    fmt::print(stderr, "hprose_bench: our service: {}\n", srv.error().String());
    return 1;
  }
  uint16_t ours = (*srv)->Port();
  auto npm = tt::StartNpmEcho();
  if (npm.port == 0) fmt::print(stderr, "hprose_bench: {}\n", npm.why);
  auto redis = StartRedis();
  if (redis->port == 0) fmt::print(stderr, "hprose_bench: {}\n", redis->why);

  struct Case {
    std::string name;
    int clients;
    Dial ours, npm;
  };
  auto ws = [](uint16_t port, const char* path) -> Dial {
    return [=] { return tb::DialHproseWs(port, path); };
  };
  auto http = [](uint16_t port, const char* path) -> Dial {
    return [=] { return tb::DialHproseHttp(port, path); };
  };
  std::vector<Case> cases;
  // The single-connection cases first: a case run after the 32-connection ones measured every
  // server (redis-server as well) several times slower on a loaded machine.
  for (int clients : {1, 32}) {
    cases.push_back({fmt::format("ws_{}", clients), clients, ws(ours, "/ws/"), ws(npm.port, "/")});
    cases.push_back({fmt::format("http_keepalive_{}", clients), clients, http(ours, "/webapi/"),
                     http(npm.port, "/")});
  }
  const uint16_t redis_port = redis->port;
  Dial ping = [redis_port] { return tb::DialRedisPing(redis_port); };

  int rc = 0;
  auto run = [&](const char* who, const Case& c, const Dial& d, double& best) {
    auto r = Measure(d, c.clients, length, max_calls);
    if (!r.error.empty()) {
      fmt::print(stderr, "hprose_bench: {}, {}: {}\n", who, c.name, r.error);
      rc = 1;
    }
    best = std::max(best, r.per_s);
  };
  fmt::print("CASE OURS NPM REDIS RATIO_NPM RATIO_REDIS\n");
  for (const auto& c : cases) {
    double o = 0, n = 0, r = 0;
    for (int round = 0; round < rounds; round++) {
      run("ours", c, c.ours, o);
      if (npm.port != 0) run("npm hprose", c, c.npm, n);
      if (redis_port != 0) run("redis-server", c, ping, r);
    }
    fmt::print("{} {} {} {} {} {}\n", c.name, Figure(o), Figure(n), Figure(r), Ratio(o, n),
               Ratio(o, r));
    std::fflush(stdout);
  }

  npm.Stop();
  (*srv)->Stop();
  return rc;
}
