// Typed data adapters: each runs one command of a RedisDataer, passes texts as their bytes,
// stores values in the stored-value encoding ("(" + raw bytes for a byte string, JSON text
// otherwise; list pushes always JSON) and turns replies back into the caller's types.
//
// Parameter order: the result first (a reference, or an int64_t* count that may be null
// unless the adapter says it is required), then the database, then the command's arguments.
// Lists written to a reference replace what it held, after a successful command only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/redis.h"
#include "api/types.h"
#include "pub/store.h"

namespace tavmira::api {

namespace adapterdetail {
inline std::string_view View(const pv::Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
template <class T>
Result<std::string> Encode(const T& v) {
  auto b = pub::Obj2Json(v);
  if (!b) return pub::Fail(b.error());
  return std::string(View(*b));
}
// Writes the command's count to n (when given) and passes its failure on.
Status Count(int64_t* n, const Result<int64_t>& r);
Status Required(const char* adapter, int64_t* n);
}  // namespace adapterdetail

// ---- strings ----

template <class T>
Status ObjGet(T& ref, RedisDataer& db, std::string_view key) {
  auto v = db.Get(key);
  if (!v) return pub::Fail(v.error());
  return pub::Json2JsObj2(std::string_view(*v), ref);
}

template <class T>
Status ObjSet(RedisDataer& db, std::string_view key, const T& value) {
  auto b = adapterdetail::Encode(value);
  if (!b) return pub::Fail(b.error());
  return db.Set(key, *b);
}

Status ObjIncrBy(int64_t* n, RedisDataer& db, std::string_view key, int64_t delta);
// n required: the length of the stored text (see StrLenInJsonByte).
Status ObjStrLen(int64_t* n, RedisDataer& db, std::string_view key);
Status ObjDel(int64_t* n, RedisDataer& db, const Texts& keys);

// ---- hashes ----

Status ObjHdel(int64_t* n, RedisDataer& db, std::string_view key, const Texts& fields);
Status ObjHmclear(int64_t* n, RedisDataer& db, const Texts& keys);

template <class T>
Status ObjHset(int64_t* n, RedisDataer& db, std::string_view key, std::string_view field,
               const T& value) {
  auto b = adapterdetail::Encode(value);
  if (!b) return pub::Fail(b.error());
  return adapterdetail::Count(n, db.HSet(key, field, *b));
}

Result<std::vector<dbpub::FVPair>> FvPairTavmira2Ledis(const std::vector<FVPair>& pairs);
Result<std::vector<FVPair>> FvPairLedis2Tavmira(const std::vector<dbpub::FVPair>& pairs);

Status ObjHmset(RedisDataer& db, std::string_view key, const std::vector<FVPair>& pairs);

template <class T>
Status ObjHget(T& ref, RedisDataer& db, std::string_view key, std::string_view field) {
  auto v = db.HGet(key, field);
  if (!v) return pub::Fail(v.error());
  return pub::Json2JsObj2(std::string_view(*v), ref);
}

Status ObjHgetall(std::vector<FVPair>& ref, RedisDataer& db, std::string_view key);
Status ObjHkeys(Texts& ref, RedisDataer& db, std::string_view key);
Result<Texts> GoHkeys(RedisDataer& db, std::string_view key);
// n required.
Status ObjHlen(int64_t* n, RedisDataer& db, std::string_view key);
Status ObjHIncrBy(int64_t* n, RedisDataer& db, std::string_view key, std::string_view field,
                  int64_t delta);

// ---- lists ----

// Every value is stored as JSON text, byte strings included (as base64 JSON strings).
Status ObjRpush(int64_t* n, RedisDataer& db, std::string_view key,
                const std::vector<pv::Value>& values);
Status ObjLpush(int64_t* n, RedisDataer& db, std::string_view key,
                const std::vector<pv::Value>& values);

// Decodes each item into a new element (an empty item leaves it at its empty value) and
// replaces ref with the new list; the first failure leaves ref unchanged.
template <class T>
Status ayByte2AyObj(const ByteList& items, std::vector<T>& ref) {
  std::vector<T> out(items.size());
  for (size_t i = 0; i < items.size(); i++)
    if (auto s = pub::Json2JsObj2(std::string_view(items[i]), out[i]); !s) return s;
  ref = std::move(out);
  return {};
}

template <class T>
Status ObjLrange(std::vector<T>& ref, RedisDataer& db, std::string_view key, int32_t start,
                 int32_t stop) {
  auto r = db.LRange(key, start, stop);
  if (!r) return pub::Fail(r.error());
  if (r->empty()) return {};
  return ayByte2AyObj(*r, ref);
}

template <class T>
Status ObjLpop(T& ref, RedisDataer& db, std::string_view key) {
  auto v = db.LPop(key);
  if (!v) return pub::Fail(v.error());
  return pub::Json2JsObj2(std::string_view(*v), ref);
}
template <class T>
Status ObjRpop(T& ref, RedisDataer& db, std::string_view key) {
  auto v = db.RPop(key);
  if (!v) return pub::Fail(v.error());
  return pub::Json2JsObj2(std::string_view(*v), ref);
}
template <class T>
Status ObjLindex(T& ref, RedisDataer& db, std::string_view key, int32_t index) {
  auto v = db.LIndex(key, index);
  if (!v) return pub::Fail(v.error());
  return pub::Json2JsObj2(std::string_view(*v), ref);
}
template <class T>
Status ObjLSet(RedisDataer& db, std::string_view key, int32_t index, const T& value) {
  auto b = adapterdetail::Encode(value);
  if (!b) return pub::Fail(b.error());
  return db.LSet(key, index, *b);
}

// n required.
Status ObjLlen(int64_t* n, RedisDataer& db, std::string_view key);
Status ObjLclear(int64_t* n, RedisDataer& db, std::string_view key);
Status ObjLmclear(int64_t* n, RedisDataer& db, const Texts& keys);

template <class T>
Status ObjHmget(std::vector<T>& ref, RedisDataer& db, std::string_view key, const Texts& fields) {
  auto r = db.HMget(key, fields);
  if (!r) return pub::Fail(r.error());
  return ayByte2AyObj(*r, ref);
}

// Names and values of all fields; the first failure keeps the names set so far and leaves
// the values unchanged.
template <class T>
Status FvPairJson2Go(const std::vector<dbpub::FVPair>& pairs, Texts& names,
                     std::vector<T>& values) {
  names.assign(pairs.size(), std::string());
  std::vector<T> out(pairs.size());
  for (size_t i = 0; i < pairs.size(); i++) {
    names[i] = pairs[i].Field;
    if (auto s = pub::Json2JsObj2(std::string_view(pairs[i].Value), out[i]); !s) return s;
  }
  values = std::move(out);
  return {};
}
template <class T>
Status ObjGoHgetall(Texts& names, std::vector<T>& values, RedisDataer& db, std::string_view key) {
  auto r = db.HGetAll(key);
  if (!r) return pub::Fail(r.error());
  return FvPairJson2Go(*r, names, values);
}

// ---- sorted sets ----

Status ObjZadd(int64_t* n, RedisDataer& db, std::string_view key,
               const std::vector<ScorePair>& pairs);
Status ObjZrem(int64_t* n, RedisDataer& db, std::string_view key, const Texts& members);
Status ObjZscore(int64_t* n, RedisDataer& db, std::string_view key, std::string_view member);
Status ObjZremRangeByScore(int64_t* n, RedisDataer& db, std::string_view key, int64_t min,
                           int64_t max);
Status ObjZrange(std::vector<ScorePair>& ref, RedisDataer& db, std::string_view key, int64_t start,
                 int64_t stop);
Result<std::vector<ScorePair>> GoZrange(RedisDataer& db, std::string_view key, int64_t start,
                                        int64_t stop);
Status ObjZrangebyscore(std::vector<ScorePair>& ref, RedisDataer& db, std::string_view key,
                        int64_t min, int64_t max, int64_t offset, int64_t count);
Result<std::vector<ScorePair>> GoZrangebyscore(RedisDataer& db, std::string_view key, int64_t min,
                                               int64_t max, int64_t offset, int64_t count);
Status ObjZclear(int64_t* n, RedisDataer& db, std::string_view key);
Status ObjZmclear(int64_t* n, RedisDataer& db, const Texts& keys);
Status ObjZincrBy(int64_t* n, RedisDataer& db, std::string_view key, int64_t delta,
                  std::string_view member);
Status ObjZcard(int64_t* n, RedisDataer& db, std::string_view key);
// n required.
Status ObjZcount(int64_t* n, RedisDataer& db, std::string_view key, int64_t min, int64_t max);
// n required.
Status ObjZrank(int64_t* n, RedisDataer& db, std::string_view key, std::string_view member);
Status ObjZrevrange(std::vector<ScorePair>& ref, RedisDataer& db, std::string_view key,
                    int64_t start, int64_t stop);
Status ObjZrevrangebyscore(std::vector<ScorePair>& ref, RedisDataer& db, std::string_view key,
                           int64_t min, int64_t max, int64_t offset, int64_t count);

// ---- sets ----

Status ObjSadd(int64_t* n, RedisDataer& db, std::string_view key, const Texts& members);
// n required.
Status ObjScard(int64_t* n, RedisDataer& db, std::string_view key);
Status ObjSclear(int64_t* n, RedisDataer& db, std::string_view key);
Status ObjSmclear(int64_t* n, RedisDataer& db, const Texts& keys);
// n required: 1 or 0.
Status ObjSismember(int64_t* n, RedisDataer& db, std::string_view key, std::string_view member);
Status ObjSmembers(Texts& ref, RedisDataer& db, std::string_view key);
Result<Texts> GoSmembers(RedisDataer& db, std::string_view key);
Status ObjSrem(int64_t* n, RedisDataer& db, std::string_view key, std::string_view member);
Status ObjSdiff(Texts& ref, RedisDataer& db, const Texts& keys);
Status ObjSinter(Texts& ref, RedisDataer& db, const Texts& keys);
Status ObjSunion(Texts& ref, RedisDataer& db, const Texts& keys);

// ---- scans ----

// Keys of one data type from start on whose names the RE2 pattern finds a match in, appended
// to ref until it holds at least count keys or the keys run out. A count below 1 means 10.
Status ObjScan(Texts& ref, RedisDataer& db, std::string_view start, std::string_view pattern,
               int64_t count, bool inclusive, dbpub::DataType type);
Status ObjHscan(std::vector<FVPair>& ref, RedisDataer& db, std::string_view key,
                std::string_view start, std::string_view match, int64_t count, bool inclusive);
Status ObjHrevscan(std::vector<FVPair>& ref, RedisDataer& db, std::string_view key,
                   std::string_view start, std::string_view match, int64_t count, bool inclusive);

// ---- wrappers that return their result ----

Result<int64_t> GoHdel(RedisDataer& db, std::string_view key, const Texts& fields);
Result<std::vector<FVPair>> GoHgetall(RedisDataer& db, std::string_view key);
Result<Texts> GoScan(RedisDataer& db, std::string_view start, std::string_view pattern,
                     int64_t count, bool inclusive, dbpub::DataType type);
Result<int64_t> GoScard(RedisDataer& db, std::string_view key);
Result<bool> GoSismember(RedisDataer& db, std::string_view key, std::string_view member);
Result<int64_t> GoSrem(RedisDataer& db, std::string_view key, std::string_view member);
Result<int64_t> GoZincrBy(RedisDataer& db, std::string_view key, int64_t delta,
                          std::string_view member);
Result<int64_t> GoZscore(RedisDataer& db, std::string_view key, std::string_view member);

}  // namespace tavmira::api
