#include "mimei/mmdb/level/level.h"

#include <fmt/core.h>

#include "leveldb/batch.h"
#include "mimei/mmdb/dbpub/iterator.h"
#include "mimei/mmdb/dbpub/seq.h"
#include "platform/table/filter.h"

namespace tavmira::mimei::mmdb::level {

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

pub::Result<std::unique_ptr<Level>> Level::Open(const std::string& dir) {
  std::unique_ptr<Level> l(new Level());
  auto s = SeqCache::Open(dir);
  if (!s) return pub::Fail(s.error());
  l->seqs_ = std::move(*s);
  leveldb::opt::Options o;
  o.Filter = platform::table::NewBloomFilter(10);
  o.Compression = leveldb::opt::NoCompression;
  o.CompactionTableSize = 32 * 1024 * 1024;
  o.WriteL0SlowdownTrigger = 16;
  o.WriteL0PauseTrigger = 64;
  auto db = leveldb::OpenFileWithHooker(dir, &o, l.get());
  if (!db) return pub::Fail(db.error());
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
  if (!c) return pub::Fail(c.error());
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
  pub::Status st;
  if (engine_) {
    st = engine_->Close();
    engine_.reset();
    db_ = nullptr;
  }
  if (seqs_) (void)seqs_->Close();
  return st;
}

pub::Result<DB*> Level::Select(std::string_view name, bool mustExist) {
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
    if (mustExist) return pub::FailText("not exist");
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

pub::Result<uint64_t> Level::RangeUpdateInfo(
    std::string_view name, uint64_t from, uint64_t to,
    const std::function<pub::Status(uint64_t, std::string_view)>& fn) {
  uint64_t idx = 0;
  if (auto d = Select(name, true))
    idx = (*d)->Index();
  else if (!d.error().String().ends_with("not exist"))
    return pub::Fail(d.error());
  if (idx == 0) return uint64_t(0);
  return RangeUpdateInfo(idx, from, to, fn);
}

pub::Result<uint64_t> Level::RangeDB(
    std::string_view name,
    const std::function<pub::Status(uint64_t, std::string_view, std::string_view)>& fn) {
  auto d = Select(name, true);
  if (!d) return pub::Fail(d.error());
  const std::string& head = (*d)->KeyHead();
  leveldb::Range rg{head, dbpub::AfterBytes(head)};
  auto it = db_->NewIterator(&rg);
  uint64_t last = 0;
  for (bool ok = it->First(); ok; ok = it->Next()) {
    auto sv = db_->GetSeqAndValue(it->Key(), 0, 3);
    if (sv.err) return pub::Fail(sv.err);
    if (auto st = fn(sv.subSeq, it->Key().substr(head.size()), it->Value()); !st)
      return pub::Fail(st.error());
    last = sv.subSeq;
  }
  if (auto e = it->Err()) return pub::Fail(e);
  return last;
}

pub::Result<uint64_t> Level::indexOf(std::string_view name) {
  auto d = Select(name, true);
  if (!d) {
    if (d.error().String().ends_with("not exist"))
      return pub::FailText(fmt::format("db [{}] not exist", name));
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

}  // namespace tavmira::mimei::mmdb::level
