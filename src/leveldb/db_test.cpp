// The engine through its DB handle: opening, reads and sequences, iterators, hooks, a model
// of random operations, clean-up, concurrent writers, closing and compactions.
#include "leveldb/db.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "leveldb/db_test_helper.h"
#include "leveldb/test_util.h"

namespace tavmira::leveldb {
namespace {

namespace fs = std::filesystem;

using dbtest::CrashingChild;
using dbtest::RecHook;

// Opens a new directory with a recording hook, then checks the printed journal list, the hook
// trace, the properties and what a closed engine answers. The order matters: the property checks
// need an open engine, and the calls at the end expect the closed error.
TEST(DB, OpenEmptyDirectoryTraceAndClose) {
  Dir d("empty");
  RecHook h;
  testing::internal::CaptureStdout();
  auto db = MustOpen(d.path, nullptr, &h);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(db);
  // Opening prints the old journals it found, so the output has to be captured around it. The list
  // is empty here although one journal file exists afterwards: that one was made by this opening.
  EXPECT_EQ(out, "recoverJournal rawfds= []\n");
  EXPECT_EQ(h.trace, (std::vector<std::string>{"SetDB", "OnSeqFrozen", "OnSeqFlush(1)"}));
  EXPECT_EQ(h.db, db.get());
  EXPECT_EQ(d.Journals().size(), 1u);

  auto stats = db->GetProperty("leveldb.stats");
  ASSERT_TRUE(stats);
  // With no tables and no compactions there is no level row, so the two rulers stand directly one
  // below the other and the totals are zero.
  EXPECT_EQ(
      *stats,
      "Compactions\n"
      " Level |   Tables   |    Size(MB)   |    Time(sec)  |    Read(MB)   |   Write(MB)\n"
      "-------+------------+---------------+---------------+---------------+---------------\n"
      "-------+------------+---------------+---------------+---------------+---------------\n"
      " Total |          0 |       0.00000 |       0.00000 |       0.00000 |       0.00000\n");
  // The level number may have spaces around it, and a level that does not exist, such as 99,
  // counts as 0 files. A number followed by a letter, a missing number or a name without the
  // "leveldb." prefix is not found.
  struct Case {
    const char* name;
    const char* want;  // nullptr: "leveldb: not found"
  } cases[] = {
      {"leveldb.num-files-at-level0", "0"},
      {"leveldb.num-files-at-level 0 ", "0"},
      {"leveldb.num-files-at-level99", "0"},
      {"leveldb.num-files-at-level0x", nullptr},
      {"leveldb.num-files-at-level", nullptr},
      {"num-files-at-level0", nullptr},
      {"leveldb.compcount", "MemComp:0 Level0Comp:0 NonLevel0Comp:0 SeekComp:0"},
      {"leveldb.alivesnaps", "0"},
      {"leveldb.aliveiters", "0"},
      {"leveldb.nothing", nullptr},
  };
  for (auto& c : cases) {
    auto r = db->GetProperty(c.name);
    if (c.want) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(ErrEngineNotFound)) << c.name;
    }
  }
  EXPECT_EQ(Sum({}), 0);
  // One range gives one size. A range whose limit lies before its start, here b to a, counts as 0
  // and is not an error.
  auto sz = db->SizeOf({Range{std::string("b"), std::string("a")}});
  ASSERT_TRUE(sz);
  EXPECT_EQ(*sz, Sizes{0});

  EXPECT_TRUE(db->Close());
  // A second Close is not a silent success: it gives the same closed error as the reads and writes
  // after it.
  auto again = db->Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrEngineClosed));
  EXPECT_EQ(again.error().Error_(), "leveldb: closed");
  EXPECT_TRUE(db->Put("a", "b").error().Is(ErrEngineClosed));
  EXPECT_TRUE(db->Get("a").error().Is(ErrEngineClosed));
  // After the close NewIterator still returns an object, not null. The error shows through Err
  // once a move has failed.
  auto it = db->NewIterator(nullptr);
  EXPECT_FALSE(it->First());
  EXPECT_TRUE(it->Err().Is(ErrEngineClosed));
}

// Asks for the same key at different sequences and places, first with all records in the memory
// table, then after they were merged into a level 1 table. The two phases differ in how a deletion
// is reported.
TEST(DB, GetSeqAndValueFlags) {
  Dir d("seqvalue");
  RecHook h;
  auto o = Small();
  auto db = MustOpen(d.path, &o, &h);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Put("k", "v1"));  // seq 1, sub 1
  ASSERT_TRUE(db->Put("k", "v2"));  // seq 2, sub 2
  // Taken between sequences 2 and 3, so it sees v2 and not the deletion. It stays unreleased
  // through the compaction below, which therefore has to keep v2.
  auto snap = db->GetSnapshot();
  ASSERT_TRUE(snap);
  ASSERT_TRUE(db->Delete("k"));     // seq 3, sub 3
  ASSERT_TRUE(db->Put("z", "zz"));  // seq 4, sub 4
  EXPECT_TRUE(db->Get("k").error().Is(ErrEngineNotFound));
  EXPECT_EQ(*db->Has("k"), false);
  EXPECT_EQ(*db->Get("z"), "zz");

  // A seq of 0 asks for the newest record, another value for the newest one at or below it. In
  // flags, 1 looks in the memory tables and 2 in the table files, so 3 looks in both. The wanted
  // sequences are 0 when no record is found.
  struct Case {
    std::string key;
    uint64_t seq;
    uint8_t flags;
    uint64_t wantSeq, wantSub;
    std::optional<std::string> wantValue;
    bool notFound;
  };
  std::vector<Case> mem = {
      {"k", 0, 3, 3, 3, std::nullopt, false},  // the deletion, no error
      {"k", 2, 3, 2, 2, "v2", false},          // newest at or below 2
      {"k", 1, 1, 1, 1, "v1", false},
      {"k", 0, 0, 0, 0, std::nullopt, false},  // nothing asked
      {"k", 0, 2, 0, 0, std::nullopt, true},   // tables only: nothing there yet
      {"a", 0, 1, 0, 0, std::nullopt, false},  // memory only: absent, no error
  };
  // Used for both phases. A case that is not notFound must carry no error at all, so an unexpected
  // error of another kind also fails the check.
  auto check = [&](const std::vector<Case>& cs, const char* phase) {
    for (auto& c : cs) {
      auto r = db->GetSeqAndValue(c.key, c.seq, c.flags);
      SCOPED_TRACE(std::string(phase) + " " + c.key + " seq " + std::to_string(c.seq) + " flags " +
                   std::to_string(c.flags));
      EXPECT_EQ(r.seq, c.wantSeq);
      EXPECT_EQ(r.subSeq, c.wantSub);
      EXPECT_EQ(r.value, c.wantValue);
      EXPECT_EQ(r.err.Is(ErrEngineNotFound), c.notFound) << r.err.Error_();
      if (!c.notFound) {
        EXPECT_FALSE(r.err);
      }
    }
  };
  check(mem, "memory");
  // The memory table goes to level 0 and is merged into level 1; the snapshot at 2 keeps
  // v2 and the deletion above it, v1 below it is dropped.
  ASSERT_TRUE(db->Put("k2", "x"));  // seq 5
  ASSERT_TRUE(db->Delete("k2"));    // seq 6
  // An empty Range covers all keys. The call first flushes the memory table to level 0 and then
  // merges it into level 1, which the counters checked further down show as one memory and one
  // level 0 compaction.
  ASSERT_TRUE(db->CompactRange(Range{}));
  EXPECT_EQ(*db->GetProperty("leveldb.num-files-at-level0"), "0");
  EXPECT_EQ(*db->GetProperty("leveldb.num-files-at-level1"), "1");
  // The deletion of k still gives its sequence 3 but now with a not found error, where the memory
  // table gave the sequence and no error. A caller must look at seq as well as err to tell a
  // deletion from a key with no record, which gives sequence 0.
  std::vector<Case> tables = {
      {"k", 0, 3, 3, 3, std::nullopt, true},  // the deletion, reported as not found
      {"k", 0, 2, 3, 3, std::nullopt, true}, {"k", 2, 3, 2, 2, "v2", false},
      {"z", 0, 2, 4, 4, "zz", false},        {"k", 0, 0, 0, 0, std::nullopt, false},
      {"k", 1, 2, 0, 0, std::nullopt, true},  // v1 is gone
  };
  check(tables, "tables");
  // A deletion above the oldest snapshot is kept.
  auto r = db->GetSeqAndValue("k2", 0, 2);
  EXPECT_EQ(r.seq, 6u);
  EXPECT_TRUE(r.err.Is(ErrEngineNotFound));
  EXPECT_EQ(*snap.value()->Get("k"), "v2");
  // A newer record only in the memory table: flags 2 does not see it.
  ASSERT_TRUE(db->Put("z", "z2"));  // seq 7
  r = db->GetSeqAndValue("z", 0, 2);
  EXPECT_EQ(r.seq, 4u);
  r = db->GetSeqAndValue("z", 0, 3);
  EXPECT_EQ(r.seq, 7u);
  EXPECT_EQ(r.value, "z2");
  // The later write of z stays in the memory table, so the counts are still those of the one range
  // compaction.
  EXPECT_EQ(*db->GetProperty("leveldb.compcount"),
            "MemComp:1 Level0Comp:1 NonLevel0Comp:0 SeekComp:0");
  auto stats = *db->GetProperty("leveldb.stats");
  EXPECT_NE(stats.find("\n   1   |          1 | "), std::string::npos) << stats;
  DBStats st;
  ASSERT_TRUE(db->Stats(&st));
  EXPECT_EQ(st.MemComp, 1u);
  EXPECT_EQ(st.Level0Comp, 1u);
  EXPECT_EQ(st.LevelTablesCounts.at(1), 1);

  EXPECT_TRUE(db->Close());
}

// The engine's count of bytes written takes in what the journal stores: each record and its
// chunk header (a fresh journal, records within its first block, nothing else written).
TEST(DB, WrittenBytesCountTheJournal) {
  Dir d("iowrite");
  auto db = MustOpen(d.path, nullptr, nullptr);
  ASSERT_TRUE(db);
  DBStats before, after;
  ASSERT_TRUE(db->Stats(&before));
  for (int i = 0; i < 100; i++)
    ASSERT_TRUE(db->Put(fmt::format("k{:03}", i), std::string(100, 'v')));
  ASSERT_TRUE(db->Stats(&after));
  uintmax_t records = d.JournalBytes();
  // Makes sure that the journal really holds the writes, so that the equality below cannot pass
  // with a count of nothing. Each value alone has 100 bytes.
  EXPECT_GT(records, 100u * 100u);
  // One thread writes, so each of the 100 puts is a record of its own and adds one chunk header. A
  // record split over two blocks would have a second header and break the sum, which is why the
  // data is kept small.
  EXPECT_EQ(after.IOWrite - before.IOWrite, records + 100 * ptable::kJournalHeaderSize);
  EXPECT_TRUE(db->Close());
}

// A walk that turns often, over keys with several versions (some deleted) in tables and in
// the memory table, live and at a snapshot: every step gives the model's key and value. Going
// forward after a step back passes over the older versions of the key it stood on.
TEST(DB, IteratorTurningWalksMatchTheModel) {
  Dir d("iterwalk");
  auto db = MustOpen(d.path, nullptr, nullptr);
  ASSERT_TRUE(db);
  // The seed is fixed, so a failing step comes back at the same place in the next run. The walks
  // below go on drawing from the same generator.
  std::mt19937 rnd(11);
  std::map<std::string, std::string> model, atSnap;
  std::unique_ptr<Snapshot> snap;
  for (int round = 0; round < 6; round++) {
    for (int k = 0; k < 60; k++) {
      std::string key = fmt::format("k{:03}", k);
      if (rnd() % 4 == 0) {
        ASSERT_TRUE(db->Delete(key));
        model.erase(key);
      } else {
        std::string v = fmt::format("{}/{}/{}", key, round, std::string(rnd() % 40, 'v'));
        ASSERT_TRUE(db->Put(key, v));
        model[key] = v;
      }
    }
    // Rounds 0 to 2 end up in tables while rounds 3 to 5 are written afterwards, so one key has
    // versions in both places and the iterator must merge them.
    if (round == 2) {
      ASSERT_TRUE(db->CompactRange(Range{}));
    }
    // The model is copied with no write between it and the snapshot, so both describe the same
    // moment: rounds 0 to 3.
    if (round == 3) {
      snap = std::move(*db->GetSnapshot());
      atSnap = model;
    }
  }
  // Runs 600 random moves on the iterator and the same moves on pos, an index into the sorted
  // model. A new iterator stands before the first entry, so a first Next gives entry 0 and a first
  // Prev gives nothing.
  auto walk = [&](dbIter* it, const std::map<std::string, std::string>& m, const char* what) {
    std::vector<std::pair<std::string, std::string>> want(m.begin(), m.end());
    const int n = static_cast<int>(want.size());
    int pos = -1;  // -1: before the first entry, n: after the last
    for (int step = 0; step < 600; step++) {
      int op = static_cast<int>(rnd() % 10);
      bool ok;
      std::string how;
      if (op < 4) {
        how = "Next";
        ok = it->Next();
        // The position stops at one past the end. With three entries, Next from 2 gives 3, a
        // further Next stays at 3, and one Prev is enough to return to 2; the iterator must behave
        // the same way.
        if (pos < n) pos++;
      } else if (op < 8) {
        how = "Prev";
        ok = it->Prev();
        if (pos >= 0) pos--;
      } else if (op == 8) {
        // Keys run from k000 to k059, so k060 and k061 seek past the last entry and leave the
        // iterator at the end. A deleted key instead lands on the next living one.
        std::string key = fmt::format("k{:03}", rnd() % 62);
        how = "Seek " + key;
        ok = it->Seek(key);
        // The pair is compared by key and then by value. The empty string is the smallest value,
        // so an entry with the sought key is found itself and not passed over.
        pos = static_cast<int>(
            std::lower_bound(want.begin(), want.end(), std::make_pair(key, std::string())) -
            want.begin());
      } else if (rnd() % 2 == 0) {
        how = "First";
        ok = it->First();
        pos = 0;
      } else {
        how = "Last";
        ok = it->Last();
        pos = n - 1;
      }
      bool valid = pos >= 0 && pos < n;
      ASSERT_EQ(ok, valid) << what << " step " << step << " " << how;
      ASSERT_EQ(it->Valid(), valid) << what << " step " << step << " " << how;
      // Key and Value are compared only while the iterator stands on an entry; off both ends there
      // is nothing to compare.
      if (!valid) continue;
      ASSERT_EQ(it->Key(), want[static_cast<size_t>(pos)].first) << what << " " << how;
      ASSERT_EQ(it->Value(), want[static_cast<size_t>(pos)].second) << what << " " << how;
    }
    EXPECT_FALSE(it->Err());
    it->Release();
  };
  // The temporary owner lives until the end of the whole call, so the plain pointer stays valid
  // while walk uses it and releases it.
  walk(db->NewIterator(nullptr).get(), model, "live");
  walk(snap->NewIterator(nullptr).get(), atSnap, "snapshot");
  snap->Release();
  EXPECT_TRUE(db->Close());
}

// Writes six records so that the snapshots stand at sequence 6, where a is 1, b is 2 after a
// deletion and a new put, and c is deleted. The rest checks what iterators show there and what is
// left after each release.
TEST(DB, IteratorVisibilityAndRelease) {
  Dir d("iter");
  auto db = MustOpen(d.path, nullptr, nullptr);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Put("a", "1"));
  ASSERT_TRUE(db->Put("b", "1"));
  ASSERT_TRUE(db->Delete("b"));
  ASSERT_TRUE(db->Put("b", "2"));
  ASSERT_TRUE(db->Put("c", "1"));
  ASSERT_TRUE(db->Delete("c"));
  auto snap = std::move(*db->GetSnapshot());
  // A second snapshot at the same sequence. It is counted separately and must go on reading after
  // the first one is released.
  auto snap2 = std::move(*db->GetSnapshot());
  EXPECT_EQ(snap->String(), "leveldb.Snapshot{6}");
  ASSERT_TRUE(db->Put("d", "later"));
  auto it = snap->NewIterator(nullptr);
  std::vector<std::string> got;
  for (bool ok = it->First(); ok; ok = it->Next()) {
    got.push_back(std::string(it->Key()) + "=" + std::string(it->Value()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_FALSE(it->Seek("c"));  // deleted, and d is after the snapshot
  // The failed seek left the iterator past the end: Next stays there, and Prev comes back to b,
  // the last visible key.
  EXPECT_FALSE(it->Next());
  EXPECT_TRUE(it->Prev());
  EXPECT_EQ(it->Key(), "b");
  int released = 0;
  // The releaser must run once although Release is called twice. After that the iterator refuses
  // to move and reports that it was released.
  it->SetReleaser([&] { released++; });
  it->Release();
  it->Release();
  EXPECT_EQ(released, 1);
  EXPECT_FALSE(it->First());
  EXPECT_TRUE(it->Err().Is(ErrReleasedIterator));
  // The mode that shows deletions.
  auto del = snap->NewIterator(nullptr);
  // Set before the first move. The deleted c now appears, b is still listed once in spite of its
  // three records, and d stays hidden because it is newer than the snapshot.
  del->SetHaskeyTypeDel(true);
  got.clear();
  for (bool ok = del->First(); ok; ok = del->Next()) got.emplace_back(del->Key());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  del->Release();
  EXPECT_EQ(*db->GetProperty("leveldb.alivesnaps"), "2");
  snap->Release();
  EXPECT_TRUE(snap->Get("a").error().Is(ErrReleasedSnapshot));
  EXPECT_EQ(*snap2->Get("a"), "1");
  EXPECT_TRUE(snap2->Get("d").error().Is(ErrEngineNotFound));
  snap2->Release();
  EXPECT_EQ(*db->GetProperty("leveldb.alivesnaps"), "0");
  EXPECT_EQ(*db->GetProperty("leveldb.aliveiters"), "0");
  EXPECT_TRUE(db->Close());
}

// An error from the hook goes back to the writer and then stays: the next put fails too, though
// its key is not the refused one, and so does Close. Reads still work.
TEST(DB, HookErrorStopsWritesButNotReads) {
  Dir d("hookerr");
  RecHook h;
  auto db = MustOpen(d.path, nullptr, &h);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Put("a", "1"));
  h.failKey = "bad";
  auto st = db->Put("bad", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Error_(), "hook refuses");
  auto st2 = db->Put("c", "3");
  ASSERT_FALSE(st2);
  EXPECT_EQ(*db->Get("a"), "1");
  EXPECT_FALSE(db->Close());
}

TEST(DB, NoHookStoresWithSubSequenceZeroAndReadOnly) {
  Dir d("nohook");
  {
    auto db = MustOpen(d.path, nullptr, nullptr);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Put("a", "1"));
    // Without a hook the record gets its sequence as usual but the sub-sequence 0; with the
    // recording hook of the earlier test the two counted up together.
    auto r = db->GetSeqAndValue("a", 0, 3);
    EXPECT_EQ(r.seq, 1u);
    EXPECT_EQ(r.subSeq, 0u);
    ASSERT_TRUE(db->SetReadOnly());
    EXPECT_TRUE(db->Put("b", "2").error().Is(ErrEngineReadOnly));
    EXPECT_EQ(*db->Get("a"), "1");
    EXPECT_TRUE(db->Close());
  }
  {
    opt::Options o;
    o.ReadOnly = true;
    RecHook h;
    auto db = MustOpen(d.path, &o, &h);
    ASSERT_TRUE(db);
    EXPECT_EQ(*db->Get("a"), "1");
    // The one put was never flushed to a table, so it still lies in the journal, and the read-only
    // opening replays it through the hook.
    EXPECT_EQ(h.recovered.size(), 1u);
    EXPECT_TRUE(db->Put("b", "2").error().Is(ErrEngineReadOnly));
    EXPECT_TRUE(db->Close());
  }
  opt::Options o;
  o.ErrorIfExist = true;
  EXPECT_FALSE(OpenFileWithHooker(d.path, &o, nullptr));
  Dir m("missing");
  // Clears ErrorIfExist as well, so that the refusal below can come only from the missing
  // database.
  o = {};
  o.ErrorIfMissing = true;
  EXPECT_FALSE(OpenFileWithHooker(m.path, &o, nullptr));
}

// Random puts, deletes, batches, reads, snapshots, scans and reopens checked against a map;
// returns the engine's log.
std::string RunModel(const char* name, const opt::Options& o, int steps, bool compactAtEnd,
                     const std::function<void(DB*)>& beforeEnd = nullptr) {
  // Every change is made both in the engine and in a plain map, and reads must agree with the map.
  // When an opening or a snapshot fails the function returns an empty log, so a caller that looks
  // for log lines fails too.
  Dir d(name);
  RecHook h;
  auto db = MustOpen(d.path, &o, &h);
  if (!db) return "";
  std::map<std::string, std::string> model;
  // A snapshot with a full copy of the model at its moment, against which it is scanned for as
  // long as it lives.
  struct Snap {
    std::unique_ptr<Snapshot> s;
    std::map<std::string, std::string> m;
  };
  // Declared after db, so on an early return the snapshots are destroyed before the engine they
  // read from.
  std::vector<Snap> snaps;
  std::mt19937 rnd(7);
  // With just 400 keys and thousands of steps, most keys are overwritten and deleted many times,
  // which gives compactions old versions to drop.
  auto key = [&] { return fmt::format("k{:04}", rnd() % 400); };
  auto scan = [&](dbIter* it, const std::map<std::string, std::string>& m, const char* what) {
    std::map<std::string, std::string> got;
    for (bool ok = it->First(); ok; ok = it->Next()) got[std::string(it->Key())] = it->Value();
    EXPECT_FALSE(it->Err());
    EXPECT_EQ(got.size(), m.size()) << what;
    EXPECT_TRUE(got == m) << what;
    // Backward gives the same in reverse.
    std::vector<std::string> back;
    // A vector keeps the order and any repeated key, which the map filled by the forward walk
    // would hide.
    for (bool ok = it->Last(); ok; ok = it->Prev()) back.emplace_back(it->Key());
    std::vector<std::string> fwd;
    for (auto& [k, v] : m) fwd.push_back(k);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, fwd) << what;
  };
  for (int step = 0; step < steps; step++) {
    // Of 100 steps about 55 are puts, 15 deletes, 10 batches, 15 reads, 2 new snapshots, 2 full
    // scans and 1 a reopening.
    int op = static_cast<int>(rnd() % 100);
    if (op < 55) {
      auto k = key();
      auto v = std::string(rnd() % 200, static_cast<char>('a' + rnd() % 26));
      EXPECT_TRUE(db->Put(k, v));
      model[k] = v;
    } else if (op < 70) {
      auto k = key();
      EXPECT_TRUE(db->Delete(k));
      model.erase(k);
    } else if (op < 80) {
      // The same key can be drawn twice in one batch. The map is changed in the order of the
      // batch, so the later record has to win in the engine as well.
      Batch b;
      for (int j = 0; j < 5; j++) {
        auto k = key();
        if (rnd() % 3 == 0) {
          b.Delete(k);
          model.erase(k);
        } else {
          b.Put(k, "b" + std::to_string(step));
          model[k] = "b" + std::to_string(step);
        }
      }
      EXPECT_TRUE(db->Write(&b));
    } else if (op < 95) {
      auto k = key();
      auto r = db->Get(k);
      auto it = model.find(k);
      if (it == model.end()) {
        EXPECT_FALSE(r) << k;
        if (!r) {
          EXPECT_TRUE(r.error().Is(ErrEngineNotFound));
        }
      } else {
        EXPECT_TRUE(r) << k << " step " << step;
        if (r) {
          EXPECT_EQ(*r, it->second);
        }
      }
    } else if (op < 97) {
      auto s = db->GetSnapshot();
      if (!s) return "";
      snaps.push_back(Snap{std::move(*s), model});
      // At most three snapshots stay alive. Erasing the oldest also releases it, so the versions
      // that it alone needed may then be dropped by later merges.
      if (snaps.size() > 3) snaps.erase(snaps.begin());
    } else if (op < 99) {
      for (auto& sn : snaps) {
        auto it = sn.s->NewIterator(nullptr);
        scan(it.get(), sn.m, "snapshot");
        auto k = key();
        auto r = sn.s->Get(k);
        EXPECT_EQ(r.has_value(), sn.m.count(k) == 1) << k;
      }
      auto it = db->NewIterator(nullptr);
      scan(it.get(), model, "current");
      Range rg{std::string("k0100"), std::string("k0200")};
      auto ri = db->NewIterator(&rg);
      // Both bounds use lower_bound, so k0100 belongs to the range and k0200 does not, as in the
      // engine's Range.
      std::map<std::string, std::string> sub(model.lower_bound("k0100"),
                                             model.lower_bound("k0200"));
      scan(ri.get(), sub, "range");
    } else {
      // Snapshots belong to one opening, so they are dropped before the close. The handle is reset
      // before the directory is opened again.
      snaps.clear();
      EXPECT_TRUE(db->Close());
      db.reset();
      testing::internal::CaptureStdout();
      db = MustOpen(d.path, &o, &h);
      testing::internal::GetCapturedStdout();
      if (!db) return "";
    }
  }
  // Called before the range compaction, while the levels still have the shape that the random
  // steps gave them.
  if (beforeEnd) beforeEnd(db.get());
  if (compactAtEnd) {
    // The snapshots are still alive here, so the merge of all levels has to keep their versions;
    // the scans after it check that.
    EXPECT_TRUE(db->CompactRange(Range{}));
    for (auto& sn : snaps) {
      auto it = sn.s->NewIterator(nullptr);
      scan(it.get(), sn.m, "snapshot after range compaction");
    }
  }
  auto it = db->NewIterator(nullptr);
  scan(it.get(), model, "final");
  // Released by hand because the count of living iterators is checked below, before this one goes
  // out of scope.
  it->Release();
  if (compactAtEnd) {
    // Everything was merged below level 0.
    EXPECT_EQ(*db->GetProperty("leveldb.num-files-at-level0"), "0");
  } else {
    // Memory tables were frozen and flushed on the way (compaction may have moved them down).
    int tables = 0;
    for (int level = 0; level < 7; level++) {
      auto n = db->GetProperty("leveldb.num-files-at-level" + std::to_string(level));
      if (n) tables += std::stoi(*n);
    }
    EXPECT_GT(tables, 0);
  }
  snaps.clear();
  EXPECT_EQ(*db->GetProperty("leveldb.alivesnaps"), "0");
  EXPECT_EQ(*db->GetProperty("leveldb.aliveiters"), "0");
  EXPECT_TRUE(db->Close());
  std::string log;
  // The older log comes first so that the text runs in time order, which the backward search for
  // the start of a close relies on. A file that does not exist adds nothing.
  for (auto n : {"/LOG.old", "/LOG"}) {
    std::ifstream lf(d.path + n);
    log += std::string((std::istreambuf_iterator<char>(lf)), {});
  }
  EXPECT_NE(log.find("db@close done"), std::string::npos);
  // A compaction that a close interrupts logs its build as ending with "exiting"; any other
  // build error is a fault.
  for (size_t at = log.find(" error I·"); at != std::string::npos;
       at = log.find(" error I·", at + 1)) {
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("exiting"), std::string::npos) << line;
  }
  // A close may interrupt a compaction (level 0 merges run here too); nothing else may end a
  // task: every "exiting" falls between a close's start and its end.
  EXPECT_EQ(log.find("(corruption detected)"), std::string::npos) << log;
  EXPECT_EQ(log.find("(persistent error"), std::string::npos) << log;
  for (size_t at = log.find("exiting"); at != std::string::npos; at = log.find("exiting", at + 1)) {
    // Finds the last close that began before this "exiting". If that close had already ended, a
    // "done" line would lie between the two and the task would have stopped outside a close.
    size_t closing = log.rfind("db@close closing", at);
    EXPECT_NE(closing, std::string::npos) << log;
    if (closing != std::string::npos) {
      EXPECT_EQ(log.substr(closing, at - closing).find("db@close done"), std::string::npos) << log;
    }
  }
  return log;
}

// No range compaction at the end, so this run takes the branch that expects tables to have come
// from ordinary flushes.
TEST(DB, RandomOperationsMatchAModel) { RunModel("model", Small(), 3000, false); }

// A tiny write buffer, table size and triggers push data through levels 0 to 3 while
// snapshots stay alive, so merges must keep what the snapshots see.
TEST(DB, RandomOperationsMatchAModelThroughCompactions) {
  auto o = Small();
  // The sizes are tiny and each level may hold just twice as much as the one above, so a few
  // thousand small writes fill several levels. The slowdown at 4 and the pause at 6 lie above the
  // trigger of 2, so merging starts before writers are held back.
  o.WriteBuffer = 4 * 1024;
  o.CompactionTableSize = 2 * 1024;
  o.CompactionTotalSize = 1024;
  o.CompactionTotalSizeMultiplier = 2;
  o.CompactionL0Trigger = 2;
  o.WriteL0SlowdownTrigger = 4;
  o.WriteL0PauseTrigger = 6;
  int deepest = 0;
  auto log = RunModel("modelcomp", o, 6000, true, [&](DB* db) {
    // Levels are visited upwards, so the last one with tables is the deepest.
    for (int l = 1; l < 7; l++)
      if (*db->GetProperty(fmt::format("leveldb.num-files-at-level{}", l)) != "0") deepest = l;
  });
  EXPECT_GE(deepest, 3);
  EXPECT_NE(log.find("table@compaction committed"), std::string::npos);
  EXPECT_NE(log.find("table@compaction range L-1"), std::string::npos);
}

// Opens one directory several times with stray, doubled and missing files. The steps build on each
// other: the table name found after the first close is used to the end.
TEST(DB, CleanUpAtOpen) {
  Dir d("janitor");
  auto o = Small();
  std::string table;
  {
    auto db = MustOpen(d.path, &o, nullptr);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Put("a", "1"));
    // Puts the key in a table file, so that there is a table named by the version to copy and to
    // remove later.
    ASSERT_TRUE(db->CompactRange(Range{}));
    ASSERT_TRUE(db->Close());
  }
  for (auto& e : fs::directory_iterator(d.path)) {
    if (e.path().extension() == ".ldb") table = e.path().filename().string();
  }
  ASSERT_FALSE(table.empty());
  // The content is a single letter, neither a table nor a journal. The opening below still
  // succeeds, so these files are judged by name and number and not read.
  auto touch = [&](const std::string& n) { std::ofstream(d.path + "/" + n) << "x"; };
  touch("000990.ldb");    // named by no version
  touch("000991.dbtmp");  // temporary: stays
  touch("000001.log");    // below the current journal
  testing::internal::CaptureStdout();
  auto db = MustOpen(d.path, &o, nullptr);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(db);
  EXPECT_FALSE(fs::exists(d.path + "/000990.ldb"));
  EXPECT_TRUE(fs::exists(d.path + "/000991.dbtmp"));
  EXPECT_FALSE(fs::exists(d.path + "/000001.log"));
  EXPECT_EQ(*db->Get("a"), "1");
  ASSERT_TRUE(db->Close());
  db.reset();
  // A copy of a named table under its older ending is the same table, not one more.
  std::string older = table.substr(0, table.size() - 4) + ".sst";
  fs::copy_file(d.path + "/" + table, d.path + "/" + older);
  testing::internal::CaptureStdout();
  auto both = OpenFileWithHooker(d.path, &o, nullptr);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(both) << both.error().Error_();
  EXPECT_EQ(*(*both)->Get("a"), "1");
  ASSERT_TRUE((*both)->Close());
  both->reset();
  // The copy goes first, since under its older ending it could still stand in for the table
  // removed next.
  fs::remove(d.path + "/" + older);
  // A table the version names is missing: the opening fails and removes nothing.
  fs::remove(d.path + "/" + table);
  touch("000992.ldb");
  testing::internal::CaptureStdout();
  auto r = OpenFileWithHooker(d.path, &o, nullptr);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Error_().find("file missing"), std::string::npos) << r.error().Error_();
  EXPECT_TRUE(fs::exists(d.path + "/000992.ldb"));
}

// Eight threads write 250 times each, and every tenth write is a batch of two records. The
// sequences must come out as 1 to 2200 with no gap and no repeat, however the writes were grouped.
TEST(DB, ConcurrentWritersGetConsecutiveSequences) {
  Dir d("concurrent");
  RecHook h;
  auto db = MustOpen(d.path, nullptr, &h);
  ASSERT_TRUE(db);
  const int threads = 8, per = 250;
  std::vector<std::jthread> ws;
  for (int t = 0; t < threads; t++) {
    ws.emplace_back([&, t] {
      for (int i = 0; i < per; i++) {
        auto k = fmt::format("t{}-{:04}", t, i);
        if (i % 10 == 3) {
          Batch b;
          b.Put(k, "v");
          b.Put(k + "b", "v");
          ASSERT_TRUE(db->Write(&b));
        } else {
          ASSERT_TRUE(db->Put(k, "v"));
        }
      }
    });
  }
  // Joins the writers, so the lists in the hook can be read below without its lock.
  ws.clear();
  // 2000 writes, of which 25 per thread carry a second record: 8 * 250 + 8 * 25 = 2200.
  const uint64_t total = threads * per + threads * (per / 10);
  EXPECT_EQ(db->GetLastSeq(), total);
  std::vector<uint64_t> seqs;
  std::map<int, std::vector<uint64_t>> byThread;
  for (auto& [sq, k] : h.updated) {
    seqs.push_back(sq);
    // The thread number is the single digit after the t, which holds while there are fewer than
    // ten threads. The second key of a batch ends in b and is left out, so one sequence stands for
    // each write.
    if (!k.ends_with("b")) byThread[k[1] - '0'].push_back(sq);
  }
  std::sort(seqs.begin(), seqs.end());
  ASSERT_EQ(seqs.size(), total);
  for (size_t i = 0; i < seqs.size(); i++) ASSERT_EQ(seqs[i], i + 1);
  // The list is in the order the hook saw the records, so being sorted means that a thread's later
  // write never got a smaller sequence.
  for (auto& [t, v] : byThread) EXPECT_TRUE(std::is_sorted(v.begin(), v.end())) << t;
  // Some writes were carried in another writer's journal record.
  size_t calls = h.afterSizes.size();
  EXPECT_LT(calls, static_cast<size_t>(threads * per));
  for (int t = 0; t < threads; t++) EXPECT_EQ(*db->Get(fmt::format("t{}-{:04}", t, per - 1)), "v");
  EXPECT_TRUE(db->Close());
}

// Closes the engine while four threads write and the hook writes an entry of its own for each
// write. Close must let a write already accepted finish together with its entry, and refuse the
// rest with the closed error.
TEST(DB, CloseWaitsForWritesAndTheirAfterWriteHooks) {
  Dir d("closerace");
  RecHook h;
  h.writeBack = true;
  auto db = MustOpen(d.path, nullptr, &h);
  ASSERT_TRUE(db);
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0};
  std::vector<std::jthread> ws;
  for (int t = 0; t < 4; t++) {
    ws.emplace_back([&, t] {
      for (int i = 0; !stop; i++) {
        auto st = db->Put(fmt::format("w{}-{}", t, i), "v");
        if (st) {
          ok++;
        } else {
          EXPECT_TRUE(st.error().Is(ErrEngineClosed)) << st.error().Error_();
          return;
        }
      }
    });
  }
  while (ok < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(db->Close());
  stop = true;
  ws.clear();
  EXPECT_EQ(h.writeBackFailures.load(), 0);
  // Every acknowledged write has its change-log entry.
  RecHook h2;
  testing::internal::CaptureStdout();
  auto db2 = MustOpen(d.path, nullptr, &h2);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(db2);
  auto it = db2->NewIterator(nullptr);
  int keys = 0, logs = 0;
  // Entries written by the hook begin with "log/", all others are the writers' own keys. Each
  // writer key is used once, so the counts can be compared directly.
  for (bool m = it->First(); m; m = it->Next()) (it->Key().starts_with("log/") ? logs : keys)++;
  it->Release();
  EXPECT_EQ(keys, logs);
  // Not an equality: the check needs each acknowledged write to be stored, and does not rule out a
  // stored one that was not acknowledged.
  EXPECT_GE(keys, ok.load());
  EXPECT_TRUE(db2->Close());
}

}  // namespace
}  // namespace tavmira::leveldb

namespace tavmira::leveldb {
namespace {

// One level-0 table over an empty level 1 moves down without being rewritten.
TEST(DB, SingleTableMovesDown) {
  // The 60 keys and values make 60 * 104 = 6240 bytes, more than the 4 KiB write buffer, so a
  // table is flushed. With a trigger of 1 that single table is already due for compaction.
  Dir d("move");
  auto o = Small();
  o.WriteBuffer = 4 * 1024;
  o.CompactionL0Trigger = 1;
  RecHook h;
  auto db = MustOpen(d.path, &o, &h);
  ASSERT_TRUE(db);
  for (int i = 0; i < 60; i++)
    ASSERT_TRUE(db->Put(fmt::format("m{:03}", i), std::string(100, 'v')));
  auto heard = [&] {
    // The hook adds to this list from the engine's background work, so it is read under the hook's
    // lock.
    std::lock_guard<std::mutex> g(h.mu);
    return std::find(h.compactions.begin(), h.compactions.end(), "0->1") != h.compactions.end();
  };
  // The hook hears of a move once its version is in place, so the levels can show it first:
  // both are waited for.
  EXPECT_TRUE(h.waitCompaction(
      [&] {
        return *db->GetProperty("leveldb.num-files-at-level0") == "0" &&
               *db->GetProperty("leveldb.num-files-at-level1") != "0" && heard();
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(*db->GetProperty("leveldb.num-files-at-level0"), "0");
  EXPECT_TRUE(heard());
  for (int i = 0; i < 60; i++) EXPECT_TRUE(db->Get(fmt::format("m{:03}", i))) << i;
  EXPECT_TRUE(db->Close());
  // Read after the close, when the log is complete. The move line tells this case from a merge,
  // which would also leave level 0 empty.
  std::ifstream lf(d.path + "/LOG");
  std::string log((std::istreambuf_iterator<char>(lf)), {});
  EXPECT_NE(log.find("table@move L0@"), std::string::npos) << log;
}

// A table flushed while a journal is replayed is dropped from the disk once a compaction
// takes it out of the version, as every other table is, not only at the next opening.
TEST(DB, TablesOfAJournalReplayGoWhenCompactedAway) {
  // The child leaves journals behind, and replaying them at the opening creates tables. All keys
  // are then overwritten and compacted, and the tables of the replay must leave the disk while the
  // engine is still open.
  Dir d("replaytables");
  auto o = Small();
  ASSERT_EQ(CrashingChild(d.path, 300, o).size(), 300u);
  testing::internal::CaptureStdout();
  auto db = MustOpen(d.path, &o, nullptr);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(db);
  // Takes the number before the first colon of each line, so a line beginning "12:" gives
  // 000012.ldb. Lines that begin with dashes are level headings. A further colon in the same line
  // gives the same number again, which the set absorbs.
  auto named = [&] {  // table numbers the version names
    std::set<std::string> out;
    std::string t = *db->GetProperty("leveldb.sstables");
    for (size_t p = 0; (p = t.find(':', p)) != std::string::npos; p++) {
      // For the first line no line break is found, and adding 1 to npos wraps to 0, the start of
      // the text.
      size_t b = t.rfind('\n', p) + 1;
      if (t.compare(b, 3, "---") != 0)
        out.insert(fmt::format("{:06}.ldb", std::stoll(t.substr(b, p - b))));
    }
    return out;
  };
  auto onDisk = [&] {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(d.path))
      if (e.path().extension() == ".ldb") out.insert(e.path().filename().string());
    return out;
  };
  auto before = onDisk();
  ASSERT_EQ(before, named());
  // Writes all 300 keys again, so the new data overlaps each table of the replay and the range
  // compaction has to replace them.
  for (int i = 0; i < 300; i++) ASSERT_TRUE(db->Put("key" + std::to_string(i), "z"));
  ASSERT_TRUE(db->CompactRange(Range{}));
  auto now = named();
  // Checked before the wait, so that a file still on disk later means a late removal and not a
  // table still in use.
  for (auto& t : before) ASSERT_FALSE(now.count(t)) << t << " still in the version";
  // Unreferenced tables are removed in the background.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (onDisk() != now && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Compares once more after the loop, so a timeout fails here and shows both sets.
  EXPECT_EQ(onDisk(), now);
  ASSERT_TRUE(db->Close());
}

}  // namespace
}  // namespace tavmira::leveldb
