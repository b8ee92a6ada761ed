// The WebSocket session driver of the Hprose service, for HTTP routers built on Boost.Beast.
// Include only in .cpp files: it brings in Beast.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>

#include "platform/hprose/hprose.h"

namespace tavmira::platform::hprose {

// Accepts the WebSocket upgrade in req on stream and serves calls until the peer leaves or
// the returned closer is used: one call per binary message, a 4-byte request id in front of
// each request and of its reply, calls running at once and answered in any order.
// The stream's executor must be a strand (or an I/O context run by one thread). svc must
// outlive the session: close the sessions, then call svc.WaitIdle() before the I/O context
// goes away. Every call sees the opening request (with remote_addr and extra) as its
// CurrentCall.
std::shared_ptr<Closer> ServeWebSocket(
    Service& svc, boost::beast::tcp_stream stream,
    boost::beast::http::request<boost::beast::http::string_body> req, std::string remote_addr = {},
    std::shared_ptr<const void> extra = nullptr);

}  // namespace tavmira::platform::hprose
