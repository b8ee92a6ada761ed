// The server's side of the applications: the bus it lends them, its start-up step for the
// scheduler and the service applications, and the facade's task operations.
#pragma once

#include <memory>

#include "frame/objects.h"

namespace tavmira::app {
class Bus;
}
namespace tavmira::platform::http {
class ServeMux;
}

namespace tavmira::frame {

class TavmiraServer;

// The applications' bus over the server: sessions and stub of its own, objects of the pass's
// object center (code 5 without one).
std::unique_ptr<app::Bus> NewAppBus(TavmiraServer& s);

// "/entry": the entry pages of installed applications, with the query (names lower-cased),
// the headers (replacing; credential headers left out) and the node's request-context values
// as parameters, the visitor logged in from them; a failure answers its text alone with
// "Type: error" (entry.cpp).
pub::Status RegisterEntryRoute(platform::http::ServeMux& mux, TavmiraServer& s);

}  // namespace tavmira::frame
