// The node network of the tnet package behind the server's Net, and the routes of the server
// on its router that read the facade or the node network: "/getvar", "/getnodeip" and the
// reverse link at "/rws/".
#pragma once

#include <map>
#include <memory>
#include <string>

#include "frame/ops/server.h"
#include "platform/http/http.h"

namespace tavmira::tnet {
class Net;
}

namespace tavmira::frame {

// The node network of the tnet package, listening on host ("" for every interface).
std::shared_ptr<Net> NewTnetNet(Server& s, std::string listenHost);

// The body of "/getvar" for a query (first value of each parameter).
std::string GetVarReply(Server& s, const WebApi& w, const std::map<std::string, std::string>& q);
// Registers "/getvar" on the router of the pass.
Status RegisterGetVarRoute(platform::http::ServeMux& mux, Server& s,
                           std::shared_ptr<const WebApi> w);
// The body of "/getnodeip": the node's address as a JSON string, or with gw "true" (any case)
// its stored addresses as a JSON array; errors and a missing id are JSON strings.
std::string GetNodeIPReply(tnet::Net& net, const std::string& id, std::string gw);

// Registers "/getnodeip" and the reverse-link server at "/rws/" on the node network's router.
Status RegisterNodeRoutes(tnet::Net& net);

}  // namespace tavmira::frame
