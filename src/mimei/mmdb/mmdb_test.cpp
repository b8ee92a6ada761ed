// Tests of the database manager: opening, reopening and naming databases in its directory.
#include "mimei/mmdb/mmdb.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "mimei/mmdb/backup.h"
#include "mimei/mmdb/boltdb/boltdb.h"
#include "mimei/mmdb/level/level.h"
#include "mimei/mmdb/redis/redis.h"

namespace tavmira::mimei::mmdb {
namespace {

namespace fs = std::filesystem;

// Tests declare it before their manager, so it is destroyed after it and the directory goes only
// once the store is closed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "mmdbmgr_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path Path() const { return path_; }

 private:
  fs::path path_;
};

// Collects the changes of a range by sub-sequence. On failure last becomes 99, a value no test
// here expects.
std::map<uint64_t, std::string> changes(MMDbMangaer& m, std::string_view name, uint64_t from,
                                        uint64_t to, uint64_t* last) {
  std::map<uint64_t, std::string> seen;
  auto r = m.RangeUpdateInfo(name, from, to, [&](uint64_t s, std::string_view k) {
    seen[s] = std::string(k);
    return pub::Status();
  });
  EXPECT_TRUE(r) << r.error().String();
  *last = r ? *r : 99;
  return seen;
}

// Asks for the counter through its optional interface; a handle without it fails the test and
// counts as 0.
uint64_t lastSeq(dbpub::IKvDb& db) {
  auto* g = dynamic_cast<dbpub::LastSeqGetter*>(&db);
  EXPECT_NE(g, nullptr);
  auto s = g ? g->GetLastSeq() : pub::Result<uint64_t>(0);
  return s ? *s : 0;
}

// Three writes to one database and one to another show that each counts on its own. The inner
// block ends the first manager, so the second has to find everything on disk.
TEST(MMDbMangaer, OpensSelectsWalksClosesAndReopensIntact) {
  TempDir t;
  fs::path root = t.Path() / "db";  // absent: made with its parents
  {
    MMDbMangaer m;
    ASSERT_TRUE(m.init(root.string(), "level"));
    EXPECT_TRUE(fs::exists(root / "mmdb" / "keepseq.ini"));
    auto d = m.Select("mmdb", false);
    ASSERT_TRUE(d);
    ASSERT_TRUE((*d)->Put("a", "1"));
    ASSERT_TRUE((*d)->Put("b", "2"));
    ASSERT_TRUE((*d)->Put("a", "3"));
    auto o = m.Select("obj", false);
    ASSERT_TRUE(o);
    ASSERT_TRUE((*o)->Put("x", "other"));

    std::vector<std::string> walked;
    auto last = m.RangeDB("mmdb", [&](uint64_t s, std::string_view k, std::string_view v) {
      walked.push_back(std::to_string(s) + ":" + std::string(k) + "=" + std::string(v));
      return pub::Status();
    });
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, 3u);
    // The walk goes by key, and "a" shows up once, with its latest change 3; its first change 1 is
    // gone.
    EXPECT_EQ(walked, (std::vector<std::string>{"3:a=3", "2:b=2"}));

    uint64_t l = 0;
    EXPECT_EQ(changes(m, "mmdb", 0, 0, &l), (std::map<uint64_t, std::string>{{2, "b"}, {3, "a"}}));
    EXPECT_EQ(l, 3u);
    // The range from 3 to 3 leaves out change 3 and answers 0, while 0 to 0 above gives every
    // change.
    EXPECT_TRUE(changes(m, "mmdb", 3, 3, &l).empty());
    EXPECT_EQ(l, 0u);
    EXPECT_EQ(changes(m, "obj", 0, 0, &l), (std::map<uint64_t, std::string>{{1, "x"}}));
    // An unknown name gives an empty range of changes without an error, whereas RangeDB below
    // fails for it.
    EXPECT_TRUE(changes(m, "never", 0, 0, &l).empty());

    EXPECT_EQ(m.Select("never", true).error().String(), "not exist");
    EXPECT_FALSE(m.RangeDB("never", {}).has_value());
    ASSERT_TRUE(m.Close());
    EXPECT_TRUE(m.Close());
  }
  MMDbMangaer m;
  ASSERT_TRUE(m.init(root.string(), "level"));
  auto d = m.Select("mmdb", true);
  ASSERT_TRUE(d) << d.error().String();
  // The first star opens the result, the second the optional value inside it.
  EXPECT_EQ(**(*d)->Get("a"), "3");
  EXPECT_EQ(**(*d)->Get("b"), "2");
  EXPECT_EQ(lastSeq(**d), 3u);
  ASSERT_TRUE((*d)->Put("c", "4"));
  EXPECT_EQ(lastSeq(**d), 4u);  // continues, no sub-sequence reused
  auto o = m.Select("obj", true);
  ASSERT_TRUE(o);
  EXPECT_EQ(**(*o)->Get("x"), "other");
  auto n = m.Select("new", false);
  ASSERT_TRUE(n);
  // The two databases of the first run keep their indices, so a new one gets 7 and shares no
  // counter slot with them.
  EXPECT_EQ(dynamic_cast<level::DB*>(n->get())->Index(), 7u);
  ASSERT_TRUE(m.Close());
}

TEST(MMDbMangaer, SequenceSettersReachTheLevelStore) {
  TempDir t;
  MMDbMangaer m;
  ASSERT_TRUE(m.init(t.Path().string(), "level"));
  // Neither setter creates a database, so both fail until Select has made it.
  EXPECT_EQ(m.SetRestoreSeq("r", 42).error().String(), "db [r] not exist");
  EXPECT_EQ(m.SetLastSeq("r", 42).error().String(), "db [r] not exist");
  auto d = m.Select("r", false);
  ASSERT_TRUE(d);
  // The restore value gives "k" the number 42 without leaving a live counter. That is why
  // SetLastSeq may follow: with a counter in memory it would be fatal. It writes 42 to the slot,
  // and "k2" gets 43.
  ASSERT_TRUE(m.SetRestoreSeq("r", 42));
  ASSERT_TRUE((*d)->Put("k", "v"));
  ASSERT_TRUE(m.SetLastSeq("r", 42));
  ASSERT_TRUE((*d)->Put("k2", "v"));
  uint64_t l = 0;
  EXPECT_EQ(changes(m, "r", 0, 0, &l), (std::map<uint64_t, std::string>{{42, "k"}, {43, "k2"}}));
}

// Commands of the node writing new fields into one hash, each through its own session's
// handle as the node's sessions do, never make each other fail; neither do commands of several
// keys taken in opposite orders, nor a transaction held open beside them (which alone may).
TEST(MMDbMangaer, ConcurrentWritersOfOneHashAllSucceed) {
  TempDir t;
  MMDbMangaer m;
  ASSERT_TRUE(m.init(t.Path().string(), "level"));
  auto d = m.Select("obj", false);
  ASSERT_TRUE(d);
  constexpr int kThreads = 12, kFields = 400;
  std::atomic<int> failed{0}, heldOpenDone{0};
  std::string firstError;
  std::mutex errMu;  // guards firstError
  auto fail = [&](const pub::Error& e) {
    std::lock_guard g(errMu);
    // Counted under the lock, so exactly the first failure leaves its text.
    if (failed++ == 0) firstError = e.String();
  };
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; i++)
    ts.emplace_back([&, i] {
      // Each thread has its own RedisDb over the one shared database handle.
      redis::RedisDb db(*d);
      for (int j = 0; j < kFields; j++) {
        auto r = db.HSet("h", "f" + std::to_string(i) + "-" + std::to_string(j), "v");
        if (!r) fail(r.error());
        // Only threads 0, 4 and 8 go on, at every tenth field, which makes 40 rounds each.
        if (i % 4 != 0 || j % 10 != 0) continue;
        // Several keys, in an order other writers reverse.
        std::vector<std::string> keys = {"s1", "s2", "s3"};
        // Threads 0 and 8 turn the order round and thread 4 keeps it, so the same keys are taken
        // from both ends.
        if (i % 8 == 0) std::reverse(keys.begin(), keys.end());
        if (auto a = db.SAdd(keys[0], {std::to_string(j)}); !a) fail(a.error());
        // The middle key is "s2" in either order, so the union is stored into one of its own
        // sources while others write it.
        if (auto u = db.SUnionStore(keys[1], keys); !u) fail(u.error());
      }
    });
  // This thread's transactions may be refused, so their failures are not reported; only successful
  // commits are counted.
  ts.emplace_back([&] {
    redis::RedisDb db(*d);
    for (int j = 0; j < 100; j++) {
      if (!db.Begin(false)) continue;
      (void)db.HSet("h", "open" + std::to_string(j), "v");
      (void)db.SAdd("s2", {"open"});
      if (db.Commit()) heldOpenDone++;
    }
  });
  for (auto& th : ts) th.join();
  EXPECT_EQ(failed.load(), 0) << firstError;
  redis::RedisDb db(*d);
  // The twelve writers add 4800 distinct fields, and each committed transaction adds one more of
  // its own. A lost write or a half-kept transaction would change the sum.
  EXPECT_EQ(*db.HLen("h"), kThreads * kFields + heldOpenDone.load());
  ASSERT_TRUE(m.Close());
}

TEST(MMDbMangaer, FailuresOfOpening) {
  TempDir t;
  // An unknown kind ends the program, so this runs in a child process.
  EXPECT_DEATH(
      {
        MMDbMangaer m;
        (void)m.init((t.Path() / "other").string(), "nokind");
      },
      "nokind no support");
  // Without init, calls answer with the error and Close still succeeds, which the destructor
  // relies on.
  MMDbMangaer never;
  EXPECT_TRUE(never.Select("mmdb", false).error().Is(ErrMangaerNotOpen));
  EXPECT_TRUE(never.SetLastSeq("mmdb", 1).error().Is(ErrMangaerNotOpen));
  EXPECT_TRUE(never.Close());

  // A plain file in place of the root makes creating the directory fail, and the manager stays
  // unopened.
  std::ofstream(t.Path() / "file") << "x";
  MMDbMangaer onFile;
  EXPECT_FALSE(onFile.init((t.Path() / "file").string(), "level"));
  EXPECT_TRUE(onFile.Select("mmdb", false).error().Is(ErrMangaerNotOpen));

  MMDbMangaer twice;
  ASSERT_TRUE(twice.init(t.Path().string(), "level"));
  EXPECT_FALSE(twice.init(t.Path().string(), "level"));
}

// The manager offers both setters for any kind; with bolt the cast inside finds no counters and
// the answer is ErrToBeContinued.
TEST(MMDbMangaer, BoltKindHasNoCounters) {
  TempDir t;
  MMDbMangaer m;
  ASSERT_TRUE(m.init(t.Path().string(), "bolt"));
  EXPECT_TRUE(fs::exists(t.Path() / "mmdb" / "bolt.db"));
  auto d = m.Select("sysdb", false);
  ASSERT_TRUE(d);
  EXPECT_TRUE(m.SetLastSeq("sysdb", 1).error().Is(pub::ErrToBeContinued));
  EXPECT_TRUE(m.SetRestoreSeq("sysdb", 1).error().Is(pub::ErrToBeContinued));
}

// Two puts and a delete make three changes, so the backup ends at 3 although only "a" is left.
TEST(MMDbMangaer, ChangesOfADatabaseBackUpIntoAVersion) {
  TempDir t;
  MMDbMangaer m;
  ASSERT_TRUE(m.init(t.Path().string(), "level"));
  auto d = m.Select("mmdb", false);
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->Put("a", "1"));
  ASSERT_TRUE((*d)->Put("b", "2"));
  ASSERT_TRUE((*d)->Delete("b"));
  fs::path bdir = t.Path() / "backup";
  fs::create_directories(bdir);
  {
    // The block closes the backup store before GetBackupKvDb opens the same directory.
    auto store = boltdb::OpenDatabase(bdir.string());
    ASSERT_TRUE(store);
    auto bucket = (*store)->Select(kBackupBucket, false);
    ASSERT_TRUE(bucket);
    auto last = BackupUpdates(m, "mmdb", *bucket, 0, 0);
    ASSERT_TRUE(last) << last.error().String();
    EXPECT_EQ(*last, 3u);
    EXPECT_EQ(*GetLastSeq(**bucket), 3u);
    ASSERT_TRUE((*store)->Close());
  }
  // The version is named by the last change it covers, here 3.
  auto v = GetBackupKvDb(bdir.string(), "3");
  ASSERT_TRUE(v);
  EXPECT_EQ(**(*v)->Get("a"), "1");
  // A deleted key reads as a successful result without a value, not as an error.
  EXPECT_FALSE((*v)->Get("b")->has_value());
  ASSERT_TRUE((*v)->Close());
}

}  // namespace
}  // namespace tavmira::mimei::mmdb
