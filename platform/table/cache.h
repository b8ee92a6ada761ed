// A cache with namespaces, least-recently-used eviction by charge and delete actions that
// run once the last user of an entry lets go. It holds open tables and table blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/table/errors.h"

namespace tavmira::platform::table {

class Cache;

namespace cachedetail {
struct Node;
struct Core;
}  // namespace cachedetail

// A hold on one cached value; releasing it (or destroying it) lets the entry go.
class CacheHandle {
 public:
  CacheHandle() = default;
  CacheHandle(CacheHandle&& o) noexcept { *this = std::move(o); }
  CacheHandle& operator=(CacheHandle&& o) noexcept;
  CacheHandle(const CacheHandle&) = delete;
  CacheHandle& operator=(const CacheHandle&) = delete;
  ~CacheHandle() { Release(); }

  explicit operator bool() const { return node_ != nullptr; }
  const std::shared_ptr<void>& Value() const;
  template <class T>
  T* Get() const {
    return static_cast<T*>(Value().get());
  }
  void Release();

 private:
  friend class Cache;
  std::shared_ptr<cachedetail::Core> core_;
  std::shared_ptr<cachedetail::Node> node_;
};

class Cache {
 public:
  // capacity: the total charge kept of entries nobody uses; 0 keeps an entry only while it
  // is used. shards (a power of two): parts with a lock and an eviction order of their own,
  // each keeping its share of the capacity, so that lookups of different entries seldom
  // meet; one keeps a single order over all entries.
  explicit Cache(int64_t capacity, int shards = 1);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // A loader gives the charge and the value; a null value is not kept.
  using Loader = std::function<Result<std::pair<int64_t, std::shared_ptr<void>>>()>;

  // The entry of (ns, key), loaded when absent (with no loader, only a lookup). An empty
  // handle without error: absent (no loader), not kept, or the cache is closed.
  Result<CacheHandle> Get(uint64_t ns, uint64_t key, const Loader& loader);
  // Removes the entry; onDel runs at once when it is absent, else when its last handle goes.
  void Delete(uint64_t ns, uint64_t key, std::function<void()> onDel);
  // Removes every entry of a namespace.
  void EvictNS(uint64_t ns);
  void EvictAll();
  // Drops every entry and turns later lookups away. Values still held stay alive for their
  // holders and go with the last handle.
  void Close();
  // Drops every entry; the cache stays usable.
  void CloseWeak() { EvictAll(); }
  int64_t Size() const;      // total charge
  int64_t Capacity() const;  // as given
  int Nodes() const;         // entries held

 private:
  const std::shared_ptr<cachedetail::Core>& shardOf(uint64_t ns, uint64_t key) const;
  int64_t capacity_;
  int shift_;  // 64 - log2 of the shard count (64 with one)
  std::vector<std::shared_ptr<cachedetail::Core>> shards_;
};

}  // namespace tavmira::platform::table
