// The node network's operations through the facade (node login, reported addresses, tunnels,
// the external address) and the users' messages and data rights.
#include "frame/ops/netapi.h"

#include <algorithm>
#include <cctype>

#include "api/remote.h"
#include "api/types.h"
#include "frame/ops/identity.h"
#include "frame/ops/objects.h"
#include "frame/ops/opargs.h"
#include "frame/ops/server.h"
#include "frame/ops/vars.h"
#include "frame/ops/webapi.h"
#include "tnet/tnet.h"
#include "user/owners.h"
#include "wstun/client.h"

namespace tavmira::frame {

namespace pv = platform::value;

namespace {

using Ops = Result<std::vector<Value>>;

// A blocking wait on messages ends after this long at most, whatever the caller asks.
constexpr int64_t kMaxMsgWait = 3600;

// Gives the pass's node network, or ErrToBeContinued when the server has no net or the net has no
// node. The pointer is borrowed, so handlers fetch it afresh on each call and do not keep it.
Result<tnet::Net*> NetOf(const WebApi& w) {
  auto* n = w.s.GetNet();
  tnet::Net* t = n ? n->Node() : nullptr;
  if (!t) return pub::Fail(pub::ErrToBeContinued);
  return t;
}

// Formats a list for the log: {"a", "b"} becomes "[a b]" and an empty list "[]". The separator is
// put before each item except the first.
std::string JoinTexts(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + v[i];
  return out + "]";
}

}  // namespace

// Registers the node operations. NLogin takes a token and no session, UpdateAddrs acts for the
// session's own user, and the tunnel and external address operations demand a system session
// before they look for the network.
void AddNodeOps(OpTable& m) {
  m["NLogin"] = [](const WebApi& w, std::span<const Value> args) -> Ops {
    Args a{args, {}};
    auto [ppt] = a.Typed<sig::NLogin>();
    if (a.err) return pub::Fail(a.err);
    auto n = NetOf(w);
    if (!n) return pub::Fail(n.error());
    auto r = (*n)->NLogin(ppt);
    if (!r) return pub::Fail(r.error());
    return std::vector<Value>{pv::ToValue(std::make_shared<api::NodeLoginReply>(std::move(*r)))};
  };
  m["UpdateAddrs"] = [](const WebApi& w, std::span<const Value> args) -> Ops {
    Args a{args, {}};
    auto [sid, addrs] = a.Typed<sig::UpdateAddrs>();
    if (a.err) return pub::Fail(a.err);
    auto uid = w.s.GetUidFromSession(sid);
    if (!uid) return pub::Fail(uid.error());
    // Logged before the network lookup, so a report that arrives while there is no network still
    // leaves a trace.
    Log().Info("WebApi.UpdateAddrs id=%s addrs=%s", *uid, JoinTexts(addrs));
    auto n = NetOf(w);
    if (!n) return pub::Fail(n.error());
    // The id comes from the session, so a node can replace only the addresses kept under its own
    // id.
    return EmptyReply((*n)->UpdateNodeAddrs(*uid, addrs));
  };
  m["OpenTunnel"] = [](const WebApi& w, std::span<const Value> args) -> Ops {
    Args a{args, {}};
    auto [sid, url, key, local] = a.Typed<sig::OpenTunnel>();
    if (a.err) return pub::Fail(a.err);
    // The role is checked first, so other callers get ErrNotAdmin whether or not a network is
    // running.
    if (!w.s.isSysSession(sid)) return pub::Fail(ErrNotAdmin);
    auto n = NetOf(w);
    if (!n) return pub::Fail(n.error());
    return TextReply((*n)->OpenTunnel(url, key, local));
  };
  m["CloseTunnel"] = [](const WebApi& w, std::span<const Value> args) -> Ops {
    Args a{args, {}};
    auto [sid, url, key] = a.Typed<sig::CloseTunnel>();
    if (a.err) return pub::Fail(a.err);
    if (!w.s.isSysSession(sid)) return pub::Fail(ErrNotAdmin);
    auto n = NetOf(w);
    if (!n) return pub::Fail(n.error());
    return EmptyReply((*n)->CloseTunnelbyUrl(url, key));
  };
  m["SetExtAddr"] = [](const WebApi& w, std::span<const Value> args) -> Ops {
    Args a{args, {}};
    auto [sid, addr] = a.Typed<sig::SetExtAddr>();
    if (a.err) return pub::Fail(a.err);
    if (!w.s.isSysSession(sid)) return pub::Fail(ErrNotAdmin);
    auto n = NetOf(w);
    if (!n) return pub::Fail(n.error());
    return EmptyReply((*n)->SetExtAddr(addr));
  };
}

namespace {

// The session's next message, waiting up to secs: the wait is handed over where the transport
// can park the request (over HTTP and the WebSocket), and the call runs again, without waiting,
// once a message came or the time is up; else it is held here.
Result<user::MessagePtr> NextMsg(const user::UserPtr& u, const std::string& sid, int64_t secs) {
  // True on the second run of a parked call. Dropping the wait to zero makes that run answer with
  // what is there; otherwise it would park again and the request might never end.
  if (tnet::WaitEnded()) secs = 0;
  auto* wait = secs > 0 ? tnet::CurrentLongWait() : nullptr;
  // Taken when no wait is asked for or the transport cannot park the request. With secs above
  // zero, PullMsg then does the waiting on this thread.
  if (!wait) return u->PullMsg(sid, secs);
  // Looks once without waiting. A message already there, or an error, is answered at once, and
  // only an empty result goes on to arm the wait.
  auto m = u->PullMsg(sid, 0);
  if (!m || *m) return m;
  // The deadline is fixed as a point in time now, so a delay before the callback runs does not
  // lengthen the wait: with secs 60 it stays 60 seconds from here.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  // The callback captures u, sid and until by value, so it does not depend on this call's locals,
  // which are gone once the function returns.
  wait->Arm([u, sid, until](std::function<void()> wake) {
    return u->WhenMsg(sid, until, std::move(wake));
  });
  return m;
}

}  // namespace

void AddMsgOps(OpTable& m) {
  m["SendMsg"] = [](const WebApi& w, std::span<const Value> args) -> Ops {
    Args a{args, {}};
    auto [sid, msg] = a.Typed<sig::SendMsg>();
    if (a.err) return pub::Fail(a.err);
    // A null message must be refused here, because the copy below dereferences it.
    if (!msg) return pub::Fail(ErrMsgEmpty);
    auto uid = w.s.GetUidFromSession(sid);
    if (!uid) return pub::Fail(uid.error());
    // The sender is the session's user, whatever the caller wrote.
    auto m2 = std::make_shared<api::Message>(*msg);
    // Set on the copy, so the decoded argument keeps the sender it came with.
    m2->From = *uid;
    Log().Info("SendMsg from=%s to=%s msg=%s", m2->From, m2->To, m2->Msg);
    auto* id = IdentOf(w.s);
    if (!id || !id->owners) return pub::Fail(pub::ErrToBeContinued);
    return EmptyReply(id->owners->SendMsg(m2, w.s.GetSysDataer()));
  };
  m["ReadMsg"] = [](const WebApi& w, std::span<const Value> args) -> Ops {
    Args a{args, {}};
    auto [sid] = a.Typed<sig::ReadMsg>();
    if (a.err) return pub::Fail(a.err);
    auto u = SessionUser(w.s, sid);
    if (!u) return pub::Fail(u.error());
    // ReadMsg offers no choice of wait: it is 60 seconds at most.
    auto r = NextMsg(*u, sid, 60);
    if (!r) return pub::Fail(r.error());
    std::vector<std::shared_ptr<api::Message>> out;
    // When no message came the reply is an empty list, not a list holding a null; otherwise it
    // holds exactly one message.
    if (*r) out.push_back(*r);
    return std::vector<Value>{pv::ToValue(out)};
  };
  m["PullMsg"] = [](const WebApi& w, std::span<const Value> args) -> Ops {
    Args a{args, {}};
    auto [sid, secs] = a.Typed<sig::PullMsg>();
    if (a.err) return pub::Fail(a.err);
    auto u = SessionUser(w.s, sid);
    if (!u) return pub::Fail(u.error());
    // Caps the caller's wait: 7200 becomes 3600, while 30 stays 30. With 0 the call does not wait
    // at all.
    auto r = NextMsg(*u, sid, std::min(secs, kMaxMsgWait));
    if (!r) return pub::Fail(r.error());
    // Unlike ReadMsg, this returns the message itself and not a list, so a wait that ends without
    // one yields a null message.
    return std::vector<Value>{pv::ToValue(*r)};
  };
  m["Grant"] = [](const WebApi& w, std::span<const Value> args) -> Ops {
    Args a{args, {}};
    auto [sid, res, sub, group, word] = a.Typed<sig::Grant>();
    if (a.err) return pub::Fail(a.err);
    auto u = SessionUser(w.s, sid);
    if (!u) return pub::Fail(u.error());
    auto* id = IdentOf(w.s);
    if (!id) return pub::Fail(pub::ErrToBeContinued);
    // The grant is made by the session's user; no argument can name another grantor. The rights
    // object is the one CheckRight reads, shared by the whole pass.
    return EmptyReply((*u)->Grant(res, sub, group, word, id->rights, w.s.GetSysDataer()));
  };
  m["CheckRight"] = [](const WebApi& w, std::span<const Value> args) -> Ops {
    Args a{args, {}};
    auto [sid, owner, res, sub, word] = a.Typed<sig::CheckRight>();
    if (a.err) return pub::Fail(a.err);
    auto u = SessionUser(w.s, sid);
    if (!u) return pub::Fail(u.error());
    auto* id = IdentOf(w.s);
    if (!id) return pub::Fail(pub::ErrToBeContinued);
    // The outcome of the check is the reply's value, so a missing right is reported as a result
    // and not as a failed call.
    return std::vector<Value>{Value((*u)->CheckRights(owner, res, sub, word, id->rights))};
  };
  m["Removeuser"] = [](const WebApi& w, std::span<const Value> args) -> Ops {
    Args a{args, {}};
    auto [sid, uid] = a.Typed<sig::Removeuser>();
    if (a.err) return pub::Fail(a.err);
    // The sid belongs to the administrator and uid names the user to remove, so only the sid is
    // tested for the role.
    if (!w.s.isSysSession(sid)) return pub::Fail(ErrNotAdmin);
    auto* id = IdentOf(w.s);
    if (!id || !id->owners) return pub::Fail(pub::ErrToBeContinued);
    return EmptyReply(id->owners->RemoveOwner(uid, w.s.GetSysDataer()));
  };
}

// Keeps failure and absence apart: an error from GetClient is passed on, while an unknown client
// or an unknown tunnel key gives an empty Value. Callers must therefore test for the empty Value
// before reading fields.
Result<Value> ClientTunnelInfo(tnet::Net& net, const std::string& url, const std::string& key) {
  auto c = net.GetClient(url, false);
  if (!c) return pub::Fail(c.error());
  if (!*c) return Value();
  auto info = (*c)->GetTunnelInfo(key);
  if (!info) return Value();
  // The casts fix the stored number types, signed for Stat and unsigned for LinkCnt, whatever the
  // width of the fields themselves. The key texts are what readers of the map look up, so renaming
  // one breaks them.
  std::map<std::string, Value> m{
      {"Stat", Value(int64_t(info->Stat))},        {"Tid", Value(info->Tid)},
      {"Localaddr", Value(info->Localaddr)},       {"RemoteAddr", Value(info->RemoteAddr)},
      {"LinkCnt", Value(uint64_t(info->LinkCnt))}, {"UpBlock", Value(info->UpBlock)},
      {"DownBlock", Value(info->DownBlock)}};
  return pv::ToValue(m);
}

}  // namespace tavmira::frame
