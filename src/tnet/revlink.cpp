// The node network's share of the reverse link: mounting "/rws/", the hook that logs into a
// dialling node over its link, and the dial of a node's link.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pub/format.h"
#include "rpc/rpc.h"
#include "tnet/logger.h"
#include "tnet/tnet.h"

namespace tavmira::tnet {

Status Net::InitRevRpcService(const std::string& path, FuncOnRClientCreate hook) {
  auto srv = std::make_shared<rpc::RevRpcLinkServer>(std::move(hook));
  RevRpcLinkServer_ = srv;
  return mux_->Handle(path, [srv](platform::http::ResponseWriter& w, platform::http::Request& r) {
    srv->ServeHTTP(w, r);
  });
}

Status Net::AcceptRevLink(const platform::http::Request& r, std::shared_ptr<rpc::RevWsClient> c) {
  std::string sid(r.Header.Get("sid").value_or(""));
  auto uid = Bus_->GetUidFromSession(sid);
  if (!uid || uid->empty()) return pub::FailText("[net]auth fail");
  std::string id = *uid;
  if (auto n = GetNode(id); n) {
    auto h = (*n)->Handler();
    if (h && h->WebApiStub && !h->Sid.empty()) {
      Log().Debug("onRClientCreate node.CanUse ok");
      return {};  // reached already: no second link
    }
  }
  auto stub = std::make_shared<api::WebApiStub>();
  c->UseService(stub);
  std::weak_ptr<rpc::RevWsClient> weak = c;
  // Counted before it starts, so the server's closing steps always wait for it.
  WaitGroup* wg = wg_;
  if (wg) wg->Add(1);
  Spawn([this, id, stub, weak, wg] {
    struct Release {
      WaitGroup* wg;
      ~Release() {
        if (wg) wg->Done();
      }
    } release{wg};
    auto link = weak.lock();
    if (!link) return;
    auto ppt = Bus_->SignTavmiraLoginPPT(id, 24 * 3600);
    if (!ppt) {
      Log().Error("login fail %s", ppt.error().Error_());
      return;
    }
    Log().Debug("onRClientCreate 2");
    // A dialler that does not answer in time, or the node network's end, closes the link,
    // which fails the calls still waiting.
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;  // guarded by mu
    std::jthread bound([&, stop = own_.get_token()] {
      std::unique_lock g(mu);
      if (cv.wait_for(g, stop, settings_.RevLoginTimeout, [&] { return done; })) return;
      if (auto l = weak.lock()) l->Close();
    });
    auto client = link->Client();
    link.reset();
    auto h = api::GetNodeApiHandlerByClientAndStub(std::move(client), stub, *ppt);
    {
      std::lock_guard g(mu);
      done = true;
    }
    cv.notify_all();
    bound.join();
    if (!h) {
      Log().Error("login fail %s", h.error().Error_());
      return;
    }
    // The node behind the session is the one that must answer.
    if ((*h)->Uid != id) {
      Log().Error("login fail %s", pub::Sprintf("hostid %s is not %s", (*h)->Uid, id));
      (*h)->Close();
      return;
    }
    if (auto l = weak.lock(); !l || l->Closed()) {
      Log().Error("login fail %s", "the link closed");
      return;
    }
    AddNodeByWebApiHandler(id, *h);
  });
  return {};
}

Status RevRpc(const NodePtr& node, const WebApi& api) {
  std::unique_lock g(node->sLock);
  auto h = node->WebApiHandler;
  if (node->rws && h && h->WebApiStub) {
    Log().Debug("RevRpc Node can use return");
    return {};
  }
  // One link per node: an earlier one goes before the next is dialled.
  if (node->rws) {
    node->rws->Close();
    node->rws.reset();
  }
  std::string url = h ? rpc::RevLinkUrl(h->Addr) : std::string();
  std::string sid = h ? h->Sid : std::string();
  auto svc = rpc::RevWsService::NewRevWsService({url});
  svc->Publish(api);
  std::weak_ptr<Node> wn = node;
  std::weak_ptr<rpc::RevWsService> ws = svc;
  auto s = svc->Start(
      [sid](std::vector<platform::hprose::Header>& header) {
        Log().Debug("RevRpc set sid=<hidden>");
        header.push_back({"sid", sid});
      },
      [wn, ws] {
        Log().Debug("RevRpc closed");
        auto n = wn.lock();
        if (!n) return;
        std::unique_lock g(n->sLock);
        // only this link's service: a later one stays
        if (auto mine = ws.lock(); mine && n->rws == mine) n->rws.reset();
      });
  if (!s) {
    Log().Error("RevRpc%s", s.error().Error_());
    return {};
  }
  node->rws = svc;
  return {};
}

}  // namespace tavmira::tnet
