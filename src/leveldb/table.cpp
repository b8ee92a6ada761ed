// Table files: their records and ordered sets per level (overlaps, ranges, search), the
// table operations over the file and block caches, and the writer of new tables.
#include "leveldb/table.h"

#include <algorithm>

#include "leveldb/record.h"
#include "leveldb/session.h"

namespace tavmira::leveldb {

// Picks the table files that may hold a key or range, reads them through caches and writes new
// ones. tFile and tFiles compare key bounds, and most searches rely on the order the set is
// already in. tOps turns a chosen tFile into a cached reader, keyed by file number, and each
// lookup or iterator holds a handle to that reader while it works. New tables go from tOps::create
// through tWriter::append to finish, which yields a tFile, or to drop, which deletes the file and
// gives its number back.
bool tFile::after(const iComparer* icmp, ukeyBound ukey) const {
  return ukey && icmp->uCompare(*ukey, lenientUkey(imax)) > 0;
}

bool tFile::before(const iComparer* icmp, ukeyBound ukey) const {
  return ukey && icmp->uCompare(*ukey, lenientUkey(imin)) < 0;
}

// Both ends are inclusive, because after and before compare strictly: a table covering c to f
// overlaps the range f to k. An absent bound excludes nothing.
bool tFile::overlaps(const iComparer* icmp, ukeyBound umin, ukeyBound umax) const {
  return !after(icmp, umin) && !before(icmp, umax);
}

tFilePtr newTableFile(ptable::FileDesc fd, int64_t size, internalKey imin, internalKey imax) {
  auto t = std::make_shared<tFile>();
  t->fd = fd;
  t->size = size;
  t->imin = std::move(imin);
  t->imax = std::move(imax);
  // One seek costs about as much as compacting 16 KiB; at least 100 seeks per table.
  int64_t s = size / 16384;
  // The cap comes before the narrowing because a manifest can claim huge sizes: 2^62 bytes gives
  // 2^48 seeks, which int32_t cannot hold. In ordinary cases 8 MiB gives 512, while 1 MiB gives 64
  // and is raised to 100.
  int32_t left = s > INT32_MAX ? INT32_MAX : static_cast<int32_t>(s);
  t->seekLeft.store(left < 100 ? 100 : left);
  return t;
}

tFilePtr tableFileFromRecord(const atRecord& r) {
  return newTableFile(ptable::FileDesc(ptable::TypeTable, r.num), r.size, r.imin, r.imax);
}

bool tFiles::lessByKey(const iComparer* icmp, int i, int j) const {
  const auto &a = (*this)[i], &b = (*this)[j];
  int c = icmp->Compare(a->imin.bytes(), b->imin.bytes());
  // Tables with equal smallest keys are ordered by file number, so the result does not depend on
  // their earlier positions.
  if (c == 0) return a->fd.Num < b->fd.Num;
  return c < 0;
}

bool tFiles::lessByNum(int i, int j) const { return (*this)[i]->fd.Num > (*this)[j]->fd.Num; }

void tFiles::sortByKey(const iComparer* icmp) {
  std::sort(v.begin(), v.end(), [icmp](const tFilePtr& a, const tFilePtr& b) {
    int c = icmp->Compare(a->imin.bytes(), b->imin.bytes());
    if (c == 0) return a->fd.Num < b->fd.Num;
    return c < 0;
  });
}

// Highest number first, the order searchNumLess needs.
void tFiles::sortByNum() {
  std::sort(v.begin(), v.end(),
            [](const tFilePtr& a, const tFilePtr& b) { return a->fd.Num > b->fd.Num; });
}

int64_t tFiles::size() const {
  int64_t s = 0;
  for (auto& t : v) s = addSize(s, t->size);
  return s;
}

namespace {
// Binary search for the first index where f holds, or n if there is none. f must be false up to
// some point and true from there on. With n = 4 and f true from 2, mid = 2 sets hi to 2, mid = 1
// sets lo to 2, and 2 is returned.
template <class F>
int searchFirst(int n, F f) {
  int lo = 0, hi = n;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (f(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}
}  // namespace

int tFiles::searchMin(const iComparer* icmp, std::string_view ikey) const {
  return searchFirst(Len(),
                     [&](int i) { return icmp->Compare((*this)[i]->imin.bytes(), ikey) >= 0; });
}

// In a sorted level without overlaps, the table found is the only one that can contain ikey,
// though ikey may still fall in the gap before it. Len() means that every table ends before ikey.
int tFiles::searchMax(const iComparer* icmp, std::string_view ikey) const {
  return searchFirst(Len(),
                     [&](int i) { return icmp->Compare((*this)[i]->imax.bytes(), ikey) >= 0; });
}

int tFiles::searchNumLess(int64_t num) const {
  return searchFirst(Len(), [&](int i) { return (*this)[i]->fd.Num < num; });
}

// Strictly greater, unlike searchMin: a table that starts exactly at ukey is passed over, so the
// result is one past the last table starting at or before it.
int tFiles::searchMinUkey(const iComparer* icmp, std::string_view ukey) const {
  return searchFirst(
      Len(), [&](int i) { return icmp->uCompare(lenientUkey((*this)[i]->imin), ukey) > 0; });
}

int tFiles::searchMaxUkey(const iComparer* icmp, std::string_view ukey) const {
  return searchFirst(
      Len(), [&](int i) { return icmp->uCompare(lenientUkey((*this)[i]->imax), ukey) > 0; });
}

bool tFiles::overlaps(const iComparer* icmp, ukeyBound umin, ukeyBound umax, bool unsorted) const {
  // Tables that may overlap each other have no usable order of largest keys, so each one is
  // tested.
  if (unsorted) {
    for (auto& t : v)
      if (t->overlaps(icmp, umin, umax)) return true;
    return false;
  }
  int i = 0;
  if (umin && !umin->empty()) {
    // The probe carries the highest sequence number, which sorts ahead of the stored versions of
    // the same user key, so a table whose largest key is a version of umin is still found. An
    // empty umin skips the search and starts at the first table.
    i = searchMax(icmp, makeInternalKeyExt(*umin, keyMaxSeq, keyMaxSubSeq, keyTypeSeek));
  }
  if (i >= Len()) return false;
  // Table i is the first that does not end before umin, so only its start remains to be checked.
  // Later tables start further on and cannot overlap if this one begins past umax.
  return !(*this)[i]->before(icmp, umax);
}

tFiles tFiles::getOverlaps(tFiles dst, const iComparer* icmp, ukeyBound umin, ukeyBound umax,
                           bool overlapped) const {
  dst.v.clear();
  if (empty()) return dst;
  if (overlapped) {
    // Owned copies: widening replaces the bounds with keys of tables.
    std::optional<std::string> lo, hi;
    if (umin) lo.emplace(*umin);
    if (umax) hi.emplace(*umax);
    // Any overlapping table that sticks out of the range widens it and restarts the scan, since
    // tables already passed over may now overlap. With tables a-d, c-h and g-k and the range i-j,
    // the third moves lo to g, the second moves it to c and the first to a; then the third moves
    // hi to k, and the last pass collects all three. Bounds only move outward to keys of tables,
    // so the restarts end.
    for (int i = 0; i < Len();) {
      const auto& t = (*this)[i];
      ukeyBound l = lo ? ukeyBound(*lo) : std::nullopt, h = hi ? ukeyBound(*hi) : std::nullopt;
      if (t->overlaps(icmp, l, h)) {
        if (lo && icmp->uCompare(lenientUkey(t->imin), *lo) < 0) {
          lo.emplace(lenientUkey(t->imin));
          // The next pass visits the collected tables again, so keeping them would list them
          // twice.
          dst.v.clear();
          i = 0;
          continue;
        }
        if (hi && icmp->uCompare(lenientUkey(t->imax), *hi) > 0) {
          hi.emplace(lenientUkey(t->imax));
          dst.v.clear();
          i = 0;
          continue;
        }
        dst.v.push_back(t);
      }
      i++;
    }
    return dst;
  }
  int begin = 0, end = Len();
  if (umin) {
    int i = searchMinUkey(icmp, *umin);
    begin = i > 0 && lenientUkey((*this)[i - 1]->imax).compare(*umin) >= 0 ? i - 1 : i;
  }
  if (umax) {
    int j = searchMaxUkey(icmp, *umax);
    if (j == Len()) {
      end = Len();
    } else {
      end = lenientUkey((*this)[j]->imin).compare(*umax) <= 0 ? j + 1 : j;
    }
  }
  // A range inside a gap selects nothing: with tables a-c and m-p, the range e-g gives begin = 1
  // and end = 1. An inverted range can even put begin past end, which assign must not see.
  if (begin >= end) return dst;
  dst.v.assign(v.begin() + begin, v.begin() + end);
  return dst;
}

std::pair<internalKey, internalKey> tFiles::getRange(const iComparer* icmp) const {
  std::pair<internalKey, internalKey> r;
  // Both bounds are compared for every table, so the set may be in any order.
  for (int i = 0; i < Len(); i++) {
    const auto& t = (*this)[i];
    if (i == 0) {
      r.first = t->imin;
      r.second = t->imax;
      continue;
    }
    if (icmp->Compare(t->imin.bytes(), r.first.bytes()) < 0) r.first = t->imin;
    if (icmp->Compare(t->imax.bytes(), r.second.bytes()) > 0) r.second = t->imax;
  }
  return r;
}

namespace {
class tFilesArrayIndexer : public ptable::ArrayIndexer {
 public:
  tFilesArrayIndexer(tFiles tf, tOps* tops, const iComparer* icmp, const ptable::Range* slice,
                     const opt::ReadOptions* ro)
      : tf_(std::move(tf)), tops_(tops), icmp_(icmp) {
    if (slice) slice_ = *slice;
    hasSlice_ = slice != nullptr;
    if (ro) ro_ = *ro;
  }
  int Len() const override { return tf_.Len(); }
  int Search(std::string_view key) const override { return tf_.searchMax(icmp_, key); }
  ptable::IteratorPtr Get(int i) override {
    // Only the first and last tables can reach outside the slice, as newIndexIterator has already
    // cut the set down to it. Those between lie wholly inside and are read without bounds.
    bool edge = i == 0 || i == tf_.Len() - 1;
    return tops_->newIterator(*tf_[i], edge && hasSlice_ ? &slice_ : nullptr, &ro_);
  }

 private:
  tFiles tf_;
  tOps* tops_;
  const iComparer* icmp_;
  ptable::Range slice_;
  bool hasSlice_ = false;
  opt::ReadOptions ro_;
};
}  // namespace

std::unique_ptr<ptable::ArrayIndexer> tFiles::newIndexIterator(tOps* tops, const iComparer* icmp,
                                                               const ptable::Range* slice,
                                                               const opt::ReadOptions* ro) const {
  tFiles tf = *this;
  if (slice) {
    int start = 0, limit = Len();
    // Start is inclusive and Limit exclusive, both as internal keys. With tables a-c, e-g and i-k
    // and a slice from f to i, start is 1 and limit is 2, leaving only e-g; the table that starts
    // at the limit itself is left out.
    if (slice->Start) start = searchMax(icmp, *slice->Start);
    if (slice->Limit) limit = searchMin(icmp, *slice->Limit);
    // A Limit that lies before Start would cross the two indexes and make the iterator pair below
    // invalid.
    if (limit < start) limit = start;
    tf.v.assign(v.begin() + start, v.begin() + limit);
  }
  return std::make_unique<tFilesArrayIndexer>(std::move(tf), tops, icmp, slice, ro);
}

tOps::openTables::openTables(int capacity) {
  // Sharding begins at a capacity of 128. A capacity of 100 gives one shard of 100, while 500
  // gives 16 shards of 31, or 496 tables in all, because the division rounds down.
  int n = capacity >= kShards * kMinPerShard ? kShards : 1;
  for (int i = 0; i < n; i++) shards.push_back(std::make_unique<ptable::Cache>(capacity / n));
}

int64_t tOps::openTables::Size() const {
  int64_t n = 0;
  for (auto& c : shards) n += c->Size();
  return n;
}

void tOps::openTables::Close() {
  for (auto& c : shards) c->Close();
}

tOps::tOps(session* sess) : s(sess), alive_(std::make_shared<session*>(sess)) {
  const auto& o = s->o.o;
  int fcap = o.GetOpenFilesCacheCapacity();
  cache = std::make_unique<openTables>(fcap);
  if (!o.GetDisableBlockCache()) {
    int bcap = o.GetBlockCacheCapacity();
    std::shared_ptr<ptable::Cache> c;
    if (bcap > 0) {
      if (auto cacher = o.GetBlockCacher()) c = cacher->New(bcap);
    }
    // With no capacity or no cacher, a cache of capacity zero stands in, so bcache is null only
    // when the block cache is disabled.
    bcache = c ? c : std::make_shared<ptable::Cache>(0);
  }
  if (!o.GetDisableBufferPool()) {
    bpool = std::make_shared<ptable::BufferPool>(static_cast<size_t>(o.GetBlockSize() + 5));
  }
  noSync = o.GetNoSync();
  evictRemoved = o.GetBlockCacheEvictRemoved();

  // The comparer and filters are passed as raw pointers to objects the session owns, so the
  // session must outlive the readers and writers made with these options.
  ro_.Cmp = s->icmp.get();
  ro_.Filter = s->filter.get();
  for (auto& f : s->altFilters) ro_.AltFilters.push_back(f.get());
  ro_.VerifyChecksums = o.GetStrict(opt::StrictBlockChecksum);
  wo_.Cmp = s->icmp.get();
  wo_.Filter = s->filter.get();
  wo_.BlockSize = o.GetBlockSize();
  wo_.RestartInterval = o.GetBlockRestartInterval();
  wo_.Compression = o.GetCompression() == opt::SnappyCompression ? ptable::BlockCompression::Snappy
                                                                 : ptable::BlockCompression::None;
}

tOps::~tOps() {
  // The caches close while alive_ is still set, so a removal action that runs during the close can
  // still reach the session. One that runs after the reset finds the weak pointer expired and does
  // nothing.
  close();
  alive_.reset();
}

ptable::TableReadOptions tOps::readOptions(const opt::ReadOptions* ro) const {
  ptable::TableReadOptions t;
  t.DontFillCache = ro && ro->GetDontFillCache();
  t.VerifyChecksums = opt::GetStrict(&s->o.o, ro, opt::StrictBlockChecksum);
  t.Strict = opt::GetStrict(&s->o.o, ro, opt::StrictReader);
  return t;
}

Result<std::unique_ptr<tWriter>> tOps::create() {
  ptable::FileDesc fd(ptable::TypeTable, s->allocFileNum());
  auto w = s->stor->Create(fd);
  if (!w) return pub::Fail(w.error());
  auto tw = std::make_unique<tWriter>();
  tw->t = this;
  tw->fd = fd;
  tw->w = std::move(*w);
  // The table writer keeps working through this raw file pointer, so w must stay open until the
  // table has been closed.
  tw->tw = std::make_unique<ptable::TableWriter>(tw->w.get(), wo_);
  return tw;
}

Result<std::pair<tFilePtr, int>> tOps::createFrom(ptable::Iterator* src) {
  auto w = create();
  if (!w) return pub::Fail(w.error());
  auto& tw = *w;
  for (bool ok = src->First(); ok; ok = src->Next()) {
    if (auto st = tw->append(src->Key(), src->Value()); !st) {
      tw->drop();
      return pub::Fail(st.error());
    }
  }
  // The loop ends the same way at the end of src and on a read error. Without this check, a table
  // cut short by an error would be passed on as complete.
  if (auto e = src->Err()) {
    tw->drop();
    return pub::Fail(e);
  }
  int n = tw->entriesLen();
  auto f = tw->finish();
  if (!f) {
    tw->drop();
    return pub::Fail(f.error());
  }
  return std::make_pair(*f, n);
}

Result<ptable::CacheHandle> tOps::open(const tFile& t) {
  auto fd = t.fd;
  int64_t size = t.size;
  // The loader holds one reference, so that making it allocates nothing.
  auto load = [&]() -> Result<std::pair<int64_t, std::shared_ptr<void>>> {
    auto r = s->stor->Open(fd);
    if (!r) return pub::Fail(r.error());
    // The file number also serves as the namespace of this table's blocks in the shared block
    // cache, which lets remove evict them together.
    auto tr = ptable::TableReader::Open(std::move(*r), size, fd, bcache,
                                        static_cast<uint64_t>(fd.Num), bpool, ro_);
    if (!tr) return pub::Fail(tr.error());
    // Each table is charged 1, so the capacity of the cache counts open tables rather than bytes.
    return std::make_pair(int64_t(1), std::static_pointer_cast<void>(*tr));
  };
  auto* loadp = &load;
  auto h = cache->of(fd.Num).Get(0, static_cast<uint64_t>(fd.Num), [loadp] { return (*loadp)(); });
  if (!h) return pub::Fail(h.error());
  // A null handle without an error is reported as a closed engine.
  if (!*h) return pub::Fail(ErrEngineClosed);
  return std::move(*h);
}

Result<std::pair<std::string, std::string>> tOps::find(const tFile& t, std::string_view ikey,
                                                       const opt::ReadOptions* ro) {
  auto h = open(t);
  if (!h) return pub::Fail(h.error());
  return h->Get<ptable::TableReader>()->Find(ikey, true, readOptions(ro), false);
}

Result<std::string> tOps::findKey(const tFile& t, std::string_view ikey,
                                  const opt::ReadOptions* ro) {
  auto h = open(t);
  if (!h) return pub::Fail(h.error());
  auto r = h->Get<ptable::TableReader>()->Find(ikey, true, readOptions(ro), true);
  if (!r) return pub::Fail(r.error());
  return std::move(r->first);
}

Status tOps::findInto(const tFile& t, std::string_view ikey, const opt::ReadOptions* ro,
                      std::string* key, std::string* value, heldTables* held) {
  const ptable::CacheHandle* h = nullptr;
  if (held) {
    // Entries match by the address of the tFile, not its number. The ring must be cleared before
    // those tFile objects are freed, or a new one at the same address would be served by the old
    // table's reader.
    for (auto& x : held->e)
      if (x.t == &t && x.h) h = &x.h;
  }
  ptable::CacheHandle own;
  if (!h) {
    auto o = open(t);
    if (!o) return pub::Fail(o.error());
    if (held) {
      // Slots are filled in turn, so a fifth table replaces the first of the four, however
      // recently that one was used.
      auto& x = held->e[held->next++ % std::size(held->e)];
      x.t = &t;
      x.h = std::move(*o);
      h = &x.h;
    } else {
      own = std::move(*o);
      h = &own;
    }
  }
  return h->Get<ptable::TableReader>()->FindInto(ikey, true, readOptions(ro), key, value);
}

Result<int64_t> tOps::offsetOf(const tFile& t, std::string_view ikey) {
  auto h = open(t);
  if (!h) return pub::Fail(h.error());
  return h->Get<ptable::TableReader>()->OffsetOf(ikey);
}

ptable::IteratorPtr tOps::newIterator(const tFile& t, const ptable::Range* slice,
                                      const opt::ReadOptions* ro) {
  auto h = open(t);
  // A failed open still returns an iterator, an empty one carrying the error, so callers must
  // check its Err to tell failure from an empty table.
  if (!h) return ptable::NewEmptyIterator(h.error());
  auto it = h->Get<ptable::TableReader>()->NewIterator(slice, readOptions(ro));
  // The handle moves into the releaser, which keeps the table open after this function returns,
  // until the iterator lets go.
  auto held = std::make_shared<ptable::CacheHandle>(std::move(*h));
  it->SetReleaser([held] { held->Release(); });
  return it;
}

void tOps::remove(ptable::FileDesc fd) {
  int64_t num = fd.Num;
  std::weak_ptr<session*> alive = alive_;
  // The blocks of a mapped table view its mapping: they go with the table, so that the
  // removed file's room is given back at once.
  auto bc = bcache;
  cache->of(num).Delete(0, static_cast<uint64_t>(num), [alive, fd, num, bc] {
    auto a = alive.lock();
    if (!a) return;
    session* sess = *a;
    if (auto st = sess->stor->Remove(fd); !st) {
      sess->logf("table@remove removing @{} {}", num, quote(st.error().Error_()));
    } else {
      sess->logf("table@remove removed @{}", num);
    }
    // Eviction must come before the number is given back: a new table under the same number would
    // otherwise share a namespace with the old blocks and could be served their contents.
    if (bc) bc->EvictNS(static_cast<uint64_t>(num));
    sess->reuseFileNum(num);
  });
}

// The destructor calls this too, so it can run twice on the same caches. bpool and bcache are null
// when the options disable them.
void tOps::close() {
  if (bpool) bpool->Close();
  if (cache) cache->Close();
  if (bcache) bcache->CloseWeak();
}

Status tWriter::append(std::string_view key, std::string_view value) {
  // The bounds are simply the first and last keys given, which makes them the smallest and largest
  // only if entries arrive in ascending order. A flag marks the first key, because an empty string
  // could itself be a key.
  if (!hasFirst) {
    first.assign(key);
    hasFirst = true;
  }
  last.assign(key);
  return tw->Append(key, value);
}

Result<tFilePtr> tWriter::finish() {
  auto st = tw->Close();
  // The sync comes after the table's closing writes and before the file is closed, so a table
  // reported as finished has been synced unless noSync is set.
  if (st && !t->noSync) st = w->Sync();
  // The file is closed even after an earlier failure, and the earlier error is the one returned. A
  // failed finish leaves the file in place for the caller to drop.
  auto cst = w->Close();
  w.reset();
  if (!st) return pub::Fail(st.error());
  if (!cst) return pub::Fail(cst.error());
  return newTableFile(fd, tw->BytesLen(), internalKey(first), internalKey(last));
}

void tWriter::close() {
  // finish resets w itself, so a drop after a failed finish does not close the file a second time.
  if (w) {
    (void)w->Close();
    w.reset();
  }
  tw.reset();
}

void tWriter::drop() {
  // The file is closed before it is removed, and its number is given back last, so that a new file
  // cannot take the number while this one is still being deleted.
  close();
  (void)t->s->stor->Remove(fd);
  t->s->reuseFileNum(fd.Num);
  first.clear();
  last.clear();
  hasFirst = false;
}

}  // namespace tavmira::leveldb
