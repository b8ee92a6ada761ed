// Database handles beyond plain reads and writes: snapshots, the registry kind, handles that
// outlive their manager, change subscriptions and the replay diagnostic.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "leveldb/errors.h"
#include "mimei/mmdb/level/level.h"
#include "tests/common/helpers.h"

namespace tavmira::mimei::mmdb::level {
namespace {

namespace fs = std::filesystem;

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void TearDown() override { l_.reset(); }
  void reopen() {
    // Close, not just let go: transactions and iterators keep the store alive.
    if (l_) {
      ASSERT_TRUE(l_->Close());
    }
    l_.reset();
    auto l = Level::Open(dir_.string());
    ASSERT_TRUE(l.has_value()) << l.error().String();
    l_ = std::move(*l);
  }
  DB* db(std::string_view name) {
    auto d = l_->SelectDB(name, false);
    EXPECT_TRUE(d.has_value());
    return d ? *d : nullptr;
  }
  // Declared after what subscriber tasks use: closes the store (ending the tasks) first.
  struct closer {
    HandleTest* t;
    ~closer() {
      if (t->l_) (void)t->l_->Close();
    }
  };
  tests::TempDir tmp_{"levelhandle"};
  fs::path dir_{tmp_.Path()};
  std::shared_ptr<Level> l_;
};

std::vector<std::string> keys(dbpub::IIterator& it) {
  std::vector<std::string> ks;
  for (bool ok = it.First(); ok; ok = it.Next())
    ks.push_back(std::string(it.Key()) + "=" + std::string(it.Value()));
  return ks;
}

TEST_F(HandleTest, SnapshotKeepsItsMomentInsideItsDatabase) {
  DB* a = db("a");
  DB* b = db("b");
  ASSERT_TRUE(a->Put("k", "1"));
  ASSERT_TRUE(a->Put("", "empty key"));
  ASSERT_TRUE(b->Put("k", "other db"));
  auto sn = a->NewSnapshot();
  ASSERT_TRUE(sn) << sn.error().String();
  ASSERT_TRUE(a->Put("k", "2"));
  ASSERT_TRUE(a->Put("new", "x"));
  ASSERT_TRUE(a->Delete(""));

  EXPECT_EQ(**(*sn)->Get("k"), "1");
  EXPECT_FALSE((*sn)->Get("new")->has_value());
  EXPECT_EQ(**(*sn)->Get(""), "empty key");
  auto it = (*sn)->NewIterator("", "");
  EXPECT_EQ(keys(*it), (std::vector<std::string>{"=empty key", "k=1"}));
  it->Release();
  auto lim = (*sn)->NewIterator("a", "k");
  EXPECT_TRUE(keys(*lim).empty());
  auto live = a->NewIterator("", "");
  EXPECT_EQ(keys(*live), (std::vector<std::string>{"k=2", "new=x"}));
  (*sn)->Release();
  EXPECT_FALSE((*sn)->Get("k").has_value());  // released
}

TEST_F(HandleTest, ChangeSnapshotFreezesTheLogWithTheKeys) {
  DB* a = db("a");
  DB* b = db("b");
  ASSERT_TRUE(a->Put("k", "1"));
  ASSERT_TRUE(a->Put("j", "1"));
  ASSERT_TRUE(a->Put("k", "2"));  // moves k's entry from 1 to 3
  ASSERT_TRUE(b->Put("other", "x"));
  auto sn = a->NewChangeSnapshot();
  ASSERT_TRUE(sn) << sn.error().String();
  ASSERT_TRUE(a->Put("k", "3"));
  ASSERT_TRUE(a->Delete("j"));

  EXPECT_EQ((*sn)->LastSeq(), 3u);
  std::vector<std::string> log;
  auto last = (*sn)->RangeUpdateInfo(0, 0, [&](uint64_t seq, std::string_view key) -> pub::Status {
    log.push_back(std::to_string(seq) + ":" + std::string(key) + "=" + **(*sn)->Get(key));
    return {};
  });
  ASSERT_TRUE(last) << last.error().String();
  EXPECT_EQ(*last, 3u);
  EXPECT_EQ(log, (std::vector<std::string>{"2:j=1", "3:k=2"}));
  // The live log moved on.
  std::vector<uint64_t> live;
  ASSERT_TRUE(l_->RangeUpdateInfo("a", 0, 0, [&](uint64_t seq, std::string_view) -> pub::Status {
    live.push_back(seq);
    return {};
  }));
  EXPECT_EQ(live, (std::vector<uint64_t>{4, 5}));
  auto empty = db("c")->NewChangeSnapshot();
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->LastSeq(), 0u);
}

// The resident KiB of the process's mappings of table files, from /proc/self/smaps: a
// mapping's header line starts with its address range, its fields follow.
long MappedTablesRssKiB() {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool table = false;
  long kib = 0;
  while (std::getline(in, line)) {
    std::string first = line.substr(0, line.find(' '));
    if (first.find('-') != std::string::npos &&
        first.find_first_not_of("0123456789abcdef-") == std::string::npos) {
      table = line.ends_with(".ldb");
    } else if (table && line.starts_with("Rss:")) {
      kib += std::atol(line.c_str() + 4);
    }
  }
  return kib;
}

TEST_F(HandleTest, ReleasedReadPagesLeaveTheProcessAndReadsGiveTheSameValues) {
  auto* a = db("a");
  ASSERT_NE(a, nullptr);
  dbpub::Batch b;
  std::string value(200, 'v');
  for (int i = 0; i < 20000; i++) b.Put("k" + std::to_string(i), value + std::to_string(i));
  ASSERT_TRUE(a->Write(b));
  ASSERT_TRUE(l_->Engine()->CompactRange({}));
  auto all = [&] {
    auto it = a->NewIterator("", "");
    return keys(*it);
  };
  auto before = all();
  ASSERT_EQ(before.size(), 20000u);
  EXPECT_GT(MappedTablesRssKiB(), 2000) << "the scan read the tables through their mappings";
  dbpub::ReadPageReleaser* pages = a;
  pages->ReleaseReadPages();
  EXPECT_LT(MappedTablesRssKiB(), 100);
  EXPECT_EQ(all(), before);
  EXPECT_EQ(**a->Get("k19999"), value + "19999");
}

TEST_F(HandleTest, RegisteredKindAndHandlesThatOutliveTheManager) {
  auto m = dbpub::OpenDBMangaer("level", dir_.string() + "/reg");
  ASSERT_TRUE(m) << m.error().String();
  auto d = (*m)->Select("mmdb", false);
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->Put("k", "v"));
  auto last = (*m)->RangeUpdateInfo("mmdb", 0, 0, [](uint64_t, std::string_view k) {
    EXPECT_EQ(k, "k");
    return pub::Status();
  });
  EXPECT_EQ(*last, 1u);
  EXPECT_TRUE((*m)->Select("none", true).error().Is(ErrNotExist));
  auto* setter = dynamic_cast<dbpub::LastSeqSetter*>(m->get());
  ASSERT_NE(setter, nullptr);
  ASSERT_TRUE((*m)->Close());
  EXPECT_TRUE((*m)->Close());  // once is enough
  m->reset();
  // The handle keeps the closed store alive and fails cleanly.
  EXPECT_TRUE((*d)->Get("k").error().Is(leveldb::ErrEngineClosed));
  EXPECT_FALSE((*d)->Put("k", "w"));
  EXPECT_FALSE((*d)->NewSnapshot().has_value());
}

TEST_F(HandleTest, ReplayedLogEntriesAreReported) {
  ASSERT_TRUE(db("a")->Put("k", "v"));
  l_.reset();
  ::testing::internal::CaptureStdout();
  reopen();
  std::string out = ::testing::internal::GetCapturedStdout();
  // The entry travels ahead of its record, so replay meets it before the counter moves.
  EXPECT_NE(out.find("dbindex 5 lastSeq 0 seq 1\n"), std::string::npos) << out;
}

// What a subscriber has seen; waits for the changes it expects.
struct Seen {
  std::mutex mu;  // guards all below
  std::condition_variable cv;
  std::map<std::string, std::string> value;
  std::vector<uint64_t> seqs;
  std::vector<std::string> errors;

  funcDoWork work() {
    return [this](uint64_t s, std::string_view k, std::string_view v) {
      std::lock_guard g(mu);
      value[std::string(k)] = std::string(v);
      seqs.push_back(s);
      cv.notify_all();
      return pub::Status();
    };
  }
  funcDoError onErr() {
    return [this](std::string_view sub, std::string_view db, const pub::Error& e) {
      std::lock_guard g(mu);
      errors.push_back(std::string(sub) + "/" + std::string(db) + ": " + e.String());
      cv.notify_all();
    };
  }
  bool waitSeq(uint64_t s) {
    std::unique_lock g(mu);
    return cv.wait_for(g, std::chrono::seconds(10),
                       [&] { return !seqs.empty() && seqs.back() >= s; });
  }
  bool waitValues(const std::map<std::string, std::string>& want) {
    std::unique_lock g(mu);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return value == want; });
  }
  bool waitError() {
    std::unique_lock g(mu);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return !errors.empty(); });
  }
};

TEST_F(HandleTest, SubscriberGetsReplayThenLiveChanges) {
  DB* a = db("a");
  ASSERT_TRUE(a->Put("x", "1"));
  ASSERT_TRUE(a->Put("y", "1"));
  ASSERT_TRUE(a->Put("x", "2"));  // x: 3, y: 2
  Seen s;
  closer c{this};
  l_->Subscribe("sub", "a", 0, s.work(), s.onErr());
  {
    std::lock_guard g(s.mu);
    EXPECT_EQ(s.seqs, (std::vector<uint64_t>{2, 3}));  // the replay ran before Subscribe returned
  }
  ASSERT_TRUE(a->Put("z", "3"));
  ASSERT_TRUE(a->Delete("y"));
  ASSERT_TRUE(s.waitSeq(5));
  {
    std::lock_guard g(s.mu);
    EXPECT_EQ(s.seqs, (std::vector<uint64_t>{2, 3, 4, 5}));
    EXPECT_EQ(s.value, (std::map<std::string, std::string>{{"x", "2"}, {"y", ""}, {"z", "3"}}));
    EXPECT_TRUE(s.errors.empty());
  }
  l_->Unsubscribe("sub", a->Index());
  ASSERT_TRUE(a->Put("after", "v"));
  ASSERT_TRUE(l_->Close());  // joins the task
  std::lock_guard g(s.mu);
  EXPECT_EQ(s.value.count("after"), 0u);
}

// A large write holds only a queue's worth of its changes for the subscribers; the subscriber
// takes the rest from the change log and ends with every value written.
TEST_F(HandleTest, ASubscriberSeesAllOfALargeWrite) {
  DB* a = db("a");
  ASSERT_TRUE(a->Put("before", "0"));
  Seen s;
  closer c{this};
  l_->Subscribe("sub", "a", 0, s.work(), s.onErr());
  std::map<std::string, std::string> want{{"before", ""}};
  ASSERT_TRUE(a->WriteLarge([&](dbpub::IKvDbApi& w) -> pub::Status {
    // Reads see the database as it was before this write.
    auto old = w.Get("before");
    if (!old || !*old || **old != "0") return pub::FailText("read through the write");
    if (auto d = w.Delete("before"); !d) return d;
    for (int i = 0; i < 3000; i++) {
      std::string k = "k" + std::to_string(i), v(200, char('a' + i % 26));
      want[k] = v;
      if (auto p = w.Put(k, v); !p) return p;
    }
    return {};
  }));
  EXPECT_TRUE(s.waitValues(want));
  EXPECT_EQ(**a->Get("k2999"), want["k2999"]);
  EXPECT_FALSE(*a->Get("before"));
  std::lock_guard g(s.mu);
  EXPECT_TRUE(s.errors.empty());
}

TEST_F(HandleTest, OverflowedSubscriberCatchesUpThroughTheLog) {
  DB* a = db("a");
  std::mutex gate;  // held while the subscriber must stall
  Seen s;
  closer c{this};
  std::unique_lock stall(gate);  // let go before the close
  auto inner = s.work();
  l_->Subscribe(
      "slow", "a", 1,
      [&](uint64_t q, std::string_view k, std::string_view v) {
        { std::lock_guard g(gate); }
        return inner(q, k, v);
      },
      s.onErr());
  for (int i = 0; i < 200; i++)
    ASSERT_TRUE(a->Put("k" + std::to_string(i % 20), std::to_string(i)));
  stall.unlock();
  std::map<std::string, std::string> want;
  for (int k = 0; k < 20; k++) want["k" + std::to_string(k)] = std::to_string(180 + k);
  EXPECT_TRUE(s.waitValues(want));
  std::lock_guard g(s.mu);
  EXPECT_LT(s.seqs.size(), 200u);  // most changes were taken from the log, not the queue
  EXPECT_TRUE(s.errors.empty());
}

// Subscriptions made and dropped while writers write, one before the kept one is made (none
// left) and one after (the kept one left): the kept one ends with every value, from the log
// and from the writes told to it.
TEST_F(HandleTest, SubscriptionMadeWhileWritersWriteMissesNoChange) {
  DB* a = db("a");
  closer c{this};
  constexpr int kWriters = 4, kKeys = 50, kAfter = 200;
  std::atomic<int> puts{0};
  std::atomic<bool> made{false};
  std::vector<int> count(kWriters);  // each writer's puts, the last one numbered count - 1
  std::vector<std::jthread> ws;
  for (int w = 0; w < kWriters; w++) {
    ws.emplace_back([&, w] {
      // On until kAfter puts after the subscription was made, and at least every key once.
      int left = -1;
      int i = 0;
      for (; left != 0 || i < kKeys; i++) {
        EXPECT_TRUE(
            a->Put("w" + std::to_string(w) + ":" + std::to_string(i % kKeys), std::to_string(i)));
        puts++;
        if (left < 0 && made.load()) left = kAfter;
        if (left > 0) left--;
      }
      count[w] = i;
    });
  }
  while (puts.load() < 100) std::this_thread::yield();
  Seen early, kept, gone;
  l_->Subscribe("early", "a", 0, early.work(), early.onErr());
  l_->Unsubscribe("early", a->Index());
  l_->Subscribe("kept", "a", 0, kept.work(), kept.onErr());
  {
    // The replay ran before Subscribe returned: what comes next is told by the writes.
    std::unique_lock g(kept.mu);
    size_t replayed = kept.seqs.size();
    EXPECT_TRUE(kept.cv.wait_for(g, std::chrono::seconds(10), [&] {
      return kept.seqs.size() > replayed;
    })) << "no write told the new subscription";
  }
  l_->Subscribe("gone", "a", 0, gone.work(), gone.onErr());
  l_->Unsubscribe("gone", a->Index());
  made = true;
  ws.clear();
  std::map<std::string, std::string> want;
  for (int w = 0; w < kWriters; w++)
    for (int i = count[w] - kKeys; i < count[w]; i++)
      want["w" + std::to_string(w) + ":" + std::to_string(i % kKeys)] = std::to_string(i);
  EXPECT_TRUE(kept.waitValues(want));
  std::lock_guard g(kept.mu);
  EXPECT_TRUE(kept.errors.empty());
}

TEST_F(HandleTest, SubscriptionErrorsAndStop) {
  Seen missing;
  l_->Subscribe("s1", "nodb", 0, missing.work(), missing.onErr());
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_EQ(missing.errors[0], "s1/nodb: db [nodb] not exist");

  DB* a = db("a");
  Seen failing;
  l_->Subscribe(
      "s2", "a", 0,
      [](uint64_t, std::string_view, std::string_view) {
        return pub::Status(pub::FailText("work failed"));
      },
      failing.onErr());
  ASSERT_TRUE(a->Put("k", "v"));
  ASSERT_TRUE(failing.waitError());
  EXPECT_EQ(failing.errors[0], "s2/a: work failed");

  std::stop_source stop;
  l_->SetStopChan(stop.get_token());
  Seen stopped;
  closer c{this};
  l_->Subscribe("s3", "a", 0, stopped.work(), stopped.onErr());
  ASSERT_TRUE(a->Put("k", "w"));
  ASSERT_TRUE(stopped.waitSeq(2));
  stop.request_stop();
  ASSERT_TRUE(l_->Close());  // the task ended without an error
  EXPECT_TRUE(stopped.errors.empty());
}

// sub-sequence -> key of a database's change log.
std::map<uint64_t, std::string> changeLog(Level& l, uint64_t idx) {
  std::map<uint64_t, std::string> m;
  auto r = l.RangeUpdateInfo(idx, 0, 0, [&](uint64_t s, std::string_view k) {
    m[s] = std::string(k);
    return pub::Status();
  });
  EXPECT_TRUE(r.has_value());
  return m;
}

TEST_F(HandleTest, RolledBackTransactionLeavesNoTrace) {
  DB* a = db("a");
  ASSERT_TRUE(a->Put("old", "1"));
  auto tx = a->OpenTransaction(false);
  ASSERT_TRUE(tx) << tx.error().String();
  ASSERT_TRUE((*tx)->Put("x", "1"));
  ASSERT_TRUE((*tx)->Delete("old"));
  EXPECT_EQ(**(*tx)->Get("x"), "1");
  EXPECT_FALSE((*tx)->Get("old")->has_value());
  ASSERT_TRUE((*tx)->Rollback());
  EXPECT_EQ(changeLog(*l_, a->Index()), (std::map<uint64_t, std::string>{{1, "old"}}));
  EXPECT_FALSE(a->Get("x")->has_value());
  EXPECT_EQ(**a->Get("old"), "1");
  ASSERT_TRUE(a->Put("next", "v"));
  EXPECT_EQ(*a->GetLastSeq(), 2u);
}

TEST_F(HandleTest, CommittedTransactionGivesEachKeyOneEntry) {
  DB* a = db("a");
  DB* b = db("b");
  ASSERT_TRUE(a->Put("gone", "1"));
  ASSERT_TRUE(b->Put("x", "b's own"));
  auto tx = a->OpenTransaction(false);
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Put("x", "1"));
  ASSERT_TRUE((*tx)->Put("y", "2"));
  ASSERT_TRUE((*tx)->Put("x", "3"));
  ASSERT_TRUE((*tx)->Delete("gone"));
  auto it = (*tx)->NewIterator("", "");
  EXPECT_EQ(keys(*it), (std::vector<std::string>{"x=3", "y=2"}));
  it->Release();
  ASSERT_TRUE((*tx)->Commit());
  auto log = changeLog(*l_, a->Index());
  ASSERT_EQ(log.size(), 3u);
  std::multiset<std::string> ks;
  for (auto& [s, k] : log) ks.insert(k);
  EXPECT_EQ(ks, (std::multiset<std::string>{"gone", "x", "y"}));
  EXPECT_EQ(log.begin()->first, 2u);  // numbered on from the database's counter
  EXPECT_EQ(log.rbegin()->first, 4u);
  EXPECT_EQ(**a->Get("x"), "3");
  EXPECT_FALSE(a->Get("gone")->has_value());
  EXPECT_EQ(**b->Get("x"), "b's own");
  EXPECT_EQ(changeLog(*l_, b->Index()).size(), 1u);
  EXPECT_FALSE((*tx)->Put("z", "1"));  // ended
}

TEST_F(HandleTest, ConflictingTransactionsOnOneHandle) {
  DB* a = db("a");
  ASSERT_TRUE(a->Put("k", "0"));
  auto t1 = a->OpenTransaction(false);
  auto t2 = a->OpenTransaction(false);
  ASSERT_TRUE(t1 && t2);
  ASSERT_TRUE((*t1)->Put("k", "1"));
  ASSERT_TRUE((*t2)->Put("k", "2"));
  ASSERT_TRUE((*t2)->Put("other", "2"));
  ASSERT_TRUE((*t1)->Commit());
  auto st = (*t2)->Commit();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(dbpub::ErrTransactionModify));
  EXPECT_EQ(st.error().String(), "Transaction modify");
  EXPECT_EQ(**a->Get("k"), "1");
  EXPECT_FALSE(a->Get("other")->has_value());
  EXPECT_EQ(changeLog(*l_, a->Index()), (std::map<uint64_t, std::string>{{2, "k"}}));

  auto t3 = a->OpenTransaction(false);
  ASSERT_TRUE(t3);
  ASSERT_TRUE((*t3)->Put("k", "3"));
  ASSERT_TRUE(a->Put("k", "plain write"));
  EXPECT_TRUE((*t3)->Commit().error().Is(dbpub::ErrTransactionModify));

  auto ro = a->OpenTransaction(true);
  ASSERT_TRUE(ro);
  EXPECT_TRUE((*ro)->Put("k", "x").error().Is(dbpub::ErrWriteReadOnly));
  EXPECT_EQ(**(*ro)->Get("k"), "plain write");
  ASSERT_TRUE((*ro)->Commit());
}

TEST_F(HandleTest, LargeTransactionGoesThroughTheHookBrackets) {
  DB* a = db("a");
  ASSERT_TRUE(a->Put("k0", "before"));
  Seen s;
  closer c{this};
  l_->Subscribe("sub", "a", 0, s.work(), s.onErr());
  auto tx = a->OpenTransaction(false);
  ASSERT_TRUE(tx);
  const std::string big(64 * 1024, 'v');
  for (int i = 0; i < 80; i++) ASSERT_TRUE((*tx)->Put("k" + std::to_string(i), big));  // > 4 MiB
  ASSERT_TRUE((*tx)->Commit());
  auto log = changeLog(*l_, a->Index());
  EXPECT_EQ(log.size(), 80u);
  EXPECT_EQ(log.rbegin()->first, 81u);
  EXPECT_EQ(*a->Get("k79"), big);
  ASSERT_TRUE(s.waitSeq(81));

  // A conflicting large commit writes nothing and logs nothing.
  auto t2 = a->OpenTransaction(false);
  ASSERT_TRUE(t2);
  for (int i = 0; i < 80; i++) ASSERT_TRUE((*t2)->Put("n" + std::to_string(i), big));
  ASSERT_TRUE((*t2)->Put("k1", "x"));
  ASSERT_TRUE(a->Put("k1", "plain"));
  EXPECT_TRUE((*t2)->Commit().error().Is(dbpub::ErrTransactionModify));
  EXPECT_FALSE(a->Get("n0")->has_value());
  EXPECT_EQ(changeLog(*l_, a->Index()).size(), 80u);
  ASSERT_TRUE(a->Put("after", "v"));
  EXPECT_EQ(*a->GetLastSeq(), 83u);

  reopen();
  DB* a2 = db("a");
  EXPECT_EQ(*a2->Get("k79"), big);
  EXPECT_EQ(*a2->GetLastSeq(), 83u);
}

// Every record of a database as the engine keeps it: key -> sub-sequence and value.
std::map<std::string, std::pair<uint64_t, std::string>> records(Level& l, std::string_view name) {
  std::map<std::string, std::pair<uint64_t, std::string>> m;
  auto r = l.RangeDB(name, [&](uint64_t sub, std::string_view k, std::string_view v) {
    m[std::string(k)] = {sub, std::string(v)};
    return pub::Status();
  });
  EXPECT_TRUE(r.has_value());
  return m;
}

// A plain write of one record stores what a transaction of that write alone commits: the
// same records, numbers, change-log entries and subscriber news, for each kind of write.
TEST_F(HandleTest, BlindPutStoresWhatItsTransactionWould) {
  const std::string big(5 * 1024 * 1024, 'b');  // past the write buffer: the large route
  struct Case {
    const char* key;
    std::string value;
  };
  const std::vector<Case> steps = {
      {"new", "1"},   {"new", "2"},   {"new", ""},  // an empty value deletes
      {"absent", ""}, {"again", "x"}, {"big", big}, {"after", "y"},
  };
  DB* tx = db("tx");
  DB* bl = db("blind");
  ASSERT_TRUE(tx->Put("pre", "0"));
  ASSERT_TRUE(bl->Put("pre", "0"));
  Seen stx, sbl;
  closer c{this};
  l_->Subscribe("s1", "tx", 0, stx.work(), stx.onErr());
  l_->Subscribe("s2", "blind", 0, sbl.work(), sbl.onErr());
  for (const auto& st : steps) {
    SCOPED_TRACE(st.key);
    auto t = tx->OpenTransaction(false);
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->Put(st.key, st.value));
    ASSERT_TRUE((*t)->Commit());
    ASSERT_TRUE(bl->BlindPut(st.key, st.value));
    EXPECT_EQ(records(*l_, "blind"), records(*l_, "tx"));
    EXPECT_EQ(changeLog(*l_, bl->Index()), changeLog(*l_, tx->Index()));
    EXPECT_EQ(*bl->GetLastSeq(), *tx->GetLastSeq());
  }
  ASSERT_TRUE(stx.waitSeq(*tx->GetLastSeq()));
  ASSERT_TRUE(sbl.waitSeq(*bl->GetLastSeq()));
  auto seen = [](Seen& x) {
    std::lock_guard g(x.mu);
    return std::pair{x.value, x.seqs};
  };
  EXPECT_EQ(seen(sbl), seen(stx));
  reopen();
  EXPECT_EQ(records(*l_, "blind"), records(*l_, "tx"));
  EXPECT_EQ(*db("blind")->GetLastSeq(), *db("tx")->GetLastSeq());
}

// Plain writers racing transactions that write one of their keys: the first committer wins
// (a transaction that a plain write overtook stores nothing) and the numbers stay one per
// stored write, with one change-log entry per key.
TEST_F(HandleTest, BlindPutsRacingTransactions) {
  DB* a = db("a");
  ASSERT_TRUE(a->BlindPut("n", "0"));
  constexpr int kWriters = 3, kEach = 300;
  std::atomic<int> done{0};
  std::vector<std::jthread> ws;
  for (int w = 0; w < kWriters; w++)
    ws.emplace_back([&, w] {
      for (int i = 0; i < kEach; i++)
        EXPECT_TRUE(a->BlindPut("w" + std::to_string(w), std::to_string(i)));
      done++;
    });
  // A counter kept by transactions, each also writing a key the plain writers write.
  int commits = 0, conflicts = 0;
  while (done.load() < kWriters || commits < 20) {
    auto t = a->OpenTransaction(false);
    ASSERT_TRUE(t);
    auto n = (*t)->Get("n");
    ASSERT_TRUE(n && *n);
    ASSERT_TRUE((*t)->Put("n", std::to_string(std::stoi(**n) + 1)));
    ASSERT_TRUE((*t)->Put("w0", "tx"));
    auto st = (*t)->Commit();
    if (st) {
      commits++;
      continue;
    }
    ASSERT_TRUE(st.error().Is(dbpub::ErrTransactionModify)) << st.error().String();
    conflicts++;
  }
  ws.clear();
  EXPECT_EQ(**a->Get("n"), std::to_string(commits));
  for (int w = 1; w < kWriters; w++)
    EXPECT_EQ(**a->Get("w" + std::to_string(w)), std::to_string(kEach - 1));
  uint64_t writes = 1 + uint64_t(kWriters) * kEach + 2 * uint64_t(commits);
  EXPECT_EQ(*a->GetLastSeq(), writes) << conflicts << " conflicts";

  // Overtaken between its write and its commit, a transaction is refused whole.
  auto t = a->OpenTransaction(false);
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->Put("w0", "tx"));
  ASSERT_TRUE((*t)->Put("x", "1"));
  ASSERT_TRUE(a->BlindPut("w0", "late"));
  auto st = (*t)->Commit();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(dbpub::ErrTransactionModify));
  EXPECT_EQ(**a->Get("w0"), "late");
  EXPECT_FALSE(a->Get("x")->has_value());
  auto log = changeLog(*l_, a->Index());
  EXPECT_EQ(log.size(), size_t(kWriters + 1));
  EXPECT_EQ(log.rbegin()->first, writes + 1);
  EXPECT_EQ(log.rbegin()->second, "w0");
}

}  // namespace
}  // namespace tavmira::mimei::mmdb::level
