// The pool of block-read buffers: buffers handed out by size, taken back for reuse, and
// dropped once the pool is closed.
#include "platform/table/bufpool.h"

#include <fmt/format.h>

namespace tavmira::platform::table {

std::string BufferPool::Get(size_t n) {
  get_++;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (size_t i = free_.size(); i-- > 0;) {
      if (free_[i].capacity() >= n) {
        std::string b = std::move(free_[i]);
        free_.erase(free_.begin() + static_cast<long>(i));
        hit_++;
        b.resize(n);
        return b;
      }
    }
  }
  miss_++;
  std::string b;
  b.reserve(n < baseline_ ? baseline_ : n);
  b.resize(n);
  return b;
}

void BufferPool::Put(std::string b) {
  put_++;
  // Very large buffers are not worth keeping.
  if (b.capacity() > 4 * baseline_ + (1 << 20)) return;
  std::lock_guard<std::mutex> g(mu_);
  if (closed_ || free_.size() >= kKeep) return;
  free_.push_back(std::move(b));
}

void BufferPool::Close() {
  std::lock_guard<std::mutex> g(mu_);
  closed_ = true;
  free_.clear();
}

std::string BufferPool::String() const {
  size_t n;
  {
    std::lock_guard<std::mutex> g(mu_);
    n = free_.size();
  }
  return fmt::format("BufferPool{{B·{} Z·{} G·{} P·{} H·{} M·{}}}", baseline_, n, get_.load(),
                     put_.load(), hit_.load(), miss_.load());
}

}  // namespace tavmira::platform::table
