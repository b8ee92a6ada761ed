// The node's variables: the session table (the caller's user and session), then the node
// table (the node itself). Names match exactly; a row's least argument count is checked before
// any session. Rows that disclose the host need the system session. Rows whose service is not
// built yet answer code 5 once their own checks passed. Only names reach the log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "api/adapters.h"
#include "app/apps.h"
#include "app/lservice.h"
#include "app/task.h"
#include "dorvet/dorvet.h"
#include "frame/ops/identity.h"
#include "frame/ops/netapi.h"
#include "frame/ops/opargs.h"
#include "frame/ops/server.h"
#include "frame/ops/webapi.h"
#include "mimei/mimei.h"
#include "pub/gob.h"
#include "pub/id.h"
#include "pub/iface.h"
#include "pub/ifaddrs.h"
#include "pub/json.h"
#include "tnet/domain.h"

namespace tavmira::frame {

// An identity binding as "bindinfo" answers it.
struct BindRecord {
  std::string SignerID;
  std::string BindID;
  std::string BindType;
  std::string SubType;
};

// One network interface of the host, its own description's fields first.
struct NetInterFaceInfo {
  int64_t Index = 0;
  // Stays 0 when the sysfs entry cannot be opened or read.
  int64_t MTU = 0;
  std::string Name;
  // Stays empty for the loopback interface.
  platform::value::Bytes HardwareAddr;
  uint64_t Flags = 0;  // up 1, broadcast 2, loopback 4, point-to-point 8, multicast 16
  std::string Mac;
  // IPv4 addresses as text, filled only while the interface is up.
  Texts IPS;
};

// The host's interfaces with their IPv4 addresses, in the order the system lists them.
Result<std::vector<NetInterFaceInfo>> GetInterFaceInfo();

// An offline node as "nodeoffline" answers it: its next check in the local zone.
struct OfflineNodeRecord {
  std::string Id;
  int64_t Retry = 0;
  platform::value::Time CheckTime;
};

}  // namespace tavmira::frame

// The strings here are the names a reader of the value sees; the type goes out as "BindInfo", not
// BindRecord. A specialization must be declared before its first use, so these three stand ahead
// of the functions that call ToValue.
template <>
struct tavmira::platform::value::Describe<tavmira::frame::BindRecord> {
  using T = tavmira::frame::BindRecord;
  static constexpr const char* name = "BindInfo";
  static constexpr auto fields =
      std::make_tuple(Field("SignerID", &T::SignerID), Field("BindID", &T::BindID),
                      Field("BindType", &T::BindType), Field("SubType", &T::SubType));
};

template <>
struct tavmira::platform::value::Describe<tavmira::frame::NetInterFaceInfo> {
  using T = tavmira::frame::NetInterFaceInfo;
  static constexpr const char* name = "NetInterFaceInfo";
  static constexpr auto fields =
      std::make_tuple(Field("Index", &T::Index), Field("MTU", &T::MTU), Field("Name", &T::Name),
                      Field("HardwareAddr", &T::HardwareAddr), Field("Flags", &T::Flags),
                      Field("Mac", &T::Mac), Field("IPS", &T::IPS));
};

// Readers see the type as "OfflineNodeInfo". Renaming the C++ members is harmless as long as the
// strings stay.
template <>
struct tavmira::platform::value::Describe<tavmira::frame::OfflineNodeRecord> {
  using T = tavmira::frame::OfflineNodeRecord;
  static constexpr const char* name = "OfflineNodeInfo";
  static constexpr auto fields = std::make_tuple(Field("Id", &T::Id), Field("Retry", &T::Retry),
                                                 Field("CheckTime", &T::CheckTime));
};

namespace tavmira::frame {

namespace pv = platform::value;

namespace {

// One request as the rows see it. It holds only references, so it is valid just while GetVar runs;
// a row must not keep it.
struct VarCall {
  Server& s;
  const WebApi& w;
  const std::string& sid;
  const Texts& args;

  // An argument that was not sent reads as empty text. Rows rely on this for arguments beyond
  // their minimum, such as the second and third of "creditlimit".
  std::string Arg(size_t i) const { return i < args.size() ? args[i] : std::string(); }
};

using VarFn = std::function<Result<Value>(const VarCall&)>;
// min is the least number of arguments, tested by Apply before fn runs, so fn may count on that
// many being present.
struct Row {
  size_t min = 0;
  VarFn fn;
};
using Table = std::unordered_map<std::string, Row>;

// The code 5 answer for a service that the server does not have at the moment.
Result<Value> NotYet() { return pub::Fail(pub::ErrToBeContinued); }

// Turns a typed result into a variable's answer: the error passes unchanged, and a value goes
// through ToValue, so T must be a type that ToValue can describe.
template <class T>
Result<Value> Of(const Result<T>& r) {
  if (!r) return pub::Fail(r.error());
  return pv::ToValue(*r);
}

// A row that discloses the host: the system session only.
Row SystemOnly(size_t min, VarFn fn) {
  // The owner check wraps fn, while Apply's argument count comes earlier still:
  // "lservicescriptpath" with one argument gets the count error whatever the session.
  return {min, [fn = std::move(fn)](const VarCall& c) -> Result<Value> {
            if (!c.s.isSysSession(c.sid)) return pub::Fail(ErrNotAdmin);
            return fn(c);
          }};
}

// The "/getvar" route's facade is made before the pass has a center: it reads the server's.
mimei::MiMeiCenter* Center(const VarCall& c) {
  // The result is null when neither the pass nor the server has a center; callers test for that
  // and answer NotYet.
  mimei::MiMeiCenter* m = c.w.objects.center.load();
  return m ? m : c.s.ObjectCenter();
}

// A row of the installed applications: the session's user and the applications of the pass.
Row AppRow(size_t min,
           std::function<Result<Value>(app::Apps&, const std::string&, const VarCall&)> f) {
  return {min, [f = std::move(f)](const VarCall& c) -> Result<Value> {
            // The session is resolved first, so a bad session gets its own error even when there
            // are no applications to ask.
            auto uid = c.s.GetUidFromSession(c.sid);
            if (!uid) return pub::Fail(uid.error());
            auto* a = c.s.InstalledApps();
            if (!a) return NotYet();
            return f(*a, *uid, c);
          }};
}

// A row of the task scheduler: the session's user and the scheduler of the pass.
Row TaskRow(
    size_t min,
    std::function<Result<Value>(app::TaskSchedule&, const std::string&, const VarCall&)> f) {
  return {min, [f = std::move(f)](const VarCall& c) -> Result<Value> {
            // Same order as AppRow: the session's error comes before code 5 for a missing
            // scheduler.
            auto uid = c.s.GetUidFromSession(c.sid);
            if (!uid) return pub::Fail(uid.error());
            auto* ts = c.s.Tasks();
            if (!ts) return NotYet();
            return f(*ts, *uid, c);
          }};
}

// Either step can give null, the network service or its node; callers need to test only this one
// result.
tnet::Net* NetOf(const VarCall& c) {
  auto* n = c.s.GetNet();
  return n ? n->Node() : nullptr;
}

// The stored addresses of a node: the elements before the time of storing.
Result<Texts> NodeAddrs(Server& s, const std::string& nodeId) {
  // Read from the system database, in the hash's field named by the node id. The escape in the
  // hash name ends before the n because n is not a hex digit; a name starting with a to f or a
  // digit there would be swallowed into the escape.
  Texts addrs;
  if (auto st = api::ObjHget(addrs, s.GetSysDataer(), "\x06net2ips", nodeId); !st)
    return pub::Fail(st.error());
  // The last element is the time of storing: [A, B, t] becomes [A, B]. The test is needed because
  // pop_back on an empty vector is undefined.
  if (!addrs.empty()) addrs.pop_back();
  return addrs;
}

// The nodes waiting for their next online check, in the order of that check.
Result<Value> OfflineNodes(const VarCall& c) {
  auto* n = NetOf(c);
  if (!n) return NotYet();
  auto infos = n->GetOfflineNodeInfo();
  if (!infos) return pub::Fail(infos.error());
  std::vector<OfflineNodeRecord> out;
  out.reserve(infos->size());
  for (const auto& i : *infos) {
    // The cast drops the fraction of a second: a check due at 90.7 s is shown as 90. LocalTime
    // then puts it in the local zone.
    int64_t unix =
        std::chrono::duration_cast<std::chrono::seconds>(i.CheckTime.time_since_epoch()).count();
    out.push_back({i.Id, i.Retry, dorvet::LocalTime(unix)});
  }
  return pv::ToValue(out);
}

// The first stored address. With [A, B, t] stored the answer is A; with only [t], or nothing, it
// is an empty text and not an error.
Result<Value> NodeIP(const VarCall& c) {
  auto a = NodeAddrs(c.s, c.Arg(0));
  if (!a) return pub::Fail(a.error());
  return Value(a->empty() ? std::string() : a->front());
}

// The record of a domain of the session's user; none when it is not registered.
Result<Value> DnsInfo(const VarCall& c) {
  auto uid = c.s.GetUidFromSession(c.sid);
  if (!uid) return pub::Fail(uid.error());
  auto* n = NetOf(c);
  if (!n) return NotYet();
  auto d = n->Dns().GetDomainInfo(*uid, c.Arg(0));
  if (!d) return pub::Fail(d.error());
  // Two levels are tested: d itself tells whether the lookup failed, and *d whether there is a
  // record. An unregistered domain is thus a null answer, not an error.
  if (!*d) return Value();
  return pv::ToValue(std::make_shared<tnet::DomainInfo>(std::move(**d)));
}

// Serves both "hostinfo" and "nodeinfo", so a change here alters both.
Result<Value> HostInfo(const VarCall& c) {
  auto* n = NetOf(c);
  if (!n) return NotYet();
  return pv::ToValue(std::make_shared<api::JSHostInfo>(n->GetJSHostInfo(true)));
}

// The address of a domain's host node: an internet one unless a second argument other than
// "local" asks for the LAN.
Result<Value> DomainAddr(const VarCall& c) {
  auto* n = NetOf(c);
  if (!n) return NotYet();
  bool internet = c.args.size() < 2 || c.args[1] == "local";
  return Value(n->Dns().GetDomainIP(c.Arg(0), internet));
}

Result<Value> UserId(const VarCall& c) {
  auto uid = c.s.GetUidFromSession(c.sid);
  if (!uid) return pub::Fail(uid.error());
  return Value(*uid);
}

Result<Value> Self(const VarCall& c) {
  auto u = SessionUser(c.s, c.sid);
  if (!u) return pub::Fail(u.error());
  auto wu = (*u)->GetWebUser({});
  return pv::ToValue(wu);
}

Result<Value> BindInfos(const VarCall& c) {
  auto uid = c.s.GetUidFromSession(c.sid);
  if (!uid) return pub::Fail(uid.error());
  auto b = user::GetPPTInfoByUserID(*uid, c.s.GetSysDataer());
  if (!b) return pub::Fail(b.error());
  std::vector<std::shared_ptr<BindRecord>> out;
  for (const auto& e : *b) {
    // A null entry stays null in the answer, so positions and length match the source list.
    if (!e) {
      out.push_back(nullptr);
      continue;
    }
    out.push_back(
        std::make_shared<BindRecord>(BindRecord{e->SignerID, e->BindID, e->BindType, e->SubType}));
  }
  return pv::ToValue(out);
}

// A file object's whole content of one version ("mmroot" is the WebDAV root tree), read by
// the user of the caller's session.
Result<Value> GetMFile(const VarCall& c, const std::string& mid, const std::string& ver) {
  // The center is given the user id, not the session id, so the session must be resolved first. A
  // missing center is reported only after that.
  auto uid = c.s.GetUidFromSession(c.sid);
  if (!uid) return pub::Fail(uid.error());
  auto* m = Center(c);
  if (!m) return NotYet();
  return m->GetMFileVar(*uid, {mid, ver});
}

// A decimal integer as Go's strconv.ParseInt(text, 10, 64) reads it, with its error texts.
Result<int64_t> ParseInt(const std::string& text) {
  std::string_view t = text;
  // std::from_chars accepts a minus sign but no plus, so one leading plus is dropped: "+7" reads
  // as 7.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  const char* why = nullptr;
  // The end test catches trailing characters that from_chars leaves unread: "12x" stops at x and
  // is a syntax error. A plain number of twenty nines parses to its end and falls to the range
  // branch.
  if (t.empty() || ec == std::errc::invalid_argument || end != t.data() + t.size() ||
      (!t.empty() && t[0] == '+'))
    why = "invalid syntax";
  else if (ec == std::errc::result_out_of_range)
    why = "value out of range";
  // The message quotes the text as sent, including a plus sign that was dropped for parsing.
  if (why)
    return pub::FailText(
        pub::Sprintf("strconv.ParseInt: parsing %s: %s", pub::JsonQuote(text), why));
  return n;
}

// The session's user must be the system id itself. The seconds are parsed first, so a malformed
// number is reported before any session error. The node id is empty when only the seconds are
// sent, as the row asks for one argument.
Result<Value> NodeLoginPPT(const VarCall& c) {
  auto secs = ParseInt(c.Arg(0));
  if (!secs) return pub::Fail(secs.error());
  const std::string nodeId = c.Arg(1);
  const std::string sys = c.s.GetSystemID();
  auto uid = c.s.GetUidFromSession(c.sid);
  if (!uid) return pub::Fail(uid.error());
  if (*uid != sys) return pub::FailText(pub::Sprintf("userid[%s]!=%s", *uid, sys));
  // Both the identity service and its signer may be absent; either case answers code 5, but only
  // after the user has been accepted.
  auto* id = IdentOf(c.s);
  auto signer = id ? id->Signer() : nullptr;
  if (!signer) return NotYet();
  return Of(signer->SignTavmiraLoginPPT(nodeId, *secs));
}

// GetVar searches this table first, so a name in both tables answers from here. Being listed here
// checks no session by itself: each row that needs one resolves it. The table is built once and
// never freed. "allappid" and "appnames" give the same answer.
const Table& SessionTable() {
  static const Table* t = new Table{
      {"mid",
       {0,
        [](const VarCall& c) -> Result<Value> {
          auto uid = c.s.GetUidFromSession(c.sid);
          if (!uid) return pub::Fail(uid.error());
          // All arguments are passed on as Values; the row sets no minimum and leaves their number
          // to GetMid.
          std::vector<Value> a(c.args.begin(), c.args.end());
          return mimei::GetMid(*uid, a);
        }}},
      {"ppt", {0, [](const VarCall& c) { return Of(getppt(c.s, c.sid)); }}},
      {"self", {0, Self}},
      {"login",
       {2,
        [](const VarCall& c) -> Result<Value> {
          // Works from the two arguments alone; the caller's sid is not consulted.
          auto r = Login(c.s, c.Arg(0), c.Arg(1), {});
          if (!r) return pub::Fail(r.error());
          return pv::ToValue(std::make_shared<api::LoginReply>(*r));
        }}},
      {"mfile", {2, [](const VarCall& c) { return GetMFile(c, c.Arg(0), c.Arg(1)); }}},
      {"mmroot", {1, [](const VarCall& c) { return GetMFile(c, "mmroot", c.Arg(0)); }}},
      {"nodeip", {1, NodeIP}},
      {"userid", {0, UserId}},
      {"mmfsid", {0, [](const VarCall&) -> Result<Value> { return pub::FailText("no use"); }}},
      {"mminfo",
       {1,
        [](const VarCall& c) -> Result<Value> {
          auto uid = c.s.GetUidFromSession(c.sid);
          if (!uid) return pub::Fail(uid.error());
          auto* m = Center(c);
          if (!m) return NotYet();
          auto info = m->ReadMiMeiInfoWithCheckRight(*uid, c.Arg(0));
          if (!info) return pub::Fail(info.error());
          // The record is copied into a new shared pointer, so the answer does not depend on the
          // one the center returned.
          return pv::ToValue(std::make_shared<mimei::mmpub::MiMeiInfo>(**info));
        }}},
      {"appinfo", AppRow(1, [](app::Apps& a, const std::string& uid,
                               const VarCall& c) { return Of(a.GetAppInfo(uid, c.Arg(0))); })},
      {"dnsinfo", {1, DnsInfo}},
      {"tasklog",
       TaskRow(0, [](app::TaskSchedule& ts, const std::string& uid,
                     const VarCall& c) { return Of(ts.GetTaskLogOfUser(uid, c.args)); })},
      {"allappid", AppRow(0, [](app::Apps& a, const std::string& uid,
                                const VarCall&) { return Of(a.GetUserAppNames(uid)); })},
      {"appinfos", AppRow(0, [](app::Apps& a, const std::string& uid,
                                const VarCall& c) { return Of(a.GetApps(uid, c.args)); })},
      {"appnames", AppRow(0, [](app::Apps& a, const std::string& uid,
                                const VarCall&) { return Of(a.GetUserAppNames(uid)); })},
      {"bindinfo", {0, BindInfos}},
      {"usercert", {0, [](const VarCall& c) { return Of(getUserCertBySid(c.s, c.sid)); }}},
      {"nodeaddrs",
       {1, [](const VarCall& c) -> Result<Value> { return Of(NodeAddrs(c.s, c.Arg(0))); }}},
      {"apppackage", AppRow(2,
                            [](app::Apps& a, const std::string& uid, const VarCall& c) {
                              return Of(a.GetAppPackageByVer(uid, c.Arg(0), c.Arg(1)));
                            })},
      {"mmversions",
       {1,
        [](const VarCall& c) -> Result<Value> {
          auto* m = Center(c);
          if (!m) return NotYet();
          // Hands the center the session id itself, where "mminfo" resolves the user first and
          // passes the user id.
          return Of(m->GetMiMeiVers(c.sid, c.Arg(0)));
        }}},
      {"scriptinfo",
       TaskRow(1, [](app::TaskSchedule& ts, const std::string& uid,
                     const VarCall& c) { return Of(ts.GetScriptInfo(uid, c.Arg(0))); })},
      {"appversions", AppRow(1, [](app::Apps& a, const std::string& uid,
                                   const VarCall& c) { return Of(a.GetAppVers(uid, c.Arg(0))); })},
      {"tasksetting",
       TaskRow(1, [](app::TaskSchedule& ts, const std::string& uid,
                     const VarCall& c) { return Of(ts.GetTaskSetting(uid, c.Arg(0))); })},
      {"nodeloginppt", {1, NodeLoginPPT}},
      {"tasksettings",
       TaskRow(0, [](app::TaskSchedule& ts, const std::string& uid,
                     const VarCall& c) { return Of(ts.GetTaskSettings(uid, c.args)); })},
      {"traveluserdb", {0, [](const VarCall&) { return NotYet(); }}},
      {"travelsystemdb", {0, [](const VarCall&) { return NotYet(); }}},
      {"lservicescriptpath", SystemOnly(2,
                                        [](const VarCall& c) -> Result<Value> {
                                          // Reached only for the system session with at least two
                                          // arguments; a missing service then answers code 5.
                                          auto* ls = c.s.LService();
                                          if (!ls) return NotYet();
                                          return Value(ls->GetScriptPath(c.Arg(0), c.Arg(1)));
                                        })},
  };
  return *t;
}

// A presence variable: the day records and devices of the LAN are a login's to read.
Row Presence(std::string name) {
  // The session is resolved only to show that there is a login; the user id is not passed on.
  // GetPresenceVar tells the variables apart by name, so the captured text must match the name it
  // expects.
  return {0, [name = std::move(name)](const VarCall& c) -> Result<Value> {
            if (auto uid = c.s.GetUidFromSession(c.sid); !uid) return pub::Fail(uid.error());
            return dorvet::GetPresenceVar(c.s.GetSysDataer(), name, c.args);
          }};
}

// A text of the node network, code 5 without one.
Row NetText(std::function<std::string(tnet::Net&)> f) {
  // f runs only with a live network, so the rows' lambdas need no null test of their own.
  return {0, [f = std::move(f)](const VarCall& c) -> Result<Value> {
            auto* n = NetOf(c);
            if (!n) return NotYet();
            return Value(f(*n));
          }};
}

// Null nodes are left out, so the list may be shorter than the node map; BindInfos, by contrast,
// keeps its nulls. Each entry carries only the owner id and the URL.
Result<Value> NodeOnline(const VarCall& c) {
  auto* n = NetOf(c);
  if (!n) return NotYet();
  std::vector<std::shared_ptr<api::JSHostInfo>> out;
  for (const auto& [id, node] : n->GetNodeMap()) {
    if (!node) continue;
    out.push_back(
        std::make_shared<api::JSHostInfo>(api::JSHostInfo{node->GetOwnerID(), node->GetUrl()}));
  }
  return pv::ToValue(out);
}

// Searched only when SessionTable lacks the name. Like that table it is built once and kept until
// the process ends. Several rows are aliases of one function, such as "nodeonline" and
// "onlinenode".
const Table& NodeTable() {
  static const Table* t = new Table{
      {"cpu", SystemOnly(0, [](const VarCall& c) { return c.s.GetSystemInfo(2); })},
      {"ips", {1, NodeIP}},
      {"now", {0, [](const VarCall&) -> Result<Value> { return pv::ToValue(pv::Time::Now()); }}},
      {"ver", {0, [](const VarCall&) -> Result<Value> { return Value(std::string(kVersion)); }}},
      {"disk", SystemOnly(0, [](const VarCall& c) { return c.s.GetSystemInfo(1); })},
      {"port",
       {0,
        [](const VarCall& c) -> Result<Value> { return Value(std::to_string(c.s.ServicePort)); }}},
      {"extip", NetText([](tnet::Net& n) { return getIpFromShortUrl(n.GetUrl(1, true)); })},
      {"hostid", NetText([](tnet::Net& n) { return n.GetOwnerID(); })},
      {"nodeip", {1, NodeIP}},
      {"tunnel",
       {0,
        [](const VarCall& c) -> Result<Value> {
          // Answers the text "true" or "false", not a boolean value as "capturemac" does.
          return Value(std::string(c.s.Tunnel ? "true" : "false"));
        }}},
      {"extaddr", NetText([](tnet::Net& n) { return n.GetExtAddr(); })},
      {"hosturl", NetText([](tnet::Net& n) { return n.GetUrl(255, false); })},
      {"lanaddr", NetText([](tnet::Net& n) { return getIpFromShortUrl(n.GetUrl(0, true)); })},
      {"macinfo", Presence("macinfo")},
      {"createid",
       {1, [](const VarCall& c) -> Result<Value> { return Value(pub::CreateID(c.Arg(0), 0)); }}},
      {"hostinfo", {0, HostInfo}},
      {"nodeinfo", {0, HostInfo}},
      {"outbound", NetText([](tnet::Net& n) { return n.GetUrl(0, true); })},
      {"ConfigVar", SystemOnly(0,
                               [](const VarCall& c) -> Result<Value> {
                                 // Without arguments the answer is the whole map; with some, only
                                 // the first is looked up. A missing name gives an empty text,
                                 // which looks the same as a setting stored empty.
                                 if (c.args.empty()) return pv::ToValue(c.s.ConfigVar);
                                 auto it = c.s.ConfigVar.find(c.args[0]);
                                 return Value(it == c.s.ConfigVar.end() ? std::string()
                                                                        : it->second);
                               })},
      {"appstatus",
       {0, [](const VarCall& c) -> Result<Value> { return Value(c.s.GetServerState().String()); }}},
      {"usergroup",
       {1,
        [](const VarCall& c) -> Result<Value> {
          // The size is tested instead of using Arg(1), which would give an empty text where the
          // default "id" is wanted. An empty second argument that was really sent is passed on as
          // empty.
          return Of(GetUserGroup(c.s, c.Arg(0), c.args.size() > 1 ? c.args[1] : "id"));
        }}},
      {"capturemac",
       {0,
        [](const VarCall& c) -> Result<Value> {
          // Set before the read, so false is the answer if a successful read leaves it untouched.
          bool on = false;
          auto st = api::ObjHget(on, c.s.GetSysDataer(), "SysVar", "CaptureMac");
          if (!st) return pub::Fail(st.error());
          return Value(on);
        }}},
      {"domainaddr", {1, DomainAddr}},
      {"nodeonline", {0, NodeOnline}},
      {"onlinenode", {0, NodeOnline}},
      {"pubnetaddr", NetText([](tnet::Net& n) { return n.GetUrl(1, true); })},
      {"creditlimit",
       {1,
        [](const VarCall& c) -> Result<Value> {
          auto uid = c.s.GetUidFromSession(c.sid);
          if (!uid) return pub::Fail(uid.error());
          auto* id = IdentOf(c.s);
          // Both the identity service and its credit part must exist; the session has been checked
          // by then.
          if (!id || !id->credit) return NotYet();
          return Of(id->credit->GetCreditLimitPPT(c.Arg(0), c.Arg(1), c.Arg(2)));
        }}},
      {"macinfodate", Presence("macinfodate")},
      {"nodeoffline", {0, OfflineNodes}},
      {"offlinenode", {0, OfflineNodes}},
      {"virtualmemory", SystemOnly(0, [](const VarCall& c) { return c.s.GetSystemInfo(0); })},
      {"clienttunnelinfo",
       {2,
        [](const VarCall& c) -> Result<Value> {
          // Without a node network there is no tunnel client, so no tunnel of the key.
          auto* n = NetOf(c);
          if (!n) return Value();
          return ClientTunnelInfo(*n, c.Arg(0), c.Arg(1));
        }}},
      {"macinfobyopt", Presence("macinfobyopt")},
      {"mmupdatetime",
       {1,
        [](const VarCall& c) -> Result<Value> {
          auto* m = Center(c);
          if (!m) return NotYet();
          return Of(m->GetLastUpdateTime(c.Arg(0)));
        }}},
      {"netinterface", SystemOnly(0,
                                  [](const VarCall&) -> Result<Value> {
                                    auto r = GetInterFaceInfo();
                                    if (!r) return pub::Fail(r.error());
                                    return pv::ToValue(*r);
                                  })},
      {"onlinedevice", Presence("onlinedevice")},
  };
  return *t;
}

// Only too few arguments are refused; extra ones reach the row. "login" with one argument fails
// because 1 < 2, and the message is given the 1.
Result<Value> Apply(const Row& r, const VarCall& c) {
  if (c.args.size() < r.min) return pub::Fail(pub::ErrArgsCount->Format(c.args.size()));
  return r.fn(c);
}

}  // namespace

Result<std::vector<NetInterFaceInfo>> GetInterFaceInfo() {
  auto list = pub::ListInterfaces();
  if (!list) return pub::Fail(list.error());
  std::vector<NetInterFaceInfo> out;
  for (const auto& l : *list) {
    // The reference is used only until the next turn of the outer loop; a later emplace_back may
    // move the elements.
    auto& i = out.emplace_back();
    i.Name = l.Name;
    i.Index = l.Index;
    for (const auto& r : l.Records) {
      unsigned fl = r.Flags;
      // Maps the system's bits to the numbering of the Flags field, since the two differ: on Linux
      // loopback is 8 but goes out as 4. An interface that is up with broadcast and multicast
      // gives 1 + 2 + 16 = 19. Each record assigns the whole value, so the last one counts.
      i.Flags = (fl & IFF_UP ? 1 : 0) | (fl & IFF_BROADCAST ? 2 : 0) | (fl & IFF_LOOPBACK ? 4 : 0) |
                (fl & IFF_POINTOPOINT ? 8 : 0) | (fl & IFF_MULTICAST ? 16 : 0);
      // A packet record describes the link itself and carries the hardware address. Mac is made
      // from HardwareAddr, so the two must be set in this order.
      if (r.Family == AF_PACKET) {
        if (!r.Addr.empty() && !(fl & IFF_LOOPBACK))
          i.HardwareAddr.assign(r.Addr.begin(), r.Addr.end());
        i.Mac = pub::MacText(i.HardwareAddr);
      } else if (r.Family == AF_INET && (fl & IFF_UP)) {
        // The buffer size includes the closing zero. inet_ntop reads four bytes from Addr for this
        // family, so the record must hold at least that many.
        char buf[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, r.Addr.data(), buf, sizeof buf)) i.IPS.emplace_back(buf);
      }
    }
  }
  for (auto& i : out) {
    // The MTU comes from the interface's own record in sysfs.
    auto f = pub::OsFile::Open("/sys/class/net/" + i.Name + "/mtu", O_RDONLY);
    // An interface whose entry cannot be opened keeps MTU 0 and stays in the list; one failure
    // does not spoil the rest.
    if (!f) continue;
    std::vector<uint8_t> buf(32);
    auto r = (*f)->Read(buf);
    // sysfs gives the number as text with a newline: "1500" and the line end are 5 bytes, and
    // atoll stops at the newline, giving 1500. The std::string supplies the closing zero that
    // atoll needs.
    if (r.n > 0) i.MTU = std::atoll(std::string(buf.begin(), buf.begin() + long(r.n)).c_str());
  }
  return out;
}

// Keeps what stands before the first colon: "host:8080" gives "host". Text without a colon gives
// an empty text, not the input.
std::string getIpFromShortUrl(const std::string& addr) {
  auto colon = addr.find(':');
  if (colon == std::string::npos) return "";
  return addr.substr(0, colon);
}

Result<Value> GetVar(Server& s, const WebApi& w, const std::string& sid, const std::string& name,
                     const Texts& args) {
  // The arguments are kept out of the log on purpose of the rule above: for "login" they are what
  // the caller signs in with.
  Log().Info("GetVar name=%s", name);
  // Holds references to this function's parameters, which outlive both Apply calls below.
  VarCall c{s, w, sid, args};
  const auto& st = SessionTable();
  if (auto it = st.find(name); it != st.end()) return Apply(it->second, c);
  const auto& nt = NodeTable();
  if (auto it = nt.find(name); it != nt.end()) return Apply(it->second, c);
  // Reached only when neither table has the exact name; a known name that fails returns its own
  // error instead.
  return pub::Fail(ErrVarName->Format(name));
}

namespace {

// The slice type a typed caller would have sent for a list: texts as []string, records of one
// kind as a slice of that record (an empty "appinfos" as a slice of apps); nullptr (inferred,
// []interface {}) for anything else. A reader decoding into []string or []App refuses
// []interface {}.
const pv::TypeDesc* GobListType(const std::string& name, const Value& v) {
  if (v.kind() != pv::Kind::List) return nullptr;
  const auto& l = v.AsList();
  // Must come before the loop: an empty list leaves texts true and would be typed as []string,
  // which is what every other empty list gets.
  if (l.empty() && name == "appinfos") return pv::TypeOf<std::vector<api::App>>();
  bool texts = true, mixed = false;
  const pv::RecordDesc* rd = nullptr;
  for (const auto& e : l) {
    texts = texts && e.kind() == pv::Kind::Text;
    const pv::RecordDesc* d = e.kind() == pv::Kind::Record ? e.AsRecord().desc : nullptr;
    // An element that is not a record, a null included, has no d and marks the list mixed for
    // good, even though rd is overwritten on each turn. Two records of one kind leave mixed false;
    // kinds A then B set it.
    if (!d || (rd && rd != d)) mixed = true;
    rd = d;
  }
  if (texts) return pv::TypeOf<std::vector<std::string>>();
  if (mixed || !rd) return nullptr;
  // One slice type is kept for each record description, keyed by its address. The lock covers both
  // the lookup and the first fill, as calls may arrive on several threads.
  static std::mutex mu;  // guards slices
  static auto* slices = new std::unordered_map<const pv::RecordDesc*, const pv::TypeDesc*>();
  std::lock_guard g(mu);
  // A new key starts with a null pointer, which marks the type as not made yet; the assignment
  // below fills the map entry through this reference.
  auto& t = (*slices)[rd];
  if (!t)
    t = pv::detail::Intern(pv::TypeDesc{
        pv::TypeKind::Slice,
        pv::detail::Intern(pv::TypeDesc{pv::TypeKind::Record, nullptr, nullptr, rd, 0, rd->name})});
  return t;
}

}  // namespace

Result<pv::Bytes> GetGobVar(Server& s, const WebApi& w, const std::string& sid,
                            const std::string& name, const Texts& args) {
  Log().Info("GetGobVar name=%s", name);
  // GetVar does all checks and writes its own log line, so one call of this function logs the name
  // twice.
  auto v = GetVar(s, w, sid, name, args);
  if (!v) return pub::Fail(v.error());
  // The list type is worked out from the finished value, because Value itself no longer knows
  // which C++ type it was made from.
  return pub::Obj2Gob(*v, GobListType(name, *v));
}

void AddVarOps(OpTable& t) {
  t["GetVar"] = [](const WebApi& w, std::span<const Value> args) -> Result<std::vector<Value>> {
    Args a{args, {}};
    std::string sid = a.S(0), name = a.S(1);
    // The variable's own arguments are one list in place 2, after session id and name. a.err is
    // tested once for all three reads, before GetVar runs.
    Texts rest = a.L(2);
    if (a.err) return pub::Fail(a.err);
    auto v = GetVar(w.s, w, sid, name, rest);
    if (!v) return pub::Fail(v.error());
    return std::vector<Value>{*v};
  };
  t["GetGobVar"] = [](const WebApi& w, std::span<const Value> args) -> Result<std::vector<Value>> {
    Args a{args, {}};
    std::string sid = a.S(0), name = a.S(1);
    Texts rest = a.L(2);
    if (a.err) return pub::Fail(a.err);
    auto v = GetGobVar(w.s, w, sid, name, rest);
    if (!v) return pub::Fail(v.error());
    // The encoded form travels as a single bytes value, so the reply has one element here as it
    // does for "GetVar".
    return std::vector<Value>{Value(*v)};
  };
}

}  // namespace tavmira::frame
