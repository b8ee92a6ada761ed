// The bytewise key order of tables and its short separators and successors, which keep
// the index blocks small.
#include "platform/table/comparer.h"

#include <algorithm>

namespace tavmira::platform::table {
namespace {

class Bytewise : public Comparer {
 public:
  int Compare(std::string_view a, std::string_view b) const override {
    int r = a.compare(b);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
  }
  std::string_view Name() const override { return "leveldb.BytewiseComparator"; }
  void OrderPrefix(std::string_view key, uint64_t out[2]) const override {
    BytesPrefix16(key, out);
  }
  bool Separator(std::string* dst, std::string_view a, std::string_view b) const override {
    size_t n = std::min(a.size(), b.size()), i = 0;
    while (i < n && a[i] == b[i]) i++;
    if (i >= n) return false;  // one is a prefix of the other
    uint8_t c = static_cast<uint8_t>(a[i]);
    if (c < 0xff && c + 1 < static_cast<uint8_t>(b[i])) {
      dst->append(a.substr(0, i));
      dst->push_back(static_cast<char>(c + 1));
      return true;
    }
    return false;
  }
  bool Successor(std::string* dst, std::string_view b) const override {
    for (size_t i = 0; i < b.size(); i++) {
      uint8_t c = static_cast<uint8_t>(b[i]);
      if (c != 0xff) {
        dst->append(b.substr(0, i));
        dst->push_back(static_cast<char>(c + 1));
        return true;
      }
    }
    return false;
  }
};

}  // namespace

const Comparer* BytewiseComparer() {
  static const Bytewise b;
  return &b;
}

}  // namespace tavmira::platform::table
