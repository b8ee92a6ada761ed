// The node network, messages and user removal through the facade of a whole server pass with
// its real node network and user registry: who may do what, and the "/getnodeip" replies.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "api/types.h"
#include "frame/server.h"
#include "frame/webapi.h"
#include "platform/value/record.h"
#include "tests/common/helpers.h"

namespace tavmira::frame {
namespace {

using namespace std::chrono_literals;
namespace pv = platform::value;

struct NetApiNode {
  tests::TempDir dir{"frame-netapi"};
  uint16_t port = tests::FreePort();
  std::unique_ptr<TavmiraServer> s;
  std::unique_ptr<WebApi> api;
  std::future<Status> done;
  std::filesystem::path cwd = std::filesystem::current_path();

  NetApiNode() {
    Services m = DefaultServices();
    m.net = [](TavmiraServer& srv) { return NewTnetNet(srv, "127.0.0.1"); };
    s = TavmiraServer::InitServer(std::move(m));
    s->SetStartPath(dir.File("tavmira"));
    api = std::make_unique<WebApi>(*s);
  }
  ~NetApiNode() {
    if (done.valid()) {
      (void)s->Exit();
      done.wait();
    }
    std::filesystem::current_path(cwd);
  }
  bool Start() {
    std::string cfg = "{\"ServicePort\":" + std::to_string(port) +
                      R"(,"LogConfig":"{\"level\":3}","NoStart":["checkmac"]})";
    done = std::async(std::launch::async, [this, cfg] { return s->RunByCfg(cfg); });
    return s->GetServerState().Wait(StateRunning, 100);
  }
  Result<std::vector<Value>> Call(const std::string& name, std::vector<Value> args) {
    return api->Call(name, args);
  }
  std::string Err(const std::string& name, std::vector<Value> args) {
    auto r = api->Call(name, args);
    return r ? "" : r.error().String();
  }
  // A new user and a login session of it.
  std::pair<std::string, std::string> User(const std::string& name) {
    auto r = Call("Register", {pv::ToValue(std::vector<std::string>{name, "pw"})});
    std::string uid;
    if (r && !r->empty()) (void)pv::FromValue((*r)[0], uid);
    auto l =
        Call("Login", {Value(name), Value("pw"), pv::ToValue(std::vector<std::string>{"byname"})});
    api::LoginReply reply;
    if (l && !l->empty()) (void)pv::FromValue((*l)[0], reply);
    return {uid, reply.Sid};
  }
  std::string Curl(const std::string& query) {
    return tests::RunCommand("curl -s -i 'http://127.0.0.1:" + std::to_string(port) + query + "'")
        .output;
  }
};

// The body after the header block of a curl -i output.
std::string BodyOf(const std::string& out) {
  auto p = out.find("\r\n\r\n");
  return p == std::string::npos ? out : out.substr(p + 4);
}

TEST(FrameNetApi, AddressesTunnelsAndGetNodeIP) {
  NetApiNode n;
  ASSERT_TRUE(n.Start());
  auto [alice, asid] = n.User("alice");
  ASSERT_FALSE(asid.empty());
  auto owner = n.s->CreateSession(n.s->GetSystemID());
  ASSERT_TRUE(owner);

  EXPECT_EQ(n.Err("UpdateAddrs", {Value("nosuchsid"), pv::ToValue(std::vector<std::string>{"x"})})
                .substr(0, 2),
            "2:");
  EXPECT_EQ(
      n.Err("UpdateAddrs", {Value(asid), pv::ToValue(std::vector<std::string>{"127.0.0.1:9"})}),
      "");

  // Tunnels and the external address are the owner's alone.
  const std::string denied = "5006:Insufficient permissions Run as administrator";
  EXPECT_EQ(n.Err("OpenTunnel",
                  {Value(asid), Value("http://127.0.0.1:1/"), Value("k"), Value("127.0.0.1:2")}),
            denied);
  EXPECT_EQ(n.Err("CloseTunnel", {Value(asid), Value("http://127.0.0.1:1/"), Value("k")}), denied);
  EXPECT_EQ(n.Err("SetExtAddr", {Value(asid), Value("1.2.3.4:5")}), denied);
  EXPECT_NE(n.Err("CloseTunnel", {Value(*owner), Value("http://127.0.0.1:1/"), Value("k")}),
            denied);

  if (tests::FindTool("curl").empty()) GTEST_SKIP() << "no curl";
  auto none = n.Curl("/getnodeip");
  EXPECT_NE(none.find("HTTP/1.1 200"), std::string::npos) << none;
  EXPECT_NE(none.find("Access-Control-Allow-Origin: *"), std::string::npos) << none;
  EXPECT_EQ(BodyOf(none), "\"url format: url/getnodeip?id={id}\"\n");
  auto gw = BodyOf(n.Curl("/getnodeip?id=" + alice + "&gw=TRUE"));
  ASSERT_FALSE(gw.empty());
  EXPECT_EQ(gw.front(), '[') << gw;
  EXPECT_NE(gw.find("\"127.0.0.1:9\""), std::string::npos) << gw;
  auto ip = BodyOf(n.Curl("/getnodeip?id=" + alice + "&gw=yes"));
  ASSERT_FALSE(ip.empty());
  EXPECT_EQ(ip.front(), '"') << ip;
}

TEST(FrameNetApi, MessagesRightsAndRemoval) {
  NetApiNode n;
  ASSERT_TRUE(n.Start());
  auto [alice, asid] = n.User("alice");
  auto [bob, bsid] = n.User("bob");
  ASSERT_FALSE(asid.empty() || bsid.empty());
  auto owner = n.s->CreateSession(n.s->GetSystemID());
  ASSERT_TRUE(owner);

  EXPECT_EQ(n.Err("SendMsg", {Value(asid), Value()}), "5003:Message or Msg.From is Empty");
  // A pull of zero seconds answers at once (and opens bob's queue).
  auto t0 = std::chrono::steady_clock::now();
  auto empty = n.Call("PullMsg", {Value(bsid), Value(int64_t(0))});
  ASSERT_TRUE(empty) << empty.error().String();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  // The sender is the session's user, whatever the message says.
  auto m = std::make_shared<api::Message>();
  m->From = bob;
  m->To = bob;
  m->Msg = "hi";
  EXPECT_EQ(n.Err("SendMsg", {Value(asid), pv::ToValue(m)}), "");
  auto got = n.Call("ReadMsg", {Value(bsid)});
  ASSERT_TRUE(got) << got.error().String();
  std::vector<std::shared_ptr<api::Message>> list;
  ASSERT_TRUE(pv::FromValue((*got)[0], list));
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(list[0]);
  EXPECT_EQ(list[0]->From, alice);
  EXPECT_EQ(list[0]->Msg, "hi");
  m->To = std::string(27, 'Z');
  EXPECT_EQ(n.Err("SendMsg", {Value(asid), pv::ToValue(m)}).substr(0, 5), "1010:");

  // Data rights: one's own resources always, another's only by grant.
  auto yes =
      n.Call("CheckRight", {Value(asid), Value(alice), Value("r"), Value("s"), Value(uint64_t(1))});
  ASSERT_TRUE(yes) << yes.error().String();
  bool b = false;
  ASSERT_TRUE(pv::FromValue((*yes)[0], b));
  EXPECT_TRUE(b);
  auto no =
      n.Call("CheckRight", {Value(asid), Value(bob), Value("r"), Value("s"), Value(uint64_t(1))});
  ASSERT_TRUE(no);
  ASSERT_TRUE(pv::FromValue((*no)[0], b));
  EXPECT_FALSE(b);
  EXPECT_NE(
      n.Err("Grant", {Value("nosuchsid"), Value("r"), Value("s"), Value("g"), Value(uint64_t(1))}),
      "");

  // Removal: the owner's alone, and never of the owner.
  EXPECT_EQ(n.Err("Removeuser", {Value(asid), Value(bob)}),
            "5006:Insufficient permissions Run as administrator");
  EXPECT_NE(n.Err("Removeuser", {Value(*owner), Value(n.s->GetSystemID())}), "");
  EXPECT_EQ(n.Err("Removeuser", {Value(*owner), Value(bob)}), "");
}

}  // namespace
}  // namespace tavmira::frame
