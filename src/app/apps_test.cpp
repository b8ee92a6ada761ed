// Installed applications over an in-memory object center (objects, author-only rights,
// content files with references): uploads, single files, uninstall, listings and entries.
#include "app/apps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "app/test_env.h"
#include "luaApi/base/state.h"
#include "luaApi/luaApi.h"
#include "pub/format.h"
#include "pub/store.h"
#include "tests/common/helpers.h"

namespace tavmira::app {
namespace {

using ::testing::HasSubstr;
namespace mmpub = mimei::mmpub;

// An empty string stands for success, so one comparison covers both the outcome and the exact
// error text.
std::string AErr(const Status& s) { return s ? "" : s.error().String(); }
std::string AShow(const Result<Value>& r) {
  return r ? pub::Sprintf("%v", *r) : "ERR:" + r.error().String();
}

// The object center as the applications see it; sessions, stub and database come from the
// test node. Only an object's author may open it.
class CenterBus final : public Bus {
 public:
  // The base bus is borrowed, not owned, and must outlive this object. Sessions, the local stub
  // and the system database are forwarded to it, while objects, contents and references live in
  // the maps here.
  explicit CenterBus(Bus* base) : base_(base) {}

  // An archive already in the store: its entries as Archive2MacFiles gives them.
  std::string PutArchive(const std::vector<std::pair<std::string, std::string>>& files) {
    std::lock_guard lk(mu_);
    std::string id = NewIdLocked("archive" + std::to_string(archives_.size()));
    Unpacked u;
    for (const auto& [name, data] : files) {
      u.names.push_back(name);
      // Names and ids run in parallel. Equal data yields an equal id, so a file packed into two
      // archives is one stored content.
      u.ids.push_back(StoreLocked(data));
    }
    archives_[id] = u;
    // The archive also becomes a content of its own, so Stored and DelRef treat it like a file. It
    // bypasses byData_, so IdOf does not find it.
    content_[id] = "archive";
    return id;
  }
  // Lookups go through find, so asking about an unknown content or object gives 0 without creating
  // an entry that would look like a reference map.
  int64_t Refs(const std::string& mid, const std::string& cid) {
    std::lock_guard lk(mu_);
    auto it = refs_.find(cid);
    if (it == refs_.end()) return 0;
    auto j = it->second.find(mid);
    return j == it->second.end() ? 0 : j->second;
  }
  bool Stored(const std::string& cid) {
    std::lock_guard lk(mu_);
    return content_.count(cid) > 0;
  }
  // Gives "" once the data has been dropped, so a test that later checks a removed file has to
  // fetch its id beforehand.
  std::string IdOf(const std::string& data) {
    std::lock_guard lk(mu_);
    auto it = byData_.find(data);
    return it == byData_.end() ? "" : it->second;
  }
  std::string File(const std::string& mid) {
    std::lock_guard lk(mu_);
    return cur_[mid];
  }
  // Every reference of the object: content id -> count.
  std::map<std::string, int64_t> RefsOf(const std::string& mid) {
    std::lock_guard lk(mu_);
    std::map<std::string, int64_t> out;
    // Counts of zero do not show up here, because DelRef erases an object's entry as soon as its
    // count falls below 1.
    for (const auto& [cid, m] : refs_)
      if (auto j = m.find(mid); j != m.end()) out[cid] = j->second;
    return out;
  }
  // Makes MFSetObject fail before it touches cur_, so the object keeps its previous file. It is
  // not guarded by mu_; set it only while no call is running.
  bool failWrite = false;

  // Adds one reference per listed id, so an id listed twice counts twice. Ids under 27 characters
  // are skipped, and a mid under 27 adds nothing; the result counts what was really added. Whether
  // the content exists is not checked.
  Result<int64_t> AddRef(const std::string& mid, const Texts& ids) override {
    std::lock_guard lk(mu_);
    int64_t n = 0;
    if (mid.size() < 27) return n;
    for (const auto& id : ids)
      if (id.size() >= 27) refs_[id][mid]++, n++;
    return n;
  }
  std::pair<Unpacked, Error> Archive2MacFiles(const std::string&, const std::string& id,
                                              const std::string& tp) override {
    // The type is judged before the archive is looked up, so a bad type hands out no files and
    // leaves the archive in the store. An empty type is accepted.
    if (tp != "zip" && tp != "tar" && tp != "") return {{}, pub::Errorf("bad type %s", tp)};
    std::lock_guard lk(mu_);
    // Listings in archives_ are never erased, so the check of content_ is what makes an archive
    // unavailable after its content has been dropped.
    auto it = archives_.find(id);
    if (it == archives_.end() || !content_.count(id))
      return {{}, pub::FailText("no archive").error()};
    return {it->second, {}};
  }
  std::pair<Created, Error> CreateMiMei(const std::string& author, const std::string& appType,
                                        const std::string& ext, const std::string& mark,
                                        uint8_t kind, uint64_t, bool) override {
    auto id = mmpub::CreateMID(author, appType, ext, mark, kind);
    if (!id) return {{}, id.error()};
    std::lock_guard lk(mu_);
    // An object that already exists comes back with its id and info beside the error, so a caller
    // can tell this case from a failed creation and carry on with the object. Returning here also
    // keeps the mark from being listed twice.
    if (objs_.count(*id)) return {{*id, objs_[*id]}, pub::Errorf("MiMei mid[%s] Exsit", *id)};
    auto info = std::make_shared<mmpub::MiMeiInfo>();
    info->AppType = appType;
    info->Author = author;
    info->Ext = ext;
    info->Mark = mark;
    info->Right = 0x7276700;
    objs_[*id] = info;
    marks_[author].push_back(mark);
    return {{*id, info}, {}};
  }
  Result<std::string> CreateSession(const std::string& uid) override {
    return base_->CreateSession(uid);
  }
  // Stores the data without a reference. Such content stays until a DelRef names it while no
  // object holds it.
  Result<std::string> Data2MacFile(std::string_view data) override {
    std::lock_guard lk(mu_);
    return StoreLocked(std::string(data));
  }
  // Takes one reference of mid from each id and then deletes every listed content that no object
  // references any more. With an empty mid no reference is taken, but unreferenced contents are
  // still deleted. With counts {demo: 1, demo2: 1}, a call for demo leaves {demo2: 1} and the
  // content stays; a further call for demo2 deletes it.
  Result<int64_t> DelRef(const std::string& mid, const Texts& ids) override {
    std::lock_guard lk(mu_);
    int64_t n = 0;
    for (const auto& id : ids) {
      if (id.size() < 27) continue;
      if (!mid.empty()) {
        // Indexing creates an empty map for a content that never had a reference. The emptiness
        // check below then removes that map together with the content.
        auto& m = refs_[id];
        if (auto j = m.find(mid); j != m.end() && --j->second < 1) m.erase(j);
        n++;
      }
      if (refs_[id].empty()) {
        refs_.erase(id);
        auto it = content_.find(id);
        if (it != content_.end()) {
          // The reverse entry has to go first, while the iterator still gives the data. If it
          // stayed, storing the same bytes again would return the id of a deleted content.
          byData_.erase(it->second);
          content_.erase(it);
        }
      }
    }
    return n;
  }
  const api::WebApiStub& GetLocalStub() override { return base_->GetLocalStub(); }
  // Offset and length are ignored; the whole content is returned.
  Result<pv::Bytes> GetMacFileData(const std::string& id, int64_t, int) override {
    std::lock_guard lk(mu_);
    auto it = content_.find(id);
    if (it == content_.end()) return pub::FailText("no content " + id);
    return pv::Bytes(it->second.begin(), it->second.end());
  }
  // The index arguments are ignored: the result is every mark the author has created, in order of
  // creation, whatever the object's type. Marks are never removed, so an uninstalled application
  // is still listed.
  Result<Texts> GetMarkByIndex(const std::string& author, const std::string&,
                               const std::string&) override {
    std::lock_guard lk(mu_);
    return marks_[author];
  }
  api::RedisDataer& GetSysDataer() override { return base_->GetSysDataer(); }
  Result<std::string> GetUidFromSession(const std::string& sid) override {
    return base_->GetUidFromSession(sid);
  }
  // No object here has named versions, so the answer is an empty string and not an error.
  Result<std::string> GetVerByName(const std::string&, const std::string&) override {
    return std::string();
  }
  // Closing a session twice, or one that was never opened, is an error. This way a surplus close
  // shows up as well as a missing one.
  Status MFClose(const std::string& sid) override {
    std::lock_guard lk(mu_);
    if (!open_.erase(sid)) return pub::FailText("no file session");
    return {};
  }
  // Returns the whole file whatever range is asked for. An object that has never been written
  // reads as empty, not as an error.
  Result<pv::Bytes> MFGetData(const std::string& sid, int64_t, int64_t) override {
    std::lock_guard lk(mu_);
    auto it = open_.find(sid);
    if (it == open_.end()) return pub::FailText("no file session");
    const std::string& f = cur_[it->second];
    return pv::Bytes(f.begin(), f.end());
  }
  // Refuses raw writes with ErrToBeContinued, so the file of an object changes only through
  // MFSetObject.
  Result<int64_t> MFSetData(const std::string&, const pv::Bytes&, int64_t) override {
    return pub::Fail(pub::ErrToBeContinued);
  }
  Status MFSetObject(const std::string& sid, const Value& v) override {
    if (failWrite) return pub::FailText("disk full");
    // Conversion to JSON comes before the session is looked up and cur_ is assigned, so a value
    // that cannot be converted leaves the old file whole.
    auto j = pub::Obj2Json(v);
    if (!j) return pub::Fail(j.error());
    std::lock_guard lk(mu_);
    auto it = open_.find(sid);
    if (it == open_.end()) return pub::FailText("no file session");
    cur_[it->second] = std::string(j->begin(), j->end());
    return {};
  }
  // Checks run in a fixed order: length of the id, existence, author, version. A stranger
  // therefore gets "Permission denied" only for an object that exists. Each success adds an entry
  // to open_ that MFClose must remove.
  Result<std::string> OpenMM(const std::string& uid, const std::string& mid,
                             const std::string& ver) override {
    std::lock_guard lk(mu_);
    if (mid.size() != 27) return pub::Fail(pub::Errorf("invalid mid:%s", mid));
    auto it = objs_.find(mid);
    if (it == objs_.end()) return pub::Fail(mmpub::ErrNoMiMei->Format(mid));
    if (it->second->Author != uid) return pub::FailText("Permission denied");
    if (!ver.empty() && ver != "cur") return pub::FailText("no version " + ver);
    std::string sid = "fs" + std::to_string(++seq_);
    open_[sid] = mid;
    return sid;
  }
  // Takes no user id, so the info of an object, its author included, can be read without the right
  // to open it. A mid of the wrong length gives the same error as an unknown one, unlike in
  // OpenMM.
  Result<std::shared_ptr<const mmpub::MiMeiInfo>> ReadMiMeiInfo(const std::string& mid) override {
    std::lock_guard lk(mu_);
    auto it = objs_.find(mid);
    if (mid.size() != 27 || it == objs_.end()) return pub::Fail(mmpub::ErrNoMiMei->Format(mid));
    return std::shared_ptr<const mmpub::MiMeiInfo>(it->second);
  }
  Status RemoveSession(const std::string& sid) override { return base_->RemoveSession(sid); }

  // Sessions opened and not yet closed; tests expect 0 once their calls are done, after failed
  // entries too.
  size_t OpenSessions() {
    std::lock_guard lk(mu_);
    return open_.size();
  }

 private:
  // Pads the seed with zeros to 27 characters, the length below which AddRef and DelRef skip an
  // id. The first content stored gets seed 1000 (size 0 plus 1000 * 1), hence "C1000" and 22
  // zeros.
  std::string NewIdLocked(const std::string& seed) {
    std::string id = "C" + seed;
    id.resize(27, '0');
    return id;
  }
  // The caller must hold mu_, which is not recursive. Equal data returns the id it already has,
  // which is how two applications come to share one content.
  std::string StoreLocked(const std::string& data) {
    if (auto it = byData_.find(data); it != byData_.end()) return it->second;
    std::string id = NewIdLocked(std::to_string(content_.size() + 1000 * ++seq_));
    content_[id] = data;
    byData_[data] = id;
    return id;
  }

  Bus* base_;
  std::mutex mu_;  // guards every map below and seq_
  // Numbers both file sessions and new contents, so neither series is gapless.
  int64_t seq_ = 0;
  std::map<std::string, std::shared_ptr<mmpub::MiMeiInfo>> objs_;
  std::map<std::string, Texts> marks_;
  // In order: object id to its current file, content id to data, data to content id, and file
  // session to object id.
  std::map<std::string, std::string> cur_, content_, byData_, open_;
  // Content id to object id to count.
  std::map<std::string, std::map<std::string, int64_t>> refs_;
  std::map<std::string, Unpacked> archives_;
};

// Prints the request, user and entry between bars so that tests can match each one. Of the two
// script tags, the first names a file of the package and the second a file that is missing.
const char* const kPage =
    "<html><p>{{.Request.appid}}|{{.Uid}}|{{.Param.Entry}}</p>"
    "<script name=\"lib\"></script><script name=\"nolib\"></script></html>";
const char* const kLib = "document.title='lib ran';";
const char* const kLua = "return {answer = \"yes\"}";

// All files sit in one directory, whose name becomes the application's name. Leaving out the style
// sheet gives a second package with exactly one file fewer.
std::vector<std::pair<std::string, std::string>> Demo(bool withStyle = true) {
  std::vector<std::pair<std::string, std::string>> f = {
      {"demo/index.html", kPage}, {"demo/lib.js", kLib}, {"demo/main.lua", kLua}};
  if (withStyle) f.push_back({"demo/style.css", "p{color:red}"});
  return f;
}

// The order of the members matters: env needs dir, bus needs env, apps needs bus, and sid needs
// env and uid. They are destroyed in reverse, so nothing outlives what it points to.
struct AppsFixture : ::testing::Test {
  tests::TempDir dir{"apps"};
  std::unique_ptr<testing::TestEnv> env = testing::MakeEnv(dir.Path());
  CenterBus bus{env->bus()};
  Apps apps{&bus, nullptr};
  const std::string uid = "UUUUUUUUUUUUUUUUUUUUUUUUUU1";
  const std::string other = "UUUUUUUUUUUUUUUUUUUUUUUUUU2";
  std::string sid = *env->bus()->CreateSession(uid);
  // Computed from the same parts that CreateMiMei receives, so the id is known before anything is
  // uploaded.
  std::string appId = *mmpub::CreateMID(uid, "", "app", "demo", 1);

  std::shared_ptr<api::App> Upload(const std::vector<std::pair<std::string, std::string>>& f) {
    auto r = apps.UploadApp(sid, bus.PutArchive(f), "zip");
    EXPECT_TRUE(r) << r.error().String();
    return r ? *r : nullptr;
  }
  // Folds output and error into one string. The map is taken by value because Entry may change the
  // parameters it is given.
  std::string Show(TextMap p) {
    std::string out;
    auto st = apps.Entry([&out](std::string_view s) { out += s; }, p, {});
    return st ? out : "ERR:" + st.error().String();
  }
};

TEST_F(AppsFixture, UploadCountsEachFileOnceAndDropsTheArchive) {
  auto fid = bus.PutArchive(Demo());
  auto a = apps.UploadApp(sid, fid, "zip");
  ASSERT_TRUE(a) << a.error().String();
  EXPECT_EQ((*a)->ID, appId);
  EXPECT_EQ((*a)->Name, "demo");
  EXPECT_EQ((*a)->Author, uid);
  EXPECT_FALSE(bus.Stored(fid)) << "the archive's content stays";
  // The ids are fetched now because IdOf no longer finds a content once a later upload has dropped
  // it.
  std::string page = bus.IdOf(kPage), lib = bus.IdOf(kLib), lua = bus.IdOf(kLua),
              css = bus.IdOf("p{color:red}");
  // Scripts and styles are listed under their full names, whereas entries are keyed by the name
  // without extension and carry the extension after the id.
  EXPECT_EQ(bus.File(appId), "{\"Name2ID\":{\"lib.js\":\"" + lib + "\",\"style.css\":\"" + css +
                                 "\"},\"EntryTemplate\":{\"index\":\"" + page +
                                 ".html\",\"main\":\"" + lua + ".lua\"}}");
  auto want = std::map<std::string, int64_t>{{page, 1}, {lib, 1}, {lua, 1}, {css, 1}};
  EXPECT_EQ(bus.RefsOf(appId), want);
  // The same archive again changes nothing.
  Upload(Demo());
  EXPECT_EQ(bus.RefsOf(appId), want);
  // Without style.css its reference and, unreferenced, its content go.
  Upload(Demo(false));
  want.erase(css);
  EXPECT_EQ(bus.RefsOf(appId), want);
  EXPECT_FALSE(bus.Stored(css));
  // A refused file (no extension) gets no reference, and its content does not stay.
  auto f = Demo(false);
  f.push_back({"demo/README", "read me"});
  auto withReadme = bus.PutArchive(f);
  std::string readme = bus.IdOf("read me");
  ASSERT_TRUE(apps.UploadApp(sid, withReadme, "zip"));
  EXPECT_EQ(bus.RefsOf(appId), want);
  EXPECT_EQ(bus.Refs(appId, readme), 0);
  EXPECT_FALSE(bus.Stored(readme));
  EXPECT_EQ(bus.OpenSessions(), 0u);
  // Listings.
  auto names = apps.GetUserAppNames(uid);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, Texts{"demo"});
  auto all = apps.GetApps(uid, {});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0]->ID, appId);
  auto none = apps.GetApps(other, {});
  ASSERT_TRUE(none);
  // A user without applications gets an empty list, not an error.
  EXPECT_TRUE(none->empty());
  auto pkg = apps.GetAppPackageByVer(uid, "demo", "");
  ASSERT_TRUE(pkg) << pkg.error().String();
  EXPECT_EQ(pkg->GetIdByName("lib"), lib);
}

TEST_F(AppsFixture, PackageErrors) {
  // As long as an id. Names have to stay shorter, since 27 characters are read as the id of an
  // application.
  std::string longName(27, 'x');
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string tp, err;
  } cases[] = {
      {{{"demo/a.html", "a"}, {"demo/sub/b.js", "b"}}, "zip", "2 dir[demo][demo/sub]"},
      {{{longName + "/a.html", "a"}}, "zip", "app name[" + longName + "] too long, want < 27"},
      {{{"demo/a.css", "a"}, {"demo/a.js", "b"}}, "zip", "file[a.js]:name[a] exist"},
      {{{"demo/a.html", "a"}}, "rar", "bad type rar"},
  };
  for (const auto& c : cases) {
    auto fid = bus.PutArchive(c.files);
    Texts held;
    for (const auto& f : c.files) held.push_back(bus.IdOf(f.second));
    auto r = apps.UploadApp(sid, fid, c.tp);
    EXPECT_EQ(r ? "" : r.error().String(), c.err);
    // With a bad type Archive2MacFiles refuses before unpacking, so only the other cases have
    // files and an archive to clear away.
    if (c.tp != "rar") {
      EXPECT_FALSE(bus.Stored(fid)) << c.err;
      // Nothing of a failed package stays behind.
      for (const auto& id : held) EXPECT_FALSE(bus.Stored(id)) << c.err << " " << id;
    }
  }
  // Files at the top level make an application named ".".
  auto r = apps.UploadApp(sid, bus.PutArchive({{"a.html", "top"}}), "zip");
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ((*r)->Name, ".");
  EXPECT_EQ(apps.UploadApp("", bus.PutArchive(Demo()), "zip").error().String(),
            "2:sid is not safe!");
}

TEST_F(AppsFixture, UploadAppfileMovesOneReference) {
  Upload(Demo());
  std::string lib = bus.IdOf(kLib);
  std::string lib2 = *bus.Data2MacFile("document.title='lib 2';");
  // A failed manifest write keeps the old file stored and referenced.
  bus.failWrite = true;
  EXPECT_EQ(AErr(apps.UploadAppfile(sid, "demo", "lib.js", lib2)), "disk full");
  bus.failWrite = false;
  EXPECT_EQ(bus.Refs(appId, lib), 1);
  EXPECT_TRUE(bus.Stored(lib));
  EXPECT_FALSE(bus.Stored(lib2)) << "an unreferenced upload stays";
  // The failed call dropped the unreferenced content, so the same bytes must be stored again and
  // receive a new id.
  lib2 = *bus.Data2MacFile("document.title='lib 2';");
  ASSERT_EQ(AErr(apps.UploadAppfile(sid, "demo", "lib.js", lib2)), "");
  EXPECT_EQ(bus.Refs(appId, lib), 0);
  EXPECT_FALSE(bus.Stored(lib));
  EXPECT_EQ(bus.Refs(appId, lib2), 1);
  EXPECT_THAT(Show({{"app", "demo"}, {"author", uid}}), HasSubstr("lib 2"));
  // Here the application is named by its id instead of its name; both must reach the same package.
  ASSERT_EQ(AErr(apps.UploadAppfile(sid, appId, "lib.js", "del")), "");
  EXPECT_EQ(bus.Refs(appId, lib2), 0);
  EXPECT_THAT(bus.File(appId), ::testing::Not(HasSubstr("lib.js")));
  EXPECT_THAT(AErr(apps.UploadAppfile(sid, "nosuch", "lib.js", lib2)), HasSubstr("No MiMei mid["));
  EXPECT_EQ(AErr(apps.UploadAppfile(sid, "demo", "x.js", "")), "addres id is empty");
}

TEST_F(AppsFixture, UninstallDropsReferencesOnce) {
  Upload(Demo());
  // A second application sharing lib.js keeps it alive.
  auto f = Demo();
  // Only the directory changes, "demo/lib.js" to "demo2/lib.js". The data stays equal, so both
  // packages refer to the same content ids.
  for (auto& [n, d] : f) n.replace(0, 4, "demo2");
  Upload(f);
  std::string lib = bus.IdOf(kLib);
  // The second pass meets an empty manifest and must end the same way, without touching the
  // references that demo2 holds.
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(AErr(apps.UninstallApp(sid, "demo")), "5:To be continued") << i;
    EXPECT_TRUE(bus.RefsOf(appId).empty()) << i;
    EXPECT_EQ(bus.File(appId), "{\"Name2ID\":{},\"EntryTemplate\":{}}");
    EXPECT_TRUE(bus.Stored(lib));
  }
  EXPECT_THAT(Show({{"app", "demo"}, {"author", uid}}), HasSubstr("3000:"));
  auto names = apps.GetUserAppNames(uid);
  EXPECT_EQ(*names, (Texts{"demo", "demo2"}));
}

TEST_F(AppsFixture, EntryRoads) {
  Upload(Demo());
  // A file object whose type is the application's id opens it.
  auto [obj, err] = bus.CreateMiMei(uid, appId, "txt", "note", 1, 0, false);
  ASSERT_FALSE(err);
  // An inlined script is set between two newlines, so a script that is not found leaves just
  // "\n\n" inside its tag.
  std::string lib = "\n" + std::string(kLib) + "\n";
  // The bars around the id pin down the user the page ran as, apart from the ids elsewhere in the
  // output.
  std::string page = "|" + uid + "|";
  struct Case {
    TextMap p;
    std::string want;  // substring, or the error
  } cases[] = {
      {{{"app", "demo"}, {"author", uid}}, appId + page},
      {{{"app", "demo"}, {"author", uid}}, "<script name=\"lib\">" + lib + "</script>"},
      {{{"app", "demo"}, {"author", uid}}, "<script name=\"nolib\">\n\n</script>"},
      {{{"app", appId}, {"author", other}}, appId + page},
      {{{"appid", appId}}, page},
      {{{"appid", appId}, {"author", other}}, page},  // the app's author, not the caller's
      {{{"mid", obj.id}}, page},
      {{{"appid", appId}, {"entry", "main"}}, "{\"answer\":\"yes\"}"},
      {{{"appid", appId}, {"entry", "nope"}}, "ERR:3000:Entry[nope], no Template"},
      {{{"app", "demo"}}, "ERR:param no[appid] or no[author, app]"},
      {{{"author", uid}}, "ERR:param no[appid] or no[author, app]"},
      {{{"app", "demo"}, {"author", other}}, "ERR:30000:No MiMei mid["},
      {{{"appid", "short"}}, "ERR:30000:No MiMei mid[short]"},
      {{{"mid", std::string(27, 'Z')}}, "ERR:30000:No MiMei mid["},
  };
  for (const auto& c : cases) EXPECT_THAT(Show(c.p), HasSubstr(c.want)) << c.want;
  EXPECT_EQ(bus.OpenSessions(), 0u);
}

TEST_F(AppsFixture, EntryTypesAndTemplateFunctions) {
  std::vector<std::pair<std::string, std::string>> f = {
      {"demo/index.html", "{{Find .Uid \"U\"}}-{{.M.GetIdByName \"lib\"}}"},
      {"demo/lib.js", kLib},
      {"demo/text.lua", "return 'plain <text>'"},
      {"demo/bad.htm", "{{.Nope"}};
  // The upload accepts the broken template; its error appears only when that entry is run.
  Upload(f);
  auto find = std::make_shared<pv::Callable>();
  find->name = "Find";
  find->params = {pv::TypeOf<std::string>(), pv::TypeOf<std::string>()};
  find->results = {pv::TypeOf<int64_t>()};
  find->fn = [](std::span<const Value> a) -> Result<std::vector<Value>> {
    // Gives the position of the first match, or -1 if there is none. The user id starts with "U",
    // hence the "0" expected below.
    auto k = a[0].AsText().find(a[1].AsText());
    return std::vector<Value>{Value(int64_t(k == std::string::npos ? -1 : int64_t(k)))};
  };
  EntryFuncs fm{{"Find", find}};
  auto run = [&](TextMap p) {
    std::string out;
    auto st = apps.Entry([&out](std::string_view s) { out += s; }, p, fm);
    return st ? out : "ERR:" + st.error().String();
  };
  EXPECT_EQ(run({{"appid", appId}}), "0-" + bus.IdOf(kLib));
  // A string returned by Lua is written as it is, neither quoted as JSON nor escaped, while a
  // table is written as JSON.
  EXPECT_EQ(run({{"appid", appId}, {"entry", "text"}}), "plain <text>");
  EXPECT_THAT(run({{"appid", appId}, {"entry", "bad"}}), HasSubstr("ERR:"));
  // ProcessRequest is called directly with a minimal run, since the extension alone decides this
  // error.
  AppData d;
  d.Param = std::make_shared<Param>();
  d.M = std::make_shared<Manifest>();
  EXPECT_EQ(AShow(ProcessRequest(".py", "", d, fm, apps, bus)), "ERR:type [.py] no support");
}

// The page of nested ranges over the request: each query parameter more multiplies its size
// and work, so renders are cut by their bounds as they run, and nothing is written.
TEST_F(AppsFixture, EntryRendersEndAtTheirBounds) {
  // Four levels over at least the nine values of the wide request give 9^4 = 6561 or more
  // paragraphs. The eight extra values take 27 bytes each with their tags, so 729 * 8 * 27 =
  // 157464 bytes at the least, well past 65536.
  const std::string nest =
      "{{range $.Request}}{{range $.Request}}{{range $.Request}}"
      "{{range $.Request}}";
  const std::string unnest = "{{end}}{{end}}{{end}}{{end}}";
  Upload({{"demo/index.html", nest + "<p>{{.}}</p>" + unnest},
          {"demo/quiet.html", nest + nest + unnest + unnest},
          {"demo/small.html", "{{range .Request}}{{.}};{{end}}"},
          {"demo/lib.js", std::string(3000, 'x')},
          {"demo/inl.html", "<script name=\"lib\"></script>"}});
  const RenderLimits saved = GetRenderLimits();
  const luaApi::base::Limits savedRun = luaApi::RunnerLimits();
  // The limits are shared by the whole process, so they are put back by a destructor, which also
  // runs when an ASSERT leaves the test early.
  struct Restore {
    RenderLimits r;
    luaApi::base::Limits l;
    ~Restore() {
      SetRenderLimits(r);
      luaApi::SetRunnerLimits(l);
    }
  } restore{saved, savedRun};
  SetRenderLimits({64 << 10});
  TextMap wide{{"appid", appId}};
  for (int i = 0; i < 8; i++) wide["extra" + std::to_string(i)] = std::string(20, 'v');
  auto run = [&](TextMap p, std::function<bool()> gone = nullptr) {
    std::string out;
    auto st = apps.Entry([&out](std::string_view s) { out += s; }, p, {}, std::move(gone));
    if (!st) {
      EXPECT_EQ(out, "") << "an error writes nothing";
      return "ERR:" + st.error().String();
    }
    return out;
  };
  // Works on a copy, so the wide request itself never gains an entry and can be used again.
  auto with = [&](std::string entry) {
    TextMap p = wide;
    p["entry"] = entry;
    return p;
  };
  struct Case {
    const char* name;
    TextMap p;
    std::function<bool()> gone;
    std::string want;  // a part of the answer
  } cases[] = {
      {"past the output limit", wide, nullptr,
       "ERR:template: entry: output exceeds the limit of 65536 bytes"},
      {"within it", {{"appid", appId}, {"entry", "small"}}, nullptr, appId + ";" + uid + ";small;"},
      {"the client gone", with("quiet"), [] { return true; }, "ERR:template: entry: client gone"},
      {"past it once the scripts are inlined", with("inl"), nullptr, "<script name=\"lib\">"},
  };
  // The time bound shows that a render was cut while running. The quiet page has eight nested
  // ranges over ten or more values, at least 10^8 innermost passes.
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(run(c.p, c.gone), HasSubstr(c.want)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
  }
  // The template itself produces only 28 bytes, within the limit; the 3000 bytes of lib.js push
  // the page past it during inlining, which has its own error text.
  SetRenderLimits({2000});
  EXPECT_THAT(run(with("inl")), HasSubstr("ERR:page exceeds the output limit of 2000 bytes"));
  SetRenderLimits({64 << 10});
  // The scripts' deadline holds for renders too.
  luaApi::SetRunnerLimits({savedRun.memory, std::chrono::milliseconds(300)});
  auto start = std::chrono::steady_clock::now();
  // The quiet page prints nothing, so the output limit cannot end it and only the deadline can.
  EXPECT_THAT(run(with("quiet")), HasSubstr("ERR:template: entry: render timeout"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The server's stop ends a render under way.
  luaApi::SetRunnerLimits({savedRun.memory, std::chrono::seconds(120)});
  // The deadline was raised to 120 seconds so that it cannot fire before the cancel. If the ASSERT
  // below fails, the future's destructor waits for the render to end before the saved limits are
  // restored.
  auto cancelled = std::async(std::launch::async, [&] { return run(with("quiet")); });
  // Gives the render time to get under way, so that the cancel meets a running one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  luaApi::base::CancelRuns();
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THAT(cancelled.get(), HasSubstr("ERR:template: entry: render cancelled"));
}

}  // namespace
}  // namespace tavmira::app
