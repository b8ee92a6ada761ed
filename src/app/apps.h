// Installed applications: uploads of packages, single files, listings and uninstall over the
// bus, and the entry pages of installed applications (HTML templates and Lua scripts).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "app/app.h"

namespace tavmira::pub::cache {
class Cache;
}

namespace tavmira::app {

// One installed application as the object center describes it.
struct App {
  std::string ID;             // the application object's id
  std::string Name;           // its mark
  std::string Author;         // its author's user id
  std::string release, last;  // values of the version names "release" and "last"
};
std::shared_ptr<api::App> ToApiApp(const App* a);

// The parsed request of an entry.
struct Param {
  std::string Ver, AppID, Entry, MID;
  std::shared_ptr<const mimei::mmpub::MiMeiInfo> MMInfo;
};

// One entry run; templates see it as their dot.
struct AppData {
  TextMap Request;
  std::shared_ptr<tavmira::app::Param> Param;
  std::string Uid;
  std::shared_ptr<Manifest> M;
  std::function<bool()> Gone;  // whether the visitor has gone; may be empty
};

// Template functions by name, as the template engine takes them.
using EntryFuncs = std::map<std::string, std::shared_ptr<pv::Callable>, std::less<>>;
using EntryWriter = std::function<void(std::string_view)>;

// The applications of the node. Names resolve among the calling user's own applications; an
// id of 27 characters names any. Everything lives in the object center; no lock is held.
class Apps final : public ScriptGetter {
 public:
  Apps(Bus* bus, std::shared_ptr<pub::cache::Cache> cache) : bus_(bus), cache_(std::move(cache)) {}

  Result<std::shared_ptr<api::App>> UploadApp(const std::string& sid, const std::string& fid,
                                              const std::string& tp);
  // Puts one file into the current package; fid "del" removes it.
  Status UploadAppfile(const std::string& sid, const std::string& app, const std::string& name,
                       const std::string& fid);
  // Drops the current package's references once and leaves an empty manifest; always ends
  // with an error ("To be continued" when nothing else failed).
  Status UninstallApp(const std::string& sid, const std::string& app);
  Status RemoveAppByVer(const std::string& uid, const std::string& id, const std::string& ver);

  Result<App> GetApp(const std::string& uid, const std::string& app);
  Result<App> getAppByID(const std::string& uid, const std::string& id);
  Result<std::shared_ptr<api::App>> GetAppInfo(const std::string& uid, const std::string& app);
  Result<std::vector<std::shared_ptr<api::App>>> GetApps(const std::string& uid, const Texts& apps);
  Result<Texts> GetUserAppNames(const std::string& uid);
  Result<Texts> GetAppVers(const std::string& uid, const std::string& app);
  Result<Manifest> GetAppPackageByVer(const std::string& uid, const std::string& app,
                                      const std::string& ver);
  // A content file's text; "" (logged) when it cannot be read.
  std::string GetScript(const std::string& id) override;

  // Runs the entry that the parameter map names and writes its result; nothing is written
  // on an error. A render stops once gone (when given) says its visitor has left.
  Status Entry(const EntryWriter& w, TextMap& params, const EntryFuncs& funcs,
               std::function<bool()> gone = nullptr);
  Result<Param> preParam(TextMap& params);
  Result<Value> run(AppData& d, const EntryFuncs& funcs);

  // The application id of a name or id.
  Result<std::string> AppID(const std::string& uid, const std::string& app);
  // The manifest of a version ("" and "cur": the current one), opened with uid's rights.
  Result<Manifest> getManifest(const std::string& uid, const std::string& id,
                               const std::string& ver);
  Status writeManifest(const std::string& uid, const std::string& id, const Manifest& m);
  Status setManifest(const std::string& uid, const std::string& id, const Manifest& m);

 private:
  Bus* bus_;
  std::shared_ptr<pub::cache::Cache> cache_;
};

Result<Value> ProcessRequest(const std::string& ext, const std::string& source, AppData& d,
                             const EntryFuncs& funcs, ScriptGetter& g, Bus& stubs);
Result<Value> ProcessByLua(const std::string& source, AppData& d, Bus& stubs);
Result<Value> ProcessByTemple(const std::string& source, AppData& d, const EntryFuncs& funcs,
                              ScriptGetter& g);

}  // namespace tavmira::app
