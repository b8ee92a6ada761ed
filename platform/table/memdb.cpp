// The skip-list memory table: puts, deletes and lookups under one writer and many readers,
// and iterators over a consistent view.
#include "platform/table/memdb.h"

#include <mutex>

namespace tavmira::platform::table {

MemDB::MemDB(const Comparer* cmp, int64_t capacity) : cmp_(cmp), capacity_(capacity) {
  kv_.reserve(static_cast<size_t>(capacity > 0 ? capacity : 0));
  nodes_.assign(nNext + kMaxHeight, 0);
  nodes_[nHeight] = kMaxHeight;
}

int MemDB::RandHeight() {
  int h = 1;
  while (h < kMaxHeight && (rnd_() & 3) == 0) h++;
  return h;
}

int MemDB::FindGE(std::string_view key, int* prev, bool* exact) const {
  int x = 0;
  int h = maxHeight_ - 1;
  uint64_t kp[2];
  cmp_->OrderPrefix(key, kp);
  for (;;) {
    int next = static_cast<int>(nodes_[x + nNext + h]);
    int c = 1;
    if (next != 0) c = CompareNode(next, key, kp);
    if (c < 0) {
      x = next;
      continue;
    }
    if (prev) prev[h] = x;
    if (h == 0) {
      if (exact) *exact = next != 0 && c == 0;
      return next;
    }
    h--;
  }
}

int MemDB::FindLT(std::string_view key) const {
  int x = 0;
  int h = maxHeight_ - 1;
  uint64_t kp[2];
  cmp_->OrderPrefix(key, kp);
  for (;;) {
    int next = static_cast<int>(nodes_[x + nNext + h]);
    if (next != 0 && CompareNode(next, key, kp) < 0) {
      x = next;
      continue;
    }
    if (h == 0) return x;
    h--;
  }
}

int MemDB::FindLast() const {
  int x = 0;
  int h = maxHeight_ - 1;
  for (;;) {
    int next = static_cast<int>(nodes_[x + nNext + h]);
    if (next != 0) {
      x = next;
      continue;
    }
    if (h == 0) return x;
    h--;
  }
}

Status MemDB::Put(std::string_view key, std::string_view value) {
  std::unique_lock<std::shared_mutex> g(mu_);
  int prev[kMaxHeight];
  bool exact = false;
  int n = FindGE(key, prev, &exact);
  int64_t off = static_cast<int64_t>(kv_.size());
  kv_.insert(kv_.end(), key.begin(), key.end());
  kv_.insert(kv_.end(), value.begin(), value.end());
  if (exact) {
    kvSize_ += static_cast<int64_t>(value.size()) - nodes_[n + nVal];
    kvSize_ += static_cast<int64_t>(key.size()) - nodes_[n + nKey];
    nodes_[n + nKV] = off;
    nodes_[n + nKey] = static_cast<int64_t>(key.size());
    nodes_[n + nVal] = static_cast<int64_t>(value.size());
    uint64_t kp[2];
    cmp_->OrderPrefix(key, kp);
    nodes_[n + nPrefix] = static_cast<int64_t>(kp[0]);
    nodes_[n + nPrefix2] = static_cast<int64_t>(kp[1]);
    return {};
  }
  int h = RandHeight();
  if (h > maxHeight_) {
    for (int i = maxHeight_; i < h; i++) prev[i] = 0;
    maxHeight_ = h;
  }
  int node = static_cast<int>(nodes_.size());
  nodes_.push_back(off);
  nodes_.push_back(static_cast<int64_t>(key.size()));
  nodes_.push_back(static_cast<int64_t>(value.size()));
  uint64_t kp[2];
  cmp_->OrderPrefix(key, kp);
  nodes_.push_back(static_cast<int64_t>(kp[0]));
  nodes_.push_back(static_cast<int64_t>(kp[1]));
  nodes_.push_back(h);
  for (int i = 0; i < h; i++) {
    int m = prev[i] + nNext + i;
    nodes_.push_back(nodes_[m]);
    nodes_[m] = node;
  }
  kvSize_ += static_cast<int64_t>(key.size() + value.size());
  n_++;
  return {};
}

Status MemDB::Delete(std::string_view key) {
  std::unique_lock<std::shared_mutex> g(mu_);
  int prev[kMaxHeight];
  bool exact = false;
  int n = FindGE(key, prev, &exact);
  if (!exact) return pub::Fail(ErrNotFound);
  int h = static_cast<int>(nodes_[n + nHeight]);
  for (int i = 0; i < h; i++) nodes_[prev[i] + nNext + i] = nodes_[n + nNext + i];
  kvSize_ -= nodes_[n + nKey] + nodes_[n + nVal];
  n_--;
  gen_++;
  return {};
}

bool MemDB::Contains(std::string_view key) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  bool exact = false;
  FindGE(key, nullptr, &exact);
  return exact;
}

Result<std::string> MemDB::Get(std::string_view key) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  bool exact = false;
  int n = FindGE(key, nullptr, &exact);
  if (!exact) return pub::Fail(ErrNotFound);
  return std::string(NodeValue(n));
}

Result<std::pair<std::string, std::string>> MemDB::Find(std::string_view key) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  int n = FindGE(key, nullptr, nullptr);
  if (n == 0) return pub::Fail(ErrNotFound);
  return std::make_pair(std::string(NodeKey(n)), std::string(NodeValue(n)));
}

int64_t MemDB::Size() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return kvSize_;
}
int64_t MemDB::Free() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return capacity_ - static_cast<int64_t>(kv_.size());
}
int MemDB::Len() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return n_;
}

void MemDB::Reset() {
  std::unique_lock<std::shared_mutex> g(mu_);
  kv_.clear();
  nodes_.assign(nNext + kMaxHeight, 0);
  nodes_[nHeight] = kMaxHeight;
  maxHeight_ = 1;
  n_ = 0;
  kvSize_ = 0;
  gen_++;
}

class MemIter : public Iterator {
 public:
  explicit MemIter(const MemDB* db) : db_(db) {}
  bool First() override {
    if (released_) return false;
    std::shared_lock<std::shared_mutex> g(db_->mu_);
    return Set(static_cast<int>(db_->nodes_[MemDB::nNext]), false);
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
    if (node_ != 0 && gen_ == db_->gen_)
      return Set(static_cast<int>(db_->nodes_[node_ + MemDB::nNext]), false);
    // Else step from its key.
    int n = db_->FindGE(key_, nullptr, nullptr);
    if (n != 0 && db_->cmp_->Compare(db_->NodeKey(n), key_) == 0)
      n = static_cast<int>(db_->nodes_[n + MemDB::nNext]);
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
  // Caller holds the table's lock. Node 0 (the head) means no entry.
  bool Set(int n, bool backward) {
    node_ = n;
    gen_ = db_->gen_;
    if (n == 0) {
      dir_ = backward ? kSOI : kEOI;
      key_.clear();
      value_.clear();
      return false;
    }
    key_.assign(db_->NodeKey(n));
    value_.assign(db_->NodeValue(n));
    dir_ = kOn;
    return true;
  }
  const MemDB* db_;
  int node_ = 0;      // the node the iterator is on (0: none)
  uint64_t gen_ = 0;  // the table's removal count when node_ was set
  std::string key_, value_;
  Dir dir_ = kSOI;
};

IteratorPtr MemDB::NewIterator(const Range* r) const {
  return NewRangeIterator(std::make_unique<MemIter>(this), cmp_, r);
}

}  // namespace tavmira::platform::table
