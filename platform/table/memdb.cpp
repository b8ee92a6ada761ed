// The skip-list memory table: puts beside each other and beside the iterators under the
// table's lock shared, deletes and Reset under it alone, point lookups without it.
#include "platform/table/memdb.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>

namespace tavmira::platform::table {

namespace {
std::atomic<uint64_t> gTableIds{0};
}  // namespace

MemDB::MemDB(const Comparer* cmp, int64_t capacity)
    : cmp_(cmp), capacity_(capacity), id_(gTableIds.fetch_add(1) + 1) {
  // The first block holds a full table: records of the capacity (the engine may overrun it
  // a little, its change-log records are not counted ahead) and their nodes, which take about
  // as many bytes as small records. Pages are only touched as the table fills.
  size_t cap = static_cast<size_t>(capacity > 0 ? capacity : 0);
  size_t first = std::max<size_t>(4096, cap * 2 + cap / 2);
  blocks_.emplace_back(std::unique_ptr<char[]>(new char[first]), first);
  clearHead();
}

MemDB::~MemDB() = default;

void MemDB::clearHead() {
  block_ = 0;
  used_ = 0;
  char* p = alloc(sizeof(Node) + kMaxHeight * sizeof(std::atomic<Node*>), alignof(Node));
  head_ = new (p) Node{};
  head_->rec.store(nullptr, std::memory_order_relaxed);
  head_->height = kMaxHeight;
  for (int i = 0; i < kMaxHeight; i++) new (&head_->links()[i]) std::atomic<Node*>(nullptr);
  maxHeight_.store(1, std::memory_order_relaxed);
}

char* MemDB::alloc(size_t n, size_t align) {
  std::lock_guard<AdaptiveMutex> g(allocMu_);
  for (;;) {
    auto& [b, size] = blocks_[block_];
    size_t at = (used_ + align - 1) & ~(align - 1);
    if (at <= size && size - at >= n) {
      char* p = b.get() + at;
      used_ = at + n;
      return p;
    }
    // The next block kept from an earlier use, else a new one twice the size of the last.
    block_++;
    used_ = 0;
    if (block_ < blocks_.size() && blocks_[block_].second >= n) continue;
    size_t want = std::max(n + align, blocks_[block_ - 1].second * 2);
    blocks_.emplace(blocks_.begin() + static_cast<ptrdiff_t>(block_),
                    std::unique_ptr<char[]>(new char[want]), want);
  }
}

char* MemDB::newRec(char* r, std::string_view key, std::string_view value, Counts* c) {
  auto k = static_cast<uint32_t>(key.size());
  auto v = static_cast<uint64_t>(value.size());
  std::memcpy(r, &k, 4);
  std::memcpy(r + 4, &v, 8);
  if (!key.empty()) std::memcpy(r + kRecHead, key.data(), key.size());
  if (!value.empty()) std::memcpy(r + kRecHead + key.size(), value.data(), value.size());
  Count(c, 0, 0, static_cast<int64_t>(key.size() + value.size()));
  return r;
}

int MemDB::RandHeight() {
  // One generator per thread (xorshift): writers draw beside each other.
  thread_local uint64_t x = 0x9e3779b97f4a7c15ULL ^ reinterpret_cast<uintptr_t>(&x);
  int h = 1;
  for (;;) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (int i = 0; i < 32 && h < kMaxHeight; i++, h++)
      if (((x >> (2 * i)) & 3) != 0) return h;
    if (h >= kMaxHeight) return kMaxHeight;
  }
}

MemDB::Node* MemDB::FindGE(std::string_view key, Node** prev, bool* exact) const {
  uint64_t kp[2];
  cmp_->OrderPrefix(key, kp);
  int h = maxHeight_.load(std::memory_order_acquire) - 1;
  return Descend(head_, h, key, kp, prev, exact, nullptr);
}

MemDB::Node* MemDB::Descend(Node* x, int h, std::string_view key, const uint64_t kp[2], Node** prev,
                            bool* exact, Node* const* start) const {
  // Nearly every node a search looks at is a cache miss, and each depends on the one before;
  // so while it loads the successor at a level, it fetches the successor one level down too
  // (where it goes next when it stops there), and the two misses overlap. The node last found
  // at or after key, met again one level down, is not compared again.
  Node* ge = nullptr;
  int gec = 1;
  for (;;) {
    Node* next = x->next(h);
    if (h > 0) {
      Node* down = x->next(h - 1);
      if (down && down != next) Fetch(down, h - 1);
    }
    int c = 1;
    if (next && next == ge) {
      c = gec;
    } else if (next) {
      __builtin_prefetch(&next->links()[h]);
      c = CompareNode(next, key, kp);
      if (c >= 0) ge = next, gec = c;
    }
    if (c < 0) {
      x = next;
      continue;
    }
    if (prev) prev[h] = x;
    if (h == 0) {
      if (exact) *exact = next && c == 0;
      return next;
    }
    h--;
    // A finger's start at the lower level may lie further on than x (both lie before key).
    if (start && start[h] != x && start[h] != head_ &&
        (x == head_ || CompareNode(x, NodeKey(start[h]), start[h]->prefix) < 0))
      x = start[h];
  }
}

MemDB::Node* MemDB::FindGEFrom(const Finger* f, std::string_view key, const uint64_t kp[2],
                               Node** prev, bool* exact) const {
  int top = maxHeight_.load(std::memory_order_acquire) - 1;
  if (!f || !f->last || CompareNode(f->last, key, kp) >= 0)
    return Descend(head_, top, key, kp, prev, exact, nullptr);
  // Below the last node's height it is the predecessor to start from, above it the
  // predecessors it was linked after: all lie before key. Levels whose start is followed by
  // a node at or after key keep it; the search walks on from the highest level that must move.
  Node* start[kMaxHeight];
  for (int i = 0; i <= top; i++) start[i] = i < f->last->height ? f->last : f->prev[i];
  int h = top;
  for (; h > 0; h--) {
    Node* n = start[h]->next(h);
    if (n && CompareNode(n, key, kp) < 0) break;
    prev[h] = start[h];
  }
  return Descend(start[h], h, key, kp, prev, exact, start);
}

std::pair<MemDB::Node*, MemDB::Node*> MemDB::SpliceAt(Node* before, int h, std::string_view key,
                                                      const uint64_t kp[2]) const {
  for (;;) {
    Node* next = before->next(h);
    if (!next || CompareNode(next, key, kp) >= 0) return {before, next};
    before = next;
  }
}

MemDB::Node* MemDB::FindLT(std::string_view key) const {
  Node* x = head_;
  int h = maxHeight_.load(std::memory_order_acquire) - 1;
  uint64_t kp[2];
  cmp_->OrderPrefix(key, kp);
  for (;;) {
    Node* next = x->next(h);
    if (next && CompareNode(next, key, kp) < 0) {
      x = next;
      continue;
    }
    if (h == 0) return x == head_ ? nullptr : x;
    h--;
  }
}

MemDB::Node* MemDB::FindLast() const {
  Node* x = head_;
  int h = maxHeight_.load(std::memory_order_acquire) - 1;
  for (;;) {
    Node* next = x->next(h);
    if (next) {
      x = next;
      continue;
    }
    if (h == 0) return x == head_ ? nullptr : x;
    h--;
  }
}

Status MemDB::Put(std::string_view key, std::string_view value) {
  std::shared_lock<std::shared_mutex> g(mu_);
  return putLocked(key, value);
}

void MemDB::Count(Counts* c, int64_t n, int64_t size, int64_t bytes) {
  if (c) {
    c->n += n;
    c->size += size;
    c->bytes += bytes;
    return;
  }
  if (n) n_.fetch_add(static_cast<int>(n), std::memory_order_relaxed);
  if (size) kvSize_.fetch_add(size, std::memory_order_relaxed);
  if (bytes) kvBytes_.fetch_add(bytes, std::memory_order_relaxed);
}

MemDB::Bulk::~Bulk() { db_->Count(nullptr, counts_.n, counts_.size, counts_.bytes); }

void MemDB::replace(Node* n, std::string_view key, std::string_view value, Counts* c) {
  // A new record swapped in whole: a reader sees the old one or the new one. Keys that
  // compare equal have equal order prefixes.
  char* r = newRec(alloc(RecSize(key, value), 1), key, value, c);
  const char* old = n->rec.exchange(r, std::memory_order_acq_rel);
  Count(c, 0,
        static_cast<int64_t>(key.size() + value.size()) -
            static_cast<int64_t>(RecKey(old).size() + RecValue(old).size()),
        0);
}

Status MemDB::putLocked(std::string_view key, std::string_view value, Finger* f, Counts* c) {
  if (key.size() > std::numeric_limits<uint32_t>::max()) return pub::Fail(ErrInvalidArgument);
  // Levels above the height the search saw start from the head.
  Node* prev[kMaxHeight];
  std::fill(prev, prev + kMaxHeight, head_);
  bool exact = false;
  uint64_t kp[2];
  cmp_->OrderPrefix(key, kp);
  Node* n = FindGEFrom(f, key, kp, prev, &exact);
  if (exact) {
    replace(n, key, value, c);
    if (f) f->last = nullptr;  // its predecessors were not all searched
    return {};
  }
  int h = RandHeight();
  int mh = maxHeight_.load(std::memory_order_acquire);
  while (h > mh) {
    // A reader that sees the new height before the links finds them empty and goes down.
    if (maxHeight_.compare_exchange_weak(mh, h, std::memory_order_acq_rel)) break;
  }
  // The node and its record in one cut: the record right after the links.
  size_t nodeSize = sizeof(Node) + static_cast<size_t>(h) * sizeof(std::atomic<Node*>);
  char* p = alloc(nodeSize + RecSize(key, value), alignof(Node));
  Node* node = new (p) Node{};
  node->rec.store(newRec(p + nodeSize, key, value, c), std::memory_order_relaxed);
  node->prefix[0] = kp[0];
  node->prefix[1] = kp[1];
  node->height = h;
  for (int i = 0; i < h; i++) new (&node->links()[i]) std::atomic<Node*>(nullptr);
  // Linked bottom up: a node reachable at a level is complete and linked below it. Where
  // another put linked between prev and its successor, the splice is searched again from
  // prev, which stays before the key (nothing is removed beside puts).
  for (int i = 0; i < h; i++) {
    for (;;) {
      auto [before, next] = SpliceAt(prev[i], i, key, node->prefix);
      if (i == 0 && next && CompareNode(next, key, node->prefix) == 0) {
        // An equal key linked first: this put replaces its value; the unlinked node is
        // never reached.
        Count(c, 0, 0, -static_cast<int64_t>(key.size() + value.size()));
        replace(next, key, value, c);
        return {};
      }
      prev[i] = before;
      node->links()[i].store(next, std::memory_order_relaxed);
      if (before->links()[i].compare_exchange_strong(next, node, std::memory_order_release,
                                                     std::memory_order_relaxed))
        break;
    }
  }
  Count(c, 1, static_cast<int64_t>(key.size() + value.size()), 0);
  if (f) {
    f->last = node;
    std::copy(prev, prev + kMaxHeight, f->prev);
  }
  return {};
}

Status MemDB::Delete(std::string_view key) {
  std::unique_lock<std::shared_mutex> g(mu_);
  Node* prev[kMaxHeight];
  bool exact = false;
  Node* n = FindGE(key, prev, &exact);
  if (!exact) return pub::Fail(ErrNotFound);
  // Unlinked from the top; its own links stay, so a reader standing on it goes on.
  for (int i = n->height - 1; i >= 0; i--)
    prev[i]->links()[i].store(n->links()[i].load(std::memory_order_relaxed),
                              std::memory_order_release);
  kvSize_.fetch_sub(static_cast<int64_t>(NodeKey(n).size() + NodeValue(n).size()),
                    std::memory_order_relaxed);
  n_.fetch_sub(1, std::memory_order_relaxed);
  gen_++;
  return {};
}

bool MemDB::Contains(std::string_view key) const {
  bool exact = false;
  FindGE(key, nullptr, &exact);
  return exact;
}

Result<std::string> MemDB::Get(std::string_view key) const {
  bool exact = false;
  Node* n = FindGE(key, nullptr, &exact);
  if (!exact) return pub::Fail(ErrNotFound);
  return std::string(NodeValue(n));
}

Result<std::pair<std::string, std::string>> MemDB::Find(std::string_view key) const {
  Node* n = FindGE(key, nullptr, nullptr);
  if (!n) return pub::Fail(ErrNotFound);
  const char* r = n->rec.load(std::memory_order_acquire);
  return std::make_pair(std::string(RecKey(r)), std::string(RecValue(r)));
}

int64_t MemDB::Size() const { return kvSize_.load(std::memory_order_relaxed); }
int64_t MemDB::Free() const { return capacity_ - kvBytes_.load(std::memory_order_relaxed); }
int MemDB::Len() const { return n_.load(std::memory_order_relaxed); }

void MemDB::Reset() {
  std::unique_lock<std::shared_mutex> g(mu_);
  clearHead();
  n_.store(0);
  kvSize_.store(0);
  kvBytes_.store(0);
  gen_++;
}

class MemIter : public Iterator {
 public:
  explicit MemIter(const MemDB* db) : db_(db) {}
  bool First() override {
    if (released_) return false;
    std::shared_lock<std::shared_mutex> g(db_->mu_);
    return Set(db_->head_->next(0), false);
  }
  bool Last() override {
    if (released_) return false;
    std::shared_lock<std::shared_mutex> g(db_->mu_);
    return Set(db_->FindLast(), true);
  }
  bool Seek(std::string_view key) override {
    if (released_) return false;
    std::shared_lock<std::shared_mutex> g(db_->mu_);
    return Set(db_->FindGE(key, nullptr, nullptr), false);
  }
  bool Next() override {
    if (released_ || dir_ == kEOI) return false;
    if (dir_ == kSOI) return First();
    std::shared_lock<std::shared_mutex> g(db_->mu_);
    // With no node removed since, the current node is still linked: step to its successor.
    if (node_ && gen_ == db_->gen_) return Set(node_->next(0), false);
    // Else step from its key.
    MemDB::Node* n = db_->FindGE(key_, nullptr, nullptr);
    if (n && db_->cmp_->Compare(MemDB::NodeKey(n), key_) == 0) n = n->next(0);
    return Set(n, false);
  }
  bool Prev() override {
    if (released_ || dir_ == kSOI) return false;
    if (dir_ == kEOI) return Last();
    std::shared_lock<std::shared_mutex> g(db_->mu_);
    return Set(db_->FindLT(key_), true);
  }
  bool Valid() const override { return dir_ == kOn; }
  std::string_view Key() const override {
    return Valid() ? std::string_view(key_) : std::string_view();
  }
  std::string_view Value() const override {
    return Valid() ? std::string_view(value_) : std::string_view();
  }
  pub::Error Err() const override { return released_ ? ErrIterReleased : pub::Error(); }
  void Release() override {
    if (released_) return;
    dir_ = kEOI;
    Iterator::Release();
  }

 private:
  enum Dir { kSOI, kEOI, kOn };
  // Caller holds the table's lock. No node means no entry.
  bool Set(MemDB::Node* n, bool backward) {
    node_ = n;
    gen_ = db_->gen_;
    if (!n) {
      dir_ = backward ? kSOI : kEOI;
      key_.clear();
      value_.clear();
      return false;
    }
    const char* r = n->rec.load(std::memory_order_acquire);
    key_.assign(MemDB::RecKey(r));
    value_.assign(MemDB::RecValue(r));
    dir_ = kOn;
    // A forward scan goes to the next node and its record next; nodes lie in insertion order,
    // not key order, so fetch them ahead (the next node was fetched by the step before).
    if (!backward) {
      if (MemDB::Node* nx = n->next(0)) {
        __builtin_prefetch(nx->rec.load(std::memory_order_acquire));
        if (MemDB::Node* nn = nx->next(0)) __builtin_prefetch(nn);
      }
    }
    return true;
  }
  const MemDB* db_;
  MemDB::Node* node_ = nullptr;  // the node the iterator is on (none: nullptr)
  uint64_t gen_ = 0;             // the table's removal count when node_ was set
  std::string key_, value_;
  Dir dir_ = kSOI;
};

IteratorPtr MemDB::NewIterator(const Range* r) const {
  return NewRangeIterator(std::make_unique<MemIter>(this), cmp_, r);
}

}  // namespace tavmira::platform::table
