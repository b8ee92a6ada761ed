// Applications: the bus through which the package reaches the server, the manifest of an
// application (its files and entries), and the runners of entries: the ".tml" runner and the
// runner of one service application's entries.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/redis.h"
#include "api/runner.h"
#include "api/stub.h"
#include "log/log.h"
#include "mimei/mmpub/mmpub.h"
#include "platform/tmpl/tmpl.h"
#include "platform/value/record.h"
#include "pub/err.h"

namespace tavmira::app {

namespace pv = platform::value;
using api::TextMap;
using api::Texts;
using pub::Error;
using pub::Result;
using pub::Status;
using pv::Value;

// The package logger ("[app]").
log::Logger& Log();

// ---- the bus ----

// What the applications, the service applications and the scheduler need of the server.
// Object operations behave as the object center's; the session and stub operations are the
// server's own.
class Bus {
 public:
  virtual ~Bus() = default;
  struct Created {
    std::string id;
    std::shared_ptr<const mimei::mmpub::MiMeiInfo> info;
  };
  struct Unpacked {
    Texts names, ids;
  };
  // One more reference from the object to each content id; the count recorded.
  virtual Result<int64_t> AddRef(const std::string& mid, const Texts& ids) = 0;
  // The entries of an archive ("tar", ".tar", "", "." or "zip", ".zip") as content files; on
  // failure what was stored before it.
  virtual std::pair<Unpacked, Error> Archive2MacFiles(const std::string& uid, const std::string& id,
                                                      const std::string& tp) = 0;
  // An existing object gives its id and info with "MiMei mid[%s] Exsit".
  virtual std::pair<Created, Error> CreateMiMei(const std::string& author,
                                                const std::string& appType, const std::string& ext,
                                                const std::string& mark, uint8_t kind,
                                                uint64_t right, bool setMarkIndex) = 0;
  // A new session of the user ("userid" set); empty for an empty user id.
  virtual Result<std::string> CreateSession(const std::string& uid) = 0;
  virtual Result<std::string> Data2MacFile(std::string_view data) = 0;
  virtual Result<int64_t> DelRef(const std::string& mid, const Texts& ids) = 0;
  virtual const api::WebApiStub& GetLocalStub() = 0;
  virtual Result<pv::Bytes> GetMacFileData(const std::string& id, int64_t start, int count) = 0;
  virtual Result<Texts> GetMarkByIndex(const std::string& author, const std::string& appType,
                                       const std::string& ext) = 0;
  virtual api::RedisDataer& GetSysDataer() = 0;
  virtual Result<std::string> GetUidFromSession(const std::string& sid) = 0;
  virtual Result<std::string> GetVerByName(const std::string& mid, const std::string& name) = 0;
  virtual Status MFClose(const std::string& sid) = 0;
  virtual Result<pv::Bytes> MFGetData(const std::string& sid, int64_t start, int64_t count) = 0;
  virtual Result<int64_t> MFSetData(const std::string& sid, const pv::Bytes& data,
                                    int64_t offset) = 0;
  virtual Status MFSetObject(const std::string& sid, const Value& v) = 0;
  virtual Result<std::string> OpenMM(const std::string& uid, const std::string& mid,
                                     const std::string& ver) = 0;
  virtual Result<std::shared_ptr<const mimei::mmpub::MiMeiInfo>> ReadMiMeiInfo(
      const std::string& mid) = 0;
  virtual Status RemoveSession(const std::string& sid) = 0;
};

// Reads the files of an application by content id or path; "" when it cannot.
class ScriptGetter {
 public:
  virtual ~ScriptGetter() = default;
  virtual std::string GetScript(const std::string& name) = 0;
};

// ---- manifests ----

// The code-3000 error of an entry that the manifest lacks (of no registered base).
extern const pub::ErrPtr ErrNoTemplate;

// Entry extensions, compared exactly.
bool IsEntryExt(std::string_view ext);

// (name, extension): the extension starts at the last "." of the last path element.
std::pair<std::string, std::string> splitNameExt(std::string_view s);

// An application's files and entries. Package form: names -> content ids, entries -> content
// id + extension. Folder form: relative paths -> themselves, entries -> relative paths.
struct Manifest {
  std::map<std::string, std::string> Name2ID;
  std::map<std::string, std::string> EntryTemplate;
  std::map<std::string, std::string> name2ID;  // stem of each Name2ID key -> its value

  Status addRes(const std::string& name, const std::string& id);
  std::string delRes(const std::string& name);
  Status initName2ID();
  std::string GetIdByName(const std::string& name) const;
  // (file id or path, extension), or the code-3000 error.
  Result<std::pair<std::string, std::string>> getEntryInfo(const std::string& entry) const;
  Texts getEntrys() const;
  Status Travel(const std::function<Status(const std::string&)>& f) const;
  void delRefs(std::map<std::string, int64_t>& counts) const;
  void Trace() const;

  // The stored form: JSON of the two maps, keys ascending, <>& escaped, then a line feed.
  std::string Stored() const;
  // Reads the stored form; empty data gives an empty manifest. name2ID is left to
  // initName2ID.
  static Result<Manifest> FromStored(std::string_view data);
  // The exchange form: the binary record encoding of the two maps.
  Result<pv::Bytes> Exchange() const;
  static Result<Manifest> FromExchange(std::span<const uint8_t> data);
};

Result<std::string> getAppName(const Texts& names);
std::pair<Manifest, Error> initManifest(const Texts& names, const Texts& ids);
// The folder form of a folder, walked in lexical order.
std::pair<Manifest, Error> Path2Manifest(const std::string& folder);
// Replaces the body of every named, "<"-free script element with the resolver's source.
using ScriptResolver = std::function<std::pair<std::string, std::string>(const std::string&)>;
std::string scriptName2Src(const std::string& text, const ScriptResolver& resolver);

// ---- bounds of renders ----

// Every render (entry page or ".tml") writes at most maxOutput bytes and ends at the scripts'
// deadline, when the server stops its runs, or when its client has gone.
struct RenderLimits {
  size_t maxOutput = size_t(16) << 20;
};
void SetRenderLimits(const RenderLimits& limits);
RenderLimits GetRenderLimits();
// The bounds of a render starting now; gone (may be empty) says whether its client left.
platform::tmpl::Bounds RenderBounds(std::function<bool()> gone);
// An error when the finished page (named scripts inlined) is past the output limit.
Status CheckRenderSize(const std::string& page);

// ---- runners ----

// The ".tml" runner: an HTML template over the run's parameters whose named scripts are
// inlined through the "qapp" functions of its application.
class TemplateObj final : public api::Runner {
 public:
  Status init(const std::string& source, const std::vector<std::shared_ptr<api::ModuleInfo>>& mods);
  Result<Value> Run(const TextMap& params) override;
  void Close() override;
  std::pair<std::string, std::string> getIdAndSrc(const std::string& name);

  std::function<std::string(const std::string&)> GetIdByName;
  std::function<std::string(const std::string&)> GetScript;

 private:
  struct Tpl;
  std::shared_ptr<Tpl> tpl_;
};

Result<std::shared_ptr<api::Runner>> createTemplateObjByModuleGetter(const std::string& source,
                                                                     api::FuncGetLibInfo getter);
// Enters ".tml" in the runner registry; once per process, at start.
void RegisterTemplateRunner();

// The "qapp" module of an application: GetIdByName of its manifest, GetScript of its getter.
std::shared_ptr<api::ModuleInfo> getAppinfoMod(const std::string& name,
                                               std::shared_ptr<const Manifest> m,
                                               std::shared_ptr<ScriptGetter> g);

// One service application: its folder-form manifest, its file reader and the server.
class NodeRunObj {
 public:
  NodeRunObj(std::shared_ptr<const Manifest> m, std::shared_ptr<ScriptGetter> g, Bus* s)
      : m_(std::move(m)), g_(std::move(g)), s_(s) {}
  Result<std::shared_ptr<api::Runner>> getRunner(const std::string& entry);
  // Runs the entry as user uid; without "sid" in params a session of uid serves this run only.
  Result<Value> run(const std::string& uid, const std::string& entry, const TextMap* params);
  Result<Value> RunByLocalStub(const std::string& uid, const std::string& entry,
                               const TextMap* params) {
    return run(uid, entry, params);
  }
  const Manifest* manifest() const { return m_.get(); }

 private:
  std::shared_ptr<const Manifest> m_;
  std::shared_ptr<ScriptGetter> g_;
  Bus* s_;
};

}  // namespace tavmira::app

template <>
struct tavmira::platform::value::Describe<tavmira::app::Manifest> {
  using T = tavmira::app::Manifest;
  static constexpr const char* name = "Manifest";
  static constexpr auto fields =
      std::make_tuple(Field("Name2ID", &T::Name2ID), Field("EntryTemplate", &T::EntryTemplate));
};
