// Address queries, address utilities, the host's interfaces and LAddrs.
#include "tnet/addr.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "platform/http/http.h"
#include "pub/format.h"
#include "pub/ifaddrs.h"
#include "pub/tools.h"
#include "tnet/logger.h"

namespace tavmira::tnet {

namespace {

// What an answer slot holds: one answer, taken at most once.
struct Slot {
  std::mutex mu;  // guards answer
  std::condition_variable cv;
  // Unset means that no answer has come yet, which differs from an answer holding an error.
  std::optional<Result<std::string>> answer;
};

// Scans "%d.%d.%d.%d:%d" as a formatted scan does: each number after optional blanks, the
// first four within 8 bits, the fifth within 16; stops at the first mismatch. The count read.
int ScanAddr(std::string_view s, uint32_t out[5]) {
  size_t i = 0;
  int n = 0;
  for (int k = 0; k < 5; k++) {
    if (k > 0) {
      char sep = k < 4 ? '.' : ':';
      if (i >= s.size() || s[i] != sep) return n;
      i++;
    }
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    size_t start = i;
    uint64_t v = 0;
    // Stopping after 12 digits keeps v far from overflow; a value that large fails the range check
    // anyway.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 12)
      v = v * 10 + (s[i++] - '0');
    if (i == start) return n;
    if (v > (k < 4 ? 255u : 65535u)) return n;
    out[k] = uint32_t(v);
    n++;
  }
  return n;
}

uint8_t KindOfOctet(uint8_t b) {
  // Tested before the switch, because 127 >> 4 is 7 and would fall to the default.
  if (b == 127) return 6;
  switch (b >> 4) {
    case 0x0:
      return 1;
    case 0x8:
      return 2;
    case 0xC:
      return 3;
    case 0xE:
      return 4;
    case 0xF:
      return 5;
    default:
      return 0;
  }
}

bool IsIP(const std::string& s) {
  // 16 bytes hold the longer of the two forms, an IPv6 address.
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

namespace {

// One GET of url whose whole transfer ends within limit (0: no limit beyond the idle check).
Result<std::string> AskFriend(const std::string& url, bool ip, std::chrono::milliseconds limit) {
  if (url.empty()) return pub::Fail(pub::ErrBadUrl->Format(url));
  platform::http::GetOptions o;
  // Caps the answer, since the peer decides how much it sends.
  o.MaxBody = kMaxAnswer;
  o.Timeout = limit;
  auto r = platform::http::Get(url, o);
  if (!r) return pub::Fail(r.error());
  const std::string& body = r->Body;
  size_t open = body.find('[');
  if (open == std::string::npos || open == 0) return std::string();
  size_t close = body.find(']', open + 1);
  if (close == std::string::npos) return std::string();
  std::string text = body.substr(open + 1, close - open - 1);
  if (ip && !IsIP(text)) return std::string();
  return text;
}

}  // namespace

Result<std::string> GetIPByFriendCheckError(const std::string& url, bool ip) {
  return AskFriend(url, ip, std::chrono::milliseconds(0));
}

namespace {
// Counts the detached transfers, including those whose caller has already timed out.
std::atomic<int> friendQueries{0};
}  // namespace

int FriendQueriesInFlight() { return friendQueries.load(); }

Result<std::string> GetIPByFriendWithTimeout(const std::string& url,
                                             std::chrono::milliseconds timeout, bool ip) {
  // Shared by the caller and the detached thread: a caller that times out leaves first, and the
  // thread must still have somewhere to put its answer. For the same reason the url is captured by
  // copy.
  auto slot = std::make_shared<Slot>();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto limit = std::max(timeout, std::chrono::milliseconds(1));  // 0 would mean no limit
  // Counted before the thread starts, so a query is never running uncounted. The thread lowers the
  // count after posting the answer, so a caller may briefly hold its answer while the query still
  // counts.
  friendQueries++;
  // The transfer shares the caller's limit, so a trickling peer cannot keep the task alive.
  std::thread([slot, url, ip, limit] {
    auto r = AskFriend(url, ip, limit);
    {
      std::lock_guard g(slot->mu);
      slot->answer = std::move(r);
      slot->cv.notify_all();
    }
    friendQueries--;
  }).detach();
  std::unique_lock g(slot->mu);
  // The condition is checked before waiting, so an answer posted before this point is not missed,
  // and a spurious wake-up does not end the wait.
  if (!slot->cv.wait_until(g, deadline, [&] { return slot->answer.has_value(); }))
    return pub::Fail(pub::ErrTimeout);
  // The transfer's own time-out may land just before the wait ends: still a time-out.
  if (!*slot->answer && std::chrono::steady_clock::now() >= deadline)
    return pub::Fail(pub::ErrTimeout);
  return std::move(*slot->answer);
}

std::string GetNodeRequestIPUrl(std::string_view base, std::string_view id, int port) {
  std::string u = std::string(base) + "getip?id=" + std::string(id);
  if (port > 0) u += "&port=" + std::to_string(port);
  return u;
}

Result<std::vector<std::string>> GetMyIPs(const std::string& base, const std::string& ips,
                                          const std::string& id, bool all,
                                          std::chrono::milliseconds timeout) {
  if (base.empty()) return pub::Fail(pub::ErrBadUrl->Format(base));
  std::string url = pub::Sprintf("%sgetips?id=%s&ips=%s&all=%v", base, id, ips, all);
  // The IP check is off because the answer is a comma-separated list, which would not pass as a
  // single address.
  auto r = GetIPByFriendWithTimeout(url, timeout, false);
  if (!r) return pub::Fail(r.error());
  return Ips2Addrs(*r);
}

std::string ZipUrl(std::string_view s) {
  std::string text(s);
  if (!text.starts_with("http") && !text.starts_with("ws")) text = "http://" + text;
  auto u = boost::urls::parse_uri_reference(text);
  if (!u) return {};
  std::string host(u->encoded_host_and_port());
  if (host.empty()) host = text;
  uint32_t v[5] = {0, 0, 0, 0, 80};
  int n = ScanAddr(host, v);
  if (n == 4 || n == 5) {
    if (n == 4) v[4] = 80;
    std::string out(6, '\0');
    for (int i = 0; i < 4; i++) out[i] = char(v[i]);
    out[4] = char(v[4] & 0xff);
    out[5] = char(v[4] >> 8);
    return out;
  }
  if (text.size() == 6 || text.size() == 18) text += ' ';
  return text;
}

uint8_t getIpType(std::string_view s) {
  // For a packed address the first byte is the first octet: 192 >> 4 is 0xC, kind 3. Text that
  // stayed a URL starts with 'h' or 'w', 0x68 or 0x77, which falls to kind 0. Text that could not
  // be parsed comes back empty and ends at the size check.
  std::string z = ZipUrl(s);
  if (z.size() < 4) return AddrNone;
  return KindOfOctet(uint8_t(z[0]));
}

bool isInternetAddr(std::string_view s) {
  uint32_t v[5] = {0, 0, 0, 0, 0};
  int n = ScanAddr(s, v);
  // Anything that does not start with four numbers is taken for a host name and counts as public.
  if (n < 4) return true;
  uint32_t a = v[0], b = v[1];
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 100 && b >= 64 && b < 128) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b < 32) return false;
  if (a == 192 && b == 168) return false;
  return true;
}

bool compareMac(std::string_view a, std::string_view b) {
  // Case and separator do not matter: "AA:BB:CC:DD:EE:FF" equals "aa-bb-cc-dd-ee-ff".
  std::string x = Lower(a), y = Lower(b);
  std::replace(x.begin(), x.end(), ':', '-');
  std::replace(y.begin(), y.end(), ':', '-');
  return x == y;
}

Result<std::vector<NetInterface>> Interfaces() {
  auto list = pub::ListInterfaces();
  if (!list) return pub::Fail(list.error());
  std::vector<NetInterface> out;
  for (const auto& l : *list) {
    NetInterface& ifi = out.emplace_back();
    ifi.Name = l.Name;
    ifi.Index = l.Index;
    ifi.Up = l.Up();
    auto hw = l.Hardware();
    ifi.HardwareLen = hw.size();
    ifi.HardwareAddr = pub::MacText(hw);
    for (const auto& r : l.Records)
      if (r.Family == AF_INET && !r.Mask.empty()) {
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, r.Addr.data(), buf, sizeof buf);
        ifi.IPv4.push_back(buf);
      }
  }
  // The order matters to initLANAddr, which takes the first interface that fits.
  std::stable_sort(out.begin(), out.end(),
                   [](const NetInterface& a, const NetInterface& b) { return a.Index < b.Index; });
  return out;
}

Result<std::string> getIPv4(const NetInterface& ifi) {
  if (!ifi.Up) return pub::FailText("ifi was down");
  if (ifi.IPv4.empty()) return pub::FailText("no ipv4 addr");
  return ifi.IPv4.front();
}

// ---- LAddrs ----

std::vector<std::string> Ips2Addrs(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(',', i);
    if (j == std::string_view::npos) {
      out.emplace_back(s.substr(i));
      break;
    }
    out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  // Drops one empty item at the end, so the trailing comma written by getIpsWithoutLock adds no
  // address and empty text gives an empty list. Empty items in between stay: "a,,b," gives "a",
  // "", "b".
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

Result<std::string> LAddrs::initLANAddr(std::string_view lan,
                                        const std::vector<NetInterface>* ifaces) {
  // A configured IPv4 address is returned as it is, without checking that an interface has it.
  if (!lan.empty() && pub::MatchIPv4(lan)) return std::string(lan);
  bool mac = !lan.empty() && pub::MatchMac(lan);
  if (!lan.empty() && !mac)
    return pub::Fail(pub::Errorf("LAN config[%s] format error, no ip no mac", lan));
  std::vector<NetInterface> own;
  // Declared out here because ifaces may point to it for the rest of the method.
  if (!ifaces) {
    auto l = Interfaces();
    if (!l) {
      Log().Error("initLANAddr Interfaces:%v", l.error().Error_());
      return pub::Fail(l.error());
    }
    own = std::move(*l);
    ifaces = &own;
  }
  for (const auto& ifi : *ifaces) {
    if (!ifi.Up || ifi.HardwareLen != 6) continue;
    // Without a MAC the first interface that passes the filter decides, with its address or its
    // error.
    if (!mac) {
      auto ip = getIPv4(ifi);
      if (!ip) Log().Error("initLANAddr getIPv4:%v", ip.error().Error_());
      return ip;
    }
    if (compareMac(ifi.HardwareAddr, lan)) {
      auto ip = getIPv4(ifi);
      // A matching interface without an IPv4 address gives an empty string as a success, and init
      // then records no LAN address.
      return ip ? *ip : std::string();
    }
  }
  return pub::FailText("no Lan IP");
}

Status LAddrs::init(std::string_view lan, std::string_view fixedAddr, int port) {
  {
    // Old entries must go first: SetExtAddr refuses to replace an external address, so a repeated
    // init with a fixed address would fail. The guard ends with this block because GetUrl and
    // SetExtAddr take the same lock themselves.
    std::lock_guard g(sLock_);
    port_ = port;
    fixedAddr_.clear();
    tunnelAddr_.clear();
  }
  auto ip = initLANAddr(lan);
  if (!ip) return pub::Fail(ip.error());
  if (!ip->empty()) {
    std::lock_guard g(sLock_);
    fixedAddr_[AddrLAN] = pub::Sprintf("%s:%d", *ip, port);
  }
  Log().Info("LAN ip is %s", GetUrl(AddrLAN, true));
  if (!fixedAddr.empty()) {
    if (auto s = SetExtAddr(pub::Sprintf("%s:%d", fixedAddr, port)); !s) return s;
  }
  return {};
}

// The caller holds sLock_. Each entry is followed by a comma, the last one too, and Ips2Addrs
// accepts that. With publicOnly the LAN entry is left out and the tunnel address has to pass
// isInternetAddr; the other fixed entries are not tested.
std::string LAddrs::getIpsWithoutLock(std::string_view key, bool publicOnly) {
  std::string out;
  for (const auto& [kind, v] : fixedAddr_) {
    if (publicOnly && kind == AddrLAN) continue;
    out += v + ",";
  }
  if (!key.empty()) {
    if (auto it = tunnelAddr_.find(key); it != tunnelAddr_.end()) {
      if (!publicOnly || isInternetAddr(it->second)) out += it->second + ",";
    }
  }
  return out;
}

std::string LAddrs::GetIps(std::string_view key, bool publicOnly) {
  std::lock_guard g(sLock_);
  return getIpsWithoutLock(key, publicOnly);
}

void LAddrs::SetTunnelAddrByUrl(const std::string& key, const std::string& addr) {
  std::lock_guard g(sLock_);
  if (addr.empty())
    tunnelAddr_.erase(key);
  else
    tunnelAddr_[key] = addr;
}

void LAddrs::SetByIpAndPort(uint8_t kind, std::string_view addrs, int port) {
  std::string text;
  // For port 80 the list is stored unchanged. Otherwise each item gets the port: "a,b" with 8080
  // becomes "a:8080,b:8080". An empty result removes the entry of that kind.
  if (port == 80) {
    text = std::string(addrs);
  } else {
    for (const auto& item : Ips2Addrs(addrs)) {
      if (item.empty()) continue;
      if (!text.empty()) text += ",";
      text += pub::Sprintf("%s:%d", item, port);
    }
  }
  std::lock_guard g(sLock_);
  if (text.empty())
    fixedAddr_.erase(kind);
  else
    fixedAddr_[kind] = text;
}

std::string LAddrs::GetUrl(uint8_t kind, bool bare) {
  if (kind == AddrNone) return {};
  std::lock_guard g(sLock_);
  auto it = fixedAddr_.find(kind);
  if (it == fixedAddr_.end() || it->second.empty()) return {};
  // The text is built while the guard is still held, as the iterator is valid only as long as
  // nobody changes the map.
  return bare ? it->second : "http://" + it->second + "/";
}

std::string LAddrs::GetExtAddr() { return GetUrl(AddrExt, true); }

Status LAddrs::SetExtAddr(std::string_view addrIn) {
  std::string addr(addrIn);
  // One lock covers both the check and the store, so of two callers at once only one can set the
  // address.
  std::lock_guard g(sLock_);
  if (auto it = fixedAddr_.find(AddrExt); it != fixedAddr_.end())
    return pub::Fail(pub::Errorf("node has pubNetAddr [%s]", it->second));
  if (addr.starts_with("http://")) {
    auto u = boost::urls::parse_uri(addr);
    if (!u) return pub::Fail(pub::Errorf("parse %q: %s", addr, u.error().message()));
    addr = std::string(u->encoded_host_and_port());
  }
  fixedAddr_[AddrExt] = addr;
  return {};
}

}  // namespace tavmira::tnet
