// Batches: adding records, their encoding in the write-batch form, decoding with its
// corruption errors, and the journal record that joins several batches behind one header.
#include "leveldb/batch.h"

#include <fmt/format.h>

#include "platform/table/coding.h"

namespace tavmira::leveldb {

// Puts the typed batch error inside the general corruption error. The file descriptor stays at its
// default, since the decoders here see only bytes and not the file they came from.
Error newErrBatchCorrupted(std::string_view reason) {
  ErrBatchCorrupted e;
  e.Reason.assign(reason);
  e.Msg = fmt::format("leveldb: batch corrupted: {}", reason);
  return ptable::NewErrCorrupted(ptable::FileDesc(), ptable::MakeTyped(std::move(e)));
}

// Writes the kind byte, the key's length and the key, and for a put also the value's length and
// the value. The index keeps offsets into data, not pointers, so they stay right when data grows
// and moves.
void Batch::appendRec(keyType kt, std::string_view key, std::string_view value) {
  // An upper bound, with five bytes allowed for each length. A put with a 3-byte key and a 4-byte
  // value reserves 18 bytes and uses 10.
  size_t n = 1 + 5 + key.size();
  if (kt == keyTypeVal) n += 5 + value.size();
  if (data.capacity() - data.size() < n) {
    // Up to 3000 records the buffer about doubles; beyond that it grows by a smaller part, a third
    // at 9000 records, so that large batches waste less memory.
    size_t d = index.size() <= 3000 ? 1 : index.size() / 3000;
    data.reserve(data.size() + n + data.size() / d);
  }
  batchIndex bi;
  bi.kt = kt;
  data.push_back(static_cast<char>(kt));
  ptable::PutVarint(&data, key.size());
  bi.keyPos = data.size();
  bi.keyLen = key.size();
  data.append(key);
  if (kt == keyTypeVal) {
    ptable::PutVarint(&data, value.size());
    bi.valuePos = data.size();
    bi.valueLen = value.size();
    data.append(value);
  }
  index.push_back(bi);
  // Must be summed the same way as in decode(), which rebuilds the figure from the index.
  internalLen += static_cast<int64_t>(key.size() + value.size() + 8);
}

void Batch::Reset() {
  data.clear();
  index.clear();
  internalLen = 0;
}

void Batch::Replay(BatchReplay& r) const {
  for (auto& bi : index) {
    auto [k, v] = bi.kv(data);
    if (bi.kt == keyTypeVal) {
      // An empty value is handed on as no value, yet still as a put, not as a deletion.
      r.Put(k, v.empty() ? std::nullopt : std::optional<std::string_view>(v));
    } else {
      r.Delete(k);
    }
  }
}

// Hands out the records in order with their number, and stops at the first error that f returns.
Status Batch::replayInternal(
    const std::function<Status(int, keyType, std::string_view, std::string_view)>& f) const {
  for (size_t i = 0; i < index.size(); i++) {
    auto [k, v] = index[i].kv(data);
    if (auto st = f(static_cast<int>(i), index[i].kt, k, v); !st) return st;
  }
  return {};
}

// Calls f for each record as soon as it is read, so f may have seen good records before a later
// one proves damaged. Empty data is a success without calls.
Status decodeBatch(std::string_view data, const std::function<Status(int, const batchIndex&)>& f) {
  size_t off = 0;
  for (int i = 0; off < data.size(); i++) {
    batchIndex bi;
    uint8_t kind = static_cast<uint8_t>(data[off]);
    // keyTypeVal is the highest kind accepted, so one comparison rejects unknown bytes before the
    // cast.
    if (kind > keyTypeVal)
      return pub::Fail(newErrBatchCorrupted(fmt::format("bad record: invalid type {:#x}", kind)));
    bi.kt = static_cast<keyType>(kind);
    off++;
    std::string_view in = data.substr(off);
    uint64_t n;
    // The length is checked against the bytes left, so neither remove_prefix nor a later read by
    // offset can run past the end.
    if (ptable::GetVarint(&in, &n) != ptable::VarintStatus::Ok || n > in.size())
      return pub::Fail(newErrBatchCorrupted("bad record: invalid key length"));
    // The offset is what has been consumed so far: with 10 bytes of data, after the kind and a
    // one-byte length 8 are left, and the key starts at 2.
    bi.keyPos = data.size() - in.size();
    bi.keyLen = n;
    in.remove_prefix(n);
    if (bi.kt == keyTypeVal) {
      if (ptable::GetVarint(&in, &n) != ptable::VarintStatus::Ok || n > in.size())
        return pub::Fail(newErrBatchCorrupted("bad record: invalid value length"));
      bi.valuePos = data.size() - in.size();
      bi.valueLen = n;
      in.remove_prefix(n);
    }
    off = data.size() - in.size();
    if (auto st = f(i, bi); !st) return st;
  }
  return {};
}

// Replaces the contents with a copy of d and indexes that copy, so d need not outlive the call. On
// an error the records read before it stay in the index.
Status Batch::decode(std::string_view d, int expected) {
  data.assign(d);
  index.clear();
  internalLen = 0;
  auto st = decodeBatch(data, [&](int, const batchIndex& bi) -> Status {
    index.push_back(bi);
    internalLen += static_cast<int64_t>(bi.keyLen + bi.valueLen + 8);
    return {};
  });
  if (!st) return st;
  // A negative expected turns the count check off.
  if (expected >= 0 && expected != Len()) {
    return pub::Fail(
        newErrBatchCorrupted(fmt::format("invalid records length: {} vs {}", expected, Len())));
  }
  return {};
}

Batch* newBatch() { return new Batch(); }

// Hands out a pooled batch or a new one. The reset happens here and not in Put(), so a pooled
// batch keeps its old contents until it is taken again.
std::unique_ptr<Batch> BatchPool::Get() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      b->Reset();
      return b;
    }
  }
  return std::unique_ptr<Batch>(newBatch());
}

void BatchPool::Put(std::unique_ptr<Batch> b) {
  if (!b) return;
  std::lock_guard<std::mutex> g(mu_);
  // When the pool is full the batch stays in the parameter and is freed with it.
  if (free_.size() < maxPooled) free_.push_back(std::move(b));
}

size_t BatchPool::Pooled() {
  std::lock_guard<std::mutex> g(mu_);
  return free_.size();
}

// Eight bytes of sequence, then four of count; decodeBatchHeader() relies on this order when it
// reads the count at offset 8.
void encodeBatchHeader(std::string* dst, uint64_t seq, uint32_t count) {
  ptable::PutFixed64(dst, seq);
  ptable::PutFixed32(dst, count);
}

Result<batchHeader> decodeBatchHeader(std::string_view data) {
  // The fixed-width reads below take a bare pointer and check no length themselves.
  if (data.size() < batchHeaderLen) return pub::Fail(newErrBatchCorrupted("too short"));
  return batchHeader{ptable::DecodeFixed64(data.data()), ptable::DecodeFixed32(data.data() + 8)};
}

int batchesLen(const std::vector<const Batch*>& batches) {
  int n = 0;
  for (auto* b : batches) n += b->Len();
  return n;
}

// One header covers all the batches, so their records are numbered on without a gap: batches of 2
// and 3 records at sequence 10 are written with count 5 and take 10 to 14. Reading sees them as a
// single batch.
Status writeBatchesWithHeader(ptable::JournalWriter* w, const std::vector<const Batch*>& batches,
                              uint64_t seq) {
  std::string h;
  encodeBatchHeader(&h, seq, static_cast<uint32_t>(batchesLen(batches)));
  w->Write(h);
  for (auto* b : batches) w->Write(b->data);
  return {};
}

// Puts each record into mem under firstSeq plus its place. Without a hook the records go in
// directly with sub-sequence 0; with one, the hook does it through put. An error stops the loop,
// and records already put stay in mem.
Result<std::vector<OnDBUpdateReply>> Batch::putMemExt(
    uint64_t firstSeq, LevelHooker* hook, ptable::MemDB* mem,
    const std::function<uint64_t(std::string_view, uint64_t)>& prevSubSeq) const {
  std::string kbuf;
  std::vector<OnDBUpdateReply> replies;
  if (isEmptyHook(hook)) {
    for (size_t j = 0; j < index.size(); j++) {
      auto [k, v] = index[j].kv(data);
      makeInternalKeyExt(&kbuf, k, firstSeq + j, 0, index[j].kt);
      if (auto st = mem->Put(kbuf, v); !st) return pub::Fail(st.error());
    }
    return replies;
  }
  replies.reserve(index.size());
  for (size_t j = 0; j < index.size(); j++) {
    auto [k, v] = index[j].kv(data);
    uint64_t seq = firstSeq + j;
    keyType kt = index[j].kt;
    // Refers to locals, among them the shared kbuf, so the hook may call it only while this method
    // runs.
    FuncPut put = [&, k = k, v = v, seq, kt](uint64_t u) -> Result<uint64_t> {
      uint64_t prev = 0;
      // Looked up before the Put below, so the record being written cannot be taken for its own
      // predecessor.
      if (u != 0 && prevSubSeq) prev = prevSubSeq(k, seq);
      makeInternalKeyExt(&kbuf, k, seq, u, kt);
      if (auto st = mem->Put(kbuf, v); !st) return pub::Fail(st.error());
      return prev;
    };
    // Nothing else here stores the record: if the hook does not call put, it does not reach mem.
    auto r = hook->OnDBUpdate(seq, std::string(k), std::string(v), put, false);
    if (!r) return pub::Fail(r.error());
    // Records without a reply are skipped, so replies can be shorter than the batch and their
    // places do not match.
    if (*r) replies.push_back(std::move(**r));
  }
  return replies;
}

replayResult decodeBatchToMem(std::string_view record, uint64_t expectedSeq, LevelHooker* hook,
                              ptable::MemDB* mem) {
  replayResult res;
  auto h = decodeBatchHeader(record);
  if (!h) {
    res.err = h.error();
    return res;
  }
  if (h->seq < expectedSeq) {
    res.err = newErrBatchCorrupted("invalid sequence number");
    return res;
  }
  // Damaged bytes may claim sequences no key can carry: corruption, like any other.
  if (h->seq > keyMaxSeq || uint64_t(h->count) > keyMaxSeq - h->seq) {
    res.err = newErrBatchCorrupted(
        fmt::format("invalid sequence number: {} with {} records", h->seq, h->count));
    return res;
  }
  // The whole record is checked before any of it is replayed: a damaged one is dropped as a
  // whole, never half applied.
  std::string_view body = record.substr(batchHeaderLen);
  std::vector<batchIndex> idx;
  auto st = decodeBatch(body, [&](int i, const batchIndex& bi) -> Status {
    // Stops at the first record beyond the header's count; too few records are caught after the
    // loop.
    if (static_cast<uint32_t>(i) >= h->count)
      return pub::Fail(newErrBatchCorrupted("invalid records length"));
    idx.push_back(bi);
    return {};
  });
  // Set before the body's errors are looked at, so the caller learns the range of a damaged record
  // too. After a header error these keep their defaults.
  res.seq = h->seq;
  res.count = h->count;
  if (!st) {
    res.err = st.error();
    return res;
  }
  if (idx.size() != h->count) {
    res.err =
        newErrBatchCorrupted(fmt::format("invalid records length: {} vs {}", h->count, idx.size()));
    return res;
  }
  std::string kbuf;
  bool noop = isEmptyHook(hook);
  for (size_t i = 0; i < idx.size(); i++) {
    const batchIndex& bi = idx[i];
    // Views into the caller's record, which must stay in place until the replay ends.
    auto [k, v] = bi.kv(body);
    uint64_t seq = h->seq + i;
    FuncRecoverPut put = [&, k = k, v = v, seq](uint64_t u) -> Status {
      makeInternalKeyExt(&kbuf, k, seq, u, bi.kt);
      return mem->Put(kbuf, v);
    };
    if (noop) {
      (void)put(0);
    } else {
      // The third argument marks the first record of the batch; as in putMemExt(), the record is
      // stored only through put.
      hook->OnDBRecoverRec(seq, bi.kt == keyTypeDel, i == 0, k, v, put);
    }
  }
  return res;
}

}  // namespace tavmira::leveldb
