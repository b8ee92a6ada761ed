// The compaction tasks: requests and their acknowledgements, the error state, the retrying
// envelope of every step, memory-table compaction and the table-compaction loop.
#include <fmt/format.h>

#include "leveldb/db.h"

namespace tavmira::leveldb {

namespace {
std::string spanText(std::chrono::nanoseconds d) {
  double ns = static_cast<double>(d.count());
  if (ns < 1e6) return fmt::format("{:g}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:g}ms", ns / 1e6);
  return fmt::format("{:g}s", ns / 1e9);
}
}  // namespace

void DB::ackCmd(cmd& c, const Error& e) {
  if (!c.a) return;
  c.a->done = true;
  c.a->err = e;
}

void DB::compTrigger(std::deque<cmd>& q) {
  {
    std::lock_guard<std::mutex> g(compMu_);
    if (tasksClosed_) return;
    for (auto& c : q)
      if (c.kind == cmd::Auto && !c.a) return;
    q.push_back(cmd{});
  }
  compCv_.notify_all();
}

Status DB::compTriggerRange(std::deque<cmd>& q, int level, std::optional<std::string> min,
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
  auto a = c.a;
  q.push_back(std::move(c));
  compCv_.notify_all();
  compCv_.wait(g, [&] {
    return a->done || tasksClosed_ || errState_ != errNone || (isClosed() && tlAfterDepth == 0);
  });
  if (a->done) return a->err ? Status(pub::Fail(a->err)) : Status();
  if (errState_ != errNone) return pub::Fail(compErr_);
  return pub::Fail(ErrEngineClosed);
}

Status DB::compTriggerWait(std::deque<cmd>& q) { return compTriggerRange(q, -2, {}, {}); }

void DB::compErrSet(const Error& e) {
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
      persistent = true;
    } else {
      errState_ = errTransient;
      compErr_ = e;
    }
  }
  compCv_.notify_all();
  if (persistent) {
    std::lock_guard<std::mutex> g(writeMu_);
    writeCv_.notify_all();
  }
}

bool DB::compactionTransact(std::string_view name, const std::function<Status(int64_t*)>& run,
                            const std::function<Status()>& revert) {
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
    Error before = persistentErr();
    compErrSet(err);
    if (before && err) return exit(fmt::format(" (persistent error {})", quote(before.Error_())));
    if (!err) return true;
    if (ptable::IsCorrupted(err)) return exit(" (corruption detected)");
    if (backoff) {
      if (cnt > best) {
        wait = std::chrono::seconds(1);
        best = cnt;
      }
      auto cur = wait;
      if (wait < maxWait) wait = maxWait;
      std::unique_lock<std::mutex> g(compMu_);
      if (compCv_.wait_for(g, cur, [&] { return tasksClosed_; })) {
        g.unlock();
        return exit("");
      }
    }
  }
}

bool DB::compactionCommit(std::string_view name, sessionRecord* rec) {
  std::lock_guard<std::mutex> g(compCommitLk);
  return compactionTransact(
      fmt::format("{}@commit", name), [&](int64_t*) { return s->commit(rec, false); }, nullptr);
}

bool DB::memCompaction() {
  memDB* fm = getFrozenMem();
  if (!fm) return true;
  struct dropRef {
    memDB* m;
    ~dropRef() { m->decref(); }
  } dr{fm};
  s->logf("memdb@flush N·{} S·{}", fm->mdb->Len(), shortenb(fm->mdb->Size()));
  if (fm->mdb->Len() == 0) {
    s->log("memdb@flush skipping");
    dropFrozenMem();
    return true;
  }
  bool paused = false;
  {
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
  dropFrozenMem();
  resume();
  compTrigger(tcompCmds_);
  return true;
}

void DB::mCompaction(std::stop_token) {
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

bool DB::resumeWrite() { return s->tLen(0) < s->o->GetWriteL0PauseTrigger(); }

bool DB::tableNeedCompaction() {
  auto v = s->currentVersion();
  bool need = v->cScore >= 1.0 || v->seekCandidate() != nullptr;
  v->release();
  return need;
}

// Table compaction comes with the next step of the engine: until then nothing is merged and
// writers that wait for room in level 0 wait until it drops below the pause trigger.
bool DB::tableAutoCompaction() { return false; }

Error DB::tableRangeCompaction(int, const std::optional<std::string>&,
                               const std::optional<std::string>&) {
  return Error();
}

void DB::tCompaction(std::stop_token) {
  std::vector<cmd> waiting;
  bool idle = false;  // the last automatic step found nothing it could do
  for (;;) {
    bool need = !idle && tableNeedCompaction();
    bool resume = resumeWrite();
    std::optional<cmd> c;
    {
      std::unique_lock<std::mutex> g(compMu_);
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
    if (need || c) idle = !tableAutoCompaction();
  }
}

void DB::addStat(int level, const cStatStaging& st) {
  std::lock_guard<std::mutex> g(statMu_);
  if (compStats_.size() < static_cast<size_t>(level + 1))
    compStats_.resize(static_cast<size_t>(level) + 1);
  auto& c = compStats_[static_cast<size_t>(level)];
  c.duration += st.duration;
  c.read += st.read;
  c.write += st.write;
}

cStat DB::getStat(int level) {
  std::lock_guard<std::mutex> g(statMu_);
  if (level < 0 || static_cast<size_t>(level) >= compStats_.size()) return {};
  return compStats_[static_cast<size_t>(level)];
}

}  // namespace tavmira::leveldb
