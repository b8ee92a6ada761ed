// The applications in whole passes of the main loop: services granted by a token through the
// service applications of the node's folder "service" (kept across a restart), and the task
// operations and variables of the facade over the real scheduler.
#include "frame/ops/apps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "api/adapters.h"
#include "app/apps.h"
#include "cryp/cert.h"
#include "frame/ops/webapi.h"
#include "frame/server.h"
#include "frame/testing/fakes.h"
#include "mimei/center_fixture_test.h"
#include "pub/gob.h"
#include "tests/common/helpers.h"

namespace tavmira::frame {
namespace {

using namespace std::chrono_literals;
namespace pv = platform::value;
using api::Texts;

// Stands in for the network: it opens nothing, and each start only raises a counter owned by
// AppNode, from which the tests tell one pass of the main loop from the next.
class StillNet final : public Net {
 public:
  StillNet(TavmiraServer& s, std::atomic<int>& starts) : s_(s), starts_(starts) {}
  Status init(const NetSettings&, std::shared_ptr<pub::cache::Cache>) override { return {}; }
  Status StartService(std::shared_ptr<WebApi>, WaitGroup&, std::stop_token) override {
    starts_++;
    return {};
  }
  // With no listener to shut down, closing only moves the server's state to StateStopping.
  void Close() override { s_.GetServerState().SetState(StateStopping); }

 private:
  TavmiraServer& s_;
  std::atomic<int>& starts_;
};

// Creates the missing parent folders first, since opening a stream does not make them.
void Write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Runs a whole server on a second thread inside a temporary folder. The order of the members
// matters: dir and starts are declared before s, api and done, so they are destroyed after the
// server that uses them.
struct AppNode {
  tests::TempDir dir{"apps"};
  std::atomic<int> starts{0};
  std::unique_ptr<TavmiraServer> s;
  std::unique_ptr<WebApi> api;
  std::future<Status> done;
  // Taken before the constructor's body starts the server, so the destructor can put the process
  // back where it was for the next test.
  std::filesystem::path cwd = std::filesystem::current_path();

  AppNode() {
    // The scripts must lie in the folder before the run starts. Only "dns" gets one under
    // RequestService, which is why the token test can be granted dns but not mail.
    Write(dir.File("service/RequestService/dns.lua"), "return true");
    Write(dir.File("service/demo/run.lua"), "return 'ran'");
    Services m = DefaultServices();
    m.net = [this](TavmiraServer& srv) { return std::make_shared<StillNet>(srv, starts); };
    m.center = [](TavmiraServer&) { return std::make_shared<IdleCenter>(); };
    s = TavmiraServer::InitServer(std::move(m));
    s->SetStartPath(dir.File("tavmira"));
    api = std::make_unique<WebApi>(*s);
    // RunByCfg keeps its thread for as long as the server runs, so it goes to a thread of its own.
    // LogConfig is itself a text holding JSON, hence the escaped quotes.
    done = std::async(std::launch::async,
                      [this] { return s->RunByCfg(R"({"LogConfig":"{\"level\":3}"})"); });
    // A fatal assertion cannot be used in a constructor, so a failed start is only recorded and
    // the test goes on.
    EXPECT_TRUE(WaitStarts(1));
  }
  ~AppNode() {
    (void)s->Exit();
    // The thread still works on s until RunByCfg returns; waiting here keeps the server from being
    // destroyed under it. The working directory is restored afterwards, before dir is destroyed
    // with the other members.
    done.wait();
    std::filesystem::current_path(cwd);
  }
  // n counts the starts since the node was made, not those of the current pass: 1 after the
  // constructor, 2 after one restart. The polling gives up after 1000 waits of 10 ms, about ten
  // seconds.
  bool WaitStarts(int n) {
    for (int i = 0; i < 1000 && starts.load() < n; i++) std::this_thread::sleep_for(10ms);
    // The counter rises inside StartService, which does not yet prove that the pass has reached
    // StateRunning, so the state is waited for as well.
    return starts.load() >= n && s->GetServerState().Wait(StateRunning, 5);
  }
  Result<std::vector<Value>> Call(const std::string& name, std::vector<Value> args) {
    return api->Call(name, args);
  }
  // Turns a reply into one text to compare: "ERR " and the error, the first value as %v prints it,
  // or "" for a reply without values. An empty reply and an empty text therefore look the same,
  // and a nil value shows as "<nil>".
  std::string Show(const std::string& name, std::vector<Value> args) {
    auto r = Call(name, std::move(args));
    if (!r) return "ERR " + r.error().String();
    return r->empty() ? "" : pub::Sprintf("%v", (*r)[0]);
  }
  // The arguments of the variable travel as one list value, the third argument of GetVar, even
  // when there are none.
  std::string Var(const std::string& sid, const std::string& name, const Texts& args = {}) {
    return Show("GetVar", {Value(sid), Value(name), pv::ToValue(args)});
  }
};

// A token signed by a fresh certificate is exchanged for a service, which must then be booked
// under the certificate's id and still be there in the next pass.
TEST(FrameApps, ServicesGrantedByTokenSurviveRestart) {
  AppNode n;
  auto key = cryp::NewSignKey("sodium");
  ASSERT_TRUE(key);
  auto [cert, err] = cryp::CreateSignCert(*key, cryp::InfoMap{{"name", "node"}}, nullptr);
  ASSERT_FALSE(err);
  auto [ppt, perr] = cert.SignPPT({{"RequestService", "dns(count=100)"}, {"hostid", "H"}}, 5min);
  ASSERT_FALSE(perr);
  const std::string id = cert.GetCertID();
  // Shows that the id holds nothing yet, so the later positive answer can only come from the call.
  EXPECT_FALSE(n.s->HasServices(id, "dns"));
  auto r = n.Call("RequestService", {Value(ppt.String())});
  ASSERT_TRUE(r) << r.error().String();
  api::Services got;
  ASSERT_TRUE(pv::FromValue((*r)[0], got));
  // The parameter in the brackets of "dns(count=100)" comes back as a text under the service's
  // name, and "bid" names the certificate that signed the token.
  EXPECT_EQ(got["dns"]["count"], "100");
  EXPECT_EQ(got["dns"]["bid"], id);
  EXPECT_TRUE(n.s->HasServices(id, "dns"));
  // This token is signed by the same certificate as the first, so the refusal is about the service
  // asked for and not about the signature.
  auto [refused, rerr] = cert.SignPPT({{"RequestService", "mail"}}, 5min);
  ASSERT_FALSE(rerr);
  // Searching backwards from position 0 can only match at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(n.Show("RequestService", {Value(refused.String())}).rfind("ERR 3000:", 0), 0u);

  ASSERT_TRUE(n.s->Restart());
  // Without waiting for the second start the checks below could still be answered by the pass that
  // granted the service.
  ASSERT_TRUE(n.WaitStarts(2));
  EXPECT_TRUE(n.s->HasServices(id, "dns"));
  // The refused service must not have been stored on the way to its error.
  EXPECT_FALSE(n.s->HasServices(id, "mail"));
}

TEST(FrameApps, TaskOperationsAndVariables) {
  AppNode n;
  const std::string uid = n.s->GetSystemID();
  auto sid = n.s->CreateSession(uid);
  ASSERT_TRUE(sid);
  // An unknown session is refused before the script counts; the empty Value stands where the
  // script info would go.
  EXPECT_EQ(n.Show("RegisterScript", {Value("nosession"), Value("return 1"), Value()}),
            "ERR 2:sid is not safe!");
  auto info = std::make_shared<api::ScriptInfo>();
  info->Name = "one";
  std::string id =
      n.Show("RegisterScript", {Value(*sid), Value("return 40 + 2"), pv::ToValue(info)});
  // The calls below all need this id, so a wrong length, such as that of an "ERR" text, ends the
  // test and prints what came instead.
  ASSERT_EQ(id.size(), 27u) << id;
  // Run hands the script a list of texts and RunByScriptID a map; the script uses neither, so both
  // must give 42.
  EXPECT_EQ(n.Show("Run", {Value(*sid), Value(id), pv::ToValue(Texts{"a"})}), "42");
  EXPECT_EQ(n.Show("RunByScriptID", {Value(*sid), Value(id), pv::ToValue(api::TextMap{})}), "42");
  EXPECT_EQ(n.Show("RunByScriptID", {Value(*sid), Value("short"), pv::ToValue(api::TextMap{})}),
            "ERR bad scriptid short");
  EXPECT_NE(n.Var(*sid, "scriptinfo", {id}).find("one"), std::string::npos);

  api::TaskSetting t{"job", id, 0, 0, {}, 0};
  // A failure would read "ERR ...", so the empty text means the task was accepted.
  EXPECT_EQ(n.Show("TaskRunInBackground", {Value(*sid), pv::ToValue(t)}), "");
  EXPECT_NE(n.Var(*sid, "tasksetting", {"job"}).find("job"), std::string::npos);
  EXPECT_NE(n.Var(*sid, "tasksettings").find("job"), std::string::npos);
  bool logged = false;
  // The task runs in the background, so its log entry may come later than the reply; the loop asks
  // again for up to about ten seconds.
  for (int i = 0; i < 1000 && !logged; i++) {
    auto v = n.Var(*sid, "tasklog", {"0", "9999999999", "0", "-1"});
    logged = v.find("job") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logged);
  // The same variable with one argument instead of the four above must fail on their number.
  EXPECT_EQ(n.Var(*sid, "tasklog", {"1"}), "ERR 3:error args count:1");
  EXPECT_EQ(n.Show("StopTask", {Value(*sid), Value("job")}), "");
  // Once the task is stopped its setting is gone, and the variable answers nil rather than an
  // error.
  EXPECT_EQ(n.Var(*sid, "tasksetting", {"job"}), "<nil>");
  EXPECT_EQ(n.Var(*sid, "lservicescriptpath", {"demo", "run"}), "file:service/demo/run.lua");
  // A service without a script gives an empty path, not an error; demo/run.lua exists because the
  // AppNode constructor wrote it.
  EXPECT_EQ(n.Var(*sid, "lservicescriptpath", {"none", "run"}), "");
}

// Lists of texts go out of GetGobVar as []string, as a node or tool that decodes them into
// a list of texts requires ([]interface {} is refused there).
TEST(FrameApps, GobVariablesSendListsOfTextsTyped) {
  AppNode n;
  auto sid = n.s->CreateSession(n.s->GetSystemID());
  ASSERT_TRUE(sid);
  int64_t count = 0;
  // The hex escape ends at the "n" because that is no hex digit; a name starting with a to f would
  // be drawn into it. Three texts are stored, but the case for "N" expects only the two addresses
  // back.
  ASSERT_TRUE(api::ObjHset(&count, n.s->GetSysDataer(), "\x06net2ips", "N",
                           Texts{"10.0.0.1:9000", "10.0.0.2:9000", "1700000000"}));
  struct Case {
    std::string id;
    // Nothing is stored under "M", which must still give a list that decodes, only an empty one.
    Texts want;
  } cases[] = {{"N", {"10.0.0.1:9000", "10.0.0.2:9000"}}, {"M", {}}};
  for (const auto& c : cases) {
    auto gob = n.Call("GetGobVar", {Value(*sid), Value("nodeaddrs"), pv::ToValue(Texts{c.id})});
    ASSERT_TRUE(gob) << gob.error().String();
    // Starts with a text that is never sent, so a decoder that left the list untouched would fail
    // the comparison, above all for the empty list.
    Texts back{"x"};
    auto st = pub::Gob2Obj((*gob)[0].AsBytes(), back);
    ASSERT_TRUE(st) << c.id << " " << st.error().String();
    EXPECT_EQ(back, c.want) << c.id;
  }
}

// Installed applications over the real object center: a zip made by Debian's zip, its
// references, the entry page, uninstall, and the counts after a reopen.
class CenterAppBus final : public app::Bus {
 public:
  // Takes references to the fixture's pointers, not copies: after Restart() the test assigns c and
  // b anew, and the same bus, with the Apps built on it, reaches the new center and sessions.
  CenterAppBus(mimei::MiMeiCenter*& c, mimei::testing::FakeBus*& b, TavmiraServer& s)
      : c_(c), b_(b), s_(s) {}
  Result<int64_t> AddRef(const std::string& m, const api::Texts& ids) override {
    return c_->AddRef(m, ids);
  }
  std::pair<Unpacked, pub::Error> Archive2MacFiles(const std::string& u, const std::string& id,
                                                   const std::string& tp) override {
    // The center and the bus have result types of their own, so the fields are copied across one
    // by one; CreateMiMei does the same.
    auto [x, err] = c_->Archive2MacFiles(u, id, tp);
    return {{x.names, x.ids}, err};
  }
  std::pair<Created, pub::Error> CreateMiMei(const std::string& a, const std::string& t,
                                             const std::string& e, const std::string& m, uint8_t k,
                                             uint64_t r, bool i) override {
    auto [x, err] = c_->CreateMiMei(a, t, e, m, k, r, i);
    return {{x.id, x.info}, err};
  }
  Result<std::string> CreateSession(const std::string& u) override { return b_->Login(u); }
  Result<std::string> Data2MacFile(std::string_view d) override { return c_->Data2MacFile(d); }
  Result<int64_t> DelRef(const std::string& m, const api::Texts& ids) override {
    return c_->DelRef(m, ids);
  }
  const api::WebApiStub& GetLocalStub() override { return s_.GetLocalStub(); }
  Result<pv::Bytes> GetMacFileData(const std::string& id, int64_t st, int n) override {
    return c_->GetMacFileData(id, st, n);
  }
  Result<api::Texts> GetMarkByIndex(const std::string& a, const std::string& t,
                                    const std::string& e) override {
    return c_->GetMarkByIndex(a, t, e);
  }
  api::RedisDataer& GetSysDataer() override { return b_->SysDB(); }
  Result<std::string> GetUidFromSession(const std::string& sid) override {
    return b_->GetUidFromSession(sid);
  }
  Result<std::string> GetVerByName(const std::string& m, const std::string& n) override {
    return c_->GetVerByName(m, n);
  }
  Status MFClose(const std::string& sid) override { return c_->MFClose(sid); }
  Result<pv::Bytes> MFGetData(const std::string& sid, int64_t st, int64_t n) override {
    return c_->MFGetData(sid, st, n);
  }
  Result<int64_t> MFSetData(const std::string& sid, const pv::Bytes& d, int64_t o) override {
    return c_->MFSetData(sid, d, o);
  }
  Status MFSetObject(const std::string& sid, const pv::Value& v) override {
    return c_->MFSetObject(sid, v);
  }
  Result<std::string> OpenMM(const std::string& u, const std::string& m,
                             const std::string& v) override {
    return c_->OpenMM(u, m, v);
  }
  Result<std::shared_ptr<const mimei::mmpub::MiMeiInfo>> ReadMiMeiInfo(
      const std::string& m) override {
    return c_->ReadMiMeiInfo(m);
  }
  Status RemoveSession(const std::string& sid) override { return b_->RemoveSession(sid); }

 private:
  mimei::MiMeiCenter*& c_;
  mimei::testing::FakeBus*& b_;
  TavmiraServer& s_;
};

class CenterApps : public mimei::testing::CenterTest {
 protected:
  void SetUp() override {
    // The base makes the center and the bus, so it must run before their pointers are taken. The
    // server is only initialised, never run; it is there to lend its local stub.
    CenterTest::SetUp();
    srv = TavmiraServer::InitServer({});
    c = center.get();
    b = bus.get();
  }
  std::unique_ptr<TavmiraServer> srv;
  // Borrowed from the fixture, which replaces both objects in Restart(); they must be set again
  // before the bus is used.
  mimei::MiMeiCenter* c = nullptr;
  mimei::testing::FakeBus* b = nullptr;
};

TEST_F(CenterApps, ZipUploadEntryUninstallAndReopen) {
  if (tests::FindTool("zip").empty()) GTEST_SKIP() << "zip is not installed";
  tests::TempDir src{"appzip"};
  std::filesystem::create_directories(src.File("demo"));
  std::ofstream(src.File("demo/index.html")) << "<p>{{.Uid}}</p><script name=\"lib\"></script>";
  std::ofstream(src.File("demo/lib.js")) << "document.title='lib ran';";
  std::ofstream(src.File("demo/main.lua")) << "return {answer = 'yes'}";
  std::ofstream(src.File("demo/style.css")) << "p{color:red}";
  // Zipping from the parent folder gives the entries paths that start with "demo/", the name the
  // application is later asked for by.
  ASSERT_TRUE(tests::RunCommand("cd " + src.Path() + " && zip -q -r demo.zip demo").ok());
  std::string uid = mimei::testing::Uid("alice");
  std::string sid = b->Login(uid);
  CenterAppBus ab(c, b, *srv);
  app::Apps apps(&ab, nullptr);
  auto fid = c->Data2MacFile(tests::ReadFile(src.File("demo.zip")));
  ASSERT_TRUE(fid) << fid.error().String();
  auto a = apps.UploadApp(sid, *fid, "zip");
  ASSERT_TRUE(a) << a.error().String();
  std::string id = (*a)->ID;
  auto refs = c->GetRef(id);
  ASSERT_TRUE(refs) << refs.error().String();
  // One reference for each of the four files, index.html, lib.js, main.lua and style.css, each
  // counted once.
  EXPECT_EQ(refs->size(), 4u);
  for (const auto& [cid, n] : *refs) EXPECT_EQ(n, 1) << cid;
  EXPECT_FALSE(c->GetMacFileData(*fid, 0, -1)) << "the archive's content stays";
  api::TextMap p{{"app", "demo"}, {"author", uid}};
  std::string page;
  // The page arrives through the callback, possibly in pieces, so they are joined before the
  // comparison.
  auto st = apps.Entry([&page](std::string_view s) { page += s; }, p, {});
  ASSERT_TRUE(st) << st.error().String();
  // The uid replaces the template field, and the empty script element named "lib" is filled with
  // the text of lib.js between line breaks.
  EXPECT_EQ(page, "<p>" + uid + "</p><script name=\"lib\">\ndocument.title='lib ran';\n</script>");
  // A second upload of the same archive changes no count.
  fid = c->Data2MacFile(tests::ReadFile(src.File("demo.zip")));
  ASSERT_TRUE(apps.UploadApp(sid, *fid, "zip"));
  EXPECT_EQ(*c->GetRef(id), *refs);

  Restart();
  c = center.get();
  b = bus.get();
  // The earlier session was opened on the bus that Restart() replaced, so the user logs in again.
  sid = b->Login(uid);
  EXPECT_EQ(*c->GetRef(id), *refs);
  auto names = apps.GetUserAppNames(uid);
  ASSERT_TRUE(names) << names.error().String();
  EXPECT_EQ(*names, api::Texts{"demo"});
  // The second round uninstalls an application whose references are already gone and must end just
  // like the first.
  for (int i = 0; i < 2; i++) {
    auto u = apps.UninstallApp(sid, "demo");
    EXPECT_EQ(u ? "" : u.error().String(), "5:To be continued");
    auto left = c->GetRef(id);
    // No entry at all and an empty list both count as no references left.
    EXPECT_TRUE(!left || left->empty());
  }
}

}  // namespace
}  // namespace tavmira::frame
