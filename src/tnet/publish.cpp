// The web API over RPC: Hprose over HTTP at a subtree (with the cross-domain policy file
// beside it) and over WebSocket. Each call can read its request through hprose::CurrentCall:
// its extra member is the platform::http::Request (without body) that carried the call, or
// that opened the WebSocket connection.
#include <boost/beast/websocket/rfc6455.hpp>
#include <condition_variable>
#include <mutex>

#include "platform/hprose/hprose.h"
#include "platform/hprose/websocket.h"
#include "platform/http/beast.h"
#include "tnet/logger.h"
#include "tnet/tnet.h"

namespace tavmira::tnet {

namespace hp = platform::hprose;
namespace ph = platform::http;

namespace {

void actionFlashCrossDomain(ph::ResponseWriter& w, ph::Request&) {
  Log().Info("/CrossDomain.xml");
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.WriteHeader(200);
  (void)w.Write(hp::CrossDomainPolicy());
}

std::shared_ptr<hp::Service> NewService(const WebApi& api, size_t maxMessage,
                                        const RunsInline& runsInline) {
  hp::Service::Options o;
  o.debug = false;  // error replies carry the error's text only
  o.cross_domain = true;
  o.gzip = true;
  o.max_message = maxMessage;
  auto svc = std::make_shared<hp::Service>(o);
  for (const auto& f : api)
    if (f && !f->name.empty())
      svc->Add(f, runsInline && runsInline(f->name) ? hp::Service::Runs::Inline
                                                    : hp::Service::Runs::OnWorkers);
  return svc;
}

// The request as a call sees it: everything but the body.
std::shared_ptr<const void> RequestCopy(const ph::Request& r) {
  auto c = std::make_shared<ph::Request>();
  c->Method = r.Method;
  c->Target = r.Target;
  c->Header = r.Header;
  c->Path = r.Path;
  c->RawQuery = r.RawQuery;
  c->Host = r.Host;
  c->RemoteAddr = r.RemoteAddr;
  return c;
}

void WriteReply(ph::ResponseWriter& w, const hp::HttpReply& rep) {
  for (auto& h : rep.headers) w.Header().Set(h.name, h.value);
  w.Header().Set("Content-Length", std::to_string(rep.body.size()));
  w.WriteHeader(int(rep.status));
  (void)w.Write(rep.body);
}

// Whether the request is one call alone: only then may its wait be handed over, since the
// request runs again after it.
bool OneCall(const hp::HttpRequest& hr) {
  if (hr.method != "POST" || hr.body.empty()) return false;
  auto calls = hp::DecodeRequest(hr.body);
  return calls && calls->size() == 1;
}

void ServeRpcHttp(const std::shared_ptr<hp::Service>& svc, size_t maxMessage, ph::ResponseWriter& w,
                  ph::Request& r) {
  hp::HttpRequest hr;
  hr.method = r.Method;
  hr.target = r.Target;
  for (const auto& [k, v] : r.Header.All()) hr.headers.push_back({k, v});
  if (r.Method == "POST") {
    auto body = ph::ReadAll(r.BodyReader, maxMessage);
    if (!body) return ph::Error(w, "request too large", 413);
    hr.body = std::move(*body);
  }
  auto ctx = hp::ContextOf(hr, r.RemoteAddr);
  ctx->extra = RequestCopy(r);
  if (!OneCall(hr)) return WriteReply(w, svc->HandleHttp(hr, ctx.get()));
  LongWait wait;
  hp::HttpReply rep;
  {
    hp::detail::LongWaitScope s(&wait, false);
    rep = svc->HandleHttp(hr, ctx.get());
  }
  if (!wait.Armed()) return WriteReply(w, rep);
  auto parked = ph::Defer(r);
  if (!parked) {
    // No connection to park (never so from the server): wait here.
    std::mutex mu;
    std::condition_variable cv;
    bool woke = false;
    auto giveUp = wait.Armed()([&] {
      std::lock_guard g(mu);
      woke = true;
      cv.notify_all();
    });
    std::unique_lock g(mu);
    cv.wait(g, [&] { return woke; });
    g.unlock();
    hp::detail::LongWaitScope s(nullptr, true);
    return WriteReply(w, svc->HandleHttp(hr, ctx.get()));
  }
  auto again = [svc, hr = std::move(hr), ctx, parked] {
    svc->RunAsync([svc, hr, ctx, parked] {
      hp::HttpReply rep;
      {
        hp::detail::LongWaitScope s(nullptr, true);
        rep = svc->HandleHttp(hr, ctx.get());
      }
      ph::Headers h;
      for (auto& f : rep.headers) h.Set(f.name, f.value);
      parked->Finish(int(rep.status), std::move(h), std::move(rep.body));
    });
  };
  auto giveUp = wait.Armed()(std::move(again));
  parked->OnGone(std::move(giveUp));
}

bool IsUpgrade(const ph::Request& r) {
  auto up = r.Header.Get("Upgrade");
  if (!up || r.Method != "GET") return false;
  std::string v(*up);
  for (auto& c : v) c = char(std::tolower(uint8_t(c)));
  return v == "websocket";
}

}  // namespace

std::shared_ptr<const ph::Request> RequestOfCall() {
  const hp::CallContext* c = hp::CurrentCall();
  if (!c || !c->extra) return nullptr;
  return std::static_pointer_cast<const ph::Request>(c->extra);
}

Status Net::InitHttpService(const std::string& path, const WebApi& api) {
  if (auto s = mux_->Handle(path + "crossdomain.xml", actionFlashCrossDomain); !s) return s;
  httpSvc_ = NewService(api, settings_.MaxRpcMessage, runsInline_);
  size_t max = settings_.MaxRpcMessage;
  return mux_->Handle(path, [svc = httpSvc_, max](ph::ResponseWriter& w, ph::Request& r) {
    ServeRpcHttp(svc, max, w, r);
  });
}

Status Net::InitWsService(const std::string& path, const WebApi& api) {
  wsSvc_ = NewService(api, settings_.MaxRpcMessage, runsInline_);
  size_t max = settings_.MaxRpcMessage;
  return mux_->Handle(path, [svc = wsSvc_, max](ph::ResponseWriter& w, ph::Request& r) {
    // A request that asks for no upgrade is served as over HTTP.
    if (!IsUpgrade(r)) return ServeRpcHttp(svc, max, w, r);
    auto extra = RequestCopy(r);
    std::string peer = r.RemoteAddr;
    auto taken = ph::TakeOver(r);
    if (!taken) return ph::Error(w, "cannot upgrade", 500);
    auto closer = hp::ServeWebSocket(*svc, std::move(taken->stream), std::move(taken->head),
                                     std::move(peer), std::move(extra));
    ph::Track(
        r, [closer] { closer->Close(); }, [closer] { return closer->Expired(); });
  });
}

}  // namespace tavmira::tnet
