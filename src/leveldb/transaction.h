// Transactions of the engine: prefix-scoped optimistic transactions (LTr) over the keys of one
// logical database, and large-batch transactions (Transaction) that write level-0 tables
// without the journal while they hold the write token.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "leveldb/db.h"
#include "mimei/mmdb/dbpub/dbpub.h"

namespace tavmira::leveldb {

namespace dbpub = tavmira::mimei::mmdb::dbpub;

// An optimistic transaction over the keys that begin with its prefix. Reads see the engine as
// it was at the start plus the transaction's own writes, which wait in a private memory table;
// Commit writes them as one batch after checking that no other writer changed one of the keys
// written here since the start (dbpub::ErrTransactionModify otherwise). Keys given to and
// returned by it carry no prefix. Destroying an open transaction rolls it back; it must be
// ended before its engine is destroyed.
class LTr : public dbpub::IKvTx {
 public:
  ~LTr() override;
  LTr(const LTr&) = delete;
  LTr& operator=(const LTr&) = delete;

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
  friend class DB;
  LTr() = default;
  Status put(keyType kt, std::string_view key, std::string_view value);
  Status putLocked(keyType kt, std::string_view key, std::string_view value);
  // Ends the transaction once: releases the snapshot and the private table.
  void setDone();
  std::unique_ptr<Batch> buildBatch();
  Status commitLarge(std::unique_ptr<Batch> b);

  std::unique_ptr<Snapshot> snapshot;
  memDB* mem = nullptr;  // none for a read-only transaction
  DB* db = nullptr;
  uint64_t seq = 0;  // numbers the private entries only
  std::string keyHead;
  uint64_t snapSeq = 0;  // the snapshot's sequence, for the conflict check
  // Held by every operation for its whole run; guards the fields above and closed.
  std::mutex lock;
  bool closed = false;
};

// A large write straight into level-0 tables: records go into a memory table of the
// transaction, which is written out as a table whenever it fills; Commit adds all the tables
// in one manifest record. The write token is held from opening to the end, so no other write
// happens meanwhile; reads go on. Destroying an open transaction discards it; Close of the
// engine discards it too.
class Transaction {
 public:
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Result<std::string> Get(std::string_view key, const opt::ReadOptions* ro = nullptr);
  Result<bool> Has(std::string_view key, const opt::ReadOptions* ro = nullptr);
  std::unique_ptr<dbIter> NewIterator(const Range* r, const opt::ReadOptions* ro = nullptr);
  // The write options are not used.
  Status Put(std::string_view key, std::string_view value, const opt::WriteOptions* wo = nullptr);
  Status Delete(std::string_view key, const opt::WriteOptions* wo = nullptr);
  Status Write(const Batch* b, const opt::WriteOptions* wo = nullptr);
  // A failed commit leaves the transaction open: commit again or discard it.
  Status Commit();
  // Removes the tables written so far and ends the transaction; nothing for an ended one.
  void Discard();

 private:
  friend class DB;
  Transaction() = default;
  Status put(keyType kt, std::string_view key, std::string_view value);
  Result<std::string> get(std::string_view key, const opt::ReadOptions* ro, bool noValue,
                          bool* found);
  Status flush();
  uint64_t prevSubSeq(std::string_view ukey, uint64_t seq);
  void end();

  DB* db = nullptr;
  // Reads share it; writes, Commit and Discard hold it alone. Guards everything below.
  std::shared_mutex lk;
  uint64_t seq = 0;  // of the last record written
  memDB* mem = nullptr;
  tFiles tables;  // in the order written
  std::string ikScratch;
  sessionRecord rec;
  cStatStaging stats;
  bool closed = false;
};

}  // namespace tavmira::leveldb
