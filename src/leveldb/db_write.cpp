// The write path: the write token and the queue of merged writers, the optimistic check of
// transaction commits, the journal, the memory-table stores and their publication, flushes.
#include <fmt/format.h>

#include <algorithm>

#include "leveldb/compaction.h"
#include "leveldb/db_impl.h"
#include "mimei/mmdb/dbpub/dbpub.h"

namespace tavmira::leveldb {

namespace {
using clock_t_ = std::chrono::steady_clock;
}  // namespace

// ---- the write path ----

void DBImpl::setPersistent(const Error& e) {
  {
    std::lock_guard<std::mutex> g(compMu_);
    if (errState_ == errPersistent) return;
    errState_ = errPersistent;
    compErr_ = e;
    persistent_.store(true, std::memory_order_release);
  }
  compCv_.notify_all();
  std::lock_guard<adaptiveMutex> g(writeMu_);
  wakeQueuedLocked();
}

Error DBImpl::persistentErr() {
  // Every write asks: the flag spares it the lock until writes stop.
  if (!persistent_.load(std::memory_order_acquire)) return Error();
  std::lock_guard<std::mutex> g(compMu_);
  return errState_ == errPersistent ? compErr_ : Error();
}

// Counted first, then the close checked: a Close that set closed_ after the check finds the
// count raised and waits (both sequentially consistent).
bool DBImpl::beginWrite() {
  inflight_.fetch_add(1);
  if (isClosed() && (tlAfterDepth == 0 || writesClosed_.load())) {
    endWrite();
    return false;
  }
  return true;
}

void DBImpl::endWrite() {
  // Close waits with the lock between its look at the count and its sleep: the notify under
  // the lock cannot fall between the two.
  if (inflight_.fetch_sub(1) == 1 && isClosed()) {
    std::lock_guard<adaptiveMutex> g(writeMu_);
    writeCv_.notify_all();
  }
}

void DBImpl::wakeQueuedLocked() {
  Error e = writesClosed_ ? ErrEngineClosed : persistentErr();
  if (e) {
    for (auto* m : mergeQ_) {
      m->err = e;
      signal(m, writeMerge::Done);
    }
    mergeQ_.clear();
  }
  writeCv_.notify_all();
}

void DBImpl::signal(writeMerge* m, writeMerge::State st) {
  // Against the writer's going to sleep (a compare-and-swap that sets the bit): the exchange
  // sees the bit or the writer sees the final state.
  int old = m->state.exchange(st, std::memory_order_seq_cst);
  if (old & writeMerge::Sleeping) m->state.notify_one();
  m->released.store(true, std::memory_order_release);
}

void DBImpl::signalAll(const std::vector<writeMerge*>& ms, writeMerge::State st, const Error& err) {
  // The awake first, then each sleeper woken by the signaller itself. A chain of sleepers,
  // each waking the next, made the last wait for every wake before it, and on a busy machine
  // a woken writer waits for a free core: 8 writers spent a tenth of their time there.
  thread_local std::vector<writeMerge*> tlSleepers;
  auto& sleepers = tlSleepers;
  sleepers.clear();
  for (auto* m : ms) {
    m->err = err;
    int old = m->state.exchange(st, std::memory_order_seq_cst);
    if (old & writeMerge::Sleeping) {
      sleepers.push_back(m);
    } else {
      m->released.store(true, std::memory_order_release);
    }
  }
  for (auto* m : sleepers) {
    m->state.notify_one();
    m->released.store(true, std::memory_order_release);
  }
}

DBImpl::writeMerge* DBImpl::passTokenLocked() {
  if (mergeQ_.empty()) {
    tokenHeld_ = false;
    writeCv_.notify_all();
    return nullptr;
  }
  writeMerge* next = mergeQ_.front();
  mergeQ_.pop_front();
  return next;
}

namespace {
// How long a queued writer watches its state before it sleeps: a group write mostly ends
// sooner, and a wake per writer was the largest serial cost of the holder.
constexpr auto kWriterSpin = std::chrono::microseconds(40);
// How long a write watches for the writes ahead of it to become visible before it sleeps.
constexpr auto kPublishSpin = std::chrono::microseconds(40);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}  // namespace

void DBImpl::waitSignal(writeMerge* m) {
  auto isFinal = [](int st) {
    return st == writeMerge::HandedOver || st == writeMerge::Done || st == writeMerge::Insert;
  };
  auto until = clock_t_::now() + kWriterSpin;
  for (int i = 1;; i++) {
    int st = m->state.load(std::memory_order_acquire);
    if (isFinal(st)) break;
    if (i % 64 != 0 || clock_t_::now() < until) {
      cpuRelax();
      continue;
    }
    // The bit tells the signaller to wake it.
    if (!m->state.compare_exchange_strong(st, st | writeMerge::Sleeping, std::memory_order_seq_cst))
      continue;
    m->state.wait(st | writeMerge::Sleeping, std::memory_order_acquire);
  }
  // The signaller's last touch of the record follows at once.
  for (int i = 0; !m->released.load(std::memory_order_acquire); i++) {
    if (i < 1000) {
      cpuRelax();
    } else {
      std::this_thread::yield();
    }
  }
}

// Writers queue in arrival order. The holder writes the batches of the mergeable writers at
// the front of the queue together with its own, then hands the token to the next one queued:
// nobody races for the token and each writer is woken at most once.
DBImpl::acquire DBImpl::acquireToken(writeMerge* req, bool merge, Status* out) {
  std::unique_lock<adaptiveMutex> g(writeMu_);
  if (writesClosed_) {
    *out = pub::Fail(ErrEngineClosed);
    return acquire::Done;
  }
  if (Error pe = persistentErr()) {
    *out = pub::Fail(pe);
    return acquire::Done;
  }
  if (!tokenHeld_) {
    tokenHeld_ = true;
    return acquire::Holder;
  }
  req->merge = merge;
  req->state.store(writeMerge::Pending, std::memory_order_relaxed);
  req->released.store(false, std::memory_order_relaxed);
  mergeQ_.push_back(req);
  g.unlock();
  waitSignal(req);
  int st = req->state.load(std::memory_order_acquire);
  if (st == writeMerge::Done) {
    *out = req->err ? Status(pub::Fail(req->err)) : Status();
    return acquire::Done;
  }
  if (st == writeMerge::Insert) {
    *out = storeOwn(req);
    return acquire::Done;
  }
  // Handed the token. Its checks need no lock: out of the queue, the writer is past what the
  // lock orders, and both flags are atomic (taking it again cost each hand-over a pass of the
  // lock's line between the cores, with the next writers queueing on it).
  Error e = writesClosed_.load() ? ErrEngineClosed : persistentErr();
  if (!e) return acquire::Holder;
  // Refused with the token in hand: it goes on to the next writer.
  g.lock();
  writeMerge* next = passTokenLocked();
  g.unlock();
  if (next) signal(next, writeMerge::HandedOver);
  *out = pub::Fail(e);
  return acquire::Done;
}

void DBImpl::passToken(bool overflow, writeMerge* over) {
  writeMerge* next = over;
  if (!(overflow && over)) {
    std::lock_guard<adaptiveMutex> g(writeMu_);
    next = passTokenLocked();
  }
  // Out of the queue: no lock is held while it wakes.
  if (next) signal(next, writeMerge::HandedOver);
}

void DBImpl::unlockWrite(bool overflow, std::vector<writeMerge*>& merged, writeMerge* over,
                         const Error& err) {
  // The next holder first, so that its write starts while the others wake.
  passToken(overflow, over);
  signalDone(merged, err);
}

void DBImpl::waitPublished(uint64_t s) const {
  // The writes ahead only store records in memory: mostly a short watch. A writer ahead that
  // lost its core (more threads than cores) keeps the rest waiting for a whole time slice,
  // so past the watch the waiter sleeps: spinning or yielding there took the CPU the writer
  // ahead needed, and 8 writers on a busy machine did a sixth of one.
  if (seq_.load(std::memory_order_acquire) >= s) return;
  auto until = clock_t_::now() + kPublishSpin;
  for (int i = 1;; i++) {
    if (seq_.load(std::memory_order_acquire) >= s) return;
    if (i % 64 != 0 || clock_t_::now() < until) {
      cpuRelax();
      continue;
    }
    break;
  }
  // Against wakePublished: the count is raised before seq_ is read again, and the waker
  // reads the count after its store of seq_, so one of them sees the other.
  pubWaiters_.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    uint64_t cur = seq_.load(std::memory_order_seq_cst);
    if (cur >= s) break;
    seq_.wait(cur, std::memory_order_acquire);
  }
  pubWaiters_.fetch_sub(1, std::memory_order_relaxed);
}

void DBImpl::publish(uint64_t s) {
  seq_.store(s, std::memory_order_seq_cst);
  wakePublished();
}

void DBImpl::wakePublished() {
  // After the store of seq_: see waitPublished.
  if (pubWaiters_.load(std::memory_order_seq_cst) != 0) seq_.notify_all();
}

Error DBImpl::preCheck(const Batch* b, uint64_t snapSeq, uint64_t* epoch,
                       std::vector<knownPrev>* pre, std::vector<txRead>* reads, uint64_t txEpoch) {
  // Read first: a switch after it shows as a changed epoch at the commit.
  *epoch = memEpoch_.load();
  if (pre) pre->reserve(b->index.size());
  if (isClosed()) return ErrEngineClosed;
  // Nothing published since the snapshot: what the transaction read of a key is its newest
  // entry, with no look-up (a write still storing its records is the commit's check's to
  // find, as it is for any write after this check).
  bool unchanged = seq_.load(std::memory_order_acquire) == snapSeq;
  // The keys read, when the epoch tells that they need only the memory tables.
  bool readsServe = reads && !reads->empty() && (txEpoch == *epoch || unchanged);
  if (readsServe && reads->size() > 8)
    std::sort(reads->begin(), reads->end(),
              [](const txRead& a, const txRead& b) { return a.key < b.key; });
  auto readOf = [&](std::string_view k) -> const txRead* {
    if (!readsServe) return nullptr;
    if (reads->size() <= 8) {
      for (auto& r : *reads)
        if (r.key == k) return &r;
      return nullptr;
    }
    auto it = std::lower_bound(reads->begin(), reads->end(), k,
                               [](const txRead& a, std::string_view k) { return a.key < k; });
    return it != reads->end() && it->key == k ? &*it : nullptr;
  };
  // One view for all keys, taken at the first that needs a look-up.
  std::optional<viewHold> h;
  for (auto& bi : b->index) {
    // Memory tables first, then the tables: a change already flushed must count as well.
    // No snapshot of its own: the newest entry of a key outlives compaction, but for a
    // deletion at or below the oldest snapshot, which the transaction's own snapshot keeps
    // at or below snapSeq, where its loss changes nothing.
    std::string_view key = bi.k(b->data);
    const txRead* read = readOf(key);
    SeqValue r;
    if (!(read && unchanged)) {
      if (!h) {
        h.emplace(this);
        if (h->closed()) return ErrEngineClosed;
      }
      r = seqAndValue(key, seq_.load(), read ? 1 : 3, &h->view());
    }
    if (r.err && !r.err.Is(ErrEngineNotFound)) return r.err;
    if (read && r.seq == 0) {
      // Not in the memory tables: unchanged since the snapshot, the entry read is the newest.
      r.seq = read->seq;
      r.subSeq = read->sub;
      if (read->value) r.value.emplace();
    }
    if (r.seq > snapSeq) return dbpub::ErrTransactionModify;
    if (pre) pre->push_back(knownOf(r));
  }
  return Error();
}

Error DBImpl::commitConflict(const Batch* b, uint64_t snapSeq, uint64_t epoch,
                             const std::vector<const Batch*>& done) {
  memRef em;
  if (memEpoch_.load() == epoch) em = getEffectiveMem();
  bool slots = icmp->bytewise();
  // Every key of this write so far carries this mark in its slot (markWritten): only a key
  // whose slot does can be among them.
  uint64_t mark = lastSeq_.load() + 1;
  std::string ik;
  for (auto& bi : b->index) {
    std::string_view k = bi.k(b->data);
    uint64_t slot = slots ? recentSeq_[recentSlot(k)] : 0;
    if (em && slots && slot <= snapSeq) continue;
    // A write before this one that may hold the key still stores its records.
    if (slots && slot != mark && slot > seq_.load(std::memory_order_acquire)) waitPublished(slot);
    if (!slots || slot == mark) {
      for (auto* d : done)
        for (auto& di : d->index)
          if (di.k(d->data) == k) return dbpub::ErrTransactionModify;
    }
    if (em) {
      // The newest entry of the key in the table: preCheck saw none after snapSeq elsewhere.
      makeInternalKeyExt(&ik, k, keyMaxSeq, keyMaxSubSeq, keyTypeSeek);
      auto f = em->mdb->Find(ik);
      if (!f) {
        if (!f.error().Is(ErrEngineNotFound)) return f.error();
        continue;
      }
      auto p = parseInternalKeyExt(f->first);
      if (!p) panicf(p.error().Error_());
      if (icmp->uCompare(p->ukey, k) == 0 && p->seq > snapSeq) return dbpub::ErrTransactionModify;
      continue;
    }
    auto m = checkKeyModify(k, snapSeq);
    if (!m) return m.error();
    if (*m) return dbpub::ErrTransactionModify;
  }
  return Error();
}

void DBImpl::takeMerged(Batch*& shared, std::unique_ptr<Batch>& pooled,
                        std::vector<const Batch*>& list,
                        std::vector<const std::vector<knownPrev>*>& pres,
                        std::vector<writeMerge*>& owners, int64_t limit, bool& sync,
                        std::vector<writeMerge*>& merged, writeMerge*& over) {
  std::vector<writeMerge*> taken;
  auto& sharedPre = wSharedPre_;
  {
    std::lock_guard<adaptiveMutex> g(writeMu_);
    while (limit > 0 && !mergeQ_.empty()) {
      writeMerge* m = mergeQ_.front();
      // A writer that must run alone keeps its turn, and so do those behind it.
      if (!m->merge) break;
      int64_t sz = m->batch ? m->batch->internalLen
                            : static_cast<int64_t>(m->key.size() + m->value.size() + 8);
      mergeQ_.pop_front();
      if (sz > limit) {
        over = m;
        break;
      }
      limit -= sz;
      taken.push_back(m);
    }
  }
  if (taken.empty()) return;
  // Checked in queue order against what committed before and against the batches already in
  // this write (the writers ahead of it committed first).
  uint64_t mark = lastSeq_.load() + 1;
  std::vector<writeMerge*> refused;
  for (auto* m : taken) {
    if (m->check) {
      if (Error e = commitConflict(m->batch, m->snapSeq, m->epoch, list)) {
        m->err = e;
        refused.push_back(m);
        continue;
      }
    }
    // What a plain writer looked up counts while none of its keys changed since: checked
    // before this write marks them.
    bool plainPre = !m->check && !m->pre.empty();
    if (m->batch) {
      bool known = m->pre.size() == m->batch->index.size() && (m->check || plainPre);
      if (plainPre && known) keepValidPrevs(m, m->batch);
      list.push_back(m->batch);
      pres.push_back(known ? &m->pre : nullptr);
      owners.push_back(m);
      for (auto& bi : m->batch->index) markWritten(bi.k(m->batch->data), mark);
    } else {
      if (!shared) {
        pooled = batchPool_.Get();
        shared = pooled.get();
        list.push_back(shared);
        pres.push_back(nullptr);
        owners.push_back(nullptr);
      }
      knownPrev kp;
      if (plainPre) {
        kp = m->pre[0];
        keepValidPrev(m->key, kp, m->preSeq, m->preEpoch);
      }
      sharedPre.push_back(kp);
      if (m->kt == keyTypeVal) {
        shared->Put(m->key, m->value);
      } else {
        shared->Delete(m->key);
      }
      markWritten(m->key, mark);
    }
    sync = sync || m->sync;
    merged.push_back(m);
  }
  // Out of the queue since they were taken: no lock needed.
  for (auto* m : refused) signal(m, writeMerge::Done);
}

Status DBImpl::writeJournal(const std::vector<const Batch*>& batches, uint64_t seq, bool sync) {
  journal_->Next();
  if (auto st = writeBatchesWithHeader(journal_.get(), batches, seq); !st) return st;
  if (auto st = journal_->Flush(); !st) return st;
  if (sync) return journalWriter_->Sync();
  return {};
}

uint64_t DBImpl::prevSubSeq(std::string_view ukey, uint64_t seq) {
  std::string ik;
  makeInternalKeyExt(&ik, ukey, seq, keyMaxSubSeq, keyTypeSeek);
  auto r = getValueAndSeqInMemDb(ik);
  return r.subSeq;
}

DBImpl::knownPrev DBImpl::knownOf(const SeqValue& r) {
  knownPrev k;
  if (r.seq == 0) {
    k.kind = knownPrev::Absent;
  } else if (r.value && r.subSeq != 0) {
    k.kind = knownPrev::Known;
    k.sub = r.subSeq;
  }
  return k;
}

template <class KeyAt>
void DBImpl::lookPrev(writeMerge* req, size_t n, KeyAt keyAt) {
  // Epoch, then sequence, then the view: a switch of table after the sequence was read shows
  // in the epoch, and the view holds every record up to that sequence.
  req->preEpoch = memEpoch_.load();
  req->preSeq = seq_.load(std::memory_order_acquire);
  req->pre.assign(n, knownPrev{});
  viewHold h(this);
  if (h.closed()) return;
  for (size_t j = 0; j < n; j++) {
    std::string_view k = keyAt(j);
    if (!hook_->NumbersKey(k)) continue;
    auto r = seqAndValue(k, req->preSeq, 3, &h.view());
    if (!r.err || r.err.Is(ErrEngineNotFound)) req->pre[j] = knownOf(r);
  }
}

void DBImpl::keepValidPrevs(writeMerge* m, const Batch* b) const {
  for (size_t j = 0; j < m->pre.size(); j++)
    keepValidPrev(b->index[j].k(b->data), m->pre[j], m->preSeq, m->preEpoch);
}

Status DBImpl::writeLocked(const Batch* batch, Batch* ownBatch, bool merge, bool sync,
                           const std::vector<knownPrev>* pre) {
  groupWrite w;
  w.sync = sync;
  auto fr = flush(batch->internalLen);
  if (!fr) {
    unlockWrite(false, w.merged, nullptr, fr.error());
    return pub::Fail(fr.error());
  }
  w.fr = std::move(*fr);
  gatherGroup(w, batch, ownBatch, merge, pre);
  // The change log's records of this write. The thread's own batch: its records are stored
  // after the token has gone on, and a write from AfterDbUpdate on this thread comes only
  // once they are.
  thread_local Batch tlLog;
  w.logb = &tlLog;
  w.logb->Reset();
  // The hook's and the engine's look-ups below see the records of the writes before.
  if (waitFor_ != 0) waitPublished(waitFor_);
  w.first = lastSeq_.load() + 1;
  if (Error hookErr = numberRecords(w)) {
    // Numbers may have been handed out for a write that is not stored; writes stop here,
    // reads go on.
    s->logf("db@write hook error {} (writes stopped)", quote(hookErr.Error_()));
    setPersistent(hookErr);
    unlockWrite(w.overflow, w.merged, w.over, hookErr);
    endGroup(w);
    return pub::Fail(hookErr);
  }
  auto& list = wList_;
  Batch& logb = *w.logb;
  for (auto& bi : logb.index) markWritten(bi.k(logb.data), w.first);
  if (logb.Len() > 0) {
    list.insert(list.begin(), &logb);
    wOwners_.insert(wOwners_.begin(), nullptr);
  }
  if (auto st = writeJournal(list, w.first, w.sync); !st) {
    unlockWrite(w.overflow, w.merged, w.over, st.error());
    endGroup(w);
    return st;
  }
  w.last = w.first + static_cast<uint64_t>(batchesLen(list)) - 1;
  return storeGroup(w, batch->internalLen >= w.fr.free);
}

void DBImpl::endGroup(groupWrite& w) {
  if (w.pooled) batchPool_.Put(std::move(w.pooled));
  w.fr.mem.reset();
  // A large write's change log is not kept for the thread's next ones.
  if (w.logb && w.logb->data.capacity() > 1024 * 1024) *w.logb = Batch();
}

void DBImpl::gatherGroup(groupWrite& w, const Batch* batch, Batch* ownBatch, bool merge,
                         const std::vector<knownPrev>* pre) {
  auto& list = wList_;
  list.assign(1, batch);
  auto& pres = wPres_;
  pres.assign(1, pre && pre->size() == batch->index.size() ? pre : nullptr);
  auto& owners = wOwners_;
  owners.assign(1, nullptr);
  w.shared = ownBatch;
  // The records that single-record writers add to the shared batch come with what is known
  // of their keys, in the batch's order.
  auto& sharedPre = wSharedPre_;
  sharedPre.clear();
  if (ownBatch) {
    if (pres[0]) {
      sharedPre = *pres[0];
    } else {
      sharedPre.resize(ownBatch->index.size());
    }
  }
  waitFor_ = 0;
  for (auto& bi : batch->index) markWritten(bi.k(batch->data), lastSeq_.load() + 1);
  if (merge) {
    int64_t limit =
        batch->internalLen <= 128 * 1024 ? 128 * 1024 : 1024 * 1024 - batch->internalLen;
    limit = std::min(limit, w.fr.free - batch->internalLen);
    takeMerged(w.shared, w.pooled, list, pres, owners, limit, w.sync, w.merged, w.over);
  }
  if (w.shared) {
    for (size_t i = 0; i < list.size(); i++)
      if (list[i] == w.shared)
        pres[i] = sharedPre.size() == w.shared->index.size() ? &sharedPre : nullptr;
  }
  w.overflow = w.over != nullptr;
}

Error DBImpl::numberRecords(groupWrite& w) {
  // The hook numbers every record before the journal is written, so that the records it
  // keeps beside them (its change log) go into the same journal record, ahead of them: a
  // crash keeps a record together with its entry, and replay reads back the numbers given.
  // Records reach the memory table only once the journal holds them.
  auto& list = wList_;
  auto& pres = wPres_;
  auto& recs = wRecs_;
  recs.clear();
  bool noop = isEmptyHook(hook_);
  // What the hook's put of the current record needs; one object, so that the put's
  // function holds a single pointer and needs no room of its own.
  struct numbering {
    DBImpl* db;
    std::vector<numberedRec>* recs;
    // The newest sub-sequence numbered in this write per key: such a record is not yet
    // in the memory table.
    pendingSubs pending;
    const std::vector<knownPrev>* kp = nullptr;
    const Batch* b = nullptr;
    size_t j = 0;
    std::string_view k;
    uint64_t at = 0;
  } nc{this, &recs, {}};
  FuncPut put = [c = &nc](uint64_t u) -> Result<uint64_t> {
    uint64_t prev = 0;
    if (u != 0) {
      if (const uint64_t* p = c->pending.find(c->k)) {
        prev = *p;
      } else if (c->kp && (*c->kp)[c->j].kind == knownPrev::Known) {
        prev = (*c->kp)[c->j].sub;
      } else if (c->kp && (*c->kp)[c->j].kind == knownPrev::Absent) {
        prev = kNoPrevSubSeq;
      } else {
        prev = c->db->prevSubSeq(c->k, c->at);
      }
      c->pending.set(c->k, u);
    }
    auto& recs = *c->recs;
    if (!recs.empty() && recs.back().b == c->b && recs.back().j == c->j) {
      recs.back().sub = u;
    } else {
      recs.push_back({c->b, c->j, u});
    }
    return prev;
  };
  FuncAddRec addLog = [l = w.logb](bool del, std::string_view lk, std::string_view lv) {
    if (del) {
      l->Delete(lk);
    } else {
      l->Put(lk, lv);
    }
  };
  uint64_t sq = w.first;
  bool known = !noop && hook_->TakesKnownPrev();
  for (size_t bx = 0; bx < list.size(); bx++) {
    const Batch* b = list[bx];
    nc.b = b;
    nc.kp = known ? pres[bx] : nullptr;
    std::vector<OnDBUpdateReply> rs;
    for (size_t j = 0; j < b->index.size(); j++, sq++) {
      auto [k, v] = b->index[j].kv(b->data);
      if (noop) {
        recs.push_back({b, j, 0});
        continue;
      }
      // The hook's records will go ahead, so the record's final sequence is higher by
      // their number; both lie above everything stored, which is all the hook's lookups
      // at this sequence need.
      nc.j = j;
      nc.k = k;
      nc.at = sq;
      auto r = hook_->OnDBUpdate(sq, std::string(k), std::string(v), put, false);
      if (!r) return r.error();
      if (*r) {
        hook_->OnDBLog(**r, addLog);
        rs.push_back(std::move(**r));
      }
    }
    w.replies.push_back(std::move(rs));
  }
  return Error();
}

size_t DBImpl::planInserts(groupWrite& w, bool early, std::vector<insRec>& ins,
                           std::vector<writeMerge*>& self) {
  auto& list = wList_;
  auto& owners = wOwners_;
  auto& recs = wRecs_;
  const Batch& logb = *w.logb;
  // Records are numbered in list order; a record whose put the hook never called keeps
  // its sequence in the journal but is not stored. The holder's records come first, then
  // those of each writer that stores its own, one run each.
  size_t lb = logb.Len() > 0 ? 1 : 0;
  auto& spans = wSpans_;
  spans.clear();
  {
    uint64_t sq = w.first + static_cast<uint64_t>(logb.Len());
    size_t ri = 0;
    for (size_t bi = lb; bi < list.size(); bi++) {
      size_t r0 = ri;
      while (ri < recs.size() && recs[ri].b == list[bi]) ri++;
      spans.push_back({sq, r0, ri});
      sq += static_cast<uint64_t>(list[bi]->Len());
    }
  }
  ins.clear();
  // Room for every record: the runs handed to the writers below never move.
  ins.reserve(recs.size() + logb.index.size());
  for (size_t j = 0; j < logb.index.size(); j++) {
    auto [k, v] = logb.index[j].kv(logb.data);
    ins.push_back({k, v, w.first + j, 0, logb.index[j].kt});
  }
  auto emit = [&](size_t bi) {
    const Batch* b = list[bi];
    const entrySpan& sp = spans[bi - lb];
    for (size_t r = sp.r0; r < sp.r1; r++) {
      size_t j = recs[r].j;
      auto [k, v] = b->index[j].kv(b->data);
      ins.push_back({k, v, sp.seq + j, recs[r].sub, b->index[j].kt});
    }
  };
  // A writer that went to sleep would hold the write's visibility up by its wake: the
  // holder stores its records.
  if (early)
    for (auto& m : owners)
      if (m && (m->state.load(std::memory_order_relaxed) & writeMerge::Sleeping)) m = nullptr;
  for (size_t bi = lb; bi < list.size(); bi++)
    if (!early || !owners[bi]) emit(bi);
  size_t own = ins.size();
  self.clear();
  if (early) {
    for (size_t bi = lb; bi < list.size(); bi++) {
      writeMerge* m = owners[bi];
      if (!m) continue;
      size_t a = ins.size();
      emit(bi);
      m->ins = ins.data() + a;
      m->insN = ins.size() - a;
      self.push_back(m);
    }
  }
  return own;
}

Status DBImpl::storeGroup(groupWrite& w, bool rotate) {
  // A write that fills the table switches it before the token goes on; any other passes
  // the token now and stores its records beside the next write (under byte order, where
  // the slots tell the next holder which of its keys to wait for). Then each merged writer
  // with a batch of its own stores that batch's records itself, beside the holder.
  bool early = icmp->bytewise() && !rotate;
  thread_local std::vector<insRec> tlIns;
  auto& ins = tlIns;
  // The thread's own: it is still read once the token has gone on.
  thread_local std::vector<writeMerge*> tlSelf;
  auto& self = tlSelf;
  size_t own = planInserts(w, early, ins, self);
  memDB* mdb = w.fr.mem.get();
  lastSeq_.store(w.last);
  insGroup grp;
  grp.left.store(1 + self.size(), std::memory_order_relaxed);
  grp.last = w.last;
  grp.mdb = mdb;
  {
    // In sequence order: the token is held.
    std::lock_guard<adaptiveMutex> l(pubMu_);
    pubQ_.push_back(&grp);
  }
  if (early) {
    passToken(w.overflow, w.over);
    for (auto* m : self) m->group = &grp;
    if (!self.empty()) {
      // Those that store their own hear Insert now, the others Done once the write is visible.
      std::erase_if(w.merged, [](writeMerge* m) { return m->group != nullptr; });
      signalAll(self, writeMerge::Insert, {});
    }
  }
  Error putErr = storeRecs(mdb, ins.data(), own);
  leaveGroup(&grp);
  if (!early) {
    if (rotate && !putErr) (void)rotateMem(0, false);
    passToken(w.overflow, w.over);
  }
  signalDone(w.merged, putErr);
  if (putErr) {
    endGroup(w);
    return pub::Fail(putErr);
  }
  tlAfterDepth++;
  hook_->AfterDbUpdate(w.replies);
  tlAfterDepth--;
  endGroup(w);
  return {};
}

Error DBImpl::storeRecs(memDB* mdb, insRec* recs, size_t n) {
  // In key order, so that each put searches on from the one before it.
  std::sort(recs, recs + n, [&](const insRec& a, const insRec& b) {
    int c = icmp->uCompare(a.k, b.k);
    return c < 0 || (c == 0 && a.seq > b.seq);
  });
  Error err;
  {
    // Where this thread's last puts ended: sequential keys, and the change log's numbers, go
    // on from there (a finger counts only for the table it was made in).
    thread_local ptable::MemDB::Finger tlFinger;
    ptable::MemDB::Bulk put(mdb->mdb.get(), &tlFinger);
    // The thread's own key buffer: an internal key is past the short-string room.
    thread_local std::string tlKbuf;
    std::string& kbuf = tlKbuf;
    for (size_t i = 0; i < n; i++) {
      const insRec& r = recs[i];
      makeInternalKeyExt(&kbuf, r.k, r.seq, r.sub, r.kt);
      if (auto st = put.Put(kbuf, r.v); !st) {
        err = st.error();
        break;
      }
    }
  }
  if (err) {
    // The journal holds the write; recovery replays it. Writes stop here, reads go on.
    s->logf("db@write memdb error {} (writes stopped)", quote(err.Error_()));
    setPersistent(err);
  }
  return err;
}

void DBImpl::leaveGroup(insGroup* g) {
  uint64_t last = g->last;
  if (g->left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // The last one to store: this write and every stored one after it become visible once
    // the writes before them are, by whoever stores last among them; nobody waits for the
    // write ahead to publish its own (on a busy machine that chain of wake-ups was slower
    // than the stores). Also after a failed put, so that the writes behind are not held up;
    // no write follows a failed one.
    uint64_t upto = 0;
    {
      std::lock_guard<adaptiveMutex> l(pubMu_);
      g->stored = true;
      while (!pubQ_.empty() && pubQ_.front()->stored) {
        upto = pubQ_.front()->last;
        pubQ_.pop_front();
      }
      // The popped groups' owners may go once seq_ reaches them: nothing of theirs is read
      // after this store.
      if (upto != 0) seq_.store(upto, std::memory_order_seq_cst);
    }
    if (upto != 0) wakePublished();
  }
  waitPublished(last);
}

Status DBImpl::storeOwn(writeMerge* m) {
  Error err = storeRecs(m->group->mdb, m->ins, m->insN);
  leaveGroup(m->group);
  if (err) return pub::Fail(err);
  return {};
}

Result<DBImpl::flushResult> DBImpl::flush(int64_t n) {
  int slowdown = s->o->GetWriteL0SlowdownTrigger();
  int pause = s->o->GetWriteL0PauseTrigger();
  bool delayed = false;
  auto start = clock_t_::now();
  Result<flushResult> res = pub::Fail(ErrEngineClosed);
  for (;;) {
    memRef m = getEffectiveMem();
    if (!m) {
      res = pub::Fail(ErrEngineClosed);
      break;
    }
    int t = s->tLen(0);
    int64_t free = m->mdb->Free();
    if (t >= slowdown && !delayed) {
      delayed = true;
      m.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (free >= n) {
      res = flushResult{std::move(m), free};
      break;
    }
    if (t >= pause) {
      delayed = true;
      m.reset();
      inWritePaused.store(1);
      auto st = compTriggerWait(tcompCmds_);
      inWritePaused.store(0);
      if (!st) {
        res = pub::Fail(st.error());
        break;
      }
      continue;
    }
    if (m->mdb->Len() == 0) {
      res = flushResult{std::move(m), n};
      break;
    }
    m.reset();
    auto r = rotateMem(n, false);
    if (!r) {
      res = pub::Fail(r.error());
    } else {
      int64_t f = (*r)->mdb->Free();
      res = flushResult{std::move(*r), f};
    }
    break;
  }
  if (delayed) {
    writeDelay += (clock_t_::now() - start).count();
    writeDelayN++;
  } else if (writeDelayN > 0) {
    s->logf("db@write was delayed N·{} T·{}", writeDelayN,
            durText(std::chrono::nanoseconds(writeDelay)));
    cWriteDelayN.fetch_add(static_cast<int32_t>(writeDelayN));
    cWriteDelay.fetch_add(writeDelay);
    writeDelay = 0;
    writeDelayN = 0;
  }
  return res;
}

Status DBImpl::Write(const Batch* b, const opt::WriteOptions* wo) {
  if (isClosed() && tlAfterDepth == 0) return pub::Fail(ErrEngineClosed);
  if (!b || b->Len() == 0) return {};
  if (!beginWrite()) return pub::Fail(ErrEngineClosed);
  // A batch beyond the write buffer goes straight into level-0 tables, without the journal.
  if (b->internalLen > s->o->GetWriteBuffer() && !s->o->GetDisableLargeBatchTransaction()) {
    auto st = writeLargeBatch(b);
    endWrite();
    return st;
  }
  bool merge = !(wo && wo->GetNoWriteMerge()) && !s->o->GetNoWriteMerge();
  bool sync = wo && wo->GetSync() && !s->o->GetNoSync();
  writeMerge req;
  req.sync = sync;
  req.batch = b;
  // A short batch looks its keys up now, beside the other writers, not with the token.
  if (prevAhead_ && b->index.size() <= kPrevAheadRecords)
    lookPrev(&req, b->index.size(), [b](size_t j) { return b->index[j].k(b->data); });
  Status out;
  if (acquireToken(&req, merge, &out) == acquire::Done) {
    endWrite();
    return out;
  }
  keepValidPrevs(&req, b);
  auto st = writeLocked(b, nullptr, merge, sync, req.pre.empty() ? nullptr : &req.pre);
  endWrite();
  return st;
}

Status DBImpl::putRec(keyType kt, std::string_view key, std::string_view value,
                      const opt::WriteOptions* wo) {
  if (isClosed() && tlAfterDepth == 0) return pub::Fail(ErrEngineClosed);
  if (!beginWrite()) return pub::Fail(ErrEngineClosed);
  bool merge = !(wo && wo->GetNoWriteMerge()) && !s->o->GetNoWriteMerge();
  bool sync = wo && wo->GetSync() && !s->o->GetNoSync();
  writeMerge req;
  req.sync = sync;
  req.kt = kt;
  req.key = key;
  req.value = value;
  if (prevAhead_) lookPrev(&req, 1, [key](size_t) { return key; });
  Status out;
  if (acquireToken(&req, merge, &out) == acquire::Done) {
    endWrite();
    return out;
  }
  if (!req.pre.empty()) keepValidPrev(key, req.pre[0], req.preSeq, req.preEpoch);
  auto b = batchPool_.Get();
  if (kt == keyTypeVal) {
    b->Put(key, value);
  } else {
    b->Delete(key);
  }
  auto st = writeLocked(b.get(), b.get(), merge, sync, req.pre.empty() ? nullptr : &req.pre);
  batchPool_.Put(std::move(b));
  endWrite();
  return st;
}

Status DBImpl::Put(std::string_view key, std::string_view value, const opt::WriteOptions* wo) {
  return putRec(keyTypeVal, key, value, wo);
}
Status DBImpl::Delete(std::string_view key, const opt::WriteOptions* wo) {
  return putRec(keyTypeDel, key, {}, wo);
}

Status DBImpl::CompactRange(const Range& r) {
  if (isClosed()) return pub::Fail(ErrEngineClosed);
  writeMerge req;
  Status out;
  if (acquireToken(&req, false, &out) == acquire::Done) return out;
  drainWrites();
  std::vector<writeMerge*> none;
  memRef m = getEffectiveMem();
  if (!m) {
    unlockWrite(false, none, nullptr, Error());
    return pub::Fail(ErrEngineClosed);
  }
  auto* t = m->mdb.get();
  bool overlap = true;
  if (r.Limit || r.Start) {
    std::optional<std::string> firstU, lastU;
    if (t->Len() > 0) {
      auto it = t->NewIterator(nullptr);
      if (it->First()) firstU = std::string(parseInternalKeyExt(it->Key())->ukey);
      if (it->Last()) lastU = std::string(parseInternalKeyExt(it->Key())->ukey);
    }
    auto* u = icmp->ucmp();
    overlap = (!r.Limit || (firstU && u->Compare(*r.Limit, *firstU) >= 0)) &&
              (!r.Start || (lastU && u->Compare(*r.Start, *lastU) <= 0));
  }
  m.reset();
  if (overlap) {
    auto rm = rotateMem(0, false);
    if (!rm) {
      unlockWrite(false, none, nullptr, Error());
      return pub::Fail(rm.error());
    }
    rm->reset();
    unlockWrite(false, none, nullptr, Error());
    if (auto st = compTriggerWait(mcompCmds_); !st) return st;
  } else {
    unlockWrite(false, none, nullptr, Error());
  }
  return compTriggerRange(tcompCmds_, -1, r.Start, r.Limit);
}

Status DBImpl::SetReadOnly() {
  if (isClosed()) return pub::Fail(ErrEngineClosed);
  writeMerge req;
  Status out;
  if (acquireToken(&req, false, &out) == acquire::Done) return out;
  drainWrites();
  {
    std::lock_guard<adaptiveMutex> g(writeMu_);
    readOnlyHeld_ = true;
  }
  compErrSet(ErrEngineReadOnly);
  return {};
}

}  // namespace tavmira::leveldb
