// The node's tunnel manager: one tunnel client per tunnel-server URL, made on demand and logged
// into its server, tunnels opened for local services and closed, and the process's tunnel
// server mounted at "/tunnel".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "pub/err.h"

namespace tavmira::platform::http {
class ServeMux;
}
namespace tavmira::wstun {
class Client;
class LService;
}  // namespace tavmira::wstun

namespace tavmira::tnet {

using pub::Result;
using pub::Status;

class Bus;
class ClientProcessor;

// Limits of the manager's clients; tests shorten them.
struct TunnelSettings {
  std::chrono::milliseconds RequestTimeout{3000};  // StartClient's wait for the answer
  std::chrono::milliseconds Redial{7000};
  std::chrono::milliseconds Heartbeat{11000};
  std::chrono::milliseconds LinkDialTimeout{10000};
};

class TunnelManger {
 public:
  TunnelManger();
  // Stops every client and waits for their tasks.
  ~TunnelManger();
  TunnelManger(const TunnelManger&) = delete;
  TunnelManger& operator=(const TunnelManger&) = delete;

  // Empties the client table; with a router, mounts the process's tunnel server at "/tunnel".
  // bus signs the logins at tunnel servers.
  Status InitClientAndService(platform::http::ServeMux* router, Bus* bus);
  void SetTunnelSettings(TunnelSettings s);

  // The client of the server URL; with create, made (and dialled) when there is none or the
  // one held was stopped.
  Result<std::shared_ptr<wstun::Client>> GetClient(const std::string& url, bool create);
  // The tunnel's id: at once when the client holds the uuid, else after the server's answer
  // (at most the request limit: "requestTunel timeout").
  Result<uint64_t> StartClient(const std::string& url, const std::string& uuid,
                               const std::string& localAddr);
  // StartClient, then the tunnel's public address as IP:port.
  Result<std::string> OpenTunnel(const std::string& url, const std::string& uuid,
                                 const std::string& localAddr);
  // TidToAddr(tid); empty when the URL does not parse.
  std::string GetAddr(const std::string& url, uint64_t tid);
  Status CloseTunnelbyUrl(const std::string& url, const std::string& publicAddr);
  static bool IsMyTunnelUrl(const std::string& url, const std::string& host);
  // "http" and an empty scheme become "ws", "ws" stays; "https" and "wss" are refused, since
  // no TLS client dials tunnels here.
  static Result<std::string> formatTunnelUrl(const std::string& url);

  // The data of a tunnel do not concern the node.
  void OnData(uint64_t, uint8_t, std::string_view) {}

 private:
  // The session of this node at the tunnel server of url; fresh logs in again.
  Result<std::string> tunnelSession(const std::string& url, bool fresh);

  wstun::LService* server_ = nullptr;
  TunnelSettings settings_;
  mutable std::shared_mutex lock_;  // guards clients_, settings_
  std::map<std::string, std::shared_ptr<ClientProcessor>> clients_;
  // Taken inside a client's dial, which runs under lock_.
  std::mutex sidMu_;                         // guards sids_, bus_
  std::map<std::string, std::string> sids_;  // url -> session at its server
  Bus* bus_ = nullptr;
};

}  // namespace tavmira::tnet
