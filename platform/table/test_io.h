// A writer into a string and a reader from one, for the tests of what the table layer writes
// and reads back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/table/storage.h"

namespace tavmira::platform::table {

class StrWriter : public Writer {
 public:
  explicit StrWriter(std::string* s) : s_(s) {}
  Status Write(std::string_view d) override {
    s_->append(d);
    return {};
  }
  Status Sync() override { return {}; }
  Status Close() override { return {}; }
  std::string* s_;
};

// A reader from a string (StrWriter writes into one).
class StrReader : public Reader {
 public:
  explicit StrReader(const std::string* s) : s_(s) {}
  Result<size_t> ReadAt(char* b, size_t n, uint64_t off) override {
    reads++;
    if (off >= s_->size()) return size_t(0);
    size_t k = std::min(n, s_->size() - off);
    memcpy(b, s_->data() + off, k);
    bytes += k;
    return k;
  }
  Result<size_t> Read(char* b, size_t n) override {
    auto r = ReadAt(b, n, pos_);
    pos_ += *r;
    return r;
  }
  Result<uint64_t> Size() override { return s_->size(); }
  Status Close() override { return {}; }
  const std::string* s_;
  uint64_t pos_ = 0;
  int reads = 0;
  uint64_t bytes = 0;
};

}  // namespace tavmira::platform::table
