// The node's HTTP proxy against a loopback listener: headers that would start another header
// or request, and URLs that would, are refused before any connection; also when the npm
// hprose client asks a running node for them.
#include <gtest/gtest.h>

#include <future>

#include "frame/ops/netapi.h"
#include "frame/server.h"
#include "frame/testing/fakes.h"
#include "frame/testing/ids.h"
#include "tests/common/helpers.h"

namespace tavmira::frame::proxytest {
namespace {

using namespace std::chrono_literals;

// The refused calls run first and the listener's connection count is checked before the one valid
// request, which is the first to connect.
TEST(FrameProxy, HeadersThatWouldSplitTheRequestAreRefusedUnsent) {
  tests::RecordingListener peer;
  ASSERT_NE(peer.Port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.Port());
  // The listener is on loopback, so its host and port are listed here; the refusals below then
  // come from the header and URL checks, not from the address.
  const std::vector<std::string> allow{"127.0.0.1:" + std::to_string(peer.Port())};
  const std::string body = "payload";
  struct Case {
    std::map<std::string, std::string> headers;
    std::string error;
  } cases[] = {
      {{{"X-A", "b\r\nX-Injected: yes"}},
       "http: header \"X-A\": its value holds the control character 0x0d"},
      {{{"X-A", "b\nX-Injected: yes"}},
       "http: header \"X-A\": its value holds the control character 0x0a"},
      {{{"X-A", "b\r"}}, "http: header \"X-A\": its value holds the control character 0x0d"},
      {{{"X-A", std::string("b\0c", 3)}},
       "http: header \"X-A\": its value holds the control character 0x00"},
      {{{"X-A", "b\x0b"}}, "http: header \"X-A\": its value holds the control character 0x0b"},
      {{{"X-A\r\nX-Injected", "yes"}}, "http: header name \"X-A\\r\\nX-Injected\" is not a token"},
      {{{"X-A: b", "c"}}, "http: header name \"X-A: b\" is not a token"},
      {{{"", "b"}}, "http: header with an empty name"},
      {{{"X-Good", "ok"}, {"X-Z", "a\nb"}},
       "http: header \"X-Z\": its value holds the control character 0x0a"},
  };
  // The error names the first offending character, so "b\r\n..." reports 0x0d and "b\n..." reports
  // 0x0a. The NUL row needs an explicit length because a plain literal would end at the NUL. The
  // last row shows that a valid header ahead of a bad one does not let the request through.
  for (const auto& c : cases) {
    auto r = ProxyPost(allow, base + "/", c.headers, &body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().String(), c.error);
  }
  // A GET has no headers of the caller's, and its URL may not carry a line break either.
  for (const std::string path : {"/a\r\nX-Injected: yes", "/a\nb", "/a b"}) {
    // A space is refused with the same text as a line break, since it would end the URL within the
    // request line.
    auto g = ProxyGet(allow, base + path);
    ASSERT_FALSE(g) << path;
    EXPECT_EQ(g.error().String(), "http: URL using bad/illegal format or missing URL");
  }
  // Covers both loops: not even a connection was opened.
  EXPECT_EQ(peer.Connections(), 0);

  // Valid headers arrive as they were given, each on its own line.
  auto ok = ProxyPost(allow, base + "/", {{"X-A", "b\tc d"}, {"X-Tok~!", "v"}}, &body);
  ASSERT_TRUE(ok) << ok.error().String();
  EXPECT_EQ(*ok, "ok");
  ASSERT_EQ(peer.Heads().size(), 1u);
  std::string head = peer.Heads()[0];
  // Matching the line breaks on both sides proves that the header stands on its own line, with the
  // tab and the space in its value unchanged.
  EXPECT_NE(head.find("\r\nX-A: b\tc d\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Tok~!: v\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Injected"), std::string::npos) << head;
}

// A node on 127.0.0.1 whose proxy may reach one loopback port.
struct ProxyNode {
  tests::TempDir dir{"frame-proxy-node"};
  uint16_t port = tests::FreePort();
  std::unique_ptr<TavmiraServer> s;
  std::future<Status> done;
  // Saved before the server runs and restored by the destructor, so later tests start in the same
  // directory.
  std::filesystem::path cwd = std::filesystem::current_path();
  ProxyNode() {
    Services m = DefaultServices();
    // The default services are kept except for owners and net, which are replaced to give a known
    // owner and a loopback address.
    m.owners = [](TavmiraServer&) {
      return std::make_shared<NoOwners>(testids::kOwner, std::vector<std::string>{});
    };
    m.net = [](TavmiraServer& srv) { return NewTnetNet(srv, "127.0.0.1"); };
    s = TavmiraServer::InitServer(std::move(m));
    s->SetStartPath(dir.File("tavmira"));
  }
  ~ProxyNode() {
    // The future is valid only once Start has run. The server thread uses s, so it is told to exit
    // and waited for before the members are destroyed.
    if (done.valid()) {
      (void)s->Exit();
      done.wait();
    }
    std::filesystem::current_path(cwd);
  }
  bool Start(uint16_t allowed) {
    std::string cfg =
        "{\"ServicePort\":" + std::to_string(port) +
        R"(,"LogConfig":"{\"level\":3}","NoStart":["checkmac"],"ProxyAllow":["127.0.0.1:)" +
        std::to_string(allowed) + "\"]}";
    // RunByCfg gets its own thread so that this one can wait for the running state; the result
    // tells whether that state was reached in time.
    done = std::async(std::launch::async, [this, cfg] { return s->RunByCfg(cfg); });
    return s->GetServerState().Wait(StateRunning, 100);
  }
  // One call of the npm client: "OK <json>" or "ERR <text>".
  std::string Npm(const std::string& name, const std::string& args) const {
    // args is the text of a JSON array holding the call's arguments in order.
    tests::NodeProcess n({tests::SourceDir() + "/tests/node/client.js", "call",
                          "http://127.0.0.1:" + std::to_string(port) + "/webapi/", name, args});
    // The marker is not expected in the output, so the read gathers what the client prints, for at
    // most 45 seconds.
    std::string out = n.ReadUntil("\x01never", 45s);
    (void)n.Wait(5s);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

TEST(FrameProxy, TheNpmClientCannotSplitAProxiedRequest) {
  if (auto why = tests::NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  tests::RecordingListener peer;
  ASSERT_NE(peer.Port(), 0);
  ProxyNode n;
  ASSERT_TRUE(n.Start(peer.Port()));
  // The session belongs to the owner that ProxyNode's owners service was given.
  auto sid = n.s->CreateSession(testids::kOwner);
  ASSERT_TRUE(sid);
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/";
  struct Case {
    std::string headers, reply;
  } cases[] = {
      {R"({"X-A":"b\r\nX-Injected: yes"})",
       "ERR http: header \"X-A\": its value holds the control character 0x0d"},
      {R"({"X-A\r\nX-Injected":"yes"})",
       "ERR http: header name \"X-A\\r\\nX-Injected\" is not a token"},
      {R"({"X-A":"b\nX-Injected: yes"})",
       "ERR http: header \"X-A\": its value holds the control character 0x0a"},
  };
  // In the raw strings \r and \n are still two characters each; they become real control
  // characters only when the JSON is parsed, so the bad header travels through the client and the
  // node before it is refused.
  for (const auto& c : cases)
    EXPECT_EQ(n.Npm("Proxypost", "[\"" + *sid + "\",\"" + url + "\"," + c.headers + ",\"x\"]"),
              c.reply)
        << c.headers;
  EXPECT_EQ(n.Npm("Proxyget", "[\"" + *sid + "\",\"" + url + "a\\r\\nX-Injected: yes\"]"),
            "ERR http: URL using bad/illegal format or missing URL");
  EXPECT_EQ(peer.Connections(), 0);
  // The listener's answer "ok" comes back as JSON, hence the inner quotes.
  EXPECT_EQ(n.Npm("Proxypost", "[\"" + *sid + "\",\"" + url + "\",{\"X-A\":\"b c\"},\"x\"]"),
            "OK \"ok\"");
  ASSERT_EQ(peer.Heads().size(), 1u);
  EXPECT_NE(peer.Heads()[0].find("\r\nX-A: b c\r\n"), std::string::npos) << peer.Heads()[0];
}

}  // namespace
}  // namespace tavmira::frame::proxytest
