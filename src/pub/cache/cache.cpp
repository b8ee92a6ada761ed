// The in-memory cache: items with lifespans, loaders for missing keys, counters, clearing by
// prefix, and the sweeper task.
#include "pub/cache/cache.h"

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "pub/format.h"

namespace tavmira::pub::cache {

namespace {
// guards Registry(); filled at start-up
std::mutex registry_mu;
// The map is allocated once and never freed, so Register can run from static initialisers in any
// order and lookups stay valid during shutdown.
std::map<std::string, Instance>& Registry() {
  static auto* m = new std::map<std::string, Instance>();
  return *m;
}
const bool registered = [] {
  Register("memory", [] { return NewMemoryCache(); });
  return true;
}();

const Error& ErrKeyNotExist() {
  static const Error e = Error::New("key not exist");
  return e;
}

// The pointer form of any_cast gives null unless the stored type is exactly T, so a mismatch
// returns false and leaves v alone for the next kind to be tried.
template <class T>
bool Step(std::any& v, int delta) {
  if (auto* p = std::any_cast<T>(&v)) {
    *p = T(*p + T(delta));  // wraps at the kind's bounds (unsigned arithmetic for unsigned kinds)
    return true;
  }
  return false;
}
// For int32_t, 2147483647 plus 1 becomes 2147483648 as unsigned and is stored as -2147483648. A
// delta of -1 converts to the largest U, so 5 becomes 4 modulo 2^32.
template <class T>
bool StepSigned(std::any& v, int delta) {
  if (auto* p = std::any_cast<T>(&v)) {
    using U = std::make_unsigned_t<T>;
    *p = T(U(*p) + U(delta));  // wraps without undefined behaviour
    return true;
  }
  return false;
}
}  // namespace

void Register(const std::string& name, Instance make) {
  std::lock_guard lk(registry_mu);
  // An empty factory ends the process just as a duplicate name does, so every stored entry is
  // callable.
  if (!make || Registry().count(name)) {
    std::fprintf(stderr, "cache: Register called twice for adapter %s\n", name.c_str());
    std::abort();
  }
  Registry()[name] = std::move(make);
}

Result<std::shared_ptr<Cache>> NewCache(const std::string& adapter, std::string_view config) {
  (void)registered;
  Instance make;
  {
    std::lock_guard lk(registry_mu);
    auto it = Registry().find(adapter);
    if (it == Registry().end())
      return Fail(Errorf("cache: unknown adapter name %q (forgot to import?)", adapter));
    // The factory is copied out so that it runs after the lock is released; one that calls
    // Register would otherwise deadlock.
    make = it->second;
  }
  std::shared_ptr<Cache> c = make();
  if (auto s = c->StartAndGC(config); !s) return Fail(s.error());
  return c;
}

std::unique_ptr<Cache> NewMemoryCache() { return std::make_unique<MemoryCache>(); }

MemoryCache::MemoryCache(Clock clock) : clock_(std::move(clock)) {}

MemoryCache::~MemoryCache() {
  // Every sweeper is told to stop before the first join, so their shutdowns overlap. Joining here
  // in the body keeps the map, mutexes and condition variable alive until no thread uses them.
  for (auto& t : sweepers_) t.request_stop();
  stop_cv_.notify_all();
  sweepers_.clear();  // joins
}

std::chrono::steady_clock::time_point MemoryCache::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool MemoryCache::Expired(const MemoryItem& it) const {
  // A zero lifespan means the item never expires. The comparison is strict: a 10 s item is still
  // live at an age of exactly 10 s.
  return it.lifespan != Duration(0) && Now() - it.createdTime > it.lifespan;
}

std::any MemoryCache::CacheGet(const std::string& key, const Loader& loader) {
  {
    std::shared_lock lk(mu_);
    auto it = items_.find(key);
    // An expired item counts as a miss but stays in the map, since a shared lock does not permit
    // erasing.
    if (it != items_.end() && !Expired(it->second)) return it->second.val;
  }
  if (!loader) return {};
  auto [val, life] = loader();  // no lock held: a loader may use the cache
  // An empty result is not stored, so the next request for the key runs its loader again. A stored
  // item's lifespan counts from after the load.
  if (val.has_value()) {
    std::unique_lock lk(mu_);
    items_[key] = MemoryItem{val, Now(), life};
  }
  return val;
}

std::vector<std::any> MemoryCache::GetMulti(const std::vector<std::string>& keys) {
  std::vector<std::any> out;
  out.reserve(keys.size());
  // Without a loader a miss yields an empty any, which keeps results aligned with keys. The lock
  // is taken per key, so the results are not one snapshot.
  for (const auto& k : keys) out.push_back(CacheGet(k));
  return out;
}

Status MemoryCache::CachePut(const std::string& key, std::any val, Duration lifespan) {
  std::unique_lock lk(mu_);
  items_[key] = MemoryItem{std::move(val), Now(), lifespan};
  return {};
}

Status MemoryCache::Delete(const std::string& key) {
  std::unique_lock lk(mu_);
  if (items_.erase(key) == 0) return Fail(ErrKeyNotExist());
  return {};
}

Status MemoryCache::CacheIncr(const std::string& key) {
  std::unique_lock lk(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return Fail(ErrKeyNotExist());
  std::any& v = it->second.val;
  // The chain stops at the first matching type, so the value steps once even if Int or Uint
  // aliases a fixed-width type. The creation time is untouched, so counting does not prolong an
  // item's life.
  if (StepSigned<Int>(v, 1) || StepSigned<int32_t>(v, 1) || StepSigned<int64_t>(v, 1) ||
      Step<Uint>(v, 1) || Step<uint32_t>(v, 1) || Step<uint64_t>(v, 1))
    return {};
  return FailText("item val is not (u)int (u)int32 (u)int64");
}

Status MemoryCache::CacheDecr(const std::string& key) {
  std::unique_lock lk(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return Fail(ErrKeyNotExist());
  std::any& v = it->second.val;
  if (StepSigned<Int>(v, -1) || StepSigned<int32_t>(v, -1) || StepSigned<int64_t>(v, -1)) return {};
  auto dec = [&]<class T>(T* p) -> Status {
    // Unsigned kinds refuse to go below zero and keep their value, where a plain decrement would
    // wrap to the maximum.
    if (*p == 0) return FailText("item val is less than 0");
    --*p;
    return {};
  };
  if (auto* p = std::any_cast<Uint>(&v)) return dec(p);
  if (auto* p = std::any_cast<uint32_t>(&v)) return dec(p);
  if (auto* p = std::any_cast<uint64_t>(&v)) return dec(p);
  return FailText("item val is not int int64 int32");
}

bool MemoryCache::IsExist(const std::string& key) {
  std::shared_lock lk(mu_);
  auto it = items_.find(key);
  return it != items_.end() && !Expired(it->second);
}

Status MemoryCache::ClearAll(std::string_view prefix) {
  std::unique_lock lk(mu_);
  if (prefix.empty()) {
    items_.clear();
    return {};
  }
  std::erase_if(items_, [&](const auto& kv) { return kv.first.starts_with(prefix); });
  return {};
}

Status MemoryCache::StartAndGC(std::string_view config) {
  int64_t interval = 60;
  // The final false turns off exceptions: malformed text gives a discarded value and the default
  // of 60 stands. {"interval":5} gives 5, while {"interval":"5"} keeps 60.
  auto j = nlohmann::json::parse(config.begin(), config.end(), nullptr, false);
  if (!j.is_discarded() && j.is_object() && j.contains("interval") &&
      j["interval"].is_number_integer())
    interval = j["interval"].get<int64_t>();
  every_ = interval;
  // With no sweeper, expired items are still hidden from reads but occupy memory until overwritten
  // or removed.
  if (interval <= 0) return {};
  auto dur = std::chrono::seconds(interval);
  sweepers_.emplace_back([this, dur](std::stop_token st) {
    while (!st.stop_requested()) {
      {
        std::unique_lock lk(stop_mu_);
        // The predicate is always false, so spurious wakeups go back to waiting; only the timeout
        // or a stop request ends the wait.
        stop_cv_.wait_for(lk, st, dur, [] { return false; });
      }
      if (st.stop_requested()) return;
      Sweep();
    }
  });
  return {};
}

void MemoryCache::Sweep() {
  std::vector<std::string> keys;
  {
    std::shared_lock lk(mu_);
    keys.reserve(items_.size());
    for (const auto& [k, v] : items_) keys.push_back(k);
  }
  for (const auto& k : keys) {
    std::unique_lock lk(mu_);  // one key at a time, so readers are never held up for a pass
    auto it = items_.find(k);
    // The key is looked up and tested again because it may have been deleted or given a fresh
    // value since the keys were copied.
    if (it != items_.end() && Expired(it->second)) items_.erase(it);
  }
}

}  // namespace tavmira::pub::cache
