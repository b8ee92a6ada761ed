// Versions: immutable states of the table files per level, with their compaction score,
// their seek-compaction candidate and their reference counts.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "leveldb/record.h"
#include "leveldb/table.h"

namespace tavmira::leveldb {

class session;

struct tSet {
  int level = 0;
  tFilePtr table;
};

// A version's first reference or last release, for the version-reference task.
struct vTask {
  int64_t vid = 0;
  std::vector<tFiles> files;
  std::chrono::steady_clock::time_point created;
};

class version {
 public:
  version(session* s, int64_t id);
  ~version();
  version(const version&) = delete;
  version& operator=(const version&) = delete;

  // Callers hold the session's vmu for incref and releaseNB; release takes it.
  void incref();
  void releaseNB();
  void release();

  // Calls f for every table that may hold the key (extra tables as level -1 first), and lf
  // after each level; false from either stops the walk.
  // (A template defined and used in version.cpp alone: a point read builds no function
  // objects.)
  template <class F, class LF>
  void walkOverlapping(const tFiles* aux, std::string_view ikey, F&& f, LF&& lf) const;
  struct getResult {
    std::string value;
    bool tcomp = false;            // this call made a seek-compaction candidate
    uint64_t seq = 0, subSeq = 0;  // of the deciding entry
    Error err;
  };
  // held (may be none): open tables the caller keeps between reads.
  getResult get(const tFiles* aux, std::string_view ikey, const opt::ReadOptions* ro, bool noValue,
                tOps::heldTables* held = nullptr);
  bool sampleSeek(std::string_view ikey);
  std::vector<ptable::IteratorPtr> getIterators(const ptable::Range* slice,
                                                const opt::ReadOptions* ro);
  std::shared_ptr<version> spawn(const sessionRecord& r, bool trivial);
  void fillRecord(sessionRecord* r) const;
  Result<int64_t> offsetOf(std::string_view ikey);
  int pickMemdbLevel(std::string_view umin, std::string_view umax, int maxLevel) const;
  void computeCompaction();
  int tLen(int level) const {
    return level < static_cast<int>(levels.size()) ? levels[static_cast<size_t>(level)].Len() : 0;
  }
  // The seek-compaction candidate, or none.
  const tSet* seekCandidate() const { return cSeek.load(); }
  // Sets the candidate if there is none yet; true when this call set it.
  bool setSeekCandidate(int level, const tFilePtr& t);

  int64_t id;
  session* s;
  std::vector<tFiles> levels;
  int cLevel = -1;
  double cScore = -1;
  bool closing = false;
  int ref = 0;
  bool released = false;

 private:
  std::atomic<tSet*> cSeek{nullptr};
};
using versionPtr = std::shared_ptr<version>;

// Gives one reference back, once.
struct versionReleaser {
  versionPtr v;
  bool once = false;
  void Release();
};

struct tablesScratch {
  std::map<int64_t, atRecord> added;
  std::set<int64_t> deleted;
};

class versionStaging {
 public:
  explicit versionStaging(versionPtr base) : base_(std::move(base)) {}
  void commit(const sessionRecord& r);
  versionPtr finish(bool trivial);

 private:
  versionPtr base_;
  std::vector<tablesScratch> levels_;
};

}  // namespace tavmira::leveldb
