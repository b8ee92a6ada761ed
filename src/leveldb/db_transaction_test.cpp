#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "leveldb/db_impl.h"
#include "leveldb/test_util.h"
#include "leveldb/transaction.h"

namespace tavmira::leveldb {
namespace {

namespace fs = std::filesystem;

// Gives every record the next sub-sequence and records the calls in order.
class RecHook : public LevelHooker {
 public:
  // Guards everything below.
  std::mutex mu;
  std::vector<std::string> trace;
  std::vector<OnDBUpdateReply> txReplies;
  uint64_t sub = 0;
  std::string failKey;  // OnDBUpdate fails for this key

  void AfterDbUpdate(const std::vector<std::vector<OnDBUpdateReply>>&) override {}
  uint64_t NewSubSeq(uint64_t) override { return 0; }
  void OnDBRecover(uint64_t, std::string_view, std::string_view,
                   const FuncRecoverPut& put) override {
    std::lock_guard<std::mutex> g(mu);
    (void)put(++sub);
  }
  Result<std::optional<OnDBUpdateReply>> OnDBUpdate(uint64_t, std::string key, std::string value,
                                                    const FuncPut& put, bool inTx) override {
    std::lock_guard<std::mutex> g(mu);
    if (!failKey.empty() && key == failKey) return pub::Fail(Error::New("hook refuses"));
    trace.push_back((inTx ? "tx:" : "upd:") + key);
    uint64_t u = ++sub;
    auto prev = put(u);
    if (!prev) return pub::Fail(prev.error());
    OnDBUpdateReply r{4, u, *prev, key, value};
    if (inTx) {
      txReplies.push_back(std::move(r));
      return std::optional<OnDBUpdateReply>();
    }
    return std::optional<OnDBUpdateReply>(std::move(r));
  }
  void OnSeqFlush(int w) override { add("OnSeqFlush(" + std::to_string(w) + ")"); }
  void OnSeqFrozen() override {}
  void OnTxBegin() override { add("OnTxBegin"); }
  void OnTxCommit() override { add("OnTxCommit"); }
  void OnTxRollback() override { add("OnTxRollback"); }
  void SetDB(DB*) override {}
  void add(std::string s) {
    std::lock_guard<std::mutex> g(mu);
    trace.push_back(std::move(s));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(mu);
    return std::exchange(trace, {});
  }
};

std::unique_ptr<LTr> Begin(DB* db, std::string_view head, bool ro = false) {
  auto r = db->InitLevelTx(head, ro);
  EXPECT_TRUE(r) << r.error().Error_();
  return r ? std::move(*r) : nullptr;
}

std::optional<std::string> TxGet(LTr* tx, std::string_view k) {
  auto r = tx->Get(k);
  EXPECT_TRUE(r) << r.error().Error_();
  return r ? *r : std::nullopt;
}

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

// Key=value pairs of a walk, forward or backward.
std::string Walk(dbpub::IIterator* it, bool backward = false) {
  std::string out;
  for (bool ok = backward ? it->Last() : it->First(); ok; ok = backward ? it->Prev() : it->Next())
    out += std::string(it->Key()) + "=" + std::string(it->Value()) + " ";
  EXPECT_FALSE(it->Error()) << it->Error().Error_();
  return out;
}

TEST(LTr, ReadsItsOwnWritesOverTheSnapshotWithinItsPrefix) {
  Dir d("basics");
  RecHook h;
  auto o = Small();
  auto db = MustOpen(d.path, &o, &h);
  ASSERT_TRUE(db);
  for (auto [k, v] : {std::pair{"p/a", "A"},
                      {"p/b", "B"},
                      {"p/c", "C"},
                      {"p/e", "E"},
                      {"o/x", "outside"},
                      {"q", "Q"}})
    ASSERT_TRUE(db->Put(k, v));
  auto tx = Begin(db.get(), "p/");
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Delete("b"));  // present in the snapshot, hidden now
  ASSERT_TRUE(tx->Put("d", "D1"));
  ASSERT_TRUE(tx->Put("d", "D2"));  // the later write wins
  ASSERT_TRUE(tx->Put("c", "C2"));  // shadows the snapshot's value
  ASSERT_TRUE(tx->Put("f", "F"));
  ASSERT_TRUE(tx->Delete("f"));            // written and deleted here
  ASSERT_TRUE(tx->Put("g", ""));           // an empty value: read back as empty
  ASSERT_TRUE(tx->Delete("absent"));       // a deletion of nothing
  ASSERT_TRUE(db->Put("p/a", "A-later"));  // after the snapshot: unseen

  EXPECT_EQ(TxGet(tx.get(), "a"), "A");
  EXPECT_EQ(TxGet(tx.get(), "b"), std::nullopt);
  EXPECT_EQ(TxGet(tx.get(), "c"), "C2");
  EXPECT_EQ(TxGet(tx.get(), "d"), "D2");
  EXPECT_EQ(TxGet(tx.get(), "f"), std::nullopt);
  EXPECT_EQ(TxGet(tx.get(), "g"), "");
  EXPECT_EQ(TxGet(tx.get(), "x"), std::nullopt);
  EXPECT_EQ(TxGet(tx.get(), "../o/x"), std::nullopt);

  auto it = tx->NewIterator("", "");
  EXPECT_EQ(Walk(it.get()), "a=A c=C2 d=D2 e=E g= ");
  EXPECT_EQ(Walk(it.get(), true), "g= e=E d=D2 c=C2 a=A ");
  // Seeks land on the next visible key; the deleted b is stepped over both ways.
  ASSERT_TRUE(it->Seek("b"));
  EXPECT_EQ(it->Key(), "c");
  ASSERT_TRUE(it->Prev());
  EXPECT_EQ(it->Key(), "a");
  EXPECT_FALSE(it->Prev());
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), "a");
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), "c");
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), "d");
  ASSERT_TRUE(it->Prev());
  EXPECT_EQ(it->Key(), "c");
  EXPECT_FALSE(it->Seek("h"));
  it->Release();

  auto part = tx->NewIterator("b", "e");
  EXPECT_EQ(Walk(part.get()), "c=C2 d=D2 ");
  part.reset();

  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(*db->Get("p/a"), "A-later");
  EXPECT_TRUE(db->Get("p/b").error().Is(ErrEngineNotFound));
  EXPECT_EQ(*db->Get("p/c"), "C2");
  EXPECT_EQ(*db->Get("p/d"), "D2");
  EXPECT_TRUE(db->Get("p/f").error().Is(ErrEngineNotFound));
  // An empty value is committed as a deletion.
  EXPECT_TRUE(db->Get("p/g").error().Is(ErrEngineNotFound));
  EXPECT_EQ(*db->Get("o/x"), "outside");
  EXPECT_EQ(*db->Get("q"), "Q");
  EXPECT_EQ(*db->GetProperty("leveldb.aliveiters"), "0");
  EXPECT_EQ(*db->GetProperty("leveldb.alivesnaps"), "0");
}

TEST(LTr, EndedReadOnlyAndEmptyTransactions) {
  Dir d("ended");
  RecHook h;
  auto o = Small();
  auto db = MustOpen(d.path, &o, &h);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Put("p/a", "A"));

  auto ro = Begin(db.get(), "p/", true);
  ASSERT_TRUE(ro);
  ASSERT_TRUE(db->Put("p/b", "B"));
  EXPECT_TRUE(ro->Put("x", "y").error().Is(dbpub::ErrWriteReadOnly));
  EXPECT_TRUE(ro->Delete("a").error().Is(dbpub::ErrWriteReadOnly));
  dbpub::Batch wb;
  wb.Put("x", "y");
  EXPECT_EQ(ro->Write(wb).error().Error_(), "write not support in readonly mode");
  auto rit = ro->NewIterator("", "");
  EXPECT_EQ(Walk(rit.get()), "a=A ");
  uint64_t seq = db->GetLastSeq();
  ASSERT_TRUE(ro->Commit());
  EXPECT_EQ(db->GetLastSeq(), seq);
  // The iterator made before the end still reads.
  EXPECT_EQ(Walk(rit.get()), "a=A ");
  rit.reset();

  auto empty = Begin(db.get(), "p/");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->Commit());
  EXPECT_EQ(db->GetLastSeq(), seq);
  auto again = empty->Commit();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(errTransactionClosed));
  EXPECT_TRUE(again.error().Is(mimei::mmdb::dbpub::ErrTransactionClosed));
  EXPECT_EQ(again.error().Error_(), "leveldb: transaction already closed");
  EXPECT_TRUE(empty->Rollback());
  EXPECT_TRUE(empty->Get("a").error().Is(errTransactionClosed));
  EXPECT_TRUE(empty->Put("a", "b").error().Is(errTransactionClosed));
  EXPECT_TRUE(empty->Delete("a").error().Is(errTransactionClosed));
  EXPECT_TRUE(empty->Write(wb).error().Is(errTransactionClosed));
  auto eit = empty->NewIterator("", "");
  EXPECT_FALSE(eit->First());
  EXPECT_TRUE(eit->Error().Is(errTransactionClosed));
  eit.reset();

  auto rolled = Begin(db.get(), "p/");
  ASSERT_TRUE(rolled);
  ASSERT_TRUE(rolled->Put("z", "Z"));
  ASSERT_TRUE(rolled->Write(wb));
  EXPECT_EQ(TxGet(rolled.get(), "x"), "y");
  ASSERT_TRUE(rolled->Rollback());
  EXPECT_TRUE(db->Get("p/z").error().Is(ErrEngineNotFound));
  EXPECT_EQ(db->GetLastSeq(), seq);
  EXPECT_EQ(*db->GetProperty("leveldb.alivesnaps"), "0");

  // Dropped without an end: rolled back.
  {
    auto dropped = Begin(db.get(), "p/");
    ASSERT_TRUE(dropped->Put("w", "W"));
  }
  EXPECT_TRUE(db->Get("p/w").error().Is(ErrEngineNotFound));

  auto open = Begin(db.get(), "p/");
  ASSERT_TRUE(open->Put("v", "V"));
  ASSERT_TRUE(db->Close());
  EXPECT_TRUE(open->Get("a").error().Is(ErrEngineClosed));
  auto closed = open->Commit();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrEngineClosed));
  EXPECT_TRUE(open->Commit().error().Is(errTransactionClosed));
  EXPECT_TRUE(db->InitLevelTx("p/", false).error().Is(ErrEngineClosed));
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
    RecHook h;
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
  RecHook h;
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

uintmax_t Total(const std::map<std::string, uintmax_t>& files) {
  uintmax_t n = 0;
  for (auto& [_, sz] : files) n += sz;
  return n;
}

// A batch of n records of 1000-byte values: 40 of them exceed the small write buffer twice.
Batch BigBatch(int n, const std::string& prefix = "k") {
  Batch b;
  for (int i = 0; i < n; i++)
    b.Put(prefix + std::to_string(1000 + i), std::string(1000, static_cast<char>('a' + i % 26)));
  return b;
}

TEST(LargeBatch, WritesTablesWithoutJournalAndSurvivesReopen) {
  Dir d("large");
  RecHook h;
  auto o = Small();
  uint64_t seq = 0;
  {
    auto db = MustOpen(d.path, &o, &h);
    ASSERT_TRUE(db);
    (void)h.Take();
    Batch b = BigBatch(40);
    ASSERT_GT(b.internalLen, o.WriteBuffer);
    ASSERT_TRUE(db->Write(&b));
    // No journal record: the data went into level-0 tables only.
    EXPECT_EQ(d.JournalBytes(), 0u);
    EXPECT_GE(d.Files(".ldb").size(), 2u);
    auto trace = h.Take();
    std::vector<std::string> want{"OnTxBegin"};
    for (int i = 0; i < 40; i++) want.push_back("tx:k" + std::to_string(1000 + i));
    want.push_back("OnSeqFlush(0)");  // the counters are durable before the manifest commit
    want.push_back("OnTxCommit");
    EXPECT_EQ(trace, want);
    seq = db->GetLastSeq();
    EXPECT_EQ(seq, 40u);
    EXPECT_EQ(*db->Get("k1039"), std::string(1000, 'a' + 39 % 26));
    // A later small write follows on in sequence and in the journal.
    ASSERT_TRUE(db->Put("small", "s"));
    EXPECT_EQ(db->GetLastSeq(), 41u);
    auto sv = db->GetSeqAndValue("k1000", 0, 2);
    EXPECT_EQ(sv.seq, 1u);
    EXPECT_NE(sv.subSeq, 0u);
    ASSERT_TRUE(db->Close());
  }
  auto db = MustOpen(d.path, &o, &h);
  ASSERT_TRUE(db);
  // The replayed journal record of the small write moves the sequence past it.
  EXPECT_GT(db->GetLastSeq(), seq);
  for (int i = 0; i < 40; i++) {
    auto r = db->Get("k" + std::to_string(1000 + i));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(*r, std::string(1000, static_cast<char>('a' + i % 26)));
  }
  EXPECT_EQ(*db->Get("small"), "s");
}

TEST(LargeBatch, WithoutHookStoresWithSubSequenceZero) {
  Dir d("nohook");
  auto o = Small();
  auto db = MustOpen(d.path, &o, nullptr);
  ASSERT_TRUE(db);
  Batch b = BigBatch(40);
  b.Delete("k1003");  // the later record of the key wins
  ASSERT_TRUE(db->Write(&b));
  EXPECT_EQ(d.JournalBytes(), 0u);
  EXPECT_EQ(db->GetLastSeq(), 41u);
  EXPECT_TRUE(db->Get("k1003").error().Is(ErrEngineNotFound));
  auto sv = db->GetSeqAndValue("k1039", 0, 3);
  EXPECT_EQ(sv.seq, 40u);
  EXPECT_EQ(sv.subSeq, 0u);
  ASSERT_TRUE(sv.value);
  EXPECT_EQ(sv.value->size(), 1000u);
}

TEST(LargeBatch, DisabledOptionJournalsTheBatch) {
  Dir d("largeoff");
  RecHook h;
  auto o = Small();
  o.DisableLargeBatchTransaction = true;
  auto db = MustOpen(d.path, &o, &h);
  ASSERT_TRUE(db);
  Batch b = BigBatch(40);
  ASSERT_TRUE(db->Write(&b));
  EXPECT_GT(d.JournalBytes(), static_cast<uintmax_t>(40 * 1000));
  for (auto& t : h.Take()) EXPECT_FALSE(t.starts_with("OnTx")) << t;
}

TEST(LargeBatch, FailureAndDiscardRemoveTheTables) {
  Dir d("discard");
  RecHook h;
  auto o = Small();
  auto db = MustOpen(d.path, &o, &h);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Put("before", "b"));
  uint64_t seq = db->GetLastSeq();

  // The hook refuses a record after two tables were written: the write fails, its tables go.
  h.failKey = "k1039";
  Batch b = BigBatch(40);
  auto st = db->Write(&b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Error_(), "hook refuses");
  h.failKey.clear();
  EXPECT_EQ(db->GetLastSeq(), seq);
  EXPECT_TRUE(db->Get("k1000").error().Is(ErrEngineNotFound));
  auto trace = h.Take();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "OnTxRollback"), 1);
  EXPECT_EQ(trace.back(), "OnTxRollback");
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "OnTxCommit"), 0);
  // Opening flushed the memory table first, before the hook heard of the transaction.
  auto begin = std::find(trace.begin(), trace.end(), "OnTxBegin");
  ASSERT_NE(begin, trace.end());
  EXPECT_NE(std::find(trace.begin(), begin, "OnSeqFlush(1)"), begin);
  auto tables = d.Files(".ldb");

  // Discard of an open transaction after two flushes.
  auto tr = db->OpenTransaction();
  ASSERT_TRUE(tr);
  Batch b2 = BigBatch(40, "t");
  ASSERT_TRUE((*tr)->Write(&b2));
  EXPECT_GE(d.Files(".ldb").size(), tables.size() + 2);
  (*tr)->Discard();
  EXPECT_EQ(d.Files(".ldb"), tables);
  EXPECT_EQ(db->GetLastSeq(), seq);
  trace = h.Take();
  EXPECT_EQ(trace.front(), "OnTxBegin");
  EXPECT_EQ(trace.back(), "OnTxRollback");
  EXPECT_TRUE((*tr)->Commit().error().Is(errTransactionClosed));
  EXPECT_TRUE((*tr)->Put("x", "y").error().Is(errTransactionClosed));
  (*tr)->Discard();  // nothing for an ended one
  EXPECT_TRUE(h.Take().empty());

  // The token came back after both.
  ASSERT_TRUE(db->Put("after", "a"));
  EXPECT_EQ(*db->Get("before"), "b");
}

TEST(LargeBatch, TransactionReadsAndCommit) {
  Dir d("txreads");
  RecHook h;
  auto o = Small();
  auto db = MustOpen(d.path, &o, &h);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Put("e1", "engine"));
  ASSERT_TRUE(db->Put("k1005", "engine-old"));

  // A transaction that writes nothing: no manifest record, no OnTxCommit.
  {
    auto tr = db->OpenTransaction();
    ASSERT_TRUE(tr);
    uint64_t seq = db->GetLastSeq();
    auto manifests = Total(d.Files("")) - Total(d.Files("LOG"));
    (void)h.Take();
    ASSERT_TRUE((*tr)->Commit());
    EXPECT_EQ(db->GetLastSeq(), seq);
    EXPECT_TRUE(h.Take().empty());
    // Nothing reached the manifest (nor any other file).
    EXPECT_EQ(Total(d.Files("")) - Total(d.Files("LOG")), manifests);
  }

  auto tr = db->OpenTransaction();
  ASSERT_TRUE(tr);
  auto& t = *tr;
  Batch b = BigBatch(20);  // into tables
  ASSERT_TRUE(t->Write(&b));
  ASSERT_TRUE(t->Put("k1005", "again"));  // the same key, written before the last flush
  ASSERT_TRUE(t->Put("m", "mem"));        // still in the memory table
  ASSERT_TRUE(t->Delete("e1"));
  EXPECT_EQ(*t->Get("m"), "mem");
  EXPECT_EQ(*t->Get("k1005"), "again");
  EXPECT_EQ(*t->Get("k1000"), std::string(1000, 'a'));
  EXPECT_TRUE(t->Get("e1").error().Is(ErrEngineNotFound));
  EXPECT_EQ(*t->Has("k1019"), true);
  EXPECT_EQ(*t->Has("nothing"), false);
  // The engine itself sees none of it before the commit.
  EXPECT_EQ(*db->Get("k1005"), "engine-old");
  EXPECT_TRUE(db->Get("m").error().Is(ErrEngineNotFound));
  {
    auto it = t->NewIterator(nullptr);
    int n = 0;
    std::string keys;
    for (bool ok = it->First(); ok; ok = it->Next()) {
      n++;
      if (it->Key().size() < 3) keys += std::string(it->Key()) + " ";
    }
    EXPECT_FALSE(it->Err());
    EXPECT_EQ(n, 21);  // k1000..k1019 and m; e1 is deleted
    EXPECT_EQ(keys, "m ");
  }
  // The second write of k1005 found the first one's sub-sequence, in a table already.
  {
    std::lock_guard<std::mutex> g(h.mu);
    ASSERT_EQ(h.txReplies.size(), 23u);
    EXPECT_EQ(h.txReplies[20].DbKey, "k1005");
    EXPECT_EQ(h.txReplies[20].OldSubSeq, h.txReplies[5].CurSubSeq);
  }

  // A second opening waits for the first to end.
  std::atomic<bool> opened{false};
  std::thread other([&] {
    auto t2 = db->OpenTransaction();
    opened = true;
    ASSERT_TRUE(t2);
    (*t2)->Discard();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(opened.load());
  ASSERT_TRUE(t->Commit());
  other.join();
  EXPECT_TRUE(opened.load());
  EXPECT_EQ(*db->Get("k1005"), "again");
  EXPECT_EQ(*db->Get("m"), "mem");
  EXPECT_TRUE(db->Get("e1").error().Is(ErrEngineNotFound));
  EXPECT_TRUE(t->Get("m").error().Is(errTransactionClosed));
  auto it = t->NewIterator(nullptr);
  EXPECT_FALSE(it->First());
  EXPECT_TRUE(it->Err().Is(errTransactionClosed));
}

TEST(LargeBatch, CloseDiscardsTheOpenTransaction) {
  Dir d("close");
  RecHook h;
  auto o = Small();
  auto tables = std::map<std::string, uintmax_t>();
  {
    auto db = MustOpen(d.path, &o, &h);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Put("kept", "v"));
    auto tr = db->OpenTransaction();
    ASSERT_TRUE(tr);
    tables = d.Files(".ldb");
    Batch b = BigBatch(40);
    ASSERT_TRUE((*tr)->Write(&b));
    (void)h.Take();
    ASSERT_TRUE(db->Close());
    EXPECT_EQ(h.Take(), std::vector<std::string>{"OnTxRollback"});
    EXPECT_EQ(d.Files(".ldb"), tables);
    EXPECT_TRUE((*tr)->Commit().error().Is(ErrEngineClosed));
    EXPECT_TRUE(db->OpenTransaction().error().Is(ErrEngineClosed));
  }
  auto db = MustOpen(d.path, &o, &h);
  ASSERT_TRUE(db);
  EXPECT_EQ(*db->Get("kept"), "v");
  EXPECT_TRUE(db->Get("k1000").error().Is(ErrEngineNotFound));
}

// ---- group commit ----

// Holds the writer of gateKey inside its write (the token in hand) until Open, so that the
// writers behind it queue up; counts the records of every write.
class GateHook : public RecHook {
 public:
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
  RecHook h;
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

// Numbers every record and checks that the engine gives, as the key's previous number, the
// one handed out last for that key: a write must see the records of the writes before it,
// also while those are still being stored.
class ChainHook : public RecHook {
 public:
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

TEST(LTr, AChangeAfterTheSnapshotRefusesTheCommitWhereverItLies) {
  // A key the transaction read, changed by another writer after its snapshot, and then
  // left where it was, moved into a table, or moved with the table that read it frozen.
  for (int moved : {0, 1, 2}) {
    SCOPED_TRACE(moved);
    Dir d("ltrmoved");
    RecHook h;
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

TEST(GroupCommit, WritesBecomeVisibleInTheirOrder) {
  Dir d("grouporder");
  RecHook h;
  // A small write buffer: the memory table switches often under the writers.
  auto o = Small();
  auto db = MustOpen(d.path, &o, &h);
  ASSERT_TRUE(db);
  constexpr int kWriters = 6, kEach = 400;
  std::atomic<int> writing{kWriters}, failed{0}, unseen{0}, reordered{0}, reads{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kWriters; t++) {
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
        for (int i = 1; i <= kEach; i++) {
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
          for (int t = 0; t < kWriters; t++) {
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
  for (int t = 0; t < kWriters; t++) {
    EXPECT_EQ(*again->Get("a" + std::to_string(t)), std::to_string(kEach));
    EXPECT_EQ(*again->Get("b" + std::to_string(t)), std::to_string(kEach));
  }
  EXPECT_TRUE(again->Close());
}

}  // namespace
}  // namespace tavmira::leveldb
