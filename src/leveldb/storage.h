// The engine's storage wrapper: every other operation passes through, and the bytes read
// and written by its files are counted for the I/O statistics.
#pragma once

#include <atomic>
#include <memory>

#include "platform/table/storage.h"

namespace tavmira::leveldb {

namespace ptable = tavmira::platform::table;

class iStorage : public ptable::Storage {
 public:
  explicit iStorage(ptable::Storage* s) : s_(s) {}
  pub::Result<std::unique_ptr<ptable::Locker>> Lock() override { return s_->Lock(); }
  void Log(std::string_view line) override { s_->Log(line); }
  pub::Status SetMeta(ptable::FileDesc fd) override { return s_->SetMeta(fd); }
  pub::Result<ptable::FileDesc> GetMeta() override { return s_->GetMeta(); }
  pub::Result<std::vector<ptable::FileDesc>> List(int mask) override { return s_->List(mask); }
  pub::Result<std::unique_ptr<ptable::Reader>> Open(ptable::FileDesc fd) override;
  pub::Result<std::unique_ptr<ptable::Writer>> Create(ptable::FileDesc fd) override;
  pub::Status Remove(ptable::FileDesc fd) override { return s_->Remove(fd); }
  pub::Status Rename(ptable::FileDesc a, ptable::FileDesc b) override { return s_->Rename(a, b); }
  // The wrapped storage is closed by its owner.
  pub::Status Close() override { return {}; }

  uint64_t reads() const { return read_.load(); }
  uint64_t writes() const { return write_.load(); }
  ptable::Storage* base() const { return s_; }

 private:
  friend class iStorageReader;
  friend class iStorageWriter;
  ptable::Storage* s_;
  std::atomic<uint64_t> read_{0}, write_{0};
};

}  // namespace tavmira::leveldb
