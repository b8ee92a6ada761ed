#include "mimei/mmdb/level/db.h"

#include "leveldb/batch.h"
#include "leveldb/transaction.h"
#include "log/log.h"
#include "mimei/mmdb/dbpub/iterator.h"
#include "mimei/mmdb/level/level.h"

namespace tavmira::mimei::mmdb::level {

namespace {

log::Logger& Log() {
  static const std::shared_ptr<log::Logger> l = log::GetPackageLogger("[level]");
  return *l;
}

// Keeps the Level (and so its engine) alive for as long as an iterator or snapshot lives.
std::shared_ptr<void> keep(Level* l) { return l->weak_from_this().lock(); }

class Iterator : public dbpub::IIterator {
 public:
  Iterator(std::shared_ptr<void> keep, std::string head, std::unique_ptr<leveldb::dbIter> it)
      : keep_(std::move(keep)), head_(std::move(head)), it_(std::move(it)) {}
  ~Iterator() override { it_.reset(); }
  pub::Error Error() override { return it_->Err(); }
  bool First() override { return it_->First(); }
  std::string_view Key() override {
    auto k = it_->Key();
    return k.size() <= head_.size() ? std::string_view() : k.substr(head_.size());
  }
  bool Last() override { return it_->Last(); }
  bool Next() override { return it_->Next(); }
  bool Prev() override { return it_->Prev(); }
  void Release() override { it_->Release(); }
  bool Seek(std::string_view key) override { return it_->Seek(head_ + std::string(key)); }
  bool Valid() override { return it_->Valid(); }
  std::string_view Value() override {
    value_ = std::string(it_->Value());
    return value_;
  }
  uint64_t Seq() override { pub::Fatal("level Iterator.Seq"); }

 private:
  std::shared_ptr<void> keep_;  // released after it_
  std::string head_;
  std::unique_ptr<leveldb::dbIter> it_;
  std::string value_;
};

leveldb::Range bounds(const std::string& head, std::string_view start, std::string_view limit) {
  return leveldb::Range{head + std::string(start),
                        limit.empty() ? dbpub::AfterBytes(head) : head + std::string(limit)};
}

class Snapshot : public dbpub::ISnapshot {
 public:
  Snapshot(std::shared_ptr<void> keep, std::string head, std::unique_ptr<leveldb::Snapshot> sn)
      : keep_(std::move(keep)), head_(std::move(head)), sn_(std::move(sn)) {}
  ~Snapshot() override { sn_.reset(); }

  pub::Result<std::optional<std::string>> Get(std::string_view k) override {
    auto r = sn_->Get(head_ + std::string(k));
    if (r) return std::optional<std::string>(std::move(*r));
    if (r.error().Is(leveldb::ErrEngineNotFound)) return std::optional<std::string>();
    return pub::Fail(r.error());
  }
  std::unique_ptr<dbpub::IIterator> NewIterator(std::string_view start,
                                                std::string_view limit) override {
    auto rg = bounds(head_, start, limit);
    return std::make_unique<Iterator>(keep_, head_, sn_->NewIterator(&rg));
  }
  void Release() override { sn_->Release(); }

 private:
  std::shared_ptr<void> keep_;  // released after sn_
  std::string head_;
  std::unique_ptr<leveldb::Snapshot> sn_;
};

// An iterator of a transaction, which may outlive it: keeps the engine alive until it goes.
class keptIterator : public dbpub::WrappedIterator {
 public:
  keptIterator(std::shared_ptr<void> keep, std::unique_ptr<dbpub::IIterator> it)
      : WrappedIterator(std::move(it)), keep_(std::move(keep)) {}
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
  Log().Error("level DB.Get err=%s", r.error());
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
  auto st = batch.Range([&](std::string_view k, const std::optional<std::string>& v) {
    if (v)
      b.Put(key(k), *v);
    else
      b.Delete(key(k));
    return pub::Status();
  });
  if (!st) return st;
  return l_->Engine()->Write(&b);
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

pub::Result<uint64_t> DB::GetLastSeq() { return l_->Seqs().GetLastSeq(dbIndex_); }

}  // namespace tavmira::mimei::mmdb::level
