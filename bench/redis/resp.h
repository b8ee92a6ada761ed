// For the benchmarks that compare with redis-server: a small RESP client (one blocking
// connection to 127.0.0.1, one command at a time, replies read and skipped) and the server
// itself, started on a free loopback port with its files in a directory of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/common/helpers.h"

namespace tavmira::bench {

class RespConn {
 public:
  RespConn() = default;
  RespConn(const RespConn&) = delete;
  RespConn& operator=(const RespConn&) = delete;
  ~RespConn() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Connect(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }

  // Sends the command and reads its reply; false on a broken connection or an error reply.
  bool Call(std::initializer_list<std::string_view> args) {
    out_.clear();
    queued_ = 0;
    Queue(args);
    return Flush();
  }
  // Adds a command to the next Flush (pipelining).
  void Queue(std::initializer_list<std::string_view> args) {
    queued_++;
    out_ += '*';
    out_ += std::to_string(args.size());
    out_ += "\r\n";
    for (auto a : args) {
      out_ += '$';
      out_ += std::to_string(a.size());
      out_ += "\r\n";
      out_.append(a);
      out_ += "\r\n";
    }
  }
  // Sends the queued commands in one write and reads their replies; false when any failed.
  bool Flush() {
    for (size_t off = 0; off < out_.size();) {
      ssize_t n = ::send(fd_, out_.data() + off, out_.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    bool ok = true;
    for (; queued_ > 0; queued_--) ok = skipReply() && ok;
    out_.clear();
    // Keep what follows the replies (none: every reply asked for was read).
    in_.erase(0, pos_);
    pos_ = 0;
    return ok;
  }

 private:
  bool fill() {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, size_t(n));
    return true;
  }
  // The next line without its CR LF.
  bool line(std::string_view* l) {
    for (;;) {
      size_t e = in_.find("\r\n", pos_);
      if (e != std::string::npos) {
        *l = std::string_view(in_).substr(pos_, e - pos_);
        pos_ = e + 2;
        return true;
      }
      if (!fill()) return false;
    }
  }
  bool skipReply() {
    std::string_view l;
    if (!line(&l) || l.empty()) return false;
    char kind = l[0];
    long n = std::strtol(std::string(l.substr(1)).c_str(), nullptr, 10);
    switch (kind) {
      case '+':
      case ':':
        return true;
      case '-':
        return false;
      case '$':
        if (n < 0) return true;
        while (in_.size() < pos_ + size_t(n) + 2) {
          if (!fill()) return false;
        }
        pos_ += size_t(n) + 2;
        return true;
      case '*':
        for (long i = 0; i < n; i++) {
          if (!skipReply()) return false;
        }
        return true;
    }
    return false;
  }

  int fd_ = -1;
  std::string out_, in_;
  size_t pos_ = 0;
  int queued_ = 0;  // commands in out_
};

// redis-server with an append-only file synced every second (and the extra arguments given to
// Start); stopped (by its own id) and its files removed when this goes.
class RedisServer {
 public:
  explicit RedisServer(std::string_view prefix = "redis_bench_server") : dir_(prefix) {}
  bool Start(const std::vector<std::string>& extra = {}) {
    port_ = tavmira::tests::FreePort();
    if (port_ == 0) return false;
    std::filesystem::create_directories(dir_.Path());
    std::vector<std::string> args{"--port",        std::to_string(port_),
                                  "--bind",        "127.0.0.1",
                                  "--save",        "",
                                  "--appendonly",  "yes",
                                  "--appendfsync", "everysec",
                                  "--dir",         dir_.Path(),
                                  "--daemonize",   "no",
                                  "--loglevel",    "warning"};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<tavmira::tests::Process>("/usr/bin/redis-server", args);
    return proc_->Started() && tavmira::tests::WaitListening(port_, std::chrono::seconds(10));
  }
  ~RedisServer() {
    // SIGTERM lets it finish its file; Kill waits for it to end.
    if (proc_) proc_->Kill(SIGTERM);
  }
  uint16_t Port() const { return port_; }
  pid_t Pid() const { return proc_ ? proc_->Pid() : 0; }

 private:
  tavmira::tests::TempDir dir_;
  std::unique_ptr<tavmira::tests::Process> proc_;
  uint16_t port_ = 0;
};

}  // namespace tavmira::bench
