// The Hprose 2.0 RPC layer: the value codec, request and reply messages, a service that
// publishes named callables, and clients over HTTP and WebSocket.
//
// This header is included widely, so it holds no networking library: the transports live
// in the .cpp files, and routers that speak Boost.Beast include "platform/hprose/websocket.h".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/value/value.h"

namespace tavmira::platform::hprose {

using pub::Error;
using pub::Result;
using pub::Status;
using value::Callable;
using value::List;
using value::Map;
using value::Value;

// Texts that callers look for in the errors of a client.
inline const Error ErrClientClosed = pub::NewPlain("The Client is already closed");
inline const Error ErrTimeout = pub::NewPlain("timeout");
// Contained in the error of every call that loses its WebSocket connection.
inline constexpr std::string_view kConnectionReset = "connection reset by peer";

// Outside input is refused beyond these sizes before anything is allocated for it.
inline constexpr size_t kDefaultMaxMessage = 32u << 20;
inline constexpr size_t kMaxDepth = 128;

// ---- values ----

// Writes values in the Hprose encoding, keeping the reference table of one message segment:
// repeated texts and shared lists, maps and records are written as references, and each
// record description becomes one class definition.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Status Write(const Value& v);
  // Writes items as one list, as Write(Value(List(items))) does, without copying them.
  Status WriteList(std::span<const Value> items);
  // Writes s as Write(Value(std::string(s))) does.
  void WriteString(std::string_view s) { WriteText(s); }
  // Forgets references and classes, as at the start of each message segment.
  void Reset();

 private:
  Status WriteAt(const Value& v, size_t depth);
  Status WriteItems(std::span<const Value> items, size_t depth);
  void WriteText(std::string_view s);
  void WriteUtf8Counted(std::string_view s, size_t units);
  bool WriteRef(const void* p);
  Status WriteTime(const value::Time& t);
  // The reference of a text or a shared container written before, or nullopt after giving it
  // the next reference number (the caller then counts it).
  std::optional<size_t> TextRef(std::string_view s);
  std::optional<size_t> SharedRef(const void* p);
  std::optional<size_t> FindShared(const void* p) const;

  // Most segments hold a few texts and containers: those are looked up in a short list, and
  // only a segment with more moves them to the hash tables.
  static constexpr size_t kFewRefs = 16;
  std::string& out_;
  std::vector<std::pair<std::string, size_t>> few_texts_;
  std::vector<std::pair<const void*, size_t>> few_shared_;
  std::unordered_map<std::string, size_t> texts_;
  std::unordered_map<const void*, size_t> shared_;
  std::unordered_map<const value::RecordDesc*, size_t> classes_;
  size_t next_ref_ = 0;
};

// Reads values from Hprose bytes with a reference table. Strict: malformed input is an
// error with its position, never a crash; cyclic references are refused, and so are
// references that expand the input beyond max(kDefaultMaxMessage, its size) values and
// text bytes, the most a message without references can hold.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  Result<Value> Read();
  // A text value (string, character, empty or a reference to a string).
  Result<std::string> ReadText();
  void Reset();

  size_t Pos() const { return pos_; }
  bool AtEnd() const { return pos_ >= in_.size(); }
  // The next byte, or 0 at the end.
  char Peek() const { return AtEnd() ? '\0' : in_[pos_]; }
  void Skip() { pos_++; }
  Error Bad(std::string_view what) const;

 private:
  struct Class {
    std::string name;
    std::vector<std::string> members;
    const value::RecordDesc* record = nullptr;
    std::vector<int> fields;  // record field index per member, or -1
  };
  Result<Value> ReadAt(size_t depth);
  Result<int64_t> ReadInt(char end);
  Result<size_t> ReadCount(char end);
  Result<std::string> ReadUtf8(size_t units);
  Result<Value> ReadDate(char tag);
  Status ReadClass(size_t depth);
  Result<Value> ReadObject(size_t depth);
  Status Expect(char c);
  // Adds v to the reference table; open: a container still being read.
  Value& pushRef(Value v, bool open);
  // Adds n to the expanded size; false once it passes the limit.
  bool Spend(size_t n);

  std::string_view in_;
  size_t pos_ = 0;
  std::vector<Value> refs_;
  std::vector<bool> open_;  // per reference: a container still being read
  // Per reference: the values and text bytes it holds once expanded.
  std::vector<size_t> weights_;
  // Values and text bytes read so far, references expanded; kept across Reset, as the limit
  // is of the whole input.
  size_t expanded_ = 0;
  std::vector<Class> classes_;
};

// One value alone (a fresh reference table).
Result<std::string> Encode(const Value& v);
// Exactly one value; trailing bytes are an error.
Result<Value> Decode(std::string_view data);

// Number of UTF-16 units of valid UTF-8 text, or nullopt when it is not valid UTF-8.
std::optional<size_t> Utf16Length(std::string_view s);

// ---- messages ----

struct Call {
  std::string name;
  List args;
  bool byref = false;
};

// A request: one or more calls ("C" ... "z"). An empty list of calls asks for the function
// list ("z").
Result<std::string> EncodeRequest(std::span<const Call> calls);
// The request of one call, as EncodeRequest gives it, without copying the arguments.
Result<std::string> EncodeCall(std::string_view name, std::span<const Value> args, bool byref);
// An empty or "z" request gives no calls: the function list is asked for.
Result<std::vector<Call>> DecodeRequest(std::string_view data);

struct Reply {
  Value result;
  std::optional<List> args;          // by-reference arguments sent back
  std::optional<std::string> error;  // an "E" reply
  bool functions = false;            // an "F" reply: result is the list of names
};
Result<std::vector<Reply>> DecodeReply(std::string_view data);
std::string EncodeError(std::string_view message);
std::string EncodeFunctionList(std::span<const std::string> names);

// ---- service ----

struct Header {
  std::string name;
  std::string value;
};
struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query
  std::vector<Header> headers;
  std::string body;
  // The first header of that name (letter case ignored), or empty.
  std::string_view Get(std::string_view name) const;
};
struct HttpReply {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;
  std::string_view Get(std::string_view name) const;
};

// What a call knows of the request that carried it: over HTTP the request itself (its body
// left out), over WebSocket the request that opened the connection.
struct CallContext {
  HttpRequest request;
  std::string remote_addr;            // the peer as "ip:port", when the transport knows it
  std::shared_ptr<const void> extra;  // whatever the router attaches
};
// The context of the call running on this task: set by the service for the length of each
// call; null outside a call or when the call came without one.
const CallContext* CurrentCall();
// A context of a request: its method, target and headers.
std::shared_ptr<CallContext> ContextOf(const HttpRequest& req, std::string remote_addr);

// A long wait of a call, handed over instead of held on a call worker: the call arms it and
// returns at once (its reply is dropped); the transport parks the request and runs it again,
// with WaitEnded() true, once the wait has ended. Only a request of one call hands its wait
// over, since it runs again whole.
class LongWait {
 public:
  // start(wake) begins the wait and calls wake once, from any thread and promptly, when it
  // ends; it returns what gives the wait up (wake then never comes).
  using Start = std::function<std::function<void()>(std::function<void()> wake)>;
  void Arm(Start s) { start_ = std::move(s); }
  Start& Armed() { return start_; }

 private:
  Start start_;
};
// The long wait the call running on this task may arm; null unless the call is the only one
// of its request and its transport can park the request (the node's HTTP route, the
// WebSocket session).
LongWait* CurrentLongWait();
// True while a request runs again after its wait ended: its call answers what it finds
// without waiting.
bool WaitEnded();
namespace detail {
// Sets this task's long wait and waited-for mark for one run of a request.
class LongWaitScope {
 public:
  LongWaitScope(LongWait* wait, bool ended);
  ~LongWaitScope();
  LongWaitScope(const LongWaitScope&) = delete;
  LongWaitScope& operator=(const LongWaitScope&) = delete;

 private:
  LongWait* wait_;
  bool ended_;
};
}  // namespace detail

// The cross-domain policy text for browser plug-ins.
const std::string& CrossDomainPolicy();

// Closes a running session from another task.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual void Close() = 0;
  // True once the session has ended.
  virtual bool Expired() const { return false; }
};

namespace detail {
struct Prepared;
struct ServiceAccess;
}  // namespace detail

// Publishes named callables. Names match without regard to letter case. Register before
// serving; lookups and calls may then run from any number of tasks at once.
class Service {
 public:
  struct Options {
    bool debug = false;
    bool cross_domain = true;
    std::vector<std::string> allowed_origins;  // empty: any origin
    bool gzip = true;                          // compress replies for clients that accept it
    size_t gzip_min_size = 0;
    bool get = true;  // an HTTP GET lists the functions
    size_t max_message = kDefaultMaxMessage;
    // WebSocket calls running and replies waiting to be written at once per connection; beyond
    // it the connection is not read.
    size_t max_calls_per_connection = 64;
    // A WebSocket connection is closed when no read of it started for this long.
    std::chrono::seconds ws_idle_timeout{300};
  };
  Service();
  explicit Service(Options o);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const Options& options() const { return opt_; }

  // Where the calls of a published method run. OnWorkers: on the shared call workers, as a
  // call may wait (a long poll, I/O, a lock held long). Inline: on the I/O thread that read the
  // request, with no hand-over, for a method that never waits; a request runs inline only when
  // every call in it may. An inline call is work of its I/O thread, not a task of RunAsync:
  // it has ended once that thread has left its I/O context, which WaitIdle does not wait for.
  enum class Runs { OnWorkers, Inline };

  // Publishes f under name (or f->name); a second callable of the same name replaces it.
  void Add(std::string name, std::shared_ptr<Callable> f, Runs runs = Runs::OnWorkers);
  void Add(std::shared_ptr<Callable> f, Runs runs = Runs::OnWorkers);
  std::vector<std::string> Names() const;
  std::shared_ptr<Callable> Find(std::string_view name) const;

  // Request bytes to reply bytes; each call sees ctx as its CurrentCall.
  std::string Handle(std::string_view request, const CallContext* ctx = nullptr) const;
  // One HTTP exchange at the service's path: POST calls, GET lists the functions, OPTIONS
  // answers a cross-origin preflight, a path ending in "crossdomain.xml" gets the policy.
  // Calls see ctx, or without one a context made of req.
  HttpReply HandleHttp(const HttpRequest& req, const CallContext* ctx = nullptr) const;
  // One WebSocket message: a 4-byte big-endian request id and a request; the reply carries
  // the same id. nullopt for a message too short to hold an id (it is ignored).
  std::optional<std::string> HandleWebSocketMessage(std::string_view message,
                                                    const CallContext* ctx = nullptr) const;

  // Runs a task on the shared call workers, counted until it ends.
  void RunAsync(std::function<void()> task);
  // Waits until no task started by RunAsync is running. Call before the I/O context of
  // the sessions goes away.
  void WaitIdle();

 private:
  friend struct detail::ServiceAccess;
  struct Impl;
  // HandleHttp with the request's body already read by detail::Prepare, when pre is set.
  HttpReply HandleHttp(const HttpRequest& req, const CallContext* ctx, detail::Prepared* pre) const;
  Options opt_;
  std::unique_ptr<Impl> impl_;
};

// A standalone listener for one service (HTTP at http_path, WebSocket at ws_path).
class Server {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
    std::string http_path = "/webapi/";
    std::string ws_path = "/ws/";
    int threads = 2;
  };
  static Result<std::unique_ptr<Server>> Start(std::shared_ptr<Service> svc, Options o);
  static Result<std::unique_ptr<Server>> Start(std::shared_ptr<Service> svc) {
    return Start(std::move(svc), Options{});
  }
  ~Server();
  uint16_t Port() const;
  // Stops accepting, closes every connection and waits for running calls.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- client ----

// Carries request bytes to a service and brings back the reply bytes.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<std::string> SendAndReceive(std::string_view request,
                                             std::chrono::milliseconds timeout) = 0;
  virtual void Close() = 0;
};

struct TransportOptions {
  std::chrono::milliseconds connect_timeout{30000};
  size_t max_message = kDefaultMaxMessage;
};
// "http://host[:port]/path" (a POST per call) and "ws://host[:port]/path" (one connection,
// opened by the first call, calls multiplexed by request id). Nothing is contacted here.
Result<std::unique_ptr<Transport>> NewHttpTransport(std::string_view url, TransportOptions o = {});
Result<std::unique_ptr<Transport>> NewWebSocketTransport(std::string_view url,
                                                         TransportOptions o = {});

struct CallOptions {
  std::optional<std::chrono::milliseconds> timeout;
  bool byref = false;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(std::unique_ptr<Transport> t) : transport_(std::move(t)) {}
  // A client for an "http://" or "ws://" URL.
  static Result<std::shared_ptr<Client>> New(std::string_view url, TransportOptions o = {});
  ~Client();

  std::chrono::milliseconds timeout{30000};

  // Calls name with args; the "E" reply of the service becomes the error.
  Result<Value> Invoke(std::string_view name, std::span<const Value> args,
                       const CallOptions& o = {});
  // With by-reference arguments: the result and the arguments sent back.
  Result<std::pair<Value, List>> InvokeByRef(std::string_view name, std::span<const Value> args,
                                             const CallOptions& o = {});
  // The names the service publishes.
  Result<std::vector<std::string>> Functions(const CallOptions& o = {});
  // A callable that calls the remote method name (the client must be owned by a shared_ptr,
  // as New makes it; the callable holds it weakly and fails with ErrClientClosed once gone). With
  // variadic, a list as the last argument travels as separate arguments. Results: none, one, or a
  // list split in order.
  std::shared_ptr<Callable> Remote(std::string name, std::vector<const value::TypeDesc*> params,
                                   std::vector<const value::TypeDesc*> results,
                                   bool variadic = false);
  // Every later call fails with ErrClientClosed.
  void Close();

 private:
  Result<std::vector<Reply>> Exchange(std::string_view request, const CallOptions& o);
  std::unique_ptr<Transport> transport_;
};

}  // namespace tavmira::platform::hprose
