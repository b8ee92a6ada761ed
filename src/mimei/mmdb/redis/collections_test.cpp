// Lists, sets and scans.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "mimei/mmdb/redis/redis.h"
#include "tests/common/helpers.h"
#include "tests/common/memkv.h"

namespace tavmira::mimei::mmdb::redis {
namespace {

using S = std::string;
using dbpub::memtest::MemKv;
using V = std::vector<std::string>;

// Tests the list, set and scan commands of RedisDb on an in-memory store. Commands go through db,
// while the tests reach into kv to plant raw records or to check that nothing is left behind once
// keys are cleared. The list and set tests follow one key through a chain of commands, so their
// steps depend on the order they stand in. The scan tests compare results with lists worked out by
// hand, with a sorted list of the names written, or with the answers of a Go program.
std::string fmt_key(int i) { return "key" + std::to_string(i * 7919 % 10007); }

// GoogleTest builds a new fixture for each test, so every test starts with its own empty store.
// The member db is made from kv, so kv must stay declared before it.
struct Coll : ::testing::Test {
  std::shared_ptr<MemKv> kv = MemKv::New();
  RedisDb db{kv};
  V Sorted(V v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(Coll, ListPushPopIndex) {
  // Values are pushed one at a time, each in front of the one before, so the last one given ends
  // up at the head: a, b, c reads back as c, b, a.
  EXPECT_EQ(*db.LPush("l", V{"a", "b", "c"}), 3);
  EXPECT_EQ(*db.LRange("l", 0, -1), (V{"c", "b", "a"}));
  EXPECT_EQ(*db.RPush("l", V{"d"}), 4);
  EXPECT_EQ(*db.LRange("l", 0, -1), (V{"c", "b", "a", "d"}));
  // Pushing no values reports the current length, here 0, and must not create the list.
  EXPECT_EQ(*db.LPush("none", V{}), 0);
  EXPECT_EQ(*db.LKeyExists("none"), 0);
  EXPECT_EQ(*db.LIndexOpt("l", 0), "c");
  EXPECT_EQ(*db.LIndexOpt("l", -1), "d");
  // An index past either end gives no value rather than an error, whereas LSet on a position that
  // is not there fails with ErrListIndex.
  EXPECT_EQ(*db.LIndexOpt("l", 9), std::nullopt);
  EXPECT_EQ(*db.LIndexOpt("l", -9), std::nullopt);
  EXPECT_TRUE(db.LSet("none", 0, "x").error().Is(ErrListIndex));
  ASSERT_TRUE(db.LSet("l", -2, "A"));
  // Bounds are clamped to the four items: -100 becomes -96 and then 0, and 100 becomes 3.
  EXPECT_EQ(*db.LRange("l", -100, 100), (V{"c", "b", "A", "d"}));
  EXPECT_EQ(*db.LRange("l", 2, 1), V{});
  EXPECT_EQ(*db.LRange("l", 5, 9), V{});
  EXPECT_EQ(*db.LPopOpt("l"), "c");
  EXPECT_EQ(*db.RPopOpt("l"), "d");
  EXPECT_EQ(*db.LLen("l"), 2);
  EXPECT_EQ(*db.LPopOpt("l"), "b");
  EXPECT_EQ(*db.LPopOpt("l"), "A");
  EXPECT_EQ(*db.LPopOpt("l"), std::nullopt);
  EXPECT_EQ(*db.LKeyExists("l"), 0);
  // The pop that takes the last item also removes the meta record, so the store holds no record at
  // all.
  EXPECT_EQ(kv->Size(), 0u);
  // Empty items would leave gaps; they are refused.
  EXPECT_TRUE(db.RPush("l", V{"a", ""}).error().Is(ErrValueSize));
  EXPECT_EQ(*db.LLen("l"), 0);
}

TEST_F(Coll, ListSequenceOverflow) {
  // A list whose head sits near the lowest sequence.
  S meta(8, '\0');
  // The next push to the front takes sequence 1001 and is accepted; the one after would need 1000
  // and must be refused.
  int32_t h = 1002, t = 1002;
  for (int i = 0; i < 4; i++) {
    // The meta record is built by hand, lowest byte first: 1002 is 0x03EA, stored as EA 03 00 00,
    // the head in bytes 0 to 3 and the tail in bytes 4 to 7.
    meta[i] = char((uint32_t(h) >> (8 * i)) & 0xFF);
    meta[4 + i] = char((uint32_t(t) >> (8 * i)) & 0xFF);
  }
  ASSERT_TRUE(kv->Put(EncodeLMetaKey("l"), meta));
  ASSERT_TRUE(kv->Put(EncodeListKey("l", 1002), "x"));
  EXPECT_EQ(*db.LPush("l", V{"a"}), 2);
  EXPECT_TRUE(db.LPush("l", V{"b"}).error().Is(ErrListSeq));
  // The refused push must leave both the items and the meta record as they were.
  EXPECT_EQ(*db.LRange("l", 0, -1), (V{"a", "x"}));
}

TEST_F(Coll, ListTrims) {
  // Negative bounds count from the end of the four items. For 1 and -2 the stop becomes 2, which
  // keeps b and c; for -6 and -6 both become -2, the start is raised to 0 and the stop stays below
  // it, so the list is emptied.
  struct Case {
    int64_t start, stop;
    V want;
  } cases[] = {
      {1, -2, {"b", "c"}},           {4, 9, {}},   {2, 1, {}},
      {0, -1, {"a", "b", "c", "d"}}, {-6, -6, {}}, {-9, -7, {}},
      {-2, 100, {"c", "d"}},
  };
  for (const auto& c : cases) {
    // The list is cleared first, so a case never sees what the case before it left.
    ASSERT_TRUE(db.LClear("l"));
    ASSERT_TRUE(db.RPush("l", V{"a", "b", "c", "d"}));
    ASSERT_TRUE(db.LTrim("l", c.start, c.stop)) << c.start << " " << c.stop;
    EXPECT_EQ(*db.LRange("l", 0, -1), c.want) << c.start << " " << c.stop;
    EXPECT_EQ(*db.LLen("l"), int64_t(c.want.size())) << c.start << " " << c.stop;
    EXPECT_EQ(*db.LKeyExists("l"), c.want.empty() ? 0 : 1);
  }
  ASSERT_TRUE(db.LClear("l"));
  EXPECT_EQ(kv->Size(), 0u);  // no stray items left by any trim
  ASSERT_TRUE(db.RPush("l", V{"a", "b", "c"}));
  EXPECT_EQ(*db.LTrimFront("l", 0), 0);
  EXPECT_EQ(*db.LTrimBack("l", 1), 1);
  EXPECT_EQ(*db.LRange("l", 0, -1), (V{"a", "b"}));
  // Asking for more items than the list has removes the two that are left and reports 2, not 10.
  EXPECT_EQ(*db.LTrimFront("l", 10), 2);
  EXPECT_EQ(*db.LKeyExists("l"), 0);
  ASSERT_TRUE(db.RPush("l1", V{"a"}));
  ASSERT_TRUE(db.RPush("l2", V{"a", "b"}));
  EXPECT_EQ(*db.LClear("l2"), 2);
  // The result counts the keys given, not the lists found: l2 is already cleared and l3 never
  // existed, yet the answer is 3.
  EXPECT_EQ(*db.LMclear(V{"l1", "l2", "l3"}), 3);
  EXPECT_EQ(kv->Size(), 0u);
}

TEST_F(Coll, Sets) {
  // A member given twice in one call is counted once.
  EXPECT_EQ(*db.SAdd("s", V{"a", "b", "a"}), 2);
  EXPECT_EQ(*db.SAdd("s", V{"a"}), 0);
  EXPECT_EQ(*db.SCard("s"), 2);
  EXPECT_EQ(*db.SMembers("s"), (V{"a", "b"}));
  EXPECT_EQ(*db.SRem("s", V{"x"}), 0);
  // An empty member or an empty key is answered with 0 here, not with an error, unlike the empty
  // key given to SMclear further down.
  EXPECT_EQ(*db.SIsMember("s", ""), 0);
  EXPECT_EQ(*db.SIsMember("", "a"), 0);
  EXPECT_EQ(*db.SRem("s", V{"a", "b"}), 2);
  EXPECT_EQ(*db.SKeyExists("s"), 0);

  ASSERT_TRUE(db.SAdd("x", V{"a", "b", "c"}));
  ASSERT_TRUE(db.SAdd("y", V{"a"}));
  ASSERT_TRUE(db.SAdd("z", V{"b"}));
  EXPECT_EQ(*db.SDiff(V{"x", "y", "z"}), V{"c"});
  // Every key is tested, even where the difference is empty before it is reached.
  EXPECT_TRUE(db.SDiff(V{"y", "y", S(2000, 'k')}).error().Is(ErrKeySize));
  EXPECT_EQ(*db.SInter(V{"x", "missing"}), V{});
  EXPECT_EQ(Sorted(*db.SInter(V{"x"})), (V{"a", "b", "c"}));
  EXPECT_EQ(*db.SUnion(V{}), V{});
  EXPECT_EQ(Sorted(*db.SUnion(V{"y", "z"})), (V{"a", "b"}));

  ASSERT_TRUE(db.SAdd("d", V{"z"}));
  // Storing replaces the destination, so its earlier member z must be gone afterwards.
  EXPECT_EQ(*db.SUnionStore("d", V{"y", "z"}), 2);
  EXPECT_EQ(*db.SMembers("d"), (V{"a", "b"}));
  // The destination among the sources keeps its members.
  EXPECT_EQ(*db.SUnionStore("d", V{"d", "x"}), 3);
  EXPECT_EQ(*db.SMembers("d"), (V{"a", "b", "c"}));
  // d holds a, b and c at this point and is read before it is replaced; taking away a, the only
  // member of y, leaves b and c.
  EXPECT_EQ(*db.SDiffStore("d", V{"d", "y"}), 2);
  EXPECT_EQ(*db.SMembers("d"), (V{"b", "c"}));
  EXPECT_EQ(*db.SInterStore("e", V{"y", "z"}), 0);
  EXPECT_EQ(*db.SCard("e"), 0);
  // Storing an empty result still leaves a key: e has no members but exists, and the final SMclear
  // has to remove it for the store to end up empty.
  EXPECT_EQ(*db.SKeyExists("e"), 1);
  EXPECT_TRUE(db.SMclear(V{"x", ""}).error().Is(ErrKeySize));
  // The empty key came after x in the refused SMclear, so x keeping its three members shows that
  // the keys are checked before anything is cleared.
  EXPECT_EQ(*db.SCard("x"), 3);
  EXPECT_EQ(*db.SClear("x"), 3);
  EXPECT_EQ(*db.SMclear(V{"y", "z", "d", "e"}), 4);
  EXPECT_EQ(kv->Size(), 0u);
}

TEST_F(Coll, ScanKeysOfEachType) {
  for (S k : {"a", "b", "c"}) ASSERT_TRUE(db.Set(k, "v"));
  // The name b is now used by all five types, so the scans below show that a scan of one type does
  // not report the keys of another.
  ASSERT_TRUE(db.HSet("b", "f", "v"));
  ASSERT_TRUE(db.RPush("b", V{"x"}));
  ASSERT_TRUE(db.SAdd("b", V{"x"}));
  ASSERT_TRUE(db.ZAdd("b", {{1, "x"}}));
  EXPECT_EQ(*db.Scan(DataType::KV, "b", 0, true, ""), (V{"b", "c"}));
  EXPECT_EQ(*db.Scan(DataType::KV, "b", 0, false, ""), V{"c"});
  EXPECT_EQ(*db.RevScan(DataType::KV, "b", 0, true, ""), (V{"b", "a"}));
  EXPECT_EQ(*db.RevScan(DataType::KV, "b", 0, false, ""), V{"a"});
  // With an empty cursor a reverse scan starts from the last key, so two results are c and b.
  EXPECT_EQ(*db.RevScan(DataType::KV, "", 2, false, ""), (V{"c", "b"}));
  for (auto t : {DataType::HASH, DataType::LIST, DataType::SET, DataType::ZSET}) {
    EXPECT_EQ(*db.Scan(t, "", -5, false, ""), V{"b"});
  }
  EXPECT_TRUE(db.Scan(DataType(7), "", 1, false, "").error().Is(dbpub::ErrDataType));
  // Removing its only field ends the hash, so the scan must no longer list its key.
  ASSERT_TRUE(db.HDel("b", V{"f"}));
  EXPECT_EQ(*db.Scan(DataType::HASH, "", 0, false, ""), V{});
}

TEST_F(Coll, ScanMatch) {
  for (S k : {"ab", "cab", "abc", "x"}) ASSERT_TRUE(db.Set(k, "v"));
  // A pattern without anchors may match anywhere in the name, and the results come in byte order,
  // not in the order the keys were set.
  EXPECT_EQ(*db.Scan(DataType::KV, "", 0, false, "ab"), (V{"ab", "abc", "cab"}));
  EXPECT_EQ(*db.Scan(DataType::KV, "", 0, false, "^ab$"), V{"ab"});
  auto bad = db.Scan(DataType::KV, "", 0, false, "(");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().String().find("("), std::string::npos);
  // A pattern that backtracking engines take exponential time on.
  S name(1000, 'a');
  ASSERT_TRUE(db.Set(name, "v"));
  EXPECT_EQ(*db.Scan(DataType::KV, "", 0, false, "^(a+)+$"), V{name});
  EXPECT_EQ(*db.Scan(DataType::KV, "", 0, false, "^(a|aa)+c$"), V{});
}

// A byte that starts no UTF-8 sequence is one character U+FFFD to the pattern, as text
// decoders read it: "." and ".*" take it like any other character.
TEST_F(Coll, ScanMatchTakesBrokenUtf8AsReplacementCharacters) {
  // The name with a zero byte is given its length, because a plain literal would end at that byte.
  const V names = {"k", S("k\0", 2), "k\xff", "k\xff\xfe", "k\x80x", "k\xc3\xa9", "k\xc3", "kx"};
  struct Case {
    const char* pattern;
    V want;
  } cases[] = {
      {"^k.*$", names},
      {"^k.$", {S("k\0", 2), "k\xff", "k\xc3\xa9", "k\xc3", "kx"}},
      {"^k..$", {"k\xff\xfe", "k\x80x"}},
      {"^k.x$", {"k\x80x"}},
      {"^k\\x{FFFD}+$", {"k\xff", "k\xff\xfe", "k\xc3"}},
      {"^k[^x]$", {S("k\0", 2), "k\xff", "k\xc3\xa9", "k\xc3"}},
  };
  for (const auto& n : names) {
    ASSERT_TRUE(db.Set(n, "v"));
    // Each name is stored both as a key and as a member of one set, so Scan and SScan can be held
    // to the same expected list.
    ASSERT_TRUE(db.SAdd("s", V{n}));
  }
  for (const auto& c : cases) {
    V want = Sorted(c.want);
    EXPECT_EQ(*db.Scan(DataType::KV, "", 100, false, c.pattern), want) << c.pattern;
    EXPECT_EQ(*db.SScan("s", "", 100, false, c.pattern), want) << c.pattern;
    // The reverse scan must give the same names from last to first.
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(*db.RevScan(DataType::KV, "", 100, false, c.pattern), want) << c.pattern;
  }
}

// Go's regexp, the reference of the pattern syntax, reads names the same way: each pattern
// keeps the same names here as there, and the patterns it refuses are refused here too.
TEST_F(Coll, ScanMatchKeepsTheNamesGoRegexpMatches) {
  if (tests::FindTool("go").empty()) GTEST_SKIP() << "go is not installed (Debian's golang-go)";
  std::string dir = tests::ScratchDir("scanmatch");
  std::string exe = dir + "/scanmatch-checker";
  auto built = tests::BuildGoChecker("scanmatch", exe, dir + "/gocache");
  // The build is judged by whether the program exists, and its output is shown if it does not.
  ASSERT_TRUE(std::filesystem::exists(exe)) << built.output;
  // The last name is split into several literals because a hex escape takes in every hex digit
  // that follows, so a b or c directly after \xff would be read as part of the escape.
  const V names = {"k",
                   S("k\0", 2),
                   "k\n",
                   "k\xff",
                   "k\xff\xfe",
                   "k\x80x",
                   "k\xc3\xa9",
                   "k\xc3",
                   "k\xc3\xbf",
                   "kx",
                   "\xff",
                   "\xfe\xff",
                   "k\xef\xbf\xbd",
                   "k\xed\xa0\x80",
                   "k\xe2\x82",
                   "k\xc0\xaf",
                   "k\xf4\x90\x80\x80",
                   "K\xff",
                   "a\xff"
                   "b\xff"
                   "c"};
  const V patterns = {"^k.*$",   "^k.$",          "^k..$",    "^k...$",
                      "^k.x$",   "^k\\x{FFFD}+$", "^k[^x]$",  ".",
                      "^.+$",    "^..$",          "\\xff",    "^k\\pL$",
                      "^k\\PL$", "(?i)^k.$",      "(?s)^k.$", "[\\x{80}-\\x{10FFFF}]",
                      "b.c",     "^a.b.c$",       "\xc3\xa9", "",
                      "(",       "\xff",          "[z-a]",    "^k\\x{FFFD}{3}$"};
  for (const auto& n : names) ASSERT_TRUE(db.Set(n, "v"));
  std::string input;
  // One line is written for each pair, patterns outside and names inside; the loop that reads the
  // answers must nest the same way. Hex keeps zero bytes, newlines and blanks in a name from
  // breaking the line format.
  for (const auto& p : patterns)
    for (const auto& n : names) input += tests::Hex(p) + " " + tests::Hex(n) + "\n";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the command reads it.
  std::ofstream(dir + "/cases.txt") << input;
  auto out = tests::RunCommand(exe + " < " + dir + "/cases.txt");
  ASSERT_TRUE(out.ok()) << out.output;
  std::istringstream lines(out.output);
  for (const auto& p : patterns) {
    V want;
    bool refused = false;
    for (const auto& n : names) {
      std::string line;
      std::getline(lines, line);
      refused = line.starts_with("ERR");
      // Go's regexp takes the empty pattern as one that matches everything, as the scan does.
      if (line == "1") want.push_back(n);
    }
    auto got = db.Scan(DataType::KV, "", 100, false, p);
    if (refused) {
      EXPECT_FALSE(got) << tests::Hex(p);
      continue;
    }
    ASSERT_TRUE(got) << tests::Hex(p) << ": " << got.error().String();
    EXPECT_EQ(*got, Sorted(want)) << "pattern " << tests::Hex(p);
  }
}

TEST_F(Coll, ScanPagesSeeEveryKeyOnce) {
  dbpub::Batch b;
  V all;
  for (int i = 0; i < 10000; i++) {
    // 7919 and 10007 are different primes, so the 10000 keys are distinct, and they come out of
    // order: key0, key7919, key5831.
    S k = fmt_key(i);
    all.push_back(k);
    b.Put(EncodeKVKey(k), "v");
  }
  ASSERT_TRUE(kv->Write(b));
  std::sort(all.begin(), all.end());
  for (const char* match : {"", "7"}) {
    V want;
    for (const auto& k : all) {
      // As a pattern, "7" matches names that contain a 7, so a plain substring search gives the
      // expected list.
      if (*match == 0 || k.find(match) != S::npos) want.push_back(k);
    }
    for (int count = 1; count <= 17; count++) {
      V got;
      S cursor;
      // The last key of a page is the cursor of the next and is itself left out, so no key may
      // come twice. Only an empty page ends the loop; a short one does not.
      for (;;) {
        auto page = *db.Scan(DataType::KV, cursor, count, false, match);
        ASSERT_LE(page.size(), size_t(count));
        if (page.empty()) break;
        got.insert(got.end(), page.begin(), page.end());
        cursor = page.back();
      }
      ASSERT_EQ(got, want) << "count " << count << " match " << match;
    }
  }
}

TEST_F(Coll, ElementScans) {
  // The key ends in 0xFF, the hard case for an upper limit made by raising the last byte of a
  // prefix.
  S key = "h\xFF";
  ASSERT_TRUE(db.HMset(key, {{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(*db.HScan(key, "a", 2, false, ""), (std::vector<FVPair>{{"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(*db.HRevScan(key, "", 0, false, "[ab]"), (std::vector<FVPair>{{"b", "2"}, {"a", "1"}}));
  EXPECT_TRUE(db.HScan(S(1025, 'k'), "", 0, false, "").error().Is(ErrKeySize));
  EXPECT_EQ(*db.HScan("absent", "", 0, false, ""), std::vector<FVPair>{});
  ASSERT_TRUE(db.SAdd("s", V{"m1", "m2", "m3"}));
  EXPECT_EQ(*db.SScan("s", "m1", 0, true, ""), (V{"m1", "m2", "m3"}));
  EXPECT_EQ(*db.SRevScan("s", "m2", 0, false, ""), V{"m1"});
  ASSERT_TRUE(db.ZAdd("z", {{9, "a"}, {-1, "b"}, {5, "c"}}));
  // Elements come in the order of their members, not of their scores: a with 9 comes before b with
  // -1.
  EXPECT_EQ(*db.ZScan("z", "", 0, false, ""),
            (std::vector<ScorePair>{{9, "a"}, {-1, "b"}, {5, "c"}}));
  EXPECT_EQ(*db.ZRevScan("z", "c", 1, false, ""), (std::vector<ScorePair>{{-1, "b"}}));
  ASSERT_TRUE(kv->Put(EncodeZSetKey("z", "d"), "bad"));
  EXPECT_TRUE(db.ZScan("z", "", 0, false, "").error().Is(ErrInteger));
  // The pattern leaves out d, so its broken score is not read and the scan succeeds with the other
  // three.
  EXPECT_EQ(db.ZScan("z", "", 0, false, "^[abc]$")->size(), 3u);
}

}  // namespace
}  // namespace tavmira::mimei::mmdb::redis
