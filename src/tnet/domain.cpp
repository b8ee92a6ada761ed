// The domain registry: records, their owner rules, the cache of reads, and the dispatch of
// requests for "/" by host name (host page, application entry, or the "root" fallback).
#include "tnet/domain.h"

#include <algorithm>
#include <any>
#include <cctype>
#include <fstream>
#include <sstream>

#include "mimei/mmpub/mmpub.h"
#include "platform/tmpl/tmpl.h"
#include "platform/value/value.h"
#include "pub/cache/cache.h"
#include "pub/format.h"
#include "pub/json.h"
#include "pub/tools.h"
#include "tnet/addr.h"
#include "tnet/logger.h"
#include "tnet/records.h"

namespace tavmira::tnet {

namespace pv = platform::value;

namespace {

// One shared error that the public entry points return while bus_ is still null, before they touch
// the database.
const pub::Error& NoBus() {
  static const pub::Error e = pub::Error::New("domain registry is not initialised");
  return e;
}

// Bounds how long getDomainInfo may serve a record that was changed in the store by some other
// path; setDomainByUid and DelDomain drop the entry themselves.
constexpr auto kCacheLife = std::chrono::seconds(900);

// Empty items are kept: "a,,b" gives "a", "", "b", and empty text gives one empty item. Callers
// have to skip them.
std::vector<std::string> SplitCommas(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(',', start);
    out.emplace_back(s.substr(start, c == std::string_view::npos ? c : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return out;
}

// Address items only: what reaches the page is host[:port] text, nothing else.
bool IsAddrItem(std::string_view a) {
  // ay2template puts the items between double quotes without escaping, so this check must keep
  // quotes and backslashes out; letters, digits and . : - _ [ ] pass, within 262 bytes.
  if (a.empty() || a.size() > 262) return false;
  return std::all_of(a.begin(), a.end(), [](char c) {
    // The cast matters because isalnum is undefined for negative values, which a plain char above
    // 127 may have.
    return std::isalnum(uint8_t(c)) || c == '.' || c == ':' || c == '-' || c == '_' || c == '[' ||
           c == ']';
  });
}

pub::Error OwnerError(const std::string& what, const std::string& domain, const std::string& a,
                      const std::string& h) {
  return pub::Errorf("The Owner of domain [%s]  is user[%s] %s[%s]", domain, a, what, h);
}

}  // namespace

// ---- the record ----

void DomainInfo::resetAppID() {
  // An id already present wins, and without both a name and an author there is nothing to derive
  // one from, so repeated calls change nothing.
  if (!AppID.empty() || AppName.empty() || Author.empty()) return;
  // A name of exactly 27 characters is taken to be an application id itself and is not hashed into
  // a new one.
  if (AppName.size() == 27) {
    AppID = AppName;
    return;
  }
  // If no id can be made, AppID stays empty; WebFuncRoot still accepts the record by its AppName.
  auto id = mimei::mmpub::CreateMID(Author, "", "app", AppName, 1);
  if (id) AppID = *id;
}

// Hands the record to the entry handler as request headers. The names are the keys readDomainInfo
// understands, with "app" for AppName, not the "appname" of the stored JSON. Empty fields are not
// written.
void DomainInfo::writeDomainInfo(platform::http::Headers& h) const {
  const std::pair<const char*, const std::string*> fields[] = {
      {"hostid", &HostID}, {"author", &Author}, {"appid", &AppID}, {"templateid", &TemplateID},
      {"url", &Url},       {"app", &AppName},   {"ver", &Ver}};
  for (auto [name, v] : fields)
    if (!v->empty()) h.Set(name, *v);
}

// The stored form: every field is written, even when empty, in a fixed order. The key spellings
// must stay readable by DomainInfoFromJson.
std::string DomainInfoJson(const DomainInfo& d) {
  std::string out = "{";
  const std::pair<const char*, const std::string*> fields[] = {
      {"hostid", &d.HostID}, {"appid", &d.AppID}, {"appname", &d.AppName},
      {"author", &d.Author}, {"url", &d.Url},     {"TemplateID", &d.TemplateID},
      {"ver", &d.Ver}};
  bool first = true;
  for (auto [k, v] : fields) {
    if (!first) out += ",";
    first = false;
    out += pub::JsonQuote(k) + ":" + pub::JsonQuote(*v);
  }
  return out + "}";
}

// Reads the stored form leniently: keys match regardless of case, unknown keys and values that are
// not text are skipped, and missing fields stay empty. Text that does not parse, or is not an
// object, is an error.
Result<DomainInfo> DomainInfoFromJson(std::string_view text) {
  auto v = pub::ParseJson(text);
  if (!v) return pub::Fail(v.error());
  if (v->kind() != pv::Kind::Map) return pub::FailText("DomainInfo is not an object");
  DomainInfo d;
  std::pair<const char*, std::string*> fields[] = {
      {"hostid", &d.HostID}, {"appid", &d.AppID}, {"appname", &d.AppName},
      {"author", &d.Author}, {"url", &d.Url},     {"TemplateID", &d.TemplateID},
      {"ver", &d.Ver}};
  for (const auto& [k, val] : v->AsMap()) {
    if (k.kind() != pv::Kind::Text || val.kind() != pv::Kind::Text) continue;
    for (auto [name, dst] : fields)
      if (Lower(k.AsText()) == Lower(name)) *dst = val.AsText();
  }
  return d;
}

// Builds a record from a caller's map, ignoring the case of the keys; an unknown key is logged and
// otherwise has no effect.
DomainInfo readDomainInfo(const api::TextMap& m) {
  DomainInfo d;
  for (const auto& [k, v] : m) {
    std::string key = Lower(k);
    if (key == "app")
      d.AppName = v;
    else if (key == "url")
      d.Url = v;
    else if (key == "ver")
      d.Ver = v;
    else if (key == "appid")
      d.AppID = v;
    else if (key == "author")
      d.Author = v;
    else if (key == "hostid")
      d.HostID = v;
    else if (key == "templateid")
      d.TemplateID = v;
    else
      Log().Error("unknow key=%s", k);
  }
  // Runs after the loop because it needs both AppName and Author, which may come in either order.
  d.resetAppID();
  return d;
}

std::string ay2template(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (items[i].empty()) continue;
    // The size test handles skipped empty items: for {"", "a", "b"} the index is already 1 at "a"
    // while out is still "[", so no comma is written and the result is ["a","b"].
    if (i > 0 && out.size() > 1) out += ",";
    out += "\"" + items[i] + "\"";
  }
  return out + "]";
}

// ---- the registry ----

TavmiraDns::TavmiraDns() : cache_(std::make_unique<pub::cache::MemoryCache>()) {}
TavmiraDns::~TavmiraDns() = default;

// The bus is stored before the page file is read, so the registry works even when this returns an
// error. The old template is dropped first; until a later Init succeeds, hostPage sends an empty
// body.
Status TavmiraDns::Init(NetBus* bus, const std::string& pageFile) {
  bus_ = bus;
  temp_.reset();
  std::ifstream in(pageFile, std::ios::binary);
  if (!in) {
    auto e = pub::Errorf("open %s: no such file or directory", pageFile);
    Log().Error("TavmiraDns.Init ReadFile(%s) fail err=%s", pageFile, e.Error_());
    return pub::Fail(e);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto t = platform::tmpl::Template::NewHTML("dnsTemplate");
  if (auto s = t.Parse(ss.str()); !s) {
    Log().Error("TavmiraDns.Init template fail err=%s", s.error().Error_());
    return s;
  }
  temp_ = std::make_unique<platform::tmpl::Template>(std::move(t));
  return {};
}

// Reads a record through the cache. It takes lock_ itself, so setDomainByUid and DelDomain call it
// before they lock. An unregistered domain is not an error here but an empty record.
Result<DomainInfo> TavmiraDns::getDomainInfo(const std::string& domain) {
  if (!bus_) return pub::Fail(NoBus());
  std::lock_guard g(lock_);
  // The loader can return just a value and its lifetime, so its failure is carried out of the
  // lambda through this variable and tested before the value is looked at.
  pub::Error err;
  auto v = cache_->CacheGet(std::string(kDomainCache) + domain,
                            [&]() -> std::pair<std::any, pub::cache::Duration> {
                              auto text = bus_->DnsDb().HGet(kDomainInfo, domain);
                              if (!text) {
                                err = text.error();
                                return {};
                              }
                              // When the store has no text for the domain, d stays empty and is
                              // cached like a real record, so repeated requests for unknown hosts
                              // spare the database until the entry expires or is dropped.
                              DomainInfo d;
                              if (!text->empty()) {
                                auto r = DomainInfoFromJson(*text);
                                if (!r) {
                                  err = r.error();
                                  return {};
                                }
                                d = std::move(*r);
                              }
                              Log().Debug("GetDomainInfo olddm=%v", DomainInfoJson(d));
                              // The entry is shared and const; callers receive a copy at the end
                              // of the method and may change it freely.
                              return {std::make_shared<const DomainInfo>(std::move(d)), kCacheLife};
                            });
  if (err) return pub::Fail(err);
  // The pointer form of any_cast gives null for another type or an empty value instead of
  // throwing.
  auto* p = std::any_cast<std::shared_ptr<const DomainInfo>>(&v);
  if (!p || !*p) return pub::FailText("GetDomainInfo: bad cache entry");
  return **p;
}

// Callers hold lock_. A failed delete is reported only when the entry still exists, since a domain
// that was never cached is no problem.
void TavmiraDns::dropCache(const std::string& domain) {
  std::string key = std::string(kDomainCache) + domain;
  if (auto s = cache_->Delete(key); !s && cache_->IsExist(key))
    Log().Error("l.NetBus.Delete error:%s", key);
}

// Resolves the session to a user and leaves the ownership rules to setDomainByUid.
Status TavmiraDns::SetDomain(const std::string& sid, const std::string& domain,
                             const std::optional<api::TextMap>& info) {
  if (!bus_) return pub::Fail(NoBus());
  if (domain.empty()) return pub::FailText("domain is empty");
  auto uid = bus_->GetUidFromSession(sid);
  if (!uid || uid->empty()) return pub::Fail(pub::Errorf("sid is valid %s", sid));
  return setDomainByUid(*uid, domain, info);
}

// info is taken by value because the method fills in the author and removes the gateway keys from
// its own copy.
Status TavmiraDns::setDomainByUid(const std::string& uid, const std::string& domain,
                                  std::optional<api::TextMap> info) {
  if (!bus_) return pub::Fail(NoBus());
  Log().Info("SetDomainByUid uid=%s domain=%s info=%v", uid, domain, info ? *info : api::TextMap{});
  if (!info) return pub::FailText("info is nil");
  auto& m = *info;
  // The caller becomes the author unless the map names one, which also satisfies the owner test on
  // the new record below.
  if (!m.contains("author")) m["author"] = uid;
  std::string hostaddr = m.contains("hostaddr") ? m["hostaddr"] : std::string();
  std::string gwid = m.contains("gwid") ? m["gwid"] : std::string();
  std::string gwaddr = m.contains("gwaddr") ? m["gwaddr"] : std::string();
  if (!gwid.empty() || !gwaddr.empty()) {
    // Only a registered gateway is asked: no request goes to an address a caller names.
    auto gw = bus_->FindGateway(gwid, gwaddr);
    if (!gw) return pub::Fail(gw.error());
    Log().Debug("HttpGetHostID gwaddr:%s gwid:%s", gw->second, gw->first);
    // These three keys travel as separate arguments or have served their purpose; what is left in
    // the map describes the record itself.
    m.erase("hostaddr");
    m.erase("gwid");
    m.erase("gwaddr");
    return bus_->SetDomainByGateway(domain, gw->first, gw->second, hostaddr, m);
  }
  auto old = getDomainInfo(domain);
  if (!old) return pub::Fail(old.error());
  Log().Debug("SetDomainByUid olddm=%v", DomainInfoJson(*old));
  // Tests the record as it stands: without an author the domain is free to claim, otherwise just
  // its author or its host may change it.
  if (!old->Author.empty() && old->Author != uid && old->HostID != uid) {
    auto e = OwnerError("host", domain, old->Author, old->HostID);
    Log().Error("setDomainByUid:%s", e.Error_());
    return pub::Fail(e);
  }
  DomainInfo d = readDomainInfo(m);
  // The new record must name the caller too: user A may register with hostid B, or as host A for
  // author B, but not for B and C.
  if (d.Author != uid && d.HostID != uid)
    return pub::Fail(OwnerError("host", domain, d.Author, d.HostID));
  auto& db = bus_->DnsDb();
  // Held from the cache drop to the last write. getDomainInfo needs the same lock, so no reader
  // can load the old record back into the cache in between.
  std::lock_guard g(lock_);
  dropCache(domain);
  // A record that changes hands leaves the sets of its former author and host.
  if (!old->Author.empty() && old->Author != d.Author)
    if (auto r = db.SRem(std::string(kDomainUser) + old->Author, {domain}); !r)
      return pub::Fail(r.error());
  // HostID is not tested for being empty: a record without a host is filed under the bare
  // kDomainNode prefix by the SAdd below, and has to be removed from there as well.
  if (!old->Empty() && old->HostID != d.HostID)
    if (auto r = db.SRem(std::string(kDomainNode) + old->HostID, {domain}); !r)
      return pub::Fail(r.error());
  if (auto r = db.SAdd(std::string(kDomainUser) + d.Author, {domain}); !r)
    return pub::Fail(r.error());
  if (auto r = db.SAdd(std::string(kDomainNode) + d.HostID, {domain}); !r)
    return pub::Fail(r.error());
  // The record is written after the sets that ShowDomainOfUser and ShowDomainOfNode read.
  if (auto r = db.HSet(kDomainInfo, domain, DomainInfoJson(d)); !r) return pub::Fail(r.error());
  Log().Info("SetDomainByUid ok");
  return {};
}

Status TavmiraDns::DelDomain(const std::string& sid, const std::string& domain) {
  if (!bus_) return pub::Fail(NoBus());
  if (domain.empty()) return pub::FailText("domain is empty");
  auto uid = bus_->GetUidFromSession(sid);
  if (!uid || uid->empty()) return pub::Fail(pub::Errorf("sid is valid %s", sid));
  // Read before the deletion, because the author and host in it both decide who may delete and
  // name the two sets to clean up.
  auto d = getDomainInfo(domain);
  if (!d) return pub::Fail(d.error());
  // An unregistered domain has neither author nor host: nobody may delete it.
  if (uid->empty() || (*uid != d->Author && *uid != d->HostID))
    return pub::Fail(OwnerError("node", domain, d->Author, d->HostID));
  auto& db = bus_->DnsDb();
  // Same order as in setDomainByUid: lock, drop the cached entry, then change the store, so that a
  // reader cannot cache the record again while it is being removed.
  std::lock_guard g(lock_);
  dropCache(domain);
  if (auto r = db.HDel(kDomainInfo, {domain}); !r) return pub::Fail(r.error());
  if (auto r = db.SRem(std::string(kDomainUser) + d->Author, {domain}); !r)
    return pub::Fail(r.error());
  if (auto r = db.SRem(std::string(kDomainNode) + d->HostID, {domain}); !r)
    return pub::Fail(r.error());
  return {};
}

// Reads the store directly, without the cache or lock_, and tells an unregistered domain (no
// value) apart from a failure. An empty author skips the owner test; otherwise it must equal the
// record's author, and being the host is not enough.
Result<std::optional<DomainInfo>> TavmiraDns::GetDomainInfo(const std::string& author,
                                                            const std::string& domain) {
  if (!bus_) return pub::Fail(NoBus());
  auto text = bus_->DnsDb().HGet(kDomainInfo, domain);
  if (!text) return pub::Fail(text.error());
  if (text->empty()) return std::optional<DomainInfo>();
  auto d = DomainInfoFromJson(*text);
  if (!d) return pub::Fail(d.error());
  if (!author.empty() && author != d->Author)
    return pub::Fail(pub::Errorf("The Owner of domain [%s]  is user[%s]", domain, d->Author));
  return std::optional<DomainInfo>(std::move(*d));
}

Result<std::vector<std::string>> TavmiraDns::ShowDomain(const std::string& sid) {
  if (!bus_) return pub::Fail(NoBus());
  auto uid = bus_->GetUidFromSession(sid);
  if (!uid || uid->empty()) return pub::Fail(pub::Errorf("sid is valid %s", sid));
  return ShowDomainOfUser(*uid);
}

// Answers from the user's set alone and does not read the records.
Result<std::vector<std::string>> TavmiraDns::ShowDomainOfUser(const std::string& uid) {
  if (!bus_) return pub::Fail(NoBus());
  auto r = bus_->DnsDb().SMembers(std::string(kDomainUser) + uid);
  if (!r) return pub::Fail(r.error());
  return std::vector<std::string>(r->begin(), r->end());
}

Result<std::vector<std::string>> TavmiraDns::ShowDomainOfNode(const std::string& nodeId) {
  if (!bus_) return pub::Fail(NoBus());
  auto r = bus_->DnsDb().SMembers(std::string(kDomainNode) + nodeId);
  if (!r) return pub::Fail(r.error());
  return std::vector<std::string>(r->begin(), r->end());
}

// Returns the first address of the domain's host that is of the wanted sort: internet addresses
// for true, the private and reserved IPv4 ranges for false. Failures and a missing host both give
// empty text.
std::string TavmiraDns::GetDomainIP(const std::string& domain, bool internet) {
  auto d = getDomainInfo(domain);
  // Also covers a null bus_, for which getDomainInfo fails, so the use of bus_ below is reached
  // with a bus set.
  if (!d || d->HostID.empty()) return {};
  for (const auto& a : SplitCommas(getNodeIP(d->HostID, bus_->DnsDb())))
    if (!a.empty() && isInternetAddr(a) == internet) return a;
  return {};
}

void TavmiraDns::hostPage(platform::http::ResponseWriter& w, platform::http::Request& r,
                          const std::string& domain, const DomainInfo& d) {
  auto stored = getAddrsFromDbExt(d.HostID, bus_->DnsDb());
  std::vector<std::string> ips;
  SysTime at{};
  bool known = stored && !stored->Addrs.empty();
  if (known) {
    at = stored->Time;
    for (auto& a : SplitCommas(stored->Addrs[0]))
      if (IsAddrItem(a)) ips.push_back(std::move(a));
  }
  std::string remote = r.RemoteAddr;
  if (size_t c = remote.find(':'); c != std::string::npos && c > 0) remote.resize(c);
  std::string mid = r.Path.size() == 28 ? r.Path.substr(1) : std::string();
  pv::Map data;
  auto put = [&](const char* k, const std::string& v) {
    data.emplace_back(pv::Value(k), pv::Value(v));
  };
  put("HostID", d.HostID);
  put("AppID", d.AppID);
  put("AppName", d.AppName);
  put("Author", d.Author);
  put("Url", d.Url);
  put("TemplateID", d.TemplateID);
  put("Ver", d.Ver);
  put("IPS", ay2template(ips));
  put("RemoteIP", remote);
  put("Mid", mid);
  auto& h = w.Header();
  h.Set("Cache-Control", "public");
  h.Set("ETag", "\"" + domain + "\"");
  if (known && at != SysTime{}) h.Set("Last-Modified", HttpDate(at));
  std::string body;
  if (temp_) (void)temp_->Execute(body, pv::Value(std::move(data)));
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  if (!body.empty()) (void)w.Write(body);
}

void TavmiraDns::WebFuncRoot(platform::http::ResponseWriter& w, platform::http::Request& r) {
  if (!bus_) return;
  if (r.Host.empty()) {
    Log().Error("hRoot: r.Host is nil, r=%v", r.Target);
    return;
  }
  std::string domain = pub::GetDomainFromHost(r.Host);
  if (!domain.empty()) {
    auto rec = getDomainInfo(domain);
    if (!rec) {
      Log().Error("Dns FuncRoot %s", rec.error().Error_());
      return;
    }
    DomainInfo d = *rec;  // the cached record is shared: this request's own copy
    d.resetAppID();
    if (!d.HostID.empty()) return hostPage(w, r, domain, d);
    if (!d.AppID.empty() || !d.AppName.empty()) {
      d.writeDomainInfo(r.Header);
      r.Path = "/entry";
      r.Target = "/entry" + (r.RawQuery.empty() ? std::string() : "?" + r.RawQuery);
      if (const auto* mux = bus_->Mux()) {
        auto [h, pattern] = mux->Find(r);
        // Without an entry route the request would come back here.
        if (h && pattern == "/entry") return h(w, r);
      }
      return platform::http::NotFound(w, r);
    }
  }
  if (auto root = bus_->RootHandler()) root(w, r);
}

}  // namespace tavmira::tnet
