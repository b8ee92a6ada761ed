// The node network: its record Net (one per pass of the server's main loop), the Bus through
// which it reaches back into the server, the nodes it holds and how it connects to them and
// runs calls on them, gateways and the external-address check, the reverse link's hook and
// dial, and its service: the one HTTP server with the web API published over RPC, the
// self-check, the network work and the online-time updater; node login.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/node.h"
#include "api/redis.h"
#include "api/remote.h"
#include "api/types.h"
#include "cryp/cert.h"
#include "platform/hprose/hprose.h"
#include "platform/http/http.h"
#include "platform/value/value.h"
#include "session/session.h"
#include "tnet/addr.h"
#include "tnet/records.h"
#include "tnet/state.h"
#include "tnet/tunmgr.h"

namespace tavmira::platform::hprose {
class Service;
}
namespace tavmira::rpc {
class RevRpcLinkServer;
class RevWsClient;
}  // namespace tavmira::rpc

namespace tavmira::tnet {

// Counts running service tasks; the server waits for it before it closes the databases.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard g(mu_);
    n_ += n;
  }
  void Done() {
    std::lock_guard g(mu_);
    if (--n_ <= 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return n_ <= 0; });
  }
  // False when the tasks have not all ended within d.
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, d, [&] { return n_ <= 0; });
  }

 private:
  std::mutex mu_;  // guards n_
  std::condition_variable cv_;
  int n_ = 0;
};

// What the node network needs of the server: the system database's data commands, the node's
// identity and signing, credit, sessions, the state, and the owner of a token.
class Bus : public api::RedisDataer {
 public:
  // This node's id: the system owner's user id.
  virtual std::string GetID() = 0;
  // A PPT signed by the system owner, valid for d.
  virtual Result<std::string> SignPPT(const cryp::InfoMap& info, std::chrono::nanoseconds d) = 0;
  // A login PPT ("Self", NodeId = nodeId) valid for seconds.
  virtual Result<std::string> SignTavmiraLoginPPT(const std::string& nodeId, int64_t seconds) = 0;
  virtual Status SignSignInfo(cryp::SignInfo& record) = 0;
  // Raises the grant from -> to by amount, signs and stores it: its JSON text.
  virtual Result<std::string> AddCreditLimit(const std::string& from, const std::string& to,
                                             const std::string& creditType, int64_t amount) = 0;
  virtual Status SaveCreditLimitPPT(const std::string& from, const std::string& to,
                                    const std::string& creditType, const std::string& grant) = 0;
  // The session's store, made when absent.
  virtual Result<session::SessionStorePtr> GetSessionStore(const std::string& sid) = 0;
  // "userid" of the session; ErrSidNotSafe when it holds none.
  virtual Result<std::string> GetUidFromSession(const std::string& sid) = 0;
  virtual std::string SessionId(std::string_view text) = 0;
  virtual Status RemoveSession(const std::string& sid) = 0;
  // The user a verified token stands for ("Self"/"gift": the signer; a binding: its user).
  virtual Result<std::string> GetUserIDByPPT(const cryp::PPT& ppt) = 0;
  // The server state.
  virtual uint8_t GetState() = 0;
  virtual void SetState(uint8_t state) = 0;
  virtual std::string String() = 0;
  virtual bool Wait(uint8_t state, int tries) = 0;
};

// Another node as this node sees it (declared in api for the file system and the objects).
using Node = api::Node;
using NodePtr = api::NodePtr;
using NodeMap = std::map<std::string, NodePtr>;

// This node's own entry: a Node without handle.
struct LocalNode : Node {};

// The web API as published: named callables (the server's facade).
using WebApi = std::vector<std::shared_ptr<platform::value::Callable>>;
// Whether the published call of that name never waits long (for a lock held briefly at most,
// never for the network): over WebSocket it then runs on the I/O thread that read it, without
// a hand-over to the call workers and back. Empty: every call goes to the workers.
using RunsInline = std::function<bool(std::string_view name)>;

// A call on a logged-in node; a call on a handle of a node not logged into.
using NodeScript = std::function<Status(Node&)>;
using HandlerScript = std::function<Status(api::WebApiHandler&)>;
// The accepting side's hook of a reverse link: (the upgrade request, the link's client).
using FuncOnRClientCreate =
    std::function<Status(const platform::http::Request&, std::shared_ptr<rpc::RevWsClient>)>;

// Dials the node's "/rws/" with its session and serves api there, unless the node already
// holds a link and a usable handle; an earlier link is closed first. A failed dial is logged
// and retried at the next cycle: never an error.
Status RevRpc(const NodePtr& node, const WebApi& api);

// Settings of the service with their defaults.
struct Settings {
  std::string ListenHost;  // "" is every interface; tests use 127.0.0.1
  std::chrono::seconds NetworkPeriod{900};
  std::chrono::seconds SelfCheckTimeout{10};
  int SelfCheckTries = 10;
  std::chrono::milliseconds SelfCheckPause{100};
  std::chrono::seconds ListenRetryWait{10};
  size_t MaxRpcMessage = 32u << 20;  // RPC bodies and WebSocket messages
  // A connection attempt waits this long for each next answer of an address group.
  std::chrono::milliseconds NodeAnswerTimeout{60000};
  // Requests to other nodes' routes: connecting, and each read or write.
  std::chrono::milliseconds RouteTimeout{60000};
  // The login into a dialling node over its new reverse link; the link closes past it.
  std::chrono::milliseconds RevLoginTimeout{30000};
  platform::http::ServerOptions Server;
};

class TavmiraDns;
class NetDnsBus;
struct InvCodeInfo;

// How many gateways one AddNode may name.
inline constexpr size_t kMaxAddNodeGateways = 8;

// The tunnel manager's operations are the node network's own.
class Net : public TunnelManger {
 public:
  explicit Net(Settings s = {});
  ~Net();  // closes every connection and waits for the calls that run
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // Sets up the record: a new router, empty node map, the own addresses (an error of the
  // LAN setting is returned), the bus and cache kept, the local node's id from the bus.
  // The domain registry's page, the gateways and the tunnel manager come with later work.
  Status init(Bus* bus, const std::vector<std::string>& gateways, std::string_view lan,
              std::string_view fixedAddr, int port, std::string_view pageFile);

  // ---- service ----
  // Publishes the web API at "/webapi/" and "/ws/", starts the web server task, checks that
  // it answers, then starts the network loop and the online-time updater. Tasks count in wg
  // and end at stop (the web server task at Close). The calls runsInline names run inline.
  Status StartService(WebApi api, WaitGroup* wg, std::stop_token stop, RunsInline runsInline = {});
  // Sets the state Stopping and closes the listener.
  void Close();
  // Closes every connection still served (WebSocket sessions included) and waits for the calls
  // they run, inline ones too; for the end of a pass, once its listener is closed.
  void CloseSessions();
  // Each cycle of the network work (runs in the network loop, never two at once); the
  // later work of the node network fills it.
  void SetNetWork(std::function<void()> cycle);
  // Called with the node id that each successful connection sends (for tests and the
  // connection code); blocks until the updater takes it or stop was given.
  bool SendOnlineNodeID(const std::string& id, std::stop_token stop = {});

  // ---- publication ----
  Status InitHttpService(const std::string& path, const WebApi& api);
  Status InitWsService(const std::string& path, const WebApi& api);

  // ---- node login ----
  Result<api::NodeLoginReply> NLogin(const std::string& ppt);

  // ---- router ----
  platform::http::ServeMux& GetServeMux() { return *mux_; }
  // Registers a named handler; "root" serves requests for no registered domain.
  void SetHandler(const std::string& name, platform::http::Handler h);
  platform::http::Handler GetHandler(const std::string& name) const;

  // ---- addresses and nodes ----
  LAddrs& GetLAddrs() { return *LAddrs_; }
  std::string GetExtAddr() { return LAddrs_->GetExtAddr(); }
  std::string GetIps(const std::string& key, bool publicOnly) {
    return LAddrs_->GetIps(key, publicOnly);
  }
  std::string GetUrl(uint8_t kind, bool bare) { return LAddrs_->GetUrl(kind, bare); }
  void SetByIpAndPort(uint8_t kind, std::string_view addrs, int port) {
    LAddrs_->SetByIpAndPort(kind, addrs, port);
  }
  Status SetExtAddr(std::string_view addr) { return LAddrs_->SetExtAddr(addr); }
  void SetTunnelAddrByUrl(const std::string& key, const std::string& addr) {
    LAddrs_->SetTunnelAddrByUrl(key, addr);
  }
  void SetLocaNodeOwnerId(const std::string& id);
  std::string GetOwnerID() const { return LocalNode_->GetOwnerID(); }
  api::JSHostInfo GetJSHostInfo(bool yes = true) const { return LocalNode_->GetJSHostInfo(yes); }
  std::string GetOnlineAddr() const { return LocalNode_->GetOnlineAddr(); }
  NodeMap GetNodeMap() const;
  bool Listening() const;

  // ---- nodes ----
  // A node with a logged-in handle: the cached one while it has a session, else a login at
  // the stored address groups in order (all addresses of a group at once, the first login
  // wins). Holds the node lock for its whole run.
  Result<NodePtr> GetNode(const std::string& id);
  // Runs script on the logged-in node; "sid is not safe!" logs in again (three runs at most).
  Status RunNodeScript(const std::string& id, const NodeScript& script);
  // Runs script on the node's handle when it has a stub, else on a handle of the first
  // stored address that answers, public addresses first.
  Status runNodeScriptWithoutLogin(const std::string& id, const HandlerScript& script);
  void AddNodeByWebApiHandler(const std::string& id, api::HandlerPtr h);
  std::vector<api::JSHostInfo> GetOnlineNodeInfo() const;
  // Stores the groups a node sends (at most 16 groups of 1024 bytes of host[:port] items,
  // else "invalid addrs"); a node reached only over its reverse link gets a direct handle.
  Status UpdateNodeAddrs(const std::string& id, const std::optional<RAddrs>& addrs);

  // ---- node records ----
  std::string GetNodeIP(const std::string& id);
  Result<StoredAddrs> GetNodeAddrs(const std::string& id);
  Result<std::vector<OfflineNodeInfo>> GetOfflineNodeInfo();

  // ---- address groups ----
  // Group 0 this node's own addresses, then the own lists of up to n gateways.
  RAddrs getSelfRAddrs(int n);
  // Group 0 itself; a later group's answer for the node; empty past the end.
  std::string getIpsByIndex(const RAddrs& groups, const std::string& id, size_t index);
  // The first non-empty answer of the group's items to "/getnodeip?id=".
  std::string getIpsByGateway(const std::string& group, const std::string& id);
  static bool hasIPS(const RAddrs& groups, std::string_view addr);
  // Which public addresses of this node reach the node; the first becomes the external
  // address when none is set.
  Result<std::vector<std::string>> GetIpsAndCheck(const NodePtr& node, bool withKey);

  // ---- gateways and network work ----
  std::vector<std::string> getGatewayIPS(int n);
  // This node's address as the gateways see it (the first non-empty answer), or empty.
  Result<std::string> CheckExtAddress();
  Status BroadcastAddres();
  // RunNodeScript on every online node, longest unseen first.
  Status TraversalNode(const NodeScript& script);
  // Re-checks the overdue ones of the n + 1 lowest entries of the schedule.
  Status CheckOfflineNode(int n);
  Status checkAndUpdateNodeAddrs(const std::string& id);
  Status updateNodeAddrs(api::WebApiHandler& h, const std::string& id);
  // One cycle of the network work, as the loop runs it when no other was set.
  void NetWorkCycle();

  // ---- reverse link ----
  // Mounts the link server at path with the hook.
  Status InitRevRpcService(const std::string& path, FuncOnRClientCreate hook);
  // The hook the server gives InitRevRpcService: the session's node must log in; a node
  // this node already reaches gets its link closed; otherwise this node logs into the
  // dialling node over the link and keeps that handle.
  Status AcceptRevLink(const platform::http::Request& r, std::shared_ptr<rpc::RevWsClient> c);

  // ---- invitations, gifts and domains ----
  // An invitation text with a new code of that lifetime (seconds), credit amount and count.
  Result<std::string> Invite(uint64_t lifetime, uint64_t money, int64_t count);
  Result<std::string> createInvCode(uint64_t lifetime, uint64_t money, int64_t count);
  Status updateInvCode(const std::string& code, uint64_t lifetime, uint64_t money, int64_t count);
  // One use of a code whose record was read (Count < 1 unchanged, 1 deletes the code).
  Status InvCodeInfoUsed(const std::string& code, const InvCodeInfo& info);
  // The user uid accepts an invitation text (or a node's answer to one).
  Status Accept(const std::string& uid, const std::string& text);
  // Checks a grant sent to this node and stores it.
  Result<std::string> processGift(const std::string& grant);
  // Adds node id through the first of the comma-separated gateways (at most
  // kMaxAddNodeGateways) that grants this node the service; one call runs at a time, a second
  // one meanwhile fails at once. Errors name addresses, never what a contacted server said.
  Status AddNode(const std::string& id, const std::string& addrs, const std::string& unused);
  Status SetDomainByGateway(const std::string& domain, const std::string& gwid,
                            const std::string& gwurl, const std::string& hostaddr,
                            api::TextMap info);
  // The answering side of a gift request: the signed grant's JSON text.
  Result<std::string> NGetGift(const std::string& ppt);
  // Starts one gift request per node of the node map, counted in wg (none: not counted).
  void startGetGiftService(WaitGroup* wg);
  void getGiftFromNode(const std::string& id, WaitGroup* wg);
  // The domain registry on this node's router.
  TavmiraDns& Dns() { return *Dns_; }
  void WebFuncRoot(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  Result<std::string> createNodeSession(const std::string& nodeId);
  NodePtr getNode(const std::string& id) const;
  Result<NodePtr> getNodeWithIPS(const std::string& id, const std::string& ppt,
                                 const std::vector<std::string>& addrs);
  Status runNodeScriptWithoutLoginByAddrs(const std::string& id, const RAddrs& groups,
                                          const HandlerScript& script);
  // ran: the script ran on some address; keep leaves that address's handle open.
  std::pair<bool, Status> runNodeScriptWithoutLoginByIPS(
      const std::string& ips, const std::function<Status(const api::HandlerPtr&)>& script);
  Status initGateway(const std::vector<std::string>& gateways);
  Status addGatewayByAddr(const std::string& addr);
  std::string checkExtAddressByNode(const std::string& gw);
  // A task that may outlive its caller (connections, registrations): joined by ~Net.
  void Spawn(std::function<void()> f);
  void routineWebService(WaitGroup* wg);
  bool checkTavmiraServerRunByGetIPS(const std::string& host, int port, int tries);
  void netWork();
  void routineNetWork(WaitGroup* wg, std::stop_token stop);
  void routineOnlineTime(WaitGroup* wg, std::stop_token stop);

  const Settings settings_;
  Bus* Bus_ = nullptr;
  NodeMap NodeMap_;
  std::shared_ptr<platform::http::ServeMux> mux_;
  std::map<std::string, platform::http::Handler> handlers_;  // guarded by lock_
  std::unique_ptr<LAddrs> LAddrs_;
  std::shared_ptr<LocalNode> LocalNode_;
  mutable std::shared_mutex lock_;  // guards NodeMap_ and handlers_

  // chOnlineNodeID: an unbuffered hand-over from the connecting task to the updater.
  std::mutex onlineMu_;  // guards onlineId_, onlineTaken_, onlineReady_
  std::condition_variable_any onlineCv_;
  std::optional<std::string> onlineId_;
  bool onlineReady_ = false;  // the updater runs and takes ids
  bool onlineEnded_ = false;  // the updater has ended: nobody waits for a taker
  uint64_t onlineSent_ = 0, onlineTaken_ = 0;

  std::function<void()> netWorkCycle_;
  WebApi api_;             // kept by StartService for the reverse links
  RunsInline runsInline_;  // set by StartService before the publication
  std::shared_ptr<rpc::RevRpcLinkServer> RevRpcLinkServer_;
  std::mutex spawnMu_;  // guards spawned_
  std::vector<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> spawned_;

  // The web server: made once per pass by StartService, its listener held while it listens.
  std::unique_ptr<platform::http::Server> server_;
  std::shared_ptr<platform::hprose::Service> httpSvc_, wsSvc_;
  mutable std::mutex listenMu_;  // guards listener_ and closed_
  std::condition_variable listenCv_;
  std::shared_ptr<platform::http::Listener> listener_;
  bool closed_ = false;
  std::atomic<uint64_t> checkToken_{0};  // the self-check's mark for this pass
  std::atomic<bool> checkSeen_{false};
  std::stop_source own_;  // ends every task when the record goes
  std::optional<std::stop_callback<std::function<void()>>> stopLink_;  // the server's stop
  std::vector<std::jthread> tasks_;

  // Invitations and the domain registry.
  friend class NetDnsBus;
  void initDns(std::string_view pageFile);
  Result<InvCodeInfo> useInvCode(const std::string& code);
  std::mutex invMu_;      // makes the read, check and count of one use of a code one step
  std::mutex addNodeMu_;  // held by the one AddNode running
  std::shared_ptr<NetDnsBus> dnsBus_;
  std::shared_ptr<TavmiraDns> Dns_;
  WaitGroup* wg_ = nullptr;  // the service's wait group, for the gift requests
};

// The HTTP request of the RPC call running on this task (for RunScript and GetVarByContext):
// over "/webapi/" the call's own request, over "/ws/" the one that opened the connection;
// its body is not kept. Null outside a published call.
std::shared_ptr<const platform::http::Request> RequestOfCall();

// The long waits of calls (PullMsg, ReadMsg), handed over instead of held on a worker over
// HTTP and over the WebSocket alike: see platform/hprose/hprose.h.
using platform::hprose::CurrentLongWait;
using platform::hprose::LongWait;
using platform::hprose::WaitEnded;

}  // namespace tavmira::tnet
