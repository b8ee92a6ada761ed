// The node's tunnel manager: the client table, the login at a tunnel server, opening and
// closing tunnels, and the "/tunnel" route of the process's tunnel server.
#include "tnet/tunmgr.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "api/remote.h"
#include "platform/http/http.h"
#include "pub/format.h"
#include "tnet/logger.h"
#include "tnet/tnet.h"
#include "wstun/wstun.h"

namespace tavmira::tnet {

// The handler each client of the manager gets; holds the client.
class ClientProcessor : public wstun::TunnelEventHandler {
 public:
  void Notify(uint64_t tid, wstun::NotifyEvent e) override {
    if (e == wstun::EvTunnelClosed) RemoveTunnelByTid(tid);
  }
  void OnData(uint64_t, wstun::DataEvent, std::string_view) override {}
  // Nothing is kept per tunnel here: the client keeps its bindings for the restore.
  void RemoveTunnelByTid(uint64_t) { std::unique_lock g(lock_); }

  std::shared_ptr<wstun::Client> client;

 private:
  std::shared_mutex lock_;  // guards the processor's own state (none yet)
};

namespace {
// Ends a client the manager no longer holds; the client holds its processor as a handler.
void Drop(const std::string& url, ClientProcessor& p) {
  if (!p.client) return;
  // This can block for up to 30 seconds, so callers first take the processor out of the table and
  // call Drop without holding lock_.
  if (!p.client->StopAndWait(std::chrono::seconds(30)))
    Log().Error("tunnel client of %s did not end", url);
  // The processor and its client hold each other; dropping this reference breaks the cycle so that
  // both can be freed.
  p.client.reset();
}
}  // namespace

TunnelManger::TunnelManger() = default;

TunnelManger::~TunnelManger() {
  std::map<std::string, std::shared_ptr<ClientProcessor>> all;
  {
    std::unique_lock g(lock_);
    all.swap(clients_);
  }
  for (auto& [url, p] : all) Drop(url, *p);
}

Status TunnelManger::InitClientAndService(platform::http::ServeMux* router, Bus* bus) {
  std::map<std::string, std::shared_ptr<ClientProcessor>> old;
  {
    std::unique_lock g(lock_);
    old.swap(clients_);
  }
  // The old clients end before the sessions are cleared, since a client still running could call
  // tunnelSession and store a session again.
  for (auto& [url, p] : old) Drop(url, *p);
  {
    std::lock_guard g(sidMu_);
    sids_.clear();
    bus_ = bus;
  }
  // Without a router the call still ends the old clients, forgets the sessions and takes the new
  // bus; it only mounts no route.
  if (!router) return {};
  server_ = &wstun::DefaultServer();
  return router->Handle(
      "/tunnel", [srv = server_](platform::http::ResponseWriter& w, platform::http::Request& r) {
        srv->ServeHTTP(w, r);
      });
}

void TunnelManger::SetTunnelSettings(TunnelSettings s) {
  std::unique_lock g(lock_);
  // Clients copy their redial, heartbeat and dial settings when they are made, so a change reaches
  // only later ones. RequestTimeout is read anew by each StartClient.
  settings_ = s;
}

Result<std::string> TunnelManger::formatTunnelUrl(const std::string& url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return pub::Fail(pub::Errorf("illegal url(%s):%v", url, u.error().message()));
  boost::urls::url out(*u);
  std::string scheme(out.scheme());
  if (scheme == "https" || scheme == "wss")
    return pub::Fail(pub::Errorf("illegal url(%s): unsupport scheme(%s)", url, scheme));
  if (scheme.empty() || scheme == "http") out.set_scheme("ws");
  return std::string(out.buffer());
}

Result<std::string> TunnelManger::tunnelSession(const std::string& url, bool fresh) {
  Bus* bus;
  {
    std::lock_guard g(sidMu_);
    auto it = sids_.find(url);
    // fresh skips the cached session and forces a new login, whose session then replaces the old
    // one. The mutex is not held during the network calls below, so two callers may log in at once
    // and the later store stays.
    if (!fresh && it != sids_.end()) return it->second;
    bus = bus_;
  }
  if (!bus) return pub::FailText("no node to log in with");
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return pub::Fail(pub::Errorf("illegal url(%s):%v", url, u.error().message()));
  std::string addr(u->encoded_authority());
  // The server's node id, as a gateway's is asked, then a login there for a day.
  auto h = api::InitStubHandlerByUrl(addr);
  if (!h) return pub::Fail(h.error());
  auto v = (*h)->WebApiStub->VarActStub.GetVar("", "hostid", {});
  (*h)->Close();
  if (!v) return pub::Fail(v.error());
  // An answer that is not text becomes an empty string and so fails the length test below.
  std::string id = v->kind() == platform::value::Kind::Text ? v->AsText() : std::string();
  if (id.size() != 27) return pub::Fail(pub::Errorf("Invalid id [%s]", id.substr(0, 64)));
  auto token = bus->SignTavmiraLoginPPT(id, 86400);
  if (!token) return pub::Fail(token.error());
  auto node = api::GetNodeStubByPPT(addr, *token);
  if (!node) return pub::Fail(node.error());
  std::string sid = (*node)->Sid;
  (*node)->Close();
  // The login must answer with the same id the server gave as its hostid and for which the token
  // was signed; otherwise the session is not cached.
  if ((*node)->Uid != id) return pub::Fail(pub::Errorf("tunnel server is not node %s", id));
  std::lock_guard g(sidMu_);
  sids_[url] = sid;
  return sid;
}

Result<std::shared_ptr<wstun::Client>> TunnelManger::GetClient(const std::string& url,
                                                               bool create) {
  auto key = formatTunnelUrl(url);
  if (!key) return pub::Fail(key.error());
  std::unique_lock g(lock_);
  auto it = clients_.find(*key);
  // A lookup without create gives a null client, not an error, when there is none, and it may
  // return a stopped one. Callers must test both the result and the pointer.
  if (!create) return it == clients_.end() ? nullptr : it->second->client;
  // A client that its restore limit stopped is replaced.
  if (it != clients_.end() && !it->second->client->Stopped()) return it->second->client;
  auto p = std::make_shared<ClientProcessor>();
  wstun::ClientOptions o;
  // The callback uses this manager, which is why the destructor ends every client first. It takes
  // sidMu_ and not lock_, which is held here while the client is made.
  o.sid = [this, u = *key](bool fresh) { return tunnelSession(u, fresh); };
  o.redial = settings_.Redial;
  o.heartbeat = settings_.Heartbeat;
  o.linkDialTimeout = settings_.LinkDialTimeout;
  auto c = wstun::NewClient(*key, {p}, std::move(o));
  if (!c) return pub::Fail(c.error());
  // Set before the processor enters the table, because lookups use the client of an entry without
  // a null test.
  p->client = *c;
  std::shared_ptr<ClientProcessor> old;
  if (it != clients_.end())
    old = std::exchange(it->second, p);
  else
    clients_[*key] = p;
  // Released before the replaced client is dropped, so that other urls are not held up while it
  // ends.
  g.unlock();
  if (old) Drop(*key, *old);
  return p->client;
}

Result<uint64_t> TunnelManger::StartClient(const std::string& url, const std::string& uuid,
                                           const std::string& localAddr) {
  auto c = GetClient(url, true);
  if (!c) return pub::Fail(c.error());
  // A uuid that already has a tunnel gets its existing tid, so repeating the call does not request
  // a second one; 0 means none.
  if (uint64_t tid = (*c)->GetTid(uuid); tid != 0) return tid;
  std::chrono::milliseconds limit;
  {
    std::shared_lock g(lock_);
    limit = settings_.RequestTimeout;
  }
  auto f = (*c)->Create(uuid, localAddr);
  // On a timeout nothing is withdrawn here; a repeated call starts again with the tid lookup
  // above.
  if (f.wait_for(limit) != std::future_status::ready) return pub::FailText("requestTunel timeout");
  if (Error e = f.get(); e) {
    Log().Error("startClient url[%s] %s", url, e.Error_());
    return pub::Fail(e);
  }
  return (*c)->GetTid(uuid);
}

Result<std::string> TunnelManger::OpenTunnel(const std::string& url, const std::string& uuid,
                                             const std::string& localAddr) {
  auto tid = StartClient(url, uuid, localAddr);
  if (!tid) return pub::Fail(tid.error());
  return GetAddr(url, *tid);
}

std::string TunnelManger::GetAddr(const std::string& url, uint64_t tid) {
  // The url is only checked for being parsable; the address itself comes from the tid alone. An
  // empty string means a malformed url.
  if (!boost::urls::parse_uri_reference(url)) return {};
  return wstun::TidToAddr(tid);
}

Status TunnelManger::CloseTunnelbyUrl(const std::string& url, const std::string& publicAddr) {
  // Looks up without creating, so closing a tunnel at an unknown url does not start a client for
  // it.
  auto c = GetClient(url, false);
  if (!c) return pub::Fail(c.error());
  if (!*c) return pub::Fail(pub::Errorf("no tunnel client for %s", url));
  return (*c)->Close(publicAddr);
}

bool TunnelManger::IsMyTunnelUrl(const std::string& url, const std::string& host) {
  // An empty host would otherwise match a url whose host part is empty, such as ":80".
  if (host.empty()) return false;
  std::string hostPart = url;
  if (url.starts_with("http://")) {
    auto u = boost::urls::parse_uri_reference(url);
    if (!u) return false;
    hostPart = std::string(u->encoded_host_and_port());
  }
  return hostPart.substr(0, hostPart.find(':')) == host;
}

}  // namespace tavmira::tnet
