// The server's part in tunnels: who may open a tunnel socket at this node's "/tunnel".
#pragma once

namespace tavmira::frame {

class Server;

// While it lives, the process's tunnel server accepts the node sessions of s: the "sid" header
// of an upgrade must name a session of s that holds a user (a node that logged in).
class TunnelAuth {
 public:
  explicit TunnelAuth(Server& s);
  ~TunnelAuth();
  TunnelAuth(const TunnelAuth&) = delete;
  TunnelAuth& operator=(const TunnelAuth&) = delete;

 private:
  Server& s_;
};

}  // namespace tavmira::frame
