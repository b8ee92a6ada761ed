// Node records in the system database: address groups with their time, online and offline
// scores with the back-off of offline checks, and gateways.
#include "tnet/records.h"

#include <ctime>

#include "pub/format.h"
#include "pub/json.h"
#include "tnet/addr.h"
#include "tnet/logger.h"

namespace tavmira::tnet {

namespace {

int64_t UnixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

SysTime FromUnix(int64_t s) { return SysTime(std::chrono::seconds(s)); }

// An empty value counts as no record and gives an empty list, while a failed read or bad JSON
// comes back as an error.
Result<RAddrs> ReadRecord(const std::string& id, api::RedisDataer& db) {
  auto v = db.HGet(kNet2Ips, id);
  if (!v) return pub::Fail(v.error());
  RAddrs out;
  if (v->empty()) return out;
  if (auto s = pub::FromJson(*v, out); !s) return pub::Fail(s.error());
  return out;
}

}  // namespace

// The names come from fixed tables, so the locale can't change the text that ParseHttpDate
// compares against.
std::string HttpDate(SysTime t) {
  std::time_t tt = std::time_t(UnixSeconds(t));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return pub::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                      months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<SysTime> ParseHttpDate(std::string_view s) {
  std::string text(s);
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  std::time_t t = timegm(&tm);
  // strptime and timegm accept more than HttpDate writes, so the result is printed again and
  // compared. "Tue, 14 Dec 2026 09:38:05 GMT" comes back with "Mon" and is refused.
  if (HttpDate(FromUnix(t)) != text) return std::nullopt;  // only the exact form
  return FromUnix(t);
}

Result<bool> addrsIsModify(const std::string& id, const RAddrs& addrs, api::RedisDataer& db) {
  auto stored = ReadRecord(id, db);
  if (!stored) return pub::Fail(stored.error());
  // The extra item is the time that updateAddrs appends. It is left out of the comparison, and a
  // missing record (size 0) counts as changed.
  if (stored->size() != addrs.size() + 1) return true;
  for (size_t i = 0; i < addrs.size(); i++)
    if ((*stored)[i] != addrs[i]) return true;
  return false;
}

Status updateAddrs(const std::string& id, const std::optional<RAddrs>& addrs,
                   api::RedisDataer& db) {
  if (!addrs) {
    // Both deletions run before either result is checked, so a failure of the first does not keep
    // the second from being tried.
    auto d = db.HDel(kNet2Ips, {id});
    auto z = db.ZRem(kNodeUpdate, {id});
    if (!d) return pub::Fail(d.error());
    if (!z) return pub::Fail(z.error());
    return {};
  }
  auto changed = addrsIsModify(id, *addrs, db);
  if (!changed) return pub::Fail(changed.error());
  // An unchanged list is not written again, which keeps the stored time that of the last change;
  // the online score below is refreshed either way.
  if (*changed) {
    RAddrs rec = *addrs;
    rec.push_back(HttpDate(std::chrono::system_clock::now()));
    auto j = pub::ToJson(rec);
    if (!j) return pub::Fail(j.error());
    if (auto w = db.HSet(kNet2Ips, id, *j); !w) return pub::Fail(w.error());
  }
  return updateNodeOnlineTime(id, db);
}

Result<StoredAddrs> getAddrsFromDbExt(const std::string& id, api::RedisDataer& db) {
  StoredAddrs out;
  auto rec = ReadRecord(id, db);
  if (!rec) return pub::Fail(rec.error());
  // Time stays at the Unix epoch here, unlike the 2019 date given to a record without a time.
  if (rec->empty()) return out;
  if (auto t = ParseHttpDate(rec->back())) {
    out.Time = *t;
    rec->pop_back();
  } else {
    out.Time = FromUnix(1546300800);  // 2019-01-01 00:00:00 UTC
  }
  out.Addrs = std::move(*rec);
  return out;
}

// A read error also ends as an empty string, so callers can't tell it from a missing record.
std::string getNodeIP(const std::string& id, api::RedisDataer& db) {
  auto r = getAddrsFromDbExt(id, db);
  if (!r || r->Addrs.empty()) return {};
  return r->Addrs[0];
}

std::string getExtAddress(const std::string& id, api::RedisDataer& db) {
  for (const auto& a : Ips2Addrs(getNodeIP(id, db)))
    if (!a.empty() && isInternetAddr(a)) return a;
  return {};
}

Status updateNodeOnlineTime(const std::string& id, api::RedisDataer& db) {
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // The floor of 1 keeps the score out of the offline range (below 1) even if the clock stands
  // before 1970.
  auto r = db.ZAdd(kNodeUpdate, {api::dbpub::ScorePair{std::max<int64_t>(now, 1), id}});
  if (!r) return pub::Fail(r.error());
  return {};
}

Result<int64_t> calcOfflineRetry(const std::string& id, api::RedisDataer& db) {
  auto s = db.ZScore(kNodeUpdate, id);
  if (!s) {
    // The miss is known only by its text, so this string must match the one the database layer
    // returns; otherwise an unknown node would count as a read error.
    if (s.error().Error_() == "zset score miss") return 1;
    return pub::Fail(s.error());
  }
  // The low three decimal digits hold the retry: -8000000000003 gives 3, so the next is 4. A
  // stored 999 gives 1000, the largest value calcOfflineScoreByRetry accepts.
  if (*s < 1) return (-*s) % 1000 + 1;
  return 0;
}

int64_t OfflineWait(int64_t retry) {
  // Retry 0 waits 900 s and retry 10 waits 921600 s. Negative values are raised to 0 because a
  // negative shift is undefined.
  if (retry <= 10) return int64_t(900) << std::max<int64_t>(retry, 0);
  return 2592000;
}

int64_t calcOfflineScoreByRetryAndTime(int64_t retry, int64_t unixSeconds) {
  // The cap at 999 keeps the retry from spilling into the seconds. Unix time 1660988800 with retry
  // 3 gives -8000000000 * 1000 - 3 = -8000000000003.
  return (unixSeconds - OfflineScoreBase) * 1000 - std::min<int64_t>(retry, 999);
}

Result<int64_t> calcOfflineScoreByRetry(int64_t retry, SysTime now) {
  if (retry < 0 || retry > 1000)
    return pub::Fail(pub::Errorf("getScore retry too large or too small %d", retry));
  return calcOfflineScoreByRetryAndTime(retry, UnixSeconds(now) + OfflineWait(retry));
}

// Truncation drops the retry digits of a negative score: -8000000000003 / 1000 is -8000000000,
// which gives back 1660988800. Rounding down would land a second early.
int64_t getUnixTimeFromScore(int64_t score) { return OfflineScoreBase + score / 1000; }

Status updateOfflineNode(const std::string& id, api::RedisDataer& db) {
  auto retry = calcOfflineRetry(id, db);
  // After a failed read the back-off starts again at 900 s, so the node still gets a next check. A
  // node last seen online also starts at 0, then goes to 1, 2 and so on with each further call.
  auto score = calcOfflineScoreByRetry(retry ? *retry : 0);
  if (!score) return pub::Fail(score.error());
  auto r = db.ZAdd(kNodeUpdate, {api::dbpub::ScorePair{*score, id}});
  if (!r) return pub::Fail(r.error());
  return {};
}

Result<std::vector<OfflineNodeInfo>> getOfflineNodeinfo(api::RedisDataer& db) {
  // The upper bound 0 takes in the offline scores only. Entries whose check is still ahead are
  // included, so the caller has to compare CheckTime.
  auto r = db.ZRangeByScore(kNodeUpdate, INT64_MIN, 0, 0, -1);
  if (!r) return pub::Fail(r.error());
  std::vector<OfflineNodeInfo> out;
  for (const auto& p : *r)
    out.push_back({p.Member, (-p.Score) % 1000, FromUnix(getUnixTimeFromScore(p.Score))});
  return out;
}

Status addGateway(const std::string& id, const std::string& addr, api::RedisDataer& db) {
  if (auto r = db.SAdd(kGateway, {id}); !r) {
    Log().Error("addGageway err=%s", r.error().Error_());
    return pub::Fail(r.error());
  }
  // Read for the debug log only; a failure here does not stop the gateway from being stored.
  auto all = db.SMembers(kGateway);
  if (all) Log().Debug("gateway %v", *all);
  return updateAddrs(id, RAddrs{addr}, db);
}

}  // namespace tavmira::tnet
