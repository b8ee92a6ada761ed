// Script runners: the registry of runner factories by file type, the modules (copies of stub
// groups) offered to scripts, the walk that turns a module into named functions, and the map
// of template functions built from it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/stub.h"

namespace tavmira::api {

class Runner {
 public:
  virtual ~Runner() = default;
  virtual void Close() = 0;
  virtual Result<Value> Run(const TextMap& params) = 0;
};

// A module by name, or null when there is none.
using FuncGetLibInfo = std::function<std::shared_ptr<ModuleInfo>(const std::string& name)>;
using FuncCreateRunner = std::function<Result<std::shared_ptr<Runner>>(const std::string& source,
                                                                       FuncGetLibInfo getter)>;
using ModuleMap = std::map<std::string, std::shared_ptr<ModuleInfo>>;

class LocalStubGetter {
 public:
  virtual ~LocalStubGetter() = default;
  virtual WebApiStub* GetLocalStub() = 0;
};

// Start-up only; a file type registered twice is fatal.
void RegisterFuncCreateRunner(const std::string& tp, FuncCreateRunner f);
// The runner of a file type over the modules of stub, base libraries first.
Result<std::shared_ptr<Runner>> CreateRunnerByStub(const WebApiStub& stub, const std::string& tp,
                                                   const std::string& source,
                                                   const ModuleMap& base);

// The module of a name ("all", "qdb", "var", "dns", "auth", "node", "task", "mimei",
// "oldauth") holding a copy of that group of stub taken now; null for other names.
std::shared_ptr<ModuleInfo> GetLibInfo(const WebApiStub& stub, std::string_view name);

// Hands every function that v holds to cb: callables under name, records field by field in
// declaration order under the field names (fields beginning in lower case are skipped), then
// the record's methods in name order. The first failure ends the walk.
using WalkCallback = std::function<Status(const std::string& name, const Value& fn)>;
Status WalkObjectFuncs(const std::string& name, const Value& v, const WalkCallback& cb);

// Function name (lower case) -> callable, as a template engine takes it.
using FuncMap = std::map<std::string, Value>;
// Fills out with the functions of the modules' handles; a name met twice fails with
// "method %s is " and leaves out what was built so far.
Status Modules2FuncMap(const std::vector<std::shared_ptr<ModuleInfo>>& modules, FuncMap& out);

// The JSON library loader of the scripting host, which RunScript offers as "json"; set by
// the scripting host at start-up.
void SetJsonLibLoader(Value loader);
Value JsonLibLoader();

}  // namespace tavmira::api
