// The level store's engine hook: numbers every change of a user database with its
// sub-sequence and keeps one change-log entry per key in the system area.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "leveldb/db.h"
#include "leveldb/hook.h"
#include "mimei/mmdb/level/db.h"
#include "mimei/mmdb/level/seqcache.h"
#include "pub/err.h"

namespace tavmira::mimei::mmdb::level {

// Upper bound of RangeUpdateInfo when the caller passes 0.
inline constexpr uint64_t kMaxSubSeq = 281474976710655ull;  // 2^48 - 1
// Kind byte of a change-log entry inside the system area.
inline constexpr char kChangeLogKind = 0x03;

// Appends the unsigned LEB128 varint of v.
void AppendUvarint(std::string& dst, uint64_t v);
struct SplitKey {
  uint64_t Index = 0;
  std::string_view Key;
};
// Database index and user key of an engine key; an index of more than 4 bytes is an error.
pub::Result<SplitKey> SplitDbKey(std::string_view engineKey);
// Engine key of the change-log entry (index, subSeq).
std::string ChangeLogKey(uint64_t index, uint64_t subSeq);

class Level : public leveldb::LevelHooker {
 public:
  static pub::Result<std::unique_ptr<Level>> Open(const std::string& dir);
  ~Level() override;

  leveldb::DB* Engine() const { return db_; }
  SeqCache& Seqs() { return *seqs_; }
  // Replays the change log of index from `from` inclusive to `to` exclusive (0 = open);
  // gives the last sub-sequence visited.
  pub::Result<uint64_t> RangeUpdateInfo(
      uint64_t index, uint64_t from, uint64_t to,
      const std::function<pub::Status(uint64_t, std::string_view)>& fn);
  // By name: a database never created has an empty log.
  pub::Result<uint64_t> RangeUpdateInfo(
      std::string_view name, uint64_t from, uint64_t to,
      const std::function<pub::Status(uint64_t, std::string_view)>& fn);
  // Walks every key of an existing database: (its sub-sequence, key, value).
  pub::Result<uint64_t> RangeDB(
      std::string_view name,
      const std::function<pub::Status(uint64_t, std::string_view, std::string_view)>& fn);
  pub::Status Close();

  // Handle of the named database, created (next index) when absent unless mustExist.
  pub::Result<DB*> Select(std::string_view name, bool mustExist);
  pub::Status SetRestoreSeq(std::string_view name, uint64_t seq);
  pub::Status SetLastSeq(std::string_view name, uint64_t seq);

  void AfterDbUpdate(const std::vector<std::vector<leveldb::OnDBUpdateReply>>& replies) override;
  uint64_t NewSubSeq(uint64_t dbIndex) override;
  void OnDBRecover(uint64_t seq, std::string_view key, std::string_view value,
                   const leveldb::FuncRecoverPut& put) override;
  pub::Result<std::optional<leveldb::OnDBUpdateReply>> OnDBUpdate(uint64_t seq, std::string key,
                                                                  std::string value,
                                                                  const leveldb::FuncPut& put,
                                                                  bool inTx) override;
  void OnSeqFlush(int which) override;
  void OnSeqFrozen() override;
  void OnTxBegin() override;
  void OnTxCommit() override;
  void OnTxRollback() override;
  void SetDB(leveldb::DB* db) override { db_ = db; }

 private:
  Level() = default;
  void applyReply(const leveldb::OnDBUpdateReply& r);

  pub::Result<uint64_t> indexOf(std::string_view name);

  // Guards name2DB_, dbCount_ and the system-area records of database selection.
  std::mutex lock_;
  std::map<std::string, std::unique_ptr<DB>, std::less<>> name2DB_;
  uint64_t dbCount_ = 4;
  DB* systemDb_ = nullptr;
  std::unique_ptr<SeqCache> seqs_;
  std::unique_ptr<leveldb::DB> engine_;
  leveldb::DB* db_ = nullptr;
  // Guards txUpdateInfo_.
  std::mutex txLock_;
  // Replayed user records (set only while the engine opens): their change-log entries are
  // rewritten once it is open, so a crash between a record and its entry loses nothing.
  struct recovered {
    uint64_t seq, index, subSeq;
    std::string key;
  };
  std::vector<recovered> recovered_;
  std::vector<leveldb::OnDBUpdateReply> txUpdateInfo_;
  // Serialises change-log maintenance so two writers of one key leave one entry; guards
  // staleEntries_.
  std::mutex logLock_;
  // (index, sub-sequence) of entries superseded before they were written.
  std::set<std::pair<uint64_t, uint64_t>> staleEntries_;
};

}  // namespace tavmira::mimei::mmdb::level
