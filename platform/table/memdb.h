// The skip-list memory table: writers beside each other and point readers beside them without
// a lock, ordered by a comparer. A put of a key that compares equal to a present one replaces
// its value.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/table/comparer.h"
#include "platform/table/errors.h"
#include "platform/table/iterator.h"
#include "platform/table/mutex.h"

namespace tavmira::platform::table {

// Point reads (Contains, Get, Find, FindWith) take no lock: nodes and records live in blocks
// that never move while the table is used, links are published bottom up with release
// compare-and-swaps, and a replaced value is a new record swapped in whole. Puts (each one
// linking its node level by level, searching again where another put came between) share the
// table's lock with each other and with the iterators; deletes and Reset hold it alone. Reset
// must not run beside point readers (the engine resets a table only once nobody holds it).
class MemDB {
 public:
  MemDB(const Comparer* cmp, int64_t capacity);
  ~MemDB();
  MemDB(const MemDB&) = delete;
  MemDB& operator=(const MemDB&) = delete;

  Status Put(std::string_view key, std::string_view value);
  // Holds the table's lock (shared) over several puts, so that a writer takes it once for a
  // run of records. Several writers may each hold one at the same time. A put of a key after
  // the one put before searches on from where that one was linked: records put in order cost
  // a short walk each instead of a search from the head. The puts are readable at once, but
  // Len, Size and Free count them only once the Bulk ends.
  class Bulk;
  // Removes the key itself (not a deletion record); ErrNotFound when absent.
  Status Delete(std::string_view key);
  bool Contains(std::string_view key) const;
  // The value of the key that compares equal; ErrNotFound when none.
  Result<std::string> Get(std::string_view key) const;
  // The first entry at or after key; ErrNotFound when none.
  Result<std::pair<std::string, std::string>> Find(std::string_view key) const;
  // Runs f(key, value) on the first entry at or after key, without copying it; false (f not
  // run) when there is none. The views stay valid while the table is not reset.
  template <class F>
  bool FindWith(std::string_view key, F&& f) const {
    const Node* n = FindGE(key, nullptr, nullptr);
    if (!n) return false;
    const char* r = n->rec.load(std::memory_order_acquire);
    f(RecKey(r), RecValue(r));
    return true;
  }
  // The iterator reads the table live; the table must outlive it.
  IteratorPtr NewIterator(const Range* r) const;
  // Runs f(key, value) on every entry in order, without an iterator or a copy, holding the
  // table's lock shared: puts beside it may show or not, removals wait for it.
  template <class F>
  void ForEach(F&& f) const {
    std::shared_lock<std::shared_mutex> g(mu_);
    for (const Node* n = head_->next(0); n; n = n->next(0)) {
      const char* r = n->rec.load(std::memory_order_acquire);
      f(RecKey(r), RecValue(r));
    }
  }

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
  // A node: its record ([key length: 4 bytes][value length: 8 bytes][key][value]), the
  // comparer's two order prefix words of the key (compared before the key, so that most steps
  // of a search touch no key bytes), its height, then its height's links.
  struct Node {
    std::atomic<const char*> rec;
    uint64_t prefix[2];
    int32_t height;
    std::atomic<Node*>* links() { return reinterpret_cast<std::atomic<Node*>*>(this + 1); }
    const std::atomic<Node*>* links() const {
      return reinterpret_cast<const std::atomic<Node*>*>(this + 1);
    }
    Node* next(int h) const { return links()[h].load(std::memory_order_acquire); }
  };

 public:
  // Where a writer's last put linked: its node and its predecessors at every level. A writer
  // may keep one across its Bulks of a table; it counts only while the table has removed
  // nothing (Delete, Reset) since, and never for another table.
  class Finger {
   public:
    Finger() = default;

   private:
    friend class MemDB;
    uint64_t table = 0, gen = 0;
    Node* last = nullptr;  // none: the next search starts from the head
    Node* prev[kMaxHeight] = {};
  };

 private:
  // f made to belong to this table as it is now, when it does not already.
  void adopt(Finger* f) const {
    if (f->table == id_ && f->gen == gen_) return;
    f->table = id_;
    f->gen = gen_;
    f->last = nullptr;
    for (auto& p : f->prev) p = head_;
  }
  static constexpr size_t kRecHead = 12;
  static std::string_view RecKey(const char* r) {
    uint32_t k;
    std::memcpy(&k, r, 4);
    return std::string_view(r + kRecHead, k);
  }
  static std::string_view RecValue(const char* r) {
    uint32_t k;
    uint64_t v;
    std::memcpy(&k, r, 4);
    std::memcpy(&v, r + 4, 8);
    return std::string_view(r + kRecHead + k, static_cast<size_t>(v));
  }
  static std::string_view NodeKey(const Node* n) {
    return RecKey(n->rec.load(std::memory_order_acquire));
  }
  static std::string_view NodeValue(const Node* n) {
    return RecValue(n->rec.load(std::memory_order_acquire));
  }

  // The first node >= key (nullptr for none); prev filled when given (the writers only).
  Node* FindGE(std::string_view key, Node** prev, bool* exact) const;
  // From before (< key) at level h: the last node < key and its successor there.
  std::pair<Node*, Node*> SpliceAt(Node* before, int h, std::string_view key,
                                   const uint64_t kp[2]) const;
  // The order of node n's key against key, whose order prefix is kp.
  int CompareNode(const Node* n, std::string_view key, const uint64_t kp[2]) const {
    if (n->prefix[0] != kp[0]) return n->prefix[0] < kp[0] ? -1 : 1;
    if (n->prefix[1] != kp[1]) return n->prefix[1] < kp[1] ? -1 : 1;
    return cmp_->Compare(NodeKey(n), key);
  }
  // Starts loading what a search reads of n at level h: its order prefix and its link there.
  static void Fetch(const Node* n, int h) {
    __builtin_prefetch(n->prefix);
    __builtin_prefetch(&n->prefix[1]);
    __builtin_prefetch(&n->links()[h]);
  }
  // Changes of the counts (entries, live bytes, bytes written): a Bulk adds up its own and
  // adds them to the table's at its end, so that writers beside each other do not each
  // change the table's shared counts at every put.
  struct Counts {
    int64_t n = 0, size = 0, bytes = 0;
  };
  // Adds to c, or to the table's counts when c is none.
  void Count(Counts* c, int64_t n, int64_t size, int64_t bytes);
  Node* FindLT(std::string_view key) const;
  Node* FindLast() const;
  static int RandHeight();
  // Caller holds the table's lock, shared or alone; f (may be none) is the writer's finger.
  Status putLocked(std::string_view key, std::string_view value, Finger* f = nullptr,
                   Counts* c = nullptr);
  // The search of FindGE from x at level h down; start (may be none): a finger's starting
  // node per level, taken where it lies further on than the search.
  Node* Descend(Node* x, int h, std::string_view key, const uint64_t kp[2], Node** prev,
                bool* exact, Node* const* start) const;
  // FindGE from f when key follows f's last key, else from the head; prev filled.
  Node* FindGEFrom(const Finger* f, std::string_view key, const uint64_t kp[2], Node** prev,
                   bool* exact) const;
  // Room from the blocks (allocMu_ taken here).
  char* alloc(size_t n, size_t align);
  // Writes a record at r, which has RecSize(key, value) bytes.
  char* newRec(char* r, std::string_view key, std::string_view value, Counts* c);
  static size_t RecSize(std::string_view key, std::string_view value) {
    return kRecHead + key.size() + value.size();
  }
  // Swaps a new record into n, whose key equals key.
  void replace(Node* n, std::string_view key, std::string_view value, Counts* c);
  void clearHead();

  // Fields read by every search and put first; each group that writers change at every put
  // has a cache line of its own, so that one core's put does not take the searches' line
  // away from the others.
  const Comparer* cmp_;
  int64_t capacity_;
  Node* head_ = nullptr;
  std::atomic<int> maxHeight_{1};
  // Counts removals of nodes (Delete, Reset): while it stands, a node an iterator is on is
  // still linked, and its successor is its next node. Changes with mu_ held alone.
  uint64_t gen_ = 0;
  const uint64_t id_;  // unique among the tables of the process, for fingers
  // Held alone by removals (Delete, Reset), which change links other than a put's own;
  // shared by puts and iterators. Point readers read the nodes without it.
  alignas(64) mutable std::shared_mutex mu_;
  // Guards the blocks and the cut (block_, used_); writers beside each other pass it for a
  // few instructions each: adaptive.
  alignas(64) AdaptiveMutex allocMu_;
  // The blocks nodes and records are cut from; kept across Reset for the next use.
  std::vector<std::pair<std::unique_ptr<char[]>, size_t>> blocks_;
  size_t block_ = 0;  // the block being cut
  size_t used_ = 0;   // bytes cut from it
  alignas(64) std::atomic<int> n_{0};
  std::atomic<int64_t> kvSize_{0};   // key and value bytes of the live entries
  std::atomic<int64_t> kvBytes_{0};  // key and value bytes written since the last reset
};

class MemDB::Bulk {
 public:
  // keep (may be none): a finger of the writer's that outlives this Bulk.
  explicit Bulk(MemDB* db, Finger* keep = nullptr) : db_(db), g_(db->mu_), f_(keep ? keep : &own_) {
    db->adopt(f_);
  }
  // The table's counts take this Bulk's puts here (Len, Size and Free show them from then).
  ~Bulk();
  Bulk(const Bulk&) = delete;
  Bulk& operator=(const Bulk&) = delete;
  Status Put(std::string_view key, std::string_view value) {
    return db_->putLocked(key, value, f_, &counts_);
  }

 private:
  MemDB* db_;
  std::shared_lock<std::shared_mutex> g_;
  Finger own_;
  Finger* f_;
  Counts counts_;
};

}  // namespace tavmira::platform::table
