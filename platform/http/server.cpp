// The server: an accepting task, I/O contexts that wait for and read request heads and idle
// keep-alive connections with no thread of their own, and a bounded pool of workers that
// serve complete requests with blocking reads and writes (see stream.h). Connections taken
// over stay on the I/O contexts; parked replies wait there for their answer.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/http/beast.h"
#include "platform/http/stream.h"
#include "platform/iopoll/iopoll.h"

namespace tavmira::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using beast::error_code;
using SteadyClock = std::chrono::steady_clock;

std::string Sniff(std::string_view data) {
  std::string_view d = data.substr(0, 512);
  size_t i = d.find_first_not_of(" \t\n\r\f");
  std::string_view s = i == std::string_view::npos ? std::string_view() : d.substr(i);
  auto starts = [&](std::string_view p) {
    return s.size() >= p.size() && strncasecmp(s.data(), p.data(), p.size()) == 0;
  };
  if (starts("<?xml")) return "text/xml; charset=utf-8";
  for (std::string_view tag :
       {"<!DOCTYPE HTML", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table",
        "<a", "<style", "<title", "<b", "<body", "<br", "<p", "<!--"}) {
    if (starts(tag) && s.size() > tag.size() && (s[tag.size()] == ' ' || s[tag.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (starts("%PDF-")) return "application/pdf";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\x1f\x8b\x08")) return "application/x-gzip";
  if (starts("PK\x03\x04")) return "application/zip";
  for (unsigned char c : d) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b)
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

namespace {

std::string PeerAddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
}

// The peer's address alone: its connections are counted together, whatever their ports.
std::string PeerHost(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  return buf;
}

}  // namespace

// ---- listener ----

struct Listener::Impl {
  std::mutex mu;  // guards fd, closed and serving
  int fd = -1;
  int wake = -1;  // an eventfd that wakes a Serve in poll
  bool closed = false;
  bool serving = false;

  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }
};

Result<std::shared_ptr<Listener>> Listener::Listen(std::string_view host, uint16_t port) {
  std::shared_ptr<Listener> l(new Listener());
  l->impl_ = std::make_unique<Impl>();
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  std::string h(host);
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (auto* a = reinterpret_cast<sockaddr_in*>(&ss);
             ::inet_pton(AF_INET, h.c_str(), &a->sin_addr) == 1) {
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
             ::inet_pton(AF_INET6, h.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    return pub::FailText("listen tcp " + h + ": not an IP address");
  }
  std::string where = "listen tcp " + std::string(host) + ":" + std::to_string(port) + ": ";
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return pub::FailText(where + std::strerror(errno));
  l->impl_->fd = fd;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A long queue: connections past a full one wait for the kernel's retries, seconds, before
  // the server sees them at all (and can refuse or serve them).
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4096) != 0)
    return pub::FailText(where + std::strerror(errno));
  l->impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->impl_->wake < 0) return pub::FailText(where + std::strerror(errno));
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  l->port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return l;
}

Listener::~Listener() = default;

void Listener::Close() {
  std::lock_guard g(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  if (impl_->serving) {
    // The serving task closes the socket when it wakes.
    uint64_t one = 1;
    (void)!::write(impl_->wake, &one, sizeof one);
  } else if (impl_->fd >= 0) {
    ::close(impl_->fd);
    impl_->fd = -1;
  }
}

bool Listener::Closed() const {
  std::lock_guard g(impl_->mu);
  return impl_->closed;
}

// ---- worker pool ----

// Runs complete requests: threads start when tasks wait and none is idle, up to a bound, and
// leave after a while without work. Its state outlives the server while a task still runs.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(size_t max) : max_(std::max<size_t>(1, max)) {}

  void Post(std::function<void()> task) {
    std::lock_guard g(mu_);
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_ && threads_ < max_) {
      threads_++;
      try {
        std::thread([self = shared_from_this()] { self->Loop(); }).detach();
        return;
      } catch (const std::system_error&) {
        threads_--;  // out of threads for a moment: the running ones take the task
      }
    }
    cv_.notify_one();
  }

  // Ends idle threads, and waits until every thread has left or until the deadline; false
  // when some task still runs then.
  bool Stop(SteadyClock::time_point deadline) {
    std::unique_lock g(mu_);
    stopping_ = true;
    cv_.notify_all();
    return done_.wait_until(g, deadline, [&] { return threads_ == 0; });
  }
  size_t Threads() const {
    std::lock_guard g(mu_);
    return threads_;
  }

 private:
  void Loop() {
    std::unique_lock g(mu_);
    for (;;) {
      idle_++;
      cv_.wait_for(g, std::chrono::seconds(10), [&] { return !queue_.empty() || stopping_; });
      idle_--;
      if (queue_.empty()) break;  // idle for long, or stopping
      auto task = std::move(queue_.front());
      queue_.pop_front();
      g.unlock();
      task();
      task = nullptr;
      g.lock();
    }
    threads_--;
    done_.notify_all();
  }

  const size_t max_;
  mutable std::mutex mu_;  // guards queue_, idle_, threads_, stopping_
  std::condition_variable cv_, done_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0, threads_ = 0;
  bool stopping_ = false;
};

// ---- server ----

struct Server::Impl {
  Handler handler;
  ServerOptions opts;
  std::atomic<bool> stop{false};

  // One context per I/O thread, each connection on one of them in turn: a thread polls its
  // own context alone, with no lock shared with the others.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  std::atomic<size_t> nextIo{0};
  std::shared_ptr<Pool> pool;

  std::mutex mu;  // guards conns, perPeer, tracked, shut, the refusal counts
  std::condition_variable cv;
  std::unordered_set<Conn*> conns;  // live connections, not taken over
  std::unordered_map<std::string, size_t> perPeer;
  struct Tracked {
    std::function<void()> close;
    std::function<bool()> expired;
    std::string peer;
  };
  std::vector<Tracked> tracked;
  SteadyClock::time_point swept;
  bool shut = false;
  uint64_t refusedTotal = 0, refusedPeer = 0;
  SteadyClock::time_point reported;

  void Release(const std::string& peer) {  // with mu held
    auto it = perPeer.find(peer);
    if (it != perPeer.end() && --it->second == 0) perPeer.erase(it);
  }
  void Sweep() {  // with mu held: forgets ended sessions taken over
    std::erase_if(tracked, [&](const Tracked& t) {
      if (!t.expired || !t.expired()) return false;
      Release(t.peer);
      return true;
    });
    swept = SteadyClock::now();
  }
  // Counts the connection of peer in, or says which limit refuses it.
  bool Admit(const std::string& peer) {
    std::lock_guard g(mu);
    if (shut) return false;
    auto over = [&] { return conns.size() + tracked.size() >= opts.MaxConnections; };
    auto mine = [&] {
      auto it = perPeer.find(peer);
      return it == perPeer.end() ? size_t(0) : it->second;
    };
    if ((over() || mine() >= opts.MaxConnectionsPerPeer) && !tracked.empty()) Sweep();
    bool refused = true;
    if (over()) {
      refusedTotal++;
    } else if (mine() >= opts.MaxConnectionsPerPeer) {
      refusedPeer++;
    } else {
      refused = false;
      perPeer[peer]++;
    }
    Report();
    return !refused;
  }
  void Report() {  // with mu held: the refusals, at most once a second
    if (refusedTotal + refusedPeer == 0) return;
    auto now = SteadyClock::now();
    if (now - reported < std::chrono::seconds(1)) return;
    reported = now;
    if (opts.Log)
      opts.Log(fmt::format(
          "http: refused {} connections over the limit of all and {} over the limit per peer",
          refusedTotal, refusedPeer));
    refusedTotal = refusedPeer = 0;
  }
};

// One connection while it is the server's. Its socket is used by its I/O context while it
// waits for a request head, and by a worker alone while a request is served.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Server::Impl> s, asio::io_context& ioc, std::string peer, std::string host)
      : srv(std::move(s)), sock(ioc), timer(ioc), peer(std::move(peer)), host(std::move(host)) {}
  ~Conn() { Uncount(); }

  // The connection leaves the server's counts: closed, or taken over.
  void Uncount() {
    std::lock_guard g(srv->mu);
    if (!counted) return;
    counted = false;
    srv->conns.erase(this);
    srv->Release(host);
    srv->cv.notify_all();
  }

  // On the I/O context from here to the next mark.
  void Next() {
    if (srv->stop.load()) return Close();
    parser.emplace();
    parser->header_limit(uint32_t(srv->opts.MaxHeaderBytes));
    parser->body_limit(boost::none);
    if (buf.size() == 0 && !first) {
      // Kept alive: the next request may take the idle time to begin.
      Arm(srv->opts.IdleTimeout);
      sock.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](error_code ec) {
        bool late = self->Disarm();
        if (ec || late || self->srv->stop.load()) return self->Close();
        self->ReadHead();
      });
      return;
    }
    ReadHead();
  }
  void ReadHead() {
    first = false;
    Arm(srv->opts.ReadHeaderTimeout);
    bhttp::async_read_header(sock, buf, *parser,
                             [self = shared_from_this()](error_code ec, size_t) {
                               bool late = self->Disarm();
                               self->OnHead(ec, late);
                             });
  }
  void OnHead(error_code ec, bool late) {
    if (late) ec = asio::error::timed_out;
    if (ec) {
      if (ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
          srv->stop.load())
        return Close();
      std::string_view answer = ec == bhttp::error::header_limit
                                    ? "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                : ec == asio::error::timed_out ? "HTTP/1.1 408 Request Timeout\r\n"
                                                               : "HTTP/1.1 400 Bad Request\r\n";
      // A few bytes to an empty send buffer: one try, never a wait.
      std::string reply = std::string(answer) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::send(sock.native_handle(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      return Close();
    }
    if (srv->stop.load()) return Close();
    onWorker = true;
    srv->pool->Post([self = shared_from_this()] { self->Serve(); });
  }
  void Close() {
    Disarm();
    error_code ig;
    sock.close(ig);
    Uncount();
    held.reset();
  }
  // Back from a worker: the next request, or the end.
  void Resume(bool more) {
    onWorker = false;
    if (taken) return;
    if (parked) return Park();
    if (!more) return Close();
    Next();
  }
  // Closes the connection at shutdown unless a worker holds it (that one sees the stop).
  void Stop() {
    if (onWorker || taken) return;
    if (parked && !finished && !gone) {
      // Its owner may answer first; else the server does.
      if (onGone) std::exchange(onGone, nullptr)();
      asio::post(timer.get_executor(), [self = shared_from_this()] {
        self->FinishParked(503, {}, "http: server shutting down\n");
      });
      return;
    }
    Close();
  }

  // A parked reply waits for Finish; a client that closes meanwhile is noticed.
  void Park() {
    held = shared_from_this();
    if (finished) return WriteParked();
    sock.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](error_code ec) {
      if (self->finished || !self->sock.is_open()) return;
      char c;
      ssize_t n = ec ? 0 : ::recv(self->sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        self->gone = true;
        if (self->onGone) std::exchange(self->onGone, nullptr)();
        return self->Close();
      }
      if (n < 0) return self->Park();
      // The client sent its next request early: it waits in the socket for the reply.
    });
  }
  void FinishParked(int status, Headers h, std::string body) {
    if (finished || gone) return;
    finished = true;
    bhttp::response<bhttp::string_body> res;
    res.result(unsigned(status));
    res.version(11);
    auto breaks = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    for (const auto& [k, v] : h.All()) {
      if (std::ranges::any_of(k, breaks) || k == "Content-Length") continue;
      std::string value(v);
      std::ranges::replace_if(value, breaks, ' ');
      res.insert(k, value);
    }
    if (!h.Get("Date")) res.set(bhttp::field::date, detail::NowHttpDate());
    if (!h.Get("Content-Type") && !body.empty()) res.set(bhttp::field::content_type, Sniff(body));
    res.body() = std::move(body);
    res.keep_alive(keepAlive);
    res.prepare_payload();
    out = std::make_shared<std::string>();
    std::ostringstream os;
    os << res;
    *out = std::move(os).str();
    if (!onWorker) WriteParked();  // else Resume writes it
  }
  void WriteParked() {
    error_code ig;
    sock.cancel(ig);
    Arm(srv->opts.IdleTimeout);
    asio::async_write(sock, asio::buffer(*out), [self = shared_from_this()](error_code ec, size_t) {
      bool late = self->Disarm();
      self->parked = false;
      self->held.reset();
      if (ec || late || !self->keepAlive) return self->Close();
      self->Next();
    });
  }

  // On a worker: serves the request whose head was read.
  void Serve();

  std::shared_ptr<Server::Impl> srv;
  asio::ip::tcp::socket sock;
  asio::steady_timer timer;
  std::string peer;  // "ip:port"
  std::string host;  // the peer's address, whose connections are counted together
  beast::flat_buffer buf;
  std::optional<detail::Parser> parser;
  bool first = true;
  bool counted = true;  // guarded by the server's mu
  bool onWorker = false;
  bool taken = false;
  detail::StreamWriter* writer = nullptr;  // while a handler runs
  // A parked reply: set on the worker, then used on the I/O context alone.
  bool parked = false, finished = false, gone = false, keepAlive = false;
  std::shared_ptr<std::string> out;
  std::function<void()> onGone;
  // The connection keeps itself while parked: its Deferred holds it weakly, and may outlive
  // the server.
  std::shared_ptr<Conn> held;

 private:
  // The wait under way gives up after d; a timer that fires late is told apart by its number.
  void Arm(std::chrono::seconds d) {
    armed = ++gen;
    timer.expires_after(d);
    timer.async_wait([w = weak_from_this(), g = gen](error_code ec) {
      auto self = w.lock();
      if (ec || !self || self->armed != g) return;
      self->expired = true;
      error_code ig;
      self->sock.cancel(ig);
    });
  }
  // Ends the wait's timer; true when it had fired.
  bool Disarm() {
    armed = 0;
    bool was = std::exchange(expired, false);
    timer.cancel();
    return was;
  }
  uint64_t gen = 0, armed = 0;
  bool expired = false;
};

void Conn::Serve() {
  bool more = false;
  try {
    auto& opts = srv->opts;
    detail::FdStream s(sock.native_handle(), srv->stop);
    auto& p = *parser;
    auto& head = p.get();
    Request req;
    req.Method = std::string(head.method_string());
    req.Target = std::string(head.target());
    for (const auto& f : head) req.Header.Add(std::string(f.name_string()), std::string(f.value()));
    req.Host = std::string(req.Header.Get("Host").value_or(""));
    req.RemoteAddr = peer;
    std::string_view target = req.Target;
    size_t q = target.find('?');
    if (q != std::string_view::npos) req.RawQuery = std::string(target.substr(q + 1));
    std::string_view rawPath = target.substr(0, q);
    if (rawPath.starts_with("http://") || rawPath.starts_with("https://")) {
      size_t slash = rawPath.find('/', rawPath.find("//") + 2);
      rawPath = slash == std::string_view::npos ? std::string_view("/") : rawPath.substr(slash);
    }
    auto path = Unescape(rawPath, false);
    bool keep = head.keep_alive();
    bool expect = false;
    if (auto e = req.Header.Get("Expect"); e && strncasecmp(e->data(), "100-continue", 12) == 0)
      expect = true;
    // Bounded: the parser keeps a chunk's size line and the trailer here until they end, and
    // a client could send them without end.
    buf.max_size(opts.MaxHeaderBytes + detail::StreamBody::kBodyRead);
    detail::StreamBody body(s, buf, p, expect, opts.IdleTimeout, opts.MinBodyRate,
                            opts.ReadHeaderTimeout);
    if (!p.is_done()) req.BodyReader = &body;
    detail::StreamWriter w(s, req.Method == "HEAD", keep, head.version() < 11, opts.IdleTimeout);
    writer = &w;
    req.conn = this;
    // Handlers beyond this layer (renders, WebDAV) ask through the request alone.
    req.ClientGone = [&req] { return ::tavmira::platform::http::ClientGone(req); };
    keepAlive = keep && head.version() >= 11;
    if (!path) {
      Error(w, "400 Bad Request", 400);
    } else {
      req.Path = std::move(*path);
      srv->handler(w, req);
    }
    writer = nullptr;
    if (taken) {
      more = false;
    } else if (parked) {
      // The reply comes later; the body's rest is not wanted.
      more = body.Finished() || !req.BodyReader;
      if (!more) keepAlive = false;
    } else {
      more = w.Finish() && !body.Broken();
      if (more && !body.Finished()) {
        // Never asked for, the body does not come: what follows is the next request, which
        // the client sends again on a new connection.
        if (body.ContinuePending()) {
          more = false;
        } else {
          // Drain a small rest of an unread body; otherwise close.
          char scratch[16384];
          size_t drained = 0;
          while (!body.Finished() && drained < (256u << 10)) {
            auto n = body.Read(scratch);
            if (!n || *n == 0) break;
            drained += *n;
          }
          more = body.Finished();
        }
      }
      // A body's read room is not kept by an idle connection.
      if (buf.size() == 0 && buf.capacity() > 16 * 1024) buf.shrink_to_fit();
    }
  } catch (...) {
    // A connection ends on any failure; the server goes on.
    more = false;
    writer = nullptr;
  }
  if (taken) return;
  asio::post(timer.get_executor(), [self = shared_from_this(), more] { self->Resume(more); });
}

std::optional<TakenConn> TakeOver(Request& r) {
  Conn* c = r.conn;
  if (!c || c->taken || c->parked || !c->writer || c->writer->Started() || !c->parser)
    return std::nullopt;
  bhttp::request<bhttp::string_body> head;
  const auto& h = c->parser->get();
  head.method_string(h.method_string());
  head.target(h.target());
  head.version(h.version());
  for (const auto& f : h) head.insert(f.name_string(), f.value());
  // The connection leaves the server's count; Track counts it again while its session lives.
  c->taken = true;
  c->Uncount();
  return TakenConn{beast::tcp_stream(std::move(c->sock)), std::move(head)};
}

void Track(Request& r, std::function<void()> close, std::function<bool()> expired) {
  if (!close || !r.conn) return;
  auto srv = r.conn->srv;
  std::unique_lock g(srv->mu);
  if (srv->shut) {
    g.unlock();
    close();
    return;
  }
  srv->tracked.push_back({std::move(close), std::move(expired), r.conn->host});
  srv->perPeer[r.conn->host]++;
}

bool ClientGone(const Request& r) {
  Conn* c = r.conn;
  if (!c || c->taken) return false;
  if (c->srv->stop.load()) return true;
  struct pollfd p {
    c->sock.native_handle(), POLLRDHUP, 0
  };
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// The parked reply of a request, finished from any thread through the connection's context.
class ParkedReply final : public Deferred {
 public:
  explicit ParkedReply(std::weak_ptr<Conn> c) : c_(std::move(c)) {}
  void Finish(int status, Headers h, std::string body) override {
    auto c = c_.lock();
    if (!c) return;
    asio::post(c->timer.get_executor(),
               [c, status, h = std::move(h), body = std::move(body)]() mutable {
                 c->FinishParked(status, std::move(h), std::move(body));
               });
  }
  void OnGone(std::function<void()> f) override {
    auto c = c_.lock();
    if (!c) return f();
    asio::post(c->timer.get_executor(), [c, f = std::move(f)]() mutable {
      if (c->gone || c->srv->stop.load() || !c->sock.is_open()) return f();
      if (!c->finished) c->onGone = std::move(f);
    });
  }

 private:
  std::weak_ptr<Conn> c_;
};

std::shared_ptr<Deferred> Defer(Request& r) {
  Conn* c = r.conn;
  if (!c || c->taken || c->parked || !c->writer || c->writer->Started()) return nullptr;
  c->parked = true;
  return std::make_shared<ParkedReply>(c->shared_from_this());
}

Server::Server(Handler h, ServerOptions o) : impl_(std::make_shared<Impl>()) {
  if (o.MaxConnections == 0) o.MaxConnections = DefaultMaxConnections();
  impl_->handler = std::move(h);
  impl_->opts = o;
  impl_->pool = std::make_shared<Pool>(o.Workers);
  int n = o.IoThreads > 0 ? o.IoThreads : std::max(2, int(std::thread::hardware_concurrency() / 2));
  for (int i = 0; i < n; i++) {
    impl_->iocs.push_back(std::make_unique<asio::io_context>(1));
    impl_->work.push_back(asio::make_work_guard(*impl_->iocs.back()));
  }
  for (auto& ioc : impl_->iocs)
    impl_->ioThreads.emplace_back([p = ioc.get()] { iopoll::RunPolling(*p); });
}

Server::~Server() {
  (void)Shutdown();
  impl_->work.clear();
  for (auto& ioc : impl_->iocs) ioc->stop();
  for (auto& t : impl_->ioThreads) t.join();
  // The handlers left in the contexts hold their connections, which hold the server's state:
  // dropped here. Not while a request still runs past the shutdown's deadline, whose worker
  // may still post to its context.
  if (impl_->pool->Threads() == 0) impl_->iocs.clear();
}

size_t Server::Active() const {
  std::lock_guard g(impl_->mu);
  return impl_->conns.size();
}

size_t Server::Workers() const { return impl_->pool->Threads(); }

size_t DefaultMaxConnections() {
  // Room is left for the node's files, databases and outgoing connections.
  struct rlimit rl {};
  size_t limit = 16384;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    if (rl.rlim_cur < rl.rlim_max && rl.rlim_cur < 16384 + 1024) {
      rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 16384 + 1024);
      (void)::setrlimit(RLIMIT_NOFILE, &rl);
      (void)::getrlimit(RLIMIT_NOFILE, &rl);
    }
    limit = std::min<size_t>(limit, rl.rlim_cur > 2048 ? rl.rlim_cur - 1024 : rl.rlim_cur / 2);
  }
  return std::max<size_t>(limit, 1);
}

Status Server::Serve(const std::shared_ptr<Listener>& l) {
  auto& li = *l->impl_;
  {
    std::lock_guard g(li.mu);
    if (li.closed || li.fd < 0) return pub::Fail(ErrServerClosed);
    if (li.serving) return pub::FailText("http: listener is served already");
    li.serving = true;
  }
  Status result;
  for (;;) {
    struct pollfd p[2] = {{li.fd, POLLIN, 0}, {li.wake, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      result = pub::FailText(std::string("accept: ") + std::strerror(errno));
      break;
    }
    if (p[1].revents) {
      result = pub::Fail(ErrServerClosed);
      break;
    }
    // Takes what the backlog holds before polling again.
    for (int i = 0; i < 64; i++) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd =
          ::accept4(li.fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          ::poll(nullptr, 0, 50);  // out of descriptors for a moment: back off
        else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED && errno != EPROTO)
          result = pub::FailText(std::string("accept: ") + std::strerror(errno));
        break;
      }
      std::string host = PeerHost(ss);
      if (!impl_->Admit(host)) {
        ::close(fd);
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto& ioc =
          *impl_->iocs[impl_->nextIo.fetch_add(1, std::memory_order_relaxed) % impl_->iocs.size()];
      std::shared_ptr<Conn> c;
      error_code ec;
      try {
        c = std::make_shared<Conn>(impl_, ioc, PeerAddr(ss), host);
        std::lock_guard g(impl_->mu);
        impl_->conns.insert(c.get());
      } catch (...) {
        std::lock_guard g(impl_->mu);
        impl_->Release(host);
        ::close(fd);
        continue;
      }
      c->sock.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;  // the connection's count leaves with it
      }
      asio::post(ioc, [c = std::move(c)] { c->Next(); });
    }
    if (!result) break;
  }
  std::lock_guard g(li.mu);
  li.serving = false;
  if (li.closed && li.fd >= 0) {
    ::close(li.fd);
    li.fd = -1;
  }
  return result;
}

Status Server::Shutdown(std::chrono::milliseconds within) {
  auto deadline = SteadyClock::now() + within;
  auto& s = *impl_;
  std::vector<Impl::Tracked> tracked;
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::unique_lock g(s.mu);
    s.shut = true;
    s.stop.store(true);
    tracked.swap(s.tracked);
    for (auto& t : tracked) s.Release(t.peer);
    for (Conn* c : s.conns)
      if (auto sp = c->weak_from_this().lock()) live.push_back(std::move(sp));
  }
  for (auto& t : tracked) t.close();
  // Waiting connections close and parked replies are answered on their contexts; those on a
  // worker see the stop within a moment, or when their handler returns.
  for (auto& c : live) asio::post(c->timer.get_executor(), [c] { c->Stop(); });
  live.clear();
  bool onIo = false;
  for (auto& t : s.ioThreads) onIo = onIo || t.get_id() == std::this_thread::get_id();
  Status result;
  {
    std::unique_lock g(s.mu);
    if (!onIo && !s.cv.wait_until(g, deadline, [&] { return s.conns.empty(); }))
      result = pub::FailText(
          fmt::format("http: {} connections still served at shutdown", s.conns.size()));
  }
  if (!s.pool->Stop(onIo ? SteadyClock::now() : deadline) && result)
    result = pub::FailText("http: requests still running at shutdown");
  // What the I/O threads run now (a session's call among it) ends before this returns: each
  // context runs a marker after the handlers it holds, the closes of the sessions included.
  for (size_t i = 0; i < s.iocs.size(); i++) {
    if (s.ioThreads[i].get_id() == std::this_thread::get_id()) continue;  // its own
    std::promise<void> ran;
    auto done = ran.get_future();
    asio::post(*s.iocs[i], [&ran] { ran.set_value(); });
    if (done.wait_until(deadline) != std::future_status::ready) {
      if (result) result = pub::FailText("http: an I/O thread is still busy at shutdown");
      done.wait();  // the marker refers to this frame
    }
  }
  return result;
}

}  // namespace tavmira::platform::http
