// The front door under hostile load, the node (the tavmira program) beside Debian's lighttpd
// serving a small static file, one after the other on loopback. For each: 10,000 silent
// connections spread over the source addresses 127.0.0.2 and up (250 each) and 500
// slowloris ones (a header byte a second), every one opened again as soon as the server
// closes it, while a probe on 127.0.0.1 calls for 20 s ("/getvar?name=ver" on the node, the
// file on lighttpd), a new connection a call, one call every 20 ms, 2 s at most each.
// Prints CASE OURS PEER RATIO: the share of the probe's calls answered (ours/peer), their
// p99 latency, the server's peak threads and peak RSS (peer/ours: above 1 is the node ahead),
// then BOUND OURS LIMIT MET for the node's fixed bounds.
//   frontdoor_bench [--silent N] [--slow N] [--seconds S]
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/webapi/node.h"
#include "tests/common/helpers.h"

namespace fs = std::filesystem;
namespace tt = tavmira::tests;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

sockaddr_in Addr(uint32_t host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(host);
  return a;
}

// A non-blocking connection from 127.0.0.<from> to 127.0.0.1:port, or -1.
int Open(int from, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto src = Addr((127u << 24) | uint32_t(from), 0);
  auto dst = Addr(INADDR_LOOPBACK, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The hostile client: holds its connections on one thread with epoll, opening each again
// when the server closes it.
class Load {
 public:
  Load(uint16_t port, int silent, int slow) : port_(port) {
    for (int i = 0; i < silent; i++) conns_.push_back({-1, 2 + i / 250, false, 0});
    int first = 2 + (silent + 249) / 250;
    for (int i = 0; i < slow; i++) conns_.push_back({-1, first + i / 250, true, 0});
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    task_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  ~Load() {
    task_ = {};
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
    ::close(ep_);
  }
  size_t Open() const { return open_.load(); }
  uint64_t Reopened() const { return reopened_.load(); }

 private:
  struct C {
    int fd;
    int from;
    bool slow;
    size_t sent;
  };
  void Start(size_t i) {
    auto& c = conns_[i];
    c.fd = ::Open(c.from, port_);
    c.sent = 0;
    if (c.fd < 0) return;
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.u64 = i;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &e);
  }
  void Run(std::stop_token st) {
    static const std::string kSlow = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    std::vector<epoll_event> evs(1024);
    auto nextDrip = Clock::now();
    size_t cursor = 0;
    while (!st.stop_requested()) {
      // Opens what is closed, a bounded number a round, so that refusals cost no storm.
      for (int k = 0; k < 500; k++, cursor = (cursor + 1) % conns_.size()) {
        if (conns_[cursor].fd < 0) {
          Start(cursor);
          reopened_++;
        }
      }
      int n = ::epoll_wait(ep_, evs.data(), int(evs.size()), 10);
      for (int j = 0; j < n; j++) {
        auto& c = conns_[evs[j].data.u64];
        char buf[4096];
        ssize_t r = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0 && !(evs[j].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) continue;
        if (r < 0 && errno == EAGAIN && !(evs[j].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
          continue;
        ::close(c.fd);
        c.fd = -1;
      }
      if (Clock::now() >= nextDrip) {
        nextDrip += 1s;
        for (auto& c : conns_) {
          if (!c.slow || c.fd < 0) continue;
          // The request line and host come at once, then a byte a second of an endless field.
          char b = c.sent < kSlow.size() ? 0 : 'a';
          ssize_t w = b ? ::send(c.fd, &b, 1, MSG_NOSIGNAL)
                        : ::send(c.fd, kSlow.data(), kSlow.size(), MSG_NOSIGNAL);
          if (w > 0) c.sent += size_t(w);
        }
      }
      size_t open = 0;
      for (auto& c : conns_) open += c.fd >= 0;
      open_ = open;
    }
  }

  uint16_t port_;
  std::vector<C> conns_;
  int ep_ = -1;
  std::atomic<size_t> open_{0};
  std::atomic<uint64_t> reopened_{0};
  std::jthread task_;
};

struct ProbeResult {
  size_t calls = 0, answered = 0;
  double p99ms = 0;
};

// One GET on a new connection from 127.0.0.1; its time, or nullopt when no whole 200 reply
// came within the limit.
std::optional<double> Call(uint16_t port, const std::string& target,
                           std::chrono::milliseconds limit) {
  auto t0 = Clock::now();
  auto until = t0 + limit;
  int fd = Open(1, port);
  if (fd < 0) return std::nullopt;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  std::string got;
  bool ok = false;
  while (Clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    struct pollfd p {
      fd, short(sent < req.size() ? POLLOUT : POLLIN), 0
    };
    if (::poll(&p, 1, int(std::max<int64_t>(1, left.count()))) <= 0) continue;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL) && !(p.revents & POLLIN)) break;
    if (sent < req.size()) {
      ssize_t w = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += size_t(w);
      continue;
    }
    char buf[4096];
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EAGAIN) continue;
    if (r <= 0) {
      ok = got.starts_with("HTTP/1.1 200") && got.find("\r\n\r\n") != std::string::npos;
      break;
    }
    got.append(buf, size_t(r));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

ProbeResult Probe(uint16_t port, const std::string& target, std::chrono::seconds d) {
  ProbeResult r;
  std::vector<double> lat;
  auto end = Clock::now() + d;
  auto next = Clock::now();
  while (Clock::now() < end) {
    std::this_thread::sleep_until(next);
    next += 20ms;
    auto t = Call(port, target, 2s);
    r.calls++;
    if (t) r.answered++;
    lat.push_back(t ? *t : 2000.0);  // an unanswered call counts as the whole limit
    if (Clock::now() > next) next = Clock::now();
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) r.p99ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  return r;
}

// The peak thread count and resident size (MiB) of a process, sampled every 50 ms.
class Sampler {
 public:
  explicit Sampler(pid_t pid) {
    task_ = std::jthread([this, pid](std::stop_token st) {
      while (!st.stop_requested()) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(f, line)) {
          if (line.starts_with("Threads:"))
            threads_ = std::max(threads_.load(), std::stoul(line.substr(8)));
          if (line.starts_with("VmRSS:"))
            rssKiB_ = std::max(rssKiB_.load(), std::stoul(line.substr(6)));
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  void Stop() { task_ = {}; }
  double Threads() const { return double(threads_.load()); }
  double RssMiB() const { return double(rssKiB_.load()) / 1024; }

 private:
  std::atomic<unsigned long> threads_{0}, rssKiB_{0};
  std::jthread task_;
};

struct Figures {
  double share = 0, p99 = 0, threads = 0, rss = 0;
  size_t held = 0;
};

Figures Measure(const char* who, uint16_t port, pid_t pid, const std::string& target, int silent,
                int slow, std::chrono::seconds d) {
  Sampler sm(pid);
  Figures f;
  {
    Load load(port, silent, slow);
    // The load builds up before the probe starts.
    for (int i = 0; i < 100 && load.Open() < size_t(silent + slow) * 9 / 10; i++)
      std::this_thread::sleep_for(50ms);
    auto r = Probe(port, target, d);
    f.held = load.Open();
    std::fprintf(stderr, "%s: %zu of %zu calls answered, %zu connections held, %lu opened\n", who,
                 r.answered, r.calls, f.held, (unsigned long)load.Reopened());
    f.share = r.calls ? double(r.answered) / double(r.calls) : 0;
    f.p99 = r.p99ms;
  }
  sm.Stop();
  f.threads = sm.Threads();
  f.rss = sm.RssMiB();
  std::this_thread::sleep_for(1s);  // the closed connections leave the server
  return f;
}

using Node = tavmira::bench::Node;

}  // namespace

int main(int argc, char** argv) {
  int silent = 10000, slow = 500, seconds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--silent") silent = v;
    if (a == "--slow") slow = v;
    if (a == "--seconds") seconds = v;
  }
  if (tt::FindTool("lighttpd").empty()) {
    std::fprintf(stderr, "frontdoor_bench: lighttpd missing (bash scripts/setup)\n");
    return 1;
  }
  // Both ends hold every connection: the descriptor limit goes up to the hard one, for this
  // process and the servers it starts.
  struct rlimit rl {};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < rlim_t(silent + slow) * 2 + 1000)
    std::fprintf(stderr, "frontdoor_bench: only %lu descriptors\n", (unsigned long)rl.rlim_cur);
  std::signal(SIGPIPE, SIG_IGN);

  tt::TempDir dir("frontdoor_bench");  // the peer's files
  Node node(TAVMIRA_PROGRAM, "frontdoor_bench");
  std::string why;
  if (!node.Start(why)) {
    std::fprintf(stderr, "frontdoor_bench: %s\n", why.c_str());
    return 1;
  }
  if (!Call(node.Port(), "/getvar?name=ver", 5s)) {
    std::fprintf(stderr, "frontdoor_bench: the node does not answer /getvar\n");
    return 1;
  }
  Figures ours = Measure("ours", node.Port(), node.Pid(), "/getvar?name=ver", silent, slow,
                         std::chrono::seconds(seconds));

  uint16_t peerPort = tt::FreePort();
  fs::create_directories(dir.File("lroot"));
  std::ofstream(dir.File("lroot/small.txt")) << "a small static file\n";
  std::ofstream(dir.File("lighttpd.conf"))
      << "server.document-root = \"" << dir.File("lroot") << "\"\n"
      << "server.bind = \"127.0.0.1\"\nserver.port = " << peerPort << "\n"
      << "server.errorlog = \"" << dir.File("lighttpd.log")
      << "\"\n"
      // As many connections as the node takes by default, where the descriptors allow.
      << "server.max-fds = " << std::min<rlim_t>(rl.rlim_cur, 65536) << "\n"
      << "server.max-connections = " << std::min<rlim_t>(rl.rlim_cur - 1024, 16384) << "\n";
  tt::Process lighttpd(tt::FindTool("lighttpd"), {"-D", "-f", dir.File("lighttpd.conf")});
  if (!tt::WaitListening(peerPort, 10s)) {
    std::fprintf(stderr, "frontdoor_bench: lighttpd did not start: %s\n%s\n",
                 lighttpd.Output().c_str(), tt::ReadFile(dir.File("lighttpd.log")).c_str());
    return 1;
  }
  Figures peer = Measure("peer", peerPort, lighttpd.Pid(), "/small.txt", silent, slow,
                         std::chrono::seconds(seconds));
  lighttpd.Kill(SIGTERM);
  (void)lighttpd.Wait(5s);

  std::printf("CASE OURS PEER RATIO\n");
  auto line = [](const char* name, double o, double p, double ratio) {
    std::printf("%s %.3f %.3f %.2f\n", name, o, p, ratio);
  };
  line("answered_share", ours.share, peer.share, peer.share > 0 ? ours.share / peer.share : 0);
  line("p99_ms", ours.p99, peer.p99, ours.p99 > 0 ? peer.p99 / ours.p99 : 0);
  line("peak_threads", ours.threads, peer.threads,
       ours.threads > 0 ? peer.threads / ours.threads : 0);
  line("peak_rss_mib", ours.rss, peer.rss, ours.rss > 0 ? peer.rss / ours.rss : 0);
  // Threads and memory are held to fixed bounds rather than to the peer: a single-threaded
  // server of one static file is not a goal a server of blocking calls can share.
  constexpr double kWorkers = 128;  // the node's default "HttpWorkers"
  std::printf("BOUND OURS LIMIT MET\n");
  auto bound = [](const char* name, double o, double limit, bool met) {
    std::printf("%s %.3f %.3f %s\n", name, o, limit, met ? "yes" : "no");
  };
  bound("answered_share", ours.share, 0.99, ours.share >= 0.99);
  bound("p99_ms", ours.p99, 250, ours.p99 < 250);
  bound("peak_threads", ours.threads, 64 + kWorkers, ours.threads < 64 + kWorkers);
  bound("peak_rss_mib", ours.rss, 512, ours.rss < 512);
  std::fflush(stdout);
  return 0;
}
