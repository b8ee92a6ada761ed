// The compaction tasks: requests and their acknowledgements, the error state, the retrying
// envelope of every step, memory-table compaction and the table-compaction loop.
#include <fmt/format.h>

#include "leveldb/compaction.h"
#include "leveldb/db_impl.h"

namespace tavmira::leveldb {

namespace {
// The unit changes at one millisecond and at one second: 250000 ns prints as 250µs, 1500000 ns as
// 1.5ms and 2000000000 ns as 2s.
std::string spanText(std::chrono::nanoseconds d) {
  double ns = static_cast<double>(d.count());
  if (ns < 1e6) return fmt::format("{:g}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:g}ms", ns / 1e6);
  return fmt::format("{:g}s", ns / 1e9);
}
}  // namespace

// Called with compMu_ held, since the waiter in compTriggerRange reads done and err under that
// lock. It wakes nobody itself: the caller must notify compCv_ afterwards. A command without an
// ack has no one waiting and is passed over.
void DBImpl::ackCmd(cmd& c, const Error& e) {
  if (!c.a) return;
  c.a->done = true;
  c.a->err = e;
}

// Queues an automatic step without waiting for it. One such command in the queue is enough,
// because a step looks at the engine's state when it runs; a command with an ack does not count as
// a duplicate, as it belongs to its own waiter.
void DBImpl::compTrigger(std::deque<cmd>& q) {
  {
    std::lock_guard<std::mutex> g(compMu_);
    if (tasksClosed_) return;
    for (auto& c : q)
      if (c.kind == cmd::Auto && !c.a) return;
    q.push_back(cmd{});
  }
  compCv_.notify_all();
}

// Queues a command and sleeps until it is answered. The level also chooses the kind: below -1 is
// an automatic step, -1 a range over all levels, 0 or more a range at that level. It is refused
// while an error state stands, even a transient one.
Status DBImpl::compTriggerRange(std::deque<cmd>& q, int level, std::optional<std::string> min,
                                std::optional<std::string> max) {
  std::unique_lock<std::mutex> g(compMu_);
  if (tasksClosed_) return pub::Fail(ErrEngineClosed);
  if (errState_ != errNone) return pub::Fail(compErr_);
  cmd c;
  c.kind = level < -1 ? cmd::Auto : cmd::Range;
  c.level = level;
  c.min = std::move(min);
  c.max = std::move(max);
  c.a = std::make_shared<cmd::ack>();
  // A second reference to the ack, because the command itself moves into the queue and the task
  // may destroy it before this caller wakes.
  auto a = c.a;
  q.push_back(std::move(c));
  compCv_.notify_all();
  // An error state ends the wait even though the command has not been answered, so a caller is not
  // held through the retries of a failing compaction.
  compCv_.wait(g, [&] {
    return a->done || tasksClosed_ || errState_ != errNone || (isClosed() && tlAfterDepth == 0);
  });
  // The command's own answer comes first: if it finished while an error was being set or the
  // engine was closing, the caller still gets its real result.
  if (a->done) return a->err ? Status(pub::Fail(a->err)) : Status();
  if (errState_ != errNone) return pub::Fail(compErr_);
  return pub::Fail(ErrEngineClosed);
}

Status DBImpl::compTriggerWait(std::deque<cmd>& q) { return compTriggerRange(q, -2, {}, {}); }

// Moves the error state after each attempt. No error clears a transient one, while read-only and
// corruption errors are persistent and cannot be replaced or cleared, so a later successful step
// does not reopen the engine for writing.
void DBImpl::compErrSet(const Error& e) {
  bool persistent = false;
  {
    std::lock_guard<std::mutex> g(compMu_);
    if (errState_ == errPersistent) return;
    if (!e) {
      errState_ = errNone;
      compErr_ = Error();
    } else if (e.Is(ErrEngineReadOnly) || ptable::IsCorrupted(e)) {
      errState_ = errPersistent;
      compErr_ = e;
      persistent_.store(true, std::memory_order_release);
      persistent = true;
    } else {
      errState_ = errTransient;
      compErr_ = e;
    }
  }
  compCv_.notify_all();
  // The queued writers are woken after compMu_ is let go, so writeMu_ is not taken inside it here.
  if (persistent) {
    std::lock_guard<adaptiveMutex> g(writeMu_);
    wakeQueuedLocked();
  }
}

// Calls run until it succeeds, and returns true for that case alone. It gives up, after revert,
// when the tasks are closing, when the error is a corruption, or when run fails with a persistent
// error already set. Because run may be called many times, it must be able to start again from
// what an earlier attempt left. It reports its progress through the count.
bool DBImpl::compactionTransact(std::string_view name, const std::function<Status(int64_t*)>& run,
                                const std::function<Status()>& revert) {
  // Shared by the ways of giving up. A failing revert is only logged, since the step has failed
  // already and the result is false either way.
  auto exit = [&](std::string_view why) {
    s->logf("{} exiting{}", name, why);
    if (revert) {
      if (auto st = revert(); !st) s->logf("{} revert error {}", name, quote(st.error().Error_()));
    }
    return false;
  };
  bool backoff = !s->o->GetDisableCompactionBackoff();
  auto wait = std::chrono::nanoseconds(std::chrono::seconds(1));
  const auto maxWait = std::chrono::nanoseconds(std::chrono::seconds(8));
  int64_t best = 0;
  for (int n = 0;; n++) {
    {
      std::lock_guard<std::mutex> g(compMu_);
      if (tasksClosed_) return exit("");
    }
    if (n > 0) s->logf("{} retrying N·{}", name, n);
    int64_t cnt = 0;
    Status st = run(&cnt);
    Error err = st ? Error() : st.error();
    if (err) s->logf("{} error I·{} {}", name, cnt, quote(err.Error_()));
    // Read before this attempt's error is published, so the log tells an older persistent error
    // from one that this attempt found.
    Error before = persistentErr();
    if (err && (before || ptable::IsCorrupted(err))) {
      // Logged and reverted before the error is published, so whoever sees the error sees
      // the compaction over.
      bool r = exit(before ? fmt::format(" (persistent error {})", quote(before.Error_()))
                           : std::string(" (corruption detected)"));
      compErrSet(err);
      return r;
    }
    compErrSet(err);
    if (!err) return true;
    if (backoff) {
      // An attempt that got further than the best one so far earns the short wait again. Failing
      // at counts 100, 100 and 250 waits 1 s, 8 s and 1 s: the second made no progress, the third
      // did.
      if (cnt > best) {
        wait = std::chrono::seconds(1);
        best = cnt;
      }
      auto cur = wait;
      if (wait < maxWait) wait = maxWait;
      std::unique_lock<std::mutex> g(compMu_);
      // The predicate turns true on closing alone, so other notifications do not cut the wait
      // short and Close need not sit out the 8 seconds.
      if (compCv_.wait_for(g, cur, [&] { return tasksClosed_; })) {
        g.unlock();
        return exit("");
      }
    }
  }
}

// Writes one compaction's record to the manifest. Memory and table compactions run in different
// tasks, and the lock is held through all retries, so their commits take turns.
bool DBImpl::compactionCommit(std::string_view name, sessionRecord* rec) {
  std::lock_guard<std::mutex> g(compCommitLk);
  // The manifest's sequence never goes back (a large-batch commit may have recorded a
  // higher one meanwhile), or a reopened engine would hand those sequences out again.
  if (rec->has(recSeqNum) && rec->seqNum < s->stSeqNum) rec->setSeqNum(s->stSeqNum);
  return compactionTransact(
      fmt::format("{}@commit", name),
      // A compaction's added tables form one run per level: the version inserts them.
      [&](int64_t*) { return s->commit(rec, true); }, nullptr);
}

// Writes the frozen memory table out as a table while the table task stands still. Having nothing
// to flush counts as success; false means closing or a failed flush or commit, and makes
// mCompaction end.
bool DBImpl::memCompaction() {
  memRef fm = getFrozenMem();
  if (!fm) return true;
  s->logf("memdb@flush N·{} S·{}", fm->mdb->Len(), shortenb(fm->mdb->Size()));
  if (fm->mdb->Len() == 0) {
    s->log("memdb@flush skipping");
    dropFrozenMem();
    return true;
  }
  bool paused = false;
  {
    // The handshake with the table task: pauseReq_ asks, paused_ answers, and the other side then
    // sleeps until pauseReq_ is cleared. With a persistent error no pause is asked for. If that
    // error arrives during the wait and no one has paused, the request is withdrawn.
    std::unique_lock<std::mutex> g(compMu_);
    if (errState_ != errPersistent) {
      pauseReq_ = true;
      compCv_.notify_all();
      compCv_.wait(g, [&] { return paused_ || tasksClosed_ || errState_ == errPersistent; });
      if (tasksClosed_) {
        pauseReq_ = false;
        compCv_.notify_all();
        return false;
      }
      paused = paused_;
      if (!paused) pauseReq_ = false;
    }
  }
  // Must run on every way out after a pause was granted, or the table task would sleep until the
  // engine closes.
  auto resume = [&] {
    if (!paused) return;
    {
      std::lock_guard<std::mutex> g(compMu_);
      pauseReq_ = false;
    }
    compCv_.notify_all();
  };
  sessionRecord rec;
  cStatStaging stats;
  int flushLevel = 0;
  bool ok = compactionTransact(
      "memdb@flush",
      [&](int64_t*) -> Status {
        stats.startTimer();
        auto r = s->flushMemdb(&rec, fm->mdb.get(), 0);
        stats.stopTimer();
        if (!r) return pub::Fail(r.error());
        flushLevel = *r;
        return {};
      },
      [&]() -> Status {
        // Removes the files the flush created and then forgets them, so the record no longer names
        // tables that are gone.
        for (auto& t : rec.addedTables) {
          s->logf("memdb@flush revert @{}", t.num);
          if (auto st = s->stor->Remove(ptable::FileDesc(ptable::TypeTable, t.num)); !st) return st;
        }
        rec.resetAddedTables();
        return {};
      });
  if (!ok) {
    resume();
    return false;
  }
  {
    // The journal number and the sequence go into the same record as the new table, so the
    // manifest takes them over together with the data they stand for.
    std::shared_lock<std::shared_mutex> g(memMu);
    rec.setJournalNum(journalFd_.Num);
    rec.setSeqNum(frozenSeq_);
  }
  stats.startTimer();
  hook_->OnSeqFlush(1);
  ok = compactionCommit("memdb", &rec);
  stats.stopTimer();
  if (!ok) {
    resume();
    return false;
  }
  s->logf("memdb@flush committed F·{} T·{}", rec.addedTables.size(), spanText(stats.duration));
  for (auto& t : rec.addedTables) stats.write += t.size;
  addStat(flushLevel, stats);
  memComp.fetch_add(1);
  // Dropped only after the commit: until then the new table is in no version, and reads still need
  // the frozen memory table to find these entries.
  dropFrozenMem();
  resume();
  // Level -1 stands for the memory table as the source.
  hook_->OnCompactionCommitted(-1, flushLevel);
  // The new table may have filled its level, so the table task is asked to look again.
  compTrigger(tcompCmds_);
  return true;
}

// Serves the memory-compaction queue one command at a time. On closing or after a failed flush it
// answers the commands still queued with ErrEngineClosed, so their callers do not sleep on, and
// ends.
void DBImpl::mCompaction(std::stop_token) {
  for (;;) {
    cmd c;
    {
      std::unique_lock<std::mutex> g(compMu_);
      compCv_.wait(g, [&] { return tasksClosed_ || !mcompCmds_.empty(); });
      if (tasksClosed_) {
        for (auto& x : mcompCmds_) ackCmd(x, ErrEngineClosed);
        mcompCmds_.clear();
        compCv_.notify_all();
        return;
      }
      c = std::move(mcompCmds_.front());
      mcompCmds_.pop_front();
    }
    if (c.kind != cmd::Auto) panicf("leveldb: unknown command");
    bool ok = memCompaction();
    {
      std::lock_guard<std::mutex> g(compMu_);
      ackCmd(c, ok ? Error() : ErrEngineClosed);
      if (!ok) {
        for (auto& x : mcompCmds_) ackCmd(x, ErrEngineClosed);
        mcompCmds_.clear();
      }
    }
    compCv_.notify_all();
    if (!ok) return;
  }
}

// Strictly below the trigger: with a trigger of 12, writes go on at 11 level-0 tables and not at
// 12.
bool DBImpl::resumeWrite() { return s->tLen(0) < s->o->GetWriteL0PauseTrigger(); }

// True when a level's score has reached 1 or a table was marked by seeks. The version is
// referenced while it is read and must be released on the way out.
bool DBImpl::tableNeedCompaction() {
  auto v = s->currentVersion();
  bool need = v->cScore >= 1.0 || v->seekCandidate() != nullptr;
  v->release();
  return need;
}

// The table task's side of the handshake while it is inside a build. False means closing; the
// builder then returns errCompactionExit, and compactionTransact sees tasksClosed_ and reverts.
bool DBImpl::pauseForMemCompaction() {
  std::unique_lock<std::mutex> g(compMu_);
  if (tasksClosed_) return false;
  if (pauseReq_ && !paused_) {
    paused_ = true;
    compCv_.notify_all();
    compCv_.wait(g, [&] { return !pauseReq_ || tasksClosed_; });
    paused_ = false;
  }
  return !tasksClosed_;
}

// Builds the output tables of one merge; a retry resumes after the last finished table.
struct tableCompactionBuilder {
  DBImpl* db;
  session* s;
  compaction* c;
  sessionRecord* rec;
  cStatStaging* stat1;
  uint64_t minSeq;
  bool strict;
  int64_t tableSize;

  // The state at the last finished output table, taken together with c->save(). A retry starts
  // from these values; before the first table is finished they describe the start of the merge.
  bool snapHasLastUkey = false;
  std::string snapLastUkey;
  uint64_t snapLastSeq = keyMaxSeq;
  int64_t snapIter = 0;
  int64_t snapKerrCnt = 0, snapDropCnt = 0;
  int64_t kerrCnt = 0, dropCnt = 0;
  std::unique_ptr<tWriter> tw;

  // Asked only where the user key changes, so a table can grow past tableSize when one key has
  // many versions.
  bool needFlush() const { return tw && tw->bytesLen() >= tableSize; }

  // The writer is created with the first entry to be kept, so a merge that drops everything leaves
  // no empty table. A waiting memory compaction goes before each new file.
  Status appendKV(std::string_view key, std::string_view value) {
    if (!tw) {
      if (!db->pauseForMemCompaction()) return pub::Fail(errCompactionExit);
      auto r = s->tops->create();
      if (!r) return pub::Fail(r.error());
      tw = std::move(*r);
    }
    return tw->append(key, value);
  }

  // Finishes the current table and enters it in the record one level below the source. If finish
  // fails, tw stays set and cleanup drops it.
  Status flush() {
    int n = tw->entriesLen();
    auto r = tw->finish();
    if (!r) return pub::Fail(r.error());
    const tFilePtr& t = *r;
    rec->addTableFile(c->sourceLevel + 1, *t);
    stat1->write += t->size;
    s->logf("table@build created L{}@{} N·{} S·{} {}:{}", c->sourceLevel + 1, t->fd.Num, n,
            shortenb(t->size), quote(t->imin.String()), quote(t->imax.String()));
    tw.reset();
    // The input tables read so far stay mapped in: dropped at each output table, so that a
    // compaction over a large level keeps about one output's worth resident, not the level.
    ptable::ReleaseMappedTables();
    return {};
  }

  void cleanup() {
    if (tw) {
      tw->drop();
      tw.reset();
    }
  }

  // Walks the merged inputs and writes what must be kept. The iterator starts from the beginning
  // on a retry, but the entries before snapIter are passed over, as they were dealt with by the
  // finished tables. With a table finished at entry 5000 and a failure at 7200, the retry skips 0
  // to 4999 and goes on at 5000. Skipped entries count in cnt too, so attempts can be compared.
  Status run(int64_t* cnt) {
    bool hasLastUkey = snapHasLastUkey;
    std::string lastUkey = snapLastUkey;
    uint64_t lastSeq = snapLastSeq;
    kerrCnt = snapKerrCnt;
    dropCnt = snapDropCnt;
    // Brings the compaction's own position back to the last save, to match the snap fields.
    c->restore();
    stat1->startTimer();
    auto iter = c->newIterator();
    struct guard {
      tableCompactionBuilder* b;
      ptable::Iterator* it;
      // Runs on every return: the clock stops, the inputs are let go and an unfinished table is
      // dropped, while finished ones stay in the record for the next attempt.
      ~guard() {
        b->stat1->stopTimer();
        it->Release();
        b->cleanup();
      }
    } gd{this, iter.get()};
    const ptable::Comparer* ucmp = s->icmp->ucmp();
    bool skipGP = false;
    int64_t i = 0;
    for (bool ok = iter->First(); ok; ok = iter->Next(), i++) {
      (*cnt)++;
      if (i < snapIter) {
        skipGP = true;
        continue;
      }
      // The first entry after the skipped ones had its shouldStopBefore call before the state was
      // saved, so asking again would count it twice.
      bool leaveOutGP = skipGP;
      skipGP = false;
      // A waiting memory compaction goes first, also inside an output table: a table of
      // 32 MiB takes a second or more to write, and writers stall once the next memory
      // table fills meanwhile. The two still never write at the same time.
      if (tw && db->pauseReq_.load(std::memory_order_relaxed) && !db->pauseForMemCompaction())
        return pub::Fail(errCompactionExit);
      std::string_view key = iter->Key();
      auto pk = parseInternalKeyExt(key);
      if (!pk) {
        if (strict) return pub::Fail(pk.error());
        // Outside strict mode an unreadable entry is kept as it is. The last key is forgotten, so
        // the next entry starts as a new key and is not dropped as an older version of the one
        // before.
        kerrCnt++;
        hasLastUkey = false;
        lastUkey.clear();
        lastSeq = keyMaxSeq;
      } else {
        // Tables are cut only here, at the first entry of a new user key, so the versions of one
        // key stay in one table. shouldStopBefore is asked even with no table open, because it
        // keeps a position that has to follow the keys.
        if (!hasLastUkey || ucmp->Compare(pk->ukey, lastUkey) != 0) {
          bool stop = !leaveOutGP && c->shouldStopBefore(key);
          if (tw && (stop || needFlush())) {
            if (auto st = flush(); !st) return st;
            c->save();
            snapHasLastUkey = hasLastUkey;
            snapLastUkey = lastUkey;
            snapLastSeq = lastSeq;
            // The current entry is not written yet, so a retry must resume with it and not after
            // it.
            snapIter = i;
            snapKerrCnt = kerrCnt;
            snapDropCnt = dropCnt;
          }
          hasLastUkey = true;
          lastUkey.assign(pk->ukey);
          lastSeq = keyMaxSeq;
        }
        bool drop = false;
        // Versions of a key come newest first, and lastSeq is the one just before this. If that
        // one is already visible at minSeq, no reader needs an older one. With minSeq 100 and
        // versions 120, 90 and 70, the first two stay and 70 is dropped.
        if (lastSeq <= minSeq) {
          drop = true;
        } else if (pk->kt == keyTypeDel && pk->subSeq == 0 && pk->seq <= minSeq &&
                   c->baseLevelForKey(pk->ukey)) {
          // A numbered deletion stays: the hook's change log refers to its number, and the
          // key's next write must find it to replace that entry.
          drop = true;
        }
        // Set for dropped entries too. When a deletion at 90 is dropped with minSeq 100, the value
        // at 70 below it must go as well, or the deleted key would come back.
        lastSeq = pk->seq;
        if (drop) {
          dropCnt++;
          continue;
        }
      }
      if (auto st = appendKV(key, iter->Value()); !st) return st;
    }
    // The walk also ends when an input fails. Without this check a partial merge would be
    // committed and its inputs deleted, losing the rest.
    if (auto e = iter->Err()) return pub::Fail(e);
    if (tw && !tw->empty()) {
      if (auto st = flush(); !st) return st;
    }
    return {};
  }

  // Removes the finished tables of all attempts, since retries add to the same record.
  Status revert() {
    for (auto& t : rec->addedTables) {
      s->logf("table@build revert @{}", t.num);
      if (auto st = s->stor->Remove(ptable::FileDesc(ptable::TypeTable, t.num)); !st) return st;
    }
    return {};
  }
};

// Runs one picked compaction to its commit. The deleted inputs and the added outputs share one
// record, so a version holds either the old tables or the new ones. On failure it returns quietly;
// the error state carries the reason.
void DBImpl::tableCompaction(std::unique_ptr<compaction> c, bool noTrivial) {
  sessionRecord rec;
  rec.addCompPtr(c->sourceLevel, c->imax);
  // A trivial compaction moves the table a level down under the same file number without rewriting
  // it. Range compactions pass noTrivial, so their tables go through the merge.
  if (!noTrivial && c->trivial()) {
    const tFilePtr& t = c->levels[0][0];
    s->logf("table@move L{}@{} -> L{}", c->sourceLevel, t->fd.Num, c->sourceLevel + 1);
    rec.delTable(c->sourceLevel, t->fd.Num);
    rec.addTableFile(c->sourceLevel + 1, *t);
    if (compactionCommit("table-move", &rec))
      hook_->OnCompactionCommitted(c->sourceLevel, c->sourceLevel + 1);
    return;
  }
  // Index 0 counts the source level's reads; index 1 counts the next level's reads and also the
  // output and the time. Both are booked to the output level.
  cStatStaging stats[2];
  for (int i = 0; i < 2; i++) {
    for (auto& t : c->levels[i]) {
      stats[i].read = addSize(stats[i].read, t->size);
      rec.delTable(c->sourceLevel + i, t->fd.Num);
    }
  }
  int64_t sourceSize = addSize(stats[0].read, stats[1].read);
  // Taken once for all attempts, so a retry drops by the same rule as the tables already finished.
  uint64_t mseq = minSeq();
  s->logf("table@compaction L{}·{} -> L{}·{} S·{} Q·{}", c->sourceLevel, c->levels[0].Len(),
          c->sourceLevel + 1, c->levels[1].Len(), shortenb(sourceSize), mseq);
  tableCompactionBuilder b{this,
                           s.get(),
                           c.get(),
                           &rec,
                           &stats[1],
                           mseq,
                           s->o->GetStrict(opt::StrictCompaction),
                           s->o.GetCompactionTableSize(c->sourceLevel + 1)};
  if (!compactionTransact(
          "table@build", [&](int64_t* cnt) { return b.run(cnt); }, [&]() { return b.revert(); }))
    return;
  stats[1].startTimer();
  bool ok = compactionCommit("table", &rec);
  stats[1].stopTimer();
  if (!ok) return;
  int64_t outSize = 0;
  for (auto& t : rec.addedTables) outSize += t.size;
  s->logf("table@compaction committed F{} S{} Ke·{} D·{} T·{}",
          sint(static_cast<int64_t>(rec.addedTables.size()) -
               static_cast<int64_t>(rec.deletedTables.size())),
          sshortenb(outSize - sourceSize), b.kerrCnt, b.dropCnt, spanText(stats[1].duration));
  for (auto& st : stats) addStat(c->sourceLevel + 1, st);
  switch (c->typ) {
    case level0Compaction:
      level0Comp.fetch_add(1);
      break;
    case nonLevel0Compaction:
      nonLevel0Comp.fetch_add(1);
      break;
    case seekCompaction:
      seekComp.fetch_add(1);
      break;
  }
  hook_->OnCompactionCommitted(c->sourceLevel, c->sourceLevel + 1);
}

// True means a compaction was picked, not that it succeeded.
bool DBImpl::tableAutoCompaction() {
  auto c = s->pickCompaction();
  if (!c) return false;
  tableCompaction(std::move(c), false);
  return true;
}

// Works with compMu_ free, as the steps below take it. It returns no error in any case: failures
// reach the waiting caller through the error state.
Error DBImpl::tableRangeCompaction(int level, const std::optional<std::string>& min,
                                   const std::optional<std::string>& max) {
  s->logf("table@compaction range L{} {}:{}", level, quote(min ? *min : std::string()),
          quote(max ? *max : std::string()));
  ukeyBound umin, umax;
  if (min) umin = std::string_view(*min);
  if (max) umax = std::string_view(*max);
  if (level >= 0) {
    if (auto c = s->getCompactionRange(level, umin, umax, true))
      tableCompaction(std::move(c), true);
    return Error();
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> g(compMu_);
      // Needed to end the loop, because a failed compaction leaves its tables in place and would
      // be picked again on each pass.
      if (tasksClosed_ || errState_ == errPersistent) break;
    }
    auto v = s->currentVersion();
    // Finds the deepest level that overlaps the range and pushes the levels above it down in turn.
    // With overlaps in levels 0, 1 and 3, m is 3 and levels 0, 1 and 2 are compacted; the next
    // pass finds nothing above level 3 and stops. Starting at 1 lets level 0 move down even when
    // nothing lies deeper.
    int m = 1;
    for (int l = static_cast<int>(v->levels.size()) - 1; l >= 1; l--) {
      if (v->levels[static_cast<size_t>(l)].overlaps(s->icmp.get(), umin, umax, false)) {
        m = l;
        break;
      }
    }
    v->release();
    bool any = false;
    for (int l = 0; l < m; l++) {
      if (auto c = s->getCompactionRange(l, umin, umax, false)) {
        tableCompaction(std::move(c), true);
        any = true;
      }
    }
    if (!any) break;
  }
  return Error();
}

void DBImpl::tCompaction(std::stop_token) {
  // Callers waiting for level 0 to drain below the write trigger; they are answered once
  // resumeWrite allows it.
  std::vector<cmd> waiting;
  bool idle = false;  // the last automatic step found nothing it could do
  for (;;) {
    bool need = !idle && tableNeedCompaction();
    bool resume = resumeWrite();
    std::optional<cmd> c;
    {
      std::unique_lock<std::mutex> g(compMu_);
      // Gives 2 for closing, 1 after a pause and 0 to go on. After a pause the loop starts over,
      // because the flush may have changed what need and resume were based on.
      auto pauseOrClose = [&]() -> int {
        if (tasksClosed_) return 2;
        if (pauseReq_ && !paused_) {
          paused_ = true;
          compCv_.notify_all();
          compCv_.wait(g, [&] { return !pauseReq_ || tasksClosed_; });
          paused_ = false;
          return 1;
        }
        return 0;
      };
      int pc = pauseOrClose();
      if (pc == 2) {
        for (auto& x : waiting) ackCmd(x, ErrEngineClosed);
        for (auto& x : tcompCmds_) ackCmd(x, ErrEngineClosed);
        tcompCmds_.clear();
        compCv_.notify_all();
        return;
      }
      if (pc == 1) continue;
      if (need) {
        if (!tcompCmds_.empty()) {
          c = std::move(tcompCmds_.front());
          tcompCmds_.pop_front();
        }
        if (!waiting.empty() && resume) {
          for (auto& x : waiting) ackCmd(x, Error());
          waiting.clear();
          compCv_.notify_all();
        }
      } else {
        if (!waiting.empty() && resume) {
          for (auto& x : waiting) ackCmd(x, Error());
          waiting.clear();
          compCv_.notify_all();
        }
        // With nothing to compact the task sleeps here. A pause request wakes it too, so a flush
        // is not held up by an idle table task.
        compCv_.wait(g, [&] { return tasksClosed_ || pauseReq_ || !tcompCmds_.empty(); });
        if (tasksClosed_ || pauseReq_) continue;
        c = std::move(tcompCmds_.front());
        tcompCmds_.pop_front();
      }
      if (c) {
        if (c->kind == cmd::Auto) {
          if (c->a) {
            if (resume) {
              ackCmd(*c, Error());
            } else {
              waiting.push_back(std::move(*c));
            }
          }
          idle = false;
        } else if (c->kind == cmd::Range) {
          // The range compaction takes compMu_ itself, so holding it here would deadlock. The
          // command has left the queue and belongs to this task alone.
          g.unlock();
          Error e = tableRangeCompaction(c->level, c->min, c->max);
          g.lock();
          ackCmd(*c, e);
        } else {
          panicf("leveldb: unknown command");
        }
        compCv_.notify_all();
      }
    }
    // One automatic step follows each command or need. If nothing could be picked although the
    // version asks for it, idle stops the loop from spinning until another command arrives.
    if (need || c) idle = !tableAutoCompaction();
  }
}

void DBImpl::addStat(int level, const cStatStaging& st) {
  std::lock_guard<std::mutex> g(statMu_);
  // The list grows on first use: level 3 on an empty list makes four entries.
  if (compStats_.size() < static_cast<size_t>(level + 1))
    compStats_.resize(static_cast<size_t>(level) + 1);
  auto& c = compStats_[static_cast<size_t>(level)];
  c.duration += st.duration;
  c.read += st.read;
  c.write += st.write;
}

cStat DBImpl::getStat(int level) {
  std::lock_guard<std::mutex> g(statMu_);
  // A level with no recorded compaction reads as empty counters.
  if (level < 0 || static_cast<size_t>(level) >= compStats_.size()) return {};
  return compStats_[static_cast<size_t>(level)];
}

}  // namespace tavmira::leveldb
