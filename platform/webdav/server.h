// A small HTTP/1.1 server on Boost.Beast that hands each request to a ServeFunc with a
// streamed body, one thread per connection. Enough for tests and for serving the WebDAV
// handler on its own; it listens where it is told (tests use 127.0.0.1 and port 0).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/webdav/webdav.h"

namespace tavmira::platform::webdav {

struct ServerOptions {
  std::string Host = "127.0.0.1";
  uint16_t Port = 0;                     // 0: an ephemeral port (see Server::Port)
  std::chrono::seconds IdleTimeout{30};  // a connection without traffic for this long is closed
  std::chrono::seconds StopAfter{0};     // the server stops by itself after this; 0: never
  size_t MaxConnections = 64;
  size_t MaxHeaderBytes = 64 * 1024;
};

using ServeFunc = std::function<void(Request&, ResponseWriter&)>;

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(const ServerOptions& opts, ServeFunc serve);
  ~Server();  // stops and waits for the connections to end
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const;
  void Stop();
  // Blocks until the server has stopped (by Stop or by StopAfter).
  void Wait();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavmira::platform::webdav
