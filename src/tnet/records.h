// What the node network remembers of other nodes in the system database: each node's address
// groups with the time of their last change ("\006net2ips"), one sorted set that is both the
// list of online nodes and the schedule of offline checks ("\006nodeupdate"), and the set of
// gateways ("\006gateway").
//
// Scores of "\006nodeupdate": online = the time last seen in ns (>= 1); offline =
// (next check - OfflineScoreBase) s * 1000 - min(retry, 999), always below 1 before the base,
// so offline entries sort first by their next check, then online ones from the longest unseen.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/redis.h"
#include "pub/err.h"

namespace tavmira::tnet {

using pub::Result;
using pub::Status;
using SysTime = std::chrono::system_clock::time_point;

inline constexpr std::string_view kNet2Ips = "\006net2ips";
inline constexpr std::string_view kNodeUpdate = "\006nodeupdate";
inline constexpr std::string_view kGateway = "\006gateway";
// 2276-02-23 00:00:00 UTC.
inline constexpr int64_t OfflineScoreBase = 9660988800;

// A node's address groups: group 0 its own list, each later one a gateway's list.
using RAddrs = std::vector<std::string>;

struct OfflineNodeInfo {
  std::string Id;
  int64_t Retry = 0;
  SysTime CheckTime;
};

// The HTTP date of t in UTC ("Mon, 14 Dec 2026 09:38:05 GMT"); nullopt when s is none.
std::string HttpDate(SysTime t);
std::optional<SysTime> ParseHttpDate(std::string_view s);

// ---- address records ----

// No list: deletes the record and the node's score. A list: stored with the time when it
// differs from the stored one, then the node is online now.
Status updateAddrs(const std::string& id, const std::optional<RAddrs>& addrs, api::RedisDataer& db);
// Unchanged exactly when the stored record is the list followed by one more item.
Result<bool> addrsIsModify(const std::string& id, const RAddrs& addrs, api::RedisDataer& db);
struct StoredAddrs {
  SysTime Time;
  RAddrs Addrs;
};
// The stored groups and their time; a last item that is no HTTP date gives the whole list
// and 2019-01-01 UTC; a missing record gives no groups and no error.
Result<StoredAddrs> getAddrsFromDbExt(const std::string& id, api::RedisDataer& db);
// Group 0, or empty.
std::string getNodeIP(const std::string& id, api::RedisDataer& db);
// The first public item of group 0, or empty.
std::string getExtAddress(const std::string& id, api::RedisDataer& db);

// ---- online and offline ----

Status updateNodeOnlineTime(const std::string& id, api::RedisDataer& db);
// No score: 1 ("zset score miss"); an offline score: its retry + 1; online: 0. Another read
// error comes back as it is (the caller counts it as 0).
Result<int64_t> calcOfflineRetry(const std::string& id, api::RedisDataer& db);
// 900 s * 2^retry up to retry 10, then 30 days.
int64_t OfflineWait(int64_t retry);
// The score of a next check now + the wait; "getScore retry too large or too small %d" for a
// retry outside 0..1000.
Result<int64_t> calcOfflineScoreByRetry(int64_t retry,
                                        SysTime now = std::chrono::system_clock::now());
int64_t calcOfflineScoreByRetryAndTime(int64_t retry, int64_t unixSeconds);
// The next check of an offline score, in Unix seconds (truncating toward zero).
int64_t getUnixTimeFromScore(int64_t score);
Status updateOfflineNode(const std::string& id, api::RedisDataer& db);
Result<std::vector<OfflineNodeInfo>> getOfflineNodeinfo(api::RedisDataer& db);

// ---- gateways ----

// Adds the gateway to "\006gateway" and stores its one group, the address.
Status addGateway(const std::string& id, const std::string& addr, api::RedisDataer& db);

}  // namespace tavmira::tnet
