// Small blocking loopback clients of hprose_bench, one connection each and one call in flight:
// Hprose over WebSocket, Hprose over HTTP/1.1 keep-alive, and RESP (PING) for redis-server. The
// same clients drive every server measured, so that the servers alone differ.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavmira::bench {

// One round trip on its connection; Call is false (with Error set) once anything went wrong.
class WireClient {
 public:
  virtual ~WireClient() = default;
  virtual bool Call() = 0;
  const std::string& Error() const { return error_; }

 protected:
  std::string error_;
};

// A WebSocket connection to 127.0.0.1:port at path, calling echo("hello").
std::unique_ptr<WireClient> DialHproseWs(uint16_t port, std::string_view path);
// An HTTP/1.1 connection kept alive, POSTing echo("hello") to path.
std::unique_ptr<WireClient> DialHproseHttp(uint16_t port, std::string_view path);
// A RESP connection sending PING and expecting PONG.
std::unique_ptr<WireClient> DialRedisPing(uint16_t port);

}  // namespace tavmira::bench
