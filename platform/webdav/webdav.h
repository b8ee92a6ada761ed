// A WebDAV server (RFC 4918, classes 1 and 2) over a file-system interface, with an in-memory
// lock system. The handler is independent of the HTTP layer: it reads a parsed request
// (headers plus a streamed body) and writes through a small response writer, so that any
// HTTP server can call it (the node's is platform/http).
//
// Names given to the file system are slash-separated, relative to the prefix, and always
// begin with a slash ("/" is the root of the served tree).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/value/value.h"
#include "pub/err.h"
#include "pub/iface.h"

namespace tavmira::platform::webdav {

using tavmira::pub::Error;
using tavmira::pub::Result;
using tavmira::pub::Status;

// Causes that the file system reports and the handler tests. A file system may return them
// bare or inside a path error ("op path: cause", see PathError); IsNotExist and IsExist see
// both, and any other error whose text ends in the same cause text or in the host's own
// ("no such file or directory"; "file exists", "directory not empty").
inline const Error ErrNotExist = pub::NewPlain("file does not exist");
inline const Error ErrExist = pub::NewPlain("file already exists");
inline const Error ErrPermission = pub::NewPlain("permission denied");
inline const Error ErrInvalid = pub::NewPlain("invalid argument");
// No room for what the request would store (507); also any error whose text ends in the
// host's "no space left on device".
inline const Error ErrNoSpace = pub::NewPlain("no space left on device");
// A name (one part of a path) longer than the host allows (400); also any error whose text
// ends in the host's "file name too long".
inline const Error ErrNameTooLong = pub::NewPlain("file name too long");

// Errors of the lock system; ErrLocked is the lock-conflict error the per-request callback sees.
inline const Error ErrLocked = pub::NewPlain("webdav: locked");
inline const Error ErrNoSuchLock = pub::NewPlain("webdav: no such lock");
inline const Error ErrConfirmationFailed = pub::NewPlain("webdav: confirmation failed");

// "op path: cause", keeping the cause testable with IsNotExist / IsExist.
Error PathError(std::string_view op, std::string_view path, const Error& cause);
bool IsNotExist(const Error& e);
bool IsExist(const Error& e);
// ErrPermission, or any error whose text ends in "Permission denied", "permission denied"
// or "operation not permitted".
bool IsPermission(const Error& e);
bool IsNoSpace(const Error& e);
bool IsNameTooLong(const Error& e);

// The longest name (one part of a path) the server makes, in bytes: what the host's file
// systems hold. A request that would make a longer one is refused with 400 before anything
// changes.
inline constexpr size_t MaxNameBytes = 255;
// Levels of collections below its target that a PROPFIND or COPY at depth infinity goes
// down. A deeper COPY is refused with 507 before anything changes; a PROPFIND answers the
// collection at that level with 507 in place of its members.
inline constexpr int MaxTreeDepth = 1024;

// Open flags: the host's values.
inline constexpr int OpenReadOnly = 0;
inline constexpr int OpenWriteOnly = 1;
inline constexpr int OpenReadWrite = 2;
inline constexpr int OpenCreate = 0x40;
inline constexpr int OpenExcl = 0x80;
inline constexpr int OpenTrunc = 0x200;
inline constexpr int OpenAppend = 0x400;

// Values of one request, in the manner of a request context; the front end stores the
// authenticated user under "uid" (a text).
class Context {
 public:
  void Set(std::string key, value::Value v) { values_[std::move(key)] = std::move(v); }
  // Null when absent.
  const value::Value& Get(std::string_view key) const;
  // The text under key, or "" when absent or not a text.
  std::string Text(std::string_view key) const;

 private:
  std::map<std::string, value::Value, std::less<>> values_;
};

// Open files are pub's (operating-system files, files of objects, trees, other nodes):
// the server uses Close, Read, Seek, Readdir, Stat and Write of them.
using File = pub::File;
using FileInfo = pub::FileStat;

// The five operations the server needs of a file system, each with the request's context.
// Mkdir makes one directory (its parent must exist, else a not-exist error); Rename fails
// when the new name exists only where the host does.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Status Mkdir(const Context& ctx, std::string_view name, uint32_t perm) = 0;
  virtual Result<std::unique_ptr<File>> OpenFile(const Context& ctx, std::string_view name,
                                                 int flags, uint32_t perm) = 0;
  virtual Status RemoveAll(const Context& ctx, std::string_view name) = 0;
  virtual Status Rename(const Context& ctx, std::string_view oldName, std::string_view newName) = 0;
  virtual Result<FileInfo> Stat(const Context& ctx, std::string_view name) = 0;
};

// A host directory as a file system. Every name stays inside root: names with ".." parts,
// NUL bytes, and symbolic links that lead outside root are refused as not existing.
Result<std::shared_ptr<FileSystem>> NewHostFS(const std::string& root);

// ---- Locks ----

using Clock = std::chrono::steady_clock;
// A zero duration is an infinite timeout.
inline constexpr std::chrono::seconds InfiniteTimeout{0};

// Bounds on the locks held at once: each lock operation walks them all, and shared locks
// never conflict, so without a bound one user could grow the table without end.
inline constexpr size_t MaxLocksPerUser = 1000;
inline constexpr size_t MaxLocks = 100000;

struct LockDetails {
  std::string Root;  // the locked name
  std::chrono::seconds Duration{0};
  std::string OwnerXML;  // the client's DAV:owner element, kept as sent (serialised)
  bool ZeroDepth = false;
  bool Shared = false;
  std::string User;  // the user that made the lock; only that user may use its token
};

struct ActiveLock {
  std::string Token;
  LockDetails Details;
  std::optional<Clock::time_point> Expiry;  // none for an infinite timeout
};

// One resource the request touches, and whether locks below it matter (DELETE, MOVE of a
// collection and writes at depth infinity).
struct LockTarget {
  std::string Name;
  bool WithMembers = false;
};

class LockSystem {
 public:
  virtual ~LockSystem() = default;
  // A new lock; ErrLocked when it conflicts with a held one or goes beyond MaxLocksPerUser or
  // MaxLocks.
  virtual Result<std::string> Create(Clock::time_point now, const LockDetails& d) = 0;
  virtual Result<ActiveLock> Refresh(Clock::time_point now, std::string_view user,
                                     std::string_view token, std::chrono::seconds d) = 0;
  // Removes the lock; ErrNoSuchLock when unknown (or another user's), ErrInvalid when the
  // lock does not cover name.
  virtual Status Unlock(Clock::time_point now, std::string_view user, std::string_view token,
                        std::string_view name) = 0;
  // OK when every lock on the targets has one of tokens (made by user) among them; for
  // shared locks one of the shared tokens suffices. ErrLocked otherwise.
  virtual Status Confirm(Clock::time_point now, std::string_view user,
                         std::span<const LockTarget> targets,
                         std::span<const std::string> tokens) = 0;
  // True when token names a live lock that covers name.
  virtual bool Covers(Clock::time_point now, std::string_view token, std::string_view name) = 0;
  // The live locks that cover name (rooted at it, or at an ancestor with depth infinity).
  virtual std::vector<ActiveLock> Discover(Clock::time_point now, std::string_view name) = 0;
  // Drops the locks rooted at name or below it (the resources are gone).
  virtual void Forget(std::string_view name) = 0;
  // True when no live lock is held anywhere, so that no resource needs its locks looked up.
  virtual bool Idle(Clock::time_point) { return false; }
};

std::shared_ptr<LockSystem> NewMemLS();

// ---- HTTP interface ----

// Header fields in arrival order; names compare without case.
class Headers {
 public:
  // The first value of name, or none.
  std::optional<std::string_view> Get(std::string_view name) const;
  void Set(std::string name, std::string value);  // replaces every earlier value
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The request body, read as a stream. Read returns 0 at the end.
class Body {
 public:
  virtual ~Body() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

struct Request {
  std::string Method;
  std::string Target;  // as sent: path and query, percent-encoded
  Headers Header;
  Body* BodyReader = nullptr;  // null when the request has no body
  Context Ctx;
  // Set by the server: true once the client has closed or reset its connection, so that long
  // work for it can stop. Asking costs a system call; empty outside a server.
  std::function<bool()> ClientGone;
};

// The reply. Header fields set before the first Write or WriteHeader are sent; a reply
// without "Content-Length" is sent chunked. WriteHeader takes effect once.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual Status Write(std::string_view data) = 0;
};

// The WebDAV handler. Names reach the file system with Prefix stripped; requests outside
// Prefix get 404. Logger, when set, sees every request with its error (none on success).
//
// Dead properties are not stored: PROPPATCH answers 403 for every property it is asked to
// set or remove (and the request changes nothing). XML bodies are limited to 1 MiB and 64
// levels; PROPFIND at depth infinity is streamed and descends at most MaxTreeDepth levels.
// DELETE, COPY and MOVE honour If-Match, If-None-Match and If-Unmodified-Since of their
// target as PUT does (412, nothing changed). A COPY that fails midway removes what it made. A
// token counts only for the user ("uid") that made the lock. GET of a collection is 405:
// browsing is the front end's.
struct Handler {
  std::string Prefix;
  std::shared_ptr<FileSystem> FS;
  std::shared_ptr<LockSystem> Locks;
  std::function<void(const Request&, const Error&)> Logger;

  void ServeHTTP(Request& req, ResponseWriter& w) const;
};

}  // namespace tavmira::platform::webdav
