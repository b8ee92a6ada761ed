// Versions of objects: file and database backups, version names, restores, deleting
// versions, and the backup hash tree.
#include <openssl/sha.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "api/adapters.h"
#include "mimei/backup_tree.h"
#include "mimei/center_fixture_test.h"
#include "mimei/mmdb/backup.h"
#include "mimei/mmdb/boltdb/boltdb.h"
#include "mimei/mmdb/dbpub/seq.h"
#include "mimei/mmfs/mmfs.h"
#include "pub/format.h"

namespace tavmira::mimei::testing {
namespace {

namespace dbpub = mmdb::dbpub;

// Folds success and failure into one text, so a single EXPECT_EQ checks both that a call failed
// and its exact message.
std::string Outcome(const pub::Error& e) { return e ? e.String() : "<ok>"; }
template <class T>
std::string Outcome(const Result<T>& r) {
  return r ? "<ok>" : r.error().String();
}
std::string Outcome(const Status& s) { return s ? "<ok>" : s.error().String(); }

// Gives the 32 raw bytes of the hash, not hex: the same form a backup appends to each non-empty
// value it stores.
std::string Sha(std::string_view v) {
  std::string d(32, '\0');
  ::SHA256(reinterpret_cast<const unsigned char*>(v.data()), v.size(),
           reinterpret_cast<unsigned char*>(d.data()));
  return d;
}

// A file that cannot be opened reads as empty text, so a comparison with non-empty content fails
// instead of crashing.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- file objects ----

class FileVersionTest : public CenterTest {
 protected:
  // The 1 makes an object of the kind whose backups store its current file as a whole. The rights
  // 0x07 given to rw include writing but share no bit with the 0x60 that deleting versions asks
  // for. The login session names a user but has no object opened.
  void SetUp() override {
    CenterTest::SetUp();
    file = Make(alice, "file", 1);
    Grant(file, rw, 0x07);
    sid = bus->Login(alice);
  }
  // A failed ASSERT leaves only this helper, not the test that called it: the test runs on with
  // the old content and fails at a later comparison.
  void Write(const std::string& data) {
    auto f = center->CreateMFile(file);
    ASSERT_TRUE(f) << Outcome(f.error());
    auto w = (*f)->Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    ASSERT_FALSE(w.err);
    ASSERT_TRUE((*f)->Close());
  }
  // Returns empty text on failure, which equals no version number, so the caller's comparison
  // fails too and no failed result is dereferenced.
  std::string Backup() {
    auto v = center->Backup(alice, file, "memo");
    EXPECT_TRUE(v) << Outcome(v.error());
    return v ? *v : "";
  }
  // A field that does not exist reads as empty text, not as an error; the deletion tests rely on
  // this to see that a version or name is gone.
  std::string Field(const std::string& name) { return *center->GetVerByName(file, name); }
  // Gives the id of the stored content, not the content: the bytes are read through
  // OpenMacFilePath. A version that does not exist fails the test here.
  std::string ContentOf(const std::string& ver) {
    auto id = center->getBackFileID(file, ver);
    EXPECT_TRUE(id) << Outcome(id.error());
    return id ? *id : "";
  }
  // Counts every field of the version hash, the names "last" and "release" as well as the numbers.
  size_t Fields() { return api::GoHkeys(bus->SysDB(), mmpub::MMVersionKey(file))->size(); }
  // The path is relative, so it holds only while the working directory is the one with the
  // center's "mid" directory.
  std::string CurFile() { return ReadAll((fs::path("mid") / file).string()); }

  std::string alice = Uid("alice"), rw = Uid("rw");
  std::string file, sid;
};

TEST_F(FileVersionTest, BackupsNamesAndRestores) {
  Write("one");
  EXPECT_EQ(Backup(), "1");
  size_t fields = Fields();
  // Storing the file adds a reference even when its content is already the last version's. The
  // backup has to take that one back, or the counts would grow with each unchanged backup.
  auto refs = center->GetRef(file);
  EXPECT_EQ(Backup(), "1");  // unchanged: nothing new
  EXPECT_EQ(Fields(), fields);
  EXPECT_EQ(*center->GetRef(file), *refs);
  Write("two");
  EXPECT_EQ(Backup(), "2");
  Write("three");
  EXPECT_EQ(Backup(), "3");
  EXPECT_EQ(Field("last"), "3");
  // The file has been overwritten twice since, but version 1 names its own stored content, which
  // later writes do not touch.
  EXPECT_EQ(ReadAll(center->OpenMacFilePath(ContentOf("1"))), "one");

  struct Case {
    std::string name, ver, want, err;
  } cases[] = {
      {"release", "3", "3", ""},
      {"release", "release", "3", ""},
      {"last", "cur", "3", ""},  // backs up first: unchanged, still 3
      {"release", "2", "2", ""},
      {"last", "bogus", "", "bad version bogus"},
      {"other", "3", "", "version bad param other"},
  };
  // The cases run in order on one object and build on each other: "release" is empty before the
  // first, which sets it to 3; the second reads that 3 back without a write; the fourth moves it
  // back to 2.
  for (const auto& c : cases) {
    auto r = center->MMVersion(sid, file, c.name, c.ver);
    EXPECT_EQ(Outcome(r), c.err.empty() ? "<ok>" : c.err) << c.name << "/" << c.ver;
    if (r) {
      EXPECT_EQ(*r, c.want) << c.name << "/" << c.ver;
    }
  }
  // Still the 2 of the fourth case: a bad version and a bad name are both refused before anything
  // is written.
  EXPECT_EQ(Field("release"), "2");
  // The name is resolved first and the number 3 is stored, so "release" stays at 3 when later
  // backups move "last".
  EXPECT_EQ(*center->MMRelease(sid, file, "last"), "3");
  EXPECT_EQ(Field("release"), "3");
  Write("four");
  // Naming "cur" makes a backup first. The content "four" differs from version 3, so the backup
  // creates version 4 and the name receives that number.
  EXPECT_EQ(*center->MMVersion(sid, file, "last", "cur"), "4");

  // A restore resolves names without permission to back up, so "cur" is no valid source for it.
  EXPECT_EQ(Outcome(center->MMRestore(sid, file, "cur")), "bad version cur");
  // A text of digits passes as a version number without a lookup; that 9 does not exist shows only
  // when its content id is read.
  EXPECT_EQ(Outcome(center->MMRestore(sid, file, "9")), "getBackFileID no version[9]!");
  // "cur" restores through MMVersion, and a version opens read-only as a session.
  ASSERT_EQ(Outcome(center->MMVersion(sid, file, "cur", "3")), "<ok>");
  EXPECT_EQ(CurFile(), "three");
  auto vs = center->OpenMM(alice, file, "2");
  ASSERT_TRUE(vs) << Outcome(vs.error());
  // The session carries the id of version 2's content, not the object's id, so later writes to the
  // object do not change what it reads.
  EXPECT_EQ(FileDataOf(*bus->Session(*vs))->GetFileNameOrID(), ContentOf("2"));

  ASSERT_EQ(Outcome(center->MMRestore(sid, file, "1")), "<ok>");
  EXPECT_EQ(CurFile(), "one");
  // The restore compares both sets of counts and adds or removes the difference, so the object
  // ends with exactly the references version 1 holds.
  EXPECT_EQ(*center->GetRef(file), *center->GetRef(file + "1"));

  // Rights: 0x02 to back up, name and restore.
  std::string reader = Uid("reader");
  // Version 1 exists, so the four refusals below can come only from the right that is lacking.
  Grant(file, reader, 0x04);
  std::string rsid = bus->Login(reader);
  EXPECT_EQ(Outcome(center->Backup(reader, file, "")), "1101:Permission denied");
  EXPECT_EQ(Outcome(center->MMVersion(rsid, file, "last", "1")), "1101:Permission denied");
  EXPECT_EQ(Outcome(center->MMRestore(rsid, file, "1")), "1101:Permission denied");
  EXPECT_EQ(Outcome(center->MMRelease(rsid, file, "1")), "1101:Permission denied");
}

TEST_F(FileVersionTest, EmptyNamesAndOtherKinds) {
  // No backup was made, so "last" is empty. The message ends in a space because the empty value it
  // read is printed there.
  EXPECT_EQ(Outcome(center->MMVersion(sid, file, "release", "last")),
            "getOriginalVerison read last fail ");
  EXPECT_EQ(Outcome(center->MMRestore(sid, file, "release")),
            "getOriginalVerison read release fail ");
  std::string dav = *mmpub::PreProcessMid(*bus, "myhome");
  // Called without the public Backup, which would check rights first; the kind taken from the id
  // is 0, neither file nor database.
  EXPECT_EQ(Outcome(center->backup(alice, dav, "")), "Unknow MiMei type 0");
  ASSERT_TRUE(api::ObjHset(nullptr, bus->SysDB(), mmpub::MMVersionKey(dav), "1", dav));
  EXPECT_EQ(Outcome(center->restore(dav, alice, "1")), "mid " + dav + " bad type 0");
  // The object id needs at least 27 characters, of which the first 27 are used; the user id needs
  // exactly 27.
  EXPECT_EQ(Outcome(makeBranchID("short", alice, 0)), "makeBranchID mid=short");
  EXPECT_EQ(Outcome(makeBranchID(file, "u", 0)), "makeBranchID uid=u");
  // The id follows from object, user and number alone, so the same three give the same branch
  // again.
  EXPECT_EQ(*makeBranchID(file, alice, 0), pub::CreateID(file + alice + "0", 0));
}

TEST_F(FileVersionTest, DeletingVersionsDropsTheirContent) {
  Write("one");
  Backup();
  Write("two");
  Backup();
  Write("three");
  Backup();
  std::string c2 = ContentOf("2"), c3 = ContentOf("3");
  // Restoring version 1 makes the object's own references those of version 1. From here the
  // contents of versions 2 and 3 are held by these versions alone, which the checks for deleted
  // files below depend on.
  ASSERT_TRUE(center->MMRestore(sid, file, "1"));
  ASSERT_TRUE(*center->MMRelease(sid, file, "2") == "2");

  EXPECT_EQ(Outcome(center->DelVers(rw, file, {"last"}).second), "1101:Permission denied");
  // The name "last" stands for two fields, itself and the number it holds: deleting only one would
  // leave a name without a version or a version without its name.
  auto [n, err] = center->DelVers(alice, file, {"last"});
  EXPECT_FALSE(err) << Outcome(err);
  EXPECT_EQ(n, 2);  // "last" and 3
  EXPECT_EQ(Field("last"), "");
  EXPECT_EQ(Field("3"), "");
  EXPECT_FALSE(fs::exists(center->OpenMacFilePath(c3)));  // only version 3 kept it
  EXPECT_TRUE(fs::exists(center->OpenMacFilePath(c2)));
  EXPECT_TRUE(center->GetRef(file + "3")->empty());

  // A version named by "release" takes the name with it.
  auto [n2, err2] = center->DelVers(alice, file, {"", "2"});
  EXPECT_FALSE(err2);
  // The empty text is skipped. The fields removed are "2" and "release", which held 2.
  EXPECT_EQ(n2, 2);
  EXPECT_FALSE(fs::exists(center->OpenMacFilePath(c2)));

  size_t fields = Fields();
  // An empty list means everything: all fields of the hash and the current file as well. The count
  // covers the fields only.
  auto [n3, err3] = center->DelVers(alice, file, {});
  EXPECT_FALSE(err3) << Outcome(err3);
  EXPECT_EQ(n3, int64_t(fields));
  EXPECT_EQ(Fields(), 0u);
  EXPECT_FALSE(fs::exists(fs::path("mid") / file));
  // Now the current file is gone, and so is the error of removing it again.
  EXPECT_TRUE(center->DelVers(alice, file, {"cur"}).second);
}

// Deleting the newest version deletes "last" too; the next backup still takes a number no kept
// version holds, and every kept version reads back as it was made.
TEST_F(FileVersionTest, ABackupAfterDeletionsNeverReplacesAKeptVersion) {
  // The number wanted is one more than the larger of "last" and the highest version kept. In the
  // third case deleting 5 also deletes "last", which leaves version 4: max(0, 4) + 1 = 5. In the
  // fourth "last" is still 3, so the next is 4 although 2 is free.
  struct Case {
    std::string name;
    int made;
    std::vector<std::string> del;
    std::string want;
  } cases[] = {
      {"the newest of three", 3, {"3"}, "3"},
      {"the newest through its name", 3, {"last"}, "3"},
      {"all but one middle version", 5, {"1", "2", "3", "5"}, "5"},
      {"an older one only", 3, {"2"}, "4"},
      {"the newest and the name that followed it", 4, {"4", "last", "3"}, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the fixture's object, so the helpers act on a new one and its versions start at 1
    // again.
    file = Make(alice, "file " + c.name, 1);
    for (int i = 1; i <= c.made; i++) {
      Write("content " + std::to_string(i));
      ASSERT_EQ(Backup(), std::to_string(i));
    }
    auto [n, err] = center->DelVers(alice, file, c.del);
    ASSERT_FALSE(err) << Outcome(err);
    // Taken after the deletion and before the next backup, so a kept version that the backup
    // replaced would differ from its entry here.
    std::map<std::string, std::string> kept;
    for (int i = 1; i <= c.made; i++)
      if (!Field(std::to_string(i)).empty())
        kept[std::to_string(i)] = ReadAll(center->OpenMacFilePath(ContentOf(std::to_string(i))));
    Write("new content");
    EXPECT_EQ(Backup(), c.want);
    EXPECT_EQ(Field("last"), c.want);
    EXPECT_EQ(kept.count(c.want), 0u);
    for (const auto& [v, content] : kept) {
      EXPECT_EQ(ReadAll(center->OpenMacFilePath(ContentOf(v))), content) << "version " << v;
      EXPECT_EQ(content, "content " + v);
    }
    EXPECT_EQ(ReadAll(center->OpenMacFilePath(ContentOf(c.want))), "new content");
    // Restoring a kept version gives its content back.
    if (!kept.empty()) {
      // The map sorts its keys as text; with at most five versions the first key is also the
      // lowest number.
      ASSERT_EQ(Outcome(center->MMRestore(sid, file, kept.begin()->first)), "<ok>");
      EXPECT_EQ(CurFile(), kept.begin()->second);
    }
  }
}

TEST_F(FileVersionTest, VersionListNeedsASessionOnThisObject) {
  Write("one");
  Backup();
  // Only a session that opened an object carries the object id and rights that the list checks; a
  // plain login has neither.
  auto s = center->OpenMM(alice, file, "cur");
  ASSERT_TRUE(s);
  auto vers = center->GetMiMeiVers(*s, file);
  ASSERT_TRUE(vers) << Outcome(vers.error());
  // The list gives the raw field names of the version hash, so names stand in it beside the
  // numbers.
  EXPECT_NE(std::find(vers->begin(), vers->end(), "last"), vers->end());
  std::string other = Make(alice, "other", 1);
  auto os = center->OpenMM(alice, other, "cur");
  ASSERT_TRUE(os);
  // This session may read its own object, but its object id is not the one asked for.
  EXPECT_EQ(Outcome(center->GetMiMeiVers(*os, file)), "Forbidden operation!");
  EXPECT_EQ(Outcome(center->GetMiMeiVers(sid, file)), "Forbidden operation!");  // no MMInfo
}

TEST_F(FileVersionTest, VersionsSurviveARestart) {
  Write("one");
  Backup();
  Write("two");
  Backup();
  Restart();
  EXPECT_EQ(*center->GetVerByName(file, "last"), "2");
  Write("three");
  // The next number comes from the stored version hash and not from memory, so it goes on at 3
  // after the restart.
  EXPECT_EQ(*center->Backup(alice, file, ""), "3");
  EXPECT_EQ(ReadAll(center->OpenMacFilePath(ContentOf("1"))), "one");
}

// A tree object rewritten to version 1 while its loaded tree has a save pending: the rewrite
// stays, the loaded tree shows version 1, and the references are version 1's.
TEST_F(FileVersionTest, RewritingALoadedTreeToAVersionStays) {
  // Each case is one way to put version 1 over the current file; all three must cope with a tree
  // that is loaded and has changes not yet saved.
  struct Case {
    std::string name;
    std::function<Status(const std::string& tree)> rewrite;
  };
  std::string fsid = *center->OpenMM(alice, file, "cur");  // any session that may write
  Case cases[] = {
      {"MMRestore", [&](const std::string& t) { return center->MMRestore(sid, t, "1"); }},
      {"MMVersion cur",
       [&](const std::string& t) -> Status {
         // MMVersion gives a text, empty for "cur"; only its success matters here.
         auto r = center->MMVersion(sid, t, "cur", "1");
         if (!r) return pub::Fail(r.error());
         return {};
       }},
      {"MFCopy", [&](const std::string& t) { return center->MFCopy(fsid, t, t, "1"); }},
  };
  auto& m = center->MMFS();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tree = Make(alice, "tree " + c.name, 1);
    {
      auto t = EmptyTree(m, tree, "t");
      PutFile(t, "f", "one");
      m.RunQueuedVerifyTasks();
      // A backup copies the current file, so the tree has to be saved into it first, or version 1
      // would lack "f".
      m.PollSaves(true);
      ASSERT_EQ(*center->Backup(alice, tree, ""), "1");
      PutFile(t, "g", "two");  // after version 1, its save still pending
      m.RunQueuedVerifyTasks();
    }
    std::string v1 = ReadAll(center->OpenMacFilePath(*center->getBackFileID(tree, "1")));
    ASSERT_EQ(Outcome(c.rewrite(tree)), "<ok>");
    // Runs any save still waiting after the rewrite. A tree that had kept its old root would now
    // write "g" back over the restored file.
    m.PollSaves(true);
    EXPECT_EQ(ReadAll((fs::path("mid") / tree).string()), v1);
    auto t = *m.LoadMTreeFSByID(tree);
    EXPECT_EQ(t->Root()->findSub("g"), nullptr);
    ASSERT_NE(t->Root()->findSub("f"), nullptr);
    // One reference to the content of "f" and none to that of "g", which was counted only after
    // version 1.
    EXPECT_EQ(*center->GetRef(tree), (api::RefCounts{{t->Root()->findSub("f")->data.id, 1}}));
    auto f = t->OpenFile("f", kORdOnly, 0);
    ASSERT_TRUE(f) << Outcome(f.error());
    // The buffer is larger than the content, so the text is cut to the number of bytes read before
    // it is compared.
    std::string got(8, '\0');
    auto r = (*f)->Read(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    EXPECT_EQ(got.substr(0, r.n), "one");
    ASSERT_TRUE((*f)->Close());
  }
}

// ---- database objects ----

class DbVersionTest : public CenterTest {
 protected:
  // The 2 makes a database object: its backups copy changes from the live database and its version
  // numbers are sequences.
  void SetUp() override {
    CenterTest::SetUp();
    db = Make(alice, "db", 2);
    sid = bus->Login(alice);
  }
  // Selected with false, a database that was never written can be used at once; with true it is
  // "not exist". This is the object's own database, which "cur" sessions write unless a stored
  // field names another.
  std::shared_ptr<dbpub::IKvDb> Live() { return *bus->Select(db, false); }
  // Each put takes one sequence of the database, also when the key exists, so the tests can work
  // out version numbers by counting writes.
  void Put(const std::string& k, const std::string& v) { ASSERT_TRUE(Live()->Put(k, v)); }
  std::string Backup() {
    auto v = center->Backup(alice, db, "");
    EXPECT_TRUE(v) << Outcome(v.error());
    return v ? *v : "";
  }
  // All versions of the object made by later backups stay in the branch that "last" leads to, so
  // this one id serves to view older versions too. It needs a backup to exist.
  std::string Branch() { return *center->getBackFileID(db, *center->GetVerByName(db, "last")); }
  std::map<std::string, std::string> View(const std::string& ver) {
    auto v = center->getKvDbByDbID(Branch() + ".db", ver);
    EXPECT_TRUE(v) << Outcome(v.error());
    return Dump(**v);
  }
  // Keys and values are copied out before the iterator moves on. The error is checked after the
  // loop because an iterator that stops on a failure would otherwise look like a smaller database.
  static std::map<std::string, std::string> Dump(dbpub::IKvDbReadApi& d) {
    std::map<std::string, std::string> out;
    auto it = d.NewIterator("", "");
    for (bool on = it->First(); on; on = it->Next()) out[std::string(it->Key())] = it->Value();
    EXPECT_FALSE(it->Error());
    return out;
  }
  std::string alice = Uid("alice");
  std::string db, sid;
};

TEST_F(DbVersionTest, VersionsAreSequencesAndViewsKeepTheirState) {
  EXPECT_EQ(Outcome(center->Backup(alice, db, "")), "not exist");  // never written
  // Twelve puts on seven keys: the version is 12, the last sequence, and not the number of keys or
  // of backups.
  for (int i = 0; i < 12; i++) Put("k" + std::to_string(i % 7), "a" + std::to_string(i));
  EXPECT_EQ(Backup(), "12");
  // The last version equals the database's last sequence, so the backup returns 12 without opening
  // the backup store.
  EXPECT_EQ(Backup(), "12");
  // The first backup finds no branch and makes the one numbered 0; later backups take the id from
  // the last version.
  EXPECT_EQ(Branch(), *makeBranchID(db, alice, 0));
  EXPECT_TRUE(fs::exists(fs::path(center->OpenMacFilePath(Branch() + ".db")) / "bolt.db"));
  auto at12 = Dump(*Live());
  for (int i = 12; i < 20; i++) Put("k" + std::to_string(i % 9), "b" + std::to_string(i));
  // The eight puts above bring the sequence to 20, and the deletion takes 21. It is copied as a
  // change with an empty record, and the view of 21 must not show the key.
  ASSERT_TRUE(Live()->Delete("k0"));
  EXPECT_EQ(Backup(), "21");
  EXPECT_EQ(View("12"), at12);
  auto at21 = Dump(*Live());
  EXPECT_EQ(View("21"), at21);
  EXPECT_EQ(at21.count("k0"), 0u);

  // A session on 12 still sees 12.
  auto vs = center->OpenMM(alice, db, "12");
  ASSERT_TRUE(vs) << Outcome(vs.error());
  auto h = center->getKvDbByDbID(TextOf(*bus->Session(*vs), "dbID"), "12");
  ASSERT_TRUE(h);
  EXPECT_EQ(Dump(**h), at12);

  // Restore 12: the live database reads as the view, later backups show it, older views stand.
  ASSERT_EQ(Outcome(center->MMRestore(sid, db, "12")), "<ok>");
  EXPECT_EQ(Dump(*Live()), at12);
  std::string next = Backup();
  // Compared as numbers, not as text. The restore wrote its differences as new changes, so their
  // sequences lie above 21 although the content is that of version 12.
  EXPECT_GT(std::stoull(next), 21u);
  EXPECT_EQ(View(next), at12);
  EXPECT_EQ(View("21"), at21);
  EXPECT_EQ(View("12"), at12);

  // Names, and "cur" of a database object deletes nothing.
  EXPECT_EQ(*center->MMVersion(sid, db, "release", "21"), "21");
  // For a database "cur" names no file and no version field, so the call succeeds and counts 0.
  auto [n, err] = center->DelVers(alice, db, {"cur"});
  EXPECT_FALSE(err) << Outcome(err);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(View("21"), at21);

  Restart();
  EXPECT_EQ(*center->GetVerByName(db, "last"), next);
  EXPECT_EQ(View("21"), at21);
  Put("after", "restart");
  auto more = center->Backup(alice, db, "");
  ASSERT_TRUE(more) << Outcome(more.error());
  EXPECT_EQ(View(*more).at("after"), "restart");
}

TEST_F(DbVersionTest, OpeningAVersionThatIsGoneIsRefusedByName) {
  Put("k", "one");
  ASSERT_EQ(Backup(), "1");
  Put("k", "two");
  ASSERT_EQ(Backup(), "2");
  auto [n, err] = center->DelVers(alice, db, {"1"});
  ASSERT_FALSE(err) << Outcome(err);
  // Version 1 was deleted, 7 was never made and "x" is no number: all three get the same refusal,
  // which names the version asked for.
  for (std::string ver : {"1", "7", "x"})
    EXPECT_EQ(Outcome(center->OpenMM(alice, db, ver)), "no version[" + ver + "] of " + db);
  auto kept = center->OpenMM(alice, db, "2");
  ASSERT_TRUE(kept) << Outcome(kept.error());
  // Both versions lie in one store; deleting the field of version 1 leaves the records version 2
  // reads.
  EXPECT_EQ(View("2"), (std::map<std::string, std::string>{{"k", "two"}}));
}

TEST_F(DbVersionTest, BackupAndRestoreFollowTheUsersCurrentDatabase) {
  // The author's field of "cur" + object names another database: sessions on "cur" write
  // there, so backups read it and restores write it; the object's own database stays unmade.
  std::string other = pub::CreateID("another database", 0);
  ASSERT_TRUE(api::ObjHset(nullptr, bus->SysDB(), "cur" + db, alice, other));
  auto vs = center->OpenMM(alice, db, "cur");
  ASSERT_TRUE(vs) << Outcome(vs.error());
  EXPECT_EQ(TextOf(*bus->Session(*vs), "dbID"), other);
  auto live = *bus->Select(other, false);
  ASSERT_TRUE(live->Put("k", "one"));
  EXPECT_EQ(Backup(), "1");
  EXPECT_EQ(View("1"), (std::map<std::string, std::string>{{"k", "one"}}));
  ASSERT_TRUE(live->Put("k", "two"));
  ASSERT_TRUE(live->Put("j", "x"));
  // The two puts took sequences 2 and 3 of the other database, whose numbers the versions follow.
  EXPECT_EQ(Backup(), "3");
  ASSERT_EQ(Outcome(center->MMRestore(sid, db, "1")), "<ok>");
  // The restore sets "k" back and also deletes "j", which version 1 does not have.
  EXPECT_EQ(Dump(*live), (std::map<std::string, std::string>{{"k", "one"}}));
  EXPECT_EQ(Outcome(bus->Select(db, true)), "not exist");
  // A stored name that is no id reaches no database.
  ASSERT_TRUE(api::ObjHset(nullptr, bus->SysDB(), "cur" + db, alice, std::string("../x")));
  EXPECT_EQ(Outcome(center->Backup(alice, db, "")), "bad id ../x");
  EXPECT_EQ(Outcome(center->MMRestore(sid, db, "1")), "bad id ../x");
}

TEST_F(DbVersionTest, AnInconsistentVersionHashIsRefused) {
  Put("k", "v");
  ASSERT_TRUE(
      api::ObjHset(nullptr, bus->SysDB(), mmpub::MMVersionKey(db), "last", std::string("5")));
  // "last" names 5 but there is no field 5, so the number is not 0 while the branch is empty. The
  // backup refuses rather than start a new branch in the middle of the numbering.
  EXPECT_EQ(Outcome(center->Backup(alice, db, "")), "begin=0");
  // A stored branch that is no id reaches no path.
  ASSERT_TRUE(api::ObjHset(nullptr, bus->SysDB(), mmpub::MMVersionKey(db), "5",
                           std::string("../../../../../../../../tmp/x")));
  EXPECT_EQ(Outcome(center->Backup(alice, db, "")), "invalid file name");
  // A version field the next backup would take, holding another branch, stays as it is.
  ASSERT_TRUE(
      api::ObjHset(nullptr, bus->SysDB(), mmpub::MMVersionKey(db), "last", std::string("")));
  std::string other = pub::CreateID("another branch", 0);
  ASSERT_TRUE(api::ObjHset(nullptr, bus->SysDB(), mmpub::MMVersionKey(db), "1", other));
  // With "last" empty the backup starts from 0 and reaches sequence 1, but field 1 already holds
  // another id. It fails before it writes that field or "last".
  EXPECT_EQ(Outcome(center->Backup(alice, db, "")),
            "backupModifyInfo version[1] of " + db + " exists");
  EXPECT_EQ(*center->GetVerByName(db, "1"), other);
}

TEST_F(DbVersionTest, WritesDuringABackupBelongToTheNextVersion) {
  // Two puts give version 2, and the view then holds "x" and "k0", the start from which the loop
  // below counts.
  Put("x", "0");
  Put("k0", "0");
  ASSERT_EQ(Backup(), "2");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // k<i> first, then x = i: every state has x = the newest k or the one before.
    for (int i = 1; i <= 1500; i++) {
      if (!Live()->Put("k" + std::to_string(i), std::to_string(i))) break;
      if (!Live()->Put("x", std::to_string(i))) break;
    }
    done = true;
  });
  int checks = 0;
  for (bool last = false; !last; checks++) {
    // Read before the backup starts, so once it is true one more full backup still runs and sees
    // everything the writer wrote.
    last = done;
    std::string v = Backup();
    auto view = View(v);
    // With x, k0, k1 and k2 in the view the size is 4, and the newest is k2.
    int newest = int(view.size()) - 2;  // keys k0..k<newest> and x
    int x = std::stoi(view.at("x"));
    // The snapshot may fall between the two puts of one step, so x may be one behind. Values read
    // outside the snapshot could break this relation.
    EXPECT_TRUE(x == newest || x == newest - 1) << "version " << v << " x=" << x << " k=" << newest;
    EXPECT_EQ(view.count("k" + std::to_string(newest)), 1u) << v;
  }
  writer.join();
  // At least two rounds mean that the first backup began while the writer was not yet done.
  EXPECT_GE(checks, 2);
}

TEST_F(DbVersionTest, ABackupKilledMidwayKeepsOlderVersionsAndTheNextOneCompletes) {
  Put("old", "1");
  ASSERT_EQ(Backup(), "1");
  auto before = View("1");
  dbpub::Batch big;
  // The 10000 keys take sequences 2 to 10001 although they go in one write. At 4096 changes per
  // batch the copy needs three: 4096, 4096 and 1808.
  for (int i = 0; i < 10000; i++) big.Put("key" + std::to_string(i), std::string(100, 'v'));
  ASSERT_TRUE(Live()->Write(big));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child works on its copy of the open center and leaves through _exit, so it runs no
    // destructors and none of the remaining tests.
    auto v = center->Backup(alice, db, "");
    ::_exit(v ? 0 : 1);
  }
  // The copy goes in batches of the file's transactions: killed well inside its run (seconds
  // for these keys), some batches stand and the next backup copies their changes again.
  ::usleep(300 * 1000);
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child that finished would have written the version, and the checks below would say nothing
  // about a broken copy.
  ASSERT_TRUE(WIFSIGNALED(st)) << "the backup ended before the kill";
  Restart();
  // "last" is written only after all batches and the tree are committed, so a killed backup leaves
  // it at 1.
  EXPECT_EQ(*center->GetVerByName(db, "last"), "1");
  EXPECT_EQ(View("1"), before);
  std::string v = Backup();
  EXPECT_EQ(v, "10001");
  auto after = View(v);
  // The 10000 new keys and "old".
  EXPECT_EQ(after.size(), 10001u);
  EXPECT_EQ(after.at("key9999"), std::string(100, 'v'));
}

// Killed at several moments of a backup that copies several batches, with the keys changed
// again before the next one: every version reads as the database was, and Go's bbolt finds
// the file sound and the tree that of its change records.
TEST_F(DbVersionTest, BackupsKilledBetweenBatchesLeaveNoMixedVersion) {
  const std::string checker = BOLTCHECK;
  Put("old", "1");
  ASSERT_EQ(Backup(), "1");
  // What each version must show, by number; every round adds one and reads all of them again.
  std::map<std::string, std::map<std::string, std::string>> kept{{"1", View("1")}};
  for (int round = 0; round < 3; round++) {
    dbpub::Batch big;
    // 7 and 12000 have no common factor, so the 9000 keys of a round are distinct. About a quarter
    // of the range is left out each time, and those keys keep what earlier rounds wrote.
    for (int i = 0; i < 9000; i++)
      big.Put("key" + std::to_string((i * 7 + round) % 12000), "r" + std::to_string(round));
    ASSERT_TRUE(Live()->Write(big));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto v = center->Backup(alice, db, "");
      ::_exit(v ? 0 : 1);
    }
    ::usleep((150 + 200 * round) * 1000);
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    Restart();
    // Changed again before the next backup: what the killed one copied is no key's newest.
    for (int i = 0; i < 500; i++)
      Put("key" + std::to_string(i * 3), "again" + std::to_string(round));
    std::string v = Backup();
    // Nothing writes after the backup, so the live database is exactly what the new version must
    // show.
    kept[v] = Dump(*Live());
    for (const auto& [ver, want] : kept) EXPECT_EQ(View(ver), want) << "version " << ver;
  }
  // Only the check of the tree is skipped; the versions have been compared by now.
  if (checker.empty() || !fs::exists(checker)) GTEST_SKIP() << "the bbolt checker was not built";
  std::string file = (fs::path(center->OpenMacFilePath(Branch() + ".db")) / "bolt.db").string();
  auto r = tests::RunCommand(checker + " mactree " + file);
  ASSERT_TRUE(r.ok()) << r.output;
  std::istringstream in(r.output);
  std::string tag, root, stored, nodes, bad;
  // Starts at -1, so output that is cut short leaves a value that fails the check for 0.
  int64_t checked = 0, differing = -1;
  in >> tag >> root >> tag >> stored >> nodes >> checked >> bad >> differing;
  EXPECT_EQ(root, stored) << r.output;
  EXPECT_EQ(differing, 0) << r.output;
}

// A restore of more differences than it holds in memory goes as one large write of the store:
// exact, and a restore killed at any moment leaves the old state or the restored one whole.
TEST_F(DbVersionTest, ALargeRestoreIsExactAndWholeOrNothing) {
  // Sized to pass the 8 MiB of differences a restore holds. Going back needs the 100 changed even
  // keys and the 50 deleted odd keys, 150 values of 64 KiB or about 9.8 million bytes, besides
  // deleting the 50 new keys. With smaller values the test would take the in-memory path.
  std::string big(64 << 10, 'a');
  for (int i = 0; i < 200; i++) Put("k" + std::to_string(i), big + std::to_string(i));
  std::string v1 = Backup();
  auto at1 = View(v1);
  std::string other(64 << 10, 'b');
  for (int i = 0; i < 200; i += 2) Put("k" + std::to_string(i), other);
  for (int i = 0; i < 50; i++) ASSERT_TRUE(Live()->Delete("k" + std::to_string(i * 4 + 1)));
  for (int i = 0; i < 50; i++) Put("new" + std::to_string(i), other);
  auto changed = Dump(*Live());
  // Each round kills at a later moment, to hit different stages of the write.
  for (int delay : {20, 80, 200, 600}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = center->MMRestore(sid, db, v1);
      ::_exit(s ? 0 : 1);
    }
    ::usleep(delay * 1000);
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    Restart();
    sid = bus->Login(alice);
    auto now = Dump(*Live());
    // Any mixture of the two states fails: the differences must appear together or not at all.
    EXPECT_TRUE(now == changed || now == at1)
        << "killed after " << delay << " ms: " << now.size() << " keys";
    // Once the restore has gone through there are no differences left for a later round to
    // interrupt.
    if (now == at1) break;
  }
  // Runs to its end in this process, and must give the exact state from whichever of the two
  // states the rounds left.
  ASSERT_EQ(Outcome(center->MMRestore(sid, db, v1)), "<ok>");
  EXPECT_EQ(Dump(*Live()), at1);
  // The restored state is a change like any other: the next version shows it.
  EXPECT_EQ(View(Backup()), at1);
}

// Go's bbolt reads our backup file and recomputes the tree from the change records alone.
TEST_F(DbVersionTest, TheBboltCheckerAgreesWithTheTree) {
  const std::string checker = BOLTCHECK;
  if (checker.empty() || !fs::exists(checker)) GTEST_SKIP() << "the bbolt checker was not built";
  // The rounds make 40, 57 and 74 puts and one deletion each, 174 sequences in all. With a backup
  // after each round, the tree is continued twice and not built in one go.
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 40 + 17 * round; i++)
      Put("k" + std::to_string(i % 23), "r" + std::to_string(round) + "-" + std::to_string(i));
    ASSERT_TRUE(Live()->Delete("k3"));
    Backup();
  }
  std::string file = (fs::path(center->OpenMacFilePath(Branch() + ".db")) / "bolt.db").string();
  auto r = tests::RunCommand(checker + " mactree " + file);
  ASSERT_TRUE(r.ok()) << r.output;
  std::istringstream in(r.output);
  std::string tag, root, stored, nodes, bad;
  int64_t checked = 0, differing = -1;
  in >> tag >> root >> tag >> stored >> nodes >> checked >> bad >> differing;
  EXPECT_EQ(root, stored) << r.output;
  // 32 bytes written as hex digits; this also rules out that the two roots agree because both are
  // empty.
  EXPECT_EQ(root.size(), 64u) << r.output;
  EXPECT_GT(checked, 30);
  EXPECT_EQ(differing, 0) << r.output;
}

// ---- the hash tree ----

class TreeTest : public ::testing::Test {
 protected:
  // These tests work on a bare store without a center, so records and nodes can be set and damaged
  // directly.
  void SetUp() override { store = *mmdb::boltdb::OpenBolt(dir_.Path()); }
  void TearDown() override { (void)store->Close(); }
  // Records for sequences 1..n: gaps at multiples of 7, empty values at multiples of 4.
  static void Fill(platform::bolt::Bucket& b, uint64_t from, uint64_t to) {
    // The end is exclusive, as in travelMac: a database at sequence c is covered with end c + 1.
    for (uint64_t s = from; s < to; s++) {
      if (s % 7 == 0) continue;
      std::string key = "key" + std::to_string(s);
      ASSERT_TRUE(b.Put(dbpub::MakeBackupDBUpdateKey(s), key));
      std::string v = s % 4 == 0 ? "" : "value" + std::to_string(s);
      // The same layout a backup writes: the value followed by its hash, or nothing at all for an
      // empty value.
      ASSERT_TRUE(b.Put(dbpub::MakeBackupDBDataKey(key, s), v.empty() ? v : v + Sha(v)));
    }
  }
  // The tree by its definition, from the records alone.
  static std::string Leaf(uint64_t s) {
    // A sequence without a change record still takes its place in the tree as 32 zero bytes, which
    // differs from the hash that stands for an empty value.
    if (s % 7 == 0) return std::string(32, '\0');
    return s % 4 == 0 ? Sha("") : Sha("value" + std::to_string(s));
  }
  // A node at level 0 hashes the leaves p + 1 to p + 5, a higher one the nodes of its five
  // children, each 5^level leaves wide. Children that would start at or past the end are left out,
  // not filled up: with end 6, level 1 at position 0 has a single child, holding leaves 1 to 5.
  static std::string Node(int level, uint64_t p, uint64_t end) {
    std::string cat;
    uint64_t child = 1;
    for (int i = 0; i < level; i++) child *= 5;
    for (uint64_t j = 0; j < 5; j++) {
      if (level == 0) {
        if (p + j + 1 < end) cat += Leaf(p + j + 1);
      } else if (p + j * child + 1 < end) {
        cat += Node(level - 1, p + j * child, end);
      }
    }
    return Sha(cat);
  }
  // Runs the work in one transaction and commits it afterwards. An ASSERT that fails inside the
  // work leaves only that function, so the commit still takes place.
  template <class F>
  void Update(F f) {
    auto tx = store->Begin(true);
    ASSERT_TRUE(tx);
    auto b = tx->CreateBucketIfNotExists("sysdb");
    ASSERT_TRUE(b);
    f(*b);
    ASSERT_TRUE(tx->Commit());
  }
  tests::TempDir dir_{"tree"};
  std::shared_ptr<mmdb::boltdb::Bolt> store;
};

TEST_F(TreeTest, LevelsAndRoots) {
  struct Case {
    uint64_t end;
    size_t levels;
  } cases[] = {{2, 1}, {5, 1}, {6, 2}, {26, 3}, {125, 3}, {126, 4}};
  // The tree gains a level as soon as leaf 5, 25 or 125 exists. The end is exclusive, so end 5 has
  // four leaves and one level, end 6 has five leaves and two, and 125 and 126 lie on either side
  // of the step to four.
  for (const auto& c : cases) {
    Update([&](platform::bolt::Bucket& b) {
      Fill(b, 1, c.end);
      auto root = travelMac(b, 0, c.end);
      ASSERT_TRUE(root) << Outcome(root.error());
      EXPECT_EQ(*root, Node(int(c.levels) - 1, 0, c.end)) << c.end;
      // The entry at position 0 holds one hash per level, lowest first, so its last one is the
      // root.
      EXPECT_EQ(getMacs(b, 0)->size(), c.levels) << c.end;
      EXPECT_EQ(*root, getMacs(b, 0)->back());
      // Nodes are stored at multiples of 5. They are removed so that the next case cannot pass on
      // hashes this one left.
      ASSERT_TRUE(b.Delete(dbpub::MakeMacNodeKey(0)));  // next case starts fresh at 0
      for (uint64_t p = 5; p < 130; p += 5) (void)b.Delete(dbpub::MakeMacNodeKey(p));
    });
  }
  // end 5: the hash of the leaves 1 to 4.
  Update([&](platform::bolt::Bucket& b) {
    EXPECT_EQ(*travelMac(b, 0, 5), Sha(Leaf(1) + Leaf(2) + Leaf(3) + Leaf(4)));
  });
}

TEST_F(TreeTest, ContinuingGivesTheRootOfOneUpdate) {
  std::string once, steps;
  Update([&](platform::bolt::Bucket& b) {
    Fill(b, 1, 141);
    once = *travelMac(b, 0, 141);
  });
  tests::TempDir other{"tree2"};
  auto s2 = *mmdb::boltdb::OpenBolt(other.Path());
  {
    auto tx = s2->Begin(true);
    auto b = *tx->CreateBucketIfNotExists("sysdb");
    uint64_t last = 0;
    // Includes a step of a single sequence, 27 to 28, and ends that fall inside groups of five, so
    // that partly filled nodes have to be completed later.
    for (uint64_t end : {4, 13, 27, 28, 100, 141}) {
      Fill(b, last == 0 ? 1 : last, end);
      auto r = travelMac(b, last, end);
      ASSERT_TRUE(r) << Outcome(r.error());
      steps = *r;
      // The last sequence covered, which is what a backup passes as its start. The next Fill
      // writes that record once more with the same content.
      last = end - 1;
    }
    ASSERT_TRUE(tx->Commit());
  }
  (void)s2->Close();
  EXPECT_EQ(steps, once);
  // 140 leaves lie between 125 and 625, so the root is at level 3, the fourth level.
  EXPECT_EQ(once, Node(3, 0, 141));
}

TEST_F(TreeTest, DamagedRecordsFailTheUpdate) {
  Update([&](platform::bolt::Bucket& b) {
    Fill(b, 1, 30);
    // The change record of sequence 3 stays, so the update must stop at the missing data instead
    // of treating 3 as a gap.
    ASSERT_TRUE(b.Delete(dbpub::MakeBackupDBDataKey("key3", 3)));
    EXPECT_EQ(Outcome(travelMac(b, 0, 30)), "getLeafMac no data record for seq 3");
    Fill(b, 1, 30);
    // Empty hash lists at 25 and 0 do no harm to an update from 0, which computes these nodes
    // again. An update from 26 builds on the stored hashes at 0 and has to refuse when they are
    // missing.
    ASSERT_TRUE(setMacs(b, 25, {}));
    ASSERT_TRUE(setMacs(b, 0, {}));
    EXPECT_TRUE(travelMac(b, 0, 30));
    ASSERT_TRUE(setMacs(b, 0, {}));
    EXPECT_EQ(Outcome(travelMac(b, 26, 30)), "len(fatherMacs 0) < level 2");
  });
}

}  // namespace
}  // namespace tavmira::mimei::testing
