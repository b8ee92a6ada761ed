// The tavmira program from outside: its start table, signals, restarts and stops, and its web
// API through the npm hprose client. Each test runs the program in a temporary data directory
// (the program linked into it, so that SystemVars.json is found beside it) on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "api/adapters.h"
#include "frame/server.h"
#include "mimei/mmdb/mmdb.h"
#include "mimei/mmdb/redis/redis.h"
#include "tests/common/helpers.h"

namespace tavmira::tests {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct DataDir {
  TempDir dir{"node"};
  uint16_t port = FreePort();
  DataDir() { fs::create_symlink(TAVMIRA_PROGRAM, dir.File("tavmira")); }
  void Config(const std::string& text) const { std::ofstream(dir.File("SystemVars.json")) << text; }
  void PortConfig(const std::string& extra = "") const {
    Config("{\"servicePort\":" + std::to_string(port) + ",\"ListenHost\":\"127.0.0.1\"" + extra +
           "}");
  }
  std::string Url(const char* path = "/webapi/") const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  std::string WsUrl() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws/"; }
};

// Runs the program to its end (it must end by itself within the time).
CommandResult RunToEnd(const DataDir& d, const std::vector<std::string>& args) {
  Process p(d.dir.File("tavmira"), args);
  std::string out = p.ReadUntil("\x01never", 20s);
  CommandResult r;
  r.status = p.Wait(5s);
  r.output = out;
  return r;
}

std::string Npm(const std::vector<std::string>& args) {
  std::vector<std::string> a{SourceDir() + "/tests/node/client.js"};
  a.insert(a.end(), args.begin(), args.end());
  NodeProcess n(a);
  std::string out = n.ReadUntil("\x01never", 45s);
  (void)n.Wait(5s);
  return out;
}

size_t Count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + 1)) n++;
  return n;
}

size_t Entries(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) n++;
  return n;
}

// A running node; dropped, it is killed by its id.
struct Running {
  Process p;
  explicit Running(const DataDir& d) : p(d.dir.File("tavmira"), {}) {}
  bool WaitFor(std::string_view text, std::chrono::milliseconds within = 20s) {
    p.ReadUntil(text, within);
    return p.Output().find(text) != std::string::npos;
  }
  // Waits for the n-th time the text appears.
  bool WaitCount(std::string_view text, size_t n, std::chrono::milliseconds within = 20s) {
    auto end = std::chrono::steady_clock::now() + within;
    while (Count(p.Output(), text) < n && std::chrono::steady_clock::now() < end)
      p.ReadUntil("\x01never", 100ms);
    return Count(p.Output(), text) >= n;
  }
};

TEST(TavmiraNode, StartTable) {
  const std::string help = "Tavmira is a toolkit for Tavmira OS. \nVersion : V0.10.47";
  const std::string five =
      "Tavmira Server starting\nstartWindowsNotify mod= noIcon\nskip startWindowsNotify\n"
      "runByConfigFile: SystemVars.json\nTavmira Server Stopped\n";
  {
    DataDir d;
    auto r = RunToEnd(d, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output.rfind(help, 0), 0u) << r.output;
    EXPECT_TRUE(r.output.ends_with(five)) << r.output;
    d.Config("");  // empty: no server either
    r = RunToEnd(d, {"-h"});
    EXPECT_TRUE(r.output.ends_with(five)) << r.output;
  }
  struct Case {
    std::vector<std::string> args;
    std::string config;
    std::vector<std::string> want, unwanted;
  } cases[] = {
      {{"help"}, R"({"ServicePort":9})", {help}, {"Tavmira Server starting"}},
      // A tool command's help lists the flags its parent commands read for it too.
      {{"help", "deploy", "uploadapp"},
       "",
       {"-s,--sync file", "Flags of deploy, taken here too:\n", "-i,--infile", "-n,--node url",
        "-p,--ppt", "-a,--appName", "-o,--outfile"},
       {"Tavmira Server starting"}},
      {{"deploy", "uploadapp", "-h"}, "", {"-s,--sync file", "-i,--infile"}, {}},
      {{"help", "tssl", "signppt"}, "", {"-c,--CertFile"}, {"Tavmira Server starting"}},
      {{"nosuchword"},
       "",
       {"processCommand err=The following argument was not expected: nosuchword"},
       {"Tavmira Server starting"}},
      {{},
       R"({"ServicePort":"9100"})",
       {"initVars err= json: cannot unmarshal string into Go struct field "
        "SystemVars.ServicePort of type int\n",
        "Tavmira Server error:json: cannot unmarshal string", "\r\n"},
       {"Tavmira Server Stopped"}},
      {{},
       R"({"ServicePort":9100,"LogAdapter":"nosuchoutput"})",
       {"initVars err= logs: unknown adaptername", "Tavmira Server error:"},
       {}},
  };
  for (const auto& c : cases) {
    DataDir d;
    if (!c.config.empty()) d.Config(c.config);
    auto r = RunToEnd(d, c.args);
    EXPECT_EQ(r.status, 0);
    for (const auto& w : c.want) EXPECT_NE(r.output.find(w), std::string::npos) << w << r.output;
    for (const auto& w : c.unwanted) EXPECT_EQ(r.output.find(w), std::string::npos) << w;
  }
  // The parser's error ends without a line end of the program's own.
  DataDir d;
  auto r = RunToEnd(d, {"nosuchword"});
  EXPECT_TRUE(r.output.ends_with("nosuchword")) << r.output;
}

TEST(TavmiraNode, WebApiThroughNpmClient) {
  if (auto why = NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  DataDir d;
  d.PortConfig();
  Running n(d);
  ASSERT_TRUE(n.WaitFor(" running\n")) << n.p.Output();
  std::string golden = ReadFile(SourceDir() + "/tests/node/functions.golden");
  std::string want = "FUNCS [";
  for (size_t i = 0, j; (j = golden.find('\n', i)) != std::string::npos; i = j + 1)
    want += (i ? ",\"" : "\"") + golden.substr(i, j - i) + "\"";
  want += "]";
  EXPECT_NE(Npm({"functions", d.Url()}).find(want), std::string::npos);
  EXPECT_NE(Npm({"call", d.Url(), "Test", "[\"\",\"x\"]"}).find("OK null"), std::string::npos);
  // Address discovery over curl.
  EXPECT_EQ(RunCommand("curl -s -m 10 " + d.Url("/getips")).output, "\"ips=[]\"\n");
  auto getip = RunCommand("curl -s -i -m 10 '" + d.Url("/getip") + "'").output;
  EXPECT_NE(getip.find("\"ip=[127.0.0.1];mac=[]\"\n"), std::string::npos) << getip;
  EXPECT_NE(getip.find("Access-Control-Allow-Origin: *"), std::string::npos) << getip;
  EXPECT_EQ(RunCommand("curl -s -m 10 '" + d.Url("/getip") + "?id=other'").output,
            "\"url format: url/getip?id={id}\"\n");
  EXPECT_EQ(RunCommand("curl -s -m 10 '" + d.Url("/getip") + "?ppt=TRUE'").output,
            "\"ip=[127.0.0.1];mac=[]\\r\\nmac is null\"\n");
  EXPECT_NE(Npm({"call", d.WsUrl(), "Restart", "[\"\"]"})
                .find("ERR 5006:Insufficient permissions Run as administrator"),
            std::string::npos);
  EXPECT_NE(Npm({"call", d.Url(), "Exit", "[\"nosuchsession\"]"}).find("ERR 5006:"),
            std::string::npos);
  // The object center answers: "s" is no object session.
  EXPECT_NE(Npm({"call", d.Url(), "Hset", "[\"s\",\"k\",\"f\",1]"}).find("ERR bad sid s"),
            std::string::npos);
}

TEST(TavmiraNode, SignalsRestartStopAndExit) {
  DataDir d;
  d.PortConfig();
  Running n(d);
  ASSERT_TRUE(n.WaitFor(" running\n")) << n.p.Output();
  ::kill(n.p.Pid(), SIGINT);
  ASSERT_TRUE(n.WaitFor("system Signal [interrupt]"));
  ::kill(n.p.Pid(), SIGHUP);
  ASSERT_TRUE(n.WaitFor("Tavmira restart"));
  ASSERT_TRUE(n.WaitCount(" running\n", 2)) << n.p.Output();
  EXPECT_TRUE(WaitListening(d.port, 5s));
  ::kill(n.p.Pid(), SIGTSTP);
  ASSERT_TRUE(n.WaitFor("closeTavmira ok setstate idle bRestart=1")) << n.p.Output();
  EXPECT_EQ(RunCommand("curl -s -m 2 -o /dev/null -w '%{http_code}' " + d.Url()).output, "000");
  ::kill(n.p.Pid(), SIGHUP);
  ASSERT_TRUE(n.WaitCount(" running\n", 3)) << n.p.Output();
  EXPECT_TRUE(WaitListening(d.port, 5s));
  ::kill(n.p.Pid(), SIGTERM);
  ASSERT_TRUE(n.WaitFor("Tavmira Server Stopped", 10s)) << n.p.Output();
  EXPECT_EQ(n.p.Wait(5s), 0);
  EXPECT_NE(n.p.Output().find("Tavmira exit\u3002"), std::string::npos);
  EXPECT_EQ(n.p.Output().find("Tavmira Error"), std::string::npos);

  // The databases were closed: an immediate start opens them, and the root of trust is
  // stored in the system database.
  Running again(d);
  ASSERT_TRUE(again.WaitFor(" running\n")) << again.p.Output();
  EXPECT_EQ(again.p.Output().find("initCerts err"), std::string::npos);
  ::kill(again.p.Pid(), SIGQUIT);
  ASSERT_TRUE(again.WaitFor("Tavmira Server Stopped", 10s));
  (void)again.p.Wait(5s);
  mimei::mmdb::MMDbMangaer m;
  ASSERT_TRUE(m.init(d.dir.File("db"), "level"));
  auto db = m.Select("mmdb", true);
  ASSERT_TRUE(db);
  mimei::mmdb::redis::RedisDb r(*db);
  std::vector<api::FVPair> certs;
  ASSERT_TRUE(api::ObjHgetall(certs, r, "hTrustedCert"));
  auto [root, err] = cryp::ReadCertFromString(frame::RootCertText());
  // The root of trust and the system owner's own certificate.
  ASSERT_EQ(certs.size(), 2u);
  std::set<std::string> ids{certs[0].Field, certs[1].Field};
  EXPECT_TRUE(ids.count(root.GetCertID()));
  auto [key, kerr] = cryp::ReadKeyPairFromFile(d.dir.File("hostkey.cfg"));
  ASSERT_FALSE(kerr);
  EXPECT_TRUE(ids.count(cryp::SignKey(key).GetKeyID()));
  db = {};
  (void)m.Close();
}

// CPU seconds the process has used so far (user and system, all threads).
double CpuSeconds(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// A logged-in user's script that hides its loop in the error handler of xpcall: it answers
// the time-out at the deadline and leaves no thread spinning, and a stop during a second one
// still ends the program at once, with its usual last line.
TEST(TavmiraNode, RunawayScriptsEndAtTheDeadlineAndAtTheStop) {
  if (auto why = NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  DataDir d;
  d.PortConfig();
  Running n(d);
  ASSERT_TRUE(n.WaitFor(" running\n")) << n.p.Output();
  const std::string js = SourceDir() + "/tests/node/runaway.js";
  {
    NodeProcess c({js, d.Url(), "ray"});
    c.ReadUntil("SECS ", 60s);
    (void)c.Wait(5s);
    EXPECT_NE(LineAfter(c.Output(), "RUN").find("script timeout"), std::string::npos) << c.Output();
    std::string secs = LineAfter(c.Output(), "SECS");
    ASSERT_FALSE(secs.empty() || secs[0] < '0' || secs[0] > '9') << c.Output();
    EXPECT_LT(std::stod(secs), 45) << c.Output();
  }
  double before = CpuSeconds(n.p.Pid());
  std::this_thread::sleep_for(2s);
  EXPECT_LT(CpuSeconds(n.p.Pid()) - before, 1.0) << "a thread still spins";

  NodeProcess c({js, d.Url(), "ray2"});
  c.ReadUntil("CALLING", 20s);
  ASSERT_NE(c.Output().find("CALLING"), std::string::npos) << c.Output();
  std::this_thread::sleep_for(1s);
  auto start = std::chrono::steady_clock::now();
  ::kill(n.p.Pid(), SIGTERM);
  ASSERT_TRUE(n.WaitFor("Tavmira Server Stopped", 15s)) << n.p.Output();
  EXPECT_EQ(n.p.Wait(15s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_TRUE(n.p.Output().ends_with("Tavmira Server Stopped\n")) << n.p.Output();
}

// A handler that does not return (a wait for a message of ten minutes) cannot hold the stop:
// the program ends within 10 s of SIGTERM, its last line as always.
// A pull of ten minutes over HTTP, and one over the WebSocket (where its wait is handed over
// too), end with the stop.
TEST(TavmiraNode, StopEndsWithinItsBudgetWhateverStillWaits) {
  if (auto why = NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  for (bool ws : {false, true}) {
    SCOPED_TRACE(ws ? "WebSocket" : "HTTP");
    DataDir d;
    d.PortConfig();
    Running n(d);
    ASSERT_TRUE(n.WaitFor(" running\n")) << n.p.Output();
    NodeProcess c(
        {SourceDir() + "/tests/node/runaway.js", ws ? d.WsUrl() : d.Url(), "waiter", "pull"});
    c.ReadUntil("CALLING", 20s);
    ASSERT_NE(c.Output().find("CALLING"), std::string::npos) << c.Output();
    std::this_thread::sleep_for(1s);
    auto start = std::chrono::steady_clock::now();
    ::kill(n.p.Pid(), SIGTERM);
    ASSERT_TRUE(n.WaitFor("Tavmira Server Stopped", 12s)) << n.p.Output();
    EXPECT_EQ(n.p.Wait(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(n.p.Output().ends_with("Tavmira Server Stopped\n")) << n.p.Output();
  }
}

TEST(TavmiraNode, RestartsKeepThreadsAndDescriptors) {
  if (auto why = NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  DataDir d;
  d.PortConfig();
  Running n(d);
  ASSERT_TRUE(n.WaitFor(" running\n"));
  // A restart closes a WebSocket connection of the pass; a new one works.
  NodeProcess ws({SourceDir() + "/tests/node/client.js", "reconnect", d.WsUrl()});
  ws.ReadUntil("READY", 20s);
  ASSERT_NE(ws.Output().find("READY"), std::string::npos) << ws.Output();
  ::kill(n.p.Pid(), SIGHUP);
  ws.ReadUntil("NEW OK", 30s);
  EXPECT_NE(ws.Output().find("CLOSED"), std::string::npos) << ws.Output();
  EXPECT_NE(ws.Output().find("NEW OK"), std::string::npos) << ws.Output();
  (void)ws.Wait(5s);
  ASSERT_TRUE(n.WaitCount(" running\n", 2));

  // One more restart, so that the connections of the clients above are gone.
  ::kill(n.p.Pid(), SIGHUP);
  ASSERT_TRUE(n.WaitCount(" running\n", 3));
  std::string proc = "/proc/" + std::to_string(n.p.Pid());
  size_t threads = Entries(proc + "/task"), fds = Entries(proc + "/fd");
  for (size_t i = 4; i <= 23; i++) {
    ::kill(n.p.Pid(), SIGHUP);
    ASSERT_TRUE(n.WaitCount(" running\n", i)) << i;
  }
  // Connections a client just closed may take a moment to be let go.
  for (int i = 0; i < 40 && (Entries(proc + "/task") > threads || Entries(proc + "/fd") > fds); i++)
    std::this_thread::sleep_for(50ms);
  // The passes' short tasks (probes, self-checks) come and go; nothing may pile up.
  EXPECT_LE(Entries(proc + "/task"), threads);
  EXPECT_LE(Entries(proc + "/fd"), fds);
  EXPECT_TRUE(WaitListening(d.port, 5s));
  ::kill(n.p.Pid(), SIGTERM);
  EXPECT_TRUE(n.WaitFor("Tavmira Server Stopped", 10s));
}

TEST(TavmiraNode, PortHeldByAnotherProgram) {
  std::string socat = FindTool("socat");
  if (socat.empty()) GTEST_SKIP() << "socat is not installed";
  DataDir d;
  d.PortConfig();
  Process holder(
      socat, {"TCP-LISTEN:" + std::to_string(d.port) + ",bind=127.0.0.1,fork", "EXEC:/bin/true"});
  ASSERT_TRUE(WaitListening(d.port, 5s));
  auto start = std::chrono::steady_clock::now();
  auto r = RunToEnd(d, {});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("Tavmira Server error:Tavmira not start\r\n"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("s.closeTavmira wait"), std::string::npos);
  // The self-check gives up after about a second; the closing steps then wait for the web
  // server task, which notices the stop at its next listen retry.
  EXPECT_LT(took, 30s);
}

}  // namespace
}  // namespace tavmira::tests
