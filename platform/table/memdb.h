// The skip-list memory table: one writer and many readers at once, ordered by a comparer.
// A put of a key that compares equal to a present one replaces its value.
#pragma once

#include <cstdint>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/table/comparer.h"
#include "platform/table/errors.h"
#include "platform/table/iterator.h"

namespace tavmira::platform::table {

class MemDB {
 public:
  MemDB(const Comparer* cmp, int64_t capacity);
  MemDB(const MemDB&) = delete;
  MemDB& operator=(const MemDB&) = delete;

  Status Put(std::string_view key, std::string_view value);
  // Removes the key itself (not a deletion record); ErrNotFound when absent.
  Status Delete(std::string_view key);
  bool Contains(std::string_view key) const;
  // The value of the key that compares equal; ErrNotFound when none.
  Result<std::string> Get(std::string_view key) const;
  // The first entry at or after key; ErrNotFound when none.
  Result<std::pair<std::string, std::string>> Find(std::string_view key) const;
  // Runs f(key, value) on the first entry at or after key under the table's lock, without
  // copying it; false (f not run) when there is none. f must not call into the table.
  template <class F>
  bool FindWith(std::string_view key, F&& f) const {
    std::shared_lock<std::shared_mutex> g(mu_);
    int n = FindGE(key, nullptr, nullptr);
    if (n == 0) return false;
    f(NodeKey(n), NodeValue(n));
    return true;
  }
  // The iterator reads the table live; the table must outlive it.
  IteratorPtr NewIterator(const Range* r) const;

  int64_t Capacity() const { return capacity_; }
  // Bytes of keys and values held.
  int64_t Size() const;
  int64_t Free() const;
  int Len() const;
  void Reset();
  const Comparer* Cmp() const { return cmp_; }

 private:
  friend class MemIter;
  static constexpr int kMaxHeight = 12;
  // A node: offset of its key and value in kv_, their lengths, the comparer's two order
  // prefix words of the key (compared before the key, so that most steps of a search touch
  // no key bytes), its height and its next nodes.
  enum { nKV = 0, nKey, nVal, nPrefix, nPrefix2, nHeight, nNext };

  // Index of the first node >= key (0 for none); prev filled when given. Caller holds mu_.
  int FindGE(std::string_view key, int* prev, bool* exact) const;
  // The order of node n's key against key, whose order prefix is kp.
  int CompareNode(int n, std::string_view key, const uint64_t kp[2]) const {
    auto np = static_cast<uint64_t>(nodes_[n + nPrefix]);
    if (np != kp[0]) return np < kp[0] ? -1 : 1;
    np = static_cast<uint64_t>(nodes_[n + nPrefix2]);
    if (np != kp[1]) return np < kp[1] ? -1 : 1;
    return cmp_->Compare(NodeKey(n), key);
  }
  int FindLT(std::string_view key) const;
  int FindLast() const;
  std::string_view NodeKey(int n) const {
    return std::string_view(kv_.data() + nodes_[n + nKV], static_cast<size_t>(nodes_[n + nKey]));
  }
  std::string_view NodeValue(int n) const {
    return std::string_view(kv_.data() + nodes_[n + nKV] + nodes_[n + nKey],
                            static_cast<size_t>(nodes_[n + nVal]));
  }
  int RandHeight();

  const Comparer* cmp_;
  int64_t capacity_;
  // Guards everything below: writers hold it alone, readers share it.
  mutable std::shared_mutex mu_;
  std::mt19937 rnd_{0xdeadbeef};
  std::vector<char> kv_;
  std::vector<int64_t> nodes_;
  int maxHeight_ = 1;
  // Counts removals of nodes (Delete, Reset): while it stands, a node an iterator is on is
  // still linked, and its successor is its next node.
  uint64_t gen_ = 0;
  int n_ = 0;
  int64_t kvSize_ = 0;
};

}  // namespace tavmira::platform::table
