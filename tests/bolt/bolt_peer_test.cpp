// The bucket store against Go's bbolt: each reads, checks and lists what the other wrote.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "platform/bolt/bolt.h"
#include "tests/common/bolt_checker.h"
#include "tests/common/helpers.h"

namespace fs = std::filesystem;
using namespace tavmira::platform::bolt;
using tavmira::tests::Hex;
using tavmira::tests::ReadFile;
using tavmira::tests::TempDir;

namespace {

// Checks the bucket store by writing files with one implementation and comparing listings from
// both. DumpBucket walks a bucket recursively and prints its sequence, then each key with its
// value's size and hash, so a 1 MiB value takes one short line. OurDump runs it over the top-level
// buckets after a consistency check, while the external checker produces its own listing of the
// same file. OurWrites fills files from a seeded generator, so a failing run can be repeated. The
// tests compare new files byte for byte, then listings after writes by either side or by both in
// turn.
Status DumpBucket(std::string& out, const std::string& path, const Bucket& b) {
  out += fmt::format("B {} {}\n", path, b.Sequence());
  return b.ForEach([&](std::string_view k, std::string_view v, bool isBucket) -> Status {
    if (isBucket) {
      auto c = b.GetBucket(k);
      if (!c) return std::unexpected(c.error());
      return DumpBucket(out, path + "/" + Hex(k), *c);
    }
    out += fmt::format("K {} {} {} {:016x}\n", path, Hex(k), v.size(), Fnv1a64(v));
    return {};
  });
}

// Our listing in the checker's format, after our own consistency check.
std::string OurDump(const std::string& file) {
  auto db = DB::Open(file);
  EXPECT_TRUE(db) << db.error().String();
  if (!db) return {};
  std::string out;
  auto s = db->View([&](Tx& tx) -> Status {
    if (auto c = tx.Check(); !c) return c;
    Cursor names = tx.NewCursor();
    // The loop has no condition of its own. The outer result carries an error, the inner value
    // turns false once no bucket name is left, and that return ends the walk.
    for (auto r = names.First();; r = names.Next()) {
      if (!r) return std::unexpected(r.error());
      if (!*r) return {};
      auto b = tx.GetBucket(names.Key());
      if (!b) return std::unexpected(b.error());
      if (auto d = DumpBucket(out, Hex(names.Key()), *b); !d) return d;
    }
  });
  EXPECT_TRUE(s) << s.error().String();
  return out;
}

// Draws from only 4000 keys, so later operations often hit keys that already exist. The text
// depends on n alone, which lets a delete find a long key again: 53 gives "k000053" followed by
// 2056 letters 'b', 2063 bytes in all.
std::string Key(std::mt19937& rng) {
  int n = int(rng() % 4000);
  std::string k = fmt::format("k{:06d}", n);
  if (n % 53 == 0) k += std::string(2063 - k.size(), char('a' + n % 26));
  return k;
}

// Lengths run from 0 to 299, so empty values occur too; about one draw in 300 is raised to 1 MiB.
std::string Value(std::mt19937& rng) {
  size_t n = rng() % 300;
  if (rng() % 300 == 0) n = size_t(1) << 20;
  std::string v(n, '\0');
  for (auto& c : v) c = char(rng());
  return v;
}

// Random transactions of our own: splits, 1 MiB overflow values, deletes that free pages,
// nested and inline buckets, a bucket made and dropped again, sequences.
void OurWrites(const std::string& file, uint32_t seed, int rounds = 40) {
  auto db = DB::Open(file);
  // A fatal failure here returns from this helper only; the calling test goes on to its
  // comparisons.
  ASSERT_TRUE(db) << db.error().String();
  std::mt19937 rng(seed);
  for (int round = 0; round < rounds; ++round) {
    auto s = db->Update([&](Tx& tx) -> Status {
      auto sys = tx.CreateBucketIfNotExists("sysdb");
      if (!sys) return std::unexpected(sys.error());
      // The explicit length is needed because the name starts with a zero byte, where a plain C
      // string would end and leave the name empty.
      auto nested = sys->CreateBucketIfNotExists(std::string("\0ours", 5));
      if (!nested) return std::unexpected(nested.error());
      auto small = tx.CreateBucketIfNotExists("tiny");
      if (!small) return std::unexpected(small.error());
      for (int op = 0; op < 150; ++op) {
        std::string k = Key(rng);
        unsigned r = rng() % 10;
        // Of ten equally likely draws, 0 to 2 delete from sysdb, 3 puts into the nested bucket, 4
        // deletes from it and 5 to 9 put into sysdb. Deletes often name a key that is absent, and
        // that must count as success, since any error ends the round.
        Status st = r < 3   ? sys->Delete(k)
                    : r < 4 ? nested->Put(k, Value(rng))
                    : r < 5 ? nested->Delete(k)
                            : sys->Put(k, Value(rng));
        if (!st) return st;
      }
      if (auto st = small->Put(fmt::format("s{}", rng() % 5), "v"); !st) return st;
      if (auto n = small->NextSequence(); !n) return std::unexpected(n.error());
      // With 40 rounds, scratch is filled in rounds 3, 10, 17, 24, 31 and 38 and dropped two
      // rounds later. Round 40 is never reached, so the last one stays in the file; with 15 rounds
      // both are dropped.
      if (round % 7 == 3) {
        auto tmp = tx.CreateBucketIfNotExists("scratch");
        if (!tmp) return std::unexpected(tmp.error());
        for (int i = 0; i < 500; ++i) {
          if (auto st = tmp->Put(fmt::format("t{:05d}", i), Value(rng)); !st) return st;
        }
      }
      if (round % 7 == 5) return tx.DeleteBucket("scratch");
      return {};
    });
    ASSERT_TRUE(s) << s.error().String();
  }
}

}  // namespace

TEST(BoltPeer, NewFileIsBbolts) {
  NEED_CHECKER();
  TempDir dir;
  RunChecker("new " + dir.File("go.db"));
  { ASSERT_TRUE(DB::Open(dir.File("ours.db"))); }
  std::string go = ReadFile(dir.File("go.db")), ours = ReadFile(dir.File("ours.db"));
  EXPECT_EQ(go.size(), ours.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both binary files in full.
  EXPECT_TRUE(go == ours) << "the new files differ";
}

TEST(BoltPeer, BboltReadsWhatWeWrote) {
  NEED_CHECKER();
  TempDir dir;
  std::string f = dir.File("bolt.db");
  OurWrites(f, 11);
  std::string ours = OurDump(f);
  std::string go = RunChecker("dump " + f);
  // Two empty listings would also be equal, so a minimum size shows that there was real content to
  // compare.
  EXPECT_GT(ours.size(), 10000u);
  EXPECT_TRUE(go == ours) << "listings differ";
  EXPECT_NE(ours.find(" 1048576 "), std::string::npos);  // overflow values are there
}

TEST(BoltPeer, WeReadWhatBboltWrote) {
  NEED_CHECKER();
  TempDir dir;
  std::string f = dir.File("bolt.db");
  RunChecker("write " + f + " 5");
  std::string go = RunChecker("dump " + f);
  std::string ours = OurDump(f);
  EXPECT_GT(go.size(), 10000u);
  EXPECT_TRUE(go == ours) << "listings differ";
}

// Turns taken on one file: each side changes what the other left, freelist included.
TEST(BoltPeer, TurnsOnOneFile) {
  NEED_CHECKER();
  TempDir dir;
  std::string f = dir.File("bolt.db");
  OurWrites(f, 21, 15);
  RunChecker("write " + f + " 22 15");
  EXPECT_TRUE(RunChecker("dump " + f) == OurDump(f));
  OurWrites(f, 23, 15);
  EXPECT_TRUE(RunChecker("dump " + f) == OurDump(f));
  // No listing is compared between these two writes, so our side works directly on the pages the
  // checker just left, and the final comparison covers both.
  RunChecker("write " + f + " 24 15");
  OurWrites(f, 25, 15);
  std::string go = RunChecker("dump " + f);
  EXPECT_TRUE(go == OurDump(f));
}
