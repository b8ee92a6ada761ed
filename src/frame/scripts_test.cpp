// Scripts and entry pages of a whole node on 127.0.0.1 with its real users, object center and
// node network: the npm hprose client runs scripts and reads the request-context variables
// over "/webapi/" and "/ws/", a device token logs a device in, and curl and headless
// Chromium read entry pages of an application packed by Debian's tar.
#include "frame/ops/scripts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/apps.h"
#include "cryp/cert.h"
#include "frame/ops/webapi.h"
#include "frame/server.h"
#include "frame/testing/fakes.h"
#include "mimei/mimei.h"
#include "platform/http/http.h"
#include "pub/format.h"
#include "pub/id.h"
#include "pub/json.h"
#include "tests/common/helpers.h"

namespace tavmira::frame {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pv = platform::value;

std::string JQ(const std::string& s) { return pub::JsonQuote(s); }

struct ScriptNode {
  tests::TempDir dir{"scripts-node"};
  uint16_t port = tests::FreePort();
  std::unique_ptr<TavmiraServer> s;
  std::unique_ptr<WebApi> api;
  std::future<Status> done;
  fs::path cwd = fs::current_path();

  explicit ScriptNode(const std::string& testMac = "", const std::string& testMac2 = "") {
    Services m = DefaultServices();
    m.net = [](TavmiraServer& srv) { return NewTnetNet(srv, "127.0.0.1"); };
    s = TavmiraServer::InitServer(std::move(m));
    s->SetStartPath(dir.File("tavmira"));
    api = std::make_unique<WebApi>(*s);
    std::string cfg = "{\"ServicePort\":" + std::to_string(port) +
                      R"(,"LogConfig":"{\"level\":5}","NoStart":["checkmac"],"TestMac":)" +
                      JQ(testMac) + ",\"TestMac2\":" + JQ(testMac2) + "}";
    done = std::async(std::launch::async, [this, cfg] { return s->RunByCfg(cfg); });
    EXPECT_TRUE(s->GetServerState().Wait(StateRunning, 10));
  }
  ~ScriptNode() {
    (void)s->Exit();
    done.wait();
    fs::current_path(cwd);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // A new user by name and password, and a login session of it.
  // A name starting with "{" is the JSON form of a registration.
  std::pair<std::string, std::string> User(const std::string& name) {
    Texts pa{name, "pw"};
    if (name.starts_with("{")) pa = {name};
    std::vector<Value> args{pv::ToValue(pa)};
    auto r = api->Call("Register", args);
    EXPECT_TRUE(r) << r.error().String();
    std::string uid;
    if (r) (void)pv::FromValue((*r)[0], uid);
    auto sid = s->CreateSession(uid);
    return {uid, sid ? *sid : std::string()};
  }
  // The steps (a JSON list of [name, args...]) through one npm client; a line per step.
  std::vector<std::string> Npm(bool ws, const std::string& steps) const {
    return tests::NpmStepLines(
        ws ? "ws://127.0.0.1:" + std::to_string(port) + "/ws/" : Url("/webapi/"), steps);
  }
};

// The text of an "OK \"...\"" line, unquoted.
std::string OkString(const std::string& line) {
  if (!line.starts_with("OK \"")) return "";
  std::string out;
  if (!pub::FromJson(line.substr(3), out)) return "";
  return out;
}

TEST(FrameScripts, RunScriptOverBothTransports) {
  if (auto why = tests::NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  ScriptNode n;
  auto [uid, sid] = n.User("sam");
  ASSERT_EQ(uid.size(), 27u);
  for (bool ws : {false, true}) {
    SCOPED_TRACE(ws ? "ws" : "http");
    // The scripts' own modules change nothing on the node, so a refused run shows by its
    // answer: the refusal instead of the script's value.
    auto marker = [](const std::string& name) { return JQ("return 'ran " + name + "'"); };
    const std::string S = JQ(sid);
    struct Case {
      std::string step, want;
    } cases[] = {
        {"[\"RunScript\",\"return require('qdb').context_ip\",{\"sid\":" + S +
             ",\"context_ip\":\"1.2.3.4\"}]",
         "OK \"127.0.0.1\""},
        {"[\"RunScript\",\"return require('qdb').bid\",{\"name\":\"sam\",\"pass\":\"pw\"}]",
         "OK " + JQ(uid)},
        {"[\"RunScript\",\"return require('qdb')['User-Agent'] ~= nil\",{\"sid\":" + S + "}]",
         "OK true"},
        {"[\"RunScript\"," + marker("nobody") + ",{}]", "ERR 2:sid is not safe!"},
        {"[\"RunScript\"," + marker("nullmap") + ",null]", "ERR 2:sid is not safe!"},
        {"[\"RunScript\"," + marker("guest") + ",{\"sid\":\"not a session\"}]",
         "ERR 2:sid is not safe!"},
        {"[\"RunScript\"," + marker("wrongpass") + ",{\"name\":\"sam\",\"pass\":\"bad\"}]",
         "ERR 2:sid is not safe!"},
        {"[\"RunScript\"," + marker("badtoken") + ",{\"ppt\":\"unreadable\"}]",
         "ERR invalid character 'u' looking for beginning of value"},
        {"[\"RunScript\",\"return (\",{\"sid\":" + S + "}]",
         "ERR script:1: unexpected symbol near '<eof>'"},
        {"[\"RunScript\"," + marker("member") + ",{\"sid\":" + S + "}]", "OK \"ran member\""},
    };
    std::string steps = "[";
    for (const auto& c : cases) steps += (steps.size() > 1 ? "," : "") + c.step;
    auto lines = n.Npm(ws, steps + "]");
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    ASSERT_EQ(lines.size(), std::size(cases)) << all;
    for (size_t i = 0; i < lines.size(); i++) {
      EXPECT_EQ(lines[i], cases[i].want) << cases[i].step;
    }
  }

  // In process the context keys stay as given and a run without a user is allowed.
  auto r = n.s->GetLocalStub().TaskStub.RunScript(
      "local q = require('qdb') return q.context_ip .. q.bid",
      api::TextMap{{"context_ip", "1.2.3.4"}});
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(pub::FormatValue(*r), "1.2.3.4");
  // A remote call that carries no HTTP request (the reverse link) gets no say in them either.
  std::vector<Value> args{Value("return '[' .. require('qdb').context_ip .. ']'"),
                          pv::ToValue(api::TextMap{{"sid", sid}, {"context_ip", "1.2.3.4"}})};
  auto w = n.api->Call("RunScript", args);
  ASSERT_TRUE(w) << w.error().String();
  EXPECT_EQ(pub::FormatValue((*w)[0]), "[]");
}

TEST(FrameScripts, ContextVariablesAndDeviceLogin) {
  if (auto why = tests::NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  // A binding names its device by a 27-character id, so the test device has one.
  const std::string mac = pub::CreateID(std::string("test device"), 0);
  const std::string mac2 = "02:00:00:00:00:02";
  ScriptNode n(mac, mac2);
  auto [uid, sid] = n.User("ann");
  const std::string sys = n.s->GetSystemID();
  for (bool ws : {false, true}) {
    SCOPED_TRACE(ws ? "ws" : "http");
    std::string steps = "[";
    for (const std::string& s : {std::string(), std::string("unknown"), sid})
      steps += "[\"GetVarByContext\"," + JQ(s) + ",\"ip\",{}],";
    steps +=
        "[\"GetVarByContext\",\"\",\"IP\",{}],"
        "[\"GetVarByContext\",\"\",\"mac\",{}],"
        "[\"GetVarByContext\",\"\",\"context_ppt\",{}],"
        "[\"GetVarByContext\",\"\",\"context_mactest\",{}],"
        "[\"GetVarByContext\",\"\",\"mactest2\",{}],"
        "[\"GetVarByContext\",\"\",\"ppttest\",{\"subtype\":\"phone\"}],"
        "[\"GetVarByContext\",\"\",\"context_ppttest2\",{\"subtype\":\"phone\"}]]";
    auto lines = n.Npm(ws, steps);
    ASSERT_EQ(lines.size(), 10u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(lines[i], "OK \"127.0.0.1\"");
    EXPECT_EQ(lines[3], "ERR var name invalid IP");
    EXPECT_EQ(lines[4], "OK \"\"");
    EXPECT_EQ(lines[5], "ERR mac is null");
    EXPECT_EQ(lines[6], "OK " + JQ(mac));
    EXPECT_EQ(lines[7], "OK " + JQ(mac2));
    struct Want {
      size_t line;
      std::string bindID, subType;
    } wants[] = {{8, mac, "phone"}, {9, mac2, ""}};
    for (const auto& w : wants) {
      auto [ppt, err] = cryp::ReadPPT(OkString(lines[w.line]));
      ASSERT_FALSE(err) << lines[w.line];
      EXPECT_EQ(ppt.GetSignerID(), sys);
      EXPECT_EQ(ppt.Get("BindType"), "mac");
      EXPECT_EQ(ppt.Get("BindID"), w.bindID);
      EXPECT_EQ(ppt.Get("SubType"), w.subType);
      EXPECT_TRUE(ppt.GetMap().count("SubType"));
      auto [from, to] = ppt.Map2period();
      EXPECT_EQ(to.Unix - from.Unix, 48 * 3600);
    }
  }
  EXPECT_EQ(n.s->GetLocalStub().VarActStub.GetVarByContext("", "ip", {}).error().String(),
            "not offered in process");

  // A caller that is not on this machine gets no test address and no token for it.
  platform::http::Request far;
  far.RemoteAddr = "10.1.2.3:4567";
  far.Host = "10.1.2.1:9000";
  struct Case {
    std::string name, want;
  } cases[] = {
      {"ip", "10.1.2.3"},
      {"context_ip", "10.1.2.3"},
      {"mactest", ""},
      {"ppttest", "mac is null"},
      {"ppttest2", "mac is null"},
      {"context_ppt", "mac is null"},
      {"context_IP", "var name invalid context_IP"},
  };
  for (const auto& c : cases) {
    auto v = getVarByContext(*n.s, c.name, {}, far);
    EXPECT_EQ(v ? pub::FormatValue(*v) : v.error().String(), c.want) << c.name;
  }
  // The context step: only keys present are filled, and never with the text sent.
  api::TextMap m{{"context_ip", "6.6.6.6"}, {"context_ppttest", "forged"}, {"other", "kept"}};
  readVarFromContex(*n.s, m, far);
  EXPECT_EQ(m, (api::TextMap{{"context_ip", "10.1.2.3"},
                             {"context_ppttest", ""},
                             {"other", "kept"},
                             {"User-Agent", ""}}));

  // Device login: the test device's token bound to a user at registration; a script that
  // asks for the device token and gives nothing else runs as that user.
  auto tok = n.Npm(false, "[[\"GetVarByContext\",\"\",\"ppttest\",{}]]");
  ASSERT_EQ(tok.size(), 1u);
  auto form =
      pub::ToJson(api::TextMap{{"name", "devowner"}, {"pass", "pw"}, {"ppt", OkString(tok[0])}});
  ASSERT_TRUE(form);
  auto [dev, devSid] = n.User(*form);
  ASSERT_EQ(dev.size(), 27u);
  for (bool ws : {false, true}) {
    auto lines = n.Npm(ws,
                       "[[\"RunScript\",\"return require('qdb').bid\",{\"context_ppttest\":\"\"}],"
                       "[\"RunScript\",\"return 1\",{\"context_ppttest2\":\"\"}]]");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "OK " + JQ(dev));
    // The second device is bound to nobody: no user, so no run.
    EXPECT_EQ(lines[1], "ERR 2:sid is not safe!");
  }
}

TEST(FrameScripts, StoredScriptsOverTheWire) {
  if (auto why = tests::NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  ScriptNode n;
  auto [uid, sid] = n.User("rita");
  auto [other, otherSid] = n.User("otto");
  const std::string S = JQ(sid);
  auto lines =
      n.Npm(true, "[[\"RegisterScript\"," + S +
                      ",\"return request.arg0 .. '+' .. request.arg1\",null]," + "[\"Run\"," + S +
                      ",{\"$r\":0},\"a\",\"b\"]," + "[\"Run\"," + JQ(otherSid) + ",{\"$r\":0}]," +
                      "[\"RunByScriptID\"," + S + ",\"abcdefghijklmnopqrstuvwxyz\",{}]]");
  ASSERT_EQ(lines.size(), 4u);
  std::string id = OkString(lines[0]);
  ASSERT_EQ(id.size(), 27u) << lines[0];
  EXPECT_EQ(lines[1], "OK \"a+b\"");
  EXPECT_EQ(lines[2], "ERR user[" + other + "] no script id[" + id + "]");
  EXPECT_EQ(lines[3], "ERR bad scriptid abcdefghijklmnopqrstuvwxyz");
}

// GET of a route with curl: status line, headers and body.
std::string EntryCurl(const std::string& args) {
  return tests::RunCommand("curl -s -i --max-time 10 " + args).output;
}
std::string EntryBody(const std::string& out) {
  auto at = out.find("\r\n\r\n");
  return at == std::string::npos ? "" : out.substr(at + 4);
}
bool ErrorTyped(const std::string& out) {
  auto head = out.substr(0, out.find("\r\n\r\n"));
  return head.find("\r\nType: error") != std::string::npos;
}

TEST(FrameScripts, EntryPagesOfAnInstalledApplication) {
  if (tests::FindTool("curl").empty() || tests::FindTool("tar").empty())
    GTEST_SKIP() << "curl or tar missing";
  ScriptNode n;
  auto [uid, sid] = n.User("shopkeeper");
  tests::TempDir src{"shop-app"};
  fs::create_directories(src.File("shop"));
  auto put = [&](const std::string& name, const std::string& text) {
    std::ofstream(src.File("shop/" + name)) << text;
  };
  put("index.html",
      "<p>app={{.Request.app}};ip={{index .Request \"context_ip\"}};find={{Find \"abc\" \"c\"}},"
      "{{Find \"abc\" \"x\"}};ver={{GetVar \"\" \"ver\"}}</p>"
      "<p>{{range $k, $v := .Request}}[{{$k}}]{{end}}</p>");
  put("who.html", "<p>{{GetVar .Request.sid \"userid\"}}|{{.Request.sid}}</p>");
  put("fail.html", "<p>started</p>{{GetVar \"\" \"nosuchvar\"}}<p>ended</p>");
  put("lower.html", "<p>{{getvar \"\" \"ver\"}}</p>");
  put("big.html", "<p>" + std::string(3000, 'z') + "</p>");
  put("shot.html", "<p style=\"font-size:40px\">{{.Request.app}} page</p>");
  ASSERT_TRUE(tests::RunCommand("cd " + src.Path() + " && tar -cf shop.tar shop").ok());
  auto fid = n.s->ObjectCenter()->Data2MacFile(tests::ReadFile(src.File("shop.tar")));
  ASSERT_TRUE(fid) << fid.error().String();
  auto app = n.s->InstalledApps()->UploadApp(sid, *fid, "tar");
  ASSERT_TRUE(app) << app.error().String();
  const std::string appID = (*app)->ID;
  const std::string base = "'" + n.Url("/entry?App=shop&author=" + uid);

  struct Case {
    std::string args;
    bool error;
    std::vector<std::string> has, hasNot;
  } cases[] = {
      {"-H 'Cookie: c=secret' -H 'Authorization: Basic eDp5' -H 'Proxy-Authorization: x' " + base +
           "&context_ip=9.9.9.9'",
       false,
       {"app=shop;", "ip=127.0.0.1;", "find=2,-1;", "ver=V0.10.47", "[User-Agent]", "[user-agent]",
        "[appid]"},
       {"[cookie]", "[authorization]", "[proxy-authorization]", "9.9.9.9"}},
      // The header's appid wins over the query's.
      {"-H 'appid: " + appID + "' '" + n.Url("/entry?appid=nosuchapp") + "'",
       false,
       {"find=2,-1;"},
       {}},
      {"'" + n.Url("/entry?appid=nosuchapp") + "'", true, {}, {"<p>"}},
      // A login from the query makes a session; a given one is kept.
      {base + "&entry=who&name=shopkeeper&pass=pw'", false, {"<p>" + uid + "|"}, {sid}},
      {base + "&entry=who&sid=" + sid + "'", false, {"<p>" + uid + "|" + sid + "</p>"}, {}},
      {base + "&ppt=unreadable'", true, {}, {"<p>"}},
      {base + "&entry=fail'", true, {"Variable names unavailable"}, {"started"}},
      {base + "&entry=lower'", true, {"getvar"}, {"<p>"}},
      {"'" + n.Url("/entry") + "'", true, {"param no[appid] or no[author, app]"}, {}},
      {"--compressed " + base + "&entry=big'", false, {"Content-Encoding: gzip", "zzzz</p>"}, {}},
  };
  for (const auto& c : cases) {
    auto out = EntryCurl(c.args);
    SCOPED_TRACE(c.args + "\n" + out);
    EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(out.find("Access-Control-Allow-Origin: *"), std::string::npos);
    EXPECT_EQ(ErrorTyped(out), c.error);
    for (const auto& h : c.has) EXPECT_NE(out.find(h), std::string::npos) << h;
    for (const auto& h : c.hasNot) EXPECT_EQ(EntryBody(out).find(h), std::string::npos) << h;
  }

  // A browser shows the page as it shows the same HTML from a file, and tells it from a page
  // one letter apart. Optional: skipped without Debian's chromium.
  if (tests::FindTool("chromium").empty()) return;
  tests::TempDir shots{"shop-shots"};
  auto shot = [&](const std::string& url, const std::string& png) {
    auto r = tests::RunCommand(
        "timeout 60 chromium --headless --no-sandbox --disable-gpu --hide-scrollbars "
        "--user-data-dir=" +
        shots.File("profile") + " --window-size=400,200 --screenshot=" + shots.File(png) + " '" +
        url + "' >/dev/null 2>&1");
    return r.ok() ? tests::ReadFile(shots.File(png)) : std::string();
  };
  std::ofstream(shots.File("want.html")) << "<p style=\"font-size:40px\">shop page</p>";
  std::ofstream(shots.File("near.html")) << "<p style=\"font-size:40px\">shoe page</p>";
  std::string got = shot(n.Url("/entry?App=shop&entry=shot&author=" + uid), "got.png");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got, shot("file://" + shots.File("want.html"), "want.png"));
  EXPECT_NE(got, shot("file://" + shots.File("near.html"), "near.png"));
}

}  // namespace
}  // namespace tavmira::frame
