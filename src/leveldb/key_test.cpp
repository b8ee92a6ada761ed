/*
 * Checks the extended internal key from its bytes up to its order: keys built by
 * makeInternalKeyExt are compared with literal hex, parsed back, and then fed to iComparer. The
 * order tests rest on that layout, since a larger sequence must sort first whatever length its
 * field takes. Pairwise loops over many keys compare the comparer with the expected order and the
 * order prefix with the comparer. The remaining tests cover the text forms and the inputs that
 * must stop the program rather than return an error.
 */
#include "leveldb/key.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

namespace tavmira::leveldb {
namespace {

// Each byte adds two digits and a space, and the last space is dropped. Empty input stays empty,
// which is how a missing sub-sequence field is matched with "".
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// The tag's high nibble is the trailer length less four, its lowest bit the type. Sequence 5 with
// sub-sequence 7 takes 4 + 4 bytes, so the nibble is 4 and the tag of a value is 41. The two
// maxima take 7 + 6 = 13 bytes, which gives 91.
TEST(Key, ExtendedKeyVectors) {
  struct Case {
    uint64_t seq, sub;
    keyType kt;
    const char* hex;
  } cases[] = {
      {5, 0, keyTypeVal, "61 62 63 00 00 00 05 01"},
      {5, 7, keyTypeVal, "61 62 63 00 00 00 05 00 00 00 07 41"},
      {uint64_t(1) << 30, uint64_t(1) << 32, keyTypeDel,
       "61 62 63 40 40 00 00 00 01 00 00 00 00 60"},
      {keyMaxSeq, keyMaxSubSeq, keyTypeVal, "61 62 63 FF FF FF FF FF FF FF FF FF FF FF FF FF 91"},
      {0, 0, keyTypeDel, "61 62 63 00 00 00 00 00"},
      {(uint64_t(1) << 30) - 1, 1, keyTypeVal, "61 62 63 3F FF FF FF 00 00 00 01 41"},
  };
  // One buffer serves all cases, and both k and p->ukey are views into it. They must be checked
  // before the next case rebuilds the key.
  std::string buf;
  for (auto& c : cases) {
    auto k = makeInternalKeyExt(&buf, "abc", c.seq, c.sub, c.kt);
    EXPECT_EQ(Hex(k), c.hex);
    auto p = parseInternalKeyExt(k);
    ASSERT_TRUE(p) << c.hex;
    EXPECT_EQ(p->ukey, "abc");
    EXPECT_EQ(p->seq, c.seq);
    EXPECT_EQ(p->subSeq, c.sub);
    EXPECT_EQ(p->kt, c.kt);
  }
}

// A field of L bytes holds 8L-2 bits, so the length steps up at 2^30, 2^38 and 2^46. 2^30 needs 31
// bits and takes five bytes: the leading 40 holds only the length mark 1, and the value follows as
// 40 00 00 00.
TEST(Key, SequenceFields) {
  EXPECT_EQ(Hex(Seq2BufWithLen(0)), "00 00 00 00");
  EXPECT_EQ(Hex(Seq2BufWithLen((uint64_t(1) << 30) - 1)), "3F FF FF FF");
  EXPECT_EQ(Hex(Seq2BufWithLen(uint64_t(1) << 30)), "40 40 00 00 00");
  EXPECT_EQ(Hex(Seq2BufWithLen(uint64_t(1) << 38)), "80 40 00 00 00 00");
  EXPECT_EQ(Hex(Seq2BufWithLen(uint64_t(1) << 46)), "C0 40 00 00 00 00 00");
  EXPECT_EQ(Hex(Seq2BufWithLen(keyMaxSeq)), "FF FF FF FF FF FF FF");
  EXPECT_EQ(Hex(seq2Buf(0)), "");
  EXPECT_EQ(Hex(seq2Buf(1)), "00 00 00 01");
  EXPECT_EQ(Hex(seq2Buf(uint64_t(1) << 32)), "01 00 00 00 00");
  // 2^40 takes six bytes and 99 takes four. The split between them is found from the first byte's
  // top two bits alone.
  auto sp = buf2Seq(Seq2BufWithLen(uint64_t(1) << 40) + seq2Buf(99));
  EXPECT_EQ(sp.seq, uint64_t(1) << 40);
  EXPECT_EQ(sp.subSeq, 99u);
}

// A key must be longer than its tag's high nibble plus five. The seven-byte key ends in 31, so it
// needs more than 3 + 5 = 8 bytes; the five-byte one has a full sequence and tag but no user key.
// The explicit lengths keep the zero bytes in the strings.
TEST(Key, BadKeysAreCorruptionErrors) {
  for (std::string k :
       {std::string(), std::string("\x01", 1), std::string("ab\x00\x00\x00\x01\x31", 7),
        std::string("\x00\x00\x00\x05\x01", 5)}) {
    auto p = parseInternalKeyExt(k);
    ASSERT_FALSE(p) << Hex(k);
    EXPECT_TRUE(ptable::IsCorrupted(p.error()));
    auto* c = ptable::AsCorrupted(p.error());
    auto* ik = ptable::AsTyped<ErrInternalKeyCorrupted>(c->Err);
    ASSERT_NE(ik, nullptr);
    EXPECT_EQ(ik->Reason, "invalid length");
  }
  auto p = parseInternalKeyExt(std::string("\x01", 1));
  EXPECT_EQ(p.error().Error_(), "leveldb: internal key \"\\x01\" corrupted: invalid length");
  // One byte of user key, four of sequence and the tag parse.
  auto six = makeInternalKeyExt("a", 1, 0, keyTypeVal);
  EXPECT_EQ(six.size(), 6u);
  EXPECT_TRUE(parseInternalKeyExt(six));
}

TEST(Key, ComparerOrdersBySequenceNotSubSequence) {
  // The pointer is shared with an empty owner, so nothing deletes the comparer when c goes away.
  // Being the same object that BytewiseComparer() returns, it also puts c on its direct
  // byte-comparing path.
  iComparer c(
      std::shared_ptr<const ptable::Comparer>(std::shared_ptr<void>(), ptable::BytewiseComparer()));
  EXPECT_EQ(c.Name(), "leveldb.BytewiseComparator");
  auto a5 = makeInternalKeyExt("abc", 5, 0, keyTypeVal);
  auto a5b = makeInternalKeyExt("abc", 5, 77, keyTypeDel);
  auto a9 = makeInternalKeyExt("abc", 9, 0, keyTypeVal);
  auto b1 = makeInternalKeyExt("abd", 1, 0, keyTypeVal);
  // Sub-sequence 77 and the deletion type differ from a5 here, yet the keys count as equal.
  EXPECT_EQ(c.Compare(a5, a5b), 0);
  EXPECT_LT(c.Compare(a9, a5), 0);
  EXPECT_GT(c.Compare(a5, a9), 0);
  EXPECT_LT(c.Compare(a9, b1), 0);
  // A seek key finds the newest entry at or below its sequence.
  auto seek = makeInternalKeyExt("abc", 7, keyMaxSubSeq, keyTypeSeek);
  // Sequence 7 sorts after 9 and before 5, so the first key not below the seek key is a5.
  EXPECT_GT(c.Compare(seek, a9), 0);
  EXPECT_LT(c.Compare(seek, a5), 0);
  // Keys from damaged files order without stopping.
  EXPECT_NE(c.Compare(std::string("\x05", 1), a5), 0);

  std::string sep;
  ASSERT_TRUE(c.Separator(&sep, makeInternalKeyExt("abcdef", 3, 0, keyTypeVal),
                          makeInternalKeyExt("abzz", 2, 0, keyTypeVal)));
  // The user keys part at 'c' against 'z', so "ab" plus 'c' + 1 gives "abd". The tag 3F announces
  // a trailer of 3 + 4 = 7 bytes: four of sequence, 01 FF FF FF, and three of sub-sequence, FF FF
  // FF.
  EXPECT_EQ(Hex(sep), "61 62 64 01 FF FF FF FF FF FF 3F");
  auto ps = parseInternalKeyExt(sep);
  ASSERT_TRUE(ps);
  EXPECT_EQ(ps->seq, 33554431u);
  EXPECT_EQ(ps->subSeq, 16777215u);
  sep.clear();
  // 'c' + 1 is already the upper bound's own last byte, so no shorter key fits between the two.
  EXPECT_FALSE(c.Separator(&sep, makeInternalKeyExt("abc", 3, 0, keyTypeVal),
                           makeInternalKeyExt("abd", 2, 0, keyTypeVal)));
  std::string succ;
  // The first byte 'a' steps up to 'b' and the rest of the user key is dropped; the trailer is the
  // one the separator gets.
  ASSERT_TRUE(c.Successor(&succ, makeInternalKeyExt("abc", 3, 0, keyTypeVal)));
  EXPECT_EQ(Hex(succ), "62 01 FF FF FF FF FF FF 3F");
}

// Equal user keys order by sequence alone, newest first, over every length the sequence's
// encoding takes and whatever the sub-sequence.
TEST(Key, EqualUserKeysOrderBySequenceOverEncodedLengths) {
  iComparer c(
      std::shared_ptr<const ptable::Comparer>(std::shared_ptr<void>(), ptable::BytewiseComparer()));
  // The values meet each field length: 2^30 - 1 is the last to fit four bytes, 2^30 takes five,
  // 2^40 six and 2^50 seven.
  const std::vector<uint64_t> seqs = {
      0,          1,          0x3f,       0x40,          1u << 22, (1u << 30) - 1,
      1ull << 30, 1ull << 40, 1ull << 50, keyMaxSeq - 1, keyMaxSeq};
  const std::vector<uint64_t> subs = {0, 1, 1u << 20, keyMaxSubSeq};
  for (size_t i = 0; i < seqs.size(); i++) {
    for (size_t j = 0; j < seqs.size(); j++) {
      // The sub-sequence index is shifted by one between a and b, and the types differ. Even with
      // i equal to j the keys therefore differ in bytes, and a result of 0 can come only from the
      // equal sequences.
      auto a = makeInternalKeyExt("user/key", seqs[i], subs[i % subs.size()], keyTypeVal);
      auto b = makeInternalKeyExt("user/key", seqs[j], subs[(j + 1) % subs.size()], keyTypeDel);
      int want = seqs[i] > seqs[j] ? -1 : seqs[i] < seqs[j] ? 1 : 0;
      EXPECT_EQ(c.Compare(a, b), want) << seqs[i] << " against " << seqs[j];
    }
  }
}

// The order prefix that searches compare first never disagrees with Compare: over user keys
// shorter and longer than its sixteen bytes, with zero and 0xff bytes, and keys that do not
// parse.
TEST(Key, OrderPrefixAgreesWithCompare) {
  iComparer c(
      std::shared_ptr<const ptable::Comparer>(std::shared_ptr<void>(), ptable::BytewiseComparer()));
  // The constant seed repeats the same random stream on each run, so a failing pair can be met
  // again.
  std::mt19937 rnd(7);
  std::vector<std::string> keys;
  const char alphabet[] = {'\0', '\x01', 'a', 'b', '\x7f', '\x80', '\xff'};
  for (int i = 0; i < 400; i++) {
    // A third share their first eight bytes, so that the second word decides.
    std::string u = i % 3 == 0 ? std::string(
                                     "ab\0\x01\xff\x80"
                                     "ab",
                                     8)
                               : std::string();
    // Up to 19 random bytes, after a shared eight for some keys, give user keys on both sides of
    // sixteen bytes.
    size_t len = rnd() % 20;
    for (size_t j = 0; j < len; j++) u.push_back(alphabet[rnd() % sizeof alphabet]);
    if (i % 10 == 9) {
      keys.push_back(u);  // raw bytes: mostly keys that do not parse
      continue;
    }
    keys.push_back(makeInternalKeyExt(u, rnd() % 1000, rnd() % 3, keyType(rnd() % 2)));
  }
  // The prefix's own order, or 0 when it leaves the decision to Compare.
  auto byPrefix = [](const ptable::Comparer& cmp, std::string_view a, std::string_view b) {
    uint64_t pa[2], pb[2];
    cmp.OrderPrefix(a, pa);
    cmp.OrderPrefix(b, pb);
    if (pa[0] != pb[0]) return pa[0] < pb[0] ? -1 : 1;
    if (pa[1] != pb[1]) return pa[1] < pb[1] ? -1 : 1;
    return 0;
  };
  int decided = 0, second = 0;
  for (auto& a : keys) {
    for (auto& b : keys) {
      int p = byPrefix(c, a, b);
      // Equal prefixes claim nothing about the order, so such pairs are left out.
      if (p == 0) continue;
      decided++;
      uint64_t pa[2], pb[2];
      c.OrderPrefix(a, pa);
      c.OrderPrefix(b, pb);
      if (pa[0] == pb[0]) second++;
      EXPECT_EQ(p, c.Compare(a, b)) << Hex(a) << " / " << Hex(b);
    }
  }
  // The 400 keys make 160000 ordered pairs. These floors keep the test from passing because the
  // prefix hardly ever decides, or because its second word never does.
  EXPECT_GT(decided, 100000);
  EXPECT_GT(second, 100);
  // The byte-wise comparer's own prefix agrees the same way.
  const auto* bw = ptable::BytewiseComparer();
  // Here the same strings are plain bytes to the comparer, trailer included, with no parsing.
  for (auto& a : keys) {
    for (auto& b : keys) {
      int p = byPrefix(*bw, a, b);
      if (p == 0) continue;
      EXPECT_EQ(p, bw->Compare(a, b));
    }
  }
}

TEST(Key, TextForms) {
  EXPECT_EQ(internalKey().String(), "<nil>");
  // A user key of eight bytes is printed whole; the ten-byte one below keeps its first and last
  // three. The sub-sequence 3 does not show in the text.
  EXPECT_EQ(internalKey(makeInternalKeyExt("abcdefgh", 12, 3, keyTypeVal)).String(),
            "abcdefgh,v12");
  EXPECT_EQ(internalKey(makeInternalKeyExt("abcdefghij", 4, 0, keyTypeDel)).String(),
            "abc..hij,d4");
  EXPECT_EQ(internalKey(std::string("\x01\x02", 2)).String(), "<invalid:0x0102>");
  EXPECT_EQ(keyTypeString(0), "d");
  EXPECT_EQ(keyTypeString(1), "v");
  EXPECT_EQ(keyTypeString(5), "<invalid:0x5>");
  internalKey k(makeInternalKeyExt("abc", 77, 5, keyTypeVal));
  EXPECT_EQ(k.ukey(), "abc");
  EXPECT_EQ(k.num(), 77u);
  EXPECT_EQ(k.subSeq(), 5u);
}

TEST(Key, SizeTexts) {
  EXPECT_EQ(shortenb(4096), "4KiB");
  EXPECT_EQ(shortenb(1024), "1024B");
  EXPECT_EQ(shortenb(3ll << 30), "3GiB");
  EXPECT_EQ(sshortenb(0), "~");
  EXPECT_EQ(sshortenb(-4096), "-4KiB");
  EXPECT_EQ(sint(0), "~");
  EXPECT_EQ(sint(5), "+5");
  EXPECT_EQ(sint(-2), "-2");
  std::vector<ptable::FileDesc> fds = {ptable::FileDesc(ptable::TypeJournal, 9),
                                       ptable::FileDesc(ptable::TypeJournal, 3)};
  // The sorter holds a reference, so the order changes in fds itself.
  fdSorter{fds}.Sort();
  EXPECT_EQ(fds[0].Num, 3);
}

// Each statement runs in a child process that must die with the given text on its error output.
// keyMaxSeq + 1 is 2^54, one bit more than the seven-byte field can hold.
TEST(KeyDeathTest, ProgrammingErrorsStop) {
  EXPECT_DEATH(makeInternalKeyExt("abc", keyMaxSeq + 1, 0, keyTypeVal), "invalid sequence number");
  EXPECT_DEATH(makeInternalKeyExt("abc", 1, 0, static_cast<keyType>(2)), "invalid type");
  EXPECT_DEATH(makeInternalKeyExt("abc", 1, keyMaxSubSeq + 1, keyTypeVal),
               "invalid sequence number");
  EXPECT_DEATH(internalKey().ukey(), "nil internalKey");
  // This key has 1 + 4 + 1 = 6 bytes. It parses, but the accessors of internalKey demand at least
  // eight.
  EXPECT_DEATH(internalKey(makeInternalKeyExt("a", 1, 0, keyTypeVal)).num(), "invalid length");
}

}  // namespace
}  // namespace tavmira::leveldb
