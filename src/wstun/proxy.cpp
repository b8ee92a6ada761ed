// The client's links to local services: the link table, the dial of a local service, the link
// task that writes tunnel data to the service and the reader that sends what the service says.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "pub/format.h"
#include "wstun/client.h"
#include "wstun/logger.h"

namespace tavmira::wstun {

using Clock = std::chrono::steady_clock;

std::string String(ConnCtrl c) {
  switch (c) {
    case CtrlReadEOF:
      return "Read EOF";
    case CtrlReadErr:
      return "Read Err";
    case CtrlCloseByRemote:
      return "Close by remote";
  }
  return "Undefine";
}

// One link: the connection to the local service and its two tasks.
class TcpConn : public std::enable_shared_from_this<TcpConn> {
 public:
  TcpConn(ProxyClient* owner, uint64_t tid, uint32_t lid, std::shared_ptr<Lane> lane)
      : owner_(owner), tid_(tid), lid_(lid), lane_(std::move(lane)) {}
  ~TcpConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  std::string String() const { return pub::Sprintf("[Tunnel Link=%d][tid=%d]", lid_, tid_); }
  uint64_t tid() const { return tid_; }
  uint32_t lid() const { return lid_; }

  void Start(int fd) {
    fd_ = fd;
    auto client = owner_->srv_->shared_from_this();
    Go([self = shared_from_this(), client] { self->run(*client); });
  }

  // Hands a block to the local service: written at once when nothing waits before it and the
  // service takes it without blocking (no copy, no hand-over to the link's task); otherwise
  // what is left is queued, waiting while 10 blocks wait. false once the link has left its
  // loop (the block is dropped).
  bool PushData(std::string_view block, Client& client) {
    std::unique_lock g(mu_);
    if (!left_ && buf_.empty() && ctrl_.empty() && !writing_) {
      writing_ = true;
      g.unlock();
      size_t sent = 0;
      while (sent < block.size()) {
        ssize_t n =
            ::send(fd_, block.data() + sent, block.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          sent += size_t(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          break;  // full, or gone: the link's task writes the rest or sees the end
        }
      }
      if (sent > 0) client.onData(tid_, DataToLocal, block.substr(0, sent));
      block.remove_prefix(sent);
      g.lock();
      writing_ = false;
      // Only the link's task waits for the write to end, and only with something queued
      // meanwhile (also before this block's rest waits for room in a full queue): a wake-up
      // of it per block would cost a thread switch a round trip.
      if (!buf_.empty() || !ctrl_.empty()) cv_.notify_all();
      if (block.empty()) return true;
    }
    cv_.wait(g, [&] { return left_ || buf_.size() < kBlocks; });
    if (left_) return false;
    buf_.emplace_back(block);
    cv_.notify_all();
    return true;
  }
  // Ends the link at once, also while it writes to a service that does not read (Stop).
  void Abort() {
    PushCtrl(CtrlCloseByRemote);
    ::shutdown(fd_.load(), SHUT_RDWR);
  }
  void PushCtrl(ConnCtrl c) {
    std::lock_guard g(mu_);
    PushCtrlLocked(c);
  }

 private:
  static constexpr size_t kBlocks = 10;
  static constexpr size_t kCtrls = 3;

  void PushCtrlLocked(ConnCtrl c) {
    if (c == CtrlCloseByRemote) byRemote_ = true;
    if (left_ || ctrl_.size() >= kCtrls) return;
    ctrl_.push_back(c);
    cv_.notify_all();
  }

  void run(Client& client) {
    const int remain = owner_->Size();
    Go([self = shared_from_this(), c = client.shared_from_this()] { self->readLocal(*c); });
    for (;;) {
      std::unique_lock g(mu_);
      // A block the reader writes itself goes before anything queued after it.
      cv_.wait(g, [&] { return !writing_ && (!buf_.empty() || !ctrl_.empty()); });
      // Blocks that came before an end are written first.
      if (!buf_.empty()) {
        std::string block = std::move(buf_.front());
        buf_.pop_front();
        writing_ = true;
        cv_.notify_all();
        g.unlock();
        writeLocal(block);
        client.onData(tid_, DataToLocal, block);
        g.lock();
        writing_ = false;
        cv_.notify_all();
        continue;
      }
      ConnCtrl c = ctrl_.front();
      ctrl_.pop_front();
      if (c != CtrlReadEOF && c != CtrlReadErr && c != CtrlCloseByRemote) continue;
      left_ = true;
      buf_.clear();
      cv_.notify_all();
      g.unlock();
      if (c != CtrlCloseByRemote) {
        // Waits, as the link's data do, for a connection that carries the tunnel.
        BodyControlV1 m;
        m.cmd = CmdCloseLink;
        m.lid = lid_;
        if (auto b = Marshal(m, client.version())) (void)client.sendVia(lane_, header{0}, *b);
      }
      client.notify(tid_, EvLinkClosed);
      break;
    }
    ::shutdown(fd_, SHUT_RDWR);
    readerDone_.Wait();
    owner_->remove(lid_, this);
    Log().Info("%s stop.(remain=%d)", String(), remain);
  }

  void writeLocal(std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n > 0) {
        b.remove_prefix(size_t(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;  // the reader sees the end
      }
    }
  }

  void readLocal(Client& client) {
    std::string buf(kMaxRead, '\0');
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) {
        // A link the server ended has no peer for its bytes: its id may name another link.
        // Read without the lock, which the tunnel's reader takes for every block it writes.
        if (byRemote_.load()) {
          PushCtrl(CtrlCloseByRemote);
          break;
        }
        std::string_view got(buf.data(), size_t(n));
        (void)client.sendVia(lane_, header{lid_}, got);
        client.onData(tid_, DataFromLocal, got);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        PushCtrl(CtrlReadEOF);
      } else {
        int e = errno;
        bool byRemote;
        {
          std::lock_guard g(mu_);
          byRemote = byRemote_ || left_;
        }
        // A reset by the service still tells the server, so its public side ends too.
        if (byRemote) {
          PushCtrl(CtrlCloseByRemote);
        } else {
          Log().Error("%s dialer read err 1:%s", String(), std::strerror(e));
          PushCtrl(CtrlReadErr);
        }
      }
      break;
    }
    readerDone_.Fire();
  }

  ProxyClient* const owner_;
  const uint64_t tid_;
  const uint32_t lid_;
  const std::shared_ptr<Lane> lane_;  // the socket that carries the link; none: the first
  std::atomic<int> fd_{-1};
  std::mutex mu_;  // guards buf_, ctrl_, left_, writing_ and the setting of byRemote_
  std::condition_variable cv_;
  std::deque<std::string> buf_;
  std::deque<ConnCtrl> ctrl_;
  bool left_ = false;                  // the link task has left its loop
  std::atomic<bool> byRemote_{false};  // the server or the tunnel's removal ends the link
  bool writing_ = false;  // a block is being written to the service, by the reader or the task
  Signal readerDone_;
};

namespace {

// Host and port of host:port ([v6]:port allowed).
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return !port.empty();
}

// A connected blocking socket, or the error's text.
int DialTCP(const addrinfo* ai, std::chrono::milliseconds limit, std::string& err) {
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err = std::strerror(errno);
    return -1;
  }
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      err = std::strerror(errno);
      ::close(fd);
      return -1;
    }
    auto until = Clock::now() + limit;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) {
        err = "i/o timeout";
        ::close(fd);
        return -1;
      }
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, int(left));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) {
        err = std::strerror(errno);
        ::close(fd);
        return -1;
      }
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      err = std::strerror(soerr);
      ::close(fd);
      return -1;
    }
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  SetNoDelay(fd);
  return fd;
}

}  // namespace

ProxyClient::~ProxyClient() = default;

Status ProxyClient::CreateProxy(uint64_t tid, uint32_t lid, const LocalServer& local,
                                std::shared_ptr<Lane> lane) {
  auto c = std::make_shared<TcpConn>(this, tid, lid, std::move(lane));
  std::shared_ptr<TcpConn> old;
  {
    std::unique_lock g(lock_);
    old = std::exchange(conns_[lid], c);
  }
  // The server gives an id it holds no link under (it restarted and counts again): the link
  // still filed under it is not the server's any more, and ends without a CloseLink.
  if (old) old->Abort();
  auto fail = [&](Error e) -> Status {
    remove(lid, c.get());
    return pub::Fail(std::move(e));
  };
  if (local.Addr.empty()) return fail(pub::Errorf("%s err for Connect:tid NOT exist", c->String()));
  std::string host, port;
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  int rc = SplitHostPort(local.Addr, host, port)
               ? ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res)
               : EAI_NONAME;
  if (rc != 0 || !res) {
    std::string why = SplitHostPort(local.Addr, host, port)
                          ? std::string(::gai_strerror(rc))
                          : "address " + local.Addr + ": missing port in address";
    return fail(pub::Errorf("%s ResolveTCPAddr err:%v", c->String(), why));
  }
  std::string err;
  int fd = DialTCP(res, srv_->options().linkDialTimeout, err);
  ::freeaddrinfo(res);
  if (fd < 0)
    return fail(
        pub::Errorf("%s dail err:%v", c->String(), "dial tcp " + local.Addr + ": connect: " + err));
  c->Start(fd);
  srv_->notify(tid, EvLinkOpened);
  return {};
}

Status ProxyClient::Pipe(const header& h, std::string_view bytes) {
  std::shared_ptr<TcpConn> c;
  {
    std::shared_lock g(lock_);
    auto it = conns_.find(h.Lid);
    if (it == conns_.end()) return pub::Fail(pub::Errorf("Pipe err: lid(%v) NOT exist", h.Lid));
    c = it->second;
  }
  (void)c->PushData(bytes, *srv_);
  return {};
}

Status ProxyClient::RemoveProxy(uint32_t lid) {
  std::shared_ptr<TcpConn> c;
  {
    std::shared_lock g(lock_);
    auto it = conns_.find(lid);
    if (it != conns_.end()) c = it->second;
  }
  if (!c) {
    Error e = pub::Errorf("lid(%d) NOT exist", lid);
    Log().Error("%s Remove err: %v", String(), e.Error_());
    return pub::Fail(e);
  }
  c->PushCtrl(CtrlCloseByRemote);
  return {};
}

void ProxyClient::RemoveByTid(uint64_t tid) {
  std::vector<std::shared_ptr<TcpConn>> of;
  {
    std::shared_lock g(lock_);
    for (auto& [lid, c] : conns_)
      if (c->tid() == tid) of.push_back(c);
  }
  for (auto& c : of) c->PushCtrl(CtrlCloseByRemote);
}

void ProxyClient::RemoveAll() {
  std::vector<std::shared_ptr<TcpConn>> all;
  {
    std::shared_lock g(lock_);
    for (auto& [lid, c] : conns_) all.push_back(c);
  }
  for (auto& c : all) c->Abort();
}

void ProxyClient::CheckProxy() {
  std::vector<std::pair<uint64_t, uint32_t>> open;
  {
    std::shared_lock g(lock_);
    for (auto& [lid, c] : conns_) open.emplace_back(c->tid(), lid);
  }
  const int v = srv_->version();
  for (auto [tid, lid] : open) {
    BodyControlV1 m;
    m.cmd = CmdLinkAlive;
    m.tid = tid;
    if (v == 0)
      if (auto t = pairTids().To32(tid)) m.tid = *t;
    m.lid = lid;
    (void)srv_->sendControl(m);
  }
}

int ProxyClient::Size() const {
  std::shared_lock g(lock_);
  return int(conns_.size());
}

bool ProxyClient::WaitEmpty(std::chrono::milliseconds d) const {
  std::unique_lock g(lock_);
  return gone_.wait_for(g, d, [&] { return conns_.empty(); });
}

void ProxyClient::remove(uint32_t lid, const TcpConn* c) {
  {
    std::unique_lock g(lock_);
    auto it = conns_.find(lid);
    if (it != conns_.end() && it->second.get() == c) conns_.erase(it);
  }
  gone_.notify_all();
}

}  // namespace tavmira::wstun
