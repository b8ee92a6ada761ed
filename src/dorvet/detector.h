// The presence detector: one ARP client per suitable interface, the last state of every
// device across them, and presence events on the consumer's queue, a repeated "in" held back
// for 600 seconds. Also the device lookups of the server core and the capture task.
//
// Lock order: cliLK_, then a client's device lock, then devLK_. Add and Del (called under a
// client's lock) only put the event on the detector's own queue, which never blocks; a task
// of the detector hands the events on, in order, to the consumer's queue.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dorvet/arp.h"
#include "dorvet/dorvet.h"
#include "pub/chan.h"

namespace tavmira::dorvet {

struct DeviceInfo {
  std::string Name;
  std::string Mac;
  std::vector<std::string> Ips;
};

struct LastState {
  int64_t t = 0;
  int s = 0;
};

using EventQueue = pub::Chan<DorvetEvent>;

struct DetectorEnv {
  ArpEnv arp;  // for the clients it makes
  // The interfaces the caller names for raw ARP; no other is ever watched (none: no client).
  std::vector<std::string> names;
  std::function<Result<std::vector<Interface>>()> interfaces;  // Interfaces when empty
};

class Detector final : public EventHandler {
 public:
  // Without a queue the detector counts as not started and produces no events. The queue is
  // closed when the detector ends.
  explicit Detector(std::shared_ptr<EventQueue> chEvent, DetectorEnv env = {});
  ~Detector() override;
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  int Add(const std::string& mac) override;
  int Del(const std::string& mac) override;
  bool IsIftHardwareAddr(const HardwareAddr& a) override;

  // Makes a client for every named interface that is up, has a 6-byte hardware address and
  // an IPv4 network, and has none yet; drops the clients that have closed.
  Status CheckNetInterface();
  // Enters a client made elsewhere under its interface's name and addresses.
  void AddClient(std::unique_ptr<ArpClient> c, const std::vector<std::string>& addrs);
  void AddDot11Capture();
  bool HasEventQueue() const { return chEvent_ != nullptr; }

  std::string GetDeviceMAC(const std::string& local, const std::string& ip);
  std::vector<DeviceInfo> OnlineDevices();

 private:
  void forward(std::stop_token st);
  void push(DorvetEvent ev);  // called under devLK_

  DetectorEnv env_;
  Clock* clock_;
  std::shared_ptr<EventQueue> chEvent_;
  Done done_;

  std::mutex cliLK_;  // guards clients_ and index_
  std::map<std::string, std::unique_ptr<ArpClient>> clients_;
  std::map<std::string, ArpClient*> index_;

  std::mutex devLK_;  // guards device_
  std::map<std::string, LastState> device_;

  std::mutex evMu_;  // guards pending_
  std::condition_variable_any evCv_;
  std::deque<DorvetEvent> pending_;
  std::jthread forwarder_;
};

// The process-wide detector: none until the capture task makes one.
std::shared_ptr<Detector> ProcessDetector();
void SetProcessDetector(std::shared_ptr<Detector> d);

// The MAC of the device with address ip on the interface of the local address; "" when
// there is no detector or no such device.
std::string GetDeviceMAC(const std::string& local, const std::string& ip);
// The devices that are in; none without a detector.
std::optional<std::vector<DeviceInfo>> GetOnlineDevices();

// Starts the capture task: it makes an empty process-wide detector when there is none and
// waits until a detector with an event queue exists.
void AddDot11Capture();

}  // namespace tavmira::dorvet

template <>
struct tavmira::platform::value::Describe<tavmira::dorvet::DeviceInfo> {
  static constexpr const char* name = "DeviceInfo";
  static constexpr auto fields = std::make_tuple(Field("Name", &tavmira::dorvet::DeviceInfo::Name),
                                                 Field("Mac", &tavmira::dorvet::DeviceInfo::Mac),
                                                 Field("Ips", &tavmira::dorvet::DeviceInfo::Ips));
};
