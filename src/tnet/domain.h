// The domain registry: which application a host name serves, by which author and on which
// node it is hosted, kept in the system database, and the dispatch of "/" by host name.
//
// Keys: hash "\006DomainInfo" (field = domain, value = the record's JSON), sets
// "\006DomainUser" + author and "\006DomainNode" + host (the domains naming them). A record
// that changes hands leaves its old author's and host's sets.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/redis.h"
#include "api/types.h"
#include "platform/http/http.h"
#include "pub/err.h"

namespace tavmira::pub::cache {
class Cache;
}
namespace tavmira::platform::tmpl {
class Template;
}

namespace tavmira::tnet {

using pub::Result;
using pub::Status;

inline constexpr std::string_view kDomainInfo = "\006DomainInfo";
inline constexpr std::string_view kDomainUser = "\006DomainUser";
inline constexpr std::string_view kDomainNode = "\006DomainNode";
inline constexpr std::string_view kDomainCache = "neDMInfo";

struct DomainInfo {
  std::string HostID;  // the hosting node; empty when this node's applications serve it
  std::string AppID;
  std::string AppName;
  std::string Author;
  std::string Url;
  std::string TemplateID;
  std::string Ver;

  // AppID from AppName and Author when it is empty and both are set.
  void resetAppID();
  // Sets each non-empty field as a request header, replacing the client's own of that name.
  void writeDomainInfo(platform::http::Headers& h) const;
  bool Empty() const {
    return Author.empty() && HostID.empty() && AppID.empty() && AppName.empty();
  }
};

// The JSON text of a record (keys hostid, appid, appname, author, url, TemplateID, ver).
std::string DomainInfoJson(const DomainInfo& d);
Result<DomainInfo> DomainInfoFromJson(std::string_view text);
// The record a key map describes (keys without regard to case), AppID derived.
DomainInfo readDomainInfo(const api::TextMap& m);
// "[" then each non-empty item in double quotes, comma separated, then "]".
std::string ay2template(const std::vector<std::string>& items);

// What the registry needs of the node network.
class NetBus {
 public:
  virtual ~NetBus() = default;
  virtual api::RedisDataer& DnsDb() = 0;
  virtual Result<std::string> GetUidFromSession(const std::string& sid) = 0;
  virtual Status SetDomainByGateway(const std::string& domain, const std::string& gwid,
                                    const std::string& gwurl, const std::string& hostaddr,
                                    api::TextMap info) = 0;
  // The registered gateway that the id and/or address name: (id, address); "unknown
  // gateway %s" for any other. Nothing is contacted.
  virtual Result<std::pair<std::string, std::string>> FindGateway(const std::string& gwid,
                                                                  const std::string& gwaddr) = 0;
  // The fallback handler "root", or none.
  virtual platform::http::Handler RootHandler() = 0;
  virtual const platform::http::ServeMux* Mux() = 0;
};

class TavmiraDns {
 public:
  TavmiraDns();
  ~TavmiraDns();

  // Keeps the bus and parses the page file as the HTML template "dnsTemplate"; an error
  // leaves the registry without a page (hosted domains then get an empty body).
  Status Init(NetBus* bus, const std::string& pageFile);

  // Through the cache (900 s, a missing domain cached as an empty record).
  Result<DomainInfo> getDomainInfo(const std::string& domain);
  Status SetDomain(const std::string& sid, const std::string& domain,
                   const std::optional<api::TextMap>& info);
  Status setDomainByUid(const std::string& uid, const std::string& domain,
                        std::optional<api::TextMap> info);
  Status DelDomain(const std::string& sid, const std::string& domain);
  // Straight from the database; none when unregistered; the owner error for another author.
  Result<std::optional<DomainInfo>> GetDomainInfo(const std::string& author,
                                                  const std::string& domain);
  Result<std::vector<std::string>> ShowDomain(const std::string& sid);
  Result<std::vector<std::string>> ShowDomainOfUser(const std::string& uid);
  Result<std::vector<std::string>> ShowDomainOfNode(const std::string& nodeId);
  // The first address of the host node whose internet-ness equals internet; empty if none.
  std::string GetDomainIP(const std::string& domain, bool internet);
  // The node's handler for "/".
  void WebFuncRoot(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  void hostPage(platform::http::ResponseWriter& w, platform::http::Request& r,
                const std::string& domain, const DomainInfo& d);
  void dropCache(const std::string& domain);

  NetBus* bus_ = nullptr;
  std::unique_ptr<pub::cache::Cache> cache_;
  std::unique_ptr<platform::tmpl::Template> temp_;  // none without a page
  std::mutex lock_;  // guards the cached reads and the writes and deletes of records
};

}  // namespace tavmira::tnet

// A record as variables answer it, by the names of its stored JSON.
template <>
struct tavmira::platform::value::Describe<tavmira::tnet::DomainInfo> {
  using T = tavmira::tnet::DomainInfo;
  static constexpr const char* name = "DomainInfo";
  static constexpr auto fields = std::make_tuple(
      Field("HostID", &T::HostID).Json("hostid"), Field("AppID", &T::AppID).Json("appid"),
      Field("AppName", &T::AppName).Json("appname"), Field("Author", &T::Author).Json("author"),
      Field("Url", &T::Url).Json("url"), Field("TemplateID", &T::TemplateID).Json("TemplateID"),
      Field("Ver", &T::Ver).Json("ver"));
};
