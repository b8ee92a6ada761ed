// What the WebDAV handler's files share: the limits, the reply of a method, the helpers more
// than one method uses, and the per-request session whose methods those files define.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
// Levels of collections below the target that PROPFIND and COPY at depth infinity go down;
// a host path cannot hold many more (every level costs two of its 4096 bytes), and links
// inside the root can make a tree without end.
inline constexpr int kMaxWalkDepth = MaxTreeDepth;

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
void AppendHttpDate(std::string& out, int64_t unix);
// "%Y-%m-%dT%H:%M:%SZ"
std::string Rfc3339(int64_t unix);
void AppendRfc3339(std::string& out, int64_t unix);
std::optional<int64_t> ParseHttpDate(std::string_view s);
std::string ETagOf(const FileInfo& fi);
// The tag appended, its quotes spelt as quote ("&quot;" inside XML).
void AppendETag(std::string& out, const FileInfo& fi, std::string_view quote = "\"");
std::string_view ContentTypeOf(std::string_view name);

inline const Error ErrBodyTooLarge = pub::NewPlain("request body too large");
inline const Error ErrTreeTooDeep = pub::NewPlain("tree deeper than the server goes");

// Reads the whole body up to limit; an error for a larger one or a failed read.
Result<std::string> ReadBody(Request& req, size_t limit);
// The next entries of a directory; an empty list at its end.
Result<std::vector<FileInfo>> NextEntries(File& d);

// Whether a part of name is longer than MaxNameBytes.
bool HasLongName(std::string_view name);

// Visits name and then, depth first and parents before their members, the members of every
// collection less than maxLevel levels below it. level is 0 for name itself. The walk keeps
// its levels on the heap, not the stack, and holds a few dozen directories open at most. An
// error of visit ends the walk; a collection that cannot be opened or read is an error when
// strict, else it is visited without (the rest of) its members.
using WalkVisit = std::function<Status(const std::string& name, const FileInfo& fi, int level)>;
Status WalkTree(FileSystem& fs, const Context& ctx, const std::string& name, const FileInfo& fi,
                int maxLevel, bool strict, const WalkVisit& visit);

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
  Status CopyFile(const std::string& src, const std::string& dst, const FileInfo& fi);
  Status CopyTree(const std::string& src, const std::string& dst, const FileInfo& fi, bool deep,
                  bool& made);
  // ErrTreeTooDeep when a collection lies kMaxWalkDepth levels below name.
  Status WithinWalkDepth(const std::string& name, const FileInfo& fi);
  Reply CopyMove(bool move);

  // ---- properties (handler_props.cpp) ----

  enum class Want { All, Names, Some };

  // Appends the value of a live property (its index in the allprop order) to out; false (and
  // nothing appended) when the resource has no such property. locks: whether a lock may cover
  // the resource.
  bool LiveProp(std::string& out, int live, const std::string& name, const FileInfo& fi,
                bool locks);
  // Appends the response element of one resource to out.
  void ResponseXml(std::string& out, const std::string& name, const FileInfo& fi, Want want,
                   const std::vector<PropName>& props, bool locks);
  void CutResponseXml(std::string& out, const std::string& name);
  void AppendHref(std::string& out, std::string_view name, bool dir) const;
  Status Walk(BlockWriter& out, const FileInfo& fi, int depth, Want want,
              const std::vector<PropName>& props);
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
