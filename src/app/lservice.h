// Service applications (the folders below "service", run as the node's system user) and the
// services granted to users, kept in "\006Service" of the system database.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/app.h"
#include "pub/cache/cache.h"

namespace tavmira::app {

// Service name -> its options; a service given without options has no map (null).
struct Services {
  std::map<std::string, std::shared_ptr<TextMap>> m;

  bool HasService(const std::string& name) const { return m.count(name) > 0; }
  std::string GetScope(const std::string& name, const std::string& key) const;
  int64_t GetScopeInt(const std::string& name, const std::string& key) const;
  const std::map<std::string, std::shared_ptr<TextMap>>& GetMap() const { return m; }
  // Puts every service of other in, replacing those of the same name.
  void merge(const Services& other);
  // A copy that shares no option map.
  Services Copy() const;
  // The web API's form (a service without options as an empty map).
  api::Services ToApi() const;
  // The stored form: JSON, a service without options as null.
  Result<std::string> Json() const;
  static Result<Services> FromJson(std::string_view text);
};

Services String2Services(const std::string& text);
TextMap String2Service(const std::string& options);
void readService(const std::string& part, Services& out);

// Reads the files of one application folder; nothing outside it.
class fileGetter final : public ScriptGetter {
 public:
  explicit fileGetter(std::string path) : path_(std::move(path)) {}
  std::string GetScript(const std::string& name) override;

 private:
  std::string path_;
};

class FileApps {
 public:
  virtual ~FileApps() = default;
  // Makes the folder when missing, loads every sub-folder in name order and runs "_Install".
  // A sub-folder whose files cannot make an application is refused with a logged message;
  // the others load.
  Status Init(const std::string& folder, const std::string& bid, Bus* bus);
  void OnInstall();
  Result<Value> Run(const std::string& app, const std::string& entry, const TextMap* params);
  Status RunAll(const std::string& app);
  // "file:" + the path of the entry's file ("" for an application not loaded).
  std::string GetScriptPath(const std::string& app, const std::string& entry);
  // Why the application in dir is not loaded: the two files of one name, or err.
  static std::string RefusedApplication(const std::string& dir, const Manifest& m,
                                        const Error& err);
  // Says which services the application "RequestService" grants (read at each start only).
  void LogGrantedServices();

  std::string servicePath;
  std::map<std::string, std::shared_ptr<NodeRunObj>> ms;
  std::string bid;
};

class LService final : public FileApps {
 public:
  LService(std::shared_ptr<pub::cache::Cache> cache, api::RedisDataer* db)
      : cache_(std::move(cache)), ServiceDb(db) {}

  // Grants the services S to uid after the service application "RequestService" agreed to
  // each; the user's merged services.
  Result<Services> RegisterServices(const std::string& uid, Services S, const TextMap& defaults);
  Status requestService(const std::string& name, TextMap& options, const TextMap& defaults);
  // A copy of the user's services (cached 30 minutes).
  Result<Services> GetServices(const std::string& uid);
  Status SetServices(const std::string& uid, const Services& s);
  bool HasServices(const std::string& uid, const std::string& name);
  Status setServicesToDb(const std::string& uid, const Services* s);

 private:
  std::shared_ptr<std::mutex> userLock(const std::string& uid);

  std::shared_ptr<pub::cache::Cache> cache_;
  api::RedisDataer* ServiceDb;
  std::mutex locksMu_;  // guards userLocks_
  // One lock per user: serialises RegisterServices of that user.
  std::map<std::string, std::shared_ptr<std::mutex>> userLocks_;
};

// The service applications of folder, run as bid; the error of loading fails the start.
Result<std::shared_ptr<LService>> InitLService(const std::string& folder, const std::string& bid,
                                               api::RedisDataer* db, Bus* bus,
                                               std::shared_ptr<pub::cache::Cache> cache);

}  // namespace tavmira::app
