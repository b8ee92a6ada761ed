// "/getip" and "/getips" without their transport.
#include "frame/routes.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/vars.h"
#include "pub/json.h"

namespace tavmira::frame {

std::string SplitHost(std::string_view hp) {
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    return std::string(end == std::string_view::npos ? hp.substr(1) : hp.substr(1, end - 1));
  }
  auto colon = hp.find(':');
  // More than one colon without brackets: a bare IPv6 address.
  if (colon != std::string_view::npos && hp.find(':', colon + 1) != std::string_view::npos)
    return std::string(hp);
  return std::string(hp.substr(0, colon));
}

std::string JsonReply(std::string_view text) { return pub::JsonQuote(text) + "\n"; }

namespace {

// Shared by the request and the probes, which may outlive it (each within its own limit).
struct Gather {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::string text;
  // Counts every answer, empty ones included, until done is set.
  size_t received = 0;
  size_t want = 0;
  bool done = false;
  bool all = false;

  // With want 3 and all false, the answers "" and "a:1" end the gathering at the second with the
  // text "a:1,". With all true it goes on until the third.
  void Deliver(const std::string& c) {
    std::lock_guard lk(mu);
    if (done) return;
    received++;
    if (!c.empty()) {
      text += c + ",";
      if (!all) done = true;
    }
    // Ends the wait early once everyone has answered, even if no address was reachable.
    if (received >= want) done = true;
    if (done) cv.notify_all();
  }
};

}  // namespace

std::string getIPSByFriend(std::string_view addresses, const std::string& callerIP, bool all,
                           std::chrono::milliseconds limit, const IpsProbe& probe) {
  std::vector<std::string> cands;
  // Empty parts are kept: "a,,b" gives three candidates, and an empty list gives one empty
  // candidate, which is answered at once below.
  for (size_t i = 0; cands.size() < kMaxIpsCandidates;) {
    size_t j = addresses.find(',', i);
    cands.emplace_back(addresses.substr(i, j == std::string_view::npos ? j : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  auto g = std::make_shared<Gather>();
  // Must be set before the first Deliver; with want still 0, any answer would end the gathering.
  g->want = cands.size();
  g->all = all;
  for (auto& c : cands) {
    if (c.size() > 8 && c.starts_with("127.0.0.1")) c = callerIP + c.substr(9);
    if (c.empty() || SplitHost(c) != callerIP) {
      g->Deliver("");  // empty, or a third party: silent
      continue;
    }
    // The detached thread owns copies of all it uses, because this function may return at the
    // limit while the probe still runs.
    std::thread([g, c, probe] { g->Deliver(probe(c) ? c : ""); }).detach();
  }
  std::unique_lock lk(g->mu);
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
  // A missing port or "0" skips the check. If a port is asked for and env has no reachable
  // function, it counts as unreachable.
  if (!port.empty() && port != "0" && !(env.reachable && env.reachable(env.callerIP, port)))
    return "ip(" + env.callerIP + ") can not reach";
  std::string mac = env.deviceMAC ? env.deviceMAC(env.localAddr, env.callerIP) : "";
  // The test address only fills in for a device address that was not found, and only for a
  // loopback caller.
  if (mac.empty() && !get("test").empty() && env.loopback) mac = env.testMac;
  std::string text = "ip=[" + env.callerIP + "];mac=[" + mac + "]";
  std::string ppt = get("ppt");
  for (auto& ch : ppt) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  if (ppt == "true") {
    // This error stands unless a device address is known; without a signer it becomes
    // ErrToBeContinued.
    pub::Result<std::string> tok = pub::FailText("mac is null");
    if (!mac.empty()) {
      tok = env.signDeviceToken ? env.signDeviceToken(get("subtype"), mac)
                                : pub::Result<std::string>(pub::Fail(pub::ErrToBeContinued));
    }
    if (tok) {
      text += ";ppt=" + *tok;
    } else {
      Log().Error("actionGetRequestIP %s", tok.error().String());
      // The address part of the reply is kept, and the error follows on a line of its own.
      text += "\r\n" + tok.error().String();
    }
  }
  return text;
}

}  // namespace tavmira::frame
