// The ARP watcher of one network interface: it listens to all ARP traffic, sweeps the
// interface's subnet with requests so that silent devices answer, decides when a device has
// gone, and reports devices coming in and going out to an EventHandler.
//
// Invariants: lk_ guards device_ and the Event records in it; the handler's Add and Del are
// called with lk_ held, so a handler's own locks come after lk_. The three tasks (listener,
// sweeper, pinger) end once done_ is given, which the listener gives when reading fails.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pub/err.h"

namespace tavmira::dorvet {

using pub::Result;
using pub::Status;

using HardwareAddr = std::vector<uint8_t>;
using IPv4 = std::array<uint8_t, 4>;

// "aa:bb:cc:dd:ee:ff" (lower-case hexadecimal, colons).
std::string MacText(const HardwareAddr& a);
std::string IPText(const IPv4& ip);
std::optional<IPv4> ParseIPv4(std::string_view text);

struct IPNet {
  IPv4 IP{};
  IPv4 Mask{};
  std::string String() const;  // "a.b.c.d/n"
};

// A network interface of the host.
struct Interface {
  int Index = 0;
  std::string Name;
  HardwareAddr Hardware;  // empty when none
  bool Up = false;
};

// The host's interfaces, by index.
Result<std::vector<Interface>> Interfaces();
// The IPv4 networks of an interface that is up, in the system's order: "ifi was down",
// "no ipv4 addr".
Result<std::vector<IPNet>> GetIPv4(const Interface& ifi);

// ---- raw ARP ----

struct ArpPacket {
  uint16_t Operation = 0;  // 1 request, 2 reply
  HardwareAddr SenderHardwareAddr;
  IPv4 SenderIP{};
  HardwareAddr TargetHardwareAddr;
  IPv4 TargetIP{};
};
struct EthernetFrame {
  HardwareAddr Destination;
  HardwareAddr Source;
  uint16_t EtherType = 0;
};

// Raw ARP on one interface.
class ArpTransport {
 public:
  virtual ~ArpTransport() = default;
  // Waits for the next ARP packet; an error once the transport is closed or broken.
  virtual Result<std::pair<ArpPacket, EthernetFrame>> Read() = 0;
  // Broadcasts a request for ip.
  virtual Status Request(const IPv4& ip) = 0;
  virtual HardwareAddr HardwareAddress() = 0;
  // Ends a Read that waits, and every later one.
  virtual void Close() = 0;
};
using ArpOpener = std::function<Result<std::unique_ptr<ArpTransport>>(const Interface&)>;
// An AF_PACKET socket for ETH_P_ARP bound to the interface (needs CAP_NET_RAW); requests
// carry the interface's first IPv4 address.
Result<std::unique_ptr<ArpTransport>> OpenLinuxArp(const Interface& ifi);

// ---- time ----

// A one-time signal.
class Done {
 public:
  void Give();
  bool Given() const;
  // True when given before d passed.
  bool WaitFor(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;  // guards given_
  mutable std::condition_variable cv_;
  bool given_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t NowMs() = 0;  // Unix milliseconds
  int64_t Now() { return NowMs() / 1000; }
  // Waits d of this clock's time; false when done was given first.
  virtual bool Wait(std::chrono::milliseconds d, const Done& done) = 0;
};
// The system clock.
Clock& RealClock();
// A clock running factor times faster than the system's, from the moment it is made.
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double factor);
  int64_t NowMs() override;
  bool Wait(std::chrono::milliseconds d, const Done& done) override;

 private:
  double factor_;
  int64_t base_;
  std::chrono::steady_clock::time_point start_;
};

// ---- devices ----

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual int Add(const std::string& mac) = 0;
  virtual int Del(const std::string& mac) = 0;
  virtual bool IsIftHardwareAddr(const HardwareAddr& a) = 0;
};

// One device as seen on one interface.
struct Event {
  std::string ifName;
  std::vector<std::string> ips;  // since it last came in
  int64_t time = 0;              // Unix seconds last seen; once out, that less 5
  int stat = 0;

  bool Contain(const std::string& ip) const;  // letter case ignored
  // Marks it in with ip (0 seconds: now); an out device starts a fresh address list.
  void In(const std::string& ip, int64_t seconds);
  void Out(int64_t seconds);
  const std::vector<std::string>& Ips() const { return ips; }
  std::string String() const;
};

// The normal form of a MAC text: lower case, every part of six two digits long.
std::string formatMac(std::string_view mac);
// The candidate addresses of a sweep of net, without its own address.
std::vector<IPv4> IpList(const IPNet& net);
// The pause of the pinger after each request: 10 + [0, 59] ms.
std::chrono::milliseconds PingGap();

struct ArpEnv {
  ArpOpener open;                                                    // OpenLinuxArp when empty
  Clock* clock = nullptr;                                            // RealClock when null
  std::function<Result<std::vector<IPNet>>(const Interface&)> ipv4;  // GetIPv4 when empty
};

class ArpClient {
 public:
  // Opens raw ARP on the interface, starts the listener, waits a second, reads the
  // interface's networks and starts the sweeper and the pinger.
  static Result<std::unique_ptr<ArpClient>> New(const Interface& ifi, EventHandler* handler,
                                                ArpEnv env = {});
  // A client on an open transport whose tasks are not started (Start starts them).
  ArpClient(const Interface& ifi, EventHandler* handler, std::unique_ptr<ArpTransport> t,
            ArpEnv env);
  ~ArpClient();  // closes the transport and joins the tasks
  ArpClient(const ArpClient&) = delete;
  ArpClient& operator=(const ArpClient&) = delete;

  void SetNetworks(const std::vector<IPNet>& nets);
  void StartListener();
  void StartSweeper(std::vector<IPNet> nets);

  const std::string& Name() const { return name_; }
  const Interface& Ifi() const { return ifi_; }
  HardwareAddr HardwareAddress() { return client_->HardwareAddress(); }
  bool Closed() const { return done_.Given(); }
  // Ends the client: the listener's read fails, and the tasks end.
  void Close();

  bool IsLanIp(const IPv4& ip);
  bool IsMyAddr(const std::string& ip);
  std::vector<std::string> MyAddrs();
  std::vector<std::string> getDevIps();
  int addAction(const std::string& mac, const IPv4& ip, bool flag);
  // The listener's handling of one packet.
  void onPacket(const ArpPacket& p, const EthernetFrame& f);
  // Puts every unknown candidate of net on the ping queue.
  void Ping4NewDevice(const IPNet& net);
  // Pings every known device, waits a second and marks the silent ones out.
  void Ping4DeviceOut();
  // The last step of Ping4DeviceOut, at the clock's present time; returns the devices left in.
  int markOut();
  Status broadcastPacket(const IPv4& ip);

  // Runs f(table) under lk_.
  template <class F>
  auto WithDevices(F&& f) {
    std::lock_guard g(lk_);
    return f(const_cast<const std::map<std::string, Event>&>(device_));
  }

 private:
  void Listen4DeviceIn();
  void sweeper(std::vector<IPNet> nets);
  void pinger();
  // Hands ip to the pinger and waits until it takes it; false once done.
  bool sendPing(const IPv4& ip);

  Interface ifi_;
  std::string name_;
  EventHandler* handler_;
  std::unique_ptr<ArpTransport> client_;
  Clock* clock_;
  std::function<Result<std::vector<IPNet>>(const Interface&)> ipv4_;
  Done done_;

  std::mutex netMu_;  // guards myAddr_ and lanMask_
  std::vector<IPv4> myAddr_;
  IPv4 lanMask_{};

  std::mutex lk_;  // guards device_
  std::map<std::string, Event> device_;

  std::mutex pingMu_;  // guards pingSlot_ and pingTaken_
  std::condition_variable_any pingCv_;
  std::optional<IPv4> pingSlot_;
  uint64_t pingTaken_ = 0;

  std::jthread listener_, sweeper_, pinger_;
};

}  // namespace tavmira::dorvet
