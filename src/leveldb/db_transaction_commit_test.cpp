// Tests of commits among concurrent writers: the optimistic check that refuses a transaction
// whose reads changed, and the group commit that queues writers and checks them in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "leveldb/db_impl.h"
#include "leveldb/db_transaction_test_helper.h"
#include "leveldb/test_util.h"
#include "leveldb/transaction.h"

namespace tavmira::leveldb {
namespace {

// Runs body in a new transaction of head until its commit is not refused as changed: the
// number of refusals, or -1 when anything else failed (body returning false included).
int CommitRetrying(DB* db, std::string_view head, const std::function<bool(LTr&)>& body) {
  for (int refused = 0;; refused++) {
    auto tx = db->InitLevelTx(head, false);
    if (!tx || !body(**tx)) return -1;
    auto st = (*tx)->Commit();
    if (st) return refused;
    if (!st.error().Is(dbpub::ErrTransactionModify)) return -1;
  }
}

// What happens to key K (and L) between the start of a transaction that writes K and its
// commit, and whether the commit must fail.
TEST(LTr, ConflictTable) {
  struct Case {
    const char* name;
    std::function<void(DB*)> before;  // before the transaction begins
    std::function<void(DB*)> during;  // after it began, before its commit
    bool large;                       // the transaction's batch exceeds the write buffer
    bool modify;
  };
  auto put = [](const char* k, const char* v) {
    return [=](DB* db) { ASSERT_TRUE(db->Put(k, v)); };
  };
  auto del = [](const char* k) { return [=](DB* db) { ASSERT_TRUE(db->Delete(k)); }; };
  auto flushed = [](std::function<void(DB*)> f) {
    return [=](DB* db) {
      f(db);
      ASSERT_TRUE(db->CompactRange(Range{}));
    };
  };
  auto nothing = [](DB*) {};
  Case cases[] = {
      {"no other writer", put("p/K", "old"), nothing, false, false},
      {"K absent, written during", nothing, put("p/K", "other"), false, true},
      {"K written earlier, changed during", put("p/K", "old"), put("p/K", "other"), false, true},
      {"K deleted during", put("p/K", "old"), del("p/K"), false, true},
      {"only a read key changed", put("p/L", "old"), put("p/L", "other"), false, false},
      {"same key outside the prefix", nothing, put("K", "other"), false, false},
      {"change flushed to a table", put("p/K", "old"), flushed(put("p/K", "other")), false, true},
      {"deletion flushed to a table", put("p/K", "old"), flushed(del("p/K")), false, true},
      {"old value flushed, no change", flushed(put("p/K", "old")), nothing, false, false},
      {"large batch, change in memory", put("p/K", "old"), put("p/K", "other"), true, true},
      {"large batch, change flushed", put("p/K", "old"), flushed(put("p/K", "other")), true, true},
      {"large batch, no change", put("p/K", "old"), put("p/L", "other"), true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d("conflict");
    RecHook h{kTraceRecords};
    auto o = Small();
    auto db = MustOpen(d.path, &o, &h);
    ASSERT_TRUE(db);
    c.before(db.get());
    auto tx = Begin(db.get(), "p/");
    ASSERT_TRUE(tx);
    (void)TxGet(tx.get(), "L");
    ASSERT_TRUE(tx->Put("K", "mine"));
    std::string big(1000, 'v');
    if (c.large) {
      for (int i = 0; i < 40; i++) ASSERT_TRUE(tx->Put("big" + std::to_string(i), big));
    }
    c.during(db.get());
    auto before = db->Get("p/K");
    uint64_t seq = db->GetLastSeq();
    auto st = tx->Commit();
    if (c.modify) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(dbpub::ErrTransactionModify));
      EXPECT_EQ(st.error().Error_(), "Transaction modify");
      // Nothing was written.
      EXPECT_EQ(db->GetLastSeq(), seq);
      auto after = db->Get("p/K");
      EXPECT_EQ(after.has_value(), before.has_value());
      if (after && before) {
        EXPECT_EQ(*after, *before);
      }
      EXPECT_TRUE(db->Get("p/big0").error().Is(ErrEngineNotFound));
    } else {
      ASSERT_TRUE(st) << st.error().Error_();
      EXPECT_EQ(*db->Get("p/K"), "mine");
      if (c.large) {
        EXPECT_EQ(*db->Get("p/big39"), big);
      }
    }
    EXPECT_TRUE(tx->Commit().error().Is(errTransactionClosed));
    // The token came back: writes go on.
    EXPECT_TRUE(db->Put("p/after", "x"));
  }
}

TEST(LTr, FirstCommitterWins) {
  Dir d("race");
  RecHook h{kTraceRecords};
  auto o = Small();
  auto db = MustOpen(d.path, &o, &h);
  ASSERT_TRUE(db);
  auto t1 = Begin(db.get(), "p/");
  auto t2 = Begin(db.get(), "p/");
  ASSERT_TRUE(t1->Put("K", "one"));
  ASSERT_TRUE(t2->Put("K", "two"));
  ASSERT_TRUE(t2->Put("M", "two"));
  ASSERT_TRUE(t1->Commit());
  EXPECT_TRUE(t2->Commit().error().Is(dbpub::ErrTransactionModify));
  EXPECT_EQ(*db->Get("p/K"), "one");
  EXPECT_TRUE(db->Get("p/M").error().Is(ErrEngineNotFound));
  // The committed records went through the hook like any write.
  EXPECT_EQ(h.Take(), (std::vector<std::string>{"OnSeqFlush(1)", "upd:p/K"}));
}

TEST(LTr, AChangeAfterTheSnapshotRefusesTheCommitWhereverItLies) {
  // A key the transaction read, changed by another writer after its snapshot, and then
  // left where it was, moved into a table, or moved with the table that read it frozen.
  for (int moved : {0, 1, 2}) {
    SCOPED_TRACE(moved);
    Dir d("ltrmoved");
    RecHook h{kTraceRecords};
    auto o = Small();
    auto db = MustOpen(d.path, &o, &h);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Put("p/k", "1"));
    if (moved == 2) {
      ASSERT_TRUE(db->CompactRange({}));
    }
    auto tx = Begin(db.get(), "p/");
    ASSERT_TRUE(tx);
    EXPECT_EQ(TxGet(tx.get(), "k"), "1");
    ASSERT_TRUE(db->Put("p/k", "2"));
    if (moved != 0) {
      ASSERT_TRUE(db->CompactRange({}));
    }
    ASSERT_TRUE(tx->Put("k", "from tx"));
    auto st = tx->Commit();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(dbpub::ErrTransactionModify)) << st.error().Error_();
    EXPECT_EQ(*db->Get("p/k"), "2");
    EXPECT_TRUE(db->Close());
  }
}

// ---- group commit ----

// Holds the writer of gateKey inside its write (the token in hand) until Open, so that the
// writers behind it queue up; counts the records of every write.
class GateHook : public RecHook {
 public:
  GateHook() : RecHook(kTraceRecords) {}
  std::string gateKey = "p/gate";
  // Guards the three fields below; waits on cv.
  std::mutex gm;
  std::condition_variable cv;
  bool held = false, open = false;
  std::vector<size_t> writes;  // records of each write, in order (guarded by mu)

  Result<std::optional<OnDBUpdateReply>> OnDBUpdate(uint64_t seq, std::string key,
                                                    std::string value, const FuncPut& put,
                                                    bool inTx) override {
    if (key == gateKey) {
      std::unique_lock<std::mutex> g(gm);
      held = true;
      cv.notify_all();
      cv.wait(g, [&] { return open; });
    }
    return RecHook::OnDBUpdate(seq, std::move(key), std::move(value), put, inTx);
  }
  void AfterDbUpdate(const std::vector<std::vector<OnDBUpdateReply>>& r) override {
    size_t n = 0;
    for (auto& l : r) n += l.size();
    std::lock_guard<std::mutex> g(mu);
    writes.push_back(n);
  }
  void WaitHeld() {
    std::unique_lock<std::mutex> g(gm);
    cv.wait(g, [&] { return held; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(gm);
    open = true;
    cv.notify_all();
  }
};

// Waits until n writers are queued behind the holder.
void WaitQueued(DB* db, size_t n) {
  auto* impl = static_cast<DBImpl*>(db);
  while (impl->QueuedWriters() < n) std::this_thread::yield();
}

TEST(GroupCommit, QueuedWritersShareOneWriteAndCommitsAreCheckedInOrder) {
  Dir d("group");
  GateHook h;
  auto o = Small();
  o.WriteBuffer = 1024 * 1024;
  auto db = MustOpen(d.path, &o, &h);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Put("p/K", "0"));
  ASSERT_TRUE(db->Put("p/Q", "0"));
  // All transactions see the store as it is now.
  auto a = Begin(db.get(), "p/");
  auto b = Begin(db.get(), "p/");
  auto c = Begin(db.get(), "p/");
  auto e = Begin(db.get(), "p/");
  ASSERT_TRUE(a->Put("K", "a"));
  ASSERT_TRUE(b->Put("K", "b"));  // a commits K first: b is refused
  ASSERT_TRUE(b->Put("M", "b"));
  ASSERT_TRUE(c->Put("N", "c"));
  ASSERT_TRUE(e->Put("Q", "e"));  // the plain write of Q ahead of it wins
  h.Take();
  std::jthread holder([&] { EXPECT_TRUE(db->Put("p/gate", "g")); });
  h.WaitHeld();
  Status ra, rb, rc, re, rp, rq;
  std::vector<std::jthread> ts;
  size_t queued = 0;
  auto queue = [&](std::function<void()> f) {
    ts.emplace_back(std::move(f));
    WaitQueued(db.get(), ++queued);
  };
  queue([&] { ra = a->Commit(); });
  queue([&] { rp = db->Put("p/P", "p"); });
  queue([&] { rb = b->Commit(); });
  queue([&] { rq = db->Put("p/Q", "q"); });
  queue([&] { rc = c->Commit(); });
  queue([&] { re = e->Commit(); });
  h.Open();
  holder.join();
  for (auto& t : ts) t.join();
  EXPECT_TRUE(ra);
  EXPECT_TRUE(rp);
  EXPECT_TRUE(rb.error().Is(dbpub::ErrTransactionModify));
  EXPECT_TRUE(rq);
  EXPECT_TRUE(rc);
  EXPECT_TRUE(re.error().Is(dbpub::ErrTransactionModify));
  EXPECT_EQ(*db->Get("p/K"), "a");
  EXPECT_TRUE(db->Get("p/M").error().Is(ErrEngineNotFound));
  EXPECT_EQ(*db->Get("p/N"), "c");
  EXPECT_EQ(*db->Get("p/P"), "p");
  EXPECT_EQ(*db->Get("p/Q"), "q");
  {
    std::lock_guard<std::mutex> g(h.mu);
    // The gate's own write and one write for the four writers that got through. The hook
    // hears of a write after the token has moved on, so the two may come in either order.
    ASSERT_GE(h.writes.size(), 2u);
    std::vector<size_t> last(h.writes.end() - 2, h.writes.end());
    std::sort(last.begin(), last.end());
    EXPECT_EQ(last, (std::vector<size_t>{1, 4}));
  }
  // Numbered in queue order; the refused commits never reached the hook.
  EXPECT_EQ(h.Take(),
            (std::vector<std::string>{"upd:p/gate", "upd:p/K", "upd:p/P", "upd:p/Q", "upd:p/N"}));
  EXPECT_TRUE(db->Close());
}

// Writers asleep in the queue (held far past their watch) each wake for their own signal:
// those written for, those that store their own records, and those handed the token because
// they run alone, in whatever order the signals and the wakes of the others come.
TEST(GroupCommit, QueuedWritersAsleepEachWakeForTheirOwnSignal) {
  Dir d("groupasleep");
  GateHook h;
  auto o = Small();
  o.WriteBuffer = 1024 * 1024;
  auto db = MustOpen(d.path, &o, &h);
  ASSERT_TRUE(db);
  std::jthread holder([&] { EXPECT_TRUE(db->Put("p/gate", "g")); });
  h.WaitHeld();
  opt::WriteOptions alone;
  alone.NoWriteMerge = true;
  constexpr int kWriters = 12;
  std::atomic<int> finished{0}, failed{0};
  std::vector<std::jthread> ts;
  for (int i = 0; i < kWriters; i++) {
    ts.emplace_back([&, i] {
      std::string k = "p/w" + std::to_string(i);
      Status st;
      if (i % 4 == 3) {
        st = db->Put(k, "alone", &alone);
      } else if (i % 2 == 0) {
        Batch b;  // a batch of its own: stored by its writer
        b.Put(k, "batch");
        st = db->Write(&b);
      } else {
        st = db->Put(k, "merged");
      }
      if (!st) failed++;
      finished++;
    });
    WaitQueued(db.get(), static_cast<size_t>(i + 1));
  }
  // Well past their watch: every one of them sleeps.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  h.Open();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (finished.load() < kWriters && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(finished.load(), kWriters) << "a queued writer slept through its signal";
  holder.join();
  ts.clear();
  EXPECT_EQ(failed.load(), 0);
  for (int i = 0; i < kWriters; i++) {
    auto v = db->Get("p/w" + std::to_string(i));
    ASSERT_TRUE(v) << i;
    EXPECT_EQ(*v, i % 4 == 3 ? "alone" : i % 2 == 0 ? "batch" : "merged") << i;
  }
  EXPECT_TRUE(db->Close());
}

// A write of K stored while a commit of K waits behind it: the commit is refused whether the
// write stays in the effective memory table or the table switches after it.
TEST(GroupCommit, WriteStoredWhileACommitWaitsIsSeen) {
  for (size_t size : {size_t(10), size_t(16400)}) {
    SCOPED_TRACE(size);
    Dir d("groupseen");
    GateHook h;
    h.gateKey = "p/K";
    auto o = Small();
    auto db = MustOpen(d.path, &o, &h);
    ASSERT_TRUE(db);
    auto t = Begin(db.get(), "p/");
    ASSERT_TRUE(t->Put("K", "mine"));
    std::string v(size, 'x');
    std::jthread holder([&] { EXPECT_TRUE(db->Put("p/K", v)); });
    h.WaitHeld();
    Status r;
    std::jthread committer([&] { r = t->Commit(); });
    WaitQueued(db.get(), 1);
    h.Open();
    holder.join();
    committer.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(dbpub::ErrTransactionModify));
    EXPECT_EQ(*db->Get("p/K"), v);
    EXPECT_TRUE(db->Close());
  }
}

TEST(GroupCommit, AFailingRecordFailsItsWholeWriteAndStopsWrites) {
  Dir d("groupfail");
  GateHook h;
  auto o = Small();
  auto db = MustOpen(d.path, &o, &h);
  ASSERT_TRUE(db);
  {
    std::lock_guard<std::mutex> g(h.mu);
    h.failKey = "p/bad";
  }
  std::jthread holder([&] { EXPECT_TRUE(db->Put("p/gate", "g")); });
  h.WaitHeld();
  auto t = Begin(db.get(), "p/");
  ASSERT_TRUE(t->Put("T", "t"));
  Status r1, r2, r3;
  std::vector<std::jthread> ts;
  ts.emplace_back([&] { r1 = db->Put("p/a", "a"); });
  WaitQueued(db.get(), 1);
  ts.emplace_back([&] { r2 = db->Put("p/bad", "x"); });
  WaitQueued(db.get(), 2);
  ts.emplace_back([&] { r3 = t->Commit(); });
  WaitQueued(db.get(), 3);
  h.Open();
  holder.join();
  for (auto& x : ts) x.join();
  // One write, one outcome: nothing of it is stored, and every writer hears why.
  for (Status* r : {&r1, &r2, &r3}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().Error_(), "hook refuses");
  }
  EXPECT_TRUE(db->Get("p/a").error().Is(ErrEngineNotFound));
  EXPECT_TRUE(db->Get("p/T").error().Is(ErrEngineNotFound));
  EXPECT_EQ(*db->Get("p/gate"), "g");
  EXPECT_EQ(db->Put("p/after", "x").error().Error_(), "hook refuses");
  (void)db->Close();
}

// Writers still queued (they may not merge) when the holder's write fails are refused with
// its error, and the token is free again for the refusal of later writes.
TEST(GroupCommit, QueuedWritersAreRefusedWhenWritesStop) {
  Dir d("groupstop");
  GateHook h;
  h.gateKey = "p/gate";
  {
    std::lock_guard<std::mutex> g(h.mu);
    h.failKey = "p/gate";
  }
  auto o = Small();
  auto db = MustOpen(d.path, &o, &h);
  ASSERT_TRUE(db);
  std::jthread holder([&] { EXPECT_FALSE(db->Put("p/gate", "g")); });
  h.WaitHeld();
  opt::WriteOptions alone;
  alone.NoWriteMerge = true;
  Status r1, r2;
  std::vector<std::jthread> ts;
  ts.emplace_back([&] { r1 = db->Put("p/a", "a", &alone); });
  WaitQueued(db.get(), 1);
  ts.emplace_back([&] { r2 = db->Put("p/b", "b", &alone); });
  WaitQueued(db.get(), 2);
  h.Open();
  holder.join();
  for (auto& x : ts) x.join();
  for (Status* r : {&r1, &r2}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().Error_(), "hook refuses");
  }
  EXPECT_EQ(static_cast<DBImpl*>(db.get())->QueuedWriters(), 0u);
  EXPECT_TRUE(db->Get("p/a").error().Is(ErrEngineNotFound));
  EXPECT_EQ(db->Put("p/after", "x").error().Error_(), "hook refuses");
  (void)db->Close();
}

// Read-modify-write transactions of many threads on one counter: a lost update would show
// as a count below the commits acknowledged.
TEST(GroupCommit, ManyWritersLoseNoUpdate) {
  Dir d("groupmany");
  RecHook h{kTraceRecords};
  auto o = Small();
  auto db = MustOpen(d.path, &o, &h);
  ASSERT_TRUE(db);
  constexpr int kThreads = 8, kEach = 150;
  std::atomic<int> committed{0}, refused{0}, failed{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; t++) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          int r = CommitRetrying(db.get(), "c/", [&](LTr& tx) {
            auto cur = tx.Get("n");
            int n = cur && *cur ? std::stoi(**cur) : 0;
            (void)tx.Put("n", std::to_string(n + 1));
            (void)tx.Put("t" + std::to_string(t), std::to_string(i));
            return true;
          });
          if (r < 0) {
            failed++;
            return;
          }
          committed++;
          refused += r;
          // Plain writes queue between the commits.
          if (!db->Put("c/plain" + std::to_string(t), std::to_string(i))) failed++;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(committed.load(), kThreads * kEach);
  EXPECT_EQ(*db->Get("c/n"), std::to_string(kThreads * kEach));
  for (int t = 0; t < kThreads; t++) {
    EXPECT_EQ(*db->Get("c/t" + std::to_string(t)), std::to_string(kEach - 1));
    EXPECT_EQ(*db->Get("c/plain" + std::to_string(t)), std::to_string(kEach - 1));
  }
  EXPECT_TRUE(db->Close());
  // Everything acknowledged comes back from the journal and tables.
  auto again = MustOpen(d.path, &o, &h);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->Get("c/n"), std::to_string(kThreads * kEach));
  EXPECT_TRUE(again->Close());
}

// Every key with the sequence and value of its newest entry (a deletion without a value), and
// the last sequence: what a reopen must give back (this hook numbers records anew when they
// are replayed, so their sub-sequences are not compared here).
struct EngineState {
  uint64_t last = 0;
  std::map<std::string, std::pair<uint64_t, std::optional<std::string>>> keys;
};
EngineState StateOf(DB* db, const std::vector<std::string>& keys) {
  EngineState st;
  st.last = db->GetLastSeq();
  for (auto& k : keys) {
    auto r = db->GetSeqAndValue(k, 0, 3);
    EXPECT_TRUE(!r.err || r.err.Is(ErrEngineNotFound)) << k << ": " << r.err.Error_();
    st.keys[k] = {r.seq, r.value};
  }
  return st;
}

TEST(GroupCommit, WritesOfManyThreadsReplayToTheSameStateAfterEachReopen) {
  Dir d("groupreplay");
  auto o = Small();
  constexpr int kThreads = 8, kEach = 200, kShared = 16;
  std::vector<std::string> keys;
  for (int t = 0; t < kThreads; t++)
    for (int i = 0; i < 20; i++)
      keys.push_back("own" + std::to_string(t) + "/" + std::to_string(i));
  for (int i = 0; i < kShared; i++) keys.push_back("shared" + std::to_string(i));
  // Threads writing at once, so that their writes share journal records: batches of one to
  // three records, deletions among them, keys of their own and keys all of them write.
  auto writeRound = [&](DB* db, int round) {
    std::atomic<int> failed{0};
    {
      std::vector<std::jthread> ts;
      for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&, t] {
          std::mt19937 rnd(round * 100 + t);
          for (int i = 0; i < kEach; i++) {
            std::string v = std::to_string(round) + ":" + std::to_string(t) + ":" +
                            std::to_string(i) + std::string(rnd() % 40, '.');
            std::string own = "own" + std::to_string(t) + "/" + std::to_string(rnd() % 20);
            std::string shared = "shared" + std::to_string(rnd() % kShared);
            Status st;
            switch (rnd() % 4) {
              case 0:
                st = db->Put(own, v);
                break;
              case 1:
                st = db->Delete(rnd() % 2 ? own : shared);
                break;
              case 2:
                st = db->Put(shared, v);
                break;
              default: {
                Batch b;
                b.Put(own, v);
                b.Put(shared, v);
                if (rnd() % 2)
                  b.Delete("own" + std::to_string(t) + "/" + std::to_string(rnd() % 20));
                st = db->Write(&b);
              }
            }
            if (!st) failed++;
          }
        });
    }
    EXPECT_EQ(failed.load(), 0);
  };
  EngineState before;
  for (int round = 0; round < 3; round++) {
    RecHook h;
    auto db = MustOpen(d.path, &o, &h);
    ASSERT_TRUE(db);
    // What the round before left, read back from its journal (and the tables it filled).
    if (round > 0) {
      EngineState now = StateOf(db.get(), keys);
      EXPECT_GE(now.last, before.last);
      EXPECT_TRUE(now.keys == before.keys) << "after reopen " << round;
    }
    writeRound(db.get(), round);
    before = StateOf(db.get(), keys);
    EXPECT_GT(before.last, 0u);
    ASSERT_TRUE(db->Close());
  }
}

// Numbers every record and checks that the engine gives, as the key's previous number, the
// one handed out last for that key: a write must see the records of the writes before it,
// also while those are still being stored.
class ChainHook : public RecHook {
 public:
  ChainHook() : RecHook(kTraceRecords) {}
  std::map<std::string, uint64_t, std::less<>> last;  // guarded by mu
  int broken = 0;                                     // guarded by mu
  Result<std::optional<OnDBUpdateReply>> OnDBUpdate(uint64_t, std::string key, std::string value,
                                                    const FuncPut& put, bool) override {
    std::lock_guard<std::mutex> g(mu);
    uint64_t u = ++sub;
    auto prev = put(u);
    if (!prev) return pub::Fail(prev.error());
    uint64_t& l = last[key];
    if (*prev != l) broken++;
    l = u;
    return std::optional<OnDBUpdateReply>(OnDBUpdateReply{4, u, *prev, key, value});
  }
};

TEST(GroupCommit, EachWriteSeesTheWriteBeforeItOfItsKey) {
  Dir d("groupchain");
  ChainHook h;
  // The default write buffer keeps every record in the memory table, where the previous
  // number is looked up.
  opt::Options o;
  o.Compression = opt::NoCompression;
  auto db = MustOpen(d.path, &o, &h);
  ASSERT_TRUE(db);
  constexpr int kThreads = 8, kEach = 1500, kKeys = 5;
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; t++) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          // Few keys for all: each write meets the ones just before it.
          std::string k = "k" + std::to_string((i + t) % kKeys);
          if (!db->Put(k, std::to_string(t) + "/" + std::to_string(i))) failed++;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  {
    std::lock_guard<std::mutex> g(h.mu);
    EXPECT_EQ(h.broken, 0);
    EXPECT_EQ(h.sub, uint64_t(kThreads * kEach));
  }
  EXPECT_TRUE(db->Close());
}

// A hook that takes what the commit's check knows of each key: a number given must be the
// last one handed out for the key, and "no entry anywhere" only for a key never written.
class KnownChainHook : public ChainHook {
 public:
  int unknown = 0;  // guarded by mu: left for the hook to look up
  bool TakesKnownPrev() const override { return true; }
  Result<std::optional<OnDBUpdateReply>> OnDBUpdate(uint64_t, std::string key, std::string value,
                                                    const FuncPut& put, bool) override {
    std::lock_guard<std::mutex> g(mu);
    uint64_t u = ++sub;
    auto prev = put(u);
    if (!prev) return pub::Fail(prev.error());
    uint64_t& l = last[key];
    if (*prev == kNoPrevSubSeq) {
      if (l != 0) broken++;
    } else if (*prev == 0) {
      unknown++;
    } else if (*prev != l) {
      broken++;
    }
    l = u;
    return std::optional<OnDBUpdateReply>(OnDBUpdateReply{4, u, 0, key, value});
  }
};

TEST(GroupCommit, ACommitKnowsThePreviousNumberOfWhatItRead) {
  Dir d("groupknown");
  KnownChainHook h;
  // A small write buffer: the keys read lie in the memory tables or in tables, and the
  // tables switch between snapshots and commits.
  auto o = Small();
  auto db = MustOpen(d.path, &o, &h);
  ASSERT_TRUE(db);
  constexpr int kThreads = 4, kEach = 300, kKeys = 12;
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; t++) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          int r = CommitRetrying(db.get(), "n/", [&](LTr& tx) {
            // Read and raise two counters, write a third key blind.
            std::string a = std::to_string((i + t) % kKeys), b = std::to_string((i * 7) % kKeys);
            int sum = 0;
            for (auto& k : {a, b}) {
              auto cur = tx.Get(k);
              if (!cur) return false;
              int n = *cur ? std::stoi(**cur) : 0;
              sum += n;
              (void)tx.Put(k, std::to_string(n + 1));
            }
            (void)tx.Put("blind" + std::to_string(i % kKeys), std::to_string(sum));
            return true;
          });
          if (r < 0) {
            failed++;
            return;
          }
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  int total = 0;
  for (int k = 0; k < kKeys; k++) {
    auto v = db->Get("n/" + std::to_string(k));
    if (v) total += std::stoi(*v);
  }
  // Each commit raised two counters (the same one twice when a equals b): none is lost.
  EXPECT_EQ(total, 2 * kThreads * kEach);
  {
    std::lock_guard<std::mutex> g(h.mu);
    EXPECT_EQ(h.broken, 0);
  }
  EXPECT_TRUE(db->Close());
}

// Commits one after another, so that nothing is published between a snapshot and its commit:
// the check takes each key's number from what the transaction read, which must be exact
// wherever the key lies (the small write buffer moves keys into tables between commits).
TEST(GroupCommit, ACommitAloneKnowsThePreviousNumberOfWhatItRead) {
  Dir d("groupalone");
  KnownChainHook h;
  auto o = Small();
  auto db = MustOpen(d.path, &o, &h);
  ASSERT_TRUE(db);
  constexpr int kCommits = 600, kKeys = 10;
  for (int i = 0; i < kCommits; i++) {
    int r = CommitRetrying(db.get(), "n/", [&](LTr& tx) {
      std::string k = std::to_string(i % kKeys);
      auto cur = tx.Get(k);
      if (!cur) return false;
      (void)tx.Put(k, std::to_string(*cur ? std::stoi(**cur) + 1 : 1));
      // A key written blind, once absent, then present.
      (void)tx.Put("blind" + std::to_string(i % (2 * kKeys)), std::string(40, 'x'));
      return true;
    });
    ASSERT_EQ(r, 0) << i;
  }
  for (int k = 0; k < kKeys; k++) EXPECT_EQ(*db->Get("n/" + std::to_string(k)), "60");
  {
    std::lock_guard<std::mutex> g(h.mu);
    EXPECT_EQ(h.broken, 0);
    // Every key's number was known to the check: none was left for the hook to look up.
    EXPECT_EQ(h.unknown, 0);
  }
  EXPECT_TRUE(db->Close());
}

// One write numbers more keys than it keeps in place, and repeats keys before and after it
// switches to its map: each repeat's previous number is the one given earlier in the write.
TEST(GroupCommit, AWriteOfManyKeysNumbersItsRepeatsInTurn) {
  Dir d("groupmanykeys");
  ChainHook h;
  auto db = MustOpen(d.path, nullptr, &h);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Put("k3", "before"));
  Batch b;
  for (int i = 0; i < 12; i++) b.Put("k" + std::to_string(i), "a");
  for (const char* k : {"k0", "k3", "k11", "k0", "k20", "k20"}) b.Put(k, "b");
  ASSERT_TRUE(db->Write(&b));
  {
    std::lock_guard<std::mutex> g(h.mu);
    EXPECT_EQ(h.broken, 0);
    EXPECT_EQ(h.sub, uint64_t(1 + b.Len()));
  }
  EXPECT_TRUE(db->Close());
}

// Writers of a key pair (a then b) and snapshot readers that must never see b newer than a.
void CheckWritesBecomeVisibleInTheirOrder(const char* dir, int writers, int each) {
  Dir d(dir);
  RecHook h{kTraceRecords};
  // A small write buffer: the memory table switches often under the writers.
  auto o = Small();
  auto db = MustOpen(d.path, &o, &h);
  ASSERT_TRUE(db);
  std::atomic<int> writing{writers}, failed{0}, unseen{0}, reordered{0}, reads{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < writers; t++) {
      ts.emplace_back([&, t] {
        std::string a = "a" + std::to_string(t), b = "b" + std::to_string(t);
        // Half the writers send batches of their own, which they store themselves once
        // merged; the others single records, which the holder stores.
        auto put = [&](const std::string& k, const std::string& v) {
          if (t % 2 == 0) return bool(db->Put(k, v));
          Batch bt;
          bt.Put(k, v);
          return bool(db->Write(&bt));
        };
        for (int i = 1; i <= each; i++) {
          if (!put(a, std::to_string(i)) || !put(b, std::to_string(i))) failed++;
          // A write that returned is visible to its writer.
          auto got = db->Get(b);
          if (!got || *got != std::to_string(i)) unseen++;
        }
        writing--;
      });
    }
    for (int r = 0; r < 2; r++) {
      ts.emplace_back([&] {
        while (writing.load() > 0) {
          auto snap = db->GetSnapshot();
          if (!snap) {
            failed++;
            return;
          }
          for (int t = 0; t < writers; t++) {
            // b is written after a: a snapshot that holds b's value holds a's too.
            auto b = (*snap)->Get("b" + std::to_string(t));
            auto a = (*snap)->Get("a" + std::to_string(t));
            int bv = b ? std::stoi(*b) : 0, av = a ? std::stoi(*a) : 0;
            if (av < bv) reordered++;
          }
          (*snap)->Release();
          reads++;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(unseen.load(), 0);
  EXPECT_EQ(reordered.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(db->Close());
  auto again = MustOpen(d.path, &o, &h);
  ASSERT_TRUE(again);
  for (int t = 0; t < writers; t++) {
    EXPECT_EQ(*again->Get("a" + std::to_string(t)), std::to_string(each));
    EXPECT_EQ(*again->Get("b" + std::to_string(t)), std::to_string(each));
  }
  EXPECT_TRUE(again->Close());
}

TEST(GroupCommit, WritesBecomeVisibleInTheirOrder) {
  CheckWritesBecomeVisibleInTheirOrder("grouporder", 6, 400);
}

// More writers than cores: a write whose storer lost its core is published by whoever
// stores last after it, and the writers that sleep waiting for it are woken.
TEST(GroupCommit, WritesOfMoreThreadsThanCoresBecomeVisibleInTheirOrder) {
  int writers = 4 * std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  CheckWritesBecomeVisibleInTheirOrder("groupbusy", writers, 150);
}

}  // namespace
}  // namespace tavmira::leveldb
