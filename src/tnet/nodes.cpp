// Nodes: connecting and logging in, running calls on nodes with and without login, the
// addresses nodes send, and the address groups this node asks about.
#include <deque>

#include "platform/hprose/hprose.h"
#include "pub/format.h"
#include "pub/json.h"
#include "tnet/logger.h"
#include "tnet/tnet.h"

namespace tavmira::tnet {

namespace {

// Empty items are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty item.
// Stored lists often end in a comma, so whoever walks the result must expect an empty last item.
std::vector<std::string> Split(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(',', start);
    out.emplace_back(
        s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return out;
}

std::string NoCommas(std::string_view s) {
  std::string o;
  for (char c : s)
    if (c != ',') o.push_back(c);
  return o;
}

// host[:port]: a name or IPv4 text, or an IPv6 literal in brackets; port 1..65535.
bool IsHostPort(std::string_view a) {
  std::string_view host = a, port;
  if (!a.empty() && a[0] == '[') {
    size_t e = a.find(']');
    // At least two characters must stand between the brackets: "[::]", the shortest accepted, has
    // its closing bracket at index 3.
    if (e == std::string_view::npos || e < 3) return false;
    for (char c : a.substr(1, e - 1))
      if (!std::isxdigit(uint8_t(c)) && c != ':' && c != '.') return false;
    if (e + 1 == a.size()) return true;
    if (a[e + 1] != ':') return false;
    port = a.substr(e + 2);
    host = {};
  } else {
    // The last colon splits off the port. An IPv6 text without brackets fails below: "::1" leaves
    // the host ":", and a colon is no host character.
    size_t c = a.rfind(':');
    if (c != std::string_view::npos) {
      host = a.substr(0, c);
      port = a.substr(c + 1);
      if (port.empty()) return false;
    }
    if (host.empty() || host.size() > 253) return false;
    for (char ch : host)
      if (!std::isalnum(uint8_t(ch)) && ch != '.' && ch != '-' && ch != '_') return false;
  }
  if (port.empty()) return true;
  // Five digits keep p at 99999 or less, so the sum cannot overflow; "99999" passes here and fails
  // the range check at the end.
  if (port.size() > 5) return false;
  int p = 0;
  for (char ch : port) {
    if (!std::isdigit(uint8_t(ch))) return false;
    p = p * 10 + (ch - '0');
  }
  return p > 0 && p < 65536;
}

// One bad item rejects the whole list. Empty items and an empty list pass, because a trailing
// comma is normal and a node may have no addresses.
bool ValidGroups(const RAddrs& groups) {
  if (groups.size() > 16) return false;
  for (const auto& g : groups) {
    if (g.size() > 1024) return false;
    for (const auto& item : Split(g))
      if (!item.empty() && !IsHostPort(item)) return false;
  }
  return true;
}

}  // namespace

void Net::Spawn(std::function<void()> f) {
  // The flag is shared by the thread and its list entry. The thread sets it after f has returned,
  // so the erase below joins only threads with no work left and hardly waits under spawnMu_. An
  // ended thread stays listed until a later Spawn.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard g(spawnMu_);
  std::erase_if(spawned_, [](auto& t) { return t.second->load(); });  // joins the ended ones
  spawned_.emplace_back(std::jthread([f = std::move(f), done] {
                          f();
                          done->store(true);
                        }),
                        done);
}

// Looks only at the map and never connects, unlike GetNode. The returned pointer keeps the node
// alive after lock_ is released; an unknown id gives null.
NodePtr Net::getNode(const std::string& id) const {
  std::shared_lock g(lock_);
  auto it = NodeMap_.find(id);
  return it == NodeMap_.end() ? nullptr : it->second;
}

// The answers of one group's connection tasks, taken by getNodeWithIPS until it returns.
namespace {
// Both fields empty means that this address gave nothing; it still counts as one answer.
struct Answer {
  api::HandlerPtr h;  // a logged-in handle
  pub::Error err;     // a failure that is no broken link
};
// Held by shared_ptr, because a connection task may finish long after the caller has timed out or
// taken another handle. Each handle is either taken by the caller or closed here.
struct Answers {
  std::mutex mu;  // guards q and closed
  std::condition_variable cv;
  std::deque<Answer> q;
  bool closed = false;  // the caller has returned: later handles are closed
  void Put(Answer a) {
    std::unique_lock g(mu);
    if (closed) {
      // The mutex is released first, so that closing a handle does not hold up other tasks or the
      // caller.
      g.unlock();
      if (a.h) a.h->Close();
      return;
    }
    q.push_back(std::move(a));
    cv.notify_all();
  }
  void Close() {
    std::deque<Answer> rest;
    {
      std::lock_guard g(mu);
      closed = true;
      rest.swap(q);
    }
    for (auto& a : rest)
      if (a.h) a.h->Close();
  }
};
}  // namespace

// Tries all addresses of a group at once and takes the first logged-in handle. The result has
// three forms: a node, a null pointer when nobody answered usefully or in time, and an error when
// an address answered with a real failure.
Result<NodePtr> Net::getNodeWithIPS(const std::string& id, const std::string& ppt,
                                    const std::vector<std::string>& addrs) {
  auto answers = std::make_shared<Answers>();
  for (const auto& addr : addrs) {
    if (addr.empty()) {
      // The loop below waits for one answer per item. Without this one, the empty item after a
      // trailing comma would cost a full NodeAnswerTimeout.
      answers->Put({});
      continue;
    }
    // Everything but this is captured by value, since the task can outlive the call and its
    // arguments.
    Spawn([this, answers, id, ppt, addr] {
      auto h = api::GetNodeStubByPPT(addr, ppt);
      if (!h) {
        // A refused or broken connection is an empty answer: the group goes on at once.
        bool broken = api::IsDisconnect(h.error()) ||
                      h.error().Error_().find("hprose: dial") != std::string::npos;
        answers->Put(Answer{nullptr, broken ? pub::Error() : h.error()});
        return;
      }
      // An address may now belong to another node: its handle is not this node's.
      if ((*h)->Uid != id) {
        Log().Warn("GetNode id mismatch %s %s", id, (*h)->Uid);
        (*h)->Close();
        answers->Put({});
        return;
      }
      (*h)->Addr = addr;
      answers->Put(Answer{*h, {}});
      // Sent after the answer is queued, so the waiting caller is not delayed by it.
      SendOnlineNodeID(id, own_.get_token());
    });
  }
  for (size_t taken = 0; taken < addrs.size(); taken++) {
    Answer a;
    {
      std::unique_lock g(answers->mu);
      // The timeout starts again for each answer: with three addresses the wait can approach three
      // times NodeAnswerTimeout.
      if (!answers->cv.wait_for(g, settings_.NodeAnswerTimeout,
                                [&] { return !answers->q.empty(); })) {
        g.unlock();
        Log().Warn("getNodeWithIPS timeout");
        answers->Close();
        return NodePtr();
      }
      a = std::move(answers->q.front());
      answers->q.pop_front();
    }
    // A failure other than a broken link ends the group at once, even while other addresses are
    // still being tried; Close then disposes of handles that arrive later.
    if (a.err) {
      Log().Error("GetStubByPPT err=[%s]", a.err.Error_());
      answers->Close();
      return pub::Fail(a.err);
    }
    if (!a.h) continue;
    Log().Info("GetStubByPPT ok [%s]", a.h->Addr);
    auto n = std::make_shared<Node>();
    n->OwnerId = id;
    n->WebApiHandler = a.h;
    NodeMap_[id] = n;  // the caller holds lock_
    answers->Close();
    return n;
  }
  answers->Close();
  return NodePtr();
}

// Gives the cached node while its session id is set, otherwise logs in again, group by group.
// lock_ is held throughout, so two callers cannot log into the same node side by side, but other
// users of the map wait meanwhile. Lock order is lock_, then sLock.
Result<NodePtr> Net::GetNode(const std::string& id) {
  std::unique_lock g(lock_);
  if (auto it = NodeMap_.find(id); it != NodeMap_.end()) {
    NodePtr n = it->second;
    std::unique_lock ng(n->sLock);
    if (n->WebApiHandler) {
      // RunNodeScript empties Sid when the node refuses the session; such a handle is closed here
      // and replaced by a new login.
      if (!n->WebApiHandler->Sid.empty()) return n;
      Log().Warn("GetNode old node is not nil %s", id);
      n->WebApiHandler->Close();
      n->WebApiHandler.reset();
    }
  }
  auto stored = getAddrsFromDbExt(id, *Bus_);
  if (!stored) {
    Log().Error("net.GetNode getAddrsFromDb %s", stored.error().Error_());
    return pub::Fail(stored.error());
  }
  if (stored->Addrs.empty()) return pub::FailText("node addrs is empty");
  auto ppt = Bus_->SignPPT({{"CertFor", "Self"}, {"NodeId", id}}, std::chrono::hours(24));
  if (!ppt) return pub::Fail(ppt.error());
  for (size_t i = 0; i < stored->Addrs.size(); i++) {
    // Later groups are resolved through their gateways only when the walk reaches them, so a node
    // that answers in group 0 costs no gateway request.
    auto r = getNodeWithIPS(id, *ppt, Split(getIpsByIndex(stored->Addrs, id, i)));
    if (!r) {
      Log().Error("getNodeWithStub err=%s", r.error().Error_());
      continue;
    }
    // A null node means that nobody in this group answered; the next group is tried, as after an
    // error.
    if (*r) return *r;
  }
  // Reached only when every group has failed. Database and signing errors return earlier and leave
  // the offline schedule as it was.
  if (auto s = updateOfflineNode(id, *Bus_); !s)
    Log().Error("GetNode updateOfflineNode %s", s.error().Error_());
  return pub::FailText("node cannot connect");
}

// The script can run up to three times, so it must bear being repeated from its start.
Status Net::RunNodeScript(const std::string& id, const NodeScript& script) {
  if (id.size() != 27) return pub::FailText("RunNodeScript node:" + id);
  // A refused session means a new login; the third refusal is the answer.
  for (int run = 1;; run++) {
    auto n = GetNode(id);
    if (!n) {
      Log().Error("runNodeScript err=%v", n.error().Error_());
      return pub::Fail(n.error());
    }
    auto h = (*n)->Handler();
    std::string uid = h ? h->Uid : std::string();
    // This also covers a missing handle: uid is then empty, so h is not null from here on.
    if (uid.size() != 27) return pub::FailText("rfs.Uid:" + uid);
    auto s = script(**n);
    if (s) return {};
    if (s.error().Error_().find(pub::ErrSidNotSafe->Msg) != std::string::npos && run < 3) {
      std::unique_lock g((*n)->sLock);
      // The empty Sid makes GetNode drop this handle and log in on the next run. Refusals on runs
      // 1 and 2 come here; one on run 3 is returned.
      h->Sid.clear();
      continue;
    }
    {
      std::unique_lock g((*n)->sLock);
      h->CheckDisconnet(s.error());
    }
    Log().Error("runNodeScript noteid=%s err=%s", id, s.error().Error_());
    return s;
  }
}

// The first value tells whether the script got an answer over a working link, the second is its
// result. False means that no address worked and the caller may try another group.
std::pair<bool, Status> Net::runNodeScriptWithoutLoginByIPS(
    const std::string& ips, const std::function<Status(const api::HandlerPtr&)>& script) {
  std::vector<std::string> order;
  auto items = Split(ips);
  // Pass 0 takes the internet addresses and pass 1 the others, each in list order: a local address
  // listed before a public one is tried after it.
  for (int pass = 0; pass < 2; pass++)
    for (const auto& a : items)
      if (!a.empty() && isInternetAddr(a) == (pass == 0)) order.push_back(a);
  for (const auto& addr : order) {
    auto h = api::GetApiHandlerWithFunc(addr, [](api::WebApiHandler& h) -> Status {
      // Asking for "ver" with an empty session proves that the address answers before the script
      // is run on it.
      auto v = h.WebApiStub->VarActStub.GetVar("", "ver", {});
      if (!v) {
        h.CheckDisconnet(v.error());
        return pub::Fail(v.error());
      }
      return {};
    });
    if (!h) {
      Log().Debug("CheckDisconnet true err=%v", h.error().Error_());
      continue;
    }
    auto s = script(*h);
    // Only a broken link moves on to the next address, so the script may run more than once.
    // Another error came from a node that was reached and is the final answer.
    if (!s && api::IsDisconnect(s.error())) {
      (*h)->Close();
      continue;
    }
    // The handle is left open: closing or keeping it is up to the script.
    return {true, s};
  }
  return {false, pub::FailText("addrs invalid")};
}

Status Net::runNodeScriptWithoutLoginByAddrs(const std::string& id, const RAddrs& groups,
                                             const HandlerScript& script) {
  for (size_t i = 0; i < groups.size(); i++) {
    auto [ran, s] =
        runNodeScriptWithoutLoginByIPS(getIpsByIndex(groups, id, i), [&](const api::HandlerPtr& h) {
          auto r = script(*h);
          h->Close();  // every handle of the walk ends with it
          return r;
        });
    // A script that ran ends the walk even if it failed; the node is marked offline only when no
    // group could be reached.
    if (ran) return s;
  }
  if (auto s = updateOfflineNode(id, *Bus_); !s)
    Log().Error("runNodeScriptWithoutLoginByAddrs updateOfflineNode %s", s.error().Error_());
  return pub::Fail(pub::Errorf("node[%s] cannot connect addrs%v", id, groups));
}

// Tries the handle already held first, and turns to the stored addresses only if there is none or
// its link is broken. The script may therefore run again after a broken first try.
Status Net::runNodeScriptWithoutLogin(const std::string& id, const HandlerScript& script) {
  if (auto n = getNode(id)) {
    if (auto h = n->Handler(); h && h->WebApiStub) {
      auto s = script(*h);
      if (s || !api::IsDisconnect(s.error())) return s;
    }
  }
  Result<StoredAddrs> stored;
  {
    // Held only for the database read, not for the network walk below.
    std::shared_lock g(lock_);
    stored = getAddrsFromDbExt(id, *Bus_);
  }
  if (!stored) return pub::Fail(stored.error());
  // A node without addresses cannot be reached, so it is taken out of the schedule instead of
  // coming up for checking again.
  if (stored->Addrs.empty()) {
    (void)Bus_->ZRem(kNodeUpdate, {id});
    auto e = pub::Errorf("addrs is empty! id=%s", id);
    Log().Error("%s", e.Error_());
    return pub::Fail(e);
  }
  return runNodeScriptWithoutLoginByAddrs(id, stored->Addrs, script);
}

void Net::AddNodeByWebApiHandler(const std::string& id, api::HandlerPtr h) {
  std::unique_lock g(lock_);
  // A new id gets a null entry here, which must be filled before lock_ is released:
  // GetOnlineNodeInfo uses every entry without a null test.
  auto& n = NodeMap_[id];
  if (!n) {
    n = std::make_shared<Node>();
    n->OwnerId = id;
  }
  n->SetHandler(std::move(h));
}

std::vector<api::JSHostInfo> Net::GetOnlineNodeInfo() const {
  std::shared_lock g(lock_);
  std::vector<api::JSHostInfo> out;
  for (const auto& [id, n] : NodeMap_) out.push_back({n->GetOwnerID(), n->GetOnlineAddr()});
  return out;
}

// A missing list is passed on to updateAddrs, which then removes the record, while an empty list
// is stored. The record is updated even when no new handle is needed.
Status Net::UpdateNodeAddrs(const std::string& id, const std::optional<RAddrs>& addrs) {
  // What a peer sends is stored for every later connection: only address lists.
  if (addrs && !ValidGroups(*addrs)) return pub::FailText("invalid addrs");
  if (auto s = updateAddrs(id, addrs, *Bus_); !s) return s;
  auto n = getNode(id);
  if (!n || !addrs) return {};
  if (auto h = n->Handler(); !h || !h->Addr.empty()) return {};
  // Reached only over its reverse link: a direct handle at the first address that answers.
  for (size_t i = 0; i < addrs->size(); i++) {
    bool installed = false;
    auto [ran, s] = runNodeScriptWithoutLoginByIPS(
        getIpsByIndex(*addrs, id, i), [&](const api::HandlerPtr& h) -> Status {
          api::HandlerPtr old;
          {
            std::unique_lock g(n->sLock);
            old = n->WebApiHandler;
            if (old) {
              // The new handle was opened without a login, so it takes over the session and id of
              // the old one.
              h->Sid = old->Sid;
              h->Uid = old->Uid;
            }
            n->WebApiHandler = h;
          }
          // Closed after the swap and outside sLock, so Handler() already gives the new handle by
          // then.
          if (old) old->Close();
          Log().Info("update ok addr=%s sid=<hidden> uid=%s", h->Addr, h->Uid);
          installed = true;
          return {};
        });
    (void)s;
    if (ran && installed) break;
  }
  return {};
}

// ---- records on the system database ----

std::string Net::GetNodeIP(const std::string& id) { return getNodeIP(id, *Bus_); }
Result<StoredAddrs> Net::GetNodeAddrs(const std::string& id) {
  return getAddrsFromDbExt(id, *Bus_);
}
Result<std::vector<OfflineNodeInfo>> Net::GetOfflineNodeInfo() { return getOfflineNodeinfo(*Bus_); }

// ---- address groups ----

RAddrs Net::getSelfRAddrs(int n) {
  // The own list must come first: getIpsByIndex reads group 0 as plain addresses and later groups
  // as gateways.
  RAddrs out{LAddrs_->GetIps("", false)};
  for (auto& g : getGatewayIPS(n)) out.push_back(std::move(g));
  return out;
}

std::string Net::getIpsByIndex(const RAddrs& groups, const std::string& id, size_t index) {
  if (index >= groups.size()) return {};
  if (index == 0) return groups[0];
  return getIpsByGateway(groups[index], id);
}

// Compares whole groups: one address out of a group of several does not match.
bool Net::hasIPS(const RAddrs& groups, std::string_view addr) {
  std::string want = NoCommas(addr);
  for (const auto& g : groups)
    if (NoCommas(g) == want) return true;
  return false;
}

// Asks the gateways one after another and returns the first answer that is not empty. A failed
// request or a body that is no JSON string just moves on to the next.
std::string Net::getIpsByGateway(const std::string& group, const std::string& id) {
  for (const auto& item : Split(group)) {
    if (item.empty()) continue;
    platform::http::GetOptions o;
    o.ConnectTimeout = settings_.RouteTimeout;
    o.IdleTimeout = std::chrono::duration_cast<std::chrono::seconds>(settings_.RouteTimeout);
    o.MaxBody = kMaxAnswer;
    auto r = platform::http::Get(pub::Sprintf("http://%s%s?id=%s", item, "/getnodeip", id), o);
    if (!r) continue;
    std::string text;
    if (!pub::FromJson(r->Body, text)) continue;
    if (!text.empty()) return text;
  }
  return {};
}

Result<std::vector<std::string>> Net::GetIpsAndCheck(const NodePtr& node, bool withKey) {
  std::string ips = LAddrs_->GetIps(withKey ? node->GetOwnerID() : std::string(), true);
  auto r = GetMyIPs(node->GetUrl(), ips, node->GetOwnerID(), false);
  if (!r) return r;
  // Only fills an external address that is still unknown, never replaces one. Failing to set it
  // does not fail the call.
  if (!r->empty() && LAddrs_->GetExtAddr().empty()) (void)LAddrs_->SetExtAddr((*r)[0]);
  return r;
}

}  // namespace tavmira::tnet
