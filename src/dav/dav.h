// WebDAV on the node: the adapter that serves the file-system manager's trees, host
// directories and other nodes' file systems with each user's rights, the front end that
// authenticates requests (session cookie or Basic login) and hands them to the WebDAV server
// or to a read-only static file server, and the "/mf/" download of a WebDAV-root file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "platform/http/http.h"
#include "platform/webdav/webdav.h"
#include "pub/err.h"

namespace tavmira::mimei::mmfs {
class MMFSMangaer;
}

namespace tavmira::dav {

namespace webdav = platform::webdav;
namespace http = platform::http;
using pub::Error;
using pub::Result;
using pub::Status;

// Rights bits of a user on an object.
inline constexpr uint8_t kRightWrite = 0x02, kRightRead = 0x04;

// What the adapter needs of the object center: its file-system manager and the rights byte
// of a user on an object (ErrNoMiMei for an object this node keeps no record of).
class Objects {
 public:
  virtual ~Objects() = default;
  // Fails when the center is not running.
  virtual Result<mimei::mmfs::MMFSMangaer*> MMFS() = 0;
  virtual Result<uint8_t> ReadMiMeiRight(const std::string& uid, const std::string& mid) = 0;
};

// The five WebDAV operations over the manager's path routing. Names are slash paths below
// the WebDAV prefix; the user is the text under "uid" of the request's context. Changes need
// the write bit, reads the read bit, on the object whose file system the name leads into.
//
// A write open that truncates a file of a host directory is staged: the bytes go to an
// unnamed file beside the target, which replaces it only at a successful Close, so an
// interrupted upload leaves the old content.
class MMFSAdapter final : public webdav::FileSystem {
 public:
  explicit MMFSAdapter(Objects& objects) : objects_(objects) {}

  Status Mkdir(const webdav::Context& ctx, std::string_view name, uint32_t perm) override;
  // Every flag but read-only (write, create, truncate, append) needs the write bit.
  Result<std::unique_ptr<webdav::File>> OpenFile(const webdav::Context& ctx, std::string_view name,
                                                 int flags, uint32_t perm) override;
  Status RemoveAll(const webdav::Context& ctx, std::string_view name) override;
  // The old name must exist and the new must not; write on both.
  Status Rename(const webdav::Context& ctx, std::string_view oldName,
                std::string_view newName) override;
  Result<webdav::FileInfo> Stat(const webdav::Context& ctx, std::string_view name) override;

  // The right check alone (ErrPermissionDenied), for checks before a request changes anything.
  Status Check(const std::string& uid, std::string_view name, bool write);
  // True when outer names an existing file or directory of the file system that inner lies
  // in, and inner is it or lies below it, however either name is spelt (routes, "..").
  Result<bool> Holds(std::string_view outer, std::string_view inner);
  // The one name under which the locks of a resource are kept, whichever route names it: the
  // shortest spelling that routes to the same place ("/myhome/x" and "/mynode/<root id>/x"
  // are "/x"). Routes alone decide; nothing is looked up.
  std::string LockName(std::string_view name);
  // The host path of a file of this node's WebDAV root ("/mynode/myhome" + name); read bit.
  Result<std::string> GetFilePath(const std::string& uid, std::string_view name);
  // The same file opened for reading, beneath the root: the handle a download serves.
  Result<std::unique_ptr<pub::File>> OpenRootFile(const std::string& uid, std::string_view name);

 private:
  Objects& objects_;
};

// Notes the adapter's rights refusals on this thread while it lives: the front end makes such
// a request's error reply a 401.
class DenialWatch {
 public:
  DenialWatch();
  ~DenialWatch();
  DenialWatch(const DenialWatch&) = delete;
  DenialWatch& operator=(const DenialWatch&) = delete;
  bool Denied() const { return denied_; }
  static void Note();

 private:
  bool denied_ = false;
  DenialWatch* outer_;
};

// The front end's view of the server.
class Bus {
 public:
  virtual ~Bus() = default;
  virtual Result<std::string> GetUidFromSession(const std::string& sid) = 0;
  virtual Result<api::LoginReply> Login(const std::string& name, const std::string& password,
                                        const std::vector<std::string>& modes) = 0;
  // What a password login of name rests on (its stored password record and id): it changes
  // whenever the password changes or the name goes. A reused Basic login lasts only while it
  // stays the same.
  virtual Result<std::string> LoginStamp(const std::string& name) = 0;
};

// Whether a User-Agent is the Windows WebDAV redirector's.
bool IsExplorer(std::string_view ua);

struct Options {
  // Basic logins are taken only from peers for which this is false (loopback and LAN).
  std::function<bool(std::string_view ip)> isInternetAddr;
  // How long a verified Basic login keeps its session for the same credentials (and the same
  // stored password: a change of it, or the user's removal, ends the reuse at once).
  std::chrono::seconds basicReuse{300};
};

class Dav {
 public:
  Dav(std::string prefix, std::shared_ptr<MMFSAdapter> fs, Bus* bus, Options o = {});
  ~Dav();
  Dav(const Dav&) = delete;
  Dav& operator=(const Dav&) = delete;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  // The WebDAV server's per-request callback.
  void Logger(const webdav::Request& r, const Error& e);

  // Sessions made by Basic logins so far (for tests of the reuse rule).
  int SessionsMade() const;

 private:
  // The user of the request, or none after a 401 has been sent.
  std::optional<std::string> checkAuth(http::ResponseWriter& w, http::Request& r);
  void serveDav(http::ResponseWriter& w, http::Request& r);
  void ServeHTTPWeb(http::ResponseWriter& w, http::Request& r);
  std::optional<std::string> NameOf(std::string_view path) const;
  // The keyed hash of text: what the reuse table keeps of credentials and stamps.
  std::string Keyed(std::string_view text) const;

  struct Reuse {
    std::string sid, uid;
    std::string stamp;  // keyed hash of the bus's LoginStamp when the login was verified
    std::chrono::steady_clock::time_point expires;
  };
  std::string prefix_;
  std::shared_ptr<MMFSAdapter> fs_;
  Bus* bus_;
  Options opt_;
  webdav::Handler handler_;
  std::string key_;                     // the secret of the credential hashes
  mutable std::mutex lock_;             // guards reuse_ and made_
  std::map<std::string, Reuse> reuse_;  // by keyed hash of name and password
  int made_ = 0;
};

// "/mf/": the file named by the path after "/mf" in the WebDAV root, read as the user of the
// object session in the header "mmsid" (else the query "mmsid"; none: the empty user).
// Failures are 404 or 403 with the body "ActionGetMFile ... err=%s\r\n".
using MMSIDUser = std::function<Result<std::string>(const std::string& mmsid)>;
void ActionGetMFile(http::ResponseWriter& w, http::Request& r, MMFSAdapter& fs,
                    const MMSIDUser& userOf);

}  // namespace tavmira::dav
