// The dialling side of a reverse link: dials "/rws/" with the session header and answers the
// calls that come over the link with the published operations.
//
// Lifetime: the link's I/O thread owns Impl; its work guard is dropped only once the reading
// has ended and no call is in flight, so that every call task finds the I/O context running
// when it hands its reply over.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "pub/format.h"
#include "rpc/logger.h"
#include "rpc/rpc.h"

namespace tavmira::rpc {

namespace hp = platform::hprose;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Everything but the call tasks runs on the I/O thread.
struct RevWsService::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::shared_ptr<hp::Service> s, size_t w)
      : svc(std::move(s)), window(w), guard(asio::make_work_guard(ioc)) {
    hp::HttpRequest hr;
    hr.method = "GET";
    hr.target = "/rws/";
    ctx = hp::ContextOf(hr, "");
  }

  void Read() {
    if (shut) return End();
    reading = true;
    ws.async_read(buf, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->reading = false;
      if (ec) {
        Log().Debug("rws read end: %s", ec.message());
        self->shut = true;
        return self->End();
      }
      if (!self->ws.got_binary() || self->buf.size() < 4) {
        self->buf.consume(self->buf.size());
        return self->Read();
      }
      std::string msg = beast::buffers_to_string(self->buf.cdata());
      self->buf.consume(self->buf.size());
      self->inflight++;
      self->Submit(std::move(msg));
      // reading waits for a place in the window
      if (self->MayRead()) self->Read();
    });
  }

  // Hands a request to the link's call tasks, started as needed up to the window; they end
  // with the link.
  void Submit(std::string msg) {
    std::lock_guard g(jobsMu);
    jobs.push_back(std::move(msg));
    // every queued request needs a task of its own: a waiting one may be taken by another
    if (jobs.size() > idle && workers < window) {
      workers++;
      std::thread([self = shared_from_this()] { self->Work(); }).detach();
    }
    jobsCv.notify_one();
  }
  void Work() {
    std::unique_lock g(jobsMu);
    for (;;) {
      idle++;
      jobsCv.wait(g, [&] { return quit || !jobs.empty(); });
      idle--;
      if (jobs.empty()) break;  // quit
      std::string msg = std::move(jobs.front());
      jobs.pop_front();
      g.unlock();
      auto reply = svc->HandleWebSocketMessage(msg, ctx.get());
      asio::post(ioc, [self = shared_from_this(), r = std::move(reply)]() mutable {
        self->Done(std::move(r));
      });
      g.lock();
    }
  }

  // Calls running and replies not yet written share the window, so that a peer that sends
  // calls and reads no reply stops being read instead of filling memory.
  bool MayRead() const { return !reading && !shut && inflight + out.size() < window; }

  void Done(std::optional<std::string> reply) {
    inflight--;
    if (!shut && reply) {
      out.push_back(std::move(*reply));
      Flush();
    }
    if (shut) return End();
    if (MayRead()) Read();
  }

  void Flush() {
    if (writing || out.empty() || shut) return;
    writing = true;
    ws.async_write(asio::buffer(out.front()),
                   [self = shared_from_this()](beast::error_code ec, size_t) {
                     self->writing = false;
                     self->out.pop_front();
                     if (ec) {
                       // the reader ends with the connection
                       self->Shut();
                       return;
                     }
                     self->Flush();
                     if (self->MayRead()) self->Read();
                   });
  }

  void Shut() {
    shut = true;
    beast::error_code ig;
    beast::get_lowest_layer(ws).socket().close(ig);
    if (!reading) End();
  }

  // The reading has ended: the close hook once, then the work guard once no call is left.
  void End() {
    if (!ended) {
      ended = true;
      beast::error_code ig;
      beast::get_lowest_layer(ws).socket().close(ig);
      out.clear();
      if (onClose) {
        auto f = std::move(onClose);
        onClose = nullptr;
        f();
      }
    }
    if (inflight == 0 && !reading) {
      {
        std::lock_guard g(jobsMu);
        quit = true;
      }
      jobsCv.notify_all();
      guard.reset();
    }
  }

  asio::io_context ioc;
  std::shared_ptr<hp::Service> svc;
  size_t window;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::shared_ptr<hp::CallContext> ctx;
  tcp::resolver resolver{ioc};
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buf;
  std::deque<std::string> out;
  size_t inflight = 0;
  bool reading = false, writing = false, shut = false, ended = false;
  FuncOnClose onClose;

  std::mutex jobsMu;  // guards jobs, workers, idle and quit
  std::condition_variable jobsCv;
  std::deque<std::string> jobs;
  size_t workers = 0, idle = 0;
  bool quit = false;
};

std::shared_ptr<RevWsService> RevWsService::NewRevWsService(std::vector<std::string> uris) {
  return std::make_shared<RevWsService>(std::move(uris));
}

RevWsService::RevWsService(std::vector<std::string> uris) : uris_(std::move(uris)) {
  hp::Service::Options o;
  o.debug = false;
  o.max_message = kMaxMessage;
  svc_ = std::make_shared<hp::Service>(o);
}

RevWsService::~RevWsService() { Close(); }

void RevWsService::Publish(const WebApi& api) {
  for (const auto& f : api)
    if (f && !f->name.empty()) svc_->Add(f);
}

Status RevWsService::Start(FuncSetAuthInfo setAuth, FuncOnClose onClose) {
  if (setAuth) setAuth(header_);
  return serve(uris_.empty() ? std::string() : uris_.front(), std::move(onClose));
}

Status RevWsService::serve(const std::string& uri, FuncOnClose onClose) {
  auto u = boost::urls::parse_uri(uri);
  if (!u) return pub::Fail(pub::Errorf("dial %q: %s", uri, u.error().message()));
  if (u->scheme() != "ws") return pub::Fail(pub::Errorf("dial %q: bad scheme", uri));
  std::string host(u->host_address());
  std::string port = u->has_port() ? std::string(u->port()) : "80";
  std::string hostHeader(u->encoded_host_and_port());
  std::string target(u->encoded_path());
  if (target.empty()) target = "/";

  auto impl = std::make_shared<Impl>(svc_, window_);
  impl->onClose = std::move(onClose);
  std::thread([impl] { impl->ioc.run(); }).detach();
  auto dialed = std::make_shared<std::promise<std::string>>();
  auto result = dialed->get_future();
  auto header = header_;
  asio::post(impl->ioc, [impl, dialed, host, port, hostHeader, target, header] {
    auto fail = [impl, dialed](const char* step, beast::error_code ec) {
      dialed->set_value(pub::Sprintf("%s: %s", step, ec.message()));
      impl->onClose = nullptr;  // a link that never ran has nothing to forget
      impl->shut = true;
      impl->End();
    };
    impl->resolver.async_resolve(
        host, port, [=](beast::error_code ec, tcp::resolver::results_type rs) {
          if (ec) return fail("resolve", ec);
          // The dial is bounded: a peer that accepts and never answers would hold the caller.
          beast::get_lowest_layer(impl->ws).expires_after(kUpgradeTimeout);
          beast::get_lowest_layer(impl->ws).async_connect(
              rs, [=](beast::error_code ec, const tcp::endpoint&) {
                if (ec) return fail("dial", ec);
                beast::error_code ig;
                beast::get_lowest_layer(impl->ws).socket().set_option(tcp::no_delay(true), ig);
                impl->ws.set_option(
                    websocket::stream_base::decorator([header](websocket::request_type& r) {
                      for (const auto& h : header) r.set(h.name, h.value);
                    }));
                impl->ws.async_handshake(hostHeader, target, [=](beast::error_code ec) {
                  if (ec) return fail("handshake", ec);
                  beast::get_lowest_layer(impl->ws).expires_never();
                  websocket::stream_base::timeout t{};
                  t.handshake_timeout = kUpgradeTimeout;
                  t.idle_timeout = websocket::stream_base::none();
                  t.keep_alive_pings = false;
                  impl->ws.set_option(t);
                  impl->ws.read_message_max(kMaxMessage + 4);
                  impl->ws.binary(true);
                  dialed->set_value(std::string());
                  impl->Read();
                });
              });
        });
  });
  std::string err = result.get();
  if (!err.empty()) return pub::Fail(pub::Errorf("dial %s: %s", uri, err));
  std::lock_guard g(mu_);
  impl_ = impl;
  closed_ = false;
  return {};
}

void RevWsService::Close() {
  std::shared_ptr<Impl> impl;
  {
    std::lock_guard g(mu_);
    closed_ = true;
    impl = std::move(impl_);
  }
  // The handler holds the link weakly: after the link's end nothing may keep it alive.
  if (impl)
    asio::post(impl->ioc, [w = std::weak_ptr<Impl>(impl)] {
      if (auto i = w.lock()) i->Shut();
    });
}

bool RevWsService::Closed() const {
  std::lock_guard g(mu_);
  return closed_ || !impl_;
}

}  // namespace tavmira::rpc
