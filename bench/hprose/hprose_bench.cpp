// Calls per second of a trivial echo over WebSocket, with 1 and with 32 concurrent clients,
// for our service and for the npm hprose service (started here under Node.js), both called
// by our client. One line per case: CASE OURS_CALLS_PER_S PEER_CALLS_PER_S RATIO.
//
//   hprose_bench [--seconds S] [--rounds R] [--max-calls N]
//
// Every case runs for S seconds (default 2) or N calls (default 5,000,000), whichever ends
// first; with R rounds (default 1) the best round of each side is kept.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "platform/hprose/hprose.h"
#include "platform/value/record.h"

extern char** environ;

namespace hp = tavmira::platform::hprose;
namespace v = tavmira::platform::value;
namespace fs = std::filesystem;
using tavmira::pub::Result;
using v::Value;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string SourceDir() {
  const char* s = std::getenv("TAVMIRA_SOURCE_DIR");
  return s && *s ? s : TAVMIRA_SOURCE_DIR_DEFAULT;
}

std::string FindTool(const char* name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/usr/local/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string cand = p.substr(start, end - start) + "/" + name;
    if (access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return {};
}

// The npm echo service under Node.js. Its standard input is a pipe: closing it asks the
// script to leave; it is killed by its own id when it does not within a moment.
class PeerService {
 public:
  PeerService(const std::string& node, const std::string& script, const std::string& modules) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<std::string> env;
    for (char** e = environ; *e; e++)
      if (!std::string_view(*e).starts_with("NODE_PATH=")) env.push_back(*e);
    env.push_back("NODE_PATH=" + modules);
    std::vector<std::string> args{node, script};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~PeerService() { Stop(); }
  PeerService(const PeerService&) = delete;
  PeerService& operator=(const PeerService&) = delete;

  // The port the service listens on, once it says "ready PORT"; 0 when it does not in time.
  uint16_t WaitReady(std::chrono::milliseconds within) {
    if (pid_ <= 0) return 0;
    auto until = Clock::now() + within;
    for (;;) {
      auto at = output_.find("ready ");
      if (at != std::string::npos) {
        auto end = output_.find('\n', at);
        if (end != std::string::npos) return uint16_t(std::atoi(output_.c_str() + at + 6));
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return 0;
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) return 0;
      char buf[4096];
      ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) return 0;
      output_.append(buf, size_t(n));
    }
  }
  const std::string& Output() const { return output_; }

  void Stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      auto until = Clock::now() + 2s;
      while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (Clock::now() >= until) {
          kill(pid_, SIGKILL);
          waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
      pid_ = -1;
    }
    if (stdout_ >= 0) close(stdout_);
    stdout_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string output_;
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

std::shared_ptr<hp::Service> EchoService() {
  auto svc = std::make_shared<hp::Service>();
  using F1 = std::function<Result<Value>(Value)>;
  svc->Add(v::MakeCallable("echo", F1([](Value x) -> Result<Value> { return x; })));
  return svc;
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
      fmt::print(stderr, "usage: hprose_bench [--seconds S] [--rounds R] [--max-calls N]\n");
      return 2;
    }
  }
  auto length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

  auto svc = EchoService();
  auto srv = hp::Server::Start(svc);
  if (!srv) {
    fmt::print(stderr, "hprose_bench: our service: {}\n", srv.error().String());
    return 1;
  }
  const std::string ours = fmt::format("ws://127.0.0.1:{}/ws/", (*srv)->Port());

  std::string node = FindTool("node");
  std::string modules = SourceDir() + "/tests/peers/node_modules";
  std::string script = SourceDir() + "/bench/hprose/echo_service.js";
  std::unique_ptr<PeerService> peer_proc;
  std::string peer;
  if (node.empty()) {
    fmt::print(stderr, "hprose_bench: node is not installed; the peer column is empty\n");
  } else if (!fs::exists(modules + "/hprose/package.json")) {
    fmt::print(stderr, "hprose_bench: no npm hprose in {} (run scripts/setup)\n", modules);
  } else {
    peer_proc = std::make_unique<PeerService>(node, script, modules);
    uint16_t port = peer_proc->WaitReady(10s);
    if (port == 0)
      fmt::print(stderr, "hprose_bench: the npm service did not start: {}\n", peer_proc->Output());
    else
      peer = fmt::format("ws://127.0.0.1:{}/", port);
  }

  int rc = 0;
  fmt::print("CASE OURS_CALLS_PER_S PEER_CALLS_PER_S RATIO\n");
  for (int clients : {1, 32}) {
    double best_ours = 0, best_peer = 0;
    for (int round = 0; round < rounds; round++) {
      auto o = Measure(ours, clients, length, max_calls);
      if (!o.error.empty()) {
        fmt::print(stderr, "hprose_bench: ours, {} clients: {}\n", clients, o.error);
        rc = 1;
      }
      best_ours = std::max(best_ours, o.per_s);
      if (peer.empty()) continue;
      auto p = Measure(peer, clients, length, max_calls);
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

  if (peer_proc) peer_proc->Stop();
  (*srv)->Stop();
  return rc;
}
