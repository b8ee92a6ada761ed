// Tests of the database contract over the in-memory store: the read API, batches, errors
// and the registry of store kinds.
#include "mimei/mmdb/dbpub/dbpub.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/common/mem_store.h"
#include "tests/common/memkv.h"

namespace tavmira::mimei::mmdb::dbpub {
namespace {

using memtest::Keys;
using memtest::MemSnapshot;
using memtest::MemView;

// Errors match by identity, not by text. An error built anew with the same words is a different
// error, so callers must compare with the shared objects.
TEST(Errors, ComparedByIdentity) {
  EXPECT_EQ(ErrTransactionModify.String(), "Transaction modify");
  EXPECT_EQ(ErrWriteReadOnly.String(), "write not support in readonly mode");
  EXPECT_EQ(ErrDataType.String(), "error data type");
  // The error has to keep its identity on the way through Fail and back out of the Status.
  Status s = pub::Fail(ErrTransactionModify);
  EXPECT_TRUE(s.error().Is(ErrTransactionModify));
  EXPECT_FALSE(s.error().Is(ErrWriteReadOnly));
  EXPECT_FALSE(pub::NewPlain("Transaction modify").Is(ErrTransactionModify));
}

// The in-memory double ends its transactions with the very error the engine uses.
TEST(Errors, ClosedTransactionsOfTheDoubleFailAsTheEnginesDo) {
  auto kv = memtest::MemKv::New();
  auto tx = kv->OpenTransaction(false);
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Put("a", "1"));
  ASSERT_TRUE((*tx)->Commit());
  auto put = (*tx)->Put("b", "2");
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().Is(ErrTransactionClosed));
  EXPECT_EQ(put.error().String(), "leveldb: transaction already closed");
  // Reads are refused too, even for a key this very transaction has committed.
  EXPECT_TRUE((*tx)->Get("a").error().Is(ErrTransactionClosed));
}

TEST(DataType, Names) {
  // 5 is the first value past the named types and 255 lies far beyond them; both must give a name
  // instead of failing.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "KV"},   {1, "LIST"},    {2, "HASH"},     {3, "SET"},
      {4, "ZSET"}, {5, "unknown"}, {255, "unknown"}};
  for (const auto& [v, name] : cases) EXPECT_EQ(String(DataType(v)), name) << v;
}

using Ranged = std::map<std::string, std::optional<std::string>>;

// Gathers what Range reports into a map, where nullopt marks a deletion. The result of emplace
// exposes a key reported twice, which a plain assignment would hide by overwriting.
Ranged RangeAll(const Batch& b) {
  Ranged got;
  auto s = b.Range([&](std::string_view k, const std::optional<std::string>& v) -> Status {
    EXPECT_TRUE(got.emplace(std::string(k), v).second) << "key twice: " << k;
    return {};
  });
  EXPECT_TRUE(s);
  return got;
}

// Both orders are tried: k is put and then deleted, so it ends as nullopt; j is deleted and then
// put, so it ends as "w".
TEST(Batch, LastOperationPerKeyWins) {
  Batch b;
  EXPECT_TRUE(RangeAll(b).empty());
  b.Put("k", "v");
  b.Delete("k");
  b.Delete("j");
  b.Put("j", "w");
  // The explicit length keeps the leading NUL in the key; without it the string would end before
  // its first byte. The empty value must come back as an empty string, since nullopt would mean a
  // deletion.
  b.Put(std::string("\x00z", 2), "");
  EXPECT_EQ(RangeAll(b),
            (Ranged{{"k", std::nullopt}, {"j", "w"}, {std::string("\x00z", 2), std::string()}}));
}

TEST(Batch, RangeStopsAtFirstError) {
  Batch b;
  b.Put("a", "1");
  b.Put("b", "2");
  const pub::Error stop = pub::NewPlain("stop");
  int calls = 0;
  auto s = b.Range([&](std::string_view, const std::optional<std::string>&) -> Status {
    // The callback fails at once, so a count of 1 shows that the second key was not visited. Which
    // of the two comes first is left open.
    calls++;
    return pub::Fail(stop);
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(stop));
  EXPECT_EQ(calls, 1);
}

TEST(KvDbReadApi, AroundASnapshot) {
  bool released = false;
  auto snap = std::make_unique<MemSnapshot>(Keys({"a"}), &released);
  // Taken before the snapshot moves into the view. The pointer may be used only inside the block
  // below, because ro destroys the snapshot at its end.
  MemSnapshot* raw = snap.get();
  {
    KvDbReadApi ro(std::move(snap));
    EXPECT_EQ(ro.Snapshot(), raw);
    auto put = ro.Put("b", "x");
    ASSERT_FALSE(put);
    EXPECT_TRUE(put.error().Is(ErrWriteReadOnly));
    EXPECT_TRUE(ro.Delete("a").error().Is(ErrWriteReadOnly));
    Batch batch;
    batch.Put("c", "y");
    EXPECT_TRUE(ro.Write(batch).error().Is(ErrWriteReadOnly));
    EXPECT_EQ(raw->data().size(), 1u);  // nothing written
    auto got = ro.Get("a");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "va");
    auto missing = ro.Get("b");
    // A missing key is not an error: the outer result succeeds and the optional inside it is
    // empty, so callers have two levels to check.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    // Declared after ro and therefore destroyed before it, while the snapshot still exists.
    auto it = ro.NewIterator("", "");
    ASSERT_TRUE(it->First());
    EXPECT_EQ(it->Key(), "a");
    EXPECT_FALSE(released);
  }
  EXPECT_TRUE(released);  // the owned snapshot ends with the view
}

// A view passed by reference brings no snapshot along, so Snapshot answers null, yet writes are
// refused just the same.
TEST(KvDbReadApi, AroundAPlainView) {
  // Declared before ro so that it outlives the reader built around it.
  MemView view(Keys({"a"}));
  KvDbReadApi ro(view);
  EXPECT_EQ(ro.Snapshot(), nullptr);
  EXPECT_TRUE(ro.Put("a", "x").error().Is(ErrWriteReadOnly));
}

// A manager without a store: it keeps the path it was given, which lets the test see that
// OpenDBMangaer handed the path on to the registered opener.
class FakeManager : public IDBMangaer {
 public:
  explicit FakeManager(std::string path) : path(std::move(path)) {}
  Status Close() override { return {}; }
  Result<uint64_t> RangeDB(std::string_view, const RangeDBFunc&) override { return 0; }
  Result<uint64_t> RangeUpdateInfo(std::string_view, uint64_t, uint64_t,
                                   const RangeUpdateFunc&) override {
    return 0;
  }
  Result<std::shared_ptr<IKvDb>> Select(std::string_view, bool) override {
    return pub::FailText("not exist");
  }
  std::string path;
};

// The registry is process-wide: every registration lives in this one test.
TEST(EngineRegistry, OpensRegisteredKinds) {
  std::vector<std::string> opened;
  for (std::string kind : {"level", "bolt"}) {
    // Each opener holds its own copy of kind, as the loop variable ends with each pass. The list
    // is held by reference, so these openers may run only while this test does.
    RegisterDBEngine(kind,
                     [kind, &opened](std::string_view path) -> Result<std::shared_ptr<IDBMangaer>> {
                       opened.push_back(kind);
                       return std::make_shared<FakeManager>(std::string(path));
                     });
  }
  auto m = OpenDBMangaer("bolt", "/tmp/x");
  ASSERT_TRUE(m);
  // The cast relies on the opener above having built a FakeManager. The first star opens the
  // Result, the second the shared pointer.
  EXPECT_EQ(static_cast<FakeManager&>(**m).path, "/tmp/x");
  ASSERT_TRUE(OpenDBMangaer("level", "/tmp/y"));
  // Registration ran level first, but the list shows the order of opening: an opener runs when its
  // kind is opened, not when it is registered.
  EXPECT_EQ(opened, (std::vector<std::string>{"bolt", "level"}));
  // EXPECT_DEATH runs the call in a child process, so the abort doesn't end the test itself.
  EXPECT_DEATH(OpenDBMangaer("mem", "/tmp/z"), "mem no support");
  EXPECT_DEATH(RegisterDBEngine("level", nullptr), "level already registered");
}

}  // namespace
}  // namespace tavmira::mimei::mmdb::dbpub
