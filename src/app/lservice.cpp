// Service applications and granted services: loading the folders of "service", their
// "_Install" entries, the services text, and the grants stored per user in "\006Service".
//
// A user's grants are changed under that user's lock only, and the cache holds a map that
// nobody changes: readers get copies.
#include "app/lservice.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "api/adapters.h"
#include "pub/format.h"
#include "pub/json.h"

namespace tavmira::app {

namespace fs = std::filesystem;

namespace {

// Init fills ms with one runnable object per loaded sub-folder, and Run, RunAll and GetScriptPath
// look applications up there, so Init must come first. Granting goes through the same path:
// RegisterServices asks the application "RequestService" about each wanted service by way of
// requestService and Run, then merges the approved ones into what GetServices returns. SetServices
// writes the result to the database and then to the cache, from which GetServices answers first.
// The parsers and the Services methods convert grants between request text, JSON and the in-memory
// map.
constexpr auto kServicesLife = std::chrono::minutes(30);
const char kServiceKey[] = "\x06Service";

// Gives at least one piece, so callers may read element 0 unchecked: "" yields one empty piece and
// "a,,b" yields three.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string::npos ? j : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

std::string Join(const std::string& a, const std::string& b) {
  if (b.empty()) return a;
  if (a.empty()) return b;
  return a + "/" + b;
}

// Whether p lies inside root (both resolved through symbolic links).
bool Inside(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  // canonical fails on a missing root, while weakly_canonical accepts a missing file, so such a
  // file gets past this check and fails later at the open.
  fs::path r = fs::canonical(root, ec);
  if (ec) return false;
  fs::path q = fs::weakly_canonical(p, ec);
  if (ec) return false;
  auto rs = r.string(), qs = q.string();
  // The separator after the prefix is what tells a neighbour apart: with root /s/app, the path
  // /s/app2/x shares the prefix but has '2' there and is refused. The root itself does not count
  // as inside.
  return qs.size() > rs.size() && qs.compare(0, rs.size(), rs) == 0 && qs[rs.size()] == '/';
}

}  // namespace

// ---- services ----

std::string Services::GetScope(const std::string& name, const std::string& key) const {
  // An unknown service, a service without options and an absent key all give "", the same as an
  // option stored empty.
  auto it = m.find(name);
  if (it == m.end() || !it->second) return "";
  auto k = it->second->find(key);
  return k == it->second->end() ? "" : k->second;
}

int64_t Services::GetScopeInt(const std::string& name, const std::string& key) const {
  std::string v = GetScope(name, key);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole value has to be a number that fits: "12" gives 12, while "12x", "" and an
  // overflowing value give 0.
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

// Replaces a service's options as a whole rather than key by key. Only the pointers are copied, so
// both objects share the option maps afterwards; use Copy where they must be independent.
void Services::merge(const Services& other) {
  for (const auto& [k, v] : other.m) m[k] = v;
}

Services Services::Copy() const {
  Services out;
  for (const auto& [k, v] : m) out.m[k] = v ? std::make_shared<TextMap>(*v) : nullptr;
  return out;
}

api::Services Services::ToApi() const {
  api::Services out;
  for (const auto& [k, v] : m) out[k] = v ? *v : TextMap{};
  return out;
}

Result<std::string> Services::Json() const { return pub::ToJson(m); }

Result<Services> Services::FromJson(std::string_view text) {
  auto v = pub::ParseJson(text);
  if (!v) return pub::Fail(v.error());
  if (v->kind() != pv::Kind::Map) return pub::FailText("services: not an object");
  Services out;
  for (const auto& [k, opts] : v->AsMap()) {
    // Wrong types are tolerated below the top level: a key that is not text is skipped, options
    // that are not a map become null, and option values that are not text are dropped.
    if (k.kind() != pv::Kind::Text) continue;
    if (opts.kind() != pv::Kind::Map) {
      out.m[k.AsText()] = nullptr;
      continue;
    }
    auto mp = std::make_shared<TextMap>();
    for (const auto& [ok, ov] : opts.AsMap())
      if (ok.kind() == pv::Kind::Text && ov.kind() == pv::Kind::Text)
        (*mp)[ok.AsText()] = ov.AsText();
    out.m[k.AsText()] = mp;
  }
  return out;
}

// "a=1&b&c=x=y&=z" gives a="1" and b="": c splits into three pieces and is dropped, and a piece
// with an empty key is skipped. A repeated key keeps its last value.
TextMap String2Service(const std::string& options) {
  TextMap out;
  for (const auto& piece : Split(options, '&')) {
    auto kv = Split(piece, '=');
    if (kv[0].empty()) continue;
    if (kv.size() == 1)
      out[kv[0]] = "";
    else if (kv.size() == 2)
      out[kv[0]] = kv[1];
  }
  return out;
}

// "mail" is stored with null options and "mail(a=1)" with a map. "mail()" and a part without the
// closing bracket add nothing.
void readService(const std::string& part, Services& out) {
  size_t a = part.find('(');
  if (a == std::string::npos) {
    out.m[part] = nullptr;
    return;
  }
  size_t b = part.find(')');
  if (b == std::string::npos || a + 1 >= b) return;
  out.m[part.substr(0, a)] =
      std::make_shared<TextMap>(String2Service(part.substr(a + 1, b - a - 1)));
}

Services String2Services(const std::string& text) {
  Services out;
  // The comma is split off before brackets are looked at, so options inside the brackets are
  // separated by '&' and cannot contain a comma.
  for (const auto& part : Split(text, ',')) readService(part, out);
  return out;
}

// ---- service applications ----

std::string fileGetter::GetScript(const std::string& name) {
  // An absolute name replaces path_ in this join, and ".." can climb out of it, so the check has
  // to be made on the joined path and before the file is opened.
  fs::path p = fs::path(path_) / name;
  if (!Inside(path_, p)) {
    Log().Error("fileGetter %s: outside the application", name);
    return "";
  }
  std::ifstream f(p, std::ios::binary);
  if (!f) {
    Log().Error("fileGetter %s: cannot read", p.string());
    return "";
  }
  // The file is read as raw bytes. An empty file gives "" just as a failure does; only the log
  // tells them apart.
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Status FileApps::Init(const std::string& folder, const std::string& b, Bus* bus) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return pub::FailText(ec.message());
  bid = b;
  servicePath = folder;
  std::vector<std::string> names;
  // A listing error ends the loop and stays in ec, which is tested after it, so a half-read folder
  // fails Init instead of loading some applications.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // symlink_status does not follow links, so a link to a folder is not loaded as an application.
    if (fs::is_directory(it->symlink_status(sec)) && !sec)
      names.push_back(it->path().filename().string());
  }
  if (ec) {
    Log().Error("FileApps::Init %s", ec.message());
    return pub::FailText(ec.message());
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string dir = Join(folder, n);
    auto [m, err] = Path2Manifest(dir);
    if (err) {
      // One broken application must not keep the node and the others from starting.
      Log().Error("%s", RefusedApplication(dir, m, err));
      continue;
    }
    ms[n] = std::make_shared<NodeRunObj>(std::make_shared<const Manifest>(std::move(m)),
                                         std::make_shared<fileGetter>(dir), bus);
  }
  LogGrantedServices();
  // Runs last, when bid is set and ms holds every application that loaded. A failing "_Install" is
  // logged and does not fail Init.
  OnInstall();
  return {};
}

std::string FileApps::RefusedApplication(const std::string& dir, const Manifest& m,
                                         const Error& err) {
  std::map<std::string, std::string> byStem;
  for (const auto& [name, id] : m.Name2ID) {
    std::string stem = splitNameExt(name).first;
    // emplace leaves the first file of a stem in place, so a failed insert has both names at hand:
    // "a.css" is kept, then "a.js" arrives with the same stem "a". Without such a pair the text of
    // err is used.
    auto [at, fresh] = byStem.emplace(stem, name);
    if (!fresh)
      return pub::Sprintf(
          "service folder %s: application refused: the files %s and %s have the same name %s", dir,
          at->second, name, stem);
  }
  return pub::Sprintf("service folder %s: application refused: %s", dir, err.String());
}

void FileApps::LogGrantedServices() {
  std::string dir = Join(servicePath, "RequestService");
  auto it = ms.find("RequestService");
  // A missing "RequestService" does not stop the start, but Run then answers "no App" and each
  // request for a service is refused.
  if (it == ms.end()) {
    Log().Info("service folder %s not loaded: no service can be granted", dir);
    return;
  }
  std::string names;
  for (const auto& [entry, file] : it->second->manifest()->EntryTemplate)
    if (entry != "_Install") names += (names.empty() ? "" : " ") + entry;
  Log().Info("service folder %s grants the services [%s]", dir, names);
}

void FileApps::OnInstall() {
  for (const auto& [name, obj] : ms) {
    auto r = obj->run(bid, "_Install", nullptr);
    // An application without an "_Install" entry is normal, so that one error is passed over
    // silently.
    if (!r && !ErrNoTemplate->Is(r.error()))
      Log().Error("FileApps::OnInstall app[%s] [%s]", name, r.error().String());
  }
}

Result<Value> FileApps::Run(const std::string& app, const std::string& entry,
                            const TextMap* params) {
  auto it = ms.find(app);
  if (it == ms.end()) return pub::Fail(pub::Errorf("no App [%s]", app));
  return it->second->run(bid, entry, params);
}

Status FileApps::RunAll(const std::string& app) {
  auto it = ms.find(app);
  if (it == ms.end()) return pub::Fail(pub::Errorf("no App [%s]", app));
  // Runs the entries in key order, "_Install" included. Their results are dropped, so a failing
  // entry neither stops the rest nor shows in the returned status.
  for (const auto& e : it->second->manifest()->getEntrys()) (void)it->second->run(bid, e, nullptr);
  return {};
}

std::string FileApps::GetScriptPath(const std::string& app, const std::string& entry) {
  auto it = ms.find(app);
  if (it == ms.end()) return "";
  const auto& et = it->second->manifest()->EntryTemplate;
  auto find = [&et](const std::string& k) {
    auto e = et.find(k);
    return e == et.end() ? std::string() : e->second;
  };
  std::string v = find(entry);
  // Same default order as Manifest::getEntryInfo: "index", then "main". With servicePath
  // "service", app "shop" and a file index.lua, the empty entry gives
  // "file:service/shop/index.lua"; an unknown entry gives the application's folder.
  if (entry.empty()) {
    v = find("index");
    if (v.empty()) v = find("main");
  }
  return "file:" + Join(Join(servicePath, app), v);
}

// ---- granted services ----

std::shared_ptr<std::mutex> LService::userLock(const std::string& uid) {
  // locksMu_ is held only for the lookup, so waiting for one user's lock does not block other
  // users.
  std::lock_guard lk(locksMu_);
  auto& l = userLocks_[uid];
  if (!l) l = std::make_shared<std::mutex>();
  return l;
}

Result<Services> LService::RegisterServices(const std::string& uid, Services S,
                                            const TextMap& defaults) {
  auto ul = userLock(uid);
  // Held from the requests to the write. Otherwise two grants for one user could both read the old
  // set, and the later write would drop the services of the earlier one.
  std::lock_guard lk(*ul);
  for (auto& [name, opts] : S.m) {
    // These two options are set below from uid, so a request may not bring its own. This and any
    // later refusal return before SetServices, so nothing of S is stored unless all of it was
    // agreed to.
    if (opts && opts->count("bid"))
      return pub::Fail(pub::Errorf("Service[%s] has bad opt bid ", name));
    if (opts && opts->count("uid"))
      return pub::Fail(pub::Errorf("Service[%s] has bad opt uid ", name));
    // A service without options still needs a map to be asked with; the scratch map is thrown
    // away, so the grant is stored with null options.
    TextMap scratch;
    TextMap& o = opts ? *opts : scratch;
    // Set before requestService adds the defaults, which do not overwrite existing keys, so
    // defaults cannot change bid or uid.
    o["bid"] = uid;
    o["uid"] = uid;
    if (auto st = requestService(name, o, defaults); !st) return pub::Fail(st.error());
  }
  auto old = GetServices(uid);
  if (!old) return pub::Fail(old.error());
  old->merge(S);
  auto st = SetServices(uid, *old);
  if (!st) return pub::Fail(st.error());
  return std::move(*old);
}

Status LService::requestService(const std::string& name, TextMap& options,
                                const TextMap& defaults) {
  // emplace keeps a key that is already there, so the request's own options win over the defaults.
  for (const auto& [k, v] : defaults) options.emplace(k, v);
  auto r = Run("RequestService", name, &options);
  if (!r) {
    Log().Error("requestService %s: %s", name, r.error().String());
    return pub::Fail(r.error());
  }
  // Only the boolean true grants the service; a text, a number or an empty result counts as a
  // refusal.
  if (r->kind() == pv::Kind::Bool && r->AsBool()) return {};
  return pub::Fail(pub::Errorf("Fail:[%v]", false));
}

Result<Services> LService::GetServices(const std::string& uid) {
  std::string key = "lsServices" + uid;
  if (cache_) {
    // The pointer form of any_cast gives null for an empty or differently typed value instead of
    // throwing, and the lookup then goes on to the database. The copy keeps callers from changing
    // the shared cached map.
    std::any a = cache_->CacheGet(key);
    if (auto* p = std::any_cast<std::shared_ptr<const Services>>(&a); p && *p) return (*p)->Copy();
  }
  if (!ServiceDb) return Services{};
  auto text = ServiceDb->HGet(kServiceKey, uid);
  if (!text || text->empty()) {
    // Nothing stored (or nothing readable): an empty grant, remembered like a stored one.
    Services empty;
    // A failed read is not remembered, so the next call asks the database again instead of seeing
    // an empty grant for the whole cache life.
    if (cache_ && text)
      (void)cache_->CachePut(key, std::make_shared<const Services>(), kServicesLife);
    return empty;
  }
  auto s = Services::FromJson(*text);
  if (!s) return Services{};
  if (cache_)
    (void)cache_->CachePut(key, std::make_shared<const Services>(s->Copy()), kServicesLife);
  return std::move(*s);
}

Status LService::SetServices(const std::string& uid, const Services& s) {
  // The database comes first: when its write fails, the cache keeps its old entry and does not
  // show grants that were not stored.
  if (auto st = setServicesToDb(uid, &s); !st) return st;
  if (!cache_) return {};
  return cache_->CachePut("lsServices" + uid, std::make_shared<const Services>(s.Copy()),
                          kServicesLife);
}

bool LService::HasServices(const std::string& uid, const std::string& name) {
  auto s = GetServices(uid);
  return s && s->HasService(name);
}

Status LService::setServicesToDb(const std::string& uid, const Services* s) {
  // Writing without a database is an error, while GetServices treats the same state as an empty
  // grant.
  if (!ServiceDb) return pub::FailText("no system database");
  // A null s removes the user's field altogether; an empty Services is stored as a value instead.
  if (!s) {
    auto r = ServiceDb->HDel(kServiceKey, {uid});
    if (!r) return pub::Fail(r.error());
    return {};
  }
  auto j = s->Json();
  if (!j) return pub::Fail(j.error());
  auto r = ServiceDb->HSet(kServiceKey, uid, *j);
  if (!r) return pub::Fail(r.error());
  return {};
}

Result<std::shared_ptr<LService>> InitLService(const std::string& folder, const std::string& bid,
                                               api::RedisDataer* db, Bus* bus,
                                               std::shared_ptr<pub::cache::Cache> cache) {
  auto ls = std::make_shared<LService>(std::move(cache), db);
  // A refused sub-folder does not fail Init; failing to create or list the folder does.
  if (auto st = ls->Init(folder, bid, bus); !st) return pub::Fail(st.error());
  return ls;
}

}  // namespace tavmira::app
