// The presence detector, the device lookups and the capture task.
#include "dorvet/detector.h"

#include <algorithm>
#include <atomic>

#include "pub/format.h"

namespace tavmira::dorvet {

// Turns the reports of ARP clients, one per named interface, into presence events and answers
// lookups on the devices seen. Add and Del compare a report with the last state in device_ and
// push an event onto pending_; the forward task moves it to the consumer's queue, so a full queue
// holds up that task and not the reporter. GetDeviceMAC and OnlineDevices reach the clients'
// tables through index_, which borrows raw pointers from the owner clients_, so both maps change
// together under cliLK_. The free functions apply the lookups to one shared process-wide detector.
Detector::Detector(std::shared_ptr<EventQueue> chEvent, DetectorEnv env)
    : env_(std::move(env)),
      clock_(env_.arp.clock ? env_.arp.clock : &RealClock()),
      chEvent_(std::move(chEvent)) {
  if (chEvent_) forwarder_ = std::jthread([this](std::stop_token st) { forward(st); });
}

Detector::~Detector() {
  std::map<std::string, std::unique_ptr<ArpClient>> gone;
  {
    std::lock_guard g(cliLK_);
    index_.clear();
    // The clients are moved out so that they are destroyed without cliLK_. IsIftHardwareAddr takes
    // that lock, and a client task calling it during the join would otherwise wait forever.
    gone.swap(clients_);
  }
  gone.clear();  // joins their tasks, which may still call Add and Del
  // the events end with the detector: the consumer's queue is closed, which also ends a send
  // that waits for room
  forwarder_.request_stop();
  if (chEvent_) chEvent_->Close();
  forwarder_ = {};
}

void Detector::push(DorvetEvent ev) {
  // No forward task runs without a queue, so an event kept here would stay in pending_ for good.
  if (!chEvent_) return;
  std::lock_guard g(evMu_);
  pending_.push_back(std::move(ev));
  evCv_.notify_one();
}

void Detector::forward(std::stop_token st) {
  for (;;) {
    DorvetEvent ev;
    {
      std::unique_lock g(evMu_);
      // The wait gives back whether an event is pending. After a stop request, queued events are
      // therefore still taken, until pending_ is empty or Send returns false.
      if (!evCv_.wait(g, st, [&] { return !pending_.empty(); })) return;
      ev = std::move(pending_.front());
      pending_.pop_front();
    }
    // waits while the consumer's queue is full; no lock is held here
    if (!chEvent_->Send(std::move(ev))) return;
  }
}

int Detector::Add(const std::string& mac) {
  std::lock_guard g(devLK_);
  int64_t now = clock_->Now();
  auto it = device_.find(mac);
  // The time stored is that of the last "in" let through, and a held-back one does not renew it.
  // After an "in" at 1000, one at 1599 returns 0 and one at 1600 passes. An "in" after an "out"
  // passes at once.
  if (it != device_.end() && it->second.s == STAT_IN && now - it->second.t < 600) return 0;
  device_[mac] = LastState{now, STAT_IN};
  // Pushed while devLK_ is held, so events queue up in the same order as the state changes.
  push(DorvetEvent{mac, STAT_IN});
  return 1;
}

int Detector::Del(const std::string& mac) {
  std::lock_guard g(devLK_);
  auto it = device_.find(mac);
  // A MAC that was not seen before gives no "out" event and gets no entry.
  if (it == device_.end() || it->second.s == STAT_OUT) return 0;
  it->second = LastState{clock_->Now(), STAT_OUT};
  push(DorvetEvent{mac, STAT_OUT});
  return 1;
}

bool Detector::IsIftHardwareAddr(const HardwareAddr& a) {
  std::lock_guard g(cliLK_);
  for (const auto& [name, c] : clients_)
    if (!c->Closed() && c->Ifi().Hardware == a) return true;
  return false;
}

Status Detector::CheckNetInterface() {
  auto list = env_.interfaces ? env_.interfaces() : Interfaces();
  if (!list) {
    Log()->Error("[dorvet] CheckNetInterface err:%v", list.error().Error_());
    return pub::Fail(list.error());
  }
  auto ipv4 = env_.arp.ipv4 ? env_.arp.ipv4 : GetIPv4;
  std::lock_guard g(cliLK_);
  for (const auto& ifi : *list) {
    if (!ifi.Up) continue;
    if (std::find(env_.names.begin(), env_.names.end(), ifi.Name) == env_.names.end()) continue;
    auto it = clients_.find(ifi.Name);
    if (it != clients_.end()) {
      if (!it->second->Closed()) continue;
      if (auto nets = ipv4(ifi))
        for (const auto& n : *nets) {
          index_.erase(IPText(n.IP));
          Log()->Info("[dorvet] [%s]\tdelClient index 2 %s", ifi.Name, IPText(n.IP));
        }
      // addresses it was entered under that the interface no longer has
      for (auto x = index_.begin(); x != index_.end();)
        x = x->second == it->second.get() ? index_.erase(x) : std::next(x);
      Log()->Info("[dorvet] [%s]delClient 2 %s", ifi.Name, MacText(ifi.Hardware));
      // Every index_ entry of this client has to be gone by now, since this destroys the object
      // those raw pointers refer to.
      clients_.erase(it);
      // The dropped client is not replaced in this pass; the next call finds no entry for the name
      // and makes a new one.
      continue;
    }
    if (ifi.Hardware.size() != 6) continue;
    auto nets = ipv4(ifi);
    if (!nets) continue;
    auto c = ArpClient::New(ifi, this, env_.arp);
    if (!c) {
      Log()->Error("[dorvet] NewArpClient for %#v: %v", ifi.Name, c.error().Error_());
      continue;
    }
    // Moving the unique_ptr into the map leaves the client at its address, so p stays valid for
    // index_.
    ArpClient* p = c->get();
    clients_[ifi.Name] = std::move(*c);
    Log()->Info("[dorvet] [%s]newClient 2 %s", ifi.Name, MacText(ifi.Hardware));
    for (const auto& n : *nets) {
      index_[IPText(n.IP)] = p;
      Log()->Info("[dorvet] [%s]\tnewClient index(%s) 2 %s", ifi.Name, IPText(n.IP),
                  MacText(ifi.Hardware));
    }
    Log()->Info("[dorvet] ...NewArpClient for %v: %v", ifi.Name, "ok");
  }
  return {};
}

void Detector::AddClient(std::unique_ptr<ArpClient> c, const std::vector<std::string>& addrs) {
  std::lock_guard g(cliLK_);
  ArpClient* p = c.get();
  for (const auto& a : addrs) index_[a] = p;
  clients_[c->Name()] = std::move(c);
}

void Detector::AddDot11Capture() { Log()->Info("AddDot11Capture:%v", Error::New("not support")); }

std::string Detector::GetDeviceMAC(const std::string& local, const std::string& ip) {
  std::lock_guard g(cliLK_);
  auto it = index_.find(local);
  if (it == index_.end() || it->second->Closed()) return "";
  std::string mac = it->second->WithDevices([&](const auto& table) {
    for (const auto& [m, ev] : table)
      if (ev.Contain(ip)) return m;
    return std::string();
  });
  if (mac.empty()) Log()->Debug("[dorvet] GetDeviceMAC for %s %s return nil", local, ip);
  return mac;
}

std::vector<DeviceInfo> Detector::OnlineDevices() {
  std::lock_guard g(cliLK_);
  std::vector<DeviceInfo> out;
  for (const auto& [addr, c] : index_) {
    if (c->Closed()) continue;
    c->WithDevices([&](const auto& table) {
      for (const auto& [m, ev] : table)
        if (ev.stat == STAT_IN) out.push_back(DeviceInfo{ev.ifName, m, ev.ips});
      return 0;
    });
  }
  return out;
}

// ---- process-wide ----

namespace {
std::mutex procMu;  // guards procDetector
std::shared_ptr<Detector> procDetector;
}  // namespace

std::shared_ptr<Detector> ProcessDetector() {
  std::lock_guard g(procMu);
  return procDetector;
}

void SetProcessDetector(std::shared_ptr<Detector> d) {
  // Declared outside the locked block so that a last reference is released after procMu is. The
  // detector's destructor joins threads and should not run under that lock.
  std::shared_ptr<Detector> old;
  {
    std::lock_guard g(procMu);
    old = std::exchange(procDetector, std::move(d));
  }
}

std::string GetDeviceMAC(const std::string& local, const std::string& ip) {
  auto d = ProcessDetector();
  return d ? d->GetDeviceMAC(local, ip) : "";
}

std::optional<std::vector<DeviceInfo>> GetOnlineDevices() {
  auto d = ProcessDetector();
  if (!d) return std::nullopt;
  return d->OnlineDevices();
}

void AddDot11Capture() {
  static std::mutex mu;  // guards task
  static std::jthread task;
  std::lock_guard g(mu);
  // A task that has finished stays joinable, so the capture task starts at most once per process.
  if (task.joinable()) return;
  task = std::jthread([](std::stop_token st) {
    Done never;
    std::shared_ptr<Detector> d;
    while (!st.stop_requested()) {
      {
        std::lock_guard g(procMu);
        if (!procDetector) procDetector = std::make_shared<Detector>(nullptr);
        d = procDetector;
      }
      // The detector made above has no queue, so the loop goes on until SetProcessDetector
      // installs one that has.
      if (d->HasEventQueue()) break;
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      // The predicate is constantly false, so this pauses for 100 ms and ends early only on a stop
      // request.
      cv.wait_for(l, st, std::chrono::milliseconds(100), [] { return false; });
    }
    if (d && !st.stop_requested()) d->AddDot11Capture();
  });
}

}  // namespace tavmira::dorvet
