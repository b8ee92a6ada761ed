// The node network's service against real clients: the npm hprose client, curl and our own
// client over the node's server; the self-check against socat holding the port; node login
// between three nodes; the online-time updater and the network loop.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "api/redis_forward.h"
#include "log/log.h"
#include "platform/hprose/hprose.h"
#include "platform/value/record.h"
#include "pub/format.h"
#include "tests/common/fake_redis.h"
#include "tests/common/helpers.h"
#include "tnet/fixture_test_helper.h"
#include "tnet/tnet.h"

namespace tavmira::tnet {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::value::Value;

TEST(Net, InitSetsTheLocalNodeAndRefusesBadLanSettings) {
  TestNode n;
  EXPECT_EQ(n.net->GetOwnerID(), n.bus.GetID());
  EXPECT_EQ(n.net->GetOwnerID().size(), 27u);
  auto h = n.net->GetJSHostInfo();
  EXPECT_EQ(h.Id, n.bus.GetID());
  EXPECT_EQ(h.Url, "");
  EXPECT_EQ(n.net->GetUrl(AddrLAN, true), pub::Sprintf("127.0.0.1:%d", n.port));
  Net bad;
  auto s = bad.init(&n.bus, {}, "eth0", "", 9000, "temp.html");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Error_(), "LAN config[eth0] format error, no ip no mac");
  // The root handler is kept by name.
  n.net->SetHandler("root", [](platform::http::ResponseWriter& w, platform::http::Request&) {
    (void)w.Write("root");
  });
  EXPECT_TRUE(n.net->GetHandler("root"));
  EXPECT_FALSE(n.net->GetHandler("none"));
}

TEST(Net, StartServeAndClose) {
  TestNode n;
  ::testing::internal::CaptureStdout();
  auto t = Clock::now();
  auto s = n.Start();
  auto took = Clock::now() - t;
  ASSERT_TRUE(s) << s.error().Error_();
  EXPECT_GE(took, 100ms);
  EXPECT_TRUE(n.net->Listening());
  // The first network cycle runs at once.
  for (int i = 0; i < 200 && n.cycles == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(n.cycles, 1);
  // Each id sent is taken once and recorded as online now.
  auto before = std::chrono::system_clock::now().time_since_epoch();
  EXPECT_TRUE(n.net->SendOnlineNodeID("NodeA"));
  EXPECT_TRUE(n.net->SendOnlineNodeID("NodeB"));
  for (int i = 0; i < 200 && !n.bus.Score("NodeB"); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(n.bus.Score("NodeA"));
  EXPECT_GE(*n.bus.Score("NodeA"),
            std::chrono::duration_cast<std::chrono::nanoseconds>(before).count());
  ASSERT_TRUE(n.bus.Score("NodeB"));

  n.net->Close();
  EXPECT_EQ(n.bus.GetState(), StateStopping);
  // Serving ends at once; the web server task leaves; the others end at the stop signal.
  for (int i = 0; i < 200 && !Logs()->Has("Webservice exit"); i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Logs()->Has("Webservice exit"));
  EXPECT_FALSE(tests::WaitListening(n.port, 200ms));
  n.stop.request_stop();
  EXPECT_TRUE(n.wg.WaitFor(5s));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("net.Listen end use of closed network connection\r\n"), std::string::npos)
      << out;
  for (const char* l :
       {"[net]Net.StartService", "[net]Tavmila Start WebService::", "[net]netWork start",
        "[net]updateNodeOnlineTime start", "[net]updateNodeOnlineTime Service stop",
        "[net]netWork Service stop", "[net]routineWebService stop"})
    EXPECT_TRUE(Logs()->Has(l)) << l << "\n" << Logs()->All();
  // After the updater has ended nobody waits for a taker.
  t = Clock::now();
  EXPECT_FALSE(n.net->SendOnlineNodeID("NodeC"));
  EXPECT_LT(Clock::now() - t, 1s);
}

// The end of a pass: CloseSessions returns only once the calls of the connections still open
// have ended, one on the call workers and one run on an I/O thread.
TEST(Net, CloseSessionsWaitsForTheCallsOfOpenConnections) {
  TestNode n;
  std::atomic<int> inside{0};
  // Each slow call waits for its own gate; the gates open at the latest when the test ends.
  struct Gate {
    std::promise<void> p;
    std::shared_future<void> f = p.get_future().share();
    bool open = false;
    void Open() {
      if (!std::exchange(open, true)) p.set_value();
    }
    ~Gate() { Open(); }
  } inlineGate, workerGate;
  WebApi api = FakeFacade(n.net.get());
  for (auto [name, gate] : {std::pair{"Slow", &inlineGate}, {"SlowOnWorkers", &workerGate}})
    api.push_back(
        Fn(name, std::function<Result<int64_t>()>([&inside, f = gate->f]() -> Result<int64_t> {
             inside++;
             f.wait();
             return 1;
           })));
  n.bus.SetState(StateStarting);
  ASSERT_TRUE(n.net->StartService(api, &n.wg, n.stop.get_token(),
                                  [](std::string_view name) { return name == "Slow"; }));
  std::vector<std::jthread> callers;
  for (const char* name : {"Slow", "SlowOnWorkers"})
    callers.emplace_back([&n, name] {
      auto c = platform::hprose::Client::New(pub::Sprintf("ws://127.0.0.1:%d/ws/", int(n.port)));
      if (c) (void)(*c)->Invoke(name, {}, {.timeout = 20s});
    });
  for (int i = 0; i < 500 && inside < 2; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(inside, 2);
  n.net->Close();
  std::atomic<bool> closed{false};
  std::jthread closer([&] {
    n.net->CloseSessions();
    closed = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(closed);
  workerGate.Open();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(closed) << "the call on the I/O thread still runs";
  inlineGate.Open();
  closer.join();
  EXPECT_TRUE(closed);
}

TEST(Net, ForeignProgramOnThePort) {
  std::string socat = tests::FindTool("socat");
  if (socat.empty()) GTEST_SKIP() << "socat is not installed";
  uint16_t port = tests::FreePort();
  // socat answers HTTP on the port, as another program would.
  tests::TempDir dir("tnet");
  {
    std::ofstream f(dir.File("answer.sh"));
    f << "read line\nprintf 'HTTP/1.0 200 OK\\r\\nContent-Length: 6\\r\\n\\r\\nips=[]'\n";
  }
  auto holder = std::make_unique<tests::Process>(
      socat,
      std::vector<std::string>{pub::Sprintf("TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork", port),
                               "SYSTEM:sh " + dir.File("answer.sh")});
  ASSERT_TRUE(tests::WaitListening(port, 5s));
  auto check = platform::http::Get(pub::Sprintf("http://127.0.0.1:%d/getips", port));
  ASSERT_TRUE(check) << "socat does not answer: " << check.error().Error_();
  EXPECT_EQ(check->Body, "ips=[]");

  Settings s = TestSettings();
  s.ListenRetryWait = 2s;
  TestNode n(s, port);
  ::testing::internal::CaptureStdout();
  auto t = Clock::now();
  auto r = n.Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error_(), "Tavmira not start");
  EXPECT_GE(Clock::now() - t, 1s);  // ten tries, 100 ms apart
  EXPECT_TRUE(Logs()->Has("[net]Tavmira not start"));
  EXPECT_TRUE(Logs()->Has("[net]RoutineWebService error wait 10s err:["));
  EXPECT_EQ(n.cycles, 0);  // no network task
  // Close while the task waits to listen again: after the wait it leaves without listening.
  n.net->Close();
  holder.reset();  // the port is free now
  n.stop.request_stop();
  EXPECT_TRUE(n.wg.WaitFor(10s));
  EXPECT_FALSE(tests::WaitListening(port, 300ms));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("net.Listen end listen tcp 127.0.0.1:"), std::string::npos) << out;
}

TEST(Net, PublicationToTheNpmClientAndCurl) {
  TestNode n;
  ASSERT_TRUE(n.Start());
  if (std::string why = tests::NodePeerMissing(); !why.empty()) {
    ADD_FAILURE() << why;
  } else {
    tests::NodeProcess node({tests::SourceDir() + "/src/tnet/testdata/rpc_client.js",
                             n.Url("/webapi/"), pub::Sprintf("ws://127.0.0.1:%d/ws/", n.port)});
    int rc = node.Wait(60s);
    EXPECT_EQ(rc, 0) << node.Output();
    EXPECT_NE(node.Output().find("ok "), std::string::npos) << node.Output();
  }
  if (tests::FindTool("curl").empty()) GTEST_SKIP() << "curl is not installed";
  // The policy file: exact bytes and the header, for GET and POST.
  for (const char* method : {"GET", "POST"}) {
    auto r = tests::RunCommand("curl -s -i -X " + std::string(method) + " " +
                               n.Url("/webapi/crossdomain.xml"));
    size_t head = r.output.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << r.output;
    EXPECT_EQ(r.output.substr(head + 4), platform::hprose::CrossDomainPolicy()) << method;
    EXPECT_NE(r.output.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << r.output;
  }
  EXPECT_TRUE(Logs()->Has("[net]/CrossDomain.xml"));
  // A call over HTTP, compressed for a client that accepts gzip.
  auto r = tests::RunCommand(
      "curl -s -i --compressed --data-binary 'Cs4\"Echo\"a1{s5\"hello\"}z' " + n.Url("/webapi/"));
  EXPECT_NE(r.output.find("Content-Encoding: gzip"), std::string::npos) << r.output;
  EXPECT_TRUE(r.output.ends_with("\r\n\r\nRs5\"hello\"z")) << r.output;
  // Any path under the subtree reaches RPC (a GET lists the functions).
  r = tests::RunCommand("curl -s " + n.Url("/webapi/x"));
  EXPECT_TRUE(r.output.starts_with("Fa")) << r.output;
  EXPECT_NE(r.output.find("\"RunScript\""), std::string::npos) << r.output;
  r = tests::RunCommand("curl -s -o /dev/null -w '%{http_code} %{redirect_url}' " +
                        n.Url("/webapi"));
  EXPECT_EQ(r.output, pub::Sprintf("301 http://127.0.0.1:%d/webapi/", n.port));
  // A body beyond the RPC limit is refused before it is read whole.
  Settings small = TestSettings();
  small.MaxRpcMessage = 1000;
  TestNode m(small);
  ASSERT_TRUE(m.Start());
  r = tests::RunCommand(
      "bash -c \"curl -s -o /dev/null -w '%{http_code}' --data-binary @<(head -c 5000 /dev/zero) " +
      m.Url("/webapi/") + "\"");
  EXPECT_EQ(r.output, "413");
}

TEST(Net, NodeLoginBetweenThreeNodes) {
  TestNode a, b, c;
  ASSERT_TRUE(a.Start());
  auto client = platform::hprose::Client::New(a.Url("/webapi/"));
  ASSERT_TRUE(client);
  auto login = [&](const std::string& token) -> Result<std::string> {
    Value arg(token);
    auto r = (*client)->Invoke("NLogin", std::span<const Value>(&arg, 1));
    if (!r) return pub::Fail(r.error());
    if (r->kind() != platform::value::Kind::Record && r->kind() != platform::value::Kind::Map)
      return pub::FailText("not a record");
    Value sid = r->Get("Sid");
    if (sid.IsNull()) sid = r->Get("sid");
    return sid.kind() == platform::value::Kind::Text ? sid.AsText() : std::string();
  };
  auto userOf = [&](const std::string& sid) { return a.bus.GetUidFromSession(sid); };

  auto tb = b.bus.SignTavmiraLoginPPT(a.bus.GetID(), 3600);
  auto tc = c.bus.SignTavmiraLoginPPT(a.bus.GetID(), 3600);
  ASSERT_TRUE(tb && tc);
  auto sb = login(*tb), sb2 = login(*tb), sc = login(*tc);
  ASSERT_TRUE(sb) << sb.error().Error_();
  ASSERT_TRUE(sb2 && sc);
  EXPECT_NE(*sb, *sb2);
  EXPECT_NE(*sb, *sc);
  EXPECT_EQ(userOf(*sb).value_or(""), b.bus.GetID());
  EXPECT_EQ(userOf(*sb2).value_or(""), b.bus.GetID());
  EXPECT_EQ(userOf(*sc).value_or(""), c.bus.GetID());
  EXPECT_TRUE(Logs()->Has("[net]NLogin nodeid=" + b.bus.GetID()));
  // The reply leaves Services empty.
  auto direct = a.net->NLogin(*tb);
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->Services.empty());

  int64_t sessions = a.bus.sessions->GetActiveSession();
  std::string tampered = *tb;
  size_t at = tampered.find("NodeId=");
  ASSERT_NE(at, std::string::npos);
  tampered[at + 7] = tampered[at + 7] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name, token, err;
  } refused[] = {
      {"expired", *b.bus.SignPPT({{"CertFor", "Self"}, {"NodeId", a.bus.GetID()}}, -1s),
       "ppt is expired!"},
      {"tampered", tampered, ""},
      {"wrong audience", *b.bus.SignTavmiraLoginPPT(c.bus.GetID(), 3600),
       "ppt is not for this node"},
      {"unknown purpose", *b.bus.SignPPT({{"CertFor", "Other"}}, 1h), "Login type[Other] invalid"},
      {"no user", *b.bus.SignPPT({{"CertFor", "Bind"}}, 1h), "NLogin: token names no user"},
      {"not a token", "{", ""},
  };
  for (const auto& k : refused) {
    auto r = login(k.token);
    ASSERT_FALSE(r) << k.name;
    if (!k.err.empty()) {
      EXPECT_EQ(r.error().Error_(), k.err) << k.name;
    }
  }
  EXPECT_TRUE(Logs()->Has("[net]NLogin err:["));
  EXPECT_EQ(a.bus.sessions->GetActiveSession(), sessions);
  // No token text reaches the log.
  EXPECT_FALSE(Logs()->Has(tb->substr(0, 40)));
  EXPECT_FALSE(Logs()->Has(*sb));
}

TEST(Net, NetworkLoopTicks) {
  Settings s = TestSettings();
  s.NetworkPeriod = 1s;
  TestNode n(s);
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<Clock::time_point> at;
  // The second cycle lasts 2.5 periods: one tick is held and starts the third cycle at once;
  // the other is dropped.
  n.net->SetNetWork([&] {
    {
      std::lock_guard g(mu);
      at.push_back(Clock::now());
    }
    if (++calls == 2) std::this_thread::sleep_for(2500ms);
  });
  auto t0 = Clock::now();
  ASSERT_TRUE(n.Start());
  for (int i = 0; i < 600 && calls < 4; i++) std::this_thread::sleep_for(10ms);
  n.net->Close();
  n.stop.request_stop();
  EXPECT_TRUE(n.wg.WaitFor(5s));
  std::lock_guard g(mu);
  ASSERT_GE(at.size(), 4u);
  auto ms = [&](int i) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - t0).count();
  };
  EXPECT_LT(ms(0), 900);                      // at once
  EXPECT_NEAR(double(ms(1)), 1100.0, 300.0);  // the first tick
  EXPECT_NEAR(double(ms(2)), 3600.0, 300.0);  // the held tick, as the long cycle ends
  EXPECT_NEAR(double(ms(3)), 4100.0, 300.0);  // the next tick on the grid
}

}  // namespace
}  // namespace tavmira::tnet
