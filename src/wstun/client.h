// The tunnel client: one WebSocket to one tunnel server, the tunnels asked for over it, the
// links to local services that the server announces, restore after a break, and statistics.
//
// Invariants:
// - lServers_ holds at most one tunnel per uuid; an answer under a uuid replaces its binding.
// - A request counts as in flight from Create until its answer or the end of the connection it
//   was sent on; results are delivered once none of the client's requests is in flight.
// - Locks are taken in this order only: locker_, reqMu_, the pending table's lock; a link's
//   lock and the link table's lock are never held while one of those is taken. No handler is
//   called and no result is waited for while any of them is held.
// - A server that takes them gets more sockets beside the first (lanes) that carry links only:
//   each lane has its own reader, so the links of one tunnel spread over sockets and threads.
//   A link sends over the socket its InitLink came on while that socket is up, then over the
//   first; lanes end with the first socket and open again with the next one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wstun/conn.h"
#include "wstun/proto.h"

namespace tavmira::wstun {

class Client;
class TcpConn;
class Lane;
using ClientPtr = std::shared_ptr<Client>;

enum NotifyEvent : uint8_t {
  EvTunnelCreated = 0,
  EvTunnelClosed = 1,
  EvLinkOpened = 2,
  EvLinkClosed = 3,
};
enum DataEvent : uint8_t {
  DataToLocal = 0,    // came through the tunnel, written to the local service
  DataFromLocal = 1,  // read from the local service, sent into the tunnel
};

class TunnelEventHandler {
 public:
  virtual ~TunnelEventHandler() = default;
  virtual void Notify(uint64_t tid, NotifyEvent e) = 0;
  virtual void OnData(uint64_t tid, DataEvent d, std::string_view bytes) = 0;
};
using TunnelEventHandlerPtr = std::shared_ptr<TunnelEventHandler>;

// A local service: its address and the uuid naming its tunnel.
struct LocalServer {
  Address Addr;
  std::string Uuid;
  bool operator==(const LocalServer&) const = default;
};

class TunnelGetter {
 public:
  virtual ~TunnelGetter() = default;
  virtual LocalServer GetLocalAddr(uint64_t tid) const = 0;
};

struct TunnelInfo {
  int Stat = 0;  // 1 bound, 0 closed
  uint64_t Tid = 0;
  Address Localaddr;
  Address RemoteAddr;  // the public address; empty while closed
  uint32_t LinkCnt = 0;
  uint64_t UpBlock = 0;    // KiB from the tunnel to the local service
  uint64_t DownBlock = 0;  // KiB from the local service into the tunnel
};

// Statistics per uuid; entries stay once made.
class TunCount : public TunnelEventHandler {
 public:
  explicit TunCount(const TunnelGetter* handler) : handler_(handler) {}
  void Notify(uint64_t tid, NotifyEvent e) override;
  void OnData(uint64_t tid, DataEvent d, std::string_view bytes) override;
  // A copy taken under the lock.
  std::optional<TunnelInfo> GetTunnelInfo(const std::string& uuid) const;
  uint32_t TunnelCount() const;
  std::map<std::string, TunnelInfo> Infos() const;

 private:
  TunnelInfo* entryOf(uint64_t tid);

  const TunnelGetter* handler_;
  mutable std::mutex mu_;  // guards infos_ and uuids_
  std::map<std::string, TunnelInfo> infos_;
  std::map<uint64_t, std::string> uuids_;
};

// ---- links to local services ----

enum ConnCtrl : uint8_t {
  CtrlReadEOF = 1,
  CtrlReadErr = 2,
  CtrlCloseByRemote = 3,
};
// "Read EOF", "Read Err", "Close by remote"; "Undefine" for any other value.
std::string String(ConnCtrl c);

// The link table of one client.
class ProxyClient {
 public:
  explicit ProxyClient(Client* srv) : srv_(srv) {}
  ~ProxyClient();

  // Opens a link: dials the local service (bounded by the client's dial limit) and starts it;
  // lane: the socket that carries it, none for the first.
  Status CreateProxy(uint64_t tid, uint32_t lid, const LocalServer& local,
                     std::shared_ptr<Lane> lane = nullptr);
  // Hands a block from the tunnel to its link, waiting while the link's queue is full.
  Status Pipe(const header& h, std::string_view bytes);
  // Ends a link without telling the server.
  Status RemoveProxy(uint32_t lid);
  void RemoveByTid(uint64_t tid);
  void RemoveAll();
  // Command 5 for every open link.
  void CheckProxy();
  int Size() const;
  // Waits until every link has gone; false when some remain after d.
  bool WaitEmpty(std::chrono::milliseconds d) const;
  std::string String() const { return "[Tunnel Proxy]"; }

 private:
  friend class TcpConn;
  void remove(uint32_t lid, const TcpConn* c);

  Client* const srv_;
  mutable std::shared_mutex lock_;  // guards conns_
  mutable std::condition_variable_any gone_;
  std::map<uint32_t, std::shared_ptr<TcpConn>> conns_;
};

// ---- the client ----

struct ClientOptions {
  // The session sent as "sid" on each dial; called with fresh = true after a 401, once.
  std::function<Result<std::string>(bool fresh)> sid;
  std::chrono::milliseconds heartbeat{11000};
  std::chrono::milliseconds redial{7000};            // wait after a failed dial in a restore
  std::chrono::milliseconds restoreWait{3000};       // per tunnel asked again in a restore
  std::chrono::milliseconds dialTimeout{10000};      // the WebSocket dial and its handshake
  std::chrono::milliseconds linkDialTimeout{10000};  // the dial of a local service
  std::chrono::milliseconds linkSendWait{30000};  // a link's bytes wait this long for a connection
  std::chrono::milliseconds restoreWindow{5000};
  int restoreLimit = 3;
  // Sockets, the first included, that carry links when the server takes more than one.
  int lanes = 4;
};

// One socket beside the first that carries links only.
class Lane : public Parser, public std::enable_shared_from_this<Lane> {
 public:
  explicit Lane(Client* c) : client_(c) {}
  Status Parse(const header& h, std::string_view body) override;
  // Sends a link's frame while the lane is up.
  Status Send(header h, std::string_view body);
  bool Up() const { return up_.load(); }
  void Close();

 private:
  friend class Client;
  Client* const client_;
  std::shared_ptr<tunConn> conn_;
  std::atomic<bool> up_{false};
};

class Client : public Parser, public TunnelGetter, public std::enable_shared_from_this<Client> {
 public:
  // Use NewClient.
  Client(std::string url, std::string host, uint16_t port, std::string path, ClientOptions o);
  ~Client() override;

  // Asks for a tunnel; the result comes once no request of the client is in flight.
  std::shared_future<Error> Create(const std::string& uuid, const Address& addr);
  // Removes the tunnel of the public address.
  Status Close(const std::string& publicAddr);
  uint64_t GetTid(const std::string& uuid) const;
  LocalServer GetLocalAddr(uint64_t tid) const override;
  std::optional<TunnelInfo> GetTunnelInfo(const std::string& uuid) const;
  TunCount& Counter() { return *tunCounter_; }
  void AddTunnelEventHandler(TunnelEventHandlerPtr h);
  // Ends the client: no restore follows, its links end. Tables and statistics stay.
  void Stop();
  // Stop, then wait until the run task and every link have ended.
  bool StopAndWait(std::chrono::milliseconds d);
  bool Stopped() const { return final_.Fired(); }
  Status Parse(const header& h, std::string_view body) override;
  Status WriteToRemote(header h, std::string_view body);
  std::string String() const;

  uint32_t cid() const { return cid_.load(); }
  int version() const { return version_.load(); }
  const std::string& Url() const { return tnlAddr_; }
  ProxyClient& Proxy() { return cp_; }
  // Lanes up now.
  size_t Lanes() const;
  const ClientOptions& options() const { return o_; }
  std::map<uint64_t, LocalServer> Tunnels() const;
  // Drops the current connection as a break would (tests).
  void BreakConnection();
  // Drops the i-th lane as a break would; false when there is none (tests).
  bool BreakLane(size_t i);

  // The process-wide token counter: the next Create uses next + 1 (tests).
  static void SetTokenCounter(uint32_t next);

 private:
  friend Result<ClientPtr> NewClient(const std::string&, std::vector<TunnelEventHandlerPtr>,
                                     ClientOptions);
  friend class ProxyClient;
  friend class TcpConn;
  friend class Lane;
  struct Request {
    uint32_t token = 0;
    uint32_t conn = 0;  // cid of the connection it was sent on
    std::shared_ptr<std::promise<Error>> result;
    bool answered = false;
  };

  Status connect();
  // relogin: a 401 asks for a fresh session and dials once more.
  Result<std::unique_ptr<WsConn>> dial(const std::vector<std::string>& extra = {},
                                       std::string* answerHead = nullptr, bool relogin = true);
  void run(std::shared_ptr<tunConn> conn);
  // Opens count - 1 lanes into the server's group, beside the connection cid; a lane that
  // cannot be opened ends the opening.
  void openLanes(uint32_t cid, std::string group, int count);
  void runLane(std::shared_ptr<Lane> lane);
  void closeLanes();
  // Frames from the first connection (lane none) or a lane.
  Status parseOn(const std::shared_ptr<Lane>& lane, const header& h, std::string_view body);
  // A link's frame over its lane while that is up, else as sendLink.
  Status sendVia(const std::shared_ptr<Lane>& lane, header h, std::string_view body);
  void restore();
  void onCreateTunnel(const Protocaller& m);
  Status sendControl(const Protocaller& m);
  // A link's message: waits for a connection that carries the tunnels again after a break.
  Status sendLink(header h, std::string_view body);
  Status sendCloseLink(uint64_t tid, uint32_t lid);
  // The list as it is now; a handler added later makes a new list, so that a block's events
  // copy no list.
  std::shared_ptr<const std::vector<TunnelEventHandlerPtr>> handlers() const;
  void notify(uint64_t tid, NotifyEvent e);
  void onData(uint64_t tid, DataEvent d, std::string_view b);
  // Fails the requests of connection cid and delivers the others once none is in flight.
  void endRequests(uint32_t cid);
  void deliverIfIdle(std::unique_lock<std::mutex>& g);

  const std::string tnlAddr_;
  const std::string host_;
  const uint16_t port_;
  const std::string path_;
  const ClientOptions o_;

  mutable std::mutex connMu_;  // guards conn_, ready_, tasks_ and lanes_
  std::shared_ptr<tunConn> conn_;
  bool ready_ = false;  // conn_ carries the tunnels (asked again after a restore)
  std::condition_variable connCv_;
  int tasks_ = 0;                             // run tasks that have not ended
  std::vector<std::shared_ptr<Lane>> lanes_;  // guarded by connMu_

  std::atomic<uint32_t> cid_{0};
  std::atomic<int> version_{0};
  Signal final_;

  mutable std::shared_mutex locker_;  // guards lServers_, eHandler_, dopanic_
  std::map<uint64_t, LocalServer> lServers_;
  std::shared_ptr<const std::vector<TunnelEventHandlerPtr>> eHandler_ =
      std::make_shared<const std::vector<TunnelEventHandlerPtr>>();
  struct {
    int count = 0;
    std::chrono::steady_clock::time_point lastStart;
  } dopanic_;

  std::mutex reqMu_;  // guards reqs_
  std::vector<Request> reqs_;

  ProxyClient cp_;
  std::shared_ptr<TunCount> tunCounter_;
};

// "illegal url(%s):%v"; an empty scheme is "ws", any other but "ws" is refused with
// "illegal url(%s): unsupport scheme(%s)". The client has dialled when it is returned.
Result<ClientPtr> NewClient(const std::string& url, std::vector<TunnelEventHandlerPtr> handlers,
                            ClientOptions o = {});

}  // namespace tavmira::wstun
