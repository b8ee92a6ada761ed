// The typed data adapters over a RedisDataer: each command with its texts as bytes and its
// values in the stored-value encoding.
#include "api/adapters.h"

#include <re2/re2.h>

#include "pub/format.h"
#include "pub/utf8.h"

namespace tavmira::api {

namespace adapterdetail {

// Runs one database command per adapter and reshapes its reply for the caller. Number replies end
// in Count, which writes 0 to a given n when the command failed, so the returned status must be
// read before the number. Lists go through Replace or PairsInto, which leave ref alone when the
// command fails. Values are encoded before a write command is sent, so an encoding error stores
// nothing. ObjScan is the one adapter that may run its command several times, filtering and
// appending page by page.
Status Count(int64_t* n, const Result<int64_t>& r) {
  if (n) *n = r ? *r : 0;
  if (!r) return pub::Fail(r.error());
  return {};
}

// Called ahead of the database command, so a null n returns an error naming the adapter and no
// command runs.
Status Required(const char* adapter, int64_t* n) {
  if (n) return {};
  return pub::FailText(std::string(adapter) + " n==nil");
}

}  // namespace adapterdetail

using adapterdetail::Count;
using adapterdetail::Required;

namespace {

// Takes the result by value so that the list can be moved into ref. On failure ref is not touched,
// and the caller keeps its old list.
template <class R, class T>
Status Replace(T& ref, Result<R> r) {
  if (!r) return pub::Fail(r.error());
  ref = std::move(*r);
  return {};
}

// Copies score and member pair by pair, which keeps the order the database replied in.
std::vector<ScorePair> ToTyped(const std::vector<dbpub::ScorePair>& in) {
  std::vector<ScorePair> out;
  out.reserve(in.size());
  for (const auto& sp : in) out.push_back(ScorePair{sp.Score, sp.Member});
  return out;
}

// Lifts ToTyped over a result: a failure passes through with its error and no conversion is tried.
Result<std::vector<ScorePair>> Typed(Result<std::vector<dbpub::ScorePair>> r) {
  if (!r) return pub::Fail(r.error());
  return ToTyped(*r);
}

// Encodes the whole list as JSON text, without the "(" form that Encode gives byte strings: the
// bytes 1, 2 become "AQI=" in quotes. One value that can't be encoded fails the whole list.
Result<ByteList> JsonItems(const std::vector<pv::Value>& values) {
  auto items = pub::ObjectArray2ByteArray(values);
  if (!items) return pub::Fail(items.error());
  ByteList out;
  out.reserve(items->size());
  for (const auto& b : *items) out.emplace_back(adapterdetail::View(b));
  return out;
}

// Writes the converted pairs after a successful command, also when the conversion failed
// (ref then holds an empty list).
Status PairsInto(std::vector<FVPair>& ref, Result<std::vector<dbpub::FVPair>> r) {
  // A failed command returns here, before ref is changed; only a failed conversion empties it.
  if (!r) return pub::Fail(r.error());
  auto conv = FvPairLedis2Tavmira(*r);
  if (!conv) {
    ref.clear();
    return pub::Fail(conv.error());
  }
  ref = std::move(*conv);
  return {};
}

}  // namespace

Status ObjIncrBy(int64_t* n, RedisDataer& db, std::string_view key, int64_t delta) {
  return Count(n, db.IncrBy(key, delta));
}

// Fetches the whole value and measures it here. A failed Get returns before Count is reached, so n
// then keeps what it held.
Status ObjStrLen(int64_t* n, RedisDataer& db, std::string_view key) {
  if (auto s = Required("ObjStrLen", n); !s) return s;
  auto v = db.Get(key);
  if (!v) return pub::Fail(v.error());
  return Count(n, pub::StrLenInJsonByte(std::string_view(*v)));
}

Status ObjDel(int64_t* n, RedisDataer& db, const Texts& keys) { return Count(n, db.Del(keys)); }

Status ObjHdel(int64_t* n, RedisDataer& db, std::string_view key, const Texts& fields) {
  return Count(n, db.HDel(key, fields));
}

Status ObjHmclear(int64_t* n, RedisDataer& db, const Texts& keys) {
  return Count(n, db.HMclear(keys));
}

// Encodes each value in the stored-value form and leaves field names as they are. The first value
// that fails ends the loop, and the pairs encoded so far are dropped.
Result<std::vector<dbpub::FVPair>> FvPairTavmira2Ledis(const std::vector<FVPair>& pairs) {
  std::vector<dbpub::FVPair> out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) {
    auto b = adapterdetail::Encode(p.Value);
    if (!b) return pub::Fail(b.error());
    out.push_back(dbpub::FVPair{p.Field, std::move(*b)});
  }
  return out;
}

// The reverse direction: each stored text is decoded into a Value of whatever kind it holds, so
// "7" becomes a float and "(raw" a byte string. One undecodable value fails the whole list.
Result<std::vector<FVPair>> FvPairLedis2Tavmira(const std::vector<dbpub::FVPair>& pairs) {
  std::vector<FVPair> out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) {
    auto v = pub::Json2JsObj(std::string_view(p.Value));
    if (!v) return pub::Fail(v.error());
    out.push_back(FVPair{p.Field, std::move(*v)});
  }
  return out;
}

// All pairs are encoded before HMset is called, so a bad value in the last pair leaves the hash
// unwritten.
Status ObjHmset(RedisDataer& db, std::string_view key, const std::vector<FVPair>& pairs) {
  auto b = FvPairTavmira2Ledis(pairs);
  if (!b) return pub::Fail(b.error());
  return db.HMset(key, *b);
}

// An undecodable value empties ref through PairsInto, while a failed HGetAll leaves it as it was.
Status ObjHgetall(std::vector<FVPair>& ref, RedisDataer& db, std::string_view key) {
  return PairsInto(ref, db.HGetAll(key));
}

// Field names are plain texts and need no decoding, so the reply replaces ref directly.
Status ObjHkeys(Texts& ref, RedisDataer& db, std::string_view key) {
  return Replace(ref, db.HKeys(key));
}

Result<Texts> GoHkeys(RedisDataer& db, std::string_view key) { return db.HKeys(key); }

Status ObjHlen(int64_t* n, RedisDataer& db, std::string_view key) {
  if (auto s = Required("ObjHlen", n); !s) return s;
  return Count(n, db.HLen(key));
}

Status ObjHIncrBy(int64_t* n, RedisDataer& db, std::string_view key, std::string_view field,
                  int64_t delta) {
  return Count(n, db.HIncrBy(key, field, delta));
}

// Values are pushed in the order given. An encoding error returns before the push and leaves n
// unwritten.
Status ObjRpush(int64_t* n, RedisDataer& db, std::string_view key,
                const std::vector<pv::Value>& values) {
  auto items = JsonItems(values);
  if (!items) return pub::Fail(items.error());
  return Count(n, db.RPush(key, *items));
}

// Values are sent in the order given and each lands at the head, so the list ends up reversed:
// pushing A then B leaves B first.
Status ObjLpush(int64_t* n, RedisDataer& db, std::string_view key,
                const std::vector<pv::Value>& values) {
  auto items = JsonItems(values);
  if (!items) return pub::Fail(items.error());
  return Count(n, db.LPush(key, *items));
}

Status ObjLlen(int64_t* n, RedisDataer& db, std::string_view key) {
  if (auto s = Required("ObjLlen", n); !s) return s;
  return Count(n, db.LLen(key));
}

Status ObjLclear(int64_t* n, RedisDataer& db, std::string_view key) {
  return Count(n, db.LClear(key));
}

Status ObjLmclear(int64_t* n, RedisDataer& db, const Texts& keys) {
  return Count(n, db.LMclear(keys));
}

// Pairs are handed over in the caller's order, with duplicates not merged here.
Status ObjZadd(int64_t* n, RedisDataer& db, std::string_view key,
               const std::vector<ScorePair>& pairs) {
  std::vector<dbpub::ScorePair> b;
  b.reserve(pairs.size());
  for (const auto& p : pairs) b.push_back(dbpub::ScorePair{p.Score, p.Member});
  return Count(n, db.ZAdd(key, b));
}

Status ObjZrem(int64_t* n, RedisDataer& db, std::string_view key, const Texts& members) {
  return Count(n, db.ZRem(key, members));
}

// The score travels through Count, so n is 0 after a failure as well as for a real score of 0;
// only the status tells them apart.
Status ObjZscore(int64_t* n, RedisDataer& db, std::string_view key, std::string_view member) {
  return Count(n, db.ZScore(key, member));
}

Status ObjZremRangeByScore(int64_t* n, RedisDataer& db, std::string_view key, int64_t min,
                           int64_t max) {
  return Count(n, db.ZRemRangeByScore(key, min, max));
}

// Shares its command with GoZrange and adds only the replacement of ref, so a change to one form
// reaches the other.
Status ObjZrange(std::vector<ScorePair>& ref, RedisDataer& db, std::string_view key, int64_t start,
                 int64_t stop) {
  return Replace(ref, GoZrange(db, key, start, stop));
}

Result<std::vector<ScorePair>> GoZrange(RedisDataer& db, std::string_view key, int64_t start,
                                        int64_t stop) {
  return Typed(db.ZRange(key, start, stop));
}

Status ObjZrangebyscore(std::vector<ScorePair>& ref, RedisDataer& db, std::string_view key,
                        int64_t min, int64_t max, int64_t offset, int64_t count) {
  return Replace(ref, GoZrangebyscore(db, key, min, max, offset, count));
}

Result<std::vector<ScorePair>> GoZrangebyscore(RedisDataer& db, std::string_view key, int64_t min,
                                               int64_t max, int64_t offset, int64_t count) {
  return Typed(db.ZRangeByScore(key, min, max, offset, count));
}

Status ObjZclear(int64_t* n, RedisDataer& db, std::string_view key) {
  return Count(n, db.ZClear(key));
}

Status ObjZmclear(int64_t* n, RedisDataer& db, const Texts& keys) {
  return Count(n, db.ZMclear(keys));
}

// The delta comes before the member here and in ZIncrBy, unlike ObjHIncrBy, where the delta is
// last.
Status ObjZincrBy(int64_t* n, RedisDataer& db, std::string_view key, int64_t delta,
                  std::string_view member) {
  return Count(n, db.ZIncrBy(key, delta, member));
}

Status ObjZcard(int64_t* n, RedisDataer& db, std::string_view key) {
  return Count(n, db.ZCard(key));
}

Status ObjZcount(int64_t* n, RedisDataer& db, std::string_view key, int64_t min, int64_t max) {
  if (auto s = Required("ObjZcount", n); !s) return s;
  return Count(n, db.ZCount(key, min, max));
}

Status ObjZrank(int64_t* n, RedisDataer& db, std::string_view key, std::string_view member) {
  if (auto s = Required("ObjZrank", n); !s) return s;
  return Count(n, db.ZRank(key, member));
}

Status ObjZrevrange(std::vector<ScorePair>& ref, RedisDataer& db, std::string_view key,
                    int64_t start, int64_t stop) {
  return Replace(ref, Typed(db.ZRevRange(key, start, stop)));
}

Status ObjZrevrangebyscore(std::vector<ScorePair>& ref, RedisDataer& db, std::string_view key,
                           int64_t min, int64_t max, int64_t offset, int64_t count) {
  return Replace(ref, Typed(db.ZRevRangeByScore(key, min, max, offset, count)));
}

Status ObjSadd(int64_t* n, RedisDataer& db, std::string_view key, const Texts& members) {
  return Count(n, db.SAdd(key, members));
}

Status ObjScard(int64_t* n, RedisDataer& db, std::string_view key) {
  if (auto s = Required("ObjScard", n); !s) return s;
  return Count(n, db.SCard(key));
}

Status ObjSclear(int64_t* n, RedisDataer& db, std::string_view key) {
  return Count(n, db.SClear(key));
}

Status ObjSmclear(int64_t* n, RedisDataer& db, const Texts& keys) {
  return Count(n, db.SMclear(keys));
}

Status ObjSismember(int64_t* n, RedisDataer& db, std::string_view key, std::string_view member) {
  if (auto s = Required("ObjSismember", n); !s) return s;
  return Count(n, db.SIsMember(key, member));
}

Status ObjSmembers(Texts& ref, RedisDataer& db, std::string_view key) {
  return Replace(ref, db.SMembers(key));
}

Result<Texts> GoSmembers(RedisDataer& db, std::string_view key) { return db.SMembers(key); }

// Takes a single member and wraps it into a one-element list, because SRem works on lists. The
// copy is needed since the list holds owned strings.
Status ObjSrem(int64_t* n, RedisDataer& db, std::string_view key, std::string_view member) {
  return Count(n, db.SRem(key, {std::string(member)}));
}

// Keep the order of keys: a set difference starts from the first set and takes the others away.
Status ObjSdiff(Texts& ref, RedisDataer& db, const Texts& keys) {
  return Replace(ref, db.SDiff(keys));
}

Status ObjSinter(Texts& ref, RedisDataer& db, const Texts& keys) {
  return Replace(ref, db.SInter(keys));
}

Status ObjSunion(Texts& ref, RedisDataer& db, const Texts& keys) {
  return Replace(ref, db.SUnion(keys));
}

namespace {
// RE2 matches nothing at a byte that starts no UTF-8 sequence; such a byte is read as one
// U+FFFD, as the text decoders do, so that "." and ".*" take it too.
bool Matches(std::string_view key, const RE2& re) {
  // A valid key is matched in place; only a broken one is copied and repaired. The match is
  // unanchored, so "5" finds "k5" unless the pattern has its own ^ and $.
  if (pub::utf8::Valid(key)) return RE2::PartialMatch(key, re);
  return RE2::PartialMatch(pub::utf8::ToValid(key), re);
}
}  // namespace

Status ObjScan(Texts& ref, RedisDataer& db, std::string_view start, std::string_view pattern,
               int64_t count, bool inclusive, dbpub::DataType type) {
  // The length is passed along, so the pattern needs no terminating zero. Quiet keeps RE2 from
  // logging a bad pattern, which the check below reports instead.
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet);
  // Checked before the first Scan, so a pattern such as "(" fails without reaching the database.
  if (!re.ok())
    return pub::Fail(pub::Errorf("error parsing regexp: %s: `%s`", re.error(), pattern));
  // The loop below compares against count too, so a raw 0 would end it before the first pass.
  if (count < 1) count = 10;  // as Scan itself reads it
  // An owned copy, since the position moves on after each page while start is only a view.
  std::string from(start);
  // Entries that ref held on entry count towards the limit. Pages are never cut, so the result can
  // exceed count: with one old entry and count 2, a page of two matches gives three.
  while (int64_t(ref.size()) < count) {
    auto keys = db.Scan(type, from, count, inclusive, "");
    // Matches from earlier pages stay in ref when a later Scan fails.
    if (!keys) return pub::Fail(keys.error());
    // Only an empty page ends the scan, not a short one. Five keys with count 2 and one match take
    // four passes: two keys, two keys, one key, none.
    if (keys->empty()) break;
    // The filter works on the untouched reply, and the key is stored with its original bytes even
    // if a repaired copy was matched.
    for (const auto& k : *keys)
      if (Matches(k, re)) ref.push_back(k);
    // Continues from the last key read, matched or not. Using the last match instead would read a
    // page without matches over and over.
    from = keys->back();
    // The caller's choice holds for the first page only; later pages must skip their start key, or
    // it would be returned twice.
    inclusive = false;
  }
  return {};
}

// Runs one HScan without a loop or a regular expression. The match text is handed to the database
// and moves to the end of the argument list, after count and inclusive.
Status ObjHscan(std::vector<FVPair>& ref, RedisDataer& db, std::string_view key,
                std::string_view start, std::string_view match, int64_t count, bool inclusive) {
  return PairsInto(ref, db.HScan(key, start, count, inclusive, match));
}

// Same argument shuffle as ObjHscan, with HRevScan as the command.
Status ObjHrevscan(std::vector<FVPair>& ref, RedisDataer& db, std::string_view key,
                   std::string_view start, std::string_view match, int64_t count, bool inclusive) {
  return PairsInto(ref, db.HRevScan(key, start, count, inclusive, match));
}

// The status becomes the error of the result, so the 0 that a failed command leaves in n never
// reaches the caller.
Result<int64_t> GoHdel(RedisDataer& db, std::string_view key, const Texts& fields) {
  int64_t n = 0;
  if (auto s = ObjHdel(&n, db, key, fields); !s) return pub::Fail(s.error());
  return n;
}

Result<std::vector<FVPair>> GoHgetall(RedisDataer& db, std::string_view key) {
  std::vector<FVPair> out;
  if (auto s = ObjHgetall(out, db, key); !s) return pub::Fail(s.error());
  return out;
}

// Starts from an empty list, so count applies to new matches alone. Keys collected before a
// failure are dropped, unlike in ObjScan.
Result<Texts> GoScan(RedisDataer& db, std::string_view start, std::string_view pattern,
                     int64_t count, bool inclusive, dbpub::DataType type) {
  Texts out;
  if (auto s = ObjScan(out, db, start, pattern, count, inclusive, type); !s)
    return pub::Fail(s.error());
  return out;
}

Result<int64_t> GoScard(RedisDataer& db, std::string_view key) { return db.SCard(key); }

// Any nonzero reply means membership, so a database answering 7 instead of 1 still gives true.
Result<bool> GoSismember(RedisDataer& db, std::string_view key, std::string_view member) {
  auto r = db.SIsMember(key, member);
  if (!r) return pub::Fail(r.error());
  return *r != 0;
}

Result<int64_t> GoSrem(RedisDataer& db, std::string_view key, std::string_view member) {
  return db.SRem(key, {std::string(member)});
}

Result<int64_t> GoZincrBy(RedisDataer& db, std::string_view key, int64_t delta,
                          std::string_view member) {
  return db.ZIncrBy(key, delta, member);
}

Result<int64_t> GoZscore(RedisDataer& db, std::string_view key, std::string_view member) {
  return db.ZScore(key, member);
}

}  // namespace tavmira::api
