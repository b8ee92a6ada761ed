// The versioned backup store: incremental copies of one live database in the bucket "sysdb"
// of a bolt.db file, and read-only views of such a file as of a version.
//
// Records of the bucket (keys from mimei/mmdb/dbpub/seq.h):
//   update  0x00 S(seq)            -> the live key changed at seq
//   data    0x01 key S(seq) len(S) -> the key's value at the copy + its SHA-256; empty when
//                                     the key had no value
//   node    0x02 S(n)              -> a node of the backup's hash tree
// The view at version V shows each key's newest data record with a sequence <= V.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mimei/mmdb/dbpub/dbpub.h"
#include "pub/err.h"

namespace tavmira::mimei::mmdb {

using pub::Error;
using pub::Result;
using pub::Status;

inline constexpr std::string_view kBackupBucket = "sysdb";

inline const Error ErrIteratorReleased = pub::NewPlain("backupdb: iterator released");
// A non-empty data value shorter than its digest: a damaged backup file.
inline const Error ErrBadBackupValue = pub::NewPlain("backupdb: damaged data value");

// The writer callback of a change-log replay: for the change (seq, key) it stores the update
// record and the data record of key's current value in live. Returns the first error.
dbpub::RangeUpdateFunc GetFuncBackupDbUpdateData(std::shared_ptr<dbpub::IKvDb> live,
                                                 std::shared_ptr<dbpub::IKvDb> bucket,
                                                 std::string_view dbName);

// Copies the changes of the database name of mgr with sequences in [from, to) (to 0: no
// bound) into bucket; gives the last sequence copied, 0 when none.
Result<uint64_t> BackupUpdates(dbpub::IDBMangaer& mgr, std::string_view name,
                               std::shared_ptr<dbpub::IKvDb> bucket, uint64_t from, uint64_t to);

// The sequence of the last update record of the bucket, 0 when there is none.
Result<uint64_t> GetLastSeq(dbpub::IKvDb& bucket);

// The version of a version text: an unsigned decimal number; any other text gives 0 and a
// number beyond 64 bits gives 2^64 - 1.
uint64_t ParseVersion(std::string_view text);

// A read-only view of a backup bucket as of version V. It is also its own snapshot and its
// own read-only transaction; every write is refused with ErrWriteReadOnly. Each Get and each
// iterator has its own read transaction of the store.
class backupReadDB final : public dbpub::IKvDb,
                           public dbpub::ISnapshot,
                           public dbpub::IKvTx,
                           public std::enable_shared_from_this<backupReadDB> {
 public:
  // store (may be null) is closed with the view.
  backupReadDB(std::shared_ptr<dbpub::IKvDb> bucket, uint64_t version,
               std::shared_ptr<dbpub::IDBMangaer> store);
  ~backupReadDB() override;

  uint64_t Version() const { return V; }

  Result<std::optional<std::string>> Get(std::string_view key) override;
  std::unique_ptr<dbpub::IIterator> NewIterator(std::string_view start,
                                                std::string_view limit) override;
  Result<std::unique_ptr<dbpub::ISnapshot>> NewSnapshot() override;
  Result<std::unique_ptr<dbpub::IKvTx>> OpenTransaction(bool readOnly) override;
  Status Put(std::string_view key, std::string_view value) override;
  Status Delete(std::string_view key) override;
  Status Write(const dbpub::BatchPuter& batch) override;
  Status Commit() override { return {}; }
  Status Rollback() override { return {}; }
  void Release() override {}
  // Closes the store; later calls do nothing, and reads fail from then on.
  Status Close();

 private:
  std::shared_ptr<dbpub::IKvDb> bucket_;
  const uint64_t V;
  std::shared_ptr<dbpub::IDBMangaer> store_;
  std::atomic<bool> closed_{false};
};

// Opens the backup file in dir and its bucket "sysdb" as the view at the version text.
Result<std::shared_ptr<backupReadDB>> GetBackupKvDb(std::string_view dir, std::string_view version);

}  // namespace tavmira::mimei::mmdb
