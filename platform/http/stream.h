// The blocking side of a connection, used by a worker while it serves one request: a
// descriptor stream whose reads and writes wait at most a deadline and give up when the server
// stops, the streamed request body and the reply writer. Internal to the server.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "platform/http/http.h"

namespace tavmira::platform::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using beast::error_code;
using SteadyClock = std::chrono::steady_clock;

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

inline std::string NowHttpDate() {
  time_t t = time(nullptr);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A body with a length is read straight into the caller's buffer once the bytes that came
// with the head are used up; a chunked one goes through the parser, which reads at least
// kBodyRead bytes at a time.
class StreamBody final : public Body {
 public:
  static constexpr size_t kBodyRead = 64 * 1024;

  // A body slower than minRate bytes a second, after a grace time, ends its request: a
  // trickle would hold a worker without end.
  StreamBody(FdStream& s, beast::flat_buffer& buf, Parser& p, bool expectContinue,
             std::chrono::seconds idle, size_t minRate, std::chrono::seconds grace)
      : s_(s),
        buf_(buf),
        p_(p),
        expectContinue_(expectContinue),
        idle_(idle),
        minRate_(minRate),
        grace_(grace) {}

  Result<size_t> Read(std::span<char> out) override {
    if (failed_) return pub::FailText("request body: " + failed_.message());
    if (Finished() || out.empty()) return size_t(0);
    auto now = SteadyClock::now();
    if (!started_) {
      started_ = true;
      start_ = now;
    }
    auto due = now + idle_;
    if (minRate_ > 0) {
      auto owed = std::chrono::duration_cast<SteadyClock::duration>(
          std::chrono::duration<double>(double(got_) / double(minRate_)));
      due = std::min(due, start_ + grace_ + owed);
    }
    s_.SetDeadline(due);
    auto n = ReadSome(out);
    if (n) got_ += *n;
    return n;
  }
  bool Finished() const { return direct_ ? left_ == 0 : p_.is_done(); }
  // The client waits to be asked for the body, which no read asked for yet.
  bool ContinuePending() const { return expectContinue_; }
  bool Broken() const { return bool(failed_); }

 private:
  Result<size_t> ReadSome(std::span<char> out) {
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
  Result<size_t> Failed(error_code ec) {
    failed_ = ec;
    return pub::FailText("request body: " + ec.message());
  }
  FdStream& s_;
  beast::flat_buffer& buf_;
  Parser& p_;
  bool expectContinue_;
  std::chrono::seconds idle_;
  size_t minRate_;
  std::chrono::seconds grace_;
  bool started_ = false;
  SteadyClock::time_point start_;
  uint64_t got_ = 0;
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

}  // namespace tavmira::platform::http::detail
