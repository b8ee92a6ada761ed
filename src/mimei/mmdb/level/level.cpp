// The level store: opening the shared engine with its hook, selecting logical databases by
// name, the hook's numbering of changes with their change log, and ranges over that log.
#include "mimei/mmdb/level/level.h"

#include <fmt/core.h>

#include "leveldb/batch.h"
#include "log/log.h"
#include "mimei/mmdb/dbpub/iterator.h"
#include "mimei/mmdb/dbpub/seq.h"
#include "platform/table/filter.h"
#include "pub/stdout.h"

namespace tavmira::mimei::mmdb::level {

namespace {

// The logger is made on the first call and then kept in a static, so its creation does not depend
// on the order of static initialisation.
log::Logger& Log() {
  static const std::shared_ptr<log::Logger> l = log::GetPackageLogger("[level]");
  return *l;
}

}  // namespace

// Writes seven bits per byte, lowest group first, with the high bit set on each byte but the last.
// 300 becomes 0xAC 0x02: the low bits 0x2C with the marker, then 300 >> 7 = 2. Values below 128
// take one byte.
void AppendUvarint(std::string& dst, uint64_t v) {
  while (v >= 0x80) {
    dst.push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  dst.push_back(char(v));
}

// Reads the number AppendUvarint put in front and returns the rest as a view into k, so k must
// outlive the result. At most four bytes are read, which limits an index to 2^28 - 1. An empty k,
// or one whose bytes read so far all carry the high bit, fails.
pub::Result<SplitKey> SplitDbKey(std::string_view k) {
  uint64_t v = 0;
  for (size_t i = 0; i < k.size() && i < 4; i++) {
    uint8_t b = uint8_t(k[i]);
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (b < 0x80) return SplitKey{v, k.substr(i + 1)};
  }
  return pub::FailText(fmt::format("bad key[{}]", k));
}

// Change-log keys live under index 0, the system database, followed by the kind byte, the index of
// the database they describe and the number. The entries of one database thus lie together,
// ordered by number.
std::string ChangeLogKey(uint64_t index, uint64_t subSeq) {
  std::string k;
  AppendUvarint(k, 0);
  k.push_back(kChangeLogKind);
  AppendUvarint(k, index);
  dbpub::AppendSeqWithLen(k, subSeq);
  return k;
}

// Walks the entries of one database and hands fn each number with the stored value, which is the
// changed key without its index prefix. A `to` of 0 means up to kMaxSubSeq. The result is the last
// number handed over, or 0 if there was no entry; an error from fn ends the walk and is returned.
pub::Result<uint64_t> RangeChangeLog(
    uint64_t index, uint64_t from, uint64_t to,
    const std::function<std::unique_ptr<leveldb::dbIter>(const leveldb::Range*)>& open,
    const dbpub::RangeUpdateFunc& fn) {
  if (to == 0) to = kMaxSubSeq;
  leveldb::Range rg{ChangeLogKey(index, from), ChangeLogKey(index, to)};
  auto it = open(&rg);
  std::string first = ChangeLogKey(index, 0);
  // The bytes ahead of the number depend only on index, so their length is worked out once and cut
  // from each key.
  size_t prefix = first.size() - size_t(dbpub::SeqFieldLen(0));
  uint64_t last = 0;
  for (bool ok = it->First(); ok; ok = it->Next()) {
    std::string_view k = it->Key();
    k.remove_prefix(prefix);
    auto f = dbpub::Buf2SeqWithLen(k);
    if (!f) return pub::Fail(f.error());
    if (auto st = fn(f->Seq, it->Value()); !st) return pub::Fail(st.error());
    last = f->Seq;
  }
  if (auto e = it->Err()) return pub::Fail(e);
  return last;
}

pub::Result<std::shared_ptr<Level>> Level::Open(
    const std::string& dir, const std::function<void(leveldb::opt::Options&)>& tune) {
  Log().Debug("Level.Init %v", dir);
  std::shared_ptr<Level> l(new Level());
  // The counters must be open before the engine: opening it replays the journal through the hook,
  // and OnDBRecoverRec uses seqs_.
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
  // Runs after the defaults, so a caller can override them.
  if (tune) tune(o);
  auto db = leveldb::OpenFileWithHooker(dir, &o, l.get());
  // Both maps serve replay only and are emptied whether or not the engine opened.
  l->replayLast_.clear();
  l->hints_.clear();
  if (!db) {
    Log().Error("Level.Init OpenFileWithHooker err=%s", db.error());
    return pub::Fail(db.error());
  }
  l->engine_ = std::move(*db);
  l->db_ = l->engine_.get();
  // Records replayed from journals written before change-log entries went with their
  // records: their entries are written now, with the previous numbers replay itself saw.
  for (auto& r : l->recovered_) l->writeEntry(r.index, r.subSeq, r.old, r.key);
  l->recovered_.clear();
  l->recovered_.shrink_to_fit();
  // The one zero byte is index 0 as AppendUvarint writes it. Being in name2DB_ under its name,
  // this database is found by SelectDB without a lookup in itself.
  auto sys = std::make_unique<DB>(l.get(), std::string(1, '\0'), "sysdb", 0);
  l->systemDb_ = sys.get();
  l->name2DB_.emplace("sysdb", std::move(sys));
  // The key starts with a zero byte, so its length of 13 must be given; as a C string it would end
  // up empty.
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
  // A new store starts at 4, and since SelectDB raises the count before using it, the first
  // database created gets index 5.
  if (l->dbCount_ <= 3) l->dbCount_ = 4;
  if (auto st = l->reconcileSeqs(); !st) {
    Log().Error("Level.Init reconcileSeqs err=%s", st.error());
    return pub::Fail(st.error());
  }
  return l;
}

// Compares the last change-log entry of each created database with its counter. With a counter of
// 120 and a last entry of 123 the counter goes to 123, so that the next change does not reuse 121.
// Needs dbCount_ to be loaded.
pub::Status Level::reconcileSeqs() {
  // A table the manifest names may carry numbers the counter file has not caught up with
  // (a crash between the two). Each key's entry sits under its latest number and entries
  // go only when a higher one replaces them, so the last entry of a database is the
  // highest number it gave out.
  bool raised = false;
  for (uint64_t idx = 5; idx <= dbCount_; idx++) {
    std::string head = ChangeLogKey(idx, 0);
    // Drops the number field, leaving the prefix shared by the entries of this database.
    head.resize(head.size() - 4);
    leveldb::Range rg{head, dbpub::AfterBytes(head)};
    auto it = db_->NewIterator(&rg);
    // No last entry and no error means a database without logged changes; its counter stays as it
    // is.
    if (!it->Last()) {
      if (auto e = it->Err()) return pub::Fail(e);
      continue;
    }
    std::string_view k = it->Key();
    k.remove_prefix(head.size());
    auto f = dbpub::Buf2SeqWithLen(k);
    if (!f) return pub::Fail(f.error());
    auto last = seqs_->GetLastSeq(idx);
    if (!last) return pub::Fail(last.error());
    if (f->Seq > *last) {
      pub::Stdout(fmt::format("dbindex {} lastSeq {} raised to {}\n", idx, *last, f->Seq));
      if (auto st = seqs_->Raise(idx, f->Seq); !st) return st;
      raised = true;
    }
  }
  // Written out only when a counter moved, so an ordinary start does no flush here.
  if (raised) return seqs_->Flush(kFlushLive);
  return {};
}

// The subscriber threads hold a plain pointer to this Level, so they must be joined before its
// members go.
Level::~Level() { (void)Close(); }

// Runs its work once; later calls see closed_ and return success. It joins the subscriber threads,
// so it must not be called from a work or error callback running on one of them.
pub::Status Level::Close() {
  std::vector<subTask> tasks;
  {
    std::lock_guard g(chLock_);
    if (closed_) return {};
    closed_ = true;
    for (auto& [idx, subs] : chans_)
      for (auto& [name, sub] : subs) sub->close();
    chans_.clear();
    anySub_.store(false);
    // The threads are moved out and joined after chLock_ is released: a finishing subscriber takes
    // that lock in dropSubscription, and joining under it would deadlock.
    tasks = std::move(subTasks_);
    subTasks_.clear();
  }
  pub::Status st;
  // The engine object stays until the Level goes: handles used after Close get its closed
  // error instead of a dangling engine.
  if (engine_) st = engine_->Close();
  for (auto& t : tasks)
    if (t.t.joinable()) t.t.join();
  // The counters close last because hook methods and replays still running until now use them. An
  // error from the engine takes precedence over one from here.
  if (seqs_) {
    auto sc = seqs_->Close();
    if (st) st = sc;
  }
  return st;
}

// The returned pointer refers to the DB inside this Level but shares ownership of the whole Level,
// so a handle keeps engine and counters alive. It therefore needs a Level that is itself held by a
// shared_ptr.
pub::Result<std::shared_ptr<dbpub::IKvDb>> Level::Select(std::string_view name, bool mustExist) {
  auto d = SelectDB(name, mustExist);
  if (!d) return pub::Fail(d.error());
  auto self = weak_from_this().lock();
  if (!self) pub::Fatal("level.Select: Level not shared");
  return std::shared_ptr<dbpub::IKvDb>(std::move(self), *d);
}

// Looks in the open handles, then in the system database, and creates the name only if mustExist
// is false. lock_ is held throughout, so two callers asking for the same new name get one index.
// The pointer belongs to name2DB_.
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
    // The count is stored before the name records. If a later write fails, the index is skipped,
    // and it is not given to a second database.
    if (auto st = systemDb_->Put(std::string("\0dbname2index", 13), head); !st)
      return pub::Fail(st.error());
    if (auto st = systemDb_->Put(nk, head); !st) return pub::Fail(st.error());
    // The reverse record, from index to name.
    if (auto st = systemDb_->Put("\x02" + head, name); !st) return pub::Fail(st.error());
  }
  auto db = std::make_unique<DB>(this, head, std::string(name), idx);
  DB* p = db.get();
  name2DB_.emplace(std::string(name), std::move(db));
  return p;
}

// A name that does not exist, like the system database with its index 0, gives 0 without calling
// fn. Other lookup errors are returned.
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

// Calls fn for each key of the database with its number, the key without the index prefix, and the
// value.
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

// Never creates a database. A missing one comes back as a text error carrying the name.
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
  // Taken only after indexOf, because SelectDB takes the same lock.
  std::lock_guard g(lock_);
  return seqs_->SetLastSeq(*i, seq);
}

uint64_t Level::NewSubSeq(uint64_t dbIndex) {
  auto s = seqs_->Next(dbIndex);
  if (!s) pub::Fatal("NewSubSeq: " + s.error().String());
  return *s;
}

// This form has no deletion flag, so an empty value counts as a deletion. Passing first as false
// leaves the collected hints in place.
void Level::OnDBRecover(uint64_t seq, std::string_view key, std::string_view value,
                        const leveldb::FuncRecoverPut& put) {
  OnDBRecoverRec(seq, value.empty(), false, key, value, put);
}

// Returns the number the key had before the record being replayed, or 0 if there was none. A
// deletion counts too: not found with a nonzero seq still yields its number. The test on seq keeps
// seq - 1 from wrapping at 0.
uint64_t Level::replayPrev(uint64_t idx, std::string_view key, std::string_view engineKey,
                           uint64_t seq) {
  auto it = replayLast_.find({idx, std::string(key)});
  if (it != replayLast_.end()) return it->second;
  // Nothing replayed yet for the key: its previous version lies in the tables, which no
  // compaction touches before the engine is open.
  auto sv = db_->GetSeqAndValue(engineKey, seq > 0 ? seq - 1 : 0, 2);
  if (sv.seq != 0 && (!sv.err || sv.err.Is(leveldb::ErrEngineNotFound))) return sv.subSeq;
  return 0;
}

// Gives a replayed record the number it had when written. If a journal record holds entry 12 for
// key "a" of database 5 and then "a" itself, the entry leaves a hint, and the record takes 12 from
// it and lifts the counter to match. Without a hint a new number is drawn and the entry is left in
// recovered_ for Open to write.
void Level::OnDBRecoverRec(uint64_t seq, bool del, bool first, std::string_view key,
                           std::string_view value, const leveldb::FuncRecoverPut& put) {
  // Numbers given in a write travel ahead of its records in the same journal record.
  if (first) hints_.clear();
  auto sk = SplitDbKey(key);
  if (!sk) pub::Fatal(sk.error().String());
  if (sk->Index >= 4) {
    uint64_t sub = 0;
    if (auto h = hints_.find({sk->Index, std::string(sk->Key)}); h != hints_.end()) {
      // A key written twice in one batch has two hints, used in the order they came.
      sub = h->second.front();
      h->second.pop_front();
      if (h->second.empty()) hints_.erase(h);
      if (auto st = seqs_->Raise(sk->Index, sub); !st)
        pub::Fatal("OnDBRecover: " + st.error().String());
    } else {
      sub = NewSubSeq(sk->Index);
      // Must come before replayLast_ is updated below, or the key's own new number would be
      // returned as its previous one.
      uint64_t old = replayPrev(sk->Index, sk->Key, key, seq);
      recovered_.push_back({sk->Index, sub, old, std::string(sk->Key)});
    }
    replayLast_[{sk->Index, std::string(sk->Key)}] = sub;
    if (auto st = put(sub); !st) pub::Fatal("OnDBRecover: " + st.error().String());
    return;
  }
  // A replayed change-log entry: show how it stands against the counter of its database.
  if (sk->Index == 0 && sk->Key.size() > 1 && sk->Key[0] == kChangeLogKind) {
    auto ek = SplitDbKey(sk->Key.substr(1));
    if (ek) {
      std::string_view rest = ek->Key;
      auto f = dbpub::Buf2SeqWithLen(rest);
      // Deletions of entries give no hint, since they name the number being replaced and not a new
      // one.
      if (f && ek->Index != 0 && f->Seq != 0) {
        if (!del && ek->Index >= 4 && f->Seq <= leveldb::keyMaxSubSeq)
          hints_[{ek->Index, std::string(value)}].push_back(f->Seq);
        auto last = seqs_->GetLastSeq(ek->Index);
        if (last)
          pub::Stdout(fmt::format("dbindex {} lastSeq {} seq {}\n", ek->Index, *last, f->Seq));
        else
          pub::Stdout(fmt::format("dbindex {} lastSeq err={} seq {}\n", ek->Index,
                                  last.error().String(), f->Seq));
      }
    }
  }
  if (auto st = put(0); !st) pub::Fatal("OnDBRecover: " + st.error().String());
}

// Uses the same limit as OnDBUpdate, but a malformed key gives false instead of a fatal error.
bool Level::NumbersKey(std::string_view key) const {
  auto sk = SplitDbKey(key);
  return sk && sk->Index >= 4;
}

// Draws the next number, stores the record under it through put, and finds the number it replaces.
// put answers with that number, with kNoPrevSubSeq if there is none, or with 0 if it must be
// looked up in the engine. A number already drawn is not given back here when a later step fails.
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
  if (old == leveldb::kNoPrevSubSeq) {
    old = 0;  // no entry anywhere: nothing to look up
  } else if (old == 0) {
    auto sv = db_->GetSeqAndValue(key, seq, 2);
    if (sv.err && !sv.err.Is(leveldb::ErrEngineNotFound)) {
      pub::Stdout(fmt::format("GetSeqAndValue err={}\n", sv.err.String()));
      return pub::Fail(sv.err);
    }
    // A deletion found in a table has its number too: its entry is the one to replace.
    if (sv.seq != 0) old = sv.subSeq;
  }
  // sk->Key is a view into key, so key must stay unchanged until it is copied here.
  leveldb::OnDBUpdateReply r{sk->Index, *s, old, std::string(sk->Key), std::move(value)};
  if (inTx) {
    // Kept for the subscribers at the commit; the engine also stores its entry with it.
    std::lock_guard g(txLock_);
    auto& list = txUpdateInfo_[r.DbIndex];
    // A large transaction keeps only its latest changes per database. Subscribers notice the gap
    // in the numbers and read the rest from the change log.
    if (list.size() >= kSubscriberQueue) list.pop_front();
    list.push_back(r);
  }
  return std::optional<leveldb::OnDBUpdateReply>(std::move(r));
}

// Moves the key's entry from its old number to the new one. When "a" goes from 7 to 9, entry 7 is
// deleted and entry 9 added, leaving one entry per key. Only the key is stored, so a replay has to
// read the value separately.
void Level::OnDBLog(const leveldb::OnDBUpdateReply& r, const leveldb::FuncAddRec& add) {
  if (r.OldSubSeq != 0 && r.OldSubSeq != r.CurSubSeq)
    add(true, ChangeLogKey(r.DbIndex, r.OldSubSeq), {});
  add(false, ChangeLogKey(r.DbIndex, r.CurSubSeq), r.DbKey);
}

// Does what OnDBLog does, but as a write of its own; deletion and new entry share one batch so
// that they take effect together.
void Level::writeEntry(uint64_t index, uint64_t cur, uint64_t old, const std::string& key) {
  leveldb::Batch b;
  if (old != 0 && old != cur) b.Delete(ChangeLogKey(index, old));
  b.Put(ChangeLogKey(index, cur), key);
  if (auto st = db_->Write(&b); !st)
    pub::Stdout(fmt::format("AfterDbUpdate err={}\n", st.error().String()));
}

void Level::AfterDbUpdate(const std::vector<std::vector<leveldb::OnDBUpdateReply>>& replies) {
  // The entries went with the records; what is left is telling the subscribers.
  for (auto& list : replies)
    for (auto& r : list) broadcast(r);
}

void Level::OnSeqFlush(int which) {
  if (auto st = seqs_->Flush(which); !st)
    pub::Stdout(fmt::format("OnSeqFlush err={}\n", st.error().String()));
}

void Level::OnSeqFrozen() { seqs_->Freeze(); }

// Remembers the counters for a possible rollback. Changes left over from an earlier transaction
// are fatal, so transactions must not overlap.
void Level::OnTxBegin() {
  std::lock_guard g(txLock_);
  if (!txUpdateInfo_.empty()) pub::Fatal("len(l.txUpdateInfo) != 0");
  txLive_ = seqs_->Live();
}

// The changes are moved out first, so subscribers are told without txLock_ being held.
void Level::OnTxCommit() {
  std::map<uint64_t, std::deque<leveldb::OnDBUpdateReply>> done;
  {
    std::lock_guard g(txLock_);
    done = std::move(txUpdateInfo_);
    txUpdateInfo_.clear();
  }
  for (auto& [index, list] : done)
    for (auto& r : list) broadcast(r);
  OnSeqFlush(kFlushLive);
}

// Nothing is broadcast. If the counter stood at 40 and the transaction used 41 to 43, it returns
// to 40 and the next change gets 41 again.
void Level::OnTxRollback() {
  std::map<uint64_t, uint64_t> live;
  {
    std::lock_guard g(txLock_);
    txUpdateInfo_.clear();
    live = std::move(txLive_);
    txLive_.clear();
  }
  // Only the transaction's own numbers are given back: the token is held from its begin,
  // so nothing else was numbered since.
  seqs_->RestoreLive(std::move(live));
}

pub::Result<uint64_t> Level::RangeUpdateInfo(
    uint64_t index, uint64_t from, uint64_t to,
    const std::function<pub::Status(uint64_t, std::string_view)>& fn) {
  pub::Stdout("RangeUpdateInfo\n");
  auto last = RangeChangeLog(
      index, from, to, [this](const leveldb::Range* rg) { return db_->NewIterator(rg); }, fn);
  if (!last) return last;
  pub::Stdout("RangeUpdateInfo end\n");
  return last;
}

// ---- change subscriptions ----

void Level::broadcast(const leveldb::OnDBUpdateReply& r) {
  // A subscription made after this look misses the change as it would after the lock.
  if (!anySub_.load()) return;
  std::lock_guard g(chLock_);
  auto it = chans_.find(r.DbIndex);
  if (it == chans_.end()) return;
  for (auto& [name, sub] : it->second) {
    // Never wait on a subscriber: drop its oldest change, which it replays on the gap.
    while (!sub->q.TrySend(kvPair{r.CurSubSeq, r.DbKey, r.Value})) {
      // Taking out the oldest change frees a slot for the next attempt. A full queue has something
      // to take, so getting nothing means it was closed.
      if (!sub->q.TryRecv()) break;  // closed
    }
  }
}

// The log holds only keys, so the current value is read for each. If entry 12 names "a" and "a"
// has since been written as 15, work gets 15 with the new value, and may see 15 again later. A
// deleted key arrives with an empty value.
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

// Replays the log from `from` on the caller's thread, then registers a queue and starts a thread
// for what follows. A change made between the two steps is not queued; the next one reveals the
// gap and both are replayed.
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
    // Checked under the lock Close uses to set it, so no thread is added after Close has taken the
    // list.
    if (!closed_) {
      auto& sub = chans_[*idx][std::string(subName)];
      if (!sub) sub = std::make_shared<subscription>();
      anySub_.store(true);
      // Erasing a finished task joins its thread while chLock_ is held. That cannot block on the
      // lock, because done is set only after subscriberTask has returned.
      std::erase_if(subTasks_, [](subTask& t) { return t.done->load(); });
      auto done = std::make_shared<std::atomic<bool>>(false);
      // The token is copied here, so a signal set later does not reach subscriptions already
      // running.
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

// With `only` set, the subscription is removed only if it is still that very object. A failing
// thread thus cannot drop a newer subscription made under the same name.
void Level::dropSubscription(uint64_t idx, std::string_view subName, const subscription* only) {
  std::lock_guard g(chLock_);
  auto it = chans_.find(idx);
  if (it == chans_.end()) return;
  auto s = it->second.find(subName);
  if (s == it->second.end() || (only && s->second.get() != only)) return;
  s->second->close();
  it->second.erase(s);
  if (it->second.empty()) chans_.erase(it);
  anySub_.store(!chans_.empty());
}

void Level::Unsubscribe(std::string_view subName, uint64_t dbIndex) {
  dropSubscription(dbIndex, subName, nullptr);
}

void Level::SetStopChan(std::stop_token stop) {
  std::lock_guard g(chLock_);
  if (chStop_) pub::Fatal("level.SetStopChan: stop signal already set");
  chStop_ = std::move(stop);
}

// Delivers queued changes in number order. After a stop request it works off what is still queued
// and then leaves; a closed subscription ends at once, with the rest undelivered.
void Level::subscriberTask(std::shared_ptr<subscription> sub, std::string subName,
                           std::string dbName, uint64_t idx, uint64_t last, funcDoWork work,
                           funcDoError onErr, std::stop_token stop) {
  auto fail = [&](const pub::Error& e) {
    // Dropped before onErr runs, so the callback is called without chLock_ and can subscribe again
    // under the same name.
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
      // Woken by the stop request: go round again to empty the queue. Nothing received without a
      // stop means the queue was closed.
      if (!e && stop.stop_requested()) continue;
    }
    if (!e || sub->closed.load()) return;
    // Already delivered by a replay that ran ahead of the queue.
    if (e->Seq <= last) continue;
    if (e->Seq == last + 1) {
      if (auto st = work(e->Seq, e->Key, e->Value); !st) return fail(st.error());
      last = e->Seq;
      continue;
    }
    // Changes were dropped from the queue: take them from the change log.
    auto r = replay(idx, last + 1, work);
    if (!r) return fail(r.error());
    // replay returns 0 when it finds no entry, and last must not move backwards.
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
// Registers the engine during static initialisation; a further call to Register does nothing.
const bool registered = (Register(), true);
}

}  // namespace tavmira::mimei::mmdb::level
