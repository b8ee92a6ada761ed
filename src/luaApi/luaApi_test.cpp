// The script host over a stub filled with fakes, the ".lua" runner through the runner
// registry, the "json" module, and "http" against a loopback server on the allow-list.
#include "luaApi/luaApi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "api/runner.h"
#include "platform/http/http.h"
#include "pub/format.h"

namespace tavmira::luaApi {
namespace {

using ::testing::HasSubstr;
namespace ph = platform::http;

// Puts value and failure into one string so that tables can list either. The "ERR:" prefix tells
// an error from a script that returns the same words; nil prints as <nil>.
std::string Text(const Result<Value>& r) {
  if (!r) return "ERR:" + r.error().Error_();
  return pub::Sprintf("%v", *r);
}

// An expected "ERR:" text need only occur somewhere in the result, which leaves room for script
// positions and other wording around it. Ordinary results must match in full. Only the part after
// the prefix is searched for.
void Expect(const std::string& got, std::string_view want, const std::string& what) {
  if (want.starts_with("ERR:"))
    EXPECT_THAT(got, HasSubstr(std::string(want.substr(4)))) << what;
  else
    EXPECT_EQ(got, want) << what;
}

// A stub whose Get answers key=v, whose Del is refused, whose Login gives a session for the
// token "good", and whose GetGobVar answers bytes.
std::shared_ptr<api::WebApiStub> FakeStub() {
  auto stub = std::make_shared<api::WebApiStub>();
  // One function answers for every entry of the stub, told apart by name. An entry without a
  // branch fails with "not faked", so a test that reaches one by mistake shows which it was.
  api::FillStub(
      *stub, [](const api::StubEntry& e, std::span<const Value> a) -> Result<std::vector<Value>> {
        if (e.name == "Get") return std::vector<Value>{Value(a[0].AsText() + ":" + a[1].AsText())};
        if (e.name == "Del") return pub::FailText("del refused");
        // Answers with the number of arguments it was given, which lets a test see how many
        // arrived from the script.
        if (e.name == "Incr") return std::vector<Value>{Value(int64_t(a.size()))};
        // Three outcomes for the login tests: "good" opens a session, "reset" fails with the text
        // of a lost connection, and any other token is refused. The difference between the last
        // two shows in isdisconnect.
        if (e.name == "Login") {
          if (a[0].AsText() == "good")
            return std::vector<Value>{pv::ToValue(api::LoginReply{"S1", "U1"})};
          if (a[0].AsText() == "reset") return pub::FailText("read: connection reset by peer");
          return pub::FailText("bad token");
        }
        if (e.name == "GetGobVar") return std::vector<Value>{Value(pv::Bytes{1, 2})};
        return pub::FailText(e.name + " not faked");
      });
  return stub;
}

TEST(Host, OnceOnlyRuns) {
  auto stub = FakeStub();
  // The first rows fix how a script's results become one value: nothing or nil gives <nil>,
  // several give the last, a function is an error. The rest go through the qdb fields, the value
  // classes, login, and the other modules. Errors a method returns appear as plain text; only
  // raised ones carry "ERR:".
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"return", "<nil>"},
      {"return nil", "<nil>"},
      {"return 1, 2, 3", "3"},
      {"return 2.5", "2.5"},
      {"return 7", "7"},
      {"return {}", "map[]"},
      {"return {a = 1}", "map[a:1]"},
      {"return function() end", "ERR:Unsupport type:function"},
      {"return (", "ERR:script:1: unexpected symbol near '<eof>'"},
      {"local q = require('qdb') return q.hosturl", "localstub"},
      {"local q = require('qdb') return q.bid .. '/' .. q.sid .. '/' .. q.extra", "U/S/E"},
      {"local q = require('qdb') return tostring(q.canuse()) .. tostring(q.isdisconnect())",
       "falsefalse"},
      {"local q = require('qdb') return q.Sid", "ERR:unknown func Sid"},
      {"local q = require('qdb') q.x = 1", "ERR:You are not allowed to add field."},
      {"local q = require('qdb') return q.CanUse ~= nil", "true"},
      {"return fvpair.new('a', 1):getValue()", "1"},
      {"return scorepair.new(5, 'm'):getMember() .. loginreply.new('s'):getSid() .."
       " #usergroup.new('i', 'n', {'a', 'b'}):getManangers()",
       "ms2"},
      {"local q = require('qdb') local e = q.initsidbyppt('good')"
       " return tostring(e) .. ' ' .. tostring(q.canuse())",
       "nil true"},
      {"local q = require('qdb') local e = q.initsidbyppt('bad')"
       " return tostring(e) .. ' ' .. tostring(q.isdisconnect())",
       "bad token false"},
      {"local q = require('qdb') local e = q.initsidbyppt('reset')"
       " return tostring(e) .. ' ' .. tostring(q.isdisconnect())",
       "read: connection reset by peer true"},
      {"local q = require('qdb') return q.getvarobj('v', {}, 'a', 'b')",
       "gob: attempt to decode into a non-pointer"},
      {"local q = require('qdb') return tostring(q.checkdisconnet(nil))", "false"},
      {"local q = require('qdb') return q.checkdisconnet('x')", "ERR:is not an error"},
      {"local q = require('qdb') q.close() return 'closed'", "closed"},
      {"local j = require('json') return j.encode({1, 2})", "[1,2]"},
      {"local l = require('log') return type(l.info)", "function"},
      {"local h = require('http') return type(h.get) .. type(h.POST)", "functionfunction"},
  };
  for (const auto& c : cases) {
    // Made anew for each case, because the run writes its own entries into the map it is given.
    TextMap p{{"extra", "E"}};
    Expect(Text(RunScriptWithTavmiraApi(stub, "S", "U", c.script, &p)), c.want, c.script);
  }
  TextMap p{{"hosturl", "elsewhere"}};
  ASSERT_TRUE(RunScriptWithTavmiraApi(stub, "sid9", "uid9", "return 1", &p));
  // The caller's "hosturl" is overwritten, and "sid" and "bid" are added to the caller's own map.
  EXPECT_EQ(p, (TextMap{{"hosturl", "localstub"}, {"sid", "sid9"}, {"bid", "uid9"}}));
  TextMap q;
  ASSERT_TRUE(RunScriptWithTavmiraApi(stub, "", "", "return 1", &q));
  // An empty session id adds no "sid" entry, while "bid" is entered even when empty.
  EXPECT_EQ(q, (TextMap{{"hosturl", "localstub"}, {"bid", ""}}));
  // Without a map there is nowhere to write the extra entries, and the run must still work.
  EXPECT_TRUE(RunScriptWithTavmiraApi(stub, "", "", "return 1", nullptr));
}

TEST(Json, EncodeAndDecode) {
  // The numbers sit on both sides of the 2^53 limit where NumberText changes branch. For nesting,
  // 98 wraps around {} make 99 tables and 98 * 2 + 2 = 198 characters, while 101 wraps make 102
  // tables and are refused. The decode rows include a null in an object, which vanishes, so {"b":
  // null} is encoded again as {}.
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"return json.encode({1, 2, 3})", "[1,2,3]"},
      {"return json.encode({a = 1})", R"({"a":1})"},
      {"return json.encode({})", "{}"},
      {"return json.encode({[1] = 'a', [2] = 'b', x = 1})", R"(["a","b"])"},
      {"return json.encode({[2] = 'b'})", R"({"2":"b"})"},
      {"return json.encode(0.1)", "0.1"},
      {"return json.encode(-3)", "-3"},
      {"return json.encode(2^53)", "9007199254740992"},
      {"return json.encode(2^53 + 2)", "9007199254740994"},
      {"return json.encode(2^70)", "1180591620717411303424"},
      {"return json.encode(1/3)", "0.3333333333333333"},
      {"return json.encode(1e300)", "1e+300"},
      {"return json.encode('a\"<\\n')", R"("a\"\u003c\n")"},
      {"return json.encode(true)", "true"},
      {"return json.encode({1, nil, 3})", "[1,null,3]"},
      {"return json.encode({{a = {true}}})", R"([{"a":[true]}])"},
      {"return json.encode(fvpair.new('k', 1))", R"({"Field":"k","Value":1})"},
      {"return json.encode(0/0)", "ERR:json: unsupported value: NaN"},
      {"return json.encode(math.huge)", "ERR:json: unsupported value: +Inf"},
      {"return json.encode({-math.huge})", "ERR:json: unsupported value: -Inf"},
      {"local t = {} t.t = t return json.encode(t)", "ERR:cycle"},
      {"local t = {} for i = 1, 101 do t = {t} end return json.encode(t)",
       "ERR:invalid value: nested too deep"},
      {"local t = {} for i = 1, 98 do t = {t} end return #json.encode(t)", "198"},
      {"return json.encode(print)", "ERR:json: unsupported type: function"},
      {"return json.encode({[true] = 1})", "ERR:json: unsupported key type: boolean"},
      {"return json.decode('null')", "<nil>"},
      {"return json.decode('[1, 2.5, \"x\"]')[2]", "2.5"},
      {"local v = json.decode('{\"a\": [1, {\"b\": null}], \"c\": true}')"
       " return json.encode(v.a) .. tostring(v.c) .. tostring(v.a[2].b)",
       "[1,{}]truenil"},
      {"return json.decode('[1,')", "ERR:json: unexpected end of JSON input"},
      {"return json.decode('{} x')", "ERR:json: invalid character"},
      {"return json.decode(string.rep('[', 150) .. string.rep(']', 150))",
       "ERR:invalid value: nested too deep"},
      {"return json.decode(json.encode({a = 'é', b = {1, 2}})).a", "é"},
      {"return json.nothing", "ERR:unknown func nothing"},
  };
  auto stub = FakeStub();
  for (const auto& c : cases) {
    // Each row starts with json already loaded; c.script alone is passed on as the label, to keep
    // failure messages short.
    std::string script = std::string("local json = require('json') ") + c.script;
    Expect(Text(RunScriptWithTavmiraApi(stub, "", "", script, nullptr)), c.want, c.script);
  }
}

// A table used twice costs the state one copy but the text two, so a small script can ask for a
// huge result. These cases check that the text is held to the memory cap of the state.
TEST(Json, EncodeOfSharedTablesStaysWithinTheStateCap) {
  Limits lim;
  lim.timeout = std::chrono::milliseconds(1000);
  lim.memory = size_t(4) << 20;
  // "[1]" has 3 characters and each doubling turns n into 2n + 3, so i doublings give 6 * 2^i - 3.
  // Ten give 6141, which fits; 22 give 25165821, about six times the 4 MiB cap. The string case
  // would need about 10 MB.
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      // a few KB in the state, each written out far beyond the cap
      {"local x = {1} for i = 1, 22 do x = {x, x} end return json.encode(x)",
       "ERR:invalid value: too large"},
      {"local s = string.rep('x', 1e5) local t = {} for i = 1, 100 do t[i] = s end"
       " return json.encode(t)",
       "ERR:invalid value: too large"},
      // shared tables that fit are written as before
      {"local x = {1, 2} return json.encode({x, x, x})", "[[1,2],[1,2],[1,2]]"},
      {"local x = {1} for i = 1, 10 do x = {x, x} end return #json.encode(x)", "6141"},
  };
  auto stub = FakeStub();
  for (const auto& c : cases) {
    std::string script = std::string("local json = require('json') ") + c.script;
    auto start = std::chrono::steady_clock::now();
    Expect(Text(RunScriptWithTavmiraApi(stub, "", "", script, nullptr, lim)), c.want, c.script);
    // Encode does not look at a clock, so stopping at the size limit is what ends the large cases
    // early. The bound is loose to allow for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.script;
  }
}

class Runner : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so registering again in the same process has to be
  // harmless.
  void SetUp() override { RegisterLuaRunner(); }
  // Goes through the registry by the ".lua" type, as a caller of the api would, and not straight
  // to LuaObj. base holds modules of the caller beside those of the stub.
  Result<std::shared_ptr<api::Runner>> Make(const std::string& src,
                                            const api::ModuleMap& base = {}) {
    return api::CreateRunnerByStub(*stub, ".lua", src, base);
  }
  std::shared_ptr<api::WebApiStub> stub = FakeStub();
};

TEST_F(Runner, FindsTheModulesOfAssignedRequireCalls) {
  // A call counts only when its result is assigned and its argument is in parentheses. Backticks
  // and bars pass as quotes, repeats are kept, and since the text is searched without parsing Lua,
  // the call inside a comment is found as well.
  struct Case {
    const char* src;
    std::vector<std::string> want;
  } cases[] = {
      {"local q = require(\"qdb\")", {"qdb"}},
      {"local q=require( 'qdb' ) local v = require(`var`) x = require(|all|)",
       {"qdb", "var", "all"}},
      {"require(\"qdb\")", {}},
      {"local q = require 'qdb'", {}},
      {"local a = require('qdb') local b = require('qdb')", {"qdb", "qdb"}},
      {"local j = require('json') -- = require('log')", {"json", "log"}},
  };
  for (const auto& c : cases) EXPECT_EQ(findLibs(c.src), c.want) << c.src;
  EXPECT_EQ(std::string(R"re(=[\s]*require\([\s]*['|"|`]([\S]*)['|"|`][\s]*\))re").size(), 48u);
}

TEST_F(Runner, RunsOverTheModulesOfTheStub) {
  // Methods answer to lower and upper case alike. A refused del gives its zero result along with
  // the error. The last row calls require without assigning it, so the module is not found ahead
  // of the run and the call fails, although the stub has a qdb group.
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"local q = require('qdb') return (q.get('s1', 'k'))", "s1:k"},
      {"local q = require('qdb') return (q.GET('s1', 'k'))", "s1:k"},
      {"local q = require('qdb') local n, e = q.del('s1', 'a', 'b') return tostring(n) .. '|' .. e",
       "0|del refused"},
      {"local q = require('qdb') return type(fvpair) .. type(scorepair)", "tabletable"},
      {"local a = require('all') return (a.incr('s', 'k'))", "2"},
      {"local a = require('all') return type(a.getvarobj) .. type(filinfo) .. type(webuser)",
       "functionniltable"},
      {"local q = require('qdb') local r = require('qdb') return q == r", "true"},
      {"local j = require('json') local l = require('log') local h = require('http')"
       " return j.encode({request.sid, request.bid})",
       R"(["S","B"])"},
      {"return {'a', 'b', 'c'}", "[a b c]"},
      {"return", "<nil>"},
      {"return print", "ERR:Unsupport type:function"},
      {"error('stop')", "ERR:script:1: stop"},
      {"return require('qdb')", "ERR:module 'qdb' not found"},
  };
  for (const auto& c : cases) {
    // Scripts that fail while running must still load: making the runner compiles the script, and
    // the expected errors appear only from Run.
    auto r = Make(c.src);
    ASSERT_TRUE(r) << c.src << ": " << r.error().Error_();
    Expect(Text((*r)->Run({{"sid", "S"}, {"bid", "B"}})), c.want, c.src);
  }
  // Libraries of Lua itself are no exception: a script that assigns require('io') or
  // require('string') is refused when the runner is made, before any of it runs.
  for (const char* src :
       {"local x = require('nothing')", "local x = require('io')", "local x = require('string')"}) {
    auto r = Make(src);
    ASSERT_FALSE(r) << src;
    EXPECT_THAT(r.error().Error_(), HasSubstr("GetLuaLib ")) << src;
  }
  // A syntax error also shows when the runner is made, not at the first Run.
  EXPECT_THAT(Make("return (").error().Error_(), HasSubstr("unexpected symbol"));
  EXPECT_EQ(api::CreateRunnerByStub(*stub, ".xyz", "", {}).error().Error_(),
            "CreateRunner: tp[.xyz] does not exist");
}

TEST_F(Runner, KeepsItsStateBetweenRunsUntilClosed) {
  // n is a global of the script and survives from one Run to the next, counting 1 then 2, while
  // request is set anew from the parameters of each run.
  auto r = Make("n = (n or 0) + 1 return n .. request.k");
  ASSERT_TRUE(r);
  EXPECT_EQ(Text((*r)->Run({{"k", "a"}})), "1a");
  EXPECT_EQ(Text((*r)->Run({{"k", "b"}})), "2b");
  (*r)->Close();
  // After Close the object reports an error in place of running on a state that is gone.
  EXPECT_EQ(Text((*r)->Run({})), "ERR:LuaObj not init");
  LuaObj obj;
  // init has to come before load. A second load is refused until the object is closed, so one
  // object holds one compiled script.
  obj.init();
  ASSERT_TRUE(obj.load("return 1"));
  EXPECT_EQ(obj.load("return 2").error().Error_(), "LuaObj has loaded, please close!");
  LuaObj bytecode;
  bytecode.init();
  // The escape byte followed by "Lua" opens a precompiled chunk. Such chunks must be turned away,
  // as Lua does not verify them well enough to run those of a user.
  EXPECT_EQ(bytecode.load("\x1bLuaQ").error().Error_(), "precompiled chunks are not allowed");
  // RunOnce takes its own script and works on an object that has another one loaded; json can be
  // required there as well.
  EXPECT_EQ(Text(obj.RunOnce("return request.z .. type(require('json'))", {{"z", "q"}})), "qtable");
  // a base module of the caller comes first; the json module through its registered loader
  auto app = std::make_shared<api::ModuleInfo>();
  app->Name = "qapp";
  // The callable takes one string, and its result reaches the script followed by an error value.
  // The extra parentheses around a.getscript('x') further down keep just the first.
  auto fn = pv::MakeCallable<Result<std::string>, std::string>(
      "GetScript", std::function<Result<std::string>(std::string)>(
                       [](std::string id) -> Result<std::string> { return "script of " + id; }));
  // Static because the record is made from its address and the description has to outlive it.
  static const pv::RecordDesc desc{"AppModule",
                                   {{"GetScript", pv::detail::Basic(pv::TypeKind::Func)}}};
  auto rec = pv::NewRecord(&desc);
  // Position 0 matches the single field listed in desc; the order of values must follow the order
  // of the description.
  rec->fields[0] = Value(fn);
  app->Handle = Value(rec);
  auto json = std::make_shared<api::ModuleInfo>();
  // Not called "json", because that name is built in and would not be looked up among the caller's
  // modules. The different name makes the script use the loader registered with the api.
  json->Name = "jlib";
  json->Handle = api::JsonLibLoader();
  auto r2 = Make(
      "local a = require('qapp') local j = require('jlib')"
      " return j.encode({(a.getscript('x'))})",
      {{"qapp", app}, {"jlib", json}});
  ASSERT_TRUE(r2) << r2.error().Error_();
  EXPECT_EQ(Text((*r2)->Run({})), R"(["script of x"])");
}

// Two runners are made under different limits and run after the old ones are back. This passes
// only if a runner keeps the limits in force when it was made.
TEST_F(Runner, RunsAreBoundedByTheRunnerLimits) {
  Limits saved = RunnerLimits();
  Limits lim;
  lim.timeout = std::chrono::milliseconds(500);
  lim.memory = size_t(8) << 20;
  SetRunnerLimits(lim);
  // One text serves both runners; the parameters of each run choose between spinning, filling a
  // table and returning at once.
  const char* text =
      "if request.spin == '1' then while true do end end"
      " if request.grow == '1' then local t = {} for i = 1, 1e8 do t[i] = i end end"
      " return 'ok'";
  auto r = Make(text);
  // The memory bound on a runner whose deadline a loaded machine cannot reach first.
  lim.timeout = std::chrono::seconds(60);
  SetRunnerLimits(lim);
  auto big = Make(text);
  // Restored before the first assertion, so a failure below cannot leave the small limits to later
  // tests.
  SetRunnerLimits(saved);
  ASSERT_TRUE(r);
  ASSERT_TRUE(big);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(Text((*r)->Run({{"spin", "1"}})), HasSubstr("script timeout"));
  // The deadline is 500 ms; the rest of the 1500 ms is slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // A table of 1e8 numbers needs far more than 8 MiB, so the memory cap is reached long before the
  // loop ends.
  EXPECT_THAT(Text((*big)->Run({{"grow", "1"}})), HasSubstr("not enough memory"));
  // each run has its own deadline, and the states serve on
  EXPECT_EQ(Text((*r)->Run({})), "ok");
  EXPECT_EQ(Text((*big)->Run({})), "ok");
}

// RunScript and the ".lua" entry pages run once-only with no limits of their own: they keep
// the same bound as the runners, whatever it is set to.
TEST_F(Runner, OnceOnlyRunsKeepTheRunnerLimits) {
  Limits saved = RunnerLimits();
  Limits lim;
  lim.timeout = std::chrono::milliseconds(500);
  lim.memory = size_t(8) << 20;
  // The calls below pass no limits. The default argument asks RunnerLimits() at each call, so it
  // picks up what is set here.
  SetRunnerLimits(lim);
  // The first row loops inside the error handler of xpcall, where the deadline must still hold.
  // The two string.rep rows lie on either side of the 8 MiB cap: 16 MiB is refused, 1 MiB is
  // built.
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"return xpcall(function() error('x') end, function() while true do end end)",
       "script timeout"},
      {"local t = {} for i = 1, 1e8 do t[i] = i end", "not enough memory"},
      {"return #string.rep('x', 16 * 2^20)", "string.rep: result too large"},
      {"return #string.rep('x', 2^20)", "1048576"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    TextMap p;
    // Looks for part of the text in successful rows too, as the table has no "ERR:" prefixes.
    EXPECT_THAT(Text(RunScriptWithTavmiraApi(stub, "", "", c.script, &p)), HasSubstr(c.want))
        << c.script;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.script;
  }
  SetRunnerLimits(saved);
}

TEST_F(Runner, RunnersOnManyThreads) {
  std::vector<std::jthread> ts;
  // Sized before the threads start and never resized while they run. Each thread writes its own
  // element, so no lock is needed.
  std::vector<std::string> got(50);
  for (int i = 0; i < 50; i++)
    ts.emplace_back([&, i] {
      auto r = Make(
          "local q = require('qdb') local s = 0 for k = 1, 2000 do s = s + k end"
          " return q.get(request.sid, 'k') .. ':' .. s");
      // Leaves the element empty, so a runner that could not be made shows up in the comparison
      // after the threads are done.
      if (!r) return;
      got[size_t(i)] = Text((*r)->Run({{"sid", std::to_string(i)}}));
    });
  // Destroying a jthread joins it, so all results are written before they are read. The sum 1 to
  // 2000 is 2000 * 2001 / 2 = 2001000, and the thread's own number in front shows that no run saw
  // another's parameters.
  ts.clear();
  for (int i = 0; i < 50; i++) EXPECT_EQ(got[size_t(i)], std::to_string(i) + ":k:2001000");
}

// A loopback server: the allow-list names 127.0.0.1 only.
struct Server {
  std::unique_ptr<ph::Server> srv;
  std::shared_ptr<ph::Listener> l;
  std::jthread task;
  Server() {
    // The handler reads l through this, though l is set further down. That works because serving
    // starts only after the assignment.
    srv = std::make_unique<ph::Server>([this](ph::ResponseWriter& w, ph::Request& r) {
      if (r.Path == "/hello") {
        (void)w.Write("hi " + r.Method);
      } else if (r.Path == "/echo") {
        auto body = r.BodyReader ? ph::ReadAll(r.BodyReader, 1 << 20) : Result<std::string>("");
        (void)w.Write(std::string(r.Header.Get("X-Token").value_or("-")) + ":" +
                      (body ? *body : "?"));
      } else if (r.Path == "/big") {
        // 17 chunks of 1 MiB pass the default body limit of 16 MiB. The client hangs up at the
        // limit, so a failed write ends the loop.
        std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 17; i++)
          if (!w.Write(chunk)) break;
      } else if (r.Path == "/to-denied") {
        ph::Redirect(w, r, "http://127.0.0.2:" + std::to_string(l->Port()) + "/hello", 302);
      } else if (r.Path == "/to-file") {
        ph::Redirect(w, r, "file:///etc/passwd", 302);
      } else if (r.Path == "/to-hello") {
        ph::Redirect(w, r, "/hello", 302);
      } else if (r.Path == "/loop") {
        ph::Redirect(w, r, "/loop", 302);
      } else {
        ph::NotFound(w, r);
      }
    });
    // Port 0 lets the system choose a free one, so tests running side by side do not collide; Url
    // asks the listener which it was.
    auto lr = ph::Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(lr);
    l = *lr;
    task = std::jthread([this] { (void)srv->Serve(l); });
  }
  // The order matters: closing the listener lets Serve return, the join waits for that, and only
  // then is the server it ran on destroyed.
  ~Server() {
    l->Close();
    task.join();
    srv.reset();
  }
  std::string Url(const std::string& p) const {
    return "http://127.0.0.1:" + std::to_string(l->Port()) + p;
  }
};

// Uses one loopback server under three policies: one address allowed, the default, and the whole
// loopback block. Each request goes through a script, so the module's way of returning errors is
// tested along with the checks.
TEST(Http, ReachesOnlyAllowedAddressesOverHttp) {
  Server s;
  HttpPolicy saved = GetHttpPolicy();
  HttpPolicy pol;
  pol.allow = {"127.0.0.1"};
  SetHttpPolicy(pol);
  auto stub = FakeStub();
  // Takes a Lua expression and gives "body|error". A good request ends in "|nil", and a failed one
  // has an empty body before the bar.
  auto run = [&](const std::string& body) {
    return Text(RunScriptWithTavmiraApi(stub, "", "",
                                        "local http = require('http') local b, e = " + body +
                                            " return tostring(b) .. '|' .. tostring(e)",
                                        nullptr));
  };
  EXPECT_EQ(run("http.get('" + s.Url("/hello") + "')"), "hi GET|nil");
  // The redirect stays on the allowed address, so it is followed and the script sees just the
  // final body.
  EXPECT_EQ(run("http.get('" + s.Url("/to-hello") + "')"), "hi GET|nil");
  EXPECT_EQ(run("http.post('" + s.Url("/echo") + "', {['x-token'] = 't1'}, 'payload')"),
            "t1:payload|nil");
  // An empty body is still sent as a POST; the "-" stands for the missing X-Token header.
  EXPECT_EQ(run("http.post('" + s.Url("/echo") + "', {}, '')"), "-:|nil");
  // A 404 is not an error to the module: the script gets the body of the error page.
  EXPECT_EQ(run("http.get('" + s.Url("/missing") + "')").substr(0, 3), "404");
  EXPECT_EQ(run("http.get('" + s.Url("/big") + "')"), "|http: response too large");
  // The message names the redirect's target, not the address first asked for.
  EXPECT_EQ(run("http.get('" + s.Url("/to-denied") + "')"), "|http: address 127.0.0.2 not allowed");
  // The redirect is stopped by the protocol limit and not by the address check, as a file URL
  // opens no connection. The wording is curl's own, so only the prefix is tested.
  EXPECT_THAT(run("http.get('" + s.Url("/to-file") + "')"), HasSubstr("|http: "));
  // The page sends the client back to itself, so the request ends when the limit of 5 redirects is
  // used up.
  EXPECT_THAT(run("http.get('" + s.Url("/loop") + "')"), HasSubstr("redirect"));
  EXPECT_THAT(run("http.get('file:///etc/passwd')"), HasSubstr("|http: "));
  EXPECT_THAT(run("http.get('file:///etc/passwd')"), ::testing::Not(HasSubstr("root:")));
  // Wrong arguments are caught before the request function runs, so the first result is nil and
  // not an empty text.
  EXPECT_EQ(run("http.get()"), "nil|Invalid input arguments. Need 1 inputs at least.");
  EXPECT_EQ(run("http.post('x', 'y', 'z')"),
            "nil|invalid value type, expect map[string]string, got string.");
  // off the allow-list, loopback and private addresses are refused by the address itself
  SetHttpPolicy(HttpPolicy{});
  // The same URL that worked above now fails, so the policy set last is the one used.
  EXPECT_EQ(run("http.get('" + s.Url("/hello") + "')"), "|http: address 127.0.0.1 not allowed");
  for (const char* url : {"http://[::1]:1/", "http://10.1.2.3:1/", "http://192.168.1.1:1/",
                          "http://169.254.169.254/latest/meta-data/", "http://0.0.0.0:1/",
                          "http://[::ffff:127.0.0.1]:1/", "http://100.64.0.1:1/"})
    EXPECT_THAT(run(std::string("http.get('") + url + "')"), HasSubstr("not allowed")) << url;
  // where nothing listens: an empty text and an error
  pol.allow = {"127.0.0.0/8"};
  SetHttpPolicy(pol);
  // Opens a listener just to learn a port, then closes it, so that nothing should be listening
  // there. The port has to be read before the close.
  auto closed = ph::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(closed);
  uint16_t port = (*closed)->Port();
  (*closed)->Close();
  // The address is allowed this time, so the error is the failed connection as curl words it.
  EXPECT_THAT(run("http.get('http://127.0.0.1:" + std::to_string(port) + "/')"),
              ::testing::StartsWith("|http: "));
  SetHttpPolicy(saved);
}

}  // namespace
}  // namespace tavmira::luaApi
