// The database contract's out-of-line parts: data type names, batches, and the registry
// of store kinds that opens a database manager by kind.
#include "mimei/mmdb/dbpub/dbpub.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pub/err.h"

namespace tavmira::mimei::mmdb::dbpub {

std::string_view String(DataType t) {
  switch (t) {
    case DataType::KV:
      return "KV";
    case DataType::LIST:
      return "LIST";
    case DataType::HASH:
      return "HASH";
    case DataType::SET:
      return "SET";
    case DataType::ZSET:
      return "ZSET";
  }
  return "unknown";
}

void Batch::Delete(std::string_view key) { kv_.insert_or_assign(std::string(key), std::nullopt); }

void Batch::Put(std::string_view key, std::string value) {
  kv_.insert_or_assign(std::string(key), std::move(value));
}

Status Batch::Range(
    const std::function<Status(std::string_view key, const std::optional<std::string>& value)>& fn)
    const {
  for (const auto& [k, v] : kv_) {
    if (auto s = fn(k, v); !s) return s;
  }
  return {};
}

namespace {

// Filled by the start-up steps of the store packages before any task runs, read without a
// lock afterwards; so no mutex.
std::unordered_map<std::string, FuncOpenDatabase>& Engines() {
  static std::unordered_map<std::string, FuncOpenDatabase> engines;
  return engines;
}

}  // namespace

void RegisterDBEngine(std::string_view kind, FuncOpenDatabase open) {
  auto [it, fresh] = Engines().try_emplace(std::string(kind), std::move(open));
  if (!fresh) pub::Fatal(std::string(kind) + " already registered");
}

Result<std::shared_ptr<IDBMangaer>> OpenDBMangaer(std::string_view kind, std::string_view path) {
  auto it = Engines().find(std::string(kind));
  if (it == Engines().end()) pub::Fatal(std::string(kind) + " no support");
  return it->second(path);
}

}  // namespace tavmira::mimei::mmdb::dbpub
