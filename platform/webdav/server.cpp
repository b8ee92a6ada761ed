// The HTTP layer: Beast parses and frames, a descriptor stream with poll() gives every read
// and write a deadline and a way out when the server stops.
#include "platform/webdav/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>

namespace tavmira::platform::webdav {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using beast::error_code;

namespace {

using SteadyClock = std::chrono::steady_clock;

// A connected socket as a Beast sync stream. Each read or write waits at most the idle
// timeout, and gives up when stop is set.
class FdStream {
 public:
  FdStream(int fd, std::chrono::seconds idle, const std::atomic<bool>& stop)
      : fd_(fd), idle_(idle), stop_(stop) {}

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& bufs, error_code& ec) {
    ec = {};
    // Only the first non-empty buffer is filled, by one successful recv. A short count is normal
    // for a stream, and the caller asks again for more.
    for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      if (!Wait(POLLIN, ec)) return 0;
      while (true) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) return size_t(n);
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        // poll can report a socket as ready when recv then finds nothing, so this waits again,
        // with a fresh deadline.
        if (errno == EAGAIN) {
          if (!Wait(POLLIN, ec)) return 0;
          continue;
        }
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }
  // Beast's sync stream requirements ask for a throwing form beside the one with an error code.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& bufs) {
    error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& bufs, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      while (true) {
        if (!Wait(POLLOUT, ec)) return 0;
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE
        // could end the whole process.
        ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
        if (n >= 0) return size_t(n);
        // Both cases go back through Wait, so a full send buffer does not make this loop spin.
        if (errno == EINTR || errno == EAGAIN) continue;
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& bufs) {
    error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Returns true when the socket is ready, and also on a hang-up or socket error, which the recv
  // or send that follows then reports. On false, ec holds the reason: stop, time-out or a poll
  // failure.
  bool Wait(short events, error_code& ec) {
    auto deadline = SteadyClock::now() + idle_;
    while (true) {
      if (stop_.load()) {
        ec = net::error::operation_aborted;
        return false;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) {
        ec = net::error::timed_out;
        return false;
      }
      struct pollfd p {
        fd_, events, 0
      };
      // Sleeps in slices of at most 100 ms so that a stop is noticed soon. With 30 s left it polls
      // for 100 ms, with 40 ms left for 40.
      int r = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 100)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  int fd_;
  std::chrono::seconds idle_;
  // A reference to the server's flag, which must outlive the stream; the accept loop joins the
  // connection threads before the Impl goes away.
  const std::atomic<bool>& stop_;
};

using Parser = http::request_parser<http::buffer_body>;

std::string NowHttpDate() {
  time_t t = time(nullptr);
  struct tm tm;
  // gmtime_r fills a local tm; gmtime's shared buffer would be a race between connection threads.
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Hands the handler the request body piece by piece, decoded by the parser straight into the
// caller's buffer. It shares the stream, the buffer and the parser with Connection, which later
// asks it whether the body was read to its end.
class BeastBody final : public Body {
 public:
  BeastBody(FdStream& s, beast::flat_buffer& buf, Parser& p, bool expectContinue)
      : s_(s), buf_(buf), p_(p), expectContinue_(expectContinue) {}

  Result<size_t> Read(std::span<char> out) override {
    // A failure sticks: the parser is not run again after an error.
    if (failed_) return pub::FailText("request body: " + failed_.message());
    if (p_.is_done() || out.empty()) return size_t(0);
    // The interim reply goes out on the first Read with room in out, not when the head arrives,
    // and once at most, since the flag is cleared before writing.
    if (expectContinue_) {
      expectContinue_ = false;
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      error_code ec;
      net::write(s_, net::buffer(kContinue, sizeof kContinue - 1), ec);
      if (ec) return Failed(ec);
    }
    // One parser step may take in only chunk framing and yield no bytes. Returning 0 then would
    // look like the end of the body, so it goes on until there is data or the parser is done.
    while (true) {
      p_.get().body().data = out.data();
      p_.get().body().size = out.size();
      error_code ec;
      http::read_some(s_, buf_, p_, ec);
      // need_buffer only says that the caller's buffer is full, which is the normal way for a
      // piece to end.
      if (ec == http::error::need_buffer) ec = {};
      // The parser leaves the unused room in size: of 7 bytes offered with 4 left over, n is 3.
      size_t n = out.size() - p_.get().body().size;
      if (ec) return Failed(ec);
      if (n > 0 || p_.is_done()) return n;
    }
  }

  bool Finished() const { return p_.is_done(); }
  bool Failed() const { return bool(failed_); }

 private:
  Result<size_t> Failed(error_code ec) {
    failed_ = ec;
    return pub::FailText("request body: " + ec.message());
  }

  FdStream& s_;
  beast::flat_buffer& buf_;
  Parser& p_;
  bool expectContinue_;
  error_code failed_;
};

// Sends the head once, then the body either in chunks or counted against the declared
// Content-Length. The first error is kept in broken_, which makes later writes fail and Finish
// return false.
class BeastWriter final : public ResponseWriter {
 public:
  BeastWriter(FdStream& s, bool head, bool keepAlive) : s_(s), head_(head), keepAlive_(keepAlive) {}

  Headers& Header() override { return hdr_; }

  void WriteHeader(int status) override {
    if (sent_) return;
    sent_ = true;
    status_ = status;
    http::response<http::empty_body> res;
    res.result(unsigned(status));
    res.version(11);
    // insert keeps repeated fields, where set would leave just the last of them.
    for (const auto& [k, v] : hdr_.All()) res.insert(k, v);
    if (!hdr_.Get("Date")) res.set(http::field::date, NowHttpDate());
    // These statuses carry no body by the HTTP rules, so Write drops data for them and neither
    // framing is used.
    bodyAllowed_ = !(status == 204 || status == 304 || (status >= 100 && status < 200));
    if (auto cl = hdr_.Get("Content-Length"); cl && bodyAllowed_) {
      // The value is copied to a std::string because strtoull needs a terminated text.
      declared_ = std::strtoull(std::string(*cl).c_str(), nullptr, 10);
    } else if (bodyAllowed_ && !head_) {
      res.chunked(true);
      chunked_ = true;
    }
    if (!bodyAllowed_) res.erase(http::field::content_length);
    res.keep_alive(keepAlive_);
    // Only the head is serialised here; Write sends the body bytes itself.
    http::response_serializer<http::empty_body> sr(res);
    error_code ec;
    http::write_header(s_, sr, ec);
    if (ec) broken_ = ec;
  }

  Status Write(std::string_view data) override {
    if (!sent_) WriteHeader(200);
    if (broken_) return pub::FailText("response: " + broken_.message());
    // Empty data must not reach the chunked branch, because a chunk of size zero ends the body.
    // For HEAD the data is dropped and success reported, so a handler can treat it like GET.
    if (head_ || !bodyAllowed_ || data.empty()) return {};
    error_code ec;
    if (chunked_) {
      net::write(s_, http::make_chunk(net::const_buffer(data.data(), data.size())), ec);
    } else {
      // Checked before sending, so no byte beyond the declared length goes out: with 10 declared
      // and 8 written, a piece of 3 is refused whole.
      if (written_ + data.size() > declared_) {
        broken_ = net::error::message_size;
        return pub::FailText("response longer than its Content-Length");
      }
      net::write(s_, net::const_buffer(data.data(), data.size()), ec);
    }
    if (ec) {
      broken_ = ec;
      return pub::FailText("response: " + ec.message());
    }
    written_ += data.size();
    return {};
  }

  // Ends the reply; false when the connection cannot carry another one.
  bool Finish() {
    if (!sent_) WriteHeader(200);
    if (broken_) return false;
    if (chunked_) {
      error_code ec;
      net::write(s_, http::make_chunk_last(), ec);
      // A HEAD reply is exempt from the length check below, since its Content-Length describes a
      // body that was not sent.
      if (ec) return false;
    } else if (bodyAllowed_ && !head_ && written_ != declared_) {
      return false;  // the client would wait for the missing bytes
    }
    return true;
  }

 private:
  FdStream& s_;
  bool head_, keepAlive_;
  Headers hdr_;
  bool sent_ = false, chunked_ = false, bodyAllowed_ = true;
  int status_ = 0;
  uint64_t declared_ = 0, written_ = 0;
  error_code broken_;
};

}  // namespace

struct Server::Impl {
  ServerOptions opts;
  ServeFunc serve;
  int listenFd = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  SteadyClock::time_point deadline;

  std::mutex mu;  // guards conns, active and stopped
  std::condition_variable cv;
  struct Conn {
    std::jthread thread;
    bool done = false;
  };
  // A list, because each thread holds a reference to its own entry, which must stay put while
  // others are added or erased.
  std::list<Conn> conns;
  // Connections still being served. conns can be longer, as ended entries stay there until they
  // are joined.
  size_t active = 0;
  bool stopped = false;
  std::jthread acceptor;

  // Also closes the socket when Start fails after creating it.
  ~Impl() {
    if (listenFd >= 0) ::close(listenFd);
  }

  // Accepts until stop or the deadline, then winds down in order: tell the connections, wait for
  // them, join them, and only then report stopped.
  void AcceptLoop() {
    while (!stop.load()) {
      if (opts.StopAfter.count() > 0 && SteadyClock::now() >= deadline) break;
      struct pollfd p {
        listenFd, POLLIN, 0
      };
      int r = ::poll(&p, 1, 100);
      if (r <= 0) continue;
      // Non-blocking, so that recv and send return EAGAIN and the waiting stays in FdStream::Wait
      // with its deadline.
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard g(mu);
      if (active >= opts.MaxConnections) {
        ::close(fd);
        continue;
      }
      // Threads of ended connections are joined here, so the list stays short.
      for (auto it = conns.begin(); it != conns.end();) {
        // done is set under mu, so once it is seen here the thread has no more need of the lock
        // and the join cannot deadlock.
        if (it->done) {
          it->thread.join();
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      ++active;
      Conn& c = conns.emplace_back();
      // mu is still held, so even a connection that ends at once cannot set done before c.thread
      // is assigned.
      c.thread = std::jthread([this, fd, &c] {
        Connection(fd);
        ::close(fd);
        std::lock_guard g2(mu);
        --active;
        c.done = true;
        cv.notify_all();
      });
    }
    // Needed when the loop ended by its deadline: without it, open connections would go on and
    // active might not reach zero.
    stop.store(true);
    std::unique_lock g(mu);
    cv.wait(g, [&] { return active == 0; });
    for (auto& c : conns) {
      if (c.thread.joinable()) c.thread.join();
    }
    conns.clear();
    stopped = true;
    cv.notify_all();
  }

  // Serves the requests of one connection in turn; returning closes it, as the calling thread then
  // closes fd.
  void Connection(int fd) {
    try {
      FdStream s(fd, opts.IdleTimeout, stop);
      // Lives across requests, because a read may already have fetched the start of the next one.
      beast::flat_buffer buf;
      while (!stop.load()) {
        Parser p;
        p.header_limit(uint32_t(opts.MaxHeaderBytes));
        // Lifts Beast's default body limit; bodies are streamed, so their length does not decide
        // the memory used here.
        p.body_limit(boost::none);
        error_code ec;
        http::read_header(s, buf, p, ec);
        if (ec) {
          // A malformed or oversized head gets a short answer; a closed or idle
          // connection just ends.
          if (ec == net::error::eof || ec == http::error::end_of_stream ||
              ec == net::error::timed_out || ec == net::error::operation_aborted)
            return;
          std::string_view answer = ec == http::error::header_limit
                                        ? "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                        : "HTTP/1.1 400 Bad Request\r\n";
          std::string reply =
              std::string(answer) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
          error_code ignored;
          net::write(s, net::buffer(reply), ignored);
          return;
        }
        auto& hreq = p.get();
        Request req;
        req.Method = std::string(hreq.method_string());
        req.Target = std::string(hreq.target());
        for (const auto& f : hreq)
          req.Header.Add(std::string(f.name_string()), std::string(f.value()));
        bool expect = false;
        if (auto e = req.Header.Get("Expect");
            e && strncasecmp(e->data(), "100-continue", e->size()) == 0)
          expect = true;
        BeastBody body(s, buf, p, expect);
        // The parser is already done after the head when there is no body, and BodyReader then
        // stays null.
        if (!p.is_done()) req.BodyReader = &body;
        bool keep = hreq.keep_alive();
        BeastWriter w(s, req.Method == "HEAD", keep);
        serve(req, w);
        bool ok = w.Finish();
        if (!ok || !keep || body.Failed()) return;
        if (!body.Finished()) {
          // Drain a small rest of an unread body; otherwise close.
          char scratch[16384];
          size_t drained = 0;
          // Unread body bytes would otherwise be parsed as the next request head. Up to about 1
          // MiB is read away, 64 full scratch buffers; a longer rest costs the connection.
          while (!body.Finished() && drained < (1u << 20)) {
            auto n = body.Read(scratch);
            if (!n || *n == 0) break;
            drained += *n;
          }
          if (!body.Finished()) return;
        }
      }
    } catch (...) {
      // A connection ends on any failure; the server goes on.
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stop comes first, or Wait could block until StopAfter, or for good when that is 0.
Server::~Server() {
  Stop();
  Wait();
}

Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& opts, ServeFunc serve) {
  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  impl->serve = std::move(serve);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(opts.Port);
  // Takes a numeric IPv4 address only; a host name such as "localhost" is refused, not looked up.
  if (::inet_pton(AF_INET, opts.Host.c_str(), &addr.sin_addr) != 1)
    return pub::FailText("webdav server: bad address " + opts.Host);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return pub::FailText(std::string("webdav server: socket: ") + std::strerror(errno));
  impl->listenFd = fd;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0)
    return pub::FailText(std::string("webdav server: listen: ") + std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Read back from the socket, since with port 0 the system picks the number at bind.
  impl->port = ntohs(addr.sin_port);
  impl->deadline = SteadyClock::now() + opts.StopAfter;
  // Moving the unique_ptr below does not move the Impl, so the thread's pointer stays valid. Port
  // and deadline are set before the thread starts.
  Impl* raw = impl.get();
  impl->acceptor = std::jthread([raw] { raw->AcceptLoop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::Port() const { return impl_->port; }

// Only sets the flag and returns. A running handler is not interrupted except where it reads or
// writes the connection.
void Server::Stop() { impl_->stop.store(true); }

void Server::Wait() {
  std::unique_lock g(impl_->mu);
  impl_->cv.wait(g, [&] { return impl_->stopped; });
  g.unlock();
  // Joinable only the first time, so the destructor can call Wait again after an explicit one.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
}

}  // namespace tavmira::platform::webdav
