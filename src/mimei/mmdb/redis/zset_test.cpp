/*
 * Runs the sorted set commands of RedisDb against an in-memory store and checks their results. The
 * cases cover ordering across negative and positive scores, updates, removals by score, rank and
 * member, and the combining stores. Several tests also look at the raw number of stored keys or
 * read the set back by another route, so that index entries left behind would show. Steps within a
 * test build on the state left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include "mimei/mmdb/redis/redis.h"
#include "tests/common/memkv.h"

namespace tavmira::mimei::mmdb::redis {
namespace {

using V = std::vector<std::string>;
using dbpub::memtest::MemKv;
using SP = std::vector<ScorePair>;

// GoogleTest builds a new fixture for each test, so each starts with an empty store.
struct ZSet : ::testing::Test {
  std::shared_ptr<MemKv> kv = MemKv::New();
  RedisDb db{kv};
  std::vector<int64_t> Scores(const SP& v) {
    std::vector<int64_t> o;
    for (const auto& p : v) o.push_back(p.Score);
    return o;
  }
  using I = std::vector<int64_t>;
};

TEST_F(ZSet, SplitWalkAtZero) {
  ASSERT_EQ(*db.ZAdd("z", {{7, "c"}, {-5, "a"}, {0, "b"}}), 3);
  EXPECT_EQ(Scores(*db.ZRange("z", 0, -1)), (I{-5, 0, 7}));
  EXPECT_EQ(Scores(*db.ZRevRange("z", 0, -1)), (I{7, 0, -5}));
  EXPECT_EQ(Scores(*db.ZRangeByScore("z", -10, 10, 0, -1)), (I{-5, 0, 7}));
  EXPECT_EQ(Scores(*db.ZRangeByScore("z", INT64_MIN, 0, 0, -1)), (I{-5, 0}));
  // In reverse order the scores are 7, 0, -5; offset 1 skips 7 and count 1 stops after 0.
  EXPECT_EQ(Scores(*db.ZRevRangeByScore("z", -10, 10, 1, 1)), (I{0}));
  EXPECT_EQ(Scores(*db.ZRevRange("z", 1, 2)), (I{0, -5}));
  EXPECT_EQ(*db.ZRank("z", "a"), 0);
  EXPECT_EQ(*db.ZRank("z", "c"), 2);
  EXPECT_EQ(*db.ZRevRank("z", "c"), 0);
  EXPECT_EQ(*db.ZRevRank("z", "a"), 2);
  EXPECT_EQ(*db.ZRank("z", "none"), -1);
  EXPECT_EQ(*db.ZCount("z", -5, 0), 2);
  EXPECT_EQ(*db.ZCount("z", 5, 5), 0);
  EXPECT_EQ(*db.ZRangeByScore("z", 5, 1, 0, -1), SP{});
  EXPECT_EQ(*db.ZRangeByScore("z", -10, 10, -1, -1), SP{});
  EXPECT_EQ(*db.ZRangeByScore("z", -10, 10, 0, 0), SP{});
  EXPECT_EQ(*db.ZRange("z", 5, 2), SP{});
  // With three members, start 3 is already past the last rank.
  EXPECT_EQ(*db.ZRange("z", 3, -1), SP{});
  EXPECT_EQ(Scores(*db.ZRange("z", -100, 0)), (I{-5}));
  EXPECT_EQ(Scores(*db.ZRange("z", 0, 100)), (I{-5, 0, 7}));
  // A range read accepts an empty key and finds nothing, while ZCard refuses it.
  EXPECT_EQ(*db.ZRangeByScore("", 0, 10, 0, -1), SP{});
  EXPECT_TRUE(db.ZCard("").error().Is(ErrKeySize));
}

TEST_F(ZSet, AddScoreIncr) {
  ASSERT_TRUE(db.ZAdd("z", {{1, "b"}, {1, "a"}}));
  // Equal scores are ordered by member, not by insertion.
  EXPECT_EQ(*db.ZRange("z", 0, -1), (SP{{1, "a"}, {1, "b"}}));
  EXPECT_EQ(*db.ZAdd("z", {{4, "a"}}), 0);
  EXPECT_EQ(*db.ZScore("z", "a"), 4);
  EXPECT_EQ(*db.ZCard("z"), 2);
  EXPECT_EQ(*db.ZAdd("z", {{1, "n"}, {2, "n"}}), 1);
  EXPECT_EQ(*db.ZScore("z", "n"), 2);
  // One size key, plus a member key and a score key for each of a, b and n, makes 7. A score key
  // left over from an update would raise it.
  EXPECT_EQ(kv->Size(), 1u + 2 * 3);  // one score key per member
  // The first pair is valid but must not be written either; the ZCard of 5 below would otherwise
  // be off.
  EXPECT_TRUE(db.ZAdd("z", {{1, "x"}, {1, std::string(1025, 'm')}}).error().Is(ErrZSetMemberSize));
  EXPECT_TRUE(db.ZAdd("z", {{INT64_MAX, "x"}}).error().Is(ErrScoreOverflow));
  EXPECT_TRUE(db.ZAdd("z", {{INT64_MIN + 1, "x"}}).error().Is(ErrScoreOverflow));
  EXPECT_EQ(*db.ZAdd("z", {{INT64_MAX - 1, "x"}}), 1);
  EXPECT_TRUE(db.ZScore("z", "none").error().Is(ErrScoreMiss));
  EXPECT_EQ(*db.ZIncrBy("z", 5, "new"), 5);
  EXPECT_EQ(*db.ZIncrBy("z", 0, "new"), 5);
  EXPECT_EQ(*db.ZRangeByScore("z", 5, 5, 0, -1), (SP{{5, "new"}}));
  EXPECT_TRUE(db.ZIncrBy("z", 1, "x").error().Is(ErrScoreOverflow));
  EXPECT_EQ(*db.ZScore("z", "x"), INT64_MAX - 1);
  EXPECT_EQ(*db.ZCard("z"), 5);
  EXPECT_EQ(*db.ZRem("z", V{"a", "none"}), 1);
  EXPECT_EQ(*db.ZAdd("z", {}), 0);
  EXPECT_EQ(*db.ZRem(std::string(1025, 'k'), V{}), 0);
  EXPECT_EQ(*db.ZClear("z"), 4);
  EXPECT_EQ(*db.ZKeyExists("z"), 0);
  EXPECT_EQ(kv->Size(), 0u);
}

TEST_F(ZSet, RangeRemovals) {
  // A failed ASSERT inside the lambda returns from the lambda only, not from the test.
  auto fill = [&] {
    ASSERT_TRUE(db.ZClear("z"));
    ASSERT_TRUE(db.ZAdd("z", {{5, "a"}, {10, "b"}, {15, "c"}, {20, "d"}, {25, "e"}, {-3, "n"}}));
  };
  fill();
  EXPECT_EQ(*db.ZRemRangeByScore("z", 10, 20), 3);
  EXPECT_EQ(*db.ZCard("z"), 3);
  EXPECT_EQ(*db.ZRemRangeByScore("z", -3, 5), 2);
  fill();
  EXPECT_EQ(*db.ZRemRangeByRank("z", 0, 0), 1);
  EXPECT_TRUE(db.ZScore("z", "n").error().Is(ErrScoreMiss));
  // Five members remain, so -1 becomes rank 4, which is e.
  EXPECT_EQ(*db.ZRemRangeByRank("z", -1, -1), 1);
  EXPECT_TRUE(db.ZScore("z", "e").error().Is(ErrScoreMiss));
  EXPECT_EQ(*db.ZRemRangeByRank("z", 5, 2), 0);
  EXPECT_EQ(*db.ZCard("z"), 4);
  EXPECT_EQ(*db.ZClear("absent"), 0);
  // The result counts the keys given, so the absent one is included.
  EXPECT_EQ(*db.ZMclear(V{"z", "absent"}), 2);
  EXPECT_EQ(kv->Size(), 0u);
}

TEST_F(ZSet, UnionAndIntersection) {
  ASSERT_TRUE(db.ZAdd("x", {{1, "a"}, {2, "b"}}));
  ASSERT_TRUE(db.ZAdd("y", {{3, "b"}, {4, "c"}}));
  EXPECT_EQ(*db.ZUnionStore("d", V{"x", "y"}, {}, AggregateSum), 3);
  // b is in both sources and sums to 2 + 3 = 5, which moves it behind c.
  EXPECT_EQ(*db.ZRange("d", 0, -1), (SP{{1, "a"}, {4, "c"}, {5, "b"}}));
  EXPECT_EQ(*db.ZUnionStore("d", V{"x", "y"}, {2, 10}, AggregateMax), 3);
  EXPECT_EQ(*db.ZRange("d", 0, -1), (SP{{2, "a"}, {30, "b"}, {40, "c"}}));
  // Only b is in both sources, and min(2, 3) is 2.
  EXPECT_EQ(*db.ZInterStore("d", V{"x", "y"}, {}, AggregateMin), 1);
  EXPECT_EQ(*db.ZRange("d", 0, -1), (SP{{2, "b"}}));
  EXPECT_EQ(*db.ZInterStore("d", V{"x", "absent"}, {}, AggregateSum), 0);
  EXPECT_EQ(*db.ZCard("d"), 0);
  // The empty result still wrote a size key holding 0.
  EXPECT_EQ(*db.ZKeyExists("d"), 1);
  // The destination is also a source, so it has to be read before it is cleared.
  EXPECT_EQ(*db.ZUnionStore("x", V{"x", "y"}, {}, AggregateSum), 3);
  EXPECT_EQ(*db.ZRange("x", 0, -1), (SP{{1, "a"}, {4, "c"}, {5, "b"}}));
  EXPECT_TRUE(db.ZUnionStore("d", V{"x"}, {}, 3).error().Is(ErrAggregate));
  EXPECT_TRUE(db.ZUnionStore("d", V{}, {}, 0).error().Is(ErrSrcKeyNumber));
  EXPECT_TRUE(db.ZUnionStore("d", V{"x", "y"}, {1, 2, 3}, 0).error().Is(ErrWeightNumber));
  ASSERT_TRUE(db.ZAdd("big", {{INT64_MAX - 1, "a"}}));
  // The sum for a is 1 + (INT64_MAX - 1) = INT64_MAX, which is out of range. The next line checks
  // that x kept its old content.
  EXPECT_TRUE(db.ZUnionStore("x", V{"x", "big"}, {}, 0).error().Is(ErrScoreOverflow));
  EXPECT_EQ(*db.ZRange("x", 0, -1), (SP{{1, "a"}, {4, "c"}, {5, "b"}}));
  EXPECT_EQ(*db.ZKeyExists("d"), 1);
}

TEST_F(ZSet, LexicalRanges) {
  // Equal scores make score order and member order agree.
  ASSERT_TRUE(db.ZAdd("z", {{0, "a"}, {0, "b"}, {0, "c"}, {0, "d"}}));
  using B = Bytes;
  EXPECT_EQ(*db.ZRangeByLexOpt("z", B(), B(), 0x00, 0, -1), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(*db.ZRangeByLexOpt("z", B("b"), B(), 0x01, 0, -1), (V{"c", "d"}));
  // With both ends excluded, nothing lies between b and c.
  EXPECT_EQ(*db.ZRangeByLexOpt("z", B("b"), B("c"), 0x11, 0, -1), V{});
  EXPECT_EQ(*db.ZRangeByLexOpt("z", B(), B(), 0x11, 1, 2), (V{"b", "c"}));
  // An empty max is not the same as an unset one: it lies below every member.
  EXPECT_EQ(*db.ZRangeByLexOpt("z", B(""), B(""), 0, 0, -1), V{});
  EXPECT_EQ(*db.ZLexCountOpt("z", B("b"), B("d"), 0x10), 2);
  EXPECT_EQ(*db.ZRemRangeByLexOpt("z", B("b"), B("c"), 0), 2);
  EXPECT_EQ(*db.ZCard("z"), 2);
  EXPECT_TRUE(db.ZScore("z", "b").error().Is(ErrScoreMiss));
  EXPECT_EQ(*db.ZRange("z", 0, -1), (SP{{0, "a"}, {0, "d"}}));
  // Reading by score as well shows that the score keys of b and c went with their member keys.
  EXPECT_EQ(*db.ZRangeByScore("z", 0, 0, 0, -1), (SP{{0, "a"}, {0, "d"}}));
}

}  // namespace
}  // namespace tavmira::mimei::mmdb::redis
