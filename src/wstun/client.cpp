// The tunnel client: dialling and the announcement, the run task per connection, restore with
// its limit, tunnel requests and their answers, removal, events and statistics.
#include "wstun/client.h"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "pub/format.h"
#include "wstun/logger.h"

namespace tavmira::wstun {

using Clock = std::chrono::steady_clock;

namespace {

// One text for every way a request or send finds no usable connection: none there, the wait ran
// out, the client stopped, or the connection ended before the answer.
const char* const kConnectInvalid = "connect is invalid";

// Shared by all clients of the process, because the pending table is keyed by token alone.
std::atomic<uint32_t> tokenCounter{0};

// Token values run 1..0x0FFFFFFE and wrap.
uint32_t NextToken() {
  uint32_t cur = tokenCounter.load();
  for (;;) {
    uint32_t n = cur + 1;
    // Zero is never handed out: after 0x0FFFFFFE the next value is 1.
    if (n >= kTokenMask) n = 1;
    // On failure compare_exchange_weak puts the current value into cur, so the next round counts
    // from there and two threads cannot get the same step.
    if (tokenCounter.compare_exchange_weak(cur, n)) return n;
  }
}

// The pending requests of the process: token value -> what was asked for.
struct Pending {
  std::mutex mu;  // guards byToken
  std::map<uint32_t, LocalServer> byToken;
};
// Built on first use, which the language makes safe between threads.
Pending& pending() {
  static Pending p;
  return p;
}
void PendingAdd(uint32_t token, LocalServer ls) {
  std::lock_guard g(pending().mu);
  pending().byToken[token] = std::move(ls);
}
void PendingRemove(uint32_t token) {
  std::lock_guard g(pending().mu);
  pending().byToken.erase(token);
}
// Finds and removes under one lock, so a token answered twice yields its request only once.
std::optional<LocalServer> PendingTake(uint32_t token) {
  std::lock_guard g(pending().mu);
  auto it = pending().byToken.find(token);
  if (it == pending().byToken.end()) return std::nullopt;
  LocalServer ls = std::move(it->second);
  pending().byToken.erase(it);
  return ls;
}

std::string Show(const LocalServer& ls) { return "{" + ls.Addr + " " + ls.Uuid + "}"; }

}  // namespace

// Sets the last value used, not the next one: after SetTokenCounter(41) the first token is 42.
void Client::SetTokenCounter(uint32_t next) { tokenCounter = next; }

// ---- statistics ----

TunnelInfo* TunCount::entryOf(uint64_t tid) {
  // The caller holds mu_, and the pointer is good only as long as it does. Entries are kept by
  // uuid, so a tid is first turned into its uuid; an unknown tid gives null and the event is
  // ignored.
  auto u = uuids_.find(tid);
  if (u == uuids_.end()) return nullptr;
  auto e = infos_.find(u->second);
  return e == infos_.end() ? nullptr : &e->second;
}

void TunCount::Notify(uint64_t tid, NotifyEvent e) {
  LocalServer ls;
  // Asked before mu_ is taken, because GetLocalAddr takes the client's locker_ and the two locks
  // should not nest. The client must have entered the tunnel before it sends this event.
  if (e == EvTunnelCreated && handler_) ls = handler_->GetLocalAddr(tid);
  std::lock_guard g(mu_);
  switch (e) {
    case EvTunnelCreated: {
      auto it = infos_.find(ls.Uuid);
      // A restored tunnel keeps its uuid but may get a new tid. If it moves from 5 to 9, the entry
      // for 5 goes, so late events for 5 no longer count, while link and block counts carry on.
      if (it != infos_.end()) uuids_.erase(it->second.Tid);
      uuids_[tid] = ls.Uuid;
      TunnelInfo& info = infos_[ls.Uuid];
      info.Tid = tid;
      info.Stat = 1;
      info.RemoteAddr = TidToAddr(tid);
      info.Localaddr = ls.Addr;
      break;
    }
    case EvTunnelClosed:
      if (auto* info = entryOf(tid)) {
        // The entry stays, marked as closed, so its counts survive until the tunnel is created
        // again.
        info->Stat = 0;
        info->RemoteAddr.clear();
      }
      break;
    case EvLinkOpened:
      if (auto* info = entryOf(tid)) info->LinkCnt++;
      break;
    case EvLinkClosed:
      if (auto* info = entryOf(tid)) info->LinkCnt--;
      break;
  }
}

// Counts blocks of 1024 bytes, worked out per call: 4096 bytes add 4.
void TunCount::OnData(uint64_t tid, DataEvent d, std::string_view bytes) {
  std::lock_guard g(mu_);
  auto* info = entryOf(tid);
  if (!info) return;
  (d == DataToLocal ? info->UpBlock : info->DownBlock) += bytes.size() / 1024;
}

std::optional<TunnelInfo> TunCount::GetTunnelInfo(const std::string& uuid) const {
  std::lock_guard g(mu_);
  auto it = infos_.find(uuid);
  if (it == infos_.end()) return std::nullopt;
  return it->second;
}
uint32_t TunCount::TunnelCount() const {
  std::lock_guard g(mu_);
  // Closed tunnels count too, since entries are never erased.
  return uint32_t(infos_.size());
}
std::map<std::string, TunnelInfo> TunCount::Infos() const {
  std::lock_guard g(mu_);
  return infos_;
}

// ---- making and connecting ----

Client::Client(std::string url, std::string host, uint16_t port, std::string path, ClientOptions o)
    : tnlAddr_(std::move(url)),
      host_(std::move(host)),
      port_(port),
      path_(std::move(path)),
      o_(std::move(o)),
      cp_(this) {
  // The first restore window is measured from here.
  dopanic_.lastStart = Clock::now();
}

// The run tasks hold a shared_ptr to the client, so this is reached only after they have let go of
// it.
Client::~Client() { final_.Fire(); }

Result<ClientPtr> NewClient(const std::string& url, std::vector<TunnelEventHandlerPtr> handlers,
                            ClientOptions o) {
  // A reference may lack the scheme: "//h:9000/t" gives ws, port 9000 and path /t. A missing port
  // means 80.
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return pub::Fail(pub::Errorf("illegal url(%s):%v", url, u.error().message()));
  std::string scheme(u->scheme());
  if (scheme.empty()) scheme = "ws";
  if (scheme != "ws")
    return pub::Fail(pub::Errorf("illegal url(%s): unsupport scheme(%s)", url, scheme));
  uint16_t port = u->has_port() ? u->port_number() : 80;
  std::string path(u->encoded_path());
  if (path.empty()) path = "/";
  if (u->has_query()) path += "?" + std::string(u->encoded_query());
  auto c = std::make_shared<Client>(url, std::string(u->host()), port, path, std::move(o));
  // The counter gets a plain pointer because the client owns it; a shared one would keep both
  // alive for good.
  c->tunCounter_ = std::make_shared<TunCount>(c.get());
  handlers.push_back(c->tunCounter_);
  c->eHandler_ = std::make_shared<const std::vector<TunnelEventHandlerPtr>>(std::move(handlers));
  // The first connection is tried once. Redialling belongs to restore, which needs a connection
  // that had worked.
  if (auto s = c->connect(); !s) {
    c->Stop();
    return pub::Fail(s.error());
  }
  {
    std::lock_guard g(c->connMu_);
    // There are no tunnels to bring back on a new client, so link data may flow at once.
    c->ready_ = true;
  }
  c->connCv_.notify_all();
  return c;
}

Result<std::unique_ptr<WsConn>> Client::dial(const std::vector<std::string>& more,
                                             std::string* answerHead, bool relogin) {
  std::string sid;
  if (o_.sid) {
    // false asks for the session at hand, true further down for a new login.
    auto s = o_.sid(false);
    if (!s) return pub::Fail(s.error());
    sid = *s;
  }
  for (int attempt = 0;; attempt++) {
    // Rebuilt on each attempt, since the sid may have changed after a login.
    std::vector<std::string> extra;
    if (!sid.empty()) extra.push_back("sid: " + sid);
    extra.insert(extra.end(), more.begin(), more.end());
    WsConn::Options wo;
    auto ws = DialWebSocket(host_, port_, path_, extra, o_.dialTimeout, wo, answerHead);
    // The error goes back as it is on the second attempt, without a sid source, or when the caller
    // forbids a new login.
    if (ws || attempt > 0 || !o_.sid || !relogin) return ws;
    // The refusal is recognised by the status line inside the error text, so DialWebSocket has to
    // keep that line in its error.
    if (ws.error().Error_().find("HTTP/1.1 401") == std::string::npos) return ws;
    // The session has gone (the server restarted, or it expired): log in again, once.
    auto s = o_.sid(true);
    if (!s) return pub::Fail(s.error());
    sid = *s;
  }
}

Status Client::connect() {
  std::vector<std::string> offer;
  // Sent only when more than one lane is wanted; a plain client's request stays without it.
  if (o_.lanes > 1) offer.push_back("Tunnel-Lanes: " + std::to_string(o_.lanes));
  std::string head;
  auto ws = dial(offer, &head);
  if (!ws) {
    Log().Error("%s Dial to server(%s) failed:%s", String(), tnlAddr_, ws.error().Error_());
    Log().Error("%s Connect to wsTunServer fail: %s", String(), ws.error().Error_());
    return pub::Fail(ws.error());
  }
  auto conn = std::make_shared<tunConn>(std::move(*ws), this);
  {
    std::lock_guard g(connMu_);
    // Checked under the lock that also sets conn_. Stop fires final_ before it reads conn_, so
    // either this sees the stop or Stop sees this connection and closes it.
    if (final_.Fired()) return pub::FailText("client stopped");
    conn_ = conn;
    // Holds back link data in sendLink until the tunnels exist on the new connection.
    ready_ = false;
    // Counted before the task starts, so StopAndWait cannot see zero in between.
    tasks_++;
  }
  cid_ = conn->cid();
  BodyControlV1 hello;
  hello.cmd = CmdHandshark;
  hello.token = kTokenV1;
  // The greeting goes out in form 1; the server's answer sets version_ in parseOn. A failed send
  // is not handled here, as a broken connection shows in run.
  if (auto b = Marshal(hello, 1)) (void)conn->SendMsg(header{0}, *b);
  conn->SetHeatTickerPeriod(o_.heartbeat, nullptr);
  Go([self = shared_from_this(), conn] { self->run(conn); });
  Log().Trace("%s Start... ...", String());
  // A server that answers with a group takes lanes; any other is left with the one socket.
  std::string group = HeaderValue(head, "Tunnel-Group");
  // The count includes this first socket. Asking for 4 and being granted 2 opens one more; a
  // missing or unreadable header gives 0 and opens none.
  int lanes = std::min(o_.lanes, std::atoi(HeaderValue(head, "Tunnel-Lanes").c_str()));
  // Dialled before the tunnels are asked for, so that no dial of this connection comes later.
  if (!group.empty() && lanes > 1) openLanes(conn->cid(), group, lanes);
  return {};
}

void Client::openLanes(uint32_t cid, std::string group, int count) {
  for (int i = 1; i < count; i++) {
    // A changed cid means a newer connection has taken over and opens its own lanes.
    if (final_.Fired() || cid_.load() != cid) break;
    // A lane refused is left out: only the first socket logs in again.
    auto ws = dial({"Tunnel-Group: " + group}, nullptr, false);
    if (!ws) {
      Log().Error("%s lane dial failed:%s", String(), ws.error().Error_());
      break;
    }
    auto lane = std::make_shared<Lane>(this);
    // The connection calls back into the lane through a plain pointer, so the lane must outlive
    // it; the task started below holds the lane.
    lane->conn_ = std::make_shared<tunConn>(std::move(*ws), lane.get());
    BodyControlV1 hello;
    hello.cmd = CmdHandshark;
    hello.token = kTokenV1;
    if (auto b = Marshal(hello, 1)) (void)lane->conn_->SendMsg(header{0}, *b);
    lane->conn_->SetHeatTickerPeriod(o_.heartbeat, nullptr);
    {
      std::lock_guard g(connMu_);
      // The first socket ended meanwhile: the next one opens lanes of its own.
      if (final_.Fired() || !conn_ || conn_->cid() != cid) {
        lane->conn_->Close();
        break;
      }
      // Only now does Lane::Send accept data, which is why the greeting above went straight to
      // conn_.
      lane->up_ = true;
      lanes_.push_back(lane);
      tasks_++;
    }
    Go([self = shared_from_this(), lane] { self->runLane(lane); });
  }
}

void Client::runLane(std::shared_ptr<Lane> lane) {
  Signal closed;
  // The future becomes ready when the connection ends, and carries the reason.
  auto result = lane->conn_->Start(closed);
  Error err = result.get();
  // First of all, so that sendVia turns to the first socket at once. A lost lane is not dialled
  // again; the next connection opens new ones.
  lane->up_ = false;
  if (!final_.Fired())
    Log().Info("%s lane %d ended: %s", String(), lane->conn_->cid(), err.Error_());
  closed.Fire();
  lane->conn_->Close();
  {
    std::lock_guard g(connMu_);
    std::erase(lanes_, lane);
    tasks_--;
  }
  connCv_.notify_all();
}

void Client::closeLanes() {
  std::vector<std::shared_ptr<Lane>> lanes;
  {
    std::lock_guard g(connMu_);
    // Copied so that the closing happens without connMu_. The lanes take themselves off the list
    // in runLane.
    lanes = lanes_;
  }
  for (auto& l : lanes) l->Close();
}

bool Client::BreakLane(size_t i) {
  std::shared_ptr<Lane> lane;
  {
    std::lock_guard g(connMu_);
    // The index covers the additional lanes only, from 0; the first socket is not among them.
    if (i >= lanes_.size()) return false;
    lane = lanes_[i];
  }
  lane->Close();
  return true;
}

size_t Client::Lanes() const {
  std::lock_guard g(connMu_);
  return lanes_.size();
}

Status Lane::Parse(const header& h, std::string_view body) {
  // Passes itself along, so that answers about a link return over this lane.
  return client_->parseOn(shared_from_this(), h, body);
}

Status Lane::Send(header h, std::string_view body) {
  if (!up_) return pub::FailText(kConnectInvalid);
  return conn_->SendMsg(h, body);
}

void Lane::Close() {
  up_ = false;
  conn_->Close();
}

void Client::run(std::shared_ptr<tunConn> conn) {
  Signal closed;  // this connection's end
  auto result = conn->Start(closed);
  Error err = result.get();
  // Read once, so that the log and the decision below agree; a stop that comes later is caught by
  // the second test before restore.
  const bool stopped = final_.Fired();
  if (stopped)
    Log().Error("%s close because client stop.", String());
  else
    Log().Error("%s Read err: %s", String(), err.Error_());
  closed.Fire();
  conn->Close();
  {
    std::lock_guard g(connMu_);
    // Cleared only if it is still this connection, so a successor is never dropped.
    if (conn_ == conn) conn_.reset();
  }
  closeLanes();
  // Open requests fail before restore sends new ones, so nobody waits for an answer from a dead
  // connection.
  endRequests(conn->cid());
  // Handlers hear that the tunnels are closed, but lServers_ keeps them: restore reads from it
  // what to ask for again.
  for (const auto& [tid, ls] : Tunnels()) notify(tid, EvTunnelClosed);
  // Runs inside this task. connect counts the new task before this one is taken off, so tasks_
  // does not touch zero during a restore.
  if (!stopped && !final_.Fired()) restore();
  {
    std::lock_guard g(connMu_);
    tasks_--;
  }
  connCv_.notify_all();
}

void Client::restore() {
  // A copy, because onCreateTunnel replaces the entries while the loop below is still going
  // through them.
  auto tunnels = Tunnels();
  Log().Trace("%s Restore... tunnles number=%d", String(), tunnels.size());
  bool tooMany = false;
  {
    std::unique_lock g(locker_);
    auto now = Clock::now();
    // With a limit of 3, restores within one window raise the count to 1, 2, 3 and 4; the fifth
    // finds 4 and stops the client. A window that has run out starts again at 0.
    if (dopanic_.count > o_.restoreLimit) {
      tooMany = true;
    } else if (now - dopanic_.lastStart >= o_.restoreWindow) {
      dopanic_.count = 0;
      dopanic_.lastStart = now;
    } else {
      dopanic_.count++;
    }
  }
  if (tooMany) {
    Log().Error("%s -----------restore too many times------------. close client!!", String());
    Stop();
    return;
  }
  for (;;) {
    if (final_.Fired()) return;
    if (connect()) break;
    // Waits between dials, but a stop ends the wait at once. The number of dials is not limited.
    if (final_.WaitFor(o_.redial)) return;
  }
  auto markReady = [&] {
    {
      std::lock_guard g(connMu_);
      ready_ = true;
    }
    connCv_.notify_all();
  };
  for (const auto& [tid, ls] : tunnels) {
    Log().Trace("%s restore tunnel[%d][%v].", String(), tid, Show(ls));
    // Asked one at a time. The answer is read by the new connection's task, so waiting here does
    // not block it.
    auto f = Create(ls.Uuid, ls.Addr);
    Error e;
    if (f.wait_for(o_.restoreWait) != std::future_status::ready)
      e = Error::New("requestTunel timeout");
    else
      e = f.get();
    if (e) {
      Log().Error("%s restore fail tunnel[%d] %v", String(), tid, e.Error_());
      // Also on failure, so that link data does not sit in sendLink until its deadline. The
      // tunnels after this one are not asked for.
      markReady();
      return;
    }
  }
  markReady();
  cp_.CheckProxy();
}

void Client::Stop() {
  Log().Trace("%s Stop... ...", String());
  // Before anything is closed, so that run sees a stop and does not restore, and connect takes no
  // new connection.
  final_.Fire();
  std::shared_ptr<tunConn> conn;
  {
    std::lock_guard g(connMu_);
    conn = conn_;
  }
  // Wakes the senders in sendLink, which see final_ and give up. Stop itself waits for no task, so
  // restore may call it from within one.
  connCv_.notify_all();
  if (conn) conn->Close();
  closeLanes();
  cp_.RemoveAll();
}

bool Client::StopAndWait(std::chrono::milliseconds d) {
  Stop();
  // One deadline covers both waits. Do not call this from a client task: tasks_ would count the
  // caller and never reach zero.
  auto until = Clock::now() + d;
  {
    std::unique_lock g(connMu_);
    if (!connCv_.wait_until(g, until, [&] { return tasks_ == 0; })) return false;
  }
  return cp_.WaitEmpty(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(Clock::duration::zero(), until - Clock::now())));
}

void Client::BreakConnection() {
  std::shared_ptr<tunConn> conn;
  {
    std::lock_guard g(connMu_);
    conn = conn_;
  }
  // final_ is not fired, so run treats this as a lost connection and restores.
  if (conn) conn->Close();
}

std::string Client::String() const { return pub::Sprintf("[Tunnel Client=%d]", cid_.load()); }

// ---- sending ----

Status Client::WriteToRemote(header h, std::string_view body) {
  std::shared_ptr<tunConn> conn;
  {
    std::lock_guard g(connMu_);
    conn = conn_;
  }
  // ready_ is not asked here: restore must send its tunnel requests while link data is still held
  // back.
  if (!conn) return pub::FailText(kConnectInvalid);
  return conn->SendMsg(h, body);
}

Status Client::sendLink(header h, std::string_view body) {
  // One deadline for all attempts, however many connections fail in between.
  auto until = Clock::now() + o_.linkSendWait;
  // Holding the pointer keeps its address in use, so a new connection cannot be mistaken for the
  // failed one.
  std::shared_ptr<tunConn> failed;
  for (;;) {
    std::shared_ptr<tunConn> conn;
    {
      std::unique_lock g(connMu_);
      // A link's bytes wait for the connection that carries its tunnel again.
      if (!connCv_.wait_until(
              g, until, [&] { return final_.Fired() || (conn_ && ready_ && conn_ != failed); }))
        return pub::FailText(kConnectInvalid);
      if (final_.Fired()) return pub::FailText(kConnectInvalid);
      conn = conn_;
    }
    if (auto s = conn->SendMsg(h, body); s) return s;
    // The same bytes are sent again, but only on a different connection.
    failed = conn;
  }
}

Status Client::sendVia(const std::shared_ptr<Lane>& lane, header h, std::string_view body) {
  // The lane is a preference: if it is down or the send fails, the first socket carries the data.
  if (lane && lane->Up())
    if (auto s = lane->Send(h, body); s) return s;
  return sendLink(h, body);
}

Status Client::sendControl(const Protocaller& m) {
  auto b = Marshal(m, version_.load());
  if (!b) return pub::Fail(b.error());
  // Link number 0 marks a control message, just as parseOn reads it.
  return WriteToRemote(header{0}, *b);
}

Status Client::sendCloseLink(uint64_t tid, uint32_t lid) {
  BodyControlV1 m;
  m.cmd = CmdCloseLink;
  m.tid = tid;
  m.lid = lid;
  return sendControl(m);
}

// ---- requests ----

std::shared_future<Error> Client::Create(const std::string& uuid, const Address& addr) {
  auto result = std::make_shared<std::promise<Error>>();
  std::shared_future<Error> f = result->get_future().share();
  const uint32_t token = NextToken();
  BodyControlV1 m;
  m.cmd = CmdInitTunnel;
  m.uuid = uuid;
  m.addr = addr;
  m.SetToken(token);
  // Encoded before anything is listed, so a failure leaves nothing to undo.
  auto body = Marshal(m, version_.load());
  if (!body) {
    result->set_value(body.error());
    return f;
  }
  std::shared_ptr<tunConn> conn;
  {
    std::lock_guard g(connMu_);
    conn = conn_;
  }
  if (!conn) {
    result->set_value(Error::New(kConnectInvalid));
    return f;
  }
  // Listed in both tables before sending, because the answer may arrive before SendMsg returns.
  PendingAdd(token, LocalServer{addr, uuid});
  {
    std::lock_guard g(reqMu_);
    // The cid ties the request to its connection, so endRequests fails only those sent over the
    // one that ended.
    reqs_.push_back(Request{token, conn->cid(), result, false});
  }
  if (auto s = conn->SendMsg(header{0}, *body); !s) {
    PendingRemove(token);
    std::unique_lock g(reqMu_);
    // A connection that broke meanwhile may have failed the request already (endRequests):
    // only a request still listed is answered here, once.
    bool listed = false;
    for (auto it = reqs_.begin(); it != reqs_.end(); ++it)
      if (it->result == result) {
        reqs_.erase(it);
        listed = true;
        break;
      }
    if (listed) result->set_value(s.error());
    // The request taken out may have been the last one open, which frees the answered ones.
    deliverIfIdle(g);
  }
  return f;
}

// Successes are handed out together: with A answered and B open, A waits until B is answered or
// fails. The caller holds reqMu_, which is released while the promises are set.
void Client::deliverIfIdle(std::unique_lock<std::mutex>& g) {
  for (const auto& r : reqs_)
    if (!r.answered) return;
  std::vector<Request> done;
  // Emptied under the lock, so no other thread can set the same promise again. An empty Error
  // means success.
  done.swap(reqs_);
  g.unlock();
  for (auto& r : done) r.result->set_value(Error());
  g.lock();
}

void Client::endRequests(uint32_t cid) {
  std::vector<std::shared_ptr<std::promise<Error>>> failed;
  std::unique_lock g(reqMu_);
  for (auto it = reqs_.begin(); it != reqs_.end();) {
    // Answered requests stay and are still delivered as successes, even though their connection is
    // gone.
    if (it->conn == cid && !it->answered) {
      // Takes the pending lock inside reqMu_; the pending helpers take no other lock, so the order
      // cannot turn round.
      PendingRemove(it->token);
      failed.push_back(it->result);
      it = reqs_.erase(it);
    } else {
      ++it;
    }
  }
  deliverIfIdle(g);
  g.unlock();
  // Set without the lock, so whoever wakes up can call Create again.
  for (auto& r : failed) r->set_value(Error::New(kConnectInvalid));
}

void Client::onCreateTunnel(const Protocaller& m) {
  uint64_t tid = m.Tid64();
  Log().Info("%s onCreateTunnel, uuid:%s, tid:%d", String(), m.Uuid(), tid);
  // Version 0 carries a short tid. The full one is worked out from the address, and the pair is
  // remembered so that parseOn can widen the short form later.
  if (m.Version() == 0) {
    if (auto full = AddrToTid(m.address())) {
      pairTids().Add(*full, uint32_t(m.Tid64()));
      tid = *full;
    }
  }
  {
    // The pending table is the process's: a token another client sent is not this server's
    // to answer.
    std::lock_guard g(reqMu_);
    if (std::none_of(reqs_.begin(), reqs_.end(),
                     [&](const Request& r) { return r.token == m.Token() && !r.answered; }))
      return;
  }
  auto ls = PendingTake(m.Token());
  if (!ls) return;  // no request of ours: nothing is bound
  {
    std::unique_lock g(locker_);
    // After a restore the same uuid may arrive under a new tid; the old entry must go or GetTid
    // could find it.
    for (auto it = lServers_.begin(); it != lServers_.end();)
      it = it->second.Uuid == m.Uuid() ? lServers_.erase(it) : std::next(it);
    lServers_[tid] = *ls;
  }
  // After the entry is stored, since TunCount looks it up, and before the request counts as
  // answered, so handlers have run when the future is ready.
  notify(tid, EvTunnelCreated);
  std::unique_lock g(reqMu_);
  for (auto& r : reqs_)
    if (r.token == m.Token()) r.answered = true;
  deliverIfIdle(g);
}

Status Client::Close(const std::string& publicAddr) {
  // The public address is the tunnel's id in text form; 0 is refused because GetTid uses it for
  // "not found".
  auto tid = AddrToTid(publicAddr);
  if (!tid || *tid == 0)
    return pub::Fail(pub::Errorf("invalid param '%s': %s", publicAddr,
                                 tid ? std::string("tid is 0") : tid.error().Error_()));
  LocalServer ls;
  {
    std::shared_lock g(locker_);
    auto it = lServers_.find(*tid);
    if (it == lServers_.end()) return pub::Fail(pub::Errorf("tunnel for %d NOT exist.", *tid));
    ls = it->second;
  }
  // Sent while the entry still exists, so a handler can look up the local address.
  notify(*tid, EvTunnelClosed);
  BodyControlV1 m;
  m.cmd = CmdDestoryTunnel;
  m.tid = *tid;
  m.uuid = ls.Uuid;
  m.addr = ls.Addr;
  // A failed send is reported only at the end: the proxies and the entry are removed in any case.
  auto s = sendControl(m);
  cp_.RemoveByTid(*tid);
  {
    std::unique_lock g(locker_);
    lServers_.erase(*tid);
  }
  return s;
}

// ---- lookups and events ----

uint64_t Client::GetTid(const std::string& uuid) const {
  std::shared_lock g(locker_);
  for (const auto& [tid, ls] : lServers_)
    if (ls.Uuid == uuid) return tid;
  return 0;
}

LocalServer Client::GetLocalAddr(uint64_t tid) const {
  std::shared_lock g(locker_);
  auto it = lServers_.find(tid);
  // An unknown tid gives an empty LocalServer, not an error.
  return it == lServers_.end() ? LocalServer{} : it->second;
}

std::optional<TunnelInfo> Client::GetTunnelInfo(const std::string& uuid) const {
  return tunCounter_->GetTunnelInfo(uuid);
}

std::map<uint64_t, LocalServer> Client::Tunnels() const {
  std::shared_lock g(locker_);
  return lServers_;
}

void Client::AddTunnelEventHandler(TunnelEventHandlerPtr h) {
  std::unique_lock g(locker_);
  // The list is copied and swapped, never changed in place. A notify under way finishes with the
  // list it started with, and a new handler counts from the next event.
  auto more = std::make_shared<std::vector<TunnelEventHandlerPtr>>(*eHandler_);
  more->push_back(std::move(h));
  eHandler_ = std::move(more);
}

std::shared_ptr<const std::vector<TunnelEventHandlerPtr>> Client::handlers() const {
  std::shared_lock g(locker_);
  return eHandler_;
}

void Client::notify(uint64_t tid, NotifyEvent e) {
  // Handlers run on the calling thread without locker_, so they may ask the client for tunnels.
  for (auto& h : *handlers()) h->Notify(tid, e);
}
void Client::onData(uint64_t tid, DataEvent d, std::string_view b) {
  for (auto& h : *handlers()) h->OnData(tid, d, b);
}

// ---- incoming ----

Status Client::Parse(const header& h, std::string_view body) { return parseOn(nullptr, h, body); }

Status Client::parseOn(const std::shared_ptr<Lane>& lane, const header& h, std::string_view body) {
  // A CloseLink about a link goes back over the socket that named it.
  auto closeLink = [&](uint64_t tid, uint32_t lid) {
    if (!lane) return (void)sendCloseLink(tid, lid);
    BodyControlV1 m;
    m.cmd = CmdCloseLink;
    m.tid = tid;
    m.lid = lid;
    if (auto b = Marshal(m, version_.load())) (void)lane->Send(header{0}, *b);
  };
  // A link number other than 0 means link data; 0 means a control message.
  if (h.Lid != 0) {
    if (auto s = cp_.Pipe(h, body); !s) {
      // The tid is given as 0 here; the link number alone names the link.
      closeLink(0, h.Lid);
      Log().Error("%s %s", String(), s.error().Error_());
    }
    // Trouble with one link is answered and logged but not returned, unlike a control message that
    // cannot be read.
    return {};
  }
  auto m = Unmarshal(body);
  if (!m) {
    Log().Error("%s read, Unmarshal err:%s", String(), m.error().Error_());
    return pub::Fail(m.error());
  }
  const Protocaller& c = **m;
  Log().Info("%s rcv ControlCmd:%v", String(), c.String());
  switch (c.Cmd()) {
    case CmdInitTunnel:
      onCreateTunnel(c);
      break;
    case CmdInitLink: {
      uint64_t tid = c.Tid64();
      // Turns the short tid back into the full one stored by onCreateTunnel; without a known pair
      // the short one is used.
      if (c.Version() == 0)
        if (auto full = pairTids().To64(uint32_t(tid))) tid = *full;
      if (auto s = cp_.CreateProxy(tid, c.Lid(), GetLocalAddr(tid), lane); !s) {
        // Answers with the tid as the server sent it, not the widened one.
        closeLink(c.Tid64(), c.Lid());
        Log().Error("%s [Link=%d] create fail: %s", String(), c.Lid(), s.error().Error_());
      }
      break;
    }
    case CmdCloseLink:
      (void)cp_.RemoveProxy(c.Lid());
      break;
    case CmdHandshark:
      // Only the first socket settles the version, which later control messages are encoded with.
      if (!lane) version_ = c.Version();
      break;
    default:
      // An unknown command is logged and skipped, and the result is still success.
      Log().Error("%s Undefine Control CMD.", String());
  }
  return {};
}

}  // namespace tavmira::wstun
