// How the rest of the system sees an ordered key-value database, whatever store is behind it:
// database managers that select named databases, databases with reads, writes, batches,
// iterators, snapshots and transactions, and the registry of store kinds.
//
// Byte strings. Keys and values are raw bytes held in std::string (no text meaning, any byte
// allowed, NUL included) and passed in as std::string_view. Where "no value" must be told
// apart from an empty value (Get of a missing key, a deleted batch entry, an absent range
// bound) the type is std::optional<std::string>. Views returned by iterators stay valid until
// the iterator moves or is destroyed. Keys compare byte-wise as unsigned bytes, a key that is
// a prefix of another sorting first (std::string_view's compare does exactly this).
//
// Resources. Iterators, snapshots and transactions are returned as std::unique_ptr and are
// released when destroyed; Release() ends them early and may be called more than once. A
// transaction destroyed without Commit or Rollback is rolled back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "pub/err.h"

namespace tavmira::mimei::mmdb::dbpub {

using pub::Error;
using pub::Result;
using pub::Status;

// Plain errors, compared by identity with Error::Is.
inline const Error ErrTransactionModify = pub::NewPlain("Transaction modify");
// Every operation on a transaction that has ended (the engine's text, shared by every store).
inline const Error ErrTransactionClosed = pub::NewPlain("leveldb: transaction already closed");
inline const Error ErrWriteReadOnly = pub::NewPlain("write not support in readonly mode");
inline const Error ErrDataType = pub::NewPlain("error data type");

// ---- records ----

struct FVPair {
  std::string Field;
  std::string Value;
  friend bool operator==(const FVPair&, const FVPair&) = default;
};

struct KVPair {
  std::string Key;
  std::string Value;
  friend bool operator==(const KVPair&, const KVPair&) = default;
};

struct ScorePair {
  int64_t Score = 0;
  std::string Member;
  friend bool operator==(const ScorePair&, const ScorePair&) = default;
};

// Offset and count of a limited iteration (see LimitIterator).
struct Limit {
  int64_t Offset = 0;
  int64_t Count = 0;
};

// Bounds of a ranged iteration (see RangeIterator). An absent bound is no bound; an empty
// bound is a bound.
struct Range {
  static constexpr uint8_t kMinExcluded = 0x01;
  static constexpr uint8_t kMaxExcluded = 0x10;

  std::optional<std::string> Min;
  std::optional<std::string> Max;
  uint8_t Type = 0;  // 0x00 both included, 0x01 Min excluded, 0x10 Max excluded, 0x11 both
};

// A Redis-like data type.
enum class DataType : uint8_t { KV = 0, LIST = 1, HASH = 2, SET = 3, ZSET = 4 };
// "KV", "LIST", "HASH", "SET", "ZSET", or "unknown" for any other byte.
std::string_view String(DataType t);

// ---- iterators ----

// An ordered iterator. A new iterator stands before its first entry; First, Last or Seek
// position it. Every move returns whether it then stands on an entry (the answer of Valid).
class IIterator0 {
 public:
  virtual ~IIterator0() = default;
  virtual pub::Error Error() = 0;  // the first failure met, none otherwise
  virtual bool First() = 0;
  virtual std::string_view Key() = 0;  // of the current entry; empty when not on one
  virtual bool Last() = 0;
  virtual bool Next() = 0;
  virtual bool Prev() = 0;
  virtual void Release() = 0;
  virtual bool Seek(std::string_view key) = 0;  // first entry whose key is not less than key
  virtual bool Valid() = 0;
  virtual std::string_view Value() = 0;
};

// An iterator that also reports the sequence under which the store recorded each entry.
class IIterator : public IIterator0 {
 public:
  virtual uint64_t Seq() = 0;
};

// ---- views, databases, transactions ----

class BatchPuter {
 public:
  virtual ~BatchPuter() = default;
  virtual void Delete(std::string_view key) = 0;
  virtual void Put(std::string_view key, std::string value) = 0;
  // Calls fn once per key with the recorded value (none for a deletion), in no fixed order;
  // stops at and returns the first error. The key view is valid during the call only.
  virtual Status Range(
      const std::function<Status(std::string_view key, const std::optional<std::string>& value)>&
          fn) const = 0;
};

class IKvDbReadApi {
 public:
  virtual ~IKvDbReadApi() = default;
  // A missing key gives no value and no error.
  virtual Result<std::optional<std::string>> Get(std::string_view key) = 0;
  // Keys k with start <= k < limit; an empty start begins at the first key, an empty limit
  // runs to the last key. Never null: failures show through the iterator's Error.
  virtual std::unique_ptr<IIterator> NewIterator(std::string_view start,
                                                 std::string_view limit) = 0;
};

// What a body run inside a view or a transaction sees.
class IKvDbApi : public IKvDbReadApi {
 public:
  virtual Status Delete(std::string_view key) = 0;  // a missing key is no error
  virtual Status Put(std::string_view key, std::string_view value) = 0;
  // All operations of the batch in one step of the store: all visible afterwards or none.
  virtual Status Write(const BatchPuter& batch) = 0;
};

class ISnapshot : public IKvDbReadApi {
 public:
  virtual void Release() = 0;
};

// An optimistic transaction over one database. A read-only one refuses writes with
// ErrWriteReadOnly; Commit fails with ErrTransactionModify when another writer changed one of
// its keys after it began. Commit or Rollback ends it.
class IKvTx : public IKvDbApi {
 public:
  virtual Status Commit() = 0;
  virtual Status Rollback() = 0;
};

class IKvDb : public IKvDbApi {
 public:
  // A read-only view frozen at the moment of the call.
  virtual Result<std::unique_ptr<ISnapshot>> NewSnapshot() = 0;
  virtual Result<std::unique_ptr<IKvTx>> OpenTransaction(bool readOnly) = 0;
};

// Offered by databases whose plain write of one record stores what a transaction holding
// only that write would commit (the same records, numbers and change-log entries): a
// command that writes without reading first then needs no transaction. Ask with
// dynamic_cast.
class BlindWriter {
 public:
  virtual ~BlindWriter() = default;
  // An empty value deletes the key, as a transaction's commit does.
  virtual Status BlindPut(std::string_view key, std::string_view value) = 0;
};

// Offered by databases that take one write larger than memory: fill gives its records one by
// one through w (its reads see the database as it was), the store keeps them outside memory,
// and all are visible afterwards or none. No other write runs meanwhile. Ask with
// dynamic_cast.
class LargeWriter {
 public:
  virtual ~LargeWriter() = default;
  virtual Status WriteLarge(const std::function<Status(IKvDbApi& w)>& fill) = 0;
};

// Offered by databases whose snapshots and transactions keep the store itself alive: these
// ones do not, which spares a count shared by every thread. For a caller that holds the
// database for as long as they live (a command reading or writing within one call). Ask
// with dynamic_cast.
class ScopedOpener {
 public:
  virtual ~ScopedOpener() = default;
  virtual Result<std::unique_ptr<ISnapshot>> NewScopedSnapshot() = 0;
  virtual Result<std::unique_ptr<IKvTx>> OpenScopedTransaction(bool readOnly) = 0;
};

// Offered by databases that know their last sequence; ask with dynamic_cast.
class LastSeqGetter {
 public:
  virtual ~LastSeqGetter() = default;
  virtual Result<uint64_t> GetLastSeq() = 0;
};

// Offered by databases that map their stored files; ask with dynamic_cast. Drops from the
// process the pages that reads mapped in; later reads stay correct. A long scan calls it
// between its batches so that the files it passed do not stay resident.
class ReadPageReleaser {
 public:
  virtual ~ReadPageReleaser() = default;
  virtual void ReleaseReadPages() = 0;
};

class LastSeqSetter {
 public:
  virtual ~LastSeqSetter() = default;
  virtual Status SetLastSeq(std::string_view name, uint64_t seq) = 0;
};

class RestoreSeqSetter {
 public:
  virtual ~RestoreSeqSetter() = default;
  virtual Status SetRestoreSeq(std::string_view name, uint64_t seq) = 0;
};

using RangeDBFunc =
    std::function<Status(uint64_t seq, std::string_view key, std::string_view value)>;
using RangeUpdateFunc = std::function<Status(uint64_t seq, std::string_view key)>;

// A database frozen together with its change log, so that a backup copies one consistent
// state: the changes up to LastSeq and no later ones, with the values they had then.
class IChangeSnapshot : public ISnapshot {
 public:
  // The highest sub-sequence of the frozen change log, 0 when it is empty.
  virtual uint64_t LastSeq() const = 0;
  // As IDBMangaer::RangeUpdateInfo, over the frozen change log.
  virtual Result<uint64_t> RangeUpdateInfo(uint64_t from, uint64_t to,
                                           const RangeUpdateFunc& fn) = 0;
};

// Offered by databases that can freeze their change log with their keys; ask with
// dynamic_cast.
class ChangeSnapshotter {
 public:
  virtual ~ChangeSnapshotter() = default;
  virtual Result<std::unique_ptr<IChangeSnapshot>> NewChangeSnapshot() = 0;
};

class IDBMangaer {
 public:
  virtual ~IDBMangaer() = default;
  // Closes the manager and every database it opened.
  virtual Status Close() = 0;
  // Calls fn for every key of the named database in key order; stops at and returns fn's
  // first error; gives the database's last sequence.
  virtual Result<uint64_t> RangeDB(std::string_view name, const RangeDBFunc& fn) = 0;
  // Calls fn for each change of the named database with a sequence in [from, to), in sequence
  // order (to 0: no upper bound); stops at and returns fn's first error; gives the last
  // sequence visited, 0 when none.
  virtual Result<uint64_t> RangeUpdateInfo(std::string_view name, uint64_t from, uint64_t to,
                                           const RangeUpdateFunc& fn) = 0;
  // The named database; when it does not exist, mustExist gives the error "not exist",
  // otherwise it is created. The manager keeps the database; users share it.
  virtual Result<std::shared_ptr<IKvDb>> Select(std::string_view name, bool mustExist) = 0;
};

// ---- records with operations ----

// A write batch: each key holds only its last operation. Not for several tasks at once.
class Batch : public BatchPuter {
 public:
  void Delete(std::string_view key) override;
  void Put(std::string_view key, std::string value) override;
  Status Range(
      const std::function<Status(std::string_view key, const std::optional<std::string>& value)>&
          fn) const override;

  size_t size() const { return kv_.size(); }

 private:
  std::unordered_map<std::string, std::optional<std::string>> kv_;
};

// A read-only view usable where an IKvDbApi is expected: reads go to the wrapped view,
// writes change nothing and return ErrWriteReadOnly.
class KvDbReadApi : public IKvDbApi {
 public:
  // Borrows the view, which must outlive this object.
  explicit KvDbReadApi(IKvDbReadApi& view) : view_(&view) {}
  // Owns the view (a snapshot, typically) and releases it when destroyed.
  explicit KvDbReadApi(std::unique_ptr<IKvDbReadApi> view)
      : owned_(std::move(view)), view_(owned_.get()) {}

  Result<std::optional<std::string>> Get(std::string_view key) override { return view_->Get(key); }
  std::unique_ptr<IIterator> NewIterator(std::string_view start, std::string_view limit) override {
    return view_->NewIterator(start, limit);
  }
  Status Delete(std::string_view) override { return pub::Fail(ErrWriteReadOnly); }
  Status Put(std::string_view, std::string_view) override { return pub::Fail(ErrWriteReadOnly); }
  Status Write(const BatchPuter&) override { return pub::Fail(ErrWriteReadOnly); }

  // The wrapped view when it is a snapshot, null otherwise.
  ISnapshot* Snapshot() const { return dynamic_cast<ISnapshot*>(view_); }

 private:
  std::unique_ptr<IKvDbReadApi> owned_;
  IKvDbReadApi* view_;
};

// ---- engine registry ----

// Opens a database manager in a directory.
using FuncOpenDatabase = std::function<Result<std::shared_ptr<IDBMangaer>>(std::string_view path)>;

// Enters a store kind ("level", "bolt"). Called by the start-up steps of the store packages,
// before any task runs; the registry is read without a lock afterwards. Registering a kind a
// second time stops the program.
void RegisterDBEngine(std::string_view kind, FuncOpenDatabase open);

// Opens a manager of the registered kind; a kind nobody registered stops the program with
// "<kind> no support".
Result<std::shared_ptr<IDBMangaer>> OpenDBMangaer(std::string_view kind, std::string_view path);

}  // namespace tavmira::mimei::mmdb::dbpub
