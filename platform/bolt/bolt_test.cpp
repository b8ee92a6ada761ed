// Tests of the bucket store: buckets, cursors, transactions, reopening, sizes of pages and
// values, and files the store must refuse.
#include "platform/bolt/bolt.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using namespace tavmira::platform::bolt;

namespace {

// A fresh directory that is removed with its contents at the end of the scope. Declare it before
// any DB handle: locals are destroyed in reverse order, so the store is closed before its file
// goes.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, hence a writable string rather than a literal.
    std::string tmpl = (fs::temp_directory_path() / "bolt_test_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name = "bolt.db") const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, uint64_t off, std::string_view bytes) {
  // Opening for both reading and writing keeps the bytes around the patch; output alone would
  // truncate the file. The file must already exist.
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(std::streamoff(off));
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

// Reads n bytes, at most 8, as a little-endian number: the bytes 02 01 give 0x0102, which is 258.
// The tests look at page fields through this rather than through the store's own decoders.
uint64_t Le(std::string_view s, size_t off, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(uint8_t(s[off + i])) << (8 * i);
  return v;
}

DB MustOpen(const std::string& path, const Options& opt = {}) {
  auto db = DB::Open(path, opt);
  EXPECT_TRUE(db) << db.error().String();
  return std::move(*db);
}

using Model = std::map<std::string, std::string>;

// Every entry of bucket name through a cursor, in order.
Model Dump(const DB& db, const std::string& name) {
  // A map sorts for itself and emplace keeps the first of two equal keys, so comparing dumps
  // checks contents only. The order a cursor gives is tested in CursorBothWaysAndSeek.
  Model m;
  auto s = db.View([&](Tx& tx) -> Status {
    auto b = tx.GetBucket(name);
    if (!b) return std::unexpected(b.error());
    return b->ForEach([&](std::string_view k, std::string_view v, bool) -> Status {
      m.emplace(k, v);
      return {};
    });
  });
  EXPECT_TRUE(s) << s.error().String();
  return m;
}

void ExpectCheck(const DB& db) {
  auto tx = db.Begin(false);
  ASSERT_TRUE(tx);
  auto s = tx->Check();
  EXPECT_TRUE(s) << s.error().String();
}

// Zero padding to eight digits makes byte order equal numeric order: Key(9) sorts before Key(10),
// which "key9" and "key10" would not. Each key is 11 bytes long for numbers of up to eight digits,
// and size sums in the tests rely on that.
std::string Key(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key%08d", i);
  return buf;
}

// Puts the whole model in a single commit and gives up at the first failing Put. An empty model
// still creates the bucket.
Status PutAll(const DB& db, const std::string& bucket, const Model& m) {
  return db.Update([&](Tx& tx) -> Status {
    auto b = tx.CreateBucketIfNotExists(bucket);
    if (!b) return std::unexpected(b.error());
    for (auto& [k, v] : m) {
      if (auto s = b->Put(k, v); !s) return s;
    }
    return {};
  });
}

// A file of pageSize pages with the bucket "b" of n keys; *file is its bytes and *written,
// when given, what the bucket holds.
void WriteBucket(const TempDir& dir, uint32_t pageSize, int n, std::string* file,
                 Model* written = nullptr) {
  Model m;
  for (int i = 0; i < n; ++i) m[Key(i)] = "value";
  if (written) *written = m;
  {
    // The inner scope closes the store before the bytes are read back. A failed ASSERT leaves only
    // this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    auto db = MustOpen(dir.File(), Options{.PageSize = pageSize});
    ASSERT_TRUE(PutAll(db, "b", m));
  }
  *file = ReadFile(dir.File());
}

}  // namespace

TEST(Bolt, NewFileHasFourPages) {
  TempDir dir;
  const uint32_t P = uint32_t(::sysconf(_SC_PAGESIZE));
  { auto db = MustOpen(dir.File()); }
  std::string got = ReadFile(dir.File());
  ASSERT_EQ(got.size(), 4 * size_t(P));

  // The expected image is laid out by hand, not with EncodeMeta, so a change to the on-disk format
  // shows up here even if encoder and decoder still agree with each other.
  std::string want(4 * size_t(P), '\0');
  auto put = [&](size_t off, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) want[off + i] = char(v >> (8 * i));
  };
  // The meta body starts after the 16-byte page header. Flags at offset 28 and the sequence at 40
  // stay zero, and only the page id and txid differ between the two metas, apart from the checksum
  // they lead to.
  for (uint64_t m = 0; m < 2; ++m) {
    size_t o = m * P;
    put(o, m, 8);
    put(o + 8, 0x04, 2);
    put(o + 16, 0xED0CDAED, 4);
    put(o + 20, 2, 4);
    put(o + 24, P, 4);
    put(o + 32, 3, 8);  // root
    put(o + 48, 2, 8);  // freelist
    put(o + 56, 4, 8);  // high-water mark
    put(o + 64, m, 8);  // txid
    // Has to come last: the checksum covers the 56 bytes from offset 16 up to 72, so every field
    // before it must already be in place.
    put(o + 72, Fnv1a64(std::string_view(want).substr(o + 16, 56)), 8);
  }
  // The freelist page and the empty root leaf carry only an id and a type; their zero count means
  // no entries.
  put(2 * P, 2, 8);
  put(2 * P + 8, 0x10, 2);
  put(3 * P, 3, 8);
  put(3 * P + 8, 0x02, 2);
  EXPECT_TRUE(got == want);

  struct stat st;
  ASSERT_EQ(::stat(dir.File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Fixed outputs pin the hash itself. Other tests compute meta checksums with the same Fnv1a64 the
// store offers, so they could pass with a changed algorithm that no longer reads existing files.
TEST(Bolt, Fnv1aVectors) {
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ull);
}

TEST(Bolt, MissingDirectoryIsNotCreated) {
  TempDir dir;
  // O_CREAT makes the file but not its parent directory, so open fails and the system's message
  // has to reach the caller.
  auto db = DB::Open(dir.File("nodir/bolt.db"));
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().String().find("no such file or directory"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.File("nodir")));
}

TEST(Bolt, CommitReopenAndRollback) {
  TempDir dir;
  {
    auto db = MustOpen(dir.File());
    ASSERT_TRUE(PutAll(db, "sysdb", {{"a", "1"}, {"b", ""}, {"c", std::string(100, 'x')}}));
    // A write transaction begun by hand, with one put and one delete, so that the rollback has
    // both an added and a removed key to undo.
    auto tx = db.Begin(true);
    ASSERT_TRUE(tx);
    auto b = tx->GetBucket("sysdb");
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->Put("d", "dropped"));
    ASSERT_TRUE(b->Delete("a"));
    ASSERT_TRUE(tx->Rollback());
    // A bucket handle may outlive its transaction; it then has to answer with an error rather than
    // touch ended state.
    EXPECT_TRUE(b->Put("e", "x").error().Is(ErrTxClosed));
  }
  auto db = MustOpen(dir.File());
  Model want{{"a", "1"}, {"b", ""}, {"c", std::string(100, 'x')}};
  EXPECT_EQ(Dump(db, "sysdb"), want);
  auto s = db.View([&](Tx& tx) -> Status {
    auto b = tx.GetBucket("sysdb");
    EXPECT_TRUE(b);
    auto v = b->Get("b");
    // Three separate answers: the call worked, the key is there, and its value has length zero.
    // Below, "zz" gives a call that worked but no value.
    EXPECT_TRUE(v && *v && (*v)->empty());  // stored empty, not absent
    auto m = b->Get("zz");
    EXPECT_TRUE(m && !*m);
    EXPECT_TRUE(b->Put("x", "y").error().Is(ErrTxNotWritable));
    EXPECT_TRUE(tx.GetBucket("other").error().Is(ErrBucketNotFound));
    return {};
  });
  EXPECT_TRUE(s);
  ExpectCheck(db);
}

TEST(Bolt, RefusesBadKeysAndValues) {
  TempDir dir;
  auto db = MustOpen(dir.File());
  // All the refusals happen inside one transaction that still commits, so a refused call must
  // leave the transaction usable.
  auto s = db.Update([&](Tx& tx) -> Status {
    EXPECT_TRUE(tx.CreateBucket("").error().Is(ErrBucketNameRequired));
    auto b = tx.CreateBucket("b");
    EXPECT_TRUE(b);
    EXPECT_TRUE(tx.CreateBucket("b").error().Is(ErrBucketExists));
    EXPECT_TRUE(b->Put("", "v").error().Is(ErrKeyRequired));
    EXPECT_TRUE(b->Delete("").error().Is(ErrKeyRequired));
    // One byte past the limit, the smallest key that has to be refused.
    EXPECT_TRUE(b->Put(std::string(MaxKeySize + 1, 'k'), "v").error().Is(ErrKeyTooLarge));
    EXPECT_TRUE(b->Put("plain", "v"));
    EXPECT_TRUE(b->CreateBucket("plain").error().Is(ErrIncompatibleValue));
    EXPECT_TRUE(b->CreateBucket("nested"));
    EXPECT_TRUE(b->Put("nested", "v").error().Is(ErrIncompatibleValue));
    EXPECT_TRUE(b->Delete("nested").error().Is(ErrIncompatibleValue));
    // Reading a nested bucket's name as a key succeeds but finds no value; only writes to it are
    // errors.
    auto g = b->Get("nested");
    EXPECT_TRUE(g && !*g);
    return {};
  });
  EXPECT_TRUE(s) << s.error().String();
}

// Random puts and deletes against a model, across many commits, with keys up to the size
// of backup keys and a few overflow values.
TEST(Bolt, RandomTransactionsMatchModel) {
  TempDir dir;
  // A fixed seed makes the run repeatable, so a failing round can be reproduced.
  std::mt19937 rng(7);
  Model model;
  auto randKey = [&] {
    int n = int(rng() % 3000);
    std::string k = Key(n);
    // The 31 numbers below 3000 divisible by 97 get keys of 2063 bytes. The padding letter depends
    // only on n, so a later delete or overwrite of the same number hits the same key.
    if (n % 97 == 0) k += std::string(2063 - k.size(), char('a' + n % 26));
    return k;
  };
  {
    auto db = MustOpen(dir.File());
    for (int round = 0; round < 30; ++round) {
      auto s = db.Update([&](Tx& tx) -> Status {
        auto b = tx.CreateBucketIfNotExists("sysdb");
        if (!b) return std::unexpected(b.error());
        for (int op = 0; op < 300; ++op) {
          std::string k = randKey();
          // About a third of the operations delete, often a key that is not there, which must
          // succeed and change nothing.
          if (rng() % 3 == 0) {
            if (auto s = b->Delete(k); !s) return s;
            model.erase(k);
          } else {
            size_t len = rng() % 200;
            // About one put in 500 gets at least 70000 bytes, more than even a 64 KiB page holds,
            // so it needs overflow pages.
            if (rng() % 500 == 0) len = 70000 + rng() % 10000;
            std::string v(len, char('A' + rng() % 26));
            if (auto s = b->Put(k, v); !s) return s;
            model[k] = v;
          }
        }
        return {};
      });
      ASSERT_TRUE(s) << s.error().String();
      // Runs after rounds 9, 19 and 29, so damage is noticed near the commit that caused it.
      if (round % 10 == 9) ExpectCheck(db);
    }
    EXPECT_EQ(Dump(db, "sysdb"), model);
  }
  // The first handle was closed by its scope. This compare reads what the file holds, not what the
  // writing handle had in memory.
  auto db = MustOpen(dir.File());
  EXPECT_EQ(Dump(db, "sysdb"), model);
  ExpectCheck(db);
}

TEST(Bolt, SplitsThenDeletesRebalance) {
  TempDir dir;
  auto db = MustOpen(dir.File());
  Model model;
  for (int i = 0; i < 20000; ++i) model[Key(i)] = std::string(50, char('a' + i % 26));
  ASSERT_TRUE(PutAll(db, "b", model));
  ExpectCheck(db);
  auto grown = fs::file_size(dir.File());
  // One entry takes 16 bytes of element, 11 of key and 50 of value, 77 in all, so 66 for each key
  // is a floor any correct layout exceeds.
  EXPECT_GT(grown, 20000u * 66);
  // Delete all but every 100th key, in several commits from the middle out.
  for (int part = 0; part < 4; ++part) {
    auto s = db.Update([&](Tx& tx) -> Status {
      auto b = tx.GetBucket("b");
      if (!b) return std::unexpected(b.error());
      // Each part takes every fourth key over the whole range, so the leaves thin out evenly
      // through four commits: part 1 deletes 1, 5, 9 and so on. The multiples of 100 all fall in
      // part 0 and are skipped, which leaves 200 keys.
      for (int i = part; i < 20000; i += 4) {
        if (i % 100 == 0) continue;
        if (auto s = b->Delete(Key(i)); !s) return s;
        model.erase(Key(i));
      }
      return {};
    });
    ASSERT_TRUE(s) << s.error().String();
    ExpectCheck(db);
  }
  EXPECT_EQ(Dump(db, "b"), model);
  // The few remaining keys fit a handful of pages: the freelist holds most of the file.
  std::string f = ReadFile(dir.File());
  const uint32_t P = db.PageSize();
  // The newer meta is found by its txid, 48 bytes into the meta body. The freelist and high-water
  // fields below are addressed from the start of the page instead: 48 is 16 + 32, and 56 is 16 +
  // 40.
  uint64_t txid0 = Le(f, 16 + 48, 8), txid1 = Le(f, P + 16 + 48, 8);
  size_t metaOff = txid0 > txid1 ? 0 : P;
  uint64_t freelist = Le(f, metaOff + 48, 8);
  uint64_t hwm = Le(f, metaOff + 56, 8);
  // The 16-bit count sits at offset 10 of the page header. The value 0xFFFF means that the true
  // count is in the 8 bytes after the header.
  uint64_t count = Le(f, freelist * P + 10, 2);
  if (count == 0xFFFF) count = Le(f, freelist * P + 16, 8);
  EXPECT_GT(count, hwm * 8 / 10);
}

TEST(Bolt, LargeValuesUseOverflowPages) {
  TempDir dir;
  Model model;
  std::mt19937 rng(3);
  for (int i = 0; i < 4; ++i) {
    // The low bits are free, so the or works as an addition: the lengths are 1 MiB plus 0, 777,
    // 1554 and 2331 bytes, which leaves the last page filled to a different degree each time.
    std::string v(size_t(1) << 20 | size_t(i * 777), '\0');
    // Random bytes make a swapped or repeated page visible, which a constant fill would hide.
    for (auto& c : v) c = char(rng());
    model[Key(i)] = v;
  }
  model["small"] = "s";
  {
    auto db = MustOpen(dir.File());
    ASSERT_TRUE(PutAll(db, "big", model));
    ExpectCheck(db);
  }
  auto db = MustOpen(dir.File());
  EXPECT_TRUE(Dump(db, "big") == model);
  auto s = db.Update([&](Tx& tx) -> Status {
    auto b = tx.GetBucket("big");
    if (!b) return std::unexpected(b.error());
    for (int i = 0; i < 3; ++i) {
      if (auto s = b->Delete(Key(i)); !s) return s;
    }
    return {};
  });
  ASSERT_TRUE(s);
  ExpectCheck(db);
  // Taken after the deletes are committed. The 2 MiB value put next needs one run of consecutive
  // free pages, longer than any single deleted value took up, so free neighbours have to be
  // joined.
  auto before = fs::file_size(dir.File());
  // The freed overflow pages take the new value: the file does not grow.
  ASSERT_TRUE(PutAll(db, "big", {{"again", std::string(2 << 20, 'z')}}));
  ExpectCheck(db);
  EXPECT_EQ(fs::file_size(dir.File()), before);
}

TEST(Bolt, FileSizeStaysBoundedOverPutDeleteCycles) {
  TempDir dir;
  auto db = MustOpen(dir.File());
  uintmax_t after10 = 0;
  for (int cycle = 0; cycle < 60; ++cycle) {
    Model m;
    // The values grow by one byte per cycle, so the pages a cycle needs are not an exact copy of
    // those the last one freed.
    for (int i = 0; i < 300; ++i) m[Key(i)] = std::string(100 + cycle, 'v');
    m["big"] = std::string(100000, 'b');
    ASSERT_TRUE(PutAll(db, "b", m));
    auto s = db.Update([&](Tx& tx) -> Status {
      auto b = tx.GetBucket("b");
      if (!b) return std::unexpected(b.error());
      for (auto& [k, _] : m) {
        if (auto s = b->Delete(k); !s) return s;
      }
      return {};
    });
    ASSERT_TRUE(s);
    // Measured once the first cycles have built up a stock of free pages. From here to the last
    // cycle the small values grow by 300 * 49 = 14,700 bytes in all, and the limit below allows
    // four more pages.
    if (cycle == 10) after10 = fs::file_size(dir.File());
  }
  ExpectCheck(db);
  EXPECT_LE(fs::file_size(dir.File()), after10 + 4 * db.PageSize());
}

TEST(Bolt, CursorBothWaysAndSeek) {
  TempDir dir;
  auto db = MustOpen(dir.File());
  Model model;
  // Only even numbers are stored, 0 to 2998, so every odd number is a gap for Seek to land in.
  for (int i = 0; i < 3000; i += 2) model[Key(i)] = std::to_string(i);
  ASSERT_TRUE(PutAll(db, "c", model));
  ASSERT_TRUE(PutAll(db, "empty", {}));
  auto s = db.View([&](Tx& tx) -> Status {
    auto b = tx.GetBucket("c");
    EXPECT_TRUE(b);
    Cursor c = b->NewCursor();
    std::vector<std::string> fwd, back;
    // The loop ends on an error just as it does at the end of the bucket; the size compare
    // afterwards catches a walk that stopped early.
    for (auto r = c.First(); r && *r; r = c.Next()) fwd.push_back(c.Key());
    for (auto r = c.Last(); r && *r; r = c.Prev()) back.push_back(c.Key());
    EXPECT_EQ(fwd.size(), model.size());
    EXPECT_TRUE(std::equal(fwd.begin(), fwd.end(), model.begin(),
                           [](auto& a, auto& b) { return a == b.first; }));
    EXPECT_TRUE(std::equal(back.begin(), back.end(), model.rbegin(),
                           [](auto& a, auto& b) { return a == b.first; }));
    // Seek goes to the first key not below the one asked for: Key(1) is absent and gives Key(2),
    // while Key(2999) lies past the last key, 2998, and gives no position.
    struct Case {
      std::string seek;
      std::string want;  // "" = past the end
    } cases[] = {{"", Key(0)},           {Key(0), Key(0)}, {Key(1), Key(2)}, {Key(1501), Key(1502)},
                 {Key(2998), Key(2998)}, {Key(2999), ""},  {"zzz", ""}};
    for (auto& cs : cases) {
      auto r = c.Seek(cs.seek);
      EXPECT_TRUE(r);
      EXPECT_EQ(*r, !cs.want.empty()) << cs.seek;
      EXPECT_EQ(c.Valid() ? c.Key() : "", cs.want) << cs.seek;
    }
    // Seek then step both ways.
    EXPECT_TRUE(*c.Seek(Key(1001)));
    EXPECT_EQ(c.Value(), "1002");
    EXPECT_TRUE(*c.Prev());
    EXPECT_EQ(c.Key(), Key(1000));
    EXPECT_TRUE(*c.Next());
    EXPECT_TRUE(*c.Next());
    EXPECT_EQ(c.Key(), Key(1004));
    // Off the end stays off until placed again.
    EXPECT_TRUE(*c.Last());
    EXPECT_FALSE(*c.Next());
    EXPECT_FALSE(c.Valid());
    EXPECT_FALSE(*c.Prev());

    auto e = tx.GetBucket("empty");
    EXPECT_TRUE(e);
    Cursor ec = e->NewCursor();
    EXPECT_FALSE(*ec.First());
    EXPECT_FALSE(ec.Valid());
    EXPECT_FALSE(*ec.Last());
    EXPECT_FALSE(*ec.Seek("a"));

    // A cursor on the transaction walks the top level, where each entry is a bucket, in name
    // order.
    Cursor names = tx.NewCursor();
    std::vector<std::string> got;
    for (auto r = names.First(); r && *r; r = names.Next()) {
      EXPECT_TRUE(names.IsBucket());
      got.push_back(names.Key());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"c", "empty"}));
    return {};
  });
  EXPECT_TRUE(s);
}

TEST(Bolt, NestedBucketsInlineAndPaged) {
  TempDir dir;
  auto db = MustOpen(dir.File());
  Model small{{"k", "v"}};
  auto s = db.Update([&](Tx& tx) -> Status {
    // A bucket inside a bucket, holding one small key and a sequence number. Both have to survive
    // the changes of form further down.
    auto a = tx.CreateBucket("a");
    if (!a) return std::unexpected(a.error());
    auto inner = a->CreateBucket("inner");
    if (!inner) return std::unexpected(inner.error());
    if (auto s = inner->Put("k", "v"); !s) return s;
    return inner->SetSequence(42);
  });
  ASSERT_TRUE(s) << s.error().String();
  ExpectCheck(db);
  // Grow the inner bucket past a quarter page (paged), then shrink it (inline again).
  for (int step = 0; step < 2; ++step) {
    s = db.Update([&](Tx& tx) -> Status {
      auto a = tx.GetBucket("a");
      if (!a) return std::unexpected(a.error());
      auto inner = a->GetBucket("inner");
      if (!inner) return std::unexpected(inner.error());
      for (int i = 0; i < 2000; ++i) {
        auto r = step == 0 ? inner->Put(Key(i), std::string(30, 'x')) : inner->Delete(Key(i));
        if (!r) return r;
      }
      return {};
    });
    ASSERT_TRUE(s) << s.error().String();
    ExpectCheck(db);
  }
  auto tx = db.Begin(false);
  ASSERT_TRUE(tx);
  auto inner = tx->GetBucket("a")->GetBucket("inner");
  ASSERT_TRUE(inner);
  // The sequence was set while the bucket was inline and must be carried along when it gets pages
  // of its own and when it goes back inline.
  EXPECT_EQ(inner->Sequence(), 42u);
  EXPECT_EQ(**inner->Get("k"), "v");
  // Ended by hand, because the transaction lives to the end of the test and would otherwise keep
  // the pages of its snapshot from being reused by the commits below.
  ASSERT_TRUE(tx->Rollback());

  // Deleting a bucket frees its pages, nested ones included.
  s = db.Update([&](Tx& tx) -> Status {
    auto a = tx.GetBucket("a");
    if (!a) return std::unexpected(a.error());
    auto inner = a->GetBucket("inner");
    if (!inner) return std::unexpected(inner.error());
    for (int i = 0; i < 2000; ++i) {
      if (auto r = inner->Put(Key(i), std::string(30, 'x')); !r) return r;
    }
    return {};
  });
  ASSERT_TRUE(s);
  s = db.Update([&](Tx& tx) -> Status {
    auto a = tx.GetBucket("a");
    if (!a) return std::unexpected(a.error());
    auto inner = a->GetBucket("inner");
    // The handle fetched just above stays in use after the delete. It must report a missing bucket
    // instead of serving content from pages that have been given up.
    if (auto r = a->DeleteBucket("inner"); !r) return r;
    EXPECT_TRUE(inner->Get("k").error().Is(ErrBucketNotFound));
    EXPECT_TRUE(a->GetBucket("inner").error().Is(ErrBucketNotFound));
    return tx.DeleteBucket("a");
  });
  ASSERT_TRUE(s) << s.error().String();
  ExpectCheck(db);
  EXPECT_TRUE(db.View([&](Tx& tx) -> Status {
    EXPECT_TRUE(tx.GetBucket("a").error().Is(ErrBucketNotFound));
    return {};
  }));
}

TEST(Bolt, ReaderKeepsItsSnapshotAndItsPages) {
  TempDir dir;
  auto db = MustOpen(dir.File());
  Model first;
  for (int i = 0; i < 2000; ++i) first[Key(i)] = "old" + std::to_string(i);
  ASSERT_TRUE(PutAll(db, "b", first));
  // In this new file the first commit has txid 2, so the reader is registered at 2. The commits
  // that follow free pages under 3 and up, and Begin merges only entries up to 2, so all of them
  // stay pending.
  auto reader = db.Begin(false);
  ASSERT_TRUE(reader);
  auto rb = reader->GetBucket("b");
  ASSERT_TRUE(rb);
  auto size0 = fs::file_size(dir.File());
  // Many commits that rewrite every page; none may reuse the reader's pages.
  for (int round = 0; round < 10; ++round) {
    Model m;
    for (int i = 0; i < 2000; ++i) m[Key(i)] = "new" + std::to_string(round);
    ASSERT_TRUE(PutAll(db, "b", m));
  }
  Model seen;
  ASSERT_TRUE(rb->ForEach([&](std::string_view k, std::string_view v, bool) -> Status {
    seen.emplace(k, v);
    return {};
  }));
  // The snapshot is walked only after ten later commits, so a page reused too early would show up
  // here as new or broken content.
  EXPECT_EQ(seen, first);
  auto grown = fs::file_size(dir.File());
  EXPECT_GT(grown, size0);
  // With no reader registered, the next writer merges every pending entry. That is why ten more
  // rounds of rewriting must leave the file at exactly the same size.
  ASSERT_TRUE(reader->Rollback());
  EXPECT_TRUE(rb->Get("x").error().Is(ErrTxClosed));
  // With the reader gone the writer reuses pages again.
  for (int round = 0; round < 10; ++round) {
    Model m;
    for (int i = 0; i < 2000; ++i) m[Key(i)] = "newer" + std::to_string(round);
    ASSERT_TRUE(PutAll(db, "b", m));
  }
  EXPECT_EQ(fs::file_size(dir.File()), grown);
  ExpectCheck(db);
}

TEST(Bolt, ConcurrentReadersSeeConsistentSnapshots) {
  TempDir dir;
  auto db = MustOpen(dir.File());
  // Every commit keeps the sum of the values at zero.
  Model m;
  for (int i = 0; i < 200; ++i) m[Key(i)] = "0";
  ASSERT_TRUE(PutAll(db, "b", m));
  // Shared by the threads, hence atomic: the main thread sets stop, while the readers only count
  // and leave the judging to the end.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto s = db.View([&](Tx& tx) -> Status {
          auto b = tx.GetBucket("b");
          if (!b) return std::unexpected(b.error());
          long sum = 0;
          auto r = b->ForEach([&](std::string_view, std::string_view v, bool) -> Status {
            // stol stops at the first space, so the padding the writer appends changes the size of
            // a value but not the number read.
            sum += std::stol(std::string(v));
            return {};
          });
          if (!r || sum != 0) ++bad;
          ++reads;
          return {};
        });
        if (!s) ++bad;
      }
    });
  }
  std::mt19937 rng(1);
  for (int round = 0; round < 100; ++round) {
    auto s = db.Update([&](Tx& tx) -> Status {
      auto b = tx.GetBucket("b");
      if (!b) return std::unexpected(b.error());
      std::string a = Key(int(rng() % 200)), c = Key(int(rng() % 200));
      // With both keys the same, the second Put would overwrite the first with va - d and the sum
      // would no longer be zero. The transaction then commits without a change.
      if (a == c) return {};
      long d = long(rng() % 1000);
      long va = std::stol(**b->Get(a)), vc = std::stol(**b->Get(c));
      // Moves d from one key to the other. Up to 299 trailing spaces vary the value sizes, so the
      // commits also change how full the pages are.
      if (auto s = b->Put(a, std::to_string(va + d) + std::string(rng() % 300, ' ')); !s) return s;
      return b->Put(c, std::to_string(vc - d));
    });
    ASSERT_TRUE(s);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  // Without at least one finished read, a count of zero bad ones would prove nothing.
  EXPECT_GT(reads, 0);
  ExpectCheck(db);
}

TEST(Bolt, SecondOpenTimesOutOnTheLock) {
  TempDir dir;
  auto db = MustOpen(dir.File());
  auto t0 = std::chrono::steady_clock::now();
  // flock belongs to the opened file, not to the process, so a second open in the same process
  // conflicts just as one from elsewhere would. With no option given, the default LockTimeout has
  // to end within the bounds below.
  auto second = DB::Open(dir.File());
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrTimeout));
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::milliseconds(1900));
  // Close alone releases the lock, although the handle db still exists.
  ASSERT_TRUE(db.Close());
  auto third = DB::Open(dir.File(), Options{.LockTimeout = std::chrono::milliseconds(100)});
  EXPECT_TRUE(third);
}

TEST(Bolt, ClosedStoreFailsOpenTransactions) {
  TempDir dir;
  auto db = MustOpen(dir.File());
  ASSERT_TRUE(PutAll(db, "b", {{"k", "v"}}));
  auto tx = db.Begin(false);
  ASSERT_TRUE(tx);
  auto b = tx->GetBucket("b");
  ASSERT_TRUE(b);
  // Close does not wait for open transactions. A later read finds the closed flag and fails,
  // rather than using a descriptor number that may by now belong to another file.
  ASSERT_TRUE(db.Close());
  EXPECT_TRUE(b->Get("k").error().Is(ErrDatabaseNotOpen));
  EXPECT_TRUE(db.Begin(false).error().Is(ErrDatabaseNotOpen));
}

TEST(Bolt, DamagedLastMetaFallsBackToTheOther) {
  TempDir dir;
  uint32_t P;
  {
    auto db = MustOpen(dir.File());
    P = db.PageSize();
    ASSERT_TRUE(PutAll(db, "b", {{"k", "first"}}));   // txid 2 -> meta 0
    ASSERT_TRUE(PutAll(db, "b", {{"k", "second"}}));  // txid 3 -> meta 1
  }
  // Changes the lowest byte of the high-water mark in meta 1, which the checksum covers, so that
  // meta no longer counts as valid.
  WriteBytes(dir.File(), P + 16 + 40, "\x55");
  {
    auto db = MustOpen(dir.File());
    EXPECT_EQ(Dump(db, "b"), (Model{{"k", "first"}}));
    ExpectCheck(db);
    // The store was opened at txid 2, so this commit is txid 3 again and its meta replaces the
    // damaged one.
    ASSERT_TRUE(PutAll(db, "b", {{"k", "third"}}));
  }
  auto db = MustOpen(dir.File());
  EXPECT_EQ(Dump(db, "b"), (Model{{"k", "third"}}));
  ASSERT_TRUE(db.Close());
  // Both metas damaged: the file is refused.
  WriteBytes(dir.File(), 16 + 40, "\x55");
  WriteBytes(dir.File(), P + 16 + 40, "\x55");
  // The page size field of meta 0 is untouched, so the right size is the first one LoadMeta tries,
  // and the checksum error found there is what Open returns.
  auto bad = DB::Open(dir.File());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrChecksum));
}

// A writer that dies at any write of its commit, also halfway through one, leaves a file
// that opens at the previous commit (or, past the last meta byte, at the new one).
TEST(Bolt, CrashAtAnyWriteOpensAtACommit) {
  TempDir dir;
  Model before, after;
  for (int i = 0; i < 500; ++i) before[Key(i)] = std::string(40, 'a');
  // This model has to mirror the steps of the commit lambda below: drop every third of the first
  // 500 keys, add 400 new ones and one value that needs overflow pages.
  after = before;
  for (int i = 0; i < 500; i += 3) after.erase(Key(i));
  for (int i = 500; i < 900; ++i) after[Key(i)] = std::string(40, 'b');
  after["big"] = std::string(50000, 'c');
  {
    auto db = MustOpen(dir.File());
    ASSERT_TRUE(PutAll(db, "b", before));
  }
  std::string base = ReadFile(dir.File());
  auto commit = [&](const DB& db) {
    return db.Update([&](Tx& tx) -> Status {
      auto b = tx.GetBucket("b");
      if (!b) return std::unexpected(b.error());
      for (int i = 0; i < 500; i += 3) {
        if (auto s = b->Delete(Key(i)); !s) return s;
      }
      for (int i = 500; i < 900; ++i) {
        if (auto s = b->Put(Key(i), std::string(40, 'b')); !s) return s;
      }
      return b->Put("big", std::string(50000, 'c'));
    });
  };
  // A first run without a crash counts the writes. Each later run starts from the same bytes and
  // makes the same changes, so crashAt means the same write every time.
  int writes = 0;
  {
    Options o;
    o.TestWriteHook = [&](uint64_t, size_t len) {
      ++writes;
      return len;
    };
    auto db = MustOpen(dir.File(), o);
    ASSERT_TRUE(commit(db));
  }
  ASSERT_GT(writes, 3);
  for (int crashAt = 0; crashAt < writes; ++crashAt) {
    for (bool torn : {false, true}) {
      { std::ofstream(dir.File(), std::ios::binary | std::ios::trunc) << base; }
      int n = 0;
      Options o;
      o.TestWriteHook = [&](uint64_t, size_t len) -> size_t {
        // Writes before number crashAt go through whole. That one is cut short, and WriteAt turns
        // a short write into an error, so the commit fails.
        if (n++ < crashAt) return len;
        // A torn write keeps at most 40 bytes. On a meta page that ends right after the root
        // field, before the freelist, high-water mark, txid and checksum are written, so the
        // half-written meta cannot pass as a complete new one.
        return torn ? std::min(len / 2, size_t(40)) : 0;
      };
      {
        auto db = MustOpen(dir.File(), o);
        EXPECT_FALSE(commit(db));
      }
      // The crashed handle is closed by now, which frees the lock, and this one has no hook, so
      // its own commit below can finish.
      auto db = MustOpen(dir.File());
      EXPECT_TRUE(Dump(db, "b") == before) << crashAt;
      ExpectCheck(db);
      // The store goes on from there.
      ASSERT_TRUE(commit(db));
      EXPECT_TRUE(Dump(db, "b") == after) << crashAt;
      ExpectCheck(db);
    }
  }
}

// Beyond 0xFFFF free pages the count moves into the first 8 bytes of the page.
TEST(Bolt, LargeFreelistCountRule) {
  TempDir dir;
  Options o;
  o.PageSize = 512;
  const int n = 17000;  // four pages each: over 0xFFFF pages
  {
    auto db = MustOpen(dir.File(), o);
    EXPECT_EQ(db.PageSize(), 512u);
    auto s = db.Update([&](Tx& tx) -> Status {
      auto b = tx.CreateBucket("b");
      if (!b) return std::unexpected(b.error());
      for (int i = 0; i < n; ++i) {
        // Headers, key and value come to 16 + 16 + 11 + 1900 = 1943 bytes, which takes four pages
        // of 512. So 17000 values need 68000 pages, above 65535, and deleting the bucket frees
        // them.
        if (auto s = b->Put(Key(i), std::string(1900, 'v')); !s) return s;
      }
      return {};
    });
    ASSERT_TRUE(s);
    ASSERT_TRUE(db.Update([&](Tx& tx) -> Status { return tx.DeleteBucket("b"); }));
    ExpectCheck(db);
  }
  std::string f = ReadFile(dir.File());
  uint64_t t0 = Le(f, 16 + 48, 8), t1 = Le(f, 512 + 16 + 48, 8);
  size_t metaOff = t0 > t1 ? 0 : 512;
  uint64_t freelist = Le(f, metaOff + 48, 8);
  EXPECT_EQ(Le(f, freelist * 512 + 10, 2), 0xFFFFu);
  EXPECT_GT(Le(f, freelist * 512 + 16, 8), uint64_t(4 * n));
  // Opened without the page size option: for an existing file the size comes from its meta, not
  // from the caller or the system.
  auto db = MustOpen(dir.File());
  ExpectCheck(db);
  // The value stored next takes about 196 pages in a row, which must come from the free ones and
  // leave the file size alone.
  auto before = fs::file_size(dir.File());
  ASSERT_TRUE(PutAll(db, "again", {{"k", std::string(100000, 'x')}}));
  EXPECT_EQ(fs::file_size(dir.File()), before);
  ExpectCheck(db);
}

TEST(Bolt, CorruptPagesGiveErrorsNotCrashes) {
  TempDir dir;
  uint32_t P;
  {
    auto db = MustOpen(dir.File());
    P = db.PageSize();
    Model m;
    for (int i = 0; i < 3000; ++i) m[Key(i)] = "value";
    ASSERT_TRUE(PutAll(db, "b", m));
  }
  std::string base = ReadFile(dir.File());
  std::mt19937 rng(5);
  size_t pages = base.size() / P;
  for (int trial = 0; trial < 200; ++trial) {
    std::string f = base;
    // Starts at page 2, so the metas stay intact and the damage lies in tree or freelist pages.
    uint64_t pg = 2 + rng() % (pages - 2);
    // Eight random bytes among the first 64 of the page, which hold its header and, on a tree
    // page, the first three elements: the counts, offsets and child ids a reader depends on.
    for (int k = 0; k < 8; ++k) f[pg * P + rng() % 64] = char(rng());
    { std::ofstream(dir.File(), std::ios::binary | std::ios::trunc) << f; }
    auto db = DB::Open(dir.File());
    // A refused file is a fine outcome, for instance when the freelist page was hit. The results
    // below are ignored too, since the test asks only that each call returns.
    if (!db) continue;
    (void)db->View([&](Tx& tx) -> Status {
      (void)tx.Check();
      auto b = tx.GetBucket("b");
      if (!b) return {};
      Cursor c = b->NewCursor();
      // The empty body is enough: the walk ends at the first error or at the end of the bucket,
      // and must not loop over damaged links.
      for (auto r = c.First(); r && *r; r = c.Next()) {
      }
      for (auto r = c.Last(); r && *r; r = c.Prev()) {
      }
      (void)b->Get(Key(int(rng() % 3000)));
      return {};
    });
    (void)db->Update([&](Tx& tx) -> Status {
      auto b = tx.GetBucket("b");
      if (!b) return std::unexpected(b.error());
      for (int i = 0; i < 50; ++i) (void)b->Delete(Key(int(rng() % 3000)));
      return {};
    });
  }
}

// A writer process killed at random moments leaves a file at one of its commits: each
// commit i adds the key f<i> and sets n to i, so n always counts the f keys.
TEST(Bolt, KilledWriterProcessLeavesACommit) {
  TempDir dir;
  { auto db = MustOpen(dir.File()); }
  int last = 0;
  for (int round = 0; round < 3; ++round) {
    // The child reports through this pipe that it has committed, so the parent does not kill it
    // before there is anything to check.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      auto db = DB::Open(dir.File());
      // _exit leaves without running the exit handlers and static destructors the child copied
      // from the test process.
      if (!db) ::_exit(2);
      std::mt19937 rng{uint32_t(round)};
      // Carries on from the number the last round ended with, so n keeps matching the count of f
      // keys across rounds.
      for (int i = last + 1;; ++i) {
        // When i reaches last + 2 the Update for last + 1 has returned, so the parent can count on
        // progress in this round.
        if (i == last + 2) {
          // one commit is in: the parent may kill from now on
          char c = 1;
          (void)!::write(ready[1], &c, 1);
        }
        (void)db->Update([&](Tx& tx) -> Status {
          auto b = tx.CreateBucketIfNotExists("b");
          if (!b) return std::unexpected(b.error());
          // Random puts and deletes of x keys, with values of up to 5999 bytes, give each commit
          // many pages to write and so more moments at which the kill can hit it.
          for (int j = 0; j < 20; ++j) {
            (void)b->Put("x" + Key(int(rng() % 5000)), std::string(rng() % 6000, 'x'));
            (void)b->Delete("x" + Key(int(rng() % 5000)));
          }
          (void)b->Put("f" + Key(i), "1");
          return b->Put("n", std::to_string(i));
        });
      }
    }
    ::close(ready[1]);
    char c = 0;
    // bounded: a child that cannot commit within the wait fails the test below
    pollfd pfd{ready[0], POLLIN, 0};
    ::poll(&pfd, 1, 30000);
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    // Waits of 50, 200 and 350 ms let the kill fall at different points of the child's work.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + 150 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Opened only after waitpid: once the child is gone the system has dropped its lock, so the
    // open does not have to compete for it.
    auto db = MustOpen(dir.File());
    ExpectCheck(db);
    int n = 0, fkeys = 0;
    auto s = db.View([&](Tx& tx) -> Status {
      auto b = tx.GetBucket("b");
      if (!b) return std::unexpected(b.error());
      auto v = b->Get("n");
      if (v && *v) n = std::stoi(**v);
      Cursor c = b->NewCursor();
      // The keys sort as f..., then n, then x..., so the walk starts at the first f key and stops
      // at n.
      for (auto r = c.Seek("f"); r && *r && c.Key()[0] == 'f'; r = c.Next()) ++fkeys;
      return {};
    });
    ASSERT_TRUE(s) << s.error().String();
    EXPECT_EQ(n, fkeys);
    // Nothing committed in an earlier round may be lost; equality covers a round without a
    // finished commit.
    EXPECT_GE(n, last);
    last = n;
  }
  EXPECT_GT(last, 0);
}

// The largest values backups hold, with the longest backup keys. Takes a few GiB of
// memory, so it runs only when asked for.
TEST(Bolt, GiantValue) {
  // Any value switches the test on, since only the presence of the variable is looked at.
  if (!std::getenv("TAVMIRA_BIG_TESTS")) GTEST_SKIP() << "set TAVMIRA_BIG_TESTS=1 to run";
  TempDir dir;
  std::string key(2063, 'k');
  {
    // 1 GiB and 32 bytes fills over 262,000 pages of 4096 bytes, so the overflow count of its page
    // goes past 16 bits. Marks near the start and at the last byte show that both ends come back
    // in place.
    std::string v((size_t(1) << 30) + 32, 'v');
    v[12345] = 'x';
    v.back() = 'z';
    auto db = MustOpen(dir.File());
    ASSERT_TRUE(db.Update([&](Tx& tx) -> Status {
      auto b = tx.CreateBucket("sysdb");
      if (!b) return std::unexpected(b.error());
      if (auto s = b->Put("a", "small"); !s) return s;
      return b->Put(key, v);
    }));
  }
  auto db = MustOpen(dir.File());
  ExpectCheck(db);
  auto s = db.View([&](Tx& tx) -> Status {
    auto b = tx.GetBucket("sysdb");
    if (!b) return std::unexpected(b.error());
    auto v = b->Get(key);
    if (!v) return std::unexpected(v.error());
    EXPECT_TRUE(*v);
    EXPECT_EQ((*v)->size(), (size_t(1) << 30) + 32);
    EXPECT_EQ((**v)[12345], 'x');
    EXPECT_EQ((*v)->back(), 'z');
    EXPECT_EQ(**b->Get("a"), "small");
    return {};
  });
  EXPECT_TRUE(s);
}

// A commit that empties one child of a two-child root, leaving the other as the root, where
// that other is a damaged branch whose only child is itself: the root never reaches a leaf.
TEST(Bolt, CommitOverASelfReferringBranchFails) {
  TempDir dir;
  const uint32_t P = 512;
  std::string f;
  Model m;
  // Twenty entries of 16 + 11 + 5 = 32 bytes make 640 bytes, too much for one page of 512, so the
  // bucket gets two leaves and a branch above them.
  ASSERT_NO_FATAL_FAILURE(WriteBucket(dir, P, 20, &f, &m));
  // The bucket's root: the one branch page, over two leaves.
  std::vector<uint64_t> branches;
  for (uint64_t pg = 2; pg < f.size() / P; ++pg) {
    if (Le(f, pg * P + 8, 2) == 0x01) branches.push_back(pg);
  }
  ASSERT_EQ(branches.size(), 1u);
  const size_t br = branches[0] * P;
  ASSERT_EQ(Le(f, br + 10, 2), 2u);
  // A branch element holds the key's offset, the key's length and then the child id at byte 8.
  // Elements are 16 bytes each, so the first is at br + 16 and the second at br + 32, and offsets
  // count from the element itself.
  const uint64_t left = Le(f, br + 16 + 8, 8);
  const std::string rightKey = f.substr(br + 32 + Le(f, br + 32, 4), Le(f, br + 32 + 4, 4));
  // The left child becomes a branch of one element that points back at itself.
  std::string self(P, '\0');
  auto le = [&](size_t off, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) self[off + i] = char(v >> (8 * i));
  };
  le(0, left, 8);
  le(8, 0x01, 2);
  le(10, 1, 2);
  le(16, 16, 4);  // the key right after the element
  le(20, 1, 4);
  le(24, left, 8);
  // The key "k" sorts before every "key..." entry, so the order of keys in the tree still looks
  // right.
  self[32] = 'k';
  WriteBytes(dir.File(), left * P, self);

  auto db = MustOpen(dir.File());
  auto s = db.Update([&](Tx& tx) -> Status {
    auto b = tx.GetBucket("b");
    if (!b) return std::unexpected(b.error());
    for (auto& [k, v] : m) {
      // Deletes only what lies in the right leaf, which empties it and leaves the damaged page as
      // the one remaining child.
      if (k < rightKey) continue;
      if (auto d = b->Delete(k); !d) return d;
    }
    return {};
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrCorrupt)) << s.error().String();
}

// A damaged bucket whose tree is a chain of branches that each point twice at the next one,
// over one leaf: a walk would see that leaf's keys again and again, 2^40 times.
TEST(Bolt, WalkOverBranchesSharingChildrenFails) {
  TempDir dir;
  const uint32_t P = 512;
  std::string f;
  // Twelve entries of 32 bytes and the page header take 400 bytes, which fit one leaf, and at more
  // than a quarter page the bucket is not stored inline.
  ASSERT_NO_FATAL_FAILURE(WriteBucket(dir, P, 12, &f));
  size_t metaOff = Le(f, 16 + 48, 8) > Le(f, P + 16 + 48, 8) ? 0 : P;
  const uint64_t root = Le(f, metaOff + 16 + 16, 8);
  const uint64_t hwm = Le(f, metaOff + 16 + 40, 8);
  auto put = [&](size_t off, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) f[off + i] = char(v >> (8 * i));
  };
  // The root leaf's one element is the bucket "b"; its value begins with the bucket's root.
  const size_t el = root * P + 16;
  ASSERT_EQ(Le(f, el + 8, 4), 1u);
  // A leaf element holds flags, key offset, key length and value length. The value follows the
  // key, hence the element's start plus the offset plus 1 for the one-byte name; its first 8 bytes
  // are the bucket's root page.
  const size_t value = el + Le(f, el + 4, 4) + 1;
  const uint64_t leaf = Le(f, value, 8);
  const int n = 40;
  // Points the bucket at the first of the pages built below, whose ids carry on from the old
  // high-water mark.
  put(value, hwm, 8);
  for (int i = 0; i < n; ++i) {
    std::string pg(P, '\0');
    f += pg;
    size_t at = (hwm + i) * P;
    // Both elements of a branch get this child: the next branch in the chain, or the real leaf for
    // the last one.
    uint64_t child = i + 1 < n ? hwm + i + 1 : leaf;
    put(at, hwm + i, 8);
    put(at + 8, 0x01, 2);
    put(at + 10, 2, 2);
    const std::string k0 = Key(0), k1 = Key(6);
    put(at + 16, 32, 4);  // keys after the two elements
    put(at + 20, k0.size(), 4);
    put(at + 24, child, 8);
    // Offsets count from the element. The first key is at at + 16 + 32 = at + 48, and the second
    // at at + 32 + 27 = at + 59, right after the 11 bytes of the first.
    put(at + 32, 16 + k0.size(), 4);
    put(at + 36, k1.size(), 4);
    put(at + 40, child, 8);
    f.replace(at + 48, k0.size(), k0);
    f.replace(at + 48 + k0.size(), k1.size(), k1);
  }
  // Raises the high-water mark so that the new ids are in range, then renews the checksum over the
  // 56 body bytes, as the meta must stay valid for the damage to be reached.
  put(metaOff + 16 + 40, hwm + n, 8);
  put(metaOff + 16 + 56, Fnv1a64(std::string_view(f).substr(metaOff + 16, 56)), 8);
  { std::ofstream(dir.File(), std::ios::binary | std::ios::trunc) << f; }

  auto db = MustOpen(dir.File());
  for (bool forward : {true, false}) {
    auto tx = db.Begin(false);
    ASSERT_TRUE(tx);
    auto b = tx->GetBucket("b");
    ASSERT_TRUE(b) << b.error().String();
    Cursor c = b->NewCursor();
    // The limit of 1000 ends the loop even if the walk does go round and round, so the test fails
    // instead of hanging.
    int moves = 0;
    auto r = forward ? c.First() : c.Last();
    for (; r && *r && moves < 1000; r = forward ? c.Next() : c.Prev()) ++moves;
    // Each of the leaf's 12 keys is given once in either direction; the step that would enter the
    // leaf a second time must fail as corrupt.
    EXPECT_EQ(moves, 12) << forward;
    ASSERT_FALSE(r) << forward;
    EXPECT_TRUE(r.error().Is(ErrCorrupt)) << r.error().String();
  }
}
