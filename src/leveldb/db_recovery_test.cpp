// The engine's recovery: unfinished first openings, hostile and cut journals, crashes with
// acknowledged writes, and old journals replayed in order.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "leveldb/db.h"
#include "leveldb/db_test_helper.h"
#include "leveldb/session.h"
#include "leveldb/test_util.h"

namespace tavmira::leveldb {
namespace {

namespace fs = std::filesystem;
using dbtest::CrashingChild;
using dbtest::RecHook;

// A first opening stopped after the first manifest was made and before CURRENT named it
// leaves a directory that opens as new, not one that never opens again.
TEST(DB, UnfinishedFirstOpeningOpensAsNew) {
  Dir first("firstmanifest");
  {
    auto db = MustOpen(first.path, nullptr, nullptr);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Close());
  }
  Dir d("unfinished");
  std::filesystem::create_directories(d.path);
  // The first manifest as a first opening writes it, and the temporary file of CURRENT.
  std::filesystem::copy_file(first.path + "/MANIFEST-000000", d.path + "/MANIFEST-000000");
  { std::ofstream(d.path + "/000000.dbtmp") << "MANIFEST-0"; }
  for (int round = 0; round < 2; round++) {
    auto db = MustOpen(d.path, nullptr, nullptr);
    ASSERT_TRUE(db);
    if (round == 0) {
      ASSERT_TRUE(db->Put("a", "1"));
    }
    EXPECT_EQ(*db->Get("a"), "1");
    ASSERT_TRUE(db->Close());
  }
  // A directory holding a journal or a table besides is damaged, as before.
  Dir bad("unfinishedjournal");
  std::filesystem::create_directories(bad.path);
  std::filesystem::copy_file(first.path + "/MANIFEST-000000", bad.path + "/MANIFEST-000000");
  { std::ofstream(bad.path + "/000001.log") << ""; }
  auto r = OpenFileWithHooker(bad.path, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Error_().find("file missing"), std::string::npos) << r.error().Error_();
}

// A journal record whose sequences run past the largest one is damage like any other: the
// opening drops it with its reason, or refuses it when the journal is read strictly.
TEST(DB, JournalRecordPastTheLargestSequenceIsDropped) {
  Dir d("hostileseq");
  {
    auto db = MustOpen(d.path, nullptr, nullptr);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Put("a", "1"));
    ASSERT_TRUE(db->Close());
  }
  {
    auto st = ptable::OpenFileStorage(d.path, false);
    ASSERT_TRUE(st);
    auto w = (*st)->Create(ptable::FileDesc(ptable::TypeJournal, 900));
    ASSERT_TRUE(w);
    ptable::JournalWriter jw(w->get());
    Batch bad, good;
    bad.Put("x", "1");
    bad.Put("y", "2");
    good.Put("b", "2");
    ASSERT_TRUE(writeBatchesWithHeader(&jw, {&bad}, keyMaxSeq));
    ASSERT_TRUE(jw.Flush());
    jw.Next();
    ASSERT_TRUE(writeBatchesWithHeader(&jw, {&good}, 2));
    ASSERT_TRUE(jw.Flush());
    ASSERT_TRUE((*w)->Close());
    ASSERT_TRUE((*st)->Close());
  }
  {
    opt::Options o;
    o.Strict = opt::StrictJournal | opt::StrictJournalChecksum;
    auto r = OpenFileWithHooker(d.path, &o, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(ptable::IsCorrupted(r.error())) << r.error().Error_();
  }
  auto db = MustOpen(d.path, nullptr, nullptr);
  ASSERT_TRUE(db);
  EXPECT_EQ(*db->Get("a"), "1");
  EXPECT_EQ(*db->Get("b"), "2");
  EXPECT_FALSE(db->Get("x"));
  EXPECT_NE(d.Log().find("invalid sequence number"), std::string::npos);
  EXPECT_NE(d.Log().find("(skipped)"), std::string::npos);
  ASSERT_TRUE(db->Close());
}

// A database of one key, "abc", in a table.
void OneKeyInATable(const Dir& d, const opt::Options* o) {
  auto db = MustOpen(d.path, o, nullptr);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Put("abc", "1"));
  ASSERT_TRUE(db->CompactRange(Range{}));
  ASSERT_TRUE(db->Close());
}

// Appends to the database's manifest the record that fill makes, through a session of its
// own; in a new manifest first, when fresh, so that the record stands alone.
void CommitThroughASession(const Dir& d, const opt::Options* o, bool fresh,
                           const std::function<void(session&, sessionRecord&)>& fill) {
  auto st = ptable::OpenFileStorage(d.path, false);
  ASSERT_TRUE(st);
  auto s = session::newSession(st->get(), o);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->recover());
  if (fresh) {
    sessionRecord first;
    ASSERT_TRUE((*s)->commit(&first, false));
  }
  sessionRecord r;
  fill(**s, r);
  ASSERT_TRUE((*s)->commit(&r, false));
  (*s)->close();
  (*s)->release();
  ASSERT_TRUE((*st)->Close());
}

// A manifest whose sequence no key can carry is damage: the opening refuses it, where the
// engine's first read would have stopped the program.
TEST(DB, ManifestSequencePastTheLargestIsRefused) {
  struct Case {
    uint64_t seq;
    bool opens;
  } cases[] = {{keyMaxSeq, true}, {keyMaxSeq + 1, false}, {UINT64_MAX, false}};
  for (auto [seq, opens] : cases) {
    SCOPED_TRACE(seq);
    Dir d("manifestseq");
    ASSERT_NO_FATAL_FAILURE(OneKeyInATable(d, nullptr));
    ASSERT_NO_FATAL_FAILURE(CommitThroughASession(
        d, nullptr, false, [&](session&, sessionRecord& r) { r.setSeqNum(seq); }));
    testing::internal::CaptureStdout();
    auto r = OpenFileWithHooker(d.path, nullptr, nullptr);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(r.has_value(), opens) << (r ? "" : r.error().Error_());
    if (!opens) {
      EXPECT_TRUE(ptable::IsCorrupted(r.error()));
      EXPECT_NE(r.error().Error_().find("'seq-num'"), std::string::npos) << r.error().Error_();
      continue;
    }
    EXPECT_EQ(*(*r)->Get("abc"), "1");
    EXPECT_EQ((*r)->GetLastSeq(), seq);
    ASSERT_TRUE((*r)->Close());
  }
}

// File numbers from the disk near the top of their range, a manifest's next file number or
// a journal's name, are refused: the counter would have wrapped past them.
TEST(DB, FileNumbersNearTheTopAreRefused) {
  struct Case {
    int64_t nextFileNum;  // set in the manifest, when not 0
    const char* journal;  // a stray journal file, when set
    bool opens;
    const char* field;  // named by the refusal, when set
  } cases[] = {
      {maxFileNum, nullptr, true, nullptr},
      {maxFileNum + 1, nullptr, false, "'next-file-num'"},
      {INT64_MAX, nullptr, false, "'next-file-num'"},
      {0, "4611686018427387904.log", true, nullptr},
      {0, "4611686018427387905.log", false, "invalid file number"},
      {0, "9223372036854775807.log", false, "invalid file number"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.journal ? c.journal : std::to_string(c.nextFileNum));
    Dir d("filenum");
    ASSERT_NO_FATAL_FAILURE(OneKeyInATable(d, nullptr));
    if (c.nextFileNum) {
      ASSERT_NO_FATAL_FAILURE(CommitThroughASession(
          d, nullptr, true, [&](session& s, sessionRecord&) { s.setNextFileNum(c.nextFileNum); }));
    }
    if (c.journal) std::ofstream(d.path + "/" + c.journal) << "";
    testing::internal::CaptureStdout();
    auto r = OpenFileWithHooker(d.path, nullptr, nullptr);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(r.has_value(), c.opens) << (r ? "" : r.error().Error_());
    if (!c.opens) {
      EXPECT_TRUE(ptable::IsCorrupted(r.error()));
      EXPECT_NE(r.error().Error_().find(c.field), std::string::npos) << r.error().Error_();
      continue;
    }
    EXPECT_EQ(*(*r)->Get("abc"), "1");
    ASSERT_TRUE((*r)->Put("def", "2"));
    ASSERT_TRUE((*r)->Close());
  }
}

// A table moved in the manifest to a level whose size limits overflow is damage: a strict
// opening refuses the record, another skips it, where the engine used to compute with those
// limits and, 2^20 levels deep, never finished opening. Levels within the limits open.
TEST(DB, ManifestLevelPastTheLimitsIsDamage) {
  struct Case {
    int level;
    double totalMultiplier;  // 0 for the default
    bool damage;
  } cases[] = {{11, 0, false}, {12, 0, true}, {1 << 20, 0, true}, {12, 2, false}};
  for (auto& c : cases) {
    for (bool strict : {false, true}) {
      SCOPED_TRACE(
          fmt::format("level {} multiplier {} strict {}", c.level, c.totalMultiplier, strict));
      Dir d("deeplevel");
      opt::Options o;
      o.CompactionTotalSizeMultiplier = c.totalMultiplier;
      if (strict) o.Strict = opt::DefaultStrict | opt::StrictManifest;
      ASSERT_NO_FATAL_FAILURE(OneKeyInATable(d, &o));
      // In a new manifest: the move is its own record.
      ASSERT_NO_FATAL_FAILURE(CommitThroughASession(d, &o, true, [&](session& s, sessionRecord& r) {
        auto v = s.currentVersion();
        for (size_t l = 0; l < v->levels.size(); l++) {
          for (auto& t : v->levels[l]) {
            r.delTable(static_cast<int>(l), t->fd.Num);
            r.addTableFile(c.level, *t);
          }
        }
        v->release();
        ASSERT_EQ(r.addedTables.size(), 1u);
      }));
      testing::internal::CaptureStdout();
      auto r = OpenFileWithHooker(d.path, &o, nullptr);
      testing::internal::GetCapturedStdout();
      if (c.damage && strict) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(ptable::IsCorrupted(r.error()));
        EXPECT_NE(r.error().Error_().find("'add-table.level'"), std::string::npos)
            << r.error().Error_();
        continue;
      }
      ASSERT_TRUE(r) << r.error().Error_();
      EXPECT_EQ(d.Log().find("(skipped)") != std::string::npos, c.damage);
      EXPECT_EQ(*(*r)->Get("abc"), "1");
      ASSERT_TRUE((*r)->Put("def", "2"));
      ASSERT_TRUE((*r)->CompactRange(Range{}));
      EXPECT_EQ(*(*r)->Get("def"), "2");
      ASSERT_TRUE((*r)->Close());
    }
  }
}

// A child writes, reports every acknowledged write on a pipe and exits without closing.
TEST(DB, RecoversAcknowledgedWritesAfterCrash) {
  Dir d("crash");
  auto o = Small();
  auto acked = CrashingChild(d.path, 300, o);
  ASSERT_EQ(acked.size(), 300u);
  auto before = d.Journals();
  ASSERT_GE(before.size(), 1u);
  RecHook h;
  testing::internal::CaptureStdout();
  auto db = MustOpen(d.path, &o, &h);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(db);
  EXPECT_TRUE(out.starts_with("recoverJournal rawfds= [" + before.front())) << out;
  for (int i : acked) {
    auto v = db->Get("key" + std::to_string(i));
    ASSERT_TRUE(v) << i;
    EXPECT_EQ(*v, "value" + std::to_string(i) + std::string(50 + i % 50, '.'));
  }
  // The records of the journals left behind (the writes after the last flushed memory
  // table) went through the hook once each, in journal order.
  std::vector<int> seen;
  uint64_t last = 0;
  for (auto& [sq, k] : h.recovered) {
    EXPECT_GT(sq, last);
    last = sq;
    if (k.starts_with("key")) seen.push_back(std::stoi(k.substr(3)));
  }
  ASSERT_FALSE(seen.empty());
  for (size_t j = 0; j < seen.size(); j++) EXPECT_EQ(seen[j], 300 - int(seen.size()) + int(j));
  EXPECT_LT(seen.size(), 300u) << "the child's memory tables were flushed";
  auto after = d.Journals();
  ASSERT_EQ(after.size(), 1u);
  for (auto& j : before) EXPECT_NE(j, after[0]);
  EXPECT_EQ(h.trace.front(), "SetDB");
  EXPECT_EQ(h.trace.back(), "OnSeqFlush(1)");
  EXPECT_TRUE(db->Close());
}

TEST(DB, TwoOldJournalsAreReplayedInOrder) {
  Dir d("twojournals");
  auto o = Small();
  // 200 writes of about 100 bytes rotate the 16 KiB memory table once; its flush never ends.
  auto acked = CrashingChild(d.path, 200, o, true);
  ASSERT_EQ(acked.size(), 200u);
  auto before = d.Journals();
  ASSERT_EQ(before.size(), 2u);
  RecHook h;
  testing::internal::CaptureStdout();
  auto db = MustOpen(d.path, &o, &h);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(db);
  EXPECT_EQ(out, "recoverJournal rawfds= [" + before[0] + " " + before[1] + "]\n");
  EXPECT_EQ(h.trace, (std::vector<std::string>{"SetDB", "OnDBRecover", "OnSeqFlush(0)",
                                               "OnDBRecover", "OnSeqFrozen", "OnSeqFlush(1)"}));
  size_t records = 0;
  for (auto& [sq, k] : h.recovered) records += k.starts_with("key");
  EXPECT_EQ(records, 200u);
  for (int i = 0; i < 200; i++) ASSERT_TRUE(*db->Has("key" + std::to_string(i))) << i;
  auto after = d.Journals();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], before[0]);
  EXPECT_NE(after[0], before[1]);
  EXPECT_TRUE(db->Close());
}

TEST(DB, CutJournalKeepsACleanPrefix) {
  Dir d("cut");
  opt::Options o;  // one journal, no rotation
  o.Compression = opt::NoCompression;
  const int n = 200;
  auto acked = CrashingChild(d.path, n, o);
  ASSERT_EQ(acked.size(), static_cast<size_t>(n));
  auto js = d.Journals();
  ASSERT_EQ(js.size(), 1u);
  auto jsize = fs::file_size(d.path + "/" + js[0]);
  std::mt19937 rnd(42);
  Dir c("cutcopy");
  for (int round = 0; round < 6; round++) {
    fs::remove_all(c.path);
    fs::copy(d.path, c.path);
    fs::remove(c.path + "/LOCK");
    auto cut = std::uniform_int_distribution<uintmax_t>(0, jsize)(rnd);
    fs::resize_file(c.path + "/" + js[0], cut);
    RecHook h;
    testing::internal::CaptureStdout();
    auto db = MustOpen(c.path, &o, &h);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(db);
    int k = 0;
    while (k < n && db->Has("key" + std::to_string(k)).value_or(false)) k++;
    for (int i = k; i < n; i++)
      EXPECT_FALSE(*db->Has("key" + std::to_string(i))) << cut << " " << i;
    for (int i = 0; i < k; i++) {
      EXPECT_EQ(*db->Get("key" + std::to_string(i)),
                "value" + std::to_string(i) + std::string(50 + i % 50, '.'));
    }
    if (cut == jsize) {
      EXPECT_EQ(k, n);
    }
    EXPECT_TRUE(db->Close());
  }
}
}  // namespace
}  // namespace tavmira::leveldb
