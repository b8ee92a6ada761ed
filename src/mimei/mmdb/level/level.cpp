#include "mimei/mmdb/level/level.h"

#include <fmt/core.h>

#include "leveldb/batch.h"
#include "log/log.h"
#include "mimei/mmdb/dbpub/iterator.h"
#include "mimei/mmdb/dbpub/seq.h"
#include "platform/table/filter.h"

namespace tavmira::mimei::mmdb::level {

namespace {

log::Logger& Log() {
  static const std::shared_ptr<log::Logger> l = log::GetPackageLogger("[level]");
  return *l;
}

}  // namespace

void AppendUvarint(std::string& dst, uint64_t v) {
  while (v >= 0x80) {
    dst.push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  dst.push_back(char(v));
}

pub::Result<SplitKey> SplitDbKey(std::string_view k) {
  uint64_t v = 0;
  for (size_t i = 0; i < k.size() && i < 4; i++) {
    uint8_t b = uint8_t(k[i]);
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (b < 0x80) return SplitKey{v, k.substr(i + 1)};
  }
  return pub::FailText(fmt::format("bad key[{}]", k));
}

std::string ChangeLogKey(uint64_t index, uint64_t subSeq) {
  std::string k;
  AppendUvarint(k, 0);
  k.push_back(kChangeLogKind);
  AppendUvarint(k, index);
  dbpub::AppendSeqWithLen(k, subSeq);
  return k;
}

pub::Result<std::shared_ptr<Level>> Level::Open(const std::string& dir) {
  Log().Debug("Level.Init %v", dir);
  std::shared_ptr<Level> l(new Level());
  auto s = SeqCache::Open(dir);
  if (!s) {
    Log().Error("Level.Init initSeqs err=%s", s.error());
    return pub::Fail(s.error());
  }
  l->seqs_ = std::move(*s);
  leveldb::opt::Options o;
  o.Filter = platform::table::NewBloomFilter(10);
  o.Compression = leveldb::opt::NoCompression;
  o.CompactionTableSize = 32 * 1024 * 1024;
  o.WriteL0SlowdownTrigger = 16;
  o.WriteL0PauseTrigger = 64;
  auto db = leveldb::OpenFileWithHooker(dir, &o, l.get());
  if (!db) {
    Log().Error("Level.Init OpenFileWithHooker err=%s", db.error());
    return pub::Fail(db.error());
  }
  l->engine_ = std::move(*db);
  l->db_ = l->engine_.get();
  for (auto& r : l->recovered_) {
    std::string ek;
    AppendUvarint(ek, r.index);
    ek += r.key;
    uint64_t old = 0;
    auto sv = l->db_->GetSeqAndValue(ek, r.seq - 1, 3);
    if (!sv.err) old = sv.subSeq;
    l->applyReply({r.index, r.subSeq, old, r.key, {}});
  }
  l->recovered_.clear();
  l->recovered_.shrink_to_fit();
  auto sys = std::make_unique<DB>(l.get(), std::string(1, '\0'), "sysdb", 0);
  l->systemDb_ = sys.get();
  l->name2DB_.emplace("sysdb", std::move(sys));
  auto c = l->systemDb_->Get(std::string("\0dbname2index", 13));
  if (!c) {
    Log().Error("Level.initCache systemDb.Get err=%s", c.error());
    return pub::Fail(c.error());
  }
  if (*c) {
    auto sk = SplitDbKey(**c);
    if (!sk || !sk->Key.empty()) return pub::FailText("bad dbname2index record");
    l->dbCount_ = sk->Index;
  }
  if (l->dbCount_ <= 3) l->dbCount_ = 4;
  return l;
}

Level::~Level() { (void)Close(); }

pub::Status Level::Close() {
  std::vector<subTask> tasks;
  {
    std::lock_guard g(chLock_);
    if (closed_) return {};
    closed_ = true;
    for (auto& [idx, subs] : chans_)
      for (auto& [name, sub] : subs) sub->close();
    chans_.clear();
    tasks = std::move(subTasks_);
    subTasks_.clear();
  }
  pub::Status st;
  // The engine object stays until the Level goes: handles used after Close get its closed
  // error instead of a dangling engine.
  if (engine_) st = engine_->Close();
  for (auto& t : tasks)
    if (t.t.joinable()) t.t.join();
  if (seqs_) {
    auto sc = seqs_->Close();
    if (st) st = sc;
  }
  return st;
}

pub::Result<std::shared_ptr<dbpub::IKvDb>> Level::Select(std::string_view name, bool mustExist) {
  auto d = SelectDB(name, mustExist);
  if (!d) return pub::Fail(d.error());
  auto self = weak_from_this().lock();
  if (!self) pub::Fatal("level.Select: Level not shared");
  return std::shared_ptr<dbpub::IKvDb>(std::move(self), *d);
}

pub::Result<DB*> Level::SelectDB(std::string_view name, bool mustExist) {
  std::lock_guard g(lock_);
  if (auto it = name2DB_.find(name); it != name2DB_.end()) return it->second.get();
  std::string nk = "\x01" + std::string(name);
  auto v = systemDb_->Get(nk);
  if (!v) return pub::Fail(v.error());
  std::string head;
  uint64_t idx = 0;
  if (*v) {
    auto sk = SplitDbKey(**v);
    if (!sk || !sk->Key.empty()) return pub::FailText(fmt::format("bad index of db [{}]", name));
    head = **v;
    idx = sk->Index;
  } else {
    if (mustExist) return pub::Fail(ErrNotExist);
    idx = ++dbCount_;
    AppendUvarint(head, idx);
    if (auto st = systemDb_->Put(std::string("\0dbname2index", 13), head); !st)
      return pub::Fail(st.error());
    if (auto st = systemDb_->Put(nk, head); !st) return pub::Fail(st.error());
    if (auto st = systemDb_->Put("\x02" + head, name); !st) return pub::Fail(st.error());
  }
  auto db = std::make_unique<DB>(this, head, std::string(name), idx);
  DB* p = db.get();
  name2DB_.emplace(std::string(name), std::move(db));
  return p;
}

pub::Result<uint64_t> Level::RangeUpdateInfo(std::string_view name, uint64_t from, uint64_t to,
                                             const dbpub::RangeUpdateFunc& fn) {
  uint64_t idx = 0;
  if (auto d = SelectDB(name, true))
    idx = (*d)->Index();
  else if (!d.error().Is(ErrNotExist))
    return pub::Fail(d.error());
  if (idx == 0) return uint64_t(0);
  return RangeUpdateInfo(idx, from, to, fn);
}

pub::Result<uint64_t> Level::RangeDB(std::string_view name, const dbpub::RangeDBFunc& fn) {
  auto d = SelectDB(name, true);
  if (!d) return pub::Fail(d.error());
  // The database's last sub-sequence as the walk begins, not that of the last key walked.
  auto last = (*d)->GetLastSeq();
  if (!last) return pub::Fail(last.error());
  const std::string& head = (*d)->KeyHead();
  leveldb::Range rg{head, dbpub::AfterBytes(head)};
  auto it = db_->NewIterator(&rg);
  for (bool ok = it->First(); ok; ok = it->Next()) {
    auto sv = db_->GetSeqAndValue(it->Key(), 0, 3);
    if (sv.err) return pub::Fail(sv.err);
    if (auto st = fn(sv.subSeq, it->Key().substr(head.size()), it->Value()); !st)
      return pub::Fail(st.error());
  }
  if (auto e = it->Err()) return pub::Fail(e);
  return *last;
}

pub::Result<uint64_t> Level::indexOf(std::string_view name) {
  auto d = SelectDB(name, true);
  if (!d) {
    if (d.error().Is(ErrNotExist)) return pub::FailText(fmt::format("db [{}] not exist", name));
    return pub::Fail(d.error());
  }
  return (*d)->Index();
}

pub::Status Level::SetRestoreSeq(std::string_view name, uint64_t seq) {
  auto i = indexOf(name);
  if (!i) return pub::Fail(i.error());
  seqs_->SetRestoreSeq(*i, seq);
  return {};
}

pub::Status Level::SetLastSeq(std::string_view name, uint64_t seq) {
  auto i = indexOf(name);
  if (!i) return pub::Fail(i.error());
  std::lock_guard g(lock_);
  return seqs_->SetLastSeq(*i, seq);
}

uint64_t Level::NewSubSeq(uint64_t dbIndex) {
  auto s = seqs_->Next(dbIndex);
  if (!s) pub::Fatal("NewSubSeq: " + s.error().String());
  return *s;
}

void Level::OnDBRecover(uint64_t seq, std::string_view key, std::string_view,
                        const leveldb::FuncRecoverPut& put) {
  auto sk = SplitDbKey(key);
  if (!sk) pub::Fatal(sk.error().String());
  if (sk->Index >= 4) {
    uint64_t sub = NewSubSeq(sk->Index);
    recovered_.push_back({seq, sk->Index, sub, std::string(sk->Key)});
    if (auto st = put(sub); !st) pub::Fatal("OnDBRecover: " + st.error().String());
    return;
  }
  // A replayed change-log entry: show how it stands against the counter of its database.
  if (sk->Index == 0 && sk->Key.size() > 1 && sk->Key[0] == kChangeLogKind) {
    auto ek = SplitDbKey(sk->Key.substr(1));
    if (ek) {
      std::string_view rest = ek->Key;
      auto f = dbpub::Buf2SeqWithLen(rest);
      if (f && ek->Index != 0 && f->Seq != 0) {
        auto last = seqs_->GetLastSeq(ek->Index);
        if (last)
          fmt::print("dbindex {} lastSeq {} seq {}\n", ek->Index, *last, f->Seq);
        else
          fmt::print("dbindex {} lastSeq err={} seq {}\n", ek->Index, last.error().String(),
                     f->Seq);
      }
    }
  }
  if (auto st = put(0); !st) pub::Fatal("OnDBRecover: " + st.error().String());
}

pub::Result<std::optional<leveldb::OnDBUpdateReply>> Level::OnDBUpdate(
    uint64_t seq, std::string key, std::string value, const leveldb::FuncPut& put, bool inTx) {
  auto sk = SplitDbKey(key);
  if (!sk) pub::Fatal(sk.error().String());
  if (sk->Index < 4) {
    if (auto r = put(0); !r) pub::Fatal("OnDBUpdate: " + r.error().String());
    return std::optional<leveldb::OnDBUpdateReply>();
  }
  auto s = seqs_->Next(sk->Index);
  if (!s) return pub::Fail(s.error());
  auto prev = put(*s);
  if (!prev) return pub::Fail(prev.error());
  uint64_t old = *prev;
  if (old == 0) {
    auto sv = db_->GetSeqAndValue(key, seq, 2);
    if (sv.err && !sv.err.Is(leveldb::ErrEngineNotFound)) {
      fmt::print("GetSeqAndValue err={}\n", sv.err.String());
      return pub::Fail(sv.err);
    }
    if (!sv.err) old = sv.subSeq;
  }
  leveldb::OnDBUpdateReply r{sk->Index, *s, old, std::string(sk->Key), std::move(value)};
  if (!inTx) return std::optional<leveldb::OnDBUpdateReply>(std::move(r));
  std::lock_guard g(txLock_);
  txUpdateInfo_.push_back(std::move(r));
  return std::optional<leveldb::OnDBUpdateReply>();
}

void Level::applyReply(const leveldb::OnDBUpdateReply& r) {
  std::lock_guard g(logLock_);
  // Replies of concurrent writers may arrive out of order. A reply whose older entry is
  // missing came before that older one; the older one, when it arrives, is stale.
  bool stale = staleEntries_.erase({r.DbIndex, r.CurSubSeq}) > 0;
  leveldb::Batch b;
  if (r.OldSubSeq != 0) {
    std::string ok = ChangeLogKey(r.DbIndex, r.OldSubSeq);
    auto has = db_->Has(ok);
    if (has && !*has) staleEntries_.insert({r.DbIndex, r.OldSubSeq});
    b.Delete(ok);
  }
  if (!stale) b.Put(ChangeLogKey(r.DbIndex, r.CurSubSeq), r.DbKey);
  // Unmerged: this writer never waits on a leader that is itself waiting for logLock_.
  leveldb::opt::WriteOptions wo;
  wo.NoWriteMerge = true;
  if (auto st = db_->Write(&b, &wo); !st) fmt::print("AfterDbUpdate err={}\n", st.error().String());
  broadcast(r);
}

void Level::AfterDbUpdate(const std::vector<std::vector<leveldb::OnDBUpdateReply>>& replies) {
  for (auto& list : replies)
    for (auto& r : list) applyReply(r);
}

void Level::OnSeqFlush(int which) {
  if (auto st = seqs_->Flush(which); !st) fmt::print("OnSeqFlush err={}\n", st.error().String());
}

void Level::OnSeqFrozen() { seqs_->Freeze(); }

void Level::OnTxBegin() {
  std::lock_guard g(txLock_);
  if (!txUpdateInfo_.empty()) pub::Fatal("len(l.txUpdateInfo) != 0");
}

void Level::OnTxCommit() {
  {
    std::lock_guard g(txLock_);
    for (auto& r : txUpdateInfo_) applyReply(r);
    txUpdateInfo_.clear();
  }
  OnSeqFlush(kFlushLive);
}

void Level::OnTxRollback() {
  {
    std::lock_guard g(txLock_);
    txUpdateInfo_.clear();
  }
  seqs_->DiscardLive();
}

pub::Result<uint64_t> Level::RangeUpdateInfo(
    uint64_t index, uint64_t from, uint64_t to,
    const std::function<pub::Status(uint64_t, std::string_view)>& fn) {
  if (to == 0) to = kMaxSubSeq;
  fmt::print("RangeUpdateInfo\n");
  leveldb::Range rg{ChangeLogKey(index, from), ChangeLogKey(index, to)};
  auto it = db_->NewIterator(&rg);
  std::string prefix = ChangeLogKey(index, 0).substr(0, ChangeLogKey(index, 0).size() - 4);
  uint64_t last = 0;
  for (bool ok = it->First(); ok; ok = it->Next()) {
    std::string_view k = it->Key();
    k.remove_prefix(prefix.size());
    auto f = dbpub::Buf2SeqWithLen(k);
    if (!f) return pub::Fail(f.error());
    if (auto st = fn(f->Seq, it->Value()); !st) return pub::Fail(st.error());
    last = f->Seq;
  }
  if (auto e = it->Err()) return pub::Fail(e);
  fmt::print("RangeUpdateInfo end\n");
  return last;
}

// ---- change subscriptions ----

void Level::broadcast(const leveldb::OnDBUpdateReply& r) {
  std::lock_guard g(chLock_);
  auto it = chans_.find(r.DbIndex);
  if (it == chans_.end()) return;
  for (auto& [name, sub] : it->second) {
    // Never wait on a subscriber: drop its oldest change, which it replays on the gap.
    while (!sub->q.TrySend(kvPair{r.CurSubSeq, r.DbKey, r.Value})) {
      if (!sub->q.TryRecv()) break;  // closed
    }
  }
}

pub::Result<uint64_t> Level::replay(uint64_t idx, uint64_t from, const funcDoWork& work) {
  std::string head;
  AppendUvarint(head, idx);
  return RangeUpdateInfo(idx, from, 0, [&](uint64_t seq, std::string_view key) -> pub::Status {
    auto sv = db_->GetSeqAndValue(head + std::string(key), 0, 3);
    if (sv.err && !sv.err.Is(leveldb::ErrEngineNotFound)) return pub::Fail(sv.err);
    uint64_t cur = !sv.err && sv.subSeq != 0 ? sv.subSeq : seq;
    return work(cur, key, sv.err || !sv.value ? std::string_view() : std::string_view(*sv.value));
  });
}

void Level::Subscribe(std::string_view subName, std::string_view dbName, uint64_t from,
                      funcDoWork work, funcDoError onErr) {
  auto idx = indexOf(dbName);
  if (!idx) {
    onErr(subName, dbName, idx.error());
    return;
  }
  auto last = replay(*idx, from, work);
  if (!last) {
    onErr(subName, dbName, last.error());
    return;
  }
  // Nothing replayed: the next change expected is `from` itself.
  uint64_t delivered = *last != 0 ? *last : (from > 0 ? from - 1 : 0);
  {
    std::lock_guard g(chLock_);
    if (!closed_) {
      auto& sub = chans_[*idx][std::string(subName)];
      if (!sub) sub = std::make_shared<subscription>();
      std::erase_if(subTasks_, [](subTask& t) { return t.done->load(); });
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::stop_token stop = chStop_ ? *chStop_ : std::stop_token();
      // The thread runs once it is made.
      subTasks_.push_back(subTask{
          std::jthread([this, sub, name = std::string(subName), db = std::string(dbName), i = *idx,
                        delivered, work = std::move(work), onErr = std::move(onErr), stop, done] {
            subscriberTask(sub, name, db, i, delivered, work, onErr, stop);
            done->store(true);
          }),
          done});
      return;
    }
  }
  onErr(subName, dbName, leveldb::ErrEngineClosed);
}

void Level::dropSubscription(uint64_t idx, std::string_view subName, const subscription* only) {
  std::lock_guard g(chLock_);
  auto it = chans_.find(idx);
  if (it == chans_.end()) return;
  auto s = it->second.find(subName);
  if (s == it->second.end() || (only && s->second.get() != only)) return;
  s->second->close();
  it->second.erase(s);
  if (it->second.empty()) chans_.erase(it);
}

void Level::Unsubscribe(std::string_view subName, uint64_t dbIndex) {
  dropSubscription(dbIndex, subName, nullptr);
}

void Level::SetStopChan(std::stop_token stop) {
  std::lock_guard g(chLock_);
  if (chStop_) pub::Fatal("level.SetStopChan: stop signal already set");
  chStop_ = std::move(stop);
}

void Level::subscriberTask(std::shared_ptr<subscription> sub, std::string subName,
                           std::string dbName, uint64_t idx, uint64_t last, funcDoWork work,
                           funcDoError onErr, std::stop_token stop) {
  auto fail = [&](const pub::Error& e) {
    dropSubscription(idx, subName, sub.get());
    onErr(subName, dbName, e);
  };
  for (;;) {
    std::optional<kvPair> e;
    if (stop.stop_requested()) {
      e = sub->q.TryRecv();
      if (!e) {
        dropSubscription(idx, subName, sub.get());
        return;
      }
    } else {
      e = sub->q.Recv(stop);
      if (!e && stop.stop_requested()) continue;
    }
    if (!e || sub->closed.load()) return;
    if (e->Seq <= last) continue;
    if (e->Seq == last + 1) {
      if (auto st = work(e->Seq, e->Key, e->Value); !st) return fail(st.error());
      last = e->Seq;
      continue;
    }
    // Changes were dropped from the queue: take them from the change log.
    auto r = replay(idx, last + 1, work);
    if (!r) return fail(r.error());
    last = std::max(last, *r);
  }
}

// ---- registration ----

pub::Result<std::shared_ptr<dbpub::IDBMangaer>> OpenDatabase(std::string_view dir) {
  auto l = Level::Open(std::string(dir));
  if (!l) return pub::Fail(l.error());
  return std::shared_ptr<dbpub::IDBMangaer>(std::move(*l));
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { dbpub::RegisterDBEngine("level", OpenDatabase); });
}

namespace {
const bool registered = (Register(), true);
}

}  // namespace tavmira::mimei::mmdb::level
