// The Net record: set-up, the router's named handlers, the local node and the node map.
#include <chrono>

#include "pub/format.h"
#include "tnet/domain.h"
#include "tnet/logger.h"
#include "tnet/tnet.h"

namespace tavmira::tnet {

Net::Net(Settings s) : settings_(std::move(s)) {
  mux_ = std::make_shared<platform::http::ServeMux>();
  LAddrs_ = std::make_unique<LAddrs>();
  LocalNode_ = std::make_shared<LocalNode>();
  Dns_ = std::make_shared<TavmiraDns>();  // without a bus until init
}

// Handlers and nodes stored before this call are dropped, so SetHandler has to come after it. A
// failing step returns at once and leaves the earlier steps in place, with no rollback.
Status Net::init(Bus* bus, const std::vector<std::string>& gateways, std::string_view lan,
                 std::string_view fixedAddr, int port, std::string_view pageFile) {
  {
    std::unique_lock g(lock_);
    mux_ = std::make_shared<platform::http::ServeMux>();
    NodeMap_.clear();
    handlers_.clear();
  }
  LocalNode_ = std::make_shared<LocalNode>();
  LAddrs_ = std::make_unique<LAddrs>();
  // A bad LAN setting such as "eth0" ends here, before Bus_ is assigned.
  if (auto s = LAddrs_->init(lan, fixedAddr, port); !s) return s;
  Bus_ = bus;
  initDns(pageFile);
  if (auto s = initGateway(gateways); !s) {
    Log().Error("initGateway err=%s", s.error().Error_());
    return s;
  }
  if (auto s = InitClientAndService(mux_.get(), Bus_); !s) return s;
  // Must follow the replacement of LocalNode_ above, or the id would be lost with the old object.
  SetLocaNodeOwnerId(Bus_->GetID());
  return {};
}

void Net::SetLocaNodeOwnerId(const std::string& id) {
  std::unique_lock g(LocalNode_->sLock);
  LocalNode_->OwnerId = id;
}

// A second call with the same name replaces the first handler.
void Net::SetHandler(const std::string& name, platform::http::Handler h) {
  std::unique_lock g(lock_);
  handlers_[name] = std::move(h);
}

// Returns a copy, so the caller runs it without holding lock_; an unknown name gives an empty
// handler that tests false.
platform::http::Handler Net::GetHandler(const std::string& name) const {
  std::shared_lock g(lock_);
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : it->second;
}

NodeMap Net::GetNodeMap() const {
  std::shared_lock g(lock_);
  return NodeMap_;
}

}  // namespace tavmira::tnet
