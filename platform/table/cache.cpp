// The namespaced cache of open tables and blocks: charge-bounded LRU eviction, handles that
// keep an entry alive, and delete actions run when the last handle goes.
#include "platform/table/cache.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <vector>

#include "platform/table/mutex.h"

namespace tavmira::platform::table {
namespace cachedetail {

struct Node : std::enable_shared_from_this<Node> {
  uint64_t ns = 0, key = 0;
  // Guards the loading of value; the cache mutex guards every other field but loaded.
  std::mutex loadMu;
  // Set (under both locks) once value is in place; read without them by a lookup that
  // finds the entry loaded and so need not wait for its loader.
  std::atomic<bool> loaded{false};
  std::shared_ptr<void> value;
  int64_t charge = 0;
  int refs = 0;
  bool inMap = false;
  // An entry of the map sits in the LRU list while unused; the links live in the node, so
  // that neither a lookup nor an eviction allocates or touches a separate list element.
  bool inLru = false;
  Node* lruPrev = nullptr;
  Node* lruNext = nullptr;
  std::vector<std::function<void()>> onDel;
};

// The values an eviction or removal lets go of, destroyed once the cache lock is let go. Most
// let go of one or two: those are kept inline, so that a lookup that evicts allocates nothing.
struct Dropped {
  std::shared_ptr<void> inl[2];
  size_t n = 0;
  std::vector<std::shared_ptr<void>> more;
  void push_back(std::shared_ptr<void> v) {
    if (n < 2) {
      inl[n++] = std::move(v);
    } else {
      more.push_back(std::move(v));
    }
  }
  void clear() {
    for (size_t i = 0; i < n; i++) inl[i].reset();
    n = 0;
    more.clear();
  }
};

struct Core {
  // guards every field below and the bookkeeping fields of every node (every lookup passes
  // it, briefly: adaptive)
  mutable AdaptiveMutex mu;
  int64_t capacity = 0;
  int64_t size = 0;
  bool closed = false;
  // Entries by namespace, then key: hashed, as lookups dominate, and a namespace's entries
  // can go together.
  std::unordered_map<uint64_t, std::unordered_map<uint64_t, std::shared_ptr<Node>>> map;
  size_t count = 0;  // entries in map
  // Unused entries, oldest first. The map owns them: an entry leaves the list before it
  // leaves the map.
  Node* lruHead = nullptr;
  Node* lruTail = nullptr;

  void LruPush(Node* n) {
    n->lruPrev = lruTail;
    n->lruNext = nullptr;
    if (lruTail) {
      lruTail->lruNext = n;
    } else {
      lruHead = n;
    }
    lruTail = n;
    n->inLru = true;
  }
  void LruRemove(Node* n) {
    (n->lruPrev ? n->lruPrev->lruNext : lruHead) = n->lruNext;
    (n->lruNext ? n->lruNext->lruPrev : lruTail) = n->lruPrev;
    n->lruPrev = n->lruNext = nullptr;
    n->inLru = false;
  }

  std::shared_ptr<Node> Find(uint64_t ns, uint64_t key) const {
    auto it = map.find(ns);
    if (it == map.end()) return nullptr;
    auto jt = it->second.find(key);
    return jt == it->second.end() ? nullptr : jt->second;
  }
  void Insert(const std::shared_ptr<Node>& n) {
    map[n->ns].emplace(n->key, n);
    count++;
    n->inMap = true;
  }
  void Erase(const std::shared_ptr<Node>& n) {
    auto it = map.find(n->ns);
    if (it != map.end() && it->second.erase(n->key) != 0) {
      count--;
      if (it->second.empty()) map.erase(it);  // namespaces are not reused
    }
    n->inMap = false;
  }

  // Unlinks n from the map (and the LRU list); returns the actions to run when n is free.
  void Unlink(const std::shared_ptr<Node>& n, std::vector<std::function<void()>>* run,
              Dropped* drop) {
    if (n->inLru) LruRemove(n.get());
    if (n->inMap) Erase(n);
    if (n->refs == 0) Free(n, run, drop);
  }
  void Free(const std::shared_ptr<Node>& n, std::vector<std::function<void()>>* run,
            Dropped* drop) {
    size -= n->charge;
    n->charge = 0;
    if (n->value) drop->push_back(std::move(n->value));
    n->value.reset();
    for (auto& f : n->onDel) run->push_back(std::move(f));
    n->onDel.clear();
  }
  void Evict(std::vector<std::function<void()>>* run, Dropped* drop) {
    while (size > capacity && lruHead) {
      std::shared_ptr<Node> n = lruHead->shared_from_this();
      Unlink(n, run, drop);
    }
  }
};

void RunAll(std::vector<std::function<void()>>& run, Dropped& drop) {
  drop.clear();  // values are closed before the actions run (a removal follows a close)
  for (auto& f : run) f();
}

// Removals run in key order, so delete actions fire in the same order whatever the hashing.
void SortByKey(std::vector<std::pair<std::shared_ptr<Node>, Core*>>& v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    return std::pair(a.first->ns, a.first->key) < std::pair(b.first->ns, b.first->key);
  });
}

}  // namespace cachedetail

using cachedetail::Core;
using cachedetail::Dropped;
using cachedetail::Node;
using cachedetail::SortByKey;

CacheHandle& CacheHandle::operator=(CacheHandle&& o) noexcept {
  if (this != &o) {
    Release();
    core_ = std::move(o.core_);
    node_ = std::move(o.node_);
  }
  return *this;
}

const std::shared_ptr<void>& CacheHandle::Value() const {
  static const std::shared_ptr<void> none;
  return node_ ? node_->value : none;
}

void CacheHandle::Release() {
  if (!node_) return;
  std::vector<std::function<void()>> run;
  Dropped drop;
  {
    std::lock_guard<AdaptiveMutex> g(core_->mu);
    auto& n = node_;
    if (--n->refs == 0) {
      if (n->inMap && n->value && !core_->closed) {
        core_->LruPush(n.get());
        core_->Evict(&run, &drop);
      } else {
        core_->Unlink(n, &run, &drop);
      }
    }
  }
  node_.reset();
  core_.reset();
  cachedetail::RunAll(run, drop);
}

Cache::Cache(int64_t capacity, int shards) : capacity_(capacity < 0 ? 0 : capacity), shift_(64) {
  int n = 1;
  while (n < shards) {
    n *= 2;
    shift_--;
  }
  for (int i = 0; i < n; i++) {
    shards_.push_back(std::make_shared<Core>());
    shards_.back()->capacity = (capacity_ + n - 1) / n;
  }
}

const std::shared_ptr<Core>& Cache::shardOf(uint64_t ns, uint64_t key) const {
  if (shift_ == 64) return shards_[0];
  uint64_t h = (ns * 0x9E3779B97F4A7C15ull ^ key) * 0xFF51AFD7ED558CCDull;
  return shards_[h >> shift_];
}

Cache::~Cache() { Close(); }

Result<CacheHandle> Cache::Get(uint64_t ns, uint64_t key, const Loader& loader) {
  const auto& core_ = shardOf(ns, key);
  std::shared_ptr<Node> n;
  {
    std::lock_guard<AdaptiveMutex> g(core_->mu);
    if (core_->closed) return CacheHandle();
    n = core_->Find(ns, key);
    if (!n) {
      if (!loader) return CacheHandle();
      n = std::make_shared<Node>();
      n->ns = ns;
      n->key = key;
      core_->Insert(n);
      // The oldest unused entry is the one the load is likely to evict: fetched meanwhile.
      if (const char* old = reinterpret_cast<const char*>(core_->lruHead)) {
        for (size_t at = 0; at < sizeof(Node); at += 64) __builtin_prefetch(old + at);
      }
    }
    if (n->inLru) core_->LruRemove(n.get());
    n->refs++;
  }
  CacheHandle h;
  h.core_ = core_;
  h.node_ = std::move(n);
  // A loaded entry goes out at once, with no further count on its node.
  if (h.node_->loaded.load(std::memory_order_acquire)) return h;
  // Kept here too: the handle may be let go below, under the node's load lock.
  n = h.node_;
  pub::Error loadErr;
  {
    std::lock_guard<std::mutex> lg(n->loadMu);
    if (!n->loaded.load(std::memory_order_relaxed)) {
      if (!loader) {
        h.Release();
        return CacheHandle();
      }
      auto r = loader();
      if (!r) {
        loadErr = r.error();
      } else if (r->second) {
        std::vector<std::function<void()>> run;
        Dropped drop;
        {
          std::lock_guard<AdaptiveMutex> g(core_->mu);
          n->value = std::move(r->second);
          n->charge = r->first;
          n->loaded.store(true, std::memory_order_release);
          core_->size += n->charge;
          core_->Evict(&run, &drop);
        }
        cachedetail::RunAll(run, drop);
      }
    }
  }
  if (!n->loaded.load(std::memory_order_acquire)) {
    // Not kept: a later lookup loads again.
    {
      std::lock_guard<AdaptiveMutex> g(core_->mu);
      if (n->inMap) core_->Erase(n);
    }
    h.Release();
    if (loadErr) return pub::Fail(loadErr);
    return CacheHandle();
  }
  return h;
}

void Cache::Delete(uint64_t ns, uint64_t key, std::function<void()> onDel) {
  const auto& core_ = shardOf(ns, key);
  std::vector<std::function<void()>> run;
  Dropped drop;
  {
    std::lock_guard<AdaptiveMutex> g(core_->mu);
    auto n = core_->Find(ns, key);
    if (!n) {
      if (onDel) run.push_back(std::move(onDel));
    } else {
      if (onDel) n->onDel.push_back(std::move(onDel));
      core_->Unlink(n, &run, &drop);
    }
  }
  cachedetail::RunAll(run, drop);
}

// Every shard is locked, in order, while the entries go: removals run in key order across
// all of them.
namespace {
struct AllLocked {
  explicit AllLocked(const std::vector<std::shared_ptr<Core>>& s) : shards(s) {
    for (auto& c : shards) c->mu.lock();
  }
  ~AllLocked() {
    for (auto& c : shards) c->mu.unlock();
  }
  const std::vector<std::shared_ptr<Core>>& shards;
};
}  // namespace

void Cache::EvictNS(uint64_t ns) {
  std::vector<std::function<void()>> run;
  Dropped drop;
  {
    AllLocked g(shards_);
    std::vector<std::pair<std::shared_ptr<Node>, Core*>> nodes;
    for (auto& c : shards_)
      if (auto it = c->map.find(ns); it != c->map.end())
        for (auto& [k, n] : it->second) nodes.emplace_back(n, c.get());
    SortByKey(nodes);
    for (auto& [n, c] : nodes) c->Unlink(n, &run, &drop);
  }
  cachedetail::RunAll(run, drop);
}

void Cache::EvictAll() {
  std::vector<std::function<void()>> run;
  Dropped drop;
  {
    AllLocked g(shards_);
    std::vector<std::pair<std::shared_ptr<Node>, Core*>> all;
    for (auto& c : shards_)
      for (auto& [ns, keys] : c->map)
        for (auto& [k, n] : keys) all.emplace_back(n, c.get());
    SortByKey(all);
    for (auto& [n, c] : all) c->Unlink(n, &run, &drop);
  }
  cachedetail::RunAll(run, drop);
}

void Cache::Close() {
  for (auto& c : shards_) {
    std::lock_guard<AdaptiveMutex> g(c->mu);
    c->closed = true;
  }
  EvictAll();
}

int64_t Cache::Size() const {
  int64_t n = 0;
  for (auto& c : shards_) {
    std::lock_guard<AdaptiveMutex> g(c->mu);
    n += c->size;
  }
  return n;
}
int64_t Cache::Capacity() const { return capacity_; }
int Cache::Nodes() const {
  int n = 0;
  for (auto& c : shards_) {
    std::lock_guard<AdaptiveMutex> g(c->mu);
    n += static_cast<int>(c->count);
  }
  return n;
}

}  // namespace tavmira::platform::table
