#include "mimei/mmdb/level/level.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>
#include <vector>

#include "leveldb/transaction.h"
#include "mimei/mmdb/dbpub/iterator.h"
#include "tests/common/helpers.h"
#include "tests/common/ordered_batch.h"

namespace tavmira::mimei::mmdb::level {
namespace {

namespace fs = std::filesystem;

std::string dbKey(uint64_t idx, std::string_view k) {
  std::string s;
  AppendUvarint(s, idx);
  s += k;
  return s;
}

class LevelTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void TearDown() override { l_.reset(); }
  void reopen() {
    l_.reset();
    auto l = Level::Open(dir_.string());
    ASSERT_TRUE(l.has_value()) << l.error().String();
    l_ = std::move(*l);
  }
  // A crash reproduction: a child opens the store, selects database "a" (index 5), runs body
  // and dies by SIGKILL; then the store is opened again here. body returns 0, or a code of its
  // own above 3 for a failure.
  void crashAfter(const std::function<int(Level&, DB&)>& body);
  // sub-sequence -> key of the change log of idx.
  std::map<uint64_t, std::string> log(uint64_t idx, uint64_t from = 0, uint64_t to = 0,
                                      uint64_t* last = nullptr) {
    std::map<uint64_t, std::string> m;
    auto r = l_->RangeUpdateInfo(idx, from, to, [&](uint64_t s, std::string_view k) {
      m[s] = std::string(k);
      return pub::Status();
    });
    EXPECT_TRUE(r.has_value());
    if (last && r) *last = *r;
    return m;
  }
  tests::TempDir tmp_{"levelhook"};
  fs::path dir_{tmp_.Path()};
  std::shared_ptr<Level> l_;
};

TEST(LevelKeys, SplitAndChangeLogKey) {
  std::string k = dbKey(300, "k");
  auto s = SplitDbKey(k);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Index, 300u);
  EXPECT_EQ(s->Key, "k");
  EXPECT_FALSE(SplitDbKey(std::string(5, '\x80')).has_value());
  EXPECT_FALSE(SplitDbKey("").has_value());
  EXPECT_EQ(ChangeLogKey(5, 1), std::string("\x00\x03\x05\x00\x00\x00\x01", 7));
}

TEST_F(LevelTest, OneEntryPerKeyUnderLatestSubSeq) {
  auto* db = l_->Engine();
  ASSERT_TRUE(db->Put(dbKey(5, "K"), "v1"));
  ASSERT_TRUE(db->Put(dbKey(5, "K"), "v2"));
  ASSERT_TRUE(db->Put(dbKey(5, "J"), "v"));
  ASSERT_TRUE(db->Delete(dbKey(5, "J")));
  ASSERT_TRUE(db->Put(dbKey(0, "sys"), "x"));  // system area: no numbering, no log
  EXPECT_EQ(log(5), (std::map<uint64_t, std::string>{{2, "K"}, {4, "J"}}));
  EXPECT_TRUE(log(0).empty());
  EXPECT_EQ(*l_->Seqs().GetLastSeq(5), 4u);
}

TEST_F(LevelTest, RangeBounds) {
  auto* db = l_->Engine();
  for (auto k : {"a", "b", "c"}) ASSERT_TRUE(db->Put(dbKey(6, k), "v"));
  uint64_t last = 99;
  EXPECT_EQ(log(6, 0, 0, &last).size(), 3u);
  EXPECT_EQ(last, 3u);
  EXPECT_EQ(log(6, 2, 0), (std::map<uint64_t, std::string>{{2, "b"}, {3, "c"}}));
  EXPECT_EQ(log(6, 1, 3), (std::map<uint64_t, std::string>{{1, "a"}, {2, "b"}}));
  EXPECT_TRUE(log(6, 2, 2, &last).empty());
  EXPECT_EQ(last, 0u);
  EXPECT_TRUE(log(7).empty());
  auto r = l_->RangeUpdateInfo(
      6, 0, 0, [](uint64_t, std::string_view) { return pub::Status(pub::FailText("stop")); });
  EXPECT_FALSE(r.has_value());
}

TEST_F(LevelTest, OlderEntryRemovedAfterReopen) {
  ASSERT_TRUE(l_->Engine()->Put(dbKey(5, "K"), "v1"));
  reopen();
  ASSERT_TRUE(l_->Engine()->Put(dbKey(5, "K"), "v2"));
  EXPECT_EQ(log(5), (std::map<uint64_t, std::string>{{2, "K"}}));
}

TEST_F(LevelTest, ConcurrentDatabasesKeepApart) {
  std::vector<std::thread> ts;
  for (uint64_t idx = 5; idx < 9; idx++)
    ts.emplace_back([&, idx] {
      for (int i = 0; i < 50; i++)
        ASSERT_TRUE(l_->Engine()->Put(dbKey(idx, "k" + std::to_string(i % 10)), "v"));
    });
  for (auto& t : ts) t.join();
  for (uint64_t idx = 5; idx < 9; idx++) {
    EXPECT_EQ(*l_->Seqs().GetLastSeq(idx), 50u);
    auto m = log(idx);
    EXPECT_EQ(m.size(), 10u);
    EXPECT_EQ(m.rbegin()->first, 50u);
  }
}

TEST_F(LevelTest, ConcurrentWritersOfOneKeyLeaveOneEntry) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 50; i++) ASSERT_TRUE(l_->Engine()->Put(dbKey(5, "K"), "v"));
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(log(5), (std::map<uint64_t, std::string>{{200, "K"}}));
}

TEST_F(LevelTest, RollbackBracketDiscards) {
  ASSERT_TRUE(l_->Engine()->Put(dbKey(5, "a"), "v"));
  l_->OnTxBegin();
  l_->OnTxRollback();
  l_->OnTxBegin();
  l_->OnTxCommit();
  EXPECT_EQ(log(5).size(), 1u);
}

}  // namespace
}  // namespace tavmira::mimei::mmdb::level

namespace tavmira::mimei::mmdb::level {
namespace {

using BatchOf = dbpub::memtest::OrderedBatch;

TEST_F(LevelTest, SelectHandsOutIndicesFromFive) {
  EXPECT_FALSE(l_->SelectDB("a", true).has_value());
  auto a = l_->SelectDB("a", false);
  auto b = l_->SelectDB("b", false);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->Index(), 5u);
  EXPECT_EQ((*b)->Index(), 6u);
  EXPECT_EQ(*l_->SelectDB("a", true), *a);
  auto* db = l_->Engine();
  EXPECT_EQ(*db->Get(std::string("\0\0dbname2index", 14)), "\x06");
  EXPECT_EQ(*db->Get(std::string("\0\x01"
                                 "a",
                                 3)),
            "\x05");
  EXPECT_EQ(*db->Get(std::string("\0\x02\x06", 3)), "b");
  ASSERT_TRUE((*a)->Put("k", "va"));
  ASSERT_TRUE((*b)->Put("k", "vb"));
  EXPECT_EQ(**(*a)->Get("k"), "va");
  EXPECT_FALSE((*a)->Get("none")->has_value());
  EXPECT_EQ(*(*a)->GetLastSeq(), 1u);

  reopen();
  auto c = l_->SelectDB("c", false);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Index(), 7u);
  auto b2 = l_->SelectDB("b", true);
  ASSERT_TRUE(b2);
  EXPECT_EQ(**(*b2)->Get("k"), "vb");
  auto it = (*b2)->NewIterator("", "");
  int n = 0;
  for (bool ok = it->First(); ok; ok = it->Next(), n++) EXPECT_EQ(it->Key(), "k");
  EXPECT_EQ(n, 1);
  it->Release();
  EXPECT_TRUE(l_->SetLastSeq("nope", 1).error().String().ends_with("db [nope] not exist"));
}

TEST_F(LevelTest, RestoreKeepsBackedUpSubSeqs) {
  auto a = l_->SelectDB("r", false);
  ASSERT_TRUE(a);
  ASSERT_TRUE(l_->SetRestoreSeq("r", 42));
  ASSERT_TRUE((*a)->Put("x", "1"));
  EXPECT_EQ(log(5), (std::map<uint64_t, std::string>{{42, "x"}}));
  ASSERT_TRUE(l_->SetLastSeq("r", 42));
  ASSERT_TRUE((*a)->Put("y", "1"));
  EXPECT_EQ(*(*a)->GetLastSeq(), 43u);
}

TEST_F(LevelTest, WalksByName) {
  auto a = l_->SelectDB("a", false);
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->Put("x", "1"));
  ASSERT_TRUE((*a)->Put("y", "2"));
  ASSERT_TRUE((*a)->Put("x", "3"));
  std::vector<std::string> seen;
  auto last = l_->RangeDB("a", [&](uint64_t s, std::string_view k, std::string_view v) {
    seen.push_back(std::to_string(s) + std::string(k) + std::string(v));
    return pub::Status();
  });
  ASSERT_TRUE(last);
  EXPECT_EQ(seen, (std::vector<std::string>{"3x3", "2y2"}));
  EXPECT_FALSE(l_->RangeDB("none", {}).has_value());
  int n = 0;
  auto r = l_->RangeUpdateInfo(std::string_view("a"), 0, 0, [&](uint64_t, std::string_view) {
    n++;
    return pub::Status();
  });
  EXPECT_EQ(*r, 3u);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(*l_->RangeUpdateInfo(std::string_view("none"), 0, 0, {}), 0u);
}

TEST_F(LevelTest, WriteDeletesTheBatchDeletes) {
  auto a = l_->SelectDB("a", false);
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->Put("gone", "v"));
  BatchOf b;
  b.Put("new", "n");
  b.Delete("gone");
  ASSERT_TRUE((*a)->Write(b));
  EXPECT_FALSE((*a)->Get("gone")->has_value());
  EXPECT_EQ(**(*a)->Get("new"), "n");
}

}  // namespace
}  // namespace tavmira::mimei::mmdb::level

namespace tavmira::mimei::mmdb::level {
namespace {

// Runs body in a child that then dies by SIGKILL (no close, no destructors).
void killedChild(const std::function<int()>& body) {
  fflush(stdout);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int rc = body();
    if (rc != 0) ::_exit(rc);
    ::kill(::getpid(), SIGKILL);
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
}

void LevelTest::crashAfter(const std::function<int(Level&, DB&)>& body) {
  l_.reset();
  killedChild([&] {
    auto l = Level::Open(dir_.string());
    if (!l) return 2;
    auto d = (*l)->SelectDB("a", false);
    if (!d) return 3;
    int rc = body(**l, **d);
    // Killed with the store still open: nothing is closed or flushed.
    if (rc == 0) ::kill(::getpid(), SIGKILL);
    return rc;
  });
  reopen();
}

// Sub-sequence of every live key of idx, as stored with its record.
std::map<std::string, uint64_t> current(leveldb::DB* db, uint64_t idx) {
  std::map<std::string, uint64_t> m;
  std::string head = dbKey(idx, "");
  leveldb::Range rg{head, dbpub::AfterBytes(head)};
  auto it = db->NewIterator(&rg);
  for (bool ok = it->First(); ok; ok = it->Next())
    m[std::string(it->Key().substr(head.size()))] = db->GetSeqAndValue(it->Key(), 0, 3).subSeq;
  return m;
}

// Every live key has exactly one entry, under its current number, and no other entry.
void expectLogMatches(LevelTest& t, const std::map<uint64_t, std::string>& log,
                      const std::map<std::string, uint64_t>& cur, bool deletedKeysToo) {
  std::map<std::string, int> per;
  for (auto& [s, k] : log) per[k]++;
  for (auto& [k, s] : cur) {
    auto it = log.find(s);
    EXPECT_TRUE(it != log.end() && it->second == k) << "key " << k << " at " << s;
    EXPECT_EQ(per[k], 1) << "key " << k;
  }
  if (!deletedKeysToo) {
    EXPECT_EQ(log.size(), cur.size());
  }
  for (auto& [k, n] : per) EXPECT_EQ(n, 1) << "key " << k;
  (void)t;
}

TEST_F(LevelTest, KilledWriterLosesNoNumbersOrLogEntries) {
  crashAfter([&](Level&, DB& d) {
    for (int i = 0; i < 30; i++)
      if (!d.Put("k" + std::to_string(i % 7), "v")) return 4;
    return 0;
  });
  auto d = l_->SelectDB("a", true);
  ASSERT_TRUE(d);
  EXPECT_EQ(*(*d)->GetLastSeq(), 30u);
  ASSERT_TRUE((*d)->Put("k0", "w"));
  EXPECT_EQ(*(*d)->GetLastSeq(), 31u);
  auto m = log(5);
  EXPECT_EQ(m.size(), 7u);
  EXPECT_EQ(m.count(30), 1u);  // k1; k0 moved on to 31
  EXPECT_EQ(m.rbegin()->first, 31u);
  EXPECT_EQ(m.rbegin()->second, "k0");
  expectLogMatches(*this, m, current(l_->Engine(), 5), false);
}

// A key deleted, its deletion moved into a table, then written again: the new entry
// replaces the deletion's.
TEST_F(LevelTest, RewriteAfterDeletionInATableLeavesOneEntry) {
  auto d = l_->SelectDB("a", false);
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->Put("K", "1"));
  ASSERT_TRUE((*d)->Delete("K"));
  ASSERT_TRUE(l_->Engine()->CompactRange({}));
  ASSERT_TRUE((*d)->Put("K", "2"));
  EXPECT_EQ(log(5), (std::map<uint64_t, std::string>{{3, "K"}}));
}

// A commit replaces the entries of its keys wherever their last versions lie (none, the
// memory table, a table, a deletion in a table): one entry per key, the newest.
TEST_F(LevelTest, CommitsReplaceEntriesWhereverTheKeysLie) {
  auto d = l_->SelectDB("a", false);
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->Put("tab", "1"));
  ASSERT_TRUE((*d)->Put("del", "1"));
  ASSERT_TRUE((*d)->Delete("del"));
  ASSERT_TRUE((*d)->Put("mem", "1"));
  ASSERT_TRUE(l_->Engine()->CompactRange({}));
  ASSERT_TRUE((*d)->Put("mem", "2"));
  for (int round = 0; round < 2; round++) {
    auto tx = (*d)->OpenTransaction(false);
    ASSERT_TRUE(tx);
    for (const char* k : {"new", "mem", "tab", "del"})
      ASSERT_TRUE((*tx)->Put(k, "t" + std::to_string(round)));
    ASSERT_TRUE((*tx)->Commit());
    auto m = log(5);
    std::multiset<std::string> ks;
    for (auto& [s, k] : m) ks.insert(k);
    EXPECT_EQ(ks, (std::multiset<std::string>{"del", "mem", "new", "tab"}));
    expectLogMatches(*this, m, current(l_->Engine(), 5), false);
  }
}

// Plain writes (puts, deletions, short batches) of few keys from many threads, while
// compactions move their last versions into tables: each writer looks its keys up before it
// queues, and a key that another write changed meanwhile must be looked up again, or two
// entries would stay for it.
TEST_F(LevelTest, RacingPlainWritersLeaveOneEntryPerKey) {
  auto d = l_->SelectDB("a", false);
  ASSERT_TRUE(d);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 600; i++) {
        std::string k = "k" + std::to_string((i * 7 + t) % 12);
        pub::Status st;
        if (i % 5 == 0) {
          st = (*d)->Delete(k);
        } else if (i % 5 == 1) {
          BatchOf b;
          b.Put(k, "b" + std::to_string(i));
          b.Put("k" + std::to_string((i + t) % 12), "c");
          st = (*d)->Write(b);
        } else {
          st = (*d)->Put(k, std::to_string(t) + ":" + std::to_string(i));
        }
        if (!st) bad++;
      }
    });
  std::thread comp([&] {
    while (!stop.load()) {
      if (!l_->Engine()->CompactRange({})) bad++;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (auto& t : ts) t.join();
  stop = true;
  comp.join();
  EXPECT_EQ(bad.load(), 0);
  auto m = log(5);
  expectLogMatches(*this, m, current(l_->Engine(), 5), true);
  EXPECT_EQ(*l_->Seqs().GetLastSeq(5), m.rbegin()->first);
}

// Many overwrites of few keys still in the journal at a crash: one entry per key after.
TEST_F(LevelTest, CrashWithManyOverwritesInTheJournal) {
  crashAfter([&](Level&, DB& d) {
    // 16 MB of journal: replay writes several tables, and the compaction started at open
    // drops old versions.
    for (int i = 0; i < 8000; i++)
      if (!d.Put("k" + std::to_string(i % 50), std::string(2048, 'v') + std::to_string(i)))
        return 4;
    return 0;
  });
  // A compaction at open may drop old versions; give it the chance.
  ASSERT_TRUE(l_->Engine()->CompactRange({}));
  auto m = log(5);
  EXPECT_EQ(m.size(), 50u);
  auto cur = current(l_->Engine(), 5);
  expectLogMatches(*this, m, cur, false);
  EXPECT_EQ(cur["k49"], 8000u);
  EXPECT_EQ(*l_->Seqs().GetLastSeq(5), 8000u);
}

// Many writers, transactions and plain writes, killed in the middle of their shared writes:
// every key still has exactly one entry, under the number stored with its record.
TEST_F(LevelTest, KilledConcurrentWritersKeepEntriesWithTheirRecords) {
  crashAfter([&](Level&, DB& d) {
    std::atomic<int> done{0}, bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++) {
      ts.emplace_back([&, t] {
        std::string v(1024, char('a' + t));
        for (int i = 0;; i++) {
          if (i % 2 == 0) {
            auto tx = d.OpenTransaction(false);
            if (!tx) {
              bad++;
              return;
            }
            (void)(*tx)->Put("t" + std::to_string(t) + ":" + std::to_string(i % 5), v);
            (void)(*tx)->Put("s" + std::to_string(i % 3), v);
            auto st = (*tx)->Commit();
            if (!st && !st.error().Is(dbpub::ErrTransactionModify)) bad++;
          } else if (!d.Put("p" + std::to_string(i % 7), v)) {
            bad++;
          }
          done++;
        }
      });
    }
    while (done.load() < 4000 && bad.load() == 0) std::this_thread::yield();
    if (bad.load() != 0) return 4;
    // Killed with the writers still writing.
    ::kill(::getpid(), SIGKILL);
    return 5;
  });
  auto m = log(5);
  auto cur = current(l_->Engine(), 5);
  EXPECT_GE(cur.size(), 10u);
  expectLogMatches(*this, m, cur, false);
  ASSERT_FALSE(m.empty());
  EXPECT_LE(m.rbegin()->first, *l_->Seqs().GetLastSeq(5));
}

// Journals written before entries travelled with their records (no entries at all here):
// replay numbers from the counters and writes each key's entry once, with the previous
// number replay itself saw, even when the previous version sits in a table.
TEST_F(LevelTest, OldJournalWithoutEntriesIsRebuilt) {
  auto d = l_->SelectDB("a", false);
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->Put("t", "in a table"));
  ASSERT_TRUE(l_->Engine()->CompactRange({}));
  l_.reset();
  killedChild([&] {
    auto db = leveldb::OpenFileWithHooker(dir_.string(), nullptr, nullptr);
    if (!db) return 2;
    // Kept below the write buffer: every record stays in the journal.
    for (int i = 0; i < 1800; i++)
      if (!(*db)->Put(dbKey(5, "k" + std::to_string(i % 20)), std::string(2048, 'v'))) return 3;
    if (!(*db)->Put(dbKey(5, "t"), "again")) return 4;
    return 0;
  });
  reopen();
  ASSERT_TRUE(l_->Engine()->CompactRange({}));
  auto m = log(5);
  auto cur = current(l_->Engine(), 5);
  EXPECT_EQ(cur.size(), 21u);
  expectLogMatches(*this, m, cur, false);
  EXPECT_EQ(cur["t"], 1802u);
  EXPECT_EQ(*l_->Seqs().GetLastSeq(5), 1802u);
}

// Live counters written out while their records are only in the journal (as a large-batch
// commit beside other writers did): replay still gives those records their numbers.
TEST_F(LevelTest, CountersAheadOfTheJournalKeepNumbers) {
  crashAfter([&](Level& l, DB& d) {
    for (int i = 0; i < 10; i++)
      if (!d.Put("k" + std::to_string(i), "v")) return 4;
    l.OnSeqFlush(kFlushLive);
    return 0;
  });
  auto cur = current(l_->Engine(), 5);
  for (int i = 0; i < 10; i++) EXPECT_EQ(cur["k" + std::to_string(i)], uint64_t(i + 1));
  expectLogMatches(*this, log(5), cur, false);
  auto d = l_->SelectDB("a", true);
  ASSERT_TRUE((*d)->Put("n", "v"));
  EXPECT_EQ(current(l_->Engine(), 5)["n"], 11u);
}

// The counters of a frozen memory table written and the manifest commit not made: the
// journal is replayed again, under the same numbers.
TEST_F(LevelTest, FrozenCountersWrittenBeforeTheManifestKeepNumbers) {
  crashAfter([&](Level& l, DB& d) {
    for (int i = 0; i < 1000; i++)
      if (!d.Put("k" + std::to_string(i % 300), "v")) return 4;
    l.OnSeqFrozen();
    l.OnSeqFlush(kFlushFrozen);
    return 0;
  });
  auto cur = current(l_->Engine(), 5);
  EXPECT_EQ(cur["k0"], 901u);
  EXPECT_EQ(cur["k99"], 1000u);
  expectLogMatches(*this, log(5), cur, false);
  EXPECT_EQ(*l_->Seqs().GetLastSeq(5), 1000u);
}

// The other order: a table in the manifest whose counters never reached the file. The next
// number still goes above every number the table holds.
TEST_F(LevelTest, TableInTheManifestWithoutItsCountersKeepsNumbersUnique) {
  std::string seqFile = (dir_ / kSeqFileName).string();
  crashAfter([&](Level& l, DB& d) {
    std::string before;
    {
      std::ifstream f(seqFile, std::ios::binary);
      before.assign(std::istreambuf_iterator<char>(f), {});
    }
    for (int i = 0; i < 1000; i++)
      if (!d.Put("k" + std::to_string(i % 300), "v")) return 4;
    if (!l.Engine()->CompactRange({})) return 5;
    // As if the process died after the manifest commit and before the counters were written.
    std::ofstream(seqFile, std::ios::binary | std::ios::trunc) << before;
    return 0;
  });
  EXPECT_EQ(*l_->Seqs().GetLastSeq(5), 1000u);
  auto d = l_->SelectDB("a", true);
  ASSERT_TRUE((*d)->Put("n", "v"));
  auto cur = current(l_->Engine(), 5);
  EXPECT_EQ(cur["n"], 1001u);
  EXPECT_EQ(cur["k0"], 901u);
  expectLogMatches(*this, log(5), cur, false);
}

// A record's entry is stored with it: in the same journal record for a plain write (ahead
// of it), in the same tables for a large-batch transaction (before its manifest commit).
TEST_F(LevelTest, EntriesTravelWithTheirRecords) {
  auto d = l_->SelectDB("a", false);
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->Put("K", "v"));
  auto* db = l_->Engine();
  auto rec = db->GetSeqAndValue(dbKey(5, "K"), 0, 3);
  auto ent = db->GetSeqAndValue(ChangeLogKey(5, 1), 0, 3);
  ASSERT_FALSE(ent.err);
  EXPECT_EQ(ent.seq + 1, rec.seq);
  auto tr = db->OpenTransaction();
  ASSERT_TRUE(tr);
  ASSERT_TRUE((*tr)->Put(dbKey(5, "K"), "w"));
  // Before the commit: the transaction holds the new entry and the old one's deletion.
  EXPECT_EQ(*(*tr)->Get(ChangeLogKey(5, 2)), "K");
  EXPECT_FALSE((*tr)->Get(ChangeLogKey(5, 1)));
  ASSERT_TRUE((*tr)->Commit());
  EXPECT_EQ(log(5), (std::map<uint64_t, std::string>{{2, "K"}}));
}

}  // namespace
}  // namespace tavmira::mimei::mmdb::level
