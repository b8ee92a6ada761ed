// The ".tml" runner (an HTML template over the parameters, named scripts inlined through the
// "qapp" functions) and the runner of one service application's entries.
//
// The ".tml" runner asks for "qapp" and for "mimei", "node", "auth", "oldauth", "task", "var"
// and "dns"; "qdb" is not asked for, since "mimei" holds all of its functions.
#include <mutex>

#include "app/app.h"
#include "platform/tmpl/tmpl.h"
#include "pub/format.h"

namespace tavmira::app {

namespace {

namespace tmpl = platform::tmpl;

// Turns HTML templates and the entries of an application into runnable objects. For a template,
// the modules named here are gathered, init binds their functions and parses the source, and Run
// renders it and then puts script sources in place of script names. For an application entry,
// NodeRunObj::run builds a runner by the entry's extension, lends it a "qapp" module backed by the
// manifest and script getter, and supplies a session when the caller brings none. A template
// object must pass init before Run, and Close makes it unusable again.
const char* const kTmlModules[] = {"qapp",    "mimei", "node", "auth",
                                   "oldauth", "task",  "var",  "dns"};

// A text -> text function of the map, or none.
std::function<std::string(const std::string&)> TextFunc(const api::FuncMap& m,
                                                        const std::string& name) {
  auto it = m.find(name);
  if (it == m.end() || it->second.kind() != pv::Kind::Callable) return nullptr;
  auto c = std::get<std::shared_ptr<pv::Callable>>(it->second.storage());
  // The shape is checked once here, so the wrapper can pass a single text without converting it. A
  // function of another shape counts as missing.
  if (c->params.size() != 1 || c->params[0]->kind != pv::TypeKind::String ||
      c->results.size() != 1 || c->results[0]->kind != pv::TypeKind::String)
    return nullptr;
  // The captured shared pointer keeps the function alive after the map it came from is gone.
  return [c](const std::string& arg) -> std::string {
    Value a[] = {Value(arg)};
    auto r = c->Call(a);
    // A failed call turns into "", which getIdAndSrc reads as an unknown name or an empty source.
    if (!r || r->empty() || (*r)[0].kind() != pv::Kind::Text) return "";
    return (*r)[0].AsText();
  };
}

// Built once and never freed, so the pointer stays valid for every record made from it. The field
// order is binding: getAppinfoMod fills the fields by index.
const pv::RecordDesc* AppInfoModDesc() {
  static const pv::TypeDesc* fn = new pv::TypeDesc{pv::TypeKind::Func};
  static const pv::RecordDesc* d = new pv::RecordDesc{
      "appInfoMod", {pv::FieldDesc{"GetIdByName", fn}, pv::FieldDesc{"GetScript", fn}}};
  return d;
}

}  // namespace

struct TemplateObj::Tpl {
  explicit Tpl(tmpl::Template t) : t(std::move(t)) {}
  tmpl::Template t;
};

// tpl_ is set last, after everything that can fail, so an object whose first init failed still
// answers Run with "no init".
Status TemplateObj::init(const std::string& source,
                         const std::vector<std::shared_ptr<api::ModuleInfo>>& mods) {
  api::FuncMap funcs;
  if (auto st = api::Modules2FuncMap(mods, funcs); !st) return st;
  GetIdByName = TextFunc(funcs, "getidbyname");
  GetScript = TextFunc(funcs, "getscript");
  // Both functions are required even if the template names no script, and either one missing gives
  // this message.
  if (!GetIdByName || !GetScript) return pub::FailText("no function GetIdByName");
  tmpl::FuncMap tf;
  for (const auto& [name, v] : funcs)
    if (v.kind() == pv::Kind::Callable)
      tf[name] = std::get<std::shared_ptr<pv::Callable>>(v.storage());
  auto t = tmpl::Template::NewHTML("");
  t.Funcs(tf);
  if (auto st = t.Parse(source); !st) return st;
  tpl_ = std::make_shared<Tpl>(std::move(t));
  return {};
}

Result<Value> TemplateObj::Run(const TextMap& params) {
  if (!tpl_) return pub::FailText("TemplateObj no init");
  std::string out;
  if (auto st = tpl_->t.Execute(out, pv::ToValue(params), RenderBounds(nullptr)); !st)
    return pub::Fail(st.error());
  // Names are replaced after rendering, so script sources are neither run as template text nor
  // escaped by it.
  std::string page = scriptName2Src(out, [this](const std::string& n) { return getIdAndSrc(n); });
  // Inlined sources can make the page longer than the rendered text, so the size is checked on the
  // final page.
  if (auto st = CheckRenderSize(page); !st) return pub::Fail(st.error());
  return Value(std::move(page));
}

void TemplateObj::Close() { tpl_.reset(); }

// Goes from name to id to source. An unknown name gives "not find" with an empty source; a known
// one whose source cannot be had keeps its id with an empty source.
std::pair<std::string, std::string> TemplateObj::getIdAndSrc(const std::string& name) {
  std::string id = GetIdByName ? GetIdByName(name) : "";
  if (id.empty()) return {"not find", ""};
  return {id, GetScript ? GetScript(id) : ""};
}

Result<std::shared_ptr<api::Runner>> createTemplateObjByModuleGetter(const std::string& source,
                                                                     api::FuncGetLibInfo getter) {
  std::vector<std::shared_ptr<api::ModuleInfo>> mods;
  // Modules the getter does not supply are left out without an error; if that costs the two script
  // functions, init fails.
  for (const char* name : kTmlModules)
    if (auto m = getter ? getter(name) : nullptr) mods.push_back(std::move(m));
  auto t = std::make_shared<TemplateObj>();
  if (auto st = t->init(source, mods); !st) return pub::Fail(st.error());
  return std::shared_ptr<api::Runner>(std::move(t));
}

void RegisterTemplateRunner() {
  static std::once_flag once;
  std::call_once(once,
                 [] { api::RegisterFuncCreateRunner(".tml", createTemplateObjByModuleGetter); });
}

// The two functions hold the manifest and the getter by shared pointer, so both live as long as
// the module. A null one makes its function return "" as a success.
std::shared_ptr<api::ModuleInfo> getAppinfoMod(const std::string& name,
                                               std::shared_ptr<const Manifest> m,
                                               std::shared_ptr<ScriptGetter> g) {
  auto rec = pv::NewRecord(AppInfoModDesc());
  rec->fields[0] =
      Value(pv::MakeCallable("GetIdByName", std::function<Result<std::string>(std::string)>(
                                                [m](std::string n) -> Result<std::string> {
                                                  return m ? m->GetIdByName(n) : std::string();
                                                })));
  rec->fields[1] =
      Value(pv::MakeCallable("GetScript", std::function<Result<std::string>(std::string)>(
                                              [g](std::string p) -> Result<std::string> {
                                                return g ? g->GetScript(p) : std::string();
                                              })));
  auto mod = std::make_shared<api::ModuleInfo>();
  mod->Name = name;
  mod->Handle = Value(std::move(rec));
  return mod;
}

// ---- one service application ----

Result<std::shared_ptr<api::Runner>> NodeRunObj::getRunner(const std::string& entry) {
  auto info = m_->getEntryInfo(entry);
  if (!info) return pub::Fail(info.error());
  const auto& [name, ext] = *info;
  api::ModuleMap base{{"qapp", getAppinfoMod("qapp", m_, g_)}};
  std::string source = g_ ? g_->GetScript(name) : "";
  // Static, so that the choice below yields a reference without copying the node's stub, and the
  // empty stub outlives the runner.
  static const api::WebApiStub kNoStub;
  return api::CreateRunnerByStub(s_ ? s_->GetLocalStub() : kNoStub, ext, source, base);
}

Result<Value> NodeRunObj::run(const std::string& uid, const std::string& entry,
                              const TextMap* params) {
  if (!m_) return pub::FailText("RunObj no init");
  // The runner comes before the session, so an unknown entry creates no session that would need
  // removing.
  auto r = getRunner(entry);
  if (!r) return pub::Fail(r.error());
  // A copy, because adding "sid" must not change the caller's map.
  TextMap p = params ? *params : TextMap{};
  std::string made;
  // A "sid" key from the caller is kept, even with an empty value, and that session is not removed
  // afterwards.
  if (s_ && !p.count("sid")) {
    auto sid = s_->CreateSession(uid);
    if (!sid) {
      (*r)->Close();
      return pub::Fail(sid.error());
    }
    made = *sid;
    p["sid"] = made;
  }
  auto out = (*r)->Run(p);
  (*r)->Close();
  // The session served this run only.
  if (!made.empty()) (void)s_->RemoveSession(made);
  // The result is held until the runner is closed and the session removed, so a failed run is
  // tidied up as well.
  return out;
}

}  // namespace tavmira::app
