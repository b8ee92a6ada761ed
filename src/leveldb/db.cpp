// Opening and recovery, the write path and memory tables, point reads, reports and close.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "leveldb/compaction.h"
#include "leveldb/db_impl.h"
#include "mimei/mmdb/dbpub/dbpub.h"

namespace tavmira::leveldb {

namespace {
using clock_t_ = std::chrono::steady_clock;

std::string durText(std::chrono::nanoseconds d) {
  double ns = static_cast<double>(d.count());
  if (ns < 1e3) return fmt::format("{}ns", d.count());
  if (ns < 1e6) return fmt::format("{:g}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:g}ms", ns / 1e6);
  return fmt::format("{:g}s", ns / 1e9);
}

// Closes a file or storage on every way out unless kept.
template <class T>
class closer {
 public:
  explicit closer(T* t) : t_(t) {}
  closer(const closer&) = delete;
  closer& operator=(const closer&) = delete;
  ~closer() {
    if (t_) (void)t_->Close();
  }
  void keep() { t_ = nullptr; }

 private:
  T* t_;
};
}  // namespace

int64_t Sum(const Sizes& s) {
  int64_t n = 0;
  for (auto v : s) n += v;
  return n;
}

void cStatStaging::startTimer() {
  if (!on) {
    start = clock_t_::now();
    on = true;
  }
}
void cStatStaging::stopTimer() {
  if (on) {
    duration += clock_t_::now() - start;
    on = false;
  }
}

// ---- memory tables ----

void memDB::decref() {
  int32_t r = ref.fetch_sub(1) - 1;
  if (r < 0) panicf("negative memdb ref");
  if (r > 0) return;
  // Tables also come back while the pool drains at close, so that the drain frees them.
  if (pool && mdb && mdb->Capacity() == pool->capacity && !pool->isClosed()) {
    mdb->Reset();
    pool->put(std::move(mdb));
  } else if (pool && mdb && mdb->Capacity() == kPrivateTable && mdb->Free() >= 0) {
    mdb->Reset();
    pool->putPrivate(std::move(mdb));
  }
  delete this;
}

void memPool::put(std::unique_ptr<ptable::MemDB> m) {
  {
    std::lock_guard<adaptiveMutex> g(mu);
    if (closed || spare) return;
    spare = std::move(m);
  }
  cv.notify_all();
}

void memPool::putPrivate(std::unique_ptr<ptable::MemDB> m) {
  if (closed.load(std::memory_order_acquire)) return;
  ptable::MemDB* none = nullptr;
  if (privCells[threadSlot() % kPrivCells].m.compare_exchange_strong(none, m.get())) {
    (void)m.release();
    return;
  }
  std::lock_guard<adaptiveMutex> g(mu);
  if (closed || privates.size() >= kPrivatePool) return;
  privates.push_back(std::move(m));
}

std::unique_ptr<ptable::MemDB> memPool::takePrivate() {
  if (auto* m = privCells[threadSlot() % kPrivCells].m.exchange(nullptr))
    return std::unique_ptr<ptable::MemDB>(m);
  std::lock_guard<adaptiveMutex> g(mu);
  if (privates.empty()) return nullptr;
  auto m = std::move(privates.back());
  privates.pop_back();
  return m;
}

std::unique_ptr<ptable::MemDB> memPool::take() {
  std::lock_guard<adaptiveMutex> g(mu);
  return std::move(spare);
}

bool memPool::isClosed() {
  std::lock_guard<adaptiveMutex> g(mu);
  return closed;
}

void memPool::drain(std::stop_token st, std::chrono::milliseconds period) {
  std::unique_lock<adaptiveMutex> g(mu);
  for (;;) {
    cv.wait_for(g, st, period, [] { return false; });
    if (st.stop_requested()) break;
    spare.reset();
  }
  // A table released around the close (the engine's own, or a late reader's) still comes
  // back; wait a moment for it so that it is freed here.
  cv.wait_for(g, std::chrono::seconds(1), [&] { return spare != nullptr; });
  spare.reset();
  privates.clear();
  closed.store(true, std::memory_order_release);
  // A table given back meanwhile is freed with the pool.
  for (auto& c : privCells) delete c.m.exchange(nullptr);
}

memDB* DBImpl::mpoolGet(int64_t n) {
  auto m = memPool_->take();
  if (!m || m->Capacity() < n) {
    m = std::make_unique<ptable::MemDB>(icmp.get(), std::max<int64_t>(s->o->GetWriteBuffer(), n));
  }
  return new memDB(memPool_, std::move(m));
}

std::pair<memRef, memRef> DBImpl::getMems() {
  std::shared_lock<std::shared_mutex> g(memMu);
  if (!mem_) {
    if (!isClosed()) panicf("nil effective mem");
    return {};
  }
  return {memRef::share(mem_.get()), memRef::share(frozenMem_.get())};
}

memRef DBImpl::getEffectiveMem() {
  std::shared_lock<std::shared_mutex> g(memMu);
  return memRef::share(mem_.get());
}

memRef DBImpl::getFrozenMem() {
  std::shared_lock<std::shared_mutex> g(memMu);
  return memRef::share(frozenMem_.get());
}

void DBImpl::dropFrozenMem() {
  {
    std::unique_lock<std::shared_mutex> g(memMu);
    if (auto st = s->stor->Remove(frozenJournalFd_); !st) {
      s->logf("journal@remove removing @{} {}", frozenJournalFd_.Num, quote(st.error().Error_()));
    } else {
      s->logf("journal@remove removed @{}", frozenJournalFd_.Num);
    }
    frozenJournalFd_ = ptable::FileDesc();
    frozenMem_.reset();
    memGen_.fetch_add(1, std::memory_order_release);
  }
  viewChanged();
}

// ---- per-thread read views ----

void DBImpl::spreadCount::add(int32_t d) {
  cells_[threadSlot() % kCells].n.fetch_add(d, std::memory_order_relaxed);
}

int32_t DBImpl::spreadCount::load() const {
  int32_t n = 0;
  for (auto& c : cells_) n += c.n.load(std::memory_order_relaxed);
  return n;
}

DBImpl::viewSlot* DBImpl::takeView() {
  viewSlot* sl = &viewSlots_[threadSlot() % kViewSlots];
  int st = 0;
  if (!sl->state.compare_exchange_strong(st, 1, std::memory_order_acquire)) return nullptr;
  if (viewStale(sl)) {
    dropView(sl);
    // The numbers first: a change after them shows at the next read.
    uint64_t mg = memGen_.load(std::memory_order_acquire);
    uint64_t vg = s->versionGen();
    auto [em, fm] = getMems();
    if (!em) {
      // Closed.
      sl->state.store(0, std::memory_order_release);
      return nullptr;
    }
    sl->em = std::move(em);
    sl->fm = std::move(fm);
    sl->v = s->currentVersion();
    sl->memGen = mg;
    sl->vGen = vg;
  }
  return sl;
}

void DBImpl::releaseView(viewSlot* sl) {
  int st = 1;
  if (sl->state.compare_exchange_strong(st, 0, std::memory_order_release)) return;
  // Asked to drop a replaced view.
  if (viewStale(sl)) dropView(sl);
  sl->state.store(0, std::memory_order_release);
}

void DBImpl::dropView(viewSlot* sl) {
  sl->tables.clear();
  sl->em.reset();
  sl->fm.reset();
  if (sl->v) {
    sl->v->release();
    sl->v.reset();
  }
}

void DBImpl::viewChanged() {
  for (size_t i = 0; i < kViewSlots; i++) {
    viewSlot* sl = &viewSlots_[i];
    for (;;) {
      int st = sl->state.load(std::memory_order_acquire);
      if (st == 0) {
        if (!sl->state.compare_exchange_weak(st, 1, std::memory_order_acquire)) continue;
        if (viewStale(sl)) dropView(sl);
        sl->state.store(0, std::memory_order_release);
      } else if (st == 1) {
        if (!sl->state.compare_exchange_weak(st, 3, std::memory_order_acq_rel)) continue;
      }
      break;
    }
  }
}

void DBImpl::closeViews() {
  for (size_t i = 0; i < kViewSlots; i++) {
    viewSlot* sl = &viewSlots_[i];
    // A read under way ends by itself; the slot then stays taken.
    for (int n = 0;; n++) {
      int st = 0;
      if (sl->state.compare_exchange_weak(st, 1, std::memory_order_acquire)) break;
      if (n > 100) std::this_thread::yield();
    }
    dropView(sl);
  }
}

Result<memRef> DBImpl::newMem(int64_t n) {
  ptable::FileDesc fd(ptable::TypeJournal, s->allocFileNum());
  auto w = s->stor->Create(fd);
  if (!w) {
    s->reuseFileNum(fd.Num);
    return pub::Fail(w.error());
  }
  std::unique_lock<std::shared_mutex> g(memMu);
  if (frozenMem_) {
    // The unused file goes with the clean-up of the next opening.
    (void)(*w)->Close();
    (void)s->stor->Remove(fd);
    return pub::Fail(errFrozenMemPresent);
  }
  if (!journal_) {
    journal_ = std::make_unique<ptable::JournalWriter>(w->get());
  } else {
    (void)journal_->Reset(w->get());
    if (journalWriter_) (void)journalWriter_->Close();
    frozenJournalFd_ = journalFd_;
  }
  journalWriter_ = std::move(*w);
  journalFd_ = fd;
  frozenMem_ = std::move(mem_);
  // One reference is the engine's, the other the caller's.
  memDB* m = mpoolGet(n);
  m->ref.store(2);
  mem_ = memRef(m);
  memGen_.fetch_add(1, std::memory_order_release);
  frozenSeq_ = seq_.load();
  memEpoch_.fetch_add(1);
  hook_->OnSeqFrozen();
  return memRef(m);
}

Result<memRef> DBImpl::rotateMem(int64_t n, bool wait) {
  // The table that freezes holds every record numbered so far.
  drainWrites();
  Result<memRef> m = pub::Fail(errFrozenMemPresent);
  for (int i = 0; i < 3; i++) {
    if (auto st = compTriggerWait(mcompCmds_); !st) return pub::Fail(st.error());
    m = newMem(n);
    if (m) break;
    if (!m.error().Is(errFrozenMemPresent)) return m;
    if (i == 2) panicf("BUG: still has frozen memdb");
  }
  if (wait) {
    if (auto st = compTriggerWait(mcompCmds_); !st) return pub::Fail(st.error());
  } else {
    compTrigger(mcompCmds_);
  }
  return m;
}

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
  writeMerge *first = nullptr, *last = nullptr;
  for (auto* m : ms) {
    m->err = err;
    int old = m->state.exchange(st, std::memory_order_seq_cst);
    if (!(old & writeMerge::Sleeping)) {
      m->released.store(true, std::memory_order_release);
      continue;
    }
    // Held until its turn in the chain: released comes from the writer woken before it.
    if (last) {
      last->wakeNext = m;
    } else {
      first = m;
    }
    last = m;
  }
  if (first) {
    first->state.notify_one();
    first->released.store(true, std::memory_order_release);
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
  if (writeMerge* n = m->wakeNext) {
    n->state.notify_one();
    n->released.store(true, std::memory_order_release);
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
  req->wakeNext = nullptr;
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
  // Handed the token.
  g.lock();
  Error e = writesClosed_ ? ErrEngineClosed : persistentErr();
  if (!e) return acquire::Holder;
  // Refused with the token in hand: it goes on to the next writer.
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
  // The writes ahead only store records in memory: a short watch, then turns given to
  // others (a sleep and its wake cost more than the wait; measured).
  for (int i = 0;; i++) {
    uint64_t cur = seq_.load(std::memory_order_acquire);
    if (cur >= s) return;
    if (i < 4000) {
      cpuRelax();
      continue;
    }
    std::this_thread::yield();
  }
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
  std::vector<writeMerge*> merged;
  writeMerge* over = nullptr;
  auto fr = flush(batch->internalLen);
  if (!fr) {
    unlockWrite(false, merged, nullptr, fr.error());
    return pub::Fail(fr.error());
  }
  memDB* mdb = fr->mem.get();
  auto& list = wList_;
  list.assign(1, batch);
  auto& pres = wPres_;
  pres.assign(1, pre && pre->size() == batch->index.size() ? pre : nullptr);
  auto& owners = wOwners_;
  owners.assign(1, nullptr);
  Batch* shared = ownBatch;
  std::unique_ptr<Batch> pooled;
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
    limit = std::min(limit, fr->free - batch->internalLen);
    takeMerged(shared, pooled, list, pres, owners, limit, sync, merged, over);
  }
  if (shared) {
    for (size_t i = 0; i < list.size(); i++)
      if (list[i] == shared)
        pres[i] = sharedPre.size() == shared->index.size() ? &sharedPre : nullptr;
  }
  bool overflow = over != nullptr;
  // The change log's records of this write. The thread's own batch: its records are stored
  // after the token has gone on, and a write from AfterDbUpdate on this thread comes only
  // once they are.
  thread_local Batch tlLog;
  Batch& logb = tlLog;
  logb.Reset();
  auto done = [&] {
    if (pooled) batchPool_.Put(std::move(pooled));
    fr->mem.reset();
    // A large write's change log is not kept for the thread's next ones.
    if (logb.data.capacity() > 1024 * 1024) logb = Batch();
  };
  // The hook's and the engine's look-ups below see the records of the writes before.
  if (waitFor_ != 0) waitPublished(waitFor_);
  uint64_t first = lastSeq_.load() + 1;
  // The hook numbers every record before the journal is written, so that the records it
  // keeps beside them (its change log) go into the same journal record, ahead of them: a
  // crash keeps a record together with its entry, and replay reads back the numbers given.
  // Records reach the memory table only once the journal holds them.
  auto& recs = wRecs_;
  recs.clear();
  std::vector<std::vector<OnDBUpdateReply>> replies;
  Error hookErr;
  bool noop = isEmptyHook(hook_);
  {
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
    FuncAddRec addLog = [l = &logb](bool del, std::string_view lk, std::string_view lv) {
      if (del) {
        l->Delete(lk);
      } else {
        l->Put(lk, lv);
      }
    };
    uint64_t sq = first;
    bool known = !noop && hook_->TakesKnownPrev();
    for (size_t bx = 0; bx < list.size(); bx++) {
      const Batch* b = list[bx];
      nc.b = b;
      nc.kp = known ? pres[bx] : nullptr;
      std::vector<OnDBUpdateReply> rs;
      for (size_t j = 0; j < b->index.size() && !hookErr; j++, sq++) {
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
        if (!r) {
          hookErr = r.error();
          break;
        }
        if (*r) {
          hook_->OnDBLog(**r, addLog);
          rs.push_back(std::move(**r));
        }
      }
      if (hookErr) break;
      replies.push_back(std::move(rs));
    }
  }
  if (hookErr) {
    // Numbers may have been handed out for a write that is not stored; writes stop here,
    // reads go on.
    s->logf("db@write hook error {} (writes stopped)", quote(hookErr.Error_()));
    setPersistent(hookErr);
    unlockWrite(overflow, merged, over, hookErr);
    done();
    return pub::Fail(hookErr);
  }
  for (auto& bi : logb.index) markWritten(bi.k(logb.data), first);
  if (logb.Len() > 0) {
    list.insert(list.begin(), &logb);
    owners.insert(owners.begin(), nullptr);
  }
  if (auto st = writeJournal(list, first, sync); !st) {
    unlockWrite(overflow, merged, over, st.error());
    done();
    return st;
  }
  uint64_t last = first + static_cast<uint64_t>(batchesLen(list)) - 1;
  // A write that fills the table switches it before the token goes on; any other passes
  // the token now and stores its records beside the next write (under byte order, where
  // the slots tell the next holder which of its keys to wait for). Then each merged writer
  // with a batch of its own stores that batch's records itself, beside the holder.
  bool rotate = batch->internalLen >= fr->free;
  bool early = icmp->bytewise() && !rotate;
  // Records are numbered in list order; a record whose put the hook never called keeps
  // its sequence in the journal but is not stored. The holder's records come first, then
  // those of each writer that stores its own, one run each.
  size_t lb = logb.Len() > 0 ? 1 : 0;
  auto& spans = wSpans_;
  spans.clear();
  {
    uint64_t sq = first + static_cast<uint64_t>(logb.Len());
    size_t ri = 0;
    for (size_t bi = lb; bi < list.size(); bi++) {
      size_t r0 = ri;
      while (ri < recs.size() && recs[ri].b == list[bi]) ri++;
      spans.push_back({sq, r0, ri});
      sq += static_cast<uint64_t>(list[bi]->Len());
    }
  }
  thread_local std::vector<insRec> tlIns;
  auto& ins = tlIns;
  ins.clear();
  // Room for every record: the runs handed to the writers below never move.
  ins.reserve(recs.size() + logb.index.size());
  for (size_t j = 0; j < logb.index.size(); j++) {
    auto [k, v] = logb.index[j].kv(logb.data);
    ins.push_back({k, v, first + j, 0, logb.index[j].kt});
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
  // The thread's own: it is still read once the token has gone on.
  thread_local std::vector<writeMerge*> tlSelf;
  auto& self = tlSelf;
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
  lastSeq_.store(last);
  insGroup grp;
  grp.left.store(1 + self.size(), std::memory_order_relaxed);
  grp.first = first;
  grp.last = last;
  grp.mdb = mdb;
  if (early) {
    passToken(overflow, over);
    for (auto* m : self) m->group = &grp;
    if (!self.empty()) {
      // Those that store their own hear Insert now, the others Done once the write is visible.
      std::erase_if(merged, [](writeMerge* m) { return m->group != nullptr; });
      signalAll(self, writeMerge::Insert, {});
    }
  }
  Error putErr = storeRecs(mdb, ins.data(), own);
  leaveGroup(&grp);
  if (!early) {
    if (rotate && !putErr) (void)rotateMem(0, false);
    passToken(overflow, over);
  }
  signalDone(merged, putErr);
  if (putErr) {
    done();
    return pub::Fail(putErr);
  }
  tlAfterDepth++;
  hook_->AfterDbUpdate(replies);
  tlAfterDepth--;
  done();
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
  uint64_t first = g->first, last = g->last;
  if (g->left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // The last one: visible after the writes before it (the writes behind wait for this one
    // in turn), also after a failed put, so that they are not held up; no write follows a
    // failed one.
    waitPublished(first - 1);
    seq_.store(last, std::memory_order_release);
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

// ---- point reads ----

DBImpl::memGetResult DBImpl::memGet(ptable::MemDB* m, std::string_view ikey) {
  memGetResult r;
  // The entry is looked at in place: only a value that answers is copied.
  std::string_view ukey = parseInternalKeyExt(ikey)->ukey;
  m->FindWith(ikey, [&](std::string_view fk, std::string_view fv) {
    auto p = parseInternalKeyExt(fk);
    if (!p) panicf(p.error().Error_());
    if (icmp->uCompare(p->ukey, ukey) != 0) return;
    r.decided = true;
    r.seq = p->seq;
    r.sub = p->subSeq;
    if (p->kt == keyTypeVal) {
      r.value.assign(fv);
    } else {
      r.err = ErrEngineNotFound;
    }
  });
  return r;
}

DBImpl::memGetResult DBImpl::memGetIn(const readView& rv, std::string_view ikey) {
  memGetResult mr;
  for (memDB* m : {rv.em, rv.fm}) {
    if (!m) continue;
    mr = memGet(m->mdb.get(), ikey);
    if (mr.decided) break;
  }
  return mr;
}

DBImpl::viewHold::viewHold(DBImpl* db) : db_(db), sl_(db->takeView()) {
  if (sl_) {
    rv_ = {sl_->em.get(), sl_->fm.get(), sl_->v.get(), &sl_->tables};
    return;
  }
  std::tie(em_, fm_) = db->getMems();
  if (!em_) return;
  v_ = db->s->currentVersion();
  rv_ = {em_.get(), fm_.get(), v_.get(), nullptr};
}

DBImpl::viewHold::~viewHold() {
  if (sl_) db_->releaseView(sl_);
  if (v_) v_->release();
}

Result<std::string> DBImpl::get(uint64_t seq, std::string_view key, const opt::ReadOptions* ro,
                                bool noValue, bool* found, std::pair<uint64_t, uint64_t>* entry) {
  // The thread's own buffer: an internal key is past the short-string room.
  thread_local std::string tlKey;
  std::string& ik = tlKey;
  makeInternalKeyExt(&ik, key, seq, keyMaxSubSeq, keyTypeSeek);
  memGetResult mr;
  version::getResult gr;
  {
    // The view is the current one or one replaced a moment ago, whose tables are still held:
    // either holds every record up to seq that the snapshot keeps.
    viewHold h(this);
    if (h.closed()) return pub::Fail(ErrEngineClosed);
    mr = memGetIn(h.view(), ik);
    if (!mr.decided) gr = h.view().v->get(nullptr, ik, ro, noValue, h.view().tables);
  }
  if (mr.decided) {
    *found = !mr.err;
    if (entry) *entry = {mr.seq, mr.sub};
    if (mr.err) return pub::Fail(mr.err);
    return std::move(mr.value);
  }
  if (gr.tcomp) compTrigger(tcompCmds_);
  *found = !gr.err;
  if (entry) *entry = {gr.seq, gr.subSeq};
  if (gr.err) return pub::Fail(gr.err);
  return std::move(gr.value);
}

Result<std::string> DBImpl::Get(std::string_view key, const opt::ReadOptions* ro) {
  if (isClosed()) return pub::Fail(ErrEngineClosed);
  auto* e = acquireSnapshot();
  bool found = false;
  auto r = get(e->seq, key, ro, false, &found);
  releaseSnapshot(e);
  return r;
}

Result<bool> DBImpl::Has(std::string_view key, const opt::ReadOptions* ro) {
  if (isClosed()) return pub::Fail(ErrEngineClosed);
  auto* e = acquireSnapshot();
  bool found = false;
  auto r = get(e->seq, key, ro, true, &found);
  releaseSnapshot(e);
  if (!r && !r.error().Is(ErrEngineNotFound)) return pub::Fail(r.error());
  return found;
}

DBImpl::SeqValue DBImpl::getValueAndSeqInMemDb(std::string_view ikey) {
  auto [em, fm] = getMems();
  return memLookup(ikey, em.get(), fm.get());
}

DBImpl::SeqValue DBImpl::memLookup(std::string_view ikey, memDB* em, memDB* fm) {
  SeqValue res;
  if (!em) return res;
  auto sk = parseInternalKeyExt(ikey);
  for (memDB* m : {em, fm}) {
    if (!m) continue;
    bool hit = false;
    m->mdb->FindWith(ikey, [&](std::string_view fk, std::string_view fv) {
      auto p = parseInternalKeyExt(fk);
      if (!p) panicf(p.error().Error_());
      if (icmp->uCompare(p->ukey, sk->ukey) != 0) return;
      hit = true;
      res.seq = p->seq;
      res.subSeq = p->subSeq;
      if (p->kt == keyTypeVal) res.value.emplace(fv);
    });
    if (hit) break;
  }
  return res;
}

DBImpl::SeqValue DBImpl::GetSeqAndValue(std::string_view key, uint64_t seq, uint8_t flags) {
  if (isClosed()) {
    SeqValue res;
    res.err = ErrEngineClosed;
    return res;
  }
  auto* e = acquireSnapshot();
  auto res = seqAndValue(key, seq == 0 ? e->seq : seq, flags);
  releaseSnapshot(e);
  return res;
}

DBImpl::SeqValue DBImpl::seqAndValue(std::string_view key, uint64_t seq, uint8_t flags,
                                     const readView* rv) {
  SeqValue res;
  thread_local std::string tlKey;  // as in get
  std::string& ik = tlKey;
  makeInternalKeyExt(&ik, key, seq, keyMaxSubSeq, keyTypeSeek);
  if (flags & 1) {
    auto r = rv ? memLookup(ik, rv->em, rv->fm) : getValueAndSeqInMemDb(ik);
    if (r.seq != 0) return r;
  }
  if (!(flags & 2)) return res;
  versionPtr own;
  version* v = rv ? rv->v : (own = s->currentVersion()).get();
  auto gr = v->get(nullptr, ik, nullptr, false, rv ? rv->tables : nullptr);
  if (own) own->release();
  if (gr.tcomp) compTrigger(tcompCmds_);
  res.seq = gr.seq;
  res.subSeq = gr.subSeq;
  if (!gr.err) res.value = std::move(gr.value);
  res.err = gr.err;
  return res;
}

void DBImpl::sampleSeek(std::string_view ikey) {
  auto v = s->currentVersion();
  bool t = v->sampleSeek(ikey);
  v->release();
  if (t) compTrigger(tcompCmds_);
}

// ---- snapshots ----

snapshotElement* DBImpl::acquireSnapshot() {
  uint64_t sq = seq_.load();
  // The last element serves when no write became visible since it was made: a count above
  // zero keeps it in the list, and it cannot come back from zero without the lock. An
  // element reused meanwhile was made after sq was read, so its sequence is at least sq.
  if (snapshotElement* b = snapsBack_.load(std::memory_order_acquire)) {
    int r = b->ref.load(std::memory_order_relaxed);
    while (r > 0) {
      if (b->ref.compare_exchange_weak(r, r + 1, std::memory_order_acquire)) {
        if (b->seq == sq) return b;
        releaseSnapshot(b);
        break;
      }
    }
  }
  std::lock_guard<adaptiveMutex> g(snapsMu);
  sq = seq_.load();
  if (!snapsList_.empty()) {
    auto& back = snapsList_.back();
    if (back.seq == sq) {
      back.ref.fetch_add(1, std::memory_order_relaxed);
      return &back;
    }
    if (sq < back.seq) panicf("leveldb: sequence number is not increasing");
  }
  if (snapsFree_.empty()) {
    snapsList_.emplace_back();
  } else {
    snapsList_.splice(snapsList_.end(), snapsFree_, snapsFree_.begin());
  }
  snapshotElement* e = &snapsList_.back();
  e->seq = sq;
  e->ref.store(1, std::memory_order_release);
  snapsBack_.store(e, std::memory_order_release);
  return e;
}

void DBImpl::releaseSnapshot(snapshotElement* e) {
  // Down to one without the lock; the last reference goes under it, with the element.
  int r = e->ref.load(std::memory_order_relaxed);
  while (r > 1) {
    if (e->ref.compare_exchange_weak(r, r - 1, std::memory_order_release)) return;
  }
  std::lock_guard<adaptiveMutex> g(snapsMu);
  r = e->ref.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (r < 0) panicf("leveldb: Snapshot: negative element reference");
  if (r > 0) return;
  for (auto it = snapsList_.begin(); it != snapsList_.end(); ++it) {
    if (&*it == e) {
      snapsFree_.splice(snapsFree_.end(), snapsList_, it);
      break;
    }
  }
  snapsBack_.store(snapsList_.empty() ? nullptr : &snapsList_.back(), std::memory_order_release);
}

uint64_t DBImpl::minSeq() {
  uint64_t m = seq_.load();
  {
    std::lock_guard<adaptiveMutex> g(snapsMu);
    if (!snapsList_.empty()) m = snapsList_.front().seq;
  }
  for (size_t i = 0; i < kSnapPins; i++) {
    uint64_t p = snapPins_[i].v.load();
    if (p != 0) m = std::min(m, p - 1);
  }
  return m;
}

Result<std::unique_ptr<Snapshot>> DBImpl::GetSnapshot() {
  if (isClosed()) return pub::Fail(ErrEngineClosed);
  auto sn = std::make_unique<dbSnapshot>();
  sn->db_ = this;
  std::atomic<uint64_t>* pin = &snapPins_[threadSlot() % kSnapPins].v;
  uint64_t free = 0;
  if (pin->compare_exchange_strong(free, seq_.load() + 1)) {
    // At or above the pinned sequence.
    sn->pin_ = pin;
    sn->seq_ = seq_.load();
  } else {
    sn->elem_ = acquireSnapshot();
    sn->seq_ = sn->elem_->seq;
  }
  aliveSnaps.add(1);
  return sn;
}

Result<std::string> dbSnapshot::Get(std::string_view key, const opt::ReadOptions* ro) {
  std::shared_lock<std::shared_mutex> g(mu_);
  // A released snapshot has dropped its engine.
  if (released_ || !db_) return pub::Fail(ErrReleasedSnapshot);
  if (db_->isClosed()) return pub::Fail(ErrEngineClosed);
  bool found = false;
  return db_->get(seq_, key, ro, false, &found);
}

Result<bool> dbSnapshot::Has(std::string_view key, const opt::ReadOptions* ro) {
  std::shared_lock<std::shared_mutex> g(mu_);
  // A released snapshot has dropped its engine.
  if (released_ || !db_) return pub::Fail(ErrReleasedSnapshot);
  if (db_->isClosed()) return pub::Fail(ErrEngineClosed);
  bool found = false;
  auto r = db_->get(seq_, key, ro, true, &found);
  if (!r && !r.error().Is(ErrEngineNotFound)) return pub::Fail(r.error());
  return found;
}

void dbSnapshot::Release() {
  std::unique_lock<std::shared_mutex> g(mu_);
  if (released_ || !db_) return;
  released_ = true;
  if (pin_) {
    pin_->store(0, std::memory_order_release);
  } else {
    db_->releaseSnapshot(elem_);
  }
  db_->aliveSnaps.add(-1);
  db_ = nullptr;
  elem_ = nullptr;
  pin_ = nullptr;
}

std::string dbSnapshot::String() const { return fmt::format("leveldb.Snapshot{{{}}}", seq_); }

// ---- opening and recovery ----

Result<std::unique_ptr<DB>> openDB(std::unique_ptr<session> s, LevelHooker* h) {
  s->log("db@open opening");
  auto start = clock_t_::now();
  std::unique_ptr<DBImpl> db(new DBImpl());
  db->openedAt = start;
  db->icmp = s->icmp;
  db->seq_.store(s->stSeqNum);
  db->memPool_ = std::make_shared<memPool>(s->o->GetWriteBuffer());
  db->s = std::move(s);
  if (h) {
    db->hook_ = h;
    h->SetDB(db.get());
  } else {
    db->hook_ = &db->noop_;
  }
  bool ro = db->s->o->GetReadOnly();
  if (ro) {
    if (auto st = db->recoverJournalRO(); !st) return pub::Fail(st.error());
  } else {
    if (auto st = db->recoverJournal(); !st) return pub::Fail(st.error());
    if (auto st = db->checkAndCleanFiles(); !st) {
      if (db->journalWriter_) (void)db->journalWriter_->Close();
      return pub::Fail(st.error());
    }
  }
  DBImpl* d = db.get();
  d->lastSeq_.store(d->seq_.load());
  d->prevAhead_ = !isEmptyHook(d->hook_) && d->hook_->TakesKnownPrev() && d->icmp->bytewise();
  d->s->onVersionSet = [d] { d->viewChanged(); };
  d->drainTask_ = std::jthread(
      [p = d->memPool_](std::stop_token st) { p->drain(st, std::chrono::seconds(30)); });
  if (ro) {
    (void)d->SetReadOnly();
  } else {
    d->tcompTask_ = std::jthread([d](std::stop_token st) { d->tCompaction(st); });
    d->mcompTask_ = std::jthread([d](std::stop_token st) { d->mCompaction(st); });
  }
  d->s->logf("db@open done T·{}", durText(clock_t_::now() - start));
  return std::unique_ptr<DB>(std::move(db));
}

Result<std::unique_ptr<DB>> OpenFileWithHooker(const std::string& path, const opt::Options* o,
                                               LevelHooker* hook) {
  const opt::Options& oo = opt::Or(o);
  auto stor = ptable::OpenFileStorage(path, oo.GetReadOnly());
  if (!stor) return pub::Fail(stor.error());
  closer<ptable::Storage> sc(stor->get());
  auto sess = session::newSession(stor->get(), &oo);
  if (!sess) return pub::Fail(sess.error());
  auto& s = *sess;
  auto st = s->recover();
  if (!st) {
    if (!ptable::IsNotExist(st.error()) || oo.GetErrorIfMissing() || oo.GetReadOnly()) {
      s->close();
      s->release();
      return pub::Fail(st.error());
    }
    st = s->create();
  } else if (oo.GetErrorIfExist()) {
    st = pub::Fail(ptable::ErrFileExist);
  }
  if (!st) {
    s->close();
    s->release();
    return pub::Fail(st.error());
  }
  auto db = openDB(std::move(s), hook);
  if (!db) return db;
  sc.keep();
  static_cast<DBImpl*>(db->get())->ownedStor_ = std::move(*stor);
  return db;
}

Result<std::vector<ptable::FileDesc>> DBImpl::journalsToReplay(bool trace) {
  auto fdsR = s->stor->List(ptable::TypeJournal);
  if (!fdsR) return pub::Fail(fdsR.error());
  auto fds = std::move(*fdsR);
  fdSorter{fds}.Sort();
  if (trace) {
    std::string names;
    for (auto& fd : fds) names += (names.empty() ? "" : " ") + fd.Name();
    std::printf("recoverJournal rawfds= [%s]\n", names.c_str());
    std::fflush(stdout);
  }
  std::vector<ptable::FileDesc> keep;
  for (auto& fd : fds) {
    if (fd.Num >= s->stJournalNum || fd.Num == s->stPrevJournalNum) keep.push_back(fd);
  }
  return keep;
}

Status DBImpl::replayJournal(const ptable::FileDesc& fd, ptable::Reader* file, ptable::MemDB* mdb,
                             const std::function<Status()>& afterRec) {
  bool strict = s->o->GetStrict(opt::StrictJournal);
  bool checksum = s->o->GetStrict(opt::StrictJournalChecksum);
  ptable::JournalReader jr(
      file,
      [this, fd](const Error& e) {
        s->logf("journal@drop {}-{} {}", ptable::FileTypeName(fd.Type), fd.Num, quote(e.Error_()));
      },
      strict, checksum);
  for (;;) {
    auto rr = jr.Next();
    if (!rr) {
      if (rr.error().Is(ptable::ErrEOF)) break;
      if (rr.error().Is(ptable::ErrUnexpectedEOF)) break;
      return pub::Fail(ptable::SetCorruptedFd(rr.error(), fd));
    }
    auto res = decodeBatchToMem(*rr, seq_.load(), hook_, mdb);
    if (res.err) {
      Error e = ptable::SetCorruptedFd(res.err, fd);
      if (strict || !ptable::IsCorrupted(e)) return pub::Fail(e);
      s->logf("journal error: {} (skipped)", e.Error_());
      continue;
    }
    seq_.store(res.seq + res.count);
    if (afterRec) {
      if (auto st = afterRec(); !st) return st;
    }
  }
  return {};
}

Status DBImpl::recoverJournal() {
  auto keepR = journalsToReplay(true);
  if (!keepR) return pub::Fail(keepR.error());
  auto& keep = *keepR;
  ptable::FileDesc last;
  if (!keep.empty()) {
    s->logf("journal@recovery F·{}", keep.size());
    s->markFileNum(keep.back().Num);
    ptable::MemDB mdb(icmp.get(), s->o->GetWriteBuffer());
    sessionRecord rec;
    auto flushFull = [&]() -> Status {
      if (mdb.Size() < s->o->GetWriteBuffer()) return {};
      if (auto fl = s->flushMemdb(&rec, &mdb, 0); !fl) return pub::Fail(fl.error());
      mdb.Reset();
      return {};
    };
    for (auto& fd : keep) {
      s->logf("journal@recovery recovering @{}", fd.Num);
      auto r = s->stor->Open(fd);
      if (!r) return pub::Fail(r.error());
      closer<ptable::Reader> fc(r->get());
      if (!last.Zero()) {
        if (mdb.Len() > 0) {
          if (auto fl = s->flushMemdb(&rec, &mdb, 0); !fl) return pub::Fail(fl.error());
        }
        rec.setJournalNum(fd.Num);
        rec.setSeqNum(seq_.load());
        // The hook's counters are durable before the manifest names the tables.
        hook_->OnSeqFlush(0);
        if (auto st = s->commit(&rec, false); !st) return st;
        rec.resetAddedTables();
        (void)s->stor->Remove(last);
      }
      mdb.Reset();
      if (auto st = replayJournal(fd, r->get(), &mdb, flushFull); !st) return st;
      last = fd;
    }
    if (mdb.Len() > 0) {
      if (auto fl = s->flushMemdb(&rec, &mdb, 0); !fl) return pub::Fail(fl.error());
    }
    if (auto st = commitNewJournal(rec); !st) return st;
  } else {
    sessionRecord rec;
    if (auto st = commitNewJournal(rec); !st) return st;
  }
  // The first memory table froze nothing.
  {
    std::unique_lock<std::shared_mutex> g(memMu);
    frozenMem_.reset();
    frozenJournalFd_ = ptable::FileDesc();
    memGen_.fetch_add(1, std::memory_order_release);
  }
  if (!last.Zero()) (void)s->stor->Remove(last);
  return {};
}

Status DBImpl::commitNewJournal(sessionRecord& rec) {
  if (auto nm = newMem(0); !nm) return pub::Fail(nm.error());
  rec.setJournalNum(journalFd_.Num);
  rec.setSeqNum(seq_.load());
  hook_->OnSeqFlush(1);
  if (auto st = s->commit(&rec, false); !st) {
    (void)journalWriter_->Close();
    return st;
  }
  return {};
}

Status DBImpl::recoverJournalRO() {
  auto keepR = journalsToReplay(false);
  if (!keepR) return pub::Fail(keepR.error());
  auto& keep = *keepR;
  memDB* m = mpoolGet(0);
  m->ref.store(1);
  {
    std::unique_lock<std::shared_mutex> g(memMu);
    mem_ = memRef(m);
    memGen_.fetch_add(1, std::memory_order_release);
  }
  if (keep.empty()) return {};
  s->logf("journal@recovery RO·Mode F·{}", keep.size());
  for (auto& fd : keep) {
    s->logf("journal@recovery recovering @{}", fd.Num);
    auto r = s->stor->Open(fd);
    if (!r) return pub::Fail(r.error());
    closer<ptable::Reader> fc(r->get());
    if (auto st = replayJournal(fd, r->get(), m->mdb.get(), nullptr); !st) return st;
  }
  return {};
}

Status DBImpl::checkAndCleanFiles() {
  auto v = s->currentVersion();
  std::map<int64_t, bool> tables;
  for (auto& lv : v->levels)
    for (auto& t : lv) tables[t->fd.Num] = false;
  v->release();
  auto files = s->stor->List(ptable::TypeAll);
  if (!files) return pub::Fail(files.error());
  std::vector<ptable::FileDesc> rem;
  size_t seen = 0;
  for (auto& fd : *files) {
    bool keep = true;
    switch (fd.Type) {
      case ptable::TypeManifest:
        keep = fd.Num >= s->manifestFd.Num;
        break;
      case ptable::TypeJournal:
        keep = fd.Num >= (!frozenJournalFd_.Zero() ? frozenJournalFd_.Num : journalFd_.Num);
        break;
      case ptable::TypeTable: {
        auto it = tables.find(fd.Num);
        keep = it != tables.end();
        if (keep) {
          it->second = true;
          seen++;
        } else if (s->manifestDamaged()) {
          // The damaged manifest may have named it: keep it for a repair.
          keep = true;
        }
        break;
      }
      default:
        break;
    }
    if (!keep) rem.push_back(fd);
  }
  if (seen != tables.size()) {
    for (auto& [num, ok] : tables) {
      if (!ok) s->logf("db@janitor table missing @{}", num);
    }
    return pub::Fail(ptable::NewErrCorrupted(ptable::FileDesc(), Error::New("file missing")));
  }
  s->logf("db@janitor F·{} G·{}", files->size(), rem.size());
  for (auto& fd : rem) {
    s->logf("db@janitor removing {}-{}", ptable::FileTypeName(fd.Type), fd.Num);
    if (auto st = s->stor->Remove(fd); !st) return st;
  }
  return {};
}

// ---- reports ----

Result<std::string> DBImpl::GetProperty(std::string_view name) {
  if (isClosed()) return pub::Fail(ErrEngineClosed);
  constexpr std::string_view prefix = "leveldb.";
  if (!name.starts_with(prefix)) return pub::Fail(ErrEngineNotFound);
  std::string_view p = name.substr(prefix.size());
  auto v = s->currentVersion();
  struct rel {
    versionPtr& v;
    ~rel() { v->release(); }
  } r{v};
  constexpr std::string_view nfl = "num-files-at-level";
  if (p.starts_with(nfl)) {
    std::string_view rest = p.substr(nfl.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    if (rest.empty() || rest.size() > 19) return pub::Fail(ErrEngineNotFound);
    uint64_t lv = 0;
    for (char c : rest) {
      if (c < '0' || c > '9') return pub::Fail(ErrEngineNotFound);
      lv = lv * 10 + static_cast<uint64_t>(c - '0');
    }
    if (lv >= v->levels.size()) return std::string("0");
    return std::to_string(v->levels[lv].Len());
  }
  if (p == "stats") {
    std::string out =
        "Compactions\n Level |   Tables   |    Size(MB)   |    Time(sec)  |    Read(MB)   |   "
        "Write(MB)\n-------+------------+---------------+---------------+---------------+----"
        "-----------\n";
    int64_t tt = 0;
    double ts = 0, tdur = 0, tr = 0, tw = 0;
    for (size_t l = 0; l < v->levels.size(); l++) {
      auto st = getStat(static_cast<int>(l));
      auto& tl = v->levels[l];
      if (tl.Len() == 0 && st.duration.count() == 0) continue;
      double sz = static_cast<double>(tl.size()) / 1048576.0;
      double du = static_cast<double>(st.duration.count()) / 1e9;
      double rd = static_cast<double>(st.read) / 1048576.0;
      double wr = static_cast<double>(st.write) / 1048576.0;
      out += fmt::format(" {:3}   | {:10} | {:13.5f} | {:13.5f} | {:13.5f} | {:13.5f}\n", l,
                         tl.Len(), sz, du, rd, wr);
      tt += tl.Len();
      ts += sz;
      tdur += du;
      tr += rd;
      tw += wr;
    }
    out += "-------+------------+---------------+---------------+---------------+---------------\n";
    out += fmt::format(" Total | {:10} | {:13.5f} | {:13.5f} | {:13.5f} | {:13.5f}\n", tt, ts, tdur,
                       tr, tw);
    return out;
  }
  if (p == "compcount")
    return fmt::format("MemComp:{} Level0Comp:{} NonLevel0Comp:{} SeekComp:{}", memComp.load(),
                       level0Comp.load(), nonLevel0Comp.load(), seekComp.load());
  if (p == "iostats")
    return fmt::format("Read(MB):{:.5f} Write(MB):{:.5f}",
                       static_cast<double>(s->stor->reads()) / 1048576.0,
                       static_cast<double>(s->stor->writes()) / 1048576.0);
  if (p == "writedelay")
    return fmt::format("DelayN:{} Delay:{} Paused:{}", cWriteDelayN.load(),
                       durText(std::chrono::nanoseconds(cWriteDelay.load())),
                       inWritePaused.load() == 1);
  if (p == "sstables") {
    std::string out;
    for (size_t l = 0; l < v->levels.size(); l++) {
      out += fmt::format("--- level {} ---\n", l);
      for (auto& t : v->levels[l])
        out += fmt::format("{}:{}[{} .. {}]\n", t->fd.Num, t->size, quote(t->imin.String()),
                           quote(t->imax.String()));
    }
    return out;
  }
  if (p == "blockpool") return s->tops->bpool ? s->tops->bpool->String() : std::string("<nil>");
  if (p == "cachedblock")
    return s->tops->bcache ? std::to_string(s->tops->bcache->Size()) : std::string("<nil>");
  if (p == "openedtables") return std::to_string(s->tops->cache ? s->tops->cache->Size() : 0);
  if (p == "alivesnaps") return std::to_string(aliveSnaps.load());
  if (p == "aliveiters") return std::to_string(aliveIters.load());
  return pub::Fail(ErrEngineNotFound);
}

Status DBImpl::Stats(DBStats* st) {
  if (isClosed()) return pub::Fail(ErrEngineClosed);
  st->WriteDelayCount = cWriteDelayN.load();
  st->WriteDelayDuration = std::chrono::nanoseconds(cWriteDelay.load());
  st->WritePaused = inWritePaused.load() == 1;
  st->AliveSnapshots = aliveSnaps.load();
  st->AliveIterators = aliveIters.load();
  st->IOWrite = s->stor->writes();
  st->IORead = s->stor->reads();
  st->BlockCacheSize = s->tops->bcache ? s->tops->bcache->Size() : 0;
  st->OpenedTablesCount = s->tops->cache ? s->tops->cache->Size() : 0;
  st->LevelSizes.clear();
  st->LevelTablesCounts.clear();
  st->LevelRead.clear();
  st->LevelWrite.clear();
  st->LevelDurations.clear();
  auto v = s->currentVersion();
  for (size_t l = 0; l < v->levels.size(); l++) {
    auto cs = getStat(static_cast<int>(l));
    st->LevelDurations.push_back(cs.duration);
    st->LevelRead.push_back(cs.read);
    st->LevelWrite.push_back(cs.write);
    st->LevelSizes.push_back(v->levels[l].size());
    st->LevelTablesCounts.push_back(v->levels[l].Len());
  }
  v->release();
  st->MemComp = memComp.load();
  st->Level0Comp = level0Comp.load();
  st->NonLevel0Comp = nonLevel0Comp.load();
  st->SeekComp = seekComp.load();
  return {};
}

Result<Sizes> DBImpl::SizeOf(const std::vector<Range>& ranges) {
  if (isClosed()) return pub::Fail(ErrEngineClosed);
  auto v = s->currentVersion();
  Sizes out;
  for (auto& r : ranges) {
    auto a = makeInternalKeyExt(r.Start.value_or(""), keyMaxSeq, keyMaxSubSeq, keyTypeSeek);
    auto b = makeInternalKeyExt(r.Limit.value_or(""), keyMaxSeq, keyMaxSubSeq, keyTypeSeek);
    auto oa = v->offsetOf(a);
    if (!oa) {
      v->release();
      return pub::Fail(oa.error());
    }
    auto ob = v->offsetOf(b);
    if (!ob) {
      v->release();
      return pub::Fail(ob.error());
    }
    out.push_back(*ob >= *oa ? *ob - *oa : 0);
  }
  v->release();
  return out;
}

// ---- close ----

Status DBImpl::Close() {
  uint32_t expect = 0;
  if (!closed_.compare_exchange_strong(expect, 1)) return pub::Fail(ErrEngineClosed);
  auto start = clock_t_::now();
  s->log("db@close closing");
  {
    // Writers waiting for a compaction give up (nested ones excepted).
    std::lock_guard<std::mutex> g(compMu_);
  }
  compCv_.notify_all();
  // Writes in flight finish with their after-write hooks (their nested writes included);
  // new writes are turned away.
  {
    std::unique_lock<adaptiveMutex> g(writeMu_);
    writeCv_.wait(g, [&] { return inflight_.load() == 0; });
    writesClosed_ = true;
    wakeQueuedLocked();
  }
  Error result;
  {
    std::lock_guard<std::mutex> g(compMu_);
    if (compErr_ && !compErr_.Is(ErrEngineReadOnly)) result = compErr_;
    tasksClosed_ = true;
  }
  compCv_.notify_all();
  // An open large-batch transaction gives the token back.
  discardOpenTransaction();
  // The drain task ends by itself, at most a second after the memory tables come back below;
  // the handle's destructor joins it.
  drainTask_.request_stop();
  {
    std::unique_lock<adaptiveMutex> g(writeMu_);
    writeCv_.wait(g, [&] { return !tokenHeld_ || readOnlyHeld_; });
    tokenHeld_ = true;
  }
  drainWrites();
  if (mcompTask_.joinable()) mcompTask_.join();
  if (tcompTask_.joinable()) tcompTask_.join();
  // No read after this one holds a table or a version of its own.
  closeViews();
  {
    std::unique_lock<std::shared_mutex> g(memMu);
    if (journal_) (void)journal_->Close();
    journal_.reset();
    if (journalWriter_) (void)journalWriter_->Close();
    journalWriter_.reset();
  }
  if (writeDelayN > 0)
    s->logf("db@write was delayed N·{} T·{}", writeDelayN,
            durText(std::chrono::nanoseconds(writeDelay)));
  s->close();
  s->logf("db@close done T·{}", durText(clock_t_::now() - start));
  s->release();
  if (ownedStor_) {
    if (auto st = ownedStor_->Close(); !st && !result) result = st.error();
  }
  {
    std::unique_lock<std::shared_mutex> g(memMu);
    mem_.reset();
    frozenMem_.reset();
    memGen_.fetch_add(1, std::memory_order_release);
  }
  if (result) return pub::Fail(result);
  return {};
}

DBImpl::~DBImpl() {
  if (!isClosed() && s) (void)Close();
  // Tables still referenced by forgotten iterators are freed with them.
  ownedStor_.reset();
}

}  // namespace tavmira::leveldb
