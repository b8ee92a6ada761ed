// The tunnel server: the endpoint LService with its WebSocket tasks LTask, the public listeners
// RService with their links RTask, and the process-wide link and tunnel pools.
//
// Invariants:
// - A tunnel is held by at most one task; the tunnel pool's entry, the listener's task and that
//   task's tables agree on it. Every change of holder (open, restore, take-over, pause, stop)
//   runs under one process-wide lock, so they exclude one another.
// - Locks are taken in this order only: the holder lock, a task's lock, a listener's lock, a
//   pool's lock; none is held while sending or waiting on the network.
// - Tunnel keys are the node id, "\006", and the uuid (or the address when it is empty), so
//   restore and take-over stay within one node.
// - A client that offers it ("Tunnel-Lanes" on its upgrade) gets a group key back and may open
//   more sockets into that group ("Tunnel-Group"): lanes. A lane holds no tunnel; its task only
//   carries links, which the tunnel's holder hands out over itself and its lanes in turn, so the
//   links of one tunnel ride several sockets and threads. A link's InitLink, data and CloseLink
//   all go over the socket that carries it, which keeps them in order. A lane that ends hands
//   its links back to the holder; a holder that ends closes its lanes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "wstun/conn.h"
#include "wstun/proto.h"

namespace tavmira::wstun {

class LTask;
class LService;
class RService;
class RTask;
using LTaskPtr = std::shared_ptr<LTask>;
using RServicePtr = std::shared_ptr<RService>;
using RTaskPtr = std::shared_ptr<RTask>;

// "Tunnel is disabled.": a connection arrived while its tunnel was paused.
extern const Error ErrTunnelDisabled;

// Limits of the endpoint; tests shorten them.
struct Settings {
  std::chrono::milliseconds Grace{60000};         // a paused tunnel waits this long for a task
  std::chrono::milliseconds Idle{60000};          // silence from a client that ends its socket
  std::chrono::milliseconds WriteTimeout{30000};  // a WebSocket or public write not done by then
  std::chrono::milliseconds HandshakeTimeout{30000};
  size_t MaxMessage = 66 * 1024;  // a longer WebSocket message ends the connection
  size_t Quota = 16;              // tunnels per node
  size_t MaxLanes = 8;            // sockets, the first included, that carry one client's links
};

// ---- pools ----

struct LinkCouple {
  uint32_t lid = 0;
  uint64_t tid = 0;
  RTaskPtr rConn;
  LTaskPtr lConn;
};

// Link id -> its public connection and the task that carries it.
class ConnPool {
 public:
  // Takes the next link id (1..4294967295, then 1; ids still filed are skipped).
  std::pair<uint32_t, LinkCouple> AddLinkCouple(uint64_t tid, RTaskPtr r, LTaskPtr l);
  bool Update(uint32_t lid, LTaskPtr l);
  // As Update, only while the link is carried by from.
  bool UpdateFrom(uint32_t lid, const LTask* from, LTaskPtr to);
  // The links carried by l.
  std::vector<std::pair<uint32_t, RTaskPtr>> CarriedBy(const LTask* l) const;
  void Delete(uint32_t lid);
  Result<RTaskPtr> GetRemoteConn(uint32_t lid) const;
  Result<LTaskPtr> GetLocalConn(uint32_t lid) const;
  size_t Size() const;
  // Tasks that carry at least one link (tests).
  size_t Carriers() const;
  // The next AddLinkCouple gives next + 1 (tests).
  void SetCounter(uint32_t next);

 private:
  mutable std::shared_mutex mu_;  // guards links_ and counter_
  std::map<uint32_t, LinkCouple> links_;
  uint32_t counter_ = 0;
};

struct TunCouple {
  uint64_t tid = 0;
  RServicePtr rsrv;
  LTaskPtr ltask;
};

// Tunnel key and tunnel id -> its listener and its holder.
class TunConnPool {
 public:
  TunCouple GetByLAddr(const std::string& key) const;
  std::pair<RServicePtr, LTaskPtr> GetByTid(uint64_t tid) const;
  bool Add(const std::string& key, uint64_t tid, RServicePtr r, LTaskPtr l);
  bool UpdataLTask(uint64_t tid, LTaskPtr l);
  bool RemoveLTask(uint64_t tid);
  // Removes the tunnel only while its key still names that tunnel.
  bool Remove(uint64_t tid);
  // Tunnels whose key begins with prefix.
  size_t CountPrefix(const std::string& prefix) const;
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;  // guards byKey_ and keyByTid_
  std::map<std::string, TunCouple> byKey_;
  std::map<uint64_t, std::string> keyByTid_;
};

ConnPool& LinkPool();
TunConnPool& TunnelPool();

// Held around every change of a tunnel's holder; first in the lock order.
std::mutex& HolderLock();

// ---- public listeners and links ----

// One tunnel: a public TCP listener.
class RService : public std::enable_shared_from_this<RService> {
 public:
  RService(std::string ip, LTaskPtr holder, const Settings& s);
  ~RService();

  // Opens the listener and starts accepting; the result comes once it listens or failed.
  Status Start();
  // Detaches the tunnel from its task; without restore within the grace it stops.
  void pause();
  // Attaches the tunnel to task and ends the grace; false once the grace ran out.
  bool restore(LTaskPtr task);
  // Makes task the holder of a held tunnel and re-points its links (take-over).
  void SetHolder(LTaskPtr task);
  // Ends the tunnel: pool entry, listener and every link.
  void Stop();

  uint64_t tid() const { return tid_; }
  const Address& listenAddr() const { return listenAddr_; }
  LTaskPtr ltask() const;
  size_t Links() const;
  bool Stopped() const { return done_.Fired(); }
  std::string String() const;

 private:
  friend class RTask;
  enum class State { held, paused, stopped };
  void acceptLoop();
  void handleConn(int fd);
  void forget(uint32_t lid);
  void notify();
  // Waits while the tunnel is paused or held by notThis. The holder; null once the tunnel
  // stopped (forClose: the holder it stopped with) or, with link given, once link closed.
  LTaskPtr waitHeld(const RTask* link, const LTask* notThis, bool forClose);
  void graceTask(uint64_t epoch);

  Address listenAddr_;
  uint64_t tid_ = 0;
  const Settings settings_;
  int fd_ = -1;
  Signal done_;
  mutable std::mutex mu_;  // guards ltask_, tasks_, state_, epoch_
  std::condition_variable cv_;
  LTaskPtr ltask_;
  std::map<uint32_t, RTaskPtr> tasks_;
  State state_ = State::held;
  uint64_t epoch_ = 0;  // counts pauses, so a grace ends only its own pause
};

// One link: an accepted public connection.
class RTask : public std::enable_shared_from_this<RTask> {
 public:
  RTask(int fd, RServicePtr srv);
  ~RTask();

  // Announces the link and runs it on a task of its own.
  void Start();
  // Writes bytes from the client; a write not done within the limit closes the link.
  Status Write(std::string_view data);
  void Close();

  uint32_t cid() const { return cid_; }
  std::string String() const;
  const RServicePtr& service() const { return srv_; }

 private:
  friend class RService;
  void run();
  void readAll();
  // Sends one frame through the holder; false when the tunnel stopped or the link closed.
  bool PipeData(std::string_view body);
  void onDataRTaskclose();

  uint32_t cid_ = 0;
  const int fd_;
  RServicePtr srv_;
  Signal lclose_;
  std::mutex wmu_;  // one client write at a time on the public connection
};

// ---- the endpoint and its WebSocket tasks ----

class LTask : public Parser, public std::enable_shared_from_this<LTask> {
 public:
  LTask(uint32_t id, LService* srv, std::string node, std::unique_ptr<WsConn> ws);

  void Start();
  void Close();
  Status Parse(const header& h, std::string_view body) override;
  std::string String() const;
  uint32_t cid() const { return cid_; }
  int version() const { return version_.load(); }
  tunConn& conn() { return *conn_; }
  // Sends a control message in this task's version on link id 0.
  Status SendControl(const Protocaller& m);
  // CloseLink for lid, once per link on this task.
  Status SendCloseLink(uint64_t tid, uint32_t lid);
  size_t Tunnels() const;
  // The task that carries the next link of this holder's tunnels: itself or one of its lanes,
  // in turn.
  LTaskPtr Carrier();
  bool IsLane() const { return lane_; }
  size_t Lanes() const;
  bool Ended() const { return final_.Fired(); }

 private:
  friend class LService;
  // A lane whose announcement came joins its holder; false when the holder has ended.
  bool addLane(const LTaskPtr& lane);
  void dropLane(const LTask* lane);
  void ReadAll();
  void PipeData(uint32_t lid, std::string_view body);
  void onControl(std::string_view body);
  void onHandshark();
  void onCreateTunnel(const Protocaller& m);
  void onCloseRConn(const Protocaller& m);
  void onDestoryTunnel(const Protocaller& m);
  Result<uint64_t> getTunnel(const std::string& key);
  // The link lid when this task carries it.
  RTaskPtr ownLink(uint32_t lid, Error* err);
  void takeOver(const LTaskPtr& other);

  const uint32_t cid_;
  LService* const srv_;
  const std::string node_;  // the node that opened the socket
  std::shared_ptr<tunConn> conn_;
  std::atomic<int> version_{0};
  Signal final_;
  mutable std::mutex mu_;  // guards hosts_, bindAddr_, closedLids_
  std::map<std::string, uint64_t> hosts_;
  std::map<uint64_t, RServicePtr> bindAddr_;
  std::set<uint32_t> closedLids_;     // links this task already sent CloseLink for
  std::deque<uint32_t> closedOrder_;  // oldest first, to bound closedLids_
  // Lanes: set before Start.
  bool lane_ = false;
  std::weak_ptr<LTask> holder_;  // the task a lane belongs to
  std::string group_;            // the key lanes name to join this task; empty: none
  std::vector<LTaskPtr> lanes_;  // guarded by mu_: lanes that joined and have not ended
  bool joined_ = false;          // guarded by mu_: this lane has joined its holder
  std::atomic<uint32_t> turn_{0};
};

// The "/tunnel" endpoint.
class LService {
 public:
  explicit LService(Settings s = {});
  ~LService();
  LService(const LService&) = delete;
  LService& operator=(const LService&) = delete;

  // Who may open a tunnel socket: the node id of the session in the "sid" header, or an
  // error. Without one every request is refused.
  void SetAuth(std::function<Result<std::string>(const std::string& sid)> auth);
  void ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r);
  // The stand-alone server on listenAddr with "/tunnel" and "/istunnel", until it fails or
  // Shutdown; then every task of the endpoint ends.
  Status Start(const Address& listenAddr);
  void Shutdown();
  void tunnelExist(platform::http::ResponseWriter& w, platform::http::Request& r);

  std::string String() const { return "[LService]"; }
  size_t Tasks() const;
  const Settings& settings() const { return settings_; }

  // The next task id (1..4294967295, then 1).
  static uint32_t getId();
  static void SetIdCounter(uint32_t next);  // tests

 private:
  friend class LTask;
  void remove(uint32_t id);

  const Settings settings_;
  mutable std::mutex mu_;       // guards tnls_, auth_, listener_
  std::condition_variable cv_;  // tnls_ lost a task
  std::map<uint32_t, LTaskPtr> tnls_;
  std::map<std::string, std::weak_ptr<LTask>> groups_;  // group key -> the task lanes join
  std::function<Result<std::string>(const std::string&)> auth_;
  std::shared_ptr<platform::http::Listener> listener_;
  Signal done_;
};

std::shared_ptr<LService> NewServer(Settings s = {});
// Made at package start; the node's tunnel manager mounts it at "/tunnel".
LService& DefaultServer();

}  // namespace tavmira::wstun
