// A batch for tests that keeps every operation in the order given, a key written twice
// included, so that a store's own rule for repeated keys is what the test sees.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mimei/mmdb/dbpub/dbpub.h"

namespace tavmira::mimei::mmdb::dbpub::memtest {

class OrderedBatch : public BatchPuter {
 public:
  void Delete(std::string_view k) override { e_.emplace_back(std::string(k), std::nullopt); }
  void Put(std::string_view k, std::string v) override {
    e_.emplace_back(std::string(k), std::move(v));
  }
  Status Range(const std::function<Status(std::string_view, const std::optional<std::string>&)>& fn)
      const override {
    for (const auto& [k, v] : e_)
      if (auto st = fn(k, v); !st) return st;
    return {};
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> e_;  // in the order given
};

}  // namespace tavmira::mimei::mmdb::dbpub::memtest
