// A logical database of the level store: reads, writes, iterators, transactions and large
// writes, each key kept in the shared engine behind the varint of the database's index.
#include "mimei/mmdb/level/db.h"

#include "leveldb/batch.h"
#include "leveldb/transaction.h"
#include "log/log.h"
#include "mimei/mmdb/dbpub/iterator.h"
#include "mimei/mmdb/dbpub/seq.h"
#include "mimei/mmdb/level/level.h"
#include "platform/table/storage.h"

namespace tavmira::mimei::mmdb::level {

namespace {

// Maps each operation on a logical database to the shared engine by putting the database's key
// head in front of user keys on the way in and cutting it off on the way out. Point reads turn the
// engine's not-found error into an empty optional, so absence is a value and not a failure.
// Iterators, snapshots and transactions are wrapped in classes that pair an engine object with a
// reference to the Level, and the engine object has to go before that reference. The scoped
// openers pass a null reference instead, so their results must be gone before the Level is.
log::Logger& DbLog() {
  static const std::shared_ptr<log::Logger> l = log::GetPackageLogger("[level]");
  return *l;
}

// Keeps the Level (and so its engine) alive for as long as an iterator or snapshot lives.
std::shared_ptr<void> keep(Level* l) { return l->weak_from_this().lock(); }

// The engine iterator is opened on a range made by bounds, which is what keeps First, Last and the
// steps inside one database; nothing here checks the head again.
class Iterator : public dbpub::IIterator {
 public:
  Iterator(std::shared_ptr<void> keep, std::string head, std::unique_ptr<leveldb::dbIter> it)
      : keep_(std::move(keep)), head_(std::move(head)), it_(std::move(it)) {}
  ~Iterator() override { it_.reset(); }
  pub::Error Error() override { return it_->Err(); }
  bool First() override { return it_->First(); }
  std::string_view Key() override {
    auto k = it_->Key();
    // The empty user key is stored as the head alone, so an empty result does not mean the end;
    // Valid tells that. With head 05, the engine key 05 6B gives "k" and 05 gives "".
    return k.size() <= head_.size() ? std::string_view() : k.substr(head_.size());
  }
  bool Last() override { return it_->Last(); }
  bool Next() override { return it_->Next(); }
  bool Prev() override { return it_->Prev(); }
  void Release() override { it_->Release(); }
  bool Seek(std::string_view key) override { return it_->Seek(head_ + std::string(key)); }
  bool Valid() override { return it_->Valid(); }
  std::string_view Value() override {
    // The view returned points at this copy, so it holds across Next or Prev but is overwritten by
    // the next call of Value.
    value_ = std::string(it_->Value());
    return value_;
  }
  // There is no sequence to report through this interface, so a call ends in Fatal and returns no
  // number.
  uint64_t Seq() override { pub::Fatal("level Iterator.Seq"); }

 private:
  std::shared_ptr<void> keep_;  // released after it_
  std::string head_;
  std::unique_ptr<leveldb::dbIter> it_;
  std::string value_;
};

// The limit is exclusive. With head 05, start "a" and limit "k" cover 05 61 up to but not
// including 05 6B. An empty limit means the end of the database and needs its own bound: head plus
// nothing would lie at or before every start and leave the range empty.
leveldb::Range bounds(const std::string& head, std::string_view start, std::string_view limit) {
  return leveldb::Range{head + std::string(start),
                        limit.empty() ? dbpub::AfterBytes(head) : head + std::string(limit)};
}

// A key of the database under head as of sn: none when absent.
pub::Result<std::optional<std::string>> getIn(leveldb::Snapshot& sn, const std::string& head,
                                              std::string_view k) {
  auto r = sn.Get(head + std::string(k));
  if (r) return std::optional<std::string>(std::move(*r));
  // Only not-found becomes "none"; other errors, such as reading a released snapshot, must reach
  // the caller and not pass for a missing key.
  if (r.error().Is(leveldb::ErrEngineNotFound)) return std::optional<std::string>();
  return pub::Fail(r.error());
}

class Snapshot : public dbpub::ISnapshot {
 public:
  Snapshot(std::shared_ptr<void> keep, std::string head, std::unique_ptr<leveldb::Snapshot> sn)
      : keep_(std::move(keep)), head_(std::move(head)), sn_(std::move(sn)) {}
  ~Snapshot() override { sn_.reset(); }

  pub::Result<std::optional<std::string>> Get(std::string_view k) override {
    return getIn(*sn_, head_, k);
  }
  std::unique_ptr<dbpub::IIterator> NewIterator(std::string_view start,
                                                std::string_view limit) override {
    auto rg = bounds(head_, start, limit);
    // The iterator takes its own copy of keep_, so it holds the Level even when this snapshot
    // object goes first. For a scoped snapshot the copy is null and holds nothing.
    return std::make_unique<Iterator>(keep_, head_, sn_->NewIterator(&rg));
  }
  void Release() override { sn_->Release(); }

 private:
  std::shared_ptr<void> keep_;  // released after sn_
  std::string head_;
  std::unique_ptr<leveldb::Snapshot> sn_;
};

// The keys of one database and its change log as of one engine snapshot.
class ChangeSnapshot final : public dbpub::IChangeSnapshot {
 public:
  ChangeSnapshot(std::shared_ptr<void> keep, std::string head, uint64_t index,
                 std::unique_ptr<leveldb::Snapshot> sn)
      : keep_(std::move(keep)), head_(std::move(head)), index_(index), sn_(std::move(sn)) {}
  ~ChangeSnapshot() override { sn_.reset(); }

  // Reads the last entry of the frozen change log.
  pub::Status Init() {
    leveldb::Range rg{ChangeLogKey(index_, 0), ChangeLogKey(index_, kMaxSubSeq)};
    auto it = sn_->NewIterator(&rg);
    // Sequence fields sort in numeric order, so the last key in the range carries the highest
    // number and no scan is needed. An empty log leaves last_ at 0.
    if (it->Last()) {
      std::string_view k = it->Key();
      // Buf2SeqWithLen reads from the front of its input, so the part before the field has to go
      // first.
      k.remove_prefix(logPrefix().size());
      auto f = dbpub::Buf2SeqWithLen(k);
      if (!f) return pub::Fail(f.error());
      last_ = f->Seq;
    }
    // Last also returns false when reading fails; without this check a broken read would look like
    // an empty log.
    if (auto e = it->Err()) return pub::Fail(e);
    return {};
  }
  uint64_t LastSeq() const override { return last_; }
  pub::Result<uint64_t> RangeUpdateInfo(uint64_t from, uint64_t to,
                                        const dbpub::RangeUpdateFunc& fn) override {
    // The log is walked through iterators of the frozen snapshot, so fn may call Get on this
    // object and find the value that belongs to the entry, whatever was written since.
    return RangeChangeLog(
        index_, from, to, [this](const leveldb::Range* rg) { return sn_->NewIterator(rg); }, fn);
  }
  pub::Result<std::optional<std::string>> Get(std::string_view k) override {
    return getIn(*sn_, head_, k);
  }
  std::unique_ptr<dbpub::IIterator> NewIterator(std::string_view start,
                                                std::string_view limit) override {
    auto rg = bounds(head_, start, limit);
    return std::make_unique<Iterator>(keep_, head_, sn_->NewIterator(&rg));
  }
  void Release() override { sn_->Release(); }

 private:
  // Builds the key of sequence 0 and cuts off its field, 4 bytes for 0. This relies on the field
  // being the last part of that key and on the part before it not depending on the sequence.
  std::string logPrefix() const {
    std::string k = ChangeLogKey(index_, 0);
    return k.substr(0, k.size() - dbpub::SeqFieldLen(0));
  }
  std::shared_ptr<void> keep_;  // released after sn_
  std::string head_;
  uint64_t index_;
  std::unique_ptr<leveldb::Snapshot> sn_;
  uint64_t last_ = 0;
};

// An iterator of a transaction, which may outlive it: keeps the engine alive until it goes.
class keptIterator : public dbpub::WrappedIterator {
 public:
  keptIterator(std::shared_ptr<void> keep, std::unique_ptr<dbpub::IIterator> it)
      : WrappedIterator(std::move(it)), keep_(std::move(keep)) {}
  // The reset is essential here: it_ belongs to the base class, and a derived class's members are
  // destroyed before the base's. Without it keep_ would go first and could take the engine from
  // under the iterator.
  ~keptIterator() override { it_.reset(); }

 private:
  std::shared_ptr<void> keep_;  // released after it_
};

// The engine's prefix-scoped transaction, ended before the engine can go.
class Tx : public dbpub::IKvTx {
 public:
  Tx(std::shared_ptr<void> keep, std::unique_ptr<leveldb::LTr> tr)
      : keep_(std::move(keep)), tr_(std::move(tr)) {}
  ~Tx() override { tr_.reset(); }  // an open transaction rolls back
  // Keys pass without the head, here and in the methods below, because the engine's transaction
  // was opened with it.
  pub::Result<std::optional<std::string>> Get(std::string_view k) override { return tr_->Get(k); }
  std::unique_ptr<dbpub::IIterator> NewIterator(std::string_view start,
                                                std::string_view limit) override {
    return std::make_unique<keptIterator>(keep_, tr_->NewIterator(start, limit));
  }
  pub::Status Delete(std::string_view k) override { return tr_->Delete(k); }
  pub::Status Put(std::string_view k, std::string_view v) override { return tr_->Put(k, v); }
  pub::Status Write(const dbpub::BatchPuter& b) override { return tr_->Write(b); }
  pub::Status Commit() override { return tr_->Commit(); }
  pub::Status Rollback() override { return tr_->Rollback(); }

 private:
  std::shared_ptr<void> keep_;  // released after tr_
  std::unique_ptr<leveldb::LTr> tr_;
};

}  // namespace

pub::Result<std::optional<std::string>> DB::Get(std::string_view k) {
  auto r = l_->Engine()->Get(key(k));
  if (r) return std::optional<std::string>(std::move(*r));
  if (r.error().Is(leveldb::ErrEngineNotFound)) return std::optional<std::string>();
  // Absence is not logged, only real engine errors are.
  DbLog().Error("level DB.Get err=%s", r.error());
  return pub::Fail(r.error());
}

std::unique_ptr<dbpub::IIterator> DB::NewIterator(std::string_view start, std::string_view limit) {
  auto rg = bounds(keyHead_, start, limit);
  return std::make_unique<Iterator>(keep(l_), keyHead_, l_->Engine()->NewIterator(&rg));
}

pub::Status DB::Delete(std::string_view k) { return l_->Engine()->Delete(key(k)); }

pub::Status DB::Put(std::string_view k, std::string_view v) { return l_->Engine()->Put(key(k), v); }

pub::Status DB::Write(const dbpub::BatchPuter& batch) {
  leveldb::Batch b;
  // All records are gathered in one engine batch, so they reach the engine in a single write. A
  // record without a value deletes its key, while an empty string is stored as an empty value.
  auto st = batch.Range([&](std::string_view k, const std::optional<std::string>& v) {
    if (v)
      b.Put(key(k), *v);
    else
      b.Delete(key(k));
    return pub::Status();
  });
  // Nothing has been written yet at this point, so a failed walk leaves the database as it was.
  if (!st) return st;
  return l_->Engine()->Write(&b);
}

pub::Status DB::BlindPut(std::string_view k, std::string_view v) {
  leveldb::Batch b;
  // Unlike Put, an empty value deletes the key, which matches what a transaction's Put of an empty
  // value commits.
  if (v.empty())
    b.Delete(key(k));
  else
    b.Put(key(k), v);
  return l_->Engine()->Write(&b);
}

namespace {

// The writer fill sees: reads go to the database, writes to the large-batch transaction.
class largeFill : public dbpub::IKvDbApi {
 public:
  largeFill(DB& db, leveldb::Transaction& tr, const std::string& head)
      : db_(db), tr_(tr), head_(head) {}
  // Reads bypass the open transaction, so fill does not see its own writes: after Put("k", "2")
  // over a stored "1", Get("k") still gives "1".
  pub::Result<std::optional<std::string>> Get(std::string_view k) override { return db_.Get(k); }
  std::unique_ptr<dbpub::IIterator> NewIterator(std::string_view start,
                                                std::string_view limit) override {
    return db_.NewIterator(start, limit);
  }
  pub::Status Delete(std::string_view k) override { return tr_.Delete(head_ + std::string(k)); }
  pub::Status Put(std::string_view k, std::string_view v) override {
    return tr_.Put(head_ + std::string(k), v);
  }
  pub::Status Write(const dbpub::BatchPuter& batch) override {
    // Records go into the transaction one by one. After an error the earlier ones stay in it, so
    // fill must return the error for WriteLarge to discard them.
    return batch.Range([&](std::string_view k, const std::optional<std::string>& v) {
      return v ? Put(k, *v) : Delete(k);
    });
  }

 private:
  DB& db_;
  leveldb::Transaction& tr_;
  // Refers to the DB's own head; the object lives only for the duration of one WriteLarge call.
  const std::string& head_;
};

}  // namespace

pub::Status DB::WriteLarge(const std::function<pub::Status(dbpub::IKvDbApi& w)>& fill) {
  auto tr = l_->Engine()->OpenTransaction();
  if (!tr) return pub::Fail(tr.error());
  largeFill w(*this, **tr, keyHead_);
  auto st = fill(w);
  // st holds either fill's error or the commit's result, so the single check below covers both
  // failures.
  if (st) st = (*tr)->Commit();
  // A failed fill or commit leaves the transaction open: its tables go with it.
  if (!st) (*tr)->Discard();
  return st;
}

pub::Result<std::unique_ptr<dbpub::ISnapshot>> DB::NewSnapshot() {
  auto sn = l_->Engine()->GetSnapshot();
  if (!sn) return pub::Fail(sn.error());
  return std::unique_ptr<dbpub::ISnapshot>(
      std::make_unique<Snapshot>(keep(l_), keyHead_, std::move(*sn)));
}

pub::Result<std::unique_ptr<dbpub::IKvTx>> DB::OpenTransaction(bool readOnly) {
  auto tr = l_->Engine()->InitLevelTx(keyHead_, readOnly);
  if (!tr) return pub::Fail(tr.error());
  return std::unique_ptr<dbpub::IKvTx>(std::make_unique<Tx>(keep(l_), std::move(*tr)));
}

// The null reference is inherited by the iterators this snapshot makes, so they too must end
// before the Level does.
pub::Result<std::unique_ptr<dbpub::ISnapshot>> DB::NewScopedSnapshot() {
  auto sn = l_->Engine()->GetSnapshot();
  if (!sn) return pub::Fail(sn.error());
  return std::unique_ptr<dbpub::ISnapshot>(
      std::make_unique<Snapshot>(nullptr, keyHead_, std::move(*sn)));
}

pub::Result<std::unique_ptr<dbpub::IKvTx>> DB::OpenScopedTransaction(bool readOnly) {
  auto tr = l_->Engine()->InitLevelTx(keyHead_, readOnly);
  if (!tr) return pub::Fail(tr.error());
  return std::unique_ptr<dbpub::IKvTx>(std::make_unique<Tx>(nullptr, std::move(*tr)));
}

pub::Result<uint64_t> DB::GetLastSeq() { return l_->Seqs().GetLastSeq(dbIndex_); }

void DB::ReleaseReadPages() { platform::table::ReleaseMappedTables(); }

pub::Result<std::unique_ptr<dbpub::IChangeSnapshot>> DB::NewChangeSnapshot() {
  auto sn = l_->Engine()->GetSnapshot();
  if (!sn) return pub::Fail(sn.error());
  auto c = std::make_unique<ChangeSnapshot>(keep(l_), keyHead_, dbIndex_, std::move(*sn));
  // The constructor cannot report a failed log read, so Init runs before the object is handed out;
  // on failure c is destroyed and its engine snapshot goes with it.
  if (auto st = c->Init(); !st) return pub::Fail(st.error());
  return std::unique_ptr<dbpub::IChangeSnapshot>(std::move(c));
}

}  // namespace tavmira::mimei::mmdb::level
