// A logical database of the level store: its keys live in the shared engine under the
// varint of its index.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mimei/mmdb/dbpub/dbpub.h"

namespace tavmira::mimei::mmdb::level {

class Level;

class DB : public dbpub::IKvDb,
           public dbpub::LastSeqGetter,
           public dbpub::ChangeSnapshotter,
           public dbpub::BlindWriter,
           public dbpub::LargeWriter,
           public dbpub::ScopedOpener,
           public dbpub::ReadPageReleaser {
 public:
  DB(Level* l, std::string keyHead, std::string name, uint64_t index)
      : l_(l), keyHead_(std::move(keyHead)), DBName(std::move(name)), dbIndex_(index) {}

  pub::Result<std::optional<std::string>> Get(std::string_view key) override;
  std::unique_ptr<dbpub::IIterator> NewIterator(std::string_view start,
                                                std::string_view limit) override;
  pub::Status Delete(std::string_view key) override;
  pub::Status Put(std::string_view key, std::string_view value) override;
  // Deleted entries of the batch are deleted, not stored empty.
  pub::Status Write(const dbpub::BatchPuter& batch) override;
  // One record through the engine's write, which numbers it and logs its change as the
  // commit of a transaction does; a value too large for the journal takes the same
  // large-batch route.
  pub::Status BlindPut(std::string_view key, std::string_view value) override;
  // Through the engine's large-batch transaction: its records spill into tables as they come
  // and the manifest names all of them at the commit, or none.
  pub::Status WriteLarge(const std::function<pub::Status(dbpub::IKvDbApi& w)>& fill) override;
  // The engine's snapshot seen through the prefix.
  pub::Result<std::unique_ptr<dbpub::ISnapshot>> NewSnapshot() override;
  // The engine's optimistic transaction over this database's keys (its prefix).
  pub::Result<std::unique_ptr<dbpub::IKvTx>> OpenTransaction(bool readOnly) override;
  // The same without keeping the Level alive.
  pub::Result<std::unique_ptr<dbpub::ISnapshot>> NewScopedSnapshot() override;
  pub::Result<std::unique_ptr<dbpub::IKvTx>> OpenScopedTransaction(bool readOnly) override;
  pub::Result<uint64_t> GetLastSeq() override;
  // Mappings are the process's: every mapped table is released, not only this database's.
  void ReleaseReadPages() override;
  // One engine snapshot for the keys and the change log of this database.
  pub::Result<std::unique_ptr<dbpub::IChangeSnapshot>> NewChangeSnapshot() override;

  uint64_t Index() const { return dbIndex_; }
  const std::string& KeyHead() const { return keyHead_; }

 private:
  std::string key(std::string_view k) const { return keyHead_ + std::string(k); }
  Level* l_;
  const std::string keyHead_;

 public:
  const std::string DBName;

 private:
  const uint64_t dbIndex_;
};

}  // namespace tavmira::mimei::mmdb::level
