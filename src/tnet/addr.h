// Addresses: queries of other nodes for this node's addresses (with a time-out), the packed
// form and kinds of addresses, the internet-address test, MAC comparison, the host's
// interfaces, and this node's own addresses (LAddrs).
#pragma once

#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pub/err.h"

namespace tavmira::tnet {

// s with ASCII letters lower-cased (host names, schemes).
inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(uint8_t(c)));
  return out;
}

using pub::Error;
using pub::Result;
using pub::Status;

// Answers of other nodes are read up to this size.
inline constexpr size_t kMaxAnswer = 64 * 1024;

// One GET of url on a task of its own, waiting at most timeout: the bracketed part of the
// answer (see GetIPByFriendCheckError); ErrTimeout (7 "Timeout") when the time passes first.
// The late answer is dropped; the task ends with its request.
Result<std::string> GetIPByFriendWithTimeout(const std::string& url,
                                             std::chrono::milliseconds timeout, bool ip);
// Tasks of GetIPByFriendWithTimeout whose request has not ended yet (late ones included).
int FriendQueriesInFlight();
// One GET of url: ErrBadUrl for an empty url; a transport error as it is; otherwise the text
// between the first "[" (not the body's first byte) and the next "]", or empty; with ip, also
// empty unless that text is an IPv4 or IPv6 address.
Result<std::string> GetIPByFriendCheckError(const std::string& url, bool ip);
// base + "getip?id=" + id, and "&port=" + port when port > 0.
std::string GetNodeRequestIPUrl(std::string_view base, std::string_view id, int port);
// Asks the node at base (ending in "/") which of ips reach it: GET
// base+"getips?id=%s&ips=%s&all=%v" with a time-out; the bracketed answer split on ",".
Result<std::vector<std::string>> GetMyIPs(
    const std::string& base, const std::string& ips, const std::string& id, bool all,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The 6-byte packed form of an IPv4 address with port (port little-endian, 80 when absent or
// out of range); the text itself (with "http://" put in front when it had no scheme, and a
// blank appended at 6 or 18 bytes) when it is no such address; empty when no URL reads.
std::string ZipUrl(std::string_view s);
// The kind of an address by the top four bits of its first octet (127: 6; 0-15: 1;
// 128-143: 2; 192-207: 3; 224-239: 4; 240-255: 5; else 0); 255 when ZipUrl gives less than
// 4 bytes.
uint8_t getIpType(std::string_view s);
// False for IPv4 addresses (with or without port) in 0/8, 10/8, 100.64/10, 127/8,
// 169.254/16, 172.16/12, 192.168/16, 224/4 and 240/4; true for every other text.
bool isInternetAddr(std::string_view s);
// Case ignored, ":" and "-" alike.
bool compareMac(std::string_view a, std::string_view b);

// A network interface of the host as the node sees it.
struct NetInterface {
  int Index = 0;
  std::string Name;
  std::string HardwareAddr;  // "aa:bb:cc:dd:ee:ff"; empty when none (or all zeros)
  size_t HardwareLen = 0;    // bytes of the hardware address; 0 when none
  bool Up = false;
  std::vector<std::string> IPv4;  // dotted, in the order the system lists them
};
// The host's interfaces in the system's order (by index).
Result<std::vector<NetInterface>> Interfaces();
// The first IPv4 address of an interface that is up: "ifi was down", "no ipv4 addr".
Result<std::string> getIPv4(const NetInterface& ifi);

// ---- own addresses ----

inline constexpr uint8_t AddrLAN = 0;
inline constexpr uint8_t AddrExt = 1;
inline constexpr uint8_t AddrNone = 255;

// This node's addresses: by kind (0 LAN, 1 external) each an "ip:port" or a comma list of
// them, and tunnel addresses by the tunnel server's URL.
class LAddrs {
 public:
  // Keeps the port and finds the LAN address (kind 0 = "%s:%d" of it and the port); a
  // fixed address becomes the external one ("%s:%d" of it and the port).
  Status init(std::string_view lan, std::string_view fixedAddr, int port);
  // The LAN address for a setting: an IPv4 text is itself; "" or a MAC ("aa-bb-..") picks
  // an interface that is up with a 6-byte hardware address (the first one, or the one with
  // that MAC); anything else is "LAN config[%s] format error, no ip no mac".
  static Result<std::string> initLANAddr(std::string_view lan,
                                         const std::vector<NetInterface>* ifaces = nullptr);

  // Every address followed by ","; with publicOnly without the LAN one; then the tunnel
  // address of key, for publicOnly only when it is an internet address.
  std::string GetIps(std::string_view key, bool publicOnly);
  void SetTunnelAddrByUrl(const std::string& key, const std::string& addr);
  // Each item of the comma list with ":" + port (unchanged for port 80); empty removes.
  void SetByIpAndPort(uint8_t kind, std::string_view addrs, int port);
  // The value of the kind, bare or as "http://" + value + "/"; empty for kind 255 or none.
  std::string GetUrl(uint8_t kind, bool bare);
  std::string GetExtAddr();
  // Sets the external address once: "node has pubNetAddr [%s]" when one is set; a URL
  // gives its host and port.
  Status SetExtAddr(std::string_view addr);
  int Port() const { return port_; }

 private:
  std::string getIpsWithoutLock(std::string_view key, bool publicOnly);

  std::mutex sLock_;  // guards fixedAddr_ and tunnelAddr_
  std::map<uint8_t, std::string> fixedAddr_;
  std::map<std::string, std::string, std::less<>> tunnelAddr_;
  int port_ = 0;
};

// The text split on ","; a last empty item dropped.
std::vector<std::string> Ips2Addrs(std::string_view s);

}  // namespace tavmira::tnet
