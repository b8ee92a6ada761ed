// Tests of the script-runner registry: factories by file type, modules and the named
// functions they give.
#include "api/runner.h"

#include <gtest/gtest.h>

namespace api = tavmira::api;
namespace pv = tavmira::platform::value;
using pv::Value;

namespace {

// Each field answers with its own name as its one result, so a test that calls a callable can tell
// which field it reached.
api::WebApiStub FullStub() {
  api::WebApiStub s;
  api::FillStub(s, [](const api::StubEntry& e, std::span<const Value>) {
    return api::Result<std::vector<Value>>(std::vector<Value>{Value(e.name)});
  });
  return s;
}

// The names come back in visiting order, which the tests compare as it stands. The walk must
// succeed here, so the case that stops early calls WalkObjectFuncs directly.
std::vector<std::string> Walked(const Value& v) {
  std::vector<std::string> names;
  auto s = api::WalkObjectFuncs("", v, [&](const std::string& n, const Value& fn) {
    EXPECT_EQ(fn.kind(), pv::Kind::Callable) << n;
    names.push_back(n);
    return api::Status{};
  });
  EXPECT_TRUE(s);
  return names;
}

}  // namespace

TEST(Runner, LibInfoCopiesTheGroup) {
  api::WebApiStub s = FullStub();
  auto m = api::GetLibInfo(s, "qdb");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Name, "qdb");
  ASSERT_EQ(m->DataType.size(), 2u);
  EXPECT_EQ(m->DataType[0].AsRecord().desc->name, "FVPair");
  EXPECT_EQ(m->DataType[1].AsRecord().desc->name, "ScorePair");

  // Replacing the field after GetLibInfo shows that the module holds its own copy of the function:
  // the new one would answer 9, the copied one still answers "Get".
  s.MiMeiStub.MDbStub.Get = [](std::string, std::string) { return api::Result<Value>(Value(9)); };
  Value get = m->Handle.Get("Get");
  ASSERT_EQ(get.kind(), pv::Kind::Callable);
  std::vector<Value> args{"m", "k"};
  EXPECT_EQ((*get.AsCallable().Call(args))[0], Value("Get"));  // still the copy taken before

  EXPECT_FALSE(api::GetLibInfo(s, "xyz"));
  auto all = api::GetLibInfo(s, "all");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->DataType.size(), 8u);
  EXPECT_EQ(all->DataType[7].AsRecord().desc->name, "WebUser");
  auto node = api::GetLibInfo(s, "node");
  EXPECT_EQ(Walked(node->Handle),
            (std::vector<std::string>{"Invite", "Accept", "AddNode", "NLogin", "NGetGift"}));
}

TEST(Runner, WalkVisitsEveryFieldInSlotOrder) {
  std::vector<std::string> names = Walked(api::StubToValue(FullStub()));
  // Slots 0 to 144 give 145 names, and the stub's method GetVarObj follows them as the 146th.
  ASSERT_EQ(names.size(), 146u);
  for (size_t i = 0; i < 145; i++) EXPECT_EQ(names[i], api::StubEntries()[i].name);
  EXPECT_EQ(names[145], "GetVarObj");

  // records skip fields beginning in lower case and end with their methods
  pv::RecordDesc d{"T", {{"A", nullptr}, {"b", nullptr}}};
  auto r = std::make_shared<pv::Record>();
  r->desc = &d;
  auto fn = std::make_shared<pv::Callable>();
  // Both fields hold a callable, so only the lower-case first letter can keep "b" out. No methods
  // are registered for this local description, so nothing follows "A".
  r->fields = {Value(fn), Value(fn)};
  EXPECT_EQ(Walked(Value(r)), (std::vector<std::string>{"A"}));
  EXPECT_TRUE(Walked(Value()).empty());
  EXPECT_TRUE(Walked(Value(3)).empty());

  // a failing callback ends the walk with its failure
  int calls = 0;
  auto s = api::WalkObjectFuncs("", api::StubToValue(FullStub()),
                                [&](const std::string&, const Value&) -> api::Status {
                                  if (++calls == 3) return tavmira::pub::FailText("stop");
                                  return {};
                                });
  EXPECT_FALSE(s);
  EXPECT_EQ(calls, 3);
}

TEST(Runner, FuncMapFromModules) {
  api::WebApiStub s = FullStub();
  api::FuncMap fm;
  ASSERT_TRUE(api::Modules2FuncMap({api::GetLibInfo(s, "auth")}, fm));
  std::vector<std::string> keys;
  for (const auto& [k, v] : fm) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"login", "register", "requestservice", "signppt"}));

  api::FuncMap both;
  // The functions of "qdb" also lie inside "mimei", so its first one, Begin in slot 29, meets a
  // key that is there already. The merge fails at that point and keeps what the first module gave:
  // 87 functions, slots 29 to 115.
  auto st = api::Modules2FuncMap({api::GetLibInfo(s, "mimei"), api::GetLibInfo(s, "qdb")}, both);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().String(), "method begin is ");
  EXPECT_EQ(both.size(), size_t(115 - 29 + 1));  // the functions of "mimei"
  EXPECT_TRUE(both.count("mmrelease"));
  EXPECT_TRUE(both.count("hset"));
}

TEST(Runner, CreateRunnerByType) {
  auto st = api::CreateRunnerByStub(FullStub(), ".none", "src", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().String(), "CreateRunner: tp[.none] does not exist");

  struct Echo : api::Runner {
    std::string src;
    api::FuncGetLibInfo get;
    void Close() override {}
    api::Result<Value> Run(const api::TextMap& p) override {
      auto m = get(p.at("module"));
      return Value(src + ":" + (m ? m->Name : std::string("none")));
    }
  };
  api::RegisterFuncCreateRunner(".echo", [](const std::string& src, api::FuncGetLibInfo g) {
    auto r = std::make_shared<Echo>();
    r->src = src;
    r->get = std::move(g);
    return api::Result<std::shared_ptr<api::Runner>>(r);
  });
  auto json = std::make_shared<api::ModuleInfo>();
  json->Name = "json-base";
  // The module is named "json-base" but passed under the key "json", so the first answer proves a
  // lookup by key among the passed modules. "qdb" is not among them and comes from the stub.
  auto r = api::CreateRunnerByStub(FullStub(), ".echo", "s1", {{"json", json}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*(*r)->Run({{"module", "json"}}), Value("s1:json-base"));
  EXPECT_EQ(*(*r)->Run({{"module", "qdb"}}), Value("s1:qdb"));
  EXPECT_EQ(*(*r)->Run({{"module", "xyz"}}), Value("s1:none"));
  // The registry outlives the call above, so ".echo" is taken by now. The death check runs in a
  // child process, and the null factory is never called.
  EXPECT_DEATH(api::RegisterFuncCreateRunner(".echo", nullptr),
               "RegisterFuncCreateRunner name\\[.echo\\] already exists");
}
