// Transactions: prefix-scoped optimistic transactions (LTr) and large-batch transactions
// (Transaction), with the engine's side of both.
#include <fmt/format.h>

#include "leveldb/db_impl.h"
#include "mimei/mmdb/dbpub/iterator.h"

namespace tavmira::leveldb {

namespace {

// A commit's batch is kept for the thread's next commit when it holds no more than this, so
// that a large one is not kept. The thread's own: a pool shared by the committing threads
// costs a contended lock twice a commit.
constexpr size_t kKeptTxBatch = 64 * 1024;
thread_local std::unique_ptr<Batch> tlTxBatch;

// Merges the transaction's private view (first) with its snapshot view. A key present in
// both shows once, as the private entry; a key deleted in the transaction stays hidden even
// where the snapshot holds it. The private view shows deletions as empty values; isDel tells
// them from puts of an empty value.
class txIter : public dbpub::IIterator0 {
 public:
  txIter(std::unique_ptr<dbIter> priv, std::unique_ptr<dbIter> snap, const ptable::Comparer* ucmp,
         std::function<bool(std::string_view)> isDel, bool strict)
      : a_(std::move(priv)),
        b_(std::move(snap)),
        ucmp_(ucmp),
        isDel_(std::move(isDel)),
        strict_(strict) {}
  explicit txIter(pub::Error err) : err_(std::move(err)) {}
  ~txIter() override { Release(); }

  pub::Error Error() override { return err_; }
  bool First() override {
    if (!usable()) return false;
    if (a_) a_->First();
    if (b_) b_->First();
    return pickFwd();
  }
  bool Last() override {
    if (!usable()) return false;
    if (a_) a_->Last();
    if (b_) b_->Last();
    return pickBwd();
  }
  bool Seek(std::string_view key) override {
    if (!usable()) return false;
    if (a_) a_->Seek(key);
    if (b_) b_->Seek(key);
    return pickFwd();
  }
  bool Next() override {
    if (!usable()) return false;
    if (pos_ == fresh || pos_ == atStart) return First();
    if (pos_ == atEnd) return false;
    if (fwd_) {
      if (cur_ == srcA || eq_) a_->Next();
      if (cur_ == srcB || eq_) b_->Next();
    } else {
      std::string k(Key());
      for (dbIter* x : {a_.get(), b_.get()}) {
        if (x && x->Seek(k) && ucmp_->Compare(x->Key(), k) == 0) x->Next();
      }
    }
    return pickFwd();
  }
  bool Prev() override {
    if (!usable()) return false;
    if (pos_ == fresh || pos_ == atEnd) return Last();
    if (pos_ == atStart) return false;
    if (!fwd_) {
      if (cur_ == srcA || eq_) a_->Prev();
      if (cur_ == srcB || eq_) b_->Prev();
    } else {
      std::string k(Key());
      for (dbIter* x : {a_.get(), b_.get()}) {
        if (!x) continue;
        if (x->Seek(k)) {
          x->Prev();
        } else if (!x->Err()) {
          x->Last();
        }
      }
    }
    return pickBwd();
  }
  bool Valid() override { return pos_ == on && !err_; }
  std::string_view Key() override {
    if (!Valid()) return {};
    return cur_ == srcA ? a_->Key() : b_->Key();
  }
  std::string_view Value() override {
    if (!Valid()) return {};
    return cur_ == srcA ? a_->Value() : b_->Value();
  }
  void Release() override {
    if (released_) return;
    released_ = true;
    pos_ = atEnd;
    if (a_) a_->Release();
    if (b_) b_->Release();
  }

 private:
  enum src { none, srcA, srcB };
  enum position { fresh, on, atStart, atEnd };

  bool usable() {
    if (released_ && !err_) err_ = ErrReleasedIterator;
    return !err_;
  }
  // A source with an error stops a strict iterator; otherwise it is left out.
  bool valid(dbIter* x) {
    if (!x) return false;
    if (pub::Error e = x->Err()) {
      if (strict_ && !err_) err_ = e;
      return false;
    }
    return x->Valid();
  }
  bool pick(bool fwd) {
    fwd_ = fwd;
    for (;;) {
      bool av = valid(a_.get()), bv = valid(b_.get());
      if (err_ || (!av && !bv)) {
        cur_ = none;
        eq_ = false;
        pos_ = fwd ? atEnd : atStart;
        return false;
      }
      bool takeA = av;
      eq_ = false;
      if (av && bv) {
        int c = ucmp_->Compare(a_->Key(), b_->Key());
        takeA = c == 0 || (fwd ? c < 0 : c > 0);
        eq_ = c == 0;
      }
      cur_ = takeA ? srcA : srcB;
      if (takeA && a_->Value().empty() && isDel_(a_->Key())) {
        if (fwd) {
          a_->Next();
          if (eq_) b_->Next();
        } else {
          a_->Prev();
          if (eq_) b_->Prev();
        }
        continue;
      }
      pos_ = on;
      return true;
    }
  }
  bool pickFwd() { return pick(true); }
  bool pickBwd() { return pick(false); }

  std::unique_ptr<dbIter> a_, b_;
  const ptable::Comparer* ucmp_ = nullptr;
  std::function<bool(std::string_view)> isDel_;
  bool strict_ = false;
  pub::Error err_;
  src cur_ = none;
  bool eq_ = false;  // both sources stand on the current key
  bool fwd_ = true;
  position pos_ = fresh;
  bool released_ = false;
};

std::unique_ptr<dbpub::IIterator> wrapHeader(std::unique_ptr<dbpub::IIterator0> it,
                                             const std::string& head) {
  return std::make_unique<dbpub::HeaderIterator>(std::move(it), head);
}

}  // namespace

// ---- the engine's side ----

std::unique_ptr<dbIter> DBImpl::newIterExtra(memDB* m, const tFiles* tables, bool engine,
                                             uint64_t seq, const ptable::Range* slice,
                                             const opt::ReadOptions* ro, const Error& err) {
  auto it = std::make_unique<dbIterImpl>();
  if (!err && isClosed()) {
    it->err_ = ErrEngineClosed;
    it->dir_ = 1;
    return it;
  }
  if (err) {
    it->err_ = err;
    it->dir_ = 1;
    return it;
  }
  std::vector<ptable::IteratorPtr> its;
  if (m) {
    auto mi = m->mdb->NewIterator(slice);
    memRef::share(m).releaseWith(*mi);
    its.push_back(std::move(mi));
  }
  versionPtr v;
  if (engine) {
    auto [em, fm] = getMems();
    if (!em) {
      it->err_ = ErrEngineClosed;
      it->dir_ = 1;
      return it;
    }
    for (memRef* x : {&em, &fm}) {
      if (!*x) continue;
      auto mi = (*x)->mdb->NewIterator(slice);
      x->releaseWith(*mi);
      its.push_back(std::move(mi));
    }
  }
  if (tables) {
    for (auto& t : *tables) its.push_back(s->tops->newIterator(*t, slice, ro));
  }
  if (engine) {
    v = s->currentVersion();
    for (auto& ti : v->getIterators(slice, ro)) its.push_back(std::move(ti));
  }
  bool strict = opt::GetStrict(&s->o.o, ro, opt::StrictReader);
  auto mi = ptable::NewMergedIterator(std::move(its), icmp.get(), strict);
  if (v) mi->SetReleaser([v] { v->release(); });
  it->db_ = this;
  it->iter_ = std::move(mi);
  it->seq_ = seq;
  it->strict_ = strict;
  int rate = s->o->GetIteratorSamplingRate();
  it->disableSampling_ = s->o->GetDisableSeeksCompaction() || rate <= 0;
  if (!it->disableSampling_) it->samplingGap_ = iterSamplingRate();
  aliveIters.add(1);
  it->counted_ = true;
  return it;
}

Result<bool> DBImpl::checkKeyModify(std::string_view key, uint64_t seq) {
  // Memory tables first, then the tables: a change already flushed must count as well.
  auto r = GetSeqAndValue(key, 0, 3);
  if (r.err && !r.err.Is(ErrEngineNotFound)) return pub::Fail(r.err);
  return r.seq > seq;
}

Result<std::unique_ptr<LTr>> DBImpl::InitLevelTx(std::string_view keyHead, bool readOnly) {
  if (isClosed()) return pub::Fail(ErrEngineClosed);
  // Before the snapshot: the same epoch at the commit proves that nothing written after the
  // snapshot left the memory tables.
  uint64_t epoch = memEpoch_.load();
  auto sn = GetSnapshot();
  if (!sn) return pub::Fail(sn.error());
  std::unique_ptr<levelTx> tr(new levelTx());
  tr->db = this;
  tr->epoch = epoch;
  tr->snapSeq = static_cast<dbSnapshot*>(sn->get())->seq_;
  tr->seq = tr->snapSeq;
  tr->snapshot = std::move(*sn);
  tr->keyHead.assign(keyHead);
  // The private table starts small and grows: a transaction mostly writes a few records,
  // and a table of the write buffer's size for each would cost an allocation of megabytes
  // whenever several are open at once (the pool keeps one spare).
  if (!readOnly) {
    auto m = memPool_->takePrivate();
    if (!m) m = std::make_unique<ptable::MemDB>(icmp.get(), kPrivateTable);
    tr->mem = memRef::share(new memDB(memPool_, std::move(m)));
  }
  return std::unique_ptr<LTr>(std::move(tr));
}

Status DBImpl::waitCompaction() {
  if (s->tLen(0) >= s->o->GetWriteL0PauseTrigger()) return compTriggerWait(tcompCmds_);
  return {};
}

Result<std::shared_ptr<Transaction>> DBImpl::OpenTransaction() {
  auto tr = openTransaction(nullptr);
  if (!tr) return pub::Fail(tr.error());
  return std::shared_ptr<Transaction>(std::move(*tr));
}

Result<std::shared_ptr<largeTx>> DBImpl::openTransaction(const std::function<Status()>& check) {
  if (isClosed()) return pub::Fail(ErrEngineClosed);
  writeMerge req;
  Status out;
  if (acquireToken(&req, false, &out) == acquire::Done) {
    if (out) return pub::Fail(ErrEngineClosed);
    return pub::Fail(out.error());
  }
  // The transaction reads and switches the engine as one whole.
  drainWrites();
  std::vector<writeMerge*> none;
  auto giveBack = [&](const Error& e) -> Result<std::shared_ptr<largeTx>> {
    unlockWrite(false, none, nullptr, Error());
    return pub::Fail(e);
  };
  {
    std::lock_guard<std::mutex> g(trMu_);
    if (!tr_.expired()) panicf("leveldb: has open transaction");
  }
  bool full = false;
  if (memRef m = getEffectiveMem()) {
    full = m->mdb->Len() > 0;
  } else {
    return giveBack(ErrEngineClosed);
  }
  if (full) {
    if (auto r = rotateMem(0, true); !r) return giveBack(r.error());
  } else if (getFrozenMem()) {
    // A flush still under way is waited for too, so that its commit comes before ours.
    if (auto st = compTriggerWait(mcompCmds_); !st) return giveBack(st.error());
  }
  if (auto st = waitCompaction(); !st) return giveBack(st.error());
  if (check) {
    if (auto st = check(); !st) return giveBack(st.error());
  }
  std::shared_ptr<largeTx> tr(new largeTx());
  tr->db = this;
  tr->seq = seq_.load();
  tr->mem = memRef::share(mpoolGet(0));
  {
    std::lock_guard<std::mutex> g(trMu_);
    if (trClosed_) {
      tr->closed = true;
      tr->mem.reset();
      return giveBack(ErrEngineClosed);
    }
    tr_ = tr;
  }
  hook_->OnTxBegin();
  return tr;
}

Status DBImpl::writeLargeBatch(const Batch* b) {
  auto tr = openTransaction(nullptr);
  if (!tr) return pub::Fail(tr.error());
  if (auto st = (*tr)->Write(b); !st) {
    (*tr)->Discard();
    return st;
  }
  auto st = (*tr)->Commit();
  // A failed commit keeps the transaction open: discard it to give the token back.
  if (!st) (*tr)->Discard();
  return st;
}

void DBImpl::discardOpenTransaction() {
  std::shared_ptr<largeTx> t;
  {
    std::lock_guard<std::mutex> g(trMu_);
    trClosed_ = true;
    t = tr_.lock();
  }
  if (t) t->Discard();
}

// ---- prefix-scoped transactions ----

levelTx::~levelTx() { (void)Rollback(); }

void levelTx::setDone() {
  if (closed) return;
  closed = true;
  if (snapshot) snapshot->Release();
  snapshot.reset();
  mem.reset();
}

Result<std::optional<std::string>> levelTx::Get(std::string_view key) {
  std::lock_guard<std::mutex> g(lock);
  if (closed) return pub::Fail(errTransactionClosed);
  if (db->isClosed()) return pub::Fail(ErrEngineClosed);
  std::string full = keyHead;
  full.append(key);
  if (mem) {
    thread_local std::string tlKey;  // an internal key is past the short-string room
    std::string& ik = tlKey;
    makeInternalKeyExt(&ik, full, seq, keyMaxSubSeq, keyTypeSeek);
    auto mr = db->memGet(mem->mdb.get(), ik);
    if (mr.decided) {
      if (!mr.err) return std::optional<std::string>(std::move(mr.value));
      if (mr.err.Is(ErrEngineNotFound)) return std::optional<std::string>();
      return pub::Fail(mr.err);
    }
  }
  // At the snapshot (which the transaction holds until it ends), the entry kept for the
  // commit's check.
  bool found = false;
  std::pair<uint64_t, uint64_t> entry;
  auto r = db->get(snapSeq, full, nullptr, false, &found, &entry);
  if (!r) {
    if (!r.error().Is(ErrEngineNotFound)) return pub::Fail(r.error());
    if (mem) reads.push_back({std::move(full), entry.first, entry.second, false});
    return std::optional<std::string>();
  }
  if (mem) reads.push_back({std::move(full), entry.first, entry.second, true});
  return std::optional<std::string>(std::move(*r));
}

Status levelTx::putLocked(keyType kt, std::string_view key, std::string_view value) {
  if (!mem) return pub::Fail(dbpub::ErrWriteReadOnly);
  thread_local std::string tlFull, tlKey;  // past the short-string room
  std::string& full = tlFull;
  full.assign(keyHead);
  full.append(key);
  std::string& ik = tlKey;
  makeInternalKeyExt(&ik, full, seq + 1, 0, kt);
  if (auto st = mem->mdb->Put(ik, kt == keyTypeVal ? value : std::string_view()); !st) return st;
  seq++;
  return {};
}

Status levelTx::put(keyType kt, std::string_view key, std::string_view value) {
  std::lock_guard<std::mutex> g(lock);
  if (closed) return pub::Fail(errTransactionClosed);
  return putLocked(kt, key, value);
}

Status levelTx::Put(std::string_view key, std::string_view value) {
  return put(keyTypeVal, key, value);
}

Status levelTx::Delete(std::string_view key) { return put(keyTypeDel, key, {}); }

Status levelTx::Write(const dbpub::BatchPuter& batch) {
  std::lock_guard<std::mutex> g(lock);
  if (closed) return pub::Fail(errTransactionClosed);
  if (!mem) return pub::Fail(dbpub::ErrWriteReadOnly);
  return batch.Range([this](std::string_view k, const std::optional<std::string>& v) -> Status {
    if (v && !v->empty()) return putLocked(keyTypeVal, k, *v);
    return putLocked(keyTypeDel, k, {});
  });
}

std::unique_ptr<dbpub::IIterator> levelTx::NewIterator(std::string_view start,
                                                       std::string_view limit) {
  std::string lo = keyHead;
  lo.append(start);
  std::string hi;
  if (limit.empty()) {
    hi = dbpub::AfterBytes(keyHead);
  } else {
    hi = keyHead;
    hi.append(limit);
  }
  std::lock_guard<std::mutex> g(lock);
  if (closed) return wrapHeader(std::make_unique<txIter>(errTransactionClosed), keyHead);
  Range r{lo, hi};
  auto snap = snapshot->NewIterator(&r);
  std::unique_ptr<dbIter> priv;
  if (mem) {
    ptable::Range slice{makeInternalKeyExt(lo, keyMaxSeq, keyMaxSubSeq, keyTypeSeek),
                        makeInternalKeyExt(hi, keyMaxSeq, keyMaxSubSeq, keyTypeSeek)};
    priv = db->newIterExtra(mem.get(), nullptr, false, seq, &slice, nullptr, Error());
    priv->SetHaskeyTypeDel(true);
  }
  DBImpl* d = db;
  memDB* m = mem.get();
  uint64_t at = seq;
  // Runs only while the private view, which holds a reference on m, is alive.
  auto isDel = [d, m, at](std::string_view full) {
    std::string ik;
    makeInternalKeyExt(&ik, full, at, keyMaxSubSeq, keyTypeSeek);
    auto mr = d->memGet(m->mdb.get(), ik);
    return mr.decided && mr.err.Is(ErrEngineNotFound);
  };
  bool strict = opt::GetStrict(&db->s->o.o, nullptr, opt::StrictReader);
  return wrapHeader(std::make_unique<txIter>(std::move(priv), std::move(snap), db->icmp->ucmp(),
                                             std::move(isDel), strict),
                    keyHead);
}

std::unique_ptr<Batch> levelTx::buildBatch() {
  // Straight from the private table, whose entries of a key lie newest first: the first of
  // each key is what the transaction left there; a deletion or an empty value deletes.
  std::unique_ptr<Batch> b = std::move(tlTxBatch);
  if (b) {
    b->Reset();
  } else {
    b.reset(newBatch());
  }
  const auto* icmp = db->icmp.get();
  std::string_view last;
  bool any = false;
  mem->mdb->ForEach([&](std::string_view ik, std::string_view v) {
    parsedKey p;
    if (!parseKeyFast(ik, &p)) panicf(parseInternalKeyExt(ik).error().Error_());
    if (any && icmp->uCompare(p.ukey, last) == 0) return;
    any = true;
    last = p.ukey;
    if (p.kt == keyTypeDel || v.empty()) {
      b->Delete(p.ukey);
    } else {
      b->Put(p.ukey, v);
    }
  });
  return b;
}

Status levelTx::commitLarge(std::unique_ptr<Batch> b) {
  if (!db->beginWrite()) {
    setDone();
    return pub::Fail(ErrEngineClosed);
  }
  struct done {
    DBImpl* d;
    ~done() { d->endWrite(); }
  } dn{db};
  // The large-batch route gets the conflict check as well, with the token held and before
  // the hook hears of the transaction.
  auto tr = db->openTransaction([&]() -> Status {
    for (auto& bi : b->index) {
      auto m = db->checkKeyModify(bi.k(b->data), snapSeq);
      if (!m) return pub::Fail(m.error());
      if (*m) return pub::Fail(dbpub::ErrTransactionModify);
    }
    return {};
  });
  setDone();
  if (!tr) return pub::Fail(tr.error());
  if (auto st = (*tr)->Write(b.get()); !st) {
    (*tr)->Discard();
    return st;
  }
  auto st = (*tr)->Commit();
  if (!st) (*tr)->Discard();
  return st;
}

Status levelTx::Commit() {
  std::lock_guard<std::mutex> g(lock);
  if (closed) return pub::Fail(errTransactionClosed);
  if (!mem) {
    setDone();
    return {};
  }
  auto b = buildBatch();
  // Kept for the thread's next commit on every way out but the large-batch route, unless it
  // grew large (or a commit nested in this one's hook kept its own first).
  struct keep {
    std::unique_ptr<Batch>& b;
    ~keep() {
      if (b && !tlTxBatch && b->data.capacity() <= kKeptTxBatch) tlTxBatch = std::move(b);
    }
  } kb{b};
  if (db->isClosed() && tlAfterDepth == 0) {
    setDone();
    return pub::Fail(ErrEngineClosed);
  }
  if (b->Len() == 0) {
    setDone();
    return {};
  }
  if (b->internalLen > db->s->o->GetWriteBuffer() && !db->s->o->GetDisableLargeBatchTransaction())
    return commitLarge(std::move(b));
  if (!db->beginWrite()) {
    setDone();
    return pub::Fail(ErrEngineClosed);
  }
  // Queued behind a holder, the commit goes into its write: the holder checks the keys, in
  // queue order, against what committed before (this write's earlier batches included).
  bool merge = !db->s->o->GetNoWriteMerge();
  DBImpl::writeMerge req;
  req.batch = b.get();
  req.check = true;
  req.snapSeq = snapSeq;
  // The full look-ups run here, beside the other writers; what they find changed needs no
  // token to be refused.
  if (Error e = db->preCheck(b.get(), snapSeq, &req.epoch, &req.pre, &reads, epoch)) {
    setDone();
    db->endWrite();
    return pub::Fail(e);
  }
  Status out;
  if (db->acquireToken(&req, merge, &out) == DBImpl::acquire::Done) {
    setDone();
    db->endWrite();
    return out;
  }
  if (Error e = db->commitConflict(b.get(), snapSeq, req.epoch, {})) {
    std::vector<DBImpl::writeMerge*> nobody;
    db->unlockWrite(false, nobody, nullptr, Error());
    setDone();
    db->endWrite();
    return pub::Fail(e);
  }
  // The snapshot and the private table go after the write: releasing them takes locks that
  // the other writers share, which the holder should not wait for while they queue.
  auto st = db->writeLocked(b.get(), nullptr, merge, false, &req.pre);
  setDone();
  db->endWrite();
  return st;
}

Status levelTx::Rollback() {
  std::lock_guard<std::mutex> g(lock);
  setDone();
  return {};
}

// ---- large-batch transactions ----

largeTx::~largeTx() { Discard(); }

void largeTx::end() {
  closed = true;
  {
    std::lock_guard<std::mutex> g(db->trMu_);
    db->tr_.reset();
  }
  mem.reset();
  std::vector<DBImpl::writeMerge*> none;
  db->unlockWrite(false, none, nullptr, Error());
}

uint64_t largeTx::prevSubSeq(std::string_view ukey, uint64_t sq) {
  std::string ik;
  makeInternalKeyExt(&ik, ukey, sq, keyMaxSubSeq, keyTypeSeek);
  auto* icmp = db->icmp.get();
  if (auto f = mem->mdb->Find(ik)) {
    auto p = parseInternalKeyExt(f->first);
    if (p && icmp->uCompare(p->ukey, ukey) == 0) return p->subSeq;
  }
  // The tables this transaction already wrote hold its earlier records, newest last.
  for (int i = tables.Len() - 1; i >= 0; i--) {
    const auto& t = tables[i];
    if (!t->overlaps(icmp, ukey, ukey)) continue;
    auto f = db->s->tops->find(*t, ik, nullptr);
    if (!f) continue;
    auto p = parseInternalKeyExt(f->first);
    if (p && icmp->uCompare(p->ukey, ukey) == 0) return p->subSeq;
  }
  return 0;
}

Status largeTx::flush() {
  if (mem->mdb->Len() == 0) return {};
  stats.startTimer();
  auto it = mem->mdb->NewIterator(nullptr);
  auto r = db->s->tops->createFrom(it.get());
  it->Release();
  stats.stopTimer();
  if (!r) return pub::Fail(r.error());
  auto [t, n] = std::move(*r);
  if (mem->ref.load() == 1) {
    mem->mdb->Reset();
  } else {
    mem = memRef::share(db->mpoolGet(0));
  }
  tables.push_back(t);
  rec.addTableFile(0, *t);
  stats.write += t->size;
  db->s->logf("transaction@flush created L0@{} N·{} S·{} {}:{}", t->fd.Num, n, shortenb(t->size),
              quote(t->imin.String()), quote(t->imax.String()));
  return {};
}

Status largeTx::put(keyType kt, std::string_view key, std::string_view value) {
  if (closed) return pub::Fail(errTransactionClosed);
  const uint64_t recSeq = seq + 1;
  FuncPut store = [&](uint64_t sub) -> Result<uint64_t> {
    makeInternalKeyExt(&ikScratch, key, recSeq, sub, kt);
    if (mem->mdb->Free() < static_cast<int64_t>(ikScratch.size() + value.size())) {
      if (auto st = flush(); !st) return pub::Fail(st.error());
    }
    uint64_t prev = sub != 0 ? prevSubSeq(key, recSeq) : 0;
    if (auto st = mem->mdb->Put(ikScratch, value); !st) return pub::Fail(st.error());
    seq++;
    return prev;
  };
  if (isEmptyHook(db->hook_)) {
    auto r = store(0);
    if (!r) return pub::Fail(r.error());
    return {};
  }
  auto r = db->hook_->OnDBUpdate(recSeq, std::string(key), std::string(value), store, true);
  if (!r) return pub::Fail(r.error());
  // The hook's own records for this one (its change log) go into the same tables, so the
  // manifest commit names both or neither.
  Status added;
  auto add = [&](bool del, std::string_view lk, std::string_view lv) {
    if (!added) return;
    makeInternalKeyExt(&ikScratch, lk, seq + 1, 0, del ? keyTypeDel : keyTypeVal);
    if (mem->mdb->Free() < static_cast<int64_t>(ikScratch.size() + lv.size())) {
      if (auto st = flush(); !st) {
        added = st;
        return;
      }
    }
    if (auto st = mem->mdb->Put(ikScratch, del ? std::string_view() : lv); !st) {
      added = st;
      return;
    }
    seq++;
  };
  if (r->has_value()) db->hook_->OnDBLog(**r, add);
  return added;
}

Status largeTx::Put(std::string_view key, std::string_view value, const opt::WriteOptions*) {
  std::unique_lock<std::shared_mutex> g(lk);
  return put(keyTypeVal, key, value);
}

Status largeTx::Delete(std::string_view key, const opt::WriteOptions*) {
  std::unique_lock<std::shared_mutex> g(lk);
  return put(keyTypeDel, key, {});
}

Status largeTx::Write(const Batch* b, const opt::WriteOptions*) {
  if (!b || b->Len() == 0) return {};
  std::unique_lock<std::shared_mutex> g(lk);
  if (closed) return pub::Fail(errTransactionClosed);
  return b->replayInternal(
      [this](int, keyType kt, std::string_view k, std::string_view v) { return put(kt, k, v); });
}

Result<std::string> largeTx::get(std::string_view key, const opt::ReadOptions* ro, bool noValue,
                                 bool* found) {
  *found = false;
  if (db->isClosed()) return pub::Fail(ErrEngineClosed);
  std::string ik;
  makeInternalKeyExt(&ik, key, seq, keyMaxSubSeq, keyTypeSeek);
  auto mr = db->memGet(mem->mdb.get(), ik);
  version::getResult gr;
  if (!mr.decided) {
    DBImpl::viewHold h(db);
    if (h.closed()) return pub::Fail(ErrEngineClosed);
    mr = db->memGetIn(h.view(), ik);
    if (!mr.decided) gr = h.view().v->get(&tables, ik, ro, noValue, h.view().tables);
  }
  if (mr.decided) {
    *found = !mr.err;
    if (mr.err) return pub::Fail(mr.err);
    return std::move(mr.value);
  }
  if (gr.tcomp) db->compTrigger(db->tcompCmds_);
  *found = !gr.err;
  if (gr.err) return pub::Fail(gr.err);
  return std::move(gr.value);
}

Result<std::string> largeTx::Get(std::string_view key, const opt::ReadOptions* ro) {
  std::shared_lock<std::shared_mutex> g(lk);
  if (closed) return pub::Fail(errTransactionClosed);
  bool found = false;
  return get(key, ro, false, &found);
}

Result<bool> largeTx::Has(std::string_view key, const opt::ReadOptions* ro) {
  std::shared_lock<std::shared_mutex> g(lk);
  if (closed) return pub::Fail(errTransactionClosed);
  bool found = false;
  auto r = get(key, ro, true, &found);
  if (!r && !r.error().Is(ErrEngineNotFound)) return pub::Fail(r.error());
  return found;
}

std::unique_ptr<dbIter> largeTx::NewIterator(const Range* r, const opt::ReadOptions* ro) {
  std::shared_lock<std::shared_mutex> g(lk);
  if (closed)
    return db->newIterExtra(nullptr, nullptr, false, 0, nullptr, ro, errTransactionClosed);
  ptable::Range slice;
  if (r) {
    if (r->Start) slice.Start = makeInternalKeyExt(*r->Start, keyMaxSeq, keyMaxSubSeq, keyTypeSeek);
    if (r->Limit) slice.Limit = makeInternalKeyExt(*r->Limit, keyMaxSeq, keyMaxSubSeq, keyTypeSeek);
  }
  return db->newIterExtra(mem.get(), &tables, true, seq, r ? &slice : nullptr, ro, Error());
}

Status largeTx::Commit() {
  if (db->isClosed()) return pub::Fail(ErrEngineClosed);
  std::unique_lock<std::shared_mutex> g(lk);
  if (closed) return pub::Fail(errTransactionClosed);
  if (auto st = flush(); !st) return st;
  bool committed = false;
  if (!tables.empty()) {
    rec.setSeqNum(seq);
    std::unique_lock<std::mutex> cl(db->compCommitLk);
    stats.startTimer();
    // The sub-sequences the hook handed out for these tables are durable before the
    // manifest names them.
    db->hook_->OnSeqFlush(0);
    Status st;
    for (int i = 0; i < 3; i++) {
      st = db->s->commit(&rec, false);
      if (st) break;
      // The record may be on the disk for all that, naming the tables.
      commitFailed = true;
      db->s->logf("transaction@commit error R·{} {}", i, quote(st.error().Error_()));
      std::unique_lock<std::mutex> cg(db->compMu_);
      if (db->compCv_.wait_for(cg, std::chrono::seconds(1), [&] { return db->isClosed(); })) {
        cg.unlock();
        db->s->log("transaction@commit exiting");
        stats.stopTimer();
        return st;
      }
    }
    if (st) {
      db->lastSeq_.store(seq);
      db->publish(seq);
      // After the store: a commit check that saw the old epoch then sees these records.
      db->memEpoch_.fetch_add(1);
    }
    stats.stopTimer();
    if (!st) {
      // Later writes could reuse the sequences of the tables the manifest may name, and lose
      // to them at the next opening: writes stop until then.
      db->setPersistent(st.error());
      return st;
    }
    db->addStat(0, stats);
    db->compTrigger(db->tcompCmds_);
    cl.unlock();
    (void)db->waitCompaction();
    committed = true;
  }
  end();
  g.unlock();
  if (committed) {
    tlAfterDepth++;
    db->hook_->OnTxCommit();
    tlAfterDepth--;
  }
  return {};
}

void largeTx::Discard() {
  std::unique_lock<std::shared_mutex> g(lk);
  if (closed || !db) return;
  for (auto& t : tables) {
    if (commitFailed) {
      // A manifest on the disk may name it; unnamed, the next opening's clean-up removes it.
      db->s->logf("transaction@discard keeping @{}", t->fd.Num);
      continue;
    }
    db->s->logf("transaction@discard @{}", t->fd.Num);
    db->s->tops->remove(t->fd);
  }
  tables = tFiles();
  db->hook_->OnTxRollback();
  end();
}

}  // namespace tavmira::leveldb
