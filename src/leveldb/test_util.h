// Helpers of the engine's tests: a scratch directory removed before and after, opening with
// a hook, and small options.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "leveldb/batch.h"
#include "leveldb/db.h"
#include "platform/table/journal.h"

namespace tavmira::leveldb {

struct Dir {
  std::string path;
  explicit Dir(const std::string& name) {
    path = (std::filesystem::temp_directory_path() /
            ("tavmira_db_" + name + "_" + std::to_string(::getpid())))
               .string();
    std::filesystem::remove_all(path);
  }
  ~Dir() { std::filesystem::remove_all(path); }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // Names and sizes of the files with the suffix.
  std::map<std::string, uintmax_t> Files(const std::string& suffix) const {
    std::map<std::string, uintmax_t> out;
    if (!std::filesystem::exists(path)) return out;
    for (auto& e : std::filesystem::directory_iterator(path)) {
      auto n = e.path().filename().string();
      if (!n.ends_with(suffix)) continue;
      // The engine may remove the file between the listing and this look.
      std::error_code ec;
      auto size = std::filesystem::file_size(e.path(), ec);
      if (!ec) out[n] = size;
    }
    return out;
  }
  // Bytes of the records the journals hold (a live journal's file has room after them).
  uintmax_t JournalBytes() const {
    uintmax_t n = 0;
    for (auto& [name, size] : Files(".log")) {
      auto r = ptable::OpenFileReader(path + "/" + name);
      EXPECT_TRUE(r) << name;
      if (!r) continue;
      ptable::JournalReader jr(r->get(), nullptr, true, true);
      for (auto rec = jr.Next(); rec; rec = jr.Next()) n += rec->size();
    }
    return n;
  }
  // Journal file names in order.
  std::vector<std::string> Journals() const {
    std::vector<std::string> out;
    for (auto& [n, size] : Files(".log")) out.push_back(n);
    return out;
  }
  // The engine's log text.
  std::string Log() const {
    std::ifstream f(path + "/LOG");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

inline std::unique_ptr<DB> MustOpen(const std::string& path, const opt::Options* o,
                                    LevelHooker* h) {
  auto r = OpenFileWithHooker(path, o, h);
  EXPECT_TRUE(r) << r.error().Error_();
  return r ? std::move(*r) : nullptr;
}

// A 16 KiB write buffer, no write slow-down or pause, no compression.
inline opt::Options Small() {
  opt::Options o;
  o.WriteBuffer = 16 * 1024;
  o.WriteL0SlowdownTrigger = 1000;
  o.WriteL0PauseTrigger = 1000;
  o.Compression = opt::NoCompression;
  return o;
}

}  // namespace tavmira::leveldb
