// Our Hprose service and client against the npm hprose package (2.0.x) run by Node.js.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "platform/hprose/hprose.h"
#include "platform/value/record.h"
#include "tests/common/helpers.h"

namespace hp = tavmira::platform::hprose;
namespace v = tavmira::platform::value;
using tavmira::pub::Result;
using tavmira::pub::Status;
using v::List;
using v::Map;
using v::Value;
using namespace std::chrono_literals;

namespace {
// Described as a record below, so it travels as a named object with two text fields. The tests use
// it to check records in both directions.
struct LoginReply {
  std::string Sid;
  std::string Uid;
};
}  // namespace
template <>
struct tavmira::platform::value::Describe<LoginReply> {
  // This name turns up in the compared texts, such as "Record LoginReply{...}" and the peer's
  // "LoginReply:s1,u1", so a rename has to reach those too.
  static constexpr const char* name = "LoginReply";
  // Describe prints record fields in this order, and the expected strings rely on Sid coming
  // before Uid.
  static constexpr auto fields =
      std::make_tuple(Field("Sid", &LoginReply::Sid), Field("Uid", &LoginReply::Uid));
};

namespace {

using tavmira::tests::FindTool;
using tavmira::tests::FreePort;
using tavmira::tests::NodePeerMissing;
using tavmira::tests::Process;
using tavmira::tests::SourceDir;
using tavmira::tests::WaitListening;
using Node = tavmira::tests::NodeProcess;

// Each byte gives two digits, zero padded, so {0, 1, 255} becomes 0001ff and bytes can't run
// together.
std::string Hex(const v::Bytes& b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

// How our service reads a value, in a form the peer script compares.
std::string Describe(const Value& x) {
  // Containers recurse, so a nested value becomes one line of text. The kind is part of that text,
  // which keeps Int(1) apart from Uint(1) and Float(1).
  switch (x.kind()) {
    case v::Kind::Null:
      return "Null";
    case v::Kind::Bool:
      return fmt::format("Bool({})", x.AsBool());
    case v::Kind::Int:
      return fmt::format("Int({})", x.AsInt());
    case v::Kind::Uint:
      return fmt::format("Uint({})", x.AsUint());
    case v::Kind::Float:
      return fmt::format("Float({})", x.AsFloat());
    case v::Kind::Text:
      // The length is in UTF-16 units, the way JavaScript counts it: "😀" prints as 2:😀 though it
      // is one character. Where no length can be had, 0 is printed.
      return fmt::format("Text({}:{})", hp::Utf16Length(x.AsText()).value_or(0), x.AsText());
    case v::Kind::Bytes:
      return "Bytes(" + Hex(x.AsBytes()) + ")";
    case v::Kind::Time:
      // Nanoseconds are padded to nine digits so they read as a fraction: 6000000 prints as
      // .006000000.
      return fmt::format("Time({}.{:09})", x.AsTime().Unix, x.AsTime().Nsec);
    case v::Kind::List: {
      std::string s = "List[";
      for (size_t i = 0; i < x.AsList().size(); i++) s += (i ? "," : "") + Describe(x.AsList()[i]);
      return s + "]";
    }
    case v::Kind::Map: {
      std::string s = "Map{";
      bool first = true;
      for (const auto& [k, e] : x.AsMap()) {
        s += (first ? "" : ",") + Describe(k) + ":" + Describe(e);
        first = false;
      }
      return s + "}";
    }
    case v::Kind::Record: {
      // Values and field descriptions sit in two lists matched by index.
      const auto& r = x.AsRecord();
      std::string s = "Record " + r.desc->name + "{";
      for (size_t i = 0; i < r.fields.size(); i++)
        s += (i ? "," : "") + r.desc->fields[i].name + ":" + Describe(r.fields[i]);
      return s + "}";
    }
    case v::Kind::Callable:
      return "Callable";
  }
  return "?";
}

// Gives the address of a container's payload, so two values that share one object compare equal
// while equal copies do not. Scalars give null, so callers must rule out null before they take a
// match as proof of sharing. The address holds only while the payload lives.
const void* Identity(const Value& x) {
  switch (x.kind()) {
    case v::Kind::List:
      return &x.AsList();
    case v::Kind::Map:
      return &x.AsMap();
    case v::Kind::Record:
      return x.RecordPtr().get();
    default:
      return nullptr;
  }
}

v::Time At(int64_t unix, int32_t nsec = 0) {
  v::Time t;
  t.Unix = unix;
  t.Nsec = nsec;
  return t;
}

// Builds the values a client asks for by name. A name not listed falls through to Null rather than
// an error.
Value MakeValue(const std::string& name) {
  if (name == "int64max") return Value(std::numeric_limits<int64_t>::max());
  if (name == "int64min") return Value(std::numeric_limits<int64_t>::min());
  if (name == "int32max") return Value(int64_t(INT32_MAX));
  if (name == "int32min") return Value(int64_t(INT32_MIN));
  if (name == "nonbmp") return Value("😀中a");
  if (name == "bytes") return Value(v::Bytes{0, 34, 255});
  // The first two elements are the same value, to check that sharing survives the trip. The third
  // is a separate record whose Uid repeats the text "s1" of the first one's Sid.
  if (name == "login") {
    Value a = v::ToValue(LoginReply{"s1", "u1"});
    return Value(List{a, a, v::ToValue(LoginReply{"s2", "s1"})});
  }
  // One list hangs under both keys, so a reader that keeps references must hand back one list and
  // not two.
  if (name == "nested") {
    Value l(List{Value("x"), Value("x")});
    return Value(Map{{Value("a"), l}, {Value("b"), l}});
  }
  if (name == "nan") return Value(std::numeric_limits<double>::quiet_NaN());
  if (name == "inf") return Value(std::numeric_limits<double>::infinity());
  // 6000000 ns is 6 ms, a whole number of milliseconds, so a JavaScript Date can hold it exactly.
  if (name == "time") return Value(At(1577934245, 6000000));
  if (name == "empty") return Value("");
  return Value();
}

// The methods that both server-side tests call. They are registered in lower case, and the raw
// test also calls "HELLO" to show that case does not matter.
std::shared_ptr<hp::Service> PeerService() {
  auto svc = std::make_shared<hp::Service>();
  using F1 = std::function<Result<Value>(Value)>;
  svc->Add(v::MakeCallable("echo", F1([](Value x) -> Result<Value> { return x; })));
  svc->Add(v::MakeCallable("hello",
                           std::function<Result<std::string>(std::string)>(
                               [](std::string n) -> Result<std::string> { return "Hello " + n; })));
  svc->Add(v::MakeCallable("fail", std::function<Status(std::string)>([](std::string m) -> Status {
                             return tavmira::pub::FailText(m);
                           })));
  svc->Add(v::MakeCallable(
      "sleep", std::function<Result<int64_t>(int64_t)>([](int64_t ms) -> Result<int64_t> {
        // Blocks the thread running the call, then returns the same number so a caller can tell
        // which call was answered.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return ms;
      })));
  svc->Add(
      v::MakeCallable("kind", F1([](Value x) -> Result<Value> { return Value(Describe(x)); })));
  svc->Add(v::MakeCallable("same", F1([](Value x) -> Result<Value> {
                             // The null check matters: two scalars would both have a null identity
                             // and would otherwise count as the same object.
                             const void* a = Identity(x.Get("a"));
                             return Value(a != nullptr && a == Identity(x.Get("b")));
                           })));
  svc->Add(
      v::MakeCallable("make", std::function<Result<Value>(std::string)>(
                                  [](std::string n) -> Result<Value> { return MakeValue(n); })));
  return svc;
}

TEST(HprosePeer, NpmClientAgainstOurService) {
  if (auto why = NodePeerMissing(); !why.empty())
    GTEST_SKIP() << "npm hprose peer skipped: " << why;
  (void)v::RecordOf<LoginReply>();
  auto srv = hp::Server::Start(PeerService());
  ASSERT_TRUE(srv) << srv.error().Error_();
  // The port is read back from the running server, so the server has to be up before the script
  // gets its addresses.
  auto port = std::to_string((*srv)->Port());
  Node node({SourceDir() + "/tests/hprose/client.js", "http://127.0.0.1:" + port + "/webapi/",
             "ws://127.0.0.1:" + port + "/ws/"});
  ASSERT_TRUE(node.Started());
  int rc = node.Wait(60s);
  // The script's output is attached to each check, since the details of a failure are there and
  // not in the exit code.
  EXPECT_EQ(rc, 0) << node.Output();
  EXPECT_NE(node.Output().find(", 0 failed"), std::string::npos) << node.Output();
  // Zero failures says nothing about checks that never ran, so each transport must also report
  // that it reached its end.
  EXPECT_NE(node.Output().find("[http] done"), std::string::npos) << node.Output();
  EXPECT_NE(node.Output().find("[ws] done"), std::string::npos) << node.Output();
  (*srv)->Stop();
}

TEST(HprosePeer, RawRequestsWithCurl) {
  std::string curl = FindTool("curl");
  if (curl.empty()) GTEST_SKIP() << "curl is not installed";
  auto srv = hp::Server::Start(PeerService());
  ASSERT_TRUE(srv) << srv.error().Error_();
  std::string base = fmt::format("http://127.0.0.1:{}/webapi/", (*srv)->Port());
  struct Case {
    std::vector<std::string> args;
    // Compared as a prefix of the output. In the first case, Cs5"hello"a1{s5"world"}z is a call
    // with one text argument, and the 11 in the reply is the length of "Hello world". The request
    // cut off after a1{ is held just to the error tag Es, whatever the wording.
    std::string want;
  } cases[] = {
      {{"--data-binary", "Cs5\"hello\"a1{s5\"world\"}z", base}, "Rs11\"Hello world\"z"},
      {{"--compressed", "--data-binary", "Cs5\"HELLO\"a1{s5\"world\"}z", base},
       "Rs11\"Hello world\"z"},
      {{"--data-binary", "Cs4\"nope\"z", base}, "Es27\"Can't find this method nope\"z"},
      {{"--data-binary", "Cs4\"echo\"a1{", base}, "Es"},
      {{base + "crossdomain.xml"}, hp::CrossDomainPolicy()},
  };
  for (auto& c : cases) {
    // Options go in front of each case's own arguments. Curl gives up after 10 s, before the 20 s
    // wait runs out, so a hang ends with curl's own exit code.
    c.args.insert(c.args.begin(), {"-s", "--max-time", "10"});
    Process p(curl, c.args);
    ASSERT_TRUE(p.Started());
    EXPECT_EQ(p.Wait(20s), 0);
    EXPECT_TRUE(p.Output().starts_with(c.want)) << p.Output();
  }
  // Headers go to standard output and the body is dropped. Gzip is asked for with a plain header,
  // so curl does not decode anything.
  Process head(curl, {"-s", "--max-time", "10", "-D", "-", "-o", "/dev/null", "-H",
                      "Accept-Encoding: gzip", "--data-binary", "Cs5\"hello\"a1{ux}z", base});
  head.Wait(20s);
  EXPECT_NE(head.Output().find("Content-Encoding: gzip"), std::string::npos) << head.Output();
  (*srv)->Stop();
}

TEST(HprosePeer, OurClientAgainstNpmService) {
  if (auto why = NodePeerMissing(); !why.empty())
    GTEST_SKIP() << "npm hprose peer skipped: " << why;
  (void)v::RecordOf<LoginReply>();
  uint16_t http_port = FreePort(), ws_port = FreePort();
  Node node({SourceDir() + "/tests/hprose/service.js", std::to_string(http_port),
             std::to_string(ws_port)});
  ASSERT_TRUE(node.Started());
  // The script says when it is ready, and both ports are then probed as well, so the first call
  // can't arrive before a listener exists.
  node.ReadUntil("ready", 20s);
  ASSERT_TRUE(WaitListening(http_port, 10s) && WaitListening(ws_port, 10s)) << node.Output();

  // The ws address must stay last: its pass ends by killing the peer, which serves both ports.
  for (std::string url : {fmt::format("http://127.0.0.1:{}/", http_port),
                          fmt::format("ws://127.0.0.1:{}/", ws_port)}) {
    SCOPED_TRACE(url);
    auto c = hp::Client::New(url);
    ASSERT_TRUE(c) << c.error().Error_();
    auto cl = *c;
    cl->timeout = 20s;
    auto call = [&](const char* name, std::vector<Value> args) { return cl->Invoke(name, args); };

    Value shared(Map{{Value("k"), Value(1)}});
    // Values that must come back equal after a trip through JavaScript. The int64 maximum is not
    // among them, because the peer holds it as a string, as the kinds table shows.
    Value echoes[] = {Value(0),
                      Value(int64_t(INT32_MAX)),
                      Value(int64_t(INT32_MIN)),
                      Value(1.5),
                      Value("😀 x"),
                      Value(""),
                      Value(v::Bytes{0, 34, 255}),
                      Value(List{Value(1), Value("two"), Value(List{Value(true)})}),
                      Value(Map{{Value("a"), Value(1)}, {Value("b"), Value("c")}}),
                      Value(),
                      Value(false),
                      Value(At(1577934245, 6000000))};
    for (const auto& x : echoes) {
      auto r = call("echo", {x});
      ASSERT_TRUE(r) << Describe(x) << ": " << r.error().Error_();
      EXPECT_EQ(*r, x) << Describe(x) << " came back as " << Describe(*r);
    }
    auto login = call("echo", {v::ToValue(LoginReply{"s1", "u1"})});
    ASSERT_TRUE(login) << login.error().Error_();
    EXPECT_EQ(Describe(*login), "Record LoginReply{Sid:Text(2:s1),Uid:Text(2:u1)}");

    // How the peer reads what we write.
    std::pair<Value, std::string> kinds[] = {
        {Value(std::numeric_limits<int64_t>::max()), "string:19:9223372036854775807"},
        {Value(int64_t(INT32_MIN)), "number:-2147483648"},
        {Value("😀"), "string:2:😀"},
        {Value(v::Bytes{0, 1, 255}), "bytes:0001ff"},
        {Value(At(1577934245, 6000000)), "date:1577934245006"},
        {v::ToValue(LoginReply{"s1", "u1"}), "LoginReply:s1,u1"},
        {Value(List{shared, shared}), "array:2:same"},
        {Value(), "null"},
        {Value(1.5), "number:1.5"},
        {Value(true), "boolean:true"},
    };
    for (const auto& [x, want] : kinds) {
      auto r = call("kind", {x});
      ASSERT_TRUE(r) << r.error().Error_();
      EXPECT_EQ(Describe(*r), Describe(Value(want)));
    }

    // What the peer writes.
    auto make = [&](const char* n) {
      // ASSERT needs a function that returns nothing, so a failure is recorded with EXPECT and
      // Null is returned. The comparison in the caller then fails as well.
      auto r = call("make", {Value(n)});
      EXPECT_TRUE(r) << n << ": " << r.error().Error_();
      return r ? *r : Value();
    };
    EXPECT_EQ(make("int32max"), Value(int64_t(INT32_MAX)));
    EXPECT_EQ(make("int32min"), Value(int64_t(INT32_MIN)));
    EXPECT_EQ(make("nonbmp"), Value("😀中a"));
    EXPECT_EQ(make("bytes"), Value(v::Bytes{0, 34, 255}));
    EXPECT_EQ(make("date").kind(), v::Kind::Time);
    EXPECT_EQ(make("date"), Value(At(1577934245, 6000000)));
    Value logins = make("login");
    ASSERT_EQ(logins.kind(), v::Kind::List);
    // The kind and size are asserted first because the lines below index up to element 2.
    ASSERT_EQ(logins.AsList().size(), 3u);
    EXPECT_EQ(Identity(logins.AsList()[0]), Identity(logins.AsList()[1]));
    EXPECT_EQ(Describe(logins.AsList()[2]), "Record LoginReply{Sid:Text(2:s2),Uid:Text(2:s1)}");
    Value nested = make("nested");
    // Two nulls would compare equal, so a list must be shown to be there before the identities are
    // compared.
    EXPECT_NE(Identity(nested.Get("a")), nullptr);
    EXPECT_EQ(Identity(nested.Get("a")), Identity(nested.Get("b")));
    Value nan = make("nan");
    // NaN is unequal to itself, so it can't be compared with ==.
    EXPECT_TRUE(nan.kind() == v::Kind::Float && std::isnan(nan.AsFloat()));
    EXPECT_EQ(make("null"), Value());
    EXPECT_EQ(make("empty"), Value(""));

    auto r = call("ECHO", {Value(5)});
    ASSERT_TRUE(r) << r.error().Error_();
    EXPECT_EQ(*r, Value(5));
    r = call("nope", {});
    ASSERT_FALSE(r);
    // The wording belongs to the peer, so only the method name is looked for.
    EXPECT_NE(r.error().Error_().find("nope"), std::string::npos) << r.error().Error_();
    r = call("fail", {Value("boom")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Error_(), "boom");

    if (url.starts_with("ws")) {
      std::vector<std::future<Result<Value>>> fs;
      // Fifty calls share one client. Call i sleeps (50 - i) * 4 ms, from 200 down to 4, so later
      // calls tend to finish first and each answer has to find its own caller.
      for (int i = 0; i < 50; i++)
        fs.push_back(std::async(std::launch::async, [cl, i] {
          Value a[] = {Value((50 - i) * 4)};
          return cl->Invoke("sleep", a);
        }));
      for (int i = 0; i < 50; i++) {
        auto got = fs[size_t(i)].get();
        ASSERT_TRUE(got) << got.error().Error_();
        EXPECT_EQ(*got, Value((50 - i) * 4));
      }
      // The peer goes away while a call waits.
      auto pending = std::async(std::launch::async, [cl] {
        Value a[] = {Value(5000)};
        return cl->Invoke("sleep", a);
      });
      // Gives the 5 s call time to reach the peer, so the kill hits a call that is waiting for its
      // answer.
      std::this_thread::sleep_for(300ms);
      node.Kill(SIGKILL);
      auto lost = pending.get();
      ASSERT_FALSE(lost);
      EXPECT_NE(lost.error().Error_().find("connection reset by peer"), std::string::npos)
          << lost.error().Error_();
    }
    // Closing must make later calls fail with this fixed text on both transports, even over ws
    // where the peer is already gone.
    cl->Close();
    r = call("echo", {Value(1)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Error_(), "The Client is already closed");
  }
}

}  // namespace
