// The tunnel server's session check: the sessions of the servers that live in this process.
#include "frame/routes/tunnels.h"

#include <mutex>
#include <vector>

#include "frame/ops/server.h"
#include "wstun/server.h"

namespace tavmira::frame {

namespace {

struct Servers {
  std::mutex mu;  // guards live
  std::vector<Server*> live;
};
Servers& servers() {
  static Servers s;
  return s;
}

// The first live server that knows the session gives its user: the node that logged in.
Result<std::string> NodeOfSession(const std::string& sid) {
  std::lock_guard g(servers().mu);
  Error last = pub::ErrSidNotSafe;
  for (auto* s : servers().live) {
    auto uid = s->GetUidFromSession(sid);
    if (uid && !uid->empty()) return uid;
    if (!uid) last = uid.error();
  }
  return pub::Fail(last);
}

}  // namespace

TunnelAuth::TunnelAuth(Server& s) : s_(s) {
  std::lock_guard g(servers().mu);
  servers().live.push_back(&s_);
  wstun::DefaultServer().SetAuth(NodeOfSession);
}

TunnelAuth::~TunnelAuth() {
  std::lock_guard g(servers().mu);
  std::erase(servers().live, &s_);
}

}  // namespace tavmira::frame
