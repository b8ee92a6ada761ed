// The engine's pools: reusable batches and the one spare memory table with its drain task.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "leveldb/db_impl.h"

namespace tavmira::leveldb {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

TEST(BatchPool, ReusesClearedBatchesUpToABound) {
  BatchPool p;
  auto a = p.Get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Len(), 0);
  a->Put("k", "v");
  Batch* raw = a.get();
  p.Put(std::move(a));
  auto b = p.Get();
  EXPECT_EQ(b.get(), raw);
  EXPECT_EQ(b->Len(), 0);
  EXPECT_EQ(b->internalLen, 0);
  EXPECT_TRUE(b->Dump().empty());
  std::vector<std::unique_ptr<Batch>> many;
  for (size_t i = 0; i < BatchPool::maxPooled + 4; i++) many.push_back(p.Get());
  for (auto& x : many) p.Put(std::move(x));
  EXPECT_EQ(p.Pooled(), BatchPool::maxPooled);
}

TEST(BatchPool, EngineWritesReturnTheirBatches) {
  auto dir = (fs::temp_directory_path() / ("tavmira_pool_" + std::to_string(::getpid()))).string();
  fs::remove_all(dir);
  testing::internal::CaptureStdout();
  auto db = OpenFileWithHooker(dir, nullptr, nullptr);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(db);
  for (int i = 0; i < 10; i++) ASSERT_TRUE((*db)->Put("k" + std::to_string(i), "v"));
  EXPECT_EQ((*db)->GetBatchPool().Pooled(), 1u);
  auto b = (*db)->GetBatchPool().Get();
  EXPECT_EQ(b->Len(), 0);
  ASSERT_TRUE((*db)->Close());
  db->reset();
  fs::remove_all(dir);
}

std::unique_ptr<ptable::MemDB> Table(int64_t cap) {
  static iComparer icmp(
      std::shared_ptr<const ptable::Comparer>(ptable::BytewiseComparer(), [](auto*) {}));
  return std::make_unique<ptable::MemDB>(&icmp, cap);
}

// Once stopped, the drain waits for a spare table or for one second, then closes the pool.
TEST(MemPool, DrainWaitsASecondForASpareTableAtClose) {
  struct Case {
    const char* name;
    int putAfterMs;  // a table comes back this long after the stop; -1 never, 0 already there
    int minMs, maxMs;
  } cases[] = {
      {"none", -1, 900, 5000},
      {"already", 0, 0, 500},
      {"late", 200, 150, 900},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = std::make_shared<memPool>(4096);
    if (c.putAfterMs == 0) p->put(Table(4096));
    std::jthread drain([p](std::stop_token st) { p->drain(st, std::chrono::seconds(30)); });
    auto start = steady::now();
    drain.request_stop();
    if (c.putAfterMs > 0) {
      std::this_thread::sleep_for(milliseconds(c.putAfterMs));
      p->put(Table(4096));
    }
    drain.join();
    auto ms = std::chrono::duration_cast<milliseconds>(steady::now() - start).count();
    EXPECT_GE(ms, c.minMs);
    EXPECT_LT(ms, c.maxMs);
    EXPECT_TRUE(p->isClosed());
    EXPECT_FALSE(p->take());
    // A closed pool takes nothing more.
    p->put(Table(4096));
    EXPECT_FALSE(p->take());
  }
}

TEST(MemPool, DrainDropsTheSpareEveryPeriod) {
  auto p = std::make_shared<memPool>(4096);
  p->put(Table(4096));
  std::jthread drain([p](std::stop_token st) { p->drain(st, milliseconds(50)); });
  auto deadline = steady::now() + std::chrono::seconds(5);
  for (;;) {
    auto t = p->take();
    if (!t) break;
    p->put(std::move(t));
    ASSERT_LT(steady::now(), deadline);
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_FALSE(p->isClosed());
}

// A private table comes back to its thread's own place first, then to the shared list up to
// its bound; tables given back on other threads are not lost; a closed pool keeps none.
TEST(MemPool, PrivateTablesComeBackToTheThreadFirst) {
  auto p = std::make_shared<memPool>(4096);
  auto a = Table(kPrivateTable);
  auto* raw = a.get();
  p->putPrivate(std::move(a));
  EXPECT_EQ(p->takePrivate().get(), raw);
  for (size_t i = 0; i < kPrivatePool + 3; i++) p->putPrivate(Table(kPrivateTable));
  size_t back = 0;
  while (p->takePrivate()) back++;
  EXPECT_EQ(back, kPrivatePool + 1);
  // Each thread takes back what it gave, or a table of the list.
  std::vector<std::jthread> ts;
  std::atomic<int> same{0};
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 100; i++) {
        auto m = p->takePrivate();
        if (!m) m = Table(kPrivateTable);
        auto* was = m.get();
        p->putPrivate(std::move(m));
        auto again = p->takePrivate();
        ASSERT_TRUE(again);
        if (again.get() == was) same++;
        p->putPrivate(std::move(again));
      }
    });
  }
  ts.clear();
  EXPECT_GT(same.load(), 0);
  std::jthread drain([p](std::stop_token st) { p->drain(st, std::chrono::seconds(30)); });
  drain.request_stop();
  drain.join();
  EXPECT_FALSE(p->takePrivate());
  p->putPrivate(Table(kPrivateTable));
  EXPECT_FALSE(p->takePrivate());
}

// Closing gives the engine's own memory table back to the pool, so neither the close nor the
// handle's end waits for the drain's second; nor does a reader that lets go of a table soon
// after the close.
TEST(MemPool, CloseDoesNotWaitForTheDrainSecond) {
  for (bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "reader" : "plain");
    auto dir =
        (fs::temp_directory_path() / ("tavmira_mpool_" + std::to_string(::getpid()))).string();
    fs::remove_all(dir);
    testing::internal::CaptureStdout();
    auto db = OpenFileWithHooker(dir, nullptr, nullptr);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Put("k", "v"));
    std::unique_ptr<dbIter> it;
    if (reader) {
      it = (*db)->NewIterator(nullptr);
      ASSERT_TRUE(it->First());
    }
    auto start = steady::now();
    ASSERT_TRUE((*db)->Close());
    if (reader) {
      std::this_thread::sleep_for(milliseconds(100));
      it->Release();
    }
    db->reset();
    auto ms = std::chrono::duration_cast<milliseconds>(steady::now() - start).count();
    EXPECT_LT(ms, 900);
    it.reset();
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace tavmira::leveldb
