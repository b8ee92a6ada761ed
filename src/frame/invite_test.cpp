// Invitations and domains through the facade of a whole server pass with its real node network:
// who may invite, the domain operations by session, and "/" dispatched by host name.
#include "tnet/invite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "frame/ops/webapi.h"
#include "frame/server.h"
#include "frame/testing/fakes.h"
#include "frame/testing/ids.h"
#include "platform/value/record.h"
#include "pub/store.h"
#include "tests/common/helpers.h"
#include "tnet/domain.h"
#include "tnet/records.h"

namespace tavmira::frame {
namespace {

using namespace std::chrono_literals;
namespace pv = platform::value;

using testids::kAlice;
using testids::kOwner;

// Fixture that owns one server. The constructor wires the services, Start runs the server on a
// background thread, and Call and Err go straight to the facade in process, without HTTP. Members
// are destroyed in reverse order, so api, built on *s, goes before s, and dir goes last.
struct InviteServer {
  tests::TempDir dir{"frame-invite"};
  uint16_t port = tests::FreePort();
  std::unique_ptr<TavmiraServer> s;
  std::unique_ptr<WebApi> api;
  std::future<Status> done;
  std::filesystem::path cwd = std::filesystem::current_path();

  InviteServer() {
    Services m = DefaultServices();
    // Makes kOwner the system owner and kAlice a plain known user; the permission checks in both
    // tests rest on this split.
    m.owners = [](TavmiraServer&) {
      return std::make_shared<NoOwners>(kOwner, std::vector<std::string>{kAlice});
    };
    m.net = [](TavmiraServer& srv) { return NewTnetNet(srv, "127.0.0.1"); };
    // The hooks must be set before this line, since m is moved into the server.
    s = TavmiraServer::InitServer(std::move(m));
    s->SetStartPath(dir.File("tavmira"));
    api = std::make_unique<WebApi>(*s);
  }
  ~InviteServer() {
    // The future is valid only after Start, so a fixture that never started skips the shutdown.
    // The wait must end before the members go, because the running task uses s through this.
    if (done.valid()) {
      (void)s->Exit();
      done.wait();
    }
    // Restored in the destructor body, hence before dir's own destructor runs.
    std::filesystem::current_path(cwd);
  }
  // Polls up to 100 times with 50 ms pauses, so it gives up after about five seconds. A run that
  // fails early is also reported only as false after that time; its Status stays unread in done.
  bool Start() {
    // LogConfig is JSON text inside a JSON string, which is why its inner quotes keep their
    // backslashes.
    std::string cfg = "{\"ServicePort\":" + std::to_string(port) +
                      R"(,"LogConfig":"{\"level\":5}","NoStart":["checkmac"]})";
    // cfg is captured by value because the task outlives this call. The async policy forces a
    // thread; a deferred task would not run until the wait in the destructor, and the polling
    // below would time out.
    done = std::async(std::launch::async, [this, cfg] { return s->RunByCfg(cfg); });
    for (int i = 0; i < 100; i++) {
      if (s->GetServerState().GetState() == StateRunning) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  Result<std::vector<Value>> Call(const std::string& name, std::vector<Value> args) {
    return api->Call(name, args);
  }
  // Success gives an empty string, so one comparison checks either the exact error or that there
  // was none.
  std::string Err(const std::string& name, std::vector<Value> args) {
    auto r = api->Call(name, args);
    return r ? "" : r.error().String();
  }
};

TEST(FrameInvite, InviteAndDomainsThroughTheFacade) {
  InviteServer n;
  ASSERT_TRUE(n.Start());
  auto owner = n.s->CreateSession(kOwner);
  auto alice = n.s->CreateSession(kAlice);
  ASSERT_TRUE(owner && alice);

  // Only the system owner invites; a user's try stores no code.
  std::vector<Value> args{Value(*alice), Value(uint64_t(3600)), Value(uint64_t(5)),
                          Value(int64_t(1))};
  EXPECT_EQ(n.Err("Invite", args), "5006:Insufficient permissions Run as administrator");
  auto codes = n.s->GetSysDataer().HGetAll(tnet::kNodeInvite);
  ASSERT_TRUE(codes);
  EXPECT_TRUE(codes->empty());
  // Only the session changes, so the different outcome comes from the caller alone.
  args[0] = Value(*owner);
  auto r = n.Call("Invite", args);
  ASSERT_TRUE(r) << r.error().String();
  std::string text;
  ASSERT_TRUE(pv::FromValue((*r)[0], text));
  auto info = tnet::String2InviteInfo(text);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ID, kOwner);
  // One record after one refused and one accepted call.
  EXPECT_EQ(n.s->GetSysDataer().HGetAll(tnet::kNodeInvite)->size(), 1u);
  EXPECT_EQ(n.Err("Accept", {Value("nosuchsid"), Value(text)}), "2:sid is not safe!");

  // Domains by session: set, listed, served by host name, deleted.
  api::TextMap m{{"hostid", std::string(27, 'H')}};
  EXPECT_EQ(n.Err("SetDomain", {Value(*alice), Value("h.test"), pv::ToValue(m)}), "");
  auto shown = n.Call("ShowDomain", {Value(*alice)});
  ASSERT_TRUE(shown);
  std::vector<std::string> list;
  ASSERT_TRUE(pv::FromValue((*shown)[0], list));
  EXPECT_EQ(list, std::vector<std::string>{"h.test"});
  if (!tests::FindTool("curl").empty()) {
    // The connection goes to the loopback address and only the Host header names the domain; -i
    // puts the reply headers into the output, where the ETag is looked for.
    auto c = tests::RunCommand(
        "curl -s -i -H 'Host: h.test' http://127.0.0.1:" + std::to_string(n.port) + "/");
    EXPECT_NE(c.output.find("ETag: \"h.test\"\r\n"), std::string::npos) << c.output;
  }
  // An unknown session gives a plain text here, without the "2:" code that Accept returns.
  EXPECT_EQ(n.Err("DelDomain", {Value("nosuchsid"), Value("h.test")}), "sid is valid nosuchsid");
  EXPECT_EQ(n.Err("DelDomain", {Value(*alice), Value("h.test")}), "");
  shown = n.Call("ShowDomain", {Value(*alice)});
  ASSERT_TRUE(shown);
  ASSERT_TRUE(pv::FromValue((*shown)[0], list));
  EXPECT_TRUE(list.empty());
}

// The variables of domains and of the node itself, answered by the node network.
TEST(FrameInvite, DomainAndNodeVariables) {
  InviteServer n;
  ASSERT_TRUE(n.Start());
  auto owner = n.s->CreateSession(kOwner);
  auto alice = n.s->CreateSession(kAlice);
  ASSERT_TRUE(owner && alice);
  // Folds three outcomes into one string: "ERR " plus the call's error, "!" plus an encoding
  // error, or the value as JSON. Text values therefore keep their quotes, and an empty one reads
  // as two quote characters.
  auto var = [&](const std::string& sid, const std::string& name,
                 std::vector<std::string> args) -> std::string {
    auto r = n.Call("GetVar", {Value(sid), Value(name), pv::ToValue(args)});
    if (!r) return "ERR " + r.error().String();
    auto j = pub::Obj2Json((*r)[0]);
    if (!j) return "!" + j.error().String();
    return std::string(j->begin(), j->end());
  };
  const std::string host(27, 'H');
  // One public and one LAN address under the same id, so the "domainaddr" cases can tell which was
  // picked.
  ASSERT_TRUE(
      tnet::updateAddrs(host, tnet::RAddrs{"8.8.8.8:9000,192.168.1.5:9000,"}, n.s->GetSysDataer()));
  api::TextMap m{{"app", "x"}, {"hostid", host}, {"ver", "v1"}};
  ASSERT_EQ(n.Err("SetDomain", {Value(*alice), Value("h.test"), pv::ToValue(m)}), "");
  // With no hostid this domain leads to no node, so its address below is an empty JSON string.
  ASSERT_EQ(n.Err("SetDomain", {Value(*alice), Value("own.test"), pv::ToValue(api::TextMap{})}),
            "");

  // "dnsinfo": the stored record, by the names it is stored with; another author's is refused.
  auto stored = n.s->GetSysDataer().HGet(tnet::kDomainInfo, "h.test");
  ASSERT_TRUE(stored && !stored->empty());
  // The trailing line feeds of the stored text are dropped, as the JSON from var has none.
  std::string record = *stored;
  while (!record.empty() && record.back() == '\n') record.pop_back();
  EXPECT_EQ(var(*alice, "dnsinfo", {"h.test"}), record);
  EXPECT_NE(record.find("\"hostid\":\"" + host + "\""), std::string::npos) << record;
  // Being system owner does not help here: only the domain's author may read the record.
  EXPECT_EQ(var(*owner, "dnsinfo", {"h.test"}),
            "ERR The Owner of domain [h.test]  is user[" + std::string(kAlice) + "]");
  // An unknown domain is a null value, not an error.
  EXPECT_EQ(var(*alice, "dnsinfo", {"none.test"}), "null");
  EXPECT_EQ(var(*alice, "dnsinfo", {}), "ERR 3:error args count:0");
  EXPECT_EQ(var("nosuchsid", "dnsinfo", {"h.test"}), "ERR 2:sid is not safe!");

  // "domainaddr": the host's internet address unless a second argument other than "local"
  // asks for the LAN one.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"h.test"}, R"("8.8.8.8:9000")"},
      {{"h.test", "local"}, R"("8.8.8.8:9000")"},
      {{"h.test", "LAN"}, R"("192.168.1.5:9000")"},
      {{"h.test", ""}, R"("192.168.1.5:9000")"},
      {{"own.test"}, R"("")"},
      {{"none.test", "LAN"}, R"("")"},
      {{}, "ERR 3:error args count:0"},
  };
  // The empty session id shows that this variable needs no login, unlike "dnsinfo".
  for (const auto& c : cases)
    EXPECT_EQ(var("", "domainaddr", c.args), c.want) << testing::PrintToString(c.args);

  // "nodeinfo" is "hostinfo": the node's own id and address.
  std::string info = var("", "hostinfo", {});
  EXPECT_EQ(var("", "nodeinfo", {}), info);
  // Two equal failures would pass the comparison above, so an error is ruled out separately.
  EXPECT_EQ(info.find("ERR"), std::string::npos) << info;
  EXPECT_NE(info.find("\"Id\":\"" + n.s->GetNet()->Node()->GetOwnerID() + "\""), std::string::npos)
      << info;
}

}  // namespace
}  // namespace tavmira::frame
