/*
 * Checks that a sessionRecord survives encoding and decoding, and that damaged bytes are reported
 * with the right field and reason. Full() supplies the sample record for the first three tests,
 * while the handmade inputs spell out tags, varints and length-prefixed strings byte by byte.
 * Failed decodes are unwrapped by Manifest() to reach the typed error inside the corruption error.
 * The last test covers the writing side, where a negative number stops the program.
 */
#include "leveldb/record.h"

#include <gtest/gtest.h>

#include "platform/table/coding.h"

namespace tavmira::leveldb {
namespace {

// Null when the error is not a corruption, or is one that carries something else.
const ErrManifestCorrupted* Manifest(const Error& e) {
  auto* c = ptable::AsCorrupted(e);
  return c ? ptable::AsTyped<ErrManifestCorrupted>(c->Err) : nullptr;
}

// Fills each field that encode() writes, with the tags set in the order 4, 7, 1, 2, 3, 5, 6.
sessionRecord Full() {
  sessionRecord r;
  r.setSeqNum(77);
  r.addTable(2, 9, 4096, internalKey(makeInternalKeyExt("aaa", 3, 0, keyTypeVal)),
             internalKey(makeInternalKeyExt("zzz", 5, 6, keyTypeDel)));
  r.setComparer("leveldb.BytewiseComparator");
  r.setJournalNum(4);
  r.setNextFileNum(10);
  r.addCompPtr(1, internalKey(makeInternalKeyExt("mmm", 1, 0, keyTypeVal)));
  r.delTable(1, 3);
  return r;
}

TEST(Record, RoundTripInFixedOrder) {
  auto r = Full();
  std::string enc = r.encode();
  EXPECT_EQ(enc[0], 1);  // the comparer comes first whatever the order of setting
  sessionRecord d;
  ASSERT_TRUE(d.decode(enc));
  EXPECT_EQ(d.comparer, "leveldb.BytewiseComparator");
  EXPECT_EQ(d.journalNum, 4);
  EXPECT_EQ(d.nextFileNum, 10);
  EXPECT_EQ(d.seqNum, 77u);
  ASSERT_EQ(d.addedTables.size(), 1u);
  EXPECT_EQ(d.addedTables[0].level, 2);
  EXPECT_EQ(d.addedTables[0].num, 9);
  EXPECT_EQ(d.addedTables[0].size, 4096);
  EXPECT_EQ(d.addedTables[0].imax.bytes(), r.addedTables[0].imax.bytes());
  ASSERT_EQ(d.deletedTables.size(), 1u);
  EXPECT_EQ(d.deletedTables[0].num, 3);
  ASSERT_EQ(d.compPtrs.size(), 1u);
  // Comparing the bytes also covers what is not checked one by one above, such as the smallest key
  // and the compaction pointer.
  EXPECT_EQ(d.encode(), enc);

  // Presence decides, not value; tag 9 is read but never written.
  sessionRecord z;
  z.setComparer("");
  z.setJournalNum(0);
  z.setNextFileNum(0);
  z.setSeqNum(0);
  z.setPrevJournalNum(5);
  // The explicit length is needed because the literal holds zero bytes; without it the string
  // would end after the first 01.
  EXPECT_EQ(z.encode(), std::string("\x01\x00\x02\x00\x03\x00\x04\x00", 8));
  std::string with9 = z.encode() + std::string("\x09\x05", 2);
  sessionRecord y;
  ASSERT_TRUE(y.decode(with9));
  EXPECT_TRUE(y.has(recPrevJournalNum));
  EXPECT_EQ(y.prevJournalNum, 5);
  // y has the bit of tag 9 set and z does too, yet neither encoding contains it.
  EXPECT_EQ(y.encode(), z.encode());

  sessionRecord e;
  ASSERT_TRUE(e.decode(""));
  EXPECT_EQ(e.hasRec, 0u);
}

TEST(Record, OrderOfTagsDoesNotMatter) {
  auto r = Full();
  std::string seven, one, four;
  {
    sessionRecord a;
    a.addTable(2, 9, 4096, r.addedTables[0].imin, r.addedTables[0].imax);
    seven = a.encode();
    sessionRecord b;
    b.setComparer("c");
    one = b.encode();
    sessionRecord c;
    c.setSeqNum(8);
    four = c.encode();
  }
  sessionRecord x, y;
  // Encoded records can simply be joined, since they carry no overall header or count.
  ASSERT_TRUE(x.decode(seven + one + four));
  ASSERT_TRUE(y.decode(one + four + seven));
  EXPECT_EQ(x.encode(), y.encode());
  EXPECT_EQ(x.encode()[0], 1);
}

TEST(Record, DecodeErrors) {
  std::string full = Full().encode();
  struct Case {
    std::string in;
    const char* field;
    const char* reason;
  };
  std::string big9(9, '\xff');
  // Cutting two bytes hits the largest key because added tables are encoded last. Nine 80 bytes
  // and a 01 put a single bit at position 9 * 7 = 63, giving 2^63, the first value too large for a
  // signed number. Ten 80 bytes run past the longest 64-bit varint.
  std::vector<Case> cases = {
      // cut inside the largest key of the added table
      {full.substr(0, full.size() - 2), "add-table.imax", "short read"},
      {std::string("\x02", 1), "journal-num", "short read"},
      {std::string("\x01\x7f"
                   "ab",
                   4),
       "comparer", "short read"},
      {std::string("\x01") + std::string(10, '\x80'), "comparer",
       "binary: varint overflows a 64-bit integer"},
      {std::string("\x07\x01") + std::string(9, '\x80') + "\x01", "add-table.num",
       "invalid negative value"},
      // unknown tags and cut headers are damage, not further field headers
      {std::string("\x08\x02\x05", 3), "field-header", "unknown field tag 8"},
      {std::string("\x00", 1), "field-header", "unknown field tag 0"},
      {std::string("\x04\x05\x80", 3), "field-header", "short read"},
  };
  for (auto& c : cases) {
    sessionRecord r;
    auto st = r.decode(c.in);
    ASSERT_FALSE(st) << c.field;
    auto* m = Manifest(st.error());
    ASSERT_NE(m, nullptr) << st.error().Error_();
    EXPECT_EQ(m->Field, c.field);
    EXPECT_EQ(m->Reason, c.reason);
    // decode() sees bytes, not a file, so the descriptor stays empty.
    EXPECT_EQ(ptable::AsCorrupted(st.error())->Fd, ptable::FileDesc());
  }
  sessionRecord r;
  auto st = r.decode(std::string("\x02", 1));
  EXPECT_EQ(st.error().Error_(), "leveldb: manifest corrupted (field 'journal-num'): short read");
  // Fields read before the damage stay.
  sessionRecord partial;
  // 04 05 sets the sequence number to 5; the 02 after it lacks its value.
  ASSERT_FALSE(partial.decode(std::string("\x04\x05\x02", 3)));
  EXPECT_TRUE(partial.has(recSeqNum));
  EXPECT_EQ(partial.seqNum, 5u);
}

TEST(RecordDeathTest, NegativeValuesStop) {
  sessionRecord r;
  // addTable takes -5 without checking. The stop comes in encode(), at the size, before the two
  // keys are written.
  r.addTable(0, 1, -5, internalKey(std::string("abc\0\0\0\1\1", 8)),
             internalKey(std::string("abc\0\0\0\1\1", 8)));
  EXPECT_DEATH(r.encode(), "invalid negative value");
}

}  // namespace
}  // namespace tavmira::leveldb
