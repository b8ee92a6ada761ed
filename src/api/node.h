// Another node as this node sees it: its id, a handle on its web API (logged in as this node,
// or the handle of its reverse link) and the reverse-link service this node runs towards it.
// Declared here because the file system and the object center name it; the node network
// fills it.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "api/remote.h"
#include "api/types.h"

namespace tavmira::api {

// The service a node runs over its reverse link to another node (the dialling side).
class RevService {
 public:
  virtual ~RevService() = default;
  // Ends the link; the service's close hook runs when its reading ends.
  virtual void Close() = 0;
};

struct Node {
  std::string OwnerId;
  std::shared_ptr<api::WebApiHandler> WebApiHandler;
  std::string appVer;   // not set by any operation
  bool tunnel = false;  // not set by any operation
  // guards OwnerId, the replacement of the handle and rws
  mutable std::shared_mutex sLock;
  std::shared_ptr<RevService> rws;  // none while no link is up

  std::string GetOwnerID() const;
  // "http://" + the handle's address + "/", or empty.
  std::string GetUrl() const;
  std::string GetOnlineAddr() const;
  JSHostInfo GetJSHostInfo(bool = true) const;
  // The handle, read under the lock (null when none).
  HandlerPtr Handler() const;
  void SetHandler(HandlerPtr h);
};
using NodePtr = std::shared_ptr<Node>;

}  // namespace tavmira::api
