// Tests of tables written and read back with and without filters, the iterators that walk
// them, the block cache and the buffer pool their readers use.
#include "platform/table/table.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/table/bufpool.h"
#include "platform/table/cache.h"
#include "platform/table/coding.h"
#include "platform/table/comparer.h"
#include "platform/table/crc32c.h"
#include "platform/table/filter.h"
#include "platform/table/iterator.h"
#include "platform/table/test_io.h"

namespace tavmira::platform::table {
namespace {

TEST(Bloom, ContainsAddedKeysAndFewOthers) {
  auto f = NewBloomFilter(10);
  auto g = f->NewGenerator();
  for (int i = 0; i < 1000; i++) g->Add("key" + std::to_string(i));
  std::string filter;
  g->Generate(&filter);
  for (int i = 0; i < 1000; i++) EXPECT_TRUE(f->Contains(filter, "key" + std::to_string(i)));
  int fp = 0;
  for (int i = 0; i < 10000; i++) fp += f->Contains(filter, "other" + std::to_string(i));
  EXPECT_LT(fp, 300);  // about 1% expected
}

struct Built {
  std::string file;
  int blocks = 0;
};

Built BuildTable(const std::vector<std::pair<std::string, std::string>>& kvs, WriterOptions o) {
  Built b;
  StrWriter w(&b.file);
  TableWriter tw(&w, o);
  for (auto& [k, v] : kvs) EXPECT_TRUE(tw.Append(k, v));
  EXPECT_TRUE(tw.Close());
  EXPECT_EQ(tw.BytesLen(), static_cast<int64_t>(b.file.size()));
  b.blocks = tw.BlocksLen();
  return b;
}

std::vector<std::pair<std::string, std::string>> SampleKVs(int n) {
  std::vector<std::pair<std::string, std::string>> kvs;
  for (int i = 0; i < n; i++) {
    char k[32];
    snprintf(k, sizeof k, "k%06d", i * 2);
    kvs.emplace_back(k, std::string(static_cast<size_t>(i % 50), static_cast<char>('a' + i % 26)));
  }
  return kvs;
}

// The iterator walks forward over exactly kvs, keys and values, then backward over their keys.
void ExpectWalksBothWays(Iterator& it,
                         const std::vector<std::pair<std::string, std::string>>& kvs) {
  size_t i = 0;
  for (bool ok = it.First(); ok; ok = it.Next(), i++) {
    ASSERT_LT(i, kvs.size());
    EXPECT_EQ(it.Key(), kvs[i].first);
    EXPECT_EQ(it.Value(), kvs[i].second);
  }
  EXPECT_EQ(i, kvs.size());
  EXPECT_FALSE(it.Err());
  for (bool ok = it.Last(); ok; ok = it.Prev()) {
    ASSERT_GT(i, 0u);
    EXPECT_EQ(it.Key(), kvs[--i].first);
  }
  EXPECT_EQ(i, 0u);
  EXPECT_FALSE(it.Err());
}

class TableRW : public ::testing::TestWithParam<BlockCompression> {};

TEST_P(TableRW, WriteReadIterateFind) {
  auto kvs = SampleKVs(2000);
  auto bloom = NewBloomFilter(10);
  WriterOptions o;
  o.Filter = bloom.get();
  o.Compression = GetParam();
  o.BlockSize = 512;
  auto b = BuildTable(kvs, o);
  ASSERT_GT(b.blocks, 10);
  auto* sr = new StrReader(&b.file);
  ReaderOptions ro;
  ro.Filter = bloom.get();
  ro.VerifyChecksums = true;
  auto cache = std::make_shared<Cache>(1 << 20);
  auto t =
      TableReader::Open(std::unique_ptr<Reader>(sr), static_cast<int64_t>(b.file.size()),
                        FileDesc(TypeTable, 1), cache, 1, std::make_shared<BufferPool>(517), ro);
  ASSERT_TRUE(t) << t.error().Error_();
  auto& tr = *t;
  TableReadOptions rdo;
  // Forward and backward.
  ExpectWalksBothWays(*tr->NewIterator(nullptr, rdo), kvs);
  // Range.
  Range r{std::string("k000101"), std::string("k000200")};
  auto rit = tr->NewIterator(&r, rdo);
  std::vector<std::string> keys;
  for (bool ok = rit->First(); ok; ok = rit->Next()) keys.emplace_back(rit->Key());
  ASSERT_EQ(keys.size(), 49u);
  EXPECT_EQ(keys.front(), "k000102");
  EXPECT_EQ(keys.back(), "k000198");

  auto f = tr->Find("k000101", false, rdo, false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, "k000102");
  f = tr->Find("k003998", true, rdo, false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->second, kvs[1999].second);
  EXPECT_TRUE(tr->Find("k999999", false, rdo, false).error().Is(ErrNotFound));

  // An absent key that the filter rules out reads no data block.
  uint64_t before = tr->DataBlockReads();
  uint64_t bytes = tr->BytesRead();
  int misses = 0;
  for (int k = 0; k < 200; k++) {
    char key[32];
    snprintf(key, sizeof key, "k%06d", k * 2 + 1);
    auto g = tr->Find(key, true, rdo, false);
    if (g) {
      EXPECT_NE(g->first, key);  // a false positive of the filter finds the next key
    }
    if (tr->DataBlockReads() == before) misses++;
    before = tr->DataBlockReads();
  }
  EXPECT_GT(misses, 190);
  EXPECT_LE(tr->BytesRead() - bytes, static_cast<uint64_t>(10 * 600));

  auto off1 = tr->OffsetOf("k000000");
  auto off2 = tr->OffsetOf("k002000");
  auto off3 = tr->OffsetOf("zzz");
  ASSERT_TRUE(off1 && off2 && off3);
  EXPECT_EQ(*off1, 0);
  EXPECT_GT(*off2, *off1);
  EXPECT_GT(*off3, *off2);
  EXPECT_LE(*off3, static_cast<int64_t>(b.file.size()));
}

INSTANTIATE_TEST_SUITE_P(Compression, TableRW,
                         ::testing::Values(BlockCompression::None, BlockCompression::Snappy));

// A reader over its own copy of a table that also offers the bytes as a mapping, so that
// the table reader uses blocks in place; freed with the reader, so a block outliving its
// mapping is a use after free under the sanitizers.
class MapReader : public StrReader {
 public:
  explicit MapReader(std::string data) : StrReader(&own_), own_(std::move(data)) {}
  std::string_view Mapped() const override { return own_; }
  void NoteMappedRead(size_t n) override { mapped += n; }
  std::string own_;
  uint64_t mapped = 0;
};

TEST(Table, MappedBlocksAreVerifiedCachedAndOutliveTheirReader) {
  auto kvs = SampleKVs(2000);
  auto bloom = NewBloomFilter(10);
  auto b = BuildTable(kvs, WriterOptions{.Filter = bloom.get(), .BlockSize = 512});
  ASSERT_GT(b.blocks, 10);
  auto cache = std::make_shared<Cache>(1 << 20);
  ReaderOptions ro;
  ro.Filter = bloom.get();
  ro.VerifyChecksums = true;
  auto open = [&](std::string data, MapReader** mr) {
    auto r = std::make_unique<MapReader>(std::move(data));
    *mr = r.get();
    int64_t size = static_cast<int64_t>(b.file.size());
    return TableReader::Open(std::move(r), size, FileDesc(TypeTable, 3), cache, 3, nullptr, ro);
  };
  // One byte of the data block holding k002000 is damaged.
  std::string damaged = b.file;
  {
    MapReader* mr = nullptr;
    auto t = open(b.file, &mr);
    ASSERT_TRUE(t) << t.error().Error_();
    auto off = (*t)->OffsetOf("k002000");
    ASSERT_TRUE(off);
    damaged[static_cast<size_t>(*off) + 3] ^= 0x20;
  }
  MapReader* mr = nullptr;
  auto t = open(damaged, &mr);
  ASSERT_TRUE(t) << t.error().Error_();
  TableReadOptions rdo;
  int reads = mr->reads;
  // Good blocks come from the mapping (no read call), once; later finds are cache hits.
  uint64_t loads = (*t)->DataBlockReads();
  auto f = (*t)->Find("k000100", true, rdo, false);
  ASSERT_TRUE(f) << f.error().Error_();
  EXPECT_EQ(f->second, kvs[50].second);
  EXPECT_EQ((*t)->DataBlockReads(), loads + 1);
  f = (*t)->Find("k000100", true, rdo, false);
  ASSERT_TRUE(f);
  EXPECT_EQ((*t)->DataBlockReads(), loads + 1);
  EXPECT_EQ(mr->reads, reads);
  EXPECT_GT(mr->mapped, 0u);
  // The damaged block is reported on every read: a block that failed is neither cached nor
  // taken as verified.
  for (int round = 0; round < 2; round++) {
    auto bad = (*t)->Find("k002000", true, rdo, false);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(IsCorrupted(bad.error()));
    EXPECT_NE(bad.error().Error_().find("block checksum mismatch"), std::string::npos)
        << bad.error().Error_();
    EXPECT_NE(bad.error().Error_().find("[file=000003.ldb]"), std::string::npos);
  }
  auto strict = (*t)->NewIterator(nullptr, TableReadOptions{.Strict = true});
  size_t n = 0;
  for (bool ok = strict->First(); ok; ok = strict->Next()) n++;
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, kvs.size());
  EXPECT_TRUE(IsCorrupted(strict->Err()));
  strict.reset();
  // The cached block keeps the first reader's bytes alive after that reader is gone; a
  // second reader of the same table finds it in the cache.
  t->reset();
  MapReader* mr2 = nullptr;
  auto t2 = open(damaged, &mr2);
  ASSERT_TRUE(t2);
  f = (*t2)->Find("k000100", true, rdo, false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, "k000100");
  EXPECT_EQ(f->second, kvs[50].second);
  EXPECT_EQ((*t2)->DataBlockReads(), 0u);
  // Every other key reads as it was written, in place and through the iterator.
  auto it = (*t2)->NewIterator(nullptr, rdo);
  size_t i = 0;
  for (bool ok = it->First(); ok; ok = it->Next()) {
    while (i < kvs.size() && kvs[i].first != it->Key()) i++;
    ASSERT_LT(i, kvs.size());
    EXPECT_EQ(it->Value(), kvs[i].second);
  }
  for (size_t k = 0; k < kvs.size(); k += 7) {
    auto g = (*t2)->Find(kvs[k].first, true, rdo, false);
    if (!g) {
      EXPECT_TRUE(IsCorrupted(g.error())) << kvs[k].first;
      continue;
    }
    EXPECT_EQ(g->first, kvs[k].first);
    EXPECT_EQ(g->second, kvs[k].second);
  }
  cache->EvictAll();
}

// Entry lengths of one byte and of several (keys sharing long prefixes, values around 128
// bytes and far beyond) read back alike through finds and both directions of the iterator.
TEST(Table, EntryLengthsOfOneAndSeveralBytesReadBack) {
  std::vector<std::pair<std::string, std::string>> kvs;
  for (int i = 0; i < 400; i++) {
    std::string k = i % 3 == 0 ? std::string(140, 'p') : std::string(i % 7, 'q');
    k += fmt::format("{:05d}", i);
    size_t vlen = std::vector<size_t>{0, 1, 126, 127, 128, 129, 300, 5000}[i % 8];
    kvs.emplace_back(k, std::string(vlen, static_cast<char>('a' + i % 26)));
  }
  std::sort(kvs.begin(), kvs.end());
  auto b = BuildTable(kvs, WriterOptions{.BlockSize = 1024});
  ASSERT_GT(b.blocks, 20);
  auto t = TableReader::Open(std::make_unique<MapReader>(b.file),
                             static_cast<int64_t>(b.file.size()), FileDesc(TypeTable, 5), nullptr,
                             5, nullptr, ReaderOptions{.VerifyChecksums = true});
  ASSERT_TRUE(t) << t.error().Error_();
  TableReadOptions rdo;
  for (auto& [k, v] : kvs) {
    std::string fk, fv;
    ASSERT_TRUE((*t)->FindInto(k, true, rdo, &fk, &fv)) << k;
    EXPECT_EQ(fk, k);
    EXPECT_EQ(fv, v) << k;
  }
  ExpectWalksBothWays(*(*t)->NewIterator(nullptr, rdo), kvs);
}

// Byte order without order prefixes: every search step compares whole keys.
class NoPrefixBytewise : public Comparer {
 public:
  int Compare(std::string_view a, std::string_view b) const override {
    return BytewiseComparer()->Compare(a, b);
  }
  std::string_view Name() const override { return BytewiseComparer()->Name(); }
  bool Separator(std::string* dst, std::string_view a, std::string_view b) const override {
    return BytewiseComparer()->Separator(dst, a, b);
  }
  bool Successor(std::string* dst, std::string_view b) const override {
    return BytewiseComparer()->Successor(dst, b);
  }
};

// The filtered find narrows its index search by the keys' order prefixes; it must answer as
// the search over whole keys does, also where many index keys share their first sixteen
// bytes, for short keys, and around a damaged block.
TEST(Table, FindNarrowedByPrefixesAnswersAsWholeKeySearch) {
  std::vector<std::pair<std::string, std::string>> kvs;
  for (int i = 0; i < 300; i++) kvs.emplace_back(fmt::format("a{:04d}", i * 3), "short");
  for (int g = 0; g < 5; g++)
    for (int i = 0; i < 200; i++)
      kvs.emplace_back(fmt::format("group-prefix-{:03d}-{:05d}", g, i * 3), std::string(20, 'v'));
  for (int i = 0; i < 300; i++) kvs.emplace_back(fmt::format("z{:04d}", i * 3), "tail");
  std::sort(kvs.begin(), kvs.end());
  auto b = BuildTable(kvs, WriterOptions{.BlockSize = 96});
  ASSERT_GT(b.blocks, 100);
  std::string damaged = b.file;
  NoPrefixBytewise plain;
  auto open = [&](const Comparer* cmp, const std::string& data) {
    ReaderOptions ro;
    ro.Cmp = cmp;
    ro.VerifyChecksums = true;
    return TableReader::Open(std::make_unique<MapReader>(data), static_cast<int64_t>(data.size()),
                             FileDesc(TypeTable, 4), nullptr, 4, nullptr, ro);
  };
  {
    auto t = open(BytewiseComparer(), b.file);
    ASSERT_TRUE(t) << t.error().Error_();
    auto off = (*t)->OffsetOf("group-prefix-002-00300");
    ASSERT_TRUE(off);
    damaged[static_cast<size_t>(*off) + 2] ^= 0x11;
  }
  std::vector<std::string> probes{"", "a", "b", "group", "group-prefix-", "zz", "\xff"};
  for (auto& [k, v] : kvs) {
    probes.push_back(k);
    probes.push_back(k + "0");
    std::string before = k;
    before.back()--;
    probes.push_back(before);
  }
  for (const std::string* data : {&b.file, &damaged}) {
    auto narrowed = open(BytewiseComparer(), *data);
    auto whole = open(&plain, *data);
    ASSERT_TRUE(narrowed && whole);
    TableReadOptions rdo;
    int found = 0;
    for (int round = 0; round < 2; round++) {
      for (auto& p : probes) {
        std::string k1, v1, k2, v2;
        auto s1 = (*narrowed)->FindInto(p, true, rdo, &k1, &v1);
        auto s2 = (*whole)->FindInto(p, true, rdo, &k2, &v2);
        ASSERT_EQ(bool(s1), bool(s2)) << p;
        if (!s1) {
          EXPECT_EQ(s1.error().Error_(), s2.error().Error_()) << p;
          continue;
        }
        EXPECT_EQ(k1, k2) << p;
        EXPECT_EQ(v1, v2) << p;
        found++;
      }
    }
    EXPECT_GT(found, static_cast<int>(kvs.size()));
  }
}

TEST(Table, EqualKeysAcceptedDecreasingRefused) {
  std::string file;
  StrWriter w(&file);
  TableWriter tw(&w, WriterOptions{});
  EXPECT_TRUE(tw.Append("a", "1"));
  EXPECT_TRUE(tw.Append("a", "2"));
  EXPECT_FALSE(tw.Append("0", "3"));
}

TEST(Table, CorruptFilesAreErrors) {
  auto kvs = SampleKVs(300);
  auto b = BuildTable(kvs, WriterOptions{.BlockSize = 256});
  auto open = [](const std::string& data) {
    ReaderOptions ro;
    ro.VerifyChecksums = true;
    return TableReader::Open(std::make_unique<StrReader>(&data), static_cast<int64_t>(data.size()),
                             FileDesc(TypeTable, 7), nullptr, 7, nullptr, ro);
  };
  std::string shortf = b.file.substr(0, 20);
  auto t = open(shortf);
  ASSERT_FALSE(t);
  EXPECT_TRUE(IsCorrupted(t.error()));
  std::string magic = b.file;
  magic[magic.size() - 1] ^= 0x40;
  t = open(magic);
  ASSERT_FALSE(t);
  EXPECT_TRUE(IsCorrupted(t.error()));
  EXPECT_NE(t.error().Error_().find("[file=000007.ldb]"), std::string::npos);
  // A damaged data block: the strict iterator stops with a corruption, the lax one skips it.
  std::string data = b.file;
  data[10] ^= 0x55;
  t = open(data);
  ASSERT_TRUE(t);
  TableReadOptions strict{.Strict = true};
  auto it = (*t)->NewIterator(nullptr, strict);
  int n = 0;
  for (bool ok = it->First(); ok; ok = it->Next()) n++;
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(IsCorrupted(it->Err()));
  auto lax = (*t)->NewIterator(nullptr, TableReadOptions{});
  n = 0;
  for (bool ok = lax->First(); ok; ok = lax->Next()) n++;
  EXPECT_GT(n, 200);
  EXPECT_LT(n, 300);
  // Outlandish handles in the footer are refused before allocating.
  std::string handles = b.file;
  std::string fake;
  BlockHandle{1ull << 40, 1ull << 40}.EncodeTo(&fake);
  BlockHandle{1ull << 40, 1ull << 40}.EncodeTo(&fake);
  handles.replace(handles.size() - kFooterLen, fake.size(), fake);
  t = open(handles);
  ASSERT_FALSE(t);
  EXPECT_TRUE(IsCorrupted(t.error()));
}

// The largest allocation seen, when the sanitizers' allocator can report it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*))
    __attribute__((weak));
std::atomic<size_t> largestAlloc{0};
bool WatchAllocations() {
  static const bool on = __sanitizer_install_malloc_and_free_hooks &&
                         __sanitizer_install_malloc_and_free_hooks(
                             [](const volatile void*, size_t n) {
                               size_t m = largestAlloc.load(std::memory_order_relaxed);
                               while (n > m && !largestAlloc.compare_exchange_weak(m, n)) {
                               }
                             },
                             [](const volatile void*) {}) != 0;
  largestAlloc = 0;
  return on;
}

TEST(Table, SnappyHeaderClaimingHugeLengthIsRefusedBeforeAllocating) {
  // One 75-byte snappy data block whose header claims 200 MB, an index naming it, an empty
  // metaindex and the footer.
  std::string file;
  std::string payload;
  PutVarint(&payload, 200'000'000);
  while (payload.size() < 75) payload.push_back('\0');
  auto withTrailer = [&](const std::string& raw, char type, BlockHandle* h) {
    h->Offset = file.size();
    h->Size = raw.size();
    file += raw;
    file.push_back(type);
    uint32_t crc = crc32c::Value(raw);
    crc = crc32c::Extend(crc, &type, 1);
    PutFixed32(&file, crc32c::Mask(crc));
  };
  BlockHandle data, meta, index;
  withTrailer(payload, static_cast<char>(BlockCompression::Snappy), &data);
  withTrailer(BlockWriter(16).Finish(), 0, &meta);
  BlockWriter iw(1);
  std::string hv;
  data.EncodeTo(&hv);
  iw.Append("k", hv);
  withTrailer(iw.Finish(), 0, &index);
  std::string footer;
  meta.EncodeTo(&footer);
  index.EncodeTo(&footer);
  footer.resize(kFooterLen - 8, '\0');
  PutFixed64(&footer, kTableMagic);
  file += footer;

  auto cache = std::make_shared<Cache>(1 << 20);
  auto t = TableReader::Open(std::make_unique<StrReader>(&file), static_cast<int64_t>(file.size()),
                             FileDesc(TypeTable, 9), cache, 9, std::make_shared<BufferPool>(4096),
                             ReaderOptions{.VerifyChecksums = true});
  ASSERT_TRUE(t) << t.error().Error_();
  bool watched = WatchAllocations();
  for (int i = 0; i < 3; i++) {  // failed loads are not cached: each read fails the same way
    auto f = (*t)->Find("k", false, TableReadOptions{}, false);
    ASSERT_FALSE(f);
    EXPECT_TRUE(IsCorrupted(f.error())) << f.error().Error_();
    EXPECT_NE(f.error().Error_().find("bad snappy block"), std::string::npos) << f.error().Error_();
  }
  if (watched) {
    EXPECT_LT(largestAlloc.load(), size_t{1} << 20);
  }

  // Blocks at snappy's largest expansion still read.
  auto zeros =
      BuildTable({{"a", std::string(200'000, '\0')}, {"b", std::string(70'000, 'x')}},
                 WriterOptions{.BlockSize = 1 << 20, .Compression = BlockCompression::Snappy});
  auto z = TableReader::Open(std::make_unique<StrReader>(&zeros.file),
                             static_cast<int64_t>(zeros.file.size()), FileDesc(TypeTable, 10),
                             nullptr, 10, nullptr, ReaderOptions{});
  ASSERT_TRUE(z) << z.error().Error_();
  auto got = (*z)->Find("a", false, TableReadOptions{}, false);
  ASSERT_TRUE(got) << got.error().Error_();
  EXPECT_EQ(got->second, std::string(200'000, '\0'));
}

TEST(Cache, LruNamespacesDeleteActions) {
  Cache c(3);
  int loads = 0;
  auto loader = [&](int v) {
    return [&, v]() -> Result<std::pair<int64_t, std::shared_ptr<void>>> {
      loads++;
      return std::make_pair(int64_t(1), std::static_pointer_cast<void>(std::make_shared<int>(v)));
    };
  };
  {
    auto h = c.Get(1, 1, loader(11));
    ASSERT_TRUE(h && *h);
    EXPECT_EQ(*h->Get<int>(), 11);
  }
  auto h2 = c.Get(1, 1, loader(99));
  EXPECT_EQ(*h2->Get<int>(), 11);
  EXPECT_EQ(loads, 1);
  h2->Release();
  for (int k = 2; k <= 5; k++) c.Get(1, uint64_t(k), loader(k));
  EXPECT_EQ(c.Nodes(), 3);  // the oldest unused ones went
  EXPECT_FALSE(*c.Get(1, 1, nullptr));

  // Delete of an entry in use: the action waits for the last handle.
  auto held = c.Get(2, 1, loader(21));
  bool deleted = false;
  c.Delete(2, 1, [&] { deleted = true; });
  EXPECT_FALSE(deleted);
  EXPECT_EQ(*held->Get<int>(), 21);
  held->Release();
  EXPECT_TRUE(deleted);
  bool absent = false;
  c.Delete(9, 9, [&] { absent = true; });
  EXPECT_TRUE(absent);

  c.Get(3, 1, loader(31));
  c.Get(3, 2, loader(32));
  c.EvictNS(3);
  EXPECT_FALSE(*c.Get(3, 1, nullptr));

  // Capacity 0 keeps an entry only while it is in use.
  Cache z(0);
  {
    auto a = z.Get(0, 1, loader(1));
    EXPECT_EQ(z.Nodes(), 1);
  }
  EXPECT_EQ(z.Nodes(), 0);
  // A failing loader keeps nothing; a closed cache gives empty handles.
  auto bad = z.Get(0, 2, []() -> Result<std::pair<int64_t, std::shared_ptr<void>>> {
    return pub::FailText("boom");
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(z.Nodes(), 0);
  z.Close();
  auto after = z.Get(0, 3, loader(3));
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

// Sixteen shards keep a sixteenth of the capacity each: never more than the whole, and a
// held entry stays whatever its shard evicts.
TEST(Cache, ShardsShareTheCapacity) {
  Cache c(32, 16);
  EXPECT_EQ(c.Capacity(), 32);
  auto one = [](uint64_t k) {
    return [k]() -> Result<std::pair<int64_t, std::shared_ptr<void>>> {
      return std::make_pair(int64_t(1),
                            std::static_pointer_cast<void>(std::make_shared<uint64_t>(k)));
    };
  };
  auto held = c.Get(1, 0, one(0));
  ASSERT_TRUE(held && *held);
  for (uint64_t k = 1; k < 1000; k++) ASSERT_TRUE(c.Get(1 + k % 3, k, one(k)));
  EXPECT_LE(c.Nodes(), 33);
  EXPECT_LE(c.Size(), 33);
  EXPECT_GT(c.Nodes(), 8);  // the shards are used
  EXPECT_EQ(*c.Get(1, 0, nullptr)->Get<uint64_t>(), 0u);
  held->Release();
  c.Close();
  EXPECT_EQ(c.Nodes(), 0);
  EXPECT_FALSE(*c.Get(1, 5, one(5)));  // closed: nothing is kept
}

// Many entries over several namespaces: a namespace goes alone, and counts, charges and
// value lifetimes stay exact.
// With one shard and with sixteen (whose shares each hold every entry here).
TEST(Cache, NamespaceEvictionAtScale) {
  for (int shards : {1, 16}) {
    SCOPED_TRACE(shards);
    Cache c(1 << 20, shards);
    std::set<std::pair<uint64_t, uint64_t>> live;
    auto loader = [&](uint64_t ns, uint64_t k) {
      return [&live, ns, k]() -> Result<std::pair<int64_t, std::shared_ptr<void>>> {
        live.emplace(ns, k);
        std::shared_ptr<void> v(new int(0), [&live, ns, k](void* p) {
          live.erase({ns, k});
          delete static_cast<int*>(p);
        });
        return std::make_pair(int64_t(2), v);
      };
    };
    for (uint64_t ns = 1; ns <= 4; ns++)
      for (uint64_t k = 300; k-- > 0;) ASSERT_TRUE(*c.Get(ns, k * 4096, loader(ns, k)));
    EXPECT_EQ(c.Nodes(), 1200);
    EXPECT_EQ(c.Size(), 2400);
    {
      auto held = c.Get(2, 5 * 4096, nullptr);
      ASSERT_TRUE(*held);
      c.EvictNS(2);
      EXPECT_EQ(c.Nodes(), 900);
      EXPECT_EQ(c.Size(), 1802);  // the held one is charged until its holder lets go
      EXPECT_FALSE(*c.Get(2, 0, nullptr));
      EXPECT_TRUE(live.count({2, 5}));  // but lives on for its holder
    }
    EXPECT_FALSE(live.count({2, 5}));
    EXPECT_EQ(live.size(), 900u);
    EXPECT_EQ(c.Size(), 1800);
    for (uint64_t ns : {1u, 3u, 4u}) EXPECT_TRUE(*c.Get(ns, 299 * 4096, nullptr));
    c.Delete(3, 7 * 4096, nullptr);
    EXPECT_EQ(c.Nodes(), 899);
    EXPECT_FALSE(live.count({3, 7}));
    c.EvictAll();
    EXPECT_EQ(c.Nodes(), 0);
    EXPECT_EQ(c.Size(), 0);
    EXPECT_TRUE(live.empty());
  }
}

// Readers load, hold and let go of entries while evictions, deletions and namespace
// removals run beside them: every value read is its own key's, and nothing outlives the
// cache's last hold; with one shard and with sixteen.
TEST(Cache, ReadersBesideEvictionAndRemoval) {
  for (int shards : {1, 16}) {
    SCOPED_TRACE(shards);
    Cache c(64, shards);
    std::atomic<int> live{0};
    auto loader = [&](uint64_t ns, uint64_t k) {
      return [&live, ns, k]() -> Result<std::pair<int64_t, std::shared_ptr<void>>> {
        live++;
        std::shared_ptr<void> v(new uint64_t(ns * 1000 + k), [&live](void* p) {
          live--;
          delete static_cast<uint64_t*>(p);
        });
        return std::make_pair(int64_t(1 + k % 3), v);
      };
    };
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> rs;
    for (int t = 0; t < 4; t++) {
      rs.emplace_back([&, t] {
        std::mt19937 rnd(static_cast<unsigned>(t));
        std::vector<CacheHandle> held;
        for (int i = 0; i < 20000; i++) {
          uint64_t ns = 1 + rnd() % 3, k = rnd() % 100;
          auto h = c.Get(ns, k, loader(ns, k));
          if (!h) {
            wrong++;
            continue;
          }
          if (*h && *h->Get<uint64_t>() != ns * 1000 + k) wrong++;
          if (*h) held.push_back(std::move(*h));
          if (held.size() > 3) held.erase(held.begin() + static_cast<ptrdiff_t>(rnd() % 4));
        }
      });
    }
    std::thread remover([&] {
      std::mt19937 rnd(99);
      std::atomic<int> actions{0};
      int want = 0;
      while (!stop) {
        if (rnd() % 2) {
          c.EvictNS(1 + rnd() % 3);
        } else {
          c.Delete(1 + rnd() % 3, rnd() % 100, [&] { actions++; });
          want++;
        }
      }
      c.EvictAll();
      EXPECT_EQ(actions.load(), want);
    });
    for (auto& r : rs) r.join();
    stop = true;
    remover.join();
    EXPECT_EQ(wrong.load(), 0);
    c.EvictAll();
    EXPECT_EQ(c.Nodes(), 0);
    EXPECT_EQ(c.Size(), 0);
    EXPECT_EQ(live.load(), 0);
  }
}

class VecIter : public Iterator {
 public:
  explicit VecIter(std::vector<std::string> v, Error endErr = {}, std::string value = "v")
      : v_(std::move(v)), endErr_(endErr), value_(std::move(value)) {}
  bool First() override { return Set(0); }
  bool Last() override { return Set(static_cast<int>(v_.size()) - 1); }
  bool Seek(std::string_view k) override {
    return Set(
        static_cast<int>(std::lower_bound(v_.begin(), v_.end(), std::string(k)) - v_.begin()));
  }
  bool Next() override { return Set(i_ + 1); }
  bool Prev() override { return Set(i_ - 1); }
  bool Valid() const override { return i_ >= 0 && i_ < static_cast<int>(v_.size()); }
  std::string_view Key() const override { return v_[static_cast<size_t>(i_)]; }
  std::string_view Value() const override { return value_; }
  Error Err() const override { return i_ >= static_cast<int>(v_.size()) ? endErr_ : Error(); }

 private:
  bool Set(int i) {
    i_ = std::max(-1, std::min(i, static_cast<int>(v_.size())));
    return Valid();
  }
  std::vector<std::string> v_;
  Error endErr_;
  std::string value_;
  int i_ = -1;
};

TEST(Iterators, MergedBothWaysAndErrors) {
  std::vector<IteratorPtr> its;
  its.push_back(std::make_unique<VecIter>(std::vector<std::string>{"a", "d", "g"}));
  its.push_back(std::make_unique<VecIter>(std::vector<std::string>{"b", "e"}));
  its.push_back(std::make_unique<VecIter>(std::vector<std::string>{"c", "f", "h"}));
  auto m = NewMergedIterator(std::move(its), BytewiseComparer(), true);
  std::string fw, bw;
  for (bool ok = m->First(); ok; ok = m->Next()) fw += m->Key();
  for (bool ok = m->Last(); ok; ok = m->Prev()) bw += m->Key();
  EXPECT_EQ(fw, "abcdefgh");
  EXPECT_EQ(bw, "hgfedcba");
  ASSERT_TRUE(m->Seek("d"));
  EXPECT_EQ(m->Key(), "d");
  ASSERT_TRUE(m->Prev());
  EXPECT_EQ(m->Key(), "c");
  ASSERT_TRUE(m->Next());
  ASSERT_TRUE(m->Next());
  EXPECT_EQ(m->Key(), "e");
  bool released = false;
  m->SetReleaser([&] { released = true; });
  m->Release();
  EXPECT_TRUE(released);
  EXPECT_FALSE(m->First());

  Error corrupt = NewErrCorrupted(FileDesc(), Error::New("x"));
  for (bool strict : {true, false}) {
    std::vector<IteratorPtr> e;
    e.push_back(std::make_unique<VecIter>(std::vector<std::string>{"a", "c"}));
    e.push_back(std::make_unique<VecIter>(std::vector<std::string>{"b"}, corrupt));
    auto mm = NewMergedIterator(std::move(e), BytewiseComparer(), strict);
    std::string s;
    for (bool ok = mm->First(); ok; ok = mm->Next()) s += mm->Key();
    EXPECT_EQ(s, strict ? "ab" : "abc");
    EXPECT_EQ(static_cast<bool>(mm->Err()), strict);
  }
}

// The merge compares its sources' order prefixes before their keys: it must step as the
// merge over whole keys does, with keys sharing their first sixteen bytes, keys shorter than
// that, equal keys in several sources, and turns of direction.
TEST(Iterators, MergedByPrefixesStepsAsWholeKeyMerge) {
  std::mt19937 rnd(7);
  std::vector<std::string> pool;
  for (int i = 0; i < 60; i++) {
    pool.push_back(fmt::format("shared-sixteen-b{:03d}", i));
    pool.push_back(fmt::format("k{:02d}", i));
    pool.push_back(fmt::format("shared-sixteen-b{:03d}x", i).substr(0, 16));
  }
  std::vector<std::vector<std::string>> sources(4);
  std::multiset<std::string> all;
  for (auto& src : sources) {
    std::set<std::string> pick;
    for (int i = 0; i < 70; i++) pick.insert(pool[rnd() % pool.size()]);
    src.assign(pick.begin(), pick.end());
    all.insert(src.begin(), src.end());
  }
  NoPrefixBytewise plain;
  auto merged = [&](const Comparer* cmp) {
    std::vector<IteratorPtr> its;
    for (auto& src : sources) its.push_back(std::make_unique<VecIter>(src));
    return NewMergedIterator(std::move(its), cmp, true);
  };
  auto m = merged(BytewiseComparer());
  auto ref = merged(&plain);
  std::vector<std::string> fw, bw;
  for (bool ok = m->First(); ok; ok = m->Next()) fw.emplace_back(m->Key());
  for (bool ok = m->Last(); ok; ok = m->Prev()) bw.emplace_back(m->Key());
  EXPECT_EQ(fw, std::vector<std::string>(all.begin(), all.end()));
  EXPECT_EQ(bw, std::vector<std::string>(all.rbegin(), all.rend()));
  for (int step = 0; step < 2000; step++) {
    bool a, b;
    switch (rnd() % 4) {
      case 0: {
        const std::string& k = pool[rnd() % pool.size()];
        a = m->Seek(k);
        b = ref->Seek(k);
        break;
      }
      case 1:
        a = m->Next();
        b = ref->Next();
        break;
      case 2:
        a = m->Prev();
        b = ref->Prev();
        break;
      default:
        a = m->Valid();
        b = ref->Valid();
    }
    ASSERT_EQ(a, b) << step;
    ASSERT_EQ(m->Key(), ref->Key()) << step;
  }
}

// The merge as a scan of every source at each step, the way it was first written: the
// lowest source among equal keys going forward, the highest going backward, and a turn of
// direction that puts the other sources past the current key.
class ScanMerge {
 public:
  explicit ScanMerge(const std::vector<std::vector<std::string>>& sources) {
    for (const auto& s : sources) its_.push_back(std::make_unique<VecIter>(s));
  }
  bool First() {
    for (auto& it : its_) it->First();
    fw_ = true;
    return Pick();
  }
  bool Last() {
    for (auto& it : its_) it->Last();
    fw_ = false;
    return Pick();
  }
  bool Seek(const std::string& k) {
    for (auto& it : its_) it->Seek(k);
    fw_ = true;
    return Pick();
  }
  bool Next() {
    if (cur_ < 0) return fw_ ? false : First();
    if (!fw_) {
      std::string k(its_[size_t(cur_)]->Key());
      for (size_t i = 0; i < its_.size(); i++) {
        if (int(i) == cur_) continue;
        if (its_[i]->Seek(k) && its_[i]->Key() == k) its_[i]->Next();
      }
      fw_ = true;
    }
    its_[size_t(cur_)]->Next();
    return Pick();
  }
  bool Prev() {
    if (cur_ < 0) return fw_ ? Last() : false;
    if (fw_) {
      std::string k(its_[size_t(cur_)]->Key());
      for (size_t i = 0; i < its_.size(); i++) {
        if (int(i) == cur_) continue;
        if (its_[i]->Seek(k))
          its_[i]->Prev();
        else
          its_[i]->Last();
      }
      fw_ = false;
    }
    its_[size_t(cur_)]->Prev();
    return Pick();
  }
  bool Valid() const { return cur_ >= 0; }
  std::string Entry() const {
    return cur_ < 0 ? "-" : fmt::format("{}@{}", its_[size_t(cur_)]->Key(), cur_);
  }

 private:
  bool Pick() {
    cur_ = -1;
    for (size_t j = 0; j < its_.size(); j++) {
      size_t i = fw_ ? j : its_.size() - 1 - j;
      if (!its_[i]->Valid()) continue;
      if (cur_ < 0) {
        cur_ = int(i);
        continue;
      }
      auto c = its_[i]->Key().compare(its_[size_t(cur_)]->Key());
      if (fw_ ? c < 0 : c > 0) cur_ = int(i);
    }
    return cur_ >= 0;
  }
  std::vector<std::unique_ptr<VecIter>> its_;
  bool fw_ = false;  // with no entry: before the first one
  int cur_ = -1;
};

// Which source an entry comes from shows in its value: among equal keys of several sources
// the merge must take them in the order a scan of every source takes them, through seeks,
// ends and turns of direction, from one source to many.
TEST(Iterators, MergedTakesEqualKeysInSourceOrderAtAnyWidth) {
  std::mt19937 rnd(11);
  for (int width : {1, 2, 3, 5, 8, 13, 24}) {
    std::vector<std::vector<std::string>> sources(static_cast<size_t>(width));
    for (auto& src : sources) {
      std::set<std::string> pick;
      int n = int(rnd() % 40);
      for (int i = 0; i < n; i++) pick.insert(fmt::format("k{:02d}", rnd() % 30));
      src.assign(pick.begin(), pick.end());
    }
    std::vector<IteratorPtr> its;
    for (size_t i = 0; i < sources.size(); i++)
      its.push_back(std::make_unique<VecIter>(sources[i], Error(), std::to_string(i)));
    auto m = NewMergedIterator(std::move(its), BytewiseComparer(), true);
    ScanMerge ref(sources);
    auto entry = [&] {
      return m->Valid() ? fmt::format("{}@{}", m->Key(), m->Value()) : std::string("-");
    };
    for (int step = 0; step < 3000; step++) {
      bool a = false, b = false;
      switch (int op = int(rnd() % 10); op) {
        case 0:
          a = m->First(), b = ref.First();
          break;
        case 1:
          a = m->Last(), b = ref.Last();
          break;
        case 2: {
          std::string k = fmt::format("k{:02d}", rnd() % 32);
          a = m->Seek(k), b = ref.Seek(k);
          break;
        }
        default:
          if (op < 7)
            a = m->Next(), b = ref.Next();
          else
            a = m->Prev(), b = ref.Prev();
      }
      ASSERT_EQ(a, b) << width << " " << step;
      ASSERT_EQ(entry(), ref.Entry()) << width << " " << step;
    }
  }
}

class VecArray : public ArrayIndexer {
 public:
  explicit VecArray(std::vector<std::vector<std::string>> parts) : p_(std::move(parts)) {}
  int Len() const override { return static_cast<int>(p_.size()); }
  int Search(std::string_view key) const override {
    for (size_t i = 0; i < p_.size(); i++)
      if (p_[i].back() >= key) return static_cast<int>(i);
    return Len();
  }
  IteratorPtr Get(int i) override { return std::make_unique<VecIter>(p_[static_cast<size_t>(i)]); }
  std::vector<std::vector<std::string>> p_;
};

TEST(Iterators, IndexedOverArray) {
  auto it = NewIndexedIterator(
      NewArrayIndexer(std::make_unique<VecArray>(
          std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}, {"d", "e", "f"}})),
      true);
  std::string fw, bw;
  for (bool ok = it->First(); ok; ok = it->Next()) fw += it->Key();
  for (bool ok = it->Last(); ok; ok = it->Prev()) bw += it->Key();
  EXPECT_EQ(fw, "abcdef");
  EXPECT_EQ(bw, "fedcba");
  ASSERT_TRUE(it->Seek("bb"));
  EXPECT_EQ(it->Key(), "c");
  EXPECT_FALSE(it->Seek("zz"));
}

TEST(BufferPool, ReusesBuffers) {
  BufferPool p(100);
  auto b = p.Get(50);
  EXPECT_EQ(b.size(), 50u);
  p.Put(std::move(b));
  auto c = p.Get(80);
  EXPECT_EQ(c.size(), 80u);
  EXPECT_NE(p.String().find("H·1"), std::string::npos);
}

}  // namespace
}  // namespace tavmira::platform::table
