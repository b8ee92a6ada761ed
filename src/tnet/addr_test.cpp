// Address utilities, address queries against small servers, own addresses, and the LAN
// address in a network namespace with a dummy interface.
#include "tnet/addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/http/http.h"
#include "tests/common/helpers.h"

namespace tavmira::tnet {
namespace {

using Clock = std::chrono::steady_clock;

// Builds the expected packed form byte by byte, so a zero byte is kept: port 80 packs to {80, 0},
// and a plain C string literal would end at that zero.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += char(x);
  return s;
}

TEST(Addr, ZipUrlAndKinds) {
  struct Case {
    std::string in, zipped;
  } cases[] = {
      {"1.2.3.4:8080", Bytes({1, 2, 3, 4, 144, 31})},
      {"1.2.3.4", Bytes({1, 2, 3, 4, 80, 0})},
      {"1.2.3.4:70000", Bytes({1, 2, 3, 4, 80, 0})},
      {"http://10.1.2.3:9000/x", Bytes({10, 1, 2, 3, 0x28, 0x23})},
      {"ws://10.1.2.3:9000", Bytes({10, 1, 2, 3, 0x28, 0x23})},
      {"1.2.3.256", "http://1.2.3.256"},
      {"example.com:9000", "http://example.com:9000"},
      {"a", "http://a"},  // 8 bytes: as it is
      {"", "http://"},
      {"ws://x", "ws://x "},                   // 6 bytes get a blank
      {"abcdefghijk", "http://abcdefghijk "},  // 18 bytes get a blank
      {"http://a b", ""},                      // no URL reads
  };
  for (const auto& c : cases) EXPECT_EQ(ZipUrl(c.in), c.zipped) << c.in;

  struct Kind {
    std::string in;
    int kind;
  } kinds[] = {{"127.0.0.1:9000", 6},     {"10.1.2.3", 1},    {"15.0.0.1", 1},
               {"16.0.0.1", 0},           {"128.0.0.1", 2},   {"143.1.1.1", 2},
               {"144.1.1.1", 0},          {"192.168.1.1", 3}, {"207.1.1.1", 3},
               {"224.0.0.1", 4},          {"240.0.0.1", 5},   {"8.8.8.8", 1},
               {"ws://10.1.2.3:9000", 1}, {"example.com", 0}, {"http://a b", 255}};
  for (const auto& k : kinds) EXPECT_EQ(int(getIpType(k.in)), k.kind) << k.in;
}

TEST(Addr, InternetAddressesAndMacs) {
  // The ends of the ranges are tested here and their neighbours in the next list: 100.64/10 runs
  // from 100.64 to 100.127, so 100.63 and 100.128 are outside, and 172.16/12 runs from 172.16 to
  // 172.31.
  for (const char* s :
       {"10.0.0.1", "127.0.0.1:9000", "192.168.1.2", "0.1.2.3", "100.64.0.1", "100.127.255.255",
        "169.254.1.1", "172.16.0.1", "172.31.255.255", "224.0.0.1", "255.255.255.255"})
    EXPECT_FALSE(isInternetAddr(s)) << s;
  // Text that is not a plain IPv4 address counts as an internet address, even "" and "::1". A
  // caller must therefore sort out empty items itself, as GetDomainIP does.
  for (const char* s :
       {"8.1.2.3", "1.2.3.4:9000", "100.63.0.1", "100.128.0.1", "172.15.0.1", "172.32.0.1",
        "192.169.0.1", "223.1.1.1", "example.com:9000", "", "::1", "1.2.3", "1.2.3.4:5:6"})
    EXPECT_TRUE(isInternetAddr(s)) << s;

  // The two separators are interchangeable, but a MAC without separators does not match the same
  // digits with them.
  EXPECT_TRUE(compareMac("AA:BB:CC:00:11:22", "aa-bb-cc-00-11-22"));
  EXPECT_TRUE(compareMac("aa:bb:cc:00:11:22", "AA:BB:CC:00:11:22"));
  EXPECT_FALSE(compareMac("aa:bb:cc:00:11:22", "aa:bb:cc:00:11:23"));
  EXPECT_FALSE(compareMac("aa:bb:cc:00:11:22", "aabbcc001122"));
}

// Answers each path with a fixed body; "/stall" never answers.
struct Answers {
  platform::http::Server srv;
  // Shared with the serving thread; the destructor closes the listener through this pointer while
  // Serve still uses it.
  std::shared_ptr<platform::http::Listener> l;
  std::jthread task;
  // The map is captured by value because the handler runs long after the constructor's argument is
  // gone.
  explicit Answers(std::map<std::string, std::string> bodies)
      : srv([bodies](platform::http::ResponseWriter& w, platform::http::Request& r) {
          // The lookup uses the path without its query, so "/getips" matches whatever id, ips and
          // all parameters GetMyIPs appends.
          auto it = bodies.find(r.Path);
          if (it == bodies.end()) return platform::http::NotFound(w, r);
          (void)w.Write(it->second);
        }) {
    // Port 0 lets the system choose a free port, so parallel runs do not collide; Url() reads the
    // chosen one back.
    l = *platform::http::Listener::Listen("127.0.0.1", 0);
    // The thread keeps a pointer to this object, so the object has to stay in place until the
    // destructor has joined.
    task = std::jthread([this] { (void)srv.Serve(l); });
  }
  ~Answers() {
    // Closing comes before joining: Serve would otherwise go on waiting for connections and the
    // join would not return.
    l->Close();
    task.join();
  }
  std::string Url(const std::string& p) {
    return "http://127.0.0.1:" + std::to_string(l->Port()) + p;
  }
};

// The "/getip" body includes the double quotes themselves, so its first bracket is well inside the
// text. In "/first" the bracket is the very first byte, which the rule does not count, and no
// second one follows.
TEST(Addr, BracketRulesOfAnswers) {
  Answers a({{"/getip", "\"ip=[127.0.0.1:5000];mac=[aa:bb]\""},
             {"/first", "[1.2.3.4]"},
             {"/none", "no brackets"},
             {"/open", "x[1.2.3.4"},
             {"/ip", "x[1.2.3.4]y"},
             {"/ip6", "x[::1]"},
             {"/getips", "ips=[127.0.0.1:9000,10.0.0.1:9000,]"},
             {"/empty", "ips=[]"}});
  struct Case {
    std::string path;
    bool ip;
    std::string want;
  } cases[] = {{"/getip", false, "127.0.0.1:5000"},
               {"/getip", true, ""},
               {"/first", false, ""},
               {"/none", false, ""},
               {"/open", false, ""},
               {"/ip", true, "1.2.3.4"},
               {"/ip6", true, "::1"},
               {"/missing", false, ""}};  // status not examined
  for (const auto& c : cases) {
    auto r = GetIPByFriendCheckError(a.Url(c.path), c.ip);
    // An answer without a usable bracket pair is a success with empty text; errors are left to bad
    // URLs and the transport.
    ASSERT_TRUE(r) << c.path << ": " << r.error().Error_();
    EXPECT_EQ(*r, c.want) << c.path;
  }
  auto bad = GetIPByFriendCheckError("", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Error_(), "8:url[] error!");

  // The base ends in "/", so the request goes to "/getips". The answer ends in a comma, and the
  // empty item after it must not show up in the list.
  auto ips = GetMyIPs(a.Url("/"), "127.0.0.1:9000", "", false);
  ASSERT_TRUE(ips);
  EXPECT_EQ(*ips, (std::vector<std::string>{"127.0.0.1:9000", "10.0.0.1:9000"}));
  EXPECT_EQ(GetMyIPs("", "x", "", true).error().Error_(), "8:url[] error!");
  EXPECT_EQ(GetNodeRequestIPUrl("http://h/", "N", 0), "http://h/getip?id=N");
  EXPECT_EQ(GetNodeRequestIPUrl("http://h/", "N", 9000), "http://h/getip?id=N&port=9000");
}

TEST(Addr, TimeoutFromAStallingServer) {
  // A listener that nobody serves: the connection opens, no answer comes.
  auto l = *platform::http::Listener::Listen("127.0.0.1", 0);
  std::string url = "http://127.0.0.1:" + std::to_string(l->Port()) + "/getip";
  // The clock starts before the call, so the measured time covers the whole wait the caller sees.
  auto t = Clock::now();
  auto r = GetIPByFriendWithTimeout(url, std::chrono::milliseconds(400), false);
  auto took = Clock::now() - t;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error_(), "7:Timeout");
  // The lower bound leaves 10 ms of slack below the 400 ms limit; the upper one leaves room for a
  // busy machine while still showing that the call did not wait for the stalled request.
  EXPECT_GE(took, std::chrono::milliseconds(390));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  l->Close();  // the late request fails and its task ends by itself
  // The count covers the whole process, so it must be back at zero here or a late task would
  // disturb the next test's check.
  EXPECT_TRUE(
      tests::Eventually([] { return FriendQueriesInFlight() == 0; }, std::chrono::seconds(10)));
  // The thread's own ending (its TLS and OpenSSL's per-thread state) follows the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // Nothing listening: the transport error at once.
  uint16_t port = tests::FreePort();
  t = Clock::now();
  r = GetIPByFriendWithTimeout("http://127.0.0.1:" + std::to_string(port) + "/",
                               std::chrono::seconds(5), false);
  ASSERT_FALSE(r);
  // With nobody on the port the connection fails long before the 5 second limit, and that error
  // must reach the caller instead of being turned into a timeout.
  EXPECT_NE(r.error().Error_(), "7:Timeout");
  EXPECT_LT(Clock::now() - t, std::chrono::seconds(2));
}

TEST(Addr, TimedOutQueryEndsItsTransferOnATricklingPeer) {
  // A peer that answers a long body two bytes a second, for at most 15 seconds.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  // The bind used port 0; this call writes the port the system chose into a, from which the URL is
  // built.
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::atomic<bool> stop{false};
  // The thread uses lfd and stop by reference, so it must be joined before they go out of scope.
  std::thread peer([&] {
    pollfd p{lfd, POLLIN, 0};
    // Waiting at most 5 seconds for a connection lets the thread end, and the join return, even if
    // the client never connects.
    if (::poll(&p, 1, 5000) != 1) return;
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    // The promised 100000 bytes never arrive: at two a second the 15 seconds yield about 30, so
    // the client cannot see a complete body.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // The 15 seconds are well above the 3 seconds allowed below for the count to drop, so a drop
    // in time shows that the client ended the transfer, not the peer.
    for (auto end = Clock::now() + std::chrono::seconds(15); !stop && Clock::now() < end;) {
      // Without MSG_NOSIGNAL, writing after the client has closed would raise SIGPIPE and kill the
      // test process; with it the send fails and the loop ends.
      if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ::close(fd);
  });
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/getip";
  auto r = GetIPByFriendWithTimeout(url, std::chrono::milliseconds(500), false);
  // An unexpected success is turned into text too, so the failure message shows what came back.
  EXPECT_EQ(r ? "answer " + *r : r.error().Error_(), "7:Timeout");
  // The late transfer ends at the same limit, not when the peer stops sending.
  EXPECT_TRUE(
      tests::Eventually([] { return FriendQueriesInFlight() == 0; }, std::chrono::seconds(3)));
  // Set before the join, so the peer leaves after its current pause instead of sending for the
  // full 15 seconds.
  stop = true;
  peer.join();
  ::close(lfd);
  EXPECT_TRUE(
      tests::Eventually([] { return FriendQueriesInFlight() == 0; }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the task's own ending
}

TEST(LAddrs, KindsListsAndTheExternalAddress) {
  LAddrs a;
  ASSERT_TRUE(a.init("192.168.1.5", "", 9000));
  EXPECT_EQ(a.GetUrl(AddrLAN, true), "192.168.1.5:9000");
  EXPECT_EQ(a.GetIps("", false), "192.168.1.5:9000,");
  // The LAN value is the single entry so far, and publicOnly leaves it out.
  EXPECT_EQ(a.GetIps("", true), "");
  ASSERT_TRUE(a.SetExtAddr("http://1.2.3.4:9000/x"));
  EXPECT_EQ(a.GetExtAddr(), "1.2.3.4:9000");
  // A second call must fail and leave the first value in place; replacing it goes through
  // SetByIpAndPort, as further down.
  auto again = a.SetExtAddr("5.6.7.8:9000");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Error_(), "node has pubNetAddr [1.2.3.4:9000]");
  EXPECT_EQ(a.GetExtAddr(), "1.2.3.4:9000");
  // Either order of the kinds is accepted.
  std::string all = a.GetIps("", false);
  EXPECT_TRUE(all == "192.168.1.5:9000,1.2.3.4:9000," || all == "1.2.3.4:9000,192.168.1.5:9000,")
      << all;
  EXPECT_EQ(a.GetIps("", true), "1.2.3.4:9000,");
  EXPECT_EQ(a.GetUrl(AddrExt, false), "http://1.2.3.4:9000/");
  EXPECT_EQ(a.GetUrl(AddrNone, true), "");
  EXPECT_EQ(a.GetUrl(7, false), "");

  // Tunnel addresses: public only when they are internet addresses.
  a.SetTunnelAddrByUrl("ws://t/", "10.0.0.9:7000");
  EXPECT_EQ(a.GetIps("ws://t/", true), "1.2.3.4:9000,");
  EXPECT_NE(a.GetIps("ws://t/", false).find("10.0.0.9:7000,"), std::string::npos);
  a.SetTunnelAddrByUrl("ws://t/", "8.8.4.4:7000");
  EXPECT_EQ(a.GetIps("ws://t/", true), "1.2.3.4:9000,8.8.4.4:7000,");
  // An empty address removes the tunnel entry, so no stray "," is left in the list.
  a.SetTunnelAddrByUrl("ws://t/", "");
  EXPECT_EQ(a.GetIps("ws://t/", true), "1.2.3.4:9000,");

  // The port is added to each item of the list, not once at its end; with port 80 the items stay
  // bare.
  a.SetByIpAndPort(AddrExt, "1.2.3.4,5.6.7.8", 9000);
  EXPECT_EQ(a.GetExtAddr(), "1.2.3.4:9000,5.6.7.8:9000");
  a.SetByIpAndPort(AddrExt, "1.2.3.4,5.6.7.8", 80);
  EXPECT_EQ(a.GetExtAddr(), "1.2.3.4,5.6.7.8");
  a.SetByIpAndPort(AddrExt, "", 9000);
  EXPECT_EQ(a.GetExtAddr(), "");
  EXPECT_EQ(a.GetIps("", true), "");

  EXPECT_EQ(Ips2Addrs("1.2.3.4:9000,5.6.7.8:9000,"),
            (std::vector<std::string>{"1.2.3.4:9000", "5.6.7.8:9000"}));
  EXPECT_TRUE(Ips2Addrs("").empty());

  // A fixed address becomes the external one with the port.
  LAddrs b;
  // The scheme is stripped, and the port comes from init's argument.
  ASSERT_TRUE(b.init("10.0.0.7", "http://1.2.3.4", 9000));
  EXPECT_EQ(b.GetExtAddr(), "1.2.3.4:9000");
}

TEST(LAddrs, LanSettingsOverInterfaces) {
  // With an empty setting the search passes lo (no hardware address), down0 (not up) and ib0
  // (20-byte address) and stops at d0, whose first IPv4 address is 10.9.8.7.
  std::vector<NetInterface> ifs = {
      {1, "lo", "", 0, true, {"127.0.0.1"}},
      {2, "down0", "02:00:00:00:00:01", 6, false, {"10.1.1.1"}},
      {3, "ib0", "80:00:00:00:00:00:00:01", 20, true, {"10.2.2.2"}},
      {4, "d0", "02:11:22:aa:bb:cc", 6, true, {"10.9.8.7", "10.9.8.8"}},
      {5, "d1", "02:11:22:aa:bb:dd", 6, true, {}},
  };
  // An empty err means success, even with an empty want. The IPv4 setting is returned although no
  // interface carries it. A MAC matches regardless of letter case, but the setting must be written
  // with "-"; the ":" form is refused.
  struct Case {
    std::string lan, want, err;
  } cases[] = {
      {"", "10.9.8.7", ""},
      {"10.0.0.7", "10.0.0.7", ""},
      {"02-11-22-AA-BB-CC", "10.9.8.7", ""},
      {"02-11-22-aa-bb-dd", "", ""},  // the interface has no IPv4 address: none set
      {"02-11-22-aa-bb-ee", "", "no Lan IP"},
      {"eth0", "", "LAN config[eth0] format error, no ip no mac"},
      {"02:11:22:aa:bb:cc", "", "LAN config[02:11:22:aa:bb:cc] format error, no ip no mac"},
  };
  for (const auto& c : cases) {
    auto r = LAddrs::initLANAddr(c.lan, &ifs);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.lan << ": " << r.error().Error_();
      EXPECT_EQ(*r, c.want) << c.lan;
    } else {
      ASSERT_FALSE(r) << c.lan;
      EXPECT_EQ(r.error().Error_(), c.err);
    }
  }
  // The same interface without an IPv4 address gives an error for the empty setting, while naming
  // it by MAC above gave success with empty text.
  std::vector<NetInterface> noAddr = {{4, "d1", "02:11:22:aa:bb:dd", 6, true, {}}};
  EXPECT_EQ(LAddrs::initLANAddr("", &noAddr).error().Error_(), "no ipv4 addr");
  std::vector<NetInterface> none = {{1, "lo", "", 0, true, {"127.0.0.1"}}};
  EXPECT_EQ(LAddrs::initLANAddr("", &none).error().Error_(), "no Lan IP");
}

// Runs inside the namespace that the next test makes: the host's real interface list.
TEST(LAddrs, InNamespace) {
  // Elsewhere the real interfaces are unknown and the fixed addresses below would not match.
  if (!std::getenv("TAVMIRA_IN_NETNS")) GTEST_SKIP() << "runs only inside the namespace test";
  LAddrs a;
  ASSERT_TRUE(a.init("", "", 9000));
  // The address and the MAC used here must agree with the script in the next test.
  EXPECT_EQ(a.GetUrl(AddrLAN, true), "10.77.0.5:9000");
  auto byMac = LAddrs::initLANAddr("02-AB-CD-00-11-22");
  ASSERT_TRUE(byMac) << byMac.error().Error_();
  EXPECT_EQ(*byMac, "10.77.0.5");
  auto bad = LAddrs::initLANAddr("eth0");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Error_(), "LAN config[eth0] format error, no ip no mac");
}

TEST(LAddrs, NamespaceWithADummyInterface) {
  // The child process is this same binary; with the variable set it must not open another
  // namespace.
  if (std::getenv("TAVMIRA_IN_NETNS")) GTEST_SKIP();
  std::string unshare = tests::FindTool("unshare"), ip = tests::FindTool("ip");
  if (unshare.empty() || ip.empty()) GTEST_SKIP() << "unshare or ip (iproute2) is missing";
  // A trial run with a harmless command: -r maps the user to root in a new user namespace and -n
  // gives a new network namespace, which some hosts refuse.
  auto probe = tests::RunCommand(unshare + " -rn true 2>&1");
  if (!probe.ok()) GTEST_SKIP() << "unshare -rn is not permitted here: " << probe.output;
  char self[4096];
  // readlink writes no terminating zero, so one byte is held back for the line below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // A dummy interface, or an empty bridge where the dummy driver is not loaded: either is up,
  // carries the chosen MAC and the 10.x address, and moves no traffic.
  std::string script = "{ " + ip + " link add d0 type dummy 2>/dev/null || " + ip +
                       " link add d0 type bridge; } && " + ip +
                       " link set d0 address 02:ab:cd:00:11:22 && " + ip +
                       " addr add 10.77.0.5/24 dev d0 && " + ip + " link set d0 up && " +
                       "TAVMIRA_IN_NETNS=1 " + self + " --gtest_filter=LAddrs.InNamespace";
  // The script is wrapped in single quotes, so neither it nor the paths in it may contain one.
  auto r = tests::RunCommand(unshare + " -rn sh -c '" + script + "' 2>&1");
  // A refusal by the kernel skips the test; other failures of the script still count.
  if (r.output.find("Operation not permitted") != std::string::npos && !r.ok())
    GTEST_SKIP() << "the namespace may not hold a dummy interface: " << r.output;
  EXPECT_TRUE(r.ok()) << r.output;
  // The exit status alone is not enough: a filter that matches nothing, or a skipped test, also
  // ends with success but reports 0 passed.
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace tavmira::tnet
