// The Lua script host over the web API: once-only runs with the modules "qdb", "json", "log"
// and "http", the ".lua" runner over the modules of a stub, and the HTTP policy of scripts.
//
// Scripts are user content: every state is a sandbox (luaApi/base/state.h) with a memory cap
// and a deadline. "http" reaches http and https only, and no loopback, private, link-local,
// multicast or unspecified address unless the allow-list names it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/remote.h"
#include "api/runner.h"
#include "luaApi/base/module.h"

struct sockaddr;

namespace tavmira::luaApi {

using api::TextMap;
using base::Limits;
using pub::Result;
using pub::Status;
namespace pv = platform::value;
using pv::Value;

// ---- "http" ----

struct HttpPolicy {
  // Addresses or CIDR blocks ("127.0.0.1", "10.0.0.0/8", "::1") allowed although local.
  std::vector<std::string> allow;
  long connectTimeoutMs = 10'000;
  long totalTimeoutMs = 30'000;
  size_t maxBody = size_t(16) << 20;
  long maxRedirects = 5;
};
void SetHttpPolicy(HttpPolicy p);
// Why a connection to sa is refused ("" when it may be made): loopback, private, CGNAT,
// link-local, multicast, reserved or unspecified (IPv4, IPv6, mapped IPv4), unless an entry
// of allow (an address or a CIDR block) holds it. The node's proxy shares it.
std::string DeniedAddress(const struct sockaddr* sa, const std::vector<std::string>& allow);
HttpPolicy GetHttpPolicy();
// Why a request header may not be sent ("" when it may): its name must be a token and its
// value may hold no control character but the tab, so that no CR or LF starts a header or a
// request of the caller's own. The node's proxy shares it.
std::string BadHeader(std::string_view name, std::string_view value);

// The body of a GET or POST; the status code is not examined.
Result<std::string> get(const std::string& url);
Result<std::string> post(const std::string& url, const TextMap& headers, const std::string& body);

class HttpAPI final : public base::LuaModuler {
 public:
  std::function<Result<std::string>(const std::string&)> Get = get;
  std::function<Result<std::string>(const std::string&, const TextMap&, const std::string&)> Post =
      post;
  std::vector<Value> DataTypes() override { return {}; }
  base::FuncTable Funcs() override;
  TextMap Globals() override { return {}; }
  std::string Name() override { return "http"; }
};

// ---- "json" ----

// encode(value) -> text; decode(text) -> value. A table with a sequence is an array, any other
// an object; whole numbers within 2^53 are written as integers, others in their shortest
// round-trip form; NaN, infinities, cycles and nesting over 100 are errors; null decodes to
// nil.
base::ModuleLoader JsonModule();

// ---- "qdb" ----

// The methods of a WebApiHandler (canuse, checkdisconnet, close, getvarobj, initsidbyppt,
// isdisconnect) with the run's parameters as plain fields.
class TavmiraAPI final : public base::LuaModuler {
 public:
  explicit TavmiraAPI(std::shared_ptr<api::WebApiHandler> wa) : wa_(std::move(wa)) {}
  void SetGlobals(const TextMap& m);
  std::vector<Value> DataTypes() override { return {}; }
  base::FuncTable Funcs() override;
  TextMap Globals() override { return globals_; }
  std::string Name() override { return "qdb"; }

 private:
  TextMap globals_;
  std::shared_ptr<api::WebApiHandler> wa_;
};

// The limits of every script run (default: 64 MiB, 30 s per run): the runners the registry
// makes and the once-only runs that are given none.
void SetRunnerLimits(const Limits& limits);
Limits RunnerLimits();

// ---- once-only runs ----

// Runs script in a fresh state with "qdb" over stub, "json", "log", "http" and the classes
// fvpair, scorepair, loginreply and usergroup. params (may be null) gains "sid" (when sid is
// not empty), "hosturl" = "localstub" and "bid" = uid. The last value, or an error.
Result<Value> RunScriptWithTavmiraApi(std::shared_ptr<api::WebApiStub> stub, const std::string& sid,
                                      const std::string& uid, const std::string& script,
                                      TextMap* params, const Limits& limits = RunnerLimits());
// The same over a copy of the stub.
Result<Value> RunScriptWithTavmiraApi(const api::WebApiStub& stub, const std::string& sid,
                                      const std::string& uid, const std::string& script,
                                      TextMap* params, const Limits& limits = RunnerLimits());

// ---- the ".lua" runner ----

// The loader of a web-API module (stub group, whole stub, or a base module of the caller).
base::ModuleLoader FuncModule(const std::shared_ptr<api::ModuleInfo>& m);

class LuaObj final : public api::Runner {
 public:
  explicit LuaObj(Limits limits = {}) : limits_(limits) {}
  void init();
  Status AppendModules(const std::vector<std::shared_ptr<api::ModuleInfo>>& mods);
  Status AppendModule(const std::string& name, const std::shared_ptr<api::ModuleInfo>& m);
  Status load(const std::string& script);
  Status preload(lua_State* L);
  Result<Value> Run(const TextMap& params) override;
  void Close() override;
  Result<Value> RunOnce(const std::string& script, const TextMap& params);

 private:
  Limits limits_;
  base::LuaState l_;
  int fnRef_ = -2;  // registry reference of the compiled script
  std::map<std::string, base::ModuleLoader> modules_;
};

// The module names of assigned require calls, in order, repetitions kept.
std::vector<std::string> findLibs(const std::string& script);
// The modules of findLibs from the getter, the built-in "log", "http" and "json" left out;
// a name the getter does not know fails with "GetLuaLib " and the name.
Result<std::vector<std::shared_ptr<api::ModuleInfo>>> getModules(const std::string& script,
                                                                 const api::FuncGetLibInfo& getter);
Result<std::shared_ptr<api::Runner>> createLuaObjByModuleGetter(const std::string& script,
                                                                api::FuncGetLibInfo getter);
// Enters ".lua" in the runner registry and the JSON loader in api; once per process, called
// at start.
void RegisterLuaRunner();
// Sets the global "request" to a table of params; protected.
Status setRequest(lua_State* L, const TextMap& params);

}  // namespace tavmira::luaApi
