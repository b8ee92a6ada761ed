// A scratch engine directory for the engine's tests, removed before and after.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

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
      if (n.ends_with(suffix)) out[n] = std::filesystem::file_size(e.path());
    }
    return out;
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

}  // namespace tavmira::leveldb
