// Gateways and the network work: registering the configured gateways, the external address
// as they see it, the broadcast of this node's address groups, the walk over online nodes
// and the re-check of offline ones.
#include <deque>

#include "platform/hprose/hprose.h"
#include "pub/format.h"
#include "tnet/logger.h"
#include "tnet/tnet.h"

namespace tavmira::tnet {

// Each address is registered in a task of its own, so a successful return means only that the
// database answered and the tasks were started. A gateway that fails is logged by its task. Each
// task holds its own copy of the host string, because it may run after the caller's list is gone.
Status Net::initGateway(const std::vector<std::string>& gateways) {
  Log().Info("initGateway cfg %v", gateways);
  if (auto r = Bus_->ZCard(kGateway); !r) return pub::Fail(r.error());
  for (const auto& host : gateways)
    Spawn([this, host] {
      Log().Info("init cfg host=%s", host);
      Status s;
      {
        // addGatewayByAddr takes no lock itself. Holding lock_ across it, remote question
        // included, makes registrations run one at a time and keeps the readers of the gateway set
        // waiting meanwhile.
        std::unique_lock g(lock_);
        s = addGatewayByAddr(host);
      }
      if (!s) Log().Error("InitGateway cfg host = %s err=%s", host, s.error().Error_());
    });
  return {};
}

// The configuration gives only an address, so the gateway itself is asked for its id before the
// pair is stored.
Status Net::addGatewayByAddr(const std::string& addr) {
  auto h = api::InitStubHandlerByUrl(addr);
  if (!h) return pub::Fail(h.error());
  // Closes the handler on every return path below, the early failures included.
  struct Closer {
    api::HandlerPtr h;
    ~Closer() { h->Close(); }
  } closer{*h};
  auto v = (*h)->WebApiStub->VarActStub.GetVar("", "hostid", {});
  if (!v) return pub::Fail(v.error());
  std::string id = v->kind() == platform::value::Kind::Text ? v->AsText() : std::string();
  // A non-text answer has become an empty string by now, so this length test rejects it too.
  if (id.size() != 27) return pub::Fail(pub::Errorf("Invalid id [%s]", id));
  if (auto s = addGateway(id, addr, *Bus_); !s)
    return pub::Fail(pub::Errorf("addGateway cfg host = %s", addr));
  return {};
}

// Gives at most n entries, in the order the set returns them. A failed read and an n of zero or
// less both give an empty list.
std::vector<std::string> Net::getGatewayIPS(int n) {
  Result<api::ByteList> gws;
  {
    std::unique_lock g(lock_);
    gws = Bus_->SMembers(kGateway);
  }
  std::vector<std::string> out;
  if (!gws) return out;
  for (const auto& gw : *gws) {
    if (int(out.size()) >= n) break;
    out.push_back(getNodeIP(gw, *Bus_));
  }
  return out;
}

// An empty result stands for every failure: no known address, a failed request or an empty answer.
// CheckExtAddress relies on getting a string in each case.
std::string Net::checkExtAddressByNode(const std::string& gw) {
  std::string addr = getExtAddress(gw, *Bus_);
  if (addr.empty()) return {};
  std::string url = pub::Sprintf("http://%s/getip?id=%s&port=%d", addr, gw, LAddrs_->Port());
  Log().Debug("reqUrl=%s", url);
  auto ip = GetIPByFriendCheckError(url, true);
  std::string got = ip ? *ip : std::string();
  Log().Debug("myip=%s", got);
  if (got.empty()) return {};
  // The gateway reports only an IP, so it is paired with this node's own listening port.
  LAddrs_->SetByIpAndPort(AddrExt, got, LAddrs_->Port());
  return got;
}

// Asks all gateways at once and returns the first non-empty answer. An empty string without an
// error means there are no gateways or none gave an address.
Result<std::string> Net::CheckExtAddress() {
  Result<api::ByteList> gws;
  {
    std::unique_lock g(lock_);
    gws = Bus_->SMembers(kGateway);
  }
  Log().Debug("CheckExtAddress read gateway[%v][%v]", gws ? *gws : api::ByteList{},
              gws ? std::string() : gws.error().Error_());
  if (!gws) return pub::Fail(gws.error());
  if (gws->empty()) return std::string();
  struct Answers {
    std::mutex mu;  // guards q
    std::condition_variable cv;
    std::deque<std::string> q;
  };
  // Shared ownership is needed because the function returns at the first useful answer, while
  // slower tasks still have to lock the mutex and push theirs.
  auto answers = std::make_shared<Answers>();
  for (const auto& gw : *gws)
    Spawn([this, answers, gw] {
      std::string a = checkExtAddressByNode(gw);
      std::lock_guard g(answers->mu);
      answers->q.push_back(std::move(a));
      answers->cv.notify_all();
    });
  // Each task pushes exactly one answer, empty on failure, so counting them ends the loop. With
  // three gateways answering "", "" and an IP, the third pass returns the IP; three empty answers
  // fall through to the end.
  for (size_t taken = 0; taken < gws->size(); taken++) {
    std::unique_lock g(answers->mu);
    answers->cv.wait(g, [&] { return !answers->q.empty(); });
    std::string a = std::move(answers->q.front());
    answers->q.pop_front();
    if (!a.empty()) return a;
  }
  return std::string();
}

// The groups are read once, so every node is sent the same list. TraversalNode only logs a node's
// failure, so the status returned here tells just whether the online nodes could be read.
Status Net::BroadcastAddres() {
  RAddrs groups = getSelfRAddrs(3);
  Log().Info("Net.BroadcastAddres [%v]", groups);
  return TraversalNode([&](Node& n) -> Status {
    auto h = n.Handler();
    Log().Info("UpdateIp noteid=%s addres=%v", n.GetOwnerID(), groups);
    if (!h || !h->WebApiStub || !h->WebApiStub->NetStub.DNSStub.UpdateAddrs) {
      Log().Error("tbd,应该使用invoke调用updateip");
      return pub::FailText("tbd,应该使用invoke调用updateip");
    }
    return h->WebApiStub->NetStub.DNSStub.UpdateAddrs(h->Sid, groups);
  });
}

Status Net::TraversalNode(const NodeScript& script) {
  Result<std::vector<api::dbpub::ScorePair>> online;
  {
    std::unique_lock g(lock_);
    // Online nodes have scores from 0 up, and a count of -1 sets no limit. The lock covers only
    // this read, so scripts run without it on a copy of the list.
    online = Bus_->ZRangeByScore(kNodeUpdate, 0, INT64_MAX, 0, -1);
  }
  Log().Debug("TraversalNode end ret=%v", online ? std::string() : online.error().Error_());
  if (!online) return pub::Fail(online.error());
  for (const auto& p : *online) {
    Log().Debug("TraversalNode nodeid=%s p=%v", p.Member, p.Score);
    if (auto s = RunNodeScript(p.Member, script); !s)
      Log().Error("TraversalNode  %s", s.error().Error_());
  }
  return {};
}

Status Net::CheckOfflineNode(int n) {
  // The end index is inclusive: n = 5 reads up to six entries, lowest scores first. Offline nodes
  // have negative scores, so they come before the online ones.
  auto low = Bus_->ZRange(kNodeUpdate, 0, n);
  if (!low) return pub::Fail(low.error());
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  for (size_t i = 0; i < low->size(); i++) {
    const auto& p = (*low)[i];
    if (p.Score > 0) continue;  // online
    // The entries after one that is due later are due later still; the first is checked.
    if (getUnixTimeFromScore(p.Score) > now && i > 0) break;
    if (auto s = checkAndUpdateNodeAddrs(p.Member); !s)
      Log().Error("CheckOfflineNode checkAndUpdateNodeAddrs %s", s.error().Error_());
  }
  return {};
}

namespace {
Status AskNodeAddrs(api::WebApiHandler& h, const std::string& id, RAddrs& out) {
  return h.GetVarObj("nodeaddrs", out, {id});
}
}  // namespace

Status Net::checkAndUpdateNodeAddrs(const std::string& id) {
  RAddrs addrs;
  auto s = runNodeScriptWithoutLogin(id, [&](api::WebApiHandler& h) {
    // Starts each run of the script from an empty list, so addresses from an earlier run cannot
    // mix in.
    addrs.clear();
    return AskNodeAddrs(h, id, addrs);
  });
  if (!s) {
    Log().Error("checkAndUpdateNodeAddrs %s", s.error().Error_());
    return s;
  }
  // An empty answer counts as success and leaves the stored addresses untouched.
  if (addrs.empty()) return {};
  return UpdateNodeAddrs(id, addrs);
}

// Does the same over a handler the caller already has open, where checkAndUpdateNodeAddrs reaches
// the node by its id.
Status Net::updateNodeAddrs(api::WebApiHandler& h, const std::string& id) {
  RAddrs addrs;
  auto s = AskNodeAddrs(h, id, addrs);
  if (s && !addrs.empty()) s = UpdateNodeAddrs(id, addrs);
  if (!s) Log().Error("updateNodeAddrs %s", s.error().Error_());
  return s;
}

// One pass of the periodic work. A failing step does not stop the later ones.
void Net::NetWorkCycle() {
  auto ext = CheckExtAddress();
  Log().Info("extip is [%s]", LAddrs_->GetExtAddr());
  // Without an external address the broadcast is skipped, but the reverse links and the offline
  // check still run.
  if (ext && !ext->empty())
    if (auto s = BroadcastAddres(); !s)
      Log().Error("netWork BroadcastAddres:%s", s.error().Error_());
  (void)TraversalNode([this](Node& n) -> Status {
    // the node record is shared: the link's hooks keep it by reference
    NodePtr self = getNode(n.GetOwnerID());
    // A node no longer found is passed over as a success.
    return self ? RevRpc(self, api_) : Status{};
  });
  startGetGiftService(wg_);
  if (auto s = CheckOfflineNode(5); !s)
    Log().Error("netWork CheckOfflineNode:%s", s.error().Error_());
}

}  // namespace tavmira::tnet
