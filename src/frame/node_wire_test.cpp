// Whole passes of the server with its real node network and object center on 127.0.0.1: the
// npm hprose client creates, writes, versions and restores objects across restarts, and curl
// reads the page routes. Users log in through the server's own CreateSession.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "api/adapters.h"
#include "frame/objcenter.h"
#include "frame/ops/identity.h"
#include "frame/server.h"
#include "frame/testing/fakes.h"
#include "frame/testing/ids.h"
#include "mimei/mimei.h"
#include "mimei/mmfs/mmfs.h"
#include "mimei/mmpub/mmpub.h"
#include "tests/common/helpers.h"

namespace tavmira::frame {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testids::kAlice;
using testids::kBob;
using testids::kOwner;

struct LiveNode {
  tests::TempDir dir{"frame-node"};
  uint16_t port = tests::FreePort();
  std::unique_ptr<TavmiraServer> s;
  std::future<Status> done;
  fs::path cwd = fs::current_path();

  // realUsers keeps the node's own user registry (users register and log in by password).
  explicit LiveNode(bool realUsers = false) {
    Services m = DefaultServices();
    if (!realUsers)
      m.owners = [](TavmiraServer&) {
        return std::make_shared<NoOwners>(kOwner, std::vector<std::string>{kAlice, kBob});
      };
    m.net = [](TavmiraServer& srv) { return NewTnetNet(srv, "127.0.0.1"); };
    s = TavmiraServer::InitServer(std::move(m));
    s->SetStartPath(dir.File("tavmira"));
  }
  ~LiveNode() {
    if (done.valid()) {
      (void)s->Exit();
      done.wait();
    }
    fs::current_path(cwd);
  }
  bool Start() {
    std::string cfg = "{\"ServicePort\":" + std::to_string(port) +
                      R"(,"LogConfig":"{\"level\":5}","NoStart":["checkmac"]})";
    done = std::async(std::launch::async, [this, cfg] { return s->RunByCfg(cfg); });
    return Running();
  }
  bool Running() {
    for (int i = 0; i < 100; i++) {
      if (s->GetServerState().GetState() == StateRunning) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool Restart() {
    if (!s->Restart()) return false;
    // The request only queues the restart: the running pass has to end before "running"
    // means the next one (closing and starting a pass take far longer than a poll).
    for (int i = 0; i < 5000 && s->GetServerState().GetState() == StateRunning; i++)
      std::this_thread::sleep_for(1ms);
    return Running();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // One call of the npm client: "OK <json>" or "ERR <text>".
  std::string Npm(bool ws, const std::string& name, const std::string& args) const {
    std::string url = ws ? "ws://127.0.0.1:" + std::to_string(port) + "/ws/" : Url("/webapi/");
    tests::NodeProcess n({tests::SourceDir() + "/tests/node/client.js", "call", url, name, args});
    std::string out = n.ReadUntil("\x01never", 45s);
    (void)n.Wait(5s);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

std::string Quote(const std::string& s) { return "\"" + s + "\""; }
// The text of an "OK \"...\"" answer.
std::string OkText(const std::string& out) {
  if (out.size() < 5 || out.substr(0, 4) != "OK \"") return "";
  return out.substr(4, out.size() - 5);
}

TEST(FrameNode, ObjectsVersionsAndRestoresOverTheWire) {
  if (auto why = tests::NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  LiveNode n;
  ASSERT_TRUE(n.Start());
  auto sid = n.s->CreateSession(kAlice);
  ASSERT_TRUE(sid && !sid->empty());
  std::string S = Quote(*sid);

  std::string mid = OkText(n.Npm(false, "MMCreate", "[" + S + ",\"notes\",\"db\",\"m1\",2,0]"));
  ASSERT_EQ(mid.size(), 27u);
  std::string M = Quote(mid);
  std::string mm = OkText(n.Npm(true, "MMOpen", "[" + S + "," + M + ",\"cur\"]"));
  ASSERT_FALSE(mm.empty());
  auto q = [&](const std::string& rest) { return "[" + Quote(mm) + rest + "]"; };
  EXPECT_EQ(n.Npm(true, "Hset", q(",\"h\",\"f\",{\"a\":1}")), "OK 1");
  std::string v1 = OkText(n.Npm(false, "MMBackup", "[" + S + "," + M + ",\"first\"]"));
  ASSERT_FALSE(v1.empty());
  EXPECT_EQ(n.Npm(true, "Hset", q(",\"h\",\"f\",{\"a\":2}")), "OK 0");
  std::string v2 = OkText(n.Npm(false, "MMBackup", "[" + S + "," + M + ",\"second\"]"));
  ASSERT_FALSE(v2.empty());
  EXPECT_NE(v1, v2);
  // Nothing changed since: the same version.
  EXPECT_EQ(OkText(n.Npm(true, "MMBackup", "[" + S + "," + M + ",\"\"]")), v2);

  // Names.
  EXPECT_EQ(n.Npm(false, "MMRelease", "[" + S + "," + M + "," + Quote(v1) + "]"),
            "OK " + Quote(v1));
  EXPECT_EQ(n.Npm(true, "MMVersion", "[" + S + "," + M + ",\"release\",\"release\"]"),
            "OK " + Quote(v1));
  EXPECT_EQ(n.Npm(false, "MMVersion", "[" + S + "," + M + ",\"first\",\"1\"]"),
            "ERR version bad param first");

  // Refusals: no login, no right, no such object.
  auto bob = n.s->CreateSession(kBob);
  ASSERT_TRUE(bob);
  EXPECT_EQ(n.Npm(false, "MMBackup", "[\"nosession\"," + M + ",\"\"]"), "ERR 2:sid is not safe!");
  EXPECT_EQ(n.Npm(false, "MMRestore", "[\"nosession\"," + M + "," + Quote(v1) + "]"),
            "ERR 2:sid is not safe!");
  EXPECT_EQ(n.Npm(false, "MMBackup", "[" + Quote(*bob) + "," + M + ",\"\"]"),
            "ERR 1101:Permission denied");
  EXPECT_EQ(n.Npm(true, "MMDelVers", "[" + Quote(*bob) + "," + M + ",\"last\"]"),
            "ERR 1101:Permission denied");

  // The node restarts; the object, its versions and the old object session still work.
  ASSERT_TRUE(n.Restart());
  EXPECT_EQ(n.Npm(false, "Hget", q(",\"h\",\"f\"")), "OK {\"a\":2}");
  EXPECT_EQ(n.Npm(true, "MMRestore", "[" + S + "," + M + "," + Quote(v1) + "]"), "OK null");
  std::string mm2 = OkText(n.Npm(true, "MMOpen", "[" + S + "," + M + ",\"cur\"]"));
  EXPECT_EQ(n.Npm(false, "Hget", "[" + Quote(mm2) + ",\"h\",\"f\"]"), "OK {\"a\":1}");

  // Deleting the version "last" names removes the name with it.
  std::vector<api::FVPair> before;
  ASSERT_TRUE(api::ObjHgetall(before, n.s->GetSysDataer(), "mmversion" + mid));
  EXPECT_EQ(n.Npm(true, "MMDelVers", "[" + S + "," + M + ",\"last\"]").substr(0, 3), "OK ");
  std::vector<api::FVPair> after;
  ASSERT_TRUE(api::ObjHgetall(after, n.s->GetSysDataer(), "mmversion" + mid));
  std::set<std::string> names;
  for (const auto& e : after) names.insert(e.Field);
  EXPECT_FALSE(names.count("last"));
  EXPECT_FALSE(names.count(v2));
  EXPECT_TRUE(names.count(v1));
  EXPECT_LT(after.size(), before.size());

  // References of a new object: a trailing list of ids on the wire, a map back.
  M = Quote(OkText(n.Npm(false, "MMCreate", "[" + S + ",\"notes\",\"txt\",\"f2\",1,0]")));
  ASSERT_EQ(M.size(), 29u);
  std::string A = Quote(kAlice), B = Quote(kBob);
  EXPECT_EQ(n.Npm(true, "MFAddRef", "[" + S + "," + M + "," + A + "," + B + "," + A + "]"), "OK 3");
  EXPECT_EQ(n.Npm(false, "MFGetRef", "[" + S + "," + M + "]"), "OK {" + A + ":2," + B + ":1}");
  // Without ids every id is lowered once.
  EXPECT_EQ(n.Npm(false, "MFDelRef", "[" + S + "," + M + "]"), "OK 2");
  EXPECT_EQ(n.Npm(true, "MFGetRef", "[" + S + "," + M + "]"), "OK {" + A + ":1}");
}

// A sequence of calls in one npm client process (tests/node/mfile.js): one line per step.
std::vector<std::string> NpmSteps(const LiveNode& n, bool ws, const std::string& steps) {
  return tests::NpmStepLines(
      ws ? "ws://127.0.0.1:" + std::to_string(n.port) + "/ws/" : n.Url("/webapi/"), steps);
}

TEST(FrameNode, ObjectFilesOverTheWire) {
  if (auto why = tests::NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  LiveNode n;
  ASSERT_TRUE(n.Start());
  auto owner = n.s->CreateSession(kOwner);
  auto alice = n.s->CreateSession(kAlice);
  ASSERT_TRUE(owner && alice);
  std::string O = Quote(*owner), A = Quote(*alice);
  // The path calls take the WebDAV root by its id.
  auto root = mimei::mmpub::CreateMID(kOwner, "", "osfs", "webdav", 0);
  ASSERT_TRUE(root);
  std::string R = Quote(*root);
  const std::string kLong(300, 'n');
  // Each step: the call, then what its line must be (a prefix when it ends in '*').
  struct Step {
    std::string call, want;
  } steps[] = {
      /*0*/ {"[\"MFOpenByPath\"," + O + ",\"mmroot\",\"wire.txt\",66]", "OK \"*"},
      /*1*/ {"[\"MFSetData\",{\"$r\":0},{\"$b\":\"hello world\"},0]", "OK 11"},
      /*2*/ {"[\"MFSetData\",{\"$r\":0},{\"$b\":\"!\"},-1]", "OK 1"},
      /*3*/ {"[\"MFGetData\",{\"$r\":0},0,0]", "OK {\"$b\":\"hello world!\"}"},
      /*4*/ {"[\"MFGetData\",{\"$r\":0},-7,0]", "OK {\"$b\":\"world!\"}"},
      /*5*/ {"[\"MFGetData\",{\"$r\":0},6,5]", "OK {\"$b\":\"world\"}"},
      /*6*/ {"[\"MFGetData\",{\"$r\":0},100,5]", "OK {\"$b\":\"\"}"},
      /*7*/ {"[\"MFGetSize\",{\"$r\":0}]", "OK 12"},
      /*8*/ {"[\"MFStat\",{\"$r\":0}]", "OK {\"fName\":\"wire.txt\",\"fSize\":12,*"},
      /*9*/ {"[\"MFGetMimeType\",{\"$r\":0}]", "OK \"text/plain; charset=utf-8\""},
      /*10*/ {"[\"MFTruncate\",{\"$r\":0},5]", "OK null"},
      /*11*/ {"[\"MFClose\",{\"$r\":0}]", "OK null"},
      /*12*/
      {"[\"MFOSFSStat\"," + O + "," + R + ",\"wire.txt\"]",
       "OK {\"fName\":\"wire.txt\",\"fSize\":5,\"fModTime\":*"},
      /*13*/ {"[\"MFOSFSMkDir\"," + O + "," + R + ",\"d1\",493]", "OK null"},
      /*14*/ {"[\"MFOSFSStat\"," + O + "," + R + ",\"d1\"]", "OK {\"fName\":\"d1\",*"},
      /*15*/
      {"[\"MFOSFSRename\"," + O + "," + R + ",\"wire.txt\",\"d1\",\"moved.txt\"]", "OK null"},
      /*16*/
      {"[\"MFOSFSStat\"," + O + "," + R + ",\"d1/moved.txt\"]",
       "OK {\"fName\":\"moved.txt\",\"fSize\":5,*"},
      /*17*/ {"[\"MFOSFSRemoveAll\"," + O + "," + R + ",\"d1\"]", "OK null"},
      /*18*/ {"[\"MFOSFSStat\"," + O + "," + R + ",\"d1\"]", "ERR *"},
      // A value file: nothing yet, then the map written.
      /*19*/ {"[\"MFOpenByPath\"," + O + ",\"mmroot\",\"obj.json\",2]", "OK \"*"},
      /*20*/ {"[\"MFGetObject\",{\"$r\":19}]", "OK null"},
      /*21*/ {"[\"MFSetObject\",{\"$r\":19},{\"a\":1,\"b\":[\"x\"]}]", "OK null"},
      /*22*/ {"[\"MFGetObject\",{\"$r\":19}]", "OK {\"a\":1,\"b\":[\"x\"]}"},
      /*23*/ {"[\"MFClose\",{\"$r\":19}]", "OK null"},
      // Uploads need the "mimei" service, which no user holds until service applications
      // are wired: refused, and an unknown content id is no content.
      /*24*/
      {"[\"MFOpenTempFile\"," + O + "]", "ERR 1101:Permission denied; needs the service mimei"},
      /*25*/ {"[\"MFIsExist\"," + A + ",\"" + std::string(27, 'A') + "\"]", "OK false"},
      /*26*/
      {"[\"MFIsExist\",\"nosession\",\"" + std::string(27, 'A') + "\"]", "ERR 2:sid is not safe!"},
      /*27*/ {"[\"MFReaddir\",{\"$r\":19},0]", "ERR *"},
      // Refusals: no login, no right on the root, a closed session.
      /*28*/ {"[\"MFOpenByPath\",\"nosession\",\"mmroot\",\"x.txt\",66]", "ERR 2:sid is not safe!"},
      /*29*/ {"[\"MFOpenTempFile\",\"nosession\"]", "ERR 2:sid is not safe!"},
      /*30*/ {"[\"MFOpenByPath\"," + A + ",\"mmroot\",\"x.txt\",66]", "ERR 1101:Permission denied"},
      /*31*/ {"[\"MFOSFSStat\"," + A + "," + R + ",\"obj.json\"]", "ERR 1101:Permission denied"},
      /*32*/ {"[\"MFOSFSMkdir\"," + A + "," + R + ",\"d2\",493]", "ERR 1101:Permission denied"},
      /*33*/ {"[\"MFGetData\",{\"$r\":0},0,0]", "ERR *"},
      /*34*/ {"[\"MFOSFSStat\"," + O + "," + R + ",\"../outside\"]", "ERR *"},
      // The variable "mfile": the whole current file of an object, for a user with the right.
      /*35*/ {"[\"MMCreate\"," + O + ",\"notes\",\"txt\",\"f\",1,0]", "OK \"*"},
      /*36*/ {"[\"MMOpen\"," + O + ",{\"$r\":35},\"cur\"]", "OK \"*"},
      /*37*/ {"[\"MFSetData\",{\"$r\":36},{\"$b\":\"var bytes\"},0]", "OK 9"},
      /*38*/ {"[\"MFClose\",{\"$r\":36}]", "OK null"},
      /*39*/ {"[\"GetVar\"," + O + ",\"mfile\",{\"$r\":35},\"\"]", "OK {\"$b\":\"var bytes\"}"},
      /*40*/
      {"[\"GetVar\"," + A + ",\"mfile\",{\"$r\":35},\"cur\"]", "ERR 1101:Permission denied"},
      /*41*/ {"[\"GetVar\"," + O + ",\"mmroot\",\"cur\"]", "ERR *"},
      // A listing of the root's files, the value file among them.
      /*42*/ {"[\"MFOpenByPath\"," + O + ",\"mmroot\",\"\",0]", "OK \"*"},
      /*43*/ {"[\"MFReaddir\",{\"$r\":42},0]", "OK [{\"fName\":*"},
      // A name part longer than a host holds: refused in the file space's words, not with the
      // host's path and error text.
      /*44*/
      {"[\"MFOpenByPath\"," + O + ",\"mmroot\",\"" + kLong + "\",66]",
       "ERR open " + kLong + ": file name too long"},
      /*45*/
      {"[\"MFOSFSMkdir\"," + O + "," + R + ",\"" + kLong + "\",493]",
       "ERR Mkdir " + kLong + ": file name too long"},
      /*46*/
      {"[\"MFOSFSRename\"," + O + "," + R + ",\"obj.json\",\"\",\"" + kLong + "\"]",
       "ERR Rename " + kLong + ": file name too long"},
  };
  std::string list = "[";
  for (const auto& s : steps) list += (list.size() > 1 ? "," : "") + s.call;
  list += "]";
  for (bool ws : {true, false}) {
    // Each pass writes a value file of its own.
    std::string calls = list;
    for (size_t at; (at = calls.find("obj.json")) != std::string::npos;)
      calls.replace(at, 8, ws ? "obj-ws.json" : "obj-http.json");
    auto lines = NpmSteps(n, ws, calls);
    ASSERT_EQ(lines.size(), std::size(steps)) << [&] {
      std::string all;
      for (auto& l : lines) all += l + "\n";
      return all;
    }();
    for (size_t i = 0; i < lines.size(); i++) {
      SCOPED_TRACE(steps[i].call);
      const std::string& w = steps[i].want;
      if (w.back() == '*')
        EXPECT_EQ(lines[i].substr(0, w.size() - 1), w.substr(0, w.size() - 1)) << lines[i];
      else
        EXPECT_EQ(lines[i], w);
    }
  }
}

// GET of a route with curl: the status line, headers and body.
std::string Curl(const std::string& args) {
  auto r = tests::RunCommand("curl -s -i --max-time 10 " + args);
  return r.output;
}

TEST(FrameNode, PageRoutes) {
  if (tests::FindTool("curl").empty()) GTEST_SKIP() << "curl missing";
  LiveNode n;
  fs::create_directories(n.dir.File("html/sub"));
  std::ofstream(n.dir.File("html/a.txt")) << "hello";
  std::ofstream(n.dir.File("html/index.html")) << "<html>home</html>";
  std::ofstream(n.dir.File("html/sub/b.js")) << "var b;";
  std::ofstream(n.dir.File("secret.txt")) << "SECRET";
  fs::create_directories(n.dir.File("host"));
  std::ofstream(n.dir.File("host/h.txt")) << "HOSTBYTES";
  {
    std::ofstream big(n.dir.File("html/big.html"));
    for (int i = 0; i < 500; i++) big << "<p>line " << i << "</p>\n";
    big << "END";
  }
  fs::create_symlink(n.dir.File("secret.txt"), n.dir.File("html/out.txt"));
  fs::create_symlink(n.dir.File("html/a.txt"), n.dir.File("html/in.txt"));
  ASSERT_TRUE(n.Start());
  auto owner = n.s->CreateSession(kOwner);
  auto alice = n.s->CreateSession(kAlice);
  ASSERT_TRUE(owner && alice);

  const std::string explorer = "-A 'Microsoft-WebDAV-MiniRedir/10.0.19041' ";
  struct Case {
    std::string args;
    std::string status;              // the start of the status line's code
    std::vector<std::string> holds;  // texts the reply holds
  } cases[] = {
      {n.Url("/html/a.txt"), "200", {"Access-Control-Allow-Origin: *", "text/plain", "hello"}},
      {n.Url("/html/in.txt"), "200", {"hello"}},
      {n.Url("/html/missing"), "404", {"Access-Control-Allow-Origin: *", "404 page not found"}},
      {n.Url("/html/out.txt"), "404", {}},
      {"--path-as-is " + n.Url("/html/%2e%2e/secret.txt"), "", {}},
      {"--path-as-is " + n.Url("/html/../secret.txt"), "", {}},
      {n.Url("/html/a%00b"), "404", {}},
      {n.Url("/html/sub"), "301", {"Location: sub/"}},
      {n.Url("/html/sub/"), "200", {"<a href=\"b.js\">b.js</a>"}},
      {n.Url("/html/"), "200", {"home"}},
      {n.Url("/"), "200", {"home", "Access-Control-Allow-Origin: *"}},
      {n.Url("/a.txt"), "200", {"hello"}},
      {explorer + n.Url("/"), "401", {"WWW-Authenticate: Basic realm=\"Restricted\""}},
      {explorer + n.Url("/getip"), "200", {"ip=[127.0.0.1]"}},
      {"--compressed " + n.Url("/html/big.html"),
       "200",
       {"Content-Encoding: gzip", "<p>line 499</p>\nEND"}},
      {"-H 'Accept-Encoding: gzip;q=0' " + n.Url("/html/big.html"), "200", {"END"}},
      // Host files: the system owner's session in the header "sid", never in the query.
      {"'" + n.Url("/dfile?path=/etc/passwd&sid=" + *owner) + "'",
       "403",
       {"5006:Insufficient permissions Run as administrator"}},
      {"-H 'sid: " + *alice + "' '" + n.Url("/dfile?path=/etc/passwd") + "'", "403", {}},
      {"-H 'sid: " + *owner + "' '" + n.Url("/dfile?path=" + n.dir.File("host/h.txt")) + "'",
       "200",
       {"Content-Disposition: attachment; filename=\"h.txt\"; filename*=UTF-8''h.txt",
        "HOSTBYTES"}},
      {"-H 'sid: " + *owner + "' '" + n.Url("/dfile?path=" + n.dir.File("host/none")) + "'",
       "404",
       {"\u627e\u4e0d\u5230\u5bf9\u5e94\u7684\u8d44\u6e90"}},
      {"-H 'sid: " + *alice + "' '" + n.Url("/dfile?path=" + n.dir.File("host/h.txt")) + "'",
       "403",
       {"5006:Insufficient permissions Run as administrator"}},
      {n.Url("/r/x"), "401", {"WWW-Authenticate: Basic realm=\"Restricted\""}},
      {n.Url("/mf/x"), "404", {"ActionGetMFile GetFilePath err="}},
  };
  for (const auto& c : cases) {
    std::string out = Curl(c.args);
    SCOPED_TRACE(c.args + "\n" + out);
    EXPECT_EQ(out.find("SECRET"), std::string::npos);
    if (!c.status.empty()) {
      EXPECT_EQ(out.substr(9, 3), c.status);
    }
    for (const auto& h : c.holds) EXPECT_NE(out.find(h), std::string::npos) << h;
  }
}

// "/getip" and "/getips" reach only a bare port of the caller: addresses with a user part, a
// path, another host or a malformed port make no connection at all.
TEST(FrameNode, AddressRoutesConnectOnlyToTheCaller) {
  if (tests::FindTool("curl").empty()) GTEST_SKIP() << "curl missing";
  LiveNode n;
  ASSERT_TRUE(n.Start());
  tests::RecordingListener other("127.0.0.2"), self("127.0.0.1");
  ASSERT_TRUE(other.Port() && self.Port());
  const std::string p2 = std::to_string(other.Port()), p1 = std::to_string(self.Port());
  const std::string attempts[] = {
      "/getip?port=" + p2 + "@127.0.0.2:" + p2,
      "/getip?port=" + p1 + "/evilpath%3F",
      "/getip?port=" + p1 + "x",
      "/getip?port=65536",
      "/getips?ips=%5B127.0.0.1%5D@127.0.0.2:" + p2,
      "/getips?ips=127.0.0.1@127.0.0.2:" + p2,
      "/getips?ips=127.0.0.2:" + p2,
      "/getips?ips=127.0.0.1:" + p1 + "/x",
      "/getips?ips=127.0.0.1:" + p1 + "%3Fx",
      "/getips?ips=127.0.0.1:" + p1 + "%23x",
      "/getips?ips=127.0.0.1:" + p1 + "@127.0.0.2:" + p2,
  };
  for (const auto& a : attempts) {
    std::string out = Curl("'" + n.Url(a) + "'");
    EXPECT_EQ(out.substr(9, 3), "200") << a << "\n" << out;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(other.Connections(), 0);
  EXPECT_EQ(self.Connections(), 0);
  // The same listener sees the probes a caller may ask for, at the paths of the routes.
  std::string probe = Curl("'" + n.Url("/getip?port=" + p1) + "'");
  EXPECT_NE(probe.find("ip(127.0.0.1) can not reach"), std::string::npos) << probe;
  (void)Curl("'" + n.Url("/getips?ips=127.0.0.1:" + p1) + "'");
  ASSERT_TRUE(tests::Eventually([&] { return self.Heads().size() >= 2; }, 5s))
      << self.Connections();
  std::set<std::string> lines;
  for (const auto& h : self.Heads()) lines.insert(h.substr(0, h.find("\r\n")));
  EXPECT_TRUE(lines.contains("GET /getip?id= HTTP/1.1")) << *lines.begin();
  EXPECT_EQ(other.Connections(), 0);
}

// The presence routes are compressed for a client that takes gzip, like files and entry pages.
TEST(FrameNode, PresenceRoutesAreCompressed) {
  if (tests::FindTool("curl").empty()) GTEST_SKIP() << "curl missing";
  LiveNode n;
  ASSERT_TRUE(n.Start());
  auto owner = n.s->CreateSession(kOwner);
  ASSERT_TRUE(owner);
  auto& db = n.s->GetSysDataer();
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(db.HSet("MacInfo20240101", pub::Sprintf("08%04dm<%d>", i, i), "1"));
    ASSERT_TRUE(db.HSet(pub::Sprintf("MacInfo2023%04d", i), "080000m", "1"));
  }
  struct Case {
    std::string args;
    std::vector<std::string> holds, lacks;
  } cases[] = {
      {"--compressed '" + n.Url("/getmacinfo?date=20240101&sid=" + *owner) + "'",
       {"Content-Encoding: gzip", "Vary: Accept-Encoding", "\"Mac\":\"m\\u003c199\\u003e\""},
       {}},
      {"--compressed '" + n.Url("/getmacinfodate?count=200&sid=" + *owner) + "'",
       {"Content-Encoding: gzip", "\"20230199\""},
       {}},
      {"'" + n.Url("/getmacinfo?date=20240101&sid=" + *owner) + "'",
       {"Vary: Accept-Encoding", "\"Mac\":\"m\\u003c199\\u003e\""},
       {"Content-Encoding"}},
      {"-H 'Accept-Encoding: gzip;q=0' '" + n.Url("/getmacinfodate?count=200&sid=" + *owner) + "'",
       {"\"20230199\""},
       {"Content-Encoding"}},
      // A short reply is not worth it.
      {"--compressed '" + n.Url("/getmacinfo?date=20240101") + "'",
       {"sid is not safe"},
       {"Content-Encoding"}},
  };
  for (const auto& c : cases) {
    std::string out = Curl(c.args);
    SCOPED_TRACE(c.args + "\n" + out.substr(0, 600));
    EXPECT_EQ(out.substr(9, 3), "200");
    EXPECT_NE(out.find("Access-Control-Allow-Origin: *"), std::string::npos);
    for (const auto& h : c.holds) EXPECT_NE(out.find(h), std::string::npos) << h;
    for (const auto& h : c.lacks) EXPECT_EQ(out.find(h), std::string::npos) << h;
  }
}

// WebDAV through curl as the Windows redirector, with login cookies of a user who may write
// the WebDAV root and of one who may only read it; an upload cut midway; the host-disk calls.
TEST(FrameNode, WebDavAndHostDisk) {
  if (tests::FindTool("curl").empty()) GTEST_SKIP() << "curl missing";
  LiveNode n;
  ASSERT_TRUE(n.Start());
  auto* center = n.s->ObjectCenter();
  ASSERT_NE(center, nullptr);
  std::string root = center->MMFS().GetDavRootMid();
  ASSERT_EQ(root.size(), 27u);
  ASSERT_TRUE(center->SetRight(kOwner, root, kAlice, 0x06));
  ASSERT_TRUE(center->SetRight(kOwner, root, kBob, 0x04));
  auto alice = n.s->CreateSession(kAlice), bob = n.s->CreateSession(kBob);
  auto owner = n.s->CreateSession(kOwner);
  ASSERT_TRUE(alice && bob && owner);
  std::string dav = n.dir.File("webdav");
  const std::string ua = "-A 'Microsoft-WebDAV-MiniRedir/10.0.19041' ";
  auto as = [&](const std::string& sid) { return ua + "-b 'sid=" + sid + "' "; };
  auto status = [](std::string out) {
    while (out.starts_with("HTTP/1.1 100")) out = out.substr(out.find("\r\n\r\n") + 4);
    return out.size() > 12 ? out.substr(9, 3) : out;
  };

  std::ofstream(n.dir.File("up.txt")) << "first version";
  EXPECT_EQ(status(Curl(as(*alice) + "-T " + n.dir.File("up.txt") + " " + n.Url("/r/up.txt"))),
            "201");
  EXPECT_EQ(tests::ReadFile(dav + "/up.txt"), "first version");
  EXPECT_EQ(status(Curl(as(*alice) + "-X MKCOL " + n.Url("/r/dir"))), "201");
  auto list = Curl(as(*alice) + "-X PROPFIND -H 'Depth: 1' " + n.Url("/"));
  EXPECT_EQ(status(list), "207") << list;
  EXPECT_NE(list.find("/r/up.txt"), std::string::npos) << list;
  EXPECT_EQ(list.find("Set-Cookie"), std::string::npos);
  EXPECT_EQ(status(Curl(as(*alice) + "-X COPY -H 'Destination: " + n.Url("/r/dir/copy.txt") + "' " +
                        n.Url("/r/up.txt"))),
            "201");
  // The read-only user changes nothing and is asked again.
  std::ofstream(n.dir.File("evil.txt")) << "evil";
  for (auto args :
       {"-T " + n.dir.File("evil.txt") + " " + n.Url("/r/up.txt"),
        "-T " + n.dir.File("evil.txt") + " " + n.Url("/r/new.txt"),
        "-X MKCOL " + n.Url("/r/bobdir"), "-X DELETE " + n.Url("/r/up.txt"),
        "-X MOVE -H 'Destination: " + n.Url("/r/dir/copy.txt") + "' " + n.Url("/r/up.txt"),
        "-X LOCK -H 'Content-Type: text/xml' --data '<?xml version=\"1.0\"?><D:lockinfo "
        "xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
        "</D:locktype></D:lockinfo>' " +
            n.Url("/r/locked.txt")}) {
    auto out = Curl(as(*bob) + args);
    EXPECT_EQ(status(out), "401") << args << "\n" << out;
  }
  EXPECT_EQ(tests::ReadFile(dav + "/up.txt"), "first version");
  EXPECT_EQ(tests::ReadFile(dav + "/dir/copy.txt"), "first version");
  for (auto name : {"new.txt", "bobdir", "locked.txt"}) EXPECT_FALSE(fs::exists(dav + "/" + name));
  // A browser with the reader's cookie gets the listing and the file.
  auto page = Curl("-b 'sid=" + *bob + "' " + n.Url("/r/"));
  EXPECT_EQ(status(page), "200");
  EXPECT_NE(page.find("<a href=\"up.txt\">up.txt</a>"), std::string::npos) << page;
  EXPECT_NE(Curl("-b 'sid=" + *bob + "' " + n.Url("/r/up.txt")).find("first version"),
            std::string::npos);

  // An upload whose connection ends before its Content-Length leaves the old file whole.
  auto before = [&] {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(dav)) names.insert(e.path().filename());
    return names;
  }();
  // Short of its Content-Length, then chunked without the last chunk.
  for (std::string framing : {"Content-Length: 100000\\r\\n\\r\\n' + b'x'*5000",
                              "Transfer-Encoding: chunked\\r\\n\\r\\n1388\\r\\n' + "
                              "b'x'*5000 + b'\\r\\n'"}) {
    std::string py =
        "import socket,sys\n"
        "s=socket.create_connection(('127.0.0.1'," +
        std::to_string(n.port) +
        "))\n"
        "s.sendall(b'PUT /r/up.txt HTTP/1.1\\r\\nHost: x\\r\\nUser-Agent: "
        "Microsoft-WebDAV-MiniRedir/10\\r\\n"
        "Cookie: sid=" +
        *alice + "\\r\\n" + framing +
        ")\n"
        "s.shutdown(socket.SHUT_WR)\n"
        "s.settimeout(10)\n"
        "try:\n  s.recv(100)\nexcept Exception: pass\n";
    std::ofstream(n.dir.File("cut.py")) << py;
    auto ran = tests::RunCommand("python3 " + n.dir.File("cut.py") + " 2>&1");
    EXPECT_TRUE(ran.ok()) << ran.output;
    EXPECT_EQ(tests::ReadFile(dav + "/up.txt"), "first version") << framing;
    std::set<std::string> after;
    for (auto& e : fs::directory_iterator(dav)) after.insert(e.path().filename());
    EXPECT_EQ(after, before);
  }
  // The same upload whole replaces the file.
  std::ofstream(n.dir.File("up2.txt")) << "second version";
  EXPECT_EQ(status(Curl(as(*alice) + "-T " + n.dir.File("up2.txt") + " " + n.Url("/r/up.txt"))),
            "204");
  EXPECT_EQ(tests::ReadFile(dav + "/up.txt"), "second version");

  // Host disk calls: the system owner only.
  std::string host = n.dir.File("hostfile.bin");
  std::string hq = Quote(host);
  EXPECT_EQ(n.Npm(false, "SetDFileData", "[" + Quote(*alice) + "," + hq + ",0,\"abc\"]"),
            "ERR 5006:Insufficient permissions Run as administrator");
  EXPECT_FALSE(fs::exists(host));
  EXPECT_EQ(n.Npm(false, "SetDFileData", "[" + Quote(*owner) + "," + hq + ",2,\"xyz\"]"), "OK 3");
  EXPECT_EQ(tests::ReadFile(host), std::string("\0\0xyz", 5));
  EXPECT_EQ(n.Npm(false, "GetDFileData", "[" + Quote(*alice) + "," + hq + ",0,0]"),
            "ERR 5006:Insufficient permissions Run as administrator");
  auto got = n.Npm(false, "GetDFileData", "[" + Quote(*owner) + "," + hq + ",3,0]");
  EXPECT_EQ(got, "OK {\"0\":121,\"1\":122}");  // "yz" as the client shows bytes
  EXPECT_EQ(
      n.Npm(false, "MkDiskDir", "[" + Quote(*owner) + "," + Quote(n.dir.File("made/deep")) + "]"),
      "OK null");
  EXPECT_TRUE(fs::is_directory(n.dir.File("made/deep")));
  auto dir =
      n.Npm(false, "ReadDFileDir", "[" + Quote(*owner) + "," + Quote(n.dir.File("made")) + "]");
  EXPECT_NE(dir.find("\"deep\""), std::string::npos) << dir;
  EXPECT_TRUE(n.Npm(false, "GetDiskName", "[" + Quote(*owner) + "]").starts_with("OK ["));
  EXPECT_EQ(
      n.Npm(false, "DeleteDFile", "[" + Quote(*owner) + "," + Quote(n.dir.File("made")) + "]"),
      "OK null");
  EXPECT_FALSE(fs::exists(n.dir.File("made")));
  // The node's own files are out of reach, even to the owner.
  EXPECT_EQ(n.Npm(false, "DeleteDFile", "[" + Quote(*owner) + ",\"db\"]"), "ERR path is protected");
  EXPECT_TRUE(fs::exists(n.dir.File("db")));
  EXPECT_EQ(n.Npm(false, "DeleteDFile", "[" + Quote(*owner) + "," + Quote(n.dir.Path()) + "]"),
            "ERR path is protected");
}

// Real WebDAV clients: litmus through a relay that gives its requests the redirector's
// User-Agent and a login cookie, and rclone with that User-Agent.
// A password changed through SetUserInfo ends the WebDAV Basic login that was reused for it at
// the next request, as a removed user's does: curl with the old password is asked again at once.
TEST(FrameNode, ChangedPasswordEndsTheBasicLoginAtOnce) {
  if (tests::FindTool("curl").empty()) GTEST_SKIP() << "curl missing";
  LiveNode u(true);
  ASSERT_TRUE(u.Start());
  auto reg = u.Npm(false, "Register", R"(["dave","pw1"])");
  ASSERT_TRUE(reg.starts_with("OK \"")) << reg;
  std::string uid = reg.substr(4, reg.size() - 5);
  auto* center = u.s->ObjectCenter();
  ASSERT_NE(center, nullptr);
  ASSERT_TRUE(center->SetRight(u.s->GetSystemID(), center->MMFS().GetDavRootMid(), uid, 0x06));
  auto sid = u.s->CreateSession(uid);
  ASSERT_TRUE(sid);
  auto with = [&](const std::string& pw) {
    std::string out = Curl("-A 'Microsoft-WebDAV-MiniRedir/10.0.19041' -u 'dave:" + pw +
                           "' -X PROPFIND -H 'Depth: 0' " + u.Url("/r/"));
    return out.size() > 12 ? out.substr(9, 3) : out;
  };
  EXPECT_EQ(with("pw1"), "207");
  EXPECT_EQ(with("pw1"), "207");  // the login is reused
  auto set = u.Npm(false, "SetUserInfo", "[\"" + *sid + R"(","{\"newpass\":\"pw2\"}"])");
  ASSERT_EQ(set.rfind("OK", 0), 0u) << set;
  EXPECT_EQ(with("pw1"), "401");
  EXPECT_EQ(with("pw2"), "207");
  EXPECT_EQ(with("pw2"), "207");
  auto* id = IdentOf(*u.s);
  ASSERT_NE(id, nullptr);
  ASSERT_TRUE(id->owners->RemoveOwner(uid, u.s->GetSysDataer()));
  EXPECT_EQ(with("pw2"), "401");
}

TEST(FrameNode, LitmusAndRclone) {
  if (tests::FindTool("litmus").empty() || tests::FindTool("python3").empty())
    GTEST_SKIP() << "litmus or python3 missing";
  {  // litmus's node ends before rclone's starts: a node works in its own folder
    LiveNode n;
    ASSERT_TRUE(n.Start());
    auto* center = n.s->ObjectCenter();
    ASSERT_NE(center, nullptr);
    ASSERT_TRUE(center->SetRight(kOwner, center->MMFS().GetDavRootMid(), kAlice, 0x06));
    auto alice = n.s->CreateSession(kAlice);
    ASSERT_TRUE(alice);
    tests::Process relay(
        tests::FindTool("python3"),
        {tests::SourceDir() + "/tests/node/dav_relay.py", std::to_string(n.port), *alice});
    auto port = relay.WaitLine("PORT ", 10s);
    ASSERT_TRUE(port) << relay.Output();
    auto r = tests::RunCommand("cd " + n.dir.Path() +
                               " && timeout 240 litmus -k http://127.0.0.1:" + *port + "/r/ 2>&1");
    if (!tests::FindTool("cadaver").empty()) {
      // cadaver, scripted on its input, through the same relay.
      std::ofstream(n.dir.File("local.txt")) << "cadaver bytes\n";
      std::ofstream(n.dir.File("cadaver.txt"))
          << "ls\nmkcol cad\nput local.txt cad/a.txt\nls cad\nget cad/a.txt back.txt\n"
             "delete cad/a.txt\nrmcol cad\nquit\n";
      auto c = tests::RunCommand("cd " + n.dir.Path() + " && HOME=" + n.dir.Path() +
                                 " timeout 60 cadaver http://127.0.0.1:" + *port +
                                 "/r/ < cadaver.txt 2>&1");
      EXPECT_TRUE(c.ok()) << c.output;
      EXPECT_EQ(c.output.find("failed"), std::string::npos) << c.output;
      for (auto step :
           {"Creating `cad': succeeded.", "Uploading local.txt to `/r/cad/a.txt'",
            "Listing collection `/r/cad/': succeeded.", "Deleting `cad/a.txt': succeeded.",
            "Deleting collection `cad': succeeded."})
        EXPECT_NE(c.output.find(step), std::string::npos) << step << "\n" << c.output;
      EXPECT_NE(c.output.find("a.txt "), std::string::npos) << c.output;
      EXPECT_EQ(tests::ReadFile(n.dir.File("back.txt")), "cadaver bytes\n");
      EXPECT_FALSE(fs::exists(n.dir.File("webdav/cad")));
    }
    relay.Stop(2s);
    // Dead properties are not stored (PROPPATCH is refused whole): the property-store tests
    // are the only failures.
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("FAIL") == std::string::npos) continue;
      bool props =
          line.find("PROPPATCH") != std::string::npos || line.find("propget") != std::string::npos;
      EXPECT_TRUE(props) << line;
    }
    for (auto suite : {"basic", "copymove", "http"})
      EXPECT_NE(r.output.find(std::string("summary for `") + suite + "': of"), std::string::npos)
          << suite << "\n"
          << r.output;
    EXPECT_EQ(r.output.find("0 passed"), std::string::npos) << r.output;
    for (auto all : {"summary for `basic': of 16 tests run: 16 passed",
                     "summary for `copymove': of 13 tests run: 13 passed",
                     "summary for `http': of 4 tests run: 4 passed"})
      EXPECT_NE(r.output.find(all), std::string::npos) << all << "\n" << r.output;
  }
  if (tests::FindTool("rclone").empty()) return;
  // rclone up and down through 1,000 nested files, with the redirector's User-Agent and a
  // password (no cookie): the node logs it in and keeps the session for the requests after.
  LiveNode u(true);
  ASSERT_TRUE(u.Start());
  auto reg = u.Npm(false, "Register", R"(["rcl","pw1"])");
  ASSERT_TRUE(reg.starts_with("OK \"")) << reg;
  std::string uid = reg.substr(4, reg.size() - 5);
  auto* uc = u.s->ObjectCenter();
  ASSERT_NE(uc, nullptr);
  ASSERT_TRUE(uc->SetRight(u.s->GetSystemID(), uc->MMFS().GetDavRootMid(), uid, 0x06));
  std::string src = u.dir.File("sync-src"), dst = u.dir.File("sync-dst");
  for (int i = 0; i < 1000; i++) {
    std::string d = src + "/d" + std::to_string(i % 10) + "/e" + std::to_string(i % 3);
    fs::create_directories(d);
    std::ofstream(d + "/f" + std::to_string(i) + ".bin")
        << std::string(size_t(i * 37), char('a' + i % 26));
  }
  auto obscured = tests::RunCommand("rclone obscure pw1");
  ASSERT_TRUE(obscured.ok()) << obscured.output;
  std::string pass = obscured.output.substr(0, obscured.output.find('\n'));
  std::string remote = "':webdav,url=\"" + u.Url("/r/") + "\":up'";
  std::string flags =
      " --config /dev/null --user-agent 'Microsoft-WebDAV-MiniRedir/10.0.19041'"
      " --webdav-user rcl --webdav-pass '" +
      pass + "' --transfers 8 --checkers 8 2>&1";
  int64_t sessionsBefore = u.s->Sessions()->GetActiveSession();
  auto up = tests::RunCommand("timeout 240 rclone sync " + src + " " + remote + flags);
  EXPECT_TRUE(up.ok()) << up.output;
  auto down = tests::RunCommand("timeout 240 rclone sync " + remote + " " + dst + flags);
  EXPECT_TRUE(down.ok()) << down.output;
  EXPECT_LE(u.s->Sessions()->GetActiveSession() - sessionsBefore, 2);
  // Checksums of every file: the source, what came back down, and what the node stored.
  auto sums = [](const std::string& root) {
    return tests::RunCommand("cd " + root + " && find . -type f | sort | xargs sha256sum").output;
  };
  std::string want = sums(src);
  EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), 1000);
  EXPECT_EQ(sums(dst), want);
  EXPECT_EQ(sums(u.dir.File("webdav/up")), want);
}

}  // namespace
}  // namespace tavmira::frame
