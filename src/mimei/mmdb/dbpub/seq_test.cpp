// Tests of the sequence field and of the backup store's keys.
#include "mimei/mmdb/dbpub/seq.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tavmira::mimei::mmdb::dbpub {
namespace {

std::string H(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(char(b));
  return s;
}

constexpr uint64_t P(int n) { return uint64_t(1) << n; }

struct FieldCase {
  uint64_t v;
  std::string field;
};

TEST(SeqField, TableWrittenAndReadBack) {
  const std::vector<FieldCase> cases = {
      {0, H({0, 0, 0, 0})},
      {1, H({0, 0, 0, 1})},
      {P(30) - 1, H({0x3F, 0xFF, 0xFF, 0xFF})},
      {P(30), H({0x40, 0x40, 0, 0, 0})},
      {P(38) - 1, H({0x7F, 0xFF, 0xFF, 0xFF, 0xFF})},
      {P(38), H({0x80, 0x40, 0, 0, 0, 0})},
      {P(46) - 1, H({0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {P(46), H({0xC0, 0x40, 0, 0, 0, 0, 0})},
      {P(54) - 1, H({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(Seq2BufWithLen(c.v), c.field);
    EXPECT_EQ(SeqFieldLen(c.v), int(c.field.size()));
    std::string in = c.field + "rest";
    std::string_view r = in;
    auto f = Buf2SeqWithLen(r);
    ASSERT_TRUE(f) << f.error().String();
    EXPECT_EQ(f->Seq, c.v);
    EXPECT_EQ(f->Len, int(c.field.size()));
    EXPECT_EQ(r, "rest");  // the reader stands after the field
  }
}

TEST(SeqField, ByteOrderIsNumericOrder) {
  std::mt19937_64 rng(20261215);
  std::vector<uint64_t> vs;
  // Values of every length, with the lengths' borders and values drawn at random.
  for (int bits : {30, 38, 46, 54}) {
    vs.push_back(P(bits) - 1);
    if (bits < 54) vs.push_back(P(bits));
  }
  for (int i = 0; i < 4000; i++) {
    const int bits = 1 + int(rng() % 54);  // spread over the lengths, not only the long ones
    vs.push_back(rng() & (P(bits) - 1));
  }
  std::vector<std::string> fs;
  for (uint64_t v : vs) fs.push_back(Seq2BufWithLen(v));
  for (size_t i = 0; i + 1 < vs.size(); i++) {
    for (size_t j : {i + 1, size_t(rng() % vs.size())}) {
      const int byBytes = fs[i].compare(fs[j]);
      const int byValue = vs[i] < vs[j] ? -1 : vs[i] > vs[j] ? 1 : 0;
      ASSERT_EQ(byBytes < 0 ? -1 : byBytes > 0 ? 1 : 0, byValue) << vs[i] << " vs " << vs[j];
    }
    std::string_view r = fs[i];
    auto f = Buf2SeqWithLen(r);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->Seq, vs[i]);
    ASSERT_TRUE(r.empty());
  }
}

TEST(SeqField, TruncatedInputIsAnError) {
  for (const std::string& in : {std::string(), H({0, 0, 0}), H({0x40, 0, 0, 0}), H({0xC0})}) {
    std::string_view r = in;
    EXPECT_FALSE(Buf2SeqWithLen(r)) << in.size();
    EXPECT_EQ(r.size(), in.size());
  }
}

TEST(SeqFieldDeathTest, TooLargeValueStops) {
  EXPECT_DEATH(Seq2BufWithLen(P(54)), "Seq2BufWithLen");
}

TEST(BackupKeys, Makers) {
  EXPECT_EQ(MakeBackupDBUpdateKey(5), H({0, 0, 0, 0, 5}));
  EXPECT_EQ(MakeMacNodeKey(5), H({2, 0, 0, 0, 5}));
  EXPECT_EQ(MakeBackupDBDataKey("ab", 5), H({1, 0x61, 0x62, 0, 0, 0, 5, 4}));
  EXPECT_EQ(MakeBackupDBDataKey("ab", P(30)), H({1, 0x61, 0x62, 0x40, 0x40, 0, 0, 0, 5}));
  EXPECT_EQ(MakeBackupDBDataKey("", 0), H({1, 0, 0, 0, 0, 4}));
  EXPECT_EQ(MakeBackupDBDataKey(H({1, 0x61}), 5), H({1, 1, 0x61, 0, 0, 0, 5, 4}));
  // A long buffer handed in is reused, and the key is exactly as long as its layout.
  std::string buf(64, 'x');
  EXPECT_EQ(MakeBackupDBUpdateKey(5, std::move(buf)), H({0, 0, 0, 0, 5}));
}

TEST(BackupKeys, ParseUpdateKey) {
  for (uint64_t v : {uint64_t(0), uint64_t(5), P(30), P(46), P(54) - 1}) {
    auto s = ParseMakeBackupDBUpdateKey(MakeBackupDBUpdateKey(v));
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, v);
  }
  auto s = ParseMakeBackupDBUpdateKey(H({0, 0, 0, 0, 5, 0xFF}));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, 5u);  // bytes after the field are ignored
}

TEST(BackupKeys, ParseDataKey) {
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"ab", 5}, {"ab", P(30)}, {"", 0}, {H({0, 1, 0xFF}), P(54) - 1}, {"k", P(38)}};
  for (const auto& [k, v] : cases) {
    const std::string key = MakeBackupDBDataKey(k, v);
    auto d = ParseMakeBackupDBDataKey(key);
    ASSERT_TRUE(d) << d.error().String();
    EXPECT_EQ(d->Key, k);
    EXPECT_EQ(d->Seq, v);
    EXPECT_EQ(d->Key.data(), key.data() + 1);  // shares the key's storage
  }
  for (const std::string& shortKey : {std::string(), H({1}), H({7})}) {
    auto d = ParseMakeBackupDBDataKey(shortKey);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->Key.empty());
    EXPECT_EQ(d->Seq, 0u);
  }
}

TEST(BackupKeys, MalformedKeysAreErrors) {
  for (const std::string& k : {
           std::string(),          // empty
           H({0}),                 // no field
           H({1, 0, 0, 0, 5}),     // not an update key
           H({0, 0, 0, 5}),        // field cut short
           H({0, 0x40, 0, 0, 0}),  // five-byte field, four bytes present
       }) {
    EXPECT_FALSE(ParseMakeBackupDBUpdateKey(k)) << k.size();
  }
  for (const std::string& k : {
           H({0, 0x61, 0, 0, 0, 5, 4}),           // not a data key
           H({1, 0x61, 0, 0, 0, 5, 3}),           // trailing length below 4
           H({1, 0x61, 0, 0, 0, 5, 8}),           // trailing length above 7
           H({1, 0x61, 0, 0, 0, 5, 0xFF}),        // trailing length far too large
           H({1, 0, 0, 0, 5}),                    // no room for the field
           H({1, 0, 0, 0, 0, 5}),                 // field of 5 would overlap the tag byte
           H({1, 0x61, 0x40, 0, 0, 5, 4}),        // field states 5, trailer states 4
           H({1, 0x61, 0x62, 0, 0, 0, 0, 0, 5}),  // field states 4, trailer states 5
       }) {
    auto d = ParseMakeBackupDBDataKey(k);
    EXPECT_FALSE(d) << k.size();
  }
  auto d = ParseMakeBackupDBDataKey(H({1, 0x61, 0x40, 0, 0, 5, 4}));
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().String().find("seqLen != seqBufLen"), std::string::npos);
}

// In byte order the records of "a" and "ab" interleave; the parsed comparison keeps each user
// key's records together and in sequence order.
TEST(BackupKeys, ReadersCompareParsedUserKeys) {
  const std::string a5 = MakeBackupDBDataKey("a", 5);
  const std::string a46 = MakeBackupDBDataKey("a", P(46));
  const std::string ab5 = MakeBackupDBDataKey("ab", 5);
  ASSERT_LT(a5, ab5);
  ASSERT_GT(a46, ab5);  // the field of "a" at 2^46 begins with 0xC0 > 'b'
  auto c = CompareBackupDataKey(a46, ab5);
  ASSERT_TRUE(c);
  EXPECT_LT(*c, 0);
  c = CompareBackupDataKey(a5, a46);
  ASSERT_TRUE(c);
  EXPECT_LT(*c, 0);
  c = CompareBackupDataKey(ab5, MakeBackupDBDataKey("ab", 5));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, 0);
  EXPECT_FALSE(CompareBackupDataKey(a5, H({1, 0x61, 0, 0, 0, 5, 9})));
}

}  // namespace
}  // namespace tavmira::mimei::mmdb::dbpub
