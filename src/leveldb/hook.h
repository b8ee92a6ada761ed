// The update hook through which the database layer numbers and logs every change: its
// interface, the reply record and the no-op hook of an engine opened without one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "leveldb/errors.h"

namespace tavmira::leveldb {

class DB;

struct OnDBUpdateReply {
  uint64_t DbIndex = 0;
  uint64_t CurSubSeq = 0;
  uint64_t OldSubSeq = 0;
  std::string DbKey;
  std::string Value;
};

// Stores the record with a sub-sequence; gives the key's previous sub-sequence in the memory
// tables (0 for none). To a hook whose TakesKnownPrev is true it may instead give the key's
// previous sub-sequence wherever it lies, or kNoPrevSubSeq when the key has no entry at all,
// when the engine already knows them (a commit's check looked them up).
using FuncPut = std::function<Result<uint64_t>(uint64_t subSeq)>;
inline constexpr uint64_t kNoPrevSubSeq = ~uint64_t(0);
// Stores a replayed record with a sub-sequence.
using FuncRecoverPut = std::function<Status(uint64_t subSeq)>;
// Adds a record of the hook's own to a write: a deletion when del is set (value unused).
using FuncAddRec = std::function<void(bool del, std::string_view key, std::string_view value)>;

class LevelHooker {
 public:
  virtual ~LevelHooker() = default;
  virtual void AfterDbUpdate(const std::vector<std::vector<OnDBUpdateReply>>& replies) = 0;
  virtual uint64_t NewSubSeq(uint64_t dbIndex) = 0;
  virtual void OnDBRecover(uint64_t seq, std::string_view key, std::string_view value,
                           const FuncRecoverPut& put) = 0;
  virtual Result<std::optional<OnDBUpdateReply>> OnDBUpdate(uint64_t seq, std::string key,
                                                            std::string value, const FuncPut& put,
                                                            bool inTx) = 0;
  virtual void OnSeqFlush(int which) = 0;
  virtual void OnSeqFrozen() = 0;
  virtual void OnTxBegin() = 0;
  virtual void OnTxCommit() = 0;
  virtual void OnTxRollback() = 0;
  virtual void SetDB(DB* db) = 0;

  // Records the hook keeps beside a numbered record (its change log). They go into the same
  // journal record, ahead of the write's own records, and into the same memory table or
  // transaction, so a crash keeps both or neither. By default there are none.
  virtual void OnDBLog(const OnDBUpdateReply&, const FuncAddRec&) {}
  // Whether FuncPut may give what the engine knows of the key beyond the memory tables (see
  // FuncPut). By default not.
  virtual bool TakesKnownPrev() const { return false; }
  // Whether OnDBUpdate gives key a sub-sequence (and so asks FuncPut for its previous one):
  // the engine looks up ahead of a write only the keys it does. By default every key.
  virtual bool NumbersKey(std::string_view key) const {
    (void)key;
    return true;
  }
  // The replay of one record with its kind; first marks the first record of its journal
  // record. By default the plain OnDBRecover.
  virtual void OnDBRecoverRec(uint64_t seq, bool del, bool first, std::string_view key,
                              std::string_view value, const FuncRecoverPut& put) {
    (void)del;
    (void)first;
    OnDBRecover(seq, key, value, put);
  }
  // A compaction's new version is in place: a memory-table flush (sourceLevel -1) or a
  // table compaction or move out of sourceLevel, into level. Runs on the compaction task with
  // no engine lock held; it must not wait for the engine's writes. By default nothing.
  virtual void OnCompactionCommitted(int sourceLevel, int level) {
    (void)sourceLevel;
    (void)level;
  }
};

// The hook of an engine opened without one: gives no sub-sequence and no reply, and never
// calls a put function (the engine then stores records itself with sub-sequence 0).
class emptyLevelHook : public LevelHooker {
 public:
  void AfterDbUpdate(const std::vector<std::vector<OnDBUpdateReply>>&) override {}
  uint64_t NewSubSeq(uint64_t) override { return 0; }
  void OnDBRecover(uint64_t, std::string_view, std::string_view, const FuncRecoverPut&) override {}
  Result<std::optional<OnDBUpdateReply>> OnDBUpdate(uint64_t, std::string, std::string,
                                                    const FuncPut&, bool) override {
    return std::optional<OnDBUpdateReply>();
  }
  void OnSeqFlush(int) override {}
  void OnSeqFrozen() override {}
  void OnTxBegin() override {}
  void OnTxCommit() override {}
  void OnTxRollback() override {}
  void SetDB(DB*) override {}
};

inline bool isEmptyHook(const LevelHooker* h) {
  return h == nullptr || typeid(*h) == typeid(emptyLevelHook);
}

}  // namespace tavmira::leveldb
