// The server's side of the applications: the bus it lends them and the facade's task
// operations.
#pragma once

#include <memory>

#include "frame/ops/objects.h"

namespace tavmira::app {
class Bus;
}

namespace tavmira::frame {

class Server;

// The applications' bus over the server: sessions and stub of its own, objects of the pass's
// object center (code 5 without one).
std::unique_ptr<app::Bus> NewAppBus(Server& s);

}  // namespace tavmira::frame
