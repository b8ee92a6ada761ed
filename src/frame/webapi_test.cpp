// The web API as a remote client sees it: the function list a GET of "/webapi/" announces,
// and the parameter and result types each published name is called with.
#include "frame/ops/webapi.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/stub.h"
#include "frame/ops/opargs.h"
#include "frame/ops/ops.h"
#include "frame/server.h"
#include "platform/hprose/hprose.h"
#include "tests/common/helpers.h"

namespace tavmira::frame {
namespace {

namespace pv = platform::value;

std::vector<std::string> GoldenLines(const std::string& path) {
  std::string text = tests::ReadFile(tests::SourceDir() + path);
  std::vector<std::string> out;
  for (size_t i = 0, j; (j = text.find('\n', i)) != std::string::npos; i = j + 1)
    out.push_back(text.substr(i, j - i));
  return out;
}

std::string TypeText(const pv::TypeDesc* t) {
  if (!t) return "?";
  switch (t->kind) {
    case pv::TypeKind::Slice:
      return "[]" + TypeText(t->elem);
    case pv::TypeKind::Array:
      return "[" + std::to_string(t->len) + "]" + TypeText(t->elem);
    case pv::TypeKind::Map:
      return "map[" + TypeText(t->key) + "]" + TypeText(t->elem);
    case pv::TypeKind::Pointer:
      return "*" + TypeText(t->elem);
    case pv::TypeKind::Record:
      return t->record ? t->record->name : "record?";
    default:
      return t->name.empty() ? "kind" + std::to_string(int(t->kind)) : t->name;
  }
}

std::string Signature(const pv::Callable& c) {
  std::string out = c.name + "(";
  for (size_t i = 0; i < c.params.size(); i++)
    out += (i ? ", " : "") + ((c.variadic && i + 1 == c.params.size()) ? std::string("...") : "") +
           TypeText(c.params[i]);
  out += ") (";
  for (size_t i = 0; i < c.results.size(); i++) out += (i ? ", " : "") + TypeText(c.results[i]);
  return out + ")";
}

class WebApiWire : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = TavmiraServer::InitServer({});
    api = std::make_shared<WebApi>(*srv);
  }
  std::unique_ptr<TavmiraServer> srv;
  std::shared_ptr<WebApi> api;
};

// The names in their order, as announced to a plain HTTP GET and to a client asking for the
// list; a name lost, added, renamed or moved shows here.
TEST_F(WebApiWire, GetListsTheAnnouncedNamesInOrder) {
  auto want = GoldenLines("/tests/node/functions.golden");
  ASSERT_EQ(want.size(), 149u);
  EXPECT_EQ(WireNames(), want);

  auto svc = std::make_shared<platform::hprose::Service>();
  for (auto& f : api->Functions()) svc->Add(f);
  auto server = platform::hprose::Server::Start(svc);
  ASSERT_TRUE(server) << server.error().String();
  std::string url = "http://127.0.0.1:" + std::to_string((*server)->Port()) + "/webapi/";
  // The list in Hprose's own form: a list tag, the count, then each name as a string.
  std::string body = "a" + std::to_string(want.size()) + "{";
  for (const auto& n : want) body += "s" + std::to_string(n.size()) + "\"" + n + "\"";
  body += "}";
  auto got = tests::RunCommand("curl -s -m 20 " + url);
  EXPECT_EQ(got.output, "F" + body + "z");

  auto client = platform::hprose::Client::New(url);
  ASSERT_TRUE(client) << client.error().String();
  auto names = (*client)->Functions();
  ASSERT_TRUE(names) << names.error().String();
  EXPECT_EQ(*names, want);
  (*server)->Stop();
}

// Each published name with the types its arguments are read as and its results are written
// as; a trailing "..." parameter takes the remaining arguments one by one.
TEST_F(WebApiWire, EachNameKeepsItsSignature) {
  auto want = GoldenLines("/src/frame/testdata/wire_signatures.golden");
  std::vector<std::string> got;
  for (const auto& f : api->Functions()) got.push_back(Signature(*f));
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], want[i]) << i;
}

// Arguments are read as their name publishes them: the first that does not convert fails the
// call before it runs, naming its place; missing trailing ones take their zero values.
TEST_F(WebApiWire, ArgumentsReadAsPublished) {
  auto err = [&](std::vector<Value> args) {
    auto r = api->Call("Invite", args);
    return r ? std::string("ok") : r.error().String();
  };
  EXPECT_EQ(err({Value("s"), Value("x"), Value(true), Value(1)}).rfind("argument 2: ", 0), 0u);
  EXPECT_EQ(err({Value("s"), Value(1), Value(1), Value("y")}).rfind("argument 4: ", 0), 0u);
  // Well-formed or missing, the arguments reach the caller check.
  EXPECT_EQ(err({Value("s"), Value(1), Value(2), Value(3)}), err({Value("s")}));
  EXPECT_EQ(err({}).find("argument"), std::string::npos);

  std::vector<Value> in{Value("a"), Value(int64_t(7))};
  Args a{in, {}};
  auto [sid, life, money, count] = a.Typed<sig::Invite>();
  EXPECT_FALSE(a.err);
  EXPECT_EQ(sid, "a");
  EXPECT_EQ(life, 7u);
  EXPECT_EQ(money, 0u);
  EXPECT_EQ(count, 0);
}

// Every step adds its own names, each a published one: a name added twice would leave the
// table to whichever step ran last, and an unpublished one could never be called.
TEST(WebApiOps, StepsAddDisjointPublishedNames) {
  std::set<std::string> wire(WireNames().begin(), WireNames().end());
  std::map<std::string, size_t> by;
  size_t total = 0;
  for (size_t i = 0; i < OpSteps().size(); i++) {
    OpTable t;
    OpSteps()[i](t);
    EXPECT_FALSE(t.empty()) << "step " << i;
    for (const auto& [name, op] : t) {
      EXPECT_TRUE(op) << name;
      EXPECT_TRUE(wire.count(name)) << name;
      auto [it, fresh] = by.emplace(name, i);
      EXPECT_TRUE(fresh) << name << " in steps " << it->second << " and " << i;
      total++;
    }
  }
  EXPECT_EQ(AllOps().size(), total);
  for (const auto& [name, op] : LocalOps()) EXPECT_TRUE(api::FindStubEntry(name)) << name;
}

}  // namespace
}  // namespace tavmira::frame
