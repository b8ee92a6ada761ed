// Two tavmira programs on 127.0.0.1 that become friends by an invitation: WebDAV lookups of
// the other node's tree (curl as the Windows redirector with the owner's cookie) are answered
// by the other node, and a stalled node costs its caller no more than the call's time-out;
// and a node's web API reached over TLS through socat.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/remote.h"
#include "api/stub.h"
#include "api/types.h"
#include "platform/value/value.h"
#include "pub/format.h"
#include "pub/id.h"
#include "tests/common/helpers.h"
#include "tests/common/tls.h"
#include "user/owners.h"

namespace tavmira::tests {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pv = platform::value;

// One node in a temporary data directory; stopped with SIGTERM (after SIGCONT) when dropped.
struct FriendNode {
  TempDir dir{"friend"};
  uint16_t port = FreePort();
  std::unique_ptr<Process> p;
  api::HandlerPtr owner;  // the system owner's login

  // prepare fills the data directory before the program starts.
  explicit FriendNode(const std::function<void(const TempDir&)>& prepare = {}) {
    fs::create_symlink(TAVMIRA_PROGRAM, dir.File("tavmira"));
    if (prepare) prepare(dir);
    std::ofstream(dir.File("SystemVars.json"))
        << "{\"servicePort\":" << port << R"(,"ListenHost":"127.0.0.1","LAN":"127.0.0.1"})";
    p = std::make_unique<Process>(dir.File("tavmira"), std::vector<std::string>{});
    p->ReadUntil(" running\n", 30s);
  }
  ~FriendNode() {
    if (owner) owner->Close();
    ::kill(p->Pid(), SIGCONT);
    ::kill(p->Pid(), SIGTERM);
    p->ReadUntil("Tavmira Server Stopped", 15s);
    (void)p->Wait(5s);
  }
  bool Running() const { return p->Output().find(" running\n") != std::string::npos; }
  // What the program wrote so far.
  std::string Log() const {
    p->ReadUntil("\x01never", 300ms);
    return p->Output();
  }
  std::string Url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // Logs in as the system owner with a token signed by the node's own key.
  bool LogInOwner() {
    auto t = user::GetUserTavmiraPPT(dir.File("hostkey.cfg"));
    if (!t) return false;
    auto h = api::GetWebApiHandlerByPPT(Url("/"), *t);
    if (!h) return false;
    owner = *h;
    return owner->Uid.size() == 27 && !owner->Sid.empty();
  }
  std::string Id() const { return owner ? owner->Uid : std::string(); }
  pub::Result<std::vector<pv::Value>> Call(std::string_view name,
                                           std::vector<pv::Value> args) const {
    return api::InvokeByName(*owner->WebApiStub, name, args);
  }
};

std::string HttpStatus(std::string out) {
  while (out.starts_with("HTTP/1.1 100")) out = out.substr(out.find("\r\n\r\n") + 4);
  return out.size() > 12 ? out.substr(9, 3) : out;
}

// A's owner looks up paths of B's WebDAV tree through A; B answers with its own rights, and
// no other user of A gets past A.
TEST(TavmiraFriends, LookupsOfAFriendNodesTreeAreAnsweredByThatNode) {
  if (FindTool("curl").empty()) GTEST_SKIP() << "curl is not installed";
  FriendNode b([](const TempDir& d) {
    fs::create_directories(d.File("webdav/docs"));
    std::ofstream(d.File("webdav/docs/a.txt")) << "bytes of B";
    std::ofstream(d.File("webdav/Photos.mmfs"));  // mounts a new tree at the first lookup
  });
  FriendNode a;
  ASSERT_TRUE(a.Running()) << a.Log();
  ASSERT_TRUE(b.Running()) << b.Log();
  ASSERT_TRUE(a.LogInOwner());
  ASSERT_TRUE(b.LogInOwner());
  ASSERT_NE(a.Id(), b.Id());

  // B invites, A's owner accepts: A logs into B and B learns A's addresses.
  auto inv = b.Call("Invite", {pv::Value(b.owner->Sid), pv::Value(uint64_t(3600)),
                               pv::Value(uint64_t(5)), pv::Value(int64_t(1))});
  ASSERT_TRUE(inv) << inv.error().String();
  std::string text;
  ASSERT_TRUE(pv::FromValue((*inv)[0], text));
  auto acc = a.Call("Accept", {pv::Value(a.owner->Sid), pv::Value(text)});
  ASSERT_TRUE(acc) << acc.error().String() << "\nA:\n" << a.Log() << "\nB:\n" << b.Log();
  EXPECT_NE(b.Log().find("NLogin nodeid=" + a.Id()), std::string::npos) << b.Log();

  const std::string ua = "-A 'Microsoft-WebDAV-MiniRedir/10.0.19041' ";
  const std::string as = ua + "-b 'sid=" + a.owner->Sid + "' ";
  auto curl = [&](const std::string& args) {
    return RunCommand("curl -s -i -m 120 " + as + args + " 2>&1").output;
  };
  auto count = [](const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + 1)) n++;
    return n;
  };
  const std::string remote = "/r/" + b.Id() + "/myhome/";
  const std::string refused = "RFS.FindNode MFOSFSFind result=<nil>, 1101:Permission denied";
  const std::string noRecord = "getFSResultAndRight ReadMiMeiRight err=30000:No MiMei mid[";

  // The lookup reaches B, which refuses A's node: it holds no right on B's WebDAV root.
  auto list = curl("-X PROPFIND -H 'Depth: 1' " + a.Url(remote));
  EXPECT_EQ(HttpStatus(list), "403") << list;
  EXPECT_EQ(count(a.Log(), refused), 1u) << a.Log();
  EXPECT_EQ(a.Log().find("node cannot connect"), std::string::npos) << a.Log();

  // On B, A's node is a user; the path calls of other nodes need the write bit there.
  auto right = b.Call("MMSetRight", {pv::Value(b.owner->Sid), pv::Value("myhome"),
                                     pv::Value(a.Id()), pv::Value(uint64_t(0x06))});
  ASSERT_TRUE(right) << right.error().String();
  // Only A's owner may use A's login on B: another user of A, logged in, is refused there
  // whatever B would allow, and reaches no further than A.
  auto anon = api::InitStubHandlerByUrl(a.Url("/"));
  ASSERT_TRUE(anon) << anon.error().String();
  std::vector<pv::Value> regArgs{pv::Value("carol"), pv::Value("pw3")};
  auto reg = api::InvokeByName(*(*anon)->WebApiStub, "Register", regArgs);
  ASSERT_TRUE(reg) << reg.error().String();
  std::vector<pv::Value> loginArgs{pv::Value("carol"), pv::Value("pw3"), pv::Value("byname")};
  auto login = api::InvokeByName(*(*anon)->WebApiStub, "Login", loginArgs);
  ASSERT_TRUE(login) << login.error().String();
  api::LoginReply carol;
  ASSERT_TRUE(!login->empty() && pv::FromValue((*login)[0], carol));
  ASSERT_FALSE(carol.Sid.empty());
  (*anon)->Close();
  auto asCarol = [&](const std::string& args) {
    return RunCommand("curl -s -i -m 120 " + ua + "-b 'sid=" + carol.Sid + "' " + args + " 2>&1")
        .output;
  };
  // Her login is good, so no method answers 401 (which would ask for other credentials); the
  // changing ones are refused before anything starts, with the reason.
  const std::string why = "the path is on another node: only this node's system owner goes there";
  const std::string moveTo = "-H 'Destination: " + a.Url(remote + "docs/b.txt") + "' ";
  const std::vector<std::pair<std::string, bool>> byCarol = {
      {a.Url(remote + "docs/a.txt"), false},
      {"-X PROPFIND -H 'Depth: 1' " + a.Url(remote + "docs/"), false},
      {"-X PUT --data-binary new " + a.Url(remote + "docs/a.txt"), true},
      {"-X DELETE " + a.Url(remote + "docs/a.txt"), true},
      {"-X MKCOL " + a.Url(remote + "docs/new/"), true},
      {"-X MOVE " + moveTo + a.Url(remote + "docs/a.txt"), true},
      {"-X COPY " + moveTo + a.Url(remote + "docs/a.txt"), true},
  };
  for (const auto& [args, changing] : byCarol) {
    SCOPED_TRACE(args);
    auto out = asCarol("-m 20 " + args);
    EXPECT_EQ(HttpStatus(out), "403") << out;
    EXPECT_EQ(out.find("bytes of B"), std::string::npos) << out;
    if (changing) {
      EXPECT_NE(out.find(why), std::string::npos) << out;
    }
  }
  EXPECT_EQ(ReadFile(b.dir.File("webdav/docs/a.txt")), "bytes of B");
  EXPECT_FALSE(fs::exists(b.dir.File("webdav/docs/b.txt")));
  EXPECT_FALSE(fs::exists(b.dir.File("webdav/docs/new")));

  // Now B resolves the paths and checks the rights of A's login there; A answers with what
  // B holds.
  const std::vector<std::pair<std::string, std::string>> looks = {
      {"", "207"}, {"docs/", "207"}, {"docs/a.txt", "207"}, {"docs/none.txt", "404"}};
  for (const auto& [path, status] : looks) {
    SCOPED_TRACE(path);
    auto out = curl("-X PROPFIND -H 'Depth: 0' " + a.Url(remote + path));
    EXPECT_EQ(HttpStatus(out), status) << out;
  }
  auto file = curl("-X PROPFIND -H 'Depth: 0' " + a.Url(remote + "docs/a.txt"));
  EXPECT_NE(file.find("<D:href>" + remote + "docs/a.txt</D:href>"), std::string::npos) << file;
  EXPECT_NE(file.find("<D:getcontentlength>10</D:getcontentlength>"), std::string::npos) << file;
  EXPECT_EQ(count(a.Log(), noRecord), 0u) << a.Log();
  EXPECT_EQ(count(a.Log(), refused), 1u);

  // The owner reads a file of B and lists a folder of B through A; the one link to B serves
  // the next lookup as before. (Each bounded well below the 30 s a lost answer costs.)
  auto got = curl("-m 20 " + a.Url(remote + "docs/a.txt"));
  EXPECT_EQ(HttpStatus(got), "200") << got << "\nA:\n" << a.Log() << "\nB:\n" << b.Log();
  EXPECT_TRUE(got.ends_with("\r\n\r\nbytes of B")) << got;
  auto listed = curl("-m 20 -X PROPFIND -H 'Depth: 1' " + a.Url(remote + "docs/"));
  EXPECT_EQ(HttpStatus(listed), "207") << listed.substr(0, 2000);
  EXPECT_NE(listed.find("<D:href>" + remote + "docs/a.txt</D:href>"), std::string::npos)
      << listed.substr(0, 2000);
  EXPECT_EQ(count(listed, "<D:href>" + remote + "docs/a.txt</D:href>"), 1u);
  auto after = curl("-m 20 -X PROPFIND -H 'Depth: 0' " + a.Url(remote + "docs/a.txt"));
  EXPECT_EQ(HttpStatus(after), "207") << after;

  // B's lookup crosses its mount point into a tree; A follows into that tree of B, which B
  // lets A's node read only once it holds a right on the tree.
  auto photos = curl("-X PROPFIND -H 'Depth: 0' " + a.Url(remote + "Photos/x.jpg"));
  EXPECT_EQ(HttpStatus(photos), "403") << photos;
  std::string cfg = ReadFile(b.dir.File("webdav/Photos.mmfs"));
  size_t at = cfg.find("\"MTreeID\":\"");
  ASSERT_NE(at, std::string::npos) << cfg;
  std::string tree = cfg.substr(at + 11, 27);
  EXPECT_NE(a.Log().find("initRemoteMTreeFS mmfsid=" + tree + " err=1101:Permission denied"),
            std::string::npos)
      << a.Log();
  // B's owner puts a file into the new tree on B; B checks it in at once, and stores the
  // tree only after three quiet seconds.
  auto put = RunCommand("curl -s -i -m 20 " + ua + "-b 'sid=" + b.owner->Sid +
                        "' -X PUT --data-binary 'jpeg of B' " + b.Url("/r/Photos/y.jpg") + " 2>&1")
                 .output;
  ASSERT_EQ(HttpStatus(put), "201") << put;
  const std::string content = pub::CreateID("jpeg of B", 0);
  EXPECT_TRUE(Eventually(
      [&] {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(b.dir.File(""), ec), end; !ec && it != end;
             it.increment(ec))
          if (it->path().filename() == content) return true;
        return false;
      },
      10s))
      << b.Log();
  right = b.Call("MMSetRight", {pv::Value(b.owner->Sid), pv::Value(tree), pv::Value(a.Id()),
                                pv::Value(uint64_t(0x06))});
  ASSERT_TRUE(right) << right.error().String();
  // A, now let in, reads the tree as B serves it, stored or not yet.
  photos = curl("-m 20 -X PROPFIND -H 'Depth: 0' " + a.Url(remote + "Photos/x.jpg"));
  EXPECT_EQ(HttpStatus(photos), "404") << photos << "\nA:\n" << a.Log() << "\nB:\n" << b.Log();
  EXPECT_NE(a.Log().find("initRemoteMTreeFS mmfsid=" + tree + " getfile ok"), std::string::npos)
      << a.Log();
  auto jpeg = curl("-m 20 " + a.Url(remote + "Photos/y.jpg"));
  EXPECT_EQ(HttpStatus(jpeg), "200") << jpeg;
  EXPECT_TRUE(jpeg.ends_with("\r\n\r\njpeg of B")) << jpeg;
  auto album = curl("-m 20 -X PROPFIND -H 'Depth: 1' " + a.Url(remote + "Photos/"));
  EXPECT_EQ(HttpStatus(album), "207") << album;
  EXPECT_NE(album.find("<D:href>" + remote + "Photos/y.jpg</D:href>"), std::string::npos) << album;
  EXPECT_EQ(count(a.Log(), noRecord), 0u) << a.Log();

  // B stalls: A's caller gets an error within the call's time-out, and A serves on.
  ASSERT_EQ(::kill(b.p->Pid(), SIGSTOP), 0);
  std::string stalled;
  auto t0 = std::chrono::steady_clock::now();
  std::thread call([&] { stalled = curl(a.Url(remote + "docs/a.txt")); });
  std::this_thread::sleep_for(1s);
  auto local = RunCommand("curl -s -m 10 " + a.Url("/getvar?name=ver")).output;
  EXPECT_EQ(local, "\"V0.10.47\"\n");
  call.join();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(HttpStatus(stalled), "500") << stalled;
  EXPECT_GT(took, 20s);
  EXPECT_LT(took, 75s);
  EXPECT_NE(a.Log().find("RFS.FindNode MFOSFSFind result=<nil>, timeout"), std::string::npos)
      << a.Log();
  ASSERT_EQ(::kill(b.p->Pid(), SIGCONT), 0);
  // Woken, B answers again.
  auto again = curl("-X PROPFIND -H 'Depth: 0' " + a.Url(remote + "docs/"));
  EXPECT_NE(HttpStatus(again), "403") << again;
  EXPECT_EQ(count(a.Log(), noRecord), 0u) << a.Log();
  // A link the stall broke is dialled and logged in anew, as a broken link is.
  EXPECT_GE(count(b.Log(), "NLogin nodeid=" + a.Id()), 1u) << b.Log();
}

// The node's web API behind a TLS terminator: the system owner logs in over "https" (the
// address turned into "wss"), verified against the test's CA; a certificate for another name
// and one no store holds are refused with the reason.
TEST(TavmiraFriends, TheWebApiOfANodeOverTls) {
  if (auto why = TlsToolsMissing(); !why.empty()) GTEST_SKIP() << why;
  TestCerts certs;
  ASSERT_TRUE(certs.ok) << certs.log;
  FriendNode n;
  ASSERT_TRUE(n.Running()) << n.Log();
  TlsTerminator good(certs, "good", n.port), other(certs, "other", n.port),
      rogue(certs, "rogue", n.port);
  ASSERT_TRUE(good.ready && other.ready && rogue.ready);
  ScopedEnv trust("SSL_CERT_FILE", certs.Pem("ca"));
  struct Case {
    std::string url;
    std::string err;  // empty: logged in
  } cases[] = {
      {"https://localhost:" + std::to_string(good.port) + "/", ""},
      {"https://127.0.0.1:" + std::to_string(good.port) + "/", ""},
      {"https://localhost:" + std::to_string(other.port) + "/",
       "tls: certificate verify failed: hostname mismatch"},
      {"https://127.0.0.1:" + std::to_string(rogue.port) + "/",
       "tls: certificate verify failed: self-signed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = user::GetUserTavmiraPPT(n.dir.File("hostkey.cfg"));
    ASSERT_TRUE(t) << t.error().String();
    auto h = api::GetWebApiHandlerByPPT(c.url, *t);
    if (!c.err.empty()) {
      ASSERT_FALSE(h);
      EXPECT_NE(h.error().String().find(c.err), std::string::npos) << h.error().String();
      continue;
    }
    ASSERT_TRUE(h) << h.error().String();
    EXPECT_EQ((*h)->Uid.size(), 27u);
    auto ver = (*h)->WebApiStub->VarActStub.GetVar((*h)->Sid, "ver", {});
    ASSERT_TRUE(ver) << ver.error().String();
    EXPECT_EQ(pub::FormatValue(*ver), "V0.10.47");
    (*h)->Close();
  }
}

}  // namespace
}  // namespace tavmira::tests
