// Table writer and reader throughput over an in-memory file.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstring>

#include "platform/table/filter.h"
#include "platform/table/table.h"

namespace ptable = tavmira::platform::table;

namespace {

// Builds a table of 100,000 entries into a string and times both the building and the reading
// back, with no disk involved. Build drives a TableWriter whose output StrWriter appends to the
// string. BM_Write times that whole call, while BM_IterateAndFind builds once before its timed
// loop and reads through StrReader. Both adapters hold raw pointers, so the string must outlive
// them.
class StrWriter : public ptable::Writer {
 public:
  explicit StrWriter(std::string* s) : s_(s) {}
  tavmira::pub::Status Write(std::string_view d) override {
    s_->append(d);
    return {};
  }
  tavmira::pub::Status Sync() override { return {}; }
  tavmira::pub::Status Close() override { return {}; }
  std::string* s_;
};

class StrReader : public ptable::Reader {
 public:
  explicit StrReader(const std::string* s) : s_(s) {}
  tavmira::pub::Result<size_t> ReadAt(char* b, size_t n, uint64_t off) override {
    // An offset at or past the end reads zero bytes, and returning here keeps the unsigned
    // subtraction below from wrapping. With 10 bytes stored, n = 8 at off = 6 copies 4.
    if (off >= s_->size()) return size_t(0);
    size_t k = std::min(n, s_->size() - off);
    std::memcpy(b, s_->data() + off, k);
    return k;
  }
  tavmira::pub::Result<size_t> Read(char*, size_t) override { return size_t(0); }
  tavmira::pub::Result<uint64_t> Size() override { return s_->size(); }
  tavmira::pub::Status Close() override { return {}; }
  const std::string* s_;
};

constexpr int kEntries = 100000;

std::string Build(ptable::BlockCompression c, const ptable::FilterPolicy* f) {
  std::string file;
  file.reserve(16 << 20);  // the in-memory file, not the writer, should not dominate
  StrWriter w(&file);
  ptable::WriterOptions o;
  o.Filter = f;
  o.Compression = c;
  ptable::TableWriter tw(&w, o);
  std::string value(100, 'v');
  // Zero padding makes byte order match numeric order, so keys arrive ascending: key00000009
  // precedes key00000010, while an unpadded key9 would sort after key10.
  for (int i = 0; i < kEntries; i++) (void)tw.Append(fmt::format("key{:08d}", i), value);
  (void)tw.Close();
  return file;
}

void BM_Write(benchmark::State& st) {
  auto bloom = ptable::NewBloomFilter(10);
  auto c = st.range(0) ? ptable::BlockCompression::Snappy : ptable::BlockCompression::None;
  for (auto _ : st) benchmark::DoNotOptimize(Build(c, st.range(1) ? bloom.get() : nullptr));
  st.SetItemsProcessed(st.iterations() * kEntries);
}
// The first argument selects Snappy, the second the Bloom filter: {1, 1} uses both, {0, 0}
// neither.
BENCHMARK(BM_Write)->Args({0, 1})->Args({1, 1})->Args({0, 0});

void BM_IterateAndFind(benchmark::State& st) {
  auto bloom = ptable::NewBloomFilter(10);
  std::string file = Build(ptable::BlockCompression::None, bloom.get());
  ptable::ReaderOptions ro;
  ro.Filter = bloom.get();
  auto t = ptable::TableReader::Open(std::make_unique<StrReader>(&file),
                                     static_cast<int64_t>(file.size()),
                                     ptable::FileDesc(ptable::TypeTable, 1),
                                     std::make_shared<ptable::Cache>(8 << 20), 1, nullptr, ro);
  int i = 0;
  for (auto _ : st) {
    if (st.range(0) == 0) {
      auto it = (*t)->NewIterator(nullptr, {});
      int n = 0;
      for (bool ok = it->First(); ok; ok = it->Next()) n++;
      benchmark::DoNotOptimize(n);
    } else {
      auto r = (*t)->Find(fmt::format("key{:08d}", (i++ * 7919) % kEntries), true, {}, false);
      benchmark::DoNotOptimize(r);
    }
  }
}
// Arg 0 scans the whole table per iteration, Arg 1 does one lookup, so their times differ in unit.
BENCHMARK(BM_IterateAndFind)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
