// The server's database manager: the database directory and the store kind opened in it.
#include "mimei/mmdb/mmdb.h"

#include <fmt/core.h>

#include <filesystem>
#include <system_error>

#include "log/log.h"
#include "mimei/mmdb/boltdb/boltdb.h"
#include "mimei/mmdb/level/level.h"

namespace tavmira::mimei::mmdb {

namespace {

// The static pointer is set at the first call and keeps the logger alive from then on.
log::Logger& Log() {
  static const std::shared_ptr<log::Logger> l = log::GetPackageLogger("[mmdb]");
  return *l;
}

}  // namespace

// A destructor cannot report a failure, so the result is dropped; after an explicit Close this
// does nothing.
MMDbMangaer::~MMDbMangaer() { (void)Close(); }

pub::Status MMDbMangaer::init(std::string_view root, std::string_view kind) {
  Log().Debug("MMDbMangaer.init");
  // Close leaves db_ set, so a closed manager cannot be opened again either.
  if (db_) return pub::FailText("MMDbMangaer.init: already open");
  // The kinds this program offers, entered even when the linker kept no start-up step.
  level::Register();
  boltdb::Register();
  std::filesystem::path dir = std::filesystem::path(std::string(root)) / kMMDbDir;
  std::error_code ec;
  // An existing directory is no error; a plain file somewhere on the path is.
  std::filesystem::create_directories(dir, ec);
  if (ec) return pub::FailText(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  auto m = dbpub::OpenDBMangaer(kind, dir.string());
  if (!m) {
    Log().Error("MMDbMangaer.init err=%s", m.error());
    return pub::Fail(m.error());
  }
  // Set only on success: after a failed init the other methods still answer ErrMangaerNotOpen, and
  // init may be tried again.
  db_ = std::move(*m);
  return {};
}

pub::Result<std::shared_ptr<dbpub::IKvDb>> MMDbMangaer::Select(std::string_view name,
                                                               bool mustExist) {
  if (!db_) return pub::Fail(ErrMangaerNotOpen);
  return db_->Select(name, mustExist);
}

pub::Result<uint64_t> MMDbMangaer::RangeDB(std::string_view name, const dbpub::RangeDBFunc& fn) {
  if (!db_) return pub::Fail(ErrMangaerNotOpen);
  return db_->RangeDB(name, fn);
}

pub::Result<uint64_t> MMDbMangaer::RangeUpdateInfo(std::string_view name, uint64_t from,
                                                   uint64_t to, const dbpub::RangeUpdateFunc& fn) {
  if (!db_) return pub::Fail(ErrMangaerNotOpen);
  return db_->RangeUpdateInfo(name, from, to, fn);
}

pub::Status MMDbMangaer::Close() {
  if (!db_ || closed_) return {};
  // Set before the store is closed, so a Close that failed is not repeated by a second call or the
  // destructor.
  closed_ = true;
  return db_->Close();
}

pub::Status MMDbMangaer::SetLastSeq(std::string_view name, uint64_t seq) {
  if (!db_) return pub::Fail(ErrMangaerNotOpen);
  // Counters are an optional interface of a kind; the cast gives null for one that lacks it, such
  // as bolt.
  auto* s = dynamic_cast<dbpub::LastSeqSetter*>(db_.get());
  if (!s) return pub::Fail(pub::ErrToBeContinued);
  return s->SetLastSeq(name, seq);
}

pub::Status MMDbMangaer::SetRestoreSeq(std::string_view name, uint64_t seq) {
  if (!db_) return pub::Fail(ErrMangaerNotOpen);
  auto* s = dynamic_cast<dbpub::RestoreSeqSetter*>(db_.get());
  if (!s) return pub::Fail(pub::ErrToBeContinued);
  return s->SetRestoreSeq(name, seq);
}

}  // namespace tavmira::mimei::mmdb
