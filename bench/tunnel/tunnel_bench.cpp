// Throughput and round trips through a tunnel: our tunnel server and client on loopback carry
// iperf3 and a 1-byte ping-pong to local services. Our path has two hops (the public listener
// to the tunnel server, the tunnel client to the service), so the peer is a chain of two socat
// TCP relays on loopback in the same run, each forking a process per connection; a single
// relay is printed beside it for reference. One line per case and peer:
// CASE OURS PEER RATIO; direct iperf3 is printed too.
//
//   tunnel_bench [--seconds S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.h"
#include "tests/common/helpers.h"
#include "wstun/wstun.h"

namespace ph = tavmira::platform::http;
namespace tests = tavmira::tests;
namespace wstun = tavmira::wstun;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

int Seconds = 10;

// iperf3 -c through addr; bits per second received, 0 on failure.
double Iperf(uint16_t port, int streams) {
  auto r = tests::RunCommand("iperf3 -J -c 127.0.0.1 -p " + std::to_string(port) + " -t " +
                             std::to_string(Seconds) + " -P " + std::to_string(streams) +
                             " 2>/dev/null");
  auto j = nlohmann::json::parse(r.output, nullptr, false);
  if (j.is_discarded() || !j.contains("end")) return 0;
  return j["end"]["sum_received"]["bits_per_second"].get<double>();
}

// A connection to an echo at port with Nagle off; -1 on failure.
int DialEcho(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// 1-byte round trips per second over fd for a while; 0 when one fails.
double RoundTrips(int fd, Clock::duration d) {
  uint64_t n = 0;
  auto start = Clock::now(), until = start + d;
  char c = 'x';
  while (Clock::now() < until) {
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1 || ::recv(fd, &c, 1, 0) != 1) return 0;
    n++;
  }
  return double(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

void Line(const char* name, double ours, double peer) {
  std::printf("%s %.0f %.0f %.2f\n", name, ours, peer, peer > 0 ? ours / peer : 0);
  std::fflush(stdout);
}

uint16_t PortOf(const std::string& addr) {
  return uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i + 1 < argc; i++)
    if (std::strcmp(argv[i], "--seconds") == 0) Seconds = std::atoi(argv[++i]);
  if (tests::FindTool("iperf3").empty() || tests::FindTool("socat").empty()) {
    std::fprintf(stderr, "iperf3 and socat are needed (scripts/setup)\n");
    return 1;
  }
  // Local services: iperf3 and an echo; socat relays to each as the peer.
  uint16_t iperfPort = tests::FreePort(), echoPort = tests::FreePort();
  tests::Process iperfd(tests::FindTool("iperf3"), {"-s", "-p", std::to_string(iperfPort)});
  tests::Process echo(
      tests::FindTool("socat"),
      {"TCP-LISTEN:" + std::to_string(echoPort) + ",bind=127.0.0.1,fork,reuseaddr", "EXEC:cat"});
  auto relay = [](uint16_t from, uint16_t to) {
    return std::make_unique<tests::Process>(
        tests::FindTool("socat"),
        std::vector<std::string>{
            "TCP-LISTEN:" + std::to_string(from) + ",bind=127.0.0.1,fork,reuseaddr,nodelay",
            "TCP:127.0.0.1:" + std::to_string(to) + ",nodelay"});
  };
  // One relay to each service, and a chain of two: outer -> inner -> service.
  uint16_t relayIperf = tests::FreePort(), relayEcho = tests::FreePort();
  uint16_t chainIperf = tests::FreePort(), innerIperf = tests::FreePort();
  uint16_t chainEcho = tests::FreePort(), innerEcho = tests::FreePort();
  auto r1 = relay(relayIperf, iperfPort), r2 = relay(relayEcho, echoPort);
  auto c1 = relay(innerIperf, iperfPort), c2 = relay(chainIperf, innerIperf);
  auto c3 = relay(innerEcho, echoPort), c4 = relay(chainEcho, innerEcho);
  for (uint16_t p :
       {iperfPort, echoPort, relayIperf, relayEcho, chainIperf, innerIperf, chainEcho, innerEcho})
    if (!tests::WaitListening(p, 5s)) {
      std::fprintf(stderr, "a local service did not start\n");
      return 1;
    }

  // Our tunnel server on loopback, and our client with a session it accepts.
  auto svc = wstun::NewServer();
  svc->SetAuth([](const std::string& sid) -> tavmira::pub::Result<std::string> {
    if (sid == "bench") return std::string("benchnode");
    return tavmira::pub::FailText("sid is not safe!");
  });
  ph::ServeMux mux;
  (void)mux.Handle("/tunnel", [&](ph::ResponseWriter& w, ph::Request& r) { svc->ServeHTTP(w, r); });
  ph::Server server([&](ph::ResponseWriter& w, ph::Request& r) { mux.ServeHTTP(w, r); });
  auto l = ph::Listener::Listen("127.0.0.1", 0);
  if (!l) return 1;
  std::thread serving([&] { (void)server.Serve(*l); });
  wstun::ClientOptions o;
  o.sid = [](bool) -> tavmira::pub::Result<std::string> { return std::string("bench"); };
  auto c = wstun::NewClient("ws://127.0.0.1:" + std::to_string((*l)->Port()) + "/tunnel", {}, o);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().Error_().c_str());
    return 1;
  }
  auto ask = [&](const std::string& uuid, uint16_t port) -> uint16_t {
    auto f = (*c)->Create(uuid, "127.0.0.1:" + std::to_string(port));
    if (f.wait_for(5s) != std::future_status::ready || f.get()) return 0;
    return PortOf(wstun::TidToAddr((*c)->GetTid(uuid)));
  };
  uint16_t tunIperf = ask("iperf", iperfPort), tunEcho = ask("echo", echoPort);
  if (!tunIperf || !tunEcho) {
    std::fprintf(stderr, "no tunnel\n");
    return 1;
  }

  std::printf("CASE OURS PEER RATIO\n");
  double direct1 = Iperf(iperfPort, 1);
  // Ours, then the chain, then the single relay, case by case.
  for (int links : {1, 8}) {
    double ours = Iperf(tunIperf, links) / 1e6;
    double chain = Iperf(chainIperf, links) / 1e6, one = Iperf(relayIperf, links) / 1e6;
    std::string name = links == 1 ? "tcp_1link_mbit" : "tcp_8links_mbit";
    Line((name + "_2relays").c_str(), ours, chain);
    Line((name + "_1relay").c_str(), ours, one);
  }
  // Round trips: one window each let a swing of the machine's load fall on one path only, so
  // the three paths take turns for kRounds short windows, the first rotated each round, over
  // connections opened (and their relays forked) before; each line is the median round.
  constexpr int kRounds = 9;
  const uint16_t echoes[3] = {tunEcho, chainEcho, relayEcho};
  int fds[3];
  for (int i = 0; i < 3; i++) fds[i] = DialEcho(echoes[i]);
  for (int fd : fds)
    if (fd >= 0) (void)RoundTrips(fd, 50ms);  // warm
  auto window = std::chrono::milliseconds(std::max(1, Seconds / 3) * 1000 / kRounds);
  // A path with a failed round shows 0.
  auto rt = tests::MedianOfTurns(
      3, kRounds, [&](int i) { return fds[i] >= 0 ? RoundTrips(fds[i], window) : 0; });
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  Line("rtt_1byte_per_s_2relays", rt[0], rt[1]);
  Line("rtt_1byte_per_s_1relay", rt[0], rt[2]);
  std::printf("direct_iperf3_1link_mbit %.0f\n", direct1 / 1e6);

  (void)(*c)->StopAndWait(10s);
  (*l)->Close();
  serving.join();
  return 0;
}
