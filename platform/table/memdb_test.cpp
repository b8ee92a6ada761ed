// Tests of the memory table: puts, finds and iteration against a map, readers and writers
// beside each other, and bulk puts with their kept fingers.
#include "platform/table/memdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/table/comparer.h"
#include "platform/table/errors.h"

namespace tavmira::platform::table {
namespace {

// The table holds exactly ref, in order, forward.
void ExpectSameAsMap(const MemDB& db, const std::map<std::string, std::string>& ref) {
  EXPECT_EQ(db.Len(), static_cast<int>(ref.size()));
  auto it = db.NewIterator(nullptr);
  auto rit = ref.begin();
  for (bool ok = it->First(); ok; ok = it->Next(), ++rit) {
    ASSERT_NE(rit, ref.end());
    EXPECT_EQ(it->Key(), rit->first);
    EXPECT_EQ(it->Value(), rit->second);
  }
  EXPECT_EQ(rit, ref.end());
}

TEST(MemDB, PutReplaceFindIterate) {
  MemDB db(BytewiseComparer(), 1 << 16);
  std::map<std::string, std::string> ref;
  std::mt19937 rnd(7);
  for (int i = 0; i < 2000; i++) {
    std::string k = "k" + std::to_string(rnd() % 500);
    std::string v = std::to_string(i);
    ASSERT_TRUE(db.Put(k, v));
    ref[k] = v;
  }
  ExpectSameAsMap(db, ref);
  auto it = db.NewIterator(nullptr);
  auto rr = ref.rbegin();
  for (bool ok = it->Last(); ok; ok = it->Prev(), ++rr) EXPECT_EQ(it->Key(), rr->first);
  EXPECT_EQ(rr, ref.rend());
  auto f = db.Find("k25");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, ref.lower_bound("k25")->first);
  EXPECT_TRUE(db.Get("nope").error().Is(ErrNotFound));
  ASSERT_TRUE(db.Delete(ref.begin()->first));
  EXPECT_FALSE(db.Contains(ref.begin()->first));
  db.Reset();
  EXPECT_EQ(db.Len(), 0);
  EXPECT_FALSE(db.NewIterator(nullptr)->First());
}

// One pass of an iterator over the table: its keys strictly ascend.
void ExpectAscending(const MemDB& db) {
  auto it = db.NewIterator(nullptr);
  std::string last;
  for (bool ok = it->First(); ok; ok = it->Next()) {
    ASSERT_LT(last, std::string(it->Key()));
    last = it->Key();
  }
}

TEST(MemDB, ReadersBesideOneWriter) {
  MemDB db(BytewiseComparer(), 1 << 20);
  std::atomic<bool> done{false};
  std::thread w([&] {
    for (int i = 0; i < 20000; i++) {
      char k[16];
      snprintf(k, sizeof k, "%08d", i);
      (void)db.Put(k, k);
    }
    done = true;
  });
  std::thread r([&] {
    while (!done) ExpectAscending(db);
  });
  w.join();
  r.join();
  EXPECT_EQ(db.Len(), 20000);
}

// Point reads take no lock: beside a writer that adds, replaces and removes keys, every
// record a reader sees is whole (its value names its key) and in order.
TEST(MemDB, PointReadersBesideWriterReplacingAndRemoving) {
  MemDB db(BytewiseComparer(), 1 << 12);  // small: the records spill over several blocks
  std::atomic<bool> done{false};
  auto name = [](int i) {
    char k[16];
    snprintf(k, sizeof k, "k%05d", i);
    return std::string(k);
  };
  std::map<std::string, std::string> ref;
  std::thread w([&] {
    std::mt19937 rnd(11);
    for (int i = 0; i < 30000; i++) {
      std::string k = name(static_cast<int>(rnd() % 2000));
      if (rnd() % 4 == 0) {
        (void)db.Delete(k);
        ref.erase(k);
      } else {
        std::string v = k + "=" + std::string(rnd() % 40, 'v');
        ASSERT_TRUE(db.Put(k, v));
        ref[k] = v;
      }
    }
    done = true;
  });
  std::vector<std::thread> rs;
  std::atomic<int64_t> seen{0};
  for (int t = 0; t < 3; t++) {
    rs.emplace_back([&, t] {
      std::mt19937 rnd(t);
      while (!done) {
        std::string k = name(static_cast<int>(rnd() % 2100));
        if (auto g = db.Get(k)) {
          ASSERT_EQ(g->substr(0, k.size() + 1), k + "=");
          seen++;
        }
        if (auto f = db.Find(k)) {
          ASSERT_GE(f->first, k);
          ASSERT_EQ(f->second.substr(0, f->first.size() + 1), f->first + "=");
        }
        db.FindWith(k, [&](std::string_view fk, std::string_view fv) {
          ASSERT_GE(fk, k);
          ASSERT_EQ(fv.substr(0, fk.size() + 1), std::string(fk) + "=");
        });
        (void)db.Contains(k);
      }
    });
  }
  w.join();
  for (auto& r : rs) r.join();
  EXPECT_GT(seen.load(), 0);
  ExpectSameAsMap(db, ref);
  // A reset table is used again from its first block.
  db.Reset();
  EXPECT_EQ(db.Len(), 0);
  EXPECT_EQ(db.Free(), 1 << 12);
  ASSERT_TRUE(db.Put("a", "1"));
  EXPECT_EQ(*db.Get("a"), "1");
}

// A point reader's search fetches ahead of where it stands: beside writers linking new nodes
// at every height, each key put before a read began is found exactly, a key between two put
// keys answers the next one put at or after it, and keys that share more than the compared
// prefix words still order by their whole bytes.
TEST(MemDB, PointReadsExactBesideWriters) {
  MemDB db(BytewiseComparer(), 1 << 14);  // small: new blocks are cut while readers search
  constexpr int kKeys = 12000, kWriters = 3;
  auto name = [](int i) {
    char k[48];
    if (i % 2 == 0) {
      snprintf(k, sizeof k, "%07d", i);
    } else {
      snprintf(k, sizeof k, "shared-prefix-of-20-%07d", i);  // ties on both prefix words
    }
    return std::string(k);
  };
  std::vector<int> order(kKeys);
  for (int i = 0; i < kKeys; i++) order[static_cast<size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  // Each writer puts every kWriters-th key of the order and counts them: the keys below a
  // writer's count are in the table.
  std::atomic<int> done[kWriters] = {};
  std::atomic<bool> stop{false};
  std::vector<std::thread> rs;
  std::atomic<int64_t> checked{0};
  for (int t = 0; t < 3; t++) {
    rs.emplace_back([&, t] {
      std::mt19937 rnd(100 + t);
      while (!stop) {
        int w = static_cast<int>(rnd() % kWriters);
        int n = done[w].load(std::memory_order_acquire);
        if (n == 0) continue;
        int i = order[static_cast<size_t>(w + kWriters * static_cast<int>(rnd() % n))];
        std::string k = name(i);
        bool hit = db.FindWith(k, [&](std::string_view fk, std::string_view fv) {
          ASSERT_EQ(fk, k);
          ASSERT_EQ(fv, "v" + k);
        });
        ASSERT_TRUE(hit) << k;
        ASSERT_TRUE(db.Contains(k)) << k;
        // Just below k: k itself or a key put after the read began, never one before k.
        std::string below = k.substr(0, k.size() - 1);
        auto f = db.Find(below);
        ASSERT_TRUE(f) << below;
        ASSERT_GT(f->first, below);
        ASSERT_LE(f->first, k);
        checked++;
      }
    });
  }
  {
    std::vector<std::jthread> ws;
    for (int w = 0; w < kWriters; w++)
      ws.emplace_back([&, w] {
        for (int j = w, n = 1; j < kKeys; j += kWriters, n++) {
          std::string k = name(order[static_cast<size_t>(j)]);
          ASSERT_TRUE(db.Put(k, "v" + k));
          done[w].store(n, std::memory_order_release);
        }
      });
  }
  stop = true;
  for (auto& r : rs) r.join();
  EXPECT_GT(checked.load(), 0);
  EXPECT_EQ(db.Len(), kKeys);
  for (int i = 0; i < kKeys; i++) EXPECT_TRUE(db.Contains(name(i))) << name(i);
  ExpectAscending(db);
}

// A bulk writer searches on from its last put: runs in order, out of order, with equal keys
// and with keys far apart all land where a search from the head would put them.
TEST(MemDB, BulkPutsInAnyOrder) {
  std::mt19937 rnd(5);
  std::vector<std::pair<const char*, std::vector<int>>> orders;
  std::vector<int> asc(3000), desc, rand, runs, same;
  for (int i = 0; i < 3000; i++) asc[i] = i;
  desc.assign(asc.rbegin(), asc.rend());
  rand = asc;
  std::shuffle(rand.begin(), rand.end(), rnd);
  for (int r = 0; r < 60; r++) {
    int from = static_cast<int>(rnd() % 2900);
    for (int i = 0; i < 50; i++) runs.push_back(from + i);
  }
  for (int i = 0; i < 3000; i++) same.push_back(i / 3 + (i % 3 == 2 ? 1 : 0));
  orders = {{"ascending", asc},
            {"descending", desc},
            {"random", rand},
            {"runs", runs},
            {"repeats", same}};
  for (auto& [name, keys] : orders) {
    SCOPED_TRACE(name);
    MemDB db(BytewiseComparer(), 1 << 12);
    std::map<std::string, std::string> ref;
    {
      MemDB::Bulk b(&db);
      for (size_t i = 0; i < keys.size(); i++) {
        char k[16];
        snprintf(k, sizeof k, "k%06d", keys[i]);
        std::string v = std::to_string(i);
        ASSERT_TRUE(b.Put(k, v));
        ref[k] = v;
      }
      // The counts take the bulk's puts at its end.
      EXPECT_EQ(db.Len(), 0);
    }
    ExpectSameAsMap(db, ref);
    for (auto& [k, v] : ref) ASSERT_EQ(*db.Get(k), v);
  }
}

// A finger kept across bulks goes on from its last put; after a removal or a reset of its
// table, or in another table, it is started again from the head.
TEST(MemDB, KeptFingerCountsOnlyForItsTableAsItWas) {
  MemDB a(BytewiseComparer(), 1 << 14), b(BytewiseComparer(), 1 << 14);
  std::map<std::string, std::string> ra, rb;
  MemDB::Finger f;
  auto put = [&](MemDB& db, std::map<std::string, std::string>& ref, int from, int n) {
    MemDB::Bulk bulk(&db, &f);
    for (int i = from; i < from + n; i++) {
      char k[16];
      snprintf(k, sizeof k, "k%05d", i);
      ASSERT_TRUE(bulk.Put(k, std::to_string(i)));
      ref[k] = std::to_string(i);
    }
  };
  put(a, ra, 0, 300);
  put(a, ra, 300, 300);  // on from the last put
  put(b, rb, 100, 50);   // another table: from its head
  put(a, ra, 50, 10);    // back in a, before the finger's key
  put(a, ra, 600, 1);
  ASSERT_TRUE(a.Delete("k00600"));
  ra.erase("k00600");
  put(a, ra, 601, 5);  // the finger's node was removed
  ExpectSameAsMap(a, ra);
  ExpectSameAsMap(b, rb);
  a.Reset();
  ra.clear();
  put(a, ra, 700, 20);
  ExpectSameAsMap(a, ra);
  for (auto& [k, v] : ra) ASSERT_EQ(*a.Get(k), v);
}

// Writers link beside each other: each writes keys of its own and keys all of them share
// (each writer's value of a shared key names the writer), with readers and an iterator beside
// them. Afterwards every own key is there once, in order, and each shared key holds a whole
// value of one of the writers; the sizes add up.
TEST(MemDB, WritersBesideEachOther) {
  MemDB db(BytewiseComparer(), 1 << 14);  // small: new blocks are cut while writers race
  constexpr int kWriters = 8, kEach = 4000, kShared = 64;
  auto own = [](int t, int i) {
    char k[24];
    snprintf(k, sizeof k, "o%05d-%02d", i, t);  // neighbours of the other writers' keys
    return std::string(k);
  };
  auto shared = [](int i) { return "s" + std::to_string(i); };
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      ExpectAscending(db);
      for (int i = 0; i < kShared; i++) {
        if (auto g = db.Get(shared(i))) {
          ASSERT_EQ(g->substr(0, 1), "w");
        }
      }
    }
  });
  {
    std::vector<std::jthread> ws;
    std::atomic<int> ready{0};
    for (int t = 0; t < kWriters; t++)
      ws.emplace_back([&, t] {
        ready++;
        while (ready.load() < kWriters) std::this_thread::yield();
        MemDB::Bulk b(&db);
        for (int i = 0; i < kEach; i++) {
          ASSERT_TRUE(b.Put(own(t, i), own(t, i)));
          if (i % 16 == 0) {
            ASSERT_TRUE(b.Put(shared(i / 16 % kShared), "w" + std::to_string(t)));
          }
        }
      });
  }
  done = true;
  reader.join();
  std::map<std::string, std::string> ref;
  for (int t = 0; t < kWriters; t++)
    for (int i = 0; i < kEach; i++) ref[own(t, i)] = own(t, i);
  int64_t bytes = 0;
  for (int i = 0; i < kShared; i++) {
    auto g = db.Get(shared(i));
    ASSERT_TRUE(g) << shared(i);
    int w = std::stoi(g->substr(1));
    EXPECT_TRUE(w >= 0 && w < kWriters) << *g;
    ref[shared(i)] = *g;
  }
  ExpectSameAsMap(db, ref);
  for (auto& [k, v] : ref) bytes += static_cast<int64_t>(k.size() + v.size());
  EXPECT_EQ(db.Size(), bytes);
}

// Versions of the same keys, as the engine stores them: each key followed by its sequence
// inverted, so that the newest comes first. Writers take their sequences in runs, as a group
// write hands them out, and put them beside each other; a reader must find every version whole
// and each key's versions newest first, and a version once seen never goes.
TEST(MemDB, VersionsPutBesideEachOtherReadWholeNewestFirst) {
  MemDB db(BytewiseComparer(), 1 << 14);
  constexpr int kWriters = 8, kRuns = 300, kRun = 6, kKeys = 24;
  auto ikey = [](int u, uint64_t seq) {
    char k[8];
    snprintf(k, sizeof k, "u%03d", u);
    std::string s(k);
    uint64_t inv = ~seq;
    for (int b = 7; b >= 0; b--) s.push_back(static_cast<char>((inv >> (8 * b)) & 0xff));
    return s;
  };
  auto parse = [](std::string_view k, int* u, uint64_t* seq) {
    if (k.size() != 12) return false;
    *u = std::stoi(std::string(k.substr(1, 3)));
    uint64_t inv = 0;
    for (size_t b = 4; b < 12; b++) inv = inv << 8 | static_cast<uint8_t>(k[b]);
    *seq = ~inv;
    return true;
  };
  // Long enough to span cache lines: a torn value shows.
  auto value = [](int u, uint64_t seq) {
    std::string one = std::to_string(u) + "@" + std::to_string(seq) + ";";
    std::string v;
    while (v.size() < 120) v += one;
    return v;
  };
  std::atomic<uint64_t> nextSeq{1};
  std::atomic<bool> done{false};
  std::atomic<int> passes{0};
  std::vector<uint64_t> newest(kKeys, 0);
  auto pass = [&] {
    {
      auto it = db.NewIterator(nullptr);
      int lastU = -1;
      uint64_t lastSeq = 0;
      for (bool ok = it->First(); ok; ok = it->Next()) {
        int u;
        uint64_t seq;
        ASSERT_TRUE(parse(it->Key(), &u, &seq));
        ASSERT_EQ(it->Value(), value(u, seq));
        if (u == lastU) {
          ASSERT_LT(seq, lastSeq) << "key " << u;
        }
        lastU = u;
        lastSeq = seq;
      }
      for (int u = 0; u < kKeys; u++) {
        // The newest version: the first at or after the key with the largest sequence.
        auto f = db.Find(ikey(u, ~uint64_t(0) >> 1));
        if (!f) continue;
        int fu;
        uint64_t seq;
        ASSERT_TRUE(parse(f->first, &fu, &seq));
        if (fu != u) continue;
        ASSERT_EQ(f->second, value(u, seq));
        ASSERT_GE(seq, newest[u]) << "key " << u << " lost a version";
        newest[u] = seq;
      }
    }
  };
  std::thread reader([&] {
    while (!done && !::testing::Test::HasFailure()) {
      pass();
      passes++;
    }
  });
  {
    std::vector<std::jthread> ws;
    for (int t = 0; t < kWriters; t++)
      ws.emplace_back([&, t] {
        std::mt19937 rnd(t);
        for (int r = 0; r < kRuns; r++) {
          uint64_t first = nextSeq.fetch_add(kRun);
          MemDB::Bulk b(&db);
          for (uint64_t s = first; s < first + kRun; s++) {
            int u = static_cast<int>(rnd() % kKeys);
            ASSERT_TRUE(b.Put(ikey(u, s), value(u, s)));
          }
        }
      });
  }
  while (passes.load() < 2 && !::testing::Test::HasFailure()) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(db.Len(), kWriters * kRuns * kRun);
  uint64_t seen = 0;
  auto it = db.NewIterator(nullptr);
  for (bool ok = it->First(); ok; ok = it->Next()) seen++;
  EXPECT_EQ(seen, uint64_t(kWriters * kRuns * kRun));
}

}  // namespace
}  // namespace tavmira::platform::table
