// The makers of the services the server drives in each pass: the program's own (users, sessions,
// the node network, the object center) or the tests' stand-ins. The services' interfaces sit
// with the operations' view of the server (frame/ops/server.h), the node network's maker with
// the routes it serves (frame/routes/netwire.h).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "frame/ops/server.h"
#include "frame/routes/netwire.h"

namespace tavmira::frame {

class TavmiraServer;

// Makers of the per-pass services. Each is called once per pass, in the order of the
// initialisation; an error fails the pass.
struct Services {
  std::function<Result<std::shared_ptr<SessionManager>>(std::string_view config)> sessions;
  std::function<std::shared_ptr<Owners>(TavmiraServer&)> owners;
  std::function<std::shared_ptr<Net>(TavmiraServer&)> net;
  std::function<std::shared_ptr<MiMeiCenter>(TavmiraServer&)> center;
};

// The makers of the program: users, sessions, the node network and the object center.
Services DefaultServices();

}  // namespace tavmira::frame
