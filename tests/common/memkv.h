// An in-memory IKvDb with real optimistic transactions, for tests and benchmarks of the
// database layer (the Redis-like databases above all) that need no engine. Every key keeps its
// versions (sequence, value or deletion); snapshots and transactions read at the sequence they were
// opened at. Reads of a transaction see its own writes; its iterators, like the engine's, see them
// only as they were when the iterator was made. A transaction commits only when no key it read or
// wrote got a newer version since it began; otherwise Commit fails with ErrTransactionModify. A
// pending empty value commits as a deletion, as the engine's transactions do.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mimei/mmdb/dbpub/dbpub.h"

namespace tavmira::mimei::mmdb::dbpub::memtest {

class MemKv : public dbpub::IKvDb, public std::enable_shared_from_this<MemKv> {
 public:
  struct Version {
    uint64_t seq = 0;
    std::optional<std::string> value;  // none: deleted at seq
  };
  using Pending = std::map<std::string, std::optional<std::string>, std::less<>>;  // none: delete

  static std::shared_ptr<MemKv> New() { return std::shared_ptr<MemKv>(new MemKv()); }

  pub::Status Delete(std::string_view key) override;
  pub::Result<std::optional<std::string>> Get(std::string_view key) override;
  std::unique_ptr<dbpub::IIterator> NewIterator(std::string_view start,
                                                std::string_view limit) override;
  pub::Status Put(std::string_view key, std::string_view value) override;
  pub::Status Write(const dbpub::BatchPuter& batch) override;
  pub::Result<std::unique_ptr<dbpub::ISnapshot>> NewSnapshot() override;
  pub::Result<std::unique_ptr<dbpub::IKvTx>> OpenTransaction(bool readOnly) override;

  // Called at every transaction commit before the conflict test, outside the store's lock:
  // tests use it to slip in a competing write.
  void SetBeforeCommit(std::function<void()> fn) { beforeCommit_ = std::move(fn); }
  // Number of keys holding a value now.
  size_t Size();
  // Copy of every live key and value, in key order.
  std::map<std::string, std::string> Dump();

  // Internal to the implementation (views and transactions).
  uint64_t Acquire();           // registers a reader at the current sequence
  void Hold(uint64_t s);        // registers one more reader at s (s already held)
  void ReleaseSeq(uint64_t s);  // ends it
  std::optional<std::string> GetAt(std::string_view key, uint64_t seq);
  // The first (forward) or last (backward) key holding a value at seq that lies strictly after
  // (or before) `from` when `strict`, else at or after it; bounded by [start, limit).
  // With `top` the walk backward starts above every key.
  std::optional<std::pair<std::string, std::string>> Step(std::string_view from, bool strict,
                                                          bool forward, bool top,
                                                          std::string_view start,
                                                          std::string_view limit, uint64_t seq);
  pub::Status CommitPending(uint64_t startSeq, const std::set<std::string, std::less<>>& read,
                            const Pending& writes);

 private:
  MemKv() = default;
  void ApplyLocked(const std::string& key, std::optional<std::string> value, uint64_t seq);

  std::shared_mutex mu_;  // guards data_, seq_ and readers_
  std::map<std::string, std::vector<Version>, std::less<>> data_;
  uint64_t seq_ = 0;
  std::multiset<uint64_t> readers_;  // sequences of open snapshots and transactions
  std::function<void()> beforeCommit_;
};

}  // namespace tavmira::mimei::mmdb::dbpub::memtest
