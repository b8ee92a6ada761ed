// The reverse link between our two ends over a real HTTP server on loopback: the window, late
// replies, a dropped link, refused requests; and the npm hprose codec with npm ws as an
// independent dialling side.
#include "rpc/rpc.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <set>
#include <thread>

#include "log/log.h"
#include "platform/value/record.h"
#include "pub/format.h"
#include "tests/common/helpers.h"
#include "tests/common/log_capture.h"

namespace tavmira::rpc {
namespace {

using namespace std::chrono_literals;
namespace ph = platform::http;
namespace hp = platform::hprose;
using platform::value::Value;

using Capture = tests::LogCapture;
inline std::shared_ptr<Capture> Logs() { return tests::CapturedLogs(); }

template <class F>
bool Eventually(F f, std::chrono::milliseconds within = 5s) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// The accepting node: "/rws/" on a server of its own; the default hook runs every link.
struct Acceptor {
  ph::ServeMux mux;
  std::unique_ptr<ph::Server> server;
  std::shared_ptr<ph::Listener> listener;
  std::jthread serving;
  std::mutex mu;  // guards clients, sids and hookError
  std::vector<std::shared_ptr<RevWsClient>> clients;
  std::vector<std::string> sids;
  std::string hookError;
  RevRpcLinkServer link{[this](const ph::Request& r, std::shared_ptr<RevWsClient> c) -> Status {
    std::lock_guard g(mu);
    sids.push_back(std::string(r.Header.Get("sid").value_or("")));
    if (!hookError.empty()) return pub::FailText(hookError);
    c->UseService(std::make_shared<api::WebApiStub>());
    clients.push_back(c);
    return {};
  }};

  Acceptor() {
    Logs();
    EXPECT_TRUE(mux.Handle(
        "/rws/", [this](ph::ResponseWriter& w, ph::Request& r) { link.ServeHTTP(w, r); }));
    server = std::make_unique<ph::Server>(
        [this](ph::ResponseWriter& w, ph::Request& r) { mux.ServeHTTP(w, r); });
    auto l = ph::Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l);
    listener = *l;
    serving = std::jthread([this] { (void)server->Serve(listener); });
  }
  ~Acceptor() {
    listener->Close();
    serving.join();
    server->Shutdown();
  }
  std::string Url() const { return pub::Sprintf("ws://127.0.0.1:%d/rws/", int(listener->Port())); }
  std::shared_ptr<RevWsClient> Client(size_t i) {
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard g(mu);
      return clients.size() > i;
    }));
    std::lock_guard g(mu);
    return clients.size() > i ? clients[i] : nullptr;
  }
};

// Blocks each call until its key is let go.
struct Gate {
  std::mutex mu;  // guards open and started
  std::condition_variable cv;
  std::set<std::string> open;
  int started = 0;
  void Let(const std::string& k) {
    std::lock_guard g(mu);
    open.insert(k);
    cv.notify_all();
  }
  int Started() {
    std::lock_guard g(mu);
    return started;
  }
};

// The calls of the dialling side run on tasks of their own: they share the gate.
WebApi DialApi(const std::shared_ptr<Gate>& gate) {
  WebApi api;
  api.push_back(platform::value::MakeCallable(
      "Echo", std::function<Result<Value>(Value)>([](Value v) -> Result<Value> { return v; })));
  api.push_back(platform::value::MakeCallable(
      "Block",
      std::function<Result<std::string>(std::string)>([gate](std::string k) -> Result<std::string> {
        std::unique_lock g(gate->mu);
        gate->started++;
        gate->cv.wait(g, [&] { return gate->open.count(k) > 0; });
        return k;
      })));
  return api;
}

struct Dialer {
  std::shared_ptr<Gate> gatep = std::make_shared<Gate>();
  Gate& gate = *gatep;
  std::shared_ptr<RevWsService> svc;
  std::atomic<int> closed{0};
  Status Start(const std::string& url, const std::string& sid = "sid-1", size_t window = kWindow) {
    svc = RevWsService::NewRevWsService({url});
    svc->Publish(DialApi(gatep));
    svc->SetMaxConcurrentRequests(window);
    return svc->Start(
        [sid](std::vector<hp::Header>& h) {
          h.push_back({"sid", sid});
        },
        [this] { closed++; });
  }
  ~Dialer() {
    for (const char* k : {"k", "k2", "late", "w", "never"}) gate.Let(k);
    if (svc && !svc->Closed()) {
      svc->Close();
      Eventually([&] { return closed > 0; }, 2s);
    }
  }
};

Result<Value> Call(RevWsClient& c, const std::string& name, Value arg,
                   std::chrono::milliseconds timeout = 20s) {
  hp::CallOptions o;
  o.timeout = timeout;
  return c.Client()->Invoke(name, std::span<const Value>(&arg, 1), o);
}

TEST(RevLink, CallsTheWindowAndTheSessionHeader) {
  Acceptor a;
  Dialer d;
  ASSERT_TRUE(d.Start(a.Url(), "the-sid"));
  auto c = a.Client(0);
  ASSERT_TRUE(c);
  {
    std::lock_guard g(a.mu);
    EXPECT_EQ(a.sids, std::vector<std::string>{"the-sid"});
  }
  auto r = Call(*c, "Echo", Value("x"));
  ASSERT_TRUE(r) << r.error().Error_();
  EXPECT_EQ(r->AsText(), "x");
  // Eleven calls at once: ten go out, the eleventh waits for a place.
  std::vector<std::jthread> calls;
  std::atomic<int> ok{0};
  for (int i = 0; i < 11; i++)
    calls.emplace_back([&] {
      if (Call(*c, "Block", Value("w"))) ok++;
    });
  ASSERT_TRUE(Eventually([&] { return d.gate.Started() == 10; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(d.gate.Started(), 10);
  EXPECT_EQ(c->InFlight(), 10u);
  d.gate.Let("w");
  calls.clear();
  EXPECT_EQ(ok, 11);
  EXPECT_EQ(d.gate.Started(), 11);
  EXPECT_EQ(c->InFlight(), 0u);
}

TEST(RevLink, ALateReplyFreesNoSecondPlace) {
  Acceptor a;
  Dialer d;
  // The dialling side takes more at once here, so that only the accepting window counts.
  ASSERT_TRUE(d.Start(a.Url(), "sid", 20));
  auto c = a.Client(0);
  ASSERT_TRUE(c);
  auto late = Call(*c, "Block", Value("late"), 300ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Error_(), "timeout");
  EXPECT_EQ(c->InFlight(), 0u);
  std::vector<std::jthread> calls;
  for (int i = 0; i < 10; i++) calls.emplace_back([&] { (void)Call(*c, "Block", Value("k")); });
  ASSERT_TRUE(Eventually([&] { return d.gate.Started() == 11; }));
  EXPECT_EQ(c->InFlight(), 10u);
  calls.emplace_back([&] { (void)Call(*c, "Block", Value("k2")); });
  // The late reply arrives and is dropped: the twelfth call still waits.
  d.gate.Let("late");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(d.gate.Started(), 11);
  EXPECT_EQ(c->InFlight(), 10u);
  d.gate.Let("k");
  ASSERT_TRUE(Eventually([&] { return d.gate.Started() == 12; }));
  d.gate.Let("k2");
  calls.clear();
  EXPECT_EQ(c->InFlight(), 0u);
}

TEST(RevLink, TheDiallingSideRunsAtMostItsWindow) {
  Acceptor a;
  Dialer d;
  ASSERT_TRUE(d.Start(a.Url(), "sid", 2));
  auto c = a.Client(0);
  ASSERT_TRUE(c);
  std::vector<std::jthread> calls;
  for (int i = 0; i < 3; i++) calls.emplace_back([&] { (void)Call(*c, "Block", Value("k")); });
  // Three requests are out; the dialling side reads the third once a call has ended.
  ASSERT_TRUE(Eventually([&] { return c->InFlight() == 3 && d.gate.Started() == 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(d.gate.Started(), 2);
  d.gate.Let("k");
  calls.clear();
  EXPECT_EQ(d.gate.Started(), 3);
}

TEST(RevLink, ADroppedLinkFailsWaitingAndLaterCalls) {
  Acceptor a;
  Dialer d;
  ASSERT_TRUE(d.Start(a.Url()));
  auto c = a.Client(0);
  ASSERT_TRUE(c);
  Result<Value> waiting = Value();
  std::jthread t([&] { waiting = Call(*c, "Block", Value("never")); });
  ASSERT_TRUE(Eventually([&] { return d.gate.Started() == 1; }));
  d.svc->Close();
  t.join();
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(api::IsDisconnect(waiting.error())) << waiting.error().Error_();
  EXPECT_TRUE(Eventually([&] { return d.closed == 1; }));
  auto later = Call(*c, "Echo", Value(1));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Error_(), "The Client is already closed");
  EXPECT_TRUE(c->Closed());
  d.gate.Let("never");
}

// A dialling side written by hand on a socket: the handshake, then messages read one by one.
struct RawDialer {
  int fd = -1;
  explicit RawDialer(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;  // so that the accepting side's writes stall at once
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req =
        "GET /rws/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "sid: raw\r\n\r\n";
    EXPECT_TRUE(Send(req));
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::recv(fd, &c, 1, 0) != 1) break;
      head += c;
    }
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  }
  ~RawDialer() { ::close(fd); }
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(size_t(n));
    }
    return true;
  }
  bool Read(std::string& out, size_t n) {
    out.resize(n);
    for (size_t got = 0; got < n;) {
      ssize_t k = ::recv(fd, out.data() + got, n - got, 0);
      if (k <= 0) return false;
      got += size_t(k);
    }
    return true;
  }
  // The next whole message, fragments joined; nullopt once the stream ends.
  std::optional<std::string> Message() {
    std::string msg, h, ext, part;
    for (;;) {
      if (!Read(h, 2)) return std::nullopt;
      uint64_t len = uint8_t(h[1]) & 0x7F;
      if (len >= 126) {
        if (!Read(ext, len == 126 ? 2 : 8)) return std::nullopt;
        len = 0;
        for (char b : ext) len = len << 8 | uint8_t(b);
      }
      if (!Read(part, size_t(len))) return std::nullopt;
      if ((uint8_t(h[0]) & 0x0F) >= 8) continue;  // control frames
      msg += part;
      if (uint8_t(h[0]) & 0x80) return msg;
    }
  }
  // One masked binary message (mask zero).
  bool Reply(std::string_view payload) {
    std::string f{char(0x82)};
    if (payload.size() < 126) {
      f += char(0x80 | payload.size());
    } else {
      f += char(0x80 | 126);
      f += char(payload.size() >> 8);
      f += char(payload.size());
    }
    f += std::string(4, '\0');
    f += payload;
    return Send(f);
  }
};

// Calls that gave up while the dialling side did not read take their requests off the
// queue: the queue holds no more than the window, however many calls time out.
TEST(RevLink, RequestsOfCallsThatTimedOutAreNotQueued) {
  Acceptor a;
  RawDialer d(a.listener->Port());
  auto c = a.Client(0);
  ASSERT_TRUE(c);
  const int calls = 32;
  for (int i = 0; i < calls; i++) {
    auto r = c->sendAndReceive(std::string(1 << 20, 'x'), 20ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Error_(), "timeout");
  }
  EXPECT_EQ(c->InFlight(), 0u);
  // Now the dialler reads, and answers the first small request it sees.
  int big = 0;
  std::jthread reader([&] {
    while (auto m = d.Message()) {
      if (m->size() > 4 + (1 << 19)) {
        big++;
        continue;
      }
      d.Reply(m->substr(0, 4) + "done");
      return;
    }
  });
  auto last = c->sendAndReceive("last", 30s);
  ASSERT_TRUE(last) << last.error().Error_();
  EXPECT_EQ(*last, "done");
  reader.join();
  // Only what the socket had taken before the dialler stopped reading.
  EXPECT_LT(big, calls / 2);
  c->Close();
}

// The dialling side reads no further while its replies wait to be written: an accepting side
// that sends calls and reads no reply must not make it queue replies without bound.
TEST(RevLink, TheDiallingSideStopsReadingWhileRepliesWait) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  using tcp = asio::ip::tcp;
  asio::io_context ioc;
  tcp::acceptor acc(ioc);
  acc.open(tcp::v4());
  acc.set_option(asio::socket_base::receive_buffer_size(4096));
  acc.bind({asio::ip::address_v4::loopback(), 0});
  acc.listen();
  const int requests = 64;
  std::atomic<int> ran{0};
  WebApi api{platform::value::MakeCallable(
      "Big", std::function<Result<std::string>()>([&]() -> Result<std::string> {
        ran++;
        return std::string(1 << 20, 'y');
      }))};
  std::atomic<bool> readReplies{false};
  int replies = 0;
  std::jthread acceptor([&] {
    tcp::socket s(ioc);
    acc.accept(s);
    websocket::stream<tcp::socket> ws(std::move(s));
    ws.accept();
    ws.binary(true);
    for (int i = 1; i <= requests; i++) {
      std::string m(4, '\0');
      m[3] = char(i);
      m += "Cs3\"Big\"z";
      ws.write(asio::buffer(m));
    }
    while (!readReplies) std::this_thread::sleep_for(5ms);
    boost::beast::flat_buffer b;
    for (; replies < requests; replies++) {
      boost::system::error_code ec;
      ws.read(b, ec);
      if (ec) break;
      b.consume(b.size());
    }
  });
  auto svc = RevWsService::NewRevWsService(
      {pub::Sprintf("ws://127.0.0.1:%d/rws/", int(acc.local_endpoint().port()))});
  svc->Publish(api);
  ASSERT_TRUE(svc->Start(nullptr, nullptr));
  // Give it the time to run every call, were it to read them all.
  EXPECT_FALSE(Eventually([&] { return ran == requests; }, 1s));
  EXPECT_LT(ran, requests / 2);
  readReplies = true;
  acceptor.join();
  EXPECT_EQ(replies, requests);
  EXPECT_EQ(ran, requests);
  svc->Close();
}

TEST(RevLink, RefusedRequestsAndLinks) {
  Acceptor a;
  std::string base = pub::Sprintf("http://127.0.0.1:%d/rws/", int(a.listener->Port()));
  // A GET without upgrade gets an empty answer.
  auto g = ph::Get(base);
  ASSERT_TRUE(g) << g.error().Error_();
  EXPECT_EQ(g->Status, 200);
  EXPECT_EQ(g->Body, "");
  if (!tests::FindTool("curl").empty()) {
    for (const char* m : {"POST", "OPTIONS"}) {
      auto r = tests::RunCommand(std::string("curl -s -w ' %{http_code}' -X ") + m + " " + base);
      EXPECT_EQ(r.output, " 200") << m;
    }
  }
  // A link the hook refuses is closed right after the upgrade.
  {
    std::lock_guard l(a.mu);
    a.hookError = "[net]auth fail";
  }
  Dialer d;
  ASSERT_TRUE(d.Start(a.Url()));
  EXPECT_TRUE(Eventually([&] { return d.closed == 1; }));
  EXPECT_TRUE(Logs()->Has("[rpc]service.onRClientCreate auth fail close [net]auth fail"));
  // A dial to a closed port fails at once.
  Dialer none;
  auto s = none.Start(pub::Sprintf("ws://127.0.0.1:%d/rws/", int(tests::FreePort())));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Error_().find("dial"), std::string::npos) << s.error().Error_();
  EXPECT_EQ(none.closed, 0);
}

TEST(RevLink, TheNpmPeerDials) {
  if (std::string why = tests::NodePeerMissing(); !why.empty()) GTEST_SKIP() << why;
  Acceptor a;
  tests::NodeProcess peer(
      {tests::SourceDir() + "/src/rpc/testdata/rws_peer.js", a.Url(), "peer-sid"});
  auto c = a.Client(0);
  ASSERT_TRUE(c) << peer.ReadUntil("closed", 1s);
  {
    std::lock_guard g(a.mu);
    EXPECT_EQ(a.sids, std::vector<std::string>{"peer-sid"});
  }
  auto r = Call(*c, "Echo", Value("hello"));
  ASSERT_TRUE(r) << r.error().Error_();
  EXPECT_EQ(r->AsText(), "hello");
  // Ten calls at once over the link.
  std::vector<std::jthread> calls;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; i++)
    calls.emplace_back([&, i] {
      Value args[] = {Value(int64_t(i)), Value(int64_t(100))};
      auto s = c->Client()->Invoke("Add", args);
      if (s && s->AsInt() == i + 100) ok++;
    });
  calls.clear();
  EXPECT_EQ(ok, 10);
  auto first = peer.WaitLine("firstid ", 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "00000001");
  c->Close();
  EXPECT_NE(peer.ReadUntil("closed", 5s).find("closed"), std::string::npos) << peer.Output();
}

}  // namespace
}  // namespace tavmira::rpc
