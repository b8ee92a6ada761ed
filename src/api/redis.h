// The Redis-like command set of one database at the level of byte strings. Keys, fields,
// members and values are raw bytes in std::string (passed in as std::string_view); the
// database behind the interface fixes what each command does with its keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mimei/mmdb/dbpub/dbpub.h"
#include "pub/err.h"

namespace tavmira::api {

namespace dbpub = mimei::mmdb::dbpub;
using ByteList = std::vector<std::string>;

// Operations in the order of their names (upper-case letters before lower-case).
class RedisDataer {
 public:
  // Virtual so that an owner holding a RedisDataer pointer can delete a RedisTxer or another
  // implementation through it.
  virtual ~RedisDataer() = default;

  virtual pub::Result<int64_t> Decr(std::string_view key) = 0;
  virtual pub::Result<int64_t> DecrBy(std::string_view key, int64_t delta) = 0;
  // One number answers for the whole list, so a caller who must know the outcome for each key has
  // to call with one key at a time.
  virtual pub::Result<int64_t> Del(const ByteList& keys) = 0;
  // The answer is a number, not a bool. Test the Result for an error before comparing it, as a
  // Result holding 0 is still a successful call.
  virtual pub::Result<int64_t> Exists(std::string_view key) = 0;
  // The reply owns its bytes, so it does not depend on the key view or on later writes. Values may
  // contain zero bytes: use size(), not a C string length.
  virtual pub::Result<std::string> Get(std::string_view key) = 0;
  virtual pub::Result<std::string> GetSet(std::string_view key, std::string_view value) = 0;
  virtual pub::Result<int64_t> HClear(std::string_view key) = 0;
  virtual pub::Result<int64_t> HDel(std::string_view key, const ByteList& fields) = 0;
  virtual pub::Result<std::string> HGet(std::string_view key, std::string_view field) = 0;
  // A vector of pairs, not a map, so the order the database gives is kept, and finding one field
  // is a linear search for the caller.
  virtual pub::Result<std::vector<dbpub::FVPair>> HGetAll(std::string_view key) = 0;
  virtual pub::Result<int64_t> HIncrBy(std::string_view key, std::string_view field,
                                       int64_t delta) = 0;
  virtual pub::Result<int64_t> HKeyExists(std::string_view key) = 0;
  virtual pub::Result<ByteList> HKeys(std::string_view key) = 0;
  virtual pub::Result<int64_t> HLen(std::string_view key) = 0;
  virtual pub::Result<int64_t> HMclear(const ByteList& keys) = 0;
  // The list carries no flag for each field, so from the type alone an absent field cannot be told
  // from one holding an empty string.
  virtual pub::Result<ByteList> HMget(std::string_view key, const ByteList& fields) = 0;
  virtual pub::Status HMset(std::string_view key, const std::vector<dbpub::FVPair>& pairs) = 0;
  // Same parameter list as HScan; only the name sets the direction, and a call to the wrong one
  // compiles. start and match are both string views, so their order needs care too.
  virtual pub::Result<std::vector<dbpub::FVPair>> HRevScan(std::string_view key,
                                                           std::string_view start, int64_t count,
                                                           bool inclusive,
                                                           std::string_view match) = 0;
  virtual pub::Result<std::vector<dbpub::FVPair>> HScan(std::string_view key,
                                                        std::string_view start, int64_t count,
                                                        bool inclusive, std::string_view match) = 0;
  // Key, field and value have the same type, so swapped arguments compile and would write to the
  // wrong place.
  virtual pub::Result<int64_t> HSet(std::string_view key, std::string_view field,
                                    std::string_view value) = 0;
  virtual pub::Result<ByteList> HValues(std::string_view key) = 0;
  virtual pub::Result<int64_t> Incr(std::string_view key) = 0;
  virtual pub::Result<int64_t> IncrBy(std::string_view key, int64_t delta) = 0;
  virtual pub::Result<int64_t> LClear(std::string_view key) = 0;
  // index is 32 bits wide while LLen counts in 64, so positions above 2147483647 cannot be named
  // here.
  virtual pub::Result<std::string> LIndex(std::string_view key, int32_t index) = 0;
  virtual pub::Result<int64_t> LKeyExists(std::string_view key) = 0;
  virtual pub::Result<int64_t> LLen(std::string_view key) = 0;
  virtual pub::Result<int64_t> LMclear(const ByteList& keys) = 0;
  virtual pub::Result<std::string> LPop(std::string_view key) = 0;
  virtual pub::Result<int64_t> LPush(std::string_view key, const ByteList& values) = 0;
  virtual pub::Result<ByteList> LRange(std::string_view key, int32_t start, int32_t stop) = 0;
  virtual pub::Status LSet(std::string_view key, int32_t index, std::string_view value) = 0;
  virtual pub::Status LTrim(std::string_view key, int64_t start, int64_t stop) = 0;
  // Takes and returns int32_t where LLen gives int64_t, so a count worked out from the length
  // needs a range check first.
  virtual pub::Result<int32_t> LTrimBack(std::string_view key, int32_t n) = 0;
  virtual pub::Result<int32_t> LTrimFront(std::string_view key, int32_t n) = 0;
  virtual pub::Result<ByteList> MGet(const ByteList& keys) = 0;
  virtual pub::Status MSet(const std::vector<dbpub::KVPair>& pairs) = 0;
  virtual pub::Result<std::string> RPop(std::string_view key) = 0;
  virtual pub::Result<int64_t> RPush(std::string_view key, const ByteList& values) = 0;
  virtual pub::Result<ByteList> RevScan(dbpub::DataType type, std::string_view start, int64_t count,
                                        bool inclusive, std::string_view match) = 0;
  virtual pub::Result<int64_t> SAdd(std::string_view key, const ByteList& members) = 0;
  virtual pub::Result<int64_t> SCard(std::string_view key) = 0;
  virtual pub::Result<int64_t> SClear(std::string_view key) = 0;
  virtual pub::Result<ByteList> SDiff(const ByteList& keys) = 0;
  // dest is separate from the source list and comes first. The reply is a number, so the members
  // of the result have to be read with a further call such as SMembers.
  virtual pub::Result<int64_t> SDiffStore(std::string_view dest, const ByteList& keys) = 0;
  virtual pub::Result<ByteList> SInter(const ByteList& keys) = 0;
  virtual pub::Result<int64_t> SInterStore(std::string_view dest, const ByteList& keys) = 0;
  virtual pub::Result<int64_t> SIsMember(std::string_view key, std::string_view member) = 0;
  virtual pub::Result<int64_t> SKeyExists(std::string_view key) = 0;
  virtual pub::Result<int64_t> SMclear(const ByteList& keys) = 0;
  virtual pub::Result<ByteList> SMembers(std::string_view key) = 0;
  virtual pub::Result<int64_t> SRem(std::string_view key, const ByteList& members) = 0;
  virtual pub::Result<ByteList> SRevScan(std::string_view key, std::string_view start,
                                         int64_t count, bool inclusive, std::string_view match) = 0;
  virtual pub::Result<ByteList> SScan(std::string_view key, std::string_view start, int64_t count,
                                      bool inclusive, std::string_view match) = 0;
  virtual pub::Result<ByteList> SUnion(const ByteList& keys) = 0;
  virtual pub::Result<int64_t> SUnionStore(std::string_view dest, const ByteList& keys) = 0;
  virtual pub::Result<ByteList> Scan(dbpub::DataType type, std::string_view start, int64_t count,
                                     bool inclusive, std::string_view match) = 0;
  virtual pub::Status Set(std::string_view key, std::string_view value) = 0;
  virtual pub::Result<int64_t> SetNX(std::string_view key, std::string_view value) = 0;
  // ZScore and ZIncrBy deal in whole-number scores, where Redis itself uses floating point.
  // Fractions have to be scaled by the caller, for instance 1.25 kept as 125 with a fixed factor
  // of 100.
  virtual pub::Result<int64_t> ZAdd(std::string_view key,
                                    const std::vector<dbpub::ScorePair>& pairs) = 0;
  virtual pub::Result<int64_t> ZCard(std::string_view key) = 0;
  virtual pub::Result<int64_t> ZClear(std::string_view key) = 0;
  virtual pub::Result<int64_t> ZCount(std::string_view key, int64_t min, int64_t max) = 0;
  // delta comes before member here but after field in HIncrBy, so an argument list cannot be
  // carried over from one to the other.
  virtual pub::Result<int64_t> ZIncrBy(std::string_view key, int64_t delta,
                                       std::string_view member) = 0;
  // weights is a list of its own, and nothing in the signature ties its length to that of keys; a
  // caller that builds both should keep them in step. aggregate is a bare uint8_t, so the compiler
  // does not check it against a set of choices.
  virtual pub::Result<int64_t> ZInterStore(std::string_view dest, const ByteList& keys,
                                           const std::vector<int64_t>& weights,
                                           uint8_t aggregate) = 0;
  virtual pub::Result<int64_t> ZKeyExists(std::string_view key) = 0;
  // min and max are byte strings, not scores; ZCount is the one that takes numeric bounds.
  virtual pub::Result<int64_t> ZLexCount(std::string_view key, std::string_view min,
                                         std::string_view max, uint8_t rangeType) = 0;
  virtual pub::Result<int64_t> ZMclear(const ByteList& keys) = 0;
  virtual pub::Result<std::vector<dbpub::ScorePair>> ZRange(std::string_view key, int64_t start,
                                                            int64_t stop) = 0;
  virtual pub::Result<ByteList> ZRangeByLex(std::string_view key, std::string_view min,
                                            std::string_view max, uint8_t rangeType, int64_t offset,
                                            int64_t count) = 0;
  virtual pub::Result<std::vector<dbpub::ScorePair>> ZRangeByScore(std::string_view key,
                                                                   int64_t min, int64_t max,
                                                                   int64_t offset,
                                                                   int64_t count) = 0;
  // Adds reverse to the arguments of ZRangeByScore, so one method can serve both directions. min
  // still stands before max in the list when reverse is set.
  virtual pub::Result<std::vector<dbpub::ScorePair>> ZRangeByScoreGeneric(std::string_view key,
                                                                          int64_t min, int64_t max,
                                                                          int64_t offset,
                                                                          int64_t count,
                                                                          bool reverse) = 0;
  virtual pub::Result<std::vector<dbpub::ScorePair>> ZRangeGeneric(std::string_view key,
                                                                   int64_t start, int64_t stop,
                                                                   bool reverse) = 0;
  virtual pub::Result<int64_t> ZRank(std::string_view key, std::string_view member) = 0;
  virtual pub::Result<int64_t> ZRem(std::string_view key, const ByteList& members) = 0;
  virtual pub::Result<int64_t> ZRemRangeByLex(std::string_view key, std::string_view min,
                                              std::string_view max, uint8_t rangeType) = 0;
  // Has the same parameter types as ZRemRangeByScore, so the compiler cannot catch a mix-up: 0 and
  // 9 name positions here but score bounds there.
  virtual pub::Result<int64_t> ZRemRangeByRank(std::string_view key, int64_t start,
                                               int64_t stop) = 0;
  virtual pub::Result<int64_t> ZRemRangeByScore(std::string_view key, int64_t min, int64_t max) = 0;
  virtual pub::Result<std::vector<dbpub::ScorePair>> ZRevRange(std::string_view key, int64_t start,
                                                               int64_t stop) = 0;
  // min comes before max, as in ZRangeByScore, whereas the Redis command ZREVRANGEBYSCORE takes
  // max first. Arguments copied in the Redis order would be swapped without a compile error.
  virtual pub::Result<std::vector<dbpub::ScorePair>> ZRevRangeByScore(std::string_view key,
                                                                      int64_t min, int64_t max,
                                                                      int64_t offset,
                                                                      int64_t count) = 0;
  virtual pub::Result<int64_t> ZRevRank(std::string_view key, std::string_view member) = 0;
  virtual pub::Result<std::vector<dbpub::ScorePair>> ZRevScan(std::string_view key,
                                                              std::string_view start, int64_t count,
                                                              bool inclusive,
                                                              std::string_view match) = 0;
  // start is a byte string, as in the hash and set scans, not a score or a rank.
  virtual pub::Result<std::vector<dbpub::ScorePair>> ZScan(std::string_view key,
                                                           std::string_view start, int64_t count,
                                                           bool inclusive,
                                                           std::string_view match) = 0;
  virtual pub::Result<int64_t> ZScore(std::string_view key, std::string_view member) = 0;
  virtual pub::Result<int64_t> ZUnionStore(std::string_view dest, const ByteList& keys,
                                           const std::vector<int64_t>& weights,
                                           uint8_t aggregate) = 0;
};

// The same commands with the database's one explicit transaction; usable wherever a
// RedisDataer is expected.
class RedisTxer : public RedisDataer {
 public:
  // Opens the transaction; the flag goes to the database's transaction opener.
  virtual pub::Status Begin(bool flag) = 0;
  // Success carries a number as well, so a caller must test the Result before using it; a failed
  // commit yields an error and no number.
  virtual pub::Result<uint64_t> Commit() = 0;
  // Declared on RedisTxer, so code that holds only a RedisDataer can run commands inside the
  // transaction but has no way to end it.
  virtual pub::Status Rollback() = 0;
};

}  // namespace tavmira::api
