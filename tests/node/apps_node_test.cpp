// Stored scripts and tasks of the running tavmira program as the npm hprose client sees them,
// and the folder "service" that the program makes in its data directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/common/helpers.h"

namespace tavmira::tests {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(TavmiraApps, ScriptsAndTasksThroughNpmClient) {
  if (auto why = NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir{"appsnode"};
  uint16_t port = FreePort();
  fs::create_symlink(TAVMIRA_PROGRAM, dir.File("tavmira"));
  std::ofstream(dir.File("SystemVars.json"))
      << "{\"servicePort\":" << port << ",\"ListenHost\":\"127.0.0.1\"}";
  Process p(dir.File("tavmira"), {});
  p.ReadUntil(" running\n", 30s);
  ASSERT_NE(p.Output().find(" running\n"), std::string::npos) << p.Output();
  EXPECT_TRUE(fs::is_directory(dir.File("service")));

  NodeProcess c({SourceDir() + "/tests/node/tasks.js",
                 "http://127.0.0.1:" + std::to_string(port) + "/webapi/"});
  std::string out = c.ReadUntil("\x01never", 70s);
  (void)c.Wait(5s);
  std::string reg = LineAfter(out, "REG");
  ASSERT_EQ(reg.size(), 3u + 29u) << out;
  EXPECT_EQ(LineAfter(out, "RUN"), "OK \"42!\"");
  EXPECT_EQ(LineAfter(out, "NOSID"), "ERR 2:sid is not safe!");
  EXPECT_EQ(LineAfter(out, "TASK"), "OK null");
  // The task ran without arguments: its log holds the script's error.
  EXPECT_NE(LineAfter(out, "LOG").find("\"taskName\":\"job\""), std::string::npos) << out;
  EXPECT_NE(LineAfter(out, "LOG").find("field 'arg0' (a nil value)"), std::string::npos) << out;
  EXPECT_EQ(LineAfter(out, "STOP"), "OK null");
  EXPECT_EQ(LineAfter(out, "SETTING"), "OK null");

  ::kill(p.Pid(), SIGTERM);
  p.ReadUntil("Tavmira Server Stopped", 10s);
  (void)p.Wait(5s);
}

// Starts the program in dir on port; the output so far.
std::unique_ptr<Process> StartAppsNode(TempDir& dir, uint16_t port) {
  if (!fs::exists(dir.File("tavmira"))) fs::create_symlink(TAVMIRA_PROGRAM, dir.File("tavmira"));
  std::ofstream(dir.File("SystemVars.json"))
      << "{\"servicePort\":" << port << ",\"ListenHost\":\"127.0.0.1\"}";
  auto p = std::make_unique<Process>(dir.File("tavmira"), std::vector<std::string>{});
  p->ReadUntil(" running\n", 30s);
  EXPECT_NE(p->Output().find(" running\n"), std::string::npos) << p->Output();
  return p;
}

void StopAppsNode(Process& p) {
  ::kill(p.Pid(), SIGTERM);
  p.ReadUntil("Tavmira Server Stopped", 10s);
  (void)p.Wait(5s);
}

std::string AppsClient(uint16_t port, std::vector<std::string> args) {
  args.insert(args.begin(), {SourceDir() + "/tests/node/apps.js",
                             "http://127.0.0.1:" + std::to_string(port) + "/webapi/"});
  NodeProcess c(args);
  std::string out = c.ReadUntil("\x01never", 70s);
  (void)c.Wait(5s);
  return out;
}

// A login without the "mimei" service cannot stage an archive, so this checks the wiring of
// uploads, listings, uninstall and "/entry" over the real object center up to that point.
TEST(TavmiraApps, InstalledApplicationsAnswerThroughTheNode) {
  if (auto why = NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  if (FindTool("zip").empty() || FindTool("curl").empty()) GTEST_SKIP() << "zip or curl missing";
  TempDir dir{"appsentry"};
  fs::create_directories(dir.File("src/demo"));
  std::ofstream(dir.File("src/demo/index.html")) << "<script name=\"lib\"></script>";
  std::ofstream(dir.File("src/demo/lib.js")) << "document.title = 'lib ran';";
  ASSERT_TRUE(RunCommand("cd " + dir.File("src") + " && zip -q -r ../demo.zip demo").ok());
  uint16_t port = FreePort();
  auto p = StartAppsNode(dir, port);

  std::string out = AppsClient(port, {"upload", dir.File("demo.zip"), "zip"});
  std::string uid = LineAfter(out, "UID");
  ASSERT_EQ(uid.size(), 27u) << out;
  EXPECT_EQ(LineAfter(out, "OPEN"), "ERR 1101:Permission denied; needs the service mimei") << out;
  // The archive is not content of the store: the object center's own refusal, not code 5.
  EXPECT_EQ(LineAfter(out, "APP").substr(0, 4), "ERR ") << out;
  EXPECT_EQ(LineAfter(out, "APP").find("ERR 5:"), std::string::npos) << out;
  EXPECT_EQ(LineAfter(out, "NAMES"), "OK []") << out;
  EXPECT_NE(LineAfter(out, "INFO").find("ERR 30000:No MiMei mid["), std::string::npos) << out;
  EXPECT_NE(LineAfter(out, "PKG").find("ERR 30000:No MiMei mid["), std::string::npos) << out;

  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/entry?app=demo&author=" + uid;
  auto page = RunCommand("curl -s -i --max-time 20 '" + base + "'");
  ASSERT_TRUE(page.ok());
  EXPECT_NE(page.output.find("Access-Control-Allow-Origin: *"), std::string::npos) << page.output;
  EXPECT_NE(page.output.find("Type: error"), std::string::npos) << page.output;
  EXPECT_NE(page.output.find("30000:No MiMei mid["), std::string::npos) << page.output;
  // A header replaces the query's value.
  auto bad =
      RunCommand("curl -s -i --max-time 20 -H 'App: x' 'http://127.0.0.1:" + std::to_string(port) +
                 "/entry?app=demo'");
  EXPECT_NE(bad.output.find("param no[appid] or no[author, app]"), std::string::npos) << bad.output;

  out = AppsClient(port, {"uninstall"});
  EXPECT_NE(LineAfter(out, "UNINSTALL").find("ERR 30000:No MiMei mid["), std::string::npos) << out;
  StopAppsNode(*p);
}

// JSON of the reply after label in out ("OK <json>"), or null when the call failed.
nlohmann::json ReplyAfter(const std::string& out, const std::string& label) {
  std::string line = LineAfter(out, label);
  if (!line.starts_with("OK ")) return nullptr;
  return nlohmann::json::parse(line.substr(3), nullptr, false);
}

// What a user of the running node does: a token the node signs for the user asks for the
// "mimei" service, which the node's own "RequestService" application grants; then the archive
// goes up as a temporary file, is installed and its pages are served; the grant, the app and
// its reference counts outlive a restart.
TEST(TavmiraApps, UploadedThroughTheNodeWithAGrantedServiceAndServed) {
  if (auto why = NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  if (FindTool("zip").empty() || FindTool("tar").empty() || FindTool("curl").empty())
    GTEST_SKIP() << "zip, tar or curl missing";
  TempDir dir{"appsup"};
  fs::create_directories(dir.File("service/RequestService"));
  std::ofstream(dir.File("service/RequestService/mimei.lua")) << "return true";
  fs::create_directories(dir.File("src/demo"));
  std::ofstream(dir.File("src/demo/index.html"))
      << "<p>{{.Uid}} {{.Request.appid}}</p><script name=\"lib\"></script>"
         "<script name=\"nosuch\"></script>";
  std::ofstream(dir.File("src/demo/lib.js")) << "document.title = 'lib ran';";
  std::ofstream(dir.File("src/demo/main.lua")) << "return {answer = 'yes'}";
  std::ofstream(dir.File("src/demo/style.css")) << "p{color:red}";
  const std::string big = "<p>" + std::string(3000, 'x') + "</p>";
  std::ofstream(dir.File("src/demo/big.html")) << big;
  ASSERT_TRUE(RunCommand("cd " + dir.File("src") +
                         " && tar -cf ../demo.tar demo && zip -q -r "
                         "../demo.zip demo")
                  .ok());
  uint16_t port = FreePort();
  auto p = StartAppsNode(dir, port);

  std::string out = AppsClient(port, {"upload", dir.File("demo.tar"), "tar", "grant"});
  std::string uid = LineAfter(out, "UID");
  ASSERT_EQ(uid.size(), 27u) << out;
  EXPECT_EQ(LineAfter(out, "PPT"), "OK") << out;
  auto grant = ReplyAfter(out, "GRANT");
  ASSERT_TRUE(grant.is_object()) << out;
  EXPECT_TRUE(grant.contains("mimei")) << out;
  ASSERT_EQ(LineAfter(out, "OPEN").substr(0, 3), "OK ") << out;
  EXPECT_EQ(LineAfter(out, "SET"), "OK " + std::to_string(fs::file_size(dir.File("demo.tar"))));
  auto app = ReplyAfter(out, "APP");
  ASSERT_TRUE(app.is_object()) << out;
  // (the npm client lowers the first letter of each field name)
  const std::string id = app.value("iD", "");
  EXPECT_EQ(id.size(), 27u) << out;
  EXPECT_EQ(app["name"], "demo") << out;
  EXPECT_EQ(app["author"], uid) << out;
  // Each of the five files is held once by the app; the archive itself is gone.
  auto refs = ReplyAfter(out, "REFS");
  ASSERT_TRUE(refs.is_object()) << out;
  EXPECT_EQ(refs.size(), 5u) << out;
  for (const auto& [cid, n] : refs.items()) EXPECT_EQ(n, 1) << cid;
  EXPECT_EQ(LineAfter(out, "HELD"), "OK false") << out;
  EXPECT_EQ(LineAfter(out, "NAMES"), "OK [\"demo\"]") << out;

  const std::string entry =
      "http://127.0.0.1:" + std::to_string(port) + "/entry?app=demo&author=" + uid;
  const std::string pageWant = "<p>" + uid + " " + id +
                               "</p><script name=\"lib\">\ndocument.title = 'lib ran';\n</script>"
                               "<script name=\"nosuch\">\n\n</script>";
  auto curl = [](const std::string& url) {
    return RunCommand("curl -s --max-time 20 '" + url + "'").output;
  };
  EXPECT_EQ(curl(entry), pageWant);
  EXPECT_EQ(curl(entry + "&entry=main"), "{\"answer\":\"yes\"}");
  // Pages from 1400 bytes on go compressed to a client that takes gzip, typed as HTML.
  auto zipped = RunCommand("curl -s -D - --compressed --max-time 20 '" + entry + "&entry=big'");
  EXPECT_NE(zipped.output.find("Content-Encoding: gzip\r\n"), std::string::npos) << zipped.output;
  EXPECT_NE(zipped.output.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos)
      << zipped.output;
  EXPECT_TRUE(zipped.output.ends_with("\r\n\r\n" + big)) << zipped.output;
  auto small = RunCommand("curl -s -D - -H 'Accept-Encoding: gzip' --max-time 20 '" + entry + "'");
  EXPECT_EQ(small.output.find("Content-Encoding"), std::string::npos) << small.output;
  EXPECT_TRUE(small.output.ends_with(pageWant)) << small.output;
  // A browser runs the inlined script.
  if (!FindTool("chromium").empty()) {
    auto dom = RunCommand("HOME=" + dir.Path() +
                          " timeout 120 chromium --headless --no-sandbox "
                          "--disable-gpu --user-data-dir=" +
                          dir.File("chromium") + " --dump-dom '" + entry + "' 2>/dev/null");
    EXPECT_NE(dom.output.find("<title>lib ran</title>"), std::string::npos) << dom.output;
  }
  // By the app's id alone the author is the app's own.
  EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(port) + "/entry?appid=" + id), pageWant);

  // The same files as zip: the grant is kept, the counts do not move.
  out = AppsClient(port, {"upload", dir.File("demo.zip"), "zip"});
  EXPECT_EQ(ReplyAfter(out, "APP").value("iD", ""), id) << out;
  EXPECT_EQ(ReplyAfter(out, "REFS"), refs) << out;
  EXPECT_EQ(LineAfter(out, "HELD"), "OK false") << out;
  StopAppsNode(*p);

  p = StartAppsNode(dir, port);
  EXPECT_EQ(curl(entry), pageWant);
  out = AppsClient(port, {"uninstall"});
  EXPECT_EQ(LineAfter(out, "UNINSTALL"), "ERR 5:To be continued") << out;
  EXPECT_EQ(LineAfter(out, "NAMES"), "OK [\"demo\"]") << out;
  auto gone = RunCommand("curl -s -i --max-time 20 '" + entry + "'").output;
  EXPECT_NE(gone.find("Type: error"), std::string::npos) << gone;
  EXPECT_NE(gone.find("3000:Entry[], no Template [map[]]"), std::string::npos) << gone;
  StopAppsNode(*p);
}

// Kilobytes of a "Vm..." line of the process's status.
int64_t StatusKb(pid_t pid, const std::string& key) {
  std::string st = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = st.find(key + ":");
  return at == std::string::npos ? -1 : std::stoll(st.substr(at + key.size() + 1));
}

// An installed page of nested ranges over its request lets a visitor choose the work with
// extra query parameters: the render is cut at the output limit with a clear error, costs the
// node no more than that, and one whose visitor leaves stops.
TEST(TavmiraApps, EntryRendersAreBoundedThroughTheNode) {
  if (auto why = NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  if (FindTool("tar").empty() || FindTool("curl").empty()) GTEST_SKIP() << "tar or curl missing";
  TempDir dir{"appsbound"};
  fs::create_directories(dir.File("service/RequestService"));
  std::ofstream(dir.File("service/RequestService/mimei.lua")) << "return true";
  fs::create_directories(dir.File("src/demo"));
  std::string loud, quiet, ends;
  for (int i = 0; i < 6; i++) loud += "{{range $.Request}}";
  for (int i = 0; i < 6; i++) ends += "{{end}}";
  std::ofstream(dir.File("src/demo/index.html")) << loud + "<p>{{.}}</p>" + ends;
  for (int i = 0; i < 8; i++) quiet += "{{range $.Request}}";
  std::ofstream(dir.File("src/demo/quiet.html")) << quiet + ends + "{{end}}{{end}}";
  ASSERT_TRUE(RunCommand("cd " + dir.File("src") + " && tar -cf ../demo.tar demo").ok());
  uint16_t port = FreePort();
  // The sanitizer keeps freed memory back for a while (256 MiB by default), which would count
  // as the node's: a small quarantine lets the measure be the node's own.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string opts = std::string(asan && *asan ? std::string(asan) + ":" : "") +
                     "quarantine_size_mb=8:thread_local_quarantine_size_kb=64";
  fs::create_symlink(TAVMIRA_PROGRAM, dir.File("tavmira"));
  std::ofstream(dir.File("SystemVars.json"))
      << "{\"servicePort\":" << port << ",\"ListenHost\":\"127.0.0.1\"}";
  auto p = std::make_unique<Process>(dir.File("tavmira"), std::vector<std::string>{},
                                     std::vector<std::string>{"ASAN_OPTIONS=" + opts});
  p->ReadUntil(" running\n", 30s);
  ASSERT_NE(p->Output().find(" running\n"), std::string::npos) << p->Output();
  std::string out = AppsClient(port, {"upload", dir.File("demo.tar"), "tar", "grant"});
  std::string uid = LineAfter(out, "UID");
  ASSERT_TRUE(ReplyAfter(out, "APP").is_object()) << out;

  std::string entry = "http://127.0.0.1:" + std::to_string(port) + "/entry?app=demo&author=" + uid;
  for (int i = 0; i < 8; i++) entry += "&x" + std::to_string(i) + "=" + std::string(100, 'a' + i);
  int64_t before = StatusKb(p->Pid(), "VmRSS");
  auto start = std::chrono::steady_clock::now();
  auto page = RunCommand("curl -s -i --max-time 60 '" + entry + "'");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_NE(page.output.find("Type: error"), std::string::npos) << page.output.substr(0, 500);
  EXPECT_NE(page.output.find("output exceeds the limit of 16777216 bytes"), std::string::npos)
      << page.output.substr(0, 500);
  EXPECT_LT(page.output.size(), 4096u);
  int64_t peak = StatusKb(p->Pid(), "VmHWM");
  EXPECT_LT(peak - before, 256 * 1024) << before << " kB before, peak " << peak << " kB";

  // A visitor who leaves after a second: the render stops, its core is let go.
  RunCommand("curl -s --max-time 1 -o /dev/null '" + entry + "&entry=quiet'");
  EXPECT_TRUE(Eventually(
      [&] {
        p->ReadUntil("\x01never", 50ms);
        return p->Output().find("template: entry: client gone") != std::string::npos;
      },
      10s))
      << p->Output().substr(p->Output().size() > 2000 ? p->Output().size() - 2000 : 0);
  StopAppsNode(*p);
}

}  // namespace
}  // namespace tavmira::tests
