// Tests of the iterator adapters over the in-memory store: bounds, limits, reversal, and
// that wrapped iterators are released.
#include "mimei/mmdb/dbpub/iterator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/mem_store.h"

namespace tavmira::mimei::mmdb::dbpub {
namespace {

using memtest::IterCounters;
using memtest::Keys;
using memtest::MemData;
using memtest::MemIterator;
using Strings = std::vector<std::string>;

// Built once at first use and shared as const, so no test can change the keys for the next one.
const MemData& Abcd() {
  static const MemData d = Keys({"a", "b", "c", "d"});
  return d;
}

std::unique_ptr<IIterator> Mem(const MemData& d = Abcd()) {
  return std::make_unique<MemIterator>(d, "", "");
}

// Walks from First with Next while Valid, and checks that every move answered Valid.
Strings Walk(IIterator& it, bool positioned = false) {
  Strings got;
  // An iterator from InitLimitIterator already stands on its first entry. Starting with Valid
  // instead of First tests that positioning rather than repeating it.
  bool ok = positioned ? it.Valid() : it.First();
  EXPECT_EQ(ok, it.Valid());
  for (; it.Valid(); ok = it.Next()) {
    EXPECT_TRUE(ok);
    got.emplace_back(it.Key());
    // The key sets here hold at most four keys, so more than ten means a walk that doesn't end.
    // Breaking off turns a hang into a failed comparison.
    if (got.size() > 10) break;
  }
  EXPECT_EQ(ok, it.Valid());
  return got;
}

// Marks an absent bound in the case tables. An empty string would not do, since that is a bound of
// its own.
std::optional<std::string> No() { return std::nullopt; }

struct RangeCase {
  std::optional<std::string> min, max;
  // 0x01 excludes min and 0x10 excludes max, as the rows for b..c show.
  uint8_t type;
  Strings forward;   // First, Next while Valid
  Strings backward;  // Last, Prev while Valid
};

// Each row is walked three ways: forward, backward with Last and Prev, and forward through a
// RevIterator, which must give the backward list.
TEST(RangeIterator, BoundsAndExclusionBits) {
  // An exclusion bit has an effect only together with its bound: 0x11 with neither bound still
  // gives all four keys.
  const std::vector<RangeCase> cases = {
      {"b", "c", 0x00, {"b", "c"}, {"c", "b"}},
      {"b", "c", 0x01, {"c"}, {"c"}},
      {"b", "c", 0x10, {"b"}, {"b"}},
      {"b", "c", 0x11, {}, {}},
      {"b", No(), 0x00, {"b", "c", "d"}, {"d", "c", "b"}},
      {"b", No(), 0x01, {"c", "d"}, {"d", "c"}},
      {No(), "c", 0x10, {"a", "b"}, {"b", "a"}},
      {No(), "c", 0x00, {"a", "b", "c"}, {"c", "b", "a"}},
      {No(), No(), 0x11, {"a", "b", "c", "d"}, {"d", "c", "b", "a"}},
      {"bb", "cc", 0x11, {"c"}, {"c"}},          // bounds that are no keys
      {"a", "d", 0x11, {"b", "c"}, {"c", "b"}},  // bounds at both ends
      {"0", "z", 0x00, {"a", "b", "c", "d"}, {"d", "c", "b", "a"}},
      {"c", "b", 0x00, {}, {}},  // Min above Max
      {"e", No(), 0x00, {}, {}},
      {No(), "0", 0x00, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.min.value_or("-") << ".." << c.max.value_or("-") << " type " << int(c.type));
    // Each walk gets an iterator of its own, so the place where one walk ended can't influence the
    // next.
    RangeIterator fwd(Mem(), Range{c.min, c.max, c.type});
    EXPECT_EQ(Walk(fwd), c.forward);
    RangeIterator back(Mem(), Range{c.min, c.max, c.type});
    Strings got;
    bool ok = back.Last();
    EXPECT_EQ(ok, back.Valid());
    for (; back.Valid(); back.Prev()) got.emplace_back(back.Key());
    EXPECT_EQ(got, c.backward);
    // The reversal goes outside the range, so its First is the range's Last and the bounds keep
    // their meaning.
    RevIterator rev(std::make_unique<RangeIterator>(Mem(), Range{c.min, c.max, c.type}));
    EXPECT_EQ(Walk(rev), c.backward);
  }
}

// The rows take the different paths through Last: "bb" falls between keys and steps back from c to
// b, "z" is past all keys and falls back to the store's last, an excluded "c" steps back to b, and
// an included "c" stays.
TEST(RangeIterator, LastStandsOnGreatestKeyInRange) {
  struct Case {
    std::string max;
    uint8_t type;
    std::string want;
  };
  for (const auto& c :
       std::vector<Case>{{"bb", 0x00, "b"}, {"z", 0x00, "d"}, {"c", 0x10, "b"}, {"c", 0x00, "c"}}) {
    RangeIterator it(Mem(), Range{No(), c.max, c.type});
    EXPECT_TRUE(it.Last()) << c.max;
    EXPECT_EQ(it.Key(), c.want) << c.max;
  }
}

// An empty bound is a bound, not an absent one.
TEST(RangeIterator, EmptyBoundIsABound) {
  // The empty key sorts before all others, so a bound equal to it can match a real entry.
  const MemData d = Keys({"", "a", "b"});
  RangeIterator excl(Mem(d), Range{"", No(), 0x01});
  EXPECT_EQ(Walk(excl), (Strings{"a", "b"}));
  RangeIterator incl(Mem(d), Range{"", No(), 0x00});
  EXPECT_EQ(Walk(incl), (Strings{"", "a", "b"}));
  RangeIterator upTo(Mem(d), Range{No(), "", 0x00});
  EXPECT_EQ(Walk(upTo), (Strings{""}));
  // First stands on the empty key, which equals the excluded Max, and nothing sorts below it, so
  // the range is empty.
  RangeIterator none(Mem(d), Range{No(), "", 0x10});
  EXPECT_EQ(Walk(none), Strings{});
}

TEST(RangeIterator, PassesSeqValueAndSeekThrough) {
  RangeIterator it(Mem(), Range{"b", "c", 0x00});
  ASSERT_TRUE(it.Seek("b"));
  EXPECT_EQ(it.Seq(), 2u);
  EXPECT_EQ(it.Value(), "vb");
  // The move itself finds d, but the answer is that of the range, which ends at c.
  EXPECT_FALSE(it.Seek("d"));  // beyond Max: the wrapped iterator stands on d
  EXPECT_FALSE(it.Valid());
}

// The rows cover both ways to run out. With {3, 5} three skips reach d and the data ends before
// the count does; with {4, 1} and {5, 1} the data ends during the skipping. A negative offset
// gives nothing, a negative count sets no limit.
TEST(LimitIterator, OffsetAndCount) {
  struct Case {
    int64_t offset, count;
    Strings want;
  };
  for (const auto& c : std::vector<Case>{
           {1, 2, {"b", "c"}},
           {0, 0, {}},
           {5, 1, {}},
           {-1, 2, {}},
           {2, -1, {"c", "d"}},
           {0, -1, {"a", "b", "c", "d"}},
           {3, 5, {"d"}},
           {4, 1, {}},
       }) {
    SCOPED_TRACE(::testing::Message() << c.offset << "," << c.count);
    auto it = InitLimitIterator(Mem(), c.offset, c.count);
    EXPECT_EQ(Walk(*it, true), c.want);
    // The walk above has used up the count or the data, so First must set the step count back to 0
    // and skip the offset again for the second walk to match.
    EXPECT_EQ(it->First(), !c.want.empty());  // First positions again
    EXPECT_EQ(Walk(*it, true), c.want);
  }
}

TEST(LimitIterator, NestsAroundRangeAndReverse) {
  // Limited walk of a range.
  auto r = InitLimitIterator(std::make_unique<RangeIterator>(Mem(), Range{"b", No(), 0x00}), 1, 5);
  // The range from b on holds b, c, d; the offset drops b, and the data ends before the count of
  // 5.
  EXPECT_EQ(Walk(*r, true), (Strings{"c", "d"}));
  // Limited reversed range: d excluded, skip one, take one.
  auto rr = InitLimitIterator(
      std::make_unique<RevIterator>(std::make_unique<RangeIterator>(Mem(), Range{"a", "d", 0x10})),
      1, 1);
  // The range holds a, b, c and is walked as c, b, a. The offset drops c and the count of 1 leaves
  // b.
  EXPECT_EQ(Walk(*rr, true), (Strings{"b"}));
  // A backward LimitIterator.
  LimitIterator back(Mem(), Limit{1, 2}, 1);
  // First goes to d, the offset moves on to c, and the count of 2 gives c and b.
  EXPECT_EQ(Walk(back), (Strings{"c", "b"}));
}

TEST(LimitIterator, PrevGivesBackAStep) {
  // A count of 2 allows the entries at steps 0 and 1, here a and b.
  auto it = InitLimitIterator(Mem(), 0, 2);
  EXPECT_TRUE(it->Next());   // b, step 1
  EXPECT_FALSE(it->Next());  // c, but the count is reached
  EXPECT_TRUE(it->Prev());   // back on b, step 1
  EXPECT_EQ(it->Key(), "b");
}

TEST(LimitIteratorDeathTest, LastStops) {
  EXPECT_DEATH(InitLimitIterator(Mem(), 0, 1)->Last(), "LimitIterator.Last");
}

// Only the moves are reversed. Seek("bb") stands on c as in a forward walk, and the Next after it
// goes down to b, not up to d.
TEST(RevIterator, SeekUnchanged) {
  RevIterator it(Mem());
  ASSERT_TRUE(it.Seek("bb"));
  EXPECT_EQ(it.Key(), "c");
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(it.Key(), "b");
  // Last in reversed order is the wrapped iterator's First, so it ends on a.
  ASSERT_TRUE(it.Last());
  EXPECT_EQ(it.Key(), "a");
}

TEST(HeaderIterator, StripsPrefix) {
  const std::string h = "\x05";
  const MemData d = Keys({h + "a", h + "b"});
  HeaderIterator it(std::make_unique<MemIterator>(d, "", ""), h);
  EXPECT_EQ(Walk(it), (Strings{"a", "b"}));
  ASSERT_TRUE(it.Seek("b"));
  EXPECT_EQ(it.Key(), "b");
  // Only keys are stripped. The value was made from the whole stored key, so the header byte still
  // shows in it.
  EXPECT_EQ(it.Value(), "v" + h + "b");
  // This seeks the header followed by "c", which is past both keys. Key must then answer with an
  // empty view instead of cutting a header off nothing.
  EXPECT_FALSE(it.Seek("c"));
  EXPECT_EQ(it.Key(), "");
  // Header and wrapped key bytes are kept apart: seeking a key holding NUL bytes.
  const std::string h2("\x00\x01", 2);
  HeaderIterator it2(std::make_unique<MemIterator>(Keys({h2 + std::string("\x00", 1)}), "", ""),
                     h2);
  // An empty key seeks the header alone, which stands on the first key that begins with it.
  ASSERT_TRUE(it2.Seek(""));
  EXPECT_EQ(it2.Key(), std::string("\x00", 1));
}

TEST(HeaderIteratorDeathTest, SeqStops) {
  // Seq stops the program even on a valid position over an iterator that has sequences of its own.
  HeaderIterator it(Mem(), "");
  it.First();
  EXPECT_DEATH(it.Seq(), "dbpub HeaderIterator.Seq");
}

TEST(Adapters, ReleaseReachesTheWrappedIterator) {
  IterCounters n;
  {
    auto it = InitLimitIterator(
        std::make_unique<RevIterator>(std::make_unique<RangeIterator>(
            std::make_unique<MemIterator>(Abcd(), "", "", &n), Range{"a", No(), 0})),
        0, -1);
    // The adapters move the wrapped iterator from one to the next, so one stays alive through all
    // the nesting.
    EXPECT_EQ(n.live, 1);
    it->Release();
    EXPECT_EQ(n.released, 1);
    // A released iterator may still be asked: Valid and First answer false.
    EXPECT_FALSE(it->Valid());
    EXPECT_FALSE(it->First());
  }
  EXPECT_EQ(n.live, 0);
  { HeaderIterator h(std::make_unique<MemIterator>(Abcd(), "", "", &n), "x"); }
  EXPECT_EQ(n.live, 0);
  // The first iterator was both released and destroyed but counted once; the second adds the other
  // one.
  EXPECT_EQ(n.released, 2);  // destroyed without Release: released all the same
}

TEST(AfterBytes, Table) {
  const std::string all(256, '\xFF');
  struct Case {
    std::string in, want;
  };
  // The last row gives its lengths explicitly because a NUL byte would otherwise end the string at
  // once.
  for (const auto& c : std::vector<Case>{
           {"ab", "ac"},
           {"a\xFF", "b"},
           {"a\xFE\xFF", "a\xFF"},
           {"\xFF\xFF", all},
           {"", all},
           {std::string("\x00", 1), std::string("\x01", 1)},
       }) {
    EXPECT_EQ(AfterBytes(c.in), c.want);
  }
  // Every key with the prefix lies below the bound, the next prefix does not.
  const std::string p = "k\xFF";
  // Strings compare as unsigned bytes, so 0xFF is the highest byte and a key that continues with
  // it is the hardest case for the bound.
  EXPECT_LT(p + "\xFF\xFF", AfterBytes(p));
  EXPECT_EQ("l", AfterBytes(p));
}

}  // namespace
}  // namespace tavmira::mimei::mmdb::dbpub
