// A storage for the engine's tests that passes every call on to another: the tests'
// fault-injecting storages derive from it and override what they change.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "leveldb/storage.h"

namespace tavmira::leveldb {

// The wrapped storage is closed by its owner.
class PassStorage : public ptable::Storage {
 public:
  explicit PassStorage(ptable::Storage* s) : s_(s) {}
  pub::Result<std::unique_ptr<ptable::Locker>> Lock() override { return s_->Lock(); }
  void Log(std::string_view line) override { s_->Log(line); }
  pub::Status SetMeta(ptable::FileDesc fd) override { return s_->SetMeta(fd); }
  pub::Result<ptable::FileDesc> GetMeta() override { return s_->GetMeta(); }
  pub::Result<std::vector<ptable::FileDesc>> List(int mask) override { return s_->List(mask); }
  pub::Result<std::unique_ptr<ptable::Reader>> Open(ptable::FileDesc fd) override {
    return s_->Open(fd);
  }
  pub::Result<std::unique_ptr<ptable::Writer>> Create(ptable::FileDesc fd) override {
    return s_->Create(fd);
  }
  pub::Status Remove(ptable::FileDesc fd) override { return s_->Remove(fd); }
  pub::Status Rename(ptable::FileDesc a, ptable::FileDesc b) override { return s_->Rename(a, b); }
  pub::Status Close() override { return {}; }

 protected:
  ptable::Storage* s_;
};

}  // namespace tavmira::leveldb
