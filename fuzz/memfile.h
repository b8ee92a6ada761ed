// A table-layer file held in memory, for harnesses that read the bytes as a file.
#pragma once

#include <cstring>
#include <string_view>

#include "platform/table/storage.h"

namespace tavmira::fuzz {

class MemReader : public platform::table::Reader {
 public:
  explicit MemReader(std::string_view s) : s_(s) {}
  pub::Result<size_t> ReadAt(char* b, size_t n, uint64_t off) override {
    if (off >= s_.size()) return size_t(0);
    size_t k = std::min<size_t>(n, s_.size() - off);
    std::memcpy(b, s_.data() + off, k);
    return k;
  }
  pub::Result<size_t> Read(char* b, size_t n) override {
    auto r = ReadAt(b, n, pos_);
    pos_ += *r;
    return r;
  }
  pub::Result<uint64_t> Size() override { return s_.size(); }
  pub::Status Close() override { return {}; }

 private:
  std::string_view s_;
  uint64_t pos_ = 0;
};

}  // namespace tavmira::fuzz
