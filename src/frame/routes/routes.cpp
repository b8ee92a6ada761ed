// "/getip" and "/getips" without their transport.
#include "frame/routes/routes.h"

#include <arpa/inet.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/ops/vars.h"
#include "pub/json.h"

namespace tavmira::frame {

// Builds the replies of the address-discovery routes from plain values, with network access passed
// in as callbacks. For the candidate list, each entry is reduced to an address of the caller or
// dropped, then probed on its own thread; the threads and the waiting request meet in one shared,
// mutex-guarded record that outlives whichever finishes first. The single-caller reply checks the
// id, then the port, then looks up the device address and optionally adds a signed token.
std::string JsonReply(std::string_view text) { return pub::JsonQuote(text) + "\n"; }

namespace {

// An IP address in its binary form; IPv4 inside IPv6 counts as IPv4.
struct IpBytes {
  int family = 0;
  unsigned char b[16] = {};
  bool operator==(const IpBytes& o) const {
    return family == o.family && std::memcmp(b, o.b, sizeof b) == 0;
  }
};

std::optional<IpBytes> ParseIp(const std::string& text, bool v6) {
  IpBytes ip;
  if (text.find('\0') != std::string::npos) return std::nullopt;  // inet_pton would stop there
  if (!v6) {
    if (inet_pton(AF_INET, text.c_str(), ip.b) != 1) return std::nullopt;
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.b) != 1) return std::nullopt;
  ip.family = AF_INET6;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.b, mapped, sizeof mapped) == 0) {
    std::memmove(ip.b, ip.b + 12, 4);
    std::memset(ip.b + 4, 0, 12);
    ip.family = AF_INET;
  }
  return ip;
}

std::string IpText(const IpBytes& ip) {
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(ip.family, ip.b, text, sizeof text);
  return text;
}

}  // namespace

std::optional<std::string> CallerAddress(std::string_view candidate, const std::string& callerIP) {
  std::string host;
  std::string_view rest;
  bool v6 = !candidate.empty() && candidate[0] == '[';
  if (v6) {
    size_t end = candidate.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    host = candidate.substr(1, end - 1);
    rest = candidate.substr(end + 1);
  } else {
    size_t colon = candidate.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = candidate.substr(0, colon);
    rest = candidate.substr(colon);
  }
  if (rest.empty() || rest[0] != ':') return std::nullopt;
  auto port = ParsePort(rest.substr(1));
  auto ip = ParseIp(host, v6);
  auto caller = ParseIp(callerIP, callerIP.find(':') != std::string::npos);
  if (!port || !ip || !caller || !(*ip == *caller)) return std::nullopt;
  // Rebuilt from the parsed values, so none of the candidate's own text passes through. "[::1]:80"
  // splits into "::1" and ":80"; an unbracketed "::1:80" has an empty host and is refused.
  return JoinHostPort(IpText(*ip), *port);
}

namespace {

// Shared by the request and the probes, which may outlive it (each within its own limit).
struct Gather {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::string text;
  size_t received = 0;
  size_t want = 0;
  bool done = false;
  bool all = false;

  void Deliver(const std::string& c) {
    std::lock_guard lk(mu);
    if (done) return;
    received++;
    if (!c.empty()) {
      text += c + ",";
      if (!all) done = true;
    }
    if (received >= want) done = true;
    if (done) cv.notify_all();
  }
};

}  // namespace

std::string getIPSByFriend(std::string_view addresses, const std::string& callerIP, bool all,
                           std::chrono::milliseconds limit, const IpsProbe& probe) {
  std::vector<std::string> cands;
  for (size_t i = 0; cands.size() < kMaxIpsCandidates;) {
    size_t j = addresses.find(',', i);
    cands.emplace_back(addresses.substr(i, j == std::string_view::npos ? j : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  auto g = std::make_shared<Gather>();
  // Set to the full count before the first delivery, so early rejections cannot end the gathering
  // too soon.
  g->want = cands.size();
  g->all = all;
  const std::string self =
      callerIP.find(':') != std::string::npos ? "[" + callerIP + "]" : callerIP;
  for (auto& c : cands) {
    if (c.size() > 8 && c.starts_with("127.0.0.1")) c = self + c.substr(9);
    auto addr = CallerAddress(c, callerIP);
    if (!addr) {
      g->Deliver("");  // empty, malformed, or a third party: silent
      continue;
    }
    // The thread owns copies of all it uses, because this function may return at the limit while a
    // probe still runs.
    std::thread([g, a = *addr, probe] { g->Deliver(probe(a) ? a : ""); }).detach();
  }
  std::unique_lock lk(g->mu);
  // The predicate is tested before waiting, so a notification sent earlier is not lost.
  g->cv.wait_for(lk, limit, [&] { return g->done; });
  g->done = true;  // later answers are not gathered
  return g->text;
}

std::string GetRequestIPText(const Query& q, const GetIPEnv& env) {
  auto get = [&](const char* k) {
    auto it = q.find(k);
    return it == q.end() ? std::string() : it->second;
  };
  std::string id = get("id");
  if (!id.empty() && id != env.systemID) return "url format: url/getip?id={id}";
  std::string port = get("port");
  if (!port.empty() && port != "0") {
    // The probe goes to the caller's own address and a port; anything else in the parameter
    // would reach a host or a path of the caller's choosing.
    auto p = ParsePort(port);
    if (!p) return "ip(" + env.callerIP + ") can not reach: port must be a number from 1 to 65535";
    // A missing callback counts as not reachable.
    if (!(env.reachable && env.reachable(env.callerIP, *p)))
      return "ip(" + env.callerIP + ") can not reach";
  }
  std::string mac = env.deviceMAC ? env.deviceMAC(env.localAddr, env.callerIP) : "";
  if (mac.empty() && !get("test").empty() && env.loopback) mac = env.testMac;
  std::string text = "ip=[" + env.callerIP + "];mac=[" + mac + "]";
  std::string ppt = get("ppt");
  for (auto& ch : ppt) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  if (ppt == "true") {
    // Starts as a failure, so an empty mac needs no branch of its own: the reply keeps its ip and
    // mac fields and gains a second line with the error.
    pub::Result<std::string> tok = pub::FailText("mac is null");
    if (!mac.empty()) {
      tok = env.signDeviceToken ? env.signDeviceToken(get("subtype"), mac)
                                : pub::Result<std::string>(pub::Fail(pub::ErrToBeContinued));
    }
    if (tok) {
      text += ";ppt=" + *tok;
    } else {
      Log().Error("actionGetRequestIP %s", tok.error().String());
      text += "\r\n" + tok.error().String();
    }
  }
  return text;
}

}  // namespace tavmira::frame
