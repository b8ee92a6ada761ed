// Named actions through the facade's Act: the facade's own (on users and subscriptions) and
// the server's (mail, the capture switch, tunnels, the address report).
#include <atomic>
#include <cstdio>
#include <thread>

#include "dorvet/dorvet.h"
#include "frame/ops/identity.h"
#include "frame/ops/netapi.h"
#include "frame/ops/objects.h"
#include "frame/ops/opargs.h"
#include "frame/ops/server.h"
#include "frame/ops/vars.h"
#include "frame/ops/webapi.h"
#include "pub/format.h"
#include "pub/stdout.h"
#include "tnet/tnet.h"
#include "user/owners.h"

namespace tavmira::frame {

namespace {

using Ops = Result<std::vector<Value>>;

Status CountError(size_t n) { return pub::Fail(pub::ErrArgsCount->Format(n)); }

Status SysOnly(Server& s, const std::string& sid) {
  if (!s.isSysSession(sid)) return pub::Fail(ErrNotAdmin);
  return {};
}

tnet::Net* NetNode(Server& s) {
  auto* n = s.GetNet();
  return n ? n->Node() : nullptr;
}

// One address report at a time: a call while one runs starts none.
std::atomic<bool> reportBusy{false};

// The server's actions, with their least argument counts.
Status RunServerAct(Server& s, const std::string& name, const Texts& args) {
  auto need = [&](size_t n) { return args.size() < n ? CountError(args.size()) : Status{}; };
  if (name == "sendmail") {
    if (auto st = need(4); !st) return st;
    return SendConfiguredMail(s, args[0], args[1], args[2], args[3]);
  }
  if (name == "capturemac") {
    if (auto st = need(1); !st) return st;
    return dorvet::CaptureMacService(args[0], s.GetSysDataer());
  }
  if (name == "closetunnel" || name == "requestunnel") {
    if (auto st = need(name == "closetunnel" ? 2 : 3); !st) return st;
    auto* n = NetNode(s);
    if (!n) return pub::Fail(pub::ErrToBeContinued);
    if (name == "closetunnel") return n->CloseTunnelbyUrl(args[0], args[1]);
    auto tid = n->StartClient(args[0], args[1], args[2]);
    if (!tid) return pub::Fail(tid.error());
    return {};
  }
  if (name == "refreshoutbandip") {
    refreshOutBoundIP(s);
    return {};
  }
  return pub::Fail(ErrVarName->Format(name));
}

}  // namespace

Status ServerAct(Server& s, const std::string& name, const Texts& args) {
  // The arguments may hold tunnel keys or mail bodies: only their count is printed.
  pub::Stdout(pub::Sprintf("TavmiraServer.Act %s args[%d] ver=[%s]\r\n", name, args.size(),
                           std::string(kVersion)));
  auto st = RunServerAct(s, name, args);
  pub::StdoutNow("TavmiraServer.Act end\n");
  return st;
}

std::string InfoIpUrl(std::string tmpl, const std::string& ips, const std::string& id) {
  if (auto p = tmpl.find("{%hostip%}"); p != std::string::npos) tmpl.replace(p, 10, ips);
  if (auto p = tmpl.find("{%hostid%}"); p != std::string::npos) tmpl.replace(p, 10, id);
  return tmpl;
}

void refreshOutBoundIP(Server& s) {
  auto* n = NetNode(s);
  if (!n) return;
  n->SetByIpAndPort(0, s.LAN, int(s.ServicePort));
  // The task gets copies only, so it may outlive the call and the server.
  std::string url = InfoIpUrl(s.UrlSetIP, n->GetIps("", false), s.GetSystemID());
  if (reportBusy.exchange(true)) return;
  std::thread([url] {
    if (auto st = HttpGetDiscard(url); !st) Log().Debug("infoIp err=%s", st.error().Error_());
    reportBusy = false;
  }).detach();
}

void AddActOps(OpTable& t) {
  t["Act"] = [](const WebApi& w, std::span<const Value> args) -> Ops {
    Args a{args, {}};
    auto [sid, name, rest] = a.Typed<sig::Act>();
    if (a.err) return pub::Fail(a.err);
    auto& s = w.s;
    Log().Info("Act %s", name);
    auto need = [&](size_t n) { return rest.size() < n ? CountError(rest.size()) : Status{}; };
    if (name == "warn") {
      if (auto st = need(1); !st) return EmptyReply(st);
      auto uid = s.GetUidFromSession(sid);
      Log().Warn("from %s:%s", uid ? *uid : std::string(), rest[0]);
      if (!uid) return pub::Fail(uid.error());
      return EmptyReply({});
    }
    if (name == "copyfile") {
      if (auto st = need(2); !st) return EmptyReply(st);
      return EmptyReply(pub::Fail(ErrVarName->Format(name)));
    }
    if (name == "removeuser") {
      if (auto st = need(1); !st) return EmptyReply(st);
      if (auto st = SysOnly(s, sid); !st) return EmptyReply(st);
      auto* id = IdentOf(s);
      if (!id || !id->owners) return pub::Fail(pub::ErrToBeContinued);
      return EmptyReply(id->owners->RemoveOwner(rest[0], s.GetSysDataer()));
    }
    if (name == "subscrimacInfo") {
      auto uid = s.GetUidFromSession(sid);
      if (!uid) return pub::Fail(uid.error());
      MacFollowers().AddID(*uid);
      return EmptyReply({});
    }
    if (name == "supersetuserinfo") {
      if (auto st = need(4); !st) return EmptyReply(st);
      if (auto st = SysOnly(s, sid); !st) return EmptyReply(st);
      return EmptyReply(setUserInfo(s, rest[0], rest[1], rest[2], rest[3], nullptr));
    }
    // Mail goes out through the node's own account, the capture switch and the address
    // report are the node's: all are the owner's alone, like the tunnels.
    if (name == "sendmail" || name == "closetunnel" || name == "requestunnel" ||
        name == "capturemac" || name == "refreshoutbandip") {
      if (auto st = SysOnly(s, sid); !st) return EmptyReply(st);
    }
    return EmptyReply(ServerAct(s, name, rest));
  };
}

dorvet::UserOfMacInfo& MacFollowers() {
  static auto* f = new dorvet::UserOfMacInfo();
  return *f;
}

}  // namespace tavmira::frame
