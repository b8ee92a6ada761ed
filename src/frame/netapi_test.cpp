// The node network, messages and user removal through the facade of a whole server pass with
// its real node network and user registry: who may do what, and the "/getnodeip" replies.
#include "frame/ops/netapi.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "EmailService/email.h"
#include "api/types.h"
#include "frame/ops/webapi.h"
#include "frame/server.h"
#include "frame/services.h"
#include "frame/testing/ids.h"
#include "luaApi/luaApi.h"
#include "platform/value/record.h"
#include "rpc/rpc.h"
#include "tests/common/helpers.h"
#include "tnet/records.h"
#include "tnet/tnet.h"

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
  // extra: more settings, each "\"Name\":value", joined by commas.
  bool Start(const std::string& extra = "") {
    std::string cfg = "{\"ServicePort\":" + std::to_string(port) +
                      R"(,"LogConfig":"{\"level\":3}","NoStart":["checkmac"])" +
                      (extra.empty() ? "" : "," + extra) + "}";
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

  // The counters of a tunnel: none for a server this node holds no client of.
  auto var = [&](std::vector<std::string> args) {
    return n.Call("GetVar", {Value(*owner), Value("clienttunnelinfo"), pv::ToValue(args)});
  };
  auto one = var({"http://127.0.0.1:1/"});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().String().substr(0, 2), "3:") << one.error().String();
  auto two = var({"http://127.0.0.1:1/", "k"});
  ASSERT_TRUE(two) << two.error().String();
  EXPECT_EQ((*two)[0].kind(), pv::Kind::Null);

  // Nodes waiting for their next online check, under both names: the record the offline walk
  // keeps, read back with its retry count and the time of that check.
  auto offline = [&](const char* name) {
    return n.Call("GetVar", {Value(*owner), Value(name), pv::ToValue(std::vector<std::string>{})});
  };
  auto empty = offline("nodeoffline");
  ASSERT_TRUE(empty) << empty.error().String();
  EXPECT_EQ((*empty)[0].AsList().size(), 0u);
  int64_t before = pv::Time::Now().Unix;
  ASSERT_TRUE(tnet::updateOfflineNode("NODEOFFLINE", n.s->GetSysDataer()));
  for (const char* name : {"nodeoffline", "offlinenode"}) {
    auto got = offline(name);
    ASSERT_TRUE(got) << name << " " << got.error().String();
    const auto& list = (*got)[0].AsList();
    ASSERT_EQ(list.size(), 1u) << name;
    const auto& rec = list[0].AsRecord();
    EXPECT_EQ(rec.desc->name, "OfflineNodeInfo");
    EXPECT_EQ(rec.fields[0].AsText(), "NODEOFFLINE");
    EXPECT_EQ(*rec.fields[1].ToInt(), 1);
    EXPECT_GT(rec.fields[2].AsTime().Unix, before) << name;
  }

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

namespace tavmira::frame {
namespace {

// A local HTTP peer: "/bad" answers invalid UTF-8, "/big" 17 MiB, a POST echoes its body and
// length, "/count" how many other requests came.
const char* kProxyPeer = R"PY(
import sys, http.server
n = 0
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        global n
        if self.path == "/count": return self.reply(str(n).encode())
        n += 1
        if self.path == "/big": return self.reply(b"x" * (17 << 20))
        self.reply(b"a\xffb")
    def do_POST(self):
        global n
        n += 1
        ln = int(self.headers.get("Content-Length") or "0")
        body = self.rfile.read(ln)
        self.reply(self.headers.get("X-T", "").encode() + b"|" + str(ln).encode() + b"|" + body)
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)PY";

struct ActNode : NetApiNode {
  std::string Act(const std::string& sid, const std::string& name, std::vector<std::string> args) {
    return Err("Act", {Value(sid), Value(name), pv::ToValue(args)});
  }
};

TEST(FrameNetApi, ActionsTable) {
  ActNode n;
  ASSERT_TRUE(n.Start());
  auto [alice, asid] = n.User("alice");
  auto [bob, bsid] = n.User("bob");
  auto owner = n.s->CreateSession(n.s->GetSystemID());
  ASSERT_TRUE(owner);
  const std::string denied = "5006:Insufficient permissions Run as administrator";
  struct Case {
    std::string sid, name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"nosuchsid", "warn", {"w"}, "2:sid is not safe!"},
      {asid, "warn", {"w"}, ""},
      {asid, "warn", {}, "3:error args count:0"},
      {asid, "copyfile", {"a"}, "3:error args count:1"},
      {asid, "copyfile", {"a", "b"}, "5020:Variable names unavailable:copyfile"},
      {asid, "removeuser", {bob}, denied},
      {asid, "removeuser", {}, "3:error args count:0"},
      {asid, "supersetuserinfo", {bob, "b2", "pw2", "b@x.org"}, denied},
      {*owner, "supersetuserinfo", {bob, "b2", "pw2"}, "3:error args count:3"},
      {asid, "closetunnel", {"http://127.0.0.1:1/", "k"}, denied},
      {*owner, "closetunnel", {"http://127.0.0.1:1/"}, "3:error args count:1"},
      {asid, "requestunnel", {"http://127.0.0.1:1/", "k", "127.0.0.1:2"}, denied},
      {asid, "sendmail", {"a@x", "s", "b", "text"}, denied},
      {asid, "capturemac", {"stop"}, denied},
      {*owner, "capturemac", {"start"}, "Can not start"},
      {asid, "refreshoutbandip", {}, denied},
      {*owner, "refreshoutbandip", {}, ""},
      {asid, "Warn", {"w"}, "5020:Variable names unavailable:Warn"},
      {asid, "subscrimacInfo", {}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(n.Act(c.sid, c.name, c.args), c.want) << c.name << " " << c.args.size();
  // The owner sets bob's name and password without his old one.
  EXPECT_EQ(n.Act(*owner, "supersetuserinfo", {bob, "bob2", "pw2", "b@x.org"}), "");
  auto l = n.Call("Login",
                  {Value("bob2"), Value("pw2"), pv::ToValue(std::vector<std::string>{"byname"})});
  EXPECT_TRUE(l) << l.error().String();
  EXPECT_EQ(n.Act(*owner, "removeuser", {bob}), "");
}

TEST(FrameNetApi, ServerActPrintsOneStartAndOneEndLine) {
  ActNode n;
  ASSERT_TRUE(n.Start());
  for (auto [name, args] : {std::pair<std::string, std::vector<std::string>>{"nosuch", {"k"}},
                            {"closetunnel", {"secretkey"}}}) {
    testing::internal::CaptureStdout();
    auto st = ServerAct(*n.s, name, args);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(st);
    EXPECT_EQ(out,
              "TavmiraServer.Act " + name + " args[1] ver=[V0.10.47]\r\nTavmiraServer.Act end\n");
  }
}

TEST(FrameNetApi, InfoIpUrlReplacesTheFirstPlaceholders) {
  EXPECT_EQ(InfoIpUrl("http://h/?ip={%hostip%}&id={%hostid%}&again={%hostip%}", "1.2.3.4:5,", "ID"),
            "http://h/?ip=1.2.3.4:5,&id=ID&again={%hostip%}");
  EXPECT_EQ(InfoIpUrl("", "a", "b"), "");
}

TEST(FrameNetApi, ProxyAddressFilterTable) {
  struct Case {
    const char* addr;
    bool refused;
  } cases[] = {{"169.254.169.254", true},
               {"10.1.2.3", true},
               {"127.0.0.1", true},
               {"100.64.0.1", true},
               {"172.16.5.5", true},
               {"192.168.1.1", true},
               {"224.0.0.1", true},
               {"0.0.0.0", true},
               {"::1", true},
               {"::", true},
               {"fd00::1", true},
               {"fe80::1", true},
               {"ff02::1", true},
               {"::ffff:10.0.0.1", true},
               {"8.8.8.8", false},
               {"2001:4860::8888", false}};
  for (const auto& c : cases) {
    sockaddr_storage ss{};
    if (inet_pton(AF_INET, c.addr, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
      ss.ss_family = AF_INET;
    } else {
      ASSERT_EQ(inet_pton(AF_INET6, c.addr, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr), 1);
      ss.ss_family = AF_INET6;
    }
    EXPECT_EQ(!luaApi::DeniedAddress(reinterpret_cast<sockaddr*>(&ss), {}).empty(), c.refused)
        << c.addr;
  }
}

TEST(FrameNetApi, ProxyGetAndPost) {
  tests::TempDir dir{"frame-proxy"};
  uint16_t port = tests::FreePort();
  std::string script = dir.File("peer.py");
  {
    std::ofstream f(script);
    f << kProxyPeer;
  }
  tests::Process peer("/usr/bin/python3", {script, std::to_string(port)});
  ASSERT_TRUE(tests::WaitListening(port, 10s));
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> allow{"127.0.0.1:" + std::to_string(port)};
  auto count = [&] { return ProxyGet(allow, base + "/count").value_or("?"); };

  auto g = ProxyGet(allow, base + "/bad");
  ASSERT_TRUE(g) << g.error().String();
  EXPECT_EQ(*g,
            "a\xEF\xBF\xBD"
            "b");
  std::string body =
      "a\xff"
      "b";
  auto p = ProxyPost(allow, base + "/", {{"X-T", "t1"}}, &body);
  ASSERT_TRUE(p) << p.error().String();
  EXPECT_EQ(*p,
            "t1|3|a\xff"
            "b");
  auto none = ProxyPost(allow, base + "/", {}, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "|0|");
  auto big = ProxyGet(allow, base + "/big");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().String(), "response too large");

  // Not allowed: no connection is made.
  std::string before = count();
  for (const std::string& url : {base + "/bad", "http://[::1]:" + std::to_string(port) + "/",
                                 std::string("ftp://127.0.0.1:1/")}) {
    EXPECT_FALSE(ProxyGet({}, url)) << url;
  }
  EXPECT_EQ(count(), before);
}

}  // namespace
}  // namespace tavmira::frame

namespace tavmira::frame {
namespace {

// One call of the npm client over HTTP: "OK <json>" or "ERR <text>".
std::string NpmCall(uint16_t port, const std::string& name, const std::string& args) {
  tests::NodeProcess p({tests::SourceDir() + "/tests/node/client.js", "call",
                        "http://127.0.0.1:" + std::to_string(port) + "/webapi/", name, args});
  std::string out = p.ReadUntil("\x01never", 45s);
  (void)p.Wait(5s);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string Q(const std::string& s) { return "\"" + s + "\""; }

// 100 pulls (or as many as asked) waiting on connections of their own (or perClient to a
// connection), then one write and one open on another connection: how long each took, and
// how long the pulls waited.
const char* kPullers = R"JS(
'use strict';
const hprose = require('hprose');
const [url, sid, count, perClient] = process.argv.slice(2);
setTimeout(() => { console.log('TIMEOUT'); process.exit(2); }, 40000).unref();
(async () => {
  const c = hprose.Client.create(url, []);
  const mid = await c.invoke('MMCreate', [sid, 'notes', 'db', 'm1', 2, 0]);
  const mm = await c.invoke('MMOpen', [sid, mid, 'cur']);
  const started = Date.now();
  const pulls = [];
  let p = null;
  for (let i = 0; i < Number(count || 100); i++) {
    if (i % Number(perClient || 1) === 0) {
      p = hprose.Client.create(url, []);
      p.timeout = 30000;
    }
    pulls.push(p.invoke('PullMsg', [sid, 5]).then(() => Date.now() - started,
                                                  (e) => 'ERR ' + e.message));
  }
  await new Promise((r) => setTimeout(r, 1000));
  const t0 = Date.now();
  const r = await c.invoke('Hset', [mm, 'h', 'f', 'v']);
  console.log('HSET ' + r + ' ' + (Date.now() - t0));
  // A call that runs on the call workers, unlike the data commands.
  const t1 = Date.now();
  await c.invoke('MMOpen', [sid, mid, 'cur']);
  console.log('OPEN ' + (Date.now() - t1));
  const res = await Promise.all(pulls);
  const waited = res.filter((x) => typeof x === 'number');
  const errs = res.filter((x) => typeof x !== 'number');
  console.log('PULLS ' + waited.length + ' ' + Math.min(...waited) + ' ' + (errs[0] || '-'));
  process.exit(0);
})().catch((e) => { console.log('ERR ' + e.message); process.exit(1); });
)JS";

// Runs count pulls (perClient to a connection) at url on n as bob, then checks that the
// write went through at once (and, with workers, the open that runs on the call workers) and
// that each pull waited its five seconds (less the second before the write).
void ExpectPullsLeaveCallsFree(NetApiNode& n, const std::string& url, int count, int perClient,
                               bool workers) {
  auto [bob, bsid] = n.User("bob");
  ASSERT_FALSE(bsid.empty());
  std::string script = n.dir.File("pullers.js");
  std::ofstream(script) << kPullers;
  tests::NodeProcess p({script, url, bsid, std::to_string(count), std::to_string(perClient)});
  std::string out = p.ReadUntil("PULLS", 45s);
  out += p.ReadUntil("\n", 5s);
  (void)p.Wait(5s);
  auto hset = tests::LineAfter(out, "HSET");
  ASSERT_TRUE(hset.starts_with("1 ")) << out;
  EXPECT_LT(std::stoi(hset.substr(2)), 1000) << out;
  if (workers) {
    auto open = tests::LineAfter(out, "OPEN");
    ASSERT_FALSE(open.empty()) << out;
    EXPECT_LT(std::stoi(open), 1000) << out;
  }
  auto pulls = tests::LineAfter(out, "PULLS");
  ASSERT_TRUE(pulls.starts_with(std::to_string(count) + " ")) << out;
  EXPECT_GE(std::stoi(pulls.substr(pulls.find(' ') + 1)), 4000) << out;
}

std::string WebApiUrl(const NetApiNode& n) {
  return "http://127.0.0.1:" + std::to_string(n.port) + "/webapi/";
}

TEST(FrameNetApi, WaitingPullsLeaveOtherCallsFree) {
  if (auto why = tests::NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  NetApiNode n;
  ASSERT_TRUE(n.Start());
  ExpectPullsLeaveCallsFree(n, WebApiUrl(n), 100, 1, false);
}

// Pulls over HTTP hold no worker while they wait: 200 of them on a node of 16 workers leave
// a write and an open free, and each still waits its time.
TEST(FrameNetApi, WaitingPullsOverHttpHoldNoWorker) {
  if (auto why = tests::NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  NetApiNode n;
  ASSERT_TRUE(n.Start(R"("HttpWorkers":16)"));
  ExpectPullsLeaveCallsFree(n, WebApiUrl(n), 200, 1, true);
}

// Pulls over the WebSocket hold no worker either: 300 of them, 50 to a connection, are more
// than the call workers there are (256), yet a write and an open go through at once and each
// pull still waits its time.
TEST(FrameNetApi, WaitingPullsOverTheWebSocketHoldNoWorker) {
  if (auto why = tests::NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  NetApiNode n;
  ASSERT_TRUE(n.Start());
  ExpectPullsLeaveCallsFree(n, "ws://127.0.0.1:" + std::to_string(n.port) + "/ws/", 300, 50, true);
}

// An SMTP sink that notes each greeting and each mail.
const char* kMailSink = R"PY(
import sys, json, time
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult
port, out = int(sys.argv[1]), sys.argv[2]
def note(d):
    with open(out, "a") as f: f.write(json.dumps(d) + "\n")
class H:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        note({"ehlo": hostname}); session.host_name = hostname; return responses
    async def handle_DATA(self, server, session, envelope):
        note({"rcpt": envelope.rcpt_tos, "data": envelope.original_content.decode("latin-1")})
        return "250 OK"
def auth(server, session, envelope, mechanism, data): return AuthResult(success=True)
c = Controller(H(), hostname="127.0.0.1", port=port, authenticator=auth, auth_require_tls=False)
c.start()
note({"ready": 1})
while True: time.sleep(1)
)PY";

// Line breaks as JSON writes them.
std::string JsonLines(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
  return out;
}

TEST(FrameNetApi, MailOverTheWire) {
  if (auto why = tests::NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  if (!tests::RunCommand("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null").ok())
    GTEST_SKIP() << "python3-aiosmtpd is not installed";
  tests::TempDir sinkDir{"frame-mail"};
  uint16_t smtp = tests::FreePort();
  std::string notes = sinkDir.File("notes"), script = sinkDir.File("sink.py");
  std::ofstream(script) << kMailSink;
  tests::Process sink("/usr/bin/python3", {script, std::to_string(smtp), notes});
  ASSERT_TRUE(
      tests::Eventually([&] { return tests::ReadFile(notes).find("ready") != std::string::npos; }));

  NetApiNode n;
  ASSERT_TRUE(n.Start(R"("ES":{"SmtpHost":"127.0.0.1","SmtpPort":)" + std::to_string(smtp) +
                      R"(,"UserName":"u@x.org","PassWord":"pw"})"));
  auto [alice, asid] = n.User("alice");
  auto owner = n.s->CreateSession(n.s->GetSystemID());
  ASSERT_TRUE(owner);

  // Another user relays nothing, by the operation or by the action.
  std::string mail = "[" + Q(asid) + R"(,"a@x","s","b","text"])";
  EXPECT_EQ(NpmCall(n.port, "SendMail", mail),
            "ERR 5006:Insufficient permissions Run as administrator");
  EXPECT_EQ(NpmCall(n.port, "Act", "[" + Q(asid) + R"(,"sendmail","a@x","s","b","text"])"),
            "ERR 5006:Insufficient permissions Run as administrator");
  EXPECT_EQ(tests::ReadFile(notes).find("ehlo"), std::string::npos);

  // The owner's mail: two envelope recipients, the header as given, the plain type for
  // "HTML", and a body with a "." line arriving whole.
  std::string body = "l1\r\n.\r\nl2\r\n";
  EXPECT_EQ(NpmCall(n.port, "SendMail",
                    "[" + Q(*owner) + R"(,"a@x;b@x;","Hi","l1\r\n.\r\nl2\r\n","HTML"])"),
            "OK null");
  std::string got = tests::ReadFile(notes);
  EXPECT_NE(got.find(R"("rcpt": ["a@x", "b@x"])"), std::string::npos) << got;
  std::string want = EmailService::BuildMessage("u@x.org", "a@x;b@x;", "Hi", body, "HTML");
  EXPECT_NE(got.find(JsonLines(want)), std::string::npos) << got;
  // A line feed in the subject: refused before any connection.
  auto greetings = [&] {
    std::string all = tests::ReadFile(notes);
    size_t k = 0;
    for (size_t at = all.find("ehlo"); at != std::string::npos; at = all.find("ehlo", at + 1)) k++;
    return k;
  };
  size_t before = greetings();
  auto bad = NpmCall(n.port, "SendMail", "[" + Q(*owner) + R"(,"a@x","H\ni","b","text"])");
  EXPECT_NE(bad.find("smtp: A line must not contain CR or LF"), std::string::npos) << bad;
  EXPECT_EQ(greetings(), before);
  // The action sends as the operation does.
  EXPECT_EQ(NpmCall(n.port, "Act", "[" + Q(*owner) + R"(,"sendmail","c@x","A","b","html"])"),
            "OK null");
  EXPECT_EQ(greetings(), before + 1);
}

}  // namespace
}  // namespace tavmira::frame

namespace tavmira::frame {
namespace {

// A node dialling the server's "/rws/" with a session of the server; over the link it answers
// NLogin with its own session and "hostid" with the id it claims.
struct Dialler {
  std::shared_ptr<rpc::RevWsService> svc;
  std::atomic<int> closed{0};
  std::atomic<int> logins{0};

  Dialler(uint16_t port, const std::string& sid, const std::string& hostid) {
    svc = rpc::RevWsService::NewRevWsService({"ws://127.0.0.1:" + std::to_string(port) + "/rws/"});
    rpc::WebApi api;
    api.push_back(pv::MakeCallable(
        "NLogin", std::function<Result<std::shared_ptr<api::NodeLoginReply>>(std::string)>(
                      [this](std::string) -> Result<std::shared_ptr<api::NodeLoginReply>> {
                        logins++;
                        auto r = std::make_shared<api::NodeLoginReply>();
                        r->Sid = "session-at-the-dialler";
                        return r;
                      })));
    auto getVar = pv::MakeCallable(
        "GetVar", std::function<Result<Value>(std::string, std::string, api::Texts)>(
                      [hostid](std::string, std::string name, api::Texts) -> Result<Value> {
                        if (name == "hostid") return Value(hostid);
                        return pub::FailText("no var " + name);
                      }));
    getVar->variadic = true;
    api.push_back(getVar);
    svc->Publish(api);
    started = svc->Start(
                     [sid](auto& h) {
                       h.push_back({"sid", sid});
                     },
                     [this] { closed++; })
                  .has_value();
  }
  ~Dialler() { svc->Close(); }
  bool started = false;
};

TEST(FrameNetApi, ReverseLinkFromADiallingNode) {
  NetApiNode a;
  ASSERT_TRUE(a.Start());
  auto* net = a.s->GetNet() ? a.s->GetNet()->Node() : nullptr;
  ASSERT_TRUE(net);
  const std::string b = testids::kBob, c = testids::kAlice;
  auto sidB = a.s->CreateSession(b);
  auto sidC = a.s->CreateSession(c);
  ASSERT_TRUE(sidB && sidC);
  auto handle = [&](const std::string& id) -> api::HandlerPtr {
    auto nodes = net->GetNodeMap();
    auto it = nodes.find(id);
    return it == nodes.end() || !it->second ? nullptr : it->second->Handler();
  };

  // B's link: the server logs into B over it and keeps the handle under B's id.
  Dialler first(a.port, *sidB, b);
  ASSERT_TRUE(first.started);
  ASSERT_TRUE(tests::Eventually([&] { return handle(b) && handle(b)->CanUse(); }));
  EXPECT_EQ(handle(b)->Uid, b);
  EXPECT_EQ(handle(b)->Sid, "session-at-the-dialler");
  EXPECT_EQ(first.logins, 1);
  EXPECT_EQ(first.closed, 0);

  // A second link of B closes at once and leaves the handle.
  {
    Dialler second(a.port, *sidB, b);
    EXPECT_TRUE(tests::Eventually([&] { return second.closed == 1; }));
    EXPECT_EQ(second.logins, 0);
  }
  EXPECT_TRUE(handle(b) && handle(b)->CanUse());
  // A dialler answering another node's id, and an unknown session: closed, nothing kept.
  Dialler other(a.port, *sidC, b);
  Dialler stranger(a.port, "nosuchsid", b);
  EXPECT_TRUE(tests::Eventually([&] { return other.closed == 1 && stranger.closed == 1; }));
  EXPECT_EQ(other.logins, 1);
  EXPECT_EQ(stranger.logins, 0);
  EXPECT_FALSE(handle(c) && handle(c)->CanUse());
  EXPECT_EQ(first.closed, 0);
}

}  // namespace
}  // namespace tavmira::frame

namespace tavmira::frame {
namespace {

// What a TCP peer gets back for the line sent to addr, through socat.
std::string EchoThrough(const std::string& addr, const std::string& line) {
  // The input stays open a moment: a link of the tunnel carries no half-close.
  return tests::RunCommand("(printf '" + line +
                           "\\n'; sleep 1) | timeout 10 socat -t 3 - TCP:" + addr + " 2>/dev/null")
      .output;
}

// The node is its own tunnel server here: the owner's tunnel carries a socat echo service to
// the public address the server gives, until the owner closes it.
TEST(FrameNetApi, OwnersTunnelCarriesALocalService) {
  if (tests::FindTool("socat").empty()) GTEST_SKIP() << "socat is not installed";
  tests::SocatEcho echo;
  ASSERT_TRUE(echo.ready);
  uint16_t echoPort = echo.port;
  NetApiNode n;
  ASSERT_TRUE(n.Start());
  auto owner = n.s->CreateSession(n.s->GetSystemID());
  ASSERT_TRUE(owner);
  std::string url = "http://127.0.0.1:" + std::to_string(n.port) + "/tunnel";
  auto r = n.Call("OpenTunnel", {Value(*owner), Value(url), Value("svc"),
                                 Value("127.0.0.1:" + std::to_string(echoPort))});
  ASSERT_TRUE(r) << r.error().String();
  std::string addr;
  ASSERT_TRUE(pv::FromValue((*r)[0], addr));
  ASSERT_NE(addr.find(':'), std::string::npos) << addr;
  EXPECT_EQ(EchoThrough(addr, "through the tunnel"), "through the tunnel\n");
  EXPECT_EQ(n.Err("CloseTunnel", {Value(*owner), Value(url), Value(addr)}), "");
  EXPECT_TRUE(tests::Eventually([&] { return EchoThrough(addr, "x").empty(); }, 10s));
}

}  // namespace
}  // namespace tavmira::frame
