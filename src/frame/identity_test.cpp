// The identity operations of the facade over the real user registry and system database:
// registration, logins by name and token, logout, user information, tokens, groups and the
// variables, with whole passes of the main loop (restarts keep users, names and roles).
#include "frame/ops/identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "api/adapters.h"
#include "frame/ops/webapi.h"
#include "frame/routes/netwire.h"
#include "frame/server.h"
#include "frame/testing/fakes.h"
#include "pub/gob.h"
#include "pub/id.h"
#include "pub/json.h"
#include "tests/common/helpers.h"
#include "tests/common/log_capture.h"

namespace tavmira::frame {
namespace {

using namespace std::chrono_literals;
namespace pv = platform::value;

// A network without a listener: a start is counted and succeeds, which lets a pass reach the
// running state, and Close moves the state on to stopping.
class QuietNet final : public Net {
 public:
  QuietNet(TavmiraServer& s, std::atomic<int>& starts) : s_(s), starts_(starts) {}
  Status init(const NetSettings&, std::shared_ptr<pub::cache::Cache>) override { return {}; }
  Status StartService(std::shared_ptr<WebApi>, WaitGroup&, std::stop_token) override {
    starts_++;
    return {};
  }
  void Close() override { s_.GetServerState().SetState(StateStopping); }

 private:
  TavmiraServer& s_;
  std::atomic<int>& starts_;
};

// A running node over the default services, with the net and the center replaced. The constructor
// returns once the first pass runs. The helpers call operations by their wire names and turn
// results and errors into plain texts, which keeps the tables below short.
struct IdNode {
  tests::TempDir dir{"ident"};
  // Declared before s, so that it outlives the server whose nets count into it.
  std::atomic<int> starts{0};
  std::unique_ptr<TavmiraServer> s;
  // Holds a reference to the server, so it is declared after s and destroyed before it. One object
  // serves the whole test, restarts included.
  std::unique_ptr<WebApi> api;
  std::future<Status> done;
  std::filesystem::path cwd = std::filesystem::current_path();

  IdNode() {
    Services m = DefaultServices();
    // Replacing these entries after DefaultServices leaves the session and owner factories as they
    // are, so the tests run against the real user registry.
    m.net = [this](TavmiraServer& srv) { return std::make_shared<QuietNet>(srv, starts); };
    m.center = [](TavmiraServer&) { return std::make_shared<IdleCenter>(); };
    s = TavmiraServer::InitServer(std::move(m));
    s->SetStartPath(dir.File("tavmira"));
    api = std::make_unique<WebApi>(*s);
    // RunByCfg stays in the main loop until Exit, so it needs a thread of its own.
    done = std::async(std::launch::async,
                      [this] { return s->RunByCfg(R"({"LogConfig":"{\"level\":3}"})"); });
    EXPECT_TRUE(WaitStarts(1));
  }
  ~IdNode() {
    (void)s->Exit();
    // The loop uses this object and its directory, so it must have returned before the members are
    // destroyed.
    done.wait();
    std::filesystem::current_path(cwd);
  }
  // Waits up to ten seconds for the count and then for the running state, because the count
  // already rises while the pass is still starting.
  bool WaitStarts(int n) {
    for (int i = 0; i < 1000 && starts.load() < n; i++) std::this_thread::sleep_for(10ms);
    return starts.load() >= n && s->GetServerState().Wait(StateRunning, 5);
  }
  // The count is read before the request. Read afterwards, it could already include the new pass,
  // and the wait would be for one that never comes.
  bool Restart() {
    int before = starts.load();
    return s->Restart() && WaitStarts(before + 1);
  }

  Result<std::vector<Value>> Call(const std::string& name, std::vector<Value> args) {
    return api->Call(name, args);
  }
  // The error text of a call ("" on success).
  std::string Err(const std::string& name, std::vector<Value> args) {
    auto r = Call(name, std::move(args));
    return r ? "" : r.error().String();
  }
  // The first result as text (the error text when the call fails).
  std::string Text(const std::string& name, std::vector<Value> args) {
    // A failure is marked with "ERR " so that the tables can hold texts and errors in one column.
    // A call that succeeds without any result reads as "".
    auto r = Call(name, std::move(args));
    if (!r) return "ERR " + r.error().String();
    std::string out;
    if (!r->empty()) (void)pv::FromValue((*r)[0], out);
    return out;
  }
  std::string Register(const Texts& pa) { return Text("Register", {pv::ToValue(pa)}); }
  // Two things can fail, the call itself and the decoding of its first result; both come back as
  // the error.
  Result<api::LoginReply> Login(const std::string& a, const std::string& b, const Texts& types) {
    auto r = Call("Login", {Value(a), Value(b), pv::ToValue(types)});
    if (!r) return pub::Fail(r.error());
    api::LoginReply out;
    if (auto st = pv::FromValue((*r)[0], out); !st) return pub::Fail(st.error());
    return out;
  }
  // A refused login gives "", so the tests compare the length with 40 to show that a session was
  // opened.
  std::string Sid(const std::string& name, const std::string& pass) {
    auto r = Login(name, pass, {"byname"});
    return r ? r->Sid : "";
  }
  Result<Value> Var(const std::string& sid, const std::string& name, const Texts& args = {}) {
    auto r = Call("GetVar", {Value(sid), Value(name), pv::ToValue(args)});
    if (!r) return pub::Fail(r.error());
    return (*r)[0];
  }
  std::string VarText(const std::string& sid, const std::string& name, const Texts& args = {}) {
    auto r = Var(sid, name, args);
    if (!r) return "ERR " + r.error().String();
    std::string out;
    (void)pv::FromValue(*r, out);
    return out;
  }
  api::RedisDataer& Db() { return s->GetSysDataer(); }
  // The status is dropped: an absent field and a failed read both look like an empty text.
  std::string Hget(const std::string& key, const std::string& field) {
    std::string v;
    (void)api::ObjHget(v, Db(), key, field);
    return v;
  }
  // Asks the registry anew at each call, so it can also be used after a restart. It gives nullptr
  // for an unknown uid, which callers test before they read the record.
  user::UserPtr User(const std::string& uid) {
    auto u = IdentOf(*s)->owners->GetOwner(uid, &Db());
    return u ? *u : nullptr;
  }
};

// A key of its own and a self-signed certificate, as a device or a tool holds them.
struct Holder {
  cryp::Cert cert;
  Holder() {
    auto key = cryp::NewSignKey("sodium");
    EXPECT_TRUE(key);
    auto [c, err] = cryp::CreateSignCert(*key, cryp::InfoMap{{"name", "holder"}}, nullptr);
    EXPECT_FALSE(err);
    cert = std::move(c);
  }
  std::string ID() const { return cert.GetCertID(); }
  // The duration may be negative: with minus one minute the token has expired by the time it is
  // signed, which a case below relies on.
  std::string Token(cryp::InfoMap info, std::chrono::nanoseconds d = std::chrono::minutes(5)) {
    auto [p, err] = cert.SignPPT(info, d);
    EXPECT_FALSE(err);
    return p.String();
  }
};

TEST(FrameIdentity, RegisterLoginVariablesLogout) {
  IdNode n;
  std::string uid = n.Register({"alice", "pw1"});
  ASSERT_EQ(uid.size(), 27u) << uid;
  EXPECT_EQ(n.Register({"alice", "pw2"}), "ERR 5022:name exsit\uFF1Aalice");
  EXPECT_EQ(n.Register({}), "ERR Register param is empty");
  // A refused call leaves no user behind.
  size_t users = IdentOf(*n.s)->owners->Count();
  EXPECT_EQ(n.Register({"bob"}), "ERR password is empty");
  // rfind with position 0 looks only at the start of the text, so this asks whether the call
  // failed, whatever the message.
  EXPECT_EQ(n.Register({"bob", "pw", "ppt=notatoken"}).rfind("ERR ", 0), 0u);
  EXPECT_EQ(IdentOf(*n.s)->owners->Count(), users);
  // The refused calls must not have reserved the name either.
  EXPECT_EQ(n.Hget("name2id", "bob"), "");

  auto r = n.Login("alice", "pw1", {"byname", "byppt"});
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(r->Sid.size(), 40u);
  EXPECT_EQ(r->Uid, uid);
  auto r2 = n.Login("alice", "pw1", {"byname"});
  ASSERT_TRUE(r2);
  // Each login opens a session of its own; a second one neither reuses nor ends the first.
  EXPECT_NE(r2->Sid, r->Sid);
  // The login types are matched with their case, and an empty list of types is refused with a
  // fixed text.
  struct Case {
    Texts types;
    std::string pass, err;
  } cases[] = {
      {{"byname"}, "wrong", "1102:login info error"},
      {{"ByName"}, "pw1", "1100:login type[ByName] unknown,\"byidppt\",\"byname\" \"byppt\""},
      {{}, "pw1", "旧的登录方式已经被废弃"},
  };
  for (const auto& c : cases) {
    auto e = n.Login("alice", c.pass, c.types);
    EXPECT_EQ(e ? "" : e.error().String(), c.err);
  }
  // A guest login succeeds but opens no session, so success alone does not mean that there is a
  // session id.
  auto guest = n.Login("", "", {"byguest"});
  ASSERT_TRUE(guest);
  EXPECT_EQ(guest->Sid, "");
  EXPECT_EQ(guest->Uid, "");

  EXPECT_EQ(n.VarText(r->Sid, "userid"), uid);
  // The in-memory sessions of the user know both logins.
  {
    auto u = n.User(uid);
    ASSERT_TRUE(u);
    // The block ends the lock before the Logout that follows, which changes this same set of
    // sessions.
    std::lock_guard lk(u->sLock);
    EXPECT_TRUE(u->sessions.count(r->Sid));
    EXPECT_TRUE(u->sessions.count(r2->Sid));
  }
  EXPECT_EQ(n.Err("Logout", {Value(r->Sid), Value("bye")}), "");
  EXPECT_EQ(n.VarText(r->Sid, "userid"), "ERR 2:sid is not safe!");
  // Only the session named in the call ends; the user's other login goes on.
  EXPECT_EQ(n.VarText(r2->Sid, "userid"), uid);
  {
    auto u = n.User(uid);
    std::lock_guard lk(u->sLock);
    EXPECT_FALSE(u->sessions.count(r->Sid));
  }
  EXPECT_EQ(n.Err("Logout", {Value(r->Sid), Value("again")}), "2:sid is not safe!");

  // The stored password is a hash, never the text.
  EXPECT_TRUE(n.Hget("name2Auth", "alice").starts_with("$argon2id$"));

  // Users, names and logins survive a restart.
  ASSERT_TRUE(n.Restart());
  // The restart has rebuilt the registry, so this login depends on what was stored and not on what
  // was in memory.
  auto again = n.Login("alice", "pw1", {"byname"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Uid, uid);
}

TEST(FrameIdentity, RegisterForms) {
  IdNode n;
  // A third argument in the form of an e-mail address is taken as the first contact.
  std::string a = n.Register({"carol", "pw", "carol.x@mail.example.org"});
  ASSERT_EQ(a.size(), 27u) << a;
  auto ca = n.User(a);
  ASSERT_TRUE(ca && ca->Info->Contacts);
  EXPECT_EQ(ca->Info->Contacts->at(0), "carol.x@mail.example.org");
  // The third argument may also be pairs separated by semicolons. "bad=1=2" has two equal signs;
  // it is passed over and does not make the call fail.
  std::string b = n.Register({"dave", "pw", "email=d@x.org;father=" + a + ";bad=1=2"});
  ASSERT_EQ(b.size(), 27u) << b;
  EXPECT_EQ(n.User(b)->Info->Father, a);
  EXPECT_EQ(n.User(b)->Info->Contacts->at(0), "d@x.org");

  // The map form: a nameless user; a taken name with the wrong password; the right one.
  std::string nameless = n.Register({"{}"});
  ASSERT_EQ(nameless.size(), 27u) << nameless;
  EXPECT_EQ(n.User(nameless)->Info->Name, "guest");
  // The map form also serves a name that exists: with the wrong password it reports the name as
  // taken, and with the right one it returns the uid already there and creates no second user.
  EXPECT_EQ(n.Register({R"({"name":"carol","pass":"wrong"})"}), "ERR 5022:name exsit\uFF1Acarol");
  EXPECT_EQ(n.Register({R"({"name":"carol","pass":"pw"})"}), a);
  EXPECT_EQ(n.Register({R"({"name":"erin"})"}), "ERR password is empty");
  std::string e = n.Register({R"({"name":"erin","pass":"pe","email":"e@x.org"})"});
  ASSERT_EQ(e.size(), 27u);
  EXPECT_EQ(n.Sid("erin", "pe").size(), 40u);

  // The local stub reaches the same operations.
  auto viaStub = n.s->GetLocalStub().AuthStub.Register({"stubby", "pw"});
  ASSERT_TRUE(viaStub) << viaStub.error().String();
  EXPECT_EQ(viaStub->size(), 27u);
  auto lr = n.s->GetLocalStub().AuthStub.Login("stubby", "pw", {"byname"});
  // Both layers are tested: the result for success and the pointer inside it for null, before it
  // is followed.
  ASSERT_TRUE(lr && *lr);
  EXPECT_EQ((*lr)->Uid, *viaStub);

  // Letters, digits, "_" and "." pass before the "@", a hyphen does not. The part after the "@"
  // needs a dot with something behind it, so "a@b" and "a@b." fail.
  struct Case {
    std::string text;
    bool email;
  } cases[] = {
      {"a.b@c.d", true}, {"a_b@c.d.e", true}, {"a@b", false},          {"a-b@c.d", false},
      {"@c.d", false},   {"a@b.", false},     {"\xC3\xA9@c.d", false},  // word characters are ASCII
                                                                        // only
  };
  for (const auto& c : cases) EXPECT_EQ(isEmail(c.text), c.email) << c.text;
  // Pieces without exactly one equal sign are dropped, here "b=2=3" and "c". An empty value and an
  // empty key are kept, and the later "a=4" replaces "a=1".
  auto m = str2KVMap("a=1;b=2=3;c;d=;=e;a=4");
  EXPECT_EQ(m, (ParamMap{{"a", "4"}, {"d", ""}, {"", "e"}}));
}

// The map form carries passwords and tokens: the log gets its name only. A new user's record
// name is "guest"; naming it leaves the rows of the user whose login is "guest" alone.
TEST(FrameIdentity, RegisterByMapLogsNoSecretAndKeepsTheLoginNamedGuest) {
  IdNode n;
  auto logs = std::make_shared<tests::LogCapture>();
  // The default log is shared by the whole process, so the capture is taken out again below,
  // before later tests write to it.
  log::DefaultLog().SetBase(logs);
  std::string g = n.Register({"guest", "pg-clear-text"});
  ASSERT_EQ(g.size(), 27u) << g;
  std::string z = n.Register({R"({"name":"zz","pass":"pz-clear-text"})"});
  ASSERT_EQ(z.size(), 27u) << z;
  log::DefaultLog().SetBase(nullptr);
  // The two logins show that both registrations took effect with these passwords. The login
  // "guest" still works after the second user's registration, whose record starts out under that
  // same name.
  EXPECT_EQ(n.Sid("guest", "pg-clear-text").size(), 40u);
  EXPECT_EQ(n.Sid("zz", "pz-clear-text").size(), 40u);
  // Finding the name proves that the capture saw the call, which gives the missing password in the
  // next check its meaning.
  EXPECT_TRUE(logs->Has("Register name=zz")) << logs->All();
  EXPECT_FALSE(logs->Has("pz-clear-text")) << logs->All();
}

TEST(FrameIdentity, ConcurrentRegistrationsOfOneName) {
  IdNode n;
  std::vector<api::FVPair> before;
  ASSERT_TRUE(api::ObjHgetall(before, n.Db(), "howners"));
  constexpr int kCalls = 200;
  // Sized in advance, so each thread writes to a slot of its own and the vector is never
  // reallocated under them.
  std::vector<std::string> out(kCalls);
  {
    // The threads join when this vector is destroyed at the end of the block, so the results are
    // complete before they are counted.
    std::vector<std::jthread> ts;
    for (int i = 0; i < kCalls; i++)
      ts.emplace_back([&, i] { out[i] = n.Register({"zed", "pw" + std::to_string(i)}); });
  }
  int ids = 0, taken = 0;
  for (const auto& o : out) {
    if (o.size() == 27) ids++;
    if (o == "ERR 5022:name exsit\uFF1Azed") taken++;
  }
  // One call wins and the other 199 are told that the name is taken; any other outcome would leave
  // one of the two sums short.
  EXPECT_EQ(ids, 1);
  EXPECT_EQ(taken, kCalls - 1);
  std::vector<api::FVPair> after;
  ASSERT_TRUE(api::ObjHgetall(after, n.Db(), "howners"));
  // One more stored record in all: the calls that lost have left no user behind under another id.
  EXPECT_EQ(after.size(), before.size() + 1);
}

TEST(FrameIdentity, TokenLogins) {
  IdNode n;
  Holder h;
  std::string other = pub::CreateID(std::string("another node"), 0);
  // Own-key "Self" logs in as its signer, no user needed.
  auto self = n.Login(h.Token({{"CertFor", "Self"}, {"NodeId", h.ID()}}), "", {"byppt"});
  ASSERT_TRUE(self) << self.error().String();
  EXPECT_EQ(self->Uid, h.ID());
  EXPECT_EQ(n.VarText(self->Sid, "userid"), h.ID());
  // NodeId may be left out; the signer's id is used in the same way.
  auto plain = n.Login(h.Token({{"CertFor", "Self"}}), "", {"byppt2"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Uid, h.ID());

  // The first two tokens are valid but grant nothing here: one names another node, the other
  // claims a binding the node does not hold. Both succeed with an empty reply, so a caller must
  // look at Sid and not at success alone.
  struct Case {
    cryp::InfoMap info;
    std::chrono::nanoseconds d;
    std::string err;  // "" with an empty reply
  } cases[] = {
      {{{"CertFor", "Self"}, {"NodeId", other}}, 5min, ""},
      {{{"CertFor", "Bind"}, {"Userid", other}, {"BindType", "x"}, {"BindID", other}}, 5min, ""},
      {{{"CertFor", "Self"}}, -1min, "ppt is expired!"},
      {{{"CertFor", "Other"}}, 5min, "Login type[Other] invalid"},
  };
  for (const auto& c : cases) {
    auto r = n.Login(h.Token(c.info, c.d), "", {"byppt"});
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().String();
      EXPECT_EQ(r->Sid, "");
      EXPECT_EQ(r->Uid, "");
    } else {
      EXPECT_EQ(r ? "" : r.error().String(), c.err);
    }
  }
  EXPECT_FALSE(n.Login("not a token", "", {"byppt"}));

  // Tokens the node signs for a user log in as that user, each with its own binding.
  std::string uid = n.Register({"tina", "pw"});
  std::string sid = n.Sid("tina", "pw");
  // The caller's text is split at commas. "app=notes" is carried over and "bare" is dropped for
  // want of an equal sign. CertFor and Userid are set by the node, so the values given here do not
  // come through.
  std::string t1 = n.Text(
      "SignPPT", {Value(sid), Value("app=notes,bare,CertFor=Self,Userid=x"), Value(int64_t(10))});
  std::string t2 = n.Text("SignPPT", {Value(sid), Value(""), Value(int64_t(10))});
  auto [p1, e1] = cryp::ReadPPT(t1);
  auto [p2, e2] = cryp::ReadPPT(t2);
  ASSERT_FALSE(e1) << t1;
  ASSERT_FALSE(e2) << t2;
  EXPECT_EQ(p1.Get("CertFor"), "Bind");
  EXPECT_EQ(p1.Get("Userid"), uid);
  EXPECT_EQ(p1.Get("app"), "notes");
  EXPECT_EQ(p1.GetMap().count("bare"), 0u);
  EXPECT_EQ(p1.Get("BindType"), "signppt");
  // The binding ids differ although both tokens are for one user, so each can be stored and looked
  // up by itself.
  EXPECT_NE(p1.Get("BindID"), p2.Get("BindID"));
  for (const auto& t : {t1, t2}) {
    auto r = n.Login(t, "", {"byppt"});
    ASSERT_TRUE(r) << r.error().String();
    EXPECT_EQ(r->Uid, uid);
  }
  std::vector<std::string> bound;
  // Two tokens signed, two members stored under the user's key.
  ASSERT_TRUE(api::ObjSmembers(bound, n.Db(), "userid2ppt" + uid));
  EXPECT_EQ(bound.size(), 2u);
  auto binds = n.Var(sid, "bindinfo");
  ASSERT_TRUE(binds);
  EXPECT_EQ(binds->AsList().size(), 2u);
  // With a duration of 0 the token is expired at once. It is signed after the bindings have been
  // counted, so it cannot disturb those counts, and it serves again further down.
  std::string t0 = n.Text("SignPPT", {Value(sid), Value(""), Value(int64_t(0))});
  EXPECT_EQ(n.Login(t0, "", {"byppt"}).error().String(), "ppt is expired!");
  EXPECT_EQ(n.Err("SignPPT", {Value(""), Value(""), Value(int64_t(1))}), "2:sid is not safe!");

  // paramAuth: a wrong password is ignored, the token counts and is consumed.
  ParamMap m{{"name", "tina"}, {"pass", "wrong"}, {"ppt", t1}};
  auto a = paramAuth(*n.s, m);
  ASSERT_TRUE(a) << a.error().String();
  EXPECT_EQ(a->uid, uid);
  EXPECT_FALSE(m.count("ppt"));
  EXPECT_TRUE(m.count("name") && m.count("pass"));
  // An empty "ppt" is passed over, and the token under the longer key is used instead.
  ParamMap ctx{{"ppt", ""}, {"context_ppttest", t2}};
  auto b = paramAuth(*n.s, ctx);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->uid, uid);
  ParamMap expired{{"ppt", t0}};
  EXPECT_EQ(paramAuth(*n.s, expired).error().String(), "ppt is expired!");
  // A token of a signer the node does not trust authenticates nobody.
  ParamMap untrusted{{"ppt", h.Token({{"CertFor", "Self"}})}};
  EXPECT_FALSE(paramAuth(*n.s, untrusted));
  // A refused token stays in the map, unlike the one that was accepted above.
  EXPECT_TRUE(untrusted.count("ppt"));

  // The user certificate carries the public half only, issued by the system owner.
  auto cert = n.VarText(sid, "usercert");
  auto [c, cerr] = cryp::ReadCertFromString(cert);
  ASSERT_FALSE(cerr) << cert;
  // Holding no private key is checked twice, on the parsed certificate here and in the raw text
  // below, where "Sk" must be null.
  EXPECT_FALSE(c.HasPrivateKey());
  EXPECT_EQ(c.GetCertID(), uid);
  EXPECT_EQ(c.GetSignerID(), n.s->GetSystemID());
  EXPECT_NE(cert.find("\"Sk\":null"), std::string::npos) << cert;

  // Bindings survive a restart.
  ASSERT_TRUE(n.Restart());
  // This token has already served for a login and in paramAuth. Being consumed there meant leaving
  // the map, not being used up, and so it is accepted again.
  auto later = n.Login(t1, "", {"byppt"});
  ASSERT_TRUE(later) << later.error().String();
  EXPECT_EQ(later->Uid, uid);

  EXPECT_EQ(n.Err("RequestService", {Value(t0)}), "ppt is expired!");
  EXPECT_EQ(n.Err("RequestService", {Value("x")}).empty(), false);
}

TEST(FrameIdentity, SetUserInfo) {
  IdNode n;
  std::string amy = n.Register({"amy", "pa"});
  std::string ben = n.Register({"ben", "pb"});
  std::string sa = n.Sid("amy", "pa"), sb = n.Sid("ben", "pb");
  // Gives the error text, or "" on success, so the accepted calls further down compare with "".
  auto set = [&](const std::string& sid, const Texts& pa) {
    return n.Err("SetUserInfo", {Value(sid), pv::ToValue(pa)});
  };
  // The number of texts selects the form: four for the old one, three for the new one and one for
  // the map; none and two are refused. The cases share one node and must leave it unchanged, which
  // the lines after the loop check.
  struct Case {
    std::string sid;
    Texts pa;
    std::string err;
  } cases[] = {
      {sa, {"a", "b"}, "param count [2] error"},
      {sa, {}, "param count [0] error"},
      {"", {"{}"}, "2:sid is not safe!"},
      // Old form: a name held by another user is never taken over.
      {sa, {"ben", "", "", ""}, "5022:name exsit\uFF1Aben"},
      {sa, {"amy", "wrong", "", ""}, "CheckAuthInfo: NoEqual"},
      // New form: the password of another user's name proves nothing for the caller.
      {sa, {"ben", "pb", "email=x@y.z"}, "auth fail!"},
      {sa, {"amy", "wrong", "email=x@y.z"}, "CheckAuthInfo: NoEqual"},
      {sa, {"", "pa", "email=x@y.z"}, "name is empty!"},
      {sa, {"nobody", "pa", "email=x@y.z"}, "name[nobody] is not exist"},
      {sa, {"amy", "pa", "father=" + amy}, "auth fail!"},
      {sa, {"amy", "pa", "newname=ben"}, "5022:name exsit\uFF1Aben"},
      {sa, {"amy", "pa", "newpass="}, "password is empty"},
      // Map form.
      {sa, {R"({"newname":"ben"})"}, "5022:name exsit\uFF1Aben"},
      {sa, {R"({"userid":")" + ben + R"(","email":"q@q.q"})"}, "auth fail!"},
  };
  for (const auto& c : cases) EXPECT_EQ(set(c.sid, c.pa), c.err) << c.pa.size();
  // The attempts to take over the name have not moved its row, and both old passwords still log
  // in.
  EXPECT_EQ(n.Hget("name2id", "ben"), ben);
  EXPECT_EQ(n.Sid("ben", "pb").size(), 40u);
  EXPECT_EQ(n.Sid("amy", "pa").size(), 40u);

  // Old form with the right password: the e-mail, no new password.
  EXPECT_EQ(set(sa, {"amy", "pa", "", "amy@x.org"}), "");
  EXPECT_EQ(n.User(amy)->Info->Contacts->at(0), "amy@x.org");
  EXPECT_EQ(n.Sid("amy", "pa").size(), 40u);
  // New form: a rename with a new password.
  EXPECT_EQ(set(sa, {"amy", "pa", "newname=amelia;newpass=p2"}), "");
  EXPECT_EQ(n.Sid("amelia", "p2").size(), 40u);
  EXPECT_EQ(n.Hget("name2id", "amy"), "");
  // Map form on oneself, and the father of a user may change it.
  EXPECT_EQ(set(sb, {R"({"father":")" + amy + R"("})"}), "");
  EXPECT_EQ(set(sa, {R"({"userid":")" + ben + R"(","email":"ben@x.org"})"}), "");
  EXPECT_EQ(n.User(ben)->Info->Contacts->at(0), "ben@x.org");
  // A self-set Father gives no privilege in the new form.
  EXPECT_EQ(set(sb, {R"({"father":")" + ben + R"("})"}), "");
  EXPECT_EQ(set(sb, {"ben", "wrong", "email=z@z.z"}), "CheckAuthInfo: NoEqual");
}

TEST(FrameIdentity, UserGroupsAndRolesAcrossRestarts) {
  IdNode n;
  std::string m1 = n.Register({"mgr", "p"}), u2 = n.Register({"usr", "p"}),
              u3 = n.Register({"oth", "p"});
  std::string s1 = n.Sid("mgr", "p"), s2 = n.Sid("usr", "p"), s3 = n.Sid("oth", "p");
  auto created = n.Call("UGCreate", {Value(s1), Value("team")});
  ASSERT_TRUE(created) << created.error().String();
  api::UserGroup g;
  ASSERT_TRUE(pv::FromValue((*created)[0], g));
  ASSERT_EQ(g.Id.size(), 27u);
  // The creator is the first and so far only manager.
  EXPECT_EQ(g.Manangers, Texts{m1});
  // Creating the group again succeeds for the same user but not for another one.
  EXPECT_EQ(n.Err("UGCreate", {Value(s1), Value("team")}), "");
  EXPECT_EQ(n.Err("UGCreate", {Value(s2), Value("team")}), "UserGroup already exists");

  auto code = n.Text("UGVerifyCode", {Value(s1), Value(g.Id), Value(int64_t(60))});
  // Asking again while the code is still valid returns the same code, so one already handed out
  // keeps working.
  EXPECT_EQ(n.Text("UGVerifyCode", {Value(s1), Value(g.Id), Value(int64_t(60))}), code);
  EXPECT_EQ(n.Err("UGVerifyCode", {Value(s2), Value(g.Id), Value(int64_t(60))}),
            "5006:Insufficient permissions Run as administrator");
  EXPECT_EQ(n.Err("UGJoin", {Value(s2), Value(g.Id), Value("wrong")}), "verify code error\uFF01");
  EXPECT_EQ(n.Err("UGJoin", {Value(s2), Value(g.Id), Value(code)}), "");
  // Role 0 stands for a plain member, and 1, further down, for a manager.
  EXPECT_EQ(n.User(u2)->GroupID.Roles(), (std::map<std::string, uint32_t>{{g.Id, 0}}));
  // The words match the refusal of UGVerifyCode, but the code is 1006 and not 5006, so callers
  // that go by the number see two different errors.
  EXPECT_EQ(n.Err("UGAddMember", {Value(s2), Value(g.Id), Value(u3)}),
            "1006:Insufficient permissions Run as administrator");
  EXPECT_EQ(n.Err("UGAddMember", {Value(s1), Value(g.Id), Value(std::string(27, 'Q'))}),
            "1010:user[" + std::string(27, 'Q') + "] not found!");
  EXPECT_EQ(n.Err("UGAddMember", {Value(s1), Value(g.Id), Value(u3)}), "");
  EXPECT_EQ(n.Err("UGAddManager", {Value(s1), Value(g.Id), Value(u2)}), "");
  EXPECT_EQ(n.User(u2)->GroupID.Roles().at(g.Id), 1u);
  // A manager cannot take the role away from himself.
  EXPECT_EQ(n.Err("UGDelManager", {Value(s1), Value(g.Id), Value(m1)}), "can not del self!");
  EXPECT_EQ(n.Err("UGSetInfo", {Value(s3), Value(g.Id), Value("k"), Value("v")}),
            "1006:Insufficient permissions Run as administrator");
  EXPECT_EQ(n.Err("UGSetInfo", {Value(s1), Value(g.Id), Value("k"), Value("v")}), "");
  // By now this user is a plain member: reading a value is allowed to him, while setting one was
  // refused three lines earlier.
  EXPECT_EQ(n.Text("UGGetInfo", {Value(s3), Value(g.Id), Value("k")}), "v");

  // Variable "usergroup" by id and by name.
  auto byName = n.Var("", "usergroup", {"team", "name"});
  ASSERT_TRUE(byName);
  api::UserGroup back;
  ASSERT_TRUE(pv::FromValue(*byName, back));
  EXPECT_EQ(back.Id, g.Id);
  // An unknown name is no error: the call succeeds with a null value.
  EXPECT_TRUE(n.Var("", "usergroup", {"nosuch", "name"})->IsNull());

  // The roles after a restart equal the stores.
  ASSERT_TRUE(n.Restart());
  // The expected values repeat the changes made before the restart. at() throws for a group that
  // is missing, so a lost role fails the test as well.
  EXPECT_EQ(n.User(m1)->GroupID.Roles().at(g.Id), 1u);
  EXPECT_EQ(n.User(u2)->GroupID.Roles().at(g.Id), 1u);
  EXPECT_EQ(n.User(u3)->GroupID.Roles().at(g.Id), 0u);
  s1 = n.Sid("mgr", "p");
  EXPECT_EQ(n.Err("UGDelManager", {Value(s1), Value(g.Id), Value(u2)}), "");
  // Losing the manager role takes the user out of the group altogether; he does not fall back to
  // role 0.
  EXPECT_TRUE(n.User(u2)->GroupID.Roles().empty());
  EXPECT_EQ(n.Err("UGDelMember", {Value(s1), Value(g.Id), Value(u3)}), "");

  // Destroying clears the group's data rights; the name is free again.
  ASSERT_TRUE(IdentOf(*n.s)->rights.SetRights(g.Id, m1, "res", "", 7, n.Db()));
  EXPECT_EQ(n.Err("UGDestroy", {Value(n.Sid("usr", "p")), Value(g.Id)}),
            "1006:Insufficient permissions Run as administrator");
  EXPECT_EQ(n.Err("UGDestroy", {Value(s1), Value(g.Id)}), "");
  // Checked in memory here and in the store on the next line, where the field is the group id, the
  // user id and the resource name joined together.
  EXPECT_EQ(IdentOf(*n.s)->rights.GetRights(g.Id, m1, "res", ""), 0u);
  EXPECT_EQ(n.Hget("DataRight", g.Id + m1 + "res"), "");
  // Another user can now create a group with this name, which was refused while the first one
  // existed.
  EXPECT_EQ(n.Err("UGCreate", {Value(n.Sid("oth", "p")), Value("team")}), "");

  auto zero = n.Call("UGCreate", {Value(s1), Value("short")});
  ASSERT_TRUE(zero);
  api::UserGroup z;
  ASSERT_TRUE(pv::FromValue((*zero)[0], z));
  // With a lifetime of 0 the code has run out before it can be used, so joining reports a timeout
  // and not a wrong code.
  auto c0 = n.Text("UGVerifyCode", {Value(s1), Value(z.Id), Value(int64_t(0))});
  EXPECT_EQ(n.Err("UGJoin", {Value(n.Sid("usr", "p")), Value(z.Id), Value(c0)}),
            "verify code timeout!");
}

TEST(FrameIdentity, Variables) {
  IdNode n;
  std::string uid = n.Register({"vic", "p"});
  std::string sid = n.Sid("vic", "p");
  std::string sys = n.s->GetSystemID();
  ASSERT_EQ(sys.size(), 27u);
  // Opened directly on the server, since the system owner has no name and password in this test to
  // log in with.
  auto sysSid = *n.s->CreateSession(sys);
  // An empty sid is enough for many of the names. "error args count:1" tells how many arguments
  // were given, not how many are needed. For "nodeloginppt" the number is parsed before the
  // session is looked at, so "abc" without a session gives the parse error. The port is the
  // default, as the configuration sets none.
  struct Case {
    std::string sid, name;
    Texts args;
    std::string want;  // the text, or "ERR " + the error
  } cases[] = {
      {"", "ver", {}, "V0.10.47"},
      {"", "Ver", {}, "ERR 5020:Variable names unavailable:Ver"},
      {"", "test", {}, "ERR 5020:Variable names unavailable:test"},
      {"", "mfile", {"x"}, "ERR 3:error args count:1"},
      {"", "login", {"x"}, "ERR 3:error args count:1"},
      {"", "login", {"vic", "p"}, "ERR 旧的登录方式已经被废弃"},
      {"", "nodeip", {}, "ERR 3:error args count:0"},
      {"", "nodeip", {"NOSUCHNODE"}, ""},
      {"", "ips", {"NOSUCHNODE"}, ""},
      {"", "userid", {}, "ERR 2:sid is not safe!"},
      {sid, "userid", {}, uid},
      {"", "ppt", {}, ""},
      {"", "mmfsid", {}, "ERR no use"},
      {"", "port", {}, "9000"},
      {"", "tunnel", {}, "false"},
      {"", "appstatus", {}, "Running"},
      {"", "createid", {"abc"}, pub::CreateID(std::string("abc"), 0)},
      {"", "nodeloginppt", {"abc"}, "ERR strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {sid, "nodeloginppt", {"60"}, "ERR userid[" + uid + "]!=" + sys},
      {"",
       "nodeloginppt",
       {"99999999999999999999"},
       "ERR strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"", "nodeloginppt", {" 5"}, "ERR strconv.ParseInt: parsing \" 5\": invalid syntax"},
      {"", "clienttunnelinfo", {"ws://x"}, "ERR 3:error args count:1"},
      {"", "traveluserdb", {}, "ERR 5:To be continued"},
      // Rows that disclose the host need the system session.
      {sid, "ConfigVar", {}, "ERR 5006:Insufficient permissions Run as administrator"},
      {sid, "netinterface", {}, "ERR 5006:Insufficient permissions Run as administrator"},
      {"", "cpu", {}, "ERR 5006:Insufficient permissions Run as administrator"},
      {sysSid, "ConfigVar", {"nokey"}, ""},
      {"", "creditlimit", {uid}, "ERR 2:sid is not safe!"},
      {sid, "creditlimit", {uid}, ""},
      {sid, "appinfo", {"x"}, "ERR 5:To be continued"},
  };
  for (const auto& c : cases) EXPECT_EQ(n.VarText(c.sid, c.name, c.args), c.want) << c.name;

  auto self = n.Var(sid, "self");
  ASSERT_TRUE(self);
  api::WebUser wu;
  ASSERT_TRUE(pv::FromValue(*self, wu));
  EXPECT_EQ(wu.Id, uid);
  EXPECT_EQ(wu.Name, "vic");
  auto now = n.Var("", "now");
  ASSERT_TRUE(now);
  // The kind is checked because the value itself changes from call to call.
  EXPECT_EQ(now->kind(), pv::Kind::Time);
  EXPECT_TRUE(n.Var("", "clienttunnelinfo", {"ws://x", "k"})->IsNull());
  auto ifs = n.Var(sysSid, "netinterface");
  ASSERT_TRUE(ifs) << ifs.error().String();
  EXPECT_GE(ifs->AsList().size(), 1u);  // at least the loopback interface
  // The first argument is the lifetime, the second goes into the token as its NodeId, as the
  // checks below show.
  auto login = n.VarText(sysSid, "nodeloginppt", {"60", "NODE"});
  auto [p, err] = cryp::ReadPPT(login);
  ASSERT_FALSE(err) << login;
  EXPECT_EQ(p.Get("CertFor"), "Self");
  EXPECT_EQ(p.Get("NodeId"), "NODE");
  // The system owner signs it, which matches the refusal of the ordinary user's session in the
  // table.
  EXPECT_EQ(p.GetSignerID(), sys);

  // The gob form decodes to the same value.
  auto gob = n.Call("GetGobVar", {Value(""), Value("ver"), pv::ToValue(Texts{})});
  ASSERT_TRUE(gob);
  std::string back;
  ASSERT_TRUE(pub::Gob2Obj((*gob)[0].AsBytes(), back));
  EXPECT_EQ(back, "V0.10.47");

  // "/getvar": arguments up to the first absent one, errors as JSON texts.
  WebApi& w = *n.api;
  EXPECT_EQ(GetVarReply(*n.s, w, {{"name", "ver"}}), "\"V0.10.47\"\n");
  // A failure travels as an ordinary JSON string that begins with "error:", so a client has to
  // look at the text to tell it from a value.
  EXPECT_EQ(GetVarReply(*n.s, w, {{"name", "nodeip"}}), "\"error:[3:error args count:0]\"\n");
  // arg1 is absent, so reading stops there: arg2 is never seen, and the count in the error is 1.
  EXPECT_EQ(GetVarReply(*n.s, w, {{"name", "login"}, {"arg0", "a"}, {"arg2", "c"}}),
            "\"error:[3:error args count:1]\"\n");
  EXPECT_EQ(GetVarReply(*n.s, w, {{"name", "clienttunnelinfo"}, {"arg0", "a"}, {"arg1", "b"}}),
            "null\n");
  EXPECT_EQ(getIpFromShortUrl("10.0.0.1:9000"), "10.0.0.1");
  // Without a port there is no colon to cut at, and the result is an empty text instead of the
  // whole address.
  EXPECT_EQ(getIpFromShortUrl("10.0.0.1"), "");
}

}  // namespace
}  // namespace tavmira::frame
