// The engine handle: one open engine over a storage directory, with its write path, point
// reads and sequence lookups, iterators and snapshots, compaction tasks, reports and close.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "leveldb/batch.h"
#include "leveldb/hook.h"
#include "leveldb/opt/options.h"
#include "leveldb/session.h"
#include "platform/table/iterator.h"
#include "platform/table/journal.h"
#include "platform/table/memdb.h"

namespace tavmira::leveldb {

class DB;

// Depth of after-write hooks running on this thread: their nested writes still run while
// Close drains the writes in flight.
inline thread_local int tlAfterDepth = 0;

// A reference-counted memory table. The effective table holds one reference of the engine.
class memDB {
 public:
  memDB(DB* d, std::unique_ptr<ptable::MemDB> m) : db(d), mdb(std::move(m)) {}
  void incref() { ref.fetch_add(1); }
  void decref();
  DB* db;
  std::unique_ptr<ptable::MemDB> mdb;
  std::atomic<int32_t> ref{0};
};

using Sizes = std::vector<int64_t>;
int64_t Sum(const Sizes& s);

struct DBStats {
  int32_t WriteDelayCount = 0;
  std::chrono::nanoseconds WriteDelayDuration{0};
  bool WritePaused = false;
  int32_t AliveSnapshots = 0;
  int32_t AliveIterators = 0;
  uint64_t IOWrite = 0;
  uint64_t IORead = 0;
  int64_t BlockCacheSize = 0;
  int64_t OpenedTablesCount = 0;
  Sizes LevelSizes;
  std::vector<int64_t> LevelTablesCounts;
  Sizes LevelRead;
  Sizes LevelWrite;
  std::vector<std::chrono::nanoseconds> LevelDurations;
  uint32_t MemComp = 0, Level0Comp = 0, NonLevel0Comp = 0, SeekComp = 0;
};

// A key range of user keys; an absent bound is open.
using Range = ptable::Range;

// Compaction statistics of one level.
struct cStat {
  std::chrono::nanoseconds duration{0};
  int64_t read = 0, write = 0;
};
struct cStatStaging {
  std::chrono::steady_clock::time_point start;
  std::chrono::nanoseconds duration{0};
  bool on = false;
  int64_t read = 0, write = 0;
  void startTimer();
  void stopTimer();
};

struct snapshotElement {
  uint64_t seq = 0;
  int ref = 0;
};

class Snapshot;
class dbIter;
class compaction;
class LTr;
class Transaction;
struct tableCompactionBuilder;

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // The update hook's operations, forwarded.
  LevelHooker* hook() const { return hook_; }
  void AfterDbUpdate(const std::vector<std::vector<OnDBUpdateReply>>& r) {
    hook_->AfterDbUpdate(r);
  }
  uint64_t NewSubSeq(uint64_t dbIndex) { return hook_->NewSubSeq(dbIndex); }
  void OnDBRecover(uint64_t seq, std::string_view key, std::string_view value,
                   const FuncRecoverPut& put) {
    hook_->OnDBRecover(seq, key, value, put);
  }
  Result<std::optional<OnDBUpdateReply>> OnDBUpdate(uint64_t seq, std::string key,
                                                    std::string value, const FuncPut& put,
                                                    bool inTx) {
    return hook_->OnDBUpdate(seq, std::move(key), std::move(value), put, inTx);
  }
  void OnSeqFlush(int which) { hook_->OnSeqFlush(which); }
  void OnSeqFrozen() { hook_->OnSeqFrozen(); }
  void OnTxBegin() { hook_->OnTxBegin(); }
  void OnTxCommit() { hook_->OnTxCommit(); }
  void OnTxRollback() { hook_->OnTxRollback(); }
  void SetDB(DB* db) { hook_->SetDB(db); }

  Status Put(std::string_view key, std::string_view value, const opt::WriteOptions* wo = nullptr);
  Status Delete(std::string_view key, const opt::WriteOptions* wo = nullptr);
  Status Write(const Batch* b, const opt::WriteOptions* wo = nullptr);
  Status CompactRange(const Range& r);
  Status SetReadOnly();

  Result<std::string> Get(std::string_view key, const opt::ReadOptions* ro = nullptr);
  Result<bool> Has(std::string_view key, const opt::ReadOptions* ro = nullptr);
  struct SeqValue {
    uint64_t seq = 0, subSeq = 0;
    std::optional<std::string> value;
    Error err;
  };
  // flags: 1 the memory tables, 2 the tables.
  SeqValue GetSeqAndValue(std::string_view key, uint64_t seq, uint8_t flags);
  uint64_t GetLastSeq() const { return seq_.load(); }
  std::unique_ptr<dbIter> NewIterator(const Range* r, const opt::ReadOptions* ro = nullptr);
  Result<std::unique_ptr<Snapshot>> GetSnapshot();
  // Transactions (transaction.h): prefix-scoped optimistic ones and large-batch ones.
  Result<std::unique_ptr<LTr>> InitLevelTx(std::string_view keyHead, bool readOnly);
  Result<std::shared_ptr<Transaction>> OpenTransaction();

  Result<std::string> GetProperty(std::string_view name);
  Status Stats(DBStats* s);
  Result<Sizes> SizeOf(const std::vector<Range>& ranges);
  Status Close();

  // Batches for single-record writes and merges.
  Batch* batchGet();
  void batchPut(Batch* b);

 private:
  friend class memDB;
  friend class dbIter;
  friend struct tableCompactionBuilder;
  friend class Snapshot;
  friend class LTr;
  friend class Transaction;
  friend Result<std::unique_ptr<DB>> openDB(std::unique_ptr<session> s, LevelHooker* h);
  friend Result<std::unique_ptr<DB>> OpenFileWithHooker(const std::string&, const opt::Options*,
                                                        LevelHooker*);
  DB() = default;

  // Write path.
  struct writeMerge {
    bool sync = false;
    const Batch* batch = nullptr;
    keyType kt = keyTypeVal;
    std::string_view key, value;
    enum State { Pending, Merged, HandedOver, Done } state = Pending;
    Error err;
  };
  Status putRec(keyType kt, std::string_view key, std::string_view value,
                const opt::WriteOptions* wo);
  // Takes the token or gets merged; merged writes come back done with their result.
  enum class acquire { Holder, Done };
  acquire acquireToken(writeMerge* req, bool merge, Status* out);
  Status writeLocked(const Batch* batch, Batch* ownBatch, bool merge, bool sync);
  void unlockWrite(bool overflow, std::vector<writeMerge*>& merged, writeMerge* over,
                   const Error& err);
  Status writeJournal(const std::vector<const Batch*>& batches, uint64_t seq, bool sync);
  struct flushResult {
    memDB* mem = nullptr;
    int64_t free = 0;
  };
  Result<flushResult> flush(int64_t n);
  Result<memDB*> rotateMem(int64_t n, bool wait);
  Result<memDB*> newMem(int64_t n);
  std::pair<memDB*, memDB*> getMems();
  memDB* getEffectiveMem();
  memDB* getFrozenMem();
  void dropFrozenMem();
  void clearMems();
  memDB* mpoolGet(int64_t n);
  void mpoolPut(std::unique_ptr<ptable::MemDB> m);
  void mpoolDrain(std::stop_token st);
  bool isClosed() const { return closed_.load() != 0; }
  void setPersistent(const Error& e);
  Error persistentErr();
  // Write accounting: Close waits for writes in flight and their after-write hooks.
  bool beginWrite();
  void endWrite();

  // Reads.
  struct memGetResult {
    bool decided = false;
    std::string value;
    Error err;
  };
  memGetResult memGet(ptable::MemDB* m, std::string_view ikey);
  Result<std::string> get(uint64_t seq, std::string_view key, const opt::ReadOptions* ro,
                          bool noValue, bool* found);
  SeqValue getValueAndSeqInMemDb(std::string_view ikey);
  uint64_t prevSubSeq(std::string_view ukey, uint64_t seq);
  void sampleSeek(std::string_view ikey);
  snapshotElement* acquireSnapshot();
  void releaseSnapshot(snapshotElement* e);
  uint64_t minSeq();
  ptable::IteratorPtr newRawIterator(const ptable::Range* slice, const opt::ReadOptions* ro);
  int64_t iterSamplingRate();

  // Recovery and clean-up.
  Status recoverJournal();
  Status recoverJournalRO();
  Status checkAndCleanFiles();

  // Compaction tasks.
  struct cmd {
    enum Kind { Auto, Range } kind = Auto;
    int level = 0;
    std::optional<std::string> min, max;
    struct ack {
      bool done = false;
      Error err;
    };
    std::shared_ptr<ack> a;  // none: nobody waits
  };
  void compTrigger(std::deque<cmd>& q);
  Status compTriggerWait(std::deque<cmd>& q);
  Status compTriggerRange(std::deque<cmd>& q, int level, std::optional<std::string> min,
                          std::optional<std::string> max);
  void ackCmd(cmd& c, const Error& e);
  // Reports an attempt's result to the error state.
  void compErrSet(const Error& e);
  // false: the engine closes or the error persists, the task must end.
  bool compactionTransact(std::string_view name, const std::function<Status(int64_t*)>& run,
                          const std::function<Status()>& revert);
  bool compactionCommit(std::string_view name, sessionRecord* rec);
  bool memCompaction();
  void mCompaction(std::stop_token st);
  void tCompaction(std::stop_token st);
  bool resumeWrite();
  bool tableNeedCompaction();
  // The table compaction's seam: one automatic step and one range step.
  bool tableAutoCompaction();
  void tableCompaction(std::unique_ptr<compaction> c, bool noTrivial);
  // Holds this task while a memory compaction asks for the pause; false on close.
  bool pauseForMemCompaction();
  Error tableRangeCompaction(int level, const std::optional<std::string>& min,
                             const std::optional<std::string>& max);
  void addStat(int level, const cStatStaging& st);
  cStat getStat(int level);

  std::unique_ptr<ptable::Storage> ownedStor_;
  std::unique_ptr<session> s;
  std::shared_ptr<iComparer> icmp;
  LevelHooker* hook_ = nullptr;
  emptyLevelHook noop_;
  std::atomic<uint64_t> seq_{0};
  std::atomic<uint32_t> closed_{0};
  std::atomic<int64_t> cWriteDelay{0};
  std::atomic<int32_t> cWriteDelayN{0};
  std::atomic<int32_t> inWritePaused{0};
  int64_t writeDelay = 0, writeDelayN = 0;  // token holder only
  std::atomic<int32_t> aliveSnaps{0}, aliveIters{0};
  std::atomic<uint32_t> memComp{0}, level0Comp{0}, nonLevel0Comp{0}, seekComp{0};
  std::chrono::steady_clock::time_point openedAt;

  // Guards mem_, frozenMem_, frozenSeq_ and the switch of the journal (journal_,
  // journalWriter_, journalFd_, frozenJournalFd_).
  std::shared_mutex memMu;
  memDB* mem_ = nullptr;
  memDB* frozenMem_ = nullptr;
  uint64_t frozenSeq_ = 0;
  std::unique_ptr<ptable::JournalWriter> journal_;
  std::unique_ptr<ptable::Writer> journalWriter_;
  ptable::FileDesc journalFd_, frozenJournalFd_;

  // Guards memPool_ (the one spare table) and poolClosed_; the drain task waits on poolCv_.
  std::mutex poolMu_;
  std::condition_variable_any poolCv_;
  std::unique_ptr<ptable::MemDB> memPool_;
  bool poolClosed_ = false;

  // Guards batchPool_.
  std::mutex batchMu_;
  std::vector<std::unique_ptr<Batch>> batchPool_;

  // Guards the write token (tokenHeld_, readOnlyHeld_), the merge requests, inflight_ and the
  // close of writes (writesClosed_); writers wait on writeCv_.
  std::mutex writeMu_;
  std::condition_variable writeCv_;
  bool tokenHeld_ = false;
  bool readOnlyHeld_ = false;
  bool writesClosed_ = false;
  int inflight_ = 0;
  std::deque<writeMerge*> mergeQ_;

  // Guards the command queues, the pause hand-shake, the error state and tasksClosed_; every
  // task and requester waits on compCv_.
  std::mutex compMu_;
  std::condition_variable compCv_;
  std::deque<cmd> mcompCmds_, tcompCmds_;
  bool pauseReq_ = false, paused_ = false;
  enum { errNone, errTransient, errPersistent } errState_ = errNone;
  Error compErr_;
  bool tasksClosed_ = false;

  // Orders the manifest commits of compactions and large-batch transactions.
  std::mutex compCommitLk;
  // Guards compStats_.
  std::mutex statMu_;
  std::vector<cStat> compStats_;
  // Guards snapsList_.
  std::mutex snapsMu;
  std::list<snapshotElement> snapsList_;

  // Transactions (db_transaction.cpp).
  Result<bool> checkKeyModify(std::string_view key, uint64_t seq);
  // A database iterator at seq over an extra memory table and extra tables (either may be
  // none) and, when engine is set, the engine's; err set: an empty iterator carrying it.
  std::unique_ptr<dbIter> newIterExtra(memDB* m, const tFiles* tables, bool engine, uint64_t seq,
                                       const ptable::Range* slice, const opt::ReadOptions* ro,
                                       const Error& err);
  // check runs with the write token held, before the hook hears of the transaction.
  Result<std::shared_ptr<Transaction>> openTransaction(const std::function<Status()>& check);
  Status writeLargeBatch(const Batch* b);
  Status waitCompaction();
  void discardOpenTransaction();
  // Guards tr_ (the open large-batch transaction) and trClosed_.
  std::mutex trMu_;
  std::weak_ptr<Transaction> tr_;
  bool trClosed_ = false;

  std::jthread mcompTask_, tcompTask_, drainTask_;
};

class dbIter {
 public:
  ~dbIter() { Release(); }
  bool First();
  bool Last();
  bool Seek(std::string_view key);
  bool Next();
  bool Prev();
  bool Valid() const { return !err_ && (dir_ == 2 || dir_ == 3); }
  std::string_view Key() const { return Valid() ? std::string_view(key_) : std::string_view(); }
  std::string_view Value() const { return Valid() ? std::string_view(value_) : std::string_view(); }
  Error Err() const { return err_; }
  void Release();
  void SetReleaser(std::function<void()> r);
  void SetHaskeyTypeDel(bool v) { haskeyTypeDel_ = v; }

 private:
  friend class DB;
  friend class Snapshot;
  bool next();
  bool prev();
  void sample();
  void takeErr();
  DB* db_ = nullptr;
  ptable::IteratorPtr iter_;
  uint64_t seq_ = 0;
  bool strict_ = false;
  bool disableSampling_ = true;
  int64_t samplingGap_ = 0;
  int dir_ = 0;
  std::string key_, value_;
  Error err_;
  std::function<void()> releaser_;
  bool haskeyTypeDel_ = false;
  bool counted_ = false;
};

class Snapshot {
 public:
  ~Snapshot() { Release(); }
  Result<std::string> Get(std::string_view key, const opt::ReadOptions* ro = nullptr);
  Result<bool> Has(std::string_view key, const opt::ReadOptions* ro = nullptr);
  std::unique_ptr<dbIter> NewIterator(const Range* r, const opt::ReadOptions* ro = nullptr);
  void Release();
  std::string String() const;

 private:
  friend class DB;
  DB* db_ = nullptr;
  snapshotElement* elem_ = nullptr;
  uint64_t seq_ = 0;
  // Lets reads run together; Release waits for them.
  std::shared_mutex mu_;
  bool released_ = false;
};

// Opens (or creates) the engine in the directory; hook none installs the no-op hook.
Result<std::unique_ptr<DB>> OpenFileWithHooker(const std::string& path, const opt::Options* o,
                                               LevelHooker* hook);

}  // namespace tavmira::leveldb
