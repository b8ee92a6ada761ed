/*
 * Checks the batch record form from both ends: records written through a batch are compared byte
 * by byte, replayed and loaded back, and damaged bytes must fail with an exact reason. The
 * memory-table tests then run the same records through a hook, first straight from a batch and
 * then as a journal record built from a header followed by the bytes of one or more batches.
 * CountingHook hands out its own sub-sequences and logs what it is shown, so the tests can tell
 * numbering by the engine from numbering by the hook.
 */
#include "leveldb/batch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/table/coding.h"

namespace tavmira::leveldb {
namespace {

// Unwraps two layers, the engine's corruption error and the batch error inside it. If either layer
// is missing it returns a text saying so, which makes the comparison fail with a readable message
// instead of a null dereference.
std::string Reason(const Error& e) {
  auto* c = ptable::AsCorrupted(e);
  if (!c) return "not a corruption: " + e.Error_();
  auto* b = ptable::AsTyped<ErrBatchCorrupted>(c->Err);
  return b ? b->Reason : "not a batch corruption: " + e.Error_();
}

struct Rec : BatchReplay {
  std::vector<std::string> log;
  void Put(std::string_view k, std::optional<std::string_view> v) override {
    log.push_back("put " + std::string(k) + "=" + (v ? std::string(*v) : "<absent>"));
  }
  void Delete(std::string_view k) override { log.push_back("del " + std::string(k)); }
};

TEST(Batch, EncodeReplayLoad) {
  Batch b;
  EXPECT_EQ(b.Len(), 0);
  EXPECT_EQ(b.internalLen, 0);
  EXPECT_TRUE(b.Dump().empty());
  b.Put("k1", "v1");
  b.Delete("k2");
  b.Put("k3", "");
  EXPECT_EQ(b.Len(), 3);
  // Each record counts its key and value plus 8 bytes, so the total is 12 + 10 + 10 = 32. The
  // deleted key and the empty value add nothing beyond key and 8.
  EXPECT_EQ(b.internalLen, (2 + 2 + 8) + (2 + 8) + (2 + 8));
  // A record is a type byte, a key length, the key and, for puts only, a value length and value: 7
  // + 4 + 5 = 16 bytes. The length is passed explicitly because the text contains zero bytes.
  EXPECT_EQ(b.Dump(), std::string("\x01\x02k1\x02v1\x00\x02k2\x01\x02k3\x00", 16));
  Rec r;
  b.Replay(r);
  EXPECT_EQ(r.log, (std::vector<std::string>{"put k1=v1", "del k2", "put k3=<absent>"}));
  Batch c;
  ASSERT_TRUE(c.Load(b.Dump()));
  EXPECT_EQ(c.Len(), 3);
  EXPECT_EQ(c.internalLen, b.internalLen);
  b.Reset();
  EXPECT_EQ(b.Len(), 0);
}

TEST(Batch, DecodeErrors) {
  Batch b;
  auto st = b.decode(std::string("\x02", 1), -1);
  ASSERT_FALSE(st);
  EXPECT_EQ(Reason(st.error()), "bad record: invalid type 0x2");
  EXPECT_EQ(st.error().Error_(), "leveldb: batch corrupted: bad record: invalid type 0x2");
  EXPECT_EQ(Reason(b.decode(std::string("\x01\x05"
                                        "ab",
                                        4),
                            -1)
                       .error()),
            "bad record: invalid key length");
  // 0x80 has the varint continuation bit set and no byte follows, so the key length itself cannot
  // be read.
  EXPECT_EQ(Reason(b.decode(std::string("\x01\x80", 2), -1).error()),
            "bad record: invalid key length");
  // The value length claims 9 bytes while only one is left.
  EXPECT_EQ(Reason(b.decode(std::string("\x01\x01k\x09v", 5), -1).error()),
            "bad record: invalid value length");
  Batch two;
  two.Put("a", "1");
  two.Put("b", "2");
  EXPECT_EQ(Reason(b.decode(two.Dump(), 3).error()), "invalid records length: 3 vs 2");
  EXPECT_EQ(Reason(decodeBatchHeader("short").error()), "too short");
}

TEST(Batch, GrowthFactor) {
  Batch b;
  for (int i = 0; i < 6001; i++) b.Put("key", "value");
  EXPECT_EQ(b.Len(), 6001);
  EXPECT_GE(b.data.capacity(), b.data.size());
}

// A hook that numbers records 100, 101, ... and logs what it sees.
struct CountingHook : emptyLevelHook {
  uint64_t next = 100;
  std::vector<std::string> seen;
  bool callPut = true;
  Result<std::optional<OnDBUpdateReply>> OnDBUpdate(uint64_t seq, std::string key,
                                                    std::string value, const FuncPut& put,
                                                    bool) override {
    seen.push_back(fmt::format("{}:{}={}", seq, key, value));
    // Returning without calling put leaves the record out of the memory table and gives no reply
    // for it.
    if (!callPut) return std::optional<OnDBUpdateReply>();
    uint64_t sub = next++;
    auto prev = put(sub);
    if (!prev) return pub::Fail(prev.error());
    return std::optional<OnDBUpdateReply>(OnDBUpdateReply{0, sub, *prev, key, value});
  }
  void OnDBRecover(uint64_t seq, std::string_view key, std::string_view,
                   const FuncRecoverPut& put) override {
    seen.push_back(fmt::format("recover {}:{}", seq, key));
    (void)put(next++);
  }
};

TEST(Batch, PutMemExtThroughHookAndWithout) {
  // The aliasing constructor with an empty owner makes a pointer that owns nothing, so the shared
  // comparer is not deleted when icmp goes.
  iComparer icmp(
      std::shared_ptr<const ptable::Comparer>(std::shared_ptr<void>(), ptable::BytewiseComparer()));
  Batch b;
  b.Put("aaa", "1");
  b.Delete("bbb");
  {
    ptable::MemDB mem(&icmp, 1 << 16);
    emptyLevelHook none;
    auto r = b.putMemExt(10, &none, &mem, nullptr);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    // Records are numbered from the first sequence, 10, so the second one, the delete, is sought
    // at 11. The largest sub-sequence is used so that the search does not start past the entry
    // wanted.
    auto f = mem.Find(makeInternalKeyExt("bbb", 11, keyMaxSubSeq, keyTypeSeek));
    ASSERT_TRUE(f);
    auto p = parseInternalKeyExt(f->first);
    EXPECT_EQ(p->seq, 11u);
    EXPECT_EQ(p->subSeq, 0u);
    EXPECT_EQ(p->kt, keyTypeDel);
  }
  ptable::MemDB mem(&icmp, 1 << 16);
  CountingHook h;
  // The constant 42 stands out from the hook's 100 and 101, which shows that OldSubSeq comes from
  // this lookup and CurSubSeq from the hook.
  auto r = b.putMemExt(10, &h, &mem, [](std::string_view, uint64_t) { return uint64_t(42); });
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].CurSubSeq, 100u);
  EXPECT_EQ((*r)[0].OldSubSeq, 42u);
  EXPECT_EQ(h.seen, (std::vector<std::string>{"10:aaa=1", "11:bbb="}));
  auto f = mem.Find(makeInternalKeyExt("aaa", 10, keyMaxSubSeq, keyTypeSeek));
  EXPECT_EQ(parseInternalKeyExt(f->first)->subSeq, 100u);
  // A hook that never calls the put function leaves the table empty.
  ptable::MemDB mem2(&icmp, 1 << 16);
  CountingHook lazy;
  lazy.callPut = false;
  ASSERT_TRUE(b.putMemExt(10, &lazy, &mem2, nullptr));
  EXPECT_EQ(mem2.Len(), 0);
}

TEST(Batch, JournalRecordReplay) {
  iComparer icmp(
      std::shared_ptr<const ptable::Comparer>(std::shared_ptr<void>(), ptable::BytewiseComparer()));
  Batch a, b;
  a.Put("k1", "v1");
  b.Put("k2", "v2");
  b.Delete("k1");
  std::string rec;
  // One header covers both batches: count 3 is one record from a and two from b, numbered 7, 8 and
  // 9 across the join.
  encodeBatchHeader(&rec, 7, 3);
  rec += a.data + b.data;
  ptable::MemDB mem(&icmp, 1 << 16);
  CountingHook h;
  // The expected sequence 5 is a lower bound: a record starting at 7 is accepted, while further
  // down 8 is refused for the same bytes.
  auto res = decodeBatchToMem(rec, 5, &h, &mem);
  EXPECT_FALSE(res.err) << res.err.Error_();
  EXPECT_EQ(res.seq, 7u);
  EXPECT_EQ(res.count, 3u);
  EXPECT_EQ(h.seen, (std::vector<std::string>{"recover 7:k1", "recover 8:k2", "recover 9:k1"}));
  EXPECT_EQ(mem.Len(), 3);
  // Without a hook every record is kept with sub-sequence 0.
  ptable::MemDB mem0(&icmp, 1 << 16);
  emptyLevelHook none;
  EXPECT_FALSE(decodeBatchToMem(rec, 0, &none, &mem0).err);
  EXPECT_EQ(mem0.Len(), 3);

  EXPECT_EQ(Reason(decodeBatchToMem(rec, 8, &none, &mem0).err), "invalid sequence number");
  std::string empty;
  encodeBatchHeader(&empty, 1, 0);
  EXPECT_FALSE(decodeBatchToMem(empty, 0, &none, &mem0).err);
  // One byte less than the 12-byte header.
  EXPECT_EQ(Reason(decodeBatchToMem(empty.substr(0, 11), 0, &none, &mem0).err), "too short");
  std::string two;
  encodeBatchHeader(&two, 1, 2);
  // The count must match in both directions: here three records follow a header claiming two, and
  // below only one does.
  EXPECT_EQ(Reason(decodeBatchToMem(two + a.data + b.data, 0, &none, &mem0).err),
            "invalid records length");
  EXPECT_EQ(Reason(decodeBatchToMem(two + a.data, 0, &none, &mem0).err),
            "invalid records length: 2 vs 1");
}

// Damaged journal bytes claiming sequences beyond the largest are corruption, never a stop;
// and a damaged record is dropped whole, none of its records replayed.
TEST(Batch, HostileJournalRecordsAreCorruption) {
  iComparer icmp(
      std::shared_ptr<const ptable::Comparer>(std::shared_ptr<void>(), ptable::BytewiseComparer()));
  Batch b;
  b.Put("k1", "v1");
  b.Put("k2", "v2");
  ptable::MemDB mem(&icmp, 1 << 16);
  CountingHook h;
  // With two records the last start accepted is keyMaxSeq - 2, tried after the loop. These starts
  // lie beyond it, and for ~0 a plain 64-bit seq + 2 would wrap round to 1 and look small.
  for (uint64_t seq : {keyMaxSeq, keyMaxSeq - 1, keyMaxSeq + 1, ~uint64_t(0)}) {
    std::string rec;
    encodeBatchHeader(&rec, seq, 2);
    rec += b.data;
    auto res = decodeBatchToMem(rec, 0, &h, &mem);
    ASSERT_TRUE(res.err) << seq;
    EXPECT_TRUE(ptable::IsCorrupted(res.err));
    EXPECT_TRUE(Reason(res.err).starts_with("invalid sequence number")) << Reason(res.err);
  }
  std::string rec;
  encodeBatchHeader(&rec, keyMaxSeq - 2, 2);
  EXPECT_FALSE(decodeBatchToMem(rec + b.data, 0, &h, &mem).err);  // the last usable ones
  std::string three;
  encodeBatchHeader(&three, 1, 3);
  ptable::MemDB mem2(&icmp, 1 << 16);
  CountingHook h2;
  // The header claims three records and two follow. Both are well formed, yet neither may reach
  // the hook or the table, so the count has to be checked before the replay begins.
  EXPECT_TRUE(decodeBatchToMem(three + b.data, 0, &h2, &mem2).err);
  EXPECT_EQ(mem2.Len(), 0);
  EXPECT_TRUE(h2.seen.empty());
}

}  // namespace
}  // namespace tavmira::leveldb
