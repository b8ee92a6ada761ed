// LevelDB's own library as an independent reader and writer of our file formats.
#include <gtest/gtest.h>
#include <leveldb/dumpfile.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/table.h>
#include <leveldb/table_builder.h>

#include <filesystem>

#include "platform/table/coding.h"
#include "platform/table/filter.h"
#include "platform/table/journal.h"
#include "platform/table/storage.h"
#include "platform/table/table.h"

namespace tavmira::platform::table {
namespace {

// The process id keeps runs beside each other apart and the name keeps the tests of one run apart.
// What an earlier run left under the same path is removed first, so the directory starts empty.
std::string TempDir(const char* name) {
  auto p = std::filesystem::temp_directory_path() /
           (std::string("tavmira_oracle_") + name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

// The keys strictly ascend, as both table builders need: the number is padded to seven digits, so
// byte order is number order. Steps of three leave gaps for lookups of absent keys: i = 1 gives
// "key0000003" and i = 2 "key0000006".
std::vector<std::pair<std::string, std::string>> KVs(int n) {
  std::vector<std::pair<std::string, std::string>> kvs;
  for (int i = 0; i < n; i++) {
    char k[32];
    snprintf(k, sizeof k, "key%07d", i * 3);
    // Lengths run from 0 to 89, so i = 0 and i = 90 give empty values; i = 27 gives 27 times 'B'.
    kvs.emplace_back(k, std::string(static_cast<size_t>(i % 90), static_cast<char>('A' + i % 26)));
  }
  return kvs;
}

// Debian's bloom filter under the name our tables use ("...Filter2" there, for the same bits).
class NamedBloom : public leveldb::FilterPolicy {
 public:
  NamedBloom() : b_(leveldb::NewBloomFilterPolicy(10)) {}
  // LevelDB looks up a table's filter block by this name. Under another name it would find none
  // and read on without a filter, with no error.
  const char* Name() const override { return "leveldb.BuiltinBloomFilter"; }
  void CreateFilter(const leveldb::Slice* keys, int n, std::string* dst) const override {
    b_->CreateFilter(keys, n, dst);
  }
  bool KeyMayMatch(const leveldb::Slice& key, const leveldb::Slice& f) const override {
    return b_->KeyMayMatch(key, f);
  }

 private:
  std::unique_ptr<const leveldb::FilterPolicy> b_;
};

// Keeps the dump's text in memory for the test to search. Append stores at once, so the other
// calls have nothing left to do.
class StringSink : public leveldb::WritableFile {
 public:
  leveldb::Status Append(const leveldb::Slice& d) override {
    s.append(d.data(), d.size());
    return leveldb::Status::OK();
  }
  leveldb::Status Close() override { return leveldb::Status::OK(); }
  leveldb::Status Flush() override { return leveldb::Status::OK(); }
  leveldb::Status Sync() override { return leveldb::Status::OK(); }
  std::string s;
};

TEST(Oracle, LevelDBReadsOurTables) {
  auto dir = TempDir("ours");
  auto st = OpenFileStorage(dir, false);
  ASSERT_TRUE(st);
  auto bloom = NewBloomFilter(10);
  auto kvs = KVs(5000);
  for (auto comp : {BlockCompression::None, BlockCompression::Snappy}) {
    // A number for each compression, so the second table does not overwrite the first.
    FileDesc fd(TypeTable, comp == BlockCompression::None ? 1 : 2);
    auto w = (*st)->Create(fd);
    ASSERT_TRUE(w);
    WriterOptions o;
    o.Filter = bloom.get();
    o.Compression = comp;
    TableWriter tw(w->get(), o);
    for (auto& [k, v] : kvs) ASSERT_TRUE(tw.Append(k, v));
    ASSERT_TRUE(tw.Close());
    ASSERT_TRUE((*w)->Close());

    leveldb::Options lo;
    std::unique_ptr<const leveldb::FilterPolicy> lbloom(new NamedBloom());
    lo.filter_policy = lbloom.get();
    leveldb::RandomAccessFile* raf = nullptr;
    std::string path = dir + "/" + fd.Name();
    ASSERT_TRUE(leveldb::Env::Default()->NewRandomAccessFile(path, &raf).ok());
    // LevelDB's table does not own its file or filter policy. Both are declared before the table,
    // and the table before its iterator, so they are destroyed in the reverse order, users first.
    std::unique_ptr<leveldb::RandomAccessFile> rafp(raf);
    leveldb::Table* t = nullptr;
    // The size must be exact: LevelDB finds the footer by counting back from it.
    auto s = leveldb::Table::Open(lo, raf, static_cast<uint64_t>(tw.BytesLen()), &t);
    ASSERT_TRUE(s.ok()) << s.ToString();
    std::unique_ptr<leveldb::Table> tp(t);
    leveldb::ReadOptions lro;
    lro.verify_checksums = true;
    std::unique_ptr<leveldb::Iterator> it(t->NewIterator(lro));
    size_t i = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next(), i++) {
      ASSERT_LT(i, kvs.size());
      EXPECT_EQ(it->key().ToString(), kvs[i].first);
      EXPECT_EQ(it->value().ToString(), kvs[i].second);
    }
    // An iterator also turns invalid on a read error, so only the status tells a clean end from a
    // broken block.
    EXPECT_TRUE(it->status().ok()) << it->status().ToString();
    EXPECT_EQ(i, kvs.size());
    // 100 is no multiple of 3, so the seek falls between 99 and 102 and must land on the later
    // key.
    it->Seek("key0000100");
    ASSERT_TRUE(it->Valid());
    EXPECT_EQ(it->key().ToString(), "key0000102");
  }
  std::filesystem::remove_all(dir);
}

TEST(Oracle, WeReadLevelDBTables) {
  auto dir = TempDir("theirs");
  auto kvs = KVs(5000);
  std::unique_ptr<const leveldb::FilterPolicy> lbloom(new NamedBloom());
  std::string path = dir + "/000009.ldb";
  leveldb::WritableFile* wf = nullptr;
  ASSERT_TRUE(leveldb::Env::Default()->NewWritableFile(path, &wf).ok());
  std::unique_ptr<leveldb::WritableFile> wfp(wf);
  leveldb::Options lo;
  lo.filter_policy = lbloom.get();
  lo.compression = leveldb::kSnappyCompression;
  // Small blocks spread the pairs over many data blocks, which gives the count of block reads
  // below its meaning.
  lo.block_size = 1024;
  leveldb::TableBuilder tb(lo, wf);
  for (auto& [k, v] : kvs) tb.Add(k, v);
  ASSERT_TRUE(tb.Finish().ok());
  ASSERT_TRUE(wf->Close().ok());

  auto st = OpenFileStorage(dir, false);
  ASSERT_TRUE(st);
  // Number 9 yields the name "000009.ldb", the path written above.
  FileDesc fd(TypeTable, 9);
  auto r = (*st)->Open(fd);
  ASSERT_TRUE(r);
  auto bloom = NewBloomFilter(10);
  ReaderOptions ro;
  ro.Filter = bloom.get();
  ro.VerifyChecksums = true;
  auto t = TableReader::Open(std::move(*r), static_cast<int64_t>(tb.FileSize()), fd, nullptr, 9,
                             nullptr, ro);
  ASSERT_TRUE(t) << t.error().Error_();
  auto it = (*t)->NewIterator(nullptr, TableReadOptions{.Strict = true});
  size_t i = 0;
  for (bool ok = it->First(); ok; ok = it->Next(), i++) {
    ASSERT_LT(i, kvs.size());
    EXPECT_EQ(it->Key(), kvs[i].first);
    EXPECT_EQ(it->Value(), kvs[i].second);
  }
  EXPECT_FALSE(it->Err());
  EXPECT_EQ(i, kvs.size());
  // Their filter serves our filtered find: absent keys mostly read no data block.
  uint64_t reads = (*t)->DataBlockReads();
  int found = 0;
  for (int k = 0; k < 300; k++) {
    char key[32];
    // The keys 1, 4, up to 898 lie between stored ones, so the table's key range cannot rule them
    // out; the filter must.
    snprintf(key, sizeof key, "key%07d", k * 3 + 1);
    auto f = (*t)->Find(key, true, TableReadOptions{}, false);
    // A find may answer with the next greater key, so only an equal key counts as found.
    if (f && f->first == key) found++;
  }
  EXPECT_EQ(found, 0);
  // At ten bits per key about one absent key in a hundred passes the filter, some 3 of 300; the
  // bound leaves room for chance.
  EXPECT_LT((*t)->DataBlockReads() - reads, 15u);
  auto f = (*t)->Find("key0000003", true, TableReadOptions{}, false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->second, kvs[1].second);
  std::filesystem::remove_all(dir);
}

TEST(Oracle, BloomFilterBytesEqual) {
  // Several bits per key give several probe counts and filter sizes, odd ones included.
  for (int bitsPerKey : {1, 3, 10, 23}) {
    std::unique_ptr<const leveldb::FilterPolicy> lbloom(leveldb::NewBloomFilterPolicy(bitsPerKey));
    auto bloom = NewBloomFilter(bitsPerKey);
    // The small counts reach LevelDB's minimum of 64 bits: one key at 10 bits each still gets 8
    // bytes, plus one for the probe count.
    for (int n : {0, 1, 7, 100, 3333, 4097}) {
      std::vector<std::string> keys;
      for (int i = 0; i < n; i++) keys.push_back("user-key-" + std::to_string(i * 7919));
      // The slices point into the strings of keys, which must stay unchanged while they are used.
      std::vector<leveldb::Slice> slices(keys.begin(), keys.end());
      std::string theirs;
      lbloom->CreateFilter(slices.data(), n, &theirs);
      auto g = bloom->NewGenerator();
      for (auto& k : keys) g->Add(k);
      std::string ours;
      g->Generate(&ours);
      ASSERT_EQ(ours, theirs) << bitsPerKey << " " << n;
      // Both readers answer alike for keys in and out of the filter.
      for (int i = 0; i < 2 * n + 50; i++) {
        // Even i below n gives a key that was added; odd i is off by one, as 7920 for i = 1, and
        // was not. False positives must agree too.
        std::string k = "user-key-" + std::to_string(i * 7919 + (i % 2));
        ASSERT_EQ(bloom->Contains(ours, k), lbloom->KeyMayMatch(k, theirs))
            << bitsPerKey << " " << n << " " << k;
      }
    }
  }
  std::unique_ptr<const leveldb::FilterPolicy> lbloom(new NamedBloom());
  EXPECT_EQ(NewBloomFilter(10)->Name(), std::string(lbloom->Name()));
}

TEST(Oracle, DumpToolReadsOurJournal) {
  auto dir = TempDir("journal");
  auto st = OpenFileStorage(dir, false);
  ASSERT_TRUE(st);
  // The dump tool chooses how to read a file by its name, here "000004.log".
  FileDesc fd(TypeJournal, 4);
  auto w = (*st)->Create(fd);
  ASSERT_TRUE(w);
  JournalWriter jw(w->get());
  // Records shaped as write batches: sequence, count, then put records.
  for (int r = 0; r < 3; r++) {
    std::string rec;
    PutFixed64(&rec, 100 + uint64_t(r) * 10);
    // The count must match the puts that follow, or LevelDB rejects the batch.
    PutFixed32(&rec, 2);
    for (int j = 0; j < 2; j++) {
      rec.push_back(1);
      PutLengthPrefixed(&rec, "rk" + std::to_string(r) + std::to_string(j));
      // The last record exceeds 80000 bytes, more than two 32 KiB journal blocks, so it is split
      // into first, middle and last fragments.
      PutLengthPrefixed(&rec, std::string(r == 2 ? 40000 : 3, 'v'));
    }
    jw.Next();
    jw.Write(rec);
  }
  ASSERT_TRUE(jw.Flush());
  // The storage's journal file is allocated ahead of its content; Close cuts it to the bytes
  // appended before the dump reads it.
  ASSERT_TRUE((*w)->Close());
  StringSink sink;
  auto s = leveldb::DumpFile(leveldb::Env::Default(), dir + "/" + fd.Name(), &sink);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_NE(sink.s.find("sequence 100"), std::string::npos) << sink.s.substr(0, 500);
  EXPECT_NE(sink.s.find("sequence 120"), std::string::npos);
  EXPECT_NE(sink.s.find("put 'rk01' 'vvv'"), std::string::npos);
  // The second put of the long record shows only if its fragments were joined again.
  EXPECT_NE(sink.s.find("put 'rk21'"), std::string::npos);
  EXPECT_EQ(sink.s.find("corrupt"), std::string::npos) << sink.s.substr(0, 500);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavmira::platform::table
