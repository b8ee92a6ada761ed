// The node network's routes of the server: "/getnodeip" and the reverse link at "/rws/".
#pragma once

#include <string>

#include "pub/err.h"

namespace tavmira::tnet {
class Net;
}

namespace tavmira::frame {

// The body of "/getnodeip": the node's address as a JSON string, or with gw "true" (any case)
// its stored addresses as a JSON array; errors and a missing id are JSON strings.
std::string GetNodeIPReply(tnet::Net& net, const std::string& id, std::string gw);

// Registers "/getnodeip" and the reverse-link server at "/rws/" on the node network's router.
pub::Status RegisterNodeRoutes(tnet::Net& net);

}  // namespace tavmira::frame
