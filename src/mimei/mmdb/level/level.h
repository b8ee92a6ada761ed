// The level store's engine hook: numbers every change of a user database with its
// sub-sequence and keeps one change-log entry per key in the system area.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "leveldb/db.h"
#include "leveldb/hook.h"
#include "mimei/mmdb/dbpub/dbpub.h"
#include "mimei/mmdb/level/db.h"
#include "mimei/mmdb/level/seqcache.h"
#include "pub/chan.h"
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
// Walks the change log of index from `from` up to `to` (0: kMaxSubSeq), excluded, through
// the iterators of open (the engine or a snapshot of it), calling fn with each number and
// key. Returns the last number walked (0 for none), or the first error of fn or the engine.
pub::Result<uint64_t> RangeChangeLog(
    uint64_t index, uint64_t from, uint64_t to,
    const std::function<std::unique_ptr<leveldb::dbIter>(const leveldb::Range*)>& open,
    const dbpub::RangeUpdateFunc& fn);

// Select with mustExist of a name never created.
inline const pub::Error ErrNotExist = pub::NewPlain("not exist");

// One change as a subscriber receives it.
struct kvPair {
  uint64_t Seq = 0;
  std::string Key;
  std::string Value;
};
// A subscriber's work on one change (sub-sequence, key, value); an error ends the subscription.
using funcDoWork = std::function<pub::Status(uint64_t, std::string_view, std::string_view)>;
// Told why a subscription ended: (subscriber name, database name, error).
using funcDoError = std::function<void(std::string_view, std::string_view, const pub::Error&)>;
// Room of a subscriber's queue; when full the oldest change is dropped and later replayed.
inline constexpr size_t kSubscriberQueue = 32;

// Many logical databases in one engine. Handles returned by Select keep the Level alive, so
// it is always made shared; it closes itself when the last owner lets go without Close.
class Level : public leveldb::LevelHooker,
              public dbpub::IDBMangaer,
              public dbpub::LastSeqSetter,
              public dbpub::RestoreSeqSetter,
              public std::enable_shared_from_this<Level> {
 public:
  // tune adjusts the engine's options before it opens (tests use small tables).
  static pub::Result<std::shared_ptr<Level>> Open(
      const std::string& dir, const std::function<void(leveldb::opt::Options&)>& tune = nullptr);
  ~Level() override;

  leveldb::DB* Engine() const { return db_; }
  SeqCache& Seqs() { return *seqs_; }
  // Replays the change log of index from `from` inclusive to `to` exclusive (0 = open);
  // gives the last sub-sequence visited.
  pub::Result<uint64_t> RangeUpdateInfo(
      uint64_t index, uint64_t from, uint64_t to,
      const std::function<pub::Status(uint64_t, std::string_view)>& fn);
  // By name: a database never created has an empty log.
  pub::Result<uint64_t> RangeUpdateInfo(std::string_view name, uint64_t from, uint64_t to,
                                        const dbpub::RangeUpdateFunc& fn) override;
  // Walks every key of an existing database: (its sub-sequence, key, value).
  pub::Result<uint64_t> RangeDB(std::string_view name, const dbpub::RangeDBFunc& fn) override;
  // Closes the engine, the subscriptions and the counters; later calls do nothing.
  pub::Status Close() override;

  // Handle of the named database, created (next index) when absent unless mustExist.
  pub::Result<DB*> SelectDB(std::string_view name, bool mustExist);
  // The same handle shared: it keeps this Level alive.
  pub::Result<std::shared_ptr<dbpub::IKvDb>> Select(std::string_view name, bool mustExist) override;
  pub::Status SetRestoreSeq(std::string_view name, uint64_t seq) override;
  pub::Status SetLastSeq(std::string_view name, uint64_t seq) override;

  // Replays the change log of the database from `from` to work (each key's current
  // sub-sequence and value), then pushes every later change to it on a task of its own until
  // Unsubscribe, the stop signal or Close. Failures go to onErr and end the subscription.
  void Subscribe(std::string_view subName, std::string_view dbName, uint64_t from, funcDoWork work,
                 funcDoError onErr);
  void Unsubscribe(std::string_view subName, uint64_t dbIndex);
  // Subscriber tasks end once their queue is empty after this stop is requested; set once.
  void SetStopChan(std::stop_token stop);

  void AfterDbUpdate(const std::vector<std::vector<leveldb::OnDBUpdateReply>>& replies) override;
  uint64_t NewSubSeq(uint64_t dbIndex) override;
  void OnDBRecover(uint64_t seq, std::string_view key, std::string_view value,
                   const leveldb::FuncRecoverPut& put) override;
  void OnDBRecoverRec(uint64_t seq, bool del, bool first, std::string_view key,
                      std::string_view value, const leveldb::FuncRecoverPut& put) override;
  // The change-log entry of a numbered record, and the deletion of the one it replaces.
  void OnDBLog(const leveldb::OnDBUpdateReply& r, const leveldb::FuncAddRec& add) override;
  // OnDBUpdate looks the tables up itself only for what the engine does not already know.
  bool TakesKnownPrev() const override { return true; }
  bool NumbersKey(std::string_view key) const override;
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
  // Writes the entry (index, cur) -> key and drops (index, old).
  void writeEntry(uint64_t index, uint64_t cur, uint64_t old, const std::string& key);
  // The previous number of a replayed key: the last one replay gave it, else its table's.
  uint64_t replayPrev(uint64_t idx, std::string_view key, std::string_view engineKey, uint64_t seq);
  // Raises each counter to the highest number the change log holds.
  pub::Status reconcileSeqs();
  void broadcast(const leveldb::OnDBUpdateReply& r);
  // Change-log replay of idx from `from` to the end, with current values; gives the last
  // entry's sub-sequence.
  pub::Result<uint64_t> replay(uint64_t idx, uint64_t from, const funcDoWork& work);
  struct subscription {
    pub::Chan<kvPair> q{kSubscriberQueue};
    std::atomic<bool> closed{false};  // its task delivers nothing more
    void close() {
      closed.store(true);
      q.Close();
    }
  };
  struct subTask {
    std::jthread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void subscriberTask(std::shared_ptr<subscription> sub, std::string subName, std::string dbName,
                      uint64_t idx, uint64_t last, funcDoWork work, funcDoError onErr,
                      std::stop_token stop);
  // Closes and removes the subscription (idx, subName); with `only`, only when it is that one.
  void dropSubscription(uint64_t idx, std::string_view subName, const subscription* only);

  pub::Result<uint64_t> indexOf(std::string_view name);

  // Guards name2DB_, dbCount_ and the system-area records of database selection.
  std::mutex lock_;
  std::map<std::string, std::unique_ptr<DB>, std::less<>> name2DB_;
  uint64_t dbCount_ = 4;
  DB* systemDb_ = nullptr;
  std::unique_ptr<SeqCache> seqs_;
  std::unique_ptr<leveldb::DB> engine_;
  leveldb::DB* db_ = nullptr;
  // Guards txUpdateInfo_ and txLive_.
  std::mutex txLock_;
  // Per database, the newest changes of the open transaction: a subscriber's queue keeps no
  // more of them either, and replays what it missed, so a large write holds only these.
  std::map<uint64_t, std::deque<leveldb::OnDBUpdateReply>> txUpdateInfo_;
  // The live counters as a large-batch transaction began, put back at its rollback.
  std::map<uint64_t, uint64_t> txLive_;
  // Replay state, used only while the engine opens (one task, no lock).
  // Records replayed from journals whose change-log entries did not travel with them: their
  // entries are written once the engine is open.
  struct recovered {
    uint64_t index, subSeq, old;
    std::string key;
  };
  std::vector<recovered> recovered_;
  // (index, key) -> numbers announced by the change-log entries ahead of their records in
  // the current journal record, in order.
  std::map<std::pair<uint64_t, std::string>, std::deque<uint64_t>> hints_;
  // (index, key) -> the last number replay gave the key.
  std::map<std::pair<uint64_t, std::string>, uint64_t> replayLast_;
  // Guards chans_, chStop_, subTasks_ and closed_; taken by the broadcast.
  std::mutex chLock_;
  std::map<uint64_t, std::map<std::string, std::shared_ptr<subscription>, std::less<>>> chans_;
  // Whether chans_ holds any subscription, set under chLock_: a write with nobody to tell
  // takes no lock (every writer's took the one lock, per record, after its commit).
  std::atomic<bool> anySub_{false};
  std::optional<std::stop_token> chStop_;
  std::vector<subTask> subTasks_;
  bool closed_ = false;
};

// The constructor of the kind "level" in the engine registry: a Level opened in dir.
pub::Result<std::shared_ptr<dbpub::IDBMangaer>> OpenDatabase(std::string_view dir);

// Enters "level" in the engine registry; runs at start-up when this library is linked, and
// may be called again (it registers once).
void Register();

}  // namespace tavmira::mimei::mmdb::level
