// Invitations and adding nodes: invitation texts and codes, accepting an invitation (and the
// owner's answer), checking and storing a received grant, adding a node by its address, the
// registration of a domain at a gateway, and the domain registry's view of the Net.
#include "tnet/invite.h"

#include <sodium.h>

#include <cctype>
#include <thread>

#include "credit/credit.h"
#include "cryp/cert.h"
#include "pub/format.h"
#include "pub/gob.h"
#include "pub/id.h"
#include "pub/json.h"
#include "pub/timefmt.h"
#include "tnet/domain.h"
#include "tnet/logger.h"
#include "tnet/tnet.h"

namespace tavmira::tnet {

namespace {

// The option is the bare key "count:100": the form granting nodes have always been asked for.
constexpr const char* kDnsService = "dns(count:100)";
// Lifetimes past this (about 34,800 years) are taken as this: the deadline stays a number.
constexpr uint64_t kMaxLifetime = uint64_t(1) << 40;

std::vector<std::string> Items(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(',', start);
    std::string_view item = s.substr(start, c == std::string_view::npos ? c : c - start);
    if (!item.empty()) out.emplace_back(item);
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return out;
}

// An address as a gateway's stored one is written: no scheme, no trailing slash.
std::string BareAddr(std::string_view a) {
  for (std::string_view scheme : {"http://", "ws://"})
    if (a.starts_with(scheme)) a.remove_prefix(scheme.size());
  while (a.ends_with('/')) a.remove_suffix(1);
  return std::string(a);
}

// Closes a handle on every way out.
struct HandleCloser {
  api::HandlerPtr h;
  ~HandleCloser() {
    if (h) h->Close();
  }
};

}  // namespace

// ---- texts and codes ----

std::string InviteInfo::String() const {
  auto b = pub::Obj2Gob(*this);
  if (!b) return {};
  return pub::Base64Std(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
}

Result<InviteInfo> String2InviteInfo(std::string_view text) {
  auto b = pub::Base64StdDecode(text);
  if (!b) {
    // A malformed text gives what its leading whole groups hold; the record then tells.
    size_t good = 0;
    while (good < text.size() &&
           (std::isalnum(uint8_t(text[good])) || text[good] == '+' || text[good] == '/'))
      good++;
    b = pub::Base64StdDecode(text.substr(0, good - good % 4));
    if (!b) return pub::Fail(b.error());
  }
  InviteInfo info;
  if (auto s = pub::Gob2Obj(std::span<const uint8_t>(b->data(), b->size()), info); !s)
    return pub::Fail(s.error());
  return info;
}

Result<std::string> Net::Invite(uint64_t lifetime, uint64_t money, int64_t count) {
  auto code = createInvCode(lifetime, money, count);
  if (!code) return code;
  InviteInfo info{GetOwnerID(), getSelfRAddrs(3), *code};
  std::string text = info.String();
  if (text.empty()) return pub::FailText("InviteInfo encoding failed");
  return text;
}

Result<std::string> Net::createInvCode(uint64_t lifetime, uint64_t money, int64_t count) {
  std::this_thread::sleep_for(std::chrono::nanoseconds(1));
  std::string text =
      pub::Sprintf("InvitationCode[%s][%d][%d][%d]",
                   pub::timefmt::GoString(platform::value::Time::Now()), lifetime, count, money);
  // The clock alone can be guessed: 128 random bits make the code unguessable.
  uint8_t rnd[16];
  randombytes_buf(rnd, sizeof rnd);
  text.append(reinterpret_cast<const char*>(rnd), sizeof rnd);
  std::string code = pub::CreateID(text, 0);
  if (auto s = updateInvCode(code, lifetime, money, count); !s) return pub::Fail(s.error());
  return code;
}

Status Net::updateInvCode(const std::string& code, uint64_t lifetime, uint64_t money,
                          int64_t count) {
  InvCodeInfo info;
  info.DeadLine = platform::value::Time::Now();
  info.DeadLine.Unix += int64_t(std::min(lifetime, kMaxLifetime));
  info.Money = money;
  info.Count = count;
  auto j = pub::ToJson(info);
  if (!j) return pub::Fail(j.error());
  if (auto r = Bus_->HSet(kNodeInvite, code, *j); !r) return pub::Fail(r.error());
  return {};
}

Status Net::InvCodeInfoUsed(const std::string& code, const InvCodeInfo& info) {
  if (info.Count < 1) return {};
  if (info.Count == 1) {
    if (auto r = Bus_->HDel(kNodeInvite, {code}); !r) return pub::Fail(r.error());
    return {};
  }
  InvCodeInfo next = info;
  next.Count--;
  auto j = pub::ToJson(next);
  if (!j) return pub::Fail(j.error());
  if (auto r = Bus_->HSet(kNodeInvite, code, *j); !r) return pub::Fail(r.error());
  return {};
}

Result<InvCodeInfo> Net::useInvCode(const std::string& code) {
  // Read, check and count as one step: a code of one use serves one request.
  std::lock_guard g(invMu_);
  auto text = Bus_->HGet(kNodeInvite, code);
  if (!text) return pub::Fail(text.error());
  if (text->empty()) return pub::Fail(pub::Errorf("invCode %s not found", code));
  InvCodeInfo info;
  if (auto s = pub::FromJson(*text, info); !s) return pub::Fail(s.error());
  auto now = platform::value::Time::Now();
  if (now.Unix > info.DeadLine.Unix ||
      (now.Unix == info.DeadLine.Unix && now.Nsec > info.DeadLine.Nsec)) {
    (void)Bus_->HDel(kNodeInvite, {code});
    return pub::Fail(pub::Errorf("invCode %s expired", code));
  }
  if (auto s = InvCodeInfoUsed(code, info); !s) return pub::Fail(s.error());
  return info;
}

// ---- accepting ----

Status Net::Accept(const std::string& uid, const std::string& text) {
  const std::string self = Bus_->GetID();
  auto info = String2InviteInfo(text);
  if (!info) return pub::Fail(info.error());
  const std::string id = info->ID;
  auto notFrom = [&] { return pub::Errorf("invitation not from node %s", id); };
  // The inviter's addresses as the reached handle confirms them.
  auto storeAddrs = [&](api::WebApiHandler& h) -> Status {
    if (hasIPS(info->Addrs, h.Addr)) return UpdateNodeAddrs(id, info->Addrs);
    return updateNodeAddrs(h, id);
  };
  std::string grant;
  Status walk;
  if (info->Gift.size() == 27) {
    auto ppt = Bus_->SignPPT({{"CertFor", "gift"}, {"NodeId", id}, {"InvCode", info->Gift}},
                             std::chrono::hours(24));
    if (!ppt) return pub::Fail(ppt.error());
    walk = runNodeScriptWithoutLoginByAddrs(id, info->Addrs, [&](api::WebApiHandler& h) -> Status {
      if (!h.WebApiStub) return pub::FailText("WebApiHandler is disconnected");
      auto r = h.WebApiStub->NetStub.NodeStub.NGetGift(*ppt);
      if (!r) return pub::Fail(r.error());
      // Only a grant that the named node signed for this node proves that the addresses
      // answering are its own.
      auto [p, err] = cryp::ReadPPT(*r);
      if (err) return pub::Fail(err);
      // A replayed grant of that node to another proves nothing either.
      if (p.GetSignerID() != id || p.Get("from") != id || p.Get("to") != self)
        return pub::Fail(notFrom());
      grant = *r;
      if (auto s = storeAddrs(h); !s) Log().Error("Accept updateNodeAddrs %s", s.error().Error_());
      return {};
    });
  } else {
    // A grant-bearing text is an answer: only the node it names may send it.
    if (uid != id) {
      auto e = notFrom();
      Log().Error("Accept err=%s", e.Error_());
      return pub::Fail(e);
    }
    if (!info->Gift.empty()) {
      auto [p, err] = cryp::ReadPPT(info->Gift);
      if (!err && p.GetSignerID() != id) {
        auto e = notFrom();
        Log().Error("Accept err=%s", e.Error_());
        return pub::Fail(e);
      }
    }
    walk = runNodeScriptWithoutLoginByAddrs(
        id, info->Addrs, [&](api::WebApiHandler& h) -> Status { return storeAddrs(h); });
    grant = info->Gift;
  }
  if (!walk) {
    Log().Error("Accept err=%s", walk.error().Error_());
    return walk;
  }
  if (auto g = processGift(grant); !g) {
    Log().Error("processGift %s", g.error().Error_());
    return pub::Fail(g.error());
  }
  if (uid != self) return {};
  // The owner accepted: this node grants the inviter in turn and tells it so.
  auto mine = Bus_->AddCreditLimit(self, id, "", kGiftAmount);
  if (!mine) return pub::Fail(mine.error());
  InviteInfo reply{self, getSelfRAddrs(3), *mine};
  std::string replyText = reply.String();
  auto s = RunNodeScript(id, [&](Node& n) -> Status {
    auto h = n.Handler();
    if (!h || !h->WebApiStub) return pub::FailText("WebApiHandler is disconnected");
    return h->WebApiStub->NetStub.NodeStub.AddNodeStub.Accept(h->Sid, replyText);
  });
  if (!s) {
    Log().Error("Accept friend reply %s", s.error().Error_());
    return s;
  }
  return {};
}

Result<std::string> Net::processGift(const std::string& text) {
  cryp::PPT ppt;
  if (!text.empty()) {
    auto [p, err] = cryp::ReadPPT(text);
    if (err) {
      Log().Error("processGift%s", err.Error_());
      return pub::Fail(err);
    }
    ppt = std::move(p);
  }
  credit::CreditLimit g(std::move(ppt));
  if (auto s = g.CheckValid(); !s) return pub::Fail(s.error());
  std::string to = g.Get("to");
  // A grant to another node is not this node's to keep.
  if (to != Bus_->GetID()) return pub::Fail(pub::Errorf("to[%s] is invalid", to));
  std::string kind = g.Get("creditype");
  if (kind.empty()) kind = credit::kDefaultKind;
  if (auto s = Bus_->SaveCreditLimitPPT(g.Get("from"), to, kind, text); !s)
    return pub::Fail(s.error());
  return text;
}

// ---- adding a node, and domains at gateways ----

namespace {
Result<std::string> ServiceToken(Bus& bus, const std::string& hostaddr) {
  return bus.SignPPT(
      {{"RequestService", kDnsService}, {"hostaddr", hostaddr}, {"hostid", bus.GetID()}},
      std::chrono::hours(48));
}
}  // namespace

Status Net::AddNode(const std::string& id, const std::string& addrs, const std::string& unused) {
  (void)unused;
  // Anyone may call this without a session: the node contacts a short list at a time, and
  // what the contacted servers answer stays in the log.
  std::unique_lock one(addNodeMu_, std::try_to_lock);
  if (!one.owns_lock()) return pub::FailText("AddNode: another call is running");
  std::vector<std::string> gateways;
  for (size_t start = 0; start <= addrs.size();) {
    size_t comma = addrs.find(',', start);
    if (comma == std::string::npos) comma = addrs.size();
    if (comma > start) gateways.push_back(addrs.substr(start, comma - start));
    start = comma + 1;
  }
  if (gateways.empty()) return pub::FailText("url length is zero");
  if (gateways.size() > kMaxAddNodeGateways)
    return pub::Fail(pub::Errorf("AddNode: %d gateways, at most %d", int64_t(gateways.size()),
                                 int64_t(kMaxAddNodeGateways)));
  std::string ips = LAddrs_->GetIps("", false);
  auto token = ServiceToken(*Bus_, ips);
  if (!token) return pub::Fail(token.error());
  // The first gateway that grants the service is the one the node is reached through.
  std::string via;
  for (const auto& g : gateways) {
    auto first = api::InitStubHandlerByUrl(g);
    if (!first) {
      Log().Info("AddNode gateway %s: %v", g, first.error());
      continue;
    }
    HandleCloser closeFirst{*first};
    Log().Info("request service...");
    auto services = (*first)->WebApiStub->AuthStub.RequestService(*token);
    if (!services) {
      Log().Info("AddNode gateway %s: %v", g, services.error());
      continue;
    }
    Log().Info("request service ok services=[%v] ", *services);
    via = g;
    break;
  }
  if (via.empty())
    return pub::Fail(pub::Errorf("AddNode: no gateway granted the service (%d tried)",
                                 int64_t(gateways.size())));
  auto login = Bus_->SignTavmiraLoginPPT(id, 86400);
  if (!login) return pub::Fail(login.error());
  auto h = api::GetWebApiHandlerByPPT(via, *login);
  if (!h) {
    Log().Info("AddNode login at %s: %v", via, h.error());
    return pub::Fail(pub::Errorf("AddNode: login at %s failed", via));
  }
  // The address may belong to another node: its handle is not the named node's.
  auto hostid = (*h)->WebApiStub->VarActStub.GetVar((*h)->Sid, "hostid", {});
  std::string answered =
      hostid && hostid->kind() == platform::value::Kind::Text ? hostid->AsText() : std::string();
  if (answered != id) {
    (*h)->Close();
    return pub::Fail(pub::Errorf("AddNode: node at %s is not %s", via, id));
  }
  (*h)->Uid = id;
  (*h)->Addr = via;
  {
    std::unique_lock g(lock_);
    auto& n = NodeMap_[id];
    if (!n) {
      n = std::make_shared<Node>();
      n->OwnerId = id;
    }
    n->SetHandler(*h);
  }
  // The node learns this node's addresses as the broadcast tells them.
  if (auto st = (*h)->WebApiStub->NetStub.DNSStub.UpdateAddrs((*h)->Sid, getSelfRAddrs(3)); !st) {
    Log().Info("AddNode UpdateAddrs at %s: %v", via, st.error());
    return pub::Fail(pub::Errorf("AddNode: %s did not take the addresses", via));
  }
  return {};
}

Status Net::SetDomainByGateway(const std::string& domain, const std::string& gwid,
                               const std::string& gwurl, const std::string& hostaddr,
                               api::TextMap info) {
  Log().Info("SetDomainByGateway id=%s gwurl=%s hostaddr=%s", gwid, gwurl, hostaddr);
  const std::string self = Bus_->GetID();
  if (gwid == self) return pub::Fail(pub::Errorf("gateway id[%s] == ownerid[%s]", gwid, self));
  info["hostid"] = self;
  auto token = ServiceToken(*Bus_, hostaddr);
  if (!token) return pub::Fail(token.error());
  auto first = api::InitStubHandlerByUrl(gwurl);
  if (!first) return pub::Fail(first.error());
  HandleCloser closeFirst{*first};
  Log().Info("SetDomainByGateway request dns service...");
  auto services = (*first)->WebApiStub->AuthStub.RequestService(*token);
  if (!services) return pub::Fail(services.error());
  Log().Info("SetDomainByGateway RequestService ok services=[%v]", *services);
  auto login = Bus_->SignTavmiraLoginPPT(gwid, 86400);
  if (!login) return pub::Fail(login.error());
  auto second = api::GetWebApiHandlerByPPT(gwurl, *login);
  if (!second) return pub::Fail(second.error());
  HandleCloser closeSecond{*second};
  Log().Info("SetDomainByGateway SetDomain");
  return (*second)->WebApiStub->NetStub.DNSStub.SetDomain((*second)->Sid, domain, info);
}

// ---- the registry's view of the Net ----

class NetDnsBus final : public NetBus {
 public:
  explicit NetDnsBus(Net* n) : n_(n) {}
  api::RedisDataer& DnsDb() override { return *n_->Bus_; }
  Result<std::string> GetUidFromSession(const std::string& sid) override {
    return n_->Bus_->GetUidFromSession(sid);
  }
  Status SetDomainByGateway(const std::string& domain, const std::string& gwid,
                            const std::string& gwurl, const std::string& hostaddr,
                            api::TextMap info) override {
    return n_->SetDomainByGateway(domain, gwid, gwurl, hostaddr, std::move(info));
  }
  Result<std::pair<std::string, std::string>> FindGateway(const std::string& gwid,
                                                          const std::string& gwaddr) override {
    Result<api::ByteList> gws;
    {
      std::shared_lock g(n_->lock_);
      gws = n_->Bus_->SMembers(kGateway);
    }
    if (!gws) return pub::Fail(gws.error());
    std::string want = BareAddr(gwaddr);
    for (const auto& gw : *gws) {
      if (!gwid.empty() && gw != gwid) continue;
      auto items = Items(getNodeIP(gw, *n_->Bus_));
      if (items.empty()) continue;
      if (want.empty()) return std::pair{gw, items[0]};
      for (const auto& it : items)
        if (BareAddr(it) == want) return std::pair{gw, it};
    }
    return pub::Fail(pub::Errorf("unknown gateway %s", gwaddr.empty() ? gwid : gwaddr));
  }
  platform::http::Handler RootHandler() override { return n_->GetHandler("root"); }
  const platform::http::ServeMux* Mux() override { return n_->mux_.get(); }

 private:
  Net* n_;
};

void Net::initDns(std::string_view pageFile) {
  dnsBus_ = std::make_shared<NetDnsBus>(this);
  Dns_ = std::make_shared<TavmiraDns>();
  (void)Dns_->Init(dnsBus_.get(), std::string(pageFile));  // logged there; works without a page
}

void Net::WebFuncRoot(platform::http::ResponseWriter& w, platform::http::Request& r) {
  if (Dns_) return Dns_->WebFuncRoot(w, r);
  if (auto root = GetHandler("root")) root(w, r);
}

}  // namespace tavmira::tnet
