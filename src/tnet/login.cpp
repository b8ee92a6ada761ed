// Node login: a node sends a token it signed; the session made here holds its node id.
#include <chrono>
#include <random>

#include "pub/format.h"
#include "tnet/logger.h"
#include "tnet/tnet.h"

namespace tavmira::tnet {

Result<api::NodeLoginReply> Net::NLogin(const std::string& text) {
  auto [ppt, err] = cryp::ReadPPT(text);
  if (err) {
    Log().Error("NLogin err:[%s]", err.Error_());
    return pub::Fail(err);
  }
  if (ppt.IsExpired()) return pub::FailText("ppt is expired!");
  // A login token names the node it is for: one made for another node is not replayed here.
  std::string certFor = ppt.Get("CertFor");
  std::string audience = ppt.Get("NodeId");
  if ((certFor == "Self" || certFor == "gift") && !audience.empty() && audience != Bus_->GetID() &&
      audience != ppt.GetSignerID())
    return pub::FailText("ppt is not for this node");
  auto uid = Bus_->GetUserIDByPPT(ppt);
  if (!uid) return pub::Fail(uid.error());
  if (uid->empty()) return pub::FailText("NLogin: token names no user");
  Log().Info("NLogin nodeid=%s", *uid);
  Log().Debug("tbd 读取服务和权限");
  auto sid = createNodeSession(*uid);
  if (!sid) return pub::Fail(sid.error());
  api::NodeLoginReply reply;
  reply.Sid = std::move(*sid);
  return reply;
}

Result<std::string> Net::createNodeSession(const std::string& nodeId) {
  static std::mutex mu;  // guards rng
  static std::mt19937_64 rng{std::random_device{}()};
  int64_t n;
  {
    std::lock_guard g(mu);
    n = int64_t(rng() >> 1);
  }
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string text = pub::Sprintf(
      "nodeid%s%s%d", nodeId,
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()), n);
  std::string sid = Bus_->SessionId(text);
  auto store = Bus_->GetSessionStore(sid);
  if (!store) return pub::Fail(store.error());
  if (auto s = (*store)->Set("userid", platform::value::Value(nodeId)); !s)
    return pub::Fail(s.error());
  (*store)->SessionRelease();
  return sid;
}

}  // namespace tavmira::tnet
