// Our "howners", "PrivateKey" and binary user forms read by Go's encoding/json and
// encoding/gob, and Go's forms of the same record read (and matched byte for byte) by us.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>

#include "pub/json.h"
#include "tests/common/fake_redis.h"
#include "tests/common/helpers.h"
#include "user/test_keys.h"
#include "user/user.h"

namespace tavmira::user {
namespace {

using api::testing::FakeRedis;
using platform::value::Bytes;

// USER_CHECKER is a path fixed when the test is compiled. An empty path and a path with no file
// behind it both count as having no checker, and the tests are then skipped.
bool HaveChecker() {
  return std::string(USER_CHECKER).size() && std::filesystem::exists(USER_CHECKER);
}
// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave only the helper and the test would run on.
#define SKIP_WITHOUT_GO() \
  if (!HaveChecker()) GTEST_SKIP() << "go is not installed: the Go user checker was not built"

// Binary mode keeps newlines untouched, and the explicit size lets zero bytes through, which
// matters for the binary form. The file is closed on return, before the checker is started.
void WriteFile(const std::string& p, std::string_view b) {
  std::ofstream f(p, std::ios::binary);
  f.write(b.data(), std::streamsize(b.size()));
}
std::string B64(const Bytes& b) { return pub::Base64Std(std::string(b.begin(), b.end())); }

// The record both sides write.
UserPtr FullUser(std::shared_ptr<cryp::SodiumKeyPair> kp) {
  auto u = *CreateUserByKeyPair(kp);
  // A reference, so the assignments below change the user's own record; a copy would leave the
  // returned user without them.
  auto& m = *u->Info;
  m.Contacts = Texts{"a@b.c", "<x>"};
  m.Name = "a<b>&c";
  m.Father = "f";
  m.Factor = -2;
  m.Last = Time{1700000000, 120000000, 0, ""};
  m.Meno = "m\n\"q\"";
  m.Type = 3;
  m.Node = Texts{"never stored"};
  return u;
}

// Save must have run on this db first, since the two stored rows are taken from it as they are.
// The binary form is not read from the store but marshalled from the user here. A second call with
// the same directory overwrites the three files.
std::string GoRead(const tests::TempDir& dir, FakeRedis& db, const UserPtr& u) {
  const std::string id = u->GetID();
  WriteFile(dir.File("howners"), db.hashes["howners"][id]);
  WriteFile(dir.File("privatekey"), db.strings["PrivateKey" + id]);
  auto bin = u->Info->MarshalBinary();
  EXPECT_TRUE(bin);
  WriteFile(dir.File("binary"), std::string(bin->begin(), bin->end()));
  return tests::RunCommand(std::string(USER_CHECKER) + " read " + dir.Path()).output;
}

TEST(UserRowsAgainstGo, GoReadsOurRows) {
  SKIP_WITHOUT_GO();
  tests::TempDir dir("user_peer");
  auto kp = testkeys::FixedKey(31);
  auto full = FullUser(kp);
  FakeRedis db;
  ASSERT_TRUE(full->Save(db));
  const std::string pk = B64(kp->Pk), sk = B64(kp->Sk), id = kp->Pk2id();
  std::string want;
  // Both forms must read back to the same fields. The time 1700000000 s plus 120000000 ns prints
  // as 22:13:20.12 because trailing zeros are dropped. The sk field is empty in both forms; the
  // secret key may appear only on the private line.
  for (const char* form : {"text", "binary"}) {
    std::string f(form);
    want += f + " id=" + id + "\n" + f + " contacts=[\"a@b.c\" \"<x>\"] nil=false\n" + f +
            " name=a<b>&c father=f factor=-2 meno=m\n\"q\" type=3\n" + f +
            " last=2023-11-14T22:13:20.12Z\n" + f + " node=true\n" + f +
            " keytype=sodium pk=" + pk + " sk=\n";
    // The private line is expected once, between the lines of the two forms, so it is added only
    // after the text part.
    if (f == "text") want += "private keytype=sodium pk=" + pk + " sk=" + sk + "\n";
  }
  EXPECT_EQ(GoRead(dir, db, full), want);

  // No contacts, zero time, public key only.
  auto bare = *CreateUserByKeyPair(testkeys::FixedKey(32)->PublicKey());
  // The same store is used again; the rows are keyed by id, and key 32 gives another id than key
  // 31.
  ASSERT_TRUE(bare->Save(db));
  std::string out = GoRead(dir, db, bare);
  // Contacts that were never set must reach Go as a nil slice, not as an empty one, in the text
  // and the binary form alike.
  EXPECT_NE(out.find("text contacts=[] nil=true\n"), std::string::npos) << out;
  EXPECT_NE(out.find("text last=0001-01-01T00:00:00Z\n"), std::string::npos) << out;
  EXPECT_NE(out.find("binary contacts=[] nil=true\n"), std::string::npos) << out;
  EXPECT_NE(out.find("private keytype=null\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("error"), std::string::npos) << out;
}

TEST(UserRowsAgainstGo, WeReadGoRowsAndWriteTheSameBytes) {
  SKIP_WITHOUT_GO();
  tests::TempDir dir("user_peer");
  auto kp = testkeys::FixedKey(33);
  const std::string id = kp->Pk2id();
  auto r = tests::RunCommand(std::string(USER_CHECKER) + " write " + dir.Path() + " " + id + " " +
                             B64(kp->Pk) + " " + B64(kp->Sk));
  ASSERT_EQ(r.output, "ok\n");
  const std::string goRec = tests::ReadFile(dir.File("howners"));
  const std::string goKey = tests::ReadFile(dir.File("privatekey"));
  const std::string goBin = tests::ReadFile(dir.File("binary"));

  // Our rows for the same record are Go's bytes.
  auto ours = FullUser(kp);
  FakeRedis db;
  ASSERT_TRUE(ours->Save(db));
  // Equal bytes are a stricter demand than equal fields: member order, escaping and number and
  // time spelling must all agree with Go's encoder.
  EXPECT_EQ(db.hashes["howners"][id], goRec);
  EXPECT_EQ(db.strings["PrivateKey" + id], goKey);

  // Go's rows load as the user.
  FakeRedis goDb;
  // A separate store, so that readUser can find only the rows Go wrote and not those saved just
  // above.
  goDb.hashes["howners"][id] = goRec;
  goDb.strings["PrivateKey" + id] = goKey;
  auto u = readUser(id, goDb);
  ASSERT_TRUE(u) << u.error().Error_();
  EXPECT_EQ((*u)->Info->Name, "a<b>&c");
  EXPECT_EQ((*u)->Info->Contacts, (Texts{"a@b.c", "<x>"}));
  EXPECT_EQ((*u)->Info->Meno, "m\n\"q\"");
  EXPECT_EQ((*u)->Info->Last, (Time{1700000000, 120000000, 0, ""}));
  ASSERT_NE((*u)->PrivateKey, nullptr);
  EXPECT_EQ((*u)->PrivateKey->Pk2id(), id);

  Man bin;
  // The binary form is decoded directly into a bare record, without a store or readUser.
  ASSERT_TRUE(bin.UnmarshalBinary(Bytes(goBin.begin(), goBin.end())));
  EXPECT_EQ(bin.Id, id);
  EXPECT_EQ(bin.Factor, -2);
  EXPECT_EQ(bin.Type, 3);
  EXPECT_EQ(bin.Last, (Time{1700000000, 120000000, 0, ""}));
  EXPECT_EQ(bin.Contacts, (Texts{"a@b.c", "<x>"}));
  ASSERT_NE(bin.publicKey, nullptr);
  EXPECT_EQ(bin.publicKey->Pk2id(), id);
  // A fresh stream of ours is Go's fresh stream.
  auto mine = ours->Info->MarshalBinary();
  ASSERT_TRUE(mine);
  // Compared as hex so that a mismatch in binary data stays readable in the test output.
  EXPECT_EQ(tests::Hex(std::string(mine->begin(), mine->end())), tests::Hex(goBin));
}

}  // namespace
}  // namespace tavmira::user
