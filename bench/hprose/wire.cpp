// The blocking clients of hprose_bench on plain sockets: a buffered connection, WebSocket
// framing (masked from the client, as the protocol asks), HTTP/1.1 replies by length or in
// chunks, and RESP simple strings.
#include "bench/hprose/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tavmira::bench {

namespace {

// A Hprose call: C, the name as a string of 4 characters, a list of one argument, and z as the
// end. It is 23 bytes long, which the WebSocket frame length in WsClient::Call relies on.
constexpr std::string_view kEchoRequest = "Cs4\"echo\"a1{s5\"hello\"}z";
constexpr std::string_view kEchoReply = "Rs5\"hello\"z";

// Owns one blocking socket and its read buffer: in_ holds received bytes and pos_ marks the first
// one not yet consumed. A client reads by Need, then Data, then Consume. A view from Data does not
// survive the next Need, which may clear or reallocate in_.
class Conn {
 public:
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Dial(uint16_t port, std::string& err) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return Fail(err, "socket");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{5, 0};  // a stuck server ends the run instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fail(err, "connect");
    return true;
  }
  // A send may take only part of b, so the loop drops what went out and continues with the rest.
  // MSG_NOSIGNAL turns a peer's close into an error return, where SIGPIPE would end the whole
  // benchmark.
  bool Write(std::string_view b, std::string& err) {
    while (!b.empty()) {
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(err, "send");
      b.remove_prefix(size_t(n));
    }
    return true;
  }
  // Makes at least want bytes readable at Data().
  bool Need(size_t want, std::string& err) {
    while (in_.size() - pos_ < want) {
      // Once everything is consumed the buffer restarts at zero, so it does not grow with the
      // number of calls. Unread bytes are left where they are.
      if (pos_ > 0 && pos_ == in_.size()) {
        in_.clear();
        pos_ = 0;
      }
      char chunk[16384];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return Fail(err, "the server closed the connection");
      if (n < 0) return Fail(err, "recv");
      in_.append(chunk, size_t(n));
    }
    return true;
  }
  // Reads through the first occurrence of mark; line holds what came before it.
  bool Until(std::string_view mark, std::string& line, std::string& err) {
    for (;;) {
      size_t at = std::string_view(in_).substr(pos_).find(mark);
      if (at != std::string_view::npos) {
        line.assign(in_, pos_, at);
        pos_ += at + mark.size();
        return true;
      }
      // Asking for one byte more than is unread forces another recv: with 16 unread bytes it needs
      // 17. The next search starts at pos_ again, because mark may be split between two reads.
      if (!Need(in_.size() - pos_ + 1, err)) return false;
    }
  }
  std::string_view Data() const { return std::string_view(in_).substr(pos_); }
  void Consume(size_t n) { pos_ += n; }

 private:
  // Returns false in every case, so a caller can report and leave in one statement.
  static bool Fail(std::string& err, const char* what) {
    err = std::string(what) + ": " + (errno ? std::strerror(errno) : "failed");
    return false;
  }
  int fd_ = -1;
  std::string in_;
  size_t pos_ = 0;
};

class WsClient final : public WireClient {
 public:
  ~WsClient() override {
    // A close frame (masked, no payload) before the socket goes.
    std::string ig;
    // The explicit length is needed because the literal contains zero bytes, at which a plain
    // conversion would stop after two. Nothing is sent unless the upgrade succeeded. c_ closes the
    // socket after this body has run.
    if (open_) c_.Write(std::string_view("\x88\x80\0\0\0\0", 6), ig);
  }
  bool Open(uint16_t port, std::string_view path) {
    if (!c_.Dial(port, error_)) return false;
    std::string req = "GET " + std::string(path) +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n";
    std::string head;
    if (!c_.Write(req, error_) || !c_.Until("\r\n\r\n", head, error_)) return false;
    if (head.find(" 101 ") == std::string::npos) {
      // Only the status line goes into the message. If head is a single line, find gives npos and
      // substr keeps all of it.
      error_ = "no upgrade: " + head.substr(0, head.find('\r'));
      return false;
    }
    open_ = true;
    return true;
  }
  // Each message is a 4-byte big-endian call id followed by the Hprose text, and the reply must
  // carry the same id. Call 258, for example, starts with the bytes 00 00 01 02.
  bool Call() override {
    uint32_t id = ++id_;
    std::string payload(4, '\0');
    for (int i = 0; i < 4; i++) payload[size_t(i)] = char(id >> (24 - 8 * i));
    payload += kEchoRequest;
    std::string frame;
    frame += char(0x82);  // final binary frame
    // The top bit says that the frame is masked. The payload is 4 + 23 = 27 bytes, so this byte is
    // 0x9b; a payload of 126 bytes or more would need the extended length form.
    frame += char(0x80 | payload.size());
    const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < payload.size(); i++) frame += char(payload[i] ^ mask[i % 4]);
    if (!c_.Write(frame, error_)) return false;
    std::string msg;
    // A reply may come in several frames, with control frames between them, so frames are read
    // until a data frame carries the final bit.
    for (;;) {
      if (!c_.Need(2, error_)) return false;
      auto h = c_.Data();
      uint8_t op = uint8_t(h[0]) & 0x0f;
      bool fin = uint8_t(h[0]) & 0x80;
      uint64_t len = uint8_t(h[1]) & 0x7f;
      size_t head = 2;
      // 126 and 127 are markers: the real length follows in 2 or 8 big-endian bytes. The bytes 01
      // 00 after a 126 give 256.
      if (len == 126 || len == 127) {
        size_t n = len == 126 ? 2 : 8;
        if (!c_.Need(2 + n, error_)) return false;
        // The view is taken again because the Need above may have moved the buffer.
        h = c_.Data();
        len = 0;
        for (size_t i = 0; i < n; i++) len = len << 8 | uint8_t(h[2 + i]);
        head += n;
      }
      if (!c_.Need(head + len, error_)) return false;
      std::string_view body = c_.Data().substr(head, len);
      if (op == 0x8) {
        error_ = "the server closed the WebSocket";
        return false;
      }
      bool data = op == 0x0 || op == 0x2;
      if (data) msg.append(body);
      c_.Consume(head + len);
      // Control frames carry the final bit too, so fin alone must not end the message.
      if (data && fin) break;
    }
    // The size test comes first because the id check reads four bytes. The casts to uint8_t keep
    // bytes above 0x7f from being sign-extended into the id.
    if (msg.size() < 4 || msg.substr(4) != kEchoReply ||
        (uint32_t(uint8_t(msg[0])) << 24 | uint32_t(uint8_t(msg[1])) << 16 |
         uint32_t(uint8_t(msg[2])) << 8 | uint8_t(msg[3])) != id) {
      error_ = "unexpected reply: " + msg;
      return false;
    }
    return true;
  }

 private:
  Conn c_;
  uint32_t id_ = 0;
  bool open_ = false;
};

// Header names are case-insensitive. The cast to uint8_t matters because tolower is undefined for
// negative values other than EOF.
bool IStartsWith(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); i++)
    if (std::tolower(uint8_t(s[i])) != std::tolower(uint8_t(p[i]))) return false;
  return true;
}

class HttpClient final : public WireClient {
 public:
  // The request is built once and sent unchanged by each Call, so formatting it costs nothing
  // during the measurement.
  bool Open(uint16_t port, std::string_view path) {
    request_ = "POST " + std::string(path) +
               " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nContent-Type: application/hprose\r\nContent-Length: " +
               std::to_string(kEchoRequest.size()) + "\r\n\r\n" + std::string(kEchoRequest);
    return c_.Dial(port, error_);
  }
  bool Call() override {
    if (!c_.Write(request_, error_)) return false;
    std::string head;
    if (!c_.Until("\r\n\r\n", head, error_)) return false;
    if (!head.starts_with("HTTP/1.1 200")) {
      error_ = "status: " + head.substr(0, head.find('\r'));
      return false;
    }
    // -1 means that no length was given, while 0 is a valid length for an empty body. Chunked
    // encoding takes precedence over either.
    long length = -1;
    bool chunked = false;
    size_t at = 0;
    while (at < head.size()) {
      size_t end = head.find("\r\n", at);
      // Until removed the blank line that ends the head, so the last header has no line end of its
      // own. The step below then puts at past the end and stops the loop.
      if (end == std::string::npos) end = head.size();
      std::string_view line(head.data() + at, end - at);
      // 15 is the length of "content-length:". atol skips the space after it and stops at the
      // line's CR or at the end of head.
      if (IStartsWith(line, "content-length:")) length = std::atol(line.data() + 15);
      if (IStartsWith(line, "transfer-encoding:") && line.find("chunked") != line.npos)
        chunked = true;
      if (IStartsWith(line, "connection:") && line.find("close") != line.npos) {
        error_ = "the server does not keep the connection";
        return false;
      }
      at = end + 2;
    }
    std::string body;
    if (chunked) {
      for (;;) {
        std::string size;
        if (!c_.Until("\r\n", size, error_)) return false;
        size_t n = std::stoul(size, nullptr, 16);
        // The 2 extra bytes are the CRLF after the chunk's data. For the last chunk, of size 0,
        // they are the closing blank line, which must be consumed so that the next reply starts at
        // its status line.
        if (!c_.Need(n + 2, error_)) return false;
        body.append(c_.Data().substr(0, n));
        c_.Consume(n + 2);
        if (n == 0) break;
      }
    } else if (length >= 0) {
      if (!c_.Need(size_t(length), error_)) return false;
      body.assign(c_.Data().substr(0, size_t(length)));
      c_.Consume(size_t(length));
    } else {
      error_ = "a reply without a length";
      return false;
    }
    if (body != kEchoReply) {
      error_ = "unexpected reply: " + body;
      return false;
    }
    return true;
  }

 private:
  Conn c_;
  std::string request_;
};

class RespClient final : public WireClient {
 public:
  bool Open(uint16_t port) { return c_.Dial(port, error_); }
  bool Call() override {
    std::string line;
    // PING goes out as an array of one 4-byte string.
    if (!c_.Write("*1\r\n$4\r\nPING\r\n", error_) || !c_.Until("\r\n", line, error_)) return false;
    if (line != "+PONG") {
      error_ = "unexpected reply: " + line;
      return false;
    }
    return true;
  }

 private:
  Conn c_;
};

}  // namespace

// The result of Open is not returned: the client is never null, and a failed connection or upgrade
// shows in Error(), which the caller must check before calling. The other two functions below work
// in the same way.
std::unique_ptr<WireClient> DialHproseWs(uint16_t port, std::string_view path) {
  auto c = std::make_unique<WsClient>();
  c->Open(port, path);
  return c;
}

std::unique_ptr<WireClient> DialHproseHttp(uint16_t port, std::string_view path) {
  auto c = std::make_unique<HttpClient>();
  c->Open(port, path);
  return c;
}

std::unique_ptr<WireClient> DialRedisPing(uint16_t port) {
  auto c = std::make_unique<RespClient>();
  c->Open(port);
  return c;
}

}  // namespace tavmira::bench
