// The host's network interfaces as getifaddrs lists them, copied out and grouped by name, for
// the layers that show or use them (variables, the LAN finder, the node's addresses).
#pragma once

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pub/err.h"

namespace tavmira::pub {

// One record of an interface: its flags at that record and its address, if any.
struct IfRecord {
  unsigned Flags = 0;         // the IFF_ bits
  int Family = AF_UNSPEC;     // AF_PACKET, AF_INET, AF_INET6; AF_UNSPEC without an address
  std::vector<uint8_t> Addr;  // the hardware address (AF_PACKET) or the IP address's bytes
  std::vector<uint8_t> Mask;  // the IP address's netmask; empty when none is given
};

struct IfListing {
  std::string Name;
  int Index = 0;  // if_nametoindex
  std::vector<IfRecord> Records;

  // Whether a record has the interface up.
  bool Up() const {
    for (const auto& r : Records)
      if (r.Flags & IFF_UP) return true;
    return false;
  }
  // The last hardware address that is not all zeros; empty when none.
  std::vector<uint8_t> Hardware() const {
    std::vector<uint8_t> hw;
    for (const auto& r : Records) {
      bool nonzero = false;
      for (uint8_t b : r.Addr) nonzero = nonzero || b != 0;
      if (r.Family == AF_PACKET && nonzero) hw = r.Addr;
    }
    return hw;
  }
};

// A hardware address as "aa:bb:cc:dd:ee:ff" (lower case; empty for none).
inline std::string MacText(const std::vector<uint8_t>& a) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < a.size(); i++) {
    if (i) s += ':';
    s += kHex[a[i] >> 4];
    s += kHex[a[i] & 15];
  }
  return s;
}

// Every named interface once, in the order the host first names it, with its records in the
// host's order. The error reads "route ip+net: " and the host's reason.
inline Result<std::vector<IfListing>> ListInterfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return FailText(std::string("route ip+net: ") + std::strerror(errno));
  std::unique_ptr<struct ifaddrs, void (*)(struct ifaddrs*)> hold(list, ::freeifaddrs);
  std::vector<IfListing> out;
  // The IP bytes of sa read as an address of family (a netmask carries its address's family).
  auto bytes = [](const struct sockaddr* sa, int family) {
    std::vector<uint8_t> b;
    if (!sa) return b;
    if (family == AF_INET) {
      auto* p =
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
      b.assign(p, p + 4);
    } else if (family == AF_INET6) {
      auto* p =
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
      b.assign(p, p + 16);
    }
    return b;
  };
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    IfListing* at = nullptr;
    for (auto& i : out)
      if (i.Name == a->ifa_name) at = &i;
    if (!at) {
      at = &out.emplace_back();
      at->Name = a->ifa_name;
      at->Index = int(::if_nametoindex(a->ifa_name));
    }
    IfRecord& r = at->Records.emplace_back();
    r.Flags = a->ifa_flags;
    if (!a->ifa_addr) continue;
    r.Family = a->ifa_addr->sa_family;
    if (r.Family == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      r.Addr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
    } else {
      r.Addr = bytes(a->ifa_addr, r.Family);
      r.Mask = bytes(a->ifa_netmask, r.Family);
    }
  }
  return out;
}

}  // namespace tavmira::pub
