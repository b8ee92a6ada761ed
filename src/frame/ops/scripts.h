// Scripts run through the web API and what ties them to the HTTP request that carried them:
// the request-context variables (caller IP, device address, device tokens), the step that
// puts them into a parameter map, and the login from a parameter map.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "frame/ops/objects.h"
#include "platform/value/value.h"
#include "pub/err.h"

namespace tavmira::platform::http {
struct Request;
}

namespace tavmira::frame {

class Server;

// The parameter keys whose values the node fills from the request, in the order filled.
inline constexpr std::array<std::string_view, 7> kContextKeys = {
    "context_ip",       "context_mac",     "context_ppt",     "context_mactest",
    "context_mactest2", "context_ppttest", "context_ppttest2"};

// A request-context variable for this request: "ip", "mac", "ppt", "mactest", "mactest2",
// "ppttest", "ppttest2", each also with the prefix "context_" (names exact). Device tokens
// are signed by the system owner for 48 hours; "mac is null" when there is no device address.
// The test addresses answer loopback callers only.
pub::Result<platform::value::Value> getVarByContext(Server& s, const std::string& name,
                                                    const api::TextMap& params,
                                                    const platform::http::Request& r);

// Replaces every request-context key present in params by the node's value for r (the empty
// text on an error), then sets "User-Agent" to the request's header (empty when absent).
void readVarFromContex(Server& s, api::TextMap& params, const platform::http::Request& r);

// The session of a parameter map: a non-empty "sid" as it is; else the login from the map
// (name and password, or a token), whose user gets a new session stored as "sid"; "" when
// nobody logged in. An error of the login ends the caller's request.
pub::Result<std::string> preLogin(Server& s, api::TextMap& params);

// A script run with the local stub. wire: the call came from outside, so a run without a user
// is refused ("2:sid is not safe!") before any Lua runs; r (may be null) is the HTTP request
// of the call, which fills the request-context keys.
pub::Result<platform::value::Value> runScript(Server& s, const std::string& source,
                                              api::TextMap params, const platform::http::Request* r,
                                              bool wire);

}  // namespace tavmira::frame
