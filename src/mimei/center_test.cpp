// Objects, rights, update times, database sessions and the opener of file sessions.
#include <thread>

#include "api/adapters.h"
#include "mimei/center_fixture_test.h"
#include "mimei/mmdb/backup.h"
#include "mimei/mmdb/boltdb/boltdb.h"
#include "pub/format.h"
#include "pub/json.h"

namespace tavmira::mimei::testing {
namespace {

// Three creations with the same author, app, ext, mark and kind must all lead to one id. A direct
// second call reports the duplicate as an error yet still fills in the id and the record; MMCreate
// turns that same outcome into success.
TEST_F(CenterTest, CreatingTwiceGivesTheSameObjectAndMMCreateCountsItAsSuccess) {
  std::string alice = Uid("alice");
  auto [a, e1] = center->CreateMiMei(alice, "app", "txt", "m1", 1, 0x1234, false);
  ASSERT_FALSE(e1) << Text(e1);
  EXPECT_EQ(a.info->Right, mmpub::kDefaultRights);  // the argument is not used
  auto [b, e2] = center->CreateMiMei(alice, "app", "txt", "m1", 1, mmpub::kDefaultRights, false);
  EXPECT_TRUE(mmpub::ErrMiMeiExists->Is(e2));
  EXPECT_EQ(Text(e2), pub::Sprintf("30001:MiMei mid[%s] Exsit", a.id));
  EXPECT_EQ(b.id, a.id);
  ASSERT_TRUE(b.info);
  EXPECT_EQ(b.info->Mark, "m1");

  // MMCreate takes the author from the session's "userid", and it leaves the object's MMInfo in
  // that session. The 0x99 passed here has no effect: the session shows 0x67, the author's right.
  std::string sid = bus->Login(alice);
  auto id = center->MMCreate(sid, "app", "txt", "m1", 1, 0x99);
  ASSERT_TRUE(id) << Text(id.error());
  EXPECT_EQ(*id, a.id);
  auto info = MMInfoOf(*bus->Session(sid));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->MId, a.id);
  EXPECT_EQ(info->Right, 0x67);
  EXPECT_EQ(info->Author, alice);

  // Stored straight in the database, with the default word, whatever the caller asked.
  auto stored = mmpub::ReadMiMeiInfoFromDb(a.id, bus->SysDB());
  ASSERT_TRUE(stored);
  // The word holds one byte per role, lowest byte first: 0x07276700 gives role 0 the byte 0x00,
  // role 1 0x67, role 2 0x27 and role 3 0x07. RightsTable checks these same bytes through scores.
  EXPECT_EQ((*stored)->Right, 0x7276700u);
  auto members = api::GoZrange(bus->SysDB(), "user2mm" + alice, 0, -1);
  ASSERT_TRUE(members);
  // A single entry after three creation calls: the repeats add nothing to the author's list. Its
  // score is the creation time in seconds.
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].Member, a.id);
  EXPECT_EQ((*members)[0].Score, a.info->Create.Unix);

  // The session exists but its "userid" is empty, which FakeBus::GetUidFromSession answers with
  // ErrSidNotSafe.
  auto anon = center->MMCreate(bus->Login(""), "app", "txt", "m2", 1, 0);
  ASSERT_FALSE(anon);
  EXPECT_TRUE(pub::ErrSidNotSafe->Is(anon.error()));
}

// With "{{auto}}" equal arguments no longer give equal ids, while the record keeps the literal
// mark. The last argument of CreateMiMei decides whether the mark can be found through
// GetMarkByIndex.
TEST_F(CenterTest, AutoMarksGiveFreshIdsAndOnlyFlaggedObjectsAreIndexed) {
  std::string alice = Uid("alice");
  auto [a, e1] = center->CreateMiMei(alice, "", "mmtree", "{{auto}}", 1, 0, false);
  auto [b, e2] = center->CreateMiMei(alice, "", "mmtree", "{{auto}}", 1, 0, false);
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ((*center->ReadMiMeiInfo(b.id))->Mark, "{{auto}}");

  auto [c, e3] = center->CreateMiMei(alice, "", "app", "appid-1", 1, 0, true);
  ASSERT_FALSE(e3);
  // Created without the index flag, so "appid-2" must be absent from the marks read next although
  // author, app and ext match those of "appid-1".
  ASSERT_TRUE(center->MMCreate(bus->Login(alice), "", "app", "appid-2", 1, 0));
  auto marks = center->GetMarkByIndex(alice, "", "app");
  ASSERT_TRUE(marks);
  EXPECT_EQ(*marks, std::vector<std::string>{"appid-1"});

  // An empty app is accepted above because the author is given; with both empty the creation is
  // refused.
  auto none = center->CreateMiMei("", "", "x", "y", 1, 0, false);
  EXPECT_EQ(Text(none.second), "appid and uid is null");
}

TEST_F(CenterTest, ReadMiMeiInfoRefusesBadIdsAndNeverCachesAMiss) {
  // Ids are 27 characters long, so these two lengths sit just below and just above the valid one.
  for (std::string id : {std::string(26, 'A'), std::string(28, 'A')}) {
    auto r = center->ReadMiMeiInfo(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(Text(r.error()), "mid=" + id);
  }
  // CreateMID computes the id without storing a record, so the id is well formed but unknown.
  // Reading it twice shows that the first miss does not change the second answer.
  auto mid = *mmpub::CreateMID(Uid("bob"), "app", "ext", "later", 1);
  for (int i = 0; i < 2; i++) {
    auto r = center->ReadMiMeiInfo(mid);
    ASSERT_FALSE(r);
    EXPECT_TRUE(mmpub::ErrNoMiMei->Is(r.error()));
  }
  // Written behind the center's back: the next read finds it, since the miss was not kept.
  mmpub::MiMeiInfo info;
  info.Author = Uid("bob");
  info.Right = mmpub::kDefaultRights;
  ASSERT_TRUE(api::ObjHset(nullptr, bus->SysDB(), mmpub::kMMInfoKey, mid, info));
  auto r = center->ReadMiMeiInfo(mid);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Author, Uid("bob"));
}

// Scores from 0x100 up name a role whose byte is looked up in the object's word; 0x04 is taken as
// the right itself. For example 0x200 is role 2, byte 0x27. Role 8 lies beyond the four bytes of
// the word and yields 0, as does a user without an entry under this word.
TEST_F(CenterTest, RightsTable) {
  std::string alice = Uid("alice");
  std::string mid = Make(alice, "rights", 1);
  struct Case {
    std::string name;
    int64_t score;  // < 0: no entry
    uint8_t want;
  };
  std::vector<Case> cases = {{"role1", 0x100, 0x67},   {"role2", 0x200, 0x27},
                             {"role3", 0x300, 0x07},   {"role8", 0x800, 0},
                             {"readonly", 0x04, 0x04}, {"noentry", -1, 0}};
  for (const auto& c : cases) {
    std::string uid = Uid(c.name);
    // Grant writes straight to the database and does not go through the center, so it has to come
    // before the first cached read of that user. Each case uses its own user for the same reason.
    if (c.score >= 0) Grant(mid, uid, c.score);
    auto r = center->ReadMiMeiRight(uid, mid);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(int(*r), int(c.want)) << c.name;
    // getUserRight is the uncached reading; both ways must agree on every row.
    auto u = center->getUserRight(uid, mid);
    ASSERT_TRUE(u);
    EXPECT_EQ(int(*u), int(c.want)) << c.name;
  }
  // The author has 0x67 whatever its own entry says.
  Grant(mid, alice, 0x800);
  // Role 8 would give 0, so 0x67 can come from nowhere but the authorship.
  EXPECT_EQ(*center->ReadMiMeiRight(alice, mid), 0x67);
  EXPECT_EQ(*center->getUserRight(alice, mid), 0x67);

  // A 26-character id is a guest for the cached reading, and its entry counts uncached.
  std::string shortId(26, 'q');
  Grant(mid, shortId, 0x100);
  EXPECT_EQ(*center->ReadMiMeiRight(shortId, mid), 0);
  EXPECT_EQ(*center->getUserRight(shortId, mid), 0x67);
  // The cache key is the object id followed by the user id. The guest name is itself 27 characters
  // long, and the short id must not get a key of its own.
  EXPECT_TRUE(cache->IsExist(mid + "guestuidguestguestguestuser"));
  EXPECT_FALSE(cache->IsExist(mid + shortId));

  // Role 3 holds 0x07, which contains 0x02 but none of the bits of 0x60.
  EXPECT_TRUE(center->checkUserMMRight(Uid("role3"), mid, 0x02));
  EXPECT_TRUE(
      pub::ErrPermissionDenied->Is(center->checkUserMMRight(Uid("role3"), mid, 0x60).error()));
  // Reading the record with a check needs some right: the user without an entry has 0 and is
  // refused, while 0x04 is enough.
  EXPECT_TRUE(pub::ErrPermissionDenied->Is(
      center->ReadMiMeiInfoWithCheckRight(Uid("noentry"), mid).error()));
  EXPECT_TRUE(center->ReadMiMeiInfoWithCheckRight(Uid("readonly"), mid));
  EXPECT_EQ(Text(center->ReadMiMeiRight(alice, "x" + mid).error()),
            pub::Sprintf("len(%s) != pub.LenShortKey", "x" + mid));
}

// The rows run in order on one object and share its entries. Role 1 stands for 0x67, which
// includes the bits 0x20 and 0x40, so giving it or taking it away needs an operator with 0x40;
// plain read can be granted with 0x20.
TEST_F(CenterTest, SetRightNeeds0x40ForManageBitsAndTheWord) {
  std::string alice = Uid("alice"), mgr20 = Uid("m20"), mgr40 = Uid("m40"), u = Uid("u"),
              boss = Uid("boss");
  std::string mid = Make(alice, "setright", 1);
  Grant(mid, mgr20, 0x20 | 0x04);
  Grant(mid, mgr40, 0x40 | 0x04);
  Grant(mid, boss, 0x100);
  // Tells a refusal for lack of rights from any other failure, so a row cannot pass because of an
  // unrelated error.
  auto denied = [](const Status& s) { return !s && pub::ErrPermissionDenied->Is(s.error()); };
  // One call of SetRight: the operator, the member to change, the value, and whether it must
  // succeed. A value of 0 revokes; a member that is empty or equal to the object id addresses the
  // object's word.
  struct Case {
    std::string what, oper, member;
    int64_t value;
    bool ok;
  } cases[] = {
      {"0x20 grants read", mgr20, u, 0x04, true},
      {"0x20 grants role 1", mgr20, u, 0x100, false},
      {"0x20 revokes role 1", mgr20, boss, 0, false},
      {"0x20 sets the word", mgr20, mid, 0x1, false},
      {"0x20 sets the word by empty member", mgr20, "", 0x1, false},
      {"0x20 revokes a user without entry", mgr20, Uid("nobody"), 0, true},
      {"0x40 grants role 1", mgr40, u, 0x100, true},
      {"0x40 revokes role 1", mgr40, boss, 0, true},
      {"read-only user grants", Uid("stranger"), u, 0x04, false},
  };
  for (const auto& c : cases) {
    auto s = center->SetRight(c.oper, mid, c.member, c.value);
    if (c.ok)
      EXPECT_TRUE(s) << c.what << ": " << Text(s.error());
    else
      EXPECT_TRUE(denied(s)) << c.what;
  }
  // u went from 0x04 to role 1 by the 0x40 operator, after the 0x20 operator was refused the same
  // change. boss lost its role and falls back to role 0, whose byte is still 0x00.
  EXPECT_EQ(*center->ReadMiMeiRight(u, mid), 0x67);
  EXPECT_EQ(*center->ReadMiMeiRight(boss, mid), 0);

  // The word: every cached byte of the object is recomputed at the next read.
  EXPECT_EQ(*center->ReadMiMeiRight(Uid("nobody"), mid), 0);
  // Changes the lowest byte from 0x00 to 0x04, so users without an entry gain read. The read just
  // before put a 0 in the cache, which makes a stale byte visible here.
  ASSERT_TRUE(center->SetRight(mgr40, mid, mid, 0x7276704));
  EXPECT_EQ(*center->ReadMiMeiRight(Uid("nobody"), mid), 0x04);
  EXPECT_EQ((*mmpub::ReadMiMeiInfoFromDb(mid, bus->SysDB()))->Right, 0x7276704u);

  // A revoke holds for the next read at once (role 0 of the new word is read only).
  ASSERT_TRUE(center->SetRight(mgr40, mid, u, 0x06));
  // A plain value replaces the former role 1 entry: the result is 0x06, with nothing left of 0x67.
  EXPECT_EQ(*center->ReadMiMeiRight(u, mid), 0x06);
  ASSERT_TRUE(center->SetRight(mgr40, mid, u, 0));
  EXPECT_EQ(*center->ReadMiMeiRight(u, mid), 0x04);
}

TEST_F(CenterTest, FailedRightsReadsAreReportedEveryTimeAndNeverCached) {
  std::string alice = Uid("alice"), u = Uid("u");
  std::string mid = Make(alice, "failing", 1);
  Grant(mid, u, 0x04);
  api::testing::FakeRedis broken;
  broken.failNext = pub::Error::New("disk on fire");
  // The record is cached already; the rights read reaches the database.
  bus->sysOverride = &broken;
  // The error of the database must come back as it is. Turning it into a right of 0 would look
  // like a refusal, and caching it would outlast the failure.
  auto r1 = center->ReadMiMeiRight(u, mid);
  ASSERT_FALSE(r1);
  EXPECT_EQ(Text(r1.error()), "disk on fire");
  EXPECT_FALSE(cache->IsExist(mid + u));
  // Besides restoring the real database for the next read, this must happen before the end of the
  // test body: broken is destroyed there, while the bus lives on until TearDown.
  bus->sysOverride = nullptr;
  EXPECT_EQ(*center->ReadMiMeiRight(u, mid), 0x04);
}

// With an empty object id there is no word or entry to consult, so the answer depends on whether
// the user has the service "mimei"; with it the right is 7.
TEST_F(CenterTest, InitMMInfoWithoutObjectNeedsTheMimeiService) {
  MMInfo info;
  auto denied = center->InitMMInfo(Uid("u"), "", info);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(pub::ErrPermissionDenied->Is(denied.error()));
  // The text callers match stays at the front; the missing service follows.
  EXPECT_EQ(denied.error().String(), "1101:Permission denied; needs the service mimei");
  bus->services.insert(Uid("u"));
  MMInfo ok;
  ASSERT_TRUE(center->InitMMInfo(Uid("u"), "", ok));
  EXPECT_EQ(ok.Right, 7);
}

// The kind stored in the id selects what OpenMM does: 1 opens a file, 2 prepares a database
// session, others are refused. Both opened kinds leave their state in the new session, where later
// calls find it.
TEST_F(CenterTest, OpenMMByKind) {
  std::string alice = Uid("alice");
  std::string file = Make(alice, "file", 1);
  auto sid = center->OpenMM(alice, file, "cur");
  ASSERT_TRUE(sid) << Text(sid.error());
  EXPECT_TRUE(fs::exists(fs::path("mid") / file));  // made by the open
  auto fd = FileDataOf(*bus->Session(*sid));
  ASSERT_TRUE(fd);
  EXPECT_EQ(fd->GetFlag(), 0x42);
  EXPECT_EQ(fd->GetFileType(), 2);
  EXPECT_EQ(TextOf(*bus->Session(*sid), "userid"), alice);
  EXPECT_EQ(MMInfoOf(*bus->Session(*sid))->Right, 0x67);
  // A version is required, and a numbered one must exist: there is no fallback to "cur" in either
  // case.
  EXPECT_EQ(Text(center->OpenMM(alice, file, "").error()), "openByVer empty");
  EXPECT_EQ(Text(center->OpenMM(alice, file, "3").error()), "getBackFileID no version[3]!");

  // The special name "myhome" becomes a proper id of kind 0, whereas "short" is no id at all and
  // reports 255.
  std::string dav = *mmpub::PreProcessMid(*bus, "myhome");
  EXPECT_EQ(Text(center->OpenMM(alice, dav, "cur").error()), "bad type 0");
  EXPECT_EQ(Text(center->OpenMM(alice, "short", "cur").error()), "bad type 255");

  std::string db = Make(alice, "db", 2);
  auto dsid = center->OpenMM(alice, db, "cur");
  ASSERT_TRUE(dsid);
  // For "cur" the session's database id is the object id itself; a numbered version puts a
  // different name there.
  EXPECT_EQ(TextOf(*bus->Session(*dsid), "dbID"), db);
  EXPECT_EQ(TextOf(*bus->Session(*dsid), "mmver"), "cur");
  // "last" and "release" are refused for database objects, even for the author.
  EXPECT_TRUE(pub::ErrToBeContinued->Is(center->OpenMM(alice, db, "last").error()));
  EXPECT_TRUE(pub::ErrToBeContinued->Is(center->OpenMM(alice, db, "release").error()));
}

// Each argument of "mid" is read where it stands; the fourth names the kind.
TEST_F(CenterTest, GetMidReadsEachArgumentWhereItStands) {
  std::string u = Uid("u");
  using V = std::vector<pv::Value>;
  struct Case {
    V args;
    std::string ext, mark;
    uint8_t kind;
  };
  const pv::Value t("t"), e("e"), m("m");
  // Missing trailing arguments count as empty strings. The fourth is compared exactly: "db" gives
  // 2, "file" gives 1, and "DB", an empty or another text gives 0. A fifth is ignored.
  const std::vector<Case> cases = {
      {{t}, "", "", 0},
      {{t, e}, "e", "", 0},
      {{t, e, m}, "e", "m", 0},
      {{t, e, m, pv::Value("db")}, "e", "m", 2},
      {{t, e, m, pv::Value("file")}, "e", "m", 1},
      {{t, e, m, pv::Value("other")}, "e", "m", 0},
      {{t, e, m, pv::Value("")}, "e", "m", 0},
      {{t, e, m, pv::Value("DB")}, "e", "m", 0},
      {{t, e, m, pv::Value("db"), pv::Value("extra")}, "e", "m", 2},
      {{t, pv::Value(""), pv::Value(""), pv::Value("file")}, "", "", 1},
  };
  for (const auto& c : cases) {
    auto got = GetMid(u, c.args);
    ASSERT_TRUE(got) << c.args.size();
    EXPECT_EQ(got->AsText(), *mmpub::CreateMID(u, "t", c.ext, c.mark, c.kind))
        << c.args.size() << " arguments, ext " << c.ext << " mark " << c.mark;
    // The kind can be read back out of the id, so a wrong kind shows here even without comparing
    // whole ids.
    EXPECT_EQ(pub::GetVerByID(got->AsText()), c.kind);
  }
  // The id MMCreate gives a database object is the one its "db" form names.
  std::string sid = bus->Login(u);
  auto made = center->MMCreate(sid, "roadapp", "db", "m1", 2, 0);
  ASSERT_TRUE(made);
  EXPECT_EQ((*GetMid(u, {pv::Value("roadapp"), pv::Value("db"), pv::Value("m1"), pv::Value("db")}))
                .AsText(),
            *made);
  // The owner's WebDAV root is reached with its three arguments.
  EXPECT_EQ((*GetMid(bus->GetSystemID(), {pv::Value(""), pv::Value("osfs"), pv::Value("webdav")}))
                .AsText(),
            *mmpub::PreProcessMid(*bus, "mmroot"));
  EXPECT_TRUE(pub::ErrArgsCount->Is(GetMid(u, {}).error()));
  // "tree" is the one kind name refused outright, unlike "other" above, which falls back to 0.
  EXPECT_TRUE(pub::ErrToBeContinued->Is(GetMid(u, {t, e, m, pv::Value("tree")}).error()));
}

// ---- update times ----

TEST_F(CenterTest, UpdateTimesAreWrittenBeforeTheWriterStopsAndSurviveARestart) {
  // The writer has to run for the times to reach the database. Restart then stops it through
  // Close, which waits for it before the center, the bus and the database go away.
  Start();
  std::vector<std::string> mids;
  std::map<std::string, pv::Time> times;
  for (int i = 0; i < 10; i++) {
    mids.push_back(Make(Uid("a"), "u" + std::to_string(i), 1));
    auto t = center->updateMMUpdateTime(mids.back());
    ASSERT_TRUE(t);
    times[mids.back()] = *t;
    // Readable at once, whether or not the writer has stored it yet.
    EXPECT_EQ(*center->GetLastUpdateTime(mids.back()), *t);
  }
  // The new center starts with an empty cache, so the times below must come from the database.
  Restart();
  for (const auto& m : mids) {
    auto t = center->GetLastUpdateTime(m);
    ASSERT_TRUE(t) << Text(t.error());
    EXPECT_EQ(*t, times[m]);
  }
  // The writer is not running: recording still returns at once, eleven times over.
  for (int i = 0; i < 11; i++) ASSERT_TRUE(center->updateMMUpdateTime(mids[0]));
  // The time is stored as a quoted JSON string: the quote is at index 0, the ten characters of the
  // date at 1 to 10, and the 'T' at 11.
  std::string raw = *bus->SysDB().HGet(mmpub::MMVersionKey(mids[0]), "cur");
  EXPECT_EQ(raw.front(), '"');
  EXPECT_EQ(raw.find('T'), 11u);
}

TEST_F(CenterTest, UpdateTimeReads) {
  std::string mid = Make(Uid("a"), "never", 1);
  // An object that was never updated is no error: it gives the zero time.
  auto t = center->GetLastUpdateTime(mid);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->IsZero());
  EXPECT_TRUE(cache->IsExist("mmupdate" + mid));  // the zero time is kept too

  std::string bad = Make(Uid("a"), "bad", 1);
  ASSERT_TRUE(bus->SysDB().HSet(mmpub::MMVersionKey(bad), "cur", "\"yesterday\""));
  // An unreadable time fails and is not kept, so the corrected value written next is seen without
  // clearing the cache.
  EXPECT_FALSE(center->GetLastUpdateTime(bad));
  EXPECT_FALSE(cache->IsExist("mmupdate" + bad));
  ASSERT_TRUE(
      bus->SysDB().HSet(mmpub::MMVersionKey(bad), "cur", "\"2024-05-06T07:08:09.5+02:00\""));
  auto good = center->GetLastUpdateTime(bad);
  ASSERT_TRUE(good) << Text(good.error());
  // 07:08:09.5 at +02:00 is 05:08:09.5 UTC; the Unix field drops the half second.
  EXPECT_EQ(good->Unix, 1714972089);

  EXPECT_EQ(Text(center->GetLastUpdateTime("tenchars10").error()), "invalid mid:tenchars10");
  EXPECT_TRUE(center->GetLastUpdateTime("myhome"));
}

// ---- database objects ----

class DbTest : public CenterTest {
 protected:
  // The base must come first, since Make and Grant need its center and bus. The user none gets no
  // entry and so has right 0.
  void SetUp() override {
    CenterTest::SetUp();
    db = Make(alice, "db", 2);
    Grant(db, rw, 0x07);
    Grant(db, ro, 0x04);
  }
  // Hides CenterTest::Open, but the base SetUp and Restart still call their own version. A failed
  // open yields an empty session id, so the test records the failure and goes on instead of
  // reading a missing value.
  std::string Open(const std::string& uid, const std::string& ver = "cur") {
    auto sid = center->OpenMM(uid, db, ver);
    EXPECT_TRUE(sid) << Text(sid.error());
    return sid ? *sid : "";
  }
  // Writes one field of the hash "h" through TxRun, which picks the handle: the session's open
  // transaction if there is one, otherwise the database directly.
  Status Set(const std::string& sid, const std::string& k, const std::string& v) {
    return center->TxRun(sid, kModeWrite, [&](api::RedisDataer& d) -> Status {
      auto r = d.HSet("h", k, v);
      if (!r) return pub::Fail(r.error());
      return {};
    });
  }
  // The callback returns just a status, so the value leaves it through out; it is used solely when
  // TxRun succeeds.
  Result<std::string> Get(const std::string& sid, const std::string& k) {
    std::string out;
    auto s = center->TxRun(sid, kModeRead, [&](api::RedisDataer& d) -> Status {
      auto r = d.HGet("h", k);
      if (!r) return pub::Fail(r.error());
      out = *r;
      return {};
    });
    if (!s) return pub::Fail(s.error());
    return out;
  }
  std::string alice = Uid("alice"), rw = Uid("rw"), ro = Uid("ro"), none = Uid("none");
  // Filled in SetUp, because creating the object needs the running center; the user ids above are
  // plain computations.
  std::string db;
};

TEST_F(DbTest, TheGateChecksTheSessionsRights) {
  // Opening succeeds even for a user without rights. The check is made when a command runs,
  // against the right and the access mode.
  std::string w = Open(rw), r = Open(ro), n = Open(none);
  ASSERT_TRUE(Set(w, "k", "v"));
  EXPECT_EQ(*Get(w, "k"), "v");
  EXPECT_EQ(*Get(r, "k"), "v");
  EXPECT_EQ(Text(Set(r, "k", "x").error()), "Forbidden operation!");
  EXPECT_EQ(Text(Set(n, "k", "x").error()), "Forbidden operation!");
  EXPECT_EQ(Text(Get(n, "k").error()), "Forbidden operation!");

  // Three sessions unfit for commands: a plain login has no MMInfo and is a bad sid, while a file
  // session and a login after MMCreate have one but lack "dbID", so the id in the message is
  // empty.
  std::string login = bus->Login(rw);
  EXPECT_EQ(Text(Get(login, "k").error()), "bad sid " + login);
  std::string file = Make(alice, "f", 1);
  auto fsid = center->OpenMM(alice, file, "cur");
  EXPECT_EQ(Text(Get(*fsid, "k").error()), "bad id ");
  // A login session after MMCreate carries an MMInfo but no database id.
  std::string made = bus->Login(alice);
  ASSERT_TRUE(center->MMCreate(made, "app", "x", "y", 2, 0));
  EXPECT_EQ(Text(Get(made, "k").error()), "bad id ");
  EXPECT_EQ(Text(center->Commit(made).error()), "No Transaction, Begin first");
}

TEST_F(DbTest, BeginCommitRollbackAndTheirTimeouts) {
  std::string w = Open(rw);
  // The limit is the 3600 seconds that FakeBus::GetSessionTimeout returns; a transaction may not
  // be asked to outlive its session.
  auto tooLong = center->Begin(w, 7200);
  EXPECT_EQ(Text(tooLong.error()), "timeout(7200) > sessionTimeout(3600)");
  ASSERT_TRUE(Set(w, "k", "direct"));  // no transaction: at once
  EXPECT_EQ(*Get(Open(ro), "k"), "direct");

  ASSERT_TRUE(center->Begin(w, 0));
  EXPECT_TRUE(Text(center->Begin(w, 0).error()).starts_with("tr is not nil:"));
  ASSERT_TRUE(Set(w, "k", "in-tx"));
  // Another session still sees the old value until Commit. Each check opens a fresh read-only
  // session, so nothing is carried over from the writer.
  EXPECT_EQ(*Get(Open(ro), "k"), "direct");
  ASSERT_TRUE(center->Commit(w));
  EXPECT_EQ(*Get(Open(ro), "k"), "in-tx");

  ASSERT_TRUE(center->Begin(w, 0));
  ASSERT_TRUE(Set(w, "k", "dropped"));
  ASSERT_TRUE(center->Rollback(w));
  EXPECT_EQ(*Get(Open(ro), "k"), "in-tx");

  // A lapse of the Begin time-out drops the handle and its writes.
  ASSERT_TRUE(center->Begin(w, 60));
  ASSERT_TRUE(Set(w, "k", "lapsed"));
  // The cache's clock stands still unless skewNs moves it, so 61 seconds are surely past the 60 of
  // Begin without any waiting.
  skewNs += std::chrono::nanoseconds(std::chrono::seconds(61)).count();
  EXPECT_EQ(Text(center->Commit(w).error()), "transaction expired");
  cache->Sweep();
  EXPECT_EQ(*Get(Open(ro), "k"), "in-tx");
  // The session's next command runs outside any transaction and is seen at once.
  ASSERT_TRUE(Set(w, "k", "after"));
  EXPECT_EQ(*Get(Open(ro), "k"), "after");
  // The lapse was reported once by Commit; from then on the session is simply without a
  // transaction.
  EXPECT_EQ(Text(center->Rollback(w).error()), "No Transaction, Begin first");
  // Also without Commit between the lapse and the command.
  ASSERT_TRUE(center->Begin(w, 60));
  ASSERT_TRUE(Set(w, "k", "lapsed again"));
  skewNs += std::chrono::nanoseconds(std::chrono::seconds(61)).count();
  // Here the command itself meets the lapsed transaction and clears it, so the later Commit says
  // there is none instead of "transaction expired".
  ASSERT_TRUE(Set(w, "k", "after again"));
  EXPECT_EQ(*Get(Open(ro), "k"), "after again");
  EXPECT_EQ(Text(center->Commit(w).error()), "No Transaction, Begin first");
  ASSERT_TRUE(center->Begin(w, 0));
  ASSERT_TRUE(Set(w, "k", "in a new one"));
  EXPECT_EQ(*Get(Open(ro), "k"), "after again");
  ASSERT_TRUE(center->Commit(w));
  EXPECT_EQ(*Get(Open(ro), "k"), "in a new one");
  // Begin asks for write access: 10 seconds is within the limit, but 0x04 is read alone.
  EXPECT_EQ(Text(center->Begin(Open(ro), 10).error()), "Forbidden operation!");
}

// 32 threads share one session and thus one transaction handle, each reading back its own
// uncommitted write. The threads are joined before Commit, so no command is still running on the
// handle.
TEST_F(DbTest, ConcurrentCommandsInOneOpenTransaction) {
  std::string w = Open(rw);
  ASSERT_TRUE(center->Begin(w, 0));
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int i = 0; i < 32; i++)
    ts.emplace_back([&, i] {
      if (!Set(w, "k" + std::to_string(i), std::to_string(i))) failures++;
      if (!Get(w, "k" + std::to_string(i))) failures++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(center->Commit(w));
  // A different session reads the fields, which shows that Commit stored the writes of all
  // threads.
  std::string r = Open(ro);
  for (int i = 0; i < 32; i++) EXPECT_EQ(*Get(r, "k" + std::to_string(i)), std::to_string(i));
}

TEST_F(DbTest, AVersionSessionReadsTheBackupAndRefusesWrites) {
  std::string w = Open(rw);
  ASSERT_TRUE(Set(w, "k", "one"));
  ASSERT_TRUE(Set(w, "k", "two"));
  // A backup of the object's database in its branch directory inside mac.
  std::string branch = pub::CreateID("branch", 0);
  std::string dir = (fs::path("mac") / (branch + ".db")).string();
  fs::create_directories(dir);
  {
    // The inner block closes the store before a version session opens the same directory.
    auto store = mmdb::boltdb::OpenDatabase(dir);
    ASSERT_TRUE(store) << Text(store.error());
    auto bucket = (*store)->Select(mmdb::kBackupBucket, false);
    ASSERT_TRUE(bucket);
    auto last = mmdb::BackupUpdates(*mgr, db, *bucket, 0, 0);
    ASSERT_TRUE(last) << Text(last.error());
    ASSERT_TRUE((*store)->Close());
  }
  // The stored value is the branch id plus one more character. Opening version "1" drops that last
  // character and appends ".db", which gives the directory name under mac.
  ASSERT_TRUE(api::ObjHset(nullptr, bus->SysDB(), mmpub::MMVersionKey(db), "1", branch + "x"));
  std::string v = Open(rw, "1");
  EXPECT_EQ(TextOf(*bus->Session(v), "dbID"), branch + ".db");
  auto old = Get(v, "k");
  ASSERT_TRUE(old) << Text(old.error());
  // rw holds 0x07 and could write to "cur", so the refusal comes from the session being on a
  // version.
  EXPECT_FALSE(Set(v, "k", "three"));

  // A version without a value, and stored ids that are not ids, reach no path.
  EXPECT_EQ(Text(center->OpenMM(rw, db, "9").error()), "no version[9] of " + db);
  ASSERT_TRUE(api::ObjHset(nullptr, bus->SysDB(), mmpub::MMVersionKey(db), "2",
                           std::string("../../../../etc/passwdxxxxxxxxxxxxx")));
  // The open still succeeds with such a stored value; the name is checked when a command needs the
  // database.
  EXPECT_EQ(Text(Get(Open(rw, "2"), "k").error()), "invalid file name");
  // An entry for a user under "cur" plus the object id replaces the database that this user gets
  // for "cur". This text has 27 characters, the length of an id, so a check of the length would
  // not be enough to refuse it.
  ASSERT_TRUE(api::ObjHset(nullptr, bus->SysDB(), "cur" + db, rw,
                           std::string("../../x/y/z/w/v/u/t/s/r/q/p")));
  EXPECT_EQ(Text(Get(Open(rw), "k").error()), "invalid file name");
}

// ---- restart ----

TEST_F(CenterTest, ObjectsRightsAndReferencesSurviveARestart) {
  // Restart builds a new cache and center on the same files, so the record, the right and the
  // reference count below can come from nothing but storage. Score 0x200 is role 2, hence 0x27.
  std::string alice = Uid("alice"), u = Uid("u");
  std::string mid = Make(alice, "durable", 1);
  Grant(mid, u, 0x200);
  // Data2MacFile stores the content under mac and returns the file name, which also serves as the
  // key of the reference count.
  auto c = center->Data2MacFile("content");
  ASSERT_TRUE(c);
  ASSERT_EQ(*center->AddRef(mid, {*c}), 1);
  Restart();
  EXPECT_EQ((*center->ReadMiMeiInfo(mid))->Author, alice);
  EXPECT_EQ(*center->ReadMiMeiRight(u, mid), 0x27);
  EXPECT_EQ((*center->GetRef(mid))[*c], 1);
  EXPECT_TRUE(fs::exists(fs::path("mac") / *c));
}

}  // namespace
}  // namespace tavmira::mimei::testing
