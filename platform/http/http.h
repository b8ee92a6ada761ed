// The node's one HTTP server and its router, shared by the web API, WebDAV, routes and
// tunnels: connections wait on I/O contexts, complete requests reach handlers on a bounded
// pool of workers with a streamed body; a handler may park its reply (Defer) or take its
// connection over (a WebSocket upgrade, see beast.h). Also a small GET client.
//
// This header holds no Beast: the server lives in the .cpp files, and only handlers that take
// connections over include "platform/http/beast.h".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/webdav/webdav.h"
#include "pub/webtext.h"

namespace tavmira::platform::http {

using pub::Error;
using pub::Result;
using pub::Status;
using webdav::Body;
using webdav::Headers;
using webdav::ResponseWriter;

class Conn;

// One request as the server parsed it. Derived from the WebDAV layer's request, so that the
// WebDAV handler takes it as it is.
struct Request : webdav::Request {
  std::string Path;        // the path of Target, percent-decoded
  std::string RawQuery;    // what follows "?" in Target, as sent
  std::string Host;        // the "Host" header
  std::string RemoteAddr;  // the peer as "ip:port"
  Conn* conn = nullptr;    // the connection, for a take-over; none outside the server

  // The query's parameters, decoded, in the order sent.
  std::vector<std::pair<std::string, std::string>> Query() const;
  // The first value of a query parameter, or empty.
  std::string QueryValue(std::string_view name) const;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Reads the whole body, refusing more than max bytes ("http: request body too large").
Result<std::string> ReadAll(Body* body, size_t max);
// Answers status with text and a line feed as plain text.
void Error(ResponseWriter& w, std::string_view text, int status);
void NotFound(ResponseWriter& w, Request& r);
// Answers status (301, 302...) with a Location of url.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status);
// The text of a status code ("Not Found"), or empty.
using pub::StatusText;
// The content type of a body without one, from its first bytes (a small part of the
// WHATWG sniffing rules: XML, HTML, text and binary).
std::string Sniff(std::string_view data);
// A path with "." and ".." parts and doubled slashes removed, as Go's path.Clean of "/"+p.
std::string CleanPath(std::string_view p);
// Percent-decoding; nullopt for a malformed escape. With plus, "+" reads as a blank.
std::optional<std::string> Unescape(std::string_view s, bool plus);

// A request router with Go's rules: a pattern ending in "/" names a subtree, any other a
// single path; the longest matching pattern wins; a pattern may begin with a host name
// ("example.com/x/"), and such patterns win over those without host. A request for "/x"
// when only the subtree "/x/" is registered is redirected (301) to "/x/"; a path that is
// not clean is redirected to its clean form; nothing matching gives 404.
class ServeMux {
 public:
  // Fails for an empty pattern, a null handler and a second registration of a pattern.
  Status Handle(std::string pattern, Handler h);
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // The handler that would serve r and its pattern; for a redirect or no match, a handler
  // that answers so and an empty pattern.
  std::pair<Handler, std::string> Find(const Request& r) const;

 private:
  Handler Match(std::string_view host, std::string_view path, std::string* pattern) const;
  bool ShouldRedirect(std::string_view host, std::string_view path) const;

  mutable std::shared_mutex lock_;  // guards exact_ and subtrees_, hosts_
  std::map<std::string, Handler, std::less<>> exact_;
  // Subtree patterns, longest first.
  std::vector<std::pair<std::string, Handler>> subtrees_;
  bool hosts_ = false;  // some pattern begins with a host
};

// A listening socket: held by whoever serves on it, closed from any task.
class Listener {
 public:
  // host: an IPv4 or IPv6 literal, or empty for every interface; port 0: any free port.
  static Result<std::shared_ptr<Listener>> Listen(std::string_view host, uint16_t port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t Port() const { return port_; }
  // Closes the socket; a Serve on it returns at once. Idempotent.
  void Close();
  bool Closed() const;

  struct Impl;

 private:
  Listener() = default;
  friend class Server;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// The error Serve returns when its listener was closed.
inline const pub::Error ErrServerClosed = pub::NewPlain("use of closed network connection");

// Limits hold against slow or hostile clients; bodies are the handlers' to limit. A
// connection over a limit is closed at once; the refusals are counted in Log at most once a
// second.
struct ServerOptions {
  std::chrono::seconds ReadHeaderTimeout{10};  // the whole head of a request
  // Waiting for the next request on a kept-alive connection, and for each piece of a body or
  // each write of a reply.
  std::chrono::seconds IdleTimeout{60};
  size_t MaxHeaderBytes = 64 * 1024;
  // A body slower than this many bytes a second ends its request, once the head's time has
  // passed from its first read; 0: no minimum.
  size_t MinBodyRate = 1024;
  // Connections in all, taken-over and tracked ones (see beast.h) counted while their sessions
  // live; 0: DefaultMaxConnections().
  size_t MaxConnections = 0;
  // Connections from one peer address, loopback included.
  size_t MaxConnectionsPerPeer = 256;
  // Threads serving complete requests; a request waits for a free one.
  size_t Workers = 128;
  // For waiting connections and those taken over; 0: half the machine's cores, at least 2.
  // Their sessions may run short calls on these threads.
  int IoThreads = 0;
  std::function<void(const std::string&)> Log;  // the refusal counts; none: not logged
};

// 16,384, or less when the descriptor limit is lower (raised first to its hard limit as far
// as that).
size_t DefaultMaxConnections();

class Server {
 public:
  explicit Server(Handler h, ServerOptions o = {});
  ~Server();  // Shutdown
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on l until l is closed (ErrServerClosed) or accepting fails; the
  // connections accepted keep being served afterwards.
  Status Serve(const std::shared_ptr<Listener>& l);
  // Refuses new connections, closes every waiting one and taken-over ones, answers parked
  // replies (503 unless their owner answers when told, see Deferred::OnGone), lets requests
  // being served see the stop in their reads and writes, and waits for them and the workers
  // until within has passed: an error then names what is still running. Called on an I/O
  // thread, it waits for the others only.
  Status Shutdown(std::chrono::milliseconds within = std::chrono::seconds(10));
  // Connections being served (taken-over ones not counted).
  size_t Active() const;
  // Worker threads now running.
  size_t Workers() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A reply given later, from any thread: the worker that served the request is free while the
// connection waits on its I/O context. Only the first Finish counts.
class Deferred {
 public:
  virtual ~Deferred() = default;
  // The whole reply; a Content-Length is set, the connection goes on when kept alive.
  virtual void Finish(int status, Headers h, std::string body) = 0;
  // f runs once, on an I/O thread, when the client goes or the server shuts down before
  // Finish (at once when that happened already); it may call Finish, and must not block.
  virtual void OnGone(std::function<void()> f) = 0;
};

// Parks the reply of r: the handler returns without writing, and the reply is the Deferred's.
// nullptr when r has no connection, was taken over or parked, or its reply has begun.
std::shared_ptr<Deferred> Defer(Request& r);

// True when the client of r has closed its connection (or the server stops): its work may end.
bool ClientGone(const Request& r);

// ---- client ----

struct GetOptions {
  std::chrono::milliseconds ConnectTimeout{60000};
  std::chrono::milliseconds Timeout{0};  // the whole exchange; 0: none beyond the idle check
  std::chrono::seconds IdleTimeout{60};  // no byte for this long fails the request
  size_t MaxBody = 64 * 1024;            // the body is cut after this many bytes
  std::vector<std::string> Headers;      // extra "Name: value" lines
};
struct Response {
  int Status = 0;
  std::string Body;
};
// One GET; any answer is a response (the status is not examined), a transport failure is
// the error "Get %q: %s".
Result<Response> Get(const std::string& url, const GetOptions& o = {});

}  // namespace tavmira::platform::http
