// The WebDAV front end: authentication by session cookie or Basic login, the Windows
// redirector's requests to the WebDAV server, every other client to a read-only file server.
//
// No session id, cookie, Authorization value or password reaches a log line; URLs are logged
// without their query.
#include <sodium.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "dav/dav.h"
#include "filesystem/filesystem.h"
#include "log/log.h"
#include "platform/tmpl/tmpl.h"

namespace tavmira::dav {

log::Logger& Log();

namespace {

constexpr size_t kMaxReuse = 4096;
const char* const kRealm = "Basic realm=\"Restricted\"";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> Cookie(const http::Request& r, std::string_view name) {
  for (const auto& [k, v] : r.Header.All()) {
    if (k.size() != 6 || strncasecmp(k.c_str(), "Cookie", 6) != 0) continue;
    std::string_view s = v;
    while (!s.empty()) {
      size_t semi = s.find(';');
      std::string_view item = Trim(s.substr(0, semi));
      s = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
      size_t eq = item.find('=');
      if (eq == std::string_view::npos || Trim(item.substr(0, eq)) != name) continue;
      std::string_view val = Trim(item.substr(eq + 1));
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"')
        val = val.substr(1, val.size() - 2);
      return std::string(val);
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> BasicAuth(const http::Request& r) {
  auto h = r.Header.Get("Authorization");
  if (!h) return std::nullopt;
  std::string_view v = Trim(*h);
  if (v.size() < 6 || strncasecmp(v.data(), "Basic ", 6) != 0) return std::nullopt;
  v = Trim(v.substr(6));
  std::string out(v.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), v.data(),
                        v.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  size_t colon = out.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{out.substr(0, colon), out.substr(colon + 1)};
}

// The peer's address without port ("[::1]:80" gives "::1").
std::string PeerIP(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto end = addr.find(']');
    return std::string(addr.substr(1, end == std::string_view::npos ? addr.size() - 1 : end - 1));
  }
  auto colon = addr.rfind(':');
  if (colon != std::string_view::npos && addr.find(':') == colon) addr = addr.substr(0, colon);
  return std::string(addr);
}

// Loopback and private IPv4 ranges are the LAN; everything else is the internet.
bool DefaultIsInternet(std::string_view ip) {
  if (ip == "::1") return false;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(std::string(ip).c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return true;
  if (a == 127 || a == 10 || (a == 192 && b == 168) || (a == 172 && b >= 16 && b < 32) ||
      (a == 169 && b == 254) || (a == 100 && b >= 64 && b < 128))
    return false;
  return true;
}

std::string Redacted(const webdav::Request& r) {
  std::string t = r.Target;
  if (auto q = t.find('?'); q != std::string::npos) t = t.substr(0, q) + "?<redacted>";
  return t;
}

// Listing names hold no NUL byte, the one byte this escaper treats apart.
constexpr auto HtmlEscape = platform::tmpl::HTMLEscapeString;
using filesystem::PathEscape;

// The path of a target or URL (up to its query) with every backslash, literal or escaped, made
// a slash: the file space splits names at both, and the WebDAV server's checks (same resource,
// ancestors, locks) must see the names it acts on.
std::string SlashedURL(std::string_view url) {
  size_t from = 0;
  if (auto s = url.find("://"); s != std::string_view::npos) {
    from = url.find('/', s + 3);
    if (from == std::string_view::npos) return std::string(url);
  }
  size_t end = std::min(url.find('?', from), url.size());
  std::string out(url.substr(0, from));
  for (size_t i = from; i < end; i++) {
    if (url[i] == '\\') {
      out += '/';
    } else if (url[i] == '%' && i + 2 < end && url[i + 1] == '5' &&
               (url[i + 2] == 'C' || url[i + 2] == 'c')) {
      out += '/';
      i += 2;
    } else if (url[i] == '%' && i + 2 < end) {
      out.append(url.substr(i, 3));
      i += 2;
    } else {
      out += url[i];
    }
  }
  out.append(url.substr(end));
  return out;
}

// Before the first byte, turns an error reply into 401 when the adapter refused the user.
class DenialWriter final : public http::ResponseWriter {
 public:
  DenialWriter(http::ResponseWriter& w, const DenialWatch& watch) : w_(w), watch_(watch) {}
  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    if (!started_ && watch_.Denied() && status >= 400) {
      Log().Debug("PermissionDenied");
      status = 401;
    }
    started_ = true;
    w_.WriteHeader(status);
  }
  Status Write(std::string_view data) override {
    started_ = true;
    return w_.Write(data);
  }

 private:
  http::ResponseWriter& w_;
  const DenialWatch& watch_;
  bool started_ = false;
};

// The WebDAV server's locks kept under each resource's lock name: the file space gives one
// resource several names (routes through the node and the root), and a lock taken under one
// must hold under all of them. Clients see each lock's root as its maker spelt it.
class RoutedLocks final : public webdav::LockSystem {
 public:
  RoutedLocks(std::shared_ptr<webdav::LockSystem> locks, std::shared_ptr<MMFSAdapter> fs)
      : in_(std::move(locks)), fs_(std::move(fs)) {}

  Result<std::string> Create(webdav::Clock::time_point now, const webdav::LockDetails& d) override {
    webdav::LockDetails kept = d;
    kept.Root = fs_->LockName(d.Root);
    std::lock_guard lk(mu_);
    auto tok = in_->Create(now, kept);
    if (!tok) return tok;
    // Locks also end by expiry or with their resource, unseen here: at the bound, the
    // spellings of locks that no longer live go.
    if (shown_.size() >= webdav::MaxLocks)
      std::erase_if(shown_, [&](const auto& e) { return !in_->Covers(now, e.first, e.second[1]); });
    shown_[*tok] = {d.Root, kept.Root};
    return tok;
  }
  Result<webdav::ActiveLock> Refresh(webdav::Clock::time_point now, std::string_view user,
                                     std::string_view token, std::chrono::seconds d) override {
    auto l = in_->Refresh(now, user, token, d);
    if (l) Show(*l);
    return l;
  }
  Status Unlock(webdav::Clock::time_point now, std::string_view user, std::string_view token,
                std::string_view name) override {
    auto st = in_->Unlock(now, user, token, fs_->LockName(name));
    if (st) {
      std::lock_guard lk(mu_);
      shown_.erase(std::string(token));
    }
    return st;
  }
  Status Confirm(webdav::Clock::time_point now, std::string_view user,
                 std::span<const webdav::LockTarget> targets,
                 std::span<const std::string> tokens) override {
    std::vector<webdav::LockTarget> named(targets.begin(), targets.end());
    for (auto& t : named) t.Name = fs_->LockName(t.Name);
    return in_->Confirm(now, user, named, tokens);
  }
  bool Covers(webdav::Clock::time_point now, std::string_view token,
              std::string_view name) override {
    return in_->Covers(now, token, fs_->LockName(name));
  }
  std::vector<webdav::ActiveLock> Discover(webdav::Clock::time_point now,
                                           std::string_view name) override {
    auto found = in_->Discover(now, fs_->LockName(name));
    for (auto& l : found) Show(l);
    return found;
  }
  void Forget(std::string_view name) override { in_->Forget(fs_->LockName(name)); }
  bool Idle(webdav::Clock::time_point now) override { return in_->Idle(now); }

 private:
  void Show(webdav::ActiveLock& l) {
    std::lock_guard lk(mu_);
    if (auto it = shown_.find(l.Token); it != shown_.end()) l.Details.Root = it->second[0];
  }

  std::shared_ptr<webdav::LockSystem> in_;
  std::shared_ptr<MMFSAdapter> fs_;
  std::mutex mu_;  // guards shown_; taken over a Create so that no lock is seen unnamed
  std::map<std::string, std::array<std::string, 2>, std::less<>> shown_;  // token: (as spelt, kept)
};

// why, when not empty, is the body: a user who logged in and still gets 401 learns it is a
// missing right, not a wrong password.
void Unauthorized(http::ResponseWriter& w, bool challenge, std::string_view why = {}) {
  if (challenge) w.Header().Set("WWW-Authenticate", kRealm);
  if (why.empty()) {
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(401);
    return;
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Content-Length", std::to_string(why.size()));
  w.WriteHeader(401);
  (void)w.Write(why);
}

// The owner grants a right on the root with MMSetRight(ownerSid, "mmroot", userId, 6).
constexpr std::string_view kNoRight = "no right on the WebDAV root for this user\n";
constexpr std::string_view kOtherNode =
    "the path is on another node: only this node's system owner goes there, with the rights "
    "that node grants\n";

void Forbidden(http::ResponseWriter& w, std::string_view why) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Content-Length", std::to_string(why.size()));
  w.WriteHeader(403);
  (void)w.Write(why);
}

}  // namespace

bool IsExplorer(std::string_view ua) {
  Log().Debug("ua=%s", std::string(ua));
  return ua.size() >= 26 && ua.starts_with("Microsoft-WebDAV-MiniRedir");
}

Dav::Dav(std::string prefix, std::shared_ptr<MMFSAdapter> fs, Bus* bus, Options o)
    : prefix_(std::move(prefix)), fs_(std::move(fs)), bus_(bus), opt_(std::move(o)) {
  if (!opt_.isInternetAddr) opt_.isInternetAddr = DefaultIsInternet;
  handler_.Prefix = prefix_;
  handler_.FS = fs_;
  handler_.Locks = std::make_shared<RoutedLocks>(webdav::NewMemLS(), fs_);
  handler_.Logger = [this](const webdav::Request& r, const Error& e) { Logger(r, e); };
  if (sodium_init() < 0) pub::Fatal("dav: no cryptographic random source");
  key_.resize(crypto_generichash_KEYBYTES);
  randombytes_buf(key_.data(), key_.size());
}

Dav::~Dav() = default;

int Dav::SessionsMade() const {
  std::lock_guard lk(lock_);
  return made_;
}

void Dav::Logger(const webdav::Request& r, const Error& e) {
  if (!e) return;
  if (e.Is(webdav::ErrLocked)) {
    Log().Error("Dav.Logger err=%s url=%s method=%s", e.String(), Redacted(r), r.Method);
    return;
  }
  if (pub::ErrPermissionDenied->IsErrString(e.String())) Log().Debug("PermissionDenied");
}

std::string Dav::Keyed(std::string_view text) const {
  std::string out(crypto_generichash_BYTES, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                     reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                     reinterpret_cast<const unsigned char*>(key_.data()), key_.size());
  return out;
}

std::optional<std::string> Dav::checkAuth(http::ResponseWriter& w, http::Request& r) {
  std::string sid;
  if (auto c = Cookie(r, "sid"))
    sid = *c;
  else
    Log().Error("Cannot get cookie %s", std::string("http: named cookie not present"));
  if (!sid.empty()) {
    auto uid = bus_->GetUidFromSession(sid);
    if (uid && !uid->empty()) {
      Log().Debug("checkAuth uid=%s", *uid);
      return *uid;
    }
  }
  Log().Error("basicAuth fail");
  auto basic = BasicAuth(r);
  if (!basic) {
    Unauthorized(w, true);
    return std::nullopt;
  }
  // Passwords travel in the clear with Basic: only peers of this machine or its LAN may.
  if (opt_.isInternetAddr(PeerIP(r.RemoteAddr))) {
    Log().Error("basicAuth refused from an internet address");
    Unauthorized(w, true);
    return std::nullopt;
  }
  std::string in = basic->first + '\0' + basic->second;
  std::string key = Keyed(in);
  sodium_memzero(in.data(), in.size());
  // Read before the login is verified: a password changed in between leaves an old stamp,
  // which the next request finds changed.
  std::string stamp;
  if (auto s = bus_->LoginStamp(basic->first)) stamp = Keyed(*s);
  auto now = std::chrono::steady_clock::now();
  std::optional<Reuse> hit;
  {
    std::lock_guard lk(lock_);
    if (auto it = reuse_.find(key); it != reuse_.end()) {
      if (it->second.expires > now)
        hit = it->second;
      else
        reuse_.erase(it);
    }
  }
  // A reused session must rest on the same stored password, be alive and still the same
  // user's.
  if (hit && (stamp.empty() || hit->stamp != stamp)) {
    std::lock_guard lk(lock_);
    reuse_.erase(key);
    hit.reset();
  }
  if (hit) {
    auto uid = bus_->GetUidFromSession(hit->sid);
    if (uid && *uid == hit->uid && !uid->empty()) {
      w.Header().Set("Set-Cookie", "sid=" + hit->sid + "; HttpOnly");
      return hit->uid;
    }
    std::lock_guard lk(lock_);
    reuse_.erase(key);
  }
  auto reply = bus_->Login(basic->first, basic->second, {"byname"});
  if (!reply || reply->Uid.empty()) {
    Log().Error("login fail");
    Unauthorized(w, true);
    return std::nullopt;
  }
  {
    std::lock_guard lk(lock_);
    ++made_;
    if (reuse_.size() >= kMaxReuse)
      std::erase_if(reuse_, [&](auto& e) { return e.second.expires <= now; });
    if (reuse_.size() >= kMaxReuse) reuse_.clear();
    if (!stamp.empty()) reuse_[key] = Reuse{reply->Sid, reply->Uid, stamp, now + opt_.basicReuse};
  }
  w.Header().Set("Set-Cookie", "sid=" + reply->Sid + "; HttpOnly");
  Log().Debug("checkAuth uid=%s", reply->Uid);
  return reply->Uid;
}

std::optional<std::string> Dav::NameOf(std::string_view path) const {
  std::string_view base = prefix_;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (path == base) return std::string("/");
  if (!path.starts_with(base) || (base != "/" && path[base.size()] != '/')) return std::nullopt;
  std::string n(path.substr(base == "/" ? 0 : base.size()));
  return n.empty() ? std::string("/") : n;
}

void Dav::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  auto uid = checkAuth(w, r);
  if (!uid) return;
  r.Ctx.Set("uid", platform::value::Value(*uid));
  auto ua = r.Header.Get("User-Agent");
  if (IsExplorer(ua ? *ua : std::string_view())) return serveDav(w, r);
  ServeHTTPWeb(w, r);
}

void Dav::serveDav(http::ResponseWriter& w, http::Request& r) {
  if (r.Method == "OPTIONS" || (r.Method == "PROPFIND" && r.Path == "/")) {
    r.Path = prefix_;
    r.Target = prefix_;
    r.RawQuery.clear();
  }
  r.Target = SlashedURL(r.Target);
  std::ranges::replace(r.Path, '\\', '/');
  if (auto d = r.Header.Get("Destination")) r.Header.Set("Destination", SlashedURL(*d));
  std::string uid = r.Ctx.Text("uid");
  // Methods that change a resource are checked whole before the WebDAV server starts, so a
  // refusal (a MOVE's source after its overwritten destination, say) changes nothing.
  auto name = NameOf(r.Path);
  std::optional<std::string> dstName;
  std::vector<std::pair<std::string, bool>> checks;
  const std::string& m = r.Method;
  if (name) {
    if (m == "PUT" || m == "MKCOL" || m == "DELETE" || m == "LOCK" || m == "PROPPATCH")
      checks.push_back({*name, true});
    if (m == "MOVE" || m == "COPY") {
      checks.push_back({*name, m == "MOVE"});
      if (auto d = r.Header.Get("Destination")) {
        std::string_view dv = Trim(*d);
        if (auto s = dv.find("://"); s != std::string_view::npos) {
          auto slash = dv.find('/', s + 3);
          dv = slash == std::string_view::npos ? std::string_view("/") : dv.substr(slash);
        }
        if (auto q = dv.find('?'); q != std::string_view::npos) dv = dv.substr(0, q);
        if (auto dec = http::Unescape(dv, false))
          if ((dstName = NameOf(http::CleanPath(*dec)))) checks.push_back({*dstName, true});
      }
    }
  }
  for (const auto& [n, write] : checks) {
    DenialWatch local;  // noted only by a missing right on this node
    auto st = fs_->Check(uid, n, write);
    if (!st && st.error().Is(pub::ErrPermissionDenied)) {
      Log().Debug("PermissionDenied");
      // Another login would not help on another node's path: the user is known, the way is
      // closed.
      if (!local.Denied()) return Forbidden(w, kOtherNode);
      return Unauthorized(w, false, kNoRight);
    }
  }
  // An overwriting COPY or MOVE removes its destination first: one that holds the source,
  // under whatever name, would take the source with it.
  auto ow = r.Header.Get("Overwrite");
  bool overwrite = !ow || (Trim(*ow) != "F" && Trim(*ow) != "f");
  if (name && dstName && overwrite)
    if (auto h = fs_->Holds(*dstName, *name); h && *h) return http::Error(w, "403 Forbidden", 403);
  // A copy of a folder into its own tree would copy its own copies, level after level.
  if (name && dstName)
    if (auto h = fs_->Holds(*name, *dstName); h && *h)
      if (auto st = fs_->Stat(r.Ctx, *name); st && st->IsDir())
        return http::Error(w, "403 Forbidden", 403);
  DenialWatch watch;
  DenialWriter dw(w, watch);
  handler_.ServeHTTP(r, dw);
}

void Dav::ServeHTTPWeb(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Security-Policy", "sandbox");
  if (r.Method != "GET" && r.Method != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    return http::Error(w, "405 method not allowed", 405);
  }
  auto name = NameOf(r.Path);
  if (!name) return http::Error(w, "404 page not found", 404);
  auto f = fs_->OpenFile(r.Ctx, *name, webdav::OpenReadOnly, 0);
  if (!f) {
    if (webdav::IsNotExist(f.error())) return http::Error(w, "404 page not found", 404);
    if (webdav::IsPermission(f.error())) return http::Error(w, "403 Forbidden", 403);
    return http::Error(w, "500 Internal Server Error", 500);
  }
  auto st = (*f)->Stat();
  if (!st) return http::Error(w, "500 Internal Server Error", 500);
  std::string base = *name == "/" ? "" : name->substr(name->rfind('/') + 1);
  if (st->IsDir()) {
    if (!r.Path.ends_with('/')) return http::Redirect(w, r, PathEscape(base) + "/", 301);
    auto list = (*f)->Readdir(0);
    (void)(*f)->Close();
    if (!list) return http::Error(w, "Error reading directory", 500);
    std::sort(list->begin(), list->end(),
              [](const pub::FileStat& a, const pub::FileStat& b) { return a.Name < b.Name; });
    std::string body = "<pre>\n";
    for (const auto& e : *list) {
      std::string shown = e.Name + (e.IsDir() ? "/" : "");
      body += "<a href=\"" + HtmlEscape(PathEscape(e.Name) + (e.IsDir() ? "/" : "")) + "\">" +
              HtmlEscape(shown) + "</a>\n";
    }
    body += "</pre>\n";
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    if (r.Method != "HEAD") (void)w.Write(body);
    return;
  }
  if (r.Path.ends_with('/')) return http::Redirect(w, r, "../" + PathEscape(base), 301);
  filesystem::ServeContent(w, r, **f, base, uint64_t(st->Size), st->ModTime, false);
  (void)(*f)->Close();
}

void ActionGetMFile(http::ResponseWriter& w, http::Request& r, MMFSAdapter& fs,
                    const MMSIDUser& userOf) {
  std::string name = r.Path.size() >= 3 ? r.Path.substr(3) : std::string();
  Log().Debug("ActionGetMFile %s", name);
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Security-Policy", "sandbox");
  std::string mmsid;
  if (auto h = r.Header.Get("mmsid"); h && !h->empty())
    mmsid = std::string(*h);
  else
    mmsid = r.QueryValue("mmsid");
  auto fail = [&](int status, std::string_view what, const Error& e) {
    std::string body = "ActionGetMFile " + std::string(what) + " err=" + e.String() + "\r\n";
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(status);
    (void)w.Write(body);
  };
  auto uid = userOf(mmsid);
  if (!uid) return fail(403, "getUidFromMMSID", uid.error());
  auto f = fs.OpenRootFile(*uid, name);
  if (!f) {
    int status = webdav::IsPermission(f.error()) ? 403 : webdav::IsNotExist(f.error()) ? 404 : 500;
    return fail(status, "GetFilePath", f.error());
  }
  auto st = (*f)->Stat();
  if (!st || st->IsDir())
    return fail(404, "GetFilePath", webdav::PathError("GetFilePath", name, webdav::ErrNotExist));
  std::string base = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  filesystem::ServeContent(w, r, **f, base, uint64_t(st->Size), st->ModTime, false);
  (void)(*f)->Close();
}

}  // namespace tavmira::dav
