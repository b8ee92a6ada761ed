// Invitations, credit gifts and the domain registry between real nodes on loopback, each with
// its own port, database, owner key and credit manager, behind a facade of the operations the
// node network calls on other nodes; the host dispatch is checked with curl.
#include "tnet/invite.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/lservice.h"
#include "credit/credit.h"
#include "mimei/mmpub/mmpub.h"
#include "pub/gob.h"
#include "pub/json.h"
#include "tnet/domain.h"
#include "tnet/fixture_test_helper.h"
#include "user/owners.h"

namespace tavmira::tnet {
namespace {

// Calls f about every 10 ms until it holds or the time runs out. The last call after the loop
// counts a condition that came true during the final sleep, and makes f run at least once even
// with a window of zero.
template <class F>
bool Soon(F f, std::chrono::milliseconds within = 10s) {
  auto end = Clock::now() + within;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// Sets the flag on the callable itself and hands the same pointer back, so that it can wrap Fn
// inside a push_back. The facade uses it for the entries whose last parameter is api::Texts.
std::shared_ptr<platform::value::Callable> Var(std::shared_ptr<platform::value::Callable> c) {
  c->variadic = true;
  return c;
}

// The fake bus with a real credit manager signing as the node's owner, and bindings that
// name the user in "Userid".
class CreditBus : public FakeBus {
 public:
  // The signer keeps a plain pointer to this bus and the manager one to the signer, so a CreditBus
  // must stay where it was built.
  CreditBus() : signer_(this), credit_(this, &signer_) {}
  Result<std::string> AddCreditLimit(const std::string& from, const std::string& to,
                                     const std::string& kind, int64_t amount) override {
    return credit_.AddCreditLimit(from, to, kind, amount);
  }
  Status SaveCreditLimitPPT(const std::string& from, const std::string& to, const std::string& kind,
                            const std::string& grant) override {
    return credit_.SaveCreditLimitPPT(from, to, kind, grant);
  }
  // A "Bind" token names its user in a field that the signer fills in freely, so user and signer
  // can differ. GiftsEachCycle needs that to reach the signer check of NGetGift.
  Result<std::string> GetUserIDByPPT(const cryp::PPT& ppt) override {
    if (ppt.Get("CertFor") == "Bind") return ppt.Get("Userid");
    return FakeBus::GetUserIDByPPT(ppt);
  }
  // The limit of the stored grant from -> this node's... any pair; -1 when none.
  int64_t Limit(const std::string& from, const std::string& to) {
    // The grants in these tests are made with an empty kind and are found here under "traffic".
    auto g = credit_.getCreditLimit(from, to, "traffic");
    if (!g) return -1;
    std::string l = g->Get("limit");
    // The limit is decimal text inside the token. A grant without that field reads as -1, the same
    // as no grant, so a real limit of 0 stays distinct.
    return l.empty() ? -1 : std::stoll(l);
  }
  // A session of a user of this node.
  std::string UserSession(const std::string& uid) {
    std::string sid = SessionId("user" + uid);
    // The uid stored in the session is what the registry later takes as the caller: a domain set
    // with the session of "user1" gets "user1" as its author.
    auto s = GetSessionStore(sid);
    EXPECT_TRUE(s);
    EXPECT_TRUE((*s)->Set("userid", Value(uid)));
    (*s)->SessionRelease();
    return sid;
  }

 private:
  // Passes every signature on to the bus, so grants carry the node's own id as signer. Accept and
  // processGift depend on that when they compare the signer with the "from" of a grant.
  struct Signer final : user::Signer {
    explicit Signer(FakeBus* b) : b(b) {}
    std::string GetID() const override { return b->GetID(); }
    Result<std::string> SignTavmiraLoginPPT(const std::string& id, int64_t s) const override {
      return b->SignTavmiraLoginPPT(id, s);
    }
    Result<std::string> SignPPT(cryp::InfoMap info, std::chrono::nanoseconds d) const override {
      return b->SignPPT(info, d);
    }
    Status SignSignInfo(cryp::SignInfo& r, bool) const override { return b->SignSignInfo(r); }
    FakeBus* b;
  };
  // Declared before credit_, which gets its address: members are built in this order and destroyed
  // in reverse, so the signer outlives the manager.
  Signer signer_;
  credit::CreditManger credit_;
};

// A node with the facade of what other nodes call here, "/entry" echoing the headers it gets,
// "/" dispatched by host name and a "root" handler.
struct Peer {
  // Declared before net, which is given its address in init and must be gone before the bus is.
  CreditBus bus;
  std::unique_ptr<Net> net;
  WaitGroup wg;
  std::stop_source stop;
  uint16_t port = 0;
  // Raised by the thread that serves a request and read by the test's thread without the mutex,
  // hence atomic.
  std::atomic<int> serviceCalls{0};
  std::mutex mu;  // guards lastServiceText and lastServices
  std::string lastServiceText;
  api::Services lastServices;

  // Wires the node up without starting it; a test calls Start() when other nodes have to reach it.
  // The default page need not exist, since initDns goes on without one.
  explicit Peer(const std::string& page = "temp.html") {
    Logs();
    port = tests::FreePort();
    net = std::make_unique<Net>(TestSettings());
    EXPECT_TRUE(net->init(&bus, {}, "127.0.0.1", "", port, page));
    net->SetNetWork([] {});
    auto& mux = net->GetServeMux();
    EXPECT_TRUE(mux.Handle("/getnodeip",
                           [this](platform::http::ResponseWriter& w, platform::http::Request& r) {
                             (void)w.Write(*pub::ToJson(net->GetNodeIP(r.QueryValue("id"))));
                           }));
    // Writes the headers in a fixed order and leaves out absent ones, so a test can compare the
    // whole body, such as "entry /entry", then "author=user1" and so on.
    EXPECT_TRUE(
        mux.Handle("/entry", [](platform::http::ResponseWriter& w, platform::http::Request& r) {
          std::string out = "entry " + r.Path + "\n";
          for (const char* h : {"hostid", "author", "appid", "app", "url", "ver", "templateid"})
            if (auto v = r.Header.Get(h)) out += std::string(h) + "=" + std::string(*v) + "\n";
          (void)w.Write(out);
        }));
    EXPECT_TRUE(mux.Handle("/", [this](platform::http::ResponseWriter& w,
                                       platform::http::Request& r) { net->WebFuncRoot(w, r); }));
    // The fixed body "root" shows a test that no domain took the request and WebFuncRoot fell
    // through to this handler.
    net->SetHandler("root", [](platform::http::ResponseWriter& w, platform::http::Request&) {
      (void)w.Write("root");
    });
  }
  // The order matters: the net is closed and the stop requested first, then the tasks get up to 15
  // s to end, and the net is destroyed after that. The explicit reset also ends it while wg, stop
  // and the mutex still exist, which plain member destruction would take down before it.
  ~Peer() {
    net->Close();
    stop.request_stop();
    wg.WaitFor(15s);
    net.reset();
  }
  std::string Id() { return bus.GetID(); }
  std::string Addr() const { return pub::Sprintf("127.0.0.1:%d", int(port)); }
  std::string Url(const std::string& path) const { return "http://" + Addr() + path; }

  // Adds to the shared fake facade the calls that invitations, gifts and domains need. The lambdas
  // keep this pointer, so the Peer must outlive its net's service. Accept, UpdateAddrs and
  // SetDomain take the caller from a session id; NGetGift and RequestService take a signed token
  // instead, because their callers have not logged in.
  WebApi Facade() {
    using pv = platform::value::Value;
    WebApi api = FakeFacade(net.get());
    api.push_back(
        Var(Fn("GetVar", std::function<Result<pv>(std::string, std::string, api::Texts)>(
                             [this](std::string, std::string name, api::Texts) -> Result<pv> {
                               // AddNode compares this answer with the id it was asked to add and
                               // drops the handle when they differ.
                               if (name == "hostid") return pv(bus.GetID());
                               if (name == "ver") return pv("1");
                               return pub::FailText("no var " + name);
                             }))));
    api.push_back(
        Var(Fn("GetGobVar",
               std::function<Result<platform::value::Bytes>(std::string, std::string, api::Texts)>(
                   [this](std::string, std::string name,
                          api::Texts args) -> Result<platform::value::Bytes> {
                     // The test for empty args has to come before args[0] is read below; args[0]
                     // is the id of the node whose address groups are wanted.
                     if (name != "nodeaddrs" || args.empty())
                       return pub::FailText("no var " + name);
                     auto a = net->GetNodeAddrs(args[0]);
                     if (!a) return pub::Fail(a.error());
                     return pub::Obj2Gob(a->Addrs);
                   }))));
    api.push_back(Var(Fn("UpdateAddrs", std::function<Status(std::string, api::Texts)>(
                                            [this](std::string sid, api::Texts addrs) -> Status {
                                              // The addresses go under the id of the session's
                                              // user, not under one sent along, so a caller
                                              // changes its own record and no other.
                                              auto uid = bus.GetUidFromSession(sid);
                                              if (!uid) return pub::Fail(uid.error());
                                              return net->UpdateNodeAddrs(*uid, addrs);
                                            }))));
    api.push_back(Fn("Accept", std::function<Status(std::string, std::string)>(
                                   [this](std::string sid, std::string text) -> Status {
                                     // Net::Accept compares this uid with the ID inside the text,
                                     // so an answer passes only over a session of the node it
                                     // names.
                                     auto uid = bus.GetUidFromSession(sid);
                                     if (!uid) return pub::Fail(uid.error());
                                     return net->Accept(*uid, text);
                                   })));
    api.push_back(Fn("NGetGift", std::function<Result<std::string>(std::string)>(
                                     [this](std::string t) { return net->NGetGift(t); })));
    api.push_back(Fn("SetDomain", std::function<Status(std::string, std::string, api::TextMap)>(
                                      [this](std::string sid, std::string d, api::TextMap m) {
                                        return net->Dns().SetDomain(sid, d, m);
                                      })));
    // The service registry: grants what the token's text names, read as a granting node reads it.
    api.push_back(Fn("RequestService", std::function<Result<api::Services>(std::string)>(
                                           [this](std::string t) -> Result<api::Services> {
                                             // Counted before the token is read, so a refused
                                             // request counts too and a count of 0 proves that
                                             // nobody asked.
                                             serviceCalls++;
                                             auto [ppt, err] = cryp::ReadPPT(t);
                                             if (err) return pub::Fail(err);
                                             std::string text = ppt.Get("RequestService");
                                             api::Services out = app::String2Services(text).ToApi();
                                             // Text and parsed form are kept together under the
                                             // lock, so a test can check both the spelling that
                                             // was sent and what it parses to.
                                             std::lock_guard g(mu);
                                             lastServiceText = text;
                                             lastServices = out;
                                             return out;
                                           })));
    api.push_back(
        Var(Fn("Login", std::function<Result<std::shared_ptr<api::LoginReply>>(
                            std::string, std::string, api::Texts)>(
                            [this](std::string t, std::string,
                                   api::Texts kind) -> Result<std::shared_ptr<api::LoginReply>> {
                              // Logins by token are the one kind served; the empty check keeps
                              // kind[0] from being read when no kind was sent.
                              if (kind.empty() || kind[0] != "byppt")
                                return pub::FailText("login type");
                              auto r = net->NLogin(t);
                              if (!r) return pub::Fail(r.error());
                              // NLogin has accepted the token by now; it is read again for its
                              // signer, which the reply gives as the user id.
                              auto [ppt, err] = cryp::ReadPPT(t);
                              auto reply = std::make_shared<api::LoginReply>();
                              reply->Sid = r->Sid;
                              reply->Uid = ppt.GetSignerID();
                              return reply;
                            }))));
    return api;
  }
  // Hands over the wait group and the stop token by which the destructor later ends the node's
  // tasks.
  Status Start() {
    bus.SetState(StateStarting);
    return net->StartService(Facade(), &wg, stop.get_token());
  }
  // Writes the other node's address straight into this node's database, with no request between
  // them. The trailing comma closes a group of one address. A failing ASSERT leaves just this
  // function, so the test itself runs on.
  void Knows(Peer& other) { ASSERT_TRUE(updateAddrs(other.Id(), RAddrs{other.Addr() + ","}, bus)); }
  // Gives nothing both for a failed read and for an empty text, which is how useInvCode recognises
  // a missing code as well.
  std::optional<InvCodeInfo> Code(const std::string& code) {
    auto t = bus.HGet(kNodeInvite, code);
    if (!t || t->empty()) return std::nullopt;
    InvCodeInfo info;
    EXPECT_TRUE(pub::FromJson(*t, info));
    return info;
  }
  bool KnowsAddrsOf(Peer& other) {
    auto a = net->GetNodeAddrs(other.Id());
    return a && !a->Addrs.empty();
  }
};

// A text that cannot be read is recorded as a failure and gives an empty code, so the caller can
// go on without touching an empty result.
std::string CodeOf(const std::string& text) {
  auto info = String2InviteInfo(text);
  EXPECT_TRUE(info);
  return info ? info->Gift : std::string();
}

// Checks the text form there and back, then the codes as stored by a node that is never started:
// making an invitation needs no other node.
TEST(Invite, TextsAndCodes) {
  InviteInfo info{"node", {"1.2.3.4:9000,", "5.6.7.8:80,"}, "gift"};
  auto back = String2InviteInfo(info.String());
  ASSERT_TRUE(back) << back.error().Error_();
  EXPECT_EQ(back->ID, "node");
  EXPECT_EQ(back->Addrs, info.Addrs);
  EXPECT_EQ(back->Gift, "gift");
  // The full decoding fails, so String2InviteInfo falls back to the leading run "not": 3
  // characters, cut down to 3 - 3 % 4 = 0, which leaves no bytes for a record.
  EXPECT_FALSE(String2InviteInfo("not base64 !"));
  // Cut or spoiled texts fail in the record, never with a partial record.
  std::string whole = info.String();
  // The second text has 8 good characters before the "!", so the fallback decodes these to 6
  // bytes, the mere start of a record, and the record decoding refuses them.
  for (std::string bad : {whole.substr(0, whole.size() / 2), whole.substr(0, 8) + "!" + whole})
    EXPECT_FALSE(String2InviteInfo(bad)) << bad;
  // Valid base64 this time, so the refusal comes from the record decoding alone.
  EXPECT_FALSE(String2InviteInfo(pub::Base64Std("no record")));

  Peer a;
  // Same arguments twice: the codes still differ, because the clock and 16 random bytes go into
  // each.
  auto t1 = a.net->Invite(3600, 5, 0), t2 = a.net->Invite(3600, 5, 0);
  ASSERT_TRUE(t1 && t2);
  std::string c1 = CodeOf(*t1), c2 = CodeOf(*t2);
  // Accept tells a code from a grant by this length, so a code of another size would be taken for
  // an answer.
  EXPECT_EQ(c1.size(), 27u);
  EXPECT_NE(c1, c2);
  auto info1 = String2InviteInfo(*t1);
  EXPECT_EQ(info1->ID, a.Id());
  ASSERT_FALSE(info1->Addrs.empty());
  EXPECT_NE(info1->Addrs[0].find(a.Addr()), std::string::npos) << info1->Addrs[0];
  // The stored record: deadline in RFC 3339, money and count.
  auto raw = a.bus.HGet(kNodeInvite, c1);
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("\"DeadLine\":\""), std::string::npos) << *raw;
  // The order follows the Describe of InvCodeInfo, and the closing brace pins Count as the last
  // field.
  EXPECT_NE(raw->find("\"Money\":5,\"Count\":0}"), std::string::npos) << *raw;
  // Uses: no limit stays, 2 -> 1 -> gone.
  struct {
    // An after of -99 marks the row whose code must be gone. Counts of 0 and -1 mean no limit and
    // come back unchanged.
    int64_t count, after;
  } uses[] = {{0, 0}, {-1, -1}, {2, 1}, {1, -99}};
  for (auto u : uses) {
    InvCodeInfo i;
    i.Money = 1;
    i.Count = u.count;
    // Writes "c" afresh for each row. InvCodeInfoUsed works from the record passed in, not the
    // stored one, so i.Count has to match; for 2 it stores a copy of i with Count 1, whose
    // deadline is i's default and is not looked at here.
    ASSERT_TRUE(a.net->updateInvCode("c", 60, 1, u.count));
    ASSERT_TRUE(a.net->InvCodeInfoUsed("c", i));
    auto left = a.Code("c");
    if (u.after == -99) {
      EXPECT_FALSE(left) << u.count;
    } else {
      ASSERT_TRUE(left) << u.count;
      EXPECT_EQ(left->Count, u.after);
    }
  }
}

// A invites with a code of two uses: B spends the first, C the second, and D comes too late. E is
// used for the forged text and the misdirected answer, and D and E then race for a last code.
TEST(Invite, AcceptBetweenNodes) {
  Peer a, b, c, d, e;
  for (Peer* p : {&a, &b, &c, &d, &e}) ASSERT_TRUE(p->Start());
  auto text = a.net->Invite(3600, 5000, 2);
  ASSERT_TRUE(text);
  std::string code = CodeOf(*text);

  // B's owner accepts: each holds the other's addresses and grant.
  auto s = b.net->Accept(b.Id(), *text);
  // The uid was B's own id, so Accept ran its full course: fetch the grant with the code, store
  // A's addresses, save the grant, then grant A in turn and send the answer over a login at A.
  ASSERT_TRUE(s) << s.error().Error_() << Logs()->All();
  EXPECT_TRUE(b.KnowsAddrsOf(a));
  // 5000 is the Money of the code; the grant in return does not depend on it and is the fixed
  // kGiftAmount.
  EXPECT_EQ(b.bus.Limit(a.Id(), b.Id()), 5000);
  EXPECT_TRUE(a.KnowsAddrsOf(b));
  EXPECT_EQ(a.bus.Limit(b.Id(), a.Id()), kGiftAmount);
  ASSERT_TRUE(a.Code(code));
  EXPECT_EQ(a.Code(code)->Count, 1);

  // A user of C who is not its owner: C gets A's grant, A hears nothing back; the code is gone.
  s = c.net->Accept("someuser", *text);
  ASSERT_TRUE(s) << s.error().Error_();
  // "someuser" is not C's id, so Accept returns right after saving the grant, before the part that
  // grants and answers A.
  EXPECT_EQ(c.bus.Limit(a.Id(), c.Id()), 5000);
  EXPECT_FALSE(a.KnowsAddrsOf(c));
  EXPECT_FALSE(a.Code(code));
  s = d.net->Accept("someuser", *text);
  ASSERT_FALSE(s);
  // The refusal is made in A's useInvCode and travels back through the remote call, so it is
  // looked for as a part of the error.
  EXPECT_NE(s.error().Error_().find("invCode " + code + " not found"), std::string::npos)
      << s.error().Error_();
  EXPECT_TRUE(Logs()->Has("[net]Accept err="));
  // The refused request ended the walk before storeAddrs and processGift, so D kept neither
  // addresses nor a grant.
  EXPECT_FALSE(d.KnowsAddrsOf(a));
  EXPECT_EQ(d.bus.Limit(a.Id(), d.Id()), -1);

  // An expired code is refused and removed.
  auto old = a.net->Invite(0, 5000, 3);
  // A lifetime of 0 puts the deadline at the moment of creation, which is past when D's request
  // arrives. Two or three uses left make no difference: an expired code is deleted whatever its
  // Count.
  ASSERT_TRUE(old);
  s = d.net->Accept("someuser", *old);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Error_().find("invCode " + CodeOf(*old) + " expired"), std::string::npos)
      << s.error().Error_();
  EXPECT_FALSE(a.Code(CodeOf(*old)));

  // A forged text: A's id, C's address and a code C honours. C's grant is no grant of A.
  auto cText = c.net->Invite(3600, 7, 0);
  ASSERT_TRUE(cText);
  // C answers at the address and signs a grant for E, but its signer is C while the text names A.
  // Accept compares them before it stores anything, which the four checks below confirm.
  InviteInfo forged{a.Id(), {c.Addr() + ","}, CodeOf(*cText)};
  s = e.net->Accept("someuser", forged.String());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Error_().find("invitation not from node " + a.Id()), std::string::npos)
      << s.error().Error_();
  EXPECT_FALSE(e.KnowsAddrsOf(a));
  EXPECT_FALSE(e.KnowsAddrsOf(c));
  EXPECT_EQ(e.bus.Limit(a.Id(), e.Id()), -1);
  EXPECT_EQ(e.bus.Limit(c.Id(), e.Id()), -1);
  // An answer text is taken only from the node it names.
  auto grant = a.bus.AddCreditLimit(a.Id(), e.Id(), "", 9);
  // The grant is genuine and names E; what is wrong is the sender, as "someuser" is not A. Making
  // it raises A's own record for E to 9, which counts in the race below.
  ASSERT_TRUE(grant);
  InviteInfo answer{a.Id(), {a.Addr() + ","}, *grant};
  s = e.net->Accept("someuser", answer.String());
  ASSERT_FALSE(s);
  // Refused locally before any request, so the error comes back unwrapped and can be compared
  // whole.
  EXPECT_EQ(s.error().Error_(), "invitation not from node " + a.Id());
  EXPECT_EQ(e.bus.Limit(a.Id(), e.Id()), -1);

  // Two racing accepts of a code of one use: one wins.
  auto once = a.net->Invite(3600, 11, 1);
  ASSERT_TRUE(once);
  // Both start out as success, so the check below depends on each thread having written its
  // result; the threads are joined at the end of the block.
  Status r1, r2;
  {
    std::jthread t1([&] { r1 = d.net->Accept("u1", *once); });
    std::jthread t2([&] { r2 = e.net->Accept("u2", *once); });
  }
  // Both requests may reach A together, but useInvCode reads, checks and counts under one mutex,
  // so the second finds the code deleted.
  EXPECT_NE(bool(r1), bool(r2));
  // Neither held a grant of A before; the winner holds A's (E's includes A's earlier 9).
  EXPECT_EQ(d.bus.Limit(a.Id(), d.Id()) == 11, bool(r1));
  // Grants add up on A's side: 9 from the refused answer and 11 from this code make 20 for E,
  // against 11 for D. The loser still has -1.
  EXPECT_EQ(e.bus.Limit(a.Id(), e.Id()) == 20, bool(r2));
  EXPECT_FALSE(a.Code(CodeOf(*once)));
}

// Covers gifts without a code: B asks through its node map, and A answers nodes whose addresses it
// has stored.
TEST(Invite, GiftsEachCycle) {
  Peer a, b, c;
  for (Peer* p : {&a, &b, &c}) ASSERT_TRUE(p->Start());
  // B reaches A; A knows B's addresses.
  b.Knows(a);
  // Without this record NGetGift would refuse B as an unknown node, since a request without a code
  // needs stored addresses.
  a.Knows(b);
  // Puts A into B's node map, which is what startGetGiftService goes through.
  ASSERT_TRUE(b.net->GetNode(a.Id()));
  for (int cycle = 1; cycle <= 2; cycle++) {
    WaitGroup wg;
    b.net->startGetGiftService(&wg);
    // A failed request calls Done as well, so the wait only shows that the tasks ended; the limit
    // below shows that they succeeded.
    ASSERT_TRUE(wg.WaitFor(20s));
    // A new grant carries the running total: 1048576 after the first cycle, 2097152 after the
    // second.
    EXPECT_EQ(b.bus.Limit(a.Id(), b.Id()), cycle * kGiftAmount) << Logs()->All();
  }
  EXPECT_TRUE(Logs()->Has("[net]startGetGiftService node count=1"));
  // The network cycle runs the same requests.
  b.net->NetWorkCycle();
  // NetWorkCycle gives no wait group to wait on, so the third gift, 3145728 in total, is polled
  // for.
  EXPECT_TRUE(Soon([&] { return b.bus.Limit(a.Id(), b.Id()) == 3 * kGiftAmount; }));
  WaitGroup none;
  // C has met no node, so its map is empty, no task starts and nothing is added to the wait group.
  c.net->startGetGiftService(&none);
  EXPECT_TRUE(Logs()->Has("[net]startGetGiftService node count=0"));

  // The answering side's refusals.
  auto gift = [](Peer& p, cryp::InfoMap m) {
    // The asker signs with its own key, and NGetGift is called directly rather than over the
    // network, so the errors below can be compared whole.
    auto t = p.bus.SignPPT(m, 1h);
    EXPECT_TRUE(t);
    return *t;
  };
  // One character short of a code, so it is refused by length before the stored codes are read.
  std::string code26(26, 'A');
  struct {
    Peer* asker;
    cryp::InfoMap info;
    std::string err;
  } cases[] = {
      {&c, {{"CertFor", "gift"}, {"NodeId", a.Id()}}, "NGetGift: unknown node " + c.Id()},
      {&b,
       {{"CertFor", "Bind"}, {"Userid", c.Id()}},
       "ppt invalid, nodeid=" + c.Id() + " signerid=" + b.Id()},
      {&b, {{"CertFor", "gift"}, {"InvCode", code26}}, "invalid invCode " + code26},
  };
  // In turn: C signs properly, but A has no addresses of it; B signs a token that claims to be C;
  // B is known, but its code is too short.
  for (auto& k : cases) {
    auto r = a.net->NGetGift(gift(*k.asker, k.info));
    ASSERT_FALSE(r) << k.err;
    EXPECT_EQ(r.error().Error_(), k.err);
  }
  auto bad = a.net->NGetGift("not a token");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Logs()->Has("[net]ReadPPT err:["));
  // A grant for another node, or signed by another than its "from", is not stored.
  auto other = a.bus.AddCreditLimit(a.Id(), c.Id(), "", 5);
  // Properly signed by A but made out to C, so B refuses it for its "to".
  ASSERT_TRUE(other);
  auto p = b.net->processGift(*other);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Error_(), "to[" + c.Id() + "] is invalid");
  // B signs a grant that claims to come from A. The signer is checked first, so it fails although
  // its "to" is B.
  auto forged = b.bus.SignPPT({{"from", a.Id()}, {"to", b.Id()}, {"limit", "99"}}, 1h);
  p = b.net->processGift(*forged);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Error_(), "from[" + a.Id() + "] is invalid, signer is [" + b.Id() + "]");
  p = b.net->processGift("");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Error_(), "to[] is invalid");
}

// ---- domains ----

struct Page {
  // Declared before file, whose path is made from it.
  tests::TempDir dir;
  std::string file;
  Page() : file(dir.File("temp.html")) {
    // Places values both in element text and in a link's query, where escaping differs. The stream
    // is a temporary, so the file is closed before a Peer reads it.
    std::ofstream(file) << "<p id=\"ips\">{{.IPS}}</p><p>{{.RemoteIP}}</p><p>mid={{.Mid}}</p>"
                           "<a href=\"/x?a={{.AppName}}\">go</a>";
  }
};

// Connects to the peer's loopback address and sets the Host header by hand, so names need no
// resolving. The -i puts the response headers into the output. Extra goes into the command as it
// stands and must bring its own quotes.
tests::CommandResult Curl(Peer& p, const std::string& host, const std::string& path,
                          const std::string& extra = "") {
  return tests::RunCommand("curl -s -i -H 'Host: " + host + "' " + extra + " " + p.Url(path));
}
// Cuts after the first empty line, the end of the headers. Output without one comes back whole, so
// a failed request shows up in the comparison.
std::string Body(const std::string& out) {
  size_t h = out.find("\r\n\r\n");
  return h == std::string::npos ? out : out.substr(h + 4);
}

TEST(Domains, RegistryAndDispatch) {
  if (tests::FindTool("curl").empty()) GTEST_SKIP() << "curl is not installed";
  Page page;
  Peer n(page.file);
  ASSERT_TRUE(n.Start());
  auto& dns = n.net->Dns();
  std::string u1 = n.bus.UserSession("user1");
  std::string author(27, 'U');

  // An application domain: "/entry" gets the domain's fields over the client's own.
  ASSERT_TRUE(dns.SetDomain(u1, "app.test", api::TextMap{{"app", "shop"}, {"ver", "2"}}));
  // The port in the Host header does not keep "app.test" from being found, and the path and query
  // of the request give way to "/entry". The author sent by the client must lose against the
  // registered one.
  auto r = Curl(n, "app.test:80", "/some?x=1", "-H 'author: intruder'");
  std::string mid = *mimei::mmpub::CreateMID("user1", "", "app", "shop", 1);
  EXPECT_EQ(Body(r.output), "entry /entry\nauthor=user1\nappid=" + mid + "\napp=shop\nver=2\n")
      << r.output;
  // An IPv4 host and an unregistered name go to "root".
  EXPECT_EQ(Body(Curl(n, "127.0.0.1:80", "/").output), "root");
  EXPECT_EQ(Body(Curl(n, "new.test", "/").output), "root");
  // Cached as empty, then set: seen at once.
  ASSERT_TRUE(dns.SetDomain(u1, "new.test", api::TextMap{{"app", "blog"}}));
  EXPECT_NE(Body(Curl(n, "new.test", "/").output).find("app=blog"), std::string::npos);

  // A hosted domain: the host page with the host's addresses.
  std::string host(27, 'H');
  ASSERT_TRUE(updateAddrs(host, RAddrs{"a:1,b:2,"}, n.bus));
  // Names the acting uid directly, without a session. The "<" in the app name is there to test the
  // escaping in the page's link.
  ASSERT_TRUE(dns.setDomainByUid(
      host, "hosted.test", api::TextMap{{"author", author}, {"hostid", host}, {"app", "x<y"}}));
  // A path of 27 characters becomes the page's Mid; "/short" further down leaves it empty.
  r = Curl(n, "hosted.test", "/" + std::string(27, 'M'));
  EXPECT_NE(r.output.find("ETag: \"hosted.test\"\r\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Cache-Control: public\r\n"), std::string::npos) << r.output;
  auto stored = n.net->GetNodeAddrs(host);
  // The date is that of the host's stored address record, so new addresses give the page a new
  // date.
  EXPECT_NE(r.output.find("Last-Modified: " + HttpDate(stored->Time) + "\r\n"), std::string::npos)
      << r.output;
  // The same page escapes by place: quotes in text become &#34;, while "x<y" in the link's query
  // becomes x%3cy.
  EXPECT_EQ(Body(r.output),
            "<p id=\"ips\">[&#34;a:1&#34;,&#34;b:2&#34;]</p><p>127.0.0.1</p><p>mid=" +
                std::string(27, 'M') + "</p><a href=\"/x?a=x%3cy\">go</a>");
  EXPECT_NE(Body(Curl(n, "hosted.test", "/short").output).find("mid=</p>"), std::string::npos);
  EXPECT_EQ(dns.GetDomainIP("hosted.test", true), "a:1");
  EXPECT_EQ(dns.GetDomainIP("hosted.test", false), "");
  std::string lanHost(27, 'L');
  ASSERT_TRUE(updateAddrs(lanHost, RAddrs{"8.8.8.8:9000,192.168.1.5:9000,"}, n.bus));
  ASSERT_TRUE(dns.setDomainByUid(lanHost, "lan.test", api::TextMap{{"hostid", lanHost}}));
  EXPECT_EQ(dns.GetDomainIP("lan.test", false), "192.168.1.5:9000");
  EXPECT_EQ(dns.GetDomainIP("lan.test", true), "8.8.8.8:9000");
  EXPECT_EQ(dns.GetDomainIP("app.test", false), "");

  // Owner rules: another user may not take it; the host node may hand it to another author.
  std::string u2 = n.bus.UserSession("user2");
  auto s = dns.SetDomain(u2, "hosted.test", api::TextMap{{"app", "mine"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Error_(),
            "The Owner of domain [hosted.test]  is user[" + author + "] host[" + host + "]");
  std::string other(27, 'O');
  ASSERT_TRUE(
      dns.setDomainByUid(host, "hosted.test", api::TextMap{{"author", other}, {"hostid", host}}));
  // The change of author has to move the domain between the two users' lists, while the host's
  // list keeps it.
  EXPECT_EQ(*dns.ShowDomainOfUser(author), std::vector<std::string>{});
  EXPECT_EQ(*dns.ShowDomainOfUser(other), std::vector<std::string>{"hosted.test"});
  EXPECT_EQ(*dns.ShowDomainOfNode(host), std::vector<std::string>{"hosted.test"});
  // Moved to no host: the host's set loses it.
  ASSERT_TRUE(dns.setDomainByUid(other, "hosted.test", api::TextMap{{"app", "a"}}));
  EXPECT_EQ(*dns.ShowDomainOfNode(host), std::vector<std::string>{});
  auto listed = dns.ShowDomain(u1);
  ASSERT_TRUE(listed);
  // The listing promises no order, so it is sorted before the comparison.
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, (std::vector<std::string>{"app.test", "new.test"}));
  (void)readDomainInfo({{"bogus", "1"}, {"APPNAME", "x"}});
  EXPECT_TRUE(Logs()->Has("[net]unknow key=bogus"));
  EXPECT_TRUE(Logs()->Has("[net]unknow key=APPNAME"));

  // Deleting: nobody may delete an unregistered domain; only its author or host may.
  struct {
    std::string sid, domain, err;
  } dels[] = {
      {u1, "none.test", "The Owner of domain [none.test]  is user[] node[]"},
      {u2, "app.test", "The Owner of domain [app.test]  is user[user1] node[]"},
      {"nosuchsid", "app.test", "sid is valid nosuchsid"},
      {u1, "", "domain is empty"},
  };
  // A refused call must change nothing: "app.test" has to be there still for its author to delete
  // below.
  for (auto& k : dels) {
    auto e = dns.DelDomain(k.sid, k.domain);
    ASSERT_FALSE(e) << k.domain;
    EXPECT_EQ(e.error().Error_(), k.err);
  }
  ASSERT_TRUE(dns.DelDomain(u1, "app.test"));
  EXPECT_EQ(*dns.ShowDomain(u1), std::vector<std::string>{"new.test"});
  // The name was served from the registry earlier in this test, so falling back to "root" shows
  // that the deletion takes effect at once.
  EXPECT_EQ(Body(Curl(n, "app.test", "/").output), "root");
  // A uid that is given must be the author's; an empty uid skips that check. An unregistered
  // domain is a success without a value, not an error.
  auto got = dns.GetDomainInfo("user2", "new.test");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Error_(), "The Owner of domain [new.test]  is user[user1]");
  auto none = dns.GetDomainInfo("", "gone.test");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(Domains, WithoutAPage) {
  if (tests::FindTool("curl").empty()) GTEST_SKIP() << "curl is not installed";
  tests::TempDir dir;
  // The action is never closed, so the template does not parse.
  std::ofstream(dir.File("bad.html")) << "<p>{{.IPS</p>";
  Peer n(dir.File("bad.html"));
  EXPECT_TRUE(Logs()->Has("[net]TavmiraDns.Init template fail err="));
  // Built for its log line alone and never started.
  Peer missing(dir.File("none.html"));
  EXPECT_TRUE(Logs()->Has("[net]TavmiraDns.Init ReadFile(" + dir.File("none.html") + ") fail"));
  ASSERT_TRUE(n.Start());
  std::string host(27, 'H');
  ASSERT_TRUE(n.net->Dns().setDomainByUid(host, "h.test", api::TextMap{{"hostid", host}}));
  // The host page keeps its headers; its body is empty.
  auto r = Curl(n, "h.test", "/");
  EXPECT_NE(r.output.find("ETag: \"h.test\"\r\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Last-Modified"), std::string::npos) << r.output;  // no record
  EXPECT_EQ(Body(r.output), "");
  // With both a host and an application the host page wins.
  ASSERT_TRUE(
      n.net->Dns().setDomainByUid(host, "h.test", api::TextMap{{"hostid", host}, {"app", "shop"}}));
  r = Curl(n, "h.test", "/");
  EXPECT_NE(r.output.find("ETag"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("entry"), std::string::npos) << r.output;
}

// The gateway gw registers a domain for the host d; c is an ordinary node that d does not know as
// a gateway.
TEST(Domains, ThroughAGateway) {
  Peer gw, d, c;
  for (Peer* p : {&gw, &d, &c}) ASSERT_TRUE(p->Start());
  // FindGateway searches d's own set of gateways, so without this entry the request further down
  // would be refused as well.
  ASSERT_TRUE(addGateway(gw.Id(), gw.Addr(), d.bus));
  std::string sid = d.bus.UserSession("alice");

  // Its own id as gateway: refused before any request.
  auto s = d.net->SetDomainByGateway("gw.test", d.Id(), gw.Addr(), "", {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Error_(), "gateway id[" + d.Id() + "] == ownerid[" + d.Id() + "]");
  // An address that is no registered gateway is never asked.
  s = d.net->Dns().SetDomain(sid, "gw.test", api::TextMap{{"app", "x"}, {"gwaddr", c.Addr()}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Error_(), "unknown gateway " + c.Addr());
  // Both counts at 0 show that the refusal came from d's own records, before any request went out.
  EXPECT_EQ(c.serviceCalls, 0);
  EXPECT_EQ(gw.serviceCalls, 0);

  // The scheme in gwaddr does not matter: FindGateway strips it from both sides before comparing,
  // so the stored bare address matches.
  s = d.net->Dns().SetDomain(
      sid, "gw.test",
      api::TextMap{{"app", "x"}, {"gwaddr", "http://" + gw.Addr()}, {"hostaddr", d.Addr()}});
  ASSERT_TRUE(s) << s.error().Error_() << Logs()->All();
  EXPECT_EQ(gw.serviceCalls, 1);
  {
    std::lock_guard g(gw.mu);
    // The option is the bare key "count:100", not count = 100.
    EXPECT_EQ(gw.lastServiceText, "dns(count:100)");
    EXPECT_EQ(gw.lastServices, (api::Services{{"dns", {{"count:100", ""}}}}));
  }
  auto rec = gw.net->Dns().GetDomainInfo("", "gw.test");
  ASSERT_TRUE(rec && rec->has_value());
  // SetDomainByGateway writes its own node id over "hostid", while the author stays the user whose
  // session made the call on d.
  EXPECT_EQ((*rec)->HostID, d.Id());
  EXPECT_EQ((*rec)->Author, "alice");
  EXPECT_EQ((*rec)->AppName, "x");
  EXPECT_EQ(*gw.net->Dns().ShowDomainOfNode(d.Id()), std::vector<std::string>{"gw.test"});
  // Nothing of it is kept on the host itself.
  EXPECT_FALSE(d.net->Dns().GetDomainInfo("", "gw.test")->has_value());
}

TEST(Invite, AddNodeByAddress) {
  Peer a, b;
  for (Peer* p : {&a, &b}) ASSERT_TRUE(p->Start());
  // The leading comma makes an empty item, which AddNode skips, so B is the one gateway in the
  // list.
  auto s = a.net->AddNode(b.Id(), "," + b.Addr(), "");
  ASSERT_TRUE(s) << s.error().Error_() << Logs()->All();
  EXPECT_EQ(b.serviceCalls, 1);
  {
    std::lock_guard g(b.mu);
    EXPECT_EQ(b.lastServiceText, "dns(count:100)");
    EXPECT_EQ(b.lastServices, (api::Services{{"dns", {{"count:100", ""}}}}));
  }
  auto nodes = a.net->GetNodeMap();
  ASSERT_TRUE(nodes.contains(b.Id()));
  // AddNode closes the first handle, used for the service request, and keeps the logged-in one
  // open in the node map.
  EXPECT_TRUE(nodes[b.Id()]->Handler()->CanUse());
  // B now holds A's addresses, told over the logged-in handle.
  EXPECT_TRUE(b.KnowsAddrsOf(a));
  EXPECT_TRUE(Logs()->Has("[net]request service ok services="));
  // A node answering at the address as another is not installed.
  Peer c;
  ASSERT_TRUE(c.Start());
  // B answers at the address, but C is asked for. Whichever step notices it, the node map is
  // written only after the id has been confirmed.
  s = a.net->AddNode(c.Id(), b.Addr(), "");
  ASSERT_FALSE(s);
  EXPECT_FALSE(a.net->GetNodeMap().contains(c.Id()));
}

}  // namespace
}  // namespace tavmira::tnet

namespace tavmira::tnet {
namespace {

// A port that takes connections into its queue and never answers them.
struct SilentPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  SilentPort() {
    // The port stays 0, so the system picks a free one at bind; getsockname then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    // Nothing ever accepts, yet the system completes connections into this queue, so a client
    // connects and then waits for its reply.
    EXPECT_EQ(::listen(fd, 16), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Resets the waiting connections.
  void Close() {
    // Setting fd to -1 makes a second Close do nothing, which matters because the destructor calls
    // it again after a test has.
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~SilentPort() { Close(); }
};

TEST(Invite, AddNodeGatewayLimits) {
  Peer a, b;
  for (Peer* p : {&a, &b}) ASSERT_TRUE(p->Start());
  // A port nobody listens on, so connecting there fails at once instead of waiting.
  std::string closed = "127.0.0.1:" + std::to_string(tests::FreePort());

  // Nine gateways: refused before any is asked.
  std::string nine;
  // The same address nine times: AddNode counts items and does not merge equal ones, so this is
  // one past its limit of 8.
  for (int i = 0; i < 9; i++) nine += (i ? "," : "") + b.Addr();
  auto s = a.net->AddNode(b.Id(), nine, "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Error_(), "AddNode: 9 gateways, at most 8");
  EXPECT_EQ(b.serviceCalls, 0);

  // None answering: the error names no reply.
  s = a.net->AddNode(b.Id(), closed + "," + closed, "");
  ASSERT_FALSE(s);
  // The caller learns just the number tried; what went wrong at each gateway goes to the log.
  EXPECT_EQ(s.error().Error_(), "AddNode: no gateway granted the service (2 tried)");

  // A call waiting on a silent gateway keeps a second one out.
  SilentPort silent;
  std::string quiet = "127.0.0.1:" + std::to_string(silent.port);
  // Counted beforehand because earlier calls may have logged the line too. AddNode logs it while
  // holding its mutex, so one more line proves that the first call is inside.
  size_t asked = Logs()->Count("[net]request service...");
  std::jthread first([&] { (void)a.net->AddNode(b.Id(), quiet, ""); });
  ASSERT_TRUE(tests::Eventually([&] { return Logs()->Count("[net]request service...") > asked; }));
  s = a.net->AddNode(b.Id(), b.Addr(), "");
  ASSERT_FALSE(s);
  // AddNode only tries the mutex, so the second call returns at once rather than queueing behind
  // the silent gateway.
  EXPECT_EQ(s.error().Error_(), "AddNode: another call is running");
  // The reset fails the waiting request, which lets the first call end; the join makes sure its
  // mutex is free for the next one.
  silent.Close();
  first.join();

  // Past an unreachable gateway, the first one that grants the service is used.
  s = a.net->AddNode(b.Id(), closed + "," + b.Addr(), "");
  ASSERT_TRUE(s) << s.error().Error_();
  // The call that was turned away never reached B, so this is its first request in the whole test.
  EXPECT_EQ(b.serviceCalls, 1);
  // The handle carries the gateway that granted the service, the second in the list, not the
  // unreachable first.
  EXPECT_EQ(a.net->GetNodeMap()[b.Id()]->Handler()->Addr, b.Addr());
}

}  // namespace
}  // namespace tavmira::tnet
