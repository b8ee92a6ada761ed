// The "bolt" database kind: named databases as buckets of one single-file bucket store
// (bolt.db inside the directory given), used for backup files.
//
// Every Get, Put, Delete and Write is a transaction of its own, so handles may be shared by
// tasks; an iterator holds its read transaction until it is released or destroyed.
//
// Inside one process a file has one open store: opening the same directory again shares it
// (the file lock would otherwise make the second opener wait and fail), and the file is
// closed when the last manager on it is closed.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "mimei/mmdb/dbpub/dbpub.h"
#include "platform/bolt/bolt.h"
#include "pub/err.h"

namespace tavmira::mimei::mmdb::boltdb {

using pub::Error;
using pub::Result;
using pub::Status;

// Select with mustExist of a bucket that is not there.
inline const Error ErrNotExist = pub::NewPlain("not exist");

// The name of the store file inside its directory.
inline constexpr std::string_view kFileName = "bolt.db";

struct Shared;
struct Handle;

// The open store file as a database manager.
class Bolt final : public dbpub::IDBMangaer {
 public:
  ~Bolt() override;  // closes when not closed

  // The bucket of that name, created when absent unless mustExist ("not exist").
  Result<std::shared_ptr<dbpub::IKvDb>> Select(std::string_view name, bool mustExist) override;
  // Ends this manager's use of the file; the file closes with its last manager. Databases and
  // iterators of a closed manager fail with platform::bolt::ErrDatabaseNotOpen.
  Status Close() override;
  // Not offered by this kind: stop the program with "To be continued".
  Result<uint64_t> RangeDB(std::string_view name, const dbpub::RangeDBFunc& fn) override;
  Result<uint64_t> RangeUpdateInfo(std::string_view name, uint64_t from, uint64_t to,
                                   const dbpub::RangeUpdateFunc& fn) override;

  // The store's own transactions.
  Result<platform::bolt::Tx> Begin(bool writable) const;
  // The path of the store file.
  const std::string& Path() const;

 private:
  friend Result<std::shared_ptr<Bolt>> OpenBolt(std::string_view dir,
                                                const platform::bolt::Options& opt);
  explicit Bolt(std::shared_ptr<Handle> h) : h_(std::move(h)) {}
  std::shared_ptr<Handle> h_;
};

// Opens (or shares) the store of dir/bolt.db. The directory must exist; it is not created.
// The options count only when the file is not open in this process yet.
Result<std::shared_ptr<Bolt>> OpenBolt(std::string_view dir,
                                       const platform::bolt::Options& opt = {});

// The constructor of the kind "bolt" in the engine registry.
Result<std::shared_ptr<dbpub::IDBMangaer>> OpenDatabase(std::string_view dir);

// Enters "bolt" in the engine registry; runs at start-up when this library is linked, and
// may be called again (it registers once).
void Register();

}  // namespace tavmira::mimei::mmdb::boltdb
