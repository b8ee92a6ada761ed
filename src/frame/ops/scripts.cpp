// RunScript and GetVarByContext of the facade, the request-context variables behind them and
// the login from a parameter map. Caller-supplied code runs only for a logged-in user; no
// parameter value, session id or token is ever written to the log.
#include "frame/ops/scripts.h"

#include <chrono>

#include "dorvet/detector.h"
#include "frame/ops/addr.h"
#include "frame/ops/identity.h"
#include "frame/ops/opargs.h"
#include "frame/ops/server.h"
#include "frame/ops/webapi.h"
#include "luaApi/luaApi.h"
#include "platform/http/http.h"
#include "tnet/tnet.h"

namespace tavmira::frame {

namespace pv = platform::value;

namespace {

constexpr auto kDeviceTokenLife = std::chrono::hours(48);

bool LoopbackIP(const std::string& ip) { return ip.starts_with("127.") || ip == "::1"; }

std::string ParamOf(const api::TextMap& m, const char* k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

// A token of the system owner naming the device binding (mac, subType).
Result<Value> DeviceToken(Server& s, const std::string& mac, const std::string& subType) {
  if (mac.empty()) return pub::FailText("mac is null");
  auto* id = IdentOf(s);
  auto signer = id ? id->Signer() : nullptr;
  if (!signer) return pub::Fail(pub::ErrToBeContinued);
  auto t = signer->SignPPT({{"BindType", "mac"}, {"SubType", subType}, {"BindID", mac}},
                           kDeviceTokenLife);
  if (!t) return pub::Fail(t.error());
  return Value(*t);
}

}  // namespace

Result<Value> getVarByContext(Server& s, const std::string& name, const api::TextMap& params,
                              const platform::http::Request& r) {
  const std::string ip = SplitHost(r.RemoteAddr);
  const std::string local = SplitHost(r.Host);
  const std::string mac = dorvet::GetDeviceMAC(local, ip);
  // The configured test addresses stand for a device on this machine only: a remote caller
  // must not obtain a token for an address it does not have.
  const bool loopback = LoopbackIP(ip);
  const std::string test1 = loopback ? s.TestMac : std::string();
  const std::string test2 = loopback ? s.TestMac2 : std::string();
  std::string_view n = name;
  if (n.starts_with("context_")) n.remove_prefix(8);
  if (n == "ip") return Value(ip);
  if (n == "mac") return Value(mac);
  if (n == "ppt") return DeviceToken(s, mac, ParamOf(params, "subtype"));
  if (n == "mactest") return Value(test1);
  if (n == "ppttest") return DeviceToken(s, test1, ParamOf(params, "subtype"));
  if (n == "mactest2") return Value(test2);
  if (n == "ppttest2") return DeviceToken(s, test2, "");
  return pub::Fail(pub::Errorf("var name invalid %s", name));
}

void readVarFromContex(Server& s, api::TextMap& params, const platform::http::Request& r) {
  for (std::string_view key : kContextKeys) {
    auto it = params.find(std::string(key));
    if (it == params.end()) continue;
    auto v = getVarByContext(s, it->first, params, r);
    std::string text;
    if (!v) {
      Log().Error("readVarFromContex k=%s, err=%s", it->first, v.error().String());
    } else if (v->kind() == pv::Kind::Text) {
      text = v->AsText();
    }
    it->second = std::move(text);
  }
  auto ua = r.Header.Get("User-Agent");
  params["User-Agent"] = ua ? std::string(*ua) : std::string();
}

Result<std::string> preLogin(Server& s, api::TextMap& params) {
  if (auto it = params.find("sid"); it != params.end() && !it->second.empty()) return it->second;
  if (!IdentOf(s)) return std::string();  // no user registry: nobody can log in
  auto auth = paramAuth(s, params);
  if (!auth) return pub::Fail(auth.error());
  if (auth->uid.empty()) return std::string();
  auto sid = s.CreateSession(auth->uid);
  if (!sid) return pub::Fail(sid.error());
  params["sid"] = *sid;
  return *sid;
}

Result<Value> runScript(Server& s, const std::string& source, api::TextMap params,
                        const platform::http::Request* r, bool wire) {
  if (r) {
    readVarFromContex(s, params, *r);
  } else if (wire) {
    // A remote call without a request (the reverse link): the node has no values for these
    // keys, and the caller's own text must not stand in for them.
    for (std::string_view key : kContextKeys)
      if (auto it = params.find(std::string(key)); it != params.end()) it->second.clear();
  }
  auto sid = preLogin(s, params);
  if (!sid) return pub::Fail(sid.error());
  std::string uid;
  if (!sid->empty()) {
    auto u = s.GetUidFromSession(*sid);
    if (!u) return pub::Fail(u.error());
    uid = std::move(*u);
  } else if (wire) {
    return pub::Fail(pub::ErrSidNotSafe);
  }
  return luaApi::RunScriptWithTavmiraApi(s.GetLocalStub(), *sid, uid, source, &params);
}

namespace {

// RunScript(source, params): over the wire with the call's request, in process without.
Result<std::vector<Value>> runScriptOp(const WebApi& w, std::span<const Value> args,
                                       const platform::http::Request* req, bool wire) {
  Args a{args, {}};
  std::string source = a.S(0);
  api::TextMap params;
  if (args.size() > 1 && !args[1].IsNull()) params = a.Get<api::TextMap>(1);
  if (a.err) return pub::Fail(a.err);
  auto v = runScript(w.s, source, std::move(params), req, wire);
  if (!v) return pub::Fail(v.error());
  return std::vector<Value>{*v};
}

}  // namespace

void AddScriptOps(OpTable& t) {
  t["RunScript"] = [](const WebApi& w, std::span<const Value> args) {
    return runScriptOp(w, args, tnet::RequestOfCall().get(), true);
  };
  t["GetVarByContext"] = [](const WebApi& w,
                            std::span<const Value> args) -> Result<std::vector<Value>> {
    Args a{args, {}};
    std::string name = a.S(1);
    api::TextMap params;
    if (args.size() > 2 && !args[2].IsNull()) params = a.Get<api::TextMap>(2);
    if (a.err) return pub::Fail(a.err);
    // The session id plays no part: these variables need no login.
    Log().Info("GetVarByContext name=%s", name);
    auto req = tnet::RequestOfCall();
    if (!req) return pub::Fail(ErrNotInProcess);
    auto v = getVarByContext(w.s, name, params, *req);
    if (!v) return pub::Fail(v.error());
    return std::vector<Value>{*v};
  };
}

// The local stub's RunScript: no HTTP request, and a run without a user stays allowed;
// GetVarByContext reads the call's request, which a call in process has not.
void AddLocalScriptOps(OpTable& t) {
  t["RunScript"] = [](const WebApi& w, std::span<const Value> args) {
    return runScriptOp(w, args, nullptr, false);
  };
  t["GetVarByContext"] = [](const WebApi&, std::span<const Value>) -> Result<std::vector<Value>> {
    return pub::Fail(ErrNotInProcess);
  };
}

}  // namespace tavmira::frame
