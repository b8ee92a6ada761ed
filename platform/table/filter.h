// Filter policies of tables; the bloom filter is LevelDB's "leveldb.BuiltinBloomFilter",
// byte for byte.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavmira::platform::table {

class FilterGenerator {
 public:
  virtual ~FilterGenerator() = default;
  virtual void Add(std::string_view key) = 0;
  // Appends the filter of the keys added since the last call to dst.
  virtual void Generate(std::string* dst) = 0;
};

class FilterPolicy {
 public:
  virtual ~FilterPolicy() = default;
  virtual std::string_view Name() const = 0;
  // False only when key was surely not added to the filter.
  virtual bool Contains(std::string_view filter, std::string_view key) const = 0;
  virtual std::unique_ptr<FilterGenerator> NewGenerator() const = 0;
};
using FilterPtr = std::shared_ptr<const FilterPolicy>;

FilterPtr NewBloomFilter(int bitsPerKey);

// LevelDB's hash of the bloom filter.
uint32_t BloomHash(std::string_view data);

// The filter block of a table: one filter per 2 KiB of data-block offsets.
class FilterBlockWriter {
 public:
  explicit FilterBlockWriter(const FilterPolicy* p) : gen_(p->NewGenerator()) {}
  void StartBlock(uint64_t blockOffset);
  void Add(std::string_view key);
  std::string Finish();

 private:
  void Generate();
  std::unique_ptr<FilterGenerator> gen_;
  size_t pendingKeys_ = 0;
  std::string data_;
  std::vector<uint32_t> offsets_;
};

class FilterBlockReader {
 public:
  // contents must outlive the reader; a malformed block answers "may contain" for all keys.
  FilterBlockReader(const FilterPolicy* p, std::string_view contents);
  bool Contains(uint64_t blockOffset, std::string_view key) const;

 private:
  const FilterPolicy* p_;
  std::string_view data_;
  const char* offsets_ = nullptr;
  size_t num_ = 0;
  int baseLg_ = 0;
};

}  // namespace tavmira::platform::table
