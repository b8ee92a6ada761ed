// The "bolt" database kind: named databases as buckets of one bucket store, with reads,
// writes, batches and iterators over them.
#include "mimei/mmdb/boltdb/boltdb.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "log/log.h"
#include "mimei/mmdb/dbpub/iterator.h"

namespace tavmira::mimei::mmdb::boltdb {

namespace bolt = platform::bolt;
using dbpub::IIterator;
using dbpub::IKvDb;

namespace {

log::Logger& Log() {
  static const std::shared_ptr<log::Logger> l = log::GetPackageLogger("[bolt]");
  return *l;
}

}  // namespace

// One open store file and the number of managers using it.
struct Shared {
  std::string key;
  bolt::DB db;
  int users = 0;  // guarded by OpenFiles().mu
};

// One manager's use of a shared file.
struct Handle {
  std::shared_ptr<Shared> s;
  std::atomic<bool> closed{false};

  Result<bolt::Tx> Begin(bool writable) const {
    if (closed) return pub::Fail(bolt::ErrDatabaseNotOpen);
    return s->db.Begin(writable);
  }
};

namespace {

struct OpenFileTable {
  // Guards files and the users counts: opening, sharing and the last close of a file happen
  // under it, so a file is never open twice in the process.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Shared>> files;
};

OpenFileTable& OpenFiles() {
  static OpenFileTable t;
  return t;
}

// Releases h's use of its file; the last user closes it.
Status Release(Handle& h) {
  if (h.closed.exchange(true)) return {};
  auto& t = OpenFiles();
  std::lock_guard lk(t.mu);
  if (--h.s->users > 0) return {};
  t.files.erase(h.s->key);
  return h.s->db.Close();
}

// A cursor on the bucket in its own read transaction.
class Iterator final : public IIterator {
 public:
  // An iterator that yields nothing and reports err.
  explicit Iterator(pub::Error err) : err_(std::move(err)) {}
  Iterator(bolt::Tx tx, bolt::Cursor c) : tx_(std::move(tx)), c_(std::move(c)) {}
  ~Iterator() override { Release(); }

  pub::Error Error() override { return err_; }
  bool First() override { return Moved(c_ ? c_->First() : Result<bool>(false)); }
  bool Last() override { return Moved(c_ ? c_->Last() : Result<bool>(false)); }
  bool Next() override { return Moved(c_ ? c_->Next() : Result<bool>(false)); }
  bool Prev() override { return Moved(c_ ? c_->Prev() : Result<bool>(false)); }
  bool Seek(std::string_view key) override {
    return Moved(c_ ? c_->Seek(key) : Result<bool>(false));
  }
  bool Valid() override { return c_ && c_->Valid(); }
  std::string_view Key() override { return Valid() ? std::string_view(c_->Key()) : ""; }
  std::string_view Value() override { return Valid() ? std::string_view(c_->Value()) : ""; }
  uint64_t Seq() override { pub::Fatal("boltdb Iterator.Seq"); }
  void Release() override {
    c_.reset();
    if (tx_) {
      (void)tx_->Rollback();
      tx_.reset();
    }
  }

 private:
  bool Moved(const Result<bool>& r) {
    if (r) return *r;
    // a damaged page or a closed store: keep the first failure
    if (!err_) err_ = r.error();
    return false;
  }

  std::optional<bolt::Tx> tx_;
  std::optional<bolt::Cursor> c_;
  pub::Error err_;
};

// A bucket as a database.
class DB final : public IKvDb {
 public:
  DB(std::shared_ptr<Handle> h, std::string name) : h_(std::move(h)), DBName(std::move(name)) {}

  Result<std::optional<std::string>> Get(std::string_view key) override {
    auto tx = h_->Begin(false);
    if (!tx) return pub::Fail(tx.error());
    auto b = tx->GetBucket(DBName);
    if (!b) return pub::Fail(b.error());
    return b->Get(key);
  }

  Status Put(std::string_view key, std::string_view value) override {
    return Update([&](bolt::Bucket& b) { return b.Put(key, value); });
  }

  Status Delete(std::string_view key) override {
    return Update([&](bolt::Bucket& b) { return b.Delete(key); });
  }

  // The batch's deletions delete: an entry with no value is not stored as an empty one.
  Status Write(const dbpub::BatchPuter& batch) override {
    return Update([&](bolt::Bucket& b) {
      return batch.Range([&](std::string_view k, const std::optional<std::string>& v) {
        return v ? b.Put(k, *v) : b.Delete(k);
      });
    });
  }

  std::unique_ptr<IIterator> NewIterator(std::string_view start, std::string_view limit) override {
    auto it = Open();
    if (start.empty() && limit.empty()) return it;
    dbpub::Range r;
    if (!start.empty()) r.Min = std::string(start);
    if (!limit.empty()) r.Max = std::string(limit);
    r.Type = dbpub::Range::kMaxExcluded;
    return std::make_unique<dbpub::RangeIterator>(std::move(it), std::move(r));
  }

  Result<std::unique_ptr<dbpub::ISnapshot>> NewSnapshot() override { pub::Fatal("no support"); }

  Result<std::unique_ptr<dbpub::IKvTx>> OpenTransaction(bool) override {
    return pub::Fail(pub::ErrToBeContinued);
  }

 private:
  Status Update(const std::function<Status(bolt::Bucket&)>& fn) {
    auto tx = h_->Begin(true);
    if (!tx) return pub::Fail(tx.error());
    auto b = tx->GetBucket(DBName);
    if (!b) return pub::Fail(b.error());
    if (auto s = fn(*b); !s) return s;
    return tx->Commit();
  }

  std::unique_ptr<IIterator> Open() {
    auto tx = h_->Begin(false);
    if (!tx) {
      Log().Error("initIterator err=%s", tx.error());
      return std::make_unique<Iterator>(tx.error());
    }
    auto b = tx->GetBucket(DBName);
    if (!b) {
      Log().Error("initIterator err=%s", b.error());
      return std::make_unique<Iterator>(b.error());
    }
    bolt::Cursor c = b->NewCursor();
    return std::make_unique<Iterator>(std::move(*tx), std::move(c));
  }

  std::shared_ptr<Handle> h_;
  const std::string DBName;
};

// The key of a file in the table of open files: the directory's canonical path, so that
// two spellings of one directory share one store.
std::string FileKey(std::string_view dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(std::filesystem::path(dir), ec);
  if (ec) p = std::filesystem::path(dir);
  return (p / kFileName).string();
}

}  // namespace

Bolt::~Bolt() { (void)Close(); }

Status Bolt::Close() { return Release(*h_); }

Result<bolt::Tx> Bolt::Begin(bool writable) const { return h_->Begin(writable); }

const std::string& Bolt::Path() const { return h_->s->db.Path(); }

Result<std::shared_ptr<IKvDb>> Bolt::Select(std::string_view name, bool mustExist) {
  auto tx = h_->Begin(true);
  if (!tx) return pub::Fail(tx.error());
  if (mustExist) {
    auto b = tx->GetBucket(name);
    if (!b) {
      (void)tx->Rollback();
      if (b.error().Is(bolt::ErrBucketNotFound)) return pub::Fail(ErrNotExist);
      return pub::Fail(b.error());
    }
  } else if (auto b = tx->CreateBucketIfNotExists(name); !b) {
    return pub::Fail(b.error());
  }
  if (auto s = tx->Commit(); !s) return pub::Fail(s.error());
  return std::make_shared<DB>(h_, std::string(name));
}

Result<uint64_t> Bolt::RangeDB(std::string_view, const dbpub::RangeDBFunc&) {
  pub::Fatal(pub::ErrToBeContinued->Error());
}

Result<uint64_t> Bolt::RangeUpdateInfo(std::string_view, uint64_t, uint64_t,
                                       const dbpub::RangeUpdateFunc&) {
  pub::Fatal(pub::ErrToBeContinued->Error());
}

Result<std::shared_ptr<Bolt>> OpenBolt(std::string_view dir, const bolt::Options& opt) {
  std::string key = FileKey(dir);
  auto& t = OpenFiles();
  std::lock_guard lk(t.mu);
  std::shared_ptr<Shared> s;
  if (auto it = t.files.find(key); it != t.files.end()) {
    s = it->second;
  } else {
    auto db = bolt::DB::Open((std::filesystem::path(dir) / kFileName).string(), opt);
    if (!db) return pub::Fail(db.error());
    s = std::make_shared<Shared>(Shared{key, std::move(*db)});
    t.files.emplace(key, s);
  }
  ++s->users;
  auto h = std::make_shared<Handle>();
  h->s = std::move(s);
  return std::shared_ptr<Bolt>(new Bolt(std::move(h)));
}

Result<std::shared_ptr<dbpub::IDBMangaer>> OpenDatabase(std::string_view dir) {
  auto b = OpenBolt(dir);
  if (!b) return pub::Fail(b.error());
  return std::shared_ptr<dbpub::IDBMangaer>(std::move(*b));
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { dbpub::RegisterDBEngine("bolt", OpenDatabase); });
}

namespace {
const bool registered = (Register(), true);
}

}  // namespace tavmira::mimei::mmdb::boltdb
