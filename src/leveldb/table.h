// Table files of the engine: the record of one table, the ordered sets that make up a
// level, the table operations with their caches and the writer of a new table.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "leveldb/key.h"
#include "leveldb/opt/options.h"
#include "platform/table/bufpool.h"
#include "platform/table/cache.h"
#include "platform/table/iterator.h"
#include "platform/table/table.h"

namespace tavmira::leveldb {

class session;
struct atRecord;

// An optional user key bound (none is open).
using ukeyBound = std::optional<std::string_view>;

class tFile {
 public:
  ptable::FileDesc fd;
  std::atomic<int32_t> seekLeft{0};
  int64_t size = 0;
  internalKey imin, imax;

  bool after(const iComparer* icmp, ukeyBound ukey) const;
  bool before(const iComparer* icmp, ukeyBound ukey) const;
  bool overlaps(const iComparer* icmp, ukeyBound umin, ukeyBound umax) const;
  int32_t consumeSeek() { return seekLeft.fetch_sub(1) - 1; }
};
using tFilePtr = std::shared_ptr<tFile>;

// A sum of table sizes, held at the largest value: a manifest can claim any size below 2^63
// for each table, and their sums must not overflow.
inline int64_t addSize(int64_t a, int64_t b) {
  int64_t s;
  return __builtin_add_overflow(a, b, &s) ? INT64_MAX : s;
}

// Seek budget: size / 16384, at least 100.
tFilePtr newTableFile(ptable::FileDesc fd, int64_t size, internalKey imin, internalKey imax);
tFilePtr tableFileFromRecord(const atRecord& r);

class tOps;

class tFiles {
 public:
  std::vector<tFilePtr> v;

  tFiles() = default;
  explicit tFiles(std::vector<tFilePtr> x) : v(std::move(x)) {}
  int Len() const { return static_cast<int>(v.size()); }
  bool empty() const { return v.empty(); }
  const tFilePtr& operator[](int i) const { return v[static_cast<size_t>(i)]; }
  void push_back(tFilePtr t) { v.push_back(std::move(t)); }
  auto begin() const { return v.begin(); }
  auto end() const { return v.end(); }
  void Swap(int i, int j) { std::swap(v[static_cast<size_t>(i)], v[static_cast<size_t>(j)]); }
  bool lessByKey(const iComparer* icmp, int i, int j) const;
  bool lessByNum(int i, int j) const;
  void sortByKey(const iComparer* icmp);
  void sortByNum();
  // Sum of the tables' sizes.
  int64_t size() const;
  int searchMin(const iComparer* icmp, std::string_view ikey) const;
  int searchMax(const iComparer* icmp, std::string_view ikey) const;
  int searchNumLess(int64_t num) const;
  int searchMinUkey(const iComparer* icmp, std::string_view ukey) const;
  int searchMaxUkey(const iComparer* icmp, std::string_view ukey) const;
  bool overlaps(const iComparer* icmp, ukeyBound umin, ukeyBound umax, bool unsorted) const;
  // Tables overlapping [umin, umax]; level 0 widens the range until it is closed under
  // overlap. The result reuses dst's storage.
  tFiles getOverlaps(tFiles dst, const iComparer* icmp, ukeyBound umin, ukeyBound umax,
                     bool overlapped) const;
  // Smallest imin and largest imax; both absent for an empty set.
  std::pair<internalKey, internalKey> getRange(const iComparer* icmp) const;
  // The indexer of one sorted level for the indexed iterator.
  std::unique_ptr<ptable::ArrayIndexer> newIndexIterator(tOps* tops, const iComparer* icmp,
                                                         const ptable::Range* slice,
                                                         const opt::ReadOptions* ro) const;
};

class tWriter;

class tOps {
 public:
  explicit tOps(session* s);  // newTableOps
  ~tOps();

  Result<std::unique_ptr<tWriter>> create();
  // Builds one table of every entry of src; the entry count beside the table.
  Result<std::pair<tFilePtr, int>> createFrom(ptable::Iterator* src);
  // A handle holding the table's reader (a ptable::TableReader).
  Result<ptable::CacheHandle> open(const tFile& t);
  Result<std::pair<std::string, std::string>> find(const tFile& t, std::string_view ikey,
                                                   const opt::ReadOptions* ro);
  Result<std::string> findKey(const tFile& t, std::string_view ikey, const opt::ReadOptions* ro);
  // find into the caller's strings (their room is reused); value null: the key alone.
  // Open tables a reader keeps between its reads (a thread's view): a small ring, whose
  // handles the owner lets go together with the version that holds the tables' files.
  struct heldTables {
    struct entry {
      const tFile* t = nullptr;
      ptable::CacheHandle h;
    };
    entry e[4];
    size_t next = 0;
    void clear() {
      for (auto& x : e) {
        x.h.Release();
        x.t = nullptr;
      }
    }
  };
  // held (may be none): looked in first, and given the table opened here.
  Status findInto(const tFile& t, std::string_view ikey, const opt::ReadOptions* ro,
                  std::string* key, std::string* value, heldTables* held = nullptr);
  Result<int64_t> offsetOf(const tFile& t, std::string_view ikey);
  ptable::IteratorPtr newIterator(const tFile& t, const ptable::Range* slice,
                                  const opt::ReadOptions* ro);
  // Removes the file once nobody uses the table any more.
  void remove(ptable::FileDesc fd);
  void close();

  session* s;
  bool noSync = false;
  bool evictRemoved = false;
  // The open tables, in shards by file number: a point read looks up a table per level
  // (every level-0 table), and readers of different tables should not meet on one lock.
  // Each shard keeps its least recently used within its part of the capacity (the parts
  // add up to no more than it); below kMinPerShard per shard there is one.
  struct openTables {
    static constexpr int kShards = 16, kMinPerShard = 8;
    explicit openTables(int capacity);
    ptable::Cache& of(int64_t num) { return *shards[static_cast<uint64_t>(num) % shards.size()]; }
    int64_t Size() const;  // tables open
    void Close();
    std::vector<std::unique_ptr<ptable::Cache>> shards;
  };
  std::unique_ptr<openTables> cache;
  std::shared_ptr<ptable::Cache> bcache;
  std::shared_ptr<ptable::BufferPool> bpool;

 private:
  friend class tWriter;
  // Removal actions that run after the session is gone do nothing.
  std::shared_ptr<session*> alive_;
  ptable::TableReadOptions readOptions(const opt::ReadOptions* ro) const;
  ptable::ReaderOptions ro_;
  ptable::WriterOptions wo_;
  std::vector<const ptable::FilterPolicy*> alt_;
};

class tWriter {
 public:
  Status append(std::string_view key, std::string_view value);
  Result<tFilePtr> finish();
  void close();
  void drop();
  bool empty() const { return !hasFirst; }
  int64_t bytesLen() const { return tw ? tw->BytesLen() : 0; }
  int entriesLen() const { return tw ? tw->EntriesLen() : 0; }

  tOps* t = nullptr;
  ptable::FileDesc fd;
  std::unique_ptr<ptable::Writer> w;
  std::unique_ptr<ptable::TableWriter> tw;
  std::string first, last;
  bool hasFirst = false;
};

}  // namespace tavmira::leveldb
