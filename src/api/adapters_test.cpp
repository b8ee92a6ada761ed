// Tests of the typed data adapters against the in-memory Redis fake: the commands they
// run, the bytes they store, and errors passed on.
#include "api/adapters.h"

#include <gtest/gtest.h>

#include "tests/common/fake_redis.h"

namespace api = tavmira::api;
namespace pv = tavmira::platform::value;
using api::testing::FakeRedis;
using pv::Value;

// Each test drives the adapters against its own FakeRedis and then checks either the caller's
// variables or the fake's records. Its maps (strings, hashes, lists, sets) are filled or read
// directly, which fixes the exact stored bytes apart from the decoding code. The calls and scans
// records prove which commands ran, and failNext makes a command fail. This first test covers the
// write direction: the same value gets different bytes from a set and from a list push.
TEST(Adapters, StoredBytes) {
  FakeRedis db;
  ASSERT_TRUE(api::ObjSet(db, "b", pv::Bytes{1, 2}));
  EXPECT_EQ(db.strings["b"], std::string("\x28\x01\x02", 3));
  ASSERT_TRUE(api::ObjSet(db, "t", std::string("abc")));
  EXPECT_EQ(db.strings["t"], "\"abc\"");
  // A Value that holds bytes must be stored exactly like the plain byte string above.
  ASSERT_TRUE(api::ObjSet(db, "v", Value(pv::Bytes{1, 2})));
  EXPECT_EQ(db.strings["v"], std::string("\x28\x01\x02", 3));
  ASSERT_TRUE(api::ObjHset(nullptr, db, "h", "f", api::ScorePair{3, "<m>"}));
  EXPECT_EQ(db.hashes["h"]["f"], "{\"Score\":3,\"Member\":\"\\u003cm\\u003e\"}");

  int64_t n = 0;
  ASSERT_TRUE(api::ObjLpush(&n, db, "l", {Value(pv::Bytes{1, 2}), Value("x")}));
  EXPECT_EQ(n, 2);
  ASSERT_EQ(db.lists["l"].size(), 2u);
  EXPECT_EQ(db.lists["l"][1], "\"AQI=\"");  // pushed first, so now at the tail
  EXPECT_EQ(db.lists["l"][0], "\"x\"");
  // Goes to the tail, behind the two items already there, hence index 2 below.
  ASSERT_TRUE(api::ObjRpush(nullptr, db, "l", {Value(7)}));
  EXPECT_EQ(db.lists["l"][2], "7");

  api::ObjHmset(db, "hm", {{"a", Value(pv::Bytes{9})}, {"b", Value(true)}});
  // 0x28 is "(", so the hash value has the same marker plus raw bytes that ObjSet writes.
  EXPECT_EQ(db.hashes["hm"]["a"], std::string("(\x09", 2));
  EXPECT_EQ(db.hashes["hm"]["b"], "true");
}

// Covers the read direction, above all what happens to the destination when there is nothing to
// decode or the decoding fails.
TEST(Adapters, ReadBack) {
  FakeRedis db;
  db.strings["b"] = std::string("\x28\x01\x02", 3);
  pv::Bytes b;
  ASSERT_TRUE(api::ObjGet(b, db, "b"));
  EXPECT_EQ(b, (pv::Bytes{1, 2}));
  // Reading the raw byte form into a Value through ObjGet is a type error, and the old content
  // must survive it.
  Value any("unchanged");
  auto st = api::ObjGet(any, db, "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().String(), "type error");
  EXPECT_EQ(any, Value("unchanged"));

  std::string s = "keep";
  // A missing key is no error here: the call succeeds and the destination keeps its value.
  ASSERT_TRUE(api::ObjGet(s, db, "missing"));
  EXPECT_EQ(s, "keep");

  // values pushed as JSON come back from the list, byte strings as their base64 text
  ASSERT_TRUE(api::ObjRpush(nullptr, db, "l", {Value(pv::Bytes{1, 2}), Value(5)}));
  // The old element shows that a reply with items replaces the list and does not append to it.
  std::vector<Value> items{Value("old")};
  ASSERT_TRUE(api::ObjLrange(items, db, "l", 0, -1));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], Value("AQI="));
  // JSON has one number type, so the integer 5 that was pushed comes back as a float.
  EXPECT_EQ(items[1], Value(5.0));
  std::vector<Value> none{Value("old")};
  ASSERT_TRUE(api::ObjLrange(none, db, "nolist", 0, -1));
  EXPECT_EQ(none.size(), 1u);  // an empty reply leaves it
  pv::Bytes popped;
  ASSERT_TRUE(api::ObjLpop(popped, db, "l"));
  EXPECT_EQ(popped, (pv::Bytes{1, 2}));  // base64 JSON text decodes into a byte string

  db.hashes["h"]["f"] = "7";
  // Unlike ObjGet into a Value, the hash reader accepts the raw form and yields a byte string, as
  // the last check of this block shows.
  db.hashes["h"]["g"] = "(raw";
  auto all = api::GoHgetall(db, "h");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Field, "f");
  EXPECT_EQ((*all)[0].Value.kind(), pv::Kind::Float);
  EXPECT_EQ((*all)[0].Value, Value(7.0));
  EXPECT_EQ((*all)[1].Value, Value::FromBytes("raw"));

  db.hashes["m"] = {{"a", "1"}, {"c", "\"z\""}};
  std::vector<std::string> got;
  std::vector<int64_t> nums;
  // The destination type decides: "1" is a JSON number and can't fill a string, so the whole call
  // fails.
  ASSERT_FALSE(api::ObjHmget(got, db, "m", {"a", "b", "c"}));  // 1 is not a text
  ASSERT_TRUE(api::ObjHmget(nums, db, "m", {"a", "b"}));
  // Field b does not exist; its empty item leaves the new element at 0, so positions still line up
  // with the requested fields.
  EXPECT_EQ(nums, (std::vector<int64_t>{1, 0}));
  std::vector<Value> vals;
  ASSERT_TRUE(api::ObjHmget(vals, db, "m", {"a", "b", "c"}));
  ASSERT_EQ(vals.size(), 3u);
  // For a Value the empty element is null.
  EXPECT_TRUE(vals[1].IsNull());
  EXPECT_EQ(vals[2], Value("z"));

  api::Texts names;
  std::vector<Value> values;
  ASSERT_TRUE(api::ObjGoHgetall(names, values, db, "m"));
  EXPECT_EQ(names, (api::Texts{"a", "c"}));
  EXPECT_EQ(values.size(), 2u);
}

// Covers both rules for n: adapters that refuse null before running anything, and those that
// accept it.
TEST(Adapters, RequiredAndOptionalCounts) {
  FakeRedis db;
  using Fn = std::function<api::Status(int64_t*)>;
  // One entry for each adapter that calls Required; the name must match the text in its error. Add
  // new ones here.
  std::vector<std::pair<std::string, Fn>> required = {
      {"ObjStrLen", [&](int64_t* n) { return api::ObjStrLen(n, db, "k"); }},
      {"ObjHlen", [&](int64_t* n) { return api::ObjHlen(n, db, "k"); }},
      {"ObjScard", [&](int64_t* n) { return api::ObjScard(n, db, "k"); }},
      {"ObjSismember", [&](int64_t* n) { return api::ObjSismember(n, db, "k", "m"); }},
      {"ObjLlen", [&](int64_t* n) { return api::ObjLlen(n, db, "k"); }},
      {"ObjZcount", [&](int64_t* n) { return api::ObjZcount(n, db, "k", 0, 1); }},
      {"ObjZrank", [&](int64_t* n) { return api::ObjZrank(n, db, "k", "m"); }},
  };
  for (const auto& [name, fn] : required) {
    auto st = fn(nullptr);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().String(), name + " n==nil");
  }
  // No command was recorded, so the null check comes first in all of them.
  EXPECT_TRUE(db.calls.empty());

  db.hashes["h"] = {{"a", "1"}, {"b", "2"}};
  ASSERT_TRUE(api::ObjHdel(nullptr, db, "h", {"a"}));
  EXPECT_EQ(db.hashes["h"].size(), 1u);

  // The stored text has 8 bytes: two quotes, four ASCII letters and a two-byte é. The expected
  // length is 5, so quotes are left out and é counts once.
  db.strings["s"] = "\"h\xC3\xA9llo\"";
  int64_t n = -1;
  ASSERT_TRUE(api::ObjStrLen(&n, db, "s"));
  EXPECT_EQ(n, 5);

  // a failing command: the count is written, the failure passed on, lists left as they were
  db.failNext = tavmira::pub::Error::New("boom");
  // A value other than 0, so that the later check proves the failing command overwrote it.
  n = 9;
  auto st = api::ObjHset(&n, db, "h", "f", 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().String(), "boom");
  EXPECT_EQ(n, 0);
  api::Texts keep{"x"};
  // Set again, because the second failing call needs its own error.
  db.failNext = tavmira::pub::Error::New("boom");
  EXPECT_FALSE(api::ObjSmembers(keep, db, "s"));
  EXPECT_EQ(keep, (api::Texts{"x"}));

  db.sets["s"] = {"m"};
  EXPECT_TRUE(*api::GoSismember(db, "s", "m"));  // the fake answers 7 for a member
  EXPECT_FALSE(*api::GoSismember(db, "s", "x"));
}

TEST(Adapters, SortedSets) {
  FakeRedis db;
  // Added out of score order, so the ascending and descending results can't come from insertion
  // order.
  ASSERT_TRUE(api::ObjZadd(nullptr, db, "z", {{3, "c"}, {1, "a"}, {2, "b"}}));
  std::vector<api::ScorePair> asc, desc;
  ASSERT_TRUE(api::ObjZrangebyscore(asc, db, "z", 0, 10, 0, -1));
  ASSERT_TRUE(api::ObjZrevrangebyscore(desc, db, "z", 0, 10, 0, -1));
  EXPECT_EQ(api::ScorePairs2Members(asc), (api::Texts{"a", "b", "c"}));
  EXPECT_EQ(api::ScorePairs2Members(desc), (api::Texts{"c", "b", "a"}));
  auto all = api::GoZrange(db, "z", 0, -1);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->front(), (api::ScorePair{1, "a"}));
  int64_t sc = 0;
  ASSERT_TRUE(api::ObjZscore(&sc, db, "z", "b"));
  EXPECT_EQ(sc, 2);
  // A missing member is an error and not a score of 0.
  EXPECT_FALSE(api::GoZscore(db, "z", "nope"));
}

// Pins the exact sequence of Scan calls as well as the keys found, since a wrong start or
// inclusive flag could repeat or skip keys.
TEST(Adapters, ScanPasses) {
  struct Case {
    const char* pattern;
    int64_t count;
    api::Texts before;
    api::Texts want;
    // "k2/0/2" reads as start k2, not inclusive, count 2; the first pass has an empty start and so
    // begins with a slash.
    std::vector<std::string> passes;  // start/inclusive/count of each Scan
  };
  // The pattern "5" forces the scan to the end: it matches only the last key, so the limit of 2 is
  // never reached.
  std::vector<Case> cases = {
      {"k", 2, {}, {"k1", "k2"}, {"/1/2"}},
      {"5", 2, {}, {"k5"}, {"/1/2", "k2/0/2", "k4/0/2", "k5/0/2"}},
      {"k", 2, {"old"}, {"old", "k1", "k2"}, {"/1/2"}},
      {"k", 0, {}, {"k1", "k2", "k3", "k4", "k5"}, {"/1/10", "k5/0/10"}},  // below 1 means 10
  };
  for (const auto& c : cases) {
    FakeRedis db;
    for (int i = 1; i <= 5; i++) db.strings["k" + std::to_string(i)] = "1";
    // Starts from the case's own list, as ObjScan appends and counts what is already there.
    api::Texts got = c.before;
    ASSERT_TRUE(api::ObjScan(got, db, "", c.pattern, c.count, true,
                             tavmira::mimei::mmdb::dbpub::DataType::KV))
        << c.pattern;
    EXPECT_EQ(got, c.want) << c.pattern << " " << c.count;
    EXPECT_EQ(db.scans, c.passes) << c.pattern << " " << c.count;
  }
  FakeRedis db;
  api::Texts got;
  // An unclosed group is an invalid pattern, and the check after it shows that no Scan was sent.
  EXPECT_FALSE(api::ObjScan(got, db, "", "(", 2, true, tavmira::mimei::mmdb::dbpub::DataType::KV));
  EXPECT_TRUE(db.calls.empty());
}

// A byte that starts no UTF-8 sequence is one character U+FFFD to the pattern.
TEST(Adapters, ScanPatternTakesBrokenUtf8AsReplacementCharacters) {
  // Three of the keys hold bytes above ASCII: \xc3\xa9 is one valid character, while \x80 and \xff
  // are broken and count as one character each. So "^k.$" takes the é key and the \xff key, and
  // "^k..$" only the \x80 key with its trailing x.
  struct Case {
    const char* pattern;
    api::Texts want;
  } cases[] = {
      {"^k.*$", {"k", "k\x80x", "k\xc3\xa9", "k\xff"}},
      {"^k.$", {"k\xc3\xa9", "k\xff"}},
      {"^k..$", {"k\x80x"}},
      {"^k\\x{FFFD}", {"k\x80x", "k\xff"}},
  };
  for (const auto& c : cases) {
    FakeRedis db;
    for (const char* k : {"k", "k\x80x", "k\xc3\xa9", "k\xff"}) db.strings[k] = "1";
    api::Texts got;
    ASSERT_TRUE(
        api::ObjScan(got, db, "", c.pattern, 10, true, tavmira::mimei::mmdb::dbpub::DataType::KV));
    // The wanted keys hold the original broken bytes, so the replacement character must not leak
    // from matching into the result.
    EXPECT_EQ(got, c.want) << c.pattern;
  }
}
