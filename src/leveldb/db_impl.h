// The engine's state behind db.h: the engine, its memory tables and their pool, the
// iterator, snapshot and transaction implementations, and the compaction statistics.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "leveldb/batch.h"
#include "leveldb/db.h"
#include "leveldb/hook.h"
#include "leveldb/opt/options.h"
#include "leveldb/session.h"
#include "leveldb/transaction.h"
#include "platform/table/iterator.h"
#include "platform/table/journal.h"
#include "platform/table/memdb.h"

namespace tavmira::leveldb {

class DBImpl;

// A duration for the engine's log: "850ns", "12.5µs", "3.2ms", "1.5s".
std::string durText(std::chrono::nanoseconds d);

// Depth of after-write hooks running on this thread: their nested writes still run while
// Close drains the writes in flight.
inline thread_local int tlAfterDepth = 0;

// This thread's number, for the per-thread slots of the engines (the same for all of them).
inline size_t threadSlot() {
  static std::atomic<size_t> next{0};
  thread_local const size_t n = next.fetch_add(1, std::memory_order_relaxed);
  return n;
}

// Capacity of a transaction's private table when it starts; it grows as needed.
inline constexpr int64_t kPrivateTable = 4096;
// Reset private tables kept for the next transactions.
inline constexpr size_t kPrivatePool = 16;

// The pool of one spare memory table, and of a few private tables of transactions. The engine, its
// memory tables and the drain task share it, so a table released after the engine closed still
// finds it.
struct memPool {
  explicit memPool(int64_t cap) : capacity(cap) {}
  ~memPool() {
    for (auto& c : privCells) delete c.m.load();
  }
  // Offers a reset table without waiting: kept while the pool is open and empty.
  void put(std::unique_ptr<ptable::MemDB> m);
  // The spare table, or none.
  std::unique_ptr<ptable::MemDB> take();
  // The drain task: drops the spare every period; once stopped, waits for a spare table or
  // for one second, whichever comes first, then closes the pool.
  void drain(std::stop_token st, std::chrono::milliseconds period);
  bool isClosed();
  // The same for private tables that kept their first capacity, up to kPrivatePool of them.
  void putPrivate(std::unique_ptr<ptable::MemDB> m);
  std::unique_ptr<ptable::MemDB> takePrivate();

  const int64_t capacity;  // the write buffer: only tables of this capacity are pooled
  // Guards spare, privates and closed; the drain task waits on cv.
  adaptiveMutex mu;
  std::condition_variable_any cv;
  std::unique_ptr<ptable::MemDB> spare;
  std::vector<std::unique_ptr<ptable::MemDB>> privates;
  std::atomic<bool> closed{false};  // set under mu; read without it by putPrivate
  // One private table per thread slot, given back and taken again without the lock: most
  // transactions begin and commit on one thread. The drain task's close empties them too.
  struct alignas(64) privCell {
    std::atomic<ptable::MemDB*> m{nullptr};
  };
  static constexpr size_t kPrivCells = 16;
  privCell privCells[kPrivCells];
};

// A reference-counted memory table. The effective table holds one reference of the engine.
class memDB {
 public:
  memDB(std::shared_ptr<memPool> p, std::unique_ptr<ptable::MemDB> m)
      : pool(std::move(p)), mdb(std::move(m)) {}
  void incref() { ref.fetch_add(1); }
  void decref();
  std::shared_ptr<memPool> pool;
  std::unique_ptr<ptable::MemDB> mdb;
  std::atomic<int32_t> ref{0};
};

// An owning reference to a memory table: gives it back (decref) when it goes.
class memRef {
 public:
  memRef() = default;
  // Takes over a reference the caller holds.
  explicit memRef(memDB* m) : m_(m) {}
  memRef(memRef&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  memRef& operator=(memRef&& o) noexcept {
    if (this != &o) {
      reset();
      m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
  }
  memRef(const memRef&) = delete;
  memRef& operator=(const memRef&) = delete;
  ~memRef() { reset(); }

  // A further reference to m; none gives an empty handle.
  static memRef share(memDB* m) {
    if (m) m->incref();
    return memRef(m);
  }
  void reset() {
    if (m_) std::exchange(m_, nullptr)->decref();
  }
  memDB* get() const { return m_; }
  memDB* operator->() const { return m_; }
  explicit operator bool() const { return m_ != nullptr; }
  // Keeps the reference until the iterator is released.
  void releaseWith(ptable::Iterator& it) {
    it.SetReleaser([m = std::exchange(m_, nullptr)] { memRef drop(m); });
  }

 private:
  memDB* m_ = nullptr;
};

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

// A sequence held by snapshots. Elements are never freed while the engine lives (a released
// one waits in a free list), so that a reader may take a reference without the lock: only on
// an element whose count is above zero, that is, one still in the list.
struct snapshotElement {
  uint64_t seq = 0;
  std::atomic<int> ref{0};
};

class dbSnapshot;
class dbIterImpl;
class compaction;
class levelTx;
class largeTx;
struct tableCompactionBuilder;

// The engine. Writes take a write token in turn (merging the waiting ones into one journal
// record), reads take a snapshot (their thread's pin, or an element of the shared list) and
// read through their thread's view, and two tasks compact: one the frozen memory table, one
// the tables.
class DBImpl final : public DB {
 public:
  ~DBImpl() override;

  Status Put(std::string_view key, std::string_view value, const opt::WriteOptions* wo) override;
  Status Delete(std::string_view key, const opt::WriteOptions* wo) override;
  Status Write(const Batch* b, const opt::WriteOptions* wo = nullptr) override;
  Status CompactRange(const Range& r) override;
  Status SetReadOnly() override;

  Result<std::string> Get(std::string_view key, const opt::ReadOptions* ro) override;
  Result<bool> Has(std::string_view key, const opt::ReadOptions* ro) override;
  SeqValue GetSeqAndValue(std::string_view key, uint64_t seq, uint8_t flags) override;
  uint64_t GetLastSeq() const override { return seq_.load(); }
  std::unique_ptr<dbIter> NewIterator(const Range* r, const opt::ReadOptions* ro) override;
  Result<std::unique_ptr<Snapshot>> GetSnapshot() override;
  Result<std::unique_ptr<LTr>> InitLevelTx(std::string_view keyHead, bool readOnly) override;
  Result<std::shared_ptr<Transaction>> OpenTransaction() override;

  Result<std::string> GetProperty(std::string_view name) override;
  Status Stats(DBStats* s) override;
  Result<Sizes> SizeOf(const std::vector<Range>& ranges) override;
  Status Close() override;

  BatchPool& GetBatchPool() override { return batchPool_; }
  // Writers waiting in the queue for the token or for the holder's write (tests wait on it).
  size_t QueuedWriters() {
    std::lock_guard<adaptiveMutex> g(writeMu_);
    return mergeQ_.size();
  }
  // A memory compaction waits for the table compaction to give way (tests wait on it).
  bool MemFlushWaiting() const { return pauseReq_.load(); }

 private:
  friend class memDB;
  friend class dbIterImpl;
  friend struct tableCompactionBuilder;
  friend class dbSnapshot;
  friend class levelTx;
  friend class largeTx;
  friend Result<std::unique_ptr<DB>> openDB(std::unique_ptr<session> s, LevelHooker* h);
  friend Result<std::unique_ptr<DB>> OpenFileWithHooker(const std::string&, const opt::Options*,
                                                        LevelHooker*);
  DBImpl() = default;

  // Write path.
  // What a commit's check found of a key: nothing anywhere, a value entry with its
  // sub-sequence, or something the write must look up again (a deletion, which compaction
  // may drop, or an entry without a sub-sequence). Unchanged at the commit, for the check
  // refuses it otherwise.
  struct knownPrev {
    enum Kind : uint8_t { Unknown, Absent, Known } kind = Unknown;
    uint64_t sub = 0;
  };
  // What a transaction read of a key at its snapshot: the newest entry's sequence (0: none),
  // its sub-sequence, and whether it held a value.
  struct txRead {
    std::string key;
    uint64_t seq = 0, sub = 0;
    bool value = false;
  };
  // A record of a write that the hook numbered: its batch, its place there, its sub-sequence.
  struct numberedRec {
    const Batch* b;
    size_t j;
    uint64_t sub;
  };
  // Sub-sequences by key, exact bytes. A write mostly numbers a few records: they are kept in
  // place and searched in turn, and go into a map only past that.
  class pendingSubs {
   public:
    uint64_t* find(std::string_view k) {
      if (!map_.empty()) {
        auto it = map_.find(k);
        return it == map_.end() ? nullptr : &it->second;
      }
      for (size_t i = 0; i < n_; i++)
        if (few_[i].first == k) return &few_[i].second;
      return nullptr;
    }
    void set(std::string_view k, uint64_t u) {
      if (uint64_t* p = find(k)) {
        *p = u;
      } else if (map_.empty() && n_ < few_.size()) {
        few_[n_++] = {k, u};
      } else {
        if (map_.empty()) map_.insert(few_.begin(), few_.end());
        map_.emplace(k, u);
      }
    }

   private:
    std::array<std::pair<std::string_view, uint64_t>, 8> few_{};
    size_t n_ = 0;
    std::unordered_map<std::string_view, uint64_t> map_;
  };
  // A record of a write bound for the memory table, numbered.
  struct insRec {
    std::string_view k, v;
    uint64_t seq, sub;
    keyType kt;
  };
  // The writers of one journal record that store their own records in the memory table, the
  // holder among them (alone when nobody else does), each beside the others. The last to end
  // makes the write visible (once the writes before it are); nobody touches the group after
  // its own count went down, and the holder keeps it until the write is visible.
  struct insGroup {
    std::atomic<size_t> left{0};
    uint64_t last = 0;     // the write's last sequence
    memDB* mdb = nullptr;  // held by the holder
    bool stored = false;   // every run stored (pubMu_)
  };
  // A writer in the queue. Each waits on its own state, so that the holder wakes only the
  // writers it wrote for and the one it hands the token to, and only those that sleep.
  struct writeMerge {
    bool sync = false;
    bool merge = false;  // may go into the holder's write; otherwise it waits for its turn
    const Batch* batch = nullptr;
    keyType kt = keyTypeVal;
    std::string_view key, value;
    // A transaction's commit: its keys must be unchanged since snapSeq, or it is refused
    // with ErrTransactionModify (also when a writer ahead of it in the same write wrote one).
    bool check = false;
    uint64_t snapSeq = 0;
    uint64_t epoch = 0;          // memEpoch_ as its keys were first checked (preCheck)
    std::vector<knownPrev> pre;  // what preCheck found of each record's key
    // A plain write: what lookPrev found of each record's key at sequence preSeq while
    // memEpoch_ was preEpoch (pre empty: nothing was looked up).
    uint64_t preSeq = 0, preEpoch = 0;
    // Pending while queued (set under writeMu_, also once taken into a write: the holder
    // does not touch the line the writer watches until it signals); HandedOver, Done and
    // Insert are signalled (signal). The writer watches it without a lock, then sleeps on it
    // with the Sleeping bit added (by a compare-and-swap, so that the signaller's exchange
    // sees the bit or the writer sees the final state).
    // Insert: its records are numbered and in the journal; it stores them itself (ins, insN,
    // group) and is done once the write is visible.
    enum State : int { Pending, HandedOver = 2, Done, Insert, Sleeping = 8 };
    std::atomic<int> state{Pending};
    Error err;
    std::atomic<bool> released{false};  // the signaller no longer touches the record
    insRec* ins = nullptr;
    size_t insN = 0;
    insGroup* group = nullptr;
  };
  // Sets m's final state (HandedOver or Done, err first), wakes m when it sleeps and lets it
  // go. m must be out of the queue, so that nobody else signals it: callers do this after
  // writeMu_ is released where they can, so that no waiter of the lock waits on a wake.
  static void signal(writeMerge* m, writeMerge::State st);
  // Signals st (Done with err, or Insert) to each of ms, out of the queue: those awake go at
  // once, then the signaller wakes each sleeper.
  static void signalAll(const std::vector<writeMerge*>& ms, writeMerge::State st, const Error& err);
  static void signalDone(const std::vector<writeMerge*>& ms, const Error& err) {
    signalAll(ms, writeMerge::Done, err);
  }
  // Stores n numbered records in the memory table, in key order: the error of the first put
  // that failed, after which writes stop.
  Error storeRecs(memDB* mdb, insRec* recs, size_t n);
  // A member's count going down in its group, the last one making the write visible; then
  // waits until the write is visible.
  void leaveGroup(insGroup* g);
  // A merged writer signalled Insert: stores its records and leaves the group.
  Status storeOwn(writeMerge* m);
  // The queued writer's wait for its signal: it spins a while, then sleeps.
  static void waitSignal(writeMerge* m);
  Status putRec(keyType kt, std::string_view key, std::string_view value,
                const opt::WriteOptions* wo);
  // Takes the token or gets merged; merged writes come back done with their result.
  enum class acquire { Holder, Done };
  acquire acquireToken(writeMerge* req, bool merge, Status* out);
  // Longer batches leave their look-ups to the holder: one per record outside would cost more
  // than the token's wait it saves.
  static constexpr size_t kPrevAheadRecords = 64;
  // What a look-up of a key's newest entry tells a write: nothing anywhere, a value with its
  // number, or (a deletion, an entry without a number) that the holder must look again.
  static knownPrev knownOf(const SeqValue& r);
  // Fills req->pre with the newest entry of each key (keyAt(j), j below n) that the hook
  // numbers, read at the visible sequence, and req->preSeq and req->preEpoch. No lock: a
  // writer does it before it queues.
  template <class KeyAt>
  void lookPrev(writeMerge* req, size_t n, KeyAt keyAt);
  // With the token held and before this write marks any key: keeps what lookPrev found of a
  // key only while nothing written since can have changed it (the same epoch, the key's slot
  // not above the sequence read), else makes it Unknown, to be looked up again.
  void keepValidPrev(std::string_view k, knownPrev& p, uint64_t preSeq, uint64_t preEpoch) const {
    if (p.kind == knownPrev::Unknown) return;
    if (memEpoch_.load() != preEpoch || recentSeq_[recentSlot(k)] > preSeq)
      p.kind = knownPrev::Unknown;
  }
  // keepValidPrev for each record of m's batch b, whose keys m looked up.
  void keepValidPrevs(writeMerge* m, const Batch* b) const;
  // pre: what the commit check found of batch's keys, or what lookPrev found and
  // keepValidPrev kept for a plain write.
  Status writeLocked(const Batch* batch, Batch* ownBatch, bool merge, bool sync,
                     const std::vector<knownPrev>* pre = nullptr);
  void unlockWrite(bool overflow, std::vector<writeMerge*>& merged, writeMerge* over,
                   const Error& err);
  // The token alone goes on (to over when the write overflowed onto it); the merged writers
  // wait for their signal.
  void passToken(bool overflow, writeMerge* over);
  // Waits until every write up to sequence s is visible (seq_ reaches it); the writes still
  // storing their records need no lock to end.
  void waitPublished(uint64_t s) const;
  // Makes every write up to sequence s visible and wakes those asleep in waitPublished
  // (wakePublished, after a store of seq_).
  void publish(uint64_t s);
  void wakePublished();
  // Waits until every write handed a sequence is visible (token holder only): before a switch
  // of memory table and before anything that reads the engine as one whole.
  void drainWrites() const { waitPublished(lastSeq_.load()); }
  // Gives the token to the first writer queued, returned to be signalled HandedOver, or frees
  // it (nullptr). Caller holds writeMu_.
  writeMerge* passTokenLocked();
  // Refuses every queued writer once writes are closed or stopped by an error, and wakes
  // Close. Caller holds writeMu_.
  void wakeQueuedLocked();
  // Takes the queued writers that fit in limit bytes into this write (the first that does not
  // fit comes back in over, with the token to follow); refuses the commits whose keys changed.
  // owners: beside list, the writer whose own batch each entry is (none for the shared one).
  void takeMerged(Batch*& shared, std::unique_ptr<Batch>& pooled, std::vector<const Batch*>& list,
                  std::vector<const std::vector<knownPrev>*>& pres,
                  std::vector<writeMerge*>& owners, int64_t limit, bool& sync,
                  std::vector<writeMerge*>& merged, writeMerge*& over);
  // The conflict check of a commit in two steps. preCheck runs before the commit queues and
  // looks everywhere; it gives ErrTransactionModify when a key of b changed after snapSeq, the
  // error of a failed look-up, else none, and sets epoch. commitConflict runs with the token
  // held and adds what committed since: while memEpoch_ still equals epoch, all of that sits
  // in the effective memory table (or in written, the keys of the write being built), so one
  // look-up there serves; otherwise it looks everywhere again.
  // reads: what the transaction read at snapSeq, while memEpoch_ was txEpoch (before its
  // snapshot). While the epoch holds, whatever was written after the snapshot sits in the
  // memory tables: a key it read and that they do not hold is unchanged, its newest entry
  // the one read, and the tables need no second look.
  Error preCheck(const Batch* b, uint64_t snapSeq, uint64_t* epoch, std::vector<knownPrev>* pre,
                 std::vector<txRead>* reads = nullptr, uint64_t txEpoch = 0);
  // done: the batches this write already holds (checked before b, or written without a check).
  Error commitConflict(const Batch* b, uint64_t snapSeq, uint64_t epoch,
                       const std::vector<const Batch*>& done);
  // Records that a write of k at sequence at least seq is under way (token holder only). A
  // slot held by an earlier write still storing its records (above seq_) is kept in
  // waitFor_: this write's look-ups of its keys wait until that one is visible.
  void markWritten(std::string_view k, uint64_t seq) {
    if (!icmp->bytewise()) return;
    uint64_t& slot = recentSeq_[recentSlot(k)];
    if (slot < seq && slot > seq_.load(std::memory_order_relaxed))
      waitFor_ = std::max(waitFor_, slot);
    slot = seq;
  }
  static size_t recentSlot(std::string_view k) {
    return std::hash<std::string_view>{}(k) & (kRecentSlots - 1);
  }
  Status writeJournal(const std::vector<const Batch*>& batches, uint64_t seq, bool sync);
  struct flushResult {
    memRef mem;
    int64_t free = 0;
  };
  Result<flushResult> flush(int64_t n);
  // What the steps of one write with the token held share (writeLocked).
  struct groupWrite {
    flushResult fr;  // the memory table written to, and its free room
    // The batch gathering single-record writers, and the pooled one when it is not the
    // holder's own.
    Batch* shared = nullptr;
    std::unique_ptr<Batch> pooled;
    std::vector<writeMerge*> merged;  // the writers written for, signalled at the end
    writeMerge* over = nullptr;       // the first writer that did not fit: the token's next
    bool overflow = false;
    bool sync = false;
    Batch* logb = nullptr;  // the hook's change-log records (the thread's own batch)
    std::vector<std::vector<OnDBUpdateReply>> replies;
    uint64_t first = 0, last = 0;  // the write's sequences
  };
  // The steps of writeLocked. gatherGroup: the holder's batch and the queued writers merged
  // into it (wList_, wPres_, wOwners_). numberRecords: the hook's numbers for every record
  // (wRecs_) and its change log, the hook's error when it fails. planInserts: the records
  // to put (ins), the holder's first (the count returned), then the runs of the writers
  // that store their own (self, when early). storeGroup: publication, the token passed on,
  // the stores, the merged writers signalled and the hook told. endGroup: what the write
  // held goes back.
  void gatherGroup(groupWrite& w, const Batch* batch, Batch* ownBatch, bool merge,
                   const std::vector<knownPrev>* pre);
  Error numberRecords(groupWrite& w);
  size_t planInserts(groupWrite& w, bool early, std::vector<insRec>& ins,
                     std::vector<writeMerge*>& self);
  Status storeGroup(groupWrite& w, bool rotate);
  void endGroup(groupWrite& w);
  Result<memRef> rotateMem(int64_t n, bool wait);
  Result<memRef> newMem(int64_t n);
  // The effective and the frozen table (either may be none once closed).
  std::pair<memRef, memRef> getMems();
  memRef getEffectiveMem();
  memRef getFrozenMem();
  void dropFrozenMem();
  memDB* mpoolGet(int64_t n);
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
    uint64_t seq = 0, sub = 0;  // of the entry that decided
  };
  memGetResult memGet(ptable::MemDB* m, std::string_view ikey);
  // entry (may be none): the sequence (0: none) and sub-sequence of the entry found.
  Result<std::string> get(uint64_t seq, std::string_view key, const opt::ReadOptions* ro,
                          bool noValue, bool* found,
                          std::pair<uint64_t, uint64_t>* entry = nullptr);
  SeqValue getValueAndSeqInMemDb(std::string_view ikey);
  // The effective and frozen tables (either may be none).
  SeqValue memLookup(std::string_view ikey, memDB* em, memDB* fm);
  // What one look-up reads, taken once for several: the tables first, then the version, so
  // that a flush between the two leaves its records in the frozen table held here.
  // The caller holds them; tables (may be none): open tables kept between reads.
  struct readView {
    memDB* em = nullptr;
    memDB* fm = nullptr;
    version* v = nullptr;
    tOps::heldTables* tables = nullptr;
  };
  struct viewSlot;
  // The read view of the calling thread while it lives: its slot's when free, else
  // references taken here. closed(): the engine has closed (there is no effective table).
  class viewHold {
   public:
    explicit viewHold(DBImpl* db);
    ~viewHold();
    viewHold(const viewHold&) = delete;
    viewHold& operator=(const viewHold&) = delete;
    const readView& view() const { return rv_; }
    bool closed() const { return rv_.em == nullptr; }

   private:
    DBImpl* db_;
    viewSlot* sl_;
    memRef em_, fm_;
    versionPtr v_;
    readView rv_;
  };
  // The newest entry of ikey's user key in the view's effective and frozen table.
  memGetResult memGetIn(const readView& rv, std::string_view ikey);
  // GetSeqAndValue at seq (not 0) without a snapshot: the caller keeps what it reads alive.
  // rv (may be none): the tables and version to read, else taken for this look-up.
  SeqValue seqAndValue(std::string_view key, uint64_t seq, uint8_t flags,
                       const readView* rv = nullptr);
  uint64_t prevSubSeq(std::string_view ukey, uint64_t seq);
  void sampleSeek(std::string_view ikey);
  snapshotElement* acquireSnapshot();
  void releaseSnapshot(snapshotElement* e);
  uint64_t minSeq();
  std::unique_ptr<dbIterImpl> newIterator(const Range* r, const opt::ReadOptions* ro);
  ptable::IteratorPtr newRawIterator(const ptable::Range* slice, const opt::ReadOptions* ro);
  int64_t iterSamplingRate();

  // Recovery and clean-up.
  Status recoverJournal();
  Status recoverJournalRO();
  // The journals to replay, in order (trace: prints every journal found).
  Result<std::vector<ptable::FileDesc>> journalsToReplay(bool trace);
  // Replays one journal into mdb; afterRec (may be none) runs after every record stored and
  // its error ends the replay.
  Status replayJournal(const ptable::FileDesc& fd, ptable::Reader* file, ptable::MemDB* mdb,
                       const std::function<Status()>& afterRec);
  // Starts the first journal and commits rec naming it.
  Status commitNewJournal(sessionRecord& rec);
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
  // The last sequence visible to readers. A write is numbered from lastSeq_, the last
  // sequence handed out (token holder), and under byte order hands the token on once its
  // journal record is written: it stores its records beside the next holder's numbering and
  // journal write, then makes them visible. Writes become visible in sequence order (each
  // waits for the one before it), so seq_ only takes the last sequence of a write and every
  // record at or below it is in the memory tables. A write whose keys share a slot with a
  // write not yet visible (waitFor_) waits for it before it looks anything up, and so does a
  // commit check (commitConflict); a switch of memory table waits for all (drainWrites).
  std::atomic<uint64_t> seq_{0};
  mutable std::atomic<int> pubWaiters_{0};  // threads asleep on seq_ (waitPublished)
  // Guards pubQ_: the writes handed a sequence and not yet visible, in sequence order
  // (pushed by the token holder, popped by the last of a write's storers, see leaveGroup).
  adaptiveMutex pubMu_;
  std::deque<insGroup*> pubQ_;
  std::atomic<uint64_t> lastSeq_{0};
  uint64_t waitFor_ = 0;  // token holder only, see markWritten
  // Changes when records may have gone elsewhere than the effective memory table: at each
  // switch of the table and after each large-batch commit (once its tables and sequence are
  // visible). Changed only with the write token held.
  std::atomic<uint64_t> memEpoch_{0};
  // Per hash slot of a user key, the first sequence of the newest write through the memory
  // table that held a key of the slot (token holder only; only under byte order, where equal
  // keys are equal bytes). A write's records all lie at or above its first sequence and no
  // snapshot falls inside a write, so a slot at or below a commit's snapshot proves that no
  // key of it changed since: the commit check skips the search. Any other value only sends
  // it to the search.
  static constexpr size_t kRecentSlots = size_t(1) << 14;
  // The write's lists, kept so that a write allocates none of them again (token holder only:
  // none is touched once the token is passed on; the records to put are the thread's own).
  std::vector<const Batch*> wList_;
  std::vector<const std::vector<knownPrev>*> wPres_;
  std::vector<numberedRec> wRecs_;
  std::vector<writeMerge*> wOwners_;
  // Per entry of wList_ past the change log's: its first sequence and its records in wRecs_.
  struct entrySpan {
    uint64_t seq;
    size_t r0, r1;
  };
  std::vector<entrySpan> wSpans_;
  // What is known of the keys of the batch that gathers single-record writers (holder only).
  std::vector<knownPrev> wSharedPre_;
  // Whether a plain write looks up its keys' previous entries before it queues (lookPrev),
  // so that the token's holder need not: a hook that numbers records and takes what the
  // engine knows, under byte order (the slots of markWritten tell what changed since). Set
  // at the opening.
  bool prevAhead_ = false;
  std::unique_ptr<uint64_t[]> recentSeq_{new uint64_t[kRecentSlots]()};
  std::atomic<uint32_t> closed_{0};
  std::atomic<int64_t> cWriteDelay{0};
  std::atomic<int32_t> cWriteDelayN{0};
  std::atomic<int32_t> inWritePaused{0};
  int64_t writeDelay = 0, writeDelayN = 0;  // token holder only
  // A count that many threads move and few read: one cell per thread slot, summed when read.
  class spreadCount {
   public:
    void add(int32_t d);
    int32_t load() const;

   private:
    struct alignas(64) cell {
      std::atomic<int32_t> n{0};
    };
    static constexpr size_t kCells = 16;
    cell cells_[kCells];
  };
  spreadCount aliveSnaps, aliveIters;
  std::atomic<uint32_t> memComp{0}, level0Comp{0}, nonLevel0Comp{0}, seekComp{0};
  std::chrono::steady_clock::time_point openedAt;

  // Guards mem_, frozenMem_, frozenSeq_ and the switch of the journal (journal_,
  // journalWriter_, journalFd_, frozenJournalFd_).
  std::shared_mutex memMu;
  memRef mem_;
  memRef frozenMem_;
  uint64_t frozenSeq_ = 0;
  std::unique_ptr<ptable::JournalWriter> journal_;
  std::unique_ptr<ptable::Writer> journalWriter_;
  ptable::FileDesc journalFd_, frozenJournalFd_;

  std::shared_ptr<memPool> memPool_;
  BatchPool batchPool_;

  // Guards the write token (tokenHeld_, readOnlyHeld_), the queue of writers (mergeQ_, and the
  // state of each) and the close of writes (writesClosed_ changes under it). Queued writers
  // wait on their own signal; Close waits on writeCv_ for the token and for inflight_, the
  // writes in flight, which is counted without the lock (beginWrite).
  adaptiveMutex writeMu_;
  std::condition_variable_any writeCv_;
  bool tokenHeld_ = false;
  bool readOnlyHeld_ = false;
  std::atomic<bool> writesClosed_{false};
  std::atomic<int> inflight_{0};
  std::deque<writeMerge*> mergeQ_;

  // Guards the command queues, the pause hand-shake, the error state and tasksClosed_; every
  // task and requester waits on compCv_.
  std::mutex compMu_;
  std::condition_variable compCv_;
  std::deque<cmd> mcompCmds_, tcompCmds_;
  // pauseReq_ changes under compMu_; the table compaction also reads it without the lock
  // between the entries of an output table.
  std::atomic<bool> pauseReq_{false};
  bool paused_ = false;
  enum { errNone, errTransient, errPersistent } errState_ = errNone;
  // Set once errState_ becomes errPersistent, which it then stays; read without the lock.
  std::atomic<bool> persistent_{false};
  Error compErr_;
  bool tasksClosed_ = false;

  // Orders the manifest commits of compactions and large-batch transactions.
  std::mutex compCommitLk;
  // Guards compStats_.
  std::mutex statMu_;
  std::vector<cStat> compStats_;
  // Guards snapsList_ and snapsFree_, and the change of a count to or from zero.
  adaptiveMutex snapsMu;
  std::list<snapshotElement> snapsList_;
  std::list<snapshotElement> snapsFree_;
  std::atomic<snapshotElement*> snapsBack_{nullptr};  // snapsList_'s last element, or none
  // Snapshots also hold their sequence in a pin, one per thread slot, free (0) or holding the
  // sequence plus one: a snapshot taken where the thread's pin is free shares no line with
  // other threads. A pin is set before the snapshot's sequence is read (both in the single
  // total order), and minSeq reads the sequence before the pins: a compaction that misses a
  // pin read a sequence no higher than that snapshot's.
  struct alignas(64) snapPin {
    std::atomic<uint64_t> v{0};
  };
  static constexpr size_t kSnapPins = 32;
  std::unique_ptr<snapPin[]> snapPins_{new snapPin[kSnapPins]};

  // Read views kept per thread, so that a point read takes no shared lock nor shared count.
  // Each thread uses one slot, picked once; a slot keeps its own references to the memory
  // tables and the version, taken again when memGen_ or the session's version number has
  // moved. One thread at a time uses a slot (state: 0 free, 1 in use, 3 in use and asked to
  // drop a replaced view when done); a thread finding its slot in use reads the slow way.
  // A change of view (viewChanged) drops the replaced views of free slots at once and asks
  // the slots in use to drop theirs, so that no replaced table or version outlives the reads
  // under way. Close takes every slot for good.
  struct alignas(64) viewSlot {
    std::atomic<int> state{0};
    uint64_t memGen = 0, vGen = 0;
    memRef em, fm;
    versionPtr v;             // referenced while held
    tOps::heldTables tables;  // of v, let go with it
  };
  static constexpr size_t kViewSlots = 32;
  std::unique_ptr<viewSlot[]> viewSlots_{new viewSlot[kViewSlots]};
  // Moves with every change of mem_ or frozenMem_ (under memMu).
  std::atomic<uint64_t> memGen_{1};
  // A slot holding the current view for this thread, or none: read the slow way.
  viewSlot* takeView();
  void releaseView(viewSlot* sl);
  bool viewStale(const viewSlot* sl) const {
    return !sl->v || sl->memGen != memGen_.load(std::memory_order_acquire) ||
           sl->vGen != s->versionGen();
  }
  static void dropView(viewSlot* sl);
  void viewChanged();
  void closeViews();

  // Transactions (db_transaction.cpp).
  Result<bool> checkKeyModify(std::string_view key, uint64_t seq);
  // A database iterator at seq over an extra memory table and extra tables (either may be
  // none) and, when engine is set, the engine's; err set: an empty iterator carrying it.
  std::unique_ptr<dbIter> newIterExtra(memDB* m, const tFiles* tables, bool engine, uint64_t seq,
                                       const ptable::Range* slice, const opt::ReadOptions* ro,
                                       const Error& err);
  // check runs with the write token held, before the hook hears of the transaction.
  Result<std::shared_ptr<largeTx>> openTransaction(const std::function<Status()>& check);
  Status writeLargeBatch(const Batch* b);
  Status waitCompaction();
  void discardOpenTransaction();
  // Guards tr_ (the open large-batch transaction) and trClosed_.
  std::mutex trMu_;
  std::weak_ptr<largeTx> tr_;
  bool trClosed_ = false;

  std::jthread mcompTask_, tcompTask_, drainTask_;
};

class dbIterImpl final : public dbIter {
 public:
  ~dbIterImpl() override { Release(); }
  bool First() override;
  bool Last() override;
  bool Seek(std::string_view key) override;
  bool Next() override;
  bool Prev() override;
  bool Valid() const override { return !err_ && (dir_ == 2 || dir_ == 3); }
  std::string_view Key() const override {
    return Valid() ? std::string_view(key_) : std::string_view();
  }
  std::string_view Value() const override {
    if (!Valid()) return std::string_view();
    return inPlace_ ? inPlaceValue_ : std::string_view(value_);
  }
  Error Err() const override { return err_; }
  void Release() override;
  void SetReleaser(std::function<void()> r) override;
  void SetHaskeyTypeDel(bool v) override { haskeyTypeDel_ = v; }

 private:
  friend class DBImpl;
  friend class dbSnapshot;
  bool next();
  bool prev();
  void sample(size_t keyLen);  // keyLen: the raw iterator's key size
  void sampleBytes(size_t n);  // n: the raw iterator's key and value size
  void takeErr();
  DBImpl* db_ = nullptr;
  ptable::IteratorPtr iter_;
  uint64_t seq_ = 0;
  bool strict_ = false;
  bool disableSampling_ = true;
  int64_t samplingGap_ = 0;
  int dir_ = 0;
  std::string key_, value_;
  // Walking forward, the value is the one the merged iterator is on (it stays there until
  // the next move), not a copy in value_: inPlaceValue_ views it.
  bool inPlace_ = false;
  std::string_view inPlaceValue_;
  Error err_;
  std::function<void()> releaser_;
  bool haskeyTypeDel_ = false;
  bool counted_ = false;
};

class dbSnapshot final : public Snapshot {
 public:
  ~dbSnapshot() override { Release(); }
  Result<std::string> Get(std::string_view key, const opt::ReadOptions* ro) override;
  Result<bool> Has(std::string_view key, const opt::ReadOptions* ro) override;
  std::unique_ptr<dbIter> NewIterator(const Range* r, const opt::ReadOptions* ro) override;
  void Release() override;
  std::string String() const override;

 private:
  friend class DBImpl;
  DBImpl* db_ = nullptr;
  snapshotElement* elem_ = nullptr;  // the snapshot holds either an element or a pin
  std::atomic<uint64_t>* pin_ = nullptr;
  uint64_t seq_ = 0;
  // Lets reads run together; Release waits for them.
  std::shared_mutex mu_;
  bool released_ = false;
};

// The prefix-scoped optimistic transaction (DB::InitLevelTx). The private writes wait in a
// memory table of its own.
class levelTx final : public LTr {
 public:
  ~levelTx() override;
  levelTx(const levelTx&) = delete;
  levelTx& operator=(const levelTx&) = delete;

  Status Commit() override;
  Status Delete(std::string_view key) override;
  // A missing key, or one deleted in this transaction, gives no value and no error.
  Result<std::optional<std::string>> Get(std::string_view key) override;
  // Keys start <= k < limit (an empty limit: every key of the prefix); the iterator stays
  // usable after the transaction ends, until it is released.
  std::unique_ptr<dbpub::IIterator> NewIterator(std::string_view start,
                                                std::string_view limit) override;
  // An empty value is committed as a deletion of the key.
  Status Put(std::string_view key, std::string_view value) override;
  Status Rollback() override;
  Status Write(const dbpub::BatchPuter& batch) override;

 private:
  friend class DBImpl;
  levelTx() = default;
  Status put(keyType kt, std::string_view key, std::string_view value);
  Status putLocked(keyType kt, std::string_view key, std::string_view value);
  // Ends the transaction once: releases the snapshot and the private table.
  void setDone();
  std::unique_ptr<Batch> buildBatch();
  Status commitLarge(std::unique_ptr<Batch> b);

  std::unique_ptr<Snapshot> snapshot;
  memRef mem;  // none for a read-only transaction
  DBImpl* db = nullptr;
  uint64_t seq = 0;  // numbers the private entries only
  std::string keyHead;
  uint64_t snapSeq = 0;  // the snapshot's sequence, for the conflict check
  uint64_t epoch = 0;    // the engine's memEpoch_ before the snapshot was taken
  // The keys read from the engine (not from the private table), for the commit's check.
  std::vector<DBImpl::txRead> reads;
  // Held by every operation for its whole run; guards the fields above and closed.
  std::mutex lock;
  bool closed = false;
};

// The large-batch transaction (transaction.h).
class largeTx final : public Transaction {
 public:
  ~largeTx() override;
  largeTx(const largeTx&) = delete;
  largeTx& operator=(const largeTx&) = delete;

  Result<std::string> Get(std::string_view key, const opt::ReadOptions* ro) override;
  Result<bool> Has(std::string_view key, const opt::ReadOptions* ro) override;
  std::unique_ptr<dbIter> NewIterator(const Range* r, const opt::ReadOptions* ro) override;
  Status Put(std::string_view key, std::string_view value, const opt::WriteOptions* wo) override;
  Status Delete(std::string_view key, const opt::WriteOptions* wo) override;
  Status Write(const Batch* b, const opt::WriteOptions* wo = nullptr) override;
  Status Commit() override;
  void Discard() override;

 private:
  friend class DBImpl;
  largeTx() = default;
  Status put(keyType kt, std::string_view key, std::string_view value);
  Result<std::string> get(std::string_view key, const opt::ReadOptions* ro, bool noValue,
                          bool* found);
  Status flush();
  uint64_t prevSubSeq(std::string_view ukey, uint64_t seq);
  void end();

  DBImpl* db = nullptr;
  // Reads share it; writes, Commit and Discard hold it alone. Guards everything below.
  std::shared_mutex lk;
  uint64_t seq = 0;  // of the last record written
  memRef mem;
  tFiles tables;  // in the order written
  std::string ikScratch;
  sessionRecord rec;
  cStatStaging stats;
  bool closed = false;
  bool commitFailed = false;  // a commit attempt failed: its record may be on the disk
};

// Opens the engine over a recovered or created session; the storage stays the caller's.
Result<std::unique_ptr<DB>> openDB(std::unique_ptr<session> s, LevelHooker* h);

}  // namespace tavmira::leveldb
