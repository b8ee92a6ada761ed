// Reads of many threads racing the engine's changes: snapshots held through compactions, the
// per-thread read views let go when tables are replaced, and reads racing Close.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <latch>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "leveldb/db_impl.h"
#include "leveldb/test_util.h"

namespace tavmira::leveldb {
namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

opt::Options Racing() {
  opt::Options o;
  o.Compression = opt::NoCompression;
  o.WriteBuffer = 32 * 1024;
  o.CompactionL0Trigger = 2;
  o.CompactionTableSize = 16 * 1024;
  o.WriteL0SlowdownTrigger = 1000;
  o.WriteL0PauseTrigger = 1000;
  return o;
}

// Names of the table files (sizes are not read: files go while the engine runs).
std::set<std::string> Tables(const std::string& dir) {
  std::set<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    auto n = e.path().filename().string();
    if (n.ends_with(".ldb")) out.insert(n);
  }
  return out;
}

std::string Key(int k) { return fmt::format("k{:04}", k); }
std::string Value(int k, int round) { return fmt::format("{}/{}/{:x>60}", Key(k), round, ""); }
// The round a value of Value names, or -1.
int RoundOf(std::string_view v) {
  auto a = v.find('/');
  auto b = a == std::string_view::npos ? a : v.find('/', a + 1);
  if (b == std::string_view::npos) return -1;
  return std::stoi(std::string(v.substr(a + 1, b - a - 1)));
}

// Each thread holds three snapshots at once (its first takes the thread's pin, the others
// elements of the shared list), released in a random order, while a writer overwrites every
// key and compactions drop what no snapshot needs: each snapshot reads the same values to
// the end, and a later snapshot never reads an older round.
TEST(Reads, SnapshotsOfManyThreadsKeepTheirValuesThroughCompactions) {
  Dir d("snaps-race");
  auto o = Racing();
  auto db = MustOpen(d.path, &o, nullptr);
  ASSERT_TRUE(db);
  const int keys = 300;
  for (int k = 0; k < keys; k++) ASSERT_TRUE(db->Put(Key(k), Value(k, 0)));
  std::atomic<bool> stop{false};
  std::atomic<int> checked{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 6; t++) {
    readers.emplace_back([&, t] {
      std::mt19937 rnd(static_cast<unsigned>(t));
      std::vector<int> newest(keys, 0);  // the newest round a snapshot of this thread read
      while (!stop) {
        struct held {
          std::unique_ptr<Snapshot> sn;
          std::vector<std::pair<int, std::string>> read;
        };
        std::vector<held> hs;
        for (int i = 0; i < 3; i++) {
          auto sn = db->GetSnapshot();
          ASSERT_TRUE(sn);
          held h{std::move(*sn), {}};
          for (int j = 0; j < 20; j++) {
            int k = static_cast<int>(rnd() % keys);
            auto v = h.sn->Get(Key(k));
            ASSERT_TRUE(v) << Key(k) << " " << v.error().Error_();
            int r = RoundOf(*v);
            EXPECT_GE(r, newest[k]) << Key(k);
            newest[k] = std::max(newest[k], r);
            h.read.emplace_back(k, std::move(*v));
          }
          hs.push_back(std::move(h));
          std::this_thread::sleep_for(milliseconds(2));
        }
        std::shuffle(hs.begin(), hs.end(), rnd);
        for (auto& h : hs) {
          for (auto& [k, v] : h.read) {
            auto again = h.sn->Get(Key(k));
            ASSERT_TRUE(again) << Key(k) << " " << again.error().Error_();
            EXPECT_EQ(*again, v) << Key(k);
          }
          h.sn->Release();
          checked++;
        }
      }
    });
  }
  // Paced, so that snapshots span compactions.
  const int rounds = 40;
  for (int round = 1; round <= rounds; round++) {
    for (int k = 0; k < keys; k++) ASSERT_TRUE(db->Put(Key(k), Value(k, round)));
    if (round % 2 == 0) {
      ASSERT_TRUE(db->CompactRange(Range{}));
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  stop = true;
  readers.clear();
  EXPECT_GT(checked.load(), 0);
  EXPECT_EQ(*db->GetProperty("leveldb.alivesnaps"), "0");
  for (int k = 0; k < keys; k++) EXPECT_EQ(*db->Get(Key(k)), Value(k, rounds));
  ASSERT_TRUE(db->Close());
}

// A thread that read once keeps a view of the tables of that moment; when a compaction
// replaces them (with no change of the memory tables, which would also renew the views), the
// view is let go at once, so their files go although the thread never reads again.
TEST(Reads, ReplacedTablesGoWhileAnIdleThreadKeptItsView) {
  Dir d("view-idle");
  auto o = Racing();
  o.CompactionL0Trigger = 1000;  // tables change only by the range compaction below
  const int keys = 400;
  {
    auto db = MustOpen(d.path, &o, nullptr);
    ASSERT_TRUE(db);
    for (int round = 0; round < 3; round++)
      for (int k = 0; k < keys; k++) ASSERT_TRUE(db->Put(Key(k), Value(k, round)));
    ASSERT_TRUE(db->Close());
  }
  // Reopened, the memory table is empty: the compaction below does not touch it.
  auto db = MustOpen(d.path, &o, nullptr);
  ASSERT_TRUE(db);
  // The tables written before the reopening: those the reopening writes of the journal stay
  // on the disk until the next opening, whatever the reads.
  auto before = Tables(d.path);
  std::string log = d.Log();
  std::istringstream lines(log.substr(log.rfind("db@open opening")));
  for (std::string l; std::getline(lines, l);) {
    auto at = l.find("memdb@flush created L0@");
    if (at == std::string::npos) continue;
    int num = std::stoi(l.substr(at + std::string_view("memdb@flush created L0@").size()));
    before.erase(fmt::format("{:06d}.ldb", num));
  }
  ASSERT_FALSE(before.empty());
  std::latch read(1), done(1);
  std::jthread idle([&] {
    auto v = db->Get(Key(7));
    EXPECT_TRUE(v) << v.error().Error_();
    read.count_down();
    done.wait();
  });
  // Lets the thread go also when an assertion leaves early.
  struct release {
    std::latch& l;
    bool fired = false;
    void fire() {
      if (!fired) l.count_down();
      fired = true;
    }
    ~release() { fire(); }
  } rel{done};
  read.wait();
  ASSERT_TRUE(db->CompactRange(Range{Key(0), Key(keys)}));
  // Removal follows the last reference on the engine's own task.
  auto until = steady::now() + std::chrono::seconds(10);
  std::set<std::string> left;
  do {
    left.clear();
    for (auto& n : Tables(d.path))
      if (before.contains(n)) left.insert(n);
    if (left.empty()) break;
    std::this_thread::sleep_for(milliseconds(10));
  } while (steady::now() < until);
  EXPECT_TRUE(left.empty()) << left.size() << " of " << before.size() << " still there";
  rel.fire();
  idle.join();
  EXPECT_EQ(*db->Get(Key(7)), Value(7, 2));
  ASSERT_TRUE(db->Close());
}

// Close while threads read through the engine and through snapshots: each read gives a sound
// value or the engine's closed error, and Close returns.
TEST(Reads, CloseWhileThreadsRead) {
  Dir d("close-reads");
  auto o = Racing();
  auto db = MustOpen(d.path, &o, nullptr);
  ASSERT_TRUE(db);
  const int keys = 200;
  for (int k = 0; k < keys; k++) ASSERT_TRUE(db->Put(Key(k), Value(k, 0)));
  std::atomic<int> reads{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&, t] {
      std::mt19937 rnd(static_cast<unsigned>(t));
      for (;;) {
        int k = static_cast<int>(rnd() % keys);
        Result<std::string> v = pub::Fail(ErrEngineClosed);
        if (t % 2 == 0) {
          v = db->Get(Key(k));
        } else if (auto sn = db->GetSnapshot()) {
          v = (*sn)->Get(Key(k));
          (*sn)->Release();
        } else {
          v = pub::Fail(sn.error());
        }
        if (!v) {
          EXPECT_TRUE(v.error().Is(ErrEngineClosed)) << v.error().Error_();
          return;
        }
        EXPECT_EQ(RoundOf(*v), 0) << *v;
        reads++;
      }
    });
  }
  while (reads.load() < 2000) std::this_thread::yield();
  ASSERT_TRUE(db->Close());
  readers.clear();
}

}  // namespace
}  // namespace tavmira::leveldb
