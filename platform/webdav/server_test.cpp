// Tests of the WebDAV server on loopback: requests served over real connections, and
// stopping while requests are open.
#include "platform/webdav/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavmira::platform::webdav {
namespace {

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Longer than the fixture's 2 s idle time-out, so that the server's close is seen before this
  // limit.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends text and reads until the peer closes (or the 5 s receive limit).
std::string Exchange(uint16_t port, const std::string& text) {
  int fd = Connect(port);
  EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A close, an error and the receive limit all end the loop alike; callers judge by the text
    // received and the time taken.
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// Echoes the method, the target and the body it read; refuses "/refuse" without reading.
void Echo(Request& req, ResponseWriter& w) {
  if (req.Target == "/refuse") {
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(409);
    return;
  }
  std::string body;
  if (req.BodyReader) {
    // Small on purpose, so that a body of more than 7 bytes takes several reads.
    char buf[7];
    while (true) {
      auto n = req.BodyReader->Read(buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
  }
  (void)w.Write(req.Method + " " + req.Target + " [" + body + "]");
}

// Gives each test a fresh server on a free port; destroying srv_ stops it and waits for its
// connections.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.IdleTimeout = std::chrono::seconds(2);
    o.StopAfter = std::chrono::seconds(30);
    // Small enough for the 8000-byte field below to exceed it.
    o.MaxHeaderBytes = 4096;
    auto s = Server::Start(o, Echo);
    ASSERT_TRUE(s) << s.error().String();
    srv_ = std::move(*s);
  }
  std::unique_ptr<Server> srv_;
};

TEST_F(ServerTest, KeepAliveChunkedBodiesAndUnreadBodies) {
  // Three requests go out at once on one connection. "hello" is left unread by the handler and
  // must be drained, or it would run into the POST line. The last request asks for a close, which
  // ends Exchange without waiting for a time-out.
  std::string out = Exchange(srv_->Port(),
                             "PUT /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                             "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                             "chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"
                             "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // rfind from position 0 can match only at the very start, so the 409 must be the first reply.
  EXPECT_EQ(out.rfind("HTTP/1.1 409", 0), 0u) << out;
  EXPECT_NE(out.find("POST /a [abcdefg]"), std::string::npos) << out;
  // Echo sets no Content-Length on this reply, so the writer falls back to chunks.
  EXPECT_NE(out.find("Transfer-Encoding: chunked"), std::string::npos) << out;
  EXPECT_NE(out.find("GET /b []"), std::string::npos) << out;
  EXPECT_NE(out.find("Date: "), std::string::npos) << out;
}

TEST_F(ServerTest, BadHeadsAreAnsweredAndIdleConnectionsClosed) {
  EXPECT_EQ(Exchange(srv_->Port(), "NONSENSE\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
  std::string big = "GET / HTTP/1.1\r\nX: " + std::string(8000, 'a') + "\r\n\r\n";
  EXPECT_EQ(Exchange(srv_->Port(), big).rfind("HTTP/1.1 431", 0), 0u);
  // An idle connection is closed by the server within its idle time-out.
  auto t0 = std::chrono::steady_clock::now();
  // The blank line that ends the head is missing, so the server waits for more until its 2 s run
  // out and closes without any answer.
  EXPECT_EQ(Exchange(srv_->Port(), "GET / HTTP/1.1\r\nHost: x\r\n"), "");
  // Below the client's own 5 s limit, so passing shows that the server ended the connection.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

TEST(ServerStop, StopsByItself) {
  ServerOptions o;
  o.StopAfter = std::chrono::seconds(1);
  auto s = Server::Start(o, Echo);
  ASSERT_TRUE(s);
  auto t0 = std::chrono::steady_clock::now();
  (*s)->Wait();
  // Stop is not called: the 1 s deadline alone must end the server, with room left for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

}  // namespace
}  // namespace tavmira::platform::webdav
