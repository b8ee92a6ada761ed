// Opening an engine: the session's recovery, the replay of journals into tables, the
// clean-up of files no version holds.
#include <fmt/format.h>

#include <algorithm>

#include "leveldb/db_impl.h"
#include "pub/stdout.h"

namespace tavmira::leveldb {

namespace {
using clock_t_ = std::chrono::steady_clock;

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

// ---- opening and recovery ----

Result<std::unique_ptr<DB>> openDB(std::unique_ptr<session> s, LevelHooker* h) {
  s->log("db@open opening");
  auto start = clock_t_::now();
  std::unique_ptr<DBImpl> db(new DBImpl());
  db->openedAt = start;
  db->icmp = s->icmp;
  // Recovery builds on these fields: replay raises seq_ from the session's stored value and passes
  // hook_ to each batch, so both are set before it starts. The session is moved into db only after
  // its last direct use.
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
  // Set after recovery, so the commits made while replaying do not call it.
  d->s->onVersionSet = [d] { d->viewChanged(); };
  d->drainTask_ = std::jthread(
      [p = d->memPool_](std::stop_token st) { p->drain(st, std::chrono::seconds(30)); });
  if (ro) {
    (void)d->SetReadOnly();
  } else {
    // The compaction threads use d directly, so they start only once recovery has succeeded; a
    // read-only engine has none.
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
  // Until keep() is called, each return closes the storage. sc is declared after stor and so is
  // destroyed first, closing the storage before it is freed.
  closer<ptable::Storage> sc(stor->get());
  auto sess = session::newSession(stor->get(), &oo);
  if (!sess) return pub::Fail(sess.error());
  auto& s = *sess;
  auto st = s->recover();
  if (!st) {
    // Only a missing database leads to create(), and only if neither GetErrorIfMissing nor
    // read-only mode forbids it; other recovery errors are returned.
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
  // Callers replay in this order, and recoverJournal takes the last element for the highest
  // number.
  fdSorter{fds}.Sort();
  if (trace) {
    std::string names;
    for (auto& fd : fds) names += (names.empty() ? "" : " ") + fd.Name();
    pub::StdoutNow("recoverJournal rawfds= [" + names + "]\n");
  }
  std::vector<ptable::FileDesc> keep;
  for (auto& fd : fds) {
    // With journal number 12 and previous number 9, files 7, 9, 12 and 15 leave 9, 12 and 15.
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
      // A record cut short at the end counts as the end of the journal, so the records before it
      // are kept.
      if (rr.error().Is(ptable::ErrUnexpectedEOF)) break;
      return pub::Fail(ptable::SetCorruptedFd(rr.error(), fd));
    }
    auto res = decodeBatchToMem(*rr, seq_.load(), hook_, mdb);
    if (res.err) {
      Error e = ptable::SetCorruptedFd(res.err, fd);
      // A corrupt batch is skipped unless StrictJournal is set, and seq_ then stays as it was;
      // errors of other kinds end the replay.
      if (strict || !ptable::IsCorrupted(e)) return pub::Fail(e);
      s->logf("journal error: {} (skipped)", e.Error_());
      continue;
    }
    // A batch starting at 100 with 3 entries leaves seq_ at 103.
    seq_.store(res.seq + res.count);
    if (afterRec) {
      if (auto st = afterRec(); !st) return st;
    }
  }
  return {};
}

// All journals go through one memory table, flushed when full and at each change of journal. A
// journal is removed only after a commit that holds its tables and names a later journal; until
// then its data can be replayed again.
Status DBImpl::recoverJournal() {
  auto keepR = journalsToReplay(true);
  if (!keepR) return pub::Fail(keepR.error());
  auto& keep = *keepR;
  ptable::FileDesc last;
  if (!keep.empty()) {
    s->logf("journal@recovery F·{}", keep.size());
    if (keep.back().Num > maxFileNum) {
      return pub::Fail(ptable::NewErrCorrupted(
          keep.back(), Error::New(fmt::format("invalid file number {}", keep.back().Num))));
    }
    s->markFileNum(keep.back().Num);
    ptable::MemDB mdb(icmp.get(), s->o->GetWriteBuffer());
    sessionRecord rec;
    auto flushFull = [&]() -> Status {
      // Runs after each record, so the table can pass the buffer size by up to one batch: at 4
      // MiB, a batch that grows it from 3.9 to 4.2 goes in whole and is then flushed.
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
        // Once this is committed, replay starts at fd, so last is no longer needed.
        rec.setJournalNum(fd.Num);
        rec.setSeqNum(seq_.load());
        // The hook's counters are durable before the manifest names the tables.
        hook_->OnSeqFlush(0);
        if (auto st = s->commit(&rec, false); !st) return st;
        // rec is used for the next commit too, and must not add the same tables twice.
        rec.resetAddedTables();
        (void)s->stor->Remove(last);
      }
      // The flush at a change of journal leaves the table filled, so it is emptied here.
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
    // checkAndCleanFiles picks the oldest journal to keep from this field if it is set; with it
    // zero, journalFd_ decides.
    frozenJournalFd_ = ptable::FileDesc();
    memGen_.fetch_add(1, std::memory_order_release);
  }
  if (!last.Zero()) (void)s->stor->Remove(last);
  return {};
}

// newMem comes first because it sets journalFd_, which the record then names. The same commit adds
// the tables still in rec, so they and the new journal number take effect together. If the commit
// fails, the new journal's writer is closed.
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

// Nothing is flushed or committed here: every journal goes into one memory table, which may grow
// past the write buffer.
Status DBImpl::recoverJournalRO() {
  auto keepR = journalsToReplay(false);
  if (!keepR) return pub::Fail(keepR.error());
  auto& keep = *keepR;
  memDB* m = mpoolGet(0);
  m->ref.store(1);
  {
    std::unique_lock<std::shared_mutex> g(memMu);
    // Installed even when there is no journal, as newRawIterator takes a missing memory table for
    // a closed engine.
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

// Sorts files into kept and removed, but deletes nothing until each table of the current version
// has been found, so an incomplete database fails to open with its files untouched.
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
          // N.ldb and N.sst side by side are one table.
          if (!it->second) seen++;
          // seen counts numbers, not files: with tables 5 and 8, the files 5.ldb, 5.sst and 8.ldb
          // make 2.
          it->second = true;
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
    // The first failed removal ends the open with its error; files not reached stay on disk.
    if (auto st = s->stor->Remove(fd); !st) return st;
  }
  return {};
}

}  // namespace tavmira::leveldb
