// The tunnel client against a scripted tunnel server (npm ws, testdata/tunserver.js), with
// socat as a local echo service and plain listeners that close, reset or never accept.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "log/log.h"
#include "pub/format.h"
#include "tests/common/helpers.h"
#include "tests/common/log_capture.h"
#include "wstun/wstun.h"

namespace tavmira::wstun {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using tests::Eventually;

const bool kClientNoSigpipe = (tests::IgnoreSigpipe(), true);

using Capture = tests::LogCapture;
inline std::shared_ptr<Capture> Logs() { return tests::CapturedLogs(); }

// The scripted server and the events it printed.
class Script {
 public:
  Script() : p_({tests::SourceDir() + "/src/wstun/testdata/tunserver.js"}) {
    auto e = Wait([](const json& e) { return e["ev"] == "listening"; });
    if (e) port = (*e)["port"].get<uint16_t>();
  }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/tunnel"; }
  void Send(const json& c) { ASSERT_TRUE(p_.Write(c.dump() + "\n")); }
  void Ctl(int cmd, uint32_t token, uint64_t tid, uint32_t lid, const std::string& uuid = "",
           const std::string& addr = "", int v = 1) {
    // A version-1 message carries its version in the token.
    if (v == 1 && cmd != CmdHandshark) token = (token & kTokenMask) | kTokenV1;
    Send({{"op", "ctl"},
          {"cmd", cmd},
          {"token", token},
          {"tid", tid},
          {"lid", lid},
          {"uuid", uuid},
          {"addr", addr},
          {"v", v}});
  }
  // The first event after index from that matches; its index is stored in at.
  std::optional<json> Wait(const std::function<bool(const json&)>& pred,
                           std::chrono::milliseconds within = 10s, size_t from = 0,
                           size_t* at = nullptr) {
    auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      for (size_t i = from; i < events_.size(); i++)
        if (pred(events_[i])) {
          if (at) *at = i;
          return events_[i];
        }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      Pump();
    }
  }
  std::optional<json> WaitCtl(int cmd, size_t* at = nullptr, size_t from = 0,
                              std::chrono::milliseconds within = 10s) {
    return Wait([&](const json& e) { return e["ev"] == "ctl" && e["cmd"] == cmd; }, within, from,
                at);
  }
  size_t Count(const std::function<bool(const json&)>& pred, std::chrono::milliseconds settle) {
    auto until = std::chrono::steady_clock::now() + settle;
    do Pump();
    while (std::chrono::steady_clock::now() < until);
    size_t n = 0;
    for (const auto& e : events_) n += pred(e);
    return n;
  }
  size_t Size() {
    Pump();
    return events_.size();
  }
  uint16_t port = 0;

 private:
  void Pump() {
    p_.ReadUntil("\x01", 20ms);
    const std::string& out = p_.Output();
    for (size_t nl; (nl = out.find('\n', pos_)) != std::string::npos; pos_ = nl + 1) {
      auto j = json::parse(out.substr(pos_, nl - pos_), nullptr, false);
      if (!j.is_discarded()) events_.push_back(std::move(j));
    }
  }
  tests::NodeProcess p_;
  size_t pos_ = 0;
  std::vector<json> events_;
};

// A local service: accepts and then closes, resets, or never accepts (backlog full).
class Local {
 public:
  enum Mode { closes, resets, full };
  explicit Local(Mode m) : mode_(m) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (m == full) {
      // Fill the accept queue so that further handshakes go unanswered.
      for (int i = 0; i < 4; i++) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers_.push_back(c);
      }
      return;
    }
    t_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (mode_ == resets) {
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      ::close(c);
    });
  }
  ~Local() {
    ::shutdown(fd_, SHUT_RDWR);
    if (t_.joinable()) t_.join();
    ::close(fd_);
    for (int c : fillers_) ::close(c);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  uint16_t port = 0;

 private:
  Mode mode_;
  int fd_ = -1;
  std::thread t_;
  std::vector<int> fillers_;
};

// A local service that accepts every connection and keeps it open.
class Keeper {
 public:
  Keeper() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    t_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        timeval tv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::lock_guard g(mu_);
        conns_.push_back(c);
      }
    });
  }
  ~Keeper() {
    ::shutdown(fd_, SHUT_RDWR);
    t_.join();
    ::close(fd_);
    for (int c : conns_) ::close(c);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  // The i-th connection accepted, once it is.
  int Conn(size_t i) {
    int fd = -1;
    Eventually([&] {
      std::lock_guard g(mu_);
      if (conns_.size() > i) fd = conns_[i];
      return fd >= 0;
    });
    return fd;
  }
  uint16_t port = 0;

 private:
  int fd_ = -1;
  std::thread t_;
  std::mutex mu_;  // guards conns_
  std::vector<int> conns_;
};

// socat as an echo service.
using Echo = tests::SocatEcho;

class ClientScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = tests::NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
    if (!std::filesystem::exists(tests::SourceDir() + "/tests/peers/node_modules/ws"))
      GTEST_SKIP() << "the npm ws package is missing (run scripts/setup)";
    if (tests::FindTool("socat").empty()) GTEST_SKIP() << "socat is not installed";
    ASSERT_NE(script_.port, 0);
    ASSERT_TRUE(echo_.ready);
  }
  void TearDown() override {
    if (client_) {
      EXPECT_TRUE(client_->StopAndWait(15s));
    }
    client_.reset();
    EXPECT_TRUE(Eventually([] { return LiveTasks() == 0; }));
  }
  ClientPtr Make(ClientOptions o = {}) {
    Logs();
    auto c = NewClient(script_.Url(), {}, o);
    EXPECT_TRUE(c) << c.error().Error_();
    client_ = c ? *c : nullptr;
    return client_;
  }
  static bool Ready(const std::shared_future<Error>& f, std::chrono::milliseconds d = 0ms) {
    return f.wait_for(d) == std::future_status::ready;
  }

  Script script_;
  Echo echo_;
  ClientPtr client_;
};

TEST(ClientUrl, RefusedUrls) {
  struct Case {
    std::string url, err;
  } cases[] = {
      {"https://127.0.0.1:1/tunnel",
       "illegal url(https://127.0.0.1:1/tunnel): unsupport scheme(https)"},
      {"wss://127.0.0.1:1/tunnel", "illegal url(wss://127.0.0.1:1/tunnel): unsupport scheme(wss)"},
      {"ws://[::1/tunnel", "illegal url(ws://[::1/tunnel):"},
  };
  for (const auto& k : cases) {
    auto c = NewClient(k.url, {});
    ASSERT_FALSE(c) << k.url;
    EXPECT_TRUE(c.error().Error_().starts_with(k.err)) << c.error().Error_();
  }
  // A server that is not there: the dial's error, and no client.
  auto c = NewClient("//127.0.0.1:" + std::to_string(tests::FreePort()) + "/tunnel", {});
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Error_().find("dial ws://127.0.0.1"), std::string::npos);
}

TEST_F(ClientScript, AnnouncementTokensAnswersAndLinks) {
  ClientOptions opts;
  opts.linkDialTimeout = 1s;
  auto c = Make(opts);
  ASSERT_TRUE(c);
  auto hello = script_.WaitCtl(CmdHandshark);
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["hex"], "ff00000010" + std::string(28, '0'));
  script_.Ctl(CmdHandshark, kTokenV1, 0, 0);
  ASSERT_TRUE(Eventually([&] { return c->version() == 1; }));

  Client::SetTokenCounter(0);
  const std::string refusedAddr = "127.0.0.1:" + std::to_string(tests::FreePort());
  auto f1 = c->Create("u1", refusedAddr);
  size_t at = 0;
  auto r1 = script_.WaitCtl(CmdInitTunnel, &at);
  ASSERT_TRUE(r1);
  EXPECT_EQ((*r1)["token"], 0x10000001u);
  EXPECT_EQ((*r1)["uuid"], "u1");
  EXPECT_EQ((*r1)["addr"], refusedAddr);
  // An answer to no request of ours binds nothing and answers nothing.
  script_.Ctl(CmdInitTunnel, 0x10000009, 0x7F0000010050, 0, "u1", "127.0.0.1:80");
  auto f2 = c->Create("u2", echo_.Addr());
  ASSERT_TRUE(script_.WaitCtl(CmdInitTunnel, &at, at + 1));
  EXPECT_FALSE(Ready(f1, 200ms));
  EXPECT_EQ(c->GetTid("u1"), 0u);
  // Two in flight: the first answer binds, yet neither result comes before the second.
  const uint64_t t2 = *AddrToTid("127.0.0.1:40002");
  script_.Ctl(CmdInitTunnel, 0x10000002, t2, 0, "u2", "127.0.0.1:40002");
  ASSERT_TRUE(Eventually([&] { return c->GetTid("u2") == t2; }));
  EXPECT_FALSE(Ready(f1, 100ms) || Ready(f2));
  const uint64_t t1 = *AddrToTid("127.0.0.1:40001");
  script_.Ctl(CmdInitTunnel, 0x10000001, t1, 0, "u1", "127.0.0.1:40001");
  ASSERT_TRUE(Ready(f1, 5s) && Ready(f2, 5s));
  EXPECT_FALSE(f1.get());
  EXPECT_FALSE(f2.get());
  EXPECT_EQ(c->GetTid("u1"), t1);
  auto info = c->GetTunnelInfo("u2");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Stat, 1);
  EXPECT_EQ(info->RemoteAddr, "127.0.0.1:40002");
  EXPECT_EQ(info->Localaddr, echo_.Addr());
  // A server that answers no group gets no second socket.
  EXPECT_EQ(c->Lanes(), 0u);

  // The counter wraps from 0x0FFFFFFE to 1.
  Client::SetTokenCounter(0x0FFFFFFD);
  (void)c->Create("u4", echo_.Addr());
  auto r4 = script_.WaitCtl(CmdInitTunnel, &at, at + 1);
  (void)c->Create("u5", echo_.Addr());
  auto r5 = script_.WaitCtl(CmdInitTunnel, &at, at + 1);
  ASSERT_TRUE(r4 && r5);
  EXPECT_EQ((*r4)["token"], 0x1FFFFFFEu);
  EXPECT_EQ((*r5)["token"], 0x10000001u);
  script_.Ctl(CmdInitTunnel, 0x1FFFFFFE, *AddrToTid("127.0.0.1:40004"), 0, "u4", "127.0.0.1:40004");
  script_.Ctl(CmdInitTunnel, 0x10000001, *AddrToTid("127.0.0.1:40005"), 0, "u5", "127.0.0.1:40005");
  ASSERT_TRUE(Eventually([&] { return c->GetTid("u4") != 0 && c->GetTid("u5") != 0; }));

  // A link to the echo service: bytes both ways, statistics by whole KiB of each message.
  script_.Ctl(CmdInitLink, 0, t2, 7);
  ASSERT_TRUE(Eventually([&] { return c->Proxy().Size() == 1; }));
  script_.Send({{"op", "data"}, {"lid", 7}, {"hex", "6869"}});
  ASSERT_TRUE(script_.Wait([](const json& e) { return e["ev"] == "data" && e["hex"] == "6869"; }))
      << Logs()->All();
  std::string block(65530, 'a');
  script_.Send({{"op", "data"}, {"lid", 7}, {"hex", tests::Hex(block)}});
  script_.Send({{"op", "data"}, {"lid", 7}, {"hex", tests::Hex(std::string(1000, 'b'))}});
  ASSERT_TRUE(Eventually([&] {
    size_t total = 0;
    script_.Count(
        [&](const json& e) {
          if (e["ev"] == "data" && e["lid"] == 7) total += e["len"].get<size_t>();
          return false;
        },
        0ms);
    return total == 66532;
  })) << "events: "
      << script_.Size() << Logs()->All();
  ASSERT_TRUE(Eventually([&] { return c->GetTunnelInfo("u2")->UpBlock == 63; }));
  EXPECT_EQ(c->GetTunnelInfo("u2")->LinkCnt, 1u);
  // The server's CloseLink ends the link and is not answered.
  size_t before = script_.Size();
  script_.Ctl(CmdCloseLink, 0, t2, 7);
  ASSERT_TRUE(Eventually([&] { return c->Proxy().Size() == 0; }));
  EXPECT_FALSE(script_.WaitCtl(CmdCloseLink, nullptr, before, 300ms));
  EXPECT_EQ(c->GetTunnelInfo("u2")->LinkCnt, 0u);

  // Links that end at the client's side: each ends in one CloseLink for its link id.
  Local closes(Local::closes), resets(Local::resets), full(Local::full);
  struct Case {
    std::string name, uuid, addr;
    uint64_t tid;
  } cases[] = {
      {"refused dial", "u1", refusedAddr, t1},    {"tid not held", "", "", 0x7F0000019999},
      {"service closes", "uc", closes.Addr(), 0}, {"service resets", "ur", resets.Addr(), 0},
      {"backlog full", "uf", full.Addr(), 0},
  };
  uint32_t lid = 100;
  for (auto& k : cases) {
    if (k.tid == 0) {
      auto f = c->Create(k.uuid, k.addr);
      auto r = script_.WaitCtl(CmdInitTunnel, &at, at + 1);
      ASSERT_TRUE(r) << k.name;
      k.tid = *AddrToTid("127.0.0.1:" + std::to_string(41000 + lid));
      script_.Ctl(CmdInitTunnel, (*r)["token"], k.tid, 0, k.uuid, TidToAddr(k.tid));
      ASSERT_TRUE(Ready(f, 5s)) << k.name;
    }
    size_t from = script_.Size();
    script_.Ctl(CmdInitLink, 0, k.tid, ++lid);
    size_t got = 0;
    auto cl = script_.Wait(
        [&](const json& e) {
          return e["ev"] == "ctl" && e["cmd"] == CmdCloseLink && e["lid"] == lid;
        },
        15s, from, &got);
    ASSERT_TRUE(cl) << k.name;
    EXPECT_EQ(script_.Count(
                  [&](const json& e) {
                    return e["ev"] == "ctl" && e["cmd"] == CmdCloseLink && e["lid"] == lid;
                  },
                  200ms),
              1u)
        << k.name;
  }
  EXPECT_TRUE(Eventually([&] { return c->Proxy().Size() == 0; }, 15s));

  // Data for a link that is gone is answered with CloseLink.
  before = script_.Size();
  script_.Send({{"op", "data"}, {"lid", 7}, {"hex", "00"}});
  auto gone = script_.WaitCtl(CmdCloseLink, nullptr, before);
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["lid"], 7);

  // Removal: DestoryTunnel with the tunnel's fields; then the tunnel is no longer held.
  EXPECT_EQ(c->Close("no address").error().Error_().substr(0, 26), "invalid param 'no address'");
  EXPECT_EQ(c->Close("127.0.0.1:39999").error().Error_(),
            pub::Sprintf("tunnel for %d NOT exist.", *AddrToTid("127.0.0.1:39999")));
  // Removal ends the tunnel's links without a CloseLink for each.
  script_.Ctl(CmdInitLink, 0, t2, 300);
  ASSERT_TRUE(Eventually([&] { return c->Proxy().Size() == 1; }));
  before = script_.Size();
  ASSERT_TRUE(c->Close("127.0.0.1:40002"));
  EXPECT_TRUE(Eventually([&] { return c->Proxy().Size() == 0; }));
  EXPECT_EQ(script_.Count(
                [&](const json& e) {
                  return e["ev"] == "ctl" && e["cmd"] == CmdCloseLink && e["lid"] == 300;
                },
                300ms),
            0u);
  auto d = script_.WaitCtl(CmdDestoryTunnel);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["tid"], t2);
  EXPECT_EQ((*d)["uuid"], "u2");
  EXPECT_EQ((*d)["addr"], echo_.Addr());
  EXPECT_EQ(c->GetTid("u2"), 0u);
  EXPECT_EQ(c->GetTunnelInfo("u2")->Stat, 0);
}

// A server that announces a link id the client still holds (it restarted, and its ids
// begin again) means a new link: the old one ends, so that its local service's bytes do not
// reach the new link's public peer.
TEST_F(ClientScript, AnnouncedLinkIdReplacesTheLinkHoldingIt) {
  auto c = Make();
  ASSERT_TRUE(c);
  Keeper local;
  auto f = c->Create("k", local.Addr());
  size_t at = 0;
  auto r = script_.WaitCtl(CmdInitTunnel, &at);
  ASSERT_TRUE(r);
  const uint64_t tid = *AddrToTid("127.0.0.1:43000");
  script_.Ctl(CmdInitTunnel, (*r)["token"], tid, 0, "k", TidToAddr(tid));
  ASSERT_TRUE(Ready(f, 5s));
  script_.Ctl(CmdInitLink, 0, tid, 9);
  int first = local.Conn(0);
  ASSERT_GE(first, 0);
  script_.Ctl(CmdInitLink, 0, tid, 9);
  int second = local.Conn(1);
  ASSERT_GE(second, 0);
  // The first link's local connection is closed; the server hears no CloseLink for 9, which
  // now names the new link.
  char b;
  EXPECT_EQ(::recv(first, &b, 1, 0), 0);
  ASSERT_TRUE(Eventually([&] { return c->Proxy().Size() == 1; }));
  ASSERT_EQ(::send(second, "new", 3, MSG_NOSIGNAL), 3);
  ASSERT_TRUE(script_.Wait(
      [](const json& e) { return e["ev"] == "data" && e["lid"] == 9 && e["hex"] == "6e6577"; }));
  script_.Send({{"op", "data"}, {"lid", 9}, {"hex", "6869"}});
  char got[2] = {};
  ASSERT_EQ(::recv(second, got, 2, MSG_WAITALL), 2);
  EXPECT_EQ(std::string(got, 2), "hi");
  EXPECT_EQ(script_.Count(
                [](const json& e) { return e["ev"] == "ctl" && e["cmd"] == CmdCloseLink; }, 200ms),
            0u);
}

// Tokens count for the whole process, but an answer binds only a request its own client made:
// another tunnel server must not take a local service asked of this one.
TEST_F(ClientScript, AnswerBindsOnlyTheRequestOfItsOwnClient) {
  auto c = Make();
  ASSERT_TRUE(c);
  Script other;
  ASSERT_NE(other.port, 0);
  auto o = NewClient(other.Url(), {});
  ASSERT_TRUE(o) << o.error().Error_();
  struct Ends {
    ClientPtr c;
    ~Ends() { EXPECT_TRUE(c->StopAndWait(15s)); }
  } ends{*o};
  auto f = c->Create("svc", echo_.Addr());
  auto r = script_.WaitCtl(CmdInitTunnel);
  ASSERT_TRUE(r);
  const uint32_t token = (*r)["token"];
  other.Ctl(CmdInitTunnel, token, *AddrToTid("127.0.0.1:44001"), 0, "svc", "127.0.0.1:44001");
  other.Ctl(CmdInitLink, 0, *AddrToTid("127.0.0.1:44001"), 3);
  // The other client's server hears that the link cannot be made, and binds nothing.
  auto refused = other.WaitCtl(CmdCloseLink);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["lid"], 3);
  EXPECT_TRUE((*o)->Tunnels().empty());
  EXPECT_EQ((*o)->Proxy().Size(), 0);
  const uint64_t tid = *AddrToTid("127.0.0.1:44000");
  script_.Ctl(CmdInitTunnel, token, tid, 0, "svc", "127.0.0.1:44000");
  ASSERT_TRUE(Ready(f, 5s));
  EXPECT_FALSE(f.get());
  EXPECT_EQ(c->GetTid("svc"), tid);
}

TEST_F(ClientScript, VersionZeroPeerAndRestore) {
  ClientOptions o;
  o.redial = 100ms;
  auto c = Make(o);
  ASSERT_TRUE(c);
  ASSERT_TRUE(script_.WaitCtl(CmdHandshark));
  script_.Ctl(CmdHandshark, 0, 0, 0);
  auto f = c->Create("v0", echo_.Addr());
  size_t at = 0;
  auto r = script_.WaitCtl(CmdInitTunnel, &at);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ver"], 0);
  EXPECT_EQ((*r)["token"].get<uint32_t>() >> 28, 0u);
  const std::string pub = "127.0.0.1:42000";
  const uint64_t full = *AddrToTid(pub);
  script_.Ctl(CmdInitTunnel, (*r)["token"], uint32_t(full), 0, "v0", pub, 0);
  ASSERT_TRUE(Ready(f, 5s));
  EXPECT_EQ(c->GetTid("v0"), full);
  script_.Ctl(CmdInitLink, 0, uint32_t(full), 5, "", "", 0);
  script_.Send({{"op", "data"}, {"lid", 5}, {"hex", "68656c6c6f"}});
  ASSERT_TRUE(
      script_.Wait([](const json& e) { return e["ev"] == "data" && e["hex"] == "68656c6c6f"; }));

  // A break: the client dials again, announces, asks for its tunnel in version 0, and after
  // the answer tells which links are still open, with 32-bit tids.
  script_.Send({{"op", "drop"}, {"conn", 0}});
  ASSERT_TRUE(script_.Wait([](const json& e) { return e["ev"] == "conn" && e["conn"] == 1; }));
  auto again = script_.Wait([](const json& e) {
    return e["ev"] == "ctl" && e["conn"] == 1 && e["cmd"] == CmdInitTunnel;
  });
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["ver"], 0);
  EXPECT_EQ((*again)["uuid"], "v0");
  EXPECT_EQ(c->GetTunnelInfo("v0")->Stat, 0);
  script_.Ctl(CmdInitTunnel, (*again)["token"], uint32_t(full), 0, "v0", pub, 0);
  auto alive = script_.Wait(
      [](const json& e) { return e["ev"] == "ctl" && e["conn"] == 1 && e["cmd"] == CmdLinkAlive; });
  ASSERT_TRUE(alive);
  EXPECT_EQ((*alive)["lid"], 5);
  EXPECT_EQ((*alive)["tid"], uint32_t(full));
  EXPECT_EQ(c->GetTunnelInfo("v0")->Stat, 1);
  // The link goes on over the new connection.
  script_.Send({{"op", "data"}, {"lid", 5}, {"conn", 1}, {"hex", "776f726c64"}});
  ASSERT_TRUE(script_.Wait([](const json& e) {
    return e["ev"] == "data" && e["conn"] == 1 && e["hex"] == "776f726c64";
  }));
}

TEST_F(ClientScript, RequestsOfABrokenConnectionFailAndQuickBreaksStopTheClient) {
  ClientOptions o;
  o.redial = 50ms;
  auto c = Make(o);
  ASSERT_TRUE(c);
  // A request whose connection breaks fails at once; later ones are answered again.
  auto lost = c->Create("lost", echo_.Addr());
  ASSERT_TRUE(script_.WaitCtl(CmdInitTunnel));
  script_.Send({{"op", "drop"}, {"conn", 0}});
  ASSERT_TRUE(Ready(lost, 5s));
  EXPECT_EQ(lost.get().Error_(), "connect is invalid");
  ASSERT_TRUE(script_.Wait([](const json& e) { return e["ev"] == "conn" && e["conn"] == 1; }));
  ASSERT_TRUE(Eventually([&] { return c->cid() != 0 && c->Tunnels().empty(); }));
  // Five breaks in quick succession after the client's making: the fifth restore stops it.
  for (int conn = 1; conn < 4; conn++) {
    script_.Send({{"op", "drop"}, {"conn", conn}});
    ASSERT_TRUE(script_.Wait([&](const json& e) {
      return e["ev"] == "conn" && e["conn"] == conn + 1;
    })) << conn;
  }
  script_.Send({{"op", "drop"}, {"conn", 4}});
  ASSERT_TRUE(Eventually([&] { return c->Stopped(); }));
  EXPECT_EQ(script_.Count([](const json& e) { return e["ev"] == "conn"; }, 500ms), 5u);
  auto after = c->Create("late", echo_.Addr());
  ASSERT_TRUE(Ready(after, 1s));
  EXPECT_EQ(after.get().Error_(), "connect is invalid");
}

}  // namespace
}  // namespace tavmira::wstun
