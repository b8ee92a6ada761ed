// Tests of the Hprose service and client over loopback HTTP and WebSocket: calls,
// errors, batches, stopping and the HTTP client's kept-alive connections.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "platform/hprose/hprose.h"
#include "platform/value/record.h"

namespace hp = tavmira::platform::hprose;
namespace v = tavmira::platform::value;
using tavmira::pub::Result;
using tavmira::pub::Status;
using v::List;
using v::Value;
using namespace std::chrono_literals;

namespace {

// Each test gets a service of its own, so a method that one test adds is not seen by another. The
// number and order of the methods matter: the listings in Calls and Http start with "Fa6{", and
// ValuesBothTransports counts six names.
std::shared_ptr<hp::Service> NewService() {
  auto svc = std::make_shared<hp::Service>();
  svc->Add(v::MakeCallable("Hello",
                           std::function<Result<std::string>(std::string)>(
                               [](std::string n) -> Result<std::string> { return "Hello " + n; })));
  // Takes and returns an untyped Value, so that lists, bytes, dates and nulls can all be sent
  // through one method.
  svc->Add(v::MakeCallable(
      "Echo", std::function<Result<Value>(Value)>([](Value x) -> Result<Value> { return x; })));
  // Returns only a Status. Its text becomes the error reply as it stands: "oops" comes back as
  // Es4"oops"z.
  svc->Add(v::MakeCallable("Fail", std::function<Status(std::string)>([](std::string m) -> Status {
                             return tavmira::pub::FailText(m);
                           })));
  // Both results travel as one list in a single reply: 4 and "x" give a2{5s2"x!"}.
  svc->Add(v::MakeCallable(
      "Pair", std::function<Result<std::tuple<int64_t, std::string>>(int64_t, std::string)>(
                  [](int64_t a, std::string b) -> Result<std::tuple<int64_t, std::string>> {
                    return std::tuple<int64_t, std::string>{a + 1, b + "!"};
                  })));
  auto del = v::MakeCallable(
      "Del", std::function<Result<std::string>(std::string, std::vector<std::string>)>(
                 [](std::string sid, std::vector<std::string> keys) -> Result<std::string> {
                   std::string out = sid + ":";
                   for (auto& k : keys) out += k + ",";
                   return out;
                 }));
  // With this flag the vector parameter collects the arguments left after the first: "sid", "a",
  // "b" fill sid and keys = {a, b} and give "sid:a,b,". With no trailing arguments keys is empty
  // and the result is "sid:".
  del->variadic = true;
  svc->Add(del);
  // Sleeps as long as asked, so that replies come back out of order.
  svc->Add(v::MakeCallable(
      "Sleep", std::function<Result<int64_t>(int64_t)>([](int64_t ms) -> Result<int64_t> {
        // Blocks the thread that runs the call, so a server must run this on a worker to answer
        // other calls meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return ms;
      })));
  return svc;
}

// Feeds request text straight to Handle, without a transport. In that text C starts a call,
// followed by the method name and an optional argument list, and z ends the request; in the
// replies R marks a result and E an error. The upper-case "HELLO" shows that names are matched
// regardless of case.
TEST(Service, Calls) {
  auto svc = NewService();
  // In the echo row with "abc" the reference numbers differ between the two lists of the reply. In
  // the request the argument list is 0, the inner list 1 and "abc" 2, hence r2. The result is
  // written without the argument list around it, so "abc" becomes 1 and the reference r1. The t
  // after the arguments asks for them back, and they follow under A with their own numbering,
  // again r2.
  struct Case {
    std::string req, want;
  } cases[] = {
      {"Cs5\"hello\"a1{s5\"world\"}z", "Rs11\"Hello world\"z"},
      {"Cs5\"HELLO\"a1{s5\"world\"}z", "Rs11\"Hello world\"z"},
      {"Cs5\"hello\"z", "Rs6\"Hello \"z"},  // a missing argument is empty
      {"Cs4\"nope\"z", "Es27\"Can't find this method nope\"z"},
      {"Cs4\"fail\"a1{s4\"oops\"}z", "Es4\"oops\"z"},
      {"Cs4\"pair\"a2{4s1\"x\"}z", "Ra2{5s2\"x!\"}z"},
      {"Cs3\"del\"a3{s3\"sid\"uaub}z", "Rs8\"sid:a,b,\"z"},  // trailing arguments one by one
      {"Cs3\"del\"a1{s3\"sid\"}z", "Rs4\"sid:\"z"},
      {"Cs4\"echo\"a1{a2{s3\"abc\"r2;}}tz", "Ra2{s3\"abc\"r1;}Aa1{a2{s3\"abc\"r2;}}z"},
      {"Cs5\"hello\"a1{ux}Cs4\"nope\"Cs4\"echo\"a1{1}z",
       "Rs7\"Hello x\"Es27\"Can't find this method nope\"R1z"},
      {"Cs4\"echo\"a2{12}z", "Es41\"Echo: wants 1 arguments, got 2\"z"},
  };
  for (const auto& c : cases) {
    std::string got = svc->Handle(c.req);
    // For the call with one argument too many only the E is checked, so the wording of that error
    // is not fixed here. A missing argument is filled in, but a surplus one is an error.
    if (c.want.starts_with("Es41")) {
      EXPECT_TRUE(got.starts_with("E")) << got;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.req;
  }
  // An empty request asks for the method names. They come in the order they were added and in the
  // spelling given to Add, although lookup ignores case.
  EXPECT_EQ(svc->Handle(""), "Fa6{s5\"Hello\"s4\"Echo\"s4\"Fail\"s4\"Pair\"s3\"Del\"s5\"Sleep\"}z");
  EXPECT_EQ(svc->Handle("z"), svc->Handle(""));
  EXPECT_TRUE(svc->Handle("Xyz").starts_with("Es")) << svc->Handle("Xyz");

  // The request below is 99 bytes long: 16 before the text, 80 of text and 3 after it. This
  // service has no method at all, yet the expected error is about size, so the limit counts before
  // the method is looked up.
  hp::Service small(hp::Service::Options{.max_message = 64});
  EXPECT_EQ(small.Handle("Cs4\"echo\"a1{s80\"" + std::string(80, 'x') + "\"}z"),
            "Es25\"hprose: request too large\"z");
}

// Damages a valid request at random and checks that Handle still gives a complete reply, whatever
// the bytes were. The seed request mixes a map, a list, a date, bytes, the t flag and a second
// call, so that the edits reach many paths of the parser.
TEST(Service, MalformedRequestsGetErrorReplies) {
  auto svc = NewService();
  std::string seed = "Cs4\"echo\"a2{m1{s1\"k\"a1{D20200102T030405Z}}b3\"xyz\"}tCs5\"hello\"z";
  // The fixed seed makes mt19937 give the same numbers on each run, so a failing input can be
  // reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; i++) {
    std::string s = seed;
    // Three edits, each replacing or deleting one byte of a fresh copy of the seed. At most three
    // bytes go, so s stays non-empty and the remainder by s.size() is defined.
    for (int e = 0; e < 3; e++) {
      size_t at = rng() % s.size();
      if (rng() % 2)
        s[at] = char(rng() % 256);
      else
        s.erase(at, 1);
    }
    std::string r = svc->Handle(s);
    // Must be fatal: the checks below read r[0] and r.back(), which an empty string does not have.
    ASSERT_FALSE(r.empty());
    // A result is as acceptable as an error, since an edit may leave the request valid, for
    // example by changing a letter inside a string.
    EXPECT_TRUE(r[0] == 'E' || r[0] == 'R' || r[0] == 'F') << r;
    EXPECT_EQ(r.back(), 'z');
  }
}

// Calls HandleHttp directly, without a socket, to check compression, the cross-origin headers and
// the choice by method and path.
TEST(Service, Http) {
  auto svc = NewService();
  hp::HttpRequest req{
      "POST", "/webapi/", {{"Accept-Encoding", "gzip, deflate"}}, "Cs5\"hello\"a1{s5\"world\"}z"};
  auto rep = svc->HandleHttp(req);
  EXPECT_EQ(rep.status, 200u);
  EXPECT_EQ(rep.Get("content-encoding"), "gzip");
  EXPECT_EQ(rep.Get("Access-Control-Allow-Origin"), "*");
  // Inflate and compare.
  std::string plain(256, '\0');
  uLongf n = plain.size();
  z_stream z{};
  // Window bits of 15 plus 16 make zlib accept only the gzip wrapper, so a zlib or raw deflate
  // body labelled "gzip" would fail here.
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(rep.body.data());
  z.avail_in = uInt(rep.body.size());
  z.next_out = reinterpret_cast<Bytef*>(plain.data());
  z.avail_out = uInt(n);
  // The whole body is given at once, so Z_STREAM_END means that the stream is complete, its
  // checksum matched and the text fitted in the 256 bytes of plain.
  ASSERT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts off the unused zero bytes, which would otherwise make the comparison below fail.
  plain.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(plain, "Rs11\"Hello world\"z");

  // A quality of 0 refuses gzip, so the body must come back plain. With an Origin the reply names
  // that origin instead of "*", because browsers do not accept "*" together with credentials.
  req.headers = {{"Accept-Encoding", "gzip;q=0"}, {"Origin", "http://a.example"}};
  rep = svc->HandleHttp(req);
  EXPECT_EQ(rep.body, "Rs11\"Hello world\"z");
  EXPECT_EQ(rep.Get("Access-Control-Allow-Origin"), "http://a.example");
  EXPECT_EQ(rep.Get("Access-Control-Allow-Credentials"), "true");

  // A GET carries no call and gets the list of methods, as an empty request to Handle does.
  rep = svc->HandleHttp({"GET", "/webapi/", {}, ""});
  EXPECT_TRUE(rep.body.starts_with("Fa6{")) << rep.body;
  // A browser's preflight request: the header names it asks for are handed back as the allowed
  // ones.
  rep = svc->HandleHttp({"OPTIONS", "/webapi/", {{"Access-Control-Request-Headers", "x-a"}}, ""});
  EXPECT_EQ(rep.status, 200u);
  EXPECT_EQ(rep.Get("Access-Control-Allow-Headers"), "x-a");
  // Here the path decides and not the method: a POST with an empty body gets the policy too, and
  // not the list of methods.
  for (const char* m : {"GET", "POST"}) {
    rep = svc->HandleHttp({m, "/webapi/crossdomain.xml", {}, ""});
    EXPECT_EQ(rep.body, hp::CrossDomainPolicy());
    EXPECT_EQ(rep.Get("Access-Control-Allow-Origin"), "*");
  }
  EXPECT_TRUE(hp::CrossDomainPolicy().starts_with(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<!DOCTYPE cross-domain-polcy SYSTEM\n\n\t\""));
  EXPECT_TRUE(
      hp::CrossDomainPolicy().ends_with("\t<allow-http-request-headers-from domain=\"*\" "
                                        "headers=\"*\"/>\n\n</cross-domain-policy>\n"));
  EXPECT_EQ(svc->HandleHttp({"PUT", "/webapi/", {}, ""}).status, 403u);
}

// A method learns about its request through CurrentCall and not through a parameter. The three
// ways in are compared: HTTP, a WebSocket message with a context made beforehand, and plain
// Handle, which has none.
TEST(Service, CallsSeeTheirRequest) {
  auto svc = NewService();
  svc->Add(v::MakeCallable("Ctx", std::function<Result<std::string>()>([]() -> Result<std::string> {
                             const hp::CallContext* c = hp::CurrentCall();
                             // Null when the call came through plain Handle, so a method must
                             // check before it reads the request.
                             if (!c) return std::string("none");
                             return c->request.method + " " + c->request.target + " " +
                                    std::string(c->request.Get("X-T")) + " " + c->remote_addr;
                           })));
  // No peer address is passed, so the reply ends with the blank before it: "POST /webapi/x?a=1 t1
  // " is 22 characters long.
  auto rep = svc->HandleHttp({"POST", "/webapi/x?a=1", {{"X-T", "t1"}}, "Cs3\"ctx\"z"});
  EXPECT_EQ(rep.body, "Rs22\"POST /webapi/x?a=1 t1 \"z");
  // The header is stored here as "x-t" and read by the method as "X-T", so Get must ignore case.
  auto ctx = hp::ContextOf({"GET", "/ws/", {{"x-t", "t2"}}, ""}, "1.2.3.4:5");
  // The explicit length of 13, 4 for the id and 9 for the call, keeps the zero bytes; without it
  // the string would end at the first one and be empty.
  auto ws = svc->HandleWebSocketMessage(std::string("\0\0\0\1Cs3\"Ctx\"z", 13), ctx.get());
  ASSERT_TRUE(ws);
  // Skips the 4-byte id that stands before the reply.
  EXPECT_EQ(ws->substr(4), "Rs21\"GET /ws/ t2 1.2.3.4:5\"z");
  EXPECT_EQ(svc->Handle("Cs3\"Ctx\"z"), "Rs4\"none\"z");
  // The context belongs to the running call only; none may be left on this thread afterwards.
  EXPECT_EQ(hp::CurrentCall(), nullptr);
}

// Runs a service from NewService behind a real server for each test. The port is asked from the
// server after the start, so Url can only be used once SetUp has succeeded.
class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = NewService();
    auto s = hp::Server::Start(svc_);
    // A fatal failure here makes gtest skip the test body, so the tests may use server_ without
    // checking it.
    ASSERT_TRUE(s) << s.error().Error_();
    server_ = std::move(*s);
  }
  std::string Url(const char* scheme, const char* path) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }
  std::shared_ptr<hp::Service> svc_;
  // Declared after svc_, so it is destroyed first and the fixture's own reference to the service
  // outlasts the server.
  std::unique_ptr<hp::Server> server_;
};

// Runs the same steps over HTTP and WebSocket, to show that a caller sees the same values, errors
// and closing behaviour on both.
TEST_F(Loopback, ValuesBothTransports) {
  for (const char* scheme : {"http", "ws"}) {
    auto c = hp::Client::New(Url(scheme, scheme[0] == 'h' ? "/webapi/" : "/ws/"));
    ASSERT_TRUE(c) << c.error().Error_();
    auto& cl = **c;
    cl.timeout = 10s;
    // Used twice in the last test value, and itself holding the same text twice, so repeated lists
    // and strings have to survive the trip. The bytes value holds a zero byte, hence its explicit
    // length.
    Value shared(List{Value("x"), Value("x")});
    Value values[] = {Value(std::numeric_limits<int64_t>::max()), Value(-2.5), Value("😀 ok"),
                      Value::FromBytes(std::string("\0\1", 2)),
                      Value(List{shared, shared, Value()})};
    for (const auto& x : values) {
      Value args[] = {x};
      auto r = cl.Invoke("echo", args);
      ASSERT_TRUE(r) << scheme << ": " << r.error().Error_();
      EXPECT_EQ(*r, x) << scheme;
    }
    // The text of the method's error must arrive unchanged, with nothing put before it by the
    // transport.
    Value bad[] = {Value("boom")};
    auto r = cl.Invoke("Fail", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Error_(), "boom");
    auto names = cl.Functions();
    ASSERT_TRUE(names) << names.error().Error_();
    EXPECT_EQ(names->size(), 6u);
    // Parameter types come first, then result types. Because two results are declared, the list
    // a2{2s2"a!"} in the reply is spread into a vector of two values.
    auto pair = cl.Remote("pair", {v::TypeOf<int64_t>(), v::TypeOf<std::string>()},
                          {v::TypeOf<int64_t>(), v::TypeOf<std::string>()});
    Value pargs[] = {Value(1), Value("a")};
    auto pr = pair->Call(pargs);
    ASSERT_TRUE(pr) << pr.error().Error_();
    EXPECT_EQ(*pr, (std::vector<Value>{Value(2), Value("a!")}));
    // The final true marks the last parameter as variadic, so the list {"k1", "k2"} becomes the
    // trailing arguments and the server answers "s:k1,k2,".
    auto del = cl.Remote("Del", {v::TypeOf<std::string>(), v::TypeOf<std::vector<std::string>>()},
                         {v::TypeOf<std::string>()}, true);
    Value dargs[] = {Value("s"), Value(List{Value("k1"), Value("k2")})};
    auto dr = del->Call(dargs);
    ASSERT_TRUE(dr) << dr.error().Error_();
    EXPECT_EQ((*dr)[0], Value("s:k1,k2,"));
    // After Close a call must fail with the closed error. The five values passed next would be too
    // many for Echo, but that is not the error expected, since the call must not get that far.
    cl.Close();
    r = cl.Invoke("echo", values);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(hp::ErrClientClosed));
    EXPECT_EQ(r.error().Error_(), "The Client is already closed");
  }
}

// Fifty calls share one connection and finish in about the reverse order: the first sleeps 200 ms,
// the last 4 ms. Each sleep time is different and is also the result, so a reply given to the
// wrong call shows as a wrong number.
TEST_F(Loopback, ConcurrentWebSocketCallsPairedById) {
  auto c = hp::Client::New(Url("ws", "/ws/"));
  ASSERT_TRUE(c);
  auto cl = *c;
  cl->timeout = 10s;
  std::vector<std::future<Result<Value>>> fs;
  for (int i = 0; i < 50; i++) {
    fs.push_back(std::async(std::launch::async, [cl, i] {
      Value a[] = {Value((50 - i) * 4)};  // the first calls answer last
      return cl->Invoke("sleep", a);
    }));
  }
  for (int i = 0; i < 50; i++) {
    auto r = fs[size_t(i)].get();
    ASSERT_TRUE(r) << r.error().Error_();
    EXPECT_EQ(*r, Value((50 - i) * 4));
  }
}

TEST_F(Loopback, TimeoutAndDroppedConnection) {
  auto c = hp::Client::New(Url("ws", "/ws/"));
  ASSERT_TRUE(c);
  auto cl = *c;
  Value slow[] = {Value(600)};
  // The method sleeps 600 ms, well beyond this call's 100 ms. The limit given here applies to this
  // call alone; the client's own is 10 s.
  auto r = cl->Invoke("sleep", slow, {.timeout = 100ms});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(hp::ErrTimeout));
  // The connection still serves after a time-out; the late reply is dropped.
  Value one[] = {Value(1)};
  // Sent while the 600 ms call still sleeps in the server, and over the same client, so it also
  // shows that the timed-out call does not block the next one.
  auto ok = cl->Invoke("sleep", one, {.timeout = 5s});
  ASSERT_TRUE(ok) << ok.error().Error_();

  auto pending = std::async(std::launch::async, [cl] {
    Value a[] = {Value(800)};
    return cl->Invoke("sleep", a, {.timeout = 10s});
  });
  // Gives the call time to reach the server, so that Stop finds it within its 800 ms sleep.
  std::this_thread::sleep_for(200ms);
  server_->Stop();
  auto lost = pending.get();
  // The call must end because the connection was lost. Its own limit of 10 s is far away, and a
  // time-out would not carry the text looked for below.
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().Error_().find("connection reset by peer"), std::string::npos)
      << lost.error().Error_();
}

TEST(Client, ConnectsOnFirstCall) {
  // No listener behind the address: making the client succeeds, the call fails.
  boost::asio::io_context ioc;
  // Port 0 lets the system choose a free port. Closing the acceptor again leaves an address at
  // which nothing listens, so connecting is refused.
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  uint16_t port = a.local_endpoint().port();
  a.close();
  // With wss and https the failure comes from the TCP connect too, before any TLS handshake could
  // start.
  for (const char* scheme : {"ws", "http", "wss", "https"}) {
    auto c = hp::Client::New(std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/x/");
    ASSERT_TRUE(c) << c.error().Error_();
    auto r = (*c)->Invoke("echo", {}, {.timeout = 5s});
    ASSERT_FALSE(r);
  }
  // A text that is no URL and an unknown scheme are already rejected by New, unlike an address
  // that cannot be reached.
  EXPECT_FALSE(hp::Client::New("not a url"));
  EXPECT_FALSE(hp::Client::New("ftp://127.0.0.1/ws/"));
}

TEST_F(Loopback, RawWebSocketMessages) {
  namespace beast = boost::beast;
  boost::asio::io_context ioc;
  beast::websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).expires_after(10s);
  beast::get_lowest_layer(ws).connect(
      {boost::asio::ip::make_address("127.0.0.1"), server_->Port()});
  ws.handshake("127.0.0.1", "/ws/");
  // The ids are raw bytes such as 0xff, which are not valid UTF-8 and so may not be sent in a text
  // message.
  ws.binary(true);
  // Too short for an id: ignored. Malformed: an error reply with the same id.
  ws.write(boost::asio::buffer(std::string("\0\0", 2)));
  // Id 7, then a list that announces nine items and breaks off. The id can still be read, so the
  // error can be sent back under it.
  std::string bad = std::string("\0\0\0\7", 4) + "Cs4\"echo\"a9{";
  ws.write(boost::asio::buffer(bad));
  // The highest id, all bits set, must come back unchanged.
  std::string good = std::string(4, '\xff') + "Cs5\"hello\"a1{ux}z";
  ws.write(boost::asio::buffer(good));
  beast::flat_buffer buf;
  // Keyed by the raw id bytes, because the two replies may arrive in either order.
  std::map<std::string, std::string> replies;
  for (int i = 0; i < 2; i++) {
    ws.read(buf);
    std::string m = beast::buffers_to_string(buf.cdata());
    // A read appends to the buffer, so without this the second message would be stuck to the
    // first.
    buf.consume(buf.size());
    replies[m.substr(0, 4)] = m.substr(4);
  }
  EXPECT_EQ(replies[std::string("\xff\xff\xff\xff", 4)], "Rs7\"Hello x\"z");
  EXPECT_TRUE(replies[std::string("\0\0\0\7", 4)].starts_with("Es"))
      << replies[std::string("\0\0\0\7", 4)];
  ws.close(beast::websocket::close_code::normal);
}

// A connection on which no read started for the idle time is closed; one that goes on calling
// stays open past it.
TEST(Service, IdleWebSocketConnectionsAreClosed) {
  namespace beast = boost::beast;
  hp::Service::Options o;
  // Short, so that the loop below, 8 rounds of 300 ms or 2.4 s, lasts more than twice the limit
  // while each pause stays under it.
  o.ws_idle_timeout = 1s;
  auto svc = std::make_shared<hp::Service>(o);
  svc->Add(v::MakeCallable("Hello",
                           std::function<Result<std::string>(std::string)>(
                               [](std::string n) -> Result<std::string> { return "Hello " + n; })));
  auto s = hp::Server::Start(svc);
  ASSERT_TRUE(s) << s.error().Error_();
  boost::asio::io_context ioc;
  auto open = [&](beast::websocket::stream<beast::tcp_stream>& ws) {
    beast::get_lowest_layer(ws).expires_after(10s);
    beast::get_lowest_layer(ws).connect({boost::asio::ip::make_address("127.0.0.1"), (*s)->Port()});
    ws.handshake("127.0.0.1", "/ws/");
    ws.binary(true);
  };
  beast::websocket::stream<beast::tcp_stream> busy(ioc), idle(ioc);
  open(busy);
  open(idle);
  auto start = std::chrono::steady_clock::now();
  beast::flat_buffer buf;
  for (int i = 0; i < 8; i++) {
    std::this_thread::sleep_for(300ms);
    // The four id bytes are all equal to i; they differ between rounds but are not checked, since
    // only one call is under way at a time.
    busy.write(boost::asio::buffer(std::string(4, char(i)) + "Cs5\"hello\"a1{ux}z"));
    buf.consume(buf.size());
    busy.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.cdata()).substr(4), "Rs7\"Hello x\"z");
  }
  // Closed by the server long before the client's own 10 s run out.
  beast::error_code ec;
  buf.consume(buf.size());
  // Nothing was sent on this connection after the handshake, so the read can only end by the
  // server closing it, which shows as an error.
  idle.read(buf, ec);
  EXPECT_TRUE(ec);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  busy.close(beast::websocket::close_code::normal);
}

// ---- calls on the I/O thread beside calls on the workers ----

// Calls of Hold wait until the gate opens; the test sees how many wait.
struct Gate {
  std::mutex mu;  // guards waiting and open
  std::condition_variable cv;
  int waiting = 0;
  bool open = false;
  // Counts itself in before waiting, so that WaitFor can tell when a call has really reached the
  // gate. Test and calls wait on the same condition variable for different things, so notify_all
  // is needed: notify_one might wake only a call that cannot go on yet.
  void Pass() {
    std::unique_lock lk(mu);
    waiting++;
    cv.notify_all();
    // The predicate is checked first, so calls that arrive after Open pass straight through.
    cv.wait(lk, [&] { return open; });
    waiting--;
  }
  // Waits for exactly n and gives up with false after 10 s. While the gate is shut the count only
  // grows, so more calls may still arrive after this returns; a test that means "no more than n"
  // must look again later.
  bool WaitFor(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return waiting == n; });
  }
  int Waiting() {
    std::lock_guard lk(mu);
    return waiting;
  }
  // There is no way to shut the gate again: once open, later calls are not held.
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// A WebSocket message of a call: the 4-byte big-endian request id, then the request.
std::string Framed(uint32_t id, const std::string& req) {
  std::string m(4, '\0');
  // Highest byte first: id 258 becomes 0, 0, 1, 2, since 258 >> 8 is 1 and the last byte keeps the
  // low 8 bits.
  for (int i = 0; i < 4; i++) m[size_t(i)] = char(id >> (24 - 8 * i));
  return m + req;
}
// The request id of a reply message; 0 for one too short to hold it.
uint32_t IdOf(std::string_view m) {
  if (m.size() < 4) return 0;
  // Goes through uint8_t because char may be signed: 0xff would otherwise widen to a number with
  // all bits set and spoil the other bytes.
  return uint32_t(uint8_t(m[0])) << 24 | uint32_t(uint8_t(m[1])) << 16 |
         uint32_t(uint8_t(m[2])) << 8 | uint8_t(m[3]);
}

// A raw WebSocket client whose replies are collected by a thread of its own.
class RawWs {
 public:
  // Connects and shakes hands on the calling thread. Both throw on failure, and since reader_ has
  // not started by then, there is no thread left to join.
  explicit RawWs(uint16_t port) : ws_(ioc_) {
    namespace beast = boost::beast;
    beast::get_lowest_layer(ws_).connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("127.0.0.1", "/ws/");
    ws_.binary(true);
    // Started in the constructor's body and not in the initializer list: reader_ is declared
    // before the mutex, the condition variable and the map, which the thread uses at once.
    reader_ = std::thread([this] {
      boost::beast::flat_buffer buf;
      for (;;) {
        boost::beast::error_code ec;
        // Reads without holding mu_, which is taken only to store the outcome; otherwise
        // WaitReplies and Replies would be stuck while no message comes.
        ws_.read(buf, ec);
        std::lock_guard lk(mu_);
        // Any error ends the thread, a closed socket included. Setting ended_ wakes the waiters,
        // which then need not sit out their full time.
        if (ec) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        std::string m = boost::beast::buffers_to_string(buf.cdata());
        buf.consume(buf.size());
        // The min keeps substr within range for a message shorter than an id. Replies with the
        // same id overwrite each other, so replies_.size() counts distinct ids.
        replies_[IdOf(m)] = m.substr(std::min<size_t>(4, m.size()));
        cv_.notify_all();
      }
    });
  }
  // Drop comes first because it makes the blocked read return with an error; without it join could
  // wait for ever.
  ~RawWs() {
    Drop();
    reader_.join();
  }
  void Send(uint32_t id, const std::string& req) {
    ws_.write(boost::asio::buffer(Framed(id, req)));
  }
  // Waits until n replies came (or the connection ended).
  bool WaitReplies(size_t n, std::chrono::milliseconds within = 10s) {
    std::unique_lock lk(mu_);
    // An ended connection stops the wait early, but the result is true only if n replies did
    // arrive.
    return cv_.wait_for(lk, within, [&] { return replies_.size() >= n || ended_; }) &&
           replies_.size() >= n;
  }
  std::map<uint32_t, std::string> Replies() {
    std::lock_guard lk(mu_);
    return replies_;
  }
  // Closes the socket at once, without a close handshake.
  void Drop() {
    // Errors are ignored because this may run twice, once from the test and again from the
    // destructor.
    boost::beast::error_code ig;
    boost::beast::get_lowest_layer(ws_).socket().shutdown(boost::asio::socket_base::shutdown_both,
                                                          ig);
  }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  std::thread reader_;
  std::mutex mu_;  // guards replies_ and ended_
  std::condition_variable cv_;
  std::map<uint32_t, std::string> replies_;
  bool ended_ = false;
};

// Adds and replaces methods while other threads call the service. Each method returns a constant,
// so the number in the reply tells which one answered.
TEST(Service, MethodsAddedWhileServing) {
  hp::Service svc;
  auto konst = [](int64_t k) {
    return std::function<Result<int64_t>()>([k]() -> Result<int64_t> { return k; });
  };
  svc.Add(v::MakeCallable("k", konst(1)), hp::Service::Runs::Inline);
  EXPECT_EQ(svc.Handle("Cs1\"k\"z"), "R1z");
  // "K" takes the place of "k" because names ignore case, and it also changes how the method runs:
  // from inline to the default.
  svc.Add(v::MakeCallable("K", konst(2)));  // replaces it, seen by the next call
  EXPECT_EQ(svc.Handle("Cs1\"k\"z"), "R2z");
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; t++)
    callers.emplace_back([&] {
      while (!stop) EXPECT_EQ(svc.Handle("Cs1\"k\"z"), "R2z");
    });
  for (int i = 0; i < 40; i++) {
    std::string name = "m" + std::to_string(i);
    svc.Add(v::MakeCallable(name, konst(3)));
    // Calls each new method right after adding it, while three threads keep calling k, whose
    // answer must stay 2 throughout.
    EXPECT_EQ(svc.Handle("Cs" + std::to_string(name.size()) + "\"" + name + "\"z"), "R3z");
  }
  stop = true;
  for (auto& t : callers) t.join();
  // One k and the 40 methods m0 to m39; replacing k must not have added a second entry.
  EXPECT_EQ(svc.Names().size(), 41u);
}

// Starts 24 tasks that all block. They can be waiting at once only if each has a thread of its
// own, so a task queued behind a blocked one makes WaitFor run into its 10 s. The later rounds
// start with workers left over from the earlier ones.
TEST(Service, TasksNeverWaitBehindBlockedOnes) {
  hp::Service svc;
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 4; i++) svc.RunAsync([] {});
    svc.WaitIdle();  // leaves workers idle, to be woken by the next tasks
    Gate g;
    for (int i = 0; i < 24; i++) svc.RunAsync([&g] { g.Pass(); });
    EXPECT_TRUE(g.WaitFor(24)) << g.Waiting();
    // Opening must come before WaitIdle, as the blocked tasks would never end. WaitIdle must in
    // turn finish before the round ends, because the tasks hold a reference to g.
    g.Open();
    svc.WaitIdle();
  }
}

// A server with both kinds of method: echo is answered on the I/O thread, while hold and big run
// on workers and stop at the gate. A test can thus keep workers busy for as long as it likes and
// watch what the connection still does.
class Mixed : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = std::make_shared<hp::Service>();
    svc_->Add(v::MakeCallable("echo", std::function<Result<Value>(Value)>(
                                          [](Value x) -> Result<Value> { return x; })),
              hp::Service::Runs::Inline);
    svc_->Add(v::MakeCallable(
        "hold", std::function<Result<int64_t>(int64_t)>([this](int64_t n) -> Result<int64_t> {
          gate_.Pass();
          return n;
        })));
    // A reply of n bytes, after the gate.
    svc_->Add(v::MakeCallable("big", std::function<Result<std::string>(int64_t)>(
                                         [this](int64_t n) -> Result<std::string> {
                                           gate_.Pass();
                                           return std::string(size_t(n), 'b');
                                         })));
    auto s = hp::Server::Start(svc_);
    ASSERT_TRUE(s) << s.error().Error_();
    server_ = std::move(*s);
  }
  // Runs even if a test stopped at a failed ASSERT with calls still held, so the gate is opened
  // before the server is stopped. server_ is null if SetUp failed to start it.
  void TearDown() override {
    gate_.Open();
    if (server_) server_->Stop();
  }
  // An integer as the service writes it.
  static std::string Int(int64_t n) {
    // One digit stands alone, other numbers carry a tag and an end mark: 7 is "7", 10 is "i10;"
    // and -1 is "i-1;".
    return n >= 0 && n <= 9 ? std::to_string(n) : "i" + std::to_string(n) + ";";
  }
  static std::string CallOf(const std::string& name, int64_t arg) {
    return "Cs" + std::to_string(name.size()) + "\"" + name + "\"a1{" + Int(arg) + "}z";
  }
  // Declared first and so destroyed last: the methods held by the service refer to it.
  Gate gate_;
  std::shared_ptr<hp::Service> svc_;
  std::unique_ptr<hp::Server> server_;
};

// One call is held on a worker while nine inline calls, ids 2 to 10, must be answered on the same
// connection.
TEST_F(Mixed, InlineCallsAnswerWhileCallsOnTheWorkersWait) {
  RawWs ws(server_->Port());
  ws.Send(1, CallOf("hold", 1));
  ASSERT_TRUE(gate_.WaitFor(1));
  for (uint32_t id = 2; id <= 10; id++) ws.Send(id, CallOf("echo", id));
  // One request naming both kinds goes to the workers as a whole.
  ws.Send(11, "Cs4\"echo\"a1{7}Cs4\"hold\"a1{8}z");
  ASSERT_TRUE(ws.WaitReplies(9));
  // The second waiter is the hold inside request 11. Its echo has been given no reply of its own,
  // which is why exactly nine replies are expected below.
  ASSERT_TRUE(gate_.WaitFor(2));
  auto got = ws.Replies();
  EXPECT_EQ(got.size(), 9u);
  for (uint32_t id = 2; id <= 10; id++) EXPECT_EQ(got[id], "R" + Int(id) + "z");
  gate_.Open();
  ASSERT_TRUE(ws.WaitReplies(11));
  got = ws.Replies();
  EXPECT_EQ(got[1], "R1z");
  // Both results come in one reply, in the order of the calls.
  EXPECT_EQ(got[11], "R7R8z");
}

// A method that hands its wait over: alone in its request it arms the long wait and returns
// at once (its wake kept here), and runs again after the wake answering 42; in a batch it gets
// no long wait and answers -1 at once.
bool Until(const std::function<bool()>& f) {
  // Polls every 5 ms for up to 10 s, for conditions that have no condition variable to wait on.
  // The last look after the loop catches a condition that came true during the final sleep.
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms))
    if (f()) return true;
  return f();
}

// The method "wait" can run twice for one request: first to arm the long wait, then, after the
// wake, to give the answer. The tests hold the wakes in wakes_ and so decide when, or whether, the
// second run comes.
class Parking : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = std::make_shared<hp::Service>();
    svc_->Add(v::MakeCallable(
        "wait", std::function<Result<int64_t>(int64_t)>([this](int64_t n) -> Result<int64_t> {
          // Must come first: the run after the wake would otherwise arm another wait instead of
          // answering.
          if (hp::WaitEnded()) return 42;
          auto* w = hp::CurrentLongWait();
          if (!w) return -1;
          // The function given to Arm receives the wake and returns what is to be called if the
          // wait is given up, here a mere count.
          w->Arm([this, n](std::function<void()> wake) -> std::function<void()> {
            std::lock_guard lk(mu_);
            // Covers a wake that fires while Arm is still at work, before the give-up function has
            // been returned.
            if (n == 0) {  // a wait that has ended before it began
              wake();
              return [] {};
            }
            wakes_.push_back(std::move(wake));
            return [this] { given_up_++; };
          });
          // Not the answer the caller sees once a wait is armed: the tests expect the 42 of the
          // second run.
          return 0;
        })));
    auto s = hp::Server::Start(svc_);
    ASSERT_TRUE(s) << s.error().Error_();
    server_ = std::move(*s);
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  size_t Parked() {
    std::lock_guard lk(mu_);
    return wakes_.size();
  }
  // Takes the wakes out under the lock but calls them after releasing it, since mu_ is not
  // recursive and a wake may lead back to code that locks it. Parked is 0 afterwards.
  void WakeAll() {
    std::vector<std::function<void()>> w;
    {
      std::lock_guard lk(mu_);
      w.swap(wakes_);
    }
    for (auto& f : w) f();
  }
  static std::string Wait(int64_t n) { return "Cs4\"wait\"a1{" + std::to_string(n) + "}z"; }
  std::mutex mu_;
  std::vector<std::function<void()>> wakes_;
  // Atomic because the count is raised on the server's threads without mu_ being held.
  std::atomic<int> given_up_{0};
  std::shared_ptr<hp::Service> svc_;
  std::unique_ptr<hp::Server> server_;
};

TEST_F(Parking, AWaitHandedOverIsAnsweredOnceItsWakeCame) {
  RawWs ws(server_->Port());
  for (uint32_t id = 1; id <= 10; id++) ws.Send(id, Wait(1));
  ASSERT_TRUE(Until([&] { return Parked() == 10; }));
  // Ten waits are armed and none may be answered yet; in particular the 0 returned by the first
  // run must not go out.
  EXPECT_FALSE(ws.WaitReplies(1, 200ms));
  // A batch gets no long wait; a wait that ended at once is answered at once.
  ws.Send(20, "Cs4\"wait\"a1{1}Cs4\"wait\"a1{1}z");
  ws.Send(21, Wait(0));
  ASSERT_TRUE(ws.WaitReplies(2));
  EXPECT_EQ(ws.Replies()[20], "Ri-1;Ri-1;z");
  EXPECT_EQ(ws.Replies()[21], "Ri42;z");
  WakeAll();
  // The ten waits and the two replies that came earlier, ids 20 and 21.
  ASSERT_TRUE(ws.WaitReplies(12));
  auto got = ws.Replies();
  for (uint32_t id = 1; id <= 10; id++) EXPECT_EQ(got[id], "Ri42;z") << id;
  // A wait that was woken is finished, so its give-up function must not be called as well.
  EXPECT_EQ(given_up_, 0);
}

TEST_F(Parking, AConnectionThatEndsGivesUpItsWaits) {
  {
    RawWs ws(server_->Port());
    for (uint32_t id = 1; id <= 5; id++) ws.Send(id, Wait(1));
    ASSERT_TRUE(Until([&] { return Parked() == 5; }));
    ws.Drop();
  }
  // The server has to notice the dropped connection by itself and call the give-up function once
  // for each of the five waits.
  ASSERT_TRUE(Until([&] { return given_up_ == 5; }));
  // A wake that comes after all does nothing.
  WakeAll();
  // A fresh connection shows that the late wakes did no harm to the service.
  RawWs other(server_->Port());
  other.Send(1, Wait(0));
  ASSERT_TRUE(other.WaitReplies(1));
  EXPECT_EQ(other.Replies()[1], "Ri42;z");
}

TEST_F(Mixed, AtMost64CallsRunPerConnection) {
  RawWs ws(server_->Port());
  for (uint32_t id = 1; id <= 70; id++) ws.Send(id, CallOf("hold", id));
  ws.Send(100, CallOf("echo", 5));
  ASSERT_TRUE(gate_.WaitFor(64)) << gate_.Waiting();
  // The connection reads no further while 64 run: neither a 65th call nor the inline echo.
  EXPECT_FALSE(ws.WaitReplies(1, 200ms));
  // WaitFor returns as soon as the count reaches 64, so a 65th call could still have followed.
  // After the 200 ms above the count is read again to rule that out.
  EXPECT_EQ(gate_.Waiting(), 64);
  // Another connection is served meanwhile.
  RawWs other(server_->Port());
  // The limit is for each connection: this echo is answered although the first connection has 64
  // calls held.
  other.Send(1, CallOf("echo", 9));
  ASSERT_TRUE(other.WaitReplies(1));
  EXPECT_EQ(other.Replies()[1], "R9z");
  gate_.Open();
  // The 70 held calls and the echo. The six calls that had to wait find the gate open and pass at
  // once.
  ASSERT_TRUE(ws.WaitReplies(71));
  auto got = ws.Replies();
  for (uint32_t id = 1; id <= 70; id++) EXPECT_EQ(got[id], "R" + Int(id) + "z");
  EXPECT_EQ(got[100], "R5z");
}

// A peer that sends calls answered inline but reads none of its replies: the connection stops
// being read once 64 replies wait (the peer's sending then stalls on the full sockets) instead
// of the replies piling up in the server; once the peer reads, replies come in order and the
// connection is read again.
TEST_F(Mixed, APeerThatDoesNotReadIsNotReadEither) {
  namespace beast = boost::beast;
  boost::asio::io_context ioc;
  beast::websocket::stream<beast::tcp_stream> ws(ioc);
  auto& sock = beast::get_lowest_layer(ws).socket();
  // Opened by hand so that the buffer sizes can be set before connecting; connect would otherwise
  // open the socket itself, with default buffers.
  sock.open(boost::asio::ip::tcp::v4());
  // Small buffers on the peer's side, so that the server's bound shows against its own.
  sock.set_option(boost::asio::socket_base::receive_buffer_size(64 << 10));
  sock.set_option(boost::asio::socket_base::send_buffer_size(64 << 10));
  sock.set_option(boost::asio::ip::tcp::no_delay(true));
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), server_->Port()});
  ws.handshake("127.0.0.1", "/ws/");
  ws.binary(true);
  // 24 MiB of calls and as much of replies, far beyond the sockets' buffers.
  constexpr uint32_t kCalls = 6000;
  const std::string arg(4 << 10, 'x');
  const std::string call = "Cs4\"echo\"a1{s" + std::to_string(arg.size()) + "\"" + arg + "\"}z";
  std::atomic<uint32_t> sent{0};
  // On a thread of its own, because write blocks once the buffers are full, which is the very
  // state the test waits for.
  std::thread sender([&] {
    for (uint32_t id = 1; id <= kCalls; id++) {
      beast::error_code ec;
      ws.write(boost::asio::buffer(Framed(id, call)), ec);
      if (ec) return;
      // Raised only after a write has returned, so it stands still while the sender is blocked.
      sent = id;
    }
  });
  // The shutdown makes a blocked write fail, so the sender can be joined. It must be called on
  // each way out, since destroying a thread that was not joined ends the program.
  auto stop = [&] {
    beast::error_code ig;
    sock.shutdown(boost::asio::socket_base::shutdown_both, ig);
    sender.join();
  };
  // Until the sending stalls.
  for (uint32_t last = ~0u; sent.load() != last && sent.load() < kCalls;) {
    last = sent.load();
    std::this_thread::sleep_for(300ms);
  }
  const uint32_t stalled = sent.load();
  // A server that kept reading would take all 6000 calls; fewer than 3000 shows that it stopped.
  EXPECT_LT(stalled, kCalls / 2);
  const std::string want = "Rs" + std::to_string(arg.size()) + "\"" + arg + "\"z";
  beast::flat_buffer buf;
  for (uint32_t got = 0; got < 500; got++) {
    beast::error_code ec;
    buf.consume(buf.size());
    ws.read(buf, ec);
    std::string r = beast::buffers_to_string(buf.cdata());
    uint32_t id = IdOf(r);
    // The order of the conditions matters: a message too short for an id gives 0, which is never
    // got + 1, so compare is not reached with a start beyond the end.
    if (ec || id != got + 1 || r.compare(4, std::string::npos, want) != 0) {
      stop();
      FAIL() << "reply " << got + 1 << ": " << (ec ? ec.message() : "id " + std::to_string(id));
    }
  }
  // The 500 replies read, about 2 MB, make room again, so the sender must get past the point where
  // it stalled.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       sent.load() <= stalled && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_GT(sent.load(), stalled);
  stop();
}

TEST_F(Mixed, ReplyBatchCutByADroppedConnection) {
  {
    RawWs ws(server_->Port());
    // Forty replies of 256 KiB make 10 MiB, so the replies are unlikely to be written in full
    // before the peer leaves.
    for (uint32_t id = 1; id <= 40; id++) ws.Send(id, CallOf("big", 1 << 18));
    ASSERT_TRUE(gate_.WaitFor(40));
    // The replies become ready together and queue behind each other; the peer leaves while
    // they are being written.
    gate_.Open();
    // The result is not needed: this only waits until writing has begun.
    ws.WaitReplies(1);
    ws.Drop();
  }
  svc_->WaitIdle();
  // The service and the listener go on serving.
  RawWs ws(server_->Port());
  ws.Send(1, CallOf("echo", 3));
  ASSERT_TRUE(ws.WaitReplies(1));
  EXPECT_EQ(ws.Replies()[1], "R3z");
  auto c = hp::Client::New("http://127.0.0.1:" + std::to_string(server_->Port()) + "/webapi/");
  ASSERT_TRUE(c);
  Value a[] = {Value(4)};
  auto r = (*c)->Invoke("echo", a, {.timeout = 10s});
  ASSERT_TRUE(r) << r.error().Error_();
  EXPECT_EQ(*r, Value(4));
  Value h[] = {Value(6)};
  // Passes straight through, because the gate was opened above; it shows that the workers still
  // take calls.
  r = (*c)->Invoke("hold", h, {.timeout = 10s});
  ASSERT_TRUE(r) << r.error().Error_();
  EXPECT_EQ(*r, Value(6));
}

// ---- the HTTP client's kept-alive connections ----

// An HTTP server on loopback that counts the connections it accepts and those that ended, and
// answers each POST with the reply of svc in the way its mode says.
class CountingHttp {
 public:
  enum class Mode {
    KeepAlive,  // keeps every connection open
    Close,      // says "Connection: close" after each reply, yet closes only when stopped
    CloseIdle,  // closes a connection idle for 100 ms without a word
    Silent,     // reads requests and never answers
  };
  CountingHttp(std::shared_ptr<hp::Service> svc, Mode mode, uint16_t port = 0)
      : svc_(std::move(svc)), mode_(mode) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(ep.protocol());
    // Set before bind, so that a new server can take the port of one that has just gone, as
    // ServerRestartedOnTheSamePort does.
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Must precede the thread: run returns at once when the I/O context has no work.
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // The connections still open close with the I/O context.
  ~CountingHttp() {
    ioc_.stop();
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/webapi/"; }
  int Accepted() const { return accepted_; }
  bool WaitEnded(int n) {
    for (auto until = std::chrono::steady_clock::now() + 10s; ended_ < n;) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  // One accepted connection. Its handlers hold the only references to it, except in lingering_, so
  // when a read or write fails and its handler returns, the session is freed and the socket
  // closes.
  struct Session : std::enable_shared_from_this<Session> {
    Session(CountingHttp& srv, boost::asio::ip::tcp::socket s) : srv(srv), stream(std::move(s)) {}
    void Read() {
      namespace http = boost::beast::http;
      // Parsing needs an empty message; the previous request's headers and body would otherwise
      // still be in it.
      req = {};
      // When the 100 ms run out, the stream closes its socket and the pending read ends with an
      // error, so the session counts as ended.
      if (srv.mode_ == Mode::CloseIdle)
        stream.expires_after(100ms);
      else
        stream.expires_never();
      http::async_read(stream, buf, req, [self = shared_from_this()](auto ec, size_t) {
        if (ec) {
          self->srv.ended_++;
          return;
        }
        // Reads on instead of answering, so that the client's closing is noticed and counted.
        if (self->srv.mode_ == Mode::Silent) return self->Read();
        // Held by a shared pointer because the message must live until the asynchronous write has
        // finished.
        auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, 11);
        res->set(http::field::content_type, "application/hprose");
        // Runs on the only I/O thread, so while Sleep is at work the server neither reads nor
        // accepts anything else.
        res->body() = self->srv.svc_->Handle(self->req.body());
        res->keep_alive(self->srv.mode_ != Mode::Close);
        // Sets Content-Length, by which the client finds the end of the reply on a connection that
        // stays open.
        res->prepare_payload();
        http::async_write(self->stream, *res, [self, res](auto ec, size_t) {
          if (ec) return;
          if (res->keep_alive()) return self->Read();
          // Left open and unread: a client that sent on it would wait in vain.
          self->srv.lingering_.push_back(self);
        });
      });
    }
    CountingHttp& srv;
    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buf;
    boost::beast::http::request<boost::beast::http::string_body> req;
  };
  void Accept() {
    acceptor_.async_accept([this](boost::beast::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      accepted_++;
      // The pending read keeps the session alive after this pointer is gone.
      std::make_shared<Session>(*this, std::move(s))->Read();
      Accept();
    });
  }

  std::shared_ptr<hp::Service> svc_;
  Mode mode_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  // Declared after ioc_, so these sessions and their sockets are destroyed before the context they
  // belong to.
  std::vector<std::shared_ptr<Session>> lingering_;  // on the I/O thread
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> ended_{0};
  std::thread thread_;
};

TEST(HttpClient, KeptAliveConnections) {
  using Mode = CountingHttp::Mode;
  // In the second case the server leaves the socket open, so only the "Connection: close" header
  // tells the client not to use it again. In the third each pause of 400 ms outlasts the server's
  // 100 ms, so each of the four calls needs a new connection and must not fail on the old one.
  struct Case {
    const char* name;
    Mode mode;
    int calls;
    std::chrono::milliseconds pause;  // between calls
    int connections;                  // the server accepts
  } cases[] = {
      {"kept alive", Mode::KeepAlive, 50, 0ms, 1},
      {"closed after each reply", Mode::Close, 10, 0ms, 10},
      {"closed when idle", Mode::CloseIdle, 4, 400ms, 4},
  };
  for (const auto& tc : cases) {
    // A new server for each case, so its count starts at 0.
    CountingHttp srv(NewService(), tc.mode);
    auto c = hp::Client::New(srv.Url());
    ASSERT_TRUE(c) << c.error().Error_();
    for (int i = 0; i < tc.calls; i++) {
      if (i > 0) std::this_thread::sleep_for(tc.pause);
      Value a[] = {Value(i)};
      auto r = (*c)->Invoke("echo", a, {.timeout = 10s});
      ASSERT_TRUE(r) << tc.name << ", call " << i << ": " << r.error().Error_();
      EXPECT_EQ(*r, Value(i)) << tc.name;
    }
    EXPECT_EQ(srv.Accepted(), tc.connections) << tc.name;
  }
}

// Each call in flight has a connection of its own; they are kept for the next calls, and Close
// closes them.
TEST(HttpClient, CallsFromFourThreadsThenClose) {
  CountingHttp srv(NewService(), CountingHttp::Mode::KeepAlive);
  auto c = hp::Client::New(srv.Url());
  ASSERT_TRUE(c) << c.error().Error_();
  auto cl = *c;
  std::vector<std::future<std::string>> fs;  // the first error of each thread
  for (int t = 0; t < 4; t++)
    fs.push_back(std::async(std::launch::async, [cl, t] {
      for (int i = 0; i < 50; i++) {
        // Different for each call, for example 2007 for call 7 of thread 2, so that a reply given
        // to another thread is recognized.
        Value a[] = {Value(t * 1000 + i)};
        auto r = cl->Invoke("echo", a, {.timeout = 10s});
        if (!r) return r.error().Error_();
        if (!(*r == a[0])) return "wrong reply to call " + std::to_string(i);
      }
      return std::string();
    }));
  for (auto& f : fs) EXPECT_EQ(f.get(), "");
  EXPECT_GE(srv.Accepted(), 1);
  // At most four calls are under way at a time, so 200 calls need no more than four connections if
  // these are reused.
  EXPECT_LE(srv.Accepted(), 4);
  cl->Close();
  // The server sees its connections end, which shows that Close did not merely mark the client as
  // closed.
  EXPECT_TRUE(srv.WaitEnded(srv.Accepted()));
  Value a[] = {Value(1)};
  auto r = cl->Invoke("echo", a, {.timeout = 10s});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(hp::ErrClientClosed)) << r.error().Error_();
}

TEST(HttpClient, TimedOutConnectionsAreNotKept) {
  Value one[] = {Value(1)};
  {
    CountingHttp srv(NewService(), CountingHttp::Mode::Silent);
    auto c = hp::Client::New(srv.Url());
    ASSERT_TRUE(c) << c.error().Error_();
    for (int i = 1; i <= 2; i++) {
      auto start = std::chrono::steady_clock::now();
      auto r = (*c)->Invoke("echo", one, {.timeout = 200ms});
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(hp::ErrTimeout)) << r.error().Error_();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
      // One more connection for each call: the one whose call timed out must not be used again.
      EXPECT_EQ(srv.Accepted(), i);
    }
  }
  // A reply that comes after its call timed out is never read as the next call's reply.
  CountingHttp srv(NewService(), CountingHttp::Mode::KeepAlive);
  auto c = hp::Client::New(srv.Url());
  ASSERT_TRUE(c) << c.error().Error_();
  auto r = (*c)->Invoke("echo", one, {.timeout = 10s});
  ASSERT_TRUE(r) << r.error().Error_();
  Value slow[] = {Value(300)};
  // Sleep takes 300 ms and the call gives up after 100 ms, so its reply is still to come when the
  // next call starts.
  r = (*c)->Invoke("sleep", slow, {.timeout = 100ms});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(hp::ErrTimeout)) << r.error().Error_();
  Value two[] = {Value(2)};
  r = (*c)->Invoke("echo", two, {.timeout = 10s});
  ASSERT_TRUE(r) << r.error().Error_();
  EXPECT_EQ(*r, Value(2));
  // The first connection served the echo and then the sleep; the call after the time-out had to
  // open the second.
  EXPECT_EQ(srv.Accepted(), 2);
}

// The kept connection to a server that went away is not used; a call while none listens fails
// connecting, and the next server on the same port is connected to again.
TEST(HttpClient, ServerRestartedOnTheSamePort) {
  // An optional lets the server be destroyed and built again in place; it holds a thread and
  // running handlers that point to it, so it could not be moved.
  std::optional<CountingHttp> srv(std::in_place, NewService(), CountingHttp::Mode::KeepAlive);
  const uint16_t port = srv->Port();
  const std::string url = srv->Url();
  auto c = hp::Client::New(url);
  ASSERT_TRUE(c) << c.error().Error_();
  Value one[] = {Value(1)};
  auto r = (*c)->Invoke("echo", one, {.timeout = 10s});
  ASSERT_TRUE(r) << r.error().Error_();
  srv.reset();
  r = (*c)->Invoke("echo", one, {.timeout = 10s});
  ASSERT_FALSE(r);
  // The error must come from connecting, not from sending on the kept connection, whose server is
  // gone.
  EXPECT_TRUE(r.error().Error_().starts_with("hprose: http connect " + url + ": "))
      << r.error().Error_();
  srv.emplace(NewService(), CountingHttp::Mode::KeepAlive, port);
  for (int i = 0; i < 3; i++) {
    r = (*c)->Invoke("echo", one, {.timeout = 10s});
    ASSERT_TRUE(r) << r.error().Error_();
  }
  // The three calls share one connection to the new server.
  EXPECT_EQ(srv->Accepted(), 1);
}

}  // namespace
