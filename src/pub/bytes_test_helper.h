// Byte texts and scratch folders the pub tests share.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/value/value.h"

namespace tavmira::pub::pubtest {

using platform::value::Bytes;

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A fresh folder under the system's temporary one, removed with what it holds.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& prefix = "pubtest") {
    path = std::filesystem::temp_directory_path() /
           (prefix + std::to_string(getpid()) + "_" + std::to_string(rand()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

}  // namespace tavmira::pub::pubtest
