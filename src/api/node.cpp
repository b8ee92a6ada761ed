// The node record's readers.
#include "api/node.h"

namespace tavmira::api {

std::string Node::GetOwnerID() const {
  std::shared_lock g(sLock);
  return OwnerId;
}

std::string Node::GetOnlineAddr() const {
  std::shared_lock g(sLock);
  return WebApiHandler ? WebApiHandler->Addr : std::string();
}

std::string Node::GetUrl() const {
  // Called without holding sLock, since GetOnlineAddr takes it and one thread must not lock a
  // shared_mutex twice.
  std::string a = GetOnlineAddr();
  return a.empty() ? std::string() : "http://" + a + "/";
}

JSHostInfo Node::GetJSHostInfo(bool) const { return JSHostInfo{GetOwnerID(), GetUrl()}; }

HandlerPtr Node::Handler() const {
  std::shared_lock g(sLock);
  // The returned shared pointer keeps the handle alive for the caller even after SetHandler swaps
  // in another.
  return WebApiHandler;
}

void Node::SetHandler(HandlerPtr h) {
  std::unique_lock g(sLock);
  WebApiHandler = std::move(h);
}

}  // namespace tavmira::api
