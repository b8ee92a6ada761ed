// Key order of tables and memory tables, with the short separators that index blocks use.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tavmira::platform::table {

class Comparer {
 public:
  virtual ~Comparer() = default;
  virtual int Compare(std::string_view a, std::string_view b) const = 0;
  virtual std::string_view Name() const = 0;
  // Appends to dst a key k with a <= k < b that is shorter than a, and returns true; false
  // (dst unchanged) when there is none.
  virtual bool Separator(std::string* dst, std::string_view a, std::string_view b) const = 0;
  // Appends to dst a short key k >= b and returns true; false when there is none.
  virtual bool Successor(std::string* dst, std::string_view b) const = 0;
  // Two numbers whose order (the first, then the second) agrees with the keys' wherever the
  // pairs differ (for byte order, the first sixteen bytes, zero-padded): a search compares
  // them before the keys themselves. By default zeros for every key, which leaves every
  // decision to Compare.
  virtual void OrderPrefix(std::string_view key, uint64_t out[2]) const {
    (void)key;
    out[0] = out[1] = 0;
  }
};

// Bytes at..at+7 of s, zero-padded, as a big-endian number: ordered as the bytes are.
inline uint64_t BytesPrefix(std::string_view s, size_t at = 0) {
  if (at <= s.size() && s.size() - at >= 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + at, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
  }
  uint64_t p = 0;
  for (size_t i = 0; i < 8 && at + i < s.size(); i++)
    p |= uint64_t(static_cast<uint8_t>(s[at + i])) << (56 - 8 * i);
  return p;
}
inline void BytesPrefix16(std::string_view s, uint64_t out[2]) {
  out[0] = BytesPrefix(s, 0);
  out[1] = BytesPrefix(s, 8);
}

// Plain byte order, named "leveldb.BytewiseComparator".
const Comparer* BytewiseComparer();

}  // namespace tavmira::platform::table
