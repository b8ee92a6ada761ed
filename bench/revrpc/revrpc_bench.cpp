// Calls per second of a trivial echo over the reverse link: the accepting node (A) calls the
// dialling node (D) over "/rws/", with 1 and with 10 callers on the one link, beside our client
// calling the npm hprose echo service over WebSocket with as many connections.
// One line per case: CASE OURS_CALLS_PER_S PEER_CALLS_PER_S RATIO.
//
//   revrpc_bench [--seconds S] [--rounds R]
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/hprose/hprose.h"
#include "platform/http/http.h"
#include "platform/value/record.h"
#include "rpc/rpc.h"
#include "tests/common/helpers.h"

namespace hp = tavmira::platform::hprose;
namespace ph = tavmira::platform::http;
namespace v = tavmira::platform::value;
namespace rpc = tavmira::rpc;
namespace fs = std::filesystem;
using tavmira::pub::Result;
using tavmira::pub::Status;
using v::Value;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using Caller = std::function<Result<Value>(std::span<const Value>)>;

// callers threads, each calling its caller in a loop, until the time is up.
double Measure(const std::vector<Caller>& callers, Clock::duration length, std::string& error) {
  // One argument list serves all the threads, which only read it; each reply is compared with this
  // same text.
  const std::vector<Value> args{Value("hello")};
  // The warm-up runs on this thread, one caller after another, so 10 callers make 200 uncounted
  // calls. A failure here returns 0 with error set, before any thread is started.
  for (const auto& c : callers)
    for (int k = 0; k < 20; k++)  // warm up; the first call may open the connection
      if (auto r = c(args); !r) {
        error = r.error().String();
        return 0;
      }
  std::atomic<uint64_t> calls{0};
  std::atomic<bool> stop{false};
  std::mutex mu;  // guards error
  // The extra place is for this thread: with 10 callers the latch counts 11, so nobody calls until
  // all the threads exist and the clock is about to start.
  std::latch go(ptrdiff_t(callers.size()) + 1);
  std::vector<std::thread> ts;
  // The caller is captured by value, so each thread runs its own copy of the function; everything
  // else is shared by reference and stays alive until the joins below.
  for (const auto& c : callers)
    ts.emplace_back([&, c] {
      go.arrive_and_wait();
      while (!stop.load(std::memory_order_relaxed)) {
        auto r = c(args);
        // An answer counts only if it is the text that was sent. The kind is tested before AsText
        // is used on the value.
        if (!r || r->kind() != v::Kind::Text || r->AsText() != "hello") {
          std::lock_guard g(mu);
          // Only the first failure is kept, since the others often follow from it. Setting stop
          // then ends the other callers and the timing loop early.
          if (error.empty()) error = r ? "echo returned another value" : r.error().String();
          stop = true;
          break;
        }
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  go.arrive_and_wait();
  auto start = Clock::now();
  while (Clock::now() < start + length && !stop.load()) std::this_thread::sleep_for(5ms);
  // Calls under way when stop is set still finish and are counted, so the elapsed time is taken
  // after the joins. For example, 20050 calls in 2.005 seconds give 10000 per second, not 10025.
  stop = true;
  for (auto& t : ts) t.join();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  return took > 0 ? double(calls.load()) / took : 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  int rounds = 1;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    bool more = i + 1 < argc;
    // An option given last without its value falls through to the usage message. Text that is not
    // a number reads as 0 and is raised to the lower limit, 0.1 seconds or 1 round.
    if (a == "--seconds" && more)
      seconds = std::clamp(std::atof(argv[++i]), 0.1, 60.0);
    else if (a == "--rounds" && more)
      rounds = std::clamp(std::atoi(argv[++i]), 1, 10);
    else {
      fmt::print(stderr, "usage: revrpc_bench [--seconds S] [--rounds R]\n");
      return 2;
    }
  }
  auto length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

  // A: "/rws/" on a server of its own; the link's client is kept.
  std::mutex mu;  // guards link
  std::condition_variable cv;
  std::shared_ptr<rpc::RevWsClient> link;
  // This runs when D's link arrives, on a thread other than main's. The client gets its service
  // before it is stored under the lock, so main never picks up a link that is not set up.
  rpc::RevRpcLinkServer server([&](const ph::Request&, std::shared_ptr<rpc::RevWsClient> c) {
    c->UseService(std::make_shared<tavmira::api::WebApiStub>());
    std::lock_guard g(mu);
    link = c;
    cv.notify_all();
    return Status{};
  });
  ph::ServeMux mux;
  (void)mux.Handle("/rws/", [&](ph::ResponseWriter& w, ph::Request& r) { server.ServeHTTP(w, r); });
  ph::Server http([&](ph::ResponseWriter& w, ph::Request& r) { mux.ServeHTTP(w, r); });
  // Port 0 lets the system choose a free port; D's URL below is built from the port actually
  // bound.
  auto l = ph::Listener::Listen("127.0.0.1", 0);
  if (!l) {
    fmt::print(stderr, "revrpc_bench: listen: {}\n", l.error().String());
    return 1;
  }
  std::thread serving([&] { (void)http.Serve(*l); });
  // D dials A and serves the echo.
  using F1 = std::function<Result<Value>(Value)>;
  auto d =
      rpc::RevWsService::NewRevWsService({fmt::format("ws://127.0.0.1:{}/rws/", (*l)->Port())});
  // The echo is published before Start, so it is in place by the time A can call over the link.
  d->Publish({v::MakeCallable("echo", F1([](Value x) -> Result<Value> { return x; }))});
  int rc = 0;
  if (auto s = d->Start([](auto& h) { h.push_back({"sid", "bench"}); }, nullptr); !s) {
    fmt::print(stderr, "revrpc_bench: dial: {}\n", s.error().String());
    rc = 1;
  }
  std::shared_ptr<rpc::RevWsClient> c;
  {
    std::unique_lock g(mu);
    // The predicate covers a link that arrived before the wait began, as well as spurious
    // wake-ups. After 10 seconds without one, c stays null and our column is measured as 0.
    cv.wait_for(g, 10s, [&] { return link != nullptr; });
    c = link;
  }

  std::string script = tavmira::tests::SourceDir() + "/bench/hprose/echo_service.js";
  std::unique_ptr<tavmira::tests::Process> peer;
  std::string peerWs;
  if (std::string why = tavmira::tests::NodePeerMissing(); !why.empty()) {
    fmt::print(stderr, "revrpc_bench: {}; the peer column is empty\n", why);
  } else {
    peer = std::make_unique<tavmira::tests::NodeProcess>(std::vector<std::string>{script});
    auto ready = peer->WaitLine("ready ", 10s);
    // No ready line, or one without a number, gives port 0; peerWs then stays empty and the peer
    // is left out.
    uint16_t p = ready ? uint16_t(std::atoi(ready->c_str())) : 0;
    if (p) peerWs = fmt::format("ws://127.0.0.1:{}/", p);
  }

  fmt::print("CASE OURS_CALLS_PER_S PEER_CALLS_PER_S RATIO\n");
  hp::CallOptions co;
  co.timeout = 5s;
  for (int callers : {1, 10}) {
    std::string name = fmt::format("revrpc_echo_{}", callers);
    std::vector<Caller> ours, theirs;
    std::vector<std::shared_ptr<hp::Client>> clients;
    // All our callers share the client of the one link, so 10 callers put their calls on a single
    // connection. The peer's loop below makes a separate client for each caller instead.
    for (int i = 0; i < callers && c; i++)
      ours.push_back(
          [cl = c->Client(), co](std::span<const Value> a) { return cl->Invoke("echo", a, co); });
    for (int i = 0; i < callers && !peerWs.empty(); i++) {
      auto cl = hp::Client::New(peerWs);
      if (!cl) continue;
      clients.push_back(*cl);
      theirs.push_back(
          [cl = *cl, co](std::span<const Value> a) { return cl->Invoke("echo", a, co); });
    }
    double bestOurs = 0, bestPeer = 0;
    for (int r = 0; r < rounds; r++) {
      std::string err;
      if (!ours.empty()) bestOurs = std::max(bestOurs, Measure(ours, length, err));
      if (!err.empty()) {
        fmt::print(stderr, "revrpc_bench: ours, {}: {}\n", name, err);
        rc = 1;
      }
      // The text is cleared between the two measurements so that a failure of ours is not reported
      // again as the peer's.
      err.clear();
      if (!theirs.empty()) bestPeer = std::max(bestPeer, Measure(theirs, length, err));
      if (!err.empty()) {
        fmt::print(stderr, "revrpc_bench: npm hprose, {}: {}\n", name, err);
        rc = 1;
      }
    }
    if (bestPeer > 0)
      fmt::print("{} {:.0f} {:.0f} {:.2f}\n", name, bestOurs, bestPeer, bestOurs / bestPeer);
    else
      fmt::print("{} {:.0f} - -\n", name, bestOurs);
    std::fflush(stdout);
    // The peer's clients are kept through all the rounds, so connections are reused between them,
    // and closed before the next case makes its own.
    for (auto& cl : clients) cl->Close();
  }
  if (peer) peer->Stop(2s);
  // Both ends of the link are closed first, then the listener, which lets Serve return; only then
  // can the serving thread be joined. The join has to come before main returns, because the thread
  // uses http and the listener by reference.
  d->Close();
  if (c) c->Close();
  (*l)->Close();
  serving.join();
  http.Shutdown();
  return rc;
}
