// Turns for the writers of one record inside the node: a command's optimistic transaction
// takes the stripes of the records it writes before it commits and keeps them for its
// retries, so two commands of the node never make each other's commit fail.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "mimei/mmdb/dbpub/dbpub.h"

namespace tavmira::mimei::mmdb::redis::detail {

// The command's key a record of the layout belongs to (a hash's field record and its size
// record share the hash's key); a record of no known layout stands for itself.
std::string_view UserKeyOf(std::string_view record);

// A fixed table of mutexes; the stripe of a record follows its database and its command's key.
class KeyStripes {
 public:
  static constexpr size_t kCount = 1024;
  static KeyStripes& Shared();
  static size_t Of(const void* db, std::string_view record);
  std::mutex& At(size_t i) { return mu_[i]; }

 private:
  std::array<std::mutex, kCount> mu_;  // each guards the commits of the records hashed to it
};

// Stripes held by one writer. They are always taken together in ascending order, so writers
// of several keys, and writers that need more stripes on a retry, never deadlock.
class StripeHold {
 public:
  StripeHold() = default;
  StripeHold(const StripeHold&) = delete;
  StripeHold& operator=(const StripeHold&) = delete;
  ~StripeHold() { Release(); }
  // Whether every stripe of want (sorted, unique) is held.
  bool Covers(const std::vector<size_t>& want) const;
  // Holds the stripes held so far and those of want; waits for their writers first.
  void Take(const std::vector<size_t>& want);
  void Release();

 private:
  std::vector<size_t> held_;  // sorted, unique
};

// A transaction that notes the stripes of the keys read and written through it.
class RecordingTx : public dbpub::IKvTx {
 public:
  RecordingTx(std::unique_ptr<dbpub::IKvTx> tx, const void* db) : tx_(std::move(tx)), db_(db) {}
  // A key read counts as well: a store may refuse a commit when a key it read has changed.
  Result<std::optional<std::string>> Get(std::string_view key) override {
    note(key);
    return tx_->Get(key);
  }
  // A walk covers the key its start belongs to: the walks of the layout stay in one key.
  std::unique_ptr<dbpub::IIterator> NewIterator(std::string_view start,
                                                std::string_view limit) override {
    note(start);
    return tx_->NewIterator(start, limit);
  }
  Status Delete(std::string_view key) override;
  Status Put(std::string_view key, std::string_view value) override;
  Status Write(const dbpub::BatchPuter& batch) override;
  Status Commit() override { return tx_->Commit(); }
  Status Rollback() override { return tx_->Rollback(); }
  // The stripes written so far, sorted and unique.
  const std::vector<size_t>& Stripes();

 private:
  void note(std::string_view key) { stripes_.push_back(KeyStripes::Of(db_, key)); }
  std::unique_ptr<dbpub::IKvTx> tx_;
  const void* db_;
  std::vector<size_t> stripes_;
};

}  // namespace tavmira::mimei::mmdb::redis::detail
