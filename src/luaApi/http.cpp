// The "http" module: GET and POST over libcurl, limited to http and https, with time-outs, a
// body limit, a check of every header before anything is sent, and a check of every address
// curl connects to (redirects included), so that a script cannot reach the node's own or its
// network's services by name, redirect or DNS re-binding.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "luaApi/luaApi.h"
#include "pub/format.h"

namespace tavmira::luaApi {

namespace {

// guards the policy, set from configuration and read by every request
std::mutex policy_mu;
// Allocated once and never freed, so requests still running at process exit find it intact. The
// reference is bare: hold policy_mu for as long as it is used.
HttpPolicy& Policy() {
  static auto* p = new HttpPolicy();
  return *p;
}

// An address prefix. addr is in network byte order: IPv4 fills the first 4 bytes and leaves the
// rest zero, IPv6 fills all 16. bits counts the leading bits that must match.
struct Block {
  int family;
  unsigned char addr[16];
  int bits;
};

bool ParseBlock(const std::string& text, Block& b) {
  std::string a = text;
  b.bits = -1;
  if (auto slash = text.find('/'); slash != std::string::npos) {
    a = text.substr(0, slash);
    b.bits = std::atoi(text.c_str() + slash + 1);
  }
  std::memset(b.addr, 0, sizeof b.addr);
  if (inet_pton(AF_INET, a.c_str(), b.addr) == 1) {
    b.family = AF_INET;
    if (b.bits < 0 || b.bits > 32) b.bits = 32;
    return true;
  }
  if (inet_pton(AF_INET6, a.c_str(), b.addr) == 1) {
    b.family = AF_INET6;
    if (b.bits < 0 || b.bits > 128) b.bits = 128;
    return true;
  }
  return false;
}

bool InBlock(int family, const unsigned char* addr, const Block& b) {
  if (family != b.family) return false;
  int full = b.bits / 8, rest = b.bits % 8;
  if (std::memcmp(addr, b.addr, size_t(full)) != 0) return false;
  // This return also keeps a /128 from reading addr[16], one past the end.
  if (rest == 0) return true;
  unsigned char mask = (unsigned char)(0xff << (8 - rest));
  return (addr[full] & mask) == (b.addr[full] & mask);
}

// Parsed on first use and then shared read-only, which needs no lock. A new entry must be
// well-formed, as the result of ParseBlock is not looked at here.
const std::vector<Block>& Denied() {
  static const std::vector<Block>* d = [] {
    auto* v = new std::vector<Block>();
    for (const char* t :
         {"0.0.0.0/8", "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
          "100.64.0.0/10", "169.254.0.0/16", "224.0.0.0/4", "240.0.0.0/4", "::/128", "::1/128",
          "fe80::/10", "fc00::/7", "ff00::/8", "fec0::/10"}) {
      Block b;
      ParseBlock(t, b);
      v->push_back(b);
    }
    return v;
  }();
  return *d;
}

}  // namespace

// Returns the address as text, or a phrase that fits after "address" in Perform's message; an
// empty string lets the connection go on.
std::string DeniedAddress(const struct sockaddr* sa, const std::vector<std::string>& allow) {
  int family = sa->sa_family;
  unsigned char addr[16] = {};
  char text[INET6_ADDRSTRLEN] = "?";
  if (family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(addr, &in->sin_addr, 4);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(addr, &in6->sin6_addr, 16);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(addr, mapped, 12) == 0) {  // an IPv4 address in IPv6 clothes
      family = AF_INET;
      std::memmove(addr, addr + 12, 4);
    }
  } else {
    return "of an unknown family";
  }
  // The allow-list goes first because a match overrides the denied blocks. An entry that does not
  // parse matches nothing.
  for (const auto& a : allow) {
    Block b;
    if (ParseBlock(a, b) && InBlock(family, addr, b)) return {};
  }
  for (const auto& b : Denied())
    if (InBlock(family, addr, b)) return text;
  return {};
}

// Reports the first offence, the name before the value. Names in the message are quoted with
// escapes, so a CR or LF in them shows as text.
std::string BadHeader(std::string_view name, std::string_view value) {
  // The token characters of a field name.
  auto tchar = [](unsigned char c) {
    // strchr also finds the terminating NUL, so a zero byte would pass here; the loop over the
    // name rules it out first.
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  };
  if (name.empty()) return "header with an empty name";
  for (unsigned char c : name)
    if (c == 0 || c >= 0x80 || !tchar(c))
      return pub::Sprintf("header name %q is not a token", std::string(name));
  // Read as unsigned, bytes from 0x80 up are not taken for negative control characters, so UTF-8
  // values pass.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return pub::Sprintf("header %q: its value holds the control character 0x%02x",
                          std::string(name), int(c));
  return {};
}

namespace {

// What the two curl callbacks leave for Perform. It lives on Perform's stack, and curl holds its
// address during the transfer.
struct Transfer {
  std::string body;
  size_t max = 0;
  bool tooLarge = false;
  std::string denied;
};

// Returning a count other than len makes curl abort the transfer. A body of exactly max bytes
// still passes; the flag tells Perform why the write failed.
size_t OnData(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->body.size() + len > t->max) {
    t->tooLarge = true;
    return 0;
  }
  t->body.append(p, len);
  return len;
}

// curl calls this with the resolved address just before connecting, for redirect targets too, so
// no second name lookup can slip in between. The allow-list is read afresh here, not from
// Perform's copy.
curl_socket_t OnOpenSocket(void* ud, curlsocktype, struct curl_sockaddr* a) {
  auto* t = static_cast<Transfer*>(ud);
  std::string d = DeniedAddress(&a->addr, GetHttpPolicy().allow);
  if (!d.empty()) {
    t->denied = d;
    return CURL_SOCKET_BAD;
  }
  return socket(a->family, a->socktype, a->protocol);
}

// Frees the handle and header list on each return path of Perform. curl does not copy the list, so
// it has to live until the transfer ends. Do not copy an Easy: both copies would free the same
// handle.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

// The header name in canonical form ("content-type" -> "Content-Type").
std::string Canonical(const std::string& k) {
  std::string s = k;
  bool up = true;
  for (auto& c : s) {
    c = up ? char(std::toupper((unsigned char)c)) : char(std::tolower((unsigned char)c));
    // Each hyphen makes the next letter a capital, so "X-TOKEN" becomes "X-Token".
    up = c == '-';
  }
  return s;
}

// A null body makes a GET; a non-null one makes a POST, even when empty. Failures come back as
// text starting with "http: ".
Result<std::string> Perform(const std::string& url, const TextMap* headers,
                            const std::string* body) {
  static std::once_flag once;
  // Other threads wait here until the first has finished the global set-up, which must precede use
  // of the library.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpPolicy p = GetHttpPolicy();
  Easy e;
  if (!e.h) return pub::FailText("http: cannot make a request");
  Transfer t;
  t.max = p.maxBody;
  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e.h, CURLOPT_MAXREDIRS, p.maxRedirects);
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, p.connectTimeoutMs);
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, p.totalTimeoutMs);
  // Keeps curl from using signals for its time-outs, which would be unsafe with several threads
  // making requests.
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_PROXY,
                   "");  // no proxy from the environment: it would be checked instead
  curl_easy_setopt(e.h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(e.h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &t);
  if (headers) {
    // A full pass over the headers before the list is built, so one bad header stops the request
    // before a connection is opened.
    for (const auto& [k, v] : *headers)
      if (std::string bad = BadHeader(k, v); !bad.empty()) return pub::FailText("http: " + bad);
    for (const auto& [k, v] : *headers)
      e.headers = curl_slist_append(e.headers, (Canonical(k) + ": " + v).c_str());
  }
  if (e.headers) curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
  if (body) {
    curl_easy_setopt(e.h, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so body must outlive the transfer; the explicit
    // size lets it hold NUL bytes.
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
  }
  CURLcode rc = curl_easy_perform(e.h);
  // Tested before rc, since the abort from OnData would otherwise surface as curl's general write
  // error.
  if (t.tooLarge) return pub::FailText("http: response too large");
  if (rc != CURLE_OK) {
    // a refused address is the cause only when no other address of the name served
    if (!t.denied.empty())
      return pub::FailText(pub::Sprintf("http: address %s not allowed", t.denied));
    return pub::FailText(std::string("http: ") + curl_easy_strerror(rc));
  }
  return std::move(t.body);
}

}  // namespace

// Limits apply to requests started afterwards; a changed allow-list also reaches new connections
// of running requests.
void SetHttpPolicy(HttpPolicy p) {
  std::lock_guard lk(policy_mu);
  Policy() = std::move(p);
}

// Returns a copy made under the lock, so callers can use it without holding policy_mu. The mutex
// is not recursive: do not call this while holding it.
HttpPolicy GetHttpPolicy() {
  std::lock_guard lk(policy_mu);
  return Policy();
}

Result<std::string> get(const std::string& url) { return Perform(url, nullptr, nullptr); }

Result<std::string> post(const std::string& url, const TextMap& headers, const std::string& body) {
  return Perform(url, &headers, &body);
}

// Works on copies of the two members, so replacing Get or Post later does not change a table
// already built.
base::FuncTable HttpAPI::Funcs() {
  auto g = Get;
  auto p = Post;
  return {{"get", {pv::MakeCallable<Result<std::string>, const std::string&>("Get", g), true}},
          {"post",
           {pv::MakeCallable<Result<std::string>, const std::string&, const TextMap&,
                             const std::string&>("Post", p),
            true}}};
}

}  // namespace tavmira::luaApi
