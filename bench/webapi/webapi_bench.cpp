// Calls per second of the node's web API answering Redis-like data calls over the network,
// beside redis-server on the same loopback. The tavmira program is started here in a
// temporary data directory on 127.0.0.1; a user registers and logs in, makes an object of
// kind "db" and opens it; then each client thread, with a connection of its own over the
// WebSocket ("/ws/") and our Hprose client, calls Hset, Hget, Set and Get, one call in flight.
// The client's transport is a blocking one of this benchmark (the calling thread writes the
// frame and reads the reply, as the RESP client does), so that both servers are measured
// behind the same kind of client. redis-server gets HSET, HGET, SET and GET at the same
// concurrency through the RESP client; every thread uses keys of its own. At one connection
// it runs as installed; at more it runs with "--io-threads 4 --io-threads-do-reads yes", as
// its own documentation advises for a server with cores to spare.
//
// Durability: the node writes each change to its engine's journal with a write(2) and never
// syncs the journal (no write of the web API asks for a sync; only finished tables and the
// manifest are synced). redis-server appends to its append-only file and syncs it every
// second in a background thread, so it syncs more than the node: the difference leans to
// the node, by little (the sync is off the answering thread).
//
// Each case runs a warm-up, then its two sides for S seconds each, the side that goes first
// alternating from case to case. At more than one connection, redis-server without I/O
// threads is measured after both, for reference. One line per case:
//   CASE CONNS OURS REDIS RATIO REDIS_NO_IO_THREADS RATIO
//
//   webapi_bench [--seconds S] [--conns 1,8,32] [--cases Hset,Set] [--cpu] [--program PATH]
//
// S is 10 by default. --cases runs only the cases named (for a profiler: a read case run
// without its write finds fewer of its keys). PATH is the tavmira program to start, by default the
// one built beside this benchmark; another build's program gives its figures under the same client.
// After each number of connections the node's resident memory, split into heap and mapped files, is
// printed on the standard error. With --cpu, each line is followed on the standard error by the CPU
// time per call of the client (this process) and of the server on each side.
#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/redis/resp.h"
#include "bench/webapi/node.h"
#include "platform/hprose/hprose.h"
#include "platform/value/value.h"
#include "tests/common/helpers.h"

namespace hp = tavmira::platform::hprose;
namespace fs = std::filesystem;
namespace tt = tavmira::tests;
using tavmira::bench::RedisServer;
using tavmira::bench::RespConn;
using tavmira::platform::value::Value;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Hget and Get read back what the writes of the same case left: fields and keys below this.
constexpr int kReadSpan = 1000;

using Node = tavmira::bench::Node;

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

// One blocking WebSocket connection, one call at a time on the calling thread: a frame of the
// 4-byte request id and the request out, frames in until the one with that id. A reply that
// takes longer than 30 s fails the call (the socket's receive timeout).
class BlockingWs final : public hp::Transport {
 public:
  bool Connect(uint16_t port, const std::string& path, std::string& why) {
    boost::system::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) ws_.next_layer().set_option(tcp::no_delay(true), ec);
    timeval tv{30, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!ec) ws_.handshake(fmt::format("127.0.0.1:{}", port), path, ec);
    if (ec) {
      why = "websocket: " + ec.message();
      return false;
    }
    ws_.binary(true);
    return true;
  }
  tavmira::pub::Result<std::string> SendAndReceive(std::string_view request,
                                                   std::chrono::milliseconds) override {
    uint32_t id = ++id_;
    out_.assign(4, '\0');
    for (int i = 0; i < 4; i++) out_[size_t(i)] = char(id >> (24 - 8 * i));
    out_.append(request);
    boost::system::error_code ec;
    ws_.write(asio::buffer(out_), ec);
    while (!ec) {
      in_.clear();
      ws_.read(in_, ec);
      if (ec) break;
      std::string_view m(static_cast<const char*>(in_.cdata().data()), in_.size());
      if (m.size() >= 4 && m.substr(0, 4) == std::string_view(out_).substr(0, 4))
        return std::string(m.substr(4));
    }
    return tavmira::pub::FailText("websocket: " + ec.message());
  }
  void Close() override {
    boost::system::error_code ig;
    ws_.next_layer().close(ig);
  }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  boost::beast::flat_buffer in_;
  std::string out_;
  uint32_t id_ = 0;
};

std::string Text(const Value& v) {
  auto t = v.ToText();
  return t ? *t : std::string();
}

// One connection to the node's WebSocket, with the object opened on it.
struct WebConn {
  std::shared_ptr<hp::Client> client;
  std::string mm;  // the opened object's session
  std::string error;

  bool Call(std::string_view name, std::initializer_list<Value> args) {
    auto r = client->Invoke(name, std::span<const Value>(args.begin(), args.size()));
    if (!r) {
      error = fmt::format("{}: {}", name, r.error().String());
      return false;
    }
    return true;
  }
};

std::unique_ptr<WebConn> Dial(uint16_t port, const std::string& sid, const std::string& mid) {
  auto c = std::make_unique<WebConn>();
  auto t = std::make_unique<BlockingWs>();
  if (!t->Connect(port, "/ws/", c->error)) return c;
  c->client = std::make_shared<hp::Client>(std::move(t));
  c->client->timeout = 30s;
  Value args[] = {sid, mid, "cur"};
  auto mm = c->client->Invoke("MMOpen", args);
  if (!mm)
    c->error = "MMOpen: " + mm.error().String();
  else
    c->mm = Text(*mm);
  return c;
}

// A user, a login and an object of kind "db": the login's session and the object's id.
bool Setup(const std::string& url, std::string& sid, std::string& mid, std::string& why) {
  auto cl = hp::Client::New(url);
  if (!cl) {
    why = cl.error().String();
    return false;
  }
  auto call = [&](const char* name, std::initializer_list<Value> args) -> Value {
    if (!why.empty()) return {};
    auto r = (*cl)->Invoke(name, std::span<const Value>(args.begin(), args.size()));
    if (!r) {
      why = fmt::format("{}: {}", name, r.error().String());
      return {};
    }
    return *r;
  };
  call("Register", {"bench", "pw-bench"});
  sid = Text(call("Login", {"bench", "pw-bench", "byname"}).Get("sid"));
  mid = Text(call("MMCreate", {sid, "bench", "db", "m1", 2, 0}));
  if (why.empty() && (sid.empty() || mid.empty())) why = "no session or object id";
  return why.empty();
}

// A write read back on c: the figures count calls that did their work.
bool Verify(WebConn& c) {
  if (!c.Call("Hset", {c.mm, "check", "f", "value"})) return false;
  auto r = c.client->Invoke("Hget", std::vector<Value>{c.mm, "check", "f"});
  if (!r || Text(*r) != "value") {
    c.error = "Hget did not read back what Hset wrote";
    return false;
  }
  return true;
}

struct Rate {
  double per_s = 0;
  uint64_t calls = 0;
  std::string error;
};

// CPU seconds (user and system, every thread) of a process: this one when pid is 0.
double CpuSeconds(pid_t pid) {
  if (pid == 0) {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  }
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::stringstream rest(all.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 0; i < 13 && rest >> f; i++)
    if (i == 11 || i == 12) ticks += std::atof(f.c_str());  // utime, stime
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// The node's resident memory by kind (VmRSS, RssAnon, RssFile, RssShmem), in MiB.
std::string RssOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    for (const char* key : {"VmRSS:", "RssAnon:", "RssFile:", "RssShmem:"}) {
      if (!line.starts_with(key)) continue;
      long kib = std::atol(line.c_str() + std::strlen(key));
      out += fmt::format("{}{} {:.1f}", out.empty() ? "" : ", ", key, double(kib) / 1024);
    }
  }
  return out + " MiB";
}

// threads threads calling op(t, i) with i = 0, 1, ... for the length of time; the first
// failed call ends the run. false from op: failed, with *err saying why.
Rate Measure(int threads, Clock::duration length,
             const std::function<bool(int, int, std::string*)>& op) {
  Rate r;
  std::atomic<uint64_t> calls{0};
  std::atomic<bool> stop{false};
  std::mutex err_mu;  // guards r.error
  std::latch go(threads + 1);
  std::vector<std::jthread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      go.arrive_and_wait();
      uint64_t n = 0;
      std::string err;
      for (int i = 0; !stop.load(std::memory_order_relaxed); i++, n++) {
        if (!op(t, i, &err)) {
          std::lock_guard lk(err_mu);
          if (r.error.empty()) r.error = err;
          stop = true;
        }
      }
      calls += n;
    });
  }
  go.arrive_and_wait();
  auto start = Clock::now();
  while (Clock::now() < start + length && !stop.load()) std::this_thread::sleep_for(5ms);
  stop = true;
  ts.clear();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  r.calls = calls.load();
  r.per_s = took > 0 ? double(r.calls) / took : 0;
  return r;
}

std::string K(int t, int i) { return fmt::format("k{}:{}", t, i); }
std::string H(int t) { return fmt::format("h{}", t); }

std::vector<int> ParseList(const std::string& s) {
  std::vector<int> out;
  for (const auto& x : tavmira::tests::SplitList(s))
    if (int n = std::atoi(x.c_str()); n > 0 && n <= 256) out.push_back(n);
  return out;
}

std::string Figure(double x) { return x > 0 ? fmt::format("{:.0f}", x) : "-"; }
std::string Ratio(double a, double b) {
  return a > 0 && b > 0 ? fmt::format("{:.2f}", a / b) : "-";
}

}  // namespace

int main(int argc, char** argv) {
  Clock::duration length = 10s;
  std::vector<int> connList = {1, 8, 32};
  std::set<std::string, std::less<>> only;
  bool cpu = false;
  std::string program = TAVMIRA_PROGRAM;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      double s = std::atof(argv[++i]);
      if (s < 0.1 || s > 60) s = 10;
      length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    } else if (a == "--conns" && i + 1 < argc) {
      connList = ParseList(argv[++i]);
    } else if (a == "--cases" && i + 1 < argc) {
      for (auto& x : tavmira::tests::SplitList(argv[++i])) only.insert(std::move(x));
    } else if (a == "--cpu") {
      cpu = true;
    } else if (a == "--program" && i + 1 < argc) {
      program = fs::absolute(argv[++i]).string();
    } else {
      fmt::print(stderr,
                 "usage: webapi_bench [--seconds S] [--conns 1,8,32] [--cases Hset,Set] [--cpu] "
                 "[--program PATH]\n");
      return 2;
    }
  }
  using WebOp = std::function<bool(WebConn&, int, int)>;
  using RespOp = std::function<bool(RespConn&, int, int)>;
  struct Case {
    const char* name;
    WebOp ours;
    RespOp theirs;
  };
  // Reads follow the writes of the same name, over the fields and keys those left.
  std::vector<Case> cases = {
      {"Hset",
       [](WebConn& c, int t, int i) {
         return c.Call("Hset", {c.mm, H(t), std::to_string(i), "value"});
       },
       [](RespConn& r, int t, int i) {
         return r.Call({"HSET", H(t), std::to_string(i), "value"});
       }},
      {"Hget",
       [](WebConn& c, int t, int i) {
         return c.Call("Hget", {c.mm, H(t), std::to_string(i % kReadSpan)});
       },
       [](RespConn& r, int t, int i) {
         return r.Call({"HGET", H(t), std::to_string(i % kReadSpan)});
       }},
      {"Set",
       [](WebConn& c, int t, int i) {
         return c.Call("Set", {c.mm, K(t, i), "value"});
       },
       [](RespConn& r, int t, int i) {
         return r.Call({"SET", K(t, i), "value"});
       }},
      {"Get",
       [](WebConn& c, int t, int i) {
         return c.Call("Get", {c.mm, K(t, i % kReadSpan)});
       },
       [](RespConn& r, int t, int i) {
         return r.Call({"GET", K(t, i % kReadSpan)});
       }},
  };
  if (!only.empty()) {
    // A name no case has is a mistake, not an empty run (refused before anything starts).
    for (const auto& name : only)
      if (std::ranges::none_of(cases, [&](const Case& c) { return name == c.name; })) {
        fmt::print(stderr, "webapi_bench: no case {} (Hset, Hget, Set, Get)\n", name);
        return 2;
      }
    std::erase_if(cases, [&](const Case& c) { return !only.contains(std::string_view(c.name)); });
  }

  tt::IgnoreSigpipe();

  Node node(program, "webapi_bench");
  std::string why, sid, mid;
  if (!node.Start(why) || !Setup(node.WsUrl(), sid, mid, why)) {
    fmt::print(stderr, "webapi_bench: {}\n", why);
    return 1;
  }
  // For a profiler to attach to.
  fmt::print(stderr, "webapi_bench: the node runs as process {}\n", node.Pid());

  // One server as installed for one connection, one with I/O threads for more.
  RedisServer redis1("webapi_bench_redis"), redisN("webapi_bench_redis_threads");
  bool withRedis = ::access("/usr/bin/redis-server", X_OK) == 0;
  if (withRedis &&
      (!redis1.Start() || !redisN.Start({"--io-threads", "4", "--io-threads-do-reads", "yes"}))) {
    fmt::print(stderr, "webapi_bench: redis-server did not start; its column is empty\n");
    withRedis = false;
  }
  // CPU microseconds per call of this process and of server over one run of measure.
  struct PerCall {
    double client = 0, server = 0;
  };
  auto timed = [&](pid_t server, PerCall& pc, const std::function<Rate()>& measure) {
    double c0 = CpuSeconds(0), s0 = server ? CpuSeconds(server) : 0;
    Rate r = measure();
    double c1 = CpuSeconds(0), s1 = server ? CpuSeconds(server) : 0;
    if (r.calls > 0) {
      pc.client = (c1 - c0) * 1e6 / double(r.calls);
      pc.server = (s1 - s0) * 1e6 / double(r.calls);
    }
    return r;
  };

  int rc = 0;
  fmt::print("CASE CONNS OURS REDIS RATIO REDIS_NO_IO_THREADS RATIO\n");
  std::fflush(stdout);
  // The single-connection cases first, as in the other network benchmarks.
  int turn = 0;
  uint64_t ourCalls = 0;
  for (int conns : connList) {
    RedisServer& redis = conns > 1 ? redisN : redis1;
    pid_t redisPid = withRedis ? redis.Pid() : 0;
    std::vector<std::unique_ptr<WebConn>> web;
    std::vector<std::unique_ptr<RespConn>> resp, plain;  // plain: to the server without threads
    for (int t = 0; t < conns; t++) {
      web.push_back(Dial(node.Port(), sid, mid));
      if (!web.back()->error.empty() || !Verify(*web.back())) {
        fmt::print(stderr, "webapi_bench: {}\n", web.back()->error);
        return 1;
      }
      if (withRedis) {
        resp.push_back(std::make_unique<RespConn>());
        if (!resp.back()->Connect(redis.Port())) {
          fmt::print(stderr, "webapi_bench: cannot connect to redis-server\n");
          return 1;
        }
        if (conns > 1) {
          plain.push_back(std::make_unique<RespConn>());
          if (!plain.back()->Connect(redis1.Port())) {
            fmt::print(stderr, "webapi_bench: cannot connect to redis-server\n");
            return 1;
          }
        }
      }
    }
    auto runOurs = [&](const Case& c, Clock::duration len) {
      return Measure(conns, len, [&](int t, int i, std::string* err) {
        WebConn& w = *web[size_t(t)];
        if (c.ours(w, t, i)) return true;
        *err = w.error;
        return false;
      });
    };
    auto runTheirs = [&](const Case& c, Clock::duration len, bool threaded = true) {
      auto& to = threaded ? resp : plain;
      return Measure(conns, len, [&](int t, int i, std::string* err) {
        if (c.theirs(*to[size_t(t)], t, i)) return true;
        *err = "a failed reply or a broken connection";
        return false;
      });
    };
    // Warm-up: connections, caches and both servers' first allocations, unmeasured.
    {
      Clock::duration warm = std::min<Clock::duration>(length / 5, 2s);
      for (const auto& c : cases) {
        (void)runOurs(c, warm / 4);
        if (withRedis) (void)runTheirs(c, warm / 4);
      }
    }
    for (const auto& c : cases) {
      PerCall ourCpu, theirCpu;
      Rate o, r, p;
      auto ours = [&] {
        o = timed(node.Pid(), ourCpu, [&] { return runOurs(c, length); });
        if (!o.error.empty()) {
          fmt::print(stderr, "webapi_bench: ours, {} {}: {}\n", c.name, conns, o.error);
          rc = 1;
        }
      };
      auto theirs = [&] {
        if (!withRedis) return;
        r = timed(redisPid, theirCpu, [&] { return runTheirs(c, length); });
        if (!r.error.empty()) {
          fmt::print(stderr, "webapi_bench: redis-server, {} {}: {}\n", c.name, conns, r.error);
          rc = 1;
        }
      };
      // The side that goes first alternates, so neither always meets a fresh server.
      if (turn++ % 2 == 0) {
        ours();
        theirs();
      } else {
        theirs();
        ours();
      }
      // With connections to spare, redis-server without I/O threads too: its threads spin
      // while they wait, which a loaded machine makes costly.
      if (withRedis && conns > 1) p = runTheirs(c, length, false);
      ourCalls += o.calls;
      fmt::print("{} {} {} {} {} {} {}\n", c.name, conns, Figure(o.per_s), Figure(r.per_s),
                 Ratio(o.per_s, r.per_s), Figure(p.per_s), Ratio(o.per_s, p.per_s));
      std::fflush(stdout);
      if (cpu)
        fmt::print(stderr,
                   "  {} {}: CPU us/call: ours client {:.1f} node {:.1f}; "
                   "redis client {:.1f} server {:.1f}\n",
                   c.name, conns, ourCpu.client, ourCpu.server, theirCpu.client, theirCpu.server);
    }
    // Anonymous memory is the heap; file and shared memory are the engine's mapped tables
    // and journal, which the kernel may reclaim.
    fmt::print(stderr, "webapi_bench: node after {} measured calls: {}\n", ourCalls,
               RssOf(node.Pid()));
  }
  return rc;
}
