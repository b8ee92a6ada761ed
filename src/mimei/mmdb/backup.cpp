// The versioned backup store: incremental copies of a live database into a bolt.db file,
// and read-only views of it as of a version.
#include "mimei/mmdb/backup.h"

#include <openssl/sha.h>

#include <algorithm>
#include <limits>

#include "log/log.h"
#include "mimei/mmdb/boltdb/boltdb.h"
#include "mimei/mmdb/dbpub/seq.h"
#include "platform/value/value.h"

namespace tavmira::mimei::mmdb {

using dbpub::IIterator;
using dbpub::IKvDb;
using platform::value::Value;

namespace {

log::Logger& Log() {
  static const std::shared_ptr<log::Logger> l = log::GetPackageLogger("[mmdb]");
  return *l;
}

constexpr size_t kDigestLen = 32;
constexpr char kData = 0x01;

std::string Digest(std::string_view v) {
  std::string d(kDigestLen, '\0');
  ::SHA256(reinterpret_cast<const unsigned char*>(v.data()), v.size(),
           reinterpret_cast<unsigned char*>(d.data()));
  return d;
}

// The newest data record of one key at or below the version.
struct Record {
  uint64_t seq = 0;
  std::string stored;  // value and digest, empty when the key had no value
};

// The value a stored data value holds: none for an empty one.
Result<std::optional<std::string>> Decode(const std::string& stored) {
  if (stored.empty()) return std::nullopt;
  if (stored.size() < kDigestLen) return pub::Fail(ErrBadBackupValue);
  return stored.substr(0, stored.size() - kDigestLen);
}

// The tail of the data key of any key at the version V: a record of key at seq <= V has a data
// key <= 0x01 key tail.
std::string SeqTail(uint64_t V) {
  std::string t;
  int n = dbpub::AppendSeqWithLen(t, std::min(V, dbpub::kMaxSeqField));
  t.push_back(char(n));
  return t;
}

// Walks of the raw bucket. Data keys sort by user key except within a family of keys of
// which one is a prefix of the others: the records of "a" at S(s) may fall among those of
// "a" + x wherever x compares against S(s). The walks below are exact nonetheless:
//  - scanning forward from 0x01 x, the first user key u >= x with a record <= V is the least
//    such key unless a proper prefix p of u (p >= x) has a record <= V after it, which is
//    only possible when the rest of that raw key after 0x01 p is below SeqTail(V);
//  - scanning backward from below 0x01 y, a user key greater than the best one seen so far
//    can only be an extension of it, so the scan ends when it leaves the best key's family;
//    prefixes of y whose records lie above 0x01 y are looked up directly.
class Walker {
 public:
  Walker(IIterator& it, uint64_t V) : it_(it), V_(V), tail_(SeqTail(V)) {}

  // The newest record of key at or below V.
  Result<std::optional<Record>> Resolve(std::string_view key) {
    const uint64_t top = std::min(V_, dbpub::kMaxSeqField);
    std::string target = dbpub::MakeBackupDBDataKey(key, top);
    std::string prefix = std::string(1, kData).append(key);
    bool on = it_.Seek(target);
    if (on && it_.Key() == target) return Record{top, std::string(it_.Value())};
    on = on ? it_.Prev() : it_.Last();
    for (; on; on = it_.Prev()) {
      std::string_view k = it_.Key();
      if (!k.starts_with(prefix)) break;
      auto p = dbpub::ParseMakeBackupDBDataKey(k);
      if (!p) return pub::Fail(p.error());
      if (p->Key == key && p->Seq <= V_) return Record{p->Seq, std::string(it_.Value())};
    }
    if (auto e = it_.Error()) return pub::Fail(e);
    return std::nullopt;
  }

  struct Found {
    std::string key;
    Record rec;
  };

  // The least user key >= x that has a record at or below V (visible or not).
  Result<std::optional<Found>> Forward(std::string_view x) {
    std::string from = std::string(1, kData).append(x);
    std::string u1, raw;
    bool found = false;
    for (bool on = it_.Seek(from); on; on = it_.Next()) {
      std::string_view k = it_.Key();
      if (k.empty() || k[0] != kData) break;
      auto p = dbpub::ParseMakeBackupDBDataKey(k);
      if (!p) return pub::Fail(p.error());
      if (p->Seq <= V_ && p->Key >= x) {
        u1 = std::string(p->Key);
        raw = std::string(k);
        found = true;
        break;
      }
    }
    if (auto e = it_.Error()) return pub::Fail(e);
    if (!found) return std::nullopt;
    size_t lo =
        u1.starts_with(x)
            ? x.size()
            : size_t(std::mismatch(x.begin(), x.end(), u1.begin(), u1.end()).first - x.begin()) + 1;
    for (size_t len = lo; len < u1.size(); ++len) {
      if (!(std::string_view(raw).substr(1 + len) < tail_)) continue;
      std::string p = u1.substr(0, len);
      auto r = Resolve(p);
      if (!r) return pub::Fail(r.error());
      if (*r) return Found{std::move(p), std::move(**r)};
    }
    auto r = Resolve(u1);
    if (!r) return pub::Fail(r.error());
    if (!*r) return pub::FailText("backupdb: record vanished during the walk");
    return Found{std::move(u1), std::move(**r)};
  }

  // The greatest user key below y (no bound when y is none) that has a record at or below V.
  Result<std::optional<Found>> Backward(const std::optional<std::string>& y) {
    std::string below = y ? std::string(1, kData).append(*y) : std::string(1, kData + 1);
    std::optional<std::string> best;
    bool on = it_.Seek(below);
    on = on ? it_.Prev() : it_.Last();
    for (; on; on = it_.Prev()) {
      std::string_view k = it_.Key();
      if (k.empty() || k[0] != kData) break;
      if (best && !k.starts_with(std::string(1, kData) + *best)) break;
      auto p = dbpub::ParseMakeBackupDBDataKey(k);
      if (!p) return pub::Fail(p.error());
      // Below 0x01 y lie only keys below y; another is a page out of order, and taking it
      // could lead a backward walk round in a circle.
      if (y && p->Key >= *y) return pub::Fail(platform::bolt::ErrCorrupt);
      if (p->Seq <= V_ && (!best || p->Key > *best)) best = std::string(p->Key);
    }
    if (auto e = it_.Error()) return pub::Fail(e);
    if (y) {
      for (size_t len = y->size(); len-- > 0;) {
        std::string_view p = std::string_view(*y).substr(0, len);
        if (best && p <= *best) break;
        // a record of p at s <= V lies at or above 0x01 y when S(s) len(S) >= y[len:]; the
        // seek steps back past one equal to 0x01 y, so equality counts too
        if (std::string_view(tail_) < std::string_view(*y).substr(len)) continue;
        auto r = Resolve(p);
        if (!r) return pub::Fail(r.error());
        if (*r) return Found{std::string(p), std::move(**r)};
      }
    }
    if (!best) return std::nullopt;
    auto r = Resolve(*best);
    if (!r) return pub::Fail(r.error());
    if (!*r) return pub::FailText("backupdb: record vanished during the walk");
    return Found{std::move(*best), std::move(**r)};
  }

 private:
  IIterator& it_;
  const uint64_t V_;
  const std::string tail_;
};

// The view's iterator over the visible keys k with start <= k (< limit when there is one).
class dbIter final : public IIterator {
 public:
  dbIter(std::unique_ptr<IIterator> raw, uint64_t V, std::string start,
         std::optional<std::string> limit)
      : raw_(std::move(raw)), V(V), start_(std::move(start)), limit_(std::move(limit)) {
    if (raw_) err_ = raw_->Error();
  }
  // An iterator that yields nothing and reports err.
  explicit dbIter(pub::Error err) : V(0), err_(std::move(err)) {}
  ~dbIter() override { Release(); }

  pub::Error Error() override { return err_; }
  bool First() override {
    if (!Ready()) return false;
    return SeekVisible(start_);
  }
  bool Last() override {
    if (!Ready()) return false;
    return PrevVisible(limit_);
  }
  bool Next() override {
    if (!Ready()) return false;
    switch (pos_) {
      case kBefore:
        return SeekVisible(start_);
      case kAfter:
        return false;
      case kAt:
        return SeekVisible(key_ + '\0');
    }
    return false;
  }
  bool Prev() override {
    if (!Ready()) return false;
    switch (pos_) {
      case kBefore:
        return false;
      case kAfter:
        return PrevVisible(limit_);
      case kAt:
        return PrevVisible(key_);
    }
    return false;
  }
  bool Seek(std::string_view key) override {
    if (!Ready()) return false;
    return SeekVisible(key < start_ ? std::string_view(start_) : key);
  }
  bool Valid() override { return pos_ == kAt; }
  std::string_view Key() override { return Valid() ? std::string_view(key_) : ""; }
  std::string_view Value() override { return Valid() ? std::string_view(value_) : ""; }
  uint64_t Seq() override { return Valid() ? seq_ : 0; }
  void Release() override {
    if (raw_) raw_->Release();
    raw_.reset();
    released_ = true;
    Place(kBefore);
  }

 private:
  enum Pos { kBefore, kAt, kAfter };

  bool Ready() {
    if (released_) {
      if (!err_) err_ = ErrIteratorReleased;
      return false;
    }
    if (err_ || !raw_) {
      Place(kAfter);
      return false;
    }
    return true;
  }

  void Place(Pos p) {
    pos_ = p;
    if (p != kAt) {
      key_.clear();
      value_.clear();
      seq_ = 0;
    }
  }

  bool Fail(pub::Error e) {
    err_ = std::move(e);
    Place(kAfter);
    return false;
  }

  // Stands on f when it is visible; answers whether the walk is done.
  std::optional<bool> Take(Walker::Found& f) {
    auto v = Decode(f.rec.stored);
    if (!v) return Fail(v.error());
    if (!*v) return std::nullopt;  // newest version holds no value: skip the key
    key_ = std::move(f.key);
    value_ = std::move(**v);
    seq_ = f.rec.seq;
    pos_ = kAt;
    return true;
  }

  bool SeekVisible(std::string_view x) {
    std::string from(x);
    Walker w(*raw_, V);
    for (;;) {
      auto f = w.Forward(from);
      if (!f) return Fail(f.error());
      if (!*f || (limit_ && (*f)->key >= *limit_)) {
        Place(kAfter);
        return false;
      }
      if (auto done = Take(**f)) return *done;
      from = (*f)->key + '\0';
    }
  }

  bool PrevVisible(std::optional<std::string> y) {
    Walker w(*raw_, V);
    for (;;) {
      auto f = w.Backward(y);
      if (!f) return Fail(f.error());
      if (!*f || (*f)->key < start_) {
        Place(kBefore);
        return false;
      }
      if (auto done = Take(**f)) return *done;
      y = (*f)->key;
    }
  }

  std::unique_ptr<IIterator> raw_;
  const uint64_t V;
  const std::string start_;
  const std::optional<std::string> limit_;
  Pos pos_ = kBefore;
  std::string key_, value_;
  uint64_t seq_ = 0;
  pub::Error err_;
  bool released_ = false;
};

// The view itself where a snapshot or a transaction is asked for.
class ViewRef final : public dbpub::ISnapshot, public dbpub::IKvTx {
 public:
  explicit ViewRef(std::shared_ptr<backupReadDB> v) : v_(std::move(v)) {}
  Result<std::optional<std::string>> Get(std::string_view key) override { return v_->Get(key); }
  std::unique_ptr<IIterator> NewIterator(std::string_view start, std::string_view limit) override {
    return v_->NewIterator(start, limit);
  }
  Status Put(std::string_view k, std::string_view v) override { return v_->Put(k, v); }
  Status Delete(std::string_view k) override { return v_->Delete(k); }
  Status Write(const dbpub::BatchPuter& b) override { return v_->Write(b); }
  Status Commit() override { return {}; }
  Status Rollback() override { return {}; }
  void Release() override {}

 private:
  std::shared_ptr<backupReadDB> v_;
};

}  // namespace

dbpub::RangeUpdateFunc GetFuncBackupDbUpdateData(std::shared_ptr<IKvDb> live,
                                                 std::shared_ptr<IKvDb> bucket,
                                                 std::string_view dbName) {
  (void)dbName;
  return [live = std::move(live), bucket = std::move(bucket)](uint64_t seq,
                                                              std::string_view key) -> Status {
    Log().Debug("backupMDb RangeUpdateInfo seq=%d key=%v", seq, Value::FromBytes(key));
    if (auto s = bucket->Put(dbpub::MakeBackupDBUpdateKey(seq), key); !s) return s;
    auto v = live->Get(key);
    if (!v) return pub::Fail(v.error());
    std::string dataKey = dbpub::MakeBackupDBDataKey(key, seq);
    Log().Debug("dataKey=%v", Value::FromBytes(dataKey));
    std::string stored;
    if (*v && !(*v)->empty()) stored = **v + Digest(**v);
    return bucket->Put(dataKey, stored);
  };
}

Result<uint64_t> BackupUpdates(dbpub::IDBMangaer& mgr, std::string_view name,
                               std::shared_ptr<IKvDb> bucket, uint64_t from, uint64_t to) {
  auto live = mgr.Select(name, true);
  if (!live) return pub::Fail(live.error());
  return mgr.RangeUpdateInfo(name, from, to,
                             GetFuncBackupDbUpdateData(*live, std::move(bucket), name));
}

Result<uint64_t> GetLastSeq(IKvDb& bucket) {
  auto it = bucket.NewIterator(std::string(1, '\0'), std::string(1, kData));
  uint64_t seq = 0;
  if (it->Last()) {
    auto s = dbpub::ParseMakeBackupDBUpdateKey(it->Key());
    if (!s) return pub::Fail(s.error());
    seq = *s;
  }
  pub::Error e = it->Error();
  it->Release();
  if (e) return pub::Fail(e);
  return seq;
}

uint64_t ParseVersion(std::string_view text) {
  if (text.empty()) return 0;
  uint64_t v = 0;
  bool over = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    uint64_t d = uint64_t(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) over = true;
    v = over ? 0 : v * 10 + d;
  }
  return over ? std::numeric_limits<uint64_t>::max() : v;
}

backupReadDB::backupReadDB(std::shared_ptr<IKvDb> bucket, uint64_t version,
                           std::shared_ptr<dbpub::IDBMangaer> store)
    : bucket_(std::move(bucket)), V(version), store_(std::move(store)) {}

backupReadDB::~backupReadDB() { (void)Close(); }

Status backupReadDB::Close() {
  if (closed_.exchange(true)) return {};
  if (store_) return store_->Close();
  return {};
}

Result<std::optional<std::string>> backupReadDB::Get(std::string_view key) {
  if (closed_) return pub::Fail(platform::bolt::ErrDatabaseNotOpen);
  auto it = bucket_->NewIterator("", "");
  Walker w(*it, V);
  auto r = w.Resolve(key);
  if (!r) return pub::Fail(r.error());
  if (!*r) return std::nullopt;
  return Decode((*r)->stored);
}

std::unique_ptr<IIterator> backupReadDB::NewIterator(std::string_view start,
                                                     std::string_view limit) {
  if (closed_) return std::make_unique<dbIter>(platform::bolt::ErrDatabaseNotOpen);
  std::optional<std::string> lim;
  if (!limit.empty()) lim = std::string(limit);
  return std::make_unique<dbIter>(bucket_->NewIterator("", ""), V, std::string(start),
                                  std::move(lim));
}

Result<std::unique_ptr<dbpub::ISnapshot>> backupReadDB::NewSnapshot() {
  return std::make_unique<ViewRef>(shared_from_this());
}

Result<std::unique_ptr<dbpub::IKvTx>> backupReadDB::OpenTransaction(bool readOnly) {
  if (!readOnly) return pub::Fail(dbpub::ErrWriteReadOnly);
  return std::make_unique<ViewRef>(shared_from_this());
}

Status backupReadDB::Put(std::string_view, std::string_view) {
  return pub::Fail(dbpub::ErrWriteReadOnly);
}
Status backupReadDB::Delete(std::string_view) { return pub::Fail(dbpub::ErrWriteReadOnly); }
Status backupReadDB::Write(const dbpub::BatchPuter&) { return pub::Fail(dbpub::ErrWriteReadOnly); }

Result<std::shared_ptr<backupReadDB>> GetBackupKvDb(std::string_view dir,
                                                    std::string_view version) {
  Log().Debug("backPath=%s", dir);
  auto store = boltdb::OpenDatabase(dir);
  if (!store) {
    Log().Error("MMDbMangaer.init err=%s", store.error());
    return pub::Fail(store.error());
  }
  auto bucket = (*store)->Select(kBackupBucket, true);
  if (!bucket) {
    Log().Error("MMDbMangaer.init err=%s", bucket.error());
    (void)(*store)->Close();
    return pub::Fail(bucket.error());
  }
  return std::make_shared<backupReadDB>(std::move(*bucket), ParseVersion(version),
                                        std::move(*store));
}

}  // namespace tavmira::mimei::mmdb
