// Tests of the backup store: incremental backups, views as of a version, deletions, and
// reopened files.
#include "mimei/mmdb/backup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "mimei/mmdb/boltdb/boltdb.h"
#include "mimei/mmdb/dbpub/seq.h"

namespace fs = std::filesystem;
using namespace tavmira::mimei::mmdb;
namespace bolt = tavmira::platform::bolt;
using tavmira::pub::Status;

namespace {

// Owns a fresh directory for the length of a test; the destructor removes it with whatever was put
// inside.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters in place, so it needs a writable
    // buffer, not a string literal.
    std::string tmpl = (fs::temp_directory_path() / "backup_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Path() const { return path_.string(); }

 private:
  fs::path path_;
};

// Turns pairs of hex digits into raw bytes, so "0704" gives the two bytes 7 and 4. A last unpaired
// digit is dropped, and a pair that does not start with a hex digit makes std::stoi throw.
std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// A live database: only what the writer reads.
class LiveDb final : public dbpub::IKvDb {
 public:
  // The transparent comparator std::less<> lets Get look up a string_view without building a
  // std::string first.
  std::map<std::string, std::string, std::less<>> kv;
  // Unset by default, which means no failure. Once a test sets it, every Get returns it, whether
  // or not the key exists.
  tavmira::pub::Error failGet;

  // A missing key is a success holding nullopt, not an error; the writer depends on that
  // difference to record a deletion.
  tavmira::pub::Result<std::optional<std::string>> Get(std::string_view key) override {
    if (failGet) return tavmira::pub::Fail(failGet);
    auto it = kv.find(key);
    if (it == kv.end()) return std::nullopt;
    return it->second;
  }
  // There is no iterator here: the result is null, so this database can be read through Get but
  // not walked.
  std::unique_ptr<dbpub::IIterator> NewIterator(std::string_view, std::string_view) override {
    return nullptr;
  }
  Status Put(std::string_view k, std::string_view v) override {
    kv.insert_or_assign(std::string(k), std::string(v));
    return {};
  }
  Status Delete(std::string_view k) override {
    kv.erase(std::string(k));
    return {};
  }
  Status Write(const dbpub::BatchPuter&) override { return tavmira::pub::FailText("unused"); }
  tavmira::pub::Result<std::unique_ptr<dbpub::ISnapshot>> NewSnapshot() override {
    return tavmira::pub::FailText("unused");
  }
  tavmira::pub::Result<std::unique_ptr<dbpub::IKvTx>> OpenTransaction(bool) override {
    return tavmira::pub::FailText("unused");
  }
};

// A database manager with one database "db1" and its change log.
class FakeManager final : public dbpub::IDBMangaer {
 public:
  // Shared with whoever calls Select, so a value changed or a failGet set here is seen at once by
  // a backup run.
  std::shared_ptr<LiveDb> live = std::make_shared<LiveDb>();
  std::vector<std::pair<uint64_t, std::string>> changes;  // ascending sequences

  Status Close() override { return {}; }
  tavmira::pub::Result<uint64_t> RangeDB(std::string_view, const dbpub::RangeDBFunc&) override {
    return tavmira::pub::FailText("unused");
  }
  // Replays the log over the half-open range [from, to), where to 0 means no upper bound. With
  // changes 5, 7, 9 and 12, the range 8 to 12 calls fn for 9 alone and returns 9; a range that
  // matches nothing returns 0.
  tavmira::pub::Result<uint64_t> RangeUpdateInfo(std::string_view name, uint64_t from, uint64_t to,
                                                 const dbpub::RangeUpdateFunc& fn) override {
    EXPECT_EQ(name, "db1");
    uint64_t last = 0;
    for (auto& [seq, key] : changes) {
      if (seq < from || (to != 0 && seq >= to)) continue;
      // The first callback error ends the replay and is passed on as it is, so a test can still
      // recognise it with Is. Sequences copied before it are not reported.
      if (auto s = fn(seq, key); !s) return tavmira::pub::Fail(s.error());
      last = seq;
    }
    return last;
  }
  tavmira::pub::Result<std::shared_ptr<dbpub::IKvDb>> Select(std::string_view name, bool) override {
    if (name != "db1") return tavmira::pub::FailText("not exist");
    return std::shared_ptr<dbpub::IKvDb>(live);
  }

  // A backup run after every change, when set: each version copies the values of its time.
  std::shared_ptr<dbpub::IKvDb> backupTo;

  // Sets (or with none deletes) key in the live database and logs the change.
  void Change(uint64_t seq, const std::string& key, std::optional<std::string> v) {
    if (v) {
      live->kv[key] = *v;
    } else {
      live->kv.erase(key);
    }
    changes.emplace_back(seq, key);
    // The backup must run before the next change. The log holds only sequences and keys, and the
    // writer copies the key's current value, so a late run would store a newer value under this
    // sequence. The range [seq, seq + 1) covers just this change.
    if (backupTo) {
      auto last = BackupUpdates(*this, "db1", backupTo, seq, seq + 1);
      // A failed ASSERT returns from Change, not from the test that called it, so the test carries
      // on with the failure recorded.
      ASSERT_TRUE(last) << last.error().String();
      ASSERT_EQ(*last, seq);
    }
  }
};

// Members are destroyed in reverse order, so the bucket and the store are let go before dir
// removes the files beneath them. Keep dir first.
struct Backup {
  TempDir dir;
  std::shared_ptr<dbpub::IDBMangaer> store;
  std::shared_ptr<dbpub::IKvDb> bucket;
  // Selecting the bucket here matters to View as well: opening a view of a file that lacks it
  // fails with ErrNotExist. The checks are EXPECT because ASSERT cannot be used in a constructor.
  Backup() {
    auto s = boltdb::OpenDatabase(dir.Path());
    EXPECT_TRUE(s);
    store = *s;
    bucket = *store->Select(kBackupBucket, false);
  }
  // Opens the same directory again while store is still open. On failure it records the error and
  // returns null, so a caller should check the pointer before using it.
  std::shared_ptr<backupReadDB> View(std::string_view version) {
    auto v = GetBackupKvDb(dir.Path(), version);
    EXPECT_TRUE(v) << v.error().String();
    return v ? *v : nullptr;
  }
};

// Collects the entries in either direction and returns them in ascending order, so one expected
// list serves for both the forward and the backward walk.
std::vector<std::pair<std::string, std::string>> Walk(dbpub::IKvDb& db, std::string_view start,
                                                      std::string_view limit, bool backward) {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = db.NewIterator(start, limit);
  for (bool ok = backward ? it->Last() : it->First(); ok; ok = backward ? it->Prev() : it->Next()) {
    out.emplace_back(it->Key(), it->Value());
  }
  // A move returns false both at the end of the range and on an error; without this check a walk
  // cut short would look like a short range.
  EXPECT_FALSE(it->Error()) << it->Error().String();
  if (backward) std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(Backup, WriterCopiesChangesWithDigests) {
  Backup b;
  FakeManager m;
  // Deleting a key that was never set still logs a change, which gives the writer a key without a
  // value to copy.
  m.Change(5, "gone", std::nullopt);
  m.Change(7, "K", "abc");
  auto last = BackupUpdates(m, "db1", b.bucket, 1, 0);
  ASSERT_TRUE(last) << last.error().String();
  EXPECT_EQ(*last, 7u);

  // The first star opens the Result, the second the optional. The key is the kind byte 0x00
  // followed by sequence 7 in four bytes.
  EXPECT_EQ(**b.bucket->Get(Unhex("0000000007")), "K");
  EXPECT_EQ(**b.bucket->Get(Unhex("0000000005")), "gone");
  // the data record of K at 7: abc and the SHA-256 of abc
  auto data = b.bucket->Get(std::string("\x01K") + Unhex("0000000704"));
  ASSERT_TRUE(data && *data);
  // The digest is stored as 32 raw bytes after the value, so this record is 3 + 32 = 35 bytes
  // long.
  EXPECT_EQ(**data,
            "abc" + Unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  auto gone = b.bucket->Get(std::string("\x01gone") + Unhex("0000000504"));
  ASSERT_TRUE(gone && *gone);
  // Zero bytes mean that the key had no value. A key holding an empty value is different: its
  // record is the 32 bytes of the digest.
  EXPECT_EQ(**gone, "");

  // a range of the log, and the first error stops the replay
  m.Change(9, "L", "x");
  m.Change(12, "M", "y");
  // The upper bound is exclusive: 9 is copied, while 12 is left out and gets no update record.
  EXPECT_EQ(*BackupUpdates(m, "db1", b.bucket, 8, 12), 9u);
  EXPECT_FALSE(*b.bucket->Get(dbpub::MakeBackupDBUpdateKey(12)));
  m.live->failGet = tavmira::pub::Error::New("disk on fire");
  // The change at 12 is now in range, but reading the value of M fails, and that same error must
  // come out of BackupUpdates.
  auto failed = BackupUpdates(m, "db1", b.bucket, 12, 0);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(m.live->failGet));
}

TEST(Backup, LastSeq) {
  Backup b;
  EXPECT_EQ(*GetLastSeq(*b.bucket), 0u);
  // Node records (0x02) and data records (0x01) sort after the update records (0x00). Taking the
  // last key of the bucket would therefore hit one of these; the answer must stay 0 while no
  // update record exists.
  ASSERT_TRUE(b.bucket->Put(dbpub::MakeMacNodeKey(99), "node"));
  ASSERT_TRUE(b.bucket->Put(dbpub::MakeBackupDBDataKey("k", 50), ""));
  EXPECT_EQ(*GetLastSeq(*b.bucket), 0u);
  // Put out of order on purpose: the result is the highest sequence, 12, not the one written last,
  // 7.
  for (uint64_t s : {3, 12, 7}) ASSERT_TRUE(b.bucket->Put(dbpub::MakeBackupDBUpdateKey(s), "k"));
  EXPECT_EQ(*GetLastSeq(*b.bucket), 12u);
  // A much larger sequence must still sort behind the small ones in the bucket, even if its
  // encoded field has another length.
  ASSERT_TRUE(b.bucket->Put(dbpub::MakeBackupDBUpdateKey(uint64_t(1) << 30), "k"));
  EXPECT_EQ(*GetLastSeq(*b.bucket), uint64_t(1) << 30);
}

TEST(Backup, ParseVersion) {
  EXPECT_EQ(ParseVersion("7"), 7u);
  EXPECT_EQ(ParseVersion("abc"), 0u);
  EXPECT_EQ(ParseVersion(""), 0u);
  // A sign is not a digit, so the whole text counts as no number and gives 0 instead of 5.
  EXPECT_EQ(ParseVersion("+5"), 0u);
  EXPECT_EQ(ParseVersion("18446744073709551615"), UINT64_MAX);
  // One more than the largest 64-bit number: the result stays at the maximum and does not wrap
  // round to 0.
  EXPECT_EQ(ParseVersion("18446744073709551616"), UINT64_MAX);
  EXPECT_EQ(ParseVersion("99999999999999999999999"), UINT64_MAX);
}

TEST(Backup, ViewAtVersion) {
  Backup b;
  FakeManager m;
  // Set before the first change, so that the values of K and b are copied at each step of their
  // history, not just their final ones.
  m.backupTo = b.bucket;
  m.Change(1, "a", "a1");
  m.Change(2, "b", "b2");
  m.Change(3, "K", "x");
  m.Change(4, "c", "c4");
  m.Change(5, "b", std::nullopt);
  m.Change(7, "K", "y");
  m.Change(8, "b", "b8");

  struct Case {
    std::string version;
    std::optional<std::string> K, bv;
  };
  // K is x from 3 and y from 7; b is b2 from 2, deleted at 5 and b8 from 8. At version 6 the
  // newest records not above 6 are K at 3 and b at 5, hence x and no b. The text "abc" parses to
  // 0, which lies before every change.
  for (const Case& c : std::vector<Case>{{"6", "x", std::nullopt},
                                         {"7", "y", std::nullopt},
                                         {"2", std::nullopt, "b2"},
                                         {"8", "y", "b8"},
                                         {"abc", std::nullopt, std::nullopt}}) {
    auto v = b.View(c.version);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v->Get("K"), c.K) << c.version;
    EXPECT_EQ(*v->Get("b"), c.bv) << c.version;
    // Built in byte order, which is the order of the walk: the capital K (0x4B) comes before a
    // (0x61).
    std::vector<std::pair<std::string, std::string>> want;
    uint64_t V = ParseVersion(c.version);
    if (c.K) want.emplace_back("K", *c.K);
    if (V >= 1) want.emplace_back("a", "a1");
    if (c.bv) want.emplace_back("b", *c.bv);
    if (V >= 4) want.emplace_back("c", "c4");
    EXPECT_EQ(Walk(*v, "", "", false), want) << c.version;
    EXPECT_EQ(Walk(*v, "", "", true), want) << c.version;
  }

  auto v = b.View("6");
  auto it = v->NewIterator("", "");
  ASSERT_TRUE(it->Seek("K"));
  // Seq gives the sequence of the record shown, 3, not the version of the view, 6.
  EXPECT_EQ(it->Seq(), 3u);
  EXPECT_EQ(it->Value(), "x");
  ASSERT_TRUE(it->Next());  // b is deleted at 5: skipped
  EXPECT_EQ(it->Key(), "a");
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), "c");
  // Going back from c also passes over the deleted b.
  ASSERT_TRUE(it->Prev());
  EXPECT_EQ(it->Key(), "a");
  EXPECT_FALSE(it->Seek("d"));
  EXPECT_FALSE(it->Valid());
  EXPECT_EQ(it->Key(), "");
  EXPECT_EQ(it->Seq(), 0u);
  ASSERT_TRUE(it->Prev());  // from past the end back to the last key
  EXPECT_EQ(it->Key(), "c");
  // A second Release does no harm, but any move after it must fail with an error, so that it is
  // not mistaken for the end of the data.
  it->Release();
  it->Release();
  EXPECT_FALSE(it->Next());
  ASSERT_TRUE(it->Error());
  EXPECT_TRUE(it->Error().Is(ErrIteratorReleased));
}

TEST(Backup, ViewBoundsAndSeek) {
  Backup b;
  FakeManager m;
  m.backupTo = b.bucket;
  m.Change(1, "a", "1");
  m.Change(2, "b", "2");
  m.Change(3, "c", "3");
  auto v = b.View("3");
  using W = std::vector<std::pair<std::string, std::string>>;
  // The limit is exclusive, so c is left out in both directions.
  EXPECT_EQ(Walk(*v, "b", "c", false), (W{{"b", "2"}}));
  EXPECT_EQ(Walk(*v, "b", "c", true), (W{{"b", "2"}}));
  EXPECT_EQ(Walk(*v, "", "b", true), (W{{"a", "1"}}));
  // The start need not be an existing key; the walk begins at the next key after it.
  EXPECT_EQ(Walk(*v, "bb", "", false), (W{{"c", "3"}}));
  auto it = v->NewIterator("", "");
  ASSERT_TRUE(it->Seek("bb"));
  EXPECT_EQ(it->Key(), "c");
  auto bounded = v->NewIterator("b", "c");
  EXPECT_TRUE(bounded->Seek("a"));  // never before start
  EXPECT_EQ(bounded->Key(), "b");
  // The next key, c, is the limit, so the iterator ends there although the bucket goes on.
  EXPECT_FALSE(bounded->Next());
}

TEST(Backup, ViewRefusesWrites) {
  Backup b;
  FakeManager m;
  m.backupTo = b.bucket;
  m.Change(1, "a", "1");
  auto v = b.View("1");
  EXPECT_TRUE(v->Put("a", "2").error().Is(dbpub::ErrWriteReadOnly));
  EXPECT_TRUE(v->Delete("a").error().Is(dbpub::ErrWriteReadOnly));
  dbpub::Batch batch;
  batch.Put("x", "y");
  EXPECT_TRUE(v->Write(batch).error().Is(dbpub::ErrWriteReadOnly));
  auto rw = v->OpenTransaction(false);
  ASSERT_FALSE(rw);
  EXPECT_EQ(rw.error().String(), "write not support in readonly mode");
  // A read-only transaction is granted, yet it still refuses Put; its Commit succeeds because it
  // has nothing to write.
  auto ro = v->OpenTransaction(true);
  ASSERT_TRUE(ro);
  EXPECT_EQ(**(*ro)->Get("a"), "1");
  EXPECT_TRUE((*ro)->Put("a", "2").error().Is(dbpub::ErrWriteReadOnly));
  EXPECT_TRUE((*ro)->Commit());
  auto snap = v->NewSnapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(**(*snap)->Get("a"), "1");
  (*snap)->Release();
  // The view is a snapshot and a transaction as well as a database; the cast picks the database
  // interface.
  dbpub::KvDbReadApi api(static_cast<dbpub::IKvDb&>(*v));
  EXPECT_TRUE(api.Put("a", "3").error().Is(dbpub::ErrWriteReadOnly));
  ASSERT_TRUE(v->Close());
  ASSERT_TRUE(v->Close());
  // After Close the Result itself must be a failure. A success holding nullopt would wrongly say
  // that the key does not exist.
  EXPECT_FALSE(v->Get("a"));
}

TEST(Backup, DamagedValueIsAnError) {
  Backup b;
  // Five bytes are too few to hold a 32-byte digest, and the record is not empty either, so it is
  // neither a value nor a deletion.
  ASSERT_TRUE(b.bucket->Put(dbpub::MakeBackupDBDataKey("a", 1), "short"));
  auto v = b.View("5");
  auto g = v->Get("a");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(ErrBadBackupValue));
  auto it = v->NewIterator("", "");
  EXPECT_FALSE(it->First());
  EXPECT_TRUE(it->Error().Is(ErrBadBackupValue));
  // exactly a digest: an empty value
  ASSERT_TRUE(b.bucket->Put(dbpub::MakeBackupDBDataKey("e", 1), std::string(32, 'd')));
  // The view was opened before this record was put and still finds it, because each Get starts its
  // own read transaction.
  EXPECT_EQ(**v->Get("e"), "");
}

TEST(Backup, NoViewWithoutFileOrBucket) {
  TempDir dir;
  EXPECT_FALSE(GetBackupKvDb(dir.Path() + "/none", "1"));
  // A failed open must not leave a directory behind.
  EXPECT_FALSE(fs::exists(dir.Path() + "/none"));
  auto v = GetBackupKvDb(dir.Path(), "1");  // makes an empty file without "sysdb"
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(boltdb::ErrNotExist));
  // the store was closed again
  auto direct =
      bolt::DB::Open(dir.Path() + "/bolt.db", {.LockTimeout = std::chrono::milliseconds(0)});
  EXPECT_TRUE(direct) << direct.error().String();
}

// Views of one backup file at once, and the writer beside them, share the file.
TEST(Backup, ViewsShareTheFile) {
  Backup b;
  FakeManager m;
  m.backupTo = b.bucket;
  m.Change(1, "a", "1");
  m.Change(2, "a", "2");
  auto v1 = b.View("1");
  auto v2 = b.View("2");
  ASSERT_TRUE(v1 && v2);
  EXPECT_EQ(**v1->Get("a"), "1");
  EXPECT_EQ(**v2->Get("a"), "2");
  // Closing one view must leave the file usable for the other view and for the writer, as the next
  // two steps show.
  ASSERT_TRUE(v1->Close());
  m.Change(3, "a", "3");
  // The file now holds a change at 3, but this view stays at version 2.
  EXPECT_EQ(**v2->Get("a"), "2");
  EXPECT_EQ(**b.View("3")->Get("a"), "3");
}

// Keys that are prefixes of each other interleave their records in the bucket; the view
// must still show each key's newest version in key order. Keys from a small alphabet with
// the bytes that sequence fields begin with, sequences crossing the field lengths.
TEST(Backup, ViewMatchesAModelWithPrefixFamilies) {
  Backup b;
  // The fixed seed makes each run draw the same keys, sequences and ranges, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  // The length 7 is given because the text starts with a zero byte, which would otherwise end it.
  // The letter a is a separate literal, or it would be read as part of the hex escape before it.
  const std::string alphabet = std::string(
      "\x00\x01\x3f\x40\x80\xc0"
      "a",
      7);
  // Keys have 0 to 4 bytes, so the empty key occurs too, and short keys come up often enough to
  // gain several versions and to be prefixes of others.
  auto key = [&] {
    std::string k;
    size_t n = rng() % 5;
    for (size_t i = 0; i < n; ++i) k.push_back(alphabet[rng() % alphabet.size()]);
    return k;
  };
  // For each key, its history by sequence; nullopt marks a deletion. std::string compares bytes as
  // unsigned, so the map has the key order expected of the view.
  std::map<std::string, std::map<uint64_t, std::optional<std::string>>> model;
  std::vector<uint64_t> seqs;
  uint64_t seq = 0;
  dbpub::Batch batch;
  for (int i = 0; i < 600; ++i) {
    // Three draws in 40 make a large jump, to reach longer sequence fields; the others step by 1
    // to 3, which leaves gaps between changes.
    switch (rng() % 40) {
      case 0:
        seq += uint64_t(1) << 24;
        break;
      case 1:
        seq += uint64_t(1) << 30;
        break;
      case 2:
        seq += uint64_t(1) << 38;
        break;
      default:
        seq += 1 + rng() % 3;
    }
    std::string k = key();
    std::optional<std::string> v;
    if (rng() % 4) v = "v" + std::to_string(seq);
    // the records a backup run would write, in one transaction to keep the test fast
    batch.Put(dbpub::MakeBackupDBUpdateKey(seq), k);
    // A deletion is an empty record. Reading cuts the last 32 bytes off without comparing them
    // with the value, so any 32 bytes will do here.
    batch.Put(dbpub::MakeBackupDBDataKey(k, seq), v ? *v + std::string(32, 'd') : "");
    model[k][seq] = v;
    seqs.push_back(seq);
  }
  ASSERT_TRUE(b.bucket->Write(batch));
  EXPECT_EQ(*GetLastSeq(*b.bucket), seq);

  auto visible = [&](uint64_t V, std::string_view start, std::string_view limit) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [k, hist] : model) {
      if (k < start || (!limit.empty() && k >= limit)) continue;
      // upper_bound finds the first change after V, and one step back is the newest change not
      // after it. With changes at 3 and 7 and V = 6 it finds 7 and steps back to 3; with V = 2 it
      // finds 3, the first, so the key does not exist yet.
      auto it = hist.upper_bound(V);
      if (it == hist.begin()) continue;
      --it;
      if (it->second) out.emplace_back(k, *it->second);
    }
    return out;
  };
  // Covers the edges: before the first change, exactly at a change, just below one, at the last,
  // and the largest number a version can be.
  std::vector<uint64_t> versions = {0, 1, seqs[10], seqs[300], seqs[300] - 1, seq, UINT64_MAX};
  for (int i = 0; i < 6; ++i) versions.push_back(seqs[rng() % seqs.size()] + rng() % 2);
  for (uint64_t V : versions) {
    auto v = b.View(std::to_string(V));
    ASSERT_TRUE(v);
    auto all = visible(V, "", "");
    EXPECT_EQ(Walk(*v, "", "", false), all) << "V=" << V;
    EXPECT_EQ(Walk(*v, "", "", true), all) << "V=" << V;
    for (int i = 0; i < 20; ++i) {
      // The two keys are drawn independently, so the limit may lie at or below the start; both the
      // model and the view must then give nothing.
      std::string s = key(), l = key();
      if (i % 3 == 0) l.clear();
      EXPECT_EQ(Walk(*v, s, l, false), visible(V, s, l)) << "V=" << V;
      EXPECT_EQ(Walk(*v, s, l, true), visible(V, s, l)) << "V=" << V;
      std::string g = key();
      // The first entry is the smallest visible key not below g, which is where Seek has to land.
      // Get must find a value only when that key is g itself.
      auto want = visible(V, g, "");
      auto it = v->NewIterator("", "");
      bool on = it->Seek(g);
      ASSERT_EQ(on, !want.empty());
      if (on) {
        EXPECT_EQ(it->Key(), want[0].first);
      }
      auto got = v->Get(g);
      ASSERT_TRUE(got);
      std::optional<std::string> exp;
      if (!want.empty() && want[0].first == g) exp = want[0].second;
      EXPECT_EQ(*got, exp);
    }
  }
}

TEST(Backup, LongestKeys) {
  Backup b;
  FakeManager m;
  m.backupTo = b.bucket;
  std::string k(2057, 'k');  // its data keys are 2,063 bytes
  // One kind byte, 2,057 key bytes, four sequence bytes and one length byte make 2,063.
  ASSERT_EQ(dbpub::MakeBackupDBDataKey(k, 9).size(), 2063u);
  m.Change(9, k, "long");
  m.Change(10, k + "x", "longer");
  auto v = b.View("10");
  EXPECT_EQ(**v->Get(k), "long");
  using W = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Walk(*v, "", "", true), (W{{k, "long"}, {k + "x", "longer"}}));
}

// A key made of a shorter key and the tail of that key's data key at V: the shorter key's
// record is exactly where the walk back from the longer one begins.
TEST(Backup, BackwardWalkFromAKeyEqualToAPrefixRecord) {
  using W = std::vector<std::pair<std::string, std::string>>;
  for (uint64_t V : {uint64_t(5), uint64_t(1) << 30, uint64_t(1) << 46}) {
    Backup b;
    std::string p = "a";
    // Dropping the kind byte leaves p followed by its sequence field and length. For V = 5 that is
    // a, 00 00 00 05, 04. The records of y therefore start with the exact bytes of p's record at
    // V, which sorts directly before them.
    std::string y = dbpub::MakeBackupDBDataKey(p, V).substr(1);  // p, S(V), len(S(V))
    std::string stored = std::string(32, 'd');
    ASSERT_TRUE(b.bucket->Put(dbpub::MakeBackupDBDataKey(p, V), "pv" + stored));
    ASSERT_TRUE(b.bucket->Put(dbpub::MakeBackupDBDataKey(y, 1), "yv" + stored));
    auto v = b.View(std::to_string(V));
    ASSERT_TRUE(v);
    const W all{{p, "pv"}, {y, "yv"}};
    EXPECT_EQ(Walk(*v, "", "", false), all) << V;
    EXPECT_EQ(Walk(*v, "", "", true), all) << V;
    // With y as the exclusive limit, the backward walk starts right at p's record and must show
    // it, not step over it.
    EXPECT_EQ(Walk(*v, "", y, true), (W{{p, "pv"}})) << V;
    auto it = v->NewIterator("", "");
    ASSERT_TRUE(it->Seek(y));
    EXPECT_TRUE(it->Prev()) << V;
    EXPECT_EQ(it->Key(), p) << V;
  }
}

// A damaged file whose leaf holds two data keys swapped: walking back must end, and say why.
TEST(Backup, BackwardWalkOverSwappedKeysEnds) {
  TempDir dir;
  // Both keys take 7 bytes, so they can be exchanged in the file without moving anything else.
  const std::string a3 = dbpub::MakeBackupDBDataKey("a", 3);
  const std::string b1 = dbpub::MakeBackupDBDataKey("b", 1);
  {
    auto s = boltdb::OpenDatabase(dir.Path());
    ASSERT_TRUE(s);
    auto bucket = (*s)->Select(kBackupBucket, false);
    ASSERT_TRUE(bucket);
    // One commit, so that the file holds one copy of each key; the data records alone.
    dbpub::Batch batch;
    for (auto [key, seq] :
         std::vector<std::pair<std::string, uint64_t>>{{"b", 1}, {"b", 2}, {"a", 3}}) {
      batch.Put(dbpub::MakeBackupDBDataKey(key, seq), "v" + std::string(32, 'd'));
    }
    ASSERT_TRUE((*bucket)->Write(batch));
    // The store must be closed before the file is read and rewritten below.
    ASSERT_TRUE((*s)->Close());
  }
  std::string path = dir.Path() + "/bolt.db";
  std::string f;
  {
    std::ifstream in(path, std::ios::binary);
    f.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Both places are looked up before either is overwritten; after the first replacement a search
  // for b1 could find the new copy.
  size_t at = f.find(a3), bt = f.find(b1);
  ASSERT_NE(at, std::string::npos);
  ASSERT_NE(bt, std::string::npos);
  f.replace(at, a3.size(), b1);
  f.replace(bt, b1.size(), a3);
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << f; }

  auto v = GetBackupKvDb(dir.Path(), "2");
  ASSERT_TRUE(v) << v.error().String();
  auto it = (*v)->NewIterator("", "");
  int moves = 0;
  // The cap of 10 moves turns an endless walk into a failed check instead of a test that hangs.
  for (bool on = it->Last(); on && moves < 10; on = it->Prev()) ++moves;
  EXPECT_LT(moves, 10);
  EXPECT_TRUE(it->Error().Is(tavmira::platform::bolt::ErrCorrupt)) << it->Error().String();
}

namespace {

// A bucket that hands out its entries in the order given, found by binary search as in a
// page: what a damaged store shows when it does not notice the disorder itself.
class OrderGivenBucket final : public dbpub::IKvDb {
 public:
  explicit OrderGivenBucket(std::vector<std::pair<std::string, std::string>> kv)
      : kv_(std::move(kv)) {}
  tavmira::pub::Result<std::optional<std::string>> Get(std::string_view) override {
    return tavmira::pub::FailText("unused");
  }
  std::unique_ptr<dbpub::IIterator> NewIterator(std::string_view, std::string_view) override {
    // The bounds are ignored and the iterator refers to kv_ without copying it, so the bucket must
    // outlive its iterators.
    return std::make_unique<It>(kv_);
  }
  Status Put(std::string_view, std::string_view) override {
    return tavmira::pub::FailText("unused");
  }
  Status Delete(std::string_view) override { return tavmira::pub::FailText("unused"); }
  Status Write(const dbpub::BatchPuter&) override { return tavmira::pub::FailText("unused"); }
  tavmira::pub::Result<std::unique_ptr<dbpub::ISnapshot>> NewSnapshot() override {
    return tavmira::pub::FailText("unused");
  }
  tavmira::pub::Result<std::unique_ptr<dbpub::IKvTx>> OpenTransaction(bool) override {
    return tavmira::pub::FailText("unused");
  }

 private:
  using KV = std::vector<std::pair<std::string, std::string>>;
  class It final : public dbpub::IIterator {
   public:
    explicit It(const KV& kv) : kv_(kv) {}
    // Reports no error whatever the order of the entries, so the view above has to end its walks
    // without help from the store.
    tavmira::pub::Error Error() override { return {}; }
    bool First() override { return At(0); }
    bool Last() override { return At(int64_t(kv_.size()) - 1); }
    // Once off either end, Next and Prev both refuse to move; only First, Last or Seek can bring
    // the iterator back.
    bool Next() override { return Valid() && At(i_ + 1); }
    bool Prev() override { return Valid() && At(i_ - 1); }
    bool Seek(std::string_view k) override {
      // A lower-bound search that assumes sorted entries. With b at 1, a at 3, b at 2, seeking the
      // record of a at 3 probes index 1, then 0, and lands on b at 1, although the sought record
      // exists.
      int64_t lo = 0, hi = int64_t(kv_.size());
      while (lo < hi) {
        int64_t mid = (lo + hi) / 2;
        if (kv_[size_t(mid)].first < k) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      return At(lo);
    }
    bool Valid() override { return i_ >= 0 && i_ < int64_t(kv_.size()); }
    std::string_view Key() override {
      return Valid() ? std::string_view(kv_[size_t(i_)].first) : std::string_view();
    }
    std::string_view Value() override {
      return Valid() ? std::string_view(kv_[size_t(i_)].second) : std::string_view();
    }
    uint64_t Seq() override { return 0; }
    void Release() override {}

   private:
    // Stores the index even when it is out of range, -1 or the size; Valid then reports it, which
    // also covers an empty list.
    bool At(int64_t i) {
      i_ = i;
      return Valid();
    }
    const KV& kv_;
    int64_t i_ = -1;
  };
  KV kv_;
};

}  // namespace

// Data records out of order, as a damaged store may hand them out: every walk ends.
TEST(Backup, WalksOverDisorderedRecordsEnd) {
  using Records = std::vector<std::pair<std::string, uint64_t>>;
  for (const Records& recs : std::vector<Records>{
           {{"b", 1}, {"a", 3}, {"b", 2}},
           {{"aa", 1}, {"a", 3}, {"aa", 2}, {"aba", 2}},
           {{"ba", 1}, {"b", 1}, {"aa", 3}, {"ba", 2}},
       }) {
    std::vector<std::pair<std::string, std::string>> kv;
    for (auto& [key, seq] : recs)
      kv.emplace_back(dbpub::MakeBackupDBDataKey(key, seq), "v" + std::string(32, 'd'));
    // At version 2 the records with sequence 3 are too new to show, so walks must pass over them
    // amid the disorder. The store is null, as the view has none to close.
    backupReadDB v(std::make_shared<OrderGivenBucket>(kv), 2, nullptr);
    auto it = v.NewIterator("", "");
    int moves = 0;
    for (bool on = it->Last(); on && moves < 20; on = it->Prev()) ++moves;
    EXPECT_LT(moves, 20) << recs.front().first;
    moves = 0;
    for (bool on = it->First(); on && moves < 20; on = it->Next()) ++moves;
    // Which keys appear is left open, since disordered records have no right answer; the walk just
    // has to stop within 20 moves.
    EXPECT_LT(moves, 20) << recs.front().first;
  }
}
