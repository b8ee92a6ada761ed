// Table compaction through the engine: the drop rule below the oldest snapshot, resumption
// after a failed attempt, strict handling of keys that do not parse, and corrupted tables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "leveldb/db_impl.h"
#include "leveldb/storage_test_helper.h"
#include "leveldb/test_util.h"

namespace tavmira::leveldb {
namespace {

namespace fs = std::filesystem;

// Lines of the log that contain what.
std::vector<std::string> Lines(const std::string& log, std::string_view what) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);)
    if (l.find(what) != std::string::npos) out.push_back(l);
  return out;
}

opt::Options Quiet() {
  opt::Options o;
  o.Compression = opt::NoCompression;
  o.CompactionL0Trigger = 1000;  // level 0 leaves only by range compaction
  o.WriteL0SlowdownTrigger = 1000;
  o.WriteL0PauseTrigger = 1000;
  return o;
}

struct Ent {
  std::string ukey;
  uint64_t seq;
  keyType kt = keyTypeVal;
  bool raw = false;  // the key bytes as they are, not an internal key
};

// Writes the manifest of a new database whose levels hold the given tables, each table a
// list of entries in key order; the engine's sequence starts at seq.
void Craft(const std::string& path, const opt::Options& o,
           const std::map<int, std::vector<std::vector<Ent>>>& levels, uint64_t seq) {
  auto stor = ptable::OpenFileStorage(path, false);
  ASSERT_TRUE(stor);
  auto s = session::newSession(stor->get(), &o);
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->recover());
  ASSERT_TRUE((*s)->create());
  sessionRecord r;
  for (auto& [level, tables] : levels) {
    for (auto& t : tables) {
      auto w = (*s)->tops->create();
      ASSERT_TRUE(w);
      for (auto& e : t) {
        std::string k = e.raw ? e.ukey : makeInternalKeyExt(e.ukey, e.seq, 0, e.kt);
        ASSERT_TRUE((*w)->append(k, "v-" + e.ukey + "@" + std::to_string(e.seq)));
      }
      auto f = (*w)->finish();
      ASSERT_TRUE(f);
      r.addTableFile(level, **f);
    }
  }
  r.setJournalNum(0);
  r.setSeqNum(seq);
  ASSERT_TRUE((*s)->commit(&r, false));
  (*s)->close();
  (*s)->release();
  ASSERT_TRUE((*stor)->Close());
}

std::unique_ptr<DB> Open(const std::string& path, const opt::Options& o) {
  testing::internal::CaptureStdout();
  auto r = OpenFileWithHooker(path, &o, nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r) << r.error().Error_();
  return r ? std::move(*r) : nullptr;
}

// File numbers of the tables at each level, from the "sstables" property.
std::map<int, std::vector<int64_t>> Tables(DB* db) {
  std::map<int, std::vector<int64_t>> out;
  std::istringstream in(*db->GetProperty("leveldb.sstables"));
  int level = -1;
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("--- level ")) {
      level = std::stoi(l.substr(10));
      out[level];
    } else if (!l.empty()) {
      out[level].push_back(std::stoll(l.substr(0, l.find(':'))));
    }
  }
  return out;
}

// Every entry of the engine's tables at a level, as "ukey@seq" (deletions "ukey@seq-del").
std::vector<std::string> Entries(const std::string& path, DB* db, int level) {
  std::vector<std::string> out;
  auto icmp = std::make_shared<iComparer>(
      std::shared_ptr<const ptable::Comparer>(ptable::BytewiseComparer(), [](auto*) {}));
  auto tables = Tables(db);
  for (int64_t num : tables[level]) {
    ptable::FileDesc fd(ptable::TypeTable, num);
    auto f = ptable::OpenFileReader(path + "/" + fd.Name());
    EXPECT_TRUE(f);
    if (!f) continue;
    auto size = (*f)->Size();
    ptable::ReaderOptions ro;
    ro.Cmp = icmp.get();
    auto t = ptable::TableReader::Open(std::move(*f), static_cast<int64_t>(*size), fd, nullptr, 0,
                                       nullptr, ro);
    EXPECT_TRUE(t);
    if (!t) continue;
    auto it = (*t)->NewIterator(nullptr, ptable::TableReadOptions{});
    for (bool ok = it->First(); ok; ok = it->Next()) {
      auto p = parseInternalKeyExt(it->Key());
      if (!p) {
        out.push_back(std::string(it->Key()) + "@raw");
        continue;
      }
      out.push_back(fmt::format("{}@{}{}", p->ukey, p->seq, p->kt == keyTypeDel ? "-del" : ""));
    }
    it->Release();
  }
  return out;
}

// Sequence numbers are used up by puts of keys that take no part in the test.
void Advance(DB* db, uint64_t to) {
  while (db->GetLastSeq() < to)
    ASSERT_TRUE(db->Put(fmt::format("zz{:03}", db->GetLastSeq()), "filler"));
}

std::vector<std::string> Without(std::vector<std::string> v, std::string_view prefix) {
  std::erase_if(v, [&](const std::string& s) { return s.starts_with(prefix); });
  return v;
}

// Entries of one user key with sequences 9, 5 and 3 in level 0; the engine's sequence is 20
// when the range compaction merges them into level 1, with or without a snapshot at 7.
TEST(TableCompaction, ShadowedValuesBelowTheOldestSnapshotAreDropped) {
  struct Case {
    const char* name;
    bool snapshot;
    std::vector<std::string> want;
    const char* dropped;
  } cases[] = {
      {"nosnap", false, {"k@9"}, "D·2"},
      {"snap7", true, {"k@9", "k@5"}, "D·1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d(c.name);
    auto o = Quiet();
    Craft(d.path, o, {{0, {{{"k", 9}, {"k", 5}, {"k", 3}}}}}, 7);
    auto db = Open(d.path, o);
    ASSERT_TRUE(db);
    std::unique_ptr<Snapshot> snap;
    if (c.snapshot) snap = std::move(*db->GetSnapshot());
    Advance(db.get(), 20);
    ASSERT_TRUE(db->CompactRange(Range{}));
    EXPECT_EQ(Without(Entries(d.path, db.get(), 1), "zz"), c.want);
    EXPECT_EQ(*db->Get("k"), "v-k@9");
    if (snap) {
      EXPECT_EQ(*snap->Get("k"), "v-k@5");
      snap.reset();
    }
    ASSERT_TRUE(db->Close());
    auto done = Lines(d.Log(), "table@compaction committed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].find(c.dropped), std::string::npos) << done[0];
  }
}

// A deletion at sequence 4 in level 0 over a value at 2: merged into level 1 while level 2
// holds the key, the deletion stays; merged into the last level it goes with the value,
// unless a snapshot below the deletion still sees the value.
TEST(TableCompaction, OldDeletionsGoOnlyWhereNoDeeperLevelHoldsTheKey) {
  struct Case {
    const char* name;
    std::map<int, std::vector<std::vector<Ent>>> levels;
    bool snapshot;                     // at 3, below the deletion
    std::vector<std::string> dropped;  // "D·n" of each merge, in order
    std::map<int, std::vector<std::string>> want;
  } cases[] = {
      {"deeper",
       {{0, {{{"k", 4, keyTypeDel}}}}, {2, {{{"k", 2}}}}},
       false,
       {"D·0", "D·2"},
       {{1, {}}, {2, {}}}},
      {"alone", {{0, {{{"k", 4, keyTypeDel}}}}}, false, {"D·1"}, {{1, {}}}},
      {"abovesnap",
       {{0, {{{"k", 4, keyTypeDel}}}}, {2, {{{"k", 2}}}}},
       true,
       {"D·0", "D·0"},
       {{1, {}}, {2, {"k@4-del", "k@2"}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d(c.name);
    auto o = Quiet();
    Craft(d.path, o, c.levels, 3);
    auto db = Open(d.path, o);
    ASSERT_TRUE(db);
    std::unique_ptr<Snapshot> snap;
    if (c.snapshot) snap = std::move(*db->GetSnapshot());
    Advance(db.get(), 20);
    EXPECT_FALSE(db->Get("k"));
    ASSERT_TRUE(db->CompactRange(Range{}));
    for (auto& [level, want] : c.want)
      EXPECT_EQ(Without(Entries(d.path, db.get(), level), "zz"), want) << "level " << level;
    EXPECT_FALSE(db->Get("k"));
    if (snap) {
      EXPECT_EQ(*snap->Get("k"), "v-k@2");
    }
    snap.reset();
    ASSERT_TRUE(db->Close());
    auto log = d.Log();
    auto done = Lines(log, "table@compaction committed");
    ASSERT_EQ(done.size(), c.dropped.size()) << log;
    for (size_t i = 0; i < done.size(); i++)
      EXPECT_NE(done[i].find(c.dropped[i]), std::string::npos) << done[i];
  }
}

// With the compaction bit of Strict a key that does not parse ends the compaction and
// leaves the levels as they were; without it the key is kept and counted.
TEST(TableCompaction, StrictModeRefusesAKeyThatDoesNotParse) {
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    Dir d(strict ? "strict" : "lenient");
    auto o = Quiet();
    if (!strict) o.Strict = opt::StrictJournalChecksum | opt::StrictBlockChecksum;
    Craft(d.path, o, {{0, {{{"a", 5}, {"bad", 0, keyTypeVal, true}, {"c", 5}}}}}, 5);
    auto db = Open(d.path, o);
    ASSERT_TRUE(db);
    (void)db->CompactRange(Range{});
    auto log = d.Log();
    if (strict) {
      EXPECT_EQ(Lines(log, "table@build exiting (corruption detected)").size(), 1u) << log;
      EXPECT_TRUE(Lines(log, "table@compaction committed").empty());
      EXPECT_EQ(Tables(db.get())[0].size(), 1u);
      EXPECT_EQ(*db->GetProperty("leveldb.num-files-at-level1"), "0");
      // The corruption stands: writes fail with it, reads go on.
      auto st = db->Put("x", "1");
      ASSERT_FALSE(st);
      EXPECT_TRUE(ptable::IsCorrupted(st.error())) << st.error().Error_();
      EXPECT_EQ(*db->Get("a"), "v-a@5");
      EXPECT_FALSE(db->Close());
    } else {
      auto done = Lines(log, "table@compaction committed");
      ASSERT_EQ(done.size(), 1u) << log;
      EXPECT_NE(done[0].find("Ke·1"), std::string::npos) << done[0];
      EXPECT_EQ(Entries(d.path, db.get(), 1), (std::vector<std::string>{"a@5", "bad@raw", "c@5"}));
      EXPECT_TRUE(db->Put("x", "1"));
      EXPECT_TRUE(db->Close());
    }
  }
}

// A byte flipped inside a table's data block: the compaction that reads it ends with the
// corruption message, and from then on writes fail with that error.
TEST(TableCompaction, FlippedByteInATableStopsWrites) {
  Dir d("flip");
  auto o = Quiet();
  {
    auto db = Open(d.path, o);
    ASSERT_TRUE(db);
    for (int i = 0; i < 100; i++) ASSERT_TRUE(db->Put(fmt::format("k{:03}", i), "value"));
    ASSERT_TRUE(db->Close());
  }
  {
    // Reopening replays the journal into a level-0 table.
    auto db = Open(d.path, o);
    ASSERT_TRUE(db);
    ASSERT_EQ(*db->GetProperty("leveldb.num-files-at-level0"), "1");
    ASSERT_TRUE(db->Close());
  }
  std::string table;
  for (auto& e : fs::directory_iterator(d.path))
    if (e.path().extension() == ".ldb") table = e.path().string();
  ASSERT_FALSE(table.empty());
  {
    std::fstream f(table, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(40);
    char c = 0;
    f.get(c);
    f.seekp(40);
    f.put(static_cast<char>(c ^ 0x55));
  }
  auto db = Open(d.path, o);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Put("fresh", "1"));
  (void)db->CompactRange(Range{});
  auto log = d.Log();
  EXPECT_EQ(Lines(log, "table@build exiting (corruption detected)").size(), 1u) << log;
  auto st = db->Put("after", "1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(ptable::IsCorrupted(st.error())) << st.error().Error_();
  auto b = Batch();
  b.Put("batch", "1");
  EXPECT_FALSE(db->Write(&b));
  // Reads go on where the data is sound.
  EXPECT_EQ(*db->Get("fresh"), "1");
  EXPECT_EQ(*db->GetProperty("leveldb.num-files-at-level1"), "0");
  auto cl = db->Close();
  ASSERT_FALSE(cl);
  EXPECT_TRUE(ptable::IsCorrupted(cl.error()));
}

// A damaged data block read through the table's mapping and the block cache is reported on
// every read of it (a block that failed is never taken as verified), while the blocks
// beside it read as written.
TEST(TableCompaction, DamagedBlockIsReportedOnEveryReadThroughTheMapping) {
  Dir d("mapflip");
  auto o = Quiet();
  auto value = [](int i) { return fmt::format("{:0>100}", i); };
  {
    auto db = Open(d.path, o);
    ASSERT_TRUE(db);
    for (int i = 0; i < 400; i++) ASSERT_TRUE(db->Put(fmt::format("k{:03}", i), value(i)));
    ASSERT_TRUE(db->CompactRange(Range{}));
    ASSERT_TRUE(db->Close());
  }
  // The compaction's output: the newest table.
  std::string table;
  int64_t newest = -1;
  for (auto& e : fs::directory_iterator(d.path)) {
    if (e.path().extension() != ".ldb") continue;
    int64_t n = std::stoll(e.path().stem().string());
    if (n > newest) {
      newest = n;
      table = e.path().string();
    }
  }
  ASSERT_FALSE(table.empty());
  {
    // Inside the second data block (blocks are 4 KiB).
    std::fstream f(table, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(4096 + 300);
    char c = 0;
    f.get(c);
    f.seekp(4096 + 300);
    f.put(static_cast<char>(c ^ 0x55));
  }
  auto db = Open(d.path, o);
  ASSERT_TRUE(db);
  std::set<int> bad[2];
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 400; i++) {
      auto r = db->Get(fmt::format("k{:03}", i));
      if (r) {
        EXPECT_EQ(*r, value(i)) << i;
        continue;
      }
      EXPECT_TRUE(ptable::IsCorrupted(r.error())) << r.error().Error_();
      EXPECT_NE(r.error().Error_().find("block checksum mismatch"), std::string::npos)
          << r.error().Error_();
      bad[round].insert(i);
    }
  }
  EXPECT_FALSE(bad[0].empty());
  EXPECT_LT(bad[0].size(), 100u);
  EXPECT_EQ(bad[0], bad[1]);
  (void)db->Close();
}

// Readers racing compactions: point reads and iterators (from the first key and from sought
// ones) over tables that compactions replace and remove under them see every key with one of
// its written values, in order, without errors; with short keys and with keys that share more
// than their first sixteen bytes.
TEST(TableCompaction, ReadersRacingCompactionsSeeSoundData) {
  for (bool longKeys : {false, true}) {
    Dir d(longKeys ? "race-long" : "race");
    auto o = Quiet();
    o.WriteBuffer = 32 * 1024;
    o.CompactionL0Trigger = 2;
    o.CompactionTableSize = 16 * 1024;
    o.BlockCacheCapacity = 64 * 1024;
    auto db = Open(d.path, o);
    ASSERT_TRUE(db);
    const int keys = 500;
    auto name = [&](int k) {
      return longKeys ? fmt::format("shared-prefix-of-the-keys-{:04}", k)
                      : fmt::format("k{:04}", k);
    };
    // Values name their key and round: "<key>/<round>/" and padding.
    auto value = [&](int k, int round) { return fmt::format("{}/{}/{:x>60}", name(k), round, ""); };
    for (int k = 0; k < keys; k++) ASSERT_TRUE(db->Put(name(k), value(k, 0)));
    std::atomic<bool> stop{false};
    std::atomic<int> checked{0};
    auto sound = [](std::string_view key, std::string_view v) {
      return v.starts_with(std::string(key) + "/") && v.size() > key.size() + 60;
    };
    std::vector<std::jthread> readers;
    for (int t = 0; t < 4; t++) {
      readers.emplace_back([&, t] {
        std::mt19937 rnd(static_cast<unsigned>(t));
        while (!stop) {
          if (t == 0) {
            auto it = db->NewIterator(nullptr);
            int n = 0;
            std::string last;
            for (bool ok = it->First(); ok; ok = it->Next(), n++) {
              std::string k(it->Key());
              EXPECT_LT(last, k);
              EXPECT_TRUE(sound(k, it->Value())) << k << " " << it->Value();
              last = k;
            }
            EXPECT_FALSE(it->Err()) << it->Err().Error_();
            EXPECT_EQ(n, keys);
            it->Release();
          } else if (t == 1) {
            int from = static_cast<int>(rnd() % keys);
            auto it = db->NewIterator(nullptr);
            int n = 0;
            for (bool ok = it->Seek(name(from)); ok && n < 40; ok = it->Next(), n++) {
              EXPECT_EQ(it->Key(), name(from + n));
              EXPECT_TRUE(sound(it->Key(), it->Value())) << it->Key() << " " << it->Value();
            }
            EXPECT_FALSE(it->Err()) << it->Err().Error_();
            EXPECT_EQ(n, std::min(40, keys - from));
            it->Release();
          } else {
            auto k = name(static_cast<int>(rnd() % keys));
            auto r = db->Get(k);
            ASSERT_TRUE(r) << k << " " << r.error().Error_();
            EXPECT_TRUE(sound(k, *r)) << k << " " << *r;
            // A key between two written ones is absent.
            auto missing = db->Get(k + ".");
            ASSERT_FALSE(missing);
            EXPECT_TRUE(missing.error().Is(ErrEngineNotFound)) << missing.error().Error_();
          }
          checked++;
        }
      });
    }
    for (int round = 1; round <= 12; round++) {
      for (int k = 0; k < keys; k++) ASSERT_TRUE(db->Put(name(k), value(k, round)));
      if (round % 4 == 0) {
        ASSERT_TRUE(db->CompactRange(Range{}));
      }
    }
    stop = true;
    readers.clear();
    EXPECT_GT(checked.load(), 0);
    for (int k = 0; k < keys; k++) EXPECT_EQ(*db->Get(name(k)), value(k, 12));
    ASSERT_TRUE(db->Close());
  }
}

// A storage that fails one table file of the compaction (its creation, or its first write),
// or holds that file's first write until released.
class FaultStorage : public PassStorage {
 public:
  using PassStorage::PassStorage;
  Result<std::unique_ptr<ptable::Writer>> Create(ptable::FileDesc fd) override {
    if (fd.Type == ptable::TypeTable && armed > 0 && --armed == 0) {
      failed = fd.Num;
      if (!failWrite && !hold) return pub::FailText("injected create failure");
      auto w = s_->Create(fd);
      if (!w) return w;
      return std::unique_ptr<ptable::Writer>(new failingWriter(std::move(*w), this));
    }
    return s_->Create(fd);
  }

  std::atomic<int> armed{0};  // the armed-th table file from now fails
  bool failWrite = false;
  std::atomic<int64_t> failed{-1};
  // Instead of failing: its first write waits until release is set; held tells it waits.
  bool hold = false;
  std::atomic<bool> held{false}, release{false};

 private:
  struct failingWriter : ptable::Writer {
    failingWriter(std::unique_ptr<ptable::Writer> w, FaultStorage* f) : w_(std::move(w)), f_(f) {}
    Status Write(std::string_view b) override {
      if (!f_->hold) return pub::FailText("injected write failure");
      if (!f_->held.exchange(true))
        while (!f_->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return w_->Write(b);
    }
    Status Sync() override { return w_->Sync(); }
    Status Close() override { return w_->Close(); }
    std::unique_ptr<ptable::Writer> w_;
    FaultStorage* f_;
  };
};

// A new engine over stor with the options o (which must outlive it), its opening line kept
// off the output; none when it cannot open.
std::unique_ptr<DB> OpenOn(ptable::Storage* stor, const opt::Options* o) {
  auto s = session::newSession(stor, o);
  EXPECT_TRUE(s);
  if (!s) return nullptr;
  EXPECT_FALSE((*s)->recover());
  EXPECT_TRUE((*s)->create());
  testing::internal::CaptureStdout();
  auto opened = openDB(std::move(*s), nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(opened);
  return opened ? std::move(*opened) : nullptr;
}

// An attempt that fails after two finished output tables: the retry keeps them, writes the
// rest once, and the record lists every output table once.
TEST(TableCompaction, RetryResumesAfterTheLastFinishedTable) {
  for (bool failWrite : {false, true}) {
    SCOPED_TRACE(failWrite ? "write" : "create");
    Dir d(failWrite ? "retrywrite" : "retrycreate");
    auto base = ptable::OpenFileStorage(d.path, false);
    ASSERT_TRUE(base);
    FaultStorage fault(base->get());
    auto o = Quiet();
    o.CompactionTableSize = 2048;
    o.DisableCompactionBackoff = true;
    auto db = OpenOn(&fault, &o);
    ASSERT_TRUE(db);
    std::map<std::string, std::string> model;
    for (int i = 0; i < 200; i++) {
      auto k = fmt::format("k{:04}", i);
      model[k] = std::string(100, static_cast<char>('a' + i % 26));
      ASSERT_TRUE(db->Put(k, model[k]));
    }
    for (int i = 0; i < 200; i += 3) {
      auto k = fmt::format("k{:04}", i);
      model[k] = "second";
      ASSERT_TRUE(db->Put(k, model[k]));
    }
    // The memory table's flush is the first table, two outputs follow, the fourth fails.
    fault.failWrite = failWrite;
    fault.armed = 4;
    // While the attempt fails the requester may get its error; the compaction goes on.
    (void)db->CompactRange(Range{});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Lines(d.Log(), "table@compaction committed").empty() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto tables = Tables(db.get());
    EXPECT_EQ(tables[0].size(), 0u);
    auto log = d.Log();
    EXPECT_EQ(Lines(log, "table@build error I·").size(), 1u) << log;
    EXPECT_EQ(Lines(log, "table@build retrying N·1").size(), 1u) << log;
    std::vector<int64_t> created;
    for (auto& l : Lines(log, "table@build created L1@")) {
      auto at = l.find("L1@") + 3;
      created.push_back(std::stoll(l.substr(at, l.find(' ', at) - at)));
    }
    ASSERT_GE(created.size(), 4u);
    std::vector<int64_t> level1 = tables[1];
    std::sort(level1.begin(), level1.end());
    std::sort(created.begin(), created.end());
    EXPECT_EQ(created, level1);
    // The failed table left no file behind (its number may serve the retry), and every
    // entry is there once.
    EXPECT_GE(fault.failed.load(), 0);
    // (The input table goes once the version-reference task has seen the commit.)
    std::vector<int64_t> files;
    for (int i = 0; i < 500 && files != level1; i++) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      files.clear();
      for (auto& e : fs::directory_iterator(d.path))
        if (e.path().extension() == ".ldb") files.push_back(std::stoll(e.path().stem().string()));
      std::sort(files.begin(), files.end());
    }
    EXPECT_EQ(files, level1);
    auto all = Entries(d.path, db.get(), 1);
    EXPECT_EQ(all.size(), model.size());
    std::set<std::string> keys;
    for (auto& e : all) keys.insert(e.substr(0, e.find('@')));
    EXPECT_EQ(keys.size(), model.size());
    for (auto& [k, v] : model) EXPECT_EQ(*db->Get(k), v) << k;
    ASSERT_TRUE(db->Close());
    db.reset();
    ASSERT_TRUE((*base)->Close());
  }
}

// A memory table frozen while a compaction writes a long output table is flushed before
// that table ends: the compaction gives way between its entries, not only between tables,
// and the two never write at the same time.
TEST(TableCompaction, AMemoryFlushGoesAheadInsideALongOutputTable) {
  Dir d("pauseinside");
  auto base = ptable::OpenFileStorage(d.path, false);
  ASSERT_TRUE(base);
  FaultStorage fault(base->get());
  auto o = Quiet();
  o.WriteBuffer = 64 * 1024;
  o.CompactionTableSize = 64 * 1024 * 1024;  // one output table
  auto db = OpenOn(&fault, &o);
  ASSERT_TRUE(db);
  auto* impl = static_cast<DBImpl*>(db.get());
  std::map<std::string, std::string> model;
  // Several level-0 tables: the range compaction merges them into one long table.
  for (int i = 0; i < 3000; i++) {
    auto k = fmt::format("a{:05}", i);
    model[k] = std::string(100, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(db->Put(k, model[k]));
  }
  // A flush the puts began is over first (its journal goes once it is committed): else it
  // could take the place of the range compaction's flush below.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (d.Journals().size() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(d.Journals().size(), 1u);
  // The memory table's flush comes first, then the output table, whose first write waits.
  fault.hold = true;
  fault.armed = 2;
  std::thread compact([&] { EXPECT_TRUE(db->CompactRange(Range{})); });
  while (!fault.held && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool held = fault.held;
  // Fills and freezes the memory table once (about 590 such entries fill it; a second
  // freeze would wait for the first flush): its flush asks the compaction to give way.
  for (int i = 0; i < 700; i++) {
    auto k = fmt::format("b{:05}", i);
    model[k] = std::string(100, 'x');
    ASSERT_TRUE(db->Put(k, model[k]));
  }
  while (held && !impl->MemFlushWaiting() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool waiting = impl->MemFlushWaiting();
  fault.release = true;
  compact.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(waiting);
  auto log = d.Log();
  auto flushed = log.find("memdb@flush committed", log.find("table@compaction L0"));
  auto compacted = log.find("table@compaction committed");
  ASSERT_NE(flushed, std::string::npos) << log;
  ASSERT_NE(compacted, std::string::npos) << log;
  EXPECT_LT(flushed, compacted) << log;
  // The paused table is still one table of every entry merged.
  auto built = Lines(log, "table@build created L1@");
  ASSERT_FALSE(built.empty()) << log;
  EXPECT_NE(built[0].find("N·3000 "), std::string::npos) << log;
  for (auto& [k, v] : model) EXPECT_EQ(*db->Get(k), v) << k;
  ASSERT_TRUE(db->Close());
  db.reset();
  ASSERT_TRUE((*base)->Close());
}

}  // namespace
}  // namespace tavmira::leveldb
