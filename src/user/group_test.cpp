// User groups, join codes and data rights over the real system database, reopened for
// restarts; read errors injected into it.
#include "user/group.h"

#include <gtest/gtest.h>

#include "api/adapters.h"
#include "tests/common/fake_redis.h"
#include "user/owners.h"
#include "user/rights.h"
#include "user/test_db.h"
#include "user/test_keys.h"

namespace tavmira::user {
namespace {

// Each test gives a different n to every user it holds at once. The Result is dereferenced
// unchecked, so n has to yield a valid key.
UserPtr NewUser(uint8_t n) { return *CreateUserByKeyPair(testkeys::FixedKey(n)); }
// Success becomes "", so one comparison with an expected text covers both outcomes: that a call
// passed, or that it was refused for exactly the stated reason.
std::string ErrText(const Status& st) { return st ? "" : st.error().Error_(); }
const std::string k1006 = "1006:Insufficient permissions Run as administrator";

TEST(Groups, CreateRolesAndRefusals) {
  testdb::Db db;
  UserGroups ugs;
  ASSERT_TRUE(ugs.InitUserGroups(*db));
  auto boss = NewUser(60), joe = NewUser(61), amy = NewUser(62);
  auto g = ugs.Create("team", *boss, *db);
  ASSERT_TRUE(g) << g.error().Error_();
  EXPECT_EQ(g->Id.size(), 27u);
  EXPECT_EQ(g->Manangers, Texts{boss->GetID()});
  // Create also changes the User object handed to it: role 1 marks a manager there, role 0 a
  // member.
  EXPECT_EQ(boss->GroupID.Roles(), (std::map<std::string, uint32_t>{{g->Id, 1}}));
  // The name again: the same group for its manager, a refusal for anyone else.
  auto again = ugs.Create("team", *boss, *db);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Id, g->Id);
  EXPECT_EQ(ugs.Create("team", *joe, *db).error().Error_(), "UserGroup already exists");
  // Counts ids rather than names: three Create calls for "team" leave one id, so neither the
  // repeat nor the refusal stored a second group.
  EXPECT_EQ(api::GoHkeys(*db, kUgId2Name)->size(), 1u);

  const std::string b = boss->GetID(), j = joe->GetID(), a = amy->GetID();
  // The steps run on one group and build on each other, so their order matters. managers and
  // members are the lists expected after the step; an empty err means success. For example, joe
  // becomes a member in the second step, and the third moves him to the managers, which empties
  // Members. Once joe has demoted boss, boss's own delmember is refused, as the role is judged by
  // the current lists.
  struct Step {
    const char* op;
    std::string caller, target, err;
    Texts managers, members;
  } steps[] = {
      {"addmember", j, a, k1006, {b}, {}},
      {"addmember", b, j, "", {b}, {j}},
      {"addmanager", b, j, "", {b, j}, {}},
      {"addmember", b, j, "", {b, j}, {}},  // a manager is not made a member too
      {"delmanager", j, j, "can not del self!", {b, j}, {}},
      {"delmanager", j, b, "", {j}, {b}},
      {"delmember", b, a, k1006, {j}, {b}},
      {"delmember", j, b, "", {j}, {}},
      {"delmember", j, a, "", {j}, {}},
  };
  for (const auto& s : steps) {
    const std::string op = s.op;
    // A default Status is success, so an op that matches none of the four branches would be
    // noticed only through an expected error or a changed list.
    Status st;
    if (op == "addmember") st = ugs.AddMember(s.caller, g->Id, s.target, *db);
    if (op == "addmanager") st = ugs.AddManager(s.caller, g->Id, s.target, *db);
    if (op == "delmanager") st = ugs.DelMananger(s.caller, g->Id, s.target, *db);
    if (op == "delmember") st = ugs.DelMember(s.caller, g->Id, s.target, *db);
    EXPECT_EQ(ErrText(st), s.err) << op;
    auto grp = *ugs.GetUserGroup(g->Id, *db);
    // The cached lists are compared in order: a newly added id goes to the end, hence {b, j} after
    // joe's promotion.
    EXPECT_EQ(grp->Manangers, s.managers) << op;
    EXPECT_EQ(grp->Members, s.members) << op;
    // The stored sets say the same.
    auto fresh = readUserGroupById(g->Id, *db);
    ASSERT_TRUE(fresh);
    // A stored set has no order, so both sides are sorted first. Members needs no sorting, since
    // no step expects more than one; its size is compared instead.
    std::sort(fresh->get()->Manangers.begin(), fresh->get()->Manangers.end());
    Texts want = s.managers;
    std::sort(want.begin(), want.end());
    EXPECT_EQ((*fresh)->Manangers, want) << op;
    EXPECT_EQ((*fresh)->Members.size(), s.members.size()) << op;
  }
  // Unknown groups have no managers; deleting oneself is refused first.
  EXPECT_EQ(ErrText(ugs.AddMember(j, "nogroup", a, *db)), k1006);
  EXPECT_EQ(ErrText(ugs.DelMananger(j, "nogroup", j, *db)), "can not del self!");
  EXPECT_FALSE(ugs.IsManger("nogroup", j, *db));
  EXPECT_TRUE(ugs.IsManger(g->Id, j, *db));
  // Information: managers write, anyone reads; an unknown id is an error.
  EXPECT_EQ(ErrText(ugs.SetUGInfo(a, g->Id, "motto", "x", *db)), k1006);
  ASSERT_TRUE(ugs.SetUGInfo(j, g->Id, "motto", "we <3", *db));
  EXPECT_EQ(*ugs.GetUGInfo(a, g->Id, "motto", *db), "we <3");
  // A field that was not set reads as empty text, not as an error.
  EXPECT_EQ(*ugs.GetUGInfo(a, g->Id, "none", *db), "");
  EXPECT_EQ(ugs.GetUGInfo(a, "nogroup", "motto", *db).error().Error_(),
            "UserGroup[nogroup] not found");
}

TEST(Groups, JoinCodes) {
  testdb::Db db;
  UserGroups ugs;
  ASSERT_TRUE(ugs.InitUserGroups(*db));
  auto boss = NewUser(63), joe = NewUser(64);
  auto g = *ugs.Create("club", *boss, *db);
  // A group that never had a code.
  EXPECT_EQ(ErrText(ugs.AddUser2Group(joe->GetID(), g.Id, "x", *db)), "verify code error！");
  // Without a stored row the code is empty, so "" passes the comparison of codes and only the zero
  // expiry time refuses it. Dropping the expiry check would let an empty code join any group that
  // has no code.
  EXPECT_EQ(ErrText(ugs.AddUser2Group(joe->GetID(), g.Id, "", *db)), "verify code timeout!");
  auto code = ugs.RefreshJoinCode(g.Id, 60, *db);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 27u);
  EXPECT_EQ(*ugs.RefreshJoinCode(g.Id, 60, *db), *code);  // still valid: the same code
  EXPECT_EQ(ErrText(ugs.AddUser2Group(joe->GetID(), g.Id, *code + "x", *db)),
            "verify code error！");
  ASSERT_TRUE(ugs.AddUser2Group(joe->GetID(), g.Id, *code, *db));
  EXPECT_EQ((*ugs.GetUserGroup(g.Id, *db))->Members, Texts{joe->GetID()});
  // Codes of two groups made at once differ, and an expired code is refused, then replaced.
  auto g2 = *ugs.Create("club2", *boss, *db);
  EXPECT_NE(*ugs.RefreshJoinCode(g2.Id, 60, *db), *code);
  VerfyCodeInfo old{*code, Time::Now()};
  old.Tm.Unix -= 10;
  // Writing the row directly puts the expiry ten seconds back without waiting. The next join sees
  // it at once, so the code is read from its row and not from the cached group.
  ASSERT_TRUE(api::ObjHset(nullptr, *db, kUgVCode, g.Id, old));
  EXPECT_EQ(ErrText(ugs.AddUser2Group(joe->GetID(), g.Id, *code, *db)), "verify code timeout!");
  EXPECT_NE(*ugs.RefreshJoinCode(g.Id, 60, *db), *code);
  // A code row for a group the cache lacks.
  VerfyCodeInfo ghost{"c", Time::Now()};
  ghost.Tm.Unix += 60;
  ASSERT_TRUE(api::ObjHset(nullptr, *db, kUgVCode, "ghost", ghost));
  // The code matches and has 60 seconds left, so the refusal comes from the group lookup and not
  // from the code check.
  EXPECT_EQ(ErrText(ugs.AddUser2Group(joe->GetID(), "ghost", "c", *db)),
            "UserGroup[ghost] not found");
}

TEST(Groups, JoinCodeLifetimePastTheClockIsRefused) {
  testdb::Db db;
  UserGroups ugs;
  ASSERT_TRUE(ugs.InitUserGroups(*db));
  auto boss = NewUser(63);
  auto g = *ugs.Create("club", *boss, *db);
  // The expiry is the current Unix time plus seconds, and with INT64_MAX that sum would overflow
  // int64_t. The range has to be checked before the addition.
  EXPECT_EQ(ugs.RefreshJoinCode(g.Id, INT64_MAX, *db).error().Error_(),
            "seconds(9223372036854775807) out of range");
  // Far back in time is no overflow; the time form refuses the year.
  EXPECT_FALSE(ugs.RefreshJoinCode(g.Id, INT64_MIN, *db));
  // The two refused lifetimes leave nothing behind that blocks an ordinary one.
  EXPECT_TRUE(ugs.RefreshJoinCode(g.Id, 60, *db));
}

TEST(Groups, DestoryLeavesNoRowAndRestartReloads) {
  testdb::Db db;
  std::string id, keep;
  auto boss = NewUser(65), joe = NewUser(66);
  {
    // This scope drops the first cache before the database is reopened, so the second UserGroups
    // can know only what was stored.
    UserGroups ugs;
    ASSERT_TRUE(ugs.InitUserGroups(*db));
    id = ugs.Create("gone", *boss, *db)->Id;
    keep = ugs.Create("kept", *boss, *db)->Id;
    ASSERT_TRUE(ugs.AddMember(boss->GetID(), id, joe->GetID(), *db));
    ASSERT_TRUE(ugs.AddMember(boss->GetID(), keep, joe->GetID(), *db));
    // With a member, a free field and a join code set, the group has each kind of row that Destory
    // must remove.
    ASSERT_TRUE(ugs.SetUGInfo(boss->GetID(), id, "f", "v", *db));
    ASSERT_TRUE(ugs.RefreshJoinCode(id, 60, *db));
    // Shows that the dump does contain the id beforehand; otherwise the search after Destory would
    // prove nothing.
    EXPECT_NE(db.RawDump().find(id), std::string::npos);
    EXPECT_EQ(ErrText(ugs.Destory(joe->GetID(), id, *db)), k1006);
    ASSERT_TRUE(ugs.Destory(boss->GetID(), id, *db));
    EXPECT_EQ(db.RawDump().find(id), std::string::npos);
    EXPECT_EQ(db.RawDump().find("gone"), std::string::npos);
    EXPECT_EQ(ugs.GetIdS(), Texts{keep});
  }
  db.Reopen();
  UserGroups ugs;
  ASSERT_TRUE(ugs.InitUserGroups(*db));
  EXPECT_EQ(ugs.GetIdS(), Texts{keep});
  // The server core's start rebuilds the users' roles.
  auto owners = *Owners::NewOwners(*db);
  // The users are saved before initOwners, and InitUserRights comes last because it fills role
  // tables reached through owners.
  ASSERT_TRUE(boss->Save(*db));
  ASSERT_TRUE(joe->Save(*db));
  ASSERT_TRUE(owners->initOwners(*db));
  ugs.InitUserRights(*owners, *db);
  // Only the kept group appears, although boss managed both and joe was a member of both.
  EXPECT_EQ((*owners->GetOwner(boss->GetID(), &*db))->GroupID.Roles(),
            (std::map<std::string, uint32_t>{{keep, 1}}));
  EXPECT_EQ((*owners->GetOwner(joe->GetID(), &*db))->GroupID.Roles(),
            (std::map<std::string, uint32_t>{{keep, 0}}));
}

TEST(Groups, ReadErrorOfTheNameRowMakesNoSecondGroup) {
  testdb::Db db;
  UserGroups ugs;
  ASSERT_TRUE(ugs.InitUserGroups(*db));
  auto boss = NewUser(67);
  auto g = *ugs.Create("once", *boss, *db);
  // Fails reads of the name row. Taken for "name is free", such an error would give "once" a
  // second id and point the name away from the first group.
  db->failHGetKey = kUgName2Id;
  auto r = ugs.Create("once", *boss, *db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error_(), "injected read error");
  db->failHGetKey.clear();
  EXPECT_EQ(*api::GoHkeys(*db, kUgId2Name), Texts{g.Id});
  // A failing manager check is returned too, not taken as "someone else's group".
  db->failSIsMember = true;
  EXPECT_EQ(ugs.Create("once", *boss, *db).error().Error_(), "injected read error");
}

// ---- data rights ----

TEST(Rights, LookupsRolesAndMendedZeroRequest) {
  testdb::Db db;
  DataRights dr;
  ASSERT_TRUE(dr.InitDataRights(*db));
  auto owner = NewUser(70), mem = NewUser(71), mgr = NewUser(72), none = NewUser(73);
  const std::string g(27, 'G'), o = owner->GetID();
  // The role picks a byte of the rights word: 0 the lowest, 1 the next. In 0x0406 members hold
  // 0x06 and managers 0x04.
  mem->GroupID.Set(g, 0);
  mgr->GroupID.Set(g, 1);
  ASSERT_TRUE(owner->Grant("", "", g, 0x02, dr, *db));         // owner alone
  ASSERT_TRUE(owner->Grant("doc", "", g, 0x0406, dr, *db));    // resource
  ASSERT_TRUE(owner->Grant("doc", "p1", g, 0x0400, dr, *db));  // sub-resource
  // The most specific word found decides alone; words are not merged. For "doc"/"p1" the word
  // 0x0400 gives a member byte of 0, which hides the 0x06 of "doc", while "p2" has no word and
  // uses that of "doc". "other" falls through to the owner's 0x02, whose manager byte is 0. A
  // request beyond one byte, such as 0x100, is refused.
  struct Case {
    const UserPtr& who;
    std::string owner, res, sub;
    uint64_t bits;
    bool ok;
  } cases[] = {
      {mem, o, "doc", "", 0x04, true},
      {mem, o, "doc", "", 0x06, true},
      {mem, o, "doc", "p1", 0x04, false},  // the sub-resource's member byte is 0
      {mgr, o, "doc", "p1", 0x04, true},
      {mem, o, "doc", "p2", 0x04, true},  // falls back
      {mem, o, "other", "", 0x02, true},
      {mem, o, "other", "", 0x04, false},
      {mgr, o, "other", "", 0x02, false},
      {mgr, o, "doc", "", 0x04, true},
      {mem, o, "doc", "p1", 0, false},  // role byte 0: not even no bits
      {mem, o, "doc", "", 0, true},
      {none, o, "doc", "", 0, false},
      {mem, "", "doc", "", 0, false},
      {mem, o, "doc", "", 0x100, false},
      {mem, mem->GetID(), "x", "", 0xFF, true},  // one's own resources
      {mem, o, "doc\x84p1", "", 0x04, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.who->CheckRights(c.owner, c.res, c.sub, c.bits, dr), c.ok)
        << c.res << "/" << c.sub << " bits " << c.bits;
  }
  EXPECT_EQ(dr.GetRights(g, o, "doc", "p1"), 0x0400u);
  // The byte 0x84 separates resource from sub-resource in the stored field, so a name containing
  // it could pass for another pair. The literal is split because a hex escape would otherwise take
  // in the following b.
  EXPECT_FALSE(
      owner->Grant("a\x84"
                   "b",
                   "", g, 1, dr, *db));
  EXPECT_FALSE(owner->Grant("a", "b\x84", g, 1, dr, *db));
  // The same word twice writes once; 0 deletes and the lookup falls back.
  const int before = db->hsets;
  ASSERT_TRUE(owner->Grant("doc", "p1", g, 0x0400, dr, *db));
  EXPECT_EQ(db->hsets, before);
  ASSERT_TRUE(owner->Grant("doc", "p1", g, 0, dr, *db));
  EXPECT_EQ(dr.GetRights(g, o, "doc", "p1"), 0x0406u);
  // The field is group id, owner id and resource joined without separators, which stays
  // unambiguous because both ids have 27 characters. A missing field reads as empty.
  EXPECT_EQ(db->HGet(kDataRight, g + o + "doc\x84p1")->size(), 0u);
}

TEST(Rights, GrantsAndClearsSurviveRestart) {
  testdb::Db db;
  const std::string g1(27, 'A'), g2(27, 'B'), o = NewUser(74)->GetID();
  {
    DataRights dr;
    ASSERT_TRUE(dr.InitDataRights(*db));
    ASSERT_TRUE(dr.SetRights(g1, o, "r", "s", 0x0404, *db));
    ASSERT_TRUE(dr.SetRights(g1, o, "r", "", 0x02, *db));
    ASSERT_TRUE(dr.SetRights(g2, o, "r", "", 0x04, *db));
    ASSERT_TRUE(db->HSet(kDataRight, "short", "1"));  // not ours: skipped at load
  }
  db.Reopen();
  {
    DataRights dr;
    ASSERT_TRUE(dr.InitDataRights(*db));
    EXPECT_EQ(dr.GetRights(g1, o, "r", "s"), 0x0404u);
    // "t" has no word of its own, so the word of "r" answers, also after a reload.
    EXPECT_EQ(dr.GetRights(g1, o, "r", "t"), 0x02u);
    EXPECT_EQ(dr.GetRights(g2, o, "r", ""), 0x04u);
    ASSERT_TRUE(dr.ClearRights(g1, *db));
    EXPECT_EQ(dr.GetRights(g1, o, "r", "s"), 0u);
  }
  db.Reopen();
  DataRights dr;
  ASSERT_TRUE(dr.InitDataRights(*db));
  // Repeats the check after a second restart, as a clear that touched memory alone would bring the
  // grants back here.
  EXPECT_EQ(dr.GetRights(g1, o, "r", "s"), 0u);
  EXPECT_EQ(dr.GetRights(g1, o, "r", ""), 0u);
  EXPECT_EQ(dr.GetRights(g2, o, "r", ""), 0x04u);
}

TEST(Rights, ChecksMakeNoDatabaseCall) {
  api::testing::FakeRedis db;
  const std::string g(27, 'C');
  auto owner = NewUser(75), mem = NewUser(76);
  mem->GroupID.Set(g, 0);
  DataRights dr;
  ASSERT_TRUE(dr.SetRights(g, owner->GetID(), "r", "", 0x04, db));
  ASSERT_TRUE(dr.InitDataRights(db));
  // Counted after the grant and the load, so that only the checks below can raise it.
  const size_t calls = db.calls.size();
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(mem->CheckRights(owner->GetID(), "r", "x", 0x04, dr));
    // A miss matters as much as a hit: an unknown resource must not send the check to the
    // database.
    EXPECT_FALSE(mem->CheckRights(owner->GetID(), "q", "", 0x04, dr));
  }
  EXPECT_EQ(db.calls.size(), calls);
  // A failing write leaves memory as it was.
  db.failNext = pub::Error::New("down");
  // Word 0 would delete the grant. The row has to be written before memory changes, or a failed
  // write would leave the two disagreeing until a restart.
  EXPECT_FALSE(dr.SetRights(g, owner->GetID(), "r", "", 0, db));
  EXPECT_EQ(dr.GetRights(g, owner->GetID(), "r", ""), 0x04u);
}

}  // namespace
}  // namespace tavmira::user
