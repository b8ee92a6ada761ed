// Key order of tables and memory tables, with the short separators that index blocks use.
#pragma once

#include <cstdint>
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
  // A number whose order agrees with the keys' wherever two numbers differ (for byte order,
  // the first eight bytes, zero-padded): a search compares it before the keys themselves.
  // By default 0 for every key, which leaves every decision to Compare.
  virtual uint64_t OrderPrefix(std::string_view key) const {
    (void)key;
    return 0;
  }
};

// The first eight bytes of s, zero-padded, as a big-endian number: ordered as the bytes are.
inline uint64_t BytesPrefix(std::string_view s) {
  uint64_t p = 0;
  size_t n = s.size() < 8 ? s.size() : 8;
  for (size_t i = 0; i < n; i++) p |= uint64_t(static_cast<uint8_t>(s[i])) << (56 - 8 * i);
  return p;
}

// Plain byte order, named "leveldb.BytewiseComparator".
const Comparer* BytewiseComparer();

}  // namespace tavmira::platform::table
