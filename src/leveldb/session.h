// The session: keeper of an open engine's level structure, file numbers, compaction
// pointers and manifest, with the version-reference task that removes table files once no
// live version lists them.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "leveldb/mutex.h"
#include "leveldb/opt/options.h"
#include "leveldb/record.h"
#include "leveldb/storage.h"
#include "leveldb/table.h"
#include "leveldb/version.h"
#include "platform/table/journal.h"
#include "platform/table/memdb.h"

namespace tavmira::leveldb {

class compaction;

// The session's options with the per-level figures of levels 0 to 6 computed once.
struct cachedOptions {
  opt::Options o;
  std::vector<int64_t> cExpandLimit, cGPOverlaps, cSourceLimit, cTableSize, cTotalSize;
  int maxLevel = 0;  // the deepest level whose limits can be computed

  void cache();
  int64_t GetCompactionExpandLimit(int level) const;
  int64_t GetCompactionGPOverlaps(int level) const;
  int64_t GetCompactionSourceLimit(int level) const;
  int64_t GetCompactionTableSize(int level) const;
  int64_t GetCompactionTotalSize(int level) const;
  const opt::Options* operator->() const { return &o; }
};

// A delta of a committed record: the replaced version and its successor's changes.
struct vDelta {
  int64_t vid = 0;
  std::vector<int64_t> added, deleted;
};

// File numbers are handed out one at a time from the counter: a number from the disk past
// this one could take the counter to the top of its range.
inline constexpr int64_t maxFileNum = int64_t(1) << 62;

class session {
 public:
  // Locks the storage and starts the version-reference task. stor is not owned.
  static Result<std::unique_ptr<session>> newSession(ptable::Storage* stor, const opt::Options* o);
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  Status create();
  Status recover();
  void close();
  void release();

  Status commit(sessionRecord* r, bool trivial);
  Status newManifest(sessionRecord* rec, versionPtr v);
  Status flushManifest(sessionRecord* rec);
  void fillRecord(sessionRecord* r, bool snapshot);
  void recordCommited(const sessionRecord& r);

  // The current version with one more reference; the caller releases it once.
  versionPtr currentVersion();
  // Moves with every change of the current version (set before the version is handed out).
  uint64_t versionGen() const { return vGen_.load(std::memory_order_acquire); }
  // Called after each change of the current version, outside vmu (set once, before any
  // other thread uses the session).
  std::function<void()> onVersionSet;
  void setVersion(const sessionRecord* r, versionPtr v) { setVersion(r, v, false); }
  int tLen(int level);

  int64_t nextFileNum() const { return stNextFileNum.load(); }
  void setNextFileNum(int64_t n) { stNextFileNum.store(n); }
  int64_t allocFileNum() { return stNextFileNum.fetch_add(1); }
  void markFileNum(int64_t n);
  void reuseFileNum(int64_t n);

  void setCompPtr(int level, const internalKey& ik);
  internalKey getCompPtr(int level) const;

  void log(std::string_view line) { stor->Log(line); }
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    stor->Log(fmt::format(f, std::forward<Args>(args)...));
  }

  // Compaction picking.
  int pickMemdbLevel(std::string_view umin, std::string_view umax, int maxLevel);
  Result<int> flushMemdb(sessionRecord* rec, ptable::MemDB* mdb, int maxLevel);
  std::unique_ptr<compaction> pickCompaction();
  std::unique_ptr<compaction> getCompactionRange(int sourceLevel, ukeyBound umin, ukeyBound umax,
                                                 bool noLimit);

  // Whether the manifest read at opening had damaged records or chunks that were skipped;
  // then tables it may have named are on disk unlisted and must not be removed as strays.
  bool manifestDamaged() const { return manifestDamaged_; }
  const Error& manifestDamage() const { return manifestDamage_; }

  // Messages to the version-reference task (under vmu for the first three); false when the
  // session is closing.
  bool sendRef(vTask t);
  bool sendRel(vTask t);
  bool sendDelta(vDelta d);
  void sendAbandon(int64_t vid);
  bool closing() const { return closed_.load(); }

  std::atomic<int64_t> stNextFileNum{0};
  int64_t stJournalNum = 0;
  int64_t stPrevJournalNum = 0;
  uint64_t stSeqNum = 0;
  std::unique_ptr<iStorage> stor;
  std::unique_ptr<ptable::Locker> storLock;
  cachedOptions o;
  std::shared_ptr<iComparer> icmp;
  std::shared_ptr<const ptable::FilterPolicy> filter;  // the wrapped filter, or none
  std::vector<std::shared_ptr<const ptable::FilterPolicy>> altFilters;  // wrapped
  std::unique_ptr<tOps> tops;
  std::unique_ptr<ptable::JournalWriter> manifest;
  std::unique_ptr<ptable::Writer> manifestWriter;
  ptable::FileDesc manifestFd;
  std::vector<internalKey> stCompPtrs;
  versionPtr stVersion;
  std::atomic<int64_t> ntVersionId{0};
  // Guards stVersion and every version's reference count.
  adaptiveMutex vmu;
  std::atomic<int> l0Len_{0};  // tables of level 0 in stVersion, set with it
  std::atomic<uint64_t> vGen_{0};

 private:
  session() = default;
  void setOptions(const opt::Options* o);
  // uncountedBase: the current version's tables were never counted (the version read by
  // recover), so the record's deletions are left out of the delta.
  void setVersion(const sessionRecord* r, versionPtr v, bool uncountedBase);
  void setVersionLocked(const sessionRecord* r, versionPtr v, bool uncountedBase);
  void refLoop();

  struct message {
    enum Kind { Ref, Rel, Delta, Abandon } kind;
    vTask task;
    vDelta delta;
    int64_t vid = 0;
  };
  bool send(message m);

  // Guards queue_, taken_, pushed_ and closed_ changes; the task waits on qcv_.
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<message> queue_;
  uint64_t pushed_ = 0, taken_ = 0;
  std::atomic<bool> closed_{false};
  std::thread refTask_;
  bool manifestDamaged_ = false;
  Error manifestDamage_;
  // An append to the manifest failed: the next commit writes a new one, and the current
  // version's tables are counted already.
  bool manifestLost_ = false;
  // Manifests of switches whose CURRENT update failed: CURRENT may name any of them.
  std::vector<ptable::FileDesc> unswitched_;
};

}  // namespace tavmira::leveldb
