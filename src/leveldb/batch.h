// Batches: the unit of an atomic write, in the LevelDB write-batch record form, and the
// journal record that carries one or more of them behind a 12-byte header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "leveldb/hook.h"
#include "leveldb/key.h"
#include "platform/table/journal.h"
#include "platform/table/memdb.h"

namespace tavmira::leveldb {

inline constexpr size_t batchHeaderLen = 12;

struct ErrBatchCorrupted : pub::PlainError {
  std::string Reason;
};
// The engine's corruption error (no file) carrying an ErrBatchCorrupted.
Error newErrBatchCorrupted(std::string_view reason);

struct batchIndex {
  keyType kt = keyTypeDel;
  size_t keyPos = 0, keyLen = 0, valuePos = 0, valueLen = 0;
  std::string_view k(std::string_view data) const { return data.substr(keyPos, keyLen); }
  std::pair<std::string_view, std::string_view> kv(std::string_view data) const {
    return {k(data), data.substr(valuePos, valueLen)};
  }
};

class BatchReplay {
 public:
  virtual ~BatchReplay() = default;
  virtual void Put(std::string_view key, std::optional<std::string_view> value) = 0;
  virtual void Delete(std::string_view key) = 0;
};

// Walks encoded records.
Status decodeBatch(std::string_view data, const std::function<Status(int, const batchIndex&)>& f);

class Batch {
 public:
  void Put(std::string_view key, std::string_view value) { appendRec(keyTypeVal, key, value); }
  void Delete(std::string_view key) { appendRec(keyTypeDel, key, {}); }
  int Len() const { return static_cast<int>(index.size()); }
  void Reset();
  std::string_view Dump() const { return data; }
  Status Load(std::string_view d) { return decode(d, -1); }
  // A value of length 0 is passed as absent.
  void Replay(BatchReplay& r) const;
  Status replayInternal(
      const std::function<Status(int, keyType, std::string_view, std::string_view)>& f) const;
  // Makes the batch the given records; expected < 0: any count.
  Status decode(std::string_view d, int expected);

  // Puts the records into the memory table through the hook, numbered from firstSeq.
  // prevSubSeq looks a user key up at a sequence in the engine's memory tables and gives the
  // sub-sequence of the entry found (0 for none).
  Result<std::vector<OnDBUpdateReply>> putMemExt(
      uint64_t firstSeq, LevelHooker* hook, ptable::MemDB* mem,
      const std::function<uint64_t(std::string_view ukey, uint64_t seq)>& prevSubSeq) const;

  std::string data;
  std::vector<batchIndex> index;
  int64_t internalLen = 0;

 private:
  void appendRec(keyType kt, std::string_view key, std::string_view value);
};

Batch* newBatch();

// The engine's pool of reusable batches for single-record writes and merges; new batches
// come from newBatch. Safe for use from any number of tasks.
class BatchPool {
 public:
  // An empty batch, reused when one is pooled.
  std::unique_ptr<Batch> Get();
  // Gives a batch back; a bounded number is kept, the rest are freed.
  void Put(std::unique_ptr<Batch> b);
  size_t Pooled();

  static constexpr size_t maxPooled = 16;

 private:
  // Guards free_.
  std::mutex mu_;
  std::vector<std::unique_ptr<Batch>> free_;
};

void encodeBatchHeader(std::string* dst, uint64_t seq, uint32_t count);
struct batchHeader {
  uint64_t seq = 0;
  uint32_t count = 0;
};
Result<batchHeader> decodeBatchHeader(std::string_view data);

int batchesLen(const std::vector<const Batch*>& batches);
Status writeBatchesWithHeader(ptable::JournalWriter* w, const std::vector<const Batch*>& batches,
                              uint64_t seq);

// Replays one journal record into mem through the hook; the returned sequence and count are
// the header's (0 on a header error).
struct replayResult {
  uint64_t seq = 0;
  uint32_t count = 0;
  Error err;
};
replayResult decodeBatchToMem(std::string_view record, uint64_t expectedSeq, LevelHooker* hook,
                              ptable::MemDB* mem);

}  // namespace tavmira::leveldb
