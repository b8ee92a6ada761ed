// Presence records: the package logger, local times, the series rule, the day tracker, the
// record writer and the start-up conversion of the older day hash.
#include <ctime>
#include <set>

#include "api/adapters.h"
#include "dorvet/dorvet.h"
#include "log/log.h"
#include "pub/stdout.h"
#include "pub/timefmt.h"

namespace tavmira::dorvet {

// ---- logger ----

void MyLogger::Logv(int, std::string_view format, std::span<const pv::Value> args) {
  std::string line = pub::SprintfValues(format, args);
  line += '\n';
  pub::StdoutNow(line);
}

namespace {
std::mutex logMu;  // guards current
std::shared_ptr<Logger>& current() {
  static std::shared_ptr<Logger> l = std::make_shared<MyLogger>();
  return l;
}
}  // namespace

std::shared_ptr<Logger> Log() {
  std::lock_guard g(logMu);
  return current();
}

void SetLogger(std::shared_ptr<Logger> l) {
  std::lock_guard g(logMu);
  current() = l ? std::move(l) : std::make_shared<MyLogger>();
}

// ---- times ----

pv::Time LocalTime(int64_t unixSeconds) {
  pv::Time t;
  t.Unix = unixSeconds;
  time_t tt = time_t(unixSeconds);
  struct tm tm {};
  if (localtime_r(&tt, &tm)) {
    t.Offset = int32_t(tm.tm_gmtoff);
    t.Zone = tm.tm_zone ? tm.tm_zone : "";
    if (t.Offset == 0 && t.Zone == "UTC") t.Zone.clear();
  }
  return t;
}

std::string DateText(const pv::Time& t) {
  auto c = pub::timefmt::ToCivil(t);
  return pub::Sprintf("%04d%02d%02d", c.year, c.month, c.day);
}

std::string TimeOfDay(const pv::Time& t) {
  auto c = pub::timefmt::ToCivil(t);
  return pub::Sprintf("%02d%02d%02d", c.hour, c.min, c.sec);
}

std::string Today() { return DateText(LocalTime(int64_t(std::time(nullptr)))); }

// ---- series ----

namespace {

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}
int num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Seconds of a clock time hhmmss counted from the first day of year 0, as a time of day is
// read; a text that does not read is midnight of year 1 (366 days later).
int64_t clockSeconds(std::string_view t) {
  constexpr int64_t kYear1 = 366 * 86400;
  // the hour may have one digit; minutes and seconds have two
  size_t h = (t.size() >= 2 && t[1] >= '0' && t[1] <= '9') ? 2 : 1;
  if (t.size() != h + 4 || !digits(t)) return kYear1;
  int hh = num(t.substr(0, h)), mm = num(t.substr(h, 2)), ss = num(t.substr(h + 2, 2));
  if (hh > 23 || mm > 59 || ss > 59) return kYear1;
  return hh * 3600 + mm * 60 + ss;
}

// A signed decimal of the whole text, 0 when it is none (or out of range).
int64_t atoiOr0(std::string_view s) {
  if (s.empty()) return 0;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size() || !digits(s.substr(i))) return 0;
  if (s.size() - i > 18) return 0;
  int64_t v = 0;
  for (char c : s.substr(i)) v = v * 10 + (c - '0');
  return s[0] == '-' ? -v : v;
}

}  // namespace

void MacInfos::Append(const std::string& tm, int state, int64_t merge) {
  if (count == 0) {
    Tm.push_back(tm);
    State.push_back(state);
    count++;
    return;
  }
  const std::string& t0 = Tm.back();
  int s0 = State.back();
  if (state == STAT_IN) {
    if (s0 == STAT_IN) return;
    if (clockSeconds(tm) - clockSeconds(t0) <= merge) {
      Tm.back() = tm;
      State.back() = STAT_IN;
      return;
    }
  } else if (s0 == STAT_OUT) {
    Log()->Error("MacInfos.Append STAT_OUT twice");
    return;
  }
  Tm.push_back(tm);
  State.push_back(state);
  count++;
}

void MacInfos::Init(int n) {
  Tm.clear();
  State.clear();
  count = 0;
  if (n > 0) {
    Tm.reserve(size_t(n));
    State.reserve(size_t(n));
  }
}

Result<MacInfo> getTmAndStat(std::string_view element) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  for (;;) {
    size_t j = element.find(';', i);
    parts.push_back(element.substr(i, j == std::string_view::npos ? j : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (parts.size() < 2) return pub::FailText(pub::Sprintf("error value %v", element));
  MacInfo m;
  m.Tm = TimeOfDay(LocalTime(atoiOr0(parts[0])));
  int64_t st = atoiOr0(parts[1]);
  m.State = (st > INT32_MAX || st < INT32_MIN) ? 0 : int(st);
  return m;
}

// ---- the day tracker ----

void MacPerDay::InitMacPerDay(api::RedisDataer* db) {
  std::lock_guard g(lock_);
  toDay_ = Today();
  mapMacs_.clear();
  if (!db) return;
  auto members = api::GoSmembers(*db, "MacOfDay" + toDay_);
  if (!members) return;
  for (const auto& m : *members) mapMacs_[m] = 0;
}

Status MacPerDay::AppendMac(const std::string& date, const std::string& mac, api::RedisDataer& db) {
  std::lock_guard g(lock_);
  if (date != toDay_) {
    mapMacs_.clear();
    toDay_ = date;
  }
  auto it = mapMacs_.find(mac);
  if (it == mapMacs_.end()) {
    if (auto st = api::ObjSadd(nullptr, db, "MacOfDay" + date, {mac}); !st) return st;
    it = mapMacs_.emplace(mac, 0).first;
  }
  it->second++;
  return {};
}

std::string MacPerDay::Day() {
  std::lock_guard g(lock_);
  return toDay_;
}
std::map<std::string, uint64_t> MacPerDay::Macs() {
  std::lock_guard g(lock_);
  return mapMacs_;
}

// ---- writer ----

Status WriteMacInfo2SystemDbNew(const pv::Time& t, MacPerDay& tracker, api::RedisDataer& db,
                                const std::string& mac, int state) {
  std::string date = DateText(t);
  if (auto st = tracker.AppendMac(date, mac, db); !st) {
    Log()->Error("%s", st.error().Error_());
    return st;
  }
  std::vector<pv::Value> el{pv::Value(pub::Sprintf("%d;%d", t.Unix, state))};
  if (auto st = api::ObjRpush(nullptr, db, "StateOfMac" + date + mac, el); !st) {
    Log()->Error("%s", st.error().Error_());
    return st;
  }
  return {};
}

// ---- conversion ----

namespace {

// Unix seconds of the local clock time date + hhmmss, or an error naming the text.
Result<int64_t> localMoment(const std::string& date, const std::string& tm) {
  std::string s = date + tm;
  auto bad = [&] {
    return pub::FailText(
        pub::Sprintf("parsing time %q as \"20060102150405\": cannot parse %q", s, s));
  };
  if (s.size() != 14 || !digits(s)) return bad();
  int y = num(s.substr(0, 4)), mo = num(s.substr(4, 2)), d = num(s.substr(6, 2));
  int h = num(s.substr(8, 2)), mi = num(s.substr(10, 2)), se = num(s.substr(12, 2));
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > days[mo - 1] || h > 23 || mi > 59 || se > 59) return bad();
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return bad();
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = se;
  t.tm_isdst = -1;
  time_t r = mktime(&t);
  if (r == time_t(-1) && !(y == 1969 && mo == 12 && d == 31)) return bad();
  return int64_t(r);
}

}  // namespace

Status UpdateNetMacDb(api::RedisDataer& db, const std::string& date, MacPerDay& tracker) {
  auto recs = ReadMacInfoByDate(db, date, "000000", kMacInfoPrefix);
  if (!recs) return {};
  // MACs in the order they first appear, each with its records in field order
  std::vector<std::string> order;
  std::map<std::string, std::vector<const MacInfo*>> byMac;
  for (const auto& r : *recs) {
    auto& v = byMac[r.Mac];
    if (v.empty()) order.push_back(r.Mac);
    v.push_back(&r);
  }
  for (const auto& mac : order) {
    auto last = db.LIndex("StateOfMac" + date + mac, -1);
    if (!last) {
      // nor could it be written (a MAC too long for a key, say): one damaged record must not
      // keep the server from starting, and the day hash still holds it
      Log()->Error("UpdateNetMacDb %s %s", mac.substr(0, 64), last.error().Error_());
      continue;
    }
    if (!last->empty()) {
      // the MAC has newer records; a malformed one is only reported
      std::string el;
      if (auto st = pub::Json2JsObj2(std::string_view(*last), el); !st)
        Log()->Error("UpdateNetMacDb %s", st.error().Error_());
      else if (auto m = getTmAndStat(el); !m)
        Log()->Error("UpdateNetMacDb %s", m.error().Error_());
      continue;
    }
    std::vector<std::pair<int64_t, int>> moments;
    for (const MacInfo* r : byMac[mac]) {
      auto t = localMoment(date, r->Tm);
      if (!t) {
        Log()->Error("UpdateNetMacDb %s", t.error().Error_());
        continue;
      }
      moments.emplace_back(*t, r->State);
    }
    for (const auto& [t, st] : moments)
      (void)WriteMacInfo2SystemDbNew(LocalTime(t), tracker, db, mac, st);
  }
  return {};
}

Status UpdateTodayNetMacDb(api::RedisDataer& db, MacPerDay& tracker) {
  return UpdateNetMacDb(db, Today(), tracker);
}

// ---- the server's presence task ----

void StartCheckMac(log::Logger& serverLog) { serverLog.Info("StartCheckMac()"); }

void RunCheckMac(const Texts& noStart, log::Logger& serverLog) {
  for (const auto& n : noStart)
    if (n == "checkmac") {
      serverLog.Info("service checkmac skip");
      return;
    }
  StartCheckMac(serverLog);
}

}  // namespace tavmira::dorvet
