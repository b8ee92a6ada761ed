// Taking a connection over from the HTTP server (WebSocket upgrades). Include only in .cpp
// files: it brings in Beast.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <optional>

#include "platform/http/http.h"

namespace tavmira::platform::http {

struct TakenConn {
  // On one of the server's I/O contexts, each run by one thread until the server is destroyed.
  boost::beast::tcp_stream stream;
  // The request's head (the body is not read).
  boost::beast::http::request<boost::beast::http::string_body> head;
};

// Takes the connection of r once: after it the server neither reads, writes nor closes it,
// and the handler's writer must not be used. nullopt when r has no connection, it was taken
// already, or the reply has begun.
std::optional<TakenConn> TakeOver(Request& r);

// Asks the server to call close at its Shutdown, while expired says false (ended sessions
// are forgotten).
void Track(Request& r, std::function<void()> close, std::function<bool()> expired);

}  // namespace tavmira::platform::http
