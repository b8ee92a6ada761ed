// LAN presence: day records of devices by MAC address in the system database, their
// conversion from the older day hash, the queries and routes on them, the followers of
// presence changes and the capture switch. The ARP watcher and the detector are in arp.h and
// detector.h.
//
// Storage (keys of the system database):
//   "MacInfo" + YYYYMMDD          older day hash: field hhmmss + MAC, value a JSON number
//   "StateOfMac" + date + MAC     list of JSON strings "%d;%d" (Unix seconds; state)
//   "MacOfDay" + date             set of the MACs that have a list that day (raw members)
// Dates and times of day are those of the server's local zone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/redis.h"
#include "api/types.h"
#include "platform/value/record.h"
#include "platform/value/value.h"
#include "pub/err.h"
#include "pub/format.h"

namespace tavmira::log {
class Logger;
}

namespace tavmira::dorvet {

namespace pv = platform::value;
using pub::Error;
using pub::Result;
using pub::Status;
using Texts = std::vector<std::string>;

inline constexpr int STAT_OUT = 0;
inline constexpr int STAT_IN = 1;

// ---- package logger ----

// Every level is written (MyLogger: to standard output, one line per message).
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Logv(int level, std::string_view format, std::span<const pv::Value> args) = 0;

  template <class... A>
  void Debug(std::string_view f, const A&... a) {
    Emit(1, f, a...);
  }
  template <class... A>
  void Error(std::string_view f, const A&... a) {
    Emit(4, f, a...);
  }
  template <class... A>
  void Info(std::string_view f, const A&... a) {
    Emit(2, f, a...);
  }

 private:
  template <class... A>
  void Emit(int level, std::string_view f, const A&... a) {
    if constexpr (sizeof...(A) == 0) {
      Logv(level, f, {});
    } else {
      const pv::Value args[] = {pub::fmtdetail::ArgValue(a)...};
      Logv(level, f, args);
    }
  }
};

class MyLogger final : public Logger {
 public:
  void Logv(int level, std::string_view format, std::span<const pv::Value> args) override;
};

// The package's logger (MyLogger until replaced); SetLogger(nullptr) restores MyLogger.
std::shared_ptr<Logger> Log();
void SetLogger(std::shared_ptr<Logger> l);

// ---- times ----

// t in the server's local zone (offset and zone name of that moment).
pv::Time LocalTime(int64_t unixSeconds);
// YYYYMMDD and hhmmss of t in its own zone.
std::string DateText(const pv::Time& t);
std::string TimeOfDay(const pv::Time& t);
// Today's date in the local zone.
std::string Today();

// ---- records ----

struct MacInfo {
  std::string Tm;  // hhmmss
  std::string Mac;
  int State = 0;
  friend bool operator==(const MacInfo&, const MacInfo&) = default;
};

// One MAC's series of a day; count is internal.
struct MacInfos {
  std::vector<std::string> Tm;
  std::vector<int> State;
  int count = 0;

  // Adds an entry under the series rule: a repeated state is dropped ("out" twice logs
  // "MacInfos.Append STAT_OUT twice"), an "in" at most merge seconds after an "out"
  // replaces that "out".
  void Append(const std::string& tm, int state, int64_t merge);
  void Init(int n);
};

// Decodes one list element "%d;%d": the time of day (local) of the seconds and the state;
// "error value %v" below two parts, non-numbers read 0.
Result<MacInfo> getTmAndStat(std::string_view element);

// The day tracker: which MACs are known to be in today's day set.
class MacPerDay {
 public:
  // Today's date and the members of its day set (a failed read leaves the map empty).
  void InitMacPerDay(api::RedisDataer* db);
  // Rolls to date when it differs, adds the MAC to the day set unless known, counts it.
  Status AppendMac(const std::string& date, const std::string& mac, api::RedisDataer& db);

  // The date held and the MACs known for it, with their counts of records written.
  std::string Day();
  std::map<std::string, uint64_t> Macs();

 private:
  std::mutex lock_;  // guards toDay_ and mapMacs_
  std::string toDay_;
  std::map<std::string, uint64_t> mapMacs_;
};

// Appends one record of (t, state) to the MAC's list of t's date. The MAC enters the day set
// first, so a written list is never missing from it.
Status WriteMacInfo2SystemDbNew(const pv::Time& t, MacPerDay& tracker, api::RedisDataer& db,
                                const std::string& mac, int state);

// Converts the day hash of a date into MAC lists for every MAC that has no list yet, records
// read in the local zone. Malformed records, and MACs whose list cannot be read, are logged
// and skipped; all records of a MAC are parsed before any is written. Nothing is returned but
// success: what is not converted stays readable in the day hash.
Status UpdateNetMacDb(api::RedisDataer& db, const std::string& date, MacPerDay& tracker);
Status UpdateTodayNetMacDb(api::RedisDataer& db, MacPerDay& tracker);

// ---- queries ----

inline constexpr const char* kMacInfoPrefix = "MacInfo";

struct MacOpt {
  int64_t count = 0;
  int64_t merge = 0;
  Texts macs;
};
// "macs=a,b&count=2&merge=600": later parts win, unknown names and parts without "=" are
// ignored, non-numbers read 0.
MacOpt readOpt(std::string_view opt);

// Dates of day hashes from prefix + start on, ascending, at most count (30 below 1).
Texts ReadMacInfoDate(api::RedisDataer& db, std::string_view start, int64_t count,
                      std::string_view prefix);
// Day-hash dates first, then day-set dates that are not among them.
Result<Texts> ReadNetMacInfoDateNew(api::RedisDataer& db, std::string_view start, int64_t count);

// Older form. None when the day hash cannot be read; a date shorter than 8 means today.
std::optional<std::vector<MacInfo>> ReadMacInfoByDate(api::RedisDataer& db, std::string_view date,
                                                      std::string_view start,
                                                      std::string_view prefix);
std::optional<std::vector<MacInfo>> ReadLastMacInfoByDate(api::RedisDataer& db,
                                                          std::string_view date,
                                                          std::string_view start,
                                                          std::string_view prefix);
std::optional<std::vector<MacInfo>> ReadMacInfoByDateAndShow(api::RedisDataer& db,
                                                             std::string_view date,
                                                             std::string_view start,
                                                             std::string_view show,
                                                             std::string_view prefix);
using SeriesMap = std::map<std::string, MacInfos>;
std::optional<SeriesMap> readMacInfo(api::RedisDataer& db, int64_t count, int64_t merge,
                                     std::string_view date, std::string_view start,
                                     const Texts& macs, std::string_view prefix);
std::optional<SeriesMap> ReadMacInfoByOpt(api::RedisDataer& db, std::string_view date,
                                          std::string_view start, std::string_view opt,
                                          std::string_view prefix);

// Newer form.
Result<std::optional<MacInfos>> ReadNetMacInfoByMac(api::RedisDataer& db, const std::string& mac,
                                                    std::string_view date, std::string_view start,
                                                    int64_t count, int64_t merge);
Result<Texts> getDefaultMacs(api::RedisDataer& db, std::string_view date);
Result<SeriesMap> ReadNetMacInfoByMacs(api::RedisDataer& db, const Texts& macs,
                                       std::string_view date, std::string_view start, int64_t count,
                                       int64_t merge);
Result<SeriesMap> ReadNetMacInfoByOpt(api::RedisDataer& db, std::string_view date,
                                      std::string_view start, std::string_view opt);
Result<std::vector<MacInfo>> ReadLastMacInfoByDateNew(api::RedisDataer& db, std::string_view date);
Result<std::vector<MacInfo>> ReadMacInfoByDateNew(api::RedisDataer& db, std::string_view date,
                                                  std::string_view start);
Result<std::vector<MacInfo>> ReadMacInfoByDateAndShowNew(api::RedisDataer& db,
                                                         std::string_view date,
                                                         std::string_view start,
                                                         std::string_view show,
                                                         std::string_view prefix);

// ---- routes and variables ----

using Query = std::map<std::string, std::string>;  // first value of each parameter
// The session check of the server (its user id, or code 2 "sid is not safe!").
using SessionCheck = std::function<Result<std::string>(const std::string& sid)>;

// At most this many dates are listed per query.
inline constexpr int64_t kMaxDateCount = 1000;
// The integer at the beginning of a text (0 when none), capped at kMaxDateCount.
int64_t DateCount(std::string_view text);

// Reply bodies (one JSON value and "\n") of "/getmacinfo" and "/getmacinfodate"; the handler
// adds "Access-Control-Allow-Origin: *" and sends them with status 200. Both need a login
// session in "sid"; without one the body is the check's error text as a JSON string.
std::string actionGetMacInfoByDate(api::RedisDataer& db, const Query& q, const SessionCheck& check);
std::string actionGetMacInfoDate(api::RedisDataer& db, const Query& q, const SessionCheck& check);

// The presence variables "macinfo", "macinfodate", "macinfobyopt", "onlinedevice" and
// "capturemac"; the caller runs its session check first.
bool IsPresenceVar(std::string_view name);
Result<pv::Value> GetPresenceVar(api::RedisDataer& db, std::string_view name, const Texts& args);

// ---- followers and the capture switch ----

struct DorvetEvent {
  std::string HardwareAddr;
  int Stat = 0;
  friend bool operator==(const DorvetEvent&, const DorvetEvent&) = default;
};

using SendMessage = std::function<Status(const api::Message&)>;

class UserOfMacInfo {
 public:
  ~UserOfMacInfo();
  void AddID(const std::string& id);
  void DelID(const std::string& id);
  // Sends each follower a copy with its own To; a follower whose delivery fails is removed by
  // a task of its own once the series is done. Always succeeds.
  Status Info(const api::Message& msg, const SendMessage& send);
  Texts Ids();
  // Waits for the removals started so far.
  void Flush();

 private:
  std::mutex lock_;  // guards userId_
  Texts userId_;
  std::mutex taskMu_;  // guards removers_
  std::vector<std::jthread> removers_;
};

// The presence message of one change to every follower: From the node id, Data a MacInfo.
Status WriteMacInfo2Monitor(UserOfMacInfo& followers, const pv::Time& tm, const DorvetEvent& ev,
                            const std::string& text, const std::string& ownerID,
                            const SendMessage& send);

// "stop" writes false to "SysVar"/"CaptureMac"; "start" is "Can not start"; else ErrArgs.
Status CaptureMacService(std::string_view arg, api::RedisDataer& db);
bool CanRunDot11Capture();
Result<bool> ReadCaptureMac(api::RedisDataer& db);

// ---- the server's presence task ----

// "StartCheckMac()" at Info through the server's logger.
void StartCheckMac(log::Logger& serverLog);
// Once per pass: "service checkmac skip" when noStart lists "checkmac", else StartCheckMac.
void RunCheckMac(const Texts& noStart, log::Logger& serverLog);

}  // namespace tavmira::dorvet

template <>
struct tavmira::platform::value::Describe<tavmira::dorvet::MacInfo> {
  static constexpr const char* name = "MacInfo";
  static constexpr auto fields = std::make_tuple(Field("Tm", &tavmira::dorvet::MacInfo::Tm),
                                                 Field("Mac", &tavmira::dorvet::MacInfo::Mac),
                                                 Field("State", &tavmira::dorvet::MacInfo::State));
};
template <>
struct tavmira::platform::value::Describe<tavmira::dorvet::MacInfos> {
  static constexpr const char* name = "MacInfos";
  static constexpr auto fields = std::make_tuple(Field("Tm", &tavmira::dorvet::MacInfos::Tm),
                                                 Field("State", &tavmira::dorvet::MacInfos::State));
};
