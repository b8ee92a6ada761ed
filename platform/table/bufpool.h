// A pool of byte buffers for block reads, so that reads reuse their room.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tavmira::platform::table {

class BufferPool {
 public:
  explicit BufferPool(size_t baseline) : baseline_(baseline) {}
  // A buffer of n bytes (contents unspecified).
  std::string Get(size_t n);
  // Gives a buffer back; dropped when the pool is closed or full.
  void Put(std::string b);
  void Close();
  std::string String() const;

 private:
  static constexpr size_t kKeep = 64;
  size_t baseline_;
  mutable std::mutex mu_;  // guards free_ and closed_
  std::vector<std::string> free_;
  bool closed_ = false;
  std::atomic<uint64_t> get_{0}, put_{0}, hit_{0}, miss_{0};
};

}  // namespace tavmira::platform::table
