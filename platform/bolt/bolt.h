// A single-file ordered key-value store with named buckets, in the page layout of Go's
// bbolt (version 2 files): copy-on-write pages, two alternating meta pages, a freelist.
//
// One write transaction at a time, any number of read transactions; every read transaction
// sees the state of the last commit before it began, and the pages it can see are not
// reused until it ends. Transactions, buckets and cursors are handles: they keep what they
// point to alive, and once their transaction has ended every call fails with ErrTxClosed.
// A transaction is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pub/err.h"

namespace tavmira::platform::bolt {

using pub::Error;
using pub::Result;
using pub::Status;

inline const Error ErrDatabaseNotOpen = pub::NewPlain("database not open");
inline const Error ErrTimeout = pub::NewPlain("timeout");
inline const Error ErrInvalid = pub::NewPlain("invalid database");
inline const Error ErrVersionMismatch = pub::NewPlain("version mismatch");
inline const Error ErrChecksum = pub::NewPlain("checksum error");
inline const Error ErrCorrupt = pub::NewPlain("database corrupt");
inline const Error ErrTxNotWritable = pub::NewPlain("tx not writable");
inline const Error ErrTxClosed = pub::NewPlain("tx closed");
inline const Error ErrBucketNotFound = pub::NewPlain("bucket not found");
inline const Error ErrBucketExists = pub::NewPlain("bucket already exists");
inline const Error ErrBucketNameRequired = pub::NewPlain("bucket name required");
inline const Error ErrKeyRequired = pub::NewPlain("key required");
inline const Error ErrKeyTooLarge = pub::NewPlain("key too large");
inline const Error ErrValueTooLarge = pub::NewPlain("value too large");
inline const Error ErrIncompatibleValue = pub::NewPlain("incompatible value");

inline constexpr size_t MaxKeySize = 32768;
inline constexpr size_t MaxValueSize = (size_t{1} << 31) - 2;

// FNV-1a 64, the checksum of the meta pages.
uint64_t Fnv1a64(std::string_view data);

struct Options {
  // How long Open waits for the exclusive file lock.
  std::chrono::milliseconds LockTimeout{1000};
  // Page size of a new file; 0 is the host's memory page size. Existing files keep theirs.
  uint32_t PageSize = 0;
  // For crash tests only: called before each write of a commit with its file offset and
  // length; returning fewer bytes writes only those and fails the commit there, leaving
  // the file as a writer killed at that point would.
  std::function<size_t(uint64_t offset, size_t len)> TestWriteHook;
};

class Core;
struct TxState;
struct BucketState;
struct Frame;

class Cursor {
 public:
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  ~Cursor();

  // Each move returns true when the cursor then stands on an entry. Seek goes to the first
  // key not below key. Once a move has run off either end, Next and Prev return false until
  // First, Last or Seek places the cursor again. Changing the bucket invalidates positions.
  Result<bool> First();
  Result<bool> Last();
  Result<bool> Next();
  Result<bool> Prev();
  Result<bool> Seek(std::string_view key);

  bool Valid() const { return valid_; }
  const std::string& Key() const { return key_; }
  // Empty for a nested bucket.
  const std::string& Value() const { return value_; }
  bool IsBucket() const { return bucket_; }

 private:
  friend class Bucket;
  friend class Tx;
  Cursor(std::shared_ptr<TxState> tx, std::shared_ptr<BucketState> b);
  Result<bool> Settle(Result<bool> moved);
  Result<bool> Ordered(Result<bool> moved, bool forward);

  std::shared_ptr<TxState> tx_;
  std::shared_ptr<BucketState> b_;
  std::unique_ptr<std::vector<Frame>> stack_;
  bool valid_ = false;
  bool bucket_ = false;
  std::string key_, value_;
};

class Bucket {
 public:
  // A copy of the value; no value when the key is absent or names a nested bucket.
  Result<std::optional<std::string>> Get(std::string_view key) const;
  Status Put(std::string_view key, std::string_view value);
  // Deleting an absent key is no error.
  Status Delete(std::string_view key);

  Result<Bucket> GetBucket(std::string_view name) const;
  Result<Bucket> CreateBucket(std::string_view name);
  Result<Bucket> CreateBucketIfNotExists(std::string_view name);
  Status DeleteBucket(std::string_view name);

  Cursor NewCursor() const;
  // Calls fn for every entry in key order (value empty for nested buckets); stops at its error.
  Status ForEach(const std::function<Status(std::string_view key, std::string_view value,
                                            bool isBucket)>& fn) const;

  uint64_t Sequence() const;
  Status SetSequence(uint64_t seq);
  Result<uint64_t> NextSequence();
  bool Writable() const;

 private:
  friend class Tx;
  Bucket(std::shared_ptr<TxState> tx, std::shared_ptr<BucketState> b)
      : tx_(std::move(tx)), b_(std::move(b)) {}
  std::shared_ptr<TxState> tx_;
  std::shared_ptr<BucketState> b_;
};

class Tx {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept;
  // Rolls back when neither committed nor rolled back.
  ~Tx();

  bool Writable() const;
  // The transaction id: that of the last commit for a reader, the next one for a writer.
  uint64_t ID() const;

  // The buckets directly under the root.
  Result<Bucket> GetBucket(std::string_view name) const;
  Result<Bucket> CreateBucket(std::string_view name);
  Result<Bucket> CreateBucketIfNotExists(std::string_view name);
  Status DeleteBucket(std::string_view name);
  // Over the root's bucket names.
  Cursor NewCursor() const;

  // Writes the changes (fsync before and after the meta page) and ends the transaction;
  // a failed commit rolls back. A writer without changes commits nothing.
  Status Commit();
  Status Rollback();

  // Walks the snapshot on disk: every page below the high-water mark is either reachable
  // exactly once or free, keys are ordered, elements lie inside their pages.
  Status Check() const;

 private:
  friend class DB;
  explicit Tx(std::shared_ptr<TxState> s) : s_(std::move(s)) {}
  std::shared_ptr<TxState> s_;
};

class DB {
 public:
  // Opens or creates the file (mode 0600; its directory must exist), waiting at most
  // opt.LockTimeout for the exclusive lock (ErrTimeout).
  static Result<DB> Open(const std::string& path, const Options& opt = {});

  DB(DB&&) noexcept = default;
  DB& operator=(DB&&) noexcept;
  ~DB();

  // Waits while another write transaction is open.
  Result<Tx> Begin(bool writable) const;
  Status Update(const std::function<Status(Tx&)>& fn) const;
  Status View(const std::function<Status(Tx&)>& fn) const;

  // Closes the file and releases the lock; open transactions fail from then on.
  Status Close();

  uint32_t PageSize() const;
  const std::string& Path() const;

 private:
  explicit DB(std::shared_ptr<Core> c) : core_(std::move(c)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace tavmira::platform::bolt
