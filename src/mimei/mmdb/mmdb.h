// The server's database manager: makes the database directory and opens one store kind in
// it (the server uses "level", so every live database sits in <root>/mmdb).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mimei/mmdb/dbpub/dbpub.h"
#include "pub/err.h"

namespace tavmira::mimei::mmdb {

// The directory inside the root that holds the opened store.
inline constexpr std::string_view kMMDbDir = "mmdb";

// Asked of a manager that was never opened.
inline const pub::Error ErrMangaerNotOpen = pub::NewPlain("mmdb: database manager not open");

// Made once per pass of the server's main loop, opened at start-up, closed at the stop. It
// adds no locking of its own: init runs before any other use, and the kinds lock.
class MMDbMangaer final : public dbpub::IDBMangaer,
                          public dbpub::LastSeqSetter,
                          public dbpub::RestoreSeqSetter {
 public:
  ~MMDbMangaer() override;

  // Makes root/mmdb (with its parents) and opens the kind there. A kind nobody registered
  // stops the program ("<kind> no support"). A manager is opened once.
  pub::Status init(std::string_view root, std::string_view kind);

  pub::Result<std::shared_ptr<dbpub::IKvDb>> Select(std::string_view name, bool mustExist) override;
  pub::Result<uint64_t> RangeDB(std::string_view name, const dbpub::RangeDBFunc& fn) override;
  pub::Result<uint64_t> RangeUpdateInfo(std::string_view name, uint64_t from, uint64_t to,
                                        const dbpub::RangeUpdateFunc& fn) override;
  // Closes the opened kind; a manager never opened has nothing to close.
  pub::Status Close() override;
  // Passed to the opened kind; a kind without counters answers ErrToBeContinued.
  pub::Status SetLastSeq(std::string_view name, uint64_t seq) override;
  pub::Status SetRestoreSeq(std::string_view name, uint64_t seq) override;

  // The opened kind (null before init).
  const std::shared_ptr<dbpub::IDBMangaer>& Kind() const { return db_; }

 private:
  std::shared_ptr<dbpub::IDBMangaer> db_;
  bool closed_ = false;
};

}  // namespace tavmira::mimei::mmdb
