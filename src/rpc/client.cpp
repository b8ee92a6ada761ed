// The accepting side of a reverse link: the client's window and reply table, and the link
// server that upgrades "/rws/", asks the hook and runs the connection.
//
// Invariants of RevWsClient: inflight_ counts the ids in responses_ (each call in flight has
// exactly one entry); an id leaves the table once, by its reply, its time-out or the close,
// and only that removal frees its place; after close() the table is empty and stays so.
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <future>

#include "platform/http/beast.h"
#include "pub/format.h"
#include "rpc/logger.h"
#include "rpc/rpc.h"

namespace tavmira::rpc {

namespace hp = platform::hprose;
namespace ph = platform::http;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The connection of one accepted link; everything but Write and Shut runs on its strand.
struct RevWsClient::Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(beast::tcp_stream s) : ws(std::move(s)) {}

  // Queues one binary message; with Cancel of the calls that gave up, the window keeps the
  // queue at 10 or fewer.
  void Write(uint32_t id, std::string msg) {
    boost::asio::post(ws.get_executor(),
                      [self = shared_from_this(), id, m = std::move(msg)]() mutable {
                        if (self->shut) return;
                        self->out.push_back({id, std::move(m)});
                        self->Flush();
                      });
  }
  // Takes the request of a call that gave up off the queue, unless its write has begun.
  void Cancel(uint32_t id) {
    boost::asio::post(ws.get_executor(), [self = shared_from_this(), id] {
      auto& q = self->out;
      for (auto it = q.begin() + (self->writing && !q.empty() ? 1 : 0); it != q.end(); ++it)
        if (it->first == id) {
          q.erase(it);
          return;
        }
    });
  }
  void Shut() {
    boost::asio::post(ws.get_executor(), [self = shared_from_this()] {
      self->shut = true;
      beast::error_code ig;
      beast::get_lowest_layer(self->ws).socket().close(ig);
    });
  }
  void Flush() {
    if (writing || out.empty() || shut) return;
    writing = true;
    ws.async_write(boost::asio::buffer(out.front().second),
                   [self = shared_from_this()](beast::error_code ec, size_t) {
                     self->writing = false;
                     self->out.pop_front();
                     if (ec) {
                       Log().Debug("sendLoop request err=%s", ec.message());
                       if (auto c = self->client.lock())
                         c->close(pub::Error::New(pub::Sprintf(
                             "rws write: %s (%s)", hp::kConnectionReset, ec.message())));
                       return;
                     }
                     self->Flush();
                   });
  }
  void Read() {
    ws.async_read(buf, [self = shared_from_this()](beast::error_code ec, size_t) {
      auto c = self->client.lock();
      if (ec) {
        self->shut = true;
        // A message being written stays until its write ends: the write reads it, and its
        // completion takes it off the queue.
        self->out.erase(self->out.begin() + (self->writing ? 1 : 0), self->out.end());
        if (c)
          c->close(pub::Error::New(
              pub::Sprintf("rws read: %s (%s)", hp::kConnectionReset, ec.message())));
        return;
      }
      if (self->ws.got_binary() && c) c->onMessage(beast::buffers_to_string(self->buf.cdata()));
      self->buf.consume(self->buf.size());
      if (!c) return;
      self->Read();
    });
  }

  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buf;
  std::deque<std::pair<uint32_t, std::string>> out;  // request id and message
  bool writing = false;
  bool shut = false;
  // The reader holds the client while the link runs; the client holds this until closed.
  std::weak_ptr<RevWsClient> client;
  std::shared_ptr<RevWsClient> keep;
};

namespace {

// The Hprose client's transport: calls go to the link's client while it lives.
class LinkTransport final : public hp::Transport {
 public:
  explicit LinkTransport(std::weak_ptr<RevWsClient> c) : c_(std::move(c)) {}
  Result<std::string> SendAndReceive(std::string_view request,
                                     std::chrono::milliseconds timeout) override {
    auto c = c_.lock();
    if (!c) return pub::Fail(hp::ErrClientClosed);
    return c->sendAndReceive(request, timeout);
  }
  void Close() override {
    if (auto c = c_.lock()) c->Close();
  }

 private:
  std::weak_ptr<RevWsClient> c_;
};

std::string Lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = char(std::tolower(uint8_t(c)));
  return o;
}

std::string HostOfOrigin(std::string_view origin) {
  size_t p = origin.find("://");
  std::string_view h = p == std::string_view::npos ? origin : origin.substr(p + 3);
  h = h.substr(0, h.find('/'));
  return Lower(h);
}

}  // namespace

RevWsClient::RevWsClient(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

RevWsClient::~RevWsClient() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard g(mu_);
    c = std::move(conn_);
  }
  if (c) c->Shut();
}

Result<std::string> RevWsClient::sendAndReceive(std::string_view request,
                                                std::chrono::milliseconds timeout) {
  uint32_t id = nextid_.fetch_add(1) + 1;
  std::string msg(4, '\0');
  for (int i = 0; i < 4; i++) msg[size_t(i)] = char(id >> (24 - 8 * i));
  msg.append(request);
  auto slot = std::make_shared<Slot>();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(mu_);
  if (!window_.wait_until(lk, deadline, [&] { return inflight_ < kWindow || closed_; }))
    return pub::Fail(hp::ErrTimeout);
  if (closed_) {
    window_.notify_one();
    return pub::Fail(hp::ErrClientClosed);
  }
  inflight_++;
  responses_[id] = slot;
  auto conn = conn_;
  lk.unlock();
  conn->Write(id, std::move(msg));
  lk.lock();
  if (!slot->cv.wait_until(lk, deadline, [&] { return slot->done; })) {
    auto it = responses_.find(id);
    if (it != responses_.end() && it->second == slot) {
      responses_.erase(it);
      inflight_--;
      window_.notify_one();
    }
    lk.unlock();
    // Its place is free: a request still queued behind a stalled write would outgrow it.
    conn->Cancel(id);
    return pub::Fail(hp::ErrTimeout);
  }
  return std::move(slot->result);
}

void RevWsClient::onMessage(std::string_view msg) {
  if (msg.size() < 4) return;
  auto* b = reinterpret_cast<const uint8_t*>(msg.data());
  uint32_t id = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  std::lock_guard g(mu_);
  auto it = responses_.find(id);
  if (it == responses_.end()) return;  // its caller has given up
  it->second->result = std::string(msg.substr(4));
  it->second->done = true;
  it->second->cv.notify_all();
  responses_.erase(it);
  inflight_--;
  window_.notify_one();
}

void RevWsClient::close(const Error& e) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard g(mu_);
    for (auto& [id, slot] : responses_) {
      slot->result = pub::Fail(e ? e : hp::ErrClientClosed);
      slot->done = true;
      slot->cv.notify_all();
    }
    responses_.clear();
    closed_ = true;
    inflight_ = 0;
    window_.notify_all();
    c = std::move(conn_);
  }
  if (c) {
    c->Shut();
    // the reader lets go of the client on its strand
    boost::asio::post(c->ws.get_executor(), [c] { c->keep.reset(); });
  }
}

void RevWsClient::Close() { close(hp::ErrClientClosed); }

bool RevWsClient::Closed() const {
  std::lock_guard g(mu_);
  return closed_;
}

size_t RevWsClient::InFlight() const {
  std::lock_guard g(mu_);
  return inflight_;
}

void RevWsClient::UseService(std::shared_ptr<api::WebApiStub> stub) {
  if (!stub) return;
  auto client = std::make_shared<hp::Client>(std::make_unique<LinkTransport>(weak_from_this()));
  std::weak_ptr<hp::Client> weak = client;
  api::FillStub(*stub,
                [weak](const api::StubEntry& e,
                       std::span<const hp::Value> args) -> Result<std::vector<hp::Value>> {
                  auto cl = weak.lock();
                  if (!cl) return pub::Fail(hp::ErrClientClosed);
                  auto r = cl->Invoke(e.name, args);
                  if (!r) return pub::Fail(r.error());
                  if (e.results.empty()) return std::vector<hp::Value>{};
                  return std::vector<hp::Value>{std::move(*r)};
                });
  std::lock_guard g(mu_);
  stub_ = std::move(stub);
  client_ = std::move(client);
}

bool RevWsClient::HasStub() const {
  std::lock_guard g(mu_);
  return stub_ != nullptr;
}

std::shared_ptr<api::WebApiStub> RevWsClient::Stub() const {
  std::lock_guard g(mu_);
  return stub_;
}

api::RpcClient RevWsClient::Client() const {
  std::lock_guard g(mu_);
  return client_;
}

// ---- the link server ----

void RevRpcLinkServer::ServeHTTP(ph::ResponseWriter& w, ph::Request& r) {
  auto header = [&](std::string_view n) { return std::string(r.Header.Get(n).value_or("")); };
  if (r.Method == "GET" && Lower(header("Connection")).find("upgrade") == std::string::npos) return;
  if (r.Method == "POST" || r.Method == "OPTIONS") return;
  // What the upgrader checks before it answers 101.
  std::string why;
  int status = 400;
  if (r.Method != "GET") {
    why = "websocket: the client is not using the websocket protocol: request method is not GET";
    status = 405;
  } else if (Lower(header("Upgrade")).find("websocket") == std::string::npos) {
    why =
        "websocket: the client is not using the websocket protocol: 'websocket' token not "
        "found in 'Upgrade' header";
  } else if (header("Sec-Websocket-Version") != "13") {
    why = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
  } else if (header("Sec-Websocket-Key").empty()) {
    why = "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank";
  } else if (auto o = header("Origin"); !o.empty() && HostOfOrigin(o) != Lower(r.Host)) {
    why = "websocket: request origin not allowed by Upgrader.CheckOrigin";
    status = 403;
  }
  if (!why.empty()) {
    w.Header().Set("Sec-Websocket-Version", "13");
    return ph::Error(w, why, status);
  }
  auto taken = ph::TakeOver(r);
  if (!taken) return ph::Error(w, "websocket: cannot take the connection over", 500);
  {
    // calls are small messages answered at once: no waiting to fill a segment
    boost::system::error_code ig;
    taken->stream.socket().set_option(boost::asio::ip::tcp::no_delay(true), ig);
  }
  auto conn = std::make_shared<RevWsClient::Conn>(std::move(taken->stream));
  auto accepted = std::make_shared<std::promise<beast::error_code>>();
  auto done = accepted->get_future();
  boost::asio::post(conn->ws.get_executor(), [conn, accepted, head = std::move(taken->head)] {
    beast::get_lowest_layer(conn->ws).expires_after(kUpgradeTimeout);
    conn->ws.async_accept(head, [conn, accepted](beast::error_code ec) {
      beast::get_lowest_layer(conn->ws).expires_never();
      // No heartbeat of its own: a link may stay idle between network cycles.
      websocket::stream_base::timeout t{};
      t.handshake_timeout = kUpgradeTimeout;
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
      conn->ws.set_option(t);
      conn->ws.read_message_max(kMaxMessage + 4);
      conn->ws.binary(true);
      accepted->set_value(ec);
    });
  });
  if (auto ec = done.get(); ec) {
    Log().Debug("rws upgrade err=%s", ec.message());
    conn->Shut();
    return;
  }
  auto client = std::make_shared<RevWsClient>(conn);
  conn->client = client;
  std::weak_ptr<RevWsClient> weak = client;
  ph::Track(
      r,
      [weak] {
        if (auto c = weak.lock()) c->Close();
      },
      [weak] {
        // One lock: the client may go between a look at expired() and a lock().
        auto c = weak.lock();
        return !c || c->Closed();
      });
  if (onRClientCreate_) {
    if (auto s = onRClientCreate_(r, client); !s) {
      Log().Error("service.onRClientCreate auth fail close %s", s.error().Error_());
      client->Close();
      return;
    }
  }
  if (client->HasStub() && !client->Closed()) {
    boost::asio::post(conn->ws.get_executor(), [conn, client] {
      conn->keep = client;
      conn->Read();
    });
    return;
  }
  client->Close();
}

std::string RevLinkUrl(std::string_view addr) {
  if (addr.empty()) return {};
  return "ws://" + std::string(addr) + "/rws/";
}

}  // namespace tavmira::rpc
