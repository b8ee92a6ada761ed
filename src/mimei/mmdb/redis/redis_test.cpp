/*
 * Checks the byte layout of stored records and the results of the database commands against an
 * in-memory key-value store. The Core fixture holds both the store and a database on top of it, so
 * a test can write a raw record through kv and read it through db, or run a command and look at
 * the bytes it left. Limits, commit conflicts, explicit transactions, strings, hashes and damaged
 * counters each have a test of their own. Most results are dereferenced without a prior check, so
 * those lines count on the call succeeding.
 */
#include "mimei/mmdb/redis/redis.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <thread>

#include "tests/common/memkv.h"

namespace tavmira::mimei::mmdb::redis {
namespace {

using S = std::string;
using dbpub::memtest::MemKv;
using V = std::vector<std::string>;

// Builds the string byte by byte, so zero bytes and values above 0x7F keep their place; a plain C
// literal would end at the first zero.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(char(b));
  return s;
}

// A view of n bytes over untouched anonymous memory: over-large values without filling them.
class Huge {
 public:
  explicit Huge(size_t n) : n_(n) {
    // Untouched anonymous pages read as zero and take up no memory of their own, so the tests can
    // offer a value over the limit and pay only for address space.
    p_ = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~Huge() { munmap(p_, n_); }
  // The view points into the mapping and is valid only while this object lives.
  std::string_view view() const { return {static_cast<const char*>(p_), n_}; }

 private:
  void* p_;
  size_t n_;
};

// The order of the members matters: db is built from kv, so kv has to come first. gtest makes a
// new fixture for each test, so each one starts on its own store.
struct Core : ::testing::Test {
  std::shared_ptr<MemKv> kv = MemKv::New();
  RedisDb db{kv};
};

// These bytes are the storage format, so a change here makes existing records unreadable. Element
// keys carry the key's length in two bytes, high byte first: "ab" with field "f" gives 2, 0, 2, a,
// b, f. The length keeps key "ab" with field "f" apart from key "a" with field "bf".
TEST(Keys, GoldenLayout) {
  EXPECT_EQ(EncodeKVKey("ab"), B({1, 'a', 'b'}));
  EXPECT_EQ(EncodeHashKey("ab", "f"), B({2, 0, 2, 'a', 'b', 'f'}));
  EXPECT_EQ(EncodeHSizeKey("ab"), B({3, 'a', 'b'}));
  // The index goes into the key high byte first, so byte order equals numeric order for indexes
  // that are not negative.
  EXPECT_EQ(EncodeListKey("ab", 0x40000000), B({4, 0, 2, 'a', 'b', 0x40, 0, 0, 0}));
  EXPECT_EQ(EncodeLMetaKey("ab"), B({5, 'a', 'b'}));
  EXPECT_EQ(EncodeZSetKey("ab", "m"), B({6, 0, 2, 'a', 'b', 'm'}));
  EXPECT_EQ(EncodeZSizeKey("ab"), B({7, 'a', 'b'}));
  // The score is a 64-bit two's complement number, high byte first, so -2 ends in 0xFE after seven
  // bytes of 0xFF.
  EXPECT_EQ(EncodeZScoreKey("ab", -2, "m"),
            B({8, 0, 2, 'a', 'b', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 'm'}));
  EXPECT_EQ(EncodeSetKey("ab", "m"), B({0x0B, 0, 2, 'a', 'b', 'm'}));
  EXPECT_EQ(EncodeSSizeKey("ab"), B({0x0C, 'a', 'b'}));
  // Stored values, unlike numbers inside keys, put the low byte first: 258 is 1 * 256 + 2, hence
  // 2, 1.
  EXPECT_EQ(PutInt64(258), B({2, 1, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Core, StoredRecordsOfEachType) {
  ASSERT_TRUE(db.Set("k", "v"));
  ASSERT_TRUE(db.HSet("h", "f", "x"));
  // The first push into a new list lands at index 0x40000000. Head and tail both name that
  // element, so the two are equal for a list of one.
  ASSERT_TRUE(db.RPush("l", V{"a"}));
  ASSERT_TRUE(db.SAdd("s", V{"m"}));
  // One member takes three records: its score under the member, the size, and a key that holds the
  // score itself.
  ASSERT_TRUE(db.ZAdd("z", {{7, "m"}}));
  std::map<std::string, std::string> want{
      {B({1, 'k'}), "v"},
      {B({2, 0, 1, 'h', 'f'}), "x"},
      {B({3, 'h'}), PutInt64(1)},
      {B({4, 0, 1, 'l', 0x40, 0, 0, 0}), "a"},
      {B({5, 'l'}), B({0, 0, 0, 0x40, 0, 0, 0, 0x40})},
      {B({6, 0, 1, 'z', 'm'}), PutInt64(7)},
      {B({7, 'z'}), PutInt64(1)},
      {B({8, 0, 1, 'z', 0, 0, 0, 0, 0, 0, 0, 7, 'm'}), B({0x14})},
      {B({0x0B, 0, 1, 's', 'm'}), B({0})},
      {B({0x0C, 's'}), PutInt64(1)},
  };
  // Comparing the full dump also catches stray records that a lookup of single keys would miss.
  EXPECT_EQ(kv->Dump(), want);
}

// Head and tail of a list are stored as two little-endian 32-bit numbers; counts and scores
// as little-endian 64-bit ones. Bytes chosen so that every position differs.
TEST_F(Core, FixedWidthLayoutOfListMetaAndIntegers) {
  // 0x03E9 is 1001 and 0x03EA is 1002. Both ends belong to the list, so its length is 1002 - 1001
  // + 1 = 2.
  ASSERT_TRUE(kv->Put(EncodeLMetaKey("l"), B({0xE9, 0x03, 0, 0, 0xEA, 0x03, 0, 0})));
  ASSERT_TRUE(kv->Put(EncodeListKey("l", 1001), "a"));
  ASSERT_TRUE(kv->Put(EncodeListKey("l", 1002), "b"));
  EXPECT_EQ(*db.LLen("l"), 2);
  EXPECT_EQ(*db.LRange("l", 0, -1), (V{"a", "b"}));
  EXPECT_EQ(*db.RPush("l", V{"c"}), 3);
  // A push on the right moves the tail to 1003 (0x03EB) and leaves the head alone.
  EXPECT_EQ(**kv->Get(EncodeLMetaKey("l")), B({0xE9, 0x03, 0, 0, 0xEB, 0x03, 0, 0}));
  // Head and tail are both 0x7FFFFFFE, one below the largest signed 32-bit number, so the range is
  // read close to the upper edge.
  ASSERT_TRUE(kv->Put(EncodeLMetaKey("m"), B({0xFE, 0xFF, 0xFF, 0x7F, 0xFE, 0xFF, 0xFF, 0x7F})));
  ASSERT_TRUE(kv->Put(EncodeListKey("m", 0x7FFFFFFE), "x"));
  EXPECT_EQ(*db.LRange("m", 0, -1), V{"x"});

  EXPECT_EQ(PutInt64(0x0102030405060708), B({8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(PutInt64(-2), B({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(*Int64(Bytes(B({8, 7, 6, 5, 4, 3, 2, 1}))), 0x0102030405060708);
  EXPECT_EQ(*Int64(Bytes(B({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}))), -2);
}

TEST(Encoding, Integers) {
  EXPECT_EQ(*Int64(Bytes()), 0);
  EXPECT_EQ(*Int64(Bytes("")), 0);
  EXPECT_EQ(*Int64(Bytes(PutInt64(-5))), -5);
  // A stored integer has exactly eight bytes; seven and nine are both refused.
  EXPECT_TRUE(Int64(Bytes("1234567")).error().Is(ErrInteger));
  EXPECT_TRUE(Int64(Bytes("123456789")).error().Is(ErrInteger));
  EXPECT_EQ(*StrInt64(Bytes("-12")), -12);
  EXPECT_EQ(*StrInt64(Bytes("+12")), 12);
  // A missing value parses as 0, which lets a counter start without being set first.
  EXPECT_EQ(*StrInt64(Bytes()), 0);
  // 9223372036854775808 is one more than the largest int64, so it must fail instead of wrapping.
  for (const char* bad : {"12a", " 1", "", "+-1", "9223372036854775808", "\"5\""}) {
    auto r = StrInt64(Bytes(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().String().find("strconv.ParseInt"), std::string::npos);
  }
}

TEST_F(Core, Limits) {
  S k1024(1024, 'k'), k1025(1025, 'k');
  struct Case {
    const char* name;
    pub::Error got;
    const Error& want;
  };
  // Success becomes a default error, so a call that is wrongly accepted fails the comparison below
  // and is reported by name.
  auto err = [](const auto& r) { return r ? pub::Error() : r.error(); };
  // One byte over the limit, the smallest size that must be refused.
  Huge big(MaxValueSize + 1);
  std::vector<Case> cases{
      {"empty key", err(db.Set("", "v")), ErrKeySize},
      {"long key", err(db.Set(k1025, "v")), ErrKeySize},
      {"long value", err(db.Set("k", big.view())), ErrValueSize},
      {"empty field", err(db.HSet("h", "", "v")), ErrHashFieldSize},
      {"long field", err(db.HSet("h", k1025, "v")), ErrHashFieldSize},
      {"hash long value", err(db.HSet("h", "f", big.view())), ErrValueSize},
      {"set member", err(db.SAdd("s", V{k1025})), ErrSetMemberSize},
      {"set empty member", err(db.SAdd("s", V{""})), ErrSetMemberSize},
      {"zset member", err(db.ZAdd("z", {{1, k1025}})), ErrZSetMemberSize},
      {"list key", err(db.LPush(k1025, V{"a"})), ErrKeySize},
      {"mget key", err(db.MGetOpt(V{"a", k1025})), ErrKeySize},
      {"hmget field", err(db.HMgetOpt("h", V{"a", k1025})), ErrHashFieldSize},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.got.Is(c.want)) << c.name << ": " << c.got.String();
  // 1024 bytes is the longest key accepted; 1025 was refused above.
  EXPECT_TRUE(db.Set(k1024, "v"));
  EXPECT_TRUE(db.GetSetOpt("k", big.view().substr(0, MaxValueSize + 1)).error().Is(ErrValueSize));
  EXPECT_TRUE(db.Set("x", ""));
  EXPECT_EQ(*db.GetOpt("x"), std::nullopt);  // an empty value commits as a deletion
  EXPECT_TRUE(db.HSet("h", k1024, "v"));
  EXPECT_EQ(*db.HKeys("h"), V{k1024});
  // The three records are the string under the long key, the hash field and the hash size. Refused
  // calls and the empty value left nothing.
  EXPECT_EQ(kv->Size(), 3u);
}

TEST_F(Core, ForcedConflictRetriesThreeTimesAndStoresNothing) {
  int n = 0;
  // The hook runs between the command's work and its commit and changes the very key that was
  // read. It writes 100, 200 and 300 on successive attempts.
  kv->SetBeforeCommit([&] { (void)kv->Put(EncodeKVKey("k"), std::to_string(100 * ++n)); });
  testing::internal::CaptureStdout();
  auto r = db.Incr("k");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(dbpub::ErrTransactionModify));
  // Three lines and a final value of 300 mean three attempts in all, the last of which also prints
  // its line before the error is returned.
  EXPECT_EQ(out, "db data modify retry\ndb data modify retry\ndb data modify retry\n");
  EXPECT_EQ(*db.GetOpt("k"), "300");  // only the competing writes
  // A conflict on a key only read also counts.
  kv->SetBeforeCommit([&] { (void)kv->Put(EncodeSSizeKey("s"), PutInt64(9)); });
  testing::internal::CaptureStdout();
  EXPECT_FALSE(db.SAdd("s", V{"a"}));
  // The message is 20 characters plus a newline, so 63 bytes again mean three attempts.
  EXPECT_EQ(testing::internal::GetCapturedStdout().size(), 3 * 21u);
  EXPECT_EQ(*db.SIsMember("s", "a"), 0);
  // One conflict, then success.
  int left = 1;
  // Only the first commit meets a competing write. The second attempt reads the 5 afresh and
  // returns 6; reusing the first read would give 1.
  kv->SetBeforeCommit([&] {
    if (left-- > 0) (void)kv->Put(EncodeKVKey("c"), "5");
  });
  testing::internal::CaptureStdout();
  EXPECT_EQ(*db.Incr("c"), 6);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "db data modify retry\n");
}

TEST_F(Core, ConcurrentCountersLoseNothing) {
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 50; i++) {
        // A call may run out of attempts under contention, so the final value is compared with the
        // number of successes and not with 4 * 50 = 200.
        if (db.Incr("n")) ok++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(*db.GetOpt("n"), std::to_string(ok.load()));
}

TEST_F(Core, ExplicitTransaction) {
  EXPECT_EQ(db.Commit().error().String(), "No Transaction, Begin first");
  EXPECT_EQ(db.Rollback().error().String(), "No Transaction, Begin first");
  ASSERT_TRUE(db.Begin(false));
  auto again = db.Begin(false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().String().rfind("tr is not nil:", 0), 0u);
  ASSERT_TRUE(db.Set("a", "1"));
  ASSERT_TRUE(db.ZAdd("z", {{3, "m"}}));
  // Reads inside the transaction see its own uncommitted writes.
  EXPECT_EQ(*db.GetOpt("a"), "1");
  EXPECT_EQ(*db.ZRank("z", "m"), 0);
  EXPECT_EQ(*db.ZCount("z", 0, 5), 1);
  // A second database on the same store acts as another client and sees just what has been
  // committed.
  RedisDb other(kv);
  EXPECT_EQ(*other.GetOpt("a"), std::nullopt);
  ASSERT_TRUE(db.Commit());
  EXPECT_EQ(*other.GetOpt("a"), "1");

  ASSERT_TRUE(db.Begin(false));
  ASSERT_TRUE(db.Set("b", "2"));
  ASSERT_TRUE(db.Rollback());
  EXPECT_EQ(*db.GetOpt("b"), std::nullopt);

  // A read-only transaction refuses writes but still serves reads, and it has to be closed like
  // any other.
  ASSERT_TRUE(db.Begin(true));
  EXPECT_TRUE(db.Set("b", "2").error().Is(dbpub::ErrWriteReadOnly));
  EXPECT_TRUE(db.HSet("h", "f", "v").error().Is(dbpub::ErrWriteReadOnly));
  EXPECT_EQ(*db.GetOpt("a"), "1");
  ASSERT_TRUE(db.Commit());

  // A conflicting commit is not retried.
  ASSERT_TRUE(db.Begin(false));
  // Incr has already handed 2 to the caller when the other client writes 7. The commit then fails
  // and the 7 stays.
  ASSERT_EQ(*db.Incr("a"), 2);
  ASSERT_TRUE(other.Set("a", "7"));
  EXPECT_TRUE(db.Commit().error().Is(dbpub::ErrTransactionModify));
  // This read gets the committed value, so the failed commit has also ended the transaction.
  EXPECT_EQ(*db.GetOpt("a"), "7");

  {  // dropped with an open transaction: rolled back
    RedisDb d2(kv);
    ASSERT_TRUE(d2.Begin(false));
    ASSERT_TRUE(d2.Set("gone", "x"));
  }
  EXPECT_EQ(*db.GetOpt("gone"), std::nullopt);
}

TEST_F(Core, Strings) {
  EXPECT_EQ(*db.Incr("c"), 1);
  EXPECT_EQ(*db.GetOpt("c"), "1");
  EXPECT_EQ(*db.DecrBy("d", 5), -5);
  EXPECT_EQ(*db.GetOpt("d"), "-5");
  ASSERT_TRUE(db.Set("m", "9223372036854775807"));
  // Addition wraps around: the largest int64 plus 1 becomes the smallest.
  EXPECT_EQ(*db.IncrBy("m", 1), INT64_MIN);
  EXPECT_EQ(*db.GetOpt("m"), "-9223372036854775808");
  ASSERT_TRUE(db.Set("n", "0"));
  // 0 minus INT64_MIN does not fit in an int64 and wraps back to INT64_MIN.
  EXPECT_EQ(*db.DecrBy("n", INT64_MIN), INT64_MIN);
  ASSERT_TRUE(db.Set("bad", "12a"));
  EXPECT_FALSE(db.Incr("bad"));
  EXPECT_EQ(*db.GetOpt("bad"), "12a");
  // Del returns the number of keys it was given, not the number found: x and y never existed, yet
  // the result is 3.
  EXPECT_EQ(*db.Del(V{"c", "x", "y"}), 3);
  EXPECT_EQ(*db.Del(V{}), 0);
  EXPECT_EQ(*db.Exists("c"), 0);
  auto mg = *db.MGetOpt(V{"d", "x", "m"});
  EXPECT_EQ(mg, (std::vector<Bytes>{"-5", std::nullopt, "-9223372036854775808"}));
  // The last pair is refused, and with it the whole call, so p is not stored.
  EXPECT_TRUE(db.MSet({{"p", "1"}, {"q", "2"}, {"", "x"}}).error().Is(ErrKeySize));
  EXPECT_EQ(*db.Exists("p"), 0);
  EXPECT_EQ(*db.GetSetOpt("g", "new"), std::nullopt);
  EXPECT_EQ(*db.GetSetOpt("g", "newer"), "new");
  S bin = B({0, 0xFF, 0, 'x'});
  ASSERT_TRUE(db.Set("bin", bin));
  EXPECT_EQ(*db.GetOpt("bin"), bin);
  // SetNX stores only when the key is absent.
  EXPECT_EQ(*db.SetNX("nx", "1"), 1);
  EXPECT_EQ(*db.SetNX("nx", "2"), 0);
  EXPECT_EQ(*db.GetOpt("nx"), "1");
}

TEST_F(Core, Hashes) {
  EXPECT_EQ(*db.HSet("h", "b", "1"), 1);
  EXPECT_EQ(*db.HSet("h", "b", "2"), 0);
  EXPECT_EQ(*db.HLen("h"), 1);
  // For a field given twice the last value wins. Fields a and ab are new and b was there, so the
  // size becomes 3.
  ASSERT_TRUE(db.HMset("h", {{"a", "x"}, {"ab", "y"}, {"a", "z"}}));
  EXPECT_EQ(*db.HLen("h"), 3);
  EXPECT_EQ(*db.HGetAll("h"), (std::vector<FVPair>{{"a", "z"}, {"ab", "y"}, {"b", "2"}}));
  // These keys start with the bytes of key "h" plus a field name; their own lengths in the record
  // keys keep them out of its listing.
  ASSERT_TRUE(db.HSet("hab", "q", "1"));
  ASSERT_TRUE(db.HSet("habc", "r", "1"));
  EXPECT_EQ(*db.HKeys("hab"), V{"q"});
  EXPECT_EQ(*db.HValues("h"), (V{"z", "y", "2"}));
  EXPECT_EQ(*db.HMgetOpt("h", V{"a", "nope", "b"}), (std::vector<Bytes>{"z", std::nullopt, "2"}));
  // The repeated a counts once and the missing x not at all.
  EXPECT_EQ(*db.HDel("h", V{"a", "x", "a"}), 1);
  EXPECT_EQ(*db.HLen("h"), 2);
  EXPECT_EQ(*db.HIncrBy("h", "n", 5), 5);
  EXPECT_EQ(*db.HGetOpt("h", "n"), "5");
  EXPECT_EQ(*db.HLen("h"), 3);
  EXPECT_EQ(*db.HClear("h"), 3);
  EXPECT_EQ(*db.HKeyExists("h"), 0);
  // The result counts the keys given, including the one that does not exist.
  EXPECT_EQ(*db.HMclear(V{"hab", "none"}), 2);
  EXPECT_EQ(*db.HGetAll("none"), std::vector<FVPair>{});
  // One bad key stops the call before anything is cleared, so habc keeps its field.
  EXPECT_TRUE(db.HMclear(V{"habc", ""}).error().Is(ErrKeySize));
  EXPECT_EQ(*db.HLen("habc"), 1);
}

TEST_F(Core, HashEmptyValuesKeepTheCountTrue) {
  // An empty value cannot be stored: it removes the field, and the count follows.
  EXPECT_EQ(*db.HSet("h", "e", ""), 0);
  EXPECT_EQ(*db.HKeyExists("h"), 0);
  ASSERT_TRUE(db.HSet("h", "a", "1"));
  ASSERT_TRUE(db.HMset("h", {{"b", "2"}, {"c", ""}}));
  EXPECT_EQ(*db.HLen("h"), 2);
  // Overwriting with an empty value removes the field, yet the call returns 0 because no field was
  // added.
  EXPECT_EQ(*db.HSet("h", "a", ""), 0);
  EXPECT_EQ(*db.HLen("h"), 1);
  EXPECT_EQ(*db.HKeys("h"), V{"b"});
  ASSERT_TRUE(db.HMset("h", {{"b", ""}}));
  EXPECT_EQ(*db.HKeyExists("h"), 0);
}

TEST_F(Core, BadCounterRecord) {
  ASSERT_TRUE(kv->Put(EncodeHSizeKey("h"), "1234567"));
  EXPECT_TRUE(db.HLen("h").error().Is(ErrInteger));
  EXPECT_TRUE(db.HSet("h", "new", "v").error().Is(ErrInteger));
  ASSERT_TRUE(kv->Put(EncodeSSizeKey("s"), "123456789"));
  EXPECT_TRUE(db.SCard("s").error().Is(ErrInteger));
  EXPECT_TRUE(db.SAdd("s", V{"a"}).error().Is(ErrInteger));
  // SAdd puts the member before it reads the damaged size, so the member is absent only because
  // the failed transaction was dropped as a whole.
  EXPECT_EQ(*db.SIsMember("s", "a"), 0);
}

}  // namespace
}  // namespace tavmira::mimei::mmdb::redis
