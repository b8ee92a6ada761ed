// The in-memory cache: items with a lifespan each, a loader that fills a missing or expired
// key, integer counters, clearing by prefix, and a sweeper task that deletes expired items.
//
// Values are std::any. The cache makes no copy of what an item refers to: store a
// std::shared_ptr to share an object among its readers. Counters distinguish six integer
// kinds: Int (word-sized, long long), int32_t, int64_t, Uint (unsigned long long), uint32_t,
// uint64_t.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pub/err.h"

namespace tavmira::pub::cache {

using Int = long long;
using Uint = unsigned long long;
using Duration = std::chrono::nanoseconds;  // 0: never expires
using Loader = std::function<std::pair<std::any, Duration>()>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

class Cache {
 public:
  virtual ~Cache() = default;
  virtual Status CacheDecr(const std::string& key) = 0;
  virtual std::any CacheGet(const std::string& key, const Loader& loader = nullptr) = 0;
  virtual Status CacheIncr(const std::string& key) = 0;
  virtual Status CachePut(const std::string& key, std::any val, Duration lifespan) = 0;
  virtual Status ClearAll(std::string_view prefix) = 0;
  virtual Status Delete(const std::string& key) = 0;
  virtual std::vector<std::any> GetMulti(const std::vector<std::string>& keys) = 0;
  virtual bool IsExist(const std::string& key) = 0;
  virtual Status StartAndGC(std::string_view config) = 0;
};

using Instance = std::function<std::unique_ptr<Cache>()>;

// Registers an adapter; a second registration of a name is fatal.
void Register(const std::string& name, Instance make);

// A cache of the adapter, started with the configuration ({"interval":300} in the server).
Result<std::shared_ptr<Cache>> NewCache(const std::string& adapter, std::string_view config);

struct MemoryItem {
  std::any val;
  std::chrono::steady_clock::time_point createdTime;
  Duration lifespan{0};
};

class MemoryCache final : public Cache {
 public:
  explicit MemoryCache(Clock clock = nullptr);
  ~MemoryCache() override;  // ends the sweeper

  Status CacheDecr(const std::string& key) override;
  std::any CacheGet(const std::string& key, const Loader& loader = nullptr) override;
  Status CacheIncr(const std::string& key) override;
  Status CachePut(const std::string& key, std::any val, Duration lifespan) override;
  Status ClearAll(std::string_view prefix) override;
  Status Delete(const std::string& key) override;
  std::vector<std::any> GetMulti(const std::vector<std::string>& keys) override;
  bool IsExist(const std::string& key) override;
  Status StartAndGC(std::string_view config) override;

  int64_t Every() const { return every_; }
  // One pass of the sweeper, for tests.
  void Sweep();

 private:
  bool Expired(const MemoryItem& it) const;
  std::chrono::steady_clock::time_point Now() const;

  Clock clock_;
  mutable std::shared_mutex mu_;  // guards items_
  std::unordered_map<std::string, MemoryItem> items_;
  int64_t every_ = 0;
  std::mutex stop_mu_;  // pairs with stop_cv_: the sweepers' timed wait, cut short at destruction
  std::condition_variable_any stop_cv_;
  std::vector<std::jthread> sweepers_;
};

std::unique_ptr<Cache> NewMemoryCache();

}  // namespace tavmira::pub::cache
