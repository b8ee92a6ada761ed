// The README's first steps, run as a newcomer would run them: each script of examples/ against
// a node this test starts, so that a step that stops working fails here.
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

// A node in its own folder, as `bash scripts/run` leaves one: the program beside its
// SystemVars.json.
struct ExampleNode {
  TempDir dir{"examples"};
  uint16_t port = FreePort();
  std::unique_ptr<Process> p;

  // extra: more members of SystemVars.json.
  explicit ExampleNode(const std::string& extra = "") {
    fs::copy_file(TAVMIRA_PROGRAM, dir.File("tavmira"));
    std::ofstream(dir.File("SystemVars.json"))
        << "{\"ServicePort\":" << port << ",\"ListenHost\":\"127.0.0.1\"" << extra << "}";
    p = std::make_unique<Process>(dir.File("tavmira"), std::vector<std::string>{});
    p->ReadUntil(" running\n", 30s);
  }
  ~ExampleNode() {
    ::kill(p->Pid(), SIGTERM);
    p->ReadUntil("Tavmira Server Stopped", 15s);
    (void)p->Wait(5s);
  }
  bool Running() const { return p->Output().find(" running\n") != std::string::npos; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // A command of the first steps, run from the source tree with the npm packages at hand.
  CommandResult Step(const std::string& cmd) const {
    return RunCommand("cd '" + SourceDir() + "' && " + NodePath() + " timeout 120 " + cmd +
                      " 2>&1");
  }
};

TEST(FirstSteps, ClientOwnerWebDavAndAppAsTheReadmeShows) {
  if (auto why = NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  ExampleNode node;
  ASSERT_TRUE(node.Running()) << node.p->Output();

  // A client call: register, log in, make and open an object, write and read a hash.
  auto client = node.Step("node examples/client.js " + node.Url("/webapi/") + " alice secret1");
  ASSERT_TRUE(client.ok()) << client.output;
  EXPECT_NE(client.output.find("registered "), std::string::npos) << client.output;
  EXPECT_NE(client.output.find("Hset -> 1\n"), std::string::npos) << client.output;
  EXPECT_NE(client.output.find("Hget -> hello\n"), std::string::npos) << client.output;
  // The same over the WebSocket: the name is taken now, so it logs in.
  auto ws = node.Step("node examples/client.js ws://127.0.0.1:" + std::to_string(node.port) +
                      "/ws/ alice secret1");
  ASSERT_TRUE(ws.ok()) << ws.output;
  EXPECT_NE(ws.output.find("Hget -> hello\n"), std::string::npos) << ws.output;

  // The owner's token, and with it a right on the WebDAV root for alice.
  auto token = node.Step("bash examples/owner-token.sh " + node.dir.Path());
  ASSERT_TRUE(token.ok()) << token.output;
  EXPECT_EQ(token.output.size(), 28u) << token.output;  // the node's id and a line feed
  auto grant = node.Step("node examples/owner.js " + node.Url("/webapi/") + " " +
                         node.dir.File("owner.ppt") + " grant-webdav alice secret1");
  ASSERT_TRUE(grant.ok()) << grant.output;

  if (!FindTool("rclone").empty()) {
    auto dav = node.Step("bash examples/webdav.sh " + node.Url("/r/") + " alice secret1");
    ASSERT_TRUE(dav.ok()) << dav.output;
    EXPECT_NE(dav.output.find("hello.txt"), std::string::npos) << dav.output;
    EXPECT_TRUE(dav.output.ends_with("written over WebDAV\n")) << dav.output;
  }

  // The sample app, uploaded with the deploy tool, and its entry pages.
  auto app = node.Step("bash examples/upload-app.sh " + node.dir.Path());
  ASSERT_TRUE(app.ok()) << app.output;
  const std::string prefix = "entry page: ";
  ASSERT_TRUE(app.output.starts_with(prefix)) << app.output;
  std::string entry = app.output.substr(prefix.size());
  while (!entry.empty() && entry.back() == '\n') entry.pop_back();
  auto page = RunCommand("curl -s --max-time 20 '" + entry + "'");
  EXPECT_NE(page.output.find("<p>hello runs on this node.</p>"), std::string::npos) << page.output;
  auto main = RunCommand("curl -s --max-time 20 '" + entry + "&entry=main'");
  EXPECT_EQ(main.output, "{\"answer\":\"yes\"}");
}

// Two nodes on this machine tell each other their loopback address, become friends, and the
// second's port is reached through a tunnel at the first.
TEST(FirstSteps, TwoNodesBecomeFriendsAndOpenATunnel) {
  if (auto why = NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  ExampleNode first(",\"LAN\":\"127.0.0.1\""), second(",\"LAN\":\"127.0.0.1\"");
  ASSERT_TRUE(first.Running()) << first.p->Output();
  ASSERT_TRUE(second.Running()) << second.p->Output();
  auto run = first.Step("bash examples/two-nodes.sh " + first.dir.Path() + " " + second.dir.Path());
  ASSERT_TRUE(run.ok()) << run.output;
  const std::string b = "127.0.0.1:" + std::to_string(second.port);
  EXPECT_NE(run.output.find("friends: 127.0.0.1:" + std::to_string(first.port) + " and " + b),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find(" reaches " + b + "\n"), std::string::npos) << run.output;
  EXPECT_TRUE(run.output.ends_with("through it: \"V0.10.47\"\n")) << run.output;
}

}  // namespace
}  // namespace tavmira::tests
