// The ".lua" runner: a script compiled once into its own state with the modules it requires,
// run on request with the table "request".
#include <re2/re2.h>

#include <lua.hpp>
#include <mutex>

#include "luaApi/base/lvm.h"
#include "luaApi/luaApi.h"
#include "pub/format.h"

namespace tavmira::luaApi {

Value JsonLoaderValue();  // host.cpp

namespace {

// An assigned require call with the name quoted by ', ", ` or |.
const RE2& ModulePattern() {
  // The = belongs to the match, so `local j = require("json")` yields json, while a bare
  // `require("json")` or the form `require "json"` without brackets yields nothing.
  static const RE2* re = new RE2(R"re(=[\s]*require\([\s]*['|"|`]([\S]*)['|"|`][\s]*\))re");
  return *re;
}

// guards the limits of registry-made runners, set from configuration
std::mutex limits_mu;
// Hands out a reference to the one shared object, so a caller must hold limits_mu for as long as
// it uses the reference.
Limits& RunnerLimitsSlot() {
  static auto* l = new Limits();
  return *l;
}

// These names must match the keys that LuaObj::init registers. getModules skips them; a built-in
// missing here would be looked up through the getter instead.
bool BuiltIn(const std::string& n) { return n == "log" || n == "http" || n == "json"; }

// The registration runs when the program starts, with the package linked in.
const bool registered = (RegisterLuaRunner(), true);

}  // namespace

// Scans plain text, so a call inside a Lua comment counts too. Names come out in script order, and
// duplicates stay in.
std::vector<std::string> findLibs(const std::string& script) {
  std::vector<std::string> out;
  // A view over script that FindAndConsume moves past each match, which is what ends the loop.
  re2::StringPiece in(script);
  std::string name;
  while (RE2::FindAndConsume(&in, ModulePattern(), &name)) out.push_back(name);
  return out;
}

Status setRequest(lua_State* L, const TextMap& params) {
  // Creating the table and pushing strings can raise a Lua error, so the work runs through
  // base::Protected and a failure comes back as a Status.
  return base::Protected(L, [&params](lua_State* s) {
    lua_createtable(s, 0, int(params.size()));
    for (auto it = params.begin(); it != params.end(); ++it) {
      lua_pushlstring(s, it->first.data(), it->first.size());
      lua_pushlstring(s, it->second.data(), it->second.size());
      // The table sits at -3 below key and value; rawset pops both, leaving the table on top for
      // the next round and for lua_setglobal.
      lua_rawset(s, -3);
    }
    lua_setglobal(s, "request");
  });
}

// Clears the map first, so it has to run before AppendModules; a later call would drop the
// appended modules.
void LuaObj::init() {
  modules_.clear();
  modules_["json"] = JsonModule();
  modules_["log"] = base::GetLogLGFucntion();
  modules_["http"] = base::FuncModule(std::make_shared<HttpAPI>());
}

Status LuaObj::AppendModules(const std::vector<std::shared_ptr<api::ModuleInfo>>& mods) {
  for (const auto& m : mods)
    if (m)
      if (auto s = AppendModule("", m); !s) return s;
  return {};
}

// With an empty name, m must not be null, as its Name becomes the key. The first registration
// wins, so a module named json cannot replace the built-in one.
Status LuaObj::AppendModule(const std::string& name, const std::shared_ptr<api::ModuleInfo>& m) {
  std::string n = name.empty() ? m->Name : name;
  if (modules_.count(n)) return {};  // required twice: one registration serves both
  modules_[n] = FuncModule(m);
  return {};
}

Status LuaObj::preload(lua_State* L) {
  for (const auto& [name, loader] : modules_)
    if (auto s = base::RegisterPreload(L, name, loader); !s) return s;
  return {};
}

// l_ is set before the steps that can fail, so after a failed load the object needs Close before
// load is accepted again.
Status LuaObj::load(const std::string& script) {
  if (l_) return pub::FailText("LuaObj has loaded, please close!");
  auto st = base::NewState(limits_);
  if (!st) return pub::Fail(st.error());
  l_ = std::move(*st);
  lua_State* L = l_.get();
  if (auto s = preload(L); !s) return s;
  if (base::LoadSource(L, script, "=script") != 0) {
    // lua_tostring gives null for a value that is neither string nor number, and a std::string
    // cannot be built from null.
    std::string e = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "syntax error";
    lua_settop(L, 0);
    return pub::FailText(e);
  }
  // The compiled chunk reaches the protected lambda through the stash. luaL_ref pops it there and
  // keeps it in the registry, so Run can fetch it without compiling again.
  base::StashTop(L);
  int ref = LUA_NOREF;
  auto s = base::Protected(L, [&ref](lua_State* s) {
    base::PushStash(s);
    ref = luaL_ref(s, LUA_REGISTRYINDEX);
  });
  // Comes before the status check so that the stash is emptied on failure as well.
  base::ClearStash(L);
  if (!s) return s;
  fnRef_ = ref;
  return {};
}

Result<Value> LuaObj::Run(const TextMap& params) {
  if (!l_) return pub::FailText("LuaObj not init");
  lua_State* L = l_.get();
  lua_settop(L, 0);
  base::StartRun(L);
  if (auto s = setRequest(L, params); !s) return pub::Fail(s.error());
  lua_rawgeti(L, LUA_REGISTRYINDEX, fnRef_);
  int base = 0;
  if (auto s = base::CallTop(L, base); !s) return pub::Fail(s.error());
  return base::TakeResult(L, base);
}

// The reference means something only in the registry of the dropped state, so it is reset along
// with it; after this load works again.
void LuaObj::Close() {
  l_.Reset();
  fnRef_ = LUA_NOREF;
}

// Uses modules_ and limits_ but not l_ or fnRef_, so it needs init but no load, and leaves a
// loaded script alone.
Result<Value> LuaObj::RunOnce(const std::string& script, const TextMap& params) {
  return base::DoScriptOnceWithReturn(
      script,
      [this, &params](lua_State* L) -> Status {
        if (auto s = setRequest(L, params); !s) return s;
        return preload(L);
      },
      limits_);
}

Result<std::vector<std::shared_ptr<api::ModuleInfo>>> getModules(
    const std::string& script, const api::FuncGetLibInfo& getter) {
  std::vector<std::shared_ptr<api::ModuleInfo>> mods;
  for (const auto& name : findLibs(script)) {
    if (BuiltIn(name)) continue;
    // Without a getter, a script that requires anything beyond the built-ins fails here, before a
    // state has been made.
    auto m = getter ? getter(name) : nullptr;
    if (!m) return pub::FailText("GetLuaLib " + name);
    mods.push_back(std::move(m));
  }
  return mods;
}

Result<std::shared_ptr<api::Runner>> createLuaObjByModuleGetter(const std::string& script,
                                                                api::FuncGetLibInfo getter) {
  auto got = getModules(script, getter);
  if (!got) return pub::Fail(got.error());
  auto& mods = *got;
  // The limits are read once here, so a later SetRunnerLimits reaches only runners created after
  // it.
  auto obj = std::make_shared<LuaObj>(RunnerLimits());
  obj->init();
  if (auto s = obj->AppendModules(mods); !s) return pub::Fail(s.error());
  if (auto s = obj->load(script); !s) return pub::Fail(s.error());
  return std::shared_ptr<api::Runner>(obj);
}

void SetRunnerLimits(const Limits& limits) {
  std::lock_guard lk(limits_mu);
  RunnerLimitsSlot() = limits;
}

Limits RunnerLimits() {
  std::lock_guard lk(limits_mu);
  return RunnerLimitsSlot();
}

void RegisterLuaRunner() {
  static std::once_flag once;
  // Runs both from the initializer of registered and from explicit callers; the flag makes the
  // later calls do nothing.
  std::call_once(once, [] {
    api::RegisterFuncCreateRunner(".lua", createLuaObjByModuleGetter);
    api::SetJsonLibLoader(JsonLoaderValue());
  });
  (void)registered;
}

}  // namespace tavmira::luaApi
