// A writer into a string, for the tests of what the table layer writes.
#pragma once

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

}  // namespace tavmira::platform::table
