// MemKv: versioned keys under one lock, its snapshots, iterators that keep their place as a
// key, and transactions that commit when nothing they read or wrote changed meanwhile.
#include "tests/common/memkv.h"

#include <mutex>
#include <utility>

namespace tavmira::mimei::mmdb::dbpub::memtest {

namespace {

using dbpub::IIterator;
using pub::Fail;
using pub::Result;
using pub::Status;

using ReadSet = std::set<std::string, std::less<>>;
using PendingPtr = std::shared_ptr<const MemKv::Pending>;

// An iterator that keeps its place as a key, so writers never invalidate it. Each move asks
// the store (and the transaction's pending writes, if any) for the neighbouring live key.
// Like the engine's transaction iterators it reads as of its creation: the store at the
// sequence it holds, and the pending writes as they were then (it shares that map, which the
// transaction copies before its next write). It stays usable after its transaction ends.
class MemIter : public IIterator {
 public:
  // Takes a sequence that somebody still holds. The iterator then adds its own entry to the
  // readers, so its versions outlive the snapshot or transaction it came from.
  MemIter(std::shared_ptr<MemKv> db, std::string_view start, std::string_view limit, uint64_t seq,
          PendingPtr pending, std::shared_ptr<ReadSet> readSet)
      : db_(std::move(db)),
        start_(start),
        limit_(limit),
        seq_(seq),
        pending_(std::move(pending)),
        readSet_(std::move(readSet)) {
    db_->Hold(seq_);
  }
  ~MemIter() override { Release(); }

  pub::Error Error() override { return {}; }
  bool First() override { return Move(start_, false, true); }
  bool Last() override { return Move("", false, false, true); }
  // An invalid iterator is in one of two places: before the first entry, where Next goes to First,
  // or past the end, where Next stays.
  bool Next() override {
    if (released_) return false;
    if (!valid_) return before_ ? First() : false;
    return Move(key_, true, true);
  }
  // Mirror of Next: past the end it goes back to Last, before the start it stays.
  bool Prev() override {
    if (released_) return false;
    if (!valid_) {
      if (before_) return false;
      return Last();
    }
    if (!Move(key_, true, false)) before_ = true;
    return valid_;
  }
  void Release() override {
    // Must run once: a second ReleaseSeq would take away the entry of another reader at the same
    // sequence.
    if (released_) return;
    released_ = true;
    valid_ = false;
    db_->ReleaseSeq(seq_);
  }
  bool Seek(std::string_view key) override {
    // A key below start_ is raised to it. A key at or past limit_ finds nothing and leaves the
    // iterator past the end, so Prev then gives the last entry.
    std::string_view k = key < std::string_view(start_) ? std::string_view(start_) : key;
    return Move(std::string(k), false, true);
  }
  // The sequence the iterator reads at, not that of the record it stands on.
  uint64_t Seq() override { return valid_ ? seq_ : 0; }
  bool Valid() override { return valid_; }
  std::string_view Key() override { return valid_ ? std::string_view(key_) : ""; }
  std::string_view Value() override { return valid_ ? std::string_view(value_) : ""; }

 private:
  // Places the iterator on the live key next to `from` in the direction given.
  bool Move(std::string from, bool strict, bool forward, bool fromTop = false) {
    if (released_) return false;
    before_ = false;
    // Each pass asks both sources for their neighbour and takes the nearer one. It repeats when
    // that one is a pending deletion. With a, b, c stored and b deleted in the transaction, Next
    // from a meets b in both, skips it, and the second pass lands on c.
    for (;;) {
      auto s = db_->Step(from, strict, forward, fromTop, start_, limit_, seq_);
      std::optional<std::pair<std::string, std::optional<std::string>>> p;
      if (pending_) p = PendingStep(from, strict, forward, fromTop);
      bool usePending = false;
      if (p && s) {
        // On equal keys the pending write wins, so it hides the stored value of that key.
        usePending = forward ? p->first <= s->first : p->first >= s->first;
      } else if (p) {
        usePending = true;
      } else if (!s) {
        valid_ = false;
        if (!forward) before_ = true;
        return false;
      }
      if (usePending) {
        if (!p->second) {  // deleted in this transaction: hide it
          from = p->first;
          strict = true;
          // Without this a backward walk from the top would start there again and meet the same
          // deletion for ever.
          fromTop = false;
          continue;
        }
        key_ = p->first;
        value_ = *p->second;
      } else {
        key_ = std::move(s->first);
        value_ = std::move(s->second);
      }
      valid_ = true;
      // The set is shared with the transaction, so keys reached by iteration are tested at commit
      // just as those read by Get.
      if (readSet_) readSet_->insert(key_);
      return true;
    }
  }

  // Keeps the same bounds as MemKv::Step, but also returns deletions (no value), since Move needs
  // them to hide the stored key.
  std::optional<std::pair<std::string, std::optional<std::string>>> PendingStep(
      std::string_view from, bool strict, bool forward, bool top) {
    const auto& m = *pending_;
    if (forward) {
      auto it = strict ? m.upper_bound(from) : m.lower_bound(from);
      if (it != m.end() && it->first < std::string_view(start_)) it = m.lower_bound(start_);
      if (it == m.end() || (!limit_.empty() && it->first >= limit_)) return std::nullopt;
      return *it;
    }
    // Finds the first entry too high, then steps down one. With keys a and c and from = c, strict
    // stops at c and yields a; otherwise it stops at the end and yields c.
    auto it = top ? m.end() : (strict ? m.lower_bound(from) : m.upper_bound(from));
    if (!limit_.empty()) {
      auto lim = m.lower_bound(limit_);
      // Lowers the stop to the limit when it lies beyond. With keys a, c, e and limit d, a walk
      // from the top stops at e and yields c.
      if (it == m.end() || (lim != m.end() && lim->first < it->first)) it = lim;
    }
    // Nothing lies below, or the map is empty; stepping down from begin would be undefined.
    if (it == m.begin()) return std::nullopt;
    --it;
    if (it->first < std::string_view(start_)) return std::nullopt;
    return *it;
  }

  std::shared_ptr<MemKv> db_;
  std::string start_, limit_;
  uint64_t seq_;
  PendingPtr pending_;                // none outside a transaction
  std::shared_ptr<ReadSet> readSet_;  // the transaction's read keys; none outside one
  std::string key_, value_;
  bool valid_ = false;
  bool before_ = true;  // before the first entry (a fresh iterator, or Prev past the start)
  bool released_ = false;
};

// What a transaction that has ended gives for a new iterator, as the engine's do.
class ClosedIter : public IIterator {
 public:
  pub::Error Error() override { return dbpub::ErrTransactionClosed; }
  bool First() override { return false; }
  bool Last() override { return false; }
  bool Next() override { return false; }
  bool Prev() override { return false; }
  void Release() override {}
  bool Seek(std::string_view) override { return false; }
  uint64_t Seq() override { return 0; }
  bool Valid() override { return false; }
  std::string_view Key() override { return {}; }
  std::string_view Value() override { return {}; }
};

class MemSnap : public dbpub::ISnapshot {
 public:
  // db_ is declared before seq_ and so is set first; the initializer of seq_ uses it.
  explicit MemSnap(std::shared_ptr<MemKv> db) : db_(std::move(db)), seq_(db_->Acquire()) {}
  ~MemSnap() override { Release(); }
  Result<std::optional<std::string>> Get(std::string_view key) override {
    return db_->GetAt(key, seq_);
  }
  std::unique_ptr<IIterator> NewIterator(std::string_view start, std::string_view limit) override {
    return std::make_unique<MemIter>(db_, start, limit, seq_, nullptr, nullptr);
  }
  void Release() override {
    if (released_) return;
    released_ = true;
    db_->ReleaseSeq(seq_);
  }

 private:
  std::shared_ptr<MemKv> db_;
  uint64_t seq_;
  bool released_ = false;
};

// Writes gather in pending_ and the keys read in read_; the store is untouched until Commit hands
// both to CommitPending. The sequence taken at the start serves both as the read view and as the
// base of the conflict test.
class MemTx : public dbpub::IKvTx {
 public:
  MemTx(std::shared_ptr<MemKv> db, bool readOnly, std::function<void()> beforeCommit)
      : db_(std::move(db)),
        seq_(db_->Acquire()),
        readOnly_(readOnly),
        beforeCommit_(std::move(beforeCommit)) {}
  ~MemTx() override { End(); }

  Result<std::optional<std::string>> Get(std::string_view key) override {
    if (ended_) return Fail(dbpub::ErrTransactionClosed);
    // A pending deletion is found here too and returns no value. The key need not be noted as
    // read, because written keys are tested at commit as well.
    if (auto it = pending_->find(key); it != pending_->end()) return it->second;
    // Noted even if the key turns out to be absent, so that its creation by another writer counts
    // as a conflict.
    read_->emplace(key);
    return db_->GetAt(key, seq_);
  }
  std::unique_ptr<IIterator> NewIterator(std::string_view start, std::string_view limit) override {
    if (ended_) return std::make_unique<ClosedIter>();
    return std::make_unique<MemIter>(db_, start, limit, seq_, pending_, read_);
  }
  Status Delete(std::string_view key) override {
    if (auto s = Writable(); !s) return s;
    // The deletion stays in the map as an entry without a value. Erasing the entry instead would
    // let the stored value show through again.
    Own().insert_or_assign(std::string(key), std::nullopt);
    return {};
  }
  Status Put(std::string_view key, std::string_view value) override {
    if (auto s = Writable(); !s) return s;
    Own().insert_or_assign(std::string(key), std::string(value));
    return {};
  }
  Status Write(const dbpub::BatchPuter& batch) override {
    if (auto s = Writable(); !s) return s;
    // Taken once for the whole batch; p stays the current map as long as the callback makes no
    // iterator.
    auto& p = Own();
    // A batch's empty value is a deletion at once, as in the engine's transactions.
    return batch.Range([&](std::string_view k, const std::optional<std::string>& v) -> Status {
      p.insert_or_assign(std::string(k), v && !v->empty() ? v : std::nullopt);
      return {};
    });
  }
  Status Commit() override {
    if (ended_) return Fail(dbpub::ErrTransactionClosed);
    // With nothing to write there is no conflict test: all store reads came from one sequence and
    // agree with each other.
    if (readOnly_ || pending_->empty()) {
      End();
      return {};
    }
    if (beforeCommit_) beforeCommit_();
    // The reader entry at seq_ must last until the test is done. It keeps ApplyLocked from erasing
    // a key deleted since the start, which would hide that change. End follows on failure too, so
    // a retry needs a new transaction.
    auto s = db_->CommitPending(seq_, *read_, *pending_);
    End();
    return s;
  }
  Status Rollback() override {
    End();
    return {};
  }

 private:
  Status Writable() {
    if (ended_) return Fail(dbpub::ErrTransactionClosed);
    if (readOnly_) return Fail(dbpub::ErrWriteReadOnly);
    return {};
  }
  // The pending writes, copied first when an open iterator still reads the current map.
  MemKv::Pending& Own() {
    // An iterator counts until it is destroyed, even after its Release.
    if (pending_.use_count() > 1) pending_ = std::make_shared<MemKv::Pending>(*pending_);
    return *pending_;
  }
  void End() {
    if (ended_) return;
    ended_ = true;
    // New containers rather than clear(): open iterators share the old ones and must keep their
    // view.
    pending_ = std::make_shared<MemKv::Pending>();
    read_ = std::make_shared<ReadSet>();
    db_->ReleaseSeq(seq_);
  }

  std::shared_ptr<MemKv> db_;
  uint64_t seq_;
  bool readOnly_;
  bool ended_ = false;
  std::function<void()> beforeCommit_;
  std::shared_ptr<MemKv::Pending> pending_ = std::make_shared<MemKv::Pending>();
  std::shared_ptr<ReadSet> read_ = std::make_shared<ReadSet>();
};

}  // namespace

uint64_t MemKv::Acquire() {
  // Reading the sequence and registering it happen under one lock, so no writer can drop versions
  // in between.
  std::unique_lock l(mu_);
  readers_.insert(seq_);
  return seq_;
}

void MemKv::Hold(uint64_t s) {
  std::unique_lock l(mu_);
  readers_.insert(s);
}

void MemKv::ReleaseSeq(uint64_t s) {
  std::unique_lock l(mu_);
  // Erases one entry by its position; erasing by value would remove all readers at s.
  if (auto it = readers_.find(s); it != readers_.end()) readers_.erase(it);
}

namespace {
// Needs versions in ascending order and returns the newest one at or below seq. With versions 3
// and 7, seq 5 gives that of 3 and seq 2 gives null. Null means the key did not exist yet; a
// pointer to an empty optional means it was deleted. The pointer is good only while the lock is
// held.
const std::optional<std::string>* VisibleAt(const std::vector<MemKv::Version>& vs, uint64_t seq) {
  for (auto it = vs.rbegin(); it != vs.rend(); ++it) {
    if (it->seq <= seq) return &it->value;
  }
  return nullptr;
}
}  // namespace

std::optional<std::string> MemKv::GetAt(std::string_view key, uint64_t seq) {
  std::shared_lock l(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  auto v = VisibleAt(it->second, seq);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::pair<std::string, std::string>> MemKv::Step(std::string_view from, bool strict,
                                                               bool forward, bool top,
                                                               std::string_view start,
                                                               std::string_view limit,
                                                               uint64_t seq) {
  std::shared_lock l(mu_);
  if (forward) {
    auto it = strict ? data_.upper_bound(from) : data_.lower_bound(from);
    if (it != data_.end() && it->first < start) it = data_.lower_bound(start);
    for (; it != data_.end(); ++it) {
      if (!limit.empty() && it->first >= limit) break;
      // Skips keys that at seq were not yet written or were deleted.
      if (auto v = VisibleAt(it->second, seq); v && *v) return std::pair(it->first, **v);
    }
    return std::nullopt;
  }
  auto it = top ? data_.end() : (strict ? data_.lower_bound(from) : data_.upper_bound(from));
  if (!limit.empty()) {
    auto lim = data_.lower_bound(limit);
    // Same lowering to the limit as in PendingStep; if no key reaches the limit, lim is the end
    // and the stop stays as it was.
    if (it == data_.end() || (lim != data_.end() && lim->first < it->first)) it = lim;
  }
  while (it != data_.begin()) {
    --it;
    if (it->first < start) break;
    if (auto v = VisibleAt(it->second, seq); v && *v) return std::pair(it->first, **v);
  }
  return std::nullopt;
}

// The caller holds mu_ exclusively and passes the newest sequence, which keeps each version list
// ascending.
void MemKv::ApplyLocked(const std::string& key, std::optional<std::string> value, uint64_t seq) {
  if (value && value->empty()) value.reset();  // an empty value is stored as a deletion
  auto& vs = data_[key];
  vs.push_back(Version{seq, std::move(value)});
  // Drop versions that no reader can see any more.
  uint64_t oldest = readers_.empty() ? seq : *readers_.begin();
  // Finds the newest version the oldest reader can see; those before it are hidden from all
  // readers. With versions 2, 5, 9 and readers at 6 and 8, oldest is 6, keepFrom is 1 and version
  // 2 goes. Without readers just the new version stays.
  size_t keepFrom = 0;
  for (size_t i = 0; i < vs.size(); i++) {
    if (vs[i].seq <= oldest) keepFrom = i;
  }
  if (keepFrom > 0) vs.erase(vs.begin(), vs.begin() + keepFrom);
  // A lone deletion that all readers see equals an absent key. A reader from before it keeps it:
  // one at 5 holds on to a deletion at 6. The erase ends the life of vs, so nothing may use it
  // afterwards.
  if (vs.size() == 1 && !vs[0].value && vs[0].seq <= oldest) data_.erase(key);
}

Status MemKv::CommitPending(uint64_t startSeq, const std::set<std::string, std::less<>>& read,
                            const Pending& writes) {
  // One exclusive lock covers test and writes, so no other write can come between them.
  std::unique_lock l(mu_);
  auto changed = [&](std::string_view k) {
    auto it = data_.find(k);
    // The last version is the newest. One at startSeq itself was visible to the transaction and is
    // no conflict; one at startSeq + 1 is.
    return it != data_.end() && !it->second.empty() && it->second.back().seq > startSeq;
  };
  for (const auto& k : read) {
    if (changed(k)) return Fail(dbpub::ErrTransactionModify);
  }
  for (const auto& [k, v] : writes) {
    if (changed(k)) return Fail(dbpub::ErrTransactionModify);
  }
  // All writes share one sequence, so a reader sees the whole commit or none of it. A failed test
  // returns before the number is used.
  uint64_t seq = ++seq_;
  for (const auto& [k, v] : writes) ApplyLocked(k, v, seq);
  return {};
}

Status MemKv::Delete(std::string_view key) {
  std::unique_lock l(mu_);
  ApplyLocked(std::string(key), std::nullopt, ++seq_);
  return {};
}

Result<std::optional<std::string>> MemKv::Get(std::string_view key) {
  uint64_t s;
  {
    std::shared_lock l(mu_);
    s = seq_;
  }
  return GetAt(key, s);
}

std::unique_ptr<dbpub::IIterator> MemKv::NewIterator(std::string_view start,
                                                     std::string_view limit) {
  // Holds the sequence until the iterator's constructor has added its own entry; after ReleaseSeq
  // below, that one remains.
  uint64_t s = Acquire();
  auto it = std::make_unique<MemIter>(shared_from_this(), start, limit, s, nullptr, nullptr);
  ReleaseSeq(s);
  return it;
}

Status MemKv::Put(std::string_view key, std::string_view value) {
  std::unique_lock l(mu_);
  ApplyLocked(std::string(key), std::string(value), ++seq_);
  return {};
}

Status MemKv::Write(const dbpub::BatchPuter& batch) {
  std::unique_lock l(mu_);
  // One sequence for the whole batch. A key given twice gets two versions with the same number,
  // and the search from the back finds the later one.
  uint64_t seq = ++seq_;
  return batch.Range([&](std::string_view k, const std::optional<std::string>& v) -> Status {
    ApplyLocked(std::string(k), v, seq);
    return {};
  });
}

Result<std::unique_ptr<dbpub::ISnapshot>> MemKv::NewSnapshot() {
  // shared_from_this needs an owning shared_ptr, which New provides; the snapshot then keeps the
  // store alive.
  return std::unique_ptr<dbpub::ISnapshot>(std::make_unique<MemSnap>(shared_from_this()));
}

Result<std::unique_ptr<dbpub::IKvTx>> MemKv::OpenTransaction(bool readOnly) {
  // The hook is copied here, so a later SetBeforeCommit does not reach transactions already open.
  return std::unique_ptr<dbpub::IKvTx>(
      std::make_unique<MemTx>(shared_from_this(), readOnly, beforeCommit_));
}

// Copies all live records to count them, so its cost grows with the data.
size_t MemKv::Size() { return Dump().size(); }

std::map<std::string, std::string> MemKv::Dump() {
  std::shared_lock l(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [k, vs] : data_) {
    // Looks at the newest version, whatever sequences are held by readers.
    if (!vs.empty() && vs.back().value) out.emplace(k, *vs.back().value);
  }
  return out;
}

}  // namespace tavmira::mimei::mmdb::dbpub::memtest
