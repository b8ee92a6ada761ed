// Key order of tables and memory tables, with the short separators that index blocks use.
#pragma once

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
};

// Plain byte order, named "leveldb.BytewiseComparator".
const Comparer* BytewiseComparer();

}  // namespace tavmira::platform::table
