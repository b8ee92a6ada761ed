// The address-discovery routes "/getip" and "/getips" as plain functions of their query, the
// caller and the node's settings, so that the HTTP handlers only read the request and write
// the reply; and the reply form of the plain routes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "pub/err.h"

namespace tavmira::frame {

// The host of "host:port", "[v6]:port", "[v6]" or a bare host.
std::string SplitHost(std::string_view hostport);

// The body of a plain route: the text as one JSON string (with "<", ">", "&" escaped) and a
// line feed. Sent with status 200, "text/plain; charset=utf-8" and ACAO "*".
std::string JsonReply(std::string_view text);

// Asks http://<candidate>/getips whether it answers; true when it does (within its own limit).
using IpsProbe = std::function<bool(const std::string& candidate)>;

// At most this many candidates of "/getips" are looked at.
inline constexpr size_t kMaxIpsCandidates = 32;

// The candidates of addresses (split at ",") that answered, each followed by ",", in the
// order of their answers; without all, the first answer only; on time-out those so far. A
// leading "127.0.0.1" of a candidate becomes the caller's IP. Only candidates whose host is
// then the caller's own IP are probed: the route must not make the node probe third parties.
std::string getIPSByFriend(std::string_view addresses, const std::string& callerIP, bool all,
                           std::chrono::milliseconds limit, const IpsProbe& probe);

// What "/getip" needs of the node.
struct GetIPEnv {
  std::string systemID;
  std::string callerIP;   // host of the remote address
  std::string localAddr;  // host of the request's Host
  bool loopback = false;  // the caller is on this machine
  std::string testMac;    // the test device address setting (honoured for loopback only)
  std::function<std::string(const std::string& local, const std::string& ip)> deviceMAC;
  // Whether the caller answers at "http://ip:port/".
  std::function<bool(const std::string& ip, const std::string& port)> reachable;
  // A device token signed by the system owner for 48 hours.
  std::function<pub::Result<std::string>(const std::string& subType, const std::string& mac)>
      signDeviceToken;
};

using Query = std::map<std::string, std::string>;  // first value of each parameter

// The reply text of "/getip".
std::string GetRequestIPText(const Query& q, const GetIPEnv& env);

}  // namespace tavmira::frame
