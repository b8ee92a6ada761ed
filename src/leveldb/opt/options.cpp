// Settings of an engine, a read and a write: the defaults and the getters that apply them.
#include "leveldb/opt/options.h"

#include <algorithm>
#include <cmath>

namespace tavmira::leveldb::opt {

// Built once, on the first call, and the same object is returned from then on. Callers may
// therefore compare the pointer to tell whether the default cacher is in use.
const std::shared_ptr<const Cacher>& LRUCacher() {
  static const std::shared_ptr<const Cacher> c = [] {
    auto f = std::make_shared<CacherFunc>();
    // Shards of at least 512 KiB: every read passes the block cache's lock.
    f->NewFunc = [](int capacity) {
      // The limit is 8 MiB, exactly the default block cache capacity, which thus gets 16 shards of
      // 512 KiB. One byte less gives a single shard, as does a small count such as the 500 of the
      // open files cache.
      return std::make_shared<ptable::Cache>(capacity, capacity >= 16 * 512 * 1024 ? 16 : 1);
    };
    return std::shared_ptr<const Cacher>(f);
  }();
  return c;
}

// NewFunc stays empty, so New returns null. The getters below recognise this object by its
// address, which is why one shared instance must be handed out.
const std::shared_ptr<const Cacher>& NoCacher() {
  static const std::shared_ptr<const Cacher> c = std::make_shared<CacherFunc>();
  return c;
}

// The switch has no default branch: a number cast to Compression that matches no enumerator drops
// out of it to "invalid".
std::string CompressionString(Compression c) {
  switch (c) {
    case DefaultCompression:
      return "default";
    case NoCompression:
      return "none";
    case SnappyCompression:
      return "snappy";
  }
  return "invalid";
}

// No field is set, so its getters answer with the defaults. The object lives as long as the
// program, and references to it may be kept.
const Options& DefaultOptions() {
  static const Options o;
  return o;
}

// Null in the field means unset and selects the LRU cacher, while null as the result means no
// cache. Only the NoCacher() object itself is translated; another CacherFunc without a function is
// returned as it is, and its New then gives null.
std::shared_ptr<const Cacher> Options::GetBlockCacher() const {
  if (!BlockCacher) return LRUCacher();
  if (BlockCacher == NoCacher()) return nullptr;
  return BlockCacher;
}

std::shared_ptr<const Cacher> Options::GetOpenFilesCacher() const {
  if (!OpenFilesCacher) return LRUCacher();
  if (OpenFilesCacher == NoCacher()) return nullptr;
  return OpenFilesCacher;
}

// Zero means unset, so a capacity of zero has to be asked for with a negative number: 0 gives 8
// MiB, -1 gives 0.
int Options::GetBlockCacheCapacity() const {
  if (BlockCacheCapacity == 0) return DefaultBlockCacheCapacity;
  return BlockCacheCapacity < 0 ? 0 : BlockCacheCapacity;
}

int Options::GetOpenFilesCacheCapacity() const {
  if (OpenFilesCacheCapacity == 0) return DefaultOpenFilesCacheCapacity;
  return OpenFilesCacheCapacity < 0 ? 0 : OpenFilesCacheCapacity;
}

int Options::GetIteratorSamplingRate() const {
  if (IteratorSamplingRate == 0) return DefaultIteratorSamplingRate;
  return IteratorSamplingRate < 0 ? 0 : IteratorSamplingRate;
}

// Unlike the capacities, a negative value falls back to the default here, so the result is always
// positive.
int Options::GetBlockRestartInterval() const {
  return BlockRestartInterval <= 0 ? DefaultBlockRestartInterval : BlockRestartInterval;
}

int Options::GetBlockSize() const { return BlockSize <= 0 ? DefaultBlockSize : BlockSize; }

// Only zero counts as unset; a negative trigger is passed on unchanged.
int Options::GetCompactionL0Trigger() const {
  return CompactionL0Trigger == 0 ? DefaultCompactionL0Trigger : CompactionL0Trigger;
}

namespace {
// A positive per-level entry replaces the power altogether and has no effect on later levels. With
// entries {0, 3.0} and m = 2, level 0 gives 2^0 = 1, level 1 gives 3 and level 2 gives 2^2 = 4.
double Multiplier(const std::vector<double>& perLevel, double m, double def, int level) {
  if (level >= 0 && static_cast<size_t>(level) < perLevel.size() && perLevel[level] > 0)
    return perLevel[level];
  if (m > 0) return std::pow(m, level);
  return std::pow(def, level);
}
}  // namespace

// The product is formed in double, and the cast back is defined only while it fits in 64 bits.
// MaxLevel gives the deepest level for which that holds.
int64_t Options::GetCompactionTableSize(int level) const {
  double base = CompactionTableSize > 0 ? CompactionTableSize : DefaultCompactionTableSize;
  return static_cast<int64_t>(base * Multiplier(CompactionTableSizeMultiplierPerLevel,
                                                CompactionTableSizeMultiplier,
                                                DefaultCompactionTableSizeMultiplier, level));
}

int64_t Options::GetCompactionTotalSize(int level) const {
  double base = CompactionTotalSize > 0 ? CompactionTotalSize : DefaultCompactionTotalSize;
  return static_cast<int64_t>(base * Multiplier(CompactionTotalSizeMultiplierPerLevel,
                                                CompactionTotalSizeMultiplier,
                                                DefaultCompactionTotalSizeMultiplier, level));
}

// Walks down from level 0 until one of the limits of a level no longer fits, and returns the level
// before it. With the defaults the total decides: 10 MiB * 10^11 is below 2^62 and 10 MiB * 10^12
// is not, so the result is 11.
int Options::MaxLevel() const {
  double table = CompactionTableSize > 0 ? CompactionTableSize : DefaultCompactionTableSize;
  double total = CompactionTotalSize > 0 ? CompactionTotalSize : DefaultCompactionTotalSize;
  auto factor = [](int f, int def) { return static_cast<double>(f > 0 ? f : def); };
  // The largest of the three factors stands for all of them, so one check covers the expand,
  // overlap and source limits.
  double f = std::max({factor(CompactionExpandLimitFactor, DefaultCompactionExpandLimitFactor),
                       factor(CompactionGPOverlapsFactor, DefaultCompactionGPOverlapsFactor),
                       factor(CompactionSourceLimitFactor, DefaultCompactionSourceLimitFactor)});
  auto tableAt = [&](int level) {
    return table * Multiplier(CompactionTableSizeMultiplierPerLevel, CompactionTableSizeMultiplier,
                              DefaultCompactionTableSizeMultiplier, level);
  };
  // Below 2^63 with room for the rounding of the products.
  const double top = std::ldexp(1.0, 62);
  constexpr int ceiling = 1 << 20;
  auto mult = [](double m, double def) { return m > 0 ? m : def; };
  size_t perLevel = std::max(CompactionTableSizeMultiplierPerLevel.size(),
                             CompactionTotalSizeMultiplierPerLevel.size());
  // Powers of a multiplier of at most 1 never grow with the level. The walk would then run to the
  // ceiling without finding a limit, so it is cut short below.
  bool flat = mult(CompactionTableSizeMultiplier, DefaultCompactionTableSizeMultiplier) <= 1 &&
              mult(CompactionTotalSizeMultiplier, DefaultCompactionTotalSizeMultiplier) <= 1;
  for (int level = 0; level < ceiling; level++) {
    // Past the per-level multipliers, limits that do not grow never stop fitting.
    if (flat && static_cast<size_t>(level) > perLevel + 2) return ceiling;
    double sum =
        total * Multiplier(CompactionTotalSizeMultiplierPerLevel, CompactionTotalSizeMultiplier,
                           DefaultCompactionTotalSizeMultiplier, level);
    // The look-ahead to level + 1 and level + 2 matches the levels whose table size the factor
    // limits use. Written as a negation, the test also ends the walk on an infinite product.
    if (!(sum < top && tableAt(level) < top && f * tableAt(level + 1) < top &&
          f * tableAt(level + 2) < top))
      return level > 0 ? level - 1 : 0;
  }
  return ceiling;
}

int64_t Options::GetCompactionExpandLimit(int level) const {
  int f = CompactionExpandLimitFactor > 0 ? CompactionExpandLimitFactor
                                          : DefaultCompactionExpandLimitFactor;
  // The size is that of the next deeper level, 25 * 2 MiB = 50 MiB by default. The multiplication
  // is done in 64 bits because the size is an int64_t.
  return f * GetCompactionTableSize(level + 1);
}

int64_t Options::GetCompactionGPOverlaps(int level) const {
  int f = CompactionGPOverlapsFactor > 0 ? CompactionGPOverlapsFactor
                                         : DefaultCompactionGPOverlapsFactor;
  // Overlaps are measured two levels down, hence level + 2, which is why MaxLevel looks that far
  // ahead.
  return f * GetCompactionTableSize(level + 2);
}

int64_t Options::GetCompactionSourceLimit(int level) const {
  int f = CompactionSourceLimitFactor > 0 ? CompactionSourceLimitFactor
                                          : DefaultCompactionSourceLimitFactor;
  return f * GetCompactionTableSize(level + 1);
}

// The fallback pointer has an empty owner: it is non-null and usable, but releasing the last copy
// deletes nothing.
std::shared_ptr<const ptable::Comparer> Options::GetComparer() const {
  if (Comparer) return Comparer;
  return std::shared_ptr<const ptable::Comparer>(std::shared_ptr<void>(),
                                                 ptable::BytewiseComparer());
}

// The default value and numbers outside the enumeration both end up as Snappy. The keyword enum is
// needed because the field of the same name hides the type.
enum Compression Options::GetCompression() const {
  if (Compression == NoCompression || Compression == SnappyCompression) return Compression;
  return SnappyCompression;
}

// With several bits given, one match is enough. A nonzero Strict replaces the default set instead
// of adding to it.
bool Options::GetStrict(StrictBits bits) const {
  return ((Strict == 0 ? DefaultStrict : Strict) & bits) != 0;
}

int Options::GetWriteBuffer() const { return WriteBuffer <= 0 ? DefaultWriteBuffer : WriteBuffer; }

int Options::GetWriteL0PauseTrigger() const {
  return WriteL0PauseTrigger == 0 ? DefaultWriteL0PauseTrigger : WriteL0PauseTrigger;
}

int Options::GetWriteL0SlowdownTrigger() const {
  return WriteL0SlowdownTrigger == 0 ? DefaultWriteL0SlowdownTrigger : WriteL0SlowdownTrigger;
}

// An ro with the override bit can loosen what o demands; without it, ro can only add checks. A
// null ro leaves the decision to o, and a null o stands for the defaults.
bool GetStrict(const Options* o, const ReadOptions* ro, StrictBits bits) {
  if (ro && (ro->Strict & StrictOverride)) return ro->GetStrict(bits);
  return Or(o).GetStrict(bits) || (ro && ro->GetStrict(bits));
}

}  // namespace tavmira::leveldb::opt
