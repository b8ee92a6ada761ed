// Large-batch transactions of the engine: they write level-0 tables without the journal while
// they hold the write token. The prefix-scoped optimistic ones are DB::InitLevelTx's.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "leveldb/db.h"

namespace tavmira::leveldb {

// A large write straight into level-0 tables: records go into a memory table of the
// transaction, which is written out as a table whenever it fills; Commit adds all the tables
// in one manifest record. The write token is held from opening to the end, so no other write
// happens meanwhile; reads go on. Destroying an open transaction discards it; Close of the
// engine discards it too. Every operation on an ended one fails with errTransactionClosed.
class Transaction {
 public:
  virtual ~Transaction() = default;

  // Reads see the engine plus the transaction's own records.
  virtual Result<std::string> Get(std::string_view key, const opt::ReadOptions* ro = nullptr) = 0;
  virtual Result<bool> Has(std::string_view key, const opt::ReadOptions* ro = nullptr) = 0;
  virtual std::unique_ptr<dbIter> NewIterator(const Range* r,
                                              const opt::ReadOptions* ro = nullptr) = 0;
  // The write options are not used.
  virtual Status Put(std::string_view key, std::string_view value,
                     const opt::WriteOptions* wo = nullptr) = 0;
  virtual Status Delete(std::string_view key, const opt::WriteOptions* wo = nullptr) = 0;
  virtual Status Write(const Batch* b, const opt::WriteOptions* wo = nullptr) = 0;
  // A failed commit leaves the transaction open: commit again or discard it.
  virtual Status Commit() = 0;
  // Removes the tables written so far and ends the transaction; nothing for an ended one.
  virtual void Discard() = 0;
};

}  // namespace tavmira::leveldb
