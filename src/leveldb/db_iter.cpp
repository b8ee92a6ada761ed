// Database iterators: a merge of memory tables and tables that shows each user key once, as
// its newest entry visible at the read sequence.
#include <random>

#include "leveldb/db_impl.h"

namespace tavmira::leveldb {

// The draw is uniform over 0 to 2*rate-1, so a rate of 1000 gives gaps of 0 to 1999 bytes. A rate
// of zero or less gives 0, with which sampleBytes would loop forever, so newIterator turns
// sampling off for it.
int64_t DBImpl::iterSamplingRate() {
  int rate = s->o->GetIteratorSamplingRate();
  if (rate <= 0) return 0;
  // One generator per thread: every transaction's commit makes an iterator, and a shared one
  // behind a lock was passed by all writers.
  thread_local std::mt19937_64 rnd{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, 2 * static_cast<int64_t>(rate) - 1)(rnd);
}

ptable::IteratorPtr DBImpl::newRawIterator(const ptable::Range* slice, const opt::ReadOptions* ro) {
  // The memory tables are taken before the version. One flushed in between then appears twice,
  // which next() hides because the second copy has no greater user key; the other order could miss
  // it altogether.
  auto [em, fm] = getMems();
  if (!em) return ptable::NewEmptyIterator(ErrEngineClosed);
  auto v = s->currentVersion();
  std::vector<ptable::IteratorPtr> its;
  for (memRef* m : {&em, &fm}) {
    if (!*m) continue;
    auto it = (*m)->mdb->NewIterator(slice);
    m->releaseWith(*it);
    its.push_back(std::move(it));
  }
  for (auto& it : v->getIterators(slice, ro)) its.push_back(std::move(it));
  bool strict = opt::GetStrict(&s->o.o, ro, opt::StrictReader);
  auto mi = ptable::NewMergedIterator(std::move(its), icmp.get(), strict);
  mi->SetReleaser([v] { v->release(); });
  return mi;
}

std::unique_ptr<dbIter> DBImpl::NewIterator(const Range* r, const opt::ReadOptions* ro) {
  return newIterator(r, ro);
}

std::unique_ptr<dbIterImpl> DBImpl::newIterator(const Range* r, const opt::ReadOptions* ro) {
  auto it = std::make_unique<dbIterImpl>();
  if (isClosed()) {
    it->err_ = ErrEngineClosed;
    it->dir_ = 1;
    return it;
  }
  auto* e = acquireSnapshot();
  ptable::Range slice;
  if (r) {
    // A seek key with the highest sequence sorts ahead of the entries of its user key. Start
    // therefore takes in every version of its key, and Limit leaves out every version of its own.
    if (r->Start) slice.Start = makeInternalKeyExt(*r->Start, keyMaxSeq, keyMaxSubSeq, keyTypeSeek);
    if (r->Limit) slice.Limit = makeInternalKeyExt(*r->Limit, keyMaxSeq, keyMaxSubSeq, keyTypeSeek);
  }
  it->db_ = this;
  it->iter_ = newRawIterator(r ? &slice : nullptr, ro);
  it->seq_ = e->seq;
  it->strict_ = opt::GetStrict(&s->o.o, ro, opt::StrictReader);
  int rate = s->o->GetIteratorSamplingRate();
  it->disableSampling_ = s->o->GetDisableSeeksCompaction() || rate <= 0;
  if (!it->disableSampling_) it->samplingGap_ = iterSamplingRate();
  releaseSnapshot(e);
  aliveIters.add(1);
  it->counted_ = true;
  return it;
}

std::unique_ptr<dbIter> dbSnapshot::NewIterator(const Range* r, const opt::ReadOptions* ro) {
  auto empty = [](Error e) -> std::unique_ptr<dbIter> {
    auto it = std::make_unique<dbIterImpl>();
    it->err_ = std::move(e);
    it->dir_ = 1;
    return it;
  };
  std::unique_lock<std::shared_mutex> g(mu_);
  if (released_ || !db_) return empty(ErrReleasedSnapshot);
  if (db_->isClosed()) return empty(ErrEngineClosed);
  auto it = db_->newIterator(r, ro);
  // newIterator filled in the newest sequence. The snapshot's own must replace it before the first
  // positioning, as Seek builds its target from seq_ and next() and prev() filter by it.
  it->seq_ = seq_;
  return it;
}

void dbIterImpl::sample(size_t keyLen) {
  if (disableSampling_ || !iter_) return;
  sampleBytes(keyLen + iter_->Value().size());
}

void dbIterImpl::sampleBytes(size_t n) {
  // A gap of 100 and an entry of 250 bytes give -150. Draws of 120 and 900 bring it to -30 and
  // then 870, so this one entry is sampled twice.
  samplingGap_ -= static_cast<int64_t>(n);
  while (samplingGap_ < 0) {
    samplingGap_ += db_->iterSamplingRate();
    db_->sampleSeek(iter_->Key());
  }
}

void dbIterImpl::takeErr() {
  if (Error e = iter_->Err()) {
    err_ = e;
    key_.clear();
    value_.clear();
  }
}

// Expects iter_ on an entry not yet looked at and stops at the first visible one past key_. At
// sequence 5, a@7 is too new, a@4 is returned, and the following call skips a@2 as the same key.
// dir_ is -1 after release, 0 at the start, 1 past the end, 2 going backward, 3 going forward.
bool dbIterImpl::next() {
  // Forward, the user keys met never decrease: under byte order a key is past the one
  // before exactly when its bytes differ.
  bool bytewise = db_->icmp->bytewise();
  for (;;) {
    std::string_view ik = iter_->Key();
    parsedKey pk;
    parsedKey* p = &pk;
    if (!parseKeyFast(ik, &pk)) {
      if (strict_) {
        err_ = parseInternalKeyExt(ik).error();
        key_.clear();
        value_.clear();
        return false;
      }
    } else {
      // The value is fetched once, for the sampling and for Value.
      std::string_view iv;
      bool haveValue = false;
      if (!disableSampling_) {
        iv = iter_->Value();
        haveValue = true;
        sampleBytes(ik.size() + iv.size());
      }
      if (p->seq <= seq_) {
        bool greater = dir_ == 0 || (bytewise ? p->ukey != std::string_view(key_)
                                              : db_->icmp->uCompare(p->ukey, key_) > 0);
        if (p->kt == keyTypeDel) {
          if (haskeyTypeDel_ && greater) {
            key_.assign(p->ukey);
            value_.clear();
            inPlace_ = false;
            dir_ = 3;
            return true;
          }
          // The deleted key is remembered and dir_ leaves 0, so that older values of the same key
          // compare as not greater and stay hidden.
          if (greater) key_.assign(p->ukey);
          dir_ = 3;
        } else if (greater) {
          key_.assign(p->ukey);
          inPlace_ = true;
          inPlaceValue_ = haveValue ? iv : iter_->Value();
          dir_ = 3;
          return true;
        }
      }
    }
    if (!iter_->Next()) {
      dir_ = 1;
      takeErr();
      return false;
    }
  }
}

// Going back, a key's oldest entry comes first, so newer visible ones overwrite what is held until
// a smaller key turns up or the entries run out. At sequence 5, a@2 is held and then replaced by
// a@4. iter_ ends up before the returned key's entries.
bool dbIterImpl::prev() {
  dir_ = 2;
  inPlace_ = false;
  bool del = true;
  if (iter_->Valid()) {
    do {
      auto p = parseInternalKeyExt(iter_->Key());
      if (!p) {
        if (strict_) {
          err_ = p.error();
          key_.clear();
          value_.clear();
          return false;
        }
        continue;
      }
      sample(iter_->Key().size());
      if (p->seq > seq_) continue;
      if (!del && db_->icmp->uCompare(p->ukey, key_) < 0) return true;
      if (p->kt == keyTypeVal) {
        del = false;
        key_.assign(p->ukey);
        value_.assign(iter_->Value());
      } else if (haskeyTypeDel_) {
        del = false;
        key_.assign(p->ukey);
        value_.clear();
      } else {
        // A deletion newer than the value held cancels it, and the search goes on to smaller keys.
        del = true;
      }
    } while (iter_->Prev());
  }
  if (!del) return true;
  dir_ = 0;
  takeErr();
  return false;
}

bool dbIterImpl::First() {
  if (err_) return false;
  if (dir_ == -1 || !iter_) {
    err_ = ErrReleasedIterator;
    return false;
  }
  if (iter_->First()) {
    dir_ = 0;
    return next();
  }
  dir_ = 1;
  takeErr();
  return false;
}

bool dbIterImpl::Last() {
  if (err_) return false;
  if (dir_ == -1 || !iter_) {
    err_ = ErrReleasedIterator;
    return false;
  }
  if (iter_->Last()) return prev();
  dir_ = 0;
  takeErr();
  return false;
}

bool dbIterImpl::Seek(std::string_view key) {
  if (err_) return false;
  if (dir_ == -1 || !iter_) {
    err_ = ErrReleasedIterator;
    return false;
  }
  // The target sorts after entries newer than seq_: with seq_ 5 and entries k@9 and k@4, the seek
  // lands on k@4.
  std::string ik = makeInternalKeyExt(key, seq_, keyMaxSubSeq, keyTypeSeek);
  if (iter_->Seek(ik)) {
    dir_ = 0;
    return next();
  }
  dir_ = 1;
  takeErr();
  return false;
}

bool dbIterImpl::Next() {
  if (dir_ == 1 || err_) return false;
  if (dir_ == -1 || !iter_) {
    err_ = ErrReleasedIterator;
    return false;
  }
  // After a backward move iter_ sits before the current key's entries, hence the second step.
  // Entries of key_ that remain are passed over by next().
  if (!iter_->Next() || (dir_ == 2 && !iter_->Next())) {
    dir_ = 1;
    takeErr();
    return false;
  }
  return next();
}

bool dbIterImpl::Prev() {
  if (dir_ == 0 || err_) return false;
  if (dir_ == -1 || !iter_) {
    err_ = ErrReleasedIterator;
    return false;
  }
  if (dir_ == 1) return Last();
  if (dir_ == 3) {
    // Forward, iter_ is on an entry of key_ itself, so it first backs up over newer entries of
    // that key; prev() then collects the smaller key.
    while (iter_->Prev()) {
      auto p = parseInternalKeyExt(iter_->Key());
      if (p) {
        sample(iter_->Key().size());
        if (db_->icmp->uCompare(p->ukey, key_) < 0) return prev();
      }
    }
    dir_ = 0;
    takeErr();
    return false;
  }
  return prev();
}

void dbIterImpl::SetReleaser(std::function<void()> r) {
  if (dir_ == -1) panicf("leveldb: resource already relesed");
  if (r && releaser_) panicf("leveldb: releaser already defined");
  releaser_ = std::move(r);
}

void dbIterImpl::Release() {
  if (dir_ == -1) return;
  if (releaser_) {
    auto r = std::move(releaser_);
    releaser_ = nullptr;
    r();
  }
  dir_ = -1;
  key_.clear();
  value_.clear();
  inPlace_ = false;
  if (iter_) iter_->Release();
  iter_.reset();
  // counted_ is set only for iterators newIterator completed, so those returned with an error
  // neither lower aliveIters nor touch db_.
  if (counted_) db_->aliveIters.add(-1);
  counted_ = false;
  db_ = nullptr;
}

}  // namespace tavmira::leveldb
