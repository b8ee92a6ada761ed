// The ARP watcher of one interface: device table, listener, sweeper, absence check, pinger.
#include "dorvet/arp.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <random>
#include <set>

#include "dorvet/dorvet.h"
#include "pub/format.h"
#include "pub/ifaddrs.h"

namespace tavmira::dorvet {

// ---- texts ----

std::string MacText(const HardwareAddr& a) { return pub::MacText(a); }

std::string IPText(const IPv4& ip) {
  return pub::Sprintf("%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
}

std::optional<IPv4> ParseIPv4(std::string_view text) {
  IPv4 ip{};
  size_t part = 0, i = 0;
  while (part < 4) {
    size_t n = 0;
    int v = 0;
    // Stopping after a fourth digit keeps v at 9999 or less, so a long run of digits can't
    // overflow it; n == 4 is then refused below.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && n < 4) {
      v = v * 10 + (text[i] - '0');
      i++;
      n++;
    }
    if (n == 0 || n > 3 || v > 255) return std::nullopt;
    ip[part++] = uint8_t(v);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      i++;
    }
  }
  if (i != text.size()) return std::nullopt;
  return ip;
}

std::string IPNet::String() const {
  int bits = 0;
  for (uint8_t b : Mask)
    for (int k = 7; k >= 0; k--) bits += (b >> k) & 1;
  return IPText(IP) + "/" + std::to_string(bits);
}

// Brings a MAC text to the form used as the device table's key: lower case, parts padded to two
// digits, the separator kept. "0:1B:2:aa:bb:c" becomes "00:1b:02:aa:bb:0c". Text without six
// parts, or longer than 17 characters, comes back merely in lower case.
std::string formatMac(std::string_view mac) {
  std::string low(mac);
  for (auto& c : low) c = char(std::tolower(static_cast<unsigned char>(c)));
  char sep = low.find('-') != std::string::npos ? '-' : ':';
  std::vector<std::string> parts;
  size_t i = 0;
  for (;;) {
    size_t j = low.find(sep, i);
    parts.push_back(low.substr(i, j == std::string::npos ? j : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  if (parts.size() != 6 || low.size() > 17) return low;
  std::string out;
  for (auto& p : parts) {
    if (p.size() < 2) p = "0" + p;
    out += p;
    out += sep;
  }
  // The loop leaves a separator after the last part; six two-digit parts make 18 characters, and
  // the cut to 17 drops it.
  return out.size() > 17 ? out.substr(0, 17) : out;
}

std::vector<IPv4> IpList(const IPNet& net) {
  std::array<int, 4> lo{}, hi{};
  for (int i = 0; i < 4; i++) {
    lo[i] = net.IP[i] & net.Mask[i];
    hi[i] = lo[i] == net.IP[i] ? lo[i] : 255;
  }
  std::vector<IPv4> out;
  // The counters are int because a uint8_t could not pass 255 and the loop would not end.
  for (int a = lo[0]; a <= hi[0]; a++)
    for (int b = lo[1]; b <= hi[1]; b++)
      for (int c = lo[2]; c <= hi[2]; c++)
        for (int d = lo[3]; d <= hi[3]; d++) {
          IPv4 ip{uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)};
          if (ip != net.IP) out.push_back(ip);
        }
  return out;
}

namespace {
std::mutex rngMu;  // guards rng()
std::mt19937& rng() {
  // seeded once with the Unix seconds of the first use
  static std::mt19937 r(unsigned(std::time(nullptr)));
  return r;
}
}  // namespace

// A random pause of 10 to 69 ms, both ends included. Drawing changes the generator's state, so
// pingers of several clients must take turns under the lock.
std::chrono::milliseconds PingGap() {
  std::lock_guard g(rngMu);
  return std::chrono::milliseconds(10 + std::uniform_int_distribution<int>(0, 59)(rng()));
}

// ---- time ----

void Done::Give() {
  std::lock_guard g(mu_);
  given_ = true;
  cv_.notify_all();
}
bool Done::Given() const {
  std::lock_guard g(mu_);
  return given_;
}
// True when done was given, at once if it already was; false when the time ran out first.
bool Done::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock g(mu_);
  return cv_.wait_for(g, d, [&] { return given_; });
}

namespace {
class SystemClock final : public Clock {
 public:
  int64_t NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // True means the full time passed, false that done came first: callers leave their loops on
  // false.
  bool Wait(std::chrono::milliseconds d, const Done& done) override { return !done.WaitFor(d); }
};
}  // namespace

Clock& RealClock() {
  static SystemClock c;
  return c;
}

// A factor that is zero, negative or NaN becomes 1, which also keeps Wait from dividing by zero.
// Elapsed time comes from the steady clock, so setting the system time later doesn't make this
// clock jump.
ScaledClock::ScaledClock(double factor)
    : factor_(factor > 0 ? factor : 1),
      base_(RealClock().NowMs()),
      start_(std::chrono::steady_clock::now()) {}

int64_t ScaledClock::NowMs() {
  auto el = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_);
  return base_ + int64_t(el.count() * factor_);
}

// The wait shrinks by the same factor by which NowMs grows: with factor 10, a wait of 1 s takes
// 100 ms.
bool ScaledClock::Wait(std::chrono::milliseconds d, const Done& done) {
  auto real = std::chrono::duration<double, std::milli>(double(d.count()) / factor_);
  return !done.WaitFor(std::chrono::duration_cast<std::chrono::nanoseconds>(real));
}

// ---- events ----

namespace {
bool equalFold(std::string_view a, std::string_view b) {
  // Sizes are compared first because this form of std::equal would read past the end of a shorter
  // b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

bool Event::Contain(const std::string& ip) const {
  for (const auto& i : ips)
    if (equalFold(i, ip)) return true;
  return false;
}

// Records a sighting; 0 seconds stands for the present time. A device coming back from STAT_OUT
// starts a fresh address list, so the old state must be tested before stat is set.
void Event::In(const std::string& ip, int64_t seconds) {
  if (seconds == 0) seconds = int64_t(std::time(nullptr));
  if (stat == STAT_OUT) ips.clear();
  if (!Contain(ip)) ips.push_back(ip);
  time = seconds;
  stat = STAT_IN;
}

void Event::Out(int64_t seconds) {
  time = seconds;
  stat = STAT_OUT;
}

std::string Event::String() const {
  return pub::Sprintf(stat == STAT_IN ? "{%s in: %v}" : "{%s out: %v}", ifName, ips);
}

// ---- client ----

ArpClient::ArpClient(const Interface& ifi, EventHandler* handler, std::unique_ptr<ArpTransport> t,
                     ArpEnv env)
    : ifi_(ifi),
      name_(ifi.Name),
      handler_(handler),
      client_(std::move(t)),
      clock_(env.clock ? env.clock : &RealClock()),
      ipv4_(env.ipv4 ? std::move(env.ipv4) : GetIPv4) {}

// The listener leaves its loop when Read fails, so the transport is closed before the joins.
// Assigning an empty jthread joins the old one, so the threads are finished before the members
// they use are destroyed.
ArpClient::~ArpClient() {
  Close();
  done_.Give();
  {
    // done_ isn't guarded by pingMu_. Taking the lock before notifying keeps a thread that has
    // just tested done_ from missing the wake-up as it goes to sleep.
    std::lock_guard g(pingMu_);
    pingCv_.notify_all();
  }
  listener_ = {};
  sweeper_ = {};
  pinger_ = {};
}

void ArpClient::Close() {
  if (client_) client_->Close();
}

Result<std::unique_ptr<ArpClient>> ArpClient::New(const Interface& ifi, EventHandler* handler,
                                                  ArpEnv env) {
  ArpOpener open = env.open ? env.open : OpenLinuxArp;
  auto t = open(ifi);
  if (!t) {
    std::string e =
        pub::Sprintf("couldn't create ARP client 4 '%s':%v", ifi.Name, t.error().Error_());
    Log()->Error("[dorvet] %s", e);
    return pub::FailText(e);
  }
  auto c = std::make_unique<ArpClient>(ifi, handler, std::move(*t), env);
  Log()->Info("[dorvet] newClient:%s,%s,%s", ifi.Name, MacText(ifi.Hardware),
              MacText(c->HardwareAddress()));
  // Listening starts before the networks are known; until SetNetworks runs, IsLanIp finds no own
  // address and accepts any sender.
  c->StartListener();
  // a listener that ends meanwhile leaves a closed client, which the detector replaces later
  (void)c->clock_->Wait(std::chrono::seconds(1), c->done_);
  auto nets = c->ipv4_(ifi);
  if (!nets) {
    Log()->Error("[dorvet] GetIPv4 for %s fail:%v", ifi.Name, nets.error().Error_());
    // Returning here destroys c, and its destructor stops the listener.
    return pub::FailText(pub::Sprintf("GetIPv4 for %s fail:%v", ifi.Name, nets.error().Error_()));
  }
  c->SetNetworks(*nets);
  c->StartSweeper(*nets);
  return c;
}

// Own addresses are all kept for IsMyAddr, but the mask is that of the first network, matching
// IsLanIp, which compares against the first address.
void ArpClient::SetNetworks(const std::vector<IPNet>& nets) {
  std::lock_guard g(netMu_);
  myAddr_.clear();
  for (const auto& n : nets) myAddr_.push_back(n.IP);
  lanMask_ = nets.empty() ? IPv4{} : nets.front().Mask;
}

void ArpClient::StartListener() {
  listener_ = std::jthread([this] { Listen4DeviceIn(); });
}

// Both threads are needed: the sweeper hands addresses over through sendPing, which blocks until
// the pinger takes them.
void ArpClient::StartSweeper(std::vector<IPNet> nets) {
  sweeper_ = std::jthread([this, nets = std::move(nets)] { sweeper(nets); });
  pinger_ = std::jthread([this] { pinger(); });
}

bool ArpClient::IsLanIp(const IPv4& ip) {
  std::lock_guard g(netMu_);
  if (myAddr_.empty()) {
    Log()->Error("[dorvet] [%s] myAddr is nil. report ip(%s) is true", name_, IPText(ip));
    return true;
  }
  for (int i = 0; i < 4; i++)
    if ((myAddr_[0][i] & lanMask_[i]) != (ip[i] & lanMask_[i])) return false;
  return true;
}

bool ArpClient::IsMyAddr(const std::string& ip) {
  std::lock_guard g(netMu_);
  for (const auto& a : myAddr_)
    if (IPText(a) == ip) return true;
  return false;
}

std::vector<std::string> ArpClient::MyAddrs() {
  std::lock_guard g(netMu_);
  std::vector<std::string> out;
  for (const auto& a : myAddr_) out.push_back(IPText(a));
  return out;
}

// Returns a copy, so lk_ is free during the slow pings and the listener can record replies.
// Devices marked out are included until markOut erases them.
std::vector<std::string> ArpClient::getDevIps() {
  std::lock_guard g(lk_);
  std::vector<std::string> out;
  for (const auto& [mac, ev] : device_) out.insert(out.end(), ev.ips.begin(), ev.ips.end());
  return out;
}

// Records a sighting and reports it to the handler, whose result is returned; 0 means nothing was
// reported. With flag set, a device already in is reported again. The handler runs under lk_, so a
// slow one holds up the listener and the sweeper.
int ArpClient::addAction(const std::string& mac, const IPv4& ip, bool flag) {
  std::string ipText = IPText(ip);
  std::lock_guard g(lk_);
  auto [it, isNew] = device_.try_emplace(mac);
  Event& ev = it->second;
  if (isNew) {
    ev.ifName = name_;
    ev.stat = STAT_OUT;
  }
  if (!ev.Contain(ipText)) {
    if (!IsLanIp(ip)) {
      Log()->Info("[dorvet] [%s] [%s] ignore IP(%s):not in the same LAN.", name_, mac, ipText);
      return 0;
    }
    Log()->Debug("[dorvet] [%s] [%s]IP changed:'%v'->add '%s'", name_, mac, ev.ips, ipText);
    // A further address on a known device counts as news too, so it is reported even without flag.
    isNew = true;
  }
  int64_t now = clock_->Now();
  if (!flag && !isNew && ev.stat == STAT_IN) {
    ev.In(ipText, now);
    return 0;
  }
  ev.In(ipText, now);
  return handler_ ? handler_->Add(mac) : 0;
}

void ArpClient::onPacket(const ArpPacket& p, const EthernetFrame& f) {
  if (p.SenderIP == IPv4{0, 0, 0, 0}) return;
  std::string mac = formatMac(MacText(p.SenderHardwareAddr));
  std::string sender = IPText(p.SenderIP);
  // Operation 1 is an ARP request; any other value is handled as a reply below.
  if (p.Operation == 1) {
    static const HardwareAddr broadcast(6, 0xff);
    if (f.Destination != broadcast && f.Destination != client_->HardwareAddress()) return;
    if (addAction(mac, p.SenderIP, true) >= 1)
      Log()->Debug("[dorvet] [%s]<<<<<device %s(%s) login (or again) 'request for %s?'", name_, mac,
                   sender, IPText(p.TargetIP));
    return;
  }
  if (addAction(mac, p.SenderIP, true) >= 1)
    Log()->Debug("[dorvet] [%s]<<<<<Reply add %s(%s)", name_, mac, sender);
}

void ArpClient::Listen4DeviceIn() {
  Log()->Info("[dorvet] [%s]listen arp begin", name_);
  pub::Error err;
  for (;;) {
    auto r = client_->Read();
    if (!r) {
      err = r.error();
      break;
    }
    onPacket(r->first, r->second);
  }
  Log()->Error("[dorvet] [%s]error processing ARP requests:%v", name_, err.Error_());
  // The destructor closes the transport again, so its Close must bear repeated calls.
  client_->Close();
  Log()->Info("[dorvet] [%s]listen finish, err=%v", name_,
              pub::Sprintf("error processing ARP requests:%v", err.Error_()));
  // The end of listening ends the whole client: sweeper and pinger stop on done_ as well.
  done_.Give();
  std::lock_guard g(pingMu_);
  pingCv_.notify_all();
}

// Hands one address to the pinger through a single slot and blocks until it is taken, so callers
// move at the pinger's pace. False means the client ended first.
bool ArpClient::sendPing(const IPv4& ip) {
  std::unique_lock g(pingMu_);
  pingCv_.wait(g, [&] { return !pingSlot_ || done_.Given(); });
  if (done_.Given()) return false;
  pingSlot_ = ip;
  // The count tells this hand-over from later ones: with pingTaken_ at 7, the wait ends at 8, even
  // if another caller has refilled the slot by then.
  uint64_t ticket = pingTaken_;
  pingCv_.notify_all();
  pingCv_.wait(g, [&] { return pingTaken_ > ticket || done_.Given(); });
  return pingTaken_ > ticket;
}

void ArpClient::pinger() {
  for (;;) {
    IPv4 ip;
    {
      std::unique_lock g(pingMu_);
      pingCv_.wait(g, [&] { return pingSlot_.has_value() || done_.Given(); });
      if (done_.Given()) return;
      // The slot is emptied under the lock, but the request goes out after its release, so a slow
      // send doesn't hold pingMu_.
      ip = *pingSlot_;
      pingSlot_.reset();
      pingTaken_++;
      pingCv_.notify_all();
    }
    (void)broadcastPacket(ip);
    if (!clock_->Wait(PingGap(), done_)) return;
  }
}

Status ArpClient::broadcastPacket(const IPv4& ip) {
  auto st = client_->Request(ip);
  if (!st) Log()->Error("[dorvet] [%s]arp.Ping %s fail:%v", name_, IPText(ip), st.error().Error_());
  return st;
}

// Asks the addresses that no device in the table holds. Answers arrive through the listener, not
// here. With 255 addresses the gaps alone add up to roughly 2.5 to 17.5 s.
void ArpClient::Ping4NewDevice(const IPNet& net) {
  auto known = getDevIps();
  std::set<std::string> k(known.begin(), known.end());
  int queued = 0;
  for (const auto& ip : IpList(net)) {
    if (k.contains(IPText(ip))) continue;
    if (!sendPing(ip)) return;
    queued++;
  }
  Log()->Debug("[dorvet] [%s]Ping4NewDevice exist=%d, pingCount=%d", name_, known.size(), queued);
}

void ArpClient::Ping4DeviceOut() {
  for (const auto& ip : getDevIps()) {
    auto a = ParseIPv4(ip);
    if (a && !sendPing(*a)) return;
  }
  // Late answers get one second to refresh their entries before silent devices are marked out.
  if (!clock_->Wait(std::chrono::seconds(1), done_)) return;
  markOut();
}

int ArpClient::markOut() {
  std::lock_guard g(lk_);
  int64_t now = clock_->Now();
  int left = 0;
  for (auto it = device_.begin(); it != device_.end();) {
    Event& ev = it->second;
    if (ev.stat == STAT_IN) {
      // A device last seen 36 s ago stays in; at 37 s it is reported as gone.
      if (now - ev.time >= 37) {
        if (handler_) handler_->Del(it->first);
        Log()->Debug("[dorvet] [%s]>>>>> device %s(%v) logout", name_, it->first, ev.ips);
        // This moves the start of the 7200 s count: last seen at 1000 and marked out at 1037, the
        // entry holds 995 and is erased by a check at 8196 or later.
        ev.time -= 5;
        ev.stat = STAT_OUT;
      } else {
        left++;
      }
    } else if (now - ev.time > 7200) {
      Log()->Info("[test] [%s]Ping4DeviceOut delete %s(%v)", name_, it->first, ev.ips);
      // erase already returns the next entry, so the step at the loop's end must be skipped.
      it = device_.erase(it);
      continue;
    }
    ++it;
  }
  Log()->Debug("[dorvet] [%s]Ping4DeviceOut finish %d device left", name_, left);
  return left;
}

void ArpClient::sweeper(std::vector<IPNet> nets) {
  if (nets.empty()) return;
  // The first full sweep runs before the timers start, so both periods count from its end.
  Ping4NewDevice(nets.front());
  constexpr int64_t kSweep = 47000, kCheck = 15000;
  int64_t start = clock_->NowMs();
  int64_t nextSweep = start + kSweep, nextCheck = start + kCheck;
  // a tick that falls due while a sweep or check runs fires once, at once; later ones drop
  auto reschedule = [&](int64_t& next, int64_t period) {
    next += period;
    int64_t now = clock_->NowMs();
    // A check due at 15000 that ends at 62000 gives next = 30000, moved to 62000: it fires once,
    // and the ticks of 45000 and 60000 are lost.
    if (next <= now) next = now;
  };
  while (!done_.Given()) {
    int64_t wait = std::min(nextSweep, nextCheck) - clock_->NowMs();
    if (wait > 0 && !clock_->Wait(std::chrono::milliseconds(wait), done_)) return;
    // Read once for both tests: a sweep falling due during the check runs on the next turn, which
    // then doesn't wait.
    int64_t now = clock_->NowMs();
    if (now >= nextCheck) {
      Ping4DeviceOut();
      reschedule(nextCheck, kCheck);
    }
    if (done_.Given()) return;
    if (now >= nextSweep) {
      Ping4NewDevice(nets.front());
      reschedule(nextSweep, kSweep);
    }
  }
}

}  // namespace tavmira::dorvet
