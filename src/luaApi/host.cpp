// The once-only script host: the "qdb" module over a handle on the node's own stub, the
// built-in modules, the record classes, and the modules made from web-API module descriptions.
#include <lua.hpp>

#include "luaApi/base/lvm.h"
#include "luaApi/luaApi.h"
#include "pub/format.h"

namespace tavmira::luaApi {

namespace {

using base::HostFunc;

// Runs a script once with a "qdb" module backed by the given stub, and turns module descriptions
// into loaders. RunScriptWithTavmiraApi fills the parameters and hands DoScriptOnceWithReturn a
// callback, basecheckPreload, which registers the modules and record classes in the state it is
// given. The "qdb" functions come from TavmiraAPI::Funcs, built with Fn like the mark for the json
// module. FuncModule recognizes that mark by pointer and otherwise collects a description's
// functions under lower-case names. Failures travel as Status or Result values.
std::shared_ptr<pv::Callable> Fn(
    std::string name, std::vector<const pv::TypeDesc*> params,
    std::vector<const pv::TypeDesc*> results, bool variadic,
    std::function<Result<std::vector<Value>>(std::span<const Value>)> f) {
  auto c = std::make_shared<pv::Callable>();
  c->name = std::move(name);
  c->params = std::move(params);
  c->results = std::move(results);
  c->variadic = variadic;
  c->fn = std::move(f);
  return c;
}

// The parameters in the "qdb" table, and "bid"; hosturl must be set.
Status basecheckPreload(
    const std::function<Result<std::shared_ptr<TavmiraAPI>>(const std::string&)>& getter,
    lua_State* L, const std::string& uid, TextMap* params) {
  // When "qdb" is registered already, the parameters are neither checked nor changed, and a null
  // params is accepted.
  if (!base::HasPreload(L, "qdb")) {
    if (!params || (*params)["hosturl"].empty())
      return pub::FailText(pub::Sprintf("param err: need hostUrl.globals[%v]",
                                        params ? pv::ToValue(*params) : Value()));
    (*params)["bid"] = uid;
    // Comes after "bid" is stored, so the globals given to the new API object include it.
    auto api = getter((*params)["hosturl"]);
    if (!api) return pub::Fail(api.error());
    (*api)->SetGlobals(*params);
    if (auto s = base::RegisterPreload(L, "qdb", base::FuncModule(*api)); !s) return s;
  }
  // From here on the steps run whether or not "qdb" was there before; the first failure ends the
  // setup.
  if (auto s = base::RegisterPreload(L, "json", JsonModule()); !s) return s;
  if (auto s = base::LoadLogger(L); !s) return s;
  if (auto s = base::RegisterPreload(L, "http", base::FuncModule(std::make_shared<HttpAPI>())); !s)
    return s;
  // The lambda captures nothing, and an error raised while registering comes back as the returned
  // Status.
  return base::Protected(L, [](lua_State* s) {
    base::RegisterUserData(s, pv::RecordOf<api::FVPair>());
    base::RegisterUserData(s, pv::RecordOf<api::ScorePair>());
    base::RegisterUserData(s, pv::RecordOf<api::LoginReply>());
    base::RegisterUserData(s, pv::RecordOf<api::UserGroup>());
  });
}

// Only the identity of this callable matters, so one shared instance serves the whole process;
// calling it just fails. It is allocated once and never freed, which keeps it usable while other
// statics are destroyed at exit.
std::shared_ptr<pv::Callable>& JsonLoaderMark() {
  static auto* c = new std::shared_ptr<pv::Callable>(
      Fn("json", {}, {}, false, [](std::span<const Value>) -> Result<std::vector<Value>> {
        return pub::FailText("json is a script module");
      }));
  return *c;
}

}  // namespace

// Merges: keys in m replace those present, and other globals stay.
void TavmiraAPI::SetGlobals(const TextMap& m) {
  for (const auto& [k, v] : m) globals_[k] = v;
}

base::FuncTable TavmiraAPI::Funcs() {
  // The closures that need the handler capture this copy and not the API object. Each copes with a
  // null handler: canuse gives false, close does nothing, isdisconnect gives true, and the others
  // return an error.
  auto wa = wa_;
  const pv::TypeDesc* boolT = pv::TypeOf<bool>();
  const pv::TypeDesc* strT = pv::TypeOf<std::string>();
  using Out = Result<std::vector<Value>>;
  using Args = std::span<const Value>;
  return {
      {"canuse",
       {Fn("CanUse", {}, {boolT}, false,
           [wa](Args) -> Out { return std::vector<Value>{Value(wa && wa->CanUse())}; }),
        false}},
      {"checkdisconnet",
       {Fn("CheckDisconnet", {base::ErrorType()}, {boolT}, false,
           [](Args) -> Out { return std::vector<Value>{Value(false)}; }),  // only nil arrives
        false}},
      {"close",
       {Fn("Close", {}, {}, false,
           [wa](Args) -> Out {
             if (wa) wa->Close();
             return std::vector<Value>{};
           }),
        false}},
      {"getvarobj",
       {Fn("GetVarObj", {strT, pv::TypeOf<Value>(), pv::TypeOf<api::Texts>()}, {}, true,
           [wa](Args a) -> Out {
             // Tested from the outside in, since the function slot may be empty even when the stub
             // is there.
             if (!wa || !wa->WebApiStub || !wa->WebApiStub->VarActStub.GetGobVar)
               return pub::FailText("GetGobVar is not available");
             api::Texts texts;
             // Arguments from the third on are the texts. One that is no text becomes an empty
             // string, so the later ones keep their places.
             for (size_t i = 2; i < a.size(); i++)
               texts.push_back(a[i].kind() == pv::Kind::Text ? a[i].AsText() : "");
             auto b = wa->WebApiStub->VarActStub.GetGobVar(
                 wa->Sid, a.empty() || a[0].kind() != pv::Kind::Text ? "" : a[0].AsText(), texts);
             if (!b) return pub::Fail(b.error());
             // the script's value is a converted copy: nothing can receive the decoding
             return pub::FailText("gob: attempt to decode into a non-pointer");
           }),
        true}},
      {"initsidbyppt",
       {Fn("InitSidByPPT", {strT}, {}, false,
           [wa](Args a) -> Out {
             if (!wa) return pub::FailText("WebApiHandler is nil");
             auto s = wa->InitSidByPPT(a.empty() ? "" : a[0].AsText());
             if (!s) return pub::Fail(s.error());
             return std::vector<Value>{};
           }),
        true}},
      {"isdisconnect",
       {Fn("IsDisconnect", {}, {boolT}, false,
           [wa](Args) -> Out { return std::vector<Value>{Value(!wa || wa->IsDisconnect())}; }),
        false}},
  };
}

Result<Value> RunScriptWithTavmiraApi(std::shared_ptr<api::WebApiStub> stub, const std::string& sid,
                                      const std::string& uid, const std::string& script,
                                      TextMap* params, const Limits& limits) {
  // C++ exceptions end here as an error Result, so callers have one way to see failure.
  try {
    TextMap local;
    // A caller's map is written to: "hosturl" is set on each run, and "bid" when the callback
    // registers "qdb". Without a map, the local one takes its place.
    if (!params) params = &local;
    // An empty sid leaves a "sid" already in the caller's map as it was.
    if (!sid.empty()) (*params)["sid"] = sid;
    (*params)["hosturl"] = "localstub";
    // Ignores the host URL it is given: each call makes a new handler over the same stub, which
    // the lambda holds by shared_ptr.
    auto getter = [stub](const std::string&) -> Result<std::shared_ptr<TavmiraAPI>> {
      auto wa = std::make_shared<api::WebApiHandler>();
      wa->WebApiStub = stub;
      return std::make_shared<TavmiraAPI>(wa);
    };
    // Captures getter, uid and params by reference, so this callback must not be kept beyond the
    // call below.
    base::PreloadFunc pre = [&](lua_State* L) { return basecheckPreload(getter, L, uid, params); };
    return base::DoScriptOnceWithReturn(script, pre, limits);
  } catch (const std::exception& e) {
    return pub::FailText(std::string("script host: ") + e.what());
  }
}

// Puts a copy of the stub under shared ownership, which the other overload needs.
Result<Value> RunScriptWithTavmiraApi(const api::WebApiStub& stub, const std::string& sid,
                                      const std::string& uid, const std::string& script,
                                      TextMap* params, const Limits& limits) {
  return RunScriptWithTavmiraApi(std::make_shared<api::WebApiStub>(stub), sid, uid, script, params,
                                 limits);
}

base::ModuleLoader FuncModule(const std::shared_ptr<api::ModuleInfo>& m) {
  // The kind is tested first because std::get throws on another alternative. Comparing the
  // pointers then picks out the one json mark, whatever other callables are named.
  if (m && m->Handle.kind() == pv::Kind::Callable &&
      std::get<std::shared_ptr<pv::Callable>>(m->Handle.storage()) == JsonLoaderMark())
    return JsonModule();
  auto funcs = std::make_shared<base::FuncTable>();
  if (m) {
    (void)api::WalkObjectFuncs("", m->Handle, [&](const std::string& name, const Value& fn) {
      std::string lower = base::ToLower(name);
      HostFunc h{std::get<std::shared_ptr<pv::Callable>>(fn.storage()), true};
      auto it = std::find_if(funcs->begin(), funcs->end(),
                             [&](const auto& e) { return e.first == lower; });
      // Names that differ only in case share one entry: after "GetName", a "getname" replaces the
      // function but keeps the first one's place.
      if (it != funcs->end())
        it->second = h;
      else
        funcs->emplace_back(lower, h);
      return Status{};
    });
  }
  // A null description gives a module with no functions and no data.
  return base::FuncTableModule(funcs, m ? m->DataType : std::vector<Value>{});
}

// A description with this value as its Handle makes FuncModule return the json module.
Value JsonLoaderValue() { return Value(JsonLoaderMark()); }

}  // namespace tavmira::luaApi
