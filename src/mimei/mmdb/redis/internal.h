// Helpers shared by the data types of the package.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "log/log.h"
#include "mimei/mmdb/dbpub/iterator.h"
#include "mimei/mmdb/redis/redis.h"

namespace tavmira::mimei::mmdb::redis::detail {

using pub::Fail;

log::Logger& Logger();

inline Status CheckKey(std::string_view key) {
  if (key.empty() || key.size() > MaxKeySize) return Fail(ErrKeySize);
  return {};
}
inline Status CheckValue(std::string_view v) {
  if (v.size() > MaxValueSize) return Fail(ErrValueSize);
  return {};
}

// code, the key's length as 2 bytes big-endian, the key.
std::string ElemPrefix(uint8_t code, std::string_view key);
// code followed by the key.
std::string MetaKey(uint8_t code, std::string_view key);

// The size-counter rule: adds delta to the 8-byte counter under sizeKey; a sum below 1
// deletes the record and gives 0.
Result<int64_t> IncrSize(IKvDbApi& v, std::string_view sizeKey, int64_t delta);

// Walks the keys of [start, limit) forward, calling fn(key, value) until it returns false or
// an error. The iterator is released on every way out.
template <class F>
Status WalkRange(IKvDbApi& v, std::string_view start, std::string_view limit, F&& fn) {
  auto it = v.NewIterator(start, limit);
  for (bool ok = it->First(); ok; ok = it->Next()) {
    Result<bool> r = fn(it->Key(), it->Value());
    if (!r) return Fail(r.error());
    if (!*r) break;
  }
  if (auto e = it->Error()) return Fail(e);
  return {};
}

// Records under a prefix, forward.
template <class F>
Status WalkPrefix(IKvDbApi& v, const std::string& prefix, F&& fn) {
  return WalkRange(v, prefix, dbpub::AfterBytes(prefix), std::forward<F>(fn));
}

}  // namespace tavmira::mimei::mmdb::redis::detail
