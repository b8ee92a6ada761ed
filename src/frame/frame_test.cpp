// The server core in process: configuration decoding, the stop-code queue, the wire names,
// and whole passes of the main loop over a temporary directory with stand-in services.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/adapters.h"
#include "frame/ops/webapi.h"
#include "frame/routes/routes.h"
#include "frame/server.h"
#include "frame/signals.h"
#include "frame/testing/fakes.h"
#include "mimei/mmdb/redis/redis.h"
#include "pub/gob.h"
#include "pub/json.h"
#include "tests/common/helpers.h"

namespace tavmira::frame {
namespace {

using namespace std::chrono_literals;

// Each case decodes into a fresh record, so 9000 in the port column means the default is still
// there: after a null, and after a decode that failed. Keys match without regard to case, and
// unknown keys are skipped.
TEST(FrameSystemVars, DecodesAsGoDoes) {
  struct Case {
    std::string text;
    std::string err;  // empty: decodes
    // The port expected after the decode, whether it succeeded or not.
    int64_t port;
  } cases[] = {
      {R"({"servicePort":8080})", "", 8080},
      {R"({"SERVICEPORT":8081,"Unknown":[1,2]})", "", 8081},
      {R"({"ServicePort":8082} {"ServicePort":1})", "", 8082},  // the first value only
      {R"({"ServicePort":null})", "", 9000},
      {R"({"ServicePort":"8080"})",
       "json: cannot unmarshal string into Go struct field SystemVars.ServicePort of type int",
       9000},
      {R"({"ServicePort":80.5})",
       "json: cannot unmarshal number 80.5 into Go struct field SystemVars.ServicePort of type "
       "int",
       9000},
      {R"([1])", "json: cannot unmarshal array into Go value of type frame.SystemVars", 9000},
      {R"({"ES":{"SmtpPort":"25"}})",
       "json: cannot unmarshal string into Go struct field SystemVars.ES.SmtpPort of type int",
       9000},
  };
  for (const auto& c : cases) {
    SystemVars v;
    auto st = v.Decode(c.text);
    // A Status is true on success, so error() may be read only on the other branch.
    EXPECT_EQ(st ? "" : st.error().String(), c.err) << c.text;
    EXPECT_EQ(v.ServicePort, c.port) << c.text;
  }
  SystemVars v;
  // LogConfig is a text that itself holds JSON: one level of escapes comes off, and the inner
  // object is kept as text. LogAdapter is not in the input, so "console" below is the default.
  ASSERT_TRUE(v.Decode(R"({"logconfig":"{\"level\":3}","NoStart":["checkmac"],
    "ConfigVar":{"a":"1"},"ES":{"passWord":"pw","UserName":"u"},"testmac":"aa:bb"})"));
  EXPECT_EQ(v.LogConfig, R"({"level":3})");
  EXPECT_EQ(v.LogAdapter, "console");
  EXPECT_EQ(v.NoStart, std::vector<std::string>{"checkmac"});
  EXPECT_EQ(v.ES.PassWord, "pw");
  EXPECT_EQ(v.TestMac, "aa:bb");
  // A second pass decodes the same text to the same record.
  ASSERT_TRUE(v.Decode(R"({"ConfigVar":{"b":"2"}})"));
  // The record already held "a" from the decode above. A size of 1 shows that the new ConfigVar
  // replaces the old one instead of being merged into it.
  EXPECT_EQ(v.ConfigVar.size(), 1u);
  EXPECT_FALSE(v.Decode(R"({"LogConfig":{"level":1}})"));  // the output's settings are a text
}

// Values of secret members must vanish while their neighbours stay legible, so a mask that blanked
// the whole text would fail here too.
TEST(FrameSystemVars, MasksSecretsWhenPrinted) {
  std::string m = MaskConfig(R"({"ES":{"PassWord":"hunter2","UserName":"bob"},
    "ConfigVar":{"token":"s3cret"},"ServicePort":9000})");
  EXPECT_EQ(m.find("hunter2"), std::string::npos);
  EXPECT_EQ(m.find("s3cret"), std::string::npos);
  EXPECT_NE(m.find("bob"), std::string::npos);
  EXPECT_NE(m.find("9000"), std::string::npos);
  // This JSON is cut off and cannot be parsed. The password must not come through in that case
  // either, so printing the raw text is no way out.
  EXPECT_EQ(MaskConfig(R"({"ES":{"PassWord":"x")").find("x\""), std::string::npos);
}

// The mail log output carries its account's password inside the text of "LogConfig"; the
// line printed at start showed it as it was.
TEST(FrameSystemVars, MasksTheMailLogPasswordWhenPrinted) {
  struct Case {
    std::string logConfig;  // the JSON text of "LogConfig"
    // Fragments that must still be found after masking, which keeps the test from passing on an
    // empty result.
    std::vector<std::string> kept;
  } cases[] = {
      {R"({"username":"log@x.org","password":"hunter2","host":"mail.x.org:25"})",
       {"log@x.org", "mail.x.org:25"}},
      {R"({"level":1})", {"level"}},
      {"not json hunter", {"not json hunter"}},  // no output reads a password from it
  };
  for (const auto& c : cases) {
    // dump() escapes the inner text, so the password lies in JSON within a JSON string, one level
    // deeper than an ordinary member.
    std::string cfg =
        nlohmann::json{{"LogAdapter", "smtp"}, {"LogConfig", c.logConfig}, {"ServicePort", 9000}}
            .dump();
    std::string m = MaskConfig(cfg);
    EXPECT_EQ(m.find("hunter2"), std::string::npos) << m;
    for (const auto& k : c.kept) EXPECT_NE(m.find(k), std::string::npos) << k << " in " << m;
    EXPECT_NE(m.find("9000"), std::string::npos) << m;
  }
}

// Every refused value must leave the port at 9000. The limits show at 65535, which is accepted,
// and 65536, which is not. The number is scanned from the front: " 2000x" skips the blank, stops
// at "x" and gives 2000, while "abc" has no digit to start with.
TEST(FrameSystemVars, SetPort) {
  struct Case {
    std::string name, value, err;
    int64_t port;
  } cases[] = {
      {"port", "80", "port too low:80", 9000},
      {"port", "65536", "port too large:65536", 9000},
      {"port", "1024", "", 1024},
      {"port", "65535", "", 65535},
      {"port", " 2000x", "", 2000},
      {"port", "abc", "expected integer", 9000},
      {"other", "2000", "invalid value", 9000},
  };
  for (const auto& c : cases) {
    SystemVars v;
    auto st = v.SetVar(c.name, c.value);
    EXPECT_EQ(st ? "" : st.error().String(), c.err) << c.value;
    EXPECT_EQ(v.ServicePort, c.port) << c.value;
  }
}

TEST(FrameErrors, FrameCodes) {
  EXPECT_EQ(pub::Error(ErrNotAdmin).String(), "5006:Insufficient permissions Run as administrator");
  EXPECT_EQ(pub::Error(ErrNameExist->Format("bob")).String(), "5022:name exsit\uFF1Abob");
  EXPECT_EQ(pub::Error(ErrVarName->Format("x")).String(), "5020:Variable names unavailable:x");
}

// Send is a handover: it returns true once a receiver has taken the code and false when the queue
// is closed first.
TEST(FrameCodeQueue, SenderWaitsUntilTakenAndCloseReleasesIt) {
  CodeQueue q;
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(q.Send(2));
    sent = true;
  });
  // Gives the thread time to reach Send. On a slow machine the check below still holds, since sent
  // cannot turn true before the Take.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(q.Take(), 2);
  t.join();
  EXPECT_TRUE(sent.load());
  std::thread blocked([&] { EXPECT_FALSE(q.Send(0)); });
  // Lets the second sender block, so that Close has to wake it; if it did not, the join below
  // would hang.
  std::this_thread::sleep_for(20ms);
  q.Close();
  blocked.join();
  // Taking from a closed queue gives an empty result instead of waiting.
  EXPECT_FALSE(q.Take());
}

TEST(FrameWebApi, WireNamesAre149) {
  const auto& n = WireNames();
  EXPECT_EQ(n.size(), 149u);
  std::set<std::string> s(n.begin(), n.end());
  // The set has as many entries as the list, so no name occurs twice.
  EXPECT_EQ(s.size(), 149u);
  for (auto name : {"MFOSFSMkdir", "Run", "RemoveTask", "StopTask", "UpdateData", "Sismember",
                    "GetVarByContext", "Exit", "Restart", "Test"})
    EXPECT_TRUE(s.count(name)) << name;
  EXPECT_FALSE(s.count("NodeLogin"));
  // Names are compared with their case: "MFOSFSMkdir" is listed above, the spelling with a capital
  // D is not.
  EXPECT_FALSE(s.count("MFOSFSMkDir"));
}

TEST(FrameSignals, Texts) {
  EXPECT_EQ(SignalText(SIGINT), "interrupt");
  EXPECT_EQ(SignalText(SIGTERM), "terminated");
  EXPECT_EQ(SignalText(SIGTSTP), "stopped");
  sigset_t set = ServerSignals();
  EXPECT_TRUE(sigismember(&set, SIGHUP));
  EXPECT_FALSE(sigismember(&set, SIGPROF));
  EXPECT_FALSE(sigismember(&set, SIGSEGV));
}

// ---- whole passes ----

// A node network without a listener: it counts its starts and can be told to fail.
class CountingNet final : public Net {
 public:
  CountingNet(TavmiraServer& s, std::atomic<int>& starts, bool fail)
      : s_(s), starts_(starts), fail_(fail) {}
  Status init(const NetSettings&, std::shared_ptr<pub::cache::Cache>) override { return {}; }
  Status StartService(std::shared_ptr<WebApi>, WaitGroup&, std::stop_token) override {
    // A failing start returns before the count goes up, so WaitStarts cannot take it for a running
    // pass.
    if (fail_) return pub::FailText("Tavmira not start");
    starts_++;
    return {};
  }
  // There is no listener to shut down; closing only moves the server's state on to stopping.
  void Close() override { s_.GetServerState().SetState(StateStopping); }

 private:
  TavmiraServer& s_;
  std::atomic<int>& starts_;
  bool fail_;
};

constexpr const char* kSys = "SYSTEMOWNER0000000000000000";
constexpr const char* kUser = "ORDINARYUSER000000000000000";

// A whole server in a temporary directory, with its main loop on a second thread. The constructor
// only prepares it; a test calls Start and then WaitStarts before it relies on a running pass.
struct Node {
  tests::TempDir dir{"frame"};
  // Declared before s and so destroyed after it, because the nets made for the server hold a
  // reference to this counter.
  std::atomic<int> starts{0};
  // The manager the session factory made last, kept so that a test can count sessions without
  // going through the server.
  std::shared_ptr<SessionManager> sessions;
  std::unique_ptr<TavmiraServer> s;
  std::future<Status> done;
  // The working directory belongs to the whole process. It is noted before the server runs and put
  // back in the destructor's body, which runs before dir is destroyed.
  std::filesystem::path cwd = std::filesystem::current_path();

  explicit Node(bool failNet = false) {
    Services m;
    m.sessions = [this](std::string_view cfg) -> Result<std::shared_ptr<SessionManager>> {
      auto r = session::NewManager("memory", cfg);
      if (r) sessions = *r;
      return r;
    };
    m.owners = [](TavmiraServer&) {
      return std::make_shared<NoOwners>(kSys, std::vector<std::string>{kUser});
    };
    m.net = [this, failNet](TavmiraServer& srv) {
      return std::make_shared<CountingNet>(srv, starts, failNet);
    };
    m.center = [](TavmiraServer&) { return std::make_shared<IdleCenter>(); };
    s = TavmiraServer::InitServer(std::move(m));
    s->SetStartPath(dir.File("tavmira"));
  }
  ~Node() {
    // The future is not valid if Start was never called or if the test has already taken the
    // result with get(). In both cases there is no loop left to end, and waiting on it would be an
    // error.
    if (done.valid()) {
      (void)s->Exit();
      done.wait();
    }
    std::filesystem::current_path(cwd);
  }
  void Start(const std::string& cfg = R"({"LogConfig":"{\"level\":5}"})") {
    // The text is captured by value because the thread goes on after Start has returned and its
    // argument is gone.
    done = std::async(std::launch::async, [this, cfg] { return s->RunByCfg(cfg); });
  }
  // Waits up to 500 times 10 ms, about five seconds, for the n-th start. The count rises inside
  // StartService, when the state need not be running yet, so the state is waited for as well. The
  // count runs over all passes: after one restart, n is 2.
  bool WaitStarts(int n) {
    for (int i = 0; i < 500 && starts.load() < n; i++) std::this_thread::sleep_for(10ms);
    return starts.load() >= n && s->GetServerState().Wait(StateRunning, 5);
  }
  const api::WebApiStub& Stub() { return s->GetLocalStub(); }
};

TEST(FrameServer, ChecksAndStopCodesThroughTheLocalStub) {
  Node n;
  // The address is kept to show further down that a restart does not replace the stub, so callers
  // may hold on to it.
  const api::WebApiStub* before = &n.Stub();
  n.Start();
  ASSERT_TRUE(n.WaitStarts(1));
  auto& sys = n.Stub().SystemStub;

  // Unknown and empty sessions fail the check and leave no session behind.
  int64_t count = n.sessions->GetActiveSession();
  EXPECT_EQ(n.s->GetUidFromSession("nosuchsession").error().String(), "2:sid is not safe!");
  // The failed lookup must not have created a session for the unknown id.
  EXPECT_EQ(n.sessions->GetActiveSession(), count);
  EXPECT_EQ(sys.Restart("").error().String(), "5006:Insufficient permissions Run as administrator");
  auto user = n.s->CreateSession(kUser);
  ASSERT_TRUE(user && user->size() == 40);
  EXPECT_EQ(*n.s->GetUidFromSession(*user), kUser);
  EXPECT_EQ(sys.Exit(*user).error().String(), "5006:Insufficient permissions Run as administrator");
  EXPECT_FALSE(n.s->isSysSession(*user));
  // Test succeeds with an empty session, unlike Restart and Exit.
  EXPECT_TRUE(sys.Test("", "x"));
  EXPECT_EQ(n.Stub().VarActStub.GetVarByContext("", "", {}).error().String(),
            "not offered in process");
  // The refusal comes back as an error even though the first argument is null.
  EXPECT_EQ(n.Stub().SystemStub.OldAuthStub.NodeLogin(nullptr, {}).error().String(),
            "not offered in process");
  // A different refusal from the one above: this text carries the error code 5, the "not offered"
  // text has no code.
  EXPECT_EQ(n.Stub().AuthStub.SignPPT("", "", 0).error().String(), "5:To be continued");
  EXPECT_EQ(n.Stub().MiMeiStub.OSFileStub.MFOSFSMkDir("", "", "", 0).error().String(),
            "5:To be continued");

  // The token text of variable "ppt".
  auto ppt = getppt(*n.s, *user);
  ASSERT_TRUE(ppt && !ppt->empty());
  std::string std64 = *ppt;
  // The token is base64 in the URL alphabet. Turning "-" into "+" and "_" into "/" gives the
  // standard alphabet that the decoder below reads.
  for (char& c : std64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  auto raw = pub::Base64StdDecode(std64);
  ASSERT_TRUE(raw);
  PPT back;
  ASSERT_TRUE(pub::Gob2Obj(*raw, back));
  EXPECT_EQ(back.ID, kUser);
  EXPECT_EQ(back.Type, 0);
  // The token names the user but carries no signature.
  EXPECT_TRUE(back.Sign.empty());
  // An unknown session gives a successful result with an empty text, not an error, so callers have
  // to test for the empty text.
  EXPECT_EQ(*getppt(*n.s, "nosuchsession"), "");

  // The owner restarts the node: a new pass with new sessions, the same stub.
  auto owner = n.s->CreateSession(kSys);
  ASSERT_TRUE(owner);
  EXPECT_TRUE(n.s->isSysSession(*owner));
  EXPECT_TRUE(sys.Restart(*owner));
  // Two starts in all, the first pass included, since the counter is not reset by a restart.
  ASSERT_TRUE(n.WaitStarts(2));
  EXPECT_EQ(&n.Stub(), before);
  EXPECT_EQ(*n.s->GetUidFromSession(*owner), kSys);  // sessions outlive a restart
  EXPECT_TRUE(n.s->RemoveSession(*owner));
  EXPECT_FALSE(n.s->GetUidFromSession(*owner));

  // Exit from the web API stops the node, which then refuses a second one; a restart code
  // brings it back.
  owner = n.s->CreateSession(kSys);
  EXPECT_TRUE(sys.Exit(*owner));
  // After an Exit through the stub the pass is over but RunByCfg has not returned. The loop sits
  // in StateIdle, which is why the Restart below can bring up a third pass.
  ASSERT_TRUE(n.s->GetServerState().Wait(StateIdle, 5));
  EXPECT_EQ(sys.Exit(*owner).error().String(), "Tavnir OS is not running");
  EXPECT_EQ(n.s->StopServer().error().String(), "Tavnir OS is not running");
  EXPECT_TRUE(n.s->Restart());
  ASSERT_TRUE(n.WaitStarts(3));
  // The server's own Exit ends the main loop, so get() returns. It also leaves the future invalid,
  // and the destructor then does not call Exit again.
  EXPECT_TRUE(n.s->Exit());
  EXPECT_TRUE(n.done.get());
}

TEST(FrameServer, TrustedCertificatesSurviveRestarts) {
  Node n;
  n.Start();
  ASSERT_TRUE(n.WaitStarts(1));
  auto [root, err] = cryp::ReadCertFromString(RootCertText());
  // This call returns a value and an error, and the error is true on failure, the reverse of the
  // Status and Result checks around it.
  ASSERT_FALSE(err);
  EXPECT_EQ(RootCertText().size(), 434u);
  EXPECT_FALSE(root.HasPrivateKey());
  std::vector<api::FVPair> entries;
  ASSERT_TRUE(api::ObjHgetall(entries, n.s->GetSysDataer(), "hTrustedCert"));
  // After the first start the stored table holds just the root certificate, with its id as the
  // field.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Field, root.GetCertID());

  // A certificate added at run time, one stored under another id and one that is no text.
  auto key = cryp::NewSignKey("sodium");
  ASSERT_TRUE(key);
  auto [c, cerr] = cryp::CreateSignCert(*key, cryp::InfoMap{{"name", "peer"}}, nullptr);
  ASSERT_FALSE(cerr);
  auto pubc = std::make_shared<const cryp::Cert>(c.PublicForm());
  // The test writes this certificate to the pool alone. Finding it after the restart shows that
  // the pool stores what is added to it.
  n.s->CertPool()->SetCert(c.GetCertID(), pubc);
  int64_t k = 0;
  // The text is that of a valid certificate, so the field that does not match its id is the only
  // ground for refusing this row.
  ASSERT_TRUE(api::ObjHset(&k, n.s->GetSysDataer(), "hTrustedCert", "WRONGID",
                           static_cast<const cryp::SignInfo&>(*pubc).String()));
  // A number where a certificate text belongs. Such a row must be skipped without keeping the good
  // ones from loading.
  ASSERT_TRUE(api::ObjHset(&k, n.s->GetSysDataer(), "hTrustedCert", "NUMBER", 7));

  ASSERT_TRUE(n.s->Restart());
  ASSERT_TRUE(n.WaitStarts(2));
  EXPECT_TRUE(n.s->CertPool()->GetCert(c.GetCertID()));
  EXPECT_TRUE(n.s->CertPool()->GetCert(root.GetCertID()));
  EXPECT_FALSE(n.s->CertPool()->GetCert("WRONGID"));
  EXPECT_FALSE(n.s->CertPool()->GetCert("NUMBER"));

  // Removing from the pool removes the field.
  n.s->CertPool()->DelCert(c.GetCertID());
  // The vector still holds the rows of the first read.
  entries.clear();
  ASSERT_TRUE(api::ObjHgetall(entries, n.s->GetSysDataer(), "hTrustedCert"));
  for (const auto& e : entries) EXPECT_NE(e.Field, c.GetCertID());
}

TEST(FrameServer, FailedStartClosesThePass) {
  Node n(true);
  n.Start();
  // No Exit is called: a start that fails makes RunByCfg return by itself with the error of the
  // net.
  auto st = n.done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().String(), "Tavmira not start");
  EXPECT_EQ(n.s->GetServerState().GetState(), StateIdle);
  // The databases were closed: a second server opens them.
  Node again;
  // The second server uses the files of the first while n still exists, so they must have been
  // released by the end of the pass and not by the destructor. Being declared later, again is
  // destroyed first, before n's directory goes.
  again.s->SetStartPath(n.dir.File("tavmira"));
  again.Start();
  EXPECT_TRUE(again.WaitStarts(1));
}

// Start is not called here: the figures have to be available without a pass.
TEST(FrameServer, SystemFigures) {
  Node n;
  auto mem = n.s->GetSystemInfo(0);
  ASSERT_TRUE(mem);
  // The figures form an ordered list of pairs that is read by position, so both the count and the
  // place of "total" matter.
  ASSERT_EQ(mem->AsMap().size(), 35u);
  EXPECT_EQ(mem->AsMap()[0].first.AsText(), "total");
  EXPECT_GT(mem->AsMap()[0].second.AsUint(), 0u);
  auto disk = n.s->GetSystemInfo(1);
  ASSERT_TRUE(disk);
  EXPECT_GT(disk->AsMap()[2].second.AsUint(), 0u);  // total
  auto cpu = n.s->GetSystemInfo(2);
  ASSERT_TRUE(cpu);
  // The processor figure is a list with a single percentage.
  ASSERT_EQ(cpu->AsList().size(), 1u);
  double p = cpu->AsList()[0].AsFloat();
  EXPECT_GE(p, 0.0);
  EXPECT_LE(p, 100.0);
  EXPECT_EQ(n.s->GetSystemInfo(3).error().String(), "GetSystemInfo error opt");
}

// ---- address discovery ----

TEST(FrameRoutes, HostsAndReplies) {
  // Brackets and port come off. "::1" has several colons and no brackets, so it is taken whole as
  // a host and not split at the last colon.
  struct Case {
    std::string in, host;
  } cases[] = {{"1.2.3.4:80", "1.2.3.4"}, {"[::1]:9000", "::1"}, {"[::1]", "::1"},
               {"host", "host"},          {"::1", "::1"},        {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(SplitHost(c.in), c.host) << c.in;
  EXPECT_EQ(JsonReply("ips=[<a>&]"), "\"ips=[\\u003ca\\u003e\\u0026]\"\n");
}

TEST(FrameRoutes, GetIpsProbesOnlyTheCallerAndAnswersInTime) {
  std::mutex mu;
  std::vector<std::string> probed;
  auto probe = [&](const std::string& c) {
    {
      // The lock is given up before the sleep, or one silent candidate would hold up the probes
      // running beside it.
      std::lock_guard lk(mu);
      probed.push_back(c);
    }
    if (c.ends_with(":1")) std::this_thread::sleep_for(3s);  // a silent candidate
    return !c.ends_with(":2");
  };
  EXPECT_EQ(getIPSByFriend("", "10.0.0.5", true, 3s, probe), "");
  std::string both =
      getIPSByFriend("10.0.0.5:7,127.0.0.1:8,10.0.0.5:2", "10.0.0.5", true, 3s, probe);
  // The loopback candidate comes back as the caller's address with its port 8 kept, and port 2 is
  // missing because its probe failed. Probes run side by side, so either order is right.
  EXPECT_TRUE(both == "10.0.0.5:7,10.0.0.5:8," || both == "10.0.0.5:8,10.0.0.5:7,") << both;
  // With false in place of true, one reachable candidate is enough, whichever answers first.
  std::string one = getIPSByFriend("10.0.0.5:7,10.0.0.5:8", "10.0.0.5", false, 3s, probe);
  EXPECT_TRUE(one == "10.0.0.5:7," || one == "10.0.0.5:8,") << one;
  auto t0 = std::chrono::steady_clock::now();
  // The limit of 300 ms passes while port 1 is still silent. The answer already in hand is
  // returned, without waiting out the three seconds.
  EXPECT_EQ(getIPSByFriend("10.0.0.5:1,10.0.0.5:7", "10.0.0.5", true, 300ms, probe), "10.0.0.5:7,");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  {
    std::lock_guard lk(mu);
    // A probe notes its candidate before it sleeps, so the one that is still sleeping adds nothing
    // to the emptied list.
    probed.clear();
  }
  std::string many;
  for (int i = 0; i < 40; i++)
    many += (i ? "," : "") + std::string("10.0.0.5:") + std::to_string(100 + i);
  many += ",8.8.8.8:80";
  getIPSByFriend("8.8.8.8:80,1.1.1.1:53", "10.0.0.5", true, 1s, probe);
  getIPSByFriend(many, "10.0.0.5", true, 1s, probe);
  std::this_thread::sleep_for(100ms);
  std::lock_guard lk(mu);
  // Ports 100 to 139 make 40 candidates of the caller, of which 32 are probed. The foreign hosts
  // add nothing, neither in a list of their own nor at the end of the long one.
  EXPECT_EQ(probed.size(), 32u);
  for (const auto& c : probed) EXPECT_TRUE(c.starts_with("10.0.0.5:")) << c;
}

// Candidates of "/getips" that would have the node reach another host, send credentials or
// ask for a path of the caller's choosing are dropped before any probe; only a bare address
// of the caller is probed, in its plain form.
TEST(FrameRoutes, OnlyABareAddressOfTheCallerIsProbed) {
  struct Case {
    std::string candidate, caller, want;  // want empty: dropped
  } cases[] = {
      {"127.0.0.1:9000", "127.0.0.1", "127.0.0.1:9000"},
      {"127.0.0.1:09000", "127.0.0.1", "127.0.0.1:9000"},
      {"[::ffff:127.0.0.1]:9000", "127.0.0.1", "127.0.0.1:9000"},
      {"[127.0.0.1]@127.0.0.2:19412", "127.0.0.1", ""},
      {"%5B127.0.0.1%5D@127.0.0.2:19412", "127.0.0.1", ""},
      {"127.0.0.1@127.0.0.2:19412", "127.0.0.1", ""},
      {"127.0.0.1:1@127.0.0.2:19412", "127.0.0.1", ""},
      {"user@127.0.0.1:9000", "127.0.0.1", ""},
      {"127.0.0.1:9000/x", "127.0.0.1", ""},
      {"127.0.0.1:9000?x", "127.0.0.1", ""},
      {"127.0.0.1:9000#x", "127.0.0.1", ""},
      {"127.0.0.1:9000\r\nHost: x", "127.0.0.1", ""},
      {std::string("127.0.0.1\0@127.0.0.2:9000", 25), "127.0.0.1", ""},
      {"127.0.0.1:1x", "127.0.0.1", ""},
      {"127.0.0.1:65536", "127.0.0.1", ""},
      {"127.0.0.1:0", "127.0.0.1", ""},
      {"127.0.0.1:+80", "127.0.0.1", ""},
      {"127.0.0.1:-1", "127.0.0.1", ""},
      {"127.0.0.1:", "127.0.0.1", ""},
      {"127.0.0.1", "127.0.0.1", ""},
      {" 127.0.0.1:9000", "127.0.0.1", ""},
      {"127.0.0.2:9000", "127.0.0.1", ""},
      {"127.1:9000", "127.0.0.1", ""},
      {"localhost:9000", "127.0.0.1", ""},
      {"[::1]:9000", "::1", "[::1]:9000"},
      {"[0:0:0:0:0:0:0:1]:9000", "::1", "[::1]:9000"},
      {"::1:9000", "::1", ""},
      {"[::1]", "::1", ""},
      {"[::1]:9000/x", "::1", ""},
      {"[::1]@127.0.0.2:9000", "::1", ""},
      {"[::1%25lo]:9000", "::1", ""},
      {"[::2]:9000", "::1", ""},
      {"[::1]:9000", "127.0.0.1", ""},
  };
  // A dropped candidate yields no value; value_or turns that into the empty text used in the
  // table.
  for (const auto& c : cases)
    EXPECT_EQ(CallerAddress(c.candidate, c.caller).value_or(""), c.want) << c.candidate;

  std::mutex mu;
  std::vector<std::string> probed;
  auto probe = [&](const std::string& a) {
    std::lock_guard lk(mu);
    probed.push_back(a);
    return true;
  };
  std::string hostile;
  // The refused candidates are joined into one list, to show that the list function applies the
  // same rule as CallerAddress.
  for (const auto& c : cases)
    if (c.want.empty() && c.caller == "127.0.0.1") hostile += c.candidate + ",";
  hostile += "127.0.0.1@127.0.0.2:19412,127.0.0.1:19410/evilpath?";
  EXPECT_EQ(getIPSByFriend(hostile, "127.0.0.1", true, 300ms, probe), "");
  EXPECT_EQ(getIPSByFriend("127.0.0.1:09000", "127.0.0.1", true, 3s, probe), "127.0.0.1:9000,");
  // A loopback candidate takes on the caller's address here too, and as an IPv6 address it gets
  // brackets before the port.
  EXPECT_EQ(getIPSByFriend("127.0.0.1:9001", "::1", true, 3s, probe), "[::1]:9001,");
  std::this_thread::sleep_for(50ms);
  std::lock_guard lk(mu);
  // The exact list shows that none of the refused entries reached the probe and that the two
  // accepted ones were probed in their plain form.
  EXPECT_EQ(probed, (std::vector<std::string>{"127.0.0.1:9000", "[::1]:9001"}));
}

TEST(FrameRoutes, GetIpProbesOnlyAPortOfTheCaller) {
  std::vector<uint16_t> probed;
  GetIPEnv env;
  env.callerIP = "127.0.0.1";
  // The probe gets an address and a number, never the caller's text, so nothing that follows the
  // digits can get through to it.
  env.reachable = [&](const std::string& ip, uint16_t port) {
    EXPECT_EQ(ip, "127.0.0.1");
    probed.push_back(port);
    return true;
  };
  const std::string refused = "ip(127.0.0.1) can not reach: port must be a number from 1 to 65535";
  for (std::string port : {"19412@127.0.0.2:19412", "19410/evilpath?", "1x", "65536", "-1", "+80",
                           " 80", "80 ", "0x50", "00", "99999999999999999999", "80\r\nX: y"})
    EXPECT_EQ(GetRequestIPText({{"port", port}}, env), refused) << port;
  EXPECT_TRUE(probed.empty());
  // Leading zeros are allowed: "080" is read as 80. By contrast, "00" in the list above is refused
  // because its value is 0.
  EXPECT_EQ(GetRequestIPText({{"port", "080"}}, env), "ip=[127.0.0.1];mac=[]");
  EXPECT_EQ(GetRequestIPText({{"port", "65535"}}, env), "ip=[127.0.0.1];mac=[]");
  EXPECT_EQ(probed, (std::vector<uint16_t>{80, 65535}));
}

TEST(FrameRoutes, GetIpText) {
  GetIPEnv env;
  env.systemID = "SYS";
  env.callerIP = "127.0.0.1";
  env.loopback = true;
  env.testMac = "aa:bb:cc:dd:ee:ff";
  // Port 9000 alone is reachable, so the cases with port "1" and "9000" show both outcomes.
  env.reachable = [](const std::string&, uint16_t port) { return port == 9000; };
  // Puts its arguments into the text, so the expected reply shows which subtype and address were
  // handed to the signer.
  env.signDeviceToken = [](const std::string& sub,
                           const std::string& mac) -> pub::Result<std::string> {
    return "TOKEN(" + sub + "," + mac + ")";
  };
  // A foreign id is answered first, before port and token are looked at. Port "0" is answered as
  // if none were given, although this probe would report it unreachable. "TRUE" counts as true,
  // but without a hardware address the reply ends in "mac is null" in place of a token.
  struct Case {
    Query q;
    std::string want;
  } cases[] = {
      {{}, "ip=[127.0.0.1];mac=[]"},
      {{{"id", ""}}, "ip=[127.0.0.1];mac=[]"},
      {{{"id", "OTHER"}, {"port", "1"}, {"ppt", "true"}}, "url format: url/getip?id={id}"},
      {{{"id", "SYS"}, {"port", "0"}}, "ip=[127.0.0.1];mac=[]"},
      {{{"port", "1"}}, "ip(127.0.0.1) can not reach"},
      {{{"port", "9000"}}, "ip=[127.0.0.1];mac=[]"},
      {{{"ppt", "TRUE"}}, "ip=[127.0.0.1];mac=[]\r\nmac is null"},
      {{{"test", "1"}, {"ppt", "true"}, {"subtype", "s"}},
       "ip=[127.0.0.1];mac=[aa:bb:cc:dd:ee:ff];ppt=TOKEN(s,aa:bb:cc:dd:ee:ff)"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetRequestIPText(c.q, env), c.want);
  env.loopback = false;  // test addresses are for loopback callers only
  EXPECT_EQ(GetRequestIPText({{"test", "1"}}, env), "ip=[127.0.0.1];mac=[]");
}

}  // namespace
}  // namespace tavmira::frame
