// The "/tunnel" endpoint and its WebSocket tasks: the upgrade, control messages, creating,
// re-attaching, taking over and destroying tunnels, and client data to public connections.
#include <strings.h>

#include <boost/beast/core/tcp_stream.hpp>
#include <random>

#include "platform/http/beast.h"
#include "pub/format.h"
#include "pub/store.h"
#include "wstun/logger.h"
#include "wstun/server.h"

namespace tavmira::wstun {

namespace ph = platform::http;

namespace {
// Task ids come from this one counter for all services of the process, not from one counter per
// service.
std::atomic<uint32_t> idCounter{0};
// How many ended link ids a task remembers in closedLids_, so that a long-lived task does not grow
// without bound.
constexpr size_t kClosedLidsKept = 4096;

// A group key nobody can guess: lanes join a task by it.
std::string NewGroupKey() {
  // Each 32-bit draw gives eight digits, lowest four bits first, so 0x1234abcd becomes "dcba4321";
  // eight draws make a key of 64 digits.
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string k;
  for (int i = 0; i < 8; i++) {
    uint32_t v = rd();
    for (int j = 0; j < 8; j++, v >>= 4) k += kHex[v & 15];
  }
  return k;
}

// Looks for a token in a comma-separated header value, ignoring case and the blanks around each
// item. "keep-alive, Upgrade" holds "upgrade": the first item differs, and the second matches once
// its leading space is cut.
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t c = list.find(',');
    std::string_view t = list.substr(0, c);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t.size() == token.size() && ::strncasecmp(t.data(), token.data(), t.size()) == 0)
      return true;
    if (c == std::string_view::npos) break;
    list.remove_prefix(c + 1);
  }
  return false;
}

// The standard rule: no Origin, or an Origin whose host is the request's Host.
bool SameOrigin(const ph::Request& r) {
  auto o = r.Header.Get("Origin");
  if (!o) return true;
  std::string_view s = *o;
  size_t at = s.find("://");
  // An Origin without a scheme, such as "null", names no host to compare and is refused.
  if (at == std::string_view::npos) return false;
  s.remove_prefix(at + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  return s.size() == r.Host.size() && ::strncasecmp(s.data(), r.Host.data(), s.size()) == 0;
}

// Why r is no WebSocket upgrade, with the status to answer; empty when it is one.
std::pair<std::string, int> CheckUpgrade(const ph::Request& r) {
  const std::string prefix = "websocket: the client is not using the websocket protocol: ";
  if (!HasToken(r.Header.Get("Connection").value_or(""), "upgrade"))
    return {prefix + "'upgrade' token not found in 'Connection' header", 400};
  if (!HasToken(r.Header.Get("Upgrade").value_or(""), "websocket"))
    return {prefix + "'websocket' token not found in 'Upgrade' header", 400};
  if (r.Method != "GET") return {prefix + "request method is not GET", 405};
  if (r.Header.Get("Sec-Websocket-Version").value_or("") != "13")
    return {"websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header", 400};
  if (!SameOrigin(r)) return {"websocket: request origin not allowed by Upgrader.CheckOrigin", 403};
  // ServeHTTP dereferences this header without a check of its own, so a request without it has to
  // be turned away here.
  if (r.Header.Get("Sec-Websocket-Key").value_or("").empty())
    return {"websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank",
            400};
  return {};
}

}  // namespace

// Held while a tunnel changes its holding task: in getTunnel, in takeOver through it, in
// onDestoryTunnel, and when ReadAll pauses tunnels. Take it before a task's mu_, never after, or
// two threads can block each other.
std::mutex& HolderLock() {
  static std::mutex mu;
  return mu;
}

// ---- LService ----

LService::LService(Settings s) : settings_(s) {}

// Tasks keep a bare pointer to the service, so it waits until the last one has removed itself. The
// list is copied first so that Close runs without mu_, which remove() needs.
LService::~LService() {
  Shutdown();
  std::vector<LTaskPtr> tasks;
  {
    std::lock_guard g(mu_);
    for (auto& [id, t] : tnls_) tasks.push_back(t);
  }
  for (auto& t : tasks) t->Close();
  std::unique_lock g(mu_);
  cv_.wait(g, [&] { return tnls_.empty(); });
}

void LService::SetAuth(std::function<Result<std::string>(const std::string&)> auth) {
  std::lock_guard g(mu_);
  auth_ = std::move(auth);
}

size_t LService::Tasks() const {
  std::lock_guard g(mu_);
  return tnls_.size();
}

// Zero is skipped when the counter wraps: after 4294967295 the increment gives 0 and the loop goes
// on to 1.
uint32_t LService::getId() {
  for (;;) {
    uint32_t v = ++idCounter;
    if (v != 0) return v;
  }
}
// getId increments before it reads, so the first id handed out after this call is next + 1.
void LService::SetIdCounter(uint32_t next) { idCounter = next; }

// The last step of a task's ReadAll. It drops the task and the group it leads, then wakes a
// destructor waiting for tnls_ to empty.
void LService::remove(uint32_t id) {
  {
    std::lock_guard g(mu_);
    auto it = tnls_.find(id);
    if (it != tnls_.end() && !it->second->group_.empty()) groups_.erase(it->second->group_);
    tnls_.erase(id);
  }
  cv_.notify_all();
}

// Until the connection is taken over, a refusal is an ordinary HTTP answer; from then on w is no
// longer used, and failures are only logged. A connection that succeeds becomes an LTask, which
// runs on after this call returns.
void LService::ServeHTTP(ph::ResponseWriter& w, ph::Request& r) {
  std::function<Result<std::string>(const std::string&)> auth;
  {
    std::lock_guard g(mu_);
    // Copied so that the callback runs without mu_ and SetAuth may replace it meanwhile.
    auth = auth_;
  }
  std::string sid(r.Header.Get("sid").value_or(""));
  // Starts as a failure, so a missing sid or an unset callback ends in 401 as a refused sid does.
  Result<std::string> node = pub::FailText("no session");
  if (!sid.empty() && auth) node = auth(sid);
  if (!node || node->empty()) {
    Log().Error("tunnel: auth fail");
    return ph::Error(w, "Unauthorized", 401);
  }
  if (auto [why, status] = CheckUpgrade(r); !why.empty()) {
    Log().Error("upgrade:%s", why);
    return ph::Error(w, why, status);
  }
  std::string key(*r.Header.Get("Sec-Websocket-Key"));
  // A lane names the group of a task of the same node that still runs.
  std::string group(r.Header.Get("Tunnel-Group").value_or(""));
  LTaskPtr holder;
  if (!group.empty()) {
    {
      std::lock_guard g(mu_);
      auto it = groups_.find(group);
      // The map does not keep tasks alive; lock() gives null when the task is already gone.
      if (it != groups_.end()) holder = it->second.lock();
    }
    // An unknown group, a group of another node and an ended task get the same 404, so the answer
    // does not tell which it was.
    if (!holder || holder->node_ != *node || holder->Ended()) {
      Log().Error("tunnel: no group %s", group);
      return ph::Error(w, "no such tunnel group", 404);
    }
  }
  std::vector<std::string> answer;
  std::string newGroup;
  size_t lanes = 0;
  if (auto offer = r.Header.Get("Tunnel-Lanes"); offer && !holder)
    lanes = size_t(std::max(0, std::atoi(std::string(*offer).c_str())));
  // The smaller of the two wishes counts: an offer of 8 with MaxLanes 2 gives 2. With 0 or 1 no
  // group is made and no extra header is answered, so the client has nothing to join.
  lanes = std::min(lanes, settings_.MaxLanes);
  if (lanes > 1) {
    newGroup = NewGroupKey();
    answer = {"Tunnel-Group: " + newGroup, "Tunnel-Lanes: " + std::to_string(lanes)};
  }
  auto taken = ph::TakeOver(r);
  if (!taken) {
    Log().Error("upgrade:%s", "websocket: connection cannot be taken over");
    return ph::Error(w, "cannot upgrade", 500);
  }
  boost::system::error_code ec;
  // Takes the descriptor out of the stream, which would otherwise close it when it is destroyed.
  int fd = taken->stream.release_socket().release(ec);
  if (ec || fd < 0) {
    Log().Error("upgrade:%s", ec.message());
    return;
  }
  WsConn::Options o;
  o.maxMessage = settings_.MaxMessage;
  o.idle = settings_.Idle;
  o.writeTimeout = settings_.WriteTimeout;
  auto ws = AcceptWebSocket(fd, key, settings_.HandshakeTimeout, o, answer);
  if (!ws) {
    Log().Error("upgrade:%s", ws.error());
    return;
  }
  auto task = std::make_shared<LTask>(getId(), this, *node, std::move(*ws));
  // Set before the task is published and started, because its methods read these fields without a
  // lock.
  task->lane_ = holder != nullptr;
  task->holder_ = holder;
  task->group_ = newGroup;
  {
    // Registered before Start: a connection that ended at once would otherwise call remove()
    // first, and the entry added afterwards would stay, leaving the destructor waiting for ever.
    std::lock_guard g(mu_);
    tnls_[task->cid()] = task;
    if (!newGroup.empty()) groups_[newGroup] = task;
  }
  task->Start();
}

// Blocks while serving, then closes the remaining tasks, also when listening failed.
Status LService::Start(const Address& listenAddr) {
  Log().Trace("%s Listen %s", String(), listenAddr);
  Status result;
  size_t colon = listenAddr.rfind(':');
  int port = colon == std::string::npos ? -1 : std::atoi(listenAddr.c_str() + colon + 1);
  if (port < 0 || port > 65535) {
    result = pub::Fail(pub::Errorf("listen tcp %s: bad address", listenAddr));
  } else {
    auto l = ph::Listener::Listen(listenAddr.substr(0, colon), uint16_t(port));
    if (!l) {
      result = pub::Fail(l.error());
    } else {
      ph::ServeMux mux;
      (void)mux.Handle("/tunnel",
                       [this](ph::ResponseWriter& w, ph::Request& r) { ServeHTTP(w, r); });
      (void)mux.Handle("/istunnel",
                       [this](ph::ResponseWriter& w, ph::Request& r) { tunnelExist(w, r); });
      ph::Server srv([&mux](ph::ResponseWriter& w, ph::Request& r) { mux.ServeHTTP(w, r); });
      {
        std::lock_guard g(mu_);
        listener_ = *l;
      }
      // Shutdown fires done_ and then looks for listener_; here listener_ is set first and done_
      // checked after. Whichever runs first, one of the two notices the other, so a Shutdown
      // during start-up is not lost.
      if (!done_.Fired()) result = srv.Serve(*l);
      {
        std::lock_guard g(mu_);
        listener_.reset();
      }
    }
  }
  if (!result) Log().Error("%s listen err %v", String(), result.error());
  Log().Trace("%s Listen done for %v. close all local conn..", String(), listenAddr);
  done_.Fire();
  std::vector<LTaskPtr> tasks;
  {
    std::lock_guard g(mu_);
    for (auto& [id, t] : tnls_) tasks.push_back(t);
  }
  for (auto& t : tasks) t->Close();
  return result;
}

void LService::Shutdown() {
  done_.Fire();
  std::lock_guard g(mu_);
  if (listener_) listener_->Close();
}

// The HTTP status is 200 in every case; the outcome is in the body: 0 with true or false for a
// well-formed address, -1 with a text otherwise.
void LService::tunnelExist(ph::ResponseWriter& w, ph::Request& r) {
  w.Header().Set("Access-Control-Allow-Origin", "*");
  pub::Response resp;
  if (r.Method == "GET") {
    auto tid = AddrToTid(r.QueryValue("address"));
    if (!tid) {
      resp = {-1, platform::value::Value("param(address) error:" + tid.error().Error_())};
    } else {
      resp = {0, platform::value::Value(TunnelPool().GetByTid(*tid).first != nullptr)};
    }
  } else {
    resp = {-1, platform::value::Value(std::string("param error."))};
  }
  auto body = pub::SerializeToArray(resp);
  w.WriteHeader(200);
  (void)w.Write(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

std::shared_ptr<LService> NewServer(Settings s) { return std::make_shared<LService>(s); }

LService& DefaultServer() {
  static LService* s = new LService();  // process-wide, never destroyed
  return *s;
}

// ---- LTask ----

LTask::LTask(uint32_t id, LService* srv, std::string node, std::unique_ptr<WsConn> ws)
    : cid_(id), srv_(srv), node_(std::move(node)) {
  // The connection gets a bare pointer, since shared_from_this() does not work inside a
  // constructor.
  conn_ = std::make_shared<tunConn>(std::move(ws), this);
}

std::string LTask::String() const { return pub::Sprintf("[LTask=%d]", cid_); }

size_t LTask::Tunnels() const {
  std::lock_guard g(mu_);
  return bindAddr_.size();
}

// The lambda owns a reference, so the task outlives its own removal from the service until ReadAll
// returns.
void LTask::Start() {
  Go([self = shared_from_this()] { self->ReadAll(); });
}

// Only signals the end; the cleaning up happens in ReadAll once the connection has stopped.
void LTask::Close() {
  if (!final_.Fire()) Log().Critical("%s had beed closed.", String());
}

// Runs for the whole life of the connection, then undoes everything the task took part in. Its
// tunnels are paused, not stopped, so that a later task of the same node can restore them through
// getTunnel.
void LTask::ReadAll() {
  Log().Trace("%s Start...(count=%d)", String(), srv_->Tasks());
  Error e = conn_->Start(final_).get();
  if (e && !final_.Fired()) Log().Error("%s read err=%s", String(), e);
  Log().Trace("%s Close...(remain=%d)", String(), srv_->Tasks() - 1);
  {
    // Held until every tunnel is paused, so that getTunnel on another task cannot meet one that
    // has lost its holder but is not paused yet.
    std::lock_guard h(HolderLock());
    std::map<uint64_t, RServicePtr> held;
    {
      std::lock_guard g(mu_);
      // Empty after a takeOver, in which case the tunnels keep running under their new holder and
      // nothing is paused here.
      held.swap(bindAddr_);
      hosts_.clear();
    }
    for (auto& [tid, rs] : held) {
      Log().Info("%s stop. Pause remote service, tid=%d.", String(), tid);
      TunnelPool().RemoveLTask(tid);
      rs->pause();
    }
  }
  // final_ has to be fired before lanes_ is emptied: addLane checks it under mu_, so a late lane
  // is either in the list closed below or refused.
  if (!final_.Fired()) Close();
  std::vector<LTaskPtr> lanes;
  {
    std::lock_guard g(mu_);
    lanes.swap(lanes_);
  }
  for (auto& l : lanes) l->Close();
  if (lane_) {
    // Leaves the holder's list first, so that Carrier gives this lane no new links while the old
    // ones are moved.
    if (auto h = holder_.lock()) h->dropLane(this);
    // Its links go on over the holder of their tunnel; a paused tunnel's links are handed
    // to the task that restores it.
    for (auto& [lid, link] : LinkPool().CarriedBy(this))
      if (auto h = link->service()->ltask()) LinkPool().UpdateFrom(lid, this, h);
  }
  // Must stay last: once the task is removed, a waiting destructor may free the service behind
  // srv_.
  srv_->remove(cid_);
}

// Picks the socket for a new link in turn, this task's own included. With three lanes, turns 0 to
// 3 give this task and lanes 0, 1 and 2, and turn 4 starts over.
LTaskPtr LTask::Carrier() {
  auto self = shared_from_this();
  std::lock_guard g(mu_);
  if (lanes_.empty()) return self;
  size_t i = turn_++ % (lanes_.size() + 1);
  return i == 0 ? self : lanes_[i - 1];
}

size_t LTask::Lanes() const {
  std::lock_guard g(mu_);
  return lanes_.size();
}

bool LTask::addLane(const LTaskPtr& lane) {
  {
    std::lock_guard g(mu_);
    // The added one is the holder's own socket: with MaxLanes 4, three lanes fit and a fourth is
    // refused.
    if (!final_.Fired() && lanes_.size() + 1 < srv_->settings().MaxLanes) {
      lanes_.push_back(lane);
      return true;
    }
  }
  return false;
}

void LTask::dropLane(const LTask* lane) {
  std::lock_guard g(mu_);
  std::erase_if(lanes_, [&](const LTaskPtr& l) { return l.get() == lane; });
}

// Link id 0 marks a control message. Success is returned even when the body was unreadable or the
// link unknown; those cases are dealt with further down.
Status LTask::Parse(const header& h, std::string_view body) {
  if (h.Lid == 0) {
    onControl(body);
  } else {
    PipeData(h.Lid, body);
  }
  return {};
}

Status LTask::SendControl(const Protocaller& m) {
  auto body = Marshal(m, version());
  if (!body) return pub::Fail(body.error());
  if (m.Cmd() == CmdInitLink) {
    std::lock_guard g(mu_);
    // An id announced anew may be closed anew; with the old mark left, SendCloseLink would stay
    // silent for it.
    closedLids_.erase(m.Lid());
  }
  return conn_->SendMsg(header{0}, *body);
}

// Tells the client at most once that a link ended, as long as the id is remembered; a repeat
// returns success without sending.
Status LTask::SendCloseLink(uint64_t tid, uint32_t lid) {
  {
    std::lock_guard g(mu_);
    if (!closedLids_.insert(lid).second) return {};
    closedOrder_.push_back(lid);
    if (closedOrder_.size() > kClosedLidsKept) {
      closedLids_.erase(closedOrder_.front());
      closedOrder_.pop_front();
    }
  }
  BodyControlV1 m;
  m.cmd = CmdCloseLink;
  m.tid = tid;
  m.lid = lid;
  auto s = SendControl(m);
  if (!s) {
    std::lock_guard g(mu_);
    // A failed send does not count, so a later call can try again.
    closedLids_.erase(lid);
  }
  return s;
}

// Finds a link only if this task carries it, or if one of this task's lanes does, so a client
// cannot reach another's link by naming its id. If lane B of holder A carries link 7, it is found
// from A and B but not from lane C.
RTaskPtr LTask::ownLink(uint32_t lid, Error* err) {
  auto r = LinkPool().GetRemoteConn(lid);
  if (!r) {
    *err = r.error();
    return nullptr;
  }
  auto l = LinkPool().GetLocalConn(lid);
  // A lane's link may come over its holder once the client saw the lane end.
  if (!l || (l->get() != this && !(*l && (*l)->lane_ && (*l)->holder_.lock().get() == this))) {
    // Another socket's link reads as unknown here.
    *err = pub::Errorf("GetRemoteConn err: tunnel not exist for linkid=%d", lid);
    return nullptr;
  }
  return *r;
}

// Data for an unknown link is answered with a close, so that the client stops sending; the tunnel
// is not known here, hence tid 0.
void LTask::PipeData(uint32_t lid, std::string_view body) {
  Error err;
  RTaskPtr link = ownLink(lid, &err);
  if (!link) {
    Log().Error("%s PipeData err: Tunnel not exist. Lid=%d,err=%s", String(), lid, err);
    (void)SendCloseLink(0, lid);
    return;
  }
  (void)link->Write(body);
}

void LTask::onControl(std::string_view body) {
  auto m = Unmarshal(body);
  if (!m) {
    Log().Error("%s Unmarshal:%s", String(), m.error());
    return;
  }
  const Protocaller& msg = **m;
  switch (msg.Cmd()) {
    case CmdInitTunnel:
      return onCreateTunnel(msg);
    case CmdCloseLink:
      return onCloseRConn(msg);
    case CmdDestoryTunnel:
      return onDestoryTunnel(msg);
    case CmdHandshark:
      // Stored before the reply, because SendControl encodes every message in this version.
      version_ = msg.Version();
      return onHandshark();
    default: {
      Log().Error("%s Undefine cmd=%v", String(), wstun::String(msg.Cmd()));
      Error err;
      // A link the client still holds but this socket does not carry is told to end.
      if (msg.Cmd() == CmdLinkAlive && !ownLink(msg.Lid(), &err))
        (void)SendCloseLink(msg.Tid64(), msg.Lid());
      return;
    }
  }
}

void LTask::onHandshark() {
  BodyControlV1 r;
  r.cmd = CmdHandshark;
  r.token = kTokenV1;
  if (auto s = SendControl(r); !s) Log().Error("%s Write err: %s", String(), s.error());
  if (!lane_) return;
  // A lane carries links once its version is known, so that they are announced in it.
  {
    std::lock_guard g(mu_);
    // A repeated handshake must not enter the lane twice, which would give it two turns in
    // Carrier.
    if (joined_) return;
    joined_ = true;
  }
  auto h = holder_.lock();
  // A lane whose holder is gone, ended or full has nothing to carry and closes itself.
  if (!h || !h->addLane(shared_from_this())) Close();
}

void LTask::onCreateTunnel(const Protocaller& m) {
  // Names the tunnel by node and uuid, or by address when there is no uuid. A client that
  // reconnects with the same values gets the same tunnel back.
  std::string key = node_ + "\006" + (m.Uuid().empty() ? m.address() : m.Uuid());
  auto tid = getTunnel(key);
  if (!tid) {
    Log().Error("%s LTask.onCreateTunnel err:%s", String(), tid.error());
    return;
  }
  // Version 0 works with the low 32 bits of the tid; the pair lets onDestoryTunnel find the full
  // one again.
  if (version() == 0) pairTids().Add(*tid, uint32_t(*tid));
  BodyControlV1 r;
  r.cmd = CmdInitTunnel;
  r.SetToken(m.Token());
  r.tid = *tid;
  r.uuid = m.Uuid();
  r.addr = TidToAddr(*tid);
  if (auto s = SendControl(r); !s) Log().Error("%s Write err: %s", String(), s.error());
}

// Tries this task's own tunnels, then the pool, and only then makes a new one. HolderLock covers
// the whole search, so two tasks asking for one key cannot both create it.
Result<uint64_t> LTask::getTunnel(const std::string& key) {
  std::lock_guard h(HolderLock());
  auto self = shared_from_this();
  auto enter = [&](uint64_t tid, const RServicePtr& rs) {
    std::lock_guard g(mu_);
    hosts_[key] = tid;
    bindAddr_[tid] = rs;
  };
  {
    std::lock_guard g(mu_);
    auto it = hosts_.find(key);
    if (it != hosts_.end() && bindAddr_.contains(it->second)) return it->second;
  }
  TunCouple c = TunnelPool().GetByLAddr(key);
  if (c.tid != 0 && c.rsrv) {
    if (!c.ltask) {
      // Paused: restore it, unless its grace ran out meanwhile.
      if (c.rsrv->restore(self)) {
        TunnelPool().UpdataLTask(c.tid, self);
        enter(c.tid, c.rsrv);
        return c.tid;
      }
    } else if (c.ltask.get() != this) {
      // Moves all tunnels of the other task here, not just the one asked for, and ends that task.
      takeOver(c.ltask);
      return c.tid;
    } else {
      enter(c.tid, c.rsrv);
      return c.tid;
    }
  }
  // Counts the node's tunnels over all its tasks. The separator in the prefix keeps "node1" from
  // counting those of "node10". Re-attached tunnels returned above and are not checked.
  if (TunnelPool().CountPrefix(node_ + "\006") >= srv_->settings().Quota) {
    Log().Error("%s tunnel quota", String());
    return pub::FailText("tunnel quota");
  }
  Log().Info("%s gen a new tunnel", String());
  auto rs = std::make_shared<RService>(conn_->Ws().LocalIP(), self, srv_->settings());
  if (auto s = rs->Start(); !s) return pub::Fail(s.error());
  // Entered only after Start succeeded, so a failed start leaves nothing in the maps or the pool.
  enter(rs->tid(), rs);
  TunnelPool().Add(key, rs->tid(), rs, self);
  return rs->tid();
}

// Called with HolderLock held. The two tasks' mu_ are locked one after the other, never together,
// so two tasks cannot wait for each other's.
void LTask::takeOver(const LTaskPtr& other) {
  auto self = shared_from_this();
  std::map<std::string, uint64_t> hosts;
  std::map<uint64_t, RServicePtr> binds;
  {
    std::lock_guard g(other->mu_);
    hosts.swap(other->hosts_);
    binds.swap(other->bindAddr_);
  }
  // Has to come before the merge below, which moves the entries out of binds.
  for (auto& [tid, rs] : binds) {
    rs->SetHolder(self);
    TunnelPool().UpdataLTask(tid, self);
  }
  {
    std::lock_guard g(mu_);
    hosts_.merge(hosts);
    bindAddr_.merge(binds);
  }
  other->Close();
}

void LTask::onCloseRConn(const Protocaller& m) {
  Error err;
  RTaskPtr link = ownLink(m.Lid(), &err);
  if (!link) {
    Log().Error("%s Could not find Tunnel,Lid=%d,err=%s", String(), m.Lid(), err);
    return;
  }
  // Reached only for a link ownLink accepts; an unknown one is just logged, with no close sent
  // back.
  link->Close();
}

void LTask::onDestoryTunnel(const Protocaller& m) {
  uint64_t tid = m.Tid64();
  Log().Info("%s DestoryTunnel, uuid:%s,addr:%s,Tid=%d", String(), m.Uuid(), m.address(), tid);
  if (version() == 0)
    if (auto full = pairTids().To64(uint32_t(tid))) tid = *full;
  RServicePtr rs;
  {
    // Held through Stop, so that no other task takes over or restores the tunnel while it ends.
    // Only tunnels in this task's own map are found; the rest read as not existing.
    std::lock_guard h(HolderLock());
    {
      std::lock_guard g(mu_);
      auto it = bindAddr_.find(tid);
      if (it != bindAddr_.end()) {
        rs = it->second;
        bindAddr_.erase(it);
        std::erase_if(hosts_, [&](const auto& kv) { return kv.second == tid; });
      }
    }
    if (rs) rs->Stop();
  }
  if (!rs) Log().Error("%s DestoryTunnel, NOT exist Tid=%d", String(), tid);
}

}  // namespace tavmira::wstun
