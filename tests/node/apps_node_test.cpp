// Stored scripts and tasks of the running tavmira program as the npm hprose client sees them,
// and the folder "service" that the program makes in its data directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace tavmira::tests
