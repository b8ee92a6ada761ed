/*
 * Checks what the option getters answer when fields are unset, set, negative or out of range, and
 * how the strict bits of an engine and of one read combine. Expected sizes are written out as
 * numbers, so a changed default or formula shows up here. Each test builds its own records; only
 * the first uses the shared default one.
 */
#include "leveldb/opt/options.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavmira::leveldb::opt {
namespace {

TEST(Options, DefaultsOfAnAbsentRecord) {
  const Options& o = Or(nullptr);
  EXPECT_EQ(o.GetBlockSize(), 4096);
  EXPECT_EQ(o.GetBlockRestartInterval(), 16);
  EXPECT_EQ(o.GetBlockCacheCapacity(), 8 * MiB);
  EXPECT_EQ(o.GetOpenFilesCacheCapacity(), 500);
  EXPECT_EQ(o.GetWriteBuffer(), 4 * MiB);
  EXPECT_EQ(o.GetCompactionL0Trigger(), 4);
  EXPECT_EQ(o.GetWriteL0SlowdownTrigger(), 8);
  EXPECT_EQ(o.GetWriteL0PauseTrigger(), 12);
  EXPECT_EQ(o.GetIteratorSamplingRate(), MiB);
  EXPECT_EQ(o.GetCompression(), SnappyCompression);
  EXPECT_EQ(o.GetComparer()->Name(), "leveldb.BytewiseComparator");
  // Compares pointers: the getter must return the one shared LRU cacher.
  EXPECT_EQ(o.GetBlockCacher(), LRUCacher());
  for (int l = 0; l < 9; l++) {
    EXPECT_EQ(o.GetCompactionTableSize(l), 2 * MiB) << l;
    // The largest product, 10 MiB * 10^8, is about 10^15 and stays below 2^53, so the doubles are
    // exact and equality holds.
    EXPECT_EQ(o.GetCompactionTotalSize(l), static_cast<int64_t>(10 * MiB * std::pow(10.0, l))) << l;
  }
  EXPECT_TRUE(o.GetStrict(StrictReader));
  EXPECT_FALSE(o.GetStrict(StrictManifest));
  EXPECT_FALSE(o.GetStrict(StrictJournal));
}

TEST(Options, SetValuesAndNegatives) {
  Options o;
  o.WriteL0SlowdownTrigger = -1;
  o.BlockCacheCapacity = -1;
  o.BlockSize = -1;
  o.OpenFilesCacheCapacity = -5;
  o.BlockCacher = NoCacher();
  // The trigger keeps its -1, while the capacities turn negatives into 0 and the block size
  // returns to its default.
  EXPECT_EQ(o.GetWriteL0SlowdownTrigger(), -1);
  EXPECT_EQ(o.GetBlockCacheCapacity(), 0);
  EXPECT_EQ(o.GetBlockSize(), 4096);
  EXPECT_EQ(o.GetOpenFilesCacheCapacity(), 0);
  EXPECT_EQ(o.GetBlockCacher(), nullptr);
  // 0 is the default value; 3 and 7 match no enumerator.
  for (unsigned c : {0u, 3u, 7u}) {
    o.Compression = static_cast<Compression>(c);
    EXPECT_EQ(o.GetCompression(), SnappyCompression);
  }
  o.Compression = NoCompression;
  EXPECT_EQ(o.GetCompression(), NoCompression);
  EXPECT_EQ(CompressionString(static_cast<Compression>(9)), "invalid");
  // Level 0 has an entry of 0 and uses 2^0, level 1 uses its own 3.0, and level 2 lies past the
  // list and uses 2^2: 2, 6 and 8 MiB.
  o.CompactionTableSizeMultiplierPerLevel = {0, 3.0};
  o.CompactionTableSizeMultiplier = 2.0;
  EXPECT_EQ(o.GetCompactionTableSize(0), 2 * MiB);
  EXPECT_EQ(o.GetCompactionTableSize(1), 6 * MiB);
  EXPECT_EQ(o.GetCompactionTableSize(2), 8 * MiB);
}

TEST(Options, TheNodesValues) {
  Options o;
  o.Compression = NoCompression;
  o.CompactionTableSize = 32 * MiB;
  o.WriteL0SlowdownTrigger = 16;
  o.WriteL0PauseTrigger = 64;
  // Each limit is its default factor times the 32 MiB table size: 25, 10 and 1. The total size
  // does not depend on the table size and stays at 10 MiB * 10^2.
  EXPECT_EQ(o.GetCompactionExpandLimit(0), 800ll * MiB);
  EXPECT_EQ(o.GetCompactionGPOverlaps(0), 320ll * MiB);
  EXPECT_EQ(o.GetCompactionSourceLimit(0), 32ll * MiB);
  EXPECT_EQ(o.GetCompactionTotalSize(2), 1000ll * MiB);
}

TEST(Options, ReadStrictness) {
  EXPECT_FALSE(GetStrict(nullptr, nullptr, StrictManifest));
  EXPECT_TRUE(GetStrict(nullptr, nullptr, StrictReader));
  ReadOptions over{.Strict = StrictOverride};
  // Only the override bit is set, so the read drops the reader check that the defaults would
  // demand.
  EXPECT_FALSE(GetStrict(nullptr, &over, StrictReader));
  Options lax;
  lax.Strict = StrictManifest;
  ReadOptions rd{.Strict = StrictReader};
  // Setting just the manifest bit removes the default reader bit; the read's own bit brings it
  // back in the next check.
  EXPECT_FALSE(GetStrict(&lax, nullptr, StrictReader));
  EXPECT_TRUE(GetStrict(&lax, &rd, StrictReader));
  ReadOptions none;
  EXPECT_FALSE(none.GetStrict(StrictReader));
  EXPECT_FALSE(none.GetDontFillCache());
}

}  // namespace
}  // namespace tavmira::leveldb::opt
