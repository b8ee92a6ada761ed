// The WebSocket framing over a socket, the handshake's answer, and tunConn's reader, sender and
// heartbeat.
#include "wstun/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "pub/format.h"
#include "pub/json.h"
#include "wstun/logger.h"

namespace tavmira::wstun {

using Clock = std::chrono::steady_clock;

// ---- Signal and tasks ----

bool Signal::Fire() {
  // The callbacks are moved out under the lock and run after it is released, on the thread that
  // fires, in the order they were added. A callback may therefore call Fired or OnFire on this
  // same signal without a deadlock.
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard g(mu_);
    if (fired_) return false;
    fired_ = true;
    calls.swap(calls_);
  }
  cv_.notify_all();
  for (auto& f : calls) f();
  return true;
}
bool Signal::Fired() const {
  std::lock_guard g(mu_);
  return fired_;
}
void Signal::Wait() const {
  std::unique_lock g(mu_);
  cv_.wait(g, [&] { return fired_; });
}
bool Signal::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock g(mu_);
  // The predicate is checked before the first wait and after each wake-up, so a signal already
  // given returns true at once and a spurious wake-up does not count as one.
  return cv_.wait_for(g, d, [&] { return fired_; });
}
void Signal::OnFire(std::function<void()> f) {
  {
    std::lock_guard g(mu_);
    if (!fired_) {
      calls_.push_back(std::move(f));
      return;
    }
  }
  // Reached when the signal was given earlier: f runs on the caller's thread, outside the lock.
  // The test and the push share one lock with Fire, so a callback is either in the list Fire takes
  // or run here, not lost between them.
  f();
}

namespace {
std::atomic<int> liveTasks{0};
std::atomic<uint32_t> cidCounter{0};
}  // namespace

void Go(std::function<void()> f) {
  // Counted before the thread exists, so LiveTasks already includes a task when Go returns. If the
  // thread cannot start, the catch takes the count back and f does not run.
  liveTasks++;
  try {
    std::thread([f = std::move(f)] {
      f();
      liveTasks--;
    }).detach();
  } catch (...) {
    liveTasks--;
    Log().Critical("cannot start a task");
  }
}
int LiveTasks() { return liveTasks.load(); }

uint32_t NextCid() { return ++cidCounter; }

// ---- WsConn ----

namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

// Waits for events on fd until deadline (none: no limit); false with ec text on time-out.
bool WaitFd(int fd, short events, std::optional<Clock::time_point> deadline, std::string* err) {
  for (;;) {
    int ms = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left polls for 1 ms; rounding down would give 0 and spin until the
      // deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        *err = "i/o timeout";
        return false;
      }
      // Keeps the value within poll's int. A longer wait simply goes round the loop again with the
      // time left recomputed.
      ms = int(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    // An error or hang-up on the socket also counts as ready; the caller's next socket call then
    // reports what happened.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      *err = ErrnoText(errno);
      return false;
    }
  }
}

std::string IPOf(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
      return buf;
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return buf;
  }
  return {};
}
int PortOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

// One receive takes up to this much: a few frames of a busy link in one system call.
constexpr size_t kReadChunk = 256 * 1024;

// XORs n bytes at p with the 4-byte key, the first byte taking key[0]; eight bytes a step.
void Mask(char* p, size_t n, const char key[4]) {
  uint32_t k32;
  std::memcpy(&k32, key, 4);
  // The key fills both halves and goes in and out through memcpy, so the byte order of the machine
  // does not matter. XOR undoes itself, so the same call masks and unmasks.
  uint64_t k64 = uint64_t(k32) << 32 | k32;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= k64;
    std::memcpy(p + i, &v, 8);
  }
  // i is a multiple of 8 here, so key[i % 4] carries on in step. With 11 bytes, one wide step
  // covers 0 to 7 and this loop gives bytes 8 to 10 key[0] to key[2].
  for (; i < n; i++) p[i] ^= key[i % 4];
}

}  // namespace

WsConn::WsConn(int fd, Options o, std::string buffered)
    : fd_(fd), o_(o), in_(std::max(kReadChunk, buffered.size())) {
  // Bytes that came in with the handshake go first in the buffer, so Fill hands them out before it
  // receives more.
  std::memcpy(in_.data(), buffered.data(), buffered.size());
  inEnd_ = buffered.size();
  // The reader blocks in its receive, which wakes it with one call where a poll and a
  // receive took three; writers ask for no blocking per call, and the silence limit is the
  // socket's receive timeout.
  int fl = ::fcntl(fd_, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK);
  if (o_.idle.count() > 0) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(o_.idle).count();
    // An idle limit of 1500 ms becomes 1 second and 500000 microseconds; tv_usec must stay below
    // one million.
    timeval tv{time_t(us / 1000000), suseconds_t(us % 1000000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
}
// The descriptor is closed here and not in Shutdown, so its number cannot be reused by another
// socket while a reader or writer of this object is still in a call on it.
WsConn::~WsConn() { ::close(fd_); }

void WsConn::Shutdown() {
  // The flag goes up before the socket goes down, and the exchange lets one caller through. From
  // then on WriteMessage2 refuses new messages, and a blocked receive in Fill returns.
  if (!down_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

std::string WsConn::LocalIP() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return IPOf(ss);
}
std::string WsConn::RemoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return IPOf(ss) + ":" + std::to_string(PortOf(ss));
}

Status WsConn::Fill(size_t n) {
  // Enough is already held, so nothing moves. Otherwise the bytes may shift or the buffer may be
  // reallocated, so pointers and views into in_ do not survive a call to Fill.
  if (inEnd_ - inPos_ >= n) return {};
  // What is left moves to the front, so the rest of the buffer takes the next receive.
  if (inPos_ > 0) {
    std::memmove(in_.data(), in_.data() + inPos_, inEnd_ - inPos_);
    inEnd_ -= inPos_;
    inPos_ = 0;
  }
  // Grows at least twofold to keep repeated growth cheap. With the default 66 KiB message limit a
  // frame fits in the first 256 KiB and this does not run.
  if (in_.size() < n) in_.resize(std::max(n, in_.size() * 2));
  while (inEnd_ < n) {
    // Asks for all the free room, not just the missing bytes, so following frames may arrive in
    // the same call and later Fills return without one.
    ssize_t got = ::recv(fd_, in_.data() + inEnd_, in_.size() - inEnd_, 0);
    if (got > 0) {
      inEnd_ += size_t(got);
      continue;
    }
    if (got == 0) return pub::FailText("EOF");
    if (errno == EINTR) continue;
    // On a blocking socket this is the receive timeout set in the constructor running out, so it
    // means silence from the peer and not a reason to retry.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return pub::FailText("read: i/o timeout");
    return pub::FailText("read: " + ErrnoText(errno));
  }
  return {};
}

Result<std::pair<int, std::string>> WsConn::ReadMessage() {
  auto m = ReadMessageView();
  if (!m) return pub::Fail(m.error());
  return std::pair<int, std::string>(m->first, std::string(m->second));
}

Result<std::pair<int, std::string_view>> WsConn::ReadMessageView() {
  // Ends the life of a view into msg_ from the previous call. A view into in_ lasts until a Fill
  // moves or overwrites the buffer.
  msg_.clear();
  int msgOp = -1;  // the opcode of the message being assembled
  for (;;) {
    if (auto s = Fill(2); !s) return pub::Fail(s.error());
    uint8_t b0 = uint8_t(in_[inPos_]), b1 = uint8_t(in_[inPos_ + 1]);
    bool fin = b0 & 0x80;
    int op = b0 & 0x0F;
    bool masked = b1 & 0x80;
    uint64_t len = b1 & 0x7F;
    size_t head = 2;
    if (b0 & 0x70) return pub::FailText("websocket: unexpected reserved bits");
    // Clients mask and servers do not, so a client expects clear frames and a server masked ones;
    // equality means the peer broke that rule.
    if (masked == o_.client) return pub::FailText("websocket: bad MASK");
    if (len == 126) {
      if (auto s = Fill(4); !s) return pub::Fail(s.error());
      // The length is big-endian: bytes 0x01 0x2C give 300. The fields are read again through
      // inPos_ because Fill may just have moved them.
      len = uint64_t(uint8_t(in_[inPos_ + 2])) << 8 | uint8_t(in_[inPos_ + 3]);
      head = 4;
    } else if (len == 127) {
      if (auto s = Fill(10); !s) return pub::Fail(s.error());
      len = 0;
      for (int i = 0; i < 8; i++) len = len << 8 | uint8_t(in_[inPos_ + 2 + i]);
      head = 10;
    }
    bool control = op >= 8;
    // Control frames may not be split and carry at most 125 bytes, which also bounds them, as the
    // message limit below is applied to data frames alone.
    if (control && (!fin || len > 125)) return pub::FailText("websocket: bad control frame");
    // len alone first: a 64-bit length plus what is held could come round past zero.
    if (!control && (len > o_.maxMessage || len + msg_.size() > o_.maxMessage))
      return pub::FailText("websocket: read limit exceeded");
    // The four key bytes sit between the length and the payload, so the old head is where the key
    // starts and the payload starts four bytes later.
    size_t maskAt = head;
    if (masked) head += 4;
    if (auto s = Fill(head + size_t(len)); !s) return pub::Fail(s.error());
    char* at = in_.data() + inPos_ + head;
    if (masked) Mask(at, size_t(len), in_.data() + inPos_ + maskAt);
    std::string_view payload(at, size_t(len));
    // The frame counts as consumed now, yet its bytes stay in place until the next Fill, so
    // payload can still be used below.
    inPos_ += head + size_t(len);
    switch (op) {
      case Ping: {
        std::string p(payload);
        // The pong carries the ping's payload back, and it waits for a message being written to
        // finish. Its result can be ignored: a failed write shuts the socket down, and the next
        // receive ends the read.
        std::lock_guard g(wlock_);
        (void)WriteMessage(Pong, p, std::chrono::seconds(3));
        // Goes back to the frame loop past the fin test at the end, so a ping between two
        // fragments leaves msg_ and msgOp as they were.
        continue;
      }
      case Pong:
        if (onPong) onPong();
        continue;
      case Close: {
        std::string p(payload.substr(0, std::min<size_t>(payload.size(), 2)));
        // Bytes 0x03 0xE8 give code 1000. A close frame without a code is reported as 1005, the
        // number RFC 6455 keeps for that; the reply then has an empty payload too.
        int code = p.size() >= 2 ? (uint8_t(p[0]) << 8 | uint8_t(p[1])) : 1005;
        {
          std::unique_lock g(wlock_, std::defer_lock);
          // A writer may hold the lock for its whole write timeout, so the reply is given up after
          // a second and the connection goes down without it.
          if (g.try_lock_for(std::chrono::seconds(1)))
            (void)WriteMessage(Close, p, std::chrono::seconds(1));
        }
        Shutdown();
        return pub::Fail(pub::Errorf("websocket: close %d", code));
      }
      case Text:
      case Binary:
        // Once a message has begun, its other fragments must come as Continuation frames; a new
        // Text or Binary frame here would mix two messages.
        if (msgOp >= 0) return pub::FailText("websocket: data before FIN");
        msgOp = op;
        // A whole message in one frame is handed out where it lies.
        if (fin) return std::pair<int, std::string_view>(msgOp, payload);
        msg_.assign(payload);
        break;
      case Continuation:
        if (msgOp < 0) return pub::FailText("websocket: continuation after FIN");
        msg_ += payload;
        break;
      default:
        return pub::Fail(pub::Errorf("websocket: bad opcode %d", op));
    }
    // Text "ab" without fin and then Continuation "c" with fin return Text "abc". The opcode is
    // that of the first fragment.
    if (fin) return std::pair<int, std::string_view>(msgOp, msg_);
  }
}

Status WsConn::WriteAll(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // The socket itself is blocking for the reader; MSG_DONTWAIT makes this one call return at
    // once, so the deadline is kept by WaitFd. MSG_NOSIGNAL turns a closed peer into EPIPE instead
    // of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      std::string err;
      if (!WaitFd(fd_, POLLOUT, deadline, &err)) return pub::FailText("write: " + err);
      continue;
    }
    // A return of 0 sets no errno, so it is reported as a broken pipe.
    return pub::FailText("write: " + ErrnoText(n < 0 ? errno : EPIPE));
  }
  return {};
}

Status WsConn::WriteAllV(::iovec* iov, int count, Clock::time_point deadline) {
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = size_t(count);
  while (m.msg_iovlen > 0) {
    ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      size_t left = size_t(n);
      // After a partial send the pieces already gone are dropped and the next one is shortened.
      // With lengths 4, 4 and 100 and 6 bytes sent, the first is dropped and the second starts at
      // offset 2. The >= also drops empty pieces, without which an empty body would keep the loop
      // going. The caller's array is changed.
      while (m.msg_iovlen > 0 && left >= m.msg_iov->iov_len) {
        left -= m.msg_iov->iov_len;
        m.msg_iov++;
        m.msg_iovlen--;
      }
      if (m.msg_iovlen > 0) {
        m.msg_iov->iov_base = static_cast<char*>(m.msg_iov->iov_base) + left;
        m.msg_iov->iov_len -= left;
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      std::string err;
      if (!WaitFd(fd_, POLLOUT, deadline, &err)) return pub::FailText("write: " + err);
      continue;
    }
    return pub::FailText("write: " + ErrnoText(n < 0 ? errno : EPIPE));
  }
  return {};
}

Status WsConn::WriteMessage(int opcode, std::string_view payload,
                            std::chrono::milliseconds timeout) {
  return WriteMessage2(opcode, {}, payload, timeout);
}

Status WsConn::WriteMessage2(int opcode, std::string_view head, std::string_view body,
                             std::chrono::milliseconds timeout) {
  if (down_) return pub::FailText("websocket: close sent");
  const size_t size = head.size() + body.size();
  // The longest header: 2 bytes, an 8-byte length and a 4-byte key.
  char frame[14];
  size_t fl = 0;
  // The high bit is fin: each message goes out as a single frame.
  frame[fl++] = char(0x80 | opcode);
  uint8_t maskBit = o_.client ? 0x80 : 0;
  // The shortest length form is chosen: 125 fits in the second byte, 300 is sent as 126, 0x01,
  // 0x2C, and 70000 as 127 and eight bytes, highest first.
  if (size < 126) {
    frame[fl++] = char(maskBit | size);
  } else if (size <= 0xFFFF) {
    frame[fl++] = char(maskBit | 126);
    frame[fl++] = char(size >> 8);
    frame[fl++] = char(size);
  } else {
    frame[fl++] = char(maskBit | 127);
    for (int i = 7; i >= 0; i--) frame[fl++] = char(uint64_t(size) >> (8 * i));
  }
  Status s;
  if (o_.client) {
    // A client masks what it sends: one copy, masked in place.
    static thread_local std::mt19937 rng{std::random_device{}()};
    uint32_t m = rng();
    char key[4] = {char(m), char(m >> 8), char(m >> 16), char(m >> 24)};
    std::memcpy(frame + fl, key, 4);
    fl += 4;
    out_.resize(fl + size);
    std::memcpy(out_.data(), frame, fl);
    if (!head.empty()) std::memcpy(out_.data() + fl, head.data(), head.size());
    if (!body.empty()) std::memcpy(out_.data() + fl + head.size(), body.data(), body.size());
    // Only the payload is masked; the header and the key before it must stay readable to the
    // server.
    Mask(out_.data() + fl, size, key);
    s = WriteAll(out_, Clock::now() + timeout);
    // A large frame's buffer is not kept for a connection that sends little.
    if (out_.capacity() > 4 * kReadChunk) std::string().swap(out_);
  } else {
    ::iovec iov[3] = {{frame, fl},
                      {const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    // Header, head and body go out in one gathered send, without a copy. The const_casts are there
    // for iovec's type; sending does not write to the bytes.
    s = WriteAllV(iov, 3, Clock::now() + timeout);
  }
  // A frame cut short leaves the stream unreadable.
  if (!s) Shutdown();
  return s;
}

std::string HeaderValue(std::string_view head, std::string_view name) {
  for (size_t at = 0; at < head.size();) {
    size_t next = head.find("\r\n", at);
    std::string_view line = head.substr(at, next == std::string_view::npos ? head.npos : next - at);
    size_t colon = line.find(':');
    // Requiring the colon right after the name's length rules out longer names that begin the
    // same, and keeps the comparison inside the line. A line without a colon cannot match, and the
    // first match is returned.
    if (colon == name.size() && ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return std::string(v);
    }
    if (next == std::string_view::npos) break;
    at = next + 2;
  }
  return {};
}

void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::string AcceptKey(std::string_view key) {
  std::string s(key);
  // RFC 6455 fixes this string. It is added to the key's text as received, without decoding the
  // Base64.
  s += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  // The 20 raw digest bytes are encoded, not their hex form, which gives 28 characters.
  return pub::Base64Std(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

Result<std::unique_ptr<WsConn>> AcceptWebSocket(int fd, std::string_view key,
                                                std::chrono::milliseconds handshakeTimeout,
                                                WsConn::Options o,
                                                const std::vector<std::string>& extra) {
  o.client = false;
  SetNoDelay(fd);
  // The connection owns fd from here, so if the answer cannot be written, dropping ws closes the
  // socket and the caller must not.
  auto ws = std::make_unique<WsConn>(fd, o);
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      AcceptKey(key) + "\r\n";
  for (const auto& h : extra) answer += h + "\r\n";
  answer += "\r\n";
  std::lock_guard g(ws->WriteLock());
  if (auto s = ws->WriteAll(answer, Clock::now() + handshakeTimeout); !s)
    return pub::Fail(s.error());
  return ws;
}

Result<std::unique_ptr<WsConn>> DialWebSocket(const std::string& host, uint16_t port,
                                              const std::string& path,
                                              const std::vector<std::string>& extra,
                                              std::chrono::milliseconds timeout, WsConn::Options o,
                                              std::string* answerHead) {
  // One point in time shared by the connect, the request and the answer, so slow steps do not each
  // get the full timeout.
  const auto deadline = Clock::now() + timeout;
  const std::string where = pub::Sprintf("ws://%s:%d%s", host, port, path);
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0)
    return pub::Fail(pub::Errorf("dial %s: %s", where, ::gai_strerror(rc)));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    ::freeaddrinfo(res);
    return pub::Fail(pub::Errorf("dial %s: %s", where, ErrnoText(errno)));
  }
  int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  // Closes the socket on each failure after it was opened. It must not be used once a WsConn has
  // taken the descriptor.
  auto fail = [&](const std::string& why) -> Result<std::unique_ptr<WsConn>> {
    ::close(fd);
    return pub::Fail(pub::Errorf("dial %s: %s", where, why));
  };
  std::string err;
  if (rc != 0) {
    if (errno != EINPROGRESS) return fail(ErrnoText(errno));
    // A non-blocking connect reports its end by the socket becoming writable, on failure as well
    // as success; SO_ERROR then tells which it was.
    if (!WaitFd(fd, POLLOUT, deadline, &err)) return fail(err);
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return fail(ErrnoText(soerr));
  }
  unsigned char raw[16];
  std::random_device rd;
  for (auto& b : raw) b = static_cast<unsigned char>(rd());
  const std::string key = pub::Base64Std(std::string_view(reinterpret_cast<char*>(raw), 16));
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& h : extra) req += h + "\r\n";
  req += "\r\n";
  for (std::string_view left = req; !left.empty();) {
    ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n > 0) {
      left.remove_prefix(size_t(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFd(fd, POLLOUT, deadline, &err)) return fail(err);
    } else {
      return fail(ErrnoText(errno));
    }
  }
  std::string in;
  size_t end;
  // Searches all that has arrived, so an end mark split between two receives is found.
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each receive of up to 4096 bytes, so the text held stays within 20480 bytes.
    if (in.size() > 16384) return fail("answer head too long");
    if (!WaitFd(fd, POLLIN, deadline, &err)) return fail(err);
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return fail("EOF");
    if (n < 0 && errno != EAGAIN && errno != EINTR) return fail(ErrnoText(errno));
    if (n > 0) in.append(buf, size_t(n));
  }
  std::string_view head(in.data(), end);
  if (!head.starts_with("HTTP/1.1 101"))
    return fail("bad handshake: " + std::string(head.substr(0, head.find('\r'))));
  bool accepted = false;
  const std::string want = AcceptKey(key);
  // at points to the line break before each header line, which skips the status line. The last
  // line has no break after it, as head stops before the blank line.
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    size_t next = head.find("\r\n", at + 2);
    std::string_view line =
        head.substr(at + 2, next == std::string_view::npos ? head.npos : next - at - 2);
    size_t colon = line.find(':');
    // 20 is the length of the header's name, so the comparison stays within the line.
    if (colon != std::string_view::npos && colon == 20 &&
        ::strncasecmp(line.data(), "Sec-WebSocket-Accept", 20) == 0) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      accepted = v == want;
    }
    at = next;
  }
  if (!accepted) return fail("bad handshake: Sec-WebSocket-Accept");
  if (answerHead) *answerHead = std::string(head);
  SetNoDelay(fd);
  o.client = true;
  // Frames the server sent right behind its answer may already be in the buffer. They are passed
  // on past the 4-byte end mark; dropping them would start the reader in the middle of the stream.
  return std::make_unique<WsConn>(fd, o, in.substr(end + 4));
}

// ---- tunConn ----

tunConn::tunConn(std::unique_ptr<WsConn> ws, Parser* h)
    : ws_(std::move(ws)), cid_(NextCid()), h_(h) {}

Status tunConn::SendMsg(header h, std::string_view body) {
  // The lowest byte goes first: Lid 0x01020304 is sent as 04 03 02 01, the order in which ReadLoop
  // puts it together.
  const char lid[kHeaderSize] = {char(h.Lid), char(h.Lid >> 8), char(h.Lid >> 16),
                                 char(h.Lid >> 24)};
  std::lock_guard g(ws_->WriteLock());
  auto s = ws_->WriteMessage2(WsConn::Binary, std::string_view(lid, kHeaderSize), body,
                              ws_->options().writeTimeout);
  if (!s) {
    Log().Error("SendMsg err:%s", s.error());
    return s;
  }
  tickCount_ = 0;
  return {};
}

void tunConn::SetHeatTicker(int seconds, std::function<Error(int)> f) {
  SetHeatTickerPeriod(std::chrono::seconds(seconds), std::move(f));
}
void tunConn::SetHeatTickerPeriod(std::chrono::milliseconds period, std::function<Error(int)> f) {
  // Must be set before Start, which installs the pong handler only when the heartbeat is on, and
  // whose ticker reads the period once.
  usingTick_ = true;
  tickNanos_ = std::chrono::nanoseconds(period).count();
  tickerErrFunc_ = std::move(f);
}

std::shared_future<Error> tunConn::Start(Signal& done) {
  auto result = std::make_shared<std::promise<Error>>();
  std::shared_future<Error> f = result->get_future().share();
  if (usingTick_) ws_->onPong = [this] { tickCount_ = 0; };
  // A signal keeps its callbacks until it is given, so a strong pointer here would hold a closed
  // connection in memory for as long as done lives.
  std::weak_ptr<tunConn> weak = weak_from_this();
  // done fires ended_, which wakes TickLoop; that shuts the socket down, the blocked read fails,
  // and ReadLoop delivers the result.
  done.OnFire([weak] {
    if (auto self = weak.lock()) self->ended_.Fire();
  });
  // Each task holds a share of the object until it ends, so the caller may let go of its own. The
  // tunConn must already belong to a shared_ptr, or shared_from_this throws.
  Go([self = shared_from_this(), result] { self->ReadLoop(result); });
  Go([self = shared_from_this()] { self->TickLoop(); });
  return f;
}

void tunConn::ReadLoop(std::shared_ptr<std::promise<Error>> result) {
  Error last;
  for (;;) {
    auto m = ws_->ReadMessageView();
    if (!m) {
      last = m.error();
      break;
    }
    // A message of another kind is logged and skipped, while one too short for the header ends the
    // connection below.
    if (m->first != WsConn::Binary) {
      Log().Warn("ws read unknown message type: %d", m->first);
      continue;
    }
    std::string_view b = m->second;
    if (b.size() < kHeaderSize) {
      last = pub::Error::New(b.empty() ? "EOF" : "unexpected EOF");
      Log().Error("ws parse head err:%s", last);
      break;
    }
    header h;
    // The casts to uint8_t matter where char is signed: byte 0xFF would otherwise widen to
    // 0xFFFFFFFF and overwrite the other bytes of the Lid.
    h.Lid = uint32_t(uint8_t(b[0])) | uint32_t(uint8_t(b[1])) << 8 | uint32_t(uint8_t(b[2])) << 16 |
            uint32_t(uint8_t(b[3])) << 24;
    (void)h_->Parse(h, b.substr(kHeaderSize));
  }
  result->set_value(last);
  // Wakes the ticker, which shuts the socket down. After a short frame the socket is still open,
  // so this is what closes it to the peer.
  ended_.Fire();
}

void tunConn::TickLoop() {
  // With the heartbeat off this is the 24-hour default, and the loop serves just to shut the
  // socket down when ended_ fires.
  const auto period = std::chrono::nanoseconds(tickNanos_.load());
  for (;;) {
    if (ended_.WaitFor(period)) {
      ws_->Shutdown();
      return;
    }
    // With no pong and no successful send, the count is 1, 2 and 3 after the first three periods,
    // and the fourth closes the connection. With a period of 30 s that is after about 120 s.
    if (tickCount_ > 2) {
      ws_->Shutdown();
      return;
    }
    if (usingTick_) {
      // A ping that cannot get the lock in time counts as sent: the peer is not reading.
      std::unique_lock g(ws_->WriteLock(), std::defer_lock);
      if (g.try_lock_for(std::min<std::chrono::nanoseconds>(period, std::chrono::seconds(3))))
        (void)ws_->WriteMessage(WsConn::Ping, {}, std::chrono::seconds(3));
      tickCount_++;
    }
  }
}

}  // namespace tavmira::wstun
