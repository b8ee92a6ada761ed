// The engine apart from its writes and its opening: memory tables and read views, point
// reads, snapshots, reports and close.
#include <fmt/format.h>

#include <algorithm>

#include "leveldb/db_impl.h"

namespace tavmira::leveldb {

namespace {
using clock_t_ = std::chrono::steady_clock;
}  // namespace

// Picks the largest unit that leaves at least 1, with up to six significant digits: 1500 ns gives
// 1.5µs and 2000000 ns gives 2ms.
std::string durText(std::chrono::nanoseconds d) {
  double ns = static_cast<double>(d.count());
  if (ns < 1e3) return fmt::format("{}ns", d.count());
  if (ns < 1e6) return fmt::format("{:g}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:g}ms", ns / 1e6);
  return fmt::format("{:g}s", ns / 1e9);
}

int64_t Sum(const Sizes& s) {
  int64_t n = 0;
  for (auto v : s) n += v;
  return n;
}

// Starting a running timer changes nothing, so the first start time stands; likewise a stop
// without a start adds nothing.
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
  // fetch_sub returns the count before the decrement, so exactly one caller sees it reach 0 and
  // goes on to recycle or free the table.
  int32_t r = ref.fetch_sub(1) - 1;
  if (r < 0) panicf("negative memdb ref");
  if (r > 0) return;
  // Tables also come back while the pool drains at close, so that the drain frees them.
  if (pool && mdb && mdb->Capacity() == pool->capacity && !pool->isClosed()) {
    // Emptied before it goes back, so the next taker does not find old records.
    mdb->Reset();
    pool->put(std::move(mdb));
  } else if (pool && mdb && mdb->Capacity() == kPrivateTable && mdb->Free() >= 0) {
    mdb->Reset();
    pool->putPrivate(std::move(mdb));
  }
  // A table that was moved to the pool is no longer owned here; one that was not is freed along
  // with this object.
  delete this;
}

// Keeps a single spare. When there is one already, or the pool is closed, m is still owned here
// and is freed on return.
void memPool::put(std::unique_ptr<ptable::MemDB> m) {
  {
    std::lock_guard<adaptiveMutex> g(mu);
    if (closed || spare) return;
    spare = std::move(m);
  }
  cv.notify_all();
}

// Tries the cell of the calling thread's slot first, without the lock, then the shared list up to
// kPrivatePool. A table that fits in neither is freed on return.
void memPool::putPrivate(std::unique_ptr<ptable::MemDB> m) {
  if (closed.load(std::memory_order_acquire)) return;
  ptable::MemDB* none = nullptr;
  // Ownership passes with the exchange, which succeeds only on an empty cell. Only then does m let
  // go of the table; doing so after a failure would leak it, and not doing so would free it twice.
  if (privCells[threadSlot() % kPrivCells].m.compare_exchange_strong(none, m.get())) {
    (void)m.release();
    return;
  }
  std::lock_guard<adaptiveMutex> g(mu);
  if (closed || privates.size() >= kPrivatePool) return;
  privates.push_back(std::move(m));
}

// Returns null when both the cell and the shared list are empty, so the caller must be ready to
// make a table itself.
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
    // The predicate is constantly false, so a returned table does not cut the wait short: it ends
    // after the period or on a stop request. A spare still unused at the end of a period is freed.
    cv.wait_for(g, st, period, [] { return false; });
    if (st.stop_requested()) break;
    spare.reset();
  }
  // A table released around the close (the engine's own, or a late reader's) still comes
  // back; wait a moment for it so that it is freed here.
  cv.wait_for(g, std::chrono::seconds(1), [&] { return spare != nullptr; });
  spare.reset();
  privates.clear();
  // Set while mu is held, so put and the shared-list part of putPrivate, which test it under the
  // same lock, cannot add a table after this clearing.
  closed.store(true, std::memory_order_release);
  // A table given back meanwhile is freed with the pool.
  for (auto& c : privCells) delete c.m.exchange(nullptr);
}

// A spare smaller than n is dropped and replaced by a new table of at least the write buffer size.
// With a 4 MiB buffer, a request for 1 MiB gets 4 MiB and one for 6 MiB gets 6 MiB.
memDB* DBImpl::mpoolGet(int64_t n) {
  auto m = memPool_->take();
  if (!m || m->Capacity() < n) {
    m = std::make_unique<ptable::MemDB>(icmp.get(), std::max<int64_t>(s->o->GetWriteBuffer(), n));
  }
  return new memDB(memPool_, std::move(m));
}

// Both references are taken under one lock, so a rotation cannot fall between them and make a
// table show up twice or not at all. An empty pair means the engine is closed; a missing table at
// any other time is a broken state.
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
    // A failed removal is only logged; the frozen table is dropped all the same.
    if (auto st = s->stor->Remove(frozenJournalFd_); !st) {
      s->logf("journal@remove removing @{} {}", frozenJournalFd_.Num, quote(st.error().Error_()));
    } else {
      s->logf("journal@remove removed @{}", frozenJournalFd_.Num);
    }
    frozenJournalFd_ = ptable::FileDesc();
    frozenMem_.reset();
    // Moved before viewChanged() runs, since the views keep the generation they were built at and
    // are judged out of date by it.
    memGen_.fetch_add(1, std::memory_order_release);
  }
  viewChanged();
}

// ---- per-thread read views ----

void DBImpl::spreadCount::add(int32_t d) {
  // Each thread slot adds to its own cell to avoid contention. One cell may go below zero when a
  // count is added on one thread and taken off on another; only the sum has meaning.
  cells_[threadSlot() % kCells].n.fetch_add(d, std::memory_order_relaxed);
}

int32_t DBImpl::spreadCount::load() const {
  int32_t n = 0;
  for (auto& c : cells_) n += c.n.load(std::memory_order_relaxed);
  return n;
}

// Slot states are 0 for free, 1 for taken, and 3 for taken with a request to look for a replaced
// view on release. Null means the slot is busy or the engine closed, and the caller then has to
// take its own references.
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
    // The slot keeps these references after the read ends, so the next read through it needs no
    // lock while nothing has changed.
    sl->em = std::move(em);
    sl->fm = std::move(fm);
    sl->v = s->currentVersion();
    sl->memGen = mg;
    sl->vGen = vg;
  }
  return sl;
}

// The exchange from 1 to 0 fails only if viewChanged() has set 3 meanwhile. The holder then drops
// the old view itself, since nobody else may touch a taken slot.
void DBImpl::releaseView(viewSlot* sl) {
  int st = 1;
  if (sl->state.compare_exchange_strong(st, 0, std::memory_order_release)) return;
  // Asked to drop a replaced view.
  if (viewStale(sl)) dropView(sl);
  sl->state.store(0, std::memory_order_release);
}

// The caller must hold the slot, that is, have moved its state away from 0.
void DBImpl::dropView(viewSlot* sl) {
  sl->tables.clear();
  sl->em.reset();
  sl->fm.reset();
  if (sl->v) {
    sl->v->release();
    sl->v.reset();
  }
}

// Keeps idle slots from holding replaced tables and versions. A free slot is taken and cleaned at
// once; a busy one is marked 3 and cleaned by its reader, so this does not wait for reads. A slot
// already at 3 needs nothing more.
void DBImpl::viewChanged() {
  for (size_t i = 0; i < kViewSlots; i++) {
    viewSlot* sl = &viewSlots_[i];
    for (;;) {
      int st = sl->state.load(std::memory_order_acquire);
      if (st == 0) {
        // A failed exchange means the state changed or the weak form failed by chance; either way
        // the state is read afresh.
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
      // The state stays 1 for good once this succeeds, so later takeView() calls fail and the
      // views cannot be filled again.
      if (sl->state.compare_exchange_weak(st, 1, std::memory_order_acquire)) break;
      if (n > 100) std::this_thread::yield();
    }
    dropView(sl);
  }
}

// Opens a new journal and puts a new memory table in place, freezing the current one. Fails with
// errFrozenMemPresent while an earlier frozen table is still there, since there is room for just
// one.
Result<memRef> DBImpl::newMem(int64_t n) {
  ptable::FileDesc fd(ptable::TypeJournal, s->allocFileNum());
  auto w = s->stor->Create(fd);
  if (!w) {
    // No file was made, so its number can be handed out again.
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
    // Remembered so that dropFrozenMem() can remove this journal once the frozen table is no
    // longer needed.
    frozenJournalFd_ = journalFd_;
  }
  // The journal writer holds only a raw pointer to this file writer, so journalWriter_ must own it
  // while the journal uses it. The old writer goes here, after the journal has been switched away
  // from it.
  journalWriter_ = std::move(*w);
  journalFd_ = fd;
  frozenMem_ = std::move(mem_);
  // One reference is the engine's, the other the caller's.
  memDB* m = mpoolGet(n);
  m->ref.store(2);
  mem_ = memRef(m);
  memGen_.fetch_add(1, std::memory_order_release);
  // Marks the sequence up to which the frozen table holds the records; rotateMem() drains the
  // writes first so that none of them is still on its way.
  frozenSeq_ = seq_.load();
  memEpoch_.fetch_add(1);
  hook_->OnSeqFrozen();
  return memRef(m);
}

// Waits for the memory compaction to clear any frozen table, then swaps in a new one of at least n
// bytes. With wait set, it returns only after the table just frozen has been compacted too;
// otherwise that is merely started.
Result<memRef> DBImpl::rotateMem(int64_t n, bool wait) {
  // The table that freezes holds every record numbered so far.
  drainWrites();
  Result<memRef> m = pub::Fail(errFrozenMemPresent);
  for (int i = 0; i < 3; i++) {
    if (auto st = compTriggerWait(mcompCmds_); !st) return pub::Fail(st.error());
    m = newMem(n);
    if (m) break;
    // Only a frozen table still in place is worth another try; other errors go back at once. After
    // the third try the state is taken as broken.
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

// ---- point reads ----

DBImpl::memGetResult DBImpl::memGet(ptable::MemDB* m, std::string_view ikey) {
  memGetResult r;
  // The entry is looked at in place: only a value that answers is copied.
  std::string_view ukey = parseInternalKeyExt(ikey)->ukey;
  // The search may land on the next user key when this one has no entry, hence the comparison; the
  // result then stays undecided and older data is consulted.
  m->FindWith(ikey, [&](std::string_view fk, std::string_view fv) {
    auto p = parseInternalKeyExt(fk);
    if (!p) panicf(p.error().Error_());
    if (icmp->uCompare(p->ukey, ukey) != 0) return;
    // Set for a deletion too: it is a final answer, and going on to older tables would bring the
    // deleted value back.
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

// The current table comes before the frozen one because its entries are newer; the first that
// decides hides the other.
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
    // Plain pointers into the slot, good only until the destructor releases it.
    rv_ = {sl_->em.get(), sl_->fm.get(), sl_->v.get(), &sl_->tables};
    return;
  }
  std::tie(em_, fm_) = db->getMems();
  // No memory table means the engine is closed; the view stays empty and no version is taken.
  if (!em_) return;
  v_ = db->s->currentVersion();
  // Without a slot there is no per-thread table list to pass on, hence the null.
  rv_ = {em_.get(), fm_.get(), v_.get(), nullptr};
}

DBImpl::viewHold::~viewHold() {
  if (sl_) db_->releaseView(sl_);
  if (v_) v_->release();
}

// Reads the key as of seq: memory tables first, then the table files if neither decided. found and
// entry are filled in for a deletion as well, while the result is then the not-found error.
Result<std::string> DBImpl::get(uint64_t seq, std::string_view key, const opt::ReadOptions* ro,
                                bool noValue, bool* found, std::pair<uint64_t, uint64_t>* entry) {
  // The thread's own buffer: an internal key is past the short-string room.
  thread_local std::string tlKey;
  std::string& ik = tlKey;
  // Within a user key newer entries sort first, so a search key with the largest sub-sequence
  // lands on the newest entry at or below seq. With entries at 5 and 9, a read at 7 finds 5.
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
  // Asked for after the view is released, so the read holds no tables while it signals the
  // compaction.
  if (gr.tcomp) compTrigger(tcompCmds_);
  *found = !gr.err;
  if (entry) *entry = {gr.seq, gr.subSeq};
  if (gr.err) return pub::Fail(gr.err);
  return std::move(gr.value);
}

Result<std::string> DBImpl::Get(std::string_view key, const opt::ReadOptions* ro) {
  if (isClosed()) return pub::Fail(ErrEngineClosed);
  // The snapshot holds minSeq() down, so the entries visible at this sequence are kept until the
  // read is done.
  auto* e = acquireSnapshot();
  bool found = false;
  auto r = get(e->seq, key, ro, false, &found);
  releaseSnapshot(e);
  return r;
}

// Looks the key up without asking for its value. A missing or deleted key is a plain false; only
// other failures are returned as errors.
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

// A deletion gives its sequence and no value, without an error; a key found in neither table
// leaves the sequence at 0. Callers tell the two apart by that.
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
  // Sequence 0 stands for the current one. The snapshot is held in either case, but it protects
  // only what is visible at its own sequence.
  auto res = seqAndValue(key, seq == 0 ? e->seq : seq, flags);
  releaseSnapshot(e);
  return res;
}

// Bit 1 of flags searches the memory tables and bit 2 the table files, so 3 searches both in that
// order and 0 finds nothing. With rv the lookup uses that view's tables and version; otherwise it
// takes and releases its own.
DBImpl::SeqValue DBImpl::seqAndValue(std::string_view key, uint64_t seq, uint8_t flags,
                                     const readView* rv) {
  SeqValue res;
  thread_local std::string tlKey;  // as in get
  std::string& ik = tlKey;
  makeInternalKeyExt(&ik, key, seq, keyMaxSubSeq, keyTypeSeek);
  if (flags & 1) {
    auto r = rv ? memLookup(ik, rv->em, rv->fm) : getValueAndSeqInMemDb(ik);
    // A deletion has a sequence too, so it ends the search here with no value instead of letting
    // older table files answer.
    if (r.seq != 0) return r;
  }
  if (!(flags & 2)) return res;
  versionPtr own;
  version* v = rv ? rv->v : (own = s->currentVersion()).get();
  auto gr = v->get(nullptr, ik, nullptr, false, rv ? rv->tables : nullptr);
  // Only a version taken here is released; the one in rv belongs to the view.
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
        // A different sequence means a write became visible or the element was reused; the
        // reference just taken is given back and the locked path decides.
        if (b->seq == sq) return b;
        releaseSnapshot(b);
        break;
      }
    }
  }
  std::lock_guard<adaptiveMutex> g(snapsMu);
  // Read again under the lock, as it may have moved on since the first read; the list has to stay
  // in ascending order for minSeq() to use its front.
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
    // Splicing moves the node without changing its address. A thread still holding an old
    // snapsBack_ pointer therefore reads a live element, which is why released ones go to a free
    // list and are not deleted.
    snapsList_.splice(snapsList_.end(), snapsFree_, snapsFree_.begin());
  }
  snapshotElement* e = &snapsList_.back();
  e->seq = sq;
  // Stored after seq with release order, so a thread that raises the count without the lock also
  // sees the sequence that belongs to it.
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
  // Counted again under the lock: another thread may have taken a reference since the loop saw 1,
  // and then the element stays in the list.
  r = e->ref.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (r < 0) panicf("leveldb: Snapshot: negative element reference");
  if (r > 0) return;
  for (auto it = snapsList_.begin(); it != snapsList_.end(); ++it) {
    if (&*it == e) {
      snapsFree_.splice(snapsFree_.end(), snapsList_, it);
      break;
    }
  }
  // Keeps the pointer off an element that has just moved to the free list; with an empty list,
  // readers take the locked path.
  snapsBack_.store(snapsList_.empty() ? nullptr : &snapsList_.back(), std::memory_order_release);
}

// Gives the lowest sequence a snapshot may still read. A pin holds its sequence plus one, so that
// 0 can mean a free pin: with the current sequence at 20, the oldest list element at 15 and a pin
// of 13, the result is 12.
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

// Prefers the pin of the thread's slot, which needs no lock; if another snapshot has it, a counted
// list element is used instead.
Result<std::unique_ptr<Snapshot>> DBImpl::GetSnapshot() {
  if (isClosed()) return pub::Fail(ErrEngineClosed);
  auto sn = std::make_unique<dbSnapshot>();
  sn->db_ = this;
  std::atomic<uint64_t>* pin = &snapPins_[threadSlot() % kSnapPins].v;
  uint64_t free = 0;
  if (pin->compare_exchange_strong(free, seq_.load() + 1)) {
    // At or above the pinned sequence.
    sn->pin_ = pin;
    // Read after the pin is in place: a minSeq() that missed the pin had already read seq_, so its
    // result cannot be above the sequence taken here.
    sn->seq_ = seq_.load();
  } else {
    sn->elem_ = acquireSnapshot();
    sn->seq_ = sn->elem_->seq;
  }
  aliveSnaps.add(1);
  return sn;
}

Result<std::string> dbSnapshot::Get(std::string_view key, const opt::ReadOptions* ro) {
  // Held for the whole read, so Release() cannot clear db_ or give up the sequence while it is in
  // use.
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
  // Waits for the snapshot's running reads. A second call finds released_ set and returns, so the
  // count and the pin are given up once.
  std::unique_lock<std::shared_mutex> g(mu_);
  if (released_ || !db_) return;
  released_ = true;
  if (pin_) {
    // Zero frees the pin for the next snapshot; release order keeps this snapshot's reads before
    // it.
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

// ---- reports ----

Result<std::string> DBImpl::GetProperty(std::string_view name) {
  if (isClosed()) return pub::Fail(ErrEngineClosed);
  constexpr std::string_view prefix = "leveldb.";
  if (!name.starts_with(prefix)) return pub::Fail(ErrEngineNotFound);
  std::string_view p = name.substr(prefix.size());
  auto v = s->currentVersion();
  // Releases the version on whichever of the many returns below is taken.
  struct rel {
    versionPtr& v;
    ~rel() { v->release(); }
  } r{v};
  constexpr std::string_view nfl = "num-files-at-level";
  if (p.starts_with(nfl)) {
    std::string_view rest = p.substr(nfl.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    // Nineteen digits are at most 9999999999999999999, which fits in 64 unsigned bits, so the sum
    // below cannot overflow. An empty level or a character other than a digit is reported as not
    // found.
    if (rest.empty() || rest.size() > 19) return pub::Fail(ErrEngineNotFound);
    uint64_t lv = 0;
    for (char c : rest) {
      if (c < '0' || c > '9') return pub::Fail(ErrEngineNotFound);
      lv = lv * 10 + static_cast<uint64_t>(c - '0');
    }
    // A level the version does not reach has no files; that is an answer, not an error.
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
      // A level that is empty now still gets a row if time was spent compacting it.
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

// The counters are read one by one while the engine runs, so they need not belong to the same
// moment. The level figures for tables and sizes come from a single version.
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
  // Cleared first so that a reused struct does not grow; afterwards each list has one entry per
  // level, with matching positions.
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
    // The largest sequence sorts ahead of the stored entries of its user key, so the offset is
    // where that key begins. The start key therefore counts towards the range and the limit key
    // does not.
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
    // Offsets are compared first so that a reversed range gives 0 and not a negative size.
    out.push_back(*ob >= *oa ? *ob - *oa : 0);
  }
  v->release();
  return out;
}

// ---- close ----

Status DBImpl::Close() {
  uint32_t expect = 0;
  // Only the first caller goes on; a later or concurrent one gets the closed error at once,
  // possibly before the shutdown is finished.
  if (!closed_.compare_exchange_strong(expect, 1)) return pub::Fail(ErrEngineClosed);
  auto start = clock_t_::now();
  s->log("db@close closing");
  {
    // Writers waiting for a compaction give up (nested ones excepted).
    std::lock_guard<std::mutex> g(compMu_);
  }
  // Taking and leaving compMu_ after closed_ is set means a waiter has either seen the flag or is
  // already waiting, so this wake-up is not lost.
  compCv_.notify_all();
  // Writes in flight finish with their after-write hooks (their nested writes included);
  // new writes are turned away.
  {
    std::unique_lock<adaptiveMutex> g(writeMu_);
    // The wait lets go of writeMu_, so running writes can finish; writesClosed_ is set only once
    // none is left, under the same lock.
    writeCv_.wait(g, [&] { return inflight_.load() == 0; });
    writesClosed_ = true;
    wakeQueuedLocked();
  }
  Error result;
  {
    std::lock_guard<std::mutex> g(compMu_);
    // Being read-only is a state and not a failure, so closing does not report it.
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
    // In read-only mode the token stays held, so waiting for it to come free would not end.
    writeCv_.wait(g, [&] { return !tokenHeld_ || readOnlyHeld_; });
    tokenHeld_ = true;
  }
  drainWrites();
  // The compaction tasks must have ended before the journal, the session and the storage they work
  // with are closed.
  if (mcompTask_.joinable()) mcompTask_.join();
  if (tcompTask_.joinable()) tcompTask_.join();
  // No read after this one holds a table or a version of its own.
  closeViews();
  {
    std::unique_lock<std::shared_mutex> g(memMu);
    // The journal goes before the file writer, since it writes through a pointer to it.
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
    // A storage error is reported only if no compaction error was found earlier; the first failure
    // says more.
    if (auto st = ownedStor_->Close(); !st && !result) result = st.error();
  }
  {
    std::unique_lock<std::shared_mutex> g(memMu);
    // Dropping the last references can hand the tables back to the pool, where the drain task
    // waits up to a second for one so as to free it.
    mem_.reset();
    frozenMem_.reset();
    memGen_.fetch_add(1, std::memory_order_release);
  }
  if (result) return pub::Fail(result);
  return {};
}

DBImpl::~DBImpl() {
  // Closes an engine its owner left open; the result is dropped, as a destructor has nowhere to
  // report it.
  if (!isClosed() && s) (void)Close();
  // Tables still referenced by forgotten iterators are freed with them.
  ownedStor_.reset();
}

}  // namespace tavmira::leveldb
