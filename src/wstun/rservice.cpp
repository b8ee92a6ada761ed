// Public listeners of the tunnel server and their links: accepting, announcing, carrying the
// public peer's bytes to the client, pausing with a grace, restoring and stopping.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "pub/format.h"
#include "wstun/logger.h"
#include "wstun/server.h"

namespace tavmira::wstun {

// Accepts public TCP connections and moves each one's bytes to a client task, surviving a change
// of that task. RService runs the accept loop and RTask a read loop per connection, each on its
// own task that holds a shared pointer to its object. Bytes read in readAll go through PipeData to
// the task that LinkPool names for the link; bytes coming back enter through Write. The state
// held, paused or stopped is guarded by mu_, and the loops block on it in waitHeld, so whatever
// changes it must also signal cv_.
const Error ErrTunnelDisabled = pub::NewPlain("Tunnel is disabled.");

namespace {

using Clock = std::chrono::steady_clock;

// The deadline covers the whole of data, not each send. timedOut is set only when it passes, which
// lets the caller tell a stalled peer from a broken socket.
Status WriteFd(int fd, std::string_view data, Clock::time_point deadline, bool* timedOut) {
  while (!data.empty()) {
    // MSG_DONTWAIT keeps this call from blocking past the deadline on a blocking socket;
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return pub::FailText(std::string("write: ") + std::strerror(errno));
    // Rounded up: with 0.4 ms left this polls for 1 ms instead of reporting a timeout early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      *timedOut = true;
      return pub::FailText("write: i/o timeout");
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, int(std::min<int64_t>(left.count(), 1 << 30))) < 0 && errno != EINTR)
      return pub::FailText(std::string("write: ") + std::strerror(errno));
  }
  return {};
}

std::string PeerOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
    return {};
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

// EINVAL, which Linux gives for accept on a listener that was shut down, is not in this list, so
// it ends the accept loop.
bool TemporaryAccept(int e) {
  return e == EINTR || e == ECONNABORTED || e == EAGAIN || e == EWOULDBLOCK || e == EMFILE ||
         e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EPROTO;
}

}  // namespace

// ---- RService ----

RService::RService(std::string ip, LTaskPtr holder, const Settings& s)
    : listenAddr_(ip + ":0"), settings_(s), ltask_(std::move(holder)) {}

RService::~RService() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RService::String() const { return pub::Sprintf("[RService=%d]", tid_); }

LTaskPtr RService::ltask() const {
  std::lock_guard g(mu_);
  return ltask_;
}
size_t RService::Links() const {
  std::lock_guard g(mu_);
  return tasks_.size();
}

Status RService::Start() {
  // Takes mu_ itself, so it must be called without it. Callers build the error text first, before
  // logging or close can overwrite errno.
  auto fail = [&](const Error& e) -> Status {
    Log().Error("%s listen failed:%s", String(), e);
    done_.Fire();
    std::lock_guard g(mu_);
    state_ = State::stopped;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return pub::Fail(e);
  };
  std::string ip = listenAddr_.substr(0, listenAddr_.rfind(':'));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1)
    return fail(pub::Errorf("listen tcp %s: not an IPv4 address", listenAddr_));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(pub::Errorf("listen tcp %s: %s", listenAddr_, std::strerror(errno)));
  {
    std::lock_guard g(mu_);
    fd_ = fd;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0)
    return fail(pub::Errorf("listen tcp %s: %s", listenAddr_, std::strerror(errno)));
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  listenAddr_ = ip + ":" + std::to_string(ntohs(a.sin_port));
  auto tid = AddrToTid(listenAddr_);
  if (!tid) return fail(tid.error());
  tid_ = *tid;
  Log().Trace("%s Listen:%s", String(), listenAddr_);
  Go([self = shared_from_this()] { self->acceptLoop(); });
  return {};
}

void RService::acceptLoop() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      SetNoDelay(c);
      handleConn(c);
      continue;
    }
    int e = errno;
    if (TemporaryAccept(e) && !done_.Fired()) {
      Log().Error("%s acceept failed:%s.", String(), std::strerror(e));
      // Out of descriptors or memory: give the system a moment.
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    break;
  }
  Log().Trace("%s stop listen...", String());
  std::lock_guard g(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The link is filed in the pool and in tasks_ under one hold of mu_, so Stop, restore and
// SetHolder, which walk tasks_ under that lock, cannot miss a link admitted before them. Once
// built, the RTask owns fd; a refused connection is closed here.
void RService::handleConn(int fd) {
  RTaskPtr link;
  // The carrier is chosen before the listener's lock: the task's lock comes first.
  LTaskPtr holder = ltask();
  LTaskPtr carrier = holder ? holder->Carrier() : nullptr;
  {
    std::lock_guard g(mu_);
    if (state_ == State::held && ltask_) {
      link = std::make_shared<RTask>(fd, shared_from_this());
      // The holder may have changed since it was read without mu_. If it went from A to B, the
      // link goes to B and not to a lane of A.
      const LTaskPtr& via = ltask_ == holder && carrier ? carrier : ltask_;
      auto [lid, couple] = LinkPool().AddLinkCouple(tid_, link, via);
      link->cid_ = lid;
      tasks_[lid] = link;
    }
  }
  if (!link) {
    Log().Warn("%s %s", String(), ErrTunnelDisabled);
    ::close(fd);
    return;
  }
  link->Start();
}

// Erased from tasks_ before the pool frees the id; otherwise a restore could re-point an id
// already given to another link.
void RService::forget(uint32_t lid) {
  {
    std::lock_guard g(mu_);
    tasks_.erase(lid);
  }
  LinkPool().Delete(lid);
}

// lclose_ fires outside mu_. Taking the lock once makes sure a waiter that has just tested its
// condition is asleep before the signal, so the wake-up is not lost.
void RService::notify() {
  { std::lock_guard g(mu_); }
  cv_.notify_all();
}

LTaskPtr RService::waitHeld(const RTask* link, const LTask* notThis, bool forClose) {
  std::unique_lock g(mu_);
  cv_.wait(g, [&] {
    if (state_ == State::stopped) return true;
    if (link && link->lclose_.Fired()) return true;
    return state_ == State::held && ltask_ && ltask_.get() != notThis;
  });
  // A tunnel stopped while held still yields its task, so CloseLink can be sent. One stopped while
  // paused yields null, since pause cleared ltask_.
  if (state_ == State::stopped) return forClose && ltask_.get() != notThis ? ltask_ : nullptr;
  if (link && link->lclose_.Fired()) return nullptr;
  return ltask_;
}

void RService::pause() {
  uint64_t epoch;
  {
    std::lock_guard g(mu_);
    if (state_ != State::held) return;
    ltask_.reset();
    state_ = State::paused;
    // The first pause gets epoch 1. If the tunnel is restored and paused again, the epoch is 2,
    // and the first grace task sees the mismatch and leaves the second pause alone.
    epoch = ++epoch_;
  }
  cv_.notify_all();
  Log().Trace("%s Pause...", String());
  Go([self = shared_from_this(), epoch] { self->graceTask(epoch); });
}

// mu_ is released before the holder lock is taken, to keep the lock order. A restore can win in
// that gap, so the state is tested again, and mu_ is dropped once more because Stop locks it.
void RService::graceTask(uint64_t epoch) {
  auto ended = [&] { return state_ != State::paused || epoch_ != epoch; };
  {
    std::unique_lock g(mu_);
    if (cv_.wait_for(g, settings_.Grace, ended)) return;
  }
  // Restore and the end of the grace exclude each other.
  std::lock_guard h(HolderLock());
  {
    std::lock_guard g(mu_);
    if (ended()) return;
  }
  Stop();
}

// Links are re-pointed under the same lock that sets the state to held, so a reader let through by
// waitHeld finds the new task in the pool.
bool RService::restore(LTaskPtr task) {
  Log().Trace("%s Restore...", String());
  {
    std::lock_guard g(mu_);
    if (state_ != State::paused) return false;
    ltask_ = task;
    state_ = State::held;
    for (auto& [lid, link] : tasks_) LinkPool().Update(lid, task);
  }
  cv_.notify_all();
  return true;
}

void RService::SetHolder(LTaskPtr task) {
  {
    std::lock_guard g(mu_);
    ltask_ = task;
    for (auto& [lid, link] : tasks_) LinkPool().Update(lid, task);
  }
  cv_.notify_all();
}

void RService::Stop() {
  if (done_.Fired()) return;
  Log().Trace("%s Stop..%s", String(), listenAddr_);
  TunnelPool().Remove(tid_);
  // Fired before the shutdown below, so an accept that fails because of it is not retried.
  done_.Fire();
  std::vector<RTaskPtr> links;
  {
    std::lock_guard g(mu_);
    state_ = State::stopped;
    // Only wakes accept4. The accept loop closes the descriptor itself, so its number cannot be
    // reused while accept4 may still use it.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    for (auto& [lid, link] : tasks_) links.push_back(link);
  }
  cv_.notify_all();
  // Closed from a copy and without mu_, because Close locks it through notify. Each link's own
  // task removes it from tasks_ later.
  for (auto& l : links) l->Close();
}

// ---- RTask ----

RTask::RTask(int fd, RServicePtr srv) : fd_(fd), srv_(std::move(srv)) {}
// Closing waits for the last reference, so a concurrent recv or Write cannot hit a reused
// descriptor; Close only shuts the socket down.
RTask::~RTask() { ::close(fd_); }

std::string RTask::String() const { return pub::Sprintf("[RTask=%d][tid=%d]", cid_, srv_->tid()); }

void RTask::Start() {
  Go([self = shared_from_this()] { self->run(); });
}

void RTask::run() {
  LTaskPtr lt = srv_->ltask();
  if (!lt) {
    Log().Error("%s Tunnel is unavailable", String());
  } else {
    // Announced over the socket that carries the link, ahead of its data.
    if (auto via = LinkPool().GetLocalConn(cid_); via && *via) lt = *via;
    BodyControlV1 m;
    m.cmd = CmdInitLink;
    m.tid = srv_->tid();
    m.lid = cid_;
    if (auto s = lt->SendControl(m); !s) {
      Log().Error("%s lconn.Write err:%s", String(), s.error());
    } else {
      readAll();
      return;
    }
  }
  // Reached only when the link was not announced, so no CloseLink is sent. On the other path
  // readAll does the closing and forgetting.
  Close();
  srv_->forget(cid_);
}

void RTask::readAll() {
  Log().Trace("%s Start...(count=%d).", String(), srv_->Links());
  std::string buf(kMaxRead, '\0');
  for (;;) {
    // A paused tunnel's links take no bytes: the peer's data waits in the socket.
    if (!srv_->waitHeld(this, nullptr, false)) break;
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    // Close fires lclose_ before its shutdown wakes recv, so bytes returned after that are
    // dropped.
    if (lclose_.Fired() || n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      Log().Error("%s Read err for %s:%s", String(), PeerOf(fd_), std::strerror(errno));
      break;
    }
    if (!PipeData(std::string_view(buf.data(), size_t(n)))) break;
  }
  // Must come before forget, which deletes the pool entry used to find the carrying socket.
  onDataRTaskclose();
  Close();
  Log().Trace("%s Close...(remain=%d)", String(), srv_->Links() - 1);
  srv_->forget(cid_);
}

// Resends the whole body until a task takes it. If holder A fails, waitHeld blocks until B holds
// the tunnel. If a lane fails, waitHeld returns at once, as the holder is another task, and the
// loop polls the pool each millisecond until the link is re-pointed.
bool RTask::PipeData(std::string_view body) {
  const LTask* failed = nullptr;
  for (;;) {
    // A read done while the tunnel is paused is held until a task restores it.
    if (!srv_->waitHeld(this, failed, false)) return false;
    auto lc = LinkPool().GetLocalConn(cid_);
    if (!lc) {
      Log().Error("%s PipeData failed:%s", String(), lc.error());
      return false;
    }
    if (!*lc) {
      Log().Error("%s PipeData failed: LTask Not Find!!!", String());
      return true;
    }
    if (lc->get() == failed) {
      // A lane that failed hands its links back to the holder once its reader has ended.
      if (lclose_.WaitFor(std::chrono::milliseconds(1))) return false;
      continue;
    }
    auto s = (*lc)->conn().SendMsg(header{cid_}, body);
    if (s) return true;
    Log().Error("%s PipeData err: %s", String(), s.error());
    // That socket is gone: the bytes go to the task that takes the tunnel next.
    failed = lc->get();
  }
}

void RTask::onDataRTaskclose() {
  const LTask* failed = nullptr;
  for (;;) {
    // An end seen while paused is told to the task that restores the tunnel.
    LTaskPtr lt = srv_->waitHeld(nullptr, failed, true);
    if (!lt) {
      Log().Warn("%s ltask had been distory:%#v", String(), String());
      return;
    }
    // After the link's last data, on the socket that carried them, while it is up.
    if (auto via = LinkPool().GetLocalConn(cid_);
        via && *via && via->get() != failed && !(*via)->Ended())
      lt = *via;
    if (lt->SendCloseLink(srv_->tid(), cid_)) return;
    failed = lt.get();
  }
}

Status RTask::Write(std::string_view data) {
  std::lock_guard g(wmu_);
  bool timedOut = false;
  // The limit starts after wmu_ is taken, so time spent behind another writer does not count.
  // Errors other than a timeout are only returned.
  auto s = WriteFd(fd_, data, Clock::now() + srv_->settings_.WriteTimeout, &timedOut);
  // A public peer that stops reading must not stall the other links: its link ends.
  if (!s && timedOut) Close();
  return s;
}

// The shutdown wakes a reader blocked in recv, and notify wakes one blocked in waitHeld; that
// reader then sends CloseLink and forgets the link.
void RTask::Close() {
  if (lclose_.Fire()) {
    ::shutdown(fd_, SHUT_RDWR);
    srv_->notify();
  }
}

}  // namespace tavmira::wstun
