// Script modules: providers of module tables, the loaders made from them, the guard every
// module table carries (functions found in any letter case, no new fields), and the "log"
// module.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "luaApi/base/bridge.h"

namespace tavmira::luaApi::base {

using TextMap = std::map<std::string, std::string>;

class LuaModuler {
 public:
  virtual ~LuaModuler() = default;
  // Empty records of the types whose classes the module registers.
  virtual std::vector<Value> DataTypes() = 0;
  virtual FuncTable Funcs() = 0;
  virtual TextMap Globals() = 0;
  virtual std::string Name() = 0;
};

// Pushes a loader function onto the stack of a state; may raise (run it under Protected or
// from Lua).
using ModuleLoader = std::function<void(lua_State*)>;
// Set-up of a fresh state before a script runs.
using PreloadFunc = std::function<Status(lua_State*)>;

// The loader of a provider: classes first, then the plain fields, then the functions.
ModuleLoader FuncModule(std::shared_ptr<LuaModuler> provider);
// The loader of a module holding exactly these functions.
ModuleLoader FuncTableModule(std::shared_ptr<const FuncTable> funcs,
                             std::vector<Value> dataTypes = {});

// Sets the module guard as the metatable of the table on top of the stack; may raise.
void SetModuleGuard(lua_State* L);

// The functions debug, error, info, trace and warn: format and values, one line each.
const FuncTable& LogFuncs();
// The loader of "log", and its registration in package.preload.
ModuleLoader GetLogLGFucntion();
Status LoadLogger(lua_State* L);

// package.preload[name] = the loader, unless a loader of that name is there; protected.
Status RegisterPreload(lua_State* L, const std::string& name, const ModuleLoader& loader);
// True when package.preload holds name.
bool HasPreload(lua_State* L, const std::string& name);

}  // namespace tavmira::luaApi::base
