// The Redis-like database over one logical database: strings, hashes, lists, sets and sorted
// sets stored as ordinary records under a key layout of their own, plus scans. Read commands
// run on one snapshot, write commands in one optimistic transaction (up to three attempts on
// a commit conflict); Begin/Commit/Rollback run every command inside one explicit
// transaction instead.
//
// Key layout: every record key starts with a type-code byte. Element records (hash field,
// list item, set member, sorted-set member, score index) continue with the user key's length
// as 2 bytes big-endian, the user key and the element part; per-key records (string value,
// size counters, list head and tail) continue with the user key alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/redis.h"
#include "mimei/mmdb/dbpub/dbpub.h"
#include "pub/err.h"

namespace tavmira::mimei::mmdb::redis {

using dbpub::DataType;
using dbpub::FVPair;
using dbpub::IKvDbApi;
using dbpub::KVPair;
using dbpub::ScorePair;
using pub::Error;
using pub::Result;
using pub::Status;

// Type codes.
inline constexpr uint8_t KVType = 0x01;
inline constexpr uint8_t HashType = 0x02;
inline constexpr uint8_t HSizeType = 0x03;
inline constexpr uint8_t ListType = 0x04;
inline constexpr uint8_t LMetaType = 0x05;
inline constexpr uint8_t ZSetType = 0x06;
inline constexpr uint8_t ZSizeType = 0x07;
inline constexpr uint8_t ZScoreType = 0x08;
inline constexpr uint8_t SetType = 0x0B;
inline constexpr uint8_t SSizeType = 0x0C;

// Limits.
inline constexpr size_t MaxKeySize = 1024;
inline constexpr size_t MaxHashFieldSize = 1024;
inline constexpr size_t MaxSetMemberSize = 1024;
inline constexpr size_t MaxZSetMemberSize = 1024;
inline constexpr size_t MaxValueSize = 1073741824;

// Scores that may be stored.
inline constexpr int64_t MinScore = INT64_MIN + 2;
inline constexpr int64_t MaxScore = INT64_MAX - 1;

// List sequences.
inline constexpr int32_t listInitialSeq = 0x40000000;
inline constexpr int32_t listMinSeq = 1001;
inline constexpr int32_t listMaxSeq = INT32_MAX - 1000;

// Aggregates of the sorted-set stores.
inline constexpr uint8_t AggregateSum = 0;
inline constexpr uint8_t AggregateMin = 1;
inline constexpr uint8_t AggregateMax = 2;

inline const Error ErrKeySize = pub::NewPlain("invalid key size");
inline const Error ErrValueSize = pub::NewPlain("invalid value size");
inline const Error ErrHashFieldSize = pub::NewPlain("invalid hash field size");
inline const Error ErrHashKey = pub::NewPlain("invalid hash key");
inline const Error ErrInteger = pub::NewPlain("invalid integer");
inline const Error ErrSetMemberSize = pub::NewPlain("invalid set member size");
inline const Error ErrSetKey = pub::NewPlain("invalid set key");
inline const Error ErrListIndex = pub::NewPlain("invalid list index");
inline const Error ErrListSeq = pub::NewPlain("invalid list sequence, overflow");
inline const Error ErrZSetMemberSize = pub::NewPlain("invalid zset member size");
inline const Error ErrZSetKey = pub::NewPlain("invalid zset key");
inline const Error ErrZScoreKey = pub::NewPlain("invalid zscore key");
inline const Error ErrScoreOverflow = pub::NewPlain("zset score overflow");
inline const Error ErrScoreMiss = pub::NewPlain("zset score miss");
inline const Error ErrAggregate = pub::NewPlain("invalid aggregate");
inline const Error ErrWeightNumber = pub::NewPlain("invalid weight number");
inline const Error ErrSrcKeyNumber = pub::NewPlain("invalid src key number");
inline const Error ErrNoTransaction = pub::NewPlain("No Transaction, Begin first");

using Bytes = std::optional<std::string>;  // none: no value
using Body = std::function<Status(IKvDbApi&)>;

// ---- encodings ----

std::string PutInt64(int64_t v);  // 8 bytes little-endian
// Absent or empty: 0; 8 bytes: the number; else ErrInteger. A read error passes through.
Result<int64_t> Int64(const Result<Bytes>& r);
// Decimal text counter: absent is 0; otherwise the whole text must be a signed 64-bit integer.
Result<int64_t> StrInt64(const Result<Bytes>& r);

std::string EncodeKVKey(std::string_view key);
std::string EncodeHashKey(std::string_view key, std::string_view field);
std::string EncodeHSizeKey(std::string_view key);
std::string EncodeListKey(std::string_view key, int32_t seq);
std::string EncodeLMetaKey(std::string_view key);
std::string EncodeSetKey(std::string_view key, std::string_view member);
std::string EncodeSSizeKey(std::string_view key);
std::string EncodeZSetKey(std::string_view key, std::string_view member);
std::string EncodeZScoreKey(std::string_view key, int64_t score, std::string_view member);
std::string EncodeZSizeKey(std::string_view key);

struct ElemKey {
  std::string key, elem;
};
Result<ElemKey> DecodeHashKey(std::string_view ek);
Result<ElemKey> DecodeSetKey(std::string_view ek);
Result<ElemKey> DecodeZSetKey(std::string_view ek);
struct ZScoreKey {
  std::string key, member;
  int64_t score = 0;
};
Result<ZScoreKey> DecodeZScoreKey(std::string_view ek);

// Looks one key up through an open iterator: a copy of its value, or none.
Bytes Find(dbpub::IIterator& it, std::string_view key);

// The commands whose results may be "no value" come twice: the interface's form gives an
// empty byte string for no value, the form ending in Opt keeps the difference. The lexical
// commands of the interface take an empty bound as an absent one.
class RedisDb : public api::RedisTxer {
 public:
  explicit RedisDb(std::shared_ptr<dbpub::IKvDb> db)
      : db_(std::move(db)),
        blind_(dynamic_cast<dbpub::BlindWriter*>(db_.get())),
        scoped_(dynamic_cast<dbpub::ScopedOpener*>(db_.get())) {}
  ~RedisDb();  // rolls back an explicit transaction left open
  RedisDb(const RedisDb&) = delete;
  RedisDb& operator=(const RedisDb&) = delete;

  // Raw access below the key layout.
  Status Delete(std::string_view key) { return db_->Delete(key); }
  std::unique_ptr<dbpub::IIterator> NewIterator(std::string_view start, std::string_view limit) {
    return db_->NewIterator(start, limit);
  }
  Result<std::unique_ptr<dbpub::ISnapshot>> NewSnapshot() { return db_->NewSnapshot(); }
  Result<std::unique_ptr<dbpub::IKvTx>> OpenTransaction(bool readOnly) {
    return db_->OpenTransaction(readOnly);
  }
  Status Put(std::string_view key, std::string_view value) { return db_->Put(key, value); }
  Status Write(const dbpub::BatchPuter& b) { return db_->Write(b); }
  const std::shared_ptr<dbpub::IKvDb>& DB() const { return db_; }

  // Runs fn on a read-only view of a fresh snapshot.
  Status View(const Body& fn);
  // Runs fn in a fresh transaction and commits it; up to three attempts on a conflict.
  Status Update(const Body& fn);

  // Explicit transaction.
  Status Begin(bool readOnly) override;
  Result<uint64_t> Commit() override;
  Status Rollback() override;

  // ---- the interface's forms of the commands that may give no value ----
  Result<std::string> Get(std::string_view key) override { return Flat(GetOpt(key)); }
  Result<std::string> GetSet(std::string_view key, std::string_view value) override {
    return Flat(GetSetOpt(key, value));
  }
  Result<std::string> HGet(std::string_view key, std::string_view field) override {
    return Flat(HGetOpt(key, field));
  }
  Result<std::string> LIndex(std::string_view key, int32_t index) override {
    return Flat(LIndexOpt(key, index));
  }
  Result<std::string> LPop(std::string_view key) override { return Flat(LPopOpt(key)); }
  Result<std::string> RPop(std::string_view key) override { return Flat(RPopOpt(key)); }
  Result<std::vector<std::string>> MGet(const std::vector<std::string>& keys) override {
    return Flat(MGetOpt(keys));
  }
  Result<std::vector<std::string>> HMget(std::string_view key,
                                         const std::vector<std::string>& fields) override {
    return Flat(HMgetOpt(key, fields));
  }
  Result<std::vector<std::string>> ZRangeByLex(std::string_view key, std::string_view min,
                                               std::string_view max, uint8_t rangeType,
                                               int64_t offset, int64_t count) override {
    return ZRangeByLexOpt(key, Bound(min), Bound(max), rangeType, offset, count);
  }
  Result<int64_t> ZLexCount(std::string_view key, std::string_view min, std::string_view max,
                            uint8_t rangeType) override {
    return ZLexCountOpt(key, Bound(min), Bound(max), rangeType);
  }
  Result<int64_t> ZRemRangeByLex(std::string_view key, std::string_view min, std::string_view max,
                                 uint8_t rangeType) override {
    return ZRemRangeByLexOpt(key, Bound(min), Bound(max), rangeType);
  }

  // ---- strings ----
  Result<int64_t> Decr(std::string_view key);
  Result<int64_t> DecrBy(std::string_view key, int64_t delta);
  Result<int64_t> Del(const std::vector<std::string>& keys);
  Result<int64_t> Exists(std::string_view key);
  Result<Bytes> GetOpt(std::string_view key);
  Result<Bytes> GetSetOpt(std::string_view key, std::string_view value);
  Result<int64_t> Incr(std::string_view key);
  Result<int64_t> IncrBy(std::string_view key, int64_t delta);
  Result<std::vector<Bytes>> MGetOpt(const std::vector<std::string>& keys);
  Status MSet(const std::vector<KVPair>& pairs);
  Status Set(std::string_view key, std::string_view value);
  Result<int64_t> SetNX(std::string_view key, std::string_view value);

  // ---- hashes ----
  Result<int64_t> HClear(std::string_view key);
  Result<int64_t> HDel(std::string_view key, const std::vector<std::string>& fields);
  Result<Bytes> HGetOpt(std::string_view key, std::string_view field);
  Result<std::vector<FVPair>> HGetAll(std::string_view key);
  Result<int64_t> HIncrBy(std::string_view key, std::string_view field, int64_t delta);
  Result<int64_t> HKeyExists(std::string_view key);
  Result<std::vector<std::string>> HKeys(std::string_view key);
  Result<int64_t> HLen(std::string_view key);
  Result<int64_t> HMclear(const std::vector<std::string>& keys);
  Result<std::vector<Bytes>> HMgetOpt(std::string_view key, const std::vector<std::string>& fields);
  Status HMset(std::string_view key, const std::vector<FVPair>& pairs);
  Result<std::vector<FVPair>> HRevScan(std::string_view key, std::string_view cursor, int64_t count,
                                       bool inclusive, std::string_view match);
  Result<std::vector<FVPair>> HScan(std::string_view key, std::string_view cursor, int64_t count,
                                    bool inclusive, std::string_view match);
  Result<int64_t> HSet(std::string_view key, std::string_view field, std::string_view value);
  Result<std::vector<std::string>> HValues(std::string_view key);

  // ---- lists ----
  Result<int64_t> LClear(std::string_view key);
  Result<Bytes> LIndexOpt(std::string_view key, int32_t index);
  Result<int64_t> LKeyExists(std::string_view key);
  Result<int64_t> LLen(std::string_view key);
  Result<int64_t> LMclear(const std::vector<std::string>& keys);
  Result<Bytes> LPopOpt(std::string_view key);
  Result<int64_t> LPush(std::string_view key, const std::vector<std::string>& values);
  Result<std::vector<std::string>> LRange(std::string_view key, int32_t start, int32_t stop);
  Status LSet(std::string_view key, int32_t index, std::string_view value);
  Status LTrim(std::string_view key, int64_t start, int64_t stop);
  Result<int32_t> LTrimBack(std::string_view key, int32_t n);
  Result<int32_t> LTrimFront(std::string_view key, int32_t n);
  Result<Bytes> RPopOpt(std::string_view key);
  Result<int64_t> RPush(std::string_view key, const std::vector<std::string>& values);

  // ---- key scans ----
  Result<std::vector<std::string>> RevScan(DataType t, std::string_view cursor, int64_t count,
                                           bool inclusive, std::string_view match);
  Result<std::vector<std::string>> Scan(DataType t, std::string_view cursor, int64_t count,
                                        bool inclusive, std::string_view match);

  // ---- sets ----
  Result<int64_t> SAdd(std::string_view key, const std::vector<std::string>& members);
  Result<int64_t> SCard(std::string_view key);
  Result<int64_t> SClear(std::string_view key);
  Result<std::vector<std::string>> SDiff(const std::vector<std::string>& keys);
  Result<int64_t> SDiffStore(std::string_view dest, const std::vector<std::string>& keys);
  Result<std::vector<std::string>> SInter(const std::vector<std::string>& keys);
  Result<int64_t> SInterStore(std::string_view dest, const std::vector<std::string>& keys);
  Result<int64_t> SIsMember(std::string_view key, std::string_view member);
  Result<int64_t> SKeyExists(std::string_view key);
  Result<int64_t> SMclear(const std::vector<std::string>& keys);
  Result<std::vector<std::string>> SMembers(std::string_view key);
  Result<int64_t> SRem(std::string_view key, const std::vector<std::string>& members);
  Result<std::vector<std::string>> SRevScan(std::string_view key, std::string_view cursor,
                                            int64_t count, bool inclusive, std::string_view match);
  Result<std::vector<std::string>> SScan(std::string_view key, std::string_view cursor,
                                         int64_t count, bool inclusive, std::string_view match);
  Result<std::vector<std::string>> SUnion(const std::vector<std::string>& keys);
  Result<int64_t> SUnionStore(std::string_view dest, const std::vector<std::string>& keys);

  // ---- sorted sets ----
  Result<int64_t> ZAdd(std::string_view key, const std::vector<ScorePair>& pairs);
  Result<int64_t> ZCard(std::string_view key);
  Result<int64_t> ZClear(std::string_view key);
  Result<int64_t> ZCount(std::string_view key, int64_t min, int64_t max);
  Result<int64_t> ZIncrBy(std::string_view key, int64_t delta, std::string_view member);
  Result<int64_t> ZInterStore(std::string_view dest, const std::vector<std::string>& keys,
                              const std::vector<int64_t>& weights, uint8_t aggregate);
  Result<int64_t> ZKeyExists(std::string_view key);
  Result<int64_t> ZLexCountOpt(std::string_view key, const Bytes& min, const Bytes& max,
                               uint8_t rangeType);
  Result<int64_t> ZMclear(const std::vector<std::string>& keys);
  Result<std::vector<ScorePair>> ZRange(std::string_view key, int64_t start, int64_t stop);
  Result<std::vector<std::string>> ZRangeByLexOpt(std::string_view key, const Bytes& min,
                                                  const Bytes& max, uint8_t rangeType,
                                                  int64_t offset, int64_t count);
  Result<std::vector<ScorePair>> ZRangeByScore(std::string_view key, int64_t min, int64_t max,
                                               int64_t offset, int64_t count);
  Result<std::vector<ScorePair>> ZRangeByScoreGeneric(std::string_view key, int64_t min,
                                                      int64_t max, int64_t offset, int64_t count,
                                                      bool reverse);
  Result<std::vector<ScorePair>> ZRangeGeneric(std::string_view key, int64_t start, int64_t stop,
                                               bool reverse);
  Result<int64_t> ZRank(std::string_view key, std::string_view member);
  Result<int64_t> ZRem(std::string_view key, const std::vector<std::string>& members);
  Result<int64_t> ZRemRangeByLexOpt(std::string_view key, const Bytes& min, const Bytes& max,
                                    uint8_t rangeType);
  Result<int64_t> ZRemRangeByRank(std::string_view key, int64_t start, int64_t stop);
  Result<int64_t> ZRemRangeByScore(std::string_view key, int64_t min, int64_t max);
  Result<std::vector<ScorePair>> ZRevRange(std::string_view key, int64_t start, int64_t stop);
  Result<std::vector<ScorePair>> ZRevRangeByScore(std::string_view key, int64_t min, int64_t max,
                                                  int64_t offset, int64_t count);
  Result<int64_t> ZRevRank(std::string_view key, std::string_view member);
  Result<std::vector<ScorePair>> ZRevScan(std::string_view key, std::string_view cursor,
                                          int64_t count, bool inclusive, std::string_view match);
  Result<std::vector<ScorePair>> ZScan(std::string_view key, std::string_view cursor, int64_t count,
                                       bool inclusive, std::string_view match);
  Result<int64_t> ZScore(std::string_view key, std::string_view member);
  Result<int64_t> ZUnionStore(std::string_view dest, const std::vector<std::string>& keys,
                              const std::vector<int64_t>& weights, uint8_t aggregate);

 private:
  static Result<std::string> Flat(Result<Bytes> r) {
    if (!r) return pub::Fail(r.error());
    return r->value_or(std::string());
  }
  static Result<std::vector<std::string>> Flat(Result<std::vector<Bytes>> r) {
    if (!r) return pub::Fail(r.error());
    std::vector<std::string> out;
    out.reserve(r->size());
    for (auto& b : *r) out.push_back(b.value_or(std::string()));
    return out;
  }
  static Bytes Bound(std::string_view b) { return b.empty() ? Bytes() : Bytes(std::string(b)); }

  Status doReadWork(const Body& fn);
  Status doWriteWork(const Body& fn);
  // Run fn in a read view (or a write transaction) and return what it returned last
  // (defined in internal.h).
  template <class T>
  Result<T> readResult(const std::function<Result<T>(IKvDbApi&)>& fn);
  template <class T>
  Result<T> writeResult(const std::function<Result<T>(IKvDbApi&)>& fn);

  Result<int64_t> zrank(std::string_view key, std::string_view member, bool reverse);
  Result<int64_t> sStoreGeneric(std::string_view dest, const std::vector<std::string>& keys,
                                int kind);
  Result<int64_t> zStoreGeneric(std::string_view dest, const std::vector<std::string>& keys,
                                const std::vector<int64_t>& weights, uint8_t aggregate, bool inter);
  Result<std::vector<ScorePair>> zRangeByScoreGeneric(std::string_view key, int64_t min,
                                                      int64_t max, int64_t offset, int64_t count,
                                                      bool reverse);

  std::shared_ptr<dbpub::IKvDb> db_;
  dbpub::BlindWriter* blind_;  // db_ itself, when it offers it
  // db_ itself, when it offers it: the snapshot and transaction of one command live within
  // the call, while db_ holds the store.
  dbpub::ScopedOpener* scoped_;
  // The open explicit transaction. Not guarded: while it is open one caller at a time uses
  // this database, and Begin/Commit/Rollback never race commands.
  std::unique_ptr<dbpub::IKvTx> tr_;
};

}  // namespace tavmira::mimei::mmdb::redis
