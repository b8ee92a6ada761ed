// The node network's service: the web server task, the self-check, the network loop and the
// online-time updater, and their end.
#include <random>

#include "platform/hprose/hprose.h"
#include "pub/format.h"
#include "pub/stdout.h"
#include "tnet/logger.h"
#include "tnet/tnet.h"

namespace tavmira::tnet {

namespace {

// The header by which the self-check knows that this pass's own server answered.
constexpr std::string_view kCheckHeader = "X-Tavmira-Check";

uint64_t RandomToken() {
  std::random_device rd;
  uint64_t v = (uint64_t(rd()) << 32) | rd();
  // Zero becomes 1, so a drawn token never equals the 0 that checkToken_ holds before the first
  // StartService.
  return v ? v : 1;
}

}  // namespace

Net::~Net() {
  // The stop is requested before listenMu_ is taken. The web task tests its retry predicate under
  // that mutex, so it either sees the stop or is already waiting when notify_all comes; in the
  // other order the wake-up could be lost.
  own_.request_stop();
  {
    std::lock_guard g(listenMu_);
    closed_ = true;
    if (listener_) listener_->Close();
  }
  listenCv_.notify_all();
  onlineCv_.notify_all();
  // Clearing joins the threads, so it comes after the listener is closed and the waiters are
  // woken. The tasks use the server, the bus and the mutexes of this record, which must outlive
  // them.
  tasks_.clear();  // joins
  {
    std::lock_guard g(spawnMu_);
    spawned_.clear();  // joins: they end with their requests
  }
  for (auto& [id, n] : NodeMap_) {
    std::unique_lock g(n->sLock);
    if (n->rws) n->rws->Close();
  }
  CloseSessions();
  server_.reset();
}

void Net::CloseSessions() {
  // The server goes down first, so that the waits below are not prolonged by new calls. Each
  // pointer is tested because StartService may have failed early or never run.
  if (server_) server_->Shutdown();
  if (httpSvc_) httpSvc_->WaitIdle();
  if (wsSvc_) wsSvc_->WaitIdle();
}

bool Net::Listening() const {
  std::lock_guard g(listenMu_);
  return listener_ != nullptr;
}

void Net::SetNetWork(std::function<void()> cycle) { netWorkCycle_ = std::move(cycle); }

// Publication comes first, so the router is filled before the server takes a request. If the
// self-check fails, the web server task is already running and counted in wg; Close or the
// destructor ends it.
Status Net::StartService(WebApi api, WaitGroup* wg, std::stop_token stop, RunsInline runsInline) {
  Log().Info("Net.StartService");
  api_ = api;
  runsInline_ = std::move(runsInline);
  wg_ = wg;
  Log().Info("Net.StartService InitHttpService");
  if (auto s = InitHttpService("/webapi/", api); !s) return s;
  Log().Info("Net.StartService InitWsService");
  if (auto s = InitWsService("/ws/", api); !s) return s;
  // Forwards the caller's stop to own_, so the tasks have one source to watch. If stop was already
  // given, the callback runs right here during construction.
  stopLink_.emplace(stop, std::function<void()>([this] { own_.request_stop(); }));
  uint64_t token = RandomToken();
  checkToken_ = token;
  checkSeen_ = false;
  // The handler keeps its own reference to the router and its own copy of the token.
  auto mux = mux_;
  server_ = std::make_unique<platform::http::Server>(
      [this, mux, token](platform::http::ResponseWriter& w, platform::http::Request& r) {
        // The mark is only a side effect: the request goes on to the router whether or not the
        // header matches.
        if (auto h = r.Header.Get(kCheckHeader); h && *h == std::to_string(token))
          checkSeen_ = true;
        mux->ServeHTTP(w, r);
      },
      settings_.Server);
  // Counted before the thread starts; otherwise a waiter on wg could see zero while the task is
  // just beginning.
  wg->Add(1);
  tasks_.emplace_back([this, wg] { routineWebService(wg); });
  Log().Info("Net.StartService wait start");
  if (!checkTavmiraServerRunByGetIPS("127.0.0.1", LAddrs_->Port(), settings_.SelfCheckTries)) {
    Log().Error("Tavmira not start");
    return pub::FailText("Tavmira not start");
  }
  wg->Add(1);
  tasks_.emplace_back([this, wg] { routineNetWork(wg, own_.get_token()); });
  wg->Add(1);
  tasks_.emplace_back([this, wg] { routineOnlineTime(wg, own_.get_token()); });
  return {};
}

void Net::Close() {
  // Stopping is set before the listener closes, because the web task tests the state once Serve
  // returns and would otherwise go on to listen again.
  if (Bus_) Bus_->SetState(StateStopping);
  std::lock_guard g(listenMu_);
  closed_ = true;
  if (listener_) {
    listener_->Close();
    listener_.reset();
  }
}

void Net::routineWebService(WaitGroup* wg) {
  Log().Info("routineWebService start");
  int port = LAddrs_->Port();
  std::string addr = pub::Sprintf(":%d", port);
  Log().Info("Tavmila Start WebService:%s", addr);
  auto stopping = [&] { return Bus_->GetState() == StateStopping || own_.stop_requested(); };
  for (;;) {
    Error err;
    auto l = platform::http::Listener::Listen(settings_.ListenHost, uint16_t(port));
    if (l) {
      bool closeNow;
      {
        std::lock_guard g(listenMu_);
        // Reading closed_ and storing the listener under one lock leaves no gap: Close either
        // finds this listener and closes it, or has already set closed_ and it is closed below.
        closeNow = closed_ || own_.stop_requested();
        listener_ = *l;
      }
      if (closeNow) (*l)->Close();  // Close came before the listener was held
      auto s = server_->Serve(*l);
      err = s ? pub::Error() : s.error();
      std::lock_guard g(listenMu_);
      // Close may have dropped the listener already, so only the one this round stored is cleared.
      if (listener_ == *l) listener_.reset();
    } else {
      err = l.error();
    }
    Log().Info("net.Listen end");
    pub::StdoutNow(pub::Sprintf("net.Listen end %v\r\n", err.Error_()));
    if (stopping()) break;
    Log().Error("RoutineWebService error wait 10s err:[%s]", err.Error_());
    {
      std::unique_lock g(listenMu_);
      listenCv_.wait_for(g, settings_.ListenRetryWait, [&] { return own_.stop_requested(); });
    }
    if (stopping()) break;
  }
  Log().Info("Webservice exit");
  wg->Done();
  Log().Info("routineWebService stop");
}

bool Net::checkTavmiraServerRunByGetIPS(const std::string& host, int port, int tries) {
  std::string base = pub::Sprintf("http://%s:%d/", host, port);
  std::string ips = pub::Sprintf("127.0.0.1:%d", port);
  std::string url = pub::Sprintf("%sgetips?id=%s&ips=%s&all=%v", base, "", ips, false);
  for (int i = 0; i < tries; i++) {
    // The pause comes before each try, the first included, to give the web server task time to
    // listen. With the defaults the pauses alone add up to 10 x 100 ms = 1 s.
    std::this_thread::sleep_for(settings_.SelfCheckPause);
    if (own_.stop_requested()) return false;
    platform::http::GetOptions o;
    o.Timeout = settings_.SelfCheckTimeout;
    o.ConnectTimeout = settings_.SelfCheckTimeout;
    o.MaxBody = kMaxAnswer;
    o.Headers.push_back(std::string(kCheckHeader) + ": " + std::to_string(checkToken_.load()));
    auto r = platform::http::Get(url, o);
    // Any answer counts, but only one that this pass's own listener took.
    if (r && checkSeen_.load() && Listening()) return true;
  }
  return false;
}

void Net::netWork() {
  Log().Info("extip is [%s]", LAddrs_->GetExtAddr());
  if (netWorkCycle_)
    netWorkCycle_();
  else
    NetWorkCycle();
}

void Net::routineNetWork(WaitGroup* wg, std::stop_token stop) {
  Log().Info("netWork start");
  // The first cycle runs at once, and t0 is taken after it, so the first tick is one full period
  // after that cycle ends.
  netWork();
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<Clock::duration>(settings_.NetworkPeriod);
  const auto t0 = Clock::now();
  int64_t k = 1;  // the next tick is t0 + k periods
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    {
      std::unique_lock g(mu);
      // The predicate is always false, so only the deadline or the stop ends this wait; a spurious
      // wake-up does not start a cycle early.
      cv.wait_until(g, stop, t0 + k * period, [] { return false; });
    }
    if (stop.stop_requested()) break;
    k++;  // tick k taken
    for (;;) {
      Log().Info("extip is [%s]", LAddrs_->GetExtAddr());
      netWork();
      // With a 900 s period, tick 1 sets k to 2. If its cycle ends at 2800 s, passed is 3, so k
      // becomes 4 and one more cycle runs at once for ticks 2 and 3. If that ends at 2900 s, 3 < 4
      // leaves the loop, and the next wait is until 3600 s.
      int64_t passed = (Clock::now() - t0) / period;  // ticks due by now
      // Ticks that came during the cycle: one is held and runs at once, the rest dropped.
      if (passed < k || stop.stop_requested()) break;
      k = passed + 1;
    }
  }
  Log().Info("netWork Service stop");
  wg->Done();
  Log().Info("netWork stop");
}

void Net::routineOnlineTime(WaitGroup* wg, std::stop_token stop) {
  Log().Info("updateNodeOnlineTime start");
  {
    std::lock_guard g(onlineMu_);
    onlineReady_ = true;
  }
  onlineCv_.notify_all();
  for (;;) {
    std::string id;
    {
      std::unique_lock g(onlineMu_);
      // After a stop this returns at once, but an id already in the slot is still taken and
      // written; the task ends only when the slot is empty.
      onlineCv_.wait(g, stop, [&] { return onlineId_.has_value(); });
      if (!onlineId_) {
        Log().Info("updateNodeOnlineTime Service stop");
        onlineEnded_ = true;
        onlineReady_ = false;
        onlineCv_.notify_all();
        break;
      }
      id = std::move(*onlineId_);
      onlineId_.reset();
      // Counted before the update runs, so the sender is released when its id is taken, not when
      // it has been stored.
      onlineTaken_++;
    }
    onlineCv_.notify_all();
    if (auto s = updateNodeOnlineTime(id, *Bus_); !s)
      Log().Error("updateNodeOnlineTime err=%s", s.error().Error_());
  }
  wg->Done();
  Log().Info("updateNodeOnlineTime stop");
}

bool Net::SendOnlineNodeID(const std::string& id, std::stop_token stop) {
  std::unique_lock g(onlineMu_);
  // Waits for a running updater and an empty slot, so a call made before routineOnlineTime has
  // started blocks here.
  onlineCv_.wait(g, stop, [&] { return onlineEnded_ || (onlineReady_ && !onlineId_); });
  if (onlineEnded_ || stop.stop_requested()) return false;
  onlineId_ = id;
  // The slot holds one id at a time, so ids are taken in the order of these numbers: the third
  // sender waits until onlineTaken_ reaches 3. Testing for an empty slot would not do, as the next
  // sender may have filled it again.
  uint64_t mine = ++onlineSent_;
  onlineCv_.notify_all();
  onlineCv_.wait(g, stop, [&] { return onlineEnded_ || onlineTaken_ >= mine; });
  return onlineTaken_ >= mine;
}

}  // namespace tavmira::tnet
