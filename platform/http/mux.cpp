// The router and the small reply helpers.
#include <algorithm>
#include <mutex>
#include <string_view>

#include "platform/http/http.h"
#include "platform/webdav/paths.h"
#include "platform/webdav/xml.h"
#include "pub/slashpath.h"

namespace tavmira::platform::http {

namespace {

// Gives -1 for a character that is no hex digit, which lets Unescape reject the escape; both cases
// are accepted, so 'b' and 'B' give 11.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reduces a Host value to what patterns are keyed by: "[::1]:8080" becomes "[::1]", with its
// brackets kept, and "example.com:80" becomes "example.com".
std::string StripPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t end = host.find(']');
    return std::string(end == std::string_view::npos ? host : host.substr(0, end + 1));
  }
  size_t colon = host.rfind(':');
  // Only a lone colon marks a port; a bare IPv6 address such as "::1" has several and stays whole.
  if (colon != std::string_view::npos && host.find(':') == colon) host = host.substr(0, colon);
  return std::string(host);
}

}  // namespace

// Decodes percent escapes, or gives nullopt when one is cut short or not hex. A plus becomes a
// space only on request, since in a path it stands for itself.
std::optional<std::string> Unescape(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%41" passes (0 + 2 < 3), "a%4" fails (1 + 2 >= 3).
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += char(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Splits before decoding, so an escaped "%26" or "%3D" stays inside its key or value. Order and
// duplicate keys are kept.
std::vector<std::pair<std::string, std::string>> Request::Query() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view q = RawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    // With no '=', eq is npos: the whole item is the key and the value is empty.
    auto k = Unescape(item.substr(0, eq), true);
    auto v =
        Unescape(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1), true);
    if (!k || !v) continue;  // as Go's parser: a malformed pair is skipped
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// The first of several equal names wins; an absent name and an empty value look the same. Each
// call parses the query again.
std::string Request::QueryValue(std::string_view name) const {
  for (auto& [k, v] : Query())
    if (k == name) return v;
  return {};
}

// A null body reads as empty, and a failed read discards what was gathered.
Result<std::string> ReadAll(Body* body, size_t max) {
  std::string out;
  if (!body) return out;
  char buf[16384];
  for (;;) {
    auto n = body->Read(buf);
    if (!n) return pub::Fail(n.error());
    if (*n == 0) return out;
    // Checked before appending, so out never exceeds max; a body of exactly max bytes passes.
    if (out.size() + *n > max) return pub::FailText("http: request body too large");
    out.append(buf, *n);
  }
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

// Only GET gets a body; HEAD gets the same headers without it, other methods just the Location.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status) {
  w.Header().Set("Location", std::string(url));
  if (r.Method == "GET" || r.Method == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(status);
    if (r.Method == "GET")
      (void)w.Write("<a href=\"" + webdav::XmlEscape(url) + "\">" +
                    std::string(StatusText(status)) + "</a>.\n\n");
    return;
  }
  w.WriteHeader(status);
}

std::string CleanPath(std::string_view p) { return pub::CleanPathKeepingSlash(p); }

Status ServeMux::Handle(std::string pattern, Handler h) {
  if (pattern.empty()) return pub::FailText("http: invalid pattern");
  if (!h) return pub::FailText("http: nil handler");
  std::unique_lock lk(lock_);
  if (exact_.contains(pattern)) return pub::FailText("http: multiple registrations for " + pattern);
  // Such a pattern begins with a host. Until one exists, lookups by host are skipped.
  if (pattern.front() != '/') hosts_ = true;
  if (pattern.back() == '/') {
    // Keeps subtrees_ ordered longest first, so the first prefix Match finds is the most specific:
    // "/a/b/" comes before "/a/".
    auto pos = std::lower_bound(
        subtrees_.begin(), subtrees_.end(), pattern,
        [](const auto& e, const std::string& p) { return e.first.size() > p.size(); });
    subtrees_.insert(pos, {pattern, h});
  }
  // Subtree patterns go in here too: the duplicate check and ShouldRedirect rely on it. The moves
  // must follow the copy into subtrees_.
  exact_.emplace(std::move(pattern), std::move(h));
  return {};
}

// The caller holds lock_. An exact pattern beats a subtree, and any match with the host beats one
// by path alone; *pattern is written only on a match.
Handler ServeMux::Match(std::string_view host, std::string_view path, std::string* pattern) const {
  auto one = [&](const std::string& key) -> Handler {
    if (auto it = exact_.find(key); it != exact_.end()) {
      *pattern = it->first;
      return it->second;
    }
    for (const auto& [p, h] : subtrees_) {
      if (key.starts_with(p)) {
        *pattern = p;
        return h;
      }
    }
    return nullptr;
  };
  if (hosts_) {
    if (auto h = one(std::string(host) + std::string(path))) return h;
  }
  return one(std::string(path));
}

// True when only the form with a slash is registered: "/docs" redirects if "/docs/" exists, unless
// "/docs" has its own handler. The path must not be empty, as front() is taken of each key.
bool ServeMux::ShouldRedirect(std::string_view host, std::string_view path) const {
  for (const std::string& key : {std::string(host) + std::string(path), std::string(path)}) {
    if (key.front() != '/' && !hosts_) continue;
    if (exact_.contains(key)) return false;
  }
  if (path.empty() || path.back() == '/') return false;
  for (const std::string& key :
       {std::string(host) + std::string(path) + "/", std::string(path) + "/"}) {
    if (key.front() != '/' && !hosts_) continue;
    if (exact_.contains(key)) return true;
  }
  return false;
}

// Redirects come back as handlers with an empty pattern, holding their target by value because
// they run after this frame is gone.
std::pair<Handler, std::string> ServeMux::Find(const Request& r) const {
  std::string host = StripPort(r.Host);
  std::string path = r.Path.empty() ? "/" : r.Path;
  auto query = [&] { return r.RawQuery.empty() ? std::string() : "?" + r.RawQuery; };
  std::shared_lock lk(lock_);
  if (r.Method != "CONNECT") {
    std::string clean = CleanPath(path);
    if (clean != path) {
      std::string to = webdav::PercentEncodePath(clean) + query();  // the path came decoded
      return {[to](ResponseWriter& w, Request& rr) { Redirect(w, rr, to, 301); }, ""};
    }
  }
  if (ShouldRedirect(host, path)) {
    std::string to = webdav::PercentEncodePath(path) + "/" + query();
    return {[to](ResponseWriter& w, Request& rr) { Redirect(w, rr, to, 301); }, ""};
  }
  std::string pattern;
  if (auto h = Match(host, path, &pattern)) return {h, pattern};
  return {NotFound, ""};
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.Target == "*") {
    if (r.Method == "PRI") return;
    w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  auto [h, pattern] = Find(r);
  // Find has released lock_ by now and h is a copy, so a slow handler does not hold up Handle.
  h(w, r);
}

}  // namespace tavmira::platform::http
