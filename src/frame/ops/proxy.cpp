// HTTP requests the node makes for a caller (Proxyget, Proxypost) and for its address report,
// over libcurl. A caller's request reaches http and https only, follows no redirect, and may
// not connect to the node's own or its network's addresses unless ProxyAllow names them.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <map>
#include <mutex>

#include "frame/ops/netapi.h"
#include "frame/ops/objects.h"
#include "frame/ops/opargs.h"
#include "frame/ops/server.h"
#include "frame/ops/webapi.h"
#include "luaApi/luaApi.h"
#include "pub/utf8.h"

namespace tavmira::frame {

namespace pv = platform::value;

namespace {

// 16 shifted left by 20 is 16777216 bytes.
constexpr size_t kMaxReply = size_t(16) << 20;
constexpr long kTimeoutSeconds = 60;

// The state of one request, shared by Perform and the two libcurl callbacks. tooLarge and denied
// record why a callback stopped the transfer, since libcurl's own code gives only a general
// failure.
struct Fetch {
  std::string body;
  bool tooLarge = false;
  bool check = false;              // the caller's request: addresses are checked
  std::vector<std::string> allow;  // host:port pairs reached although local
  std::string denied;
};

size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  auto* f = static_cast<Fetch*>(ud);
  size_t len = size * n;
  // The sum is tested before the append, so the body never grows past the limit; a reply of
  // exactly 16777216 bytes passes. With 16777000 bytes held, a piece of 1000 makes 16778000 and is
  // refused. Returning fewer bytes than were offered makes libcurl abort the transfer.
  if (f->body.size() + len > kMaxReply) {
    f->tooLarge = true;
    return 0;
  }
  f->body.append(p, len);
  return len;
}

// "a.b.c.d:port" or "[v6]:port" of a socket address.
std::string HostPort(const struct sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return {};
}

// libcurl calls this after resolving the name and before connecting, so the check sees the address
// actually used, and a public name that resolves to a local address is caught too.
curl_socket_t OnSocket(void* ud, curlsocktype, struct curl_sockaddr* a) {
  auto* f = static_cast<Fetch*>(ud);
  if (f->check) {
    std::string hp = HostPort(&a->addr);
    // The comparison is by exact text, so an entry must hold the numeric address as inet_ntop
    // writes it: "localhost:8080" or a long form such as "[0:0:0:0:0:0:0:1]:80" matches nothing.
    bool allowed = std::find(f->allow.begin(), f->allow.end(), hp) != f->allow.end();
    if (!allowed) {
      if (std::string d = luaApi::DeniedAddress(&a->addr, {}); !d.empty()) {
        f->denied = d;
        return CURL_SOCKET_BAD;
      }
    }
  }
  return socket(a->family, a->socktype, a->protocol);
}

// Owns the handle and the header list. libcurl does not copy that list, so it has to live until
// the transfer is over; copying is deleted because two owners would free both twice.
struct Curl {
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  Curl() {
    static std::once_flag once;
    // The global setup runs once per process, even when several first requests start together on
    // different threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    h = curl_easy_init();
  }
  ~Curl() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;
};

// The whole reply body, whatever the status; body null sends a POST of no body only when post.
Result<std::string> Perform(Fetch& f, const std::string& url, bool post,
                            const std::map<std::string, std::string>* headers,
                            const std::string* body) {
  // A header that would start another header or request is refused before any connection.
  if (headers)
    for (const auto& [k, v] : *headers)
      if (std::string bad = luaApi::BadHeader(k, v); !bad.empty())
        return pub::FailText("http: " + bad);
  Curl c;
  if (!c.h) return pub::FailText("http: cannot make a request");
  curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A 3xx reply is therefore returned like any other, with its own body.
  curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
  // Reads and writes: a minute without a byte ends the request.
  curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_TIME, kTimeoutSeconds);
  // Without this, libcurl may use signals for timeouts while resolving names, which does not suit
  // a program with several threads.
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.h, CURLOPT_PROXY, "");
  // The "*" keeps every host off a proxy, including one set in the environment. Through a proxy,
  // OnSocket would check the proxy's address instead of the target's.
  curl_easy_setopt(c.h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c.h, CURLOPT_USERAGENT, "Tavmira-http-client/1.0");
  curl_easy_setopt(c.h, CURLOPT_OPENSOCKETFUNCTION, OnSocket);
  curl_easy_setopt(c.h, CURLOPT_OPENSOCKETDATA, &f);
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &f);
  if (headers)
    for (const auto& [k, v] : *headers)
      c.headers = curl_slist_append(c.headers, (k + ": " + v).c_str());
  if (post) {
    curl_easy_setopt(c.h, CURLOPT_POST, 1L);
    static const std::string none;
    // libcurl keeps only a pointer to the POST data, so b must outlive the transfer; the static
    // string serves when there is no body. The size is set explicitly, so zero bytes inside the
    // body are sent too.
    const std::string& b = body ? *body : none;
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, b.data());
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(b.size()));
    // No "Expect: 100-continue" wait before a body.
    c.headers = curl_slist_append(c.headers, "Expect:");
  }
  // Set only after the last append, because the first append to an empty list is what creates its
  // head.
  if (c.headers) curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
  CURLcode rc = curl_easy_perform(c.h);
  // Tested before rc, since OnBody's refusal would otherwise show up as a plain write error.
  if (f.tooLarge) return pub::FailText("response too large");
  if (rc != CURLE_OK) {
    // Looked at only after a failure: a name may have several addresses, and one can be denied
    // while another connects and the request succeeds.
    if (!f.denied.empty()) return pub::FailText(pub::Sprintf("address %s not allowed", f.denied));
    return pub::FailText(std::string("http: ") + curl_easy_strerror(rc));
  }
  return std::move(f.body);
}

Result<std::vector<Value>> ProxyReply(Result<std::string> r) {
  if (!r) return pub::Fail(r.error());
  return std::vector<Value>{Value(std::move(*r))};
}

}  // namespace

Status HttpGetDiscard(const std::string& url) {
  Fetch f;
  // check stays false, so OnSocket opens any address. The body is still gathered in memory before
  // it is dropped, and a reply over the limit is an error here too.
  auto r = Perform(f, url, false, nullptr, nullptr);
  if (!r) return pub::Fail(r.error());
  return {};
}

Result<std::string> ProxyGet(const std::vector<std::string>& allow, const std::string& url) {
  Fetch f;
  f.check = true;
  f.allow = allow;
  auto r = Perform(f, url, false, nullptr, nullptr);
  if (!r) return r;
  // The repair comes after the size limit, so the returned text can be longer than the bytes
  // received: one invalid byte may become the three bytes of U+FFFD.
  return pub::utf8::ToValid(*r);
}

Result<std::string> ProxyPost(const std::vector<std::string>& allow, const std::string& url,
                              const std::map<std::string, std::string>& headers,
                              const std::string* body) {
  Fetch f;
  f.check = true;
  f.allow = allow;
  return Perform(f, url, true, &headers, body);
}

void AddProxyOps(OpTable& t) {
  t["Proxyget"] = [](const WebApi& w, std::span<const Value> args) -> Result<std::vector<Value>> {
    Args a{args, {}};
    // Both arguments are read by the published signature, and a.err is checked once for the two.
    auto [sid, url] = a.Typed<sig::Proxyget>();
    if (a.err) return pub::Fail(a.err);
    // The session check comes before any connection, so a refused caller causes no traffic.
    auto u = w.s.getOwnerFromSession(sid);
    if (!u) return pub::Fail(u.error());
    Log().Info("Proxyget url=%s", url);
    return ProxyReply(ProxyGet(w.s.ProxyAllow, url));
  };
  t["Proxypost"] = [](const WebApi& w, std::span<const Value> args) -> Result<std::vector<Value>> {
    Args a{args, {}};
    std::string sid = a.S(0), url = a.S(1);
    auto headers = a.Get<std::map<std::string, std::string>>(2);
    // Taken unconverted, because its kind decides below whether a body is sent.
    Value body = a.V(3);
    if (a.err) return pub::Fail(a.err);
    auto u = w.s.getOwnerFromSession(sid);
    if (!u) return pub::Fail(u.error());
    // The body is the caller's own business: only its kind goes to the log.
    Log().Info("Proxypost url=%s body kind=%d", url, int(body.kind()));
    std::string bytes;
    // b stays null for kinds other than bytes and text, which gives a POST of no body. Otherwise
    // it points at bytes, which must therefore live until ProxyPost returns.
    const std::string* b = nullptr;
    if (body.kind() == pv::Kind::Bytes) {
      auto v = body.AsBytes();
      bytes.assign(reinterpret_cast<const char*>(v.data()), v.size());
      b = &bytes;
    } else if (body.kind() == pv::Kind::Text) {
      (void)pv::FromValue(body, bytes);
      b = &bytes;
    }
    return ProxyReply(ProxyPost(w.s.ProxyAllow, url, headers, b));
  };
}

}  // namespace tavmira::frame
