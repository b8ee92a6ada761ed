// Helpers shared by the data types of the package.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Deletes the records of [start, limit), then metaKey; the number of records deleted. The
// keys are gathered first so that no iterator is open while deleting.
Result<int64_t> DeleteItems(IKvDbApi& v, std::string_view start, std::string_view limit,
                            std::string_view metaKey);

// What fn returned in the body run by work (a view or a transaction, perhaps retried).
template <class T, class Work, class Fn>
Result<T> ResultOf(Work&& work, Fn&& fn) {
  T out{};
  auto s = work([&](IKvDbApi& v) -> Status {
    auto r = fn(v);
    if (!r) return Fail(r.error());
    out = std::move(*r);
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

// The Clear of one key of a type: del(v, key) in a transaction of work; what del removed.
template <class Work, class Del>
Result<int64_t> ClearKey(Work&& work, std::string_view key, Del&& del) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  return ResultOf<int64_t>(work, [&](IKvDbApi& v) { return del(v, key); });
}

// The keys given, each once, in the order of their first appearance.
std::vector<std::string> Distinct(const std::vector<std::string>& keys);

// Every key of the list tested before anything is written, so that a refused command changes
// nothing, also inside an explicit transaction.
inline Status CheckKeys(const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    if (auto s = CheckKey(k); !s) return s;
  }
  return {};
}

// The Mclear of a type: every key checked, then each cleared once, in one transaction of
// work; the number of keys given, a key given twice counted twice.
template <class Work, class Del>
Result<int64_t> ClearKeys(Work&& work, const std::vector<std::string>& keys, Del&& del) {
  if (auto c = CheckKeys(keys); !c) return Fail(c.error());
  auto once = Distinct(keys);
  auto s = work([&](IKvDbApi& v) -> Status {
    for (const auto& k : once) {
      if (auto r = del(v, k); !r) return Fail(r.error());
    }
    return {};
  });
  if (!s) return Fail(s.error());
  return int64_t(keys.size());
}

// 1 when the record under recordKey of the checked key exists, else 0, read in work.
template <class Work>
Result<int64_t> KeyExists(Work&& work, std::string_view key, std::string_view recordKey) {
  if (auto s = CheckKey(key); !s) return Fail(s.error());
  int64_t n = 0;
  auto s = work([&](IKvDbApi& v) -> Status {
    auto r = v.Get(recordKey);
    if (!r) return Fail(r.error());
    n = *r ? 1 : 0;
    return {};
  });
  if (!s) return Fail(s.error());
  return n;
}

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

namespace tavmira::mimei::mmdb::redis {

template <class T>
Result<T> RedisDb::readResult(const std::function<Result<T>(IKvDbApi&)>& fn) {
  return detail::ResultOf<T>([this](const Body& b) { return doReadWork(b); }, fn);
}
template <class T>
Result<T> RedisDb::writeResult(const std::function<Result<T>(IKvDbApi&)>& fn) {
  return detail::ResultOf<T>([this](const Body& b) { return doWriteWork(b); }, fn);
}

}  // namespace tavmira::mimei::mmdb::redis
