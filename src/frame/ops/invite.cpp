// Invitations, credit gifts and the domain registry of the node network through the facade:
// the caller checked as each operation asks, then the node network does the work.
#include <map>

#include "api/types.h"
#include "frame/ops/objects.h"
#include "frame/ops/opargs.h"
#include "frame/ops/server.h"
#include "frame/ops/vars.h"
#include "frame/ops/webapi.h"
#include "tnet/domain.h"
#include "tnet/tnet.h"

namespace tavmira::frame {

namespace pv = platform::value;

namespace {

using Ops = Result<std::vector<Value>>;

// The node network of the pass; code 5 while there is none.
Result<tnet::Net*> NodeNet(const WebApi& w) {
  // Two things can be absent here, the server's net and the node inside it; both end in the same
  // error, so a handler only passes it on. The pointer is borrowed from the server, and no handler
  // deletes it.
  auto* n = w.s.GetNet();
  tnet::Net* t = n ? n->Node() : nullptr;
  if (!t) return pub::Fail(pub::ErrToBeContinued);
  return t;
}

}  // namespace

// The handlers share one order: decode the arguments, check the caller where the operation needs
// it, fetch the node network, then turn its answer into a reply. Registering a name that is
// already in the table replaces the earlier handler.
void AddInviteOps(OpTable& m) {
  m["NGetGift"] = [](const WebApi& w, std::span<const Value> args) -> Ops {
    Args a{args, {}};
    auto [req] = a.Typed<sig::NGetGift>();
    // Decoding records its failure in a.err instead of returning it, so this test must come before
    // the first use of the decoded values.
    if (a.err) return pub::Fail(a.err);
    auto n = NodeNet(w);
    if (!n) return pub::Fail(n.error());
    return TextReply((*n)->NGetGift(req));
  };
  m["Invite"] = [](const WebApi& w, std::span<const Value> args) -> Ops {
    Args a{args, {}};
    auto [sid, life, money, count] = a.Typed<sig::Invite>();
    if (a.err) return pub::Fail(a.err);
    // Tested before the network lookup, so a caller who is not the admin gets ErrNotAdmin even
    // while there is no network.
    if (!w.s.isSysSession(sid)) return pub::Fail(ErrNotAdmin);
    auto n = NodeNet(w);
    if (!n) return pub::Fail(n.error());
    return TextReply((*n)->Invite(life, money, count));
  };
  m["Accept"] = [](const WebApi& w, std::span<const Value> args) -> Ops {
    Args a{args, {}};
    auto [sid, text] = a.Typed<sig::Accept>();
    if (a.err) return pub::Fail(a.err);
    auto uid = w.s.GetUidFromSession(sid);
    if (!uid) return pub::Fail(uid.error());
    auto n = NodeNet(w);
    if (!n) return pub::Fail(n.error());
    // The accepting user is taken from the session and not from the arguments, so a caller can
    // accept only as itself.
    return EmptyReply((*n)->Accept(*uid, text));
  };
  m["AddNode"] = [](const WebApi& w, std::span<const Value> args) -> Ops {
    Args a{args, {}};
    auto [id, addrs, third] = a.Typed<sig::AddNode>();
    if (a.err) return pub::Fail(a.err);
    auto n = NodeNet(w);
    if (!n) return pub::Fail(n.error());
    return EmptyReply((*n)->AddNode(id, addrs, third));
  };
  m["SetDomain"] = [](const WebApi& w, std::span<const Value> args) -> Ops {
    Args a{args, {}};
    auto [sid, domain, info] = a.Typed<sig::SetDomain>();
    if (a.err) return pub::Fail(a.err);
    auto n = NodeNet(w);
    if (!n) return pub::Fail(n.error());
    // The sid goes on as it came; this handler does not resolve it to a user.
    return EmptyReply((*n)->Dns().SetDomain(sid, domain, info));
  };
  m["DelDomain"] = [](const WebApi& w, std::span<const Value> args) -> Ops {
    Args a{args, {}};
    auto [sid, domain] = a.Typed<sig::DelDomain>();
    if (a.err) return pub::Fail(a.err);
    auto n = NodeNet(w);
    if (!n) return pub::Fail(n.error());
    return EmptyReply((*n)->Dns().DelDomain(sid, domain));
  };
  m["ShowDomain"] = [](const WebApi& w, std::span<const Value> args) -> Ops {
    Args a{args, {}};
    auto [sid] = a.Typed<sig::ShowDomain>();
    if (a.err) return pub::Fail(a.err);
    auto n = NodeNet(w);
    if (!n) return pub::Fail(n.error());
    auto r = (*n)->Dns().ShowDomain(sid);
    if (!r) return pub::Fail(r.error());
    return std::vector<Value>{pv::ToValue(*r)};
  };
}

}  // namespace tavmira::frame
