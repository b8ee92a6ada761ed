// The host's interfaces and raw ARP on Linux (an AF_PACKET socket bound to one interface).
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dorvet/arp.h"
#include "dorvet/dorvet.h"
#include "pub/format.h"
#include "pub/ifaddrs.h"

namespace tavmira::dorvet {

namespace {

// Reads errno, so it must run before any other call that can change it; the clean-up paths below
// build their text first and close afterwards.
std::string sysError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Reads exactly four bytes, so b must hold at least that many.
IPv4 ipOf(const std::vector<uint8_t>& b) {
  IPv4 ip{};
  std::memcpy(ip.data(), b.data(), 4);
  return ip;
}

}  // namespace

Result<std::vector<Interface>> Interfaces() {
  auto list = pub::ListInterfaces();
  if (!list) return pub::Fail(list.error());
  std::vector<Interface> out;
  for (const auto& l : *list) out.push_back({l.Index, l.Name, l.Hardware(), l.Up()});
  std::stable_sort(out.begin(), out.end(),
                   [](const Interface& x, const Interface& y) { return x.Index < y.Index; });
  return out;
}

Result<std::vector<IPNet>> GetIPv4(const Interface& ifi) {
  if (!ifi.Up) return pub::FailText("ifi was down");
  auto list = pub::ListInterfaces();
  if (!list) {
    Log()->Error("[dorvet] GetIPv4 for ifi(%s) err:%v", ifi.Name, list.error().String());
    return pub::Fail(list.error());
  }
  std::vector<IPNet> out;
  for (const auto& l : *list) {
    if (l.Name != ifi.Name) continue;
    for (const auto& r : l.Records) {
      if (r.Family != AF_INET && r.Family != AF_INET6) continue;
      // An IPv6 record must not reach ipOf, which would take the first four of its sixteen bytes
      // for an IPv4 address.
      if (r.Family == AF_INET6) {
        Log()->Debug("[dorvet] GetIPv4 [%s] addr of family %d, ipv4 len %d", ifi.Name, r.Family, 0);
        continue;
      }
      // A record without a mask counts as a network of one host.
      IPNet n{ipOf(r.Addr), r.Mask.empty() ? IPv4{255, 255, 255, 255} : ipOf(r.Mask)};
      Log()->Debug("[dorvet] GetIPv4 [%s] %s ipv4 len %d", ifi.Name, n.String(), 4);
      out.push_back(n);
    }
  }
  // An interface name that is not in the list ends here too, with the same error as one without
  // IPv4 addresses.
  if (out.empty()) return pub::FailText("no ipv4 addr");
  return out;
}

namespace {

// Owns both descriptors until it is destroyed. Read can block in one thread while Close, called
// from another, only signals wake_; fd_ stays open until the destructor, so a waiting poll does
// not end up on a number the system has handed out again. The reading thread must therefore have
// ended before the object is destroyed.
class LinuxArp final : public ArpTransport {
 public:
  LinuxArp(int fd, int wake, int index, HardwareAddr hw, IPv4 ip)
      : fd_(fd), wake_(wake), index_(index), hw_(std::move(hw)), ip_(ip) {}
  ~LinuxArp() override {
    ::close(fd_);
    ::close(wake_);
  }

  Result<std::pair<ArpPacket, EthernetFrame>> Read() override {
    uint8_t buf[1600];
    for (;;) {
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return pub::FailText(sysError("poll"));
      }
      // Checked before the socket, so closing wins over packets already queued. Nothing reads the
      // eventfd, so it stays readable and later calls fail here as well.
      if (p[1].revents) return pub::FailText("use of closed network connection");
      if (!(p[0].revents & POLLIN)) {
        if (p[0].revents) return pub::FailText("raw socket failed");
        continue;
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return pub::FailText(sysError("recvfrom"));
      }
      if (auto r = parse(buf, size_t(n))) return *r;
      // not an Ethernet ARP packet for IPv4: the next one
    }
  }

  // The frame is 42 bytes: 14 of Ethernet header and 28 of ARP. Both copies from hw_ take six
  // bytes, a length OpenLinuxArp has checked.
  Status Request(const IPv4& ip) override {
    uint8_t f[42];
    std::memset(f, 0xff, 6);
    std::memcpy(f + 6, hw_.data(), 6);
    f[12] = 0x08, f[13] = 0x06;
    f[14] = 0, f[15] = 1;     // Ethernet
    f[16] = 0x08, f[17] = 0;  // IPv4
    f[18] = 6, f[19] = 4;
    f[20] = 0, f[21] = 1;  // request
    std::memcpy(f + 22, hw_.data(), 6);
    std::memcpy(f + 28, ip_.data(), 4);
    std::memset(f + 32, 0, 6);
    std::memcpy(f + 38, ip.data(), 4);
    struct sockaddr_ll to {};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_ARP);
    to.sll_ifindex = index_;
    to.sll_halen = 6;
    std::memset(to.sll_addr, 0xff, 6);
    if (::sendto(fd_, f, sizeof f, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      return pub::FailText(sysError("sendto"));
    return {};
  }

  HardwareAddr HardwareAddress() override { return hw_; }

  void Close() override {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  static std::optional<std::pair<ArpPacket, EthernetFrame>> parse(const uint8_t* b, size_t n) {
    // A frame of 41 bytes is refused, while one padded to 60 passes, as the bytes after the 42nd
    // are ignored.
    if (n < 14 + 28) return std::nullopt;
    EthernetFrame f;
    f.Destination.assign(b, b + 6);
    f.Source.assign(b + 6, b + 12);
    f.EtherType = uint16_t(b[12] << 8 | b[13]);
    if (f.EtherType != ETH_P_ARP) return std::nullopt;
    const uint8_t* a = b + 14;
    // The fixed offsets below hold only for 6-byte hardware and 4-byte protocol addresses, so
    // types and lengths are checked before the addresses are copied.
    if (a[0] != 0 || a[1] != 1 || a[2] != 0x08 || a[3] != 0 || a[4] != 6 || a[5] != 4)
      return std::nullopt;
    ArpPacket p;
    p.Operation = uint16_t(a[6] << 8 | a[7]);
    p.SenderHardwareAddr.assign(a + 8, a + 14);
    std::memcpy(p.SenderIP.data(), a + 14, 4);
    p.TargetHardwareAddr.assign(a + 18, a + 24);
    std::memcpy(p.TargetIP.data(), a + 24, 4);
    return std::make_pair(std::move(p), std::move(f));
  }

  int fd_, wake_, index_;
  HardwareAddr hw_;
  IPv4 ip_;
};

}  // namespace

Result<std::unique_ptr<ArpTransport>> OpenLinuxArp(const Interface& ifi) {
  if (ifi.Hardware.size() != 6) return pub::FailText("interface has no Ethernet address");
  // Index 0 counts as unset, as Linux numbers interfaces from 1; the name is then looked up, and a
  // 0 from that is a failure.
  int index = ifi.Index ? ifi.Index : int(if_nametoindex(ifi.Name.c_str()));
  if (index == 0) return pub::FailText(sysError("if_nametoindex"));
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP));
  if (fd < 0) return pub::FailText(sysError("socket"));
  struct sockaddr_ll at {};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ARP);
  at.sll_ifindex = index;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) < 0) {
    auto e = sysError("bind");
    ::close(fd);
    return pub::FailText(e);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    auto e = sysError("eventfd");
    ::close(fd);
    return pub::FailText(e);
  }
  IPv4 ip{};
  if (auto nets = GetIPv4(ifi); nets && !nets->empty()) ip = nets->front().IP;
  return std::unique_ptr<ArpTransport>(
      std::make_unique<LinuxArp>(fd, wake, index, ifi.Hardware, ip));
}

}  // namespace tavmira::dorvet
