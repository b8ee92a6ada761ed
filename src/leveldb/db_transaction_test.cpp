// Tests of the engine's transactions on their own: reads of their own writes over the
// snapshot, how they end, iteration, and large batches in and out of a transaction.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "leveldb/db_impl.h"
#include "leveldb/db_transaction_test_helper.h"
#include "leveldb/storage_test_helper.h"
#include "leveldb/test_util.h"
#include "leveldb/transaction.h"

namespace tavmira::leveldb {
namespace {

namespace fs = std::filesystem;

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
  RecHook h{kTraceRecords};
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
  RecHook h{kTraceRecords};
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
  RecHook h{kTraceRecords};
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
  RecHook h{kTraceRecords};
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
  RecHook h{kTraceRecords};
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

// While armed, a manifest's sync fails with its bytes written, and no new manifest can be
// made.
class ManifestSyncFault : public PassStorage {
 public:
  using PassStorage::PassStorage;
  Result<std::unique_ptr<ptable::Writer>> Create(ptable::FileDesc fd) override {
    if (fd.Type != ptable::TypeManifest) return s_->Create(fd);
    if (armed) return pub::FailText("injected create failure");
    auto w = s_->Create(fd);
    if (!w) return w;
    return std::unique_ptr<ptable::Writer>(new writer(std::move(*w), this));
  }

  std::atomic<bool> armed{false};

 private:
  struct writer : ptable::Writer {
    writer(std::unique_ptr<ptable::Writer> w, ManifestSyncFault* f) : w_(std::move(w)), f_(f) {}
    Status Write(std::string_view b) override { return w_->Write(b); }
    Status Sync() override {
      if (f_->armed) return pub::FailText("injected sync failure");
      return w_->Sync();
    }
    Status Close() override { return w_->Close(); }
    std::unique_ptr<ptable::Writer> w_;
    ManifestSyncFault* f_;
  };
};

// A large batch whose every commit attempt fails, the first with its record on the disk,
// leaves a database that opens with the batch whole or not at all, and no write after it
// is acknowledged.
TEST(LargeBatch, FailedCommitLeavesTheTablesAManifestMayName) {
  Dir d("commitfail");
  RecHook h{kTraceRecords};
  auto o = Small();
  {
    auto base = ptable::OpenFileStorage(d.path, false);
    ASSERT_TRUE(base);
    ManifestSyncFault fault(base->get());
    auto s = session::newSession(&fault, &o);
    ASSERT_TRUE(s);
    ASSERT_FALSE((*s)->recover());
    ASSERT_TRUE((*s)->create());
    testing::internal::CaptureStdout();
    auto db = openDB(std::move(*s), &h);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Put("before", "b"));
    auto tr = (*db)->OpenTransaction();
    ASSERT_TRUE(tr);
    Batch b = BigBatch(40);
    ASSERT_TRUE((*tr)->Write(&b));
    fault.armed = true;
    EXPECT_FALSE((*tr)->Commit());
    (*tr)->Discard();
    EXPECT_FALSE((*db)->Put("after", "a"));
    fault.armed = false;
    (void)(*db)->Close();
    db->reset();
    (void)(*base)->Close();
  }
  auto db = MustOpen(d.path, &o, &h);
  ASSERT_TRUE(db);
  EXPECT_EQ(*db->Get("before"), "b");
  int found = 0;
  for (int i = 0; i < 40; i++) {
    auto r = db->Get("k" + std::to_string(1000 + i));
    if (!r) continue;
    found++;
    EXPECT_EQ(*r, std::string(1000, static_cast<char>('a' + i % 26)));
  }
  EXPECT_TRUE(found == 0 || found == 40) << found;
  EXPECT_TRUE(db->Get("after").error().Is(ErrEngineNotFound));
}

TEST(LargeBatch, TransactionReadsAndCommit) {
  Dir d("txreads");
  RecHook h{kTraceRecords};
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
  RecHook h{kTraceRecords};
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

}  // namespace
}  // namespace tavmira::leveldb
