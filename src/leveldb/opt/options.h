// Settings of one engine, one read and one write; every field has a getter that supplies the
// default when the field is unset.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/table/cache.h"
#include "platform/table/comparer.h"
#include "platform/table/filter.h"

namespace tavmira::leveldb::opt {

namespace ptable = tavmira::platform::table;

// These are int, so products stay int as well: 2047 * MiB is the largest whole number of MiB that
// fits in 32 bits.
inline constexpr int KiB = 1024;
inline constexpr int MiB = KiB * 1024;

// This equals the size from which LRUCacher splits a cache into 16 shards; a lower default would
// fall back to one shard.
inline constexpr int DefaultBlockCacheCapacity = 8 * MiB;
inline constexpr int DefaultBlockRestartInterval = 16;
inline constexpr int DefaultBlockSize = 4 * KiB;
// The three factors of this group multiply the table size of a deeper level, not of the level
// asked about.
inline constexpr int DefaultCompactionExpandLimitFactor = 25;
inline constexpr int DefaultCompactionGPOverlapsFactor = 10;
inline constexpr int DefaultCompactionL0Trigger = 4;
inline constexpr int DefaultCompactionSourceLimitFactor = 1;
inline constexpr int DefaultCompactionTableSize = 2 * MiB;
// A multiplier of 1 keeps tables at the same size on every level, while the 10 below makes the
// totals grow: 10 MiB, 100 MiB, 1000 MiB for levels 0, 1 and 2.
inline constexpr double DefaultCompactionTableSizeMultiplier = 1.0;
inline constexpr int DefaultCompactionTotalSize = 10 * MiB;
inline constexpr double DefaultCompactionTotalSizeMultiplier = 10.0;
inline constexpr int DefaultIteratorSamplingRate = 1 * MiB;
inline constexpr int DefaultOpenFilesCacheCapacity = 500;
inline constexpr int DefaultWriteBuffer = 4 * MiB;
// By default the level-0 triggers rise in the order compaction 4, slowdown 8, pause 12. The
// getters do not compare them, so whoever changes one must keep the order.
inline constexpr int DefaultWriteL0PauseTrigger = 12;
inline constexpr int DefaultWriteL0SlowdownTrigger = 8;

// Makes caches of a capacity; none stands for "no cacher".
class Cacher {
 public:
  // Lets an implementation be destroyed through a Cacher pointer.
  virtual ~Cacher() = default;
  // The result may be null, as it is from a CacherFunc without a function, so callers must check
  // it.
  virtual std::shared_ptr<ptable::Cache> New(int capacity) const = 0;
};

struct CacherFunc : Cacher {
  std::function<std::shared_ptr<ptable::Cache>(int)> NewFunc;
  std::shared_ptr<ptable::Cache> New(int capacity) const override {
    // Calling an empty std::function would throw, so the check turns an unset function into a null
    // cache.
    return NewFunc ? NewFunc(capacity) : nullptr;
  }
};

// The least-recently-used cacher and the no-cache cacher.
const std::shared_ptr<const Cacher>& LRUCacher();
// Setting this object in a cacher field turns that cache off; leaving the field null selects the
// LRU cacher instead.
const std::shared_ptr<const Cacher>& NoCacher();

// With a fixed underlying type, an unsigned number outside the names can be held without undefined
// behaviour. CompressionString and GetCompression both handle such values.
enum Compression : unsigned {
  DefaultCompression = 0,
  NoCompression = 1,
  SnappyCompression = 2,
};
// "default", "none", "snappy", "invalid".
std::string CompressionString(Compression c);

using StrictBits = unsigned;
// Each flag is a single bit, so flags combine with | and are tested with &.
inline constexpr StrictBits StrictManifest = 0x01;
inline constexpr StrictBits StrictJournalChecksum = 0x02;
inline constexpr StrictBits StrictJournal = 0x04;
inline constexpr StrictBits StrictBlockChecksum = 0x08;
inline constexpr StrictBits StrictCompaction = 0x10;
inline constexpr StrictBits StrictReader = 0x20;
inline constexpr StrictBits StrictRecovery = 0x40;
// Has a special effect only in a ReadOptions, where the free GetStrict looks for it.
inline constexpr StrictBits StrictOverride = 0x80;
// 0x02 | 0x08 | 0x10 | 0x20 = 0x3A; the manifest, journal and recovery bits are off unless set.
inline constexpr StrictBits DefaultStrict =
    StrictJournalChecksum | StrictBlockChecksum | StrictCompaction | StrictReader;

// Plain data with no checks on assignment. Zero or null marks most settings as unset, so code that
// needs the effective value must call the getter: the raw BlockSize reads 0 where GetBlockSize
// gives 4096.
struct Options {
  std::vector<std::shared_ptr<const ptable::FilterPolicy>> AltFilters;
  std::shared_ptr<const Cacher> BlockCacher;
  // Zero selects the default and a negative value means capacity 0.
  int BlockCacheCapacity = 0;
  bool BlockCacheEvictRemoved = false;
  int BlockRestartInterval = 0;
  int BlockSize = 0;
  int CompactionExpandLimitFactor = 0;
  int CompactionGPOverlapsFactor = 0;
  // Zero selects the default; a negative value reaches the caller as it is, as with the two
  // level-0 write triggers.
  int CompactionL0Trigger = 0;
  int CompactionSourceLimitFactor = 0;
  int CompactionTableSize = 0;
  // Raised to the power of the level, so level 0 keeps the base size whatever the multiplier. Zero
  // or less selects the default.
  double CompactionTableSizeMultiplier = 0;
  // Indexed by level. An entry of zero or less, or a level past the end, falls back to the single
  // multiplier.
  std::vector<double> CompactionTableSizeMultiplierPerLevel;
  int CompactionTotalSize = 0;
  double CompactionTotalSizeMultiplier = 0;
  std::vector<double> CompactionTotalSizeMultiplierPerLevel;
  std::shared_ptr<const ptable::Comparer> Comparer;
  // The field hides the type's name inside the struct, so the getter's return type must also be
  // spelled with enum.
  enum Compression Compression = DefaultCompression;
  bool DisableBufferPool = false;
  bool DisableBlockCache = false;
  bool DisableCompactionBackoff = false;
  bool DisableLargeBatchTransaction = false;
  bool DisableSeeksCompaction = false;
  bool ErrorIfExist = false;
  bool ErrorIfMissing = false;
  std::shared_ptr<const ptable::FilterPolicy> Filter;
  int IteratorSamplingRate = 0;
  bool NoSync = false;
  bool NoWriteMerge = false;
  std::shared_ptr<const Cacher> OpenFilesCacher;
  int OpenFilesCacheCapacity = 0;
  bool ReadOnly = false;
  // Zero means the default set, not "no checks". To switch the default checks off, some other bit
  // must be set, for example StrictOverride alone.
  StrictBits Strict = 0;
  int WriteBuffer = 0;
  int WriteL0PauseTrigger = 0;
  int WriteL0SlowdownTrigger = 0;

  // The getters; each gives the default for an unset field.
  const std::vector<std::shared_ptr<const ptable::FilterPolicy>>& GetAltFilters() const {
    return AltFilters;
  }
  // The cacher for the block cache: none for the no-cache cacher.
  std::shared_ptr<const Cacher> GetBlockCacher() const;
  int GetBlockCacheCapacity() const;
  bool GetBlockCacheEvictRemoved() const { return BlockCacheEvictRemoved; }
  int GetBlockRestartInterval() const;
  int GetBlockSize() const;
  int64_t GetCompactionExpandLimit(int level) const;
  int64_t GetCompactionGPOverlaps(int level) const;
  int GetCompactionL0Trigger() const;
  int64_t GetCompactionSourceLimit(int level) const;
  int64_t GetCompactionTableSize(int level) const;
  int64_t GetCompactionTotalSize(int level) const;
  // The deepest level whose size limits above fit in 64 bits.
  int MaxLevel() const;
  // The bytewise comparer when unset.
  std::shared_ptr<const ptable::Comparer> GetComparer() const;
  enum Compression GetCompression() const;
  bool GetDisableBufferPool() const { return DisableBufferPool; }
  bool GetDisableBlockCache() const { return DisableBlockCache; }
  bool GetDisableCompactionBackoff() const { return DisableCompactionBackoff; }
  bool GetDisableLargeBatchTransaction() const { return DisableLargeBatchTransaction; }
  bool GetDisableSeeksCompaction() const { return DisableSeeksCompaction; }
  bool GetErrorIfExist() const { return ErrorIfExist; }
  bool GetErrorIfMissing() const { return ErrorIfMissing; }
  const std::shared_ptr<const ptable::FilterPolicy>& GetFilter() const { return Filter; }
  int GetIteratorSamplingRate() const;
  bool GetNoSync() const { return NoSync; }
  bool GetNoWriteMerge() const { return NoWriteMerge; }
  std::shared_ptr<const Cacher> GetOpenFilesCacher() const;
  int GetOpenFilesCacheCapacity() const;
  bool GetReadOnly() const { return ReadOnly; }
  bool GetStrict(StrictBits bits) const;
  int GetWriteBuffer() const;
  int GetWriteL0PauseTrigger() const;
  int GetWriteL0SlowdownTrigger() const;
};

// The record of all defaults, for an absent Options.
const Options& DefaultOptions();
// The result refers to *o itself when o is given, so it is valid only as long as that object.
inline const Options& Or(const Options* o) { return o ? *o : DefaultOptions(); }

struct ReadOptions {
  bool DontFillCache = false;
  // Zero here really means no bits: there is no default set to fall back on, unlike in Options.
  StrictBits Strict = 0;
  bool GetDontFillCache() const { return DontFillCache; }
  bool GetStrict(StrictBits bits) const { return (Strict & bits) != 0; }
};

// Plain switches without an unset state; false is the default for both.
struct WriteOptions {
  bool NoWriteMerge = false;
  bool Sync = false;
  bool GetNoWriteMerge() const { return NoWriteMerge; }
  bool GetSync() const { return Sync; }
};

// With the override bit in ro, only ro's own bits count; else o's or ro's.
bool GetStrict(const Options* o, const ReadOptions* ro, StrictBits bits);

}  // namespace tavmira::leveldb::opt
