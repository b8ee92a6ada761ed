// Tests of the bolt database kind: databases as buckets, reads, writes, batches, iterators
// and reopening.
#include "mimei/mmdb/boltdb/boltdb.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/common/helpers.h"

namespace fs = std::filesystem;
using namespace tavmira::mimei::mmdb;
using namespace tavmira::mimei::mmdb::boltdb;
namespace bolt = tavmira::platform::bolt;

namespace {

// The folder of a bolt database kind, with the one file it keeps.
struct TempDir : tavmira::tests::TempDir {
  // Hides the base's File, which takes a name, so the base version can be reached here only by its
  // qualified name.
  std::string File() const { return tavmira::tests::TempDir::File("bolt.db"); }
};

// Goes through the engine registry, so it also relies on "bolt" having been registered at
// start-up; an unregistered kind would stop the whole program. A failed open is recorded and gives
// null, which callers dereference unchecked.
std::shared_ptr<dbpub::IDBMangaer> MustOpen(const std::string& dir) {
  auto m = dbpub::OpenDBMangaer("bolt", dir);
  EXPECT_TRUE(m) << m.error().String();
  return m ? *m : nullptr;
}

std::shared_ptr<dbpub::IKvDb> MustSelect(dbpub::IDBMangaer& m, std::string_view name) {
  auto db = m.Select(name, false);
  EXPECT_TRUE(db) << db.error().String();
  return db ? *db : nullptr;
}

std::vector<std::string> Keys(dbpub::IKvDb& db, std::string_view start, std::string_view limit) {
  std::vector<std::string> out;
  auto it = db.NewIterator(start, limit);
  // Key returns a view that the next move invalidates, so each key is copied into out before Next
  // runs.
  for (bool ok = it->First(); ok; ok = it->Next()) out.emplace_back(it->Key());
  // Next returns false both at the end and on a failure; only Error tells a complete list from a
  // cut one.
  EXPECT_FALSE(it->Error());
  return out;
}

}  // namespace

TEST(BoltDB, NewFileHasTheFourPages) {
  TempDir dir;
  { ASSERT_TRUE(MustOpen(dir.Path())->Close()); }
  std::ifstream in(dir.File(), std::ios::binary);
  std::string got(std::istreambuf_iterator<char>(in), {});
  // The expected image matches only if the store takes its page size from the system.
  const uint32_t P = uint32_t(::sysconf(_SC_PAGESIZE));
  // Bytes that no put below touches are expected to be zero.
  std::string want(4 * size_t(P), '\0');
  // Writes the low n bytes of v, least significant first: put(o + 8, 0x04, 2) gives the bytes 04
  // 00.
  auto put = [&](size_t off, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) want[off + i] = char(v >> (8 * i));
  };
  for (uint64_t m = 0; m < 2; ++m) {
    size_t o = m * P;
    put(o, m, 8);         // page id
    put(o + 8, 0x04, 2);  // meta
    put(o + 16, 0xED0CDAED, 4);
    put(o + 20, 2, 4);  // version
    put(o + 24, P, 4);  // page size
    put(o + 32, 3, 8);  // root bucket page
    put(o + 48, 2, 8);  // freelist page
    put(o + 56, 4, 8);  // first unused page
    put(o + 64, m, 8);  // transaction id
    // Must come after the other fields: the checksum covers the 56 bytes from o + 16 up to its own
    // place at o + 72. With 4096-byte pages, the second meta page hashes bytes 4112 to 4167 and
    // stores the result at 4168.
    put(o + 72, bolt::Fnv1a64(std::string_view(want).substr(o + 16, 56)), 8);
  }
  put(2 * P, 2, 8);
  put(2 * P + 8, 0x10, 2);  // empty freelist
  put(3 * P, 3, 8);
  put(3 * P + 8, 0x02, 2);  // empty leaf
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  struct stat st;
  ASSERT_EQ(::stat(dir.File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(BoltDB, MissingDirectoryFailsAndIsNotCreated) {
  TempDir dir;
  std::string missing = dir.Path() + "/none";
  // The canonical path cannot be resolved here, so the table key falls back to the path as given
  // and the error comes from opening the store. The file enters the table only after a successful
  // open, so no entry is left behind.
  auto m = OpenDatabase(missing);
  EXPECT_FALSE(m);
  EXPECT_FALSE(fs::exists(missing));
}

TEST(BoltDB, SelectMustExist) {
  TempDir dir;
  auto m = MustOpen(dir.Path());
  auto r = m->Select("sysdb", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotExist)) << r.error().String();
  EXPECT_EQ(r.error().String(), "not exist");
  ASSERT_TRUE(m->Select("sysdb", false));
  // Succeeds because the Select before it committed the new bucket in its own transaction.
  EXPECT_TRUE(m->Select("sysdb", true));
  EXPECT_FALSE(m->Select("", false));  // the platform's refusal passes through
}

TEST(BoltDB, GetPutDeleteEachCommitted) {
  TempDir dir;
  {
    auto m = MustOpen(dir.Path());
    auto db = MustSelect(*m, "sysdb");
    auto none = db->Get("k");
    // Two layers are checked: the Result says the read worked, the optional inside says the key
    // was absent.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    ASSERT_TRUE(db->Put("k", "v1"));
    ASSERT_TRUE(db->Put("empty", ""));
    auto v = db->Get("k");
    ASSERT_TRUE(v && *v);
    ASSERT_TRUE(db->Put("k", "v2"));
    EXPECT_EQ(**v, "v1");               // a copy, not a view into the store
    EXPECT_EQ(**db->Get("empty"), "");  // stored empty is not absent
    ASSERT_TRUE(db->Put("gone", "x"));
    ASSERT_TRUE(db->Delete("gone"));
    ASSERT_TRUE(db->Delete("never"));
    auto empty = db->Put("", "x");
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().Is(bolt::ErrKeyRequired));
  }
  // The block's end destroyed the only manager and so closed the file; what follows is read from a
  // newly opened store.
  auto m = MustOpen(dir.Path());
  auto db = *m->Select("sysdb", true);
  EXPECT_EQ(**db->Get("k"), "v2");
  EXPECT_FALSE(*db->Get("gone"));
}

TEST(BoltDB, WriteOfABatchDeletesItsDeletedEntries) {
  TempDir dir;
  auto m = MustOpen(dir.Path());
  auto db = MustSelect(*m, "sysdb");
  ASSERT_TRUE(db->Put("a", "1"));
  ASSERT_TRUE(db->Put("b", "2"));
  dbpub::Batch batch;
  batch.Put("c", "3");
  batch.Delete("a");
  batch.Put("b", "22");
  ASSERT_TRUE(db->Write(batch));
  EXPECT_FALSE(*db->Get("a"));
  EXPECT_EQ(**db->Get("b"), "22");
  EXPECT_EQ(**db->Get("c"), "3");
  EXPECT_EQ(Keys(*db, "", ""), (std::vector<std::string>{"b", "c"}));

  // a failing entry writes none of the batch
  dbpub::Batch bad;
  // A batch has no fixed order, so "d" may be put before or after the empty key fails. Either way
  // it is absent afterwards, because Update returns the error without reaching Commit.
  bad.Put("d", "4");
  bad.Put("", "x");
  EXPECT_FALSE(db->Write(bad));
  EXPECT_FALSE(*db->Get("d"));
}

TEST(BoltDB, IteratorsInOrderWithinBounds) {
  TempDir dir;
  auto m = MustOpen(dir.Path());
  auto db = MustSelect(*m, "sysdb");
  {
    auto it = db->NewIterator("", "");
    EXPECT_FALSE(it->First());
    EXPECT_FALSE(it->Valid());
  }
  // The keys go in unsorted. The one with a NUL needs its explicit length, since a plain literal
  // would end at "a".
  for (const std::string& k :
       std::vector<std::string>{"b", "a", "c", "bb", "\xff", std::string("a\0", 2)}) {
    ASSERT_TRUE(db->Put(k, "v" + k));
  }
  using V = std::vector<std::string>;
  // Order is by unsigned byte, which puts 0xff last, and a prefix comes before its extension, so
  // "a" precedes "a" plus NUL.
  EXPECT_EQ(Keys(*db, "", ""), (V{"a", std::string("a\0", 2), "b", "bb", "c", "\xff"}));
  EXPECT_EQ(Keys(*db, "", "bb"), (V{"a", std::string("a\0", 2), "b"}));
  EXPECT_EQ(Keys(*db, "b", ""), (V{"b", "bb", "c", "\xff"}));
  EXPECT_EQ(Keys(*db, "b", "c"), (V{"b", "bb"}));

  auto it = db->NewIterator("", "");
  ASSERT_TRUE(it->Last());
  EXPECT_EQ(it->Key(), "\xff");
  ASSERT_TRUE(it->Prev());
  EXPECT_EQ(it->Key(), "c");
  EXPECT_EQ(it->Value(), "vc");
  ASSERT_TRUE(it->Seek("ba"));
  EXPECT_EQ(it->Key(), "bb");
  // Two 0xff bytes sort after the last key, a single 0xff, so there is nothing to stand on; that
  // is no failure and Error stays empty.
  EXPECT_FALSE(it->Seek("\xff\xff"));
  EXPECT_FALSE(it->Valid());
  EXPECT_FALSE(it->Error());
  it->Release();
  EXPECT_FALSE(it->First());
  it->Release();  // twice is harmless
}

TEST(BoltDB, IteratorKeepsItsReadTransaction) {
  TempDir dir;
  auto m = MustOpen(dir.Path());
  auto db = MustSelect(*m, "sysdb");
  ASSERT_TRUE(db->Put("a", "1"));
  // The read transaction begins here, not at First, so the two writes below are invisible to this
  // iterator.
  auto it = db->NewIterator("", "");
  ASSERT_TRUE(db->Put("b", "2"));  // writers are not held up by the reader
  ASSERT_TRUE(db->Delete("a"));
  ASSERT_TRUE(it->First());
  EXPECT_EQ(it->Key(), "a");
  EXPECT_FALSE(it->Next());
  it->Release();
  EXPECT_EQ(Keys(*db, "", ""), (std::vector<std::string>{"b"}));
}

// A second reader of one file in the process shares its store instead of waiting for the
// file lock and failing.
TEST(BoltDB, OneSharedStorePerFile) {
  TempDir dir;
  auto first = MustOpen(dir.Path());
  auto db1 = MustSelect(*first, "sysdb");
  ASSERT_TRUE(db1->Put("k", "v"));
  auto t0 = std::chrono::steady_clock::now();
  // Both spellings resolve to one canonical path, hence one table entry, now with two users.
  auto second = OpenDatabase(dir.Path() + "/.");  // another spelling of the same directory
  ASSERT_TRUE(second) << second.error().String();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  auto db2 = *(*second)->Select("sysdb", true);
  EXPECT_EQ(**db2->Get("k"), "v");
  auto it = db2->NewIterator("", "");

  ASSERT_TRUE(first->Close());
  // The second Close must not count again: the handle's closed flag makes it return early.
  // Otherwise the users would drop from 2 to 0 and the store would close under the second manager.
  ASSERT_TRUE(first->Close());
  auto closed = db1->Get("k");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(bolt::ErrDatabaseNotOpen));
  ASSERT_TRUE(db2->Put("k2", "v2"));  // the other manager still has the file
  ASSERT_TRUE(it->First());
  EXPECT_EQ(it->Key(), "k");
  it.reset();

  ASSERT_TRUE((*second)->Close());
  // the last close released the file lock
  auto direct = bolt::DB::Open(dir.File(), {.LockTimeout = std::chrono::milliseconds(0)});
  ASSERT_TRUE(direct) << direct.error().String();
}

TEST(BoltDB, DestroyedManagerClosesItsFile) {
  TempDir dir;
  {
    auto m = MustOpen(dir.Path());
    ASSERT_TRUE(MustSelect(*m, "sysdb")->Put("k", "v"));
  }
  // Opening the store directly bypasses the table of open files, so success depends on the
  // destructor having really closed the file.
  auto direct = bolt::DB::Open(dir.File(), {.LockTimeout = std::chrono::milliseconds(0)});
  EXPECT_TRUE(direct) << direct.error().String();
}

TEST(BoltDB, OfferedAndNotOffered) {
  TempDir dir;
  auto m = MustOpen(dir.Path());
  auto db = MustSelect(*m, "sysdb");
  auto tx = db->OpenTransaction(false);
  ASSERT_FALSE(tx);
  EXPECT_TRUE(tx.error().Is(tavmira::pub::ErrToBeContinued));
  EXPECT_EQ(tx.error().String(), "5:To be continued");
  EXPECT_DEATH((void)m->RangeDB("sysdb", nullptr), "To be continued");
  EXPECT_DEATH((void)m->RangeUpdateInfo("sysdb", 0, 0, nullptr), "To be continued");
  EXPECT_DEATH((void)db->NewSnapshot(), "no support");
  // The iterator is created inside the statement, so it lives and dies in the child process that
  // the death test runs.
  EXPECT_DEATH(
      {
        auto it = db->NewIterator("", "");
        (void)it->Seq();
      },
      "boltdb Iterator.Seq");
}

TEST(BoltDB, LongestBackupKeys) {
  TempDir dir;
  auto m = MustOpen(dir.Path());
  auto db = MustSelect(*m, "sysdb");
  // Both keys are 2063 bytes long and differ only in the last one, so the order check below
  // depends on the comparison reaching the final byte: "j" sorts before "k".
  std::string k1(2063, 'k'), k2 = std::string(2062, 'k') + "j";
  ASSERT_TRUE(db->Put(k1, "one"));
  ASSERT_TRUE(db->Put(k2, "two"));
  EXPECT_EQ(**db->Get(k1), "one");
  EXPECT_EQ(Keys(*db, "", ""), (std::vector<std::string>{k2, k1}));
}

// The largest values backups hold; takes a few GiB of memory, so only when asked for.
TEST(BoltDB, GiantValue) {
  if (!std::getenv("TAVMIRA_BIG_TESTS")) GTEST_SKIP() << "set TAVMIRA_BIG_TESTS=1 to run";
  TempDir dir;
  std::string key(2063, 'k');
  {
    std::string v((size_t(1) << 30) + 32, 'v');
    // Marks near the start and at the very end would reveal a value that came back shifted or cut
    // short.
    v[777] = 'x';
    v.back() = 'z';
    auto m = MustOpen(dir.Path());
    ASSERT_TRUE(MustSelect(*m, "sysdb")->Put(key, v));
  }
  auto m = MustOpen(dir.Path());
  auto v = (*m->Select("sysdb", true))->Get(key);
  ASSERT_TRUE(v && *v);
  EXPECT_EQ((*v)->size(), (size_t(1) << 30) + 32);
  EXPECT_EQ((**v)[777], 'x');
  EXPECT_EQ((*v)->back(), 'z');
}
