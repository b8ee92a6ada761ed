// What the WebDAV handler's files share: the limits, the reply of a method, the helpers more
// than one method uses, and the per-request session whose methods those files define.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/webdav/paths.h"
#include "platform/webdav/webdav.h"
#include "platform/webdav/xml.h"

namespace tavmira::platform::webdav::detail {

inline constexpr size_t kMaxXmlBody = 1 << 20;
inline constexpr int kMaxWalkDepth = 64;  // bounds PROPFIND/COPY at depth infinity (link loops)

// A status to send (0: the method has already answered) and the error behind it.
struct Reply {
  int Status = 0;
  Error Err;
};

inline Reply Done() { return {}; }
inline Reply Code(int s, Error e = {}) { return {s, std::move(e)}; }

// ---- helpers (handler.cpp) ----

int StatusOf(const Error& e);
std::string_view Trim(std::string_view s);
// "%a, %d %b %Y %H:%M:%S GMT"
std::string HttpDate(int64_t unix);
// "%Y-%m-%dT%H:%M:%SZ"
std::string Rfc3339(int64_t unix);
std::optional<int64_t> ParseHttpDate(std::string_view s);
std::string ETagOf(const FileInfo& fi);
std::string ContentTypeOf(std::string_view name);

inline const Error ErrBodyTooLarge = pub::NewPlain("request body too large");

// Reads the whole body up to limit; an error for a larger one or a failed read.
Result<std::string> ReadBody(Request& req, size_t limit);
// The next entries of a directory; an empty list at its end.
Result<std::vector<FileInfo>> NextEntries(File& d);

inline constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

struct PropName {
  std::string Space, Local;
};

class BlockWriter;  // handler_props.cpp

// One request: its target resolved to a name, and the method that answers it.
class Session {
 public:
  Session(const Handler& h, Request& req, ResponseWriter& w);

  Reply Serve();

 private:
  static constexpr std::string_view kAllowAll =
      "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK";

  // ---- common (handler.cpp) ----

  std::optional<std::string_view> Hdr(std::string_view n) const { return req_.Header.Get(n); }
  std::string Href(std::string_view name, bool dir) const;
  Result<FileInfo> Stat(std::string_view name) { return h_.FS->Stat(req_.Ctx, name); }
  Reply NeedParent(std::string_view name);
  void WriteXml(int status, std::string_view body);

  // ---- OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE (handler_files.cpp) ----

  Reply Options();
  int Preconditions(const std::optional<FileInfo>& fi, bool read);
  std::optional<std::pair<int64_t, int64_t>> RangeOf(const FileInfo& fi);
  Reply GetHead(bool head);
  Reply Put();
  Reply Delete();
  Reply Mkcol();
  Status CopyTree(const std::string& src, const std::string& dst, const FileInfo& fi, bool deep,
                  int level);
  Reply CopyMove(bool move);

  // ---- properties (handler_props.cpp) ----

  enum class Want { All, Names, Some };

  std::optional<std::string> LiveProp(std::string_view local, const std::string& name,
                                      const FileInfo& fi);
  std::string ResponseXml(const std::string& name, const FileInfo& fi, Want want,
                          const std::vector<PropName>& props);
  Status Walk(BlockWriter& out, const std::string& name, const FileInfo& fi, int depth, Want want,
              const std::vector<PropName>& props, int level);
  Reply Propfind();
  Reply Proppatch();

  // ---- If header, LOCK, UNLOCK (handler_locks.cpp) ----

  Reply CheckLocks(std::vector<LockTarget> targets);
  bool ListHolds(const IfList& l, const std::string& res);
  std::string ActiveLockXml(const ActiveLock& l);
  std::chrono::seconds Timeout();
  void WriteLockReply(int status, const ActiveLock& l);
  Reply Lock();
  Reply Unlock();

  const Handler& h_;
  Request& req_;
  ResponseWriter& w_;
  Clock::time_point now_;
  std::string user_;
  std::string path_;    // the target's path, still encoded
  std::string prefix_;  // cleaned, without a trailing slash ("" for none)
  std::string name_;
};

}  // namespace tavmira::platform::webdav::detail
