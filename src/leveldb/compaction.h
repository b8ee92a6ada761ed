// One picked compaction: its inputs from the source and the parent level, the grandparent
// tables that bound its outputs, and the cursors the table compaction advances.
#pragma once

#include <memory>
#include <vector>

#include "leveldb/table.h"
#include "leveldb/version.h"

namespace tavmira::leveldb {

class session;

class compaction {
 public:
  ~compaction() { release(); }
  void release();
  void expand();
  bool trivial() const;
  bool baseLevelForKey(std::string_view ukey);
  bool shouldStopBefore(std::string_view ikey);
  ptable::IteratorPtr newIterator();
  void save();
  void restore();

  session* s = nullptr;
  versionPtr v;
  int typ = 0;
  int sourceLevel = 0;
  tFiles levels[2];
  int64_t maxGPOverlaps = 0;
  tFiles gp;
  int gpi = 0;
  bool seenKey = false;
  int64_t gpOverlappedBytes = 0;
  internalKey imin, imax;
  std::vector<int> tPtrs;
  bool released = false;

  int snapGPI = 0;
  bool snapSeenKey = false;
  int64_t snapGPOverlappedBytes = 0;
  std::vector<int> snapTPtrs;
};

inline constexpr int level0Compaction = 1;
inline constexpr int nonLevel0Compaction = 2;
inline constexpr int seekCompaction = 3;

// Takes over the version's reference.
std::unique_ptr<compaction> newCompaction(session* s, versionPtr v, int sourceLevel, tFiles t0,
                                          int typ);

}  // namespace tavmira::leveldb
