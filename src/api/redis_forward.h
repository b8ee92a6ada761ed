// Forwards the Redis-like command set of a class derived from RedisDataer to another
// database: a bus that lends the system database answers its data commands through it.
#pragma once

#include "api/redis.h"

namespace tavmira::api {

// Answers the whole data command set by passing each call to the database in db_, with the same
// arguments and the same Result or Status, errors included. Base has to supply the virtual methods
// overridden here, so it is RedisDataer or a class derived from it. With RedisTxer as Base, Begin,
// Commit and Rollback stay pure virtual and the derived class must supply them. SetDb has to run
// before the first command. A new pure virtual command in RedisDataer needs a forwarder here too,
// or the class turns abstract.
template <class Base>
class RedisForward : public Base {
 public:
  using ByteList = api::ByteList;
  // Stores a borrowed pointer: the database has to outlive its use here, and nothing is deleted on
  // replacement. Neither this nor the forwarders take a lock, so switching databases while other
  // threads issue commands needs outside ordering. Passing this object itself would make a
  // forwarded command call itself without end.
  void SetDb(api::RedisDataer* db) { db_ = db; }

  // Virtual dispatch picks the database's own Decr, so db_ may point at any implementation, a
  // RedisTxer included. A null db_ is not checked here or in the other forwarders.
  pub::Result<int64_t> Decr(std::string_view key) override { return db_->Decr(key); }
  // delta goes on with its sign unchanged; turning a decrease into an increase is left to the
  // database, so there is no negation here that could overflow at the smallest int64_t.
  pub::Result<int64_t> DecrBy(std::string_view key, int64_t delta) override {
    return db_->DecrBy(key, delta);
  }
  // The list is passed by reference, so no keys are copied, and the database sees them in the
  // caller's order with duplicates kept.
  pub::Result<int64_t> Del(const ByteList& keys) override { return db_->Del(keys); }
  pub::Result<int64_t> Exists(std::string_view key) override { return db_->Exists(key); }
  // The string comes back by value straight from the database's call, so it does not depend on the
  // key view or on db_ staying set.
  pub::Result<std::string> Get(std::string_view key) override { return db_->Get(key); }
  // One forwarded call, not a Get followed by a Set through this class: whether the exchange is
  // atomic depends on the database alone.
  pub::Result<std::string> GetSet(std::string_view key, std::string_view value) override {
    return db_->GetSet(key, value);
  }
  pub::Result<int64_t> HClear(std::string_view key) override { return db_->HClear(key); }
  pub::Result<int64_t> HDel(std::string_view key, const ByteList& fields) override {
    return db_->HDel(key, fields);
  }
  pub::Result<std::string> HGet(std::string_view key, std::string_view field) override {
    return db_->HGet(key, field);
  }
  pub::Result<std::vector<api::dbpub::FVPair>> HGetAll(std::string_view key) override {
    return db_->HGetAll(key);
  }
  pub::Result<int64_t> HIncrBy(std::string_view key, std::string_view field,
                               int64_t delta) override {
    return db_->HIncrBy(key, field, delta);
  }
  pub::Result<int64_t> HKeyExists(std::string_view key) override { return db_->HKeyExists(key); }
  pub::Result<ByteList> HKeys(std::string_view key) override { return db_->HKeys(key); }
  pub::Result<int64_t> HLen(std::string_view key) override { return db_->HLen(key); }
  pub::Result<int64_t> HMclear(const ByteList& keys) override { return db_->HMclear(keys); }
  pub::Result<ByteList> HMget(std::string_view key, const ByteList& fields) override {
    return db_->HMget(key, fields);
  }
  pub::Status HMset(std::string_view key, const std::vector<api::dbpub::FVPair>& pairs) override {
    return db_->HMset(key, pairs);
  }
  // start and match are string views over the caller's bytes and are not copied here, so the bytes
  // must stay in place until the call returns.
  pub::Result<std::vector<api::dbpub::FVPair>> HRevScan(std::string_view key,
                                                        std::string_view start, int64_t count,
                                                        bool inclusive,
                                                        std::string_view match) override {
    return db_->HRevScan(key, start, count, inclusive, match);
  }
  // Paging state lives with the caller: no cursor is kept between calls, so each page needs its
  // own start, and a SetDb between pages continues in the new database.
  pub::Result<std::vector<api::dbpub::FVPair>> HScan(std::string_view key, std::string_view start,
                                                     int64_t count, bool inclusive,
                                                     std::string_view match) override {
    return db_->HScan(key, start, count, inclusive, match);
  }
  pub::Result<int64_t> HSet(std::string_view key, std::string_view field,
                            std::string_view value) override {
    return db_->HSet(key, field, value);
  }
  pub::Result<ByteList> HValues(std::string_view key) override { return db_->HValues(key); }
  pub::Result<int64_t> Incr(std::string_view key) override { return db_->Incr(key); }
  // A subclass that overrides Incr alone does not change this path: IncrBy goes directly to the
  // database, not through this object's Incr.
  pub::Result<int64_t> IncrBy(std::string_view key, int64_t delta) override {
    return db_->IncrBy(key, delta);
  }
  pub::Result<int64_t> LClear(std::string_view key) override { return db_->LClear(key); }
  pub::Result<std::string> LIndex(std::string_view key, int32_t index) override {
    return db_->LIndex(key, index);
  }
  pub::Result<int64_t> LKeyExists(std::string_view key) override { return db_->LKeyExists(key); }
  pub::Result<int64_t> LLen(std::string_view key) override { return db_->LLen(key); }
  pub::Result<int64_t> LMclear(const ByteList& keys) override { return db_->LMclear(keys); }
  pub::Result<std::string> LPop(std::string_view key) override { return db_->LPop(key); }
  pub::Result<int64_t> LPush(std::string_view key, const ByteList& values) override {
    return db_->LPush(key, values);
  }
  pub::Result<ByteList> LRange(std::string_view key, int32_t start, int32_t stop) override {
    return db_->LRange(key, start, stop);
  }
  pub::Status LSet(std::string_view key, int32_t index, std::string_view value) override {
    return db_->LSet(key, index, value);
  }
  // Only a Status comes back, so the number of elements cut is not available here; LTrimBack and
  // LTrimFront return an int32_t as well.
  pub::Status LTrim(std::string_view key, int64_t start, int64_t stop) override {
    return db_->LTrim(key, start, stop);
  }
  pub::Result<int32_t> LTrimBack(std::string_view key, int32_t n) override {
    return db_->LTrimBack(key, n);
  }
  pub::Result<int32_t> LTrimFront(std::string_view key, int32_t n) override {
    return db_->LTrimFront(key, n);
  }
  pub::Result<ByteList> MGet(const ByteList& keys) override { return db_->MGet(keys); }
  // The pairs go down in a single call, so any all-or-nothing behaviour the database gives to MSet
  // is kept; a loop over Set would lose it.
  pub::Status MSet(const std::vector<api::dbpub::KVPair>& pairs) override {
    return db_->MSet(pairs);
  }
  pub::Result<std::string> RPop(std::string_view key) override { return db_->RPop(key); }
  pub::Result<int64_t> RPush(std::string_view key, const ByteList& values) override {
    return db_->RPush(key, values);
  }
  pub::Result<ByteList> RevScan(api::dbpub::DataType type, std::string_view start, int64_t count,
                                bool inclusive, std::string_view match) override {
    return db_->RevScan(type, start, count, inclusive, match);
  }
  pub::Result<int64_t> SAdd(std::string_view key, const ByteList& members) override {
    return db_->SAdd(key, members);
  }
  pub::Result<int64_t> SCard(std::string_view key) override { return db_->SCard(key); }
  pub::Result<int64_t> SClear(std::string_view key) override { return db_->SClear(key); }
  pub::Result<ByteList> SDiff(const ByteList& keys) override { return db_->SDiff(keys); }
  // dest and keys are all resolved in the database behind db_; a set held elsewhere by the derived
  // class takes no part.
  pub::Result<int64_t> SDiffStore(std::string_view dest, const ByteList& keys) override {
    return db_->SDiffStore(dest, keys);
  }
  pub::Result<ByteList> SInter(const ByteList& keys) override { return db_->SInter(keys); }
  pub::Result<int64_t> SInterStore(std::string_view dest, const ByteList& keys) override {
    return db_->SInterStore(dest, keys);
  }
  pub::Result<int64_t> SIsMember(std::string_view key, std::string_view member) override {
    return db_->SIsMember(key, member);
  }
  pub::Result<int64_t> SKeyExists(std::string_view key) override { return db_->SKeyExists(key); }
  pub::Result<int64_t> SMclear(const ByteList& keys) override { return db_->SMclear(keys); }
  pub::Result<ByteList> SMembers(std::string_view key) override { return db_->SMembers(key); }
  pub::Result<int64_t> SRem(std::string_view key, const ByteList& members) override {
    return db_->SRem(key, members);
  }
  pub::Result<ByteList> SRevScan(std::string_view key, std::string_view start, int64_t count,
                                 bool inclusive, std::string_view match) override {
    return db_->SRevScan(key, start, count, inclusive, match);
  }
  pub::Result<ByteList> SScan(std::string_view key, std::string_view start, int64_t count,
                              bool inclusive, std::string_view match) override {
    return db_->SScan(key, start, count, inclusive, match);
  }
  pub::Result<ByteList> SUnion(const ByteList& keys) override { return db_->SUnion(keys); }
  pub::Result<int64_t> SUnionStore(std::string_view dest, const ByteList& keys) override {
    return db_->SUnionStore(dest, keys);
  }
  // Walks the lent database, so keys that a derived class answers for by its own overrides do not
  // appear unless they are stored there too.
  pub::Result<ByteList> Scan(api::dbpub::DataType type, std::string_view start, int64_t count,
                             bool inclusive, std::string_view match) override {
    return db_->Scan(type, start, count, inclusive, match);
  }
  // A write through here goes to the lent database itself; there is no buffer or cache in this
  // class, so other users of the same database can see it under that database's own rules.
  pub::Status Set(std::string_view key, std::string_view value) override {
    return db_->Set(key, value);
  }
  // The check and the write are one call, so two callers racing for a key are decided by the
  // database; Exists followed by Set here would leave a gap between them.
  pub::Result<int64_t> SetNX(std::string_view key, std::string_view value) override {
    return db_->SetNX(key, value);
  }
  pub::Result<int64_t> ZAdd(std::string_view key,
                            const std::vector<api::dbpub::ScorePair>& pairs) override {
    return db_->ZAdd(key, pairs);
  }
  pub::Result<int64_t> ZCard(std::string_view key) override { return db_->ZCard(key); }
  pub::Result<int64_t> ZClear(std::string_view key) override { return db_->ZClear(key); }
  pub::Result<int64_t> ZCount(std::string_view key, int64_t min, int64_t max) override {
    return db_->ZCount(key, min, max);
  }
  pub::Result<int64_t> ZIncrBy(std::string_view key, int64_t delta,
                               std::string_view member) override {
    return db_->ZIncrBy(key, delta, member);
  }
  // keys and weights are forwarded without comparing their lengths, and aggregate without a range
  // check, so rejecting bad combinations is up to the database.
  pub::Result<int64_t> ZInterStore(std::string_view dest, const ByteList& keys,
                                   const std::vector<int64_t>& weights,
                                   uint8_t aggregate) override {
    return db_->ZInterStore(dest, keys, weights, aggregate);
  }
  pub::Result<int64_t> ZKeyExists(std::string_view key) override { return db_->ZKeyExists(key); }
  pub::Result<int64_t> ZLexCount(std::string_view key, std::string_view min, std::string_view max,
                                 uint8_t rangeType) override {
    return db_->ZLexCount(key, min, max, rangeType);
  }
  pub::Result<int64_t> ZMclear(const ByteList& keys) override { return db_->ZMclear(keys); }
  pub::Result<std::vector<api::dbpub::ScorePair>> ZRange(std::string_view key, int64_t start,
                                                         int64_t stop) override {
    return db_->ZRange(key, start, stop);
  }
  pub::Result<ByteList> ZRangeByLex(std::string_view key, std::string_view min,
                                    std::string_view max, uint8_t rangeType, int64_t offset,
                                    int64_t count) override {
    return db_->ZRangeByLex(key, min, max, rangeType, offset, count);
  }
  pub::Result<std::vector<api::dbpub::ScorePair>> ZRangeByScore(std::string_view key, int64_t min,
                                                                int64_t max, int64_t offset,
                                                                int64_t count) override {
    return db_->ZRangeByScore(key, min, max, offset, count);
  }
  // reverse is handed on as given, not turned into a choice between ZRangeByScore and
  // ZRevRangeByScore. An override of either in a subclass is therefore not seen by this call.
  pub::Result<std::vector<api::dbpub::ScorePair>> ZRangeByScoreGeneric(std::string_view key,
                                                                       int64_t min, int64_t max,
                                                                       int64_t offset,
                                                                       int64_t count,
                                                                       bool reverse) override {
    return db_->ZRangeByScoreGeneric(key, min, max, offset, count, reverse);
  }
  // start and stop are forwarded as they are, also when reverse is set; no position is counted
  // from the other end here.
  pub::Result<std::vector<api::dbpub::ScorePair>> ZRangeGeneric(std::string_view key, int64_t start,
                                                                int64_t stop,
                                                                bool reverse) override {
    return db_->ZRangeGeneric(key, start, stop, reverse);
  }
  pub::Result<int64_t> ZRank(std::string_view key, std::string_view member) override {
    return db_->ZRank(key, member);
  }
  pub::Result<int64_t> ZRem(std::string_view key, const ByteList& members) override {
    return db_->ZRem(key, members);
  }
  pub::Result<int64_t> ZRemRangeByLex(std::string_view key, std::string_view min,
                                      std::string_view max, uint8_t rangeType) override {
    return db_->ZRemRangeByLex(key, min, max, rangeType);
  }
  // No clamping takes place: a start beyond the end or above stop reaches the database unchanged.
  pub::Result<int64_t> ZRemRangeByRank(std::string_view key, int64_t start, int64_t stop) override {
    return db_->ZRemRangeByRank(key, start, stop);
  }
  pub::Result<int64_t> ZRemRangeByScore(std::string_view key, int64_t min, int64_t max) override {
    return db_->ZRemRangeByScore(key, min, max);
  }
  pub::Result<std::vector<api::dbpub::ScorePair>> ZRevRange(std::string_view key, int64_t start,
                                                            int64_t stop) override {
    return db_->ZRevRange(key, start, stop);
  }
  pub::Result<std::vector<api::dbpub::ScorePair>> ZRevRangeByScore(std::string_view key,
                                                                   int64_t min, int64_t max,
                                                                   int64_t offset,
                                                                   int64_t count) override {
    return db_->ZRevRangeByScore(key, min, max, offset, count);
  }
  pub::Result<int64_t> ZRevRank(std::string_view key, std::string_view member) override {
    return db_->ZRevRank(key, member);
  }
  pub::Result<std::vector<api::dbpub::ScorePair>> ZRevScan(std::string_view key,
                                                           std::string_view start, int64_t count,
                                                           bool inclusive,
                                                           std::string_view match) override {
    return db_->ZRevScan(key, start, count, inclusive, match);
  }
  pub::Result<std::vector<api::dbpub::ScorePair>> ZScan(std::string_view key,
                                                        std::string_view start, int64_t count,
                                                        bool inclusive,
                                                        std::string_view match) override {
    return db_->ZScan(key, start, count, inclusive, match);
  }
  // An absent member is reported in whatever form the database chose; the Result is not examined
  // on its way back.
  pub::Result<int64_t> ZScore(std::string_view key, std::string_view member) override {
    return db_->ZScore(key, member);
  }
  pub::Result<int64_t> ZUnionStore(std::string_view dest, const ByteList& keys,
                                   const std::vector<int64_t>& weights,
                                   uint8_t aggregate) override {
    return db_->ZUnionStore(dest, keys, weights, aggregate);
  }

 protected:
  // Borrowed, not owned, and null until SetDb is called. Protected so that a derived class can
  // reach the database for commands it overrides itself.
  api::RedisDataer* db_ = nullptr;
};

}  // namespace tavmira::api
