// Password logins, renames and identity bindings over the real system database; the argon2
// records against Debian's python3-argon2 both ways.
#include "user/login.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "api/adapters.h"
#include "pub/id.h"
#include "user/owners.h"
#include "user/test_db.h"
#include "user/test_keys.h"

namespace tavmira::user {
namespace {

// Returns the stored bytes undecoded, so comparing two reads shows a change of any kind in a row.
// The tests expect "" for a field that is gone.
std::string Row(testdb::FaultyDb& db, const char* hash, const std::string& field) {
  return *db.HGet(hash, field);
}
// Decodes the JSON string that Row would return still quoted, so the result can be compared with a
// plain id or password. A failed read marks the test as failed but does not stop it.
std::string Text(testdb::FaultyDb& db, const char* hash, const std::string& field) {
  std::string v;
  EXPECT_TRUE(api::ObjHget(v, db, hash, field));
  return v;
}
// Writes both rows directly, without hashing and without the name-rows lock, so tests can plant
// plain, empty or damaged values. ASSERT_TRUE leaves just this helper: after a failed first write
// the second is skipped and the calling test goes on.
void PutName(testdb::FaultyDb& db, const std::string& name, const std::string& id,
             const std::string& auth) {
  ASSERT_TRUE(api::ObjHset(nullptr, db, kName2Id, name, id));
  ASSERT_TRUE(api::ObjHset(nullptr, db, kName2Auth, name, auth));
}
// The name goes into the user's record; tests that need a login by name add the rows with PutName
// or through a rename. Each n picks a key, so users within one test need different numbers.
UserPtr NewUser(uint8_t n, const std::string& name, testdb::FaultyDb& db) {
  auto u = CreateUserByKeyPair(testkeys::FixedKey(n));
  EXPECT_TRUE(u);
  (*u)->Info->Name = name;
  EXPECT_TRUE((*u)->Save(db));
  return *u;
}

TEST(Password, RecordFormAndChecks) {
  auto rec = HashPassword("s3cret");
  ASSERT_TRUE(rec) << rec.error().Error_();
  // The prefix pins the cost constants: m counts KiB, so kPwMemLimit of 19 << 20 = 19922944 bytes
  // reads as 19456, and t is kPwOpsLimit.
  EXPECT_TRUE(rec->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *rec;
  EXPECT_NE(*rec, *HashPassword("s3cret"));  // a fresh salt each time
  // Wrong passwords include one character too few and one too many, for both stored forms. An
  // empty stored value must refuse even the empty password, or a name without a password row could
  // be entered with none.
  struct Case {
    std::string stored, pass;
    bool ok;
  } cases[] = {
      {*rec, "s3cret", true},   {*rec, "s3cre", false},     {*rec, "", false},
      {"", "", false},          {"", "x", false},           {"plain", "plain", true},
      {"plain", "plai", false}, {"plain", "plainx", false}, {"$argon2id$junk", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckPassword(c.stored, c.pass), c.ok) << c.stored;
}

TEST(Password, CheckNameAndPassTable) {
  testdb::Db db;
  const std::string id = testkeys::FixedKey(1)->Pk2id();
  auto rec = *HashPassword("pw");
  PutName(*db, "rec", id, rec);
  PutName(*db, "plain", id, "legacy");
  // Cutting one character leaves an id of 26, so this login must fail on the id's length although
  // the password is right.
  PutName(*db, "short", id.substr(1), rec);
  PutName(*db, "empty", id, "");
  // This name has an id but no password row, which must not count as an empty password that
  // matches "".
  ASSERT_TRUE(api::ObjHset(nullptr, *db, kName2Id, "norow", id));
  struct Case {
    const char* name;
    const char* pass;
    bool ok;
  } cases[] = {{"rec", "pw", true},      {"rec", "pW", false},   {"rec", "", false},
               {"norow", "", false},     {"norow", "pw", false}, {"empty", "", false},
               {"short", "pw", false},   {"nobody", "", false},  {"plain", "legacyx", false},
               {"plain", "legacy", true}};
  // The cases run in order, and the successful "plain" login must stay last: it rewrites the row
  // as a record, after which "legacyx" would no longer test the comparison with a plain value.
  for (const auto& c : cases) {
    auto r = CheckNameAndPass(c.name, c.pass, *db);
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Error_();
      EXPECT_EQ(*r, id);
    } else {
      ASSERT_FALSE(r) << c.name << "/" << c.pass;
      EXPECT_TRUE(ErrLoginInfo->Is(r.error())) << r.error().Error_();
    }
  }
  // The legacy row now holds a record, which still logs in with the same password.
  EXPECT_TRUE(IsPasswordRecord(Text(*db, kName2Auth, "plain")));
  EXPECT_TRUE(CheckNameAndPass("plain", "legacy", *db));
  // A read error is not a wrong password.
  db->failHGetKey = kName2Auth;
  // The same name and password succeeded in the table, so the failure here comes from the injected
  // read fault alone.
  auto r = CheckNameAndPass("rec", "pw", *db);
  ASSERT_FALSE(r);
  EXPECT_FALSE(ErrLoginInfo->Is(r.error()));
}

// Runs python3-argon2 with the arguments in the environment; its output, or none.
std::optional<std::string> Python(const std::string& script) {
  // Tries the import first, so that a machine without the module yields nullopt and a skipped test
  // instead of a failed one.
  if (std::system("/usr/bin/python3 -c 'import argon2' >/dev/null 2>&1") != 0) return std::nullopt;
  // The script stands between single quotes in the shell command, so it must not contain a single
  // quote itself. Values go through the environment, which needs no quoting.
  std::string cmd = "/usr/bin/python3 -c '" + script + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A Python exception that the script does not catch ends it with a non-zero status, which shows
  // up here along with the output read so far.
  EXPECT_EQ(::pclose(p), 0) << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Password, Argon2PeerAgreesBothWays) {
  // The password holds a two-byte UTF-8 character and a space, to show that both sides hash the
  // same raw bytes. The escape \xA4 ends before "s" because that is no hex digit.
  auto rec = *HashPassword("p\xC3\xA4ss word");
  ::setenv("PW", "p\xC3\xA4ss word", 1);
  ::setenv("REC", rec.c_str(), 1);
  // The script prints three lines: the result for the right password, the result for a wrong one,
  // and a record Python made itself. Just the mismatch error is caught, so a record Python cannot
  // parse is not mistaken for a refused password.
  auto ok = Python(
      "import os,argon2\n"
      "h=argon2.PasswordHasher()\n"
      "pw=os.environb[b\"PW\"]\n"
      "print(h.verify(os.environ[\"REC\"], pw))\n"
      "try:\n  h.verify(os.environ[\"REC\"], pw+b\"x\")\n  print(\"wrong accepted\")\n"
      "except argon2.exceptions.VerifyMismatchError:\n  print(\"wrong refused\")\n"
      "print(h.hash(pw))");
  if (!ok) GTEST_SKIP() << "/usr/bin/python3 with python3-argon2 is not installed";
  // Splits the output at its first two newlines. With "True" the first is at 4 and the second at
  // 18, so substr(5, 13) is "wrong refused" and the record starts at 19.
  auto nl = ok->find('\n');
  auto nl2 = ok->find('\n', nl + 1);
  EXPECT_EQ(ok->substr(0, nl), "True");
  EXPECT_EQ(ok->substr(nl + 1, nl2 - nl - 1), "wrong refused");
  const std::string theirs = ok->substr(nl2 + 1);
  // PasswordHasher() used its own default costs here, so the check has to take the costs from the
  // record and not from this program's constants.
  EXPECT_TRUE(IsPasswordRecord(theirs)) << theirs;
  EXPECT_TRUE(CheckPassword(theirs, "p\xC3\xA4ss word"));
  EXPECT_FALSE(CheckPassword(theirs, "p\xC3\xA4ss wor"));
}

TEST(Rename, Table) {
  testdb::Db db;
  auto a = NewUser(2, "", *db);
  auto b = NewUser(3, "bob", *db);
  // The user starts with an empty name, so this first rename has no old login to carry over and
  // creates both rows from the new name and password.
  ASSERT_TRUE(a->SetUserinfoByMap({{"newname", "alice"}, {"newpass", "pa"}}, *db, nullptr));
  PutName(*db, "bob", b->GetID(), *HashPassword("pb"));
  // Bob's rows are kept as raw text and compared after each case, so a refused attempt to take his
  // name must not even rewrite them.
  const std::string bobRows = Row(*db, kName2Id, "bob") + Row(*db, kName2Auth, "bob");

  // The cases share one user and build on each other: the first sets "pa2", which the later ones
  // still log in with, and the refused ones must leave "alice" in place. The last also carries the
  // key "color", which must not make the change fail.
  struct Case {
    std::map<std::string, std::string> info;
    std::string err;  // empty: success
    std::string name;
    std::string pass;  // the password that logs in as a after the call
  } cases[] = {
      {{{"newpass", "pa2"}}, "", "alice", "pa2"},
      {{{"newname", "alice"}}, "", "alice", "pa2"},
      {{{"newname", "guest"}}, "new name [guest] is invalid!", "alice", "pa2"},
      {{{"newname", ""}}, "new name is null!", "alice", "pa2"},
      {{{"newname", "bob"}, {"email", "x@y"}}, "5022:name exsit：bob", "alice", "pa2"},
      {{{"newname", "al"}, {"father", "f"}, {"color", "secretvalue"}}, "", "al", "pa2"},
  };
  for (const auto& c : cases) {
    auto st = a->SetUserinfoByMap(c.info, *db, nullptr);
    EXPECT_EQ(st ? "" : st.error().Error_(), c.err);
    // A refused change must leave the name in memory as it was too, not just the rows.
    EXPECT_EQ(a->Info->Name, c.name);
    auto login = CheckNameAndPass(c.name, c.pass, *db);
    ASSERT_TRUE(login) << c.name;
    EXPECT_EQ(*login, a->GetID());
    EXPECT_EQ(Row(*db, kName2Id, "bob") + Row(*db, kName2Auth, "bob"), bobRows);
  }
  EXPECT_EQ(a->Info->Father, "f");
  // The old name is gone, and the stored record holds the new one.
  EXPECT_EQ(Row(*db, kName2Id, "alice"), "");
  EXPECT_EQ(Row(*db, kName2Auth, "alice"), "");
  // Loads the user again from the database, since the checks on a saw just the object in memory.
  auto back = readUser(a->GetID(), *db);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->Info->Name, "al");
  EXPECT_EQ((*back)->Info->Father, "f");
  // A plain row is carried over unchanged by a rename without password.
  PutName(*db, "al", a->GetID(), "legacy");
  ASSERT_TRUE(a->SetUserinfoByMap({{"newname", "al2"}}, *db, nullptr));
  // Reads the row instead of logging in, because a login with the plain password would rewrite it
  // as a record and hide what the rename stored.
  EXPECT_EQ(Text(*db, kName2Auth, "al2"), "legacy");
}

TEST(Rename, RegistrationOfANameKeepsAnotherUsersRows) {
  testdb::Db db;
  const std::string a = testkeys::FixedKey(20)->Pk2id(), b = testkeys::FixedKey(21)->Pk2id();
  ASSERT_TRUE(SetNameAndPassword("zed", a, "pz", *db));
  // The record holds a random salt, so comparing raw rows would reveal a rewrite even with the
  // same password.
  const std::string rows = Row(*db, kName2Id, "zed") + Row(*db, kName2Auth, "zed");
  EXPECT_EQ(SetNameAndPassword("zed", b, "other", *db).error().Error_(), "5022:name exsit：zed");
  EXPECT_EQ(Row(*db, kName2Id, "zed") + Row(*db, kName2Auth, "zed"), rows);
  EXPECT_EQ(*CheckNameAndPass("zed", "pz", *db), a);
  ASSERT_TRUE(SetNameAndPassword("zed", a, "pz2", *db));  // the holder may change it
  EXPECT_EQ(*CheckNameAndPass("zed", "pz2", *db), a);
}

// A new user's record name is "guest"; its first rename leaves the rows of the user whose
// login is "guest" alone.
TEST(Rename, FirstRenameKeepsTheLoginNamedGuest) {
  testdb::Db db;
  const std::string g = testkeys::FixedKey(22)->Pk2id();
  ASSERT_TRUE(SetNameAndPassword("guest", g, "pg", *db));
  auto fresh = NewUser(23, "guest", *db);
  // The record name "guest" does not prove that the rows of "guest" belong to this user. The
  // rename must go by the id stored there before it clears the old name.
  ASSERT_TRUE(fresh->SetUserinfoByMap({{"newname", "newbie"}, {"newpass", "pn"}}, *db, nullptr));
  EXPECT_EQ(*CheckNameAndPass("newbie", "pn", *db), fresh->GetID());
  EXPECT_EQ(*CheckNameAndPass("guest", "pg", *db), g);
}

TEST(Rename, TwoUsersRacingForOneNameOneWins) {
  testdb::Db db;
  for (int round = 0; round < 3; ++round) {
    // The key numbers are 10 and 11 in round 0, 12 and 13 in round 1, 14 and 15 in round 2, so no
    // user returns in a later round of the same database.
    auto a = NewUser(uint8_t(10 + 2 * round), "a" + std::to_string(round), *db);
    auto b = NewUser(uint8_t(11 + 2 * round), "b" + std::to_string(round), *db);
    const std::string target = "carol" + std::to_string(round);
    // Both users get rows under their old names, so that the end of the round can show the loser
    // still has its own.
    PutName(*db, a->Info->Name, a->GetID(), "x");
    PutName(*db, b->Info->Name, b->GetID(), "x");
    Status sa, sb;
    // Each thread writes its own Status and changes its own user, and both are joined before
    // anything is read. What they contend for is the target's rows.
    std::jthread ta([&] { sa = a->SetUserinfoByMap({{"newname", target}}, *db, nullptr); });
    std::jthread tb([&] { sb = b->SetUserinfoByMap({{"newname", target}}, *db, nullptr); });
    ta.join();
    tb.join();
    // Exactly one call may succeed. Two successes would mean that the name passed from its first
    // holder to the second.
    ASSERT_NE(bool(sa), bool(sb));
    const auto& winner = sa ? a : b;
    const auto& loser = sa ? b : a;
    EXPECT_EQ(Text(*db, kName2Id, target), winner->GetID());
    EXPECT_EQ(winner->Info->Name, target);
    EXPECT_NE(loser->Info->Name, target);
    // The loser's old row must survive, so the target has to be checked before the old name is
    // removed.
    EXPECT_EQ(Text(*db, kName2Id, loser->Info->Name), loser->GetID());
  }
}

// A trusted root that signs tokens, and its pool.
struct Root {
  CertUser cu{*CreateUserByKeyPair(testkeys::FixedKey(40))};
  cryp::CertPool pool{1, nullptr};
  // Puts the signer's own certificate into the pool under its id, which lets tokens signed by cu
  // pass a chain check against that pool. ASSERT_TRUE cannot be used in a constructor, hence
  // EXPECT_TRUE.
  Root() {
    EXPECT_TRUE(cu.InitSelfCert());
    pool.SetCert(cu.GetID(), cu.GetCert());
  }
  // A negative duration makes a token that has already expired.
  std::string Sign(cryp::InfoMap info, std::chrono::nanoseconds d = std::chrono::hours(1)) {
    return *cu.SignPPT(std::move(info), d);
  }
  // Drops the read error and does not consult the pool, so it suits tokens the test has just
  // signed itself.
  cryp::PPT Read(const std::string& text) { return cryp::ReadPPT(text).first; }
};

TEST(Binding, KeysReadBack) {
  const std::string s(27, 'S'), b(27, 'B');
  // A key has no separator next to the ids, so reading back relies on their length of 27. The
  // first case gives 27 + 9 + 27 = 63 characters with "mail;work" in the middle, the last gives
  // 54, the shortest key that reads.
  for (const auto& bi :
       {BindInfo{s, b, "mail", "work"}, BindInfo{s, b, "mail", ""}, BindInfo{s, b, "", ""}}) {
    auto back = key2BindInfo(bi.Key());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->SignerID, s);
    EXPECT_EQ(back->BindID, b);
    EXPECT_EQ(back->BindType, bi.BindType);
    EXPECT_EQ(back->SubType, bi.SubType);
  }
  EXPECT_EQ(key2BindInfo(std::string(53, 'x')), nullptr);
  auto odd = key2BindInfo(s + "a;b;c" + b);
  EXPECT_EQ(odd->BindType, "a");
  EXPECT_EQ(odd->SubType, "b;c");
  EXPECT_EQ(BindInfo({s, "short", "t", ""}).isValid().error().Error_(),
            "invalid id [" + s + "] or [short]");
}

TEST(Binding, RegisterMovesAndRefusesExpiredTokens) {
  testdb::Db db;
  Root root;
  auto a = NewUser(41, "ay", *db);
  auto b = NewUser(42, "bee", *db);
  const std::string bindId = pub::CreateRandomID("t");
  const cryp::InfoMap info{
      {"CertFor", "Bind"}, {"BindType", "mail"}, {"SubType", "w"}, {"BindID", bindId}};
  const std::string tok = root.Sign(info);
  const auto ppt = root.Read(tok);
  const std::string key = BindInfoOf(ppt).Key();
  EXPECT_EQ(key, root.cu.GetID() + "mail;w" + bindId);
  // Registering twice for the same user must succeed and leave a single key in that user's set.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(processRegisterByPPTString(tok, a->GetID(), *db, &root.pool));
  EXPECT_EQ(*api::GoSmembers(*db, kUserId2Ppt + a->GetID()), Texts{key});
  EXPECT_EQ(*GetUserIDByPPT(&ppt, *db), a->GetID());
  // Through the information change: the binding moves to b.
  ASSERT_TRUE(b->SetUserinfoByMap({{"newppt", tok}}, *db, &root.pool));
  // A move touches three places: the key leaves the old user's set, enters the new user's set, and
  // the binding row names the new user. The next lines check the other two.
  EXPECT_TRUE(api::GoSmembers(*db, kUserId2Ppt + a->GetID())->empty());
  EXPECT_EQ(*api::GoSmembers(*db, kUserId2Ppt + b->GetID()), Texts{key});
  EXPECT_EQ(*GetUserIDByPPT(&ppt, *db), b->GetID());
  auto listed = GetPPTInfoByUserID(b->GetID(), *db);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]->BindType, "mail");
  EXPECT_EQ((*listed)[0]->SubType, "w");

  // An expired token moves nothing, through either door.
  const std::string old = root.Sign(info, -std::chrono::seconds(5));
  // The end time lies five seconds in the past. After both refusals the binding must still belong
  // to b.
  EXPECT_EQ(processRegisterByPPTString(old, a->GetID(), *db, &root.pool).error().Error_(),
            "ppt is expired!");
  EXPECT_EQ(a->SetUserinfoByMap({{"newppt", old}}, *db, &root.pool).error().Error_(),
            "ppt is expired!");
  EXPECT_EQ(*GetUserIDByPPT(&ppt, *db), b->GetID());
  // A token without end time still binds; an untrusted signer does not.
  auto noEnd = cryp::createPPTWithoutSign(info, std::chrono::hours(1));
  noEnd.GetMap().erase("EndTime");
  // A fresh BindID keeps this binding apart from the one b holds, which is removed further down.
  // All changes to the token come before Sign, so that the signature covers them.
  noEnd.Set("BindID", pub::CreateRandomID("u"));
  ASSERT_TRUE(root.cu.GetCert()->Sign(noEnd, true));
  auto st = processRegisterByPPTString(noEnd.String(), a->GetID(), *db, &root.pool);
  EXPECT_TRUE(st) << st.error().Error_();
  // Root makes its signer from key number 40 here as well, so the refusal rests on the empty pool
  // passed below and not on a different signer.
  Root other;
  cryp::CertPool empty{0, nullptr};
  EXPECT_FALSE(processRegisterByPPTString(other.Sign(info), a->GetID(), *db, &empty));
  // Removal by token.
  ASSERT_TRUE(b->SetUserinfoByMap({{"delppt", tok}}, *db, &root.pool));
  EXPECT_TRUE(api::GoSmembers(*db, kUserId2Ppt + b->GetID())->empty());
  // A binding that is gone gives an empty id, not an error.
  EXPECT_EQ(*GetUserIDByPPT(&ppt, *db), "");
  // A bound id of another length is refused.
  auto bad = root.Read(root.Sign({{"CertFor", "Bind"}, {"BindID", "short"}}));
  // This entry takes a token already read, so the length check on the two ids is what refuses it.
  EXPECT_EQ(processRegisterByPPT(bad, a->GetID(), *db).error().Error_(),
            "invalid id [" + root.cu.GetID() + "] or [short]");
}

TEST(Binding, GetUserIDByPPTTable) {
  testdb::Db db;
  Root root;
  const std::string signer = root.cu.GetID();
  const std::string node = testkeys::FixedKey(43)->Pk2id();
  ASSERT_TRUE(api::ObjSet(*db, "ownerid", node));
  const std::string other = testkeys::FixedKey(44)->Pk2id();
  // Where id and err are both empty, the token is acceptable but names no user. The first case is
  // such a one: nothing is bound and "Userid" differs from the signer. An unknown "CertFor" such
  // as "login" is an error instead.
  struct Case {
    cryp::InfoMap info;
    std::string id, err;
  } cases[] = {
      {{{"CertFor", "Bind"}, {"Userid", other}}, "", ""},
      {{{"CertFor", "Bind"}, {"Userid", signer}}, signer, ""},
      {{{"Userid", signer}}, signer, ""},
      {{{"CertFor", "gift"}}, signer, ""},
      {{{"CertFor", "Self"}}, signer, ""},
      {{{"CertFor", "Self"}, {"NodeId", node}}, signer, ""},
      {{{"CertFor", "Self"}, {"NodeId", signer}}, signer, ""},
      {{{"CertFor", "Self"}, {"NodeId", other}}, "", ""},  // made for another node
      // A gift names the node it was made for: replayed elsewhere it is no login as its signer.
      {{{"CertFor", "gift"}, {"NodeId", node}}, signer, ""},
      {{{"CertFor", "gift"}, {"NodeId", other}}, "", ""},
      {{{"CertFor", "login"}}, "", "Login type[login] invalid"},
  };
  for (const auto& c : cases) {
    auto ppt = root.Read(root.Sign(c.info));
    auto r = GetUserIDByPPT(&ppt, *db);
    EXPECT_EQ(r ? *r : "", c.id);
    EXPECT_EQ(r ? "" : r.error().Error_(), c.err);
  }
  EXPECT_EQ(*GetUserIDByPPT(nullptr, *db), "");
}

TEST(Binding, SignPPTBySystemUserRefusesPeriodsPastTheClock) {
  testdb::Db db;
  auto o = *Owners::NewOwners(*db);
  o->Owner = std::make_shared<CertUser>(NewUser(47, "", *db));
  ASSERT_TRUE(o->Owner->InitSelfCert());
  cryp::CertPool pool{1, nullptr};
  auto u = NewUser(48, "", *db);
  // The limit is what fits in 64-bit nanoseconds, at most 9223372036854775807. 153722867 minutes
  // are 9223372020 seconds and fit; one minute more gives 9223372080 seconds and does not.
  for (int64_t m : {int64_t(153722868), INT64_MAX, INT64_MIN})
    EXPECT_EQ(o->SignPPTBySystemUser(u, "", m, *db, &pool).error().Error_(),
              "minutes(" + std::to_string(m) + ") out of range");
  EXPECT_TRUE(o->SignPPTBySystemUser(u, "", 153722867, *db, &pool));
}

TEST(Binding, SignPPTBySystemUser) {
  testdb::Db db;
  auto o = *Owners::NewOwners(*db);
  o->Owner = std::make_shared<CertUser>(NewUser(45, "", *db));
  ASSERT_TRUE(o->Owner->InitSelfCert());
  cryp::CertPool pool{1, nullptr};
  // The test puts the owner's certificate in the pool, while the token is signed by u.
  // ReadPPTWithCheckCA below must accept it all the same.
  pool.SetCert(o->Owner->GetID(), o->Owner->GetCert());
  auto u = NewUser(46, "", *db);
  // The extra text is split at commas: "a=b=c" keeps "b" as its value, and "lone" without "=" does
  // no harm. "CertFor" and "Userid" from the text must lose to the values set by the signing.
  auto text =
      o->SignPPTBySystemUser(u, "BindType=mail,a=b=c,CertFor=x,Userid=y,lone", 10, *db, &pool);
  ASSERT_TRUE(text) << text.error().Error_();
  auto [ppt, err] = cryp::ReadPPTWithCheckCA(*text, &pool);
  ASSERT_FALSE(err) << err.Error_();
  EXPECT_EQ(ppt.GetSignerID(), u->GetID());
  EXPECT_EQ(ppt.Get("BindType"), "mail");
  EXPECT_EQ(ppt.Get("SubType"), "");
  // The text gave no BindID, so the signing has to supply one of valid length.
  EXPECT_EQ(ppt.Get("BindID").size(), 27u);
  EXPECT_EQ(ppt.Get("a"), "b");
  EXPECT_EQ(ppt.Get("CertFor"), "Bind");
  EXPECT_EQ(ppt.Get("Userid"), u->GetID());
  // No binding was registered, so the user is found because "Userid" equals the signer, as in the
  // second case of the table above.
  EXPECT_EQ(*GetUserIDByPPT(&ppt, *db), u->GetID());
  auto [s, e] = ppt.Map2period();
  // Ten minutes are 600 seconds.
  EXPECT_EQ(e.Unix - s.Unix, 600);
  // This user is made from an id alone and has no private key to sign with.
  auto temp = o->CreateTempUser(testkeys::FixedKey(47)->Pk2id());
  EXPECT_EQ(o->SignPPTBySystemUser(temp, "", 10, *db, &pool).error().Error_(), "privatekey is nil");
}

}  // namespace
}  // namespace tavmira::user
