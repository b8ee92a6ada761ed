// The node network of the tnet package behind the server's Net, the server as its Bus, and
// the routes on its router: address discovery, presence, "/getvar", "/getnodeip", "/rws/".
#include "frame/routes/netwire.h"

#include <algorithm>
#include <memory>

#include "api/redis_forward.h"
#include "dorvet/dorvet.h"
#include "frame/ops/identity.h"
#include "frame/ops/netapi.h"
#include "frame/ops/server.h"
#include "frame/ops/webapi.h"
#include "frame/routes/dav.h"
#include "frame/routes/pages.h"
#include "frame/routes/pprof.h"
#include "frame/routes/routes.h"
#include "frame/routes/tunnels.h"
#include "platform/http/http.h"
#include "pub/json.h"
#include "rpc/rpc.h"
#include "tnet/tnet.h"
#include "user/user.h"

namespace tavmira::frame {

namespace {

// What the node network asks of the server: signing and credit through the system owner of
// the pass (code 5 while there is none).
class ServerBus final : public api::RedisForward<tnet::Bus> {
 public:
  // The forwarding base works on the server's system database, which it has to be given before the
  // first call.
  explicit ServerBus(Server& s) : s_(s) { SetDb(&s.GetSysDataer()); }
  std::string GetID() override { return s_.GetSystemID(); }
  Result<std::string> SignPPT(const cryp::InfoMap& info, std::chrono::nanoseconds d) override {
    // The signer is fetched anew for each signature, because the identity may be absent now and
    // present at a later call. The local pointer is then used for this one call only.
    auto so = Signer();
    if (!so) return pub::Fail(pub::ErrToBeContinued);
    return so->SignPPT(info, d);
  }
  Result<std::string> SignTavmiraLoginPPT(const std::string& nodeId, int64_t seconds) override {
    auto so = Signer();
    if (!so) return pub::Fail(pub::ErrToBeContinued);
    return so->SignTavmiraLoginPPT(nodeId, seconds);
  }
  Status SignSignInfo(cryp::SignInfo& record) override {
    auto so = Signer();
    if (!so) return pub::Fail(pub::ErrToBeContinued);
    return so->SignSignInfo(record, true);
  }
  Result<std::string> AddCreditLimit(const std::string& from, const std::string& to,
                                     const std::string& kind, int64_t amount) override {
    auto* id = IdentOf(s_);
    // Two things can be missing here, the identity itself or its credit part, and both give the
    // same error.
    if (!id || !id->credit) return pub::Fail(pub::ErrToBeContinued);
    return id->credit->AddCreditLimit(from, to, kind, amount);
  }
  Status SaveCreditLimitPPT(const std::string& from, const std::string& to, const std::string& kind,
                            const std::string& grant) override {
    auto* id = IdentOf(s_);
    if (!id || !id->credit) return pub::Fail(pub::ErrToBeContinued);
    return id->credit->SaveCreditLimitPPT(from, to, kind, grant);
  }
  Result<session::SessionStorePtr> GetSessionStore(const std::string& sid) override {
    // Without a session store no session can be confirmed, so the caller gets the error for an
    // unsafe session id.
    if (!s_.Sessions()) return pub::Fail(pub::ErrSidNotSafe);
    return s_.Sessions()->GetSessionStore(sid);
  }
  Result<std::string> GetUidFromSession(const std::string& sid) override {
    return s_.GetUidFromSession(sid);
  }
  std::string SessionId(std::string_view text) override {
    // With no session store the id is the empty string; this method has no other way to report
    // failure.
    return s_.Sessions() ? s_.Sessions()->SessionId(text) : std::string();
  }
  Status RemoveSession(const std::string& sid) override { return s_.RemoveSession(sid); }
  Result<std::string> GetUserIDByPPT(const cryp::PPT& ppt) override {
    // The lookup itself reads only the database, yet it is refused until the pass has an identity.
    if (!IdentOf(s_)) return pub::Fail(pub::ErrToBeContinued);
    return user::GetUserIDByPPT(&ppt, s_.GetSysDataer());
  }
  uint8_t GetState() override { return s_.GetServerState().GetState(); }
  void SetState(uint8_t st) override { s_.GetServerState().SetState(st); }
  std::string String() override { return s_.GetServerState().String(); }
  bool Wait(uint8_t st, int tries) override { return s_.GetServerState().Wait(st, tries); }

 private:
  // Null while there is no identity, and also whenever the identity has no signer to give; each
  // signing method above turns null into ErrToBeContinued.
  user::CertUserPtr Signer() {
    auto* id = IdentOf(s_);
    return id ? id->Signer() : nullptr;
  }
  Server& s_;
};

// Sends the head itself, so a caller must add further headers, such as the cross-domain one,
// before calling it.
void PlainReply(platform::http::ResponseWriter& w, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(JsonReply(text));
}

// The web server's limits from the configuration; values below their least keep the default.
void HttpLimits(const SystemVars& v, platform::http::ServerOptions& o) {
  // The cast takes the type of the option it fills, so one lambda serves fields of different
  // integer types. With a least of 1024, a setting of 512 leaves the default in place and 4096
  // replaces it.
  auto set = [](int64_t from, auto& to, int64_t least) {
    if (from >= least) to = std::remove_reference_t<decltype(to)>(from);
  };
  set(v.HttpMaxConnections, o.MaxConnections, 1);
  set(v.HttpMaxConnectionsPerPeer, o.MaxConnectionsPerPeer, 1);
  set(v.HttpMaxHeadBytes, o.MaxHeaderBytes, 1024);
  set(v.HttpWorkers, o.Workers, 1);
  // Zero is accepted here, unlike the other limits, so only a negative value keeps the default.
  if (v.HttpMinBodyRate >= 0) o.MinBodyRate = size_t(v.HttpMinBodyRate);
  if (v.HttpHeadTimeout >= 1) o.ReadHeaderTimeout = std::chrono::seconds(v.HttpHeadTimeout);
  if (v.HttpIdleTimeout >= 1) o.IdleTimeout = std::chrono::seconds(v.HttpIdleTimeout);
  // The line goes in as an argument and not as the format, so a percent sign in it is printed as
  // it stands.
  o.Log = [](const std::string& line) { Log().Warn("%s", line); };
}

// Compares text and expects a bare host: "[::1]:80" would not match, which is why callers run
// SplitHost first.
bool IsLoopback(const std::string& ip) { return ip.starts_with("127.") || ip == "::1"; }

// Owns the node network and lends it the bus. The calls run in order: init readies the network and
// registers the routes, StartService hands over the facade's functions and starts it, and
// CloseSessions ends waits and sessions. The route handlers capture this object by plain pointer,
// so it must live as long as they can be called.
class TnetNet final : public Net {
 public:
  explicit TnetNet(Server& s, std::string listenHost) : s_(s), bus_(s) {
    tnet::Settings st;
    st.ListenHost = std::move(listenHost);
    HttpLimits(s, st.Server);
    net_ = std::make_unique<tnet::Net>(st);
  }
  Status init(const NetSettings& ns, std::shared_ptr<pub::cache::Cache>) override {
    // The routes go onto the router only after the network has initialised; if that fails, none is
    // registered. The bus is passed by address and stays owned here.
    if (auto st = net_->init(&bus_, ns.gateways, ns.lan, ns.fixedAddr, int(ns.port), ns.pageName);
        !st)
      return st;
    return initWebService();
  }
  Status StartService(std::shared_ptr<WebApi> api, WaitGroup& wg, std::stop_token stop) override {
    api_ = api;
    // Undoes the stop made by CloseSessions, and does so before the service starts, so that the
    // first calls of a new pass can wait for messages again.
    user::ResumeMessageWaits();
    return net_->StartService(api->Functions(), &wg, stop, RunsInline);
  }
  void Close() override { net_->Close(); }
  // Message waits end first: a pull may wait an hour, and the sessions' calls are waited for.
  void CloseSessions() override {
    user::StopMessageWaits();
    net_->CloseSessions();
  }
  tnet::Net* Node() override { return net_.get(); }

 private:
  Status initWebService() {
    // Registration stops at the first route that fails and returns its error; routes added before
    // it are not taken back.
    if (auto st = InitPageRoutes(
            *net_, [this](const std::string& sid) { return s_.isSysSession(sid); }, DavPages(s_));
        !st)
      return st;
    auto& mux = net_->GetServeMux();
    if (auto st = mux.Handle("/getip", [this](platform::http::ResponseWriter& w,
                                              platform::http::Request& r) { GetIP(w, r); });
        !st)
      return st;
    // The route gets a facade of its own, since api_ is not set until StartService, which comes
    // after init.
    if (auto st = RegisterGetVarRoute(mux, s_, std::make_shared<WebApi>(s_)); !st) return st;
    if (auto st = RegisterEntryRoute(mux, s_); !st) return st;
    if (auto st = RegisterProfileRoutes(mux); !st) return st;
    if (auto st = RegisterNodeRoutes(*net_); !st) return st;
    // The day records of the LAN's devices, for a login session in "sid".
    using MacAction =
        std::string (*)(api::RedisDataer&, const dorvet::Query&, const dorvet::SessionCheck&);
    // Both paths share one handler body and differ only in the action called. The first pair
    // spells out its type so that the list has an element type and the second can be written in
    // plain braces.
    for (auto [path, action] :
         {std::pair<const char*, MacAction>{"/getmacinfo", dorvet::actionGetMacInfoByDate},
          {"/getmacinfodate", dorvet::actionGetMacInfoDate}}) {
      if (auto st = mux.Handle(
              path,
              [this, action](platform::http::ResponseWriter& w, platform::http::Request& r) {
                dorvet::Query q;
                for (auto& [k, v] : r.Query()) q.emplace(k, v);  // first wins
                // The session check is passed in as a callback, which leaves it to the action to
                // read the session id from the query.
                auto check = [this](const std::string& sid) { return s_.GetUidFromSession(sid); };
                std::string body = action(s_.GetSysDataer(), q, check);
                w.Header().Add("Access-Control-Allow-Origin", "*");
                w.Header().Set("Content-Type", "text/plain; charset=utf-8");
                // Sends the head along with the body, so the headers above have to be set first.
                WriteZippedReply(w, r, std::move(body));
              });
          !st)
        return st;
    }
    // Asks for the system id at each request instead of copying it while the routes are being
    // registered.
    auto sys = [this] { return s_.GetSystemID(); };
    return mux.Handle("/getips",
                      [sys](platform::http::ResponseWriter& w, platform::http::Request& r) {
                        w.Header().Add("Access-Control-Allow-Origin", "*");
                        std::string caller = SplitHost(r.RemoteAddr);
                        std::string id = r.QueryValue("id");
                        // A missing id is accepted; only an id that names another node is turned
                        // away with the usage text.
                        if (!id.empty() && id != sys())
                          return PlainReply(w, "url format: url/getip?id={id}");
                        bool all = r.QueryValue("all") == "true";
                        // A candidate counts as answering when the call yields a result at all;
                        // the addresses in it are not looked at.
                        auto probe = [](const std::string& address) {
                          auto ips = tnet::GetMyIPs("http://" + address + "/", "", "", false);
                          return bool(ips);
                        };
                        // Each address that answered keeps its comma, so two of them, a and b,
                        // give "ips=[a,b,]" and none gives "ips=[]". The whole text is then sent
                        // as one JSON string. The search ends after three seconds with what it
                        // has.
                        PlainReply(w, "ips=[" +
                                          getIPSByFriend(r.QueryValue("ips"), caller, all,
                                                         std::chrono::seconds(3), probe) +
                                          "]");
                      });
  }

  void GetIP(platform::http::ResponseWriter& w, platform::http::Request& r) {
    w.Header().Add("Access-Control-Allow-Origin", "*");
    Query q;
    // emplace keeps the first value of a repeated parameter, as Query requires.
    for (auto& [k, v] : r.Query()) q.emplace(k, v);
    GetIPEnv env;
    env.systemID = s_.GetSystemID();
    // The caller is taken from the connection and not from a header, and without its port, as the
    // loopback test and the reply need the bare host.
    env.callerIP = SplitHost(r.RemoteAddr);
    env.localAddr = SplitHost(r.Host);
    env.loopback = IsLoopback(env.callerIP);
    env.testMac = s_.TestMac;
    env.reachable = [](const std::string& ip, uint16_t port) {
      auto t = tnet::GetIPByFriendWithTimeout(
          "http://" + JoinHostPort(ip, port) + "/getip?id=", std::chrono::seconds(3), false);
      return t && !t->empty();
    };
    PlainReply(w, GetRequestIPText(q, env));
  }

  Server& s_;
  // Declared before net_, which holds its address, so that it is built earlier and destroyed later
  // than the network.
  ServerBus bus_;
  std::unique_ptr<tnet::Net> net_;
  std::shared_ptr<WebApi> api_;
  TunnelAuth tunnelAuth_{s_};  // "/tunnel" of the node network takes this server's sessions
};

}  // namespace

std::string GetVarReply(Server& s, const WebApi& w, const std::map<std::string, std::string>& q) {
  // A missing parameter reads as an empty string, the same as one given without a value.
  auto get = [&](const std::string& k) {
    auto it = q.find(k);
    return it == q.end() ? std::string() : it->second;
  };
  Texts args;
  // Arguments are numbered from arg0 and end at the first that is missing or empty: with arg0=x,
  // arg1 empty and arg2=y, only x is passed on.
  for (int i = 0;; i++) {
    std::string a = get("arg" + std::to_string(i));
    if (a.empty()) break;
    args.push_back(std::move(a));
  }
  auto v = GetVar(s, w, get("sid"), get("name"), args);
  // Errors travel as the JSON string "error:[...]", so the client must look at the text to tell a
  // failure from a value.
  if (!v) return JsonReply("error:[" + v.error().String() + "]");
  auto j = pub::MarshalJson(*v);
  if (!j) return JsonReply("error:[" + j.error().String() + "]");
  // The value is already JSON and is not quoted again; the line feed matches the end of JsonReply.
  return *j + "\n";
}

Status RegisterGetVarRoute(platform::http::ServeMux& mux, Server& s,
                           std::shared_ptr<const WebApi> w) {
  return mux.Handle("/getvar",
                    [&s, w](platform::http::ResponseWriter& rw, platform::http::Request& r) {
                      rw.Header().Add("Access-Control-Allow-Origin", "*");
                      std::map<std::string, std::string> q;
                      for (auto& [k, v] : r.Query()) q.emplace(k, v);
                      std::string body = GetVarReply(s, *w, q);
                      rw.Header().Set("Content-Type", "text/plain; charset=utf-8");
                      // The status is 200 for errors too, since GetVarReply puts them into the
                      // body.
                      rw.WriteHeader(200);
                      (void)rw.Write(body);
                    });
}

std::string GetNodeIPReply(tnet::Net& net, const std::string& id, std::string gw) {
  if (id.empty()) return JsonReply("url format: url/getnodeip?id={id}");
  // gw is a copy, so it can be lowered in place. The characters pass as unsigned char because
  // tolower is undefined for negative values.
  std::ranges::transform(gw, gw.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (gw == "true") {
    auto r = net.GetNodeAddrs(id);
    if (!r) return JsonReply(r.error().Error_());
    std::string out = "[";
    // Builds the array by hand, with a comma before each element but the first: addresses a and b
    // give ["a","b"], and an empty list gives [].
    for (size_t i = 0; i < r->Addrs.size(); i++)
      out += (i ? "," : "") + pub::JsonQuote(r->Addrs[i]);
    return out + "]\n";
  }
  return JsonReply(net.GetNodeIP(id));
}

Status RegisterNodeRoutes(tnet::Net& net) {
  // The handlers keep a plain pointer to the network whose own router holds them, so they add no
  // ownership.
  auto* np = &net;
  if (auto st = net.GetServeMux().Handle(
          "/getnodeip",
          [np](platform::http::ResponseWriter& w, platform::http::Request& r) {
            w.Header().Add("Access-Control-Allow-Origin", "*");
            std::string body = GetNodeIPReply(*np, r.QueryValue("id"), r.QueryValue("gw"));
            w.Header().Set("Content-Type", "text/plain; charset=utf-8");
            w.WriteHeader(200);
            (void)w.Write(body);
          });
      !st)
    return st;
  // The dialling node's session names it; the node network keeps or closes the link and logs
  // into that node over it (its "hostid" must be the session's node).
  return net.InitRevRpcService(
      "/rws/",
      [np](const platform::http::Request& r, std::shared_ptr<rpc::RevWsClient> c) -> Status {
        // The client is moved into the network, so only the status is left to use here. It is
        // logged at debug level and also returned to the reverse-link service.
        auto st = np->AcceptRevLink(r, std::move(c));
        if (!st) Log().Debug("[net]onRClientCreate %s", st.error().Error_());
        return st;
      });
}

std::shared_ptr<Net> NewTnetNet(Server& s, std::string listenHost) {
  // Only builds the object; the routes are registered by its init. The server is kept by reference
  // and must outlive the returned network.
  return std::make_shared<TnetNet>(s, std::move(listenHost));
}

}  // namespace tavmira::frame
