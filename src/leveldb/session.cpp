// The session: creating and recovering the manifest, committing version edits, handing out
// file numbers, and the task that removes table files no live version lists.
#include "leveldb/session.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "leveldb/compaction.h"

namespace tavmira::leveldb {

void cachedOptions::cache() {
  cExpandLimit.clear();
  cGPOverlaps.clear();
  cSourceLimit.clear();
  cTableSize.clear();
  cTotalSize.clear();
  for (int level = 0; level < 7; level++) {
    cExpandLimit.push_back(o.GetCompactionExpandLimit(level));
    cGPOverlaps.push_back(o.GetCompactionGPOverlaps(level));
    cSourceLimit.push_back(o.GetCompactionSourceLimit(level));
    cTableSize.push_back(o.GetCompactionTableSize(level));
    cTotalSize.push_back(o.GetCompactionTotalSize(level));
  }
  maxLevel = o.MaxLevel();
}

#define CACHED_GETTER(name, list)                               \
  int64_t cachedOptions::name(int level) const {                \
    if (level >= 0 && static_cast<size_t>(level) < list.size()) \
      return list[static_cast<size_t>(level)];                  \
    return o.name(level);                                       \
  }
CACHED_GETTER(GetCompactionExpandLimit, cExpandLimit)
CACHED_GETTER(GetCompactionGPOverlaps, cGPOverlaps)
CACHED_GETTER(GetCompactionSourceLimit, cSourceLimit)
CACHED_GETTER(GetCompactionTableSize, cTableSize)
CACHED_GETTER(GetCompactionTotalSize, cTotalSize)
#undef CACHED_GETTER

void session::setOptions(const opt::Options* in) {
  o.o = opt::Or(in);
  if (o.o.Strict == 0) o.o.Strict = opt::DefaultStrict;
  for (auto& f : o.o.AltFilters) altFilters.push_back(std::make_shared<iFilter>(f));
  o.o.AltFilters = altFilters;
  icmp = std::make_shared<iComparer>(opt::Or(in).GetComparer());
  o.o.Comparer = icmp;
  if (o.o.Filter) {
    filter = std::make_shared<iFilter>(o.o.Filter);
    o.o.Filter = filter;
  }
  o.cache();
}

Result<std::unique_ptr<session>> session::newSession(ptable::Storage* stor, const opt::Options* o) {
  if (!stor) return pub::Fail(ptable::ErrInvalidArgument);
  auto lock = stor->Lock();
  if (!lock) return pub::Fail(lock.error());
  std::unique_ptr<session> s(new session());
  s->stor = std::make_unique<iStorage>(stor);
  s->storLock = std::move(*lock);
  s->setOptions(o);
  s->tops = std::make_unique<tOps>(s.get());
  s->refTask_ = std::thread([p = s.get()] { p->refLoop(); });
  auto v0 = std::make_shared<version>(s.get(), s->ntVersionId.fetch_add(1));
  s->setVersion(nullptr, v0);
  s->log(
      "log@legend F·NumFile S·FileSize N·Entry C·BadEntry B·BadBlock Ke·KeyError D·DroppedEntry "
      "L·Level Q·SeqNum T·TimeElapsed");
  return s;
}

session::~session() {
  close();
  release();
}

void session::release() {
  if (storLock) storLock->Unlock();
  storLock.reset();
}

void session::markFileNum(int64_t n) {
  int64_t want = n + 1;
  int64_t cur = stNextFileNum.load();
  while (cur < want && !stNextFileNum.compare_exchange_weak(cur, want)) {
  }
}

void session::reuseFileNum(int64_t n) {
  // A number past any the counter hands out (a table's, read from a damaged manifest) was
  // never the last one given: n + 1 would overflow.
  if (n < 0 || n >= maxFileNum) return;
  int64_t expected = n + 1;
  stNextFileNum.compare_exchange_strong(expected, n);
}

void session::setCompPtr(int level, const internalKey& ik) {
  if (level < 0) return;
  if (static_cast<size_t>(level) >= stCompPtrs.size())
    stCompPtrs.resize(static_cast<size_t>(level) + 1);
  stCompPtrs[static_cast<size_t>(level)] = ik;
}

internalKey session::getCompPtr(int level) const {
  if (level < 0 || static_cast<size_t>(level) >= stCompPtrs.size()) return internalKey();
  return stCompPtrs[static_cast<size_t>(level)];
}

versionPtr session::currentVersion() {
  std::lock_guard<adaptiveMutex> g(vmu);
  stVersion->incref();
  return stVersion;
}

int session::tLen(int level) {
  // Level 0 is looked at on every write: kept beside the version, read without the lock.
  if (level == 0) return l0Len_.load(std::memory_order_acquire);
  std::lock_guard<adaptiveMutex> g(vmu);
  return stVersion->tLen(level);
}

void session::setVersion(const sessionRecord* r, versionPtr v, bool uncountedBase) {
  {
    std::lock_guard<adaptiveMutex> g(vmu);
    setVersionLocked(r, std::move(v), uncountedBase);
  }
  if (onVersionSet) onVersionSet();
}

void session::setVersionLocked(const sessionRecord* r, versionPtr v, bool uncountedBase) {
  // The new version is referenced first, so that no table it shares with the old one can
  // be released in between.
  v->incref();
  if (stVersion) {
    if (r) {
      vDelta d;
      d.vid = stVersion->id;
      for (auto& a : r->addedTables) d.added.push_back(a.num);
      if (!uncountedBase)
        for (auto& t : r->deletedTables) d.deleted.push_back(t.num);
      if (!sendDelta(std::move(d))) log("reference loop already exist");
    }
    stVersion->releaseNB();
  }
  stVersion = std::move(v);
  l0Len_.store(stVersion->tLen(0), std::memory_order_release);
  vGen_.fetch_add(1, std::memory_order_release);
}

void session::fillRecord(sessionRecord* r, bool snapshot) {
  r->setNextFileNum(nextFileNum());
  if (snapshot) {
    if (!r->has(recJournalNum)) r->setJournalNum(stJournalNum);
    if (!r->has(recSeqNum)) r->setSeqNum(stSeqNum);
    for (size_t level = 0; level < stCompPtrs.size(); level++) {
      if (!stCompPtrs[level].nil()) r->addCompPtr(static_cast<int>(level), stCompPtrs[level]);
    }
    r->setComparer(icmp->uName());
  }
}

void session::recordCommited(const sessionRecord& r) {
  if (r.has(recJournalNum)) stJournalNum = r.journalNum;
  if (r.has(recPrevJournalNum)) stPrevJournalNum = r.prevJournalNum;
  if (r.has(recSeqNum)) stSeqNum = r.seqNum;
  for (auto& p : r.compPtrs) setCompPtr(p.level, p.ikey);
}

Status session::create() { return newManifest(nullptr, nullptr); }

namespace {
Error missing(std::string_view field, std::string_view reason, ptable::FileDesc fd) {
  return ptable::SetCorruptedFd(newErrManifestCorrupted(field, reason), fd);
}
}  // namespace

Status session::recover() {
  bool noCurrent = false;
  auto fail = [&](Error e) -> Status {
    if (ptable::IsNotExist(e)) {
      auto fds = stor->List(ptable::TypeAll);
      // A first opening stopped between the first manifest and CURRENT left nothing to
      // keep: no journal or table exists before CURRENT names a manifest. Start anew.
      if (fds && !fds->empty() && noCurrent && !o->GetReadOnly() &&
          std::all_of(fds->begin(), fds->end(), [](const ptable::FileDesc& f) {
            return (f.Type == ptable::TypeManifest && f.Num == 0) || f.Type == ptable::TypeTemp;
          })) {
        for (auto& f : *fds) {
          logf("db@open removing {} of an unfinished first opening", f.Name());
          (void)stor->Remove(f);
        }
        return pub::Fail(e);
      }
      if (fds && !fds->empty()) {
        e = ptable::NewErrCorrupted(ptable::FileDesc(ptable::TypeManifest, 0),
                                    Error::New("file missing"));
      }
    }
    return pub::Fail(e);
  };
  auto fd = stor->GetMeta();
  if (!fd) {
    // No CURRENT at all: the not-exist error names no manifest.
    auto* ne = ptable::AsTyped<ptable::ErrNotExist>(fd.error());
    noCurrent = ne && ne->Fd.Zero();
    return fail(fd.error());
  }
  auto reader = stor->Open(*fd);
  if (!reader) return fail(reader.error());
  ptable::FileDesc mfd = *fd;
  bool strict = o->GetStrict(opt::StrictManifest);
  ptable::JournalReader jr(
      reader->get(),
      [this, mfd](const Error& e) {
        manifestDamaged_ = true;
        if (!manifestDamage_) manifestDamage_ = ptable::SetCorruptedFd(e, mfd);
        auto* c = ptable::AsCorrupted(e);
        auto* j = c ? ptable::AsJournalCorrupted(c->Err) : nullptr;
        if (j) {
          logf("journal@drop {}-{} S·{} {}", ptable::FileTypeName(mfd.Type), mfd.Num,
               shortenb(j->Size), quote(j->Reason));
        } else {
          logf("journal@drop {}-{} {}", ptable::FileTypeName(mfd.Type), mfd.Num, quote(e.Error_()));
        }
      },
      strict, true);
  versionPtr base;
  {
    std::lock_guard<adaptiveMutex> g(vmu);
    base = stVersion;
  }
  versionStaging staging(base);
  sessionRecord rec;
  for (;;) {
    auto r = jr.Next();
    if (!r) {
      if (r.error().Is(ptable::ErrEOF)) break;
      (void)(*reader)->Close();
      return fail(ptable::SetCorruptedFd(r.error(), mfd));
    }
    auto st = rec.decode(*r);
    // A level whose size limits overflow is damage: no compaction could have reached it.
    auto tooDeep = [&](std::string_view field, int level) {
      if (st && level > o.maxLevel) st = pub::Fail(newErrManifestCorrupted(field, "invalid level"));
    };
    for (auto& p : rec.compPtrs) tooDeep("comp-ptr.level", p.level);
    for (auto& t : rec.deletedTables) tooDeep("del-table.level", t.level);
    for (auto& t : rec.addedTables) tooDeep("add-table.level", t.level);
    if (st) {
      for (auto& p : rec.compPtrs) setCompPtr(p.level, p.ikey);
      staging.commit(rec);
    } else {
      Error e = ptable::SetCorruptedFd(st.error(), mfd);
      if (strict || !ptable::IsCorrupted(e)) {
        (void)(*reader)->Close();
        return fail(e);
      }
      manifestDamaged_ = true;
      if (!manifestDamage_) manifestDamage_ = e;
      logf("manifest error: {} (skipped)", e.Error_());
    }
    rec.resetCompPtrs();
    rec.resetAddedTables();
    rec.resetDeletedTables();
  }
  (void)(*reader)->Close();
  if (!rec.has(recComparer)) return fail(missing("comparer", "missing", mfd));
  if (rec.comparer != icmp->uName()) {
    return fail(missing("comparer",
                        fmt::format("mismatch: want '{}', got '{}'", icmp->uName(), rec.comparer),
                        mfd));
  }
  if (!rec.has(recNextFileNum)) return fail(missing("next-file-num", "missing", mfd));
  if (!rec.has(recJournalNum)) return fail(missing("journal-file-num", "missing", mfd));
  if (!rec.has(recSeqNum)) return fail(missing("seq-num", "missing", mfd));
  // No key could carry it: the engine's first read or write would stop the program.
  if (rec.seqNum > keyMaxSeq)
    return fail(missing("seq-num", fmt::format("invalid sequence number {}", rec.seqNum), mfd));
  if (rec.nextFileNum > maxFileNum) {
    return fail(
        missing("next-file-num", fmt::format("invalid file number {}", rec.nextFileNum), mfd));
  }
  manifestFd = mfd;
  auto v = staging.finish(false);
  setVersion(&rec, v);
  setNextFileNum(rec.nextFileNum);
  recordCommited(rec);
  return {};
}

Status session::commit(sessionRecord* r, bool trivial) {
  auto v = currentVersion();
  auto nv = v->spawn(*r, trivial);
  bool snapshot = !manifest;
  // The new manifest after a failed append lists the whole version in r: the counts take
  // the change alone, and the caller keeps its record.
  std::optional<sessionRecord> change;
  if (snapshot && manifestLost_) change = *r;
  Status st = snapshot ? newManifest(r, nv) : flushManifest(r);
  if (st) {
    // A snapshot lists every table of the new version as added; the version read at
    // opening was never counted, so a deletion in the same record must not be taken off
    // (the stray file goes with the clean-up at the next opening).
    setVersion(change ? &*change : r, nv, snapshot && !change);
    manifestLost_ = false;
  } else {
    sendAbandon(nv->id);
    logf("commit@abandon useless vid D{}", nv->id);
    if (!snapshot) {
      // The record may be on the disk in part, and the writer's block position counts it
      // whole: appending more would leave later records unreadable.
      manifest.reset();
      (void)manifestWriter->Close();
      manifestWriter.reset();
      manifestLost_ = true;
    }
  }
  if (change) *r = std::move(*change);
  v->release();
  return st;
}

Status session::newManifest(sessionRecord* rec, versionPtr v) {
  ptable::FileDesc fd(ptable::TypeManifest, allocFileNum());
  auto w = stor->Create(fd);
  if (!w) return pub::Fail(w.error());
  auto jw = std::make_unique<ptable::JournalWriter>(w->get());
  versionPtr held;
  if (!v) {
    held = currentVersion();
    v = held;
  }
  sessionRecord empty;
  if (!rec) rec = &empty;
  fillRecord(rec, true);
  // The snapshot lists each table of the version once; tables the record added already are
  // among them, and listed twice they would be counted twice and never be removed.
  rec->resetAddedTables();
  v->fillRecord(rec);
  Status st = jw->WriteRecord(rec->encode());
  // CURRENT may only name a manifest that is on the disk.
  if (st && !o->GetNoSync()) st = (*w)->Sync();
  bool switching = false;
  if (st) {
    switching = true;
    st = stor->SetMeta(fd);
  }
  if (held) held->release();
  if (!st) {
    (void)(*w)->Close();
    if (switching) {
      // CURRENT may name it already (replaced, then its sync failed), and so may still name
      // the old one: both stay, and the number is not given out again.
      unswitched_.push_back(fd);
    } else {
      (void)stor->Remove(fd);
      reuseFileNum(fd.Num);
    }
    return st;
  }
  recordCommited(*rec);
  if (manifest) manifest.reset();
  if (manifestWriter) (void)manifestWriter->Close();
  // CURRENT is durable (SetMeta syncs it and the directory): the old manifests can go.
  if (!manifestFd.Zero()) (void)stor->Remove(manifestFd);
  for (auto& u : unswitched_) (void)stor->Remove(u);
  unswitched_.clear();
  manifestFd = fd;
  manifestWriter = std::move(*w);
  manifest = std::move(jw);
  return {};
}

Status session::flushManifest(sessionRecord* rec) {
  fillRecord(rec, false);
  if (auto st = manifest->WriteRecord(rec->encode()); !st) return st;
  if (!o->GetNoSync()) {
    if (auto st = manifestWriter->Sync(); !st) return st;
  }
  recordCommited(*rec);
  return {};
}

void session::close() {
  if (closed_.load()) return;
  if (tops) tops->close();
  if (manifest) manifest.reset();
  if (manifestWriter) (void)manifestWriter->Close();
  manifestWriter.reset();
  auto cv = std::make_shared<version>(this, ntVersionId.load());
  cv->closing = true;
  setVersion(nullptr, cv);
  {
    std::lock_guard<std::mutex> g(qmu_);
    closed_.store(true);
  }
  qcv_.notify_all();
  if (refTask_.joinable()) refTask_.join();
}

bool session::send(message m) {
  std::unique_lock<std::mutex> g(qmu_);
  if (closed_.load()) return false;
  queue_.push_back(std::move(m));
  uint64_t ticket = ++pushed_;
  qcv_.notify_all();
  // A hand-over: wait until the task has taken the message.
  qcv_.wait(g, [&] { return taken_ >= ticket || closed_.load(); });
  return true;
}

bool session::sendRef(vTask t) { return send(message{message::Ref, std::move(t), {}, 0}); }
bool session::sendRel(vTask t) { return send(message{message::Rel, std::move(t), {}, 0}); }
bool session::sendDelta(vDelta d) { return send(message{message::Delta, {}, std::move(d), 0}); }
void session::sendAbandon(int64_t vid) {
  message m{message::Abandon, {}, {}, vid};
  send(std::move(m));
}

void session::refLoop() {
  using clock = std::chrono::steady_clock;
  constexpr auto kMaxAge = std::chrono::seconds(300);
  constexpr int64_t kMaxDelta = 256;
  std::map<int64_t, int> fileRef;
  std::map<int64_t, vTask> pending;
  std::map<int64_t, vDelta> deltas;
  std::set<int64_t> referenced;
  std::map<int64_t, std::optional<vDelta>> releasedV;
  std::set<int64_t> abandoned;
  int64_t next = 0, last = 0;

  auto removeTable = [&](int64_t num) { tops->remove(ptable::FileDesc(ptable::TypeTable, num)); };
  auto addCount = [&](int64_t num) { fileRef[num]++; };
  auto subCount = [&](int64_t num) {
    auto it = fileRef.find(num);
    int c = it == fileRef.end() ? 0 : it->second;
    c--;
    if (c < 0) panicf(fmt::format("negative ref: {}", num));
    if (c == 0) {
      if (it != fileRef.end()) fileRef.erase(it);
      removeTable(num);
    } else {
      it->second = c;
    }
  };
  auto applyDelta = [&](const vDelta& d) {
    for (auto n : d.added) addCount(n);
    for (auto n : d.deleted) subCount(n);
  };

  for (;;) {
    auto deadline = clock::now() + kMaxAge;
    // Full mode: versions that wait too long are counted table by table.
    for (;;) {
      if (abandoned.count(next)) {
        abandoned.erase(next);
        next++;
        continue;
      }
      if (releasedV.count(next)) break;
      auto pit = pending.find(next);
      if (pit == pending.end()) break;
      if (last - next < kMaxDelta && clock::now() - pit->second.created < kMaxAge) break;
      for (auto& tables : pit->second.files)
        for (auto& t : tables) addCount(t->fd.Num);
      auto dit = deltas.find(next);
      if (dit != deltas.end()) {
        applyDelta(dit->second);
        deltas.erase(dit);
      }
      referenced.insert(next);
      pending.erase(pit);
      next++;
    }
    // Delta mode: a released version hands its successor its counts plus its delta.
    for (;;) {
      if (abandoned.count(next)) {
        abandoned.erase(next);
        next++;
        continue;
      }
      auto rit = releasedV.find(next);
      if (rit == releasedV.end()) break;
      if (rit->second) applyDelta(*rit->second);
      releasedV.erase(rit);
      next++;
    }

    std::unique_lock<std::mutex> g(qmu_);
    qcv_.wait_until(g, deadline, [&] { return !queue_.empty() || closed_.load(); });
    if (closed_.load()) return;
    if (queue_.empty()) continue;  // the timer
    message m = std::move(queue_.front());
    queue_.pop_front();
    taken_++;
    g.unlock();
    qcv_.notify_all();

    switch (m.kind) {
      case message::Ref: {
        int64_t id = m.task.vid;
        if (pending.count(id)) panicf("duplicate reference request");
        if (id > last) last = id;
        pending.emplace(id, std::move(m.task));
        break;
      }
      case message::Delta: {
        int64_t id = m.delta.vid;
        if (pending.count(id)) {
          deltas[id] = std::move(m.delta);
        } else if (referenced.count(id)) {
          applyDelta(m.delta);
        } else {
          panicf("invalid release request");
        }
        break;
      }
      case message::Rel: {
        int64_t id = m.task.vid;
        if (referenced.count(id)) {
          for (auto& tables : m.task.files)
            for (auto& t : tables) subCount(t->fd.Num);
          referenced.erase(id);
        } else if (pending.count(id)) {
          auto dit = deltas.find(id);
          if (dit != deltas.end()) {
            releasedV[id] = std::move(dit->second);
            deltas.erase(dit);
          } else {
            releasedV[id] = std::nullopt;
          }
          pending.erase(id);
        } else {
          panicf("invalid release request");
        }
        break;
      }
      case message::Abandon:
        if (m.vid >= next) abandoned.insert(m.vid);
        break;
    }
  }
}

}  // namespace tavmira::leveldb
