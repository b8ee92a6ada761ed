// Tests of the in-memory cache: lifespans, loaders, counters, prefixes and the sweeper.
#include "pub/cache/cache.h"

#include <gtest/gtest.h>

namespace tc = tavmira::pub::cache;
using namespace std::chrono_literals;

namespace {
// Steps the cache through lifespans with a clock that moves only when a test adds to now. The
// function from fn reads now through this, so a change shows at the cache's next time query, and
// the FakeClock must outlive the cache, hence its declaration ahead of it. The tests that use it
// do not start the sweeper thread, as now has no lock; the one that needs a sweep calls Sweep
// itself.
struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(100s);
  tc::Clock fn() {
    return [this] { return now; };
  }
};
}  // namespace

TEST(MemoryCache, LifespanBoundaries) {
  FakeClock clk;
  tc::MemoryCache c(clk.fn());
  ASSERT_TRUE(c.CachePut("forever", 1, 0s));
  ASSERT_TRUE(c.CachePut("short", std::string("v"), 1s));
  clk.now += 1s;  // exactly at the end: still live
  EXPECT_TRUE(c.IsExist("short"));
  // The item is now 2 s old with a lifespan of 1 s; expiry needs an age strictly greater than the
  // lifespan.
  clk.now += 1s;
  EXPECT_FALSE(c.IsExist("short"));
  EXPECT_FALSE(c.CacheGet("short").has_value());
  clk.now += 1000h;
  EXPECT_EQ(std::any_cast<int>(c.CacheGet("forever")), 1);
}

TEST(MemoryCache, LoaderOnMiss) {
  FakeClock clk;
  tc::MemoryCache c(clk.fn());
  int calls = 0;
  // An empty std::any from a loader counts as no value, so the second get has to call the loader
  // again.
  tc::Loader none = [&] {
    calls++;
    return std::pair<std::any, tc::Duration>{std::any(), 0s};
  };
  EXPECT_FALSE(c.CacheGet("k", none).has_value());
  EXPECT_FALSE(c.CacheGet("k", none).has_value());
  EXPECT_EQ(calls, 2);  // nothing was stored

  ASSERT_TRUE(c.CachePut("e", std::string("old"), 1s));
  clk.now += 5s;
  tc::Loader load = [&] { return std::pair<std::any, tc::Duration>{std::string("new"), 10s}; };
  EXPECT_EQ(std::any_cast<std::string>(c.CacheGet("e", load)), "new");
  // The reload took place at 105 s, so at 114 s the item is 9 s old out of 10. With the first
  // creation time of 100 s its age would be 14 s and it would be gone.
  clk.now += 9s;  // new creation time, new lifespan
  EXPECT_TRUE(c.IsExist("e"));
}

TEST(MemoryCache, IncrDecrByIntegerKind) {
  FakeClock clk;
  tc::MemoryCache c(clk.fn());
  EXPECT_EQ(c.CacheIncr("missing").error().String(), "key not exist");
  EXPECT_EQ(c.CacheDecr("missing").error().String(), "key not exist");

  c.CachePut("i", tc::Int(0), 0s);
  ASSERT_TRUE(c.CacheDecr("i"));
  EXPECT_EQ(std::any_cast<tc::Int>(c.CacheGet("i")), -1);
  c.CachePut("i32", int32_t(INT32_MAX), 0s);
  ASSERT_TRUE(c.CacheIncr("i32"));
  EXPECT_EQ(std::any_cast<int32_t>(c.CacheGet("i32")), INT32_MIN);
  c.CachePut("u", tc::Uint(0), 0s);
  // An unsigned counter at zero refuses to go lower and keeps its value, while an increment past
  // the maximum wraps, as the 32-bit cases show.
  EXPECT_EQ(c.CacheDecr("u").error().String(), "item val is less than 0");
  EXPECT_EQ(std::any_cast<tc::Uint>(c.CacheGet("u")), 0u);
  c.CachePut("u32", uint32_t(UINT32_MAX), 0s);
  ASSERT_TRUE(c.CacheIncr("u32"));
  EXPECT_EQ(std::any_cast<uint32_t>(c.CacheGet("u32")), 0u);
  c.CachePut("u64", uint64_t(5), 0s);
  ASSERT_TRUE(c.CacheDecr("u64"));
  EXPECT_EQ(std::any_cast<uint64_t>(c.CacheGet("u64")), 4u);

  // The held type decides, not the value: text and narrower integers are refused, with a different
  // message for each direction.
  for (std::any v : {std::any(std::string("1")), std::any(int8_t(1)), std::any(int16_t(1))}) {
    c.CachePut("bad", v, 0s);
    EXPECT_EQ(c.CacheIncr("bad").error().String(), "item val is not (u)int (u)int32 (u)int64");
    EXPECT_EQ(c.CacheDecr("bad").error().String(), "item val is not int int64 int32");
  }
}

TEST(MemoryCache, IncrOnExpiredItemKeepsCreationTime) {
  FakeClock clk;
  tc::MemoryCache c(clk.fn());
  c.CachePut("n", int64_t(1), 1s);
  clk.now += 2s;
  // The increment succeeds on an item 2 s old with a lifespan of 1 s, but does not renew it, so
  // the sweep still removes it.
  ASSERT_TRUE(c.CacheIncr("n"));
  EXPECT_FALSE(c.IsExist("n"));
  c.Sweep();
  EXPECT_EQ(c.Delete("n").error().String(), "key not exist");
}

TEST(MemoryCache, ClearAllByPrefixAndGetMulti) {
  tc::MemoryCache c;
  c.CachePut("neDMInfoa", 1, 0s);
  c.CachePut("neDMInfob", 2, 0s);
  c.CachePut("mmupdatex", 3, 0s);
  ASSERT_TRUE(c.ClearAll("ne"));
  // The result has one slot per key in the order asked; an absent key leaves an empty std::any.
  auto got = c.GetMulti({"neDMInfoa", "mmupdatex", "nothing"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[0].has_value());
  EXPECT_EQ(std::any_cast<int>(got[1]), 3);
  EXPECT_FALSE(got[2].has_value());
  ASSERT_TRUE(c.ClearAll(""));
  EXPECT_FALSE(c.IsExist("mmupdatex"));
}

TEST(MemoryCache, StartAndGCIntervals) {
  auto c = tc::NewCache("memory", R"({"interval":300})");
  ASSERT_TRUE(c);
  EXPECT_EQ(static_cast<tc::MemoryCache&>(**c).Every(), 300);
  tc::MemoryCache empty;
  ASSERT_TRUE(empty.StartAndGC("{}"));
  // A missing interval falls back to 60, whereas an explicit 0 is kept.
  EXPECT_EQ(empty.Every(), 60);
  tc::MemoryCache zero;
  ASSERT_TRUE(zero.StartAndGC(R"({"interval":0})"));
  EXPECT_EQ(zero.Every(), 0);
  auto bad = tc::NewCache("redis", "{}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().String(), "cache: unknown adapter name \"redis\" (forgot to import?)");
}

TEST(MemoryCache, SweeperRemovesExpiredItems) {
  tc::MemoryCache c;
  c.CachePut("a", 1, 1ms);
  c.CachePut("b", 1, 0s);
  ASSERT_TRUE(c.StartAndGC(R"({"interval":1})"));
  // This test runs on real time: "a" expires after 1 ms, and the wait leaves half a second of
  // slack after the pass due at 1 s.
  std::this_thread::sleep_for(1500ms);
  // Delete finds expired items too, so its failure shows the sweeper removed "a".
  EXPECT_EQ(c.Delete("a").error().String(), "key not exist");
  EXPECT_TRUE(c.IsExist("b"));
}
