// Node records and the offline schedule on a fake database; then real nodes on loopback, each
// with its own port, database and owner key and a facade of the operations the node network
// calls: connecting and logging in, node scripts with refused sessions and impostors, address
// updates, the offline re-check and the reverse link.
#include <gtest/gtest.h>

#include <future>

#include "pub/gob.h"
#include "pub/json.h"
#include "rpc/rpc.h"
#include "tnet/fixture_test_helper.h"

namespace tavmira::tnet {
namespace {

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Records, OfflineBackOff) {
  struct {
    int64_t retry, wait;
  } waits[] = {{0, 900},     {1, 1800},     {2, 3600},     {3, 7200},      {9, 460800},
               {10, 921600}, {11, 2592000}, {12, 2592000}, {999, 2592000}, {1000, 2592000}};
  for (auto w : waits) EXPECT_EQ(OfflineWait(w.retry), w.wait) << w.retry;
  auto big = calcOfflineScoreByRetry(1001);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Error_(), "getScore retry too large or too small 1001");
  // The next check comes back exactly; the division truncates toward zero.
  EXPECT_EQ(getUnixTimeFromScore(calcOfflineScoreByRetryAndTime(7, 1800000000)), 1800000000);
  EXPECT_EQ(getUnixTimeFromScore(-1500), OfflineScoreBase - 1);
  EXPECT_EQ(calcOfflineScoreByRetryAndTime(1000, OfflineScoreBase), -999);

  api::testing::FakeRedis db;
  ASSERT_TRUE(updateNodeOnlineTime("n", db));
  // Three failures after being online: retries 0, 1, 2 and waits of 15, 30, 60 minutes.
  for (int64_t retry = 0; retry < 3; retry++) {
    int64_t before = Now();
    ASSERT_TRUE(updateOfflineNode("n", db));
    int64_t score = db.zsets[std::string(kNodeUpdate)]["n"];
    EXPECT_EQ((-score) % 1000, retry);
    int64_t at = getUnixTimeFromScore(score);
    EXPECT_GE(at, before + OfflineWait(retry));
    EXPECT_LE(at, Now() + OfflineWait(retry));
  }
  auto info = getOfflineNodeinfo(db);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->size(), 1u);
  EXPECT_EQ((*info)[0].Id, "n");
  EXPECT_EQ((*info)[0].Retry, 2);
  // Never seen: retry 1; the count 999 goes on to 1000, 30 days, and still shows 999.
  ASSERT_TRUE(updateOfflineNode("fresh", db));
  EXPECT_EQ((-db.zsets[std::string(kNodeUpdate)]["fresh"]) % 1000, 1);
  db.zsets[std::string(kNodeUpdate)]["old"] = calcOfflineScoreByRetryAndTime(999, Now());
  EXPECT_EQ(calcOfflineRetry("old", db).value_or(-1), 1000);
  ASSERT_TRUE(updateOfflineNode("old", db));
  int64_t old = db.zsets[std::string(kNodeUpdate)]["old"];
  EXPECT_EQ((-old) % 1000, 999);
  EXPECT_GE(getUnixTimeFromScore(old), Now() + 2592000 - 2);
  // A failed read counts as retry 0.
  db.failNext = pub::Error::New("disk gone");
  EXPECT_FALSE(calcOfflineRetry("n", db));
  db.failNext = pub::Error::New("disk gone");
  ASSERT_TRUE(updateOfflineNode("x", db));
  EXPECT_EQ((-db.zsets[std::string(kNodeUpdate)]["x"]) % 1000, 0);
}

TEST(Records, AddressRecords) {
  EXPECT_EQ(HttpDate(SysTime(std::chrono::seconds(1797241085))), "Mon, 14 Dec 2026 09:38:05 GMT");
  EXPECT_EQ(ParseHttpDate("Mon, 14 Dec 2026 09:38:05 GMT"),
            SysTime(std::chrono::seconds(1797241085)));
  EXPECT_FALSE(ParseHttpDate("1.2.3.4:9000,"));

  api::testing::FakeRedis db;
  RAddrs groups{"1.2.3.4:9000,", "5.6.7.8:9000,"};
  ASSERT_TRUE(updateAddrs("n", groups, db));
  ASSERT_TRUE(updateAddrs("n", groups, db));
  // Stored once, online twice.
  EXPECT_EQ(std::count(db.calls.begin(), db.calls.end(), "HSet"), 1);
  EXPECT_EQ(std::count(db.calls.begin(), db.calls.end(), "ZAdd"), 2);
  auto got = getAddrsFromDbExt("n", db);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Addrs, groups);
  EXPECT_LE(std::chrono::abs(got->Time - std::chrono::system_clock::now()), 5s);
  EXPECT_EQ(getNodeIP("n", db), "1.2.3.4:9000,");
  EXPECT_EQ(getExtAddress("n", db), "1.2.3.4:9000");
  // One item less is unchanged only when the missing one is the time.
  EXPECT_EQ(addrsIsModify("n", groups, db).value_or(true), false);
  EXPECT_EQ(addrsIsModify("n", {"1.2.3.4:9000,"}, db).value_or(false), true);
  // A record whose last item is no time is read whole, dated 2019-01-01.
  db.hashes[std::string(kNet2Ips)]["old"] = R"(["10.0.0.1:9000,"])";
  got = getAddrsFromDbExt("old", db);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Addrs, RAddrs{"10.0.0.1:9000,"});
  EXPECT_EQ(got->Time, SysTime(std::chrono::seconds(1546300800)));
  EXPECT_EQ(getExtAddress("old", db), "");
  // An empty list keeps only the time; no list removes record and score.
  ASSERT_TRUE(updateAddrs("e", RAddrs{}, db));
  EXPECT_EQ(pub::Sprintf("%d", int64_t(db.hashes[std::string(kNet2Ips)]["e"].size())), "33");
  ASSERT_TRUE(updateAddrs("n", std::nullopt, db));
  EXPECT_EQ(db.hashes[std::string(kNet2Ips)].count("n"), 0u);
  EXPECT_EQ(db.zsets[std::string(kNodeUpdate)].count("n"), 0u);
  EXPECT_TRUE(getAddrsFromDbExt("none", db)->Addrs.empty());
}

// ---- nodes on loopback ----

template <class F>
bool Eventually(F f, std::chrono::milliseconds within = 10s) {
  auto end = Clock::now() + within;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

std::shared_ptr<platform::value::Callable> Variadic(std::shared_ptr<platform::value::Callable> c) {
  c->variadic = true;
  return c;
}

// A node with the facade of the operations the node network calls on other nodes, and the
// routes "/getip", "/getnodeip" and "/rws/" as the server gives them.
struct FullNode : TestNode {
  std::atomic<int> logins{0};
  std::string hostid;  // what "hostid" answers: the node's own id unless set

  std::mutex mu;           // guards lastCaller
  std::string lastCaller;  // the address "/getip" saw last

  explicit FullNode(Settings s = TestSettings()) : TestNode(s) { Mount(); }
  void Mount() {
    auto& mux = net->GetServeMux();
    EXPECT_TRUE(
        mux.Handle("/getip", [this](platform::http::ResponseWriter& w, platform::http::Request& r) {
          std::string ip = r.RemoteAddr.substr(0, r.RemoteAddr.rfind(':'));
          {
            std::lock_guard g(mu);
            lastCaller = ip;
          }
          (void)w.Write(*pub::ToJson("ip=[" + ip + "];mac=[00-00-00-00-00-00]"));
        }));
    EXPECT_TRUE(mux.Handle("/getnodeip",
                           [this](platform::http::ResponseWriter& w, platform::http::Request& r) {
                             (void)w.Write(*pub::ToJson(net->GetNodeIP(r.QueryValue("id"))));
                           }));
    EXPECT_TRUE(net->InitRevRpcService(
        "/rws/", [this](const platform::http::Request& r, std::shared_ptr<rpc::RevWsClient> c) {
          return net->AcceptRevLink(r, c);
        }));
  }
  WebApi Facade() {
    using pv = platform::value::Value;
    WebApi api = FakeFacade(net.get());
    for (auto& f : api)
      if (f->name == "NLogin") {
        auto inner = f;
        f = Fn("NLogin",
               std::function<Result<std::shared_ptr<api::NodeLoginReply>>(std::string)>(
                   [this, inner](std::string t) -> Result<std::shared_ptr<api::NodeLoginReply>> {
                     logins++;
                     auto r = net->NLogin(t);
                     if (!r) return pub::Fail(r.error());
                     return std::make_shared<api::NodeLoginReply>(std::move(*r));
                   }));
      }
    api.push_back(
        Variadic(Fn("GetVar", std::function<Result<pv>(std::string, std::string, api::Texts)>(
                                  [this](std::string, std::string name, api::Texts) -> Result<pv> {
                                    if (name == "hostid")
                                      return pv(hostid.empty() ? bus.GetID() : hostid);
                                    if (name == "ver") return pv("1");
                                    return pub::FailText("no var " + name);
                                  }))));
    api.push_back(Variadic(
        Fn("GetGobVar",
           std::function<Result<platform::value::Bytes>(std::string, std::string, api::Texts)>(
               [this](std::string, std::string name,
                      api::Texts args) -> Result<platform::value::Bytes> {
                 if (name != "nodeaddrs" || args.empty()) return pub::FailText("no var " + name);
                 auto a = net->GetNodeAddrs(args[0]);
                 if (!a) return pub::Fail(a.error());
                 return pub::Obj2Gob(a->Addrs);
               }))));
    api.push_back(
        Variadic(Fn("UpdateAddrs", std::function<Status(std::string, api::Texts)>(
                                       [this](std::string sid, api::Texts addrs) -> Status {
                                         auto uid = bus.GetUidFromSession(sid);
                                         if (!uid) return pub::Fail(uid.error());
                                         return net->UpdateNodeAddrs(*uid, addrs);
                                       }))));
    return api;
  }
  Status StartFull() {
    bus.SetState(StateStarting);
    return net->StartService(Facade(), &wg, stop.get_token());
  }
  std::string Addr() const { return pub::Sprintf("127.0.0.1:%d", int(port)); }
  // Records another node's groups in this node's database.
  void Knows(FullNode& other, RAddrs groups) {
    ASSERT_TRUE(updateAddrs(other.bus.GetID(), groups, bus));
  }
};

std::string DeadAddr() { return pub::Sprintf("127.0.0.1:%d", int(tests::FreePort())); }

TEST(Nodes, ConnectRunAndRefuse) {
  FullNode a, b, c;
  ASSERT_TRUE(a.StartFull());
  ASSERT_TRUE(b.StartFull());
  ASSERT_TRUE(c.StartFull());
  std::string idB = b.bus.GetID();
  for (std::string bad : {idB.substr(1), idB + "x"}) {
    auto s = a.net->RunNodeScript(bad, [](Node&) -> Status { return {}; });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Error_(), "RunNodeScript node:" + bad);
  }
  auto none = a.net->GetNode(idB);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Error_(), "node addrs is empty");

  // A refused address and B in one group: the refusal is no answer, B's login wins.
  a.Knows(b, {DeadAddr() + "," + b.Addr() + ","});
  auto n = a.net->GetNode(idB);
  ASSERT_TRUE(n) << n.error().Error_();
  EXPECT_EQ((*n)->GetOnlineAddr(), b.Addr());
  EXPECT_EQ((*n)->Handler()->Uid, idB);
  // The login put B online in A's schedule.
  EXPECT_TRUE(Eventually([&] { return a.bus.Score(idB).value_or(-1) > 0; }));
  // The cached node answers without reading the database.
  size_t calls = a.bus.Calls();
  auto again = a.net->GetNode(idB);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), n->get());
  EXPECT_EQ(a.bus.Calls(), calls);
  EXPECT_EQ(b.logins, 1);

  // A refused session: two refusals run the script three times with two new logins.
  int runs = 0;
  auto s = a.net->RunNodeScript(idB, [&](Node& node) -> Status {
    if (++runs <= 2) return pub::Fail(pub::ErrSidNotSafe);
    auto h = node.Handler();
    auto v = h->WebApiStub->VarActStub.GetVar(h->Sid, "hostid", {});
    if (!v) return pub::Fail(v.error());
    return v->AsText() == node.GetOwnerID() ? Status{} : pub::FailText("wrong node");
  });
  EXPECT_TRUE(s) << s.error().Error_();
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(b.logins, 3);
  runs = 0;
  s = a.net->RunNodeScript(idB, [&](Node&) -> Status {
    runs++;
    return pub::Fail(pub::ErrSidNotSafe);
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Error_(), "2:sid is not safe!");
  EXPECT_EQ(runs, 3);

  // An impostor: C answers at the address A has for D (C's "hostid" is its own id).
  FullNode d;
  a.Knows(d, {c.Addr() + ","});
  auto imp = a.net->GetNode(d.bus.GetID());
  ASSERT_FALSE(imp);
  EXPECT_EQ(imp.error().Error_(), "node cannot connect");
  EXPECT_TRUE(Logs()->Has("[net]GetStubByPPT err=[ppt is not for this node]"));
  EXPECT_LT(a.bus.Score(d.bus.GetID()).value_or(1), 1);  // offline now
  // One that takes the token but says it is another node is not used either.
  c.hostid = idB;
  a.Knows(c, {c.Addr() + ","});
  imp = a.net->GetNode(c.bus.GetID());
  ASSERT_FALSE(imp);
  EXPECT_EQ(imp.error().Error_(), "node cannot connect");
  EXPECT_TRUE(Logs()->Has("[net]GetNode id mismatch " + c.bus.GetID() + " " + idB));
  c.hostid.clear();

  // Groups a peer sends: only address lists are stored.
  RAddrs many(17, "1.2.3.4:9000,");
  struct {
    RAddrs groups;
    bool ok;
  } sent[] = {
      {{"1.2.3.4:9000,", "gw.example:80,,"}, true},
      {{"[::1]:9000,"}, true},
      {{"1.2.3.4:9000,x y"}, false},
      {{"1.2.3.4:99999"}, false},
      {{std::string(1025, 'a')}, false},
      {many, false},
  };
  for (const auto& k : sent) {
    auto r = a.net->UpdateNodeAddrs(c.bus.GetID(), k.groups);
    EXPECT_EQ(bool(r), k.ok) << k.groups[0].substr(0, 40);
    if (!r) {
      EXPECT_EQ(r.error().Error_(), "invalid addrs");
    }
  }
  EXPECT_EQ(a.net->GetNodeAddrs(c.bus.GetID())->Addrs, RAddrs{"[::1]:9000,"});

  // B broadcasts its groups to A over A's own operation.
  b.Knows(a, {a.Addr() + ","});
  ASSERT_TRUE(b.net->GetNode(a.bus.GetID()));
  EXPECT_TRUE(Eventually([&] { return b.bus.Score(a.bus.GetID()).value_or(-1) > 0; }));
  ASSERT_TRUE(b.net->BroadcastAddres());
  EXPECT_EQ(a.net->GetNodeAddrs(idB)->Addrs, RAddrs{b.Addr() + ","});
  auto info = a.net->GetOnlineNodeInfo();
  ASSERT_FALSE(info.empty());
}

TEST(Nodes, OfflineCheckWalk) {
  FullNode a, b;
  ASSERT_TRUE(a.StartFull());
  ASSERT_TRUE(b.StartFull());
  auto& z = a.bus.db.zsets[std::string(kNodeUpdate)];
  auto offline = [&](const std::string& id, int64_t at, int64_t retry) {
    std::lock_guard g(a.bus.dbMu);
    z[id] = calcOfflineScoreByRetryAndTime(retry, at);
  };
  auto retry = [&](const std::string& id) {
    std::lock_guard g(a.bus.dbMu);
    return z.count(id) ? (-z[id]) % 1000 : -1;
  };
  std::string dead = DeadAddr() + ",";
  // Three offline nodes, the first two overdue, the third due in an hour; an online one.
  for (const char* id : {"n1", "n2", "n3"}) ASSERT_TRUE(updateAddrs(id, RAddrs{dead}, a.bus));
  offline("n1", Now() - 100, 0);
  offline("n2", Now() - 50, 4);
  offline("n3", Now() + 3600, 1);
  ASSERT_TRUE(a.net->CheckOfflineNode(5));
  EXPECT_EQ(retry("n1"), 1);
  EXPECT_EQ(retry("n2"), 5);
  EXPECT_EQ(retry("n3"), 1);
  EXPECT_TRUE(Logs()->Has("[net]CheckOfflineNode checkAndUpdateNodeAddrs node[n1] cannot connect"));
  // The earliest due in an hour still leads the walk; the next, due in two, stops it.
  offline("n1", Now() + 3600, 1);
  offline("n2", Now() + 7200, 1);
  {
    std::lock_guard g(a.bus.dbMu);
    z.erase("n3");
  }
  ASSERT_TRUE(a.net->CheckOfflineNode(5));
  EXPECT_EQ(retry("n1"), 2);
  EXPECT_EQ(retry("n2"), 1);
  // A node without addresses leaves the schedule.
  offline("gone", Now() - 10000, 0);
  ASSERT_TRUE(a.net->CheckOfflineNode(5));
  EXPECT_EQ(retry("gone"), -1);
  EXPECT_TRUE(Logs()->Has("[net]addrs is empty! id=gone"));
  // A node that answers gives its addresses, and is online again.
  std::string idB = b.bus.GetID();
  ASSERT_TRUE(updateAddrs(idB, RAddrs{b.Addr() + ","}, b.bus));
  ASSERT_TRUE(updateAddrs(idB, RAddrs{dead, b.Addr() + ","}, a.bus));
  offline(idB, Now() - 20000, 3);
  ASSERT_TRUE(a.net->CheckOfflineNode(5));
  EXPECT_GT(a.bus.Score(idB).value_or(-1), 0);
  EXPECT_EQ(a.net->GetNodeAddrs(idB)->Addrs, RAddrs{b.Addr() + ","});
}

TEST(Nodes, ReverseLink) {
  FullNode a, d;
  ASSERT_TRUE(a.StartFull());
  ASSERT_TRUE(d.StartFull());
  std::string idA = a.bus.GetID(), idD = d.bus.GetID();
  // A has D only at a closed port; D reaches A.
  a.Knows(d, {DeadAddr() + ","});
  d.Knows(a, {a.Addr() + ","});
  ASSERT_TRUE(d.net->GetNode(idA));
  ASSERT_TRUE(Eventually([&] { return d.bus.Score(idA).value_or(-1) > 0; }));
  auto hostidOverLink = [&]() -> Status {
    return a.net->RunNodeScript(idD, [&](Node& n) -> Status {
      auto h = n.Handler();
      if (!h->Addr.empty()) return pub::FailText("not over the link");
      auto v = h->WebApiStub->VarActStub.GetVar(h->Sid, "hostid", {});
      if (!v) return pub::Fail(v.error());
      return v->AsText() == idD ? Status{} : pub::FailText("wrong node");
    });
  };
  for (int cycle = 0; cycle < 2; cycle++) {
    d.net->NetWorkCycle();
    // A logs into D over the link and keeps that handle.
    ASSERT_TRUE(Eventually([&] {
      auto n = a.net->GetNodeMap()[idD];
      auto h = n ? n->Handler() : nullptr;
      return h && h->CanUse();
    })) << cycle;
    auto s = hostidOverLink();
    ASSERT_TRUE(s) << s.error().Error_();
    auto nodeA = d.net->GetNodeMap()[idA];
    ASSERT_TRUE(nodeA);
    std::shared_ptr<api::RevService> link;
    {
      std::shared_lock g(nodeA->sLock);
      link = nodeA->rws;
    }
    ASSERT_TRUE(link);
    if (cycle == 0) {
      // A second link from D is closed at once.
      auto second = rpc::RevWsService::NewRevWsService({"ws://" + a.Addr() + "/rws/"});
      std::atomic<int> closed{0};
      std::string sid = nodeA->Handler()->Sid;
      ASSERT_TRUE(second->Start([&](auto& h) { h.push_back({"sid", sid}); }, [&] { closed++; }));
      EXPECT_TRUE(Eventually([&] { return closed == 1; }));
      EXPECT_TRUE(Logs()->Has("[net]onRClientCreate node.CanUse ok"));
      // A cycle while the link is up dials nothing.
      d.net->NetWorkCycle();
      std::shared_lock g(nodeA->sLock);
      EXPECT_EQ(nodeA->rws, link);
    }
    // The link drops: A's calls fail, the node is dialled at the next cycle.
    link->Close();
    EXPECT_TRUE(Eventually([&] {
      std::shared_lock g(nodeA->sLock);
      return nodeA->rws == nullptr;
    }));
    auto after = hostidOverLink();
    EXPECT_FALSE(after);
  }
  // A link whose session names no node is refused.
  auto stranger = rpc::RevWsService::NewRevWsService({"ws://" + a.Addr() + "/rws/"});
  std::atomic<int> closed{0};
  ASSERT_TRUE(stranger->Start([](auto& h) { h.push_back({"sid", "nobody"}); }, [&] { closed++; }));
  EXPECT_TRUE(Eventually([&] { return closed == 1; }));
  EXPECT_TRUE(Logs()->Has("[rpc]service.onRClientCreate auth fail close [net]auth fail"));
  EXPECT_FALSE(Logs()->Has("RevRpc set sid=" + d.net->GetNodeMap()[idA]->Handler()->Sid));
}

// A dialler that never answers the login over its link: the link closes once the bound has
// passed, or at once when the node network ends, and the login task ends with it.
TEST(Nodes, ReverseLinkLoginIsBounded) {
  auto quick = TestSettings();
  quick.RevLoginTimeout = 1s;
  for (bool ending : {false, true}) {
    FullNode a(ending ? TestSettings() : quick), d;
    ASSERT_TRUE(a.StartFull());
    ASSERT_TRUE(d.StartFull());
    std::string idA = a.bus.GetID(), idD = d.bus.GetID();
    a.Knows(d, {DeadAddr() + ","});
    d.Knows(a, {a.Addr() + ","});
    auto toA = d.net->GetNode(idA);
    ASSERT_TRUE(toA);
    std::string sid = (*toA)->Handler()->Sid;

    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    std::atomic<int> asked{0};
    WebApi silent{
        Fn("NLogin",
           std::function<Result<std::shared_ptr<api::NodeLoginReply>>(std::string)>(
               [&asked, released](std::string) -> Result<std::shared_ptr<api::NodeLoginReply>> {
                 asked++;
                 released.wait_for(10s);
                 return pub::FailText("too late");
               }))};
    auto link = rpc::RevWsService::NewRevWsService({"ws://" + a.Addr() + "/rws/"});
    link->Publish(silent);
    std::atomic<int> closed{0};
    size_t fails = Logs()->Count("[net]login fail");
    ASSERT_TRUE(link->Start([&](auto& h) { h.push_back({"sid", sid}); }, [&] { closed++; }));
    ASSERT_TRUE(Eventually([&] { return asked == 1; }));
    EXPECT_TRUE(Logs()->Has("[net]onRClientCreate 2"));
    auto t0 = Clock::now();
    if (ending) {
      EXPECT_TRUE(a.End()) << "the login task kept the wait group";
    }
    EXPECT_TRUE(Eventually([&] { return closed == 1; }, 5s)) << ending;
    EXPECT_LT(Clock::now() - t0, 4s);
    EXPECT_TRUE(Eventually([&] { return Logs()->Count("[net]login fail") > fails; }));
    auto n = a.net->GetNodeMap()[idD];
    EXPECT_FALSE(n && n->Handler() && n->Handler()->CanUse());
    release->set_value();
    link->Close();
  }
}

// ---- gateways, in a network namespace whose loopback carries internet addresses ----

namespace gw {

std::string Lan(int i) { return pub::Sprintf("198.51.100.%d", i); }

struct GwNode : FullNode {
  GwNode(int i, const std::vector<std::string>& gateways) : FullNode(AllInterfaces()) {
    lan = Lan(i);
    EXPECT_TRUE(net->init(&bus, gateways, lan, "", port, "temp.html"));
    Mount();
  }
  static tnet::Settings AllInterfaces() {
    auto s = TestSettings();
    s.ListenHost = "";  // ":" + port
    return s;
  }
  std::string Addr() const { return pub::Sprintf("%s:%d", lan, int(port)); }
  std::string lan;
};

}  // namespace gw

TEST(Gateways, InNamespace) {
  if (!std::getenv("TAVMIRA_GW_NETNS")) GTEST_SKIP() << "runs only inside the gateway test";
  gw::GwNode a(1, {});
  ASSERT_TRUE(a.StartFull());
  std::string idA = a.bus.GetID();
  // A is the gateway of B and C: registered by its "hostid".
  gw::GwNode b(2, {a.Addr()}), c(3, {a.Addr()});
  ASSERT_TRUE(b.StartFull());
  ASSERT_TRUE(c.StartFull());
  std::string idB = b.bus.GetID();
  for (auto* n : {&b, &c})
    ASSERT_TRUE(Eventually([&] { return n->net->GetNodeIP(idA) == a.Addr(); }));
  {
    std::lock_guard g(b.bus.dbMu);
    EXPECT_EQ(b.bus.db.sets[std::string(kGateway)], std::set<std::string>{idA});
  }
  EXPECT_EQ(b.net->getGatewayIPS(3), std::vector<std::string>{a.Addr()});
  // B's address as A sees it, with B's port, is B's external address.
  auto ext = b.net->CheckExtAddress();
  ASSERT_TRUE(ext) << ext.error().Error_();
  ASSERT_FALSE(ext->empty());
  {
    std::lock_guard g(a.mu);
    EXPECT_EQ(a.lastCaller, *ext);
  }
  EXPECT_EQ(b.net->GetExtAddr(), pub::Sprintf("%s:%d", *ext, int(b.port)));
  // B broadcasts its groups to A: its own list, then its gateway's.
  RAddrs groups = b.net->getSelfRAddrs(3);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_NE(groups[0].find(b.Addr() + ","), std::string::npos);
  EXPECT_EQ(groups[1], a.Addr());
  ASSERT_TRUE(b.net->BroadcastAddres());
  EXPECT_EQ(a.net->GetNodeAddrs(idB)->Addrs, groups);
  EXPECT_TRUE(Net::hasIPS(groups, a.Addr() + ","));
  // C's record of B: a dead group 0 and A; C reaches B through A's "/getnodeip".
  c.Knows(b, {gw::Lan(2) + pub::Sprintf(":%d,", int(tests::FreePort())), a.Addr() + ","});
  auto t0 = Clock::now();
  auto n = c.net->GetNode(idB);
  ASSERT_TRUE(n) << n.error().Error_();
  EXPECT_LT(Clock::now() - t0, 20s);
  EXPECT_NE(groups[0].find((*n)->GetOnlineAddr() + ","), std::string::npos)
      << (*n)->GetOnlineAddr();
}

TEST(Gateways, FourNodesInANamespace) {
  if (std::getenv("TAVMIRA_GW_NETNS")) GTEST_SKIP();
  std::string unshare = tests::FindTool("unshare"), ip = tests::FindTool("ip");
  if (unshare.empty() || ip.empty()) GTEST_SKIP() << "unshare or ip (iproute2) is missing";
  auto probe = tests::RunCommand(unshare + " -rn true 2>&1");
  if (!probe.ok()) GTEST_SKIP() << "unshare -rn is not permitted here: " << probe.output;
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = 0;
  // Nothing leaves the namespace: its loopback alone carries the four addresses.
  std::string script = ip + " link set lo up";
  for (int i = 1; i <= 4; i++) script += " && " + ip + " addr add " + gw::Lan(i) + "/32 dev lo";
  script += std::string(" && TAVMIRA_GW_NETNS=1 ") + self + " --gtest_filter=Gateways.InNamespace";
  auto r = tests::RunCommand(unshare + " -rn sh -c '" + script + "' 2>&1");
  if (!r.ok() && r.output.find("Operation not permitted") != std::string::npos)
    GTEST_SKIP() << "the namespace may not hold the addresses: " << r.output;
  EXPECT_TRUE(r.ok()) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace tavmira::tnet
