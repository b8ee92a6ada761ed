// Presence queries over both storage forms, the two routes and the presence variables.
#include <algorithm>
#include <cmath>
#include <set>

#include "api/adapters.h"
#include "dorvet/detector.h"
#include "dorvet/dorvet.h"
#include "pub/json.h"
#include "pub/store.h"

namespace tavmira::dorvet {

namespace dbpub = mimei::mmdb::dbpub;

namespace {

// Answers presence queries from two storage forms: a hash per day whose fields join time and MAC,
// and a list per MAC and day, with a set naming the MACs of that day. Readers of the first go
// through readDayHash and fromField, and series from the second come from ReadNetMacInfoByMac. The
// routes and GetPresenceVar pick the form, in several cases trying the lists first and the day
// hash when those give nothing, and shape the result as a JSON value. The database is only read
// and no state is kept between calls, so they need no order.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// strconv.Atoi's reading: a whole signed decimal, 0 for anything else.
int64_t atoi0(std::string_view s) {
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  // At most 18 digits are accepted, which keeps the sum below within int64_t; a longer number
  // reads 0. An empty text or a lone sign also returns here, before s[0] is looked at again.
  if (!allDigits(s.substr(i)) || s.size() - i > 18) return 0;
  int64_t v = 0;
  for (char c : s.substr(i)) v = v * 10 + (c - '0');
  return s[0] == '-' ? -v : v;
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part. The
// views point into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

std::string dayOr(std::string_view date) { return date.size() < 8 ? Today() : std::string(date); }

// The state of a day-hash value: a JSON number truncated toward zero, 0 for anything else.
int hashState(std::string_view raw) {
  auto v = pub::Json2JsObj(raw);
  if (!v || !v->IsNumber()) return 0;
  auto f = v->ToFloat();
  // The range is checked before the cast, because converting a double that int cannot hold is
  // undefined. A value of 2.9 gives 2, -2.9 gives -2 and 3000000000 gives 0.
  if (!f || !std::isfinite(*f) || *f > INT32_MAX || *f < INT32_MIN) return 0;
  return int(std::trunc(*f));
}

std::optional<std::vector<dbpub::FVPair>> readDayHash(api::RedisDataer& db, std::string_view date,
                                                      std::string_view prefix) {
  std::string key = std::string(prefix) + dayOr(date);
  auto all = db.HGetAll(key);
  if (!all) {
    Log()->Error("%s", all.error().Error_());
    return std::nullopt;
  }
  return std::move(*all);
}

// The field "083015aabb" becomes time "083015" and MAC "aabb". Callers must pass a field of at
// least 6 characters, as substr(6) throws on a shorter one.
MacInfo fromField(const dbpub::FVPair& p) {
  return MacInfo{p.Field.substr(0, 6), p.Field.substr(6), hashState(p.Value)};
}

}  // namespace

MacOpt readOpt(std::string_view opt) {
  MacOpt o;
  for (auto part : split(opt, '&')) {
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    auto name = part.substr(0, eq);
    auto value = part.substr(eq + 1);
    if (name == "macs") {
      // Cleared first, so a second "macs" part replaces the earlier list instead of adding to it,
      // and an empty one goes back to no MAC filter.
      o.macs.clear();
      for (auto m : split(value, ','))
        if (!m.empty()) o.macs.emplace_back(m);
    } else if (name == "count") {
      o.count = atoi0(value);
    } else if (name == "merge") {
      o.merge = atoi0(value);
    }
  }
  return o;
}

// ---- dates ----

Texts ReadMacInfoDate(api::RedisDataer& db, std::string_view start, int64_t count,
                      std::string_view prefix) {
  if (count < 1) count = 30;
  Texts keys;
  std::string from = std::string(prefix) + std::string(start);
  if (auto st = api::ObjScan(keys, db, from, "^" + std::string(prefix), count, true,
                             dbpub::DataType::HASH);
      !st)
    Log()->Error("%s", st.error().Error_());
  Texts out;
  for (const auto& k : keys) {
    if (int64_t(out.size()) >= count) break;
    // A key shorter than the prefix would make the substr below throw.
    if (k.size() <= 5 || k.size() < prefix.size()) continue;
    out.push_back(k.substr(prefix.size()));
  }
  return out;
}

Result<Texts> ReadNetMacInfoDateNew(api::RedisDataer& db, std::string_view start, int64_t count) {
  if (count < 1) count = 30;
  Texts d = ReadMacInfoDate(db, start, count, kMacInfoPrefix);
  // Day-hash dates come first and may fill the answer alone; the day sets are scanned just for the
  // places left. With count 5 and 3 dates found, 2 more are asked for.
  if (int64_t(d.size()) >= count) return d;
  Texts keys;
  if (auto st = api::ObjScan(keys, db, "MacOfDay" + std::string(start), "^MacOfDay",
                             count - int64_t(d.size()), true, dbpub::DataType::SET);
      !st)
    Log()->Error("%s", st.error().Error_());
  std::set<std::string> have(d.begin(), d.end());
  // The subtraction cannot wrap, since the return above has handled a list that already holds
  // count dates.
  size_t room = size_t(count) - d.size();
  for (const auto& k : keys) {
    if (room == 0) break;
    if (k.size() <= 5 || k.size() < 8) continue;
    std::string date = k.substr(8);
    // A day can have both a hash and a set. The insert fails for a date already listed, which then
    // takes no place from room.
    if (!have.insert(date).second) continue;
    d.push_back(date);
    room--;
  }
  return d;
}

// ---- older form ----

std::optional<std::vector<MacInfo>> ReadMacInfoByDate(api::RedisDataer& db, std::string_view date,
                                                      std::string_view start,
                                                      std::string_view prefix) {
  auto all = readDayHash(db, date, prefix);
  // None means that the hash could not be read, while an empty list means that it was read and no
  // record matched. Callers show the two differently.
  if (!all) return std::nullopt;
  std::vector<MacInfo> out;
  for (const auto& p : *all) {
    // The start is compared as text with the whole field. A record made exactly at the start is
    // kept, because "083000" sorts before "083000" followed by a MAC.
    if (p.Field.size() < 6 || std::string_view(p.Field) < start) continue;
    out.push_back(fromField(p));
  }
  return out;
}

std::optional<std::vector<MacInfo>> ReadLastMacInfoByDate(api::RedisDataer& db,
                                                          std::string_view date,
                                                          std::string_view start,
                                                          std::string_view prefix) {
  auto all = readDayHash(db, date, prefix);
  if (!all) return std::nullopt;
  std::vector<MacInfo> out;
  std::set<std::string> seen;
  // Walking from the back makes the first record met for a MAC its last one in the hash's reply.
  // The result is therefore in reverse order of that reply.
  for (auto it = all->rbegin(); it != all->rend(); ++it) {
    if (it->Field.size() < 6 || std::string_view(it->Field) < start) continue;
    MacInfo m = fromField(*it);
    if (!seen.insert(m.Mac).second) continue;
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<std::vector<MacInfo>> ReadMacInfoByDateAndShow(api::RedisDataer& db,
                                                             std::string_view date,
                                                             std::string_view start,
                                                             std::string_view show,
                                                             std::string_view prefix) {
  if (show == "last") return ReadLastMacInfoByDate(db, date, start, prefix);
  return ReadMacInfoByDate(db, date, start, prefix);
}

std::optional<SeriesMap> readMacInfo(api::RedisDataer& db, int64_t count, int64_t merge,
                                     std::string_view date, std::string_view start,
                                     const Texts& macs, std::string_view prefix) {
  std::set<std::string> wanted(macs.begin(), macs.end());
  auto all = readDayHash(db, date, prefix);
  if (!all) return std::nullopt;
  SeriesMap out;
  int64_t taken = 0;
  for (const auto& p : *all) {
    if (p.Field.size() < 6 || std::string_view(p.Field) < start) continue;
    // The limit counts records from start on, for all MACs together and before the MAC filter.
    // With count 2 and records of a, b and a, asking for a alone gives just its first record. A
    // count of 0 or less sets no limit.
    if (count > 0 && taken >= count) break;
    taken++;
    MacInfo m = fromField(p);
    auto it = out.find(m.Mac);
    if (it == out.end()) {
      // Checked only for a MAC without a series, since one that has a series already passed. An
      // empty filter lets every MAC through.
      if (!wanted.empty() && !wanted.contains(m.Mac)) continue;
      it = out.emplace(m.Mac, MacInfos{}).first;
      it->second.Init(10);
    }
    it->second.Append(m.Tm, m.State, merge);
  }
  return out;
}

std::optional<SeriesMap> ReadMacInfoByOpt(api::RedisDataer& db, std::string_view date,
                                          std::string_view start, std::string_view opt,
                                          std::string_view prefix) {
  MacOpt o = readOpt(opt);
  return readMacInfo(db, o.count, o.merge, date, start, o.macs, prefix);
}

// ---- newer form ----

Result<std::optional<MacInfos>> ReadNetMacInfoByMac(api::RedisDataer& db, const std::string& mac,
                                                    std::string_view date, std::string_view start,
                                                    int64_t count, int64_t) {
  std::string key = "StateOfMac" + std::string(date) + mac;
  // Count 1 reads just the first element of the list and -1 just the last; any other value reads
  // the whole list.
  if (count == 1 || count == -1) {
    std::string el;
    if (auto st = api::ObjLindex(el, db, key, count == 1 ? 0 : -1); !st) {
      Log()->Error("ReadNetMacInfoByMac %s", st.error().Error_());
      return pub::Fail(st.error());
    }
    if (el.empty()) return std::optional<MacInfos>();
    auto m = getTmAndStat(el);
    if (!m) {
      Log()->Error("ReadNetMacInfoByMac 2 %s", m.error().Error_());
      return pub::Fail(m.error());
    }
    // The one element is tested against start and no other is tried, so the result is none even if
    // other elements of the list would match.
    if (std::string_view(m->Tm) < start) return std::optional<MacInfos>();
    MacInfos s;
    s.Append(m->Tm, m->State, 0);
    return std::optional<MacInfos>(std::move(s));
  }
  std::vector<std::string> els;
  if (auto st = api::ObjLrange(els, db, key, 0, -1); !st) return pub::Fail(st.error());
  MacInfos s;
  for (const auto& el : els) {
    auto m = getTmAndStat(el);
    // One element that cannot be decoded fails the whole read, and the entries gathered so far are
    // dropped.
    if (!m) return pub::Fail(m.error());
    if (std::string_view(m->Tm) < start) continue;
    s.Append(m->Tm, m->State, 0);
  }
  return std::optional<MacInfos>(std::move(s));
}

Result<Texts> getDefaultMacs(api::RedisDataer& db, std::string_view date) {
  return api::GoSmembers(db, "MacOfDay" + std::string(date));
}

Result<SeriesMap> ReadNetMacInfoByMacs(api::RedisDataer& db, const Texts& macs,
                                       std::string_view date, std::string_view start, int64_t count,
                                       int64_t merge) {
  Texts list = macs;
  // An empty request stands for every MAC in the day set. The first MAC that cannot be read ends
  // the query with its error.
  if (list.empty()) {
    auto d = getDefaultMacs(db, date);
    if (!d) return pub::Fail(d.error());
    list = std::move(*d);
  }
  SeriesMap out;
  for (const auto& mac : list) {
    auto s = ReadNetMacInfoByMac(db, mac, date, start, count, merge);
    if (!s) return pub::Fail(s.error());
    // A list with nothing from start on comes back as a series with count 0, not as none, so both
    // are tested. Such MACs get no entry in the map.
    if (*s && (*s)->count > 0) out[mac] = std::move(**s);
  }
  return out;
}

Result<SeriesMap> ReadNetMacInfoByOpt(api::RedisDataer& db, std::string_view date,
                                      std::string_view start, std::string_view opt) {
  MacOpt o = readOpt(opt);
  // An empty start becomes "0", which sorts before any six-digit time, so nothing is filtered out.
  return ReadNetMacInfoByMacs(db, o.macs, date, start.empty() ? "0" : start, o.count, o.merge);
}

Result<std::vector<MacInfo>> ReadLastMacInfoByDateNew(api::RedisDataer& db, std::string_view date) {
  Log()->Info("ReadLastMacInfoByDateNew %s", date);
  auto macs = getDefaultMacs(db, date);
  if (!macs) return pub::Fail(macs.error());
  std::vector<MacInfo> out;
  for (const auto& mac : *macs) {
    auto s = ReadNetMacInfoByMac(db, mac, date, "", -1, 0);
    if (!s) return pub::Fail(s.error());
    // With -1 the series holds at most the list's last element, so its entry is at index 0.
    if (*s && (*s)->count > 0) out.push_back(MacInfo{(*s)->Tm[0], mac, (*s)->State[0]});
  }
  Log()->Info("ReadLastMacInfoByDateNew %s %d", date, 0);
  return out;
}

Result<std::vector<MacInfo>> ReadMacInfoByDateNew(api::RedisDataer& db, std::string_view date,
                                                  std::string_view start) {
  Log()->Info("ReadMacInfoByDateNew %s", date);
  // These options name no MACs and set count to 0, so all lists of the day are read in full.
  auto m = ReadNetMacInfoByOpt(db, date, start, "count=0");
  if (!m) return pub::Fail(m.error());
  std::vector<MacInfo> out;
  // Records come out grouped by MAC in key order, not in order of time. With a at 080000 and
  // 120000 and b at 090000, the record of b is last.
  for (const auto& [mac, s] : *m)
    for (size_t i = 0; i < s.Tm.size(); i++) out.push_back(MacInfo{s.Tm[i], mac, s.State[i]});
  Log()->Info("ReadMacInfoByDateNew %s %d", date, 0);
  return out;
}

Result<std::vector<MacInfo>> ReadMacInfoByDateAndShowNew(api::RedisDataer& db,
                                                         std::string_view date,
                                                         std::string_view start,
                                                         std::string_view show, std::string_view) {
  std::string day = dayOr(date);
  if (show == "last") return ReadLastMacInfoByDateNew(db, day);
  return ReadMacInfoByDateNew(db, day, start);
}

// ---- routes and variables ----

namespace {

// Lists built by appending are null when they hold nothing.
pv::Value listValue(const std::vector<MacInfo>& l) {
  if (l.empty()) return pv::Value();
  return pv::ToValue(l);
}
// Unlike the overload above, an empty list stays an empty list here, and null is left for a hash
// that could not be read.
pv::Value listValue(const std::optional<std::vector<MacInfo>>& l) {
  if (!l) return pv::Value();
  return pv::ToValue(*l);
}
pv::Value textsValue(const Texts& l) {
  if (l.empty()) return pv::Value();
  return pv::ToValue(l);
}
pv::Value mapValue(const std::optional<SeriesMap>& m) {
  if (!m) return pv::Value();
  return pv::ToValue(*m);
}

std::string body(const pv::Value& v) {
  auto j = pub::MarshalJson(v);
  // A value that cannot be encoded is answered with the error text as a JSON string, so the body
  // is still one JSON value.
  std::string out = j ? *j : pub::JsonQuote(j.error().Error_());
  out += '\n';
  return out;
}
std::string textBody(const std::string& text) { return pub::JsonQuote(text) + "\n"; }

std::string param(const Query& q, const char* name) {
  auto it = q.find(name);
  return it == q.end() ? std::string() : it->second;
}

// The login session of "sid", or the error to answer.
Error loggedIn(const Query& q, const SessionCheck& check) {
  std::string sid = param(q, "sid");
  // A missing check refuses the request just as a missing sid does. An empty Error is the sign of
  // success, which the routes test in their first line.
  if (sid.empty() || !check) return Error(pub::ErrSidNotSafe);
  auto uid = check(sid);
  if (!uid) return uid.error();
  if (uid->empty()) return Error(pub::ErrSidNotSafe);
  return {};
}

const std::string& arg(const Texts& a, size_t i) {
  // Static, so the reference returned for a missing argument stays valid after the call, as do
  // views made from it.
  static const std::string empty;
  return i < a.size() ? a[i] : empty;
}

}  // namespace

int64_t DateCount(std::string_view text) {
  size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
  int64_t v = 0;
  size_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++, n++) {
    v = v * 10 + (text[i] - '0');
    // Capping at each digit keeps v from overflowing however long the text is. For "99999" v goes
    // 9, 99, 999, 1000, 1000. Text after the digits is ignored, so "12ab" gives 12.
    if (v > kMaxDateCount) v = kMaxDateCount;
  }
  if (n == 0) return 0;
  return (!text.empty() && text[0] == '-') ? -v : v;
}

std::string actionGetMacInfoByDate(api::RedisDataer& db, const Query& q,
                                   const SessionCheck& check) {
  if (Error e = loggedIn(q, check)) return textBody(e.Error_());
  std::string date = param(q, "date"), start = param(q, "start"), show = param(q, "show"),
              opt = param(q, "opt");
  if (!opt.empty()) {
    auto m = ReadNetMacInfoByOpt(db, date, start, opt);
    // An error from the lists ends the request here; only an empty result leads on to the day
    // hash.
    if (!m) return textBody(m.error().Error_());
    if (!m->empty()) return body(pv::ToValue(*m));
    return body(mapValue(ReadMacInfoByOpt(db, date, start, opt, kMacInfoPrefix)));
  }
  return body(listValue(ReadMacInfoByDateAndShow(db, date, start, show, kMacInfoPrefix)));
}

std::string actionGetMacInfoDate(api::RedisDataer& db, const Query& q, const SessionCheck& check) {
  if (Error e = loggedIn(q, check)) return textBody(e.Error_());
  // A count that is missing, zero or negative turns into 30 in the query, and a larger one arrives
  // capped.
  auto d = ReadNetMacInfoDateNew(db, param(q, "start"), DateCount(param(q, "count")));
  if (!d) return textBody(d.error().Error_());
  return body(textsValue(*d));
}

bool IsPresenceVar(std::string_view name) {
  return name == "macinfo" || name == "macinfodate" || name == "macinfobyopt" ||
         name == "onlinedevice" || name == "capturemac";
}

Result<pv::Value> GetPresenceVar(api::RedisDataer& db, std::string_view name, const Texts& args) {
  if (name == "macinfo") {
    auto l =
        ReadMacInfoByDateAndShowNew(db, arg(args, 0), arg(args, 1), arg(args, 2), kMacInfoPrefix);
    if (!l) {
      Log()->Error("getvar macinfo err=%s", l.error().Error_());
      return pub::Fail(l.error());
    }
    // The day hash is asked only when the lists give no record, so a day held in both forms is
    // answered from the lists.
    if (!l->empty()) return listValue(*l);
    return listValue(
        ReadMacInfoByDateAndShow(db, arg(args, 0), arg(args, 1), arg(args, 2), kMacInfoPrefix));
  }
  if (name == "macinfodate") {
    auto d = ReadNetMacInfoDateNew(db, arg(args, 0), DateCount(arg(args, 1)));
    if (!d) return pub::Fail(d.error());
    return textsValue(*d);
  }
  if (name == "macinfobyopt") {
    auto m = ReadNetMacInfoByOpt(db, arg(args, 0), arg(args, 1), arg(args, 2));
    // An error is treated like an empty result here and leads to the day hash, while the route
    // answers with the error.
    if (m && !m->empty()) return pv::ToValue(*m);
    return mapValue(ReadMacInfoByOpt(db, arg(args, 0), arg(args, 1), arg(args, 2), kMacInfoPrefix));
  }
  if (name == "onlinedevice") {
    auto l = GetOnlineDevices();
    // No detector and no device present both give null, so the caller cannot tell them apart.
    if (!l || l->empty()) return pv::Value();
    return pv::ToValue(*l);
  }
  if (name == "capturemac") {
    auto b = ReadCaptureMac(db);
    if (!b) return pub::Fail(b.error());
    return pv::Value(*b);
  }
  return pub::FailText(pub::Sprintf("Variable names unavailable:%s", name));
}

}  // namespace tavmira::dorvet
