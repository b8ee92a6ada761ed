// The tunnel manager between real nodes on loopback: A is the tunnel server, B and C its
// clients; socat as the local echo service, Python's http.server behind a tunnel, curl and
// plain sockets as public peers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <random>
#include <set>

#include "tnet/fixture_test_helper.h"
#include "wstun/wstun.h"

namespace tavmira::tnet {
namespace {

const bool kNoSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

template <class F>
bool Until(F f, std::chrono::milliseconds within = 10s) {
  auto end = Clock::now() + within;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// A public peer: a plain TCP connection to a tunnel's public address.
using Public = tests::TcpPeer;

// A node with the facade calls a tunnel client makes at its server: "hostid" and NLogin.
struct TunNode : TestNode {
  TunNode() {
    TunnelSettings t;
    t.Redial = 200ms;
    net->SetTunnelSettings(t);
  }
  Status StartTun() {
    using pv = platform::value::Value;
    WebApi api = FakeFacade(net.get());
    auto getVar = Fn("GetVar", std::function<Result<pv>(std::string, std::string, api::Texts)>(
                                   [this](std::string, std::string name, api::Texts) -> Result<pv> {
                                     if (name == "hostid") return pv(bus.GetID());
                                     return pub::FailText("no var " + name);
                                   }));
    getVar->variadic = true;
    api.push_back(getVar);
    bus.SetState(StateStarting);
    return net->StartService(api, &wg, stop.get_token());
  }
  std::string TunnelUrl() const { return Url("/tunnel"); }
};

using Echo = tests::SocatEcho;

class Tunnels : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tests::FindTool("socat").empty()) GTEST_SKIP() << "socat is not installed";
    ASSERT_TRUE(echo_.ready);
    // A is the tunnel server: its sessions open tunnel sockets.
    wstun::DefaultServer().SetAuth(
        [this](const std::string& sid) { return a_.bus.GetUidFromSession(sid); });
    ASSERT_TRUE(a_.StartTun());
    ASSERT_TRUE(b_.StartTun());
  }
  void TearDown() override {
    // B's clients end, then A's sockets for them finish their clean-up: nothing of the
    // process's tunnel server may still run when the program's statics go.
    (void)b_.net->InitClientAndService(nullptr, nullptr);
    EXPECT_TRUE(Until([] { return wstun::DefaultServer().Tasks() == 0; }, 15s));
    wstun::DefaultServer().SetAuth(nullptr);
  }

  Echo echo_;
  TunNode a_, b_;
};

TEST(TunnelManager, UrlForms) {
  struct Case {
    std::string url, key, err;
  } forms[] = {
      {"http://10.0.0.5:8080/tunnel", "ws://10.0.0.5:8080/tunnel", ""},
      {"ws://10.0.0.5:8080/tunnel", "ws://10.0.0.5:8080/tunnel", ""},
      {"//10.0.0.5:8080/tunnel", "ws://10.0.0.5:8080/tunnel", ""},
      {"https://10.0.0.5/tunnel", "",
       "illegal url(https://10.0.0.5/tunnel): unsupport scheme(https)"},
      {"wss://10.0.0.5/tunnel", "", "illegal url(wss://10.0.0.5/tunnel): unsupport scheme(wss)"},
      {"http://[bad", "", "illegal url(http://[bad):"},
  };
  for (const auto& f : forms) {
    auto k = TunnelManger::formatTunnelUrl(f.url);
    if (f.err.empty()) {
      EXPECT_EQ(k.value_or("?"), f.key) << f.url;
    } else {
      ASSERT_FALSE(k) << f.url;
      EXPECT_TRUE(k.error().Error_().starts_with(f.err)) << k.error().Error_();
    }
  }
  struct Mine {
    std::string url, host;
    bool mine;
  } mine[] = {
      {"http://10.0.0.5:8080/tunnel", "10.0.0.5", true},
      {"http://10.0.0.5:8080/tunnel", "10.0.0.50", false},
      {"http://10.0.0.5:8080/tunnel", "", false},
      {"ws://10.0.0.5:8080/tunnel", "10.0.0.5", false},  // not parsed: its first piece is "ws"
      {"10.0.0.5:8080", "10.0.0.5", true},
  };
  for (const auto& m : mine)
    EXPECT_EQ(TunnelManger::IsMyTunnelUrl(m.url, m.host), m.mine) << m.url << " " << m.host;
}

TEST_F(Tunnels, OpenCarryRestoreAndCloseBetweenNodes) {
  const std::string url = a_.TunnelUrl();
  auto t0 = Clock::now();
  auto addr = b_.net->OpenTunnel(url, "svc", echo_.Addr());
  ASSERT_TRUE(addr) << addr.error().Error_() << Logs()->All();
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_TRUE(addr->starts_with("127.0.0.1:")) << *addr;
  // One client per server whatever the scheme names; TLS is refused, not downgraded.
  auto c = b_.net->GetClient(url, false);
  ASSERT_TRUE(c && *c);
  std::string wsUrl = "ws" + url.substr(4);
  EXPECT_EQ(b_.net->GetClient(wsUrl, false).value_or(nullptr), *c);
  auto https = b_.net->OpenTunnel("https" + url.substr(4), "svc", echo_.Addr());
  ASSERT_FALSE(https);
  EXPECT_NE(https.error().Error_().find("unsupport scheme(https)"), std::string::npos);
  // A uuid held already gives its tunnel at once, whatever the local address.
  auto tid = b_.net->StartClient(url, "svc", "127.0.0.1:1");
  ASSERT_TRUE(tid);
  EXPECT_EQ(b_.net->GetAddr(url, *tid), *addr);
  EXPECT_EQ(b_.net->GetAddr("http://[x", *tid), "");

  // 32 links at once, 1 MiB each, every byte echoed in order.
  {
    std::vector<std::thread> links;
    std::atomic<int> good{0};
    for (int i = 0; i < 32; i++)
      links.emplace_back([&, i] {
        Public p(*addr);
        if (p.connected && p.Echoes(RandomBytes(1 << 20, unsigned(i)))) good++;
      });
    for (auto& t : links) t.join();
    EXPECT_EQ(good.load(), 32);
  }
  auto info = (*c)->GetTunnelInfo("svc");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Stat, 1);
  EXPECT_EQ(info->RemoteAddr, *addr);
  EXPECT_GE(info->UpBlock, 32u * 1000);
  EXPECT_GE(info->DownBlock, 32u * 1000);

  // C asks A for a tunnel under the same uuid: its own; B's goes on.
  TunNode cn;
  ASSERT_TRUE(cn.StartTun());
  wstun::DefaultServer().SetAuth([this, &cn](const std::string& sid) -> Result<std::string> {
    if (auto u = a_.bus.GetUidFromSession(sid)) return u;
    return cn.bus.GetUidFromSession(sid);  // never: C's sessions are C's
  });
  auto caddr = cn.net->OpenTunnel(url, "svc", echo_.Addr());
  ASSERT_TRUE(caddr) << caddr.error().Error_();
  EXPECT_NE(*caddr, *addr);
  {
    Public p(*addr), q(*caddr);
    EXPECT_TRUE(p.Echoes("from B's side"));
    EXPECT_TRUE(q.Echoes("from C's side"));
  }

  // A break: B dials again, the same public address, and an open link goes on.
  Public open(*addr);
  ASSERT_TRUE(open.Echoes("before"));
  uint32_t cid = (*c)->cid();
  (*c)->BreakConnection();
  ASSERT_TRUE(Until([&] { return (*c)->cid() != cid && (*c)->GetTunnelInfo("svc")->Stat == 1; }))
      << Logs()->All();
  EXPECT_TRUE(open.Echoes(RandomBytes(300000, 7)));
  EXPECT_EQ((*c)->GetTunnelInfo("svc")->RemoteAddr, *addr);
  EXPECT_EQ(b_.net->OpenTunnel(url, "svc", echo_.Addr()).value_or(""), *addr);

  // A session the server no longer knows: the dial's 401 makes the client log in again, once.
  std::mutex mu;  // guards seen, expired
  std::set<std::string> seen, expired;
  wstun::DefaultServer().SetAuth([&](const std::string& sid) -> Result<std::string> {
    std::lock_guard g(mu);
    if (expired.count(sid)) return pub::Fail(pub::ErrSidNotSafe);
    seen.insert(sid);
    return a_.bus.GetUidFromSession(sid);
  });
  {
    std::lock_guard g(mu);
    expired = {"x"};
  }
  cid = (*c)->cid();
  (*c)->BreakConnection();
  ASSERT_TRUE(Until([&] { return (*c)->cid() != cid && (*c)->GetTunnelInfo("svc")->Stat == 1; }));
  {
    std::lock_guard g(mu);
    ASSERT_EQ(seen.size(), 1u);
    expired = seen;
  }
  cid = (*c)->cid();
  (*c)->BreakConnection();
  ASSERT_TRUE(Until([&] { return (*c)->cid() != cid && (*c)->GetTunnelInfo("svc")->Stat == 1; }))
      << Logs()->All();
  {
    std::lock_guard g(mu);
    EXPECT_EQ(seen.size(), 2u);
  }
  EXPECT_TRUE(open.Echoes("after a new login"));

  // Closing: the public port goes; an unknown server has no client to close with.
  EXPECT_EQ(b_.net->CloseTunnelbyUrl("http://127.0.0.1:1/tunnel", *addr).error().Error_(),
            "no tunnel client for http://127.0.0.1:1/tunnel");
  ASSERT_TRUE(b_.net->CloseTunnelbyUrl(url, *addr));
  EXPECT_TRUE(Until([&] { return !Public(*addr).connected; }));
  EXPECT_EQ((*c)->GetTid("svc"), 0u);
  EXPECT_EQ((*c)->GetTunnelInfo("svc")->Stat, 0);
  // No session reaches the log.
  EXPECT_FALSE(Logs()->Has("sid: "));
}

TEST_F(Tunnels, WholeFileOverHttpAndLinksEndedByTheService) {
  if (tests::FindTool("curl").empty()) GTEST_SKIP() << "curl is not installed";
  if (tests::FindTool("python3").empty()) GTEST_SKIP() << "python3 is not installed";
  tests::TempDir dir("tunweb");
  std::string body = RandomBytes(10 << 20, 42);
  {
    std::ofstream f(dir.File("big.bin"), std::ios::binary);
    f << body;
  }
  uint16_t webPort = tests::FreePort();
  tests::Process web(tests::FindTool("python3"),
                     {"-m", "http.server", std::to_string(webPort), "--bind", "127.0.0.1",
                      "--directory", dir.Path()});
  ASSERT_TRUE(tests::WaitListening(webPort, 20s));
  auto addr = b_.net->OpenTunnel(a_.TunnelUrl(), "web", "127.0.0.1:" + std::to_string(webPort));
  ASSERT_TRUE(addr) << addr.error().Error_();
  auto r = tests::RunCommand("curl -sS --max-time 60 http://" + *addr +
                             "/big.bin | sha256sum | cut -c1-64");
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), d);
  EXPECT_EQ(r.output.substr(0, 64),
            tests::Hex(std::string_view(reinterpret_cast<const char*>(d), sizeof d)));
  // The service ended each link itself: the client's CloseLink went first, so the server's
  // own that follows finds the link gone.
  EXPECT_TRUE(Until([] { return Logs()->Has("[Tunnel Proxy] Remove err: lid("); }))
      << Logs()->All();
}

TEST_F(Tunnels, QuickBreaksReplaceTheClientAndAMuteServerTimesOut) {
  const std::string url = a_.TunnelUrl();
  auto addr = b_.net->OpenTunnel(url, "q", echo_.Addr());
  ASSERT_TRUE(addr) << addr.error().Error_();
  auto first = *b_.net->GetClient(url, false);
  // Five breaks in quick succession after the client's making stop it.
  for (int i = 0; i < 5; i++) {
    uint32_t cid = first->cid();
    first->BreakConnection();
    if (i < 4) {
      ASSERT_TRUE(Until([&] { return first->cid() != cid && first->Tunnels().size() == 1; })) << i;
    }
  }
  ASSERT_TRUE(Until([&] { return first->Stopped(); }));
  // The next open makes a new client; the server still holds the tunnel for B.
  auto again = b_.net->OpenTunnel(url, "q", echo_.Addr());
  ASSERT_TRUE(again) << again.error().Error_();
  EXPECT_EQ(*again, *addr);
  auto second = *b_.net->GetClient(url, false);
  EXPECT_NE(second, first);
  EXPECT_TRUE(Public(*again).Echoes("after the restore limit"));

  // A server that answers no more: A keeps 16 tunnels per node and ignores the 17th request.
  for (int i = 1; i < 16; i++)
    ASSERT_TRUE(b_.net->OpenTunnel(url, "q" + std::to_string(i), echo_.Addr())) << i;
  auto t0 = Clock::now();
  auto mute = b_.net->OpenTunnel(url, "q16", echo_.Addr());
  ASSERT_FALSE(mute);
  EXPECT_EQ(mute.error().Error_(), "requestTunel timeout");
  EXPECT_GE(Clock::now() - t0, 2900ms);
}

}  // namespace
}  // namespace tavmira::tnet
