// The tunnel server against a scripted tunnel client (npm ws, testdata/peer.js), with socat,
// curl and plain sockets as public peers, all on 127.0.0.1; and its pools.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "tests/common/helpers.h"
#include "wstun/wstun.h"

namespace tavmira::wstun {
namespace {

namespace ph = platform::http;
using json = nlohmann::json;
using namespace std::chrono_literals;
using tests::Hex;

const bool kNoSigpipe = (tests::IgnoreSigpipe(), true);

std::string Sha256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return Hex(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// Waits for a condition that another task makes true; false when it did not come in time.
using tests::Eventually;

// A public peer written by hand: a plain TCP connection to a tunnel's port.
using Public = tests::TcpPeer;

bool Accepts(const std::string& addr) { return Public(addr).connected; }

// The scripted tunnel client.
class Peer {
 public:
  Peer(uint16_t port, const std::string& sid)
      : p_({tests::SourceDir() + "/src/wstun/testdata/peer.js",
            "ws://127.0.0.1:" + std::to_string(port) + "/tunnel", sid}) {}

  void Send(const json& c) { ASSERT_TRUE(p_.Write(c.dump() + "\n")); }
  void Hello(int ver = 1) { Send({{"op", "hello"}, {"ver", ver}}); }
  void Ctl(int cmd, uint64_t tid, uint32_t lid, int v = 1, uint32_t token = 0,
           const std::string& uuid = "", const std::string& addr = "") {
    Send({{"op", "ctl"},
          {"cmd", cmd},
          {"tid", tid},
          {"lid", lid},
          {"v", v},
          {"token", token},
          {"uuid", uuid},
          {"addr", addr}});
  }
  // The reply to a tunnel request.
  std::optional<json> Tunnel(uint32_t token, const std::string& uuid, const std::string& addr,
                             int v = 1) {
    Ctl(CmdInitTunnel, 0, 0, v, token, uuid, addr);
    return Wait([&](const json& e) {
      return IsCtl(e, CmdInitTunnel) && (e["token"].get<uint32_t>() & 0xFFFFFFF) == token;
    });
  }

  static bool IsCtl(const json& e, int cmd) { return e["ev"] == "ctl" && e["cmd"] == cmd; }

  // The first event from the start that matches, waiting for it.
  std::optional<json> Wait(const std::function<bool(const json&)>& pred,
                           std::chrono::milliseconds within = 10s) {
    auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      for (const auto& e : events_)
        if (pred(e)) return e;
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      Pump();
    }
  }
  // Events seen so far that match, after reading for a while more.
  size_t Count(const std::function<bool(const json&)>& pred,
               std::chrono::milliseconds settle = 300ms) {
    auto until = std::chrono::steady_clock::now() + settle;
    while (std::chrono::steady_clock::now() < until) Pump();
    size_t n = 0;
    for (const auto& e : events_) n += pred(e);
    return n;
  }
  bool Closed(std::chrono::milliseconds within = 10s) {
    return bool(
        Wait([](const json& e) { return e["ev"] == "close" || e["ev"] == "refused"; }, within));
  }
  std::optional<json> Sum(uint32_t lid, size_t n) {
    if (!Wait(
            [&](const json& e) { return e["ev"] == "data" && e["lid"] == lid && e["total"] >= n; },
            30s))
      return std::nullopt;
    Send({{"op", "sum"}, {"lid", lid}});
    return Wait([&](const json& e) { return e["ev"] == "sum" && e["lid"] == lid; });
  }
  const std::vector<json>& Events() const { return events_; }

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

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = tests::NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
    if (!std::filesystem::exists(tests::SourceDir() + "/tests/peers/node_modules/ws"))
      GTEST_SKIP() << "the npm ws package is missing (run scripts/setup)";
  }
  void Serve(Settings s = {}) {
    svc_ = NewServer(s);
    svc_->SetAuth([](const std::string& sid) -> Result<std::string> {
      if (sid == "sidA") return std::string("nodeA");
      if (sid == "sidB") return std::string("nodeB");
      return pub::FailText("sid is not safe!");
    });
    ASSERT_TRUE(mux_.Handle(
        "/tunnel", [this](ph::ResponseWriter& w, ph::Request& r) { svc_->ServeHTTP(w, r); }));
    server_ = std::make_unique<ph::Server>(
        [this](ph::ResponseWriter& w, ph::Request& r) { mux_.ServeHTTP(w, r); });
    auto l = ph::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    listener_ = *l;
    port_ = listener_->Port();
    serving_ = std::thread([this] { (void)server_->Serve(listener_); });
  }
  void TearDown() override {
    for (const auto& key : keys_)
      if (auto c = TunnelPool().GetByLAddr(key); c.rsrv) c.rsrv->Stop();
    if (listener_) listener_->Close();
    if (serving_.joinable()) serving_.join();
    server_.reset();
    svc_.reset();
    EXPECT_TRUE(Eventually([] { return TunnelPool().Size() == 0 && LinkPool().Size() == 0; }));
    EXPECT_TRUE(Eventually([] { return LiveTasks() == 0; }));
  }
  // The pool key of a node's tunnel; stopped at the end of the test if still there.
  std::string Key(const std::string& node, const std::string& uuid) {
    keys_.push_back(node + "\006" + uuid);
    return keys_.back();
  }

  std::shared_ptr<LService> svc_;
  ph::ServeMux mux_;
  std::unique_ptr<ph::Server> server_;
  std::shared_ptr<ph::Listener> listener_;
  std::thread serving_;
  uint16_t port_ = 0;
  std::vector<std::string> keys_;
};

TEST_F(TunnelTest, HandshakeVersionsAndOddMessages) {
  Serve();
  {
    // Before any announcement replies are in the version-0 layout.
    Peer early(port_, "sidA");
    auto r = early.Tunnel(1, "early", "127.0.0.1:9");
    Key("nodeA", "early");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["ver"], 0);
    EXPECT_EQ((*r)["len"], 15 + 5 + std::string((*r)["addr"]).size());
    EXPECT_EQ((*r)["token"], 1);
  }
  Peer p(port_, "sidA");
  p.Send({{"op", "text"}, {"data", "ignored"}});
  p.Hello();
  auto h = p.Wait([](const json& e) { return Peer::IsCtl(e, CmdHandshark); });
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)["ver"], 1);
  EXPECT_EQ((*h)["token"], kTokenV1);
  EXPECT_EQ((*h)["len"], 19);
  // Commands the server does not take change nothing; data or command 5 for a link this
  // socket does not carry is answered with CloseLink for it.
  p.Ctl(CmdInitLink, 0, 77);
  p.Ctl(CmdLinkAlive, 0, 78);
  p.Send({{"op", "data"}, {"lid", 79}, {"hex", "00"}});
  for (uint32_t lid : {78u, 79u})
    EXPECT_TRUE(
        p.Wait([&](const json& e) { return Peer::IsCtl(e, CmdCloseLink) && e["lid"] == lid; }));
  EXPECT_EQ(p.Count([](const json& e) { return Peer::IsCtl(e, CmdCloseLink) && e["lid"] == 77; }),
            0u);
  // A 3-byte message ends the connection.
  p.Send({{"op", "raw"}, {"hex", "000000"}});
  EXPECT_TRUE(p.Closed());
  EXPECT_TRUE(Eventually([&] { return svc_->Tasks() == 0; }));
}

TEST_F(TunnelTest, AuthRefusals) {
  Serve();
  for (const char* sid : {"", "bogus"}) {
    Peer p(port_, sid);
    auto e = p.Wait([](const json& e) { return e["ev"] == "refused" || e["ev"] == "open"; });
    ASSERT_TRUE(e) << sid;
    EXPECT_EQ((*e)["ev"], "refused") << sid;
    EXPECT_EQ((*e)["status"], 401) << sid;
  }
  // A foreign Origin is refused by the upgrade.
  auto curl = tests::RunCommand(
      "curl -s -o /dev/null -w '%{http_code}' -H 'sid: sidA' "
      "-H 'Connection: Upgrade' -H 'Upgrade: websocket' "
      "-H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: "
      "dGhlIHNhbXBsZSBub25jZQ==' -H 'Origin: http://evil.example' "
      "http://127.0.0.1:" +
      std::to_string(port_) + "/tunnel");
  EXPECT_EQ(curl.output, "403");
}

// One full cycle of tunnel, links and removal, in both layouts.
void LinkCycle(TunnelTest* t, Peer& p, int v, const std::string& uuid) {
  p.Hello(v);
  ASSERT_TRUE(p.Wait([](const json& e) { return Peer::IsCtl(e, CmdHandshark); }));
  auto r = p.Tunnel(5, uuid, "127.0.0.1:22", v);
  ASSERT_TRUE(r);
  std::string addr = (*r)["addr"];
  auto tid = AddrToTid(addr);
  ASSERT_TRUE(tid);
  EXPECT_TRUE(addr.starts_with("127.0.0.1:"));
  EXPECT_EQ((*r)["uuid"], uuid);
  EXPECT_EQ((*r)["ver"], v);
  EXPECT_EQ(uint64_t((*r)["tid"]), v == 1 ? *tid : uint64_t(uint32_t(*tid)));
  // The same key again: the same tunnel, one listener.
  auto again = p.Tunnel(6, uuid, "127.0.0.1:22", v);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["addr"], addr);
  EXPECT_EQ(TunnelPool().CountPrefix("nodeA\006"), 1u);

  auto initLink = [&](size_t nth) -> std::optional<json> {
    if (!p.Wait([&](const json&) {
          size_t n = 0;
          for (const auto& e : p.Events()) n += Peer::IsCtl(e, CmdInitLink);
          return n > nth;
        }))
      return std::nullopt;
    size_t n = 0;
    for (const auto& e : p.Events())
      if (Peer::IsCtl(e, CmdInitLink) && n++ == nth) return e;
    return std::nullopt;
  };

  // socat sends 100000 bytes: InitLink first, then frames of at most 65530 bytes in order.
  std::string port = addr.substr(addr.rfind(':') + 1);
  tests::Process socat(tests::FindTool("socat"), {"-", "TCP:127.0.0.1:" + port});
  auto link = initLink(0);
  ASSERT_TRUE(link);
  uint32_t lid = (*link)["lid"];
  EXPECT_EQ(uint64_t((*link)["tid"]), v == 1 ? *tid : uint64_t(uint32_t(*tid)));
  std::string bytes = RandomBytes(100000, 1);
  ASSERT_TRUE(socat.Write(bytes));
  auto sum = p.Sum(lid, bytes.size());
  ASSERT_TRUE(sum);
  // The link was announced before its first data frame.
  const auto& ev = p.Events();
  auto announced = std::find_if(ev.begin(), ev.end(), [&](const json& e) {
    return Peer::IsCtl(e, CmdInitLink) && e["lid"] == lid;
  });
  auto firstData = std::find_if(
      ev.begin(), ev.end(), [&](const json& e) { return e["ev"] == "data" && e["lid"] == lid; });
  EXPECT_LT(announced - ev.begin(), firstData - ev.begin());
  EXPECT_EQ((*sum)["n"], bytes.size());
  EXPECT_EQ((*sum)["sha256"], Sha256(bytes));
  for (const auto& e : p.Events()) {
    if (e["ev"] == "data") {
      EXPECT_LE(e["len"], kMaxRead);
    }
  }
  // The client's bytes reach the public peer.
  p.Send({{"op", "data"}, {"lid", lid}, {"hex", Hex("pong\n")}});
  EXPECT_NE(socat.ReadUntil("pong\n", 10s).find("pong\n"), std::string::npos);
  // The public side closes: exactly one CloseLink.
  socat.Stop(5s);
  auto closeOf = [&](uint32_t l) {
    return [l](const json& e) { return Peer::IsCtl(e, CmdCloseLink) && e["lid"] == l; };
  };
  ASSERT_TRUE(p.Wait(closeOf(lid)));
  EXPECT_EQ(p.Count(closeOf(lid)), 1u);

  // The client closes a link: the public connection ends, one CloseLink comes back.
  Public second(addr);
  auto link2 = initLink(1);
  ASSERT_TRUE(link2);
  uint32_t lid2 = (*link2)["lid"];
  p.Ctl(CmdCloseLink, 0, lid2, v);
  EXPECT_TRUE(second.Ended());
  ASSERT_TRUE(p.Wait(closeOf(lid2)));
  EXPECT_EQ(p.Count(closeOf(lid2)), 1u);

  // curl through the tunnel, answered by the client.
  std::thread curl([&] {
    auto out = tests::RunCommand("curl -s -m 10 http://" + addr + "/x");
    EXPECT_EQ(out.output, "hello");
  });
  auto link3 = initLink(2);
  ASSERT_TRUE(link3);
  uint32_t lid3 = (*link3)["lid"];
  ASSERT_TRUE(p.Wait([&](const json& e) { return e["ev"] == "data" && e["lid"] == lid3; }));
  p.Send({{"op", "data"},
          {"lid", lid3},
          {"hex", Hex("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello")}});
  curl.join();

  // Removal: the port closes and every open link gets one CloseLink.
  Public a(addr), b(addr);
  auto la = initLink(3), lb = initLink(4);
  ASSERT_TRUE(la && lb);
  p.Ctl(CmdDestoryTunnel, (*r)["tid"], 0, v, 0, uuid, "127.0.0.1:22");
  EXPECT_TRUE(a.Ended());
  EXPECT_TRUE(b.Ended());
  EXPECT_TRUE(Eventually([&] { return !Accepts(addr); }));
  for (const auto& l : {*la, *lb}) EXPECT_EQ(p.Count(closeOf(l["lid"])), 1u);
  EXPECT_EQ(TunnelPool().CountPrefix("nodeA\006"), 0u);
  EXPECT_TRUE(Eventually([] { return LinkPool().Size() == 0; }));
  (void)t;
}

TEST_F(TunnelTest, LinkCycleV1) {
  Serve();
  Key("nodeA", "cycle1");
  Peer p(port_, "sidA");
  LinkCycle(this, p, 1, "cycle1");
}

TEST_F(TunnelTest, LinkCycleV0) {
  Serve();
  Key("nodeA", "cycle0");
  Peer p(port_, "sidA");
  LinkCycle(this, p, 0, "cycle0");
}

// A client that loses its socket and comes back within the grace keeps its tunnel and links;
// what the public peer sent meanwhile arrives whole.
TEST_F(TunnelTest, PauseAndRestoreWithinRealGrace) {
  Serve();  // the real 60 s grace
  std::string key = Key("nodeA", "pause");
  constexpr size_t kHalf = 5u << 20;
  std::string first = RandomBytes(kHalf, 2), second = RandomBytes(kHalf, 3);
  auto p1 = std::make_unique<Peer>(port_, "sidA");
  p1->Hello();
  auto r = p1->Tunnel(1, "pause", "127.0.0.1:22");
  ASSERT_TRUE(r);
  std::string addr = (*r)["addr"];
  Public pub(addr);
  auto link = p1->Wait([](const json& e) { return Peer::IsCtl(e, CmdInitLink); });
  ASSERT_TRUE(link);
  uint32_t lid = (*link)["lid"];
  Public quiet(addr);
  ASSERT_TRUE(p1->Wait([&](const json&) {
    size_t n = 0;
    for (const auto& x : p1->Events()) n += Peer::IsCtl(x, CmdInitLink);
    return n == 2;
  }));
  uint32_t quietLid = 0;
  for (const auto& e : p1->Events())
    if (Peer::IsCtl(e, CmdInitLink) && e["lid"] != lid) quietLid = e["lid"];
  ASSERT_TRUE(pub.WriteAll(first));
  auto sum1 = p1->Sum(lid, kHalf);
  ASSERT_TRUE(sum1);
  EXPECT_EQ((*sum1)["sha256"], Sha256(first));

  p1->Send({{"op", "drop"}});
  ASSERT_TRUE(Eventually([&] {
    auto c = TunnelPool().GetByLAddr(key);
    return c.rsrv && !c.ltask;
  }));
  std::thread writer([&] { EXPECT_TRUE(pub.WriteAll(second)); });
  // Meanwhile new public connections are closed at once, and a link that ends is told later.
  {
    Public refused(addr);
    EXPECT_TRUE(refused.connected);
    EXPECT_TRUE(refused.Ended());
  }
  ::shutdown(quiet.fd, SHUT_WR);
  EXPECT_EQ(LinkPool().Size(), 2u);

  Peer p2(port_, "sidA");
  p2.Hello();
  auto again = p2.Tunnel(9, "pause", "127.0.0.1:22");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["addr"], addr);
  auto sum2 = p2.Sum(lid, kHalf);
  writer.join();
  ASSERT_TRUE(sum2);
  EXPECT_EQ((*sum2)["n"], kHalf);
  EXPECT_EQ((*sum2)["sha256"], Sha256(second));
  EXPECT_TRUE(
      p2.Wait([&](const json& e) { return Peer::IsCtl(e, CmdCloseLink) && e["lid"] == quietLid; }));
  EXPECT_EQ(p2.Count([](const json& e) { return Peer::IsCtl(e, CmdInitLink); }), 0u);
  // Data from the new socket reaches the old link.
  p2.Send({{"op", "data"}, {"lid", lid}, {"hex", Hex("back")}});
  EXPECT_EQ(pub.Read(4), "back");

  p2.Ctl(CmdDestoryTunnel, (*again)["tid"], 0, 1, 0, "pause", "127.0.0.1:22");
  EXPECT_TRUE(pub.Ended());
  EXPECT_TRUE(Eventually([&] { return !Accepts(addr); }));
  EXPECT_TRUE(Eventually([] { return TunnelPool().Size() == 0 && LinkPool().Size() == 0; }));
}

TEST_F(TunnelTest, GraceRunsOut) {
  Settings s;
  s.Grace = 500ms;
  Serve(s);
  std::string key = Key("nodeA", "gone");
  Peer p(port_, "sidA");
  p.Hello();
  auto r = p.Tunnel(1, "gone", "127.0.0.1:22");
  ASSERT_TRUE(r);
  std::string addr = (*r)["addr"];
  Public pub(addr);
  ASSERT_TRUE(p.Wait([](const json& e) { return Peer::IsCtl(e, CmdInitLink); }));
  p.Send({{"op", "drop"}});
  ASSERT_TRUE(Eventually([&] { return !TunnelPool().GetByLAddr(key).rsrv; }));
  EXPECT_TRUE(pub.Ended());
  EXPECT_TRUE(Eventually([&] { return !Accepts(addr); }));
  EXPECT_TRUE(Eventually([] { return LinkPool().Size() == 0; }));
  // Asking again after the grace gives a new tunnel.
  Peer back(port_, "sidA");
  back.Hello();
  auto fresh = back.Tunnel(2, "gone", "127.0.0.1:22");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(Accepts((*fresh)["addr"]));
}

TEST_F(TunnelTest, TakeOverNodesAndQuota) {
  Serve();
  for (const char* u : {"t1", "t2"}) Key("nodeA", u);
  Key("nodeB", "t1");
  Peer a1(port_, "sidA");
  a1.Hello();
  auto t1 = a1.Tunnel(1, "t1", "127.0.0.1:22");
  auto t2 = a1.Tunnel(2, "", "127.0.0.1:23");  // keyed by its address
  ASSERT_TRUE(t1 && t2);
  Key("nodeA", "127.0.0.1:23");
  Public pub((*t1)["addr"]);
  auto link = a1.Wait([](const json& e) { return Peer::IsCtl(e, CmdInitLink); });
  ASSERT_TRUE(link);
  uint32_t lid = (*link)["lid"];

  // Another node asking for the same uuid gets a tunnel of its own.
  Peer b(port_, "sidB");
  b.Hello();
  auto bt = b.Tunnel(1, "t1", "127.0.0.1:22");
  ASSERT_TRUE(bt);
  EXPECT_NE((*bt)["addr"], (*t1)["addr"]);
  EXPECT_FALSE(a1.Closed(300ms));

  // The same node from a second socket takes over all of the first one's tunnels.
  Peer a2(port_, "sidA");
  a2.Hello();
  auto again = a2.Tunnel(3, "t1", "127.0.0.1:22");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["addr"], (*t1)["addr"]);
  EXPECT_TRUE(a1.Closed());
  a2.Send({{"op", "data"}, {"lid", lid}, {"hex", Hex("hi")}});
  EXPECT_EQ(pub.Read(2), "hi");
  ASSERT_TRUE(pub.WriteAll("yo"));
  EXPECT_TRUE(a2.Wait([&](const json& e) { return e["ev"] == "data" && e["lid"] == lid; }));
  // The tunnel keyed by address came along: a2 can remove it.
  a2.Ctl(CmdDestoryTunnel, (*t2)["tid"], 0, 1, 0, "", "127.0.0.1:23");
  EXPECT_TRUE(Eventually([&] { return !Accepts((*t2)["addr"]); }));
  // A tunnel id the socket does not hold changes nothing.
  a2.Ctl(CmdDestoryTunnel, (*bt)["tid"], 0, 1, 0, "t1", "127.0.0.1:22");
  EXPECT_FALSE(b.Closed(300ms));
  EXPECT_TRUE(Accepts((*bt)["addr"]));

  // At most 16 tunnels per node: node A holds 1, so 15 more and then a refusal.
  for (uint32_t i = 0; i < 15; i++) {
    Key("nodeA", "q" + std::to_string(i));
    ASSERT_TRUE(a2.Tunnel(100 + i, "q" + std::to_string(i), "127.0.0.1:22")) << i;
  }
  Key("nodeA", "q15");
  a2.Ctl(CmdInitTunnel, 0, 0, 1, 200, "q15", "127.0.0.1:22");
  EXPECT_EQ(
      a2.Count([](const json& e) { return Peer::IsCtl(e, CmdInitTunnel) && e["uuid"] == "q15"; },
               500ms),
      0u);
  EXPECT_EQ(TunnelPool().CountPrefix("nodeA\006"), 16u);
  // Node B is not affected by node A's quota.
  EXPECT_TRUE(b.Tunnel(2, "other", "127.0.0.1:22"));
  Key("nodeB", "other");
}

TEST_F(TunnelTest, SilentClientIsClosed) {
  Settings s;
  s.Idle = 700ms;
  Serve(s);
  Peer silent(port_, "sidA");
  ASSERT_TRUE(silent.Wait([](const json& e) { return e["ev"] == "open"; }));
  EXPECT_TRUE(silent.Closed(5s));
  EXPECT_TRUE(Eventually([&] { return svc_->Tasks() == 0; }));
}

TEST_F(TunnelTest, StalledPublicPeerEndsOnlyItsLink) {
  Settings s;
  s.WriteTimeout = 500ms;
  Serve(s);
  Key("nodeA", "slow");
  Peer p(port_, "sidA");
  p.Hello();
  auto r = p.Tunnel(1, "slow", "127.0.0.1:22");
  ASSERT_TRUE(r);
  std::string addr = (*r)["addr"];
  // A public peer that never reads: its link ends once a write stalls, with one CloseLink.
  Public stalled(addr);
  int small = 4096;
  ::setsockopt(stalled.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto l1 = p.Wait([](const json& e) { return Peer::IsCtl(e, CmdInitLink); });
  ASSERT_TRUE(l1);
  uint32_t lid = (*l1)["lid"];
  p.Send({{"op", "fill"}, {"lid", lid}, {"size", 16 << 20}});
  auto closeOf = [](uint32_t l) {
    return [l](const json& e) { return Peer::IsCtl(e, CmdCloseLink) && e["lid"] == l; };
  };
  ASSERT_TRUE(p.Wait(closeOf(lid), 20s));
  // The socket stays up and serves other links.
  Public fine(addr);
  auto l2 = p.Wait([&](const json& e) { return Peer::IsCtl(e, CmdInitLink) && e["lid"] != lid; });
  ASSERT_TRUE(l2);
  ASSERT_TRUE(fine.WriteAll("x"));
  EXPECT_TRUE(p.Wait([&](const json& e) { return e["ev"] == "data" && e["lid"] == (*l2)["lid"]; }));
  EXPECT_EQ(p.Count(closeOf(lid)), 1u);
  p.Ctl(CmdDestoryTunnel, (*r)["tid"], 0);
}

TEST_F(TunnelTest, StandAloneServerAnswersIsTunnel) {
  Serve();
  Key("nodeA", "exists");
  Peer p(port_, "sidA");
  p.Hello();
  auto r = p.Tunnel(1, "exists", "127.0.0.1:22");
  ASSERT_TRUE(r);
  LService alone;
  uint16_t port = tests::FreePort();
  std::thread t([&] { (void)alone.Start("127.0.0.1:" + std::to_string(port)); });
  ASSERT_TRUE(tests::WaitListening(port, 10s));
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/istunnel";
  struct Case {
    std::string args, want;
  } cases[] = {
      {"'" + base + "?address=" + std::string((*r)["addr"]) + "'", R"({"code":0,"msg":true})"},
      {"'" + base + "?address=1.2.3.4:80'", R"({"code":0,"msg":false})"},
      {"'" + base + "?address=host:80'",
       R"({"code":-1,"msg":"param(address) error:addr(host:80) must be like 'IP:Port'"})"},
      {"-X POST '" + base + "'", R"({"code":-1,"msg":"param error."})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tests::RunCommand("curl -s -m 10 " + c.args).output, c.want);
  auto head = tests::RunCommand("curl -s -i -m 10 '" + base + "?address=1.2.3.4:80'");
  EXPECT_NE(head.output.find("Access-Control-Allow-Origin: *"), std::string::npos);
  // Without a session hook its "/tunnel" lets nobody in.
  auto refused = tests::RunCommand(
      "curl -s -o /dev/null -w '%{http_code}' -m 10 -H 'sid: sidA' "
      "http://127.0.0.1:" +
      std::to_string(port) + "/tunnel");
  EXPECT_EQ(refused.output, "401");
  alone.Shutdown();
  t.join();
  p.Ctl(CmdDestoryTunnel, (*r)["tid"], 0);
}

// Our own client end: the dial, the announcement and pings answered by the server.
TEST_F(TunnelTest, OwnClientEndWithHeartbeat) {
  Serve();
  class Inbox : public Parser {
   public:
    Status Parse(const header& h, std::string_view body) override {
      std::lock_guard g(mu);
      if (h.Lid == 0) got.push_back(std::string(body));
      return {};
    }
    std::mutex mu;  // guards got
    std::vector<std::string> got;
  } inbox;
  auto refused = DialWebSocket("127.0.0.1", port_, "/tunnel", {}, 10s, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Error_().find("bad handshake: HTTP/1.1 401"), std::string::npos);
  auto ws = DialWebSocket("127.0.0.1", port_, "/tunnel", {"sid: sidB"}, 10s, {});
  ASSERT_TRUE(ws) << ws.error().Error_();
  auto conn = std::make_shared<tunConn>(std::move(*ws), &inbox);
  conn->SetHeatTickerPeriod(100ms, nullptr);
  Signal done;
  auto result = conn->Start(done);
  BodyControlV1 hello;
  hello.cmd = CmdHandshark;
  hello.token = kTokenV1;
  ASSERT_TRUE(conn->SendMsg(header{0}, *Marshal(hello, 1)));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard g(inbox.mu);
    return !inbox.got.empty();
  }));
  {
    std::lock_guard g(inbox.mu);
    auto m = Unmarshal(inbox.got[0]);
    EXPECT_EQ((*m)->Cmd(), CmdHandshark);
    EXPECT_EQ((*m)->Version(), 1);
  }
  // Pongs keep the connection up over many heartbeat periods.
  EXPECT_EQ(result.wait_for(1s), std::future_status::timeout);
  EXPECT_EQ(svc_->Tasks(), 1u);
  done.Fire();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Eventually([&] { return svc_->Tasks() == 0; }));
}

TEST(Pools, LinkIdsWrapAndSkipFiledIds) {
  ConnPool pool;
  pool.SetCounter(0xFFFFFFFE);
  EXPECT_EQ(pool.AddLinkCouple(1, nullptr, nullptr).first, 0xFFFFFFFFu);
  EXPECT_EQ(pool.AddLinkCouple(1, nullptr, nullptr).first, 1u);
  pool.SetCounter(0xFFFFFFFE);
  // 0xFFFFFFFF and 1 are still filed.
  EXPECT_EQ(pool.AddLinkCouple(1, nullptr, nullptr).first, 2u);
  pool.Delete(2);
  pool.Delete(2);  // logged, nothing changes
  EXPECT_EQ(pool.Size(), 2u);
  EXPECT_EQ(pool.GetRemoteConn(2).error().Error_(),
            "GetRemoteConn err: tunnel not exist for linkid=2");
  EXPECT_EQ(pool.GetLocalConn(2).error().Error_(),
            "GetLocalConn err: tunnel not exist for linkid=2");
  EXPECT_FALSE(pool.Update(2, nullptr));
  EXPECT_TRUE(pool.Update(1, nullptr));

  LService::SetIdCounter(0xFFFFFFFE);
  EXPECT_EQ(LService::getId(), 0xFFFFFFFFu);
  EXPECT_EQ(LService::getId(), 1u);
}

TEST(Pools, TunnelPoolKeepsKeyAndTidTogether) {
  TunConnPool pool;
  Settings s;
  auto r1 = std::make_shared<RService>("127.0.0.1", nullptr, s);
  auto r2 = std::make_shared<RService>("127.0.0.1", nullptr, s);
  EXPECT_EQ(pool.GetByLAddr("k").tid, 0u);
  EXPECT_TRUE(pool.Add("k", 7, r1, nullptr));
  EXPECT_FALSE(pool.Add("k", 8, r2, nullptr));
  EXPECT_EQ(pool.GetByLAddr("k").tid, 7u);
  EXPECT_EQ(pool.GetByLAddr("k").rsrv, r1);
  EXPECT_EQ(pool.GetByTid(7).first, r1);
  EXPECT_TRUE(pool.RemoveLTask(7));
  EXPECT_EQ(pool.GetByLAddr("k").rsrv, r1);
  EXPECT_FALSE(pool.UpdataLTask(9, nullptr));
  // A stale id of a key that names another tunnel by now leaves that tunnel alone.
  EXPECT_TRUE(pool.Remove(7));
  EXPECT_EQ(pool.GetByTid(7).first, nullptr);
  EXPECT_EQ(pool.GetByLAddr("k").tid, 0u);
  EXPECT_FALSE(pool.Remove(7));
  EXPECT_TRUE(pool.Add("k", 8, r2, nullptr));
  EXPECT_EQ(pool.CountPrefix("k"), 1u);
  EXPECT_EQ(pool.CountPrefix("x"), 0u);
}

}  // namespace
}  // namespace tavmira::wstun
