// Debian's libleveldb reads the tables, manifests and journals that the engine writes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <leveldb/comparator.h>
#include <leveldb/dumpfile.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
// Our own package is also named leveldb and has a table.h; take Debian's by its path.
#include <leveldb/table_builder.h>

#include <filesystem>

#include "/usr/include/leveldb/table.h"
#include "leveldb/batch.h"
#include "leveldb/session.h"

namespace tavmira::leveldb {
namespace {

namespace fs = std::filesystem;

// The extended-key order, for LevelDB's reader: user keys byte-wise, then the larger
// sequence first.
class ExtendedCmp : public ::leveldb::Comparator {
 public:
  // The empty owner makes a shared_ptr that points at the comparer and never deletes it, so the
  // object behind BytewiseComparer() has to outlive i_.
  ExtendedCmp()
      : i_(std::shared_ptr<const ptable::Comparer>(std::shared_ptr<void>(),
                                                   ptable::BytewiseComparer())) {}
  int Compare(const ::leveldb::Slice& a, const ::leveldb::Slice& b) const override {
    return i_.Compare(std::string_view(a.data(), a.size()), std::string_view(b.data(), b.size()));
  }
  const char* Name() const override { return "leveldb.BytewiseComparator"; }
  // LevelDB calls these two while building a table, to shorten index keys. Leaving the key as it
  // is satisfies their contract.
  void FindShortestSeparator(std::string*, const ::leveldb::Slice&) const override {}
  void FindShortSuccessor(std::string*) const override {}

 private:
  iComparer i_;
};

// Debian's bloom filter over the user keys of extended keys, under our name.
class ExtendedBloom : public ::leveldb::FilterPolicy {
 public:
  ExtendedBloom() : b_(::leveldb::NewBloomFilterPolicy(10)) {}
  // LevelDB looks up a table's filter block as "filter." followed by this name. Under a name the
  // table does not carry, it would read on without a filter and report nothing.
  const char* Name() const override { return "leveldb.BuiltinBloomFilter"; }
  // Several entries of one user key give the same user key repeatedly, which the filter interface
  // allows.
  void CreateFilter(const ::leveldb::Slice* keys, int n, std::string* dst) const override {
    std::vector<::leveldb::Slice> u;
    for (int i = 0; i < n; i++) u.push_back(User(keys[i]));
    b_->CreateFilter(u.data(), n, dst);
  }
  // The key is cut the same way as in CreateFilter. Hashing the whole extended key would set other
  // bits, and the filter could deny a key that is present.
  bool KeyMayMatch(const ::leveldb::Slice& key, const ::leveldb::Slice& f) const override {
    return b_->KeyMayMatch(User(key), f);
  }

 private:
  static ::leveldb::Slice User(const ::leveldb::Slice& k) {
    auto p = parseInternalKeyExt(std::string_view(k.data(), k.size()));
    // A key that does not parse is used whole, both when building and when asking, so the two
    // sides still agree.
    if (!p) return k;
    return ::leveldb::Slice(p->ukey.data(), p->ukey.size());
  }
  std::unique_ptr<const ::leveldb::FilterPolicy> b_;
};

// Collects the dump in memory. The text is complete once Append returns, so closing, flushing and
// syncing have nothing to do.
class StringSink : public ::leveldb::WritableFile {
 public:
  ::leveldb::Status Append(const ::leveldb::Slice& d) override {
    s.append(d.data(), d.size());
    return ::leveldb::Status::OK();
  }
  ::leveldb::Status Close() override { return ::leveldb::Status::OK(); }
  ::leveldb::Status Flush() override { return ::leveldb::Status::OK(); }
  ::leveldb::Status Sync() override { return ::leveldb::Status::OK(); }
  std::string s;
};

struct Dir {
  std::string path;
  std::unique_ptr<ptable::Storage> stor;
  // The process id keeps test programs that run side by side apart. Leftovers under the same name
  // go before the storage opens, or recover() could find an old CURRENT.
  explicit Dir(const char* name) {
    path = (fs::temp_directory_path() /
            (std::string("tavmira_lvoracle_") + name + "_" + std::to_string(::getpid())))
               .string();
    fs::remove_all(path);
    stor = std::move(*ptable::OpenFileStorage(path, false));
  }
  ~Dir() {
    // Members are destroyed after this body, so without the reset the storage would still be open
    // while its directory is removed.
    stor.reset();
    fs::remove_all(path);
  }
};

TEST(LevelDBOracle, ReadsOurExtendedKeyTablesAndManifest) {
  Dir d("tables");
  opt::Options o;
  o.Filter = ptable::NewBloomFilter(10);
  // Small blocks spread the 3000 entries over many data blocks, which gives the index many keys to
  // get right.
  o.BlockSize = 512;
  // The session keeps using the storage that d owns; being declared later, it is destroyed first.
  auto s = std::move(*session::newSession(d.stor.get(), &o));
  // An empty directory has no CURRENT, so recovering must fail before create() writes the first
  // manifest.
  ASSERT_FALSE(s->recover());
  ASSERT_TRUE(s->create());
  // Several entries per user key, sub-sequences on some, in internal order.
  std::vector<std::pair<std::string, std::string>> kvs;
  for (int i = 0; i < 1500; i++) {
    // The padding makes byte order equal number order: user00009 sorts before user00010, while
    // user9 would sort after user10.
    std::string u = fmt::format("user{:05d}", i);
    // The larger sequence comes first, as the key order demands: i = 0 gives 3000000000, then 1.
    // The large ones do not fit a signed 32-bit integer.
    for (uint64_t seq : {uint64_t(3000000000ull) + i, uint64_t(i + 1)}) {
      // Sequences divisible by 3 get sub-sequence 0 and those divisible by 5 become deletions.
      // Sequence 1 is a value with sub-sequence 7, sequence 5 a deletion with 35.
      kvs.emplace_back(
          makeInternalKeyExt(u, seq, seq % 3 ? seq * 7 : 0, seq % 5 ? keyTypeVal : keyTypeDel),
          fmt::format("value-{}-{}", i, seq));
    }
  }
  auto w = s->tops->create();
  ASSERT_TRUE(w);
  for (auto& [k, v] : kvs) ASSERT_TRUE((*w)->append(k, v));
  auto t = (*w)->finish();
  ASSERT_TRUE(t);
  sessionRecord r;
  r.addTableFile(1, **t);
  r.setJournalNum(3);
  r.setSeqNum(12345);
  // create() left a manifest open, so this appends the edit to it as a second record, after the
  // snapshot.
  ASSERT_TRUE(s->commit(&r, false));

  ExtendedCmp cmp;
  ExtendedBloom bloom;
  ::leveldb::Options lo;
  // The options hold bare pointers. Both objects are declared before the table and the iterator
  // and so outlive them.
  lo.comparator = &cmp;
  lo.filter_policy = &bloom;
  ::leveldb::RandomAccessFile* raf = nullptr;
  ASSERT_TRUE(
      ::leveldb::Env::Default()->NewRandomAccessFile(d.path + "/" + (*t)->fd.Name(), &raf).ok());
  // Table::Open does not take over the file. The owners are declared as file, table, iterator, so
  // they are destroyed in the reverse order, each before what it reads from.
  std::unique_ptr<::leveldb::RandomAccessFile> rafp(raf);
  ::leveldb::Table* tab = nullptr;
  // LevelDB finds the footer by counting back from this size, so the size recorded by finish()
  // must be the file's exact length.
  auto st = ::leveldb::Table::Open(lo, raf, static_cast<uint64_t>((*t)->size), &tab);
  ASSERT_TRUE(st.ok()) << st.ToString();
  std::unique_ptr<::leveldb::Table> tp(tab);
  ::leveldb::ReadOptions ro;
  // Makes LevelDB compare each block it reads with the checksum our writer stored.
  ro.verify_checksums = true;
  std::unique_ptr<::leveldb::Iterator> it(tab->NewIterator(ro));
  size_t i = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next(), i++) {
    // An assertion, not an expectation: a surplus entry must end the test before kvs is read past
    // its end.
    ASSERT_LT(i, kvs.size());
    EXPECT_EQ(it->key().ToString(), kvs[i].first);
    EXPECT_EQ(it->value().ToString(), kvs[i].second);
  }
  // Valid() is false after a read error too; the status tells damage from the real end.
  EXPECT_TRUE(it->status().ok()) << it->status().ToString();
  EXPECT_EQ(i, kvs.size());
  // Index keys made from separators order between their blocks: seeks land right.
  for (size_t k = 0; k < kvs.size(); k += 97) {
    // The odd step lands on newer and older entries in turn: k = 97 is the older entry of
    // user00048, with sequence 49.
    it->Seek(kvs[k].first);
    ASSERT_TRUE(it->Valid());
    EXPECT_EQ(it->key().ToString(), kvs[k].first);
  }

  // The manifest through LevelDB's dump tool.
  StringSink sink;
  // DumpFile picks its parser from the file name, so this also checks that our manifest names
  // follow LevelDB's scheme.
  auto ds =
      ::leveldb::DumpFile(::leveldb::Env::Default(), d.path + "/" + s->manifestFd.Name(), &sink);
  ASSERT_TRUE(ds.ok()) << ds.ToString();
  // The comparer's name is written by the snapshot of create(), while the sequence and the table
  // below come from the committed edit.
  EXPECT_NE(sink.s.find("Comparator: leveldb.BytewiseComparator"), std::string::npos) << sink.s;
  EXPECT_NE(sink.s.find("LastSeq: 12345"), std::string::npos) << sink.s;
  EXPECT_NE(sink.s.find(fmt::format("AddFile: 1 {} {}", (*t)->fd.Num, (*t)->size)),
            std::string::npos)
      << sink.s;
  // Matches "Error" and "error" alike. The dump tool can report damage in its text and still
  // return an OK status.
  EXPECT_EQ(sink.s.find("rror"), std::string::npos) << sink.s;
}

TEST(LevelDBOracle, DumpsOurJournalRecords) {
  Dir d("journal");
  ptable::FileDesc fd(ptable::TypeJournal, 5);
  auto w = d.stor->Create(fd);
  ptable::JournalWriter jw(w->get());
  Batch a, b;
  a.Put("alpha", "one");
  b.Delete("beta");
  // Longer than LevelDB's 32 KiB journal block, so the record has to be split and joined again by
  // the reader.
  b.Put("gamma", std::string(50000, 'g'));
  // One Next() for both batches puts them in a single journal record under one header.
  jw.Next();
  ASSERT_TRUE(writeBatchesWithHeader(&jw, {&a, &b}, 41));
  ASSERT_TRUE(jw.Flush());
  ASSERT_TRUE((*w)->Close());
  StringSink sink;
  auto ds = ::leveldb::DumpFile(::leveldb::Env::Default(), d.path + "/" + fd.Name(), &sink);
  ASSERT_TRUE(ds.ok()) << ds.ToString();
  // The excerpt keeps the 50000-byte value out of the failure message.
  EXPECT_NE(sink.s.find("sequence 41"), std::string::npos) << sink.s.substr(0, 300);
  EXPECT_NE(sink.s.find("put 'alpha' 'one'"), std::string::npos);
  EXPECT_NE(sink.s.find("del 'beta'"), std::string::npos);
  EXPECT_NE(sink.s.find("put 'gamma'"), std::string::npos);
  EXPECT_EQ(sink.s.find("rror"), std::string::npos);
}

}  // namespace
}  // namespace tavmira::leveldb
