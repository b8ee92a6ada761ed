// Manifests (package and folder forms, stored and exchange bytes against Go), the inlining of
// named scripts, the ".tml" runner, service applications and granted services.
#include "app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/lservice.h"
#include "app/test_env.h"
#include "luaApi/luaApi.h"
#include "pub/cache/cache.h"
#include "pub/format.h"
#include "tests/common/helpers.h"
#include "tests/common/log_capture.h"

namespace tavmira::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Success gives an empty text, so one EXPECT_EQ covers both outcomes and a mismatch prints the
// actual message.
std::string ErrText(const Status& s) { return s ? "" : s.error().String(); }
// Folds value and error into one text; the "ERR:" prefix keeps a failure apart from a script that
// returns the same words.
std::string Show(const Result<Value>& r) {
  return r ? pub::Sprintf("%v", *r) : "ERR:" + r.error().String();
}

// The parent folders are created first because an ofstream does not make them, and binary mode
// keeps the bytes exactly as given.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The ids differ in their last letter only, so an expected map shows which file's id went into
// which slot.
const std::string kI = "AAAAAAAAAAAAAAAAAAAAAAAAAAI";  // content ids of 27 characters
const std::string kJ = "AAAAAAAAAAAAAAAAAAAAAAAAAAJ";
const std::string kK = "AAAAAAAAAAAAAAAAAAAAAAAAAAK";

TEST(Manifest, PackageFormRules) {
  struct Case {
    // Names and ids are matched by position: the first name gets kI, the second kJ.
    Texts names;
    std::string entries, files, err;  // err: initName2ID
  } cases[] = {
      {{"demo/index.html", "demo/lib.js"},
       "map[index:" + kI + ".html]",
       "map[lib.js:" + kJ + "]",
       ""},
      // A page and a script of one stem: the later stays out.
      {{"demo/main.lua", "demo/main.html"}, "map[main:" + kI + ".lua]", "map[]", ""},
      // Entry extensions in capitals are plain files.
      {{"demo/Page.HTML"}, "map[]", "map[Page.HTML:" + kI + "]", ""},
      // No extension: refused.
      {{"demo/README"}, "map[]", "map[]", ""},
      // Two plain files of one stem fail the whole manifest.
      {{"demo/a.css", "demo/a.js"},
       "map[]",
       "map[a.css:" + kI + " a.js:" + kJ + "]",
       "file[a.js]:name[a] exist"},
  };
  for (const auto& c : cases) {
    Texts ids = {kI, kJ, kK};
    // Cut to the number of names, so that the two parallel lists have the same length.
    ids.resize(c.names.size());
    // The manifest is checked even when there is an error: for a.css and a.js both files are
    // already in the map when the clash of the stem "a" is reported.
    auto [m, err] = initManifest(c.names, ids);
    // Builds the text "map[k:v k:v]" in key order. "map[" has 4 characters, so a longer text means
    // an item is already there and a space is due.
    auto show = [](const std::map<std::string, std::string>& mp) {
      std::string out = "map[";
      for (const auto& [k, v] : mp) out += (out.size() > 4 ? " " : "") + k + ":" + v;
      return out + "]";
    };
    EXPECT_EQ(show(m.EntryTemplate), c.entries) << c.names[0];
    EXPECT_EQ(show(m.Name2ID), c.files) << c.names[0];
    EXPECT_EQ(err ? err.String() : "", c.err) << c.names[0];
  }
  Manifest m;
  // Entries are keyed by stem without folder or extension, so x/a.html and y/a.lua both claim "a"
  // and the second is refused.
  EXPECT_EQ(ErrText(m.addRes("x/a.html", kI)), "");
  EXPECT_EQ(ErrText(m.addRes("y/a.lua", kJ)), "entry [a]repeat");
  EXPECT_EQ(ErrText(m.addRes("README", kJ)), "can not find entry name=README");
  // The refused empty id leaves nothing behind: the next call adds the same name without a
  // "repeat" error.
  EXPECT_EQ(ErrText(m.addRes("s.css", "")), "addres id is empty");
  EXPECT_EQ(ErrText(m.addRes("s.css", kK)), "");
  EXPECT_EQ(ErrText(m.addRes("s.css", kJ)), "name [s.css]repeat");
  // Builds the lookup by stem from the files added so far; the next line finds "s.css" as "s"
  // through it.
  ASSERT_TRUE(m.initName2ID());
  EXPECT_EQ(m.GetIdByName("s"), kK);
  // An unknown name yields an empty text and is no error. UploadAppfile relies on this to tell a
  // new file from a replaced one.
  EXPECT_EQ(m.delRes("nothing.js"), "");
  EXPECT_EQ(m.delRes("s.css"), kK);
  // The stem stops resolving right after the deletion, without another call of initName2ID.
  EXPECT_EQ(m.GetIdByName("s"), "");
  // An entry is deleted by its full file name, and what comes back is the bare id without the
  // ".html" stored beside it.
  EXPECT_EQ(m.delRes("a.html"), kI);
  EXPECT_TRUE(m.EntryTemplate.empty());
}

TEST(Manifest, EntryLookups) {
  Manifest m;
  m.EntryTemplate = {{"index", kI + ".html"}, {"main", kJ + ".lua"}};
  // An empty entry name means "index"; once that is erased below, "main" takes its place.
  auto r = m.getEntryInfo("");
  ASSERT_TRUE(r);
  // The stored "id.ext" is split at the dot: the id finds the content and the extension chooses
  // how it is run.
  EXPECT_EQ(*r, std::pair(kI, std::string(".html")));
  EXPECT_EQ(*m.getEntryInfo("index"), std::pair(kI, std::string(".html")));
  m.EntryTemplate.erase("index");
  EXPECT_EQ(*m.getEntryInfo(""), std::pair(kJ, std::string(".lua")));
  auto miss = m.getEntryInfo("nope");
  ASSERT_FALSE(miss);
  // The message lists the whole entry table, while callers recognise the case through
  // ErrNoTemplate and not through the text.
  EXPECT_EQ(miss.error().String(), "3000:Entry[nope], no Template [map[main:" + kJ + ".lua]]");
  EXPECT_TRUE(ErrNoTemplate->Is(miss.error()));
  Manifest empty;
  EXPECT_EQ(empty.getEntryInfo("").error().String(), "3000:Entry[], no Template [map[]]");
  // Folder form: the path of the entry's own file.
  Manifest f;
  // In the folder form the first part keeps its extension, since it is a path to read: "index.lua"
  // comes back whole beside ".lua", where the package form gives the bare id.
  f.EntryTemplate = {{"index", "index.lua"}};
  EXPECT_EQ(*f.getEntryInfo("index"), std::pair(std::string("index.lua"), std::string(".lua")));
  EXPECT_EQ(*f.getEntryInfo(""), std::pair(std::string("index.lua"), std::string(".lua")));
  // A dot in a folder name starts no extension, and of several dots in the file name the last one
  // counts: "x/c.tar.gz" splits into "x/c.tar" and ".gz".
  EXPECT_EQ(splitNameExt("a.b/c"), std::pair(std::string("a.b/c"), std::string("")));
  EXPECT_EQ(splitNameExt("x/c.tar.gz"), std::pair(std::string("x/c.tar"), std::string(".gz")));
}

TEST(Manifest, AppNames) {
  struct Case {
    Texts names;
    // The name is the last folder above the files, so a/demo and b/demo agree on "demo", while
    // demo and demo/sub do not. Files without a folder give ".".
    std::string want;
  } cases[] = {
      {{"demo/index.html", "demo/lib.js"}, "demo"},
      {{"index.html", "lib.js"}, "."},
      {{"a/demo/x.js", "b/demo/y.js"}, "demo"},
      {{"demo/index.html", "other/lib.js"}, "ERR:2 dir[demo][other]"},
      {{"demo/index.html", "demo/sub/lib.js"}, "ERR:2 dir[demo][demo/sub]"},
      {{}, "ERR:app name is empty"},
      {{std::string(27, 'a') + "/x.js"},
       "ERR:app name[" + std::string(27, 'a') + "] too long, want < 27"},
      {{std::string(26, 'a') + "/x.js"}, std::string(26, 'a')},
  };
  for (const auto& c : cases) {
    // The length limit is tested on both sides: 26 letters pass and 27 are refused. A name of 27
    // characters could not be told from an id, because Apps::AppID takes any text of that length
    // as one.
    auto r = getAppName(c.names);
    EXPECT_EQ(r ? *r : "ERR:" + r.error().String(), c.want);
  }
}

TEST(Manifest, StoredAndExchangeFormsAgreeWithGo) {
  Manifest empty;
  // Empty maps are written as {} and not as null, and the text ends with a newline; both belong to
  // the bytes compared.
  EXPECT_EQ(empty.Stored(), "{\"Name2ID\":{},\"EntryTemplate\":{}}\n");
  Manifest m;
  m.Name2ID = {{"z.js", kJ}, {"a<b>&.css", kK}};
  m.EntryTemplate = {{"index", kI + ".html"}};
  const std::string stored = m.Stored();
  EXPECT_EQ(stored, "{\"Name2ID\":{\"a\\u003cb\\u003e\\u0026.css\":\"" + kK + "\",\"z.js\":\"" +
                        kJ + "\"},\"EntryTemplate\":{\"index\":\"" + kI + ".html\"}}\n");
  auto back = Manifest::FromStored(stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name2ID, m.Name2ID);
  EXPECT_EQ(back->EntryTemplate, m.EntryTemplate);
  // A null map reads as an empty one, a missing map stays empty, and the unknown key "x" is
  // ignored.
  auto other = Manifest::FromStored("{\"Name2ID\":null,\"x\":1}");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Name2ID.empty());
  // Empty stored bytes give an empty manifest and no error.
  EXPECT_TRUE(Manifest::FromStored("")->EntryTemplate.empty());

  auto gob = m.Exchange();
  ASSERT_TRUE(gob);
  auto again = Manifest::FromExchange(*gob);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Name2ID, m.Name2ID);

  // The round trips above need no Go and have already run; the skip drops just the comparison with
  // a real Go program.
  if (tests::FindTool("go").empty()) GTEST_SKIP() << "go is not installed (Debian's golang-go)";
  std::string dir = tests::ScratchDir("manifest");
  std::string exe = dir + "/manifest-checker";
  auto built = tests::BuildGoChecker("manifest", exe, dir + "/gocache");
  // The presence of the program decides whether the build worked; if it is missing, the build's
  // output explains why.
  ASSERT_TRUE(fs::exists(exe)) << built.output;
  tests::TempDir tmp;
  Write(tmp.File("m.gob"), std::string(gob->begin(), gob->end()));
  Write(tmp.File("m.json"), stored);
  // The Go program reads the exchange bytes and the stored text. It prints both maps and then
  // "stored=equal" for the JSON.
  auto out = tests::RunCommand(exe + " " + tmp.File("m.gob") + " " + tmp.File("m.json"));
  ASSERT_TRUE(out.ok()) << out.output;
  EXPECT_EQ(out.output, "name2id=map[a<b>&.css:" + kK + " z.js:" + kJ + "] entry=map[index:" + kI +
                            ".html]\nstored=equal\n");
}

TEST(Manifest, FolderForm) {
  tests::TempDir tmp;
  fs::path d = tmp.File("app");
  Write(d / "index.lua", "return 1");
  // A file without an extension becomes an entry here, whereas the package form refuses it.
  Write(d / "README", "x");
  Write(d / "lib.js", "js");
  // An entry is keyed by its stem alone, "page", but its value keeps the folder. The plain file
  // beside it keeps the folder in its key too: "sub/style.css".
  Write(d / "sub/page.html", "<p>");
  Write(d / "sub/style.css", "c");
  Write(d / "Big.LUA", "plain");
  auto [m, err] = Path2Manifest(d.string());
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(m.EntryTemplate,
            (std::map<std::string, std::string>{
                {"README", "README"}, {"index", "index.lua"}, {"page", "sub/page.html"}}));
  EXPECT_EQ(m.Name2ID,
            (std::map<std::string, std::string>{
                {"Big.LUA", "Big.LUA"}, {"lib.js", "lib.js"}, {"sub/style.css", "sub/style.css"}}));
  EXPECT_EQ(m.GetIdByName("lib"), "lib.js");
  // The clash is found while the folder is read. lib.css comes before lib.js in name order, so the
  // message names lib.js as the second one.
  Write(d / "lib.css", "clash");
  auto [m2, err2] = Path2Manifest(d.string());
  EXPECT_EQ(err2.String(), "file[lib.js]:name[lib] exist");
}

TEST(Manifest, InlinesNamedScripts) {
  // Gives the pair of id and text. An unknown name gives "not find" with an empty text, the same
  // answer ProcessByTemple uses.
  auto resolver = [](const std::string& n) -> std::pair<std::string, std::string> {
    if (n == "lib") return {"id", "var x = 1 < 2;"};
    return {"not find", ""};
  };
  struct Case {
    // An old body is replaced by the script between two newlines, and an unknown name leaves just
    // the newlines. A tag whose body holds "<", as in "a<b", stays as it is, and so does one
    // without a name.
    std::string in, want;
  } cases[] = {
      {"<script name=\"lib\"></script>", "<script name=\"lib\">\nvar x = 1 < 2;\n</script>"},
      {"a<script type=\"t\" name = \"lib\">old</script>b",
       "a<script type=\"t\" name = \"lib\">\nvar x = 1 < 2;\n</script>b"},
      {"<script name=\"gone\"></script>", "<script name=\"gone\">\n\n</script>"},
      {"<script name=\"lib\">if (a<b) {}</script>", "<script name=\"lib\">if (a<b) {}</script>"},
      {"<script src=\"x.js\"></script>", "<script src=\"x.js\"></script>"},
      {"<script name=\"lib\"></script><script name=\"lib\"></script>",
       "<script name=\"lib\">\nvar x = 1 < 2;\n</script><script name=\"lib\">\nvar x = 1 < "
       "2;\n</script>"},
  };
  // The last case has two tags in a row: the "<" inside the first inserted script must not disturb
  // the second replacement.
  for (const auto& c : cases) EXPECT_EQ(scriptName2Src(c.in, resolver), c.want) << c.in;
}

TEST(Services, TextForm) {
  struct Case {
    // Commas split the text before parentheses are looked at, so "dns(a=1,b=2)" breaks into an
    // unclosed "dns(a=1", which is dropped, and a service called "b=2)". Options split at "&": "k"
    // gets an empty value, while "=v" and "x=1=2" are dropped. Of two equal names the later wins.
    std::string text, want;  // JSON of the parsed services
  } cases[] = {
      {"dns(count:100)", R"({"dns":{"count:100":""}})"},
      {"dns(count=100&ttl=60),mimei", R"({"dns":{"count":"100","ttl":"60"},"mimei":null})"},
      {"a(),b(x", R"({})"},
      {"dns(a=1,b=2)", R"j({"b=2)":null})j"},
      {"s(=v&k&x=1=2&y=3)", R"({"s":{"k":"","y":"3"}})"},
      {"", R"({"":null})"},
      {"a,a(k=1)", R"({"a":{"k":"1"}})"},
  };
  for (const auto& c : cases) {
    auto j = String2Services(c.text).Json();
    ASSERT_TRUE(j);
    EXPECT_EQ(*j, c.want) << c.text;
  }
  // Lookups do not fail: a value that is no number reads as 0, and an option of an absent service
  // as an empty text.
  auto s = String2Services("dns(count=100&ttl=x)");
  EXPECT_EQ(s.GetScopeInt("dns", "count"), 100);
  EXPECT_EQ(s.GetScopeInt("dns", "ttl"), 0);
  EXPECT_EQ(s.GetScope("mimei", "count"), "");
  auto back = Services::FromJson(R"({"dns":{"count":"1"},"mimei":null})");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->HasService("mimei"));
  // A service requested without options is present but holds a null pointer, so a reader must
  // check it before looking for options.
  EXPECT_EQ(back->m.at("mimei"), nullptr);
}

// The "service" fixture: "RequestService" grants "dns" (boolean true) and refuses "text"
// (the text "true"); "demo" installs a row and has a ".tml" page inlining its script.
struct Fixture {
  // Members are built in this order, and the environment and the folder path both need the
  // temporary directory. It is therefore declared first and destroyed last.
  tests::TempDir tmp;
  std::unique_ptr<testing::TestEnv> env = testing::MakeEnv(tmp.Path());
  std::string folder = tmp.File("service");
  const std::string sys = "SYSTEMUSERAAAAAAAAAAAAAAAAA";

  Fixture() {
    Write(fs::path(folder) / "RequestService/dns.lua", "return true");
    Write(fs::path(folder) / "RequestService/text.lua", "return 'true'");
    // Writes what the script received into the session, so that a test can read the merged options
    // from the recorded writes. Missing options become empty texts.
    Write(fs::path(folder) / "RequestService/echo.lua",
          "local q = require('qdb') q.set(request.sid, 'opts', request.bid .. '/' .. "
          "request.uid .. '/' .. (request.count or '') .. '/' .. (request.hostid or '')) "
          "return true");
    // Runs during the load; its write is the visible proof that the application was installed.
    Write(fs::path(folder) / "demo/_Install.lua",
          "local q = require('qdb') q.set(request.sid, 'installed', 'yes') return true");
    // Passes through two steps: the template fills in .who, then the named script tag receives the
    // text of lib.js.
    Write(fs::path(folder) / "demo/page.tml", "<p>{{.who}}</p><script name=\"lib\"></script>");
    Write(fs::path(folder) / "demo/lib.js", "var ok = 1;");
    // Has no extension, so it is listed as an entry, but there is no runner to create for it.
    Write(fs::path(folder) / "demo/notes", "an entry without a runner");
    // The extra parentheses cut a Lua call down to its first result, so neither call passes on
    // more than one value.
    Write(fs::path(folder) / "demo/q.lua",
          "local a = require('qapp') return (a.getscript((a.getidbyname('lib'))))");
    Write(tmp.File("service/readme.txt"), "top-level files are ignored");
  }
  // A new cache for each load, so that what a second load knows must have come from the database.
  std::shared_ptr<pub::cache::Cache> NewCache() {
    auto c = pub::cache::NewCache("memory", R"({"interval":300})");
    EXPECT_TRUE(c);
    return *c;
  }
  // Gives null when the load fails, so tests assert the result before using it. The service works
  // on this fixture's database and bus and must go before they do.
  std::shared_ptr<LService> Load() {
    auto ls = InitLService(folder, sys, &env->db(), env->bus(), NewCache());
    EXPECT_TRUE(ls) << ls.error().String();
    return ls ? *ls : nullptr;
  }
};

TEST(LService, LoadsInstallsAndRunsEntries) {
  Fixture f;
  // Taken before the load, so that a session left open by the install script would show in the
  // later counts.
  int64_t base = f.env->Sessions();
  auto ls = f.Load();
  ASSERT_TRUE(ls);
  EXPECT_THAT(f.env->Sets(), ::testing::ElementsAre(f.sys + "|installed|yes"));
  EXPECT_EQ(f.env->Sessions(), base);  // the install's session is gone
  // The two are RequestService and demo; readme.txt lies beside them and is no application.
  EXPECT_EQ(ls->ms.size(), 2u);

  // The value is escaped by the template, while the script text is put in after rendering and so
  // arrives unescaped.
  TextMap p{{"who", "<b>"}};
  EXPECT_EQ(Show(ls->Run("demo", "page", &p)),
            "<p>&lt;b&gt;</p><script name=\"lib\">\nvar ok = 1;\n</script>");
  EXPECT_EQ(Show(ls->Run("demo", "q", nullptr)), "var ok = 1;");
  EXPECT_EQ(Show(ls->Run("nope", "x", nullptr)), "ERR:no App [nope]");
  // The entry is found, but its extension is empty and no runner matches it, which is a different
  // failure from the missing entry "zz" below.
  EXPECT_EQ(Show(ls->Run("demo", "notes", nullptr)), "ERR:CreateRunner: tp[] does not exist");
  auto miss = ls->Run("demo", "zz", nullptr);
  EXPECT_TRUE(ErrNoTemplate->Is(miss.error()));

  EXPECT_EQ(ls->GetScriptPath("demo", "q"), "file:" + f.folder + "/demo/q.lua");
  // An unknown entry falls back to the application's folder, an unknown application to an empty
  // text.
  EXPECT_EQ(ls->GetScriptPath("demo", "none"), "file:" + f.folder + "/demo");
  EXPECT_EQ(ls->GetScriptPath("nope", "q"), "");
  // The failed runs above count as well: they too must leave no session open.
  EXPECT_EQ(f.env->Sessions(), base);
}

// Two files of one name refuse their own application only, with a message naming its folder
// and both files; the node's other applications load and install.
TEST(LService, ClashingNamesRefuseOnlyTheirApplication) {
  auto logs = tests::CapturedLogs();
  struct Case {
    std::vector<std::string> files;
    std::string clash;  // the end of the message
  } cases[] = {
      {{"a.css", "a.js"}, "the files a.css and a.js have the same name a"},
      {{"a.txt", "a.json", "index.lua"}, "the files a.json and a.txt have the same name a"},
      {{"sub/x.css", "sub/x.js", "x.png"},
       "the files sub/x.css and sub/x.js have the same name sub/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clash);
    // A fresh fixture per case, so that the folder "bad" holds the files of this case alone.
    Fixture f;
    for (const auto& file : c.files) Write(fs::path(f.folder) / "bad" / file, "1");
    auto ls = InitLService(f.folder, f.sys, &f.env->db(), f.env->bus(), f.NewCache());
    ASSERT_TRUE(ls) << ls.error().String();
    EXPECT_EQ((*ls)->ms.count("bad"), 0u);
    EXPECT_EQ((*ls)->ms.size(), 2u);
    // Exactly one write is expected: demo was installed once, and the refused folder ran nothing
    // that wrote.
    EXPECT_THAT(f.env->Sets(), ::testing::ElementsAre(f.sys + "|installed|yes"));
    EXPECT_EQ(Show((*ls)->Run("bad", "index", nullptr)), "ERR:no App [bad]");
    // The files are named in sorted order and not as written, so a.json precedes a.txt. The shared
    // name keeps its folder: "sub/x".
    EXPECT_TRUE(logs->Has("service folder " + f.folder + "/bad: application refused: " + c.clash))
        << logs->All();
  }
}

// Each load says which services the folder "RequestService" grants.
TEST(LService, LoadSaysWhichServicesAreGranted) {
  auto logs = tests::CapturedLogs();
  {
    Fixture f;
    // The install script lies among the grant scripts but is no service, so the expected list
    // leaves it out.
    Write(fs::path(f.folder) / "RequestService/_Install.lua", "return true");
    ASSERT_TRUE(f.Load());
    EXPECT_TRUE(logs->Has("service folder " + f.folder +
                          "/RequestService grants the services [dns echo text]"))
        << logs->All();
  }
  {
    Fixture f;
    // Without the folder the load still succeeds; it just cannot grant anything.
    fs::remove_all(fs::path(f.folder) / "RequestService");
    ASSERT_TRUE(f.Load());
    EXPECT_TRUE(logs->Has("service folder " + f.folder +
                          "/RequestService not loaded: no service can be granted"))
        << logs->All();
  }
  {
    Fixture f;
    // Two files with the stem "m" refuse RequestService itself, so a later request fails with "no
    // App" instead of being granted.
    Write(fs::path(f.folder) / "RequestService/m.css", "1");
    Write(fs::path(f.folder) / "RequestService/m.js", "2");
    auto ls = f.Load();
    ASSERT_TRUE(ls);
    EXPECT_TRUE(logs->Has("service folder " + f.folder + "/RequestService not loaded"));
    auto r = ls->RegisterServices("USERAAAAAAAAAAAAAAAAAAAAAAA", String2Services("dns"), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().String(), "no App [RequestService]");
  }
}

TEST(LService, GrantsServices) {
  Fixture f;
  auto ls = f.Load();
  ASSERT_TRUE(ls);
  const std::string u = "USERAAAAAAAAAAAAAAAAAAAAAAA";
  EXPECT_FALSE(ls->HasServices(u, "dns"));
  // These are merged into the options of a request that has some; the stored text below shows both
  // beside "count".
  TextMap defaults{{"RequestService", "dns(count=100)"}, {"hostid", "H"}};
  // The script for dns alone would grant its part, which makes this the check that a request is
  // stored whole or not at all.
  auto r = ls->RegisterServices(u, String2Services("dns(count=100),mimei2"), defaults);
  // "mimei2" has no entry: the whole request fails and nothing is stored.
  ASSERT_FALSE(r);
  EXPECT_TRUE(ErrNoTemplate->Is(r.error()));
  EXPECT_FALSE(ls->HasServices(u, "dns"));

  r = ls->RegisterServices(u, String2Services("dns(count=100)"), defaults);
  ASSERT_TRUE(r) << r.error().String();
  // One hash holds the grants, with the user id as field. The escape \x06 ends before "S", which
  // is no hexadecimal digit.
  auto stored = f.env->db().HGet("\x06Service", u);
  ASSERT_TRUE(stored);
  // The keys are sorted. "count" comes from the request, "hostid" and "RequestService" from the
  // defaults, and "bid" and "uid" are both filled with the requesting user.
  const std::string want = R"j({"dns":{"RequestService":"dns(count=100)","bid":")j" + u +
                           R"j(","count":"100","hostid":"H","uid":")j" + u + R"j("}})j";
  EXPECT_EQ(*stored, want);
  EXPECT_TRUE(ls->HasServices(u, "dns"));

  auto echo = ls->RegisterServices(u, String2Services("echo(count=7)"), defaults);
  ASSERT_TRUE(echo);
  // The script saw bid, uid, count and hostid in that order: the user twice, 7 from the request
  // and H from the defaults.
  EXPECT_THAT(f.env->Sets(), ::testing::Contains(f.sys + "|opts|" + u + "/" + u + "/7/H"));

  auto text = ls->RegisterServices(u, String2Services("text"), {});
  // The script returned the text 'true', and only the boolean grants a service.
  EXPECT_EQ(text.error().String(), "Fail:[false]");
  // The service sets bid and uid itself, so a request that brings another value for either is
  // refused.
  auto badBid = ls->RegisterServices(u, String2Services("dns(bid=x)"), {});
  EXPECT_EQ(badBid.error().String(), "Service[dns] has bad opt bid ");
  auto badUid = ls->RegisterServices(u, String2Services("dns(uid=x)"), {});
  EXPECT_EQ(badUid.error().String(), "Service[dns] has bad opt uid ");

  // Copies from the cache: changing one changes nothing stored.
  auto got = ls->GetServices(u);
  ASSERT_TRUE(got);
  (*got->m.at("dns"))["count"] = "1";
  EXPECT_EQ(ls->GetServices(u)->GetScope("dns", "count"), "100");

  // A request without options is stored as null.
  ASSERT_TRUE(ls->RegisterServices(u, String2Services("dns"), {}));
  EXPECT_THAT(*f.env->db().HGet("\x06Service", u), HasSubstr(R"("dns":null)"));

  // After a restart (database reopened, a new cache) the grant is there.
  ls.reset();
  f.env->Reopen();
  auto again = f.Load();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->HasServices(u, "dns"));
  // The later grant of dns without options has not removed echo: new grants are merged into the
  // user's record.
  EXPECT_TRUE(again->HasServices(u, "echo"));
}

TEST(LService, SessionsOfRequestsGoAway) {
  Fixture f;
  auto ls = f.Load();
  ASSERT_TRUE(ls);
  int64_t base = f.env->Sessions();
  const std::string u = "USERAAAAAAAAAAAAAAAAAAAAAAA";
  // Repeated 100 times, so that even one session kept per request would move the count clearly.
  for (int i = 0; i < 100; i++) ASSERT_TRUE(ls->RegisterServices(u, String2Services("dns"), {}));
  EXPECT_EQ(f.env->Sessions(), base);
}

TEST(TemplateRunner, NeedsTheAppModule) {
  Fixture f;
  const auto& stub = f.env->bus()->GetLocalStub();
  // The page names no script, and still the runner is refused at creation: it needs GetIdByName
  // from the "qapp" module in any case.
  auto bare = api::CreateRunnerByStub(stub, ".tml", "<p>{{.a}}</p>", {});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().String(), "no function GetIdByName");

  auto m = std::make_shared<Manifest>();
  m->Name2ID = {{"lib.js", "lib.js"}};
  // Needed before the page can ask for "lib", because the map itself knows just "lib.js".
  ASSERT_TRUE(m->initName2ID());
  struct Getter : ScriptGetter {
    // Returns the id it was asked for inside a comment, so the rendered page shows which id the
    // name "lib" led to.
    std::string GetScript(const std::string& n) override { return "/*" + n + "*/"; }
  };
  api::ModuleMap base{{"qapp", getAppinfoMod("qapp", m, std::make_shared<Getter>())}};
  auto r = api::CreateRunnerByStub(
      stub, ".tml", "{{hget .sid \"k\" \"f\" | printf \"%v\"}}<script name=\"lib\"></script>",
      base);
  ASSERT_TRUE(r) << r.error().String();
  auto out = (*r)->Run({{"sid", "S"}});
  // The stub's Hget is not faked: the template stops with its error.
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().String(), HasSubstr("Hget not faked"));
  auto r2 =
      api::CreateRunnerByStub(stub, ".tml", "<i>{{.a}}</i><script name=\"lib\"></script>", base);
  ASSERT_TRUE(r2);
  auto out2 = (*r2)->Run({{"a", "x&y"}});
  ASSERT_TRUE(out2);
  EXPECT_EQ(out2->AsText(), "<i>x&amp;y</i><script name=\"lib\">\n/*lib.js*/\n</script>");
  // The unclosed action is found when the runner is created, not when it runs.
  auto bad = api::CreateRunnerByStub(stub, ".tml", "{{.a", base);
  EXPECT_FALSE(bad);

  // Renders of the runner keep the output limit and the scripts' deadline.
  const RenderLimits saved = GetRenderLimits();
  const auto savedRun = luaApi::RunnerLimits();
  SetRenderLimits({4096});
  luaApi::SetRunnerLimits({savedRun.memory, std::chrono::milliseconds(300)});
  // Each "range $" walks the whole ten-entry map again. Six levels make 10^6 passes that print and
  // soon exceed 4096 bytes; twelve levels make 10^12 passes that print nothing, so just the
  // deadline can stop them.
  std::string nest, ends;
  for (int i = 0; i < 6; i++) {
    nest += "{{range $}}";
    ends += "{{end}}";
  }
  auto loud = api::CreateRunnerByStub(stub, ".tml", nest + "{{.}}" + ends, base);
  auto quiet = api::CreateRunnerByStub(stub, ".tml", nest + nest + ends + ends, base);
  ASSERT_TRUE(loud && quiet);
  TextMap wide;
  for (int i = 0; i < 10; i++) wide["k" + std::to_string(i)] = "v";
  auto start = std::chrono::steady_clock::now();
  auto cut = (*loud)->Run(wide);
  auto slow = (*quiet)->Run(wide);
  // Restored before the assertions, since a failing ASSERT leaves the test at once and later tests
  // would run with the small limits.
  SetRenderLimits(saved);
  luaApi::SetRunnerLimits(savedRun);
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().String(), HasSubstr("output exceeds the limit of 4096 bytes"));
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().String(), HasSubstr("render timeout"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tavmira::app
