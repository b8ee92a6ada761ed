// Gifts of credit between nodes: the request of each network cycle to every node of the map,
// and the answering side, which grants the asking node from this node.
#include <climits>

#include "cryp/cert.h"
#include "pub/format.h"
#include "tnet/invite.h"
#include "tnet/logger.h"
#include "tnet/tnet.h"

namespace tavmira::tnet {

void Net::startGetGiftService(WaitGroup* wg) {
  std::unique_lock g(lock_);
  Log().Info("startGetGiftService node count=%d", NodeMap_.size());
  for (const auto& [id, n] : NodeMap_) {
    // Counted before the task starts, so that a wait never misses it.
    if (wg) wg->Add(1);
    Spawn([this, id, wg] { getGiftFromNode(id, wg); });
  }
}

void Net::getGiftFromNode(const std::string& id, WaitGroup* wg) {
  Log().Info("getGiftFromNode start nodeid=%s", id);
  auto ppt = Bus_->SignPPT({{"CertFor", "gift"}, {"NodeId", id}}, std::chrono::hours(24));
  // Without a token the request still goes out; the node refuses it as unreadable.
  std::string token = ppt ? *ppt : std::string();
  (void)runNodeScriptWithoutLogin(id, [&](api::WebApiHandler& h) -> Status {
    if (!h.WebApiStub) return pub::FailText("WebApiHandler is disconnected");
    auto r = h.WebApiStub->NetStub.NodeStub.NGetGift(token);
    if (!r) return pub::Fail(r.error());
    auto g = processGift(*r);
    return g ? Status{} : pub::Fail(g.error());
  });
  if (wg) wg->Done();
  Log().Info("getGiftFromNode stop");
}

Result<std::string> Net::NGetGift(const std::string& text) {
  auto [ppt, err] = cryp::ReadPPT(text);
  if (err) {
    Log().Error("ReadPPT err:[%s]", err.Error_());
    return pub::Fail(err);
  }
  if (ppt.IsExpired()) return pub::FailText("ppt is expired!");
  auto uid = Bus_->GetUserIDByPPT(ppt);
  if (!uid) {
    Log().Error("ReadPPT err:[%s]", uid.error().Error_());
    return pub::Fail(uid.error());
  }
  if (*uid != ppt.GetSignerID()) {
    auto e = pub::Errorf("ppt invalid, nodeid=%s signerid=%s", *uid, ppt.GetSignerID());
    Log().Error("NGetGift GetSignerID%s", e.Error_());
    return pub::Fail(e);
  }
  Log().Info("NGetGift nodeid=%s", *uid);
  const std::string from = GetOwnerID();
  int64_t amount = kGiftAmount;
  std::string code = ppt.Get("InvCode");
  if (code.empty()) {
    // The free gift goes only to nodes this node knows, not to any key that asks.
    auto stored = getAddrsFromDbExt(*uid, *Bus_);
    if (!stored || stored->Addrs.empty())
      return pub::Fail(pub::Errorf("NGetGift: unknown node %s", *uid));
  } else {
    if (code.size() != 27) return pub::Fail(pub::Errorf("invalid invCode %s", code));
    auto info = useInvCode(code);
    if (!info) return pub::Fail(info.error());
    amount = info->Money > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(info->Money);
  }
  return Bus_->AddCreditLimit(from, *uid, "", amount);
}

}  // namespace tavmira::tnet
