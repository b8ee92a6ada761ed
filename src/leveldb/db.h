// The engine's interface: one open engine over a storage directory, with its writes, point
// reads and sequence lookups, iterators and snapshots, transactions, reports and close. The
// state behind it is in db_impl.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "leveldb/errors.h"
#include "leveldb/hook.h"
#include "leveldb/opt/options.h"
#include "mimei/mmdb/dbpub/dbpub.h"
#include "platform/table/iterator.h"

namespace tavmira::leveldb {

class Batch;
class BatchPool;
class Transaction;
// The engine's prefix-scoped optimistic transaction (see DB::InitLevelTx).
namespace dbpub = tavmira::mimei::mmdb::dbpub;
using LTr = dbpub::IKvTx;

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

// A walk over user keys at one sequence, each key once with its newest visible value.
// Deletions are hidden unless SetHaskeyTypeDel shows them (as empty values). A released
// iterator answers false to every move and ErrReleasedIterator from Err. One task at a time.
class dbIter {
 public:
  virtual ~dbIter() = default;
  virtual bool First() = 0;
  virtual bool Last() = 0;
  // The first key at or after key.
  virtual bool Seek(std::string_view key) = 0;
  virtual bool Next() = 0;
  virtual bool Prev() = 0;
  virtual bool Valid() const = 0;
  // Views valid until the next move; empty when not Valid.
  virtual std::string_view Key() const = 0;
  virtual std::string_view Value() const = 0;
  // The error that stopped the walk, or none.
  virtual Error Err() const = 0;
  // Drops what the iterator holds and runs the releaser once; the destructor does it too.
  virtual void Release() = 0;
  // Runs once at Release; setting a second one, or one after Release, stops the program.
  virtual void SetReleaser(std::function<void()> r) = 0;
  virtual void SetHaskeyTypeDel(bool v) = 0;
};

// A read view fixed at the sequence it was taken at. Reads may run from any number of tasks;
// Release waits for them. After Release reads fail with ErrReleasedSnapshot; the snapshot
// must be released or destroyed before its engine.
class Snapshot {
 public:
  virtual ~Snapshot() = default;
  // The value; ErrEngineNotFound when the key is absent at the snapshot.
  virtual Result<std::string> Get(std::string_view key, const opt::ReadOptions* ro = nullptr) = 0;
  // Whether the key is present at the snapshot; errors other than absence are returned.
  virtual Result<bool> Has(std::string_view key, const opt::ReadOptions* ro = nullptr) = 0;
  // An iterator at the snapshot's sequence over r (none: every key); an error iterator when
  // released or closed.
  virtual std::unique_ptr<dbIter> NewIterator(const Range* r,
                                              const opt::ReadOptions* ro = nullptr) = 0;
  // Ends the snapshot; later calls do nothing.
  virtual void Release() = 0;
  virtual std::string String() const = 0;
};

// An open engine. Every operation is safe from any number of tasks; after Close (or on a
// closed engine) operations fail with ErrEngineClosed. The caller owns what it is given
// (iterators, snapshots, transactions) and ends it before destroying the engine.
class DB {
 public:
  // Closes the engine when still open.
  virtual ~DB() = default;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Stores the value under key (an empty value is stored as such). Writes of several tasks
  // may be merged into one journal record; wo's Sync makes it durable before returning.
  virtual Status Put(std::string_view key, std::string_view value,
                     const opt::WriteOptions* wo = nullptr) = 0;
  // Deletes key; deleting an absent key succeeds.
  virtual Status Delete(std::string_view key, const opt::WriteOptions* wo = nullptr) = 0;
  // Applies the batch atomically; an empty or absent batch does nothing. A batch larger than
  // the write buffer goes into level-0 tables as a large-batch transaction.
  virtual Status Write(const Batch* b, const opt::WriteOptions* wo = nullptr) = 0;
  // Compacts the tables holding keys of r (open bounds: all) and waits for it.
  virtual Status CompactRange(const Range& r) = 0;
  // Stops all writes for good: later writes fail with ErrEngineReadOnly; reads go on.
  virtual Status SetReadOnly() = 0;

  // The newest value of key; ErrEngineNotFound when it is absent or deleted.
  virtual Result<std::string> Get(std::string_view key, const opt::ReadOptions* ro = nullptr) = 0;
  // Whether key is present; errors other than absence are returned.
  virtual Result<bool> Has(std::string_view key, const opt::ReadOptions* ro = nullptr) = 0;
  struct SeqValue {
    uint64_t seq = 0, subSeq = 0;
    std::optional<std::string> value;
    Error err;
  };
  // The newest entry of key at seq (0: now) with its sequence and sub-sequence; flags: 1 the
  // memory tables, 2 the tables. Found nothing: seq 0. A deletion gives no value.
  virtual SeqValue GetSeqAndValue(std::string_view key, uint64_t seq, uint8_t flags) = 0;
  // The sequence of the last write stored.
  virtual uint64_t GetLastSeq() const = 0;
  // An iterator over r (none: every key) at the current sequence; an error iterator when
  // closed.
  virtual std::unique_ptr<dbIter> NewIterator(const Range* r,
                                              const opt::ReadOptions* ro = nullptr) = 0;
  // A read view at the current sequence.
  virtual Result<std::unique_ptr<Snapshot>> GetSnapshot() = 0;

  // An optimistic transaction over the keys that begin with keyHead. Reads see the engine as
  // it was at the start plus the transaction's own writes; Commit writes them as one batch
  // after checking that no other writer changed a key written here since the start
  // (dbpub::ErrTransactionModify otherwise). Keys carry no prefix; an empty value is
  // committed as a deletion. Destroying an open transaction rolls it back; it must end before
  // the engine. A read-only one refuses writes (dbpub::ErrWriteReadOnly).
  virtual Result<std::unique_ptr<LTr>> InitLevelTx(std::string_view keyHead, bool readOnly) = 0;
  // A large-batch transaction (transaction.h); it holds the write token until it ends.
  virtual Result<std::shared_ptr<Transaction>> OpenTransaction() = 0;

  // A report by name ("leveldb.stats", "leveldb.num-files-at-level<N>", ...);
  // ErrEngineNotFound for an unknown name.
  virtual Result<std::string> GetProperty(std::string_view name) = 0;
  // Fills s with the engine's counters.
  virtual Status Stats(DBStats* s) = 0;
  // The approximate stored size of each range, in the order given.
  virtual Result<Sizes> SizeOf(const std::vector<Range>& ranges) = 0;
  // Waits for writes in flight and the compaction tasks, then closes the journal, the
  // manifest and the storage the engine opened. The first error of the tasks is returned; a
  // second Close gives ErrEngineClosed.
  virtual Status Close() = 0;

  // The pool of reusable batches for single-record writes and merges.
  virtual BatchPool& GetBatchPool() = 0;

 protected:
  DB() = default;
};

// Opens (or creates) the engine in the directory; hook none installs the no-op hook. The
// hook is told the engine (SetDB) before the journals are replayed through it, and must
// outlive the engine.
Result<std::unique_ptr<DB>> OpenFileWithHooker(const std::string& path, const opt::Options* o,
                                               LevelHooker* hook);

}  // namespace tavmira::leveldb
