// The server: Beast parses and frames; each connection has its own task with a descriptor
// stream whose reads and writes wait at most a deadline and give up when the server shuts
// down. Connections taken over move to the server's I/O context.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <future>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/http/beast.h"
#include "platform/iopoll/iopoll.h"

namespace tavmira::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using beast::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A connected socket as a Beast sync stream: every read and write waits until the deadline
// at most, and gives up when stop is set.
class FdStream {
 public:
  FdStream(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}

  void SetDeadline(SteadyClock::time_point t) { deadline_ = t; }
  int fd() const { return fd_; }

  // Waits for the first byte of a request for at most d; false when none came.
  bool WaitReadable(std::chrono::seconds d) {
    error_code ec;
    deadline_ = SteadyClock::now() + d;
    return Wait(POLLIN, ec);
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& bufs, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() != 0) return Recv(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& bufs) {
    error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends as much of the sequence as one call takes: a chunk's size line, data and line end
  // leave in one segment rather than three.
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& bufs, error_code& ec) {
    struct iovec iov[kMaxIov];
    size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(bufs);
         it != asio::buffer_sequence_end(bufs) && n < kMaxIov; ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[n].iov_base = const_cast<void*>(b.data());
      iov[n].iov_len = b.size();
      n++;
    }
    ec = {};
    if (n == 0) return 0;
    return Send(iov, n, ec);
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& bufs) {
    error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Reads what the socket holds, waiting only when it holds nothing.
  size_t Recv(void* data, size_t size, error_code& ec) {
    ec = {};
    for (;;) {
      if (!Live(ec)) return 0;
      ssize_t n = ::recv(fd_, data, size, 0);
      if (n > 0) return size_t(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!Wait(POLLIN, ec)) return 0;
    }
  }

 private:
  static constexpr size_t kMaxIov = 16;

  size_t Send(struct iovec* iov, size_t n, error_code& ec) {
    struct msghdr msg {};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    for (;;) {
      if (!Live(ec)) return 0;
      ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (w >= 0) return size_t(w);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!Wait(POLLOUT, ec)) return 0;
    }
  }

  // False, with the reason, once the server stops or the deadline has passed.
  bool Live(error_code& ec) const {
    if (stop_.load()) {
      ec = asio::error::operation_aborted;
      return false;
    }
    if (SteadyClock::now() >= deadline_) {
      ec = asio::error::timed_out;
      return false;
    }
    return true;
  }

  bool Wait(short events, error_code& ec) {
    for (;;) {
      if (stop_.load()) {
        ec = asio::error::operation_aborted;
        return false;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now());
      if (left.count() <= 0) {
        ec = asio::error::timed_out;
        return false;
      }
      struct pollfd p {
        fd_, events, 0
      };
      int r = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 100)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  int fd_;
  const std::atomic<bool>& stop_;
  SteadyClock::time_point deadline_ = SteadyClock::now();
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

std::string NowHttpDate() {
  time_t t = time(nullptr);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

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

// A body with a length is read straight into the caller's buffer once the bytes that came
// with the head are used up; a chunked one goes through the parser, which reads at least
// kBodyRead bytes at a time.
class StreamBody final : public Body {
 public:
  static constexpr size_t kBodyRead = 64 * 1024;

  StreamBody(FdStream& s, beast::flat_buffer& buf, Parser& p, bool expectContinue,
             std::chrono::seconds idle)
      : s_(s), buf_(buf), p_(p), expectContinue_(expectContinue), idle_(idle) {}

  Result<size_t> Read(std::span<char> out) override {
    if (failed_) return pub::FailText("request body: " + failed_.message());
    if (Finished() || out.empty()) return size_t(0);
    s_.SetDeadline(SteadyClock::now() + idle_);
    if (expectContinue_) {
      expectContinue_ = false;
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      error_code ec;
      asio::write(s_, asio::buffer(kContinue, sizeof kContinue - 1), ec);
      if (ec) return Failed(ec);
    }
    if (!direct_ && buf_.size() == 0 && !p_.chunked() && p_.content_length_remaining()) {
      direct_ = true;
      left_ = *p_.content_length_remaining();
    }
    if (direct_) {
      error_code ec;
      size_t n = s_.Recv(out.data(), size_t(std::min<uint64_t>(out.size(), left_)), ec);
      if (ec == asio::error::eof) ec = bhttp::error::partial_message;
      if (ec) return Failed(ec);
      left_ -= n;
      return n;
    }
    if (buf_.capacity() < kBodyRead) buf_.reserve(kBodyRead);
    for (;;) {
      p_.get().body().data = out.data();
      p_.get().body().size = out.size();
      error_code ec;
      bhttp::read_some(s_, buf_, p_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t n = out.size() - p_.get().body().size;
      if (ec) return Failed(ec);
      if (n > 0 || p_.is_done()) return n;
    }
  }
  bool Finished() const { return direct_ ? left_ == 0 : p_.is_done(); }
  // The client waits to be asked for the body, which no read asked for yet.
  bool ContinuePending() const { return expectContinue_; }
  bool Broken() const { return bool(failed_); }

 private:
  Result<size_t> Failed(error_code ec) {
    failed_ = ec;
    return pub::FailText("request body: " + ec.message());
  }
  FdStream& s_;
  beast::flat_buffer& buf_;
  Parser& p_;
  bool expectContinue_;
  std::chrono::seconds idle_;
  error_code failed_;
  bool direct_ = false;  // the parser is past; left_ bytes of the body are still to come
  uint64_t left_ = 0;
};

// The reply: the head waits for the first bytes of the body, so that a missing content type
// can be found from them; a reply without "Content-Length" is sent chunked, or to an HTTP/1.0
// client, which knows no chunks, ended by closing the connection.
class StreamWriter final : public ResponseWriter {
 public:
  StreamWriter(FdStream& s, bool head, bool keepAlive, bool http10, std::chrono::seconds idle)
      : s_(s), head_(head), keepAlive_(keepAlive), http10_(http10), idle_(idle) {}

  Headers& Header() override { return hdr_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
  }
  Status Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (!sent_) SendHead(data);
    if (broken_) return pub::FailText("response: " + broken_.message());
    if (head_ || !bodyAllowed_ || data.empty()) return {};
    s_.SetDeadline(SteadyClock::now() + idle_);
    error_code ec;
    if (chunked_) {
      asio::write(s_, bhttp::make_chunk(asio::const_buffer(data.data(), data.size())), ec);
    } else {
      if (!untilClose_ && written_ + data.size() > declared_) {
        broken_ = asio::error::message_size;
        return pub::FailText("http: wrote more than the declared Content-Length");
      }
      asio::write(s_, asio::const_buffer(data.data(), data.size()), ec);
    }
    if (ec) {
      broken_ = ec;
      return pub::FailText("response: " + ec.message());
    }
    written_ += data.size();
    return {};
  }
  bool Started() const { return sent_ || status_ != 0; }

  // Ends the reply; false when the connection cannot carry another one.
  bool Finish() {
    if (status_ == 0) status_ = 200;
    if (!sent_) {
      // Nothing written: a known empty length.
      if (!hdr_.Get("Content-Length") && bodyAllowedFor(status_) && !head_)
        hdr_.Set("Content-Length", "0");
      SendHead({});
    }
    if (broken_) return false;
    if (chunked_) {
      error_code ec;
      s_.SetDeadline(SteadyClock::now() + idle_);
      asio::write(s_, bhttp::make_chunk_last(), ec);
      if (ec) return false;
    } else if (untilClose_ || (bodyAllowed_ && !head_ && written_ != declared_)) {
      return false;  // the client would wait for the missing bytes, or for the end
    }
    return keepAlive_;
  }

 private:
  static bool bodyAllowedFor(int status) {
    return !(status == 204 || status == 304 || (status >= 100 && status < 200));
  }
  void SendHead(std::string_view first) {
    sent_ = true;
    bhttp::response<bhttp::empty_body> res;
    res.result(unsigned(status_));
    res.version(11);
    bodyAllowed_ = bodyAllowedFor(status_);
    if (bodyAllowed_ && !hdr_.Get("Content-Type") && !hdr_.Get("Transfer-Encoding") &&
        !first.empty())
      hdr_.Set("Content-Type", Sniff(first));
    // No byte of a field may end its line: such names are dropped, such value bytes become
    // blanks (the reply stays whole and nothing can be added to the head).
    auto breaks = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    for (const auto& [k, v] : hdr_.All()) {
      if (std::ranges::any_of(k, breaks)) continue;
      std::string value(v);
      std::ranges::replace_if(value, breaks, ' ');
      res.insert(k, value);
    }
    if (!hdr_.Get("Date")) res.set(bhttp::field::date, NowHttpDate());
    if (auto cl = hdr_.Get("Content-Length"); cl && bodyAllowed_) {
      declared_ = std::strtoull(std::string(*cl).c_str(), nullptr, 10);
    } else if (bodyAllowed_ && !head_ && http10_) {
      untilClose_ = true;
      keepAlive_ = false;
    } else if (bodyAllowed_ && !head_) {
      res.chunked(true);
      chunked_ = true;
    }
    if (!bodyAllowed_) res.erase(bhttp::field::content_length);
    res.keep_alive(keepAlive_);
    bhttp::response_serializer<bhttp::empty_body> sr(res);
    s_.SetDeadline(SteadyClock::now() + idle_);
    error_code ec;
    bhttp::write_header(s_, sr, ec);
    if (ec) broken_ = ec;
  }

  FdStream& s_;
  bool head_, keepAlive_, http10_;
  std::chrono::seconds idle_;
  Headers hdr_;
  int status_ = 0;
  bool sent_ = false, chunked_ = false, bodyAllowed_ = true;
  bool untilClose_ = false;  // the body ends with the connection
  uint64_t declared_ = 0, written_ = 0;
  error_code broken_;
};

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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 512) != 0)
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

// ---- server ----

class Conn {
 public:
  Server::Impl* srv = nullptr;
  int fd = -1;
  bool taken = false;
  StreamWriter* writer = nullptr;
  const Parser* parser = nullptr;
  beast::flat_buffer* buf = nullptr;
};

struct Server::Impl {
  Handler handler;
  ServerOptions opts;
  std::atomic<bool> stop{false};

  // One context per I/O thread, each connection taken over on one of them in turn: a thread
  // polls its own context alone, with no lock shared with the others.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  std::atomic<size_t> nextIo{0};

  std::mutex mu;  // guards conns, active, tracked
  std::condition_variable cv;
  struct Task {
    std::thread thread;
    bool done = false;
  };
  std::list<Task> conns;
  size_t active = 0;
  struct Tracked {
    std::function<void()> close;
    std::function<bool()> expired;
  };
  std::vector<Tracked> tracked;
  bool shut = false;

  void Reap() {  // with mu held
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->done) {
        it->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Connection(int fd, std::string peer);
};

void Server::Impl::Connection(int fd, std::string peer) {
  Conn conn;
  conn.srv = this;
  conn.fd = fd;
  try {
    FdStream s(fd, stop);
    // Bounded: the parser keeps a chunk's size line and the trailer here until they end, and
    // a client could send them without end.
    beast::flat_buffer buf(opts.MaxHeaderBytes + StreamBody::kBodyRead);
    bool first = true;
    while (!stop.load()) {
      if (buf.size() == 0 && !first && !s.WaitReadable(opts.IdleTimeout)) break;
      first = false;
      s.SetDeadline(SteadyClock::now() + opts.ReadHeaderTimeout);
      Parser p;
      p.header_limit(uint32_t(opts.MaxHeaderBytes));
      p.body_limit(boost::none);
      error_code ec;
      bhttp::read_header(s, buf, p, ec);
      if (ec) {
        if (ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
            ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
          break;
        std::string_view answer =
            ec == bhttp::error::header_limit ? "HTTP/1.1 431 Request Header Fields Too Large\r\n"
            : ec == asio::error::timed_out   ? "HTTP/1.1 408 Request Timeout\r\n"
                                             : "HTTP/1.1 400 Bad Request\r\n";
        std::string reply = std::string(answer) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
        s.SetDeadline(SteadyClock::now() + std::chrono::seconds(1));
        error_code ignored;
        asio::write(s, asio::buffer(reply), ignored);
        break;
      }
      auto& head = p.get();
      Request req;
      req.Method = std::string(head.method_string());
      req.Target = std::string(head.target());
      for (const auto& f : head)
        req.Header.Add(std::string(f.name_string()), std::string(f.value()));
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
      StreamBody body(s, buf, p, expect, opts.IdleTimeout);
      if (!p.is_done()) req.BodyReader = &body;
      StreamWriter w(s, req.Method == "HEAD", keep, head.version() < 11, opts.IdleTimeout);
      conn.writer = &w;
      conn.parser = &p;
      conn.buf = &buf;
      req.conn = &conn;
      // Gone once the peer has shut its side or reset: data it sent ahead stays unread.
      req.ClientGone = [fd] {
        pollfd pf{fd, POLLRDHUP, 0};
        return ::poll(&pf, 1, 0) > 0 && (pf.revents & (POLLRDHUP | POLLHUP | POLLERR));
      };
      if (!path) {
        Error(w, "400 Bad Request", 400);
      } else {
        req.Path = std::move(*path);
        handler(w, req);
      }
      if (conn.taken) return;  // the socket belongs to the new owner
      bool more = w.Finish();
      if (!more || body.Broken()) break;
      if (!body.Finished()) {
        // Never asked for, the body does not come: what follows is the next request, which
        // the client sends again on a new connection.
        if (body.ContinuePending()) break;
        // Drain a small rest of an unread body; otherwise close.
        char scratch[16384];
        size_t drained = 0;
        while (!body.Finished() && drained < (256u << 10)) {
          auto n = body.Read(scratch);
          if (!n || *n == 0) break;
          drained += *n;
        }
        if (!body.Finished()) break;
      }
      // A body's read room is not kept by an idle connection.
      if (buf.size() == 0 && buf.capacity() > 16 * 1024) buf.shrink_to_fit();
    }
  } catch (...) {
    // A connection ends on any failure; the server goes on.
  }
  if (!conn.taken) ::close(fd);
}

std::optional<TakenConn> TakeOver(Request& r) {
  Conn* c = r.conn;
  if (!c || c->taken || !c->writer || c->writer->Started() || !c->parser) return std::nullopt;
  Server::Impl* srv = c->srv;
  bhttp::request<bhttp::string_body> head;
  const auto& h = c->parser->get();
  head.method_string(h.method_string());
  head.target(h.target());
  head.version(h.version());
  for (const auto& f : h) head.insert(f.name_string(), f.value());
  error_code ec;
  auto& ioc = *srv->iocs[srv->nextIo.fetch_add(1, std::memory_order_relaxed) % srv->iocs.size()];
  asio::ip::tcp::socket sock(ioc);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(c->fd, reinterpret_cast<sockaddr*>(&ss), &len);
  sock.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), c->fd, ec);
  if (ec) return std::nullopt;
  c->taken = true;
  return TakenConn{beast::tcp_stream(std::move(sock)), std::move(head)};
}

void Track(Request& r, std::function<void()> close, std::function<bool()> expired) {
  if (!close || !r.conn) return;
  Server::Impl* srv = r.conn->srv;
  std::unique_lock g(srv->mu);
  if (srv->shut) {
    g.unlock();
    close();
    return;
  }
  std::erase_if(srv->tracked,
                [](const Server::Impl::Tracked& t) { return t.expired && t.expired(); });
  srv->tracked.push_back({std::move(close), std::move(expired)});
}

Server::Server(Handler h, ServerOptions o) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(h);
  impl_->opts = o;
  int n = o.IoThreads > 0 ? o.IoThreads : std::max(2, int(std::thread::hardware_concurrency() / 2));
  for (int i = 0; i < n; i++) {
    impl_->iocs.push_back(std::make_unique<asio::io_context>(1));
    impl_->work.push_back(asio::make_work_guard(*impl_->iocs.back()));
  }
  for (auto& ioc : impl_->iocs)
    impl_->ioThreads.emplace_back([p = ioc.get()] { iopoll::RunPolling(*p); });
}

Server::~Server() {
  Shutdown();
  impl_->work.clear();
  for (auto& ioc : impl_->iocs) ioc->stop();
  for (auto& t : impl_->ioThreads) t.join();
}

size_t Server::Active() const {
  std::lock_guard g(impl_->mu);
  return impl_->active;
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
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(li.fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ::poll(nullptr, 0, 50);  // out of descriptors for a moment: back off
        continue;
      }
      result = pub::FailText(std::string("accept: ") + std::strerror(errno));
      break;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard g(impl_->mu);
    // Connections taken over count against the bound while their sessions live.
    std::erase_if(impl_->tracked, [](const Impl::Tracked& t) { return t.expired && t.expired(); });
    if (impl_->shut || impl_->active + impl_->tracked.size() >= impl_->opts.MaxConnections) {
      ::close(fd);
      continue;
    }
    impl_->Reap();
    impl_->active++;
    auto& task = impl_->conns.emplace_back();
    Impl* srv = impl_.get();
    try {
      task.thread = std::thread([srv, fd, &task, peer = PeerAddr(ss)]() mutable {
        srv->Connection(fd, std::move(peer));
        std::lock_guard g2(srv->mu);
        srv->active--;
        task.done = true;
        srv->cv.notify_all();
      });
    } catch (const std::system_error&) {
      // Out of threads for a moment: this connection is refused, the server goes on.
      impl_->conns.pop_back();
      impl_->active--;
      ::close(fd);
    }
  }
  std::lock_guard g(li.mu);
  li.serving = false;
  if (li.closed && li.fd >= 0) {
    ::close(li.fd);
    li.fd = -1;
  }
  return result;
}

void Server::Shutdown() {
  std::vector<Impl::Tracked> tracked;
  {
    std::unique_lock g(impl_->mu);
    impl_->shut = true;
    impl_->stop.store(true);
    tracked.swap(impl_->tracked);
  }
  for (auto& t : tracked) t.close();
  {
    std::unique_lock g(impl_->mu);
    impl_->cv.wait(g, [&] { return impl_->active == 0; });
    impl_->Reap();
  }
  // What the I/O threads run now (a session's call among it) ends before this returns: each
  // context runs a marker after the handlers it holds, the closes of the sessions included.
  for (size_t i = 0; i < impl_->iocs.size(); i++) {
    if (impl_->ioThreads[i].get_id() == std::this_thread::get_id()) continue;  // its own
    auto& ioc = impl_->iocs[i];
    std::promise<void> ran;
    auto done = ran.get_future();
    asio::post(*ioc, [&ran] { ran.set_value(); });
    done.wait();
  }
}

}  // namespace tavmira::platform::http
