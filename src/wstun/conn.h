// The frame layer of a tunnel's WebSocket: a small RFC 6455 connection over a socket, and the
// wrapper tunConn that sends frames under one write lock, reads them in a task of its own and
// keeps the connection alive with pings.
//
// The layer speaks the WebSocket framing itself: a tunnel has one blocking reader while link
// tasks write under a lock and the heartbeat closes the socket without that lock, which a
// Beast stream does not allow (one operation of a kind at a time, all on one strand).
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wstun/proto.h"

namespace tavmira::wstun {

// A signal given once; waiters and callbacks learn of it.
class Signal {
 public:
  // True for the call that gave it.
  bool Fire();
  bool Fired() const;
  void Wait() const;
  // True when given within d.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Runs f when the signal is given, at once when it was.
  void OnFire(std::function<void()> f);

 private:
  mutable std::mutex mu_;  // guards fired_ and calls_
  mutable std::condition_variable cv_;
  bool fired_ = false;
  std::vector<std::function<void()>> calls_;
};

// Runs f on a detached task of its own, counted until it ends.
void Go(std::function<void()> f);
// Tasks started by Go that run now.
int LiveTasks();

// One WebSocket connection on a connected socket that it owns.
class WsConn {
 public:
  enum Opcode : int { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

  struct Options {
    bool client = false;                // masks what it sends
    size_t maxMessage = 66 * 1024;      // a longer message is a read error
    std::chrono::milliseconds idle{0};  // no byte for this long is a read error; 0: none
    std::chrono::milliseconds writeTimeout{30000};  // a message not written by then fails
  };

  // buffered: bytes already read from the socket after the handshake.
  WsConn(int fd, Options o, std::string buffered = {});
  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // The next text or binary message with its opcode. Pings are answered with pongs under the
  // write lock, pongs are handed to onPong; a close frame is answered and read as an error.
  Result<std::pair<int, std::string>> ReadMessage();
  // As ReadMessage, without a copy: the bytes stay valid until the next read.
  Result<std::pair<int, std::string_view>> ReadMessageView();
  // One whole message; the caller holds WriteLock.
  Status WriteMessage(int opcode, std::string_view payload, std::chrono::milliseconds timeout);
  // One whole message whose payload is head followed by body, sent without joining them
  // when nothing is masked; the caller holds WriteLock.
  Status WriteMessage2(int opcode, std::string_view head, std::string_view body,
                       std::chrono::milliseconds timeout);
  // Shuts the socket down both ways, which ends every read and write; takes no lock.
  void Shutdown();
  bool Down() const { return down_.load(); }

  std::timed_mutex& WriteLock() { return wlock_; }
  std::function<void()> onPong;  // set before the first read
  std::string LocalIP() const;
  std::string RemoteAddr() const;
  const Options& options() const { return o_; }
  // Raw bytes (the handshake's answer); the caller holds WriteLock.
  Status WriteAll(std::string_view data, std::chrono::steady_clock::time_point deadline);

 private:
  // Makes n unread bytes available at in_.data() + inPos_, reading as much as fits at once.
  Status Fill(size_t n);
  Status WriteAllV(::iovec* iov, int count, std::chrono::steady_clock::time_point deadline);

  const int fd_;
  const Options o_;
  std::atomic<bool> down_{false};
  std::timed_mutex wlock_;  // makes each message one uninterrupted write
  // Bytes read: [inPos_, inEnd_) not consumed yet; reader only. Large, so that one receive
  // takes several frames.
  std::vector<char> in_;
  size_t inPos_ = 0, inEnd_ = 0;
  std::string msg_;  // a message assembled from fragments; reader only
  std::string out_;  // a masked frame being built; writer (under wlock_) only
};

// Reads and checks a client's upgrade request and answers 101 on its socket; then the socket is
// the new connection's. The answer must be written within handshakeTimeout; extra: "Name: value"
// lines added to it.
Result<std::unique_ptr<WsConn>> AcceptWebSocket(int fd, std::string_view key,
                                                std::chrono::milliseconds handshakeTimeout,
                                                WsConn::Options o,
                                                const std::vector<std::string>& extra = {});
// Connects to ws://host:port/path as a client (extra: "Name: value" lines) and checks the
// server's answer; the whole exchange takes at most timeout. answerHead, when given, gets the
// answer's head (status line and header lines).
Result<std::unique_ptr<WsConn>> DialWebSocket(const std::string& host, uint16_t port,
                                              const std::string& path,
                                              const std::vector<std::string>& extra,
                                              std::chrono::milliseconds timeout, WsConn::Options o,
                                              std::string* answerHead = nullptr);
// The value of header name in a head of "Name: value" lines (names match in any case); empty
// when missing.
std::string HeaderValue(std::string_view head, std::string_view name);
// Sends small frames at once: a link's byte must not wait for an acknowledgement.
void SetNoDelay(int fd);
// The Sec-WebSocket-Accept value for a client's key.
std::string AcceptKey(std::string_view key);

// The next connection number, shared by client and server connections; the first is 1.
uint32_t NextCid();

// The owner that takes a connection's incoming frames.
class Parser {
 public:
  virtual ~Parser() = default;
  virtual Status Parse(const header& h, std::string_view body) = 0;
};

// One tunnel WebSocket at either end.
class tunConn : public std::enable_shared_from_this<tunConn> {
 public:
  // h must outlive the reader.
  tunConn(std::unique_ptr<WsConn> ws, Parser* h);

  // Sends one frame under the write lock; success starts the heartbeat count again.
  Status SendMsg(header h, std::string_view body);
  // Turns the heartbeat on with the period and keeps f.
  void SetHeatTicker(int seconds, std::function<Error(int)> f);
  // As SetHeatTicker, with a period below a second (tests).
  void SetHeatTickerPeriod(std::chrono::milliseconds period, std::function<Error(int)> f);
  // Starts the reader and the ticker; the result is the reader's last error. Once.
  std::shared_future<Error> Start(Signal& done);
  // Closes the connection without waiting for the write lock.
  void Close() { ws_->Shutdown(); }

  uint32_t cid() const { return cid_; }
  WsConn& Ws() { return *ws_; }
  int tickCount() const { return tickCount_.load(); }

 private:
  void ReadLoop(std::shared_ptr<std::promise<Error>> result);
  void TickLoop();

  std::unique_ptr<WsConn> ws_;
  const uint32_t cid_;
  Parser* h_;
  std::atomic<bool> usingTick_{false};
  std::atomic<int64_t> tickNanos_{int64_t(24) * 3600 * 1000000000};
  std::function<Error(int)> tickerErrFunc_;
  std::atomic<int> tickCount_{0};
  Signal ended_;  // done given, or the connection closed
};

}  // namespace tavmira::wstun
