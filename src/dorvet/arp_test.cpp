// The ARP watcher and the detector over an injected transport and clock, and one client on a
// veth pair between two network namespaces the test makes, with the peer's kernel and
// arping answering.
#include "dorvet/arp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "dorvet/detector.h"
#include "dorvet/lines_test_helper.h"
#include "pub/chan.h"
#include "pub/json.h"
#include "tests/common/helpers.h"

namespace tavmira::dorvet {
namespace {

using namespace std::chrono_literals;

// Dereferences without a check, so s must be a valid address.
IPv4 ip(const char* s) { return *ParseIPv4(s); }
HardwareAddr hw(std::initializer_list<uint8_t> b) { return HardwareAddr(b); }

const HardwareAddr kOwn = {0x02, 0, 0, 0, 0, 0x01};
const HardwareAddr kDev = {0x02, 0xAB, 0, 0, 0, 0x0C};
const HardwareAddr kBroadcast(6, 0xff);

// Time set by the test. Waits up to a second pass at once; longer ones last until the test
// moves the time past them or the signal is given.
class ManualClock final : public Clock {
 public:
  int64_t NowMs() override { return now_.load(); }
  bool Wait(std::chrono::milliseconds d, const Done& done) override {
    // Short waits return without moving the time, so the one-second wait in ArpClient::New and the
    // pinger's gaps cost a test nothing.
    if (d <= 1s) return !done.Given();
    int64_t until = now_.load() + d.count();
    while (now_.load() < until)
      if (done.WaitFor(5ms)) return false;
    return true;
  }
  void Set(int64_t unixSeconds) { now_ = unixSeconds * 1000; }
  void Advance(int64_t seconds) { now_ += seconds * 1000; }

 private:
  std::atomic<int64_t> now_{1700000000000};
};

// Packets come from the channel in, which the test fills, and requests are only recorded with the
// clock's time. Read blocks on the channel, so closing it, through Close or directly by the test,
// is what makes a listener's read fail.
class FakeArp final : public ArpTransport {
 public:
  explicit FakeArp(Clock* c) : clock_(c) {}
  Result<std::pair<ArpPacket, EthernetFrame>> Read() override {
    auto p = in.Recv();
    if (!p) return pub::FailText("use of closed network connection");
    return *p;
  }
  Status Request(const IPv4& ip) override {
    // The pinger's thread appends here while the test's thread reads.
    std::lock_guard g(mu);
    requests.emplace_back(ip, clock_->NowMs());
    return {};
  }
  HardwareAddr HardwareAddress() override { return kOwn; }
  void Close() override { in.Close(); }

  size_t Requests() {
    std::lock_guard g(mu);
    return requests.size();
  }

  pub::Chan<std::pair<ArpPacket, EthernetFrame>> in{64};
  std::mutex mu;  // guards requests
  std::vector<std::pair<IPv4, int64_t>> requests;
  Clock* clock_;
};

// Records the reports in order. A client calls Add and Del while holding its lk_, so mu comes
// second in the lock order, and code that holds mu must not call into the client.
class Handler final : public EventHandler {
 public:
  int Add(const std::string& mac) override {
    std::lock_guard g(mu);
    adds.push_back(mac);
    cv.notify_all();
    return 1;
  }
  int Del(const std::string& mac) override {
    std::lock_guard g(mu);
    dels.push_back(mac);
    cv.notify_all();
    return 1;
  }
  bool IsIftHardwareAddr(const HardwareAddr&) override { return false; }
  // Waits until pred holds on (adds, dels), at most within.
  template <class P>
  bool WaitFor(P pred, std::chrono::milliseconds within = 20s) {
    std::unique_lock g(mu);
    // pred runs with mu held and so must not lock it again. On a timeout the result is what pred
    // says at that moment.
    return cv.wait_for(g, within, [&] { return pred(adds, dels); });
  }
  std::mutex mu;  // guards adds and dels
  std::condition_variable cv;
  std::vector<std::string> adds, dels;
};

using testing::Lines;

Interface eth0() { return Interface{2, "eth0", kOwn, true}; }
IPNet lan() { return IPNet{ip("192.168.1.23"), ip("255.255.255.0")}; }

// The Ethernet destination is not part of this packet; it comes from to(), so a test can address
// the frame and the ARP request to different hosts.
ArpPacket packet(uint16_t op, const HardwareAddr& sha, const char* spa, const char* tpa) {
  return ArpPacket{op, sha, ip(spa), HardwareAddr(6, 0), ip(tpa)};
}
// The frame's source is kDev even where a test puts another sender into the ARP packet.
EthernetFrame to(const HardwareAddr& dst) { return EthernetFrame{dst, kDev, 0x0806}; }

// ---- texts ----

TEST(Arp, FormatMac) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2:AB:0:0:0:C", "02:ab:00:00:00:0c"},
      {"02-AB-CD-00-11-22", "02-ab-cd-00-11-22"},
      {"0-1-2-3-4-5", "00-01-02-03-04-05"},
      {"AA:BB:CC:DD:EE", "aa:bb:cc:dd:ee"},
      {"aa:bb:cc:dd:ee:ff:00", "aa:bb:cc:dd:ee:ff:00"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(formatMac(c.in), c.want) << c.in;
}

TEST(Arp, IpList) {
  auto a = IpList(IPNet{ip("192.168.1.23"), ip("255.255.255.0")});
  // The 256 values of the last octet less the own address, 23. The network address .0 and the
  // broadcast address .255 stay in.
  ASSERT_EQ(a.size(), 255u);
  EXPECT_EQ(a.front(), ip("192.168.1.0"));
  EXPECT_EQ(a.back(), ip("192.168.1.255"));
  EXPECT_EQ(std::count(a.begin(), a.end(), ip("192.168.1.23")), 0);
  // the third octet is 0 in the own address: it stays 0
  auto b = IpList(IPNet{ip("10.0.0.5"), ip("255.255.0.0")});
  ASSERT_EQ(b.size(), 255u);
  EXPECT_EQ(b.front(), ip("10.0.0.0"));
  EXPECT_EQ(b.back(), ip("10.0.0.255"));
  auto c = IpList(IPNet{ip("172.16.5.9"), ip("255.255.0.0")});
  // The own third octet is 5, not 0, so both octets run through their values: 256 * 256 - 1 =
  // 65535.
  ASSERT_EQ(c.size(), 65535u);
  EXPECT_EQ(c.front(), ip("172.16.0.0"));
  EXPECT_EQ(c.back(), ip("172.16.255.255"));
  EXPECT_EQ(std::count(c.begin(), c.end(), ip("172.16.5.9")), 0);
  EXPECT_EQ(IPNet(lan()).String(), "192.168.1.23/24");
}

// There are 60 possible pauses, 10 to 69 ms. With 3000 draws each is expected about 50 times, so
// seeing 50 or fewer different ones would mean that the spread is broken.
TEST(Arp, PingGap) {
  std::set<int64_t> seen;
  for (int i = 0; i < 3000; i++) {
    auto g = PingGap().count();
    ASSERT_GE(g, 10);
    ASSERT_LE(g, 69);
    seen.insert(g);
  }
  EXPECT_GT(seen.size(), 50u);
}

TEST(Arp, GetIPv4) {
  // The flag in the struct decides, not the system: the host's own lo may well be up.
  Interface down{1, "lo", {}, false};
  EXPECT_EQ(GetIPv4(down).error().Error_(), "ifi was down");
  Interface none{999, "no-such-if0", {}, true};
  EXPECT_EQ(GetIPv4(none).error().Error_(), "no ipv4 addr");
  auto l = Interfaces();
  ASSERT_TRUE(l);
  for (const auto& i : *l)
    if (i.Name == "lo" && i.Up) {
      auto n = GetIPv4(i);
      ASSERT_TRUE(n);
      EXPECT_EQ(n->front().String(), "127.0.0.1/8");
    }
}

// ---- the device table ----

class ArpDevices : public ::testing::Test {
 protected:
  ArpDevices() {
    auto t = std::make_unique<FakeArp>(&clock);
    // Taken before the move, after which the client owns the transport; the pointer is valid only
    // as long as the client.
    arp = t.get();
    c = std::make_unique<ArpClient>(eth0(), &h, std::move(t), ArpEnv{{}, &clock, {}});
    c->SetNetworks({lan()});
  }
  // Copies the list out while the table is locked. An unknown device and a known one without
  // addresses both give an empty list, so a test that must tell them apart also checks devices().
  std::vector<std::string> ips(const std::string& mac) {
    return c->WithDevices([&](const auto& t) {
      auto it = t.find(mac);
      return it == t.end() ? std::vector<std::string>{} : it->second.ips;
    });
  }
  size_t devices() {
    return c->WithDevices([](const auto& t) { return t.size(); });
  }
  ManualClock clock;
  Handler h;
  FakeArp* arp;
  std::unique_ptr<ArpClient> c;
  const std::string dev = "02:ab:00:00:00:0c";
};

TEST_F(ArpDevices, ListenerRules) {
  // requests count when sent to broadcast or to us, replies always
  c->onPacket(packet(1, kDev, "192.168.1.50", "192.168.1.1"), to(hw({2, 9, 9, 9, 9, 9})));
  EXPECT_EQ(devices(), 0u);
  c->onPacket(packet(1, kDev, "0.0.0.0", "192.168.1.50"), to(kBroadcast));
  EXPECT_EQ(devices(), 0u);
  c->onPacket(packet(1, kDev, "192.168.1.50", "192.168.1.1"), to(kBroadcast));
  c->onPacket(packet(1, kDev, "192.168.1.50", "192.168.1.1"), to(kOwn));
  c->onPacket(packet(2, kDev, "192.168.1.51", "192.168.1.23"), to(hw({2, 9, 9, 9, 9, 9})));
  // Each accepted packet is reported, even for a device that is already in, while the address list
  // below holds .50 only once.
  EXPECT_EQ(h.adds, (std::vector<std::string>{dev, dev, dev}));
  EXPECT_EQ(ips(dev), (std::vector<std::string>{"192.168.1.50", "192.168.1.51"}));
  // outside the subnet: ignored, the record stays out without address
  HardwareAddr other = {2, 0, 0, 0, 0, 0x77};
  c->onPacket(packet(2, other, "10.1.1.1", "192.168.1.23"), to(kOwn));
  EXPECT_EQ(h.adds.size(), 3u);
  EXPECT_EQ(devices(), 2u);
  EXPECT_TRUE(ips("02:00:00:00:00:77").empty());
  // The time has not moved, so dev, just seen, stays; the record that never came in is dropped.
  c->markOut();
  EXPECT_EQ(devices(), 1u);
}

TEST_F(ArpDevices, AbsenceAndRemoval) {
  c->addAction(dev, ip("192.168.1.50"), true);
  // The limit lies between 36 and 37 seconds of silence: at 36 the device still counts as in, and
  // one second later it is reported out.
  clock.Advance(36);
  EXPECT_EQ(c->markOut(), 1);
  EXPECT_TRUE(h.dels.empty());
  clock.Advance(1);
  EXPECT_EQ(c->markOut(), 0);
  EXPECT_EQ(h.dels, std::vector<std::string>{dev});
  c->WithDevices([&](const auto& t) {
    // With T as the time last seen, it is now T + 37 and the record holds T - 5.
    EXPECT_EQ(t.at(dev).time, clock.Now() - 37 - 5);
    EXPECT_EQ(t.at(dev).String(), "{eth0 out: [192.168.1.50]}");
    return 0;
  });
  // removed once more than 7200 s have passed since 5 s before it was last seen
  clock.Advance(7200 - 5 - 37);
  c->markOut();
  EXPECT_EQ(devices(), 1u);
  clock.Advance(1);
  c->markOut();
  EXPECT_EQ(devices(), 0u);
  // Removing the record is silent: the device was already reported when it went out.
  EXPECT_EQ(h.dels.size(), 1u);
}

TEST_F(ArpDevices, AReturningDeviceKeepsOnlyItsNewAddress) {
  c->addAction(dev, ip("192.168.1.50"), true);
  c->addAction(dev, ip("192.168.1.60"), true);
  // More than the 37 seconds that mark a device out, so the next address starts a new list and .50
  // and .60 are forgotten.
  clock.Advance(40);
  c->markOut();
  EXPECT_EQ(c->addAction(dev, ip("192.168.1.70"), true), 1);
  EXPECT_EQ(ips(dev), std::vector<std::string>{"192.168.1.70"});
  // the flag off: a known address of a device that is in only refreshes it
  EXPECT_EQ(c->addAction(dev, ip("192.168.1.70"), false), 0);
  // Even with the flag off, an address not yet in the list is reported.
  EXPECT_EQ(c->addAction(dev, ip("192.168.1.71"), false), 1);
  EXPECT_TRUE(c->IsMyAddr("192.168.1.23"));
  EXPECT_FALSE(c->IsLanIp(ip("192.168.2.1")));
}

// Runs the real tasks at twenty times normal speed. The clock and the handler are declared before
// the client, whose destructor joins the threads that use them.
TEST(ArpClientTasks, SweepsPingsAndListensUntilTheTransportCloses) {
  ScaledClock clock(20);
  Handler h;
  FakeArp* arp = nullptr;
  ArpEnv env;
  env.clock = &clock;
  env.open = [&](const Interface&) -> Result<std::unique_ptr<ArpTransport>> {
    auto t = std::make_unique<FakeArp>(&clock);
    arp = t.get();
    return std::unique_ptr<ArpTransport>(std::move(t));
  };
  env.ipv4 = [](const Interface&) -> Result<std::vector<IPNet>> { return std::vector{lan()}; };
  auto c = ArpClient::New(eth0(), &h, env);
  ASSERT_TRUE(c) << c.error().Error_();
  ASSERT_TRUE(arp->in.Send({packet(2, kDev, "192.168.1.50", "192.168.1.23"), to(kOwn)}));
  ASSERT_TRUE(h.WaitFor([](auto& a, auto&) { return a.size() == 1; }));
  // the first sweep asks every candidate, about 10 ms (of the clock) apart
  for (int i = 0; i < 2000 && arp->Requests() < 254; i++) std::this_thread::sleep_for(10ms);
  {
    // Requests() locks the same mutex and must not be called in this block.
    std::lock_guard g(arp->mu);
    ASSERT_GE(arp->requests.size(), 254u);
    for (size_t i = 1; i < arp->requests.size(); i++)
      EXPECT_GE(arp->requests[i].second - arp->requests[i - 1].second, 9) << i;
  }
  // the device stops answering: out after 37 s of silence
  ASSERT_TRUE(h.WaitFor([](auto&, auto& d) { return d.size() == 1; }, 30s));
  EXPECT_FALSE((*c)->Closed());
  // Ends the reads from the transport's side, without ArpClient::Close, so it is the listener that
  // must notice and give done_. That happens on its own thread, which is why the result is polled.
  arp->in.Close();
  for (int i = 0; i < 500 && !(*c)->Closed(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE((*c)->Closed());
}

TEST(ArpClientTasks, CreationErrors) {
  Handler h;
  ManualClock clock;
  ArpEnv env;
  env.clock = &clock;
  env.open = [](const Interface&) -> Result<std::unique_ptr<ArpTransport>> {
    return pub::FailText("operation not permitted");
  };
  auto a = ArpClient::New(eth0(), &h, env);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Error_(), "couldn't create ARP client 4 'eth0':operation not permitted");
  env.open = [&](const Interface&) -> Result<std::unique_ptr<ArpTransport>> {
    return std::unique_ptr<ArpTransport>(std::make_unique<FakeArp>(&clock));
  };
  env.ipv4 = [](const Interface&) -> Result<std::vector<IPNet>> {
    return pub::FailText("no ipv4 addr");
  };
  // The networks are read after the listener has started, so this failure also has to end a
  // running thread; the fake's Close lets its read return.
  auto b = ArpClient::New(eth0(), &h, env);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Error_(), "GetIPv4 for eth0 fail:no ipv4 addr");
}

// ---- the detector ----

TEST(DetectorEvents, HoldsBackARepeatedIn) {
  ManualClock clock;
  auto q = std::make_shared<EventQueue>(16);
  DetectorEnv env;
  env.arp.clock = &clock;
  {
    Detector d(q, env);
    EXPECT_EQ(d.Del("m1"), 0);
    EXPECT_EQ(d.Add("m1"), 1);
    // The call at 599 s is held back and must not restart the period: one second later, 600 s
    // after the first report, the device is reported again.
    clock.Advance(599);
    EXPECT_EQ(d.Add("m1"), 0);
    clock.Advance(1);
    EXPECT_EQ(d.Add("m1"), 1);
    // Going out ends the holding back, so the Add after it counts although no time has passed. A
    // second Del has nothing to report.
    EXPECT_EQ(d.Del("m1"), 1);
    EXPECT_EQ(d.Del("m1"), 0);
    EXPECT_EQ(d.Add("m1"), 1);
    std::vector<DorvetEvent> got;
    // Each event may take up to 10 s to arrive; a timeout leaves the loop, and the comparison then
    // shows which are missing.
    while (got.size() < 4)
      if (auto e = q->RecvUntil(std::chrono::steady_clock::now() + 10s))
        got.push_back(*e);
      else
        break;
    // Seven calls leave four events, as those that returned 0 put nothing on the queue. The second
    // value is 1 for in and 0 for out.
    EXPECT_EQ(got, (std::vector<DorvetEvent>{{"m1", 1}, {"m1", 1}, {"m1", 0}, {"m1", 1}}));
  }
  Detector none(nullptr, env);
  EXPECT_FALSE(none.HasEventQueue());
}

std::unique_ptr<ArpClient> clientOn(const Interface& ifi, EventHandler* h, Clock* clock,
                                    std::vector<IPNet> nets) {
  auto c =
      std::make_unique<ArpClient>(ifi, h, std::make_unique<FakeArp>(clock), ArpEnv{{}, clock, {}});
  c->SetNetworks(nets);
  return c;
}

TEST(DetectorEvents, LookupsAndTwoAddresses) {
  ManualClock clock;
  auto d = std::make_shared<Detector>(std::make_shared<EventQueue>(16),
                                      DetectorEnv{{{}, &clock, {}}, {}});
  auto c =
      clientOn(eth0(), d.get(), &clock, {lan(), IPNet{ip("192.168.7.1"), ip("255.255.255.0")}});
  // AddClient takes the client over, so the pointer is kept for feeding it directly.
  ArpClient* p = c.get();
  d->AddClient(std::move(c), {"192.168.1.23", "192.168.7.1"});
  p->addAction("02:ab:00:00:00:0c", ip("192.168.1.50"), true);
  SetProcessDetector(d);
  // The first address selects the client by one of its own addresses, the second the device. An
  // unknown value in either place gives an empty text.
  EXPECT_EQ(GetDeviceMAC("192.168.1.23", "192.168.1.50"), "02:ab:00:00:00:0c");
  EXPECT_EQ(GetDeviceMAC("192.168.1.23", "192.168.1.99"), "");
  EXPECT_EQ(GetDeviceMAC("10.9.9.9", "192.168.1.50"), "");
  auto on = GetOnlineDevices();
  ASSERT_TRUE(on);
  ASSERT_EQ(on->size(), 2u);  // once per address of the interface
  EXPECT_EQ(pub::ToJson((*on)[0]).value(),
            R"({"Name":"eth0","Mac":"02:ab:00:00:00:0c","Ips":["192.168.1.50"]})");
  EXPECT_TRUE(d->IsIftHardwareAddr(kOwn));
  EXPECT_FALSE(d->IsIftHardwareAddr(kDev));
  // The detector points to this test's clock, so it must not stay reachable through the
  // process-wide setting once the test ends.
  SetProcessDetector(nullptr);
}

// A consumer that looks devices up for every event while the clients report a burst: the
// reports never wait for the consumer.
TEST(DetectorEvents, AConsumerLookingUpDuringABurstDoesNotDeadlock) {
  ManualClock clock;
  // Room for one event against 600 reports. A client calls Add with its lk_ held, and the lookups
  // need that lock to read the table; an Add that waited for room would therefore block the very
  // consumer that makes room.
  auto q = std::make_shared<EventQueue>(1);
  auto d = std::make_shared<Detector>(q, DetectorEnv{{{}, &clock, {}}, {}});
  auto c = clientOn(eth0(), d.get(), &clock, {IPNet{ip("10.0.0.1"), ip("255.0.0.0")}});
  ArpClient* p = c.get();
  d->AddClient(std::move(c), {"10.0.0.1"});
  SetProcessDetector(d);
  constexpr int kDevices = 600;
  std::atomic<int> seen{0};
  std::jthread consumer([&](std::stop_token st) {
    while (seen < kDevices) {
      auto e = q->Recv(st);
      if (!e) return;
      (void)GetDeviceMAC("10.0.0.1", "10.0.0.2");
      (void)GetOnlineDevices();
      seen++;
    }
  });
  auto burst = std::async(std::launch::async, [&] {
    for (int i = 0; i < kDevices; i++) {
      // Gives each device its own address: i = 300 becomes 02:00:00:01:2c:01 with 10.0.1.46. The
      // third octet reaches 2, which the /8 network above covers.
      HardwareAddr m = {2, 0, 0, uint8_t(i >> 8), uint8_t(i), 1};
      p->onPacket(ArpPacket{2, m, IPv4{10, 0, uint8_t(i >> 8), uint8_t(i + 2)}, {}, {}}, to(kOwn));
    }
  });
  ASSERT_EQ(burst.wait_for(60s), std::future_status::ready) << "the reports blocked";
  for (int i = 0; i < 6000 && seen < kDevices; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(seen.load(), kDevices);
  consumer.request_stop();
  // The consumer must be stopped and joined, which the assignment below does, before the
  // process-wide detector is taken away, since it may still be in a lookup.
  q->Close();
  consumer = {};
  SetProcessDetector(nullptr);
}

TEST(DetectorEvents, CheckNetInterfaceMakesOneClientPerSuitableInterface) {
  ManualClock clock;
  std::vector<Interface> ifs = {
      {1, "lo", {}, true},
      {2, "eth0", kOwn, true},
      {3, "eth1", {2, 0, 0, 0, 0, 3}, false},
      {4, "wg0", {}, true},
      {5, "eth2", {2, 0, 0, 0, 0, 5}, true},
      {6, "eth3", {2, 0, 0, 0, 0, 6}, true},  // suitable, but not named
  };
  std::vector<FakeArp*> opened;
  DetectorEnv env;
  env.arp.clock = &clock;
  env.names = {"lo", "eth0", "eth1", "wg0", "eth2"};
  // Runs once per opened client, so the size of opened counts the openings. The detector's clients
  // own the transports.
  env.arp.open = [&](const Interface&) -> Result<std::unique_ptr<ArpTransport>> {
    auto t = std::make_unique<FakeArp>(&clock);
    opened.push_back(t.get());
    return std::unique_ptr<ArpTransport>(std::move(t));
  };
  env.arp.ipv4 = [](const Interface& i) -> Result<std::vector<IPNet>> {
    // The network lookup comes before the opening: eth2 fails here and never shows up in opened.
    if (i.Name == "eth2") return pub::FailText("no ipv4 addr");
    return std::vector{lan()};
  };
  env.interfaces = [&]() -> Result<std::vector<Interface>> { return ifs; };
  Detector d(std::make_shared<EventQueue>(4), env);
  ASSERT_TRUE(d.CheckNetInterface());
  // lo and wg0 have no Ethernet address, eth1 is down, eth2 has no IPv4 network, eth3 is
  // not named
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(d.IsIftHardwareAddr(kOwn));
  // A second check keeps the working client and opens nothing.
  ASSERT_TRUE(d.CheckNetInterface());
  EXPECT_EQ(opened.size(), 1u);
  // a client whose reads fail is dropped at the next check and replaced at the one after
  opened[0]->Close();
  // The address stops counting once the client's listener has seen the failed read, which happens
  // on another thread.
  for (int i = 0; i < 500 && d.IsIftHardwareAddr(kOwn); i++) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(d.IsIftHardwareAddr(kOwn));
  // This check only drops the client. It owned the transport, so opened[0] must not be used from
  // here on.
  ASSERT_TRUE(d.CheckNetInterface());
  EXPECT_EQ(opened.size(), 1u);
  ASSERT_TRUE(d.CheckNetInterface());
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_TRUE(d.IsIftHardwareAddr(kOwn));
  env.interfaces = [] { return Result<std::vector<Interface>>(pub::FailText("netlink")); };
  Detector bad(nullptr, env);
  EXPECT_EQ(bad.CheckNetInterface().error().Error_(), "netlink");
}

// ---- a real interface ----

// Runs inside the namespaces that the next test makes.
TEST(ArpNamespace, InNamespace) {
  // Holds the process id of the peer's namespace holder, set by the script in the next test.
  // Without it this test skips, so an ordinary run passes over it.
  const char* peer = std::getenv("TAVMIRA_DORVET_PEER");
  if (!peer) GTEST_SKIP() << "runs only inside the namespace test";
  std::string nsenter = std::string("nsenter -t ") + peer + " -n ";
  auto l = Interfaces();
  ASSERT_TRUE(l);
  Interface va;
  for (const auto& i : *l)
    if (i.Name == "va") va = i;
  ASSERT_EQ(va.Name, "va");
  ScaledClock clock(20);
  Handler h;
  ArpEnv env;
  env.clock = &clock;
  // Neither open nor ipv4 is set, so this client uses the raw socket and the system's own
  // addresses.
  auto c = ArpClient::New(va, &h, env);
  ASSERT_TRUE(c) << c.error().Error_();
  // The sed command leaves the address of vb, and 17 characters are six pairs of digits and five
  // colons, which cuts off the line end.
  const std::string b = formatMac(
      tests::RunCommand(nsenter + "ip -o link show vb | sed 's/.*link.ether \\([^ ]*\\).*/\\1/'")
          .output.substr(0, 17));
  // the first sweep asks 10.77.0.2, whose kernel answers
  ASSERT_TRUE(
      h.WaitFor([&](auto& a, auto&) { return std::count(a.begin(), a.end(), b) >= 1; }, 30s));
  EXPECT_EQ(GetIPv4(va).value().front().String(), "10.77.0.1/24");
  (*c)->WithDevices([&](const auto& t) {
    EXPECT_EQ(t.at(b).ips, std::vector<std::string>{"10.77.0.2"});
    return 0;
  });
  auto lines = std::make_shared<Lines>();
  // Set only now, so that the line awaited below cannot come from the earlier traffic.
  SetLogger(lines);
  // The broadcast request from the peer is answered by this side's kernel, while the client's
  // listener sees the same packet and logs it.
  auto ar = tests::RunCommand(nsenter + "arping -c 1 -w 5 -I vb 10.77.0.1 2>&1");
  EXPECT_TRUE(ar.ok()) << ar.output;
  EXPECT_TRUE(lines->WaitFor("login (or again) 'request for 10.77.0.1?'", 10s));
  SetLogger(nullptr);
  // without its address the peer answers no more: out after 37 s of silence (about 2 s here)
  auto del = tests::RunCommand(nsenter + "ip addr del 10.77.0.2/24 dev vb 2>&1");
  ASSERT_TRUE(del.ok()) << del.output;
  ASSERT_TRUE(
      h.WaitFor([&](auto&, auto& d) { return std::count(d.begin(), d.end(), b) == 1; }, 30s));
}

TEST(ArpNamespace, VethPairBetweenTwoNamespaces) {
  if (std::getenv("TAVMIRA_DORVET_PEER")) GTEST_SKIP();
  std::string unshare = tests::FindTool("unshare"), ipt = tests::FindTool("ip"),
              nsenter = tests::FindTool("nsenter"), arping = tests::FindTool("arping");
  if (unshare.empty() || ipt.empty() || nsenter.empty())
    GTEST_SKIP() << "unshare, nsenter or ip (iproute2) is missing";
  if (arping.empty()) GTEST_SKIP() << "arping (iputils-arping) is missing";
  // Tries the real thing, as the tools may be present while the system forbids user namespaces.
  // The pair goes away with the namespace when the command ends.
  auto probe =
      tests::RunCommand(unshare + " -rn " + ipt + " link add va type veth peer name vb 2>&1");
  if (!probe.ok()) GTEST_SKIP() << "no veth pair in a namespace of our own here: " << probe.output;
  char self[4096];
  // readlink writes no final zero byte; one byte is kept back for it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // namespace A holds va and runs the test; namespace B (a child of A) holds vb
  std::string script =
      "set -e; ip link add va type veth peer name vb; "
      "unshare -n sleep 120 & P=$!; "
      "while [ \"$(readlink /proc/$P/ns/net)\" = \"$(readlink /proc/self/ns/net)\" ]; do :; done; "
      "ip link set vb netns $P; "
      "nsenter -t $P -n ip addr add 10.77.0.2/24 dev vb; "
      "nsenter -t $P -n ip link set vb up; nsenter -t $P -n ip link set lo up; "
      "ip addr add 10.77.0.1/24 dev va; ip link set va up; "
      "set +e; TAVMIRA_DORVET_PEER=$P " +
      std::string(self) + " --gtest_filter=ArpNamespace.InNamespace; R=$?; kill $P; exit $R";
  // The loop in the script waits until the background process has really entered its new
  // namespace; moving vb earlier could leave it in namespace A. From set +e on, a failing test no
  // longer ends the script, so the peer is killed and the test's status passed on. The single
  // quotes keep the outer shell from expanding $P, so the script itself must contain none.
  auto r = tests::RunCommand(unshare + " -rn sh -c '" + script + "' 2>&1");
  EXPECT_TRUE(r.ok()) << r.output;
  // A skipped test also exits with 0, so the status alone would not prove that the inner test ran.
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace tavmira::dorvet
