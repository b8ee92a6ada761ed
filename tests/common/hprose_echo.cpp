// The npm echo service's start-up, and the echo call loop of our Hprose clients, timed
// between a start shared by every client thread and the end of the last call.
#include "tests/common/hprose_echo.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/hprose/hprose.h"
#include "platform/value/value.h"

namespace tavmira::tests {

namespace hp = platform::hprose;
namespace v = platform::value;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void NpmEcho::Stop() {
  // A null proc means nothing was started or it was moved out. The reset makes a later call, such
  // as the destructor's, find nothing to stop.
  if (proc) proc->Stop(2s);
  proc.reset();
}

NpmEcho StartNpmEcho() {
  NpmEcho e;
  std::string node = FindTool("node");
  std::string modules = SourceDir() + "/tests/peers/node_modules";
  if (node.empty()) {
    e.why = "node is not installed; the peer column is empty";
    return e;
  }
  if (!std::filesystem::exists(modules + "/hprose/package.json")) {
    e.why = "no npm hprose in " + modules + " (run scripts/setup)";
    return e;
  }
  // Closing its input asks it to leave.
  e.proc = std::make_unique<Process>(
      node, std::vector<std::string>{SourceDir() + "/bench/hprose/echo_service.js"},
      std::vector<std::string>{"NODE_PATH=" + modules});
  auto ready = e.proc->WaitLine("ready ", 10s);
  // A timeout and text that atoi cannot read both give 0, so both take the failure path. The child
  // stays in proc even then, and is stopped when the result is dropped.
  e.port = ready ? uint16_t(std::atoi(ready->c_str())) : 0;
  if (e.port == 0) e.why = "the npm service did not start: " + e.proc->Output();
  return e;
}

std::optional<EchoOptions> ParseEchoOptions(int argc, char** argv, const char* name) {
  EchoOptions o;
  double seconds = 2;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    // An option given last, without its value, fails this test and ends in the usage message.
    bool more = i + 1 < argc;
    if (a == "--seconds" && more) {
      // Out-of-range values are pulled in, not refused: 90 becomes 60, and text that is not a
      // number reads as 0 and becomes 0.1.
      seconds = std::clamp(std::atof(argv[++i]), 0.1, 60.0);
    } else if (a == "--rounds" && more) {
      o.rounds = std::clamp(std::atoi(argv[++i]), 1, 10);
    } else if (a == "--max-calls" && more) {
      o.max_calls = std::max<uint64_t>(1, std::strtoull(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--rounds R] [--max-calls N]\n", name);
      return std::nullopt;
    }
  }
  o.length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  return o;
}

CallRate MeasureEcho(const std::string& url, int clients, Clock::duration length,
                     uint64_t max_calls) {
  CallRate r;
  const v::Value arg("hello");
  const std::vector<v::Value> args{arg};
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
      // Warm-up runs one client after another before any thread exists, so a failure can return at
      // once with nothing to join.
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
  // The extra arrival is this thread's: with 3 clients the latch opens at the fourth, so the clock
  // starts only once every client thread is ready.
  std::latch go(clients + 1);
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; i++) {
    // The client is copied in because i changes as the loop goes on. The rest is captured by
    // reference, which holds because all threads are joined before the return.
    ts.emplace_back([&, c = cs[size_t(i)]] {
      go.arrive_and_wait();
      while (!stop.load(std::memory_order_relaxed)) {
        // fetch_add gives the value before the addition, so with max_calls 100 the tickets 0 to 99
        // make a call and the thread that draws 100 leaves.
        if (issued.fetch_add(1, std::memory_order_relaxed) >= max_calls) break;
        auto res = c->Invoke("echo", args, co);
        bool ok = res && res->kind() == v::Kind::Text && res->AsText() == "hello";
        if (!ok) {
          std::lock_guard lk(err_mu);
          // Keeps the first failure when several clients fail together; stop then ends the others
          // after the call they are in.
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
  // Calls still in flight finish here, and the time is taken after the joins so that it covers
  // them too.
  for (auto& t : ts) t.join();
  auto took = std::chrono::duration<double>(Clock::now() - start).count();
  // Each thread may draw one ticket past the limit, so 3 clients with a limit of 100 can leave
  // issued at 103.
  r.calls = std::min<uint64_t>(issued.load(), max_calls);
  r.per_s = took > 0 ? double(r.calls) / took : 0;
  for (auto& c : cs) c->Close();
  return r;
}

}  // namespace tavmira::tests
