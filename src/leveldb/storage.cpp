// The engine's storage wrapper: opens and creates files through the host storage and counts
// the bytes they read and write.
#include "leveldb/storage.h"

namespace tavmira::leveldb {

// Open and Create take a file from the wrapped storage and return it inside a reader or writer
// that forwards each call and adds the bytes moved to the two atomic counters of iStorage. A
// failed read or write adds nothing. Each wrapper owns its file but holds only a raw pointer to
// the iStorage, which must therefore outlive every file it gave out.
class iStorageReader : public ptable::Reader {
 public:
  iStorageReader(std::unique_ptr<ptable::Reader> r, iStorage* s) : r_(std::move(r)), s_(s) {}
  pub::Result<size_t> ReadAt(char* buf, size_t n, uint64_t off) override {
    auto r = r_->ReadAt(buf, n, off);
    // A short read counts what arrived, not what was asked for: 100 bytes returned for n = 4096
    // adds 100.
    if (r) s_->read_ += *r;
    return r;
  }
  pub::Result<size_t> Read(char* buf, size_t n) override {
    auto r = r_->Read(buf, n);
    if (r) s_->read_ += *r;
    return r;
  }
  pub::Result<uint64_t> Size() override { return r_->Size(); }
  pub::Status Close() override { return r_->Close(); }
  std::string_view Mapped() const override { return r_->Mapped(); }
  // Bytes taken from the Mapped view never pass through ReadAt or Read, so they reach the counter
  // only here.
  void NoteMappedRead(size_t n) override { s_->read_ += n; }

 private:
  std::unique_ptr<ptable::Reader> r_;
  iStorage* s_;
};

class iStorageWriter : public ptable::Writer {
 public:
  iStorageWriter(std::unique_ptr<ptable::Writer> w, iStorage* s) : w_(std::move(w)), s_(s) {}
  pub::Status Write(std::string_view d) override {
    auto st = w_->Write(d);
    if (st) s_->write_ += d.size();
    return st;
  }
  pub::Status Sync() override { return w_->Sync(); }
  pub::Status Close() override { return w_->Close(); }
  pub::Result<char*> Room(size_t n) override { return w_->Room(n); }
  // Bytes placed directly into the buffer from Room bypass Write and are counted here instead.
  void Appended(size_t n) override {
    w_->Appended(n);
    s_->write_ += n;
  }

 private:
  std::unique_ptr<ptable::Writer> w_;
  iStorage* s_;
};

pub::Result<std::unique_ptr<ptable::Reader>> iStorage::Open(ptable::FileDesc fd) {
  auto r = s_->Open(fd);
  if (!r) return pub::Fail(r.error());
  return std::unique_ptr<ptable::Reader>(new iStorageReader(std::move(*r), this));
}

pub::Result<std::unique_ptr<ptable::Writer>> iStorage::Create(ptable::FileDesc fd) {
  auto w = s_->Create(fd);
  if (!w) return pub::Fail(w.error());
  return std::unique_ptr<ptable::Writer>(new iStorageWriter(std::move(*w), this));
}

}  // namespace tavmira::leveldb
