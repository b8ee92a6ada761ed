/*
 * Runs SeqCache against a real directory and compares both the numbers it gives and the exact
 * bytes of its file. The fixture gives each test an empty directory, opens caches in it, and reads
 * or plants the file without going through the cache. The tests take counters through giving,
 * freezing, flushing, rollback and reopening, then through damaged slots, failed writes and the
 * largest value. Opening a second cache on the same directory stands for a restart.
 */
#include "mimei/mmdb/level/seqcache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>

#include "platform/table/storage.h"

namespace tavmira::mimei::mmdb::level {
namespace {

namespace fs = std::filesystem;

class SeqCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests running at the same time apart; the removal below clears
    // what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("seqcache_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::unique_ptr<SeqCache> open() {
    auto c = SeqCache::Open(dir_.string());
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : nullptr;
  }
  // Reads through a separate stream, so checks see what is in the file and not the cache's image_.
  std::string bytes() {
    std::ifstream f(dir_ / kSeqFileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  void writeBytes(const std::string& b) {
    fs::create_directories(dir_);
    std::ofstream f(dir_ / kSeqFileName, std::ios::binary | std::ios::trunc);
    f << b;
  }
  fs::path dir_;
};

// Encodes a slot independently of the code under test, most significant byte first.
std::string be(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; i--, v >>= 8) s[size_t(i)] = char(v & 0xff);
  return s;
}

TEST_F(SeqCacheTest, FirstChangeOfDb5AfterFreezeAndFlush) {
  auto c = open();
  EXPECT_TRUE(fs::exists(dir_ / kSeqFileName));
  EXPECT_EQ(*c->Next(5), 1u);
  EXPECT_EQ(bytes(), "");  // nothing written before the flush
  c->Freeze();
  EXPECT_EQ(*c->GetLastSeq(5), 1u);
  ASSERT_TRUE(c->Flush(kFlushFrozen));
  // Index 5 lies at offset 40, so five zero slots come before the 1.
  EXPECT_EQ(bytes(), std::string(40, '\0') + be(1));
  EXPECT_FALSE(fs::exists(dir_ / (std::string(kSeqFileName) + ".tmp")));
}

TEST_F(SeqCacheTest, CountersContinueFromSlotsAfterReopen) {
  {
    auto c = open();
    for (int i = 0; i < 3; i++) ASSERT_TRUE(c->Next(5));
    ASSERT_TRUE(c->Next(7));
    ASSERT_TRUE(c->Flush(kFlushLive));
    // Slots 5, 6 and 7 hold 3, 0 and 1; slot 6 exists only because slot 7 lies behind it.
    EXPECT_EQ(bytes(), std::string(40, '\0') + be(3) + std::string(8, '\0') + be(1));
    ASSERT_TRUE(c->Next(5));  // 4, never flushed: the journal replay re-issues it
  }
  auto c = open();
  EXPECT_EQ(*c->GetLastSeq(5), 3u);
  EXPECT_EQ(*c->Next(5), 4u);
  EXPECT_EQ(*c->Next(7), 2u);
  EXPECT_EQ(*c->GetLastSeq(6), 0u);
}

// Freezing at 2 leaves the live map empty, so the 3 comes from the frozen counter. The flush then
// writes only the frozen 2, and the live 3 remains the last number.
TEST_F(SeqCacheTest, FrozenCountersCarryIntoLive) {
  auto c = open();
  ASSERT_TRUE(c->Next(5));
  ASSERT_TRUE(c->Next(5));
  c->Freeze();
  EXPECT_EQ(*c->Next(5), 3u);  // continues from the frozen counter, not the empty slot
  ASSERT_TRUE(c->Flush(kFlushFrozen));
  EXPECT_EQ(bytes().substr(40), be(2));
  EXPECT_EQ(*c->GetLastSeq(5), 3u);
}

TEST_F(SeqCacheTest, RestoreValueIsConsumedOnce) {
  auto c = open();
  c->SetRestoreSeq(5, 42);
  EXPECT_EQ(*c->Next(5), 42u);
  EXPECT_EQ(*c->Next(5), 1u);  // back to the counter loaded from the slot
  // The death statement runs in a child process, so the pending value it sets for index 6 does not
  // reach this one.
  EXPECT_DEATH(
      {
        c->SetRestoreSeq(6, 1);
        c->SetRestoreSeq(6, 2);
      },
      "SetRestoreSeq");
}

// Next loads 100 and leaves a live 101, which makes another SetLastSeq fatal. Freeze moves that
// counter to the frozen map, where it is fatal too, as is a second Freeze before a flush.
TEST_F(SeqCacheTest, SetLastSeqWritesSlot) {
  auto c = open();
  ASSERT_TRUE(c->SetLastSeq(6, 100));
  EXPECT_EQ(bytes(), std::string(48, '\0') + be(100));
  EXPECT_EQ(*c->Next(6), 101u);
  EXPECT_DEATH((void)c->SetLastSeq(6, 5), "SetLastSeq subSeqs no empty");
  c->Freeze();
  EXPECT_DEATH((void)c->SetLastSeq(6, 5), "SetLastSeq froSeqs no empty");
  EXPECT_DEATH(c->Freeze(), "db.froSeqs=");
}

// 1 is in the file and 2 only in memory; once 2 is discarded, it is given again.
TEST_F(SeqCacheTest, RollbackDiscardsLiveCounters) {
  auto c = open();
  ASSERT_TRUE(c->Next(5));
  ASSERT_TRUE(c->Flush(kFlushLive));
  ASSERT_TRUE(c->Next(5));
  c->DiscardLive();
  EXPECT_EQ(*c->Next(5), 2u);
}

TEST_F(SeqCacheTest, TornSlotFailsWithoutGuessing) {
  // The file has 51 bytes: slot 5 is whole, slot 6 has three of its eight bytes, and slot 9 would
  // start at 72, past the end.
  writeBytes(std::string(40, '\0') + be(9) + std::string(3, '\x01'));
  auto c = open();
  EXPECT_EQ(*c->Next(5), 10u);
  EXPECT_FALSE(c->Next(6).has_value());
  EXPECT_FALSE(c->GetLastSeq(6).has_value());
  EXPECT_EQ(*c->GetLastSeq(9), 0u);  // beyond the end
}

TEST_F(SeqCacheTest, FailedWriteKeepsCounters) {
  auto c = open();
  ASSERT_TRUE(c->Next(5));
  ASSERT_TRUE(c->Next(5));
  // A directory under the temp name makes the open for writing fail, so the flush stops before it
  // can touch the real file.
  fs::create_directory(dir_ / (std::string(kSeqFileName) + ".tmp"));  // the temp file can't be made
  EXPECT_FALSE(c->Flush(kFlushLive).has_value());
  EXPECT_EQ(bytes(), "");  // old contents untouched
  fs::remove(dir_ / (std::string(kSeqFileName) + ".tmp"));
  EXPECT_EQ(*c->GetLastSeq(5), 2u);
  ASSERT_TRUE(c->Flush(kFlushLive));
  EXPECT_EQ(bytes().substr(40), be(2));
}

// A counter at 2^64-1 (a damaged file, a damaged store, or the last number given) is a
// corruption: nothing wraps to numbers already given, and what is written out and read back
// after a reopen agrees with what was handed out.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST_F(SeqCacheTest, CounterAtItsLargestValueIsACorruption) {
  struct Case {
    const char* what;
    // What slot 5 of the planted file holds before the cache is opened.
    uint64_t slot;
    std::function<void(SeqCache&)> before;
    std::vector<uint64_t> handed;  // given out before the refusal
  } cases[] = {
      {"slot at the largest value", kMax, nullptr, {}},
      {"slot one below", kMax - 1, nullptr, {kMax}},
      {"raised to it", 3, [](SeqCache& c) { ASSERT_TRUE(c.Raise(5, kMax)); }, {}},
      {"frozen at it",
       kMax - 2,
       [](SeqCache& c) {
         // Two numbers take the counter from kMax - 2 to kMax. After the freeze the refusal has to
         // come from the frozen counter, as the slot still holds kMax - 2.
         ASSERT_EQ(*c.Next(5), kMax - 1);
         ASSERT_EQ(*c.Next(5), kMax);
         c.Freeze();
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    writeBytes(std::string(40, '\0') + be(c.slot));
    {
      auto s = open();
      if (c.before) c.before(*s);
      for (uint64_t want : c.handed) EXPECT_EQ(*s->Next(5), want);
      // Asked twice because the first refusal leaves a live counter at the largest value; the
      // second call finds that one and must refuse as well.
      for (int i = 0; i < 2; i++) {
        auto n = s->Next(5);
        ASSERT_FALSE(n.has_value()) << *n;
        EXPECT_TRUE(platform::table::IsCorrupted(n.error()));
        EXPECT_EQ(n.error().String(),
                  "keepseq.ini: sub-sequence of database 5 is at its largest value "
                  "18446744073709551615");
      }
      EXPECT_EQ(*s->GetLastSeq(5), kMax);
      EXPECT_EQ(*s->Next(6), 1u);  // other databases go on
      // Only the last case has frozen counters; in the others this flush finds an empty map and
      // succeeds.
      ASSERT_TRUE(s->Flush(kFlushFrozen));
      ASSERT_TRUE(s->Flush(kFlushLive));
      // Slot 6 holds the 1 given above, which is why the reopened cache goes on with 2.
      EXPECT_EQ(bytes(), std::string(40, '\0') + be(kMax) + be(1));
    }
    auto again = open();
    EXPECT_EQ(*again->GetLastSeq(5), kMax);
    EXPECT_FALSE(again->Next(5).has_value());
    EXPECT_EQ(*again->Next(6), 2u);
  }
}

}  // namespace
}  // namespace tavmira::mimei::mmdb::level
