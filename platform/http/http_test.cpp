// The router's rules and the server against curl and raw sockets: streamed bodies, limits,
// keep-alive, take-over and the closing of its listener.
#include "platform/http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/http/beast.h"
#include "tests/common/helpers.h"

namespace tavmira::platform::http {
namespace {

// A writer that keeps the reply in memory, so that the router can be checked without a socket. It
// follows the usual rules of a reply: the first status stands, and a write without one means 200.
class Recorder : public ResponseWriter {
 public:
  Headers h;
  int status = 0;
  std::string body;
  Headers& Header() override { return h; }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  Status Write(std::string_view d) override {
    if (!status) status = 200;
    body += d;
    return {};
  }
};

// The body names the pattern that was chosen, which lets a case tell one registration from
// another.
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request&) { (void)w.Write(name); };
}

// Calls the router directly with a request built by hand. The path goes into Path as already
// decoded text and unchanged into Target, and the query is joined to Target alone; conn stays
// null, so a handler here can neither take over nor park.
Recorder Route(const ServeMux& m, std::string path, std::string host = "h",
               std::string query = "") {
  Request r;
  r.Method = "GET";
  r.Path = path;
  r.Target = path + (query.empty() ? "" : "?" + query);
  r.RawQuery = query;
  r.Host = host;
  Recorder w;
  m.ServeHTTP(w, r);
  return w;
}

TEST(ServeMux, GoRules) {
  ServeMux m;
  ASSERT_TRUE(m.Handle("/", Named("root")));
  ASSERT_TRUE(m.Handle("/webapi/", Named("rpc")));
  ASSERT_TRUE(m.Handle("/webapi/crossdomain.xml", Named("policy")));
  ASSERT_TRUE(m.Handle("/getips", Named("getips")));
  ASSERT_TRUE(m.Handle("/only/", Named("only")));
  ASSERT_TRUE(m.Handle("/a/b/", Named("ab")));
  ASSERT_TRUE(m.Handle("example.com/x/", Named("host-x")));
  // A pattern can be registered once; a repeat is refused and the first handler stays, as the
  // "/getips" case below confirms.
  ASSERT_FALSE(m.Handle("/getips", Named("again")));
  ASSERT_FALSE(m.Handle("", Named("empty")));

  // The last field is read by status: the Location for 301, otherwise the body. "/webapi" has no
  // exact pattern but a subtree of that name, so it goes to "/webapi/", while
  // "/webapi/crossdomain.xml/more" misses the exact pattern and falls back to the subtree "rpc".
  // The host pattern matches "example.com:9000" because the port is ignored.
  struct Case {
    std::string path, host;
    int status;
    std::string body_or_location;
  } cases[] = {
      {"/", "h", 200, "root"},
      {"/webapi/", "h", 200, "rpc"},
      {"/webapi/x", "h", 200, "rpc"},
      {"/webapi/crossdomain.xml", "h", 200, "policy"},
      {"/webapi/crossdomain.xml/more", "h", 200, "rpc"},
      {"/webapi", "h", 301, "/webapi/"},
      {"/getips", "h", 200, "getips"},
      {"/getips/", "h", 200, "root"},  // exact patterns hold no subtree
      {"/only", "h", 301, "/only/"},
      {"/a/b/c/d", "h", 200, "ab"},
      {"/a/x", "h", 200, "root"},
      {"/a/./b/c", "h", 301, "/a/b/c"},
      {"/a/../getips", "h", 301, "/getips"},
      {"//getips", "h", 301, "/getips"},
      {"/x/1", "example.com:9000", 200, "host-x"},
      {"/x/1", "other.com", 200, "root"},
  };
  for (const auto& c : cases) {
    auto w = Route(m, c.path, c.host);
    EXPECT_EQ(w.status, c.status) << c.path;
    if (c.status == 301)
      EXPECT_EQ(w.h.Get("Location").value_or(""), c.body_or_location) << c.path;
    else
      EXPECT_EQ(w.body, c.body_or_location) << c.path;
  }
  // The redirect keeps the query.
  auto w = Route(m, "/only", "h", "a=1");
  EXPECT_EQ(w.h.Get("Location").value_or(""), "/only/?a=1");

  // Without a "/" subtree there is nothing to catch unknown paths, so this router shows the 404
  // that the one above cannot give.
  ServeMux bare;
  ASSERT_TRUE(bare.Handle("/x", Named("x")));
  EXPECT_EQ(Route(bare, "/y").status, 404);
  EXPECT_EQ(Route(bare, "/y").body, "404 page not found\n");
}

TEST(Request, QueryValues) {
  Request r;
  // Six pairs are sent and five come back: "bad=%zz" is dropped for its malformed escape. The
  // first "id" is present but empty, and it wins over "second".
  r.RawQuery = "id=&ips=127.0.0.1%3A9000&all=false&x=a+b&bad=%zz&id=second";
  EXPECT_EQ(r.QueryValue("ips"), "127.0.0.1:9000");
  EXPECT_EQ(r.QueryValue("id"), "");
  EXPECT_EQ(r.QueryValue("x"), "a b");
  EXPECT_EQ(r.QueryValue("bad"), "");
  EXPECT_EQ(r.Query().size(), 5u);
}

// A server on 127.0.0.1 served by a task of the test.
struct Running {
  std::unique_ptr<Server> srv;
  std::shared_ptr<Listener> l;
  std::jthread task;
  Status result;
  std::atomic<bool> ended{false};

  // The socket is open before the task starts, so a test may connect at once; the kernel holds the
  // connection until Serve accepts it. Port 0 avoids clashes between tests run side by side.
  explicit Running(Handler h, ServerOptions o = {}) {
    srv = std::make_unique<Server>(std::move(h), o);
    auto lr = Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(lr) << lr.error().Error_();
    l = *lr;
    task = std::jthread([this] {
      // Written by the task's thread: read result only after ended is true or the task is joined.
      result = srv->Serve(l);
      ended = true;
    });
  }
  // The order matters. Closing the listener is what makes Serve return, so a join before it would
  // hang, and the server is destroyed last, once no thread is inside Serve. Variables that a
  // handler captures must be declared before the Running object, so that they outlive its server.
  ~Running() {
    l->Close();
    task.join();
    srv.reset();
  }
  std::string Url(std::string path) const {
    return "http://127.0.0.1:" + std::to_string(l->Port()) + path;
  }
};

std::string Curl(const std::string& args) {
  // The error stream is joined to the output because curl writes the details of "-v" there. The 20
  // s bound keeps a stuck server from hanging the run.
  return tests::RunCommand("curl -s -m 20 " + args + " 2>&1").output;
}

// Connects to loopback and hands the descriptor to the caller, who closes it; -1 when the
// connection is refused.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes, an error, or 5 s without a byte. The result does not tell which of
// them ended it, so tests that care about the moment also measure the time.
std::string ReadAllFd(int fd) {
  std::string out;
  char buf[4096];
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

TEST(Server, RequestsAgainstCurl) {
  if (tests::FindTool("curl").empty()) GTEST_SKIP() << "curl is not installed";
  Running s([](ResponseWriter& w, Request& r) {
    if (r.Path == "/echo") {
      // The limit is 1,048,576 bytes: the upload of 307,200 below passes, the one of 2,000,000
      // gets the 413.
      auto b = ReadAll(r.BodyReader, 1 << 20);
      if (!b) return Error(w, b.error().Error_(), 413);
      w.Header().Set("X-Peer-Ok", r.RemoteAddr.starts_with("127.0.0.1:") ? "yes" : "no");
      (void)w.Write(r.Method + " " + r.Path + " q=" + r.QueryValue("q") + " host=" + r.Host +
                    " len=" + std::to_string(b->size()));
      return;
    }
    if (r.Path == "/policy") {
      (void)w.Write("<?xml version=\"1.0\"?><a/>");
      return;
    }
    NotFound(w, r);
  });
  // The blank arrives as "%20" and must come back decoded, while the port in the Host header is
  // left open because it changes with every run.
  std::string out = Curl("-i " + s.Url("/echo?q=a%20b"));
  EXPECT_NE(out.find("GET /echo q=a b host=127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Peer-Ok: yes"), std::string::npos) << out;
  // A body of 300 KiB, streamed in chunks.
  out = tests::RunCommand(
            "bash -c \"curl -s -m 20 -H 'Transfer-Encoding: chunked' "
            "--data-binary @<(head -c 307200 /dev/zero) " +
            s.Url("/echo") + "\"")
            .output;
  // The length in the reply shows that the chunk framing was removed: 300 * 1024 = 307200 bytes of
  // data, without sizes or line ends.
  EXPECT_EQ(out, "POST /echo q= host=127.0.0.1:" + std::to_string(s.l->Port()) + " len=307200");
  // Too large for the handler's limit.
  out = tests::RunCommand(
            "bash -c \"curl -s -m 20 -o /dev/null -w '%{http_code}' "
            "--data-binary @<(head -c 2000000 /dev/zero) " +
            s.Url("/echo") + "\"")
            .output;
  EXPECT_EQ(out, "413");
  // Two requests over one connection, and the sniffed type of XML.
  out = Curl("-v " + s.Url("/policy") + " " + s.Url("/echo"));
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  // The handler sets no Content-Type, so this one can only come from the body's first bytes,
  // "<?xml".
  EXPECT_NE(out.find("Content-Type: text/xml; charset=utf-8"), std::string::npos) << out;
  // With "-I" curl sends HEAD, so this also takes a handler that writes a body through a request
  // whose reply must have none.
  out = Curl("-I " + s.Url("/nothing"));
  EXPECT_NE(out.find("404"), std::string::npos) << out;
}

TEST(Server, LimitsOnHeadsAndConnections) {
  ServerOptions o;
  // One connection in all, so that a single waiting client is enough to fill the server.
  o.MaxConnections = 1;
  o.ReadHeaderTimeout = std::chrono::seconds(1);
  Running s([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, o);
  // A head beyond 64 KiB is refused with 431.
  int fd = Connect(s.l->Port());
  ASSERT_GE(fd, 0);
  // The filler of 70000 bytes alone passes the default bound of 64 * 1024 = 65536.
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(ReadAllFd(fd).starts_with("HTTP/1.1 431")) << "big head";
  ::close(fd);
  // A head that does not come whole in time gets 408; meanwhile a second connection is
  // closed at once (one connection at most).
  while (s.srv->Active() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int slow = Connect(s.l->Port());
  (void)!::send(slow, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
  while (s.srv->Active() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Opened only after the slow client is counted, so this is surely the connection past the limit.
  int second = Connect(s.l->Port());
  (void)!::send(second, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 27, MSG_NOSIGNAL);
  // No status line is sent to a connection over the limit, even though its request is complete.
  EXPECT_EQ(ReadAllFd(second), "");
  ::close(second);
  // The head time of 1 s lies well below the 5 s that ReadAllFd waits for a byte, so the 408
  // arrives before the read gives up.
  EXPECT_TRUE(ReadAllFd(slow).starts_with("HTTP/1.1 408")) << "slow head";
  ::close(slow);
}

// Sends text on a new connection and reads until the server closes it.
std::string Exchange(uint16_t port, const std::string& text) {
  // The text should end with a request that makes the server close; otherwise the read lasts until
  // the server's idle time-out or 5 s of silence.
  int fd = Connect(port);
  if (fd < 0) return "no connection";
  (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string out = ReadAllFd(fd);
  ::close(fd);
  return out;
}

// Echoes the method, the target and the body it read in small pieces; refuses "/refuse"
// without reading its body.
void Echo(ResponseWriter& w, Request& req) {
  // Leaves the body where it is, which makes the server deal with the unread bytes. The stated
  // length of 0 lets even an HTTP/1.0 connection stay open.
  if (req.Target == "/refuse") {
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(409);
    return;
  }
  std::string body;
  if (req.BodyReader) {
    // Seven bytes are smaller than nearly every body sent here, so one body takes several reads
    // and the reader's position must survive between them.
    char buf[7];
    while (true) {
      auto n = req.BodyReader->Read(buf);
      // An error and the end of the body both stop the loop; a test that must tell them apart uses
      // BodySum instead.
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
  }
  (void)w.Write(req.Method + " " + req.Target + " [" + body + "]");
}

TEST(Server, KeepAliveChunkedBodiesAndUnreadBodies) {
  Running s(Echo);
  // Three requests go out in one send. The five bytes "hello" are never read by the handler, so
  // the server has to skip them: left in place, they would stand in front of "POST" and spoil the
  // next request line.
  std::string out = Exchange(s.l->Port(),
                             "PUT /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                             "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                             "chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"
                             "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 409", 0), 0u) << out;
  EXPECT_NE(out.find("POST /a [abcdefg]"), std::string::npos) << out;
  // Echo gives no length, so the reply to an HTTP/1.1 client is framed in chunks, which is what
  // lets the connection go on to "/b".
  EXPECT_NE(out.find("Transfer-Encoding: chunked"), std::string::npos) << out;
  EXPECT_NE(out.find("GET /b []"), std::string::npos) << out;
  EXPECT_NE(out.find("Date: "), std::string::npos) << out;
}

// HTTP/1.0 knows no chunks: a reply of unknown length ends with the connection.
TEST(Server, OldClientsGetRepliesOfUnknownLengthUnchunked) {
  Running s(Echo);
  // Asking for keep-alive must not change the outcome: with no length and no chunks, only the
  // close can mark the body's end.
  for (std::string keep : {"", "Connection: keep-alive\r\n"}) {
    std::string out = Exchange(s.l->Port(), "GET /old HTTP/1.0\r\nHost: x\r\n" + keep + "\r\n");
    auto body = out.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << out;
    // Compares everything after the blank line, four bytes past its start, so a chunk size or a
    // trailing line end would show.
    EXPECT_EQ(out.substr(body + 4), "GET /old []") << keep;
    EXPECT_EQ(out.find("Transfer-Encoding"), std::string::npos) << out;
  }
  // Replies of known length keep a kept-alive old connection.
  std::string out = Exchange(s.l->Port(),
                             "PUT /refuse HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n"
                             "Content-Length: 0\r\n\r\nGET /next HTTP/1.0\r\nHost: x\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 409", 0), 0u) << out;
  EXPECT_NE(out.find("GET /next []"), std::string::npos) << out;
}

// A client that asked to be told before it sends its body, and got a final reply instead,
// sends no body: the bytes that follow are its next request, never read as that body.
TEST(Server, AnExpectationAnsweredFinallyEndsTheConnection) {
  Running s(Echo);
  // The client announces five bytes but sends its next request instead. Taken as the body, they
  // would be "GET /", and the remaining "b HTTP/1.1" would be a damaged head answered with 400,
  // which is why the 400 is looked for below.
  std::string out = Exchange(s.l->Port(),
                             "PUT /refuse HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                             "Content-Length: 5\r\n\r\n"
                             "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 409", 0), 0u) << out;
  EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;
  EXPECT_EQ(out.find("HTTP/1.1 400"), std::string::npos) << out;
  // Read, the body is asked for and the connection goes on.
  out = Exchange(s.l->Port(),
                 "PUT /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"
                 "hello"
                 "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The handler's first read is what triggers the interim reply. "/refuse" above does not read, so
  // its client saw no 100.
  EXPECT_EQ(out.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200", 0), 0u) << out;
  EXPECT_NE(out.find("PUT /a [hello]"), std::string::npos) << out;
  EXPECT_NE(out.find("GET /b []"), std::string::npos) << out;
}

// Reads the body in pieces of changing size and answers its length and FNV-1a hash, or the
// read's error.
void BodySum(ResponseWriter& w, Request& req) {
  // The hash depends on the bytes and their order but not on how reads split them, so a test can
  // compute the expected value over its own copy of the body.
  uint64_t h = 14695981039346656037ull, len = 0;
  std::vector<char> buf(100000);
  // The piece alternates between 7 and 100000 bytes: a tiny read leaves part of the buffered data
  // behind, and the large one that follows must first take what is left. A request without a body
  // skips the loop and reports length 0.
  for (size_t piece = 7; req.BodyReader; piece = piece == 7 ? buf.size() : 7) {
    auto n = req.BodyReader->Read(std::span<char>(buf.data(), piece));
    // The error's text travels in the reply, so the client side of the test can check it.
    if (!n) return (void)w.Write(req.Target + " error " + n.error().Error_());
    if (*n == 0) break;
    for (size_t i = 0; i < *n; i++) h = (h ^ uint8_t(buf[i])) * 1099511628211ull;
    len += *n;
  }
  (void)w.Write(req.Target + " " + std::to_string(len) + " " + std::to_string(h));
}

TEST(Server, LengthBodiesComeWholeAndStopAtTheirEnd) {
  Running s(BodySum);
  std::string body(300000, '\0');
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < body.size(); i++) {
    // A varied pattern, so that lost, repeated or swapped pieces change the hash. For i = 1, 7919
    // >> 3 is 989, or 0x3DD, and the byte kept is 0xDD.
    body[i] = char((i * 7919) >> 3);
    // The cast drops the sign a char may carry; without it a byte such as 0xDD could widen to a
    // negative number and spoil the hash.
    h = (h ^ uint8_t(body[i])) * 1099511628211ull;
  }
  // Part of the body comes with the head, the rest later, and a second request right behind
  // it on the same connection: the body ends at its length, the next request is served.
  int fd = Connect(s.l->Port());
  ASSERT_GE(fd, 0);
  // The first 1000 body bytes share a send with the head, so the server may already hold them when
  // it has parsed the head and must hand them to the handler first.
  std::string first =
      "PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body.substr(0, 1000);
  (void)!::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
  std::string rest = body.substr(1000) +
                     "PUT /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: "
                     "close\r\n\r\nabc";
  // A send may take fewer bytes than offered, so the rest goes out in a loop.
  for (size_t off = 0; off < rest.size();) {
    ssize_t n = ::send(fd, rest.data() + off, rest.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    off += size_t(n);
  }
  std::string out = ReadAllFd(fd);
  ::close(fd);
  EXPECT_NE(out.find("/a " + std::to_string(body.size()) + " " + std::to_string(h)),
            std::string::npos)
      << out;
  uint64_t abc = 14695981039346656037ull;
  for (char c : std::string("abc")) abc = (abc ^ uint8_t(c)) * 1099511628211ull;
  // Finding length 3 and the hash of "abc" proves that the first body stopped at byte 300000: one
  // byte more or less would damage the second request.
  EXPECT_NE(out.find("/b 3 " + std::to_string(abc)), std::string::npos) << out;
  // A body cut short by the client's end is an error, never a short body.
  fd = Connect(s.l->Port());
  ASSERT_GE(fd, 0);
  // Half of the 100000 bytes promised are sent. Shutting down only the sending side afterwards
  // leaves the client able to receive the handler's error.
  std::string cut =
      "PUT /cut HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + body.substr(0, 50000);
  for (size_t off = 0; off < cut.size();) {
    ssize_t n = ::send(fd, cut.data() + off, cut.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    off += size_t(n);
  }
  ::shutdown(fd, SHUT_WR);
  out = ReadAllFd(fd);
  ::close(fd);
  EXPECT_NE(out.find("/cut error request body: partial message"), std::string::npos) << out;
}

// Sends text until the server ends the connection; the bytes it took.
size_t SendUntilClosed(int fd, size_t most) {
  // A send blocked for 30 s fails and ends the loop as well, so a peer that stops reading cannot
  // hang the test.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The filler is the letter "a" on purpose: it continues a chunk extension or a trailer's value,
  // and as a hexadecimal digit it also continues a chunk's size.
  std::string piece(64 * 1024, 'a');
  size_t sent = 0;
  while (sent < most) {
    ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    // Counts what the kernel accepted, which may be more than the server read. The total can pass
    // most by less than one piece.
    sent += size_t(n);
  }
  return sent;
}

// The line of a chunk's size, with its extensions, and the trailer are held while they come:
// without end, they end the connection instead of growing its buffer.
TEST(Server, EndlessChunkLinesAndTrailersEndTheConnection) {
  Running s(Echo);
  // 256 MiB, or 4096 pieces of 64 KiB: far more than socket buffers hold, so reaching it would
  // mean that the server kept consuming the line.
  const size_t most = size_t(256) << 20;
  // Three places where a line can go on without end: the extension of a chunk that a handler is
  // reading, the trailer of a body its handler refused to read, and the digits of a chunk's size
  // on a GET.
  for (std::string start : {std::string("POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                                        "chunked\r\n\r\n3;ext="),
                            std::string("POST /refuse HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                                        "chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: "),
                            std::string("GET /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                                        "chunked\r\n\r\n")}) {
    int fd = Connect(s.l->Port());
    ASSERT_GE(fd, 0);
    // The start must go out whole, or the filler would land in the head and a different limit
    // would be met.
    ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), ssize_t(start.size()));
    EXPECT_LT(SendUntilClosed(fd, most), most) << start;
    ::close(fd);
  }
  // Large chunks and extensions of a few KiB still come whole.
  Running sum(BodySum);
  // 3 << 20 is 3,145,728 bytes, the "300000" written in hexadecimal as the chunk's size below;
  // change both together.
  std::string body(3 << 20, 'z');
  uint64_t h = 14695981039346656037ull;
  for (char c : body) h = (h ^ uint8_t(c)) * 1099511628211ull;
  // An extension and a trailer of 4000 bytes each are within what the server accepts, so the
  // limits above must not be tightened below that.
  std::string req =
      "PUT /big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: "
      "close\r\n\r\n300000;e=" +
      std::string(4000, 'x') + "\r\n" + body + "\r\n0\r\nX-T: " + std::string(4000, 'y') +
      "\r\n\r\n";
  std::string out = Exchange(sum.l->Port(), req);
  EXPECT_NE(out.find("/big " + std::to_string(body.size()) + " " + std::to_string(h)),
            std::string::npos)
      << out.substr(0, 300);
}

TEST(Server, BadHeadsAreAnsweredAndIdleConnectionsClosed) {
  ServerOptions o;
  o.IdleTimeout = std::chrono::seconds(2);
  o.MaxHeaderBytes = 4096;
  Running s(Echo, o);
  EXPECT_EQ(Exchange(s.l->Port(), "NONSENSE\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
  std::string big = "GET / HTTP/1.1\r\nX: " + std::string(8000, 'a') + "\r\n\r\n";
  EXPECT_EQ(Exchange(s.l->Port(), big).rfind("HTTP/1.1 431", 0), 0u);
  // A kept-alive connection without a next request is closed within its idle time-out.
  auto t0 = std::chrono::steady_clock::now();
  // The request does not ask for a close, so Exchange returns only when the idle time-out of 2 s
  // ends the connection.
  std::string out = Exchange(s.l->Port(), "GET /idle HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(out.find("GET /idle []"), std::string::npos) << out;
  // The bound lies between the server's 2 s and the 5 s after which ReadAllFd would give up by
  // itself, so passing it shows that the server did the closing.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

TEST(Server, RedirectsAndHeadsNeverCarryLineBreaks) {
  // The router's clean-path redirect names the decoded path again, percent-encoded.
  ServeMux m;
  ASSERT_TRUE(m.Handle("/", Named("root")));
  // Paths are given already decoded. The "/a/.." in front makes them unclean and so forces the
  // redirect. In "x%41" the percent sign is therefore a plain character and must be sent as "%25",
  // giving "/x%2541"; decoded again by the client, that names the same path.
  struct Case {
    std::string path, location, href;
  } cases[] = {
      {"/a/../x\r\nSet-Cookie: evil=1", "/x%0D%0ASet-Cookie:%20evil=1",
       "/x%0D%0ASet-Cookie:%20evil=1"},
      {"/a/../x%41", "/x%2541", "/x%2541"},
      {"/a/../<b \"c\">", "/%3Cb%20%22c%22%3E", "/%3Cb%20%22c%22%3E"},
      {"/a/../q?x#y\x01", "/q%3Fx%23y%01", "/q%3Fx%23y%01"},
      {"/a/../x&y\xc3\xa4", "/x%26y%C3%A4", "/x%26y%C3%A4"},
  };
  for (const auto& c : cases) {
    auto w = Route(m, c.path);
    EXPECT_EQ(w.status, 301) << c.path;
    EXPECT_EQ(w.h.Get("Location").value_or(""), c.location) << c.path;
    // The address appears a second time in the HTML body, where a raw quote or angle bracket would
    // end the attribute or open a tag.
    EXPECT_EQ(w.body, "<a href=\"" + c.href + "\">Moved Permanently</a>.\n\n") << c.path;
  }
  Recorder w;
  Request r;
  r.Method = "GET";
  // Called without the router, so the url arrives unencoded and the body's own HTML escaping is
  // what is checked.
  Redirect(w, r, "/x\"><b>'", 302);
  EXPECT_EQ(w.body, "<a href=\"/x&quot;&gt;&lt;b&gt;'\">Found</a>.\n\n");

  // The server writes no field that ends its line early, whatever a handler sets.
  Running s([&m](ResponseWriter& w, Request& r) {
    if (r.Path != "/bad") return m.ServeHTTP(w, r);
    // In a value, each of the three control bytes becomes a blank: CR and LF give the two blanks
    // after "a", and the zero byte gives the one before "z".
    w.Header().Set("X-Bad", std::string("a\r\nSet-Cookie: evil=1") + '\0' + "z");
    // A name with a line break cannot be mended, so the whole field is left out and neither half
    // of it appears in the reply.
    w.Header().Set("X-Evil\r\nSet-Cookie", "evil=2");
    (void)w.Write("ok");
  });
  // Here the line break comes from the client as "%0d%0a" and is decoded into Path, so the
  // redirect has to encode it again.
  std::string out = Exchange(s.l->Port(),
                             "GET /a/../x%0d%0aSet-Cookie:%20evil=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET /bad HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("Location: /x%0D%0ASet-Cookie:%20evil=1\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Bad: a  Set-Cookie: evil=1 z\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\r\nSet-Cookie"), std::string::npos) << out;
  EXPECT_EQ(out.find("X-Evil"), std::string::npos) << out;
  EXPECT_EQ(out.find('\0'), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nok\r\n"), std::string::npos) << out;  // the reply still comes
}

TEST(Server, TakeOverAndClose) {
  Running s([](ResponseWriter& w, Request& r) {
    if (r.Path != "/take") return (void)w.Write("plain");
    auto c = TakeOver(r);
    if (!c) return Error(w, "no take-over", 500);
    // The first call moved the connection out, so a second finds none to give.
    EXPECT_FALSE(TakeOver(r));  // once only
    // Shared because the stream has to outlive this handler: the pending write and the closer
    // given to Track both hold it.
    auto stream = std::make_shared<boost::beast::tcp_stream>(std::move(c->stream));
    std::string target(c->head.target());
    // The session is reported as still alive, so the server keeps the closer and calls it in
    // Shutdown. A real session would say true once it has ended.
    Track(
        r, [stream] { stream->socket().close(); }, [] { return false; });
    // An asynchronous write does not copy its buffer, so the text is held by the completion
    // handler until the write is done. It is a complete reply with its own head, since the server
    // writes nothing more on a taken connection.
    auto msg = std::make_shared<std::string>("HTTP/1.1 200 OK\r\nContent-Length: " +
                                             std::to_string(target.size()) + "\r\n\r\n" + target);
    boost::asio::async_write(*stream, boost::asio::buffer(*msg),
                             [stream, msg](boost::beast::error_code, size_t) {});
  });
  int fd = Connect(s.l->Port());
  std::string req = "GET /take?x=1 HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[512];
  // Head and body may arrive in separate pieces, and the connection stays open, so the loop waits
  // for the text and not for the end.
  while (got.find("/take?x=1") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  EXPECT_NE(got.find("\r\n\r\n/take?x=1"), std::string::npos) << got;
  // Closing the listener ends Serve with the closed-socket error; the taken connection
  // stays open until the server shuts down.
  s.l->Close();
  // The join makes result readable here, as it was written by the task's thread.
  s.task.join();
  EXPECT_TRUE(s.ended);
  ASSERT_FALSE(s.result);
  EXPECT_TRUE(s.result.error().Is(ErrServerClosed));
  EXPECT_LT(Connect(s.l->Port()), 0);
  // This runs the closer given to Track, so the read below ends without a byte.
  s.srv->Shutdown();
  EXPECT_EQ(ReadAllFd(fd), "");
  ::close(fd);
  // Running's destructor joins the task, and joining a thread twice throws, so an empty one takes
  // its place.
  s.task = std::jthread([] {});
}

// ---- limits a hostile client meets ----

// A connection to 127.0.0.1:port from the loopback address from (127.0.0.2...), or -1.
int ConnectFrom(const char* from, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding before connecting decides the address the server sees as the peer, which lets one
  // machine play several clients against the limit per peer. The source port is left 0, so the
  // kernel picks one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server closed fd (or reset it) within d.
bool ClosedWithin(int fd, std::chrono::milliseconds d) {
  // A fixed deadline, so that data which keeps arriving cannot extend the wait.
  auto until = std::chrono::steady_clock::now() + d;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    struct pollfd p {
      fd, POLLIN, 0
    };
    // The time left is clamped at 0 because a negative time-out would make poll wait forever. With
    // d = 0 this looks once and returns, which suits a scan over many descriptors.
    if (::poll(&p, 1, int(std::max<int64_t>(0, left.count()))) <= 0) {
      if (left.count() <= 0) return false;
      continue;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Data received is thrown away and the loop goes on, as a reply may precede the close. A reset
    // counts as closed too; only "nothing to read yet" does not.
    if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
  }
}

// Linux lists one directory entry per thread of the process here, the test's own included.
size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

std::string GetOk(uint16_t port, const char* from = "127.0.0.1") {
  int fd = ConnectFrom(from, port);
  if (fd < 0) return "no connection";
  std::string req = "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out = ReadAllFd(fd);
  ::close(fd);
  return out;
}

// The line ends around the body are those of its chunk, so this fits only a chunked reply from
// Echo; the servers it is used on must pass "/ok" to that handler.
bool Served(const std::string& reply) {
  return reply.starts_with("HTTP/1.1 200") && reply.find("\r\nGET /ok []\r\n") != std::string::npos;
}

TEST(Limits, EachLimitClosesItsConnectionAndTheServerGoesOn) {
  using namespace std::chrono_literals;
  ServerOptions o;
  o.ReadHeaderTimeout = 1s;
  o.IdleTimeout = 1s;
  o.MinBodyRate = 1000;
  o.MaxHeaderBytes = 4096;
  o.MaxConnections = 6;
  o.MaxConnectionsPerPeer = 3;
  // Atomic because worker threads count while the test's thread reads. It is declared before the
  // server, whose handler refers to it.
  std::atomic<int> bodyFailed{0};
  Running s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path == "/upload") {
          auto b = ReadAll(r.BodyReader, 1 << 20);
          if (!b) bodyFailed++;
          return Error(w, b ? "ok" : b.error().Error_(), b ? 200 : 400);
        }
        Echo(w, r);
      },
      o);
  uint16_t port = s.l->Port();
  struct Case {
    const char* what;
    std::function<int()> open;  // a connection the server must close, -1 on failure
    std::chrono::milliseconds within;
    std::string answer;  // how its reply begins; empty: none
  } cases[] = {
      {"a connection that never sends is closed at the head's time",
       [&] { return ConnectFrom("127.0.0.2", port); }, 2500ms, "HTTP/1.1 408"},
      {"a head sent a byte at a time is cut at the head's time",
       [&] {
         int fd = ConnectFrom("127.0.0.2", port);
         std::thread([d = ::dup(fd)] {  // its own descriptor: the test closes fd meanwhile
           // The text has no blank line, so the head is never complete, and at ten bytes a second
           // it outlasts the head time of 1 s. Steady progress must not extend that time.
           for (char c : std::string("GET / HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaa")) {
             if (::send(d, &c, 1, MSG_NOSIGNAL) != 1) break;
             std::this_thread::sleep_for(100ms);
           }
           ::close(d);
         })
             .detach();
         return fd;
       },
       2500ms, "HTTP/1.1 408"},
      {"a kept-alive connection without a next request is closed at the idle time",
       [&] {
         int fd = ConnectFrom("127.0.0.2", port);
         (void)!::send(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", 28, MSG_NOSIGNAL);
         return fd;
       },
       2500ms, "HTTP/1.1 200"},
      {"a head past its size is refused",
       [&] {
         int fd = ConnectFrom("127.0.0.2", port);
         // 5000 bytes of filler against the 4096 set above. The head is complete here, so its size
         // and not its time is what gets it refused.
         std::string h = "GET / HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n";
         (void)!::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
         return fd;
       },
       1000ms, "HTTP/1.1 431"},
      {"a body slower than the minimum rate ends its request",
       [&] {
         int fd = ConnectFrom("127.0.0.2", port);
         std::string h = "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
         (void)!::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
         std::thread([d = ::dup(fd)] {
           // One byte every 100 ms is about 10 bytes a second against the minimum of 1000. The
           // sender goes on for about 4 s, longer than the 3 s allowed, so the close cannot be the
           // result of its stopping.
           for (int i = 0; i < 40; i++) {
             if (::send(d, "z", 1, MSG_NOSIGNAL) != 1) break;
             std::this_thread::sleep_for(100ms);
           }
           ::close(d);
         }).detach();
         return fd;
       },
       // The reply may be lost to the reset of a connection closed while bytes still come.
       3000ms, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = c.open();
    ASSERT_GE(fd, 0);
    auto t0 = std::chrono::steady_clock::now();
    std::string got;
    char buf[8192];
    // The short receive time-out wakes the loop ten times a second, so it can look at the clock
    // while the server is silent.
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bool closed = false;
    // Watches 500 ms beyond the allowed time, so a late close is reported as late and not as
    // missing.
    while (std::chrono::steady_clock::now() - t0 < c.within + 500ms) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, size_t(n));
      // A time-out of recv just goes round again; the end of the stream or any other error, such
      // as a reset, counts as closed.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        closed = true;
        break;
      }
    }
    EXPECT_TRUE(closed) << got;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, c.within);
    EXPECT_TRUE(got.starts_with(c.answer)) << got;
    ::close(fd);
    EXPECT_TRUE(Served(GetOk(port))) << "the server goes on";
  }
  // Only the slow upload reaches a handler with a body that fails; the other cases end in the head
  // or between requests.
  EXPECT_EQ(bodyFailed.load(), 1);

  // Three connections from one address, and six in all: those past either are closed at once,
  // those within are served. The held ones stay silent, so this server gives heads their time:
  // on a busy machine a 1 s head time could close them before the count is reached.
  o.ReadHeaderTimeout = 30s;
  o.IdleTimeout = 30s;
  Running lim(Echo, o);
  port = lim.l->Port();
  // Waits, bounded, for the server's count of connections.
  auto active = [&](auto ok) { return tests::Eventually([&] { return ok(lim.srv->Active()); }); };
  std::vector<int> held;
  for (int i = 0; i < 3; i++) held.push_back(ConnectFrom("127.0.0.2", port));
  // A connect succeeds as soon as the kernel has queued it, possibly before the server counts it,
  // so the next step waits for the count.
  ASSERT_TRUE(active([](size_t n) { return n >= 3; }));
  // The fourth from this address, while the total of six still has room: only the limit per peer
  // can refuse it.
  int over = ConnectFrom("127.0.0.2", port);
  EXPECT_TRUE(ClosedWithin(over, 500ms)) << "past the limit per peer";
  ::close(over);
  // A different address is still served, as the fourth connection of six.
  EXPECT_TRUE(Served(GetOk(port, "127.0.0.3")));
  // That request's connection still counts until the server has seen its end.
  ASSERT_TRUE(active([](size_t n) { return n == 3; }));
  for (int i = 0; i < 3; i++) held.push_back(ConnectFrom("127.0.0.4", port));
  ASSERT_TRUE(active([](size_t n) { return n >= 6; }));
  over = ConnectFrom("127.0.0.5", port);
  EXPECT_TRUE(ClosedWithin(over, 500ms)) << "past the limit of all";
  ::close(over);
  for (int fd : held) ::close(fd);
  // Places are given back when clients leave, which the last request relies on.
  ASSERT_TRUE(active([](size_t n) { return n == 0; }));
  EXPECT_TRUE(Served(GetOk(port, "127.0.0.5")));
}

TEST(Limits, FiveThousandConnectionsFromOnePeerLeaveAnotherServed) {
  using namespace std::chrono_literals;
  ServerOptions o;  // the defaults (256 connections a peer), but heads may take their time
  o.ReadHeaderTimeout = std::chrono::seconds(120);
  Running s(Echo, o);
  // Taken after the server has started, so the difference checked later leaves out the threads it
  // already runs.
  size_t before = Threads();
  std::vector<int> fds;
  for (int i = 0; i < 5000; i++) {
    // The clients' descriptors and the server's are in the same process, so its descriptor limit
    // must allow more than 5000 for this to pass.
    int fd = ConnectFrom("127.0.0.2", s.l->Port());
    if (fd >= 0) fds.push_back(fd);
  }
  // Refused connections count here as well: the kernel completes the handshake, and the server
  // closes them afterwards.
  EXPECT_EQ(fds.size(), 5000u);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Served(GetOk(s.l->Port(), "127.0.0.3")));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // Only the limit's worth stays open, and open connections cost no thread. Connections the
  // kernel held back from a full accept queue come later, at its retries.
  std::vector<bool> closed(fds.size());
  // Counts down from all of them; closed marks those already seen to end, so none is subtracted
  // twice.
  size_t open = fds.size();
  for (auto until = std::chrono::steady_clock::now() + 30s;
       open > 256 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    for (size_t i = 0; i < fds.size(); i++) {
      if (closed[i] || !ClosedWithin(fds[i], 0ms)) continue;
      closed[i] = true;
      open--;
    }
  }
  // Exactly the default limit per peer remains, and the server's own count agrees with what the
  // clients see.
  EXPECT_EQ(open, 256u);
  EXPECT_EQ(s.srv->Active(), 256u);
  EXPECT_LT(Threads(), before + 8);
  for (int fd : fds) ::close(fd);
}

TEST(Parked, RepliesWaitWithoutAWorkerAndAreAnsweredAtShutdown) {
  using namespace std::chrono_literals;
  ServerOptions o;
  // With a single worker, one parked reply that held its thread would already block the requests
  // that follow.
  o.Workers = 1;
  std::mutex mu;  // guards parked
  std::vector<std::shared_ptr<Deferred>> parked;
  std::atomic<int> gone{0};
  Running s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path != "/park") return Echo(w, r);
        auto d = Defer(r);
        ASSERT_TRUE(d);
        EXPECT_FALSE(Defer(r)) << "once only";
        // The callback only counts and does not answer, so at shutdown the server must give the
        // 503 itself. It is set before the reply is added to parked, so once count() has risen the
        // callback is in place.
        d->OnGone([&] { gone++; });
        std::lock_guard g(mu);
        parked.push_back(d);
      },
      o);
  uint16_t port = s.l->Port();
  auto count = [&] {
    std::lock_guard g(mu);
    return parked.size();
  };
  // Two parked replies hold no worker: the one worker serves a third request meanwhile.
  int a = Connect(port), b = Connect(port), c = Connect(port);
  std::string park = "GET /park HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)!::send(a, park.data(), park.size(), MSG_NOSIGNAL);
  // Waits up to 2000 * 5 ms = 10 s. The first request must be parked before the second is sent, so
  // that parked[0] surely belongs to a.
  for (int i = 0; i < 2000 && count() < 1; i++) std::this_thread::sleep_for(5ms);
  (void)!::send(b, park.data(), park.size(), MSG_NOSIGNAL);  // parked second
  for (int i = 0; i < 2000 && count() < 2; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(count(), 2u);
  EXPECT_TRUE(Served(GetOk(port)));
  // One answered from another thread; the connection goes on.
  std::thread([&] {
    Headers h;
    h.Set("X-Late", "1");
    // The handler's vector may grow on a worker thread, so it is read under the same lock.
    std::lock_guard g(mu);
    parked[0]->Finish(202, std::move(h), "late");
    // Only the first Finish counts; a second reply on the wire would be taken for the answer to
    // the client's next request.
    parked[0]->Finish(500, {}, "ignored");
  }).join();
  std::string got;
  char buf[1024];
  timeval tv{10, 0};
  setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The connection stays open after the late reply, so the loop stops at the body and does not
  // wait for an end.
  while (got.find("late") == std::string::npos) {
    ssize_t n = ::recv(a, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 202")) << got;
  EXPECT_NE(got.find("X-Late: 1\r\n"), std::string::npos) << got;
  // The length of "late" is set by the server, which is what allows the next request on the same
  // connection.
  EXPECT_NE(got.find("Content-Length: 4\r\n"), std::string::npos) << got;
  std::string next = "GET /n HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)!::send(a, next.data(), next.size(), MSG_NOSIGNAL);
  EXPECT_NE(ReadAllFd(a).find("GET /n []"), std::string::npos);
  // A client that goes is noticed; the other parked reply is answered at shutdown.
  (void)!::send(c, park.data(), park.size(), MSG_NOSIGNAL);
  for (int i = 0; i < 2000 && count() < 3; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(count(), 3u);
  ::close(c);
  for (int i = 0; i < 200 && gone.load() == 0; i++) std::this_thread::sleep_for(5ms);
  // Only c has gone before its reply. The reply of a was finished, so its callback no longer runs,
  // and b is still waiting.
  EXPECT_EQ(gone.load(), 1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.srv->Shutdown(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(ReadAllFd(b).starts_with("HTTP/1.1 503")) << "parked at shutdown";
  // Shutdown told the owner of b, the second one; c had been told already, and a callback runs
  // once.
  EXPECT_EQ(gone.load(), 2);
  ::close(a);
  ::close(b);
}

TEST(Shutdown, EndsRequestsWaitingForTheirClientsWithinItsTime) {
  using namespace std::chrono_literals;
  std::atomic<int> started{0};
  Running s([&](ResponseWriter& w, Request& r) {
    started++;
    // The handler's read is what Shutdown has to end: the client has promised ten bytes and stays
    // connected without sending them.
    auto b = ReadAll(r.BodyReader, 1 << 20);  // the body never comes
    Error(w, b ? "ok" : b.error().Error_(), 400);
  });
  std::vector<int> fds;
  for (int i = 0; i < 4; i++) {
    fds.push_back(Connect(s.l->Port()));
    std::string h = "PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";
    (void)!::send(fds.back(), h.data(), h.size(), MSG_NOSIGNAL);
  }
  fds.push_back(Connect(s.l->Port()));  // idle
  while (started.load() < 4) std::this_thread::sleep_for(5ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.srv->Shutdown(3s));
  // Far below both the 3 s allowed and the default time-outs, so the requests were ended by the
  // stop and not by waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(s.srv->Active(), 0u);
  // Success from Shutdown includes the worker threads, so none may be left once it returns.
  EXPECT_EQ(s.srv->Workers(), 0u);
  for (int fd : fds) {
    EXPECT_TRUE(ClosedWithin(fd, 1s));
    ::close(fd);
  }
  // A handler that does not end is reported, within the time given.
  std::atomic<bool> release{false};
  Running stuck([&](ResponseWriter& w, Request&) {
    while (!release.load()) std::this_thread::sleep_for(5ms);
    (void)w.Write("late");
  });
  int fd = Connect(stuck.l->Port());
  (void)!::send(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 27, MSG_NOSIGNAL);
  while (stuck.srv->Workers() == 0 || stuck.srv->Active() == 0) std::this_thread::sleep_for(5ms);
  // The worker and the connection are counted by now, but the handler may not have been entered,
  // so it gets a moment.
  std::this_thread::sleep_for(50ms);
  t0 = std::chrono::steady_clock::now();
  // This handler neither reads nor writes while it waits, so it cannot notice the stop; after 300
  // ms Shutdown gives up with an error.
  auto st = stuck.srv->Shutdown(300ms);
  EXPECT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // Lets the handler finish before stuck is destroyed, as its destructor shuts the server down
  // again.
  release = true;
  ::close(fd);
}

// Sends text, half-closes, and reads until the server closes: how long that took, or -1 ms
// when the server neither answered nor closed within limit.
std::chrono::milliseconds HalfClosed(uint16_t port, const std::string& text,
                                     std::chrono::milliseconds limit) {
  auto t0 = std::chrono::steady_clock::now();
  int fd = Connect(port);
  if (fd < 0) return std::chrono::milliseconds(-1);
  size_t sent = 0;
  bool half = false;
  char buf[16384];
  auto until = t0 + limit;
  bool ended = false;
  // Sends and receives in one loop: a client that only sent could block against a server that is
  // itself blocked on writing replies nobody reads.
  while (!ended && std::chrono::steady_clock::now() < until) {
    // Half-closes once, after the last byte, so the server sees the end of input while its replies
    // can still be read.
    if (sent == text.size() && !half) {
      ::shutdown(fd, SHUT_WR);
      half = true;
    }
    struct pollfd p {
      // Readiness to send is asked for only while bytes are left; an idle socket is nearly always
      // writable, and poll would otherwise return at once each time.
      fd, short(POLLIN | (sent < text.size() ? POLLOUT : 0)), 0
    };
    if (::poll(&p, 1, 50) <= 0) continue;
    if (p.revents & POLLIN) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Either an orderly end or an error will do: the question is how soon the server is
      // finished, not what it answered.
      if (n <= 0) ended = true;
    } else if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        ended = true;
      else
        sent += size_t(n);
    } else if (p.revents & (POLLERR | POLLHUP)) {
      ended = true;
    }
  }
  ::close(fd);
  if (!ended) return std::chrono::milliseconds(-1);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t0);
}

// Hostile request streams one after another, as a fuzzer sends them: damaged heads, bodies
// cut short, pipelines, parked replies and take-overs. Each ends, answered or closed, soon
// after its client stops sending; none waits for a time-out of the server.
TEST(Server, HundredsOfDamagedStreamsInARowEachEndPromptly) {
  using namespace std::chrono_literals;
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("/", Named("root")));
  ASSERT_TRUE(mux.Handle("/r/", Echo));
  ASSERT_TRUE(mux.Handle("example.com/h/", Named("host")));
  ASSERT_TRUE(mux.Handle("/park", [](ResponseWriter& w, Request& r) {
    auto d = Defer(r);
    if (!d) return Error(w, "no park", 500);
    // Finishes from a thread of its own, possibly before the handler has returned; the captured
    // pointer keeps the parked reply alive until then.
    std::thread([d] { d->Finish(200, {}, "parked"); }).detach();
  }));
  ASSERT_TRUE(mux.Handle("/take", [](ResponseWriter& w, Request& r) {
    auto c = TakeOver(r);
    if (!c) return Error(w, "no take-over", 500);
    // Passing an error code selects the close that does not throw; its result does not matter
    // here.
    boost::beast::error_code ig;
    c->stream.socket().close(ig);
  }));
  ServerOptions o;
  o.ReadHeaderTimeout = 20s;  // a wait for it would show
  o.IdleTimeout = 20s;
  o.MaxHeaderBytes = 8192;
  o.Workers = 4;
  Running s([&](ResponseWriter& w, Request& r) { mux.ServeHTTP(w, r); }, o);
  // Mostly well-formed streams that reach the different handlers, so that small damage leads into
  // many states: pipelined requests, a body shorter than its length, an unanswered expectation, a
  // target with a full address.
  const std::vector<std::string> seeds = {
      "GET /getvar?name=ver HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /r/a?q=1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /park HTTP/1.1\r\nHost: x\r\n\r\nGET /h/x HTTP/1.1\r\nHost: example.com\r\n\r\n",
      "PUT /r/b HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n01234",
      "GET /take HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n",
      "GET /a/../b/./c HTTP/1.0\r\n\r\nGET http://h/x HTTP/1.1\r\nHost: y\r\nContent-Length: "
      "3\r\n\r\nabc",
      "GET /park HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
  };
  // A fixed start value gives the same inputs on every run, so the input number in a failure is
  // enough to find it again. It must not be 0, from which these shifts would never move.
  uint64_t x = 88172645463325252ull;
  auto rnd = [&](uint64_t n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The guard avoids a division by zero for an empty range.
    return n ? x % n : 0;
  };
  // Bytes that mean something in a head or a chunk line. The list holds a zero byte, so its length
  // is taken with sizeof, less one for the terminator.
  static const char kBytes[] = "\r\n :;/?0aZ\x00\xff-%";
  int slow = 0;
  for (int i = 0; i < 400; i++) {
    std::string in = seeds[rnd(seeds.size())];
    if (rnd(3) == 0) in += seeds[rnd(seeds.size())];
    // Up to three edits, so some streams go out undamaged.
    for (int k = int(rnd(4)); k > 0; k--) {
      // May equal the size, the place behind the last byte. Inserting, erasing and cutting accept
      // that, while replacing needs the check in its branch. An empty stream gives 0.
      size_t at = rnd(in.size() + 1);
      switch (rnd(4)) {
        case 0:
          if (at < in.size()) in[at] = kBytes[rnd(sizeof kBytes - 1)];
          break;
        case 1:
          in.insert(at, 1, kBytes[rnd(sizeof kBytes - 1)]);
          break;
        case 2:
          // Removes up to seven bytes, fewer when the end comes first.
          in.erase(at, rnd(8));
          break;
        default:
          in.resize(at);
      }
    }
    // The 5 s limit and the 1.5 s bound below lie far under the server's 20 s time-outs, so any
    // wait for one of those shows as a failure.
    auto took = HalfClosed(s.l->Port(), in, 5s);
    if (took.count() < 0 || took > 1500ms) {
      slow++;
      ADD_FAILURE() << "input " << i << " took " << took.count()
                    << " ms: " << testing::PrintToString(in);
      // Stops at the fourth slow input, as each may cost up to 5 s.
      if (slow > 3) break;
    }
  }
}

TEST(Client, GetCutsLongBodiesAndReportsTransportErrors) {
  Running s([](ResponseWriter& w, Request& r) {
    w.WriteHeader(r.Path == "/missing" ? 404 : 200);
    (void)w.Write(std::string(200000, 'x'));
  });
  auto r = Get(s.Url("/long"));
  ASSERT_TRUE(r) << r.error().Error_();
  // The default MaxBody of 65536 bytes out of 200000 sent: the cut is a success and the bytes up
  // to it are kept.
  EXPECT_EQ(r->Body.size(), 64u * 1024);
  r = Get(s.Url("/missing"));
  ASSERT_TRUE(r);
  // An answer such as 404 is a response and not an error, so callers look at Status themselves.
  EXPECT_EQ(r->Status, 404);
  uint16_t port = tests::FreePort();
  r = Get("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(r);
  // The address appears in quotes, which come from the "%q" of the error's format.
  EXPECT_TRUE(r.error().Error_().starts_with("Get \"http://127.0.0.1:")) << r.error().Error_();
}

}  // namespace
}  // namespace tavmira::platform::http
