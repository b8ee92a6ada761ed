// File sessions and the file-system calls on objects, on the real center over a temporary
// node directory; content sniffing against Go's net/http.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/adapters.h"
#include "mimei/center_fixture_test.h"
#include "mimei/mmfs/mmfs.h"

namespace tavmira::mimei::testing {
namespace {

class FilesTest : public CenterTest {
 protected:
  void SetUp() override {
    CenterTest::SetUp();
    ASSERT_TRUE(center->InitDav("webdav"));
    // The root's object belongs to the system: the owner gets a role there.
    Grant(center->MMFS().GetDavRootMid(), owner, 0x06);
    file = Make(owner, "f", 1);
    other = Make(owner, "g", 1);
  }
  // The tree of a file object, with a directory as its root.
  void MakeTree(const std::string& mid) {
    auto t = center->MMFS().LoadMTreeFSByID(mid);
    ASSERT_TRUE(t) << t.error().String();
    std::lock_guard lk((*t)->Lock());
    (*t)->Root()->initMTreeNode("root", pv::Time::Now(), pub::FileStat::ModeDir, mmfs::Dir);
    (*t)->SaveRootCfg();
  }
  // The current file of a file object, opened by its author.
  std::string Cur(const std::string& mid) {
    auto sid = center->OpenMM(owner, mid, "cur");
    EXPECT_TRUE(sid) << sid.error().String();
    return sid ? *sid : "";
  }
  std::string Content(const std::string& mid) {
    auto sid = Cur(mid);
    auto d = center->MFGetData(sid, 0, 0);
    EXPECT_TRUE(d) << d.error().String();
    (void)center->MFClose(sid);
    return d ? S(*d) : "";
  }
  template <class T>
  bool Denied(const pub::Result<T>& r) {
    return !r && pub::ErrPermissionDenied->Is(r.error());
  }

  std::string owner = Uid("owner");
  std::string file, other;
};

TEST_F(FilesTest, GetDataPositionsOnAHundredBytes) {
  std::string data;
  for (int i = 0; i < 100; ++i) data += char('0' + i % 10 + (i / 10) % 3);
  auto sid = Cur(file);
  ASSERT_EQ(center->MFSetData(sid, B(data), 0).value_or(-1), 100);
  struct Case {
    int64_t start, count;
    std::string want;
  } cases[] = {
      {0, 0, data},
      {-11, 0, data.substr(90)},
      {-1, 0, ""},
      {10, 5, data.substr(10, 5)},
      {95, 10, data.substr(95)},
      {200, 0, ""},
      {200, 5, ""},
      {-11, 3, data.substr(90, 3)},
  };
  for (const auto& c : cases) {
    auto got = center->MFGetData(sid, c.start, c.count);
    ASSERT_TRUE(got) << c.start << "/" << c.count << ": " << got.error().String();
    EXPECT_EQ(S(*got), c.want) << c.start << "/" << c.count;
  }
  // A read that could not be answered whole fails rather than coming back short.
  auto huge = center->MFGetData(sid, 0, (int64_t(64) << 20) + 1);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().String().find("over the limit"), std::string::npos);
  // A start before the beginning is an error, not a read from somewhere else.
  EXPECT_FALSE(center->MFGetData(sid, -1000, 5));
  EXPECT_TRUE(center->MFClose(sid));
}

TEST_F(FilesTest, SetDataPositions) {
  auto sid = Cur(file);
  ASSERT_TRUE(center->MFSetData(sid, B("abcdef"), 0));
  ASSERT_EQ(center->MFSetData(sid, B("XY"), -1).value_or(-1), 2);  // appends
  EXPECT_EQ(S(*center->MFGetData(sid, 0, 0)), "abcdefXY");
  ASSERT_TRUE(center->MFSetData(sid, B("12"), 0));  // overwrites the head, keeps the rest
  EXPECT_EQ(S(*center->MFGetData(sid, 0, 0)), "12cdefXY");
  ASSERT_TRUE(center->MFSetData(sid, B("Z"), -3));  // size - 3 + 1
  EXPECT_EQ(S(*center->MFGetData(sid, 0, 0)), "12cdefZY");
  // Before the start: an error, and the file unchanged.
  EXPECT_FALSE(center->MFSetData(sid, B("bad"), -1000));
  EXPECT_EQ(S(*center->MFGetData(sid, 0, 0)), "12cdefZY");
  ASSERT_TRUE(center->MFTruncate(sid, 3));
  EXPECT_EQ(center->MFGetSize(sid).value_or(-1), 3);
  auto st = center->MFStat(sid);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->FSize, 3);
  EXPECT_EQ((*st)->FName, file);
  ASSERT_TRUE(center->MFClose(sid));
  // The close of a changed session records the object's update time.
  auto t = center->GetLastUpdateTime(file);
  ASSERT_TRUE(t);
  EXPECT_GT(t->Unix, 0);
}

TEST_F(FilesTest, ObjectsAsJson) {
  auto sid = *center->MFOpenByPath(owner, "myhome", "obj.json", kORdWr);
  pv::Value keep(std::string("unchanged"));
  ASSERT_TRUE(center->MFGetObject(sid, keep));  // no file yet: nothing read
  EXPECT_EQ(keep.AsText(), "unchanged");
  ASSERT_TRUE(center->MFSetData(sid, B("a much longer text than the object"), 0));
  auto m = std::make_shared<pv::Map>();
  m->push_back({pv::Value(std::string("k")), pv::Value(std::string("<&>"))});
  ASSERT_TRUE(center->MFSetObject(sid, pv::Value(m)));
  EXPECT_EQ(S(*center->MFGetData(sid, 0, 0)), "{\"k\":\"\\u003c\\u0026\\u003e\"}\n");
  pv::Value back;
  ASSERT_TRUE(center->MFGetObject(sid, back));
  EXPECT_EQ(back.Get("k").AsText(), "<&>");
  (void)center->MFClose(sid);
}

TEST_F(FilesTest, SessionsRefuseWhatTheyWereNotOpenedFor) {
  // An unknown session is refused, and its close too.
  EXPECT_TRUE(Denied(center->MFSetData("no-such-session", B("x"), 0)));
  EXPECT_TRUE(Denied(center->MFGetData("no-such-session", 0, 0)));
  EXPECT_TRUE(Denied(center->MFClose("no-such-session")));
  // A reader without the write bit.
  std::string reader = Uid("reader");
  Grant(file, reader, 0x04);
  auto rs = center->OpenMM(reader, file, "cur");
  ASSERT_TRUE(rs);
  EXPECT_TRUE(Denied(center->MFSetData(*rs, B("x"), 0)));
  EXPECT_TRUE(center->MFGetData(*rs, 0, 0));
  // Content opens read only, whatever the rights byte.
  auto cid = center->Data2MacFile("content");
  ASSERT_TRUE(cid);
  ASSERT_TRUE(center->AddRef(file, {*cid}));
  std::string content = *cid;
  auto ms = center->MFOpenMacFile(owner, file, content);
  ASSERT_TRUE(ms) << ms.error().String();
  EXPECT_EQ(S(*center->MFGetData(*ms, 0, 0)), "content");
  EXPECT_TRUE(Denied(center->MFSetData(*ms, B("x"), 0)));
  EXPECT_TRUE(Denied(center->MFTruncate(*ms, 0)));
}

TEST_F(FilesTest, ContentOpensOnlyThroughAnObjectThatRefersToIt) {
  auto id = center->Data2MacFile("free content");
  ASSERT_TRUE(id);
  EXPECT_TRUE(center->MFIsExist(*id));
  EXPECT_FALSE(center->MFIsExist("../mid/" + file));
  EXPECT_FALSE(center->MFIsExist(pub::CreateID("never stored", 0)));
  // Not referred to by the object: refused.
  EXPECT_TRUE(Denied(center->MFOpenMacFile(owner, file, *id)));
  EXPECT_TRUE(Denied(center->MFOpenMacFile(owner, file, "../../etc/passwd")));
  ASSERT_TRUE(center->AddRef(other, {*id}));
  EXPECT_TRUE(Denied(center->MFOpenMacFile(owner, file, *id)));
  // Referred to: opens, read only.
  ASSERT_TRUE(center->AddRef(file, {*id}));
  auto sid = center->MFOpenMacFile(owner, file, *id);
  ASSERT_TRUE(sid) << sid.error().String();
  EXPECT_EQ(S(*center->MFGetData(*sid, 0, 0)), "free content");
  auto bytes = center->GetMacFileData(*id, -8, 0);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(S(*bytes), "content");
}

TEST_F(FilesTest, TemporaryFilesBecomeContent) {
  EXPECT_TRUE(Denied(center->MFOpenTempFile(owner)));
  bus->services.insert(owner);
  auto sid = center->MFOpenTempFile(owner);
  ASSERT_TRUE(sid) << sid.error().String();
  ASSERT_TRUE(center->MFSetData(*sid, B("up"), 0));
  ASSERT_TRUE(center->MFSetData(*sid, B("load"), -1));
  size_t temps = 0;
  for (auto& e : fs::directory_iterator("temp"))
    if (e.is_regular_file()) ++temps;
  EXPECT_EQ(temps, 1u);
  // The referrer gains a reference: its user must be able to write it.
  std::string stranger = Make(Uid("stranger"), "s", 1);
  EXPECT_TRUE(Denied(center->MFTemp2MacFile(*sid, stranger)));
  auto id = center->MFTemp2MacFile(*sid, file);
  ASSERT_TRUE(id) << id.error().String();
  EXPECT_EQ(*id, pub::CreateID("upload", 0));
  EXPECT_EQ(center->GetRef(file)->at(*id), 1);
  EXPECT_EQ(S(*center->MFGetData(*sid, 0, 0)), "upload");  // the session now reads the content
  ASSERT_TRUE(center->MFClose(*sid));
  EXPECT_TRUE(center->MFIsExist(*id));
  for (auto& e : fs::directory_iterator("temp")) EXPECT_FALSE(e.is_regular_file()) << e.path();
  // A temporary session closed without storing removes its file and records nothing.
  auto s2 = center->MFOpenTempFile(owner);
  ASSERT_TRUE(s2);
  ASSERT_TRUE(center->MFSetData(*s2, B("dropped"), 0));
  ASSERT_TRUE(center->MFClose(*s2));
  for (auto& e : fs::directory_iterator("temp")) EXPECT_FALSE(e.is_regular_file()) << e.path();
}

TEST_F(FilesTest, CopyNeedsTheUsersRightsOnBothObjects) {
  auto s = Cur(file);
  ASSERT_TRUE(center->MFSetData(s, B("source bytes"), 0));
  ASSERT_TRUE(center->MFClose(s));
  std::string user = Uid("copier");
  std::string own = Make(user, "own", 1);
  auto us = center->OpenMM(user, own, "cur");
  ASSERT_TRUE(us);
  // The session's own bytes allow writing, but the user has nothing on file and other.
  EXPECT_TRUE(Denied(center->MFCopy(*us, other, file, "cur")));
  Grant(other, user, 0x02);
  EXPECT_TRUE(Denied(center->MFCopy(*us, other, file, "cur")));  // no read on src
  Grant(file, user, 0x04);
  Grant(other, user, 0x04);
  EXPECT_TRUE(Denied(center->MFCopy(*us, other, file, "cur")));  // no write on dst
  Grant(other, user, 0x06);
  std::string db = Make(owner, "db", 2);
  EXPECT_EQ(center->MFCopy(*us, db, file, "cur").error().String(),
            "the type of mid[" + db + "] is not mimei file");
  // A cached tree of dst is dropped, or its next save would undo the copy.
  (void)cache->CachePut("mmfs" + other, std::string("stale"), std::chrono::hours(1));
  ASSERT_TRUE(center->MFCopy(*us, other, file, "cur"));
  EXPECT_FALSE(cache->CacheGet("mmfs" + other).has_value());
  EXPECT_EQ(Content(other), "source bytes");
  EXPECT_EQ(Content(file), "source bytes");
  // A read-only session is refused by its own byte.
  Grant(own, Uid("ro"), 0x04);
  auto ro = center->OpenMM(Uid("ro"), own, "cur");
  ASSERT_TRUE(ro);
  EXPECT_EQ(center->MFCopy(*ro, other, file, "cur").error().String(), "Forbidden operation!");
}

TEST_F(FilesTest, PathsInTheRootAndInTrees) {
  fs::create_directories("webdav/a");
  auto sid = center->MFOpenByPath(owner, "myhome", "a/b.txt", kORdWr | kOCreate);
  ASSERT_TRUE(sid) << sid.error().String();
  ASSERT_TRUE(center->MFSetData(*sid, B("in root"), 0));
  EXPECT_EQ(tests::ReadFile("webdav/a/b.txt"), "in root");
  ASSERT_TRUE(center->MFClose(*sid));
  // Cleaned as a rooted path: nothing above the root is reached.
  std::ofstream("outside.txt") << "secret";
  auto up = center->MFOpenByPath(owner, "myhome", "../../outside.txt", kORdOnly);
  ASSERT_TRUE(up) << up.error().String();
  EXPECT_FALSE(center->MFGetData(*up, 0, 0));
  auto up2 = center->MFOpenByPath(owner, "mmroot", "a\\..\\..\\outside.txt", kORdOnly);
  ASSERT_TRUE(up2);
  EXPECT_FALSE(center->MFGetData(*up2, 0, 0));
  // A database object has no file system.
  std::string db = Make(owner, "db", 2);
  EXPECT_EQ(center->MFOpenByPath(owner, db, "x", kORdOnly).error().String(), "bad type 2 id=" + db);
  // A tree: the file lands in it.
  Start();
  MakeTree(file);
  auto ts = center->MFOpenByPath(owner, file, "/t.txt", kORdWr | kOCreate);
  ASSERT_TRUE(ts) << ts.error().String();
  ASSERT_TRUE(center->MFSetData(*ts, B("in tree"), 0));
  EXPECT_EQ(S(*center->MFGetData(*ts, 0, 0)), "in tree");
  ASSERT_TRUE(center->MFClose(*ts));
}

// A mount point in the user's own tree names another user's tree: what the session reaches
// there follows the user's rights on that tree, read for reading and Stat, write for writing
// and removing.
TEST_F(FilesTest, PathsThroughAMountNeedTheRightsOnTheMountedTree) {
  std::string alice = Uid("alice"), mallory = Uid("mallory");
  struct Case {
    int64_t grant;  // mallory's role on alice's tree; 0 for none
    bool read, write;
  } cases[] = {{0, false, false}, {0x04, true, false}, {0x06, true, true}};
  auto& m = center->MMFS();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grant);
    std::string a = Make(alice, "treeA" + std::to_string(c.grant), 1);
    std::string b = Make(mallory, "treeB" + std::to_string(c.grant), 1);
    if (c.grant) Grant(a, mallory, c.grant);
    auto ta = EmptyTree(m, a, "a");
    PutFile(ta, "secret.txt", "alice's secret");
    m.RunQueuedVerifyTasks();
    // Mallory's own tree, written through its current file, mounts alice's as "m".
    mmfs::MTreeNode root;
    root.initMTreeNode("b", pv::Time::Now(), pub::FileStat::ModeDir, mmfs::Dir);
    auto mount = mmfs::NewNode("m", mmfs::Dir, pv::Time::Now());
    mount->data.type = mmfs::MMFSID;
    mount->data.id = a;
    root.data.sons.push_back(mount);
    std::string text = mmfs::StoredTreeText(root);
    auto cur = center->OpenMM(mallory, b, "cur");
    ASSERT_TRUE(cur);
    ASSERT_TRUE(center->MFSetData(*cur, B(text), 0));
    ASSERT_TRUE(center->MFTruncate(*cur, int64_t(text.size())));
    ASSERT_TRUE(center->MFClose(*cur));

    auto r = center->MFOpenByPath(mallory, b, "m/secret.txt", kORdOnly);
    ASSERT_TRUE(r) << r.error().String();
    auto data = center->MFGetData(*r, 0, 0);
    EXPECT_EQ(data ? S(*data) : "denied", c.read ? "alice's secret" : "denied");
    EXPECT_EQ(c.read, !Denied(center->MFGetSize(*r)));
    auto w = center->MFOpenByPath(mallory, b, "m/secret.txt", kORdWr);
    ASSERT_TRUE(w);
    EXPECT_EQ(c.write, !Denied(center->MFSetData(*w, B("MALLORY"), 0)));
    (void)center->MFTemp2MacFile(*w, "");  // stores the file, then removes it where it is
    EXPECT_EQ(c.write, ta->Root()->findSub("secret.txt") == nullptr);
    (void)center->MFClose(*r);
    (void)center->MFClose(*w);
  }
}

// A new root written through a tree object's current file while its loaded tree has a save
// pending: the written root stays, the loaded tree shows it and holds its references. Text
// that is no stored tree stays in the file, and the close reports it.
TEST_F(FilesTest, WritingALoadedTreeThroughItsCurrentFileStays) {
  struct Case {
    bool tree;  // the written text is the stored tree that holds "f" only
  } cases[] = {{true}, {false}};
  auto& m = center->MMFS();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree);
    std::string mid = Make(owner, c.tree ? "tree" : "text", 1);
    auto t = EmptyTree(m, mid, "t");
    PutFile(t, "f", "f data");
    m.RunQueuedVerifyTasks();
    m.PollSaves(true);
    std::string text = c.tree ? Content(mid) : "not a tree";
    std::string fid = t->Root()->findSub("f")->data.id;
    PutFile(t, "g", "g data");  // its save still pending
    m.RunQueuedVerifyTasks();

    auto cur = Cur(mid);
    ASSERT_TRUE(center->MFSetData(cur, B(text), 0));
    ASSERT_TRUE(center->MFTruncate(cur, int64_t(text.size())));
    auto closed = center->MFClose(cur);
    EXPECT_EQ(bool(closed), c.tree) << (closed ? "" : closed.error().String());
    EXPECT_EQ(Content(mid), text);
    if (!c.tree) continue;
    m.PollSaves(true);
    EXPECT_EQ(Content(mid), text);
    EXPECT_EQ(t->Root()->findSub("g"), nullptr);
    ASSERT_NE(t->Root()->findSub("f"), nullptr);
    EXPECT_EQ(*center->GetRef(mid), (api::RefCounts{{fid, 1}}));
  }
}

TEST_F(FilesTest, WrittenFilesSurviveARestart) {
  bus->services.insert(owner);
  Start();
  MakeTree(file);
  fs::create_directories("webdav/d");
  auto r = center->MFOpenByPath(owner, "myhome", "d/r.txt", kORdWr | kOCreate);
  ASSERT_TRUE(r);
  ASSERT_TRUE(center->MFSetData(*r, B("root file"), 0));
  ASSERT_TRUE(center->MFClose(*r));
  auto t = center->MFOpenByPath(owner, file, "t.txt", kORdWr | kOCreate);
  ASSERT_TRUE(t);
  ASSERT_TRUE(center->MFSetData(*t, B("tree file"), 0));
  ASSERT_TRUE(center->MFClose(*t));
  auto tmp = center->MFOpenTempFile(owner);
  ASSERT_TRUE(tmp);
  ASSERT_TRUE(center->MFSetData(*tmp, B("temp file"), 0));
  auto id = center->MFTemp2MacFile(*tmp, other);
  ASSERT_TRUE(id);
  ASSERT_TRUE(center->MFClose(*tmp));

  Restart();  // the stop writes what the tree's saver still had pending
  ASSERT_TRUE(center->InitDav("webdav"));
  auto r2 = center->MFOpenByPath(owner, "myhome", "d/r.txt", kORdOnly);
  ASSERT_TRUE(r2);
  EXPECT_EQ(S(*center->MFGetData(*r2, 0, 0)), "root file");
  auto t2 = center->MFOpenByPath(owner, file, "t.txt", kORdOnly);
  ASSERT_TRUE(t2) << t2.error().String();
  auto td = center->MFGetData(*t2, 0, 0);
  ASSERT_TRUE(td) << td.error().String();
  EXPECT_EQ(S(*td), "tree file");
  auto m2 = center->MFOpenMacFile(owner, other, *id);
  ASSERT_TRUE(m2) << m2.error().String();
  EXPECT_EQ(S(*center->MFGetData(*m2, 0, 0)), "temp file");
}

// ---- the file-system calls on objects ----

TEST_F(FilesTest, PathCallsNeedTheWriteBitAndAFileSystem) {
  std::string sid = bus->Login(owner);
  std::string root = center->MMFS().GetDavRootMid();
  fs::create_directories("webdav/a");
  std::ofstream("webdav/a/x") << "x";
  ASSERT_TRUE(center->MFOSFSMkdir(sid, root, "b", 0755));
  EXPECT_TRUE(fs::is_directory("webdav/b"));
  auto f = center->MFFind(sid, root, "a\\x\\more");
  ASSERT_TRUE(f) << f.error().String();
  EXPECT_EQ(f->FSID, root);
  EXPECT_EQ(f->FullName, "a\\x");
  EXPECT_EQ(f->Left, "more");
  ASSERT_TRUE(center->MFOSFSRename(sid, root, "a\\x", "b", "y"));
  EXPECT_EQ(tests::ReadFile("webdav/b/y"), "x");
  auto st = center->MFOSFSStat(sid, root, "b\\y");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Size, 1);
  ASSERT_TRUE(center->MFOSFSRemoveAll(sid, root, "b"));
  EXPECT_FALSE(fs::exists("webdav/b"));
  // Ids are not normalised here.
  EXPECT_EQ(center->MFFind(sid, "myhome", "a").error().String(), "len(myhome) != pub.LenShortKey");
  // Read alone is not enough, lookups included.
  std::string reader = Uid("reader");
  Grant(file, reader, 0x04);
  std::string rsid = bus->Login(reader);
  EXPECT_TRUE(Denied(center->MFFind(rsid, file, "a")));
  EXPECT_TRUE(Denied(center->MFOSFSStat(rsid, file, "a")));
  // A database object has no file system; nothing is made.
  std::string db = Make(owner, "db", 2);
  EXPECT_FALSE(center->MFOSFSMkdir(sid, db, "dbdir", 0755));
  EXPECT_FALSE(center->MFFind(sid, db, "dbdir"));
  EXPECT_FALSE(fs::exists("webdav/dbdir"));
  EXPECT_FALSE(fs::exists("dbdir"));
  // A tree: directories and lookups.
  MakeTree(file);
  ASSERT_TRUE(center->MFOSFSMkdir(sid, file, "p\\q", 0755));
  auto tf = center->MFFind(sid, file, "p\\q\\z");
  ASSERT_TRUE(tf) << tf.error().String();
  EXPECT_EQ(tf->FSID, file);
  EXPECT_EQ(tf->Left, "z");
}

TEST_F(FilesTest, ReaddirOfASession) {
  fs::create_directories("webdav/five");
  for (int i = 0; i < 5; ++i) std::ofstream("webdav/five/f" + std::to_string(i)) << i;
  auto sid = center->MFOpenByPath(owner, "myhome", "five", kORdOnly);
  ASSERT_TRUE(sid);
  auto [all, err] = center->MFReaddir(*sid, 0);
  EXPECT_FALSE(err);
  EXPECT_EQ(all.size(), 5u);
  auto [two, err2] = center->MFReaddir(*sid, 2);
  EXPECT_FALSE(err2);
  EXPECT_EQ(two.size(), 2u);
  auto [none, err3] = center->MFReaddir("no-such-session", 0);
  EXPECT_TRUE(pub::ErrPermissionDenied->Is(err3));
}

TEST_F(FilesTest, RootIdsFollowTheConfiguredPath) {
  // "myhome" is the root object of the path in use, not of the default path.
  ASSERT_TRUE(center->InitDav("otherdav"));
  std::string root = center->MMFS().GetDavRootMid();
  EXPECT_EQ(root, *mmpub::CreateMID(bus->GetSystemID(), "", "osfs", "otherdav", 0));
  EXPECT_EQ(*center->preProcessMid("myhome"), root);
  EXPECT_EQ(*center->preProcessMid("mmroot"), root);
  EXPECT_EQ(center->GetMirror("myhome"), "otherdav");
  EXPECT_EQ(center->GetMirror(file), "");
  // Creating needs the write bit on the root's object.
  EXPECT_TRUE(Denied(center->MFOpenByPath(owner, "myhome", "n.txt", kORdWr | kOCreate)));
  EXPECT_FALSE(fs::exists("otherdav/n.txt"));
  Grant(root, owner, 0x06);
  auto sid = center->MFOpenByPath(owner, "myhome", "n.txt", kORdWr | kOCreate);
  ASSERT_TRUE(sid) << sid.error().String();
  EXPECT_TRUE(fs::exists("otherdav/n.txt"));
}

TEST_F(FilesTest, MFileVariableReadsAWholeVersion) {
  auto sid = Cur(file);
  ASSERT_TRUE(center->MFSetData(sid, B("whole file"), 0));
  ASSERT_TRUE(center->MFClose(sid));
  for (std::string ver : {"", "cur"}) {
    auto v = center->GetMFileVar(owner, {file, ver});
    ASSERT_TRUE(v) << v.error().String();
    EXPECT_EQ(S(v->AsBytes()), "whole file");
  }
  EXPECT_FALSE(center->GetMFileVar(owner, {file}));
  EXPECT_EQ(center->GetMFileVar("short", {file, ""}).error().String(),
            "len(short) != pub.LenShortKey");
  EXPECT_TRUE(Denied(center->GetMFileVar(Uid("nobody"), {file, "cur"})));
}

// ---- content types ----

TEST_F(FilesTest, MimeTypeOfASessionsFile) {
  auto sid = Cur(file);
  ASSERT_TRUE(center->MFSetData(sid, B("\x89PNG\x0D\x0A\x1A\x0A rest of the image"), 0));
  EXPECT_EQ(center->MFGetMimeType(sid).value_or(""), "image/png");
}

TEST(Sniff, EqualsGoDetectContentType) {
  if (tests::FindTool("go").empty()) GTEST_SKIP() << "go is not installed (Debian's golang-go)";
  std::string dir = tests::ScratchDir("sniff");
  std::string exe = dir + "/sniff-checker";
  auto built = tests::BuildGoChecker("sniff", exe, dir + "/gocache");
  ASSERT_TRUE(fs::exists(exe)) << built.output;
  using namespace std::string_literals;
  std::vector<std::string> samples = {
      "",
      "plain text",
      "  \n<!DOCTYPE html><p>",
      "<HTML>",
      "<html",
      "<htmlx>",
      " <head >",
      "<script>",
      "<iframe ",
      "<h1>",
      "<div>",
      "<font ",
      "<table>",
      "<a href>",
      "<style>",
      "<title>",
      "<b>",
      "<body>",
      "<br>",
      "<p>",
      "<!-- c -->",
      "<!--x",
      "\t<?xml version",
      "<?XML",
      "%PDF-1.4",
      "%!PS-Adobe-3.0",
      "\xFE\xFF\x00\x41"s,
      "\xFF\xFE\x41\x00"s,
      "\xEF\xBB\xBFtext",
      "\xFE\xFF",
      "\x00\x00\x01\x00rest"s,
      "\x00\x00\x02\x00rest"s,
      "BMxx",
      "GIF87a..",
      "GIF89a..",
      "RIFF\x10\x00\x00\x00WEBPVP8 "s,
      "RIFF\x10\x00\x00\x00WAVEfmt "s,
      "RIFF\x10\x00\x00\x00"
      "AVI LIST"s,
      "FORM\x00\x00\x00\x10"
      "AIFFCOMM"s,
      "\x89PNG\x0D\x0A\x1A\x0A....",
      "\xFF\xD8\xFF\xE0",
      "ID3\x03",
      "OggS\x00\x02"s,
      "MThd\x00\x00\x00\x06\x00\x01"s,
      "\x00\x00\x00\x18"
      "ftypmp42\x00\x00\x00\x00mp41isom"s,
      "\x00\x00\x00\x14"
      "ftypisom\x00\x00\x02\x00mp41"s,
      "\x00\x00\x00\x13"
      "ftypmp42xxxxxxx"s,
      "\x1A\x45\xDF\xA3\x01"s,
      std::string(34, '\x01') + "LP..",
      "\x00\x01\x00\x00\x00"s,
      "OTTO\x00"s,
      "ttcf",
      "wOFF",
      "wOF2",
      "\x1F\x8B\x08\x00"s,
      "PK\x03\x04",
      "Rar!\x1A\x07\x00"s,
      "Rar!\x1A\x07\x01\x00"s,
      "\x00"
      "asm\x01"s,
      "bin\x00ary"s,
      "ctl\x1b esc is text",
      "\x01\x02\x03",
      "text with \x0b vt",
      std::string(600, 'a') + "\x00"s,
      std::string(511, ' ') + "\x01",
      std::string(20, ' ') + "<html>",
  };
  std::string input;
  for (const auto& s : samples) input += tests::Hex(s) + "\n";
  std::string in = dir + "/samples.txt";
  std::ofstream(in) << input;
  auto out = tests::RunCommand(exe + " < " + in);
  ASSERT_TRUE(out.ok()) << out.output;
  std::istringstream lines(out.output);
  for (const auto& s : samples) {
    std::string want;
    std::getline(lines, want);
    EXPECT_EQ(DetectContentType(B(s)), want) << tests::Hex(s);
  }
}

}  // namespace
}  // namespace tavmira::mimei::testing
