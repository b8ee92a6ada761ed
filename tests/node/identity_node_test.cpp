// Logins, registration and variables of the running tavmira program as outside peers see
// them: the npm hprose client, curl on "/getvar", and Go's encoding/gob and encoding/json.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "pub/json.h"
#include "tests/common/helpers.h"

namespace tavmira::tests {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One node in a temporary data directory on 127.0.0.1; stopped with SIGTERM when dropped.
struct IdentityNode {
  TempDir dir{"identnode"};
  uint16_t port = FreePort();
  std::unique_ptr<Process> p;

  IdentityNode() {
    fs::create_symlink(TAVMIRA_PROGRAM, dir.File("tavmira"));
    std::ofstream(dir.File("SystemVars.json"))
        << "{\"servicePort\":" << port << ",\"ListenHost\":\"127.0.0.1\"}";
    Start();
  }
  void Start() {
    p = std::make_unique<Process>(dir.File("tavmira"), std::vector<std::string>{});
    p->ReadUntil(" running\n", 30s);
  }
  // Ends the program and starts it again over the same data directory.
  void Restart() {
    ::kill(p->Pid(), SIGTERM);
    p->ReadUntil("Tavmira Server Stopped", 10s);
    (void)p->Wait(5s);
    Start();
  }
  ~IdentityNode() {
    ::kill(p->Pid(), SIGTERM);
    p->ReadUntil("Tavmira Server Stopped", 10s);
    (void)p->Wait(5s);
  }
  bool Running() const { return p->Output().find(" running\n") != std::string::npos; }
  std::string Url(const char* path = "/webapi/") const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  std::string Curl(const std::string& query) const {
    return RunCommand("curl -s -m 10 '" + Url("/getvar") + "?" + query + "'").output;
  }
};

std::string Client(const std::vector<std::string>& args) {
  std::vector<std::string> a{SourceDir() + "/tests/node/identity.js"};
  a.insert(a.end(), args.begin(), args.end());
  NodeProcess n(a);
  std::string out = n.ReadUntil("\x01never", 110s);
  (void)n.Wait(5s);
  return out;
}

// The rest of the line that starts with label + " ".

TEST(TavmiraIdentity, LoginFlowThroughNpmClientAndCurl) {
  if (auto why = NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  IdentityNode n;
  ASSERT_TRUE(n.Running()) << n.p->Output();
  std::string out = Client({"flow", n.Url()});
  std::string reg = LineAfter(out, "REG1");
  ASSERT_EQ(reg.size(), 3u + 29u) << out;  // OK "<27 characters>"
  std::string uid = reg.substr(4, 27);
  EXPECT_EQ(LineAfter(out, "REG2"), "ERR 5022:name exsit\uFF1Aalice");
  std::string login = LineAfter(out, "LOGIN");
  EXPECT_NE(login.find("\"uid\":\"" + uid + "\""), std::string::npos) << login;
  std::string sid = LineAfter(out, "SELFSID");
  EXPECT_EQ(sid.size(), 40u);
  EXPECT_EQ(sid.find_first_not_of("0123456789abcdef"), std::string::npos) << sid;
  EXPECT_EQ(LineAfter(out, "CASE"),
            "ERR 1100:login type[ByName] unknown,\"byidppt\",\"byname\" \"byppt\"");
  EXPECT_EQ(LineAfter(out, "NOTYPE"), "ERR 旧的登录方式已经被废弃");
  EXPECT_EQ(LineAfter(out, "USERID"), "OK \"" + uid + "\"");
  EXPECT_EQ(LineAfter(out, "LOGOUT"), "OK null");
  EXPECT_EQ(LineAfter(out, "AFTER"), "ERR 2:sid is not safe!");
  // No password or session id reaches the log.
  EXPECT_EQ(n.p->Output().find("pw1"), std::string::npos);
  EXPECT_EQ(n.p->Output().find(sid), std::string::npos);

  EXPECT_EQ(n.Curl("name=ver"), "\"V0.10.47\"\n");
  EXPECT_EQ(n.Curl("name=nodeip"), "\"error:[3:error args count:0]\"\n");
  EXPECT_EQ(n.Curl("name=login&arg0=a&arg2=c"), "\"error:[3:error args count:1]\"\n");
  auto head = RunCommand("curl -s -i -m 10 '" + n.Url("/getvar") + "?name=ver'").output;
  EXPECT_NE(head.find("Access-Control-Allow-Origin: *"), std::string::npos) << head;

  // Go reads the record of "self" and writes it again to the same bytes.
  std::string sid2 = LineAfter(out, "NEXTSID");
  std::string self = n.Curl("sid=" + sid2 + "&name=self");
  EXPECT_NE(self.find("\"id\":\"" + uid + "\""), std::string::npos) << self;
  // The LAN's day records are a login's to read: none yet on a new node.
  auto macDates = [&](const std::string& q) {
    return RunCommand("curl -s -m 10 '" + n.Url("/getmacinfodate") + q + "'").output;
  };
  EXPECT_EQ(macDates(""), "\"2:sid is not safe!\"\n");
  EXPECT_EQ(macDates("?sid=" + sid2), "null\n");

  if (FindTool("go").empty()) GTEST_SKIP() << "go is not installed (Debian's golang-go)";
  std::string scratch = ScratchDir("identvar");
  std::string exe = scratch + "/identvar";
  auto built = BuildGoChecker("identvar", exe, scratch + "/gocache");
  ASSERT_TRUE(fs::exists(exe)) << built.output;
  std::ofstream(n.dir.File("self.json")) << self;
  EXPECT_EQ(RunCommand(exe + " webuser < " + n.dir.File("self.json")).output, self);

  // Go's gob reads "hostid" as the text GetVar gives.
  std::string gob = Client({"gob", n.Url(), "hostid"});
  auto raw = pub::Base64StdDecode(LineAfter(gob, "GOB"));
  ASSERT_TRUE(raw) << gob;
  std::ofstream(n.dir.File("hostid.gob"), std::ios::binary)
      .write(reinterpret_cast<const char*>(raw->data()), std::streamsize(raw->size()));
  std::string text = RunCommand(exe + " gobtext < " + n.dir.File("hostid.gob")).output;
  EXPECT_EQ(text.size(), 27u) << text;
  EXPECT_EQ("OK \"" + text + "\"", LineAfter(gob, "VAR"));
}

// The main road: a user registers and logs in, makes an object, writes it over HTTP and reads
// it over the WebSocket; after the program is ended and started again, the same login reads
// the same data.
TEST(TavmiraIdentity, ALoggedInUserWritesAnObjectThatOutlivesTheProgram) {
  if (auto why = NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  IdentityNode n;
  ASSERT_TRUE(n.Running()) << n.p->Output();
  std::string out = Client({"road", n.Url(), "-"});
  ASSERT_EQ(LineAfter(out, "REG").size(), 3u + 29u) << out;
  std::string created = LineAfter(out, "CREATE");
  ASSERT_EQ(created.size(), 3u + 29u) << out;
  std::string mid = created.substr(4, 27);
  EXPECT_EQ(LineAfter(out, "HSET"), "OK 1") << out;
  EXPECT_EQ(LineAfter(out, "HSET2"), "OK 1") << out;
  EXPECT_EQ(LineAfter(out, "HGET"), "OK \"v1\"") << out;
  EXPECT_EQ(LineAfter(out, "HLEN"), "OK 2") << out;
  EXPECT_EQ(LineAfter(out, "OTHER").substr(0, 4), "ERR ") << out;
  // "/getvar" reads object variables too, not "To be continued".
  std::string info = LineAfter(out, "GETVAR");
  EXPECT_EQ(info.find("error"), std::string::npos) << out;
  EXPECT_NE(info.find("\"m1\""), std::string::npos) << out;

  n.Restart();
  ASSERT_TRUE(n.Running()) << n.p->Output();
  std::string again = Client({"road", n.Url(), mid});
  EXPECT_EQ(LineAfter(again, "LOGIN").substr(0, 3), "OK ") << again;
  EXPECT_EQ(LineAfter(again, "HGET"), "OK \"v1\"") << again;
  EXPECT_EQ(LineAfter(again, "HLEN"), "OK 2") << again;
}

TEST(TavmiraIdentity, ConcurrentRegistrationsOverTheWire) {
  if (auto why = NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  IdentityNode n;
  ASSERT_TRUE(n.Running()) << n.p->Output();
  std::string out = Client({"race", n.Url("/ws/").replace(0, 4, "ws"), "200"});
  EXPECT_NE(out.find("RACE ids=1 taken=199"), std::string::npos) << out;
}

// Data calls of several connections at once on one object, each connection with many in
// flight: every Incr and Hset is applied once, none lost between connections.
TEST(TavmiraIdentity, ManyConnectionsWriteOneObjectAtOnce) {
  if (auto why = NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  IdentityNode n;
  ASSERT_TRUE(n.Running()) << n.p->Output();
  std::string out = Client({"counters", n.Url(), "6", "150"});
  EXPECT_EQ(LineAfter(out, "FAILED"), "0") << out;
  EXPECT_EQ(LineAfter(out, "COUNT"), "OK 900") << out;
  EXPECT_EQ(LineAfter(out, "FIELDS"), "OK 900") << out;
}

}  // namespace
}  // namespace tavmira::tests

namespace tavmira::tests {
namespace {

// A registered user's Basic login on the WebDAV front end of the real program: a session
// cookie once, 401s with the exact challenge for wrong passwords, and no password in the log.
TEST(TavmiraIdentity, WebDavBasicLogin) {
  if (auto why = NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  IdentityNode n;
  ASSERT_TRUE(n.Running()) << n.p->Output();
  std::string out = Client({"flow", n.Url()});
  ASSERT_EQ(LineAfter(out, "REG1").size(), 3u + 29u) << out;
  const std::string ua = "-A 'Microsoft-WebDAV-MiniRedir/10.0.19041' ";
  std::string jar = n.dir.File("cookies");
  auto curl = [&](const std::string& args) {
    return RunCommand("curl -s -i -m 20 " + ua + args + " -X PROPFIND -H 'Depth: 0' '" +
                      n.Url("/r/") + "'")
        .output;
  };
  auto wrong = curl("-u alice:nope");
  EXPECT_EQ(wrong.substr(9, 3), "401") << wrong;
  EXPECT_NE(wrong.find("WWW-Authenticate: Basic realm=\"Restricted\""), std::string::npos);
  EXPECT_EQ(wrong.find("Set-Cookie"), std::string::npos);
  auto none = curl("");
  EXPECT_EQ(none.substr(9, 3), "401") << none;
  EXPECT_NE(none.find("Content-Length: 0"), std::string::npos) << none;
  // The login succeeds; the user has no right on the root, so the answer is a 401 that asks
  // for no other credentials.
  auto first = curl("-u alice:pw1 -c " + jar + " -b " + jar);
  EXPECT_EQ(first.substr(9, 3), "401") << first;
  EXPECT_NE(first.find("Set-Cookie: sid="), std::string::npos) << first;
  EXPECT_NE(first.find("; HttpOnly"), std::string::npos) << first;
  EXPECT_EQ(first.find("WWW-Authenticate"), std::string::npos) << first;
  auto second = curl("-c " + jar + " -b " + jar);
  EXPECT_EQ(second.substr(9, 3), "401") << second;
  EXPECT_EQ(second.find("Set-Cookie"), std::string::npos) << second;
  EXPECT_EQ(second.find("WWW-Authenticate"), std::string::npos) << second;
  EXPECT_EQ(n.p->Output().find("pw1"), std::string::npos);
  EXPECT_EQ(n.p->Output().find("nope"), std::string::npos);
}

}  // namespace
}  // namespace tavmira::tests
