// The reverse RPC link: a node that can reach another but cannot be reached by it dials the
// other's "/rws/" over WebSocket and serves its own web API there, so that the accepting node
// becomes the RPC client. Accepting side: RevRpcLinkServer and, per link, RevWsClient (an
// Hprose transport). Dialling side: RevWsService.
//
// Wire: binary messages only; a request is a 4-byte big-endian id and Hprose request bytes, its
// reply the same id and the reply bytes; ids count from 1 per client and wrap to 0; shorter
// messages are ignored by both ends. This header holds no networking library.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/node.h"
#include "api/remote.h"
#include "platform/hprose/hprose.h"
#include "platform/http/http.h"

namespace tavmira::rpc {

using pub::Error;
using pub::Result;
using pub::Status;

// Calls in flight per link, on both ends.
inline constexpr size_t kWindow = 10;
// Messages beyond this are refused; the upgrade of "/rws/" must end within the time.
inline constexpr size_t kMaxMessage = 32u << 20;
inline constexpr std::chrono::seconds kUpgradeTimeout{30};

// The web API as published: named callables.
using WebApi = std::vector<std::shared_ptr<platform::value::Callable>>;

class RevWsClient;
using FuncOnRClientCreate =
    std::function<Status(const platform::http::Request&, std::shared_ptr<RevWsClient>)>;
using FuncSetAuthInfo = std::function<void(std::vector<platform::hprose::Header>&)>;
using FuncOnClose = std::function<void()>;

// ---- accepting side ----

// The accepting side's client of one link. Calls wait for a place in the window of 10, then
// for their reply or their time-out (30 s unless the caller sets another); a late reply is
// dropped and frees nothing. Once closed, waiting calls fail with the closing error and later
// ones with "The Client is already closed".
class RevWsClient : public std::enable_shared_from_this<RevWsClient> {
 public:
  struct Conn;  // the connection's writer, defined with the link server
  explicit RevWsClient(std::shared_ptr<Conn> conn);
  ~RevWsClient();
  RevWsClient(const RevWsClient&) = delete;
  RevWsClient& operator=(const RevWsClient&) = delete;

  // One call: request bytes to reply bytes.
  Result<std::string> sendAndReceive(std::string_view request, std::chrono::milliseconds timeout);
  // Fills stub's function fields with remote calls over this link and keeps the stub.
  void UseService(std::shared_ptr<api::WebApiStub> stub);
  bool HasStub() const;
  std::shared_ptr<api::WebApiStub> Stub() const;
  // The Hprose client over this link (made by UseService); closing it closes the link.
  api::RpcClient Client() const;
  // Marks the client closed and closes it with "The Client is already closed".
  void Close();
  // Fails the waiting calls with e, forgets the connection and resets the window.
  void close(const Error& e);
  bool Closed() const;
  // Calls counted in the window now.
  size_t InFlight() const;

  // From the connection's reader: one binary message.
  void onMessage(std::string_view msg);

 private:
  struct Slot {
    std::condition_variable cv;
    bool done = false;
    Result<std::string> result;
  };

  std::atomic<uint32_t> nextid_{0};
  mutable std::mutex mu_;  // guards conn_, responses_, closed_, inflight_, stub_, client_
  std::condition_variable window_;
  std::shared_ptr<Conn> conn_;
  std::map<uint32_t, std::shared_ptr<Slot>> responses_;
  bool closed_ = false;
  size_t inflight_ = 0;
  std::shared_ptr<api::WebApiStub> stub_;
  api::RpcClient client_;
};

// "/rws/": upgrades the request, hands the new client to the hook and runs the link while
// the hook gave the client a stub; otherwise closes it.
class RevRpcLinkServer {
 public:
  explicit RevRpcLinkServer(FuncOnRClientCreate hook) : onRClientCreate_(std::move(hook)) {}
  void ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  FuncOnRClientCreate onRClientCreate_;
};

// ---- dialling side ----

// The dialling side's service of one link: dials the first URI and answers every binary
// message with the published operations, at most 10 at once (reading waits for a place),
// replies written one at a time.
class RevWsService : public api::RevService, public std::enable_shared_from_this<RevWsService> {
 public:
  static std::shared_ptr<RevWsService> NewRevWsService(std::vector<std::string> uris);
  explicit RevWsService(std::vector<std::string> uris);
  ~RevWsService() override;

  // Publishes each callable by its name (before Start).
  void Publish(const WebApi& api);
  platform::hprose::Service& BaseService() { return *svc_; }
  // Calls the header hook with the dial's header, then dials the first URI; the close hook
  // runs once the link's reading has ended.
  Status Start(FuncSetAuthInfo setAuth, FuncOnClose onClose);
  void Close() override;
  // True once closed, and before a successful Start.
  bool Closed() const;
  size_t MaxConcurrentRequests() const { return window_; }
  void SetMaxConcurrentRequests(size_t n) { window_ = n ? n : 1; }

  struct Impl;

 private:
  Status serve(const std::string& uri, FuncOnClose onClose);

  std::vector<std::string> uris_;
  std::vector<platform::hprose::Header> header_;
  std::shared_ptr<platform::hprose::Service> svc_;
  size_t window_ = kWindow;
  mutable std::mutex mu_;  // guards impl_ and closed_
  std::shared_ptr<Impl> impl_;
  bool closed_ = false;
};

// "ws://" + addr + "/rws/" (empty for an empty address).
std::string RevLinkUrl(std::string_view addr);

}  // namespace tavmira::rpc
