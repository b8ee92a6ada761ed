// Transports on Boost.Beast: the HTTP and WebSocket clients (plain or over TLS, with the peer's
// certificate and host name verified), the WebSocket session driver and the standalone
// listener.
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/hprose/dispatch.h"
#include "platform/hprose/hprose.h"
#include "platform/hprose/websocket.h"
#include "platform/iopoll/iopoll.h"

namespace tavmira::platform::hprose {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kUserAgent = "tavmira-hprose";

struct Endpoint {
  std::string url;
  std::string host;  // for resolving (no brackets)
  std::string port;
  std::string host_header;
  std::string target;
  bool tls = false;  // "https" / "wss"
};

Result<Endpoint> ParseEndpoint(std::string_view url, std::string_view want) {
  auto u = boost::urls::parse_uri(url);
  if (!u)
    return pub::FailText(fmt::format("hprose: invalid URL \"{}\": {}", url, u.error().message()));
  std::string scheme(u->scheme());
  for (auto& c : scheme) c = char(std::tolower(uint8_t(c)));
  Endpoint ep;
  ep.tls = scheme == std::string(want) + "s";
  if (scheme != want && !ep.tls)
    return pub::FailText(fmt::format("hprose: URL \"{}\" is not {}", url, want));
  ep.url = std::string(url);
  ep.host = std::string(u->host_address());
  if (ep.host.empty()) return pub::FailText(fmt::format("hprose: URL \"{}\" has no host", url));
  ep.port = u->has_port() ? std::string(u->port()) : ep.tls ? "443" : "80";
  ep.host_header = std::string(u->encoded_host_and_port());
  ep.target = std::string(u->encoded_path());
  if (ep.target.empty()) ep.target = "/";
  if (u->has_query()) ep.target += "?" + std::string(u->encoded_query());
  return ep;
}

// ---- TLS of the clients ----

// A client context that verifies the peer against the system's trust store: OpenSSL's default
// paths, which SSL_CERT_FILE and SSL_CERT_DIR override (read when the transport is made).
Result<std::shared_ptr<ssl::context>> NewTlsContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (!ec) ctx->set_default_verify_paths(ec);
  if (!ec) ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return pub::FailText(fmt::format("hprose: tls trust store: {}", ec.message()));
  return ctx;
}

// Names the server for SNI and has OpenSSL check its certificate for the host: the name, or
// the address when the host is an IP literal (which SNI does not carry).
bool PrepareTls(SSL* ssl, const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

// The handshake's failure in words: why the certificate was refused when it was.
std::string TlsFailure(SSL* ssl, const beast::error_code& ec) {
  long v = SSL_get_verify_result(ssl);
  if (v != X509_V_OK)
    return fmt::format("tls: certificate verify failed: {}", X509_verify_cert_error_string(v));
  return "tls: " + ec.message();
}

std::optional<std::string> Gunzip(std::string_view in, size_t max) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 32) != Z_OK) return std::nullopt;
  std::string out;
  char chunk[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(chunk, sizeof chunk - z.avail_out);
    if (out.size() > max) {
      rc = Z_DATA_ERROR;
      break;
    }
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// ---- HTTP client: one POST per call, on a kept-alive connection where the server allows it ----

// Idle connections kept per transport; callers beyond that at once open their own and drop them
// after their call.
constexpr size_t kMaxIdleHttp = 4;
// How long an idle connection is kept: below the 5 s after which Node's HTTP server closes idle
// ones, so that a call seldom goes out just as the server closes its connection.
constexpr auto kIdleHttpFor = std::chrono::seconds(4);

// A connection of the HTTP client with its own I/O context: the call that holds it runs the
// context on its own thread, and no other call touches it meanwhile.
struct HttpConn {
  asio::io_context ioc{1};
  beast::tcp_stream stream{ioc};
  std::unique_ptr<ssl::stream<beast::tcp_stream&>> tls;  // over stream, for "https"
  beast::flat_buffer buf;
  std::chrono::steady_clock::time_point idle_since;

  // Runs the operations started on the connection until all are done.
  void Run() {
    ioc.restart();
    ioc.run();
  }
  // A kept connection is usable while nothing can be read from it: a readable one was closed
  // by the server or holds bytes no request asked for.
  bool Usable() {
    if (std::chrono::steady_clock::now() - idle_since > kIdleHttpFor) return false;
    pollfd p{stream.socket().native_handle(), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
  }
};

// Where a call failed: the stage its message names, the error and the request bytes written.
struct HttpFailure {
  const char* stage = "";
  beast::error_code ec;
  size_t written = 0;
  std::string why;  // said instead of ec's message (a refused certificate)
};

class HttpTransport final : public Transport {
 public:
  HttpTransport(Endpoint ep, TransportOptions o, std::shared_ptr<ssl::context> tls)
      : ep_(std::move(ep)), opt_(std::move(o)), tls_(std::move(tls)) {}

  Result<std::string> SendAndReceive(std::string_view request,
                                     std::chrono::milliseconds timeout) override {
    if (closed_) return pub::Fail(ErrClientClosed);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    http::request<http::string_body> req{http::verb::post, ep_.target, 11};
    req.set(http::field::host, ep_.host_header);
    req.set(http::field::user_agent, kUserAgent);
    req.set(http::field::content_type, "application/hprose");
    req.set(http::field::accept_encoding, "gzip");
    req.body() = std::string(request);
    req.prepare_payload();
    http::response_parser<http::string_body> parser;
    parser.body_limit(opt_.max_message);

    std::unique_ptr<HttpConn> c = TakeIdle();
    const bool reused = c != nullptr;
    HttpFailure f;
    if (!c) {
      c = std::make_unique<HttpConn>();
      f = Connect(*c, deadline);
    }
    if (!f.ec) f = Exchange(*c, req, parser, deadline);
    // A POST is not sent twice once any of it may have reached the server; a first write that
    // failed at once on a kept connection the server had dropped sent nothing, so it goes out
    // once more on a new one.
    if (reused && f.ec && std::string_view(f.stage) == "write" && f.written == 0 &&
        (f.ec == asio::error::broken_pipe || f.ec == asio::error::connection_reset)) {
      c = std::make_unique<HttpConn>();
      f = Connect(*c, deadline);
      if (!f.ec) f = Exchange(*c, req, parser, deadline);
    }
    if (f.ec == beast::error::timeout) return pub::Fail(ErrTimeout);
    if (!f.why.empty())
      return pub::FailText(fmt::format("hprose: http {} {}: {}", f.stage, ep_.url, f.why));
    if (f.ec)
      return pub::FailText(fmt::format("hprose: http {} {}: {}", f.stage, ep_.url, f.ec.message()));
    auto& res = parser.get();
    // Kept only when the reply was read to its end, said nothing against keeping the
    // connection and left no bytes behind.
    if (res.version() == 11 && parser.keep_alive() && c->buf.size() == 0) Keep(std::move(c));
    if (res.result_int() != 200)
      return pub::FailText(fmt::format("hprose: http {}: status {}", ep_.url, res.result_int()));
    std::string body = std::move(res.body());
    if (beast::iequals(res[http::field::content_encoding], "gzip")) {
      auto plain = Gunzip(body, opt_.max_message);
      if (!plain) return pub::FailText("hprose: invalid gzip reply");
      body = std::move(*plain);
    }
    return body;
  }

  void Close() override {
    std::deque<std::unique_ptr<HttpConn>> drop;  // closed after the lock is released
    std::lock_guard lk(mu_);
    closed_ = true;
    drop.swap(idle_);
  }

 private:
  using Request = http::request<http::string_body>;
  using Parser = http::response_parser<http::string_body>;

  // Connects to the kept addresses of the host, resolving it first when none are kept. A
  // connect that fails forgets them; when they were kept from before, the host is resolved
  // again and connected once more, as it may have moved.
  HttpFailure Connect(HttpConn& c, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      tcp::resolver::results_type addrs;
      {
        std::lock_guard lk(mu_);
        addrs = addrs_;
      }
      const bool fresh = addrs.empty();
      if (fresh) {
        beast::error_code ec;
        tcp::resolver resolver(c.ioc);
        addrs = resolver.resolve(ep_.host, ep_.port, ec);
        if (ec) return {"resolve", ec};
        std::lock_guard lk(mu_);
        addrs_ = addrs;
      }
      beast::error_code ec;
      c.stream.expires_at(deadline);
      c.stream.async_connect(addrs, [&](beast::error_code e, const tcp::endpoint&) { ec = e; });
      c.Run();
      if (!ec) {
        // The request goes out as soon as written, whatever the state of the one before.
        beast::error_code ig;
        c.stream.socket().set_option(tcp::no_delay(true), ig);
        return tls_ ? Handshake(c) : HttpFailure{};
      }
      {
        std::lock_guard lk(mu_);
        addrs_ = {};
      }
      if (fresh || ec == beast::error::timeout) return {"connect", ec};
    }
  }

  // The TLS handshake on a connected stream, within the deadline the stream carries.
  HttpFailure Handshake(HttpConn& c) {
    c.tls = std::make_unique<ssl::stream<beast::tcp_stream&>>(c.stream, *tls_);
    if (!PrepareTls(c.tls->native_handle(), ep_.host))
      return {"handshake", asio::error::invalid_argument, 0, "tls: host name not usable"};
    beast::error_code ec;
    c.tls->async_handshake(ssl::stream_base::client, [&](beast::error_code e) { ec = e; });
    c.Run();
    if (!ec || ec == beast::error::timeout) return {"handshake", ec};
    return {"handshake", ec, 0, TlsFailure(c.tls->native_handle(), ec)};
  }

  static HttpFailure Exchange(HttpConn& c, Request& req, Parser& parser,
                              std::chrono::steady_clock::time_point deadline) {
    c.stream.expires_at(deadline);
    if (c.tls) return ExchangeOn(c, *c.tls, req, parser);
    return ExchangeOn(c, c.stream, req, parser);
  }

  template <class Stream>
  static HttpFailure ExchangeOn(HttpConn& c, Stream& s, Request& req, Parser& parser) {
    HttpFailure f;
    http::async_write(s, req, [&](beast::error_code ec, size_t n) {
      f.written = n;
      if (ec) {
        f.stage = "write";
        f.ec = ec;
        return;
      }
      http::async_read(s, c.buf, parser, [&](beast::error_code ec, size_t) {
        if (ec) {
          f.stage = "read";
          f.ec = ec;
        }
      });
    });
    c.Run();
    return f;
  }

  // The most recently kept connection that is still usable; the ones found unusable are closed.
  std::unique_ptr<HttpConn> TakeIdle() {
    for (;;) {
      std::unique_ptr<HttpConn> c;
      {
        std::lock_guard lk(mu_);
        if (idle_.empty()) return nullptr;
        c = std::move(idle_.back());
        idle_.pop_back();
      }
      if (c->Usable()) return c;
    }
  }

  void Keep(std::unique_ptr<HttpConn> c) {
    c->idle_since = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<HttpConn>> drop;  // closed after the lock is released
    std::lock_guard lk(mu_);
    if (closed_) {
      drop.push_back(std::move(c));
      return;
    }
    // The oldest ones go first: those kept too long, then any beyond the bound.
    while (!idle_.empty() && (idle_.size() >= kMaxIdleHttp ||
                              c->idle_since - idle_.front()->idle_since > kIdleHttpFor)) {
      drop.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
    idle_.push_back(std::move(c));
  }

  Endpoint ep_;
  TransportOptions opt_;
  std::shared_ptr<ssl::context> tls_;  // null for "http"
  std::atomic<bool> closed_{false};    // set under mu_, so that no connection is kept after Close
  std::mutex mu_;                      // guards idle_, addrs_ and the setting of closed_
  std::deque<std::unique_ptr<HttpConn>> idle_;  // oldest first
  tcp::resolver::results_type addrs_;           // empty until resolved
};

// ---- WebSocket client: one connection, calls multiplexed by request id ----

// Stream is beast::tcp_stream for "ws", beast::ssl_stream over one for "wss".
template <class Stream>
class WsTransport final : public Transport {
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

 public:
  WsTransport(Endpoint ep, TransportOptions o, std::shared_ptr<ssl::context> tls)
      : ep_(std::move(ep)), opt_(std::move(o)), tls_(std::move(tls)) {}
  ~WsTransport() override { Close(); }

  Result<std::string> SendAndReceive(std::string_view request,
                                     std::chrono::milliseconds timeout) override {
    if (request.size() > opt_.max_message) return pub::FailText("hprose: request too large");
    auto p = std::make_shared<Pending>();
    {
      // Posting under the lock orders this call before the close handler of Close, which
      // then fails it at once.
      std::lock_guard lk(mu_);
      if (closed_) return pub::Fail(ErrClientClosed);
      if (!started_) {
        started_ = true;
        guard_.emplace(ioc_.get_executor());
        thread_ = std::thread([this] { ioc_.run(); });
      }
      asio::post(ioc_,
                 [this, p, req = std::string(request)]() mutable { Submit(p, std::move(req)); });
    }
    std::unique_lock lk(p->mu);
    if (!p->cv.wait_for(lk, timeout, [&] { return p->done; })) {
      p->done = true;  // a late reply is dropped
      lk.unlock();
      asio::post(ioc_, [this, p] {
        auto it = pending_.find(p->id);
        if (it != pending_.end() && it->second == p) pending_.erase(it);
      });
      return pub::Fail(ErrTimeout);
    }
    return std::move(p->result);
  }

  void Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      if (!started_ || !guard_) return;
      asio::post(ioc_, [this] {
        io_closed_ = true;
        FailAll(pub::Fail(ErrClientClosed));
        Drop();
        resolver_.cancel();
      });
      guard_.reset();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  struct Pending {
    std::mutex mu;  // guards done and result
    std::condition_variable cv;
    bool done = false;
    Result<std::string> result;
    uint32_t id = 0;  // set on the I/O thread
  };
  struct Conn {
    explicit Conn(asio::io_context& ioc, ssl::context* tls) : ws(Make(ioc, tls)) {}
    static websocket::stream<Stream> Make(asio::io_context& ioc, ssl::context* tls) {
      if constexpr (kTls)
        return websocket::stream<Stream>(ioc, *tls);
      else
        return websocket::stream<Stream>(ioc);
    }
    websocket::stream<Stream> ws;
    beast::flat_buffer buf;
  };
  enum class State { Idle, Connecting, Open };

  static void Complete(Pending& p, Result<std::string> r) {
    std::lock_guard lk(p.mu);
    if (p.done) return;
    p.done = true;
    p.result = std::move(r);
    p.cv.notify_all();
  }
  void FailAll(const Result<std::string>& r) {
    for (auto& [id, p] : pending_) Complete(*p, r);
    pending_.clear();
    out_.clear();
  }
  void Drop() {
    if (conn_) {
      beast::error_code ig;
      beast::get_lowest_layer(conn_->ws).socket().close(ig);
    }
    conn_.reset();
    writing_ = false;
    state_ = State::Idle;
  }

  // Everything below runs on the I/O thread.
  void Submit(std::shared_ptr<Pending> p, std::string req) {
    if (io_closed_) return Complete(*p, pub::Fail(ErrClientClosed));
    {
      std::lock_guard lk(p->mu);
      if (p->done) return;
    }
    uint32_t id = ++next_id_;
    p->id = id;
    pending_[id] = p;
    std::string frame(4, '\0');
    for (int i = 0; i < 4; i++) frame[size_t(i)] = char(id >> (24 - 8 * i));
    frame += req;
    out_.push_back(std::move(frame));
    if (state_ == State::Open)
      Flush();
    else if (state_ == State::Idle)
      Connect();
  }

  void ConnectFailed(const std::shared_ptr<Conn>& c, beast::error_code ec, std::string why = {}) {
    if (c != conn_) return;
    if (why.empty()) why = ec.message();
    FailAll(pub::FailText(fmt::format("hprose: dial {}: {}", ep_.url, why)));
    Drop();
  }

  // After the TCP connection: the TLS handshake of "wss", then the WebSocket's.
  void Secure(const std::shared_ptr<Conn>& c) {
    if constexpr (kTls) {
      SSL* h = c->ws.next_layer().native_handle();
      if (!PrepareTls(h, ep_.host))
        return ConnectFailed(c, asio::error::invalid_argument, "tls: host name not usable");
      c->ws.next_layer().async_handshake(ssl::stream_base::client,
                                         [this, c, h](beast::error_code ec) {
                                           if (ec) return ConnectFailed(c, ec, TlsFailure(h, ec));
                                           if (c != conn_) return;
                                           Handshake(c);
                                         });
    } else {
      Handshake(c);
    }
  }

  void Handshake(const std::shared_ptr<Conn>& c) {
    c->ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& r) { r.set(http::field::user_agent, kUserAgent); }));
    c->ws.async_handshake(ep_.host_header, ep_.target, [this, c](beast::error_code ec) {
      if (ec) return ConnectFailed(c, ec);
      if (c != conn_) return;
      beast::get_lowest_layer(c->ws).expires_never();
      c->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
      c->ws.read_message_max(opt_.max_message + 4);
      c->ws.binary(true);
      state_ = State::Open;
      Read(c);
      Flush();
    });
  }

  void Connect() {
    state_ = State::Connecting;
    auto c = std::make_shared<Conn>(ioc_, tls_.get());
    conn_ = c;
    resolver_.async_resolve(ep_.host, ep_.port,
                            [this, c](beast::error_code ec, tcp::resolver::results_type rs) {
                              if (ec) return ConnectFailed(c, ec);
                              if (c != conn_) return;
                              beast::get_lowest_layer(c->ws).expires_after(opt_.connect_timeout);
                              beast::get_lowest_layer(c->ws).async_connect(
                                  rs, [this, c](beast::error_code ec, const tcp::endpoint&) {
                                    if (ec) return ConnectFailed(c, ec);
                                    if (c != conn_) return;
                                    Secure(c);
                                  });
                            });
  }

  void Lost(const std::shared_ptr<Conn>& c, beast::error_code ec) {
    if (c != conn_) return;
    FailAll(pub::FailText(
        fmt::format("hprose: websocket {}: {} ({})", ep_.url, kConnectionReset, ec.message())));
    Drop();
  }

  void Read(std::shared_ptr<Conn> c) {
    c->ws.async_read(c->buf, [this, c](beast::error_code ec, size_t) {
      if (c != conn_) return;
      if (ec) return Lost(c, ec);
      auto data = c->buf.cdata();
      if (c->ws.got_binary() && data.size() >= 4) {
        auto* b = static_cast<const uint8_t*>(data.data());
        uint32_t id = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        auto it = pending_.find(id);
        if (it != pending_.end()) {
          Complete(*it->second, std::string(reinterpret_cast<const char*>(b) + 4, data.size() - 4));
          pending_.erase(it);
        }
      }
      c->buf.consume(c->buf.size());
      Read(c);
    });
  }

  void Flush() {
    if (writing_ || out_.empty() || state_ != State::Open) return;
    writing_ = true;
    auto c = conn_;
    c->ws.async_write(asio::buffer(out_.front()), [this, c](beast::error_code ec, size_t) {
      if (c != conn_) return;
      writing_ = false;
      if (ec) return Lost(c, ec);
      out_.pop_front();
      Flush();
    });
  }

  Endpoint ep_;
  TransportOptions opt_;
  std::shared_ptr<ssl::context> tls_;  // null for "ws"
  asio::io_context ioc_;

  std::mutex mu_;  // guards started_, closed_, guard_ and the start of thread_
  bool started_ = false;
  bool closed_ = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;

  // Owned by the I/O thread.
  tcp::resolver resolver_{ioc_};
  State state_ = State::Idle;
  std::shared_ptr<Conn> conn_;
  uint32_t next_id_ = 0;
  std::unordered_map<uint32_t, std::shared_ptr<Pending>> pending_;
  std::deque<std::string> out_;
  bool writing_ = false;
  bool io_closed_ = false;
};

// ---- WebSocket session of the service ----

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Service& svc, beast::tcp_stream stream, http::request<http::string_body> req,
            std::string remote_addr, std::shared_ptr<const void> extra)
      : svc_(svc), ws_(std::move(stream)), req_(std::move(req)) {
    HttpRequest hr;
    hr.method = std::string(req_.method_string());
    hr.target = std::string(req_.target());
    for (const auto& f : req_)
      hr.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    ctx_ = ContextOf(hr, std::move(remote_addr));
    ctx_->extra = std::move(extra);
  }

  void Start() {
    beast::get_lowest_layer(ws_).expires_never();
    // The idle time is kept here: the stream's own timer is set again at every read, a timer
    // system call and a cancelled wait per call.
    auto to = websocket::stream_base::timeout::suggested(beast::role_type::server);
    to.idle_timeout = websocket::stream_base::none();
    ws_.set_option(to);
    ws_.read_message_max(svc_.options().max_message + 4);
    ws_.binary(true);
    ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        self->End();
        return;
      }
      self->Read();
      self->WatchIdle(self->lastRead_ + self->svc_.options().ws_idle_timeout);
    });
  }

  void Close() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->End();
      beast::error_code ig;
      beast::get_lowest_layer(self->ws_).socket().close(ig);
    });
  }

 private:
  // Wakes at due and closes the connection when no read started since due minus the idle
  // time; else sleeps until the last read's own due time.
  void WatchIdle(std::chrono::steady_clock::time_point due) {
    idle_.expires_at(due);
    idle_.async_wait([w = weak_from_this()](beast::error_code ec) {
      auto self = w.lock();
      if (ec || !self || self->closed_) return;
      auto next = self->lastRead_ + self->svc_.options().ws_idle_timeout;
      if (std::chrono::steady_clock::now() < next) return self->WatchIdle(next);
      self->End();
      beast::error_code ig;
      beast::get_lowest_layer(self->ws_).socket().close(ig);
    });
  }
  void Read() {
    if (closed_) return;
    lastRead_ = std::chrono::steady_clock::now();
    reading_ = true;
    ws_.async_read(buf_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }
  void OnRead(beast::error_code ec) {
    reading_ = false;
    if (ec) {
      End();
      idle_.cancel();
      return;
    }
    // Only binary messages with room for the id carry calls.
    if (!ws_.got_binary() || buf_.size() < 4) {
      buf_.consume(buf_.size());
      return Read();
    }
    auto data = buf_.cdata();
    std::string_view msg(static_cast<const char*>(data.data()), data.size());
    std::string id(msg.substr(0, 4));
    // Read here unless large, so that a request of methods that never wait runs here too.
    detail::Prepared p;
    if (msg.size() - 4 <= detail::kMaxInlineRequest) p = detail::Prepare(svc_, msg.substr(4));
    if (p.ready && p.inline_ok) {
      buf_.consume(buf_.size());
      detail::RunInto(svc_, p, ctx_.get(), id);
      Queue(std::move(id));
      if (MayRead()) Read();
      return;
    }
    // A call alone in its request may hand a long wait over (see LongWait): its bytes are
    // kept to run it again.
    std::string whole;
    if (!p.ready || (!p.reply && p.calls.size() == 1)) whole = std::string(msg);
    buf_.consume(buf_.size());
    in_flight_++;
    svc_.RunAsync([self = shared_from_this(), id = std::move(id), whole = std::move(whole),
                   p = std::move(p)]() mutable {
      std::string reply;
      if (p.ready) {
        LongWait wait;
        reply = id;
        {
          detail::LongWaitScope scope(whole.empty() ? nullptr : &wait, false);
          detail::RunInto(self->svc_, p, self->ctx_.get(), reply);
        }
        if (wait.Armed()) return self->Park(wait, std::move(whole));
      } else {
        reply = *self->svc_.HandleWebSocketMessage(whole, self->ctx_.get());
      }
      asio::post(self->ws_.get_executor(),
                 [self, reply = std::move(reply)]() mutable { self->Done(std::move(reply)); });
    });
    if (MayRead()) Read();
  }

  // A call's wait handed over: no worker is held until it ends; then the request runs again
  // on a worker, answering what it finds. The call still counts as in flight. A session that
  // ends gives up its waits.
  struct Parked {
    std::mutex mu;
    bool ended = false;  // woken or given up: the other side does nothing
    std::function<void()> give_up;
  };
  void Park(LongWait& wait, std::string message) {
    auto parked = std::make_shared<Parked>();
    std::weak_ptr<WsSession> weak = weak_from_this();
    Service* svc = &svc_;
    auto again = [weak, svc, parked, message = std::move(message)] {
      {
        std::lock_guard g(parked->mu);
        if (parked->ended) return;
        parked->ended = true;
      }
      auto self = weak.lock();
      if (!self) return;
      svc->RunAsync([self, message] {
        std::optional<std::string> reply;
        {
          detail::LongWaitScope scope(nullptr, true);
          reply = self->svc_.HandleWebSocketMessage(message, self->ctx_.get());
        }
        asio::post(self->ws_.get_executor(),
                   [self, reply = std::move(*reply)]() mutable { self->Done(std::move(reply)); });
      });
    };
    auto give_up = wait.Armed()(std::move(again));
    {
      std::lock_guard g(parked->mu);
      if (parked->ended) return;  // woken already
      parked->give_up = std::move(give_up);
    }
    asio::post(ws_.get_executor(), [self = shared_from_this(), parked] {
      if (self->closed_) return GiveUp(*parked);
      // Forget those that ended meanwhile, so that a long session keeps no list of old waits.
      std::erase_if(self->parked_, [](const std::shared_ptr<Parked>& q) {
        std::lock_guard g(q->mu);
        return q->ended;
      });
      self->parked_.push_back(parked);
    });
  }
  static void GiveUp(Parked& p) {
    std::function<void()> f;
    {
      std::lock_guard g(p.mu);
      if (p.ended) return;
      p.ended = true;
      f = std::move(p.give_up);
    }
    if (f) f();
  }
  // On the session's strand: the session is closed and its waits given up.
  void End() {
    closed_ = true;
    for (auto& p : parked_) GiveUp(*p);
    parked_.clear();
  }
  // Calls running and replies not yet written count together against the bound, so that a
  // peer that sends without reading its replies stops being read instead of filling memory.
  bool MayRead() const {
    return !reading_ && !closed_ &&
           in_flight_ + out_.size() < svc_.options().max_calls_per_connection;
  }
  void Done(std::string reply) {
    in_flight_--;
    if (closed_) return;
    Queue(std::move(reply));
    if (MayRead()) Read();
  }
  void Queue(std::string reply) {
    if (closed_) return;
    out_.push_back(std::move(reply));
    Flush();
  }
  // Cork the socket while replies wait behind the one being written, so that the kernel sends
  // them together; uncorked once none waits.
  void Cork(bool on) {
    if (corked_ == on) return;
    corked_ = on;
    int v = on ? 1 : 0;
    ::setsockopt(beast::get_lowest_layer(ws_).socket().native_handle(), IPPROTO_TCP, TCP_CORK, &v,
                 sizeof v);
  }
  void Flush() {
    if (writing_ || out_.empty() || closed_) return;
    if (out_.size() > 1) Cork(true);
    writing_ = true;
    ws_.async_write(asio::buffer(out_.front()),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      self->writing_ = false;
                      self->out_.pop_front();
                      if (ec) {
                        self->End();
                        self->out_.clear();
                        beast::error_code ig;
                        beast::get_lowest_layer(self->ws_).socket().close(ig);
                        return;
                      }
                      if (self->out_.empty()) self->Cork(false);
                      self->Flush();
                      if (self->MayRead()) self->Read();
                    });
  }

  Service& svc_;
  websocket::stream<beast::tcp_stream> ws_;
  http::request<http::string_body> req_;
  std::shared_ptr<CallContext> ctx_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
  asio::steady_timer idle_{ws_.get_executor()};
  std::chrono::steady_clock::time_point lastRead_ = std::chrono::steady_clock::now();
  bool writing_ = false;
  bool reading_ = false;
  bool closed_ = false;
  bool corked_ = false;
  size_t in_flight_ = 0;
  std::vector<std::shared_ptr<Parked>> parked_;  // waits handed over, on the strand
};

class Tracked : public Closer {
 public:
  bool Expired() const override = 0;
};

template <class S>
class SessionCloser final : public Tracked {
 public:
  explicit SessionCloser(std::weak_ptr<S> s) : s_(std::move(s)) {}
  void Close() override {
    if (auto s = s_.lock()) s->Close();
  }
  bool Expired() const override { return s_.expired(); }

 private:
  std::weak_ptr<S> s_;
};

}  // namespace

Result<std::unique_ptr<Transport>> NewHttpTransport(std::string_view url, TransportOptions o) {
  auto ep = ParseEndpoint(url, "http");
  if (!ep) return pub::Fail(ep.error());
  std::shared_ptr<ssl::context> tls;
  if (ep->tls) {
    auto c = NewTlsContext();
    if (!c) return pub::Fail(c.error());
    tls = std::move(*c);
  }
  return std::make_unique<HttpTransport>(std::move(*ep), std::move(o), std::move(tls));
}

Result<std::unique_ptr<Transport>> NewWebSocketTransport(std::string_view url, TransportOptions o) {
  auto ep = ParseEndpoint(url, "ws");
  if (!ep) return pub::Fail(ep.error());
  if (!ep->tls)
    return std::make_unique<WsTransport<beast::tcp_stream>>(std::move(*ep), std::move(o), nullptr);
  auto c = NewTlsContext();
  if (!c) return pub::Fail(c.error());
  return std::make_unique<WsTransport<beast::ssl_stream<beast::tcp_stream>>>(
      std::move(*ep), std::move(o), std::move(*c));
}

std::shared_ptr<Closer> ServeWebSocket(Service& svc, beast::tcp_stream stream,
                                       http::request<http::string_body> req,
                                       std::string remote_addr, std::shared_ptr<const void> extra) {
  auto s = std::make_shared<WsSession>(svc, std::move(stream), std::move(req),
                                       std::move(remote_addr), std::move(extra));
  s->Start();
  return std::make_shared<SessionCloser<WsSession>>(s);
}

// ---- standalone listener ----

struct Server::Impl {
  std::shared_ptr<Service> svc;
  Options opt;
  // One I/O context per thread, each connection on one of them: its reads, inline calls and
  // writes then never change threads, and no context is shared between threads.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<tcp::acceptor> acceptor;  // on iocs[0]
  size_t next_ioc = 0;                      // the context of the next connection, on iocs[0]
  uint16_t port = 0;
  std::vector<std::thread> threads;

  std::mutex mu;  // guards sessions and stopped
  std::vector<std::shared_ptr<Closer>> sessions;
  bool stopped = false;

  void Track(std::shared_ptr<Closer> c) {
    std::unique_lock lk(mu);
    if (stopped) {
      lk.unlock();
      c->Close();
      return;
    }
    // Forget closers of sessions that have ended.
    std::erase_if(sessions, [](const std::shared_ptr<Closer>& x) {
      auto* t = dynamic_cast<Tracked*>(x.get());
      return t && t->Expired();
    });
    sessions.push_back(std::move(c));
  }
  void Accept();
};

namespace {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Server::Impl& srv, tcp::socket sock) : srv_(srv), stream_(std::move(sock)) {}

  void Read() {
    parser_.emplace();
    parser_->body_limit(srv_.svc->options().max_message);
    stream_.expires_after(std::chrono::seconds(60));
    http::async_read(
        stream_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }
  void Close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ig;
      self->stream_.socket().close(ig);
    });
  }

 private:
  void OnRead(beast::error_code ec) {
    if (ec == http::error::body_limit) return Reply(413, "request too large", false);
    if (ec) return;
    auto req = parser_->release();
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    const auto& opt = srv_.opt;
    if (websocket::is_upgrade(req)) {
      if (!path.starts_with(opt.ws_path)) return Reply(404, "not found", false);
      stream_.expires_never();
      srv_.Track(ServeWebSocket(*srv_.svc, std::move(stream_), std::move(req)));
      return;
    }
    if (!path.starts_with(opt.http_path)) return Reply(404, "not found", req.keep_alive());
    HttpRequest hr;
    hr.method = std::string(req.method_string());
    hr.target = std::string(target);
    for (const auto& f : req)
      hr.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    hr.body = std::move(req.body());
    bool keep = req.keep_alive();
    detail::Prepared pre;
    if (detail::HttpRunsInline(*srv_.svc, hr, pre))
      return Write(detail::ServiceAccess::HandleHttp(*srv_.svc, hr, nullptr, &pre), keep);
    stream_.expires_never();
    srv_.svc->RunAsync(
        [self = shared_from_this(), hr = std::move(hr), keep, pre = std::move(pre)]() mutable {
          HttpReply rep = detail::ServiceAccess::HandleHttp(*self->srv_.svc, hr, nullptr, &pre);
          asio::post(self->stream_.get_executor(), [self, rep = std::move(rep), keep]() mutable {
            self->Write(std::move(rep), keep);
          });
        });
  }
  void Reply(unsigned status, std::string body, bool keep) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.push_back({"Content-Type", "text/plain"});
    Write(std::move(r), keep);
  }
  void Write(HttpReply rep, bool keep) {
    auto res = std::make_shared<http::response<http::string_body>>(http::status(rep.status), 11);
    for (auto& h : rep.headers) res->insert(h.name, h.value);
    res->body() = std::move(rep.body);
    res->keep_alive(keep);
    res->prepare_payload();
    stream_.expires_after(std::chrono::seconds(60));
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, keep](beast::error_code ec, size_t) {
                        if (ec) return;
                        if (!keep) {
                          beast::error_code ig;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ig);
                          return;
                        }
                        self->Read();
                      });
  }

  Server::Impl& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

void Server::Impl::Accept() {
  auto& to = *iocs[next_ioc++ % iocs.size()];
  acceptor->async_accept(to, [this](beast::error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      return Accept();
    }
    // Replies go out as soon as written: a call's reply must not wait for the peer's
    // acknowledgement of the one before.
    beast::error_code ig;
    sock.set_option(tcp::no_delay(true), ig);
    auto s = std::make_shared<HttpSession>(*this, std::move(sock));
    Track(std::make_shared<SessionCloser<HttpSession>>(s));
    s->Read();
    Accept();
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { Stop(); }
uint16_t Server::Port() const { return impl_->port; }

Result<std::unique_ptr<Server>> Server::Start(std::shared_ptr<Service> svc, Options o) {
  auto impl = std::make_unique<Impl>();
  impl->svc = std::move(svc);
  impl->opt = std::move(o);
  beast::error_code ec;
  auto addr = asio::ip::make_address(impl->opt.host, ec);
  if (ec)
    return pub::FailText(
        fmt::format("hprose: listen address {}: {}", impl->opt.host, ec.message()));
  tcp::endpoint ep(addr, impl->opt.port);
  int n = std::max(1, impl->opt.threads);
  for (int i = 0; i < n; i++) {
    impl->iocs.push_back(std::make_unique<asio::io_context>(1));
    impl->work.push_back(asio::make_work_guard(*impl->iocs.back()));
  }
  impl->acceptor = std::make_unique<tcp::acceptor>(*impl->iocs[0]);
  auto& acceptor = *impl->acceptor;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return pub::FailText(
        fmt::format("hprose: listen {}:{}: {}", impl->opt.host, impl->opt.port, ec.message()));
  impl->port = acceptor.local_endpoint().port();
  impl->Accept();
  for (auto& ioc : impl->iocs)
    impl->threads.emplace_back([p = ioc.get()] { platform::iopoll::RunPolling(*p); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::Stop() {
  auto& s = *impl_;
  std::vector<std::shared_ptr<Closer>> sessions;
  {
    std::lock_guard lk(s.mu);
    if (s.stopped) return;
    s.stopped = true;
    sessions.swap(s.sessions);
  }
  asio::post(*s.iocs[0], [&s] {
    beast::error_code ig;
    s.acceptor->close(ig);
  });
  for (auto& c : sessions) c->Close();
  // Running calls post their replies to the sessions' strands: let them finish first.
  s.svc->WaitIdle();
  s.work.clear();
  for (auto& ioc : s.iocs) ioc->stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  s.svc->WaitIdle();
}

}  // namespace tavmira::platform::hprose
