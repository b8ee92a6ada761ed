// The table of users and the system owner: starts of a node over the real system database in
// a temporary directory (with "hostkey.cfg" beside it), the refusals that keep a node's
// identity, loading on demand, removal and the owner's signing.
#include "user/owners.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "api/adapters.h"
#include "mimei/mmdb/level/level.h"
#include "mimei/mmdb/mmdb.h"
#include "mimei/mmdb/redis/redis.h"
#include "tests/common/fake_redis.h"
#include "user/test_keys.h"

namespace tavmira::user {
namespace {

namespace fs = std::filesystem;
using api::testing::FakeRedis;

// The certificate pool's saver as the server keeps it: "hTrustedCert", field id, the JSON
// form of the signed record (without key) as a JSON string; errors dropped.
class TrustedCertSaver final : public cryp::CertSeter {
 public:
  // Keeps a reference only: the database must outlive each call of SetCert.
  explicit TrustedCertSaver(api::RedisDataer& db) : db_(db) {}
  // A null certificate stands for removal and deletes the row.
  void SetCert(const std::string& id, cryp::CertPtr cert) override {
    if (cert) {
      (void)api::ObjHset(nullptr, db_, "hTrustedCert", id, cert->SignInfo::String());
    } else {
      (void)api::ObjHdel(nullptr, db_, "hTrustedCert", {id});
    }
  }

 private:
  api::RedisDataer& db_;
};

std::string ReadAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// One pass of a node: the system database "mmdb" opened in dir, a new table, pool and saver.
struct Pass {
  std::string dir;
  mimei::mmdb::MMDbMangaer mgr;
  std::unique_ptr<mimei::mmdb::redis::RedisDb> db;
  std::unique_ptr<TrustedCertSaver> saver;
  std::unique_ptr<cryp::CertPool> pool;
  OwnersPtr owners;

  explicit Pass(std::string d) : dir(std::move(d)) {
    // Runs for each pass, so several times in one process.
    mimei::mmdb::level::Register();
    EXPECT_TRUE(mgr.init(dir + "/db/mmdb", "level"));
    auto kv = mgr.Select("mmdb", false);
    EXPECT_TRUE(kv) << kv.error().Error_();
    db = std::make_unique<mimei::mmdb::redis::RedisDb>(*kv);
    saver = std::make_unique<TrustedCertSaver>(*db);
    // The trusted certificates as the server loads them.
    auto fields = db->HGetAll("hTrustedCert");
    EXPECT_TRUE(fields);
    pool = cryp::NewCertPool(fields->size(), saver.get());
    for (auto& f : *fields) {
      std::string text;
      // The row is a JSON string that holds the record's text, so it is unwrapped here before
      // ReadCertFromRecord parses the record itself.
      EXPECT_TRUE(pub::Json2JsObj2(std::string_view(f.Value), text));
      auto [c, err] = cryp::ReadCertFromRecord(text);
      // A row that does not parse is left out of the pool without failing the test.
      if (!err) pool->SetCert(f.Field, std::make_shared<const cryp::Cert>(std::move(c)));
    }
    auto o = Owners::NewOwners(*db);
    EXPECT_TRUE(o);
    owners = *o;
  }
  ~Pass() {
    // The database goes before the manager it came from is closed. saver still refers to it until
    // the members are destroyed, so nothing may write through the pool from here on.
    db.reset();
    EXPECT_TRUE(mgr.Close());
  }
  // The key file is in the same directory as the database, so two passes over one directory act as
  // a restart of the same node.
  Result<std::string> Start() { return owners->InitMasterOwner(*db, *pool, dir); }
  std::string KeyFile() const { return dir + "/hostkey.cfg"; }

  // Every row the owner code touches, as bytes.
  std::string Rows() {
    // The text lets a test compare the state before and after a start with one EXPECT_EQ. A
    // changed, added or missing row shows up as a difference.
    std::string out;
    for (const char* h : {"howners", "hTrustedCert", "name2Auth", "name2id"}) {
      auto all = db->HGetAll(h);
      EXPECT_TRUE(all);
      for (auto& f : *all) out += std::string(h) + "/" + f.Field + "=" + f.Value + "\n";
    }
    // Private key rows are looked up through the ids in "howners"; a key row whose user record is
    // gone does not appear.
    auto ids = db->HKeys("howners");
    for (auto& id : *ids) out += "PrivateKey" + id + "=" + *db->Get("PrivateKey" + id) + "\n";
    out += "ownerid=" + *db->Get("ownerid") + "\n";
    return out;
  }
};

// The process id separates test processes running at the same time, the counter the directories
// within one process, such as owners_test_4711_0 and owners_test_4711_1.
struct TempDir {
  std::string path;
  TempDir() {
    path = (fs::temp_directory_path() /
            ("owners_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++)))
               .string();
    // Clears what an earlier process with the same id may have left, since a leftover key file
    // would change what a first start does.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  static inline int counter = 0;
};

// Bytes alone would miss a rewrite with the same content. A write in place shows in the
// modification time, and a replacement by rename shows in the inode number.
struct FileState {
  std::string bytes;
  struct timespec mtime;
  ino_t ino;
  static FileState Of(const std::string& p) {
    struct stat sb {};
    EXPECT_EQ(::stat(p.c_str(), &sb), 0);
    return {ReadAll(p), sb.st_mtim, sb.st_ino};
  }
  bool operator==(const FileState& o) const {
    return bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ino == o.ino;
  }
};

// The first pass makes the identity and records rows and file; the second must come up with the
// same id and change neither. The inner blocks matter: the first Pass has to close the database
// before the second opens it.
TEST(SystemOwner, FirstStartThenRestartKeepsEverything) {
  TempDir t;
  std::string id, rows;
  FileState file;
  {
    Pass p(t.path);
    // No user exists and no key file is there, so the start takes the branch that makes a new key.
    EXPECT_EQ(p.owners->Count(), 0u);
    auto r = p.Start();
    ASSERT_TRUE(r) << r.error().Error_();
    id = *r;
    EXPECT_EQ(id.size(), 27u);
    auto owner = p.owners->GetSystemOwner();
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner->GetID(), id);
    EXPECT_EQ((*owner)->Info->Name, "RootNode");
    // The key file: owner-only, in the key-file form of the owner's pair.
    struct stat sb {};
    ASSERT_EQ(::stat(p.KeyFile().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadAll(p.KeyFile()), *cryp::KeyPair2Buf((*owner)->PrivateKey.get()));
    // The quotes belong to the stored value: ids are kept as JSON strings.
    EXPECT_EQ(*p.db->Get("ownerid"), "\"" + id + "\"");
    // Rows: the record keeps the name it was stored with.
    auto back = readUser(id, *p.db);
    ASSERT_TRUE(back) << back.error().Error_();
    EXPECT_EQ((*back)->Info->Name, "guest");
    // The self-signed certificate, public, in the pool and its hash.
    auto stored = p.pool->GetCert(id);
    ASSERT_NE(stored, nullptr);
    EXPECT_FALSE(stored->HasPrivateKey());
    EXPECT_EQ(stored->GetCertID(), id);
    EXPECT_TRUE(*p.db->HGet("hTrustedCert", id) != "");
    ASSERT_NE(owner->GetCert(), nullptr);
    EXPECT_TRUE(owner->GetCert()->HasPrivateKey());
    // Taken at the end of the pass, after all writes of the start, as the state the restart is
    // measured against.
    rows = p.Rows();
    file = FileState::Of(p.KeyFile());
  }
  {
    Pass p(t.path);
    // The id is known from "howners" before the start, though no user is loaded yet.
    EXPECT_EQ(p.owners->Count(), 1u);
    auto r = p.Start();
    ASSERT_TRUE(r) << r.error().Error_();
    EXPECT_EQ(*r, id);
    EXPECT_EQ(p.owners->GetSystemOwner()->GetID(), id);
    // A restart finds its certificate in the pool, so readSystemCert only copies it and adds the
    // key.
    EXPECT_EQ(p.Rows(), rows);
    EXPECT_TRUE(FileState::Of(p.KeyFile()) == file);
    // The owner signs with the key of the file.
    auto tok = p.owners->GetSystemOwner()->SignTavmiraLoginPPT("node", 60);
    ASSERT_TRUE(tok) << tok.error().Error_();
    auto [ppt, err] = cryp::ReadPPT(*tok);
    ASSERT_FALSE(err) << err.Error_();
    EXPECT_EQ(ppt.GetSignerID(), id);
  }
}

// The key file outranks "ownerid": with a valid file of another key, the node takes that key's
// identity and moves "ownerid" to it.
TEST(SystemOwner, AnotherKeyInTheFileMakesANewOwner) {
  TempDir t;
  std::string first;
  {
    Pass p(t.path);
    first = *p.Start();
  }
  auto other = testkeys::FixedKey(42);
  fs::remove(t.path + "/hostkey.cfg");
  ASSERT_TRUE(cryp::KeyPair2File(t.path + "/hostkey.cfg", other.get()));
  FileState file = FileState::Of(t.path + "/hostkey.cfg");
  {
    Pass p(t.path);
    auto r = p.Start();
    ASSERT_TRUE(r) << r.error().Error_();
    EXPECT_EQ(*r, other->Pk2id());
    EXPECT_NE(*r, first);
    EXPECT_EQ(*p.db->Get("ownerid"), "\"" + other->Pk2id() + "\"");
    // The pair came from the file, so InitMasterOwner does not write it again.
    EXPECT_TRUE(FileState::Of(p.KeyFile()) == file);
    // The former owner stays an ordinary user.
    auto old = p.owners->GetOwner(first, p.db.get());
    ASSERT_TRUE(old);
    EXPECT_NE(*old, nullptr);
  }
}

TEST(SystemOwner, UnreadableKeyFileRefusesTheStart) {
  // damage gets the path of a good key file and spoils it in its own way. Each case must end in
  // the same refusal.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  } cases[] = {
      {"garbage", [](const std::string& p) { std::ofstream(p) << "not a key"; }},
      {"truncated",
       [](const std::string& p) {
         // Read in full first, because opening with trunc empties the file.
         std::string s = ReadAll(p);
         std::ofstream(p, std::ios::trunc) << s.substr(0, s.size() / 2);
       }},
      {"empty", [](const std::string& p) { std::ofstream(p, std::ios::trunc); }},
      {"public only",
       [](const std::string& p) {
         fs::remove(p);
         // This file parses but has no private key, so it tests the separate check after the
         // reading. A failed ASSERT leaves only the lambda, not the test.
         ASSERT_TRUE(cryp::KeyPair2File(p, testkeys::FixedKey(5)->PublicKey().get()));
       }},
      {"a directory",
       [](const std::string& p) {
         fs::remove(p);
         // A directory passes the lstat as present and then fails to read.
         fs::create_directory(p);
       }},
  };
  for (const auto& c : cases) {
    TempDir t;
    {
      Pass p(t.path);
      // An undamaged start comes first, so that rows and an "ownerid" exist that the refused start
      // could spoil.
      ASSERT_TRUE(p.Start());
    }
    const std::string key = t.path + "/hostkey.cfg";
    c.damage(key);
    // A directory has no bytes to compare, so the file check at the end is skipped for it.
    std::string before = fs::is_directory(key) ? "" : ReadAll(key);
    std::string rows;
    {
      Pass p(t.path);
      // Taken after the pass has loaded its pool and before Start, so the comparison covers the
      // start alone.
      rows = p.Rows();
      auto r = p.Start();
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().Error_().find("InitMasterOwner err="), std::string::npos) << c.name;
      // The refusal returns before Owner is set.
      EXPECT_EQ(p.owners->GetSystemOwner(), nullptr);
      EXPECT_EQ(p.Rows(), rows) << c.name;
    }
    if (!fs::is_directory(key)) {
      EXPECT_EQ(ReadAll(key), before) << c.name;
    }
  }
}

// Fails the read of "ownerid" once.
struct OwnerIdReadFails : FakeRedis {
  // Each Get of "ownerid" fails, while other keys reach the fake database as usual.
  pub::Result<std::string> Get(std::string_view key) override {
    if (key == "ownerid") return pub::FailText("injected read error");
    return FakeRedis::Get(key);
  }
};

// There is no key file here, so a read error mistaken for an absent "ownerid" would make a new
// identity. The checks show that neither a file nor a row came into being.
TEST(SystemOwner, OwnerIdReadErrorRefusesTheStart) {
  TempDir t;
  OwnerIdReadFails db;
  TrustedCertSaver saver(db);
  auto pool = cryp::NewCertPool(0, &saver);
  auto owners = *Owners::NewOwners(db);
  auto r = owners->InitMasterOwner(db, *pool, t.path);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Error_().find("injected read error"), std::string::npos);
  EXPECT_FALSE(fs::exists(t.path + "/hostkey.cfg"));
  // Looks for rows, so a hash that exists but is empty does not count as a write.
  for (auto& [k, h] : db.hashes) EXPECT_TRUE(h.empty()) << k;
  EXPECT_TRUE(db.strings.empty());
}

// The failure comes late: the user and the key file are already written when "ownerid" is saved.
// The error is passed on without the "InitMasterOwner err=" prefix, hence the exact comparison.
TEST(SystemOwner, SaveOwnerInfoErrorIsReturned) {
  struct OwnerIdWriteFails : FakeRedis {
    pub::Status Set(std::string_view key, std::string_view v) override {
      if (key == "ownerid") return pub::FailText("injected write error");
      return FakeRedis::Set(key, v);
    }
  };
  TempDir t;
  OwnerIdWriteFails db;
  TrustedCertSaver saver(db);
  auto pool = cryp::NewCertPool(0, &saver);
  auto owners = *Owners::NewOwners(db);
  auto r = owners->InitMasterOwner(db, *pool, t.path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error_(), "injected write error");
}

TEST(Table, LoadingOnDemand) {
  FakeRedis db;
  // This table stays empty: ids are read once in NewOwners, so a user saved to the database later
  // is not seen by it.
  auto empty = *Owners::NewOwners(db);
  auto miss = empty->GetOwner("nobody", &db);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Error_(), "1010:user[nobody] not found!");
  EXPECT_TRUE(ErrUserNotFound->Is(miss.error()));

  auto a = *CreateUserByKeyPair(testkeys::FixedKey(11));
  ASSERT_TRUE(a->Save(db));
  // A new table is needed to pick up the id just saved.
  auto owners = *Owners::NewOwners(db);
  // Known, not loaded, no database: neither user nor error.
  auto none = owners->GetOwner(a->GetID(), nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  // Two tasks at once: one load, one object.
  db.calls.clear();
  // Both threads may find the entry null at first, but GetOwner holds its lock during the read, so
  // the second one gets the pointer the first has stored.
  UserPtr u1, u2;
  std::jthread t1([&] { u1 = *owners->GetOwner(a->GetID(), &db); });
  std::jthread t2([&] { u2 = *owners->GetOwner(a->GetID(), &db); });
  t1.join();
  t2.join();
  ASSERT_NE(u1, nullptr);
  EXPECT_EQ(u1, u2);
  // calls was cleared before the threads began, so the one HGet is the single load of the record.
  EXPECT_EQ(std::count(db.calls.begin(), db.calls.end(), "HGet"), 1);
  // A damaged record: the error, and the entry stays empty for a later try.
  FakeRedis bad = db;
  // bad is a copy, so db keeps the good record, which is put back below. The same table must then
  // load it, which shows that the failure was not remembered.
  bad.hashes["howners"][a->GetID()] = "(x";
  auto fresh = *Owners::NewOwners(bad);
  EXPECT_FALSE(fresh->GetOwner(a->GetID(), &bad));
  bad.hashes["howners"][a->GetID()] = db.hashes["howners"][a->GetID()];
  EXPECT_TRUE(fresh->GetOwner(a->GetID(), &bad));
  // A temporary user hides the stored one.
  auto temp = owners->CreateTempUser(a->GetID());
  EXPECT_EQ(*owners->GetOwner(a->GetID(), &db), temp);
  EXPECT_EQ(temp->Info->Name, "tempuser");
  EXPECT_TRUE(temp->IsTempUser());
}

// Entering the same key twice starts over: the stored record is written anew and the table points
// to a new object, while the first pointer remains a separate user.
TEST(Table, NewOwnerReplacesAStoredRecord) {
  FakeRedis db;
  auto owners = *Owners::NewOwners(db);
  auto kp = testkeys::FixedKey(12);
  auto u = owners->NewOwnerByKeyPair(kp, db);
  ASSERT_TRUE(u);
  (*u)->Info->Name = "renamed";
  ASSERT_TRUE((*u)->Info->SaveUserInfo(db));
  auto again = owners->NewOwnerByKeyPair(kp, db);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *u);
  EXPECT_EQ(*owners->GetOwner(kp->Pk2id(), &db), *again);
  // Read from the database, not the table: the second save has replaced "renamed" with the default
  // name.
  EXPECT_EQ((*readUser(kp->Pk2id(), db))->Info->Name, "guest");
  // A null pair has a new key made, so the id differs from that of the fixed key.
  auto fresh = owners->NewOwnerByKeyPair(nullptr, db);
  ASSERT_TRUE(fresh);
  EXPECT_NE((*fresh)->GetID(), kp->Pk2id());
  // The fixed key entered twice has one entry, the new key the other.
  EXPECT_EQ(owners->Count(), 2u);
}

TEST(Table, RemoveOwner) {
  FakeRedis db;
  auto setup = *Owners::NewOwners(db);
  auto u = *setup->NewOwnerByKeyPair(testkeys::FixedKey(13), db);
  u->Info->Name = "alice";
  ASSERT_TRUE(u->Info->SaveUserInfo(db));
  // These name rows are set by hand. The one for "bob" shows that removal touches only the rows of
  // the user's own name.
  db.hashes["name2Auth"]["alice"] = "x";
  db.hashes["name2id"]["alice"] = "y";
  db.hashes["name2id"]["bob"] = "z";
  // A new pass, the user never loaded.
  auto owners = *Owners::NewOwners(db);
  ASSERT_TRUE(owners->RemoveOwner(u->GetID(), db));
  EXPECT_FALSE(db.hashes["howners"].contains(u->GetID()));
  EXPECT_FALSE(db.hashes["name2Auth"].contains("alice"));
  EXPECT_FALSE(db.hashes["name2id"].contains("alice"));
  EXPECT_TRUE(db.hashes["name2id"].contains("bob"));
  EXPECT_TRUE(db.strings.contains("PrivateKey" + u->GetID()));  // the key row stays
  EXPECT_EQ(owners->Count(), 0u);
  // The id has left the table, so the error comes from GetOwner, before any deletion.
  auto again = owners->RemoveOwner(u->GetID(), db);
  ASSERT_FALSE(again);
  EXPECT_TRUE(ErrUserNotFound->Is(again.error()));

  // The system owner cannot be removed.
  TrustedCertSaver saver(db);
  auto pool = cryp::NewCertPool(0, &saver);
  fs::path dir = fs::temp_directory_path() / ("owners_rm_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The directory is empty and the database has no "ownerid", so this makes a new owner.
  auto id = owners->InitMasterOwner(db, *pool, dir.string());
  // Removed before the ASSERT, so the directory is gone even when the start failed.
  fs::remove_all(dir);
  ASSERT_TRUE(id) << id.error().Error_();
  auto st = owners->RemoveOwner(*id, db);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Error_(), "system user can not be deleted");
}

TEST(Signing, CertificatesAndTokens) {
  auto issuerUser = *CreateUserByKeyPair(testkeys::FixedKey(20));
  CertUser issuer(issuerUser);
  ASSERT_TRUE(issuer.InitSelfCert());
  auto u = *CreateUserByKeyPair(testkeys::FixedKey(21));
  // SignCertUser prints the key id; the capture surrounds that call alone, so the output can be
  // compared exactly.
  testing::internal::CaptureStdout();
  auto cu = SignCertUser(&issuer, u);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(cu) << cu.error().Error_();
  // The printed key id equals the user's id, so nothing of the private key appears.
  EXPECT_EQ(out, "cert pri id= " + u->GetID() + "\n");
  EXPECT_EQ((*cu)->GetCert()->GetSignerID(), issuer.GetID());
  EXPECT_FALSE((*cu)->GetCert()->SignerInfo.empty());
  // A user made from the public half alone is valid, but gets no certificate.
  auto noKey = *CreateUserByKeyPair(testkeys::FixedKey(22)->PublicKey());
  auto refused = SignCertUser(&issuer, noKey);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Error_(), "privatekey is nil");

  // A login token valid for 60 seconds, for "Self".
  auto tok = issuer.SignTavmiraLoginPPT("nodeX", 60);
  ASSERT_TRUE(tok);
  auto [ppt, err] = cryp::ReadPPT(*tok);
  ASSERT_FALSE(err) << err.Error_();
  EXPECT_EQ(ppt.Get("CertFor"), "Self");
  EXPECT_EQ(ppt.Get("NodeId"), "nodeX");
  auto [start, end] = ppt.Map2period();
  // SignTavmiraLoginPPT takes seconds and signs in nanoseconds; the period read back must again be
  // 60 seconds.
  EXPECT_EQ(end.Unix - start.Unix, 60);
  // A signed record.
  cryp::SignInfo rec;
  rec.Set("k", "v");
  ASSERT_TRUE(issuer.SignSignInfo(rec, true));
  EXPECT_EQ(rec.GetSignerID(), issuer.GetID());
  // The signature is checked on the record itself, after SignSignInfo has written it there.
  EXPECT_TRUE(rec.checkSign());

  // The tools' functions over a key file.
  fs::path dir = fs::temp_directory_path() / ("owners_tools_" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto key = (dir / "k.cfg").string();
  ASSERT_TRUE(cryp::KeyPair2File(key, testkeys::FixedKey(23).get()));
  auto cert = GetUserCert(key);
  ASSERT_TRUE(cert);
  EXPECT_EQ((*cert)->GetCertID(), testkeys::FixedKey(23)->Pk2id());
  auto login = GetUserTavmiraPPT(key);
  ASSERT_TRUE(login);
  auto [lp, lerr] = cryp::ReadPPT(*login);
  ASSERT_FALSE(lerr);
  // GetUserTavmiraPPT uses the id of the file's key as NodeId.
  EXPECT_EQ(lp.Get("NodeId"), testkeys::FixedKey(23)->Pk2id());
  EXPECT_FALSE(GetUserCert((dir / "missing").string()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavmira::user
