// Remote node handles against an npm hprose WebSocket service that plays a node.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/remote.h"
#include "platform/hprose/hprose.h"
#include "pub/format.h"
#include "pub/gob.h"
#include "pub/id.h"
#include "tests/common/helpers.h"

namespace api = tavmira::api;
namespace fs = std::filesystem;
using tavmira::platform::value::Value;
using namespace std::chrono_literals;

namespace {

using tavmira::tests::SourceDir;

// Starts a separate Node.js process for each test and drives the remote-handle API against it over
// a local port. SetUp encodes a string list as gob, hands it to the process in hex along with the
// port, and waits for "ready" before it sets addr_, so a test body finds a service that is already
// up. The tests then log in with node and user tokens, read the list back, upload a file in
// blocks, lose the connection in mid-call and run a script through a registered runner. The
// expected session and user ids are fixed strings supplied by the peer.
class NodePeer : public testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps the test body from running, so the tests use peer_
    // and addr_ without checking them.
    if (auto why = tavmira::tests::NodePeerMissing(); !why.empty())
      GTEST_SKIP() << "node peer skipped: " << why;
    auto gob = tavmira::pub::Obj2Gob(std::vector<std::string>{"alpha", "beta"});
    ASSERT_TRUE(gob);
    port_ = tavmira::tests::FreePort();
    // The gob bytes are binary and may hold zeros, which a command-line argument cannot carry,
    // hence the hex form.
    peer_ = std::make_unique<tavmira::tests::NodeProcess>(
        std::vector<std::string>{SourceDir() + "/tests/api/node.js", std::to_string(port_),
                                 tavmira::pub::Sprintf("%x", *gob)});
    ASSERT_NE(peer_->ReadUntil("ready", 20s).find("ready"), std::string::npos) << peer_->Output();
    addr_ = "127.0.0.1:" + std::to_string(port_);
  }
  int port_ = 0;
  std::string addr_;
  std::unique_ptr<tavmira::tests::NodeProcess> peer_;
};

}  // namespace

TEST_F(NodePeer, NodeTokenFillsSidAndUid) {
  auto h = api::GetNodeStubByPPT(addr_, "nodetoken");
  ASSERT_TRUE(h) << h.error().String();
  EXPECT_EQ((*h)->Sid, "nsid");
  EXPECT_EQ((*h)->Uid, "NodeNodeNodeNodeNodeNode-_1");
  EXPECT_EQ((*h)->Addr, addr_);
  EXPECT_TRUE((*h)->CanUse());
  // The refusal text comes back inside the client's error, so it is searched for as a substring
  // and not compared whole.
  auto bad = api::GetNodeStubByPPT(addr_, "wrong");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().String().find("bad node token"), std::string::npos);
}

TEST_F(NodePeer, UserTokenAndGobVariable) {
  auto h = api::GetWebApiHandlerByPPT(addr_, "usertoken");
  ASSERT_TRUE(h) << h.error().String();
  EXPECT_EQ((*h)->Sid, "usid");
  EXPECT_EQ((*h)->Uid, "UserUserUserUserUserUser123");
  std::vector<std::string> list;
  // GetVarObj decodes into the type of its second argument, so list must have the same element
  // type that SetUp encoded.
  ASSERT_TRUE((*h)->GetVarObj("names", list));
  EXPECT_EQ(list, (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(NodePeer, UploadFileInBlocks) {
  auto h = api::GetWebApiHandlerByPPT(addr_, "usertoken");
  ASSERT_TRUE(h) << h.error().String();
  // The process id in the name keeps test processes running at the same time from writing the same
  // file.
  std::string path = testing::TempDir() + "/node_upload_" + std::to_string(getpid());
  {
    // The inner block closes the stream, which flushes its buffer; without it the upload could
    // read a file that is still short.
    std::ofstream f(path, std::ios::binary);
    // The 150000 bytes span two full 65536-byte blocks and a last one of 18928 bytes, so both full
    // and partial blocks are sent.
    for (int i = 0; i < 150000; i++) f.put(char(i * 7));
  }
  std::string fid;
  testing::internal::CaptureStdout();
  auto st = api::UploadFile((*h)->WebApiStub->MiMeiStub.MFileStub, (*h)->Sid, path,
                            [&](const std::string& id) {
                              fid = id;
                              return api::Status{};
                            });
  std::string out1 = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().String() << out1;
  EXPECT_EQ(fid, *tavmira::pub::GetFileMacID(path));
  auto offs = api::InvokeByName(*(*h)->WebApiStub, "Test", {});  // an unpublished method fails
  EXPECT_FALSE(offs);

  // The same content is sent a second time: the call must still succeed, but it reports "file
  // exist " on stdout and leaves the callback uncalled, so again stays false.
  testing::internal::CaptureStdout();
  bool again = false;
  ASSERT_TRUE(api::UploadFile((*h)->WebApiStub->MiMeiStub.MFileStub, (*h)->Sid, path,
                              [&](const std::string&) {
                                again = true;
                                return api::Status{};
                              }));
  std::string out2 = testing::internal::GetCapturedStdout();
  EXPECT_NE(out2.find("file exist "), std::string::npos);
  EXPECT_FALSE(again);
  fs::remove(path);

  // the offsets the node saw, through a method the stub does not name
  auto client = (*h)->client;
  auto got = client->Invoke("Offsets", {});
  ASSERT_TRUE(got) << got.error().String();
  // The offsets are multiples of 65536, and the third, 131072, is the last one below the file size
  // of 150000.
  EXPECT_EQ(got->AsText(), "0,65536,131072");
}

TEST_F(NodePeer, DroppedSocketIsADisconnection) {
  auto h = api::InitStubHandlerByUrl(addr_);
  ASSERT_TRUE(h);
  // The kill comes from a second thread because InitSidByPPT blocks this one. The half-second
  // delay lets the request go out first, so the socket drops while the call is waiting for its
  // answer.
  std::thread killer([this] {
    std::this_thread::sleep_for(500ms);
    peer_->Kill();
  });
  auto st = (*h)->InitSidByPPT("hang");
  // Join comes before the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  killer.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(api::IsDisconnect(st.error())) << st.error().String();
  EXPECT_TRUE((*h)->IsDisconnect());
  EXPECT_FALSE((*h)->CanUse());
}

namespace {

// A script runner that reads the gob variable "names" through the node modules it was given
// and reports what it saw: the parameters, the "json" base library and the bytes' size.
class PeerScript : public api::Runner {
 public:
  // Looks up a library module by name. The factory in RegisterPeerScript sets it before the runner
  // is handed over, and Run calls it without checking that it is set.
  api::FuncGetLibInfo get;
  std::string src;
  void Close() override {}
  // Builds one line of text from the source, the parameters, the loader check and the byte count,
  // so a test can compare everything the runner saw at once. Parameters appear in the map's
  // iteration order, which the expected strings rely on.
  api::Result<Value> Run(const api::TextMap& p) override {
    std::string out = src + " params:";
    for (auto& [k, v] : p) out += k + "=" + v + ";";
    auto json = get("json");
    // A missing or different loader gives "?" and does not stop the run, so the mismatch shows up
    // in the compared text.
    out += std::string(" json:") + (json && json->Handle == api::JsonLibLoader() ? "loader" : "?");
    auto var = get("var");
    if (!var) return tavmira::pub::FailText("no var module");
    auto fn = var->Handle.Get("GetGobVar");
    if (fn.kind() != tavmira::platform::value::Kind::Callable)
      return tavmira::pub::FailText("GetGobVar is not callable");
    // The session id goes first, then the variable name. The "sid" parameter must be present,
    // since at() throws for a missing key.
    std::vector<Value> args{Value(p.at("sid")), Value("names")};
    auto r = fn.AsCallable().Call(args);
    if (!r) return tavmira::pub::Fail(r.error());
    auto b = (*r).at(0).ToBytes();
    if (!b) return tavmira::pub::Fail(b.error());
    return Value(out + " gob:" + std::to_string(b->size()));
  }
};

void RegisterPeerScript() {
  // The initializer of a function-local static runs once, so calling this from several tests in
  // one process registers ".peer" a single time.
  static bool once = [] {
    api::RegisterFuncCreateRunner(".peer", [](const std::string& src, api::FuncGetLibInfo g) {
      auto r = std::make_shared<PeerScript>();
      r->src = src;
      r->get = std::move(g);
      return api::Result<std::shared_ptr<api::Runner>>(r);
    });
    return true;
  }();
  (void)once;
}

}  // namespace

TEST_F(NodePeer, RunScriptLogsInAndSetsTheSession) {
  RegisterPeerScript();
  // PeerScript only compares the loader with the registered one and does not call it, so a
  // Callable with nothing but a name is enough.
  auto loader = std::make_shared<tavmira::platform::value::Callable>();
  loader->name = "jsonloader";
  api::SetJsonLibLoader(Value(loader));
  // Encodes the same two strings as SetUp, so the size must equal that of the bytes the script
  // fetches from the peer.
  auto gob = tavmira::pub::Obj2Gob(std::vector<std::string>{"alpha", "beta"});
  ASSERT_TRUE(gob);
  std::string gobSize = std::to_string(gob->size());

  // No parameters: exactly one, the session.
  auto r = api::RunScript("s1", ".peer", addr_, "usertoken", std::nullopt);
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(*r, Value("s1 params:sid=usid; json:loader gob:" + gobSize));

  // A given "sid" is replaced by the session's.
  r = api::RunScript("s2", ".peer", addr_, "usertoken",
                     api::TextMap{{"a", "1"}, {"sid", "forged"}});
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(*r, Value("s2 params:a=1;sid=usid; json:loader gob:" + gobSize));

  auto none = api::RunScript("s3", ".nothing", addr_, "usertoken", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().String(), "CreateRunner: tp[.nothing] does not exist");

  // A failed login is reported twice, printed to stdout with a newline and returned as the error,
  // and both texts must match.
  testing::internal::CaptureStdout();
  auto bad = api::RunScript("s4", ".peer", addr_, "badtoken", std::nullopt);
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(bad);
  EXPECT_EQ(printed, bad.error().String() + "\n");
  EXPECT_NE(printed.find("login refused"), std::string::npos);
}
