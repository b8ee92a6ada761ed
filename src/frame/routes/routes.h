// The address-discovery routes "/getip" and "/getips" as plain functions of their query, the
// caller and the node's settings, so that the HTTP handlers only read the request and write
// the reply; and the reply form of the plain routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "frame/ops/addr.h"
#include "pub/err.h"

namespace tavmira::frame {

// The body of a plain route: the text as one JSON string (with "<", ">", "&" escaped) and a
// line feed. Sent with status 200, "text/plain; charset=utf-8" and ACAO "*".
std::string JsonReply(std::string_view text);

// The address a candidate of "/getips" names, as "host:port" in the form JoinHostPort makes,
// when it is a bare "host:port" (an IPv4 address or a bracketed IPv6 address, a port as
// ParsePort reads it, nothing else: no user, path, query or fragment) whose host is the
// caller's own address; nullopt for anything else. The URL of a probe is built from it alone,
// so the route never makes the node reach a third party or a path of the caller's choosing.
std::optional<std::string> CallerAddress(std::string_view candidate, const std::string& callerIP);

// Asks http://<address>/getips whether it answers; true when it does (within its own limit).
// The address is one CallerAddress gave.
using IpsProbe = std::function<bool(const std::string& address)>;

// At most this many candidates of "/getips" are looked at.
inline constexpr size_t kMaxIpsCandidates = 32;

// The candidates of addresses (split at ",") that answered, each followed by ",", in the
// order of their answers; without all, the first answer only; on time-out those so far. A
// leading "127.0.0.1" of a candidate becomes the caller's IP. Only candidates CallerAddress
// accepts are probed, and listed in its form; the others are dropped unasked.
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
  // Whether the caller answers at "http://ip:port/" (the port already read by ParsePort).
  std::function<bool(const std::string& ip, uint16_t port)> reachable;
  // A device token signed by the system owner for 48 hours.
  std::function<pub::Result<std::string>(const std::string& subType, const std::string& mac)>
      signDeviceToken;
};

using Query = std::map<std::string, std::string>;  // first value of each parameter

// The reply text of "/getip".
std::string GetRequestIPText(const Query& q, const GetIPEnv& env);

}  // namespace tavmira::frame
